/*
 * The GPIO core's registry: chips become gpiochip_devices with a base in
 * one ordered number space, named lines, a valid mask, hogs, interrupt
 * support and a device node; removal makes a device numb (its chip gone,
 * its lines answering -ENODEV) until the last reference goes. Also the
 * bus "gpio", its stub driver, the character region and the searches.
 */
#include <norva/cdev.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/interrupt.h>
#include <norva/mm_helpers.h>
#include <norva/module.h>
#include <norva/of.h>
#include <norva/printk.h>
#include <norva/property.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/workqueue.h>

#include "internal.h"

extern "C" {
// Registered chips, kept sorted by base with no two number ranges overlapping. Adding and removing
// hold gpio_device_registry_lock; the searches walk the list inside a gpio_device_registry_srcu
// read section, so whoever unlinks a device waits for that SRCU before letting go of it.
constinit LIST_HEAD(gpio_device_registry);
constinit srcu_struct gpio_device_registry_srcu = {};
constinit DEFINE_MUTEX(gpio_device_registry_lock);
constinit ida gpio_device_numbers = IDA_INIT(gpio_device_numbers);
constinit dev_number gpio_chrdev_base;
// False until gpiolib_start has the bus, the stub driver and the character region. Chips added
// earlier are listed but get no device node until then.
constinit bool gpio_core_ready;
}

