/*
 * The input core: devices that report events, handlers that connect to
 * the devices they match through handles, packets of events that end at
 * a report, grabs, software auto-repeat, keymaps, inhibiting, and the
 * user-visible records of the event interface.
 */
#pragma once

#include <norva/device.h>
#include <norva/input_records.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/timer.h>
#include <norva/types.h>
#include <norva/wait.h>

/* Event types. */
constexpr unsigned EV_SYN = 0x00, EV_KEY = 0x01, EV_REL = 0x02, EV_ABS = 0x03, EV_MSC = 0x04,
		   EV_SW = 0x05, EV_LED = 0x11, EV_SND = 0x12, EV_REP = 0x14, EV_FF = 0x15,
		   EV_PWR = 0x16, EV_MAX = 0x1f, EV_CNT = 32;
/* Codes of EV_SYN. SYN_REPORT is the one that ends a packet. */
constexpr unsigned SYN_REPORT = 0, SYN_CONFIG = 1, SYN_MT_REPORT = 2, SYN_DROPPED = 3;
constexpr unsigned MSC_RAW = 0x03, MSC_SCAN = 0x04;
constexpr unsigned SND_CLICK = 0x00, SND_BELL = 0x01, SND_TONE = 0x02;
/* These are also the indices into the two-element rep array of input_dev: rep[0] is the delay
   before repeating starts, rep[1] the period between repeats. */
constexpr unsigned REP_DELAY = 0x00, REP_PERIOD = 0x01;
constexpr unsigned LED_NUML = 0x00, LED_CAPSL = 0x01, LED_SCROLLL = 0x02, LED_KANA = 0x04;
/* The _MAX values are the highest valid codes, so a bitmap needs one bit more: FF_MAX 127 takes
   128 bits, four words, and PROP_MAX 31 fills its single word exactly. The one-, two- and
   four-word maps below have literal sizes, so raising a maximum past its word means growing them
   in both input_dev and input_match_entry. */
constexpr unsigned KEY_CODES = 768, KEY_MAX = 767, REL_MAX = 15, ABS_MAX = 63, ABS_CNT = 64,
		   MSC_MAX = 7, SW_MAX = 17, LED_MAX = 15, SND_MAX = 7, FF_MAX = 127, PROP_MAX = 31;
/* ABS_MT_SLOT lies just below ABS_MT_FIRST, so a range check from ABS_MT_FIRST to ABS_MT_LAST
   covers the per-contact axes but leaves out the slot selector. */
constexpr unsigned ABS_X = 0, ABS_Y = 1, ABS_PRESSURE = 24, ABS_DISTANCE = 25, ABS_MT_SLOT = 0x2f,
		   ABS_MT_FIRST = 0x30, ABS_MT_POSITION_X = 0x35, ABS_MT_POSITION_Y = 0x36,
		   ABS_MT_TOOL_TYPE = 0x37, ABS_MT_TRACKING_ID = 0x39, ABS_MT_PRESSURE = 0x3a,
		   ABS_MT_LAST = 0x3d;
constexpr unsigned REL_X = 0, REL_Y = 1, REL_WHEEL = 8;

/* A few key codes the console code names. */
constexpr unsigned KEY_ESC = 1, KEY_A = 30, KEY_LEFTCTRL = 29, KEY_LEFTSHIFT = 42,
		   KEY_RIGHTSHIFT = 54, KEY_LEFTALT = 56, KEY_SPACE = 57, KEY_CAPSLOCK = 58,
		   KEY_F1 = 59, KEY_F2 = 60, KEY_KPDOT = 83, KEY_RIGHTCTRL = 97, KEY_SYSRQ = 99,
		   KEY_RIGHTALT = 100, KEY_UP = 103, KEY_RIGHT = 106, KEY_DELETE = 111,
		   KEY_POWER = 116, KEY_PAUSE = 119, KEY_EJECTCD = 161, BTN_MISC = 0x100,
		   BTN_MOUSE = 0x110, BTN_LEFT = 0x110, BTN_JOYSTICK = 0x120,
		   BTN_TOOL_FINGER = 0x145, BTN_TOUCH = 0x14a, KEY_BRL_DOT1 = 497,
		   KEY_BRL_DOT8 = 504, KEY_BRL_DOT10 = 506;

/* The input bus types the console's drivers give. */
constexpr u16 BUS_HOST = 0x19;

