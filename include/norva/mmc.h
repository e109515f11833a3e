/*
 * The MMC card layer: the host record every card driver talks through,
 * the controller's operation table, the bus settings applied through it,
 * the request records (request, command, data phase) with their flags,
 * the card-kind operations, the card record and the card driver. The
 * engine is drivers/mmc/core/core.cc, hosts and detection host.cc, the
 * "mmc" bus bus.cc, power and signalling power.cc, commands mmc_ops.cc.
 */
#pragma once

#include <norva/completion.h>
#include <norva/device.h>
#include <norva/notifier.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/types.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

struct mmc_host;
struct mmc_req;
struct mmc_card_record;
struct scatterlist;
struct task_struct;
struct led_trigger;
struct wakeup_tracker;
struct of_node;

/* Flag bits of a command: the response it expects and its type. */
constexpr u32 MMC_RSP_PRESENT = 1u << 0;
constexpr u32 MMC_RSP_136 = 1u << 1;
constexpr u32 MMC_RSP_CRC = 1u << 2;
constexpr u32 MMC_RSP_BUSY = 1u << 3;
constexpr u32 MMC_RSP_OPCODE = 1u << 4;
constexpr u32 MMC_CMD_TYPE_SHIFT = 5;
constexpr u32 MMC_CMD_TYPE_MASK = 3u << MMC_CMD_TYPE_SHIFT;
constexpr u32 MMC_CMD_AC = 0u << 5;   /* addressed */
constexpr u32 MMC_CMD_ADTC = 1u << 5; /* addressed, with data */
constexpr u32 MMC_CMD_BC = 2u << 5;   /* broadcast */
constexpr u32 MMC_CMD_BCR = 3u << 5;  /* broadcast with response */
constexpr u32 MMC_SPI_S1 = 1u << 7;
constexpr u32 MMC_SPI_S2 = 1u << 8;
constexpr u32 MMC_SPI_B4 = 1u << 9;
constexpr u32 MMC_SPI_BUSY = 1u << 10;

constexpr u32 MMC_RSP_NONE = 0;
constexpr u32 MMC_RSP_R1 = 0x15;
constexpr u32 MMC_RSP_R1B = 0x1d;
constexpr u32 MMC_RSP_R2 = 0x07;
constexpr u32 MMC_RSP_R3 = 0x01;
constexpr u32 MMC_RSP_R4 = MMC_RSP_PRESENT; /* the operating condition, no CRC */
constexpr u32 MMC_RSP_R6 = MMC_RSP_R1;      /* the relative address */
constexpr u32 MMC_RSP_SPI_R1 = 0x80;
constexpr u32 MMC_RSP_SPI_R1B = 0x480;
constexpr u32 MMC_RSP_SPI_R2 = 0x180;
constexpr u32 MMC_RSP_SPI_R3 = 0x280;
constexpr u32 MMC_RSP_SPI_R4 = 0x280; /* R1 and four bytes, as R3 */
static_assert(MMC_RSP_R1 == (MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE));
static_assert(MMC_RSP_R1B == (MMC_RSP_R1 | MMC_RSP_BUSY));
static_assert(MMC_RSP_SPI_R1B == (MMC_SPI_S1 | MMC_SPI_BUSY));

/* Flag bits of a data phase. */
constexpr u32 MMC_DATA_WRITE = 1u << 8;
constexpr u32 MMC_DATA_READ = 1u << 9;
constexpr u32 MMC_DATA_QBR = 1u << 10;
constexpr u32 MMC_DATA_PRIO = 1u << 11;
constexpr u32 MMC_DATA_REL_WR = 1u << 12;
constexpr u32 MMC_DATA_DAT_TAG = 1u << 13;
constexpr u32 MMC_DATA_FORCED_PRG = 1u << 14;

/* Capability word caps. */
constexpr u32 MMC_CAP_4_BIT_DATA = 1u << 0;
constexpr u32 MMC_CAP_MMC_HIGHSPEED = 1u << 1;
constexpr u32 MMC_CAP_SD_HIGHSPEED = 1u << 2;
constexpr u32 MMC_CAP_SDIO_IRQ = 1u << 3;
constexpr u32 MMC_CAP_SPI = 1u << 4;
constexpr u32 MMC_CAP_NEEDS_POLL = 1u << 5;
constexpr u32 MMC_CAP_8_BIT_DATA = 1u << 6;
constexpr u32 MMC_CAP_AGGRESSIVE_PM = 1u << 7;
constexpr u32 MMC_CAP_NONREMOVABLE = 1u << 8;
constexpr u32 MMC_CAP_WAIT_WHILE_BUSY = 1u << 9;
constexpr u32 MMC_CAP_3_3V_DDR = 1u << 11;
constexpr u32 MMC_CAP_1_8V_DDR = 1u << 12;
constexpr u32 MMC_CAP_1_2V_DDR = 1u << 13;
constexpr u32 MMC_CAP_POWER_OFF_CARD = 1u << 14;
constexpr u32 MMC_CAP_BUS_WIDTH_TEST = 1u << 15;
constexpr u32 MMC_CAP_UHS_SDR12 = 1u << 16;
constexpr u32 MMC_CAP_UHS_SDR25 = 1u << 17;
constexpr u32 MMC_CAP_UHS_SDR50 = 1u << 18;
constexpr u32 MMC_CAP_UHS_SDR104 = 1u << 19;
constexpr u32 MMC_CAP_UHS_DDR50 = 1u << 20;
constexpr u32 MMC_CAP_SYNC_RUNTIME_PM = 1u << 21;
constexpr u32 MMC_CAP_NEED_RSP_BUSY = 1u << 22;
constexpr u32 MMC_CAP_DRIVER_TYPE_A = 1u << 23;
constexpr u32 MMC_CAP_DRIVER_TYPE_C = 1u << 24;
constexpr u32 MMC_CAP_DRIVER_TYPE_D = 1u << 25;
constexpr u32 MMC_CAP_DONE_COMPLETE = 1u << 27;
constexpr u32 MMC_CAP_CD_WAKE = 1u << 28;
constexpr u32 MMC_CAP_CMD_DURING_TFR = 1u << 29;
constexpr u32 MMC_CAP_CMD23 = 1u << 30;
constexpr u32 MMC_CAP_HW_RESET = 1u << 31;
constexpr u32 MMC_CAP_UHS = MMC_CAP_UHS_SDR12 | MMC_CAP_UHS_SDR25 | MMC_CAP_UHS_SDR50 |
			    MMC_CAP_UHS_SDR104 | MMC_CAP_UHS_DDR50;
