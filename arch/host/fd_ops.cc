/* The hosted file and mapping operations: recorded, not performed. */
#include <asm/host_fd_ops.h>
#include <norva/fd_ops.h>

extern "C" {
host_fd_call host_fd_last;
long host_fd_ops_result;
}

namespace
{

long record(const char *op, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 a5 = 0)
{
	host_fd_last = {op, {a0, a1, a2, a3, a4, a5}};
	return host_fd_ops_result;
}

u64 p(const void *v)
{
	return reinterpret_cast<uintptr_t>(v);
}

} // namespace

long vm_mmap_by_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long fd, unsigned long pgoff)
{
	return record("mmap", addr, len, prot, flags, fd, pgoff);
}

long fd_readahead(int fd, s64 offset, size_t count)
{
	return record("readahead", u64(fd), u64(offset), count);
}

long vfs_truncate_path(const char *path, s64 length)
{
	return record("truncate", p(path), u64(length));
}

long fd_truncate(unsigned int fd, s64 length, bool large_ok)
{
	return record("ftruncate", fd, u64(length), large_ok);
}

long fd_fadvise(int fd, s64 offset, s64 len, int advice)
{
	return record("fadvise", u64(fd), u64(offset), u64(len), u64(advice));
}

long fd_sync_range(int fd, s64 offset, s64 nbytes, unsigned int flags)
{
	return record("sync_range", u64(fd), u64(offset), u64(nbytes), flags);
}

long vfs_fallocate(int fd, int mode, s64 offset, s64 len)
{
	return record("fallocate", u64(fd), u64(mode), u64(offset), u64(len));
}
