/*
 * The two state changes of the device model: selecting an alternate
 * setting of an interface and selecting a configuration (which makes the
 * interface devices drivers bind to), with endpoint enabling and
 * disabling, unconfiguring, configuration requests queued from atomic
 * context, endpoint devices, interface authorisation, and the parser of
 * communications-class functional descriptors.
 */
#include <asm/irqflags.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>
#include <norva/usb_pm.h>
#include <norva/workqueue.h>

#include "hub_internal.h"
#include "usb_internal.h"

extern "C" {
constinit LIST_HEAD(usb_set_config_list);
}

namespace
{

/* A queued request whose configuration is below -1 does nothing. */
constexpr int config_request_cancelled = -999;

struct irq_off {
	unsigned long flags = arch_local_irq_save();
	~irq_off() { arch_local_irq_restore(flags); }
};

/* Setting 0 of an interface, or its first setting. */
usb_interface_setting *setting_zero(usb_interface *intf)
{
	usb_interface_setting *alt = usb_altnum_to_altsetting(intf, 0);
	return alt ? alt : &intf->settings[0];
}

void remove_setting_files(usb_interface *intf)
{
	usb_remove_interface_string_file(intf);
	usb_interface_remove_ep_devices(intf);
}

void add_setting_files(usb_interface *intf)
{
	if (!device_is_registered(&intf->dev))
		return;
	(void)usb_create_interface_string_file(intf);
	usb_interface_create_ep_devices(intf);
}

/* The configuration's interface association descriptor covering the interface. */
usb_interface_assoc_desc *find_iad(usb_device *udev, usb_host_configuration *config, unsigned ifnum)
{
	usb_interface_assoc_desc *found = nullptr;
	for (unsigned i = 0; i < USB_MAX_IADS && config->assoc[i]; i++) {
		usb_interface_assoc_desc *iad = config->assoc[i];
		unsigned first = iad->bFirstInterface;
		unsigned last = first + iad->bInterfaceCount - 1;
		if (ifnum < first || ifnum > last)
			continue;
		if (!found)
			found = iad;
		else
			dev_err(&udev->dev, "Interface #%d referenced by multiple IADs\n", ifnum);
	}
	return found;
}

void cancel_async_set_config(usb_device *udev)
{
	irq_off off;
	usb_set_config_request *req;
	list_for_each_entry(req, &usb_set_config_list, node)
	{
		if (req->udev == udev)
			req->config = config_request_cancelled;
	}
}

/* The reset work of an interface: resets its device under the reset lock. */
void usb_interface_reset_work(work_item *work)
{
	usb_interface *intf = record_of(work, usb_interface, reset_work);
	usb_device *udev = usb_interface_device_of(intf);
	if (!usb_lock_device_for_reset(udev, intf)) {
		(void)usb_reset_device(udev);
		device_unlock(&udev->dev);
	}
	usb_put_intf(intf);
}

/* The wireless-status work: refreshes the interface's file under the parent's lock. */
void usb_interface_wireless_status_work(work_item *work)
{
	usb_interface *intf = record_of(work, usb_interface, wireless_status_work);
	usb_device *udev = usb_interface_device_of(intf);
	device_lock(&udev->dev);
	if (usb_interface_flag(intf, USB_INTF_FILES_CREATED))
		usb_interface_wireless_status_refresh(intf);
	device_unlock(&udev->dev);
	usb_put_intf(intf);
}

void free_new_interfaces(usb_interface **interfaces, unsigned count)
{
	if (!interfaces)
		return;
	for (unsigned n = 0; n < count; n++)
		kfree(interfaces[n]);
	kfree(interfaces);
}

/* Fills a new interface from the configuration's cache, ready to be added. */
void build_interface(usb_device *udev, usb_host_configuration *config, unsigned n,
		     usb_interface *intf, int configuration)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	usb_interface_alt_cache *cache = config->caches[n];
	config->interfaces[n] = intf;
	refcount_inc(&cache->refs);
	intf->settings = cache->settings;
	intf->num_settings = cache->count;
	usb_interface_flag_set(intf, USB_INTF_AUTHORIZED, hcd_run_flag(hcd, run_intf_authorized));
	usb_interface_setting *alt = setting_zero(intf);
	intf->assoc = find_iad(udev, config, alt->desc.bInterfaceNumber);
	intf->cur_setting = alt;
	usb_enable_interface_eps(udev, intf, true);
	intf->dev.parent = &udev->dev;
	intf->dev.of_node =
	    usb_of_combined_node(udev)
		? udev->dev.of_node
		: usb_of_interface_node(udev, u8(configuration), alt->desc.bInterfaceNumber);
	if (intf->dev.of_node)
		intf->dev.fwnode = of_fwnode_handle(intf->dev.of_node);
	intf->dev.bus = &usbcore_bus_type;
	intf->dev.type = &usb_interface_type;
	work_init(&intf->reset_work, usb_interface_reset_work);
	work_init(&intf->wireless_status_work, usb_interface_wireless_status_work);
	intf->minor = -1;
	device_initialize(&intf->dev);
	pm_runtime_set_no_callbacks(&intf->dev);
	(void)dev_set_name(&intf->dev, "%d-%s:%d.%d", udev->bus->number, udev->path, configuration,
			   alt->desc.bInterfaceNumber);
	usb_get_dev(udev);
}

} // namespace

