/*
 * The settings-tree files of USB devices: the descriptor fields, the
 * active configuration (whose value can be written), the bus position,
 * authorization and logical removal, the strings and the raw
 * "descriptors"; the interfaces' fields and authorization; a root hub's
 * authorization defaults; the endpoint devices "ep_XX"; the device's
 * files in its "power" directory.
 */
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kstrtox.h>
#include <norva/mutex.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>
#include <norva/usb_pm.h>

#include "usb_internal.h"

namespace
{
// Formats the fields of USB devices, interfaces, endpoints and controllers as text files and
// carries writes back to them. A read or write arrives with a generic device, which udev_of,
// alt_desc or ep_of turns into the USB object; plain descriptor fields then go through show_field,
// driven by the offset, width and format in a field_attr. Values of the active configuration are
// read under the device lock. usb_device_groups and usb_interface_groups list the ordinary files,
// while usb_add_device_attribute_files adds the power and root-hub files in a separate step.
usb_device *udev_of(device *dev)
{
	return to_usb_device(dev);
}

/* Shows a value of the active configuration under the device lock; empty unconfigured. */
template <typename F>
ssize_t show_config(device *dev, char *buf, F &&fmt)
{
	usb_device *udev = udev_of(dev);
	// config_value_store and remove_store change the configuration under this lock, so the pointer
	// stays good while fmt uses it. A signal during the wait ends the read with -EINTR. Without a
	// configuration the 0 makes the file read as empty, not as a blank line.
	if (mutex_lock_interruptible(&dev->lock))
		return -EINTR;
	ssize_t ret = udev->active_config ? fmt(udev->active_config, buf) : 0;
	mutex_unlock(&dev->lock);
	return ret;
}

ssize_t configuration_show(device *dev, device_attr_file *, char *buf)
{
	return show_config(dev, buf, [](usb_host_configuration *c, char *b) {
		return ssize_t(sysfs_emit(b, "%s\n", c->string ? c->string : ""));
	});
}

ssize_t num_interfaces_show(device *dev, device_attr_file *, char *buf)
{
	return show_config(dev, buf, [](usb_host_configuration *c, char *b) {
		return ssize_t(sysfs_emit(b, "%2d\n", c->desc.bNumInterfaces));
	});
}

ssize_t config_value_show(device *dev, device_attr_file *, char *buf)
{
	return show_config(dev, buf, [](usb_host_configuration *c, char *b) {
		return ssize_t(sysfs_emit(b, "%u\n", c->desc.bConfigurationValue));
	});
}

ssize_t config_value_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	int v;
	// -1 is accepted because it stands for no configuration, as in remove_store; above that the
	// range is that of the one-byte bConfigurationValue. The check comes before the lock, so bad
	// text is refused without waiting.
	if (kstrtoint(buf, 10, &v) || v < -1 || v > 255)
		return -EINVAL;
	if (mutex_lock_interruptible(&dev->lock))
		return -EINTR;
	int err = usb_set_configuration(udev_of(dev), v);
	mutex_unlock(&dev->lock);
	return err < 0 ? err : ssize_t(count);
}

ssize_t attributes_show(device *dev, device_attr_file *, char *buf)
{
	return show_config(dev, buf, [](usb_host_configuration *c, char *b) {
		return ssize_t(sysfs_emit(b, "%2x\n", c->desc.bmAttributes));
	});
}

ssize_t max_power_show(device *dev, device_attr_file *, char *buf)
{
	// bMaxPower counts units of 8 mA from SuperSpeed up and of 2 mA below: a value of 50 reads as
	// 400mA or 100mA. The comparison relies on faster speeds having larger enum values.
	unsigned factor = udev_of(dev)->speed >= USB_SUPER_SPEED ? 8 : 2;
	return show_config(dev, buf, [factor](usb_host_configuration *c, char *b) {
		return ssize_t(sysfs_emit(b, "%dmA\n", int(c->desc.bMaxPower * factor)));
	});
}

ssize_t urbnum_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", atomic_read(&udev_of(dev)->urb_count));
}

/* A one- or two-byte (little-endian) field of a descriptor, by offset. */
struct field_attr {
	// show_field gets only a pointer to this member and steps back to the enclosing field_attr, so
	// only files that are embedded in one may use it as their show path.
	device_attr_file file;
	u8 offset, width;
	char style; /* 'x': "%02x" or "%04x" by width, 'd': "%d", 'w': "%2d" */
};