constexpr unsigned INPUT_WORD_BITS = 32;
/* Rounds up to whole words: 768 key codes give (768 + 31) / 32 = 24, and 33 bits would give 2. */
constexpr unsigned input_words(unsigned bits)
{
	return (bits + INPUT_WORD_BITS - 1) / INPUT_WORD_BITS;
}

/* The caller must keep bit inside the map, since no length is passed. BTN_TOUCH (0x14a, 330) is
   bit 10 of word 10. */
inline bool input_bit_test(const u32 *map, unsigned bit)
{
	return (map[bit / INPUT_WORD_BITS] >> (bit % INPUT_WORD_BITS)) & 1;
}
/* A plain read-modify-write of the whole word, so concurrent changes to neighbouring bits must be
   serialised by the caller or one of them is lost. */
inline void input_bit_set(u32 *map, unsigned bit)
{
	map[bit / INPUT_WORD_BITS] |= 1u << (bit % INPUT_WORD_BITS);
}
inline void input_bit_clear(u32 *map, unsigned bit)
{
	map[bit / INPUT_WORD_BITS] &= ~(1u << (bit % INPUT_WORD_BITS));
}

struct input_dev;
struct input_handle;
struct input_handler;
struct input_ff_state;
struct input_mt_state;
struct input_poller;

/* One buffered event of a packet. */
struct input_packet_value {
	u16 type;
	u16 code;
	s32 value;
};
/* Two 16-bit fields and one 32-bit field without padding. A buffered value carries no time of its
   own; the time is kept in the device's timestamp array. */
static_assert(sizeof(input_packet_value) == 8);

struct input_dev {
	const char *name;
	const char *phys;
	const char *uniq;
	input_id_record id;
	/* From here to swbit, one bit per property, event type or code the device supports. The
	   current state of keys, LEDs, sounds and switches is kept apart, in key, led, snd and sw. */
	u32 propbit[1];
	u32 evbit[1];
	u32 keybit[input_words(KEY_CODES)];
	u32 relbit[1];
	u32 absbit[2];
	u32 mscbit[1];
	u32 ledbit[1];
	u32 sndbit[1];
	u32 ffbit[4];
	u32 swbit[1];
	unsigned hint_events_per_packet;
	/* Describes the table at keycode: keycodemax entries of keycodesize bytes each. The entry
	   width varies by device, which is why keycode is untyped. */
	unsigned keycodemax;
	unsigned keycodesize;
	void *keycode;
	int (*setkeycode)(input_dev *dev, const input_keymap_item *item, unsigned *old);
	int (*getkeycode)(input_dev *dev, input_keymap_item *item);
	input_ff_state *ff;
	input_poller *poller;
	unsigned repeat_key;
	timer_list timer;
	int rep[2];
	input_mt_state *mt;
	input_abs_info *absinfo;
	/* Same size as keybit, so one code addresses the same word and bit in both maps. */
	u32 key[input_words(KEY_CODES)];
	u32 led[1], snd[1], sw[1];
	int (*open)(input_dev *dev);
	void (*close)(input_dev *dev);
	int (*flush)(input_dev *dev, struct file *f);
	/* The device's own event operation: LEDs, sound, repeat and injected events reach it. */
	int (*event)(input_dev *dev, unsigned type, unsigned code, int value);
	/* The handle that holds the grab, or null when events go to all the connected handles. */
	input_handle *grab;
	mutex lock;
	unsigned users;
	bool going_away;
	device dev;
	list_head handles;
	list_head node;
	/* num_vals is the fill level of vals and max_vals its capacity; num_vals must not pass
	   max_vals. */
	unsigned num_vals;
	unsigned max_vals;
	input_packet_value *vals;
	bool devres_managed;
	s64 timestamp[3];
	bool inhibited;
	bool started;
	void *driver_data;
};

/* Steps back from the embedded member to its container, so d must be the dev member of an
   input_dev; with another device the result points at unrelated memory. */
static inline input_dev *to_input_dev(device *d)
{
	return record_of(d, input_dev, dev);
}

/* Bits of a match entry's flag word; a zero flag word ends the table. */
constexpr u32 INPUT_MATCH_BUS = 0x1, INPUT_MATCH_VENDOR = 0x2, INPUT_MATCH_PRODUCT = 0x4,
	      INPUT_MATCH_VERSION = 0x8, INPUT_MATCH_EVBIT = 0x10, INPUT_MATCH_KEYBIT = 0x20,
	      INPUT_MATCH_RELBIT = 0x40, INPUT_MATCH_ABSBIT = 0x80, INPUT_MATCH_PROPBIT = 0x2000;
