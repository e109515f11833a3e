/*
 * Named objects and sets: life (init, name, add, rename, move, delete and
 * the last release, which walks up the parent chain in a loop rather than
 * by recursion), set membership, the plain object and set types, the
 * generic attribute dispatch, and the registry of namespace types. The
 * sets' lock is empty on this uniprocessor: membership changes run with
 * preemption disabled.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernfs.h>
#include <norva/kobject.h>
#include <norva/mm_helpers.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>

namespace
{

// Indexed by namespace type; a null slot means nothing is registered. Registration fills just the
// network slot, and the entries stay owned by whoever registered them.
const kobject_namespace_type_ops *kobj_ns_type_table[KOBJ_NS_TYPES];

void kobj_set_join(kobject *kobj)
{
	// Each member holds a reference on its set, so the set cannot be released while it has
	// members.
	kobject_get(&kobj->set->kobj);
	preempt_disable();
	list_add_tail(&kobj->entry, &kobj->set->members);
	preempt_enable();
}

void kobj_set_leave(kobject *kobj)
{
	preempt_disable();
	// Leaves the entry pointing to itself, so list_empty() on it is true afterwards. The set's
	// reference goes last, as that put may release the set.
	list_del_init(&kobj->entry);
	preempt_enable();
	kobject_put(&kobj->set->kobj);
}

/* Removes the object from the settings tree and its set. */
void kobject_unlink_sysfs(kobject *kobj)
{
	if (kobj->type)
		sysfs_remove_group_list(kobj, kobj->type->default_groups);
	// The removal is announced only if the addition was and no removal has gone out yet. It
	// happens before the directory and the parent link go, while the object's full path can still
	// be built.
	if ((kobj->state & KOBJ_ADD_SENT) && !(kobj->state & KOBJ_REMOVE_SENT))
		(void)kobject_uevent(kobj, KOBJ_REMOVE);
	// The node is remembered before the directory is removed, so that the extra reference from
	// create_dir can be given back afterwards.
	kernfs_node *kn = kobj->dir;
	sysfs_remove_object_dir(kobj);
	kernfs_put(kn);
	kobj->state &= u8(~KOBJ_IN_SYSFS);
	if (kobj->set)
		kobj_set_leave(kobj);
	// The link is cleared without a put. The caller must have saved the parent beforehand and
	// drops that reference itself, as kobject_put and kobject_del do.
	kobj->parent = nullptr;
}

int create_dir(kobject *kobj)
{
	// The tag is null unless the parent's type keeps its children apart by namespace.
	int err = sysfs_make_object_dir(kobj, kobject_ns_tag(kobj));
	if (err)
		return err;
	if (kobj->type) {
		err = sysfs_create_group_list(kobj, kobj->type->default_groups);
		if (err) {
			// Takes the directory away again, so that on failure the caller has only the set and
			// parent references to undo.
			sysfs_remove_object_dir(kobj);
			return err;
		}
	}
	// Keeps the node alive for the object until kobject_unlink_sysfs puts it.
	kernfs_node_get_ref(kobj->dir);
	// An object whose children are tagged gets its directory marked at once, before this function
	// returns and children can be added under it. The network type must already be registered.
	if (const kobject_namespace_type_ops *ops = kobject_child_ns_type(kobj)) {
		BUG_ON(ops->type != KOBJ_NS_TYPE_NET);
		BUG_ON(!kobj_ns_type_present(KOBJ_NS_TYPE_NET));
		kobj->dir->flags |= KERNFS_NS;
	}
	return 0;
}

/* The "DEVPATH_OLD=" variable of a move event, with the path it was built from. */
char *devpath_old_var(const kobject *kobj, char **path)
{
	*path = kobject_build_path(kobj, GFP_KERNEL);
	if (!*path)
		return nullptr;
	// "DEVPATH_OLD=" is 12 characters and the ending zero one more, so path length + 15 is enough.
	// The caller frees both strings, and the path is handed over even when this second allocation
	// fails.
	size_t size = strlen(*path) + 15;
	char *var = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	if (var)
		snprintf(var, size, "DEVPATH_OLD=%s", *path);
	return var;
}

void kobject_plain_release(kobject *kobj)
{
	kfree(kobj);
}

void kset_plain_release(kobject *kobj)
{
	// The object is embedded in its set, so the enclosing set is what was allocated and must be
	// freed.
	kfree(kset_of(kobj));
}

