/*
 * The radio kill-switch core: the registry of switches with their soft
 * and hard blocks, the global state per switch type, /dev/rfkill (a queue
 * of event records per open file; writes change soft blocks), the
 * "rfkill" class with its attribute files and sleep callbacks, and the
 * LED triggers "rfkill-any", "rfkill-none" and one per switch. Driver
 * reports may come from interrupts: uevents, events and the global LEDs
 * follow from work items, and a switch with a poll callback is polled
 * every 5 s.
 */
#include "rfkill_internal.h"

#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/ioctl.h>
#include <norva/kobject.h>
#include <norva/kstrtox.h>
#include <norva/miscdevice.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/time64.h>
#include <norva/timer.h>
#include <norva/user_copy.h>

extern "C" {
// Non-zero starts the types unblocked: rfkill_init stores its negation in each global state, so 1
// gives cur = false and 0 gives cur = true.
constinit unsigned rfkill_default_state = 1;
}

namespace
{

constexpr int RFKILL_MINOR = 242;

// Guards the two lists, the index counter and the global states, and serialises soft-block
// changes. It is the outer lock: a reader's lock and a switch's spinlock are taken inside it. Its
// holders may sleep, so a report from an interrupt cannot take it.
constinit DEFINE_MUTEX(rfkill_global_mutex);
// Kept in order of registration, which is also the order of the events a new reader receives.
constinit list_head rfkill_switches = LIST_HEAD_INIT(rfkill_switches);
constinit list_head rfkill_readers = LIST_HEAD_INIT(rfkill_readers);
// Advanced by each attempt that gets past the -EALREADY check, so a failed registration leaves a
// gap in the numbers.
constinit u32 rfkill_next_index = 0;

/* The global state per type: blocked now, and saved. */
struct rfkill_global {
	// What sync_switch gives a newly registered switch of this type; a CHANGE_ALL write replaces
	// it.
	bool cur;
	bool sav;
};
constinit rfkill_global rfkill_global_states[RFKILL_TYPE_COUNT] = {};

// Indexed directly by a switch's type, so the order must match the RFKILL_TYPE values.
constexpr const char *type_names[RFKILL_TYPE_COUNT] = {
    "all", "wlan", "bluetooth", "ultrawideband", "wimax", "wwan", "gps", "fm", "nfc"};

constinit led_trigger rfkill_any_trigger = {.name = "rfkill-any"};
constinit led_trigger rfkill_none_trigger = {.name = "rfkill-none"};

/* The poll period: 5 s, rounded to whole seconds. */
unsigned long poll_delay(void)
{
	// A relative delay, as queue_delayed_work expects; the rounding lets this wakeup coincide with
	// other rounded timers.
	return round_jiffies_relative(__msecs_to_jiffies(5000));
}

rfkill_switch *switch_of(device *dev)
{
	return record_of(dev, rfkill_switch, dev);
}

// Fills the record's block fields under the switch's spinlock, so that the hard bit, the soft bit
// and the reasons come from one moment. Soft is 1 when either the current or the held previous bit
// is set.
void fill_event(rfkill_event_record *ev, rfkill_switch *sw, u8 op)
{
	ev->idx = sw->idx;
	ev->type = sw->type;
	ev->op = op;
	unsigned long flags = spin_lock_irqsave_flags(&sw->lock);
	ev->hard = (sw->state & RFKILL_BLOCK_HW) ? 1 : 0;
	ev->soft = (sw->state & (RFKILL_BLOCK_SW | RFKILL_BLOCK_SW_PREV)) ? 1 : 0;
	// The record carries eight reason bits: 0x102 goes out as 0x02, while the hard_block_reasons
	// file shows the full value.
	ev->hard_block_reasons = u8(sw->hard_block_reasons);
	spin_unlock_irqrestore(&sw->lock, flags);
}

// Gives each open reader its own copy. A reader whose queue is full, or for whom there is no
// memory, loses this event while the others still get it. The allocation may sleep, so process
// context is needed.
void broadcast_event(rfkill_switch *sw, u8 op) REQUIRES(rfkill_global_mutex)
{
	rfkill_event_record ev;
	fill_event(&ev, sw, op);
	for (list_head *p = rfkill_readers.next; p != &rfkill_readers; p = p->next) {
		rfkill_reader *r = list_entry(p, rfkill_reader, node);
		(void)rfkill_reader_queue(r, &ev);
	}
}

// The value of the "state" file and of RFKILL_STATE: 2 for a hard block, 0 for a soft block, 1 for
// neither. The hard block wins, so a switch with both reads 2.
int user_state(rfkill_switch *sw)
{
	unsigned long flags = spin_lock_irqsave_flags(&sw->lock);
	u32 state = sw->state;
	spin_unlock_irqrestore(&sw->lock, flags);
	if (state & RFKILL_BLOCK_HW)
		return 2;
	return (state & RFKILL_BLOCK_SW) ? 0 : 1;
}

// The LED shows a usable radio: full when nothing blocks the switch, off under a hard or a soft
// block.
void update_leds(rfkill_switch *sw)
{
	led_trigger_event(&sw->led_trigger, rfkill_blocked(sw) ? LED_OFF : LED_FULL);
}

// One unblocked switch is enough to light "rfkill-any" and darken "rfkill-none". With an empty
// list any stays false, so "rfkill-none" is lit.
void update_global_leds(void) REQUIRES(rfkill_global_mutex)
{
	bool any = false;
	for (list_head *p = rfkill_switches.next; p != &rfkill_switches; p = p->next)
		any = any || !rfkill_blocked(list_entry(p, rfkill_switch, node));
	led_trigger_event(&rfkill_any_trigger, any ? LED_FULL : LED_OFF);
	led_trigger_event(&rfkill_none_trigger, any ? LED_OFF : LED_FULL);
}

// Tells both audiences, uevent listeners and /dev/rfkill readers. Both read the switch's state at
// this moment, so the new state must be stored before the call.
void send_change(rfkill_switch *sw) REQUIRES(rfkill_global_mutex)
{
	(void)kobject_uevent(&sw->dev.object, KOBJ_CHANGE);
	broadcast_event(sw, RFKILL_OP_CHANGE);
}

void global_led_work_fn(work_item *)
{
	mutex_lock(&rfkill_global_mutex);
	update_global_leds();
	mutex_unlock(&rfkill_global_mutex);
}
constinit work_item global_led_work = WORK_ITEM_INIT(global_led_work, global_led_work_fn);

/* Driver reports never take the global mutex: the global LEDs follow from a work item. */
void queue_global_leds(void)
{
	(void)schedule_work(&global_led_work);
}

// Reports that arrive while this work is pending merge into one run, and the event then carries
// the state at run time, not the one at each report.
void change_work_fn(work_item *w)
{
	rfkill_switch *sw = record_of(w, rfkill_switch, change_work);
	mutex_lock(&rfkill_global_mutex);
	if (sw->registered)
		send_change(sw);
	mutex_unlock(&rfkill_global_mutex);
}

// Calls the driver with no lock of this core held, so the callback may report through
// rfkill_set_*. The next period counts from the callback's return. As the work queues itself
// again, stopping it takes cancel_delayed_work_sync.
void poll_work_fn(work_item *w)
{
	rfkill_switch *sw = record_of(w, rfkill_switch, poll_work.work);
	sw->ops->poll(sw, sw->data);
	(void)queue_delayed_work(system_power_efficient_wq, &sw->poll_work, poll_delay());
}

// Asks the driver for a soft block in three steps: store the wanted bit, keeping the old one in
// SW_PREV; call set_block without the spinlock; then settle the bits. SETCALL marks the middle
// step, in which rfkill_set_soft_state and rfkill_set_both_states write their soft value to
// SW_PREV instead of SW.
void apply_soft_block(rfkill_switch *sw, bool blocked) REQUIRES(rfkill_global_mutex)
{
	if (sw->suspended)
		return;
	// Runs before prev is read, so a soft state the driver reports from here counts as the
	// previous one.
	if (sw->ops->query)
		sw->ops->query(sw, sw->data);
	unsigned long flags = spin_lock_irqsave_flags(&sw->lock);
	u32 prev = sw->state & RFKILL_BLOCK_SW;
	sw->state = (sw->state & ~RFKILL_BLOCK_SW_PREV) | (prev ? RFKILL_BLOCK_SW_PREV : 0);
	sw->state = (sw->state & ~RFKILL_BLOCK_SW) | (blocked ? RFKILL_BLOCK_SW : 0);
	sw->state |= RFKILL_BLOCK_SW_SETCALL;
	spin_unlock_irqrestore(&sw->lock, flags);
	// The spinlock is free here, so the driver may sleep or report a hard block from within the
	// call.
	int err = sw->ops->set_block(sw->data, blocked);
	flags = spin_lock_irqsave_flags(&sw->lock);
	// Example: an unblocked switch is asked to block and the driver fails. SW goes 0, 1 and back
	// to SW_PREV's 0, so prev equals now and no event is sent. Had the driver reported blocked
	// during the call, SW_PREV and hence SW would be 1.
	if (err) {
		/* The driver refused: the previous soft state stands. */
		sw->state = (sw->state & ~RFKILL_BLOCK_SW) |
			    ((sw->state & RFKILL_BLOCK_SW_PREV) ? RFKILL_BLOCK_SW : 0);
	}
	sw->state &= ~(RFKILL_BLOCK_SW_SETCALL | RFKILL_BLOCK_SW_PREV);
	u32 now = sw->state & RFKILL_BLOCK_SW;
	spin_unlock_irqrestore(&sw->lock, flags);
	update_leds(sw);
	queue_global_leds();
	if (sw->registered && prev != now)
		send_change(sw);
}

// Applies the type's global state once after registration, from whichever comes first: the sync
// work, an open of /dev/rfkill, or an access to the "soft" or "state" file. Later callers find
// need_sync clear and change nothing.
void sync_switch(rfkill_switch *sw) REQUIRES(rfkill_global_mutex)
{
	if (!sw->need_sync)
		return;
	apply_soft_block(sw, rfkill_global_states[sw->type].cur);
	sw->need_sync = 0;
}

// Registration holds the global mutex while it queues this, so set_block runs after
// rfkill_register has left its locked part.
void sync_work_fn(work_item *w)
{
	rfkill_switch *sw = record_of(w, rfkill_switch, sync_work);
	mutex_lock(&rfkill_global_mutex);
	sync_switch(sw);
	mutex_unlock(&rfkill_global_mutex);
}

/* /dev/rfkill */

int rfkill_open(inode *, file *f)
{
	// A new reader first gets an ADD event for each present switch, then joins the reader list,
	// all under one hold of the mutex. A switch that comes or goes meanwhile waits, so it is
	// neither missed nor told twice.
	auto *r = static_cast<rfkill_reader *>(kzalloc(sizeof(rfkill_reader), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	rfkill_reader_init(r);
	mutex_lock(&rfkill_global_mutex);
	for (list_head *p = rfkill_switches.next; p != &rfkill_switches; p = p->next) {
		rfkill_switch *sw = list_entry(p, rfkill_switch, node);
		// Settled first, so the ADD event shows the global state already applied and not the one
		// from before.
		sync_switch(sw);
		rfkill_event_record ev;
		fill_event(&ev, sw, RFKILL_OP_ADD);
		// Lack of memory fails the open, but a full queue does not: past 1001 switches the
		// remaining ADD events are left out. The reader is not on the list yet, so it can be
		// purged and freed directly.
		if (rfkill_reader_queue(r, &ev) == -ENOMEM) {
			mutex_unlock(&rfkill_global_mutex);
			rfkill_reader_purge(r);
			kfree(r);
			return -ENOMEM;
		}
	}
	list_add(&r->node, &rfkill_readers);
	mutex_unlock(&rfkill_global_mutex);
	f->private_data = r;
	return 0;
}

int rfkill_release(inode *, file *f)
{
	auto *r = static_cast<rfkill_reader *>(f->private_data);
	mutex_lock(&rfkill_global_mutex);
	// Once off the list no broadcast can find the reader, so the purge and the free need no global
	// mutex.
	list_del(&r->node);
	mutex_unlock(&rfkill_global_mutex);
	rfkill_reader_purge(r);
	kfree(r);
	return 0;
}

// A hint read without the reader's lock; the acquire pairs with the release stores of count.
// Whoever acts on it still has to call rfkill_reader_take, which looks again under the lock.
bool reader_ready(rfkill_reader *r)
{
	return __atomic_load_n(&r->count, __ATOMIC_ACQUIRE) != 0;
}

// Returns one event per call. The outer loop is needed because several threads may share the file:
// after a wakeup another one may have taken the event, and this one waits again.
ssize_t rfkill_read(file *f, char *buf, size_t count, s64 *)
{
	auto *r = static_cast<rfkill_reader *>(f->private_data);
	rfkill_event_record ev;
	while (!rfkill_reader_take(r, &ev)) {
		if (f->flags & FILE_O_NONBLOCK)
			return -EAGAIN;
		wait_entry w;
		init_wait_entry(&w, 0);
		long err = 0;
		for (;;) {
			// Joins the wait queue before looking at the count, so an event queued between the
			// look and schedule() still wakes the task. A pending signal gives a non-zero err,
			// which ends the read.
			err = prepare_to_wait_event(&r->wait, &w, TASK_INTERRUPTIBLE);
			if (err || reader_ready(r))
				break;
			schedule();
		}
		finish_wait(&r->wait, &w);
		if (err)
			return err;
	}
	// The shortest of the caller's buffer, the record and the agreed size wins: with max_size at
	// its initial 8, a 64-byte read returns 8. The cut-off tail is not kept for the next read.
	size_t n = count < sizeof(ev) ? count : sizeof(ev);
	if (n > r->max_size)
		n = r->max_size;
	if (_copy_to_user(buf, &ev, n))
		return -EFAULT;
	return ssize_t(n);
}

ssize_t rfkill_write(file *f, const char *buf, size_t count, s64 *)
{
	auto *r = static_cast<rfkill_reader *>(f->private_data);
	/* The index, type, operation and soft fields at least. */
	if (count < 7)
		return -EINVAL;
	// Zeroed first, so fields that a short write does not reach count as 0.
	rfkill_event_record ev = {};
	size_t n = count < sizeof(ev) ? count : sizeof(ev);
	// A longer write is cut to the agreed size, and the return value tells the writer how much was
	// used.
	if (n > r->max_size)
		n = r->max_size;
	if (_copy_from_user(&ev, buf, n))
		return -EFAULT;
	// Checked before the type serves to select an entry of the global states.
	if (ev.type >= RFKILL_TYPE_COUNT)
		return -EINVAL;
	if (ev.op != RFKILL_OP_CHANGE && ev.op != RFKILL_OP_CHANGE_ALL)
		return -EINVAL;
	mutex_lock(&rfkill_global_mutex);
	// The global state changes along with the present switches, so one registered later starts out
	// the same. Type ALL sets each entry, another type just its own.
	if (ev.op == RFKILL_OP_CHANGE_ALL) {
		for (u8 t = 0; t < RFKILL_TYPE_COUNT; t++)
			if (ev.type == RFKILL_TYPE_ALL || t == ev.type)
				rfkill_global_states[t].cur = ev.soft != 0;
	}
	for (list_head *p = rfkill_switches.next; p != &rfkill_switches; p = p->next) {
		rfkill_switch *sw = list_entry(p, rfkill_switch, node);
		if (ev.type != RFKILL_TYPE_ALL && sw->type != ev.type)
			continue;
		// CHANGE needs the index to match, and the type too unless it is ALL; CHANGE_ALL ignores
		// the index. A write that matches no switch still succeeds.
		if (ev.op == RFKILL_OP_CHANGE && sw->idx != ev.idx)
			continue;
		apply_soft_block(sw, ev.soft != 0);
	}
	mutex_unlock(&rfkill_global_mutex);
	return ssize_t(n);
}

// Registers on the wait queue before looking, so an event in between still wakes the poller. While
// events wait, the file reports readable in place of writable.
u32 rfkill_poll(file *f, poll_registration *reg)
{
	auto *r = static_cast<rfkill_reader *>(f->private_data);
	poll_wait(f, &r->wait, reg);
	return reader_ready(r) ? POLL_READABLE : POLL_WRITABLE;
}

// Compares just the type and number bytes of cmd, not its size or direction bits. The lower bound
// of 8 equals the initial size and 255 is the most a u8 holds; a size above the record's own has
// no further effect, since reads and writes are cut to the record as well.
long rfkill_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	auto *r = static_cast<rfkill_reader *>(f->private_data);
	if (((cmd >> 8) & 0xff) != 'R' || (cmd & 0xff) != 2)
		return -ENOTTY;
	u32 size;
	if (_copy_from_user(&size, reinterpret_cast<void *>(arg), sizeof(size)))
		return -EFAULT;
	if (size < 8 || size > 255)
		return -EINVAL;
	mutex_lock(&r->lock);
	r->max_size = u8(size);
	mutex_unlock(&r->lock);
	return 0;
}

const file_ops rfkill_fops = {
    .read = rfkill_read,
    .write = rfkill_write,
    .poll = rfkill_poll,
    .ioctl = reinterpret_cast<file_op_slot>(rfkill_ioctl),
    .open = rfkill_open,
    .release = rfkill_release,
};

/* Created for root only: writes change radio state without a capability check. */
constinit miscdevice rfkill_misc = {
    .minor = RFKILL_MINOR, .name = "rfkill", .ops = &rfkill_fops, .mode = 0600};

/* The class and its attribute files. */

ssize_t name_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%s\n", switch_of(dev)->name);
}
ssize_t type_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%s\n", type_names[switch_of(dev)->type]);
}
ssize_t index_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", int(switch_of(dev)->idx));
}
ssize_t persistent_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", switch_of(dev)->persistent);
}
ssize_t hard_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", (switch_of(dev)->state & RFKILL_BLOCK_HW) ? 1 : 0);
}
ssize_t reasons_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%lx\n", switch_of(dev)->hard_block_reasons);
}
// Syncs first, so a read soon after registration shows the global state and not the one still to
// be replaced.
ssize_t soft_show(device *dev, device_attr_file *, char *buf)
{
	rfkill_switch *sw = switch_of(dev);
	mutex_lock(&rfkill_global_mutex);
	sync_switch(sw);
	mutex_unlock(&rfkill_global_mutex);
	return sysfs_emit(buf, "%d\n", (sw->state & RFKILL_BLOCK_SW) ? 1 : 0);
}
ssize_t state_show(device *dev, device_attr_file *, char *buf)
{
	rfkill_switch *sw = switch_of(dev);
	mutex_lock(&rfkill_global_mutex);
	sync_switch(sw);
	mutex_unlock(&rfkill_global_mutex);
	return sysfs_emit(buf, "%d\n", user_state(sw));
}

