/*
 * What the mapped-I/O files share: the per-folio block state (which blocks
 * of a folio hold valid data and which are dirty) and the helpers over it
 * that reads, writes and writeback use.
 */
#pragma once

#include <norva/buffer_head.h>
#include <norva/fs.h>
#include <norva/iomap.h>
#include <norva/mm.h>
#include <norva/mm_types.h>
#include <norva/pagemap.h>
#include <norva/spinlock.h>
#include <norva/string.h>

/*
 * Hung off a folio of several blocks. Bits 0..N-1 of the bitmap say block i
 * is up to date, bits N..2N-1 that it is dirty. The lock is taken with
 * interrupts off, since read completions update the record.
 */
struct folio_block_state {
	spinlock lock;
	u32 read_pending GUARDED_BY(lock);
	int write_pending; /* atomic */
	u32 bits[] GUARDED_BY(lock);
};

static inline size_t iomap_folio_size(const folio *f)
{
	return PAGE_SIZE << folio_order(f);
}
static inline s64 iomap_folio_pos(const folio *f)
{
	return s64(f->head.file_index) << PAGE_SHIFT;
}
static inline char *iomap_folio_address(const folio *f)
{
	return static_cast<char *>(page_address(&f->head));
}
static inline void iomap_folio_zero(folio *f, size_t from, size_t to)
{
	if (to > from)
		memset(iomap_folio_address(f) + from, 0, to - from);
}
/*
 * The data cache needs no flush here (it is physically indexed); data
 * written by the kernel only makes the instruction cache stale.
 */
static inline void iomap_flush_dcache(folio *f)
{
	folio_clear_flag(f, PG_arch_1);
}
static inline folio_block_state *folio_state(const folio *f)
{
	if (!folio_test_flag(f, PG_private))
		return nullptr;
	return reinterpret_cast<folio_block_state *>(f->head.private_word);
}
static inline unsigned folio_blocks(const inode *i, const folio *f)
{
	return unsigned(iomap_folio_size(f) >> i->blkbits);
}

folio_block_state *fbs_attach(inode *i, folio *f, unsigned iter_flags);
void fbs_free(folio *f);
void fbs_mark_uptodate(folio *f, size_t off, size_t len);
void fbs_mark_dirty(folio *f, size_t off, size_t len);
void fbs_clear_dirty(folio *f, size_t off, size_t len);
bool fbs_all_uptodate(const folio_block_state *st, unsigned nblocks);
bool fbs_block_uptodate(const folio_block_state *st, unsigned block);
bool fbs_block_dirty(const folio_block_state *st, unsigned nblocks, unsigned block);
void iomap_trim_read_range(inode *i, folio *f, s64 *pos, u64 length, size_t *poff, size_t *plen);
bool iomap_zero_fill_needed(const iomap_iteration *it, s64 pos);
[[nodiscard]] int iomap_copy_inline_data(iomap_iteration *it, folio *f);
[[nodiscard]] int iomap_read_blocks_sync(const iomap_iteration *it, folio *f, s64 pos,
					 size_t length);
u64 iomap_sector(const iomap *map, s64 pos);
/* Finishes the read of every folio range of a read bio, then drops the bio. */
void iomap_finish_read_bio(bio *b, int error);
/* The last completion of an ioend that carries a direct-I/O bio. */
void iomap_dio_ioend_complete(iomap_ioend *e);

/* The steps of a buffered write into one folio. */
[[nodiscard]] int iomap_begin_folio_write(iomap_iteration *it, const iomap_write_callbacks *wops,
					  folio **out, size_t *offset, u64 *length);
bool iomap_commit_folio_write(iomap_iteration *it, size_t length, size_t copied, folio *f);
void iomap_release_write_folio(iomap_iteration *it, const iomap_write_callbacks *wops,
			       size_t copied, folio *f);
void iomap_discard_failed_write(inode *i, s64 pos, size_t length);
