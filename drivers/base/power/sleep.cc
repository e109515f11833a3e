/*
 * The sleep phases of devices: prepare, suspend, late and noirq suspend,
 * and back through noirq resume, early resume, resume and complete. Each
 * phase moves devices from one list to the next (suspend takes them from
 * the tail, so children go before parents; resume from the head), runs
 * the phase's callback, and may hand a device to the asynchronous-call
 * pool when its driver allows it. Completions keep every parent and
 * supplier ordered against its children and consumers. The first failure
 * or a pending wakeup event stops a suspend phase; the devices handled so
 * far stay on the target list for the resume side to undo.
 */
#include <norva/async.h>
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/mutex.h>
#include <norva/pm_sleep.h>
#include <norva/printk.h>
#include <norva/sprintf.h>
#include <norva/suspend.h>

#include "power_internal.h"

extern "C" {

// Drives a system sleep transition by walking devices through these five lists, with dpm_run_phase
// as the one engine for the suspend and resume phases and small tables that tell it lists,
// direction and step. A full cycle calls dpm_sleep_start, suspend late, suspend noirq, then resume
// noirq, resume early and dpm_sleep_end. dpm_lists_mutex guards the lists and is dropped around
// each synchronous step; dpm_async_mutex guards async_started and is taken inside it where both
// are held. Flags set by a suspend step tell its resume counterpart whether there is anything to
// undo.
LIST_HEAD(dpm_all_devices);
LIST_HEAD(dpm_prepared_devices);
LIST_HEAD(dpm_suspended_devices);
LIST_HEAD(dpm_late_devices);
LIST_HEAD(dpm_noirq_devices);
DEFINE_MUTEX(dpm_lists_mutex);
constinit u32 dpm_transition_message = 0;
constinit int dpm_async_error = 0;
DEFINE_MUTEX(dpm_async_mutex);

} // extern "C"

