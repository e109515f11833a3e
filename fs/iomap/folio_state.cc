/*
 * Per-folio block state: attaching and freeing the record, marking byte
 * ranges up to date and dirty, trimming a read to the blocks still to be
 * fetched, and the page-cache callbacks of mappings that use the record.
 */
#include "iomap_internal.h"

#include <norva/bio.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/fserror.h>
#include <norva/kernel.h>
#include <norva/page_cache.h>
#include <norva/slab.h>
#include <norva/writeback.h>

namespace
{

// Bit n lives in word n / 32. Bit 37, for example, is bit 5 of word 1.
bool test_bit32(const u32 *bits, unsigned n) NO_THREAD_SAFETY_ANALYSIS
{
	return bits[n / 32] & (1u << (n % 32));
}
// Both ends are included, so a caller holding an empty range must return first: computing last as
// end - 1 would otherwise wrap or name a block outside the range.
void set_bits32(u32 *bits, unsigned first, unsigned last) NO_THREAD_SAFETY_ANALYSIS
{
	for (unsigned n = first; n <= last; n++)
		bits[n / 32] |= 1u << (n % 32);
}
void clear_bits32(u32 *bits, unsigned first, unsigned last) NO_THREAD_SAFETY_ANALYSIS
{
	for (unsigned n = first; n <= last; n++)
		bits[n / 32] &= ~(1u << (n % 32));
}

inode *folio_inode(const folio *f)
{
	return folio_mapping(f)->host;
}

/* Sets or clears the dirty bits of blocks [first, end) of the folio. */
void change_dirty(folio *f, unsigned first, unsigned end, bool dirty)
{
	// Rounding inward can leave no whole block, so first >= end is a normal outcome here and must
	// not reach the inclusive bit helpers.
	folio_block_state *st = folio_state(f);
	if (!st || first >= end)
		return;
	// The dirty half starts at bit n. In a folio of 4 blocks, dirtying blocks [1, 3) sets bits 5
	// and 6.
	unsigned n = folio_blocks(folio_inode(f), f);
	spin_guard_irqsave guard(&st->lock);
	if (dirty)
		set_bits32(st->bits, n + first, n + end - 1);
	else
		clear_bits32(st->bits, n + first, n + end - 1);
}

void mark_folio_uptodate(folio *f)
{
	/* The data is written before the flag says so. */
	__atomic_thread_fence(__ATOMIC_RELEASE);
	folio_set_flag(f, PG_uptodate);
}

} // namespace

bool fbs_all_uptodate(const folio_block_state *st, unsigned n) NO_THREAD_SAFETY_ANALYSIS
{
	for (unsigned b = 0; b < n; b++)
		if (!test_bit32(st->bits, b))
			return false;
	return true;
}

bool fbs_block_uptodate(const folio_block_state *st, unsigned block) NO_THREAD_SAFETY_ANALYSIS
{
	return test_bit32(st->bits, block);
}

// nblocks must be the block count the record was attached with, since it locates the dirty half of
// the bitmap.
bool fbs_block_dirty(const folio_block_state *st, unsigned nblocks,
		     unsigned block) NO_THREAD_SAFETY_ANALYSIS
{
	return test_bit32(st->bits, nblocks + block);
}

