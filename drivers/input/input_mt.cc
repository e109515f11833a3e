/*
 * Optional attachments of an input device: the multi-touch slot state
 * (set-up, slot lookup by key, slot reports, frame ends with pointer
 * emulation, ending every contact) and the poller, which runs a driver's
 * poll routine periodically while the device is in use, with its "poll",
 * "max" and "min" files.
 */
#include <norva/errno.h>
#include <norva/kstrtox.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/sysfs.h>
#include <norva/time64.h>
#include <norva/timer.h>

#include "input_internal.h"

namespace
{

// Tracks touch contacts in slots and runs a driver's poll routine from a work item. A slot is
// active while its tracking id is not negative, and it counts as reported when its frame number
// equals mt->frame. A driver reports slots during a frame and then calls input_mt_sync_frame,
// which can end the unreported contacts, derives single-pointer events from the rest and advances
// the frame. The poller is allocated by input_setup_polling, gets its defaults in
// input_poller_finalize, and then requeues itself after each poll until it is stopped.
constexpr int TRKID_MAX = 0xffff, TRKID_SIGN = 0x8000;
constexpr unsigned BTN_TOOL_DOUBLETAP = 0x14d, BTN_TOOL_TRIPLETAP = 0x14e, BTN_TOOL_QUADTAP = 0x14f,
		   BTN_TOOL_QUINTTAP = 0x148, ABS_MT_DISTANCE = 0x3b, PROP_POINTER = 0,
		   PROP_DIRECT = 1, PROP_SEMI_MT = 3;

int &slot_value(input_mt_slot_entry &s, unsigned code)
{
	return s.abs[code - ABS_MT_FIRST];
}

bool slot_active(const input_mt_slot_entry &s)
{
	return s.abs[ABS_MT_TRACKING_ID - ABS_MT_FIRST] >= 0;
}

// Gives the single-touch axis the range of its multi-touch source, so the driver must have set up
// the ABS_MT axes before it calls input_mt_init_slots; a source that is absent is skipped. Fuzz is
// cleared because input_mt_emulate_pointer feeds this axis with values read back from the slots.
void copy_axis(input_dev *dev, unsigned to, unsigned from)
{
	if (!dev->absinfo || !input_bit_test(dev->absbit, from))
		return;
	dev->absinfo[to] = dev->absinfo[from];
	dev->absinfo[to].fuzz = 0;
	input_bit_set(dev->absbit, to);
}

/* Ends the contacts of active slots not reported in this frame; interrupts off. */
void end_unused(input_dev *dev, input_mt_state *mt)
{
	for (int i = 0; i < mt->num_slots; i++) {
		if (!slot_active(mt->slots[i]) || mt->slots[i].frame == mt->frame)
			continue;
		// The slot has to be selected first, since the tracking id event carries no slot number of
		// its own.
		input_handle_event_locked(dev, EV_ABS, ABS_MT_SLOT, i);
		input_handle_event_locked(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
	}
}

// Requeues only after the poll returns, so the time between two starts is the interval plus the
// time the poll took, and polls of one device do not overlap.
void poll_work(work_item *w)
{
	auto *poller = record_of(record_of(w, delayed_work_item, work), input_poller, work);
	poller->poll(poller->input);
	input_poller_queue(poller);
}

input_poller *poller_of(device *d)
{
	return to_input_dev(d)->poller;
}

ssize_t poll_show(device *d, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", poller_of(d)->poll_interval);
}

ssize_t poll_store(device *d, device_attr_file *, const char *buf, size_t count)
{
	input_dev *dev = to_input_dev(d);
	input_poller *poller = dev->poller;
	unsigned interval;
	if (kstrtouint(buf, 0, &interval))
		return -EINVAL;
	// Both bounds are inclusive. With a minimum of 0, storing 0 is accepted and ends polling of a
	// device in use, as nothing is queued again below.
	if (interval < unsigned(poller->poll_interval_min) ||
	    interval > unsigned(poller->poll_interval_max))
		return -EINVAL;
	mutex_lock(&dev->lock);
	poller->poll_interval = int(interval);
	// The cancel waits for a running poll while dev->lock is held, so a driver's poll routine must
	// not take that mutex. Queueing anew makes the new interval count from now instead of after
	// the old delay.
	if (input_device_in_use(dev)) {
		(void)cancel_delayed_work_sync(&poller->work);
		if (poller->poll_interval > 0)
			input_poller_queue(poller);
	}
	mutex_unlock(&dev->lock);
	return ssize_t(count);
}

ssize_t max_show(device *d, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", poller_of(d)->poll_interval_max);
}

ssize_t min_show(device *d, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", poller_of(d)->poll_interval_min);
}

device_attr_file poll_file = {{"poll", 0644}, poll_show, poll_store};
device_attr_file max_file = {{"max", 0444}, max_show, nullptr};
device_attr_file min_file = {{"min", 0444}, min_show, nullptr};
sysfs_attribute *poller_attrs[] = {&poll_file.attr, &max_file.attr, &min_file.attr, nullptr};

// Hides the three files on a device without a poller; their handlers use dev->poller without
// testing it.
u16 poller_visible(kobject *kobj, sysfs_attribute *attr, int)
{
	return to_input_dev(kobj_to_dev(kobj))->poller ? attr->mode : 0;
}

} // namespace

const sysfs_attribute_group input_poller_group = {nullptr, poller_visible, nullptr,
						  nullptr, poller_attrs,   nullptr};

extern "C" {

int input_mt_init_slots(input_dev *dev, unsigned num_slots, unsigned flags)
{
	if (!num_slots)
		return 0;
	// A repeated call succeeds if the slot count matches; its flags are then ignored and the
	// existing state is kept.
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
	input_set_abs_params(dev, ABS_MT_TRACKING_ID, 0, TRKID_MAX, 0, 0);
	if (flags & (INPUT_MT_POINTER | INPUT_MT_DIRECT)) {
		input_set_capability(dev, EV_KEY, BTN_TOUCH);
		copy_axis(dev, ABS_X, ABS_MT_POSITION_X);
		copy_axis(dev, ABS_Y, ABS_MT_POSITION_Y);
		copy_axis(dev, ABS_PRESSURE, ABS_MT_PRESSURE);
	}
	if (flags & INPUT_MT_POINTER) {
		input_set_capability(dev, EV_KEY, BTN_TOOL_FINGER);
		input_set_capability(dev, EV_KEY, BTN_TOOL_DOUBLETAP);
		if (num_slots >= 3)
			input_set_capability(dev, EV_KEY, BTN_TOOL_TRIPLETAP);
		if (num_slots >= 4)
			input_set_capability(dev, EV_KEY, BTN_TOOL_QUADTAP);
		if (num_slots >= 5)
			input_set_capability(dev, EV_KEY, BTN_TOOL_QUINTTAP);
		input_bit_set(dev->propbit, PROP_POINTER);
	}
	if (flags & INPUT_MT_DIRECT)
		input_bit_set(dev->propbit, PROP_DIRECT);
	if (flags & INPUT_MT_SEMI_MT)
		input_bit_set(dev->propbit, PROP_SEMI_MT);
	if (flags & INPUT_MT_TRACK) {
		// A square table of num_slots by num_slots entries; with the limit of 1024 slots the
		// product is 1048576 and cannot overflow.
		mt->red =
		    static_cast<int *>(kcalloc(num_slots * num_slots, sizeof(int), GFP_KERNEL));
		if (!mt->red) {
			kfree(mt);
			return -ENOMEM;
		}
	}
	// Zeroed memory would give each slot tracking id 0, which counts as an active contact.
	for (unsigned i = 0; i < num_slots; i++)
		slot_value(mt->slots[i], ABS_MT_TRACKING_ID) = -1;
	// The slots still hold frame 0, so starting at 1 makes all of them unreported and free for
	// input_mt_get_slot_by_key.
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

// Maps a driver's own contact key to a slot. An active slot with that key wins, so a contact keeps
// its slot between frames. Otherwise the key claims the first inactive slot not yet reported in
// this frame; a contact that ended in this frame thus keeps its slot until the next one. Returns
// -1 when no slot qualifies or none were set up.
int input_mt_get_slot_by_key(input_dev *dev, int key)
{
	input_mt_state *mt = dev->mt;
	if (!mt)
		return -1;
	for (int i = 0; i < mt->num_slots; i++)
		if (slot_active(mt->slots[i]) && mt->slots[i].key == key)
			return i;
	for (int i = 0; i < mt->num_slots; i++) {
		if (!slot_active(mt->slots[i]) && mt->slots[i].frame != mt->frame) {
			mt->slots[i].key = key;
			return i;
		}
	}
	return -1;
}

bool input_mt_report_slot_state(input_dev *dev, unsigned tool_type, bool active)
{
	input_mt_state *mt = dev->mt;
	if (!mt)
		return false;
	input_mt_slot_entry &slot = mt->slots[mt->slot];
	slot.frame = mt->frame;
	if (!active) {
		input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
		return false;
	}
	int id = slot_value(slot, ABS_MT_TRACKING_ID);
	// A contact that goes on keeps its id; only a new one draws the next number. The mask wraps
	// ids from 0xffff to 0, so they never turn negative.
	if (id < 0)
		id = mt->trkid++ & TRKID_MAX;
	input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, id);
	input_event(dev, EV_ABS, ABS_MT_TOOL_TYPE, int(tool_type));
	return true;
}

// At most one tool key is down: a count of 2 presses only the double tap, while 0 or more than 5
// releases all five.
void input_mt_report_finger_tools(input_dev *dev, int count)
{
	input_event(dev, EV_KEY, BTN_TOOL_FINGER, count == 1);
	input_event(dev, EV_KEY, BTN_TOOL_DOUBLETAP, count == 2);
	input_event(dev, EV_KEY, BTN_TOOL_TRIPLETAP, count == 3);
	input_event(dev, EV_KEY, BTN_TOOL_QUADTAP, count == 4);
	input_event(dev, EV_KEY, BTN_TOOL_QUINTTAP, count == 5);
}

void input_mt_emulate_pointer(input_dev *dev, bool use_count)
{
	input_mt_state *mt = dev->mt;
	if (!mt)
		return;
	bool has_pressure = input_bit_test(dev->absbit, ABS_MT_PRESSURE);
	input_mt_slot_entry *oldest = nullptr;
	// The next id to be handed out serves as the starting point, against which recent ids look
	// older.
	int oldid = mt->trkid, count = 0, pressure = 0;
	for (int i = 0; i < mt->num_slots; i++) {
		input_mt_slot_entry &s = mt->slots[i];
		int id = slot_value(s, ABS_MT_TRACKING_ID);
		if (id < 0)
			continue;
		// Compares ages across the wrap of the 16-bit ids. With oldid 0x10003 and id 0xfffe the
		// difference is -5, whose bit 0x8000 is set, so id is older; the reverse difference, 5,
		// has it clear.
		if ((id - oldid) & TRKID_SIGN) {
			oldest = &s;
			oldid = id;
			if (has_pressure && !(mt->flags & INPUT_MT_TOTAL_FORCE))
				pressure = slot_value(s, ABS_MT_PRESSURE);
		}
		// With this flag pressure is the sum over all contacts; without it, that of the oldest
		// one.
		if (has_pressure && (mt->flags & INPUT_MT_TOTAL_FORCE))
			pressure += slot_value(s, ABS_MT_PRESSURE);
		count++;
	}
	input_event(dev, EV_KEY, BTN_TOUCH, count > 0);
	if (use_count) {
		/* A hovering contact still counts as one finger. */
		if (!count && !input_bit_test(dev->absbit, ABS_MT_DISTANCE) &&
		    input_bit_test(dev->absbit, ABS_DISTANCE) && dev->absinfo &&
		    dev->absinfo[ABS_DISTANCE].value)
			count = 1;
		input_mt_report_finger_tools(dev, count);
	}
	if (oldest) {
		input_event(dev, EV_ABS, ABS_X, slot_value(*oldest, ABS_MT_POSITION_X));
		input_event(dev, EV_ABS, ABS_Y, slot_value(*oldest, ABS_MT_POSITION_Y));
	} else {
		pressure = 0;
	}
	if (has_pressure)
		input_event(dev, EV_ABS, ABS_PRESSURE, pressure);
}

void input_mt_sync_frame(input_dev *dev)
{
	input_mt_state *mt = dev->mt;
	if (!mt)
		return;
	// Unreported contacts end before the emulation runs, or lifted fingers would still be counted.
	// The frame number advances last, as both steps before it depend on the current one.
	if (mt->flags & INPUT_MT_DROP_UNUSED) {
		input_irq_guard g;
		end_unused(dev, mt);
	}
	input_mt_emulate_pointer(dev,
				 (mt->flags & INPUT_MT_POINTER) && !(mt->flags & INPUT_MT_SEMI_MT));
	mt->frame++;
}

/* Ends every active contact; called with interrupts off. */
void input_mt_end_all(input_dev *dev)
{
	input_mt_state *mt = dev->mt;
	// Advancing the frame makes every slot look unreported, so end_unused ends all active ones.
	// The slot state must exist here.
	mt->frame++;
	end_unused(dev, mt);
	if (input_bit_test(dev->absbit, ABS_PRESSURE))
		input_handle_event_locked(dev, EV_ABS, ABS_PRESSURE, 0);
	mt->frame++;
}

int input_setup_polling(input_dev *dev, void (*poll)(input_dev *dev))
{
	auto *poller = static_cast<input_poller *>(kzalloc(sizeof(input_poller), GFP_KERNEL));
	if (!poller) {
		dev_err(dev->dev.parent ? dev->dev.parent : &dev->dev,
			"%s: unable to allocate poller structure\n", "input_setup_polling");
		return -ENOMEM;
	}
	delayed_work_init(&poller->work, poll_work);
	poller->input = dev;
	poller->poll = poll;
	// Replaces a poller from an earlier call. The intervals start at zero until the setters or
	// input_poller_finalize fill them in.
	kfree(dev->poller);
	dev->poller = poller;
	return 0;
}

void input_set_poll_interval(input_dev *dev, unsigned interval)
{
	if (dev->poller)
		dev->poller->poll_interval = int(interval);
}

void input_set_min_poll_interval(input_dev *dev, unsigned interval)
{
	if (dev->poller)
		dev->poller->poll_interval_min = int(interval);
}

void input_set_max_poll_interval(input_dev *dev, unsigned interval)
{
	if (dev->poller)
		dev->poller->poll_interval_max = int(interval);
}

// Fills in only what the driver left at zero. A driver that sets just an interval of 20 gets a
// maximum of 20 and a minimum of 0, so user space may shorten the interval but not lengthen it.
void input_poller_finalize(input_poller *poller)
{
	if (!poller->poll_interval)
		poller->poll_interval = 500;
	if (!poller->poll_interval_max)
		poller->poll_interval_max = poller->poll_interval;
}

/* The next poll after the interval, rounded to a whole second from a second on. */
void input_poller_queue(input_poller *poller)
{
	unsigned long delay = __msecs_to_jiffies(u32(poller->poll_interval));
	// The default of 500 ms stays below HZ and is kept as it is; longer delays are aligned so that
	// timers can expire together.
	if (delay >= HZ)
		delay = round_jiffies_relative(delay);
	(void)queue_delayed_work(system_freezable_wq, &poller->work, delay);
}

// The first poll runs at once in the caller's context, not after one interval. An interval of zero
// or less leaves the device unpolled.
void input_poller_start(input_poller *poller)
{
	if (poller->poll_interval <= 0)
		return;
	poller->poll(poller->input);
	input_poller_queue(poller);
}

void input_poller_stop(input_poller *poller)
{
	(void)cancel_delayed_work_sync(&poller->work);
}
}
