/*
 * The SCSI core: the codes of the command result word, dispositions and
 * queue-busy reasons, decoded sense, the host, target and device records
 * with their state machines, the device-info quirk words, and the shared
 * helpers (sense decoding, CDB sizes, device-type names, LUN conversion,
 * reservation types, message texts).
 */
#pragma once

#include <norva/blk_mq.h>
#include <norva/completion.h>
#include <norva/device.h>
#include <norva/rcupdate.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

/* SCSI status bytes (bits 0-7 of the result word). */
enum : u8 {
	SAM_STAT_GOOD = 0x00,
	SAM_STAT_CHECK_CONDITION = 0x02,
	SAM_STAT_CONDITION_MET = 0x04,
	SAM_STAT_BUSY = 0x08,
	SAM_STAT_INTERMEDIATE = 0x10,
	SAM_STAT_INTERMEDIATE_CONDITION_MET = 0x14,
	SAM_STAT_RESERVATION_CONFLICT = 0x18,
	SAM_STAT_COMMAND_TERMINATED = 0x22,
	SAM_STAT_TASK_SET_FULL = 0x28,
	SAM_STAT_ACA_ACTIVE = 0x30,
	SAM_STAT_TASK_ABORTED = 0x40,
};

/* Host status (bits 16-23). */
enum : u8 {
	hs_ok = 0x00,
	hs_no_connect = 0x01,
	hs_bus_busy = 0x02,
	hs_time_out = 0x03,
	hs_bad_target = 0x04,
	hs_abort = 0x05,
	hs_parity = 0x06,
	hs_error = 0x07,
	hs_reset = 0x08,
	hs_bad_intr = 0x09,
	hs_passthrough = 0x0a,
	hs_soft_error = 0x0b,
	hs_imm_retry = 0x0c,
	hs_requeue = 0x0d,
	hs_transport_disrupted = 0x0e,
	hs_transport_failfast = 0x0f,
	hs_transport_marginal = 0x14,
};

/* Mid-layer status (bits 8-15). */
enum : u8 {
	ml_resv_conflict = 1,
	ml_nospc = 2,
	ml_medium_error = 3,
	ml_target_failure = 4,
	ml_duration_limit = 5,
};

/* Dispositions of a finished or failed command. */
enum : int {
	disp_retry = 0x2001,
	disp_success = 0x2002,
	disp_failed = 0x2003,
	disp_queued = 0x2004,
	disp_soft_error = 0x2005,
	disp_requeue = 0x2006,
	disp_timeout = 0x2007,
	disp_not_handled = 0x2008,
	disp_fast_io_fail = 0x2009,
};

/* Queue-busy reasons. */
enum : int {
	busy_host = 0x1055,
	busy_device = 0x1056,
	busy_eh_retry = 0x1057,
	busy_target = 0x1058,
};

/* Sense keys. */
enum : u8 {
	SK_NO_SENSE = 0x0,
	SK_RECOVERED_ERROR = 0x1,
	SK_NOT_READY = 0x2,
	SK_MEDIUM_ERROR = 0x3,
	SK_HARDWARE_ERROR = 0x4,
	SK_ILLEGAL_REQUEST = 0x5,
	SK_UNIT_ATTENTION = 0x6,
	SK_DATA_PROTECT = 0x7,
	SK_BLANK_CHECK = 0x8,
	SK_COPY_ABORTED = 0xa,
	SK_ABORTED_COMMAND = 0xb,
	SK_VOLUME_OVERFLOW = 0xd,
	SK_MISCOMPARE = 0xe,
	SK_COMPLETED = 0xf,
};

#define SCSI_SENSE_BUFFERSIZE 96
#define SCSI_MAX_CDB          32

static inline u8 scsi_status_byte(int result)
{
	return u8(result & 0xff);
}
static inline u8 scsi_host_byte(int result)
{
	return u8((result >> 16) & 0xff);
}
static inline u8 scsi_ml_byte(int result)
{
	return u8((result >> 8) & 0xff);
}
static inline int scsi_set_host_byte(int result, u8 host)
{
	return int((unsigned(result) & 0xff00ffffu) | (unsigned(host) << 16));
}
/* A good status: bit 31 clear, host status not hs_no_connect, a good status byte. */
bool scsi_status_good(int result);
/* A check condition in a non-negative word. */
static inline bool scsi_status_is_check_condition(int result)
{
	return result >= 0 && (scsi_status_byte(result) & 0xfe) == SAM_STAT_CHECK_CONDITION;
}

/* Decoded sense. */
struct scsi_sense_summary {
	u8 response_code;
	u8 sense_key;
	u8 asc;
	u8 ascq;
	u8 byte4;
	u8 byte5;
	u8 byte6;
	u8 additional_length;
};
static_assert(sizeof(scsi_sense_summary) == 8);

static inline bool scsi_sense_valid(const scsi_sense_summary *s)
{
	return s && (s->response_code & 0x70) == 0x70;
}
static inline bool scsi_sense_is_deferred(const scsi_sense_summary *s)
{
	return (s->response_code >= 0x70) && (s->response_code & 1);
}

extern "C" {
extern const u8 scsi_command_size_tbl[8];
}
/* The CDB length of an operation code by its group. */
static inline unsigned scsi_command_size(const u8 *cdb)
{
	return cdb[0] == 0x7f ? cdb[7] + 8u : scsi_command_size_tbl[(cdb[0] >> 5) & 7];
}

extern "C" {
[[nodiscard]] bool scsi_normalize_sense(const u8 *sense, int length, scsi_sense_summary *s);
const u8 *scsi_sense_descriptor_find(const u8 *sense, int length, int type);
[[nodiscard]] bool scsi_sense_info_field(const u8 *sense, int length, u64 *info);
const char *scsi_device_type_name(unsigned type);
u64 scsi_lun_to_u64(const u8 lun[8]);
void scsi_u64_to_lun(u64 lun, u8 out[8]);
u8 scsi_reservation_type_to_block(u8 type);
u8 block_reservation_type_to_scsi(u8 type);
}

