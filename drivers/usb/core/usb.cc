/*
 * The USB device records: creation, naming, device types and their
 * release, reference counts, the lookup and endpoint helpers USB drivers
 * use, the core's parameters, and the start-up of the whole USB core.
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/mm_helpers.h>
#include <norva/moduleparam.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>
#include <norva/usb_pm.h>

#include "hub_internal.h"
#include "usb_internal.h"

extern "C" {
/* "usbcore.nousb": no USB at all (read-only, set on the command line). */
bool usbcore_nousb;
/* "usbcore.autosuspend": the idle delay, in seconds, of every device made afterwards. */
int usbcore_autosuspend = 2;
/* "usbcore.authorized_default": 0 none, 1 all, 2 devices on hard-wired ports only. */
int usbcore_authorized_default = 1;
usb_once_flags usb_warned;
}

namespace
{

/* No debug file system is built, so USB keeps no debug directory. */
constinit void *usb_debug_root = nullptr;

usb_interface_setting *first_setting(usb_interface *intf)
{
	return &intf->settings[0];
}

/* The uevent of a usb_device: its bus and device numbers. */
int usb_device_uevent(const device *dev, uevent_environment *env)
{
	const usb_device *udev = to_usb_device(dev);
	if (add_uevent_var(env, "BUSNUM=%03d", udev->bus->number))
		return -ENOMEM;
	if (add_uevent_var(env, "DEVNUM=%03d", udev->number))
		return -ENOMEM;
	return 0;
}

char *usb_device_devnode(const device *dev, u16 *, u32 *, u32 *)
{
	const usb_device *udev = to_usb_device(dev);
	return kasprintf(GFP_KERNEL, "bus/usb/%03d/%03d", udev->bus->number, udev->number);
}

void usb_device_release(device *dev)
{
	usb_device *udev = to_usb_device(dev);
	usb_hcd *hcd = usb_device_hcd(udev);
	usb_free_configurations(udev);
	usb_free_bos(udev);
	usb_put_hcd(hcd);
	kfree(udev->product);
	kfree(udev->manufacturer);
	kfree(udev->serial);
	kfree(udev);
}

int usb_device_pm_prepare(device *)
{
	return 0;
}

void usb_device_pm_complete(device *dev)
{
	usb_system_resume_complete(to_usb_device(dev));
}

int usb_device_pm_suspend(device *dev)
{
	return usb_system_suspend(to_usb_device(dev), PM_EVENT_SUSPEND);
}
int usb_device_pm_freeze(device *dev)
{
	return usb_system_suspend(to_usb_device(dev), PM_EVENT_FREEZE);
}
int usb_device_pm_poweroff(device *dev)
{
	return usb_system_suspend(to_usb_device(dev), PM_EVENT_HIBERNATE);
}
int usb_device_pm_resume(device *dev)
{
	return usb_system_resume(to_usb_device(dev), PM_EVENT_RESUME);
}
int usb_device_pm_thaw(device *dev)
{
	return usb_system_resume(to_usb_device(dev), PM_EVENT_THAW);
}
int usb_device_pm_restore(device *dev)
{
	return usb_system_resume(to_usb_device(dev), PM_EVENT_RESTORE);
}

constexpr dev_pm_operations usb_device_pm_ops = {
    .prepare = usb_device_pm_prepare,
    .complete = usb_device_pm_complete,
    .suspend = usb_device_pm_suspend,
    .resume = usb_device_pm_resume,
    .freeze = usb_device_pm_freeze,
    .thaw = usb_device_pm_thaw,
    .poweroff = usb_device_pm_poweroff,
    .restore = usb_device_pm_restore,
    .runtime_suspend = usb_device_runtime_suspend,
    .runtime_resume = usb_device_runtime_resume,
    .runtime_idle = usb_device_runtime_idle,
};

int usb_interface_uevent(const device *dev, uevent_environment *env)
{
	const usb_interface *intf = to_usb_interface(dev);
	const usb_device *udev = to_usb_device(intf->dev.parent);
	const usb_interface_desc &d = intf->cur_setting->desc;
	if (add_uevent_var(env, "INTERFACE=%d/%d/%d", d.bInterfaceClass, d.bInterfaceSubClass,
			   d.bInterfaceProtocol))
		return -ENOMEM;
	if (add_uevent_var(
		env, "MODALIAS=usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X",
		le16_to_cpu(udev->descriptor.idVendor), le16_to_cpu(udev->descriptor.idProduct),
		le16_to_cpu(udev->descriptor.bcdDevice), udev->descriptor.bDeviceClass,
		udev->descriptor.bDeviceSubClass, udev->descriptor.bDeviceProtocol,
		d.bInterfaceClass, d.bInterfaceSubClass, d.bInterfaceProtocol, d.bInterfaceNumber))
		return -ENOMEM;
	return 0;
}

void usb_interface_release(device *dev)
{
	usb_interface *intf = to_usb_interface(dev);
	usb_device *udev = usb_interface_device_of(intf);
	if (intf->settings)
		usb_interface_cache_release(usb_alt_cache_of(intf->settings));
	usb_put_dev(udev);
	kfree(intf);
}

/* Adds or removes the attribute files of each new USB device or interface. */
int usb_bus_notifier_call(notifier_entry *, unsigned long event, void *arg)
{
	device *dev = static_cast<device *>(arg);
	bool is_device = dev->type == &usb_device_type;
	bool is_interface = dev->type == &usb_interface_type;
	if (event == BUS_EVENT_ADD_DEVICE) {
		if (is_device)
			(void)usb_add_device_attribute_files(to_usb_device(dev));
		else if (is_interface)
			(void)usb_create_interface_string_file(to_usb_interface(dev));
	} else if (event == BUS_EVENT_DEL_DEVICE) {
		if (is_device)
			usb_remove_device_attribute_files(to_usb_device(dev));
		else if (is_interface)
			usb_remove_interface_string_file(to_usb_interface(dev));
	}
	return NOTIFIER_OK;
}

constinit notifier_entry usb_bus_nb = {.callback = usb_bus_notifier_call};

/*
 * Start-up steps of the class-device minors (class_minor.cc): major 180
 * and the "usbmisc" class (the device files are in devio.cc).
 */
int usb_major_start(void)
{
	return usb_class_major_register();
}
void usb_major_stop(void)
{
	usb_class_major_unregister();
}
int usb_misc_class_start(void)
{
	return class_register(&usb_misc_class);
}
void usb_misc_class_stop(void)
{
	class_unregister(&usb_misc_class);
}

/* The endpoints of a setting that fill the requested slots, first to last or last to first. */
int find_common_endpoints(usb_interface_setting *alt, bool reverse, usb_endpoint_desc **slots[4])
{
	for (int k = 0; k < 4; k++)
		if (slots[k])
			*slots[k] = nullptr;
	auto all_filled = [&] {
		for (int k = 0; k < 4; k++)
			if (slots[k] && !*slots[k])
				return false;
		return true;
	};
	if (all_filled())
		return 0;
	int n = alt->desc.bNumEndpoints;
	for (int i = 0; i < n; i++) {
		usb_endpoint_desc *epd = &alt->endpoints[reverse ? n - 1 - i : i].desc;
		int k;
		switch (usb_ep_type(epd)) {
		case USB_EP_BULK:
			k = usb_ep_is_in(epd) ? 0 : 1;
			break;
		case USB_EP_INTERRUPT:
			k = usb_ep_is_in(epd) ? 2 : 3;
			break;
		default:
			continue;
		}
		if (slots[k] && !*slots[k]) {
			*slots[k] = epd;
			if (all_filled())
				return 0;
		}
	}
	return -ENXIO;
}

bool check_endpoints(const usb_interface *intf, const u8 *addresses, unsigned type)
{
	const usb_interface_setting *alt = intf->cur_setting;
	for (; *addresses; addresses++) {
		bool found = false;
		for (unsigned i = 0; i < alt->desc.bNumEndpoints && !found; i++) {
			const usb_endpoint_desc *epd = &alt->endpoints[i].desc;
			found = epd->bEndpointAddress == *addresses && usb_ep_type(epd) == type;
		}
		if (!found)
			return false;
	}
	return true;
}

bool lock_for_reset_refused(usb_device *udev, const usb_interface *intf, int *err)
{
	if (udev->state == USB_DEV_STATE_NOT_ATTACHED)
		*err = -ENODEV;
	else if (udev->state == USB_DEV_STATE_SUSPENDED)
		*err = -EHOSTUNREACH;
	else if (intf && (intf->binding == USB_INTF_UNBOUND || intf->binding == USB_INTF_UNBINDING))
		*err = -EINTR;
	else
		return false;
	return true;
}

} // namespace

