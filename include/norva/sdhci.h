/*
 * The SD host controller core: the standard's register map, the
 * controller's state record (in the private area of its mmc_host), the
 * glue's hook table and the calls a glue or the platform layer makes.
 * The core is drivers/mmc/host/sdhci.cc; the console's glue
 * drivers/mmc/host/sdhci_hlwd.cc.
 */
#pragma once

#include <norva/irq.h>
#include <norva/mmc.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/types.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

/* Register offsets. */
constexpr unsigned SDHCI_SDMA_ADDRESS = 0x00, SDHCI_BLOCK_SIZE = 0x04, SDHCI_BLOCK_COUNT = 0x06,
		   SDHCI_ARGUMENT = 0x08, SDHCI_TRANSFER_MODE = 0x0c, SDHCI_COMMAND = 0x0e,
		   SDHCI_RESPONSE = 0x10, SDHCI_BUFFER = 0x20, SDHCI_PRESENT_STATE = 0x24,
		   SDHCI_HOST_CONTROL = 0x28, SDHCI_POWER_CONTROL = 0x29,
		   SDHCI_WAKE_UP_CONTROL = 0x2b, SDHCI_CLOCK_CONTROL = 0x2c,
		   SDHCI_TIMEOUT_CONTROL = 0x2e, SDHCI_SOFTWARE_RESET = 0x2f,
		   SDHCI_INT_STATUS = 0x30, SDHCI_INT_ENABLE = 0x34, SDHCI_SIGNAL_ENABLE = 0x38,
		   SDHCI_AUTO_CMD_STATUS = 0x3c, SDHCI_HOST_CONTROL2 = 0x3e,
		   SDHCI_CAPABILITIES = 0x40, SDHCI_CAPABILITIES_1 = 0x44, SDHCI_MAX_CURRENT = 0x48,
		   SDHCI_ADMA_ERROR = 0x54, SDHCI_ADMA_ADDRESS = 0x58, SDHCI_ADMA_ADDRESS_HI = 0x5c,
		   SDHCI_SLOT_INT_STATUS = 0xfc, SDHCI_HOST_VERSION = 0xfe;
/* Version-4 mode: the 32-bit block count where the SDMA address was. */
constexpr unsigned SDHCI_32BIT_BLOCK_COUNT = 0x00;

/* HOST_CONTROL2 bits of version-4 mode. */
constexpr u16 SDHCI_CTRL2_AUTO_CMD23_SELECT = 0x800, SDHCI_CTRL2_V4_MODE = 0x1000,
	      SDHCI_CTRL2_64BIT_ADDR = 0x2000;

/* HOST_VERSION codes. */
constexpr u32 SDHCI_SPEC_200 = 1, SDHCI_SPEC_300 = 2, SDHCI_SPEC_400 = 3, SDHCI_SPEC_410 = 4,
	      SDHCI_SPEC_420 = 5;

/* Interrupt bits of INT_STATUS, INT_ENABLE and SIGNAL_ENABLE. */
constexpr u32 SDHCI_INT_RESPONSE = 0x1, SDHCI_INT_DATA_END = 0x2, SDHCI_INT_DMA_END = 0x8,
	      SDHCI_INT_SPACE_AVAIL = 0x10, SDHCI_INT_DATA_AVAIL = 0x20,
	      SDHCI_INT_CARD_INSERT = 0x40, SDHCI_INT_CARD_REMOVE = 0x80,
	      SDHCI_INT_CARD_INT = 0x100, SDHCI_INT_RETUNE = 0x1000, SDHCI_INT_ERROR = 0x8000,
	      SDHCI_INT_TIMEOUT = 0x10000, SDHCI_INT_CRC = 0x20000, SDHCI_INT_END_BIT = 0x40000,
	      SDHCI_INT_INDEX = 0x80000, SDHCI_INT_DATA_TIMEOUT = 0x100000,
	      SDHCI_INT_DATA_CRC = 0x200000, SDHCI_INT_DATA_END_BIT = 0x400000,
	      SDHCI_INT_BUS_POWER = 0x800000, SDHCI_INT_AUTO_CMD_ERR = 0x1000000,
	      SDHCI_INT_ADMA_ERROR = 0x2000000, SDHCI_INT_TUNING_ERROR = 0x4000000;
