/*
 * The least form of the settings file system's directory calls, until the
 * pseudo file systems exist: an in-memory tree of named directory nodes,
 * one per added object, with the attribute groups recorded by name, the
 * binary files by their attribute, and the namespace mark. Nothing reads
 * the files and there is no mount.
 *
 * Every node holds one reference for its existence in the tree, and one
 * on its parent node; removing a directory drops the existence references
 * of it and everything below it.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/bug.h>
#include <norva/kernfs.h>
#include <norva/kobject.h>
#include <norva/mm_helpers.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysfs.h>

namespace
{

// The root has static storage, so its initial reference must never be dropped: a count of zero
// would pass it to kfree. Its null parent ends the upward walk in kernfs_put.
kernfs_node sysfs_root = {
    .flags = KERNFS_DIR,
    .count = REFCOUNT_INIT(1),
    .name = "",
    .ns = nullptr,
    .parent = nullptr,
    .children = LIST_HEAD_INIT(sysfs_root.children),
    .sibling = LIST_HEAD_INIT(sysfs_root.sibling),
    .priv = nullptr,
};

// Returns the linked node or an error pointer, never null. The name is copied, but ns and priv are
// kept as plain pointers. Siblings must differ in name or namespace.
kernfs_node *node_new(kernfs_node *parent, const char *name, u32 type, const void *ns, void *priv)
{
	if (kernfs_find_child(parent, name, ns))
		return error_ptr<kernfs_node>(-EEXIST);
	kernfs_node *kn = static_cast<kernfs_node *>(kzalloc(sizeof(*kn), GFP_KERNEL));
	char *copy = kstrdup(name, GFP_KERNEL);
	// Either allocation may have failed; kfree accepts null, so one branch cleans up both.
	if (!kn || !copy) {
		kfree(kn);
		kfree(copy);
		return error_ptr<kernfs_node>(-ENOMEM);
	}
	kn->flags = type;
	refcount_set(&kn->count, 1);
	kn->name = copy;
	kn->ns = ns;
	kn->priv = priv;
	INIT_LIST_HEAD(&kn->children);
	kernfs_node_get_ref(parent);
	kn->parent = parent;
	list_add_tail(&kn->sibling, &parent->children);
	return kn;
}

/* Unlinks the node and everything below it, deepest first, without recursion. */
void node_remove(kernfs_node *kn)
{
	kernfs_node *cur = kn;
	for (;;) {
		// Goes down to a leaf, removes it and resumes at its parent. For a directory with children
		// b and c the order is b, c, then the directory itself.
		if (!list_empty(&cur->children)) {
			cur = list_first_entry(&cur->children, kernfs_node, sibling);
			continue;
		}
		// Read before the put, which may free cur. The parent stays valid while the walk is below
		// kn, since it still has its own existence reference.
		kernfs_node *up = cur->parent;
		list_del_init(&cur->sibling);
		bool done = cur == kn;
		kernfs_put(cur);
		if (done)
			return;
		cur = up;
	}
}

// An object without a parent, or whose parent has no directory, goes under the root.
kernfs_node *parent_dir(kobject *parent)
{
	return parent && parent->dir ? parent->dir : &sysfs_root;
}

} // namespace

