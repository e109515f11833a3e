/*
 * The high-speed (EHCI) host controller driver's private record, register
 * map and the operations its parts share: register access, the timed
 * events and the controller's start-up and shut-down steps.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/dmapool.h>
#include <norva/hrtimer.h>
#include <norva/list.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/usb_hcd.h>

/* Capability registers, from the window's start. */
constexpr u32 EHCI_CAP_WORD = 0x00, EHCI_HCSPARAMS = 0x04, EHCI_HCCPARAMS = 0x08;
/* Operational registers, CAPLENGTH bytes further. */
constexpr u32 EHCI_USBCMD = 0x00, EHCI_USBSTS = 0x04, EHCI_USBINTR = 0x08, EHCI_FRINDEX = 0x0c,
	      EHCI_CTRLDSSEGMENT = 0x10, EHCI_PERIODICLISTBASE = 0x14, EHCI_ASYNCLISTADDR = 0x18,
	      EHCI_CONFIGFLAG = 0x40, EHCI_PORTSC = 0x44;

/* USBCMD */
constexpr u32 EHCI_CMD_RUN = 0x1, EHCI_CMD_RESET = 0x2, EHCI_CMD_PSE = 0x10, EHCI_CMD_ASE = 0x20,
	      EHCI_CMD_IAAD = 0x40, EHCI_CMD_LRESET = 0x80, EHCI_CMD_PARK = 0x800,
	      EHCI_CMD_PPCEE = 0x8000;
/* USBSTS */
constexpr u32 EHCI_STS_INT = 0x1, EHCI_STS_ERR = 0x2, EHCI_STS_PCD = 0x4, EHCI_STS_FLR = 0x8,
	      EHCI_STS_FATAL = 0x10, EHCI_STS_IAA = 0x20, EHCI_STS_HALT = 0x1000,
	      EHCI_STS_PSS = 0x4000, EHCI_STS_ASS = 0x8000;
/* The interrupt sources the driver enables while running. */
constexpr u32 EHCI_INTR_MASK = 0x37;

/* Root-hub states of the record. */
enum class ehci_rh_state : u32 { halted = 0, suspended = 1, running = 2, stopping = 3 };

/* The timed events, in the order the timer serves them. */
enum ehci_event : unsigned {
	ehci_ev_poll_async,
	ehci_ev_poll_periodic,
	ehci_ev_poll_dead,
	ehci_ev_unlink_intr,
	ehci_ev_free_itds,
	ehci_ev_active_unlink,
	ehci_ev_start_unlink_intr,
	ehci_ev_async_unlinks,
	ehci_ev_iaa_watchdog,
	ehci_ev_disable_periodic,
	ehci_ev_disable_async,
	ehci_ev_io_watchdog,
	ehci_event_count
};
constexpr unsigned EHCI_NO_EVENT = 99;
extern "C" const u64 ehci_event_delay_ns[ehci_event_count];

/* State flag bits (state_flags). */
constexpr u8 EHCI_FLAG_SCANNING = 0x80, EHCI_FLAG_RESCAN = 0x40, EHCI_FLAG_INTR_UNLINKING = 0x20,
	     EHCI_FLAG_IAA_CYCLE = 0x10, EHCI_FLAG_ASYNC_UNLINKING = 0x08,
	     EHCI_FLAG_SHUTDOWN = 0x04;
/* Quirk flag bits. */
constexpr u32 EHCI_QUIRK_NEED_IO_WATCHDOG = 0x1, EHCI_QUIRK_BIG_ENDIAN_REGS = 0x2;

/* Link pointers: the terminate-only value ends a list. */
constexpr u32 EHCI_LIST_END = 0x1;
/* qTD token fields. */
constexpr u32 QTD_STS_PING = 0x01, QTD_STS_SPLIT = 0x02, QTD_STS_MMF = 0x04, QTD_STS_XACT = 0x08,
	      QTD_STS_BABBLE = 0x10, QTD_STS_DBE = 0x20, QTD_STS_HALT = 0x40, QTD_STS_ACTIVE = 0x80,
	      QTD_PID_OUT = 0x000, QTD_PID_IN = 0x100, QTD_PID_SETUP = 0x200, QTD_CERR_3 = 0xc00,
	      QTD_IOC = 0x8000, QTD_TOGGLE = 0x80000000;
