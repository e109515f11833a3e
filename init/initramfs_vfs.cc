/*
 * The initial archive's file-system calls over the root: the name
 * operations and boot helpers the unpacker makes its tree with. Names are
 * taken relative to the calling thread's working directory (the root of
 * the kernel's initial file-system state while the archive unpacks).
 */
#include <norva/dcache.h>
#include <norva/do_mounts.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/namei_ops.h>
#include <norva/open.h>
#include <norva/pathname.h>
#include <norva/utimes.h>

#include "initramfs.h"

namespace
{

/* Write access, creation and large files: how the unpacker opens what it writes. */
constexpr u32 ARCHIVE_OPEN_WRITE = 0x1u | OPEN_F_CREAT | 0x10000u;

template <typename Op>
int by_name(const char *text, Op op)
{
	pathname *n = pathname_from_kernel(text);
	if (is_error_ptr(n))
		return int(ptr_error(n));
	int err = op(n);
	pathname_put(n);
	return err;
}

template <typename Op>
int at_path(const char *name, bool follow, Op op)
{
	path p;
	if (int err = kern_path(name, follow ? WALK_FOLLOW : 0, &p))
		return err;
	int err = op(&p);
	path_put(&p);
	return err;
}

int times_set(const path *p, s64 seconds)
{
	timespec64 times[2] = {{seconds, 0}, {seconds, 0}};
	return vfs_utimes(p, times);
}

int lookup_mode(const char *name, u32 *mode)
{
	return at_path(name, false, [mode](const path *p) {
		*mode = d_inode(p->dentry)->mode;
		return 0;
	});
}

int remove_dir(const char *name)
{
	return by_name(name, [](pathname *n) { return rmdir_at(WALK_AT_CWD, n); });
}

int make_dir(const char *name, u32 mode)
{
	return by_name(name, [mode](pathname *n) { return mkdir_at(WALK_AT_CWD, n, mode); });
}

int make_symlink(const char *target, const char *name)
{
	return by_name(target, [name](pathname *t) {
		return by_name(name, [t](pathname *n) { return symlink_at(t, WALK_AT_CWD, n); });
	});
}

int make_link(const char *old_name, const char *new_name)
{
	return by_name(old_name, [new_name](pathname *o) {
		return by_name(new_name, [o](pathname *n) {
			return link_at(WALK_AT_CWD, o, WALK_AT_CWD, n, 0);
		});
	});
}

file *open_write(const char *name, u32 mode, bool truncate)
{
	return file_open_kernel_path(name, ARCHIVE_OPEN_WRITE | (truncate ? OPEN_F_TRUNC : 0),
				     mode);
}

ssize_t write_file(file *f, const void *buf, size_t count, loff_t *pos)
{
	s64 at = *pos;
	ssize_t n = kernel_write(f, buf, count, &at);
	*pos = at;
	return n;
}

int truncate_file(file *f, loff_t length)
{
	return truncate_dentry(f->f_path.mnt->idmap, f->f_path.dentry, length, 0, f);
}

int file_set_time(file *f, s64 seconds)
{
	return times_set(&f->f_path, seconds);
}

void close_file(file *f)
{
	fput(f);
}

int change_owner(const char *name, u32 uid, u32 gid, bool follow)
{
	return at_path(name, follow, [uid, gid](const path *p) { return chown_path(p, uid, gid); });
}

int change_mode(const char *name, u32 mode)
{
	return at_path(name, true, [mode](const path *p) { return chmod_path(p, mode); });
}

int set_time(const char *name, s64 seconds, bool follow)
{
	return at_path(name, follow, [seconds](const path *p) { return times_set(p, seconds); });
}

} // namespace

extern "C" const archive_fs_ops archive_vfs_ops = {
    .lookup_mode = lookup_mode,
    .rmdir = remove_dir,
    .unlink = boot_unlink,
    .mkdir = make_dir,
    .mknod = boot_mknod,
    .symlink = make_symlink,
    .link = make_link,
    .open_write = open_write,
    .write = write_file,
    .truncate = truncate_file,
    .file_set_time = file_set_time,
    .close = close_file,
    .chown = change_owner,
    .chmod = change_mode,
    .set_time = set_time,
};
