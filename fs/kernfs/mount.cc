/*
 * A hierarchy as a mountable file system: one instance (super block) per
 * hierarchy and tag, inodes made on demand for nodes, lookups and listings
 * through the node tree, relative symbolic-link bodies, node file handles
 * and the statistics with an id derived from the instance's UUID.
 */
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/fs_context.h>
#include <norva/fs_pin.h>
#include <norva/libfs.h>
#include <norva/mnt_idmapping.h>
#include <norva/namei.h>
#include <norva/page_cache.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/stat.h>
#include <norva/statfs.h>
#include <norva/string.h>
#include <norva/uuid.h>

#include "kernfs_internal.h"

namespace
{

/* The instance of a kernfs super block. */
struct kernfs_super_info {
	// The hierarchy and tag in here are the key test_super compares, and its link puts the super
	// block on the hierarchy's list. The record is freed in kernfs_instance_kill.
	kernfs_instance instance;
};

kernfs_super_info *info_of(super_block *sb)
{
	return static_cast<kernfs_super_info *>(sb->fs_info);
}

// kernfs_get_inode stores the pointer together with a reference, and kernfs_sop_evict drops it, so
// the node lives at least as long as the inode.
kernfs_node *node_of_inode(const inode *i)
{
	return static_cast<kernfs_node *>(i->private_data);
}

// Copies the node's attributes into the inode, which is only a cached copy. The caller holds
// kernfs_iattr_rwsem, for reading or writing. A node without attrs has only its mode copied, and
// the inode keeps its owner and times.
void refresh_inode(kernfs_node *kn, inode *i)
{
	i->mode = kn->mode;
	if (kn->attrs) {
		i->uid.val = kn->attrs->uid;
		i->gid.val = kn->attrs->gid;
		i->atime_sec = kn->attrs->atime.sec;
		i->atime_nsec = kn->attrs->atime.nsec;
		i->mtime_sec = kn->attrs->mtime.sec;
		i->mtime_nsec = kn->attrs->mtime.nsec;
		i->ctime_sec = kn->attrs->ctime.sec;
		i->ctime_nsec = kn->attrs->ctime.nsec;
	}
	// A directory with 3 subdirectories gets 5 links: its name, its "." and one ".." from each. A
	// node being removed is left out, or the count that kernfs_instances_unlink_node cleared would
	// come back.
	if (kernfs_type(kn) == KERNFS_DIR && !(kn->flags & KERNFS_REMOVING))
		set_nlink(i, u32(2 + kn->dir.subdir_count));
}

int kernfs_iop_permission(mnt_idmap *idmap, inode *i, int mask)
{
	// The semaphore below can sleep, which a non-blocking walk must not do. -ECHILD makes the
	// caller try again in a mode that may block.
	if (mask & PERM_NOT_BLOCK)
		return -ECHILD;
	kernfs_node *kn = node_of_inode(i);
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	down_read(&root->kernfs_iattr_rwsem);
	// Another instance may have changed the node through its own inode, so the check must run on
	// freshly copied values.
	refresh_inode(kn, i);
	int ret = generic_permission(idmap, i, mask);
	up_read(&root->kernfs_iattr_rwsem);
	return ret;
}

int kernfs_iop_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned)
{
	inode *i = p->dentry->d_inode;
	kernfs_node *kn = node_of_inode(i);
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	down_read(&root->kernfs_iattr_rwsem);
	refresh_inode(kn, i);
	generic_fillattr(idmap, mask, i, stat);
	up_read(&root->kernfs_iattr_rwsem);
	return 0;
}

