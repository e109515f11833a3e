/*
 * Block-mapping iteration: the mapping record a file system hands out for
 * one contiguous file range, the walk that asks for mappings over a byte
 * range one after another, and the callback table through which the file
 * system answers. The mapped-I/O services (buffered reads and writes,
 * writeback, zeroing, direct I/O, extent reports) are loops over this walk.
 */
#pragma once

#include <norva/bio.h>
#include <norva/list.h>
#include <norva/types.h>

struct blk_device;
struct folio;
struct folio_batch;
struct inode;
struct iov_iter;
struct kiocb;
struct page_cache_mapping;
struct page_fault_request;
struct readahead_request;
struct writeback_request;

/* A mapping's device address when it has none. */
#define IOMAP_NULL_ADDR (~0ull)

/* Mapping types. */
enum : u16 {
	IOMAP_TYPE_HOLE = 0,
	IOMAP_TYPE_DELAYED = 1,
	IOMAP_TYPE_MAPPED = 2,
	IOMAP_TYPE_UNWRITTEN = 3,
	IOMAP_TYPE_INLINE = 4,
};

/* Mapping flags. */
enum : u16 {
	IOMAP_MF_NEW = 0x0001,
	IOMAP_MF_DIRTY = 0x0002,
	IOMAP_MF_SHARED = 0x0004,
	IOMAP_MF_MERGED = 0x0008,
	IOMAP_MF_BUFFER_HEADS = 0x0010,
	IOMAP_MF_BOUNDARY = 0x0040,
	IOMAP_MF_ANON_WRITE = 0x0080,
	IOMAP_MF_ATOMIC_BIO = 0x0100,
	IOMAP_MF_ZERO_TAIL = 0x0400,
	IOMAP_MF_PAST_EOF = 0x0800,
	IOMAP_MF_FOLIO_BATCH = 0x2000,
	IOMAP_MF_SIZE_CHANGED = 0x4000,
	IOMAP_MF_STALE = 0x8000,
};

/* What a walk is for. */
enum : unsigned {
	IOMAP_IF_WRITE = 0x001,
	IOMAP_IF_ZERO = 0x002,
	IOMAP_IF_REPORT = 0x004,
	IOMAP_IF_FAULT = 0x008,
	IOMAP_IF_DIRECT = 0x010,
	IOMAP_IF_NOWAIT = 0x020,
	IOMAP_IF_OVERWRITE_ONLY = 0x040,
	IOMAP_IF_UNSHARE = 0x080,
	IOMAP_IF_ATOMIC = 0x200,
	IOMAP_IF_DONTCACHE = 0x400,
};

/* One file range and what backs it; cleared to zeros between mappings. */
struct iomap {
	u64 addr;
	s64 offset;
	u64 length; /* 0: no mapping obtained yet */
	u16 type;
	u16 flags;
	blk_device *bdev;
	void *inline_data;
	void *private_data; /* the file system's */
	u64 validity_cookie;
};

/* The walk over one byte range: on the caller's stack, zeroed before use. */
struct iomap_iteration {
	inode *inode;
	s64 pos;
	u64 len;
	s64 start_pos;
	int status;
	unsigned flags;
	iomap map;
	iomap src_map; /* in use when its type is not a hole */
	struct folio_batch *folio_batch;
	void *private_data;
};

/* A file system's mapping operations: either iterate, or begin (and end). */
struct iomap_callbacks {
	int (*begin)(inode *i, s64 pos, u64 length, unsigned flags, iomap *map, iomap *src_map);
	int (*end)(inode *i, s64 pos, u64 length, s32 written, unsigned flags, iomap *map);
	int (*iterate)(iomap_iteration *it, iomap *map, iomap *src_map);
};

/* The mapping that holds the data to read: the source mapping when in use. */
static inline const iomap *iomap_data_map(const iomap_iteration *it)
{
	return it->src_map.type != IOMAP_TYPE_HOLE ? &it->src_map : &it->map;
}

extern "C" {
/* One step: > 0 with a mapping to work on, 0 when the walk is over, or an errno. */
[[nodiscard]] int iomap_iterate(iomap_iteration *it, const iomap_callbacks *ops);
/* Finishes the current mapping: 1 to go on, 0 when complete, or an errno. */
[[nodiscard]] int iomap_iter_continue(iomap_iteration *it, iomap *map, iomap *src_map,
				      int end_result);
[[nodiscard]] int iomap_iteration_advance(iomap_iteration *it, u64 count);
u64 iomap_iteration_length(const iomap_iteration *it);
unsigned iomap_fill_dirty_folios(iomap_iteration *it, u64 *start, u64 end, u16 *map_flags);
}

/*
 * Mapped buffered reads. The read context names the callbacks that issue
 * the I/O, the folio being filled (cleared once all of it is handed to
 * I/O, whose completion then owns it), the readahead window (null for a
 * single folio) and the bio being built.
 */
struct iomap_read_context;
struct iomap_read_callbacks {
	int (*read_range)(iomap_iteration *it, iomap_read_context *ctx, size_t length);
	void (*submit)(iomap_iteration *it, iomap_read_context *ctx);
	bioset *bio_set; /* null: the file systems' set */
};
struct iomap_read_context {
	const iomap_read_callbacks *ops;
	folio *current_folio;
	readahead_request *readahead;
	bio *pending_io;
	s64 pending_pos;
};

