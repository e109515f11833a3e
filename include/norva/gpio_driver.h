/*
 * GPIO controllers as their drivers describe them: the gpio_chip record a
 * driver fills (callbacks, numbering, names, its interrupt part and the
 * device-tree translation), the registration that turns it into a
 * gpiochip_device, and the controller-side helpers (own lines, interrupt
 * hooks, the generic memory-mapped chip's extension).
 */
#pragma once

#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/irq.h>
#include <norva/list.h>
#include <norva/notifier.h>
#include <norva/spinlock.h>
#include <norva/srcu.h>
#include <norva/types.h>

struct fwnode;
struct gpio_chip;
struct gpio_line_handle;
struct gpiochip_device;
struct irq_domain;
struct module;
struct of_reference_args;
struct workqueue;

/* A packed line configuration: the parameter code in bits 0-7, its argument above. */
typedef unsigned long gpio_pin_config;

enum gpio_pin_param : u32 {
	GPIO_PIN_PULL_DISABLE = 1,
	GPIO_PIN_PULL_DOWN = 3,
	GPIO_PIN_PULL_UP = 5,
	GPIO_PIN_OPEN_DRAIN = 6,
	GPIO_PIN_OPEN_SOURCE = 7,
	GPIO_PIN_PUSH_PULL = 8,
	GPIO_PIN_DEBOUNCE = 11,
	GPIO_PIN_PERSIST = 22,
};

constexpr gpio_pin_config gpio_pin_config_pack(u32 param, u32 argument)
{
	return gpio_pin_config(param & 0xff) | gpio_pin_config(argument) << 8;
}
constexpr u32 gpio_pin_config_param(gpio_pin_config c)
{
	return u32(c & 0xff);
}
constexpr u32 gpio_pin_config_argument(gpio_pin_config c)
{
	return u32(c >> 8);
}

/* The most lines a chip has for which multi-line calls keep their bitmaps on the stack. */
constexpr unsigned GPIO_FAST_PATH_LINES = 512;
/* The first number given to a chip that asks for a dynamic base. */
constexpr int GPIO_DYNAMIC_BASE = 512;

/* The interrupt side of a chip (none: irq chip empty, nothing is done). */
struct gpio_chip_irq_part {
	irq_chip *chip;
	irq_domain *domain;
	irq_flow_handler_t handler;
	u32 default_type;
	const void *lock_class;
	const void *request_class;
	irq_flow_handler_t parent_handler;
	/* One pointer, or an array of one per parent when per_parent_data is set. */
	void *parent_handler_data;
	unsigned num_parents;
	unsigned *parents;
	unsigned *parent_map; /* not used by this system */
	bool threaded;
	bool per_parent_data;
	bool initialized;
	bool domain_external;
	int (*init_hw)(gpio_chip *gc);
	void (*fill_valid_mask)(gpio_chip *gc, unsigned long *valid, unsigned ngpio);
	unsigned long *valid_mask;
	unsigned first;
	/* A mutable irq_chip's callbacks, replaced by the core's hooks. */
	void (*saved_enable)(irq_data *d);
	void (*saved_disable)(irq_data *d);
	void (*saved_unmask)(irq_data *d);
	void (*saved_mask)(irq_data *d);
};

struct gpio_chip {
	const char *label;
	gpiochip_device *gpiodev;
	device *parent;
	fwnode *fwnode;
	module *owner;

	int (*request)(gpio_chip *gc, unsigned offset);
	void (*free)(gpio_chip *gc, unsigned offset);
	/* 0 output, 1 input, or a negative error. */
	int (*read_direction)(gpio_chip *gc, unsigned offset);
	int (*direction_input)(gpio_chip *gc, unsigned offset);
	int (*direction_output)(gpio_chip *gc, unsigned offset, int level);
	int (*get)(gpio_chip *gc, unsigned offset);
	int (*read_lines)(gpio_chip *gc, unsigned long *mask, unsigned long *bits);
	int (*set)(gpio_chip *gc, unsigned offset, int level);
	int (*write_lines)(gpio_chip *gc, unsigned long *mask, unsigned long *bits);
	/* 0, -ENOTSUPP when the parameter is not supported, or another error. */
	int (*apply_config)(gpio_chip *gc, unsigned offset, gpio_pin_config config);
	/* The interrupt number of a line, 0 for none. */
	int (*to_irq)(gpio_chip *gc, unsigned offset);
	int (*fill_valid_mask)(gpio_chip *gc, unsigned long *valid, unsigned ngpio);
	int (*add_pin_range_hook)(gpio_chip *gc);

	int base; /* negative: a dynamic base, written back at registration */
	u16 ngpio;
	u16 offset; /* the first "gpio-line-names" entry of this chip */
	const char *const *names;
	bool can_sleep;

	gpio_chip_irq_part irq;

	/* Device-tree translation. */
	unsigned of_gpio_n_cells;
	int (*of_node_instance_match)(gpio_chip *gc, unsigned instance);
	/* The offset of a specifier (its flag cell into *flags), or a negative error. */
	int (*of_xlate)(gpio_chip *gc, const of_reference_args *args, u32 *flags);