constexpr u32 MMC_CAP_DDR = MMC_CAP_3_3V_DDR | MMC_CAP_1_8V_DDR | MMC_CAP_1_2V_DDR;

/* Capability word caps2. */
constexpr u32 MMC_CAP2_BOOTPART_NOACC = 1u << 0;
constexpr u32 MMC_CAP2_FULL_PWR_CYCLE = 1u << 2;
constexpr u32 MMC_CAP2_FULL_PWR_CYCLE_IN_SUSPEND = 1u << 3;
constexpr u32 MMC_CAP2_HS200_1_8V = 1u << 5;
constexpr u32 MMC_CAP2_HS200_1_2V = 1u << 6;
constexpr u32 MMC_CAP2_SD_EXP = 1u << 7;
constexpr u32 MMC_CAP2_SD_EXP_1_2V = 1u << 8;
constexpr u32 MMC_CAP2_SD_UHS2 = 1u << 9;
constexpr u32 MMC_CAP2_CD_ACTIVE_HIGH = 1u << 10;
constexpr u32 MMC_CAP2_RO_ACTIVE_HIGH = 1u << 11;
constexpr u32 MMC_CAP2_NO_PRESCAN_POWERUP = 1u << 14;
constexpr u32 MMC_CAP2_HS400_1_8V = 1u << 15;
constexpr u32 MMC_CAP2_HS400_1_2V = 1u << 16;
constexpr u32 MMC_CAP2_SDIO_IRQ_NOTHREAD = 1u << 17;
constexpr u32 MMC_CAP2_NO_WRITE_PROTECT = 1u << 18;
constexpr u32 MMC_CAP2_NO_SDIO = 1u << 19;
constexpr u32 MMC_CAP2_HS400_ES = 1u << 20;
constexpr u32 MMC_CAP2_NO_SD = 1u << 21;
constexpr u32 MMC_CAP2_NO_MMC = 1u << 22;
constexpr u32 MMC_CAP2_CQE = 1u << 23;
constexpr u32 MMC_CAP2_CQE_DCMD = 1u << 24;
constexpr u32 MMC_CAP2_AVOID_3_3V = 1u << 25;
constexpr u32 MMC_CAP2_MERGE_CAPABLE = 1u << 26;
constexpr u32 MMC_CAP2_ALT_GPT_TEGRA = 1u << 28;
constexpr u32 MMC_CAP2_HS200 = MMC_CAP2_HS200_1_8V | MMC_CAP2_HS200_1_2V;
constexpr u32 MMC_CAP2_HS400 = MMC_CAP2_HS400_1_8V | MMC_CAP2_HS400_1_2V;

/* Bus settings values. */
constexpr u8 MMC_BUSMODE_OPENDRAIN = 1, MMC_BUSMODE_PUSHPULL = 2;
constexpr u8 MMC_CS_DONTCARE = 0, MMC_CS_HIGH = 1, MMC_CS_LOW = 2;
constexpr u8 MMC_POWER_OFF = 0, MMC_POWER_UP = 1, MMC_POWER_ON = 2, MMC_POWER_UNDEFINED = 3;
constexpr u8 MMC_BUS_WIDTH_1 = 0, MMC_BUS_WIDTH_4 = 2, MMC_BUS_WIDTH_8 = 3;
constexpr u8 MMC_TIMING_LEGACY = 0, MMC_TIMING_MMC_HS = 1, MMC_TIMING_SD_HS = 2,
	     MMC_TIMING_UHS_SDR12 = 3, MMC_TIMING_UHS_SDR25 = 4, MMC_TIMING_UHS_SDR50 = 5,
	     MMC_TIMING_UHS_SDR104 = 6, MMC_TIMING_UHS_DDR50 = 7, MMC_TIMING_MMC_DDR52 = 8,
	     MMC_TIMING_MMC_HS200 = 9, MMC_TIMING_MMC_HS400 = 10, MMC_TIMING_SD_EXP = 11,
	     MMC_TIMING_SD_EXP_1_2V = 12, MMC_TIMING_UHS2_SPEED_A = 13,
	     MMC_TIMING_UHS2_SPEED_A_HD = 14, MMC_TIMING_UHS2_SPEED_B = 15,
	     MMC_TIMING_UHS2_SPEED_B_HD = 16;
constexpr u8 MMC_SIGNAL_VOLTAGE_330 = 0, MMC_SIGNAL_VOLTAGE_180 = 1, MMC_SIGNAL_VOLTAGE_120 = 2;
constexpr u8 MMC_SET_DRIVER_TYPE_B = 0, MMC_SET_DRIVER_TYPE_A = 1, MMC_SET_DRIVER_TYPE_C = 2,
	     MMC_SET_DRIVER_TYPE_D = 3;

/* The bus state the controller applies through its apply-bus-settings slot. */
struct mmc_bus_settings {
	u32 clock; /* Hz; 0 = gated */
	u16 vdd;   /* the OCR bit number of the supply */
	u32 power_delay_ms;
	u8 bus_mode;
	u8 chip_select;
	u8 power_mode;
	u8 bus_width;
	u8 timing;
	u8 signal_voltage;
	u8 signal_voltage2;
	u8 drv_type;
	bool enhanced_strobe;
};

struct mmc_data_xfer;

/* One card command. */
struct mmc_cmd {
	u32 opcode;
	u32 arg;
	u32 resp[4];
	u32 flags;
	u32 retries;
	int error;
	u32 busy_timeout; /* ms */
	mmc_data_xfer *data;
	mmc_req *mrq;
	void *uhs2_cmd;
	bool has_ext_addr;
	u8 ext_addr;
};

/* One data phase. */
struct mmc_data_xfer {
	u32 timeout_ns;
	u32 timeout_clks;
	u32 blksz;
	u32 blocks;
	u32 blk_addr;
	int error;
	u32 flags;
	u32 bytes_xfered;
	mmc_cmd *stop;
	mmc_req *mrq;
	u32 sg_len;
	int sg_count;
	scatterlist *sg;
	s32 host_cookie;
};

/*
 * One UHS-II packet: header and argument, up to two payload words (sent
 * most significant byte first), and the response bytes the host fills.
 */
struct uhs2_packet {
	u16 header;
	u16 arg;
	u32 payload[2];
	u8 payload_len; /* bytes */
	u8 packet_len;  /* payload + 4 */
	bool half_duplex;
	u8 resp[20];
	u8 resp_len; /* expected */
};

