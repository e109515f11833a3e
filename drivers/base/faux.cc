/*
 * The faux bus: a real device for kernel code that has no hardware bus to
 * hang it on. Every device is bound at once by the one driver of the bus,
 * running the creator's probe and remove hooks inside that binding.
 */
#include <norva/errno.h>
#include <norva/faux.h>
#include <norva/err.h>
#include <norva/printk.h>
#include <norva/slab.h>

namespace
{
// Builds and tears down devices on a bus whose match accepts every pair, so that device_add binds
// a new faux_device and runs the creator's hooks through faux_probe. faux_bus_start has to succeed
// first, because creation returns null while faux_root is unset. Destruction unbinds the device,
// which leads to faux_remove, and the memory goes only with the last reference.
constinit device *faux_root = nullptr; /* the default parent, once start-up succeeded */

int faux_match(device *, const driver *)
{
	return 1;
}

faux_device *to_faux_device(device *dev)
{
	return record_of(dev, faux_device, dev);
}

int faux_probe(device *dev)
{
	faux_device *fdev = to_faux_device(dev);
	const faux_device_callbacks *ops = fdev->ops;
	if (ops && ops->probe) {
		int err = ops->probe(fdev);
		if (err)
			return err;
	}
	// The attributes are added only once the creator's probe has succeeded; if adding them fails,
	// the remove hook undoes that probe.
	int err = device_add_groups(dev, fdev->groups);
	if (err && ops && ops->remove)
		ops->remove(fdev);
	return err;
}

void faux_remove(device *dev)
{
	faux_device *fdev = to_faux_device(dev);
	// Reverse order of probe: the attributes go before the state behind them is torn down.
	device_del_groups(dev, fdev->groups);
	if (fdev->ops && fdev->ops->remove)
		fdev->ops->remove(fdev);
}

constinit const bus_type faux_bus_type = {
    .name = "faux",
    .dev_name = nullptr,
    .bus_groups = nullptr,
    .dev_groups = nullptr,
    .drv_groups = nullptr,
    .match = faux_match,
    .uevent = nullptr,
    .probe = faux_probe,
    .sync_state = nullptr,
    .remove = faux_remove,
};

constinit driver faux_driver = {
    .name = "faux_driver",
    .bus = &faux_bus_type,
    .owner = nullptr,
    .mod_name = nullptr,
    .suppress_bind_attrs = 1,
    .probe_type = 2,
};

void faux_device_release(device *dev)
{
	kfree(to_faux_device(dev));
}

} // namespace

extern "C" {

int faux_bus_start(void)
{
	device *root = root_device_create("faux", nullptr);
	if (is_error_ptr(root))
		return int(ptr_error(root));
	int err = bus_register(&faux_bus_type);
	if (err) {
		root_device_remove(root);
		return err;
	}
	err = driver_register(&faux_driver);
	if (err) {
		bus_unregister(&faux_bus_type);
		root_device_remove(root);
		return err;
	}
	// Set last, so creation stays refused until both bus and driver are registered.
	faux_root = root;
	return 0;
}

faux_device *faux_device_create_with_groups(const char *name, device *parent,
					    const faux_device_callbacks *ops,
					    const sysfs_attribute_group *const *groups)
{
	if (!faux_root)
		return nullptr;
	auto *fdev = static_cast<faux_device *>(kzalloc(sizeof(faux_device), GFP_KERNEL));
	if (!fdev)
		return nullptr;
	fdev->ops = ops;
	fdev->groups = groups;
	device *dev = &fdev->dev;
	device_initialize(dev);
	dev->release = faux_device_release;
	dev->parent = parent ? parent : faux_root;
	dev->bus = &faux_bus_type;
	dev->power.sleep_flags |= DEV_PM_NO_SLEEP_CALLBACKS;
	dev->power.flags |= DEV_PM_EXCLUDED;
	int err = dev_set_name(dev, "%s", name);
	if (!err)
		err = device_add(dev);
	if (err) {
		pr_err("%s: device_add for faux device '%s' failed with %d\n",
		       "faux_device_create_with_groups", name, err);
		// From device_initialize on, the reference count owns the memory, so the error path puts
		// the device and leaves the freeing to faux_device_release.
		put_device(dev);
		return nullptr;
	}
	// device_add can succeed although the probe failed; a missing driver is the sign of that.
	if (!dev->driver) {
		faux_device_destroy(fdev);
		return nullptr;
	}
	return fdev;
}

faux_device *faux_device_create(const char *name, device *parent, const faux_device_callbacks *ops)
{
	return faux_device_create_with_groups(name, parent, ops, nullptr);
}

void faux_device_destroy(faux_device *fdev)
{
	if (!fdev)
		return;
	device_del(&fdev->dev);
	put_device(&fdev->dev);
}

} // extern "C"
