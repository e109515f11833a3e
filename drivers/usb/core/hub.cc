/*
 * What the rest of the USB core needs of the hub driver and of device
 * enumeration before either exists: the device-state setter, registration
 * of a device once its descriptor is known (root hubs are the only such
 * devices until external hubs are driven) and its teardown, and the hub
 * driver's start-up step. Hubs, ports and link power management arrive
 * with the hub driver; until then no device has a port of its own, so the
 * port calls below answer for a device without one.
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

#include "usb_internal.h"

extern "C" {
constinit DEFINE_SPINLOCK(usb_device_state_lock);
constinit mutex usb_port_peer_lock = MUTEX_INIT(usb_port_peer_lock);
}

namespace
{

/* The major of the per-device file nodes "bus/usb/%03d/%03d". */
constexpr u32 usb_device_major = 189;

/* Marks a device not attached; it has no children while hubs are not driven. */
void mark_not_attached(usb_device *udev)
{
	if (udev->state == USB_DEV_STATE_SUSPENDED)
		udev->active_duration -= u32(jiffies);
	udev->state = USB_DEV_STATE_NOT_ATTACHED;
}

void release_device_number(usb_device *udev)
{
	if (udev->number <= 0)
		return;
	unsigned n = unsigned(udev->number);
	udev->bus->address_map[n / 32] &= ~(1u << (n % 32));
	udev->number = -1;
}

void mix_strings(const usb_device *udev)
{
	const char *const strings[] = {udev->serial, udev->product, udev->manufacturer};
	for (const char *s : strings)
		if (s)
			random_add_device_data(s, KLIBC(strlen)(s));
}

} // namespace

extern "C" {

void usb_device_state_set(usb_device *udev, u32 new_state)
{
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
		if (udev->state == USB_DEV_STATE_SUSPENDED && new_state != USB_DEV_STATE_SUSPENDED)
			udev->active_duration -= u32(jiffies);
		else if (new_state == USB_DEV_STATE_SUSPENDED &&
			 udev->state != USB_DEV_STATE_SUSPENDED)
			udev->active_duration += u32(jiffies);
		udev->state = new_state;
	} else {
		mark_not_attached(udev);
	}
	spin_unlock_irqrestore(&usb_device_state_lock, flags);
	if (wakeup >= 0)
		device_set_wakeup_capable(&udev->dev, wakeup);
}

/* No hub is driven yet, so no device has hub work to kick. */
void usb_hub_kick(usb_device *) {}

usb_device *usb_hub_port_child(usb_device *, unsigned)
{
	return nullptr;
}

bool usb_device_port_owned(const usb_device *)
{
	return false;
}

void usb_hub_mark_removable_ports(usb_device *, u8 *) {}

int usb_device_remote_wakeup(usb_device *)
{
	return 0;
}

void usb_device_lpm_capable_check(usb_device *udev)
{
	usb_device_flag_set(udev, USB_DEV_LPM_CAPABLE, false);
}

int usb_lpm_turn_off(usb_device *)
{
	return 0;
}

void usb_lpm_turn_on(usb_device *) {}

int usb_lpm_turn_off_with_lock(usb_device *)
{
	return 0;
}

void usb_lpm_turn_on_with_lock(usb_device *) {}
void usb_device_enable_ltm(usb_device *) {}
void usb_device_disable_ltm(usb_device *) {}

int usb_device_port_suspend(usb_device *, u32)
{
	return 0;
}

int usb_device_port_resume(usb_device *, u32)
{
	return 0;
}

int usb_device_admit(usb_device *udev)
{
	const usb_device_desc &d = udev->descriptor;
	u16 release = le16_to_cpu(d.bcdDevice);
	dev_info(&udev->dev,
		 "New USB device found, idVendor=%04x, idProduct=%04x, bcdDevice=%2x.%02x\n",
		 le16_to_cpu(d.idVendor), le16_to_cpu(d.idProduct), release >> 8, release & 0xff);
	(void)pm_runtime_set_status_checked(&udev->dev, RPM_ACTIVE);
	pm_rt_usage_get(&udev->dev);
	pm_runtime_set_use_autosuspend(&udev->dev, true);
	pm_runtime_enable(&udev->dev);
	usb_disable_autosuspend(udev);
	int err = 0;
	if (!udev->configs) {
		err = usb_read_configurations(udev);
		if (err && err != -ENODEV) {
			dev_err(&udev->dev, "can't read configurations, error %d\n", err);
			goto fail;
		}
		err = 0;
	}
	udev->product = usb_string_dup(udev, d.iProduct);
	udev->manufacturer = usb_string_dup(udev, d.iManufacturer);
	udev->serial = usb_string_dup(udev, d.iSerialNumber);
	usb_add_interface_class_quirks(udev);
	udev->dev.devt =
	    dev_make(usb_device_major, u32((udev->bus->number - 1) * 128 + (udev->number - 1)));
	dev_info(&udev->dev, "New USB device strings: Mfr=%d, Product=%d, SerialNumber=%d\n",
		 d.iManufacturer, d.iProduct, d.iSerialNumber);
	if (udev->product)
		dev_info(&udev->dev, "%s: %s\n", "Product", udev->product);
	if (udev->manufacturer)
		dev_info(&udev->dev, "%s: %s\n", "Manufacturer", udev->manufacturer);
	if (udev->serial)
		dev_info(&udev->dev, "%s: %s\n", "SerialNumber", udev->serial);
	mix_strings(udev);
	err = device_add(&udev->dev);
	if (err) {
		dev_err(&udev->dev, "can't device_add, error %d\n", err);
		goto fail;
	}
	(void)usb_create_ep_device(&udev->dev, &udev->ep0, udev);
	pm_runtime_mark_busy(&udev->dev);
	(void)__pm_runtime_idle(&udev->dev, PM_RT_TAKE_USAGE | PM_RT_ASYNC);
	return 0;

fail:
	usb_device_state_set(udev, USB_DEV_STATE_NOT_ATTACHED);
	pm_runtime_disable_with_check(&udev->dev, true);
	pm_rt_set_suspended(&udev->dev);
	return err;
}

int usb_reset_device(usb_device *udev)
{
	if (udev->state == USB_DEV_STATE_NOT_ATTACHED)
		return -EINVAL;
	if (!udev->parent)
		return -EISDIR;
	/* Only devices below a driven hub have a port to reset. */
	return -ENODEV;
}

void usb_device_teardown(usb_device **slot)
{
	usb_device *udev = *slot;
	usb_device_state_set(udev, USB_DEV_STATE_NOT_ATTACHED);
	dev_info(&udev->dev, "USB disconnect, device number %d\n", udev->number);
	pm_runtime_flush_pending(&udev->dev);
	mutex_lock(&udev->dev.lock);
	usb_unconfigure_device(udev, false);
	hcd_sync_unlinks(udev);
	usb_remove_ep_device(&udev->ep0);
	mutex_unlock(&udev->dev.lock);
	device_del(&udev->dev);
	release_device_number(udev);
	unsigned long flags;
	spin_lock_irqsave(&usb_device_state_lock, flags);
	*slot = nullptr;
	spin_unlock_irqrestore(&usb_device_state_lock, flags);
	put_device(&udev->dev);
}

/* The hub driver's start-up step: nothing to register until hubs are driven. */
int usb_hub_start(void)
{
	return 0;
}

void usb_hub_stop(void) {}

} // extern "C"
