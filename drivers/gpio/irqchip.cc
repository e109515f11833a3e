/*
 * Interrupts of GPIO lines: a linear domain of one number per line on the
 * chip's firmware node, the chained parents, and the tie between a line's
 * interrupt life and its GPIO state (an interrupt line stays an input, an
 * enabled interrupt line refuses to become an output). Immutable irq_chips
 * call the hooks themselves; mutable ones get their callbacks wrapped.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/interrupt.h>
#include <norva/irqdomain.h>
#include <norva/module.h>
#include <norva/of.h>
#include <norva/printk.h>

#include "internal.h"

namespace
{

// A line can raise interrupts when the chip counts it as usable and the interrupt mask, if there
// is one, has its bit set. Mapping, number lookup and teardown all ask here, so they agree on
// which lines may have a number.
bool line_irq_valid(const gpio_chip *gc, unsigned offset)
{
	if (!gpiochip_line_valid(gc, offset))
		return false;
	return !gc->irq.valid_mask || test_bit(offset, gc->irq.valid_mask);
}

// Relies on gpiochip_irq_domain_map having stored the gpio_chip as the chip data of the number.
gpio_chip *chip_of(irq_data *d)
{
	return static_cast<gpio_chip *>(irq_data_get_irq_chip_data(d));
}

// Marks the line enabled before the hardware can fire, so that gpiod_direction_output_nonotify
// already refuses it by then. The saved callback needs no null check, because this hook is
// installed only over an existing irq_enable.
void hook_enable(irq_data *d)
{
	gpio_chip *gc = chip_of(d);
	gpiochip_line_irq_enabled(gc, unsigned(d->hwirq));
	gc->irq.saved_enable(d);
}

void hook_unmask(irq_data *d)
{
	gpio_chip *gc = chip_of(d);
	gpiochip_line_irq_enabled(gc, unsigned(d->hwirq));
	// The chip may have had no irq_unmask when it was wrapped, so the saved slot can be null.
	if (gc->irq.saved_unmask)
		gc->irq.saved_unmask(d);
}

// The reverse order of hook_enable: the interrupt is off before the line becomes free to turn into
// an output.
void hook_disable(irq_data *d)
{
	gpio_chip *gc = chip_of(d);
	gc->irq.saved_disable(d);
	gpiochip_line_irq_disabled(gc, unsigned(d->hwirq));
}

void hook_mask(irq_data *d)
{
	gpio_chip *gc = chip_of(d);
	if (gc->irq.saved_mask)
		gc->irq.saved_mask(d);
	gpiochip_line_irq_disabled(gc, unsigned(d->hwirq));
}

bool gpiochip_irq_domain_select(irq_domain *d, irq_spec *request, u32 bus_token)
{
	auto *gc = static_cast<gpio_chip *>(d->host_data);
	// For a three-cell device-tree request the first cell is the instance, and the driver's own
	// match decides whether it is this chip. Without a match function the domain turns the request
	// down.
	if (request->param_count == 3 && is_of_node(request->fwnode))
		return gc->of_node_instance_match &&
		       gc->of_node_instance_match(gc, request->param[0]);
	return request->fwnode && request->fwnode == d->fwnode && bus_token == d->bus_token;
}

int gpiochip_irq_domain_map(irq_domain *d, unsigned irq, unsigned long hwirq)
{
	auto *gc = static_cast<gpio_chip *>(d->host_data);
	// Refusing here keeps an unusable line from getting a working interrupt number.
	if (!line_irq_valid(gc, unsigned(hwirq)))
		return -ENXIO;
	(void)irq_set_chip_data(irq, gc);
	irq_set_chip_and_handler_name(irq, gc->irq.chip, gc->irq.handler, nullptr);
	// On a threaded chip the line handlers run nested in the parent's thread, which the number has
	// to announce. IRQ_NOPROBE keeps interrupt autoprobing away from the line.
	u32 set = IRQ_NOPROBE | (gc->irq.threaded ? IRQ_NESTED_THREAD : 0);
	irq_modify_status(irq, 0, set);
	if (gc->irq.default_type)
		(void)irq_set_trigger_type(irq, gc->irq.default_type);
	return 0;
}

void gpiochip_irq_domain_unmap(irq_domain *d, unsigned irq)
{
	auto *gc = static_cast<gpio_chip *>(d->host_data);
	if (gc->irq.threaded)
		irq_modify_status(irq, IRQ_NESTED_THREAD, 0);
	irq_set_chip_and_handler_name(irq, nullptr, nullptr, nullptr);
	(void)irq_set_chip_data(irq, nullptr);
}

const irq_domain_operations gpiochip_domain_ops = {
    .match = nullptr,
    .select = gpiochip_irq_domain_select,
    .map = gpiochip_irq_domain_map,
    .unmap = gpiochip_irq_domain_unmap,
    .xlate = irq_domain_xlate_twocell,
    .hierarchy = {},
};

/* Wraps a mutable irq_chip's callbacks so the line state follows them. */
void gpiochip_hook_mutable_chip(gpio_chip *gc)
{
	irq_chip *chip = gc->irq.chip;
	gpiochip_message(KERN_WARNING, gc, "not an immutable chip, please consider fixing it!\n");
	// Installed as a pair and only when both slots are empty, so a driver's own resource callbacks
	// stay in place.
	if (!chip->irq_request_resources && !chip->irq_release_resources) {
		chip->irq_request_resources = gpiochip_irq_reserve_hook;
		chip->irq_release_resources = gpiochip_irq_unreserve_hook;
	}
	// A filled slot means this chip was wrapped before; saving again would lose the driver's real
	// callback.
	if (WARN_ON(gc->irq.saved_enable))
		return;
	// One irq_chip may serve several gpio_chips. Wrapping it twice would save the hook as the
	// original, and hook_mask would then call itself without end.
	if (chip->irq_enable == hook_enable || chip->irq_mask == hook_mask) {
		gpiochip_message(KERN_INFO, gc,
				 "detected irqchip that is shared with multiple gpiochips: please "
				 "fix the driver.\n");
		return;
	}
	// One callback is wrapped for each direction. A chip with just irq_mask and irq_unmask gets
	// hook_mask and hook_unmask; one with irq_enable and irq_disable gets those two wrapped and
	// keeps its mask and unmask as they were.
	if (!chip->irq_disable) {
		gc->irq.saved_mask = chip->irq_mask;
		chip->irq_mask = hook_mask;
	} else {
		gc->irq.saved_disable = chip->irq_disable;
		chip->irq_disable = hook_disable;
	}
	if (!chip->irq_enable) {
		gc->irq.saved_unmask = chip->irq_unmask;
		chip->irq_unmask = hook_unmask;
	} else {
		gc->irq.saved_enable = chip->irq_enable;
		chip->irq_enable = hook_enable;
	}
}

} // namespace