/* The bitmaps have the same sizes as those in input_dev, so the two can be compared word by word.
   An entry left with flags 0 ends the table there, hiding itself and those after it. */
struct input_match_entry {
	u32 flags;
	u16 bustype, vendor, product, version;
	u32 evbit[1];
	u32 keybit[input_words(KEY_CODES)];
	u32 relbit[1];
	u32 absbit[2];
	u32 mscbit[1];
	u32 ledbit[1];
	u32 sndbit[1];
	u32 ffbit[4];
	u32 swbit[1];
	u32 propbit[1];
	unsigned long driver_info;
};

/* Events can be taken one at a time through event, as a whole packet through events, or through
   filter, whose result tells whether the event is swallowed. */
struct input_handler {
	void *private_data;
	void (*event)(input_handle *handle, unsigned type, unsigned code, int value);
	/* vals is writable and the result is a count, so a handler can shorten the packet. */
	unsigned (*events)(input_handle *handle, input_packet_value *vals, unsigned count);
	bool (*filter)(input_handle *handle, unsigned type, unsigned code, int value);
	bool (*match)(input_handler *handler, input_dev *dev);
	/* Receives the matching table entry, through which its driver_info reaches the handler. */
	int (*connect)(input_handler *handler, input_dev *dev, const input_match_entry *id);
	void (*disconnect)(input_handle *handle);
	void (*start)(input_handle *handle);
	bool passive_observer;
	bool legacy_minors;
	int minor;
	const char *name;
	const input_match_entry *id_table;
	list_head handles;
	list_head node;
};

/* Links one device to one handler. It sits on two lists at once, the device's handles through
   d_node and the handler's handles through h_node, and must leave both before its memory is
   released. */
struct input_handle {
	void *private_data;
	int open;
	const char *name;
	input_dev *dev;
	input_handler *handler;
	/* Has the same signature as the handler's events, so a packet can be delivered through one
	   call whichever callback the handler supplies. */
	unsigned (*handle_events)(input_handle *handle, input_packet_value *vals, unsigned count);
	list_head d_node;
	list_head h_node;
};

/*
 * The force-feedback state of a device: the effects user space uploaded,
 * their owners, and the driver's operations. playback, set_gain and
 * set_autocenter run with interrupts off.
 */
struct input_ff_state {
	int (*upload)(input_dev *dev, input_ff_effect *effect, input_ff_effect *old);
	int (*erase)(input_dev *dev, int effect_id);
	int (*playback)(input_dev *dev, int effect_id, int value);
	void (*set_gain)(input_dev *dev, u16 gain);
	void (*set_autocenter)(input_dev *dev, u16 magnitude);
	void (*destroy)(input_ff_state *ff);
	void *private_data;
	u32 ffbit[4];
	/* A mutex may sleep, so playback, set_gain and set_autocenter must not take it. */
	mutex lock;
	/* The number of elements in both effects and effect_owners, so a valid effect id runs from 0
	   to max_effects - 1. */
	int max_effects;
	input_ff_effect *effects;
	/* A flexible array, which must stay last. sizeof leaves it out, so an allocation has to add
	   max_effects pointers. */
	struct file *effect_owners[];
};

/* Minors from 256 to 1023 are left for dynamic use, 768 in all; the legacy ranges lie below 256. */
constexpr unsigned INPUT_MAJOR = 13, INPUT_MINORS = 1024, INPUT_FIRST_DYNAMIC_MINOR = 256;