// Shared by "soft" and "state", whose meanings are opposite: 1 written to "soft" blocks, 1 written
// to "state" unblocks. The 2 that "state" can show is refused, as a hard block cannot be written.
ssize_t store_block(device *dev, const char *buf, size_t count, bool is_state)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	unsigned long v;
	TRY(_kstrtoul(buf, 0, &v));
	if (v > 1)
		return -EINVAL;
	rfkill_switch *sw = switch_of(dev);
	mutex_lock(&rfkill_global_mutex);
	// A pending sync has to go first; run later from the work item, it would overwrite the value
	// the user sets here.
	sync_switch(sw);
	apply_soft_block(sw, is_state ? v == 0 : v == 1);
	mutex_unlock(&rfkill_global_mutex);
	return ssize_t(count);
}
ssize_t soft_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	return store_block(dev, buf, count, false);
}
ssize_t state_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	return store_block(dev, buf, count, true);
}

constinit device_attr_file name_attr = {{"name", 0444}, name_show, nullptr};
constinit device_attr_file type_attr = {{"type", 0444}, type_show, nullptr};
constinit device_attr_file index_attr = {{"index", 0444}, index_show, nullptr};
constinit device_attr_file persistent_attr = {{"persistent", 0444}, persistent_show, nullptr};
constinit device_attr_file hard_attr = {{"hard", 0444}, hard_show, nullptr};
constinit device_attr_file reasons_attr = {{"hard_block_reasons", 0444}, reasons_show, nullptr};
constinit device_attr_file soft_attr = {{"soft", 0644}, soft_show, soft_store};
constinit device_attr_file state_attr = {{"state", 0644}, state_show, state_store};
constinit sysfs_attribute *rfkill_attrs[] = {
    &name_attr.attr,       &type_attr.attr,  &index_attr.attr,
    &persistent_attr.attr, &hard_attr.attr,  &reasons_attr.attr,
    &soft_attr.attr,       &state_attr.attr, nullptr};