extern "C" {

int gpiochip_irq_valid_mask_setup(gpio_chip *gc)
{
	if (!gc->irq.fill_valid_mask)
		return 0;
	gc->irq.valid_mask = bitmap_allocate(gc->ngpio, GFP_KERNEL);
	if (!gc->irq.valid_mask)
		return -ENOMEM;
	bitmap_fill(gc->irq.valid_mask, gc->ngpio);
	gc->irq.fill_valid_mask(gc, gc->irq.valid_mask, gc->ngpio);
	return 0;
}

void gpiochip_irq_free_valid_mask(gpio_chip *gc)
{
	bitmap_free(gc->irq.valid_mask);
	// A null mask means no restriction to line_irq_valid, which would otherwise read freed memory.
	gc->irq.valid_mask = nullptr;
}

int gpiochip_irq_hw_setup(gpio_chip *gc)
{
	return gc->irq.init_hw ? gc->irq.init_hw(gc) : 0;
}

// Does nothing and succeeds for a chip without an irq_chip. The steps that can fail come before
// the parents are chained, so an error return leaves no chained handler behind.
int gpiochip_irq_domain_setup(gpio_chip *gc, const void *lock_class, const void *request_class)
{
	gpio_chip_irq_part *part = &gc->irq;
	if (!part->chip)
		return 0;
	// Chained handlers run in hard interrupt context, where a chip that may sleep cannot be
	// accessed.
	if (part->parent_handler && gc->can_sleep) {
		gpiochip_message(KERN_ERR, gc,
				 "you cannot have chained interrupts on a chip that may sleep\n");
		return -EINVAL;
	}
	fwnode *node = gc->gpiodev->dev.fwnode;
	// With a firmware node the trigger comes from the firmware description. The default is cleared
	// before the domain exists because gpiochip_irq_domain_map reads it.
	if (node && part->default_type) {
		pr_warn("%pfw: Ignoring %u default trigger\n", node, part->default_type);
		part->default_type = IRQ_TYPE_NONE;
	}
	part->lock_class = lock_class;
	part->request_class = request_class;
	irq_domain *d =
	    irq_domain_create_simple(node, gc->ngpio, part->first, &gpiochip_domain_ops, gc);
	if (!d)
		return -EINVAL;
	if (is_error_ptr(d))
		return int(ptr_error(d));
	if (part->parent_handler) {
		for (unsigned i = 0; i < part->num_parents; i++) {
			void *data;
			// With per-parent data, parent i gets element i of the array; otherwise all parents
			// share one pointer, which is the chip itself when the driver gave none.
			if (part->per_parent_data)
				data = static_cast<void **>(part->parent_handler_data)[i];
			else
				data = part->parent_handler_data ? part->parent_handler_data : gc;
			irq_set_chained_handler_with_data(part->parents[i], part->parent_handler,
							  data);
		}
	}
	if (!(part->chip->flags & IRQCHIP_IMMUTABLE))
		gpiochip_hook_mutable_chip(gc);
	if (gc->to_irq)
		gpiochip_message(KERN_WARNING, gc,
				 "to_irq is redefined in %s and you shouldn't rely on it\n",
				 "gpiochip_irqchip_add_allocated_domain");
	part->domain = d;
	gc->to_irq = gpiochip_line_to_irq;
	part->domain_external = false;
	// Pairs with the acquire load in gpiochip_line_to_irq: a caller that sees true also sees the
	// domain stored above.
	__atomic_store_n(&part->initialized, true, __ATOMIC_RELEASE);
	return 0;
}

void gpiochip_irq_teardown(gpio_chip *gc)
{
	gpio_chip_irq_part *part = &gc->irq;
	irq_chip *chip = part->chip;
	if (!chip)
		return;
	// The parents are detached first, so they cannot deliver into a domain that is being taken
	// apart.
	if (part->parent_handler)
		for (unsigned i = 0; i < part->num_parents; i++)
			irq_set_chained_handler_with_data(part->parents[i], nullptr, nullptr);
	if (part->domain && !part->domain_external) {
		// The mappings go before the domain that holds them. This loop still needs the valid mask,
		// which is why the mask is freed last.
		for (unsigned off = 0; off < gc->ngpio; off++) {
			if (!line_irq_valid(gc, off))
				continue;
			unsigned irq = irq_find_mapping(part->domain, off);
			if (irq)
				irq_dispose_mapping(irq);
		}
		irq_domain_remove(part->domain);
	}
	part->domain = nullptr;
	if (!(chip->flags & IRQCHIP_IMMUTABLE)) {
		if (chip->irq_request_resources == gpiochip_irq_reserve_hook) {
			chip->irq_request_resources = nullptr;
			chip->irq_release_resources = nullptr;
		}
		// Each slot is put back only where it still holds a hook, since which ones were wrapped
		// depended on the callbacks the chip had.
		if (chip->irq_enable == hook_enable) {
			chip->irq_enable = part->saved_enable;
			chip->irq_disable = part->saved_disable;
		}
		if (chip->irq_unmask == hook_unmask)
			chip->irq_unmask = part->saved_unmask;
		if (chip->irq_mask == hook_mask)
			chip->irq_mask = part->saved_mask;
		if (chip->irq_disable == hook_disable)
			chip->irq_disable = part->saved_disable;
	}
	part->saved_enable = part->saved_disable = nullptr;
	part->saved_unmask = part->saved_mask = nullptr;
	// Makes a repeated teardown return at the check at the top.
	part->chip = nullptr;
	part->initialized = false;
	gpiochip_irq_free_valid_mask(gc);
}

void gpiochip_free_line_irq_handlers(gpiochip_device *gdev)
{
	gpio_chip *gc = gdev->chip;
	if (!gc || !gc->irq.domain)
		return;
	// Looks only at lines flagged as interrupts, and uses irq_find_mapping so that no new number
	// is created on the way.
	for (unsigned off = 0; off < gdev->ngpio; off++) {
		if (!gpio_line_test(&gdev->descs[off], GPIO_LINE_USED_AS_IRQ))
			continue;
		unsigned irq = irq_find_mapping(gc->irq.domain, off);
		irq_desc *desc = irq ? irq_desc_lookup(irq) : nullptr;
		// A shared interrupt can have several handlers. Each free_irq takes off the first one by
		// its dev_id, and the list is read again until it is empty.
		while (desc && desc->action)
			(void)free_irq(irq, desc->action->dev_id);
	}
}

int gpiochip_line_to_irq(gpio_chip *gc, unsigned offset)
{
	// Until the domain is published the caller is told to try again later, rather than that the
	// line has no interrupt.
	if (!__atomic_load_n(&gc->irq.initialized, __ATOMIC_ACQUIRE))
		return -EPROBE_DEFER;
	if (!line_irq_valid(gc, offset))
		return -ENXIO;
	return int(irq_create_mapping(gc->irq.domain, offset));
}

int gpiochip_lock_as_irq(gpio_chip *gc, unsigned offset)
{
	gpio_line_handle *h = gpiochip_line_handle(gc, offset);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	// Refreshes GPIO_LINE_IS_OUT from the hardware before it is tested below. A chip that may
	// sleep is not asked, so there the last known direction counts.
	if (!gc->can_sleep && gc->read_direction) {
		int dir = gpiod_get_direction(h);
		if (dir < 0) {
			gpiochip_message(KERN_ERR, gc, "%s: cannot get GPIO direction\n",
					 "gpiochip_lock_as_irq");
			return dir;
		}
	}
	// An open-drain output may still serve as an interrupt, because others can move the line while
	// it floats.
	if (gpio_line_test(h, GPIO_LINE_IS_OUT) && !gpio_line_test(h, GPIO_LINE_OPEN_DRAIN)) {
		gpiochip_message(KERN_ERR, gc, "%s: tried to flag a GPIO set as output for IRQ\n",
				 "gpiochip_lock_as_irq");
		return -EIO;
	}
	set_bit(GPIO_LINE_USED_AS_IRQ, &h->flags);
	// Set from the start, so the line refuses to become an output as soon as it is reserved,
	// before the first enable or disable arrives.
	set_bit(GPIO_LINE_IRQ_IS_ENABLED, &h->flags);
	return 0;
}

void gpiochip_unlock_line_irq(gpio_chip *gc, unsigned offset)
{
	gpio_line_handle *h = gpiochip_line_handle(gc, offset);
	if (is_error_ptr(h))
		return;
	clear_bit(GPIO_LINE_USED_AS_IRQ, &h->flags);
	clear_bit(GPIO_LINE_IRQ_IS_ENABLED, &h->flags);
}

// Holds the driver's module for as long as the interrupt is reserved; gpiochip_unreserve_line_irq
// drops that reference, so the two calls must balance.
int gpiochip_reserve_line_irq(gpio_chip *gc, unsigned offset)
{
	module *owner = gc->gpiodev->owner;
	if (!try_module_get(owner))
		return -ENODEV;
	int ret = gpiochip_lock_as_irq(gc, offset);
	if (ret) {
		gpiochip_message(KERN_ERR, gc, "unable to lock HW IRQ %u for IRQ\n", offset);
		module_put(owner);
	}
	return ret;
}

void gpiochip_unreserve_line_irq(gpio_chip *gc, unsigned offset)
{
	gpiochip_unlock_line_irq(gc, offset);
	module_put(gc->gpiodev->owner);
}

int gpiochip_irq_reserve_hook(irq_data *d)
{
	return gpiochip_reserve_line_irq(chip_of(d), unsigned(d->hwirq));
}

void gpiochip_irq_unreserve_hook(irq_data *d)
{
	gpiochip_unreserve_line_irq(chip_of(d), unsigned(d->hwirq));
}

void gpiochip_line_irq_enabled(gpio_chip *gc, unsigned offset)
{
	gpio_line_handle *h = gpiochip_line_handle(gc, offset);
	if (is_error_ptr(h))
		return;
	// An enable without a reservation is reported and leaves the flags alone.
	if (WARN_ON(!gpio_line_test(h, GPIO_LINE_USED_AS_IRQ)))
		return;
	WARN_ON(gpio_line_test(h, GPIO_LINE_IS_OUT) && !gpio_line_test(h, GPIO_LINE_OPEN_DRAIN));
	set_bit(GPIO_LINE_IRQ_IS_ENABLED, &h->flags);
}

void gpiochip_line_irq_disabled(gpio_chip *gc, unsigned offset)
{
	gpio_line_handle *h = gpiochip_line_handle(gc, offset);
	if (is_error_ptr(h))
		return;
	if (WARN_ON(!gpio_line_test(h, GPIO_LINE_USED_AS_IRQ)))
		return;
	clear_bit(GPIO_LINE_IRQ_IS_ENABLED, &h->flags);
}

} // extern "C"