ssize_t show_field(const void *desc, device_attr_file *attr, char *buf)
{
	auto *f = record_of(attr, field_attr, file);
	const u8 *d = static_cast<const u8 *>(desc);
	// Puts the bytes together low first, so the result doesn't depend on the CPU's byte order or
	// on alignment. For idVendor, bytes 6d 04 at offset 8 give 0x046d, shown as 046d. Any width
	// other than 2 reads a single byte.
	unsigned v = f->width == 2 ? unsigned(d[f->offset] | d[f->offset + 1] << 8) : d[f->offset];
	switch (f->style) {
	case 'd':
		return sysfs_emit(buf, "%d\n", int(v));
	case 'w':
		return sysfs_emit(buf, "%2d\n", int(v));
	default:
		return f->width == 2 ? sysfs_emit(buf, "%04x\n", v) : sysfs_emit(buf, "%02x\n", v);
	}
}

ssize_t device_field_show(device *dev, device_attr_file *attr, char *buf)
{
	return show_field(&udev_of(dev)->descriptor, attr, buf);
}

// Makes a read-only file: mode 0444 and no store function. The offset isn't checked against the
// descriptor, so it has to fit the one that the show function passes on: device, interface or
// endpoint.
#define FIELD(var, show, name, off, width, style) \
	field_attr var = {{{name, 0444}, show, nullptr}, off, width, style}
FIELD(id_vendor_attr, device_field_show, "idVendor", 8, 2, 'x');
FIELD(id_product_attr, device_field_show, "idProduct", 10, 2, 'x');
FIELD(bcd_device_attr, device_field_show, "bcdDevice", 12, 2, 'x');
FIELD(dev_class_attr, device_field_show, "bDeviceClass", 4, 1, 'x');
FIELD(dev_subclass_attr, device_field_show, "bDeviceSubClass", 5, 1, 'x');
FIELD(dev_protocol_attr, device_field_show, "bDeviceProtocol", 6, 1, 'x');
FIELD(num_configs_attr, device_field_show, "bNumConfigurations", 17, 1, 'd');
FIELD(max_packet0_attr, device_field_show, "bMaxPacketSize0", 7, 1, 'd');

ssize_t speed_show(device *dev, device_attr_file *, char *buf)
{
	usb_device *udev = udev_of(dev);
	const char *s;
	switch (udev->speed) {
	case USB_LOW_SPEED:
		s = "1.5";
		break;
	// An unknown speed is reported as full speed, so only values outside this list reach
	// "unknown".
	case USB_UNKNOWN_SPEED:
	case USB_FULL_SPEED:
		s = "12";
		break;
	case USB_HIGH_SPEED:
		s = "480";
		break;
	case USB_SUPER_SPEED:
		s = "5000";
		break;
	case USB_SUPER_SPEED_PLUS:
		s = udev->ssp_rate == USB_SSP_RATE_GEN2x2 ? "20000" : "10000";
		break;
	default:
		s = "unknown";
	}
	return sysfs_emit(buf, "%s\n", s);
}

ssize_t rx_lanes_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", int(udev_of(dev)->rx_lanes));
}

ssize_t tx_lanes_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", int(udev_of(dev)->tx_lanes));
}

ssize_t busnum_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", udev_of(dev)->bus->number);
}

ssize_t devnum_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", udev_of(dev)->number);
}

ssize_t devpath_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%s\n", udev_of(dev)->path);
}

ssize_t version_show(device *dev, device_attr_file *, char *buf)
{
	const u8 *d = reinterpret_cast<const u8 *>(&udev_of(dev)->descriptor);
	// bcdUSB is at offsets 2 and 3, low byte first, and its hex digits are read as decimal ones:
	// bytes 10 02 give " 2.10", with a space in front.
	return sysfs_emit(buf, "%2x.%02x\n", d[3], d[2]);
}

ssize_t maxchild_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", udev_of(dev)->port_count);
}

ssize_t quirks_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "0x%x\n", udev_of(dev)->quirks);
}

ssize_t avoid_reset_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", (udev_of(dev)->quirks & USB_QK_NO_RESET) ? 1 : 0);
}

ssize_t avoid_reset_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	bool on;
	if (kstrtobool(buf, &on))
		return -EINVAL;
	if (mutex_lock_interruptible(&dev->lock))
		return -EINTR;
	usb_device *udev = udev_of(dev);
	// Changing the word under the lock keeps two writers of this file from losing each other's
	// change. Only this bit is touched: USB_DEV_PERSIST_ENABLED, which usb_detect_device_quirks
	// derives from the same bit, stays as it is.
	udev->quirks = on ? udev->quirks | USB_QK_NO_RESET : udev->quirks & ~USB_QK_NO_RESET;
	mutex_unlock(&dev->lock);
	return ssize_t(count);
}

