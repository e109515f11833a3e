/*
 * The records and commands of a GPIO chip's device node and of its line
 * request files, as user programs see them. Every record has a fixed
 * size; fields are in the processor's byte order, 64-bit fields naturally
 * aligned, and padding must be zero (so that the records can grow).
 * Kernel and user programs include this one header; it has no
 * dependencies beyond the compiler's stdint.h.
 */
#pragma once

#include <stdint.h>

constexpr unsigned GPIO_NAME_SIZE = 32;
constexpr unsigned GPIO_LINES_MAX = 64;
constexpr unsigned GPIO_LINE_ATTRS_MAX = 10;

/* Line flags (only bits 0-12 exist). */
constexpr uint64_t GPIO_LINE_FLAG_USED = 0x1;
constexpr uint64_t GPIO_LINE_FLAG_ACTIVE_LOW = 0x2;
constexpr uint64_t GPIO_LINE_FLAG_INPUT = 0x4;
constexpr uint64_t GPIO_LINE_FLAG_OUTPUT = 0x8;
constexpr uint64_t GPIO_LINE_FLAG_EDGE_RISING = 0x10;
constexpr uint64_t GPIO_LINE_FLAG_EDGE_FALLING = 0x20;
constexpr uint64_t GPIO_LINE_FLAG_OPEN_DRAIN = 0x40;
constexpr uint64_t GPIO_LINE_FLAG_OPEN_SOURCE = 0x80;
constexpr uint64_t GPIO_LINE_FLAG_PULL_UP = 0x100;
constexpr uint64_t GPIO_LINE_FLAG_PULL_DOWN = 0x200;
constexpr uint64_t GPIO_LINE_FLAG_PULL_DISABLE = 0x400;
constexpr uint64_t GPIO_LINE_FLAG_CLOCK_REALTIME = 0x800;
constexpr uint64_t GPIO_LINE_FLAG_CLOCK_HARDWARE = 0x1000;

/* Attribute ids. */
constexpr uint32_t GPIO_LINE_ATTR_FLAGS = 1;
constexpr uint32_t GPIO_LINE_ATTR_OUTPUT_VALUES = 2;
constexpr uint32_t GPIO_LINE_ATTR_DEBOUNCE = 3;

/* Edge event ids and line-change types. */
constexpr uint32_t GPIO_EDGE_RISING = 1;
constexpr uint32_t GPIO_EDGE_FALLING = 2;
constexpr uint32_t GPIO_LINE_CHANGED_REQUESTED = 1;
constexpr uint32_t GPIO_LINE_CHANGED_RELEASED = 2;
constexpr uint32_t GPIO_LINE_CHANGED_CONFIG = 3;

/* Commands of the device node. */
constexpr unsigned GPIO_CMD_CHIP_INFO = 0x4044b401;
constexpr unsigned GPIO_CMD_LINE_INFO = 0xc100b405;
constexpr unsigned GPIO_CMD_LINE_INFO_WATCH = 0xc100b406;
constexpr unsigned GPIO_CMD_LINE_INFO_UNWATCH = 0xc004b40c;
constexpr unsigned GPIO_CMD_LINE_REQUEST = 0xc250b407;
/* Commands of a line request file. */
constexpr unsigned GPIO_CMD_GET_VALUES = 0xc010b40e;
constexpr unsigned GPIO_CMD_SET_VALUES = 0xc010b40f;
constexpr unsigned GPIO_CMD_SET_CONFIG = 0xc110b40d;

struct gpio_chip_info {
	char name[GPIO_NAME_SIZE];
	char label[GPIO_NAME_SIZE];
	uint32_t lines;
};
static_assert(sizeof(gpio_chip_info) == 68);
static_assert(__builtin_offsetof(gpio_chip_info, label) == 32);
static_assert(__builtin_offsetof(gpio_chip_info, lines) == 64);

struct gpio_line_attribute {
	uint32_t id;
	uint32_t padding;
	union {
		uint64_t flags;
		uint64_t values;
		uint32_t debounce_period_us; /* the first four bytes */
	};
};
static_assert(sizeof(gpio_line_attribute) == 16);
static_assert(__builtin_offsetof(gpio_line_attribute, padding) == 4);
static_assert(__builtin_offsetof(gpio_line_attribute, flags) == 8);
static_assert(__builtin_offsetof(gpio_line_attribute, debounce_period_us) == 8);