/* UHS-II link capabilities of a host, and the settings chosen for its card. */
constexpr int UHS2_PHY_INIT = 0, UHS2_SET_CONFIG = 1, UHS2_ENABLE_INT = 2, UHS2_DISABLE_INT = 3,
	      UHS2_ENABLE_CLK = 4, UHS2_DISABLE_CLK = 5, UHS2_CHECK_DORMANT = 6, UHS2_SET_IOS = 7;

struct uhs2_host_caps {
	u32 dap, gap; /* device and group allocated power */
	u32 group_desc;
	u32 speed_range; /* 0 range A, 1 range B */
	u32 n_lanes;
	u32 n_lss_sync, n_lss_dir;
	u32 max_blk_len, n_fcu;
	u32 n_lanes_set, speed_range_set, n_lss_sync_set, n_lss_dir_set;
	u32 max_blk_len_set, n_fcu_set, n_data_gap_set, max_retry_set;
};

/* What a UHS-II card reported of its link, and what it was set to. */
struct uhs2_card_config {
	u8 node_id;
	u32 n_lanes, dadr_len, app_type;
	u32 phy_minor_rev, phy_major_rev, can_hibernate, n_lss_sync, n_lss_dir;
	u32 link_minor_rev, link_major_rev, n_fcu, dev_type, max_blk_len, n_data_gap;
	u32 n_lanes_set, speed_range_set, n_lss_sync_set, n_lss_dir_set;
	u32 max_blk_len_set, n_fcu_set, n_data_gap_set, max_retry_set;
};

/* One request: up to four caller-owned records and its completions. */
struct mmc_req {
	mmc_cmd *sbc;
	mmc_cmd *cmd;
	mmc_data_xfer *data;
	mmc_cmd *stop;
	completion done_completion;
	completion cmd_completion;
	void (*done)(mmc_req *mrq);
	void (*recovery_notifier)(mmc_req *mrq);
	mmc_host *host;
	bool cap_cmd_during_tfr;
	int tag;
	uhs2_packet uhs2_pkt; /* the command as a UHS-II packet, over a UHS-II link */
};

/* The controller's 27 callbacks; an empty slot means the feature is missing. */
struct mmc_host_operations {
	void (*post_req)(mmc_host *host, mmc_req *req, int err);
	void (*pre_req)(mmc_host *host, mmc_req *req);
	void (*request)(mmc_host *host, mmc_req *req);
	void *reserved3;
	void (*set_ios)(mmc_host *host, mmc_bus_settings *ios);
	int (*get_ro)(mmc_host *host);
	int (*get_cd)(mmc_host *host);
	void (*enable_sdio_irq)(mmc_host *host, int enable);
	void (*ack_sdio_irq)(mmc_host *host);
	void (*init_card)(mmc_host *host, mmc_card_record *card);
	int (*start_signal_voltage_switch)(mmc_host *host, mmc_bus_settings *ios);
	int (*card_busy)(mmc_host *host);
	int (*execute_tuning)(mmc_host *host, u32 opcode);
	int (*prepare_hs400_tuning)(mmc_host *host, mmc_bus_settings *ios);
	int (*execute_hs400_tuning)(mmc_host *host, mmc_card_record *card);
	int (*prepare_sd_hs_tuning)(mmc_host *host, mmc_card_record *card);
	int (*execute_sd_hs_tuning)(mmc_host *host, mmc_card_record *card);
	int (*hs400_prepare_ddr)(mmc_host *host);
	void (*hs400_downgrade)(mmc_host *host);
	void (*hs400_complete)(mmc_host *host);
	void (*hs400_enhanced_strobe)(mmc_host *host, mmc_bus_settings *ios);
	int (*select_drive_strength)(mmc_card_record *card, u32 max_dtr, int host_drv, int card_drv,
				     int *drv_type);
	void (*card_hw_reset)(mmc_host *host);
	void (*card_event)(mmc_host *host);
	u32 (*multi_io_quirk)(mmc_card_record *card, u32 direction, u32 blk_size);
	int (*init_sd_express)(mmc_host *host, mmc_bus_settings *ios);
	int (*uhs2_control)(mmc_host *host, int op);
};
static_assert(sizeof(mmc_host_operations) == 27 * sizeof(void *));

/* The command-queue engine's nine callbacks. */
struct mmc_cqe_operations {
	int (*cqe_enable)(mmc_host *host, mmc_card_record *card);
	void (*cqe_disable)(mmc_host *host);
	int (*cqe_request)(mmc_host *host, mmc_req *req);
	void (*cqe_post_req)(mmc_host *host, mmc_req *req);
	void (*cqe_off)(mmc_host *host);
	int (*cqe_wait_for_idle)(mmc_host *host);
	bool (*cqe_timeout)(mmc_host *host, mmc_req *req, bool *recovery_needed);
	void (*cqe_recovery_start)(mmc_host *host);
	void (*cqe_recovery_finish)(mmc_host *host);
};
static_assert(sizeof(mmc_cqe_operations) == 9 * sizeof(void *));

/* The operations of one card kind, installed in the host while such a card is attached. */
struct mmc_bus_operations {
	void (*remove)(mmc_host *host);
	void (*detect)(mmc_host *host);
	int (*pre_suspend)(mmc_host *host);
	int (*suspend)(mmc_host *host);
	int (*resume)(mmc_host *host);
	int (*runtime_suspend)(mmc_host *host);
	int (*runtime_resume)(mmc_host *host);
	int (*alive)(mmc_host *host);
	int (*shutdown)(mmc_host *host);
	int (*hw_reset)(mmc_host *host);
	int (*sw_reset)(mmc_host *host);
	bool (*cache_enabled)(mmc_host *host);
	int (*flush_cache)(mmc_host *host);
	int (*handle_undervoltage)(mmc_host *host);
};
static_assert(sizeof(mmc_bus_operations) == 14 * sizeof(void *));

/* The owner of a claim. */
struct mmc_claim_ctx {
	task_struct *task;
};

/* Card kinds. */
constexpr u32 MMC_TYPE_MMC = 0, MMC_TYPE_SD = 1, MMC_TYPE_SDIO = 2, MMC_TYPE_SD_COMBO = 3;

/* Card state bits. */
constexpr u32 MMC_CARD_PRESENT = 1u << 0;
constexpr u32 MMC_CARD_REMOVED = 1u << 4;
constexpr u32 MMC_CARD_BLOCKADDR = 1u << 2;
constexpr u32 MMC_CARD_SDXC = 1u << 3;
constexpr u32 MMC_CARD_SUSPENDED = 1u << 5;
/* Host power-management flags a function driver sets for a sleep: power kept, woken by its
 * interrupt. */
