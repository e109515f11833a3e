/*
 * The device's power bookkeeping in least form: the sleep state set up at
 * initialisation, runtime power management left disabled, the list of all
 * devices in the order the sleep phases walk them, and an empty "power"
 * directory. No wakeup source exists, so no wakeup event is ever pending.
 */
#include <norva/device.h>
#include <norva/preempt.h>

#include "base.h"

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
