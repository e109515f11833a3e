/*
 * The consumer side of the GPIO core: claiming and releasing lines, their
 * labels, reading and driving them (active low, emulated open drain and
 * open source), directions, configuration, interrupt numbers, line-state
 * notifications, several lines at once, and lines by global number.
 *
 * Every chip call runs under the device's SRCU read section: a removed
 * chip is seen as none and the call answers -ENODEV.
 */
#include <norva/bug.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/module.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "internal.h"

namespace
{

/* 1 for a real handle, 0 for none, or the error of an error value (reported). */
int gpiod_validate(const gpio_line_handle *h, const char *fn)
{
	// No handle stands for an optional line that is absent. Callers hand the 0 back, so a read
	// gives 0 and a write succeeds without doing anything.
	if (!h)
		return 0;
	if (is_error_ptr(h)) {
		pr_warn("%s: invalid GPIO (errorpointer: %pe)\n", fn, h);
		return int(ptr_error(h));
	}
	return 1;
}

/* The chip calls that a missing slot cannot skip: warn and refuse. */
int chip_read_direction(gpio_chip *gc, unsigned offset)
{
	if (WARN_ON(!gc->read_direction))
		return -EOPNOTSUPP;
	int ret = gc->read_direction(gc, offset);
	// The driver answers 0 for output and 1 for input. Anything larger becomes -EBADE, so callers
	// see just 0, 1 or an error.
	return ret > 1 ? -EBADE : ret;
}

int chip_direction_input(gpio_chip *gc, unsigned offset)
{
	if (WARN_ON(!gc->direction_input))
		return -EOPNOTSUPP;
	int ret = gc->direction_input(gc, offset);
	// Success is 0 here; a positive answer from the driver is turned into -EBADE so that callers
	// can test for non-zero or for negative alike.
	return ret > 0 ? -EBADE : ret;
}

int chip_direction_output(gpio_chip *gc, unsigned offset, int level)
{
	if (WARN_ON(!gc->direction_output))
		return -EOPNOTSUPP;
	int ret = gc->direction_output(gc, offset, level);
	return ret > 0 ? -EBADE : ret;
}

int chip_set(gpio_chip *gc, unsigned offset, int level)
{
	if (WARN_ON(!gc->set))
		return -EOPNOTSUPP;
	int ret = gc->set(gc, offset, level);
	return ret > 0 ? -EBADE : ret;
}

// The caller must have checked that gc->get is there. A driver that returns a masked register bit,
// say 8, is reported and still reads as 1.
int chip_get(gpio_chip *gc, unsigned offset)
{
	int ret = gc->get(gc, offset);
	if (ret > 1) {
		gpiochip_message(KERN_WARNING, gc,
				 "invalid return value from gc->get(): %d, consider fixing the "
				 "driver\n",
				 ret);
		ret = 1;
	}
	return ret;
}

// Prefers the driver's call for many lines and otherwise reads the masked lines one at a time. On
// an error the bits read so far stay in the map, so the caller must discard it.
int chip_read_lines(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	if (gc->read_lines) {
		int ret = gc->read_lines(gc, mask, bits);
		return ret > 0 ? -EBADE : ret;
	}
	if (!gc->get)
		return -EIO;
	for (unsigned i = unsigned(find_first_bit(mask, gc->ngpio)); i < gc->ngpio;
	     i = unsigned(find_next_bit(mask, gc->ngpio, i + 1))) {
		int v = chip_get(gc, i);
		if (v < 0)
			return v;
		if (v)
			__set_bit(i, bits);
		else
			__clear_bit(i, bits);
	}
	return 0;
}

int chip_write_lines(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	if (gc->write_lines) {
		int ret = gc->write_lines(gc, mask, bits);
		return ret > 0 ? -EBADE : ret;
	}
	// Without a call for many lines they change one after another in offset order, and an error
	// leaves the earlier ones already written.
	for (unsigned i = unsigned(find_first_bit(mask, gc->ngpio)); i < gc->ngpio;
	     i = unsigned(find_next_bit(mask, gc->ngpio, i + 1))) {
		int ret = chip_set(gc, i, test_bit(i, bits));
		if (ret)
			return ret;
	}
	return 0;
}

// Runs after a grace period of desc_srcu, when no gpiod_label_copy can still be reading the text.
void free_label(rcu_callback *head)
{
	kfree(record_of(head, gpio_line_label, rcu));
}

void drop_label(gpio_line_handle *h)
{
	preempt_disable();
	gpio_line_label *old = h->label;
	// Unpublished first and freed later: a reader that loaded the old pointer may go on using it
	// until its read section ends.
	store_once(h->label, static_cast<gpio_line_label *>(nullptr));
	preempt_enable();
	if (old)
		call_srcu(&h->gdev->desc_srcu, &old->rcu, free_label);
}

// The physical level, with active low left out, as 0, 1 or an error.
int gpiod_read_raw_commit(const gpio_line_handle *h)
{
	gpio_chip_guard g(h);
	if (!g.gc)
		return -ENODEV;
	if (!g.gc->get)
		return -EIO;
	int v = chip_get(g.gc, gpio_line_offset(h));
	return v < 0 ? v : !!v;
}

int read_logical(const gpio_line_handle *h)
{
	int v = gpiod_read_raw_commit(h);
	// Only a level is inverted: a raw 0 on an active-low line reads as 1, while -ENODEV passes
	// through unchanged.
	if (v >= 0 && gpio_line_test(h, GPIO_LINE_ACTIVE_LOW))
		v = !v;
	return v;
}

int gpiod_write_raw_commit(gpio_line_handle *h, int value)
{
	// Keeps a write from reaching the chip for a line that was not made an output.
	if (!gpio_line_test(h, GPIO_LINE_IS_OUT))
		return -EPERM;
	gpio_chip_guard g(h);
	if (!g.gc)
		return -ENODEV;
	return chip_set(g.gc, gpio_line_offset(h), !!value);
}

/*
 * A single-ended line: it drives only the level it can (0 for open drain,
 * 1 for open source) and floats, as an input, for the other one.
 */
int single_ended_commit(gpio_line_handle *h, int value, int driven, const char *fn,
			const char *kind)
{
	int ret;
	{
		gpio_chip_guard g(h);
		if (!g.gc)
			return -ENODEV;
		unsigned off = gpio_line_offset(h);
		if (value == driven) {
			ret = chip_direction_output(g.gc, off, driven);
			if (!ret)
				set_bit(GPIO_LINE_IS_OUT, &h->flags);
		} else {
			// GPIO_LINE_IS_OUT is left as it is: the floating line is still an output to its
			// consumer, and gpiod_write_lines would refuse it with the flag gone.
			ret = chip_direction_input(g.gc, off);
		}
	}
	if (ret < 0)
		gpiod_message(KERN_ERR, h, "%s: Error in set_value for %s err %d\n", fn, kind, ret);
	return ret;
}

int gpio_set_open_drain_value_commit(gpio_line_handle *h, int value)
{
	return single_ended_commit(h, value, 0, "gpio_set_open_drain_value_commit", "open drain");
}

int gpio_set_open_source_value_commit(gpio_line_handle *h, int value)
{
	return single_ended_commit(h, value, 1, "gpio_set_open_source_value_commit", "open source");
}

/* A logical level, with active low and the drive emulations. */
int write_logical(gpio_line_handle *h, int value)
{
	value = !!value;
	// Polarity is settled before the drive emulation, which works on physical levels. Writing 1 to
	// an active-low open-drain line becomes 0 and pulls it down; writing 0 becomes 1 and lets it
	// float.
	if (gpio_line_test(h, GPIO_LINE_ACTIVE_LOW))
		value = !value;
	if (gpio_line_test(h, GPIO_LINE_OPEN_DRAIN))
		return gpio_set_open_drain_value_commit(h, value);
	if (gpio_line_test(h, GPIO_LINE_OPEN_SOURCE))
		return gpio_set_open_source_value_commit(h, value);
	return gpiod_write_raw_commit(h, value);
}

int gpiod_apply_bias(gpio_line_handle *h)
{
	gpio_pin_config c;
	// One setting is sent, with disable taking precedence over pull-up and pull-up over pull-down.
	// Without a bias flag the chip is not asked at all.
	if (gpio_line_test(h, GPIO_LINE_BIAS_DISABLE))
		c = gpio_pin_config_pack(GPIO_PIN_PULL_DISABLE, 0);
	else if (gpio_line_test(h, GPIO_LINE_PULL_UP))
		c = gpio_pin_config_pack(GPIO_PIN_PULL_UP, 1);
	else if (gpio_line_test(h, GPIO_LINE_PULL_DOWN))
		c = gpio_pin_config_pack(GPIO_PIN_PULL_DOWN, 1);
	else
		return 0;
	int ret = gpiod_apply_pin_config(h, c);
	// Bias is a wish: a chip that cannot set it does not make the direction change fail.
	return ret == -ENOTSUPP ? 0 : ret;
}

// Reports a call that does not allow for sleeping on a chip that may sleep; the access goes on all
// the same.
void warn_if_sleeping(const gpio_line_handle *h)
{
	WARN_ON(h->gdev->can_sleep);
}

/*
 * The mask and bits of one run of lines: on the stack for chips of up to
 * GPIO_FAST_PATH_LINES lines, allocated for larger ones.
 */
struct run_bitmaps {
	DECLARE_BITMAP(fast_mask, GPIO_FAST_PATH_LINES);
	DECLARE_BITMAP(fast_bits, GPIO_FAST_PATH_LINES);
	// Both point at the stack arrays until prepare replaces them together, so the destructor can
	// judge by mask alone.
	unsigned long *mask = fast_mask, *bits = fast_bits;

