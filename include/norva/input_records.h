/*
 * The records and requests of the input nodes as user programs see them:
 * the 16-byte event record, the identity, axis and keymap records, the
 * mask request of the event devices and the request numbers (type 'E').
 * Kernel and user programs include this one header; it has no
 * dependencies beyond the compiler's stdint.h.
 */
#pragma once

#include <stdint.h>

struct input_event_record {
	uint32_t sec;
	uint32_t usec;
	uint16_t type;
	uint16_t code;
	int32_t value;
};
static_assert(sizeof(input_event_record) == 16);
static_assert(__builtin_offsetof(input_event_record, type) == 8);
static_assert(__builtin_offsetof(input_event_record, value) == 12);

struct input_id_record {
	uint16_t bustype, vendor, product, version;
};
static_assert(sizeof(input_id_record) == 8);

struct input_abs_info {
	int32_t value, minimum, maximum, fuzz, flat, resolution;
};
static_assert(sizeof(input_abs_info) == 24);

/* A keymap entry addressed by scancode or, with flag bit 0, by index. */
constexpr uint8_t INPUT_KEYMAP_BY_INDEX = 0x1;
struct input_keymap_item {
	uint8_t flags;
	uint8_t len;
	uint16_t index;
	uint32_t keycode;
	uint8_t scancode[32];
};
static_assert(sizeof(input_keymap_item) == 40);
static_assert(__builtin_offsetof(input_keymap_item, keycode) == 4);
static_assert(__builtin_offsetof(input_keymap_item, scancode) == 8);

/* The event mask request (16 bytes; the code buffer's address in the low 32 bits). */
struct evdev_mask_request {
	uint32_t type;
	uint32_t codes_size;
	uint64_t codes_ptr;
};
static_assert(sizeof(evdev_mask_request) == 16);
static_assert(__builtin_offsetof(evdev_mask_request, codes_ptr) == 8);

/* Request numbers: direction in bits 29-31 (2 read, 4 write), size in 16-28, 'E', number. */
constexpr uint32_t evdev_request(uint32_t dir, uint32_t size, uint32_t nr)
{
	return (dir << 29) | (size << 16) | (uint32_t('E') << 8) | nr;
}
constexpr uint32_t EVDEV_DIR_READ = 2, EVDEV_DIR_WRITE = 4;
constexpr uint32_t EVDEV_GET_VERSION = evdev_request(EVDEV_DIR_READ, 4, 0x01);
constexpr uint32_t EVDEV_GET_ID = evdev_request(EVDEV_DIR_READ, 8, 0x02);
constexpr uint32_t EVDEV_GET_REPEAT = evdev_request(EVDEV_DIR_READ, 8, 0x03);
constexpr uint32_t EVDEV_SET_REPEAT = evdev_request(EVDEV_DIR_WRITE, 8, 0x03);
constexpr uint32_t EVDEV_GET_KEYCODE = evdev_request(EVDEV_DIR_READ, 8, 0x04);
constexpr uint32_t EVDEV_GET_KEYCODE_ITEM = evdev_request(EVDEV_DIR_READ, 40, 0x04);
constexpr uint32_t EVDEV_SET_KEYCODE = evdev_request(EVDEV_DIR_WRITE, 8, 0x04);
constexpr uint32_t EVDEV_SET_KEYCODE_ITEM = evdev_request(EVDEV_DIR_WRITE, 40, 0x04);
constexpr uint32_t EVDEV_ERASE_EFFECT = evdev_request(EVDEV_DIR_WRITE, 4, 0x81);
constexpr uint32_t EVDEV_GET_EFFECTS = evdev_request(EVDEV_DIR_READ, 4, 0x84);
constexpr uint32_t EVDEV_GRAB = evdev_request(EVDEV_DIR_WRITE, 4, 0x90);
constexpr uint32_t EVDEV_REVOKE = evdev_request(EVDEV_DIR_WRITE, 4, 0x91);
constexpr uint32_t EVDEV_GET_MASK = evdev_request(EVDEV_DIR_READ, 16, 0x92);
constexpr uint32_t EVDEV_SET_MASK = evdev_request(EVDEV_DIR_WRITE, 16, 0x93);
constexpr uint32_t EVDEV_SET_CLOCK = evdev_request(EVDEV_DIR_WRITE, 4, 0xa0);
/* Requests with a size chosen by the caller. */
constexpr uint32_t evdev_get_name(uint32_t n)
{
	return evdev_request(EVDEV_DIR_READ, n, 0x06);
}
constexpr uint32_t evdev_get_phys(uint32_t n)
{
	return evdev_request(EVDEV_DIR_READ, n, 0x07);
}
constexpr uint32_t evdev_get_key_state(uint32_t n)
{
	return evdev_request(EVDEV_DIR_READ, n, 0x18);
}
constexpr uint32_t evdev_get_bits(uint32_t type, uint32_t n)
{
	return evdev_request(EVDEV_DIR_READ, n, 0x20 + type);
}
constexpr uint32_t evdev_get_abs(uint32_t axis)
{
	return evdev_request(EVDEV_DIR_READ, 24, 0x40 + axis);
}
constexpr uint32_t evdev_set_abs(uint32_t axis, uint32_t n)
{
	return evdev_request(EVDEV_DIR_WRITE, n, 0xc0 + axis);
}