// The node is changed first and the inode only if that worked, so a failure leaves both as they
// were. The write lock covers both steps, so kernfs_iop_getattr and kernfs_iop_permission cannot
// see one without the other.
int kernfs_iop_setattr(mnt_idmap *idmap, dentry *d, void *attr)
{
	inode *i = d->d_inode;
	kernfs_node *kn = node_of_inode(i);
	if (!kn)
		return -EINVAL;
	auto *change = static_cast<inode_attr_change *>(attr);
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	int err = setattr_prepare(idmap, d, change);
	if (!err) {
		kernfs_time at = {change->atime.tv_sec, u32(change->atime.tv_nsec)};
		kernfs_time mt = {change->mtime.tv_sec, u32(change->mtime.tv_nsec)};
		kernfs_time ct = {change->ctime.tv_sec, u32(change->ctime.tv_nsec)};
		// Only these attributes are stored in the node. A size change is not among them and is
		// cleared again before the copy to the inode, so it alters neither.
		u32 flags = change->valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_ATIME |
					     ATTR_MTIME | ATTR_CTIME);
		err = kernfs_node_set_attrs(kn, flags, change->uid.val, change->gid.val,
					    change->mode, &at, &mt, &ct);
		if (!err) {
			change->valid &= ~ATTR_SIZE;
			setattr_copy(idmap, i, change);
		}
	}
	up_write(&root->kernfs_iattr_rwsem);
	return err;
}

ssize_t kernfs_iop_listxattr(dentry *, char *, size_t)
{
	/* No node stores extended attributes until the in-memory attribute store exists. */
	return 0;
}

// Finds the child under the directory's read lock and ties a new or cached inode to the dentry. A
// missing name is no error: d_splice_alias then gets a null inode and makes a negative entry.
dentry *kernfs_iop_lookup(inode *dir, dentry *d, unsigned)
{
	kernfs_node *parent = node_of_inode(dir);
	kernfs_hierarchy *root = kernfs_hierarchy_of(parent);
	const namespace_common *tag =
	    kernfs_ns_enabled(parent) ? info_of(dir->sb)->instance.ns_tag : nullptr;
	// Held until the revision has been read, so that the child cannot go before its inode has a
	// reference, and the revision belongs to the same state of the directory as the search result.
	down_read(&root->kernfs_rwsem);
	kernfs_node *kn = kernfs_find_child_locked(parent, d->name.name, tag);
	inode *i = nullptr;
	// A node that is not active looks absent, but the function leaves before d_splice_alias, so no
	// negative entry is cached and the next lookup asks again.
	if (kn && !kernfs_active(kn)) {
		up_read(&root->kernfs_rwsem);
		return nullptr;
	}
	if (kn) {
		i = kernfs_get_inode(dir->sb, kn);
		if (!i) {
			up_read(&root->kernfs_rwsem);
			return error_ptr<dentry>(-ENOMEM);
		}
	}
	// Remembered for negative entries: kernfs_dop_revalidate trusts them only while the parent
	// still has this revision.
	d->fs_time = parent->dir.revision;
	up_read(&root->kernfs_rwsem);
	return d_splice_alias(i, d);
}

// Common path for changes made by users, with which as 0 for mkdir, 1 for rmdir and anything else
// for rename. The hierarchy's callback does the work, and without one the answer is -EPERM. For
// mkdir kn is null, as there is no node yet.
int kernfs_dir_callback(kernfs_node *parent, kernfs_node *kn, int which, const char *name, u16 mode,
			kernfs_node *new_parent)
{
	kernfs_hierarchy *root = kernfs_hierarchy_of(parent);
	const kernfs_hierarchy_ops *ops = root->ops;
	bool have = ops && (which == 0   ? ops->mkdir != nullptr
			    : which == 1 ? ops->rmdir != nullptr
					 : ops->rename != nullptr);
	if (!have)
		return -EPERM;
	// Active references on the parent and the node keep a removal from finishing while the
	// callback runs. If either cannot be had, the node is already going and the result is -ENODEV.
	if (!kernfs_active_get(parent))
		return -ENODEV;
	if (kn && !kernfs_active_get(kn)) {
		kernfs_active_put(parent);
		return -ENODEV;
	}
	int ret = which == 0   ? ops->mkdir(parent, name, mode)
		  : which == 1 ? ops->rmdir(kn)
			       : ops->rename(kn, new_parent, name);
	if (kn)
		kernfs_active_put(kn);
	kernfs_active_put(parent);
	return ret;
}

