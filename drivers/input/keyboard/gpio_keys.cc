/*
 * GPIO keys: the platform driver "gpio-keys" turns buttons on GPIO lines
 * (from the device tree's child nodes) into one input device. Each edge
 * interrupt defers the reading of the line by the button's debounce
 * interval (software debounce: the console's GPIO block cannot), then
 * reports the line's state. Keys and switches can be disabled through
 * the platform device's attribute files.
 */
#include <norva/bitmap.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gpio_consumer.h>
#include <norva/init.h>
#include <norva/input.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/property.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/workqueue.h>

namespace
{

struct gpio_keys_button_desc {
	u32 code;
	s32 gpio;
	s32 active_low;
	const char *desc;
	u32 type;
	s32 wakeup;
	s32 wakeup_event_action;
	u32 debounce_interval;
	bool can_disable;
	s32 value;
	u32 irq;
	u32 wakeirq;
};

struct gpio_keys_state;

struct gpio_keys_key_state {
	const gpio_keys_button_desc *button;
	input_dev *input;
	gpio_line_handle *gpiod;
	u16 *code;
	delayed_work_item work;
	unsigned software_debounce;
	unsigned irq;
	bool disabled;
	fwnode *node;
};

struct gpio_keys_state {
	input_dev *input;
	mutex disable_lock;
	unsigned nbuttons;
	gpio_keys_button_desc *buttons;
	u16 *keymap;
	gpio_keys_key_state data[];
};

void report_state(gpio_keys_key_state *k)
{
	int state = gpiod_get_value_cansleep(k->gpiod);
	if (state < 0) {
		dev_err(k->input->dev.parent, "failed to get gpio state: %d\n", state);
		return;
	}
	if (k->button->type == EV_ABS) {
		if (state)
			input_event(k->input, EV_ABS, k->button->code, k->button->value);
	} else {
		input_event(k->input, k->button->type, *k->code, state);
	}
}

void debounced(work_item *w)
{
	auto *k = record_of(w, gpio_keys_key_state, work.work);
	report_state(k);
	input_event(k->input, EV_SYN, SYN_REPORT, 0);
}

irqreturn_t gpio_key_edge(int, void *cookie)
{
	auto *k = static_cast<gpio_keys_key_state *>(cookie);
	(void)mod_delayed_work_on(-1, system_dfl_wq, &k->work,
				  __msecs_to_jiffies(k->software_debounce));
	return IRQ_HANDLED;
}

int keys_open(input_dev *input)
{
	auto *st = static_cast<gpio_keys_state *>(input->driver_data);
	for (unsigned i = 0; i < st->nbuttons; i++)
		if (st->data[i].gpiod)
			report_state(&st->data[i]);
	input_event(input, EV_SYN, SYN_REPORT, 0);
	return 0;
}

void quiesce_key(void *data)
{
	auto *k = static_cast<gpio_keys_key_state *>(data);
	(void)cancel_delayed_work_sync(&k->work);
}

int setup_key(device *dev, gpio_keys_state *st, unsigned i)
{
	gpio_keys_key_state *k = &st->data[i];
	const gpio_keys_button_desc *b = &st->buttons[i];
	k->button = b;
	k->input = st->input;
	k->gpiod = devm_fwnode_line_get(dev, k->node, nullptr, 0, GPIOD_IN, b->desc);
	if (is_error_ptr(k->gpiod)) {
		int err = int(ptr_error(k->gpiod));
		if (err != -ENOENT) {
			if (err != -EPROBE_DEFER)
				dev_err(dev, "failed to get gpio\n");
			return err;
		}
		k->gpiod = nullptr;
	}
	if (!k->gpiod) {
		dev_err(dev, "Only EV_KEY allowed for IRQ buttons.\n");
		return -EINVAL;
	}
	if (b->debounce_interval &&
	    gpiod_set_debounce_period(k->gpiod, b->debounce_interval * 1000) < 0)
		k->software_debounce = b->debounce_interval;
	int irq = gpiod_to_irq(k->gpiod);
	if (irq < 0) {
		dev_err(dev, "Unable to get irq number for GPIO\n");
		return irq;
	}
	k->irq = unsigned(irq);
	delayed_work_init(&k->work, debounced);
	k->code = &st->keymap[i];
	*k->code = u16(b->code);
	input_set_capability(st->input, b->type, b->code);
	int err = __devm_add_action(dev, quiesce_key, k, "gpio_keys_quiesce_key");
	if (err) {
		dev_err(dev, "failed to register quiesce action, error: %d\n", err);
		return err;
	}
	u32 flags = IRQ_TYPE_EDGE_BOTH | (b->can_disable ? 0 : IRQF_SHARED);
	err = devm_request_threaded_irq(dev, k->irq, gpio_key_edge, nullptr, flags, b->desc, k);
	if (err < 0) {
		dev_err(dev, "Unable to claim irq %d; error %d\n", irq, err);
		return err;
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
		if (k.button->type != type || (only_disabled && !k.disabled))
			continue;
		bits[k.button->code / 32] |= 1ul << (k.button->code % 32);
	}
	return sysfs_emit(buf, "%*pbl\n", int(n), bits);
}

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
	for (unsigned i = 0; i < st->nbuttons; i++) {
		const gpio_keys_key_state &k = st->data[i];
		if (k.button->type == type &&
		    (bits[k.button->code / 32] >> (k.button->code % 32) & 1) &&
		    !k.button->can_disable)
			return -EINVAL;
	}
	mutex_lock(&st->disable_lock);
	for (unsigned i = 0; i < st->nbuttons; i++) {
		gpio_keys_key_state &k = st->data[i];
		if (k.button->type != type)
			continue;
		bool want = bits[k.button->code / 32] >> (k.button->code % 32) & 1;
		if (want && !k.disabled) {
			disable_irq(k.irq);
			(void)cancel_delayed_work_sync(&k.work);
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

int gpio_keys_probe(platform_device *pdev)
{
	device *dev = &pdev->dev;
	fwnode *parent = dev->fwnode;
	unsigned n = parent ? fwnode_child_count(parent) : 0;
	if (!n)
		return -ENODEV;
	auto *st = static_cast<gpio_keys_state *>(devm_kzalloc(
	    dev, sizeof(gpio_keys_state) + n * sizeof(gpio_keys_key_state), GFP_KERNEL));
	auto *buttons = static_cast<gpio_keys_button_desc *>(
	    devm_kzalloc(dev, n * sizeof(gpio_keys_button_desc), GFP_KERNEL));
	auto *keymap = static_cast<u16 *>(devm_kzalloc(dev, n * sizeof(u16), GFP_KERNEL));
	if (!st || !buttons || !keymap) {
		dev_err(dev, "failed to allocate state\n");
		return -ENOMEM;
	}
	st->buttons = buttons;
	st->keymap = keymap;
	st->nbuttons = n;
	bool autorepeat = fwnode_property_read_bool(parent, "autorepeat");
	const char *label = nullptr;
	if (fwnode_property_read_string(parent, "label", &label))
		label = nullptr;
	unsigned i = 0;
	for (fwnode *child = fwnode_child_next(parent, nullptr); child && i < n;
	     child = fwnode_child_next(parent, child), i++) {
		gpio_keys_button_desc *b = &buttons[i];
		st->data[i].node = child;
		if (read_u32(child, "norva,code", &b->code)) {
			dev_err(dev, "Button without keycode\n");
			fwnode_handle_put(child);
			return -EINVAL;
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
		b->gpio = -1;
	}
	input_dev *input = devm_input_allocate_device(dev);
	if (!input) {
		dev_err(dev, "failed to allocate input device\n");
		return -ENOMEM;
	}
	mutex_init_generic(&st->disable_lock);
	st->input = input;
	input->driver_data = st;
	input->name = label ? label : pdev->name;
	input->phys = "gpio-keys/input0";
	input->open = keys_open;
	input->id = {BUS_HOST, 0x0001, 0x0001, 0x0100};
	input->keycode = keymap;
	input->keycodesize = sizeof(u16);
	input->keycodemax = n;
	if (autorepeat)
		input_bit_set(input->evbit, EV_REP);
	bool wakeup = false;
	for (i = 0; i < n; i++) {
		int err = setup_key(dev, st, i);
		if (err)
			return err;
		wakeup |= buttons[i].wakeup;
	}
	dev_set_drvdata(dev, st);
	int err = input_register_device(input);
	if (err) {
		dev_err(dev, "Unable to register input device, error: %d\n", err);
		return err;
	}
	(void)wakeup;
	return 0;
}

void gpio_keys_shutdown(platform_device *pdev)
{
	gpio_keys_state *st = state_of(&pdev->dev);
	if (!st)
		return;
	mutex_lock(&st->input->lock);
	if (input_device_in_use(st->input))
		for (unsigned i = 0; i < st->nbuttons; i++)
			(void)cancel_delayed_work_sync(&st->data[i].work);
	mutex_unlock(&st->input->lock);
}

const of_match_entry gpio_keys_ids[] = {{"", "", "gpio-keys", nullptr}, {}};

constinit platform_driver gpio_keys_driver = {
    .probe = gpio_keys_probe,
    .remove = nullptr,
    .shutdown = gpio_keys_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .drv = {.name = "gpio-keys", .of_match_table = gpio_keys_ids, .dev_groups = keys_groups},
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
