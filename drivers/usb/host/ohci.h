/*
 * The full- and low-speed (OHCI) host controller driver's private record,
 * register map, descriptors and the operations its parts share: the core
 * (register access, bring-up, the interrupt and the watchdog), the
 * descriptors and done list, and the root hub.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/list.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/types.h>
#include <norva/usb_hcd.h>

struct dma_pool;
struct kmem_cache;

/* Registers, from the window's start. */
constexpr u32 OHCI_REVISION = 0x00, OHCI_CONTROL = 0x04, OHCI_CMDSTATUS = 0x08,
	      OHCI_INTRSTATUS = 0x0c, OHCI_INTRENABLE = 0x10, OHCI_INTRDISABLE = 0x14,
	      OHCI_HCCA = 0x18, OHCI_PERIOD_CURRENT = 0x1c, OHCI_CONTROL_HEAD = 0x20,
	      OHCI_CONTROL_CURRENT = 0x24, OHCI_BULK_HEAD = 0x28, OHCI_BULK_CURRENT = 0x2c,
	      OHCI_DONE_HEAD = 0x30, OHCI_FMINTERVAL = 0x34, OHCI_FMREMAINING = 0x38,
	      OHCI_FMNUMBER = 0x3c, OHCI_PERIODICSTART = 0x40, OHCI_LSTHRESH = 0x44,
	      OHCI_RH_DESC_A = 0x48, OHCI_RH_DESC_B = 0x4c, OHCI_RH_STATUS = 0x50,
	      OHCI_RH_PORT = 0x54;

/* HcControl */
constexpr u32 OHCI_CTRL_CBSR = 0x3, OHCI_CTRL_PLE = 0x4, OHCI_CTRL_IE = 0x8, OHCI_CTRL_CLE = 0x10,
	      OHCI_CTRL_BLE = 0x20, OHCI_CTRL_HCFS = 0xc0, OHCI_USB_RESET = 0x00,
	      OHCI_USB_RESUME = 0x40, OHCI_USB_OPER = 0x80, OHCI_USB_SUSPEND = 0xc0,
	      OHCI_CTRL_IR = 0x100, OHCI_CTRL_RWC = 0x200, OHCI_CTRL_RWE = 0x400;
/* Every schedule enable bit. */
constexpr u32 OHCI_SCHED_ENABLES = OHCI_CTRL_PLE | OHCI_CTRL_IE | OHCI_CTRL_CLE | OHCI_CTRL_BLE;
/* HcCommandStatus */
constexpr u32 OHCI_HCR = 0x1, OHCI_CLF = 0x2, OHCI_BLF = 0x4, OHCI_OCR = 0x8;
/* Interrupt bits */
constexpr u32 OHCI_INTR_SO = 0x1, OHCI_INTR_WDH = 0x2, OHCI_INTR_SF = 0x4, OHCI_INTR_RD = 0x8,
	      OHCI_INTR_UE = 0x10, OHCI_INTR_FNO = 0x20, OHCI_INTR_RHSC = 0x40,
	      OHCI_INTR_OC = 0x40000000, OHCI_INTR_MIE = 0x80000000;
/* HcRhDescriptorA */
constexpr u32 OHCI_RH_A_NDP = 0xff, OHCI_RH_A_PSM = 0x100, OHCI_RH_A_NPS = 0x200,
	      OHCI_RH_A_OCPM = 0x800, OHCI_RH_A_NOCP = 0x1000;
/* HcRhStatus */
constexpr u32 OHCI_RH_LPS = 0x1, OHCI_RH_OCI = 0x2, OHCI_RH_DRWE = 0x8000, OHCI_RH_LPSC = 0x10000,
	      OHCI_RH_OCIC = 0x20000, OHCI_RH_CRWE = 0x80000000;
/* HcRhPortStatus */
constexpr u32 OHCI_PORT_CCS = 0x1, OHCI_PORT_PES = 0x2, OHCI_PORT_PSS = 0x4, OHCI_PORT_POCI = 0x8,
	      OHCI_PORT_PRS = 0x10, OHCI_PORT_PPS = 0x100, OHCI_PORT_LSDA = 0x200,
	      OHCI_PORT_CSC = 0x10000, OHCI_PORT_PESC = 0x20000, OHCI_PORT_PSSC = 0x40000,
	      OHCI_PORT_OCIC = 0x80000, OHCI_PORT_PRSC = 0x100000, OHCI_PORT_CHANGES = 0x1f0000;

/* The interrupts the driver runs with. */
constexpr u32 OHCI_INTR_INIT =
    OHCI_INTR_MIE | OHCI_INTR_RHSC | OHCI_INTR_UE | OHCI_INTR_RD | OHCI_INTR_WDH;