// On success the result is null and d gets no inode here; that is left to a lookup of the new
// node.
dentry *kernfs_iop_mkdir(mnt_idmap *, inode *dir, dentry *d, unsigned mode)
{
	int err =
	    kernfs_dir_callback(node_of_inode(dir), nullptr, 0, d->name.name, u16(mode), nullptr);
	return err ? error_ptr<dentry>(err) : nullptr;
}

int kernfs_iop_rmdir(inode *dir, dentry *d)
{
	kernfs_node *kn = d->d_inode ? node_of_inode(d->d_inode) : nullptr;
	if (!kn)
		return -ENOENT;
	return kernfs_dir_callback(node_of_inode(dir), kn, 1, nullptr, 0, nullptr);
}

int kernfs_iop_rename(mnt_idmap *, inode *, dentry *old, inode *new_dir, dentry *d, unsigned flags)
{
	// Neither an exchange nor a no-replace rename can be expressed to the callback, so any flag is
	// refused.
	if (flags)
		return -EINVAL;
	kernfs_node *kn = node_of_inode(old->d_inode);
	kernfs_node *new_parent = node_of_inode(new_dir);
	return kernfs_dir_callback(kn->parent, kn, 2, d->name.name, 0, new_parent);
}

// Returns 1 for an entry that still holds, 0 for a stale one that has to be looked up again, and
// -ECHILD when the walk may not sleep on the semaphore.
int kernfs_dop_revalidate(inode *, const hashed_name *name, dentry *d, unsigned flags)
{
	if (flags & WALK_RCU)
		return -ECHILD;
	// A negative entry holds while its directory is unchanged. One cached at revision 7 is stale
	// as soon as the parent is at 8, whichever name caused the change.
	if (!d->d_inode) {
		kernfs_node *parent = kernfs_dentry_to_node(d->parent);
		if (!parent)
			return 0;
		return load_once(parent->dir.revision) == d->fs_time;
	}
	kernfs_node *kn = node_of_inode(d->d_inode);
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	down_read(&root->kernfs_rwsem);
	// A node can be removed, moved or renamed without going through this dentry, so all three are
	// checked. After a rename from "c" to "e" the entry for "c" fails here although its node still
	// exists.
	bool ok = kernfs_active(kn) && kernfs_dentry_to_node(d->parent) == kn->parent &&
		  name->len == strlen(kn->name) && !memcmp(name->name, kn->name, name->len);
	// In a tagged directory the node must also carry this instance's tag, since the same name may
	// exist under several tags.
	if (ok && kn->parent && kernfs_ns_enabled(kn->parent))
		ok = kernfs_tag_id(kn->ns_tag) == kernfs_tag_id(info_of(d->sb)->instance.ns_tag);
	up_read(&root->kernfs_rwsem);
	return ok;
}

constexpr dentry_ops kernfs_dentry_ops = {.revalidate = kernfs_dop_revalidate};