ssize_t authorized_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", usb_device_flag(udev_of(dev), USB_DEV_AUTHORIZED) ? 1 : 0);
}

ssize_t authorized_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	bool on;
	if (kstrtobool(buf, &on))
		return -EINVAL;
	int err = on ? usb_device_grant_authorization(udev_of(dev))
		     : usb_device_revoke_authorization(udev_of(dev));
	return err < 0 ? err : ssize_t(count);
}

/* Any text: the device is removed logically until its port sees a physical change. */
ssize_t remove_store(device *dev, device_attr_file *, const char *, size_t count)
{
	usb_device *udev = udev_of(dev);
	int err = 0;
	device_lock(dev);
	// Checked under the lock, so a write after the device has gone changes nothing and still
	// succeeds. The configuration is dropped before the removal, and a failure there is ignored so
	// that the removal goes ahead anyway.
	if (udev->state != USB_DEV_STATE_NOT_ATTACHED) {
		(void)usb_set_configuration(udev, -1);
		err = usb_hub_remove_device(udev);
	}
	device_unlock(dev);
	return err < 0 ? err : ssize_t(count);
}

ssize_t ltm_capable_show(device *dev, device_attr_file *, char *buf)
{
	usb_device *udev = udev_of(dev);
	// Each test guards the next: below SuperSpeed, or without a BOS or its SuperSpeed capability,
	// the answer is no and no null pointer is followed.
	bool yes = udev->speed >= USB_SUPER_SPEED && udev->bos && udev->bos->ss &&
		   (udev->bos->ss->bmAttributes & 0x02);
	return sysfs_emit(buf, "%s\n", yes ? "yes" : "no");
}

device_attr_file configuration_attr = {{"configuration", 0444}, configuration_show, nullptr};
device_attr_file num_interfaces_attr = {{"bNumInterfaces", 0444}, num_interfaces_show, nullptr};
device_attr_file config_value_attr = {
    {"bConfigurationValue", 0644}, config_value_show, config_value_store};
device_attr_file attributes_attr = {{"bmAttributes", 0444}, attributes_show, nullptr};
device_attr_file max_power_attr = {{"bMaxPower", 0444}, max_power_show, nullptr};
device_attr_file urbnum_attr = {{"urbnum", 0444}, urbnum_show, nullptr};
device_attr_file speed_attr = {{"speed", 0444}, speed_show, nullptr};
device_attr_file rx_lanes_attr = {{"rx_lanes", 0444}, rx_lanes_show, nullptr};
device_attr_file tx_lanes_attr = {{"tx_lanes", 0444}, tx_lanes_show, nullptr};
device_attr_file busnum_attr = {{"busnum", 0444}, busnum_show, nullptr};
device_attr_file devnum_attr = {{"devnum", 0444}, devnum_show, nullptr};
device_attr_file devpath_attr = {{"devpath", 0444}, devpath_show, nullptr};
device_attr_file version_attr = {{"version", 0444}, version_show, nullptr};
device_attr_file maxchild_attr = {{"maxchild", 0444}, maxchild_show, nullptr};
device_attr_file quirks_attr = {{"quirks", 0444}, quirks_show, nullptr};
device_attr_file avoid_reset_attr = {
    {"avoid_reset_quirk", 0644}, avoid_reset_show, avoid_reset_store};
device_attr_file authorized_attr = {{"authorized", 0644}, authorized_show, authorized_store};
device_attr_file remove_attr = {{"remove", 0200}, nullptr, remove_store};
device_attr_file ltm_capable_attr = {{"ltm_capable", 0444}, ltm_capable_show, nullptr};

