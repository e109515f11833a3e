/*
 * The emulated root hub of every controller: its descriptors and strings,
 * its standard control requests (answered at once, the rest passed to the
 * driver), its status endpoint with the polling timer, and its
 * registration once the controller runs.
 */
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>
#include <norva/uts_namespace.h>

#include "usb_internal.h"

extern "C" {
constinit DEFINE_SPINLOCK(hcd_root_hub_lock);
void usb_device_lpm_capable_check(usb_device *udev);
}

namespace
{

/* Device descriptors by speed field: vendor 0x1d6b, release 0x0703, hub class. */
constexpr u8 rh_device_usb11[18] = {0x12, 0x01, 0x10, 0x01, 0x09, 0x00, 0x00, 0x40, 0x6b,
				    0x1d, 0x01, 0x00, 0x03, 0x07, 0x03, 0x02, 0x01, 0x01};
constexpr u8 rh_device_usb2[18] = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x00, 0x40, 0x6b,
				   0x1d, 0x02, 0x00, 0x03, 0x07, 0x03, 0x02, 0x01, 0x01};
constexpr u8 rh_device_usb3[18] = {0x12, 0x01, 0x00, 0x03, 0x09, 0x00, 0x03, 0x09, 0x6b,
				   0x1d, 0x03, 0x00, 0x03, 0x07, 0x03, 0x02, 0x01, 0x01};
constexpr u8 rh_device_usb31[18] = {0x12, 0x01, 0x10, 0x03, 0x09, 0x00, 0x03, 0x09, 0x6b,
				    0x1d, 0x03, 0x00, 0x03, 0x07, 0x03, 0x02, 0x01, 0x01};

/* Configuration descriptors: one hub interface with one interrupt-IN endpoint 0x81. */
constexpr u8 rh_config_fs[25] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
				 0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
				 0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0xff};
constexpr u8 rh_config_hs[25] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
				 0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
				 0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c};
constexpr u8 rh_config_ss[31] = {0x09, 0x02, 0x1f, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00, 0x09, 0x04,
				 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03,
				 0x02, 0x00, 0x0c, 0x06, 0x30, 0x00, 0x00, 0x02, 0x00};

constexpr u8 rh_languages[4] = {0x04, 0x03, 0x09, 0x04};

/* Request types (bRequestType << 8 | bRequest) the emulation answers itself. */
constexpr u16 RQ_DEVICE_GET_STATUS = 0x8000;
constexpr u16 RQ_DEVICE_CLEAR_FEATURE = 0x0001;
constexpr u16 RQ_DEVICE_SET_FEATURE = 0x0003;
constexpr u16 RQ_GET_CONFIGURATION = 0x8008;
constexpr u16 RQ_SET_CONFIGURATION = 0x0009;
constexpr u16 RQ_SET_ADDRESS = 0x0005;
constexpr u16 RQ_SET_INTERFACE = 0x000b;
constexpr u16 RQ_ENDPOINT_CLEAR_FEATURE = 0x0201;
constexpr u16 RQ_ENDPOINT_SET_FEATURE = 0x0203;
constexpr u16 RQ_GET_INTERFACE = 0x800a;
constexpr u16 RQ_ENDPOINT_GET_STATUS = 0x8200;
constexpr u16 RQ_GET_DESCRIPTOR = 0x8006;
/* Hub-class requests whose reply length the core presets for the driver. */
constexpr u16 RQ_GET_HUB_DESCRIPTOR = 0xa006;
constexpr u16 RQ_GET_PORT_STATUS = 0xa300;
constexpr u16 RQ_GET_HUB_STATUS = 0xa000;

/* The next multiple of 250 jiffies, the old-style polling period. */
unsigned long next_poll_time(void)
{
	return (jiffies / 250 + 1) * 250;
}

/*
 * A string descriptor of an 8-bit text: each character one UTF-16LE unit,
 * the whole cut to len bytes (possibly inside a unit). Returns the bytes.
 */
