/*
 * Wakeup sources: their list (read under sleepable RCU, changed under
 * one interrupts-off lock), the event counter whose halves move in one
 * atomic step, the wakeup-count protocol, the abort count and the two
 * slots of the interrupts that woke the system, device wakeup enabling
 * and the "wakeup%d" devices of the class "wakeup".
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/idr.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/kobject.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/srcu.h>
#include <norva/string.h>
#include <norva/suspend.h>
#include <norva/sysfs.h>
#include <norva/time64.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>

#include <norva/pm_wakeirq.h>

#include "power_internal.h"

namespace
{
/* Also stands for every source's own lock: on one processor both are interrupts off. */
constinit spinlock wakeup_events_lock = {};
constinit spinlock wakeup_irq_lock = {};
constinit list_head wakeup_tracker_list = LIST_HEAD_INIT(wakeup_tracker_list);
constinit srcu_struct wakeup_srcu = {};
constinit bool wakeup_srcu_ready = false;
DEFINE_IDA(wakeup_tracker_ids);
constinit u32 wakeup_event_counter = 0;
constinit unsigned wakeup_saved_count = 0;
constinit u8 wakeup_check_armed = 0;
constinit u32 pm_wakeup_abort = 0;
constinit unsigned wakeup_irq_slots[2] = {};
constinit waitqueue_head wakeup_count_waiters = WAITQUEUE_HEAD_INIT(wakeup_count_waiters);
constinit device_class *wakeup_class = nullptr;
constinit bool unusable_warned = false;

constexpr u32 in_progress_mask = 0xffff;

void split_counter(unsigned *registered, unsigned *in_progress)
{
	u32 c = __atomic_load_n(&wakeup_event_counter, __ATOMIC_SEQ_CST);
	*registered = c >> 16;
	*in_progress = c & in_progress_mask;
}

void wakeup_tracker_timer_expired(timer_list *t);

int list_read_lock()
{
	return wakeup_srcu_ready ? srcu_read_lock(&wakeup_srcu) : 0;
}

void list_read_unlock(int idx)
{
	if (wakeup_srcu_ready)
		srcu_read_unlock(&wakeup_srcu, idx);
}

/* Source lock held. */
void wakeup_tracker_activate(wakeup_tracker *ws)
{
	if (ws->timer.function != wakeup_tracker_timer_expired) {
		if (!unusable_warned) {
			unusable_warned = true;
			WARN(1, "unusable wakeup source\n");
		}
		return;
	}
	ws->active = true;
	ws->active_count++;
	ws->last_change = ktime_get();
	__atomic_fetch_add(&wakeup_event_counter, 1u, __ATOMIC_SEQ_CST);
}

/* Source lock held. */
void wakeup_tracker_report(wakeup_tracker *ws, bool hard)
{
	ws->event_count++;
	if (wakeup_check_armed)
		ws->wakeup_count++;
	if (!ws->active)
		wakeup_tracker_activate(ws);
	if (hard)
		pm_system_wakeup();
}

/* Source lock held. */
void wakeup_tracker_deactivate(wakeup_tracker *ws)
{
	ws->relax_count++;
	if (ws->relax_count != ws->active_count) {
		ws->relax_count--;
		return;
	}
	ws->active = false;
	ktime_t now = ktime_get();
	ktime_t duration = now - ws->last_change;
	ws->total_time += duration;
	if (duration > ws->max_time)
		ws->max_time = duration;
	ws->last_change = now;
	(void)timer_delete(&ws->timer);
	ws->timer_expires = 0;
	u32 c = __atomic_add_fetch(&wakeup_event_counter, in_progress_mask, __ATOMIC_SEQ_CST);
	if (!(c & in_progress_mask) && waitqueue_active(&wakeup_count_waiters))
		wake_up_all(&wakeup_count_waiters);
}

void wakeup_tracker_timer_expired(timer_list *t)
{
	wakeup_tracker *ws = record_of(t, wakeup_tracker, timer);
	unsigned long flags;
	spin_lock_irqsave(&wakeup_events_lock, flags);
	if (ws->active && ws->timer_expires && time_after_eq(jiffies, ws->timer_expires)) {
		wakeup_tracker_deactivate(ws);
		ws->expire_count++;
	}
	spin_unlock_irqrestore(&wakeup_events_lock, flags);
}

