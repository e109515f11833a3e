/*
 * The device core: initialising, adding, deleting and releasing devices,
 * their directories under /sys/devices (with the glue directories between
 * a parent and the devices of another class), the class and number links,
 * the standard attribute files and the variables of their events.
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/platform_device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fwnode.h>
#include <norva/kernfs.h>
#include <norva/kstrtox.h>
#include <norva/mm_helpers.h>
#include <norva/of.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/swnode.h>

#include "base.h"
#include "links_internal.h"

namespace
{

kobject *virtual_dir;
DEFINE_MUTEX(glue_mutex);

/* Glue directories: freed by their type, silent, with the class's namespace type. */
struct glue_directory {
	kobject object;
	const device_class *cls;
};

void child_get(klist_member *n)
{
	get_device(record_of(n, device_core_part, parent_node)->dev);
}

void child_put(klist_member *n)
{
	put_device(record_of(n, device_core_part, parent_node)->dev);
}

/* Release of the last reference: managed resources, then the first release hook there is. */
void device_kobj_release(kobject *kobj)
{
	device *dev = kobj_to_dev(kobj);
	device_core_part *part = dev->core;
	(void)devres_drain(dev);
	kfree(const_cast<dma_range_entry *>(dev->dma_range_map));
	dev->dma_range_map = nullptr;
	kfree(const_cast<char *>(dev->driver_override));
	dev->driver_override = nullptr;
	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->cls && dev->cls->dev_release)
		dev->cls->dev_release(dev);
	else
		WARN(1,
		     "Device '%s' does not have a release() function, it is broken and must be "
		     "fixed. See Documentation/core-api/kobject.rst.\n",
		     dev_name(dev));
	if (part)
		kfree(part->deferral_reason);
	kfree(part);
}

const kobject_namespace_type_ops *device_child_ns_type(const kobject *kobj)
{
	const device *dev = record_of(const_cast<kobject *>(kobj), device, object);
	return dev->cls ? dev->cls->ns_type : nullptr;
}

const void *device_ns_tag(const kobject *kobj)
{
	const device *dev = record_of(const_cast<kobject *>(kobj), device, object);
	return dev->cls && dev->cls->namespace_of ? dev->cls->namespace_of(dev) : nullptr;
}

void device_owner_ids(const kobject *kobj, u32 *uid, u32 *gid)
{
	const device *dev = record_of(const_cast<kobject *>(kobj), device, object);
	if (dev->cls && dev->cls->get_ownership)
		dev->cls->get_ownership(dev, uid, gid);
}

ssize_t dev_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
	auto *da = record_of(attr, device_attr_file, attr);
	if (!da->show)
		return -EIO;
	ssize_t ret = da->show(kobj_to_dev(kobj), da, buf);
	if (ret >= 4096)
		_printk("dev_attr_show: %pS/%pS returned bad count\n", (void *)da->show,
			(void *)da->show);
	return ret;
}

ssize_t device_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count)
{
	auto *da = record_of(attr, device_attr_file, attr);
	if (!da->store)
		return -EIO;
	return da->store(kobj_to_dev(kobj), da, buf, count);
}

void glue_release(kobject *kobj)
{
	kfree(record_of(kobj, glue_directory, object));
}

const kobject_namespace_type_ops *glue_child_ns_type(const kobject *kobj)
{
	return record_of(const_cast<kobject *>(kobj), glue_directory, object)->cls->ns_type;
}

constexpr ktype glue_type = {
    .release = glue_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_groups = nullptr,
    .child_ns_type = glue_child_ns_type,
    .ns_tag = nullptr,
    .owner_ids = nullptr,
};

/* Events: only devices with a bus or a class send them. */
int device_event_filter(const kobject *kobj)
{
	if (kobj->type != &device_ktype)
		return 0;
	const device *dev = record_of(const_cast<kobject *>(kobj), device, object);
	return dev->bus || dev->cls;
}

