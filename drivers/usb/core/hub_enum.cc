/*
 * Device enumeration on a hub port: the connection procedure with its
 * four attempts, port resets, the two descriptor schemes, endpoint 0's
 * packet size, device numbers, registration and teardown of devices, and
 * resetting a device in place.
 */
#include "hub_internal.h"

#include <norva/bug.h>
#include <norva/dev_number.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/pm_runtime.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/usb_hcd.h>
#include <norva/usb_pm.h>

#include "usb_internal.h"

extern "C" {
// With this set, or with USB_PORT_QUIRK_OLD_SCHEME on the port, hub_new_scheme() gives attempts 0
// and 1 the old scheme. It has no effect at SuperSpeed and above, where the old scheme is used
// anyway.
bool usbcore_old_scheme_first;
// When false, hub_new_scheme() stays with the preferred scheme for all four attempts instead of
// changing over at attempt 2.
bool usbcore_use_both_schemes = true;
// Milliseconds allowed for each early descriptor read. hub_read_ep0_maxpacket() may wait this long
// up to three times in a row.
int usbcore_initial_descriptor_timeout = 5000;
}

namespace
{
// CONNECT_ATTEMPTS goes with the `attempt < 2` split in hub_new_scheme(): four attempts give two
// to each scheme. Changing one without the other upsets that balance.
constexpr unsigned PORT_RESET_TRIES = 5, SET_ADDRESS_TRIES = 2, GET_DESCRIPTOR_TRIES = 2,
		   CONNECT_ATTEMPTS = 4;
// All in milliseconds. The first three are sleeps between status reads, and HUB_RESET_TIMEOUT
// bounds the accumulated wait of one reset request.
constexpr unsigned HUB_SHORT_RESET_TIME = 10, HUB_ROOT_RESET_TIME = 60, HUB_LONG_RESET_TIME = 200,
		   HUB_RESET_TIMEOUT = 800;
constexpr u32 usb_device_major = 189;

bool hub_is_root(const usb_hub *hub)
{
	return !hub->hdev->parent;
}

// Follows udev->number, so the pipe addresses device 0 after a port reset and the assigned number
// once set_address() has stored it. Build it anew for each transfer rather than keeping it.
u32 default_pipe(const usb_device *udev, bool in)
{
	return usb_pipe_make(USB_PIPE_CONTROL, unsigned(udev->number), 0, in);
}

/* One reset request's wait: the port status once the reset is over. */
int hub_port_wait_reset(usb_hub *hub, unsigned port, usb_device *udev, unsigned delay)
{
	u16 status = 0, change = 0;
	// Polls until the reset bit is clear and a device is connected, so a connection that drops
	// briefly may still come back. With a delay of 10, `waited` runs 10, 20, 220, 420, 620, 820:
	// three short sleeps, then three of 200 ms, and the loop gives up.
	for (unsigned waited = 0;;) {
		msleep(delay);
		int ret = hub_get_port_status(hub, port, &status, &change);
		if (ret < 0)
			return ret;
		if (!(status & USB_PORT_STAT_RESET) && (status & USB_PORT_STAT_CONNECTION))
			break;
		if (waited >= 20)
			delay = HUB_LONG_RESET_TIME;
		waited += delay;
		if (waited >= HUB_RESET_TIMEOUT)
			break;
	}
	if (status & USB_PORT_STAT_RESET)
		return -EBUSY;
	if (!(status & USB_PORT_STAT_CONNECTION))
		return -ENOTCONN;
	// The connection changed during the reset, so this may no longer be the same device. The
	// change bit is cleared so that it isn't seen again, and -EAGAIN makes hub_port_reset() try
	// once more.
	if (change & USB_PORT_STAT_C_CONNECTION) {
		(void)hub_clear_port_feature(hub->hdev, port, USB_PORT_FEAT_C_CONNECTION);
		return -EAGAIN;
	}
	if (!(status & USB_PORT_STAT_ENABLE))
		return -EBUSY;
	// A port status with neither speed bit set means full speed. This overwrites udev->speed, so a
	// caller that wants to compare speeds must save the old one before the reset.
	if (udev) {
		udev->rx_lanes = udev->tx_lanes = 1;
		udev->ssp_rate = 0;
		if (status & USB_PORT_STAT_HIGH_SPEED)
			udev->speed = USB_HIGH_SPEED;
		else if (status & USB_PORT_STAT_LOW_SPEED)
			udev->speed = USB_LOW_SPEED;
		else
			udev->speed = USB_FULL_SPEED;
	}
	return 0;
}

const char *hcd_driver_name(usb_device *udev)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	device *d = hcd->bus.controller;
	// The controller device may have no driver of its own; the name then comes from the DMA
	// device, or is empty when that has none either.
	if (!d->driver)
		d = hcd->bus.dma_dev;
	return d && d->driver ? d->driver->name : "";
}

/* Reads bMaxPacketSize0 with a GET_DESCRIPTOR of `size` bytes. */
int hub_read_ep0_maxpacket(usb_device *udev, u8 *buf, unsigned size, bool first)
{
	int ret = -EPROTO;
	for (unsigned i = 0; i < 3; i++) {
		// Clears the two bytes checked below, so that leftovers from an earlier try or from the
		// fresh allocation can't pass as an answer.
		buf[1] = 0;
		buf[7] = 0;
		ret = usb_control_msg(udev, default_pipe(udev, true), 6, 0x80, 0x0100, 0, buf,
				      u16(size), usbcore_initial_descriptor_timeout);
		u8 mps = buf[7];
		// The bytes decide, not the transfer's result: a reply that ended in an error still counts
		// if its type byte and packet size arrived intact. The value 9 is the SuperSpeed form, an
		// exponent (2^9 = 512), which hub_ep0_size() converts.
		if ((mps == 8 || mps == 9 || mps == 16 || mps == 32 || mps == 64) && buf[1] == 1)
			return mps;
		// A transfer that succeeded but brought unusable bytes must not be returned as a positive
		// length, which callers would take for a packet size.
		if (ret >= 0)
			ret = -EPROTO;
		// A fast device that times out in the first round isn't asked again here, which saves up
		// to two more full timeouts; the caller goes on to its next round.
		if (ret == -ETIMEDOUT && first && udev->speed > USB_FULL_SPEED)
			break;
	}
	return ret;
}