namespace
{

// Valid only for a real entry: passing the list head itself would yield a bogus device, so walks
// compare against the head first.
device *dev_of(list_head *n)
{
	return record_of(record_of(n, device_power, sleep_link), device, power);
}

int async_error(void)
{
	return __atomic_load_n(&dpm_async_error, __ATOMIC_SEQ_CST);
}
// Only the first error sticks, because the exchange succeeds only while the value is still 0:
// -EBUSY followed by -EIO leaves -EBUSY.
void set_async_error(int err)
{
	int zero = 0;
	(void)__atomic_compare_exchange_n(&dpm_async_error, &zero, err, false, __ATOMIC_SEQ_CST,
					  __ATOMIC_SEQ_CST);
}

bool flag(const device *dev, u32 bit)
{
	return dev->power.flags & bit;
}
void set_flag(device *dev, u32 bit, bool on)
{
	if (on)
		dev->power.flags |= bit;
	else
		dev->power.flags &= ~bit;
}
bool sflag(const device *dev, u8 bit)
{
	return dev->power.sleep_flags & bit;
}
void set_sflag(device *dev, u8 bit, bool on)
{
	if (on)
		dev->power.sleep_flags |= bit;
	else
		dev->power.sleep_flags &= u8(~bit);
}

// Both the device's own permission and the global switch are needed; clearing the switch makes
// dpm_async_run decline all devices.
bool is_async(const device *dev)
{
	return flag(dev, DEV_PM_ASYNC_ALLOWED) && load_once(pm_async_switch);
}

bool may_wake(const device *dev)
{
	return flag(dev, DEV_PM_WAKE_CAPABLE) && dev->power.wakeup;
}

/* A link that orders sleep: not dormant (waits also skip sync-state-only links). */
bool link_orders(const device_link *l)
{
	return l->status != devlink_dormant;
}
bool link_waits(const device_link *l)
{
	return link_orders(l) && !(l->flags & link_sync_state_only);
}

// Here dev is the supplier, so its list threads through supplier_node; the supplier walk below
// uses consumer_node. Swapping the two would compute wrong link addresses. The read lock stays
// held while f runs, and f may block, as the waits do.
template <typename F>
void each_consumer_link(device *dev, F f)
{
	int idx = devlink_read_lock();
	for (list_head *n = dev->consumer_links.next; n != &dev->consumer_links; n = n->next)
		f(record_of(n, device_link, supplier_node));
	devlink_read_unlock(idx);
}
template <typename F>
void each_supplier_link(device *dev, F f)
{
	int idx = devlink_read_lock();
	for (list_head *n = dev->supplier_links.next; n != &dev->supplier_links; n = n->next)
		f(record_of(n, device_link, consumer_node));
	devlink_read_unlock(idx);
}

// Hands f's address through the void pointer, which works because f outlives the call. A device
// without a core part is treated as childless.
template <typename F>
void each_child(device *dev, F f)
{
	if (!dev->core)
		return;
	(void)device_for_each_child(dev, &f, [](device *child, void *data) -> int {
		(*static_cast<F *>(data))(child);
		return 0;
	});
}

bool has_children(device *dev)
{
	bool any = false;
	each_child(dev, [&](device *) { any = true; });
	return any;
}

void dpm_wait_device(device *dev, bool async)
{
	if (!dev || flag(dev, DEV_PM_EXCLUDED))
		return;
	// When neither side is asynchronous no wait is needed: the phase loop runs such devices one
	// after another, in list order.
	if (async || is_async(dev))
		wait_for_completion(&dev->power.sleep_done);
}

void dpm_wait_subordinates(device *dev, bool async)
{
	each_child(dev, [&](device *child) { dpm_wait_device(child, async); });
	each_consumer_link(dev, [&](device_link *l) {
		if (link_waits(l))
			dpm_wait_device(l->consumer, async);
	});
}

// Returns false when dev has left the sleep list, and the resume steps then skip its callback.
bool dpm_wait_superiors(device *dev, bool async)
{
	mutex_lock(&dpm_lists_mutex);
	if (!flag(dev, DEV_PM_ON_SLEEP_LIST)) {
		mutex_unlock(&dpm_lists_mutex);
		return false;
	}
	// The reference is taken under the mutex and keeps the parent alive through the wait. The
	// mutex must be dropped first, since the parent's own step may take it before completing.
	device *parent = dev->parent ? get_device(dev->parent) : nullptr;
	mutex_unlock(&dpm_lists_mutex);
	dpm_wait_device(parent, async);
	if (parent)
		put_device(parent);
	each_supplier_link(dev, [&](device_link *l) {
		if (link_waits(l))
			dpm_wait_device(l->supplier, async);
	});
	return true;
}

/* Schedules step(dev) on the asynchronous pool: whether it is started or running. */
bool dpm_async_run(device *dev, async_func step, bool clear_if_not)
{
	mutex_lock(&dpm_async_mutex);
	bool started = true;
	if (!dev->power.async_started) {
		started = false;
		if (is_async(dev)) {
			// Marked before the start, under dpm_async_mutex, so two kicks cannot both schedule
			// the device. The reference belongs to the scheduled call, which drops it in
			// ASYNC_STEP; a failed start drops it here.
			dev->power.async_started = 1;
			(void)get_device(dev);
			started = async_start_for_device(step, dev);
			if (!started)
				put_device(dev);
		}
		if (!started && clear_if_not)
			dev->power.async_started = 0;
	}
	mutex_unlock(&dpm_async_mutex);
	return started;
}

// Starting a child early does not let it overtake: its step still waits in dpm_wait_superiors for
// the parent and all ordering suppliers. The kick only saves waiting for the phase loop to reach
// it.
void dpm_async_kick_subordinates(device *dev, async_func step)
{
	mutex_lock(&dpm_lists_mutex);
	each_child(dev, [&](device *child) { (void)dpm_async_run(child, step, true); });
	mutex_unlock(&dpm_lists_mutex);
	each_consumer_link(dev, [&](device_link *l) {
		if (link_orders(l))
			(void)dpm_async_run(l->consumer, step, true);
	});
}

// Counterpart for the suspend side. A superior started here still waits for its other children and
// consumers before it runs its callback.
void dpm_async_kick_superiors(device *dev, async_func step)
{
	mutex_lock(&dpm_lists_mutex);
	bool listed = flag(dev, DEV_PM_ON_SLEEP_LIST);
	if (listed && dev->parent)
		(void)dpm_async_run(dev->parent, step, true);
	mutex_unlock(&dpm_lists_mutex);
	if (!listed)
		return;
	each_supplier_link(dev, [&](device_link *l) {
		if (link_orders(l))
			(void)dpm_async_run(l->supplier, step, true);
	});
}

// Called when a suspend phase stops early. Devices still on the list that were not started will
// never run their step, so nobody else would complete them and a started parent would wait
// forever. Started ones are left out because their own step completes them.
void dpm_async_release_waiters(list_head *list)
{
	mutex_lock(&dpm_async_mutex);
	for (list_head *n = list->next; n != list; n = n->next) {
		device *dev = dev_of(n);
		if (!dev->power.async_started)
			complete_all(&dev->power.sleep_done);
	}
	mutex_unlock(&dpm_async_mutex);
}

// Counts dormant links too, so such a device is merely not started in the first pass; a kick or
// the phase loop gets to it later.
bool is_leaf(device *dev)
{
	return !has_children(dev) && list_empty(&dev->consumer_links);
}
bool is_root(device *dev)
{
	return !dev->parent && list_empty(&dev->supplier_links);
}

/* The bus is the first holder and brings only its legacy hooks. */
bool legacy_bus(const device *dev)
{
	return !dev->pm_domain && !(dev->type && dev->type->pm) && !(dev->cls && dev->cls->pm) &&
	       dev->bus && !dev->bus->pm;
}

/* The phase's callback from the holders alone (no driver). */
pm_callback holder_callback(device *dev, pm_sleep_phase phase, u32 msg)
{
	// The first holder present decides, in the order domain, type, class, bus; lower ones are not
	// asked even if it has no callback for the phase.
	if (dev->pm_domain)
		return pm_sleep_callback(&dev->pm_domain->ops, phase, msg);
	if (dev->type && dev->type->pm)
		return pm_sleep_callback(dev->type->pm, phase, msg);
	if (dev->cls && dev->cls->pm)
		return pm_sleep_callback(dev->cls->pm, phase, msg);
	if (dev->bus && dev->bus->pm)
		return pm_sleep_callback(dev->bus->pm, phase, msg);
	return nullptr;
}
pm_callback driver_callback(device *dev, pm_sleep_phase phase, u32 msg)
{
	return dev->driver ? pm_sleep_callback(dev->driver->pm, phase, msg) : nullptr;
}

// True for a smart-suspend device that runtime PM has already suspended; the late and noirq steps
// then leave out the driver's callback but still run a holder's.
bool dpm_skip_suspend_check(device *dev)
{
	return sflag(dev, DEV_PM_SMART_SUSPEND_ON) && dev->power.runtime_status == RPM_SUSPENDED;
}

bool dpm_skip_resume_check(device *dev)
{
	u32 msg = load_once(dpm_transition_message);
	// A restore never skips the driver. A thaw repeats the suspend-side test, so a driver callback
	// skipped on the way down is skipped on the way up. Otherwise DEV_PM_RESUME_REQUIRED decides.
	if (msg == PM_EVENT_RESTORE)
		return false;
	if (msg == PM_EVENT_THAW)
		return dpm_skip_suspend_check(dev);
	return !sflag(dev, DEV_PM_RESUME_REQUIRED);
}

// Moves the mark up one level only. As parents suspend after their children, repeating this in
// each step carries it up the tree until a parent that ignores its children.
void dpm_propagate_wakeup(device *dev)
{
	device *parent = dev->parent;
	if (!parent)
		return;
	unsigned long irq = pm_lock_irqsave(parent);
	if (sflag(dev, DEV_PM_WAKEUP_BELOW) && !rpm_flag(parent, RPM_CHILDREN_IGNORED))
		set_sflag(parent, DEV_PM_WAKEUP_BELOW, true);
	pm_unlock_irqrestore(parent, irq);
}

void clear_stay_suspended(device *dev)
{
	unsigned long irq = pm_lock_irqsave(dev);
	set_flag(dev, DEV_PM_STAY_SUSPENDED, false);
	pm_unlock_irqrestore(dev, irq);
}

/* The common end of a device step: failure report and completion. */
void dpm_step_end(device *dev, int err, bool async, const char *info)
{
	if (err) {
		// The error must be stored before the completion below: superiors woken by it check
		// async_error() right after their wait and would otherwise go on to suspend.
		set_async_error(err);
		pm_suspend_stats_save_failed_dev(dev_name(dev));
		// Builds the suffix for the report, for example " async noirq" for an asynchronous step of
		// the noirq phase.
		char text[24];
		(void)snprintf(text, sizeof(text), "%s%s", async ? " async" : "", info);
		dpm_failure_report(dev, load_once(dpm_transition_message), text, err);
	}
	complete_all(&dev->power.sleep_done);
}

// Declared ahead because each step passes its own asynchronous wrapper to the kick functions,
// while the wrappers are generated after the steps.
void async_suspend(void *data, async_cookie_t);
void async_suspend_late(void *data, async_cookie_t);
void async_suspend_noirq(void *data, async_cookie_t);
void async_resume_noirq(void *data, async_cookie_t);
void async_resume_early(void *data, async_cookie_t);
void async_resume(void *data, async_cookie_t);

int dpm_device_suspend(device *dev, bool async)
{
	u32 msg = load_once(dpm_transition_message);
	int err = 0;
	dpm_wait_subordinates(dev, async);
	// err stays 0 here, since this device did not fail itself; dpm_run_phase learns of the stop
	// through async_error(). The same goes for the wakeup case below, which leaves no failure
	// report for the device.
	if (async_error()) {
		clear_stay_suspended(dev);
		goto end;
	}
	pm_runtime_flush_pending(dev);
	if (pm_wakeup_check_pending()) {
		clear_stay_suspended(dev);
		set_async_error(-EBUSY);
		goto end;
	}
	if (sflag(dev, DEV_PM_SYSCORE_MANAGED))
		goto end;
	// A device that can wake the system, or has one below it, must go through its callback, so it
	// loses the shortcut of staying suspended.
	if (may_wake(dev) || sflag(dev, DEV_PM_WAKEUP_BELOW))
		clear_stay_suspended(dev);
	if (flag(dev, DEV_PM_STAY_SUSPENDED)) {
		/* Direct complete: a runtime-suspended device stays as it is. */
		if (dev->power.runtime_status == RPM_SUSPENDED) {
			// The status is tested again after disabling runtime PM because it may have changed in
			// between. If it still holds, runtime PM stays disabled until dpm_device_resume
			// enables it; if not, it is enabled again at once and the normal path follows.
			pm_runtime_disable_with_check(dev, true);
			if (dev->power.runtime_status == RPM_SUSPENDED) {
				set_flag(dev, DEV_PM_SLEEP_SUSPENDED, true);
				goto end;
			}
			pm_runtime_enable(dev);
		}
		clear_stay_suspended(dev);
	}
	set_sflag(dev, DEV_PM_RESUME_SKIPPABLE, true);
	// Resume is required by default; only a driver that set DPM_FLAG_MAY_SKIP_RESUME starts
	// without the mark.
	if (!(dev->power.driver_pm_flags & DPM_FLAG_MAY_SKIP_RESUME))
		set_sflag(dev, DEV_PM_RESUME_REQUIRED, true);
	device_lock(dev);
	if (legacy_bus(dev) && dev->bus->suspend) {
		err = dev->bus->suspend(dev, msg);
		if (err)
			dev_err(dev, "PM: %s(): %ps returns %d\n", "legacy_suspend",
				reinterpret_cast<void *>(dev->bus->suspend), err);
	} else {
		err = dpm_run_callback(pm_sleep_lookup_callback(dev, PM_PHASE_MAIN, msg), dev);
	}
	device_unlock(dev);
	if (!err) {
		// Set only on success, so dpm_device_resume passes over a device whose callback failed or
		// never ran.
		set_flag(dev, DEV_PM_SLEEP_SUSPENDED, true);
		if (may_wake(dev))
			set_sflag(dev, DEV_PM_WAKEUP_BELOW, true);
		dpm_propagate_wakeup(dev);
		// This device went through a real suspend, so its parent and suppliers may not stay
		// suspended either. They see the cleared flag in time because they wait for this device's
		// completion before testing it.
		if (dev->parent)
			clear_stay_suspended(dev->parent);
		each_supplier_link(dev, [](device_link *l) { clear_stay_suspended(l->supplier); });
	}
end:
	dpm_step_end(dev, err, async, "");
	if (!err && !async_error())
		dpm_async_kick_superiors(dev, async_suspend);
	return err;
}

int dpm_device_suspend_late(device *dev, bool async)
{
	u32 msg = load_once(dpm_transition_message);
	int err = 0;
	dpm_wait_subordinates(dev, async);
	if (async_error())
		goto end;
	if (pm_wakeup_check_pending()) {
		set_async_error(-EBUSY);
		goto end;
	}
	if (flag(dev, DEV_PM_STAY_SUSPENDED))
		goto end;
	// Balanced by the enable in dpm_device_resume_early, which runs only if DEV_PM_LATE_SUSPENDED
	// is set. Syscore-managed devices skip the callbacks but still get both the disable and the
	// flag.
	pm_runtime_disable_with_check(dev, true);
	if (!sflag(dev, DEV_PM_SYSCORE_MANAGED)) {
		pm_callback cb = holder_callback(dev, PM_PHASE_LATE_EARLY, msg);
		if (!cb && !dpm_skip_suspend_check(dev))
			cb = driver_callback(dev, PM_PHASE_LATE_EARLY, msg);
		err = dpm_run_callback(cb, dev);
		// The flag is not set on failure, so the resume side will not enable runtime PM; it has to
		// be done here.
		if (err) {
			dpm_step_end(dev, err, async, " late");
			pm_runtime_enable(dev);
			return err;
		}
		dpm_propagate_wakeup(dev);
	}
	set_flag(dev, DEV_PM_LATE_SUSPENDED, true);
end:
	dpm_step_end(dev, err, async, " late");
	if (!err && !async_error())
		dpm_async_kick_superiors(dev, async_suspend_late);
	return err;
}

int dpm_device_suspend_noirq(device *dev, bool async)
{
	u32 msg = load_once(dpm_transition_message);
	int err = 0;
	dpm_wait_subordinates(dev, async);
	if (async_error() || sflag(dev, DEV_PM_SYSCORE_MANAGED) || flag(dev, DEV_PM_STAY_SUSPENDED))
		goto end;
	{
		pm_callback cb = holder_callback(dev, PM_PHASE_NOIRQ, msg);
		if (!cb && !dpm_skip_suspend_check(dev))
			cb = driver_callback(dev, PM_PHASE_NOIRQ, msg);
		err = dpm_run_callback(cb, dev);
	}
	if (err)
		goto end;
	set_flag(dev, DEV_PM_NOIRQ_SUSPENDED, true);
	if ((dev->power.driver_pm_flags & DPM_FLAG_MAY_SKIP_RESUME) &&
	    sflag(dev, DEV_PM_RESUME_SKIPPABLE) && pm_rt_need_not_resume(dev))
		set_sflag(dev, DEV_PM_RESUME_REQUIRED, false);
	else
		set_sflag(dev, DEV_PM_RESUME_REQUIRED, true);
	if (sflag(dev, DEV_PM_RESUME_REQUIRED)) {
		if (dev->parent)
			set_sflag(dev->parent, DEV_PM_RESUME_REQUIRED, true);
		each_supplier_link(dev, [](device_link *l) {
			set_sflag(l->supplier, DEV_PM_RESUME_REQUIRED, true);
		});
	}
end:
	dpm_step_end(dev, err, async, " noirq");
	if (!err && !async_error())
		dpm_async_kick_superiors(dev, async_suspend_noirq);
	return err;
}

int dpm_device_resume_noirq(device *dev, bool async)
{
	u32 msg = load_once(dpm_transition_message);
	int err = 0;
	// These exits still go through the common end, so the completion fires and the children are
	// kicked even when nothing was done for the device.
	if (sflag(dev, DEV_PM_SYSCORE_MANAGED) || flag(dev, DEV_PM_STAY_SUSPENDED))
		goto end;
	if (!flag(dev, DEV_PM_NOIRQ_SUSPENDED)) {
		if (dpm_skip_suspend_check(dev))
			set_sflag(dev, DEV_PM_RESUME_REQUIRED, false);
		goto end;
	}
	if (!dpm_wait_superiors(dev, async))
		goto end;
	{
		bool skip = dpm_skip_resume_check(dev);
		// Brings the runtime status in line with what is about to happen: a device whose driver
		// resume is skipped is recorded as suspended, a smart-suspend device that is resumed as
		// active.
		if (skip)
			pm_rt_set_suspended(dev);
		else if (sflag(dev, DEV_PM_SMART_SUSPEND_ON))
			(void)pm_runtime_set_status_checked(dev, RPM_ACTIVE);
		pm_callback cb = holder_callback(dev, PM_PHASE_NOIRQ, msg);
		if (!cb && !skip)
			cb = driver_callback(dev, PM_PHASE_NOIRQ, msg);
		err = dpm_run_callback(cb, dev);
	}
	set_flag(dev, DEV_PM_NOIRQ_SUSPENDED, false);
end:
	dpm_step_end(dev, err, async, " noirq");
	dpm_async_kick_subordinates(dev, async_resume_noirq);
	return err;
}

int dpm_device_resume_early(device *dev, bool async)
{
	u32 msg = load_once(dpm_transition_message);
	int err = 0;
	if (flag(dev, DEV_PM_STAY_SUSPENDED) || !flag(dev, DEV_PM_LATE_SUSPENDED))
		goto end;
	if (!sflag(dev, DEV_PM_SYSCORE_MANAGED)) {
		if (!dpm_wait_superiors(dev, async))
			goto end;
		pm_callback cb = holder_callback(dev, PM_PHASE_LATE_EARLY, msg);
		if (!cb && !dpm_skip_resume_check(dev))
			cb = driver_callback(dev, PM_PHASE_LATE_EARLY, msg);
		err = dpm_run_callback(cb, dev);
	}
	set_flag(dev, DEV_PM_LATE_SUSPENDED, false);
	pm_runtime_enable(dev);
end:
	dpm_step_end(dev, err, async, " early");
	dpm_async_kick_subordinates(dev, async_resume_early);
	return err;
}

int dpm_device_resume(device *dev, bool async)
{
	u32 msg = load_once(dpm_transition_message);
	int err = 0;
	if (sflag(dev, DEV_PM_SYSCORE_MANAGED) || !flag(dev, DEV_PM_SLEEP_SUSPENDED))
		goto end;
	set_flag(dev, DEV_PM_SLEEP_SUSPENDED, false);
	// A device that stayed suspended gets no callback; only the runtime PM disable from
	// dpm_device_suspend is undone.
	if (flag(dev, DEV_PM_STAY_SUSPENDED)) {
		if (sflag(dev, DEV_PM_NO_SLEEP_CALLBACKS))
			set_flag(dev, DEV_PM_PREPARED, false);
		pm_runtime_enable(dev);
		goto end;
	}
	if (!dpm_wait_superiors(dev, async))
		goto end;
	device_lock(dev);
	// From here children may be registered again without the warning in dpm_list_add.
	set_flag(dev, DEV_PM_PREPARED, false);
	if (legacy_bus(dev))
		err = dpm_run_callback(dev->bus->resume ? dev->bus->resume
							: driver_callback(dev, PM_PHASE_MAIN, msg),
				       dev);
	else
		err = dpm_run_callback(pm_sleep_lookup_callback(dev, PM_PHASE_MAIN, msg), dev);
	device_unlock(dev);
end:
	dpm_step_end(dev, err, async, "");
	dpm_async_kick_subordinates(dev, async_resume);
	return err;
}

// Body of an asynchronous step. The result is dropped because dpm_step_end has already stored a
// failure in dpm_async_error; put_device releases the reference taken by dpm_async_run.
#define ASYNC_STEP(name, step)                           \
	void name(void *data, async_cookie_t)            \
	{                                                \
		auto *dev = static_cast<device *>(data); \
		(void)step(dev, true);                   \
		put_device(dev);                         \
	}
ASYNC_STEP(async_suspend, dpm_device_suspend)
ASYNC_STEP(async_suspend_late, dpm_device_suspend_late)
ASYNC_STEP(async_suspend_noirq, dpm_device_suspend_noirq)
ASYNC_STEP(async_resume_noirq, dpm_device_resume_noirq)
ASYNC_STEP(async_resume_early, dpm_device_resume_early)
ASYNC_STEP(async_resume, dpm_device_resume)

struct dpm_phase {
	list_head *source;
	list_head *target;
	// Selects which end of the source list is walked, whether leaves or roots start first, and
	// whether an error stops the phase and is returned.
	bool suspend_side;
	int (*step)(device *dev, bool async);
	async_func async_step;
	int failed_step;
};

const dpm_phase phase_suspend = {
    &dpm_prepared_devices, &dpm_suspended_devices, true,
    dpm_device_suspend,    async_suspend,          SUSPEND_STEP_SUSPEND};
const dpm_phase phase_suspend_late = {
    &dpm_suspended_devices,  &dpm_late_devices,  true,
    dpm_device_suspend_late, async_suspend_late, SUSPEND_STEP_SUSPEND_LATE};
const dpm_phase phase_suspend_noirq = {
    &dpm_late_devices,        &dpm_noirq_devices,  true,
    dpm_device_suspend_noirq, async_suspend_noirq, SUSPEND_STEP_SUSPEND_NOIRQ};
const dpm_phase phase_resume_noirq = {
    &dpm_noirq_devices,      &dpm_late_devices,  false,
    dpm_device_resume_noirq, async_resume_noirq, SUSPEND_STEP_RESUME_NOIRQ};
const dpm_phase phase_resume_early = {
    &dpm_late_devices,       &dpm_suspended_devices, false,
    dpm_device_resume_early, async_resume_early,     SUSPEND_STEP_RESUME_EARLY};
const dpm_phase phase_resume = {&dpm_suspended_devices, &dpm_prepared_devices, false,
				dpm_device_resume,      async_resume,          SUSPEND_STEP_RESUME};

// Each device gets its step once: started by the first pass, by a kick or by the loop, or run in
// this thread when it cannot be asynchronous.
int dpm_run_phase(const dpm_phase &p, u32 msg)
{
	store_once(dpm_transition_message, msg);
	// No stale step can write here any more, since the previous phase ended with async_wait_all().
	__atomic_store_n(&dpm_async_error, 0, __ATOMIC_SEQ_CST);
	mutex_lock(&dpm_lists_mutex);
	// All completions are rearmed before the first step starts; otherwise a wait could pass on a
	// completion left from the previous phase.
	for (list_head *n = p.source->next; n != p.source; n = n->next) {
		device *dev = dev_of(n);
		completion_reinit(&dev->power.sleep_done);
		dev->power.async_started = 0;
	}
	/* Leaves (suspend) or roots (resume) start first; the walk is from the phase's end. */
	list_head *n = p.suspend_side ? p.source->prev : p.source->next;
	for (; n != p.source; n = p.suspend_side ? n->prev : n->next) {
		device *dev = dev_of(n);
		if (p.suspend_side ? is_leaf(dev) : is_root(dev))
			(void)dpm_async_run(dev, p.async_step, true);
	}
	int err = 0;
	while (!list_empty(p.source)) {
		device *dev = dev_of(p.suspend_side ? p.source->prev : p.source->next);
		// Both directions keep the list order: with A, B, C, suspend takes C, B, A from the tail
		// and puts each at the target's head, giving A, B, C again.
		if (p.suspend_side)
			list_move(&dev->power.sleep_link, p.target);
		else
			list_move_tail(&dev->power.sleep_link, p.target);
		// The device is already on the target list, so the mutex can be dropped for the step; the
		// extra reference covers removal of the device meanwhile.
		if (!dpm_async_run(dev, p.async_step, false)) {
			(void)get_device(dev);
			mutex_unlock(&dpm_lists_mutex);
			err = p.step(dev, false);
			put_device(dev);
			mutex_lock(&dpm_lists_mutex);
		}
		if (p.suspend_side && (err || async_error())) {
			// The untouched devices move over as well, so the matching resume phase finds all of
			// them on one list; their missing suspended flags make its steps pass them by.
			dpm_async_release_waiters(p.source);
			while (!list_empty(p.source))
				list_move(p.source->prev, p.target);
			break;
		}
	}
	mutex_unlock(&dpm_lists_mutex);
	// Must come after the unlock, because running steps take dpm_lists_mutex, and before the read
	// of dpm_async_error, because they may still fail.
	async_wait_all();
	if (!err)
		err = async_error();
	if (err)
		pm_suspend_stats_save_failed_step(p.failed_step);
	// Resume failures are recorded in the statistics but not returned, since the walk goes on to
	// the other devices regardless.
	return p.suspend_side ? err : 0;
}

/* The resume message that undoes a failed suspend message. */
u32 resume_message(u32 msg)
{
	switch (msg) {
	case PM_EVENT_SUSPEND:
		return PM_EVENT_RESUME;
	case PM_EVENT_FREEZE:
	case PM_EVENT_QUIESCE:
		return PM_EVENT_RECOVER;
	case PM_EVENT_HIBERNATE:
		return PM_EVENT_RESTORE;
	default:
		return 0;
	}
}

int device_prepare(device *dev, u32 msg)
{
	// The usage count taken here is held for the whole transition and dropped in
	// dpm_device_complete, also for syscore-managed devices; a failing prepare drops it itself
	// below.
	pm_rt_usage_get(dev);
	bool rt_disabled = pm_rt_block_if_disabled(dev);
	if (sflag(dev, DEV_PM_SYSCORE_MANAGED))
		return 0;
	int ret = 0;
	device_lock(dev);
	set_sflag(dev, DEV_PM_WAKEUP_BELOW, false);
	if (!sflag(dev, DEV_PM_NO_SLEEP_CALLBACKS)) {
		pm_callback cb = pm_sleep_lookup_callback(dev, PM_PHASE_PREPARE, msg);
		ret = cb ? cb(dev) : 0;
	}
	device_unlock(dev);
	if (ret < 0) {
		dev_err(
		    dev, "PM: %s(): %ps returns %d\n", "device_prepare",
		    reinterpret_cast<void *>(pm_sleep_lookup_callback(dev, PM_PHASE_PREPARE, msg)),
		    ret);
		pm_rt_unblock(dev);
		(void)__pm_runtime_idle(dev, PM_RT_ASYNC | PM_RT_TAKE_USAGE);
		return ret;
	}
	/* Smart suspend needs the whole chain above to allow it. */
	bool smart = !rt_disabled && (sflag(dev, DEV_PM_NO_SLEEP_CALLBACKS) ||
				      (dev->power.driver_pm_flags & DPM_FLAG_SMART_SUSPEND));
	auto blocked = [](device *d) { return d->power.status_while_disabled == RPM_BLOCKED; };
	// Parents sit earlier in the list and were prepared first, so the flag read here already
	// belongs to this transition.
	if (smart && dev->parent) {
		device *p = dev->parent;
		smart = sflag(p, DEV_PM_SMART_SUSPEND_ON) || rpm_flag(p, RPM_CHILDREN_IGNORED) ||
			blocked(p);
	}
	if (smart)
		each_supplier_link(dev, [&](device_link *l) {
			if ((l->flags & link_pm_runtime) &&
			    !sflag(l->supplier, DEV_PM_SMART_SUSPEND_ON) && !blocked(l->supplier))
				smart = false;
		});
	set_sflag(dev, DEV_PM_SMART_SUSPEND_ON, smart);
	unsigned long irq = pm_lock_irqsave(dev);
	// A prepare callback returning 1 for PM_EVENT_SUSPEND sets the flag, unless the driver forbids
	// direct completion; the same result for PM_EVENT_FREEZE does not.
	set_flag(dev, DEV_PM_STAY_SUSPENDED,
		 msg == PM_EVENT_SUSPEND && (ret > 0 || sflag(dev, DEV_PM_NO_SLEEP_CALLBACKS)) &&
		     !(dev->power.driver_pm_flags & DPM_FLAG_NO_DIRECT_COMPLETE));
	pm_unlock_irqrestore(dev, irq);
	return 0;
}

void dpm_device_complete(device *dev, u32 msg)
{
	if (!sflag(dev, DEV_PM_SYSCORE_MANAGED)) {
		device_lock(dev);
		pm_callback cb = pm_sleep_lookup_callback(dev, PM_PHASE_COMPLETE, msg);
		if (cb)
			reinterpret_cast<void (*)(device *)>(cb)(dev);
		device_unlock(dev);
	}
	pm_rt_unblock(dev);
	(void)__pm_runtime_idle(dev, PM_RT_ASYNC | PM_RT_TAKE_USAGE);
}

} // namespace