const char *device_event_subsystem(const kobject *kobj)
{
	const device *dev = record_of(const_cast<kobject *>(kobj), device, object);
	if (dev->bus)
		return dev->bus->name;
	if (dev->cls)
		return dev->cls->name;
	return nullptr;
}

int device_event_hook(const kobject *kobj, uevent_environment *env)
{
	return device_event_vars(record_of(const_cast<kobject *>(kobj), device, object), env);
}

constexpr kset_uevent_operations device_uevent_ops = {
    .filter = device_event_filter,
    .name = device_event_subsystem,
    .uevent = device_event_hook,
};

/* The standard files. */
ssize_t uevent_show(device *dev, device_attr_file *, char *buf)
{
	kobject *top = &dev->object;
	while (!top->set && top->parent)
		top = top->parent;
	if (!top->set)
		return 0;
	const kset_uevent_operations *ops = top->set->uevent_ops;
	if (!ops || !ops->uevent)
		return 0;
	if (ops->filter && !ops->filter(&dev->object))
		return 0;
	auto *env =
	    static_cast<uevent_environment *>(kzalloc(sizeof(uevent_environment), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	int len = 0;
	if (!ops->uevent(&dev->object, env))
		for (int i = 0; i < env->envp_idx; i++)
			len += sysfs_emit_at(buf, len, "%s\n", env->envp[i]);
	kfree(env);
	return len;
}

DEFINE_RATELIMIT_STATE(uevent_store_ratelimit, 5 * HZ, 10);

ssize_t uevent_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	int err = kobject_synth_uevent(&dev->object, buf, count);
	if (err) {
		if (__ratelimit(&uevent_store_ratelimit))
			dev_err(dev, "uevent: failed to send synthetic uevent: %d\n", err);
		return err;
	}
	return ssize_t(count);
}

ssize_t dev_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u:%u\n", dev_major(dev->devt), dev_minor(dev->devt));
}

ssize_t online_show(device *dev, device_attr_file *, char *buf)
{
	device_lock(dev);
	bool online = !dev_flag_test(dev, DEV_FLAG_OFFLINE);
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", online);
}

ssize_t online_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	bool value;
	int err = kstrtobool(buf, &value);
	if (err < 0)
		return err;
	err = device_hotplug_trylock_restart();
	if (err)
		return err;
	err = value ? device_set_online(dev) : device_set_offline(dev);
	device_hotplug_unlock();
	return err < 0 ? err : ssize_t(count);
}

ssize_t removable_show(device *dev, device_attr_file *, char *buf)
{
	const char *text = dev->removable == DEVICE_FIXED       ? "fixed"
			   : dev->removable == DEVICE_REMOVABLE ? "removable"
								: "unknown";
	return sysfs_emit(buf, "%s\n", text);
}

const device_attr_file uevent_attr = {{"uevent", 0644}, uevent_show, uevent_store};
const device_attr_file dev_attr = {{"dev", 0444}, dev_show, nullptr};
const device_attr_file online_attr = {{"online", 0644}, online_show, online_store};
const device_attr_file removable_attr = {{"removable", 0444}, removable_show, nullptr};

bool device_supports_offline(const device *dev)
{
	return dev->bus && dev->bus->online && dev->bus->offline;
}

/* The "of_node" link to the node's directory under /sys/firmware/devicetree. */
int of_node_link_create(device *dev)
{
	if (!of_node_in_sysfs(dev->of_node))
		return 0;
	return sysfs_create_link(&dev->object, &dev->of_node->kobj, "of_node");
}

void of_node_link_remove(device *dev)
{
	sysfs_remove_link(&dev->object, "of_node");
}

bool device_is_partition(const device *dev)
{
	return dev->type == &partition_device_type;
}

