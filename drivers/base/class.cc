/*
 * Device classes (/sys/class/<name>): registration, class attribute files,
 * walks over a class's devices and class interfaces; class devices made
 * by number (device_create) and root devices directly under /sys/devices.
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mm_helpers.h>
#include <norva/module.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/slab.h>

#include "base.h"

namespace
{

// The klist calls this pair as nodes gain and lose holders, so a device stays allocated while an
// iterator stands on it. The node sits in the device's core part, but the reference is taken on
// the device that part points back to.
void class_device_get(klist_member *n)
{
	get_device(record_of(n, device_core_part, class_node)->dev);
}

void class_device_put(klist_member *n)
{
	put_device(record_of(n, device_core_part, class_node)->dev);
}

// Steps outward twice: from the kobject to the kset around it, then to the class_private whose
// subsys that kset is. This is unchecked pointer arithmetic, so kobj has to be the one inside a
// class's subsys.
class_private *class_private_of(kobject *kobj)
{
	return record_of(kset_of(kobj), class_private, subsys);
}

// Runs when the last reference to subsys.kobj goes. That can be well after class_unregister, since
// iterators and registered interfaces hold references too.
void class_release(kobject *kobj)
{
	class_private *sp = class_private_of(kobj);
	// The callback may free cls, as class_create_release does, so cls is not touched after it. sp
	// goes last because the callback is reached through it.
	if (sp->cls->class_release)
		sp->cls->class_release(sp->cls);
	kfree(sp);
}

const kobject_namespace_type_ops *class_child_ns_type(const kobject *kobj)
{
	return class_private_of(const_cast<kobject *>(kobj))->cls->ns_type;
}

// sysfs hands over the embedded attribute, and record_of recovers the class_attr_file around it.
// An attribute without a show callback reads as -EIO; the store side treats writes the same way.
ssize_t class_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
	auto *ca = record_of(attr, class_attr_file, attr);
	return ca->show ? ca->show(class_private_of(kobj)->cls, ca, buf) : -EIO;
}

ssize_t class_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count)
{
	auto *ca = record_of(attr, class_attr_file, attr);
	return ca->store ? ca->store(class_private_of(kobj)->cls, ca, buf, count) : -EIO;
}

constexpr sysfs_show_store_ops class_sysfs_ops = {
    .show = class_attr_show,
    .store = class_attr_store,
};

constexpr ktype class_ktype = {
    .release = class_release,
    .sysfs_ops = &class_sysfs_ops,
    .default_groups = nullptr,
    .child_ns_type = class_child_ns_type,
    .ns_tag = nullptr,
    .owner_ids = nullptr,
};

void class_create_release(const device_class *cls)
{
	kfree(const_cast<device_class *>(cls));
}

void class_device_release(device *dev)
{
	kfree(dev);
}

struct root_device_record {
	device dev;
	module *owner;
};

// The allocation was made for the enclosing record, so the record, not the device inside it, is
// what goes to kfree.
void root_device_release(device *dev)
{
	kfree(record_of(dev, root_device_record, dev));
}

} // namespace

extern "C" {

kset *class_kset;

int classes_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	return class_kset ? 0 : -ENOMEM;
}

// Compares cls pointers, not names, and returns the match with a reference that the caller drops
// through class_private_put. The result is null for a null cls, before classes_init has made
// class_kset, and for a class that is not registered.
class_private *class_lookup_private(const device_class *cls)
{
	if (!cls || !class_kset)
		return nullptr;
	class_private *found = nullptr;
	preempt_disable();
	kobject *k;
	list_for_each_entry(k, &class_kset->members, entry)
	{
		class_private *sp = class_private_of(k);
		if (sp->cls == cls) {
			// An entry can still be listed after its last reference has gone. Such a class counts
			// as not found instead of being revived.
			found = kobject_get_if_live(k) ? sp : nullptr;
			break;
		}
	}
	preempt_enable();
	return found;
}

void class_private_put(class_private *sp)
{
	if (sp)
		kobject_put(&sp->subsys.kobj);
}

int class_register(const device_class *cls)
{
	// ns_type and namespace_of have to be both set or both null. These two checks turn away either
	// one alone before anything is allocated.
	if (cls->ns_type && !cls->namespace_of) {
		pr_err("%s: class '%s' does not have namespace\n", "class_register", cls->name);
		return -EINVAL;
	}
	if (!cls->ns_type && cls->namespace_of) {
		pr_err("%s: class '%s' does not have ns_type\n", "class_register", cls->name);
		return -EINVAL;
	}
	auto *sp = static_cast<class_private *>(kzalloc(sizeof(class_private), GFP_KERNEL));
	if (!sp)
		return -ENOMEM;
	klist_setup(&sp->devices, class_device_get, class_device_put);
	INIT_LIST_HEAD(&sp->interfaces);
	mutex_init_generic(&sp->lock);
	kset_prepare(&sp->glue_dirs);
	int err = kobject_set_name(&sp->subsys.kobj, "%s", cls->name);
	if (err) {
		kfree(sp);
		return err;
	}
	// cls and the type are filled in before kset_register, because registration makes the kobject
	// reachable: class_lookup_private reads sp->cls from the entries of class_kset, and the
	// class_ktype callbacks go through it as well.
	sp->cls = cls;
	sp->subsys.kobj.set = class_kset;
	sp->subsys.kobj.type = &class_ktype;
	err = kset_register(&sp->subsys);
	if (err) {
		kfree(sp);
		return err;
	}
	err = sysfs_create_group_list(&sp->subsys.kobj, cls->class_groups);
	if (err) {
		// Taken apart by hand, not by a final put. A put would run class_release, whose callback
		// frees a class made by class_create_simple, and that function already frees cls itself
		// when registration fails.
		kobject_del(&sp->subsys.kobj);
		kfree_const(sp->subsys.kobj.name);
		kfree(sp);
		return err;
	}
	return 0;
}

// The lookup reference keeps sp valid across kset_unregister. Once the last reference is dropped,
// a class from class_create_simple is freed, so callers should not use cls afterwards. An
// unregistered class is ignored.
void class_unregister(const device_class *cls)
{
	class_private *sp = class_lookup_private(cls);
	if (!sp)
		return;
	sysfs_remove_group_list(&sp->subsys.kobj, cls->class_groups);
	kset_unregister(&sp->subsys);
	class_private_put(sp);
}

// The name is stored as a pointer, not copied, so the string has to outlive the class. Failure
// comes back as an error pointer, never as null.
device_class *class_create_simple(const char *name)
{
	auto *cls = static_cast<device_class *>(kzalloc(sizeof(device_class), GFP_KERNEL));
	if (!cls)
		return static_cast<device_class *>(error_ptr(-ENOMEM));
	cls->name = name;
	cls->class_release = class_create_release;
	int err = class_register(cls);
	if (err) {
		kfree(cls);
		return static_cast<device_class *>(error_ptr(err));
	}
	return cls;
}

// Accepts null and error pointers, so the result of class_create_simple can be passed in
// unchecked.
void class_unregister_created(const device_class *cls)
{
	if (cls && !is_error_ptr(cls))
		class_unregister(cls);
}

int class_attr_file_create(const device_class *cls, const class_attr_file *attr, const void *ns)
{
	class_private *sp = class_lookup_private(cls);
	if (!sp)
		return -EINVAL;
	int err = sysfs_create_file_ns(&sp->subsys.kobj, &attr->attr, ns);
	class_private_put(sp);
	return err;
}

void class_attr_file_remove(const device_class *cls, const class_attr_file *attr, const void *ns)
{
	class_private *sp = class_lookup_private(cls);
	if (!sp)
		return;
	sysfs_remove_file_ns(&sp->subsys.kobj, &attr->attr, ns);
	class_private_put(sp);
}

// Holds a class reference until class_dev_iter_finish. If the class is not registered, iter->sp
// stays null, which makes the next and finish calls do nothing, so callers need no separate check.
void class_dev_iter_init(class_dev_iter *iter, const device_class *cls, const device *start,
			 const device_type *type)
{
	*iter = {};
	class_private *sp = class_lookup_private(cls);
	if (!sp) {
		pr_crit("%s: class %p was not registered yet\n", "class_dev_iter_init", cls);
		return;
	}
	// A start device that has no core part cannot be on the list, so the walk then covers the
	// whole class.
	if (start && start->core)
		klist_iter_begin_at(&sp->devices, &iter->ki,
				    const_cast<klist_member *>(&start->core->class_node));
	else
		klist_iter_begin(&sp->devices, &iter->ki);
	iter->type = type;
	iter->sp = sp;
}

device *class_dev_iter_next_device(class_dev_iter *iter)
{
	if (!iter->sp)
		return nullptr;
	for (;;) {
		klist_member *n = klist_iter_next(&iter->ki);
		if (!n)
			return nullptr;
		device *dev = record_of(n, device_core_part, class_node)->dev;
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
}

// Clearing sp makes a second finish harmless. Leaving a loop early still requires this call, or
// the klist position and the class reference stay held.
void class_dev_iter_finish(class_dev_iter *iter)
{
	if (!iter->sp)
		return;
	klist_iter_end(&iter->ki);
	class_private_put(iter->sp);
	iter->sp = nullptr;
}

// Stops at the first nonzero value from fn and returns it; a full walk or an empty class gives 0.
int class_for_each_device(const device_class *cls, const device *start, void *data,
			  int (*fn)(device *dev, void *data))
{
	if (!cls)
		return -EINVAL;
	class_private *sp = class_lookup_private(cls);
	if (!sp) {
		WARN(1, "%s called for class '%s' before it was registered",
		     "class_for_each_device", cls->name);
		return -EINVAL;
	}
	// This lookup served just to warn about an unregistered class. The iterator takes its own
	// reference.
	class_private_put(sp);
	class_dev_iter iter;
	class_dev_iter_init(&iter, cls, start, nullptr);
	int err = 0;
	while (device *dev = class_dev_iter_next_device(&iter)) {
		err = fn(dev, data);
		if (err)
			break;
	}
	class_dev_iter_finish(&iter);
	return err;
}

device *class_find_device(const device_class *cls, const device *start, const void *data,
			  int (*match)(device *dev, const void *data))
{
	if (!cls)
		return nullptr;
	class_private *sp = class_lookup_private(cls);
	if (!sp) {
		WARN(1, "%s called for class '%s' before it was registered", "class_find_device",
		     cls->name);
		return nullptr;
	}
	class_private_put(sp);
	class_dev_iter iter;
	class_dev_iter_init(&iter, cls, start, nullptr);
	device *found = nullptr;
	while (device *dev = class_dev_iter_next_device(&iter)) {
		if (match(dev, data)) {
			// The extra reference is taken before the iterator finishes, because finishing gives
			// up the iterator's hold on the device. The caller has to drop it with put_device.
			found = get_device(dev);
			break;
		}
	}
	class_dev_iter_finish(&iter);
	return found;
}

int class_interface_register(class_interface *intf)
{
	if (!intf || !intf->cls)
		return -ENODEV;
	class_private *sp = class_lookup_private(intf->cls);
	if (!sp)
		return -EINVAL;
	// The callbacks run with sp->lock held, so add_dev and remove_dev must not register or
	// unregister an interface of the same class: that would wait on this lock for ever.
	mutex_lock(&sp->lock);
	list_add_tail(&intf->node, &sp->interfaces);
	if (intf->add_dev) {
		class_dev_iter iter;
		class_dev_iter_init(&iter, intf->cls, nullptr, nullptr);
		while (device *dev = class_dev_iter_next_device(&iter))
			(void)intf->add_dev(dev);
		class_dev_iter_finish(&iter);
	}
	mutex_unlock(&sp->lock);
	return 0; /* the lookup reference stays while the interface is registered */
}