// The null entry ends the list. A new file needs an entry here as well as its own attribute, and
// one made by FIELD goes in through its inner file.attr.
sysfs_attribute *device_attrs[] = {
    &configuration_attr.attr,
    &num_interfaces_attr.attr,
    &config_value_attr.attr,
    &attributes_attr.attr,
    &max_power_attr.attr,
    &urbnum_attr.attr,
    &id_vendor_attr.file.attr,
    &id_product_attr.file.attr,
    &bcd_device_attr.file.attr,
    &dev_class_attr.file.attr,
    &dev_subclass_attr.file.attr,
    &dev_protocol_attr.file.attr,
    &num_configs_attr.file.attr,
    &max_packet0_attr.file.attr,
    &speed_attr.attr,
    &rx_lanes_attr.attr,
    &tx_lanes_attr.attr,
    &busnum_attr.attr,
    &devnum_attr.attr,
    &devpath_attr.attr,
    &version_attr.attr,
    &maxchild_attr.attr,
    &quirks_attr.attr,
    &avoid_reset_attr.attr,
    &authorized_attr.attr,
    &remove_attr.attr,
    &ltm_capable_attr.attr,
    nullptr,
};
const sysfs_attribute_group device_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = device_attrs,
    .bin_attrs = nullptr,
};

/* The strings, each shown only when the device has it. */
char *usb_device::*const string_fields[] = {&usb_device::manufacturer, &usb_device::product,
					    &usb_device::serial};

// Declared early because the attributes need its address while its body searches string_attrs.
ssize_t string_show(device *dev, device_attr_file *attr, char *buf);
device_attr_file manufacturer_attr = {{"manufacturer", 0444}, string_show, nullptr};
device_attr_file product_attr = {{"product", 0444}, string_show, nullptr};
device_attr_file serial_attr = {{"serial", 0444}, string_show, nullptr};
// Must keep the order of string_fields: both string_show and string_visible use a position in this
// array as the index into that one.
sysfs_attribute *string_attrs[] = {&manufacturer_attr.attr, &product_attr.attr, &serial_attr.attr,
				   nullptr};

ssize_t string_show(device *dev, device_attr_file *attr, char *buf)
{
	usb_device *udev = udev_of(dev);
	if (mutex_lock_interruptible(&dev->lock))
		return -EINTR;
	const char *s = nullptr;
	for (unsigned i = 0; i < 3; i++)
		if (string_attrs[i] == &attr->attr)
			s = udev->*string_fields[i];
	ssize_t ret = sysfs_emit(buf, "%s\n", s ? s : "");
	mutex_unlock(&dev->lock);
	return ret;
}

u16 string_visible(kobject *kobj, sysfs_attribute *attr, int index)
{
	usb_device *udev = udev_of(kobj_to_dev(kobj));
	// Mode 0 hides the file, so a device without a serial number has no "serial" file at all.
	return udev->*string_fields[index] ? attr->mode : 0;
}

const sysfs_attribute_group string_group = {
    .name = nullptr,
    .visible_mode = string_visible,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = string_attrs,
    .bin_attrs = nullptr,
};

/* The device descriptor as stored, then each configuration's raw descriptors. */
ssize_t descriptors_read(file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t pos,
			 size_t count)
{
	usb_device *udev = udev_of(kobj_to_dev(kobj));
	size_t copied = 0;
	loff_t start = 0;
	// The file is one run of pieces: -1 is the device descriptor, 0 and up are the configurations,
	// and start is where the current piece begins. With a first configuration of 32 bytes, a read
	// of 30 bytes at 20 passes over the 18 bytes of the device descriptor, then takes all 30 from
	// offset 2 of the configuration.
	for (int i = -1; copied < count && i < int(udev->descriptor.bNumConfigurations); i++) {
		const u8 *piece;
		size_t len;
		if (i < 0) {
			piece = reinterpret_cast<const u8 *>(&udev->descriptor);
			len = 18;
		} else {
			// Missing raw data ends the read with what has been copied so far.
			if (!udev->raw_configs || !udev->raw_configs[i])
				break;
			piece = udev->raw_configs[i];
			len = le16_to_cpu(udev->configs[i].desc.wTotalLength);
		}
		loff_t end = start + loff_t(len);
		// pos + copied is not below start here: a piece is either passed over because the position
		// lies beyond it or copied up to its end, unless count runs out and the loop stops. So off
		// can't go negative.
		if (pos + loff_t(copied) < end) {
			size_t off = size_t(pos + loff_t(copied) - start);
			size_t n = len - off < count - copied ? len - off : count - copied;
			memcpy(buf + copied, piece + off, n);
			copied += n;
		}
		start = end;
	}
	return ssize_t(copied);
}

// The stated size is the device descriptor plus the largest total that a 16-bit wTotalLength can
// give, 18 + 65535 = 65553.
const sysfs_bin_attribute descriptors_attr = {{"descriptors", 0444}, 18 + 65535, nullptr, nullptr,
					      descriptors_read,      nullptr,    nullptr, nullptr};
