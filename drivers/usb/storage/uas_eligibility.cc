/*
 * Whether the attached-SCSI driver takes an interface: a setting of class
 * 8/6/0x62 with its four pipes described by Pipe Usage descriptors, no
 * IGNORE_UAS from the id entry, the known bridges or the override string,
 * and a controller that can do scatter-gather (and streams at SuperSpeed).
 * The mass-storage probe runs the same check and declines what passes.
 */
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/usb_hcd.h>

#include "usb_storage.h"

namespace
{

constexpr u8 pipe_usage_type = 0x24;

usb_interface_setting *uas_setting(usb_interface *intf)
{
	for (unsigned i = 0; i < intf->num_settings; i++) {
		usb_interface_setting *alt = &intf->settings[i];
		if (alt->desc.bInterfaceClass == 8 && alt->desc.bInterfaceSubClass == USB_SC_SCSI &&
		    alt->desc.bInterfaceProtocol == USB_PR_UAS)
			return alt;
	}
	return nullptr;
}

} // namespace

extern "C" {

int uas_find_pipes(usb_interface_setting *alt, usb_endpoint_state *eps[4])
{
	for (unsigned r = 0; r < 4; r++)
		eps[r] = nullptr;
	for (unsigned i = 0; i < alt->desc.bNumEndpoints; i++) {
		usb_endpoint_state *ep = &alt->endpoints[i];
		const u8 *p = ep->extra;
		int left = ep->extra_len;
		while (p && left >= 3) {
			unsigned len = p[0];
			if (p[1] == pipe_usage_type) {
				unsigned id = p[2];
				if (id >= 1 && id <= 4)
					eps[id - 1] = ep;
				break;
			}
			if (len == 0)
				break;
			p += len;
			left -= int(len);
		}
	}
	for (unsigned r = 0; r < 4; r++)
		if (!eps[r])
			return -ENODEV;
	return 0;
}

bool uas_eligibility_check(usb_interface *intf, const usb_id_match_entry *id, u64 *flags_out)
{
	usb_device *udev = usb_interface_device_of(intf);
	usb_interface_setting *alt = uas_setting(intf);
	if (!alt)
		return false;
	usb_endpoint_state *eps[4];
	if (uas_find_pipes(alt, eps))
		return false;
	u64 flags = id ? id->driver_info : 0;
	u16 vendor = le16_to_cpu(udev->descriptor.idVendor);
	u16 product = le16_to_cpu(udev->descriptor.idProduct);
	if (vendor == 0x174c && (product == 0x5106 || product == 0x55aa)) {
		if (udev->active_config && udev->active_config->desc.bMaxPower == 0) {
			if (udev->product && strstr(udev->product, "ASMT135"))
				flags |= STORAGE_QUIRK_IGNORE_UAS;
		} else if (udev->speed < USB_SUPER_SPEED) {
			flags |= STORAGE_QUIRK_IGNORE_UAS;
		} else if ((eps[1]->ss_companion.bmAttributes & 0x1f) == 5) {
			flags |= STORAGE_QUIRK_IGNORE_UAS;
		} else {
			flags |= STORAGE_QUIRK_MAX_SECTORS_240;
		}
	}
	if (vendor == 0x0bc2)
		flags |= STORAGE_QUIRK_NO_ATA_1X;
	if (vendor == 0x0bda && product == 0x9210 && udev->manufacturer && udev->product &&
	    !strcmp(udev->manufacturer, "HIKSEMI") && !strcmp(udev->product, "MD202"))
		flags |= STORAGE_QUIRK_IGNORE_UAS;
	storage_adjust_quirks(udev, &flags);
	if (flags & STORAGE_QUIRK_IGNORE_UAS) {
		dev_warn(&udev->dev, "UAS is ignored for this device, using usb-storage instead\n");
		return false;
	}
	usb_hcd *hcd = bus_to_hcd(udev->bus);
	if (udev->bus->sg_limit == 0) {
		dev_warn(&udev->dev,
			 "The driver for the USB controller %s does not support scatter-gather "
			 "which is\n",
			 hcd->driver->description);
		dev_warn(&udev->dev, "required by the UAS driver. Please try an other USB "
				     "controller if you wish to use UAS.\n");
		return false;
	}
	if (udev->speed >= USB_SUPER_SPEED && !hcd->driver->streams_alloc) {
		dev_warn(&udev->dev,
			 "USB controller %s does not support streams, which are required by the "
			 "UAS driver.\n",
			 udev->bus->name);
		dev_warn(&udev->dev,
			 "Please try an other USB controller if you wish to use UAS.\n");
		return false;
	}
	if (flags_out)
		*flags_out = flags;
	return true;
}

} // extern "C"
