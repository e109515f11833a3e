/*
 * GPIO keys: the platform driver "gpio-keys" turns buttons on GPIO lines
 * or plain interrupt lines (from the device tree's child nodes, or from
 * platform data) into one input device. Each edge interrupt of a GPIO
 * button defers the reading of the line by the button's debounce
 * interval (software debounce: the console's GPIO block cannot), through
 * a high-resolution timer when the line can be read without sleeping and
 * through work otherwise, then reports the line's state. An interrupt-only
 * button reports a press and, after its release delay, the release. The
 * buttons can wake the system from suspend; keys and switches can be
 * disabled through the platform device's attribute files.
 */
#include <norva/bitmap.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gpio_consumer.h>
#include <norva/gpio_keys.h>
#include <norva/hrtimer.h>
#include <norva/init.h>
#include <norva/input.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/of.h>
#include <norva/of_irq.h>
#include <norva/platform_device.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/property.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/workqueue.h>

namespace
{

// Connects the interrupt of each described button to events on one shared input device, and
// registers that device only after all its buttons are set up. An interrupt carries its button's
// record as the cookie: a GPIO button goes on through a timer or a work item to report_debounced,
// while an interrupt-only button reports at once and leaves the release to release_timer. Opening
// the device and resuming both read the GPIO lines again, since they may have changed unseen.
// Suspend either arms the wake-up buttons or runs the board's disable hook, and resume undoes it.
// Memory, interrupts and timers are tied to the platform device's lifetime, so the driver has no
// remove method.
struct gpio_keys_state;

// One record per button, in the order of pdata->buttons. A null gpiod marks an interrupt-only
// button: it selects the handler, the timer to cancel and whether there is a level to read.
struct gpio_keys_key_state {
	const gpio_keys_button_desc *button;
	input_dev *input;
	gpio_line_handle *gpiod;
	// Points into the keymap that the input core also holds as its keycode table, so a remapped
	// key is reported with the new code while button->code keeps the described one.
	u16 *code;
	hrtimer release_timer;
	// Milliseconds, for interrupt-only buttons; 0 sends press and release together.
	unsigned release_delay;
	delayed_work_item work;
	hrtimer debounce_timer;
	// Milliseconds from the last edge to the reading. It stays 0 when the GPIO controller accepts
	// the debounce period or no interval is given.
	unsigned software_debounce;
	unsigned irq;
	// 0 if there is no separate wake-up interrupt. Otherwise it is enabled only from arm_wakeup to
	// disarm_wakeup, while irq is disabled.
	unsigned wakeirq;
	u32 wakeup_trigger_type;
	// Stands for one disable_irq call made through the attribute files, which keeps disabling and
	// enabling paired, as interrupt disables are counted.
	bool disabled;
	bool key_pressed;
	bool suspended;
	bool debounce_use_hrtimer;
	// Set only when arm_wakeup has fully succeeded, so that resume undoes nothing that was never
	// armed.
	bool wake_armed;
	fwnode *node;
};

// The records lie behind the struct in the same allocation, sized for nbuttons at probe.
// Interrupts and timers hold pointers to them, so the array must not move.
struct gpio_keys_state {
	const gpio_keys_board_desc *pdata;
	input_dev *input;
	// Makes the test of a button's disabled flag and the matching interrupt call one step for
	// concurrent writers of the attribute files.
	mutex disable_lock;
	unsigned nbuttons;
	u16 *keymap;
	gpio_keys_key_state data[];
};

/* A board's type 0 is a key, as the tree's default. */
unsigned type_of(const gpio_keys_button_desc *b)
{
	return b->type ? b->type : EV_KEY;
}

device *owner_of(const gpio_keys_key_state *k)
{
	return k->input->dev.parent;
}

// Sends no SYN_REPORT, so that report_all can group all buttons under one. The non-sleeping read
// is needed when the caller is the debounce timer, and the flag is set only for lines that allow
// it.
void report_state(gpio_keys_key_state *k)
{
	int state = k->debounce_use_hrtimer ? gpiod_get_value(k->gpiod)
					    : gpiod_get_value_cansleep(k->gpiod);
	// A failed read reports nothing, so the input device keeps the last known state.
	if (state < 0) {
		dev_err(owner_of(k), "failed to get gpio state: %d\n", state);
		return;
	}
	// An absolute button sends its fixed value when active and nothing on release: several such
	// buttons can share one axis, each standing for one position.
	if (type_of(k->button) == EV_ABS) {
		if (state)
			input_event(k->input, EV_ABS, k->button->code, k->button->value);
	} else {
		input_event(k->input, type_of(k->button), *k->code, state);
	}
}

// Both deferral paths end here. The relax pairs with the stay-awake call in gpio_key_edge and
// comes last, so the system cannot suspend before the events are sent.
void report_debounced(gpio_keys_key_state *k)
{
	report_state(k);
	input_event(k->input, EV_SYN, SYN_REPORT, 0);
	if (k->button->wakeup)
		device_wakeup_relax(owner_of(k));
}

void debounced(work_item *w)
{
	report_debounced(record_of(w, gpio_keys_key_state, work.work));
}

int debounce_timer_fired(hrtimer *t)
{
	report_debounced(record_of(t, gpio_keys_key_state, debounce_timer));
	return HRTIMER_NORESTART;
}

// Reads nothing for the debounced report, only starts the wait, and a further edge starts it
// afresh. With 5 ms, edges at 0, 2 and 4 ms give one reading at about 9 ms, when the contact has
// settled.
irqreturn_t gpio_key_edge(int, void *cookie)
{
	auto *k = static_cast<gpio_keys_key_state *>(cookie);
	const gpio_keys_button_desc *b = k->button;
	if (b->wakeup) {
		device_wakeup_stay_awake(owner_of(k));
		/* The press that woke the system is reported at once. */
		if (k->suspended && type_of(b) == EV_KEY)
			input_event(k->input, EV_KEY, *k->code, 1);
	}
	if (k->debounce_use_hrtimer)
		hrtimer_start_range_ns(&k->debounce_timer,
				       s64(k->software_debounce) * NSEC_PER_MSEC, 0,
				       HRTIMER_MODE_REL);
	else
		(void)mod_delayed_work_on(-1, system_dfl_wq, &k->work,
					  __msecs_to_jiffies(k->software_debounce));
	return IRQ_HANDLED;
}

/* An interrupt-only button: a press now, its release after the delay. */
irqreturn_t irq_key(int, void *cookie)
{
	auto *k = static_cast<gpio_keys_key_state *>(cookie);
	// release_timer_fired also tests and changes key_pressed; with local interrupts off it cannot
	// cut in between the test and the update on this processor.
	unsigned long flags = arch_local_irq_save();
	if (!k->key_pressed) {
		if (k->button->wakeup)
			pm_wakeup_dev_event(owner_of(k), 0, false);
		input_event(k->input, EV_KEY, *k->code, 1);
		input_event(k->input, EV_SYN, SYN_REPORT, 0);
		// Press and release each get their own SYN_REPORT, or a reader would find both in one
		// report. key_pressed stays false, so the next interrupt is a new press.
		if (!k->release_delay) {
			input_event(k->input, EV_KEY, *k->code, 0);
			input_event(k->input, EV_SYN, SYN_REPORT, 0);
			arch_local_irq_restore(flags);
			return IRQ_HANDLED;
		}
		k->key_pressed = true;
	}
	// Also reached while the key is held, which moves the release back. With a delay of 100 ms,
	// interrupts at 0 and 60 ms give one press and a release at about 160 ms.
	hrtimer_start_range_ns(&k->release_timer, s64(k->release_delay) * NSEC_PER_MSEC, 0,
			       HRTIMER_MODE_REL);
	arch_local_irq_restore(flags);
	return IRQ_HANDLED;
}

int release_timer_fired(hrtimer *t)
{
	auto *k = record_of(t, gpio_keys_key_state, release_timer);
	unsigned long flags = arch_local_irq_save();
	if (k->key_pressed) {
		input_event(k->input, EV_KEY, *k->code, 0);
		input_event(k->input, EV_SYN, SYN_REPORT, 0);
		k->key_pressed = false;
	}
	arch_local_irq_restore(flags);
	return HRTIMER_NORESTART;
}

// Interrupt-only buttons are left out because they have no level to read.
void report_all(gpio_keys_state *st)
{
	for (unsigned i = 0; i < st->nbuttons; i++)
		if (st->data[i].gpiod)
			report_state(&st->data[i]);
	input_event(st->input, EV_SYN, SYN_REPORT, 0);
}

// The board's enable hook runs before the lines are read, and its error makes the open fail.
// Resume calls this too, under the input device's lock.
int keys_open(input_dev *input)
{
	auto *st = static_cast<gpio_keys_state *>(input->driver_data);
	if (st->pdata && st->pdata->enable) {
		int err = st->pdata->enable(input->dev.parent);
		if (err)
			return err;
	}
	report_all(st);
	return 0;
}

void keys_close(input_dev *input)
{
	auto *st = static_cast<gpio_keys_state *>(input->driver_data);
	if (st->pdata && st->pdata->disable)
		st->pdata->disable(input->dev.parent);
}

// Waits for a callback that is already running. The button's interrupt must be silenced first,
// since another edge would start the timer or the work again.
void stop_key(gpio_keys_key_state *k)
{
	if (k->gpiod) {
		if (k->debounce_use_hrtimer)
			(void)hrtimer_cancel(&k->debounce_timer);
		else
			(void)cancel_delayed_work_sync(&k->work);
	} else {
		(void)hrtimer_cancel(&k->release_timer);
	}
}

void quiesce_key(void *data)
{
	stop_key(static_cast<gpio_keys_key_state *>(data));
}

int setup_gpio_button(device *dev, gpio_keys_key_state *k)
{
	const gpio_keys_button_desc *b = k->button;
	// The interval is in milliseconds and the controller takes microseconds, so 5 becomes 5000.
	// Only a refusal fills software_debounce.
	if (b->debounce_interval) {
		if (gpiod_set_debounce_period(k->gpiod, b->debounce_interval * 1000) < 0)
			k->software_debounce = b->debounce_interval;
		/* A line read without sleeping is read from a timer; others from work. */
		k->debounce_use_hrtimer = !gpiod_cansleep(k->gpiod);
	}
	// An interrupt given in the description takes precedence over the one derived from the line.
	if (b->irq) {
		k->irq = b->irq;
	} else {
		int irq = gpiod_to_irq(k->gpiod);
		if (irq < 0) {
			dev_err(dev, "Unable to get irq number for GPIO\n");
			return irq;
		}
		k->irq = unsigned(irq);
	}
	delayed_work_init(&k->work, debounced);
	hrtimer_setup(&k->debounce_timer, debounce_timer_fired, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	bool low = gpiod_is_active_low(k->gpiod);
	// Action 1 wakes on the change to active and 2 on the change to inactive, so the edge depends
	// on the polarity: an active-low button with action 1 wakes on the falling edge. Other values
	// keep both edges.
	switch (b->wakeup_event_action) {
	case 1:
		k->wakeup_trigger_type = low ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING;
		break;
	case 2:
		k->wakeup_trigger_type = low ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
		break;
	default:
		k->wakeup_trigger_type = 0;
		break;
	}
	return 0;
}

int setup_irq_button(platform_device *pdev, gpio_keys_key_state *k, unsigned i)
{
	device *dev = &pdev->dev;
	const gpio_keys_button_desc *b = k->button;
	if (b->irq) {
		k->irq = b->irq;
	} else {
		// The platform device's interrupts are taken by button index, so they must be listed in
		// button order.
		int irq = platform_irq_lookup_optional(pdev, i);
		if (irq < 0) {
			dev_err(dev, "Unable to determine IRQ# for button #%d", int(i));
			return irq;
		}
		k->irq = unsigned(irq);
	}
	// irq_key and release_timer_fired send EV_KEY whatever the button's type, so other types are
	// refused.
	if (type_of(b) != EV_KEY) {
		dev_err(dev, "Only EV_KEY allowed for IRQ buttons.\n");
		return -EINVAL;
	}
	// With no line to debounce, the interval serves as the time until the release is reported.
	k->release_delay = b->debounce_interval;
	hrtimer_setup(&k->release_timer, release_timer_fired, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	return 0;
}

// Fills one record and requests its interrupts last. The handler can run as soon as a request
// succeeds, so the code pointer, the timers and the input pointer must be in place by then.
int setup_key(platform_device *pdev, gpio_keys_state *st, unsigned i,
	      const gpio_keys_button_desc *b)
{
	device *dev = &pdev->dev;
	gpio_keys_key_state *k = &st->data[i];
	k->button = b;
	k->input = st->input;
	if (k->node) {
		k->gpiod = devm_fwnode_line_get(dev, k->node, nullptr, 0, GPIOD_IN, b->desc);
		if (is_error_ptr(k->gpiod)) {
			int err = int(ptr_error(k->gpiod));
			// -ENOENT means that the node names no GPIO, which makes this an interrupt-only
			// button. A deferred probe is returned without a message because it will be tried
			// again.
			if (err != -ENOENT) {
				if (err != -EPROBE_DEFER)
					dev_err(dev, "failed to get gpio\n");
				return err;
			}
			k->gpiod = nullptr;
		}
	} else if (b->gpio >= 0) {
		int err =
		    devm_gpio_number_request(dev, unsigned(b->gpio), GPIO_NUMBER_INPUT, b->desc);
		if (err < 0) {
			dev_err(dev, "Failed to request GPIO %d, error %d\n", b->gpio, err);
			return err;
		}
		k->gpiod = gpio_number_to_line(unsigned(b->gpio));
		// Toggles only when the polarities differ, so the line ends up with the described one
		// whatever it had before.
		if (!!b->active_low != gpiod_is_active_low(k->gpiod))
			gpiod_toggle_active_low(k->gpiod);
	}
	int err = k->gpiod ? setup_gpio_button(dev, k) : setup_irq_button(pdev, k, i);
	if (err)
		return err;
	irq_handler_t handler = k->gpiod ? gpio_key_edge : irq_key;
	// A GPIO button needs both edges to see press and release. For an interrupt-only button, 0
	// leaves the configured trigger alone.
	u32 flags = k->gpiod ? IRQ_TYPE_EDGE_BOTH : 0;
	k->wakeirq = b->wakeirq;
	k->code = &st->keymap[i];
	*k->code = u16(b->code);
	input_set_capability(st->input, type_of(b), b->code);
	// Must precede the interrupt requests. Managed resources are released in reverse order, so the
	// interrupts go first and nothing can restart the timer or the work after this action has
	// cancelled it.
	err = __devm_add_action(dev, quiesce_key, k, "gpio_keys_quiesce_key");
	if (err) {
		dev_err(dev, "failed to register quiesce action, error: %d\n", err);
		return err;
	}
	// Disabling an interrupt silences everyone on the line, so a button that can be disabled does
	// not share it.
	if (!b->can_disable)
		flags |= IRQF_SHARED;
	err = devm_request_threaded_irq(dev, k->irq, handler, nullptr, flags, b->desc, k);
	if (err < 0) {
		dev_err(dev, "Unable to claim irq %d; error %d\n", int(k->irq), err);
		return err;
	}
	if (k->wakeirq) {
		const char *name = devm_kasprintf(dev, GFP_KERNEL, "%s:wakeup", b->desc);
		if (!name)
			return -ENOMEM;
		// Requested disabled, to be switched on by arm_wakeup, and kept active through suspend by
		// IRQF_NO_SUSPEND.
		err = devm_request_threaded_irq(dev, k->wakeirq, handler, nullptr,
						IRQF_NO_SUSPEND | IRQF_NO_AUTOEN, name, k);
		if (err < 0) {
			dev_err(dev, "Unable to claim wakeirq %d; error %d\n", int(k->wakeirq),
				err);
			return err;
		}
	}
	return 0;
}

/* The codes of the buttons of one type (only the disabled ones when asked). */
ssize_t show_codes(gpio_keys_state *st, unsigned type, bool only_disabled, char *buf)
{
	unsigned long bits[input_words(KEY_CODES)] = {};
	unsigned n = type == EV_KEY ? KEY_CODES : SW_MAX + 1;
	for (unsigned i = 0; i < st->nbuttons; i++) {
		const gpio_keys_key_state &k = st->data[i];
		// The attribute files speak of the described codes; a remapping of the keymap does not
		// show here.
		if (type_of(k.button) != type || (only_disabled && !k.disabled))
			continue;
		bits[k.button->code / 32] |= 1ul << (k.button->code % 32);
	}
	// Prints a list of ranges: the codes 30, 31, 32 and 40 appear as "30-32,40".
	return sysfs_emit(buf, "%*pbl\n", int(n), bits);
}

// The text is the complete new set: a disabled button whose code is missing from it is enabled
// again. All checks come before the first change, so a refused write alters nothing.
ssize_t store_disabled(gpio_keys_state *st, unsigned type, const char *buf, size_t count)
{
	unsigned long bits[input_words(KEY_CODES)] = {};
	unsigned n = type == EV_KEY ? KEY_CODES : SW_MAX + 1;
	int err = bitmap_parse_ranges(buf, bits, int(n));
	if (err)
		return err;
	const u32 *declared = type == EV_KEY ? st->input->keybit : st->input->swbit;
	for (unsigned c = 0; c < n; c++)
		if ((bits[c / 32] >> (c % 32) & 1) && !input_bit_test(declared, c))
			return -EINVAL;
	// Several buttons may have the same code, and one of them that cannot be disabled is enough to
	// refuse it.
	for (unsigned i = 0; i < st->nbuttons; i++) {
		const gpio_keys_key_state &k = st->data[i];
		if (type_of(k.button) == type &&
		    (bits[k.button->code / 32] >> (k.button->code % 32) & 1) &&
		    !k.button->can_disable)
			return -EINVAL;
	}
	mutex_lock(&st->disable_lock);
	for (unsigned i = 0; i < st->nbuttons; i++) {
		gpio_keys_key_state &k = st->data[i];
		if (type_of(k.button) != type)
			continue;
		bool want = bits[k.button->code / 32] >> (k.button->code % 32) & 1;
		if (want && !k.disabled) {
			// disable_irq waits for a running handler, so after it no edge can restart what
			// stop_key cancels. The opposite order would leave a gap.
			disable_irq(k.irq);
			stop_key(&k);
			k.disabled = true;
		} else if (!want && k.disabled) {
			enable_irq(k.irq);
			k.disabled = false;
		}
	}
	mutex_unlock(&st->disable_lock);
	return ssize_t(count);
}

gpio_keys_state *state_of(device *dev)
{
	return static_cast<gpio_keys_state *>(dev_get_drvdata(dev));
}

ssize_t keys_show(device *dev, device_attr_file *, char *buf)
{
	return show_codes(state_of(dev), EV_KEY, false, buf);
}
ssize_t switches_show(device *dev, device_attr_file *, char *buf)
{
	return show_codes(state_of(dev), EV_SW, false, buf);
}
ssize_t disabled_keys_show(device *dev, device_attr_file *, char *buf)
{
	return show_codes(state_of(dev), EV_KEY, true, buf);
}
ssize_t disabled_switches_show(device *dev, device_attr_file *, char *buf)
{
	return show_codes(state_of(dev), EV_SW, true, buf);
}
ssize_t disabled_keys_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	return store_disabled(state_of(dev), EV_KEY, buf, count);
}
ssize_t disabled_switches_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	return store_disabled(state_of(dev), EV_SW, buf, count);
}

device_attr_file keys_file = {{"keys", 0444}, keys_show, nullptr};
device_attr_file switches_file = {{"switches", 0444}, switches_show, nullptr};
device_attr_file disabled_keys_file = {
    {"disabled_keys", 0644}, disabled_keys_show, disabled_keys_store};
device_attr_file disabled_switches_file = {
    {"disabled_switches", 0644}, disabled_switches_show, disabled_switches_store};
sysfs_attribute *keys_attrs[] = {&keys_file.attr, &switches_file.attr, &disabled_keys_file.attr,
				 &disabled_switches_file.attr, nullptr};
const sysfs_attribute_group keys_group = {nullptr, nullptr, nullptr, nullptr, keys_attrs, nullptr};
const sysfs_attribute_group *const keys_groups[] = {&keys_group, nullptr};

int read_u32(fwnode *node, const char *name, u32 *out)
{
	return fwnode_property_read_u32_array(node, name, out, 1);
}

// A node that is not from the device tree gives -EINVAL, which the callers treat like a missing
// interrupt as they accept positive numbers only.
int node_irq(fwnode *node, const char *name)
{
	of_node *np = to_of_node(node);
	return np ? of_irq_get_byname(np, name) : -EINVAL;
}

/* The board description read from the device tree, its buttons in child order. */
gpio_keys_board_desc *board_from_tree(device *dev, fwnode **nodes, unsigned n)
{
	fwnode *parent = dev->fwnode;
	// The description and its buttons share one zeroed allocation, so an optional property that is
	// absent leaves 0, as for irq, wakeirq and wakeup_event_action.
	auto *pdata = static_cast<gpio_keys_board_desc *>(devm_kzalloc(
	    dev, sizeof(gpio_keys_board_desc) + n * sizeof(gpio_keys_button_desc), GFP_KERNEL));
	if (!pdata)
		return static_cast<gpio_keys_board_desc *>(error_ptr(-ENOMEM));
	auto *buttons = reinterpret_cast<gpio_keys_button_desc *>(pdata + 1);
	pdata->buttons = buttons;
	pdata->nbuttons = s32(n);
	pdata->autorepeat = fwnode_property_read_bool(parent, "autorepeat");
	if (fwnode_property_read_string(parent, "label", &pdata->name))
		pdata->name = nullptr;
	unsigned i = 0;
	for (fwnode *child = fwnode_child_next(parent, nullptr); child && i < n;
	     child = fwnode_child_next(parent, child), i++) {
		gpio_keys_button_desc *b = &buttons[i];
		// Kept for setup_key, which looks up the GPIO through the node.
		nodes[i] = child;
		int irq = node_irq(child, "irq");
		if (irq > 0)
			b->irq = unsigned(irq);
		int wirq = node_irq(child, "wakeup");
		if (wirq > 0)
			b->wakeirq = unsigned(wirq);
		// The first interrupt is a fallback for nodes without named ones. With only "wakeup"
		// named, it could be that same interrupt.
		if (!b->irq && !b->wakeirq) {
			irq = fwnode_irq_get(child, 0);
			if (irq > 0)
				b->irq = unsigned(irq);
		}
		if (read_u32(child, "norva,code", &b->code)) {
			dev_err(dev, "Button without keycode\n");
			// The iteration holds a reference to the current child, which leaving early has to
			// drop.
			fwnode_handle_put(child);
			return static_cast<gpio_keys_board_desc *>(error_ptr(-EINVAL));
		}
		if (fwnode_property_read_string(child, "label", &b->desc))
			b->desc = "gpio_keys";
		if (read_u32(child, "norva,input-type", &b->type))
			b->type = EV_KEY;
		u32 v;
		if (!read_u32(child, "norva,input-value", &v))
			b->value = s32(v);
		b->wakeup = fwnode_property_read_bool(child, "wakeup-source") ||
			    fwnode_property_read_bool(child, "gpio-key,wakeup");
		if (!read_u32(child, "wakeup-event-action", &v))
			b->wakeup_event_action = s32(v);
		b->can_disable = fwnode_property_read_bool(child, "norva,can-disable");
		if (read_u32(child, "debounce-interval", &b->debounce_interval))
			b->debounce_interval = 5;
		// 0 is a valid GPIO number, so "none" has to be negative.
		b->gpio = -1;
	}
	if (i < n) {
		dev_err(dev, "missing child device node for entry %d\n", int(i));
		return static_cast<gpio_keys_board_desc *>(error_ptr(-EINVAL));
	}
	return pdata;
}

// Error paths just return, as everything acquired so far is managed and released when probing
// fails.
int gpio_keys_probe(platform_device *pdev)
{
	device *dev = &pdev->dev;
	auto *pdata = static_cast<const gpio_keys_board_desc *>(dev->platform_data);
	unsigned n = 0;
	fwnode **nodes = nullptr;
	if (!pdata) {
		n = dev->fwnode ? fwnode_child_count(dev->fwnode) : 0;
		if (!n)
			return -ENODEV;
		nodes = static_cast<fwnode **>(devm_kzalloc(dev, n * sizeof(fwnode *), GFP_KERNEL));
		if (!nodes)
			return -ENOMEM;
		gpio_keys_board_desc *tree = board_from_tree(dev, nodes, n);
		if (is_error_ptr(tree))
			return int(ptr_error(tree));
		pdata = tree;
	}
	n = unsigned(pdata->nbuttons);
	auto *st = static_cast<gpio_keys_state *>(devm_kzalloc(
	    dev, sizeof(gpio_keys_state) + n * sizeof(gpio_keys_key_state), GFP_KERNEL));
	auto *keymap = static_cast<u16 *>(devm_kzalloc(dev, (n ? n : 1) * sizeof(u16), GFP_KERNEL));
	if (!st || !keymap) {
		dev_err(dev, "failed to allocate state\n");
		return -ENOMEM;
	}
	st->pdata = pdata;
	st->keymap = keymap;
	st->nbuttons = n;
	input_dev *input = devm_input_allocate_device(dev);
	if (!input) {
		dev_err(dev, "failed to allocate input device\n");
		return -ENOMEM;
	}
	mutex_init_generic(&st->disable_lock);
	st->input = input;
	input->driver_data = st;
	input->name = pdata->name ? pdata->name : pdev->name;
	input->phys = "gpio-keys/input0";
	input->open = keys_open;
	input->close = keys_close;
	input->id = {BUS_HOST, 0x0001, 0x0001, 0x0100};
	input->keycode = keymap;
	input->keycodesize = sizeof(u16);
	input->keycodemax = n;
	if (pdata->autorepeat)
		input_bit_set(input->evbit, EV_REP);
	bool wakeup = false;
	for (unsigned i = 0; i < n; i++) {
		st->data[i].node = nodes ? nodes[i] : nullptr;
		int err = setup_key(pdev, st, i, &pdata->buttons[i]);
		if (err)
			return err;
		wakeup |= pdata->buttons[i].wakeup;
	}
	dev_set_drvdata(dev, st);
	// Comes after all buttons are set up, because the device can be opened, and keys_open run,
	// before this call returns.
	int err = input_register_device(input);
	if (err) {
		dev_err(dev, "Unable to register input device, error: %d\n", err);
		return err;
	}
	device_set_wakeup_capable(dev, wakeup);
	if (wakeup)
		(void)device_wakeup_enable(dev);
	return 0;
}

// Undoes arm_wakeup. The normal interrupt is enabled before the wake-up one is disabled, so no
// moment is left in which neither can report a press.
void disarm_wakeup(device *dev, gpio_keys_key_state *k)
{
	if (k->wakeirq) {
		enable_irq(k->irq);
		(void)disable_irq_nosync(k->wakeirq);
	}
	if (k->wakeup_trigger_type) {
		int err = irq_set_trigger_type(k->irq, IRQ_TYPE_EDGE_BOTH);
		if (err)
			dev_warn(dev, "failed to restore interrupt trigger for IRQ %d: %d\n",
				 int(k->irq), err);
	}
	int err = irq_set_irq_wake(k->irq, 0);
	if (err)
		dev_warn(dev, "failed to disable IRQ %d as wake source: %d\n", int(k->irq), err);
	k->wake_armed = false;
}

// On failure the wake setting is taken back and wake_armed stays false, so the caller has to undo
// only the buttons before this one.
int arm_wakeup(device *dev, gpio_keys_key_state *k)
{
	int err = irq_set_irq_wake(k->irq, 1);
	if (err) {
		dev_err(dev, "failed to configure IRQ %d as wakeup source: %d\n", int(k->irq), err);
		return err;
	}
	if (k->wakeup_trigger_type) {
		err = irq_set_trigger_type(k->irq, k->wakeup_trigger_type);
		if (err) {
			dev_err(dev, "failed to set wakeup trigger %08x for IRQ %d: %d\n",
				k->wakeup_trigger_type, int(k->irq), err);
			(void)irq_set_irq_wake(k->irq, 0);
			return err;
		}
	}
	if (k->wakeirq) {
		enable_irq(k->wakeirq);
		(void)disable_irq_nosync(k->irq);
	}
	k->wake_armed = true;
	return 0;
}

int gpio_keys_suspend(device *dev)
{
	gpio_keys_state *st = state_of(dev);
	if (device_may_wakeup(dev)) {
		for (unsigned i = 0; i < st->nbuttons; i++) {
			gpio_keys_key_state *k = &st->data[i];
			int err = k->button->wakeup ? arm_wakeup(dev, k) : 0;
			if (err) {
				// If button 2 fails, buttons 1 and 0 are disarmed and the suspend is refused with
				// everything as before.
				while (i--) {
					if (st->data[i].button->wakeup)
						disarm_wakeup(dev, &st->data[i]);
					st->data[i].suspended = false;
				}
				return err;
			}
			k->suspended = true;
		}
		return 0;
	}
	mutex_lock(&st->input->lock);
	// The board's disable hook is to match an earlier enable, so it runs only if someone has the
	// device open; the lock keeps that answer stable.
	if (input_device_in_use(st->input))
		keys_close(st->input);
	mutex_unlock(&st->input->lock);
	return 0;
}

int gpio_keys_resume(device *dev)
{
	gpio_keys_state *st = state_of(dev);
	int err = 0;
	if (device_may_wakeup(dev)) {
		for (unsigned i = 0; i < st->nbuttons; i++) {
			gpio_keys_key_state *k = &st->data[i];
			k->suspended = false;
			if (k->wake_armed)
				disarm_wakeup(dev, k);
		}
	} else {
		mutex_lock(&st->input->lock);
		if (input_device_in_use(st->input))
			err = keys_open(st->input);
		mutex_unlock(&st->input->lock);
	}
	if (err)
		return err;
	// Brings the input device up to date with lines that changed during sleep without an interrupt
	// being handled.
	report_all(st);
	return 0;
}

void gpio_keys_shutdown(platform_device *pdev)
{
	gpio_keys_state *st = state_of(&pdev->dev);
	// State is null if probing never got as far as storing it, and then there is nothing to stop.
	if (st && gpio_keys_suspend(&pdev->dev))
		dev_err(&pdev->dev, "failed to shutdown\n");
}

// The hibernation steps use the same pair, so each freeze or poweroff has its matching thaw or
// restore.
const dev_pm_operations gpio_keys_pm = {
    .prepare = nullptr,
    .complete = nullptr,
    .suspend = gpio_keys_suspend,
    .resume = gpio_keys_resume,
    .freeze = gpio_keys_suspend,
    .thaw = gpio_keys_resume,
    .poweroff = gpio_keys_suspend,
    .restore = gpio_keys_resume,
    .suspend_late = nullptr,
    .resume_early = nullptr,
    .freeze_late = nullptr,
    .thaw_early = nullptr,
    .poweroff_late = nullptr,
    .restore_early = nullptr,
    .suspend_noirq = nullptr,
    .resume_noirq = nullptr,
    .freeze_noirq = nullptr,
    .thaw_noirq = nullptr,
    .poweroff_noirq = nullptr,
    .restore_noirq = nullptr,
    .runtime_suspend = nullptr,
    .runtime_resume = nullptr,
    .runtime_idle = nullptr,
};

const of_match_entry gpio_keys_ids[] = {{"", "", "gpio-keys", nullptr}, {}};

constinit platform_driver gpio_keys_driver = {
    .probe = gpio_keys_probe,
    .remove = nullptr,
    .shutdown = gpio_keys_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .drv = {.name = "gpio-keys",
	    .of_match_table = gpio_keys_ids,
	    .dev_groups = keys_groups,
	    .pm = &gpio_keys_pm},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};

} // namespace

extern "C" int gpio_keys_init(void)
{
	return __platform_driver_register(&gpio_keys_driver, nullptr, "gpio_keys");
}
late_initcall(gpio_keys_init);