extern "C" {

int dpm_run_callback(pm_callback cb, device *dev)
{
	if (!cb)
		return 0;
	int err = cb(dev);
	if (err)
		dev_err(dev, "PM: %s(): %ps returns %d\n", "dpm_run_callback",
			reinterpret_cast<void *>(cb), err);
	return err;
}

void dpm_failure_report(device *dev, u32 msg, const char *info, int err)
{
	dev_err(dev, "PM: failed to %s%s: error %d\n", pm_event_verb(msg), info, err);
}

void dpm_lists_lock(void) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_lock(&dpm_lists_mutex);
}
void dpm_lists_unlock(void) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&dpm_lists_mutex);
}

// Appending at the tail places a device behind its already listed parent, which the phase walks
// rely on. A parent that is still prepared only causes a warning.
void dpm_list_add(device *dev)
{
	if (flag(dev, DEV_PM_EXCLUDED))
		return;
	pm_callbacks_recheck(dev);
	mutex_lock(&dpm_lists_mutex);
	if (dev->parent && flag(dev->parent, DEV_PM_PREPARED))
		dev_warn(dev, "PM: parent %s should not be sleeping\n", dev_name(dev->parent));
	list_add_tail(&dev->power.sleep_link, &dpm_all_devices);
	set_flag(dev, DEV_PM_ON_SLEEP_LIST, true);
	mutex_unlock(&dpm_lists_mutex);
}

