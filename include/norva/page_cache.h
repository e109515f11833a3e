/*
 * The page cache's index: the mapping record every inode embeds (page
 * offset to the folios that cache the file, the owner's callbacks, the
 * latched writeback errors), the folio batches of every batched walk, the
 * lookups and removals, and the folio lock with its hashed wait queues.
 */
#pragma once

#include <norva/errseq.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/rbtree.h>
#include <norva/rwsem.h>
#include <norva/types.h>
#include <norva/xarray.h>

struct file;
struct folio;
struct inode;
struct iov_iter;
struct kiocb;
struct dentry;
struct link_release;
struct page;
struct readahead_request;
struct swap_area;
struct writeback_request;

/*
 * One folio (PAGE_CACHE_FOLIO_SIZE bytes) of a file at a time, as the
 * library reads files: the folio's data or an error pointer (-EFAULT when
 * it is not in memory and may_wait is false); each successful get is put
 * back.
 */
#define PAGE_CACHE_FOLIO_SIZE size_t(4096)

extern "C" {
const void *page_cache_folio_get(file *f, u64 index, bool may_wait);
void page_cache_folio_put(const void *folio);
}

struct page_cache_mapping;

/* The owner's callbacks; an empty slot means the operation is not provided. */
struct mapping_operations {
	int (*read_folio)(file *f, folio *fo);
	int (*writepages)(page_cache_mapping *m, writeback_request *req);
	bool (*dirty_folio)(page_cache_mapping *m, folio *fo);
	void (*readahead)(readahead_request *req);
	int (*write_begin)(kiocb *iocb, page_cache_mapping *m, s64 pos, unsigned len, folio **out,
			   void **cookie);
	int (*write_end)(kiocb *iocb, page_cache_mapping *m, s64 pos, unsigned len, unsigned copied,
			 folio *fo, void *cookie);
	u64 (*bmap)(page_cache_mapping *m, u64 block);
	void (*invalidate_folio)(folio *fo, size_t offset, size_t len);
	bool (*release_folio)(folio *fo, gfp_mask gfp);
	void (*folio_freed)(folio *fo);
	long (*direct_IO)(kiocb *iocb, iov_iter *iter);
	int (*migrate_folio)(page_cache_mapping *m, folio *dst, folio *src, int mode);
	int (*clean_before_invalidate)(folio *fo);
	bool (*is_range_uptodate)(folio *fo, size_t offset, size_t len);
	void (*report_dirty_writeback)(folio *fo, bool *dirty, bool *writeback);
	int (*error_remove_folio)(page_cache_mapping *m, folio *fo);
	int (*swap_file_activate)(swap_area *area, file *f, u32 *span);
	void (*swap_file_deactivate)(file *f);
};
static_assert(sizeof(mapping_operations) == 18 * sizeof(void *));

/*
 * A file's cached pages. The index maps page offsets to folios (one slot
 * per page), shadows left by reclaim (value entries) or nothing; its lock
 * is always taken with interrupts off, since writeback ends in interrupt
 * context.
 */
struct page_cache_mapping {
	inode *host;
	xarray index;
	rwsem invalidate_lock;
	gfp_mask gfp;
	s32 writable_areas;
	rbtree_root_cached area_tree;
	u32 nrpages;
	u32 writeback_index;
	const mapping_operations *ops;
	unsigned long flags;
	errseq_t wb_err;
	rwsem area_tree_lock;
	list_head private_list;
};

/* Mapping flag bits (numbers, for the atomic bit operations) and masks. */
enum mapping_flag_bit {
	MAPPING_BIT_EIO = 0,
	MAPPING_BIT_ENOSPC = 1,
	MAPPING_BIT_UNEVICTABLE = 3,
	MAPPING_BIT_EXITING = 4,
	MAPPING_BIT_NO_WB_TAGS = 5,
	MAPPING_BIT_RELEASE_ALWAYS = 6,
	MAPPING_BIT_STABLE_WRITES = 7,
	MAPPING_BIT_INACCESSIBLE = 8,
	MAPPING_BIT_KERNEL_FILE = 10,
};
#define MAPPING_STABLE_WRITES (1u << MAPPING_BIT_STABLE_WRITES)

