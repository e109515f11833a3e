/*
 * The runtime power-management test kernel (kimage-rpm): at the last
 * initialisation level it creates the faux device "rpmtest" with runtime
 * callbacks that count their calls (shown by its file "calls"), takes it
 * into power management with its power files, autosuspend on at 100 ms,
 * runtime power management enabled and wakeup enabled; a write to its file
 * "event" reports a 100 ms wakeup event. /init (tests/runtime_pm) checks
 * it through its files.
 */
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/faux.h>
#include <norva/init.h>
#include <norva/pm_runtime.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/sysfs.h>

#include "../../drivers/base/base.h"
#include "../../drivers/base/power/power_internal.h"

namespace
{

constinit unsigned suspends = 0, resumes = 0, idles = 0;

int rpmtest_suspend(device *)
{
	suspends++;
	return 0;
}

int rpmtest_resume(device *)
{
	resumes++;
	return 0;
}

int rpmtest_idle(device *)
{
	idles++;
	return 0;
}

constinit const dev_pm_operations rpmtest_pm = {
    .prepare = nullptr,
    .complete = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .freeze = nullptr,
    .thaw = nullptr,
    .poweroff = nullptr,
    .restore = nullptr,
    .suspend_late = nullptr,
    .resume_early = nullptr,
    .freeze_late = nullptr,
    .thaw_early = nullptr,
    .poweroff_late = nullptr,
    .restore_early = nullptr,
    .suspend_noirq = nullptr,
    .resume_noirq = nullptr,
    .freeze_noirq = nullptr,
    .thaw_noirq = nullptr,
    .poweroff_noirq = nullptr,
    .restore_noirq = nullptr,
    .runtime_suspend = rpmtest_suspend,
    .runtime_resume = rpmtest_resume,
    .runtime_idle = rpmtest_idle,
};

constinit const device_type rpmtest_type = {
    .name = "rpmtest",
    .groups = nullptr,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = nullptr,
    .pm = &rpmtest_pm,
    .lock_parent = 0,
};

ssize_t calls_show(device *, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "suspend %u resume %u idle %u\n", suspends, resumes, idles);
}

ssize_t event_store(device *dev, device_attr_file *, const char *, size_t n)
{
	pm_wakeup_dev_event(dev, 100, false);
	return ssize_t(n);
}

constinit device_attr_file calls_file = {{"calls", 0444}, calls_show, nullptr};
constinit device_attr_file event_file = {{"event", 0200}, nullptr, event_store};
constinit sysfs_attribute *rpmtest_attrs[] = {&calls_file.attr, &event_file.attr, nullptr};
constinit const sysfs_attribute_group rpmtest_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = rpmtest_attrs,
    .bin_attrs = nullptr,
};
constinit const sysfs_attribute_group *const rpmtest_groups[] = {&rpmtest_group, nullptr};

int rpmtest_start(void)
{
	faux_device *fdev =
	    faux_device_create_with_groups("rpmtest", nullptr, nullptr, rpmtest_groups);
	if (!fdev) {
		pr_err("rpmtest: no device\n");
		return -ENODEV;
	}
	device *dev = &fdev->dev;
	/* A faux device takes no part in power management: this one does. */
	dev->type = &rpmtest_type;
	dev->power.flags &= ~DEV_PM_EXCLUDED;
	dev->power.flags |= DEV_PM_WAKE_CAPABLE;
	rpm_set_flag(dev, RPM_NO_CALLBACKS, false);
	dpm_list_add(dev);
	int err = power_sysfs_add(dev);
	if (!err)
		err = device_wakeup_enable(dev);
	if (err) {
		pr_err("rpmtest: power set-up failed: %d\n", err);
		return err;
	}
	pm_runtime_set_autosuspend_delay(dev, 100);
	pm_runtime_set_use_autosuspend(dev, true);
	err = pm_runtime_set_status_checked(dev, RPM_ACTIVE);
	if (err) {
		pr_err("rpmtest: status: %d\n", err);
		return err;
	}
	pm_runtime_enable(dev);
	pm_runtime_mark_busy(dev);
	(void)__pm_runtime_suspend(dev, PM_RT_AUTO | PM_RT_ASYNC);
	pr_info("rpmtest: ready\n");
	return 0;
}
late_initcall(rpmtest_start);

} // namespace
