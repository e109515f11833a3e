/*
 * The settings file system's directories, links, groups and ownership
 * changes over the node tree, its mount (one instance per network
 * namespace) and its start-up.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/kernfs.h>
#include <norva/kobject.h>
#include <norva/net_namespace.h>
#include <norva/nsproxy.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysfs.h>

#include "sysfs_internal.h"

constinit spinlock sysfs_symlink_target_lock = __SPIN_LOCK_UNLOCKED(sysfs_symlink_target_lock);

namespace
{

kernfs_hierarchy *sysfs_root;
kernfs_node *sysfs_root_kn;

const namespace_common *tag_of(const void *tag)
{
	return static_cast<const namespace_common *>(tag);
}

kernfs_node *parent_dir_of(kobject *parent)
{
	return parent ? parent->dir : sysfs_root_kn;
}

/* The object's directory node with a reference, read under the link-target lock. */
kernfs_node *target_dir_get(kobject *target)
{
	spin_lock(&sysfs_symlink_target_lock);
	kernfs_node *kn = target->dir;
	kernfs_node_get_ref(kn);
	spin_unlock(&sysfs_symlink_target_lock);
	return kn;
}

int link_in_dir(kernfs_node *parent, kobject *target, const char *name, bool warn)
{
	kernfs_node *target_kn = target_dir_get(target);
	if (!target_kn)
		return -ENOENT;
	kernfs_node *kn = kernfs_make_link(parent, name, target_kn);
	kernfs_put(target_kn);
	if (is_error_ptr(kn)) {
		if (warn && ptr_error(kn) == -EEXIST)
			sysfs_warn_dup(parent, name);
		return int(ptr_error(kn));
	}
	return 0;
}

void remove_group_files(kernfs_node *parent, const sysfs_attribute_group *grp)
{
	if (grp->attrs)
		for (unsigned i = 0; grp->attrs[i]; i++)
			(void)kernfs_remove_child_ns(parent, grp->attrs[i]->name, nullptr);
	if (grp->bin_attrs)
		for (unsigned i = 0; grp->bin_attrs[i]; i++)
			(void)kernfs_remove_child_ns(parent, grp->bin_attrs[i]->attr.name, nullptr);
}

/* A mode a group may give a file: 0664 and the kept-buffer bit, with a warning otherwise. */
u16 group_mode(const char *name, u16 mode)
{
	if (mode & ~(SYSFS_PREALLOC | 0664)) {
		WARN(1, "Attribute %s: Invalid permissions 0%o\n", name, mode);
		mode &= SYSFS_PREALLOC | 0664;
	}
	return mode;
}

int create_group_files(kernfs_node *parent, kobject *kobj, u32 uid, u32 gid,
		       const sysfs_attribute_group *grp, bool update)
{
	int err = 0;
	if (grp->attrs) {
		for (int i = 0; grp->attrs[i]; i++) {
			sysfs_attribute *a = grp->attrs[i];
			u16 mode = a->mode;
			if (update)
				(void)kernfs_remove_child_ns(parent, a->name, nullptr);
			if (grp->visible_mode) {
				mode = u16(grp->visible_mode(kobj, a, i) & ~SYSFS_GROUP_INVISIBLE);
				if (!mode)
					continue;
			}
			mode = group_mode(a->name, mode);
			err = sysfs_add_file_mode_ns(parent, a, mode, uid, gid, nullptr);
			if (err)
				goto fail;
		}
	}
	if (grp->bin_attrs) {
		for (int i = 0; grp->bin_attrs[i]; i++) {
			const sysfs_bin_attribute *b = grp->bin_attrs[i];
			u16 mode = b->attr.mode;
			size_t size = b->size;
			if (update)
				(void)kernfs_remove_child_ns(parent, b->attr.name, nullptr);
			if (grp->bin_visible_mode) {
				mode =
				    u16(grp->bin_visible_mode(kobj, b, i) & ~SYSFS_GROUP_INVISIBLE);
				if (!mode)
					continue;
			}
			if (grp->bin_size_of)
				size = grp->bin_size_of(kobj, b, i);
			mode = group_mode(b->attr.name, mode);
			err = sysfs_add_bin_file_mode_ns(parent, b, mode, size, uid, gid, nullptr);
			if (err)
				goto fail;
		}
	}
	return 0;
fail:
	remove_group_files(parent, grp);
	return err;
}

