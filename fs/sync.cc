/*
 * The file sync calls, least form: fsync and fdatasync of one descriptor
 * through its file's sync operation over the whole file.
 */
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>

namespace
{

long fd_sync(u32 fd, int datasync)
{
	fd_ref r = fdget(fd);
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	long err = vfs_fsync_range(f, 0, 0x7fffffffffffffffll, datasync);
	fd_ref_release(r);
	return err;
}

} // namespace

extern "C" {

long fsync_call(u32 fd)
{
	return fd_sync(fd, 0);
}

long fdatasync_call(u32 fd)
{
	return fd_sync(fd, 1);
}
}
