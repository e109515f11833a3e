/*
 * The input core: the device and handler lists, matching a handler's
 * table against a device, handles with their open counts, the
 * disposition of every reported event, packets passed to the handles at
 * each report, grabs, software auto-repeat, keymaps, inhibit, and
 * registration and unregistration of devices. Events arrive with
 * interrupts off; the event "lock" of a device is the interrupt flag on
 * this single-processor build.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/random.h>
#include <norva/idr.h>
#include <norva/input.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>
#include <asm/irqflags.h>

#include "input_internal.h"

namespace
{

constinit LIST_HEAD(input_devices);
constinit LIST_HEAD(input_handlers);
constinit ida input_minors = IDA_INIT(input_minors);
constinit long input_device_counter = -1;

/* Highest code of each type (0: no limit). */
constexpr u32 highest_code(unsigned type)
{
	switch (type) {
	case EV_KEY:
		return KEY_MAX;
	case EV_REL:
		return REL_MAX;
	case EV_ABS:
		return ABS_MAX;
	case EV_MSC:
		return MSC_MAX;
	case EV_SW:
		return SW_MAX;
	case EV_LED:
		return LED_MAX;
	case EV_SND:
		return SND_MAX;
	case EV_FF:
		return FF_MAX;
	default:
		return 0;
	}
}

bool supported(const u32 *bits, unsigned max, unsigned code)
{
	return code <= max && input_bit_test(bits, code);
}

/* Every bit of want below max is in have. */
bool subset(const u32 *want, const u32 *have, unsigned max)
{
	for (unsigned i = 0; i < max; i++)
		if (input_bit_test(want, i) && !input_bit_test(have, i))
			return false;
	return true;
}

enum : unsigned {
	DISP_IGNORE = 0,
	DISP_HANDLERS = 1,
	DISP_DEVICE = 2,
	DISP_FLUSH = 4,
	DISP_SLOT = 8,
};

void pass_values(input_dev *dev, input_packet_value *vals, unsigned count)
{
	rcu_read_lock();
	input_handle *grab = dev->grab;
	if (grab) {
		count = grab->handle_events(grab, vals, count);
	} else {
		input_handle *h;
		list_for_each_entry(h, &dev->handles, d_node)
		{
			if (!h->open)
				continue;
			count = h->handle_events(h, vals, count);
			if (!count)
				break;
		}
	}
	rcu_read_unlock();
	if (!input_bit_test(dev->evbit, EV_REP) || !input_bit_test(dev->evbit, EV_KEY))
		return;
	for (unsigned i = 0; i < count; i++) {
		if (vals[i].type != EV_KEY || vals[i].value == 2)
			continue;
		if (vals[i].value) {
			if (dev->timer.function && dev->rep[REP_DELAY] && dev->rep[REP_PERIOD]) {
				dev->repeat_key = vals[i].code;
				(void)mod_timer(&dev->timer, jiffies + __msecs_to_jiffies(u32(
									   dev->rep[REP_DELAY])));
			}
		} else {
			(void)KLIBC(timer_delete)(&dev->timer);
		}
	}
}

unsigned abs_disposition(input_dev *dev, unsigned code, int *pval)
{
	input_mt_state *mt = dev->mt;
	bool is_mt = code >= ABS_MT_FIRST && code <= ABS_MT_LAST;
	if (code == ABS_MT_SLOT) {
		if (mt && *pval >= 0 && *pval < mt->num_slots)
			mt->slot = *pval;
		return DISP_IGNORE;
	}
	int *old;
	bool new_slot = false;
	if (is_mt) {
		if (!mt)
			return DISP_HANDLERS;
		old = &mt->slots[mt->slot].abs[code - ABS_MT_FIRST];
		new_slot = dev->absinfo[ABS_MT_SLOT].value != mt->slot;
	} else {
		old = &dev->absinfo[code].value;
	}
	*pval = input_defuzz(*pval, *old, dev->absinfo[code].fuzz);
	if (*pval == *old)
		return DISP_IGNORE;
	*old = *pval;
	if (new_slot) {
		dev->absinfo[ABS_MT_SLOT].value = mt->slot;
		return DISP_HANDLERS | DISP_SLOT;
	}
	return DISP_HANDLERS;
}

