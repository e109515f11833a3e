/*
 * Block-mapped file helpers: reading a folio through its buffers,
 * preparing and committing a buffered write, writing a folio back,
 * zeroing the tail block at truncation and the classic block-map query,
 * all asking the file system where a file block lives through its
 * get_block callback (or, for a write, a block-mapping record).
 */
#include "buffer_internal.h"

#include <norva/bio.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs_attr.h>
#include <norva/iomap.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/lru.h>
#include <norva/preempt.h>
#include <norva/writeback.h>

namespace
{

u32 inode_block_size(const inode *i)
{
	return 1u << i->blkbits;
}

u64 folio_first_block(const folio *f, const inode *i)
{
	// With 1024-byte blocks, a folio at byte 8192 starts at file block 8.
	return u64(bh_folio_pos(f)) >> i->blkbits;
}

void submit_async_read(buffer_head *bh)
{
	buffer_submit_io(bh, IO_OP_READ, buffer_end_async_read);
}

/* Writes a locked folio's buffers: the mapping walk, the lock walk and submission. */
int block_folio_writeback_locked(folio *f, writeback_request *req, get_block_callback get_block)
{
	// Takes the folio locked and returns it unlocked. The first walk maps dirty buffers, the
	// second locks and marks those to write, then writeback starts and the marked ones are
	// submitted.
	inode *i = bh_folio_mapping(f)->host;
	u32 op = IO_OP_WRITE;
	if (req->integrity == WB_DATA_INTEGRITY)
		op |= IOF_SYNC;
	u32 bsize = inode_block_size(i);
	// A folio without a ring carries no per-block state, so its new buffers start dirty and
	// uptodate and the whole folio is written. An existing ring keeps its own bits.
	buffer_head *head = buffer_ring_for_file(f, i, (1ul << BH_dirty) | (1ul << BH_uptodate));
	s64 size = inode_size_read(i);
	// The last block holding file data: with 4096-byte blocks, size 4096 gives 0 and size 4097
	// gives 1. Size 0 has no such block and is tested separately.
	u64 last = size ? u64(size - 1) >> i->blkbits : 0;
	u64 block = folio_first_block(f, i);
	int err = 0;
	buffer_head *bh = head;
	do {
		if (size == 0 || block > last) {
			// Blocks past the size are not written and must not be allocated by the mapping step
			// below.
			buffer_clear(bh, BH_dirty);
			buffer_set(bh, BH_uptodate);
		} else if ((!buffer_mapped(bh) || buffer_test(bh, BH_delayed)) &&
			   buffer_dirty(bh)) {
			WARN_ON_ONCE(bh->b_size != bsize);
			err = get_block(i, block, bh, 1);
			if (err)
				break;
			buffer_clear(bh, BH_delayed);
			// A freshly allocated block may still have an old buffer in the device's cache, whose
			// later write could overwrite this data.
			if (buffer_test_clear(bh, BH_new))
				clean_bdev_aliases(bh->b_device, bh->b_blocknr, 1);
		}
		bh = bh->b_ring_next;
		block++;
	} while (bh != head);

	if (err) {
		/* Blocks already allocated are written, so that stale data is never exposed. */
		bh = head;
		do {
			if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_test(bh, BH_delayed)) {
				buffer_lock(bh);
				buffer_set(bh, BH_async_write);
			} else {
				// After a mapping failure, buffers without a usable block cannot be written; their
				// dirty bit goes, and the error is latched on the mapping.
				buffer_clear(bh, BH_dirty);
			}
			bh = bh->b_ring_next;
		} while (bh != head);
		mapping_latch_error(bh_folio_mapping(f), err);
	} else {
		bh = head;
		do {
			if (buffer_mapped(bh)) {
				// A data integrity pass must not miss a block, so it waits for the lock. Other
				// passes put the folio back as dirty and leave the busy buffer for a later round.
				if (req->integrity == WB_DATA_INTEGRITY) {
					buffer_lock(bh);
				} else if (!buffer_trylock(bh)) {
					(void)folio_redirty_for_writepage(req, f);
					bh = bh->b_ring_next;
					continue;
				}
				// The dirty bit is claimed under the buffer lock. A dirty buffer stays locked and
				// marked for submission; one already clean is unlocked at once.
				if (buffer_test_clear(bh, BH_dirty))
					buffer_set(bh, BH_async_write);
				else
					unlock_buffer(bh);
			}
			bh = bh->b_ring_next;
		} while (bh != head);
	}