int device_class_links_add(device *dev)
{
	if (dev->of_node) {
		int err = of_node_link_create(dev);
		if (err)
			dev_warn(dev, "Error %d creating of_node link\n", err);
	}
	if (!dev->cls)
		return 0;
	class_private *sp = class_lookup_private(dev->cls);
	if (!sp)
		return -EINVAL;
	int err = sysfs_create_link(&dev->object, &sp->subsys.kobj, "subsystem");
	if (err)
		goto out;
	if (dev->parent && !device_is_partition(dev)) {
		err = sysfs_create_link(&dev->object, &dev->parent->object, "device");
		if (err)
			goto drop_subsystem;
	}
	err = sysfs_create_link(&sp->subsys.kobj, &dev->object, dev_name(dev));
	if (!err)
		goto out;
	if (dev->parent && !device_is_partition(dev))
		sysfs_remove_link(&dev->object, "device");
drop_subsystem:
	sysfs_remove_link(&dev->object, "subsystem");
out:
	if (err)
		of_node_link_remove(dev);
	class_private_put(sp);
	return err;
}

void device_class_links_remove(device *dev)
{
	if (dev->of_node)
		of_node_link_remove(dev);
	if (!dev->cls)
		return;
	class_private *sp = class_lookup_private(dev->cls);
	if (dev->parent && !device_is_partition(dev))
		sysfs_remove_link(&dev->object, "device");
	sysfs_remove_link(&dev->object, "subsystem");
	if (sp)
		sysfs_remove_link(&sp->subsys.kobj, dev_name(dev));
	class_private_put(sp);
}

int device_add_attrs(device *dev)
{
	const device_class *cls = dev->cls;
	const device_type *type = dev->type;
	int err;
	if (cls && cls->dev_groups) {
		err = device_add_groups(dev, cls->dev_groups);
		if (err)
			return err;
	}
	if (type && type->groups) {
		err = device_add_groups(dev, type->groups);
		if (err)
			goto drop_class;
	}
	err = device_add_groups(dev, dev->groups);
	if (err)
		goto drop_type;
	if (device_supports_offline(dev) && !dev_flag_test(dev, DEV_FLAG_OFFLINE_DISABLED)) {
		err = device_create_file(dev, &online_attr);
		if (err)
			goto drop_groups;
	}
	if (fw_devlink_blocking() && dev->fwnode) {
		err = device_create_file(dev, &waiting_for_supplier_attr);
		if (err)
			goto drop_online;
	}
	if (dev->removable != DEVICE_REMOVABLE_NOT_SUPPORTED) {
		err = device_create_file(dev, &removable_attr);
		if (err)
			goto drop_waiting;
	}
	return 0;
drop_waiting:
	device_remove_file(dev, &waiting_for_supplier_attr);
drop_online:
	device_remove_file(dev, &online_attr);
drop_groups:
	device_del_groups(dev, dev->groups);
drop_type:
	if (type && type->groups)
		device_del_groups(dev, type->groups);
drop_class:
	if (cls && cls->dev_groups)
		device_del_groups(dev, cls->dev_groups);
	return err;
}

void device_remove_attrs(device *dev)
{
	device_remove_file(dev, &removable_attr);
	device_remove_file(dev, &waiting_for_supplier_attr);
	device_remove_file(dev, &online_attr);
	device_del_groups(dev, dev->groups);
	if (dev->type && dev->type->groups)
		device_del_groups(dev, dev->type->groups);
	if (dev->cls && dev->cls->dev_groups)
		device_del_groups(dev, dev->cls->dev_groups);
}

kobject *device_number_dir(const device *dev)
{
	return dev->cls == &disk_class ? sysfs_dev_block_kobj : sysfs_dev_char_kobj;
}

int device_number_link_add(device *dev)
{
	char name[24];
	snprintf(name, sizeof(name), "%u:%u", dev_major(dev->devt), dev_minor(dev->devt));
	return sysfs_create_link(device_number_dir(dev), &dev->object, name);
}

void device_number_link_remove(device *dev)
{
	char name[24];
	snprintf(name, sizeof(name), "%u:%u", dev_major(dev->devt), dev_minor(dev->devt));
	sysfs_remove_link(device_number_dir(dev), name);
}