constinit const sysfs_attribute_group rfkill_attr_group = {.attrs = rfkill_attrs};
constinit const sysfs_attribute_group *const rfkill_groups[] = {&rfkill_attr_group, nullptr};

// Stops at the first variable that does not fit and hands its error back.
int rfkill_dev_uevent(const device *d, uevent_environment *env)
{
	rfkill_switch *sw = switch_of(const_cast<device *>(d));
	TRY(add_uevent_var(env, "RFKILL_NAME=%s", sw->name));
	TRY(add_uevent_var(env, "RFKILL_TYPE=%s", type_names[sw->type]));
	TRY(add_uevent_var(env, "RFKILL_STATE=%d", user_state(sw)));
	return add_uevent_var(env, "RFKILL_HW_BLOCK_REASON=0x%lx", sw->hard_block_reasons);
}

// Runs when the last device reference goes. The name, the LED trigger and the work items are part
// of this allocation and vanish with it.
void rfkill_dev_release(device *d)
{
	kfree(switch_of(d));
}

/* Suspend, freeze and power-off: polling stops; the way back re-applies the soft state. */
int rfkill_class_suspend(device *d)
{
	rfkill_switch *sw = switch_of(d);
	// Set before the cancel, so that from here on rfkill_resume_polling does not queue the work
	// again and apply_soft_block leaves the driver alone.
	sw->suspended = 1;
	if (sw->ops->poll)
		(void)cancel_delayed_work_sync(&sw->poll_work);
	return 0;
}