/* Message texts (into a caller's buffer; the length written). */
int scsi_log_header(char *buf, size_t size, const char *name, int tag);
int scsi_log_opcode(char *buf, size_t size, const u8 *cdb);
/* The CDB lines: the first line into buf; a CDB above 16 bytes puts further
 * lines of 16 bytes each, separated by line feeds. */
int scsi_log_cdb_text(char *buf, size_t size, const char *name, int tag, const u8 *cdb,
		      unsigned cdb_len);
/* The result line of a command. */
int scsi_log_result_text(char *buf, size_t size, const char *name, int tag, const char *text,
			 int disposition, int result, unsigned long age_seconds);
/* The two sense lines (separated by a line feed), or the raw bytes. */
int scsi_log_sense_text(char *buf, size_t size, const char *name, int tag, const u8 *sense,
			int length);

/* Device-info quirk flags (device_info_flags), by the names "blacklist" prints. */
namespace devinfo_flag
{
enum : u64 {
	NOLUN = 1ull << 0,
	FORCELUN = 1ull << 1,
	BORKEN = 1ull << 2,
	KEY = 1ull << 3,
	SINGLELUN = 1ull << 4,
	NOTQ = 1ull << 5,
	SPARSELUN = 1ull << 6,
	MAX5LUN = 1ull << 7,
	ISROM = 1ull << 8,
	LARGELUN = 1ull << 9,
	INQUIRY_36 = 1ull << 10,
	IGN_MEDIA_CHANGE = 1ull << 11,
	NOSTARTONADD = 1ull << 12,
	NO_VPD_SIZE = 1ull << 13,
	REPORTLUN2 = 1ull << 17,
	NOREPORTLUN = 1ull << 18,
	NOT_LOCKABLE = 1ull << 19,
	NO_ULD_ATTACH = 1ull << 20,
	SELECT_NO_ATN = 1ull << 21,
	RETRY_HWERROR = 1ull << 22,
	MAX_512 = 1ull << 23,
	NO_DIF = 1ull << 25,
	SKIP_VPD_PAGES = 1ull << 26,
	TRY_VPD_PAGES = 1ull << 28,
	NO_RSOC = 1ull << 29,
	MAX_1024 = 1ull << 30,
	UNMAP_LIMIT_WS = 1ull << 31,
	RETRY_ITF = 1ull << 32,
	RETRY_ASC_C1 = 1ull << 33,
	SKIP_IO_HINTS = 1ull << 34,
};
/* Bits without a meaning: an entry carrying one is refused. */
constexpr u64 undefined_bits =
    (1ull << 14) | (1ull << 15) | (1ull << 16) | (1ull << 24) | (1ull << 27) | ~((1ull << 35) - 1);
} // namespace devinfo_flag

/* Host states. */
enum scsi_host_state : int {
	SHOST_CREATED = 1,
	SHOST_RUNNING,
	SHOST_CANCEL,
	SHOST_DEL,
	SHOST_RECOVERY,
	SHOST_CANCEL_RECOVERY,
	SHOST_DEL_RECOVERY,
};

/* Device states. */
enum scsi_device_state : int {
	SDEV_CREATED = 1,
	SDEV_RUNNING,
	SDEV_CANCEL,
	SDEV_DEL,
	SDEV_QUIESCE,
	SDEV_OFFLINE,
	SDEV_TRANSPORT_OFFLINE,
	SDEV_BLOCK,
	SDEV_CREATED_BLOCK,
};

struct scsi_host;
struct scsi_device;
struct blk_mq_tag_pool;
struct sbitmap;
struct scsi_upper_driver;
struct scsi_target;
struct scsi_command;
struct seq_file;

/* The host-driver template (the slots in order). */
struct scsi_host_type {
	unsigned cmd_size;
	int (*queuecommand)(scsi_host *host, scsi_command *cmd);
	int (*queue_reserved_command)(scsi_host *host, scsi_command *cmd);
	void (*commit_rqs)(scsi_host *host, u16 hwq);
	struct module *module;
	const char *name;
	const char *(*info)(scsi_host *host);
	int (*ioctl)(scsi_device *dev, unsigned cmd, void *arg);
	int (*init_cmd_priv)(scsi_host *host, scsi_command *cmd);
	int (*exit_cmd_priv)(scsi_host *host, scsi_command *cmd);
	int (*eh_abort_handler)(scsi_command *cmd);
	int (*eh_device_reset_handler)(scsi_command *cmd);
	int (*eh_target_reset_handler)(scsi_command *cmd);
	int (*eh_bus_reset_handler)(scsi_command *cmd);
	int (*eh_host_reset_handler)(scsi_command *cmd);
	int (*device_init)(scsi_device *dev);
	int (*device_configure)(scsi_device *dev, struct queue_limits *lim);
	void (*device_destroy)(scsi_device *dev);
	int (*target_init)(scsi_target *target);
	void (*target_destroy)(scsi_target *target);
	int (*scan_finished)(scsi_host *host, unsigned long elapsed);
	void (*scan_start)(scsi_host *host);
	int (*change_queue_depth)(scsi_device *dev, int depth);
	void (*map_queues)(scsi_host *host);
	int (*mq_poll)(scsi_host *host, unsigned hwq);
	bool (*dma_need_drain)(struct blk_request *rq);
	int (*bios_param)(scsi_device *dev, struct blk_device *bdev, u64 capacity, int geom[4]);
	void (*unlock_native_capacity)(scsi_device *dev);
	int (*show_info)(seq_file *m, scsi_host *host);
	int (*write_info)(scsi_host *host, char *buf, int length);
	int (*eh_timed_out)(scsi_command *cmd);
	bool (*eh_should_retry_cmd)(scsi_command *cmd);
	int (*host_reset)(scsi_host *host, int type);
	const char *proc_name;
	int can_queue;
	int nr_reserved_cmds;
	int this_id;
	u16 sg_tablesize;
	u16 sg_prot_tablesize;
	u32 max_sectors;
	u32 max_segment_size;
	u32 dma_alignment;
	u32 dma_boundary;
	u32 virt_boundary_mask;
	s16 cmd_per_lun;
	u16 flags;
	u32 host_block_restart; /* host block restart count, 0 means 7 */
	const sysfs_attribute_group *const *shost_groups;
	const sysfs_attribute_group *const *sdev_groups;
	u64 vendor_id;
};

