/*
 * The hub driver's and enumeration's services to the rest of the USB core:
 * the device-state setter, the hub-work kick, port children and claims,
 * registration of an enumerated device (or a root hub) and its teardown,
 * and the locks shared with the port code.
 */
#pragma once

#include <norva/mutex.h>
#include <norva/spinlock.h>
#include <norva/usb.h>

extern "C" {
/* Guards every device's state and the child pointers of ports (interrupts off). */
extern spinlock usb_device_state_lock;
/* Guards root hubs, ports, peers and the links of shared controllers. */
extern mutex usb_port_peer_lock;

/* The only way device states change. */
void usb_device_state_set(usb_device *udev, u32 new_state);
/* Queues the hub's event work when the device is a bound hub. */
void usb_hub_kick(usb_device *udev);
/* The child of a hub port (1 ... port count), or none. */
usb_device *usb_hub_port_child(usb_device *hub, unsigned port);
/* Whether the device's port is claimed by a user process. */
bool usb_device_port_owned(const usb_device *udev);
/* Sets the DeviceRemovable bits of hard-wired ports in a hub descriptor. */
void usb_hub_mark_removable_ports(usb_device *hub, u8 *descriptor);
/* Resumes a device that signalled remote wakeup. */
[[nodiscard]] int usb_device_remote_wakeup(usb_device *udev);

/* Records whether the device can do link power management (from its BOS set). */
void usb_device_lpm_capable_check(usb_device *udev);
/*
 * USB 3 link power management and latency tolerance messaging of a device:
 * off (0 or an error) and on again; the _with_lock forms take the
 * controller's bandwidth lock.
 */
[[nodiscard]] int usb_lpm_turn_off(usb_device *udev);
void usb_lpm_turn_on(usb_device *udev);
[[nodiscard]] int usb_lpm_turn_off_with_lock(usb_device *udev);
void usb_lpm_turn_on_with_lock(usb_device *udev);
void usb_device_enable_ltm(usb_device *udev);
void usb_device_disable_ltm(usb_device *udev);

/* Suspends or resumes a device through its upstream port: 0 or an error. */
[[nodiscard]] int usb_device_port_suspend(usb_device *udev, u32 message);
[[nodiscard]] int usb_device_port_resume(usb_device *udev, u32 message);

/* Registers an enumerated device or a root hub: 0 or an error. */
[[nodiscard]] int usb_device_admit(usb_device *udev);
/* Resets a device in place and restores its configuration: 0 or an error. */
[[nodiscard]] int usb_reset_device(usb_device *udev);
/* Tears down the device a port's child pointer (or a bus's root-hub pointer) holds. */
void usb_device_teardown(usb_device **slot);
}