unsigned disposition(input_dev *dev, unsigned type, unsigned code, int *pval)
{
	int value = *pval;
	switch (type) {
	case EV_SYN:
		switch (code) {
		case SYN_REPORT:
			return DISP_HANDLERS | DISP_FLUSH;
		case SYN_CONFIG:
			return DISP_HANDLERS | DISP_DEVICE;
		case SYN_MT_REPORT:
			return DISP_HANDLERS;
		default:
			return DISP_IGNORE;
		}
	case EV_KEY:
		if (!supported(dev->keybit, KEY_MAX, code))
			return DISP_IGNORE;
		if (value == 2)
			return DISP_HANDLERS;
		if (input_bit_test(dev->key, code) == !!value)
			return DISP_IGNORE;
		dev->key[code / 32] ^= 1u << (code % 32);
		return DISP_HANDLERS;
	case EV_SW:
		if (!supported(dev->swbit, SW_MAX, code) ||
		    input_bit_test(dev->sw, code) == !!value)
			return DISP_IGNORE;
		dev->sw[0] ^= 1u << code;
		return DISP_HANDLERS;
	case EV_ABS:
		if (!supported(dev->absbit, ABS_MAX, code))
			return DISP_IGNORE;
		return abs_disposition(dev, code, pval);
	case EV_REL:
		return supported(dev->relbit, REL_MAX, code) && value ? DISP_HANDLERS : DISP_IGNORE;
	case EV_MSC:
		return supported(dev->mscbit, MSC_MAX, code) ? DISP_HANDLERS | DISP_DEVICE
							     : DISP_IGNORE;
	case EV_LED:
		if (!supported(dev->ledbit, LED_MAX, code) ||
		    input_bit_test(dev->led, code) == !!value)
			return DISP_IGNORE;
		dev->led[0] ^= 1u << code;
		return DISP_HANDLERS | DISP_DEVICE;
	case EV_SND:
		if (!supported(dev->sndbit, SND_MAX, code))
			return DISP_IGNORE;
		if (input_bit_test(dev->snd, code) != !!value)
			dev->snd[0] ^= 1u << code;
		return DISP_HANDLERS | DISP_DEVICE;
	case EV_REP:
		if (code <= REP_PERIOD && value >= 0 && dev->rep[code] != value) {
			dev->rep[code] = value;
			return DISP_HANDLERS | DISP_DEVICE;
		}
		return DISP_IGNORE;
	case EV_FF:
		return value >= 0 ? DISP_HANDLERS | DISP_DEVICE : DISP_IGNORE;
	case EV_PWR:
		return DISP_HANDLERS | DISP_DEVICE;
	default:
		return DISP_IGNORE;
	}
}

void handle_event(input_dev *dev, unsigned type, unsigned code, int value)
{
	if (dev->inhibited)
		return;
	unsigned disp = disposition(dev, type, code, &value);
	if (disp != DISP_IGNORE && type != EV_SYN)
		random_add_input_event(type, code, unsigned(value));
	if ((disp & DISP_DEVICE) && dev->event && dev->started)
		(void)dev->event(dev, type, code, value);
	if (!dev->vals)
		return;
	if (disp & DISP_HANDLERS) {
		if (disp & DISP_SLOT)
			dev->vals[dev->num_vals++] = {u16(EV_ABS), u16(ABS_MT_SLOT), dev->mt->slot};
		dev->vals[dev->num_vals++] = {u16(type), u16(code), value};
	}
	if (disp & DISP_FLUSH) {
		if (dev->num_vals >= 2)
			pass_values(dev, dev->vals, dev->num_vals);
		dev->num_vals = 0;
		dev->timestamp[INPUT_CLOCK_MONO] = 0;
	} else if (dev->num_vals >= dev->max_vals - 2) {
		dev->vals[dev->num_vals++] = {u16(EV_SYN), u16(SYN_REPORT), 1};
		pass_values(dev, dev->vals, dev->num_vals);
		dev->num_vals = 0;
	}
}

void repeat_key(timer_list *t)
{
	input_dev *dev = record_of(t, input_dev, timer);
	input_irq_guard g;
	if (dev->inhibited || !input_bit_test(dev->key, dev->repeat_key) ||
	    !supported(dev->keybit, KEY_MAX, dev->repeat_key))
		return;
	input_set_timestamp(dev, ktime_get());
	handle_event(dev, EV_KEY, dev->repeat_key, 2);
	handle_event(dev, EV_SYN, SYN_REPORT, 1);
	if (dev->rep[REP_PERIOD])
		(void)mod_timer(&dev->timer,
				jiffies + __msecs_to_jiffies(u32(dev->rep[REP_PERIOD])));
}

unsigned keymap_get_code(const input_dev *dev, unsigned index)
{
	switch (dev->keycodesize) {
	case 1:
		return static_cast<const u8 *>(dev->keycode)[index];
	case 2:
		return static_cast<const u16 *>(dev->keycode)[index];
	default:
		return static_cast<const u32 *>(dev->keycode)[index];
	}
}

int keymap_index(const input_dev *dev, const input_keymap_item *item, unsigned *index)
{
	if (!dev->keycodesize)
		return -EINVAL;
	if (item->flags & INPUT_KEYMAP_BY_INDEX)
		*index = item->index;
	else if (input_keymap_scancode_value(item, index))
		return -EINVAL;
	return *index < dev->keycodemax ? 0 : -EINVAL;
}