	BUG_ON(folio_test_flag(f, PG_writeback));
	// Must precede submission, because a fast device could complete the writes and end a writeback
	// that had not begun.
	folio_start_writeback(f);
	/* Marked buffers go out only after all are marked: the last completion ends writeback. */
	unsigned submitted = 0;
	// Collected beforehand so that the submission loop need not follow the ring or test bits that
	// completions are already changing.
	buffer_head *marked[64];
	unsigned nr = 0;
	bh = head;
	do {
		if (buffer_test(bh, BH_async_write) && nr < 64)
			marked[nr++] = bh;
		bh = bh->b_ring_next;
	} while (bh != head);
	for (unsigned k = 0; k < nr; k++) {
		// Already clear after a successful mapping walk; on the error path the bit is still set
		// and is cleared here.
		buffer_clear(marked[k], BH_dirty);
		buffer_submit_io_hint(marked[k], op, i->write_hint, buffer_end_async_write);
		submitted++;
	}
	folio_unlock(f);
	// With no write in flight, no completion will come to end the writeback, so it ends here.
	if (!submitted)
		folio_end_writeback(f);
	return err;
}

/* Maps a buffer from a block-mapping record instead of a get_block callback. */
int map_buffer_from_iomap(inode *i, buffer_head *bh, u64 block, const iomap *map)
{
	bh->b_device = map->bdev;
	// The record must cover the block's first byte; a block starting at or after the record's end
	// is refused.
	s64 offset = s64(block << i->blkbits);
	if (offset >= map->offset + s64(map->length))
		return -EIO;
	s64 size = inode_size_read(i);
	switch (map->type) {
	case IOMAP_TYPE_HOLE:
	case IOMAP_TYPE_DELAYED:
		// A buffer holding valid data inside the file is not marked new, since new buffers get
		// zeroed around the write.
		if (!buffer_uptodate(bh) || offset >= size)
			buffer_set(bh, BH_new);
		if (map->type == IOMAP_TYPE_DELAYED) {
			// Delayed space has no device block yet. The buffer counts as mapped all the same, and
			// the delayed bit keeps it from being read or submitted until writeback asks for a
			// real block.
			buffer_set(bh, BH_uptodate);
			buffer_set(bh, BH_mapped);
			buffer_set(bh, BH_delayed);
		}
		return 0;
	case IOMAP_TYPE_UNWRITTEN:
		// Unwritten space has a block number, but its contents on the device mean nothing. Marking
		// it new makes the caller zero around the write instead of reading.
		buffer_set(bh, BH_new);
		buffer_set(bh, BH_unwritten);
		[[fallthrough]];
	case IOMAP_TYPE_MAPPED:
		if ((map->flags & IOMAP_MF_NEW) || offset >= size) {
			/* A device has no blocks to allocate. */
			if ((i->mode & MODE_TYPE) == MODE_BLOCK)
				return -EIO;
			buffer_set(bh, BH_new);
		}
		// For a record at file offset 8192 and device address 1048576, file block 3 of 4096 bytes
		// lies 4096 bytes in and gets device block 257.
		bh->b_blocknr = (map->addr + u64(offset - map->offset)) >> i->blkbits;
		buffer_set(bh, BH_mapped);
		return 0;
	default:
		WARN_ON_ONCE(1);
		return -EIO;
	}
}

/*
 * What one get_block call mapped beyond the buffer it was asked for: the
 * next unmapped buffers of the write take the following device blocks.
 */
struct mapped_ahead {
	// Carried from buffer to buffer within one block_prepare_write_range call; a zeroed record
	// means nothing is left over.
	blk_device *device;
	u64 blocknr;
	unsigned left;
	bool fresh;
};

/*
 * Maps an unmapped buffer of a write through get_block, asking for every
 * block from it to the end of the write while the buffers after it are
 * unmapped too, so that a file system mapping a run at once (a cluster,
 * say) is asked once for it. Fresh blocks' aliases are cleaned as one run.
 */