extern "C" {

// Null is accepted, which lets kernfs_lookup_child_ns pass on a failed search unchanged.
void kernfs_node_get_ref(kernfs_node *kn)
{
	if (kn)
		refcount_inc(&kn->count);
}

void kernfs_put(kernfs_node *kn)
{
	// Freeing a node gives up its reference on the parent, which may free that one too, so the
	// loop climbs until a count stays above zero.
	while (kn && refcount_dec_and_test(&kn->count)) {
		kernfs_node *parent = kn->parent;
		WARN_ON(!list_empty(&kn->sibling) || !list_empty(&kn->children));
		kfree(kn->name);
		kfree(kn);
		kn = parent;
	}
}

// The mark belongs on a directory that has no children yet.
void kernfs_dir_mark_ns(kernfs_node *kn)
{
	WARN_ON((kn->flags & KERNFS_TYPE_MASK) != KERNFS_DIR || !list_empty(&kn->children));
	kn->flags |= KERNFS_NS;
}

// Takes no reference: the result is valid only while the node stays in the tree.
kernfs_node *kernfs_find_child(kernfs_node *parent, const char *name, const void *ns)
{
	kernfs_node *kn;
	list_for_each_entry(kn, &parent->children, sibling)
	{
		if (kn->ns == ns && !strcmp(kn->name, name))
			return kn;
	}
	return nullptr;
}

// The caller owns a reference on the node found and gives it back with kernfs_put.
kernfs_node *kernfs_lookup_child_ns(kernfs_node *parent, const char *name, const void *ns)
{
	kernfs_node *kn = kernfs_find_child(parent, name, ns);
	kernfs_node_get_ref(kn);
	return kn;
}

kernfs_node *sysfs_root_node()
{
	return &sysfs_root;
}

int sysfs_create_object_dir(kobject *kobj, const void *ns)
{
	kernfs_node *kn = node_new(parent_dir(kobj->parent), kobj->name, KERNFS_DIR, ns, kobj);
	if (is_error_ptr(kn))
		return int(ptr_error(kn));
	// Set only on success. The pointer stands for the existence reference and takes no further
	// one.
	kobj->dir = kn;
	return 0;
}

void sysfs_remove_object_dir(kobject *kobj)
{
	kernfs_node *kn = kobj->dir;
	// Cleared first, so the object no longer points at a node being removed. Groups and files
	// below go with it.
	kobj->dir = nullptr;
	if (kn)
		node_remove(kn);
}

int sysfs_rename_object_dir(kobject *kobj, const char *new_name, const void *ns)
{
	kernfs_node *kn = kobj->dir;
	kernfs_node *other = kernfs_find_child(kn->parent, new_name, ns);
	// Finding the node itself is no conflict: only its namespace may be changing.
	if (other && other != kn)
		return -EEXIST;
	// Copied before the old name is freed, so a failed allocation leaves the node as it was.
	char *copy = kstrdup(new_name, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	kfree(kn->name);
	kn->name = copy;
	kn->ns = ns;
	return 0;
}

int sysfs_move_object_dir(kobject *kobj, kobject *new_parent, const void *ns)
{
	kernfs_node *kn = kobj->dir;
	// Without a new parent the object goes under its set, and without a set under the root.
	if (!new_parent && kobj->set)
		new_parent = &kobj->set->kobj;
	kernfs_node *to = parent_dir(new_parent);
	kernfs_node *other = kernfs_find_child(to, kn->name, ns);
	if (other && other != kn)
		return -EEXIST;
	kernfs_node *from = kn->parent;
	// The new parent is referenced before the old one is released, so a move within one directory
	// never lowers its count in between.
	kernfs_node_get_ref(to);
	list_del(&kn->sibling);
	list_add_tail(&kn->sibling, &to->children);
	kn->parent = to;
	kn->ns = ns;
	kernfs_put(from);
	return 0;
}

int sysfs_create_group_list(kobject *kobj, const sysfs_attribute_group *const *groups)
{
	if (!groups)
		return 0;
	for (unsigned i = 0; groups[i]; i++) {
		const sysfs_attribute_group *g = groups[i];
		kernfs_node *kn = node_new(kobj->dir, g->name ? g->name : "", KERNFS_GROUP, nullptr,
					   const_cast<sysfs_attribute_group *>(g));
		if (is_error_ptr(kn)) {
			// Undoes the groups already added, newest first: if groups[2] fails, 1 and then 0 are
			// removed. The failed one itself left no node.
			while (i-- > 0) {
				const sysfs_attribute_group *const one[] = {groups[i], nullptr};
				sysfs_remove_group_list(kobj, one);
			}
			return int(ptr_error(kn));
		}
	}
	return 0;
}

int sysfs_add_bin_file(kobject *kobj, const sysfs_bin_attribute *attr)
{
	if (!kobj || !kobj->dir || !attr)
		return -EINVAL;
	kernfs_node *kn = node_new(kobj->dir, attr->attr.name, KERNFS_FILE, nullptr,
				   const_cast<sysfs_bin_attribute *>(attr));
	return is_error_ptr(kn) ? int(ptr_error(kn)) : 0;
}

void sysfs_drop_bin_file(kobject *kobj, const sysfs_bin_attribute *attr)
{
	if (!kobj || !kobj->dir)
		return;
	kernfs_node *kn = kernfs_find_child(kobj->dir, attr->attr.name, nullptr);
	// The type is checked because a group or directory could bear the same name.
	if (kn && (kn->flags & KERNFS_TYPE_MASK) == KERNFS_FILE)
		node_remove(kn);
}

void sysfs_remove_group_list(kobject *kobj, const sysfs_attribute_group *const *groups)
{
	if (!groups || !kobj->dir)
		return;
	for (unsigned i = 0; groups[i]; i++) {
		kernfs_node *kn, *next;
		list_for_each_entry_safe(kn, next, &kobj->dir->children, sibling)
		{
			// Groups are matched by their address, not by name. One that was never added is passed
			// over.
			if ((kn->flags & KERNFS_TYPE_MASK) == KERNFS_GROUP &&
			    kn->priv == groups[i]) {
				node_remove(kn);
				break;
			}
		}
	}
}
}
