/*
 * Mapped buffered writes: bringing the blocks a write touches up to date
 * (through the per-folio state or through buffer heads), the chunked copy
 * from the caller, committing and releasing each folio, zeroing a range,
 * the truncation-point tail and unsharing.
 */
#include "iomap_internal.h"

#include <norva/buffer_head.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fserror.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/lru.h>
#include <norva/page_cache.h>
#include <norva/preempt.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/writeback.h>

#include <asm/current.h>

namespace
{

// Returns the folio locked and with a reference, or an error pointer and never null, so callers
// need only is_error_ptr(). The length is ignored.
folio *default_obtain_folio(iomap_iteration *it, s64 pos, u64)
{
	page_cache_mapping *m = it->inode->mapping;
	unsigned flags = GETF_LOCK | GETF_CREATE | GETF_WRITE | GETF_STABLE;
	if (it->flags & IOMAP_IF_NOWAIT)
		flags |= GETF_NOWAIT;
	if (it->flags & IOMAP_IF_DONTCACHE)
		flags |= GETF_DONTCACHE;
	folio *f = __filemap_get_folio_mpol(m, u32(pos >> PAGE_SHIFT), flags, m->gfp, nullptr);
	if (!f)
		return error_ptr<folio>(-ENOMEM);
	return f;
}

/* Brings the blocks of [pos, pos + len) in the folio up to date for a write. */
int prepare_folio_blocks(iomap_iteration *it, const iomap_write_callbacks *wops, folio *f, s64 pos,
			 size_t len)
{
	const iomap *src = iomap_data_map(it);
	if (src->type == IOMAP_TYPE_INLINE) {
		if (WARN_ON_ONCE(src->offset != 0))
			return -EIO;
		return iomap_copy_inline_data(it, f);
	}
	if (src->flags & IOMAP_MF_BUFFER_HEADS)
		return block_prepare_write_range(f, pos, unsigned(len), nullptr, src);

	inode *i = it->inode;
	s64 fpos = iomap_folio_pos(f);
	size_t fsize = iomap_folio_size(f);
	size_t from = size_t(pos - fpos), to = from + len;
	bool unshare = it->flags & IOMAP_IF_UNSHARE;
	// The write replaces the folio entirely, so its old contents do not matter. Unsharing brings
	// no new data and still needs them read.
	if (from == 0 && len == fsize && !unshare)
		return 0;
	folio_block_state *st = fbs_attach(i, f, it->flags);
	// Without state a folio of several blocks cannot tell which of them are valid. A one-block
	// folio needs none, so a missing state is fine there.
	if ((it->flags & IOMAP_IF_NOWAIT) && !st && folio_blocks(i, f) > 1)
		return -EAGAIN;
	// Checked only after the state is attached, since the commit marks single blocks dirty in it
	// even when no read is needed.
	if (folio_test_flag(f, PG_uptodate))
		return 0;
	s64 bsize = s64(1) << i->blkbits;
	// The range grows outwards to whole blocks: with 1024-byte blocks, 10 bytes at 4100 give 4096
	// to 5120.
	s64 block_start = pos & ~(bsize - 1);
	s64 block_end = (pos + s64(len) + bsize - 1) & ~(bsize - 1);
	while (block_start < block_end) {
		s64 run_pos = block_start;
		size_t poff, plen;
		iomap_trim_read_range(i, f, &run_pos, u64(block_end - block_start), &poff, &plen);
		if (!plen)
			break;
		// An overwritten run is not marked up to date yet: that waits for the commit, which knows
		// whether the copy was complete.
		if (!unshare && from <= poff && to >= poff + plen) {
			/* Wholly overwritten: nothing to read. */
		} else if (iomap_zero_fill_needed(it, run_pos)) {
			if (WARN_ON_ONCE(unshare))
				return -EIO;
			/* Zeroed around the write; the commit marks what it touches. */
			iomap_folio_zero(f, poff, min(from, poff + plen));
			// For three bytes at 100 in a new 1024-byte block, bytes 0 to 99 are cleared above and
			// 103 to 1023 here.
			iomap_folio_zero(f, max(to, poff), poff + plen);
		} else {
			if (it->flags & IOMAP_IF_NOWAIT)
				return -EAGAIN;
			int err = wops && wops->read_blocks
				      ? wops->read_blocks(it, f, run_pos, plen)
				      : iomap_read_blocks_sync(it, f, run_pos, plen);
			if (err) {
				fserror_report(i->sb, i, FSERR_BUFFERED_READ, run_pos, s64(plen),
					       err, GFP_NOFS);
				return err;
			}
			if (src->flags & IOMAP_MF_ZERO_TAIL)
				iomap_folio_zero(f, max(to, poff), poff + plen);
			// Marked at once, so a retry after a short copy finds the blocks valid and does not
			// read them again.
			fbs_mark_uptodate(f, poff, plen);
		}
		block_start = run_pos + s64(plen);
	}
	return 0;
}

s64 folio_end_pos(const folio *f)
{
	return iomap_folio_pos(f) + s64(iomap_folio_size(f));
}

/* One mapping of a buffered write, in chunks of at most a page. */
int write_mapping(iomap_iteration *it, iov_iter *from, const iomap_write_callbacks *wops)
{
	inode *i = it->inode;
	page_cache_mapping *m = i->mapping;
	unsigned bdp = (it->flags & IOMAP_IF_NOWAIT) ? BDP_NOWAIT : 0;
	bool past_eof = it->map.flags & IOMAP_MF_PAST_EOF;
	while (iov_iter_count(from) && iomap_iteration_length(it)) {
		// Stops at the page boundary: at 4090 only 6 bytes fit.
		size_t chunk = PAGE_SIZE - size_t(it->pos & (PAGE_SIZE - 1));
		size_t bytes = min(chunk, iov_iter_count(from));
	again:
		// Throttling may sleep until writeback makes progress, so it comes before the folio is
		// locked.
		if (int err = balance_dirty_pages_ratelimited_flags(m, bdp))
			return err;
		bytes = size_t(min<u64>(bytes, iomap_iteration_length(it)));
		// The result is the number of bytes that could not be reached, so equality means none
		// could. The pages are brought in now because the copy below runs atomically under the
		// folio lock and cannot fault them in.
		if (fault_in_iov_iter_readable(from, bytes) == bytes)
			return -EFAULT;
		folio *f;
		size_t offset;
		u64 len = bytes;
		if (int err = iomap_begin_folio_write(it, wops, &f, &offset, &len)) {
			iomap_discard_failed_write(i, it->pos, bytes);
			return err;
		}
		if (!f)
			return 0; /* stale: the walk asks for the mapping again */
		bytes = size_t(len);
		if (load_once(m->writable_areas) > 0)
			iomap_flush_dcache(f);
		size_t copied = copy_folio_from_iter_atomic(&f->head, offset, bytes, from);
		/* Written by the kernel: executing it needs the instruction cache synchronised. */
		folio_clear_flag(f, PG_arch_1);
		size_t written = iomap_commit_folio_write(it, bytes, copied, f) ? copied : 0;
		s64 old_size = inode_size_read(i);
		// The size must grow while the folio is still locked. Writeback clears what lies past the
		// end of file and would wipe the new bytes if it came first.
		if (it->pos + s64(written) > old_size && !past_eof) {
			preempt_disable();
			i->size = it->pos + s64(written);
			preempt_enable();
			it->map.flags |= IOMAP_MF_SIZE_CHANGED;
		}
		iomap_release_write_folio(it, wops, written, f);
		if (old_size < it->pos && !past_eof)
			pagecache_isize_extended(i, old_size, it->pos);
		if (!written) {
			iomap_discard_failed_write(i, it->pos, bytes);
			// Winds the iterator back, then asks again for only as much as could be copied. If 50
			// of 200 bytes came, the next round has length 50, and 50 copied bytes are then
			// complete. With nothing copied, the loop starts over and faults the source in again.
			iov_iter_revert(from, copied);
			if (copied) {
				bytes = min(copied, chunk);
				goto again;
			}
			continue;
		}
		if (int err = iomap_iteration_advance(it, written))
			return err;
	}
	return 0;
}

/* Zeroes one mapping folio by folio. */
int zero_mapping(iomap_iteration *it, bool *did_zero, const iomap_write_callbacks *wops)
{
	bool zeroed = false;
	do {
		balance_dirty_pages_ratelimited(it->inode->mapping);
		folio *f;
		size_t offset;
		// Zero sets no limit here; iomap_begin_folio_write() cuts the length to the mapping and
		// the folio.
		u64 len = 0;
		if (int err = iomap_begin_folio_write(it, wops, &f, &offset, &len))
			return err;
		if (!f) {
			if (it->map.flags & IOMAP_MF_STALE)
				return 0;
			/* The batch holds no more folios: the rest is clean. */
			return iomap_iteration_advance(it, iomap_iteration_length(it));
		}
		WARN_ON_ONCE(iomap_folio_pos(f) >= inode_size_read(it->inode));
		iomap_folio_zero(f, offset, offset + size_t(len));
		folio_mark_accessed(f);
		bool ok = iomap_commit_folio_write(it, size_t(len), size_t(len), f);
		iomap_release_write_folio(it, wops, ok ? size_t(len) : 0, f);
		if (WARN_ON_ONCE(!ok))
			return -EIO;
		zeroed = true;
		if (int err = iomap_iteration_advance(it, len))
			return err;
	} while (iomap_iteration_length(it));
	if (did_zero && zeroed)
		*did_zero = true;
	return 0;
}

int unshare_mapping(iomap_iteration *it, const iomap_write_callbacks *wops)
{
	// Only shared extents whose source holds written data have anything to copy; the rest is
	// stepped over.
	if (!(it->map.flags & IOMAP_MF_SHARED) || it->src_map.type != IOMAP_TYPE_MAPPED)
		return iomap_iteration_advance(it, iomap_iteration_length(it));
	do {
		folio *f;
		size_t offset;
		u64 len = 0;
		if (int err = iomap_begin_folio_write(it, wops, &f, &offset, &len))
			return err;
		if (!f)
			return 0;
		// Nothing is changed in the folio. Dirtying the data just read is enough, as writeback
		// then puts it at the new place.
		bool ok = iomap_commit_folio_write(it, size_t(len), size_t(len), f);
		iomap_release_write_folio(it, wops, ok ? size_t(len) : 0, f);
		if (WARN_ON_ONCE(!ok))
			return -EIO;
		balance_dirty_pages_ratelimited(it->inode->mapping);
		if (int err = iomap_iteration_advance(it, len))
			return err;
	} while (iomap_iteration_length(it));
	return 0;
}

} // namespace

