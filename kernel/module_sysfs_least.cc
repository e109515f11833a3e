/*
 * The /sys/module object of a built-in module, looked up or made by name
 * for the driver model's module links. The module loader's own files
 * replace this with their lookup.
 */
#include <norva/param_sysfs.h>

extern "C" module_kobject *module_kobject_lookup_or_create(const char *name)
{
	return module_kset ? module_kobject_lookup(name) : nullptr;
}
