/*
 * Buffers becoming dirty and being written: one buffer synchronously,
 * whole folios asynchronously with completions that end the folio's read
 * or writeback exactly once; error reports and the latches of a mapping;
 * and when a folio's ring may be detached and freed.
 */
#include "buffer_internal.h"

#include <norva/bio.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/lru.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/writeback.h>

#include <asm/irqflags.h>

namespace
{

/* Invalidation discards: mapped, submitted, new, delayed and unwritten. */
constexpr unsigned long DISCARD_MASK = 0x938;

// Taking the buffer lock first waits out any write or read still in flight, since their
// completions release it. The device and the mapping bits go after that.
void buffer_discard(buffer_head *bh)
{
	buffer_lock(bh);
	buffer_clear(bh, BH_dirty);
	bh->b_device = nullptr;
	__atomic_fetch_and(&bh->b_state, ~DISCARD_MASK, __ATOMIC_RELAXED);
	unlock_buffer(bh);
}

// One reference, one dirty buffer or one held lock is enough to keep a whole ring attached:
// buffer_drop_ring gives up at the first buffer for which this holds.
bool buffer_busy(const buffer_head *bh)
{
	return atomic_read(&bh->b_refs) || (bh->b_state & ((1ul << BH_dirty) | (1ul << BH_locked)));
}

// The successor is read before a buffer is freed. After the first step head is a freed address,
// compared but not dereferenced.
void ring_free(buffer_head *head)
{
	buffer_head *bh = head;
	do {
		buffer_head *next = bh->b_ring_next;
		buffer_head_free(bh);
		bh = next;
	} while (bh != head);
}

// Ten reports per five seconds, a single budget shared by all devices.
ratelimit_state io_error_limit = RATELIMIT_STATE_INIT(io_error_limit, 5 * HZ, 10);

} // namespace