	run_bitmaps() = default;
	// A copy would point into the arrays of the other object, or free the same allocation twice.
	run_bitmaps(const run_bitmaps &) = delete;
	run_bitmaps &operator=(const run_bitmaps &) = delete;
	~run_bitmaps()
	{
		if (mask != fast_mask) {
			bitmap_free(mask);
			bitmap_free(bits);
		}
	}
	/* 0 or -ENOMEM; both maps cleared. */
	int prepare(unsigned ngpio, bool can_sleep)
	{
		if (ngpio > GPIO_FAST_PATH_LINES) {
			// A caller that cannot sleep must not wait for memory.
			gfp_mask gfp = can_sleep ? GFP_KERNEL : GFP_ATOMIC;
			unsigned long *m = bitmap_allocate(ngpio, gfp);
			unsigned long *b = m ? bitmap_allocate(ngpio, gfp) : nullptr;
			// Covers both failures: m is null when the first allocation failed and has to be freed
			// when only the second did.
			if (!b) {
				bitmap_free(m);
				return -ENOMEM;
			}
			// Assigned only when both allocations succeeded, so after -ENOMEM the destructor still
			// finds the stack arrays.
			mask = m;
			bits = b;
		}
		bitmap_zero(mask, ngpio);
		bitmap_zero(bits, ngpio);
		return 0;
	}
};

// The number itself travels in the pointer argument, as devm_gpio_number_request packed it, so
// nothing has to be allocated for it.
void devm_gpio_release(void *number)
{
	gpio_number_free(unsigned(reinterpret_cast<uintptr_t>(number)));
}

/* A configuration call's result, with the line's change notified when it succeeded. */
int config_changed(gpio_line_handle *h, int ret)
{
	if (!ret)
		gpiod_notify_line_state(h, GPIO_LINE_STATE_CONFIG_CHANGED);
	return ret;
}

} // namespace