namespace
{

constexpr unsigned GPIO_CHRDEV_MINORS = 256;

void message_va(const char *level, const device *dev, const char *prefix, const char *fmt,
		va_list args)
{
	// The nested format needs a pointer to a va_list. Where va_list is an array type, a parameter
	// of that type has decayed to a pointer and its address has the wrong type, so a local copy is
	// passed instead.
	va_list copy;
	va_copy(copy, args);
	format_with_args nested = {fmt, &copy};
	if (dev)
		_dev_printk(level, dev, "%s%pV", prefix, &nested);
	else
		_printk("%s%s%pV", level, prefix, &nested);
	va_end(copy);
}

// Runs when the last reference to the device goes, which can be long after gpiochip_remove if a
// file or a search still holds one. It also cleans up after an add that failed part-way, so the
// label, the handles and the workqueue may still be null here.
void gpiochip_device_release(device *dev)
{
	gpiochip_device *gdev = to_gpiochip_device(dev);
	// Readers of line labels must be finished before the handles are freed below.
	synchronize_srcu(&gdev->desc_srcu);
	cleanup_srcu_struct(&gdev->desc_srcu);
	if (gdev->line_state_wq)
		destroy_workqueue(gdev->line_state_wq);
	// The number is given back only now, so a new chip cannot take the name of a removed one that
	// is still referenced.
	ida_free(&gpio_device_numbers, unsigned(gdev->id));
	kfree(gdev->label);
	kfree(gdev->descs);
	cleanup_srcu_struct(&gdev->srcu);
	kfree(gdev);
}

const device_type gpio_chip_device_type = {
    .name = "gpio_chip",
    .groups = nullptr,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = gpiochip_device_release,
    .pm = nullptr,
    .lock_parent = 0,
};

// The chip's own firmware node wins; without one the parent's node is borrowed, and without a
// parent the result is null.
fwnode *gpiochip_fwnode(const gpio_chip *gc)
{
	if (gc->fwnode)
		return gc->fwnode;
	return gc->parent ? gc->parent->fwnode : nullptr;
}

/* A dynamic base: the first gap of ngpio numbers from 512 on. */
int gpiochip_find_base_unlocked(u16 ngpio) REQUIRES(gpio_device_registry_lock)
{
	unsigned base = GPIO_DYNAMIC_BASE;
	gpiochip_device *gdev;
	list_for_each_entry(gdev, &gpio_device_registry, list)
	{
		if (gdev->base >= base + ngpio)
			break;
		base = gdev->base + gdev->ngpio;
		// Devices with static bases below the dynamic area must not pull the candidate down: one
		// at 0..31 would give 32, which is raised again.
		if (base < unsigned(GPIO_DYNAMIC_BASE))
			base = GPIO_DYNAMIC_BASE;
	}
	// Bases are handed out as int with negative values meaning errors, so the whole range has to
	// stay below S32_MAX. Subtracting on the right keeps the test itself from wrapping.
	if (base > unsigned(S32_MAX) - ngpio) {
		pr_err("%s: cannot find free range\n", "gpiochip_find_base_unlocked");
		return -ENOSPC;
	}
	return int(base);
}

/* Inserts in base order; -EBUSY when the range overlaps a registered one. */
int gpiochip_registry_insert(gpiochip_device *gdev) REQUIRES(gpio_device_registry_lock)
{
	list_head *head = &gpio_device_registry;
	u64 start = gdev->base, end = u64(gdev->base) + gdev->ngpio;
	if (list_empty(head)) {
		list_add_tail(&gdev->list, head);
		return 0;
	}
	auto *first = list_first_entry(head, gpiochip_device, list);
	if (end <= first->base) {
		list_add(&gdev->list, head);
		return 0;
	}
	auto *last = list_last_entry(head, gpiochip_device, list);
	if (start >= u64(last->base) + last->ngpio) {
		list_add_tail(&gdev->list, head);
		return 0;
	}
	for (list_head *p = first->list.next; p != head; p = p->next) {
		auto *prev = list_entry(p->prev, gpiochip_device, list);
		auto *next = list_entry(p, gpiochip_device, list);
		if (start >= u64(prev->base) + prev->ngpio && end <= next->base) {
			list_add(&gdev->list, &prev->list);
			return 0;
		}
	}
	return -EBUSY;
}

// The names are borrowed from the chip, not copied. A collision only warns, and the search runs
// before any of this chip's names are stored, so the chip is compared with the other devices and
// not with itself.
void gpiochip_set_line_names_from_chip(gpio_chip *gc)
{
	gpiochip_device *gdev = gc->gpiodev;
	if (!gc->names)
		return;
	for (unsigned i = 0; i < gdev->ngpio; i++) {
		if (!gc->names[i])
			continue;
		gpio_line_handle *other = gpio_line_by_name(gc->names[i]);
		if (other)
			dev_warn(&gdev->dev, "Detected name collision for GPIO name '%s'\n",
				 gc->names[i]);
	}
	for (unsigned i = 0; i < gdev->ngpio; i++)
		gdev->descs[i].name = gc->names[i];
}

int gpiochip_set_line_names_from_firmware(gpio_chip *gc)
{
	gpiochip_device *gdev = gc->gpiodev;
	fwnode *node = gpiochip_fwnode(gc);
	int count = fwnode_property_read_strings(node, "gpio-line-names", nullptr, 0);
	if (count <= 0)
		return 0;
	if (count <= gc->offset) {
		dev_warn(&gdev->dev,
			 "gpio-line-names too short (length %d), cannot map names for the "
			 "gpiochip at offset %u\n",
			 count, unsigned(gc->offset));
		return 0;
	}
	auto **names =
	    static_cast<const char **>(kcalloc(unsigned(count), sizeof(char *), GFP_KERNEL));
	if (!names)
		return -ENOMEM;
	int ret = fwnode_property_read_strings(node, "gpio-line-names", names, size_t(count));
	if (ret < 0) {
		dev_warn(&gdev->dev, "failed to read GPIO line names\n");
		kfree(names);
		return ret;
	}
	unsigned avail = unsigned(count) - gc->offset;
	unsigned n = avail < gdev->ngpio ? avail : gdev->ngpio;
	for (unsigned i = 0; i < n; i++) {
		const char *name = names[gc->offset + i];
		if (name && *name)
			gdev->descs[i].name = name;
	}
	// Only the array of pointers is freed; the strings belong to the firmware node and the handles
	// go on pointing at them.
	kfree(names);
	return 0;
}

// Leaves valid_mask null when nothing restricts the lines, which gpiochip_line_valid reads as all
// valid. On an error the mask may already be allocated; the caller frees it.
int gpiochip_valid_mask_setup(gpio_chip *gc)
{
	gpiochip_device *gdev = gc->gpiodev;
	fwnode *node = gpiochip_fwnode(gc);
	int words = fwnode_read_int_array(node, "gpio-reserved-ranges", 4, nullptr, 0);
	// The property is a list of start and count pairs, so an odd number of words is ignored as a
	// whole.
	bool ranges = words > 0 && !(words % 2);
	if (!ranges && !gc->fill_valid_mask)
		return 0;
	gdev->valid_mask = bitmap_allocate(gdev->ngpio, GFP_KERNEL);
	if (!gdev->valid_mask)
		return -ENOMEM;
	// Every line starts valid and the reserved ranges are cut out: with 8 lines, the pair 2, 3
	// clears bits 2, 3 and 4.
	bitmap_fill(gdev->valid_mask, gdev->ngpio);
	if (ranges) {
		auto *pairs = static_cast<u32 *>(kcalloc(unsigned(words), sizeof(u32), GFP_KERNEL));
		if (!pairs)
			return -ENOMEM;
		int ret = fwnode_property_read_u32_array(node, "gpio-reserved-ranges", pairs,
							 size_t(words));
		if (!ret) {
			for (int i = words - 2; i >= 0; i -= 2) {
				u32 start = pairs[i], count = pairs[i + 1];
				// Skips ranges that leave the chip; the last test catches a start plus count that
				// wraps around 32 bits.
				if (start >= gdev->ngpio || start + count > gdev->ngpio ||
				    start + count < start)
					continue;
				bitmap_clear(gdev->valid_mask, start, count);
			}
		}
		kfree(pairs);
	}
	// The chip's hook comes last, so it sees the reserved ranges already cleared and has the final
	// say.
	if (gc->fill_valid_mask)
		return gc->fill_valid_mask(gc, gdev->valid_mask, gdev->ngpio);
	return 0;
}

// Adds a hog for each child node marked "gpio-hog". Device-tree children already flagged as
// populated are skipped, and the flag is set only after the hog was added, so a child is not
// hogged twice.
int gpiochip_hog_children(gpio_chip *gc)
{
	fwnode *node = gpiochip_fwnode(gc);
	if (!node)
		return 0;
	for (fwnode *child = fwnode_child_next(node, nullptr); child;
	     child = fwnode_child_next(node, child)) {
		if (!fwnode_property_present(child, "gpio-hog"))
			continue;
		of_node *np = to_of_node(child);
		if (np && of_node_flag_test(np, OF_NODE_POPULATED))
			continue;
		int ret = gpiochip_add_hog(gc, child);
		if (ret) {
			// Leaving the walk early keeps the reference it holds on the current child, so it is
			// dropped by hand.
			fwnode_handle_put(child);
			return ret;
		}
		if (np)
			set_bit(OF_NODE_POPULATED, &np->flags);
	}
	return 0;
}

/* Publishes the device: the character device and the device in the settings tree. */
int gpiochip_device_publish(gpiochip_device *gdev)
{
	fwnode *node = gdev->dev.fwnode;
	// The flag is cleared only while no device owns the node; a node borrowed from a parent that
	// already owns it is left alone.
	if (node && !node->dev)
		__atomic_fetch_and(&node->flags, u8(~FWNODE_PROVIDER_READY), __ATOMIC_RELAXED);
	return gpiochip_chardev_publish(gdev);
}

void devm_gpio_chip_release(void *chip)
{
	gpiochip_remove(static_cast<gpio_chip *>(chip));
}

/* The stub driver binds a GPIO device that is its node's own device. */
int gpio_bus_match(device *dev, const driver *)
{
	fwnode *node = dev->fwnode;
	return !node || node->dev == dev;
}

constinit driver gpio_stub_drv = {
    .name = "gpio_stub_drv",
    .bus = &gpio_bus_type,
    .owner = nullptr,
    .mod_name = nullptr,
    .suppress_bind_attrs = 0,
    .probe_type = 0,
    .of_match_table = nullptr,
    .acpi_match_table = nullptr,
    .probe = nullptr,
    .sync_state = nullptr,
    .remove = nullptr,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .groups = nullptr,
    .dev_groups = nullptr,
    .pm = nullptr,
    .coredump = nullptr,
    .reg = nullptr,
    .post_unbind = nullptr,
};

// Chips without a label never match.
int match_label(gpio_chip *gc, const void *label)
{
	return gc->label && !strcmp(gc->label, static_cast<const char *>(label));
}

// Also accepts the secondary node, so a chip can be found by either of its two firmware nodes.
int match_fwnode(gpio_chip *gc, const void *node)
{
	fwnode *own = gc->gpiodev->dev.fwnode;
	auto *wanted = static_cast<const fwnode *>(node);
	if (!own || is_error_ptr(own))
		return 0;
	return own == wanted || (own->secondary && own->secondary == wanted);
}

int gpiolib_start_step(void)
{
	return gpiolib_start();
}
core_initcall(gpiolib_start_step);

} // namespace

