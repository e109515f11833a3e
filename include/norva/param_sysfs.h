/*
 * /sys/module: the set "module" of component objects, each with a
 * "parameters" group holding one file per visible parameter.
 */
#pragma once

#include <norva/kobject.h>
#include <norva/moduleparam.h>

struct completion;

struct module_attribute {
	sysfs_attribute attr;
	ssize_t (*show)(module_attribute *mattr, struct module_kobject *mk, char *buf);
	ssize_t (*store)(module_attribute *mattr, struct module_kobject *mk, const char *buf,
			 size_t count);
};

struct param_attribute {
	module_attribute mattr;
	const kernel_param *param;
};

/* The "parameters" group of a component: the attributes, enlarged one at a time. */
struct module_param_attrs {
	unsigned num;
	sysfs_attribute_group grp;
	param_attribute attrs[];
};

/* The sysfs part of a module record (or a built-in component's object). */
struct module_kobject {
	kobject kobj;
	struct module *mod;
	kobject *drivers_dir; /* "drivers", made with the first driver link */
	module_param_attrs *mp;
	completion *kobj_completion;
};
static_assert(sizeof(module_kobject) == 52);

extern "C" {
extern kset *module_kset;
extern const ktype module_ktype;

/* The set "module" (pure init level): 0, or -ENOMEM with the message. */
[[nodiscard]] int param_sysfs_init(void);
/* The component object of that name, created when missing; one reference, or null. */
module_kobject *module_kobject_lookup(const char *name);
/*
 * The late init level's step: the visible built-in parameters of params
 * join the groups of their components (the name before the first ".",
 * else "kernel"). No built-in component carries a version record, so no
 * "version" attribute is made.
 */
void param_sysfs_builtin_add(const kernel_param *params, unsigned num);
/* The module hooks: the "parameters" group at load, its removal at unload. */
[[nodiscard]] int param_sysfs_add_module(module_kobject *mk, const kernel_param *params,
					 unsigned num);
void param_sysfs_remove_module(module_kobject *mk);
/* Runs every parameter's free operation. */
void params_free_all(const kernel_param *params, unsigned num);
}