int rfkill_class_resume(device *d)
{
	rfkill_switch *sw = switch_of(d);
	// Cleared first, since apply_soft_block returns at once for a suspended switch.
	sw->suspended = 0;
	if (!sw->registered)
		return 0;
	// A persistent switch keeps its own state, so nothing is written back to it.
	if (!sw->persistent) {
		mutex_lock(&rfkill_global_mutex);
		apply_soft_block(sw, sw->state & RFKILL_BLOCK_SW);
		mutex_unlock(&rfkill_global_mutex);
	}
	// A delay of 0 polls at once instead of after a full period. Polling that the driver paused
	// stays off until rfkill_resume_polling.
	if (sw->ops->poll && !sw->polling_paused)
		(void)mod_delayed_work_on(WORK_CPU_UNBOUND, system_power_efficient_wq,
					  &sw->poll_work, 0);
	return 0;
}

constinit const dev_pm_operations rfkill_pm = {
    .suspend = rfkill_class_suspend,
    .resume = rfkill_class_resume,
    .freeze = rfkill_class_suspend,
    .thaw = rfkill_class_resume,
    .poweroff = rfkill_class_suspend,
    .restore = rfkill_class_resume,
};

const device_class rfkill_class = {
    .name = "rfkill",
    .dev_groups = rfkill_groups,
    .dev_uevent = rfkill_dev_uevent,
    .dev_release = rfkill_dev_release,
    .pm = &rfkill_pm,
};

