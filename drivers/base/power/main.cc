/*
 * The power state of devices: the set-up of the sleep part of the power
 * member, the order in which the core looks for a phase's callback among
 * the domain, type, class, bus and driver tables, the no-callbacks test,
 * the forwarding callbacks buses use, power domains (none is provided)
 * and the list of devices in the order the sleep phases walk them.
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/errno.h>
#include <norva/preempt.h>

#include "power_internal.h"

constinit spinlock device_power_lock = {};

namespace
{
// The table is treated as a row of equal callback slots, which lets runtime callbacks be picked by
// number. The assertions below pin the layout: a member added or moved would make a number select
// another callback.
constexpr unsigned slot_count = sizeof(dev_pm_operations) / sizeof(pm_callback);
static_assert(sizeof(dev_pm_operations) == 23 * sizeof(void *));
static_assert(__builtin_offsetof(dev_pm_operations, runtime_suspend) == 20 * sizeof(void *));
static_assert(__builtin_offsetof(dev_pm_operations, suspend_noirq) == 14 * sizeof(void *));

// Looks at the suspend and resume family only. A table with nothing but runtime callbacks counts
// as empty, as does no table.
bool pm_table_empty(const dev_pm_operations *ops)
{
	return !ops || !(ops->prepare || ops->suspend || ops->suspend_late || ops->suspend_noirq ||
			 ops->resume_noirq || ops->resume_early || ops->resume || ops->complete);
}

/* The first holder present among domain, type, class and bus, or null. */
const dev_pm_operations *pm_first_table(device *dev)
{
	// Only one table is chosen, even if it lacks the callback wanted. A domain wins whenever it is
	// set, since its table is a member and cannot be absent; the others are passed over when they
	// have no table.
	if (dev->pm_domain)
		return &dev->pm_domain->ops;
	if (dev->type && dev->type->pm)
		return dev->type->pm;
	if (dev->cls && dev->cls->pm)
		return dev->cls->pm;
	if (dev->bus && dev->bus->pm)
		return dev->bus->pm;
	return nullptr;
}

const dev_pm_operations *pm_driver_table(device *dev)
{
	return dev->driver ? dev->driver->pm : nullptr;
}
} // namespace