int iomap_begin_folio_write(iomap_iteration *it, const iomap_write_callbacks *wops, folio **out,
			    size_t *offset, u64 *length)
{
	// *length is a limit on entry, with 0 for none, and the prepared length on return. A result of
	// 0 with *out null is no error: the mapping is stale or no folio is left to handle. With *out
	// set, the folio is locked and referenced, and the caller must release it.
	u64 len = iomap_iteration_length(it);
	if (*length)
		len = min(len, *length);
	*out = nullptr;
	*offset = 0;
	*length = 0;
	if (signal_fatal_pending(get_current()))
		return -EINTR;
	folio *f;
	if (it->map.flags & IOMAP_MF_FOLIO_BATCH) {
		f = folio_batch_next(it->folio_batch);
		if (!f)
			return 0;
		folio_lock(f);
		if (folio_mapping(f) != it->inode->mapping) {
			/* Truncated meanwhile. */
			it->map.flags |= IOMAP_MF_STALE;
			folio_unlock(f);
			return 0;
		}
		// The release drops one reference; this one is taken for it, apart from the one behind the
		// batch entry.
		folio_get(f);
		folio_wait_stable(f);
	} else {
		len = min<u64>(len, PAGE_SIZE - u64(it->pos & (PAGE_SIZE - 1)));
		f = wops && wops->obtain_folio ? wops->obtain_folio(it, it->pos, len)
					       : default_obtain_folio(it, it->pos, len);
		if (is_error_ptr(f))
			return int(ptr_error(f));
	}
	// Asked only with the folio locked, because a mapping checked earlier could have changed
	// during the wait for the lock.
	if (wops && wops->mapping_still_valid && !wops->mapping_still_valid(it->inode, &it->map)) {
		it->map.flags |= IOMAP_MF_STALE;
		iomap_release_write_folio(it, wops, 0, f);
		return 0;
	}
	s64 fpos = iomap_folio_pos(f);
	// At position 0 with the next folio at 8192, the walk steps 8192 bytes forward, but not beyond
	// the mapping.
	if (fpos > it->pos) {
		/* The batch skipped clean folios. */
		u64 skip = min<u64>(u64(fpos - it->pos), iomap_iteration_length(it));
		if (int err = iomap_iteration_advance(it, skip)) {
			iomap_release_write_folio(it, wops, 0, f);
			return err;
		}
		len = min(len, iomap_iteration_length(it));
		if (!len) {
			iomap_release_write_folio(it, wops, 0, f);
			return 0;
		}
	}
	WARN_ON_ONCE(it->pos < fpos || it->pos >= folio_end_pos(f));
	size_t poff = size_t(it->pos - fpos);
	len = min<u64>(len, iomap_folio_size(f) - poff);
	if (int err = prepare_folio_blocks(it, wops, f, it->pos, size_t(len))) {
		iomap_release_write_folio(it, wops, 0, f);
		return err;
	}
	*out = f;
	*offset = poff;
	*length = len;
	return 0;
}