/* Template flag bits. */
enum : u16 {
	SHT_RR_TAGS = 0x8000,
	SHT_TRACK_QUEUE_DEPTH = 0x4000,
	SHT_SUPPORTED_MODE = 0x3000,
	SHT_EMULATED = 0x0800,
	SHT_SKIP_SETTLE_DELAY = 0x0400,
	SHT_NO_WRITE_SAME = 0x0200,
	SHT_HOST_TAGSET = 0x0100,
	SHT_QUEUECOMMAND_MAY_BLOCK = 0x0080,
};

/* One adapter. */
struct scsi_host {
	list_head devices;
	list_head targets;
	list_head starved_list;
	spinlock default_lock;
	spinlock *host_lock;
	mutex scan_mutex;
	list_head eh_abort_list;
	list_head eh_cmd_q;
	struct task_struct *ehandler;
	struct completion *eh_action;
	waitqueue_head host_wait;
	waitqueue_head eh_wait; /* the error-handler thread sleeps here */
	const scsi_host_type *hostt;
	atomic_t host_blocked;
	unsigned host_failed;
	unsigned host_eh_scheduled;
	unsigned host_no;
	int eh_deadline; /* jiffies, -1 none */
	unsigned long last_reset;
	unsigned max_channel;
	unsigned max_id;
	u64 max_lun;
	unsigned unique_id;
	u16 max_cmd_len;
	int this_id;
	int can_queue;
	int nr_reserved_cmds;
	s16 cmd_per_lun;
	u16 sg_tablesize;
	u16 sg_prot_tablesize;
	unsigned max_sectors;
	unsigned opt_sectors;
	unsigned max_segment_size;
	unsigned dma_alignment;
	unsigned dma_boundary;
	unsigned virt_boundary_mask;
	unsigned nr_hw_queues;
	u16 flags;
	unsigned host_block_restart;
	int shost_state;
	device shost_gendev;
	device shost_dev;
	blk_mq_tag_pool *tag_pool;
	atomic_t tag_pool_refs;    /* the host's and one per device queue; the last frees */
	completion tag_pool_freed; /* the last reference is gone */
	atomic_t busy;
	struct workqueue *tmf_work_q;
	bool async_scanning;      /* an asynchronous scan is running (scan_mutex) */
	bool eh_noresume;         /* the error handler runs without resuming the host */
	scsi_device *pseudo_sdev; /* carries the reserved commands, when there are any */
	device *dma_dev;
	int runtime_suspend_delay; /* ms; the autosuspend delay of devices that ask for it */
	void *hostdata;
};

/* Host flag bits. */
enum : u16 {
	SHOST_FLAG_ACTIVE_MODE = 0xc000,
	SHOST_FLAG_SELF_BLOCKED = 0x2000,
	SHOST_FLAG_TMF_IN_PROGRESS = 0x0800,
	SHOST_FLAG_NO_WRITE_SAME = 0x0400,
	SHOST_FLAG_HOST_TAGSET = 0x0200,
	SHOST_FLAG_MAY_BLOCK = 0x0100,
	SHOST_FLAG_ASYNC_SCAN = 0x0001,
	SHOST_FLAG_SHORT_INQUIRY = 0x0002,
	SHOST_FLAG_REVERSE_ORDERING = 0x0004,
	SHOST_FLAG_NO_LUN_IN_CDB = 0x0008,
	SHOST_FLAG_NO_PROC_DIR = 0x0010, /* its /proc/scsi directory was never counted */
};

/* A target that runs the commands of one LUN at a time. */
constexpr u8 starget_flag_single_lun = 0x01;

/* One (channel, id) target. */
struct scsi_target {
	scsi_device *starget_sdev_user; /* a single-LUN target's current LUN (host lock) */
	list_head siblings;
	list_head devices;
	device dev;
	unsigned reap_ref;
	unsigned channel;
	unsigned id;
	u8 flags; /* single LUN 0x01, expecting a LUN change 0x02 */
	atomic_t target_busy;
	atomic_t target_blocked;
	unsigned can_queue;
	unsigned max_target_blocked;
	int scsi_level;
	int state;
};