extern "C" {
extern const device_class input_class;
/* The mouse device's component parameters. */
extern unsigned mousedev_xres, mousedev_yres, mousedev_tap_time;

/* Set capabilities and axis ranges before registering, because handlers are matched against them.
   input_free_device is for a device that was never registered; a registered one goes through
   input_unregister_device instead. */
input_dev *input_allocate_device(void);
input_dev *devm_input_allocate_device(device *parent);
void input_free_device(input_dev *dev);
void input_set_capability(input_dev *dev, unsigned type, unsigned code);
/* Returns nothing, so the caller does not learn of a failed allocation from this call. */
void input_alloc_absinfo(input_dev *dev);
void input_set_abs_params(input_dev *dev, unsigned axis, int min, int max, int fuzz, int flat);
[[nodiscard]] int input_register_device(input_dev *dev);
void input_unregister_device(input_dev *dev);
/* Reports one event from the device. */
void input_event(input_dev *dev, unsigned type, unsigned code, int value);
/* Takes a handle rather than a device, so the sender is known and can be checked against a grab. */
void input_inject_event(input_handle *handle, unsigned type, unsigned code, int value);
void input_set_timestamp(input_dev *dev, s64 mono);
const s64 *input_packet_timestamp(input_dev *dev);
bool input_device_in_use(input_dev *dev);
[[nodiscard]] int input_get_keymap_entry(input_dev *dev, input_keymap_item *item);
[[nodiscard]] int input_set_keycode(input_dev *dev, const input_keymap_item *item);
[[nodiscard]] int input_keymap_scancode_value(const input_keymap_item *item, unsigned *out);
[[nodiscard]] int input_inhibit_set(input_dev *dev, bool inhibit);

[[nodiscard]] int input_register_handler(input_handler *handler);
void input_unregister_handler(input_handler *handler);
[[nodiscard]] int input_register_handle(input_handle *handle);
void input_unregister_handle(input_handle *handle);
[[nodiscard]] int input_open_device(input_handle *handle);
void input_close_device(input_handle *handle);
[[nodiscard]] int input_take_grab(input_handle *handle);
void input_drop_grab(input_handle *handle);
[[nodiscard]] int input_flush_handle(input_handle *handle, struct file *f);
int input_handler_each_handle(input_handler *handler, void *data,
			      int (*fn)(input_handle *handle, void *data));
/* Tests a single entry; walking the table up to its zero flag word is left to the caller. */
bool input_entry_matches(const input_dev *dev, const input_match_entry *e);
/* Check the result for a negative error before passing it to input_release_minor, whose unsigned
   parameter would turn the error into a huge minor. */
[[nodiscard]] int input_reserve_minor(int legacy_base, unsigned legacy_count, bool allow_dynamic);
void input_release_minor(unsigned minor);
[[nodiscard]] int input_event_from_user(const void *user, input_event_record *rec);
[[nodiscard]] int input_event_to_user(void *user, const input_event_record *rec);

/* Multi-touch slots: flags of input_mt_init_slots. */
constexpr unsigned INPUT_MT_POINTER = 0x1, INPUT_MT_DIRECT = 0x2, INPUT_MT_DROP_UNUSED = 0x4,
		   INPUT_MT_TRACK = 0x8, INPUT_MT_SEMI_MT = 0x10, INPUT_MT_TOTAL_FORCE = 0x20;
[[nodiscard]] int input_mt_init_slots(input_dev *dev, unsigned num_slots, unsigned flags);
void input_mt_free_slots(input_dev *dev);
int input_mt_get_slot_by_key(input_dev *dev, int key);
bool input_mt_report_slot_state(input_dev *dev, unsigned tool_type, bool active);
void input_mt_report_finger_tools(input_dev *dev, int count);
void input_mt_emulate_pointer(input_dev *dev, bool use_count);
void input_mt_sync_frame(input_dev *dev);

/* A poller: the driver's poll routine, run every interval while the device is in use. */
[[nodiscard]] int input_setup_polling(input_dev *dev, void (*poll)(input_dev *dev));
void input_set_poll_interval(input_dev *dev, unsigned interval);
void input_set_min_poll_interval(input_dev *dev, unsigned interval);
void input_set_max_poll_interval(input_dev *dev, unsigned interval);

[[nodiscard]] int input_ff_create(input_dev *dev, unsigned max_effects);
void input_ff_destroy(input_dev *dev);
/* The file identifies the owner of the effect, as recorded in effect_owners. */
[[nodiscard]] int input_ff_store_effect(input_dev *dev, input_ff_effect *effect, struct file *f);
[[nodiscard]] int input_ff_remove_effect(input_dev *dev, int effect_id, struct file *f);
/* This and input_ff_handle_event have the signatures of the flush and event operations of
   input_dev and can be installed there directly. */
int input_ff_flush(input_dev *dev, struct file *f);
int input_ff_handle_event(input_dev *dev, unsigned type, unsigned code, int value);
[[nodiscard]] int input_ff_effect_from_user(const void *user, size_t size, input_ff_effect *effect);
/* Memoryless devices: the layer keeps the effects' timing and plays their combination. */
[[nodiscard]] int input_ff_create_memless(input_dev *dev, void *data,
					  int (*play)(input_dev *dev, void *data,
						      input_ff_effect *effect));

/* Shared with the attribute files and /proc/bus/input. */
int input_bitmap_text(char *buf, size_t size, const u32 *bits, unsigned max);
int input_modalias_text(char *buf, size_t size, const input_dev *dev);
[[nodiscard]] int input_init(void);
}