int default_getkeycode(input_dev *dev, input_keymap_item *item)
{
	unsigned index;
	int err = keymap_index(dev, item, &index);
	if (err)
		return err;
	item->keycode = keymap_get_code(dev, index);
	item->index = u16(index);
	item->len = 4;
	u32 sc = index;
	memcpy(item->scancode, &sc, sizeof(sc));
	return 0;
}

int default_setkeycode(input_dev *dev, const input_keymap_item *item, unsigned *old)
{
	unsigned index;
	int err = keymap_index(dev, item, &index);
	if (err)
		return err;
	if (dev->keycodesize < 4 && (item->keycode >> (dev->keycodesize * 8)))
		return -EINVAL;
	*old = keymap_get_code(dev, index);
	switch (dev->keycodesize) {
	case 1:
		static_cast<u8 *>(dev->keycode)[index] = u8(item->keycode);
		break;
	case 2:
		static_cast<u16 *>(dev->keycode)[index] = u16(item->keycode);
		break;
	default:
		static_cast<u32 *>(dev->keycode)[index] = item->keycode;
		break;
	}
	if (*old <= KEY_MAX) {
		input_bit_clear(dev->keybit, *old);
		for (unsigned i = 0; i < dev->keycodemax; i++)
			if (keymap_get_code(dev, i) == *old) {
				input_bit_set(dev->keybit, *old);
				break;
			}
	}
	input_bit_set(dev->keybit, item->keycode);
	return 0;
}

/* The packet estimate of registration step 4. */
unsigned estimate_events(const input_dev *dev)
{
	unsigned slots = 0;
	if (dev->mt) {
		slots = unsigned(dev->mt->num_slots);
	} else if (dev->absinfo && input_bit_test(dev->absbit, ABS_MT_TRACKING_ID)) {
		int n = dev->absinfo[ABS_MT_TRACKING_ID].maximum -
			dev->absinfo[ABS_MT_TRACKING_ID].minimum + 1;
		slots = unsigned(n < 2 ? 2 : n > 32 ? 32 : n);
	} else if (input_bit_test(dev->absbit, ABS_MT_POSITION_X)) {
		slots = 2;
	}
	unsigned events = slots + 1;
	if (input_bit_test(dev->evbit, EV_ABS))
		for (unsigned i = 0; i <= ABS_MAX; i++)
			if (input_bit_test(dev->absbit, i))
				events += i >= ABS_MT_SLOT && i <= ABS_MT_LAST ? slots : 1;
	if (input_bit_test(dev->evbit, EV_REL))
		for (unsigned i = 0; i <= REL_MAX; i++)
			events += input_bit_test(dev->relbit, i);
	return events + 7;
}

void attach(input_handler *handler, input_dev *dev) REQUIRES(input_mutex)
{
	for (const input_match_entry *e = handler->id_table; e && e->flags; e++) {
		if (!input_entry_matches(dev, e) ||
		    (handler->match && !handler->match(handler, dev)))
			continue;
		int err = handler->connect(handler, dev, e);
		if (err && err != -ENODEV)
			_printk(KERN_ERR
				"input: failed to attach handler %s to device %s, error: %d\n",
				handler->name, dev_name(&dev->dev), err);
		return;
	}
}

void bump_changes()
{
	input_changes++;
	__wake_up(&input_changes_wait, TASK_NORMAL, 0, nullptr);
}

/* Turns the device's LEDs and sounds on or off, and with on its repeat settings too. */
void refresh_outputs(input_dev *dev, bool on)
{
	if (!dev->event || !dev->started)
		return;
	if (input_bit_test(dev->evbit, EV_LED))
		for (unsigned c = 0; c <= LED_MAX; c++)
			if (input_bit_test(dev->ledbit, c) && (on || input_bit_test(dev->led, c)))
				(void)dev->event(dev, EV_LED, c, on && input_bit_test(dev->led, c));
	if (input_bit_test(dev->evbit, EV_SND))
		for (unsigned c = 0; c <= SND_MAX; c++)
			if (input_bit_test(dev->sndbit, c) && (on || input_bit_test(dev->snd, c)))
				(void)dev->event(dev, EV_SND, c, on && input_bit_test(dev->snd, c));
	if (on && input_bit_test(dev->evbit, EV_REP)) {
		(void)dev->event(dev, EV_REP, REP_PERIOD, dev->rep[REP_PERIOD]);
		(void)dev->event(dev, EV_REP, REP_DELAY, dev->rep[REP_DELAY]);
	}
}

void stop_outputs(input_dev *dev)
{
	refresh_outputs(dev, false);
	dev->started = false;
}

/* The last user's close, or an inhibit: polling, outputs and the driver's close. */
void stop_device(input_dev *dev)
{
	if (dev->poller)
		input_poller_stop(dev->poller);
	{
		input_irq_guard g;
		stop_outputs(dev);
	}
	if (dev->close)
		dev->close(dev);
}