// The prefix holds the global number and the label, for example "gpio-515 (held): "; when the
// label cannot be copied a "?" stands in for it.
void gpiod_message(const char *level, const gpio_line_handle *h, const char *fmt, ...)
{
	char label[32];
	if (!gpiod_label_copy(h, label, sizeof(label)))
		(void)strscpy(label, "?");
	char prefix[64];
	snprintf(prefix, sizeof(prefix), "gpio-%d (%s): ", gpiod_global_number(h), label);
	va_list ap;
	va_start(ap, fmt);
	message_va(level, nullptr, prefix, fmt, ap);
	va_end(ap);
}

void gpiochip_message(const char *level, const gpio_chip *gc, const char *fmt, ...)
{
	char prefix[64];
	snprintf(prefix, sizeof(prefix), "(%s): ", gc->label ? gc->label : "unknown");
	va_list ap;
	va_start(ap, fmt);
	// Before gpiodev is set, or after a failed add has reset it, the message goes out without a
	// device.
	const device *dev = gc->gpiodev ? &gc->gpiodev->dev : nullptr;
	message_va(level, dev, prefix, fmt, ap);
	va_end(ap);
}

extern "C" {

const bus_type gpio_bus_type = {
    .name = "gpio",
    .dev_name = nullptr,
    .bus_groups = nullptr,
    .dev_groups = nullptr,
    .drv_groups = nullptr,
    .match = gpio_bus_match,
    .uevent = nullptr,
    .probe = nullptr,
    .sync_state = nullptr,
    .remove = nullptr,
    .shutdown = nullptr,
    .reserved11 = nullptr,
    .online = nullptr,
    .offline = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .reserved16 = nullptr,
    .dma_configure = nullptr,
    .dma_cleanup = nullptr,
    .pm = nullptr,
    .driver_override = 0,
};

// A count already set by the driver is kept and the firmware is not asked. Otherwise "ngpios" is
// read; a property that is present but empty leaves the count at zero and ends in -EINVAL, like an
// explicit zero.
int gpiochip_read_line_count(gpio_chip *gc)
{
	if (gc->ngpio)
		return 0;
	u32 count = 0;
	fwnode *node = gpiochip_fwnode(gc);
	int n = fwnode_read_int_array(node, "ngpios", 4, nullptr, 0);
	if (n == 0) {
		/* present without a value */
	} else {
		int ret = fwnode_property_read_u32_array(node, "ngpios", &count, 1);
		if (ret)
			return ret;
	}
	if (!count) {
		if (gc->gpiodev)
			dev_err(&gc->gpiodev->dev, "tried to insert a GPIO chip with zero lines\n");
		return -EINVAL;
	}
	if (count > GPIO_FAST_PATH_LINES && gc->gpiodev)
		dev_warn(&gc->gpiodev->dev, "line cnt %u is greater than fast path cnt %u\n", count,
			 GPIO_FAST_PATH_LINES);
	gc->ngpio = u16(count);
	return 0;
}

// Builds the gpiochip_device in numbered steps, each failure jumping to the label that undoes the
// steps before it. On success the chip holds the first reference, which gpiochip_remove drops. On
// failure gc->gpiodev is null again and the chip stays with the caller.
int gpiochip_add_data_with_key(gpio_chip *gc, void *data, const void *lock_class,
			       const void *request_class)
{
	int ret;
	bool listed = false, device_ready = false;
	auto *gdev = static_cast<gpiochip_device *>(kzalloc(sizeof(gpiochip_device), GFP_KERNEL));
	if (!gdev) {
		ret = -ENOMEM;
		goto report;
	}
	gdev->data = data;
	// Set early because the helpers below reach the device through the chip.
	gc->gpiodev = gdev;
	ret = ida_alloc(&gpio_device_numbers, GFP_KERNEL);
	if (ret < 0)
		goto free_gdev;
	gdev->id = ret;
	(void)init_srcu_struct_generic(&gdev->srcu, "gpio device", nullptr);
	(void)init_srcu_struct_generic(&gdev->desc_srcu, "gpio device labels", nullptr);
	gdev->chip = gc;
	ret = dev_set_name(&gdev->dev, "gpiochip%d", gdev->id);
	if (ret)
		goto free_id;
	device_initialize(&gdev->dev);
	// From device_initialize on, the device is reference counted: it may only be disposed of with
	// put_device, whose release function frees the id, the SRCU structures and the memory. Before
	// that the free_id path does it by hand.
	device_ready = true;
	gdev->dev.bus = &gpio_bus_type;
	gdev->dev.type = &gpio_chip_device_type;
	gdev->dev.parent = gc->parent;
	device_set_node(&gdev->dev, gpiochip_fwnode(gc));

	/* 2: the line count. */
	ret = gpiochip_read_line_count(gc);
	if (ret)
		goto put_device;

	/* 3: handles, label, notifier chains, owner. */
	gdev->ngpio = gc->ngpio;
	gdev->descs = static_cast<gpio_line_handle *>(
	    kcalloc(gdev->ngpio, sizeof(gpio_line_handle), GFP_KERNEL));
	if (!gdev->descs) {
		ret = -ENOMEM;
		goto put_device;
	}
	// A copy, because the device can outlive the chip and its label.
	gdev->label = kstrdup(gc->label ? gc->label : "unknown", GFP_KERNEL);
	if (!gdev->label) {
		ret = -ENOMEM;
		goto put_device;
	}
	gdev->can_sleep = gc->can_sleep;
	gdev->line_state_notifier = NOTIFIER_CHAIN_RAW_INIT(gdev->line_state_notifier);
	__init_rwsem(&gdev->device_notifier.rwsem, "&(&gdev->device_notifier)->rwsem", nullptr);
	gdev->device_notifier.head = nullptr;
	if (gc->parent && gc->parent->driver)
		gdev->owner = gc->parent->driver->owner;
	else
		gdev->owner = gc->owner;

	/* 4: the base and the registry. */
	mutex_lock(&gpio_device_registry_lock);
	if (gc->base < 0) {
		int base = gpiochip_find_base_unlocked(gdev->ngpio);
		if (base < 0) {
			mutex_unlock(&gpio_device_registry_lock);
			ret = base;
			goto put_device;
		}
		// The chosen base is written back so that the driver sees it in its own chip.
		gc->base = base;
	} else {
		dev_warn(&gdev->dev,
			 "Static allocation of GPIO base is deprecated, use dynamic allocation.\n");
	}
	gdev->base = unsigned(gc->base);
	ret = gpiochip_registry_insert(gdev);
	mutex_unlock(&gpio_device_registry_lock);
	if (ret) {
		gpiochip_message(KERN_ERR, gc, "GPIO integer space overlap, cannot add chip\n");
		goto put_device;
	}
	// Searches can now reach the device, so later failures must unlink it and wait for readers.
	listed = true;

	/* 5: line names. */
	gpiochip_set_line_names_from_chip(gc);
	ret = gpiochip_set_line_names_from_firmware(gc);
	if (ret)
		goto unlist;

	/* 6: the valid mask. */
	ret = gpiochip_valid_mask_setup(gc);
	if (ret)
		goto free_valid_mask;

	/* 7: owners and directions. */
	for (unsigned i = 0; i < gdev->ngpio; i++) {
		gpio_line_handle *h = &gdev->descs[i];
		h->gdev = gdev;
		// The direction is asked of the hardware only for valid lines; read_direction gives 0 for
		// output, and an error counts as input. Without that answer, a line counts as output only
		// if the chip has no way to make it an input.
		bool out;
		if (gc->read_direction && gpiochip_line_valid(gc, i))
			out = gc->read_direction(gc, i) == 0;
		else
			out = !gc->direction_input;
		if (out)
			set_bit(GPIO_LINE_IS_OUT, &h->flags);
		else
			clear_bit(GPIO_LINE_IS_OUT, &h->flags);
	}

	/* 8: device-tree set-up and pin ranges. */
	if (to_of_node(gdev->dev.fwnode)) {
		ret = of_gpiochip_setup(gc);
		if (ret)
			goto free_valid_mask;
	}
	// Ranges described by the firmware take precedence; the chip's hook is used only when
	// "gpio-ranges" is absent.
	if (!fwnode_property_present(gdev->dev.fwnode, "gpio-ranges") && gc->add_pin_range_hook) {
		ret = gc->add_pin_range_hook(gc);
		if (ret)
			goto free_valid_mask;
	}

	/* 9: hogs. */
	ret = gpiochip_hog_children(gc);
	if (ret)
		goto free_hogs;

	/* 10: interrupt support. */
	ret = gpiochip_irq_valid_mask_setup(gc);
	if (ret)
		goto free_hogs;
	ret = gpiochip_irq_hw_setup(gc);
	if (ret)
		goto free_irq_mask;
	ret = gpiochip_irq_domain_setup(gc, lock_class, request_class);
	if (ret)
		goto free_irq_mask;

	/* 11: the device node, once the core is up. */
	if (gpio_core_ready) {
		ret = gpiochip_device_publish(gdev);
		if (ret) {
			// The labels below do not undo the interrupt domain, so it is torn down here first.
			gpiochip_irq_teardown(gc);
			goto free_irq_mask;
		}
	}
	return 0;

// The labels run in reverse order of set-up and fall through into each other, so a jump to one
// undoes its step and those before it.
free_irq_mask:
	gpiochip_irq_free_valid_mask(gc);
free_hogs:
	gpiochip_release_hogs(gc);
	of_gpiochip_clear_hogs(gc);
free_valid_mask:
	bitmap_free(gdev->valid_mask);
	gdev->valid_mask = nullptr;
unlist:
	if (listed) {
		mutex_lock(&gpio_device_registry_lock);
		list_del(&gdev->list);
		mutex_unlock(&gpio_device_registry_lock);
		// Waits until no search can still be standing on the unlinked entry before the reference
		// is dropped.
		synchronize_srcu(&gpio_device_registry_srcu);
	}
put_device:
	// Cleared before put_device, which may free the structure at once.
	gc->gpiodev = nullptr;
	if (device_ready) {
		put_device(&gdev->dev);
		goto report;
	}
free_id:
	ida_free(&gpio_device_numbers, unsigned(gdev->id));
	cleanup_srcu_struct(&gdev->desc_srcu);
	cleanup_srcu_struct(&gdev->srcu);
free_gdev:
	gc->gpiodev = nullptr;
	kfree(gdev);
report:
	// Deferral is not reported since the probe is tried again later. The message uses only the
	// chip, as the device may be gone; with base -1 and 8 lines it prints 0..7.
	if (ret != -EPROBE_DEFER)
		pr_err("%s: GPIOs %d..%d (%s) failed to register, %d\n",
		       "gpiochip_add_data_with_key", gc->base < 0 ? 0 : gc->base,
		       (gc->base < 0 ? 0 : gc->base) + int(gc->ngpio) - 1,
		       gc->label ? gc->label : "generic", ret);
	return ret;
}

// The order matters. Hogs and line interrupt handlers go while the chip is still attached; the
// device is then unlinked so no new search finds it; then the chip pointer is cleared and its
// users are waited for. Only after that is the interrupt support taken down. The device structure
// itself stays until its last reference goes.
void gpiochip_remove(gpio_chip *gc)
{
	gpiochip_device *gdev = gc->gpiodev;
	gpiochip_release_hogs(gc);
	gpiochip_free_line_irq_handlers(gdev);
	mutex_lock(&gpio_device_registry_lock);
	list_del(&gdev->list);
	mutex_unlock(&gpio_device_registry_lock);
	synchronize_srcu(&gpio_device_registry_srcu);
	// New users see a null chip from here on. The wait that follows lets those who already picked
	// up the old pointer finish, after which the driver may free the chip.
	store_once(gdev->chip, static_cast<gpio_chip *>(nullptr));
	synchronize_srcu(&gdev->srcu);
	gpiochip_irq_teardown(gc);
	of_gpiochip_clear_hogs(gc);
	bitmap_free(gdev->valid_mask);
	gdev->valid_mask = nullptr;
	gdev->data = nullptr;
	if (device_is_registered(&gdev->dev))
		gpiochip_chardev_unpublish(gdev);
	// Drops the reference taken when the chip was added; open files or searches may still hold
	// others.
	put_device(&gdev->dev);
}

// Ties the chip to the device, so it is removed when that device is unbound. If the action cannot
// be recorded, the chip is removed right away and the error returned, leaving nothing registered.
int devm_gpiochip_register(device *dev, gpio_chip *gc, void *data, const void *lock_class,
			   const void *request_class)
{
	if (!gc->parent)
		gc->parent = dev;
	int ret = gpiochip_add_data_with_key(gc, data, lock_class, request_class);
	if (ret)
		return ret;
	ret = __devm_add_action(dev, devm_gpio_chip_release, gc, "devm_gpio_chip_release");
	if (ret)
		gpiochip_remove(gc);
	return ret;
}

void *gpiochip_get_data(gpio_chip *gc)
{
	return gc->gpiodev ? gc->gpiodev->data : nullptr;
}

// Without a mask the answer is true for any offset and no range check is made; with one, offsets
// past the last line are invalid.
bool gpiochip_line_valid(const gpio_chip *gc, unsigned offset)
{
	const gpiochip_device *gdev = gc->gpiodev;
	if (!gdev || !gdev->valid_mask)
		return true;
	return offset < gdev->ngpio && test_bit(offset, gdev->valid_mask);
}

// Returns an error pointer, not null, for an offset past the last line.
gpio_line_handle *gpio_device_line_handle(gpiochip_device *gdev, unsigned offset)
{
	if (offset >= gdev->ngpio)
		return error_ptr<gpio_line_handle>(-EINVAL);
	return &gdev->descs[offset];
}

gpio_line_handle *gpiochip_line_handle(gpio_chip *gc, unsigned offset)
{
	return gpio_device_line_handle(gc->gpiodev, offset);
}

gpiochip_device *gpiochip_device_get(gpiochip_device *gdev)
{
	get_device(&gdev->dev);
	return gdev;
}

void gpiochip_device_put(gpiochip_device *gdev)
{
	put_device(&gdev->dev);
}

// Returns the first matching device with a reference that the caller must drop with
// gpiochip_device_put, or null. Devices not yet published are skipped, and so are those whose chip
// has gone. The match function runs while the guard keeps the chip in place.
gpiochip_device *gpiochip_device_find(const void *data,
				      int (*match)(gpio_chip *gc, const void *data))
{
	int idx = srcu_read_lock(&gpio_device_registry_srcu);
	gpiochip_device *found = nullptr, *gdev;
	list_for_each_entry(gdev, &gpio_device_registry, list)
	{
		if (!device_is_registered(&gdev->dev))
			continue;
		gpio_chip_guard guard(gdev);
		if (guard.gc && match(guard.gc, data)) {
			// The reference is taken inside the read section, before removal could finish and drop
			// the last one.
			found = gpiochip_device_get(gdev);
			break;
		}
	}
	srcu_read_unlock(&gpio_device_registry_srcu, idx);
	return found;
}

gpiochip_device *gpiochip_device_find_by_label(const char *label)
{
	return gpiochip_device_find(label, match_label);
}

gpiochip_device *gpiochip_device_find_by_fwnode(const fwnode *node)
{
	if (!node || is_error_ptr(node))
		return nullptr;
	return gpiochip_device_find(node, match_fwnode);
}

// Returns the first line of that name in base order. Names need not be unique, since collisions
// only warn. No reference is taken on the device that holds the handle.
gpio_line_handle *gpio_line_by_name(const char *name)
{
	if (!name)
		return nullptr;
	int idx = srcu_read_lock(&gpio_device_registry_srcu);
	gpio_line_handle *found = nullptr;
	gpiochip_device *gdev;
	list_for_each_entry(gdev, &gpio_device_registry, list)
	{
		for (unsigned i = 0; i < gdev->ngpio && !found; i++)
			if (gdev->descs[i].name && !strcmp(gdev->descs[i].name, name))
				found = &gdev->descs[i];
		if (found)
			break;
	}
	srcu_read_unlock(&gpio_device_registry_srcu, idx);
	return found;
}

// Maps a global number to a line: with a base of 512 and 8 lines, number 515 gives handle 3.
// Numbers in a gap between chips give null, and as in the search by name no reference is taken.
gpio_line_handle *gpio_number_to_line(unsigned number)
{
	int idx = srcu_read_lock(&gpio_device_registry_srcu);
	gpio_line_handle *found = nullptr;
	gpiochip_device *gdev;
	list_for_each_entry(gdev, &gpio_device_registry, list)
	{
		if (number >= gdev->base && number < gdev->base + gdev->ngpio) {
			found = &gdev->descs[number - gdev->base];
			break;
		}
	}
	srcu_read_unlock(&gpio_device_registry_srcu, idx);
	return found;
}

int gpiochip_pinctrl_request(gpio_chip *, unsigned)
{
	return 0;
}

void gpiochip_pinctrl_free(gpio_chip *, unsigned) {}

// A second call returns at once. A failing step undoes the ones before it, so the core is either
// fully up or not at all.
int gpiolib_start(void)
{
	if (gpio_core_ready)
		return 0;
	(void)init_srcu_struct_generic(&gpio_device_registry_srcu, "gpio_device_registry_srcu",
				       nullptr);
	int ret = bus_register(&gpio_bus_type);
	if (ret) {
		pr_err("gpiolib: could not register GPIO bus type\n");
		return ret;
	}
	ret = driver_register(&gpio_stub_drv);
	if (ret) {
		pr_err("gpiolib: could not register GPIO stub driver\n");
		bus_unregister(&gpio_bus_type);
		return ret;
	}
	ret = alloc_chrdev_region(&gpio_chrdev_base, 0, GPIO_CHRDEV_MINORS, "gpiochip");
	if (ret) {
		pr_err("gpiolib: failed to allocate char dev region\n");
		driver_unregister(&gpio_stub_drv);
		bus_unregister(&gpio_bus_type);
		return ret;
	}
	// Set before the walk, so that chips added from now on publish themselves while the walk picks
	// up the earlier ones.
	gpio_core_ready = true;
	int idx = srcu_read_lock(&gpio_device_registry_srcu);
	gpiochip_device *gdev;
	list_for_each_entry(gdev, &gpio_device_registry, list)
	{
		// Skips a chip that has already published itself since the flag was set.
		if (device_is_registered(&gdev->dev))
			continue;
		if (!load_once(gdev->chip)) {
			dev_err(&gdev->dev, "Underlying GPIO chip is gone\n");
			continue;
		}
		int err = gpiochip_device_publish(gdev);
		// One chip that cannot be published does not stop the others or fail the start of the
		// core.
		if (err)
			dev_err(&gdev->dev, "Failed to initialize gpio device (%d)\n", err);
	}
	srcu_read_unlock(&gpio_device_registry_srcu, idx);
	return 0;
}

} // extern "C"