constexpr u32 MMC_PM_KEEP_POWER = 1u << 0, MMC_PM_WAKE_SDIO_IRQ = 1u << 1;
constexpr u32 MMC_CARD_SDUC = 1u << 6;

/* Card quirk bits used by the core. */
constexpr u32 MMC_QUIRK_LONG_READ_TIME = 1u << 9;

/* The power sequence of a slot: three hooks around power changes. */
struct mmc_pwrseq;
struct mmc_pwrseq_ops {
	void (*pre_power_on)(mmc_host *host);
	void (*post_power_on)(mmc_host *host);
	void (*power_off)(mmc_host *host);
	void (*reset)(mmc_host *host);
};
struct mmc_pwrseq {
	const mmc_pwrseq_ops *ops;
};

struct gpio_line_handle;

/* The card-detect and write-protect lines of a slot. */
struct mmc_slot_gpio_ctx {
	gpio_line_handle *ro_gpio;
	gpio_line_handle *cd_gpio;
	char *ro_label;
	char *cd_label;
	u32 cd_debounce_delay_ms;
	int cd_irq;
};

/*
 * Error statistic counters, by index (the controller drivers count the
 * first six, the request, controller and unexpected-interrupt ones; the
 * core counts tuning failures and clears the command time-outs after
 * each scan).
 */
constexpr unsigned MMC_ERR_CMD_TIMEOUT = 0, MMC_ERR_CMD_CRC = 1, MMC_ERR_DATA_TIMEOUT = 2,
		   MMC_ERR_DATA_CRC = 3, MMC_ERR_AUTO_CMD = 4, MMC_ERR_ADMA = 5, MMC_ERR_TUNING = 6,
		   MMC_ERR_REQUEST_TIMEOUT = 10, MMC_ERR_CONTROLLER_TIMEOUT = 13,
		   MMC_ERR_UNEXPECTED_IRQ = 14, MMC_ERR_MAX = 15;

/* One card slot behind a controller. */
struct mmc_host {
	device *parent;
	device class_dev;
	int index;
	const mmc_host_operations *ops;
	mmc_pwrseq *pwrseq;
	u32 f_min, f_max, f_init;
	u32 ocr_avail, ocr_avail_sdio, ocr_avail_sd, ocr_avail_mmc;
	wakeup_tracker *ws;
	u32 max_current_330, max_current_300, max_current_180;
	u32 caps, caps2;
	bool uhs2_transaction;
	bool uhs2_app_cmd; /* the next wrapped command is an application command */
	uhs2_host_caps uhs2_caps;
	int fixed_drv_type;
	u32 max_seg_size;
	u16 max_segs;
	u32 max_req_size, max_blk_size, max_blk_count;
	u32 max_busy_timeout;
	mmc_bus_settings ios;
	bool claimed;
	bool use_spi_crc, doing_init_tune, doing_retune, retune_crc_disable, can_dma_map_merge;
	int rescan_disable, rescan_entered;
	bool can_retune, retune_now, retune_paused;
	int need_retune;
	u32 hold_retune;
	u32 retune_period;
	timer_list retune_timer;
	bool trigger_card_event;
	mmc_card_record *card;
	waitqueue_head wq;
	mmc_claim_ctx *claimer;
	int claim_cnt;
	mmc_claim_ctx default_ctx;
	delayed_work_item detect;
	int detect_change;
	int cd_irq;
	bool cd_wake_enabled;
	const mmc_bus_operations *bus_ops;
	u32 pm_flags;
	led_trigger *led;
	mmc_req *ongoing_mrq;
	u32 actual_clock;
	bool dsr_req;
	u32 dsr;
	const mmc_cqe_operations *cqe_ops;
	void *cqe_private;
	int cqe_qdepth;
	bool cqe_enabled, cqe_on;
	bool hsq_enabled;
	int hsq_depth;
	u32 err_stats[MMC_ERR_MAX];
	mmc_slot_gpio_ctx *slot_gpio;
	spinlock lock;
	bool index_from_alias;
	/* SDIO interrupts: functions with a handler, the host's signal, the work that runs them. */
	unsigned sdio_irqs;
	bool sdio_irq_pending;
	work_item sdio_irq_work;
	/* Hosts without the no-thread capability: the "ksdioirqd" thread and its abort word. */
	task_struct *sdio_irq_thread;
	int sdio_irq_thread_abort;
	/*
	 * Supplies: main, I/O and second I/O (handles or -ENODEV; no regulator
	 * framework here, so always absent), the under-voltage flag, work and
	 * notifier record.
	 */
	long supply_main, supply_io, supply_io2;
	bool undervoltage;
	work_item undervoltage_work;
	notifier_entry undervoltage_notifier;
	unsigned long private_area[] __attribute__((aligned(8)));
};

static inline void *mmc_host_private(mmc_host *host)
{
	return host->private_area;
}

static inline const char *mmc_hostname(const mmc_host *host)
{
	return dev_name(&host->class_dev);
}

static inline bool mmc_host_is_spi(const mmc_host *host)
{
	return host->caps & MMC_CAP_SPI;
}

struct sdio_function;

/* One CIS tuple kept for drivers: its code, size and data bytes. */
struct sdio_cis_tuple {
	sdio_cis_tuple *next;
	u8 code;
	u8 size;
	u8 data[];
};

/* What the CCCR says of an SDIO card. */
struct sdio_cccr_info {
	u8 cccr_vsn, sdio_vsn;
	bool multi_block, low_speed, wide_bus, high_power, high_speed;
	bool sd3;       /* SDIO 3.00 with 1.8 V asked for: UHS modes read */
	bool async_irq; /* asynchronous interrupt enabled */
};

/* A CIS version tuple: the revision bytes and the product texts. */
struct sdio_product_info {
	u8 major, minor;
	unsigned num_info;
	const char **info; /* one allocation with the texts behind the pointers */
};

/* The common CIS of an SDIO card. */
struct sdio_common_cis {
	u16 vendor, device;
	u16 blksize;
	u32 max_dtr; /* Hz */
	sdio_product_info product;
};

constexpr unsigned SDIO_MAX_FUNCS = 7;