void dpm_list_remove(device *dev)
{
	if (flag(dev, DEV_PM_EXCLUDED))
		return;
	// Releases waiters before the device goes, as it may never run another step to complete this.
	complete_all(&dev->power.sleep_done);
	mutex_lock(&dpm_lists_mutex);
	list_del_init(&dev->power.sleep_link);
	set_flag(dev, DEV_PM_ON_SLEEP_LIST, false);
	mutex_unlock(&dpm_lists_mutex);
	device_wakeup_disable(dev);
	pm_rt_remove(dev);
	pm_callbacks_recheck(dev);
}

// This and the next two moves take no lock themselves; the caller must hold it through
// dpm_lists_lock(). The link is inserted directly ahead of b.
void dpm_list_move_before(device *a, device *b)
{
	list_move_tail(&a->power.sleep_link, &b->power.sleep_link);
}
void dpm_list_move_after(device *a, device *b)
{
	list_move(&a->power.sleep_link, &b->power.sleep_link);
}
void dpm_list_move_last(device *dev)
{
	list_move_tail(&dev->power.sleep_link, &dpm_all_devices);
}

// fn runs with dpm_lists_mutex held, so it must not call functions here that take it, such as
// dpm_list_remove. Devices moved to another list during a transition are not visited.
void dpm_for_each_device(void *data, void (*fn)(device *dev, void *data))
{
	if (!fn)
		return;
	mutex_lock(&dpm_lists_mutex);
	for (list_head *n = dpm_all_devices.next; n != &dpm_all_devices; n = n->next)
		fn(dev_of(n), data);
	mutex_unlock(&dpm_lists_mutex);
}

