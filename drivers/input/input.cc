/*
 * The input core's least form: the device and handler lists, matching a
 * handler's table against a device, handles with their open counts, and
 * event delivery (filters first, then ordinary handles, then the device's
 * own operation for output events). Events arrive with interrupts off.
 */
#include <norva/errno.h>
#include <norva/input.h>
#include <asm/irqflags.h>
#include <norva/mutex.h>

namespace
{

constinit LIST_HEAD(input_devices);
constinit LIST_HEAD(input_handlers);
constinit DEFINE_MUTEX(input_mutex);

bool subset(const u32 *want, const u32 *have, unsigned words)
{
	for (unsigned i = 0; i < words; i++)
		if ((want[i] & have[i]) != want[i])
			return false;
	return true;
}

bool entry_matches(const input_dev *dev, const input_match_entry *e)
{
	if ((e->flags & INPUT_MATCH_BUS) && e->bustype != dev->id.bustype)
		return false;
	if ((e->flags & INPUT_MATCH_VENDOR) && e->vendor != dev->id.vendor)
		return false;
	if ((e->flags & INPUT_MATCH_PRODUCT) && e->product != dev->id.product)
		return false;
	return subset(e->evbit, dev->evbit, 1) &&
	       subset(e->keybit, dev->keybit, input_words(KEY_CODES)) &&
	       subset(e->sndbit, dev->sndbit, 1);
}

void attach(input_handler *h, input_dev *dev)
{
	for (const input_match_entry *e = h->id_table; e && e->flags; e++) {
		if (!entry_matches(dev, e) || (h->match && !h->match(h, dev)))
			continue;
		(void)h->connect(h, dev, e);
		return;
	}
}

void deliver(input_dev *dev, unsigned type, unsigned code, int value)
{
	input_handle *handle;
	list_for_each_entry(handle, &dev->handles, d_node)
	{
		if (!handle->open)
			continue;
		if (handle->handler->filter) {
			if (handle->handler->filter(handle, type, code, value))
				return;
			continue;
		}
		if (handle->handler->event)
			handle->handler->event(handle, type, code, value);
	}
	if (dev->event && (type == EV_LED || type == EV_SND || type == EV_REP))
		(void)dev->event(dev, type, code, value);
}

void handle_event(input_dev *dev, unsigned type, unsigned code, int value)
{
	if (type > EV_MAX || (type && !input_bit_test(dev->evbit, type)))
		return;
	switch (type) {
	case EV_KEY:
		if (code > KEY_MAX || !input_bit_test(dev->keybit, code))
			return;
		if (value != 2) {
			/* A press of a held key or a release of a free one is no change. */
			if (!!input_bit_test(dev->key, code) == !!value)
				return;
			if (value)
				input_bit_set(dev->key, code);
			else
				input_bit_clear(dev->key, code);
		}
		break;
	case EV_LED:
		if (code > 15)
			return;
		if (value)
			dev->led[0] |= 1u << code;
		else
			dev->led[0] &= ~(1u << code);
		break;
	case EV_SND:
		if (code > 7)
			return;
		if (value)
			dev->snd[0] |= 1u << code;
		else
			dev->snd[0] &= ~(1u << code);
		break;
	case EV_REP:
		if (code <= REP_PERIOD)
			dev->rep[code] = value;
		break;
	default:
		break;
	}
	deliver(dev, type, code, value);
}

} // namespace

