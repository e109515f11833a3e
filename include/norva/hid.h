/*
 * Human interface devices: the "hid" bus with its device and driver
 * records, the transport operations, the parsed report model (collections,
 * reports, fields, usages) and the input listener's binding.
 */
#pragma once

#include <norva/device.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/semaphore.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct input_dev;
struct hid_bus_device;
struct hid_report_record;

/* Report types. */
enum : unsigned { HID_INPUT_REPORT = 0, HID_OUTPUT_REPORT = 1, HID_FEATURE_REPORT = 2 };
/* Class requests. */
enum : u8 {
	HID_REQ_GET_REPORT = 0x01,
	HID_REQ_GET_IDLE = 0x02,
	HID_REQ_GET_PROTOCOL = 0x03,
	HID_REQ_SET_REPORT = 0x09,
	HID_REQ_SET_IDLE = 0x0a,
	HID_REQ_SET_PROTOCOL = 0x0b,
};
/* Field flags (the main item's data). */
enum : u32 {
	HID_FIELD_CONSTANT = 0x1,
	HID_FIELD_VARIABLE = 0x2,
	HID_FIELD_RELATIVE = 0x4,
	HID_FIELD_NULL_STATE = 0x40,
	HID_FIELD_BUFFERED_BYTE = 0x100,
};
/* Status bits. */
enum : unsigned {
	HID_STAT_ADDED = 0x1,
	HID_STAT_PARSED = 0x2,
	HID_STAT_CODE_TAKEN = 0x4, /* a usage stayed unmapped: its code was taken */
	HID_STAT_REPROBED = 0x10,  /* reprobed once after a driver registered */
};
/* Power hints of hid_hw_power_hint. */
enum : int { HID_POWER_NORMAL = 2, HID_POWER_FULL_ON = 32 };
/* Claimed bits. */
enum : unsigned {
	HID_CLAIMED_INPUT = 0x1,
	HID_CLAIMED_HIDDEV = 0x2,
	HID_CLAIMED_HIDRAW = 0x4,
	HID_CLAIMED_DRIVER = 0x8,
};
/* The connect flags of hid_hw_start (hiddev and force feedback connect nothing here). */
enum : unsigned {
	HID_CONNECT_INPUT = 0x1,
	HID_CONNECT_INPUT_FORCED = 0x2,
	HID_CONNECT_HIDRAW = 0x4,
	HID_CONNECT_HIDDEV = 0x8,
	HID_CONNECT_HIDDEV_FORCED = 0x10,
	HID_CONNECT_FF = 0x20,
	HID_CONNECT_DRIVER = 0x40,
	HID_CONNECT_DEFAULT = 0x2d,
};
/* Bits of a device's quirk word (those the input listener reads). */
enum : unsigned {
	HIDQ_NO_TOUCH = 0x2,
	HIDQ_IGNORE = 0x4,
	HIDQ_NO_GET = 0x8,
	HIDQ_HIDDEV_FORCED = 0x10,
	HIDQ_BAD_PAD = 0x20,
	HIDQ_INPUT_PER_REPORT = 0x40,
	HIDQ_INPUT_FORCED = 0x80,
	HIDQ_ALWAYS_POLL = 0x400,
	HIDQ_INPUT_PER_APPLICATION = 0x800,
	HIDQ_INVERT_X = 0x1000,
	HIDQ_INVERT_Y = 0x2000,
	HIDQ_IGNORE_MOUSE = 0x4000,
	HIDQ_NO_OUTPUT_INPUT = 0x10000,
	HIDQ_NO_OUTPUT_REPORT_ID = 0x20000,
	HIDQ_RAW_OUTPUT_CONTROL = 0x40000,
	HIDQ_DEDICATED_DRIVER = 0x80000,
	HIDQ_NEXT_FREE_CODE = 0x100000,
	HIDQ_NO_INVERT_SEEN = 0x200000,
	HIDQ_GENERIC_ANYWAY = 0x400000,
	HIDQ_FULL_SPEED_INTERVAL = 0x10000000,
	HIDQ_NO_INIT_READS = 0x20000000,
	HIDQ_NEVER_IGNORE = 0x40000000,
	HIDQ_NO_SYNC = 0x80000000,
};
/* Collection types. */
enum : unsigned {
	HID_COLLECTION_PHYSICAL = 0,
	HID_COLLECTION_APPLICATION = 1,
	HID_COLLECTION_LOGICAL = 2,
	HID_COLLECTION_NAMED_ARRAY = 4,
};
/* Bus numbers of the identity. */
enum : u16 { HID_BUS_USB = 0x03, HID_BUS_BLUETOOTH = 0x05 };
/* Device groups (chosen before matching by scanning the descriptor). */
enum : u16 {
	HID_GROUP_UNKNOWN = 0,
	HID_GROUP_GENERIC = 1,
	HID_GROUP_TOUCH = 2,
	HID_GROUP_SENSORS = 3,
	HID_GROUP_TOUCH_FEATURE = 4, /* touch with the vendor's feature usage */
	HID_GROUP_VENDOR_TOUCHPAD = 0x100,
	HID_GROUP_VENDOR_TABLET = 0x101,
	HID_GROUP_VENDOR_KEYBOARD = 0x105,
};
/* Device types (set by the transport). */
enum : u8 { HID_TYPE_OTHER = 0, HID_TYPE_USB_MOUSE = 1, HID_TYPE_USB_NO_BOOT = 2 };
/* How many "usbhid.quirks" texts are taken. */
constexpr unsigned HID_QUIRK_PARAMS = 4;