struct gpio_line_info {
	char name[GPIO_NAME_SIZE];
	char consumer[GPIO_NAME_SIZE];
	uint32_t offset;
	uint32_t num_attrs;
	uint64_t flags;
	gpio_line_attribute attrs[GPIO_LINE_ATTRS_MAX];
	uint32_t padding[4];
};
static_assert(sizeof(gpio_line_info) == 256);
static_assert(__builtin_offsetof(gpio_line_info, consumer) == 32);
static_assert(__builtin_offsetof(gpio_line_info, offset) == 64);
static_assert(__builtin_offsetof(gpio_line_info, num_attrs) == 68);
static_assert(__builtin_offsetof(gpio_line_info, flags) == 72);
static_assert(__builtin_offsetof(gpio_line_info, attrs) == 80);
static_assert(__builtin_offsetof(gpio_line_info, padding) == 240);

struct gpio_line_config_attribute {
	gpio_line_attribute attr;
	uint64_t mask;
};
static_assert(sizeof(gpio_line_config_attribute) == 24);
static_assert(__builtin_offsetof(gpio_line_config_attribute, mask) == 16);

struct gpio_line_config {
	uint64_t flags;
	uint32_t num_attrs;
	uint32_t padding[5];
	gpio_line_config_attribute attrs[GPIO_LINE_ATTRS_MAX];
};
static_assert(sizeof(gpio_line_config) == 272);
static_assert(__builtin_offsetof(gpio_line_config, num_attrs) == 8);
static_assert(__builtin_offsetof(gpio_line_config, padding) == 12);
static_assert(__builtin_offsetof(gpio_line_config, attrs) == 32);

struct gpio_line_request {
	uint32_t offsets[GPIO_LINES_MAX];
	char consumer[GPIO_NAME_SIZE];
	gpio_line_config config;
	uint32_t num_lines;
	uint32_t event_buffer_size;
	uint32_t padding[5];
	int32_t fd;
};
static_assert(sizeof(gpio_line_request) == 592);
static_assert(__builtin_offsetof(gpio_line_request, consumer) == 256);
static_assert(__builtin_offsetof(gpio_line_request, config) == 288);
static_assert(__builtin_offsetof(gpio_line_request, num_lines) == 560);
static_assert(__builtin_offsetof(gpio_line_request, event_buffer_size) == 564);
static_assert(__builtin_offsetof(gpio_line_request, padding) == 568);
static_assert(__builtin_offsetof(gpio_line_request, fd) == 588);

struct gpio_line_values {
	uint64_t bits;
	uint64_t mask;
};
static_assert(sizeof(gpio_line_values) == 16);
static_assert(__builtin_offsetof(gpio_line_values, mask) == 8);

struct gpio_line_event {
	uint64_t timestamp_ns;
	uint32_t id;
	uint32_t offset;
	uint32_t seqno;
	uint32_t line_seqno;
	uint32_t padding[6];
};
static_assert(sizeof(gpio_line_event) == 48);
static_assert(__builtin_offsetof(gpio_line_event, id) == 8);
static_assert(__builtin_offsetof(gpio_line_event, offset) == 12);
static_assert(__builtin_offsetof(gpio_line_event, seqno) == 16);
static_assert(__builtin_offsetof(gpio_line_event, line_seqno) == 20);
static_assert(__builtin_offsetof(gpio_line_event, padding) == 24);

struct gpio_line_info_changed {
	gpio_line_info info;
	uint64_t timestamp_ns;
	uint32_t event_type;
	uint32_t padding[5];
};
static_assert(sizeof(gpio_line_info_changed) == 288);
static_assert(__builtin_offsetof(gpio_line_info_changed, timestamp_ns) == 256);
static_assert(__builtin_offsetof(gpio_line_info_changed, event_type) == 264);
static_assert(__builtin_offsetof(gpio_line_info_changed, padding) == 268);