int map_write_buffer(buffer_head *bh, inode *i, u64 block, size_t start, size_t to,
		     get_block_callback get_block, mapped_ahead *ahead)
{
	u32 bsize = inode_block_size(i);
	// Leftover blocks go out in ring order. This matches because the run counted below contains
	// consecutive unmapped buffers of the same write, each of which comes through here in turn.
	if (ahead->left) {
		bh->b_device = ahead->device;
		bh->b_blocknr = ahead->blocknr++;
		ahead->left--;
		/* Mapped (and fresh) in one update of the state word. */
		u32 bits = u32(BIT_MASK(BH_mapped)) | (ahead->fresh ? u32(BIT_MASK(BH_new)) : 0);
		bit_word_update(BH_mapped, &bh->b_state, [bits](u32 w) { return w | bits; });
		return 0;
	}
	// With 1024-byte blocks, a write from 0 to 3500 over unmapped buffers asks for 4 blocks, the
	// last partly covered. The count stops at the first mapped buffer or on coming full circle.
	unsigned want = 1;
	for (buffer_head *next = bh->b_ring_next;
	     start + size_t(want) * bsize < to && !buffer_mapped(next) && next != bh;
	     next = next->b_ring_next)
		want++;
	// The size field carries the request in and the mapped length out, then is put back to one
	// block before any other use.
	bh->b_size = want * bsize;
	int err = get_block(i, block, bh, 1);
	unsigned got = unsigned(bh->b_size / bsize);
	bh->b_size = bsize;
	if (err || !buffer_mapped(bh))
		return err;
	// A callback may map less than asked, or report more. Limiting the result keeps the leftovers
	// within the buffers counted above.
	got = clamp(got, 1u, want);
	ahead->device = bh->b_device;
	// If three blocks were mapped from 500 on, this buffer has 500 and the next two take 501 and
	// 502 without another call.
	ahead->blocknr = bh->b_blocknr + 1;
	ahead->left = got - 1;
	ahead->fresh = buffer_test(bh, BH_new);
	if (ahead->fresh)
		clean_bdev_aliases(bh->b_device, bh->b_blocknr, got);
	return 0;
}

/* Maps one buffer of a write; the caller zeroes fresh blocks outside the write. */
int prepare_buffer(folio *f, buffer_head *bh, inode *i, u64 block, size_t from, size_t to,
		   size_t start, size_t end, get_block_callback get_block, const iomap *map,
		   mapped_ahead *ahead, buffer_head **reads, unsigned *nr_reads)
{
	bool folio_uptodate = folio_test_flag(f, PG_uptodate);
	// Buffers wholly outside the write are neither mapped nor read; they merely inherit the
	// folio's uptodate state.
	if (end <= from || start >= to) {
		if (folio_uptodate)
			buffer_set(bh, BH_uptodate);
		return 0;
	}
	if (buffer_test(bh, BH_new))
		buffer_clear(bh, BH_new);
	if (!buffer_mapped(bh)) {
		WARN_ON(bh->b_size != inode_block_size(i));
		int err = get_block ? map_write_buffer(bh, i, block, start, to, get_block, ahead)
			  : map     ? map_buffer_from_iomap(i, bh, block, map)
				    : -EIO;
		if (err)
			return err;
		if (buffer_test(bh, BH_new)) {
			// With a callback, map_write_buffer has already cleaned the aliases of the whole run.
			if (!get_block)
				clean_bdev_aliases(bh->b_device, bh->b_blocknr, 1);
			if (folio_uptodate) {
				buffer_written(bh);
				return 0;
			}
			// A fresh block's old device contents are not file data. For a block of 4096 bytes and
			// a write of 1000 to 3000, the ranges 3000 to 4096 and 0 to 1000 are zeroed.
			if (end > to)
				bh_zero(f, to, end);
			if (start < from)
				bh_zero(f, start, from);
			return 0;
		}
	}
	if (folio_uptodate) {
		buffer_set(bh, BH_uptodate);
		return 0;
	}
	// An existing block is read only if the write covers part of it. With 1024-byte blocks, a
	// write of 512 to 2560 reads blocks 0 and 2; block 1 is overwritten whole.
	if (!buffer_uptodate(bh) && !buffer_test(bh, BH_delayed) &&
	    !buffer_test(bh, BH_unwritten) && (start < from || end > to)) {
		// The read's completion releases this lock; the caller finds the buffer in reads and waits
		// for it.
		buffer_lock(bh);
		buffer_submit_io(bh, IO_OP_READ, buffer_end_read_sync);
		reads[(*nr_reads)++] = bh;
	}
	return 0;
}

} // namespace