constexpr u32 SDHCI_INT_CMD_MASK = 0x10f0001, SDHCI_INT_DATA_MASK = 0x670003e;

/* PRESENT_STATE bits. */
constexpr u32 SDHCI_CMD_INHIBIT = 0x1, SDHCI_DATA_INHIBIT = 0x2, SDHCI_SPACE_AVAILABLE = 0x400,
	      SDHCI_DATA_AVAILABLE = 0x800, SDHCI_CARD_PRESENT = 0x10000,
	      SDHCI_WRITE_PROTECT = 0x80000, SDHCI_DATA_0_LVL = 0x100000;

/* SOFTWARE_RESET bits. */
constexpr u8 SDHCI_RESET_ALL = 0x1, SDHCI_RESET_CMD = 0x2, SDHCI_RESET_DATA = 0x4;

/* The controller's flags. */
constexpr u32 SDHCI_USE_SDMA = 0x1, SDHCI_USE_ADMA = 0x2, SDHCI_REQ_USE_DMA = 0x4,
	      SDHCI_DEVICE_DEAD = 0x8, SDHCI_SDR50_NEEDS_TUNING = 0x10, SDHCI_AUTO_CMD12 = 0x40,
	      SDHCI_AUTO_CMD23 = 0x80, SDHCI_USE_64_BIT_DMA = 0x1000, SDHCI_HS400_TUNING = 0x2000,
	      SDHCI_SIGNALING_330 = 0x4000, SDHCI_SIGNALING_180 = 0x8000;

/* Quirks the core tests. */
constexpr u32 SDHCI_QUIRK_BROKEN_ADMA = 1u << 6, SDHCI_QUIRK_ADMA_ALIGN4 = 1u << 9,
	      SDHCI_QUIRK_END_IN_LAST_DESC = 1u << 26, SDHCI_QUIRK_NO_ZERO_LEN_DESC = 1u << 30;
constexpr u32 SDHCI_QUIRK_MAX_TIMEOUT_COUNT = 1u << 12;
constexpr u32 SDHCI_QUIRK2_NO_64BIT_DMA = 1u << 9, SDHCI_QUIRK2_SOFTWARE_TIMEOUT = 1u << 17,
	      SDHCI_QUIRK2_32BIT_BLOCK_COUNT = 1u << 18;

struct sdhci_host_state;
struct platform_device;

/* The glue's hooks; an empty slot means the core's default, or that the step is skipped. */
struct sdhci_operations {
	u32 (*read_l)(sdhci_host_state *host, unsigned reg);
	u16 (*read_w)(sdhci_host_state *host, unsigned reg);
	u8 (*read_b)(sdhci_host_state *host, unsigned reg);
	void (*write_l)(sdhci_host_state *host, u32 val, unsigned reg);
	void (*write_w)(sdhci_host_state *host, u16 val, unsigned reg);
	void (*write_b)(sdhci_host_state *host, u8 val, unsigned reg);
	void (*set_clock)(sdhci_host_state *host, u32 hz);
	void (*set_power)(sdhci_host_state *host, u8 mode, u16 vdd);
	u32 (*irq)(sdhci_host_state *host, u32 status);
	int (*set_dma_mask)(sdhci_host_state *host);
	int (*enable_dma)(sdhci_host_state *host);
	u32 (*get_max_clock)(sdhci_host_state *host);
	u32 (*get_min_clock)(sdhci_host_state *host);
	u32 (*get_timeout_clock)(sdhci_host_state *host);
	u32 (*get_max_timeout_count)(sdhci_host_state *host);
	void (*set_timeout)(sdhci_host_state *host, mmc_cmd *cmd);
	void (*set_bus_width)(sdhci_host_state *host, u8 width);
	void (*voltage_switch_clocks)(sdhci_host_state *host, u8 power_mode);
	int (*get_ro)(sdhci_host_state *host);
	void (*reset)(sdhci_host_state *host, u8 mask);
	int (*platform_execute_tuning)(sdhci_host_state *host, u32 opcode);
	void (*set_uhs_signaling)(sdhci_host_state *host, u8 timing);
	void (*hw_reset)(sdhci_host_state *host);
	void (*adma_workaround)(sdhci_host_state *host, u32 status);
	void (*card_event)(sdhci_host_state *host);
	void (*voltage_switch)(sdhci_host_state *host);
	void (*adma_write_desc)(sdhci_host_state *host, void **desc, dma_addr_t addr, int len,
				unsigned cmd);
	void (*copy_to_bounce_buffer)(sdhci_host_state *host, mmc_data_xfer *data, u32 length);
	void (*request_done)(sdhci_host_state *host, mmc_req *req);
	void (*dump_vendor_regs)(sdhci_host_state *host);
	void (*dump_uhs2_regs)(sdhci_host_state *host);
};
static_assert(sizeof(sdhci_operations) == 31 * sizeof(void *));