void start_outputs(input_dev *dev)
{
	dev->started = true;
	refresh_outputs(dev, true);
}

unsigned filter_values(input_handle *handle, input_packet_value *vals, unsigned count)
{
	unsigned kept = 0;
	for (unsigned i = 0; i < count; i++) {
		if (handle->handler->filter(handle, vals[i].type, vals[i].code, vals[i].value))
			continue;
		vals[kept++] = vals[i];
	}
	return kept;
}

unsigned each_value(input_handle *handle, input_packet_value *vals, unsigned count)
{
	for (unsigned i = 0; i < count; i++)
		handle->handler->event(handle, vals[i].type, vals[i].code, vals[i].value);
	return count;
}

unsigned own_values(input_handle *handle, input_packet_value *vals, unsigned count)
{
	return handle->handler->events(handle, vals, count);
}

unsigned keep_values(input_handle *, input_packet_value *, unsigned count)
{
	return count;
}

void device_release(device *d)
{
	input_dev *dev = to_input_dev(d);
	input_ff_destroy(dev);
	input_mt_free_slots(dev);
	kfree(dev->poller);
	kfree(dev->absinfo);
	kfree(dev->vals);
	kfree(dev);
}

void devm_release_ref(device *, void *res)
{
	input_dev *dev = *static_cast<input_dev **>(res);
	put_device(&dev->dev);
}

/* Everything of unregistration but the reference and the managed resource. */
void unregister_device(input_dev *dev)
{
	mutex_lock(&dev->lock);
	dev->going_away = true;
	mutex_unlock(&dev->lock);
	{
		input_irq_guard g;
		if (input_release_keys(dev))
			handle_event(dev, EV_SYN, SYN_REPORT, 1);
		input_handle *h;
		list_for_each_entry(h, &dev->handles, d_node) h->open = 0;
	}
	mutex_lock(&input_mutex);
	while (!list_empty(&dev->handles)) {
		input_handle *h = list_first_entry(&dev->handles, input_handle, d_node);
		input_handler *handler = h->handler;
		handler->disconnect(h);
		if (!list_empty(&dev->handles) &&
		    list_first_entry(&dev->handles, input_handle, d_node) == h) {
			WARN_ON(true);
			break;
		}
	}
	(void)timer_delete_sync(&dev->timer);
	list_del_init(&dev->node);
	bump_changes();
	mutex_unlock(&input_mutex);
	device_del(&dev->dev);
	input_ff_destroy(dev);
}

void devm_release_unregister(device *, void *res)
{
	unregister_device(*static_cast<input_dev **>(res));
}

int devres_is(device *, void *res, void *data)
{
	return *static_cast<input_dev **>(res) == data;
}

} // namespace

constinit DEFINE_MUTEX(input_mutex);
constinit unsigned input_changes;
waitqueue_head input_changes_wait = WAITQUEUE_HEAD_INIT(input_changes_wait);

list_head *input_device_list()
{
	return &input_devices;
}

list_head *input_handler_list()
{
	return &input_handlers;
}

int input_defuzz(int value, int old, int fuzz)
{
	if (!fuzz)
		return value;
	if (value > old - fuzz / 2 && value < old + fuzz / 2)
		return old;
	if (value > old - fuzz && value < old + fuzz)
		return (old * 3 + value) / 4;
	if (value > old - fuzz * 2 && value < old + fuzz * 2)
		return (old + value) / 2;
	return value;
}

/* Releases every held key; true when any release was sent. */
bool input_release_keys(input_dev *dev)
{
	bool any = false;
	if (!input_bit_test(dev->evbit, EV_KEY))
		return false;
	for (unsigned c = 0; c <= KEY_MAX; c++)
		if (input_bit_test(dev->key, c)) {
			handle_event(dev, EV_KEY, c, 0);
			any = true;
		}
	return any;
}

void input_handle_event_locked(input_dev *dev, unsigned type, unsigned code, int value)
{
	handle_event(dev, type, code, value);
}

void input_power_hook(input_dev *dev, input_power_step step)
{
	input_irq_guard g;
	if (step == INPUT_PM_SUSPEND || step == INPUT_PM_FREEZE)
		if (input_release_keys(dev))
			handle_event(dev, EV_SYN, SYN_REPORT, 1);
	if (step == INPUT_PM_SUSPEND || step == INPUT_PM_POWEROFF)
		refresh_outputs(dev, false);
	if (step == INPUT_PM_RESUME)
		refresh_outputs(dev, true);
}

const device_type input_dev_type = {
    .name = nullptr,
    .groups = input_dev_attr_groups,
    .uevent = input_dev_uevent,
    .devnode = nullptr,
    .release = device_release,
    .pm = &input_dev_pm_ops,
    .lock_parent = 0,
};

