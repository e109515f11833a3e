/*
 * Runtime power references of USB devices and interfaces and the system
 * sleep steps of the device type. Until devices can be suspended on their
 * ports, a reference is the driver model's runtime usage reference of the
 * device (taken with a resume, dropped with an idle request), and system
 * sleep runs the bound device driver's own suspend and resume.
 */
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/pm_runtime.h>
#include <norva/usb.h>
#include <norva/usb_pm.h>

#include "usb_internal.h"

namespace
{

int resume_and_hold(device *dev, int flags)
{
	int err = pm_runtime_resume_with_flags(dev, PM_RT_TAKE_USAGE | flags);
	if (err < 0) {
		pm_rt_usage_put(dev);
		return err;
	}
	return 0;
}

} // namespace

extern "C" {

int usb_device_autoresume(usb_device *udev)
{
	return resume_and_hold(&udev->dev, 0);
}

void usb_device_autosuspend(usb_device *udev)
{
	(void)__pm_runtime_idle(&udev->dev, PM_RT_TAKE_USAGE);
}

void usb_note_last_busy(usb_device *udev)
{
	pm_runtime_mark_busy(&udev->dev);
}

int usb_autopm_get_interface(usb_interface *intf)
{
	return resume_and_hold(&intf->dev, 0);
}

int usb_autopm_get_interface_async(usb_interface *intf)
{
	return resume_and_hold(&intf->dev, PM_RT_ASYNC);
}

void usb_autopm_get_interface_no_resume(usb_interface *intf)
{
	pm_rt_usage_get(&intf->dev);
}

void usb_autopm_put_interface(usb_interface *intf)
{
	(void)__pm_runtime_idle(&intf->dev, PM_RT_TAKE_USAGE);
}

void usb_autopm_put_interface_async(usb_interface *intf)
{
	(void)__pm_runtime_idle(&intf->dev, PM_RT_TAKE_USAGE | PM_RT_ASYNC);
}

void usb_autopm_put_interface_no_suspend(usb_interface *intf)
{
	pm_rt_usage_put(&intf->dev);
}

void usb_enable_autosuspend(usb_device *udev)
{
	pm_runtime_allow(&udev->dev);
}

void usb_disable_autosuspend(usb_device *udev)
{
	pm_runtime_forbid(&udev->dev);
}

int usb_system_suspend(usb_device *udev, u32 message)
{
	driver *drv = udev->dev.driver;
	if (!drv || !usb_is_device_driver(drv))
		return 0;
	usb_whole_device_driver *udrv = to_usb_whole_device_driver(drv);
	return udrv->suspend ? udrv->suspend(udev, message) : 0;
}

int usb_system_resume(usb_device *udev, u32 message)
{
	driver *drv = udev->dev.driver;
	if (!drv || !usb_is_device_driver(drv))
		return 0;
	usb_whole_device_driver *udrv = to_usb_whole_device_driver(drv);
	return udrv->resume ? udrv->resume(udev, message) : 0;
}

void usb_system_resume_complete(usb_device *) {}

} // extern "C"
