/*
 * Super blocks of in-memory file systems: the mount context of internal
 * pseudo file systems (never mounted by users), the one-call filler of a
 * small fixed tree and the counted internal mounts that users of such a
 * file system share.
 */
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/libfs.h>
#include <norva/mount.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/spinlock.h>

namespace
{

/* Installs and counts internal mounts; the mount itself is made outside it. */
DEFINE_SPINLOCK(pin_lock);

void set_simple_settings(super_block *sb, u32 magic)
{
	sb->blocksize_bits = SIMPLE_BLOCKSIZE_BITS;
	sb->maxbytes = SIMPLE_MAX_BYTES;
	sb->magic = magic;
	sb->time_gran = 1;
}

/* The root directory, number 1, with current times and what setup adds; false without memory. */
bool make_root(super_block *sb, unsigned mode, void (*setup)(inode *))
{
	inode *root = new_inode(sb);
	if (!root)
		return false;
	root->ino = 1;
	root->mode = u16(mode);
	(void)simple_inode_init_ts(root);
	if (setup)
		setup(root);
	sb->root = d_make_root(root);
	return sb->root != nullptr;
}

int pseudo_fs_fill_root_with(super_block *sb, const pseudo_fs_context *ctx)
{
	set_simple_settings(sb, ctx->magic);
	sb->ops = ctx->ops ? ctx->ops : &simple_super_ops;
	sb->xattr_handlers = ctx->xattr_handlers;
	sb->export_ops = ctx->export_ops;
	sb->dentry_default_flags |= ctx->dentry_flags;
	if (!make_root(sb, MODE_DIR | 0600, nullptr))
		return -ENOMEM;
	set_default_d_op(sb, ctx->dentry_ops);
	return 0;
}

/* The new super block took the context's record as its own data: it is done with here. */
int pseudo_fs_fill_root(super_block *sb, fs_context *)
{
	auto *ctx = static_cast<pseudo_fs_context *>(sb->fs_info);
	sb->fs_info = nullptr;
	int err = pseudo_fs_fill_root_with(sb, ctx);
	kfree(ctx);
	return err;
}

} // namespace

extern "C" {

void pseudo_fs_context_free(fs_context *fc)
{
	kfree(fc->fs_private);
}

int pseudo_fs_get_tree_nodev(fs_context *fc)
{
	return get_tree_nodev(fc, pseudo_fs_fill_root);
}

const fs_context_callbacks pseudo_fs_callbacks = {.free = pseudo_fs_context_free,
						  .get_tree = pseudo_fs_get_tree_nodev};

pseudo_fs_context *pseudo_fs_context_init(fs_context *fc, u32 magic)
{
	auto *ctx =
	    static_cast<pseudo_fs_context *>(kzalloc(sizeof(pseudo_fs_context), GFP_KERNEL));
	if (!ctx)
		return nullptr;
	ctx->magic = magic;
	fc->fs_private = ctx;
	fc->ops = &pseudo_fs_callbacks;
	fc->sb_flags |= SB_F_KERNEL_MOUNT;
	fc->sb_flags_mask |= SB_F_KERNEL_MOUNT;
	fc->sb_iflags |= SB_IF_NOEXEC | SB_IF_NODEV;
	fc->global = true;
	return ctx;
}

int simple_fill_super(super_block *sb, u32 magic, const simple_tree_entry *entries)
{
	set_simple_settings(sb, magic);
	sb->ops = &simple_super_ops;
	if (!make_root(sb, MODE_DIR | 0755, [](inode *root) {
		    root->ops = &simple_dir_inode_ops;
		    root->fops = &simple_dir_file_ops;
		    set_nlink(root, 2);
	    }))
		return -ENOMEM;
	for (unsigned k = 0; !entries[k].name || *entries[k].name; k++) {
		const simple_tree_entry &e = entries[k];
		if (!e.name)
			continue;
		/* Number 1 is the root's: the entry is made all the same. */
		if (k == 1)
			_printk(KERN_WARNING "%s: %s passed in a files array"
					     "with an index of 1!\n",
				__func__, sb->type->name);
		dentry *d = d_alloc_name(sb->root, e.name);
		if (!d)
			return -ENOMEM;
		inode *i = new_inode(sb);
		if (!i) {
			dput(d);
			return -ENOMEM;
		}
		i->mode = MODE_REG | e.mode;
		i->fops = e.ops;
		i->ino = k;
		(void)simple_inode_init_ts(i);
		(void)d_make_persistent(d, i);
		dput(d);
	}
	return 0;
}

int simple_pin_fs(fs_type *type, vfsmount **slot, int *count)
{
	vfsmount *made = nullptr;
	spin_lock(&pin_lock);
	if (!*slot) {
		spin_unlock(&pin_lock);
		made = vfs_mount_type(type, SB_F_KERNMOUNT, type->name, nullptr);
		if (is_error_ptr(made))
			return ptr_error(made);
		spin_lock(&pin_lock);
		if (!*slot)
			*slot = made;
	}
	mntget(*slot);
	++*count;
	spin_unlock(&pin_lock);
	/* Installed, the slot holds the reference taken above; lost a race, ours goes. */
	if (made)
		mntput(made);
	return 0;
}

void simple_release_fs(vfsmount **slot, int *count)
{
	spin_lock(&pin_lock);
	vfsmount *m = *slot;
	if (!--*count)
		*slot = nullptr;
	spin_unlock(&pin_lock);
	mntput(m);
}

} // extern "C"