ssize_t kobject_attr_show_call(kobject *kobj, sysfs_attribute *attr, char *buf)
{
	// Steps from the embedded generic attribute to the kobject_attribute around it. Attributes
	// served by kobj_sysfs_ops must therefore be embedded in that type.
	kobject_attribute *ka = record_of(attr, kobject_attribute, attr);
	return ka->show ? ka->show(kobj, ka, buf) : -EIO;
}

ssize_t kobject_attr_store_call(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count)
{
	kobject_attribute *ka = record_of(attr, kobject_attribute, attr);
	return ka->store ? ka->store(kobj, ka, buf, count) : -EIO;
}

} // namespace

extern "C" {

constinit const sysfs_show_store_ops kobj_sysfs_ops = {
    .show = kobject_attr_show_call,
    .store = kobject_attr_store_call,
};

constinit const ktype kobject_plain_type = {
    .release = kobject_plain_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .ns_tag = nullptr,
    .owner_ids = nullptr,
};

// A set made by kset_create_and_add is freed on its last put and takes its owner from its parent.
constinit const ktype kset_plain_type = {
    .release = kset_plain_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .ns_tag = nullptr,
    .owner_ids = kset_owner_ids,
};

kobject *kernel_kobj;
kobject *fs_kobj;

void kobject_init(kobject *kobj, const ktype *type)
{
	const char *err;
	if (!kobj) {
		err = "invalid kobject pointer!";
		goto error;
	}
	if (!type) {
		err = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	// Reads the state before anything is set, so fresh objects must come from zeroed memory. A
	// second init is reported but still goes through, and references counted so far are forgotten.
	if (kobj->state & KOBJ_INITIALISED) {
		pr_err("kobject: kobject (%p): tried to init an initialized object, something is "
		       "seriously wrong.\n",
		       kobj);
		dump_stack();
	}
	refcount_set(&kobj->count, 1);
	kobj->type = type;
	INIT_LIST_HEAD(&kobj->entry);
	// Event suppression chosen before the init survives; the other state bits are cleared.
	kobj->state = u8((kobj->state & KOBJ_UEVENT_SUPPRESS) | KOBJ_INITIALISED);
	return;
error:
	pr_err("kobject: kobject (%p): %s\n", kobj, err);
	dump_stack();
}

int kobject_set_name_va(kobject *kobj, const char *fmt, va_list ap)
{
	// Without a format the name given earlier is kept, which lets a caller name an object first
	// and add it later.
	if (kobj->name && !fmt)
		return 0;
	const char *s = kvasprintf_const(GFP_KERNEL, fmt, ap);
	if (!s)
		return -ENOMEM;
	// A slash would look like a directory level in a path, so "x/y" becomes "x!y". The text is
	// copied first because the formatted string may be constant memory that cannot be written to.
	if (strchr(s, '/')) {
		char *t = kstrdup(s, GFP_KERNEL);
		kfree_const(s);
		if (!t)
			return -ENOMEM;
		for (char *p = t; (p = strchr(p, '/'));)
			*p = '!';
		s = t;
	}
	// The old name is freed once the new one is ready, so a failed allocation leaves the object
	// with its old name.
	kfree_const(kobj->name);
	kobj->name = s;
	return 0;
}

int kobject_set_name(kobject *kobj, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int err = kobject_set_name_va(kobj, fmt, ap);
	va_end(ap);
	return err;
}

int kobject_add_internal(kobject *kobj)
{
	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}

	// The object holds a reference on its parent. In a set with no parent given, the set's object
	// becomes the parent and is referenced twice: here, and again by kobj_set_join.
	kobject *parent = kobject_get(kobj->parent);
	if (kobj->set) {
		if (!parent)
			parent = kobject_get(&kobj->set->kobj);
		kobj_set_join(kobj);
		kobj->parent = parent;
	}

	int err = create_dir(kobj);
	if (err) {
		// Undoes the steps above, so a failed add leaves the object outside the set and without a
		// parent. The caller still holds its own reference and the name stays.
		if (kobj->set)
			kobj_set_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
		if (err == -EEXIST)
			pr_err("kobject: %s failed for %s with -EEXIST, don't try to register "
			       "things with the same name in the same directory.\n",
			       "kobject_add_internal", kobject_name(kobj));
		else
			pr_err("kobject: %s failed for %s (error: %d parent: %s)\n",
			       "kobject_add_internal", kobject_name(kobj), err,
			       parent ? kobject_name(parent) : "'none'");
		return err;
	}
	// Marks that there is something to unlink. Without this bit the last kobject_put skips the
	// tree, the set and the parent.
	kobj->state |= KOBJ_IN_SYSFS;
	return 0;
}

__printf(3, 0) static int kobject_add_va(kobject *kobj, kobject *parent, const char *fmt,
					 va_list ap)
{
	int err = kobject_set_name_va(kobj, fmt, ap);
	if (err) {
		pr_err("kobject: can not set name properly!\n");
		return err;
	}
	// Stored without a reference; kobject_add_internal takes it.
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...)
{
	if (!kobj)
		return -EINVAL;
	// Adding does not initialise: an object that skipped kobject_init has no valid count or type.
	if (!(kobj->state & KOBJ_INITIALISED)) {
		pr_err("kobject: kobject '%s' (%p): tried to add an uninitialized object, "
		       "something is seriously wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack();
		return -EINVAL;
	}
	va_list ap;
	va_start(ap, fmt);
	int err = kobject_add_va(kobj, parent, fmt, ap);
	va_end(ap);
	return err;
}

// After a failure the object is still initialised with a count of 1, so the caller gets rid of it
// with kobject_put, which also frees the name.
int kobject_init_and_add(kobject *kobj, const ktype *type, kobject *parent, const char *fmt, ...)
{
	kobject_init(kobj, type);
	va_list ap;
	va_start(ap, fmt);
	int err = kobject_add_va(kobj, parent, fmt, ap);
	va_end(ap);
	return err;
}

kobject *kobject_create_and_add(const char *name, kobject *parent)
{
	kobject *kobj = static_cast<kobject *>(kzalloc(sizeof(*kobj), GFP_KERNEL));
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &kobject_plain_type);
	int err = kobject_add(kobj, parent, "%s", name);
	if (err) {
		pr_warn("kobject: %s: kobject_add error: %d\n", "kobject_create_and_add", err);
		// A put rather than kfree: the release frees the object and the put frees its name.
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}

// Passes null through and returns its argument, so calls can be nested in assignments. The caller
// must already know the object is alive; otherwise use kobject_get_if_live.
kobject *kobject_get(kobject *kobj)
{
	if (kobj) {
		WARN(!(kobj->state & KOBJ_INITIALISED),
		     "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
		     kobject_name(kobj), kobj);
		refcount_inc(&kobj->count);
	}
	return kobj;
}

kobject *kobject_get_if_live(kobject *kobj)
{
	// The count is raised only if it is not zero, so an object whose last reference has gone is
	// never brought back.
	if (!kobj || !refcount_inc_not_zero(&kobj->count))
		return nullptr;
	return kobj;
}

void kobject_put(kobject *kobj)
{
	while (kobj) {
		WARN(!(kobj->state & KOBJ_INITIALISED),
		     "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
		     kobject_name(kobj), kobj);
		if (!refcount_dec_and_test(&kobj->count))
			return;

		// Type and name are saved because the release callback may free the object. The name is
		// freed after the callback, which may still read it.
		const ktype *type = kobj->type;
		const char *name = kobj->name;
		kobject *parent = nullptr;
		// An object already taken out by kobject_del has given its parent reference back, so the
		// parent stays null here and the loop ends.
		if (kobj->state & KOBJ_IN_SYSFS) {
			parent = kobj->parent;
			kobject_unlink_sysfs(kobj);
		}
		if (type && type->release)
			type->release(kobj);
		kfree_const(name);
		// The next turn drops the child's reference on its parent. For a chain a, b, c held only
		// through c, one put releases c, then b, then a.
		kobj = parent;
	}
}

void kobject_del(kobject *kobj)
{
	if (!kobj)
		return;
	// Read first because the unlink clears it. The object itself survives with the caller's
	// reference, and its later last put finds nothing left to unlink.
	kobject *parent = kobj->parent;
	kobject_unlink_sysfs(kobj);
	kobject_put(parent);
}

int kobject_rename(kobject *kobj, const char *new_name)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	// An object that was never added, or has been taken out again, cannot be renamed.
	if (!kobj->parent) {
		kobject_put(kobj);
		return -EINVAL;
	}

	int err = -ENOMEM;
	char *path = nullptr;
	// Built before the rename, while the path still holds the old name.
	char *var = devpath_old_var(kobj, &path);
	const char *name = var ? kstrdup_const(new_name, GFP_KERNEL) : nullptr;
	if (name) {
		err = sysfs_rename_object_dir(kobj, name, kobject_ns_tag(kobj));
		if (!err) {
			const char *old = kobj->name;
			kobj->name = name;
			// The names trade places, so the single free below releases the old name after success
			// and the unused new one after failure.
			name = old;
			char *envp[] = {var, nullptr};
			(void)kobject_uevent_env(kobj, KOBJ_MOVE, envp);
		}
	}
	kfree_const(name);
	kfree(var);
	kfree(path);
	kobject_put(kobj);
	return err;
}

int kobject_reparent(kobject *kobj, kobject *new_parent)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	// Same fallback as when adding: a set member without a parent goes directly under its set.
	if (!new_parent && kobj->set)
		new_parent = kobject_get(&kobj->set->kobj);

	int err = -ENOMEM;
	char *path = nullptr;
	char *var = devpath_old_var(kobj, &path);
	if (var) {
		err = sysfs_move_object_dir(kobj, new_parent, kobject_ns_tag(kobj));
		if (!err) {
			kobject *old = kobj->parent;
			kobj->parent = new_parent;
			// The reference now belongs to the object, so the put at the end does nothing. After a
			// failure the variable is still set and that put gives the reference back.
			new_parent = nullptr;
			kobject_put(old);
			char *envp[] = {var, nullptr};
			(void)kobject_uevent_env(kobj, KOBJ_MOVE, envp);
		}
	}
	kobject_put(new_parent);
	kobject_put(kobj);
	kfree(var);
	kfree(path);
	return err;
}