const sysfs_bin_attribute *const raw_attrs[] = {&descriptors_attr, nullptr};
const sysfs_attribute_group raw_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = nullptr,
    .bin_attrs = raw_attrs,
};
/* The interface's current setting. */
const usb_interface_desc &alt_desc(device *dev)
{
	// Looked up on each read, so the files follow a change of alternate setting.
	return to_usb_interface(dev)->cur_setting->desc;
}

ssize_t interface_field_show(device *dev, device_attr_file *attr, char *buf)
{
	return show_field(&alt_desc(dev), attr, buf);
}

FIELD(if_number_attr, interface_field_show, "bInterfaceNumber", 2, 1, 'x');
FIELD(if_alt_attr, interface_field_show, "bAlternateSetting", 3, 1, 'w');
FIELD(if_endpoints_attr, interface_field_show, "bNumEndpoints", 4, 1, 'x');
FIELD(if_class_attr, interface_field_show, "bInterfaceClass", 5, 1, 'x');
FIELD(if_subclass_attr, interface_field_show, "bInterfaceSubClass", 6, 1, 'x');
FIELD(if_protocol_attr, interface_field_show, "bInterfaceProtocol", 7, 1, 'x');

ssize_t if_modalias_show(device *dev, device_attr_file *, char *buf)
{
	const usb_interface_desc &a = alt_desc(dev);
	// The device half comes from the parent, so an interface's parent has to be the USB device
	// itself. Hex digits are in upper case here, unlike in show_field: vendor bytes 6d 04 give
	// v046D.
	const u8 *d = reinterpret_cast<const u8 *>(&to_usb_device(dev->parent)->descriptor);
	return sysfs_emit(buf, "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X\n",
			  d[8] | d[9] << 8, d[10] | d[11] << 8, d[12] | d[13] << 8, d[4], d[5],
			  d[6], a.bInterfaceClass, a.bInterfaceSubClass, a.bInterfaceProtocol,
			  a.bInterfaceNumber);
}

ssize_t if_autosuspend_show(device *dev, device_attr_file *, char *buf)
{
	device_lock(dev);
	// With no driver bound the answer is 1. The lock keeps the driver from being unbound between
	// the test and the look into it.
	bool yes = !dev->driver || to_usb_driver(dev->driver)->supports_autosuspend;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", yes ? 1 : 0);
}

ssize_t if_authorized_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n",
			  usb_interface_flag(to_usb_interface(dev), USB_INTF_AUTHORIZED) ? 1 : 0);
}

ssize_t if_authorized_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	bool on;
	if (kstrtobool(buf, &on))
		return -EINVAL;
	/* Both take the locks they need (the device's, then the interface's). */
	if (on)
		usb_interface_authorize(to_usb_interface(dev));
	else
		usb_interface_deauthorize(to_usb_interface(dev));
	return ssize_t(count);
}

device_attr_file if_modalias_attr = {{"modalias", 0444}, if_modalias_show, nullptr};
device_attr_file if_autosuspend_attr = {
    {"supports_autosuspend", 0444}, if_autosuspend_show, nullptr};
device_attr_file if_authorized_attr = {
    {"authorized", 0644}, if_authorized_show, if_authorized_store};
sysfs_attribute *interface_attrs[] = {
    &if_number_attr.file.attr,    &if_alt_attr.file.attr,
    &if_endpoints_attr.file.attr, &if_class_attr.file.attr,
    &if_subclass_attr.file.attr,  &if_protocol_attr.file.attr,
    &if_modalias_attr.attr,       &if_autosuspend_attr.attr,
    &if_authorized_attr.attr,     nullptr,
};
const sysfs_attribute_group interface_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = interface_attrs,
    .bin_attrs = nullptr,
};
} // namespace

/* Files merged into a USB device's "power" directory. */
ssize_t persist_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", usb_device_flag(udev_of(dev), USB_DEV_PERSIST_ENABLED));
}

ssize_t persist_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	usb_device *udev = udev_of(dev);
	// Class 9 is the hub class. usb_add_device_attribute_files already leaves this file out for
	// hubs, and the store refuses them as well, before it looks at the text.
	if (udev->descriptor.bDeviceClass == 9)
		return -EPERM;
	bool on;
	if (kstrtobool(buf, &on))
		return -EINVAL;
	if (mutex_lock_interruptible(&dev->lock))
		return -EINTR;
	usb_device_flag_set(udev, USB_DEV_PERSIST_ENABLED, on);
	mutex_unlock(&dev->lock);
	return ssize_t(count);
}

