/*
 * Runtime power management: usage references and active children decide
 * when a device may be suspended; idle, suspend and resume run the
 * device's callbacks with the power lock dropped, resume the parent and the
 * runtime-managed suppliers first, and let autosuspend wait for a delay
 * after the last busy mark on an absolute timer. Asynchronous requests go
 * to the "pm" work queue, at most one queued per device (the last one
 * wins).
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/kernel.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "../base.h"
#include "../links_internal.h"
#include "power_internal.h"

namespace
{

// Moves devices between active and suspended through three core steps, rpm_idle, rpm_suspend and
// rpm_resume, which expect the device's power lock and may drop it while a callback runs or while
// they wait. Public calls adjust the usage count, take the lock and run a step; with PM_RT_ASYNC
// the step may only leave a request, which pm_rt_work later turns back into a step. Idle leads
// into suspend, suspend prompts an idle check of the parent and suppliers, and resume brings up
// the parent first. A nonzero disable count makes the steps decline, and a latched runtime_failure
// makes them fail.
int rpm_idle(device *dev, int flags);
int rpm_suspend(device *dev, int flags);
int rpm_resume(device *dev, int flags);

u32 usage_refs(const device *dev)
{
	return __atomic_load_n(&dev->power.usage_refs, __ATOMIC_RELAXED);
}

u32 active_children(const device *dev)
{
	return __atomic_load_n(&dev->power.active_children, __ATOMIC_RELAXED);
}

void usage_get(device *dev)
{
	__atomic_fetch_add(&dev->power.usage_refs, 1u, __ATOMIC_RELAXED);
}

void child_count_inc(device *parent)
{
	__atomic_fetch_add(&parent->power.active_children, 1u, __ATOMIC_RELAXED);
}

/* Decrements the parent's active children unless already 0. */
void child_count_dec(device *parent)
{
	u32 old = __atomic_load_n(&parent->power.active_children, __ATOMIC_RELAXED);
	// A failed exchange reloads old, so the test for 0 is repeated on the fresh value.
	while (old && !__atomic_compare_exchange_n(&parent->power.active_children, &old, old - 1,
						   false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
	}
}

bool children_ignored(const device *dev)
{
	return rpm_flag(dev, RPM_CHILDREN_IGNORED);
}

// Charges the time since the last stamp to the current status, so it must run before the status
// changes. With last 100 and now 160 on an active device, runtime_active_time grows by 60.
// Transitional states count as active. Nothing is charged while runtime PM is disabled.
void pm_rt_account(device *dev)
{
	if (rpm_disable_count(dev))
		return;
	u64 now = ktime_get_mono_fast_ns();
	u64 last = dev->power.accounting_stamp_ns;
	dev->power.accounting_stamp_ns = now;
	// If the clock reads earlier than the stamp, the unsigned difference would wrap to a huge
	// value, so this interval is skipped.
	if (now < last)
		return;
	if (dev->power.runtime_status == RPM_SUSPENDED)
		dev->power.runtime_suspended_time += now - last;
	else
		dev->power.runtime_active_time += now - last;
}

void set_status(device *dev, s32 status)
{
	pm_rt_account(dev);
	dev->power.runtime_status = status;
}

void wake_waiters(device *dev)
{
	wake_up_all(&dev->power.wait_queue);
}

/* Sleeps (lock dropped) until cond(dev) no longer holds; the lock is held again after. */
template <typename Cond>
void wait_while(device *dev, Cond cond)
{
	wait_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		// The task is queued and marked as sleeping before cond is tested, so a wake-up that
		// arrives between the unlock and schedule() is not lost.
		prepare_to_wait(&dev->power.wait_queue, &wait, TASK_UNINTERRUPTIBLE);
		if (!cond(dev))
			break;
		pm_unlock_irq(dev);
		schedule();
		pm_lock_irq(dev);
	}
	finish_wait(&dev->power.wait_queue, &wait);
}

void pm_rt_cancel_timer(device *dev)
{
	// A nonzero expiry means that the timer is armed. The cancel does not wait for a running
	// handler, but clearing the expiry makes pm_rt_timer_expired do nothing.
	if (dev->power.autosuspend_timer_expiry) {
		(void)hrtimer_try_to_cancel(&dev->power.autosuspend_timer);
		dev->power.autosuspend_timer_expiry = 0;
	}
}

void queue_request(device *dev, u32 request)
{
	// The request is kept apart from the work item, so setting it to RPM_REQ_NONE elsewhere
	// cancels it even though the work still runs.
	dev->power.pending_request = request;
	if (!rpm_flag(dev, RPM_REQUEST_QUEUED)) {
		rpm_set_flag(dev, RPM_REQUEST_QUEUED, true);
		(void)queue_work(pm_wq, &dev->power.request_work);
	}
}

// Returns a negative error when suspending is barred, 1 when the device is already suspended and 0
// when it may go ahead.
int pm_rt_check_suspend_allowed(device *dev)
{
	if (dev->power.runtime_failure)
		return -EINVAL;
	if (rpm_disable_count(dev))
		return -EACCES;
	if (usage_refs(dev))
		return -EAGAIN;
	if (!children_ignored(dev) && active_children(dev))
		return -EBUSY;
	if ((rpm_flag(dev, RPM_RESUME_AFTER_SUSPEND) &&
	     dev->power.runtime_status == RPM_SUSPENDING) ||
	    (rpm_flag(dev, RPM_REQUEST_QUEUED) && dev->power.pending_request == RPM_REQ_RESUME))
		return -EAGAIN;
	// A limit of 0 tolerates no resume delay, so the device has to stay active.
	if (device_qos_resume_latency(dev) == 0)
		return -EPERM;
	if (dev->power.runtime_status == RPM_SUSPENDED)
		return 1;
	return 0;
}

