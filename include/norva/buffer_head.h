/*
 * Buffer heads: one device block whose bytes live in a page-cache folio.
 * Every folio accessed block by block carries a ring of them, one per
 * block, all of one size. Also the block device's buffer cache, the
 * buffer lock, dirtying and write-out, metadata buffer lists, and the
 * block-mapped file helpers that file systems and block devices build
 * their page-cache operations from.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/bitmap.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct blk_device;
struct bio;
struct file;
struct folio;
struct inode;
struct iomap;
struct kiocb;
struct page_cache_mapping;
struct readahead_request;
struct writeback_request;
struct metadata_buffer_list;

/* b_state bits (numbers, for the atomic bit operations). */
enum buffer_state_bit : unsigned {
	BH_uptodate = 0,
	BH_dirty = 1,
	BH_locked = 2,
	BH_submitted = 3,
	BH_mapped = 4,
	BH_new = 5,
	BH_async_read = 6,
	BH_async_write = 7,
	BH_delayed = 8,
	BH_boundary = 9,
	BH_write_error = 10,
	BH_unwritten = 11,
	BH_quiet = 12,
	BH_meta = 13,
	BH_prio = 14,
	BH_defer_completion = 15,
	BH_migrating = 16,
	/* Bits from here on belong to the journal and file systems. */
	BH_private_start = 17,
};

struct buffer_head {
	unsigned long b_state; /* 32 bits on the console and in the host tests */
	buffer_head *b_ring_next;
	folio *b_cache_folio;
	u64 b_blocknr;
	u32 b_size;
	char *b_addr;
	blk_device *b_device;
	void *b_owner_data;
	list_head b_list_link;
	metadata_buffer_list *b_meta_list;
	atomic_t b_refs;
};

#define BUFFER_BLOCK_UNMAPPED (~u64(0))

/* The state helpers: atomic on the bit word. */
static inline bool buffer_test(const buffer_head *bh, unsigned bit)
{
	return test_bit(bit, &bh->b_state);
}
static inline void buffer_set(buffer_head *bh, unsigned bit)
{
	set_bit(bit, &bh->b_state);
}
static inline void buffer_clear(buffer_head *bh, unsigned bit)
{
	clear_bit(bit, &bh->b_state);
}
static inline bool buffer_test_set(buffer_head *bh, unsigned bit)
{
	return test_and_set_bit(bit, &bh->b_state);
}
static inline bool buffer_test_clear(buffer_head *bh, unsigned bit)
{
	return test_and_clear_bit(bit, &bh->b_state);
}
/* Several bits set and others cleared in one atomic step; the state before it. */
static inline unsigned long buffer_state_update(buffer_head *bh, unsigned long set,
						unsigned long clear)
{
	return bit_word_update(0, &bh->b_state,
			       [set, clear](u32 w) { return (w | u32(set)) & ~u32(clear); });
}
static inline bool buffer_uptodate(const buffer_head *bh)
{
	return buffer_test(bh, BH_uptodate);
}
static inline bool buffer_dirty(const buffer_head *bh)
{
	return buffer_test(bh, BH_dirty);
}
static inline bool buffer_locked(const buffer_head *bh)
{
	return buffer_test(bh, BH_locked);
}
static inline bool buffer_mapped(const buffer_head *bh)
{
	return buffer_test(bh, BH_mapped);
}
/* The ring of a folio: its private pointer, or null. */
extern "C" buffer_head *folio_buffers(const folio *f);

/* A file system's block lookup: 0 or a negative errno; a hole is success without `mapped`. */
typedef int (*get_block_callback)(inode *i, u64 block, buffer_head *bh, int create);

/* The per-inode list of dirty metadata buffers. */
struct metadata_buffer_list {
	spinlock lock;
	page_cache_mapping *owner;
	list_head buffers GUARDED_BY(lock);
};

