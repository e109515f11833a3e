/*
 * Completion records of data write-back. Every write descriptor sent for a
 * file's data carries an ext4_io_end; the record holds the byte ranges it
 * wrote and, for blocks that were still unwritten, the journal handle reserved
 * when the blocks were chosen. Plain data finishes as soon as the last
 * descriptor ends; unwritten data (and failures when data errors abort the
 * journal) goes to the volume's "ext4-rsv-conversion" queue, where the ranges
 * become written extents after the data is on disk. Folios stay under
 * write-back until their record completes, so fsync and truncation wait for
 * the conversion too.
 */
#include "ext4.h"
#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/buffer_head.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jbd2.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/mm_types.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/workqueue.h>
#include <norva/writeback.h>

namespace
{

kmem_cache *io_end_cachep;
kmem_cache *io_end_vec_cachep;

// Page size shifted by the folio's order: with 4096-byte pages an order-2 folio gives 16384.
size_t folio_bytes(const folio *f)
{
	return PAGE_SIZE << folio_order(f);
}

char *folio_bytes_at(const folio *f)
{
	return static_cast<char *>(page_address(&f->head));
}

// Unwritten state counts only while the record holds ranges, since without them there is nothing
// to convert. A failure needs the worker only when data errors abort the journal and the volume is
// not already in its emergency state.
bool ext4_io_end_needs_worker(ext4_io_end *io)
{
	if ((io->flag & EXT4_IO_END_UNWRITTEN) && !list_empty(&io->list_vec))
		return true;
	super_block *sb = io->inode->sb;
	return (io->flag & EXT4_IO_END_FAILED) &&
	       (EXT4_SB(sb)->mount_opt & EXT4_OPT_DATA_ERR_ABORT) && !ext4_emergency_check(sb);
}

void ext4_io_end_queue(ext4_io_end *io)
{
	inode *i = io->inode;
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	WARN_ONCE(!(io->flag & (EXT4_IO_END_UNWRITTEN | EXT4_IO_END_FAILED)),
		  "io_end %p queued without unwritten or failed state\n", io);
	WARN_ONCE((io->flag & EXT4_IO_END_UNWRITTEN) && !io->handle && s->journal,
		  "io_end %p of inode %llu is unwritten without a reserved handle\n", io,
		  (unsigned long long)i->ino);
	WARN_ONCE(!io->bio, "io_end %p queued without descriptors\n", io);
	unsigned long flags;
	// The work is queued only when the list was empty, because a filled list means an earlier
	// caller queued it. Queuing before the record is linked is harmless: the worker takes this
	// lock before it looks at the list, so it finds the record there.
	spin_lock_irqsave(&ei->i_completed_io_lock, flags);
	if (list_empty(&ei->i_rsv_conversion_list))
		(void)queue_work(s->rsv_conversion_wq, &ei->i_rsv_conversion_work);
	list_add_tail(&io->list, &ei->i_rsv_conversion_list);
	spin_unlock_irqrestore(&ei->i_completed_io_lock, flags);
}

} // namespace

