/*
 * Direct I/O for file systems that map blocks with a get_block callback:
 * the file range is mapped in runs, the caller's pages are taken 64 at a
 * time, contiguous pieces are packed into bios, read holes are zero-filled,
 * and the unwritten parts of newly allocated blocks are zeroed when the
 * I/O is finer than the file system's block. Completion is synchronous, or
 * through the kiocb's callback.
 */
#include "buffer_internal.h"

#include <norva/bio.h>
#include <norva/bug.h>
#include <norva/direct_io.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/gup.h>
#include <norva/iov_iter.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>
#include <norva/writeback.h>

#include <asm/irqflags.h>

namespace
{

// Carries out a read or write straight between the caller's pages and the disk.
// __blockdev_direct_IO allocates a legacy_dio for the whole request and a dio_submit on its stack,
// then legacy_dio_do_io walks pages and blocks side by side. Adjacent pieces grow into a section,
// sections go into a bio, and a bio is submitted when the next section does not continue it.
// Submitter and bios share the legacy_dio through refs, changed with interrupts off; whoever drops
// the last reference runs legacy_dio_complete, which frees the record. So the submitter must not
// touch the record after giving up its own reference, unless that was the last one.
constexpr unsigned DIO_PAGES = 64;
constexpr u32 DIO_WRITE_OP = IO_OP_WRITE | IOF_SYNC | 0x8000u; /* write, synchronous, idle */
constexpr unsigned DIO_COMPLETE_ASYNC = 0x1, DIO_COMPLETE_INVALIDATE = 0x2;

// Lives until legacy_dio_complete, possibly long after the submitter has returned. Whatever
// completion needs must be here and not in dio_submit.
struct legacy_dio {
	unsigned flags;
	u32 op;
	inode *i;
	kiocb *req;
	legacy_dio_end_fn end_io;
	void *priv;
	s64 size;
	s64 pos;
	// Bytes handed to bios or zero-filled so far, counted at submission; errors and the end of the
	// file are applied at completion.
	ssize_t result;
	int page_error;
	int io_error;
	bool is_async, defer, should_dirty, pinned;
	int refs;            /* the submitter's and one per bio in flight, interrupts off */
	waitqueue_head wait; /* the submitter, for the last bio */
	bio *completed;
	work_item work;
	page *pages[DIO_PAGES];
	// pages[head] up to, but not including, pages[tail] are extracted and not yet used. Equal
	// values mean the batch is spent.
	unsigned head, tail;
	size_t from, to; /* offset in the first page, bytes in the last */
};

// The submitter's cursor, kept on its stack and gone once submission ends, so no completion
// handler may refer to it. Block numbers count I/O blocks of 1 << blkbits bytes unless they are
// used with get_block.
struct dio_submit {
	unsigned blkbits;   /* of the I/O */
	unsigned blkfactor; /* file-system block shift minus the I/O shift */
	bool start_zero_done;
	u64 block_in_file, final_block_in_request;
	// What is left of the current mapping and the disk block at which it goes on. Zero
	// blocks_available makes the next step ask get_block again.
	u64 blocks_available, next_block_for_io;
	buffer_head map;
	bool boundary;
	// The section being gathered: one run of bytes within one page, bound for consecutive disk
	// blocks. It is held back so that the next piece can still join it.
	page *cur_page;
	u32 cur_page_offset, cur_page_len;
	u64 cur_page_block;
	s64 cur_page_fs_offset;
	bio *b;
	s64 logical_offset_in_bio;
	u64 final_block_in_bio;
	unsigned reap_counter;
	int pages_in_io;
	get_block_callback get_block;
	iov_iter *iter;
	u32 total_pages;
	blk_device *bdev;
};

kmem_cache *dio_cache;
/* The zeroes written over the unwritten parts of new blocks: never pinned. */
page *dio_zero_page;

void dio_release_page(legacy_dio *dio, page *p)
{
	if (dio->pinned)
		unpin_user_page(p);
}

/* The next page of the caller's memory, or an error pointer. */
page *dio_get_page(legacy_dio *dio, dio_submit *sdio)
{
	if (dio->head == dio->tail) {
		page **pages = dio->pages;
		size_t offset = 0;
		ssize_t got =
		    iov_iter_extract_pages(sdio->iter, &pages, SIZE_MAX, DIO_PAGES, 0, &offset);
		// Zero bytes with data still wanted counts as a bad address, so the caller of this method
		// gets an error pointer and never an empty batch.
		if (got <= 0) {
			if (dio->page_error == 0 && op_is_write(dio->op) &&
			    sdio->blocks_available) {
				/* Keep the blocks' state sane: write the zero page. */
				dio->page_error = int(got ? got : -EFAULT);
			}
			return error_ptr<page>(got ? int(got) : -EFAULT);
		}
		dio->head = 0;
		// With 4096-byte pages, offset 512 and 8192 bytes got, tail is (512 + 8192 + 4095) / 4096
		// = 3 pages, and the last page holds ((8192 + 512 - 1) & 4095) + 1 = 512 bytes.
		// Subtracting one before the mask makes a full last page give 4096 and not 0.
		dio->tail = unsigned((offset + size_t(got) + PAGE_SIZE - 1) / PAGE_SIZE);
		dio->from = offset;
		dio->to = ((size_t(got) + offset - 1) & (PAGE_SIZE - 1)) + 1;
	}
	return dio->pages[dio->head++];
}

void dio_bio_end_sync(bio *b);
void dio_bio_end_async(bio *b);

int dio_bio_complete(legacy_dio *dio, bio *b)
{
	int err = blk_status_to_errno(b->status);
	// -EAGAIN survives only for a bio sent with IOF_NOWAIT; other failures are reported as -EIO.
	// The result is stored in the record, so callers may ignore the return value.
	if (err)
		dio->io_error = (err == -EAGAIN && (b->op_flags & IOF_NOWAIT)) ? -EAGAIN : -EIO;
	// A read changes the caller's pages behind the page tables' back, so they must be marked dirty
	// or reclaim could drop the new data.
	bool dirty = dio->should_dirty && !op_is_write(b->op_flags);
	if (dio->is_async && dirty) {
		bio_check_folios_dirty(b); /* releases the pages and the bio */
		return err;
	}
	bio_folio_iter fi;
	bio_for_each_folio(fi, b)
	{
		if (dirty)
			(void)folio_mark_dirty_lock(fi.cur);
		if (dio->pinned && &fi.cur->head != dio_zero_page)
			gup_unpin_folio_refs(
			    fi.cur, int((fi.offset + fi.length + PAGE_SIZE - 1) / PAGE_SIZE -
					fi.offset / PAGE_SIZE));
	}
	bio_put(b);
	return err;
}

/* A write that must be durable on return: data-sync, a synchronous mount or a sync inode. */
bool dio_data_sync(const kiocb *req, const inode *i)
{
	return (req->flags & IOCB_DSYNC) || (i->sb && (i->sb->flags & SB_F_SYNC)) ||
	       (i->flags & INODE_F_SYNC);
}

// Turns the finished request into its return value and frees it. The first error wins, in the
// order ret, page_error, io_error; without one the result is the byte count. The callback of the
// kiocb is called only with DIO_COMPLETE_ASYNC; otherwise the value goes back through the
// submitter.
ssize_t legacy_dio_complete(legacy_dio *dio, ssize_t ret, unsigned flags)
{
	s64 offset = dio->pos;
	// The submitter can hold this code and still drop the last reference, when the bios ended
	// first. The request is then complete and returns its count directly.
	if (ret == -EIOCBQUEUED)
		ret = 0;
	ssize_t transferred = 0;
	if (dio->result) {
		transferred = dio->result;
		// Whole blocks are read, so the count is cut at the file size. For size 5000, position
		// 4096 and 4096 bytes read, 5000 - 4096 = 904 are reported.
		if (!op_is_write(dio->op) && offset + transferred > dio->size)
			transferred = dio->size > offset ? dio->size - offset : 0;
		// A bad address after some progress becomes a short transfer.
		if (ret == -EFAULT)
			ret = 0;
	}
	if (ret == 0)
		ret = dio->page_error;
	if (ret == 0)
		ret = dio->io_error;
	if (ret == 0)
		ret = transferred;
	if (dio->end_io) {
		int err = dio->end_io(dio->req, offset, ret, dio->priv);
		if (err)
			ret = err;
	}
	// Cached pages over the range may have been filled while the write was under way and would now
	// be stale.
	if ((flags & DIO_COMPLETE_INVALIDATE) && ret > 0 && op_is_write(dio->op))
		kiocb_invalidate_after_direct_write(dio->req, size_t(ret));
	// Pairs with the dio_count increment before submission. It follows end_io, so whoever waits
	// for the count to fall finds the file system's own completion work done.
	inode_dio_done(dio->i);
	if (flags & DIO_COMPLETE_ASYNC) {
		dio->req->pos += transferred;
		if (ret > 0 && op_is_write(dio->op)) {
			file *f = dio->req->f;
			// The range end is inclusive, hence the - 1. The last argument asks for a data-only
			// sync unless IOCB_SYNC is set.
			if (dio_data_sync(dio->req, f->mapping->host))
				(void)vfs_fsync_range(f, offset, offset + ret - 1,
						      (dio->req->flags & IOCB_SYNC) ? 0 : 1);
			else if (dio->req->flags & IOCB_UNCACHED)
				filemap_dontcache_kick_writeback(f->mapping);
		}
		dio->req->complete(dio->req, ret);
	}
	kmem_cache_free(dio_cache, dio);
	return ret;
}

void dio_complete_work(work_item *w)
{
	legacy_dio *dio = record_of(w, legacy_dio, work);
	(void)legacy_dio_complete(dio, 0, DIO_COMPLETE_ASYNC | DIO_COMPLETE_INVALIDATE);
}

// Runs for each bio of an asynchronous request, possibly in interrupt context. The handler that
// brings refs to zero finishes the request, or passes it to a workqueue.
void dio_bio_end_async(bio *b)
{
	auto *dio = static_cast<legacy_dio *>(b->owner_data);
	(void)dio_bio_complete(dio, b);
	unsigned long flags = arch_local_irq_save();
	int left = --dio->refs;
	arch_local_irq_restore(flags);
	// One reference left is the submitter's. It may be sleeping in dio_await_all, because an
	// asynchronous request that fell short is waited for.
	if (left == 1)
		wake_up(&dio->wait);
	if (left)
		return;
	bool cached = mapping_index_head(dio->i->mapping) != nullptr;
	// Deferred completions and writes over cached pages need process context, since syncing and
	// invalidating can sleep. With no bytes transferred there is nothing to sync or invalidate.
	if (dio->result && (dio->defer || (op_is_write(dio->op) && cached))) {
		work_init(&dio->work, dio_complete_work);
		/* Writes made the super block's queue; a read deferred by its mapping may not have.
		 */
		workqueue *wq = load_once(dio->i->sb->dio_done_wq);
		(void)queue_work(wq ? wq : system_percpu_wq, &dio->work);
	} else {
		(void)legacy_dio_complete(dio, 0, DIO_COMPLETE_ASYNC);
	}
}

// Only queues the bio; the submitter does the page work later in dio_reap, where sleeping is
// allowed. The bio goes on the list before the reference is dropped, within one interrupts-off
// section, so refs == 1 with an empty list really means nothing is left.
void dio_bio_end_sync(bio *b)
{
	auto *dio = static_cast<legacy_dio *>(b->owner_data);
	unsigned long flags = arch_local_irq_save();
	b->next = dio->completed;
	dio->completed = b;
	int left = --dio->refs;
	arch_local_irq_restore(flags);
	wake_up(&dio->wait);
	(void)left;
}

/* Collects completed bios: the first error. */
int dio_reap(legacy_dio *dio)
{
	// The list is unhooked one bio at a time, so interrupts are on again while dio_bio_complete
	// locks and dirties pages.
	int ret = 0;
	for (;;) {
		unsigned long flags = arch_local_irq_save();
		bio *b = dio->completed;
		if (b)
			dio->completed = b->next;
		arch_local_irq_restore(flags);
		if (!b)
			return ret;
		int err = dio_bio_complete(dio, b);
		if (err && !ret)
			ret = err;
	}
}

// Read without disabling interrupts, as a hint to stop sleeping; dio_await_all checks both
// conditions again before it returns.
bool dio_settled(legacy_dio *dio)
{
	return load_once(dio->completed) || load_once(dio->refs) == 1;
}

// Returns when the submitter's reference is the only one and no completed bio is unprocessed.
// Asynchronous bios never enter the list, so for them only refs matters.
void dio_await_all(legacy_dio *dio)
{
	for (;;) {
		(void)dio_reap(dio);
		unsigned long flags = arch_local_irq_save();
		bool done = dio->refs == 1 && !dio->completed;
		arch_local_irq_restore(flags);
		if (done)
			return;
		/* Uninterruptible, and counted as waiting for I/O. */
		wait_entry wait;
		init_wait_entry(&wait, 0);
		// The entry is queued before the condition is tested, so a wake-up that arrives between
		// the test and io_schedule is not lost.
		for (;;) {
			(void)prepare_to_wait_event(&dio->wait, &wait, TASK_UNINTERRUPTIBLE);
			if (dio_settled(dio))
				break;
			io_schedule();
		}
		finish_wait(&dio->wait, &wait);
	}
}

void dio_submit_bio(legacy_dio *dio, dio_submit *sdio)
{
	bio *b = sdio->b;
	unsigned long flags = arch_local_irq_save();
	// Taken before submit_bio, because the bio may complete before that call returns and its
	// handler drops this reference.
	dio->refs++;
	arch_local_irq_restore(flags);
	// Asynchronous reads dirty their pages in advance, while sleeping is allowed; dio_bio_complete
	// has them checked again at the end.
	if (dio->is_async && dio->should_dirty && !op_is_write(dio->op))
		bio_dirty_all_folios(b);
	sdio->b = nullptr;
	sdio->reap_counter++;
	submit_bio(b);
}

void dio_new_bio(legacy_dio *dio, dio_submit *sdio, u64 start_block)
{
	// Collecting finished bios every 64 submissions keeps a long synchronous request from piling
	// them up. The error returned is not needed here, as io_error has kept it.
	if (sdio->reap_counter >= 64) {
		(void)dio_reap(dio);
		sdio->reap_counter = 0;
	}
	unsigned vecs = unsigned(min(sdio->pages_in_io, int(BIO_MAX_SEGS)));
	BUG_ON(vecs == 0);
	bio *b = bio_alloc(sdio->bdev, vecs, dio->op, GFP_KERNEL);
	// Converts I/O blocks to 512-byte sectors: with 1024-byte blocks, block 630 becomes sector 630
	// << 1 = 1260.
	b->pos.sector = start_block << (sdio->blkbits - BLK_SECTOR_SHIFT);
	b->on_complete = dio->is_async ? dio_bio_end_async : dio_bio_end_sync;
	b->owner_data = dio;
	if (dio->pinned)
		b->flags |= BF_PINNED;
	b->lifetime_hint = dio->i->write_hint;
	sdio->b = b;
	sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
}

/* Sends the current section into a bio. */
void dio_send_section(legacy_dio *dio, dio_submit *sdio)
{
	if (sdio->b) {
		s64 cur_offset = sdio->cur_page_fs_offset;
		s64 bio_next = sdio->logical_offset_in_bio + sdio->b->pos.bytes_left;
		// A section joins the bio only if it continues it both on disk and in the file. Zeroes for
		// the head of a block carry the file offset of the data that follows them, so that data
		// starts a bio of its own.
		if (sdio->final_block_in_bio != sdio->cur_page_block || cur_offset != bio_next)
			dio_submit_bio(dio, sdio);
	}
	if (!sdio->b)
		dio_new_bio(dio, sdio, sdio->cur_page_block);
	// A full bio takes nothing of the section; it is sent off and the section goes into a fresh
	// one, where it must fit.
	if (bio_add_page(sdio->b, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset) !=
	    sdio->cur_page_len) {
		dio_submit_bio(dio, sdio);
		dio_new_bio(dio, sdio, sdio->cur_page_block);
		BUG_ON(bio_add_page(sdio->b, sdio->cur_page, sdio->cur_page_len,
				    sdio->cur_page_offset) != sdio->cur_page_len);
	}
	if (op_is_write(dio->op))
		task_account_write_bytes(sdio->cur_page_len);
	// The section reached the end of its page, so later bios need one segment less.
	if (sdio->cur_page_offset + sdio->cur_page_len == PAGE_SIZE)
		sdio->pages_in_io--;
	sdio->final_block_in_bio = sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
}

void dio_add_section(legacy_dio *dio, dio_submit *sdio, page *p, u32 offset, u32 len, u64 blocknr)
{
	// Joins the piece when it follows in the same page and on disk. With 1024-byte blocks, offset
	// 0 at block 630 followed by offset 1024 at block 631 becomes one section of 2048 bytes.
	if (sdio->cur_page == p && sdio->cur_page_offset + sdio->cur_page_len == offset &&
	    sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
		sdio->cur_page_len += len;
	} else {
		if (sdio->cur_page)
			dio_send_section(dio, sdio);
		sdio->cur_page = p;
		sdio->cur_page_offset = offset;
		sdio->cur_page_len = len;
		sdio->cur_page_block = blocknr;
		sdio->cur_page_fs_offset = s64(sdio->block_in_file) << sdio->blkbits;
	}
	// The file system has marked the end of this mapping as a point where the blocks after it need
	// another disk access, so everything gathered goes out now.
	if (sdio->boundary) {
		dio_send_section(dio, sdio);
		if (sdio->b)
			dio_submit_bio(dio, sdio);
		sdio->cur_page = nullptr;
	}
}

// One shared page serves every request; it is allocated at the first need and kept. Returns null
// if that allocation fails.
page *zero_page_for_io()
{
	if (!dio_zero_page)
		dio_zero_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	return dio_zero_page;
}

/* Zeroes the unwritten start (or, with end, tail) of a new file-system block. */
void legacy_dio_zero_block(legacy_dio *dio, dio_submit *sdio, bool end)
{
	// Set even when nothing needs zeroing: only the first block of a request can start in its
	// middle.
	sdio->start_zero_done = true;
	if (!sdio->blkfactor || !buffer_test(&sdio->map, BH_new))
		return;
	unsigned per_fs = 1u << sdio->blkfactor;
	// With 4096-byte file-system blocks and 512-byte I/O, blkfactor is 3. At I/O block 13 this is
	// 5, so the start takes 5 blocks (2560 bytes) and the tail 8 - 5 = 3 (1536 bytes). Zero means
	// the I/O is aligned here.
	unsigned in_block = unsigned(sdio->block_in_file & (per_fs - 1));
	if (!in_block)
		return;
	unsigned count = end ? per_fs - in_block : in_block;
	u32 len = count << sdio->blkbits;
	page *zero = zero_page_for_io();
	if (!zero)
		return;
	// The boundary mark belongs to the data of this mapping and must not flush the zeroes on their
	// own.
	bool saved = sdio->boundary;
	sdio->boundary = false;
	dio_add_section(dio, sdio, zero, 0, len, sdio->next_block_for_io);
	sdio->boundary = saved;
	sdio->next_block_for_io += count;
}

int dio_map_more(legacy_dio *dio, dio_submit *sdio)
{
	if (dio->page_error)
		return dio->page_error;
	buffer_head *map = &sdio->map;
	map->b_state = 0;
	map->b_size = 0;
	unsigned fs_shift = sdio->blkbits + sdio->blkfactor;
	// Widens the remaining range to whole file-system blocks. With blkfactor 3, I/O blocks 13 to
	// 20 (final 21) give blocks 1 to 2, a request for 8192 bytes.
	u64 fs_start = sdio->block_in_file >> sdio->blkfactor;
	u64 fs_end = (sdio->final_block_in_request - 1) >> sdio->blkfactor;
	map->b_size = u32((fs_end - fs_start + 1) << fs_shift);
	int create = op_is_write(dio->op);
	// Below the file size such a file system does not allocate for direct writes. The hole stays
	// unmapped and legacy_dio_do_io ends the write there with -ENOTBLK.
	if ((dio->flags & LEGACY_DIO_SKIP_HOLES) &&
	    s64(fs_start << fs_shift) < inode_size_read(dio->i))
		create = 0;
	int err = sdio->get_block(dio->i, fs_start, map, create);
	dio->priv = map->b_owner_data;
	if (!err && buffer_test(map, BH_defer_completion))
		dio->defer = true;
	return err;
}

// Returns 0 when the range is done or a read meets the end of the file. On an early return it has
// released the page in hand; the rest of the batch is left to __blockdev_direct_IO.
int legacy_dio_do_io(legacy_dio *dio, dio_submit *sdio)
{
	unsigned blkbits = sdio->blkbits;
	unsigned per_page = PAGE_SIZE >> blkbits;
	int ret = 0;
	while (sdio->block_in_file < sdio->final_block_in_request) {
		page *p = dio_get_page(dio, sdio);
		if (is_error_ptr(p))
			return int(ptr_error(p));
		// dio_get_page has already advanced head, so 1 means the first page of a batch and tail
		// means its last. Only those two can be partial.
		size_t from = dio->head == 1 ? dio->from : 0;
		size_t to = dio->head == dio->tail ? dio->to : PAGE_SIZE;
		while (from < to) {
			if (!sdio->blocks_available) {
				ret = dio_map_more(dio, sdio);
				if (ret) {
					dio_release_page(dio, p);
					return ret;
				}
				buffer_head *map = &sdio->map;
				if (buffer_mapped(map)) {
					sdio->blocks_available = map->b_size >> blkbits;
					sdio->next_block_for_io = map->b_blocknr << sdio->blkfactor;
					// The block device's cache may still hold old buffers for blocks just
					// allocated; written back later, they would overwrite this data.
					if (buffer_test(map, BH_new))
						clean_bdev_aliases(map->b_device, map->b_blocknr,
								   map->b_size >>
								       (blkbits + sdio->blkfactor));
					if (sdio->blkfactor) {
						/* Inside a file-system block: skip to the data,
						 * whose start a new block gets as zeroes. */
						u64 skip = sdio->block_in_file &
							   ((1u << sdio->blkfactor) - 1);
						// With blkfactor 3, file-system block 100 starts at I/O block 800. For a
						// skip of 5, an old block goes on at 805, while a new one stays at 800
						// until legacy_dio_zero_block has covered the 5 blocks. Either way 8 - 5 =
						// 3 remain of a one-block mapping.
						if (!buffer_test(map, BH_new))
							sdio->next_block_for_io += skip;
						sdio->blocks_available -= skip;
					}
				}
			}
			buffer_head *map = &sdio->map;
			if (!buffer_mapped(map)) {
				/* A hole: writes stop here and finish buffered. */
				if (op_is_write(dio->op)) {
					dio_release_page(dio, p);
					return -ENOTBLK;
				}
				s64 size = inode_size_read(dio->i);
				// The size rounded up to I/O blocks: 5000 bytes in 512-byte blocks give 10, so a
				// hole at block 10 or later ends the read, and an earlier one reads as zeroes.
				s64 rounded = (size + (1 << blkbits) - 1) >> blkbits;
				if (s64(sdio->block_in_file) >= rounded) {
					dio_release_page(dio, p);
					return 0;
				}
				memset(static_cast<char *>(page_address(p)) + from, 0,
				       1u << blkbits);
				sdio->block_in_file++;
				from += 1u << blkbits;
				dio->result += 1 << blkbits;
				// blocks_available is still zero, so a hole is mapped again for each I/O block.
				continue;
			}
			if (sdio->blkfactor && !sdio->start_zero_done)
				legacy_dio_zero_block(dio, sdio, false);
			u64 this_chunk = min<u64>(sdio->blocks_available, (to - from) >> blkbits);
			u64 left = sdio->final_block_in_request - sdio->block_in_file;
			this_chunk = min(this_chunk, left);
			BUG_ON(this_chunk == 0);
			// The mark applies to the last block of the mapping, so it is picked up only by the
			// chunk that uses the mapping up.
			if (this_chunk == sdio->blocks_available)
				sdio->boundary = buffer_test(map, BH_boundary);
			u32 len = u32(this_chunk << blkbits);
			dio_add_section(dio, sdio, p, u32(from), len, sdio->next_block_for_io);
			sdio->next_block_for_io += this_chunk;
			sdio->block_in_file += this_chunk;
			from += len;
			dio->result += len;
			sdio->blocks_available -= this_chunk;
			(void)per_page;
		}
		dio_release_page(dio, p);
	}
	return 0;
}

} // namespace

