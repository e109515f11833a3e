/*
 * Least forms of the file and mapping operations behind the 32-bit call
 * wrappers, until the memory-area and file code provide them: not
 * implemented.
 */
#include <norva/errno.h>
#include <norva/fd_ops.h>

long vm_mmap_by_pgoff(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
		      unsigned long)
{
	return -ENOSYS;
}

long fd_pread(unsigned int, void *, size_t, s64)
{
	return -ENOSYS;
}

long fd_pwrite(unsigned int, const void *, size_t, s64)
{
	return -ENOSYS;
}

long fd_readahead(int, s64, size_t)
{
	return -ENOSYS;
}

long vfs_truncate_path(const char *, s64)
{
	return -ENOSYS;
}

long fd_truncate(unsigned int, s64, bool)
{
	return -ENOSYS;
}

long fd_fadvise(int, s64, s64, int)
{
	return -ENOSYS;
}

long fd_sync_range(int, s64, s64, unsigned int)
{
	return -ENOSYS;
}

long vfs_fallocate(int, int, s64, s64)
{
	return -ENOSYS;
}