constexpr unsigned HID_MAX_USAGES = 12288;
constexpr unsigned HID_MAX_FIELDS = 256;
constexpr unsigned HID_MAX_BUFFER_SIZE = 16384;
/* One device's fields (with their usage and value arrays) may take at most this much. */
constexpr unsigned HID_MAX_FIELD_BYTES = 1u << 20;

struct hid_usage_record {
	u32 hid;
	u32 collection_index;
	u32 usage_index;
	s16 resolution_multiplier; /* 1-255 */
	u16 code;
	u8 type;
	s8 hat_dir;
	s32 hat_min, hat_max;
	s32 wheel_accumulated;
};

struct hid_input_binding;

struct hid_field_record {
	u32 physical, logical, application;
	hid_usage_record *usage;
	unsigned maxusage;
	u32 flags;
	unsigned report_offset;
	unsigned report_size;
	unsigned report_count;
	unsigned report_type;
	s32 *value;
	s32 *new_value;
	s32 *priority;
	s32 logical_minimum, logical_maximum, physical_minimum, physical_maximum;
	s32 unit_exponent;
	u32 unit;
	bool ignored;
	hid_report_record *report;
	unsigned index;
	hid_input_binding *hidinput; /* the input device its usages are mapped to */
	u16 dpad;                    /* the absolute code of its first d-pad usage, or 0 */
	u8 slot;                     /* its multi-touch contact (1, 2, ...), or 0 */
};

/* One step of a report's field order: a variable field's value, or an array. */
struct hid_field_entry {
	hid_field_record *field;
	unsigned index;
	s32 priority;
};

struct hid_report_record {
	list_head list;
	unsigned id;
	unsigned type;
	u32 application;
	hid_field_record *field[HID_MAX_FIELDS];
	unsigned maxfield;
	unsigned size; /* bits, without the id byte */
	hid_bus_device *device;
	hid_field_entry *field_order; /* built when listeners connect; none: field order */
	unsigned field_order_count;
	u16 tool; /* the digitizer tool key held, or 0 */
	bool tool_active;
};

struct hid_report_table {
	unsigned numbered;
	list_head report_list;
	hid_report_record *report_id_hash[256];
};

struct hid_collection_record {
	int parent_idx;
	unsigned type;
	u32 usage;
	unsigned level;
};