extern "C" {

int gpiod_store_label(gpio_line_handle *h, const char *label)
{
	if (!label)
		label = "?";
	// Counts the terminating zero, which the memcpy below carries over with the text.
	size_t len = strlen(label) + 1;
	auto *l =
	    static_cast<gpio_line_label *>(kmalloc(sizeof(gpio_line_label) + len, GFP_KERNEL));
	// The old label is still in place at this point, so a failed rename changes nothing.
	if (!l)
		return -ENOMEM;
	memcpy(l->text, label, len);
	preempt_disable();
	gpio_line_label *old = h->label;
	// The text is complete before the pointer is published, and the old label lives on until its
	// readers have left.
	store_once(h->label, l);
	preempt_enable();
	if (old)
		call_srcu(&h->gdev->desc_srcu, &old->rcu, free_label);
	return 0;
}

// Returns false and leaves buf untouched for a line that is neither an interrupt nor requested
// with a label. An interrupt line without a label shows as "interrupt".
bool gpiod_label_copy(const gpio_line_handle *h, char *buf, size_t size)
{
	gpiochip_device *gdev = h->gdev;
	int idx = srcu_read_lock(&gdev->desc_srcu);
	const gpio_line_label *l = load_once(h->label);
	bool shown = true;
	if (gpio_line_test(h, GPIO_LINE_USED_AS_IRQ))
		(void)strscpy(buf, l ? l->text : "interrupt", size);
	else if (gpio_line_test(h, GPIO_LINE_REQUESTED) && l)
		(void)strscpy(buf, l->text, size);
	else
		shown = false;
	srcu_read_unlock(&gdev->desc_srcu, idx);
	return shown;
}

int gpiod_claim_line(gpio_line_handle *h, const char *label)
{
	gpio_chip_guard g(h);
	if (!g.gc)
		return -ENODEV;
	// The atomic test-and-set decides between concurrent claims: one caller goes on and the others
	// get -EBUSY. Each later failure has to clear the bit again, or the line would stay taken.
	if (test_and_set_bit(GPIO_LINE_REQUESTED, &h->flags))
		return -EBUSY;
	unsigned off = gpio_line_offset(h);
	if (!gpiochip_line_valid(g.gc, off)) {
		clear_bit(GPIO_LINE_REQUESTED, &h->flags);
		return -EINVAL;
	}
	if (g.gc->request) {
		int ret = g.gc->request(g.gc, off);
		if (ret > 0)
			ret = -EBADE;
		if (ret) {
			clear_bit(GPIO_LINE_REQUESTED, &h->flags);
			return ret;
		}
	}
	// Brings GPIO_LINE_IS_OUT in line with the hardware for the new owner. A failure here does not
	// stop the claim.
	if (g.gc->read_direction)
		(void)gpiod_get_direction(h);
	int ret = gpiod_store_label(h, label ? label : "?");
	if (ret) {
		// Undoes the driver's request, which had succeeded by now.
		if (g.gc->free)
			g.gc->free(g.gc, off);
		clear_bit(GPIO_LINE_REQUESTED, &h->flags);
	}
	return ret;
}

void gpiod_release_line(gpio_line_handle *h)
{
	gpio_chip_guard g(h);
	// With the chip gone there is no driver to call, but the label is still this line's memory and
	// has to be dropped.
	if (!g.gc) {
		drop_label(h);
		return;
	}
	// A second release stops here and reaches neither the driver's free nor the listeners.
	if (!gpio_line_test(h, GPIO_LINE_REQUESTED))
		return;
	drop_label(h);
	if (g.gc->free)
		g.gc->free(g.gc, gpio_line_offset(h));
	h->debounce_period_us = 0;
	// Keeps just the flags in GPIO_LINE_KEPT_ON_RELEASE, so the next owner does not inherit the
	// rest of this one's settings.
	bit_word_update(0, &h->flags, [](u32 w) { return u32(w & GPIO_LINE_KEPT_ON_RELEASE); });
	gpiod_notify_line_state(h, GPIO_LINE_STATE_RELEASED);
}

// Adds to the claim what a consumer outside the core needs: the driver's module stays loaded and
// the device stays allocated until gpiod_free. No handle gives 0, with nothing claimed or
// referenced.
int gpiod_request(gpio_line_handle *h, const char *label)
{
	int v = gpiod_validate(h, "gpiod_request");
	if (v <= 0)
		return v;
	module *owner = h->gdev->owner;
	if (!try_module_get(owner))
		return -EPROBE_DEFER;
	int ret = gpiod_claim_line(h, label);
	if (ret) {
		module_put(owner);
		return ret;
	}
	(void)gpiochip_device_get(h->gdev);
	return 0;
}

void gpiod_free(gpio_line_handle *h)
{
	if (gpiod_validate(h, "gpiod_free") <= 0)
		return;
	// Read before the release because the handle lies in the device's own array, which may go away
	// with the last reference. That reference is dropped last for the same reason.
	gpiochip_device *gdev = h->gdev;
	gpiod_release_line(h);
	module_put(gdev->owner);
	gpiochip_device_put(gdev);
}

void gpiod_put(gpio_line_handle *h)
{
	gpiod_free(h);
}

void gpiod_notify_line_state(gpio_line_handle *h, unsigned long action)
{
	unsigned long flags = arch_local_irq_save();
	(void)raw_notifier_chain_invoke(&h->gdev->line_state_notifier, action, h);
	arch_local_irq_restore(flags);
}

int gpiod_get_raw_value(const gpio_line_handle *h)
{
	int v = gpiod_validate(h, "gpiod_get_raw_value");
	if (v <= 0)
		return v;
	warn_if_sleeping(h);
	return gpiod_read_raw_commit(h);
}

// The variant for callers that may sleep: the same access without the warning. The other _cansleep
// calls differ from their partners in the same way.
int gpiod_get_raw_value_cansleep(const gpio_line_handle *h)
{
	int v = gpiod_validate(h, "gpiod_get_raw_value_cansleep");
	return v <= 0 ? v : gpiod_read_raw_commit(h);
}

int gpiod_get_value(const gpio_line_handle *h)
{
	int v = gpiod_validate(h, "gpiod_get_value");
	if (v <= 0)
		return v;
	warn_if_sleeping(h);
	return read_logical(h);
}

int gpiod_get_value_cansleep(const gpio_line_handle *h)
{
	int v = gpiod_validate(h, "gpiod_get_value_cansleep");
	return v <= 0 ? v : read_logical(h);
}

int gpiod_set_raw_value(gpio_line_handle *h, int value)
{
	int v = gpiod_validate(h, "gpiod_set_raw_value");
	if (v <= 0)
		return v;
	warn_if_sleeping(h);
	// Raw writes pass over active low and the drive emulation, so a raw 1 is sent to the chip as a
	// high level even on a line flagged open drain.
	return gpiod_write_raw_commit(h, value);
}

int gpiod_set_raw_value_cansleep(gpio_line_handle *h, int value)
{
	int v = gpiod_validate(h, "gpiod_set_raw_value_cansleep");
	return v <= 0 ? v : gpiod_write_raw_commit(h, value);
}

int gpiod_set_value(gpio_line_handle *h, int value)
{
	int v = gpiod_validate(h, "gpiod_set_value");
	if (v <= 0)
		return v;
	warn_if_sleeping(h);
	return write_logical(h, value);
}

int gpiod_set_value_cansleep(gpio_line_handle *h, int value)
{
	int v = gpiod_validate(h, "gpiod_set_value_cansleep");
	return v <= 0 ? v : write_logical(h, value);
}

int gpiod_get_direction(gpio_line_handle *h)
{
	if (!h || is_error_ptr(h))
		return -EINVAL;
	gpio_chip_guard g(h);
	if (!g.gc)
		return -ENODEV;
	unsigned long flags = load_once(h->flags);
	// An emulated open-drain line that floats is an input to the hardware. Asking the chip would
	// report input and clear the flag, so the flag is believed instead.
	if (test_bit(GPIO_LINE_OPEN_DRAIN, &flags) && test_bit(GPIO_LINE_IS_OUT, &flags))
		return 0;
	int ret = chip_read_direction(g.gc, gpio_line_offset(h));
	if (ret < 0)
		return ret;
	// The answer, 1 for input and 0 for output, is also stored in GPIO_LINE_IS_OUT, which the
	// write paths test.
	if (ret)
		clear_bit(GPIO_LINE_IS_OUT, &h->flags);
	else
		set_bit(GPIO_LINE_IS_OUT, &h->flags);
	return ret;
}

int gpiod_direction_input_nonotify(gpio_line_handle *h)
{
	int ret = 0;
	{
		gpio_chip_guard g(h);
		if (!g.gc)
			return -ENODEV;
		gpio_chip *gc = g.gc;
		unsigned off = gpio_line_offset(h);
		// Making a line an input is pointless when its level cannot be read, so this combination
		// is refused.
		if (gc->direction_input && !gc->get) {
			gpiod_message(KERN_WARNING, h,
				      "%s: missing get() but have direction_input()\n",
				      "gpiod_direction_input_nonotify");
			return -EIO;
		}
		if (gc->direction_input) {
			// A chip with neither direction_input nor read_direction skips both branches, and the
			// line is simply taken to be an input.
			ret = chip_direction_input(gc, off);
		} else if (gc->read_direction) {
			ret = chip_read_direction(gc, off);
			if (ret < 0)
				return ret;
			if (ret != 1) {
				gpiod_message(KERN_WARNING, h,
					      "%s: missing direction_input() operation and line is "
					      "output\n",
					      "gpiod_direction_input_nonotify");
				return -EIO;
			}
			ret = 0;
		}
	}
	if (ret)
		return ret;
	// Changed only after the chip has agreed, so a failed call leaves the recorded direction
	// alone.
	clear_bit(GPIO_LINE_IS_OUT, &h->flags);
	return gpiod_apply_bias(h);
}

int gpiod_direction_output_raw_commit(gpio_line_handle *h, int value)
{
	int ret;
	gpio_chip_guard g(h);
	if (!g.gc)
		return -ENODEV;
	gpio_chip *gc = g.gc;
	unsigned off = gpio_line_offset(h);
	value = !!value;
	if (!gc->set && !gc->direction_output) {
		gpiod_message(KERN_WARNING, h,
			      "%s: missing set() and direction_output() operations\n",
			      "gpiod_direction_output_raw_commit");
		return -EIO;
	}
	if (gc->direction_output) {
		ret = chip_direction_output(gc, off, value);
	} else {
		// With set alone the chip cannot turn the line around, so it must be an output already.
		// Where the chip cannot report a direction either, that is assumed.
		if (gc->read_direction) {
			ret = chip_read_direction(gc, off);
			if (ret < 0)
				return ret;
			if (ret == 1) {
				gpiod_message(KERN_WARNING, h,
					      "%s: missing direction_output() operation\n",
					      "gpiod_direction_output_raw_commit");
				return -EIO;
			}
		}
		ret = chip_set(gc, off, value);
	}
	if (!ret)
		set_bit(GPIO_LINE_IS_OUT, &h->flags);
	return ret;
}

int gpiod_direction_output_nonotify(gpio_line_handle *h, int value)
{
	// One snapshot serves the whole decision, so a flag that changes meanwhile cannot mix two
	// settings.
	unsigned long flags = load_once(h->flags);
	// Both bits are needed: while its interrupt is disabled, a line used as an interrupt may be
	// made an output.
	if (test_bit(GPIO_LINE_USED_AS_IRQ, &flags) && test_bit(GPIO_LINE_IRQ_IS_ENABLED, &flags)) {
		gpiod_message(KERN_ERR, h, "%s: tried to set a GPIO tied to an IRQ as output\n",
			      "gpiod_direction_output_nonotify");
		return -EIO;
	}
	// From here on the value is physical: a logical 1 on an active-low line is 1 ^ 1 = 0.
	value = !!value ^ int(test_bit(GPIO_LINE_ACTIVE_LOW, &flags));
	int ret;
	if (test_bit(GPIO_LINE_OPEN_DRAIN, &flags)) {
		ret = gpiod_apply_pin_config(h, gpio_pin_config_pack(GPIO_PIN_OPEN_DRAIN, 0));
		// When the chip has no open drain of its own, only the high level needs emulating. A low
		// one is driven as usual, since that is what open drain does too.
		if (ret && value)
			goto emulate;
	} else if (test_bit(GPIO_LINE_OPEN_SOURCE, &flags)) {
		ret = gpiod_apply_pin_config(h, gpio_pin_config_pack(GPIO_PIN_OPEN_SOURCE, 0));
		// The mirror case: without support in the chip, open source lets the line float for low
		// and drives it for high.
		if (ret && !value)
			goto emulate;
	} else {
		(void)gpiod_apply_pin_config(h, gpio_pin_config_pack(GPIO_PIN_PUSH_PULL, 0));
	}
	ret = gpiod_apply_bias(h);
	if (ret)
		return ret;
	return gpiod_direction_output_raw_commit(h, value);

emulate:
	/* The line floats (open drain high, open source low): an input that counts as output. */
	ret = gpiod_direction_input_nonotify(h);
	if (ret)
		return ret;
	// gpiod_direction_input_nonotify has just cleared the flag; without it gpiod_write_lines would
	// refuse the line.
	set_bit(GPIO_LINE_IS_OUT, &h->flags);
	return 0;
}

int gpiod_direction_input(gpio_line_handle *h)
{
	int v = gpiod_validate(h, "gpiod_direction_input");
	return v <= 0 ? v : config_changed(h, gpiod_direction_input_nonotify(h));
}

int gpiod_direction_output(gpio_line_handle *h, int value)
{
	int v = gpiod_validate(h, "gpiod_direction_output");
	return v <= 0 ? v : config_changed(h, gpiod_direction_output_nonotify(h, value));
}

int gpiod_direction_output_raw(gpio_line_handle *h, int value)
{
	int v = gpiod_validate(h, "gpiod_direction_output_raw");
	return v <= 0 ? v : config_changed(h, gpiod_direction_output_raw_commit(h, value));
}

int gpiod_apply_pin_config(gpio_line_handle *h, gpio_pin_config config)
{
	gpio_chip_guard g(h);
	if (!g.gc)
		return -ENODEV;
	// Several callers take -ENOTSUPP for a missing feature rather than a failure, so it must stay
	// distinct from the driver's other errors.
	if (!g.gc->apply_config)
		return -ENOTSUPP;
	int ret = g.gc->apply_config(g.gc, gpio_line_offset(h), config);
	if (ret > 0)
		return -EBADE;
	// Recorded only once the chip has accepted it, so the stored period is one that was really
	// applied.
	if (!ret && gpio_pin_config_param(config) == GPIO_PIN_DEBOUNCE)
		h->debounce_period_us = gpio_pin_config_argument(config);
	return ret;
}

int gpiod_set_config_nonotify(gpio_line_handle *h, gpio_pin_config config)
{
	return gpiod_apply_pin_config(h, config);
}

int gpiod_set_config(gpio_line_handle *h, unsigned long config)
{
	int v = gpiod_validate(h, "gpiod_set_config");
	if (v <= 0)
		return v;
	int ret = gpiod_apply_pin_config(h, config);
	if (ret)
		return ret;
	// Listeners hear about bias, drive and debounce; other parameters are applied without a
	// notification.
	switch (gpio_pin_config_param(config)) {
	case GPIO_PIN_PULL_DISABLE:
	case GPIO_PIN_PULL_DOWN:
	case GPIO_PIN_PULL_UP:
	case GPIO_PIN_OPEN_DRAIN:
	case GPIO_PIN_OPEN_SOURCE:
	case GPIO_PIN_PUSH_PULL:
	case GPIO_PIN_DEBOUNCE:
		gpiod_notify_line_state(h, GPIO_LINE_STATE_CONFIG_CHANGED);
		break;
	default:
		break;
	}
	return 0;
}

int gpiod_set_debounce_period(gpio_line_handle *h, unsigned microseconds)
{
	return gpiod_set_config(h, gpio_pin_config_pack(GPIO_PIN_DEBOUNCE, microseconds));
}

int gpiod_set_transitory(gpio_line_handle *h, bool transitory)
{
	int v = gpiod_validate(h, "gpiod_set_transitory");
	if (v <= 0)
		return v;
	if (transitory)
		set_bit(GPIO_LINE_TRANSITORY, &h->flags);
	else
		clear_bit(GPIO_LINE_TRANSITORY, &h->flags);
	// Persistence is the opposite of transitory, so true sends 0 and false sends 1. A chip without
	// the setting still counts as success, and the flag keeps the wish.
	int ret = gpiod_apply_pin_config(h, gpio_pin_config_pack(GPIO_PIN_PERSIST, !transitory));
	return ret == -ENOTSUPP ? 0 : ret;
}

void gpiod_toggle_active_low(gpio_line_handle *h)
{
	if (gpiod_validate(h, "gpiod_toggle_active_low") <= 0)
		return;
	// Changes how levels are read and written from now on, not the level on the wire: a line that
	// read 1 reads 0 afterwards.
	change_bit(GPIO_LINE_ACTIVE_LOW, &h->flags);
	gpiod_notify_line_state(h, GPIO_LINE_STATE_CONFIG_CHANGED);
}

int gpiod_set_consumer_name(gpio_line_handle *h, const char *name)
{
	int v = gpiod_validate(h, "gpiod_set_consumer_name");
	return v <= 0 ? v : config_changed(h, gpiod_store_label(h, name));
}

bool gpiod_is_active_low(const gpio_line_handle *h)
{
	if (gpiod_validate(h, "gpiod_is_active_low") <= 0)
		return false;
	return gpio_line_test(h, GPIO_LINE_ACTIVE_LOW);
}

bool gpiod_cansleep(const gpio_line_handle *h)
{
	if (gpiod_validate(h, "gpiod_cansleep") <= 0)
		return false;
	return h->gdev->can_sleep;
}

bool gpiod_drive_is_single_ended(const gpio_line_handle *h)
{
	if (!h)
		return false;
	return gpio_line_test(h, GPIO_LINE_OPEN_DRAIN) || gpio_line_test(h, GPIO_LINE_OPEN_SOURCE);
}

int gpiod_to_irq(const gpio_line_handle *h)
{
	if (!h || is_error_ptr(h))
		return -EINVAL;
	gpio_chip_guard g(h);
	if (!g.gc)
		return -ENODEV;
	gpio_chip *gc = g.gc;
	if (gc->to_irq) {
		int irq = gc->to_irq(gc, gpio_line_offset(h));
		// 0 means that no mapping could be made, and callers expect either a number or an error.
		return irq ? irq : -ENXIO;
	}
	// The chip has an interrupt side that is not set up yet, so asking again later can succeed.
	// Without one the answer is final.
	if (gc->irq.chip && !gc->irq.initialized)
		return -EPROBE_DEFER;
	return -ENXIO;
}

int gpiod_global_number(const gpio_line_handle *h)
{
	if (!h || is_error_ptr(h))
		return -EINVAL;
	// The device's first number plus the line's place in it: base 32 and offset 5 give 37.
	return int(h->gdev->base + gpio_line_offset(h));
}

unsigned gpiod_hw_offset(const gpio_line_handle *h)
{
	return gpio_line_offset(h);
}

// Neighbouring handles of the same device are read with one chip call. For devices A, A, B, A that
// makes three calls, because only adjacent handles are joined. The handles must be real ones, and
// after an error the values of earlier runs have already been stored.
int gpiod_read_lines(bool raw, bool can_sleep, unsigned count, gpio_line_handle **handles,
		     unsigned long *values)
{
	unsigned i = 0;
	while (i < count) {
		gpiochip_device *gdev = handles[i]->gdev;
		gpio_chip_guard g(gdev);
		if (!g.gc)
			return -ENODEV;
		gpio_chip *gc = g.gc;
		run_bitmaps maps;
		if (maps.prepare(gdev->ngpio, can_sleep))
			return -ENOMEM;
		if (!can_sleep)
			WARN_ON(gc->can_sleep);
		unsigned first = i;
		do {
			// The chip's maps are indexed by line offset, while values is indexed by position in
			// handles; the loop below translates back.
			__set_bit(gpio_line_offset(handles[i]), maps.mask);
			i++;
		} while (i < count && handles[i]->gdev == gdev);
		int ret = chip_read_lines(gc, maps.mask, maps.bits);
		if (ret)
			return ret;
		for (unsigned j = first; j < i; j++) {
			bool v = test_bit(gpio_line_offset(handles[j]), maps.bits);
			if (!raw && gpio_line_test(handles[j], GPIO_LINE_ACTIVE_LOW))
				v = !v;
			if (v)
				__set_bit(j, values);
			else
				__clear_bit(j, values);
		}
	}
	return 0;
}

// Splits the handles into runs as gpiod_read_lines does. An error ends the call with the earlier
// runs already written, so the lines as a whole are not changed as one unit.
int gpiod_write_lines(bool raw, bool can_sleep, unsigned count, gpio_line_handle **handles,
		      unsigned long *values)
{
	unsigned i = 0;
	while (i < count) {
		gpiochip_device *gdev = handles[i]->gdev;
		gpio_chip_guard g(gdev);
		if (!g.gc)
			return -ENODEV;
		gpio_chip *gc = g.gc;
		unsigned first = i, end = i;
		while (end < count && handles[end]->gdev == gdev)
			end++;
		i = end;
		// The whole run is checked before a line in it changes, so an input among them leaves the
		// run untouched.
		for (unsigned j = first; j < end; j++)
			if (!gpio_line_test(handles[j], GPIO_LINE_IS_OUT))
				return -EPERM;
		run_bitmaps maps;
		if (maps.prepare(gdev->ngpio, can_sleep))
			return -ENOMEM;
		if (!can_sleep)
			WARN_ON(gc->can_sleep);
		unsigned collected = 0;
		int ret = 0;
		for (unsigned j = first; j < end && !ret; j++) {
			gpio_line_handle *h = handles[j];
			int v = test_bit(j, values);
			if (!raw && gpio_line_test(h, GPIO_LINE_ACTIVE_LOW))
				v = !v;
			// Emulated lines need a direction change each and go out at once, one by one; the
			// others are collected for a single call afterwards. Raw writes collect every line.
			if (!raw && gpio_line_test(h, GPIO_LINE_OPEN_DRAIN)) {
				ret = gpio_set_open_drain_value_commit(h, v);
			} else if (!raw && gpio_line_test(h, GPIO_LINE_OPEN_SOURCE)) {
				ret = gpio_set_open_source_value_commit(h, v);
			} else {
				unsigned off = gpio_line_offset(h);
				__set_bit(off, maps.mask);
				// prepare cleared the map, so a low level needs no action.
				if (v)
					__set_bit(off, maps.bits);
				collected++;
			}
		}
		// A run made up of emulated lines alone has nothing left for the chip call.
		if (!ret && collected)
			ret = chip_write_lines(gc, maps.mask, maps.bits);
		if (ret)
			return ret;
	}
	return 0;
}

int gpio_number_request(unsigned number, const char *label)
{
	gpio_line_handle *h = gpio_number_to_line(number);
	// No line has this number yet; its chip may still appear, so the caller is asked to try again.
	if (!h)
		return -EPROBE_DEFER;
	return gpiod_request(h, label);
}

void gpio_number_free(unsigned number)
{
	gpio_line_handle *h = gpio_number_to_line(number);
	if (h)
		gpiod_free(h);
}

int devm_gpio_number_request(device *dev, unsigned number, unsigned long flags, const char *label)
{
	int ret = gpio_number_request(number, label);
	if (ret)
		return ret;
	gpio_line_handle *h = gpio_number_to_line(number);
	if (flags & GPIO_NUMBER_INPUT)
		ret = gpiod_direction_input(h);
	else
		ret = gpiod_direction_output_raw(h, !!(flags & GPIO_NUMBER_HIGH));
	// From here on the device owns the line and releases it when it is unbound.
	if (!ret)
		ret = __devm_add_action(dev, devm_gpio_release,
					reinterpret_cast<void *>(uintptr_t(number)),
					"devm_gpio_release");
	// Reached with the line claimed but no release action registered, so it has to be given back
	// here.
	if (ret)
		gpio_number_free(number);
	return ret;
}

} // extern "C"
