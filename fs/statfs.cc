/*
 * File-system statistics: the super block's statfs operation, the mount
 * flags added to its answer, the calls by path and by descriptor in both
 * user layouts, and the old device statistics.
 */
#include <norva/dcache.h>
#include <norva/dev_number.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/pathname.h>
#include <norva/statfs.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "internal.h"

namespace
{

// A path or descriptor call resolves its argument, and vfs_statfs asks the super block's operation
// and adds the mount's flags. The host-order statfs_result is then turned into a big-endian user
// layout and copied out. The reply helpers take the query's error as an argument, so a failed
// query reaches the caller without the result being read or the user buffer touched. The device
// call asks the super block directly: no mount is involved, so no flags are added.
constexpr u32 SB_F_MANDLOCK = 0x40;

/* The statistics' flags word of a mount and its super block. */
u32 statfs_flags_of(const vfsmount *m)
{
	u32 mf = m->flags, sf = m->sb->flags;
	u32 flags = STATFS_F_VALID;
	// Either side alone makes the answer read-only: a read-only mount of a writable super block
	// still reports 0x1.
	if ((mf & MNT_F_READONLY) || (sf & SB_F_RDONLY))
		flags |= 0x1;
	constexpr struct {
		u32 mount_flag, reported;
	} mount_bits[] = {{MNT_F_NOSUID, 0x2},        {MNT_F_NODEV, 0x4},
			  {MNT_F_NOEXEC, 0x8},        {MNT_F_NOATIME, 0x400},
			  {MNT_F_NODIRATIME, 0x800},  {MNT_F_RELATIME, 0x1000},
			  {MNT_F_NOSYMFOLLOW, 0x2000}};
	for (auto b : mount_bits)
		if (mf & b.mount_flag)
			flags |= b.reported;
	if (sf & SB_F_SYNC)
		flags |= 0x10;
	if (sf & SB_F_MANDLOCK)
		flags |= 0x40;
	return flags;
}

// The shift leaves the high half: 0xffffffff gives 0 and fits, 2^32 gives 1 and does not.
bool fits32(u64 v)
{
	return !(v >> 32);
}

/* A path from user space, looked up following links and triggering automounts. */
int user_path_statfs(const char *user_path, statfs_result *st)
{
	pathname *name = pathname_from_user(user_path);
	if (is_error_ptr(name))
		return int(ptr_error(name));
	path p;
	int err = path_lookup_by_name(WALK_AT_CWD, name, WALK_FOLLOW | WALK_AUTOMOUNT, &p, nullptr);
	// Only the walk needs the name, so it is put before the error check and both outcomes release
	// it.
	pathname_put(name);
	if (err)
		return err;
	err = vfs_statfs(&p, st);
	path_put(&p);
	return err;
}

/* The statistics of an open file's file system: -EBADF for a closed descriptor. */
int fd_statfs(u32 fd, statfs_result *st)
{
	fd_ref r = fdget(fd);
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	int err = vfs_statfs(&f->f_path, st);
	// Held until the query is over, since f_path belongs to the file.
	fd_ref_release(r);
	return err;
}

/* The 32-bit layout of a query's answer copied out: 0 or an error. */
long statfs_reply32(int err, const statfs_result *st, statfs32_user *buf)
{
	statfs32_user out;
	if (!err)
		err = statfs_to_user32(st, &out);
	// out is filled only when the conversion succeeded; testing err first keeps uninitialised
	// stack bytes from reaching user space.
	if (!err && _copy_to_user(buf, &out, sizeof(out)))
		err = -EFAULT;
	return err;
}

/* The same in the 64-bit layout. */
long statfs_reply64(int err, const statfs_result *st, statfs64_user *buf)
{
	if (err)
		return err;
	statfs64_user out;
	statfs_to_user64(st, &out);
	return _copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

int dentry_statfs_query(dentry *d, statfs_result *out)
{
	super_block *sb = d->sb;
	if (!sb->ops || !sb->ops->fs_statfs)
		return -ENOSYS;
	// Fields the file system leaves alone must read as zero, as callers pass an uninitialised
	// result. The fragment size test below relies on it too: a block size of 4096 with no fragment
	// size set reports 4096 for both.
	KLIBC(memset)(out, 0, sizeof(*out));
	int err = sb->ops->fs_statfs(d, out);
	if (!err && !out->fragment_size)
		out->fragment_size = out->block_size;
	return err;
}

int vfs_statfs(const path *p, statfs_result *out)
{
	int err = dentry_statfs_query(p->dentry, out);
	// Replaces whatever the operation put in flags; after an error the mount is not consulted.
	if (!err)
		out->flags = statfs_flags_of(p->mnt);
	return err;
}

int statfs_to_user32(const statfs_result *st, statfs32_user *out)
{
	// All range checks come before the first write, so -EOVERFLOW leaves out untouched.
	if (!fits32(st->blocks) || !fits32(st->free_blocks) || !fits32(st->available_blocks))
		return -EOVERFLOW;
	/* Inode counts of all ones mean "unknown" and pass as such. */
	if ((!fits32(st->files) && st->files != ~u64(0)) ||
	    (!fits32(st->free_files) && st->free_files != ~u64(0)))
		return -EOVERFLOW;
	KLIBC(memset)(out, 0, sizeof(*out));
	out->type = cpu_to_be32(st->type);
	out->block_size = cpu_to_be32(st->block_size);
	out->blocks = cpu_to_be32(u32(st->blocks));
	out->free_blocks = cpu_to_be32(u32(st->free_blocks));
	out->available_blocks = cpu_to_be32(u32(st->available_blocks));
	// Truncating an all-ones count gives 0xffffffff, so "unknown" stays all ones in the narrower
	// field.
	out->files = cpu_to_be32(u32(st->files));
	out->free_files = cpu_to_be32(u32(st->free_files));
	out->fs_id[0] = cpu_to_be32(st->fs_id[0]);
	out->fs_id[1] = cpu_to_be32(st->fs_id[1]);
	out->name_max = cpu_to_be32(st->name_max);
	out->fragment_size = cpu_to_be32(st->fragment_size);
	out->flags = cpu_to_be32(st->flags);
	return 0;
}

void statfs_to_user64(const statfs_result *st, statfs64_user *out)
{
	KLIBC(memset)(out, 0, sizeof(*out));
	out->type = cpu_to_be32(st->type);
	out->block_size = cpu_to_be32(st->block_size);
	// The counts keep their full width here, so this conversion has no overflow case and returns
	// nothing.
	out->blocks = cpu_to_be64(st->blocks);
	out->free_blocks = cpu_to_be64(st->free_blocks);
	out->available_blocks = cpu_to_be64(st->available_blocks);
	out->files = cpu_to_be64(st->files);
	out->free_files = cpu_to_be64(st->free_files);
	out->fs_id[0] = cpu_to_be32(st->fs_id[0]);
	out->fs_id[1] = cpu_to_be32(st->fs_id[1]);
	out->name_max = cpu_to_be32(st->name_max);
	out->fragment_size = cpu_to_be32(st->fragment_size);
	out->flags = cpu_to_be32(st->flags);
	for (int i = 0; i < 4; i++)
		out->spare[i] = cpu_to_be32(st->spare[i]);
}

long statfs_call(const char *user_path, statfs32_user *buf)
{
	statfs_result st;
	// Only the address of st is passed along, and the query has finished before the reply's body
	// reads it.
	return statfs_reply32(user_path_statfs(user_path, &st), &st, buf);
}

long statfs64_call(const char *user_path, size_t size, statfs64_user *buf)
{
	// The size must match exactly and is checked before the path is read or looked up.
	if (size != sizeof(statfs64_user))
		return -EINVAL;
	statfs_result st;
	return statfs_reply64(user_path_statfs(user_path, &st), &st, buf);
}

long fstatfs_call(u32 fd, statfs32_user *buf)
{
	statfs_result st;
	return statfs_reply32(fd_statfs(fd, &st), &st, buf);
}

long fstatfs64_call(u32 fd, size_t size, statfs64_user *buf)
{
	if (size != sizeof(statfs64_user))
		return -EINVAL;
	statfs_result st;
	return statfs_reply64(fd_statfs(fd, &st), &st, buf);
}

long ustat_call(u32 dev, ustat_user *buf)
{
	// Comes back with a passive reference and the umount lock held shared, which keeps the root in
	// place during the query. The false here must match the one given at unlock.
	super_block *sb = super_get_by_dev_locked(dev_decode32(dev), false);
	if (!sb)
		return -EINVAL;
	statfs_result st;
	int err = dentry_statfs_query(sb->root, &st);
	// Dropped before the error check, so a failed query releases it too, and before the copy, so a
	// user page fault is not taken under the umount lock.
	super_unlock_put_passive(sb, false);
	if (err)
		return err;
	ustat_user out = {};
	// Only the low 32 bits are kept, with no overflow error: 2^32 + 7 free blocks are reported as
	// 7.
	out.free_blocks = cpu_to_be32(u32(st.free_blocks));
	out.free_files = cpu_to_be32(u32(st.free_files));
	return _copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

} // extern "C"