/* The transport's operations (the core calls through them). */
struct hid_hw_operations {
	int (*start)(hid_bus_device *hdev);
	void (*stop)(hid_bus_device *hdev);
	int (*open)(hid_bus_device *hdev);
	void (*close)(hid_bus_device *hdev);
	int (*power)(hid_bus_device *hdev, int hint);
	int (*parse)(hid_bus_device *hdev);
	void (*request)(hid_bus_device *hdev, hid_report_record *report, int reqtype);
	int (*wait)(hid_bus_device *hdev);
	int (*raw_request)(hid_bus_device *hdev, unsigned char reportnum, u8 *buf, size_t len,
			   unsigned char rtype, int reqtype);
	int (*output_report)(hid_bus_device *hdev, u8 *buf, size_t len);
	int (*idle)(hid_bus_device *hdev, int report, int idle, int reqtype);
	bool (*may_wakeup)(hid_bus_device *hdev);
	unsigned max_buffer_size;
};

struct hid_match_entry {
	u16 bus;
	u16 group;
	u32 vendor;
	u32 product;
	u32 driver_data;
};
constexpr u16 HID_BUS_ANY = 0xffff;
constexpr u32 HID_ANY_ID = 0xffffffff;

/* An entry of a driver's usage table: usage, type and event code (-1 any; usage -2 ends). */
struct hid_usage_entry {
	s32 hid;
	s32 type;
	s32 code;
};

struct hid_bus_driver {
	const char *name;
	const hid_match_entry *id_table;
	list_head dynamic_ids; /* hid_dynamic_match entries from "new_id", matched first */
	/* Whether the driver takes a device its table matches (none: every one). */
	bool (*match)(hid_bus_device *hdev, bool ignore_special_drivers);
	int (*probe)(hid_bus_device *hdev, const hid_match_entry *id);
	void (*remove)(hid_bus_device *hdev);
	/* Report types raw_event sees (-1 any, -2 ends; none: all). Negative drops the report. */
	const int *report_table;
	int (*raw_event)(hid_bus_device *hdev, hid_report_record *report, u8 *data, int size);
	/* Usages event sees (none: all); non-zero consumes the value. */
	const hid_usage_entry *usage_table;
	int (*event)(hid_bus_device *hdev, hid_field_record *field, hid_usage_record *usage,
		     s32 value);
	void (*report)(hid_bus_device *hdev, hid_report_record *report);
	/* The descriptor to use, given the working one (its size in and out). */
	const u8 *(*report_fixup)(hid_bus_device *hdev, u8 *buf, unsigned *size);
	int (*suspend)(hid_bus_device *hdev, int event);
	int (*resume)(hid_bus_device *hdev);
	int (*reset_resume)(hid_bus_device *hdev);
	void (*on_open)(hid_bus_device *hdev);
	void (*on_close)(hid_bus_device *hdev);
	list_head node; /* in the registered HID drivers */
	driver drv;
};

/* The input listener's binding: one input device over some of the device's reports. */
struct hid_input_binding {
	list_head list;
	hid_report_record *report; /* the report it belongs to (one input device per report) */
	input_dev *input;
	char *name;
	u32 application;
	bool registered;
};

struct power_supply;
/* A battery a report carries, as a power supply. */
struct hid_battery_record {
	hid_bus_device *dev;
	power_supply *ps;
	char *name;
	s32 min, max;
	unsigned report_type, report_id;
	unsigned offset;   /* of the value in the report, in bits */
	int charge_status; /* 1 charging, 2 discharging */
	int status;        /* HID_BATTERY_* */
	int capacity;      /* percent */
	bool avoid_query;
	bool present;
	s64 ratelimit_time; /* an unchanged capacity is not announced again before it */
	list_head list;
};
enum : int { HID_BATTERY_UNKNOWN = 0, HID_BATTERY_QUERIED = 1, HID_BATTERY_REPORTED = 2 };