// Returns a string the caller frees, or null when memory runs out or an object on the way up has
// no name. The parent links must stay valid during the walk.
char *kobject_build_path(const kobject *kobj, gfp_mask gfp)
{
	for (;;) {
		// One for the ending zero, then each name plus its slash: "/a/b" needs 1 + 2 + 2 = 5
		// bytes.
		int len = 1;
		for (const kobject *k = kobj; k; k = k->parent) {
			if (!k->name)
				return nullptr;
			len += int(strlen(k->name)) + 1;
		}
		char *path = static_cast<char *>(kzalloc(size_t(len), gfp));
		if (!path)
			return nullptr;
		// Filled from the back, since the walk goes from the object to the root. With "/a/b", "b"
		// lands at 3, its slash at 2, "a" at 1 and the last slash at 0.
		int left = len - 1;
		bool changed = false;
		for (const kobject *k = kobj; k; k = k->parent) {
			int n = int(strlen(k->name));
			left -= n;
			// No room is left for the slash before this name, so a name has grown since it was
			// measured. Stopping here keeps the copy from running past the front of the buffer.
			if (left <= 0) {
				changed = true;
				break;
			}
			memcpy(path + left, k->name, size_t(n));
			path[--left] = '/';
		}
		if (!changed)
			return path;
		/* The names changed under the walk: measure again. */
		kfree(path);
	}
}