extern "C" {

void usb_enable_ep(usb_device *udev, usb_endpoint_state *ep, bool reset_ep)
{
	if (reset_ep)
		hcd_reset_endpoint(udev, ep);
	unsigned num = usb_ep_num(&ep->desc);
	bool control = usb_ep_is_control(&ep->desc);
	bool in = usb_ep_is_in(&ep->desc);
	if (!in || control)
		udev->ep_out[num] = ep;
	if (in || control)
		udev->ep_in[num] = ep;
	ep->enabled = 1;
}

void usb_enable_interface_eps(usb_device *udev, usb_interface *intf, bool reset_eps)
{
	usb_interface_setting *alt = intf->cur_setting;
	for (unsigned i = 0; i < alt->desc.bNumEndpoints; i++)
		usb_enable_ep(udev, &alt->endpoints[i], reset_eps);
}

void usb_disable_ep(usb_device *udev, unsigned epaddr, bool reset_hardware)
{
	unsigned num = epaddr & USB_EP_NUMBER_MASK;
	bool in = epaddr & USB_EP_IN;
	usb_endpoint_state *ep = in ? udev->ep_in[num] : udev->ep_out[num];
	if (!ep)
		return;
	if (reset_hardware && num) {
		if (usb_ep_is_control(&ep->desc)) {
			udev->ep_in[num] = udev->ep_out[num] = nullptr;
		} else if (in) {
			udev->ep_in[num] = nullptr;
		} else {
			udev->ep_out[num] = nullptr;
		}
	}
	ep->enabled = 0;
	hcd_flush_endpoint(udev, ep);
	if (reset_hardware)
		hcd_disable_endpoint(udev, ep);
}

void usb_disable_interface_eps(usb_device *udev, usb_interface *intf, bool reset_hardware)
{
	usb_interface_setting *alt = intf->cur_setting;
	for (unsigned i = 0; i < alt->desc.bNumEndpoints; i++)
		usb_disable_ep(udev, alt->endpoints[i].desc.bEndpointAddress, reset_hardware);
}

void usb_disable_all_endpoints(usb_device *udev, bool skip_ep0)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	unsigned first = skip_ep0 ? 1 : 0;
	if (hcd->driver->bandwidth_check) {
		for (unsigned i = first; i < 16; i++) {
			usb_disable_ep(udev, i, false);
			usb_disable_ep(udev, i | USB_EP_IN, false);
		}
		mutex_lock(hcd->bandwidth_lock);
		(void)hcd_alloc_bandwidth(udev, nullptr, nullptr, nullptr);
		mutex_unlock(hcd->bandwidth_lock);
	}
	for (unsigned i = first; i < 16; i++) {
		usb_disable_ep(udev, i, true);
		usb_disable_ep(udev, i | USB_EP_IN, true);
	}
}

