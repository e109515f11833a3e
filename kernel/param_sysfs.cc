/*
 * /sys/module: the set "module" of component objects, each with a
 * "uevent" attribute and a "parameters" group that holds one file per
 * visible parameter, read and written through the parameter's type
 * operations under the parameter lock. Built-in components get their
 * groups at the late init level.
 */
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/kobject.h>
#include <norva/param_sysfs.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>

#include "params_internal.h"

namespace
{

module_kobject *to_module_kobject(kobject *kobj)
{
	return record_of(kobj, module_kobject, kobj);
}

module_attribute *to_module_attribute(sysfs_attribute *attr)
{
	return record_of(attr, module_attribute, attr);
}

ssize_t module_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
	module_attribute *m = to_module_attribute(attr);
	return m->show ? m->show(m, to_module_kobject(kobj), buf) : -EIO;
}

ssize_t module_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count)
{
	module_attribute *m = to_module_attribute(attr);
	return m->store ? m->store(m, to_module_kobject(kobj), buf, count) : -EIO;
}

constinit const sysfs_show_store_ops module_sysfs_ops = {
    .show = module_attr_show,
    .store = module_attr_store,
};

/* Only component objects send events of the set. */
int module_uevent_filter(const kobject *kobj)
{
	return kobj->type == &module_ktype;
}

constinit const kset_uevent_operations module_uevent_ops = {
    .filter = module_uevent_filter,
    .name = nullptr,
    .uevent = nullptr,
};

/* The object lives as long as its component; an unload may wait for its end. */
void module_kobject_release(kobject *kobj)
{
	module_kobject *mk = to_module_kobject(kobj);
	if (mk->kobj_completion)
		complete(mk->kobj_completion);
}

ssize_t uevent_store(module_attribute *, module_kobject *mk, const char *buf, size_t count)
{
	int err = kobject_synth_uevent(&mk->kobj, buf, count);
	return err ? err : ssize_t(count);
}

module_attribute module_uevent_attr = {{"uevent", 0200}, nullptr, uevent_store};
sysfs_attribute *module_default_attrs[] = {&module_uevent_attr.attr, nullptr};
const sysfs_attribute_group module_default_group = {.name = nullptr, .attrs = module_default_attrs};
const sysfs_attribute_group *const module_default_groups[] = {&module_default_group, nullptr};

ssize_t param_attr_show(module_attribute *mattr, module_kobject *mk, char *buf)
{
	const kernel_param *kp = record_of(mattr, param_attribute, mattr)->param;
	if (!kp->ops->get)
		return -EPERM;
	kernel_param_lock(mk->mod);
	int count = kp->ops->get(buf, kp);
	kernel_param_unlock(mk->mod);
	return count;
}

ssize_t param_attr_store(module_attribute *mattr, module_kobject *, const char *buf, size_t len)
{
	const kernel_param *kp = record_of(mattr, param_attribute, mattr)->param;
	if (!kp->ops->set)
		return -EPERM;
	int err = param_set_checked(kp, buf);
	return err ? err : ssize_t(len);
}

/*
 * The group with one more attribute: a new record and pointer array, the
 * old entries copied over (so the pointers are made again), the new
 * attribute appended and the array terminated.
 */
int param_group_add(module_kobject *mk, const kernel_param *kp, const char *name)
{
	module_param_attrs *old = mk->mp;
	unsigned n = old ? old->num : 0;
	auto *mp = static_cast<module_param_attrs *>(
	    kzalloc(sizeof(module_param_attrs) + (n + 1) * sizeof(param_attribute), GFP_KERNEL));
	auto **ptrs =
	    static_cast<sysfs_attribute **>(kcalloc(n + 2, sizeof(sysfs_attribute *), GFP_KERNEL));
	if (!mp || !ptrs) {
		kfree(mp);
		kfree(ptrs);
		return -ENOMEM;
	}
	if (old)
		memcpy(mp->attrs, old->attrs, n * sizeof(param_attribute));
	param_attribute *pa = &mp->attrs[n];
	pa->mattr.attr = {name, kp->perm};
	pa->mattr.show = param_attr_show;
	pa->mattr.store = (kp->perm & 0222) ? param_attr_store : nullptr;
	pa->param = kp;
	mp->num = n + 1;
	mp->grp.name = "parameters";
	mp->grp.attrs = ptrs;
	for (unsigned i = 0; i <= n; i++)
		ptrs[i] = &mp->attrs[i].mattr.attr;
	if (old) {
		kfree(old->grp.attrs);
		kfree(old);
	}
	mk->mp = mp;
	return 0;
}

void param_group_free(module_kobject *mk)
{
	if (!mk->mp)
		return;
	kfree(mk->mp->grp.attrs);
	kfree(mk->mp);
	mk->mp = nullptr;
}

void param_group_remove(module_kobject *mk)
{
	if (!mk->mp)
		return;
	const sysfs_attribute_group *const one[] = {&mk->mp->grp, nullptr};
	sysfs_remove_group_list(&mk->kobj, one);
}

[[nodiscard]] int param_group_create(module_kobject *mk)
{
	const sysfs_attribute_group *const one[] = {&mk->mp->grp, nullptr};
	return sysfs_create_group_list(&mk->kobj, one);
}