/* Walks the sources as a reader; nothing is printed about them in this system. */
void walk_sources()
{
	int idx = list_read_lock();
	list_read_unlock(idx);
}

s64 ns_to_ms(ktime_t t)
{
	return t / 1000000; /* truncates toward zero */
}

wakeup_tracker *tracker_of(device *dev)
{
	return static_cast<wakeup_tracker *>(dev_get_drvdata(dev));
}

ssize_t name_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%s\n", tracker_of(dev)->name);
}

#define WAKEUP_COUNT_FILE(field)                                         \
	ssize_t field##_show(device *dev, device_attr_file *, char *buf) \
	{                                                                \
		return sysfs_emit(buf, "%lu\n", tracker_of(dev)->field); \
	}                                                                \
	constinit device_attr_file field##_file = {{#field, 0444}, field##_show, nullptr};
WAKEUP_COUNT_FILE(active_count)
WAKEUP_COUNT_FILE(event_count)
WAKEUP_COUNT_FILE(wakeup_count)
WAKEUP_COUNT_FILE(expire_count)
WAKEUP_COUNT_FILE(relax_count)
#undef WAKEUP_COUNT_FILE

ktime_t current_period(const wakeup_tracker *ws)
{
	return ws->active ? ktime_get() - ws->last_change : 0;
}

ssize_t active_time_ms_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%lld\n", (long long)ns_to_ms(current_period(tracker_of(dev))));
}

ssize_t total_time_ms_show(device *dev, device_attr_file *, char *buf)
{
	wakeup_tracker *ws = tracker_of(dev);
	return sysfs_emit(buf, "%lld\n", (long long)ns_to_ms(ws->total_time + current_period(ws)));
}

ssize_t max_time_ms_show(device *dev, device_attr_file *, char *buf)
{
	wakeup_tracker *ws = tracker_of(dev);
	ktime_t period = current_period(ws);
	ktime_t m = period > ws->max_time ? period : ws->max_time;
	return sysfs_emit(buf, "%lld\n", (long long)ns_to_ms(m));
}

ssize_t last_change_ms_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%lld\n", (long long)ns_to_ms(tracker_of(dev)->last_change));
}

ssize_t prevent_suspend_time_ms_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%lld\n",
			  (long long)ns_to_ms(tracker_of(dev)->prevent_suspend_time));
}

constinit device_attr_file name_file = {{"name", 0444}, name_show, nullptr};
constinit device_attr_file active_time_ms_file = {
    {"active_time_ms", 0444}, active_time_ms_show, nullptr};
constinit device_attr_file total_time_ms_file = {
    {"total_time_ms", 0444}, total_time_ms_show, nullptr};
constinit device_attr_file max_time_ms_file = {{"max_time_ms", 0444}, max_time_ms_show, nullptr};
constinit device_attr_file last_change_ms_file = {
    {"last_change_ms", 0444}, last_change_ms_show, nullptr};
constinit device_attr_file prevent_suspend_time_ms_file = {
    {"prevent_suspend_time_ms", 0444}, prevent_suspend_time_ms_show, nullptr};

constinit sysfs_attribute *wakeup_tracker_attrs[] = {
    &name_file.attr,
    &active_count_file.attr,
    &event_count_file.attr,
    &wakeup_count_file.attr,
    &expire_count_file.attr,
    &relax_count_file.attr,
    &active_time_ms_file.attr,
    &total_time_ms_file.attr,
    &max_time_ms_file.attr,
    &last_change_ms_file.attr,
    &prevent_suspend_time_ms_file.attr,
    nullptr,
};

constinit const sysfs_attribute_group wakeup_tracker_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = wakeup_tracker_attrs,
    .bin_attrs = nullptr,
};
constinit const sysfs_attribute_group *const wakeup_tracker_groups[] = {&wakeup_tracker_group,
									nullptr};

void wakeup_tracker_dev_release(device *dev)
{
	kfree(dev);
}

void free_tracker(wakeup_tracker *ws)
{
	ida_free(&wakeup_tracker_ids, unsigned(ws->id));
	kfree(ws->name);
	kfree(ws);
}

} // namespace

