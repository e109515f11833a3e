/*
 * USB device files (major 189, nodes bus/usb/BBB/DDD): a device's
 * descriptors by read(), synchronous control and bulk transfers, interface
 * claims and the device's other commands by ioctl, and poll; the
 * asynchronous requests and mapped buffers live in devio_async.cc.
 * Interfaces claimed here are bound to the "usbfs" driver, so that kernel
 * drivers and user programs never share one.
 */
#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/hexdump.h>
#include <norva/ioctl.h>
#include <norva/kernel.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>
#include <norva/usb_pm.h>
#include <norva/timer.h>
#include <norva/user_copy.h>
#include <norva/wait.h>

#include "devio_internal.h"
#include "usb_internal.h"

namespace
{
constexpr u32 usb_device_major = 189, usb_device_minors = 8192;
constexpr unsigned usbfs_control_max = 4096;
// Adding the 128 bytes of overhead still stays below 2^31, and the cast to int in do_bulk cannot
// turn negative.
constexpr u32 usbfs_bulk_max = 2147483518u;

/* The ioctl words of the commands served. */
constexpr unsigned USBDEVFS_CONTROL = 0xc0105500, usbfs_cmd_bulk = 0xc0105502,
		   usbfs_cmd_claim_interface = 0x4004550f, usbfs_cmd_release_interface = 0x40045510,
		   usbfs_cmd_connect_info = 0x80085511, usbfs_cmd_speed = 0x2000551f,
		   usbfs_cmd_reset_endpoint = 0x40045503, usbfs_cmd_set_altsetting = 0x40085504,
		   usbfs_cmd_set_configuration = 0x40045505, usbfs_cmd_get_driver = 0x81045508,
		   usbfs_cmd_clear_halt = 0x40045515, usbfs_cmd_capabilities = 0x4004551a,
		   usbfs_cmd_restrict = 0x8004551e, usbfs_cmd_connect_info_sized = 0x40005520,
		   usbfs_cmd_submit = 0x402c550a, usbfs_cmd_discard = 0x2000550b,
		   usbfs_cmd_reap = 0x8004550c, usbfs_cmd_reap_nowait = 0x8004550d,
		   usbfs_cmd_reset_device = 0x20005514, usbfs_cmd_disconnect_signal = 0x4008550e,
		   usbfs_cmd_driver_ioctl = 0xc00c5512, usbfs_cmd_claim_port = 0x40045518,
		   usbfs_cmd_release_port = 0x40045519, usbfs_cmd_unbind_and_claim = 0x4108551b,
		   usbfs_cmd_alloc_streams = 0x4008551c, usbfs_cmd_free_streams = 0x4008551d,
		   usbfs_cmd_hold_awake = 0x20005521, usbfs_cmd_let_suspend = 0x20005522,
		   usbfs_cmd_await_resume = 0x20005523;
/* Sub-codes of the driver ioctl. */
constexpr unsigned usbfs_subcmd_unbind = 0x20005516, usbfs_subcmd_bind = 0x20005517;
/* What synchronous transfers are charged beyond their data. */
constexpr u64 usbfs_control_charge = 4096 + 128 + 8, usbfs_bulk_overhead = 128;

/* The snoop line of each command that has one (the others print nothing). */
struct usbfs_snoop_name {
	unsigned cmd;
	const char *name;
};
// Matched against the whole command word, size bits included. The discard command is absent
// because snoop_command prints its own line with the request's address.
constexpr usbfs_snoop_name usbfs_snoop_names[] = {
    {0xc0105500, "CONTROL"},
    {0xc0105502, "BULK"},
    {0x40045503, "RESETEP"},
    {0x40085504, "SETINTERFACE"},
    {0x40045505, "SETCONFIGURATION"},
    {0x81045508, "GETDRIVER"},
    {0x402c550a, "SUBMITURB"},
    {0x8004550c, "REAPURB"},
    {0x8004550d, "REAPURBNDELAY"},
    {0x4008550e, "DISCSIGNAL"},
    {0x4004550f, "CLAIMINTERFACE"},
    {0x40045510, "RELEASEINTERFACE"},
    {0x80085511, "CONNECTINFO"},
    {0xc00c5512, "IOCTL"},
    {0x20005514, "RESET"},
    {0x40045515, "CLEAR_HALT"},
    {0x40045518, "CLAIM_PORT"},
    {0x40045519, "RELEASE_PORT"},
};

/* The user's records (32-bit layout). */
struct usbfs_ctrl_record {
	// Eight setup bytes, then two 32-bit words, without padding: 16 bytes. The data word is a user
	// address, turned into a pointer by user_ptr.
	u8 bRequestType, bRequest;
	u16 wValue, wIndex, wLength;
	u32 timeout;
	u32 data;
};
static_assert(sizeof(usbfs_ctrl_record) == 16);
struct usbfs_bulk_record {
	u32 ep, len, timeout, data;
};
static_assert(sizeof(usbfs_bulk_record) == 16);
struct usbfs_connect_info {
	u32 devnum;
	u8 slow;
	// Copied out with the rest, so the record has to be zeroed before it is filled.
	u8 reserved[3];
};
static_assert(sizeof(usbfs_connect_info) == 8);

struct usbfs_get_driver_record {
	u32 interface;
	char driver[256];
};
static_assert(sizeof(usbfs_get_driver_record) == 260);
struct usbfs_ioctl_record {
	s32 ifno;
	// Besides naming the command, this word carries the data size and direction that driver_ioctl
	// decodes.
	s32 ioctl_code;
	u32 data;
};
static_assert(sizeof(usbfs_ioctl_record) == 12);
struct usbfs_unbind_claim_record {
	u32 interface;
	u32 flags;
	char driver[256];
};
static_assert(sizeof(usbfs_unbind_claim_record) == 264);
// The first flag refuses a driver whose name differs, the second one whose name matches. With both
// set any bound interface is refused; with neither the name does not matter.
constexpr u32 usbfs_disconnect_if_driver = 0x01, usbfs_disconnect_except_driver = 0x02;
struct usbfs_conninfo_sized {
	// The size comes first so that a caller with a shorter record still learns the full length,
	// 24.
	u32 size, busnum, devnum, speed;
	u8 num_ports;
	u8 ports[7];
};
static_assert(sizeof(usbfs_conninfo_sized) == 24);

// Filled in by usbfs_driver_start. Its address is also the identity under which interfaces are
// claimed and released.
usb_driver usbfs_claim_driver;
cdev usb_device_cdev;

/* Zeros user bytes; nonzero on a fault. */
bool zero_user_bytes(char *to, size_t n)
{
	// A fixed block of zeros avoids an allocation sized by the caller: 150 bytes go out as 64, 64
	// and 22. On a fault the earlier pieces have already been written.
	static const u8 zeros[64] = {};
	while (n) {
		size_t k = n < sizeof(zeros) ? n : sizeof(zeros);
		if (_copy_to_user(to, zeros, k))
			return true;
		to += k;
		n -= k;
	}
	return false;
}

int match_devt(device *dev, const void *data)
{
	// The type is tested first because usbfs_open converts the match with to_usb_device, which is
	// valid only for a device of this type.
	return dev->type == &usb_device_type && dev->devt == *static_cast<const dev_number *>(data);
}

/*
 * A claim or release by a device file binds the interface to the file, not
 * to a driver: it sends no bind or unbind uevent. The interface's own
 * suppression state is put back afterwards.
 */
u8 quiet_uevents(usb_interface *intf)
{
	// Only the suppress bit is saved, so restore_uevents leaves changes to other state bits alone
	// and an interface that was already quiet stays quiet.
	u8 was = intf->dev.object.state & KOBJ_UEVENT_SUPPRESS;
	intf->dev.object.state |= KOBJ_UEVENT_SUPPRESS;
	return was;
}

void restore_uevents(usb_interface *intf, u8 was)
{
	intf->dev.object.state = u8((intf->dev.object.state & ~KOBJ_UEVENT_SUPPRESS) | was);
}

int claim_interface(usbfs_file_state *ps, unsigned ifnum)
{
	// Claims are kept in a 32-bit mask, and a shift by 32 or more would be undefined.
	if (ifnum >= 32)
		return -EINVAL;
	// Claiming twice succeeds without touching the driver core. This comes before the privilege
	// test, so an interface claimed before the restriction stays usable.
	if (ps->claimed & (1u << ifnum))
		return 0;
	if (ps->privileges_dropped && !(ps->allowed & (1u << ifnum)))
		return -EACCES;
	usb_interface *intf = usb_ifnum_to_if(ps->dev, ifnum);
	if (!intf)
		return -ENOENT;
	u8 was_quiet = quiet_uevents(intf);
	// The file state is handed over as the interface's data; usbfs_claim_driver_disconnect gets it
	// back from there to find whose claim ends.
	int err = usb_driver_claim_interface(&usbfs_claim_driver, intf, ps);
	restore_uevents(intf, was_quiet);
	// The bit is set only after the bind succeeded, so a set bit means that the interface is bound
	// to this file.
	if (err == 0)
		ps->claimed |= 1u << ifnum;
	return err;
}

int release_interface(usbfs_file_state *ps, unsigned ifnum)
{
	if (ifnum >= 32)
		return -EINVAL;
	usb_interface *intf = usb_ifnum_to_if(ps->dev, ifnum);
	if (!intf)
		return -ENOENT;
	// An interface that does not exist gives -ENOENT, one that exists but is not claimed here
	// -EINVAL.
	if (!(ps->claimed & (1u << ifnum)))
		return -EINVAL;
	// Cleared before the driver lets go. The disconnect callback clears the same bit again, which
	// changes nothing.
	ps->claimed &= ~(1u << ifnum);
	u8 was_quiet = quiet_uevents(intf);
	usb_driver_release_interface(&usbfs_claim_driver, intf);
	restore_uevents(intf, was_quiet);
	return 0;
}

/* An interface used without a claim is claimed now, with a warning. */
} // namespace