constexpr u32 QTD_PAGE = 4096;

/* A transfer descriptor: the controller's part (little-endian, 32-byte
 * aligned, never crossing a page), then the driver's. */
struct ehci_qtd {
	le32 next;
	le32 alt_next;
	le32 token;
	le32 buffer[5];
	le32 buffer_hi[5];
	u32 dma;
	list_head qtd_link;
	struct urb *owner;
	u32 length;
};
static_assert(__builtin_offsetof(ehci_qtd, token) == 8);
static_assert(__builtin_offsetof(ehci_qtd, buffer_hi) == 32);
static_assert(__builtin_offsetof(ehci_qtd, dma) == 52);
static_assert(sizeof(ehci_qtd) % 4 == 0);

/* Queue-head link type and the characteristics bits the driver sets. */
constexpr u32 QH_LINK_TYPE_QH = 0x2;
constexpr u32 QH_TOGGLE_CTL = 0x4000, QH_HEAD = 0x8000, QH_CONTROL_EP = 0x08000000;
constexpr u32 QH_SPEED_LOW = 0x1000, QH_SPEED_HIGH = 0x2000;

/* A queue head: the controller's part (little-endian, 32-byte aligned). */
struct ehci_qh_hw {
	le32 link;
	le32 characteristics;
	le32 capabilities;
	le32 current_qtd;
	/* The transfer overlay. */
	le32 next;
	le32 alt_next;
	le32 token;
	le32 buffer[5];
	le32 buffer_hi[5];
};
static_assert(sizeof(ehci_qh_hw) == 68);

/* Queue-head states. */
enum ehci_qh_state : u8 {
	QH_STATE_LINKED = 1,
	QH_STATE_UNLINK = 2,
	QH_STATE_IDLE = 3,
	QH_STATE_UNLINK_WAIT = 4,
	QH_STATE_COMPLETING = 5,
};
/* Why a queue head is being unlinked (bits). */
constexpr u8 QH_UNLINK_HALTED = 0x01, QH_UNLINK_SHORT_READ = 0x02, QH_UNLINK_DUMMY_OVERLAY = 0x04,
	     QH_UNLINK_SHUTDOWN = 0x08, QH_UNLINK_QUEUE_EMPTY = 0x10, QH_UNLINK_REQUESTED = 0x20;
/* Queue-head flag bits. */
constexpr u8 QH_FLAG_OUT = 0x80, QH_FLAG_CLEARING_TT = 0x40, QH_FLAG_DEQUEUE_DURING_GIVEBACK = 0x20,
	     QH_FLAG_SHOULD_BE_INACTIVE = 0x10;

/* A periodic slot's figures: what an interrupt queue head (or an
 * isochronous stream) books, where and how often. */
constexpr u16 EHCI_NO_FRAME = 29999;
struct ehci_periodic_sched {
	usb_device *udev;
	usb_endpoint_state *ep;
	list_head tt_node; /* in its translator's list */
	u16 tt_usecs;      /* full-speed time of one transaction, think time included */
	u16 cs_mask;       /* start splits in bits 0-7, complete splits in 8-15 */
	u16 period;        /* frames (microframes / 8 at high speed) */
	u16 phase;         /* first frame, EHCI_NO_FRAME while unscheduled */
	u8 bw_phase;
	u8 phase_uf;
	u8 usecs;
	u8 c_usecs;
	u8 bw_uperiod; /* bandwidth period in microframes, clipped to the window */
	u8 bw_period;  /* the same in frames */
};

/* A transaction translator's full-speed bookings, per frame of the window. */
struct ehci_tt {
	u16 bandwidth[8];
	list_head tt_link;
	list_head ps_list;
	usb_transaction_translator *usb_tt;
	unsigned tt_port;
};