void class_devices_add(device *dev)
{
	class_private *sp = class_lookup_private(dev->cls);
	if (!sp)
		return;
	mutex_lock(&sp->lock);
	klist_append(&dev->core->class_node, &sp->devices);
	class_interface *intf;
	list_for_each_entry(intf, &sp->interfaces, node) if (intf->add_dev)(void)
	    intf->add_dev(dev);
	mutex_unlock(&sp->lock);
	class_private_put(sp);
}

void class_devices_remove(device *dev)
{
	class_private *sp = class_lookup_private(dev->cls);
	if (!sp)
		return;
	mutex_lock(&sp->lock);
	class_interface *intf;
	list_for_each_entry(intf, &sp->interfaces, node) if (intf->remove_dev)
	    intf->remove_dev(dev);
	klist_remove_node(&dev->core->class_node);
	mutex_unlock(&sp->lock);
	class_private_put(sp);
}

} // namespace

extern "C" {

constinit const sysfs_show_store_ops dev_sysfs_ops = {
    .show = dev_attr_show,
    .store = device_attr_store,
};

constinit const ktype device_ktype = {
    .release = device_kobj_release,
    .sysfs_ops = &dev_sysfs_ops,
    .default_groups = nullptr,
    .child_ns_type = device_child_ns_type,
    .ns_tag = device_ns_tag,
    .owner_ids = device_owner_ids,
};

kset *devices_kset;
kobject *dev_kobj;
kobject *sysfs_dev_block_kobj;
kobject *sysfs_dev_char_kobj;

kobject *devices_virtual_dir(void)
{
	mutex_lock(&glue_mutex);
	if (!virtual_dir)
		virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
	kobject *dir = virtual_dir;
	mutex_unlock(&glue_mutex);
	return dir;
}

/* The directory a device's own directory goes into; an error pointer on failure. */
kobject *device_parent_directory(device *dev, device *parent)
{
	if (dev->cls) {
		/* Without a parent the class's directory goes under /sys/devices/virtual. */
		kobject *parent_dir;
		if (!parent) {
			parent_dir = devices_virtual_dir();
			if (!parent_dir)
				return static_cast<kobject *>(error_ptr(-ENOMEM));
		} else if (parent->cls && !dev->cls->ns_type) {
			return &parent->object;
		} else {
			parent_dir = &parent->object;
		}
		class_private *sp = class_lookup_private(dev->cls);
		if (!sp)
			return static_cast<kobject *>(error_ptr(-EINVAL));
		mutex_lock(&glue_mutex);
		kobject *found = nullptr;
		preempt_disable();
		kobject *k;
		list_for_each_entry(k, &sp->glue_dirs.members, entry)
		{
			if (k->parent == parent_dir) {
				found = kobject_get(k);
				break;
			}
		}
		preempt_enable();
		if (!found) {
			auto *glue = static_cast<glue_directory *>(
			    kzalloc(sizeof(glue_directory), GFP_KERNEL));
			if (!glue) {
				found = static_cast<kobject *>(error_ptr(-ENOMEM));
			} else {
				kobject_init(&glue->object, &glue_type);
				glue->cls = dev->cls;
				glue->object.set = &sp->glue_dirs;
				int err =
				    kobject_add(&glue->object, parent_dir, "%s", dev->cls->name);
				if (err) {
					kobject_put(&glue->object);
					found = static_cast<kobject *>(error_ptr(err));
				} else {
					found = &glue->object;
				}
			}
		}
		mutex_unlock(&glue_mutex);
		class_private_put(sp);
		return found;
	}
	if (!parent && dev->bus) {
		bus_registration *reg = bus_registration_get(dev->bus);
		device *root = reg ? reg->dev_root : nullptr;
		bus_registration_put(reg);
		if (root)
			return &root->object;
	}
	return parent ? &parent->object : nullptr;
}

/* Deletes a glue directory once its last device has left it. */
void glue_dir_cleanup(device *dev, kobject *dir)
{
	if (!dir || !dev->cls)
		return;
	class_private *sp = class_lookup_private(dev->cls);
	bool is_glue = sp && dir->set == &sp->glue_dirs;
	class_private_put(sp);
	if (!is_glue)
		return;
	mutex_lock(&glue_mutex);
	unsigned refs = refcount_read(&dir->count);
	WARN(!refs, "glue directory %s without a reference\n", kobject_name(dir));
	if (refs == 1 && !(dir->dir && dir->dir->dir.subdir_count))
		kobject_del(dir);
	kobject_put(dir);
	mutex_unlock(&glue_mutex);
}

int devices_init(void)
{
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", nullptr);
	if (!dev_kobj)
		goto drop_devices;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto drop_dev;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto drop_block;
	return 0;
drop_block:
	kobject_put(sysfs_dev_block_kobj);
	sysfs_dev_block_kobj = nullptr;
drop_dev:
	kobject_put(dev_kobj);
	dev_kobj = nullptr;
drop_devices:
	kset_unregister(devices_kset);
	devices_kset = nullptr;
	return -ENOMEM;
}

void device_initialize(device *dev)
{
	dev->object.set = devices_kset;
	kobject_init(&dev->object, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	mutex_init_generic(&dev->lock);
	INIT_LIST_HEAD(&dev->devres_head);
	device_pm_init(dev);
	INIT_LIST_HEAD(&dev->consumer_links);
	INIT_LIST_HEAD(&dev->supplier_links);
	INIT_LIST_HEAD(&dev->deferred_sync);
	dev->links_status = DL_DEV_NO_DRIVER;
	/* The processor's caches are not coherent with DMA: the system-wide default. */
	dev_flag_clear(dev, DEV_FLAG_DMA_COHERENT);
}

int dev_set_name(device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int err = kobject_set_name_va(&dev->object, fmt, ap);
	va_end(ap);
	return err;
}

device *get_device(device *dev)
{
	return dev ? kobj_to_dev(kobject_get(&dev->object)) : nullptr;
}

void put_device(device *dev)
{
	if (dev)
		kobject_put(&dev->object);
}

bool device_is_dead(const device *dev)
{
	return dev->core && (dev->core->flags & DEVICE_DEAD);
}

int device_add(device *dev)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	device *parent = nullptr;
	kobject *dir = nullptr;
	int err;

	if (!dev->core) {
		auto *part =
		    static_cast<device_core_part *>(kzalloc(sizeof(device_core_part), GFP_KERNEL));
		if (!part) {
			err = -ENOMEM;
			goto drop_self;
		}
		part->dev = dev;
		klist_setup(&part->children, child_get, child_put);
		INIT_LIST_HEAD(&part->deferred_probe);
		dev->core = part;
	}
	if (dev->init_name) {
		err = dev_set_name(dev, "%s", dev->init_name);
		dev->init_name = nullptr;
		if (err)
			goto free_core;
	}
	if (!kobject_name(&dev->object)) {
		if (dev->bus && dev->bus->dev_name)
			err = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
		else
			err = -EINVAL;
		if (err)
			goto free_core;
	}

	parent = get_device(dev->parent);
	dir = device_parent_directory(dev, parent);
	if (is_error_ptr(dir)) {
		err = int(ptr_error(dir));
		dir = nullptr;
		goto drop_parent;
	}
	if (dir)
		dev->object.parent = dir;

	err = kobject_add(&dev->object, dev->object.parent, nullptr);
	if (err) {
		glue_dir_cleanup(dev, dir);
		goto drop_parent;
	}
	software_node_link_device(dev);
	err = device_create_file(dev, &uevent_attr);
	if (err)
		goto attr_error;
	err = device_class_links_add(dev);
	if (err)
		goto links_error;
	err = device_add_attrs(dev);
	if (err)
		goto attrs_error;
	err = bus_add_device(dev);
	if (err)
		goto bus_error;
	err = power_sysfs_add(dev);
	if (err)
		goto power_error;
	dpm_list_add(dev);

	if (dev_major(dev->devt)) {
		err = device_create_file(dev, &dev_attr);
		if (err)
			goto devnum_error;
		err = device_number_link_add(dev);
		if (err)
			goto devnum_file_error;
		(void)devtmpfs_node_add(dev);
	}

	bus_event_notify(dev, BUS_EVENT_ADD_DEVICE);
	(void)kobject_uevent(&dev->object, KOBJ_ADD);

	if (dev->fwnode && !dev->fwnode->dev) {
		dev->fwnode->dev = dev;
		fw_devlink_device_added(dev);
	}

	device_lock(dev);
	dev_flag_set(dev, DEV_FLAG_READY_TO_PROBE);
	device_unlock(dev);
	bus_offer_device(dev);

	/* Consumers need not wait for a supplier no driver will ever take. */
	if (dev->fwnode && fw_devlink_registration_over &&
	    !dev_flag_test(dev, DEV_FLAG_CAN_MATCH) && fw_devlink_blocking())
		devlink_relax_consumers(dev);

	if (parent)
		klist_append(&dev->core->parent_node, &parent->core->children);
	if (dev->cls)
		class_devices_add(dev);
	put_device(dev);
	return 0;

devnum_file_error:
	device_remove_file(dev, &dev_attr);
devnum_error:
	dpm_list_remove(dev);
	power_sysfs_remove(dev);
power_error:
	dev->driver = nullptr;
	bus_del_device(dev);
bus_error:
	device_remove_attrs(dev);
attrs_error:
	device_class_links_remove(dev);
links_error:
	device_remove_file(dev, &uevent_attr);
attr_error:
	software_node_unlink_device(dev);
	(void)kobject_uevent(&dev->object, KOBJ_REMOVE);
	dir = dev->object.parent;
	kobject_del(&dev->object);
	glue_dir_cleanup(dev, dir);
drop_parent:
	put_device(parent);
free_core:
	kfree(dev->core);
	dev->core = nullptr;
drop_self:
	put_device(dev);
	return err;
}

int device_register(device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

void device_del(device *dev)
{
	device *parent = dev->parent;
	device_lock(dev);
	dev->core->flags |= DEVICE_DEAD;
	device_unlock(dev);
	if (dev->fwnode && dev->fwnode->dev == dev)
		dev->fwnode->dev = nullptr;
	unsigned noio = memalloc_noio_enter();
	bus_event_notify(dev, BUS_EVENT_DEL_DEVICE);
	power_sysfs_remove(dev);
	if (parent)
		klist_remove_node(&dev->core->parent_node);
	if (dev_major(dev->devt)) {
		(void)devtmpfs_node_remove(dev);
		device_number_link_remove(dev);
		device_remove_file(dev, &dev_attr);
	}
	if (dev->cls) {
		device_class_links_remove(dev);
		class_devices_remove(dev);
	}
	device_remove_file(dev, &uevent_attr);
	device_remove_attrs(dev);
	bus_del_device(dev);
	dpm_list_remove(dev);
	deferred_probe_del(dev);
	software_node_unlink_device(dev);
	devlink_purge(dev);
	(void)devres_drain(dev);
	bus_event_notify(dev, BUS_EVENT_REMOVED_DEVICE);
	(void)kobject_uevent(&dev->object, KOBJ_REMOVE);
	kobject *dir = dev->object.parent;
	kobject_del(&dev->object);
	glue_dir_cleanup(dev, dir);
	memalloc_noio_leave(noio);
	put_device(parent);
}

void device_unregister(device *dev)
{
	device_del(dev);
	put_device(dev);
}

void device_set_node(device *dev, fwnode *node)
{
	dev->fwnode = node;
	dev->of_node = to_of_node(node);
}

namespace
{
/* A primary node: present, and its secondary is not the error value that ends a chain. */
bool fwnode_is_primary(const fwnode *node)
{
	return node && !is_error_ptr(node->secondary);
}
} // namespace

void device_set_secondary_fwnode(device *dev, fwnode *node)
{
	if (node)
		node->secondary = static_cast<fwnode *>(error_ptr(-ENODEV));
	if (fwnode_is_primary(dev->fwnode))
		dev->fwnode->secondary = node;
	else
		dev->fwnode = node;
}

void device_set_primary_fwnode(device *dev, fwnode *node)
{
	fwnode *cur = dev->fwnode;
	if (node) {
		if (fwnode_is_primary(cur))
			cur = cur->secondary;
		if (cur) {
			WARN_ON(node->secondary);
			node->secondary = cur;
		}
		dev->fwnode = node;
		return;
	}
	if (fwnode_is_primary(cur)) {
		fwnode *secondary = cur->secondary;
		if (!(dev->parent && dev->parent->fwnode == cur))
			cur->secondary = nullptr;
		dev->fwnode = secondary;
	} else {
		dev->fwnode = nullptr;
	}
}

void device_reuse_of_node(device *dev, const device *other)
{
	dev->of_node = other->of_node;
	dev_flag_set(dev, DEV_FLAG_OF_NODE_REUSED);
}

/* Attribute files. */

int device_create_file(device *dev, const device_attr_file *attr)
{
	if (!dev)
		return 0;
	WARN((attr->attr.mode & 0222) && !attr->store,
	     "Attribute %s: write permission without 'store'\n", attr->attr.name);
	WARN((attr->attr.mode & 0444) && !attr->show,
	     "Attribute %s: read permission without 'show'\n", attr->attr.name);
	return sysfs_create_file_ns(&dev->object, &attr->attr, nullptr);
}

void device_remove_file(device *dev, const device_attr_file *attr)
{
	if (dev)
		sysfs_remove_file_ns(&dev->object, &attr->attr, nullptr);
}

int device_add_bin_file(device *dev, const sysfs_bin_attribute *attr)
{
	return dev ? sysfs_add_bin_file(&dev->object, attr) : -EINVAL;
}

void device_del_bin_file(device *dev, const sysfs_bin_attribute *attr)
{
	if (dev)
		sysfs_drop_bin_file(&dev->object, attr);
}

int device_add_groups(device *dev, const sysfs_attribute_group *const *groups)
{
	return sysfs_create_group_list(&dev->object, groups);
}

void device_del_groups(device *dev, const sysfs_attribute_group *const *groups)
{
	sysfs_remove_group_list(&dev->object, groups);
}

namespace
{
int child_offline_check(device *dev, void *)
{
	int err = device_for_each_child(dev, nullptr, child_offline_check);
	if (err)
		return err;
	return device_supports_offline(dev) && !dev_flag_test(dev, DEV_FLAG_OFFLINE) ? -EBUSY : 0;
}
} // namespace

int device_set_offline(device *dev)
{
	if (dev_flag_test(dev, DEV_FLAG_OFFLINE_DISABLED))
		return -EPERM;
	int ret = device_for_each_child(dev, nullptr, child_offline_check);
	if (ret)
		return ret;
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev_flag_test(dev, DEV_FLAG_OFFLINE)) {
			ret = 1;
		} else {
			ret = dev->bus->offline(dev);
			if (!ret) {
				(void)kobject_uevent(&dev->object, KOBJ_OFFLINE);
				dev_flag_set(dev, DEV_FLAG_OFFLINE);
			}
		}
	}
	device_unlock(dev);
	return ret;
}

