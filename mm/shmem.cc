/*
 * Memory files, least form (norva/shmem_fs.h): each file is an unlinked
 * regular file of one internal ramfs instance, mounted on first use. Its
 * pages are never evicted, so locking has nothing to pin and succeeds, and
 * unlocking has nothing to release. The swap-backed memory file system
 * replaces these bodies.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mount.h>
#include <norva/mutex.h>
#include <norva/ramfs.h>
#include <norva/shmem_fs.h>

namespace
{

constexpr u32 OPEN_READ_WRITE = 2;

vfsmount *internal_mount;
DEFINE_MUTEX(internal_mount_lock);

vfsmount *internal_mount_get(void)
{
	mutex_lock(&internal_mount_lock);
	if (!internal_mount) {
		vfsmount *m = kern_mount_type(&ramfs_fs_type);
		if (!is_error_ptr(m))
			internal_mount = m;
		mutex_unlock(&internal_mount_lock);
		return m;
	}
	mutex_unlock(&internal_mount_lock);
	return internal_mount;
}

} // namespace

extern "C" {

file *shmem_kernel_file_setup(const char *name, s64 size, u32)
{
	if (size < 0)
		return error_ptr<file>(-EINVAL);
	vfsmount *m = internal_mount_get();
	if (is_error_ptr(m))
		return error_ptr<file>(int(ptr_error(m)));
	inode *i = ramfs_make_inode(m->sb, nullptr, MODE_REG | 0777, 0);
	if (!i)
		return error_ptr<file>(-ENOSPC);
	i->size = size;
	file *f = alloc_file_pseudo(i, m, name, OPEN_READ_WRITE, i->fops);
	if (is_error_ptr(f))
		iput(i);
	return f;
}

int shmem_set_locked(file *, int, ucounts *)
{
	return 0;
}

void shmem_unlock_mapping(file *) {}

} // extern "C"
