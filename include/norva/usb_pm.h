/*
 * Runtime power management of USB devices and interfaces: the references
 * by which drivers keep a device awake, the core's own resume-and-hold and
 * release calls, and the system-sleep steps of the device type.
 */
#pragma once

#include <norva/usb.h>

extern "C" {
/* Interface references (they count on the interface, resume the device). */
[[nodiscard]] int usb_autopm_get_interface(usb_interface *intf);
[[nodiscard]] int usb_autopm_get_interface_async(usb_interface *intf);
void usb_autopm_get_interface_no_resume(usb_interface *intf);
void usb_autopm_put_interface(usb_interface *intf);
void usb_autopm_put_interface_async(usb_interface *intf);
void usb_autopm_put_interface_no_suspend(usb_interface *intf);
void usb_enable_autosuspend(usb_device *udev);
void usb_disable_autosuspend(usb_device *udev);

/* The core's own: resume with a usage reference (dropped on failure), and its release. */
[[nodiscard]] int usb_device_autoresume(usb_device *udev);
void usb_device_autosuspend(usb_device *udev);
void usb_note_last_busy(usb_device *udev);

/* Whether the device may autosuspend now: 0, -ENODEV, -EBUSY or -EOPNOTSUPP. */
[[nodiscard]] int usb_autosuspend_allowed(usb_device *udev);
/* A device with its interfaces (interfaces first on the way down). */
[[nodiscard]] int usb_suspend_device_and_interfaces(usb_device *udev, u32 message);
[[nodiscard]] int usb_resume_device_and_interfaces(usb_device *udev, u32 message);
/* The device type's runtime callbacks. */
int usb_device_runtime_idle(device *dev);
int usb_device_runtime_suspend(device *dev);
int usb_device_runtime_resume(device *dev);

/* System sleep of a device (the device type's callbacks). */
[[nodiscard]] int usb_system_suspend(usb_device *udev, u32 message);
[[nodiscard]] int usb_system_resume(usb_device *udev, u32 message);
void usb_system_resume_complete(usb_device *udev);
}