extern "C" {

int wakeup_tracker_sysfs_add(device *parent, wakeup_tracker *ws)
{
	if (!wakeup_class)
		return -ENODEV;
	auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	if (!dev)
		return -ENOMEM;
	device_initialize(dev);
	dev->devt = {};
	dev->cls = wakeup_class;
	dev->parent = parent;
	dev->groups = wakeup_tracker_groups;
	dev->release = wakeup_tracker_dev_release;
	dev_set_drvdata(dev, ws);
	dev->power.flags |= DEV_PM_EXCLUDED;
	rpm_set_flag(dev, RPM_NO_CALLBACKS, true);
	int err = dev_set_name(dev, "wakeup%d", ws->id);
	if (!err)
		err = device_add(dev);
	if (err) {
		put_device(dev);
		return err;
	}
	ws->dev = dev;
	return 0;
}

int wakeup_tracker_sysfs_add_for(device *dev)
{
	wakeup_tracker *ws = dev->power.wakeup;
	if (ws && !ws->dev)
		return wakeup_tracker_sysfs_add(dev, ws);
	return 0;
}

void wakeup_tracker_sysfs_remove(wakeup_tracker *ws)
{
	if (ws && ws->dev) {
		device_unregister(ws->dev);
		ws->dev = nullptr;
	}
}

wakeup_tracker *wakeup_source_create_and_add(device *dev, const char *name)
{
	auto *ws = static_cast<wakeup_tracker *>(kzalloc(sizeof(wakeup_tracker), GFP_KERNEL));
	if (!ws)
		return nullptr;
	const char *n = name ? name : "";
	size_t len = strlen(n) + 1;
	char *copy = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!copy) {
		kfree(ws);
		return nullptr;
	}
	memcpy(copy, n, len);
	ws->name = copy;
	int id = ida_alloc(&wakeup_tracker_ids, GFP_KERNEL);
	if (id < 0) {
		kfree(copy);
		kfree(ws);
		return nullptr;
	}
	ws->id = id;
	if (!dev || device_is_registered(dev)) {
		if (wakeup_tracker_sysfs_add(dev, ws)) {
			free_tracker(ws);
			return nullptr;
		}
	}
	timer_setup(&ws->timer, wakeup_tracker_timer_expired, 0);
	ws->active = false;
	unsigned long flags;
	spin_lock_irqsave(&wakeup_events_lock, flags);
	list_add(&ws->entry, &wakeup_tracker_list);
	spin_unlock_irqrestore(&wakeup_events_lock, flags);
	return ws;
}

void wakeup_source_remove_and_destroy(wakeup_tracker *ws)
{
	if (!ws)
		return;
	(void)timer_shutdown_sync(&ws->timer);
	unsigned long flags;
	spin_lock_irqsave(&wakeup_events_lock, flags);
	list_del(&ws->entry);
	spin_unlock_irqrestore(&wakeup_events_lock, flags);
	if (wakeup_srcu_ready)
		synchronize_srcu(&wakeup_srcu);
	wakeup_tracker_sysfs_remove(ws);
	/* The timer is shut down: relaxing must not look like an unregistered source. */
	spin_lock_irqsave(&wakeup_events_lock, flags);
	if (ws->active)
		wakeup_tracker_deactivate(ws);
	spin_unlock_irqrestore(&wakeup_events_lock, flags);
	free_tracker(ws);
}

void wakeup_source_stay_awake(wakeup_tracker *ws)
{
	if (!ws)
		return;
	unsigned long flags;
	spin_lock_irqsave(&wakeup_events_lock, flags);
	wakeup_tracker_report(ws, false);
	(void)timer_delete(&ws->timer);
	ws->timer_expires = 0;
	spin_unlock_irqrestore(&wakeup_events_lock, flags);
}

void wakeup_source_relax(wakeup_tracker *ws)
{
	if (!ws)
		return;
	unsigned long flags;
	spin_lock_irqsave(&wakeup_events_lock, flags);
	if (ws->active)
		wakeup_tracker_deactivate(ws);
	spin_unlock_irqrestore(&wakeup_events_lock, flags);
}

