/*
 * The USB notifier chain and the generic device driver "usb", which binds
 * every ordinary USB device: it chooses a configuration and sets it (the
 * interfaces it creates are what interface drivers bind to), and it
 * suspends and resumes the device through its bus or upstream port.
 */
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/export.h>
#include <norva/kernel.h>
#include <norva/notifier.h>
#include <norva/printk.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>

#include "usb_internal.h"

extern "C" {
// Initialized at compile time, so listeners can register before any constructor has run. Callbacks
// of a blocking chain may sleep, so events must be sent from a context that may sleep too.
constinit notifier_chain_blocking usb_notifier_chain =
    NOTIFIER_CHAIN_BLOCKING_INIT(usb_notifier_chain);
}

namespace
{

const char *plural(int n)
{
	return n == 1 ? "" : "s";
}

// Carries the device into the driver walk and the answer out of it, since the callback gets a
// single untyped pointer.
struct wants_probe {
	usb_device *udev;
	bool taken;
};

// Callback of the walk in usb_generic_match: 0 goes on to the next driver, 1 stops the walk.
int other_driver_wants(driver *drv, void *data)
{
	auto *w = static_cast<wants_probe *>(data);
	// Interface drivers are on the same bus, and the conversion below is valid only for device
	// drivers.
	if (!usb_is_device_driver(drv))
		return 0;
	usb_whole_device_driver *udrv = to_usb_whole_device_driver(drv);
	// The generic driver is the one asking, so it must not count as another candidate for the
	// device.
	if (udrv == &usb_generic_device_driver)
		return 0;
	if (usb_device_driver_wants(w->udev, udrv)) {
		w->taken = true;
		return 1;
	}
	return 0;
}

/* The first interface's first setting of a configuration, or none. */
const usb_interface_desc *first_interface_of(const usb_host_configuration *config)
{
	// All three tests must pass before the first setting can be read. Callers have to handle null,
	// for instance for a configuration with no interfaces.
	if (!config->desc.bNumInterfaces || !config->caches[0] || !config->caches[0]->count)
		return nullptr;
	return &config->caches[0]->settings[0].desc;
}

} // namespace