int dpm_wait_for_device(device *dev, device *subordinate)
{
	dpm_wait_device(dev, is_async(subordinate) || flag(subordinate, DEV_PM_ASYNC_ALLOWED));
	return async_error();
}

int dpm_phase_prepare(u32 msg)
{
	// Running probes are waited for and new ones blocked. The block lasts until
	// dpm_phase_complete, also when this function fails, and devices prepared so far wait on
	// dpm_prepared_devices for it.
	device_probe_wait_idle();
	device_probing_block();
	int err = 0;
	mutex_lock(&dpm_lists_mutex);
	while (!list_empty(&dpm_all_devices) && !err) {
		device *dev = get_device(dev_of(dpm_all_devices.next));
		mutex_unlock(&dpm_lists_mutex);
		err = device_prepare(dev, msg);
		mutex_lock(&dpm_lists_mutex);
		if (!err) {
			set_flag(dev, DEV_PM_PREPARED, true);
			// The device may have been removed while the mutex was dropped; its link is then
			// empty, and moving it would put it back on a list.
			if (!list_empty(&dev->power.sleep_link))
				list_move_tail(&dev->power.sleep_link, &dpm_prepared_devices);
		} else if (err == -EAGAIN) {
			// The device stays at the head of dpm_all_devices, so the next pass prepares it again.
			err = 0;
		} else {
			dev_info(dev, "PM: not prepared for power transition: code %d\n", err);
		}
		put_device(dev);
	}
	mutex_unlock(&dpm_lists_mutex);
	return err;
}