void class_interface_unregister(class_interface *intf)
{
	if (!intf->cls)
		return;
	class_private *sp = class_lookup_private(intf->cls);
	if (!sp)
		return;
	mutex_lock(&sp->lock);
	list_del_init(&intf->node);
	if (intf->remove_dev) {
		class_dev_iter iter;
		class_dev_iter_init(&iter, intf->cls, nullptr, nullptr);
		while (device *dev = class_dev_iter_next_device(&iter))
			intf->remove_dev(dev);
		class_dev_iter_finish(&iter);
	}
	mutex_unlock(&sp->lock);
	// Two puts: one for the lookup above, one for the reference kept since
	// class_interface_register.
	class_private_put(sp);
	class_private_put(sp);
}

device *class_device_create_va(const device_class *cls, device *parent, dev_number devt,
			       void *drvdata, const sysfs_attribute_group *const *groups,
			       const char *fmt, va_list args)
{
	if (!cls || is_error_ptr(cls))
		return static_cast<device *>(error_ptr(-ENODEV));
	auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	if (!dev)
		return static_cast<device *>(error_ptr(-ENOMEM));
	// From here on the device is reference counted, so errors go through put_device and the
	// release callback set below, not a direct kfree.
	device_initialize(dev);
	dev->devt = devt;
	dev->cls = cls;
	dev->parent = parent;
	dev->groups = groups;
	dev->release = class_device_release;
	dev_set_drvdata(dev, drvdata);
	int err = kobject_set_name_va(&dev->object, fmt, args);
	if (!err)
		err = device_add(dev);
	if (err) {
		put_device(dev);
		return static_cast<device *>(error_ptr(err));
	}
	return dev;
}

