/*
 * The settings-tree files of USB devices: the descriptor fields, the
 * active configuration (whose value can be written), the bus position,
 * the strings and the raw "descriptors". Interface, endpoint and power
 * files are not built yet; their calls keep their places in device
 * creation and removal.
 */
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/kstrtox.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/usb.h>

#include "usb_internal.h"

namespace
{
usb_device *udev_of(device *dev)
{
	return to_usb_device(dev);
}

/* Shows a value of the active configuration under the device lock; empty unconfigured. */
template <typename F>
ssize_t show_config(device *dev, char *buf, F &&fmt)
{
	usb_device *udev = udev_of(dev);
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
	unsigned factor = udev_of(dev)->speed >= USB_SUPER_SPEED ? 8 : 2;
	return show_config(dev, buf, [factor](usb_host_configuration *c, char *b) {
		return ssize_t(sysfs_emit(b, "%dmA\n", int(c->desc.bMaxPower * factor)));
	});
}

ssize_t urbnum_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", atomic_read(&udev_of(dev)->urb_count));
}

/* The descriptor's fields, by offset and width. */
struct desc_field_attr {
	device_attr_file file;
	u8 offset, width;
	char style; /* 'x': "%04x" or "%02x" by width, 'd': "%d" */
};

ssize_t desc_field_show(device *dev, device_attr_file *attr, char *buf)
{
	auto *f = record_of(attr, desc_field_attr, file);
	const u8 *d = reinterpret_cast<const u8 *>(&udev_of(dev)->descriptor);
	unsigned v = f->width == 2 ? unsigned(d[f->offset] | d[f->offset + 1] << 8) : d[f->offset];
	if (f->style == 'd')
		return sysfs_emit(buf, "%d\n", int(v));
	return f->width == 2 ? sysfs_emit(buf, "%04x\n", v) : sysfs_emit(buf, "%02x\n", v);
}

#define DESC_FIELD(var, name, off, width, style) \
	desc_field_attr var = {{{name, 0444}, desc_field_show, nullptr}, off, width, style}
DESC_FIELD(id_vendor_attr, "idVendor", 8, 2, 'x');
DESC_FIELD(id_product_attr, "idProduct", 10, 2, 'x');
DESC_FIELD(bcd_device_attr, "bcdDevice", 12, 2, 'x');
DESC_FIELD(dev_class_attr, "bDeviceClass", 4, 1, 'x');
DESC_FIELD(dev_subclass_attr, "bDeviceSubClass", 5, 1, 'x');
DESC_FIELD(dev_protocol_attr, "bDeviceProtocol", 6, 1, 'x');
DESC_FIELD(num_configs_attr, "bNumConfigurations", 17, 1, 'd');
DESC_FIELD(max_packet0_attr, "bMaxPacketSize0", 7, 1, 'd');
#undef DESC_FIELD

ssize_t speed_show(device *dev, device_attr_file *, char *buf)
{
	usb_device *udev = udev_of(dev);
	const char *s;
	switch (udev->speed) {
	case USB_LOW_SPEED:
		s = "1.5";
		break;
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

ssize_t string_show(device *dev, device_attr_file *attr, char *buf);
device_attr_file manufacturer_attr = {{"manufacturer", 0444}, string_show, nullptr};
device_attr_file product_attr = {{"product", 0444}, string_show, nullptr};
device_attr_file serial_attr = {{"serial", 0444}, string_show, nullptr};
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
	for (int i = -1; copied < count && i < int(udev->descriptor.bNumConfigurations); i++) {
		const u8 *piece;
		size_t len;
		if (i < 0) {
			piece = reinterpret_cast<const u8 *>(&udev->descriptor);
			len = 18;
		} else {
			if (!udev->raw_configs || !udev->raw_configs[i])
				break;
			piece = udev->raw_configs[i];
			len = le16_to_cpu(udev->configs[i].desc.wTotalLength);
		}
		loff_t end = start + loff_t(len);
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
} // namespace

extern "C" {

const sysfs_attribute_group *const usb_device_groups[] = {&device_group, &string_group, &raw_group,
							  nullptr};
const sysfs_attribute_group *const usb_interface_groups[] = {nullptr};

int usb_add_device_attribute_files(usb_device *)
{
	return 0;
}

void usb_remove_device_attribute_files(usb_device *) {}

int usb_create_interface_string_file(usb_interface *)
{
	return 0;
}

void usb_remove_interface_string_file(usb_interface *) {}

int usb_create_ep_device(device *, usb_endpoint_state *, usb_device *)
{
	return 0;
}

void usb_remove_ep_device(usb_endpoint_state *) {}

void usb_interface_wireless_status_refresh(usb_interface *) {}

} // extern "C"