extern "C" {
/* Live buffer heads and their limit, past which reclaim asks folios to drop theirs. */
extern unsigned long buffer_head_limit;
extern bool buffer_head_excess;
long buffer_head_live_count(void);

/* Allocation and rings. */
buffer_head *buffer_head_alloc(gfp_mask gfp);
void buffer_head_free(buffer_head *bh);
buffer_head *buffer_ring_alloc(folio *f, u32 size, gfp_mask gfp);
void buffer_attach_folio_offset(buffer_head *bh, folio *f, size_t offset);
buffer_head *buffer_create_empty_ring(folio *f, u32 size, unsigned long state);
buffer_head *buffer_ring_for_file(folio *f, inode *i, unsigned long state);
void buffer_get(buffer_head *bh);
void buffer_put(buffer_head *bh);
void __brelse(buffer_head *bh);

/* The device's buffer cache. */
buffer_head *buffer_find_get_block(blk_device *bdev, u64 block, u32 size);
buffer_head *__find_get_block_nonatomic(blk_device *bdev, u64 block, u32 size);
buffer_head *bdev_getblk(blk_device *bdev, u64 block, u32 size, gfp_mask gfp);
buffer_head *__bread_gfp(blk_device *bdev, u64 block, u32 size, gfp_mask gfp);
void __breadahead(blk_device *bdev, u64 block, u32 size);
[[nodiscard]] int __bh_read(buffer_head *bh, u32 op_flags, bool wait);
void __bh_read_batch(int count, buffer_head **bhs, u32 op_flags, bool force_lock);
bool bh_uptodate_or_lock(buffer_head *bh);

/* The buffer lock. */
bool buffer_trylock(buffer_head *bh);
void __lock_buffer(buffer_head *bh);
void buffer_lock(buffer_head *bh);
void unlock_buffer(buffer_head *bh);
void __wait_on_buffer(buffer_head *bh);
void buffer_wait(buffer_head *bh);

/* Submission of one buffer as one bio, and the completions. */
typedef void (*buffer_end_fn)(bio *b);
void buffer_submit_io_hint(buffer_head *bh, u32 op, u8 write_hint, buffer_end_fn done);
void buffer_submit_io(buffer_head *bh, u32 op, buffer_end_fn done);
buffer_head *buffer_bio_complete(bio *b, bool *success);
void buffer_end_read_sync(bio *b);
void buffer_end_write_sync(bio *b);
void buffer_end_async_write(bio *b);
void buffer_end_async_read(bio *b);

/* The per-CPU lookup cache. */
void buffer_lru_invalidate_all(void);
void buffer_lru_drop_local(void);
int buffer_lru_cpu_dead(unsigned cpu);
void buffer_cache_startup(void);

/* Dirtying and write-out. */
void mark_buffer_dirty(buffer_head *bh);
bool block_dirty_folio(page_cache_mapping *m, folio *f);
void write_dirty_buffer(buffer_head *bh, u32 op_flags);
[[nodiscard]] int __sync_dirty_buffer(buffer_head *bh, u32 op_flags);
[[nodiscard]] int sync_dirty_buffer(buffer_head *bh);
void buffer_write_next_after_boundary(blk_device *bdev, u64 block, u32 size);

/* Errors. */
void buffer_io_error_report(buffer_head *bh, const char *suffix);
void buffer_mark_write_error(buffer_head *bh);
void mapping_latch_error(page_cache_mapping *m, int error);

/* Release. */
void __bforget(buffer_head *bh);
bool buffer_drop_ring(folio *f, buffer_head **detached);
void block_invalidate_folio(folio *f, size_t offset, size_t length);
void clean_bdev_aliases(blk_device *bdev, u64 block, u64 count);
void buffer_folio_dirty_writeback_state(folio *f, bool *dirty, bool *writeback);

/* Metadata buffer lists. */
void mmb_init(metadata_buffer_list *list, page_cache_mapping *owner);
bool metadata_list_nonempty(const metadata_buffer_list *list);
void mmb_mark_buffer_dirty(buffer_head *bh, metadata_buffer_list *list);
[[nodiscard]] int mmb_sync(metadata_buffer_list *list);
void mmb_invalidate(metadata_buffer_list *list);
void buffer_meta_unlink(buffer_head *bh);
void buffer_meta_unlink_locked(buffer_head *bh);

/* Block-mapped file helpers. */
int block_folio_read_by_buffers(folio *f, get_block_callback get_block);
[[nodiscard]] int __block_write_begin(folio *f, s64 pos, unsigned len,
				      get_block_callback get_block);
/* The same, mapping unmapped buffers by get_block or, without one, by a block-mapping record. */
[[nodiscard]] int block_prepare_write_range(folio *f, s64 pos, unsigned len,
					    get_block_callback get_block, const iomap *map);
[[nodiscard]] int block_write_begin(page_cache_mapping *m, s64 pos, unsigned len, folio **out,
				    get_block_callback get_block);
unsigned block_finish_write(s64 pos, unsigned len, unsigned copied, folio *f);
int generic_write_end(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len, unsigned copied,
		      folio *f, void *priv);
void block_commit_write(folio *f, size_t from, size_t to);
[[nodiscard]] int block_folio_writeback(folio *f, writeback_request *req,
					get_block_callback get_block);
[[nodiscard]] int block_truncate_page(page_cache_mapping *m, s64 from,
				      get_block_callback get_block);
u64 generic_block_bmap(page_cache_mapping *m, u64 block, get_block_callback get_block);
bool block_range_uptodate_check(folio *f, size_t from, size_t count);
/* The zero-extending write_begin: bytes is the file's initialised length. */
[[nodiscard]] int block_zero_extend_to(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len,
				       folio **out, void **priv, get_block_callback get_block,
				       s64 *bytes);
struct vm_area_struct;
struct page_fault_request;
/* Makes a faulting mapped folio writable: 0 with the folio locked, or an errno. */
[[nodiscard]] int block_fault_make_writable(vm_area_struct *area, page_fault_request *fault,
					    get_block_callback get_block);
[[nodiscard]] int block_extend_size_empty_write(inode *i, s64 size);
void block_zero_fresh_buffers(folio *f, size_t from, size_t to);
s64 inode_size_read(const inode *i);

/* Multi-page block I/O. */
int mpage_read_folio(folio *f, get_block_callback get_block);
void mpage_readahead(readahead_request *req, get_block_callback get_block);
[[nodiscard]] int __mpage_writepages(page_cache_mapping *m, writeback_request *req,
				     get_block_callback get_block,
				     int (*folio_callback)(folio *f, writeback_request *req));
}

static inline void brelse(buffer_head *bh)
{
	if (bh)
		__brelse(bh);
}
static inline void bforget(buffer_head *bh)
{
	if (bh)
		__bforget(bh);
}
static inline buffer_head *__bread(blk_device *bdev, u64 block, u32 size)
{
	return __bread_gfp(bdev, block, size, __GFP_MOVABLE);
}