/* What the EXT_CSD of an eMMC card says. */
struct mmc_ext_csd_info {
	u8 rev;
	u8 erase_group_def;
	u8 sec_feature_support;
	u8 rel_sectors;
	u8 rel_param;
	u8 part_config;
	u8 cache_ctrl;
	u8 rst_n_function;
	u8 raw_card_type, raw_strobe_support, raw_erased_mem_count, raw_ext_csd_structure;
	u8 raw_driver_strength, raw_rpmb_size_mult, raw_partition_support;
	u8 raw_pwr_cl[9]; /* bytes 200-203, 236-239, 253 */
	u8 raw_hc_erase_gap_size, raw_hc_erase_grp_size, raw_sec_trim_mult, raw_sec_erase_mult;
	u8 raw_trim_mult, raw_erase_timeout_mult, raw_s_a_timeout, raw_boot_mult;
	u8 pre_eol_info, device_life_time_est_typ_a, device_life_time_est_typ_b;
	u32 part_time_ms;
	u32 sa_timeout;
	u32 generic_cmd6_time_ms;
	u32 power_off_longtime_ms;
	u8 power_off_notification;
	u32 hs_max_dtr, hs200_max_dtr;
	u32 sectors;
	u32 hc_erase_size;
	u32 hc_erase_timeout_ms;
	u32 trim_timeout_ms;
	bool partition_setting_completed;
	s64 enhanced_area_offset;
	s32 enhanced_area_size;
	u32 cache_size;
	bool hpi_en, hpi;
	u32 hpi_cmd;
	u32 out_of_int_time_ms;
	bool bkops, man_bkops_en, auto_bkops_en;
	u8 raw_bkops_status;     /* byte 246 */
	u8 raw_exception_status; /* byte 54 */
	u32 data_sector_size;
	u32 data_tag_unit_size;
	u32 boot_ro_lock;
	bool boot_ro_lockable;
	bool ffu_capable;
	bool cmdq_en, cmdq_support;
	u32 cmdq_depth;
	u8 fwrev[8];
	u32 feature_support; /* bit 0 discard */
};

/* An SD extension function's register set and what it offers. */
struct sd_ext_function {
	u8 fno;
	u8 rev;
	u32 page, offset;
	u32 features;
};
constexpr u32 SD_EXT_POWER_OFF_NOTIFY = 1u << 0, SD_EXT_POWER_SUSTENANCE = 1u << 1,
	      SD_EXT_POWER_DOWN_MODE = 1u << 2;
constexpr u32 SD_EXT_PERF_FX_EVENT = 1u << 0, SD_EXT_PERF_CARD_MAINT = 1u << 1,
	      SD_EXT_PERF_HOST_MAINT = 1u << 2, SD_EXT_PERF_CACHE = 1u << 3,
	      SD_EXT_PERF_CMD_QUEUE = 1u << 4;

/* One hardware partition of an eMMC card. */
struct mmc_part_record {
	u64 size; /* bytes */
	u32 part_cfg;
	char name[20];
	bool force_ro;
	u32 area_type;
};
constexpr unsigned MMC_NUM_PHY_PARTITION = 7;

/*
 * One card: what the attach of its kind decoded. The eMMC and SD attaches
 * fill the register fields; this holds what the core and the bus use.
 */
struct mmc_card_record {
	mmc_host *host;
	device dev;
	uhs2_card_config uhs2_config;
	u32 ocr;
	u32 rca;
	u32 type;
	u32 state;
	u32 quirks;
	u32 raw_cid[4];
	u32 raw_csd[4];
	char prod_name[8];
	u8 sd_bus_speed;
	u32 taac_ns, taac_clks, r2w_factor;      /* CSD access time and write-speed factor */
	u32 csd_cmdclass;                        /* CSD command classes */
	u32 erase_size, erase_shift, pref_erase; /* sectors */
	bool erase_group_boundary;
	u32 generic_cmd6_time_ms;                    /* EXT_CSD byte 248 x 10 ms */
	u32 sd_erase_timeout_ms, sd_erase_offset_ms; /* from the SD status */
	u32 sd_au_sectors;                           /* allocation unit, 0: unknown */
	u32 sd_hs_max_dtr;                           /* high speed offered: its rate, else 0 */
	/* UHS-I (SD spec 3): the bus modes, driver types and current limits offered. */
	u32 sd_uhs_max_dtr;
	u8 sd_uhs_modes, sd_drv_types, sd_current_limits;
	u32 sd_drive_strength;
	u32 raw_scr[2], raw_ssr[16];
	sd_ext_function ext_power, ext_perf; /* SD extension registers */
	bool ext_cache_enabled;
	u32 trim_timeout_ms, hc_erase_timeout_ms; /* EXT_CSD bytes 232 and 223 x 300 ms */
	u8 sec_feature_support;
	bool erase_group_def;
	/* Decoded CID. */
	u32 manfid;
	u16 oemid;
	u8 hwrev, fwrev;
	u8 prv; /* eMMC product revision */
	u32 serial;
	u16 year;
	u8 month;
	/* Decoded CSD. */
	u8 csd_structure;
	u8 csd_mmca_vsn; /* eMMC: the CSD's system specification version */
	u32 max_dtr;     /* Hz */
	u32 read_blkbits, write_blkbits;
	u64 capacity;       /* in read blocks */
	u32 csd_erase_size; /* sectors */
	bool read_partial, read_misalign, write_partial, write_misalign, dsr_imp;
	bool read_only;
	/* Decoded SCR. */
	u8 sda_vsn, sda_spec3, sda_spec4, sda_specx, bus_widths, cmds;
	bool erased_byte;
	/* eMMC: the EXT_CSD as decoded, and the bytes kept for the width comparison. */
	mmc_ext_csd_info ext_csd;
	u8 *ext_csd_raw;
	u32 erase_arg;
	u32 wp_grp_size;
	u32 mmc_avail_type;
	u32 drive_strength;
	bool written_flag;
	bool reenable_cmdq; /* eMMC: the command queue goes back on after a pause */
	/* SDIO: CCCR, common CIS, the tuples the card code does not parse, functions. */
	sdio_cccr_info cccr;
	u32 sdio_rate_limit; /* Hz, from a fixup; 0 none */
	sdio_common_cis cis;
	sdio_cis_tuple *tuples;
	unsigned sdio_funcs;
	sdio_function *sdio_func[SDIO_MAX_FUNCS];
	atomic_t sdio_funcs_probed; /* functions with a bound driver */
	/* eMMC hardware partitions. */
	mmc_part_record part[MMC_NUM_PHY_PARTITION];
	u32 nr_parts;
	/* The block driver's "mmc_complete" queue: reads and writes completed off the dispatcher.
	 */
	workqueue *complete_wq;
};