static inline bool mapping_flag(const page_cache_mapping *m, unsigned bit)
{
	return __atomic_load_n(&m->flags, __ATOMIC_RELAXED) & (1ul << bit);
}
static inline void mapping_flag_set(page_cache_mapping *m, unsigned bit)
{
	__atomic_fetch_or(&m->flags, 1ul << bit, __ATOMIC_RELAXED);
}
static inline void mapping_flag_clear(page_cache_mapping *m, unsigned bit)
{
	__atomic_fetch_and(&m->flags, ~(1ul << bit), __ATOMIC_RELAXED);
}

/* The index's tags. */
#define PC_TAG_DIRTY     XA_MARK_0
#define PC_TAG_WRITEBACK XA_MARK_1
#define PC_TAG_TOWRITE   XA_MARK_2

/* Sets up the index and locks of a zeroed mapping. */
extern "C" void mapping_init_index(page_cache_mapping *m);

static inline bool mapping_empty(const page_cache_mapping *m)
{
	return xa_empty(&m->index);
}
/* The index's head word, read without its lock (a hint, as for the inode LRU). */
static inline void *mapping_index_head(const page_cache_mapping *m) NO_THREAD_SAFETY_ANALYSIS
{
	return load_once(m->index.xa_head);
}

/* The batch of every batched walk: up to 31 referenced folios. */
#define FOLIO_BATCH_SIZE 31
struct folio_batch {
	u8 nr;
	u8 cursor;
	u8 drained;
	folio *folios[FOLIO_BATCH_SIZE];
};

static inline void folio_batch_init(folio_batch *b)
{
	b->nr = 0;
	b->cursor = 0;
	b->drained = 0;
}
static inline unsigned folio_batch_count(const folio_batch *b)
{
	return b->nr;
}
static inline unsigned folio_batch_space(const folio_batch *b)
{
	return FOLIO_BATCH_SIZE - b->nr;
}
/* Adds a folio; the room left afterwards (0: full). */
static inline unsigned folio_batch_add(folio_batch *b, folio *f)
{
	b->folios[b->nr++] = f;
	return folio_batch_space(b);
}
static inline folio *folio_batch_next(folio_batch *b)
{
	return b->cursor < b->nr ? b->folios[b->cursor++] : nullptr;
}

/* How __filemap_get_folio_mpol looks a folio up. */
enum folio_lookup_flags : unsigned {
	GETF_ACCESSED = 0x1,
	GETF_LOCK = 0x2,
	GETF_CREATE = 0x4,
	GETF_WRITE = 0x8,
	GETF_NOFS = 0x10,
	GETF_NOWAIT = 0x20,
	GETF_FOR_MMAP = 0x40,
	GETF_STABLE = 0x80,
	GETF_DONTCACHE = 0x100,
};

/* Selects every present entry in mapping_find_next_entry (any tag is below it). */
#define MAPPING_PRESENT XA_PRESENT

/* How many lost races a lock waiter suffers before the lock is handed to it. */
extern "C" int page_lock_unfairness;
/* The page cache's settings under "vm": page_lock_unfairness, at least 0. */
struct sysctl_table_entry;
extern "C" const sysctl_table_entry filemap_sysctl_table[1];

