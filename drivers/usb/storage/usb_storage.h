/*
 * The USB mass-storage driver's record and what its parts share: the
 * quirk bits, the transfer and transport results, the command-set
 * handlers, the Bulk-Only and CB/CBI transports, the resets, the unusual
 * device list and the "usb_storage.*" settings.
 */
#pragma once

#include <norva/completion.h>
#include <norva/mutex.h>
#include <norva/scsi.h>
#include <norva/usb.h>
#include <norva/usb_storage.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

struct task_struct;

/* Quirk bits (the low 32 bits of quirk_flags). */
enum : u64 {
	STORAGE_QUIRK_SINGLE_LUN = 1u << 0,
	STORAGE_QUIRK_NEED_OVERRIDE = 1u << 1,
	STORAGE_QUIRK_SCM_MULT_TARG = 1u << 2,
	STORAGE_QUIRK_FIX_INQUIRY = 1u << 3,
	STORAGE_QUIRK_FIX_CAPACITY = 1u << 4,
	STORAGE_QUIRK_IGNORE_RESIDUE = 1u << 5,
	STORAGE_QUIRK_BULK32 = 1u << 6,
	STORAGE_QUIRK_NOT_LOCKABLE = 1u << 7,
	STORAGE_QUIRK_GO_SLOW = 1u << 8,
	STORAGE_QUIRK_NO_WP_DETECT = 1u << 9,
	STORAGE_QUIRK_MAX_SECTORS_64 = 1u << 10,
	STORAGE_QUIRK_IGNORE_DEVICE = 1u << 11,
	STORAGE_QUIRK_CAPACITY_HEURISTICS = 1u << 12,
	STORAGE_QUIRK_MAX_SECTORS_MIN = 1u << 13,
	STORAGE_QUIRK_BULK_IGNORE_TAG = 1u << 14,
	STORAGE_QUIRK_SANE_SENSE = 1u << 15,
	STORAGE_QUIRK_CAPACITY_OK = 1u << 16,
	STORAGE_QUIRK_BAD_SENSE = 1u << 17,
	STORAGE_QUIRK_NO_READ_DISC_INFO = 1u << 18,
	STORAGE_QUIRK_NO_READ_CAPACITY_16 = 1u << 19,
	STORAGE_QUIRK_INITIAL_READ10 = 1u << 20,
	STORAGE_QUIRK_WRITE_CACHE = 1u << 21,
	STORAGE_QUIRK_NEEDS_CAP16 = 1u << 22,
	STORAGE_QUIRK_IGNORE_UAS = 1u << 23,
	STORAGE_QUIRK_BROKEN_FUA = 1u << 24,
	STORAGE_QUIRK_NO_ATA_1X = 1u << 25,
	STORAGE_QUIRK_NO_REPORT_OPCODES = 1u << 26,
	STORAGE_QUIRK_MAX_SECTORS_240 = 1u << 27,
	STORAGE_QUIRK_NO_REPORT_LUNS = 1u << 28,
	STORAGE_QUIRK_ALWAYS_SYNC = 1u << 29,
	STORAGE_QUIRK_NO_SAME = 1u << 30,
	STORAGE_QUIRK_SENSE_AFTER_SYNC = 1u << 31,
};
/* The bits without a letter: an override string leaves them as the table has them. */
constexpr u64 STORAGE_QUIRK_UNLETTERED = 0x8140614e;

/* Transport codes (bInterfaceProtocol) and command-set codes (bInterfaceSubClass). */
enum : u8 {
	USB_PR_CBI = 0x00,
	USB_PR_CB = 0x01,
	USB_PR_BULK = 0x50,
	USB_PR_UAS = 0x62,
	USB_PR_DEVICE = 0xff,
	USB_SC_RBC = 0x01,
	USB_SC_8020 = 0x02,
	USB_SC_QIC = 0x03,
	USB_SC_UFI = 0x04,
	USB_SC_8070 = 0x05,
	USB_SC_SCSI = 0x06,
	USB_SC_DEVICE = 0xff,
};