/* One controller: the state the core keeps beside its mmc_host. */
struct sdhci_host_state {
	const char *hw_name;
	u32 quirks, quirks2;
	int irq;
	void *ioaddr;
	phys_addr_t mapbase;
	u8 *bounce_buffer;
	dma_addr_t bounce_addr;
	u32 bounce_buffer_size;
	const sdhci_operations *ops;
	mmc_host *mmc;
	mmc_host_operations mmc_host_ops;
	u64 dma_mask;
	spinlock lock;
	u32 flags;
	u32 version;
	u32 max_clk;     /* Hz */
	u32 timeout_clk; /* kHz */
	u8 max_timeout_count;
	u32 clock; /* Hz */
	u8 pwr;
	bool bus_on;
	mmc_cmd *cmd;      /* the command whose response is awaited */
	mmc_cmd *data_cmd; /* the command whose data phase (or busy period) runs */
	/* A command the interrupt handler could not start: the thread starts it. */
	mmc_cmd *deferred_cmd;
	mmc_data_xfer *data;
	bool data_done_early;
	/*
	 * Finished requests waiting to be reported (a command during a
	 * transfer may finish beside its data request). One that failed keeps
	 * its slot until both lines are free and the controller was reset
	 * (pending_reset); always_defer sends every report through the thread
	 * or the completion work.
	 */
	mmc_req *mrqs_done[2];
	bool pending_reset;
	bool always_defer;
	/* Version-4 register layout, on when the glue asks for it before set-up. */
	bool v4_mode;
	u32 thread_isr; /* card insertion and removal, for the thread */
	workqueue *complete_wq;
	work_item complete_work;
	u32 blocks;   /* PIO blocks left */
	u32 pio_done; /* PIO bytes moved */
	u32 caps, caps1;
	u32 ier;
	u32 sdma_boundary;
	/*
	 * ADMA2: one coherent allocation holds the alignment buffer (a 4-byte
	 * slot per segment for the bytes before its first aligned word) and
	 * the descriptor table after it.
	 */
	u8 *align_buffer;
	u8 *adma_table;
	dma_addr_t align_addr, adma_addr;
	u32 align_buffer_sz, adma_table_sz, desc_sz, adma_table_cnt;
	u32 max_adma; /* the longest descriptor */
	int sg_count; /* entries mapped for the current data, 0: none */
	u64 data_timeout_ns;
	/*
	 * Tuning: the buffer-read-ready of each tuning command sets
	 * tuning_done and wakes buf_ready_int; the loop's count, the delay
	 * between commands (ms, -1 until the first tuning), the re-tuning
	 * period (s) and mode (code 0: the host times re-tuning), the last
	 * loop's error.
	 */
	waitqueue_head buf_ready_int;
	u32 tuning_done;
	int tuning_loop_count;
	int tuning_delay;
	u32 tuning_count, tuning_mode;
	int tuning_err;
	timer_list timer;      /* a command without the data line */
	timer_list data_timer; /* a command on the data line */
	unsigned long private_area[] __attribute__((aligned(8)));
};

static inline void *sdhci_private(sdhci_host_state *host)
{
	return host->private_area;
}

/* Register access through the glue's accessors (or plain little-endian ones). */
u32 sdhci_readl(sdhci_host_state *host, unsigned reg);
u16 sdhci_readw(sdhci_host_state *host, unsigned reg);
u8 sdhci_readb(sdhci_host_state *host, unsigned reg);
void sdhci_writel(sdhci_host_state *host, u32 val, unsigned reg);
void sdhci_writew(sdhci_host_state *host, u16 val, unsigned reg);
void sdhci_writeb(sdhci_host_state *host, u8 val, unsigned reg);