int usb_set_interface(usb_device *udev, unsigned ifnum, unsigned alternate)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	if (udev->state == USB_DEV_STATE_SUSPENDED)
		return -EHOSTUNREACH;
	usb_interface *intf = usb_ifnum_to_if(udev, ifnum);
	if (!intf)
		return -EINVAL;
	if (usb_interface_flag(intf, USB_INTF_UNREGISTERING))
		return -ENODEV;
	usb_interface_setting *alt = usb_altnum_to_altsetting(intf, alternate);
	if (!alt) {
		dev_warn(&udev->dev, "selecting invalid altsetting %d\n", alternate);
		return -EINVAL;
	}

	usb_disable_interface_eps(udev, intf, false);

	mutex_lock(hcd->bandwidth_lock);
	if (usb_lpm_turn_off(udev)) {
		dev_err(&intf->dev, "%s Failed to disable LPM\n", "usb_set_interface");
		mutex_unlock(hcd->bandwidth_lock);
		return -ENOMEM;
	}
	usb_interface_setting *cur = intf->cur_setting;
	for (unsigned i = 0; i < cur->desc.bNumEndpoints; i++)
		cur->endpoints[i].streams = 0;
	int ret = hcd_alloc_bandwidth(udev, nullptr, cur, alt);
	if (ret < 0) {
		dev_info(&udev->dev, "Not enough bandwidth for altsetting %d\n", alternate);
		usb_lpm_turn_on(udev);
		mutex_unlock(hcd->bandwidth_lock);
		return ret;
	}

	if (udev->quirks & USB_QK_NO_SET_INTERFACE)
		ret = -EPIPE;
	else
		ret = usb_control_msg(
		    udev, usb_pipe_make(USB_PIPE_CONTROL, unsigned(udev->number), 0, false),
		    USB_REQUEST_SET_INTERFACE, USB_REQTYPE_TO_INTERFACE, u16(alternate), u16(ifnum),
		    nullptr, 0, USB_CTRL_TIMEOUT_MS);
	bool clear_halts = false;
	if (ret == -EPIPE && intf->num_settings == 1) {
		/* A single-setting interface may stall the request: reset its endpoints ourselves.
		 */
		clear_halts = true;
	} else if (ret < 0) {
		(void)hcd_alloc_bandwidth(udev, nullptr, alt, cur);
		usb_lpm_turn_on(udev);
		mutex_unlock(hcd->bandwidth_lock);
		return ret;
	}
	mutex_unlock(hcd->bandwidth_lock);

	if (cur != alt)
		remove_setting_files(intf);
	usb_disable_interface_eps(udev, intf, true);
	intf->cur_setting = alt;
	usb_lpm_turn_on(udev);

	if (clear_halts) {
		for (unsigned i = 0; i < alt->desc.bNumEndpoints; i++) {
			const usb_endpoint_desc *epd = &alt->endpoints[i].desc;
			u32 pipe = usb_pipe_make(usb_pipe_type_of_ep(usb_ep_type(epd)),
						 unsigned(udev->number), usb_ep_num(epd),
						 usb_ep_is_in(epd));
			(void)usb_clear_halt(udev, pipe);
		}
	}
	usb_enable_interface_eps(udev, intf, true);
	add_setting_files(intf);
	return 0;
}

int usb_reset_configuration(usb_device *udev)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	if (udev->state == USB_DEV_STATE_SUSPENDED)
		return -EHOSTUNREACH;
	usb_host_configuration *config = udev->active_config;
	if (!config)
		return -EINVAL;
	for (unsigned i = 1; i < 16; i++) {
		usb_disable_ep(udev, i, true);
		usb_disable_ep(udev, i | USB_EP_IN, true);
	}

	mutex_lock(hcd->bandwidth_lock);
	if (usb_lpm_turn_off(udev)) {
		dev_err(&udev->dev, "%s Failed to disable LPM\n", "usb_reset_configuration");
		mutex_unlock(hcd->bandwidth_lock);
		return -ENOMEM;
	}
	int ret = hcd_alloc_bandwidth(udev, config, nullptr, nullptr);
	if (ret >= 0)
		ret = usb_control_msg(
		    udev, usb_pipe_make(USB_PIPE_CONTROL, unsigned(udev->number), 0, false),
		    USB_REQUEST_SET_CONFIGURATION, USB_REQTYPE_OUT,
		    config->desc.bConfigurationValue, 0, nullptr, 0, USB_CTRL_TIMEOUT_MS);
	if (ret < 0) {
		(void)hcd_alloc_bandwidth(udev, nullptr, nullptr, nullptr);
		usb_lpm_turn_on(udev);
		mutex_unlock(hcd->bandwidth_lock);
		return ret;
	}
	mutex_unlock(hcd->bandwidth_lock);

	for (unsigned i = 0; i < config->desc.bNumInterfaces; i++) {
		usb_interface *intf = config->interfaces[i];
		if (!intf)
			continue;
		usb_interface_setting *alt = setting_zero(intf);
		if (alt != intf->cur_setting)
			remove_setting_files(intf);
		intf->cur_setting = alt;
		usb_enable_interface_eps(udev, intf, true);
		add_setting_files(intf);
	}
	usb_lpm_turn_on(udev);
	return 0;
}

