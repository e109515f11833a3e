/*
 * Direct I/O over the block-mapping walk. Each mapping of the request's
 * range is served by its kind: mapped and unwritten extents become bios
 * built on the caller's memory (pinned pages, or bounce pages when asked),
 * holes and unwritten extents read as zeroes, inline data is copied. The
 * request record counts the submitter and every bio in flight; the last
 * reference wakes a synchronous submitter, or completes an asynchronous
 * request in the I/O completion, or hands it to the super block's
 * direct-I/O work queue when process context is needed (errors, size
 * changes, conversions, invalidation, syncs).
 *
 * A read that lies inside one known mapped extent takes a shorter path:
 * one bio from a set of its own, with its small tracking record in the
 * room in front of the bio.
 */
#include "iomap_internal.h"

#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/direct_io.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fserror.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/iomap_dio.h>
#include <norva/iov_iter.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>
#include <norva/writeback.h>

namespace
{

/* The idle hint of the operation word: direct I/O does not hold up other work. */
constexpr u32 DIO_IO_IDLE = 0x8000u;
// The two words differ only in the operation. Bits that depend on the extent or the request come
// later: dio_bio_iter adds the atomic and force-unit-access bits, dio_submit the polling bit.
constexpr u32 DIO_READ_OP = IO_OP_READ | IOF_SYNC | DIO_IO_IDLE;
constexpr u32 DIO_WRITE_OP = IO_OP_WRITE | IOF_SYNC | DIO_IO_IDLE;
/* The caller's flags a request keeps. */
constexpr unsigned DIO_KEPT_CALLER_FLAGS = DIO_REQ_FS_BLOCK_ALIGNED | DIO_REQ_BOUNCE;

bool dio_writes(const mapped_dio_request *dio)
{
	return dio->flags & DIO_IS_WRITE;
}

inode *dio_inode(const mapped_dio_request *dio)
{
	return dio->iocb->f->mapping->host;
}

// The first error wins. The exchange stores err only while the field is still 0, so failing bios
// and the submitter can race here without a lock, and a later failure does not hide the earlier
// one.
void dio_set_error(mapped_dio_request *dio, int err)
{
	(void)atomic_cmpxchg(&dio->error, 0, err);
}

// A submit hook may embed the bio in a larger record, which needs a set with room for it, so the
// callbacks can name their own.
bioset *dio_bio_set(const mapped_dio_request *dio)
{
	if (dio->callbacks && dio->callbacks->bio_set)
		return dio->callbacks->bio_set;
	return &fs_bio_set;
}

u32 dio_logical_block_size(const blk_device *bdev)
{
	return queue_logical_block_size(bdev->queue);
}

// Runs in process context, where iomap_dio_complete may sleep. That call frees dio, which is why
// the iocb is read out first.
void dio_complete_work(work_item *w)
{
	mapped_dio_request *dio = record_of(w, mapped_dio_request, work);
	kiocb *iocb = dio->iocb;
	ssize_t ret = iomap_dio_complete(dio);
	iocb->complete(iocb, long(ret));
}

/* The last reference went: wake the submitter, complete here, or defer to process context. */
void dio_last_reference(mapped_dio_request *dio, bool from_writeback)
{
	// An ioend's completion cancels an earlier request to defer, to save a second change of
	// context. An error, or a write that finds cached pages, sets the flag again below.
	if (from_writeback)
		dio->flags &= ~DIO_COMPLETE_IN_WORK;
	if (dio->wait) {
		// The sleeper is copied out first. Once the field is null the submitter can leave its wait
		// and free dio, so nothing after the store may touch dio.
		task_struct *t = dio->submit.sleeper;
		store_once(dio->submit.sleeper, nullptr);
		if (t == current)
			store_once(t->run_state, u32(TASK_RUNNING));
		else
			(void)wake_up_process(t);
		return;
	}
	// A write that is not yet deferred still has to drop stale cached pages, which can sleep. With
	// pages cached it is deferred; with none, DIO_NO_INVALIDATE makes iomap_dio_complete skip that
	// step, and the request ends right here.
	if (atomic_read(&dio->error))
		dio->flags |= DIO_COMPLETE_IN_WORK;
	else if (dio_writes(dio) && !(dio->flags & DIO_COMPLETE_IN_WORK))
		dio->flags |= load_once(dio->iocb->f->mapping->nrpages) ? DIO_COMPLETE_IN_WORK
									: DIO_NO_INVALIDATE;
	if (dio->flags & DIO_COMPLETE_IN_WORK) {
		work_init(&dio->work, dio_complete_work);
		(void)queue_work(dio_inode(dio)->sb->dio_done_wq, &dio->work);
		return;
	}
	// dio_submit may have published a bio here for polling. That bio is finished, so the pointer
	// goes before the owner hears of the completion.
	store_once(dio->iocb->private_data, nullptr);
	kiocb *iocb = dio->iocb;
	ssize_t ret = iomap_dio_complete(dio);
	iocb->complete(iocb, long(ret));
}

/* Drops a bio built on the caller's pages; pages read into are dirtied first when asked. */
void dio_release_pages(bio *b, bool dirty)
{
	if (dirty && (b->flags & BF_PINNED)) {
		/* Dirties and releases the pages, and the bio. */
		bio_check_folios_dirty(b);
	} else {
		// Unlike the call above, unpinning leaves the bio itself alive, so its reference is
		// dropped separately.
		bio_unpin_pages(b, false);
		bio_put(b);
	}
}

/* One bio done: its memory released, then the request's reference. */
void dio_bio_done(mapped_dio_request *dio, bio *b, bool from_writeback)
{
	bool dirty = dio->flags & DIO_DIRTY_PAGES;
	if (dio->flags & DIO_REQ_BOUNCE) {
		// The request's first error is passed, not this bio's status alone; iomap_dio_bio_end_io
		// has already merged that status into it.
		bio_unbounce(b, atomic_read(&dio->error), dirty);
		bio_put(b);
	} else {
		dio_release_pages(b, dirty);
	}
	// This must come last: after the drop another holder may complete and free dio, so the flags
	// and the error have to be read before it.
	if (atomic_dec_and_test(&dio->ref))
		dio_last_reference(dio, from_writeback);
}

// The reference is taken before the bio goes out, because the bio can complete inside the
// submission. With the submitter's own reference the count goes 1, 2, then back to 1, so dio
// survives until __iomap_dio_rw drops its share.
void dio_submit(const iomap_iteration *it, mapped_dio_request *dio, bio *b, s64 pos)
{
	kiocb *iocb = dio->iocb;
	atomic_inc(&dio->ref);
	if ((iocb->flags & IOCB_HIPRI) && iocb->complete) {
		b->op_flags |= IOF_POLLED;
		// The poller finds the bio through the iocb, which has room for one pointer. That is why
		// IOCB_HIPRI is cleared elsewhere as soon as a request may need a second bio.
		store_once(iocb->private_data, static_cast<void *>(b));
	}
	if (dio->callbacks && dio->callbacks->submit) {
		dio->callbacks->submit(it, b, pos);
		return;
	}
	// Such a mapping is expected to be carried by a submit hook; the plain path can only warn.
	WARN_ON_ONCE(it->map.flags & IOMAP_MF_ANON_WRITE);
	submit_bio(b);
}

/* Zeroes written over [pos, pos + len) of the mapping; their outcome is not looked at. */
void dio_write_zeroes(const iomap_iteration *it, mapped_dio_request *dio, s64 pos, u32 len)
{
	if (!len)
		return;
	folio *zero = page_folio(pfn_to_page(zero_page_pfn));
	u32 zero_size = u32(iomap_folio_size(zero));
	u32 block = 1u << it->inode->blkbits;
	// The same zero folio is added repeatedly. With 4096-byte blocks and a 4096-byte folio one
	// vector is enough, with 16384-byte blocks it takes four. Both callers pass less than one
	// block, so the additions below cannot run out of vectors.
	unsigned nr_vecs = max(block / zero_size, 1u);
	if (WARN_ON_ONCE(nr_vecs > BIO_MAX_SEGS))
		return;
	bio *b =
	    bio_alloc_bioset(it->map.bdev, nr_vecs, DIO_WRITE_OP, GFP_KERNEL, dio_bio_set(dio));
	if (!b)
		return;
	b->pos.sector = iomap_sector(&it->map, pos);
	// Padding completes like data and holds a reference, so the request cannot end before the
	// zeroes have been written.
	b->on_complete = iomap_dio_bio_end_io;
	b->owner_data = dio;
	while (len) {
		u32 n = min(len, zero_size);
		bio_add_folio_nofail(b, zero, n, 0);
		len -= n;
	}
	dio_submit(it, dio, b, pos);
}

/* A hole or unwritten extent read: zeroes into the caller's memory. */
int dio_read_zeroes(iomap_iteration *it, mapped_dio_request *dio)
{
	u64 length = iomap_iteration_length(it);
	iov_iter *dest = dio->submit.source;
	size_t copied = iov_iter_zero(size_t(min(length, u64(SIZE_MAX))), dest);
	// A short zeroing is cut to whole blocks. With 4096-byte blocks, 6000 zeroed bytes count as
	// 4096 and 1904 go back to the iterator. Less than one block leaves 0, which becomes -EFAULT
	// below.
	if (dio->flags & DIO_REQ_FS_BLOCK_ALIGNED) {
		size_t whole = copied & ~((size_t(1) << it->inode->blkbits) - 1);
		iov_iter_revert(dest, copied - whole);
		copied = whole;
	}
	dio->size += s64(copied);
	if (!copied)
		return -EFAULT;
	return iomap_iteration_advance(it, copied);
}

// Inline data starts at map->offset, so each position is taken relative to it. The copy finishes
// here without a bio, so it takes no reference on the request.
int dio_inline(iomap_iteration *it, mapped_dio_request *dio)
{
	const iomap *map = &it->map;
	inode *i = it->inode;
	u64 length = iomap_iteration_length(it);
	auto *data = static_cast<char *>(map->inline_data);
	iov_iter *iter = dio->submit.source;
	size_t copied;
	if (dio_writes(dio)) {
		s64 size = load_once(i->size);
		// A write starting past the end leaves a gap that becomes part of the file. It is cleared
		// first, or old bytes of the inline area would become readable.
		if (it->pos > size)
			memset(data + (size - map->offset), 0, size_t(it->pos - size));
		copied = _copy_from_iter(data + (it->pos - map->offset), size_t(length), iter);
		if (copied) {
			if (it->pos + s64(copied) > i->size) {
				preempt_disable();
				store_once(i->size, it->pos + s64(copied));
				preempt_enable();
			}
			__mark_inode_dirty(i, I_DIRTY_ALL);
		}
	} else {
		WARN_ON_ONCE(it->pos - map->offset < 0);
		copied = _copy_to_iter(data + (it->pos - map->offset), size_t(length), iter);
	}
	dio->size += s64(copied);
	if (!copied)
		return -EFAULT;
	return iomap_iteration_advance(it, copied);
}

bool dio_device_fua(const blk_device *bdev)
{
	return bdev->queue->limits.features & QFEAT_FUA;
}

/* Block I/O for one mapped or unwritten extent. */
int dio_bio_iter(iomap_iteration *it, mapped_dio_request *dio)
{
	const iomap *map = &it->map;
	inode *i = it->inode;
	kiocb *iocb = dio->iocb;
	s64 pos = it->pos;
	u64 length = iomap_iteration_length(it);
	u32 fs_block = 1u << i->blkbits;
	u32 align =
	    (dio->flags & DIO_REQ_FS_BLOCK_ALIGNED) ? fs_block : dio_logical_block_size(map->bdev);
	bool bounce = dio->flags & DIO_REQ_BOUNCE;
	bool zero_partial = false;
	u32 opf;

	// Position and length are checked in one test, since a low bit set in either survives the OR.
	// With align 512, position 512 and length 100 give 612, and 612 & 511 is 100, so the request
	// is refused. The mask relies on align being a power of two.
	if ((u64(pos) | length) & (align - 1))
		return -EINVAL;
	iov_iter *src = dio->submit.source;
	if (dio_writes(dio)) {
		// Overwriting a mapped extent needs nothing at completion. The tests below raise
		// needs_work where an extent must be converted, remapped or recorded, and zero_partial
		// where the rest of a block holds no valid file data yet.
		bool needs_work = false;
		opf = DIO_WRITE_OP;
		if (map->type == IOMAP_TYPE_UNWRITTEN) {
			dio->flags |= DIO_UNWRITTEN;
			needs_work = zero_partial = true;
		} else if (map->type != IOMAP_TYPE_MAPPED) {
			needs_work = true;
		}
		if (map->flags & IOMAP_MF_ATOMIC_BIO) {
			// An atomic write has to go out as one bio. A mapping shorter than what is left of the
			// request would split it.
			if (length != iov_iter_count(src))
				return -EINVAL;
			opf |= IOF_ATOMIC;
		}
		if (map->flags & IOMAP_MF_SHARED) {
			dio->flags |= DIO_COPY_ON_WRITE;
			needs_work = true;
		}
		if (map->flags & IOMAP_MF_NEW)
			needs_work = zero_partial = true;
		/* Force-unit-access writes only where nothing else has to become durable. */
		if (dio->flags & DIO_WRITE_THROUGH) {
			// A device without a volatile write cache qualifies even when it lacks the feature.
			// One unfit extent clears DIO_WRITE_THROUGH for the whole request, and __iomap_dio_rw
			// then keeps the sync at completion.
			if (!needs_work && !(map->flags & (IOMAP_MF_NEW | IOMAP_MF_DIRTY)) &&
			    (!bdev_write_cache(map->bdev) || dio_device_fua(map->bdev)))
				opf |= IOF_FUA;
			else
				dio->flags &= ~DIO_WRITE_THROUGH;
		}
		if (needs_work)
			dio->flags |= DIO_COMPLETE_IN_WORK;
	} else {
		opf = DIO_READ_OP;
	}

	// The iterator covers the whole request, so it is cut to this mapping for the loop and
	// restored at out. With 8192 bytes left and a 4096-byte mapping, the loop sees 4096, and
	// afterwards full - copied leaves 4096 for the next mapping.
	size_t full = iov_iter_count(src);
	iov_iter_truncate(src, size_t(min(length, u64(SIZE_MAX))));
	size_t copied = 0;
	int ret = 0;
	if (!iov_iter_count(src))
		goto out;
	if (dio->flags & DIO_COMPLETE_IN_WORK)
		iocb->flags &= ~IOCB_HIPRI;
	// The start of a new block is cleared up to the write. With 4096-byte blocks, a write at 5632
	// zeroes 1536 bytes from 4096.
	if (zero_partial && (pos & (fs_block - 1)))
		dio_write_zeroes(it, dio, pos & ~s64(fs_block - 1), u32(pos & (fs_block - 1)));

	while (iov_iter_count(src)) {
		// A bio of this request has already failed, so sending more is pointless. The padding
		// after the loop still runs.
		if (atomic_read(&dio->error))
			break;
		unsigned nr_vecs;
		// A bounced read asks for one vector beyond the caller's pages. Capping the page count at
		// BIO_MAX_SEGS - 1 keeps the sum within the limit.
		if (bounce)
			nr_vecs = dio_writes(dio)
				      ? unsigned(iov_iter_npages(src, BIO_MAX_SEGS))
				      : unsigned(iov_iter_npages(src, BIO_MAX_SEGS - 1)) + 1;
		else if (src->kind == iter_bvec)
			nr_vecs = 0; /* its vectors are used in place */
		else
			nr_vecs = unsigned(iov_iter_npages(src, BIO_MAX_SEGS));
		bio *b = bio_alloc_bioset(map->bdev, nr_vecs, opf, GFP_KERNEL, dio_bio_set(dio));
		if (!b) {
			ret = -ENOMEM;
			break;
		}
		b->pos.sector = iomap_sector(map, pos);
		b->lifetime_hint = i->write_hint;
		b->priority = iocb->priority;
		b->on_complete = iomap_dio_bio_end_io;
		b->owner_data = dio;
		if (bounce)
			ret = bio_bounce_from_iter(b, src, BIO_MAX_SEGS * PAGE_SIZE, align);
		else
			ret = bio_add_iter_pages(b, src, map->bdev->queue->limits.dma_alignment,
						 align - 1);
		// An empty bio would make no progress and the loop would not end, so it counts as a fault
		// in the caller's memory.
		if (!ret && !b->pos.bytes_left)
			ret = -EFAULT;
		// Leaves the loop rather than the function: earlier bios may have filled part of a new
		// block, and its tail must still be zeroed or old disk content would show up in the file.
		if (ret) {
			if (!bounce)
				bio_unpin_pages(b, false);
			bio_put(b);
			break;
		}
		// Read before the submission, after which the bio may already be completed and freed.
		u32 n = b->pos.bytes_left;
		// The mapping covered the whole write, but one bio may still hold less, for instance at
		// the vector limit. It is dropped unsubmitted, as a partial atomic write must not reach
		// the disk.
		if ((opf & IOF_ATOMIC) && n != length) {
			WARN_ON_ONCE(1);
			if (bounce)
				bio_unbounce(b, -EINVAL, false);
			else
				bio_unpin_pages(b, false);
			bio_put(b);
			ret = -EINVAL;
			break;
		}
		// The task is charged for its own data; padding does not pass through here. Pages to be
		// read into are dirtied before the device fills them, and dio_release_pages looks at them
		// again at completion.
		if (dio_writes(dio))
			task_account_write_bytes(n);
		else if ((dio->flags & DIO_DIRTY_PAGES) && !bounce)
			bio_dirty_all_folios(b);
		if (iov_iter_count(src))
			iocb->flags &= ~IOCB_HIPRI;
		dio_submit(it, dio, b, pos);
		// dio can still be used after the submission because the submitter's own reference is held
		// until the walk is over.
		dio->size += n;
		copied += n;
		pos += n;
	}
	/* The rest of the last block: new space, or a write that ends the file there. */
	if ((zero_partial || (dio_writes(dio) && pos >= load_once(i->size))) &&
	    (pos & (fs_block - 1)))
		dio_write_zeroes(it, dio, pos, fs_block - u32(pos & (fs_block - 1)));
out:
	iov_iter_reexpand(src, full - copied);
	// Progress goes before an error, since submitted bytes cannot be taken back.
	if (copied)
		return iomap_iteration_advance(it, copied);
	return ret;
}

// At most ten messages in five seconds, so a program that keeps hitting this cannot flood the log.
DEFINE_RATELIMIT_STATE(dio_collision_limit, 5 * HZ, 10);

// The result becomes the walk's status. The handlers advance the walk themselves and add what they
// moved to dio->size.
int dio_step(iomap_iteration *it, mapped_dio_request *dio)
{
	switch (it->map.type) {
	case IOMAP_TYPE_HOLE:
		if (WARN_ON_ONCE(dio_writes(dio)))
			return -EIO;
		return dio_read_zeroes(it, dio);
	// Delayed space has no disk address yet, so no bio can be built on it. The range was written
	// back or invalidated before the walk, so finding such an extent means buffered writes arrived
	// in the meantime.
	case IOMAP_TYPE_DELAYED:
		if (__ratelimit(&dio_collision_limit))
			_printk(
			    KERN_WARNING
			    "Direct I/O collision with buffered writes! File: %pD4 Comm: %.20s\n",
			    dio->iocb->f, current->comm);
		return -EIO;
	case IOMAP_TYPE_MAPPED:
		return dio_bio_iter(it, dio);
	case IOMAP_TYPE_UNWRITTEN:
		if (!dio_writes(dio))
			return dio_read_zeroes(it, dio);
		return dio_bio_iter(it, dio);
	case IOMAP_TYPE_INLINE:
		return dio_inline(it, dio);
	default:
		WARN_ON_ONCE(1);
		return -EIO;
	}
}

/* The one-extent read's record, in the room in front of its bio. */
struct dio_simple_front {
	kiocb *iocb;
	size_t size;
	u32 flags; /* the top bit: dirty the user pages */
	work_item work;
};

constexpr u32 DIO_SIMPLE_DIRTY = 1u << 31;
// Rounded up so that the bio behind the record stays aligned: with an alignment of 8, a 60-byte
// record takes 64 bytes.
constexpr u32 DIO_SIMPLE_HEAD_ROOM =
    u32((sizeof(dio_simple_front) + alignof(bio) - 1) & ~(alignof(bio) - 1));

bioset dio_simple_set;

// Valid only for bios from dio_simple_set, whose allocations reserve this room.
// simple_complete_work does the reverse step.
dio_simple_front *simple_front(bio *b)
{
	return reinterpret_cast<dio_simple_front *>(reinterpret_cast<char *>(b) -
						    DIO_SIMPLE_HEAD_ROOM);
}

// Ends the read for the synchronous and asynchronous paths alike. The record shares the bio's
// allocation, so its fields are read before the pages and the bio are released. The file position
// moves only on success.
ssize_t simple_complete(bio *b)
{
	dio_simple_front *front = simple_front(b);
	kiocb *iocb = front->iocb;
	inode *i = iocb->f->mapping->host;
	size_t size = front->size;
	int err = blk_status_to_errno(b->status);
	ssize_t ret;
	if (err) {
		// These two codes ask for a retry or another path, so they are not reported as failures of
		// the file system.
		if (err != -EAGAIN && err != -ENOTBLK)
			fserror_report(i->sb, i, FSERR_DIRECT_READ, iocb->pos, s64(size), err,
				       GFP_NOFS);
		ret = err;
	} else {
		iocb->pos += s64(size);
		ret = ssize_t(size);
	}
	dio_release_pages(b, front->flags & DIO_SIMPLE_DIRTY);
	inode_dio_done(i);
	return ret;
}

void simple_complete_work(work_item *w)
{
	dio_simple_front *front = record_of(w, dio_simple_front, work);
	kiocb *iocb = front->iocb;
	bio *b = reinterpret_cast<bio *>(reinterpret_cast<char *>(front) + DIO_SIMPLE_HEAD_ROOM);
	ssize_t ret = simple_complete(b);
	iocb->complete(iocb, long(ret));
}

// Success finishes right in the I/O completion, failure in the work queue. The iocb is read early
// because simple_complete releases the record.
void simple_end_async(bio *b)
{
	dio_simple_front *front = simple_front(b);
	kiocb *iocb = front->iocb;
	if (b->status == BLK_STATUS_OK) {
		store_once(iocb->private_data, nullptr);
		ssize_t ret = simple_complete(b);
		iocb->complete(iocb, long(ret));
		return;
	}
	// The work item sits in the bio's front room, so deferring a failure needs no allocation. The
	// bio must therefore stay until the work has run.
	work_init(&front->work, simple_complete_work);
	(void)queue_work(iocb->f->mapping->host->sb->dio_done_wq, &front->work);
}

} // namespace