	/* The generic memory-mapped chip. */
	u32 (*mmio_read)(volatile void *reg);
	void (*mmio_write)(volatile void *reg, u32 value);
	bool mmio_bits_reversed;
	volatile void *mmio_data, *mmio_set, *mmio_clear, *mmio_dir_out, *mmio_dir_in;
	bool mmio_dir_unreadable;
	bool mmio_pinctrl;
	unsigned mmio_width; /* in bits */
	unsigned long out_shadow;
	unsigned long dir_shadow; /* bit set: output */
	spinlock mmio_lock;
};

/* One registered chip. */
struct gpiochip_device {
	device dev;
	cdev chrdev;
	int id;
	module *owner;
	gpio_chip *chip; /* read under srcu; none after removal */
	gpio_line_handle *descs;
	unsigned long *valid_mask;
	srcu_struct desc_srcu;
	unsigned base;
	u16 ngpio;
	bool can_sleep;
	const char *label;
	void *data;
	list_head list;
	notifier_chain_raw line_state_notifier; /* called with interrupts disabled */
	workqueue *line_state_wq;
	notifier_chain_blocking device_notifier;
	srcu_struct srcu;
};

static inline gpiochip_device *to_gpiochip_device(device *dev)
{
	return record_of(dev, gpiochip_device, dev);
}

extern "C" {
extern const bus_type gpio_bus_type;

[[nodiscard]] int gpiochip_add_data_with_key(gpio_chip *gc, void *data, const void *lock_class,
					     const void *request_class);
static inline int gpiochip_add_data(gpio_chip *gc, void *data)
{
	return gpiochip_add_data_with_key(gc, data, nullptr, nullptr);
}
[[nodiscard]] int devm_gpiochip_register(device *dev, gpio_chip *gc, void *data,
					 const void *lock_class, const void *request_class);
void gpiochip_remove(gpio_chip *gc);
void *gpiochip_get_data(gpio_chip *gc);
bool gpiochip_line_valid(const gpio_chip *gc, unsigned offset);
gpio_line_handle *gpiochip_line_handle(gpio_chip *gc, unsigned offset);
/* The chip's line count from "ngpios" of its node (else its parent's): 0 or an error. */
[[nodiscard]] int gpiochip_read_line_count(gpio_chip *gc);

/* Searches of the registered devices; each found device carries a reference. */
gpiochip_device *gpiochip_device_find(const void *data,
				      int (*match)(gpio_chip *gc, const void *data));
gpiochip_device *gpiochip_device_find_by_label(const char *label);
gpiochip_device *gpiochip_device_find_by_fwnode(const fwnode *node);
gpiochip_device *gpiochip_device_get(gpiochip_device *gdev);
void gpiochip_device_put(gpiochip_device *gdev);
gpio_line_handle *gpio_device_line_handle(gpiochip_device *gdev, unsigned offset);

/* Lines a driver claims for itself (lookup flags and request flags as for consumers). */
gpio_line_handle *gpiochip_request_own_line(gpio_chip *gc, unsigned offset, const char *label,
					    u32 lookup_flags, u32 request_flags);
void gpiochip_free_own_line(gpio_line_handle *h);

/* The interrupt side. */
[[nodiscard]] int gpiochip_lock_as_irq(gpio_chip *gc, unsigned offset);
void gpiochip_unlock_line_irq(gpio_chip *gc, unsigned offset);
[[nodiscard]] int gpiochip_reserve_line_irq(gpio_chip *gc, unsigned offset);
void gpiochip_unreserve_line_irq(gpio_chip *gc, unsigned offset);
[[nodiscard]] int gpiochip_irq_reserve_hook(irq_data *d);
void gpiochip_irq_unreserve_hook(irq_data *d);
void gpiochip_line_irq_enabled(gpio_chip *gc, unsigned offset);
void gpiochip_line_irq_disabled(gpio_chip *gc, unsigned offset);
[[nodiscard]] int gpiochip_line_to_irq(gpio_chip *gc, unsigned offset);

/* Pin controllers: this system has none. */
[[nodiscard]] int gpiochip_pinctrl_request(gpio_chip *gc, unsigned offset);
void gpiochip_pinctrl_free(gpio_chip *gc, unsigned offset);
}

/* The generic memory-mapped chip. */
enum gpio_mmio_flag : unsigned long {
	GPIO_MMIO_BITS_REVERSED = 0x1,
	GPIO_MMIO_SET_UNREADABLE = 0x2,
	GPIO_MMIO_DIR_UNREADABLE = 0x4,
	GPIO_MMIO_BIG_ENDIAN = 0x8,
	GPIO_MMIO_READ_OUTPUT_FROM_SET = 0x10,
	GPIO_MMIO_NO_OUTPUT = 0x20,
	GPIO_MMIO_DIR_BEFORE_VALUE = 0x40,
	GPIO_MMIO_PINCTRL_BACKED = 0x80,
	GPIO_MMIO_NO_INPUT = 0x100,
};

struct gpio_mmio_init_params {
	device *dev;
	unsigned long size; /* register width in bytes */
	volatile void *data;
	volatile void *set;
	volatile void *clear;
	volatile void *dir_out;
	volatile void *dir_in;
	unsigned long flags; /* gpio_mmio_flag bits */
};

extern "C" {
[[nodiscard]] int gpio_mmio_chip_init(gpio_chip *gc, const gpio_mmio_init_params *params);
[[nodiscard]] int gpio_mmio_request(gpio_chip *gc, unsigned offset);
}
