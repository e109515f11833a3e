/*
 * Links between drivers and the modules that provide them: "module" in
 * the driver's directory, and "<bus>:<driver>" in the module's "drivers"
 * directory. A built-in driver names its module by its module name.
 */
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/mutex.h>
#include <norva/param_sysfs.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/sysfs.h>

namespace
{
DEFINE_MUTEX(drivers_dir_lock);

/* The module object of a driver: its owner's, or the one remembered for a built-in driver. */
module_kobject *module_object_of(const driver *drv)
{
	/* No loaded module has an object here: owners come with the module loader. */
	if (drv->reg && drv->reg->module_object)
		return record_of(drv->reg->module_object, module_kobject, kobj);
	return nullptr;
}
} // namespace

extern "C" {

int module_link_driver(module *mod, driver *drv)
{
	if (!drv)
		return 0;
	module_kobject *mk = nullptr;
	if (!mod && drv->mod_name) {
		/* Before the module set exists there is no /sys/module to link to. */
		mk = module_kset ? module_kobject_lookup(drv->mod_name) : nullptr;
		if (mk) {
			drv->reg->module_object = &mk->kobj;
			kobject_put(&mk->kobj); /* the module set keeps the object */
		}
	}
	if (!mk)
		return 0;
	int err = sysfs_create_link(&drv->reg->object, &mk->kobj, "module");
	if (err)
		return err;
	char *name = kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
	if (!name) {
		err = -ENOMEM;
		goto drop_module_link;
	}
	mutex_lock(&drivers_dir_lock);
	if (!mk->drivers_dir)
		mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
	mutex_unlock(&drivers_dir_lock);
	if (!mk->drivers_dir) {
		err = -EINVAL;
		goto drop_name;
	}
	err = sysfs_create_link(mk->drivers_dir, &drv->reg->object, name);
	if (err)
		goto drop_name;
	kfree(name);
	return 0;
drop_name:
	kfree(name);
drop_module_link:
	sysfs_remove_link(&drv->reg->object, "module");
	return err;
}

void module_unlink_driver(driver *drv)
{
	if (!drv)
		return;
	sysfs_remove_link(&drv->reg->object, "module");
	module_kobject *mk = module_object_of(drv);
	if (!mk || !mk->drivers_dir)
		return;
	char *name = kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
	if (!name)
		return;
	sysfs_remove_link(mk->drivers_dir, name);
	kfree(name);
}

} // extern "C"
