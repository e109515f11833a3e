/*
 * Runtime and system-sleep power management of USB devices: when a device
 * may autosuspend, the suspend and resume of a device together with its
 * interfaces (the device itself through its driver, normally the generic
 * one, which suspends its upstream port or its bus), the references by
 * which interface drivers keep a device awake, and the system-sleep steps
 * of the device type.
 */
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/pm_runtime.h>
#include <norva/pm_sleep.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>
#include <norva/usb_pm.h>

#include "usb_internal.h"

namespace
{

// Takes a usage count and resumes the device. On error the count is dropped again, so callers owe
// a put after success alone.
int resume_and_hold(device *dev, int flags)
{
	int err = pm_runtime_resume_with_flags(dev, PM_RT_TAKE_USAGE | flags);
	// An asynchronous resume that is already under way is a success: the count is held and the
	// device will wake up. For a synchronous call the same code is an error.
	if (err < 0 && !((flags & PM_RT_ASYNC) && err == -EINPROGRESS)) {
		pm_rt_usage_put(dev);
		return err;
	}
	return 0;
}

// An interface that is still being bound or unbound yields null, so its driver is not called
// halfway through.
usb_driver *bound_driver(usb_interface *intf)
{
	if (intf->binding != USB_INTF_BOUND || !intf->dev.driver)
		return nullptr;
	return to_usb_driver(intf->dev.driver);
}

unsigned interface_count(const usb_device *udev)
{
	return udev->active_config ? udev->active_config->desc.bNumInterfaces : 0;
}

// Needs an active configuration and n below interface_count, which is 0 without one. The entry
// itself may be null, so callers check it.
usb_interface *interface_at(usb_device *udev, unsigned n)
{
	return udev->active_config->interfaces[n];
}

// A gone device, or an interface without a driver or a suspend method, counts as suspended and
// does not hold up the rest.
int interface_suspend(usb_device *udev, usb_interface *intf, u32 message)
{
	if (udev->state == USB_DEV_STATE_NOT_ATTACHED)
		return 0;
	usb_driver *drv = bound_driver(intf);
	if (!drv || !drv->suspend)
		return 0;
	return drv->suspend(intf, message);
}

/* Errors here are reported, never returned to the device's path. */
void interface_resume(usb_device *udev, usb_interface *intf, bool reset)
{
	if (!intf || udev->state == USB_DEV_STATE_NOT_ATTACHED ||
	    intf->binding == USB_INTF_UNBINDING)
		return;
	if (intf->binding == USB_INTF_UNBOUND) {
		// The return to altsetting 0 was put off until the device could be reached. During a
		// system sleep transition it waits further, and the flag stays set for a later resume.
		if (usb_interface_flag(intf, USB_INTF_NEEDS_ALTSETTING0) &&
		    !(intf->dev.power.flags & DEV_PM_PREPARED)) {
			(void)usb_set_interface(udev, intf->settings[0].desc.bInterfaceNumber, 0);
			usb_interface_flag_set(intf, USB_INTF_NEEDS_ALTSETTING0, false);
		}
		return;
	}
	if (usb_interface_flag(intf, USB_INTF_NEEDS_BINDING))
		return;
	usb_driver *drv = bound_driver(intf);
	if (!drv)
		return;
	if (reset) {
		if (!drv->reset_resume) {
			// The driver cannot cope with a device that lost its state. The mark keeps later
			// resumes away from it, and usb_system_resume and its complete step unbind and rebind
			// such interfaces.
			usb_interface_flag_set(intf, USB_INTF_NEEDS_BINDING, true);
			return;
		}
		int err = drv->reset_resume(intf);
		if (err)
			dev_err(&intf->dev, "%s error %d\n", "reset_resume", err);
	} else if (drv->resume) {
		int err = drv->resume(intf);
		if (err)
			dev_err(&intf->dev, "resume error %d\n", err);
	}
}

usb_whole_device_driver *device_driver_of(usb_device *udev)
{
	driver *drv = udev->dev.driver;
	if (!drv || !usb_is_device_driver(drv))
		return nullptr;
	return to_usb_whole_device_driver(drv);
}

int suspend_device(usb_device *udev, u32 message)
{
	usb_whole_device_driver *udrv = device_driver_of(udev);
	// Without a driver of its own the device is still suspended, by the generic one, but nobody
	// could handle a wakeup, so that is turned off.
	if (!udrv) {
		udrv = &usb_generic_device_driver;
		usb_device_flag_set(udev, USB_DEV_DO_REMOTE_WAKEUP, false);
	}
	// The device's own driver goes first and the generic suspend, which stops the port, comes
	// last. resume_device runs the two in the opposite order, so the driver finds a device that is
	// reachable.
	int status = udrv->suspend ? udrv->suspend(udev, message) : 0;
	if (status == 0 && udrv->generic_subclass)
		status = usb_generic_suspend(udev, message);
	return status;
}

int resume_device(usb_device *udev, u32 message)
{
	usb_whole_device_driver *udrv = device_driver_of(udev);
	if (!udrv)
		return -ENOTCONN;
	// In a system resume devices come back in parallel, so this waits for the companion
	// controller's root hub. A runtime resume skips it.
	if (!(message & USB_PM_EVENT_AUTO) && udev->parent && udev->bus->companion &&
	    udev->bus->companion->root_hub)
		(void)dpm_wait_for_device(&udev->bus->companion->root_hub->dev, &udev->dev);
	if (udev->quirks & USB_QK_RESET_RESUME)
		usb_device_flag_set(udev, USB_DEV_RESET_RESUME, true);
	int status = 0;
	if (udrv->generic_subclass)
		status = usb_generic_resume(udev, message);
	if (status == 0 && udrv->resume)
		status = udrv->resume(udev, message);
	return status;
}

} // namespace