struct hid_bus_device {
	u8 *dev_rdesc;  /* as the transport fetched it */
	u8 *work_rdesc; /* the one parsed (the device's, unless a copy replaced it) */
	u8 *rdesc;      /* in use: the driver's fixup of the working one */
	unsigned dev_rsize;
	unsigned work_rsize;
	unsigned rsize;
	hid_collection_record *collection;
	unsigned collection_size;
	unsigned maxcollection;
	unsigned maxapplication;
	u16 bus;
	u16 group;
	u32 vendor;
	u32 product;
	u32 version;
	u8 type; /* HID_TYPE_* */
	u8 country;
	hid_report_table report_enum[3];
	device dev;
	hid_bus_driver *driver;
	const hid_hw_operations *ll_driver;
	mutex ll_open_lock;
	unsigned ll_open_count;
	unsigned status;
	unsigned claimed;
	unsigned quirks;
	list_head inputs;
	list_head batteries;
	work_item led_work;
	/* Held by probe and remove; report delivery only tries it. */
	semaphore input_lock;
	bool input_started;   /* a driver released input_lock early in its probe */
	void *resource_group; /* the driver's managed resources, opened for its probe */
	unsigned initial_quirks;
	u64 firmware_version; /* 0: unknown */
	struct hidraw_node *hidraw;
	char name[128];
	char phys[64];
	char uniq[64];
	void *driver_data;
	unsigned id;
	size_t field_bytes; /* what this device's fields take, against HID_MAX_FIELD_BYTES */
};

static inline hid_bus_device *to_hid_device(device *d)
{
	return record_of(d, hid_bus_device, dev);
}