void wakeup_tracker_event(wakeup_tracker *ws, unsigned msec, bool hard)
{
	if (!ws)
		return;
	unsigned long flags;
	spin_lock_irqsave(&wakeup_events_lock, flags);
	wakeup_tracker_report(ws, hard);
	if (!msec) {
		if (ws->active)
			wakeup_tracker_deactivate(ws);
	} else {
		unsigned long expires = jiffies + __msecs_to_jiffies(msec);
		if (!expires)
			expires = 1;
		if (!ws->timer_expires || time_after(expires, ws->timer_expires)) {
			(void)mod_timer(&ws->timer, expires);
			ws->timer_expires = expires;
		}
	}
	spin_unlock_irqrestore(&wakeup_events_lock, flags);
}

void device_wakeup_stay_awake(device *dev)
{
	if (!dev)
		return;
	unsigned long irq = pm_lock_irqsave(dev);
	wakeup_source_stay_awake(dev->power.wakeup);
	pm_unlock_irqrestore(dev, irq);
}

void device_wakeup_relax(device *dev)
{
	if (!dev)
		return;
	unsigned long irq = pm_lock_irqsave(dev);
	wakeup_source_relax(dev->power.wakeup);
	pm_unlock_irqrestore(dev, irq);
}

void pm_wakeup_dev_event(device *dev, unsigned msec, bool hard)
{
	if (!dev)
		return;
	unsigned long irq = pm_lock_irqsave(dev);
	wakeup_tracker_event(dev->power.wakeup, msec, hard);
	pm_unlock_irqrestore(dev, irq);
}

void pm_system_wakeup(void)
{
	__atomic_fetch_add(&pm_wakeup_abort, 1u, __ATOMIC_SEQ_CST);
	s2idle_wake_up();
}

void pm_wakeup_record_irq(unsigned irq)
{
	unsigned long flags;
	spin_lock_irqsave(&wakeup_irq_lock, flags);
	bool recorded = true;
	if (!wakeup_irq_slots[0])
		wakeup_irq_slots[0] = irq;
	else if (!wakeup_irq_slots[1])
		wakeup_irq_slots[1] = irq;
	else
		recorded = false;
	spin_unlock_irqrestore(&wakeup_irq_lock, flags);
	if (recorded)
		pm_system_wakeup();
}

void pm_wakeup_clear_irqs(unsigned irq)
{
	unsigned long flags;
	spin_lock_irqsave(&wakeup_irq_lock, flags);
	if (irq && irq == wakeup_irq_slots[0])
		wakeup_irq_slots[0] = wakeup_irq_slots[1];
	else
		wakeup_irq_slots[0] = 0;
	wakeup_irq_slots[1] = 0;
	spin_unlock_irqrestore(&wakeup_irq_lock, flags);
	if (!irq)
		__atomic_store_n(&pm_wakeup_abort, 0u, __ATOMIC_SEQ_CST);
}

unsigned pm_wakeup_irq_slot(int slot)
{
	return slot == 0 || slot == 1 ? wakeup_irq_slots[slot] : 0;
}

unsigned pm_wakeup_abort_count(void)
{
	return __atomic_load_n(&pm_wakeup_abort, __ATOMIC_SEQ_CST);
}

bool pm_wakeup_check_pending(void)
{
	bool pending = false;
	unsigned long flags;
	spin_lock_irqsave(&wakeup_events_lock, flags);
	if (wakeup_check_armed) {
		unsigned registered, in_progress;
		split_counter(&registered, &in_progress);
		pending = registered != wakeup_saved_count || in_progress > 0;
		wakeup_check_armed = !pending;
	}
	spin_unlock_irqrestore(&wakeup_events_lock, flags);
	if (pending)
		wakeup_trackers_report_active();
	return pending || pm_wakeup_abort_count() > 0;
}

bool pm_wakeup_read_count(unsigned *count, bool block)
{
	unsigned registered, in_progress;
	if (block) {
		wait_entry wait;
		init_wait_entry(&wait, 0);
		for (;;) {
			prepare_to_wait(&wakeup_count_waiters, &wait, TASK_INTERRUPTIBLE);
			split_counter(&registered, &in_progress);
			if (!in_progress || signal_pending_check(get_current()))
				break;
			wakeup_trackers_report_active();
			schedule();
		}
		finish_wait(&wakeup_count_waiters, &wait);
	}
	split_counter(&registered, &in_progress);
	*count = registered;
	return !in_progress;
}

