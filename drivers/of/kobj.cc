/*
 * The live tree in the settings file system: every node a directory of
 * /sys/firmware/devicetree/base and every property a read-only binary file
 * of its raw value, with /proc/device-tree linking there. Names that a
 * malformed tree repeats are made unique; "security-" properties are
 * listed but never readable.
 */
#include <norva/bug.h>
#include <norva/driver_model.h>
#include <norva/errno.h>
#include <norva/kernfs.h>
#include <norva/kobject.h>
#include <norva/mm_helpers.h>
#include <norva/mutex.h>
#include <norva/of.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>

#include "of_private.h"

namespace
{

// Hangs a kobject for each tree node under one kset and gives each property a binary file whose
// reads copy straight from the property's value. of_sysfs_tree_init creates the kset, then walks
// the tree and attaches each node, which in turn adds that node's property files. Until
// of_tree_kset is set, attaching nodes and adding or removing property files return without doing
// anything, so it serves as the on switch. Parents have to be attached before their children, and
// a property file can only come or go while its node is in sysfs.
constexpr int RENAME_TRIES = 16;

/* Nodes are never freed: the last reference leaves the record alone. */
void node_release(kobject *) {}

bool entry_exists(kernfs_node *dir, const char *name)
{
	kernfs_node *kn = dir ? kernfs_lookup_child_ns(dir, name, nullptr) : nullptr;
	kernfs_put(kn);
	return kn != nullptr;
}

kernfs_node *node_dir(of_node *node)
{
	return node->kobj.dir;
}

} // namespace

extern "C" {

const ktype of_node_object_type = {
    .release = node_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .ns_tag = nullptr,
    .owner_ids = nullptr,
};

kset *of_tree_kset;

// Tries the plain name first, then "name#1", "name#2" and so on: a second "dup" becomes "dup#1".
// The caller owns the returned string and must free it; null means memory ran out.
char *of_sysfs_unique_name(kernfs_node *dir, const char *name)
{
	if (!entry_exists(dir, name))
		return kstrdup(name, GFP_KERNEL);
	char *candidate = nullptr;
	for (int i = 1; i <= RENAME_TRIES; i++) {
		kfree(candidate);
		candidate = kasprintf(GFP_KERNEL, "%s#%i", name, i);
		if (!candidate || !entry_exists(dir, candidate))
			break;
	}
	if (candidate)
		_printk(KERN_WARNING "Duplicate name in %s, renamed to \"%s\"\n",
			dir && dir->name ? dir->name : "", candidate);
	return candidate;
}

bool of_node_in_sysfs(const of_node *node)
{
	return node && (node->kobj.state & KOBJ_IN_SYSFS);
}

ssize_t of_property_file_read(file *, kobject *, const sysfs_bin_attribute *attr, char *buf,
			      loff_t pos, size_t count)
{
	const of_property *prop = record_of(attr, of_property, attr);
	// Secret properties have size 0, so even a read at position 0 ends here and their value is
	// never copied.
	if (pos < 0 || pos >= loff_t(attr->size))
		return 0;
	// With 13 bytes and position 9, a request for 4096 is cut to 4.
	size_t n = min(count, size_t(attr->size - u32(pos)));
	KLIBC(memcpy)(buf, static_cast<const char *>(prop->value) + pos, n);
	return ssize_t(n);
}

// Returns 0 when the node is not shown, so callers can add properties before sysfs is up. The
// attribute is embedded in the property, which must therefore outlive its file.
int of_property_add_file(of_node *node, of_property *prop)
{
	if (!of_tree_kset || !of_node_in_sysfs(node))
		return 0;
	bool secret = !KLIBC(strncmp)(prop->name, "security-", 9);
	char *name = of_sysfs_unique_name(node_dir(node), prop->name);
	int err = name ? 0 : -ENOMEM;
	if (name) {
		prop->attr = {};
		prop->attr.attr.name = name;
		prop->attr.attr.mode = secret ? 0400 : 0444;
		prop->attr.size = secret ? 0 : u32(prop->length);
		prop->attr.read = of_property_file_read;
		err = sysfs_add_bin_file(&node->kobj, &prop->attr);
	}
	if (err) {
		WARN(1, "error adding attribute %s to node %pOF\n", prop->name, node);
		kfree(name);
		// A null name marks the property as having no file, which of_property_remove_file checks.
		prop->attr.attr.name = nullptr;
	}
	return err;
}

void of_property_remove_file(of_node *node, of_property *prop)
{
	if (!of_tree_kset || !of_node_in_sysfs(node) || !prop->attr.attr.name)
		return;
	// The file goes first because its attribute still points at the name freed next.
	sysfs_drop_bin_file(&node->kobj, &prop->attr);
	kfree(prop->attr.attr.name);
	prop->attr.attr.name = nullptr;
}

int of_node_attach_sysfs(of_node *node)
{
	if (!of_tree_kset)
		return 0;
	node->kobj.set = of_tree_kset;
	kobject *parent = nullptr;
	char *name;
	if (!node->parent) {
		name = of_sysfs_unique_name(of_tree_kset->kobj.dir, "base");
	} else {
		/* A node whose parent was left out is left out with it. */
		if (!of_node_in_sysfs(node->parent))
			return -ENOENT;
		parent = &node->parent->kobj;
		name =
		    of_sysfs_unique_name(node_dir(node->parent), of_node_basename(node->full_name));
	}
	if (!name)
		return -ENOMEM;
	// The name goes through "%s" so that a percent sign in it is not taken as a format.
	int err = kobject_add(&node->kobj, parent, "%s", name);
	kfree(name);
	if (err)
		return err;
	// A property that fails is only warned about; the node and its other files stay.
	for (of_property *pp = node->properties; pp; pp = pp->next)
		(void)of_property_add_file(node, pp);
	return 0;
}

void of_sysfs_tree_init(void)
{
	mutex_lock(&of_tree_mutex);
	of_tree_kset = kset_create_and_add("devicetree", nullptr, sys_firmware_object);
	if (!of_tree_kset) {
		mutex_unlock(&of_tree_mutex);
		_printk(KERN_ERR "OF: failed to register existing nodes\n");
		return;
	}
	for (of_node *np = of_tree_next_node(nullptr); np; np = of_tree_next_node(np))
		(void)of_node_attach_sysfs(np);
	of_phandle_cache_fill();
	mutex_unlock(&of_tree_mutex);
	// The link's target exists only when there is a root node to become "base".
	if (of_tree_root)
		(void)proc_symlink("device-tree", nullptr, "/sys/firmware/devicetree/base");
}

} // extern "C"