// Returns the record already attached, or null for a folio of a single block, whose folio flags
// say everything. With IOMAP_IF_NOWAIT null can also mean that the allocation failed, so such
// callers have to tell the two apart.
folio_block_state *fbs_attach(inode *i, folio *f, unsigned iter_flags) NO_THREAD_SAFETY_ANALYSIS
{
	folio_block_state *st = folio_state(f);
	unsigned n = folio_blocks(i, f);
	if (st || n <= 1)
		return st;
	// Two bits per block, rounded up to whole words: 16 blocks fit in one word, 17 need 34 bits
	// and so two.
	size_t words = (2 * n + 31) / 32;
	gfp_mask gfp = (iter_flags & IOMAP_IF_NOWAIT) ? gfp_mask(GFP_NOWAIT)
						      : gfp_mask(GFP_NOFS | __GFP_NOFAIL);
	st = static_cast<folio_block_state *>(
	    kzalloc(sizeof(folio_block_state) + words * sizeof(u32), gfp));
	if (!st)
		return nullptr;
	spin_lock_init(&st->lock);
	// The new record takes over what the folio flags already say. Without this, an up-to-date
	// folio would be read again and a dirty one would show no dirty blocks.
	if (folio_test_flag(f, PG_uptodate))
		set_bits32(st->bits, 0, n - 1);
	if (folio_test_flag(f, PG_dirty))
		set_bits32(st->bits, n, 2 * n - 1);
	// The attached record holds a folio reference, which fbs_free drops.
	folio_get(f);
	f->head.private_word = reinterpret_cast<unsigned long>(st);
	folio_set_flag(f, PG_private);
	return st;
}

void fbs_free(folio *f) NO_THREAD_SAFETY_ANALYSIS
{
	if (!folio_test_flag(f, PG_private))
		return;
	auto *st = reinterpret_cast<folio_block_state *>(f->head.private_word);
	f->head.private_word = 0;
	folio_clear_flag(f, PG_private);
	folio_put(f);
	if (!st)
		return;
	// A record must not go away with I/O outstanding, as completions still count down in it, and
	// its block bits must agree with the folio's up-to-date flag.
	WARN_ON_ONCE(st->read_pending != 0);
	WARN_ON_ONCE(__atomic_load_n(&st->write_pending, __ATOMIC_RELAXED) != 0);
	WARN_ON_ONCE(fbs_all_uptodate(st, folio_blocks(folio_inode(f), f)) !=
		     folio_test_flag(f, PG_uptodate));
	kfree(st);
}

void fbs_mark_uptodate(folio *f, size_t off, size_t len)
{
	if (folio_test_flag(f, PG_uptodate) || !len)
		return;
	folio_block_state *st = folio_state(f);
	if (!st) {
		mark_folio_uptodate(f);
		return;
	}
	inode *i = folio_inode(f);
	unsigned n = folio_blocks(i, f);
	spin_guard_irqsave guard(&st->lock);
	set_bits32(st->bits, unsigned(off >> i->blkbits), unsigned((off + len - 1) >> i->blkbits));
	// While reads are pending the folio flag is left alone; the last completion in
	// iomap_finish_folio_read sets it from the same bits.
	if (fbs_all_uptodate(st, n) && !st->read_pending)
		mark_folio_uptodate(f);
}

void fbs_mark_dirty(folio *f, size_t off, size_t len)
{
	if (!len || !folio_state(f))
		return;
	unsigned bits = folio_inode(f)->blkbits;
	/* Every block the range touches. */
	change_dirty(f, unsigned(off >> bits), unsigned((off + len - 1) >> bits) + 1, true);
}

// Rounds inward, where fbs_mark_dirty rounds outward, so a partly covered block keeps its dirty
// data. With 1024-byte blocks, off 1000 and len 3000 clear blocks 1 and 2 but not block 0 or 3.
void fbs_clear_dirty(folio *f, size_t off, size_t len)
{
	if (!len || !folio_state(f))
		return;
	unsigned bits = folio_inode(f)->blkbits;
	size_t bsize = size_t(1) << bits;
	/* Only blocks wholly inside the range. */
	change_dirty(f, unsigned((off + bsize - 1) >> bits), unsigned((off + len) >> bits), false);
}

