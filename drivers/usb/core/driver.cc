/*
 * The bus "usb" and its drivers: registration of interface and
 * whole-device drivers, id-table matching, dynamic ids written through
 * "new_id" and "remove_id", probing and unbinding under runtime power
 * references, explicit claiming and releasing of interfaces, and the
 * forced unbind and rebind used around resets and system sleep.
 */
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/export.h>
#include <norva/kernel.h>
#include <norva/kobject.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/scanf.h>
#include <norva/slab.h>
#include <norva/sysfs.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>
#include <norva/usb_pm.h>

#include "usb_internal.h"

extern "C" {
// Decides which driver gets a USB device or interface, and carries out the binding and unbinding.
// The driver core asks usb_bus_match, which tells whole-device from interface drivers by their
// probe callback, and then calls the probe that registration installed. An interface goes from
// unbound through binding to bound and back through unbinding, and its needs-binding flag carries
// a forced unbind over to a later rebind. This one mutex guards the dynamic id lists of the
// drivers, so a lookup never meets an entry that is half linked or already freed.
constinit mutex usb_dynids_lock = MUTEX_INIT(usb_dynids_lock);
}

namespace
{

int usb_bus_match(device *dev, const driver *drv);
int usb_bus_uevent(const device *dev, uevent_environment *env);

const usb_interface_setting *current_setting(const usb_interface *intf)
{
	return intf->cur_setting;
}

ssize_t new_id_show(driver *drv, char *buf)
{
	return usb_show_dynids(&to_usb_driver(drv)->dynids, buf);
}

// The driver's static table goes along because a written line may name one of its entries, whose
// driver_info the new id then takes over.
ssize_t new_id_store(driver *drv, const char *buf, size_t count)
{
	usb_driver *ud = to_usb_driver(drv);
	return usb_store_new_id(&ud->dynids, ud->id_table, drv, buf, count);
}

ssize_t remove_id_store(driver *drv, const char *buf, size_t count)
{
	return usb_store_remove_id(&to_usb_driver(drv)->dynids, buf, count);
}

const driver_attr_file new_id_attr = {{"new_id", 0644}, new_id_show, new_id_store};
// Reading remove_id lists the same ids as new_id; the two files differ only in what a write does.
const driver_attr_file remove_id_attr = {{"remove_id", 0644}, new_id_show, remove_id_store};

// Ids are of use only to a driver that can probe. Creation and removal both ask this, so the
// answer must not change while the driver is registered.
bool has_dynid_files(const usb_driver *drv)
{
	return !drv->no_dynamic_id && drv->probe;
}

// Either both files exist afterwards or neither: when the second fails, the first is taken away
// again, so the caller has only the driver itself to undo.
int create_dynid_files(usb_driver *drv)
{
	if (!has_dynid_files(drv))
		return 0;
	int err = driver_create_file(&drv->drv, &new_id_attr);
	if (err)
		return err;
	err = driver_create_file(&drv->drv, &remove_id_attr);
	if (err)
		driver_remove_file(&drv->drv, &new_id_attr);
	return err;
}

void remove_dynid_files(usb_driver *drv)
{
	if (!has_dynid_files(drv))
		return;
	driver_remove_file(&drv->drv, &remove_id_attr);
	driver_remove_file(&drv->drv, &new_id_attr);
}

// The safe form of the walk fetches the next node beforehand, since the current one is freed
// inside the loop. The list head is left empty.
void free_dynids(usb_driver *drv)
{
	mutex_lock(&usb_dynids_lock);
	list_head *pos, *next;
	list_for_each_safe(pos, next, &drv->dynids)
	{
		list_del(pos);
		kfree(list_entry(pos, usb_dynamic_id, node));
	}
	mutex_unlock(&usb_dynids_lock);
}

/* Copies the first dynamic id that matches into *out. */
const usb_id_match_entry *usb_match_dynamic_entry(usb_interface *intf, usb_driver *drv,
						  usb_id_match_entry *out)
{
	const usb_id_match_entry *found = nullptr;
	mutex_lock(&usb_dynids_lock);
	list_head *pos;
	list_for_each(pos, &drv->dynids)
	{
		usb_dynamic_id *d = list_entry(pos, usb_dynamic_id, node);
		// The id is copied out under the lock because a write to remove_id may free the entry as
		// soon as the lock is dropped. Without a match *out stays untouched.
		if (usb_match_one_id(intf, &d->id)) {
			*out = d->id;
			found = out;
			break;
		}
	}
	mutex_unlock(&usb_dynids_lock);
	return found;
}

/* The first entry of a device driver's table that the device-level tests accept. */
const usb_id_match_entry *usb_device_id_lookup(const usb_device *udev,
					       const usb_id_match_entry *table)
{
	// An entry with vendor and product both zero ends this table, even if its class fields are
	// set. usb_match_id below has a wider end test.
	for (const usb_id_match_entry *id = table; id->idVendor || id->idProduct; id++)
		if (usb_match_device_level(udev, id))
			return id;
	return nullptr;
}

/* The interface ends unbound: runtime power management off, suspended. */
void interface_settle_unbound(usb_interface *intf, const usb_driver *drv)
{
	usb_interface_flag_set(intf, USB_INTF_NEEDS_REMOTE_WAKEUP, false);
	intf->binding = USB_INTF_UNBOUND;
	// Runtime power management goes off first: the status can be set by hand only while it is
	// disabled.
	if (drv->supports_autosuspend)
		pm_runtime_disable_with_check(&intf->dev, true);
	pm_rt_set_suspended(&intf->dev);
}

// A driver without autosuspend support leaves runtime power management disabled and the interface
// marked active, which keeps the device from suspending under it. This is undone by
// interface_settle_unbound.
void interface_settle_bound(usb_interface *intf, const usb_driver *drv)
{
	if (drv->supports_autosuspend)
		pm_runtime_enable(&intf->dev);
	else
		(void)pm_runtime_set_status_checked(&intf->dev, RPM_ACTIVE);
}

// Called for each device on the bus after a new whole-device driver registers. It moves only
// devices held by the generic driver, and only if the new driver's table or match function accepts
// them. It returns 0 in every case, as another value would end the iteration.
int usb_reprobe_generic_bound(device *dev, void *data)
{
	auto *drv = static_cast<usb_whole_device_driver *>(data);
	if (dev->type != &usb_device_type || dev->driver != &usb_generic_device_driver.drv)
		return 0;
	usb_device *udev = to_usb_device(dev);
	if (!usb_device_driver_wants(udev, drv))
		return 0;
	device_detach_and_reprobe(dev);
	return 0;
}

// A whole-device driver is never offered an interface, nor an interface driver a device. This must
// hold because the to_usb_... conversions rely on the driver being embedded in the right
// structure.
int usb_bus_match(device *dev, const driver *drv)
{
	if (dev->type == &usb_device_type) {
		if (!usb_is_device_driver(drv))
			return 0;
		usb_whole_device_driver *udrv = to_usb_whole_device_driver(drv);
		// With neither a table nor a match function, the driver is offered every device and its
		// probe decides. usb_device_driver_wants answers false for the same driver, so registering
		// it does not pull devices away from the generic driver.
		if (!udrv->id_table && !udrv->match)
			return 1;
		return usb_device_driver_wants(to_usb_device(dev), udrv);
	}
	if (dev->type == &usb_interface_type) {
		if (usb_is_device_driver(drv))
			return 0;
		usb_interface *intf = to_usb_interface(dev);
		usb_driver *udrv = to_usb_driver(drv);
		if (usb_match_id(intf, udrv->id_table))
			return 1;
		// Only the yes or no counts here, so the copy is thrown away; usb_probe_interface looks
		// the id up again for the driver.
		usb_id_match_entry scratch;
		return usb_match_dynamic_entry(intf, udrv, &scratch) != nullptr;
	}
	return 0;
}

// An interface reports the identity of its parent device. The numbers are hexadecimal without
// padding: vendor 0x1234, product 0x0056 and release 0x0100 give PRODUCT=1234/56/100. TYPE is
// decimal. Other device types add nothing and succeed.
int usb_bus_uevent(const device *dev, uevent_environment *env)
{
	const usb_device *udev;
	if (dev->type == &usb_device_type)
		udev = to_usb_device(dev);
	else if (dev->type == &usb_interface_type)
		udev = to_usb_device(dev->parent);
	else
		return 0;
	if (udev->number < 0 || !udev->bus)
		return -ENODEV;
	if (add_uevent_var(env, "PRODUCT=%x/%x/%x", le16_to_cpu(udev->descriptor.idVendor),
			   le16_to_cpu(udev->descriptor.idProduct),
			   le16_to_cpu(udev->descriptor.bcdDevice)))
		return -ENOMEM;
	if (add_uevent_var(env, "TYPE=%d/%d/%d", udev->descriptor.bDeviceClass,
			   udev->descriptor.bDeviceSubClass, udev->descriptor.bDeviceProtocol))
		return -ENOMEM;
	return 0;
}

} // namespace