extern "C" {

// Returns 0 if the device may autosuspend. It also records whether remote wakeup is needed, which
// usb_device_port_suspend reads later, so it has to run before the suspend.
int usb_autosuspend_allowed(usb_device *udev)
{
	if (udev->state == USB_DEV_STATE_NOT_ATTACHED)
		return -ENODEV;
	bool wake = false;
	for (unsigned n = 0; n < interface_count(udev); n++) {
		usb_interface *intf = interface_at(udev, n);
		// Interfaces without runtime management have no say, neither by usage count nor by wakeup
		// need.
		if (!intf || pm_rt_disabled(&intf->dev))
			continue;
		if (load_once(intf->dev.power.usage_refs) > 0)
			return -EBUSY;
		bool needs = usb_interface_flag(intf, USB_INTF_NEEDS_REMOTE_WAKEUP);
		wake |= needs;
		// Such a device is reset on each resume. Each interface therefore needs a driver with
		// reset_resume, and none may depend on remote wakeup.
		if (udev->quirks & USB_QK_RESET_RESUME) {
			usb_driver *drv = bound_driver(intf);
			if (!drv || !drv->reset_resume || needs)
				return -EOPNOTSUPP;
		}
	}
	if (wake && !(udev->dev.power.flags & DEV_PM_WAKE_CAPABLE))
		return -EOPNOTSUPP;
	usb_device_flag_set(udev, USB_DEV_DO_REMOTE_WAKEUP, wake);
	return 0;
}

int usb_suspend_device_and_interfaces(usb_device *udev, u32 message)
{
	if (udev->state == USB_DEV_STATE_NOT_ATTACHED || udev->state == USB_DEV_STATE_SUSPENDED)
		return 0;
	bool automatic = message & USB_PM_EVENT_AUTO;
	unsigned count = interface_count(udev);
	int status = 0;
	int failed = -1; /* the interface that refused, or -1 */
	// Interfaces are suspended from last to first and resumed from first to last.
	for (int n = int(count) - 1; n >= 0; n--) {
		usb_interface *intf = interface_at(udev, unsigned(n));
		if (!intf)
			continue;
		status = interface_suspend(udev, intf, message);
		if (status == 0)
			continue;
		// One refusal ends an automatic suspend, whereas a system sleep logs the error and goes on
		// to the next interface.
		if (automatic) {
			failed = n;
			break;
		}
		dev_err(&intf->dev, "suspend error %d\n", status);
		status = 0;
	}
	if (status == 0) {
		status = suspend_device(udev, message);
		// In a system sleep a failure counts for root hubs alone; other devices must not hold up
		// the system.
		if (udev->parent && !automatic)
			status = 0;
		// Asks whether the device still answers. If it does not, the interfaces are left
		// suspended, since their drivers could not reach it anyway.
		if (status && status != -EBUSY) {
			u16 devstatus;
			if (usb_read_status(udev, USB_REQTYPE_TO_DEVICE, USB_STATUS_KIND_STANDARD,
					    0, &devstatus)) {
				dev_err(&udev->dev, "Failed to suspend device, error %d\n", status);
				return status;
			}
		}
	}
	if (status) {
		// Wakes what was already suspended. With four interfaces and a refusal by number 1,
		// numbers 2 and 3 are resumed. If the device itself refused, `failed` is -1 and the loop
		// starts at 0.
		for (unsigned n = unsigned(failed + 1); n < count; n++)
			interface_resume(udev, interface_at(udev, n), false);
		return status;
	}
	// New transfers are shut out first and the pending ones flushed afterwards; in the other order
	// one could slip in behind the flush.
	usb_device_flag_set(udev, USB_DEV_CAN_SUBMIT, false);
	for (unsigned i = 0; i < 16; i++) {
		if (udev->ep_in[i])
			hcd_flush_endpoint(udev, udev->ep_in[i]);
		// An endpoint that serves both directions sits in both arrays and is flushed once.
		if (udev->ep_out[i] && udev->ep_out[i] != udev->ep_in[i])
			hcd_flush_endpoint(udev, udev->ep_out[i]);
	}
	return 0;
}

int usb_resume_device_and_interfaces(usb_device *udev, u32 message)
{
	if (udev->state == USB_DEV_STATE_NOT_ATTACHED)
		return -ENODEV;
	// Opened before the resume, which itself needs control transfers to the device.
	usb_device_flag_set(udev, USB_DEV_CAN_SUBMIT, true);
	int status = 0;
	if (udev->state == USB_DEV_STATE_SUSPENDED || usb_device_flag(udev, USB_DEV_RESET_RESUME))
		status = resume_device(udev, message);
	if (status == 0) {
		// Read after resume_device, because a resume that began as a normal one may have turned
		// into a reset-resume on the way.
		bool reset = usb_device_flag(udev, USB_DEV_RESET_RESUME);
		for (unsigned n = 0; n < interface_count(udev); n++)
			interface_resume(udev, interface_at(udev, n), reset);
	}
	usb_note_last_busy(udev);
	// Cleared after the interfaces have seen it. After a failure it stays, so the next attempt
	// resets again.
	if (status == 0)
		usb_device_flag_set(udev, USB_DEV_RESET_RESUME, false);
	return status;
}

int usb_device_runtime_idle(device *dev)
{
	usb_device *udev = to_usb_device(dev);
	if (usb_autosuspend_allowed(udev) == 0) {
		usb_note_last_busy(udev);
		(void)__pm_runtime_suspend(dev, PM_RT_ASYNC | PM_RT_AUTO);
	}
	// The suspend has been requested above with the autosuspend delay; returning 0 would let the
	// runtime core suspend the device by itself at once.
	return -EBUSY;
}

int usb_device_runtime_suspend(device *dev)
{
	usb_device *udev = to_usb_device(dev);
	// Checked again, since an interface may have come into use after the idle callback asked.
	if (usb_autosuspend_allowed(udev))
		return -EAGAIN;
	int status = usb_suspend_device_and_interfaces(udev, USB_PM_AUTO_SUSPEND);
	if (status == -EAGAIN || status == -EBUSY)
		usb_note_last_busy(udev);
	// Below a root hub any failure is reported as -EBUSY, a temporary condition, so that a later
	// attempt stays possible.
	if (status && udev->parent)
		status = -EBUSY;
	return status;
}

int usb_device_runtime_resume(device *dev)
{
	return usb_resume_device_and_interfaces(to_usb_device(dev), USB_PM_AUTO_RESUME);
}

int usb_device_autoresume(usb_device *udev)
{
	return resume_and_hold(&udev->dev, 0);
}

// Gives back the count of usb_device_autoresume. PM_RT_TAKE_USAGE takes a count in a resume call
// but returns one in a suspend or idle call, here and in the puts below.
void usb_device_autosuspend(usb_device *udev)
{
	usb_note_last_busy(udev);
	(void)__pm_runtime_suspend(&udev->dev, PM_RT_TAKE_USAGE | PM_RT_AUTO);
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

// Counts without waking anything, so the caller must not assume that the device is awake
// afterwards.
void usb_autopm_get_interface_no_resume(usb_interface *intf)
{
	usb_note_last_busy(usb_interface_device_of(intf));
	pm_rt_usage_get(&intf->dev);
}

void usb_autopm_put_interface(usb_interface *intf)
{
	usb_note_last_busy(usb_interface_device_of(intf));
	(void)__pm_runtime_idle(&intf->dev, PM_RT_TAKE_USAGE);
}

void usb_autopm_put_interface_async(usb_interface *intf)
{
	usb_note_last_busy(usb_interface_device_of(intf));
	(void)__pm_runtime_idle(&intf->dev, PM_RT_TAKE_USAGE | PM_RT_ASYNC);
}

/* The usage count never goes below zero (the runtime core's put stops there). */
void usb_autopm_put_interface_no_suspend(usb_interface *intf)
{
	usb_note_last_busy(usb_interface_device_of(intf));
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
	for (unsigned n = 0; n < interface_count(udev); n++) {
		usb_interface *intf = interface_at(udev, n);
		usb_driver *drv = intf ? bound_driver(intf) : nullptr;
		// A driver that lacks either method cannot be carried through a sleep, so it is unbound
		// before the device is suspended.
		if (drv && (!drv->suspend || !drv->resume))
			usb_force_unbind_interface(intf);
	}
	// While a hibernation image is made the device must not act as a wakeup source, whatever its
	// setting says.
	bool wake = (message == PM_EVENT_FREEZE || message == PM_EVENT_QUIESCE)
			? false
			: device_may_wakeup(&udev->dev);
	// The device already sleeps with the wrong wakeup setting. It is woken so that the suspend
	// below runs in full; on a suspended device that call would return at once and leave the
	// setting as it was.
	if (udev->dev.power.runtime_status == RPM_SUSPENDED &&
	    wake != usb_device_flag(udev, USB_DEV_DO_REMOTE_WAKEUP))
		(void)pm_runtime_resume_with_flags(&udev->dev, 0);
	usb_device_flag_set(udev, USB_DEV_DO_REMOTE_WAKEUP, wake);
	int status = usb_suspend_device_and_interfaces(udev, message);
	if (status == 0 && (udev->quirks & USB_QK_DISCONNECT_SUSPEND))
		usb_device_port_disable(udev);
	return status;
}

int usb_system_resume(usb_device *udev, u32 message)
{
	int status = usb_resume_device_and_interfaces(udev, message);
	if (status == 0) {
		// The runtime status may still say suspended from before the sleep. It can be corrected
		// while runtime management is disabled, hence the order of these three calls.
		pm_runtime_disable_with_check(&udev->dev, false);
		(void)pm_runtime_set_status_checked(&udev->dev, RPM_ACTIVE);
		pm_runtime_enable(&udev->dev);
		// Only the unbinding happens here; usb_system_resume_complete binds the marked interfaces
		// again at the end of the transition.
		if (udev->active_config)
			usb_unbind_marked(udev->active_config);
	}
	// A device that vanished during the sleep is not a failure of the system's resume.
	if (status == -ENODEV || status == -ESHUTDOWN)
		status = 0;
	return status;
}

void usb_system_resume_complete(usb_device *udev)
{
	if (udev->state != USB_DEV_STATE_NOT_ATTACHED && udev->active_config)
		usb_rebind_marked(udev->active_config);
}

} // extern "C"