/* One logical unit. */
struct scsi_device {
	scsi_host *host;
	struct request_queue *request_queue;
	list_head siblings;
	list_head same_target_siblings;
	atomic_t device_blocked;
	u16 queue_depth;
	u16 max_queue_depth;
	u16 last_queue_full_depth;
	u16 last_queue_full_count;
	unsigned long last_queue_full_time;
	unsigned long queue_ramp_up_period;
	unsigned long last_queue_ramp_up;
	unsigned id;
	unsigned channel;
	u64 lun;
	unsigned sector_size;
	void *hostdata;
	u8 type;
	u8 scsi_level;
	u8 inq_periph_qual;
	unsigned inquiry_len;
	u8 *inquiry;
	char vendor[9];
	char model[17];
	char rev[5];
	scsi_target *sdev_target;
	u64 sdev_bflags;
	unsigned eh_timeout;
	u64 bits; /* one-bit flags (sdev_bit_*) */
	bool offline_already;
	unsigned max_device_blocked;
	device sdev_gendev;
	device sdev_dev;
	mutex state_mutex;
	int sdev_state;
	struct sbitmap *budget_map;
	atomic_t restarts;
	atomic_t iorequest_cnt;
	atomic_t iodone_cnt;
	atomic_t ioerr_cnt;
	atomic_t iotmo_cnt;
	unsigned max_device_blocked_restart; /* device block restart count */
	unsigned long sg_timeout;            /* passthrough time-out (jiffies, 0 default) */
	unsigned sg_reserved_size;           /* the passthrough reserved size (bytes) */
	void *upper_data;                    /* the upper driver's record (the disk) */
	/* Cached VPD pages (0x00, 0x80, 0x83, 0x89, 0xb0, 0xb1, 0xb2, 0xb7), read under RCU,
	 * replaced under vpd_mutex. */
	struct scsi_vpd *vpd_pg0, *vpd_pg80, *vpd_pg83, *vpd_pg89;
	struct scsi_vpd *vpd_pgb0, *vpd_pgb1, *vpd_pgb2, *vpd_pgb7;
	mutex vpd_mutex;
	u32 supported_events; /* bit n: event n may be sent (1 media change ... 6 LUNs changed) */
	unsigned long pending_events; /* bit n: event n to send from the event work */
	spinlock event_lock;
	list_head event_list GUARDED_BY(event_lock);
	work_item event_work;
	struct task_struct *quiesced_by;
	list_head starved_entry; /* on the host's starved list (host lock); empty when not */
	atomic_t queue_stopped;
	work_item requeue_work; /* runs the device's queue and the host's starved devices */
	bool cdl_supported;     /* command duration limits */
	bool cdl_enable;
	const struct scsi_upper_driver *upper;
};

/* One-bit flags of a device. */
enum : u64 {
	sdev_bit_removable = 1u << 0,
	sdev_bit_changed = 1u << 1,
	sdev_bit_locked = 1u << 2,
	sdev_bit_lockable = 1u << 3,
	sdev_bit_use_10_for_rw = 1u << 4,
	sdev_bit_use_16_for_rw = 1u << 5,
	sdev_bit_use_10_for_ms = 1u << 6,
	sdev_bit_skip_vpd_pages = 1u << 7,
	sdev_bit_try_vpd_pages = 1u << 8,
	sdev_bit_no_read_capacity_16 = 1u << 9,
	sdev_bit_lun_in_cdb = 1u << 10,
	sdev_bit_allow_restart = 1u << 11,
	sdev_bit_last_sector_bug = 1u << 12,
	sdev_bit_no_uld_attach = 1u << 13,
	sdev_bit_borken = 1u << 14,
	sdev_bit_is_visible = 1u << 15,
	sdev_bit_pseudo = 1u << 16,
	sdev_bit_expecting_ua = 1u << 17,
	sdev_bit_was_reset = 1u << 18,
	sdev_bit_retry_hwerror = 1u << 19,
	sdev_bit_simple_tags = 1u << 20,
	sdev_bit_skip_ms_page_3f = 1u << 21,
	sdev_bit_no_start_on_add = 1u << 22,
	sdev_bit_skip_ms_page_8 = 1u << 23,
	sdev_bit_wce_default_on = 1u << 24,
	sdev_bit_broken_fua = 1u << 25,
	sdev_bit_use_16_for_sync = 1u << 26,
	sdev_bit_start_stop_pwr_cond = 1u << 27,
	sdev_bit_silence_suspend = 1u << 28,
	sdev_bit_ignore_media_change = 1u << 29,
	sdev_bit_force_runtime_start_on_system_start = 1u << 30,
	/* The disk's start/stop policy, set through its attribute files. */
	sdev_bit_manage_system_start_stop = 1ull << 31,
	sdev_bit_manage_runtime_start_stop = 1ull << 32,
	sdev_bit_manage_shutdown = 1ull << 33,
	sdev_bit_manage_restart = 1ull << 34,
	sdev_bit_no_report_opcodes = 1ull << 35,
	sdev_bit_no_write_same = 1ull << 36,
	sdev_bit_is_ata = 1ull << 37,
	sdev_bit_try_rc_10_first = 1ull << 38,
	sdev_bit_fix_capacity = 1ull << 39,
	sdev_bit_guess_capacity = 1ull << 40,
	sdev_bit_use_192_bytes_for_3f = 1ull << 41,
	sdev_bit_read_before_ms = 1ull << 42,
	/* The host driver lets the device runtime-suspend by itself (after the host's delay). */
	sdev_bit_runtime_autosuspend = 1ull << 43,
};

extern "C" {
[[nodiscard]] int scsi_host_change_state(scsi_host *host, int state);
[[nodiscard]] int scsi_device_change_state(scsi_device *dev, int state);
bool scsi_device_not_offline(const scsi_device *dev);
bool scsi_host_recovering(const scsi_host *host);
/* The host's eh_deadline in jiffies from the parameter (seconds) and the template. */
int scsi_eh_deadline_from_param(int seconds, const scsi_host_type *hostt);
extern int scsi_eh_deadline_param;
extern int scsi_logging_level;
const char *scsi_host_state_name(int state);
const char *scsi_device_state_name(int state);
}

/* Device-info lists. */
extern "C" {
[[nodiscard]] int scsi_dev_info_list_add_keyed(int compatible, const char *vendor,
					       const char *model, const char *strflags, u64 flags,
					       int key);
[[nodiscard]] int scsi_dev_info_list_add_str(char *text);
u64 scsi_devinfo_flags_keyed(const scsi_device *dev, const char *vendor, const char *model,
			     int key);
u64 scsi_devinfo_flags(const scsi_device *dev, const char *vendor, const char *model);
[[nodiscard]] int scsi_devinfo_list_create(int key, const char *name);
int scsi_devinfo_list_destroy(int key);
extern u64 scsi_default_dev_flags;
}

/* The SCSI bus, its classes and the start-up. */
extern "C" {
extern const bus_type scsi_bus_type;
extern const device_class scsi_host_class;
extern const device_class scsi_device_class;
[[nodiscard]] int scsi_core_init(void);
}