// Positions 0 and 1 are "." and "..", after that the position is the name hash of a child, and
// 0x7fffffff is the end. The file's private_data holds a reference to the last child the walk came
// to.
int kernfs_dir_iterate(file *f, readdir_context *ctx)
{
	dentry *d = f->f_path.dentry;
	kernfs_node *parent = kernfs_dentry_to_node(d);
	kernfs_hierarchy *root = kernfs_hierarchy_of(parent);
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, d->d_inode->ino, DT_DIR))
			return 0;
		// The position moves only after the entry was accepted, so a full buffer makes the next
		// call start with "." again.
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		u64 ino = d->parent ? d->parent->d_inode->ino : d->d_inode->ino;
		if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
			return 0;
		ctx->pos = 2;
	}
	const namespace_common *tag =
	    kernfs_ns_enabled(parent) ? info_of(d->sb)->instance.ns_tag : nullptr;
	down_read(&root->kernfs_rwsem);
	auto *pos = static_cast<kernfs_node *>(f->private_data);
	if (!(pos && kernfs_active(pos) && pos->parent == parent && pos->hash == u32(ctx->pos)))
		pos = (ctx->pos >= 2 && ctx->pos <= 0x7ffffffe)
			  ? kernfs_first_child_from(parent, u32(ctx->pos), tag)
			  : nullptr;
	else
		pos = kernfs_next_sibling(pos);
	for (; pos; pos = kernfs_next_sibling(pos)) {
		if (!kernfs_active(pos) || kernfs_tag_id(pos->ns_tag) != kernfs_tag_id(tag))
			continue;
		ctx->pos = pos->hash;
		// The new reference is taken before the old one is dropped. It keeps the node alive while
		// the semaphore is released below.
		kernfs_node_get_ref(pos);
		kernfs_put(static_cast<kernfs_node *>(f->private_data));
		f->private_data = pos;
		const char *name = pos->name;
		unsigned type = fs_umode_to_dtype(pos->mode);
		u32 ino = kernfs_id_number(pos->id);
		// dir_emit may fault while it writes to the reader's buffer, so it is called without the
		// semaphore.
		up_read(&root->kernfs_rwsem);
		if (!dir_emit(ctx, name, int(strlen(name)), ino, type))
			return 0;
		down_read(&root->kernfs_rwsem);
	}
	up_read(&root->kernfs_rwsem);
	kernfs_put(static_cast<kernfs_node *>(f->private_data));
	f->private_data = nullptr;
	// Lies above the limit 0x7ffffffe tested earlier, so another call finds no child and ends at
	// once.
	ctx->pos = 0x7fffffff;
	return 0;
}

// A listing closed before its end still holds the reference to its last child, which is dropped
// here.
int kernfs_dir_release(inode *, file *f)
{
	kernfs_put(static_cast<kernfs_node *>(f->private_data));
	f->private_data = nullptr;
	return 0;
}

void link_body_free(void *arg)
{
	kfree(arg);
}

const char *kernfs_iop_get_link(dentry *d, inode *i, link_release *release)
{
	// Without a dentry the caller is in a walk that must not sleep, and both the allocation and
	// the semaphore can.
	if (!d)
		return error_ptr<const char>(-ECHILD);
	char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	if (!buf)
		return error_ptr<const char>(-ENOMEM);
	kernfs_node *kn = node_of_inode(i);
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	// Keeps parents and names in place while kernfs_link_body walks up from both ends.
	down_read(&root->kernfs_rwsem);
	int err = kernfs_link_body(kn->parent, kn->symlink.link_target, buf, 4096);
	up_read(&root->kernfs_rwsem);
	if (err) {
		kfree(buf);
		return error_ptr<const char>(err);
	}
	// From here on the buffer belongs to the caller, who frees it through this hook. On the error
	// path above it is freed directly.
	release->func = link_body_free;
	release->arg = buf;
	return buf;
}

int kernfs_sop_statfs(dentry *d, void *buf)
{
	int err = simple_statfs(d, buf);
	if (err)
		return err;
	// Must follow simple_statfs, which fills the id from the device number; this replaces it.
	statfs_fs_id_of_uuid(static_cast<statfs_result *>(buf), d->sb->uuid);
	return 0;
}

// An inode is never kept once its last user has gone, because it can be made again from its node
// at any time.
int kernfs_sop_drop_inode(inode *)
{
	return 1;
}

// The node's reference goes last, after the pages are gone and the inode is cleared, as it pairs
// with the one taken in kernfs_get_inode.
void kernfs_sop_evict(inode *i)
{
	truncate_inode_pages_final(&i->data);
	clear_inode(i);
	kernfs_put(node_of_inode(i));
}

int kernfs_sop_show_options(void *seq, dentry *root_d)
{
	kernfs_hierarchy *root = kernfs_instance_of(root_d->sb);
	if (root->ops && root->ops->show_options)
		return root->ops->show_options(static_cast<seq_file *>(seq), root);
	return 0;
}