/* One I/O function of an SDIO card, a device on the "sdio" bus. */
struct sdio_function {
	mmc_card_record *card;
	device dev;
	void (*irq_handler)(sdio_function *func);
	u8 *tmpbuf; /* 4 bytes the word accessors move through */
	unsigned num;
	u8 class_code;
	u16 vendor, device_id;
	u32 max_blksize, cur_blksize;
	u32 enable_timeout_ms;
	sdio_cis_tuple *tuples;
	sdio_product_info product;
};

/* SCR bus widths and command support. */
constexpr u8 SD_SCR_BUS_WIDTH_1 = 1u << 0, SD_SCR_BUS_WIDTH_4 = 1u << 2;
constexpr u8 SD_SCR_CMD20_SUPPORT = 1u << 0, SD_SCR_CMD23_SUPPORT = 1u << 1,
	     SD_SCR_CMD48_SUPPORT = 1u << 2;
/* ACMD41 answer bits the CSD decode looks at. */
constexpr u32 SD_OCR_CCS = 1u << 30, SD_OCR_2T = 1u << 27, SD_OCR_XPC = 1u << 28,
	      SD_OCR_S18 = 1u << 24;

/* Card status bits and the error mask of R1 responses. */
constexpr u32 R1_SWITCH_ERROR = 1u << 7;
constexpr u32 R1_EXCEPTION_EVENT = 1u << 6;
constexpr u32 R1_READY_FOR_DATA = 1u << 8;
constexpr u32 R1_ERROR_MASK = 0xfff9a000;
constexpr u32 R1_STATE_TRAN = 4, R1_STATE_PRG = 7;
static inline u32 r1_current_state(u32 status)
{
	return (status >> 9) & 0xf;
}

/* Busy kinds of the status busy test. */
constexpr unsigned MMC_BUSY_CMD6 = 0, MMC_BUSY_ERASE = 1, MMC_BUSY_HPI = 2,
		   MMC_BUSY_EXTR_SINGLE = 3, MMC_BUSY_IO = 4;

/* CMD38 arguments. */
constexpr u32 MMC_ERASE_ARG = 0, MMC_TRIM_ARG = 1, SD_DISCARD_ARG = 1, MMC_DISCARD_ARG = 3,
	      MMC_SECURE_ERASE_ARG = 0x80000000, MMC_SECURE_ARGS = 0x80000000,
	      MMC_TRIM_ARGS = 0x00008003;

static inline bool mmc_card_removed(const mmc_card_record *card)
{
	return card && (card->state & MMC_CARD_REMOVED);
}

/*
 * One row of a card fixup table: every field that is not a wildcard must
 * match the card (the revision value, hardware << 8 | firmware revision in
 * the upper word and year << 16 | month in the lower, within the range) for
 * the callback to run with the data word. A table ends with a row without
 * callback.
 */
struct mmc_card_fixup {
	const char *name; /* compared over 8 characters; null: any */
	u64 rev_start, rev_end;
	u32 manfid;                 /* 0xffffffff: any */
	u16 oemid;                  /* 0xffff: any */
	u16 year;                   /* 0xffff: any */
	u8 month;                   /* 0xff: any */
	u16 cis_vendor, cis_device; /* 0xffff: any */
	u32 ext_csd_rev;            /* 0xffffffff: any */
	const char *of_compatible;  /* some child node of the controller's must be compatible */
	void (*callback)(mmc_card_record *card, u32 data);
	u32 data;
};
constexpr u32 MMC_FIXUP_ANY_ID = 0xffffffff;
constexpr u16 MMC_FIXUP_ANY_16 = 0xffff;
constexpr u8 MMC_FIXUP_ANY_MONTH = 0xff;
constexpr u64 MMC_FIXUP_REV_MAX = ~0ull;

/* A driver of cards on the "mmc" bus. */
struct mmc_card_driver {
	driver drv;
	int (*probe)(mmc_card_record *card);
	void (*remove)(mmc_card_record *card);
	void (*shutdown)(mmc_card_record *card);
};

