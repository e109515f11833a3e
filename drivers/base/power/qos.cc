/*
 * Device quality-of-service constraints: the per-device record (made on
 * first use, and replaced by the -ENODEV marker once the device's power
 * files are gone), requests of the five kinds, their notifiers, and the
 * user requests behind the "pm_qos_" files.
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mutex.h>
#include <norva/rwsem.h>
#include <norva/slab.h>

#include "power_internal.h"

namespace
{
// Each device's limits live in one record, and a request reaches it through
// __dev_pm_qos_add_request, which makes the record when needed, and then device_qos_apply, which
// picks the set by request type. The double-underscore calls expect device_qos_mutex to be held,
// and their plain counterparts take it. The record pointer is changed under both that mutex and
// the device's power lock, so holding either one is enough to read it. Where both mutexes are
// needed, device_qos_sysfs_mutex comes first.
constinit mutex device_qos_mutex = MUTEX_INIT(device_qos_mutex);
// Held while power files are created or removed, so that an expose and a destroy cannot
// interleave.
constinit mutex device_qos_sysfs_mutex = MUTEX_INIT(device_qos_sysfs_mutex);

// Must stay distinct from null: null lets an add allocate a record, while this value makes it fail
// with -ENODEV.
device_qos *const qos_gone = error_ptr<device_qos>(-ENODEV);

/* The record, null when none was made yet or it was torn down. */
device_qos *qos_of(device *dev)
{
	device_qos *q = dev->power.qos_record;
	return is_error_or_null(q) ? nullptr : q;
}

void init_set(pm_qos_constraint_set *c, int target, int dflt, int none, notifier_chain_blocking *n)
{
	plist_head_init(&c->requests);
	c->target_value = target;
	c->default_value = dflt;
	c->no_constraint_value = none;
	c->type = QOS_TAKE_MIN;
	c->notifiers = n;
}

// Needs device_qos_mutex, because nothing here checks for an existing record and a second one
// would overwrite the first.
int device_qos_alloc(device *dev)
{
	auto *q = static_cast<device_qos *>(kzalloc(sizeof(device_qos), GFP_KERNEL));
	if (!q)
		return -ENOMEM;
	// The chain is a separate allocation, which device_qos_destroy has to free along with the
	// record.
	auto *n = static_cast<notifier_chain_blocking *>(
	    kzalloc(sizeof(notifier_chain_blocking), GFP_KERNEL));
	if (!n) {
		kfree(q);
		return -ENOMEM;
	}
	__init_rwsem(&n->rwsem, "&(n)->rwsem", nullptr);
	init_set(&q->resume_latency, DEV_QOS_RESUME_LATENCY_NO_CONSTRAINT,
		 DEV_QOS_RESUME_LATENCY_NO_CONSTRAINT, DEV_QOS_RESUME_LATENCY_NO_CONSTRAINT, n);
	init_set(&q->latency_tolerance, 0, 0, DEV_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT, nullptr);
	freq_constraints_setup(&q->freq);
	INIT_LIST_HEAD(&q->flags.requests);
	// Stored under the power lock because readers such as device_qos_read_value hold only that
	// lock; they see either null or a fully set up record.
	unsigned long irq = pm_lock_irqsave(dev);
	dev->power.qos_record = q;
	pm_unlock_irqrestore(dev, irq);
	return 0;
}

// Uses the record unchecked, so callers first make sure that one exists.
int device_qos_apply(device_qos_request *req, int action, s32 value)
{
	device_qos *q = req->dev->power.qos_record;
	switch (req->type) {
	case DEV_QOS_RESUME_LATENCY:
		// A negative latency is warned about and applied as 0, the strictest limit. Removals are
		// exempt because the value they pass is not a limit.
		if (WARN_ON(action != QOS_REMOVE_REQ && value < 0))
			value = 0;
		return pm_qos_apply_request(&q->resume_latency, &req->data.pnode, action, value);
	case DEV_QOS_LATENCY_TOLERANCE: {
		int r =
		    pm_qos_apply_request(&q->latency_tolerance, &req->data.pnode, action, value);
		// The hook gets the combined target, not this request's value. It needs no null check
		// because __dev_pm_qos_add_request refuses this type on devices without a hook.
		if (r) {
			s32 target = pm_qos_read_target(&q->latency_tolerance);
			req->dev->power.latency_tolerance_hook(req->dev, target);
		}
		return r;
	}
	case DEV_QOS_MIN_FREQUENCY:
	case DEV_QOS_MAX_FREQUENCY:
		return freq_qos_apply_request(&req->data.freq, action, value);
	case DEV_QOS_FLAGS:
		return pm_qos_apply_flags(&q->flags, &req->data.flr, action, value);
	default:
		return -EINVAL;
	}
}

