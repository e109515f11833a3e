/*
 * What the parts of the GPIO core share: the registry of devices, the
 * guard that holds a device's chip for the length of a call, the line
 * messages, and the entry points one part offers another (lookup and hogs,
 * the character device, the interrupt side).
 */
#pragma once

#include <norva/bitmap.h>
#include <norva/gpio_consumer.h>
#include <norva/gpio_driver.h>
#include <norva/idr.h>
#include <norva/mutex.h>
#include <norva/srcu.h>

struct file_ops;
struct gpio_line_event;
struct kfifo;
struct of_node;

extern "C" {
/* The registered devices in base order: read under the SRCU domain, changed under the mutex. */
extern list_head gpio_device_registry;
extern srcu_struct gpio_device_registry_srcu;
extern mutex gpio_device_registry_lock;
extern ida gpio_device_numbers;
extern dev_number gpio_chrdev_base;
extern bool gpio_core_ready;

/* The core's start-up step (core level): the bus, the stub driver and the region. */
[[nodiscard]] int gpiolib_start(void);

/* Claims and releases without module pinning or device references. */
[[nodiscard]] int gpiod_claim_line(gpio_line_handle *h, const char *label);
void gpiod_release_line(gpio_line_handle *h);
/* Stores a copy of the label (none: "?"): 0 or -ENOMEM. */
[[nodiscard]] int gpiod_store_label(gpio_line_handle *h, const char *label);
/* The label the line-info and messages show; copies into buf (size bytes). */
bool gpiod_label_copy(const gpio_line_handle *h, char *buf, size_t size);

[[nodiscard]] int gpiod_direction_input_nonotify(gpio_line_handle *h);
[[nodiscard]] int gpiod_direction_output_nonotify(gpio_line_handle *h, int value);
[[nodiscard]] int gpiod_direction_output_raw_commit(gpio_line_handle *h, int value);
[[nodiscard]] int gpiod_apply_pin_config(gpio_line_handle *h, gpio_pin_config config);
[[nodiscard]] int gpiod_set_config_nonotify(gpio_line_handle *h, gpio_pin_config config);
void gpiod_notify_line_state(gpio_line_handle *h, unsigned long action);

/* Lookup side: device-tree set-up of a chip, hogs and their removal. */
[[nodiscard]] int of_gpiochip_setup(gpio_chip *gc);
[[nodiscard]] int gpiochip_add_hog(gpio_chip *gc, fwnode *node);
void gpiochip_release_hogs(gpio_chip *gc);
void of_gpiochip_clear_hogs(gpio_chip *gc);
/* Converts a device-tree flag cell into lookup flags. */
u32 of_gpio_flags_to_lookup(u32 cell);
/* The claim-and-configure steps shared by lookups and a driver's own lines. */
[[nodiscard]] int gpiod_apply_lookup_flags(gpio_line_handle *h, const char *con_id,
					   u32 lookup_flags, u32 request_flags);

/* The character device: publishing and unpublishing a device's node. */
[[nodiscard]] int gpiochip_chardev_publish(gpiochip_device *gdev);
void gpiochip_chardev_unpublish(gpiochip_device *gdev);
/* The operations of a device node. */
extern const file_ops *const gpio_chardev_ops;
/* A request's event queue: the events it holds for a requested size (0: 16 a line). */
u32 gpio_event_queue_capacity(u32 requested, u32 num_lines);
/*
 * Appends an event to a ring of at least capacity events, dropping the
 * oldest when capacity are queued: true when none was dropped.
 */
bool gpio_event_queue_push(kfifo *events, u32 capacity, const gpio_line_event *le);

/* The interrupt side, called by registration and removal. */
[[nodiscard]] int gpiochip_irq_valid_mask_setup(gpio_chip *gc);
[[nodiscard]] int gpiochip_irq_hw_setup(gpio_chip *gc);
[[nodiscard]] int gpiochip_irq_domain_setup(gpio_chip *gc, const void *lock_class,
					    const void *request_class);
void gpiochip_irq_teardown(gpio_chip *gc);
void gpiochip_irq_free_valid_mask(gpio_chip *gc);
void gpiochip_free_line_irq_handlers(gpiochip_device *gdev);
}

/* Holds a device's chip for the length of a scope: none once it is removed. */
class gpio_chip_guard
{
	gpiochip_device *gdev_;
	int idx_;

public:
	gpio_chip *gc;

	explicit gpio_chip_guard(gpiochip_device *gdev)
	    : gdev_(gdev), idx_(srcu_read_lock(&gdev->srcu)), gc(load_once(gdev->chip))
	{
	}
	explicit gpio_chip_guard(const gpio_line_handle *h) : gpio_chip_guard(h->gdev) {}
	~gpio_chip_guard() { srcu_read_unlock(&gdev_->srcu, idx_); }
	gpio_chip_guard(const gpio_chip_guard &) = delete;
	gpio_chip_guard &operator=(const gpio_chip_guard &) = delete;
};

static inline unsigned gpio_line_offset(const gpio_line_handle *h)
{
	return unsigned(h - h->gdev->descs);
}

static inline bool gpio_line_test(const gpio_line_handle *h, unsigned bit)
{
	return test_bit(bit, &h->flags);
}

/* Messages about a line: "gpio-N (label): " and the text. */
__printf(3, 4) void gpiod_message(const char *level, const gpio_line_handle *h, const char *fmt,
				  ...);
/* Messages about a chip: "(label): " and the text, on the GPIO device. */
__printf(3, 4) void gpiochip_message(const char *level, const gpio_chip *gc, const char *fmt, ...);