extern "C" {

int usb_register_notify(notifier_entry *nb)
{
	return blocking_notifier_chain_register(&usb_notifier_chain, nb);
}

void usb_unregister_notify(notifier_entry *nb)
{
	(void)blocking_notifier_chain_unregister(&usb_notifier_chain, nb);
}

// Listeners receive an untyped pointer and must go by the event: a usb_device for device events, a
// usb_bus_part for bus events.
void usb_notify_device_added(usb_device *udev)
{
	blocking_notifier_call_chain(&usb_notifier_chain, USB_EVENT_DEVICE_ADD, udev);
}

void usb_notify_device_removed(usb_device *udev)
{
	blocking_notifier_call_chain(&usb_notifier_chain, USB_EVENT_DEVICE_REMOVE, udev);
}

void usb_notify_bus_added(usb_bus_part *bus)
{
	blocking_notifier_call_chain(&usb_notifier_chain, USB_EVENT_BUS_ADD, bus);
}

void usb_notify_bus_removed(usb_bus_part *bus)
{
	blocking_notifier_call_chain(&usb_notifier_chain, USB_EVENT_BUS_REMOVE, bus);
}

// Returns a bConfigurationValue, not an index, or -1 when there is nothing to set. A device whose
// port is owned gets 0, which usb_generic_probe passes on like any other value.
int usb_select_configuration(usb_device *udev)
{
	if (!udev->dev.driver)
		return -1;
	if (usb_device_port_owned(udev))
		return 0;
	if (usb_is_device_driver(udev->dev.driver)) {
		usb_whole_device_driver *drv = to_usb_whole_device_driver(udev->dev.driver);
		if (drv->choose_configuration) {
			int c = drv->choose_configuration(udev);
			// A negative answer from the driver is not an error; it hands the choice to the rules
			// below.
			if (c >= 0)
				return c;
		}
	}
	const usb_host_configuration *best = nullptr;
	int rejected = 0;
	unsigned count = udev->descriptor.bNumConfigurations;
	for (unsigned i = 0; i < count && udev->configs; i++) {
		const usb_host_configuration *c = &udev->configs[i];
		const usb_interface_desc *desc = first_interface_of(c);
		// Tested before the class, so a configuration over the power budget cannot become even the
		// fallback.
		if (usb_config_power_ma(udev, c) > udev->bus_current_ma) {
			rejected++;
			continue;
		}
		if (desc && desc->bInterfaceClass == USB_CLASSCODE_AUDIO) {
			if (desc->bInterfaceProtocol == 0x30) {
				best = c;
				break;
			}
			// Audio is kept as a fallback only in first position; a later audio configuration is
			// passed over, and a later class configuration replaces the first.
			if (i == 0)
				best = c;
			continue;
		}
		// These two combinations are remembered but the search goes on, so a later configuration
		// with a standard class still wins. With one configuration there is no alternative and the
		// ordinary rules apply.
		if (desc && i == 0 && count > 1 &&
		    ((desc->bInterfaceClass == USB_CLASSCODE_COMM &&
		      desc->bInterfaceSubClass == 2 && desc->bInterfaceProtocol == 0xff) ||
		     (desc->bInterfaceClass == USB_CLASSCODE_MISC &&
		      desc->bInterfaceSubClass == 1 && desc->bInterfaceProtocol == 1))) {
			best = c;
			continue;
		}
		// The first configuration with a class that is not vendor-specific ends the search. If the
		// device class itself is vendor-specific, this does not apply.
		if (c->desc.bNumInterfaces > 0 && desc &&
		    udev->descriptor.bDeviceClass != USB_CLASSCODE_VENDOR &&
		    desc->bInterfaceClass != USB_CLASSCODE_VENDOR) {
			best = c;
			break;
		}
		// Keeps the earliest remaining configuration, so vendor-specific ones at 1 and 2 give 1.
		if (!best)
			best = c;
	}
	if (rejected > 0)
		dev_info(&udev->dev,
			 "rejected %d configuration%s due to insufficient available bus power\n",
			 rejected, plural(rejected));
	if (best)
		return best->desc.bConfigurationValue;
	dev_warn(&udev->dev, "no configuration chosen from %d choice%s\n", int(count),
		 plural(int(count)));
	return -1;
}

bool usb_generic_match(usb_device *udev)
{
	// Set once another driver has declined the device. It has to come first, as the walk would
	// find that driver again.
	if (usb_device_flag(udev, USB_DEV_USE_GENERIC_DRIVER))
		return true;
	wants_probe w = {udev, false};
	(void)bus_iterate_drivers(&usbcore_bus_type, nullptr, &w, other_driver_wants);
	return !w.taken;
}

// Returns 0 whether or not a configuration was set, so the driver stays bound to an unauthorized
// or unconfigured device.
int usb_generic_probe(usb_device *udev)
{
	if (!usb_device_flag(udev, USB_DEV_AUTHORIZED)) {
		dev_info(&udev->dev, "Device is not authorized for usage\n");
	} else {
		int c = usb_select_configuration(udev);
		if (c >= 0) {
			int err = usb_set_configuration(udev, c);
			// -ENODEV means the device has gone, which is not worth an error message.
			if (err && err != -ENODEV)
				dev_err(&udev->dev, "can't set config #%d, error %d\n", c, err);
		}
	}
	// Sent after the configuration attempt, so listeners see its result.
	usb_notify_device_added(udev);
	return 0;
}

void usb_generic_disconnect(usb_device *udev)
{
	// Listeners are told first, while the configuration is still in place; then it is removed with
	// -1.
	usb_notify_device_removed(udev);
	if (udev->active_config)
		(void)usb_set_configuration(udev, -1);
}

int usb_generic_suspend(usb_device *udev, u32 message)
{
	// A device without a parent is a root hub, so the whole bus is suspended instead of a port.
	if (!udev->parent)
		return hcd_root_suspend(udev, message);
	// For these two hibernation steps, devices below SuperSpeed report success without their port
	// being suspended.
	if ((message == PM_EVENT_FREEZE || message == PM_EVENT_QUIESCE) &&
	    udev->speed < USB_SUPER_SPEED)
		return 0;
	return usb_device_port_suspend(udev, message);
}

int usb_generic_resume(usb_device *udev, u32 message)
{
	int err =
	    udev->parent ? usb_device_port_resume(udev, message) : hcd_root_resume(udev, message);
	// Waiters are woken only after a successful resume, since otherwise the device is still
	// unusable.
	if (!err)
		usbfs_wake_resumed(udev);
	return err;
}

// With no id table, binding is decided by the match function. The null choose_configuration leaves
// the choice to the rules in usb_select_configuration.
usb_whole_device_driver usb_generic_device_driver = {
    .name = "usb",
    .match = usb_generic_match,
    .probe = usb_generic_probe,
    .disconnect = usb_generic_disconnect,
    .suspend = usb_generic_suspend,
    .resume = usb_generic_resume,
    .choose_configuration = nullptr,
    .dev_groups = nullptr,
    .drv = {},
    .id_table = nullptr,
    .supports_autosuspend = 1,
    .generic_subclass = 0,
};

} // extern "C"

KERNEL_EXPORT(usb_register_notify);
KERNEL_EXPORT(usb_unregister_notify);