extern "C" {
/* Index and lookup. */
[[nodiscard]] int filemap_add_folio(page_cache_mapping *m, folio *f, u32 index, gfp_mask gfp);
[[nodiscard]] int mapping_insert_folio(page_cache_mapping *m, folio *f, u32 index, gfp_mask gfp,
				       void **shadow);
folio *__filemap_get_folio_mpol(page_cache_mapping *m, u32 index, unsigned flags, gfp_mask gfp,
				void *policy);
page *pagecache_get_page(page_cache_mapping *m, u32 index, unsigned flags, gfp_mask gfp);
void *mapping_lookup_entry(page_cache_mapping *m, u32 index);
void *mapping_find_next_entry(xarray_cursor *walk, u32 max, xa_mark_t mark);
unsigned filemap_get_folios(page_cache_mapping *m, u32 *start, u32 end, folio_batch *b);
unsigned filemap_get_folios_tag(page_cache_mapping *m, u32 *start, u32 end, xa_mark_t tag,
				folio_batch *b);
unsigned filemap_get_folios_contig(page_cache_mapping *m, u32 *start, u32 end, folio_batch *b);
unsigned mapping_get_entries(page_cache_mapping *m, u32 *start, u32 end, folio_batch *b,
			     u32 *indices);
unsigned mapping_lock_entries(page_cache_mapping *m, u32 *start, u32 end, folio_batch *b,
			      u32 *indices);
void mapping_get_read_batch(page_cache_mapping *m, u32 index, u32 max, folio_batch *b);
u32 mapping_prev_gap(page_cache_mapping *m, u32 index, u32 scan_limit);
u32 mapping_next_gap(page_cache_mapping *m, u32 index, u32 scan_limit);
bool filemap_range_has_page(page_cache_mapping *m, s64 start, s64 end);
bool filemap_range_has_writeback(page_cache_mapping *m, s64 start, s64 end);
/* Folios that are dirty or under writeback (checked under the lock when it is free). */
unsigned mapping_get_dirty_folios(page_cache_mapping *m, u32 *start, u32 end, folio_batch *b);
/* Puts new (locked, uncached) in old's slot; old loses its mapping and one reference. */
void replace_page_cache_folio(folio *old, folio *f);
void mapping_remove_folio(folio *f);
/*
 * Removes a locked folio held only by the cache and the caller, its count
 * frozen at 0 meanwhile: 1, the count left at 0; 0 if it was held or dirty.
 */
[[nodiscard]] int folio_detach_from_mapping(page_cache_mapping *m, folio *f, bool reclaimed);
void mapping_remove_folio_batch(page_cache_mapping *m, folio_batch *b);
void mapping_erase_folio(folio *f, void *shadow);
bool filemap_release_folio(folio *f, gfp_mask gfp);
void filemap_invalidate_lock_two(page_cache_mapping *a, page_cache_mapping *b);
void filemap_invalidate_unlock_two(page_cache_mapping *a, page_cache_mapping *b);

/* Folio bits. */
void __folio_lock(folio *f);
[[nodiscard]] int __folio_lock_killable(folio *f);
void unlock_page(page *p);
void folio_end_read(folio *f, bool success);
void folio_wait_bit(folio *f, int bit);
[[nodiscard]] int folio_wait_bit_killable(folio *f, int bit);
/* Waits for the lock bit to clear, dropping the caller's reference once queued. */
void folio_put_wait_locked(folio *f, int state);
void folio_wait_private_2(folio *f);
[[nodiscard]] int folio_wait_private_2_killable(folio *f);
void folio_end_private_2(folio *f);
void folio_bit_wake(folio *f, int bit);
void folio_wait_table_init(void);

/* Truncation and the cheap invalidation. */
void truncate_inode_pages_range(page_cache_mapping *m, s64 lstart, s64 lend);
void truncate_inode_pages(page_cache_mapping *m, s64 lstart);
void truncate_inode_pages_final(page_cache_mapping *m);
[[nodiscard]] int truncate_folio(page_cache_mapping *m, folio *f);
/* The memory-error removal of ordinary files: -EINVAL without a mapping, -EIO if not regular. */
[[nodiscard]] int generic_error_remove_folio(page_cache_mapping *m, folio *f);
void folio_invalidate(folio *f, size_t offset, size_t length);
/* Large folios cannot be split here: a locked one is unmapped from user mappings (not for
 * shared memory) and the answer is always -EINVAL. */
int folio_split_attempt(folio *f);
unsigned long invalidate_mapping_pages(page_cache_mapping *m, u32 first, u32 last);
unsigned long mapping_invalidate_clean_range(page_cache_mapping *m, u32 first, u32 last,
					     unsigned long *failures);
long mapping_try_evict_folio(page_cache_mapping *m, folio *f);
[[nodiscard]] int mapping_invalidate_locked_folio(page_cache_mapping *m, folio *f, gfp_mask gfp);
/* Unmaps, writes back and drops every folio of the range: 0, or the last failure (-EBUSY). */
[[nodiscard]] int invalidate_inode_pages2_range(page_cache_mapping *m, u32 first, u32 last);
[[nodiscard]] int invalidate_inode_pages2(page_cache_mapping *m);
/* Writes back (if flush) and invalidates a byte range: the mapping's latched error. */
[[nodiscard]] int filemap_invalidate_inode(inode *i, bool flush, s64 start, s64 end);

/* Writeback errors. */
void __filemap_set_wb_err(page_cache_mapping *m, int err);
/* A writeback error: recorded in the error word and latched (-ENOSPC or else -EIO). */
void mapping_set_error(page_cache_mapping *m, int err);
[[nodiscard]] int filemap_check_errors(page_cache_mapping *m);
[[nodiscard]] int mapping_peek_errors(page_cache_mapping *m);
[[nodiscard]] int file_check_and_advance_wb_err(file *f);
}