/* The HCCA: 256 bytes the controller and the driver share. */
struct ohci_hcca {
	le32 int_table[32];
	le32 frame_no; /* low 16 bits: the frame number; high 16: pad */
	le32 done_head;
	u8 reserved[120];
};
static_assert(__builtin_offsetof(ohci_hcca, frame_no) == 0x80);
static_assert(__builtin_offsetof(ohci_hcca, done_head) == 0x84);
static_assert(sizeof(ohci_hcca) == 256);

/* Endpoint descriptor, the controller's part (16 bytes, 16-byte aligned). */
struct ohci_ed_hw {
	le32 info;
	le32 tail;
	le32 head;
	le32 next;
};
static_assert(sizeof(ohci_ed_hw) == 16);
static_assert(__builtin_offsetof(ohci_ed_hw, head) == 8);

constexpr u32 ED_DEQUEUE = 0x08000000, ED_ISO = 0x8000, ED_SKIP = 0x4000, ED_LOWSPEED = 0x2000,
	      ED_IN = 0x1000, ED_OUT = 0x0800;
constexpr u32 ED_HALTED = 0x1, ED_CARRY = 0x2;

/* Transfer descriptor, the controller's part (32 bytes, 32-byte aligned). */
struct ohci_td_hw {
	le32 info;
	le32 cbp;
	le32 next;
	le32 be;
	le16 psw[8];
};
static_assert(sizeof(ohci_td_hw) == 32);
static_assert(__builtin_offsetof(ohci_td_hw, be) == 12);

constexpr u32 TD_CC = 0xf0000000, TD_T_DATA0 = 0x02000000, TD_T_DATA1 = 0x03000000,
	      TD_T_TOGGLE = 0x00000000, TD_DI_MASK = 0x00e00000, TD_DP_SETUP = 0x00000000,
	      TD_DP_IN = 0x00100000, TD_DP_OUT = 0x00080000, TD_R = 0x00040000,
	      TD_DONE = 0x00020000, TD_ISO = 0x00010000;
constexpr u32 td_di_set(u32 d)
{
	return (d & 7) << 21;
}
constexpr unsigned td_cc_get(u32 info)
{
	return info >> 28;
}
constexpr unsigned TD_CC_NOERROR = 0, TD_CC_STALL = 4, TD_DATAUNDERRUN = 9, TD_NOTACCESSED = 15;

struct ohci_td;
struct ohci_ed;

/* Endpoint descriptor, the driver's part. */
struct ohci_ed {
	ohci_ed_hw *hw;
	u32 dma;
	ohci_td *dummy;
	ohci_ed *ed_next; /* control/bulk list, a periodic branch or the removal list */
	ohci_ed *ed_prev; /* control/bulk lists */
	list_head td_list;
	list_head in_use_link;
	u8 state;
	u8 type;
	u8 branch;
	u16 interval;
	u16 load;
	u16 last_iso;
	u16 tick;
	u32 takeback_count;
	ohci_td *pending_td;
};

/* ED states. */
constexpr u8 ED_IDLE = 0, ED_UNLINK = 1, ED_OPER = 2;

/* Transfer descriptor, the driver's part. */
struct ohci_td {
	ohci_td_hw *hw;
	u8 index;
	ohci_ed *ed;
	ohci_td *hash_next;
	ohci_td *done_next;
	urb *owner;
	u32 dma;
	u32 data_dma;
	list_head td_link;
};

/* An URB's private part: its ED, its TDs and how many are done. */
struct ohci_urb_private {
	ohci_ed *ed;
	u16 length;
	u16 done;
	list_head pending;
	ohci_td *td[];
};

constexpr unsigned OHCI_TD_HASH_SIZE = 64;
constexpr unsigned OHCI_BRANCHES = 32;
constexpr u32 OHCI_WATCHDOG_OFF = 0xffffff00;
constexpr unsigned OHCI_WATCHDOG_MS = 275;

/* Root-hub states of the record. */
enum class ohci_rh_state : u32 { halted = 0, suspended = 1, running = 2 };

/* State bits. */
constexpr u8 OHCI_AUTOSTOPPED = 0x80, OHCI_WORKING = 0x40, OHCI_RESTART_WORK = 0x20;
/* Quirk bits. */
constexpr u32 OHCI_QUIRK_INITRESET = 0x4, OHCI_QUIRK_BE_MMIO = 0x10, OHCI_QUIRK_HUB_POWER = 0x100;