extern "C" {

int ext4_page_io_caches_init(void)
{
	cache_create_args args = {.align = 8};
	io_end_cachep =
	    __kmem_cache_create_args("ext4_io_end", sizeof(ext4_io_end), &args, SLABF_RECLAIMABLE);
	if (!io_end_cachep)
		return -ENOMEM;
	io_end_vec_cachep = __kmem_cache_create_args("ext4_io_end_vec", sizeof(ext4_io_end_vec),
						     &args, SLABF_RECLAIMABLE);
	// Both caches exist or neither does: the first is given back when the second fails.
	if (!io_end_vec_cachep) {
		kmem_cache_destroy(io_end_cachep);
		io_end_cachep = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void ext4_page_io_caches_exit(void)
{
	kmem_cache_destroy(io_end_vec_cachep);
	kmem_cache_destroy(io_end_cachep);
	io_end_vec_cachep = nullptr;
	io_end_cachep = nullptr;
}

// The record starts with one reference, the creator's, which ends through ext4_io_end_put or
// ext4_io_end_put_now. Zeroed memory leaves it with no flags, no handle and no descriptors.
// Returns null when memory runs out.
ext4_io_end *ext4_io_end_create(inode *i, gfp_mask gfp)
{
	auto *io = static_cast<ext4_io_end *>(kmem_cache_zalloc(io_end_cachep, gfp));
	if (!io)
		return nullptr;
	INIT_LIST_HEAD(&io->list);
	INIT_LIST_HEAD(&io->list_vec);
	io->inode = i;
	atomic_set(&io->count, 1);
	return io;
}

ext4_io_end_vec *ext4_io_end_add_range(ext4_io_end *io)
{
	// The allocation must not re-enter the filesystem to reclaim memory. Failure comes back as an
	// error pointer, not null. The new range is zeroed, and the caller fills in offset and size.
	auto *v = static_cast<ext4_io_end_vec *>(kmem_cache_zalloc(io_end_vec_cachep, GFP_NOFS));
	if (!v)
		return error_ptr<ext4_io_end_vec>(-ENOMEM);
	INIT_LIST_HEAD(&v->list);
	list_add_tail(&v->list, &io->list_vec);
	return v;
}

ext4_io_end_vec *ext4_io_end_last_range(ext4_io_end *io)
{
	// The list must hold a range: on an empty one the previous link would be the list head itself,
	// read as a range.
	BUG_ON(list_empty(&io->list_vec));
	return list_entry(io->list_vec.prev, ext4_io_end_vec, list);
}

ext4_io_end *ext4_io_end_get(ext4_io_end *io)
{
	atomic_inc(&io->count);
	return io;
}

/* Per folio of the descriptor: buffers lose their write mark; write-back ends with the last. */
void ext4_write_bio_finish(bio *b)
{
	int err = blk_status_to_errno(b->status);
	bio_folio_iter fi;
	bio_for_each_folio(fi, b)
	{
		folio *f = fi.cur;
		if (err)
			mapping_set_error(static_cast<page_cache_mapping *>(f->head.mapping), err);
		buffer_head *head = folio_buffers(f);
		if (!head) {
			folio_end_writeback(f);
			continue;
		}
		char *base = folio_bytes_at(f);
		// The descriptor may cover only part of the folio. With 1024-byte buffers, offset 1024 and
		// length 2048, the buffers at 1024 and 2048 are finished here, while those at 0 and 3072
		// are only checked for writes still under way.
		u32 from = fi.offset, to = fi.offset + fi.length;
		bool under_io = false;
		unsigned long flags = arch_local_irq_save();
		buffer_head *bh = head;
		do {
			u32 off = u32(bh->b_addr - base);
			if (off < from || off >= to) {
				if (buffer_test(bh, BH_async_write))
					under_io = true;
			} else {
				buffer_clear(bh, BH_async_write);
				if (err) {
					buffer_set(bh, BH_write_error);
					if (printk_ratelimit())
						pr_err(
						    "Buffer I/O error on device %pg, logical block "
						    "%llu\n",
						    bh->b_device,
						    (unsigned long long)bh->b_blocknr);
				}
			}
			bh = bh->b_ring_next;
		} while (bh != head);
		arch_local_irq_restore(flags);
		// A buffer outside the range that is still being written belongs to another descriptor,
		// whose completion then ends the folio's write-back.
		if (!under_io)
			folio_end_writeback(f);
	}
}

void ext4_io_end_free(ext4_io_end *io)
{
	// The record must be off the conversion list, with its unwritten flag cleared and its handle
	// given up, before it comes here.
	BUG_ON(!list_empty(&io->list));
	BUG_ON(io->flag & EXT4_IO_END_UNWRITTEN);
	WARN_ON(io->handle);
	bio *b = io->bio;
	while (b) {
		// The descriptors are chained through owner_data, so the link is read before bio_put can
		// release its holder.
		bio *next = static_cast<bio *>(b->owner_data);
		ext4_write_bio_finish(b);
		bio_put(b);
		b = next;
	}
	while (!list_empty(&io->list_vec)) {
		ext4_io_end_vec *v = list_entry(io->list_vec.next, ext4_io_end_vec, list);
		list_del(&v->list);
		kmem_cache_free(io_end_vec_cachep, v);
	}
	kmem_cache_free(io_end_cachep, io);
}

int ext4_io_end_complete(ext4_io_end *io)
{
	inode *i = io->inode;
	super_block *sb = i->sb;
	jbd2_journal_handle *h = io->handle;
	// The handle leaves the record here because both branches below use it up, and
	// ext4_io_end_free warns if one is still attached.
	io->handle = nullptr;
	int ret = 0;
	bool converting = false;
	if (io->flag & EXT4_IO_END_FAILED) {
		if (h)
			jbd2_reserved_handle_free(h);
		ext4_fs_info *s = EXT4_SB(sb);
		if ((s->mount_opt & EXT4_OPT_DATA_ERR_ABORT) && s->journal)
			jbd2_abort(s->journal, -EIO);
		ret = -EIO;
	} else {
		converting = true;
		ret = ext4_convert_unwritten_io_end_vec(h, io);
	}
	/* A failed write keeps its blocks unwritten: that is no conversion failure. */
	if (ret < 0 && converting && !ext4_emergency_check(sb) &&
	    (io->flag & EXT4_IO_END_UNWRITTEN))
		ext4_msg(sb, KERN_EMERG,
			 "failed to convert unwritten extents to written extents -- potential data "
			 "loss!  (inode %llu, error %d)",
			 (unsigned long long)i->ino, ret);
	// Cleared even after a failure, since ext4_io_end_free stops the kernel on a record still
	// marked unwritten.
	io->flag &= ~EXT4_IO_END_UNWRITTEN;
	ext4_io_end_free(io);
	return ret;
}

// Converts the ranges in list order and stops at the first error, leaving later ranges as they
// are. A null handle is accepted, and the reserved start and the stop are then skipped.
int ext4_convert_unwritten_io_end_vec(jbd2_journal_handle *h, ext4_io_end *io)
{
	inode *i = io->inode;
	if (h) {
		int err = ext4_journal_start_reserved_at(h, __LINE__, EXT4_HT_EXT_CONVERT);
		if (err)
			return err;
	}
	int ret = 0;
	ext4_io_end_vec *v;
	list_for_each_entry(v, &io->list_vec, list)
	{
		ret = ext4_convert_unwritten_extents(h, i, v->offset, v->size, nullptr);
		if (ret)
			break;
	}
	if (h) {
		// The handle is stopped even when a range failed. The conversion error takes precedence
		// over the one from stopping.
		int err = ext4_journal_stop(h);
		if (!ret)
			ret = err;
	}
	return ret;
}

// Drops one reference, and the last one decides the record's end. Conversion is handed to the
// queue, so this can be called from a descriptor's completion; otherwise the record is freed at
// once.
void ext4_io_end_put(ext4_io_end *io)
{
	if (!atomic_dec_and_test(&io->count))
		return;
	if (ext4_io_end_needs_worker(io)) {
		ext4_io_end_queue(io);
		return;
	}
	/* Nothing to convert: a handle reserved for it is not needed. */
	if (io->handle) {
		jbd2_reserved_handle_free(io->handle);
		io->handle = nullptr;
	}
	io->flag &= ~EXT4_IO_END_UNWRITTEN;
	ext4_io_end_free(io);
}

// Like ext4_io_end_put, but the last reference does the conversion in the caller's own context and
// returns its result. Zero is also returned while others still hold the record, so it does not
// prove that the data was converted.
int ext4_io_end_put_now(ext4_io_end *io)
{
	if (!atomic_dec_and_test(&io->count))
		return 0;
	if (ext4_io_end_needs_worker(io))
		return ext4_io_end_complete(io);
	if (io->handle) {
		jbd2_reserved_handle_free(io->handle);
		io->handle = nullptr;
	}
	io->flag &= ~EXT4_IO_END_UNWRITTEN;
	ext4_io_end_free(io);
	return 0;
}

void ext4_rsv_conversion_work(work_item *w)
{
	ext4_incore_inode *ei = record_of(w, ext4_incore_inode, i_rsv_conversion_work);
	list_head todo;
	INIT_LIST_HEAD(&todo);
	unsigned long flags;
	spin_lock_irqsave(&ei->i_completed_io_lock, flags);
	// The whole list is taken in one step, so the conversions run without the lock. It also leaves
	// the inode's list empty, which makes the next record queue the work again.
	list_splice_init(&ei->i_rsv_conversion_list, &todo);
	spin_unlock_irqrestore(&ei->i_completed_io_lock, flags);
	/* The inode may be freed once its last record ends: nothing of it is read after. */
	while (!list_empty(&todo)) {
		ext4_io_end *io = list_entry(todo.next, ext4_io_end, list);
		BUG_ON(!(io->flag & (EXT4_IO_END_UNWRITTEN | EXT4_IO_END_FAILED)));
		// Re-initialising the link, not just removing it, is what lets the record pass the
		// empty-list check in ext4_io_end_free.
		list_del_init(&io->list);
		(void)ext4_io_end_complete(io);
	}
}

void ext4_end_bio(bio *b)
{
	auto *io = static_cast<ext4_io_end *>(b->owner_data);
	// Without a record the folios must still leave write-back, or their waiters would never wake.
	if (WARN_ONCE(!io, "io_end is NULL: %pg: sector %Lu len %u err %d\n", b->device,
		      (unsigned long long)b->pos.sector, b->pos.bytes_left, int(b->status))) {
		ext4_write_bio_finish(b);
		bio_put(b);
		return;
	}
	inode *i = io->inode;
	if (b->status) {
		int err = blk_status_to_errno(b->status);
		ext4_warning(
		    i->sb, "I/O error %d writing to inode %llu starting block %llu)", err,
		    (unsigned long long)i->ino,
		    (unsigned long long)(b->pos.sector >> (i->blkbits - BLK_SECTOR_SHIFT)));
		io->flag |= EXT4_IO_END_FAILED;
		mapping_set_error(i->mapping, err);
	}
	// Tested after the failed flag is set, so that this descriptor's own error counts, and before
	// the reference is dropped, as the record may be gone afterwards.
	if (ext4_io_end_needs_worker(io)) {
		unsigned long flags = arch_local_irq_save();
		b->owner_data = io->bio;
		io->bio = b;
		arch_local_irq_restore(flags);
		ext4_io_end_put(io);
	} else {
		// The reference goes first: dropping it may read the inode, which the folios under
		// write-back still hold in place. Once ext4_write_bio_finish ends their write-back, the
		// inode can be freed.
		b->owner_data = nullptr;
		ext4_io_end_put(io);
		ext4_write_bio_finish(b);
		bio_put(b);
	}
}

// The record starts without an io_end. The caller sets one before ext4_write_folio_buffers sends a
// buffer, which reads it for the inode and takes references on it.
void ext4_submit_record_init(ext4_submit_record *r, writeback_request *req)
{
	r->req = req;
	r->bio = nullptr;
	r->io_end = nullptr;
	r->next_block = 0;
}

void ext4_submit_pending_bio(ext4_submit_record *r)
{
	bio *b = r->bio;
	if (!b)
		return;
	if (r->req && r->req->integrity == WB_DATA_INTEGRITY)
		b->op_flags |= IOF_SYNC;
	// Forgotten before it is sent, since the descriptor may complete and be released during
	// submit_bio.
	r->bio = nullptr;
	submit_bio(b);
}

/*
 * Writes the folio's dirty, mapped buffers below len (the folio is locked, its dirty flag
 * already cleared for I/O). Delayed and unwritten buffers wait: write-back maps them first
 * (and the record converts unwritten blocks after the data is on disk). Returns the number of
 * buffers sent.
 */
int ext4_write_folio_buffers(ext4_submit_record *r, folio *f, size_t len)
{
	BUG_ON(folio_test_flag(f, PG_writeback));
	size_t size = folio_bytes(f);
	char *base = folio_bytes_at(f);
	// Bytes past len are zeroed so that the block holding the end of the data carries no stale
	// memory to disk.
	if (len < size)
		memset(base + len, 0, size - len);
	buffer_head *head = folio_buffers(f);
	bool redirty = false;
	int count = 0;
	buffer_head *bh = head;
	do {
		size_t off = size_t(bh->b_addr - base);
		// Only buffers starting at or past len are skipped. With 1024-byte buffers and len 1500,
		// those at 0 and 1024 can be written, while those at 2048 and 3072 are just marked clean.
		if (off >= len) {
			buffer_clear(bh, BH_dirty);
			buffer_set(bh, BH_uptodate);
		} else if (!buffer_dirty(bh) || buffer_test(bh, BH_delayed) || !buffer_mapped(bh) ||
			   buffer_test(bh, BH_unwritten)) {
			if (!buffer_mapped(bh))
				buffer_clear(bh, BH_dirty);
			/* Still dirty, or dirty for the journal: another write-back sends it. */
			if (buffer_dirty(bh) ||
			    (buffer_test(bh, BH_journal_head) && buffer_test(bh, BH_journal_dirty)))
				redirty = true;
		} else {
			buffer_clear(bh, BH_new);
			// This first pass marks each buffer before anything is sent. If marking and sending
			// were mixed, an early completion could see no other buffer under way and end the
			// folio's write-back too soon.
			buffer_set(bh, BH_async_write);
			buffer_clear(bh, BH_dirty);
			count++;
		}
		bh = bh->b_ring_next;
	} while (bh != head);
	if (redirty && !folio_test_flag(f, PG_dirty))
		(void)folio_redirty_for_writepage(r->req, f);
	if (!count)
		return 0;
	// Write-back starts before the first descriptor can be sent, because its completion may end it
	// at once.
	__folio_start_writeback(f, redirty);
	bh = head;
	do {
		if (buffer_test(bh, BH_async_write)) {
			// A descriptor covers consecutive disk blocks only. If the last block added was 10,
			// block 11 joins it, and block 20 sends it off and starts another.
			if (r->bio && bh->b_blocknr != r->next_block)
				ext4_submit_pending_bio(r);
			for (;;) {
				if (!r->bio) {
					bio *b = bio_alloc(bh->b_device, BIO_MAX_SEGS, IO_OP_WRITE,
							   GFP_NOIO);
					// Blocks become sectors: with 4096-byte blocks and 512-byte sectors the shift
					// is 3, so block 10 starts at sector 80.
					b->pos.sector =
					    bh->b_blocknr
					    << (r->io_end->inode->blkbits - BLK_SECTOR_SHIFT);
					b->on_complete = ext4_end_bio;
					// Each descriptor holds its own reference, dropped in ext4_end_bio, so the
					// record outlives them all.
					b->owner_data = ext4_io_end_get(r->io_end);
					b->lifetime_hint = r->io_end->inode->write_hint;
					r->bio = b;
				}
				if (bio_add_folio(r->bio, f, bh->b_size, u32(bh->b_addr - base)))
					break;
				// The descriptor is full: it is sent, and the loop retries this buffer with a new
				// one.
				ext4_submit_pending_bio(r);
			}
			r->next_block = bh->b_blocknr + 1;
		}
		bh = bh->b_ring_next;
	} while (bh != head);
	// The last descriptor usually stays open in r, so the next folio can extend it. The caller
	// must finish with ext4_submit_pending_bio, or that data is never sent.
	return count;
}

} // extern "C"
