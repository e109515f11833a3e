/*
 * Writeback of mapped files: each dirty folio's dirty block runs are
 * handed to the file system to map, and gathered into ioends (a bio with a
 * header in front) as long as they stay contiguous in the file and on the
 * device. Completion ends the folios' writeback; failed ioends are
 * finished from a work item. File systems that update metadata after the
 * data is on disk can merge and sort completed ioends.
 */
#include "iomap_internal.h"

#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/errseq.h>
#include <norva/fserror.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/list_sort.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/workqueue.h>
#include <norva/writeback.h>

#include <asm/current.h>
#include <asm/irqflags.h>

namespace
{

/* Task flags: allocating for reclaim, and the page-out daemon. */
constexpr unsigned TASK_IN_RECLAIM = 0x800u;
constexpr unsigned TASK_PAGEOUT = 0x20000u;
/* The request flag of periodic and background writeback. */
constexpr u32 IO_BACKGROUND = 0x100000u;

// The bio is embedded in the ioend, so this many bytes in front of each bio from the set hold the
// rest of the header.
constexpr u32 IOEND_HEAD_ROOM = u32(__builtin_offsetof(iomap_ioend, bio));
constexpr unsigned IOEND_MAX_FOLIOS = 4096;
/* Ioend flags that must agree for two ioends to be joined. */
constexpr u16 IOEND_MATCH_MASK = IOEND_SHARED | IOEND_UNWRITTEN | IOEND_DIRECT;

// Valid only for a bio that is embedded in an ioend; for another bio the result would point at
// foreign memory.
iomap_ioend *ioend_of(bio *b)
{
	return reinterpret_cast<iomap_ioend *>(reinterpret_cast<char *>(b) - IOEND_HEAD_ROOM);
}

/* Records a writeback error against the file's cache and its super block. */
void record_write_error(inode *i, int error)
{
	page_cache_mapping *m = i->mapping;
	errseq_set(&m->wb_err, error);
	if (i->sb)
		errseq_set(&i->sb->wb_err, error);
	// Out of space keeps its own flag; every other error is recorded as an I/O error.
	mapping_flag_set(m, error == -ENOSPC ? MAPPING_BIT_ENOSPC : MAPPING_BIT_EIO);
}

constinit list_head failed_ioends = LIST_HEAD_INIT(failed_ioends);
void failed_ioends_work(work_item *);
constinit work_item failed_ioends_item = WORK_ITEM_INIT(failed_ioends_item, failed_ioends_work);

void failed_ioends_work(work_item *)
{
	list_head todo;
	INIT_LIST_HEAD(&todo);
	unsigned long flags = arch_local_irq_save();
	list_splice_init(&failed_ioends, &todo);
	arch_local_irq_restore(flags);
	while (!list_empty(&todo)) {
		iomap_ioend *e = list_first_entry(&todo, iomap_ioend, chain);
		// Unlinked before finishing, because finishing puts the bio and the ioend may be gone
		// afterwards.
		list_del_init(&e->chain);
		iomap_finish_ioend_buffered_write(e);
	}
}

void buffered_write_done(bio *b)
{
	iomap_ioend *e = ioend_of(b);
	e->error = blk_status_to_errno(b->status);
	if (!e->error) {
		iomap_finish_ioend_buffered_write(e);
		return;
	}
	unsigned long flags = arch_local_irq_save();
	// Only the ioend that finds the list empty queues the work item, since one run of it takes the
	// whole list.
	bool first = list_empty(&failed_ioends);
	list_add_tail(&e->chain, &failed_ioends);
	arch_local_irq_restore(flags);
	if (first)
		WARN_ON_ONCE(!queue_work(system_percpu_wq, &failed_ioends_item));
}

/* Completes one ioend; the last reference runs its kind's completion. */
void complete_ioend(iomap_ioend *e, int error)
{
	// A child only passes its error and one count on to its parent. The parent is read before
	// bio_put, which may free the child.
	if (e->parent) {
		iomap_ioend *parent = e->parent;
		bio_put(&e->bio);
		e = parent;
	}
	// The first error is kept; later ones do not replace it.
	if (error && !e->error)
		e->error = error;
	if (__atomic_sub_fetch(&e->remaining, 1, __ATOMIC_ACQ_REL))
		return;
	if (e->flags & IOEND_DIRECT) {
		iomap_dio_ioend_complete(e);
	} else if (!op_is_write(e->bio.op_flags)) {
		iomap_finish_read_bio(&e->bio, e->error);
	} else {
		iomap_finish_ioend_buffered_write(e);
	}
}

// Decides whether the next range may join the current ioend. It must continue it in the file and
// on the device, agree in kind, and fit the limits on bytes and folios.
bool can_add_to_ioend(const iomap_writeback_context *wc, s64 pos, u32 len, u16 ioflags)
{
	const iomap_ioend *e = wc->current_ioend;
	if (!e)
		return false;
	// The byte count is 32 bits wide, so the sum is formed in 64 bits to catch the overflow.
	if (u64(e->bio.pos.bytes_left) + len > 0xffffffffull)
		return false;
	// A range at a boundary must begin an ioend of its own, though later ranges may still join
	// that one.
	if (ioflags & IOEND_BOUNDARY)
		return false;
	if ((e->flags & IOEND_MATCH_MASK) != (ioflags & IOEND_MATCH_MASK))
		return false;
	if (pos != e->file_offset + s64(e->size))
		return false;
	// Anonymous writes have no device position yet, so only the file offset counts for them.
	// Otherwise a bio at sector 2048 holding 8192 bytes can only be continued at sector 2064.
	if (!(wc->map.flags & IOMAP_MF_ANON_WRITE) &&
	    iomap_sector(&wc->map, pos) != e->bio.pos.sector + (e->bio.pos.bytes_left >> 9))
		return false;
	return wc->folio_count < IOEND_MAX_FOLIOS;
}

iomap_ioend *new_ioend(iomap_writeback_context *wc, s64 pos, u16 ioflags)
{
	u32 op = IO_OP_WRITE;
	// Integrity writeback has someone waiting for it and is marked synchronous; periodic and
	// background writeback gets the background mark instead.
	if (wc->control->integrity == WB_DATA_INTEGRITY)
		op |= IOF_SYNC;
	else if (wc->control->flags & (WBR_PERIODIC | WBR_BACKGROUND))
		op |= IO_BACKGROUND;
	bio *b = bio_alloc_bioset(wc->map.bdev, BIO_MAX_SEGS, op, GFP_NOFS, &iomap_ioend_bioset);
	b->pos.sector = iomap_sector(&wc->map, pos);
	b->lifetime_hint = wc->inode->write_hint;
	// The folio limit is counted per ioend, so it starts again here.
	wc->folio_count = 0;
	return iomap_init_ioend(wc->inode, b, pos, ioflags);
}

// Tells whether next can be completed as part of e. Both must be writes with the same status,
// private data and kind, and next must follow e in the file and on the device.
bool ioend_mergeable(const iomap_ioend *e, const iomap_ioend *next)
{
	if (!op_is_write(e->bio.op_flags) || !op_is_write(next->bio.op_flags))
		return false;
	if (e->bio.status != next->bio.status)
		return false;
	if (e->private_data != next->private_data)
		return false;
	if (next->flags & IOEND_BOUNDARY)
		return false;
	if ((e->flags & IOEND_MATCH_MASK) != (next->flags & IOEND_MATCH_MASK))
		return false;
	if (next->file_offset != e->file_offset + s64(e->size))
		return false;
	// Sizes are bytes and sectors are 512 bytes: an ioend of 8192 bytes at sector 2048 is followed
	// by one at 2064.
	return next->sector == e->sector + (e->size >> 9);
}

int ioend_compare(void *, const list_head *a, const list_head *b)
{
	const iomap_ioend *x = list_entry(a, iomap_ioend, chain);
	const iomap_ioend *y = list_entry(b, iomap_ioend, chain);
	// Compares instead of subtracting, because a 64-bit difference may not fit the int result.
	return x->file_offset < y->file_offset ? -1 : x->file_offset > y->file_offset ? 1 : 0;
}

} // namespace