// Returns the absolute time in nanoseconds until which autosuspend must wait, or 0 for no wait.
// With last_busy_ns at 5,000,000,000 and a delay of 2000 ms the expiry is 7,000,000,000: at
// 6,000,000,000 that is returned, and from 7,000,000,000 on the result is 0.
u64 pm_rt_autosuspend_expiry(device *dev)
{
	if (!rpm_flag(dev, RPM_AUTOSUSPEND_ON) || dev->power.autosuspend_delay_ms < 0)
		return 0;
	u64 expires = dev->power.last_busy_ns + u64(dev->power.autosuspend_delay_ms) * 1000000ull;
	return expires > ktime_get_mono_fast_ns() ? expires : 0;
}

bool is_rpm_link(const device_link *link)
{
	return link->flags & link_pm_runtime;
}

// Takes a usage reference on each runtime-managed supplier and counts it in link->rpm_active, so
// that pm_rt_release_supplier can give it back. The first failure ends the loop and leaves the
// earlier references for the caller to put.
int pm_rt_get_suppliers_locked(device *dev)
{
	device_link *link;
	links_each(link, &dev->supplier_links, device_link, consumer_node)
	{
		if (!is_rpm_link(link))
			continue;
		int r = pm_runtime_resume_with_flags(link->supplier, PM_RT_TAKE_USAGE);
		// -EACCES means that runtime PM is disabled for the supplier. That does not stop the
		// consumer, and the reference is kept.
		if (r < 0 && r != -EACCES) {
			pm_rt_usage_put(link->supplier);
			return r;
		}
		if (WARN_ON(!refcount_add_not_zero(1, &link->rpm_active)))
			refcount_set(&link->rpm_active, 1);
	}
	return 0;
}

void pm_rt_put_suppliers_locked(device *dev, bool idle)
{
	device_link *link;
	links_each(link, &dev->supplier_links, device_link, consumer_node)
	{
		if (!is_rpm_link(link))
			continue;
		pm_rt_release_supplier(link);
		// rpm_suspend passes through here with idle false, since it asks the suppliers itself once
		// the device is marked suspended.
		if (idle)
			(void)pm_rt_request_idle(link->supplier);
	}
}

/* Calls cb with the lock dropped and interrupts on; the lock is held again on return. */
int pm_rt_run_callback(pm_callback cb, device *dev)
{
	unsigned noio = 0;
	bool noio_on = rpm_flag(dev, RPM_NOIO_ALLOCATIONS);
	// Allocations inside the callback must not start I/O that could wait for the very device
	// changing state.
	if (noio_on)
		noio = memalloc_noio_enter();
	bool uses_links = dev->power.supplier_links > 0;
	pm_unlock_irq(dev);
	int r = 0;
	bool run = true;
	// Suppliers have to be up before the resume callback touches the device. If one fails, the
	// references taken so far are given back and the callback is skipped.
	if (uses_links && dev->power.runtime_status == RPM_RESUMING) {
		int idx = devlink_read_lock();
		r = pm_rt_get_suppliers_locked(dev);
		if (r) {
			pm_rt_put_suppliers_locked(dev, true);
			run = false;
		}
		devlink_read_unlock(idx);
	}
	if (run) {
		r = cb ? cb(dev) : 0;
		s32 st = load_once(dev->power.runtime_status);
		// Supplier references last as long as the device is in use, so they go after a suspend
		// that worked or a resume that failed.
		if (uses_links && ((st == RPM_SUSPENDING && !r) || (st == RPM_RESUMING && r))) {
			int idx = devlink_read_lock();
			pm_rt_put_suppliers_locked(dev, false);
			devlink_read_unlock(idx);
		}
	}
	pm_lock_irq(dev);
	if (noio_on)
		memalloc_noio_leave(noio);
	if (!run)
		return r;
	// -EACCES is the code for disabled runtime PM, so a callback's own -EACCES becomes -EAGAIN,
	// which rpm_suspend treats as transient.
	return r == -EACCES ? -EAGAIN : r;
}

int rpm_idle(device *dev, int flags)
{
	int r = pm_rt_check_suspend_allowed(dev);
	if (r < 0)
		return r;
	// A caller that dropped a reference on an already suspended device gets 1 here, not the
	// -EAGAIN of the next test.
	if ((flags & PM_RT_TAKE_USAGE) && r == 1)
		return r;
	if (dev->power.runtime_status != RPM_ACTIVE)
		return -EAGAIN;
	// Relies on the order of the request values: a queued request ranked above idle is not
	// replaced by an idle check.
	if (rpm_flag(dev, RPM_REQUEST_QUEUED) && dev->power.pending_request > RPM_REQ_IDLE)
		return -EAGAIN;
	if (rpm_flag(dev, RPM_IDLE_RUNNING))
		return -EINPROGRESS;
	dev->power.pending_request = RPM_REQ_NONE;
	pm_callback cb = pm_rt_lookup_callback(dev, 22);
	// With no idle callback to ask, the device goes straight to a suspend attempt that still
	// honours the autosuspend delay.
	if (!cb || rpm_flag(dev, RPM_NO_CALLBACKS))
		return rpm_suspend(dev, flags | PM_RT_AUTO);
	if (flags & PM_RT_ASYNC) {
		queue_request(dev, RPM_REQ_IDLE);
		return 0;
	}
	// The lock is dropped for the callback, so this flag keeps a second one from starting and
	// gives pm_rt_drain something to wait for.
	rpm_set_flag(dev, RPM_IDLE_RUNNING, true);
	pm_unlock_irq(dev);
	r = cb(dev);
	pm_lock_irq(dev);
	rpm_set_flag(dev, RPM_IDLE_RUNNING, false);
	wake_waiters(dev);
	// A nonzero result from the callback vetoes the suspend.
	if (r)
		return r;
	return rpm_suspend(dev, flags | PM_RT_AUTO);
}

