/*
 * USB class-device minors: interface drivers that want a character device
 * without a major of their own share major 180 ("usb"). Registration hands
 * the interface the first free minor at or above the driver's first minor
 * and makes a "usbmisc" class device for it; opening a node of the major
 * switches the file over to the driver's operations.
 */
#include <norva/cdev.h>
#include <norva/dev_number.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/export.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/module.h>
#include <norva/printk.h>
#include <norva/rwsem.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/usb.h>

namespace
{
constexpr unsigned USB_CLASS_MAJOR = 180, USB_CLASS_MINORS = 256;

// driver_data is the request that usb_register_dev gave to device_create, not a copy. The driver
// must keep its request alive as long as the class device exists.
char *usb_class_devnode(const device *dev, u16 *mode)
{
	auto *drv = static_cast<const usb_class_minor_request *>(dev->driver_data);
	return drv && drv->devnode ? drv->devnode(dev, mode) : nullptr;
}

s64 usb_class_seek(file *, s64, int)
{
	return 0;
}
} // namespace

extern "C" {

constinit const file_ops *usb_minor_table[USB_CLASS_MINORS];
constinit rwsem usb_minor_rwsem = RWSEM_INIT(usb_minor_rwsem);

constinit const device_class usb_misc_class = {
    .name = "usbmisc",
    .devnode = usb_class_devnode,
};

// Holds the semaphore for reading until the driver's open returns, so the minor cannot be
// deregistered meanwhile. That open must not register or deregister a minor itself: both need the
// write side and would deadlock.
int usb_class_open(inode *i, file *f)
{
	down_read(&usb_minor_rwsem);
	unsigned minor = dev_minor(i->rdev);
	const file_ops *fops = minor < USB_CLASS_MINORS ? usb_minor_table[minor] : nullptr;
	// The reference keeps the driver's module loaded while the file uses its operations. It is
	// taken before f->ops changes, so a refusal leaves the file as it was.
	if (!fops || !try_module_get(static_cast<module *>(fops->owner))) {
		up_read(&usb_minor_rwsem);
		return -ENODEV;
	}
	// The file now leaves its former operations, so their module's reference is dropped.
	if (f->ops)
		module_put(static_cast<module *>(static_cast<const file_ops *>(f->ops)->owner));
	f->ops = fops;
	int err = fops->open ? fops->open(i, f) : -ENODEV;
	up_read(&usb_minor_rwsem);
	return err;
}

namespace
{
constexpr file_ops usb_class_major_ops = {.seek = usb_class_seek, .open = usb_class_open};
}

int usb_class_major_register(void)
{
	int err =
	    __register_chrdev(USB_CLASS_MAJOR, 0, USB_CLASS_MINORS, "usb", &usb_class_major_ops);
	if (err < 0) {
		_printk(KERN_ERR "Unable to get major %d for usb devices\n", USB_CLASS_MAJOR);
		return err;
	}
	return 0;
}

void usb_class_major_unregister(void)
{
	__unregister_chrdev(USB_CLASS_MAJOR, 0, USB_CLASS_MINORS, "usb");
}

// Gives the interface a minor and a class device, or leaves it with minor -1. The write lock is
// held from the search to the end, so two drivers cannot pick the same slot and an open waits
// until the registration is complete or undone.
int usb_register_dev(usb_interface *intf, const usb_class_minor_request *drv)
{
	if (!drv->fops)
		return -EINVAL;
	// An interface holds at most one minor, and a free one must carry -1: a zeroed structure would
	// count as holding minor 0.
	if (intf->minor >= 0)
		return -EADDRINUSE;
	down_write(&usb_minor_rwsem);
	int minor = -1;
	for (int m = drv->minor_base < 0 ? 0 : drv->minor_base; m < int(USB_CLASS_MINORS); m++)
		if (!usb_minor_table[m]) {
			minor = m;
			break;
		}
	if (minor < 0) {
		up_write(&usb_minor_rwsem);
		return -EXFULL;
	}
	usb_minor_table[minor] = drv->fops;
	intf->minor = minor;
	char name[20];
	/* The driver's own pattern, with its one integer conversion. */
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
	snprintf(name, sizeof(name), drv->name, minor - drv->minor_base);
#pragma clang diagnostic pop
	// For "usb/thing0" the device is called "thing0"; the directory part is dropped because a
	// slash separates path components.
	const char *slash = strrchr(name, '/');
	device *dev = device_create(
	    &usb_misc_class, &intf->dev, dev_make(USB_CLASS_MAJOR, unsigned(minor)),
	    const_cast<usb_class_minor_request *>(drv), "%s", slash ? slash + 1 : name);
	if (is_error_ptr(dev)) {
		usb_minor_table[minor] = nullptr;
		intf->minor = -1;
		up_write(&usb_minor_rwsem);
		return int(ptr_error(dev));
	}
	intf->class_dev = dev;
	up_write(&usb_minor_rwsem);
	return 0;
}

void usb_deregister_dev(usb_interface *intf, const usb_class_minor_request *drv)
{
	(void)drv;
	if (intf->minor == -1)
		return;
	// The device goes first, while the slot is still taken. In the other order, a new registration
	// could get this minor and create a device with the same number beside the old one.
	device_destroy(&usb_misc_class, dev_make(USB_CLASS_MAJOR, unsigned(intf->minor)));
	down_write(&usb_minor_rwsem);
	usb_minor_table[intf->minor] = nullptr;
	up_write(&usb_minor_rwsem);
	intf->class_dev = nullptr;
	intf->minor = -1;
}

KERNEL_EXPORT(usb_register_dev);
KERNEL_EXPORT(usb_deregister_dev);

} // extern "C"