extern "C" {

s64 inode_size_read(const inode *i)
{
	// Where a 64-bit load takes two instructions, a task switched in between them could change the
	// size and leave a mix of old and new halves.
	preempt_disable();
	s64 size = i->size;
	preempt_enable();
	return size;
}

int block_folio_read_by_buffers(folio *f, get_block_callback get_block)
{
	// Returns 0 even if mapping fails; the result shows in the folio's state. The folio ends its
	// read either here or when its last buffer read completes.
	inode *i = bh_folio_mapping(f)->host;
	u32 bsize = inode_block_size(i);
	s64 limit = inode_size_read(i);
	buffer_head *head = buffer_ring_for_file(f, i, 0);
	u64 block = folio_first_block(f, i);
	// Rounded up, so a partial last block is included: size 5000 with 4096-byte blocks gives 2,
	// and blocks 0 and 1 are looked up.
	u64 last = (u64(limit) + bsize - 1) >> i->blkbits;
	bool fully_mapped = true, page_error = false;
	buffer_head *prev = nullptr;
	buffer_head *bh = head;
	do {
		if (buffer_uptodate(bh))
			goto next;
		if (!buffer_mapped(bh)) {
			fully_mapped = false;
			if (block < last) {
				WARN_ON(bh->b_size != bsize);
				if (get_block(i, block, bh, 0))
					page_error = true;
			}
			if (!buffer_mapped(bh)) {
				// Still unmapped means a hole, a block past the size or a failed lookup. It reads
				// as zeros, but once an error has occurred it is no longer marked uptodate.
				bh_zero(f, bh_offset(bh), bh_offset(bh) + bh->b_size);
				if (!page_error)
					buffer_set(bh, BH_uptodate);
				goto next;
			}
			// The callback may have filled the buffer itself while mapping it.
			if (buffer_uptodate(bh))
				goto next;
		}
		buffer_lock(bh);
		if (buffer_uptodate(bh)) {
			unlock_buffer(bh);
			goto next;
		}
		// Submission trails marking by one buffer. Each read starts once the next buffer is
		// marked, so an early completion cannot take itself for the last one and end the folio's
		// read too soon.
		buffer_set(bh, BH_async_read);
		if (prev)
			submit_async_read(prev);
		prev = bh;
	next:
		block++;
		bh = bh->b_ring_next;
	} while (bh != head);
	if (fully_mapped)
		folio_set_flag(f, PG_mappedtodisk);
	if (prev)
		submit_async_read(prev);
	else
		folio_end_read(f, !page_error);
	return 0;
}

int __block_write_begin(folio *f, s64 pos, unsigned len, get_block_callback get_block)
{
	return block_prepare_write_range(f, pos, len, get_block, nullptr);
}

int block_prepare_write_range(folio *f, s64 pos, unsigned len, get_block_callback get_block,
			      const iomap *map)
{
	BUG_ON(!folio_test_flag(f, PG_locked));
	inode *i = bh_folio_mapping(f)->host;
	// Byte offsets within the folio. The write must fit in this one folio, which the check below
	// enforces.
	size_t from = size_t(pos - bh_folio_pos(f)), to = from + len;
	BUG_ON(to > bh_folio_size(f) || from > to);
	buffer_head *head = buffer_ring_for_file(f, i, 0);
	u32 bsize = inode_block_size(i);
	u64 block = folio_first_block(f, i);
	buffer_head *reads[2 * 8];
	unsigned nr_reads = 0;
	mapped_ahead ahead = {};
	int err = 0;
	size_t start = 0;
	buffer_head *bh = head;
	do {
		size_t end = start + bsize;
		err = prepare_buffer(f, bh, i, block, from, to, start, end, get_block, map, &ahead,
				     reads, &nr_reads);
		if (err)
			break;
		block++;
		start = end;
		bh = bh->b_ring_next;
	} while (bh != head && nr_reads < 16);
	// Waits even when a later buffer failed, since reads in flight still fill this folio. Any
	// buffer left without valid data turns the result into an I/O error.
	for (unsigned k = 0; k < nr_reads; k++) {
		buffer_wait(reads[k]);
		if (!buffer_uptodate(reads[k]))
			err = -EIO;
	}
	// Blocks allocated before the failure now belong to the file; zeroing them keeps their old
	// device contents from showing up as data.
	if (err)
		block_zero_fresh_buffers(f, from, to);
	return err;
}

int block_write_begin(page_cache_mapping *m, s64 pos, unsigned len, folio **out,
		      get_block_callback get_block)
{
	// On success the folio goes to the caller locked and referenced, for the write's end to
	// release. On failure both are undone and the caller's pointer is null if a folio had been
	// obtained.
	folio *f = __filemap_get_folio_mpol(m, u32(pos >> PAGE_SHIFT),
					    GETF_LOCK | GETF_CREATE | GETF_WRITE | GETF_STABLE,
					    m->gfp, nullptr);
	if (is_error_or_null(f))
		return f ? int(ptr_error(f)) : -ENOMEM;
	int err = __block_write_begin(f, pos, len, get_block);
	if (err) {
		folio_unlock(f);
		folio_put(f);
		f = nullptr;
	}
	*out = f;
	return err;
}

void block_zero_fresh_buffers(folio *f, size_t from, size_t to)
{
	BUG_ON(!folio_test_flag(f, PG_locked));
	buffer_head *head = folio_buffers(f);
	if (!head)
		return;
	size_t start = 0;
	buffer_head *bh = head;
	do {
		size_t end = start + bh->b_size;
		if (buffer_test(bh, BH_new) && end > from && start < to) {
			// In an uptodate folio the memory already holds the right bytes, so nothing is zeroed;
			// the buffer still becomes dirty so that its fresh block gets written.
			if (!folio_test_flag(f, PG_uptodate)) {
				bh_zero(f, max(start, from), min(end, to));
				buffer_set(bh, BH_uptodate);
			}
			buffer_clear(bh, BH_new);
			mark_buffer_dirty(bh);
		}
		start = end;
		bh = bh->b_ring_next;
	} while (bh != head);
}

void block_commit_write(folio *f, size_t from, size_t to)
{
	buffer_head *head = folio_buffers(f);
	if (!head)
		return;
	// Any buffer outside the written range that lacks valid data keeps the folio from being marked
	// uptodate.
	bool partial = false, uptodate = folio_test_flag(f, PG_uptodate);
	size_t start = 0;
	buffer_head *bh = head;
	do {
		size_t end = start + bh->b_size;
		if (end <= from || start >= to) {
			if (!buffer_uptodate(bh))
				partial = true;
			if (buffer_test(bh, BH_new))
				buffer_clear(bh, BH_new);
		} else {
			buffer_written(bh);
		}
		start = end;
		bh = bh->b_ring_next;
		// An uptodate folio needs no survey of its remaining buffers, so the walk can stop after
		// the written range.
		if (uptodate && end >= to)
			break;
	} while (bh != head);
	if (!partial)
		folio_set_flag(f, PG_uptodate);
}

unsigned block_finish_write(s64 pos, unsigned len, unsigned copied, folio *f)
{
	size_t start = size_t(pos - bh_folio_pos(f));
	if (copied < len) {
		/* A folio that is not uptodate takes nothing, so the caller retries the whole
		 * write. */
		if (!folio_test_flag(f, PG_uptodate))
			copied = 0;
		// The part that was promised but not copied may lie in fresh blocks, which must not keep
		// stale contents.
		block_zero_fresh_buffers(f, start + copied, start + len);
	}
	block_commit_write(f, start, start + copied);
	return copied;
}

int generic_write_end(kiocb *, page_cache_mapping *m, s64 pos, unsigned len, unsigned copied,
		      folio *f, void *)
{
	inode *i = m->host;
	s64 old_size = i->size;
	copied = block_finish_write(pos, len, copied, f);
	bool changed = false;
	if (pos + s64(copied) > i->size) {
		// The size grows before the folio is unlocked. block_folio_writeback reads the size with
		// the folio locked, and with the old value it would zero or skip the bytes just written.
		store_once(i->size, pos + s64(copied));
		changed = true;
	}
	folio_unlock(f);
	folio_put(f);
	// The write began beyond the old end, so the page that held that end is handled now that the
	// folio lock is free.
	if (old_size < pos)
		pagecache_isize_extended(i, old_size, pos);
	if (changed)
		__mark_inode_dirty(i, 0x70);
	return int(copied);
}

int block_folio_writeback(folio *f, writeback_request *req, get_block_callback get_block)
{
	inode *i = bh_folio_mapping(f)->host;
	s64 size = inode_size_read(i);
	s64 pos = bh_folio_pos(f);
	size_t fsize = bh_folio_size(f);
	// With size 10000 and 4096-byte folios, the folio at 4096 is written as is, the one at 8192
	// has bytes 1808 to 4096 zeroed first, and one at 12288 is just unlocked.
	if (pos + s64(fsize) <= size)
		return block_folio_writeback_locked(f, req, get_block);
	if (pos >= size) {
		folio_unlock(f);
		return 0;
	}
	/* Straddling the size: the tail may be mapped into memory, so it is zeroed first. */
	bh_zero(f, size_t(size - pos), fsize);
	return block_folio_writeback_locked(f, req, get_block);
}

int block_truncate_page(page_cache_mapping *m, s64 from, get_block_callback get_block)
{
	inode *i = m->host;
	u32 bsize = inode_block_size(i);
	// The cut's position inside its block; a cut on a block boundary leaves no tail to clear.
	size_t length = size_t(from & (bsize - 1));
	if (!length)
		return 0;
	folio *f = __filemap_get_folio_mpol(
	    m, u32(from >> PAGE_SHIFT), GETF_LOCK | GETF_CREATE | GETF_ACCESSED, m->gfp, nullptr);
	if (is_error_or_null(f))
		return f ? int(ptr_error(f)) : -ENOMEM;
	int err = 0;
	buffer_head *head = buffer_ring_for_file(f, i, 0);
	size_t offset = size_t(from - bh_folio_pos(f));
	u64 block = folio_first_block(f, i);
	buffer_head *bh = head;
	size_t start = 0;
	// Walks to the buffer containing the cut. With 1024-byte blocks and a cut at 10000 in the
	// folio at 8192, the offset is 1808, the second buffer is chosen and bytes 1808 to 2048 are
	// cleared.
	while (start + bsize <= offset) {
		bh = bh->b_ring_next;
		start += bsize;
		block++;
	}
	if (!buffer_mapped(bh)) {
		err = get_block(i, block, bh, 0);
		// A hole already reads as zeros, so it is left unallocated and the result is 0.
		if (err || !buffer_mapped(bh))
			goto unlock;
	}
	if (folio_test_flag(f, PG_uptodate))
		buffer_set(bh, BH_uptodate);
	// The bytes before the cut must survive, so the block's data is read before its tail is
	// cleared and the buffer marked dirty.
	if (!buffer_uptodate(bh) && !buffer_test(bh, BH_delayed) &&
	    !buffer_test(bh, BH_unwritten)) {
		buffer_lock(bh);
		err = __bh_read(bh, 0, true);
		if (err)
			goto unlock;
	}
	bh_zero(f, offset, start + bsize);
	mark_buffer_dirty(bh);
unlock:
	folio_unlock(f);
	folio_put(f);
	return err;
}

u64 generic_block_bmap(page_cache_mapping *m, u64 block, get_block_callback get_block)
{
	inode *i = m->host;
	// A throwaway head on the stack receives the answer; it belongs to no folio. A hole and a
	// failed lookup both yield 0.
	buffer_head tmp = {};
	tmp.b_size = inode_block_size(i);
	INIT_LIST_HEAD(&tmp.b_list_link);
	(void)get_block(i, block, &tmp, 0);
	return buffer_mapped(&tmp) ? tmp.b_blocknr : 0;
}

bool block_range_uptodate_check(folio *f, size_t from, size_t count)
{
	buffer_head *head = folio_buffers(f);
	if (!head)
		return false;
	size_t fsize = bh_folio_size(f);
	// Clips the range to the folio by subtraction, so a huge count cannot overflow the sum.
	size_t to = from + min(count, fsize - from);
	u32 bsize = head->b_size;
	// A range touching both the first and the last block needs all of them, so it gets no partial
	// answer: with 1024-byte blocks in 4096 bytes, 100 to 3500 returns false.
	if (from < bsize && to > fsize - bsize)
		return false;
	size_t start = 0;
	buffer_head *bh = head;
	do {
		size_t end = start + bsize;
		if (end > from && start < to && !buffer_uptodate(bh))
			return false;
		if (start >= to)
			break;
		start = end;
		bh = bh->b_ring_next;
	} while (bh != head);
	return true;
}
}