device *device_create(const device_class *cls, device *parent, dev_number devt, void *drvdata,
		      const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	device *dev = class_device_create_va(cls, parent, devt, drvdata, nullptr, fmt, ap);
	va_end(ap);
	return dev;
}

device *device_create_with_groups(const device_class *cls, device *parent, dev_number devt,
				  void *drvdata, const sysfs_attribute_group *const *groups,
				  const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	device *dev = class_device_create_va(cls, parent, devt, drvdata, groups, fmt, ap);
	va_end(ap);
	return dev;
}

// Removes the first device of the class that carries this number; without a match nothing happens.
void device_destroy(const device_class *cls, dev_number devt)
{
	device *dev = class_find_device(cls, nullptr, &devt, device_match_number);
	if (!dev)
		return;
	// Gives back the reference from class_find_device. The registration's own reference keeps dev
	// valid for the next call.
	put_device(dev);
	device_unregister(dev);
}

device *root_device_create(const char *name, module *owner)
{
	auto *root =
	    static_cast<root_device_record *>(kzalloc(sizeof(root_device_record), GFP_KERNEL));
	if (!root)
		return static_cast<device *>(error_ptr(-ENOMEM));
	int err = dev_set_name(&root->dev, "%s", name);
	if (err) {
		// The device has not been initialised yet and has no reference count to drop, so the
		// record is freed directly. After device_register has run, even unsuccessfully, put_device
		// does it through root_device_release.
		kfree(root);
		return static_cast<device *>(error_ptr(err));
	}
	root->dev.release = root_device_release;
	err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return static_cast<device *>(error_ptr(err));
	}
	if (owner) {
		/* Modules have no directory under /sys/module yet: the link cannot be made. */
		err = -ENOENT;
		if (err) {
			device_unregister(&root->dev);
			return static_cast<device *>(error_ptr(err));
		}
		root->owner = owner;
	}
	return &root->dev;
}

void root_device_remove(device *dev)
{
	root_device_record *root = record_of(dev, root_device_record, dev);
	if (root->owner)
		sysfs_remove_link(&dev->object, "module");
	device_unregister(dev);
}

} // extern "C"