void kobject_owner_ids(const kobject *kobj, u32 *uid, u32 *gid)
{
	*uid = 0;
	*gid = 0;
	if (kobj->type && kobj->type->owner_ids)
		kobj->type->owner_ids(kobj, uid, gid);
}

void kset_owner_ids(const kobject *kobj, u32 *uid, u32 *gid)
{
	// Asks up the chain; without a parent the zeros written by kobject_owner_ids stand.
	if (kobj->parent)
		kobject_owner_ids(kobj->parent, uid, gid);
}

void kset_prepare(kset *set)
{
	refcount_set(&set->kobj.count, 1);
	INIT_LIST_HEAD(&set->kobj.entry);
	// Does for the embedded object what kobject_init does, except for the type, which the caller
	// must have set.
	set->kobj.state = u8((set->kobj.state & KOBJ_UEVENT_SUPPRESS) | KOBJ_INITIALISED);
	INIT_LIST_HEAD(&set->members);
}

int kset_register(kset *set)
{
	if (!set)
		return -EINVAL;
	if (!set->kobj.type) {
		pr_err("kobject: must have a ktype to be initialized properly!\n");
		return -EINVAL;
	}
	kset_prepare(set);
	int err = kobject_add_internal(&set->kobj);
	if (err) {
		// No release callback runs on this path, so the name is freed here and cleared against a
		// second free. The set's memory stays with the caller.
		kfree_const(set->kobj.name);
		set->kobj.name = nullptr;
		return err;
	}
	(void)kobject_uevent(&set->kobj, KOBJ_ADD);
	return 0;
}

