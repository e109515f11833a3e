/*
 * Deferred and asynchronous probing: devices whose probe said "not now"
 * wait on the pending list and are retried, by one work item, after every
 * bind; a late start-up call enables the retries and arms a timeout that
 * reports what is still pending. Also the choice of drivers probed
 * asynchronously, the wait for all probing, and the block of new probes
 * during sleep and shutdown.
 */
#include <norva/async.h>
#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/fwnode.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kstrtox.h>
#include <norva/preempt.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "base.h"

namespace
{
// Holds devices whose probe deferred on two lists guarded by deferred_lock: they wait on
// pending_list until a trigger moves them all to active_list and queues retry_work, whose worker
// takes them off one at a time and offers each to its bus again. Triggers do nothing until
// deferral_enabled is set, by the late start or by deferred_probe_enable. The late start also arms
// the timeout; once that has run, driver_deferred_probe_check_state answers -ETIMEDOUT instead of
// -EPROBE_DEFER, so drivers can stop waiting.
DEFINE_MUTEX(deferred_lock);
LIST_HEAD(pending_list);
LIST_HEAD(active_list);
constinit atomic_t trigger_count = {};
constinit bool deferral_enabled = false;
constinit bool initcalls_done = false;
constinit int probe_timeout_secs = 10;

constexpr size_t ASYNC_NAMES_SIZE = 256;
constinit char async_names[ASYNC_NAMES_SIZE] = {};
constinit bool async_default = false;

void deferred_probe_worker(work_item *work);

void deferred_probe_timeout_worker(work_item *work);

constinit work_item retry_work = WORK_ITEM_INIT(retry_work, deferred_probe_worker);
constinit delayed_work_item timeout_work = {};
// timeout_work stays zero-filled until deferred_probe_timeout_arm initialises it, so every
// function that inspects or cancels it tests this flag first.
constinit bool timeout_work_ready = false;

void deferred_probe_worker(work_item *)
{
	deferred_probe_retry_pass();
}

void deferred_probe_timeout_worker(work_item *)
{
	fw_devlink_drivers_registered();
	// Must be zero before the trigger: the retries it starts then get -ETIMEDOUT from
	// driver_deferred_probe_check_state.
	probe_timeout_secs = 0;
	deferred_probe_trigger();
	// The trigger emptied pending_list into active_list, so a report made before the pass ends
	// would miss devices not yet retried.
	flush_work(&retry_work);
	deferred_probe_pending_report();
	fw_devlink_probing_complete();
}

bool name_in_async_list(const char *name)
{
	size_t len = strlen(name);
	// Entries are compared whole: with "sda,foo" the name "sd" does not match, because the lengths
	// differ. A trailing comma ends the loop at the terminator.
	for (const char *p = async_names; *p;) {
		const char *end = strchr(p, ',');
		size_t n = end ? size_t(end - p) : strlen(p);
		if (n == len && !strncmp(p, name, n))
			return true;
		if (!end)
			break;
		p = end + 1;
	}
	return false;
}

} // namespace

extern "C" {

void deferred_probe_retry_pass(void)
{
	mutex_lock(&deferred_lock);
	// The head is read afresh each round, since other threads can change the list while the lock
	// is dropped for a probe.
	while (!list_empty(&active_list)) {
		device_core_part *part =
		    list_first_entry(&active_list, device_core_part, deferred_probe);
		// Leaves the link empty, so deferred_probe_add can queue the device again if this probe
		// defers too.
		list_del_init(&part->deferred_probe);
		// Taken under the lock; it keeps the device alive through the unlocked probe.
		device *dev = get_device(part->dev);
		kfree(part->deferral_reason);
		part->deferral_reason = nullptr;
		mutex_unlock(&deferred_lock);
		/* A device that probes late is suspended early: it goes to the end of the lists. */
		device_pm_reorder_last(dev);
		bus_offer_device_locked(dev);
		mutex_lock(&deferred_lock);
		put_device(dev);
	}
	mutex_unlock(&deferred_lock);
}

void deferred_probe_pending_report(void)
{
	mutex_lock(&deferred_lock);
	device_core_part *part;
	list_for_each_entry(part, &pending_list, deferred_probe)
	{
		if (part->deferral_reason)
			dev_warn(part->dev, "deferred probe pending: %s", part->deferral_reason);
		else
			dev_warn(part->dev, "deferred probe pending: %s", "(reason unknown)\n");
	}
	mutex_unlock(&deferred_lock);
}

/* The device and everything that depends on it go to the end of the power and device lists. */
void device_pm_reorder_last(device *dev)
{
	int idx = devlink_read_lock();
	device_reorder_last(dev);
	devlink_read_unlock(idx);
}

constinit atomic_t probe_count = {};
DEFINE_WAITQUEUE_HEAD(probe_wait);
constinit bool probing_blocked = false;

// Queues a device at most once. The same link serves both lists, so a device already on
// active_list is not moved back to pending_list.
void deferred_probe_add(device *dev)
{
	if (!dev->core || !dev_flag_test(dev, DEV_FLAG_CAN_MATCH))
		return;
	mutex_lock(&deferred_lock);
	if (list_empty(&dev->core->deferred_probe))
		list_add_tail(&dev->core->deferred_probe, &pending_list);
	mutex_unlock(&deferred_lock);
}

void deferred_probe_del(device *dev)
{
	if (!dev->core)
		return;
	mutex_lock(&deferred_lock);
	if (!list_empty(&dev->core->deferred_probe)) {
		list_del_init(&dev->core->deferred_probe);
		kfree(dev->core->deferral_reason);
		dev->core->deferral_reason = nullptr;
	}
	mutex_unlock(&deferred_lock);
}

void deferred_probe_trigger(void)
{
	if (!deferral_enabled)
		return;
	mutex_lock(&deferred_lock);
	// Counted even when pending_list is empty: code that compares the count from before and after
	// a probe can notice a trigger that came before its device was queued.
	atomic_inc(&trigger_count);
	list_splice_tail_init(&pending_list, &active_list);
	mutex_unlock(&deferred_lock);
	(void)queue_work_on(WORK_CPU_UNBOUND, system_dfl_wq, &retry_work);
}

unsigned deferred_probe_trigger_count(void)
{
	return unsigned(atomic_read(&trigger_count));
}

// Takes ownership of reason, which must come from the slab allocator. It is freed at once if the
// device has no core part, otherwise by the next reason, the retry pass or deferred_probe_del.
void deferred_probe_reason_set(const device *dev, char *reason)
{
	if (!dev->core) {
		kfree(reason);
		return;
	}
	mutex_lock(&deferred_lock);
	kfree(dev->core->deferral_reason);
	dev->core->deferral_reason = reason;
	mutex_unlock(&deferred_lock);
}

int driver_deferred_probe_check_state(device *dev)
{
	// With the timeout option set to 0 this branch is taken as soon as initcalls_done is set,
	// without the timeout work ever running.
	if (!probe_timeout_secs && initcalls_done) {
		dev_warn(dev, "deferred probe timeout, ignoring dependency\n");
		return -ETIMEDOUT;
	}
	return -EPROBE_DEFER;
}

void deferred_probe_timeout_extend(void)
{
	// Bit 0 of work_busy is the pending bit: a timeout that was not armed or has already fired is
	// not started again.
	if (timeout_work_ready && (work_busy(&timeout_work.work) & 1))
		(void)mod_delayed_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &timeout_work,
					  (unsigned long)probe_timeout_secs * 1000);
}