unsigned ascii_to_string_desc(const char *s, u8 *buf, unsigned len)
{
	unsigned total = 2 * (unsigned(strlen(s)) + 1);
	if (total > 254)
		total = 254;
	if (len > total)
		len = total;
	for (unsigned i = 0; i < len; i++) {
		if (i == 0)
			buf[i] = u8(total);
		else if (i == 1)
			buf[i] = USB_DESC_STRING;
		else
			buf[i] = (i & 1) ? 0 : u8(s[i / 2 - 1]);
	}
	return len;
}

unsigned root_hub_string(usb_hcd *hcd, unsigned id, u8 *buf, unsigned len)
{
	char text[160];
	const char *s;
	switch (id) {
	case 0:
		len = min(len, unsigned(sizeof(rh_languages)));
		memcpy(buf, rh_languages, len);
		return len;
	case 1:
		s = hcd->bus.name;
		break;
	case 2:
		s = hcd->product_name;
		break;
	default:
		(void)snprintf(text, sizeof(text), "%s %s %s", "Norva", kernel_release,
			       hcd->driver->description);
		s = text;
		break;
	}
	return ascii_to_string_desc(s, buf, len);
}

/* The device descriptor of the speed field, or none. */
const u8 *device_desc_of(u32 speed)
{
	switch (speed) {
	case HCD_SPEED_USB11:
		return rh_device_usb11;
	case HCD_SPEED_USB2:
		return rh_device_usb2;
	case HCD_SPEED_USB3:
		return rh_device_usb3;
	case HCD_SPEED_USB31:
	case HCD_SPEED_USB32:
		return rh_device_usb31;
	default:
		return nullptr;
	}
}

const u8 *config_desc_of(u32 speed, unsigned *size)
{
	switch (speed) {
	case HCD_SPEED_USB11:
		*size = sizeof(rh_config_fs);
		return rh_config_fs;
	case HCD_SPEED_USB2:
		*size = sizeof(rh_config_hs);
		return rh_config_hs;
	case HCD_SPEED_USB3:
	case HCD_SPEED_USB31:
	case HCD_SPEED_USB32:
		*size = sizeof(rh_config_ss);
		return rh_config_ss;
	default:
		return nullptr;
	}
}

void unlink_and_give_back(usb_hcd *hcd, urb *u, int status)
{
	unsigned long flags;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	usb_hcd_unlink_urb_from_ep(hcd, u);
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
	usb_hcd_giveback_urb(hcd, u, status);
}