bool group_invisible(kobject *kobj, const sysfs_attribute_group *grp)
{
	u16 mode = 0;
	if (grp->attrs && grp->attrs[0] && grp->visible_mode)
		mode = grp->visible_mode(kobj, grp->attrs[0], 0);
	else if (grp->bin_attrs && grp->bin_attrs[0] && grp->bin_visible_mode)
		mode = grp->bin_visible_mode(kobj, grp->bin_attrs[0], 0);
	return mode & SYSFS_GROUP_INVISIBLE;
}

int internal_create_group(kobject *kobj, bool update, const sysfs_attribute_group *grp)
{
	if (WARN_ON(!kobj || (!update && !kobj->dir)))
		return -EINVAL;
	if (!kobj->dir)
		return -EINVAL;
	if (!grp->attrs && !grp->bin_attrs)
		return 0;
	u32 uid, gid;
	kobject_owner_ids(kobj, &uid, &gid);
	kernfs_node *kn;
	if (grp->name) {
		bool hidden = group_invisible(kobj, grp);
		if (update) {
			kn = kernfs_lookup_child_ns(kobj->dir, grp->name, nullptr);
			if (kn && hidden) {
				kernfs_put(kn);
				sysfs_remove_group(kobj, grp);
				return 0;
			}
			if (!kn && hidden)
				return 0;
			if (!kn)
				update = false;
		}
		if (!update) {
			if (hidden)
				return 0;
			kn = kernfs_make_dir(kobj->dir, grp->name, 0755, uid, gid, kobj, nullptr);
			if (is_error_ptr(kn)) {
				if (ptr_error(kn) == -EEXIST)
					sysfs_warn_dup(kobj->dir, grp->name);
				return int(ptr_error(kn));
			}
			kernfs_node_get_ref(kn);
		}
	} else {
		kn = kobj->dir;
		kernfs_node_get_ref(kn);
	}
	int err = create_group_files(kn, kobj, uid, gid, grp, update);
	if (err && grp->name && !update)
		kernfs_remove_subtree(kn);
	kernfs_put(kn);
	return err;
}

int group_list_apply(kobject *kobj, const sysfs_attribute_group *const *groups, bool update)
{
	if (!groups)
		return 0;
	for (unsigned i = 0; groups[i]; i++) {
		int err = internal_create_group(kobj, update, groups[i]);
		if (err) {
			while (i-- > 0)
				sysfs_remove_group(kobj, groups[i]);
			return err;
		}
	}
	return 0;
}

int node_set_owner(kernfs_node *kn, u32 uid, u32 gid)
{
	return kernfs_node_set_attrs(kn, KERNFS_ATTR_UID | KERNFS_ATTR_GID, uid, gid, 0, nullptr,
				     nullptr, nullptr);
}

int child_set_owner(kernfs_node *parent, const char *name, u32 uid, u32 gid)
{
	kernfs_node *kn = kernfs_lookup_child_ns(parent, name, nullptr);
	if (!kn)
		return -ENOENT;
	int err = node_set_owner(kn, uid, gid);
	kernfs_put(kn);
	return err;
}

int group_owner_change(kobject *kobj, kernfs_node *parent, const sysfs_attribute_group *grp,
		       u32 uid, u32 gid)
{
	if (grp->attrs)
		for (int i = 0; grp->attrs[i]; i++) {
			u16 mode =
			    grp->visible_mode ? grp->visible_mode(kobj, grp->attrs[i], i) : 1;
			if (mode & SYSFS_GROUP_INVISIBLE)
				break;
			if (!mode)
				continue;
			if (int err = child_set_owner(parent, grp->attrs[i]->name, uid, gid))
				return err;
		}
	if (grp->bin_attrs)
		for (int i = 0; grp->bin_attrs[i]; i++) {
			u16 mode = grp->bin_visible_mode
				       ? grp->bin_visible_mode(kobj, grp->bin_attrs[i], i)
				       : 1;
			if (mode & SYSFS_GROUP_INVISIBLE)
				break;
			if (!mode)
				continue;
			if (int err =
				child_set_owner(parent, grp->bin_attrs[i]->attr.name, uid, gid))
				return err;
		}
	return 0;
}