static inline folio *filemap_get_folio(page_cache_mapping *m, u32 index)
{
	return __filemap_get_folio_mpol(m, index, 0, 0, nullptr);
}
static inline folio *filemap_lock_folio(page_cache_mapping *m, u32 index)
{
	return __filemap_get_folio_mpol(m, index, GETF_LOCK, 0, nullptr);
}
static inline void folio_wait_locked(folio *f)
{
	folio_wait_bit(f, 0);
}

/* Buffered reads and the fault of mapped page-cache files. */
struct vm_area_struct;
struct page_fault_request;
struct vm_area_operations;
extern "C" {
[[nodiscard]] int mapping_read_folio_sync(file *f, int (*filler)(file *, folio *), folio *fo);
/* A referenced, up-to-date folio at index (read with the filler, or read_folio), or an error. */
[[nodiscard]] folio *mapping_read_cache_folio(page_cache_mapping *m, u32 index,
					      int (*filler)(file *, folio *), file *f,
					      gfp_mask gfp);
[[nodiscard]] folio *read_cache_folio(page_cache_mapping *m, u32 index,
				      int (*filler)(file *, folio *), file *f);
/* The same as the page of index, referenced through its folio; the mapping's read_folio for
 * the second. */
[[nodiscard]] page *read_cache_page(page_cache_mapping *m, u32 index,
				    int (*filler)(file *, folio *), file *f);
[[nodiscard]] page *read_cache_page_gfp(page_cache_mapping *m, u32 index, gfp_mask gfp);
/* Link bodies kept in page 0 of a link inode's cache. */
[[nodiscard]] const char *page_get_link(dentry *d, inode *i, link_release *release);
[[nodiscard]] const char *page_get_link_raw(dentry *d, inode *i, link_release *release);
void page_put_link(void *folio);
[[nodiscard]] int page_symlink_write(inode *i, const char *body, int len);
[[nodiscard]] int mapping_get_pages(kiocb *req, size_t count, folio_batch *b, bool need_uptodate);
[[nodiscard]] ssize_t filemap_read(kiocb *req, iov_iter *iter, ssize_t already);
[[nodiscard]] ssize_t generic_file_read_iter(kiocb *req, iov_iter *iter);
/* The first hole or data (SEEK_HOLE, SEEK_DATA) of [start, end) by the cache: a position or -ENXIO.
 */
[[nodiscard]] s64 filemap_seek_hole_data(page_cache_mapping *m, s64 start, s64 end, int whence);
/*
 * Gives up the map lock for a long wait when the request allows a retry
 * (and not the no-wait kind): the area's file, pinned, or null when the
 * lock stays held. A file pinned already is returned as it is.
 */
file *fault_unlock_for_io(page_fault_request *req, file *pinned);
u32 filemap_fault(page_fault_request *req);
u32 filemap_map_pages(page_fault_request *req, u32 first_index, u32 last_index);
u32 filemap_page_mkwrite(page_fault_request *req);
extern const vm_area_operations page_cache_file_vm_ops;
[[nodiscard]] int generic_file_mmap(file *f, vm_area_struct *area);
/* The same for a descriptor; the read-only form refuses shared writable mappings. */
struct vm_area_descriptor;
[[nodiscard]] int generic_file_mmap_prepare(vm_area_descriptor *desc);
[[nodiscard]] int generic_file_readonly_mmap_prepare(vm_area_descriptor *desc);
}