namespace
{

/* Zeroes [from, to) through the mapping's own write_begin and write_end. */
int zero_through_mapping(kiocb *req, page_cache_mapping *m, s64 from, s64 to)
{
	const mapping_operations *ops = m->ops;
	while (from < to) {
		unsigned offset = unsigned(from & (PAGE_SIZE - 1));
		// One page at most per round: with 4096-byte pages, 1000 to 9000 is done as 3096, 4096 and
		// 808 bytes.
		unsigned len = unsigned(min<s64>(to - from, s64(PAGE_SIZE - offset)));
		folio *f = nullptr;
		void *cookie = nullptr;
		int err = ops->write_begin(req, m, from, len, &f, &cookie);
		if (err)
			return err;
		bh_zero(f, offset, offset + len);
		int done = ops->write_end(req, m, from, len, len, f, cookie);
		BUG_ON(done < int(len));
		from += len;
		balance_dirty_pages_ratelimited(m);
		// A long extension can be cut short by a fatal signal; the pages finished before it stay
		// written.
		if (signal_fatal_pending(get_current()))
			return -EINTR;
	}
	return 0;
}

} // namespace

extern "C" {

int block_zero_extend_to(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len, folio **out,
			 void **priv, get_block_callback get_block, s64 *bytes)
{
	inode *i = m->host;
	u32 bsize = 1u << i->blkbits;
	s64 mask = bsize - 1;
	/* Whole pages between the initialised length and the write's page. */
	while ((pos >> PAGE_SHIFT) > (*bytes >> PAGE_SHIFT)) {
		// Moves up to the next block boundary: with 512-byte blocks, 1000 becomes 1024. An aligned
		// length is unchanged.
		if (*bytes & mask)
			*bytes = (*bytes | mask) + 1;
		s64 page_end = ((*bytes >> PAGE_SHIFT) + 1) << PAGE_SHIFT;
		int err = zero_through_mapping(req, m, *bytes, page_end);
		if (err)
			return err;
		*bytes = page_end;
	}
	// Now both lie in the same page, and the gap before the write is zeroed. Rounding can
	// overshoot: from 1000 to 1024 with the write at 1010, nothing is zeroed and the maximum keeps
	// 1024.
	if (*bytes < pos) {
		if (*bytes & mask)
			*bytes = (*bytes | mask) + 1;
		int err = zero_through_mapping(req, m, *bytes, pos);
		if (err)
			return err;
		*bytes = max(*bytes, pos);
	}
	if (pos + s64(len) > *bytes && (*bytes & mask))
		*bytes = (*bytes | mask) + 1;
	(void)priv;
	return block_write_begin(m, pos, len, out, get_block);
}

int block_fault_make_writable(vm_area_struct *area, page_fault_request *fault,
			      get_block_callback get_block)
{
	folio *f = page_folio(fault->result_page);
	inode *i = area->file->f_inode;
	page_cache_mapping *m = area->file->mapping;
	folio_lock(f);
	s64 size = inode_size_read(m->host ? m->host : i);
	s64 pos = bh_folio_pos(f);
	// Checked under the folio lock, since the folio may have been truncated or have left the
	// mapping between the fault and the lock.
	if (bh_folio_mapping(f) != m || pos >= size) {
		folio_unlock(f);
		return -EFAULT;
	}
	// Blocks are prepared up to the file's end alone: size 10000 and a folio at 8192 give 1808.
	size_t end = bh_folio_size(f);
	if (pos + s64(end) > size)
		end = size_t(size - pos);
	int err = __block_write_begin(f, pos, unsigned(end), get_block);
	if (err) {
		folio_unlock(f);
		return err;
	}
	block_commit_write(f, 0, end);
	(void)folio_mark_dirty(f);
	// Success returns with the folio still locked; the error paths above unlock it.
	folio_wait_stable(f);
	return 0;
}

int block_extend_size_empty_write(inode *i, s64 size)
{
	int err = inode_newsize_ok(i, size);
	if (err)
		return err;
	page_cache_mapping *m = i->mapping;
	folio *f = nullptr;
	void *cookie = nullptr;
	// A write of no bytes at the new size lets the file system's own write_end move the size;
	// generic_write_end does so because the position exceeds the old size.
	err = m->ops->write_begin(nullptr, m, size, 0, &f, &cookie);
	if (err)
		return err;
	int done = m->ops->write_end(nullptr, m, size, 0, 0, f, cookie);
	// No bytes were offered, so a positive count would be nonsense; negative values are errors
	// passed to the caller.
	BUG_ON(done > 0);
	return done < 0 ? done : 0;
}
}
