/*
 * The swap-backed memory file system "tmpfs": files kept as page-cache
 * folios, or in swap under memory pressure, with per-mount size and inode
 * limits. One instance is mounted
 * internally for kernel users (System V shared memory, shared anonymous
 * memory); the boot root is one when its tmpfs kind is chosen.
 */
#pragma once

#include <norva/types.h>

struct file;
struct folio;
struct fs_context;
struct fs_type;
struct inode;
struct page_cache_mapping;
struct page_fault_request;
struct super_block;
struct swap_io_plug;
struct ucounts;
struct vm_area_descriptor;
struct vm_area_struct;

#define TMPFS_MAGIC 0x01021994u

/* Creation flag: the file's size is not charged against the commit limit. */
#define SHMEM_FLAG_NO_ACCOUNT 0x200000u

/* Seal bits of a file. */
#define F_SEAL_SEAL         0x1u
#define F_SEAL_SHRINK       0x2u
#define F_SEAL_GROW         0x4u
#define F_SEAL_WRITE        0x8u
#define F_SEAL_FUTURE_WRITE 0x10u
#define F_SEAL_EXEC         0x20u

/* Write-out's answer when the folio stays in memory: reclaim activates it. */
#define WRITEOUT_ACTIVATE 0x80000

/* How tmpfs_get_folio_core treats a missing or stale folio. */
enum tmpfs_get_mode {
	TMPFS_GET_READ = 0,    /* a hole gives no folio */
	TMPFS_GET_NOALLOC = 1, /* a hole is -ENOENT */
	TMPFS_GET_CACHE = 2,   /* a hole is filled with a zeroed folio */
	TMPFS_GET_WRITE = 3,   /* as cache, past the end too, left for the writer to fill */
	TMPFS_GET_FALLOC = 4,  /* preallocation: the new folio stays not up to date */
};

extern "C" {
extern fs_type tmpfs_fs_type;
[[nodiscard]] int tmpfs_init_fs_context(fs_context *fc);
void tmpfs_kill_sb(super_block *sb);
/* Whether the inode belongs to a tmpfs instance. */
bool inode_is_tmpfs(const inode *i);
/* The address of a new mapping of a tmpfs file or of anonymous shared memory (no file). */
unsigned long tmpfs_get_unmapped_area(file *f, unsigned long addr, unsigned long len,
				      unsigned long pgoff, unsigned long flags);

/* The lookup-or-allocate routine every access rests on: 0 with *out locked (or null), or an error.
 */
[[nodiscard]] int tmpfs_get_folio_core(inode *i, u32 index, s64 write_end, folio **out, int mode,
				       u32 gfp, page_fault_request *fault, u32 *fault_type);
[[nodiscard]] int shmem_get_folio(inode *i, u32 index, s64 write_end, folio **out, int mode);
/* Removes the pages of the byte range [start, end] (end -1: to the end), zeroing partial pages. */
void shmem_truncate_range(inode *i, s64 start, s64 end);

/* Reclaim's write-out of a locked, unmapped tmpfs folio to swap: 0 or WRITEOUT_ACTIVATE. */
int tmpfs_writeout(folio *fo, swap_io_plug *plug);
/* Reads the page a swap value stands for back into the cache; *out locked on success. */
[[nodiscard]] int tmpfs_swapin(inode *i, u32 index, folio **out, int mode, u32 gfp,
			       page_fault_request *fault, u32 *fault_type);
/* Removes the swap value at index if it is still there: the pages freed. */
long tmpfs_free_swap(page_cache_mapping *m, u32 index, void *value);
/* Truncation: removes the swap values in [first, last] with their slots; the pages freed. */
long tmpfs_free_swap_range(page_cache_mapping *m, u32 first, u32 last);
/* Will-need advice: starts reading every swapped-out page of [first, last] into the swap cache. */
void tmpfs_read_swapped_range(page_cache_mapping *m, u32 first, u32 last);
/* swapoff: brings every tmpfs page in area type back into memory: 0 or an error. */
[[nodiscard]] int tmpfs_unuse(u32 type);
/* Bytes of the area's tmpfs file that are in swap. */
unsigned long tmpfs_swap_usage(vm_area_struct *area);
/* Pages of a tmpfs file in swap (0 for others). */
u32 tmpfs_swapped_pages(const inode *i);
/* Bytes in swap of the pages [start, end) of a tmpfs mapping. */
unsigned long tmpfs_partial_swap(page_cache_mapping *m, u32 start, u32 end);

/* The seal bits of a tmpfs file (0 for others). */
u32 tmpfs_file_seals(const inode *i);

/* An unlinked file called name of size bytes, opened read-write, or an error pointer. */
[[nodiscard]] file *shmem_kernel_file_setup(const char *name, s64 size, u32 flags);
/* Locks (1) or unlocks (0) the file's pages against the locked-memory limit: 0, -ENOMEM, -EPERM. */
[[nodiscard]] int shmem_set_locked(file *f, int lock, ucounts *uc);
/* Makes a file's pages evictable again after an unlock. */
void shmem_unlock_mapping(file *f);

/* Shared anonymous memory: an unlinked "dev/zero" file of the area's size becomes its file. */
[[nodiscard]] int tmpfs_zero_setup(vm_area_struct *area);
[[nodiscard]] int tmpfs_zero_setup_desc(vm_area_descriptor *desc);

/* Call 360: a new memory file called "memfd:" and name; a descriptor or an error. */
long memfd_create_call(const char *name, unsigned flags);
/* F_ADD_SEALS and F_GET_SEALS of fcntl. */
long memfd_seal_control(file *f, u32 cmd, unsigned long arg);
/* A new mapping of a file sealed against writing: no writable shared one (-EPERM). */
[[nodiscard]] int memfd_seal_mmap_check(file *f, u32 *vm_flags);
}
