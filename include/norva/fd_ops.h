/*
 * The file and mapping operations that the architecture's call wrappers
 * reach once their arguments are reassembled: by descriptor, with 64-bit
 * positions and lengths.
 */
#pragma once

#include <norva/types.h>

/* The page-offset mapping call (descriptor unless anonymous). */
long vm_mmap_by_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long fd, unsigned long pgoff);
long fd_pread(unsigned int fd, void *buf, size_t count, s64 pos);
long fd_pwrite(unsigned int fd, const void *buf, size_t count, s64 pos);
long readahead_syscall(int fd, s64 offset, size_t count);
long vfs_truncate_path(const char *path, s64 length);
/* large_ok: lengths of 2 GiB and more whatever the file's large-file flag. */
long fd_truncate(unsigned int fd, s64 length, bool large_ok);
long fadvise_syscall(int fd, s64 offset, s64 len, int advice);
long fd_sync_range(int fd, s64 offset, s64 nbytes, unsigned int flags);
long fd_fallocate(int fd, int mode, s64 offset, s64 len);