/* Target flags the drivers set: no LUN for type 0x1f (UFI), no REPORT LUNS. */
constexpr u8 target_flag_pdt_1f_no_lun = 0x04, target_flag_no_report_luns = 0x08;

/* Bits of state_bits. */
enum : unsigned {
	us_urb_active = 0,
	us_sg_active = 1,
	us_aborting = 2,
	us_disconnecting = 3,
	us_resetting = 4,
	us_timed_out = 5,
	us_scan_pending = 6,
	us_redo_read10 = 7,
	us_read10_worked = 8,
};

/* Transfer results of the helpers. */
enum : int { xfer_good = 0, xfer_short = 1, xfer_stalled = 2, xfer_long = 3, xfer_error = 4 };
/* Transport results. */
enum : int {
	transport_good = 0,
	transport_failed = 1,
	transport_no_sense = 2,
	transport_error = 3,
};

struct usb_storage_device;
typedef int (*storage_transport_fn)(scsi_command *cmd, usb_storage_device *us);
typedef int (*storage_reset_fn)(usb_storage_device *us);
typedef void (*storage_protocol_fn)(scsi_command *cmd, usb_storage_device *us);

/* One entry of the unusual-device list (parallel to the id table). */
struct storage_unusual_entry {
	const char *vendor_name;
	const char *product_name;
	u8 command_set;
	u8 transport;
	int (*init)(usb_storage_device *us);
};

/* One bound mass-storage interface (the private area of its SCSI host). */
struct usb_storage_device {
	mutex command_mutex;
	usb_device *pusb_dev;
	usb_interface *pusb_intf;
	const storage_unusual_entry *unusual;
	u64 quirk_flags;
	unsigned long state_bits;
	u32 send_bulk_pipe, recv_bulk_pipe, send_ctrl_pipe, recv_ctrl_pipe, recv_intr_pipe;
	const char *transport_name, *protocol_name;
	u32 bcs_signature;
	u8 subclass, protocol, max_lun, ifnum, ep_interval;
	storage_transport_fn transport;
	storage_reset_fn transport_reset;
	storage_protocol_fn proto_handler;
	scsi_command *srb;
	u32 tag;
	char host_name[32];
	urb *current_urb;
	u8 *setup_packet;
	usb_sg_job current_sg;
	u8 *iobuf;
	dma_addr_t iobuf_dma;
	task_struct *ctl_thread;
	completion cmnd_ready;
	completion notify;
	waitqueue_head delay_wait;
	delayed_work_item scan_work;
	void *extra;
	void (*extra_destructor)(void *);
	void (*suspend_resume_hook)(usb_storage_device *us, int state);
	int use_last_sector_hacks;
	int last_sector_retries;
};

static inline scsi_host *storage_to_host(usb_storage_device *us)
{
	return reinterpret_cast<scsi_host *>(us) - 1;
}
static inline usb_storage_device *host_to_storage(scsi_host *host)
{
	return static_cast<usb_storage_device *>(host->hostdata);
}
static inline bool storage_bit(const usb_storage_device *us, unsigned bit)
{
	return __atomic_load_n(&us->state_bits, __ATOMIC_ACQUIRE) & (1ul << bit);
}
static inline void storage_bit_set(usb_storage_device *us, unsigned bit)
{
	__atomic_fetch_or(&us->state_bits, 1ul << bit, __ATOMIC_ACQ_REL);
}
static inline void storage_bit_clear(usb_storage_device *us, unsigned bit)
{
	__atomic_fetch_and(&us->state_bits, ~(1ul << bit), __ATOMIC_ACQ_REL);
}
/* Clears the bit; whether it was set. */
static inline bool storage_bit_test_clear(usb_storage_device *us, unsigned bit)
{
	return __atomic_fetch_and(&us->state_bits, ~(1ul << bit), __ATOMIC_ACQ_REL) & (1ul << bit);
}