/* The joystick nodes' 8-byte event record (type 1 button, 2 axis, 0x80 the initial state). */
constexpr uint8_t JOYDEV_BUTTON = 0x01, JOYDEV_AXIS = 0x02, JOYDEV_INIT = 0x80;
struct joydev_event_record {
	uint32_t time;
	int16_t value;
	uint8_t type;
	uint8_t number;
};
static_assert(sizeof(joydev_event_record) == 8);
static_assert(__builtin_offsetof(joydev_event_record, value) == 4);
static_assert(__builtin_offsetof(joydev_event_record, number) == 7);

/* One axis's correction: type 0 none, 1 a broken line through coefficients 0-3. */
constexpr uint16_t JOYDEV_CORR_NONE = 0, JOYDEV_CORR_BROKEN = 1;
struct joydev_correction {
	int32_t coef[8];
	int16_t prec;
	uint16_t type;
};
static_assert(sizeof(joydev_correction) == 36);
static_assert(__builtin_offsetof(joydev_correction, type) == 34);

/* The legacy state words: stored and returned; the calibration's x and y shift the 12-byte read. */
struct joydev_legacy_state {
	int32_t timeout, busy, expire_time, time_limit;
	int32_t saved_buttons, saved_x, saved_y;
	int32_t cal_buttons, cal_x, cal_y;
};
static_assert(sizeof(joydev_legacy_state) == 40);
static_assert(__builtin_offsetof(joydev_legacy_state, cal_buttons) == 28);

/* The 12-byte legacy read. */
struct joydev_legacy_read {
	uint32_t buttons;
	int32_t x, y;
};
static_assert(sizeof(joydev_legacy_read) == 12);

/* Joystick requests: type 'j', plus the legacy numbers 1-8. */
constexpr uint32_t joydev_request(uint32_t dir, uint32_t size, uint32_t nr)
{
	return (dir << 29) | (size << 16) | (uint32_t('j') << 8) | nr;
}
constexpr uint32_t JOYDEV_LEGACY_SET_CAL = 1, JOYDEV_LEGACY_GET_CAL = 2,
		   JOYDEV_LEGACY_SET_TIMEOUT = 3, JOYDEV_LEGACY_GET_TIMEOUT = 4,
		   JOYDEV_LEGACY_SET_TIMELIMIT = 5, JOYDEV_LEGACY_GET_TIMELIMIT = 6,
		   JOYDEV_LEGACY_GET_ALL = 7, JOYDEV_LEGACY_SET_ALL = 8;