int deferred_probe_late_start(void)
{
	deferral_enabled = true;
	deferred_probe_trigger();
	// The first pass must end before initcalls_done is set, so that in it missing suppliers still
	// mean "defer". The second pass runs with the flag set and may give up on them.
	flush_work(&retry_work);
	initcalls_done = true;
	deferred_probe_trigger();
	flush_work(&retry_work);
	deferred_probe_timeout_arm();
	sync_state_resume();
	return 0;
}

void deferred_probe_timeout_arm(void)
{
	// A negative value arms nothing and is not zero either, so driver_deferred_probe_check_state
	// goes on answering -EPROBE_DEFER without end. The default of 10 gives 10000 ticks.
	if (probe_timeout_secs <= 0)
		return;
	delayed_work_init(&timeout_work, deferred_probe_timeout_worker);
	timeout_work_ready = true;
	(void)queue_delayed_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &timeout_work,
				    (unsigned long)probe_timeout_secs * 1000);
}

unsigned long deferred_probe_timeout_expiry(void)
{
	return timeout_work_ready ? timeout_work.timer.expires : 0;
}

void deferred_probe_enable(void)
{
	deferral_enabled = true;
}

bool deferred_probe_timeout_pending(void)
{
	return timeout_work_ready && (work_busy(&timeout_work.work) & 1);
}

int deferred_probe_timeout_option(char *value)
{
	int v;
	if (value && kstrtoint(value, 10, &v) == 0)
		probe_timeout_secs = v;
	return 1;
}

int driver_async_probe_option(char *value)
{
	if (!value)
		return 1;
	// An overlong list is still used, cut to 255 characters, so its last name may be incomplete.
	if (strlen(value) >= ASYNC_NAMES_SIZE)
		pr_warn("Too long list of driver names for 'driver_async_probe'!\n");
	(void)strscpy(async_names, value, ASYNC_NAMES_SIZE);
	async_default = name_in_async_list("*");
	return 1;
}

bool driver_wants_async_probe(const driver *drv)
{
	if (drv->probe_type == 1)
		return true;
	if (drv->probe_type == 2)
		return false;
	// "*" inverts the list. With "*,foo" the default is true: foo is listed, true equals true, and
	// it probes synchronously; bar is not listed, false differs from true, and it probes
	// asynchronously.
	if (name_in_async_list(drv->name) != async_default)
		return true;
	return false; /* built-in drivers only: no module asked for asynchronous probing */
}

void device_probe_wait_idle(void)
{
	// Comes first because the retry pass can itself start probes, which the two waits below then
	// cover.
	flush_work(&retry_work);
	wait_event(probe_wait, atomic_read(&probe_count) == 0);
	async_wait_all();
}

void device_probing_block(void)
{
	// Set before the wait; in the other order a probe could start between the two.
	probing_blocked = true;
	device_probe_wait_idle();
}

void device_probing_unblock(void)
{
	probing_blocked = false;
	// Gives devices that were queued during the block their retry.
	deferred_probe_trigger();
}

bool driver_probes_idle(void)
{
	return atomic_read(&probe_count) == 0;
}

/* For the host tests: the state a fresh boot starts from. */
void deferred_probe_reset(void)
{
	(void)cancel_work(&retry_work);
	if (timeout_work_ready)
		(void)cancel_delayed_work(&timeout_work);
	timeout_work_ready = false;
	deferral_enabled = false;
	initcalls_done = false;
	// Repeats the initial value of probe_timeout_secs; change both together.
	probe_timeout_secs = 10;
	async_names[0] = 0;
	async_default = false;
}

} // extern "C"

late_initcall(deferred_probe_late_start);