extern "C" {

pm_callback pm_sleep_callback(const dev_pm_operations *ops, pm_sleep_phase phase, u32 event)
{
	if (!ops)
		return nullptr;
	bool suspend = event == PM_EVENT_SUSPEND;
	// Prepare and complete serve every event. The other phases know suspend and resume only, so an
	// event such as freeze finds no callback.
	if (phase != PM_PHASE_PREPARE && phase != PM_PHASE_COMPLETE && !suspend &&
	    event != PM_EVENT_RESUME)
		return nullptr;
	switch (phase) {
	case PM_PHASE_PREPARE:
		return ops->prepare;
	case PM_PHASE_COMPLETE:
		/* complete returns nothing; its caller casts it back. */
		return reinterpret_cast<pm_callback>(ops->complete);
	case PM_PHASE_MAIN:
		return suspend ? ops->suspend : ops->resume;
	case PM_PHASE_LATE_EARLY:
		return suspend ? ops->suspend_late : ops->resume_early;
	case PM_PHASE_NOIRQ:
		return suspend ? ops->suspend_noirq : ops->resume_noirq;
	}
	return nullptr;
}

// The driver is the one fallback. If the type has a table without suspend and the bus has one with
// it, the bus is not asked: the driver's suspend is used, or null is returned.
pm_callback pm_sleep_lookup_callback(device *dev, pm_sleep_phase phase, u32 event)
{
	pm_callback cb = pm_sleep_callback(pm_first_table(dev), phase, event);
	if (!cb)
		cb = pm_sleep_callback(pm_driver_table(dev), phase, event);
	return cb;
}

pm_callback pm_rt_lookup_callback(device *dev, unsigned slot)
{
	if (slot >= slot_count)
		return nullptr;
	auto read = [slot](const dev_pm_operations *ops) -> pm_callback {
		if (!ops)
			return nullptr;
		// Copying the table into an array allows access by index without reading the structure
		// through another type. Slot 20 gives runtime_suspend.
		pm_callback slots[slot_count];
		__builtin_memcpy(slots, ops, sizeof(slots));
		return slots[slot];
	};
	pm_callback cb = read(pm_first_table(dev));
	if (!cb)
		cb = read(pm_driver_table(dev));
	return cb;
}

const char *pm_event_verb(u32 event)
{
	switch (event) {
	case PM_EVENT_FREEZE:
		return "freeze";
	case PM_EVENT_SUSPEND:
		return "suspend";
	case PM_EVENT_HIBERNATE:
		return "hibernate";
	case PM_EVENT_QUIESCE:
		return "quiesce";
	case PM_EVENT_RESUME:
		return "resume";
	case PM_EVENT_THAW:
		return "thaw";
	case PM_EVENT_RESTORE:
		return "restore";
	case PM_EVENT_RECOVER:
		return "recover";
	case PM_EVENT_POWEROFF:
		return "poweroff";
	default:
		return "(unknown PM event)";
	}
}

int pm_domain_attach_device(device *, bool)
{
	return 0; /* no power-domain providers are built in */
}

void pm_domain_detach_device(device *dev, bool power_off)
{
	if (dev->pm_domain && dev->pm_domain->detach)
		dev->pm_domain->detach(dev, power_off);
}

// Sets or, with null, clears the device's domain. Setting one on a bound device warns but still
// takes effect. The callbacks are checked again because the domain's table counts towards the
// no-callbacks flag.
void pm_domain_set_for_device(device *dev, pm_domain_record *domain)
{
	if (dev->pm_domain == domain)
		return;
	WARN(domain && dev->driver, "PM domains can only be changed for unbound devices\n");
	dev->pm_domain = domain;
	pm_callbacks_recheck(dev);
}

namespace
{
// Calls the member named by slot in the driver's table. A missing driver, table or callback is
// success, so a bus can use these functions for drivers without power management.
int forward(device *dev, int (*dev_pm_operations::*slot)(device *))
{
	const dev_pm_operations *ops = pm_driver_table(dev);
	if (!ops || !(ops->*slot))
		return 0;
	return (ops->*slot)(dev);
}
} // namespace

int pm_driver_runtime_suspend(device *dev)
{
	return forward(dev, &dev_pm_operations::runtime_suspend);
}

int pm_driver_runtime_resume(device *dev)
{
	return forward(dev, &dev_pm_operations::runtime_resume);
}

int pm_driver_suspend(device *dev)
{
	return forward(dev, &dev_pm_operations::suspend);
}

int pm_driver_resume(device *dev)
{
	return forward(dev, &dev_pm_operations::resume);
}

void pm_callbacks_recheck(device *dev)
{
	// True when no layer has a sleep callback. The older suspend and resume members of bus and
	// driver count as well, so a driver with just those keeps the flag clear.
	bool none = (!dev->bus ||
		     (pm_table_empty(dev->bus->pm) && !dev->bus->suspend && !dev->bus->resume)) &&
		    (!dev->cls || pm_table_empty(dev->cls->pm)) &&
		    (!dev->type || pm_table_empty(dev->type->pm)) &&
		    (!dev->pm_domain || pm_table_empty(&dev->pm_domain->ops)) &&
		    (!dev->driver || (pm_table_empty(dev->driver->pm) && !dev->driver->suspend &&
				      !dev->driver->resume));
	// Changing one bit reads and rewrites the whole flags field, so it is done under the lock.
	unsigned long flags = pm_lock_irqsave(dev);
	if (none)
		dev->power.sleep_flags |= DEV_PM_NO_SLEEP_CALLBACKS;
	else
		dev->power.sleep_flags &= u8(~DEV_PM_NO_SLEEP_CALLBACKS);
	pm_unlock_irqrestore(dev, flags);
}

void pm_sleep_state_init(device *dev)
{
	dev->power.flags &= ~(DEV_PM_PREPARED | DEV_PM_SLEEP_SUSPENDED | DEV_PM_NOIRQ_SUSPENDED |
			      DEV_PM_LATE_SUSPENDED);
	completion_init(&dev->power.sleep_done);
	// Starts out completed, so that waiting for a device that has not begun to sleep returns at
	// once.
	complete_all(&dev->power.sleep_done);
	dev->power.wakeup = nullptr;
	INIT_LIST_HEAD(&dev->power.sleep_link);
}

void device_pm_init(device *dev)
{
	// The early part runs once, so a second call keeps an existing qos_record, while the sleep and
	// runtime state are set up anew each time.
	if (!(dev->power.flags & DEV_PM_EARLY_DONE)) {
		dev->power.qos_record = nullptr;
		dev->power.flags |= DEV_PM_EARLY_DONE;
	}
	pm_sleep_state_init(dev);
	pm_rt_init(dev);
}

} // extern "C"