extern "C" {
extern const bus_type hid_bus_type;

hid_bus_device *hid_allocate_device(void);
[[nodiscard]] int hid_add_device(hid_bus_device *hdev);
void hid_destroy_device(hid_bus_device *hdev);
[[nodiscard]] int __hid_register_driver(hid_bus_driver *hdrv, module *owner, const char *mod_name);
void hid_unregister_driver(hid_bus_driver *hdrv);

[[nodiscard]] int hid_hw_start(hid_bus_device *hdev, unsigned connect_mask);
void hid_hw_stop(hid_bus_device *hdev);
[[nodiscard]] int hid_hw_open(hid_bus_device *hdev);
void hid_hw_close(hid_bus_device *hdev);
void hid_hw_request(hid_bus_device *hdev, hid_report_record *report, int reqtype);
int hid_hw_wait(hid_bus_device *hdev);
/* A GET_REPORT or SET_REPORT through the transport's raw exchange (0 or an error). */
int hid_request_sync(hid_bus_device *hdev, hid_report_record *report, int reqtype);
/* The value order of every input report (priorities set by the input mapping). */
void hid_build_field_order(hid_bus_device *hdev);
/* Each input usage's multiplier from the Resolution Multiplier features' values. */
void hid_apply_resolution_multipliers(hid_bus_device *hdev);
int hid_hw_raw_request(hid_bus_device *hdev, unsigned char reportnum, u8 *buf, size_t len,
		       unsigned char rtype, int reqtype);
int hid_hw_output_report(hid_bus_device *hdev, u8 *buf, size_t len);
/* The transport's answer to a power hint (HID_POWER_*), 0 without a power operation. */
int hid_hw_power_hint(hid_bus_device *hdev, int hint);
/* Whether the device's transport is the USB one. */
bool hid_is_usb(const hid_bus_device *hdev);
/* The bound driver's power hooks (0 when it has none). */
int hid_driver_suspend(hid_bus_device *hdev, int event);
int hid_driver_resume(hid_bus_device *hdev);
int hid_driver_reset_resume(hid_bus_device *hdev);

/* "hid.ignore_special_drivers": every device is generic, dedicated drivers take none. */
extern int hid_ignore_special_drivers;
/* Chooses the device's group from its descriptor (when not yet known). */
void hid_detect_group(hid_bus_device *hdev);
/* Whether a registered driver other than skip matches the device by its tables. */
bool hid_other_driver_matches(hid_bus_device *hdev, const hid_bus_driver *skip);

/* Quirks: the device's word, whether the HID layer leaves it alone, dynamic entries. */
struct param_array_desc;
extern const char *usbhid_quirk_texts[HID_QUIRK_PARAMS];
extern param_array_desc usbhid_quirks_desc;
/* "usbhid.ignoreled", and the polling intervals replacing the endpoint's
 * ("usbhid.kbpoll", "usbhid.jspoll", "usbhid.mousepoll"; 0 keeps it). */
extern unsigned usbhid_ignoreled, usbhid_kbpoll, usbhid_jspoll, usbhid_mousepoll;
/* The input endpoint's retry schedule after an error: the delay (ms) and
 * the time (jiffies) past which the device is reset instead. */
struct usbhid_retry {
	unsigned delay_ms;
	unsigned long give_up;
};
/* The next retry at `now`: true when the give-up time has passed. */
bool usbhid_retry_step(usbhid_retry *r, unsigned long now);
/* A full-speed bInterval read as microframes on a high-speed device (quirk bit 28). */
unsigned usbhid_full_speed_interval_fixed(unsigned b_interval);
/* The URB interval: microframes 2^(interval - 1) at high speed, frames otherwise. */
int usbhid_urb_interval(int interval, bool high_speed);
bool hid_entry_matches(const hid_bus_device *hdev, const hid_match_entry *id);
/* The driver's entry for the device: its dynamic ids first, then its table. */
const hid_match_entry *hid_match_driver(hid_bus_device *hdev, hid_bus_driver *hdrv);
const hid_match_entry *hid_match_id(const hid_bus_device *hdev, const hid_match_entry *table);
unsigned hid_quirks_for_device(const hid_bus_device *hdev);
bool hid_ignore(const hid_bus_device *hdev);
int hid_quirks_from_params(const char *const *texts, u16 bus, unsigned count);
void hid_quirks_drop_bus(u16 bus);

/* The report descriptor and the parsed model. */
[[nodiscard]] int hid_parse_report(hid_bus_device *hdev, const u8 *start, unsigned size);
[[nodiscard]] int hid_open_report(hid_bus_device *hdev);
void hid_release_reports(hid_bus_device *hdev);
hid_report_record *hid_register_report(hid_bus_device *hdev, unsigned type, unsigned id,
				       u32 application);
u32 hid_field_extract(const hid_bus_device *hdev, const u8 *report, unsigned offset, unsigned n);
void hid_field_implement(const hid_bus_device *hdev, u8 *report, unsigned offset, unsigned n,
			 u32 value);
unsigned hid_report_len(const hid_report_record *report);
u8 *hid_alloc_report_buf(const hid_report_record *report, gfp_mask gfp);
void hid_build_output_report(hid_report_record *report, u8 *data);
int hid_set_field_value(hid_field_record *field, unsigned offset, s32 value);
/* A signed value as n bits: the most negative or positive n-bit value when it does not fit. */
u32 hid_saturate_to_bits(s32 value, unsigned n);
[[nodiscard]] int hid_input_report(hid_bus_device *hdev, unsigned type, u8 *data, u32 size,
				   int interrupt);
/* A received report in a buffer of bufsize bytes, size of them valid. */
[[nodiscard]] int hid_input_report_sized(hid_bus_device *hdev, unsigned type, u8 *data,
					 size_t bufsize, u32 size, int interrupt);
/* A report past the driver's raw hook: to the raw node and the listeners. */
[[nodiscard]] int hid_report_raw_event(hid_bus_device *hdev, unsigned type, u8 *data,
				       size_t bufsize, u32 size, int interrupt);

/* Raw nodes (the minors and the class are set up with the first one). */
int hidraw_init(void);
int hidraw_attach(hid_bus_device *hdev);
void hidraw_detach(hid_bus_device *hdev);
unsigned hidraw_minor(const hid_bus_device *hdev);
/* The node's device number (0: none). */
dev_number hidraw_dev_number(const hid_bus_device *hdev);
int hidraw_deliver_report(hid_bus_device *hdev, const u8 *data, unsigned len);

/* The input listener. */
int hidinput_attach(hid_bus_device *hdev, unsigned force);
void hidinput_detach(hid_bus_device *hdev);
void hidinput_value_event(hid_bus_device *hdev, hid_field_record *field, hid_usage_record *usage,
			  s32 value);
void hidinput_finish_report(hid_bus_device *hdev, hid_report_record *report);
/* Sets the Resolution Multiplier features to their finest value on the device. */
void hidinput_apply_multipliers(hid_bus_device *hdev);
/* The key code of a keyboard-page usage id (0: ignored). */
unsigned hidinput_keyboard_code(unsigned id);
/* The resolution of an absolute axis from the field's units (0 when unknown). */
int hidinput_calc_abs_res(const hid_field_record *field, unsigned code);
}
