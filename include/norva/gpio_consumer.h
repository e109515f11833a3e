/*
 * GPIO lines as their consumers see them: a consumer looks its line up by
 * a connection name and an index (the device tree's "NAME-gpios" and
 * "NAME-gpio" properties, or a machine lookup table), claims it with a
 * label and then reads, drives and configures it through its handle.
 *
 * An optional line that was not found is no handle (null), which every
 * call accepts as a line that does nothing. Calls whose names end in
 * "_cansleep" may sleep; the others may run in atomic context on chips
 * that do not sleep. The "raw" calls ignore active low.
 */
#pragma once

#include <norva/errno.h>
#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/types.h>

struct device;
struct fwnode;
struct gpiochip_device;

/* Bit numbers of a line's flag word. */
enum gpio_line_bit : unsigned {
	GPIO_LINE_REQUESTED = 0,
	GPIO_LINE_IS_OUT = 1,
	GPIO_LINE_EXPORTED = 2, /* no setter in this system */
	GPIO_LINE_SYSFS = 3,    /* no setter in this system */
	GPIO_LINE_ACTIVE_LOW = 6,
	GPIO_LINE_OPEN_DRAIN = 7,
	GPIO_LINE_OPEN_SOURCE = 8,
	GPIO_LINE_USED_AS_IRQ = 9,
	GPIO_LINE_IRQ_IS_ENABLED = 10,
	GPIO_LINE_IS_HOGGED = 11,
	GPIO_LINE_TRANSITORY = 12,
	GPIO_LINE_PULL_UP = 13,
	GPIO_LINE_PULL_DOWN = 14,
	GPIO_LINE_BIAS_DISABLE = 15,
	GPIO_LINE_EDGE_RISING = 16,
	GPIO_LINE_EDGE_FALLING = 17,
	GPIO_LINE_EVENT_CLOCK_REALTIME = 18,
	GPIO_LINE_EVENT_CLOCK_HW = 19,
	GPIO_LINE_SHARED = 20, /* no setter in this system */
};

/* The bits a release keeps: direction, interrupt use, transitory and the rest. */
constexpr unsigned long GPIO_LINE_KEPT_ON_RELEASE = 0xfff0163e;

/* A consumer label, replaced as a whole and freed after a grace period. */
struct gpio_line_label {
	rcu_callback rcu; /* its delayed free */
	char text[];
};

/* One line of a chip; its offset is its index in the chip's array. */
struct gpio_line_handle {
	gpiochip_device *gdev;
	unsigned long flags;
	gpio_line_label *label; /* read under the device's desc_srcu */
	const char *name;
	u32 debounce_period_us;
};

/* Line-state notifications (gpiochip_device::line_state_notifier). */
enum gpio_line_state_action : unsigned long {
	GPIO_LINE_STATE_REQUESTED = 1,
	GPIO_LINE_STATE_RELEASED = 2,
	GPIO_LINE_STATE_CONFIG_CHANGED = 3,
};

/* The electrical description of a line, from firmware or a lookup table. */
enum gpio_lookup_flag_bits : u32 {
	GPIO_LOOKUP_ACTIVE_LOW = 0x1,
	GPIO_LOOKUP_OPEN_DRAIN = 0x2,
	GPIO_LOOKUP_OPEN_SOURCE = 0x4,
	GPIO_LOOKUP_TRANSITORY = 0x8,
	GPIO_LOOKUP_PULL_UP = 0x10,
	GPIO_LOOKUP_PULL_DOWN = 0x20,
	GPIO_LOOKUP_PULL_DISABLE = 0x40,
};

/* What a consumer asks for: direction and initial logical level. */
enum gpio_request_flags : u32 {
	GPIO_REQUEST_SET_DIRECTION = 0x1,
	GPIO_REQUEST_OUTPUT = 0x2,
	GPIO_REQUEST_HIGH = 0x4,
	GPIO_REQUEST_OPEN_DRAIN = 0x8,
	GPIO_REQUEST_NONEXCLUSIVE = 0x10,
};
constexpr u32 GPIOD_ASIS = 0;
constexpr u32 GPIOD_IN = 0x1;
constexpr u32 GPIOD_OUT_LOW = 0x3;
constexpr u32 GPIOD_OUT_HIGH = 0x7;
constexpr u32 GPIOD_OUT_LOW_OPEN_DRAIN = 0xb;
constexpr u32 GPIOD_OUT_HIGH_OPEN_DRAIN = 0xf;

/* Bits of devm_gpio_number_request's flags. */
constexpr unsigned long GPIO_NUMBER_INPUT = 0x1;
constexpr unsigned long GPIO_NUMBER_HIGH = 0x2;

/* A hardware number that makes the key of a lookup entry a line name. */
constexpr u16 GPIO_LOOKUP_BY_NAME = 65535;