int dpm_phase_suspend(u32 msg)
{
	return dpm_run_phase(phase_suspend, msg);
}

// A failure is undone for this phase only, leaving the devices on dpm_suspended_devices; the main
// resume is up to the caller.
int dpm_phase_suspend_late(u32 msg)
{
	int err = dpm_run_phase(phase_suspend_late, msg);
	if (err)
		dpm_phase_resume_early(resume_message(msg));
	return err;
}

int dpm_phase_suspend_noirq(u32 msg)
{
	// Wakeup interrupts are armed before the lines are suspended, and dpm_phase_resume_noirq
	// undoes the two in reverse. On failure that call also restores the lines, leaving the devices
	// late-suspended for an early resume by the caller.
	wakeup_trackers_arm_irqs();
	irq_suspend_lines();
	int err = dpm_run_phase(phase_suspend_noirq, msg);
	if (err)
		dpm_phase_resume_noirq(resume_message(msg));
	return err;
}

void dpm_phase_resume_noirq(u32 msg)
{
	(void)dpm_run_phase(phase_resume_noirq, msg);
	irq_resume_lines(false);
	wakeup_trackers_disarm_irqs();
}

void dpm_phase_resume_early(u32 msg)
{
	(void)dpm_run_phase(phase_resume_early, msg);
}

