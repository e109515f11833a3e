/*
 * The input core as its handlers see it: devices that report events,
 * handlers ("kbd", "sysrq") that connect to the devices they match
 * through handles, and events sent back to a device (LEDs, sound,
 * repeat, re-injected keys). This is the core's least form: devices,
 * handlers and handles with matching, opening and event delivery, no
 * device nodes, grabs or packets.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

/* Event types. */
constexpr unsigned EV_SYN = 0x00, EV_KEY = 0x01, EV_REL = 0x02, EV_ABS = 0x03, EV_MSC = 0x04,
		   EV_SW = 0x05, EV_LED = 0x11, EV_SND = 0x12, EV_REP = 0x14, EV_MAX = 0x1f;
constexpr unsigned MSC_RAW = 0x03, MSC_SCAN = 0x04;
constexpr unsigned SND_CLICK = 0x00, SND_BELL = 0x01, SND_TONE = 0x02;
constexpr unsigned REP_DELAY = 0x00, REP_PERIOD = 0x01;
constexpr unsigned LED_NUML = 0x00, LED_CAPSL = 0x01, LED_SCROLLL = 0x02, LED_KANA = 0x04;
constexpr unsigned KEY_CODES = 768, KEY_MAX = 767;

/* A few key codes the console code names. */
constexpr unsigned KEY_ESC = 1, KEY_A = 30, KEY_LEFTCTRL = 29, KEY_LEFTSHIFT = 42,
		   KEY_RIGHTSHIFT = 54, KEY_LEFTALT = 56, KEY_SPACE = 57, KEY_CAPSLOCK = 58,
		   KEY_F1 = 59, KEY_F2 = 60, KEY_KPDOT = 83, KEY_RIGHTCTRL = 97, KEY_SYSRQ = 99,
		   KEY_RIGHTALT = 100, KEY_UP = 103, KEY_RIGHT = 106, KEY_DELETE = 111,
		   KEY_POWER = 116, KEY_PAUSE = 119, BTN_MISC = 0x100, KEY_BRL_DOT1 = 497,
		   KEY_BRL_DOT8 = 504, KEY_BRL_DOT10 = 506;

constexpr unsigned INPUT_WORD_BITS = 32;
constexpr unsigned input_words(unsigned bits)
{
	return (bits + INPUT_WORD_BITS - 1) / INPUT_WORD_BITS;
}

inline bool input_bit_test(const u32 *map, unsigned bit)
{
	return (map[bit / INPUT_WORD_BITS] >> (bit % INPUT_WORD_BITS)) & 1;
}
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

struct input_id_record {
	u16 bustype, vendor, product, version;
};

/* A scan-code/key-code pair (the keymap items of the key-code requests). */
struct input_keymap_item {
	u32 scancode;
	u32 keycode;
};

struct input_dev {
	const char *name;
	input_id_record id;
	u32 evbit[1];
	u32 keybit[input_words(KEY_CODES)];
	u32 mscbit[1];
	u32 ledbit[1];
	u32 sndbit[1];
	u32 key[input_words(KEY_CODES)];
	u32 led[1], snd[1];
	int rep[2];
	int (*getkeycode)(input_dev *dev, input_keymap_item *item);
	int (*setkeycode)(input_dev *dev, const input_keymap_item *item, unsigned *old);
	/* The device's own event operation: LEDs, sound, repeat and injected events reach it. */
	int (*event)(input_dev *dev, unsigned type, unsigned code, int value);
	int (*open)(input_dev *dev);
	void (*close)(input_dev *dev);
	unsigned users;
	bool going_away;
	list_head handles;
	list_head node;
	void *driver_data;
};

/* One entry of a handler's match table; a zero flag word ends the table. */
constexpr u32 INPUT_MATCH_BUS = 0x1, INPUT_MATCH_VENDOR = 0x2, INPUT_MATCH_PRODUCT = 0x4,
	      INPUT_MATCH_EVBIT = 0x10, INPUT_MATCH_KEYBIT = 0x20;
struct input_match_entry {
	u32 flags;
	u16 bustype, vendor, product, version;
	u32 evbit[1];
	u32 keybit[input_words(KEY_CODES)];
	u32 sndbit[1];
	unsigned long driver_info;
};

struct input_handler {
	void *private_data;
	void (*event)(input_handle *handle, unsigned type, unsigned code, int value);
	bool (*filter)(input_handle *handle, unsigned type, unsigned code, int value);
	bool (*match)(input_handler *handler, input_dev *dev);
	int (*connect)(input_handler *handler, input_dev *dev, const input_match_entry *id);
	void (*disconnect)(input_handle *handle);
	void (*start)(input_handle *handle);
	const char *name;
	const input_match_entry *id_table;
	list_head handles;
	list_head node;
};

struct input_handle {
	void *private_data;
	int open;
	const char *name;
	input_dev *dev;
	input_handler *handler;
	list_head d_node;
	list_head h_node;
};

extern "C" {
[[nodiscard]] int input_register_device(input_dev *dev);
void input_unregister_device(input_dev *dev);
void input_set_capability(input_dev *dev, unsigned type, unsigned code);
/* Reports one event from the device: filters first, then the ordinary handles. */
void input_event(input_dev *dev, unsigned type, unsigned code, int value);
void input_inject_event(input_handle *handle, unsigned type, unsigned code, int value);

[[nodiscard]] int input_register_handler(input_handler *handler);
void input_unregister_handler(input_handler *handler);
[[nodiscard]] int input_register_handle(input_handle *handle);
void input_unregister_handle(input_handle *handle);
[[nodiscard]] int input_open_device(input_handle *handle);
void input_close_device(input_handle *handle);
int input_handler_each_handle(input_handler *handler, void *data,
			      int (*fn)(input_handle *handle, void *data));
[[nodiscard]] int input_keycode_get(input_dev *dev, input_keymap_item *item);
[[nodiscard]] int input_keycode_set(input_dev *dev, const input_keymap_item *item);
}