extern "C" {

bioset iomap_ioend_bioset;

int iomap_ioend_bioset_start(void)
{
	/* Four times the sectors of a page. */
	return bioset_init(&iomap_ioend_bioset, 4 * (PAGE_SIZE >> 9), IOEND_HEAD_ROOM,
			   BSF_SEGMENTS);
}

// Fills in the header in front of the bio, which must come from a pool with that head room. The
// bio's sector must be set before, since it is copied here.
iomap_ioend *iomap_init_ioend(inode *i, bio *b, s64 file_offset, u16 ioflags)
{
	iomap_ioend *e = ioend_of(b);
	INIT_LIST_HEAD(&e->chain);
	e->flags = ioflags;
	e->inode = i;
	// Zero for an empty bio; iomap_add_to_ioend then adds to it range by range.
	e->size = b->pos.bytes_left;
	e->remaining = 1;
	e->error = 0;
	e->parent = nullptr;
	e->file_offset = file_offset;
	e->sector = b->pos.sector;
	e->private_data = nullptr;
	return e;
}

// Takes len bytes off the folio's pending count and ends its writeback when the count reaches
// zero. A folio without block state has no count and must therefore complete in a single call.
void iomap_finish_folio_write(inode *i, folio *f, size_t len)
{
	folio_block_state *st = folio_state(f);
	if (!st) {
		WARN_ON_ONCE(folio_blocks(i, f) > 1);
		folio_end_writeback(f);
		return;
	}
	WARN_ON_ONCE(__atomic_load_n(&st->write_pending, __ATOMIC_RELAXED) <= 0);
	if (!__atomic_sub_fetch(&st->write_pending, int(len), __ATOMIC_ACQ_REL))
		folio_end_writeback(f);
}

// Records any error once for the file, then settles each folio in the bio. The final bio_put may
// free the ioend, so nothing may touch it after that.
void iomap_finish_ioend_buffered_write(iomap_ioend *e)
{
	inode *i = e->inode;
	bio *b = &e->bio;
	if (e->error) {
		record_write_error(i, e->error);
		if (!(b->flags & BF_QUIET)) {
			// At most 10 messages in 5 seconds, shared by all files because the state is static.
			static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
			if (__ratelimit(&rs))
				pr_err(
				    "%s: writeback error on inode %llu, offset %lld, sector %llu\n",
				    i->sb ? i->sb->id : "", (unsigned long long)i->ino,
				    (long long)e->file_offset, (unsigned long long)e->sector);
		}
	}
	bio_folio_iter fi;
	bio_for_each_folio(fi, b)
	{
		if (e->error)
			fserror_report(i->sb, i, FSERR_BUFFERED_WRITE,
				       iomap_folio_pos(fi.cur) + s64(fi.offset), s64(fi.length),
				       e->error, GFP_ATOMIC);
		iomap_finish_folio_write(i, fi.cur, fi.length);
	}
	bio_put(b);
}

void iomap_finish_ioends(iomap_ioend *e, int error)
{
	list_head todo;
	INIT_LIST_HEAD(&todo);
	// The chained ioends are moved to a local list first, because completing e may free it
	// together with its list head.
	list_splice_init(&e->chain, &todo);
	complete_ioend(e, error);
	while (!list_empty(&todo)) {
		iomap_ioend *next = list_first_entry(&todo, iomap_ioend, chain);
		list_del_init(&next->chain);
		complete_ioend(next, error);
	}
}

// Chains the ioends that directly follow e onto it, for iomap_finish_ioends to complete together.
// It stops at the first that does not fit, so the list should be sorted by file offset, and e must
// already be off it.
void iomap_ioend_try_merge(iomap_ioend *e, list_head *more)
{
	INIT_LIST_HEAD(&e->chain);
	while (!list_empty(more)) {
		iomap_ioend *next = list_first_entry(more, iomap_ioend, chain);
		if (!ioend_mergeable(e, next))
			break;
		list_move_tail(&next->chain, &e->chain);
		// The size grows with each merge, so the next candidate is checked against the end of the
		// whole chain.
		e->size += next->size;
	}
}

void iomap_sort_ioends(list_head *list)
{
	list_sort(nullptr, list, ioend_compare);
}

int iomap_ioend_writeback_submit(iomap_writeback_context *wc, int error)
{
	iomap_ioend *e = wc->current_ioend;
	bio *b = &e->bio;
	// A file system may have set its own completion handler; that one is kept.
	if (!b->on_complete)
		b->on_complete = buffered_write_done;
	// An anonymous write has no sector to go to, so it cannot be sent from here.
	if (WARN_ON_ONCE(wc->map.flags & IOMAP_MF_ANON_WRITE))
		error = -EIO;
	// The bio is ended with the error rather than dropped, since its completion is what ends the
	// writeback of the folios in it.
	if (error) {
		b->status = errno_to_blk_status(error);
		bio_endio(b);
	} else {
		submit_bio(b);
	}
	return error;
}

ssize_t iomap_add_to_ioend(iomap_writeback_context *wc, folio *f, s64 pos, s64 end_pos, u32 len)
{
	const iomap *map = &wc->map;
	// Handles only what the current mapping covers. The caller sees the shorter count and asks
	// again for the rest.
	u32 map_len = u32(min<u64>(len, u64(map->offset + s64(map->length) - pos)));
	WARN_ON_ONCE(!folio_state(f) && map_len < len);
	u16 ioflags;
	switch (map->type) {
	// A hole needs no I/O: its length is reported as handled and no ioend is touched.
	case IOMAP_TYPE_HOLE:
		return map_len;
	case IOMAP_TYPE_MAPPED:
		ioflags = 0;
		break;
	case IOMAP_TYPE_UNWRITTEN:
		ioflags = IOEND_UNWRITTEN;
		break;
	default:
		WARN_ON_ONCE(1);
		return -EIO;
	}
	if (map->flags & IOMAP_MF_SHARED)
		ioflags |= IOEND_SHARED;
	// Only the range at the mapping's very start carries the mark, so the rest of the mapping can
	// join the same ioend.
	if (pos == map->offset && (map->flags & IOMAP_MF_BOUNDARY))
		ioflags |= IOEND_BOUNDARY;
	size_t foff = size_t(pos - iomap_folio_pos(f));
	bool fits = can_add_to_ioend(wc, pos, map_len, ioflags);
	for (;;) {
		if (!fits) {
			if (wc->current_ioend) {
				int err = wc->callbacks->submit_ioend(wc, 0);
				// Cleared even when the submission failed, so that iomap_writepages does not
				// submit the same ioend again.
				wc->current_ioend = nullptr;
				if (err)
					return err;
			}
			wc->current_ioend = new_ioend(wc, pos, ioflags);
		}
		if (bio_add_folio(&wc->current_ioend->bio, f, map_len, u32(foff)))
			break;
		fits = false; /* full: submit it and start anew */
	}
	iomap_ioend *e = wc->current_ioend;
	if (folio_test_flag(f, PG_dropbehind))
		e->bio.flags |= BF_TASK_COMPLETE;
	e->size += map_len;
	// The file size counts, not the block end. With a size of 10000, a 4096-byte block at 8192
	// gives an ioend size of 1808, while the bio still carries the whole block.
	if (e->file_offset + s64(e->size) > end_pos)
		e->size = u32(max<s64>(end_pos - e->file_offset, 0));
	return map_len;
}

// Writes the dirty blocks of one locked folio whose dirty flag is already cleared. It finds runs
// of dirty blocks, lets write_range map and queue each run piece by piece, and stops at the first
// error.
int iomap_writeback_folio(iomap_writeback_context *wc, folio *f)
{
	inode *i = wc->inode;
	s64 fpos = iomap_folio_pos(f);
	size_t fsize = iomap_folio_size(f);
	WARN_ON_ONCE(!folio_test_flag(f, PG_locked));
	WARN_ON_ONCE(folio_test_flag(f, PG_dirty));
	WARN_ON_ONCE(folio_test_flag(f, PG_writeback));
	s64 end = fpos + s64(fsize);
	s64 size = inode_size_read(i);
	if (!(wc->map.flags & IOMAP_MF_PAST_EOF)) {
		if (end > size) {
			// Size 0 is tested first because size - 1 would wrap. With a size of 8192, a folio at
			// 8192 is skipped; with 10000 it is kept, and its bytes from 1808 on are zeroed.
			if (size == 0 || f->head.file_index > u64(size - 1) >> PAGE_SHIFT ||
			    fpos == size)
				return 0; /* wholly past the end: a truncation finishes it */
			/* The tail may be mapped into memory: zero it before it is written. */
			iomap_folio_zero(f, size_t(size - fpos), fsize);
			end = size;
		}
	} else {
		WARN_ON_ONCE(fpos < size);
	}
	WARN_ON_ONCE(end <= fpos);

	folio_block_state *st = folio_state(f);
	unsigned n = folio_blocks(i, f);
	// Without state there is no record of which blocks are dirty, so every block up to the end is
	// taken as dirty.
	if (!st && n > 1) {
		st = fbs_attach(i, f, 0);
		fbs_mark_dirty(f, 0, size_t(end - fpos));
	}
	if (st) {
		// The count starts at the whole folio size, before anything is submitted, so an ioend that
		// completes early cannot end the writeback while later runs are still being mapped.
		WARN_ON_ONCE(__atomic_load_n(&st->write_pending, __ATOMIC_RELAXED) != 0);
		__atomic_store_n(&st->write_pending, int(fsize), __ATOMIC_RELEASE);
	}
	folio_start_writeback(f);

	s64 bsize = s64(1) << i->blkbits;
	// Rounds up to whole blocks: an end of 10000 with 1024-byte blocks becomes 10240, so a folio
	// at 8192 is walked over blocks 0 and 1.
	s64 walk_end = (end + bsize - 1) & ~(bsize - 1);
	s64 pos = fpos;
	size_t submitted = 0;
	int error = 0;
	while (pos < walk_end && !error) {
		s64 run_start = pos, run_end = walk_end;
		if (st) {
			unsigned b = unsigned((pos - fpos) >> i->blkbits);
			unsigned last = unsigned((walk_end - fpos - 1) >> i->blkbits);
			while (b <= last && !fbs_block_dirty(st, n, b))
				b++;
			if (b > last)
				break;
			// Extends the run over adjacent dirty blocks. If blocks 1 and 2 of 1024 bytes are
			// dirty, the run is bytes 1024 to 3072 of the folio.
			unsigned e = b;
			while (e + 1 <= last && fbs_block_dirty(st, n, e + 1))
				e++;
			run_start = fpos + (s64(b) << i->blkbits);
			run_end = fpos + (s64(e + 1) << i->blkbits);
		}
		pos = run_start;
		while (pos < run_end) {
			u32 want = u32(run_end - pos);
			ssize_t done = wc->callbacks->write_range(wc, f, pos, want, end);
			// A count of zero would repeat this loop forever and one above want would pass the end
			// of the run, so both become -EIO.
			if (done <= 0 || done > ssize_t(want)) {
				if (done >= 0) {
					WARN_ON_ONCE(1);
					done = -EIO;
				}
				error = int(done);
				break;
			}
			// Bytes over a hole are in no bio, so no completion will ever account for them.
			if (wc->map.type != IOMAP_TYPE_HOLE)
				submitted += size_t(done);
			pos += done;
		}
	}
	// Counted once per folio, however many ranges of it were queued.
	if (submitted)
		wc->folio_count++;
	if (error && pos > fpos)
		fserror_report(i->sb, i, FSERR_BUFFERED_WRITE, fpos, 0, error, GFP_NOFS);
	/* Dirty bits past the end of file left by faults go too. */
	fbs_clear_dirty(f, 0, fsize);
	if (st)
		iomap_finish_folio_write(i, f, fsize - submitted);
	else if (!submitted)
		folio_end_writeback(f);
	if (error)
		record_write_error(i, error);
	return error;
}

// Feeds the folios from writeback_iter to iomap_writeback_folio one at a time. The current ioend
// is carried over in wc, so contiguous folios can share a bio.
int iomap_writepages(iomap_writeback_context *wc)
{
	task_struct *me = get_current();
	// True for a task that is in reclaim but is not the page-out daemon. It is turned away before
	// any folio is taken.
	if (WARN_ON_ONCE((me->flags & (TASK_IN_RECLAIM | TASK_PAGEOUT)) == TASK_IN_RECLAIM))
		return -EIO;
	page_cache_mapping *m = wc->inode->mapping;
	int error = 0;
	folio *f = nullptr;
	while ((f = writeback_iter(m, wc->control, f, &error))) {
		error = iomap_writeback_folio(wc, f);
		// Only the lock is dropped; the folio's writeback goes on until its I/O completes.
		folio_unlock(f);
	}
	// The last ioend is still open and must be handed over even after an error, or the folios in
	// it would stay in writeback.
	if (wc->current_ioend)
		return wc->callbacks->submit_ioend(wc, error);
	return error;
}
}

// Sets up the ioend pool during boot, because new_ioend allocates from it.
fs_initcall(iomap_ioend_bioset_start);