/* Scans and device lookups. */
enum scan_mode : int { scan_initial = 0, scan_rescan = 1, scan_manual = 2 };
constexpr unsigned SCAN_WILD_CARD = ~0u;
constexpr u64 SCAN_WILD_CARD_LUN = ~0ull;
extern "C" {
[[nodiscard]] int scsi_scan_host_range(scsi_host *host, unsigned channel, unsigned id, u64 lun,
				       int mode);
[[nodiscard]] int scsi_device_get(scsi_device *dev);
void scsi_device_put(scsi_device *dev);
/* Lookups that skip deleted devices: the first two without a reference (host lock held),
 * the last two with one (null when the reference fails). */
scsi_device *scsi_device_find_in_host(scsi_host *host, unsigned channel, unsigned id, u64 lun);
scsi_device *scsi_device_find_in_target(scsi_target *target, u64 lun);
scsi_device *scsi_device_find(scsi_host *host, unsigned channel, unsigned id, u64 lun);
scsi_device *scsi_device_find_by_target(scsi_target *target, u64 lun);
/* The host's devices one by one, each with a reference (the previous one's dropped),
 * the pseudo device skipped. */
scsi_device *scsi_host_next_device(scsi_host *host, scsi_device *prev);
/* fn for each device of the target's channel and id; the second with the host lock held. */
void scsi_target_each_device(scsi_target *target, void *data,
			     void (*fn)(scsi_device *dev, void *data));
void scsi_target_each_device_locked(scsi_target *target, void *data,
				    void (*fn)(scsi_device *dev, void *data));
/* TASK SET FULL: a queue-full event for every device of the target, when the host tracks
 * queue depth. */
void scsi_device_handle_queue_full(scsi_device *dev);
void scsi_device_remove(scsi_device *dev);
/* The unit's whole teardown, under the host's scan mutex. */
void scsi_device_remove_locked(scsi_device *dev);
/* Queue depth: the new depth or -EINVAL; the queue-full note: 0 or the new depth. */
[[nodiscard]] int scsi_device_set_queue_depth(scsi_device *dev, int depth);
int scsi_device_note_queue_full(scsi_device *dev, int depth);
/* After a good status: one step back up towards the largest depth, once a ramp-up
 * period has passed since the last step and the last queue-full event. */
void scsi_device_ramp_up(scsi_device *dev);
/* Registers a host in the host-number table (its number from 0 up). */
[[nodiscard]] int scsi_host_number_take(scsi_host *host);
void scsi_host_number_drop(scsi_host *host);
}

/* The scan itself. */
enum lun_scan_result : int { lun_scan_none = 0, lun_scan_target_only = 1, lun_scan_present = 2 };
extern "C" {
/* The entry point for host drivers after adding their host ("scsi_mod.scan"). */
void scsi_host_start_scan(scsi_host *host);
/* The whole-host scan, in the caller. */
void scsi_host_scan_run(scsi_host *host);
/* The (channel, id) target with a reference (the scan's), or null. */
scsi_target *scsi_alloc_target(scsi_host *host, unsigned channel, unsigned id);
/* Drops one reference of the target; the last one deletes it. */
void scsi_target_put_scan_ref(scsi_target *target);
/* Deletes every target left on a host being removed. */
void scsi_host_forget_targets(scsi_host *host);
/* Tears every device of a host down, its pseudo device last. */
void scsi_host_forget_devices(scsi_host *host);
/* The pseudo device of a host with reserved commands (LUN all ones, id the id count). */
scsi_device *scsi_host_pseudo_device_alloc(scsi_host *host);
int scsi_scan_lun(scsi_target *target, u64 lun, u64 *flags_out, int mode);
/* INQUIRY in up to three passes into result (256 bytes): 0 or -EIO. */
[[nodiscard]] int scsi_inquiry_probe(scsi_device *dev, u8 *result, u64 *flags);
int scsi_add_lun(scsi_device *dev, const u8 *inq, u64 *flags);
/* 0 (done) or 1 (fall back to the sequential scan). */
int scsi_report_lun_scan(scsi_target *target, u64 flags, int mode);
/* Puts a device found by a scan on the bus (where the upper driver binds). */
[[nodiscard]] int scsi_device_sysfs_add(scsi_device *dev);
/* A rescan: the VPD pages and duration limits again, then the upper driver's rescan.
 * -EAGAIN unless the device is running and its queue takes every request. */
[[nodiscard]] int scsi_device_reprobe(scsi_device *dev);
}

/* Scanner rules. */
extern "C" {
/* The REPORT LUNS buffer length for a reported list length: 0 when the
 * current buffer already holds it; re-read at most once, capped. */
u32 scsi_report_luns_next_length(u32 list_length, u32 buffer_length, unsigned reads);
/* The INQUIRY response length of an answer read with length first_len. */
unsigned scsi_inquiry_response_length(const u8 *inq, unsigned first_len);
/* The sequential scan's LUN limit. */
unsigned scsi_sequential_lun_limit(u64 flags, u64 host_max_lun, u64 max_luns_param,
				   int target_level, bool *sparse);
/* Every byte after the first NUL and outside 32-126 becomes a blank. */
void scsi_inquiry_string_clean(char *s, unsigned len);
/* The REPORT LUNS decision: 1 sequential scan, 0 done, -1 go on. */
int scsi_report_luns_decision(u64 flags, int target_level, u64 host_max_lun);
extern u64 scsi_max_luns;
extern unsigned scsi_inq_timeout;
extern char scsi_scan_type[7];
/* Allows asynchronous suspend of a new object when "scsi_mod.scan" begins with "async". */
void scsi_async_suspend_allow(device *dev);
/* Waits until every asynchronous scan started before the call has registered its devices. */
int scsi_wait_async_scans(void);
}
constexpr u32 SCSI_REPORT_LUNS_MAX_BYTES = 8 * 16384 + 8;

/* The text parameters' records ("scsi_mod.dev_flags", "scsi_mod.scan"). */
struct param_string_desc;
extern "C" {
extern param_string_desc scsi_dev_flags_desc;
extern param_string_desc scsi_scan_type_desc;
}