extern "C" {

// Gives the super block its completion queue. Two callers may race: the exchange stores one queue,
// and the loser destroys its own and still returns 0, since a queue is there.
int sb_init_dio_done_wq(super_block *sb)
{
	workqueue *wq = alloc_workqueue_noprof("dio/%s", WQ_MEM_RECLAIM, 0, sb->id);
	if (!wq)
		return -ENOMEM;
	workqueue *none = nullptr;
	if (!__atomic_compare_exchange_n(&sb->dio_done_wq, &none, wq, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE))
		destroy_workqueue(wq);
	return 0;
}

// May be called again: an existing cache is kept. SLABF_PANIC means there is no failure to return.
void legacy_dio_startup(void)
{
	if (dio_cache)
		return;
	cache_create_args args = {};
	args.align = 8;
	dio_cache = __kmem_cache_create_args("dio", sizeof(legacy_dio), &args, SLABF_PANIC);
}

} // extern "C"

namespace
{
int legacy_dio_init(void)
{
	legacy_dio_startup();
	return 0;
}
} // namespace
fs_initcall(legacy_dio_init);

extern "C" {

// Returns the bytes transferred, a negative error, or -EIOCBQUEUED when the kiocb's callback will
// deliver the result. With LEGACY_DIO_LOCKING a read takes i_rwsem here, until its bios are
// submitted; for a write this function takes no lock.
ssize_t __blockdev_direct_IO(kiocb *req, inode *i, blk_device *bdev, iov_iter *iter,
			     get_block_callback get_block, legacy_dio_end_fn end_io,
			     unsigned flags) NO_THREAD_SAFETY_ANALYSIS
{
	size_t count = iov_iter_count(iter);
	bool writing = iter->data_source;
	if (!writing && !count)
		return 0;
	/* Made at start-up; a kernel without start-up calls (a host test) makes it here. */
	if (!load_once(dio_cache))
		legacy_dio_startup();
	auto *dio = static_cast<legacy_dio *>(kmem_cache_alloc_noprof(dio_cache, GFP_KERNEL));
	if (!dio)
		return -ENOMEM;
	memset(dio, 0, sizeof(*dio));
	dio->flags = flags;
	dio->op = writing ? DIO_WRITE_OP : IO_OP_READ;
	dio->i = i;
	dio->req = req;
	dio->end_io = end_io;
	dio->pos = req->pos;
	dio->refs = 1;
	init_waitqueue_head(&dio->wait);
	if (!writing && (flags & LEGACY_DIO_LOCKING))
		down_write(&i->i_rwsem);
	dio->pinned = user_backed_iter(iter);
	dio->size = inode_size_read(i);
	s64 offset = req->pos;
	ssize_t ret = 0;
	unsigned fs_bits = i->blkbits, io_bits = fs_bits;
	// Position, buffer addresses and lengths are combined, so one low bit set anywhere shows up.
	// If they miss the file-system block, the device's logical block is tried; missing that too is
	// -EINVAL.
	unsigned long align = u64(offset) | iov_iter_alignment(iter);
	if (!writing && offset >= dio->size)
		goto fail;
	if (align & ((1u << fs_bits) - 1)) {
		io_bits = u32(__builtin_ctz(queue_logical_block_size(bdev->queue)));
		if (align & ((1u << io_bits) - 1)) {
			ret = -EINVAL;
			goto fail;
		}
	}
	// The disk must hold what the cache holds before it is read directly.
	if (!writing && (flags & LEGACY_DIO_LOCKING)) {
		ret = filemap_write_and_wait_range(i->mapping, offset, offset + s64(count) - 1);
		if (ret)
			goto fail;
	}
	// A write past the end of the file is waited for: 2048 bytes at 3072 in a 4096-byte file end
	// at 5120, so the request runs synchronously even with a callback.
	dio->is_async = req->complete && !(writing && offset + s64(count) > dio->size);
	if (dio->is_async && writing) {
		/* Asynchronous writes may finish in process context: the queue for that. */
		if (dio_data_sync(req, i))
			dio->defer = true;
		if (!load_once(i->sb->dio_done_wq)) {
			ret = sb_init_dio_done_wq(i->sb);
			if (ret)
				goto fail;
		}
	}
	// From here on the request must end in legacy_dio_complete, which lowers the count; the fail
	// path is for exits before this point.
	atomic_inc(&i->dio_count);
	{
		dio_submit sdio = {};
		INIT_LIST_HEAD(&sdio.map.b_list_link);
		sdio.blkbits = io_bits;
		sdio.blkfactor = fs_bits - io_bits;
		sdio.block_in_file = u64(offset) >> io_bits;
		sdio.final_block_in_request = u64(offset + s64(count)) >> io_bits;
		sdio.get_block = get_block;
		sdio.iter = iter;
		sdio.bdev = bdev;
		// An upper limit for sizing bios; the two extra are the zero sections before and after the
		// data.
		sdio.pages_in_io = iov_iter_npages(iter, INT32_MAX) + (sdio.blkfactor ? 2 : 0);
		dio->should_dirty = !writing && user_backed_iter(iter);
		blk_submit_plug plug;
		blk_start_plug(&plug);
		ret = legacy_dio_do_io(dio, &sdio);
		// The write stopped at a hole. The bytes written before it are reported, and the caller
		// can finish the rest buffered.
		if (ret == -ENOTBLK)
			ret = 0;
		// Uses the last mapping and must precede the flush below, as the zeroes become the current
		// section.
		if (sdio.blkfactor && buffer_mapped(&sdio.map))
			legacy_dio_zero_block(dio, &sdio, true);
		if (sdio.cur_page) {
			dio_send_section(dio, &sdio);
			sdio.cur_page = nullptr;
		}
		if (sdio.b)
			dio_submit_bio(dio, &sdio);
		// Held-back bios are let go before anything waits for them.
		blk_finish_plug(&plug);
		while (dio->head < dio->tail)
			dio_release_page(dio, dio->pages[dio->head++]);
	}
	if (!writing && (flags & LEGACY_DIO_LOCKING))
		up_write(&i->i_rwsem);
	// Only fully submitted writes are left to the callback. A short one is waited for, so the
	// caller learns the count and can go on from there.
	if (dio->is_async && ret == 0 && dio->result && (!writing || dio->result == ssize_t(count)))
		ret = -EIOCBQUEUED;
	else
		dio_await_all(dio);
	{
		unsigned long irq = arch_local_irq_save();
		int left = --dio->refs;
		arch_local_irq_restore(irq);
		if (left == 0)
			return legacy_dio_complete(dio, ret, DIO_COMPLETE_INVALIDATE);
	}
	// Bios can still be in flight only for a queued request; the others went through
	// dio_await_all.
	BUG_ON(ret != -EIOCBQUEUED);
	return ret;
fail:
	if (!writing && (flags & LEGACY_DIO_LOCKING))
		up_write(&i->i_rwsem);
	kmem_cache_free(dio_cache, dio);
	return ret;
}
}