// Moves a device from the default to the address state. A repeated call on an addressed device
// returns 0 without any traffic, which lets the old scheme's second round pass straight through.
int set_address(usb_device *udev, unsigned number)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	if (udev->state == USB_DEV_STATE_ADDRESS)
		return 0;
	if (udev->state != USB_DEV_STATE_DEFAULT)
		return -EINVAL;
	int ret;
	// Some controllers assign the address themselves; `number` is then only the value recorded in
	// udev->number, and the range check below doesn't apply.
	if (hcd->driver->device_address) {
		ret = hcd->driver->device_address(hcd, udev, 5000);
	} else {
		if (number <= 1)
			return -EINVAL;
		unsigned timeout =
		    (udev->parent && (udev->parent->quirks & USB_QK_SHORT_SET_ADDRESS_TIMEOUT))
			? 500
			: 5000;
		// The request goes to address 0, since the device answers there until it has accepted the
		// new one.
		ret = usb_control_msg(udev, usb_pipe_make(USB_PIPE_CONTROL, 0, 0, false), 5, 0,
				      u16(number), 0, nullptr, 0, int(timeout));
	}
	if (ret == 0) {
		// Stored only after success, because default_pipe() sends later transfers to this number.
		// Endpoint 0 is restarted so that nothing set up for address 0 stays in use.
		udev->number = s32(number);
		usb_device_state_set(udev, USB_DEV_STATE_ADDRESS);
		usb_ep0_restart(udev);
	}
	return ret;
}

/*
 * Resets the port and reads the device's descriptor, by either scheme.
 * With `desc` the device is known (a reset): its descriptor goes there and
 * its speed and packet size must stay.
 */
int hub_port_init_device(usb_hub *hub, usb_device *udev, unsigned port, int attempt,
			 usb_device_desc *desc)
{
	usb_device *hdev = hub->hdev;
	usb_hcd *hcd = usb_device_hcd(udev);
	usb_port *port_dev = hub->ports[port - 1];
	// Both values are saved before the reset: hub_port_wait_reset() overwrites the speed and
	// hub_port_reset() sets the number to 0.
	u32 old_speed = udev->speed;
	int old_number = udev->number;
	bool initial = !desc;
	// GFP_NOIO because a reset may be part of recovering a storage device, and an allocation that
	// waited for I/O on that device could deadlock.
	auto *buf = static_cast<u8 *>(kmalloc(64, GFP_NOIO));
	if (!buf)
		return -ENOMEM;
	unsigned delay = hub_is_root(hub) ? HUB_ROOT_RESET_TIME : HUB_SHORT_RESET_TIME;
	if (old_speed == USB_LOW_SPEED)
		delay = HUB_LONG_RESET_TIME;
	int ret = hub_port_reset(hub, port, udev, delay, false);
	int maxp0 = -1;
	bool new_scheme;
	if (ret < 0)
		goto fail;
	// A known device must come back at its old speed; only a rise from SuperSpeed to something
	// faster is accepted. A new device arrives with USB_UNKNOWN_SPEED and passes at whatever speed
	// was found.
	if (old_speed != USB_UNKNOWN_SPEED && old_speed != udev->speed &&
	    !(old_speed == USB_SUPER_SPEED && udev->speed > old_speed)) {
		ret = -ENODEV;
		goto fail;
	}
	// Endpoint 0 needs a packet size before the descriptor that states it can be read, so this is
	// a first guess by speed. hub_ep0_size() later corrects it from the device's own value.
	if (initial) {
		switch (udev->speed) {
		case USB_SUPER_SPEED:
		case USB_SUPER_SPEED_PLUS:
			udev->ep0.desc.wMaxPacketSize = cpu_to_le16(512);
			break;
		case USB_HIGH_SPEED:
		case USB_FULL_SPEED:
			udev->ep0.desc.wMaxPacketSize = cpu_to_le16(64);
			break;
		case USB_LOW_SPEED:
			udev->ep0.desc.wMaxPacketSize = cpu_to_le16(8);
			break;
		default:
			ret = -ENODEV;
			goto fail;
		}
	}
	if (udev->speed < USB_SUPER_SPEED)
		dev_info(&udev->dev, "%s %s USB device number %d using %s\n",
			 initial ? "new" : "reset", usb_speed_string(udev->speed), old_number,
			 hcd_driver_name(udev));
	if (initial) {
		// A device below a hub that already sits behind a transaction translator shares that
		// translator. Otherwise a full or low speed device directly on a high speed hub uses that
		// hub's own, with this port.
		if (hdev->tt) {
			udev->tt = hdev->tt;
			udev->tt_port = hdev->tt_port;
		} else if (udev->speed != USB_HIGH_SPEED && hdev->speed == USB_HIGH_SPEED) {
			if (!hub->tt.hub) {
				dev_err(&udev->dev, "parent hub has no TT\n");
				ret = -EINVAL;
				goto fail;
			}
			udev->tt = &hub->tt;
			udev->tt_port = port;
		}
	}
	// The new scheme reads 64 bytes at address 0, resets the port again and then sets the address.
	// The old scheme sets the address first and then reads only 8 bytes.
	new_scheme = hub_new_scheme(udev->speed, attempt, port_dev->quirks);
	for (unsigned r = 0; r < GET_DESCRIPTOR_TRIES; r++) {
		if (hub_port_enum_abandoned(port_dev, int(r))) {
			ret = -ENODEV;
			goto fail;
		}
		if (r)
			msleep(100);
		if (new_scheme) {
			// The device has no address yet, so a controller with this hook must be told to talk
			// to it in the default state before the first read.
			if (hcd->driver->device_enable && udev->state != USB_DEV_STATE_ADDRESS) {
				if (udev->state != USB_DEV_STATE_DEFAULT) {
					ret = -EINVAL;
					goto fail;
				}
				ret = hcd->driver->device_enable(hcd, udev);
				if (ret < 0) {
					dev_err(&udev->dev,
						"hub failed to enable device, error %d\n", ret);
					goto fail;
				}
			}
			maxp0 = hub_read_ep0_maxpacket(udev, buf, 64, r == 0);
			// Drivers stay bound across a reset and rely on the known descriptor, so a different
			// packet size is treated as a different device.
			if (maxp0 > 0 && !initial && maxp0 != udev->descriptor.bMaxPacketSize0) {
				dev_err(&udev->dev, "device reset changed ep0 maxpacket size!\n");
				ret = -ENODEV;
				goto fail;
			}
			u32 speed = udev->speed;
			// Done whether or not the read succeeded, so that addressing, or the next round,
			// starts from the default state. The read's failure is therefore looked at only
			// afterwards.
			ret = hub_port_reset(hub, port, udev, delay, false);
			if (ret < 0)
				goto fail;
			if (speed != udev->speed) {
				ret = -ENODEV;
				goto fail;
			}
			if (maxp0 < 0) {
				if (maxp0 != -ENODEV)
					dev_err(&udev->dev, "device descriptor read/64, error %d\n",
						maxp0);
				// The reset left ret at 0; without this copy, a failed read in the last round
				// would leave the loop looking like success.
				ret = maxp0;
				continue;
			}
		}
		for (unsigned i = 0; i < SET_ADDRESS_TRIES; i++) {
			// The reset zeroed udev->number, so the reserved number comes from old_number.
			ret =
			    set_address(udev, unsigned(old_number > 0 ? old_number : udev->number));
			if (ret >= 0)
				break;
			msleep(200);
		}
		if (ret < 0) {
			if (ret != -ENODEV)
				dev_err(&udev->dev, "device not accepting address %d, error %d\n",
					old_number, ret);
			goto fail;
		}
		// Gives the device time to start answering at its new address before the next request.
		msleep(10);
		if (new_scheme)
			break;
		// Eight bytes are enough, as the packet size is the last of them, and they fit in one
		// packet at even the smallest endpoint 0 size.
		maxp0 = hub_read_ep0_maxpacket(udev, buf, 8, r == 0);
		if (maxp0 < 0) {
			if (maxp0 != -ENODEV)
				dev_err(&udev->dev, "device descriptor read/8, error %d\n", maxp0);
			ret = maxp0;
			continue;
		}
		if (!initial && maxp0 != udev->descriptor.bMaxPacketSize0) {
			dev_err(&udev->dev, "device reset changed ep0 maxpacket size!\n");
			ret = -ENODEV;
			goto fail;
		}
		udev->hub_delay_ns = hdev->hub_delay_ns;
		(void)usb_send_isoch_delay(udev);
		ret = 0;
		break;
	}
	if (ret < 0)
		goto fail;
	udev->hub_delay_ns = hdev->hub_delay_ns;
	(void)usb_send_isoch_delay(udev);
	{
		// Zero means the guess was right, a positive size replaces it, and a negative one is an
		// error. A full speed device guessed at 64 that reports 8 gets 8 here, and endpoint 0 is
		// restarted to use it.
		int size = hub_ep0_size(udev->speed, maxp0, usb_ep_maxp(&udev->ep0.desc) & 0x7ff);
		if (size < 0) {
			dev_err(&udev->dev, "Invalid ep0 maxpacket: %d\n", maxp0);
			ret = size;
			goto fail;
		}
		if (size) {
			if (udev->speed != USB_FULL_SPEED)
				dev_warn(&udev->dev, "Using ep0 maxpacket: %d\n", size);
			udev->ep0.desc.wMaxPacketSize = cpu_to_le16(u16(size));
			usb_ep0_restart(udev);
		}
	}
	{
		usb_device_desc *d = usb_read_device_descriptor(udev);
		if (is_error_ptr(d)) {
			ret = int(ptr_error(d));
			if (ret != -ENODEV)
				dev_err(&udev->dev, "device descriptor read/all, error %d\n", ret);
			goto fail;
		}
		// On a reset the old descriptor stays in udev, so that usb_descriptors_changed() can
		// compare it with the new one in `desc`.
		if (initial)
			udev->descriptor = *d;
		else
			*desc = *d;
		kfree(d);
	}
	usb_detect_device_quirks(udev);
	// Only devices above USB 2.00, such as 2.01, are asked for a BOS. Failing to read one is not
	// an error; the link power setup is just skipped.
	if (le16_to_cpu(udev->descriptor.bcdUSB) > 0x0200 && usb_read_bos(udev) == 0) {
		usb_device_lpm_capable_check(udev);
		udev->lpm_disable_count = 1;
	}
	if (hcd->driver->device_update)
		(void)hcd->driver->device_update(hcd, udev);
	kfree(buf);
	return 0;
fail:
	hub_port_turn_off(hub, port, false);
	// The reset may have left the number at 0. Putting it back lets usb_release_device_number()
	// free the right bit in the address map, since it ignores numbers of 0 or less.
	udev->number = old_number;
	kfree(buf);
	return ret;
}