extern "C" {
/* Settings (the parameters are in <norva/usb_storage.h>). */
extern char storage_quirks_text[128];
/* "usb_storage.delay_use": the value a text stores (0 or -EINVAL, the parse error). */
[[nodiscard]] int storage_delay_use_parse(const char *text, unsigned *ms);
/* Its read-back text ("%u\n" seconds when whole, else "%ums\n"). */
int storage_delay_use_format(unsigned ms, char *buf, size_t size);
/* Applies the "usb_storage.quirks" entry of (vendor, product) to the word. */
void storage_adjust_quirks_text(const char *text, u16 vendor, u16 product, u64 *flags);
void storage_adjust_quirks(usb_device *udev, u64 *flags);
/* The /proc name of a quirk bit, or null. */
const char *storage_quirk_name(unsigned bit);

/* The id table and the unusual-device list at the same indices. */
extern const usb_id_match_entry storage_usb_ids[];
extern const storage_unusual_entry storage_unusual_devs[];
extern const unsigned storage_usb_id_count; /* the terminator included */
extern const storage_unusual_entry storage_dynamic_entry;

/* Transfers and transports. */
int storage_classify_result(usb_storage_device *us, u32 pipe, unsigned expected, int status,
			    unsigned actual);
int storage_control_message(usb_storage_device *us, u32 pipe, u8 request, u8 type, u16 value,
			    u16 index, void *data, u16 size, int timeout_ms);
int storage_clear_halt(usb_storage_device *us, u32 pipe);
int storage_bulk_buffer(usb_storage_device *us, u32 pipe, void *buf, unsigned length,
			unsigned *actual);
int storage_bulk_transport(scsi_command *cmd, usb_storage_device *us);
int storage_cb_transport(scsi_command *cmd, usb_storage_device *us);
int storage_bulk_reset(usb_storage_device *us);
int storage_cb_reset(usb_storage_device *us);
int storage_get_max_lun(usb_storage_device *us);
int storage_port_reset(usb_storage_device *us);
void storage_stop_transport(usb_storage_device *us);
void storage_invoke_transport(scsi_command *cmd, usb_storage_device *us);
void storage_report_device_reset(usb_storage_device *us);

/* Command-set handlers and buffer helpers. */
void storage_transparent_command(scsi_command *cmd, usb_storage_device *us);
void storage_pad12_command(scsi_command *cmd, usb_storage_device *us);
void storage_ufi_command(scsi_command *cmd, usb_storage_device *us);
unsigned storage_access_xfer_buf(u8 *buffer, unsigned length, scsi_command *cmd,
				 scatterlist **sgptr, unsigned *offset, bool to_buffer);
void storage_set_xfer_buf(u8 *buffer, unsigned length, scsi_command *cmd);

/* Device initialisation routines of the unusual-device list. */
int storage_scm_bridge_init(usb_storage_device *us);
int storage_ucr61s2b_init(usb_storage_device *us);
int storage_huawei_init(usb_storage_device *us);
int storage_sierra_init(usb_storage_device *us);
int storage_option_init(usb_storage_device *us);
/* Whether a Sierra Wireless SKU carries the full host package (stays storage). */
bool storage_sierra_full_package(u16 sku);

/* The attached-SCSI driver's pipes (command, status, data-in, data-out) of a setting. */
int uas_find_pipes(usb_interface_setting *alt, usb_endpoint_state *eps[4]);
/* Whether the attached-SCSI driver takes the interface; its quirk word if asked. */
bool uas_eligibility_check(usb_interface *intf, const usb_id_match_entry *id, u64 *flags_out);

/* The record's /proc text (into the seq file). */
int storage_show_info(seq_file *m, scsi_host *host);
}

extern const u8 storage_invalid_cdb_sense[18];
extern const u8 storage_record_not_found_sense[18];