// The folio stays locked either way. False means that nothing counts as written, and the caller
// retries or fails.
bool iomap_commit_folio_write(iomap_iteration *it, size_t length, size_t copied, folio *f)
{
	const iomap *src = iomap_data_map(it);
	size_t poff = size_t(it->pos - iomap_folio_pos(f));
	if (src->type == IOMAP_TYPE_INLINE) {
		WARN_ON_ONCE(!folio_test_flag(f, PG_uptodate));
		if (WARN_ON_ONCE(!src->inline_data))
			return false;
		iomap_flush_dcache(f);
		// Inline data goes to its final place now, so the inode is dirtied and the folio is not.
		memcpy(static_cast<char *>(src->inline_data) + (it->pos - src->offset),
		       iomap_folio_address(f) + poff, copied);
		__mark_inode_dirty(it->inode, I_DIRTY_ALL);
		return true;
	}
	if (src->flags & IOMAP_MF_BUFFER_HEADS) {
		unsigned done = block_finish_write(it->pos, unsigned(length), unsigned(copied), f);
		WARN_ON_ONCE(done != copied && done != 0);
		return done == copied;
	}
	iomap_flush_dcache(f);
	/* A partly copied block could later be overwritten by a read: redo the chunk. */
	if (copied < length && !folio_test_flag(f, PG_uptodate))
		return false;
	// Valid over the full length, but dirty only where bytes arrived. After a short copy this
	// holds because the folio was already up to date.
	fbs_mark_uptodate(f, poff, length);
	fbs_mark_dirty(f, poff, copied);
	(void)filemap_dirty_folio(folio_mapping(f), f);
	return true;
}