/* A LED newly given a switch's trigger shows the switch's state. */
int rfkill_led_activate(led_device *led)
{
	// Meant for triggers embedded in a switch; the two global triggers carry no activate callback,
	// as there is no switch around them.
	rfkill_switch *sw = record_of(led->trigger, rfkill_switch, led_trigger);
	led_set_brightness(led, rfkill_blocked(sw) ? LED_OFF : LED_FULL);
	return 0;
}

int rfkill_init(void)
{
	// Filled before the class exists, because a registered switch takes its first state from here.
	for (rfkill_global &g : rfkill_global_states)
		g.cur = !rfkill_default_state;
	int err = class_register(&rfkill_class);
	if (err)
		return err;
	err = misc_register(&rfkill_misc);
	if (err)
		goto no_misc;
	err = led_trigger_register(&rfkill_any_trigger);
	if (err)
		goto no_any;
	err = led_trigger_register(&rfkill_none_trigger);
	if (err)
		goto no_none;
	// With no switch registered yet, this first update lights "rfkill-none".
	queue_global_leds();
	return 0;
no_none:
	led_trigger_unregister(&rfkill_any_trigger);
no_any:
	misc_deregister(&rfkill_misc);
no_misc:
	class_unregister(&rfkill_class);
	_printk(KERN_ERR "rfkill: cannot start (%d)\n", err);
	return err;
}

} // namespace