ssize_t autosuspend_show(device *dev, device_attr_file *, char *buf)
{
	// Kept in milliseconds but shown in whole seconds, rounding toward zero: 2500 reads as 2.
	return sysfs_emit(buf, "%d\n", dev->power.autosuspend_delay_ms / 1000);
}

ssize_t autosuspend_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	int seconds;
	// Keeps the multiplication below within an int: 2147482 * 1000 is 2147482000, under the limit
	// of 2147483647, and the same holds at the negative end. Negative delays are passed on.
	if (kstrtoint(buf, 10, &seconds) || seconds < -2147482 || seconds > 2147482)
		return -EINVAL;
	pm_runtime_set_autosuspend_delay(dev, seconds * 1000);
	return ssize_t(count);
}

void warn_level_once()
{
	// Shared by all devices and by both reading and writing, so the message isn't repeated for
	// each device.
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("WARNING! power/level is deprecated; use power/control instead\n");
	}
}

ssize_t level_show(device *dev, device_attr_file *, char *buf)
{
	warn_level_once();
	// A device that is suspended right now reads as "auto" even when the flag is clear.
	bool autosuspend = dev->power.runtime_status == RPM_SUSPENDED ||
			   (dev->power.runtime_flags & RPM_AUTO_ALLOWED);
	return sysfs_emit(buf, "%s\n", autosuspend ? "auto" : "on");
}

ssize_t level_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	warn_level_once();
	size_t len = count;
	// Cuts the text at the first newline, so "auto" plus a newline, 5 bytes, is compared as 4.
	// Length and letters must both agree: "on " with a trailing space or "automatic" is refused.
	if (const char *nl = static_cast<const char *>(memchr(buf, '\n', count)))
		len = size_t(nl - buf);
	bool on = len == 2 && !strncmp(buf, "on", 2);
	bool autosuspend = len == 4 && !strncmp(buf, "auto", 4);
	if (!on && !autosuspend)
		return -EINVAL;
	if (mutex_lock_interruptible(&dev->lock))
		return -EINTR;
	if (on)
		usb_disable_autosuspend(udev_of(dev));
	else
		usb_enable_autosuspend(udev_of(dev));
	mutex_unlock(&dev->lock);
	return ssize_t(count);
}

ssize_t active_duration_show(device *dev, device_attr_file *, char *buf)
{
	usb_device *udev = udev_of(dev);
	u32 ticks = udev->active_duration;
	// While the device isn't suspended, the current jiffies are added to the stored value. The sum
	// may wrap in 32 bits and still come out right: a stored 4294966296, which is -1000, with
	// jiffies at 1500 gives 500.
	if (udev->state != USB_DEV_STATE_SUSPENDED)
		ticks += u32(jiffies);
	return sysfs_emit(buf, "%u\n", ticks * (1000 / HZ)); /* ticks are milliseconds */
}

ssize_t connected_duration_show(device *dev, device_attr_file *, char *buf)
{
	// Unsigned subtraction stays right across one wrap of jiffies: connected at 4294967290 and
	// read at 10 gives 16 ticks.
	return sysfs_emit(buf, "%u\n", (u32(jiffies) - udev_of(dev)->connect_time) * (1000 / HZ));
}

device_attr_file persist_attr = {{"persist", 0644}, persist_show, persist_store};
device_attr_file autosuspend_attr = {{"autosuspend", 0644}, autosuspend_show, autosuspend_store};
device_attr_file level_attr = {{"level", 0644}, level_show, level_store};
device_attr_file active_duration_attr = {{"active_duration", 0444}, active_duration_show, nullptr};
device_attr_file connected_duration_attr = {
    {"connected_duration", 0444}, connected_duration_show, nullptr};
sysfs_attribute *persist_attrs[] = {&persist_attr.attr, nullptr};
// Kept apart from power_group because hubs get that one but not this.
const sysfs_attribute_group persist_group = {
    .name = "power",
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = persist_attrs,
    .bin_attrs = nullptr,
};
sysfs_attribute *power_attrs[] = {&autosuspend_attr.attr, &level_attr.attr,
				  &active_duration_attr.attr, &connected_duration_attr.attr,
				  nullptr};
const sysfs_attribute_group power_group = {
    .name = "power",
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = power_attrs,
    .bin_attrs = nullptr,
};