int rpm_suspend(device *dev, int flags)
{
	device *parent = nullptr;
	int r;
repeat:
	// Checked again on each pass, because counts and status may have changed while the lock was
	// dropped.
	r = pm_rt_check_suspend_allowed(dev);
	if (r < 0)
		return r;
	if (dev->power.runtime_status == RPM_RESUMING && !(flags & PM_RT_ASYNC))
		return -EAGAIN;
	if (r > 0)
		return r;
	if ((flags & PM_RT_AUTO) && dev->power.runtime_status != RPM_SUSPENDING) {
		u64 expires = pm_rt_autosuspend_expiry(dev);
		if (expires) {
			dev->power.pending_request = RPM_REQ_NONE;
			// A timer due no later than expires is left alone. When it fires, the suspend attempt
			// comes back here and arms it for the newer time, which saves a restart for each busy
			// mark.
			if (!(dev->power.autosuspend_timer_expiry &&
			      dev->power.autosuspend_timer_expiry <= expires)) {
				// The slack is a quarter of the delay: 2000 ms gives 2000 * 250,000 = 500,000,000
				// ns, so the timer may fire up to half a second late.
				u64 slack = u64(dev->power.autosuspend_delay_ms) * 250000ull;
				dev->power.autosuspend_timer_expiry = expires;
				hrtimer_start_range_ns(&dev->power.autosuspend_timer,
						       ktime_t(expires), slack, HRTIMER_MODE_ABS);
			}
			rpm_set_flag(dev, RPM_TIMER_IS_AUTOSUSPEND, true);
			return 0;
		}
	}
	pm_rt_cancel_timer(dev);
	dev->power.pending_request = RPM_REQ_NONE;
	// Another caller is suspending the device. Its attempt may succeed or fail, so a waiter starts
	// over and looks at the result.
	if (dev->power.runtime_status == RPM_SUSPENDING) {
		if (flags & (PM_RT_ASYNC | PM_RT_NOWAIT))
			return -EINPROGRESS;
		wait_while(dev,
			   [](device *d) { return d->power.runtime_status == RPM_SUSPENDING; });
		goto repeat;
	}
	if (rpm_flag(dev, RPM_NO_CALLBACKS))
		goto no_callback;
	if (flags & PM_RT_ASYNC) {
		queue_request(dev, (flags & PM_RT_AUTO) ? RPM_REQ_AUTOSUSPEND : RPM_REQ_SUSPEND);
		return 0;
	}
	set_status(dev, RPM_SUSPENDING);
	{
		pm_callback cb = pm_rt_lookup_callback(dev, 20);
		dev_wake_irq_enable_check(dev, true);
		r = pm_rt_run_callback(cb, dev);
	}
	// The device counts as active again. -EAGAIN and -EBUSY are transient; other errors stay in
	// runtime_failure and block further steps until pm_runtime_set_status_checked succeeds.
	if (r) {
		dev_wake_irq_disable_check(dev, true);
		set_status(dev, RPM_ACTIVE);
		rpm_set_flag(dev, RPM_RESUME_AFTER_SUSPEND, false);
		wake_waiters(dev);
		if (r != -EAGAIN && r != -EBUSY) {
			dev->power.runtime_failure = r;
		} else if (!dev->power.runtime_failure && (flags & PM_RT_AUTO) &&
			   pm_rt_autosuspend_expiry(dev)) {
			// A busy mark made during the callback has moved the expiry, so the next pass can arm
			// the timer for it.
			goto repeat;
		}
		pm_rt_cancel_timer(dev);
		dev->power.pending_request = RPM_REQ_NONE;
		return r;
	}
	dev_wake_irq_enable_complete(dev);
no_callback:
	set_status(dev, RPM_SUSPENDED);
	pm_rt_cancel_timer(dev);
	if (dev->parent) {
		parent = dev->parent;
		child_count_dec(parent);
	}
	wake_waiters(dev);
	// A resume that arrived during the callback was only noted in this flag. It is carried out
	// now, and -EAGAIN tells the caller that the suspend did not last.
	if (rpm_flag(dev, RPM_RESUME_AFTER_SUSPEND)) {
		rpm_set_flag(dev, RPM_RESUME_AFTER_SUSPEND, false);
		(void)rpm_resume(dev, 0);
		return -EAGAIN;
	}
	if (parent && !children_ignored(parent)) {
		/* The parent's lock nests inside the device's on one processor. */
		(void)rpm_idle(parent, PM_RT_ASYNC);
	}
	if (dev->power.supplier_links > 0) {
		// pm_rt_request_idle takes the supplier's own power lock, so this device's lock is
		// released first.
		pm_unlock_irq(dev);
		int idx = devlink_read_lock();
		device_link *link;
		links_each(link, &dev->supplier_links, device_link, consumer_node)
		{
			if (is_rpm_link(link))
				(void)pm_rt_request_idle(link->supplier);
		}
		devlink_read_unlock(idx);
		pm_lock_irq(dev);
	}
	return 0;
}

