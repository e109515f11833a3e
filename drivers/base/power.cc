/*
 * The device's power bookkeeping in least form: the sleep state set up at
 * initialisation, runtime power management left disabled, the list of all
 * devices in the order the sleep phases walk them, and an empty "power"
 * directory. No wakeup source exists, so no wakeup event is ever pending.
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/errno.h>
#include <norva/preempt.h>

#include "base.h"
#include "links_internal.h"

extern "C" {

LIST_HEAD(dpm_all_devices);

/* No power files yet: the list is empty, so the directory is too. */
constinit sysfs_attribute *device_power_attrs[] = {nullptr};

constinit const sysfs_attribute_group device_power_group = {
    .name = "power",
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = device_power_attrs,
    .bin_attrs = nullptr,
};

void pm_sleep_state_init(device *dev)
{
	dev->power.flags &= ~((1u << 28) | (1u << 27) | (1u << 26) | (1u << 25));
	completion_init(&dev->power.sleep_done);
	complete_all(&dev->power.sleep_done);
	dev->power.wakeup = nullptr;
	INIT_LIST_HEAD(&dev->power.sleep_link);
}

void pm_rt_init(device *dev)
{
	/* Disabled once: every runtime request answers -EACCES. */
	dev->power.runtime_status = RPM_SUSPENDED;
	dev->power.runtime_flags = 1u << 29;
	dev->power.usage_refs = 0;
	dev->power.autosuspend_delay_ms = -1;
}

void dpm_list_add(device *dev)
{
	if (dev->power.flags & DEV_PM_EXCLUDED)
		return;
	preempt_disable();
	list_add_tail(&dev->power.sleep_link, &dpm_all_devices);
	dev->power.flags |= DEV_PM_ON_SLEEP_LIST;
	preempt_enable();
	pm_callbacks_recheck(dev);
}

void dpm_list_remove(device *dev)
{
	preempt_disable();
	list_del_init(&dev->power.sleep_link);
	dev->power.flags &= ~DEV_PM_ON_SLEEP_LIST;
	preempt_enable();
	pm_callbacks_recheck(dev);
}

/*
 * Runtime power management of linked devices. It stays disabled, so a
 * resume gives its disabled answer; only the counts the links keep are
 * real, so that what the full form takes over adds up.
 */
int pm_runtime_resume_with_flags(device *dev, int flags)
{
	if (flags & PM_RT_TAKE_USAGE)
		__atomic_fetch_add(&dev->power.usage_refs, 1u, __ATOMIC_RELAXED);
	return -EACCES;
}

void pm_rt_usage_drop(device *dev)
{
	u32 refs = __atomic_load_n(&dev->power.usage_refs, __ATOMIC_RELAXED);
	if (refs)
		__atomic_store_n(&dev->power.usage_refs, refs - 1, __ATOMIC_RELAXED);
}

void pm_rt_usage_put(device *dev, int)
{
	/* No idle check can suspend a disabled device: the count is all there is. */
	pm_rt_usage_drop(dev);
}

void pm_rt_link_added(device *consumer)
{
	unsigned long irq = arch_local_irq_save();
	consumer->power.supplier_links++;
	arch_local_irq_restore(irq);
}

void pm_rt_release_supplier(device_link *link)
{
	device *sup = link->supplier;
	while (refcount_read(&link->rpm_active) > 1 &&
	       __atomic_load_n(&sup->power.usage_refs, __ATOMIC_RELAXED)) {
		refcount_set(&link->rpm_active, int(refcount_read(&link->rpm_active)) - 1);
		pm_rt_usage_drop(sup);
	}
}

void pm_rt_link_dropped(device_link *link)
{
	if (!(link->flags & link_pm_runtime))
		return;
	unsigned long irq = arch_local_irq_save();
	bool was_zero = link->consumer->power.supplier_links == 0;
	if (!was_zero)
		link->consumer->power.supplier_links--;
	arch_local_irq_restore(irq);
	WARN_ON(was_zero);
	pm_rt_release_supplier(link);
}

void pm_rt_suppliers_get_all(device *dev)
{
	int idx = devlink_read_lock();
	device_link *link;
	links_each(link, &dev->supplier_links, device_link, consumer_node)
	{
		if (link->flags & link_pm_runtime) {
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
			pm_rt_usage_put(link->supplier, PM_RT_ASYNC);
		}
	}
	devlink_read_unlock(idx);
}

bool pm_wakeup_check_pending(void)
{
	return false;
}

namespace
{
bool pm_table_empty(const dev_pm_operations *ops)
{
	return !ops || !(ops->prepare || ops->suspend || ops->suspend_late || ops->suspend_noirq ||
			 ops->resume_noirq || ops->resume_early || ops->resume || ops->complete);
}
} // namespace

void pm_callbacks_recheck(device *dev)
{
	bool none = (!dev->bus ||
		     (pm_table_empty(dev->bus->pm) && !dev->bus->suspend && !dev->bus->resume)) &&
		    (!dev->cls || pm_table_empty(dev->cls->pm)) &&
		    (!dev->type || pm_table_empty(dev->type->pm)) &&
		    (!dev->pm_domain || pm_table_empty(&dev->pm_domain->ops)) &&
		    (!dev->driver || (pm_table_empty(dev->driver->pm) && !dev->driver->suspend &&
				      !dev->driver->resume));
	unsigned long irq = arch_local_irq_save();
	if (none)
		dev->power.sleep_flags |= DEV_PM_NO_SLEEP_CALLBACKS;
	else
		dev->power.sleep_flags &= u8(~DEV_PM_NO_SLEEP_CALLBACKS);
	arch_local_irq_restore(irq);
}

int device_power_add(device *dev)
{
	if (dev->power.flags & DEV_PM_EXCLUDED)
		return 0;
	return sysfs_create_group(&dev->object, &device_power_group);
}

void device_power_remove(device *dev)
{
	sysfs_remove_group(&dev->object, &device_power_group);
}

} // extern "C"