/* Handles one control request of the root hub; the URB is given back before the return. */
int root_hub_control(usb_hcd *hcd, urb *u, gfp_mask gfp)
{
	TRY(usb_hcd_link_urb_to_ep(hcd, u));
	u->hc_private = hcd;

	usb_device *rhdev = hcd->bus.root_hub;
	auto *setup = reinterpret_cast<const usb_setup_packet *>(u->setup);
	u16 type_req = u16(setup->bRequestType << 8 | setup->bRequest);
	u16 value = le16_to_cpu(setup->wValue);
	u16 index = le16_to_cpu(setup->wIndex);
	u16 length = le16_to_cpu(setup->wLength);
	int status = 0;
	unsigned len = 0;
	bool patch_wakeup = false, patch_protocol = false;
	const u8 *reply;
	u8 *scratch = nullptr;

	if (length > u->length) {
		status = -EPIPE;
		goto done;
	}
	scratch = static_cast<u8 *>(kzalloc(max(unsigned(length), 15u), gfp));
	if (!scratch) {
		status = -ENOMEM;
		goto done;
	}
	reply = scratch;

	switch (type_req) {
	case RQ_DEVICE_GET_STATUS:
		scratch[0] = u8(1 | (device_may_wakeup(&rhdev->dev) ? 2 : 0));
		scratch[1] = 0;
		len = 2;
		break;
	case RQ_DEVICE_CLEAR_FEATURE:
		if (value == USB_FEATURE_REMOTE_WAKEUP)
			(void)device_set_wakeup_enable(&rhdev->dev, false);
		else
			status = -EPIPE;
		break;
	case RQ_DEVICE_SET_FEATURE:
		if (value == USB_FEATURE_REMOTE_WAKEUP &&
		    (rhdev->dev.power.flags & DEV_PM_WAKE_CAPABLE))
			(void)device_set_wakeup_enable(&rhdev->dev, true);
		else
			status = -EPIPE;
		break;
	case RQ_GET_CONFIGURATION:
		scratch[0] = 1;
		len = 1;
		break;
	case RQ_SET_CONFIGURATION:
	case RQ_SET_ADDRESS:
	case RQ_SET_INTERFACE:
	case RQ_ENDPOINT_CLEAR_FEATURE:
	case RQ_ENDPOINT_SET_FEATURE:
		break;
	case RQ_GET_INTERFACE:
		scratch[0] = 0;
		len = 1;
		break;
	case RQ_ENDPOINT_GET_STATUS:
		scratch[0] = scratch[1] = 0;
		len = 2;
		break;
	case RQ_GET_DESCRIPTOR:
		switch (value >> 8) {
		case USB_DESC_DEVICE:
			reply = device_desc_of(hcd->speed);
			if (!reply) {
				status = -EPIPE;
				break;
			}
			len = 18;
			patch_protocol = hcd->bit_flags & HCD_INTEGRATED_TT;
			break;
		case USB_DESC_CONFIG:
			reply = config_desc_of(hcd->speed, &len);
			if (!reply) {
				status = -EPIPE;
				break;
			}
			patch_wakeup = rhdev->dev.power.flags & DEV_PM_WAKE_CAPABLE;
			break;
		case USB_DESC_STRING:
			if ((value & 0xff) < 4)
				len = root_hub_string(hcd, value & 0xff, scratch, length);
			else
				status = -EPIPE;
			break;
		case USB_DESC_BOS:
			goto driver;
		default:
			status = -EPIPE;
			break;
		}
		break;
	default:
	driver : {
		unsigned preset = 0;
		if (type_req == RQ_GET_HUB_DESCRIPTOR)
			preset = 15;
		else if (type_req == RQ_GET_PORT_STATUS)
			preset = value == 0 ? 4 : 8;
		else if (type_req == RQ_GET_HUB_STATUS)
			preset = 4;
		status = hcd->driver->root_hub_control
			     ? hcd->driver->root_hub_control(hcd, type_req, value, index, scratch,
							     length)
			     : -EPIPE;
		if (type_req == RQ_GET_HUB_DESCRIPTOR)
			usb_hub_mark_removable_ports(rhdev, scratch);
		if (status > 0) {
			len = unsigned(status);
			status = 0;
		} else if (status == 0) {
			len = preset;
		}
		break;
	}
	}

	if (!status && len) {
		if (len > u->length)
			len = u->length;
		memcpy(u->buffer, reply, len);
		u8 *out = static_cast<u8 *>(u->buffer);
		if (patch_wakeup && len > 7)
			out[7] |= USB_CONFIG_REMOTE_WAKEUP;
		if (patch_protocol && len > 6)
			out[6] = 1;
	}
	u->actual_length = status ? 0 : len;
	kfree(scratch);
done:
	unlink_and_give_back(hcd, u, status);
	return 0;
}

/* Queues the root hub's status URB; only one may wait. */
int root_hub_queue_status(usb_hcd *hcd, urb *u)
{
	unsigned need = unsigned(hcd->bus.root_hub->port_count) / 8 + 1;
	unsigned long flags;
	int err = -EINVAL;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	if (!hcd->status_urb && u->length >= need) {
		err = usb_hcd_link_urb_to_ep(hcd, u);
		if (!err) {
			hcd->status_urb = u;
			u->hc_private = hcd;
			if (!(hcd->bit_flags & HCD_NEW_STYLE_POLLING))
				(void)mod_timer(&hcd->root_hub_timer, next_poll_time());
			else if (hcd_run_flag(hcd, run_poll_pending))
				(void)mod_timer(&hcd->root_hub_timer, jiffies);
		}
	}
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
	return err;
}

} // namespace