extern "C" {
extern const iomap_read_callbacks iomap_bio_read_ops;
void iomap_read_folio(const iomap_callbacks *ops, iomap_read_context *ctx);
void iomap_readahead(const iomap_callbacks *ops, iomap_read_context *ctx);
[[nodiscard]] int iomap_bio_read_folio_range(iomap_iteration *it, iomap_read_context *ctx,
					     size_t length);
void iomap_bio_submit_read_endio(iomap_iteration *it, iomap_read_context *ctx, bio_end_fn done);
void iomap_bio_read_done(bio *b);
void iomap_finish_folio_read(folio *f, size_t offset, size_t length, int error);
/* Page-cache callbacks of mappings that keep the per-folio block state. */
bool iomap_is_partially_uptodate(folio *f, size_t offset, size_t count);
bool iomap_release_folio(folio *f, gfp_mask gfp);
void iomap_invalidate_folio(folio *f, size_t offset, size_t length);
bool iomap_dirty_folio(page_cache_mapping *m, folio *f);
void iomap_folio_mark_uptodate(folio *f);
}

/* A file system's optional hooks into buffered writes; an empty slot is the default. */
struct iomap_write_callbacks {
	folio *(*obtain_folio)(iomap_iteration *it, s64 pos, u64 length);
	void (*finish_folio)(inode *i, s64 pos, size_t copied, folio *f);
	bool (*mapping_still_valid)(inode *i, const iomap *map);
	int (*read_blocks)(const iomap_iteration *it, folio *f, s64 pos, size_t length);
};

/* Fault results of iomap_page_mkwrite. */
#define IOMAP_FAULT_LOCKED 0x200u
#define IOMAP_FAULT_RETRY  0x100u
#define IOMAP_FAULT_OOM    0x001u
#define IOMAP_FAULT_SIGBUS 0x002u

extern "C" {
[[nodiscard]] ssize_t iomap_file_buffered_write(kiocb *req, iov_iter *from,
						const iomap_callbacks *ops,
						const iomap_write_callbacks *wops,
						void *private_data);
[[nodiscard]] int iomap_file_unshare(inode *i, s64 pos, s64 len, const iomap_callbacks *ops,
				     const iomap_write_callbacks *wops);
[[nodiscard]] int iomap_zero_range(inode *i, s64 pos, s64 len, bool *did_zero,
				   const iomap_callbacks *ops, const iomap_write_callbacks *wops,
				   void *private_data);
[[nodiscard]] int iomap_truncate_page(inode *i, s64 pos, bool *did_zero, const iomap_callbacks *ops,
				      const iomap_write_callbacks *wops, void *private_data);
u32 iomap_page_mkwrite(page_fault_request *fault, const iomap_callbacks *ops, void *private_data);
void iomap_write_delalloc_release(inode *i, s64 start, s64 end, unsigned flags,
				  page_cache_mapping *m,
				  void (*punch)(inode *i, s64 offset, s64 length,
						page_cache_mapping *m));
}

/* Ioend flags; the first, second and fourth must agree for ioends to be joined. */
enum : u16 {
	IOEND_SHARED = 0x1,
	IOEND_UNWRITTEN = 0x2,
	IOEND_BOUNDARY = 0x4,
	IOEND_DIRECT = 0x8,
};

/* A write I/O of file data: this header sits directly in front of its bio. */
struct iomap_ioend {
	list_head chain;
	u16 flags;
	inode *inode;
	u32 size;      /* file bytes covered, cut to the end of file */
	int remaining; /* atomic */
	int error;
	iomap_ioend *parent;
	s64 file_offset;
	u64 sector; /* as at creation */
	void *private_data;
	struct bio bio;
};

struct iomap_writeback_context;
struct iomap_writeback_callbacks {
	/* Maps and queues part of [pos, pos + length): the bytes handled, or an errno. */
	ssize_t (*write_range)(iomap_writeback_context *wc, folio *f, s64 pos, u32 length,
			       s64 end_pos);
	int (*submit_ioend)(iomap_writeback_context *wc, int error);
};
struct iomap_writeback_context {
	iomap map;
	inode *inode;
	writeback_request *control;
	const iomap_writeback_callbacks *callbacks;
	u32 folio_count;
	iomap_ioend *current_ioend;
};

extern "C" {
extern bioset iomap_ioend_bioset;
/* Start-up: the ioend bio set (a pool of 32); 0 or -ENOMEM. */
[[nodiscard]] int iomap_ioend_bioset_start(void);
[[nodiscard]] int iomap_writepages(iomap_writeback_context *wc);
[[nodiscard]] int iomap_writeback_folio(iomap_writeback_context *wc, folio *f);
[[nodiscard]] ssize_t iomap_add_to_ioend(iomap_writeback_context *wc, folio *f, s64 pos,
					 s64 end_pos, u32 len);
iomap_ioend *iomap_init_ioend(inode *i, bio *b, s64 file_offset, u16 ioflags);
[[nodiscard]] int iomap_ioend_writeback_submit(iomap_writeback_context *wc, int error);
void iomap_finish_folio_write(inode *i, folio *f, size_t len);
void iomap_finish_ioend_buffered_write(iomap_ioend *e);
void iomap_finish_ioends(iomap_ioend *e, int error);
void iomap_ioend_try_merge(iomap_ioend *e, list_head *more);
void iomap_sort_ioends(list_head *list);
}