/* The current a configuration draws, in mA. */
unsigned usb_config_power_ma(const usb_device *udev, const usb_host_configuration *config)
{
	return config->desc.bMaxPower * (udev->speed >= USB_SUPER_SPEED ? 8u : 2u);
}

int usb_set_configuration(usb_device *udev, int configuration)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	usb_host_configuration *config = nullptr;
	if (configuration == -1 || !usb_device_flag(udev, USB_DEV_AUTHORIZED)) {
		configuration = 0;
	} else {
		for (unsigned i = 0; i < udev->descriptor.bNumConfigurations; i++) {
			if (udev->configs[i].desc.bConfigurationValue == configuration) {
				config = &udev->configs[i];
				break;
			}
		}
	}
	if (!config && configuration)
		return -EINVAL;
	if (config && !configuration)
		dev_warn(&udev->dev, "config 0 descriptor??\n");

	unsigned nintf = 0;
	usb_interface **fresh = nullptr;
	int ret = 0;
	if (config) {
		nintf = config->desc.bNumInterfaces;
		fresh = static_cast<usb_interface **>(kcalloc(nintf, sizeof(*fresh), GFP_NOIO));
		if (!fresh)
			return -ENOMEM;
		for (unsigned n = 0; n < nintf; n++) {
			fresh[n] =
			    static_cast<usb_interface *>(kzalloc(sizeof(usb_interface), GFP_NOIO));
			if (!fresh[n]) {
				free_new_interfaces(fresh, n);
				return -ENOMEM;
			}
		}
		int left = int(udev->bus_current_ma) - int(usb_config_power_ma(udev, config));
		if (left < 0)
			dev_warn(&udev->dev, "new config #%d exceeds power limit by %dmA\n",
				 configuration, -left);
	}

	ret = usb_device_autoresume(udev);
	if (ret)
		goto free_interfaces;
	if (udev->state != USB_DEV_STATE_ADDRESS)
		usb_unconfigure_device(udev, true);
	cancel_async_set_config(udev);

	mutex_lock(hcd->bandwidth_lock);
	if (udev->active_config && usb_lpm_turn_off(udev)) {
		dev_err(&udev->dev, "%s Failed to disable LPM\n", "usb_set_configuration");
		mutex_unlock(hcd->bandwidth_lock);
		usb_device_autosuspend(udev);
		ret = -ENOMEM;
		goto free_interfaces;
	}
	ret = hcd_alloc_bandwidth(udev, config, nullptr, nullptr);
	if (ret < 0) {
		if (udev->active_config)
			usb_lpm_turn_on(udev);
		mutex_unlock(hcd->bandwidth_lock);
		usb_device_autosuspend(udev);
		goto free_interfaces;
	}

	for (unsigned n = 0; n < nintf; n++)
		build_interface(udev, config, n, fresh[n], configuration);
	kfree(fresh);
	fresh = nullptr;

	ret =
	    usb_control_msg(udev, usb_pipe_make(USB_PIPE_CONTROL, unsigned(udev->number), 0, false),
			    USB_REQUEST_SET_CONFIGURATION, USB_REQTYPE_OUT, u16(configuration), 0,
			    nullptr, 0, USB_CTRL_TIMEOUT_MS);
	if (ret < 0 && config) {
		(void)hcd_alloc_bandwidth(udev, nullptr, nullptr, nullptr);
		for (unsigned n = 0; n < nintf; n++) {
			usb_disable_interface_eps(udev, config->interfaces[n], true);
			put_device(&config->interfaces[n]->dev);
			config->interfaces[n] = nullptr;
		}
		config = nullptr;
	}
	udev->active_config = config;
	mutex_unlock(hcd->bandwidth_lock);

	if (!config) {
		usb_device_state_set(udev, USB_DEV_STATE_ADDRESS);
		usb_device_autosuspend(udev);
		return ret < 0 ? ret : 0;
	}
	usb_device_state_set(udev, USB_DEV_STATE_CONFIGURED);
	if (!config->string && !(udev->quirks & USB_QK_NO_CONFIG_STRINGS))
		config->string = usb_string_dup(udev, config->desc.iConfiguration);
	usb_lpm_turn_on(udev);
	(void)usb_device_enable_ltm(udev);

	for (unsigned n = 0; n < nintf; n++) {
		usb_interface *intf = config->interfaces[n];
		intf->dev.power.flags |= DEV_PM_ASYNC_ALLOWED;
		int err = device_add(&intf->dev);
		if (err) {
			dev_err(&udev->dev, "device_add(%s) --> %d\n", dev_name(&intf->dev), err);
			continue;
		}
		usb_interface_create_ep_devices(intf);
	}
	usb_device_autosuspend(udev);
	return 0;