/* The driver's part of a queue head. */
struct ehci_qh {
	ehci_periodic_sched ps;
	ehci_qh_hw *hw;
	u32 dma;
	ehci_qh *next;
	list_head qtd_list;
	list_head intr_node;
	ehci_qtd *dummy;
	list_head unlink_node;
	usb_device *udev;
	usb_endpoint_state *ep;
	u32 unlink_cycle;
	u8 state;
	u8 xacterrs;
	u8 unlink_reason;
	u8 gap_uf;
	u8 flags;
};

/* Link types of the periodic frame list (bits 1-2 of a link word). */
constexpr u32 EHCI_LINK_ITD = 0x0, EHCI_LINK_SITD = 0x4, EHCI_LINK_FSTN = 0x6;

/* iTD transaction words. */
constexpr u32 ITD_ACTIVE = 0x80000000, ITD_BUF_ERR = 0x40000000, ITD_BABBLE = 0x20000000,
	      ITD_XACT_ERR = 0x10000000, ITD_ERRORS = 0x70000000, ITD_IOC = 0x8000;

/* An isochronous transfer descriptor: eight microframes of one frame. */
struct ehci_itd_hw {
	le32 next;
	le32 transaction[8];
	le32 bufp[7];
	le32 bufp_hi[7];
};
static_assert(sizeof(ehci_itd_hw) == 92);

struct ehci_iso_stream;
struct ehci_itd {
	ehci_itd_hw hw;
	u32 dma;
	void *shadow_next; /* what hw.next links to */
	urb *owner;
	ehci_iso_stream *stream;
	list_head itd_link; /* on its stream's or the controller's list */
	u32 frame;
	u32 pg;
	s32 index[8]; /* packet of each microframe, -1 none */
};
static_assert(__builtin_offsetof(ehci_itd, dma) == 92);

/* siTD results words. */
constexpr u32 SITD_ACTIVE = 0x80, SITD_ERRORS = 0x7c, SITD_BUF_ERR = 0x20, SITD_BABBLE = 0x10,
	      SITD_IOC = 0x80000000;

/* A split isochronous descriptor: one full-speed packet in one frame. */
struct ehci_sitd_hw {
	le32 next;
	le32 endpoint;
	le32 splits;
	le32 results;
	le32 bufp[2];
	le32 back;
	le32 bufp_hi[2];
};
static_assert(sizeof(ehci_sitd_hw) == 36);

struct ehci_sitd {
	ehci_sitd_hw hw;
	u32 dma;
	void *shadow_next; /* what hw.next links to */
	urb *owner;
	ehci_iso_stream *stream;
	list_head sitd_link; /* on its stream's or the controller's list */
	u32 frame;
	u32 index; /* its packet */
};
static_assert(__builtin_offsetof(ehci_sitd, dma) == 36);

/*
 * An isochronous endpoint's stream (in the endpoint's controller pointer;
 * its first word is null, which tells it from a queue head).
 */
struct ehci_iso_stream {
	void *null_word;
	u8 address;
	u8 high_speed;
	list_head td_list;
	list_head free_list;
	ehci_periodic_sched ps;
	u32 next_uframe;
	u32 splits;
	u16 uperiod;
	u16 maxp;
	u32 bandwidth;
	le32 buf0, buf1, buf2;
	le32 address_word;
};

/* One packet of an URB's schedule. */
struct ehci_iso_packet {
	u64 bufp;
	u32 transaction;
	u8 cross;
	u32 buf1;
};

/* An URB's schedule: its reserved descriptors, span and first packet. */
struct ehci_iso_sched {
	list_head td_list;
	u32 span;
	u32 first_packet;
	ehci_iso_packet packet[];
};

struct ehci_record;
using ehci_event_handler = void (*)(ehci_record *ehci);