int rpm_resume(device *dev, int flags)
{
	// Set once this call holds a usage reference on the parent. It keeps the repeat pass from
	// resuming the parent again and tells the exit path to drop the reference.
	device *parent = nullptr;
	int r = 0;
repeat:
	if (dev->power.runtime_failure) {
		r = -EINVAL;
		goto out;
	}
	// While disabled nothing can be started. A device that was active when disabled and still is
	// gives 1; otherwise the result is -EACCES, or 0 with PM_RT_TRANSPARENT.
	if (rpm_disable_count(dev)) {
		if (dev->power.runtime_status == RPM_ACTIVE &&
		    dev->power.status_while_disabled == RPM_ACTIVE)
			r = 1;
		else if (flags & PM_RT_TRANSPARENT)
			r = 0;
		else
			r = -EACCES;
		goto out;
	}
	dev->power.pending_request = RPM_REQ_NONE;
	// An autosuspend timer may keep running, since an early firing only rearms it for the newer
	// busy mark. Other timers are cancelled.
	if (!rpm_flag(dev, RPM_TIMER_IS_AUTOSUSPEND))
		pm_rt_cancel_timer(dev);
	if (dev->power.runtime_status == RPM_ACTIVE) {
		dev->power.last_busy_ns = ktime_get_mono_fast_ns();
		r = 1;
		goto out;
	}
	if (dev->power.runtime_status == RPM_RESUMING ||
	    dev->power.runtime_status == RPM_SUSPENDING) {
		// Callers that cannot wait leave a note for rpm_suspend when a suspend is under way. A
		// resume already in progress needs none.
		if (flags & (PM_RT_ASYNC | PM_RT_NOWAIT)) {
			if (dev->power.runtime_status == RPM_SUSPENDING) {
				rpm_set_flag(dev, RPM_RESUME_AFTER_SUSPEND, true);
				r = (flags & PM_RT_NOWAIT) ? -EINPROGRESS : 0;
			} else {
				r = -EINPROGRESS;
			}
			goto out;
		}
		wait_while(dev, [](device *d) {
			return d->power.runtime_status == RPM_RESUMING ||
			       d->power.runtime_status == RPM_SUSPENDING;
		});
		goto repeat;
	}
	// Avoids a trip through the parent when it needs no resuming. parent stays null, so the child
	// is counted just once and no reference is dropped on exit.
	if (rpm_flag(dev, RPM_NO_CALLBACKS) && !parent && dev->parent) {
		device *p = dev->parent;
		if (rpm_disable_count(p) || children_ignored(p) ||
		    p->power.runtime_status == RPM_ACTIVE) {
			child_count_inc(p);
			r = 1;
			goto no_callback;
		}
	}
	if (flags & PM_RT_ASYNC) {
		queue_request(dev, RPM_REQ_RESUME);
		r = 0;
		goto out;
	}
	// The usage reference keeps the parent from suspending before this device is counted as its
	// active child. A parent that is disabled or ignores its children is taken as it is.
	if (!parent && dev->parent) {
		parent = dev->parent;
		/* The device's lock gives way to the parent's (nested on one processor). */
		usage_get(parent);
		if (!rpm_disable_count(parent) && !children_ignored(parent)) {
			(void)rpm_resume(parent, 0);
			if (parent->power.runtime_status != RPM_ACTIVE)
				r = -EBUSY;
		}
		if (r == -EBUSY)
			goto out;
		// The device's state may have changed while the parent was brought up, so it is examined
		// from the start.
		goto repeat;
	}
	if (rpm_flag(dev, RPM_NO_CALLBACKS))
		goto no_callback;
	set_status(dev, RPM_RESUMING);
	{
		pm_callback cb = pm_rt_lookup_callback(dev, 21);
		dev_wake_irq_disable_check(dev, false);
		r = pm_rt_run_callback(cb, dev);
	}
	// Unlike a failed suspend, this leaves runtime_failure alone, so a later resume can try again.
	if (r) {
		set_status(dev, RPM_SUSPENDED);
		pm_rt_cancel_timer(dev);
		dev->power.pending_request = RPM_REQ_NONE;
		dev_wake_irq_enable_check(dev, false);
		wake_waiters(dev);
		goto out;
	}
no_callback:
	set_status(dev, RPM_ACTIVE);
	dev->power.last_busy_ns = ktime_get_mono_fast_ns();
	// Counted before the usage reference is dropped below, so the parent has a reason to stay
	// active throughout.
	if (parent)
		child_count_inc(parent);
	wake_waiters(dev);
	// Without this check a device resumed with no usage reference might stay active with nothing
	// to prompt a suspend.
	if (r >= 0)
		(void)rpm_idle(dev, PM_RT_ASYNC);
out:
	// Dropping the reference takes the parent's power lock, so this device's lock is released
	// around it.
	if (parent) {
		pm_unlock_irq(dev);
		(void)__pm_runtime_idle(parent, PM_RT_ASYNC | PM_RT_TAKE_USAGE);
		pm_lock_irq(dev);
	}
	return r;
}

int pm_rt_timer_expired(hrtimer *timer)
{
	device *dev = record_of(timer, device, power.autosuspend_timer);
	unsigned long flags = pm_lock_irqsave(dev);
	u64 expires = dev->power.autosuspend_timer_expiry;
	// An expiry of 0 means that the timer was cancelled, and a later one that it was rearmed
	// meanwhile; both are left alone. The suspend is asynchronous, since callbacks may not run
	// from a timer handler.
	if (expires && expires <= ktime_get_mono_fast_ns()) {
		dev->power.autosuspend_timer_expiry = 0;
		(void)rpm_suspend(
		    dev, PM_RT_ASYNC | (rpm_flag(dev, RPM_TIMER_IS_AUTOSUSPEND) ? PM_RT_AUTO : 0));
	}
	pm_unlock_irqrestore(dev, flags);
	return HRTIMER_NORESTART;
}