int kernfs_sop_show_path(void *seq, dentry *d)
{
	kernfs_node *kn = kernfs_dentry_to_node(d);
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	if (root->ops && root->ops->show_path)
		return root->ops->show_path(static_cast<seq_file *>(seq), kn, root);
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int len = kernfs_node_path(kn, buf, 4096);
	// Blanks, tabs, newlines and backslashes are escaped, since they would break up the fields of
	// a mount listing.
	if (len >= 0)
		seq_escape_mem(static_cast<seq_file *>(seq), buf, size_t(len), 0, " \t\n\\");
	kfree(buf);
	return len < 0 ? len : 0;
}

constexpr super_block_ops kernfs_super_ops = {
    .inode_drop_test = kernfs_sop_drop_inode,
    .inode_evict = kernfs_sop_evict,
    .fs_statfs = kernfs_sop_statfs,
    .show_opts = kernfs_sop_show_options,
    .show_root_path = kernfs_sop_show_path,
};

// Two mounts share a super block only if both hierarchy and tag are the same. Otherwise sget_fc
// goes on to set up a new one.
int test_super(super_block *sb, fs_context *fc)
{
	auto *ctx = static_cast<kernfs_mount_context *>(fc->fs_private);
	kernfs_super_info *info = info_of(sb);
	return info && info->instance.hierarchy == ctx->hierarchy &&
	       info->instance.ns_tag == ctx->ns_tag;
}

int set_super(super_block *sb, fs_context *fc)
{
	int err = set_anon_super_fc(sb, fc);
	if (!err) {
		// Ownership of the record moves to the super block. The cleared pointer tells
		// kernfs_instance_get_tree that there is nothing left to free.
		sb->fs_info = fc->sb_info;
		fc->sb_info = nullptr;
	}
	return err;
}

// Sets up a new super block. On failure it undoes nothing itself, because the caller's
// deactivate_locked_super leads to the teardown.
int fill_super(super_block *sb, kernfs_mount_context *ctx)
{
	kernfs_super_info *info = info_of(sb);
	info->instance.sb = sb;
	sb->iflags |= SB_IF_NOEXEC | SB_IF_NODEV;
	sb->blocksize_bits = SIMPLE_BLOCKSIZE_BITS;
	sb->magic = ctx->magic;
	sb->ops = &kernfs_super_ops;
	sb->time_gran = 1;
	sb->maxbytes = SIMPLE_MAX_BYTES;
	kernfs_hierarchy *root = ctx->hierarchy;
	down_read(&root->kernfs_rwsem);
	inode *i = kernfs_get_inode(sb, root->root_node);
	up_read(&root->kernfs_rwsem);
	if (!i)
		return -ENOMEM;
	sb->root = d_make_root(i);
	// d_make_root uses up the inode reference even when it fails, so there is no iput here.
	if (!sb->root)
		return -ENOMEM;
	set_default_d_op(sb, &kernfs_dentry_ops); /* with the flags that make walks revalidate */
	uuid id;
	uuid_gen(&id);
	super_set_uuid(sb, id.b, sizeof(id.b));
	down_write(&root->kernfs_supers_rwsem);
	// Linked last, when the root and the operations are in place. From now on
	// kernfs_instances_unlink_node reaches this super block's inodes.
	list_add(&info->instance.link, &root->instances);
	up_write(&root->kernfs_supers_rwsem);
	return 0;
}

} // namespace

extern "C" {

constexpr file_ops kernfs_dir_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_directory = kernfs_dir_iterate,
    .release = kernfs_dir_release,
};

// The calls for mkdir, rmdir and rename all end in kernfs_dir_callback, so a hierarchy without
// operations has a tree its users cannot reshape.
constexpr inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

constexpr inode_operations kernfs_file_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