constexpr uint32_t JOYDEV_GET_VERSION = joydev_request(EVDEV_DIR_READ, 4, 0x01);
constexpr uint32_t JOYDEV_GET_AXES = joydev_request(EVDEV_DIR_READ, 1, 0x11);
constexpr uint32_t JOYDEV_GET_BUTTONS = joydev_request(EVDEV_DIR_READ, 1, 0x12);
constexpr uint32_t JOYDEV_SET_CORR = joydev_request(EVDEV_DIR_WRITE, 36, 0x21);
constexpr uint32_t JOYDEV_GET_CORR = joydev_request(EVDEV_DIR_READ, 36, 0x22);
constexpr uint32_t joydev_get_name(uint32_t n)
{
	return joydev_request(EVDEV_DIR_READ, n, 0x13);
}
constexpr uint32_t joydev_set_axis_list(uint32_t n)
{
	return joydev_request(EVDEV_DIR_WRITE, n, 0x31);
}
constexpr uint32_t joydev_get_axis_list(uint32_t n)
{
	return joydev_request(EVDEV_DIR_READ, n, 0x32);
}
constexpr uint32_t joydev_set_button_list(uint32_t n)
{
	return joydev_request(EVDEV_DIR_WRITE, n, 0x33);
}
constexpr uint32_t joydev_get_button_list(uint32_t n)
{
	return joydev_request(EVDEV_DIR_READ, n, 0x34);
}
static_assert(JOYDEV_GET_VERSION == 0x40046a01 && JOYDEV_GET_AXES == 0x40016a11);
static_assert(JOYDEV_SET_CORR == 0x80246a21 && JOYDEV_GET_CORR == 0x40246a22);

/* A force-feedback effect as uploaded through an event node (44 bytes). */
struct input_ff_envelope {
	uint16_t attack_length, attack_level, fade_length, fade_level;
};
static_assert(sizeof(input_ff_envelope) == 8);

struct input_ff_effect {
	uint16_t type;
	int16_t id;
	uint16_t direction;
	uint16_t trigger_button, trigger_interval;
	uint16_t replay_length, replay_delay;
	uint16_t pad;
	union {
		struct {
			int16_t level;
			input_ff_envelope envelope;
		} constant;
		struct {
			int16_t start_level, end_level;
			input_ff_envelope envelope;
		} ramp;
		struct {
			uint16_t waveform, period;
			int16_t magnitude, offset;
			uint16_t phase;
			input_ff_envelope envelope;
			uint32_t custom_len;
			uint32_t custom_data;
		} periodic;
		struct {
			uint16_t strong_magnitude, weak_magnitude;
		} rumble;
		uint8_t raw[28];
	} u;
};
static_assert(sizeof(input_ff_effect) == 44);
static_assert(__builtin_offsetof(input_ff_effect, replay_length) == 10);
static_assert(__builtin_offsetof(input_ff_effect, u) == 16);
static_assert(__builtin_offsetof(input_ff_effect, u.periodic.magnitude) == 20);
static_assert(__builtin_offsetof(input_ff_effect, u.periodic.envelope) == 26);
static_assert(__builtin_offsetof(input_ff_effect, u.periodic.custom_len) == 36);
static_assert(__builtin_offsetof(input_ff_effect, u.periodic.custom_data) == 40);
static_assert(__builtin_offsetof(input_ff_effect, u.constant.envelope) == 18);
static_assert(__builtin_offsetof(input_ff_effect, u.rumble.weak_magnitude) == 18);

/* Effect types, waveforms and the two settings codes. */
constexpr uint16_t FF_RUMBLE = 0x50, FF_PERIODIC = 0x51, FF_CONSTANT = 0x52, FF_SPRING = 0x53,
		   FF_FRICTION = 0x54, FF_DAMPER = 0x55, FF_INERTIA = 0x56, FF_RAMP = 0x57,
		   FF_EFFECT_MIN = 0x4f, FF_EFFECT_MAX = 0x57, FF_SQUARE = 0x58, FF_TRIANGLE = 0x59,
		   FF_SINE = 0x5a, FF_WAVEFORM_MIN = 0x58, FF_WAVEFORM_MAX = 0x5d, FF_GAIN = 0x60,
		   FF_AUTOCENTER = 0x61, FF_MAX_EFFECTS = FF_GAIN;
constexpr uint32_t EVDEV_UPLOAD_EFFECT = evdev_request(EVDEV_DIR_WRITE, 44, 0x80);