extern "C" {

const bus_type usbcore_bus_type = {
    .name = "usb",
    .match = usb_bus_match,
    .uevent = usb_bus_uevent,
};

// The probe callback serves as the type mark. Both registration functions therefore set it before
// driver_register, which may already lead to a match.
bool usb_is_device_driver(const driver *drv)
{
	return drv->probe == usb_device_probe;
}

// Each flag turns on one test, and an entry without flags passes them all. The release bounds are
// inclusive: with low 0x0100 and high 0x0200, a device of release 0x0200 passes and one of 0x0201
// fails at the high bound. Descriptor words are little-endian and are converted before comparing.
bool usb_match_device_level(const usb_device *udev, const usb_id_match_entry *id)
{
	const usb_device_desc &d = udev->descriptor;
	u16 f = id->match_flags;
	if ((f & USB_MATCH_VENDOR) && id->idVendor != le16_to_cpu(d.idVendor))
		return false;
	if ((f & USB_MATCH_PRODUCT) && id->idProduct != le16_to_cpu(d.idProduct))
		return false;
	if ((f & USB_MATCH_DEV_LO) && id->bcdDevice_low > le16_to_cpu(d.bcdDevice))
		return false;
	if ((f & USB_MATCH_DEV_HI) && id->bcdDevice_high < le16_to_cpu(d.bcdDevice))
		return false;
	if ((f & USB_MATCH_DEV_CLASS) && id->bDeviceClass != d.bDeviceClass)
		return false;
	if ((f & USB_MATCH_DEV_SUBCLASS) && id->bDeviceSubClass != d.bDeviceSubClass)
		return false;
	if ((f & USB_MATCH_DEV_PROTOCOL) && id->bDeviceProtocol != d.bDeviceProtocol)
		return false;
	return true;
}

bool usb_match_interface_level(const usb_device *udev, const usb_interface_setting *alt,
			       const usb_id_match_entry *id)
{
	u16 f = id->match_flags;
	constexpr u16 interface_bits = USB_MATCH_INT_INFO | USB_MATCH_INT_NUMBER;
	/* A vendor-specific device is matched on its interfaces only with the vendor named. */
	if (udev->descriptor.bDeviceClass == USB_CLASSCODE_VENDOR && !(f & USB_MATCH_VENDOR) &&
	    (f & interface_bits))
		return false;
	const usb_interface_desc &d = alt->desc;
	if ((f & USB_MATCH_INT_CLASS) && id->bInterfaceClass != d.bInterfaceClass)
		return false;
	if ((f & USB_MATCH_INT_SUBCLASS) && id->bInterfaceSubClass != d.bInterfaceSubClass)
		return false;
	if ((f & USB_MATCH_INT_PROTOCOL) && id->bInterfaceProtocol != d.bInterfaceProtocol)
		return false;
	if ((f & USB_MATCH_INT_NUMBER) && id->bInterfaceNumber != d.bInterfaceNumber)
		return false;
	return true;
}

int usb_match_one_id(usb_interface *intf, const usb_id_match_entry *id)
{
	if (!id)
		return 0;
	const usb_device *udev = usb_interface_device_of(intf);
	if (!usb_match_device_level(udev, id))
		return 0;
	return usb_match_interface_level(udev, current_setting(intf), id);
}

// The table ends at an entry whose vendor, product, both classes and driver_info are all zero. An
// entry with only driver_info set is thus still tried, and without flags it matches any interface.
// The first match wins, so narrow entries belong before broad ones.
const usb_id_match_entry *usb_match_id(usb_interface *intf, const usb_id_match_entry *table)
{
	if (!table)
		return nullptr;
	for (const usb_id_match_entry *id = table;
	     id->idVendor || id->idProduct || id->bDeviceClass || id->bInterfaceClass ||
	     id->driver_info;
	     id++)
		if (usb_match_one_id(intf, id))
			return id;
	return nullptr;
}

// When a driver has both a table and a match function, both must accept the device; with only one
// of them, that one decides.
bool usb_device_driver_wants(usb_device *udev, const usb_whole_device_driver *drv)
{
	if (drv->id_table) {
		if (!usb_device_id_lookup(udev, drv->id_table))
			return false;
		return drv->match ? drv->match(udev) : true;
	}
	return drv->match ? drv->match(udev) : false;
}

// Takes two to five hexadecimal numbers: vendor, product, interface class, and the vendor and
// product of a reference entry. The class may be 0 for none, which leaves room to give a reference
// without a class. With four numbers the reference is incomplete and is ignored.
ssize_t usb_store_new_id(list_head *dynids, const usb_id_match_entry *table, driver *drv,
			 const char *buf, size_t count)
{
	unsigned vendor, product, iclass = 0, ref_vendor = 0, ref_product = 0;
	int fields = KLIBC(sscanf)(buf, "%x %x %x %x %x", &vendor, &product, &iclass, &ref_vendor,
				   &ref_product);
	if (fields < 2)
		return -EINVAL;
	auto *dynid = static_cast<usb_dynamic_id *>(kzalloc(sizeof(usb_dynamic_id), GFP_KERNEL));
	if (!dynid)
		return -ENOMEM;
	INIT_LIST_HEAD(&dynid->node);
	dynid->id.idVendor = u16(vendor);
	dynid->id.idProduct = u16(product);
	dynid->id.match_flags = USB_MATCH_VENDOR | USB_MATCH_PRODUCT;
	if (fields > 2 && iclass) {
		// The descriptor field is one byte: "ff" is taken as 255, while "100" reads as 256 and is
		// refused.
		if (iclass > 255) {
			kfree(dynid);
			return -EINVAL;
		}
		dynid->id.bInterfaceClass = u8(iclass);
		dynid->id.match_flags |= USB_MATCH_INT_CLASS;
	}
	if (fields > 4) {
		const usb_id_match_entry *ref = nullptr;
		// The null test covers a driver without a static table: the loop does not run, and naming
		// a reference then fails with -ENODEV.
		for (const usb_id_match_entry *id = table; id && id->match_flags; id++)
			if (id->idVendor == u16(ref_vendor) && id->idProduct == u16(ref_product)) {
				ref = id;
				break;
			}
		if (!ref) {
			kfree(dynid);
			return -ENODEV;
		}
		dynid->id.driver_info = ref->driver_info;
	}
	mutex_lock(&usb_dynids_lock);
	list_add_tail(&dynid->node, dynids);
	mutex_unlock(&usb_dynids_lock);
	// Devices already present and still without a driver are tried against the new id now. The
	// mutex must be released first, because matching and probing take it again.
	int err = driver_attach(drv);
	return err ? err : ssize_t(count);
}

// The class column appears only for ids that carry a class, so each line can be written back to
// new_id as it stands. driver_info is not shown.
ssize_t usb_show_dynids(list_head *dynids, char *buf)
{
	int n = 0;
	mutex_lock(&usb_dynids_lock);
	list_head *pos;
	list_for_each(pos, dynids)
	{
		const usb_id_match_entry &id = list_entry(pos, usb_dynamic_id, node)->id;
		if (id.bInterfaceClass)
			n += sysfs_emit_at(buf, n, "%04x %04x %02x\n", id.idVendor, id.idProduct,
					   id.bInterfaceClass);
		else
			n += sysfs_emit_at(buf, n, "%04x %04x\n", id.idVendor, id.idProduct);
	}
	mutex_unlock(&usb_dynids_lock);
	return n;
}

// Removes the first entry with this vendor and product, whatever its class; a pair added twice
// takes two writes. Success is reported even if nothing matched, and a device already bound
// through the id keeps its driver.
ssize_t usb_store_remove_id(list_head *dynids, const char *buf, size_t count)
{
	unsigned vendor, product;
	if (KLIBC(sscanf)(buf, "%x %x", &vendor, &product) < 2)
		return -EINVAL;
	mutex_lock(&usb_dynids_lock);
	list_head *pos;
	list_for_each(pos, dynids)
	{
		usb_dynamic_id *d = list_entry(pos, usb_dynamic_id, node);
		if (d->id.idVendor == u16(vendor) && d->id.idProduct == u16(product)) {
			list_del(pos);
			kfree(d);
			break;
		}
	}
	mutex_unlock(&usb_dynids_lock);
	return ssize_t(count);
}

int usb_register_driver(usb_driver *drv, module *owner, const char *mod_name)
{
	if (usb_disabled())
		return -ENODEV;
	drv->drv.name = drv->name;
	drv->drv.bus = &usbcore_bus_type;
	drv->drv.probe = usb_probe_interface;
	drv->drv.remove = usb_interface_unbind;
	drv->drv.shutdown = usb_interface_shutdown;
	drv->drv.owner = owner;
	drv->drv.mod_name = mod_name;
	drv->drv.dev_groups = drv->dev_groups;
	// The list must be ready before driver_register, which can match and probe present devices at
	// once and so walk it.
	INIT_LIST_HEAD(&drv->dynids);
	int err = driver_register(&drv->drv);
	if (!err) {
		err = create_dynid_files(drv);
		if (err)
			driver_unregister(&drv->drv);
	}
	if (err) {
		pr_err("%s: error %d registering interface driver %s\n", "usbcore", err, drv->name);
		return err;
	}
	pr_info("%s: registered new interface driver %s\n", "usbcore", drv->name);
	return 0;
}

void usb_deregister(usb_driver *drv)
{
	pr_info("%s: deregistering interface driver %s\n", "usbcore", drv->name);
	// The files go first, so that no new id can be written. The ids are freed last, since matching
	// may still read the list until the driver is unregistered.
	remove_dynid_files(drv);
	driver_unregister(&drv->drv);
	free_dynids(drv);
}

int usb_register_device_driver(usb_whole_device_driver *drv, module *owner)
{
	if (usb_disabled())
		return -ENODEV;
	drv->drv.name = drv->name;
	drv->drv.bus = &usbcore_bus_type;
	drv->drv.probe = usb_device_probe;
	drv->drv.remove = usb_device_unbind;
	drv->drv.owner = owner;
	drv->drv.dev_groups = drv->dev_groups;
	int err = driver_register(&drv->drv);
	if (err) {
		pr_err("%s: error %d registering device driver %s\n", "usbcore", err, drv->name);
		return err;
	}
	pr_info("%s: registered new device driver %s\n", "usbcore", drv->name);
	(void)bus_iterate_devices(&usbcore_bus_type, nullptr, drv, usb_reprobe_generic_bound);
	return 0;
}

void usb_deregister_device_driver(usb_whole_device_driver *drv)
{
	pr_info("%s: deregistering device driver %s\n", "usbcore", drv->name);
	driver_unregister(&drv->drv);
}

int usb_device_probe(device *dev)
{
	usb_device *udev = to_usb_device(dev);
	usb_whole_device_driver *drv = to_usb_whole_device_driver(dev->driver);
	// A driver without autosuspend support holds a power reference for as long as it is bound. A
	// failed probe gives it back at the end, and a successful one leaves that to
	// usb_device_unbind.
	if (!drv->supports_autosuspend) {
		int err = usb_device_autoresume(udev);
		if (err)
			return err;
	}
	int ret;
	if (drv->generic_subclass) {
		ret = usb_generic_probe(udev);
		if (ret)
			goto out;
	}
	if (drv->probe)
		ret = drv->probe(udev);
	else
		ret = drv->generic_subclass ? 0 : -EINVAL;
	// A specialised driver that turns the device down marks it for the generic driver, and the
	// deferral makes the driver core probe the device again later instead of leaving it unbound.
	if (ret == -ENODEV && drv != &usb_generic_device_driver && (drv->id_table || drv->match)) {
		usb_device_flag_set(udev, USB_DEV_USE_GENERIC_DRIVER, true);
		ret = -EPROBE_DEFER;
	}
out:
	if (ret && !drv->supports_autosuspend)
		usb_device_autosuspend(udev);
	return ret;
}

void usb_device_unbind(device *dev)
{
	usb_device *udev = to_usb_device(dev);
	usb_whole_device_driver *drv = to_usb_whole_device_driver(dev->driver);
	// Reverse order of the probe: the driver's own part is taken down before the generic part it
	// was built on.
	if (drv->disconnect)
		drv->disconnect(udev);
	if (drv->generic_subclass)
		usb_generic_disconnect(udev);
	if (!drv->supports_autosuspend)
		usb_device_autosuspend(udev);
}

int usb_probe_interface(device *dev)
{
	usb_interface *intf = to_usb_interface(dev);
	usb_device *udev = usb_interface_device_of(intf);
	usb_driver *drv = to_usb_driver(dev->driver);
	usb_interface_flag_set(intf, USB_INTF_NEEDS_BINDING, false);
	if (usb_device_port_owned(udev))
		return -ENODEV;
	if (!usb_device_flag(udev, USB_DEV_AUTHORIZED)) {
		dev_info(dev, "Device is not authorized for usage\n");
		return -ENODEV;
	}
	if (!usb_interface_flag(intf, USB_INTF_AUTHORIZED)) {
		dev_info(dev, "Interface %d is not authorized for usage\n",
			 intf->settings[0].desc.bInterfaceNumber);
		return -ENODEV;
	}
	// The id handed to the driver may point to this local copy, so a driver must not keep the
	// pointer after its probe returns. Dynamic ids are tried before the static table, and their
	// driver_info wins.
	usb_id_match_entry dynamic;
	const usb_id_match_entry *id = usb_match_dynamic_entry(intf, drv, &dynamic);
	if (!id)
		id = usb_match_id(intf, drv->id_table);
	if (!id)
		return -ENODEV;
	// Keeps the device awake during the probe. Both exits below give the reference back; the
	// returns above hold nothing yet.
	int err = usb_device_autoresume(udev);
	if (err)
		return err;
	intf->binding = USB_INTF_BINDING;
	(void)pm_runtime_set_status_checked(dev, RPM_ACTIVE);
	if (drv->supports_autosuspend)
		pm_runtime_enable(dev);
	bool lpm_disabled = false;
	if (drv->disable_hub_initiated_lpm) {
		err = usb_lpm_turn_off_with_lock(udev);
		if (err) {
			dev_err(dev, "%s Failed to disable LPM for driver %s\n",
				"usb_probe_interface", drv->name);
			goto fail;
		}
		lpm_disabled = true;
	}
	// An earlier unbind could not return the interface to setting 0, so it is done now, before the
	// new driver sees it. The flag is cleared only on success, which lets a later probe try again.
	if (usb_interface_flag(intf, USB_INTF_NEEDS_ALTSETTING0)) {
		err = usb_set_interface(udev, intf->settings[0].desc.bInterfaceNumber, 0);
		if (err < 0)
			goto fail;
		usb_interface_flag_set(intf, USB_INTF_NEEDS_ALTSETTING0, false);
	}
	err = drv->probe(intf, id);
	if (err)
		goto fail;
	intf->binding = USB_INTF_BOUND;
	if (lpm_disabled)
		usb_lpm_turn_on_with_lock(udev);
	usb_device_autosuspend(udev);
	return 0;

fail:
	usb_set_intfdata(intf, nullptr);
	usb_interface_flag_set(intf, USB_INTF_NEEDS_REMOTE_WAKEUP, false);
	intf->binding = USB_INTF_UNBOUND;
	if (lpm_disabled)
		usb_lpm_turn_on_with_lock(udev);
	if (drv->supports_autosuspend)
		pm_runtime_disable_with_check(dev, true);
	pm_rt_set_suspended(dev);
	usb_device_autosuspend(udev);
	return err;
}

void usb_interface_unbind(device *dev)
{
	usb_interface *intf = to_usb_interface(dev);
	usb_device *udev = usb_interface_device_of(intf);
	usb_driver *drv = to_usb_driver(dev->driver);
	intf->binding = USB_INTF_UNBINDING;
	// Zero means the resume worked, so !resumed below stands for an awake device whose power
	// reference must be returned.
	int resumed = usb_device_autoresume(udev);
	// Starts as nonzero so that link power management is turned back on only if it was really
	// turned off here.
	int lpm = 1;
	if (drv->disable_hub_initiated_lpm)
		lpm = usb_lpm_turn_off_with_lock(udev);
	// Shutting the endpoints first ends the driver's outstanding transfers. A soft_unbind driver
	// keeps them usable in its disconnect, unless the device is already gone.
	if (!drv->soft_unbind || udev->state == USB_DEV_STATE_NOT_ATTACHED)
		usb_disable_interface_eps(udev, intf, false);
	if (drv->disconnect)
		drv->disconnect(intf);

	/* Bulk streams the driver left allocated are given back. */
	usb_endpoint_state **eps = nullptr;
	unsigned count = 0;
	usb_interface_setting *alt = intf->cur_setting;
	for (unsigned n = 0; n < alt->desc.bNumEndpoints; n++) {
		usb_endpoint_state *ep = &alt->endpoints[n];
		if (ep->streams == 0)
			continue;
		// The array is allocated at the first endpoint with streams, so the usual interface needs
		// none; kfree accepts the null pointer.
		if (!eps) {
			eps = static_cast<usb_endpoint_state **>(
			    kzalloc(USB_MAX_ENDPOINTS * sizeof(*eps), GFP_KERNEL));
			if (!eps)
				break;
		}
		if (count < USB_MAX_ENDPOINTS)
			eps[count++] = ep;
	}
	if (eps && count)
		(void)hcd_free_streams(intf, eps, count, GFP_KERNEL);
	kfree(eps);

	// In setting 0 the endpoints only need enabling again. Any other setting calls for a request
	// to the device, which needs it awake and not prepared for system sleep; otherwise the change
	// is left to the next probe through the flag.
	if (alt->desc.bAlternateSetting == 0) {
		usb_enable_interface_eps(udev, intf, false);
	} else if (!resumed && !(dev->power.flags & DEV_PM_PREPARED)) {
		if (usb_set_interface(udev, alt->desc.bInterfaceNumber, 0) < 0)
			usb_interface_flag_set(intf, USB_INTF_NEEDS_ALTSETTING0, true);
	} else {
		usb_interface_flag_set(intf, USB_INTF_NEEDS_ALTSETTING0, true);
	}
	usb_set_intfdata(intf, nullptr);
	intf->binding = USB_INTF_UNBOUND;
	usb_interface_flag_set(intf, USB_INTF_NEEDS_REMOTE_WAKEUP, false);
	if (!lpm)
		usb_lpm_turn_on_with_lock(udev);
	if (drv->supports_autosuspend)
		pm_runtime_disable_with_check(dev, true);
	pm_rt_set_suspended(dev);
	if (!resumed)
		usb_device_autosuspend(udev);
}

// Binds without calling the driver's probe, for a driver that takes further interfaces beside the
// one it was probed for. An interface that has a driver gives -EBUSY. If the driver core refuses
// the binding, the steps above it are undone.
int usb_driver_claim_interface(usb_driver *drv, usb_interface *intf, void *data)
{
	if (!intf)
		return -ENODEV;
	device *dev = &intf->dev;
	if (dev->driver)
		return -EBUSY;
	if (!usb_interface_flag(intf, USB_INTF_AUTHORIZED))
		return -ENODEV;
	dev->driver = &drv->drv;
	usb_set_intfdata(intf, data);
	usb_interface_flag_set(intf, USB_INTF_NEEDS_BINDING, false);
	intf->binding = USB_INTF_BOUND;
	interface_settle_bound(intf, drv);
	int err = 0;
	if (device_is_registered(dev))
		err = device_bind_driver(dev);
	if (err) {
		dev->driver = nullptr;
		usb_set_intfdata(intf, nullptr);
		interface_settle_unbound(intf, drv);
	}
	return err;
}

void usb_driver_release_interface(usb_driver *drv, usb_interface *intf)
{
	device *dev = &intf->dev;
	// The state test also makes a call from within the driver's own disconnect harmless, since the
	// interface is then already unbinding.
	if (!dev->driver || dev->driver != &drv->drv || intf->binding != USB_INTF_BOUND)
		return;
	intf->binding = USB_INTF_UNBINDING;
	if (device_is_registered(dev)) {
		device_release_driver(dev);
	} else {
		// The driver core does not know an unregistered interface, so what it would do is done by
		// hand under the device lock.
		mutex_lock(&dev->lock);
		usb_interface_unbind(dev);
		dev->driver = nullptr;
		usb_set_intfdata(intf, nullptr);
		mutex_unlock(&dev->lock);
	}
}

void usb_force_unbind_interface(usb_interface *intf)
{
	if (intf->dev.driver)
		usb_driver_release_interface(to_usb_driver(intf->dev.driver), intf);
	// Set even if no driver was bound, so that usb_rebind_marked offers the interface to the
	// drivers in any case.
	usb_interface_flag_set(intf, USB_INTF_NEEDS_BINDING, true);
}

void usb_unbind_marked(usb_host_configuration *config)
{
	for (unsigned n = 0; n < config->desc.bNumInterfaces; n++) {
		usb_interface *intf = config->interfaces[n];
		if (intf && intf->dev.driver && usb_interface_flag(intf, USB_INTF_NEEDS_BINDING))
			usb_force_unbind_interface(intf);
	}
}

void usb_rebind_marked(usb_host_configuration *config)
{
	for (unsigned n = 0; n < config->desc.bNumInterfaces; n++) {
		usb_interface *intf = config->interfaces[n];
		if (!intf || !usb_interface_flag(intf, USB_INTF_NEEDS_BINDING))
			continue;
		if (intf->dev.driver)
			usb_force_unbind_interface(intf);
		// An interface prepared for system sleep keeps its mark, so a later call can still rebind
		// it.
		if ((intf->dev.power.flags & DEV_PM_PREPARED))
			continue;
		usb_interface_flag_set(intf, USB_INTF_NEEDS_BINDING, false);
		// Finding no driver gives 0 and is not an error; a deferred probe is retried by the driver
		// core and needs no warning.
		int err = device_attach(&intf->dev);
		if (err < 0 && err != -EPROBE_DEFER)
			dev_warn(&intf->dev, "rebind failed: %d\n", err);
	}
}

// All marked interfaces are released before the first is rebound, so a driver that claims several
// finds the marked ones free.
void usb_unbind_and_rebind_marked(usb_device *udev)
{
	if (!udev->active_config)
		return;
	usb_unbind_marked(udev->active_config);
	usb_rebind_marked(udev->active_config);
}

} // extern "C"

/* What loadable USB drivers call. */
KERNEL_EXPORT(usb_dynids_lock);
KERNEL_EXPORT(usb_register_driver);
KERNEL_EXPORT(usb_deregister);
KERNEL_EXPORT(usb_register_device_driver);
KERNEL_EXPORT(usb_deregister_device_driver);
KERNEL_EXPORT(usb_match_id);
KERNEL_EXPORT(usb_match_one_id);
KERNEL_EXPORT(usb_driver_claim_interface);
KERNEL_EXPORT(usb_driver_release_interface);
KERNEL_EXPORT(usb_store_new_id);
KERNEL_EXPORT(usb_show_dynids);