void pm_rt_work(work_item *work)
{
	device *dev = record_of(work, device, power.request_work);
	pm_lock_irq(dev);
	if (rpm_flag(dev, RPM_REQUEST_QUEUED)) {
		// The request is taken and cleared before the step runs, so a new one can be queued while
		// the step has the lock dropped. PM_RT_NOWAIT keeps the worker from sleeping on another
		// caller's transition.
		u32 req = dev->power.pending_request;
		dev->power.pending_request = RPM_REQ_NONE;
		rpm_set_flag(dev, RPM_REQUEST_QUEUED, false);
		switch (req) {
		case RPM_REQ_IDLE:
			(void)rpm_idle(dev, PM_RT_NOWAIT);
			break;
		case RPM_REQ_SUSPEND:
			(void)rpm_suspend(dev, PM_RT_NOWAIT);
			break;
		case RPM_REQ_AUTOSUSPEND:
			(void)rpm_suspend(dev, PM_RT_NOWAIT | PM_RT_AUTO);
			break;
		case RPM_REQ_RESUME:
			(void)rpm_resume(dev, PM_RT_NOWAIT);
			break;
		default:
			break;
		}
	}
	pm_unlock_irq(dev);
}

/* Lock held. */
void pm_rt_drain(device *dev)
{
	pm_rt_cancel_timer(dev);
	if (rpm_flag(dev, RPM_REQUEST_QUEUED)) {
		// Voided before the lock is dropped, so a work item that starts before the cancel finds
		// nothing to do.
		dev->power.pending_request = RPM_REQ_NONE;
		pm_unlock_irq(dev);
		(void)cancel_work_sync(&dev->power.request_work);
		pm_lock_irq(dev);
		rpm_set_flag(dev, RPM_REQUEST_QUEUED, false);
	}
	wait_while(dev, [](device *d) {
		return d->power.runtime_status == RPM_SUSPENDING ||
		       d->power.runtime_status == RPM_RESUMING || rpm_flag(d, RPM_IDLE_RUNNING);
	});
}

/* Lock held. */
void pm_rt_update_autosuspend(device *dev, int old_delay, bool old_use)
{
	// Autosuspend with a negative delay keeps the device active through one usage reference, taken
	// on entering that state and dropped on leaving it. With autosuspend on, a delay going from
	// 100 to -1 adds the reference, -1 to -5 changes nothing and -1 to 100 drops it.
	int delay = dev->power.autosuspend_delay_ms;
	if (rpm_flag(dev, RPM_AUTOSUSPEND_ON) && delay < 0) {
		if (!(old_use && old_delay < 0)) {
			usage_get(dev);
			(void)rpm_resume(dev, 0);
		}
	} else {
		if (old_use && old_delay < 0)
			__atomic_fetch_sub(&dev->power.usage_refs, 1u, __ATOMIC_RELAXED);
		(void)rpm_idle(dev, PM_RT_AUTO);
	}
}

/* Lock held: a queued resume carried out now, with a usage reference around it. */
void resume_queued_request(device *dev)
{
	if (rpm_flag(dev, RPM_REQUEST_QUEUED) && dev->power.pending_request == RPM_REQ_RESUME) {
		usage_get(dev);
		(void)rpm_resume(dev, 0);
		__atomic_fetch_sub(&dev->power.usage_refs, 1u, __ATOMIC_RELAXED);
	}
}

bool noio_child_check(device *parent)
{
	bool any = false;
	klist_iterator it;
	klist_iter_begin(&parent->core->children, &it);
	while (klist_member *n = klist_iter_next(&it)) {
		device *child = record_of(n, device_core_part, parent_node)->dev;
		if (rpm_flag(child, RPM_NOIO_ALLOCATIONS)) {
			any = true;
			break;
		}
	}
	// Needed after the early break too, to release the node where the walk stopped.
	klist_iter_end(&it);
	return any;
}

// Serialises the walks up the tree, so that one cannot clear an ancestor's flag while another is
// setting it for a sibling.
constinit mutex noio_mutex = MUTEX_INIT(noio_mutex);

} // namespace