bool pm_wakeup_save_count(unsigned count)
{
	wakeup_check_armed = 0;
	unsigned long flags;
	spin_lock_irqsave(&wakeup_events_lock, flags);
	unsigned registered, in_progress;
	split_counter(&registered, &in_progress);
	if (registered == count && !in_progress) {
		wakeup_saved_count = count;
		wakeup_check_armed = 1;
	}
	spin_unlock_irqrestore(&wakeup_events_lock, flags);
	return wakeup_check_armed;
}

void wakeup_trackers_report_active(void)
{
	walk_sources(); /* nothing is printed in this system */
}

void wakeup_trackers_arm_irqs(void)
{
	int idx = list_read_lock();
	wakeup_tracker *ws;
	list_for_each_entry(ws, &wakeup_tracker_list, entry) dev_wake_irq_arm(ws->wakeirq);
	list_read_unlock(idx);
}

void wakeup_trackers_disarm_irqs(void)
{
	int idx = list_read_lock();
	wakeup_tracker *ws;
	list_for_each_entry(ws, &wakeup_tracker_list, entry) dev_wake_irq_disarm(ws->wakeirq);
	list_read_unlock(idx);
}

bool device_may_wakeup(const device *dev)
{
	return (dev->power.flags & DEV_PM_WAKE_CAPABLE) && dev->power.wakeup;
}

void device_set_wakeup_capable(device *dev, bool capable)
{
	if (bool(dev->power.flags & DEV_PM_WAKE_CAPABLE) == capable)
		return;
	if (capable)
		dev->power.flags |= DEV_PM_WAKE_CAPABLE;
	else
		dev->power.flags &= ~DEV_PM_WAKE_CAPABLE;
	if (!device_is_registered(dev) || !(dev->power.flags & DEV_PM_ON_SLEEP_LIST))
		return;
	if (capable) {
		if (power_sysfs_wakeup_add(dev))
			dev_info(dev, "Wakeup sysfs attributes not added\n");
	} else {
		power_sysfs_wakeup_remove(dev);
	}
}

int device_wakeup_enable(device *dev)
{
	if (!dev || !(dev->power.flags & DEV_PM_WAKE_CAPABLE))
		return -EINVAL;
	wakeup_tracker *ws = wakeup_source_create_and_add(dev, dev_name(dev));
	if (!ws)
		return -ENOMEM;
	unsigned long irq = pm_lock_irqsave(dev);
	if (dev->power.wakeup) {
		pm_unlock_irqrestore(dev, irq);
		wakeup_source_remove_and_destroy(ws);
		return -EEXIST;
	}
	dev->power.wakeup = ws;
	if (dev->power.wake_irq)
		device_wakeup_attach_wake_irq(dev, dev->power.wake_irq);
	pm_unlock_irqrestore(dev, irq);
	return 0;
}

void device_wakeup_disable(device *dev)
{
	if (!dev || !(dev->power.flags & DEV_PM_WAKE_CAPABLE))
		return;
	unsigned long irq = pm_lock_irqsave(dev);
	wakeup_tracker *ws = dev->power.wakeup;
	dev->power.wakeup = nullptr;
	pm_unlock_irqrestore(dev, irq);
	wakeup_source_remove_and_destroy(ws);
}

int device_set_wakeup_enable(device *dev, bool enable)
{
	if (enable)
		return device_wakeup_enable(dev);
	device_wakeup_disable(dev);
	return 0;
}

/* Device's power lock held. */
void device_wakeup_attach_wake_irq(device *dev, wake_irq_record *wirq)
{
	wakeup_tracker *ws = dev->power.wakeup;
	if (!ws)
		return;
	if (ws->wakeirq)
		dev_err(dev, "Leftover wakeup IRQ found, overriding\n");
	ws->wakeirq = wirq;
}

void device_wakeup_detach_wake_irq(device *dev)
{
	if (dev->power.wakeup)
		dev->power.wakeup->wakeirq = nullptr;
}

int wakeup_trackers_start(void)
{
	if (init_srcu_struct(&wakeup_srcu) == 0)
		wakeup_srcu_ready = true;
	device_class *cls = class_create_simple("wakeup");
	if (is_error_ptr(cls))
		return int(ptr_error(cls));
	wakeup_class = cls;
	return 0;
}
postcore_initcall(wakeup_trackers_start);

} // extern "C"