/* Buffered writes, the writer throttle and the size helpers of truncation. */
extern "C" {
[[nodiscard]] ssize_t generic_perform_write(kiocb *req, iov_iter *from);
[[nodiscard]] ssize_t __generic_file_write_iter(kiocb *req, iov_iter *from);
[[nodiscard]] ssize_t page_cache_file_write_iter(kiocb *req, iov_iter *from);
/* The same with a file system's own write checks (0 or less ends the write) in place of
 * generic_write_checks. */
[[nodiscard]] ssize_t page_cache_write_iter_checked(kiocb *req, iov_iter *from,
						    ssize_t (*checks)(kiocb *, iov_iter *));
void balance_dirty_pages_ratelimited(page_cache_mapping *m);
void truncate_pagecache(inode *i, s64 newsize);
void truncate_setsize(inode *i, s64 newsize);
void truncate_pagecache_range(inode *i, s64 lstart, s64 lend);
void pagecache_isize_extended(inode *i, s64 from, s64 to);
[[nodiscard]] ssize_t generic_file_direct_write(kiocb *req, iov_iter *from);
}

/*
 * Write-and-wait: starting writeback (0 or the error of writepages),
 * waiting for it and reporting the latched errors.
 */
extern "C" {
[[nodiscard]] int mapping_start_writeback(page_cache_mapping *m, writeback_request *req);
[[nodiscard]] int filemap_fdatawrite_range(page_cache_mapping *m, s64 start, s64 end);
[[nodiscard]] int filemap_fdatawrite(page_cache_mapping *m);
[[nodiscard]] int filemap_fdatawrite_range_nowait(page_cache_mapping *m, s64 start, s64 end);
[[nodiscard]] int filemap_flush(page_cache_mapping *m);
/* The same with a page budget; what remains of it is stored back. */
[[nodiscard]] int filemap_flush_nr(page_cache_mapping *m, long *budget);
void mapping_wait_writeback_range(page_cache_mapping *m, s64 start, s64 end);
[[nodiscard]] int filemap_fdatawait_range(page_cache_mapping *m, s64 start, s64 end);
[[nodiscard]] int filemap_wait_range_keep_errors(page_cache_mapping *m, s64 start, s64 end);
[[nodiscard]] int filemap_fdatawait_keep_errors(page_cache_mapping *m);
[[nodiscard]] int file_wait_range_and_advance_err(file *f, s64 start, s64 end);
[[nodiscard]] int filemap_write_and_wait_range(page_cache_mapping *m, s64 start, s64 end);
[[nodiscard]] int file_write_and_wait_range(file *f, s64 start, s64 end);
/* Around direct I/O. */
[[nodiscard]] int kiocb_write_and_wait(kiocb *req, size_t count);
[[nodiscard]] int kiocb_invalidate_cached_range(kiocb *req, size_t count);
void kiocb_invalidate_after_direct_write(kiocb *req, size_t count);
void dio_warn_stale_pagecache(file *f);
}