// Narrows a read to the first run of blocks not yet up to date, moving *pos past those skipped.
// With 1024-byte blocks in a 4096-byte folio, blocks 0 and 3 up to date, a read of the whole folio
// becomes offset 1024, length 2048. Later blocks need another call; a length of 0 means nothing is
// left to read.
void iomap_trim_read_range(inode *i, folio *f, s64 *pos, u64 length, size_t *poff_out,
			   size_t *plen_out) NO_THREAD_SAFETY_ANALYSIS
{
	folio_block_state *st = folio_state(f);
	unsigned bits = i->blkbits;
	s64 fpos = iomap_folio_pos(f);
	size_t poff = size_t(*pos - fpos);
	size_t plen = size_t(min<u64>(length, iomap_folio_size(f) - poff));
	s64 orig_pos = *pos;
	size_t orig_plen = plen;
	if (!plen) {
		*poff_out = poff;
		*plen_out = 0;
		return;
	}
	unsigned first = unsigned(poff >> bits);
	unsigned last = unsigned((poff + plen - 1) >> bits);
	if (st) {
		unsigned b = first;
		while (b <= last && fbs_block_uptodate(st, b))
			b++;
		if (b > last) {
			/* Every block is up to date: nothing to read. */
			*pos += s64(plen);
			*poff_out = poff + plen;
			*plen_out = 0;
			return;
		}
		if (b > first) {
			// Measured from poff rather than from its block's start, so a start inside a block
			// still lands on a block boundary.
			size_t skip = (size_t(b) << bits) - poff;
			*pos += s64(skip);
			poff += skip;
			plen -= skip;
			first = b;
		}
		for (b = first + 1; b <= last; b++) {
			if (fbs_block_uptodate(st, b)) {
				plen = (size_t(b) << bits) - poff;
				last = b - 1;
				break;
			}
		}
	}
	/* Blocks wholly past the end of file are zeroed separately. */
	s64 isize = inode_size_read(i);
	// Tested against the original range, as pos and plen may have moved. Continuing the example
	// with a file size of 1500, the last byte is in block 1, so the length shrinks from 2048 to
	// 1024.
	if (isize > 0 && orig_pos <= isize && orig_pos + s64(orig_plen) > isize) {
		s64 eof_off = isize - 1 - fpos;
		// Negative when the file ends at or before the folio's start; the shift below would turn
		// that into a meaningless block number.
		if (eof_off >= 0) {
			unsigned eof_block = unsigned(u64(eof_off) >> bits);
			if (eof_block >= first && eof_block < last)
				plen = (size_t(eof_block + 1) << bits) - poff;
		}
	}
	*poff_out = poff;
	*plen_out = plen;
}

// True when the block has no data on the device to fetch: any type but mapped, a newly allocated
// mapping, or a position at or past the file size. IOMAP_MF_PAST_EOF overrides the size test, so
// such blocks are read.
bool iomap_zero_fill_needed(const iomap_iteration *it, s64 pos)
{
	const iomap *m = iomap_data_map(it);
	if (m->type != IOMAP_TYPE_MAPPED || (m->flags & IOMAP_MF_NEW))
		return true;
	if (m->flags & IOMAP_MF_PAST_EOF)
		return false;
	return pos >= inode_size_read(it->inode);
}

int iomap_copy_inline_data(iomap_iteration *it, folio *f)
{
	const iomap *m = iomap_data_map(it);
	if (WARN_ON_ONCE(!m->inline_data))
		return -EIO;
	if (folio_test_flag(f, PG_uptodate))
		return 0;
	s64 size = inode_size_read(it->inode) - m->offset;
	if (WARN_ON_ONCE(size > s64(m->length))) {
		fserror_report(it->inode->sb, it->inode, FSERR_BUFFERED_READ, m->offset, size, -EIO,
			       GFP_NOFS);
		return -EIO;
	}
	// Inline data starting inside the folio fills only its tail, so a record is attached to keep
	// the blocks before it marked as not up to date.
	size_t poff = size_t(m->offset - iomap_folio_pos(f));
	if (poff)
		(void)fbs_attach(it->inode, f, it->flags);
	size_t n = size > 0 ? size_t(size) : 0;
	memcpy(iomap_folio_address(f) + poff, m->inline_data, n);
	iomap_folio_zero(f, poff + n, iomap_folio_size(f));
	iomap_flush_dcache(f);
	fbs_mark_uptodate(f, poff, iomap_folio_size(f) - poff);
	return 0;
}