/* A root hub's files: its controller's authorization defaults. */
ssize_t authorized_default_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", usb_device_hcd(udev_of(dev))->auth_policy);
}

ssize_t authorized_default_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	unsigned policy;
	if (kstrtouint(buf, 10, &policy))
		return -EINVAL;
	// 0, 1 and 2 are stored as given and anything larger becomes 1, so a written 7 reads back as
	// 1. This sets the default kept in the controller; devices already present aren't touched
	// here.
	usb_device_hcd(udev_of(dev))->auth_policy = policy > 2 ? 1 : policy;
	return ssize_t(count);
}

ssize_t intf_authorized_default_show(device *dev, device_attr_file *, char *buf)
{
	usb_hcd *hcd = usb_device_hcd(udev_of(dev));
	return sysfs_emit(buf, "%u\n", hcd_run_flag(hcd, run_intf_authorized) ? 1 : 0);
}

ssize_t intf_authorized_default_store(device *dev, device_attr_file *, const char *buf,
				      size_t count)
{
	bool on;
	if (kstrtobool(buf, &on))
		return -EINVAL;
	usb_hcd *hcd = usb_device_hcd(udev_of(dev));
	if (on)
		hcd_run_flag_set(hcd, run_intf_authorized);
	else
		hcd_run_flag_clear(hcd, run_intf_authorized);
	return ssize_t(count);
}

device_attr_file authorized_default_attr = {
    {"authorized_default", 0644}, authorized_default_show, authorized_default_store};
device_attr_file intf_authorized_default_attr = {{"interface_authorized_default", 0644},
						 intf_authorized_default_show,
						 intf_authorized_default_store};
sysfs_attribute *root_hub_attrs[] = {&authorized_default_attr.attr,
				     &intf_authorized_default_attr.attr, nullptr};
const sysfs_attribute_group root_hub_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = root_hub_attrs,
    .bin_attrs = nullptr,
};

/* An endpoint's directory: its descriptor (shared) and its device. */
struct usb_endpoint_device {
	// Points into the usb_endpoint_state and is not freed with this structure, so that state has
	// to outlive the reads of these files.
	usb_endpoint_desc *desc;
	usb_device *udev;
	// Embedded, so that ep_of can find the structure from it and its reference count decides when
	// ep_device_release frees the whole.
	device dev;
};

namespace
{
usb_endpoint_device *ep_of(device *dev)
{
	return record_of(dev, usb_endpoint_device, dev);
}

ssize_t ep_field_show(device *dev, device_attr_file *attr, char *buf)
{
	return show_field(ep_of(dev)->desc, attr, buf);
}

FIELD(ep_length_attr, ep_field_show, "bLength", 0, 1, 'x');
FIELD(ep_address_attr, ep_field_show, "bEndpointAddress", 2, 1, 'x');
FIELD(ep_attributes_attr, ep_field_show, "bmAttributes", 3, 1, 'x');
FIELD(ep_binterval_attr, ep_field_show, "bInterval", 6, 1, 'x');
#undef FIELD

ssize_t ep_maxp_show(device *dev, device_attr_file *, char *buf)
{
	// Only the low 11 bits are shown as the packet size: 0x1400 would be cut to 0x400 and read as
	// 0400.
	return sysfs_emit(buf, "%04x\n", usb_ep_maxp(ep_of(dev)->desc) & 0x7ff);
}

ssize_t ep_interval_show(device *dev, device_attr_file *, char *buf)
{
	usb_endpoint_device *e = ep_of(dev);
	unsigned us = usb_endpoint_interval_us(e->desc, e->udev->speed);
	// Whole milliseconds are shown as such and the rest in microseconds: 4000 gives 4ms, 125 gives
	// 125us, and 0 gives 0ms.
	if (us % 1000 == 0)
		return sysfs_emit(buf, "%d%cs\n", int(us / 1000), 'm');
	return sysfs_emit(buf, "%d%cs\n", int(us), 'u');
}

ssize_t ep_type_show(device *dev, device_attr_file *, char *buf)
{
	static const char *const names[] = {"Control", "Isoc", "Bulk", "Interrupt"};
	// The low two bits pick the transfer type, so the index is 0 to 3 and the order of names has
	// to follow that coding.
	return sysfs_emit(buf, "%s\n", names[ep_of(dev)->desc->bmAttributes & 3]);
}

ssize_t ep_direction_show(device *dev, device_attr_file *, char *buf)
{
	const usb_endpoint_desc *d = ep_of(dev)->desc;
	// Control endpoints are tested first because they carry data both ways, whatever bit 7 of the
	// address says.
	const char *s = (d->bmAttributes & 3) == 0     ? "both"
			: (d->bEndpointAddress & 0x80) ? "in"
						       : "out";
	return sysfs_emit(buf, "%s\n", s);
}

device_attr_file ep_maxp_attr = {{"wMaxPacketSize", 0444}, ep_maxp_show, nullptr};
device_attr_file ep_interval_attr = {{"interval", 0444}, ep_interval_show, nullptr};
device_attr_file ep_type_attr = {{"type", 0444}, ep_type_show, nullptr};
device_attr_file ep_direction_attr = {{"direction", 0444}, ep_direction_show, nullptr};
sysfs_attribute *ep_attrs[] = {
    &ep_length_attr.file.attr,    &ep_address_attr.file.attr, &ep_attributes_attr.file.attr,
    &ep_binterval_attr.file.attr, &ep_maxp_attr.attr,         &ep_interval_attr.attr,
    &ep_type_attr.attr,           &ep_direction_attr.attr,    nullptr,
};
const sysfs_attribute_group ep_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = ep_attrs,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group *const ep_groups[] = {&ep_group, nullptr};

void ep_device_release(device *dev)
{
	kfree(ep_of(dev));
}

const device_type usb_endpoint_type = {
    .name = "usb_endpoint",
    .groups = ep_groups,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = ep_device_release,
    .pm = nullptr,
    .lock_parent = 0,
};
} // namespace