void clear_request(device_qos_request *req)
{
	__builtin_memset(req, 0, sizeof(*req));
}

/* Removes every request of a latency set, each cleared. */
void drop_all(pm_qos_constraint_set *c)
{
	// Each removal unlinks the first entry, so the loop ends. Clearing must come after the removal
	// because it wipes the list node.
	while (!plist_head_empty(&c->requests)) {
		plist_item *n = plist_first(&c->requests);
		auto *req = record_of(n, device_qos_request, data.pnode);
		(void)device_qos_apply(req, QOS_REMOVE_REQ, QOS_DEFAULT_VALUE);
		clear_request(req);
	}
}

// Like drop_all, but the list node sits deeper, in data.freq. The caller passes the bound that
// restricts nothing: 0 for the minimum, QOS_VALUE_MAX for the maximum.
void drop_all_freq(pm_qos_constraint_set *c, s32 value)
{
	while (!plist_head_empty(&c->requests)) {
		plist_item *n = plist_first(&c->requests);
		auto *req = record_of(n, device_qos_request, data.freq.pnode);
		(void)freq_qos_apply_request(&req->data.freq, QOS_REMOVE_REQ, value);
		clear_request(req);
	}
}

/* Mutex held. */
void hide_request(device *dev, device_qos_request *device_qos::*slot)
{
	device_qos *q = qos_of(dev);
	// A missing record or an empty slot is a no-op, so hiding twice does no harm.
	if (!q || !(q->*slot))
		return;
	device_qos_request *req = q->*slot;
	// The slot is emptied and the request unlinked before the memory is freed, so neither the
	// record nor the list points at freed memory.
	q->*slot = nullptr;
	(void)__dev_pm_qos_remove_request(req);
	kfree(req);
}

} // namespace