extern "C" {

void input_set_capability(input_dev *dev, unsigned type, unsigned code)
{
	switch (type) {
	case EV_KEY:
		if (code <= KEY_MAX)
			input_bit_set(dev->keybit, code);
		break;
	case EV_MSC:
		input_bit_set(dev->mscbit, code & 31);
		break;
	case EV_LED:
		input_bit_set(dev->ledbit, code & 31);
		break;
	case EV_SND:
		input_bit_set(dev->sndbit, code & 31);
		break;
	default:
		break;
	}
	if (type <= EV_MAX)
		input_bit_set(dev->evbit, type);
}

int input_register_device(input_dev *dev)
{
	input_bit_set(dev->evbit, EV_SYN);
	input_bit_clear(dev->keybit, 0);
	INIT_LIST_HEAD(&dev->handles);
	mutex_lock(&input_mutex);
	list_add_tail(&dev->node, &input_devices);
	input_handler *h;
	list_for_each_entry(h, &input_handlers, node) attach(h, dev);
	mutex_unlock(&input_mutex);
	return 0;
}

void input_unregister_device(input_dev *dev)
{
	mutex_lock(&input_mutex);
	dev->going_away = true;
	while (!list_empty(&dev->handles)) {
		input_handle *handle = list_first_entry(&dev->handles, input_handle, d_node);
		handle->handler->disconnect(handle);
	}
	list_del(&dev->node);
	mutex_unlock(&input_mutex);
}

void input_event(input_dev *dev, unsigned type, unsigned code, int value)
{
	unsigned long flags = arch_local_irq_save();
	handle_event(dev, type, code, value);
	arch_local_irq_restore(flags);
}

void input_inject_event(input_handle *handle, unsigned type, unsigned code, int value)
{
	input_event(handle->dev, type, code, value);
}

int input_register_handler(input_handler *handler)
{
	if (handler->filter && handler->event)
		return -EINVAL;
	INIT_LIST_HEAD(&handler->handles);
	mutex_lock(&input_mutex);
	list_add_tail(&handler->node, &input_handlers);
	input_dev *dev;
	list_for_each_entry(dev, &input_devices, node) attach(handler, dev);
	mutex_unlock(&input_mutex);
	return 0;
}

void input_unregister_handler(input_handler *handler)
{
	mutex_lock(&input_mutex);
	while (!list_empty(&handler->handles)) {
		input_handle *handle = list_first_entry(&handler->handles, input_handle, h_node);
		handler->disconnect(handle);
	}
	list_del(&handler->node);
	mutex_unlock(&input_mutex);
}

int input_register_handle(input_handle *handle)
{
	unsigned long flags = arch_local_irq_save();
	/* Filters see events before the ordinary handles. */
	if (handle->handler->filter)
		list_add(&handle->d_node, &handle->dev->handles);
	else
		list_add_tail(&handle->d_node, &handle->dev->handles);
	list_add_tail(&handle->h_node, &handle->handler->handles);
	arch_local_irq_restore(flags);
	if (handle->handler->start)
		handle->handler->start(handle);
	return 0;
}

void input_unregister_handle(input_handle *handle)
{
	unsigned long flags = arch_local_irq_save();
	list_del(&handle->h_node);
	list_del(&handle->d_node);
	arch_local_irq_restore(flags);
}

int input_open_device(input_handle *handle)
{
	input_dev *dev = handle->dev;
	if (dev->going_away)
		return -ENODEV;
	handle->open++;
	if (!dev->users++ && dev->open) {
		int err = dev->open(dev);
		if (err) {
			dev->users--;
			handle->open--;
			return err;
		}
	}
	return 0;
}

void input_close_device(input_handle *handle)
{
	input_dev *dev = handle->dev;
	if (!--dev->users && dev->close)
		dev->close(dev);
	handle->open--;
}

int input_handler_each_handle(input_handler *handler, void *data,
			      int (*fn)(input_handle *handle, void *data))
{
	input_handle *handle;
	list_for_each_entry(handle, &handler->handles, h_node)
	{
		if (int ret = fn(handle, data))
			return ret;
	}
	return 0;
}

int input_keycode_get(input_dev *dev, input_keymap_item *item)
{
	return dev->getkeycode ? dev->getkeycode(dev, item) : -EINVAL;
}

int input_keycode_set(input_dev *dev, const input_keymap_item *item)
{
	if (item->keycode > KEY_MAX)
		return -EINVAL;
	unsigned old = 0;
	return dev->setkeycode ? dev->setkeycode(dev, item, &old) : -EINVAL;
}

} // extern "C"