extern "C" {

input_dev *input_allocate_device(void)
{
	auto *dev = static_cast<input_dev *>(kzalloc(sizeof(input_dev), GFP_KERNEL));
	if (!dev)
		return nullptr;
	dev->vals =
	    static_cast<input_packet_value *>(kcalloc(10, sizeof(input_packet_value), GFP_KERNEL));
	if (!dev->vals) {
		kfree(dev);
		return nullptr;
	}
	dev->max_vals = 10;
	mutex_init_generic(&dev->lock);
	INIT_LIST_HEAD(&dev->handles);
	INIT_LIST_HEAD(&dev->node);
	timer_setup(&dev->timer, nullptr, 0);
	dev->dev.type = &input_dev_type;
	dev->dev.cls = &input_class;
	device_initialize(&dev->dev);
	long n = __atomic_add_fetch(&input_device_counter, 1, __ATOMIC_RELAXED);
	(void)dev_set_name(&dev->dev, "input%lu", static_cast<unsigned long>(n));
	return dev;
}

input_dev *devm_input_allocate_device(device *parent)
{
	auto *res = static_cast<input_dev **>(__devres_alloc_node(
	    devm_release_ref, sizeof(input_dev *), GFP_KERNEL, -1, "devm_input_device_release"));
	if (!res)
		return nullptr;
	input_dev *dev = input_allocate_device();
	if (!dev) {
		devres_free(res);
		return nullptr;
	}
	dev->dev.parent = parent;
	dev->devres_managed = true;
	*res = dev;
	devres_add(parent, res);
	return dev;
}

void input_free_device(input_dev *dev)
{
	if (!dev)
		return;
	if (dev->devres_managed)
		WARN_ON(devres_remove_and_free(dev->dev.parent, devm_release_ref, devres_is, dev));
	put_device(&dev->dev);
}

void input_set_capability(input_dev *dev, unsigned type, unsigned code)
{
	if (type > EV_MAX) {
		_printk(KERN_ERR "input: %s: unknown type %u (code %u)\n", "input_set_capability",
			type, code);
		dump_stack();
		return;
	}
	if (highest_code(type) && code > highest_code(type)) {
		_printk(KERN_ERR "input: %s: invalid code %u for type %u\n", "input_set_capability",
			code, type);
		dump_stack();
		return;
	}
	switch (type) {
	case EV_KEY:
		input_bit_set(dev->keybit, code);
		break;
	case EV_REL:
		input_bit_set(dev->relbit, code);
		break;
	case EV_ABS:
		input_alloc_absinfo(dev);
		input_bit_set(dev->absbit, code);
		break;
	case EV_MSC:
		input_bit_set(dev->mscbit, code);
		break;
	case EV_SW:
		input_bit_set(dev->swbit, code);
		break;
	case EV_LED:
		input_bit_set(dev->ledbit, code);
		break;
	case EV_SND:
		input_bit_set(dev->sndbit, code);
		break;
	case EV_FF:
		input_bit_set(dev->ffbit, code);
		break;
	case EV_PWR:
	case EV_SYN:
	case EV_REP:
		break;
	default:
		_printk(KERN_ERR "input: %s: unknown type %u (code %u)\n", "input_set_capability",
			type, code);
		dump_stack();
		return;
	}
	input_bit_set(dev->evbit, type);
}

void input_alloc_absinfo(input_dev *dev)
{
	if (dev->absinfo)
		return;
	dev->absinfo =
	    static_cast<input_abs_info *>(kcalloc(ABS_CNT, sizeof(input_abs_info), GFP_KERNEL));
	if (!dev->absinfo)
		dev_err(dev->dev.parent ? dev->dev.parent : &dev->dev,
			"%s: unable to allocate memory\n", "input_alloc_absinfo");
}

void input_set_abs_params(input_dev *dev, unsigned axis, int min, int max, int fuzz, int flat)
{
	input_alloc_absinfo(dev);
	input_bit_set(dev->evbit, EV_ABS);
	input_bit_set(dev->absbit, axis);
	if (!dev->absinfo)
		return;
	input_abs_info *a = &dev->absinfo[axis];
	a->minimum = min;
	a->maximum = max;
	a->fuzz = fuzz;
	a->flat = flat;
}

int input_register_device(input_dev *dev)
{
	if (input_bit_test(dev->evbit, EV_ABS) && !dev->absinfo) {
		dev_err(&dev->dev, "Absolute device without dev->absinfo, refusing to register\n");
		return -EINVAL;
	}
	input_dev **res = nullptr;
	if (dev->devres_managed) {
		res = static_cast<input_dev **>(
		    __devres_alloc_node(devm_release_unregister, sizeof(input_dev *), GFP_KERNEL,
					-1, "devm_input_device_unregister"));
		if (!res)
			return -ENOMEM;
		*res = dev;
	}
	input_bit_set(dev->evbit, EV_SYN);
	input_bit_clear(dev->keybit, 0);
	struct {
		unsigned type;
		u32 *bits;
		unsigned words;
	} const kinds[] = {{EV_KEY, dev->keybit, input_words(KEY_CODES)},
			   {EV_REL, dev->relbit, 1},
			   {EV_ABS, dev->absbit, 2},
			   {EV_MSC, dev->mscbit, 1},
			   {EV_LED, dev->ledbit, 1},
			   {EV_SND, dev->sndbit, 1},
			   {EV_FF, dev->ffbit, 4},
			   {EV_SW, dev->swbit, 1}};
	for (const auto &k : kinds)
		if (!input_bit_test(dev->evbit, k.type))
			memset(k.bits, 0, k.words * sizeof(u32));

	unsigned hint = estimate_events(dev);
	if (dev->hint_events_per_packet < hint)
		dev->hint_events_per_packet = hint;
	unsigned need = dev->hint_events_per_packet + 2;
	if (need > dev->max_vals) {
		auto *vals = static_cast<input_packet_value *>(
		    kcalloc(need, sizeof(input_packet_value), GFP_KERNEL));
		if (!vals) {
			devres_free(res);
			return -ENOMEM;
		}
		input_packet_value *old;
		{
			input_irq_guard g;
			old = dev->vals;
			dev->vals = vals;
			dev->max_vals = need;
			dev->num_vals = 0;
		}
		kfree(old);
	}
	if (!dev->rep[REP_DELAY] && !dev->rep[REP_PERIOD]) {
		dev->timer.function = repeat_key;
		dev->rep[REP_DELAY] = 250;
		dev->rep[REP_PERIOD] = 33;
	}
	if (!dev->getkeycode)
		dev->getkeycode = default_getkeycode;
	if (!dev->setkeycode)
		dev->setkeycode = default_setkeycode;
	if (dev->poller)
		input_poller_finalize(dev->poller);

	int err = device_add(&dev->dev);
	if (err) {
		devres_free(res);
		return err;
	}
	char *path = kobject_build_path(&dev->dev.object, GFP_KERNEL);
	_printk(KERN_INFO "input: %s as %s\n", dev->name ? dev->name : "Unspecified device",
		path ? path : "N/A");
	kfree(path);

	if (mutex_lock_interruptible(&input_mutex)) {
		device_del(&dev->dev);
		devres_free(res);
		return -EINTR;
	}
	list_add_tail(&dev->node, &input_devices);
	input_handler *handler;
	list_for_each_entry(handler, &input_handlers, node) attach(handler, dev);
	bump_changes();
	mutex_unlock(&input_mutex);
	if (res)
		devres_add(dev->dev.parent, res);
	return 0;
}

void input_unregister_device(input_dev *dev)
{
	unregister_device(dev);
	if (dev->devres_managed) {
		WARN_ON(devres_remove_and_free(dev->dev.parent, devm_release_unregister, devres_is,
					       dev));
		return;
	}
	put_device(&dev->dev);
}

void input_event(input_dev *dev, unsigned type, unsigned code, int value)
{
	if (type > EV_MAX || (type && !input_bit_test(dev->evbit, type)))
		return;
	input_irq_guard g;
	handle_event(dev, type, code, value);
}

void input_inject_event(input_handle *handle, unsigned type, unsigned code, int value)
{
	input_dev *dev = handle->dev;
	if (type > EV_MAX || (type && !input_bit_test(dev->evbit, type)))
		return;
	input_irq_guard g;
	rcu_read_lock();
	if (!dev->grab || dev->grab == handle)
		handle_event(dev, type, code, value);
	rcu_read_unlock();
}

void input_set_timestamp(input_dev *dev, s64 mono)
{
	dev->timestamp[INPUT_CLOCK_MONO] = mono;
	dev->timestamp[INPUT_CLOCK_REAL] = ktime_mono_to_clock(mono, TK_OFFS_REAL);
	dev->timestamp[INPUT_CLOCK_BOOT] = ktime_mono_to_clock(mono, TK_OFFS_BOOT);
}

const s64 *input_packet_timestamp(input_dev *dev)
{
	if (!dev->timestamp[INPUT_CLOCK_MONO])
		input_set_timestamp(dev, ktime_get());
	return dev->timestamp;
}

bool input_device_in_use(input_dev *dev)
{
	return !dev->inhibited && dev->users > 0;
}

int input_keymap_scancode_value(const input_keymap_item *item, unsigned *out)
{
	switch (item->len) {
	case 1:
		*out = item->scancode[0];
		return 0;
	case 2: {
		u16 v;
		memcpy(&v, item->scancode, 2);
		*out = v;
		return 0;
	}
	case 4: {
		u32 v;
		memcpy(&v, item->scancode, 4);
		*out = v;
		return 0;
	}
	default:
		return -EINVAL;
	}
}

int input_get_keymap_entry(input_dev *dev, input_keymap_item *item)
{
	input_irq_guard g;
	return dev->getkeycode(dev, item);
}

int input_set_keycode(input_dev *dev, const input_keymap_item *item)
{
	if (item->keycode > KEY_MAX)
		return -EINVAL;
	input_irq_guard g;
	unsigned old = 0;
	int err = dev->setkeycode(dev, item, &old);
	if (err)
		return err;
	input_bit_clear(dev->keybit, 0);
	if (old > KEY_MAX) {
		dev_warn(&dev->dev, "%s: got too big old keycode %#x\n", "input_set_keycode", old);
	} else if (input_bit_test(dev->evbit, EV_KEY) && !input_bit_test(dev->keybit, old) &&
		   input_bit_test(dev->key, old)) {
		input_bit_clear(dev->key, old);
		/* The key is no longer supported: send its release directly. */
		dev->vals[dev->num_vals++] = {u16(EV_KEY), u16(old), 0};
		handle_event(dev, EV_SYN, SYN_REPORT, 1);
	}
	return 0;
}

int input_inhibit_set(input_dev *dev, bool inhibit)
{
	mutex_lock(&dev->lock);
	int err = 0;
	if (dev->going_away) {
		err = -ENODEV;
	} else if (inhibit && !dev->inhibited) {
		if (dev->users)
			stop_device(dev);
		input_irq_guard g;
		if (dev->mt)
			input_mt_end_all(dev);
		(void)input_release_keys(dev);
		handle_event(dev, EV_SYN, SYN_REPORT, 1);
		dev->inhibited = true;
	} else if (!inhibit && dev->inhibited) {
		dev->inhibited = false;
		if (dev->users) {
			if (dev->open && (err = dev->open(dev))) {
				dev->inhibited = true;
				mutex_unlock(&dev->lock);
				return err;
			}
			input_irq_guard g;
			start_outputs(dev);
		}
		if (dev->users && dev->poller)
			input_poller_start(dev->poller);
		input_handle *h;
		list_for_each_entry(h, &dev->handles, d_node) if (h->open && h->handler->start)
		    h->handler->start(h);
	}
	mutex_unlock(&dev->lock);
	return err;
}

int input_register_handler(input_handler *handler)
{
	if (!!handler->event + !!handler->events + !!handler->filter > 1) {
		_printk(KERN_ERR
			"input: %s: only one event processing method can be defined (%s)\n",
			"input_handler_check_methods", handler->name);
		return -EINVAL;
	}
	if (mutex_lock_interruptible(&input_mutex))
		return -EINTR;
	INIT_LIST_HEAD(&handler->handles);
	list_add_tail(&handler->node, &input_handlers);
	input_dev *dev;
	list_for_each_entry(dev, &input_devices, node) attach(handler, dev);
	bump_changes();
	mutex_unlock(&input_mutex);
	return 0;
}

void input_unregister_handler(input_handler *handler)
{
	mutex_lock(&input_mutex);
	while (!list_empty(&handler->handles)) {
		input_handle *h = list_first_entry(&handler->handles, input_handle, h_node);
		handler->disconnect(h);
		if (!list_empty(&handler->handles) &&
		    list_first_entry(&handler->handles, input_handle, h_node) == h) {
			WARN_ON(true);
			break;
		}
	}
	list_del(&handler->node);
	bump_changes();
	mutex_unlock(&input_mutex);
}

int input_register_handle(input_handle *handle)
{
	input_handler *handler = handle->handler;
	input_dev *dev = handle->dev;
	if (handler->filter)
		handle->handle_events = filter_values;
	else if (handler->event)
		handle->handle_events = each_value;
	else if (handler->events)
		handle->handle_events = own_values;
	else
		handle->handle_events = keep_values;
	if (mutex_lock_interruptible(&dev->lock))
		return -EINTR;
	{
		input_irq_guard g;
		/* Filters see events before the ordinary handles. */
		if (handler->filter)
			list_add(&handle->d_node, &dev->handles);
		else
			list_add_tail(&handle->d_node, &dev->handles);
	}
	mutex_unlock(&dev->lock);
	list_add_tail(&handle->h_node, &handler->handles);
	return 0;
}

void input_unregister_handle(input_handle *handle)
{
	input_dev *dev = handle->dev;
	list_del(&handle->h_node);
	mutex_lock(&dev->lock);
	{
		input_irq_guard g;
		list_del(&handle->d_node);
	}
	mutex_unlock(&dev->lock);
	synchronize_rcu();
}

int input_open_device(input_handle *handle)
{
	input_dev *dev = handle->dev;
	if (mutex_lock_interruptible(&dev->lock))
		return -EINTR;
	if (dev->going_away) {
		mutex_unlock(&dev->lock);
		return -ENODEV;
	}
	handle->open++;
	if (!handle->handler->passive_observer && !dev->users++ && !dev->inhibited) {
		if (dev->open) {
			int err = dev->open(dev);
			if (err) {
				dev->users--;
				handle->open--;
				mutex_unlock(&dev->lock);
				synchronize_rcu();
				return err;
			}
		}
		{
			input_irq_guard g;
			start_outputs(dev);
		}
		if (dev->poller)
			input_poller_start(dev->poller);
	}
	mutex_unlock(&dev->lock);
	if (handle->open == 1 && handle->handler->start)
		handle->handler->start(handle);
	return 0;
}

void input_close_device(input_handle *handle)
{
	input_dev *dev = handle->dev;
	mutex_lock(&dev->lock);
	if (dev->grab == handle) {
		dev->grab = nullptr;
		synchronize_rcu();
	}
	if (!handle->handler->passive_observer && dev->users && !--dev->users && !dev->inhibited)
		stop_device(dev);
	if (handle->open > 0 && !--handle->open)
		synchronize_rcu();
	mutex_unlock(&dev->lock);
}

int input_take_grab(input_handle *handle)
{
	input_dev *dev = handle->dev;
	if (mutex_lock_interruptible(&dev->lock))
		return -EINTR;
	int err = 0;
	if (dev->grab)
		err = -EBUSY;
	else
		__atomic_store_n(&dev->grab, handle, __ATOMIC_RELEASE);
	mutex_unlock(&dev->lock);
	return err;
}

void input_drop_grab(input_handle *handle)
{
	input_dev *dev = handle->dev;
	mutex_lock(&dev->lock);
	if (dev->grab == handle) {
		__atomic_store_n(&dev->grab, nullptr, __ATOMIC_RELEASE);
		synchronize_rcu();
		input_handle *h;
		list_for_each_entry(h, &dev->handles, d_node) if (h->open && h->handler->start)
		    h->handler->start(h);
	}
	mutex_unlock(&dev->lock);
}

int input_flush_handle(input_handle *handle, struct file *f)
{
	input_dev *dev = handle->dev;
	if (mutex_lock_interruptible(&dev->lock))
		return -EINTR;
	int ret = dev->flush ? dev->flush(dev, f) : 0;
	mutex_unlock(&dev->lock);
	return ret;
}

int input_handler_each_handle(input_handler *handler, void *data,
			      int (*fn)(input_handle *handle, void *data))
{
	rcu_read_lock();
	int ret = 0;
	input_handle *handle;
	list_for_each_entry(handle, &handler->handles, h_node)
	{
		if ((ret = fn(handle, data)))
			break;
	}
	rcu_read_unlock();
	return ret;
}

bool input_entry_matches(const input_dev *dev, const input_match_entry *e)
{
	if ((e->flags & INPUT_MATCH_BUS) && e->bustype != dev->id.bustype)
		return false;
	if ((e->flags & INPUT_MATCH_VENDOR) && e->vendor != dev->id.vendor)
		return false;
	if ((e->flags & INPUT_MATCH_PRODUCT) && e->product != dev->id.product)
		return false;
	if ((e->flags & INPUT_MATCH_VERSION) && e->version != dev->id.version)
		return false;
	return subset(e->evbit, dev->evbit, EV_MAX) && subset(e->keybit, dev->keybit, KEY_MAX) &&
	       subset(e->relbit, dev->relbit, REL_MAX) && subset(e->absbit, dev->absbit, ABS_MAX) &&
	       subset(e->mscbit, dev->mscbit, MSC_MAX) && subset(e->ledbit, dev->ledbit, LED_MAX) &&
	       subset(e->sndbit, dev->sndbit, SND_MAX) && subset(e->ffbit, dev->ffbit, FF_MAX) &&
	       subset(e->swbit, dev->swbit, SW_MAX) && subset(e->propbit, dev->propbit, PROP_MAX);
}

int input_reserve_minor(int legacy_base, unsigned legacy_count, bool allow_dynamic)
{
	if (legacy_base >= 0) {
		int m = ida_alloc_range(&input_minors, unsigned(legacy_base),
					unsigned(legacy_base) + legacy_count - 1, GFP_KERNEL);
		if (m >= 0 || !allow_dynamic)
			return m;
	}
	return ida_alloc_range(&input_minors, INPUT_FIRST_DYNAMIC_MINOR, INPUT_MINORS - 1,
			       GFP_KERNEL);
}

void input_release_minor(unsigned minor)
{
	ida_free(&input_minors, minor);
}

int input_event_from_user(const void *user, input_event_record *rec)
{
	return _copy_from_user(rec, user, sizeof(*rec)) ? -EFAULT : 0;
}

int input_event_to_user(void *user, const input_event_record *rec)
{
	return _copy_to_user(user, rec, sizeof(*rec)) ? -EFAULT : 0;
}

} // extern "C"