// A finish_folio hook takes over the unlock and the put as well. It is given it->pos, so callers
// must release before they advance past the copied bytes.
void iomap_release_write_folio(iomap_iteration *it, const iomap_write_callbacks *wops,
			       size_t copied, folio *f)
{
	if (wops && wops->finish_folio) {
		wops->finish_folio(it->inode, it->pos, copied, f);
		return;
	}
	folio_unlock(f);
	folio_put(f);
}

void iomap_discard_failed_write(inode *i, s64 pos, size_t length)
{
	s64 size = inode_size_read(i);
	s64 end = pos + s64(length);
	// Cached data below the size belongs to the file and stays. With size 4096 and 200 bytes at
	// 4000, only 4096 to 4199 are dropped.
	if (end > size)
		truncate_pagecache_range(i, max(pos, size), end - 1);
}

extern "C" {

ssize_t iomap_file_buffered_write(kiocb *req, iov_iter *from, const iomap_callbacks *ops,
				  const iomap_write_callbacks *wops, void *private_data)
{
	iomap_iteration it = {};
	it.inode = req->f->mapping->host;
	it.pos = req->pos;
	it.len = iov_iter_count(from);
	it.flags = IOMAP_IF_WRITE;
	if (req->flags & IOCB_NOWAIT)
		it.flags |= IOMAP_IF_NOWAIT;
	if (req->flags & IOCB_UNCACHED)
		it.flags |= IOMAP_IF_DONTCACHE;
	it.private_data = private_data;
	int ret;
	while ((ret = iomap_iterate(&it, ops)) > 0)
		it.status = write_mapping(&it, from, wops);
	// Once bytes were written, their count is returned and a later error is not; ret is reported
	// only if the position did not move.
	if (it.pos == req->pos)
		return ret;
	ssize_t written = ssize_t(it.pos - req->pos);
	req->pos = it.pos;
	return written;
}

int iomap_file_unshare(inode *i, s64 pos, s64 len, const iomap_callbacks *ops,
		       const iomap_write_callbacks *wops)
{
	s64 size = inode_size_read(i);
	if (pos < 0 || pos >= size)
		return 0;
	iomap_iteration it = {};
	it.inode = i;
	it.pos = pos;
	it.len = u64(min(len, size - pos));
	it.flags = IOMAP_IF_WRITE | IOMAP_IF_UNSHARE;
	int ret;
	while ((ret = iomap_iterate(&it, ops)) > 0)
		it.status = unshare_mapping(&it, wops);
	return ret;
}

int iomap_zero_range(inode *i, s64 pos, s64 len, bool *did_zero, const iomap_callbacks *ops,
		     const iomap_write_callbacks *wops, void *private_data)
{
	folio_batch batch;
	folio_batch_init(&batch);
	iomap_iteration it = {};
	it.inode = i;
	it.pos = pos;
	it.len = u64(len);
	it.flags = IOMAP_IF_ZERO;
	it.folio_batch = &batch;
	it.private_data = private_data;
	page_cache_mapping *m = i->mapping;
	bool needs_writeback = false;
	if (xa_marked(&m->index, PC_TAG_DIRTY) || xa_marked(&m->index, PC_TAG_WRITEBACK))
		needs_writeback = filemap_range_has_writeback(m, pos, pos + len - 1);
	int ret;
	while ((ret = iomap_iterate(&it, ops)) > 0) {
		const iomap *src = iomap_data_map(&it);
		// With a batch, the folios to zero have already been collected, so even holes and
		// unwritten space go through zero_mapping().
		if (!(it.map.flags & IOMAP_MF_FOLIO_BATCH)) {
			if (src->type == IOMAP_TYPE_HOLE) {
				it.status =
				    iomap_iteration_advance(&it, iomap_iteration_length(&it));
				continue;
			}
			if (src->type == IOMAP_TYPE_UNWRITTEN) {
				if (needs_writeback) {
					/* Dirty data over unwritten space: write it, then map
					 * again.
					 */
					needs_writeback = false;
					it.map.flags |= IOMAP_MF_STALE;
					// Flushes up to the end of the whole range, so once is enough. Mapping again
					// shows whether the extent still counts as unwritten.
					it.status = filemap_write_and_wait_range(
					    m, it.pos, it.pos + s64(it.len) - 1);
				} else {
					it.status = iomap_iteration_advance(
					    &it, iomap_iteration_length(&it));
				}
				continue;
			}
		}
		it.status = zero_mapping(&it, did_zero, wops);
	}
	return ret;
}

int iomap_truncate_page(inode *i, s64 pos, bool *did_zero, const iomap_callbacks *ops,
			const iomap_write_callbacks *wops, void *private_data)
{
	s64 bsize = s64(1) << i->blkbits;
	s64 in_block = pos & (bsize - 1);
	if (!in_block)
		return 0;
	// With 4096-byte blocks, 5000 is 904 bytes into its block, so 3192 bytes are zeroed, up to
	// 8192.
	return iomap_zero_range(i, pos, bsize - in_block, did_zero, ops, wops, private_data);
}
}
