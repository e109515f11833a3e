/*
 * The hub driver's and enumeration's services to the rest of the USB core:
 * the device-state setter, the hub-work kick, port children and claims,
 * registration of an enumerated device (or a root hub) and its teardown,
 * and the locks shared with the port code.
 */
#pragma once

#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/rwsem.h>
#include <norva/workqueue.h>
#include <norva/spinlock.h>
#include <norva/usb.h>

/*
 * The transaction translator of a high-speed hub: full- and low-speed
 * devices below it point here, and the high-speed controller reads it
 * when it schedules split transactions.
 */
struct usb_transaction_translator {
	usb_device *hub; /* none when the hub has no translator */
	bool multi;      /* one per port */
	u32 think_time_ns;
	void *hc_private;
	spinlock lock;
	list_head clear_list;
	work_item clear_work;
};

extern "C" {
/* Held for reading across root-port resets; written around the
 * high-speed controller's routing switch. */
extern rwsem usb_port_reset_rwsem;
/* Asks the hub of a failed split transaction to clear its translator's
 * buffer: 0 or -ENOMEM (interrupt context allowed). */
[[nodiscard]] int usb_hub_request_tt_clear(urb *u);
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
/* Port claims of user programs: 0 or -ENODEV, -EINVAL, -EBUSY (-ENOENT on release). */
[[nodiscard]] int usb_hub_claim_port(usb_device *hub, unsigned port, void *owner);
[[nodiscard]] int usb_hub_release_port(usb_device *hub, unsigned port, void *owner);
void usb_hub_unclaim_owner_ports(usb_device *hub, void *owner);
/* Logically removes a device until its port sees a physical change. */
[[nodiscard]] int usb_hub_remove_device(usb_device *udev);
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
int usb_device_enable_ltm(usb_device *udev);
[[nodiscard]] int usb_device_disable_ltm(usb_device *udev);
/* USB 2 hardware link power management through the controller's hook. */
int usb_usb2_lpm_enable(usb_device *udev);
int usb_usb2_lpm_disable(usb_device *udev);

/* Suspends or resumes a device through its upstream port: 0 or an error. */
[[nodiscard]] int usb_device_port_suspend(usb_device *udev, u32 message);
[[nodiscard]] int usb_device_port_resume(usb_device *udev, u32 message);
/* Clears remote wakeup on a device (SuperSpeed: on its first function). */
int usb_device_disable_remote_wakeup(usb_device *udev);
/* The device's own armed wakeup (0 or 1) plus a hub's wakeup-enabled descendants. */
unsigned usb_count_wakeup_descendants(usb_device *udev);
/* Notes that a root hub lost power: everything below it is reset-resumed. */
void usb_root_hub_power_lost(usb_device *rhdev);
/* Disables the device's upstream port. */
void usb_device_port_disable(usb_device *udev);

/* Registers an enumerated device or a root hub: 0 or an error. */
[[nodiscard]] int usb_device_admit(usb_device *udev);
/* Authorizes a device (resumed and configured): 0 or the resume's error; and back. */
[[nodiscard]] int usb_device_grant_authorization(usb_device *udev);
int usb_device_revoke_authorization(usb_device *udev);
/* Resets a device in place and restores its configuration: 0 or an error. */
[[nodiscard]] int usb_reset_device(usb_device *udev);
/* Queues a reset of the interface's device (the reset runs on "events"). */
void usb_queue_reset_device(usb_interface *intf);
/* Tears down the device a port's child pointer (or a bus's root-hub pointer) holds. */
void usb_device_teardown(usb_device **slot);
}