// Returns milliamps. bMaxPower counts units of 2 mA, or 8 mA from SuperSpeed up, so a value of 50
// means 100 mA or 400 mA. A child with no active configuration is given a fixed estimate.
unsigned child_need(usb_device *child, bool otg_port)
{
	if (otg_port)
		return 8;
	if (child->active_config)
		return child->active_config->desc.bMaxPower *
		       (child->speed >= USB_SUPER_SPEED ? 8u : 2u);
	return child->descriptor.bDeviceProtocol == 3 ? 150 : 100;
}

// Only warns; no device is refused. With 500 mA available, 100 mA for the hub itself and two
// children at 250 mA each, remaining ends at -100 and the message reports 100 mA.
void check_power_budget(usb_hub *hub)
{
	usb_device *hdev = hub->hdev;
	int remaining = int(hdev->bus_current_ma) - hub->descriptor->bHubContrCurrent;
	for (unsigned p = 1; p <= unsigned(hdev->port_count); p++) {
		usb_device *child = hub->ports[p - 1]->child;
		if (!child)
			continue;
		unsigned need = child_need(child, false);
		if (need > hub->mA_per_port)
			dev_warn(&hub->ports[p - 1]->dev, "%dmA is over %umA budget!\n", need,
				 hub->mA_per_port);
		remaining -= int(need);
	}
	if (remaining < 0)
		dev_warn(hub->intfdev, "%dmA over power budget!\n", -remaining);
}

// The port number of the latest debounce failure. Together with connect_msg_time it keeps a
// flapping port from filling the log: the message needs a different port and at least a second
// since the last one.
int hub_unreliable_port = -1;
unsigned long connect_msg_time;

} // namespace