extern "C" {

// The plain test spares an atomic update when the buffer is already dirty. Of several racing
// callers, the test-and-set lets one go on to dirty the folio.
void mark_buffer_dirty(buffer_head *bh)
{
	WARN_ON_ONCE(!buffer_uptodate(bh));
	if (buffer_dirty(bh))
		return;
	if (buffer_test_set(bh, BH_dirty))
		return;
	buffer_dirty_folio_part(bh);
}

void buffer_dirty_folio_part(buffer_head *bh)
{
	folio *f = bh->b_cache_folio;
	if (folio_test_flag(f, PG_dirty))
		return;
	folio_set_flag(f, PG_dirty);
	page_cache_mapping *m = bh_folio_mapping(f);
	if (m) {
		folio_mark_dirty_in_mapping(f, m, false);
		if (m->host)
			__mark_inode_dirty(m->host, I_DIRTY_PAGES);
	}
}

bool block_dirty_folio(page_cache_mapping *m, folio *f)
{
	unsigned long flags;
	// The ring lock keeps buffer_folio_try_free from detaching the ring during the walk. Dirtying
	// the buffers and the folio in one hold also keeps it from seeing one done without the other.
	spin_lock_irqsave(&buffer_ring_lock, flags);
	buffer_head *head = folio_buffers(f);
	if (head) {
		buffer_head *bh = head;
		do {
			buffer_set(bh, BH_dirty);
			bh = bh->b_ring_next;
		} while (bh != head);
	}
	bool was_dirty = folio_test_flag(f, PG_dirty);
	folio_set_flag(f, PG_dirty);
	spin_unlock_irqrestore(&buffer_ring_lock, flags);
	if (was_dirty)
		return false;
	folio_mark_dirty_in_mapping(f, m, true);
	if (m->host)
		__mark_inode_dirty(m->host, I_DIRTY_PAGES);
	return true;
}

// Starts the write without waiting for its end. The buffer lock taken here passes to the I/O, and
// buffer_end_write_sync releases it.
void write_dirty_buffer(buffer_head *bh, u32 op_flags)
{
	buffer_lock(bh);
	if (!buffer_test_clear(bh, BH_dirty)) {
		unlock_buffer(bh);
		return;
	}
	buffer_submit_io(bh, IO_OP_WRITE | op_flags, buffer_end_write_sync);
}

// The caller's reference keeps the buffer from being freed during the wait. A clean buffer returns
// 0 without I/O.
int __sync_dirty_buffer(buffer_head *bh, u32 op_flags)
{
	WARN_ON(atomic_read(&bh->b_refs) < 1);
	buffer_lock(bh);
	// The flag is cleared before submission, so a change made during the write can set it again
	// and is not lost.
	if (!buffer_test_clear(bh, BH_dirty)) {
		unlock_buffer(bh);
		return 0;
	}
	if (!buffer_mapped(bh)) {
		unlock_buffer(bh);
		return -EIO;
	}
	buffer_submit_io(bh, IO_OP_WRITE | op_flags, buffer_end_write_sync);
	buffer_wait(bh);
	// The completion reports through the up-to-date flag, which buffer_end_write_sync clears when
	// the write failed.
	return buffer_uptodate(bh) ? 0 : -EIO;
}

int sync_dirty_buffer(buffer_head *bh)
{
	return __sync_dirty_buffer(bh, IOF_SYNC);
}

// For block 11 this looks up block 12 and, if it is cached and dirty, starts its write without
// waiting. The lookup's reference is held until the write has been submitted.
void buffer_write_next_after_boundary(blk_device *bdev, u64 block, u32 size)
{
	buffer_head *bh = __find_get_block_nonatomic(bdev, block + 1, size);
	if (!bh)
		return;
	if (buffer_dirty(bh))
		write_dirty_buffer(bh, 0);
	__brelse(bh);
}

void buffer_end_write_sync(bio *b)
{
	bool ok;
	buffer_head *bh = buffer_bio_complete(b, &ok);
	if (ok) {
		buffer_set(bh, BH_uptodate);
	} else {
		buffer_io_error_report(bh, ", lost sync page write");
		buffer_mark_write_error(bh);
		buffer_clear(bh, BH_uptodate);
	}
	// Unlocking wakes the waiter in __sync_dirty_buffer, so the flags and the latched error must
	// be settled before it.
	unlock_buffer(bh);
}

void buffer_end_async_write(bio *b)
{
	bool ok;
	buffer_head *bh = buffer_bio_complete(b, &ok);
	BUG_ON(!buffer_test(bh, BH_async_write));
	if (ok) {
		buffer_set(bh, BH_uptodate);
	} else {
		buffer_io_error_report(bh, ", lost async page write");
		buffer_mark_write_error(bh);
		buffer_clear(bh, BH_uptodate);
	}
	folio *f = bh->b_cache_folio;
	unsigned long flags = arch_local_irq_save();
	buffer_clear(bh, BH_async_write);
	unlock_buffer(bh);
	// This buffer's own flag is already clear. Another buffer still flagged means that its
	// completion is yet to come, and ending the folio's writeback is left to that one.
	for (buffer_head *o = bh->b_ring_next; o != bh; o = o->b_ring_next) {
		if (buffer_test(o, BH_async_write)) {
			BUG_ON(!buffer_locked(o));
			arch_local_irq_restore(flags);
			return;
		}
	}
	arch_local_irq_restore(flags);
	folio_end_writeback(f);
}

void buffer_end_async_read(bio *b)
{
	bool ok;
	buffer_head *bh = buffer_bio_complete(b, &ok);
	BUG_ON(!buffer_test(bh, BH_async_read));
	if (ok) {
		buffer_set(bh, BH_uptodate);
	} else {
		buffer_clear(bh, BH_uptodate);
		buffer_io_error_report(bh, ", async page read");
	}
	folio *f = bh->b_cache_folio;
	unsigned long flags = arch_local_irq_save();
	buffer_clear(bh, BH_async_read);
	unlock_buffer(bh);
	// The walk starts at this buffer, so its own result counts too. If the third of four buffers
	// failed, the last completion passes false to folio_end_read. An early return throws the
	// partial answer away.
	bool uptodate = true;
	buffer_head *o = bh;
	do {
		if (!buffer_uptodate(o))
			uptodate = false;
		if (buffer_test(o, BH_async_read)) {
			BUG_ON(!buffer_locked(o));
			arch_local_irq_restore(flags);
			return;
		}
		o = o->b_ring_next;
	} while (o != bh);
	arch_local_irq_restore(flags);
	folio_end_read(f, uptodate);
}

void buffer_io_error_report(buffer_head *bh, const char *suffix)
{
	// The quiet test comes first, so silenced buffers do not use up the shared report budget.
	if (buffer_test(bh, BH_quiet) || !__ratelimit(&io_error_limit))
		return;
	pr_err("Buffer I/O error on dev %pg, logical block %llu%s\n", bh->b_device,
	       (unsigned long long)bh->b_blocknr, suffix);
}

// Records the error both in the mapping's error sequence and as a flag. -ENOSPC has a flag of its
// own; other errors share the EIO one. Zero changes nothing.
void mapping_latch_error(page_cache_mapping *m, int error)
{
	if (!error)
		return;
	__filemap_set_wb_err(m, error);
	/* Super blocks keep no error sequence of their own yet. */
	mapping_flag_set(m, error == -ENOSPC ? MAPPING_BIT_ENOSPC : MAPPING_BIT_EIO);
}

void buffer_mark_write_error(buffer_head *bh)
{
	buffer_set(bh, BH_write_error);
	page_cache_mapping *m = bh_folio_mapping(bh->b_cache_folio);
	if (m)
		mapping_latch_error(m, -EIO);
	// A buffer on a metadata list has a second interested mapping, the list's owner, so the error
	// is latched there as well as on the folio's own mapping.
	metadata_buffer_list *list = load_once(bh->b_meta_list);
	if (list && list->owner)
		mapping_latch_error(list->owner, -EIO);
}

// Gives up the buffer's contents: with the dirty flag gone, the pending change is not written. The
// caller's reference is consumed.
void __bforget(buffer_head *bh)
{
	buffer_clear(bh, BH_dirty);
	if (load_once(bh->b_meta_list))
		buffer_meta_unlink_locked(bh);
	__brelse(bh);
}

// The first pass changes nothing, so a busy buffer leaves the ring attached and intact. On success
// the folio reference that went with the ring is dropped, and the caller must free the detached
// ring.
bool buffer_drop_ring(folio *f, buffer_head **detached)
{
	buffer_head *head = folio_buffers(f);
	buffer_head *bh = head;
	do {
		if (buffer_busy(bh))
			return false;
		bh = bh->b_ring_next;
	} while (bh != head);
	do {
		if (load_once(bh->b_meta_list))
			buffer_meta_unlink_locked(bh);
		bh = bh->b_ring_next;
	} while (bh != head);
	folio_clear_flag(f, PG_private);
	f->head.private_word = 0;
	folio_put(f);
	*detached = head;
	return true;
}

bool buffer_folio_try_free(folio *f, gfp_mask)
{
	BUG_ON(!folio_test_flag(f, PG_locked));
	if (folio_test_flag(f, PG_writeback))
		return false;
	if (!folio_buffers(f)) {
		WARN_ON_ONCE(true);
		return true;
	}
	buffer_head *ring = nullptr;
	bool ok;
	page_cache_mapping *m = bh_folio_mapping(f);
	if (m) {
		unsigned long flags;
		spin_lock_irqsave(&buffer_ring_lock, flags);
		ok = buffer_drop_ring(f, &ring);
		/* Its buffers were clean, so the folio is clean too. */
		if (ok && folio_test_flag(f, PG_dirty))
			__folio_cancel_dirty(f);
		spin_unlock_irqrestore(&buffer_ring_lock, flags);
	} else {
		ok = buffer_drop_ring(f, &ring);
	}
	// The ring is freed after the lock is dropped, as nothing can reach it through the folio any
	// more.
	if (ring)
		ring_free(ring);
	return ok;
}

// Discards the buffers that lie wholly inside the byte range. With 1024-byte buffers in a
// 4096-byte folio, offset 1500 and length 2596 discard those at 2048 and 3072; the one at 1024
// starts before the range and stays.
void block_invalidate_folio(folio *f, size_t offset, size_t length)
{
	BUG_ON(!folio_test_flag(f, PG_locked));
	size_t stop = 0;
	BUG_ON(__builtin_add_overflow(offset, length, &stop) || stop > bh_folio_size(f));
	buffer_head *head = folio_buffers(f);
	if (!head)
		return;
	size_t curr = 0;
	buffer_head *bh = head;
	do {
		size_t next = curr + bh->b_size;
		buffer_head *following = bh->b_ring_next;
		if (next > stop)
			break;
		if (offset <= curr)
			buffer_discard(bh);
		curr = next;
		bh = following;
	} while (bh != head);
	// A release is tried when the whole folio goes. Its result is ignored, because a buffer still
	// referenced may keep the ring.
	if (length == bh_folio_size(f))
		(void)filemap_release_folio(f, 0);
	folio_clear_flag(f, PG_mappedtodisk);
}

void clean_bdev_aliases(blk_device *bdev, u64 block, u64 count)
{
	if (!count)
		return;
	page_cache_mapping *m = bdev_buffer_mapping(bdev);
	unsigned shift = bdev->bd_inode->blkbits;
	// With 1024-byte blocks and 4096-byte pages, block 6 and count 4 cover blocks 6 to 9, so pages
	// 1 to 2 are searched. The early return for count 0 keeps count - 1 from wrapping.
	u32 index = u32((block << shift) >> PAGE_SHIFT);
	u32 end = u32(((block + count - 1) << shift) >> PAGE_SHIFT);
	folio_batch batch;
	folio_batch_init(&batch);
	while (filemap_get_folios(m, &index, end, &batch)) {
		unsigned n = folio_batch_count(&batch);
		for (unsigned k = 0; k < n; k++) {
			folio *f = batch.folios[k];
			if (!folio_buffers(f))
				continue;
			folio_lock(f);
			// The ring is read again because it may have been freed between the unlocked test and
			// the folio lock.
			buffer_head *head = folio_buffers(f);
			if (head) {
				buffer_head *bh = head;
				do {
					if (buffer_mapped(bh) && bh->b_blocknr >= block) {
						if (bh->b_blocknr >= block + count)
							break;
						// Dirty goes first so that no new write is started for it, then a write
						// already under way is waited for.
						buffer_clear(bh, BH_dirty);
						buffer_wait(bh);
						buffer_clear(bh, BH_submitted);
					}
					bh = bh->b_ring_next;
				} while (bh != head);
			}
			folio_unlock(f);
		}
		folio_batch_release(&batch);
		// The lookup moves index past the folios it returned; zero here means that it wrapped.
		if (index > end || !index)
			break;
	}
}

void buffer_folio_dirty_writeback_state(folio *f, bool *dirty, bool *writeback)
{
	BUG_ON(!folio_test_flag(f, PG_locked));
	*dirty = false;
	*writeback = false;
	buffer_head *head = folio_buffers(f);
	if (!head)
		return;
	if (folio_test_flag(f, PG_writeback))
		*writeback = true;
	buffer_head *bh = head;
	do {
		// A single buffer can be under write with its lock held while the folio has no writeback
		// flag, as after write_dirty_buffer, so a locked buffer counts as writeback.
		if (buffer_locked(bh))
			*writeback = true;
		if (buffer_dirty(bh))
			*dirty = true;
		bh = bh->b_ring_next;
	} while (bh != head);
}
}