extern "C" {

const sysfs_attribute_group *const usb_device_groups[] = {&device_group, &string_group, &raw_group,
							  nullptr};
const sysfs_attribute_group *const usb_interface_groups[] = {&interface_group, nullptr};

// Stops at the first failure and undoes the work through the remove function, which therefore also
// runs for groups that were not added.
int usb_add_device_attribute_files(usb_device *udev)
{
	kobject *kobj = &udev->dev.object;
	int err = 0;
	if (udev->descriptor.bDeviceClass != 9)
		err = sysfs_merge_group(kobj, &persist_group);
	if (!err)
		err = sysfs_merge_group(kobj, &power_group);
	if (!err && !udev->parent)
		err = sysfs_create_group(kobj, &root_hub_group);
	if (err)
		usb_remove_device_attribute_files(udev);
	return err;
}

// Takes the groups off in the reverse of the order they were added. The persist group is unmerged
// for hubs too, although they never had it.
void usb_remove_device_attribute_files(usb_device *udev)
{
	if (!udev->parent)
		sysfs_remove_group(&udev->dev.object, &root_hub_group);
	sysfs_unmerge_group(&udev->dev.object, &power_group);
	sysfs_unmerge_group(&udev->dev.object, &persist_group);
}

int usb_create_interface_string_file(usb_interface *)
{
	return 0;
}

void usb_remove_interface_string_file(usb_interface *) {}

int usb_create_ep_device(device *parent, usb_endpoint_state *ep, usb_device *udev)
{
	auto *e =
	    static_cast<usb_endpoint_device *>(kzalloc(sizeof(usb_endpoint_device), GFP_KERNEL));
	if (!e)
		return -ENOMEM;
	e->desc = &ep->desc;
	e->udev = udev;
	device_initialize(&e->dev);
	// Must be set before any put_device, since the release function comes from the type; the type
	// also brings the directory's files.
	e->dev.type = &usb_endpoint_type;
	e->dev.parent = parent;
	// The address names the directory, so endpoint 0x81 becomes ep_81.
	int err = dev_set_name(&e->dev, "ep_%02x", ep->desc.bEndpointAddress);
	if (!err)
		err = device_add(&e->dev);
	if (err) {
		// After device_initialize the memory belongs to the reference count: dropping the
		// reference runs ep_device_release, and a plain kfree would bypass it.
		put_device(&e->dev);
		return err;
	}
	// Set only on success, so a failed creation leaves usb_remove_ep_device nothing new to
	// unregister.
	ep->ep_dev = e;
	return 0;
}

void usb_remove_ep_device(usb_endpoint_state *ep)
{
	// The pointer is cleared after the unregistering, so a second call does nothing. The structure
	// itself may live on until its last reference is dropped.
	if (ep->ep_dev) {
		device_unregister(&ep->ep_dev->dev);
		ep->ep_dev = nullptr;
	}
}

void usb_interface_wireless_status_refresh(usb_interface *) {}

} // extern "C"