void dpm_phase_resume(u32 msg)
{
	(void)dpm_run_phase(phase_resume, msg);
}

void dpm_phase_complete(u32 msg)
{
	// A private list keeps finished devices apart while the mutex is dropped. Taking from the tail
	// and adding at the head keeps the order, and the final splice puts them ahead of devices
	// registered meanwhile, so parents still precede children.
	LIST_HEAD(done);
	mutex_lock(&dpm_lists_mutex);
	while (!list_empty(&dpm_prepared_devices)) {
		device *dev = get_device(dev_of(dpm_prepared_devices.prev));
		set_flag(dev, DEV_PM_PREPARED, false);
		list_move(&dev->power.sleep_link, &done);
		mutex_unlock(&dpm_lists_mutex);
		dpm_device_complete(dev, msg);
		put_device(dev);
		mutex_lock(&dpm_lists_mutex);
	}
	list_splice(&done, &dpm_all_devices);
	mutex_unlock(&dpm_lists_mutex);
	device_probing_unblock();
}

// Does not undo a failure. After a failed suspend phase, dpm_sleep_end resumes what was suspended,
// lifts the allocation restriction and completes the prepared devices.
int dpm_sleep_start(u32 msg)
{
	int err = dpm_phase_prepare(msg);
	if (err) {
		pm_suspend_stats_save_failed_step(SUSPEND_STEP_PREPARE);
		return err;
	}
	pm_gfp_restrict();
	return dpm_phase_suspend(msg);
}

void dpm_sleep_end(u32 msg)
{
	dpm_phase_resume(msg);
	pm_gfp_restore();
	dpm_phase_complete(msg);
}

} // extern "C"