/* The component of a built-in parameter (before its dot, else "kernel"); the name's offset. */
size_t builtin_component(const kernel_param *kp, char *component, size_t size)
{
	const char *dot = strchr(kp->name, '.');
	if (!dot) {
		memcpy(component, "kernel", sizeof("kernel"));
		return 0;
	}
	size_t skip = size_t(dot - kp->name);
	if (skip >= size)
		skip = size - 1;
	memcpy(component, kp->name, skip);
	component[skip] = '\0';
	return skip + 1;
}

/* A built-in parameter joins its component's group, which is made again. */
void builtin_param_add(const char *component, const kernel_param *kp, size_t skip)
{
	module_kobject *mk = module_kobject_lookup(component);
	if (!mk)
		return;
	param_group_remove(mk);
	BUG_ON(param_group_add(mk, kp, kp->name + skip));
	BUG_ON(param_group_create(mk));
	(void)kobject_uevent(&mk->kobj, KOBJ_ADD);
	kobject_put(&mk->kobj);
}

int param_sysfs_builtin_init(void)
{
	if (!module_kset)
		return -ENOMEM;
	param_sysfs_builtin_add(kernel_params_builtin, kernel_params_builtin_count);
	return 0;
}

int param_sysfs_pure_init(void)
{
	return param_sysfs_init();
}

} // namespace

extern "C" {

kset *module_kset;

constinit const ktype module_ktype = {
    .release = module_kobject_release,
    .sysfs_ops = &module_sysfs_ops,
    .default_groups = module_default_groups,
    .child_ns_type = nullptr,
    .ns_tag = nullptr,
    .owner_ids = nullptr,
};

int param_sysfs_init(void)
{
	module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
	if (!module_kset) {
		pr_warn("%s (%d): error creating kset\n", "kernel/params", __LINE__);
		return -ENOMEM;
	}
	return 0;
}

module_kobject *module_kobject_lookup(const char *name)
{
	kobject *kobj = kset_lookup_name(module_kset, name);
	if (kobj)
		return to_module_kobject(kobj);
	auto *mk = static_cast<module_kobject *>(kzalloc(sizeof(module_kobject), GFP_KERNEL));
	if (!mk)
		return nullptr;
	mk->mod = nullptr; /* a built-in component */
	mk->kobj.set = module_kset;
	int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
	if (err) {
		kobject_put(&mk->kobj);
		pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n",
			name, err);
		return nullptr;
	}
	/* The set keeps the creation's reference; the caller gets one of its own. */
	return to_module_kobject(kobject_get(&mk->kobj));
}

/*
 * Each component's group is made once with all its parameters, rather than
 * again for each one; the components' objects are made and their events
 * sent in the parameters' order, as one at a time would.
 */
void param_sysfs_builtin_add(const kernel_param *params, unsigned num)
{
	char component[64];
	auto **owners =
	    static_cast<module_kobject **>(kcalloc(num, sizeof(module_kobject *), GFP_KERNEL));
	if (!owners) {
		for (unsigned i = 0; i < num; i++) {
			if (params[i].perm) {
				size_t skip =
				    builtin_component(&params[i], component, sizeof(component));
				builtin_param_add(component, &params[i], skip);
			}
		}
		return;
	}
	for (unsigned i = 0; i < num; i++) {
		const kernel_param *kp = &params[i];
		if (!kp->perm)
			continue;
		size_t skip = builtin_component(kp, component, sizeof(component));
		module_kobject *mk = module_kobject_lookup(component);
		if (!mk)
			continue;
		bool seen = false;
		for (unsigned j = 0; j < i && !seen; j++)
			seen = owners[j] == mk;
		if (!seen)
			param_group_remove(mk);
		BUG_ON(param_group_add(mk, kp, kp->name + skip));
		owners[i] = mk;
	}
	for (unsigned i = 0; i < num; i++) {
		if (!owners[i])
			continue;
		bool first = true;
		for (unsigned j = 0; j < i && first; j++)
			first = owners[j] != owners[i];
		if (first)
			BUG_ON(param_group_create(owners[i]));
	}
	for (unsigned i = 0; i < num; i++) {
		if (owners[i]) {
			(void)kobject_uevent(&owners[i]->kobj, KOBJ_ADD);
			kobject_put(&owners[i]->kobj);
		}
	}
	kfree(owners);
}

int param_sysfs_add_module(module_kobject *mk, const kernel_param *params, unsigned num)
{
	for (unsigned i = 0; i < num; i++) {
		if (!params[i].perm)
			continue;
		int err = param_group_add(mk, &params[i], params[i].name);
		if (err) {
			param_group_free(mk);
			return err;
		}
	}
	if (!mk->mp)
		return 0;
	int err = param_group_create(mk);
	if (err)
		param_group_free(mk);
	return err;
}

void param_sysfs_remove_module(module_kobject *mk)
{
	param_group_remove(mk);
	param_group_free(mk);
}

} // extern "C"

pure_initcall(param_sysfs_pure_init);
late_initcall(param_sysfs_builtin_init);