extern "C" {

int root_hub_urb_enqueue(usb_hcd *hcd, urb *u, gfp_mask gfp)
{
	switch (usb_pipe_type(u->pipe)) {
	case USB_PIPE_INTERRUPT:
		return root_hub_queue_status(hcd, u);
	case USB_PIPE_CONTROL:
		return root_hub_control(hcd, u, gfp);
	default:
		return -EINVAL;
	}
}

int root_hub_urb_dequeue(usb_hcd *hcd, urb *u, int status)
{
	unsigned long flags;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	int err = usb_hcd_check_unlink_urb(hcd, u, status);
	if (!err && usb_pipe_endpoint(u->pipe) != 0) {
		if (!(hcd->bit_flags & HCD_NEW_STYLE_POLLING))
			(void)timer_delete(&hcd->root_hub_timer);
		if (u == hcd->status_urb) {
			hcd->status_urb = nullptr;
			usb_hcd_unlink_urb_from_ep(hcd, u);
			usb_hcd_giveback_urb(hcd, u, status);
		}
	}
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
	return err;
}

void usb_hcd_poll_rh_status(usb_hcd *hcd)
{
	if (!(hcd->bit_flags & HCD_ROOT_HUB_POLLABLE))
		return;
	bool new_style = hcd->bit_flags & HCD_NEW_STYLE_POLLING;
	if (!new_style && !hcd->status_urb)
		return;
	u8 buffer[32];
	int length = hcd->driver->root_hub_status ? hcd->driver->root_hub_status(hcd, buffer) : 0;
	unsigned long flags;
	if (length > 0) {
		spin_lock_irqsave(&hcd_root_hub_lock, flags);
		urb *u = hcd->status_urb;
		if (u) {
			hcd_run_flag_clear(hcd, run_poll_pending);
			hcd->status_urb = nullptr;
			int status = 0;
			if (unsigned(length) > u->length) {
				length = int(u->length);
				status = -EOVERFLOW;
			}
			u->actual_length = unsigned(length);
			memcpy(u->buffer, buffer, size_t(length));
			usb_hcd_unlink_urb_from_ep(hcd, u);
			usb_hcd_giveback_urb(hcd, u, status);
		} else {
			length = 0;
			hcd_run_flag_set(hcd, run_poll_pending);
		}
		spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
	}
	if (new_style ? hcd_run_flag(hcd, run_poll) : (length == 0 && hcd->status_urb))
		(void)mod_timer(&hcd->root_hub_timer, next_poll_time());
}

void root_hub_timer(timer_list *t)
{
	usb_hcd_poll_rh_status(record_of(t, usb_hcd, root_hub_timer));
}

int hcd_register_root_hub(usb_hcd *hcd)
{
	usb_device *rhdev = hcd->bus.root_hub;
	rhdev->number = 1;
	hcd->bus.next_address = 2;
	hcd->bus.address_map[0] |= 1u << 1;
	usb_device_state_set(rhdev, USB_DEV_STATE_ADDRESS);

	mutex_lock(&usb_bus_idr_lock);
	rhdev->ep0.desc.wMaxPacketSize = cpu_to_le16(64);
	usb_device_desc *desc = usb_read_device_descriptor(rhdev);
	if (is_error_ptr(desc)) {
		mutex_unlock(&usb_bus_idr_lock);
		return int(ptr_error(desc));
	}
	rhdev->descriptor = *desc;
	kfree(desc);

	if (le16_to_cpu(rhdev->descriptor.bcdUSB) > 0x0200) {
		int err = usb_read_bos(rhdev);
		if (!err) {
			usb_device_lpm_capable_check(rhdev);
		} else if (rhdev->speed >= USB_SUPER_SPEED) {
			mutex_unlock(&usb_bus_idr_lock);
			return err;
		}
	}

	int err = usb_device_admit(rhdev);
	if (err) {
		dev_err(hcd->bus.controller, "can't register root hub for %s, %d\n",
			dev_name(&rhdev->dev), err);
	} else {
		unsigned long flags;
		spin_lock_irqsave(&hcd_root_hub_lock, flags);
		hcd->bit_flags |= HCD_ROOT_HUB_REGISTERED;
		spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
		if (hcd_run_flag(hcd, run_dead))
			hcd_mark_dead(hcd);
	}
	mutex_unlock(&usb_bus_idr_lock);
	return err;
}

} // extern "C"