/* The controller's private record, behind its usb_hcd. */
struct ehci_record {
	unsigned next_event;
	u32 enabled_events;
	u64 event_deadline[ehci_event_count];
	hrtimer event_timer;
	u32 periodic_poll_count, async_poll_count, death_poll_count;
	u8 *caps;
	u8 *regs;
	u32 hcs_params;
	ehci_rh_state rh_state;
	u8 state_flags;
	u32 quirks;
	u32 command;
	u8 sbrn;
	spinlock lock;
	unsigned long next_statechange;
	/* Linked asynchronous queue heads; linked interrupt queue heads plus
	 * queued isochronous requests; those two apart for the watchdog. */
	u32 async_count, periodic_count, intr_count, isoc_count;
	/* Root ports: reset or resume deadlines (jiffies, 0 none) and the
	 * port sets (bit n = port n + 1). */
	unsigned long port_deadline[15];
	u32 bus_suspended_ports, companion_ports, owned_ports, suspend_change_ports,
	    suspended_ports, resuming_ports;
	u8 features;
	/* The schedules' memory and the asynchronous ring. */
	dma_pool *qtd_pool, *qh_pool, *itd_pool, *sitd_pool;
	ehci_qh *async_head;
	ehci_qh *scan_cursor;
	list_head async_unlink, async_idle;
	u32 async_unlink_cycle;
	u32 last_seen_current, last_seen_token;
	u32 periodic_size;
	le32 *frame_list;
	u32 frame_list_dma;
	void **shadow;
	list_head intr_qh_list, intr_unlink_wait, intr_unlink, cached_itds, cached_sitds, tt_list;
	u32 isoc_threshold;
	u32 current_frame, last_iso_frame;
	ehci_itd *last_itd_to_free;
	ehci_sitd *last_sitd_to_free;
	u32 uframe_periodic_max;
	u8 bandwidth[64];
	u8 tt_budget[64];
	u32 random_frame;
	u32 intr_unlink_cycle, intr_unlink_wait_cycle;
	ehci_qh *intr_scan_cursor;
	u64 last_periodic_enable;
	u32 hcc_params;
	unsigned irq;
	bool attrs_made;
	/* The handlers of the events; an empty slot belongs to a schedule
	 * that is not built yet and does nothing. */
	ehci_event_handler event_handler[ehci_event_count];
};

static inline ehci_record *hcd_to_ehci(usb_hcd *hcd)
{
	return static_cast<ehci_record *>(hcd_private(hcd));
}
static inline usb_hcd *ehci_to_hcd(ehci_record *ehci)
{
	return reinterpret_cast<usb_hcd *>(reinterpret_cast<u8 *>(ehci) -
					   __builtin_offsetof(usb_hcd, private_area));
}