extern "C" {

// Needs device_qos_mutex. A positive result is success too, so callers test for r < 0 and not for
// r != 0.
int __dev_pm_qos_add_request(device *dev, device_qos_request *req, s32 type, s32 value)
{
	if (!dev || !req)
		return -EINVAL;
	if (type == DEV_QOS_LATENCY_TOLERANCE && !dev->power.latency_tolerance_hook)
		return -EINVAL;
	if (WARN(device_qos_request_active(req), "%s() called for already added request\n",
		 "__dev_pm_qos_add_request"))
		return -EINVAL;
	if (dev->power.qos_record == qos_gone)
		return -ENODEV;
	if (!dev->power.qos_record) {
		int err = device_qos_alloc(dev);
		if (err)
			return err;
	}
	req->dev = dev;
	req->type = type;
	if (type == DEV_QOS_MIN_FREQUENCY || type == DEV_QOS_MAX_FREQUENCY) {
		req->data.freq.qos = nullptr;
		int r = freq_qos_add_request(
		    &dev->power.qos_record->freq, &req->data.freq,
		    type == DEV_QOS_MIN_FREQUENCY ? FREQ_QOS_MIN : FREQ_QOS_MAX, value);
		// A failed add unties the request from the device whose set it never joined.
		if (r < 0)
			req->dev = nullptr;
		return r;
	}
	return device_qos_apply(req, QOS_ADD_REQ, value);
}

int device_qos_add_request(device *dev, device_qos_request *req, s32 type, s32 value)
{
	mutex_lock(&device_qos_mutex);
	int r = __dev_pm_qos_add_request(dev, req, type, value);
	mutex_unlock(&device_qos_mutex);
	return r;
}

int __dev_pm_qos_update_request(device_qos_request *req, s32 value)
{
	if (!req)
		return -EINVAL;
	if (WARN(!device_qos_request_active(req), "%s() called for unknown object\n",
		 "__dev_pm_qos_update_request"))
		return -EINVAL;
	if (!qos_of(req->dev))
		return -ENODEV;
	s32 prev_value;
	// The latency and frequency kinds keep their current value as the list priority, flags as a
	// plain bit mask.
	switch (req->type) {
	case DEV_QOS_RESUME_LATENCY:
	case DEV_QOS_LATENCY_TOLERANCE:
		prev_value = req->data.pnode.prio;
		break;
	case DEV_QOS_MIN_FREQUENCY:
	case DEV_QOS_MAX_FREQUENCY:
		prev_value = req->data.freq.pnode.prio;
		break;
	case DEV_QOS_FLAGS:
		prev_value = req->data.flr.flags;
		break;
	default:
		return -EINVAL;
	}
	// An unchanged value, such as 100 updated to 100, returns 0 without touching the set.
	if (prev_value == value)
		return 0;
	return device_qos_apply(req, QOS_UPDATE_REQ, value);
}

int device_qos_update_request(device_qos_request *req, s32 value)
{
	mutex_lock(&device_qos_mutex);
	int r = __dev_pm_qos_update_request(req, value);
	mutex_unlock(&device_qos_mutex);
	return r;
}

int __dev_pm_qos_remove_request(device_qos_request *req)
{
	if (!req)
		return -EINVAL;
	if (WARN(!device_qos_request_active(req), "%s() called for unknown object\n",
		 "__dev_pm_qos_remove_request"))
		return -EINVAL;
	if (!qos_of(req->dev))
		return -ENODEV;
	int r = device_qos_apply(req, QOS_REMOVE_REQ, QOS_DEFAULT_VALUE);
	// Cleared whatever the removal returned, so the request no longer refers to the device.
	clear_request(req);
	return r;
}

int device_qos_remove_request(device_qos_request *req)
{
	mutex_lock(&device_qos_mutex);
	int r = __dev_pm_qos_remove_request(req);
	mutex_unlock(&device_qos_mutex);
	return r;
}

int device_qos_add_notifier(device *dev, notifier_entry *nb, s32 type)
{
	mutex_lock(&device_qos_mutex);
	int r = 0;
	// A notifier may come before any request, so the record is made on demand here too.
	if (dev->power.qos_record == qos_gone)
		r = -ENODEV;
	else if (!dev->power.qos_record)
		r = device_qos_alloc(dev);
	if (!r) {
		device_qos *q = dev->power.qos_record;
		switch (type) {
		case DEV_QOS_RESUME_LATENCY:
			r = blocking_notifier_chain_register(q->resume_latency.notifiers, nb);
			break;
		case DEV_QOS_MIN_FREQUENCY:
			r = freq_qos_notifier_add(&q->freq, FREQ_QOS_MIN, nb);
			break;
		case DEV_QOS_MAX_FREQUENCY:
			r = freq_qos_notifier_add(&q->freq, FREQ_QOS_MAX, nb);
			break;
		default:
			WARN_ON(1);
			r = -EINVAL;
		}
	}
	mutex_unlock(&device_qos_mutex);
	return r;
}

int device_qos_remove_notifier(device *dev, notifier_entry *nb, s32 type)
{
	mutex_lock(&device_qos_mutex);
	int r = 0;
	// Without a record there is nothing to unregister from, and the call succeeds with 0.
	if (device_qos *q = qos_of(dev)) {
		switch (type) {
		case DEV_QOS_RESUME_LATENCY:
			r = blocking_notifier_chain_unregister(q->resume_latency.notifiers, nb);
			break;
		case DEV_QOS_MIN_FREQUENCY:
			r = freq_qos_notifier_remove(&q->freq, FREQ_QOS_MIN, nb);
			break;
		case DEV_QOS_MAX_FREQUENCY:
			r = freq_qos_notifier_remove(&q->freq, FREQ_QOS_MAX, nb);
			break;
		default:
			WARN_ON(1);
			r = -EINVAL;
		}
	}
	mutex_unlock(&device_qos_mutex);
	return r;
}

// Takes no lock: device_qos_read_value and pm_rt_check_suspend_allowed call it with the power lock
// already held, and taking it again would deadlock.
s32 device_qos_resume_latency(device *dev)
{
	device_qos *q = qos_of(dev);
	return q ? pm_qos_read_target(&q->resume_latency) : DEV_QOS_RESUME_LATENCY_NO_CONSTRAINT;
}

s32 device_qos_read_value(device *dev, s32 type)
{
	unsigned long irq = pm_lock_irqsave(dev);
	device_qos *q = qos_of(dev);
	s32 v;
	switch (type) {
	case DEV_QOS_RESUME_LATENCY:
		v = device_qos_resume_latency(dev);
		break;
	case DEV_QOS_MIN_FREQUENCY:
		// Without a record the bounds read as 0 and QOS_VALUE_MAX, a range that restricts nothing.
		v = q ? freq_qos_read_target(&q->freq, FREQ_QOS_MIN) : 0;
		break;
	case DEV_QOS_MAX_FREQUENCY:
		v = q ? freq_qos_read_target(&q->freq, FREQ_QOS_MAX) : QOS_VALUE_MAX;
		break;
	default:
		WARN_ON(1);
		v = 0;
	}
	pm_unlock_irqrestore(dev, irq);
	return v;
}

// Returns -1 when there is no flag request, 0 when no masked flag is set, 1 when some are and 2
// when all are. With mask 6, effective flags 6 give 2, flags 3 give 3 & 6 = 2 and so 1, and flags
// 1 give 0.
int device_qos_flags_test(device *dev, s32 mask)
{
	unsigned long irq = pm_lock_irqsave(dev);
	device_qos *q = qos_of(dev);
	int r;
	if (!q || list_empty(&q->flags.requests)) {
		r = -1;
	} else {
		s32 f = q->flags.effective_flags & mask;
		r = !f ? 0 : f == mask ? 2 : 1;
	}
	pm_unlock_irqrestore(dev, irq);
	return r;
}

void device_qos_destroy(device *dev)
{
	mutex_lock(&device_qos_sysfs_mutex);
	power_sysfs_latency_remove(dev);
	power_sysfs_flags_remove(dev);
	mutex_lock(&device_qos_mutex);
	// User requests are heap memory owned by the record, so they are unlinked and freed first. The
	// loops below only clear what is left, as those requests belong to their callers.
	device_qos_hide_latency_limit(dev);
	device_qos_hide_flags(dev);
	/* The user's latency-tolerance request is the record's own too: freed, not lost. */
	hide_request(dev, &device_qos::latency_tolerance_req);
	device_qos *q = qos_of(dev);
	if (q) {
		drop_all(&q->resume_latency);
		drop_all(&q->latency_tolerance);
		drop_all_freq(&q->freq.min_freq, 0);
		drop_all_freq(&q->freq.max_freq, QOS_VALUE_MAX);
		while (!list_empty(&q->flags.requests)) {
			auto *fr = list_first_entry(&q->flags.requests, pm_qos_flag_request, node);
			auto *req = record_of(fr, device_qos_request, data.flr);
			(void)device_qos_apply(req, QOS_REMOVE_REQ, QOS_DEFAULT_VALUE);
			clear_request(req);
		}
	}
	// Set even when no record was ever made, so that a later add fails instead of creating one
	// after teardown.
	unsigned long irq = pm_lock_irqsave(dev);
	dev->power.qos_record = qos_gone;
	pm_unlock_irqrestore(dev, irq);
	mutex_unlock(&device_qos_mutex);
	mutex_unlock(&device_qos_sysfs_mutex);
	// Freed only after the marker was stored under the power lock: a reader holding that lock has
	// finished, and later ones no longer find the record.
	if (q) {
		kfree(q->resume_latency.notifiers);
		kfree(q);
	}
}

int device_qos_expose_latency_limit(device *dev, s32 value)
{
	if (!device_is_registered(dev) || value < 0)
		return -EINVAL;
	auto *req =
	    static_cast<device_qos_request *>(kzalloc(sizeof(device_qos_request), GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	// Has to run before the locks below, because it takes device_qos_mutex itself.
	int r = device_qos_add_request(dev, req, DEV_QOS_RESUME_LATENCY, value);
	if (r < 0) {
		kfree(req);
		return r;
	}
	mutex_lock(&device_qos_sysfs_mutex);
	mutex_lock(&device_qos_mutex);
	// Looked up afresh, since a destroy may have run after the add, or another caller may have
	// filled the slot.
	device_qos *q = qos_of(dev);
	if (!q)
		r = -ENODEV;
	else if (q->resume_latency_req)
		r = -EEXIST;
	if (r < 0) {
		(void)__dev_pm_qos_remove_request(req);
		kfree(req);
		mutex_unlock(&device_qos_mutex);
		mutex_unlock(&device_qos_sysfs_mutex);
		return r;
	}
	// From here the record owns the request, and hide_request frees it.
	q->resume_latency_req = req;
	// The file is added without device_qos_mutex, but the sysfs mutex still keeps a destroy from
	// running between filling the slot and creating the file.
	mutex_unlock(&device_qos_mutex);
	r = power_sysfs_latency_add(dev);
	if (r) {
		mutex_lock(&device_qos_mutex);
		device_qos_hide_latency_limit(dev);
		mutex_unlock(&device_qos_mutex);
	}
	mutex_unlock(&device_qos_sysfs_mutex);
	return r;
}

void device_qos_hide_latency_limit(device *dev)
{
	hide_request(dev, &device_qos::resume_latency_req);
}

void device_qos_hide_flags(device *dev)
{
	hide_request(dev, &device_qos::flags_req);
}

// Follows device_qos_expose_latency_limit, but also holds a runtime PM reference from just after
// the add to the end. The paths after that point all meet at the release at the bottom.
int device_qos_expose_flags(device *dev, s32 value)
{
	if (!device_is_registered(dev))
		return -EINVAL;
	auto *req =
	    static_cast<device_qos_request *>(kzalloc(sizeof(device_qos_request), GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	int r = device_qos_add_request(dev, req, DEV_QOS_FLAGS, value);
	if (r < 0) {
		kfree(req);
		return r;
	}
	(void)pm_runtime_resume_with_flags(dev, PM_RT_TAKE_USAGE);
	mutex_lock(&device_qos_sysfs_mutex);
	mutex_lock(&device_qos_mutex);
	device_qos *q = qos_of(dev);
	r = 0;
	if (!q)
		r = -ENODEV;
	else if (q->flags_req)
		r = -EEXIST;
	if (r < 0) {
		(void)__dev_pm_qos_remove_request(req);
		kfree(req);
		mutex_unlock(&device_qos_mutex);
	} else {
		q->flags_req = req;
		mutex_unlock(&device_qos_mutex);
		r = power_sysfs_flags_add(dev);
		if (r) {
			mutex_lock(&device_qos_mutex);
			device_qos_hide_flags(dev);
			mutex_unlock(&device_qos_mutex);
		}
	}
	mutex_unlock(&device_qos_sysfs_mutex);
	(void)__pm_runtime_idle(dev, PM_RT_ASYNC | PM_RT_TAKE_USAGE);
	return r;
}

int device_qos_update_flags(device *dev, s32 mask, bool set)
{
	(void)pm_runtime_resume_with_flags(dev, PM_RT_TAKE_USAGE);
	mutex_lock(&device_qos_mutex);
	device_qos *q = qos_of(dev);
	int r;
	if (!q || !q->flags_req) {
		r = -EINVAL;
	} else {
		// Reading and writing back under one hold of the mutex keeps two callers from losing each
		// other's bits. With flags 5, clearing mask 1 gives 5 & ~1 = 4, and setting mask 2 gives
		// 7.
		s32 v = q->flags_req->data.flr.flags;
		v = set ? (v | mask) : (v & ~mask);
		r = __dev_pm_qos_update_request(q->flags_req, v);
	}
	mutex_unlock(&device_qos_mutex);
	(void)__pm_runtime_idle(dev, PM_RT_ASYNC | PM_RT_TAKE_USAGE);
	return r;
}

s32 device_qos_get_user_latency_tolerance(device *dev)
{
	mutex_lock(&device_qos_mutex);
	device_qos *q = qos_of(dev);
	s32 v = q && q->latency_tolerance_req ? q->latency_tolerance_req->data.pnode.prio
					      : DEV_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
	mutex_unlock(&device_qos_mutex);
	return v;
}

// A value of 0 or more creates or updates the user request, and a negative one removes it. With no
// request present, DEV_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT is a successful no-op and other
// negative values give -EINVAL.
int device_qos_update_user_latency_tolerance(device *dev, s32 value)
{
	mutex_lock(&device_qos_mutex);
	int r = 0;
	device_qos *q = qos_of(dev);
	device_qos_request *cur = q ? q->latency_tolerance_req : nullptr;
	if (!cur) {
		if (value < 0) {
			r = value == DEV_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT ? 0 : -EINVAL;
		} else {
			auto *req = static_cast<device_qos_request *>(
			    kzalloc(sizeof(device_qos_request), GFP_KERNEL));
			if (!req) {
				r = -ENOMEM;
			} else {
				// This may create the record while q is still null, so the success path goes
				// through dev->power.qos_record.
				r = __dev_pm_qos_add_request(dev, req, DEV_QOS_LATENCY_TOLERANCE,
							     value);
				if (r < 0)
					kfree(req);
				else
					dev->power.qos_record->latency_tolerance_req = req;
			}
		}
	} else if (value < 0) {
		q->latency_tolerance_req = nullptr;
		(void)__dev_pm_qos_remove_request(cur);
		kfree(cur);
	} else {
		r = __dev_pm_qos_update_request(cur, value);
	}
	mutex_unlock(&device_qos_mutex);
	// Adds and updates may return a positive result, which becomes 0 here.
	return r < 0 ? r : 0;
}

} // extern "C"