constexpr inode_operations kernfs_link_iops = {
    .get_link = kernfs_iop_get_link,
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

// Returns the one inode this super block has for the node, with a reference, or null when memory
// is short. The inode number is the low half of the node id, and the high half becomes the
// generation. The caller needs a hold on the node, which kernfs_iop_lookup and fill_super get from
// kernfs_rwsem.
inode *kernfs_get_inode(super_block *sb, kernfs_node *kn)
{
	inode *i = iget_locked(sb, kernfs_id_number(kn->id));
	// An inode found in the cache is complete already; only a new one is filled in below.
	if (!i || !(i->state & I_STATE_NEW))
		return i;
	kernfs_node_get_ref(kn);
	i->private_data = kn;
	i->data.ops = &ram_mapping_ops;
	i->generation = kernfs_id_generation(kn->id);
	i->mode = kn->mode;
	(void)simple_inode_init_ts(i);
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	// Taken here while lookup and fill_super hold kernfs_rwsem, so kernfs_rwsem comes first in the
	// lock order.
	down_read(&root->kernfs_iattr_rwsem);
	refresh_inode(kn, i);
	up_read(&root->kernfs_iattr_rwsem);
	switch (kernfs_type(kn)) {
	case KERNFS_FILE:
		i->ops = &kernfs_file_iops;
		i->size = kn->attr.size;
		i->fops = &kernfs_file_fops;
		break;
	case KERNFS_LINK:
		i->ops = &kernfs_link_iops;
		break;
	default:
		i->ops = &kernfs_dir_iops;
		i->fops = &kernfs_dir_fops;
		// Must come after the two assignments above, as it replaces both operation tables and the
		// mode.
		if (kn->flags & KERNFS_EMPTY_DIR)
			simple_make_empty_dir_inode(i);
		break;
	}
	// Others who look up the same number wait for this, so every field has to be set before it.
	unlock_new_inode(i);
	return i;
}

// The list is changed under kernfs_supers_rwsem but not locked here, so the caller has to hold it.
// Only inodes already in the cache matter: one made later starts from the node's own state.
void kernfs_instances_unlink_node(kernfs_node *kn)
{
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	kernfs_instance *in;
	list_for_each_entry(in, &root->instances, link)
	{
		inode *i = ilookup(in->sb, kernfs_id_number(kn->id));
		if (!i)
			continue;
		clear_nlink(i);
		// Drops the reference ilookup returned.
		iput(i);
	}
}

// Builds a relative path in two parts. For a link in /a/b to /a/c/d, one step up reaches /a, which
// gives "../", and the names below /a complete it to "../c/d". The caller must keep the tree from
// changing, as kernfs_iop_get_link does with kernfs_rwsem.
int kernfs_link_body(kernfs_node *parent, kernfs_node *target, char *buf, size_t size)
{
	/* The deepest directory above the link's parent that is also above the target. */
	auto is_ancestor = [](kernfs_node *a, kernfs_node *n) {
		for (; n; n = n->parent)
			if (n == a)
				return true;
		return false;
	};
	size_t n = 0;
	kernfs_node *base = parent;
	while (base && !is_ancestor(base, target)) {
		if (n + 3 >= size)
			return -ENAMETOOLONG;
		memcpy(buf + n, "../", 3);
		n += 3;
		base = base->parent;
	}
	// The climb went past the root without meeting an ancestor of the target, so the two are in
	// different trees.
	if (!base)
		return -EINVAL;
	/* Then the target's names below base, joined by "/". */
	size_t len = 0;
	// Each name is counted with one separator, which is one too many; that spare place takes the
	// closing zero. For "c/d" after "../" len is 4, so the zero goes to index 3 + 4 - 1 = 6.
	for (kernfs_node *k = target; k != base; k = k->parent)
		len += strlen(k->name) + 1;
	if (len < 1 || n + len - 1 < 2)
		return -EINVAL;
	if (n + len > size - 1)
		return -ENAMETOOLONG;
	size_t end = n + len - 1;
	buf[end] = 0;
	// Filled from the end towards the front, because the parent pointers lead only upwards. No "/"
	// is put before the first name, where end has come down to n.
	for (kernfs_node *k = target; k != base; k = k->parent) {
		size_t l = strlen(k->name);
		end -= l;
		memcpy(buf + end, k->name, l);
		if (end > n)
			buf[--end] = '/';
	}
	return 0;
}

kernfs_node *kernfs_make_link(kernfs_node *parent, const char *name, kernfs_node *target)
{
	u32 uid = 0, gid = 0;
	kernfs_hierarchy *root = kernfs_hierarchy_of(target);
	// The link gets the target's owner. The semaphore is released again before the new node is
	// made.
	down_read(&root->kernfs_iattr_rwsem);
	if (target->attrs) {
		uid = target->attrs->uid;
		gid = target->attrs->gid;
	}
	up_read(&root->kernfs_iattr_rwsem);
	kernfs_node *kn = kernfs_node_new(parent, name, MODE_LINK | 0777, uid, gid, KERNFS_LINK);
	if (is_error_ptr(kn))
		return kn;
	// The link is then visible to the same instances as its target.
	if (kernfs_ns_enabled(parent))
		kn->ns_tag = target->ns_tag;
	kn->symlink.link_target = target;
	// Lets kernfs_iop_get_link follow link_target without taking a reference of its own. Like the
	// other fields it is set before the node is added, since lookups can find it after that.
	kernfs_node_get_ref(target);
	return kernfs_add_or_drop(kn);
}

// The flags record which callbacks exist, so ops must not be null, and the node keeps the pointer
// to it. Only the permission bits of mode count: any file type in it is replaced by a regular
// file's.
kernfs_node *kernfs_make_file(kernfs_node *parent, const char *name, u16 mode, u32 uid, u32 gid,
			      s64 size, const kernfs_file_ops *ops, void *owner_data,
			      const namespace_common *tag)
{
	u16 flags = KERNFS_FILE;
	if (ops->show)
		flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		flags |= KERNFS_HAS_MMAP;
	if (ops->release)
		flags |= KERNFS_HAS_RELEASE;
	kernfs_node *kn =
	    kernfs_node_new(parent, name, u16((mode & 07777) | MODE_REG), uid, gid, flags);
	if (is_error_ptr(kn))
		return kn;
	kn->attr.file_ops = ops;
	kn->attr.size = size;
	kn->ns_tag = tag;
	kn->owner_data = owner_data;
	return kernfs_add_or_drop(kn);
}

// Prepares a record, lets sget_fc find a matching super block or make a new one, and fills the new
// one. On success fc->root holds its own reference to the root dentry.
int kernfs_instance_get_tree(fs_context *fc)
{
	auto *ctx = static_cast<kernfs_mount_context *>(fc->fs_private);
	auto *info =
	    static_cast<kernfs_super_info *>(kzalloc(sizeof(kernfs_super_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	info->instance.hierarchy = ctx->hierarchy;
	info->instance.ns_tag = ctx->ns_tag;
	INIT_LIST_HEAD(&info->instance.link);
	fc->sb_info = info;
	super_block *sb = sget_fc(fc, test_super, set_super);
	/* A new super block took the private record as its own: it stays with the context. */
	fc->fs_private = ctx;
	// Still set when an existing super block matched or sget_fc failed, and the record is then of
	// no use.
	if (fc->sb_info) {
		kfree(fc->sb_info);
		fc->sb_info = nullptr;
	}
	if (is_error_ptr(sb))
		return int(ptr_error(sb));
	// Only a super block that has not been filled lacks a root, so this tells a new one from a
	// shared one.
	if (!sb->root) {
		ctx->new_super = true;
		// The instance has its copy of the tag from above, so the context gives its own up.
		ctx->ns_tag = nullptr;
		if (fill_super(sb, ctx)) {
			deactivate_locked_super(sb);
			return -ENOMEM;
		}
		sb->flags |= SB_F_ACTIVE;
	}
	fc->root = dentry_get(sb->root);
	return 0;
}

// Covers a context that still owns a record. After kernfs_instance_get_tree the pointer is already
// null.
void kernfs_instance_context_free(fs_context *fc)
{
	kfree(fc->sb_info);
	fc->sb_info = nullptr;
}

void kernfs_instance_kill(super_block *sb)
{
	kernfs_super_info *info = info_of(sb);
	kernfs_hierarchy *root = info->instance.hierarchy;
	// The super block leaves the list before it is torn down, so that kernfs_instances_unlink_node
	// cannot come upon a dying one. The link is still empty if fill_super failed before adding it.
	down_write(&root->kernfs_supers_rwsem);
	if (!list_empty(&info->instance.link))
		list_del_init(&info->instance.link);
	up_write(&root->kernfs_supers_rwsem);
	kill_anon_super(sb);
	// Freed only after kill_anon_super, because operations on the super block read the record
	// until then.
	kfree(info);
}

kernfs_hierarchy *kernfs_instance_of(super_block *sb)
{
	// The operations pointer identifies a kernfs super block. That of another file system has
	// something else in fs_info, which must not be read as this record.
	if (!sb->ops || sb->ops != &kernfs_super_ops)
		return nullptr;
	return info_of(sb)->instance.hierarchy;
}

const namespace_common *kernfs_instance_tag(super_block *sb)
{
	return kernfs_instance_of(sb) ? info_of(sb)->instance.ns_tag : nullptr;
}

// Null for a negative dentry and for one of another file system, so callers can pass a dentry of
// unknown origin.
kernfs_node *kernfs_dentry_to_node(dentry *d)
{
	if (!d || !d->d_inode || d->sb->ops != &kernfs_super_ops)
		return nullptr;
	return node_of_inode(d->d_inode);
}

// Walks down from the root by name and returns a referenced dentry or an error. For /a/b the first
// round climbs from b to a and looks up "a", and the second looks up "b" below it.
dentry *kernfs_dentry_of_node(kernfs_node *kn, super_block *sb)
{
	dentry *d = dentry_get(sb->root);
	if (!kn->parent)
		return d;
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	// The parent pointers are followed without a lock, which only works in a hierarchy whose nodes
	// never change parents.
	if (WARN_ON(!(root->flags & KERNFS_ROOT_INVARIANT_PARENT))) {
		dput(d);
		return error_ptr<dentry>(-EINVAL);
	}
	kernfs_node *at = root->root_node;
	while (at != kn) {
		kernfs_node *next = kn;
		while (next->parent != at) {
			next = next->parent;
			if (WARN_ON(!next)) {
				dput(d);
				return error_ptr<dentry>(-EINVAL);
			}
		}
		hashed_name name = {u32(strlen(next->name)), 0, next->name};
		dentry *child = lookup_noperm_positive_unlocked(&name, d);
		// Only one dentry is held at a time: the parent can go once the lookup has returned the
		// child or an error.
		dput(d);
		if (is_error_ptr(child))
			return child;
		d = child;
		at = next;
	}
	return d;
}

/* A node id in two words (type 0xfe); 255 when the caller's space is short. */
int kernfs_encode_fh(inode *i, u32 *words, int *len, inode *)
{
	// The needed length is written back, so the caller can come again with enough space.
	if (*len < 2) {
		*len = 2;
		return FILEID_INVALID;
	}
	u64 id = node_of_inode(i)->id;
	// Low word first: number 5 in generation 1 becomes the words 5 and 1.
	words[0] = u32(id);
	words[1] = u32(id >> 32);
	*len = 2;
	return KERNFS_FILEID_NODE;
}

/* The node a handle names, with a plain reference; null when the handle cannot name one. */
kernfs_node *kernfs_fh_node(kernfs_hierarchy *root, const u32 *words, int len, int type)
{
	if (len < 2)
		return nullptr;
	u64 id;
	if (type == KERNFS_FILEID_NODE)
		id = u64(words[0]) | u64(words[1]) << 32;
	else if (type == FILEID_INO32_GEN || type == FILEID_INO32_GEN_PARENT)
		id = u64(words[1]) << 32 | words[0];
	else
		return nullptr;
	down_read(&root->kernfs_rwsem);
	kernfs_node *kn = kernfs_lookup_by_id(root, id);
	up_read(&root->kernfs_rwsem);
	return kn;
}
}