free_interfaces:
	free_new_interfaces(fresh, nintf);
	return ret;
}

void usb_unconfigure_device(usb_device *udev, bool skip_ep0)
{
	usb_host_configuration *config = udev->active_config;
	if (config) {
		unsigned n = config->desc.bNumInterfaces;
		for (unsigned i = 0; i < n; i++)
			if (config->interfaces[i])
				usb_interface_flag_set(config->interfaces[i],
						       USB_INTF_UNREGISTERING, true);
		for (unsigned i = 0; i < n; i++) {
			usb_interface *intf = config->interfaces[i];
			if (!intf || !device_is_registered(&intf->dev))
				continue;
			usb_interface_remove_ep_devices(intf);
			device_del(&intf->dev);
		}
		for (unsigned i = 0; i < n; i++) {
			if (config->interfaces[i])
				put_device(&config->interfaces[i]->dev);
			config->interfaces[i] = nullptr;
		}
		if (usb_device_flag(udev, USB_DEV_USB2_HW_LPM_ENABLED))
			(void)usb_usb2_lpm_set(udev, false);
		(void)usb_lpm_turn_off(udev);
		(void)usb_device_disable_ltm(udev);
		udev->active_config = nullptr;
		if (udev->state == USB_DEV_STATE_CONFIGURED)
			usb_device_state_set(udev, USB_DEV_STATE_ADDRESS);
	}
	usb_disable_all_endpoints(udev, skip_ep0);
}

int usb_driver_set_configuration(usb_device *udev, int config)
{
	auto *req = static_cast<usb_set_config_request *>(
	    kmalloc(sizeof(usb_set_config_request), GFP_ATOMIC));
	if (!req)
		return -ENOMEM;
	req->udev = udev;
	req->config = config;
	work_init(&req->work, usb_set_config_work);
	{
		irq_off off;
		list_add(&req->node, &usb_set_config_list);
	}
	usb_get_dev(udev);
	(void)queue_work(system_percpu_wq, &req->work);
	return 0;
}

void usb_set_config_work(work_item *work)
{
	auto *req = record_of(work, usb_set_config_request, work);
	usb_device *udev = req->udev;
	device_lock(&udev->dev);
	{
		irq_off off;
		list_del(&req->node);
	}
	if (req->config >= -1)
		(void)usb_set_configuration(udev, req->config);
	device_unlock(&udev->dev);
	usb_put_dev(udev);
	kfree(req);
}

void usb_interface_create_ep_devices(usb_interface *intf)
{
	if (usb_interface_flag(intf, USB_INTF_EP_DEVS_CREATED) ||
	    usb_interface_flag(intf, USB_INTF_UNREGISTERING))
		return;
	usb_device *udev = usb_interface_device_of(intf);
	usb_interface_setting *alt = intf->cur_setting;
	for (unsigned i = 0; i < alt->desc.bNumEndpoints; i++)
		(void)usb_create_ep_device(&intf->dev, &alt->endpoints[i], udev);
	usb_interface_flag_set(intf, USB_INTF_EP_DEVS_CREATED, true);
}

