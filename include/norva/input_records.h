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