int device_set_online(device *dev)
{
	int ret = 0;
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev_flag_test(dev, DEV_FLAG_OFFLINE)) {
			ret = dev->bus->online(dev);
			if (!ret) {
				(void)kobject_uevent(&dev->object, KOBJ_ONLINE);
				dev_flag_clear(dev, DEV_FLAG_OFFLINE);
			}
		} else {
			ret = 1;
		}
	}
	device_unlock(dev);
	return ret;
}

int device_set_owner(device *dev, u32 uid, u32 gid)
{
	if (!dev)
		return -EINVAL;
	kobject *kobj = &dev->object;
	int err = sysfs_kobject_change_owner(kobj, uid, gid);
	if (!err)
		err = sysfs_file_set_owner(kobj, "uevent", uid, gid);
	if (!err && dev->cls && dev->cls->dev_groups)
		err = sysfs_groups_set_owner(kobj, dev->cls->dev_groups, uid, gid);
	if (!err && dev->type && dev->type->groups)
		err = sysfs_groups_set_owner(kobj, dev->type->groups, uid, gid);
	if (!err && dev->groups)
		err = sysfs_groups_set_owner(kobj, dev->groups, uid, gid);
	if (!err && device_supports_offline(dev) && !dev_flag_test(dev, DEV_FLAG_OFFLINE_DISABLED))
		err = sysfs_file_set_owner(kobj, "online", uid, gid);
	if (!err)
		err = power_sysfs_change_owner(dev, uid, gid);
	if (err)
		return err;
	class_private *sp = dev->cls ? class_lookup_private(dev->cls) : nullptr;
	if (!sp)
		return -EINVAL;
	err = sysfs_link_set_owner(&sp->subsys.kobj, kobj, dev_name(dev), uid, gid);
	class_private_put(sp);
	return err;
}

