/*
 * The device-state setter every state change goes through, with the
 * port records that mirror it.
 */
#include <norva/device.h>
#include <norva/dev_number.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/pm_runtime.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>
#include <norva/usb_pm.h>

#include "hub_internal.h"
#include "usb_internal.h"

extern "C" {
// Guards the device states, and in the hub driver also the clearing of port_count and the
// interface's hub pointer, so a walk down the tree does not meet a hub whose ports are being
// freed.
constinit DEFINE_SPINLOCK(usb_device_state_lock);
constinit mutex usb_port_peer_lock = MUTEX_INIT(usb_port_peer_lock);
}

namespace
{

void hub_update_port_state(usb_device *udev)
{
	if (!udev->parent)
		return;
	usb_hub *hub = usb_hub_of_device(udev->parent);
	if (hub && hub->ports[udev->port - 1])
		usb_port_state_update(hub->ports[udev->port - 1], udev->state);
}

/* Marks a device and everything below it not attached, children first. */
void hub_mark_subtree_notattached(usb_device *udev)
{
	usb_hub *hub = usb_hub_of_device(udev);
	if (hub)
		for (unsigned p = 0; p < unsigned(udev->port_count); p++)
			if (hub->ports[p] && hub->ports[p]->child)
				hub_mark_subtree_notattached(hub->ports[p]->child);
	// A suspended device has its suspend time added in already; taking off the present time closes
	// the sum as a resume would.
	if (udev->state == USB_DEV_STATE_SUSPENDED)
		udev->active_duration -= u32(jiffies);
	udev->state = USB_DEV_STATE_NOT_ATTACHED;
	hub_update_port_state(udev);
}

} // namespace

extern "C" {

void usb_device_state_set(usb_device *udev, u32 new_state)
{
	// -1 leaves the wakeup setting alone, as for root hubs and for moves into or out of suspend.
	int wakeup = -1;
	unsigned long flags;
	spin_lock_irqsave(&usb_device_state_lock, flags);
	if (udev->state == USB_DEV_STATE_NOT_ATTACHED) {
		/* Final. */
	} else if (new_state != USB_DEV_STATE_NOT_ATTACHED) {
		if (udev->parent) {
			if (udev->state == USB_DEV_STATE_SUSPENDED ||
			    new_state == USB_DEV_STATE_SUSPENDED)
				; /* no change */
			else if (new_state == USB_DEV_STATE_CONFIGURED)
				wakeup = (udev->quirks & USB_QK_IGNORE_REMOTE_WAKEUP)
					     ? 0
					     : (udev->active_config->desc.bmAttributes & 0x20) != 0;
			else
				wakeup = 0;
		}
		// Sums the time spent awake: resuming at jiffies 1500 subtracts 1500, suspending at 2000
		// adds 2000, a gain of 500. Unsigned wraparound cancels out.
		if (udev->state == USB_DEV_STATE_SUSPENDED && new_state != USB_DEV_STATE_SUSPENDED)
			udev->active_duration -= u32(jiffies);
		else if (new_state == USB_DEV_STATE_SUSPENDED &&
			 udev->state != USB_DEV_STATE_SUSPENDED)
			udev->active_duration += u32(jiffies);
		udev->state = new_state;
		hub_update_port_state(udev);
	} else {
		// Devices below a lost hub are lost with it, so the whole subtree changes under one hold
		// of the lock.
		hub_mark_subtree_notattached(udev);
	}
	spin_unlock_irqrestore(&usb_device_state_lock, flags);
	// Applied after the spinlock is dropped, since changing the wakeup capability may sleep.
	if (wakeup >= 0)
		device_set_wakeup_capable(&udev->dev, wakeup);
}

} // extern "C"