extern "C" {

int check_interface(usbfs_file_state *ps, unsigned ifnum)
{
	// Interfaces are usable only in the configured state, so this is tested even for one that is
	// already claimed.
	if (ps->dev->state != USB_DEV_STATE_CONFIGURED)
		return -EHOSTUNREACH;
	if (ifnum >= 32)
		return -EINVAL;
	if (ps->claimed & (1u << ifnum))
		return 0;
	dev_warn(&ps->dev->dev, "usbfs: process %d (%s) did not claim interface %u before use\n",
		 current->pid, current->comm, ifnum);
	// The implicit claim follows the same rules as an explicit one: a restricted file gets -EACCES
	// for an interface outside its mask, and an interface held by another driver makes it fail.
	return claim_interface(ps, ifnum);
}

int find_interface_of_endpoint(usb_device *udev, unsigned address)
{
	// Only the direction bit and the four number bits may be set: 0x81 passes, 0x91 is refused.
	// Callers rely on this before they index the endpoint arrays with the address.
	if (address & ~0x8fu)
		return -EINVAL;
	usb_host_configuration *config = udev->active_config;
	if (!config)
		return -ESRCH;
	for (unsigned i = 0; i < config->desc.bNumInterfaces; i++) {
		usb_interface *intf = config->interfaces[i];
		// All altsettings are searched, not just the current one, so an endpoint can be matched to
		// its interface before its altsetting is selected.
		for (unsigned a = 0; a < intf->num_settings; a++) {
			usb_interface_setting *alt = &intf->settings[a];
			for (unsigned e = 0; e < alt->desc.bNumEndpoints; e++)
				if (alt->endpoints[e].desc.bEndpointAddress == address)
					return alt->desc.bInterfaceNumber;
		}
	}
	return -ENOENT;
}

int check_ctrlrecip(usbfs_file_state *ps, u8 request_type, u8 request, u16 index)
{
	u32 state = ps->dev->state;
	// Control requests also work before a configuration is set. The interface and endpoint cases
	// below still end in check_interface, which asks for the configured state.
	if (state != USB_DEV_STATE_UNAUTHENTICATED && state != USB_DEV_STATE_ADDRESS &&
	    state != USB_DEV_STATE_CONFIGURED)
		return -EHOSTUNREACH;
	// Vendor requests pass without a claim, whatever recipient they name.
	if ((request_type & 0x60) == 0x40)
		return 0;
	/* A printer's GET_DEVICE_ID names interface and altsetting in wIndex. */
	if (request_type == 0xa1 && request == 0) {
		// Here the interface is in the high byte, while other interface requests carry it in the
		// low one. wIndex 0x0100 means interface 1, altsetting 0; without this case the claim
		// would be checked against interface 0. Anything but printer class 7 falls through to the
		// normal rules.
		usb_interface *intf = usb_ifnum_to_if(ps->dev, index >> 8);
		usb_interface_setting *alt =
		    intf ? usb_altnum_to_altsetting(intf, index & 0xff) : nullptr;
		if (alt && alt->desc.bInterfaceClass == 7)
			return 0;
	}
	index &= 0xff;
	switch (request_type & 0x1f) {
	case 2: { /* endpoint */
		// Endpoint 0 belongs to no interface, so there is nothing to claim.
		if (!(index & 0xf))
			return 0;
		int ifnum = find_interface_of_endpoint(ps->dev, index);
		if (ifnum < 0) {
			// Tolerates a wrong direction bit: for 0x02 with no such endpoint, 0x82 is tried. This
			// only selects the interface to check; the request is sent with the caller's wIndex.
			int other = find_interface_of_endpoint(ps->dev, index ^ 0x80u);
			if (other >= 0) {
				dev_info(&ps->dev->dev,
					 "%s: process %i (%s) requesting ep %02x but needs %02x\n",
					 "check_ctrlrecip", current->pid, current->comm, index,
					 index ^ 0x80u);
				ifnum = other;
			}
		}
		// If neither direction exists, the error of the first search is returned.
		return ifnum < 0 ? ifnum : check_interface(ps, unsigned(ifnum));
	}
	case 1: /* interface */
		return check_interface(ps, index);
	default:
		return 0;
	}
}

} // extern "C"