const char *device_devnode_name(const device *dev, u16 *mode, u32 *uid, u32 *gid, char **tmp)
{
	*tmp = nullptr;
	if (dev->type && dev->type->devnode) {
		*tmp = dev->type->devnode(dev, mode, uid, gid);
		if (*tmp)
			return *tmp;
	}
	if (dev->cls && dev->cls->devnode) {
		*tmp = dev->cls->devnode(dev, mode);
		if (*tmp)
			return *tmp;
	}
	const char *name = dev_name(dev);
	if (!strchr(name, '!'))
		return name;
	char *copy = kstrdup(name, GFP_KERNEL);
	if (!copy)
		return nullptr;
	for (char *p = copy; (p = strchr(p, '!'));)
		*p = '/';
	*tmp = copy;
	return copy;
}

int device_event_vars(const device *dev, uevent_environment *env)
{
	if (dev_major(dev->devt)) {
		(void)add_uevent_var(env, "MAJOR=%u", dev_major(dev->devt));
		(void)add_uevent_var(env, "MINOR=%u", dev_minor(dev->devt));
		u16 mode = 0;
		u32 uid = 0, gid = 0;
		char *tmp;
		const char *name = device_devnode_name(dev, &mode, &uid, &gid, &tmp);
		if (name) {
			(void)add_uevent_var(env, "DEVNAME=%s", name);
			if (mode)
				(void)add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
			if (uid)
				(void)add_uevent_var(env, "DEVUID=%u", uid);
			if (gid)
				(void)add_uevent_var(env, "DEVGID=%u", gid);
			kfree(tmp);
		}
	}
	if (dev->type && dev->type->name)
		(void)add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
	if (dev->bus) {
		bus_registration *reg = bus_registration_get(dev->bus);
		preempt_disable();
		if (reg && dev->driver)
			(void)add_uevent_var(env, "DRIVER=%s", dev->driver->name);
		preempt_enable();
		bus_registration_put(reg);
	}
	if (dev->of_node)
		(void)of_device_uevent_vars(dev, env);
	int ret = 0;
	if (dev->bus && dev->bus->uevent)
		ret = dev->bus->uevent(dev, env);
	if (dev->cls && dev->cls->dev_uevent)
		ret = dev->cls->dev_uevent(dev, env);
	if (dev->type && dev->type->uevent)
		ret = dev->type->uevent(dev, env);
	return ret;
}

} // extern "C"