/* Ioctl rules. */
extern "C" {
/* Whether an unprivileged caller may send the CDB (the raw-I/O capability
 * allows everything; that test is the caller's). */
bool scsi_cmd_allowed_unprivileged(const u8 *cdb, bool open_for_write);
bool scsi_cmd_allowed(const u8 *cdb, bool open_for_write);
/* The SG_IO time-out in jiffies from the header's milliseconds and the
 * device's passthrough time-out. */
unsigned long scsi_sg_io_timeout(unsigned header_ms, unsigned long device_timeout);
/* The geometry {heads, sectors, cylinders} (filled with the caller's
 * defaults) from the 66 bytes at offset 446 of sector 0, or null. */
void scsi_geometry_from_table(const u8 *table66, u64 capacity, int geom[3]);
/* The geometry from the device's partition table, else computed from the capacity: 0. */
int scsi_bios_geometry(struct blk_device *bdev, u64 capacity, int geom[3]);
}

/* The command behind a block request (its driver payload). */
struct scatterlist;
struct blk_request;
struct request_queue;
struct blk_mq_tag_pool;

enum : u8 {
	submitted_by_block = 0,
	submitted_by_eh = 1,
	submitted_by_internal = 2,
	submitted_by_reset_ioctl = 3,
};
enum : u8 { DMA_TO_DEVICE = 1, DMA_FROM_DEVICE = 2, DMA_NONE = 3 };
enum : u32 {
	cf_tagged = 0x01,
	cf_initialized = 0x02,
	cf_last = 0x04,
	cf_fail_if_recovering = 0x10,
	/* Set by a host driver: a command that ends recovery with result 0 succeeded. */
	cf_force_eh_success = 0x20
};
enum : unsigned long { cmd_complete = 0, cmd_inflight = 1 };

struct scsi_data_buffer {
	scatterlist *table;
	unsigned nents;
	unsigned orig_nents;
	unsigned length;
};

struct scsi_command {
	scsi_device *device;
	list_head eh_entry;
	delayed_work_item abort_work;
	rcu_callback rcu; /* counts the command as failed once handed over */
	u32 eh_eflags;
	int budget_token;
	unsigned long jiffies_at_alloc;
	int retries;
	int allowed;
	u8 prot_op;
	u8 prot_type;
	u8 prot_flags;
	u8 submitter;
	u16 cmd_len;
	u8 sc_data_direction;
	u8 cmnd[SCSI_MAX_CDB];
	scsi_data_buffer sdb;
	unsigned underflow;
	unsigned transfersize;
	unsigned resid_len;
	unsigned sense_len;
	u8 *sense_buffer;
	u32 flags;
	unsigned long state;
	unsigned extra_len;
	void *host_scribble;
	int result;
	struct page *special_payload; /* the upper driver's data page (UNMAP, WRITE SAME) */
};

static inline blk_request *scsi_command_to_rq(scsi_command *cmd)
{
	return reinterpret_cast<blk_request *>(cmd) - 1;
}
static inline scsi_command *blk_rq_to_scsi_command(blk_request *rq)
{
	return reinterpret_cast<scsi_command *>(rq + 1);
}
static inline void *scsi_command_priv(scsi_command *cmd)
{
	return cmd + 1;
}

/* Retry rules of an internal command. */
struct scsi_failure_rule {
	int result;
	u8 sense_key;
	u8 unused;
	u8 asc;
	u8 ascq;
	s8 allowed;
	s8 retries;
};
struct scsi_failure_table {
	int total_allowed;
	int total_retries;
	scsi_failure_rule *failure_definitions;
};
constexpr int SCMD_FAILURE_RESULT_ANY = 0x7fffffff;
constexpr int SCMD_FAILURE_STAT_ANY = 0xff;
constexpr u8 SCMD_FAILURE_ASC_ANY = 0xff;
constexpr u8 SCMD_FAILURE_ASCQ_ANY = 0xff;
constexpr u8 SCMD_FAILURE_SENSE_ANY = 0xff;

struct scsi_exec_options {
	u8 *sense;
	unsigned sense_len;
	scsi_sense_summary *sshdr;
	u32 req_flags;
	u32 scmd_flags;
	int *resid;
	scsi_failure_table *failures;
};

extern "C" {
/* Host life cycle. */
scsi_host *scsi_host_create(const scsi_host_type *hostt, unsigned privsize);
/* Parent: the given device, else the platform bus; DMA device: the given one, else the
 * parent. */
[[nodiscard]] int scsi_host_register(scsi_host *host, device *parent, device *dma_dev);
void scsi_host_unregister(scsi_host *host);
void scsi_host_put(scsi_host *host);
/* The LUN of a host's pseudo device, which carries its reserved commands. */
constexpr u64 scsi_pseudo_lun = ~0ull;
/* A logical unit with its request queue (state created). */
/* The host's tag pool, built at registration: 0 or a negative error. */
[[nodiscard]] int scsi_host_setup_tag_pool(scsi_host *host);
/* Drops a reference on the host's tag set: the last one frees it. */
void scsi_host_tag_pool_put(scsi_host *host);
/* The queue limits a device's queue starts with. */
void scsi_host_queue_limits(const scsi_host *host, struct queue_limits *lim);
scsi_device *scsi_alloc_sdev(scsi_host *host, unsigned channel, unsigned id, u64 lun);
/* The device object of a new device: bus device named by its address, linked to its host. */
void scsi_device_sysfs_init(scsi_device *dev);
/* The deepest queue a device of its host can have. */
unsigned scsi_device_max_queue_depth(const scsi_device *dev);
/* Makes the budget map fit a queue depth; 0, or -ENOMEM with the old map kept. */
[[nodiscard]] int scsi_device_budget_resize(scsi_device *dev, unsigned depth);
void scsi_device_teardown(scsi_device *dev);

/* Execution. */
void scsi_command_done(scsi_command *cmd);
/* The same, completing at once in the host driver's context. */
void scsi_command_done_direct(scsi_command *cmd);
/* The done path of an error-handler command: wakes the handler's wait. */
void scsi_eh_command_done(scsi_command *cmd);
/* Queue restarts: a device after a command ended, every device of a host. */
void scsi_device_run_queue_async(scsi_device *dev);
void scsi_device_run_queue(scsi_device *dev);
void scsi_host_run_queues(scsi_host *host);
/* A host driver's own hold on dispatch; unblocking runs the host's queues. */
void scsi_host_self_block(scsi_host *host);
void scsi_host_self_unblock(scsi_host *host);
/* A passthrough request whose command is fresh (CDB cleared, length 16, no sense, no
 * retries, allocated now), or an error pointer. */
blk_request *scsi_alloc_request(request_queue *q, u32 opf, u32 flags);
[[nodiscard]] int scsi_execute_cmd(scsi_device *dev, const u8 *cdb, u32 opf, void *buffer,
				   unsigned bufflen, unsigned timeout, int retries,
				   const scsi_exec_options *args);
void scsi_failures_reset(scsi_failure_table *failures);
[[nodiscard]] u8 scsi_alloc_sgtables(scsi_command *cmd);
void scsi_free_sgtables(scsi_command *cmd);
bool scsi_command_overdue(scsi_command *cmd);
u8 scsi_result_block_status(int result);

/* Dispositions. */
int scsi_disposition_decide(scsi_command *cmd);
int scsi_sense_check(scsi_command *cmd);
bool scsi_command_no_retry(scsi_command *cmd);
}