namespace
{

long do_control(usbfs_file_state *ps, void *arg)
{
	usbfs_ctrl_record c;
	if (_copy_from_user(&c, arg, sizeof(c)))
		return -EFAULT;
	// The recipient is checked before the length, and may have been claimed even if the request is
	// refused afterwards.
	int ret = check_ctrlrecip(ps, c.bRequestType, c.bRequest, c.wIndex);
	if (ret)
		return ret;
	if (c.wLength > usbfs_control_max)
		return -EINVAL;
	// The charge is the same for any wLength, because the buffer is allocated at its full 4096
	// bytes.
	if (!usbfs_charge(usbfs_control_charge))
		return -ENOMEM;
	u8 *buf = static_cast<u8 *>(kzalloc(usbfs_control_max, GFP_KERNEL));
	if (!buf) {
		usbfs_uncharge(usbfs_control_charge);
		return -ENOMEM;
	}
	usb_device *udev = ps->dev;
	// A request without data counts as outgoing whatever its direction bit says, since there is no
	// data stage to read.
	bool in = (c.bRequestType & 0x80) && c.wLength;
	if (!in && c.wLength && _copy_from_user(buf, user_ptr(c.data), c.wLength)) {
		kfree(buf);
		usbfs_uncharge(usbfs_control_charge);
		return -EFAULT;
	}
	if (load_once(usbfs_snoop))
		dev_info(&udev->dev,
			 "control urb: bRequestType=%02x bRequest=%02x wValue=%04x wIndex=%04x "
			 "wLength=%04x\n",
			 c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength);
	u32 pipe = usb_pipe_make(USB_PIPE_CONTROL, unsigned(udev->number), 0, in);
	usbfs_log_urb(udev, 0, pipe, true, c.wLength, int(c.timeout));
	if (!in)
		usbfs_snoop_data(buf, c.wLength);
	// The device lock, taken in usbdev_do_ioctl, is dropped while the transfer waits, so a slow
	// device does not block other files or its own removal. The reference taken at open keeps the
	// device valid meanwhile, but its state may have changed once the lock is back.
	device_unlock(&udev->dev);
	ret = usb_control_msg(udev, pipe, c.bRequest, c.bRequestType, c.wValue, c.wIndex, buf,
			      c.wLength, int(c.timeout));
	device_lock(&udev->dev);
	usbfs_log_urb(udev, 0, pipe, false, ret > 0 ? u32(ret) : 0, ret < 0 ? ret : 0);
	if (in && ret > 0)
		usbfs_snoop_data(buf, u32(ret));
	if (udev->quirks & USB_QK_DELAY_CTRL_MSG)
		msleep(200);
	// Just the received bytes are copied, not wLength; a short answer leaves the rest of the
	// user's buffer as it was.
	if (in && ret > 0 && _copy_to_user(user_ptr(c.data), buf, size_t(ret)))
		ret = -EFAULT;
	// A stall (-EPIPE) is a device's ordinary way to refuse a request, so it is returned without a
	// log line.
	if (ret < 0 && ret != -EPIPE)
		_dev_printk(KERN_DEBUG, &udev->dev,
			    "usbfs: USBDEVFS_CONTROL failed cmd %s rqt %u rq %u len %u ret %d\n",
			    current->comm, c.bRequestType, c.bRequest, c.wLength, ret);
	kfree(buf);
	usbfs_uncharge(usbfs_control_charge);
	return ret;
}

long do_bulk(usbfs_file_state *ps, void *arg)
{
	usbfs_bulk_record b;
	if (_copy_from_user(&b, arg, sizeof(b)))
		return -EFAULT;
	usb_device *udev = ps->dev;
	// This also validates the address: stray bits are refused here, so the array index below stays
	// within 0 to 15.
	int ifnum = find_interface_of_endpoint(udev, b.ep);
	if (ifnum < 0)
		return ifnum;
	int ret = check_interface(ps, unsigned(ifnum));
	if (ret)
		return ret;
	if (b.len > usbfs_bulk_max)
		return -EINVAL;
	bool in = b.ep & 0x80;
	unsigned num = b.ep & 0xf;
	// The search above covers all altsettings, but these arrays hold the endpoints in use; one
	// from an altsetting that is not selected can be found there and still be null here.
	usb_endpoint_state *ep = in ? udev->ep_in[num] : udev->ep_out[num];
	if (!ep || !usb_ep_maxp(&ep->desc))
		return -EINVAL;
	u64 charge = u64(b.len) + usbfs_bulk_overhead;
	if (!usbfs_charge(charge))
		return -ENOMEM;
	// At least one byte is requested, so that a null result means a failed allocation even for an
	// empty transfer.
	u8 *buf = static_cast<u8 *>(kzalloc(b.len ? b.len : 1, GFP_KERNEL));
	if (!buf) {
		usbfs_uncharge(charge);
		return -ENOMEM;
	}
	if (!in && _copy_from_user(buf, user_ptr(b.data), b.len)) {
		kfree(buf);
		usbfs_uncharge(charge);
		return -EFAULT;
	}
	int actual = 0;
	/* An interrupt endpoint runs as an interrupt transfer (usb_bulk_msg picks it). */
	u32 pipe = usb_pipe_make(usb_ep_type(&ep->desc) == USB_EP_INTERRUPT ? USB_PIPE_INTERRUPT
									    : USB_PIPE_BULK,
				 unsigned(udev->number), num, in);
	usbfs_log_urb(udev, 0, pipe, true, b.len, int(b.timeout));
	if (!in)
		usbfs_snoop_data(buf, b.len);
	// As in do_control, the lock is released for the wait and taken again before the buffer goes
	// back to the user.
	device_unlock(&udev->dev);
	ret = usb_bulk_msg(udev, pipe, buf, int(b.len), &actual, int(b.timeout));
	device_lock(&udev->dev);
	usbfs_log_urb(udev, 0, pipe, false, u32(actual), ret);
	if (in)
		usbfs_snoop_data(buf, u32(actual));
	// Data reaches the user only when the transfer succeeded, and the byte count then replaces the
	// zero status. After an error the partial data is at most snooped.
	if (ret == 0) {
		ret = actual;
		if (in && actual > 0 && _copy_to_user(user_ptr(b.data), buf, size_t(actual)))
			ret = -EFAULT;
	}
	kfree(buf);
	usbfs_uncharge(charge);
	return ret;
}

/* The endpoint commands: the address's interface, checked (and claimed). */
int endpoint_interface(usbfs_file_state *ps, void *arg, u32 *address)
{
	// On success the caller also has the address, already checked by the search, and can build its
	// pipe from it.
	if (_copy_from_user(address, arg, 4))
		return -EFAULT;
	int ifnum = find_interface_of_endpoint(ps->dev, *address);
	if (ifnum < 0)
		return ifnum;
	return check_interface(ps, unsigned(ifnum));
}

long set_configuration(usbfs_file_state *ps, void *arg)
{
	int value;
	if (_copy_from_user(&value, arg, 4))
		return -EFAULT;
	usb_device *udev = ps->dev;
	usb_host_configuration *config = udev->active_config;
	// A bound interface blocks the change, and this includes interfaces claimed through usbfs,
	// even by this same file. Without an active configuration the loop does not run.
	for (unsigned i = 0; config && i < config->desc.bNumInterfaces; i++) {
		usb_interface *intf = config->interfaces[i];
		if (intf->dev.driver) {
			dev_warn(&udev->dev,
				 "usbfs: interface %d claimed by %s while '%s' sets config #%d\n",
				 intf->cur_setting->desc.bInterfaceNumber, intf->dev.driver->name,
				 current->comm, value);
			return -EBUSY;
		}
	}
	// Choosing the configuration already in use resets it instead of setting it again.
	if (config && value == config->desc.bConfigurationValue)
		return usb_reset_configuration(udev);
	return usb_set_configuration(udev, value);
}

long get_driver(usbfs_file_state *ps, void *arg)
{
	usbfs_get_driver_record r;
	// The whole record is read in, although only the number is needed, so bytes after the name's
	// terminator go back as the caller's own and not as leftover stack contents.
	if (_copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	usb_interface *intf = usb_ifnum_to_if(ps->dev, r.interface);
	if (!intf || !intf->dev.driver)
		return -ENODATA;
	(void)strscpy(r.driver, intf->dev.driver->name, sizeof(r.driver));
	return _copy_to_user(arg, &r, sizeof(r)) ? -EFAULT : 0;
}

long connect_info_sized(usbfs_file_state *ps, unsigned cmd, void *arg)
{
	// The caller states its record size in the command word, bits 16 to 28. Fewer than four bytes
	// could not even hold the size field.
	u32 size = (cmd >> 16) & 0x1fff;
	if (size < 4)
		return -EINVAL;
	usb_device *udev = ps->dev;
	usbfs_conninfo_sized ci = {};
	ci.size = sizeof(ci);
	ci.busnum = u32(udev->bus->number);
	ci.devnum = u32(udev->number);
	ci.speed = udev->speed;
	/* The port path, root first: gathered from the end, then moved to the start. */
	unsigned n = 0;
	// A root hub has port 0 and ends the walk. A device on port 3 of a hub on root port 1 stores 3
	// at index 6, then 1 at index 5; moving two entries from index 5 to the front gives 1, 3.
	for (usb_device *d = udev; d && d->port != 0 && n < 7; d = d->parent)
		ci.ports[6 - n++] = d->port;
	// With four or more ports source and destination overlap, hence memmove; the memset then
	// clears what the move left behind.
	memmove(ci.ports, ci.ports + 7 - n, n);
	memset(ci.ports + n, 0, 7 - n);
	ci.num_ports = u8(n);
	// A short record gets the leading fields; a longer one is written only up to the 24 bytes
	// known here.
	return _copy_to_user(arg, &ci, size < sizeof(ci) ? size : sizeof(ci)) ? -EFAULT : 0;
}

/*
 * A file that dropped privileges may not reset a device whose interfaces
 * other drivers hold.
 */
long reset_device(usbfs_file_state *ps)
{
	usb_device *udev = ps->dev;
	usb_host_configuration *config = udev->active_config;
	// The privilege flag sits in the loop condition, so an unrestricted file goes straight to the
	// reset.
	for (unsigned i = 0; ps->privileges_dropped && config && i < config->desc.bNumInterfaces;
	     i++) {
		usb_interface *intf = config->interfaces[i];
		unsigned ifnum = intf->cur_setting->desc.bInterfaceNumber;
		// An interface number above 31 cannot be in the mask and so counts as someone else's.
		bool ours = ifnum < 32 && (ps->claimed & (1u << ifnum));
		if (intf->dev.driver && !ours) {
			dev_warn(&udev->dev,
				 "usbfs: interface %d claimed by %s while '%s' resets device\n",
				 ifnum, intf->dev.driver->name, current->comm);
			return -EACCES;
		}
	}
	return usb_reset_device(udev);
}

/* Passes an ioctl to an interface's driver, or binds or unbinds its driver. */
long driver_ioctl(usbfs_file_state *ps, void *arg)
{
	usbfs_ioctl_record r;
	if (_copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	if (ps->privileges_dropped)
		return -EACCES;
	usb_device *udev = ps->dev;
	if (udev->state != USB_DEV_STATE_CONFIGURED)
		return -EHOSTUNREACH;
	// A negative number is caught before the cast, which would turn it into a huge unsigned one.
	usb_interface *intf = r.ifno >= 0 ? usb_ifnum_to_if(udev, unsigned(r.ifno)) : nullptr;
	if (!intf)
		return -EINVAL;
	unsigned code = unsigned(r.ioctl_code);
	// Thirteen bits of the code give the size, so the buffer is at most 8191 bytes. Bit 31 asks
	// for a copy in and bit 30 for a copy out; with neither, the driver gets a zeroed buffer.
	size_t size = (code >> 16) & 0x1fff;
	u8 *buf = nullptr;
	if (size) {
		buf = static_cast<u8 *>(kzalloc(size, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
		if ((code & 0x80000000u) && _copy_from_user(buf, user_ptr(r.data), size)) {
			kfree(buf);
			return -EFAULT;
		}
	}
	long ret;
	driver *bound = intf->dev.driver;
	// Converted only when a driver is bound, since stepping back from a null pointer to its
	// enclosing record would give a bogus address.
	usb_driver *drv = bound ? record_of(bound, usb_driver, drv) : nullptr;
	switch (code) {
	case usbfs_subcmd_unbind:
		ret = -ENODATA;
		if (drv) {
			usb_driver_release_interface(drv, intf);
			ret = 0;
		}
		break;
	case usbfs_subcmd_bind:
		// device_attach returns 1 when a driver took the interface and 0 when none matched; both
		// are reported as 0.
		ret = bound ? -EBUSY : device_attach(&intf->dev);
		if (ret > 0)
			ret = 0;
		break;
	default:
		ret = drv && drv->ioctl ? drv->ioctl(intf, code, buf) : -ENOTTY;
		// The kernel-internal code for an unknown command must not reach user space.
		if (ret == -ENOIOCTLCMD)
			ret = -ENOTTY;
		break;
	}
	// Nothing is copied out after an error, so the user's buffer then keeps its contents.
	if (ret >= 0 && size && (code & 0x40000000u) && _copy_to_user(user_ptr(r.data), buf, size))
		ret = -EFAULT;
	kfree(buf);
	return ret;
}

/* Takes an interface from its driver (under the flags' name rule) and claims it. */
long unbind_and_claim(usbfs_file_state *ps, void *arg)
{
	usbfs_unbind_claim_record r;
	if (_copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	usb_interface *intf = usb_ifnum_to_if(ps->dev, r.interface);
	if (!intf)
		return -EINVAL;
	// An interface without a driver skips the name rules and is simply claimed.
	if (driver *bound = intf->dev.driver) {
		if (ps->privileges_dropped)
			return -EACCES;
		// The name comes from the user and may lack a terminator; it is ended here before it is
		// compared.
		r.driver[sizeof(r.driver) - 1] = '\0';
		bool same = !strncmp(r.driver, bound->name, sizeof(r.driver));
		if ((r.flags & usbfs_disconnect_if_driver) && !same)
			return -EBUSY;
		if ((r.flags & usbfs_disconnect_except_driver) && same)
			return -EBUSY;
		// The holder may be usbfs itself. Its disconnect callback then clears the claimed bit of
		// the file that held the interface, so the claim below is not skipped as already made.
		usb_driver_release_interface(record_of(bound, usb_driver, drv), intf);
	}
	return claim_interface(ps, r.interface);
}

/* Streams on endpoints of one interface, through the host controller. */
long streams(usbfs_file_state *ps, void *arg, bool alloc)
{
	u32 counts[2];
	if (_copy_from_user(counts, arg, sizeof(counts)))
		return -EFAULT;
	u32 num_streams = counts[0], num_eps = counts[1];
	// Fifteen endpoint numbers in two directions make 30, which is also the size of the array
	// filled below.
	if (num_eps < 1 || num_eps > 30)
		return -EINVAL;
	// The stream count matters only for allocation; freeing ignores it.
	if (alloc && (num_streams < 2 || num_streams > 65536))
		return -EINVAL;
	usb_device *udev = ps->dev;
	usb_endpoint_state *eps[30];
	usb_interface *intf = nullptr;
	int ifnum = -1;
	for (u32 i = 0; i < num_eps; i++) {
		u8 addr;
		// Addresses follow the two counts as single bytes, so entry i is at offset 8 + i.
		if (_copy_from_user(&addr, static_cast<u8 *>(arg) + 8 + i, 1))
			return -EFAULT;
		usb_endpoint_state *ep =
		    (addr & 0x80) ? udev->ep_in[addr & 0xf] : udev->ep_out[addr & 0xf];
		int n = (addr & 0x70) || !ep ? -EINVAL : find_interface_of_endpoint(udev, addr);
		if (n < 0)
			return -EINVAL;
		usb_interface *owner = usb_ifnum_to_if(udev, unsigned(n));
		// The first endpoint decides the interface, which is checked and if need be claimed once;
		// an endpoint of another interface then makes the call fail.
		if (!intf) {
			intf = owner;
			ifnum = n;
			TRY(check_interface(ps, unsigned(n)));
		} else if (owner != intf) {
			return -EINVAL;
		}
		eps[i] = ep;
	}
	// Requests still pending on the interface are ended before its endpoints change their stream
	// setup.
	usbfs_kill_requests(ps, ifnum, false);
	return alloc ? hcd_alloc_streams(intf, eps, num_eps, num_streams, GFP_KERNEL)
		     : hcd_free_streams(intf, eps, num_eps, GFP_KERNEL);
}

/* Suspend control: the file takes the device back from runtime suspend. */
long hold_awake(usbfs_file_state *ps)
{
	// A file keeps the device awake from open on, so there is nothing to take back unless
	// let_suspend gave it up.
	if (!ps->suspend_allowed)
		return 0;
	int err = usb_device_autoresume(ps->dev);
	if (!err) {
		// Cleared only after the resume worked. On failure the file still counts as not holding
		// the device, and release will not drop a hold it does not have.
		ps->suspend_allowed = false;
		return 0;
	}
	return err == -ENODEV ? -ENODEV : -EIO;
}

long let_suspend(usbfs_file_state *ps)
{
	// Set even if suspend was already allowed, so that a later await_resume waits for a new resume
	// and does not return on an old one.
	ps->not_yet_resumed = true;
	if (!ps->suspend_allowed) {
		// Done once per hold: a second call must not drop the device's use count again.
		usb_device_autosuspend(ps->dev);
		ps->suspend_allowed = true;
	}
	return 0;
}

long await_resume(usbfs_file_state *ps)
{
	// Removal runs with the device lock held and has to wake this sleeper, so the lock cannot be
	// kept across the wait.
	device_unlock(&ps->dev->dev);
	wait_entry w;
	init_wait_entry(&w, 0);
	long err = 0;
	for (;;) {
		// The entry is queued before the flag is read. A wake-up that falls between the test and
		// schedule() then makes the task runnable again and is not lost.
		err = prepare_to_wait_event(&ps->wait_for_resume, &w, TASK_INTERRUPTIBLE);
		if (err || !load_once(ps->not_yet_resumed))
			break;
		schedule();
	}
	finish_wait(&ps->wait_for_resume, &w);
	device_lock(&ps->dev->dev);
	if (err)
		return -EINTR;
	// After waking, the file takes its hold on the device again, so the device does not suspend
	// before the caller can use it.
	return hold_awake(ps);
}

long port_command(usbfs_file_state *ps, void *arg, bool claim)
{
	u32 port;
	if (_copy_from_user(&port, arg, sizeof(port)))
		return -EFAULT;
	// The file state serves as the port's owner; usbfs_release gives back by that same pointer the
	// ports still claimed.
	if (!claim)
		return usb_hub_release_port(ps->dev, port, ps);
	TRY(usb_hub_claim_port(ps->dev, port, ps));
	if (load_once(usbfs_snoop))
		dev_info(&ps->dev->dev, "port %d claimed by process %d: %s\n", int(port),
			 current->pid, current->comm);
	return 0;
}

/* The snoop line of a command that has one. */
void snoop_command(usbfs_file_state *ps, unsigned cmd, unsigned long arg)
{
	if (!load_once(usbfs_snoop))
		return;
	if (cmd == usbfs_cmd_discard) {
		dev_info(&ps->dev->dev, "%s: DISCARDURB %px\n", "usbdev_do_ioctl",
			 reinterpret_cast<void *>(arg));
		return;
	}
	// Commands without an entry fall out of the loop silently.
	for (const usbfs_snoop_name &n : usbfs_snoop_names)
		if (n.cmd == cmd) {
			dev_info(&ps->dev->dev, "%s: %s\n", "usbdev_do_ioctl", n.name);
			return;
		}
}

long run_command(usbfs_file_state *ps, unsigned cmd, void *arg)
{
	u32 word;
	int err;
	// Tested before the switch because the size bits vary with the caller. The mask removes them:
	// 0x40185520, for a 24-byte record, becomes 0x40005520.
	if ((cmd & 0xe000ffffu) == usbfs_cmd_connect_info_sized)
		return connect_info_sized(ps, cmd, arg);
	switch (cmd) {
	case usbfs_cmd_reset_endpoint:
		if ((err = endpoint_interface(ps, arg, &word)))
			return err;
		usb_endpoint_reset_toggle(ps->dev, word);
		return 0;
	case usbfs_cmd_clear_halt:
		if ((err = endpoint_interface(ps, arg, &word)))
			return err;
		return usb_clear_halt(ps->dev,
				      usb_pipe_make(USB_PIPE_BULK, unsigned(ps->dev->number),
						    word & 0xf, word & 0x80));
	case usbfs_cmd_set_altsetting: {
		u32 rec[2];
		if (_copy_from_user(rec, arg, sizeof(rec)))
			return -EFAULT;
		if ((err = check_interface(ps, rec[0])))
			return err;
		// Requests on the interface are ended first, because the endpoints they use may not exist
		// in the new altsetting.
		usbfs_kill_requests(ps, int(rec[0]), false);
		return usb_set_interface(ps->dev, rec[0], rec[1]);
	}
	case usbfs_cmd_set_configuration:
		return set_configuration(ps, arg);
	case usbfs_cmd_get_driver:
		return get_driver(ps, arg);
	case usbfs_cmd_capabilities:
		/*
		 * Both controllers stop a queue at a short packet, so bulk
		 * continuation works; with scatter lists, large bulk buffers
		 * go in 16 KiB pieces.
		 */
		word = 0x1f7u | (ps->dev->bus->sg_limit ? usbfs_cap_scatter_pieces : 0u);
		return _copy_to_user(arg, &word, 4) ? -EFAULT : 0;
	case usbfs_cmd_restrict:
		if (_copy_from_user(&word, arg, 4))
			return -EFAULT;
		// The mask can only shrink: 0x0f followed by 0x03 leaves 0x03. No command here gives bits
		// or privileges back.
		ps->allowed &= word;
		ps->privileges_dropped = true;
		return 0;
	case USBDEVFS_CONTROL:
		return do_control(ps, arg);
	case usbfs_cmd_bulk:
		return do_bulk(ps, arg);
	case usbfs_cmd_claim_interface:
		if (_copy_from_user(&word, arg, 4))
			return -EFAULT;
		return claim_interface(ps, word);
	case usbfs_cmd_release_interface:
		if (_copy_from_user(&word, arg, 4))
			return -EFAULT;
		// Requests are killed only after the release succeeded, so a file that does not hold the
		// interface gets the error and nothing else happens.
		if ((err = release_interface(ps, word)))
			return err;
		usbfs_kill_requests(ps, int(word), false);
		return 0;
	case usbfs_cmd_connect_info: {
		usbfs_connect_info ci = {};
		ci.devnum = u32(ps->dev->number);
		ci.slow = ps->dev->speed == USB_LOW_SPEED;
		return _copy_to_user(arg, &ci, sizeof(ci)) ? -EFAULT : 0;
	}
	case usbfs_cmd_speed:
		return long(ps->dev->speed);
	case usbfs_cmd_submit:
		return usbfs_submit(ps, arg);
	case usbfs_cmd_discard:
		return usbfs_discard(ps, reinterpret_cast<unsigned long>(arg));
	case usbfs_cmd_reset_device:
		return reset_device(ps);
	case usbfs_cmd_disconnect_signal: {
		u32 rec[2];
		if (_copy_from_user(rec, arg, sizeof(rec)))
			return -EFAULT;
		// The process and its credentials are recorded at the first call and kept until release;
		// later calls change only the signal and its context. Signal number 0 turns the notice
		// off.
		if (!ps->disconnect_pid) {
			ps->disconnect_pid = get_task_pid(current, PIDTYPE_TGID);
			ps->disconnect_cred = get_cred(current_cred());
		}
		ps->disconnect_signr = rec[0];
		ps->disconnect_context = rec[1];
		return 0;
	}
	case usbfs_cmd_driver_ioctl:
		return driver_ioctl(ps, arg);
	case usbfs_cmd_claim_port:
	case usbfs_cmd_release_port:
		return port_command(ps, arg, cmd == usbfs_cmd_claim_port);
	case usbfs_cmd_unbind_and_claim:
		return unbind_and_claim(ps, arg);
	case usbfs_cmd_alloc_streams:
	case usbfs_cmd_free_streams:
		return streams(ps, arg, cmd == usbfs_cmd_alloc_streams);
	case usbfs_cmd_hold_awake:
		return hold_awake(ps);
	case usbfs_cmd_let_suspend:
		return let_suspend(ps);
	case usbfs_cmd_await_resume:
		return await_resume(ps);
	default:
		return -ENOTTY;
	}
}

/*
 * Transfers and endpoint commands that succeed change the node (its change
 * and modification times); any command that succeeds reads it.
 */
void stamp_node(file *f, unsigned cmd, long ret)
{
	inode *in = f->f_inode;
	// A failed command leaves all times alone, as does a file without an inode.
	if (ret < 0 || !in)
		return;
	timespec64 now = current_time(in);
	if (cmd == USBDEVFS_CONTROL || cmd == usbfs_cmd_bulk || cmd == usbfs_cmd_reset_endpoint ||
	    cmd == usbfs_cmd_clear_halt || cmd == usbfs_cmd_submit) {
		inode_set_mtime_to_ts(in, now);
		(void)inode_set_ctime_to_ts(in, now);
	}
	inode_set_atime_to_ts(in, now);
}

long usbdev_do_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	auto *ps = static_cast<usbfs_file_state *>(f->private_data);
	// Required for any command, including those that merely query the device.
	if (!(f->mode & FM_WRITE))
		return -EPERM;
	// Held around the whole command, so handlers can rely on interfaces and drivers staying put,
	// except where they drop the lock to wait.
	device_lock(&ps->dev->dev);
	snoop_command(ps, cmd, arg);
	long ret;
	/* Requests completed before a disconnect can still be reaped. */
	if (cmd == usbfs_cmd_reap || cmd == usbfs_cmd_reap_nowait)
		ret = usbfs_reap(ps, reinterpret_cast<void *>(arg), cmd == usbfs_cmd_reap);
	else
		ret = disconnected(ps) ? -ENODEV
				       : run_command(ps, cmd, reinterpret_cast<void *>(arg));
	device_unlock(&ps->dev->dev);
	stamp_node(f, cmd, ret);
	return ret;
}

int usbfs_open(inode *in, file *f)
{
	auto *ps = static_cast<usbfs_file_state *>(kzalloc(sizeof(usbfs_file_state), GFP_KERNEL));
	if (!ps)
		return -ENOMEM;
	dev_number devt = dev_number(in->rdev);
	// The search returns the device with a reference. It becomes the file's own and is dropped in
	// usbfs_release, or below when the open fails.
	device *d = dev_major(devt) == usb_device_major
			? bus_find_device(&usbcore_bus_type, nullptr, &devt, match_devt)
			: nullptr;
	if (!d) {
		kfree(ps);
		return -ENODEV;
	}
	usb_device *udev = to_usb_device(d);
	int err = 0;
	// The state check and the linking into open_files happen under one hold of this lock. As
	// removal empties that list under the same lock, no file can be added after the list was
	// cleared.
	device_lock(d);
	if (udev->state == USB_DEV_STATE_NOT_ATTACHED)
		err = -ENODEV;
	else
		err = usb_device_autoresume(udev);
	if (err) {
		device_unlock(d);
		put_device(d);
		kfree(ps);
		return err;
	}
	ps->dev = udev;
	ps->f = f;
	// All interfaces are allowed until a restrict command narrows the mask; the other fields start
	// from the zeroed allocation.
	ps->allowed = ~0u;
	spin_lock_init(&ps->lock);
	INIT_LIST_HEAD(&ps->pending);
	INIT_LIST_HEAD(&ps->completed);
	INIT_LIST_HEAD(&ps->areas);
	init_waitqueue_head(&ps->wait);
	init_waitqueue_head(&ps->wait_for_resume);
	// Linked last, when its lock, lists and wait queues are ready for whoever walks the list.
	list_add_tail(&ps->list, &udev->open_files);
	f->private_data = ps;
	device_unlock(d);
	if (load_once(usbfs_snoop))
		dev_info(&udev->dev, "opened by process %d: %s\n", current->pid, current->comm);
	return 0;
}

int usbfs_release(inode *, file *f)
{
	auto *ps = static_cast<usbfs_file_state *>(f->private_data);
	usb_device *udev = ps->dev;
	device_lock(&udev->dev);
	usb_hub_unclaim_owner_ports(udev, ps);
	// Unlinked first, so that a resume or removal no longer finds this file. After a removal the
	// entry is already self-linked, and unlinking it again is harmless.
	list_del_init(&ps->list);
	usbfs_kill_requests(ps, -1, true);
	// Killed requests are expected on the completed list, so it is drained after the kill and not
	// before.
	while (usbfs_request *rq = usbfs_take_completed(ps))
		usbfs_request_free(rq);
	// Stops early once the mask is empty. Errors are ignored because the interface may be gone
	// along with its configuration.
	for (unsigned i = 0; ps->claimed && i < 32; i++)
		if (ps->claimed & (1u << i))
			(void)release_interface(ps, i);
	// Pairs with the autoresume at open, unless let_suspend has already given that hold up.
	if (!ps->suspend_allowed)
		usb_device_autosuspend(udev);
	device_unlock(&udev->dev);
	// Dropped after the unlock, since the lock is part of the device and this may be the last
	// reference.
	put_device(&udev->dev);
	put_pid(ps->disconnect_pid);
	if (ps->disconnect_cred)
		cred_ref_drop(ps->disconnect_cred);
	kfree(ps);
	return 0;
}

} // namespace

extern "C" {

/*
 * The file: the device descriptor, its multi-byte fields in host order,
 * then each configuration's raw descriptors. Bytes a configuration claims
 * beyond what was stored read as zeros, never as the caller's old bytes.
 */
ssize_t usbfs_read(file *f, char *buf, size_t count, s64 *pos)
{
	auto *ps = static_cast<usbfs_file_state *>(f->private_data);
	usb_device *udev = ps->dev;
	ssize_t ret = 0;
	device_lock(&udev->dev);
	if (disconnected(ps)) {
		ret = -ENODEV;
		goto out;
	}
	if (*pos < 0) {
		ret = -EINVAL;
		goto out;
	}
	{
		s64 at = *pos;
		if (at < 18) {
			u8 d[18];
			memcpy(d, &udev->descriptor, sizeof(d));
			/* bcdUSB, idVendor, idProduct and bcdDevice in host order. */
			static const unsigned wide[] = {2, 8, 10, 12};
			for (unsigned off : wide) {
				// The bytes arrive low first: 34 12 becomes 0x1234 and is then stored as the host
				// lays out a u16.
				u16 v = u16(d[off] | d[off + 1] << 8);
				memcpy(d + off, &v, 2);
			}
			// From position 10 with room for 100 bytes, 8 are left in the descriptor. A read that
			// ends here skips the loop below, because count is then zero.
			size_t n = size_t(18 - at) < count ? size_t(18 - at) : count;
			if (_copy_to_user(buf, d + at, n)) {
				ret = -EFAULT;
				goto out;
			}
			buf += n;
			count -= n;
			ret += ssize_t(n);
			*pos += s64(n);
		}
		// The file offset where the current configuration begins. It advances by the claimed
		// length even for configurations before the read position, so the offsets agree between
		// separate reads.
		s64 start = 18;
		for (unsigned i = 0; count > 0 && i < udev->descriptor.bNumConfigurations; i++) {
			const u8 *raw = udev->raw_configs ? udev->raw_configs[i] : nullptr;
			if (!raw)
				break;
			// The raw bytes keep the length the device claimed, while the parsed header has what
			// was stored, for example 25 against 18. The first lays out the file, the second
			// limits what may be read from memory.
			u32 total = u32(raw[2]) | u32(raw[3]) << 8;
			u32 stored = le16_to_cpu(udev->configs[i].desc.wTotalLength);
			s64 end = start + total;
			if (*pos < end) {
				u32 off = u32(*pos - start);
				size_t n = size_t(end - *pos) < count ? size_t(end - *pos) : count;
				// With 18 stored and 25 claimed, a read of 12 at offset 10 takes 8 bytes from the
				// raw set and 4 zeros; at offset 20 it takes none from it.
				size_t from_raw = off < stored ? stored - off : 0;
				if (from_raw > n)
					from_raw = n;
				if (from_raw && _copy_to_user(buf, raw + off, from_raw)) {
					ret = -EFAULT;
					goto out;
				}
				if (n > from_raw && zero_user_bytes(buf + from_raw, n - from_raw)) {
					ret = -EFAULT;
					goto out;
				}
				buf += n;
				count -= n;
				ret += ssize_t(n);
				*pos += s64(n);
			}
			start = end;
		}
	}
out:
	device_unlock(&udev->dev);
	return ret;
}

} // extern "C"

namespace
{

/* Writable while a completed request waits; hang-up once the device is gone. */
u32 usbfs_poll(file *f, poll_registration *reg)
{
	auto *ps = static_cast<usbfs_file_state *>(f->private_data);
	// Registered before the lists are looked at, so that a completion right after the check still
	// wakes the poller.
	poll_wait(f, &ps->wait, reg);
	u32 mask = 0;
	unsigned long flags;
	// The completed list is guarded by this spinlock; the device lock is not taken here.
	spin_lock_irqsave(&ps->lock, flags);
	if ((f->mode & FM_WRITE) && !list_empty(&ps->completed))
		mask |= POLL_WRITABLE;
	spin_unlock_irqrestore(&ps->lock, flags);
	if (ps->dev->state == USB_DEV_STATE_NOT_ATTACHED)
		mask |= POLL_EVENT_HUP;
	// Removal unlinks the entry and leaves it pointing to itself, so an empty list marks a file
	// cut off from its device.
	if (list_empty(&ps->list))
		mask |= POLL_EVENT_ERR;
	return mask;
}

/*
 * A removed device (the device's lock held): each open file loses its
 * pending requests, its reapers are woken, and it is cut off from the
 * device.
 */
int usbfs_device_notify(notifier_entry *, unsigned long event, void *arg)
{
	if (event != USB_EVENT_DEVICE_REMOVE)
		return NOTIFIER_DONE;
	auto *udev = static_cast<usb_device *>(arg);
	// Takes the head until none is left. Unlinking comes first in each round, so the loop ends;
	// the file state itself lives on until its release.
	while (!list_empty(&udev->open_files)) {
		auto *ps = record_of(udev->open_files.next, usbfs_file_state, list);
		list_del_init(&ps->list);
		usbfs_kill_requests(ps, -1, true);
		wake_up_all(&ps->wait);
		// Cleared before the wake-up, because await_resume tests the flag again and would
		// otherwise go back to sleep.
		store_once(ps->not_yet_resumed, false);
		wake_up_all(&ps->wait_for_resume);
		if (ps->disconnect_signr)
			(void)signal_send_async_io(int(ps->disconnect_signr), EPIPE,
						   ps->disconnect_context, ps->disconnect_pid,
						   ps->disconnect_cred);
	}
	return NOTIFIER_OK;
}

constinit notifier_entry usbfs_nb = {.callback = usbfs_device_notify};

int usbfs_claim_probe(usb_interface *, const usb_id_match_entry *)
{
	// Refuses interfaces offered by the driver core, so this driver is bound only through an
	// explicit claim.
	return -ENODEV;
}

void usbfs_claim_driver_disconnect(usb_interface *intf)
{
	auto *ps = static_cast<usbfs_file_state *>(usb_get_intfdata(intf));
	// Without file data there is no claim left to undo.
	if (!ps)
		return;
	unsigned ifnum = intf->cur_setting->desc.bInterfaceNumber;
	// Requests on the interface end before the claim bit goes, and reapers are woken to collect
	// them.
	usbfs_kill_requests(ps, int(ifnum), false);
	wake_up_all(&ps->wait);
	if (ifnum < 32)
		ps->claimed &= ~(1u << ifnum);
	else
		dev_warn(&intf->dev, "interface number %u out of range\n", ifnum);
	// The pointer must not outlive the claim, since the file state is freed at release.
	usb_set_intfdata(intf, nullptr);
}

int usbfs_claim_suspend(usb_interface *, u32)
{
	return 0;
}

int usbfs_claim_resume(usb_interface *)
{
	return 0;
}

const file_ops usbdev_file_ops = {
    .seek = llseek_no_end,
    .read = usbfs_read,
    .poll = usbfs_poll,
    .ioctl = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(usbdev_do_ioctl)),
    .map = usbfs_mmap,
    .open = usbfs_open,
    .release = usbfs_release,
};
} // namespace

extern "C" {

/* After a resume: files waiting for it go on. */
void usbfs_wake_resumed(usb_device *udev)
{
	usbfs_file_state *ps;
	// The device lock is not taken here, so the caller has to keep the list stable. As on removal,
	// the flag is cleared before the wake-up.
	list_for_each_entry(ps, &udev->open_files, list)
	{
		store_once(ps->not_yet_resumed, false);
		wake_up_all(&ps->wait_for_resume);
	}
}

void usbfs_log_urb(usb_device *udev, u32 user_urb, u32 pipe, bool submit, u32 length, int value)
{
	if (!load_once(usbfs_snoop))
		return;
	static const char *const kinds[] = {"isoc", "int", "ctrl", "bulk"};
	// Indexed by the pipe's type, so the order of the names must follow the type codes:
	// isochronous 0, interrupt 1, control 2, bulk 3.
	const char *kind = kinds[usb_pipe_type(pipe)];
	const char *dir = usb_pipe_is_in(pipe) ? "in" : "out";
	int ep = int(usb_pipe_endpoint(pipe));
	void *u = reinterpret_cast<void *>(uintptr_t(user_urb));
	// A zero user_urb marks a synchronous transfer, as do_control and do_bulk pass it. The last
	// argument is a timeout at submission and a status at completion; an asynchronous submission
	// prints neither.
	if (user_urb && submit)
		dev_info(&udev->dev, "userurb %px, ep%d %s-%s, length %u\n", u, ep, kind, dir,
			 length);
	else if (user_urb)
		dev_info(&udev->dev, "userurb %px, ep%d %s-%s, actual_length %u status %d\n", u, ep,
			 kind, dir, length, value);
	else if (submit)
		dev_info(&udev->dev, "ep%d %s-%s, length %u, timeout %d\n", ep, kind, dir, length,
			 value);
	else
		dev_info(&udev->dev, "ep%d %s-%s, actual_length %u, status %d\n", ep, kind, dir,
			 length, value);
}

void usbfs_snoop_data(const void *data, u32 length)
{
	if (!load_once(usbfs_snoop) || !length)
		return;
	// Long transfers are cut to the configured maximum, which is read once per call.
	u32 n = min(length, load_once(usbfs_snoop_max));
	print_hex_dump(KERN_DEBUG, "data: ", DUMP_PREFIX_NONE, 32, 1, data, n, true);
}

} // extern "C"

extern "C" int usbfs_driver_start(void)
{
	// All fields are set before registration, since the driver core may use them from then on.
	usbfs_claim_driver.name = "usbfs";
	usbfs_claim_driver.probe = usbfs_claim_probe;
	usbfs_claim_driver.disconnect = usbfs_claim_driver_disconnect;
	usbfs_claim_driver.suspend = usbfs_claim_suspend;
	usbfs_claim_driver.resume = usbfs_claim_resume;
	usbfs_claim_driver.supports_autosuspend = 1;
	return usb_register_driver(&usbfs_claim_driver, nullptr, "usbfs");
}

extern "C" void usbfs_driver_stop(void)
{
	usb_deregister(&usbfs_claim_driver);
}

extern "C" int usb_devio_start(void)
{
	dev_number first = dev_make(usb_device_major, 0);
	int err = register_chrdev_region(first, usb_device_minors, "usb_device");
	if (err) {
		pr_err("Unable to register minors for usb_device\n");
		return err;
	}
	cdev_init(&usb_device_cdev, &usbdev_file_ops);
	err = cdev_add(&usb_device_cdev, first, usb_device_minors);
	if (err) {
		pr_err("Unable to get usb_device major %d\n", usb_device_major);
		unregister_chrdev_region(first, usb_device_minors);
		return err;
	}
	// Registered last. Each failure undoes the steps before it in reverse, so an error leaves
	// nothing registered.
	err = usb_register_notify(&usbfs_nb);
	if (err) {
		cdev_del(&usb_device_cdev);
		unregister_chrdev_region(first, usb_device_minors);
	}
	return err;
}

extern "C" void usb_devio_stop(void)
{
	// Teardown runs in the reverse order of usb_devio_start; the number range goes last, after the
	// character device that uses it.
	usb_unregister_notify(&usbfs_nb);
	cdev_del(&usb_device_cdev);
	unregister_chrdev_region(dev_make(usb_device_major, 0), usb_device_minors);
}
