/*
 * Truncation and space allocation: the truncate calls by name and by
 * descriptor, and the allocation calls on an open file. The size change
 * itself goes through the attribute code (truncate_dentry), whose file
 * systems cut the page cache, inside the super block's first freeze
 * level. Leases and change notifications have no users yet and are not
 * kept.
 */
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/fd_ops.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/filelock.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/open.h>
#include <norva/super_freeze.h>

#include "open_internal.h"

namespace
{

/* The allocation modes a request may combine (0x4 is not one). */
constexpr int FALLOC_VALID = 0xfb;
/* Lengths at or past this need the large-file flag on the 32-bit call. */
constexpr s64 LARGE_FILE_LENGTH = 0x80000000ll;

/* The mode's operation: 0 when the combination is valid, -EOPNOTSUPP otherwise. */
int fallocate_mode_ok(int mode)
{
	bool keep = mode & FALLOC_F_KEEP_SIZE;
	switch (mode & ~FALLOC_F_KEEP_SIZE) {
	case 0:
	case FALLOC_F_ZERO_RANGE:
	case FALLOC_F_UNSHARE_RANGE:
		return 0;
	case FALLOC_F_PUNCH_HOLE:
		return keep ? 0 : -EOPNOTSUPP;
	case FALLOC_F_COLLAPSE_RANGE:
	case FALLOC_F_INSERT_RANGE:
	case FALLOC_F_WRITE_ZEROES:
		return keep ? -EOPNOTSUPP : 0;
	default:
		return -EOPNOTSUPP;
	}
}

} // namespace

extern "C" {

int truncate_path(const path *p, s64 length)
{
	inode *i = d_inode(p->dentry);
	if (mode_is_dir(i->mode))
		return -EISDIR;
	if (!mode_is_reg(i->mode))
		return -EINVAL;
	if (int err = inode_permission(p->mnt->idmap, i, PERM_WRITE))
		return err;
	if (int err = mnt_want_write(p->mnt))
		return err;
	int err = -EPERM;
	if (!(i->flags & INODE_F_APPEND)) {
		err = inode_get_write_access(i);
		/* A truncation by name breaks leases as a writer's open would. */
		if (!err) {
			err = break_lease(i, LEASE_BREAK_LEASE);
			if (err)
				inode_put_write_access(i);
		}
		if (!err) {
			err = truncate_dentry(p->mnt->idmap, p->dentry, length, 0, nullptr);
			inode_put_write_access(i);
		}
	}
	mnt_drop_write(p->mnt);
	return err;
}

long vfs_fallocate(file *f, int mode, s64 offset, s64 len)
{
	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode & ~FALLOC_VALID)
		return -EOPNOTSUPP;
	if (int err = fallocate_mode_ok(mode))
		return err;
	if (!(f->mode & FM_WRITE))
		return -EBADF;
	inode *i = f->f_inode;
	if ((i->flags & INODE_F_APPEND) && (mode & ~FALLOC_F_KEEP_SIZE))
		return -EPERM;
	if (i->flags & INODE_F_IMMUTABLE)
		return -EPERM;
	if (i->flags & INODE_F_SWAPFILE)
		return -ETXTBSY;
	if (mode_is_fifo(i->mode))
		return -ESPIPE;
	if (mode_is_dir(i->mode))
		return -EISDIR;
	if (!mode_is_reg(i->mode) && !mode_is_blk(i->mode))
		return -ENODEV;
	s64 end;
	if (__builtin_add_overflow(offset, len, &end) || end > i->sb->maxbytes)
		return -EFBIG;
	if (!f->ops->allocate_space)
		return -EOPNOTSUPP;
	file_start_write(f);
	long ret = f->ops->allocate_space(f, mode, offset, len);
	file_end_write(f);
	return ret;
}

} // extern "C"

long vfs_truncate_path(const char *user_name, s64 length)
{
	if (length < 0)
		return -EINVAL;
	return with_user_path(WALK_AT_CWD, user_name, WALK_FOLLOW,
			      [=](path *p) { return truncate_path(p, length); });
}

long fd_truncate(unsigned int fd, s64 length, bool large_ok)
{
	if (length < 0)
		return -EINVAL;
	fd_ref r = fdget(fd);
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	inode *i = f->f_inode;
	long err = 0;
	if (!mode_is_reg(i->mode) || !(f->mode & FM_WRITE))
		err = -EINVAL;
	else if (!large_ok && !(f->flags & OPEN_LARGEFILE) && length >= LARGE_FILE_LENGTH)
		err = -EINVAL;
	else if (i->flags & INODE_F_APPEND)
		err = -EPERM;
	else {
		sb_start_write(i->sb);
		err = truncate_dentry(f->f_path.mnt->idmap, f->f_path.dentry, length,
				      ATTR_MTIME | ATTR_CTIME, f);
		sb_end_write(i->sb);
	}
	fd_ref_release(r);
	return err;
}

long fd_fallocate(int fd, int mode, s64 offset, s64 len)
{
	fd_ref r = fdget(u32(fd));
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	long err = vfs_fallocate(f, mode, offset, len);
	fd_ref_release(r);
	return err;
}

extern "C" {

long truncate_call(const char *name, long length)
{
	return vfs_truncate_path(name, length);
}

long ftruncate_call(u32 fd, long length)
{
	return fd_truncate(fd, length, false);
}

} // extern "C"