/* A direct ioend's last completion: its error goes to the request, as from writeback. */
void iomap_dio_ioend_complete(iomap_ioend *e)
{
	// The ioend's bio must still carry the owner set when dio_bio_iter or dio_write_zeroes built
	// it; the request is found through it.
	auto *dio = static_cast<mapped_dio_request *>(e->bio.owner_data);
	if (e->error)
		dio_set_error(dio, e->error);
	dio_bio_done(dio, &e->bio, true);
}

extern "C" {

// Both the start-up call and the first one-extent read may come here, so an existing set is left
// alone.
int iomap_dio_startup(void)
{
	if (dio_simple_set.slab)
		return 0;
	return bioset_init(&dio_simple_set, 4, DIO_SIMPLE_HEAD_ROOM, BSF_SEGMENTS | BSF_CPU_CACHE);
}

void iomap_dio_bio_end_io(bio *b)
{
	auto *dio = static_cast<mapped_dio_request *>(b->owner_data);
	// The error is recorded before the reference is dropped, because whoever drops the last one
	// reads it.
	if (b->status != BLK_STATUS_OK)
		dio_set_error(dio, blk_status_to_errno(b->status));
	dio_bio_done(dio, b, false);
}

// Called once, after the last reference is gone, by the synchronous submitter, the I/O completion
// or the work queue. It frees dio on both ways out. The order matters: the file system's callback,
// then invalidation, then the end of the direct-I/O count, then any sync.
ssize_t iomap_dio_complete(mapped_dio_request *dio)
{
	kiocb *iocb = dio->iocb;
	inode *i = dio_inode(dio);
	s64 offset = iocb->pos;
	bool write = dio_writes(dio);
	ssize_t ret = atomic_read(&dio->error);
	// The callback's result replaces the recorded error, so a failed extent conversion can fail a
	// write whose I/O succeeded.
	if (dio->callbacks && dio->callbacks->on_complete)
		ret = dio->callbacks->on_complete(iocb, s32(dio->size), int(ret), dio->flags);
	if (ret && ret != -EAGAIN && ret != -ENOTBLK)
		fserror_report(i->sb, i, write ? FSERR_DIRECT_WRITE : FSERR_DIRECT_READ, offset,
			       dio->size, int(ret), GFP_NOFS);
	if (!ret) {
		ret = ssize_t(dio->size);
		/* A read never reports bytes past the size the request started with. */
		if (!write && offset + ret > dio->file_size)
			ret = ssize_t(dio->file_size - offset);
	}
	// This follows the callback because a buffered read racing with the conversion of an unwritten
	// extent could have cached zeroes; those pages are dropped now.
	if (!atomic_read(&dio->error) && dio->size > 0 && write &&
	    !(dio->flags & DIO_NO_INVALIDATE))
		kiocb_invalidate_after_direct_write(iocb, size_t(dio->size));
	// Whoever waits for the count to reach zero then finds conversion and invalidation already
	// done.
	inode_dio_done(i);
	if (ret > 0) {
		iocb->pos += ret;
		if (dio->flags & DIO_NEEDS_SYNC) {
			if (kiocb_needs_sync(iocb)) {
				// The last argument asks for a data-only sync; a full IOCB_SYNC write passes 0 to
				// include the metadata.
				int err = vfs_fsync_range(iocb->f, offset, iocb->pos - 1,
							  (iocb->flags & IOCB_SYNC) ? 0 : 1);
				if (err) {
					kfree(dio);
					return err;
				}
			}
		} else if (iocb->flags & IOCB_UNCACHED) {
			filemap_dontcache_kick_writeback(iocb->f->mapping);
		}
		// Bytes moved by earlier attempts join a positive result only; an error or 0 is returned
		// as it is.
		ret += ssize_t(dio->prior_bytes);
	}
	kfree(dio);
	return ret;
}

// Returns null when there is nothing to transfer, an error pointer, or a request with no
// references left that the caller must pass to iomap_dio_complete. With -EIOCBQUEUED the request
// belongs to its completion and must not be touched.
mapped_dio_request *__iomap_dio_rw(kiocb *iocb, iov_iter *iter, const iomap_callbacks *ops,
				   const mapped_dio_callbacks *dops, unsigned dio_flags,
				   void *private_data, size_t prior_bytes)
{
	inode *i = iocb->f->mapping->host;
	iomap_iteration it = {};
	it.inode = i;
	it.pos = iocb->pos;
	it.len = iov_iter_count(iter);
	it.flags = IOMAP_IF_DIRECT;
	it.private_data = private_data;
	if (iocb->flags & IOCB_NOWAIT)
		it.flags |= IOMAP_IF_NOWAIT;
	if (!it.len)
		return nullptr;
	bool wait = !iocb->complete || (dio_flags & DIO_REQ_FORCE_WAIT);

	auto *dio =
	    static_cast<mapped_dio_request *>(kmalloc(sizeof(mapped_dio_request), GFP_KERNEL));
	if (!dio)
		return error_ptr<mapped_dio_request>(-ENOMEM);
	memset(dio, 0, sizeof(*dio));
	dio->iocb = iocb;
	dio->callbacks = dops;
	// The submitter's own reference keeps early completions from ending the request while the walk
	// is still adding bios.
	atomic_set(&dio->ref, 1);
	// Sampled once, so that the end-of-file checks here and in iomap_dio_complete agree even if
	// the size changes meanwhile.
	dio->file_size = load_once(i->size);
	// The remaining caller flags matter only during submission and are read from dio_flags below.
	dio->flags = dio_flags & DIO_KEPT_CALLER_FLAGS;
	dio->prior_bytes = prior_bytes;
	dio->submit.source = iter;
	dio->submit.sleeper = current;

	int ret;
	if (!iter->data_source) {
		if (iocb->pos >= dio->file_size) {
			kfree(dio);
			return nullptr;
		}
		if (user_backed_iter(iter))
			dio->flags |= DIO_DIRTY_PAGES;
		// Newer data may sit in the page cache; without writing it back the device would return
		// old contents.
		ret = kiocb_write_and_wait(iocb, size_t(it.len));
		if (ret)
			goto fail;
	} else {
		it.flags |= IOMAP_IF_WRITE;
		dio->flags |= DIO_IS_WRITE;
		if (dio_flags & DIO_REQ_OVERWRITE_ONLY) {
			if (iocb->pos >= dio->file_size ||
			    iocb->pos + s64(it.len) > dio->file_size) {
				ret = -EAGAIN;
				goto fail;
			}
			it.flags |= IOMAP_IF_OVERWRITE_ONLY;
		}
		if (iocb->flags & IOCB_ATOMIC)
			it.flags |= IOMAP_IF_ATOMIC;
		if (kiocb_needs_sync(iocb)) {
			// A data-sync write starts out hoping for force-unit-access writes alone. A full sync
			// also covers metadata, which these do not make durable, so it keeps the flush.
			dio->flags |= DIO_NEEDS_SYNC;
			if (!(iocb->flags & IOCB_SYNC))
				dio->flags |= DIO_WRITE_THROUGH;
		}
		/* Size updates happen in process context. */
		if (iocb->pos + s64(it.len) > dio->file_size)
			dio->flags |= DIO_COMPLETE_IN_WORK;
		ret = kiocb_invalidate_cached_range(iocb, size_t(it.len));
		if (ret) {
			// Cached pages that cannot be dropped send an ordinary write back with -ENOTBLK, for a
			// buffered fallback. An atomic write gets -EAGAIN instead, as buffered writing would
			// not keep it in one piece.
			if (ret != -EAGAIN)
				ret = (iocb->flags & IOCB_ATOMIC) ? -EAGAIN : -ENOTBLK;
			goto fail;
		}
	}
	// Made before any I/O starts, because the completion context that needs the queue cannot sleep
	// to create it.
	if (!wait && !load_once(i->sb->dio_done_wq)) {
		ret = sb_init_dio_done_wq(i->sb);
		if (ret)
			goto fail;
	}

	// From here on errors no longer jump to fail. They are recorded in dio, and iomap_dio_complete
	// lowers the count again.
	atomic_inc(&i->dio_count);
	blk_submit_plug plug;
	blk_start_plug(&plug);
	while ((ret = iomap_iterate(&it, ops)) > 0) {
		it.status = dio_step(&it, dio);
		/* Only a request of one bio can be polled. */
		iocb->flags &= ~IOCB_HIPRI;
	}
	blk_finish_plug(&plug);
	/* What was read past the size is not the caller's. */
	if (!iter->data_source && it.pos >= dio->file_size)
		iov_iter_revert(iter, size_t(it.pos - dio->file_size));

	// The bytes moved before the fault become the result. Waiting for them lets the caller fault
	// in its memory and continue, passing the count as prior_bytes.
	if (ret == -EFAULT && dio->size && (dio_flags & DIO_REQ_PARTIAL_OK)) {
		if (!(iocb->flags & IOCB_NOWAIT))
			wait = true;
		ret = 0;
	}
	// Not treated as an error: the request waits for what was submitted and returns that byte
	// count, leaving the rest to the caller.
	if (ret == -ENOTBLK) {
		wait = true;
		ret = 0;
	}
	if (ret < 0)
		dio_set_error(dio, ret);
	// A flag that survived the walk means no extent had to give up write-through, so no flush is
	// needed. Otherwise the sync may sleep and has to run in process context.
	if (dio->flags & DIO_WRITE_THROUGH)
		dio->flags &= ~DIO_NEEDS_SYNC;
	else if (dio->flags & DIO_NEEDS_SYNC)
		dio->flags |= DIO_COMPLETE_IN_WORK;

	// Set before the drop below, since dio_last_reference reads it as soon as a bio holds the last
	// reference.
	dio->wait = wait;
	// Reaching zero here means that every bio is already done and the caller completes the request
	// itself.
	if (!atomic_dec_and_test(&dio->ref)) {
		if (!wait)
			return error_ptr<mapped_dio_request>(-EIOCBQUEUED);
		/* Woken when the last bio clears the sleeper; counts as waiting for I/O. */
		for (;;) {
			store_once(current->run_state, u32(TASK_UNINTERRUPTIBLE));
			barrier();
			if (!load_once(dio->submit.sleeper))
				break;
			blk_io_wait_schedule();
		}
		store_once(current->run_state, u32(TASK_RUNNING));
	}
	return dio;
fail:
	kfree(dio);
	return error_ptr<mapped_dio_request>(ret);
}

ssize_t iomap_dio_rw(kiocb *iocb, iov_iter *iter, const iomap_callbacks *ops,
		     const mapped_dio_callbacks *dops, unsigned dio_flags, void *private_data,
		     size_t prior_bytes)
{
	mapped_dio_request *dio =
	    __iomap_dio_rw(iocb, iter, ops, dops, dio_flags, private_data, prior_bytes);
	if (!dio)
		return 0;
	if (is_error_ptr(dio))
		return ptr_error(dio);
	return iomap_dio_complete(dio);
}

// The caller has filled it->map and already raised the inode's dio_count. Each way out lowers it
// again, through end or through simple_complete.
ssize_t __iomap_dio_read_simple(kiocb *iocb, iov_iter *iter, iomap_iteration *it)
{
	inode *i = it->inode;
	const iomap *map = &it->map;
	size_t count = iov_iter_count(iter);
	ssize_t ret;
	bio *b;
	u32 lbs;
	unsigned nr_vecs;
	dio_simple_front *front;
	if (map->type != IOMAP_TYPE_MAPPED || iocb->pos < map->offset ||
	    iocb->pos + s64(count) > map->offset + s64(map->length)) {
		ret = -ENOTBLK;
		goto end;
	}
	lbs = dio_logical_block_size(map->bdev);
	if ((u64(iocb->pos) | count) & (lbs - 1)) {
		ret = -EINVAL;
		goto end;
	}
	// Only asynchronous reads need the queue, and only when they fail, but by then it is too late
	// to create it.
	if (iocb->complete && !load_once(i->sb->dio_done_wq)) {
		ret = sb_init_dio_done_wq(i->sb);
		if (ret)
			goto end;
	}
	/* Made at start-up; a kernel without start-up calls (a host test) makes it here. */
	if (!load_once(dio_simple_set.slab) && iomap_dio_startup()) {
		ret = -ENOMEM;
		goto end;
	}
	nr_vecs = iter->kind == iter_bvec ? 0 : unsigned(iov_iter_npages(iter, BIO_MAX_SEGS));
	b = bio_alloc_bioset(map->bdev, nr_vecs, DIO_READ_OP,
			     (it->flags & IOMAP_IF_NOWAIT) ? GFP_NOWAIT : GFP_KERNEL,
			     &dio_simple_set);
	if (!b) {
		ret = -EAGAIN;
		goto end;
	}
	front = simple_front(b);
	front->iocb = iocb;
	front->flags = 0;
	b->pos.sector = iomap_sector(map, iocb->pos);
	b->priority = iocb->priority;
	ret = bio_add_iter_pages(b, iter, map->bdev->queue->limits.dma_alignment, lbs - 1);
	if (ret) {
		dio_release_pages(b, false);
		goto end;
	}
	// One bio could not take the whole read, for instance because it spans more than BIO_MAX_SEGS
	// pages. The iterator gets back what was consumed, so another path can start from the same
	// place.
	if (b->pos.bytes_left != count) {
		iov_iter_revert(iter, b->pos.bytes_left);
		dio_release_pages(b, false);
		ret = -ENOTBLK;
		goto end;
	}
	front->size = count;
	if (user_backed_iter(iter)) {
		bio_dirty_all_folios(b);
		front->flags |= DIO_SIMPLE_DIRTY;
	}
	if (iocb->flags & IOCB_NOWAIT)
		b->op_flags |= IOF_NOWAIT;
	if (iocb->complete) {
		if (iocb->flags & IOCB_HIPRI) {
			b->op_flags |= IOF_POLLED;
			store_once(iocb->private_data, static_cast<void *>(b));
		}
		b->on_complete = simple_end_async;
		submit_bio(b);
		// Neither the bio nor its record may be used after the submission; the completion may have
		// released both.
		return -EIOCBQUEUED;
	}
	(void)submit_bio_wait(b);
	return simple_complete(b);
end:
	inode_dio_done(i);
	return ret;
}

} // extern "C"

fs_initcall(iomap_dio_startup);