extern "C" {

int pm_runtime_resume_with_flags(device *dev, int flags)
{
	// The reference is kept even when the resume fails, so the caller has to drop it either way.
	if (flags & PM_RT_TAKE_USAGE)
		usage_get(dev);
	unsigned long irq = pm_lock_irqsave(dev);
	int r = rpm_resume(dev, flags);
	pm_unlock_irqrestore(dev, irq);
	return r;
}

// Returns the references left. At 0 the decrement reads as -1 when signed, so it is undone and
// -EINVAL returned.
int pm_rt_usage_drop(device *dev)
{
	s32 now = s32(__atomic_sub_fetch(&dev->power.usage_refs, 1u, __ATOMIC_RELAXED));
	if (now >= 0)
		return now;
	__atomic_fetch_add(&dev->power.usage_refs, 1u, __ATOMIC_RELAXED);
	dev_warn(dev, "Runtime PM usage count underflow!\n");
	return -EINVAL;
}

void pm_rt_usage_get(device *dev)
{
	usage_get(dev);
}

// Drops a reference without an idle check, and leaves a count of 0 alone without a warning.
void pm_rt_usage_put(device *dev)
{
	u32 old = usage_refs(dev);
	while (old && !__atomic_compare_exchange_n(&dev->power.usage_refs, &old, old - 1, false,
						   __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
	}
}

/*
 * An idle or suspend call: with PM_RT_TAKE_USAGE the usage reference is
 * dropped first, and the step runs only when it was the last.
 */
extern "C++" {
template <int (*Step)(device *, int)>
int rpm_call_dropping_usage(device *dev, int flags)
{
	if (flags & PM_RT_TAKE_USAGE) {
		int r = pm_rt_usage_drop(dev);
		if (r < 0)
			return r;
		// A count going from 2 to 1 ends here with success; from 1 to 0 goes on to Step.
		if (r > 0)
			return 0;
	}
	unsigned long irq = pm_lock_irqsave(dev);
	int r = Step(dev, flags);
	pm_unlock_irqrestore(dev, irq);
	return r;
}
}

int __pm_runtime_idle(device *dev, int flags)
{
	return rpm_call_dropping_usage<rpm_idle>(dev, flags);
}

int __pm_runtime_suspend(device *dev, int flags)
{
	return rpm_call_dropping_usage<rpm_suspend>(dev, flags);
}

int pm_rt_request_idle(device *dev)
{
	return __pm_runtime_idle(dev, PM_RT_ASYNC);
}

void pm_runtime_enable(device *dev)
{
	unsigned long irq = pm_lock_irqsave(dev);
	u32 n = rpm_disable_count(dev);
	if (!n) {
		dev_warn(dev, "Unbalanced %s!\n", "pm_runtime_enable");
		pm_unlock_irqrestore(dev, irq);
		return;
	}
	rpm_set_disable_count(dev, n - 1);
	// Disables nest, so only the last enable makes the device usable again.
	if (n == 1) {
		if (dev->power.status_while_disabled == RPM_BLOCKED) {
			dev_warn(dev, "Attempt to enable runtime PM when it is blocked\n");
			dump_stack();
		}
		dev->power.status_while_disabled = RPM_INVALID;
		// Restarts the stamp, so the disabled period is charged to neither total.
		dev->power.accounting_stamp_ns = ktime_get_mono_fast_ns();
		if (dev->power.runtime_status == RPM_SUSPENDED && !children_ignored(dev) &&
		    active_children(dev) > 0)
			dev_warn(dev,
				 "Enabling runtime PM for inactive device with active children\n");
	}
	pm_unlock_irqrestore(dev, irq);
}

void pm_runtime_disable_with_check(device *dev, bool check_resume)
{
	pm_lock_irq(dev);
	u32 n = rpm_disable_count(dev);
	if (n) {
		rpm_set_disable_count(dev, n + 1);
		pm_unlock_irq(dev);
		return;
	}
	// Optional, because pm_rt_remove has no use for resuming a device that is going away.
	if (check_resume)
		resume_queued_request(dev);
	// Must come before the count is raised, because pm_rt_account does nothing once the device is
	// disabled.
	pm_rt_account(dev);
	rpm_set_disable_count(dev, 1);
	pm_rt_drain(dev);
	// Recorded after the drain, when no transition is left in progress. rpm_resume compares
	// against it while the device is disabled.
	dev->power.status_while_disabled = dev->power.runtime_status;
	pm_unlock_irq(dev);
}

void pm_runtime_flush_pending(device *dev)
{
	// The extra reference keeps the device from being suspended while its pending work is flushed;
	// runtime PM stays enabled.
	usage_get(dev);
	pm_lock_irq(dev);
	resume_queued_request(dev);
	pm_rt_drain(dev);
	pm_unlock_irq(dev);
	pm_rt_usage_put(dev);
}

void pm_runtime_allow(device *dev)
{
	pm_lock_irq(dev);
	// Forbidding holds one usage reference, and allowing drops it. Testing the flag keeps repeated
	// calls from unbalancing the count.
	if (!rpm_flag(dev, RPM_AUTO_ALLOWED)) {
		rpm_set_flag(dev, RPM_AUTO_ALLOWED, true);
		if (pm_rt_usage_drop(dev) == 0)
			(void)rpm_idle(dev, PM_RT_AUTO | PM_RT_ASYNC);
	}
	pm_unlock_irq(dev);
}

void pm_runtime_forbid(device *dev)
{
	pm_lock_irq(dev);
	if (rpm_flag(dev, RPM_AUTO_ALLOWED)) {
		rpm_set_flag(dev, RPM_AUTO_ALLOWED, false);
		usage_get(dev);
		(void)rpm_resume(dev, 0);
	}
	pm_unlock_irq(dev);
}

void pm_runtime_set_autosuspend_delay(device *dev, int delay_ms)
{
	pm_lock_irq(dev);
	// The old values are read before the store, because pm_rt_update_autosuspend compares old with
	// new to decide on the usage reference.
	int old_delay = dev->power.autosuspend_delay_ms;
	bool old_use = rpm_flag(dev, RPM_AUTOSUSPEND_ON);
	dev->power.autosuspend_delay_ms = delay_ms;
	pm_rt_update_autosuspend(dev, old_delay, old_use);
	pm_unlock_irq(dev);
}

void pm_runtime_set_use_autosuspend(device *dev, bool use)
{
	pm_lock_irq(dev);
	int old_delay = dev->power.autosuspend_delay_ms;
	bool old_use = rpm_flag(dev, RPM_AUTOSUSPEND_ON);
	rpm_set_flag(dev, RPM_AUTOSUSPEND_ON, use);
	pm_rt_update_autosuspend(dev, old_delay, old_use);
	pm_unlock_irq(dev);
}

void pm_runtime_mark_busy(device *dev)
{
	u64 now = ktime_get_mono_fast_ns();
	store_once(dev->power.last_busy_ns, now);
}

// Records a status without running callbacks. This is meant for a device that is disabled or has
// failed; otherwise the result is -EAGAIN. The raised disable count keeps runtime PM off until the
// closing pm_runtime_enable.
int pm_runtime_set_status_checked(device *dev, s32 status)
{
	if (status != RPM_ACTIVE && status != RPM_SUSPENDED)
		return -EINVAL;
	device *parent = dev->parent;
	bool notify_parent = false;
	int error = 0;
	unsigned long irq = pm_lock_irqsave(dev);
	if (dev->power.runtime_failure || rpm_disable_count(dev)) {
		rpm_set_disable_count(dev, rpm_disable_count(dev) + 1);
	} else {
		pm_unlock_irqrestore(dev, irq);
		return -EAGAIN;
	}
	pm_unlock_irqrestore(dev, irq);
	if (status == RPM_ACTIVE) {
		// Done before the power lock is taken, since resuming suppliers may sleep. On failure the
		// device is recorded as suspended and the error returned.
		int idx = devlink_read_lock();
		error = pm_rt_get_suppliers_locked(dev);
		devlink_read_unlock(idx);
		if (error)
			status = RPM_SUSPENDED;
	}
	irq = pm_lock_irqsave(dev);
	// With no change of status or no parent, the parent's child count must stay as it is.
	if (dev->power.runtime_status == status || !parent)
		goto out_set;
	if (status == RPM_SUSPENDED) {
		child_count_dec(parent);
		notify_parent = !children_ignored(parent);
	} else {
		if (!rpm_disable_count(parent) && !children_ignored(parent) &&
		    parent->power.runtime_status != RPM_ACTIVE) {
			dev_err(dev,
				"runtime PM trying to activate child device %s but parent (%s) is "
				"not active\n",
				dev_name(dev), dev_name(parent));
			// The device keeps its recorded status, as out skips set_status. Changing the local
			// status only makes the code below give back the supplier references taken above.
			error = -EBUSY;
			status = RPM_SUSPENDED;
			goto out;
		}
		if (dev->power.runtime_status == RPM_SUSPENDED)
			child_count_inc(parent);
	}
out_set:
	set_status(dev, status);
	// The way out of a latched failure: an explicit status that went through.
	if (!error)
		dev->power.runtime_failure = 0;
out:
	pm_unlock_irqrestore(dev, irq);
	if (notify_parent)
		(void)pm_rt_request_idle(parent);
	if (status == RPM_SUSPENDED) {
		int idx = devlink_read_lock();
		pm_rt_put_suppliers_locked(dev, true);
		devlink_read_unlock(idx);
	}
	pm_runtime_enable(dev);
	return error;
}

void pm_rt_set_suspended(device *dev)
{
	(void)pm_runtime_set_status_checked(dev, RPM_SUSPENDED);
}

void pm_runtime_set_no_callbacks(device *dev)
{
	unsigned long irq = pm_lock_irqsave(dev);
	rpm_set_flag(dev, RPM_NO_CALLBACKS, true);
	pm_unlock_irqrestore(dev, irq);
	if (device_is_registered(dev))
		power_sysfs_runtime_remove(dev);
}

void pm_runtime_ignore_children(device *dev, bool ignore)
{
	unsigned long irq = pm_lock_irqsave(dev);
	rpm_set_flag(dev, RPM_CHILDREN_IGNORED, ignore);
	pm_unlock_irqrestore(dev, irq);
}

void pm_runtime_mark_memalloc_noio(device *dev, bool on)
{
	mutex_lock(&noio_mutex);
	for (;;) {
		unsigned long irq = pm_lock_irqsave(dev);
		bool old = rpm_flag(dev, RPM_NOIO_ALLOCATIONS);
		rpm_set_flag(dev, RPM_NOIO_ALLOCATIONS, on);
		pm_unlock_irqrestore(dev, irq);
		// Setting can stop at a device already flagged, because its ancestors were flagged with
		// it.
		if (old && on)
			break;
		dev = dev->parent;
		// Clearing stops below an ancestor that still has another flagged child.
		if (!dev || (!on && dev->core && noio_child_check(dev)))
			break;
	}
	mutex_unlock(&noio_mutex);
}

u64 pm_rt_active_ns(device *dev)
{
	unsigned long irq = pm_lock_irqsave(dev);
	// Brings the total up to the present first; while disabled, the stored total is returned
	// unchanged.
	pm_rt_account(dev);
	u64 t = dev->power.runtime_active_time;
	pm_unlock_irqrestore(dev, irq);
	return t;
}

u64 pm_rt_suspended_ns(device *dev)
{
	unsigned long irq = pm_lock_irqsave(dev);
	pm_rt_account(dev);
	u64 t = dev->power.runtime_suspended_time;
	pm_unlock_irqrestore(dev, irq);
	return t;
}

bool pm_rt_disabled(const device *dev)
{
	return rpm_disable_count(dev);
}

bool pm_rt_block_if_disabled(device *dev)
{
	unsigned long irq = pm_lock_irqsave(dev);
	bool disabled = rpm_disable_count(dev) > 0;
	// Marks only a device with no recorded status, so what pm_runtime_disable_with_check stored is
	// not overwritten. pm_runtime_enable warns when it finds the mark.
	if (disabled && dev->power.status_while_disabled == RPM_INVALID)
		dev->power.status_while_disabled = RPM_BLOCKED;
	pm_unlock_irqrestore(dev, irq);
	return disabled;
}

void pm_rt_unblock(device *dev)
{
	unsigned long irq = pm_lock_irqsave(dev);
	if (dev->power.status_while_disabled == RPM_BLOCKED)
		dev->power.status_while_disabled = RPM_INVALID;
	pm_unlock_irqrestore(dev, irq);
}

// With one usage reference and no counted children this is true; with two references it is false.
bool pm_rt_need_not_resume(device *dev)
{
	return usage_refs(dev) <= 1 && (active_children(dev) == 0 || children_ignored(dev));
}

// A return of 0 leaves runtime PM disabled until pm_rt_force_resume enables it again. Only the
// failure path enables it here.
int pm_rt_force_suspend(device *dev)
{
	pm_runtime_disable_with_check(dev, true);
	if (dev->power.runtime_status == RPM_SUSPENDED || rpm_flag(dev, RPM_FORCE_RESUME_NEEDED))
		return 0;
	pm_callback cb = pm_rt_lookup_callback(dev, 20);
	dev_wake_irq_enable_check(dev, true);
	int r = cb ? cb(dev) : 0;
	if (r) {
		dev_wake_irq_disable_check(dev, true);
		pm_runtime_enable(dev);
		return r;
	}
	dev_wake_irq_enable_complete(dev);
	// An unneeded device is recorded as suspended and left to a later runtime resume. Otherwise
	// the status stays as it was and the flag makes pm_rt_force_resume run the resume callback.
	if (pm_rt_need_not_resume(dev)) {
		pm_rt_set_suspended(dev);
	} else {
		unsigned long irq = pm_lock_irqsave(dev);
		rpm_set_flag(dev, RPM_FORCE_RESUME_NEEDED, true);
		pm_unlock_irqrestore(dev, irq);
	}
	return 0;
}

int pm_rt_force_resume(device *dev)
{
	int r = 0;
	if (rpm_flag(dev, RPM_FORCE_RESUME_NEEDED) ||
	    ((dev->power.sleep_flags & DEV_PM_SMART_SUSPEND_ON) &&
	     dev->power.runtime_status != RPM_SUSPENDED)) {
		pm_callback cb = pm_rt_lookup_callback(dev, 21);
		dev_wake_irq_disable_check(dev, false);
		r = cb ? cb(dev) : 0;
		if (r) {
			pm_rt_set_suspended(dev);
			dev_wake_irq_enable_check(dev, false);
		} else {
			pm_runtime_mark_busy(dev);
		}
	}
	unsigned long irq = pm_lock_irqsave(dev);
	dev->power.sleep_flags &= u8(~DEV_PM_SMART_SUSPEND_ON);
	rpm_set_flag(dev, RPM_FORCE_RESUME_NEEDED, false);
	pm_unlock_irqrestore(dev, irq);
	// Balances the disable in pm_rt_force_suspend, even when the resume callback failed.
	pm_runtime_enable(dev);
	return r;
}

void pm_rt_init(device *dev)
{
	device_power &p = dev->power;
	p.runtime_status = RPM_SUSPENDED;
	p.status_while_disabled = RPM_INVALID;
	p.runtime_flags = RPM_AUTO_ALLOWED;
	// Devices start out disabled, so the steps decline until the first pm_runtime_enable.
	rpm_set_disable_count(dev, 1);
	p.usage_refs = 0;
	p.runtime_failure = 0;
	p.active_children = 0;
	p.pending_request = RPM_REQ_NONE;
	work_init(&p.request_work, pm_rt_work);
	p.autosuspend_timer_expiry = 0;
	hrtimer_setup(&p.autosuspend_timer, pm_rt_timer_expired, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	__init_waitqueue_head(&p.wait_queue, "&dev->power.wait_queue", nullptr);
}

void pm_rt_reinit(device *dev)
{
	// A device still marked active would keep its parent's child count and its suppliers'
	// references raised; recording it as suspended gives them back.
	if (rpm_disable_count(dev) && dev->power.runtime_status == RPM_ACTIVE)
		pm_rt_set_suspended(dev);
	unsigned long irq = pm_lock_irqsave(dev);
	rpm_set_flag(dev, RPM_FORCE_RESUME_NEEDED, false);
	pm_unlock_irqrestore(dev, irq);
}

void pm_rt_remove(device *dev)
{
	pm_runtime_disable_with_check(dev, false);
	(void)cancel_work_sync(&dev->power.request_work);
	pm_rt_reinit(dev);
}

void pm_rt_link_added(device *consumer)
{
	unsigned long irq = pm_lock_irqsave(consumer);
	consumer->power.supplier_links++;
	pm_unlock_irqrestore(consumer, irq);
}

void pm_rt_release_supplier(device_link *link)
{
	device *sup = link->supplier;
	// rpm_active stands one above the references held, so the loop ends at 1: from 3 it drops two
	// references.
	while (refcount_dec_not_one(&link->rpm_active) && usage_refs(sup) > 0)
		pm_rt_usage_put(sup);
}

void pm_rt_link_dropped(device_link *link)
{
	if (!is_rpm_link(link))
		return;
	device *consumer = link->consumer;
	unsigned long irq = pm_lock_irqsave(consumer);
	bool was_zero = consumer->power.supplier_links == 0;
	if (!was_zero)
		consumer->power.supplier_links--;
	pm_unlock_irqrestore(consumer, irq);
	WARN_ON(was_zero);
	// References are tracked on the link, so they have to be returned before it goes.
	pm_rt_release_supplier(link);
	(void)pm_rt_request_idle(link->supplier);
}

void pm_rt_suppliers_get_all(device *dev)
{
	int idx = devlink_read_lock();
	device_link *link;
	links_each(link, &dev->supplier_links, device_link, consumer_node)
	{
		if (is_rpm_link(link)) {
			// Marks where a reference was taken, so pm_rt_suppliers_put_all drops none for a link
			// added in between.
			link->supplier_preactivated = 1;
			(void)pm_runtime_resume_with_flags(link->supplier, PM_RT_TAKE_USAGE);
		}
	}
	devlink_read_unlock(idx);
}

void pm_rt_suppliers_put_all(device *dev)
{
	int idx = devlink_read_lock();
	device_link *link;
	links_each(link, &dev->supplier_links, device_link, consumer_node)
	{
		if (link->supplier_preactivated) {
			link->supplier_preactivated = 0;
			(void)__pm_runtime_idle(link->supplier, PM_RT_ASYNC | PM_RT_TAKE_USAGE);
		}
	}
	devlink_read_unlock(idx);
}

} // extern "C"