extern "C" {

void rfkill_reader_init(rfkill_reader *r)
{
	INIT_LIST_HEAD(&r->events);
	r->count = 0;
	mutex_init_generic(&r->lock);
	init_waitqueue_head(&r->wait);
	INIT_LIST_HEAD(&r->node);
	// Readers that do not ask for more through the ioctl see the first 8 bytes of each record.
	r->max_size = 8;
}

int rfkill_reader_queue(rfkill_reader *r, const rfkill_event_record *ev)
{
	// Allocated before the lock is taken, so a slow allocation does not hold up the reader.
	auto *n = static_cast<rfkill_event_node *>(kmalloc(sizeof(rfkill_event_node), GFP_KERNEL));
	if (!n)
		return -ENOMEM;
	n->ev = *ev;
	mutex_lock(&r->lock);
	// Full at 1001: the 1001st event finds count at 1000 and goes in, the next is refused. The new
	// event is lost, not the oldest.
	if (r->count >= RFKILL_READER_QUEUE_MAX) {
		mutex_unlock(&r->lock);
		kfree(n);
		return -ENOSPC;
	}
	list_add_tail(&n->list, &r->events);
	__atomic_store_n(&r->count, r->count + 1, __ATOMIC_RELEASE);
	mutex_unlock(&r->lock);
	wake_up_all(&r->wait);
	return 0;
}

// Leaves *ev untouched when the queue is empty. The count changes under the lock together with the
// list; the atomic store serves reader_ready, which looks without the lock.
bool rfkill_reader_take(rfkill_reader *r, rfkill_event_record *ev)
{
	mutex_lock(&r->lock);
	bool found = !list_empty(&r->events);
	if (found) {
		auto *n = list_entry(r->events.next, rfkill_event_node, list);
		list_del(&n->list);
		__atomic_store_n(&r->count, r->count - 1, __ATOMIC_RELEASE);
		*ev = n->ev;
		kfree(n);
	}
	mutex_unlock(&r->lock);
	return found;
}

// The reader must be off the reader list, or a broadcast could add an event after the loop has
// ended.
void rfkill_reader_purge(rfkill_reader *r)
{
	rfkill_event_record ev;
	while (rfkill_reader_take(r, &ev)) {
	}
}

bool rfkill_blocked(rfkill_switch *sw)
{
	unsigned long flags = spin_lock_irqsave_flags(&sw->lock);
	u32 state = sw->state;
	spin_unlock_irqrestore(&sw->lock, flags);
	return state & RFKILL_BLOCK_ANY;
}

// Returns an unregistered, unblocked switch, or null for bad arguments (with a warning) or no
// memory. ALL is refused because it addresses the types together and is no type of a switch.
rfkill_switch *rfkill_alloc(const char *name, device *parent, u8 type, const rfkill_switch_ops *ops,
			    void *data)
{
	if (!ops || !ops->set_block || !name || type == RFKILL_TYPE_ALL ||
	    type >= RFKILL_TYPE_COUNT) {
		WARN_ON(true);
		return nullptr;
	}
	// The name, with its terminator, is copied behind the structure in the same allocation, so the
	// caller's string need not live on.
	size_t len = strlen(name) + 1;
	auto *sw = static_cast<rfkill_switch *>(kzalloc(sizeof(rfkill_switch) + len, GFP_KERNEL));
	if (!sw)
		return nullptr;
	spin_lock_init(&sw->lock);
	INIT_LIST_HEAD(&sw->node);
	delayed_work_init(&sw->poll_work, poll_work_fn);
	work_init(&sw->change_work, change_work_fn);
	work_init(&sw->sync_work, sync_work_fn);
	sw->type = type;
	sw->ops = ops;
	sw->data = data;
	memcpy(sw->name, name, len);
	// From here the device's reference count owns the memory: give the switch up with
	// rfkill_destroy, not kfree.
	device_initialize(&sw->dev);
	sw->dev.cls = &rfkill_class;
	sw->dev.parent = parent;
	return sw;
}

int rfkill_register(rfkill_switch *sw)
{
	mutex_lock(&rfkill_global_mutex);
	int err = -EALREADY;
	if (sw->registered)
		goto out;
	sw->idx = rfkill_next_index++;
	err = dev_set_name(&sw->dev, "rfkill%lu", (unsigned long)sw->idx);
	if (err)
		goto out;
	list_add_tail(&sw->node, &rfkill_switches);
	err = device_add(&sw->dev);
	if (err) {
		list_del_init(&sw->node);
		goto out;
	}
	// Without a name of its own the trigger is called after the device, such as "rfkill0".
	sw->led_trigger.name = sw->led_trigger_name ? sw->led_trigger_name : dev_name(&sw->dev);
	sw->led_trigger.activate = rfkill_led_activate;
	err = led_trigger_register(&sw->led_trigger);
	if (err) {
		device_del(&sw->dev);
		list_del_init(&sw->node);
		goto out;
	}
	// Set once the device and the trigger both exist; until then driver reports store their bits
	// but queue no change event.
	sw->registered = 1;
	if (sw->ops->poll)
		(void)queue_delayed_work(system_power_efficient_wq, &sw->poll_work, poll_delay());
	// A switch whose state was preset before registration is persistent and keeps it; the others
	// are due for the global state.
	if (!sw->persistent) {
		sw->need_sync = 1;
		(void)schedule_work(&sw->sync_work);
	}
	queue_global_leds();
	// May precede the sync: with a blocked global state, readers see ADD with soft 0 and then
	// CHANGE with soft 1.
	broadcast_event(sw, RFKILL_OP_ADD);
out:
	mutex_unlock(&rfkill_global_mutex);
	return err;
}

// Takes the switch out of view, but its memory stays until rfkill_destroy drops the reference from
// rfkill_alloc.
void rfkill_unregister(rfkill_switch *sw)
{
	if (sw->ops->poll)
		(void)cancel_delayed_work_sync(&sw->poll_work);
	(void)cancel_work_sync(&sw->change_work);
	(void)cancel_work_sync(&sw->sync_work);
	sw->registered = 0;
	// Done without the global mutex: removing the attribute files waits for their running
	// handlers, and those of "soft" and "state" take that mutex, so holding it here would
	// deadlock.
	device_del(&sw->dev);
	mutex_lock(&rfkill_global_mutex);
	broadcast_event(sw, RFKILL_OP_DEL);
	list_del_init(&sw->node);
	queue_global_leds();
	mutex_unlock(&rfkill_global_mutex);
	led_trigger_unregister(&sw->led_trigger);
}

// Accepts null. The memory goes when the last reference does, which may be later than this call.
void rfkill_destroy(rfkill_switch *sw)
{
	if (sw)
		put_device(&sw->dev);
}

// For a driver reporting its soft state, also from an interrupt, as it takes a spinlock and queues
// work. During a set_block call the report lands in SW_PREV; was and now then agree, and
// apply_soft_block decides what becomes of it. Returns whether the radio is blocked by the report
// or by hardware.
bool rfkill_set_soft_state(rfkill_switch *sw, bool blocked)
{
	unsigned long flags = spin_lock_irqsave_flags(&sw->lock);
	u32 bit = (sw->state & RFKILL_BLOCK_SW_SETCALL) ? RFKILL_BLOCK_SW_PREV : RFKILL_BLOCK_SW;
	bool was = sw->state & RFKILL_BLOCK_SW;
	sw->state = blocked ? (sw->state | bit) : (sw->state & ~bit);
	bool now = sw->state & RFKILL_BLOCK_SW;
	bool hard = sw->state & RFKILL_BLOCK_HW;
	spin_unlock_irqrestore(&sw->lock, flags);
	if (!sw->registered)
		return blocked || hard;
	// Under a hard block no event is queued; the "state" file reads 2 before and after.
	if (was != now && !hard)
		(void)schedule_work(&sw->change_work);
	update_leds(sw);
	queue_global_leds();
	return blocked || hard;
}

// Reports both blocks in one step, so no event can show one new and one old. Before registration
// it also makes the switch persistent, which keeps rfkill_register from replacing the state with
// the global one.
void rfkill_set_both_states(rfkill_switch *sw, bool soft, bool hard)
{
	unsigned long flags = spin_lock_irqsave_flags(&sw->lock);
	u32 before = sw->state;
	u32 bit = (sw->state & RFKILL_BLOCK_SW_SETCALL) ? RFKILL_BLOCK_SW_PREV : RFKILL_BLOCK_SW;
	sw->state = soft ? (sw->state | bit) : (sw->state & ~bit);
	sw->state = hard ? (sw->state | RFKILL_BLOCK_HW) : (sw->state & ~RFKILL_BLOCK_HW);
	bool changed = (before ^ sw->state) & (RFKILL_BLOCK_SW | RFKILL_BLOCK_HW);
	spin_unlock_irqrestore(&sw->lock, flags);
	if (!sw->registered) {
		sw->persistent = 1;
		return;
	}
	if (changed)
		(void)schedule_work(&sw->change_work);
	update_leds(sw);
	queue_global_leds();
}

// Must come before registration, which looks at persistent to decide on the sync; a later call is
// a bug and stops the kernel.
void rfkill_preset_soft_state(rfkill_switch *sw, bool blocked)
{
	BUG_ON(sw->registered);
	unsigned long flags = spin_lock_irqsave_flags(&sw->lock);
	sw->state = blocked ? (sw->state | RFKILL_BLOCK_SW) : (sw->state & ~RFKILL_BLOCK_SW);
	spin_unlock_irqrestore(&sw->lock, flags);
	sw->persistent = 1;
}

void rfkill_set_led_name(rfkill_switch *sw, const char *name)
{
	BUG_ON(sw->registered);
	// The pointer is kept, not the text, so the string must outlive the LED trigger.
	sw->led_trigger_name = name;
}

// Keeps the hard block as a set of reasons that ends when the last one goes. With reasons 0x3,
// clearing 0x1 leaves 0x2 and the block; clearing 0x2 then lifts it. The result also counts a soft
// block.
bool rfkill_set_hw_state_reason(rfkill_switch *sw, bool blocked, unsigned long reason)
{
	unsigned long flags = spin_lock_irqsave_flags(&sw->lock);
	bool had = sw->hard_block_reasons & reason;
	if (blocked) {
		sw->state |= RFKILL_BLOCK_HW;
		sw->hard_block_reasons |= reason;
	} else {
		sw->hard_block_reasons &= ~reason;
		if (!sw->hard_block_reasons)
			sw->state &= ~RFKILL_BLOCK_HW;
	}
	bool any = sw->state & RFKILL_BLOCK_ANY;
	spin_unlock_irqrestore(&sw->lock, flags);
	update_leds(sw);
	queue_global_leds();
	// A repeated report of the same reason queues nothing, while a second reason on a blocked
	// switch does, since the event's reasons change.
	if (sw->registered && had != blocked)
		(void)schedule_work(&sw->change_work);
	return any;
}

// Waits for a running poll callback to end, so calling it from that callback would deadlock.
void rfkill_pause_polling(rfkill_switch *sw)
{
	if (!sw->ops->poll)
		return;
	sw->polling_paused = 1;
	(void)cancel_delayed_work_sync(&sw->poll_work);
}

void rfkill_resume_polling(rfkill_switch *sw)
{
	if (!sw->ops->poll)
		return;
	sw->polling_paused = 0;
	// The class resume starts the polling later, as polling_paused is now clear.
	if (sw->suspended)
		return;
	(void)mod_delayed_work_on(WORK_CPU_UNBOUND, system_power_efficient_wq, &sw->poll_work, 0);
}

} // extern "C"

/* After the misc-device registry, which starts at the subsystem level later in link order. */
fs_initcall(rfkill_init);