extern "C" {
/* "sdhci.debug_quirks" and "sdhci.debug_quirks2": replace the quirk words when non-zero. */
extern u32 sdhci_debug_quirks, sdhci_debug_quirks2;

/* The banner's word for the DMA set-up chose: "ADMA 64-bit", "ADMA", "DMA" or "PIO". */
const char *sdhci_dma_name(const sdhci_host_state *host);
/* A glue's request, before sdhci_host_add, for the controller's version-4 mode. */
void sdhci_enable_v4_mode(sdhci_host_state *host);
/* A controller with priv_size bytes of glue area after its state. */
sdhci_host_state *sdhci_host_alloc(device *dev, size_t priv_size);
void sdhci_host_free(sdhci_host_state *host);
/*
 * The capabilities into the host's clocks, voltages, abilities and limits
 * (0, or -ENODEV when the controller names no base clock, time-out clock or
 * voltage).
 */
[[nodiscard]] int sdhci_setup(sdhci_host_state *host);
/*
 * The controller's interrupt (cookie: the host): the hard handler, which
 * wakes the thread on card insertion or removal, and the thread.
 */
irqreturn_t sdhci_interrupt(int irq, void *cookie);
irqreturn_t sdhci_interrupt_thread(int irq, void *cookie);
/* Reads the capabilities, sets up the host, requests the interrupt and registers the host. */
[[nodiscard]] int sdhci_host_add(sdhci_host_state *host);
/* dead: the controller is gone (registers read all ones). */
void sdhci_host_remove(sdhci_host_state *host, bool dead);
/* System sleep: the controller quiet without wake-up, then set up again with its card's settings.
 */
[[nodiscard]] int sdhci_suspend(sdhci_host_state *host);
[[nodiscard]] int sdhci_resume(sdhci_host_state *host);

/*
 * Writes the descriptor table for the data's mapped segments (or its one
 * bounce-buffer segment) and points ADMA_ADDRESS at it; for writes the
 * heads of unaligned segments are copied into their alignment slots.
 */
/*
 * A command's data time-out: its target (µs), the TIMEOUT_CONTROL count
 * (with the software time-out in ns when the hardware's is too short), and
 * the programming of both.
 */
u64 sdhci_timeout_target_us(sdhci_host_state *host, const mmc_cmd *cmd);
u8 sdhci_timeout_count_default(sdhci_host_state *host, const mmc_cmd *cmd, u64 *soft_ns);
void sdhci_program_timeout(sdhci_host_state *host, mmc_cmd *cmd);
void sdhci_adma_table_build(sdhci_host_state *host, mmc_data_xfer *data);
/* After a read: the heads of unaligned segments back from their slots. */
void sdhci_adma_table_post(sdhci_host_state *host, mmc_data_xfer *data);

/* The platform layer: the controller node's device-tree properties into the host's quirk words. */
void sdhci_pltfm_read_properties(platform_device *pdev, sdhci_host_state *host);
/* The platform device's host removed (dead when its interrupt status reads all ones) and freed. */
void sdhci_pltfm_unbind(platform_device *pdev);
/* The defaults a glue puts into its set-clock, bus-width, reset and signalling slots. */
void sdhci_set_clock_default(sdhci_host_state *host, u32 hz);
/* Starts the internal clock (value: the clock-control word with its divider), then the card clock.
 */
void sdhci_enable_clock(sdhci_host_state *host, u16 value);
void sdhci_set_bus_width_default(sdhci_host_state *host, u8 width);
void sdhci_reset_default(sdhci_host_state *host, u8 mask);
void sdhci_set_uhs_default(sdhci_host_state *host, u8 timing);

/* The registers, as error-level lines. */
void sdhci_dump_registers(sdhci_host_state *host);

/* The divider field of CLOCK_CONTROL for hz on a base clock (version: the code of HOST_VERSION). */
u16 sdhci_clock_divider(u32 version, u32 base_hz, u32 hz, u32 *actual_hz);
}