extern "C" {

const device_type usb_device_type = {
    .name = "usb_device",
    .groups = usb_device_groups,
    .uevent = usb_device_uevent,
    .devnode = usb_device_devnode,
    .release = usb_device_release,
    .pm = &usb_device_pm_ops,
};

const device_type usb_interface_type = {
    .name = "usb_interface",
    .groups = usb_interface_groups,
    .uevent = usb_interface_uevent,
    .release = usb_interface_release,
};

bool usb_disabled(void)
{
	return usbcore_nousb;
}

const char *usb_speed_string(u32 speed)
{
	static const char *const names[] = {"UNKNOWN",         "low-speed", "full-speed",
					    "high-speed",      "wireless",  "super-speed",
					    "super-speed-plus"};
	return speed < ARRAY_SIZE(names) ? names[speed] : names[0];
}

const char *usb_state_name(u32 state)
{
	static const char *const names[] = {"not attached", "attached",        "powered",
					    "reconnecting", "unauthenticated", "default",
					    "addressed",    "configured",      "suspended"};
	return state < ARRAY_SIZE(names) ? names[state] : "UNKNOWN";
}

usb_device *usb_device_create(usb_device *parent, usb_bus_part *bus, unsigned port)
{
	usb_hcd *hcd = bus_to_hcd(bus);
	auto *udev = static_cast<usb_device *>(kzalloc(sizeof(usb_device), GFP_KERNEL));
	if (!udev)
		return nullptr;
	if (!hcd_get(hcd)) {
		kfree(udev);
		return nullptr;
	}
	if (parent && hcd->driver->device_alloc && !hcd->driver->device_alloc(hcd, udev)) {
		usb_put_hcd(hcd);
		kfree(udev);
		return nullptr;
	}

	/* Set first: the release of a record refused below drops the controller reference. */
	udev->bus = bus;
	device_initialize(&udev->dev);
	udev->dev.bus = &usbcore_bus_type;
	udev->dev.type = &usb_device_type;
	udev->state = USB_DEV_STATE_ATTACHED;
	udev->lpm_disable_count = 1;
	atomic_set(&udev->urb_count, 0);
	INIT_LIST_HEAD(&udev->ep0.urbs);
	INIT_LIST_HEAD(&udev->open_files);
	udev->ep0.desc.bLength = USB_EP_DESC_SIZE;
	udev->ep0.desc.bDescriptorType = USB_DESC_ENDPOINT;
	usb_enable_ep(udev, &udev->ep0, false);
	usb_device_flag_set(udev, USB_DEV_CAN_SUBMIT, true);

	int err;
	if (!parent) {
		strcpy(udev->path, "0");
		udev->route = 0;
		udev->dev.parent = bus->controller;
		udev->dev.of_node = bus->dma_dev->of_node;
		udev->dev.fwnode = bus->dma_dev->fwnode;
		err = dev_set_name(&udev->dev, "usb%d", bus->number);
	} else {
		int len;
		if (!strcmp(parent->path, "0") && parent->route == 0) {
			len = snprintf(udev->path, sizeof(udev->path), "%d", port);
			udev->route = 0;
		} else {
			len = snprintf(udev->path, sizeof(udev->path), "%s.%d", parent->path, port);
			udev->route = parent->route + (min(port, 15u) << ((parent->level - 1) * 4));
		}
		if (len >= int(sizeof(udev->path))) {
			put_device(&udev->dev);
			return nullptr;
		}
		udev->dev.parent = &parent->dev;
		udev->level = u8(parent->level + 1);
		/* The hub's tree node may describe what sits on this port. */
		unsigned raw = parent->parent ? port : unsigned(hcd_raw_port_number(hcd, port));
		udev->dev.of_node = usb_of_port_node(parent, raw);
		if (udev->dev.of_node)
			udev->dev.fwnode = of_fwnode_handle(udev->dev.of_node);
		err = dev_set_name(&udev->dev, "%d-%s", bus->number, udev->path);
	}
	if (err) {
		put_device(&udev->dev);
		return nullptr;
	}

	udev->port = u8(port);
	udev->bus = bus;
	udev->parent = parent;
	pm_runtime_set_autosuspend_delay(&udev->dev, usbcore_autosuspend * 1000);
	udev->connect_time = u32(jiffies);
	udev->active_duration = u32(-jiffies);

	bool authorized = !parent || hcd->auth_policy == 1;
	if (parent && hcd->auth_policy == 2) {
		usb_hub *hub = usb_hub_of_device(parent);
		usb_port *p = hub && port ? hub->ports[port - 1] : nullptr;
		authorized = p && p->connect_type == USB_PORT_CONNECT_HARDWIRED;
	}
	usb_device_flag_set(udev, USB_DEV_AUTHORIZED, authorized);
	return udev;
}

usb_device *usb_get_dev(usb_device *udev)
{
	if (udev)
		get_device(&udev->dev);
	return udev;
}

void usb_put_dev(usb_device *udev)
{
	if (udev)
		put_device(&udev->dev);
}

usb_interface *usb_get_intf(usb_interface *intf)
{
	if (intf)
		get_device(&intf->dev);
	return intf;
}

void usb_put_intf(usb_interface *intf)
{
	if (intf)
		put_device(&intf->dev);
}

usb_interface *usb_ifnum_to_if(const usb_device *udev, unsigned ifnum)
{
	const usb_host_configuration *config = udev->active_config;
	if (!config)
		return nullptr;
	for (unsigned i = 0; i < config->desc.bNumInterfaces; i++) {
		usb_interface *intf = config->interfaces[i];
		if (intf && first_setting(intf)->desc.bInterfaceNumber == ifnum)
			return intf;
	}
	return nullptr;
}

usb_interface_setting *usb_altnum_to_altsetting(const usb_interface *intf, unsigned altnum)
{
	for (unsigned i = 0; i < intf->num_settings; i++)
		if (intf->settings[i].desc.bAlternateSetting == altnum)
			return &intf->settings[i];
	return nullptr;
}

usb_interface_setting *usb_find_setting_in_config(usb_host_configuration *config, unsigned ifnum,
						  unsigned altnum)
{
	if (!config)
		return nullptr;
	for (unsigned i = 0; i < config->desc.bNumInterfaces; i++) {
		usb_interface_alt_cache *cache = config->caches[i];
		if (!cache || !cache->count || cache->settings[0].desc.bInterfaceNumber != ifnum)
			continue;
		for (unsigned j = 0; j < cache->count; j++)
			if (cache->settings[j].desc.bAlternateSetting == altnum)
				return &cache->settings[j];
		pr_debug("Did not find alt setting %u for intf %u, config %u\n", altnum, ifnum,
			 config->desc.bConfigurationValue);
		return nullptr;
	}
	return nullptr;
}

int usb_find_extra_descriptor(u8 *buffer, unsigned size, u8 type, void **out, u8 min_len)
{
	while (size >= sizeof(usb_descriptor_header)) {
		auto *h = reinterpret_cast<usb_descriptor_header *>(buffer);
		if (h->bLength < 2 || h->bLength > size) {
			pr_err("%s: bogus descriptor, type %d length %d\n", "usbcore",
			       h->bDescriptorType, h->bLength);
			return -1;
		}
		if (h->bDescriptorType == type && h->bLength >= min_len) {
			*out = h;
			return 0;
		}
		buffer += h->bLength;
		size -= h->bLength;
	}
	return -1;
}

int usb_find_common_endpoints(usb_interface_setting *alt, usb_endpoint_desc **bulk_in,
			      usb_endpoint_desc **bulk_out, usb_endpoint_desc **int_in,
			      usb_endpoint_desc **int_out)
{
	usb_endpoint_desc **slots[4] = {bulk_in, bulk_out, int_in, int_out};
	return find_common_endpoints(alt, false, slots);
}

int usb_find_common_endpoints_reverse(usb_interface_setting *alt, usb_endpoint_desc **bulk_in,
				      usb_endpoint_desc **bulk_out, usb_endpoint_desc **int_in,
				      usb_endpoint_desc **int_out)
{
	usb_endpoint_desc **slots[4] = {bulk_in, bulk_out, int_in, int_out};
	return find_common_endpoints(alt, true, slots);
}

bool usb_check_bulk_endpoints(const usb_interface *intf, const u8 *addresses)
{
	return check_endpoints(intf, addresses, USB_EP_BULK);
}

bool usb_check_int_endpoints(const usb_interface *intf, const u8 *addresses)
{
	return check_endpoints(intf, addresses, USB_EP_INTERRUPT);
}

bool usb_endpoint_is_hs_double_bw(const usb_device *udev, const usb_endpoint_state *ep)
{
	return udev->speed == USB_HIGH_SPEED && le16_to_cpu(udev->descriptor.bcdUSB) == 0x0220 &&
	       usb_ep_type(&ep->desc) == USB_EP_ISOC && usb_ep_is_in(&ep->desc) &&
	       le16_to_cpu(ep->desc.wMaxPacketSize) == 0 &&
	       ep->eusb2_isoc_companion.bDescriptorType == USB_DESC_EUSB2_ISOC_COMPANION;
}

u32 usb_endpoint_max_periodic_payload(const usb_device *udev, const usb_endpoint_state *ep)
{
	unsigned type = usb_ep_type(&ep->desc);
	if (type == USB_EP_CONTROL || type == USB_EP_BULK)
		return 0;
	if (udev->speed == USB_SUPER_SPEED)
		return le16_to_cpu(ep->ss_companion.wBytesPerInterval);
	if (udev->speed == USB_SUPER_SPEED_PLUS) {
		if (ep->ss_companion.bmAttributes & 0x80)
			return le32_to_cpu(ep->ssp_isoc_companion.dwBytesPerInterval);
		return le16_to_cpu(ep->ss_companion.wBytesPerInterval);
	}
	if (usb_endpoint_is_hs_double_bw(udev, ep))
		return le32_to_cpu(ep->eusb2_isoc_companion.dwBytesPerInterval);
	return usb_ep_maxp(&ep->desc) * usb_ep_maxp_mult(&ep->desc);
}

unsigned usb_endpoint_interval_us(const usb_endpoint_desc *desc, u32 speed)
{
	unsigned b = desc->bInterval;
	unsigned power = b ? 1u << ((b - 1) & 31) : 0;
	bool fast = speed >= USB_HIGH_SPEED && speed != USB_WIRELESS_SPEED;
	switch (usb_ep_type(desc)) {
	case USB_EP_INTERRUPT:
		return fast ? power * 125 : b * 1000;
	case USB_EP_ISOC:
		return fast ? power * 125 : power * 1000;
	case USB_EP_CONTROL:
		return speed == USB_HIGH_SPEED ? b * 125 : 0;
	default:
		return speed == USB_HIGH_SPEED && !usb_ep_is_in(desc) ? b * 125 : 0;
	}
}

int usb_walk_devices(void *data, int (*fn)(usb_device *udev, void *data))
{
	struct walk {
		void *data;
		int (*fn)(usb_device *, void *);
	} w = {data, fn};
	return bus_iterate_devices(&usbcore_bus_type, nullptr, &w, [](device *dev, void *arg) {
		auto *wk = static_cast<walk *>(arg);
		if (dev->type != &usb_device_type)
			return 0;
		return wk->fn(to_usb_device(dev), wk->data);
	});
}

/* Returns with the device lock held on success only. */
int usb_lock_device_for_reset(usb_device *udev, const usb_interface *intf) NO_THREAD_SAFETY_ANALYSIS
{
	int err;
	if (lock_for_reset_refused(udev, intf, &err))
		return err;
	unsigned long deadline = jiffies + 1000;
	while (!mutex_trylock(&udev->dev.lock)) {
		if (time_after(jiffies, deadline))
			return -EBUSY;
		msleep(15);
		if (lock_for_reset_refused(udev, intf, &err))
			return err;
	}
	return 0;
}

int usb_get_current_frame_number(usb_device *udev)
{
	return hcd_frame_number(udev);
}

void usb_interface_shutdown(device *dev)
{
	usb_interface *intf = to_usb_interface(dev);
	if (intf->binding != USB_INTF_BOUND || !dev->driver)
		return;
	usb_driver *drv = to_usb_driver(dev->driver);
	if (drv->shutdown)
		drv->shutdown(intf);
}

int usb_usb2_lpm_set(usb_device *udev, bool enable)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	if (!hcd->driver->usb2_lpm_set)
		return -EPERM;
	int ret = hcd->driver->usb2_lpm_set(hcd, udev, enable);
	if (!ret)
		usb_device_flag_set(udev, USB_DEV_USB2_HW_LPM_ENABLED, enable);
	return ret;
}

