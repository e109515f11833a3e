/*
 * Process-handle files: an internal file system, mounted on first use, with
 * one inode that every handle file shares. A handle's private data is its
 * pid reference, dropped when the last descriptor of the file is closed.
 */
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/libfs.h>
#include <norva/mount.h>
#include <norva/mutex.h>
#include <norva/pid.h>
#include <norva/pidfs.h>

namespace
{

DEFINE_MUTEX(pidfs_setup_lock);
vfsmount *pidfs_mount GUARDED_BY(pidfs_setup_lock);
inode *pidfs_inode GUARDED_BY(pidfs_setup_lock);

int pidfs_release(inode *, file *f)
{
	put_pid(static_cast<pid *>(f->private_data));
	return 0;
}

constexpr file_ops pidfs_file_ops = {.release = pidfs_release};

int pidfs_fill(super_block *sb, fs_context *)
{
	sb->blocksize_bits = SIMPLE_BLOCKSIZE_BITS;
	sb->maxbytes = SIMPLE_MAX_BYTES;
	sb->magic = PIDFS_MAGIC;
	sb->time_gran = 1;
	inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->ino = 1;
	(void)simple_inode_init_ts(root);
	simple_make_empty_dir_inode(root);
	sb->root = d_make_root(root);
	return sb->root ? 0 : -ENOMEM;
}

int pidfs_get_tree(fs_context *fc)
{
	return get_tree_nodev(fc, pidfs_fill);
}

constexpr fs_context_callbacks pidfs_context_ops = {.get_tree = pidfs_get_tree};

int pidfs_context_init(fs_context *fc)
{
	fc->ops = &pidfs_context_ops;
	fc->sb_flags |= SB_F_KERNEL_MOUNT;
	fc->sb_flags_mask |= SB_F_KERNEL_MOUNT;
	fc->sb_iflags |= SB_IF_NOEXEC | SB_IF_NODEV;
	return 0;
}

fs_type pidfs_fs_type = {.name = "pidfs",
			 .flags = FS_TYPE_NO_NOTIFY,
			 .context_init = pidfs_context_init,
			 .parameters = nullptr,
			 .super_kill = kill_anon_super};

/* The mount and its shared inode, made once; 0 or a negative error. */
int pidfs_ready() REQUIRES(pidfs_setup_lock)
{
	if (pidfs_inode)
		return 0;
	if (!pidfs_mount) {
		vfsmount *m = kern_mount_type(&pidfs_fs_type);
		if (is_error_ptr(m))
			return int(ptr_error(m));
		pidfs_mount = m;
	}
	inode *i = new_inode(pidfs_mount->sb);
	if (!i)
		return -ENOMEM;
	i->ino = 2;
	i->mode = MODE_REG | 0600;
	i->flags |= INODE_F_NOATIME;
	i->fops = &pidfs_file_ops;
	(void)simple_inode_init_ts(i);
	pidfs_inode = i;
	return 0;
}

} // namespace

extern "C" {

file *pidfs_open_file(pid *p, u32 flags)
{
	mutex_lock(&pidfs_setup_lock);
	int err = pidfs_ready();
	if (err) {
		mutex_unlock(&pidfs_setup_lock);
		return error_ptr<file>(err);
	}
	/* Each file holds one reference of the shared inode. */
	ihold(pidfs_inode);
	file *f = alloc_file_pseudo(pidfs_inode, pidfs_mount, "[pidfd]", flags, &pidfs_file_ops);
	if (is_error_ptr(f)) {
		iput(pidfs_inode);
		mutex_unlock(&pidfs_setup_lock);
		return f;
	}
	mutex_unlock(&pidfs_setup_lock);
	f->private_data = get_pid(p);
	return f;
}

pid *pidfs_file_to_pid(const file *f)
{
	if (f->ops != &pidfs_file_ops)
		return error_ptr<pid>(-EBADF);
	return static_cast<pid *>(f->private_data);
}

} // extern "C"