struct gpio_lookup_entry {
	const char *key; /* a chip label, or a line name */
	u16 hwnum;
	const char *con_id;
	u32 idx;
	u32 flags; /* gpio_lookup_flag_bits */
};

/* A machine lookup table; the entries end with one without key. */
struct gpio_lookup_table {
	list_head list;
	const char *dev_id;
	gpio_lookup_entry table[];
};

extern "C" {
/* Consumer operations: a null handle does nothing and gives 0. */
[[nodiscard]] int gpiod_get_value(const gpio_line_handle *h);
[[nodiscard]] int gpiod_get_value_cansleep(const gpio_line_handle *h);
[[nodiscard]] int gpiod_get_raw_value(const gpio_line_handle *h);
[[nodiscard]] int gpiod_get_raw_value_cansleep(const gpio_line_handle *h);
int gpiod_set_value(gpio_line_handle *h, int value);
int gpiod_set_value_cansleep(gpio_line_handle *h, int value);
int gpiod_set_raw_value(gpio_line_handle *h, int value);
int gpiod_set_raw_value_cansleep(gpio_line_handle *h, int value);
[[nodiscard]] int gpiod_get_direction(gpio_line_handle *h);
[[nodiscard]] int gpiod_direction_input(gpio_line_handle *h);
[[nodiscard]] int gpiod_direction_output(gpio_line_handle *h, int value);
[[nodiscard]] int gpiod_direction_output_raw(gpio_line_handle *h, int value);
[[nodiscard]] int gpiod_set_config(gpio_line_handle *h, unsigned long config);
[[nodiscard]] int gpiod_set_debounce_period(gpio_line_handle *h, unsigned microseconds);
[[nodiscard]] int gpiod_set_transitory(gpio_line_handle *h, bool transitory);
void gpiod_toggle_active_low(gpio_line_handle *h);
[[nodiscard]] int gpiod_set_consumer_name(gpio_line_handle *h, const char *name);
bool gpiod_is_active_low(const gpio_line_handle *h);
bool gpiod_cansleep(const gpio_line_handle *h);
bool gpiod_drive_is_single_ended(const gpio_line_handle *h);
[[nodiscard]] int gpiod_to_irq(const gpio_line_handle *h);
[[nodiscard]] int gpiod_request(gpio_line_handle *h, const char *label);
void gpiod_free(gpio_line_handle *h);
void gpiod_put(gpio_line_handle *h);
int gpiod_global_number(const gpio_line_handle *h);
unsigned gpiod_hw_offset(const gpio_line_handle *h);

/* Several lines at once, grouped into runs of one chip; values is a bitmap over the handles. */
[[nodiscard]] int gpiod_read_lines(bool raw, bool can_sleep, unsigned count,
				   gpio_line_handle **handles, unsigned long *values);
[[nodiscard]] int gpiod_write_lines(bool raw, bool can_sleep, unsigned count,
				    gpio_line_handle **handles, unsigned long *values);

/* Lookup and claim. */
gpio_line_handle *gpiod_line_get(device *dev, const char *con_id, unsigned idx, u32 flags);
gpio_line_handle *gpiod_get(device *dev, const char *con_id, u32 flags);
gpio_line_handle *gpiod_line_get_optional(device *dev, const char *con_id, unsigned idx, u32 flags);
gpio_line_handle *gpiod_get_optional(device *dev, const char *con_id, u32 flags);
gpio_line_handle *fwnode_gpiod_get_index(fwnode *node, const char *con_id, unsigned idx, u32 flags,
					 const char *label);
gpio_line_handle *devm_gpiod_line_get(device *dev, const char *con_id, unsigned idx, u32 flags);
gpio_line_handle *devm_gpiod_get(device *dev, const char *con_id, u32 flags);
gpio_line_handle *devm_gpiod_line_get_optional(device *dev, const char *con_id, unsigned idx,
					       u32 flags);
gpio_line_handle *devm_gpiod_get_optional(device *dev, const char *con_id, u32 flags);
gpio_line_handle *devm_fwnode_line_get(device *dev, fwnode *node, const char *con_id, unsigned idx,
				       u32 flags, const char *label);
void devm_gpiod_detach(device *dev, gpio_line_handle *h);
[[nodiscard]] int gpiod_line_count(device *dev, const char *con_id);

/* Machine lookup tables (no component of this system adds one). */
void gpiod_add_lookup_table(gpio_lookup_table *table);
void gpiod_remove_lookup_table(gpio_lookup_table *table);

/* Lines by global number, for drivers that still name them so. */
gpio_line_handle *gpio_number_to_line(unsigned number);
[[nodiscard]] int gpio_number_request(unsigned number, const char *label);
void gpio_number_free(unsigned number);
[[nodiscard]] int devm_gpio_number_request(device *dev, unsigned number, unsigned long flags,
					   const char *label);

/* The first line with the name, over the chips in number order. */
gpio_line_handle *gpio_line_by_name(const char *name);
}