extern "C" {
u32 ehci_read_reg(ehci_record *ehci, const void *reg);
void ehci_write_reg(ehci_record *ehci, u32 value, void *reg);
/* 0 once (value & mask) == expected, -ENODEV on all ones, -ETIMEDOUT after `count` polls. */
[[nodiscard]] int ehci_poll_register(ehci_record *ehci, void *reg, u32 mask, u32 expected,
				     unsigned count);
[[nodiscard]] int ehci_halt_controller(ehci_record *ehci, unsigned irq);
[[nodiscard]] int ehci_reset(ehci_record *ehci);
void ehci_arm_event(ehci_record *ehci, unsigned event, bool reschedule);
int ehci_event_timer(hrtimer *timer);
/* Serves the due events at `now`; the timer callback's body. */
void ehci_run_events(ehci_record *ehci, u64 now);
/* The schedule-enable machine (lock held). */
void ehci_async_on(ehci_record *ehci);
void ehci_async_off_later(ehci_record *ehci);
void ehci_periodic_on(ehci_record *ehci);
void ehci_periodic_off_later(ehci_record *ehci);
void ehci_poll_async(ehci_record *ehci);
void ehci_poll_periodic(ehci_record *ehci);
void ehci_disable_async(ehci_record *ehci);
void ehci_disable_periodic(ehci_record *ehci);
void ehci_arm_io_watchdog(ehci_record *ehci);
/* Fills one qTD with up to five pages from `addr`; returns the bytes
 * taken: all of `length`, or a whole number of packets when it does not
 * fit, so that a short packet can only end a transfer. */
u32 ehci_qtd_fill(ehci_qtd *qtd, u32 addr, u32 length, u32 token, u32 max_packet);
/* Root hub: PORTSC bits. */
constexpr u32 PORT_CONNECT = 0x1, PORT_CSC = 0x2, PORT_PE = 0x4, PORT_PEC = 0x8, PORT_OC = 0x10,
	      PORT_OCC = 0x20, PORT_RESUME = 0x40, PORT_SUSPEND = 0x80, PORT_RESET = 0x100,
	      PORT_LINE_STATUS = 0xc00, PORT_POWER = 0x1000, PORT_OWNER = 0x2000,
	      PORT_WAKE_BITS = 0x700000, PORT_CHANGES = PORT_CSC | PORT_PEC | PORT_OCC;
/* The per-port change detection feature. */
constexpr u8 EHCI_FEATURE_PER_PORT_CHANGE = 0x20;
/* The hub descriptor of the root ports; returns its length. */
unsigned ehci_hub_descriptor(ehci_record *ehci, u8 *buf, unsigned room);
int ehci_root_hub_status(usb_hcd *hcd, u8 *buf);
/* The handlers the core fills in at set-up. */
void ehci_install_core_events(ehci_record *ehci);

/* Controller life: set-up, start, stop, shutdown, the interrupt, the frame. */
[[nodiscard]] int ehci_setup(usb_hcd *hcd);
[[nodiscard]] int ehci_console_reset(usb_hcd *hcd);
[[nodiscard]] int ehci_start(usb_hcd *hcd);
void ehci_stop_controller(usb_hcd *hcd);
void ehci_shutdown_controller(usb_hcd *hcd);
int ehci_interrupt(usb_hcd *hcd);
int ehci_frame_number(usb_hcd *hcd);
void ehci_scan_all(ehci_record *ehci);
void ehci_mem_free(ehci_record *ehci);
void ehci_quiesce_schedules(ehci_record *ehci);
void ehci_silence(ehci_record *ehci);
/* The console controller's table (the glue fills in the bounce hooks). */
extern const host_controller_driver ehci_console_driver;

/* The asynchronous schedule. */
ehci_qtd *ehci_new_qtd(ehci_record *ehci, gfp_mask gfp);
void ehci_free_qtd(ehci_record *ehci, ehci_qtd *qtd);
ehci_qh *ehci_new_qh(ehci_record *ehci, gfp_mask gfp);
void ehci_qh_destroy(ehci_record *ehci, ehci_qh *qh);
/* Builds the qTD chain of an URB on `list`; false (and nothing left) on failure. */
bool ehci_build_qtds(ehci_record *ehci, urb *u, list_head *list, gfp_mask gfp);
void ehci_free_qtd_list(ehci_record *ehci, list_head *list);
ehci_qh *ehci_qh_make(ehci_record *ehci, urb *u, gfp_mask gfp);
ehci_qh *ehci_qh_append(ehci_record *ehci, urb *u, list_head *qtds);
u8 ehci_qh_completions(ehci_record *ehci, ehci_qh *qh);
/* A finished qTD's status from its token: -EINPROGRESS while it goes on. */
int ehci_qtd_status(urb *u, const ehci_qtd *qtd, u32 token);
void ehci_scan_async(ehci_record *ehci);
void ehci_end_iaa_cycle(ehci_record *ehci);
void ehci_finish_async_unlink(ehci_record *ehci);
void ehci_async_unlink_empty(ehci_record *ehci);
void ehci_iaa_watchdog(ehci_record *ehci);
void ehci_unlink_async_qh(ehci_record *ehci, ehci_qh *qh);
int ehci_enqueue(usb_hcd *hcd, urb *u, gfp_mask gfp);
/* Under the lock on an accessible controller, with the URB linked to its
 * endpoint: `queue` puts the qTDs on the schedule; on failure the URB is
 * unlinked and the qTDs freed. */
int ehci_submit_linked(ehci_record *ehci, urb *u, list_head *qtds,
		       int (*queue)(ehci_record *ehci, urb *u, list_head *qtds));
int ehci_dequeue(usb_hcd *hcd, urb *u, int status);
void ehci_disable_endpoint(usb_hcd *hcd, usb_endpoint_state *ep);
void ehci_reset_toggle(usb_hcd *hcd, usb_endpoint_state *ep);
void ehci_tt_cleared(usb_hcd *hcd, usb_endpoint_state *ep);
/* Shared with the periodic schedule. */
void ehci_qh_refresh(ehci_record *ehci, ehci_qh *qh);

/* The periodic schedule: interrupt queue heads in the frame list. */
void ehci_qh_periodic_figures(ehci_record *ehci, ehci_qh *qh, urb *u, u32 maxp, u32 mult, bool in);
/* Queues an interrupt URB (lock held, URB linked to its endpoint). */
int ehci_queue_intr(ehci_record *ehci, urb *u, list_head *qtds);
[[nodiscard]] int ehci_qh_schedule(ehci_record *ehci, ehci_qh *qh);
void ehci_qh_link_periodic(ehci_record *ehci, ehci_qh *qh);
void ehci_unlink_intr(ehci_record *ehci, ehci_qh *qh);
void ehci_book_intr_bandwidth(ehci_record *ehci, ehci_qh *qh, int sign);
/* The device's translator record, none when it is not behind one, or an
 * error pointer (-ENOMEM). */
ehci_tt *ehci_find_tt(ehci_record *ehci, usb_device *udev);
void ehci_tt_budget(u8 budget[64], ehci_tt *tt);
[[nodiscard]] int ehci_tt_room(ehci_record *ehci, const ehci_periodic_sched *ps, ehci_tt *tt,
			       unsigned frame, unsigned uf);
void ehci_scan_intr(ehci_record *ehci);
void ehci_finish_intr_unlinks(ehci_record *ehci);
void ehci_start_intr_unlinks(ehci_record *ehci);

/* Isochronous streams (high speed, in iTDs). */
/* High-speed time of an isochronous transaction of n bytes, in whole microseconds. */
unsigned ehci_hs_iso_us(unsigned bytes);
/* Queues an isochronous URB: 0 or -ENOMEM, -EINVAL, -ESHUTDOWN, -ENOSPC, -EFBIG, -ENOSYS. */
int ehci_submit_isoc(ehci_record *ehci, urb *u, gfp_mask gfp);
void ehci_scan_isoc(ehci_record *ehci);
void ehci_free_cached_tds(ehci_record *ehci);
/* An endpoint's stream with nothing queued goes with its bookings: whether it went. */
bool ehci_iso_stream_release(ehci_record *ehci, usb_endpoint_state *ep);
/* Whether microframes start_uf, start_uf + uperiod, ... below 64 keep `usecs` of room. */
bool ehci_uframes_have_room(ehci_record *ehci, unsigned start_uf, unsigned uperiod, unsigned usecs);
/* A place in a frame's list where a link and its shadow live. */
struct ehci_link_place {
	void **shadow;
	le32 *link;
};
/* The place after a frame's isochronous descriptors, where its queue heads begin. */
ehci_link_place ehci_frame_qh_place(ehci_record *ehci, unsigned frame);

/* The root hub's requests, ports and bus power. */
int ehci_root_hub_control(usb_hcd *hcd, u16 type_req, u16 value, u16 index, u8 *buf, u16 length);
void ehci_set_port_owner(ehci_record *ehci, unsigned index, bool owner);
void ehci_set_port_power(ehci_record *ehci, unsigned index, bool on);
void ehci_relinquish_port(usb_hcd *hcd, unsigned port);
int ehci_port_handed_over(usb_hcd *hcd, unsigned port);
int ehci_bus_suspend(usb_hcd *hcd);
int ehci_bus_resume(usb_hcd *hcd);
}

static inline u8 *ehci_op(ehci_record *ehci, u32 offset)
{
	return ehci->regs + offset;
}
static inline u8 *ehci_portsc(ehci_record *ehci, unsigned n)
{
	return ehci->regs + EHCI_PORTSC + 4 * n;
}
static inline unsigned ehci_port_count(const ehci_record *ehci)
{
	return ehci->hcs_params & 0xf;
}