// An IOMAP_MF_ANON_WRITE mapping has no sector yet and yields all ones. Otherwise, with addr
// 1048576 and offset 8192, position 12288 gives 1052672 >> 9 = 2056.
u64 iomap_sector(const iomap *map, s64 pos)
{
	if (map->flags & IOMAP_MF_ANON_WRITE)
		return ~0ull;
	return (map->addr + u64(pos - map->offset)) >> BLK_SECTOR_SHIFT;
}

int iomap_read_blocks_sync(const iomap_iteration *it, folio *f, s64 pos, size_t length)
{
	const iomap *m = iomap_data_map(it);
	char *data = iomap_folio_address(f) + (pos - iomap_folio_pos(f));
	return bdev_rw_virt(m->bdev, iomap_sector(m, pos), data, u32(length), IO_OP_READ);
}

extern "C" {

// Called once per range of a folio's read, possibly from interrupt context. A failed range leaves
// its bits clear but still counts down read_pending, which is in bytes, so the folio's read ends
// whatever the outcome.
void iomap_finish_folio_read(folio *f, size_t off, size_t len, int error)
{
	if (error)
		fserror_report(folio_inode(f)->sb, folio_inode(f), FSERR_BUFFERED_READ,
			       iomap_folio_pos(f) + s64(off), s64(len), error, GFP_ATOMIC);
	folio_block_state *st = folio_state(f);
	if (!st) {
		folio_end_read(f, !error);
		return;
	}
	inode *i = folio_inode(f);
	unsigned n = folio_blocks(i, f);
	bool finished, uptodate;
	{
		spin_guard_irqsave guard(&st->lock);
		if (!error)
			set_bits32(st->bits, unsigned(off >> i->blkbits),
				   unsigned((off + len - 1) >> i->blkbits));
		uptodate = fbs_all_uptodate(st, n);
		st->read_pending -= u32(len);
		finished = st->read_pending == 0;
	}
	// Only the completion that brought the count to zero gets here, and with the lock released,
	// because ending the read lets others take the folio and free its record.
	if (finished)
		folio_end_read(f, uptodate);
}

// Without a record there is no per-block knowledge, so the answer is false. The range is cut at
// the folio's end to keep the block index inside the up-to-date half.
bool iomap_is_partially_uptodate(folio *f, size_t from, size_t count) NO_THREAD_SAFETY_ANALYSIS
{
	folio_block_state *st = folio_state(f);
	if (!st || !count)
		return false;
	inode *i = folio_inode(f);
	count = min(count, iomap_folio_size(f) - from);
	unsigned last = unsigned((from + count - 1) >> i->blkbits);
	for (unsigned b = unsigned(from >> i->blkbits); b <= last; b++)
		if (!fbs_block_uptodate(st, b))
			return false;
	return true;
}

bool iomap_release_folio(folio *f, gfp_mask)
{
	/* A dirty folio's state may be partly dirty: it must stay. */
	if (folio_test_flag(f, PG_dirty))
		return false;
	fbs_free(f);
	return true;
}

void iomap_invalidate_folio(folio *f, size_t off, size_t len)
{
	// Only a full invalidation may drop the record; the dirty flag is cancelled first so that no
	// writeback is left due for discarded data. A partial one clears the dirty bits of wholly
	// covered blocks and leaves the folio flag as it is.
	if (off == 0 && len == iomap_folio_size(f)) {
		WARN_ON_ONCE(folio_test_flag(f, PG_writeback));
		if (folio_test_flag(f, PG_dirty))
			__folio_cancel_dirty(f);
		fbs_free(f);
		return;
	}
	fbs_clear_dirty(f, off, len);
}

bool iomap_dirty_folio(page_cache_mapping *m, folio *f)
{
	(void)fbs_attach(m->host, f, 0);
	// Block bits are set before the folio is flagged dirty, so writeback that finds the folio also
	// finds its dirty blocks.
	fbs_mark_dirty(f, 0, iomap_folio_size(f));
	return filemap_dirty_folio(m, f);
}

void iomap_folio_mark_uptodate(folio *f)
{
	fbs_mark_uptodate(f, 0, iomap_folio_size(f));
}
}