/* The controller's private record, behind its usb_hcd. */
struct ohci_record {
	u8 *regs;
	ohci_hcca *hcca;
	u32 hcca_dma;
	ohci_ed *ed_rm_list;
	ohci_ed *ed_bulktail;
	ohci_ed *ed_controltail;
	ohci_ed *periodic[OHCI_BRANCHES];
	dma_pool *td_hw_pool;
	kmem_cache *td_cache;
	dma_pool *ed_hw_pool;
	kmem_cache *ed_cache;
	ohci_td *td_hash[OHCI_TD_HASH_SIZE];
	ohci_td *dl_start;
	ohci_td *dl_end;
	list_head pending;
	list_head eds_in_use;
	ohci_rh_state rh_state;
	unsigned num_ports;
	u32 load[OHCI_BRANCHES];
	u32 hc_control;
	unsigned long next_statechange;
	u32 fminterval;
	u8 state_bits;
	u32 flags;
	u32 prev_frame_no;
	u32 wdh_cnt;
	u32 prev_wdh_cnt;
	u32 prev_donehead;
	timer_list io_watchdog;
	spinlock lock;
	/* The console glue's control-list kick ED and TD. */
	ohci_ed *kick_ed;
	ohci_td *kick_td;
};

static inline ohci_record *hcd_to_ohci(usb_hcd *hcd)
{
	return static_cast<ohci_record *>(hcd_private(hcd));
}
static inline usb_hcd *ohci_to_hcd(ohci_record *ohci)
{
	return reinterpret_cast<usb_hcd *>(reinterpret_cast<u8 *>(ohci) -
					   __builtin_offsetof(usb_hcd, private_area));
}
static inline u8 *ohci_reg(ohci_record *ohci, u32 offset)
{
	return ohci->regs + offset;
}
static inline u8 *ohci_port_reg(ohci_record *ohci, unsigned index)
{
	return ohci->regs + OHCI_RH_PORT + 4 * index;
}
static inline u16 ohci_hcca_frame(const ohci_hcca *hcca)
{
	return u16(le32_to_cpu(hcca->frame_no));
}

extern "C" {
u32 ohci_read_reg(ohci_record *ohci, const void *reg);
void ohci_write_reg(ohci_record *ohci, u32 value, void *reg);
void ohci_enter_reset(ohci_record *ohci);

/* Core: set-up, run, stop, shutdown, the interrupt, the frame, the watchdog. */
[[nodiscard]] int ohci_prepare(ohci_record *ohci);
[[nodiscard]] int ohci_bring_up(ohci_record *ohci);
void ohci_periodic_reinit(ohci_record *ohci);
[[nodiscard]] int ohci_console_start(usb_hcd *hcd);
void ohci_stop_controller(usb_hcd *hcd);
void ohci_quiet_reset(usb_hcd *hcd);
void ohci_quiet_reset_locked(usb_hcd *hcd);
int ohci_interrupt(usb_hcd *hcd);
int ohci_frame_number(usb_hcd *hcd);
void ohci_io_watchdog(timer_list *t);
void ohci_mem_free(ohci_record *ohci);
/* The console table (the glue's enqueue wrapper and bounce hooks in it). */
extern const host_controller_driver ohci_console_driver;

/* Descriptors and the done list. */
ohci_td *ohci_td_alloc(ohci_record *ohci, gfp_mask gfp);
void ohci_td_free(ohci_record *ohci, ohci_td *td);
ohci_ed *ohci_ed_alloc(ohci_record *ohci, gfp_mask gfp);
void ohci_ed_free(ohci_record *ohci, ohci_ed *ed);
/* The TD hash bucket of a DMA address. */
static inline unsigned ohci_td_hash(u32 dma)
{
	return ((dma & ~0x1fu) ^ (dma >> 6)) & (OHCI_TD_HASH_SIZE - 1);
}
/* The number of TDs an URB needs, or -EMSGSIZE. */
[[nodiscard]] int ohci_td_count(urb *u, unsigned maxp);
/* The branch of `interval` frames with room for `load` µs, or -ENOSPC. */
[[nodiscard]] int ohci_balance(const u32 load[OHCI_BRANCHES], unsigned interval, unsigned add);
/* The URB status of a general TD's condition code. */
int ohci_cc_to_error(unsigned cc);
[[nodiscard]] int ohci_enqueue(usb_hcd *hcd, urb *u, gfp_mask gfp);
[[nodiscard]] int ohci_dequeue(usb_hcd *hcd, urb *u, int status);
void ohci_disable_endpoint(usb_hcd *hcd, usb_endpoint_state *ep);
void ohci_take_done_queue(ohci_record *ohci);
void ohci_process(ohci_record *ohci);
void ohci_done_list_add(ohci_record *ohci, ohci_td *td);

/* The root hub. */
int ohci_root_hub_status(usb_hcd *hcd, u8 *buf);
int ohci_root_hub_control(usb_hcd *hcd, u16 type_req, u16 value, u16 index, u8 *buf, u16 length);
unsigned ohci_hub_descriptor(ohci_record *ohci, u8 *buf);
int ohci_bus_suspend(usb_hcd *hcd);
int ohci_bus_resume(usb_hcd *hcd);
[[nodiscard]] int ohci_root_suspend(ohci_record *ohci, bool autostop);
[[nodiscard]] int ohci_root_resume(ohci_record *ohci);
[[nodiscard]] int ohci_rerun(ohci_record *ohci);
}