extern "C" {

extern const bus_type mmc_bus_type;
extern const bus_type sdio_bus_type;
extern const device_class mmc_host_class;

/* The request engine. */
[[nodiscard]] int mmc_req_prepare(mmc_host *host, mmc_req *req);
[[nodiscard]] int mmc_req_start(mmc_host *host, mmc_req *req);
void mmc_req_issue(mmc_host *host, mmc_req *req);
void mmc_req_done(mmc_host *host, mmc_req *req);
void mmc_req_command_done(mmc_host *host, mmc_req *req);
void mmc_req_run(mmc_host *host, mmc_req *req);
[[nodiscard]] int mmc_cmd_run(mmc_host *host, mmc_cmd *cmd, u32 retries);
void mmc_host_apply_settings(mmc_host *host);
void mmc_wait_ms(unsigned ms);
void mmc_data_set_timeout(mmc_data_xfer *data, const mmc_card_record *card);
/* Requests through the host's command-queue engine (or its host software queue). */
[[nodiscard]] int mmc_cqe_req_start(mmc_host *host, mmc_req *req);
void mmc_cqe_req_post(mmc_host *host, mmc_req *req);
[[nodiscard]] int mmc_cqe_recover(mmc_host *host);

/* Claiming. */
int mmc_host_claim_ctx(mmc_host *host, mmc_claim_ctx *ctx, int *abort);
void mmc_host_claim(mmc_host *host);
void mmc_host_release(mmc_host *host);
void mmc_card_claim(mmc_card_record *card, mmc_claim_ctx *ctx);
void mmc_card_release(mmc_card_record *card, mmc_claim_ctx *ctx);

/* Retuning. */
void mmc_retuning_enable(mmc_host *host);
void mmc_retuning_disable(mmc_host *host);
void mmc_retuning_hold(mmc_host *host);
void mmc_retuning_hold_now(mmc_host *host);
void mmc_retuning_release(mmc_host *host);
void mmc_retuning_pause(mmc_host *host);
void mmc_retuning_unpause(mmc_host *host);
[[nodiscard]] int mmc_retuning_run(mmc_host *host);
[[nodiscard]] int mmc_tuning_execute(mmc_card_record *card);

/* Bus power, voltage and signalling. */
void mmc_bus_set_chip_select(mmc_host *host, u8 mode);
void mmc_bus_set_mode(mmc_host *host, u8 mode);
void mmc_bus_set_width(mmc_host *host, u8 width);
void mmc_bus_set_timing(mmc_host *host, u8 timing);
void mmc_bus_set_driver_type(mmc_host *host, u8 type);
void mmc_bus_set_clock(mmc_host *host, u32 hz);
/*
 * A rate the card's registers or tuples gave: one below the host's minimum
 * (none included) runs at that minimum, the identification clock the card
 * already answered at.
 */
void mmc_bus_set_card_clock(mmc_host *host, u32 hz);
void mmc_bus_reset_settings(mmc_host *host);
void mmc_bus_power_up(mmc_host *host, u32 ocr);
void mmc_bus_power_off(mmc_host *host);
void mmc_bus_power_cycle(mmc_host *host, u32 ocr);
u32 mmc_ocr_choose(mmc_host *host, u32 ocr);
[[nodiscard]] int mmc_signal_voltage_set(mmc_host *host, u8 voltage);
/* The card's driver strength for a rate (0 without the host's callback; *drv_type 0 then). */
u32 mmc_drive_strength_choose(mmc_card_record *card, u32 max_dtr, u32 card_drv_types,
			      int *drv_type);
void mmc_signal_voltage_init(mmc_host *host);
[[nodiscard]] int mmc_host_signal_to_1v8(mmc_host *host);
/* CMD11 and the switch to 1.8 V signalling, the bus power-cycled with ocr on failure. */
[[nodiscard]] int mmc_card_signal_to_1v8(mmc_host *host, u32 ocr);
u32 mmc_ocr_from_vdd_range(u32 min_mv, u32 max_mv);

/* Commands. */
[[nodiscard]] int mmc_cmd_go_idle(mmc_host *host);
/* CMD7 to address 0: every card back to stand-by. */
[[nodiscard]] int mmc_cmd_deselect_all(mmc_host *host);
/* CMD58 on an SPI host: the card's OCR (bit 30 asked for when high capacity is). */
[[nodiscard]] int mmc_cmd_spi_read_ocr(mmc_host *host, bool high_capacity, u32 *ocr);
/* CMD59 on an SPI host: CRCs on or off; on success the host's flag follows. */
[[nodiscard]] int mmc_cmd_spi_crc(mmc_host *host, bool on);
[[nodiscard]] int mmc_cmd_status_retries(mmc_card_record *card, u32 *status, u32 retries);
[[nodiscard]] int mmc_cmd_status(mmc_card_record *card, u32 *status);
/* CMD8: the 512-byte EXT_CSD in a new buffer the caller frees. */
[[nodiscard]] int mmc_cmd_read_ext_csd(mmc_card_record *card, u8 **out);
/* CMD19 then CMD14: the card sends back the complement of a pattern at this width. */
[[nodiscard]] int mmc_cmd_bus_test(mmc_card_record *card, u8 width);
/* High-priority interrupt of a programming card: 0, 1 when HPI is off, or an error. */
[[nodiscard]] int mmc_cmd_hpi(mmc_card_record *card);
/* The rows of a fixup table that match the card, their callbacks in table order. */
void mmc_fixup_apply(mmc_card_record *card, const mmc_card_fixup *table);
void mmc_fixup_add_quirk(mmc_card_record *card, u32 data);
void mmc_fixup_add_quirk_mmc(mmc_card_record *card, u32 data);
/* eMMC command queue on or off (EXT_CSD 15); -EOPNOTSUPP without the card's support. */
[[nodiscard]] int mmc_cmdq_on(mmc_card_record *card);
[[nodiscard]] int mmc_cmdq_off(mmc_card_record *card);
/* Manual background operations when the card's status asks for them. */
void mmc_bkops_run(mmc_card_record *card);
/* Sanitize (EXT_CSD 165), the time-out 0 meaning 240 s. */
[[nodiscard]] int mmc_cmd_sanitize(mmc_card_record *card, u32 timeout_ms);
bool mmc_cmd_busy_prepare(mmc_host *host, mmc_cmd *cmd, u32 timeout_ms);
[[nodiscard]] int __mmc_poll_for_busy(mmc_host *host, u32 period_us, u32 timeout_ms,
				      int (*busy_test)(void *data, bool *busy), void *data);
[[nodiscard]] int mmc_poll_busy_card(mmc_card_record *card, u32 timeout_ms, bool retry_crc,
				     unsigned kind);
[[nodiscard]] int mmc_switch_status_check(mmc_host *host, u32 status);
[[nodiscard]] int mmc_switch_status_read(mmc_card_record *card, bool crc_fatal);
[[nodiscard]] int mmc_cmd_switch_ex(mmc_card_record *card, u8 set, u8 index, u8 value,
				    u32 timeout_ms, u8 timing, bool check_status, bool retry_crc,
				    u32 retries);
[[nodiscard]] int mmc_cmd_switch(mmc_card_record *card, u8 set, u8 index, u8 value, u32 timeout_ms);
bool mmc_card_erasable(const mmc_card_record *card);
[[nodiscard]] int mmc_erase(mmc_card_record *card, u64 from, u32 count, u32 arg);
u32 mmc_erase_timeout_ms(const mmc_card_record *card, u32 arg, u32 groups);
/* The largest discard in sectors whose time-out the host's busy time-out covers. */
u32 mmc_discard_limit(mmc_card_record *card);
bool mmc_card_trimmable(const mmc_card_record *card);
/* Whether the card takes CMD23 before its multi-block commands. */
bool mmc_card_set_count_ok(const mmc_card_record *card);
/* The hardware reset of the attached card kind; -EOPNOTSUPP when it has none. */
[[nodiscard]] int mmc_card_hw_reset(mmc_card_record *card);

/* SD register decoding (raw words as the card sent them, most significant first). */
void sd_cid_decode(mmc_card_record *card);
[[nodiscard]] int sd_csd_read_decode_raw(mmc_card_record *card, bool ultra_capacity);
[[nodiscard]] int sd_scr_decode(mmc_card_record *card, const u32 raw_scr[2]);
/*
 * The SD switch capabilities (CMD6 check of group 1): the high-speed rate
 * when the card offers it; read problems of the -EINVAL, -ENOSYS and
 * -EFAULT kinds are only reported.
 */
[[nodiscard]] int sd_switch_caps_read(mmc_card_record *card);
/* The SD Status in raw_ssr: allocation unit, erase time-outs, erase argument. */
void sd_ssr_decode(mmc_card_record *card);
/* Erase shift and preferred erase size, from the allocation unit or the card's size. */
void mmc_erase_geometry_init(mmc_card_record *card);
/* SD extension registers: CMD48 into a 512-byte buffer, CMD49 of one byte. */
[[nodiscard]] int sd_ext_reg_read(mmc_card_record *card, u8 fno, u32 page, u32 offset, u32 len,
				  u8 *buf);
[[nodiscard]] int sd_ext_reg_write(mmc_card_record *card, u8 fno, u32 page, u32 offset, u8 value);
/* The general information page (gen) parsed; buf is a 512-byte scratch page. */
[[nodiscard]] int sd_ext_regs_parse_page(mmc_card_record *card, const u8 *gen, u8 *buf);
[[nodiscard]] int sd_ext_regs_read(mmc_card_record *card);
[[nodiscard]] int sd_cache_enable(mmc_card_record *card);

/* Slot lines, supplies and power sequences. */
[[nodiscard]] int mmc_slot_gpio_alloc(mmc_host *host);
[[nodiscard]] int mmc_slot_cd_gpio_request(mmc_host *host, const char *con_id, unsigned idx,
					   bool override_active_level, unsigned debounce_us);
[[nodiscard]] int mmc_slot_ro_gpio_request(mmc_host *host, const char *con_id, unsigned idx,
					   unsigned debounce_us);
void mmc_slot_cd_irq_request(mmc_host *host);
[[nodiscard]] int mmc_slot_cd_read(mmc_host *host);
[[nodiscard]] int mmc_slot_ro_read(mmc_host *host);
bool mmc_slot_has_cd_gpio(const mmc_host *host);
bool mmc_slot_has_ro_gpio(const mmc_host *host);
[[nodiscard]] int mmc_slot_cd_wake_set(mmc_host *host, bool on);

/* Hosts, detection and the bus. */
[[nodiscard]] int mmc_card_gone_check(mmc_host *host);
[[nodiscard]] int mmc_card_gone_poll(mmc_host *host);
mmc_host *mmc_host_create(size_t private_size, device *parent);
[[nodiscard]] int mmc_host_register(mmc_host *host);
void mmc_host_unregister(mmc_host *host);
void mmc_host_destroy(mmc_host *host);
[[nodiscard]] int mmc_of_voltage_ranges(mmc_host *host, u32 *mask);
void mmc_card_change_notify(mmc_host *host, unsigned long delay);
void mmc_card_change_schedule(mmc_host *host, unsigned long delay, bool from_irq);
void mmc_rescan_work(work_item *work);
/* The supply fell below its limit: detection stopped, the card kind's emergency stop. */
int mmc_host_undervoltage(mmc_host *host);
/* Supplies: all absent here (-ENODEV); the under-voltage hooks of a main supply. */
int mmc_supply_get(mmc_host *host);
void mmc_supply_undervoltage_register(mmc_host *host);
void mmc_supply_undervoltage_unregister(mmc_host *host);
int mmc_supply_undervoltage_event(notifier_entry *entry, unsigned long event, void *arg);
void mmc_host_stop_detect(mmc_host *host);
void mmc_host_stop(mmc_host *host);
void mmc_bus_ops_attach(mmc_host *host, const mmc_bus_operations *ops);
void mmc_bus_ops_detach(mmc_host *host);
mmc_card_record *mmc_card_create(mmc_host *host, const device_type *type);
[[nodiscard]] int mmc_card_publish(mmc_card_record *card);
void mmc_card_withdraw(mmc_card_record *card);
[[nodiscard]] int mmc_card_driver_register(mmc_card_driver *drv);
int mmc_core_setup(void);

/* CMD52 (SDIO register access). */
[[nodiscard]] int mmc_io_rw_direct(mmc_host *host, bool write, unsigned fn, u32 addr, u8 in,
				   u8 *out);
/* The CIS tuple walk of the card (fn 0: the common CIS) or of one function. */
[[nodiscard]] int sdio_cis_read(mmc_card_record *card, sdio_function *func, u32 ptr);

/* The card kinds the detect work tries, in order, at each identification clock. */
int sdio_io_reset(mmc_host *host);
[[nodiscard]] int sd_if_cond_send(mmc_host *host, u32 ocr, u32 pcie_bits, u32 *resp0);
[[nodiscard]] int sd_if_cond_check(mmc_host *host, u32 ocr);
[[nodiscard]] int sdio_attach(mmc_host *host);
[[nodiscard]] int sd_attach(mmc_host *host);
[[nodiscard]] int mmc_emmc_attach(mmc_host *host);
[[nodiscard]] int uhs2_attach(mmc_host *host);
/* The UHS-II link set-up with the card (none: a new record), the host claimed. */
[[nodiscard]] int uhs2_card_setup(mmc_host *host, mmc_card_record *card);
/* An SD command as the UHS-II packet that carries it. */
void uhs2_cmd_wrap(mmc_host *host, mmc_cmd *cmd, const mmc_data_xfer *data, uhs2_packet *pkt);
[[nodiscard]] int sd_uhs2_go_dormant_state(mmc_host *host, u8 node_id);
[[nodiscard]] int sd_uhs2_go_dormant(mmc_host *host, u8 node_id);
/* SD memory initialised over the UHS-II link (again: the same card, its CID compared). */
[[nodiscard]] int uhs2_legacy_init(mmc_host *host, mmc_card_record *card, bool again);

/* eMMC bus timing, width, drive strength and power class (the host claimed). */
void mmc_emmc_available_types(mmc_card_record *card);
[[nodiscard]] int mmc_emmc_select_timing(mmc_card_record *card);
void mmc_emmc_apply_bus_speed(mmc_card_record *card);
/* The bus speed, then what the timing reached needs: tuning and HS400, or width and DDR52. */
[[nodiscard]] int mmc_emmc_timing_finish(mmc_card_record *card);
void mmc_emmc_select_power_class(mmc_card_record *card);
/* The host bus width chosen (MMC_BUS_WIDTH_*) or an error. */
[[nodiscard]] int mmc_emmc_pick_bus_width(mmc_card_record *card);
void mmc_emmc_pick_driver_type(mmc_card_record *card);
[[nodiscard]] int mmc_select_hs400es(mmc_card_record *card);
[[nodiscard]] int mmc_select_hs200(mmc_card_record *card);
[[nodiscard]] int mmc_select_hs400(mmc_card_record *card);
[[nodiscard]] int mmc_emmc_hs200_to_hs400(mmc_card_record *card);
[[nodiscard]] int mmc_hs400_to_hs200(mmc_card_record *card);

/* The card block driver's minors per disk ("mmcblk.perdev_minors"). */
extern int mmcblk_perdev_minors;
/* Whether cards on SPI hosts exchange CRCs ("mmc_core.use_spi_crc", default on). */
extern bool mmc_core_use_spi_crc;
int mmcblk_setup(void);
}
