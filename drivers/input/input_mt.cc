/*
 * Optional attachments of an input device: the multi-touch slot state
 * (set-up, freeing and ending every contact), and the poller's interval
 * defaults.
 */
#include <norva/errno.h>
#include <norva/slab.h>

#include "input_internal.h"

extern "C" {

int input_mt_init_slots(input_dev *dev, unsigned num_slots, unsigned flags)
{
	if (!num_slots)
		return 0;
	if (dev->mt)
		return dev->mt->num_slots == int(num_slots) ? 0 : -EINVAL;
	if (num_slots > 1024)
		return -EINVAL;
	auto *mt = static_cast<input_mt_state *>(
	    kzalloc(sizeof(input_mt_state) + num_slots * sizeof(input_mt_slot_entry), GFP_KERNEL));
	if (!mt)
		return -ENOMEM;
	mt->num_slots = int(num_slots);
	mt->flags = flags;
	input_set_abs_params(dev, ABS_MT_SLOT, 0, int(num_slots) - 1, 0, 0);
	input_set_abs_params(dev, ABS_MT_TRACKING_ID, 0, 0xffff, 0, 0);
	for (unsigned i = 0; i < num_slots; i++)
		mt->slots[i].abs[ABS_MT_TRACKING_ID - ABS_MT_FIRST] = -1;
	mt->frame = 1;
	dev->mt = mt;
	return 0;
}

void input_mt_free_slots(input_dev *dev)
{
	if (!dev->mt)
		return;
	kfree(dev->mt->red);
	kfree(dev->mt);
	dev->mt = nullptr;
}

/* Ends every active contact; called with interrupts off. */
void input_mt_end_all(input_dev *dev)
{
	input_mt_state *mt = dev->mt;
	mt->frame++;
	for (int i = 0; i < mt->num_slots; i++) {
		if (mt->slots[i].abs[ABS_MT_TRACKING_ID - ABS_MT_FIRST] < 0)
			continue;
		input_handle_event_locked(dev, EV_ABS, ABS_MT_SLOT, i);
		input_handle_event_locked(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
	}
	if (input_bit_test(dev->absbit, ABS_PRESSURE))
		input_handle_event_locked(dev, EV_ABS, ABS_PRESSURE, 0);
	mt->frame++;
}

void input_poller_finalize(input_poller *poller)
{
	if (!poller->poll_interval)
		poller->poll_interval = 500;
	if (!poller->poll_interval_max)
		poller->poll_interval_max = poller->poll_interval;
}

void input_poller_start(input_poller *poller)
{
	if (poller->poll_interval > 0 && poller->poll)
		poller->poll(poller->input);
}

void input_poller_stop(input_poller *) {}
}