/* Messages on a device or host ("[name] " ahead when a name is given). */
__printf(4, 5) void sdev_prefix_printk(const char *level, const scsi_device *dev, const char *name,
				       const char *fmt, ...);
__printf(3, 4) void shost_printk(const char *level, const scsi_host *host, const char *fmt, ...);
#define sdev_printk(level, dev, fmt, ...) \
	sdev_prefix_printk(level, dev, nullptr, fmt, ##__VA_ARGS__)
/* The result, sense and CDB lines of a failed command. */
void scsi_log_failed_command(scsi_command *cmd, int disposition);
/* Messages of a command: its disk's name (or none) and its tag ahead of the text. */
const char *scsi_command_disk_name(const scsi_command *cmd);
[[gnu::format(printf, 3, 4)]] void scmd_printk(const char *level, const scsi_command *cmd,
					       const char *fmt, ...);
/* The result line, the CDB lines and the sense lines, at information level. */
void scsi_log_result(const scsi_command *cmd, const char *text, int disposition);
void scsi_log_cdb(const scsi_command *cmd);
void scsi_log_sense_data(const scsi_device *dev, const char *name, int tag, const u8 *sense,
			 int length);
void scsi_log_command_sense(const scsi_command *cmd);
void __scsi_print_sense(const scsi_device *dev, const char *name, const u8 *sense, int length);
/* The two sense lines from a summary already decoded. */
void scsi_log_sense_summary(const scsi_device *dev, const char *name, const scsi_sense_summary *s);

/* Device events: a change uevent of the device with one key each. */
enum scsi_device_event_type : int {
	evt_media_change = 1,
	evt_inquiry_change_reported,
	evt_capacity_change_reported,
	evt_soft_threshold_reached,
	evt_mode_parameter_change_reported,
	evt_lun_change_reported,
	evt_alua_state_change_reported,
	evt_power_on_reset_occurred,
};
struct scsi_device_event {
	int type;
	list_head node;
};
extern "C" {
void scsi_device_event_send_simple(scsi_device *dev, int type, gfp_mask gfp);
void scsi_device_event_send(scsi_device *dev, scsi_device_event *evt);
/* Marks the event pending (no allocation) and queues the event work. */
void scsi_device_event_pending(scsi_device *dev, int type);
void scsi_device_event_work(work_item *work);
/* The device's release: the work waited for, unsent events dropped. */
void scsi_device_events_drop(scsi_device *dev);
/* Quiescing for power management: only power-management requests pass. */
[[nodiscard]] int scsi_device_enter_quiesce(scsi_device *dev);
void scsi_device_leave_quiesce(scsi_device *dev);
/* Stopping and starting the device's queue (counted once each way); blocking the device. */
void scsi_device_stop_queue(scsi_device *dev);
void scsi_device_start_queue(scsi_device *dev);
int scsi_device_block(scsi_device *dev);
/* The state a block moves the device to: created-blocked while still being created. */
int scsi_device_block_state(const scsi_device *dev);
}

/* A cached VPD page: its length and bytes, freed after a grace period when replaced. */
struct scsi_vpd {
	rcu_callback rcu;
	int len;
	u8 data[];
};
extern "C" {
/* REPORT SUPPORTED OPERATION CODES for one command: 1 supported, 0 not, -EINVAL when the
 * device cannot say. */
[[nodiscard]] int scsi_report_opcode(scsi_device *dev, u8 *buf, unsigned len, u8 opcode,
				     u16 service_action);
/* Command duration limits: whether the device has them (SPC-6 and later), and switching them. */
void scsi_cdl_probe(scsi_device *dev);
[[nodiscard]] int scsi_cdl_set(scsi_device *dev, bool enable);
/* Whether VPD pages are read: try-VPD set, or level above 4 without skip-VPD. */
bool scsi_device_supports_vpd(const scsi_device *dev);
/* One page into buf (cleared first): 0 or -EINVAL. */
[[nodiscard]] int scsi_get_vpd_page(scsi_device *dev, u8 page, u8 *buf, int buf_len);
/* Reads page 0 and caches the listed pages of interest. */
void scsi_device_refresh_vpd(scsi_device *dev);
/* Frees the cached pages (the device's release). */
void scsi_device_vpd_free(scsi_device *dev);
/* The unit serial number from page 0x80, trimmed: its length, -ENXIO or -EINVAL. */
/* The device's identifier from page 0x83 (sysfs "wwid"): its length, -EINVAL or -ENXIO. */
[[nodiscard]] int scsi_device_id_string(scsi_device *dev, char *buf, size_t len);
[[nodiscard]] int scsi_device_serial_string(scsi_device *dev, char *buf, size_t len);
}

/* Identifiers from a Device Identification VPD page (page bytes and length). */
extern "C" {
/* The identifier string: its length, -EINVAL (none, or buffer of 20 bytes
 * or less) or -ENXIO (no page). */
[[nodiscard]] int scsi_vpd_lun_id(const u8 *page, unsigned page_len, char *buf, size_t len);
/* The first designator of the type with 8, 12 or 16 bytes (a 16-byte one
 * ends the walk) copied to id: its length, -EINVAL or -ENXIO. */
[[nodiscard]] int scsi_vpd_unique_id(const u8 *page, unsigned page_len, u8 *id, unsigned type);
}

/* Mode pages and TEST UNIT READY. */
struct scsi_mode_header_info {
	int length;
	u16 block_descriptor_length;
	u8 medium_type;
	u8 device_specific;
	u8 header_length;
	u8 longlba;
};
extern "C" {
[[nodiscard]] int scsi_mode_sense(scsi_device *dev, int dbd, int page, int subpage, u8 *buffer,
				  int len, int timeout, int retries, scsi_mode_header_info *data,
				  scsi_sense_summary *sshdr);
[[nodiscard]] int scsi_mode_select_page(scsi_device *dev, int pf, int sp, const u8 *page, int len,
					int timeout, int retries, const scsi_mode_header_info *data,
					scsi_sense_summary *sshdr);
[[nodiscard]] int scsi_test_unit_ready(scsi_device *dev, int timeout, int retries,
				       scsi_sense_summary *sshdr);
}

/* Time-outs and the hand-over to recovery. */
enum : u32 { eh_abort_scheduled = 0x02 };
extern "C" {
/* Slot 8 of the operation table: 0 (done) or 1 (restart the timer). */
int scsi_command_timed_out(blk_request *rq);
void scsi_eh_queue_command(scsi_command *cmd);
/* Counts a handed-over command as failed after a grace period, then wakes the thread. */
void scsi_eh_count_failed(scsi_command *cmd);
bool scsi_host_eh_past_deadline(scsi_host *host);
void scsi_eh_abort_work(work_item *work);
/* One run of recovery over the commands handed over. */
void scsi_eh_run(scsi_host *host);
/* The end of a run: each recovered command is retried or finished. */
void scsi_eh_finish_done(list_head *done);
/* The error-handler thread "scsi_eh_%d": a recovery run each time every
 * command in flight on the host has failed. */
int scsi_eh_thread(void *host);
bool scsi_eh_thread_has_work(const scsi_host *host);
/* Wakes the thread when it has work (host lock held). */
void scsi_eh_thread_wake(scsi_host *host);
}

/* Attribute texts. */
extern "C" {
/* The state a "state" write names (name and line feed): the state or -EINVAL. */
int scsi_state_from_text(const char *text, bool device);
/* The "scan" triple: 0 or -EINVAL. */
[[nodiscard]] int scsi_scan_text_parse(const char *text, unsigned *channel, unsigned *id, u64 *lun);
}

/* The reset request of the scsi_req_reset ioctl (values in scsi_words.h):
 * 0 or -EIO; the ioctl form checks the caller and reads the value (-EACCES,
 * -EFAULT). */
extern "C" {
[[nodiscard]] int scsi_reset_request(scsi_device *dev, int value);
[[nodiscard]] int scsi_reset_request_ioctl(scsi_device *dev, const void *arg);
/* Runtime power references on the host's bus object. */
[[nodiscard]] int scsi_host_pm_get(scsi_host *host);
void scsi_host_pm_put(scsi_host *host);
[[nodiscard]] int scsi_autopm_get_device(scsi_device *dev);
void scsi_autopm_put_device(scsi_device *dev);
int scsi_target_pm_get(scsi_target *target);
void scsi_target_pm_put(scsi_target *target);
/* Runs dev's queues asynchronously unless it is except (a single-LUN target's releaser). */
void scsi_kick_device_queue(scsi_device *dev, scsi_device *except);
}

/* Device commands of the ioctls: a CDB without data with 5 retries, its sense judged
 * (media changes noted, an unlockable door remembered); the door lock. */
enum : char { SCSI_REMOVAL_ALLOW = 0, SCSI_REMOVAL_PREVENT = 1 };
extern "C" {
int ioctl_internal_command(scsi_device *dev, const u8 *cdb, unsigned timeout);
int scsi_set_medium_removal(scsi_device *dev, char state);
/* The SCSI ioctls of a device's block device: the result, or a negative error. */
[[nodiscard]] int scsi_ioctl(scsi_device *dev, bool open_for_write, int cmd, void *arg);
/* Waits out recovery before an ioctl: 0, -EAGAIN (a reset request that may not
 * wait while the host recovers) or -ENODEV (the device is not online then). */
/* Waits while the host is in recovery; whether the device can take commands afterwards. */
bool scsi_block_when_processing_errors(scsi_device *dev);
[[nodiscard]] int scsi_ioctl_block_when_processing_errors(scsi_device *dev, int cmd, bool ndelay);
}

/* SG_IO (the header of scsi_words.h). */
struct sg_io_header;
extern "C" {
[[nodiscard]] int get_sg_io_hdr(sg_io_header *hdr, const void *arg);
[[nodiscard]] int put_sg_io_hdr(const sg_io_header *hdr, void *arg);
/* Runs one passthrough header on the device: 0 or a negative error; the
 * command's own failure reaches the caller in the header. */
[[nodiscard]] int scsi_sg_io(scsi_device *dev, sg_io_header *hdr, bool open_for_write,
			     unsigned long passthrough_timeout);
}