usb_interface_alt_cache *usb_alt_cache_of(usb_interface_setting *settings)
{
	return reinterpret_cast<usb_interface_alt_cache *>(
	    reinterpret_cast<char *>(settings) -
	    __builtin_offsetof(usb_interface_alt_cache, settings));
}

/* Common USB support: records that there is no debug directory. */
int usb_common_start(void)
{
	usb_debug_root = nullptr;
	return 0;
}

int usb_core_start(void)
{
	if (usb_disabled()) {
		pr_info("%s: USB support disabled\n", "usbcore");
		return 0;
	}
	int err = bus_register(&usbcore_bus_type);
	if (err)
		return err;
	err = bus_register_notifier(&usbcore_bus_type, &usb_bus_nb);
	if (err)
		goto bus;
	err = usb_major_start();
	if (err)
		goto notifier;
	err = usb_misc_class_start();
	if (err)
		goto major;
	err = usbfs_driver_start();
	if (err)
		goto misc_class;
	err = usb_devio_start();
	if (err)
		goto usbfs;
	err = usb_hub_driver_start();
	if (err)
		goto devio;
	err = usb_register_device_driver(&usb_generic_device_driver, nullptr);
	if (err)
		goto hub;
	return 0;

hub:
	usb_hub_driver_stop();
devio:
	usb_devio_stop();
usbfs:
	usbfs_driver_stop();
misc_class:
	usb_misc_class_stop();
major:
	usb_major_stop();
notifier:
	bus_unregister_notifier(&usbcore_bus_type, &usb_bus_nb);
bus:
	bus_unregister(&usbcore_bus_type);
	return err;
}

} // extern "C"

subsys_initcall(usb_common_start);
subsys_initcall(usb_core_start);