kset *kset_create_and_add(const char *name, const kset_uevent_operations *ops, kobject *parent)
{
	kset *set = static_cast<kset *>(kzalloc(sizeof(*set), GFP_KERNEL));
	if (!set)
		return nullptr;
	if (kobject_set_name(&set->kobj, "%s", name)) {
		// Plain kfree is enough: no name was stored and no reference has been handed out. After a
		// failed kset_register it is enough too, as that has already freed the name.
		kfree(set);
		return nullptr;
	}
	set->uevent_ops = ops;
	set->kobj.parent = parent;
	set->kobj.type = &kset_plain_type;
	set->kobj.set = nullptr;
	if (kset_register(set)) {
		kfree(set);
		return nullptr;
	}
	return set;
}

void kset_unregister(kset *set)
{
	if (!set)
		return;
	// Takes the set out of the tree first, then drops the creator's reference. Members that remain
	// keep the set's memory alive until they leave.
	kobject_del(&set->kobj);
	kobject_put(&set->kobj);
}

kobject *kset_lookup_name(kset *set, const char *name)
{
	kobject *found = nullptr;
	preempt_disable();
	kobject *k;
	list_for_each_entry(k, &set->members, entry)
	{
		if (k->name && !strcmp(k->name, name)) {
			// The reference is taken while preemption is off, so the member cannot be freed
			// between the match and the count. The search stops at the first match even if that
			// one is dying, and the result is then null. The caller must put what it gets.
			found = kobject_get_if_live(k);
			break;
		}
	}
	preempt_enable();
	return found;
}

int kobj_ns_register_type(const kobject_namespace_type_ops *ops)
{
	if (ops->type != KOBJ_NS_TYPE_NET)
		return -EINVAL;
	int err = 0;
	preempt_disable();
	// The first registration wins; even the same operations are refused the second time.
	if (kobj_ns_type_table[KOBJ_NS_TYPE_NET])
		err = -EBUSY;
	else
		kobj_ns_type_table[KOBJ_NS_TYPE_NET] = ops;
	preempt_enable();
	return err;
}

bool kobj_ns_type_present(kobject_ns_type type)
{
	preempt_disable();
	bool present = type == KOBJ_NS_TYPE_NET && kobj_ns_type_table[KOBJ_NS_TYPE_NET];
	preempt_enable();
	return present;
}

const kobject_namespace_type_ops *kobject_child_ns_type(const kobject *kobj)
{
	if (kobj && kobj->type && kobj->type->child_ns_type)
		return kobj->type->child_ns_type(kobj);
	return nullptr;
}

const kobject_namespace_type_ops *kobject_ns_type_ops(const kobject *kobj)
{
	// Whether an object is tagged is decided by its parent's type, not its own.
	return kobject_child_ns_type(kobj->parent);
}

const void *kobject_ns_tag(const kobject *kobj)
{
	const kobject_namespace_type_ops *ops = kobject_ns_type_ops(kobj);
	// Both sides must agree: the parent's type asks for tags and the object's own type can supply
	// one.
	if (!ops || ops->type == KOBJ_NS_TYPE_NONE || !kobj->type->ns_tag)
		return nullptr;
	return kobj->type->ns_tag(kobj);
}

bool kobj_ns_may_mount(kobject_ns_type type)
{
	// With no operations registered for the type, mounting is allowed.
	bool may = true;
	preempt_disable();
	const kobject_namespace_type_ops *ops =
	    type == KOBJ_NS_TYPE_NET ? kobj_ns_type_table[KOBJ_NS_TYPE_NET] : nullptr;
	if (ops)
		may = ops->current_may_mount();
	preempt_enable();
	return may;
}

void *kobj_ns_take_current(kobject_ns_type type)
{
	// Null when nothing is registered for the type.
	void *tag = nullptr;
	preempt_disable();
	const kobject_namespace_type_ops *ops =
	    type == KOBJ_NS_TYPE_NET ? kobj_ns_type_table[KOBJ_NS_TYPE_NET] : nullptr;
	if (ops)
		tag = ops->grab_current_ns();
	preempt_enable();
	return tag;
}

void kobj_ns_release(kobject_ns_type type, void *tag)
{
	preempt_disable();
	const kobject_namespace_type_ops *ops =
	    type == KOBJ_NS_TYPE_NET ? kobj_ns_type_table[KOBJ_NS_TYPE_NET] : nullptr;
	// Dropping is optional for a type, so the callback may be missing.
	if (ops && ops->drop_ns)
		ops->drop_ns(tag);
	preempt_enable();
}
}
