/*
 * Files of the internal memory file system: unlinked files whose pages
 * live only in memory, as System V shared memory keeps its segments in.
 */
#pragma once

#include <norva/types.h>

struct file;
struct ucounts;

/* Creation flag: the file's size is not charged against the commit limit. */
#define SHMEM_FLAG_NO_ACCOUNT 0x200000u

extern "C" {
/* An unlinked file called name of size bytes, opened read-write, or an error pointer. */
[[nodiscard]] file *shmem_kernel_file_setup(const char *name, s64 size, u32 flags);
/* Locks (1) or unlocks (0) the file's pages against the locked-memory limit: 0, -ENOMEM, -EPERM. */
[[nodiscard]] int shmem_set_locked(file *f, int lock, ucounts *uc);
/* Makes a file's pages evictable again after an unlock. */
void shmem_unlock_mapping(file *f);
}