extern "C" {

// By default attempts 0 and 1 use the new scheme and 2 and 3 the old. With the old scheme first,
// the order is reversed. If both schemes aren't allowed, the preferred one serves every attempt.
bool hub_new_scheme(u32 speed, int attempt, u32 port_quirks)
{
	if (speed >= USB_SUPER_SPEED)
		return false;
	bool old_first = (port_quirks & USB_PORT_QUIRK_OLD_SCHEME) || usbcore_old_scheme_first;
	if ((attempt < 2 || !usbcore_use_both_schemes) && !old_first)
		return true;
	return usbcore_use_both_schemes && attempt >= 2 && old_first;
}

int hub_ep0_size(u32 speed, int value, unsigned current_size)
{
	int size = value;
	// From SuperSpeed up the value is an exponent: 9 gives 512. Anything above 16 becomes 0, which
	// keeps the shift in range and fails the check below.
	if (speed >= USB_SUPER_SPEED)
		size = value > 16 ? 0 : 1 << value;
	if (unsigned(size) == current_size)
		return 0;
	// Low speed has no accepted new size: its 8 already matched the current size above, so any
	// other value ends in -EMSGSIZE.
	bool ok = (speed == USB_FULL_SPEED || speed == USB_HIGH_SPEED)
		      ? (size == 8 || size == 16 || size == 32 || size == 64)
		      : (speed >= USB_SUPER_SPEED && size > 0);
	return ok ? size : -EMSGSIZE;
}

// Hands out numbers in rotation, so a number just released isn't reused at once. The search runs
// from next_address to 127, then again from 1. Returns -1 with udev->number untouched when the bus
// is full.
int usb_choose_device_number(usb_device *udev)
{
	usb_bus_part *bus = udev->bus;
	mutex_lock(&bus->address_lock);
	auto test = [bus](unsigned n) { return bus->address_map[n / 32] & (1u << (n % 32)); };
	int found = -1;
	unsigned start = bus->next_address > 0 ? unsigned(bus->next_address) : 1;
	for (unsigned n = start; n < 128; n++)
		if (!test(n)) {
			found = int(n);
			break;
		}
	if (found < 0)
		for (unsigned n = 1; n < 128; n++)
			if (!test(n)) {
				found = int(n);
				break;
			}
	// After 5 the next search starts at 6; after 127, or when nothing was free, it starts at 1.
	// Number 0 is never handed out, as it is the address of a device not yet addressed.
	bus->next_address = (found < 0 || found >= 127) ? 1 : found + 1;
	if (found > 0) {
		// One bit per number in 32-bit words: number 40 is bit 8 of word 1.
		bus->address_map[unsigned(found) / 32] |= 1u << (unsigned(found) % 32);
		udev->number = found;
	}
	mutex_unlock(&bus->address_lock);
	return found;
}

void usb_release_device_number(usb_device *udev)
{
	// Zero or less means no number is held. Setting -1 at the end makes a second call harmless, so
	// it can't free a number that another device has since taken.
	if (udev->number <= 0)
		return;
	usb_bus_part *bus = udev->bus;
	mutex_lock(&bus->address_lock);
	unsigned n = unsigned(udev->number);
	bus->address_map[n / 32] &= ~(1u << (n % 32));
	mutex_unlock(&bus->address_lock);
	udev->number = -1;
}

// Call this after changing the packet size or address of endpoint 0; disabling both directions and
// enabling again makes the new values take effect.
void usb_ep0_restart(usb_device *udev)
{
	usb_disable_ep(udev, 0x80, true);
	usb_disable_ep(udev, 0x00, true);
	usb_enable_ep(udev, &udev->ep0, true);
}

int hub_port_reset(usb_hub *hub, unsigned port, usb_device *udev, unsigned delay, bool warm)
{
	if (warm) {
		dev_err(hub->intfdev, "only USB3 hub support warm reset\n");
		return -EINVAL;
	}
	down_read(&usb_port_reset_rwsem);
	hub->warm_reset_bits &= ~(1u << port);
	int status = 0;
	unsigned i;
	for (i = 0; i < PORT_RESET_TRIES; i++) {
		status = hub_set_port_feature(hub->hdev, port, USB_PORT_FEAT_RESET);
		if (status == -ENODEV) {
			/* the hub is gone */
		} else if (status) {
			dev_err(&hub->ports[port - 1]->dev, "cannot %sreset (err = %d)\n", "",
				status);
		} else {
			status = hub_port_wait_reset(hub, port, udev, delay);
		}
		// Success, an empty port and a vanished hub end the loop at once, and -EBUSY ends it on
		// the last try. So `i` reaches PORT_RESET_TRIES only when the fifth try failed with some
		// other error, such as -EAGAIN.
		if (status == 0 || status == -ENOTCONN || status == -ENODEV ||
		    (status == -EBUSY && i == PORT_RESET_TRIES - 1)) {
			(void)hub_clear_port_feature(hub->hdev, port, USB_PORT_FEAT_C_RESET);
			break;
		}
		delay = HUB_LONG_RESET_TIME;
	}
	if (i == PORT_RESET_TRIES)
		dev_err(&hub->ports[port - 1]->dev, "Cannot enable. Maybe the USB cable is bad?\n");
	if (status == 0) {
		// Recovery time after the reset, before the device is spoken to; quirks on the port or hub
		// shorten or lengthen it.
		usb_port *p = hub->ports[port - 1];
		if (p->quirks & USB_PORT_QUIRK_FAST_ENUM)
			usleep_range_state(10000, 12000, 2);
		else
			msleep((hub->hdev->quirks & USB_QK_HUB_SLOW_RESET) ? 150 : 50);
		if (udev) {
			usb_hcd *hcd = usb_device_hcd(udev);
			// After a reset the device answers at address 0. Its number stays reserved in the bus
			// map, so the caller must remember it to use or release it.
			udev->number = 0;
			if (hcd->driver->device_reset)
				(void)hcd->driver->device_reset(hcd, udev);
			usb_device_state_set(udev, USB_DEV_STATE_DEFAULT);
		}
	} else if (udev) {
		usb_device_state_set(udev, USB_DEV_STATE_NOT_ATTACHED);
	}
	up_read(&usb_port_reset_rwsem);
	return status;
}

void hub_port_connect(usb_hub *hub, unsigned port, u16 portstatus, u16 portchange)
{
	usb_device *hdev = hub->hdev;
	usb_hcd *hcd = usb_device_hcd(hdev);
	usb_port *port_dev = hub->ports[port - 1];
	int status = -ENODEV;
	if (port_dev->child)
		usb_device_teardown(&port_dev->child);
	// A removed bit holds off a device until it is really unplugged or replaced, so only an empty
	// port or a connection change clears it.
	if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
		hub->removed_bits &= ~(1u << port);
	if (portchange & (USB_PORT_STAT_C_CONNECTION | USB_PORT_STAT_C_ENABLE)) {
		status = hub_port_wait_stable(hub, port, false);
		if (status < 0) {
			if (status != -ENODEV && int(port) != hub_unreliable_port &&
			    time_after_eq(jiffies, connect_msg_time)) {
				dev_err(&port_dev->dev, "connect-debounce failed\n");
				connect_msg_time = jiffies + HZ;
			}
			hub_unreliable_port = int(port);
			// A connection that never settled is handled as no connection at all.
			portstatus &= u16(~USB_PORT_STAT_CONNECTION);
		} else {
			portstatus = u16(status);
		}
	}
	if (!(portstatus & USB_PORT_STAT_CONNECTION) || (hub->removed_bits & (1u << port))) {
		u16 lpsm = le16_to_cpu(hub->descriptor->wHubCharacteristics) & HUB_CHAR_LPSM;
		// The port is powered only if the hub has power switching (mode 0 or 1), the power is off
		// and no one has claimed the port, so that a later plug-in can be noticed.
		if (lpsm < 2 && !hub_port_power_is_on(portstatus) && !port_dev->port_owner)
			(void)hub_set_port_feature(hdev, port, USB_PORT_FEAT_POWER);
		if (portstatus & USB_PORT_STAT_ENABLE)
			goto done;
		return;
	}
	status = 0;
	for (unsigned i = 0; i < CONNECT_ATTEMPTS; i++) {
		if (hub_port_enum_abandoned(port_dev, int(i))) {
			status = -ENODEV;
			break;
		}
		// status_lock is taken before address0_lock, the same order as in a device reset. Only one
		// device on the bus may answer at address 0, so address0_lock is held for the whole
		// initialisation.
		mutex_lock(&port_dev->status_lock);
		mutex_lock(hcd->address0_lock);
		usb_device *udev = usb_device_create(hdev, hdev->bus, port);
		if (!udev) {
			dev_err(&port_dev->dev, "couldn't allocate usb_device\n");
			mutex_unlock(hcd->address0_lock);
			mutex_unlock(&port_dev->status_lock);
			goto done;
		}
		usb_device_state_set(udev, USB_DEV_STATE_POWERED);
		udev->bus_current_ma = u16(hub->mA_per_port);
		udev->level = u8(hdev->level + 1);
		udev->speed = USB_UNKNOWN_SPEED;
		// Set once initialisation has succeeded. hub_port_init_device() turns the port off when it
		// fails, so the cleanup below does that only for later failures.
		bool late = false;
		status = usb_choose_device_number(udev);
		if (status <= 0) {
			status = -ENOTCONN;
			mutex_unlock(hcd->address0_lock);
			mutex_unlock(&port_dev->status_lock);
		} else {
			status = hub_port_init_device(hub, udev, port, int(i), nullptr);
			mutex_unlock(hcd->address0_lock);
			mutex_unlock(&port_dev->status_lock);
		}
		if (status >= 0) {
			late = true;
			if (udev->quirks & USB_QK_DELAY_INIT)
				msleep(2000);
			// A hub drawing its power from a port that gives 100 mA or less has nothing left for
			// its own ports. Bit 0 of the status says it is self-powered, which is fine. The
			// -ENOTCONN also stops further attempts.
			if (udev->descriptor.bDeviceClass == 9 && udev->bus_current_ma <= 100) {
				u16 devstat;
				status = usb_read_status(udev, 0, 0, 0, &devstat);
				if (!status && !(devstat & 1)) {
					dev_err(&udev->dev,
						"can't connect bus-powered hub to this port\n");
					if (hub->flags & HUB_HAS_INDICATORS) {
						hub->indicator[port - 1] = HUB_LED_AMBER_BLINK;
						(void)queue_delayed_work(system_power_efficient_wq,
									 &hub->led_work, 0);
					}
					status = -ENOTCONN;
				}
			}
			// A device that answers with a full 10-byte qualifier could run at high speed. This is
			// only a hint to the user and leaves status alone.
			if (!status && le16_to_cpu(udev->descriptor.bcdUSB) >= 0x0200 &&
			    udev->speed == USB_FULL_SPEED && hub_highspeed_count &&
			    !(udev->quirks & USB_QK_NO_QUALIFIER)) {
				u8 qual[10];
				if (usb_get_descriptor(udev, 6, 0, qual, sizeof(qual)) == 10) {
					dev_info(&udev->dev,
						 "not running at top speed; connect to a "
						 "high speed hub\n");
					if (hub->flags & HUB_HAS_INDICATORS) {
						hub->indicator[port - 1] = HUB_LED_GREEN_BLINK;
						(void)queue_delayed_work(system_power_efficient_wq,
									 &hub->led_work, 0);
					}
				}
			}
		}
		if (status >= 0) {
			status = 0;
			mutex_lock(&usb_port_peer_lock);
			unsigned long flags;
			// Checking the hub's state and storing the child under one lock keeps a new device
			// from being attached to a hub that has just been marked as gone.
			spin_lock_irqsave(&usb_device_state_lock, flags);
			if (hdev->state == USB_DEV_STATE_NOT_ATTACHED)
				status = -ENOTCONN;
			else
				port_dev->child = udev;
			spin_unlock_irqrestore(&usb_device_state_lock, flags);
			mutex_unlock(&usb_port_peer_lock);
			if (!status) {
				status = usb_device_admit(udev);
				// Registration failed after the child was published, so the slot is emptied again
				// before the reference is dropped below.
				if (status) {
					mutex_lock(&usb_port_peer_lock);
					spin_lock_irqsave(&usb_device_state_lock, flags);
					port_dev->child = nullptr;
					spin_unlock_irqrestore(&usb_device_state_lock, flags);
					mutex_unlock(&usb_port_peer_lock);
				}
			}
			if (!status) {
				if (hub->flags & HUB_LIMITED_POWER)
					check_power_budget(hub);
				// The reference from usb_device_create() now belongs to port_dev->child, and
				// usb_device_teardown() drops it.
				return;
			}
		}
		if (late)
			hub_port_turn_off(hub, port, true);
		usb_ep0_restart(udev);
		usb_release_device_number(udev);
		hub_free_device_hc_state(udev);
		usb_put_dev(udev);
		if (status == -ENOTCONN || status == -ENOTSUPP)
			break;
		// Runs after the second failure, just before hub_new_scheme() changes over. With a
		// power-good delay of 100 ms, the port is off for 200 ms and then given 100 ms to come up.
		if (i == 1) {
			dev_info(&port_dev->dev, "attempt power cycle\n");
			(void)usb_hub_port_power_switch(hdev, hub, port, false);
			msleep(2 * hub_power_good_delay(hub));
			(void)usb_hub_port_power_switch(hdev, hub, port, true);
			msleep(hub_power_good_delay(hub));
		}
	}
	if (!(hub_is_root(hub) && hcd->driver->port_handed_over &&
	      hcd->driver->port_handed_over(hcd, port)) &&
	    status != -ENOTCONN && status != -ENODEV)
		dev_err(&port_dev->dev, "unable to enumerate USB device\n");
done:
	hub_port_turn_off(hub, port, true);
	// Only root ports can be given up to another controller, and not when the device or hub is
	// simply gone.
	if (hub_is_root(hub) && hcd->driver->relinquish_port && status != -ENOTCONN &&
	    status != -ENODEV)
		hcd->driver->relinquish_port(hcd, port);
}

// True means the device must be enumerated afresh. A failed allocation or a short read also counts
// as changed, because sameness couldn't be shown.
bool usb_descriptors_changed(usb_device *udev, const usb_device_desc *desc, usb_bos_record *old_bos)
{
	if (memcmp(&udev->descriptor, desc, sizeof(*desc)))
		return true;
	if (!old_bos != !udev->bos)
		return true;
	if (old_bos) {
		u16 a = le16_to_cpu(old_bos->set->wTotalLength);
		u16 b = le16_to_cpu(udev->bos->set->wTotalLength);
		if (a != b || memcmp(old_bos->set, udev->bos->set, a))
			return true;
	}
	// One buffer serves every read below, so it is sized for the longest configuration or the
	// serial number with its terminator.
	unsigned len = udev->serial ? unsigned(strlen(udev->serial)) + 1 : 0;
	for (unsigned i = 0; i < udev->descriptor.bNumConfigurations; i++) {
		unsigned t = le16_to_cpu(udev->configs[i].desc.wTotalLength);
		len = t > len ? t : len;
	}
	auto *buf = static_cast<u8 *>(kmalloc(len ? len : 1, GFP_NOIO));
	if (!buf)
		return true;
	bool changed = false;
	for (unsigned i = 0; i < udev->descriptor.bNumConfigurations && !changed; i++) {
		unsigned t = le16_to_cpu(udev->configs[i].desc.wTotalLength);
		int got = usb_get_descriptor(udev, USB_DESC_CONFIG, u8(i), buf, int(t));
		if (got != int(t) || memcmp(buf, udev->raw_configs[i], t))
			changed = true;
	}
	if (!changed && udev->serial) {
		unsigned slen = unsigned(strlen(udev->serial)) + 1;
		int got = usb_string(udev, udev->descriptor.iSerialNumber,
				     reinterpret_cast<char *>(buf), slen);
		// usb_string() returns the length without the terminator. For a stored serial "AB12" slen
		// is 5, so got must be 4 and four bytes are compared.
		if (got < 0 || unsigned(got) + 1 != slen || memcmp(buf, udev->serial, slen - 1))
			changed = true;
	}
	kfree(buf);
	return changed;
}

int usb_device_admit(usb_device *udev)
{
	if (udev->parent) {
		device_wakeup_disable(&udev->dev);
		device_set_wakeup_capable(&udev->dev, false);
	}
	const usb_device_desc &d = udev->descriptor;
	u16 release = le16_to_cpu(d.bcdDevice);
	dev_info(&udev->dev,
		 "New USB device found, idVendor=%04x, idProduct=%04x, bcdDevice=%2x.%02x\n",
		 le16_to_cpu(d.idVendor), le16_to_cpu(d.idProduct), release >> 8, release & 0xff);
	(void)pm_runtime_set_status_checked(&udev->dev, RPM_ACTIVE);
	// Holds the device awake while it is set up, since runtime power management is enabled just
	// below. The idle call at the end of the successful path gives this reference back.
	pm_rt_usage_get(&udev->dev);
	pm_runtime_set_use_autosuspend(&udev->dev, true);
	pm_runtime_enable(&udev->dev);
	usb_disable_autosuspend(udev);
	int err = 0;
	usb_port *port = nullptr;
	if (udev->parent) {
		usb_hub *hub = usb_hub_of_device(udev->parent);
		if (hub)
			port = hub->ports[udev->port - 1];
	}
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
	// Each bus has 128 minors: device 3 on bus 2 gets (2 - 1) * 128 + 2 = 130. This, the strings
	// and the quirks are set before device_add() makes the device visible.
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
	{
		const char *const strings[] = {udev->serial, udev->product, udev->manufacturer};
		for (const char *s : strings)
			if (s)
				random_add_device_data(s, strlen(s));
	}
	if (!udev->parent) {
		udev->dev.removable = DEVICE_REMOVABLE_UNKNOWN;
	} else if (port) {
		switch (port->connect_type) {
		case USB_PORT_CONNECT_HOTPLUG:
			udev->dev.removable = DEVICE_REMOVABLE;
			break;
		case USB_PORT_CONNECT_HARDWIRED:
		case USB_PORT_NOT_USED:
			udev->dev.removable = DEVICE_FIXED;
			break;
		default: {
			usb_hub *hub = port->hub;
			// Without firmware knowledge of the port, a compound hub's own bitmap decides. Bit p
			// belongs to port p, so port 9 is bit 1 of byte 1, and a set bit means the device is
			// fixed.
			if (le16_to_cpu(hub->descriptor->wHubCharacteristics) & HUB_CHAR_COMPOUND) {
				unsigned p = udev->port;
				bool fixed =
				    hub->descriptor->DeviceRemovable[p / 8] & (1u << (p % 8));
				udev->dev.removable = fixed ? DEVICE_FIXED : DEVICE_REMOVABLE;
			} else {
				udev->dev.removable = DEVICE_REMOVABLE_UNKNOWN;
			}
		}
		}
	}
	err = device_add(&udev->dev);
	if (err) {
		dev_err(&udev->dev, "can't device_add, error %d\n", err);
		goto fail;
	}
	if (port) {
		err = sysfs_create_link(&udev->dev.object, &port->dev.object, "port");
		if (!err) {
			err = sysfs_create_link(&port->dev.object, &udev->dev.object, "device");
			if (err)
				sysfs_remove_link(&udev->dev.object, "port");
		}
		if (err) {
			device_del(&udev->dev);
			goto fail;
		}
		// The bit records that this child already holds a power reference on its port, so that it
		// is taken once and dropped once.
		if (!(port->hub->child_usage_bits & (1u << udev->port))) {
			port->hub->child_usage_bits |= 1u << udev->port;
			(void)usb_port_get_sync(&port->dev);
		}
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

void usb_device_teardown(usb_device **slot)
{
	usb_device *udev = *slot;
	// Marked first, so that the rest of the system sees the device as gone while it is being taken
	// apart.
	usb_device_state_set(udev, USB_DEV_STATE_NOT_ATTACHED);
	dev_info(&udev->dev, "USB disconnect, device number %d\n", udev->number);
	pm_runtime_flush_pending(&udev->dev);
	mutex_lock(&udev->dev.lock);
	// Devices below a hub go first, deepest first, while the hub itself is still configured.
	usb_hub *children = usb_hub_of_device(udev);
	if (children)
		for (unsigned p = 1; p <= unsigned(udev->port_count); p++)
			if (children->ports[p - 1]->child)
				usb_device_teardown(&children->ports[p - 1]->child);
	usb_unconfigure_device(udev, false);
	hcd_sync_unlinks(udev);
	usb_port *port = nullptr;
	if (udev->parent) {
		usb_hub *hub = usb_hub_of_device(udev->parent);
		if (hub)
			port = hub->ports[udev->port - 1];
	}
	if (port) {
		sysfs_remove_link(&udev->dev.object, "port");
		sysfs_remove_link(&port->dev.object, "device");
		/* The port keeps its power while the device goes. */
		if (!(port->hub->child_usage_bits & (1u << udev->port))) {
			port->hub->child_usage_bits |= 1u << udev->port;
			(void)usb_port_get_sync(&port->dev);
		}
	}
	usb_remove_ep_device(&udev->ep0);
	mutex_unlock(&udev->dev.lock);
	device_del(&udev->dev);
	// Released after device_del(): the device's dev_t is derived from the number, so a newcomer
	// must not get it while this one is still registered.
	usb_release_device_number(udev);
	unsigned long flags;
	spin_lock_irqsave(&usb_device_state_lock, flags);
	*slot = nullptr;
	spin_unlock_irqrestore(&usb_device_state_lock, flags);
	if (port && (port->hub->child_usage_bits & (1u << udev->port))) {
		port->hub->child_usage_bits &= ~(1u << udev->port);
		(void)__pm_runtime_idle(&port->dev, PM_RT_TAKE_USAGE | PM_RT_ASYNC);
	}
	hub_free_device_hc_state(udev);
	// Drops the reference that the slot held; udev must not be used after this.
	put_device(&udev->dev);
}

// Resets a device in place and restores its configuration and alternate settings, so that bound
// drivers can carry on. usb_reset_device() calls it with the port's status_lock held. Once the
// reset has begun, every failure ends in a logical disconnect and -ENODEV.
int usb_reset_and_verify(usb_device *udev)
{
	if (udev->state == USB_DEV_STATE_NOT_ATTACHED || udev->state == USB_DEV_STATE_SUSPENDED)
		return -EINVAL;
	if (!udev->parent)
		return -EISDIR;
	usb_hub *hub = usb_hub_of_device(udev->parent);
	if (!hub)
		return -EINVAL;
	usb_hcd *hcd = usb_device_hcd(udev);
	unsigned port = udev->port;
	(void)usb_usb2_lpm_disable(udev);
	// The old BOS is set aside so that the reset reads a fresh one for comparison. Both exits free
	// the fresh copy and put the old one back.
	usb_bos_record *old_bos = udev->bos;
	udev->bos = nullptr;
	/* A reset-resume: the controller forgets what it kept for the device and below. */
	if (usb_device_flag(udev, USB_DEV_RESET_RESUME))
		hub_release_hc_resources(udev);
	usb_device_desc desc;
	int ret = -ENODEV;
	mutex_lock(hcd->address0_lock);
	for (unsigned i = 0; i < CONNECT_ATTEMPTS; i++) {
		if (hub_port_enum_abandoned(hub->ports[port - 1], int(i))) {
			ret = -ENODEV;
			break;
		}
		usb_ep0_restart(udev);
		ret = hub_port_init_device(hub, udev, port, int(i), &desc);
		// No more tries when the device or hub is gone; other errors are tried up to four times.
		if (ret >= 0 || ret == -ENOTCONN || ret == -ENODEV)
			break;
	}
	mutex_unlock(hcd->address0_lock);
	if (ret < 0)
		goto re_enumerate;
	if (usb_descriptors_changed(udev, &desc, old_bos)) {
		dev_info(&udev->dev, "device firmware changed\n");
		goto re_enumerate;
	}
	if (udev->active_config) {
		usb_host_configuration *config = udev->active_config;
		for (unsigned i = 0; i < config->desc.bNumInterfaces; i++) {
			usb_interface *intf = config->interfaces[i];
			if (intf->cur_setting->desc.bAlternateSetting == 0)
				usb_disable_interface_eps(udev, intf, true);
		}
		// Held over both the reservation and the request, so no one else can change the
		// controller's bandwidth between the two.
		mutex_lock(hcd->bandwidth_lock);
		ret = hcd_alloc_bandwidth(udev, config, nullptr, nullptr);
		if (ret < 0) {
			dev_warn(&udev->dev,
				 "Busted HC?  Not enough HCD resources for old configuration.\n");
			mutex_unlock(hcd->bandwidth_lock);
			goto re_enumerate;
		}
		// Sent directly rather than through usb_set_configuration(), because the existing
		// interfaces and their drivers have to stay in place.
		ret = usb_control_msg(
		    udev, usb_pipe_make(USB_PIPE_CONTROL, unsigned(udev->number), 0, false), 9, 0,
		    config->desc.bConfigurationValue, 0, nullptr, 0, 5000);
		if (ret < 0) {
			dev_err(&udev->dev, "can't restore configuration #%d (error=%d)\n",
				config->desc.bConfigurationValue, ret);
			mutex_unlock(hcd->bandwidth_lock);
			goto re_enumerate;
		}
		mutex_unlock(hcd->bandwidth_lock);
		usb_device_state_set(udev, USB_DEV_STATE_CONFIGURED);
		for (unsigned i = 0; i < config->desc.bNumInterfaces; i++) {
			usb_interface *intf = config->interfaces[i];
			usb_interface_setting *alt = intf->cur_setting;
			// Setting the configuration already puts each interface at alternate setting 0, so
			// only the endpoints need enabling. Any other setting has to be requested from the
			// device.
			if (alt->desc.bAlternateSetting == 0) {
				usb_enable_interface_eps(udev, intf, true);
			} else {
				usb_interface_flag_set(intf, USB_INTF_RESETTING, true);
				ret = usb_set_interface(udev, alt->desc.bInterfaceNumber,
							alt->desc.bAlternateSetting);
				usb_interface_flag_set(intf, USB_INTF_RESETTING, false);
				if (ret < 0) {
					dev_err(&udev->dev,
						"failed to restore interface %d altsetting %d "
						"(error=%d)\n",
						alt->desc.bInterfaceNumber,
						alt->desc.bAlternateSetting, ret);
					goto re_enumerate;
				}
			}
			for (unsigned e = 0; e < intf->cur_setting->desc.bNumEndpoints; e++)
				intf->cur_setting->endpoints[e].streams = 0;
		}
	}
	(void)usb_usb2_lpm_enable(udev);
	usb_lpm_turn_on_with_lock(udev);
	usb_device_enable_ltm(udev);
	usb_free_bos(udev);
	udev->bos = old_bos;
	return 0;
re_enumerate:
	usb_free_bos(udev);
	udev->bos = old_bos;
	hub_port_drop_logically(hub, port);
	return -ENODEV;
}

// Wraps usb_reset_and_verify() with the notices to the interface drivers. A driver that can't
// handle the reset is unbound beforehand and may be bound again afterwards.
int usb_reset_device(usb_device *udev)
{
	if (udev->state == USB_DEV_STATE_NOT_ATTACHED)
		return -EINVAL;
	if (!udev->parent)
		return -EISDIR;
	// Stops a reset from starting inside another, for example from a driver's pre_reset or
	// post_reset callback.
	if (usb_device_flag(udev, USB_DEV_RESET_RUNNING))
		return -EINPROGRESS;
	usb_device_flag_set(udev, USB_DEV_RESET_RUNNING, true);
	(void)usb_device_autoresume(udev);
	usb_host_configuration *config = udev->active_config;
	if (config) {
		for (unsigned i = 0; i < config->desc.bNumInterfaces; i++) {
			usb_interface *intf = config->interfaces[i];
			if (!intf->dev.driver)
				continue;
			auto *drv = record_of(intf->dev.driver, usb_driver, drv);
			// A driver keeps its interface only if it has both callbacks and pre_reset returns 0.
			bool unbind = true;
			if (drv->pre_reset && drv->post_reset)
				unbind = drv->pre_reset(intf) != 0;
			if (unbind)
				usb_force_unbind_interface(intf);
		}
	}
	usb_hub *hub = usb_hub_of_device(udev->parent);
	int ret = -ENODEV;
	if (hub) {
		usb_port *port = hub->ports[udev->port - 1];
		mutex_lock(&port->status_lock);
		ret = usb_reset_and_verify(udev);
		mutex_unlock(&port->status_lock);
	}
	// Read again, as the configuration seen before the reset need not still be the active one.
	config = udev->active_config;
	if (config) {
		// Goes through the interfaces in the opposite order to pre_reset. A driver whose
		// post_reset is missing or fails is marked for rebinding, which takes place only if the
		// reset succeeded.
		for (unsigned i = config->desc.bNumInterfaces; i-- > 0;) {
			usb_interface *intf = config->interfaces[i];
			if (usb_interface_flag(intf, USB_INTF_NEEDS_BINDING) || !intf->dev.driver)
				continue;
			auto *drv = record_of(intf->dev.driver, usb_driver, drv);
			if (!drv->post_reset || drv->post_reset(intf))
				usb_interface_flag_set(intf, USB_INTF_NEEDS_BINDING, true);
		}
		if (!ret)
			usb_unbind_and_rebind_marked(udev);
	}
	usb_device_autosuspend(udev);
	usb_device_flag_set(udev, USB_DEV_RESET_RUNNING, false);
	return ret;
}

// The result reports only whether the device could be resumed. A configuration that can't be
// chosen or set still leaves the device authorized and returns 0. Calling it on an authorized
// device does nothing.
int usb_device_grant_authorization(usb_device *udev)
{
	int err = 0;
	device_lock(&udev->dev);
	if (!usb_device_flag(udev, USB_DEV_AUTHORIZED)) {
		err = usb_device_autoresume(udev);
		if (err) {
			dev_err(&udev->dev, "can't autoresume for authorization: %d\n", err);
		} else {
			usb_device_flag_set(udev, USB_DEV_AUTHORIZED, true);
			int c = usb_select_configuration(udev);
			if (c >= 0) {
				int set = usb_set_configuration(udev, c);
				if (set)
					dev_err(&udev->dev, "can't set config #%d, error %d\n", c,
						set);
			}
			dev_info(&udev->dev, "authorized to connect\n");
			usb_device_autosuspend(udev);
		}
	}
	device_unlock(&udev->dev);
	return err;
}

int usb_device_revoke_authorization(usb_device *udev)
{
	device_lock(&udev->dev);
	if (usb_device_flag(udev, USB_DEV_AUTHORIZED)) {
		// Cleared before the configuration is dropped, so the device no longer counts as
		// authorized while its interfaces go away.
		usb_device_flag_set(udev, USB_DEV_AUTHORIZED, false);
		(void)usb_set_configuration(udev, -1);
	}
	device_unlock(&udev->dev);
	return 0;
}

} // extern "C"

extern "C" void usb_queue_reset_device(usb_interface *intf)
{
	/* The work drops the reference it was queued with. */
	(void)usb_get_intf(intf);
	// False means the work is already queued and holds its own reference, so the one just taken is
	// given back.
	if (!schedule_work(&intf->reset_work))
		usb_put_intf(intf);
}
