/*
 * Walks and searches over a device's children, the standard match
 * callbacks, renaming and moving a device, the hot-plug lock of "online",
 * and shutting every device down before the system stops.
 */
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fwnode.h>
#include <norva/init.h>
#include <norva/mm_helpers.h>
#include <norva/of.h>
#include <norva/pm_sleep.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timer.h>

#include <asm/thread_info.h>

#include "base.h"

namespace
{

DEFINE_MUTEX(device_hotplug_lock);

device *child_of(klist_member *n)
{
	return record_of(n, device_core_part, parent_node)->dev;
}

/* Equal texts, ignoring one trailing newline on either side. */
bool same_name(const char *a, const char *b)
{
	size_t la = strlen(a), lb = strlen(b);
	if (la && a[la - 1] == '\n')
		la--;
	if (lb && b[lb - 1] == '\n')
		lb--;
	return la == lb && !strncmp(a, b, la);
}

} // namespace

extern "C" {

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data))
{
	if (!parent || !parent->core)
		return 0;
	klist_iterator it;
	klist_iter_begin(&parent->core->children, &it);
	int err = 0;
	while (klist_member *n = klist_iter_next(&it)) {
		err = fn(child_of(n), data);
		if (err)
			break;
	}
	klist_iter_end(&it);
	return err;
}

int device_for_each_child_backwards(device *parent, void *data, int (*fn)(device *dev, void *data))
{
	if (!parent || !parent->core)
		return 0;
	klist_iterator it;
	klist_iter_begin(&parent->core->children, &it);
	int err = 0;
	while (klist_member *n = klist_iter_prev(&it)) {
		err = fn(child_of(n), data);
		if (err)
			break;
	}
	klist_iter_end(&it);
	return err;
}

device *device_find_child(device *parent, const void *data,
			  int (*match)(device *dev, const void *data))
{
	if (!parent || !parent->core)
		return nullptr;
	klist_iterator it;
	klist_iter_begin(&parent->core->children, &it);
	device *found = nullptr;
	while (klist_member *n = klist_iter_next(&it)) {
		if (match(child_of(n), data)) {
			found = get_device(child_of(n));
			break;
		}
	}
	klist_iter_end(&it);
	return found;
}

int device_match_name(device *dev, const void *name)
{
	return same_name(dev_name(dev), static_cast<const char *>(name));
}

int device_match_of_node(device *dev, const void *node)
{
	return node && dev->of_node == node;
}

int device_match_fwnode(device *dev, const void *node)
{
	const fwnode *own = dev->fwnode    ? dev->fwnode
			    : dev->of_node ? &dev->of_node->fwnode
					   : nullptr;
	return node && own == node;
}

int device_match_number(device *dev, const void *devt)
{
	return dev->devt == *static_cast<const dev_number *>(devt);
}

int device_match_every(device *, const void *)
{
	return 1;
}

int device_rename(device *dev, const char *new_name)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	int err = -ENOMEM;
	char *old = kstrdup(dev_name(dev), GFP_KERNEL);
	class_private *sp = nullptr;
	if (!old)
		goto out;
	if (dev->cls) {
		sp = class_lookup_private(dev->cls);
		if (!sp) {
			err = -EINVAL;
			goto out;
		}
		err = sysfs_rename_object_link(&sp->subsys.kobj, &dev->object, old, new_name,
					       kobject_ns_tag(&dev->object));
		if (err)
			goto out;
	}
	err = kobject_rename(&dev->object, new_name);
	if (err && sp)
		(void)sysfs_rename_object_link(&sp->subsys.kobj, &dev->object, new_name, old,
					       kobject_ns_tag(&dev->object));
out:
	class_private_put(sp);
	kfree(old);
	put_device(dev);
	return err;
}

int device_move(device *dev, device *new_parent, int order)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	new_parent = get_device(new_parent);
	device *old_parent = dev->parent;
	kobject *old_dir = dev->object.parent;
	kobject *dir = device_parent_directory(dev, new_parent);
	int err = 0;
	if (is_error_ptr(dir)) {
		err = int(ptr_error(dir));
		put_device(new_parent);
		goto out;
	}
	err = kobject_reparent(&dev->object, dir);
	if (err) {
		glue_dir_cleanup(dev, dir);
		put_device(new_parent);
		goto out;
	}
	dev->parent = new_parent;
	if (old_parent && dev->core)
		klist_remove_and_wait(&dev->core->parent_node);
	if (new_parent && dev->core)
		klist_append(&dev->core->parent_node, &new_parent->core->children);
	if (dev->cls) {
		if (old_parent)
			sysfs_remove_link(&dev->object, "device");
		if (new_parent) {
			err = sysfs_create_link(&dev->object, &new_parent->object, "device");
			if (err) {
				sysfs_remove_link(&dev->object, "device");
				if (old_parent)
					(void)sysfs_create_link(&dev->object, &old_parent->object,
								"device");
				if (!kobject_reparent(&dev->object,
						      old_parent ? &old_parent->object : nullptr)) {
					klist_remove_and_wait(&dev->core->parent_node);
					if (old_parent)
						klist_append(&dev->core->parent_node,
							     &old_parent->core->children);
					dev->parent = old_parent;
				}
				glue_dir_cleanup(dev, dir);
				put_device(new_parent);
				goto out;
			}
		}
	}
	preempt_disable();
	if (order == 1 && new_parent) {
		dpm_list_move_after(dev, new_parent);
		list_move(&dev->object.entry, &new_parent->object.entry);
	} else if (order == 2 && new_parent) {
		dpm_list_move_before(new_parent, dev);
		list_move_tail(&new_parent->object.entry, &dev->object.entry);
	} else if (order == 3) {
		dpm_list_move_last(dev);
		list_move_tail(&dev->object.entry, &devices_kset->members);
	}
	preempt_enable();
	/* The old glue directory goes once its last device has left it. */
	glue_dir_cleanup(dev, old_dir);
	put_device(old_parent);
out:
	put_device(dev);
	return err;
}

int device_hotplug_trylock_restart(void) NO_THREAD_SAFETY_ANALYSIS
{
	if (mutex_trylock(&device_hotplug_lock))
		return 0;
	msleep(5);
	(void)thread_flags_set(&get_current()->thread_info, THREAD_SIGNAL_PENDING);
	return -ERESTARTNOINTR;
}

void device_hotplug_unlock(void) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&device_hotplug_lock);
}

void devices_shutdown_all(void)
{
	if (!devices_kset)
		return; /* the driver model never started */
	device_probe_wait_idle();
	device_probing_block();
	for (;;) {
		preempt_disable();
		if (list_empty(&devices_kset->members)) {
			preempt_enable();
			break;
		}
		kobject *k = list_last_entry(&devices_kset->members, kobject, entry);
		device *dev = kobj_to_dev(k);
		device *parent = get_device(dev->parent);
		get_device(dev);
		list_del_init(&dev->object.entry);
		preempt_enable();
		if (parent)
			device_lock(parent);
		device_lock(dev);
		/* No runtime suspend starts from here on. */
		pm_rt_usage_get(dev);
		pm_runtime_flush_pending(dev);
		if (dev->cls && dev->cls->shutdown_pre) {
			if (initcall_debug)
				dev_info(dev, "shutdown_pre\n");
			(void)dev->cls->shutdown_pre(dev);
		}
		if (dev->bus && dev->bus->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->bus->shutdown(dev);
		} else if (dev->driver && dev->driver->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->driver->shutdown(dev);
		}
		device_unlock(dev);
		if (parent)
			device_unlock(parent);
		put_device(dev);
		put_device(parent);
	}
}

} // extern "C"