void usb_interface_remove_ep_devices(usb_interface *intf)
{
	if (!usb_interface_flag(intf, USB_INTF_EP_DEVS_CREATED))
		return;
	usb_interface_setting *alt = intf->cur_setting;
	for (unsigned i = 0; i < alt->desc.bNumEndpoints; i++)
		usb_remove_ep_device(&alt->endpoints[i]);
	usb_interface_flag_set(intf, USB_INTF_EP_DEVS_CREATED, false);
}

void usb_interface_deauthorize(usb_interface *intf)
{
	usb_device *udev = usb_interface_device_of(intf);
	device_lock(&udev->dev);
	if (usb_interface_flag(intf, USB_INTF_AUTHORIZED)) {
		device_lock(&intf->dev);
		usb_interface_flag_set(intf, USB_INTF_AUTHORIZED, false);
		device_unlock(&intf->dev);
		usb_force_unbind_interface(intf);
	}
	device_unlock(&udev->dev);
}

void usb_interface_authorize(usb_interface *intf)
{
	device_lock(&intf->dev);
	if (!usb_interface_flag(intf, USB_INTF_AUTHORIZED))
		usb_interface_flag_set(intf, USB_INTF_AUTHORIZED, true);
	device_unlock(&intf->dev);
}

int cdc_parse_cdc_header(cdc_parsed_header *hdr, usb_interface *intf, u8 *buffer, int buflen)
{
	const u8 *header = nullptr, *union_desc = nullptr, *ethernet = nullptr, *mdlm = nullptr,
		 *mdlm_detail = nullptr;
	int count = 0;
	memset(hdr, 0, sizeof(*hdr));
	while (buflen > 0) {
		int len = buffer[0];
		if (!len) {
			dev_err(&intf->dev, "skipping garbage byte\n");
			len = 1;
			goto next;
		}
		if (buflen < len || len < 3) {
			dev_err(&intf->dev, "invalid descriptor buffer length\n");
			break;
		}
		if (buffer[1] != USB_DESC_CLASS_INTERFACE) {
			dev_err(&intf->dev, "skipping garbage\n");
			goto next;
		}
		switch (buffer[2]) {
		case 0x00: /* header */
			if (len != 5)
				goto next;
			if (header)
				return -EINVAL;
			header = buffer;
			break;
		case 0x01: /* call management */
			if (len < 5)
				goto next;
			hdr->call_management = buffer;
			break;
		case 0x02: /* abstract control management */
			if (len < 4)
				goto next;
			hdr->abstract_control = buffer;
			break;
		case 0x06: /* union */
			if (len < 5)
				goto next;
			if (union_desc) {
				dev_err(&intf->dev,
					"More than one union descriptor, skipping ...\n");
				goto next;
			}
			union_desc = buffer;
			break;
		case 0x07: /* country selection */
			if (len < 6)
				goto next;
			hdr->country_selection = buffer;
			break;
		case 0x0f: /* Ethernet networking */
			if (len != 13)
				goto next;
			if (ethernet)
				return -EINVAL;
			ethernet = buffer;
			break;
		case 0x12: /* MDLM */
			if (len < 21)
				goto next;
			if (mdlm)
				return -EINVAL;
			mdlm = buffer;
			break;
		case 0x13: /* MDLM detail */
			if (len < 4)
				goto next;
			if (mdlm_detail)
				return -EINVAL;
			mdlm_detail = buffer;
			break;
		case 0x14: /* device management */
			if (len < 7)
				goto next;
			hdr->device_management = buffer;
			break;
		case 0x1a: /* NCM */
			if (len < 6)
				goto next;
			hdr->ncm = buffer;
			break;
		case 0x1b: /* MBIM */
			if (len < 12)
				goto next;
			hdr->mbim = buffer;
			break;
		case 0x1c: /* MBIM extended */
			if (len < 8)
				goto next;
			hdr->mbim_extended = buffer;
			break;
		case 0xab: /* phonet magic */
			hdr->phonet_magic_present = 1;
			break;
		default:
			goto next;
		}
		count++;
	next:
		buflen -= len;
		buffer += len;
	}
	hdr->header = header;
	hdr->union_desc = union_desc;
	hdr->ethernet = ethernet;
	hdr->mdlm = mdlm;
	hdr->mdlm_detail = mdlm_detail;
	return count;
}

} // extern "C"