/* The caller's network namespace as a tag; initial namespaces are not counted. */
const namespace_common *current_net_tag(void)
{
	net_namespace *net = current->nsproxy ? current->nsproxy->net_ns : &init_net;
	if (!net)
		return nullptr;
	if (net != &init_net)
		refcount_inc(&net->ns.ref_count);
	return &net->ns;
}

void net_tag_put(const namespace_common *tag)
{
	if (tag && tag != &init_net.ns)
		net_namespace_put(
		    record_of(const_cast<namespace_common *>(tag), net_namespace, ns));
}

void sysfs_fs_context_free(fs_context *fc)
{
	auto *ctx = static_cast<kernfs_mount_context *>(fc->fs_private);
	if (ctx) {
		net_tag_put(ctx->ns_tag);
		kfree(ctx);
		fc->fs_private = nullptr;
	}
	kernfs_instance_context_free(fc);
}

int sysfs_get_tree(fs_context *fc)
{
	return kernfs_instance_get_tree(fc);
}

constexpr fs_context_callbacks sysfs_context_ops = {
    .free = sysfs_fs_context_free,
    .get_tree = sysfs_get_tree,
};

int sysfs_context_init(fs_context *fc)
{
	if (!(fc->sb_flags & SB_F_KERNEL_MOUNT) && !kobj_ns_may_mount(KOBJ_NS_TYPE_NET))
		return -EPERM;
	auto *ctx =
	    static_cast<kernfs_mount_context *>(kzalloc(sizeof(kernfs_mount_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->hierarchy = sysfs_root;
	ctx->magic = SYSFS_MAGIC;
	ctx->ns_tag = current_net_tag();
	if (ctx->ns_tag) {
		net_namespace *net =
		    record_of(const_cast<namespace_common *>(ctx->ns_tag), net_namespace, ns);
		if (net->user_ns)
			fc->user_ns = net->user_ns;
	}
	fc->fs_private = ctx;
	fc->ops = &sysfs_context_ops;
	fc->global = true;
	return 0;
}

void sysfs_kill_sb(super_block *sb)
{
	const namespace_common *tag = kernfs_instance_tag(sb);
	kernfs_instance_kill(sb);
	net_tag_put(tag);
}

} // namespace

fs_type sysfs_fs_type = {.name = "sysfs",
			 .flags = FS_TYPE_USERNS_MOUNT | FS_TYPE_USERNS_VISIBLE,
			 .context_init = sysfs_context_init,
			 .parameters = nullptr,
			 .super_kill = sysfs_kill_sb};

extern "C" {

kernfs_node *sysfs_root_node()
{
	return sysfs_root_kn;
}

int sysfs_make_object_dir(kobject *kobj, const void *tag)
{
	if (WARN_ON(!kobj))
		return -EINVAL;
	kernfs_node *parent = parent_dir_of(kobj->parent);
	if (!parent)
		return -ENOENT;
	u32 uid, gid;
	kobject_owner_ids(kobj, &uid, &gid);
	kernfs_node *kn =
	    kernfs_make_dir(parent, kobject_name(kobj), 0755, uid, gid, kobj, tag_of(tag));
	if (is_error_ptr(kn)) {
		if (ptr_error(kn) == -EEXIST)
			sysfs_warn_dup(parent, kobject_name(kobj));
		return int(ptr_error(kn));
	}
	kobj->dir = kn;
	return 0;
}

void sysfs_remove_object_dir(kobject *kobj)
{
	spin_lock(&sysfs_symlink_target_lock);
	kernfs_node *kn = kobj->dir;
	kobj->dir = nullptr;
	spin_unlock(&sysfs_symlink_target_lock);
	if (kn) {
		WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
		kernfs_remove_subtree(kn);
	}
}

int sysfs_rename_object_dir(kobject *kobj, const char *new_name, const void *tag)
{
	kernfs_node *kn = kobj->dir;
	return kernfs_move_ns(kn, kn->parent, new_name, tag_of(tag));
}

int sysfs_move_object_dir(kobject *kobj, kobject *new_parent, const void *tag)
{
	kernfs_node *kn = kobj->dir;
	if (!new_parent && kobj->set)
		new_parent = &kobj->set->kobj;
	kernfs_node *to = parent_dir_of(new_parent);
	return kernfs_move_ns(kn, to, nullptr, tag_of(tag));
}

int sysfs_create_mount_point(kobject *parent, const char *name)
{
	kernfs_node *kn = kernfs_make_empty_dir(parent->dir, name);
	if (is_error_ptr(kn)) {
		if (ptr_error(kn) == -EEXIST)
			sysfs_warn_dup(parent->dir, name);
		return int(ptr_error(kn));
	}
	return 0;
}

void sysfs_remove_mount_point(kobject *parent, const char *name)
{
	(void)kernfs_remove_child_ns(parent->dir, name, nullptr);
}

int sysfs_create_link(kobject *kobj, kobject *target, const char *name)
{
	kernfs_node *parent = kobj ? kobj->dir : sysfs_root_kn;
	if (!parent)
		return -EFAULT;
	return link_in_dir(parent, target, name, true);
}

int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name)
{
	kernfs_node *parent = kobj ? kobj->dir : sysfs_root_kn;
	if (!parent)
		return -EFAULT;
	return link_in_dir(parent, target, name, false);
}

void sysfs_remove_link(kobject *kobj, const char *name)
{
	kernfs_node *parent = kobj ? kobj->dir : sysfs_root_kn;
	(void)kernfs_remove_child_ns(parent, name, nullptr);
}

void sysfs_remove_tagged_link(kobject *kobj, kobject *target, const char *name)
{
	const namespace_common *tag = nullptr;
	if (kernfs_ns_enabled(kobj->dir)) {
		spin_lock(&sysfs_symlink_target_lock);
		if (target->dir)
			tag = target->dir->ns_tag;
		spin_unlock(&sysfs_symlink_target_lock);
	}
	(void)kernfs_remove_child_ns(kobj->dir, name, tag);
}

int sysfs_rename_object_link(kobject *kobj, kobject *target, const char *old_name,
			     const char *new_name, const void *new_tag)
{
	kernfs_node *parent = kobj ? kobj->dir : sysfs_root_kn;
	const namespace_common *old_tag = nullptr;
	if (kernfs_ns_enabled(parent))
		old_tag = target->dir ? target->dir->ns_tag : nullptr;
	kernfs_node *kn = kernfs_lookup_child_ns(parent, old_name, old_tag);
	if (!kn)
		return -ENOENT;
	int err = -EINVAL;
	if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.link_target->owner_data == target)
		err = kernfs_move_ns(kn, parent, new_name, tag_of(new_tag));
	kernfs_put(kn);
	return err;
}

int sysfs_link_to_entry(kobject *kobj, kobject *target, const char *target_name,
			const char *link_name)
{
	kernfs_node *dir = target_dir_get(target);
	if (!dir)
		return -ENOENT;
	kernfs_node *entry = kernfs_lookup_child_ns(dir, target_name, nullptr);
	kernfs_put(dir);
	if (!entry)
		return -ENOENT;
	if (!link_name)
		link_name = entry->name;
	kernfs_node *kn = kernfs_make_link(kobj->dir, link_name, entry);
	kernfs_put(entry);
	if (is_error_ptr(kn)) {
		if (ptr_error(kn) == -EEXIST)
			sysfs_warn_dup(kobj->dir, link_name);
		return int(ptr_error(kn));
	}
	return 0;
}

int sysfs_create_group(kobject *kobj, const sysfs_attribute_group *grp)
{
	return internal_create_group(kobj, false, grp);
}

int sysfs_update_group(kobject *kobj, const sysfs_attribute_group *grp)
{
	return internal_create_group(kobj, true, grp);
}

void sysfs_remove_group(kobject *kobj, const sysfs_attribute_group *grp)
{
	kernfs_node *parent = kobj->dir;
	if (!parent)
		return;
	kernfs_node *kn;
	if (grp->name) {
		kn = kernfs_lookup_child_ns(parent, grp->name, nullptr);
		if (!kn)
			return;
	} else {
		kn = parent;
		kernfs_node_get_ref(kn);
	}
	remove_group_files(kn, grp);
	if (grp->name)
		kernfs_remove_subtree(kn);
	kernfs_put(kn);
}

int sysfs_create_group_list(kobject *kobj, const sysfs_attribute_group *const *groups)
{
	return group_list_apply(kobj, groups, false);
}

int sysfs_update_group_list(kobject *kobj, const sysfs_attribute_group *const *groups)
{
	return group_list_apply(kobj, groups, true);
}

void sysfs_remove_group_list(kobject *kobj, const sysfs_attribute_group *const *groups)
{
	if (!groups)
		return;
	for (unsigned i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

int sysfs_merge_group(kobject *kobj, const sysfs_attribute_group *grp)
{
	kernfs_node *parent = kernfs_lookup_child_ns(kobj->dir, grp->name, nullptr);
	if (!parent)
		return -ENOENT;
	u32 uid, gid;
	kobject_owner_ids(kobj, &uid, &gid);
	int err = 0;
	unsigned i = 0;
	for (; grp->attrs && grp->attrs[i] && !err; i++)
		err = sysfs_add_file_mode_ns(parent, grp->attrs[i], grp->attrs[i]->mode, uid, gid,
					     nullptr);
	if (err)
		for (unsigned j = i - 1; j-- > 0;)
			(void)kernfs_remove_child_ns(parent, grp->attrs[j]->name, nullptr);
	kernfs_put(parent);
	return err;
}

void sysfs_unmerge_group(kobject *kobj, const sysfs_attribute_group *grp)
{
	kernfs_node *parent = kernfs_lookup_child_ns(kobj->dir, grp->name, nullptr);
	if (!parent)
		return;
	for (unsigned i = 0; grp->attrs && grp->attrs[i]; i++)
		(void)kernfs_remove_child_ns(parent, grp->attrs[i]->name, nullptr);
	kernfs_put(parent);
}

int sysfs_file_set_owner(kobject *kobj, const char *name, u32 uid, u32 gid)
{
	if (!kobj->dir)
		return -EINVAL;
	return child_set_owner(kobj->dir, name, uid, gid);
}

int sysfs_link_set_owner(kobject *kobj, kobject *target, const char *name, u32 uid, u32 gid)
{
	if (!kobj->dir)
		return -EINVAL;
	kernfs_node *kn = kernfs_lookup_child_ns(kobj->dir, name, nullptr);
	if (!kn)
		return -ENOENT;
	int err = -EINVAL;
	if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.link_target == target->dir)
		err = node_set_owner(kn, uid, gid);
	kernfs_put(kn);
	return err;
}

int sysfs_group_set_owner(kobject *kobj, const sysfs_attribute_group *grp, u32 uid, u32 gid)
{
	if (!kobj->dir)
		return -EINVAL;
	kernfs_node *parent = kobj->dir;
	if (grp->name) {
		parent = kernfs_lookup_child_ns(kobj->dir, grp->name, nullptr);
		if (!parent)
			return -ENOENT;
	} else {
		kernfs_node_get_ref(parent);
	}
	int err = grp->name ? node_set_owner(parent, uid, gid) : 0;
	if (!err)
		err = group_owner_change(kobj, parent, grp, uid, gid);
	kernfs_put(parent);
	return err;
}

int sysfs_groups_set_owner(kobject *kobj, const sysfs_attribute_group *const *groups, u32 uid,
			   u32 gid)
{
	if (!kobj->dir)
		return -EINVAL;
	for (unsigned i = 0; groups && groups[i]; i++)
		if (int err = sysfs_group_set_owner(kobj, groups[i], uid, gid))
			return err;
	return 0;
}

int sysfs_kobject_change_owner(kobject *kobj, u32 uid, u32 gid)
{
	if (!kobj->dir)
		return -EINVAL;
	if (int err = node_set_owner(kobj->dir, uid, gid))
		return err;
	if (kobj->type && kobj->type->default_groups)
		return sysfs_groups_set_owner(kobj, kobj->type->default_groups, uid, gid);
	return 0;
}

int sysfs_init(void)
{
	kernfs_hierarchy *root =
	    kernfs_hierarchy_create(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM, nullptr);
	if (is_error_ptr(root))
		return int(ptr_error(root));
	sysfs_root = root;
	sysfs_root_kn = kernfs_root_node(root);
	int err = register_filesystem(&sysfs_fs_type);
	if (err) {
		kernfs_root_destroy(root);
		sysfs_root = nullptr;
		sysfs_root_kn = nullptr;
	}
	return err;
}
}
