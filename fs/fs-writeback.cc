/*
 * Inode writeback: every inode with dirty pages, dirty metadata or lazily
 * dirty timestamps waits on one list of its device's writeback context in
 * the order it became dirty; writing one inode writes its pages, then its
 * metadata, and puts it back where its remaining dirt says. Each context's
 * flusher runs queued work and the periodic, background and
 * write-everything passes, super block by super block, inode by inode,
 * with a page budget per inode.
 */
#include <asm/current.h>
#include <norva/backing-dev.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/pagemap.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sysctl.h>
#include <norva/vmstat.h>
#include <norva/wait.h>
#include <norva/workqueue.h>
#include <norva/writeback.h>

#include "internal.h"

extern "C" {
int dirtytime_expire_seconds = 12 * 60 * 60;
}

namespace
{

// Dirt of the inode itself, as opposed to its pages.
constexpr u32 DIRTY_INODE = I_DIRTY_SYNC | I_DIRTY_DATASYNC;
constexpr u32 DIRTY = I_DIRTY_ALL;
// Lazily dirty timestamps are kept out of DIRTY: an inode with nothing else waits on
// dirty_time_inodes, which does not count as dirty I/O.
constexpr u32 DIRTY_ANY = I_DIRTY_ALL | I_DIRTY_TIME;
constexpr s64 WHOLE_LAST = 0x7fffffffffffffffll;
/* A pass returns to its work loop after this long (0.1 s). */
constexpr unsigned long SLICE = HZ / 10;
/* The syncing bit's number in the state word, for its waiters. */
constexpr int SYNCING_BIT = 1;

bdi_writeback_context *inode_wb(inode *i)
{
	return &inode_to_bdi(i)->wb;
}

inode *inode_of_link(list_head *l)
{
	return record_of(l, inode, writeback_link);
}

// Inodes enter at the head, so the tail holds the one that has waited longest.
inode *oldest_on(list_head *head)
{
	return inode_of_link(head->prev);
}

// Converts hundredths of a second: 500 becomes 500 * 10 * HZ / 1000, that is 5 * HZ. Zero turns
// the periodic wakeups off.
unsigned long interval_jiffies()
{
	return static_cast<unsigned long>(load_once(dirty_writeback_centisecs)) * 10 * HZ / 1000;
}

unsigned long expire_jiffies()
{
	return static_cast<unsigned long>(load_once(dirty_expire_centisecs)) * 10 * HZ / 1000;
}

unsigned long dirtytime_jiffies()
{
	return static_cast<unsigned long>(load_once(dirtytime_expire_seconds)) * HZ;
}

/* The context gains dirty I/O: true if it had none. Under the list lock. */
bool wb_gain_dirty_io(bdi_writeback_context *wb)
{
	if (wb->state & WB_STATE_HAS_DIRTY_IO)
		return false;
	// An atomic operation although the list lock is held, since other bits of the same word are
	// changed without that lock.
	__atomic_fetch_or(&wb->state, WB_STATE_HAS_DIRTY_IO, __ATOMIC_RELAXED);
	WARN_ON_ONCE(!wb->avg_write_bandwidth);
	// Added once per transition and taken off in wb_maybe_lose_dirty_io, so a non-zero device
	// total tells flusher_start_all_for_device that there is something to write.
	atomic_add(long(wb->avg_write_bandwidth), &wb->bdi->tot_write_bandwidth);
	return true;
}

// Call after taking an inode off a list. dirty_time_inodes is left out of the test, so a context
// with lazy timestamps alone has no dirty I/O.
void wb_maybe_lose_dirty_io(bdi_writeback_context *wb)
{
	if ((wb->state & WB_STATE_HAS_DIRTY_IO) && list_empty(&wb->dirty_inodes) &&
	    list_empty(&wb->io_inodes) && list_empty(&wb->more_io_inodes)) {
		__atomic_fetch_and(&wb->state, ~WB_STATE_HAS_DIRTY_IO, __ATOMIC_RELAXED);
		atomic_sub(long(wb->avg_write_bandwidth), &wb->bdi->tot_write_bandwidth);
		WARN_ON_ONCE(atomic_read(&wb->bdi->tot_write_bandwidth) < 0);
	}
}

/* Moves to the head of a list; true if the context thereby gained dirty I/O. */
bool inode_list_move(inode *i, bdi_writeback_context *wb, list_head *head)
{
	WARN_ON_ONCE(i->state & I_STATE_FREEING);
	list_move(&i->writeback_link, head);
	if (head != &wb->dirty_time_inodes)
		return wb_gain_dirty_io(wb);
	// A move to the timestamp list may have emptied the last of the three I/O lists.
	wb_maybe_lose_dirty_io(wb);
	return false;
}

void inode_list_remove(inode *i, bdi_writeback_context *wb)
{
	WARN_ON_ONCE(i->state & I_STATE_FREEING);
	// The queued bit means that the inode is in a pass's hands; once off the lists it must go, or
	// __mark_inode_dirty would not queue the inode again.
	i->state &= ~I_SYNC_QUEUED;
	list_del_init(&i->writeback_link);
	wb_maybe_lose_dirty_io(wb);
}

/* Back on the dirty list, keeping it ordered with the newest at the head. */
void inode_list_redirty(inode *i, bdi_writeback_context *wb)
{
	i->state &= ~I_SYNC_QUEUED;
	// An inode being freed is not put back on a list, since it would be left there after its
	// memory is gone.
	if (i->state & I_STATE_FREEING) {
		list_del_init(&i->writeback_link);
		wb_maybe_lose_dirty_io(wb);
		return;
	}
	if (!list_empty(&wb->dirty_inodes)) {
		inode *newest = inode_of_link(wb->dirty_inodes.next);
		// inode_list_move_expired stops at the first inode that is too young, which requires times
		// in list order. If the newest is stamped 1000 and this inode 900, putting it at the head
		// unchanged would break that order, so it is restamped; with 1005 it keeps its time.
		if (time_before(i->dirtied_at, newest->dirtied_at))
			i->dirtied_at = jiffies;
	}
	(void)inode_list_move(i, wb, &wb->dirty_inodes);
}

void inode_list_requeue_io(inode *i, bdi_writeback_context *wb)
{
	(void)inode_list_move(i, wb, &wb->more_io_inodes);
}

super_block *sb_of_link(list_head *l)
{
	inode *i = inode_of_link(l);
	return i->sb;
}

/*
 * Moves the inodes dirtied before limit from the tail of one list to the
 * head of another, one super block's together. A dirtied_at in the future
 * counts as old, so an inode redirtied again and again cannot stall the list.
 */
int inode_list_move_expired(list_head *from, list_head *to, unsigned long limit)
{
	LIST_HEAD(moved);
	int count = 0;
	super_block *first = nullptr;
	bool several = false;
	unsigned long now = jiffies;
	while (!list_empty(from)) {
		inode *i = oldest_on(from);
		// The list is ordered by time, so the first inode in the span after limit and up to now
		// ends the search; the rest are younger.
		if (time_after(i->dirtied_at, limit) && !time_after(i->dirtied_at, now))
			break;
		list_move(&i->writeback_link, &moved);
		spin_lock(&i->lock);
		// From here on __mark_inode_dirty updates the state bits but leaves the inode where it is,
		// so that a pass does not lose it from its list.
		i->state |= I_SYNC_QUEUED;
		spin_unlock(&i->lock);
		if (!bdev_inode_to_bdi(i)) {
			if (!first)
				first = i->sb;
			else if (first != i->sb)
				several = true;
		}
		count++;
	}
	// With one super block there is nothing to gather, and the whole batch goes over in its
	// present order.
	if (!several) {
		list_splice_init(&moved, to);
		return count;
	}
	/* Gather each super block's inodes, oldest last, keeping their order. */
	while (!list_empty(&moved)) {
		super_block *sb = oldest_on(&moved)->sb;
		// Each round takes the super block of the oldest inode left. Walking from the tail and
		// adding at the head keeps the order: for A1 (oldest), B1, A2, the writing order becomes
		// A1, A2, B1. The previous link is saved because the move rewrites pos.
		for (list_head *pos = moved.prev; pos != &moved;) {
			list_head *prev = pos->prev;
			if (sb_of_link(pos) == sb)
				list_move(pos, to);
			pos = prev;
		}
	}
	return count;
}

/* Under the list lock: expired inodes to in_io for a pass. */
void inode_lists_queue_io(bdi_writeback_context *wb, const flusher_work *work, unsigned long limit)
{
	// Inodes put off by an earlier pass come first and join io_inodes without an age test.
	list_splice_init(&wb->more_io_inodes, &wb->io_inodes);
	int moved = inode_list_move_expired(&wb->dirty_inodes, &wb->io_inodes, limit);
	unsigned long time_limit = limit;
	// A sync call takes lazy timestamps by the same limit as other dirt. Other work leaves them
	// until they are older than the timestamp expiry.
	if (!(work->flags & FW_SYNC_CALL))
		time_limit = jiffies - dirtytime_jiffies();
	moved += inode_list_move_expired(&wb->dirty_time_inodes, &wb->io_inodes, time_limit);
	if (moved)
		(void)wb_gain_dirty_io(wb);
}

/* Sleeps once on the syncing bit, dropping the inode lock (and the list lock if given). */
void inode_sleep_once(inode *i, spinlock *list_lock) NO_THREAD_SAFETY_ANALYSIS
{
	waitqueue_head *wq = bit_waitqueue(&i->state, SYNCING_BIT);
	wait_entry wait;
	init_wait_entry(&wait, 0);
	// The waiter is queued before the inode lock is dropped, and inode_sync_done clears the bit
	// under that lock, so a wakeup between the unlock and schedule() is not missed. No reference
	// is held while sleeping: the inode may be gone afterwards, and the callers here look at the
	// lists afresh.
	prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
	bool busy = i->state & I_STATE_SYNCING;
	spin_unlock(&i->lock);
	if (list_lock)
		spin_unlock(list_lock);
	if (busy)
		schedule();
	finish_wait(wq, &wait);
}

/* Clears the syncing bit, parks an unused inode and wakes the bit's waiters. Inode lock held. */
void inode_sync_done(inode *i)
{
	// The bit must be clear before the wakeup, or the waiters would find it set and sleep again.
	i->state &= ~I_STATE_SYNCING;
	inode_lru_park(i, false);
	inode_wake_state(i, SYNCING_BIT);
}

bool mapping_tagged_dirty(page_cache_mapping *m)
{
	return xa_marked(&m->index, PC_TAG_DIRTY);
}

bool mapping_tagged_writeback(page_cache_mapping *m)
{
	return xa_marked(&m->index, PC_TAG_WRITEBACK);
}

} // namespace

extern "C" {

// Turns lazy timestamps into an ordinary write and returns whether there were any. Without an
// operation of the file system, marking the inode dirty does it, as __mark_inode_dirty clears the
// lazy bit itself.
bool inode_flush_lazy_times(inode *i)
{
	if (!(load_once(i->state) & I_DIRTY_TIME))
		return false;
	if (!i->ops || !i->ops->flush_lazy_times) {
		__mark_inode_dirty(i, I_DIRTY_SYNC);
		return true;
	}
	spin_lock(&i->lock);
	// Tested again under the lock, as another caller may have taken the bit since the first look.
	// Whoever clears it calls the operation, without the lock.
	if (!(i->state & I_DIRTY_TIME)) {
		spin_unlock(&i->lock);
		return false;
	}
	i->state &= ~I_DIRTY_TIME;
	spin_unlock(&i->lock);
	i->ops->flush_lazy_times(i);
	return true;
}

// Adds dirt to the state word and, on the step from no DIRTY bit to some, queues the inode on its
// context. It takes the list lock and the inode lock itself, so neither may be held by the caller.
void __mark_inode_dirty(inode *i, int kinds) NO_THREAD_SAFETY_ANALYSIS
{
	u32 flags = u32(kinds);
	super_block *sb = i->sb;
	if (flags & DIRTY_INODE) {
		bool times = false;
		// Writing the inode writes its timestamps too, so the lazy bit is absorbed into this
		// request. The flag is passed to the file system once and then removed, so that it is not
		// set in the state again.
		if (load_once(i->state) & I_DIRTY_TIME) {
			spin_lock(&i->lock);
			if (i->state & I_DIRTY_TIME) {
				i->state &= ~I_DIRTY_TIME;
				times = true;
			}
			spin_unlock(&i->lock);
		}
		if (times)
			flags |= I_DIRTY_TIME;
		if (sb && sb->ops && sb->ops->inode_dirtied)
			sb->ops->inode_dirtied(i, int(flags & (DIRTY_INODE | I_DIRTY_TIME)));
		else if (times && i->ops && i->ops->flush_lazy_times)
			i->ops->flush_lazy_times(i);
		flags &= ~I_DIRTY_TIME;
	} else if (flags & I_DIRTY_TIME) {
		WARN_ON_ONCE(flags != I_DIRTY_TIME);
	}
	bool time_only = flags == I_DIRTY_TIME;
	// The caller has tagged its page before coming here. Either the test below sees the bits
	// already cleared by inode_writeback_data_then_meta and sets them again, or that function sees
	// the tagged page; the two can't both miss.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if ((load_once(i->state) & flags) == flags)
		return;

	spin_lock(&i->lock);
	if ((i->state & flags) == flags) {
		spin_unlock(&i->lock);
		return;
	}
	// An inode with DIRTY bits already has its place, and keeps its age, when more dirt arrives.
	// Lazy timestamps don't count here, so real dirt moves an inode from the timestamp list to the
	// dirty list.
	bool was_dirty = i->state & DIRTY;
	i->state |= flags;
	bdi_writeback_context *wb = nullptr;
	if (!was_dirty) {
		/* The list lock comes first: retake the inode lock under it. */
		spin_unlock(&i->lock);
		wb = inode_wb(i);
		spin_lock(&wb->list_lock);
		spin_lock(&i->lock);
	}
	// Evaluated after the locks were retaken, since a pass may have queued the inode or its
	// freeing may have begun in the gap. An unhashed inode is not queued unless it is a block
	// device.
	bool queue = !was_dirty && !(i->state & (I_SYNC_QUEUED | I_STATE_FREEING)) &&
		     (inode_is_hashed(i) || mode_is_blk(i->mode));
	bool wake = false;
	if (queue) {
		i->dirtied_at = jiffies;
		if (time_only)
			i->time_dirtied_at = i->dirtied_at;
		// Decided by the current state, not by flags, because another caller may have added real
		// dirt in the gap.
		list_head *target = (i->state & DIRTY) ? &wb->dirty_inodes : &wb->dirty_time_inodes;
		wake = inode_list_move(i, wb, target);
	}
	spin_unlock(&i->lock);
	if (wb)
		spin_unlock(&wb->list_lock);
	// wake is true when the context had no dirty I/O before. Later inodes need no wakeup, as
	// flusher_workfn rearms itself while dirty I/O remains.
	if (wake && bdi_can_writeback(wb->bdi))
		flusher_wake_after_interval(wb);
}

void inode_writeback_list_remove(inode *i)
{
	if (list_empty(&i->writeback_link))
		return;
	bdi_writeback_context *wb = inode_wb(i);
	spin_lock(&wb->list_lock);
	spin_lock(&i->lock);
	i->state &= ~I_SYNC_QUEUED;
	list_del_init(&i->writeback_link);
	wb_maybe_lose_dirty_io(wb);
	spin_unlock(&i->lock);
	spin_unlock(&wb->list_lock);
}

void inode_writeback_wait(inode *i)
{
	wait_event(*bit_waitqueue(&i->state, SYNCING_BIT),
		   !(load_once(i->state) & I_STATE_SYNCING));
}

void inode_writeback_sleep_once(inode *i) NO_THREAD_SAFETY_ANALYSIS
{
	inode_sleep_once(i, nullptr);
}

void sb_track_inode_writeback(inode *i)
{
	super_block *sb = i->sb;
	if (!sb || !list_empty(&i->writeback_wait_link))
		return;
	// The test is repeated under the lock so that two callers can't add the inode twice; the
	// unlocked one above spares the lock for an inode already tracked.
	unsigned long irq = spin_lock_irqsave_flags(&sb->writeback_busy_lock);
	if (list_empty(&i->writeback_wait_link))
		list_add_tail(&i->writeback_wait_link, &sb->writeback_busy);
	spin_unlock_irqrestore(&sb->writeback_busy_lock, irq);
}

void sb_untrack_inode_writeback(inode *i)
{
	super_block *sb = i->sb;
	if (!sb || list_empty(&i->writeback_wait_link))
		return;
	unsigned long irq = spin_lock_irqsave_flags(&sb->writeback_busy_lock);
	list_del_init(&i->writeback_wait_link);
	spin_unlock_irqrestore(&sb->writeback_busy_lock, irq);
}

// The caller has set the syncing bit and holds no locks; clearing the bit and finding the inode
// its next list remain the caller's work. Pages go first, because writing them may dirty the
// inode. The first error is returned, but the later steps run regardless.
int inode_writeback_data_then_meta(inode *i, writeback_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	page_cache_mapping *m = i->mapping;
	WARN_ON(!(load_once(i->state) & I_STATE_SYNCING));
	int ret = mapping_do_writepages(m, req);
	// A sync call does not wait inode by inode: sync_inodes_sb waits for the whole super block at
	// the end, once the writes have been started.
	if (req->integrity == WB_DATA_INTEGRITY && !(req->flags & WBR_SYNC_CALL)) {
		int err = filemap_fdatawait_range(m, 0, WHOLE_LAST);
		if (!ret)
			ret = err;
	}
	// This comes before the dirty bits are collected, so that an inode marked dirty by the flush
	// is written in this same round.
	if ((load_once(i->state) & I_DIRTY_TIME) &&
	    (req->integrity == WB_DATA_INTEGRITY ||
	     time_after_eq(jiffies, i->time_dirtied_at + dirtytime_jiffies())))
		(void)inode_flush_lazy_times(i);

	spin_lock(&i->lock);
	u32 dirty = i->state & DIRTY;
	// Cleared before the inode is written: a change made during the write sets the bits again and
	// isn't lost.
	i->state &= ~DIRTY;
	/* Pairs with the barrier of __mark_inode_dirty: a page dirtied now is seen. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	// Pages left over, for instance because the budget ran out, must keep the inode dirty.
	if (mapping_tagged_dirty(m)) {
		i->state |= I_DIRTY_PAGES;
	} else if ((i->state & I_PINNED_FOR_WB) && !(i->state & I_DIRTY_PAGES)) {
		i->state &= ~I_PINNED_FOR_WB;
		req->flags |= WBR_PIN_RELEASED;
		dirty |= I_PINNED_FOR_WB;
	}
	spin_unlock(&i->lock);

	// Dirty pages alone are no reason to write the inode itself.
	if ((dirty & ~I_DIRTY_PAGES) && !is_bad_inode(i) && i->sb->ops && i->sb->ops->inode_write) {
		int err = i->sb->ops->inode_write(i, req);
		if (!ret)
			ret = err;
	}
	if (req->integrity == WB_DATA_INTEGRITY && !(req->flags & WBR_SYNC_CALL) &&
	    (load_once(i->state) & I_DIRTY_META_BUFFERS)) {
		spin_lock(&i->lock);
		bool meta = i->state & I_DIRTY_META_BUFFERS;
		i->state &= ~I_DIRTY_META_BUFFERS;
		spin_unlock(&i->lock);
		if (meta && i->sb->ops && i->sb->ops->inode_sync_metadata) {
			int err = i->sb->ops->inode_sync_metadata(i);
			if (!ret)
				ret = err;
		}
	}
	// The request is reused for the next inode of a pass, which must not inherit this mark.
	req->flags &= ~WBR_PIN_RELEASED;
	return ret;
}

// Writes one inode outside a flusher pass. The caller guarantees that the inode stays: by a
// reference, or because it is the one freeing it, which the warnings below check.
int inode_writeback_one(inode *i, writeback_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	spin_lock(&i->lock);
	if (!atomic_read(&i->refcount))
		WARN_ON(!(i->state & (I_STATE_WILL_FREE | I_STATE_FREEING)));
	else
		WARN_ON(i->state & I_STATE_WILL_FREE);
	if (i->state & I_STATE_SYNCING) {
		// A write without integrity leaves the inode to the writer already at work and reports
		// success.
		if (req->integrity != WB_DATA_INTEGRITY) {
			spin_unlock(&i->lock);
			return 0;
		}
		spin_unlock(&i->lock);
		inode_writeback_wait(i);
		spin_lock(&i->lock);
		WARN_ON(i->state & I_STATE_SYNCING);
	}
	// A clean inode still needs the call for integrity when pages are under way or metadata
	// buffers are unwritten, since these must be waited for or written.
	if (!(i->state & DIRTY_ANY) &&
	    (req->integrity != WB_DATA_INTEGRITY ||
	     (!mapping_tagged_writeback(i->mapping) && !(i->state & I_DIRTY_META_BUFFERS)))) {
		spin_unlock(&i->lock);
		return 0;
	}
	i->state |= I_STATE_SYNCING;
	spin_unlock(&i->lock);

	int ret = inode_writeback_data_then_meta(i, req);

	bdi_writeback_context *wb = inode_wb(i);
	spin_lock(&wb->list_lock);
	spin_lock(&i->lock);
	// The inode may have been redirtied during the write, so its list follows from its present
	// state. One that a pass has queued stays on that pass's list.
	if (!(i->state & I_STATE_FREEING)) {
		if (!(i->state & DIRTY_ANY)) {
			if (!list_empty(&i->writeback_link))
				inode_list_remove(i, wb);
		} else if (!(i->state & I_SYNC_QUEUED)) {
			if (i->state & DIRTY) {
				inode_list_redirty(i, wb);
			} else {
				i->dirtied_at = jiffies;
				(void)inode_list_move(i, wb, &wb->dirty_time_inodes);
			}
		}
	}
	spin_unlock(&wb->list_lock);
	inode_sync_done(i);
	spin_unlock(&i->lock);
	return ret;
}

int write_inode_now(inode *i, int sync)
{
	writeback_request req = {};
	// A device that can't do writeback gets a budget of zero pages; the inode itself is still
	// considered.
	req.write_budget = bdi_can_writeback(inode_to_bdi(i)) ? WB_NO_LIMIT : 0;
	req.range_first = 0;
	req.range_last = WHOLE_LAST;
	req.integrity = sync ? WB_DATA_INTEGRITY : WB_NO_INTEGRITY;
	return inode_writeback_one(i, &req);
}

int sync_inode_metadata(inode *i, int wait)
{
	writeback_request req = {};
	// No page budget, so the call is about the inode and not its data.
	req.write_budget = 0;
	req.range_last = WHOLE_LAST;
	req.integrity = wait ? WB_DATA_INTEGRITY : WB_NO_INTEGRITY;
	return inode_writeback_one(i, &req);
}

void filemap_dontcache_kick_writeback(page_cache_mapping *m)
{
	if (!m->host)
		return;
	bdi_writeback_context *wb = inode_wb(m->host);
	// The exchange lets one caller through until the flusher clears the bit in do_writeback; the
	// others find it set and skip the wakeup.
	if ((load_once(wb->state) & WB_STATE_HAS_DIRTY_IO) &&
	    !(__atomic_fetch_or(&wb->state, WB_STATE_UNCACHED, __ATOMIC_ACQ_REL) &
	      WB_STATE_UNCACHED))
		flusher_wake_now(wb);
}

/* Flusher work. */

void flusher_queue_work(bdi_writeback_context *wb, flusher_work *work)
{
	// Counted before the work is visible, or the flusher could finish it before it was counted.
	if (work->done)
		atomic_inc(&work->done->count);
	unsigned long irq = spin_lock_irqsave_flags(&wb->work_lock);
	if ((wb->state & WB_STATE_REGISTERED) && bdi_wq) {
		list_add_tail(&work->link, &wb->work_list);
		(void)mod_delayed_work_on(WORK_CPU_UNBOUND, bdi_wq, &wb->flusher, 0);
		spin_unlock_irqrestore(&wb->work_lock, irq);
		return;
	}
	spin_unlock_irqrestore(&wb->work_lock, irq);
	// A context no longer registered will not run the work. Finishing it here releases its waiter
	// and frees the record if it asked for that.
	flusher_finish_work(work);
}

void flusher_finish_work(flusher_work *work)
{
	// Read first, because the record may be freed on the next lines.
	flusher_completion *done = work->done;
	if (work->flags & FW_AUTO_FREE)
		kfree(work);
	if (done && atomic_dec_and_test(&done->count))
		wake_up_all(done->waitq);
}

void flusher_wait_completion(flusher_completion *done)
{
	done->wait_start = done->progress_stamp = jiffies;
	// Drops the count that flusher_work_prepare started with. For one queued work the count goes
	// 1, 2 when queued, 1 here and 0 when it is finished; with nothing queued it reaches 0 at once
	// and there is no wait.
	atomic_dec(&done->count);
	while (atomic_read(&done->count)) {
		wait_event(*done->waitq, !atomic_read(&done->count));
		done->progress_stamp = jiffies;
	}
}

void flusher_wake_now(bdi_writeback_context *wb)
{
	unsigned long irq = spin_lock_irqsave_flags(&wb->work_lock);
	// Registration is tested under the lock that also covers arming the flusher, so the two can't
	// be separated by a change made under that lock.
	if ((wb->state & WB_STATE_REGISTERED) && bdi_wq)
		(void)mod_delayed_work_on(WORK_CPU_UNBOUND, bdi_wq, &wb->flusher, 0);
	spin_unlock_irqrestore(&wb->work_lock, irq);
}

void flusher_wake_after_interval(bdi_writeback_context *wb)
{
	unsigned long delay = interval_jiffies();
	if (!delay)
		return;
	unsigned long irq = spin_lock_irqsave_flags(&wb->work_lock);
	if ((wb->state & WB_STATE_REGISTERED) && bdi_wq)
		(void)queue_delayed_work(bdi_wq, &wb->flusher, delay);
	spin_unlock_irqrestore(&wb->work_lock, irq);
}

void flusher_wake_background(bdi_writeback_context *wb)
{
	flusher_wake_now(wb);
}

void flusher_request_start_all(backing_dev_info *bdi, int reason)
{
	bdi_writeback_context *wb = &bdi->wb;
	if (!(load_once(wb->state) & WB_STATE_HAS_DIRTY_IO))
		return;
	// A plain look first avoids the atomic write when a request is already pending; the exchange
	// after it decides between callers that arrive together. The loser's reason is not recorded.
	if (load_once(wb->state) & WB_STATE_START_ALL)
		return;
	if (__atomic_fetch_or(&wb->state, WB_STATE_START_ALL, __ATOMIC_ACQ_REL) &
	    WB_STATE_START_ALL)
		return;
	store_once(wb->start_all_reason, reason);
	flusher_wake_now(wb);
}

void flusher_start_all_for_device(backing_dev_info *bdi, int reason)
{
	if (atomic_read(&bdi->tot_write_bandwidth) || (bdi->wb.state & WB_STATE_HAS_DIRTY_IO))
		flusher_request_start_all(bdi, reason);
}

long dirty_pages_estimate(void)
{
	// Inodes in use are added because an inode can be dirty without a dirty page; with pages alone
	// such a system would give 0 and do_writeback would skip its pass.
	return global_node_page_state(NS_NR_DIRTY) + inode_count_in_use();
}

void writeback_wake_all_flushers(int reason)
{
	task_struct *t = get_current();
	if (t->plug)
		blk_plug_flush(t->plug, true);
	bdi_for_each_registered(
	    [](backing_dev_info *bdi, void *arg) {
		    flusher_request_start_all(bdi, *static_cast<int *>(arg));
	    },
	    &reason);
}
}

namespace
{

/* A limited write of the in-I/O inodes of every super block, for passes without one. */
long writeback_run_sb(super_block *sb, bdi_writeback_context *wb, flusher_work *work,
		      unsigned long started) NO_THREAD_SAFETY_ANALYSIS;

bool over_background(bdi_writeback_context *wb)
{
	return wb_over_background_threshold(wb);
}

u32 chunk_pages(super_block *sb)
{
	u32 c = sb->writeback_chunk_pages;
	return c ? c : 1024;
}

// The pages one inode may write before the next gets its turn. For half a bandwidth of 5000 pages,
// if that is the smallest bound, and a chunk of 1024: (5000 + 1024) & ~1023 = 5120. With 100 pages
// of work left it is still 1024, so a pass may overshoot its target. The mask requires a chunk
// that is a power of two.
long inode_budget(super_block *sb, bdi_writeback_context *wb, flusher_work *work)
{
	// Such work writes an inode in one go, so it gets no share.
	if (work->integrity == WB_DATA_INTEGRITY || (work->flags & FW_TAGGED))
		return WB_NO_LIMIT;
	unsigned long bg, thresh;
	dirty_global_limits(&bg, &thresh);
	long pages = long(min(wb->avg_write_bandwidth / 2, dirty_domain_limit() / 8));
	pages = min(pages, work->pages);
	long chunk = chunk_pages(sb);
	return (pages + chunk) & ~(chunk - 1);
}

// Takes inodes of sb from the tail of io_inodes until the list ends, another super block comes up
// or the slice is used. Entered and left with the list lock held, which is dropped around each
// write; the caller keeps sb from being unmounted. The result is progress, in pages written plus
// inodes cleaned, while the cost is taken off work->pages.
long writeback_run_sb(super_block *sb, bdi_writeback_context *wb, flusher_work *work,
		      unsigned long started)
{
	writeback_request req = {};
	req.integrity = work->integrity;
	if (work->flags & FW_TAGGED)
		req.flags |= WBR_TAGGED;
	if (work->flags & FW_PERIODIC)
		req.flags |= WBR_PERIODIC;
	if (work->flags & FW_BACKGROUND)
		req.flags |= WBR_BACKGROUND;
	if (work->flags & FW_SYNC_CALL)
		req.flags |= WBR_SYNC_CALL;
	if (work->flags & FW_CYCLIC)
		req.flags |= WBR_CYCLIC;
	req.range_first = 0;
	req.range_last = WHOLE_LAST;
	unsigned long limit = jiffies;
	if (work->flags & FW_PERIODIC)
		limit -= expire_jiffies();
	bool integrity = work->integrity == WB_DATA_INTEGRITY || (work->flags & FW_TAGGED);
	long total = 0;
	while (!list_empty(&wb->io_inodes)) {
		inode *i = oldest_on(&wb->io_inodes);
		if (i->sb != sb) {
			// Work for one super block puts strangers back and goes on; a general pass returns,
			// and writeback_run_all_sb picks up the next super block.
			if (work->sb) {
				spin_lock(&i->lock);
				inode_list_redirty(i, wb);
				spin_unlock(&i->lock);
				continue;
			}
			break;
		}
		spin_lock(&i->lock);
		// An inode still being set up or going away is not written; it is moved off io_inodes so
		// that the loop gets past it.
		if (i->state & (I_STATE_NEW | I_STATE_WILL_FREE | I_STATE_FREEING)) {
			inode_list_redirty(i, wb);
			spin_unlock(&i->lock);
			continue;
		}
		if (i->state & I_STATE_SYNCING) {
			if (work->integrity != WB_DATA_INTEGRITY) {
				// Parked on more_io_inodes for a later round instead of holding up the pass.
				inode_list_requeue_io(i, wb);
				spin_unlock(&i->lock);
				continue;
			}
			// For integrity the other write has to end first. Both locks were dropped, so the
			// inode is looked up on the list again.
			inode_sleep_once(i, &wb->list_lock);
			spin_lock(&wb->list_lock);
			continue;
		}
		i->state |= I_STATE_SYNCING;
		spin_unlock(&i->lock);
		long budget = inode_budget(sb, wb, work);
		req.write_budget = s32(min(budget, long(WB_NO_LIMIT)));
		req.skipped_pages = 0;
		// The syncing bit now stands in for the locks: the writing below may sleep, and other
		// writers see the bit and wait or go elsewhere.
		spin_unlock(&wb->list_lock);

		(void)inode_writeback_data_then_meta(i, &req);
		long used = budget - req.write_budget;
		work->pages -= used;
		// Skipped pages use up budget but are not progress; the difference can be negative and is
		// then ignored.
		long written = used - req.skipped_pages;
		if (written > 0)
			total += written;
		if (resched_pending()) {
			task_struct *t = get_current();
			if (t->plug)
				blk_plug_flush(t->plug, true);
			schedule();
		}

		spin_lock(&wb->list_lock);
		spin_lock(&i->lock);
		if (!(i->state & I_STATE_FREEING)) {
			// A cleaned inode counts even if it had no pages, so that a run over metadata alone is
			// not taken for a standstill.
			if (!(i->state & DIRTY_ANY))
				total++;
			// The fresh time lies after the start of the work, so inode_list_move_expired does not
			// pick the inode again for it, and a busy writer can't keep a sync going for ever.
			if ((i->state & DIRTY) && integrity)
				i->dirtied_at = jiffies;
			// Retrying skipped pages at once would likely meet the same obstacle, so the inode
			// goes back to wait its turn on the dirty list.
			if (req.skipped_pages) {
				if (i->state & DIRTY_ANY)
					inode_list_redirty(i, wb);
				else
					inode_list_remove(i, wb);
			} else if (mapping_tagged_dirty(i->mapping)) {
				// A used-up budget means the inode merely had more pages than its share, so it
				// goes on soon from more_io_inodes. With budget left, the remaining pages could
				// not be written or are new, and it waits on the dirty list.
				if (req.write_budget <= 0 && !time_after(i->dirtied_at, limit))
					inode_list_requeue_io(i, wb);
				else
					inode_list_redirty(i, wb);
			} else if (i->state & DIRTY) {
				inode_list_redirty(i, wb);
			} else if (i->state & I_DIRTY_TIME) {
				i->dirtied_at = jiffies;
				(void)inode_list_move(i, wb, &wb->dirty_time_inodes);
				// The move does not touch the queued bit, which is cleared here because the inode
				// has left the pass.
				i->state &= ~I_SYNC_QUEUED;
			} else {
				inode_list_remove(i, wb);
			}
		}
		inode_sync_done(i);
		spin_unlock(&i->lock);
		// The slice is tested after some progress, so that even a slow pass gets something done
		// before it returns.
		if (total && (time_after(jiffies, started + SLICE) || work->pages <= 0))
			break;
	}
	return total;
}

long writeback_run_all_sb(bdi_writeback_context *wb, flusher_work *work) NO_THREAD_SAFETY_ANALYSIS
{
	unsigned long started = jiffies;
	long total = 0;
	while (!list_empty(&wb->io_inodes)) {
		inode *i = oldest_on(&wb->io_inodes);
		super_block *sb = i->sb;
		// The list lock is a spinlock, so waiting for the umount lock is out of the question. An
		// inode whose super block can't be had goes to the dirty list, and the loop moves on to
		// the next.
		if (!super_trylock_shared_live(sb)) {
			spin_lock(&i->lock);
			inode_list_redirty(i, wb);
			spin_unlock(&i->lock);
			continue;
		}
		total += writeback_run_sb(sb, wb, work, started);
		up_read(&sb->umount);
		if (total && (time_after(jiffies, started + SLICE) || work->pages <= 0))
			break;
	}
	return total;
}

// Repeats rounds of filling io_inodes and writing it until the pages are used up, nothing is left
// or the work's own condition ends. Returns the pages charged, which may exceed the request
// because inode_budget rounds up.
long writeback_run_work(bdi_writeback_context *wb, flusher_work *work) NO_THREAD_SAFETY_ANALYSIS
{
	long initial = work->pages;
	unsigned long started = jiffies;
	bool queued = false;
	blk_submit_plug plug;
	blk_start_plug(&plug);
	for (;;) {
		if (work->pages <= 0)
			break;
		// Periodic and background passes could run for long, so they yield to queued work, which
		// may have someone waiting on it.
		if ((work->flags & (FW_PERIODIC | FW_BACKGROUND)) && !list_empty(&wb->work_list))
			break;
		if ((work->flags & FW_BACKGROUND) && !over_background(wb))
			break;
		spin_lock(&wb->list_lock);
		// Refilled only when empty, so that a round finishes its inodes before newer ones join.
		if (list_empty(&wb->io_inodes)) {
			// Other work is bounded by its own start: inodes dirtied later don't extend it. The
			// background pass uses the present time instead and ends through its threshold.
			unsigned long limit = started;
			if (work->flags & FW_PERIODIC)
				limit = jiffies - expire_jiffies();
			else if (work->flags & FW_BACKGROUND)
				limit = jiffies;
			inode_lists_queue_io(wb, work, limit);
			queued = true;
		}
		long progress = work->sb ? writeback_run_sb(work->sb, wb, work, jiffies)
					 : writeback_run_all_sb(wb, work);
		// Progress earns another round. Without progress the work can end only after it has filled
		// the list itself, as the inodes found there may have been left by an earlier pass.
		if (progress || !queued) {
			spin_unlock(&wb->list_lock);
			continue;
		}
		if (list_empty(&wb->more_io_inodes)) {
			spin_unlock(&wb->list_lock);
			break;
		}
		// What remains is being written by others. Sleeping until one of those writes ends avoids
		// spinning over the same inodes.
		inode *i = oldest_on(&wb->more_io_inodes);
		spin_lock(&i->lock);
		inode_sleep_once(i, &wb->list_lock);
	}
	blk_finish_plug(&plug);
	return initial - work->pages;
}

// One round without the loop of writeback_run_work, so the time it takes stays bounded;
// flusher_workfn uses it in the rescuer.
long writeback_run_limited(bdi_writeback_context *wb, long pages,
			   int reason) NO_THREAD_SAFETY_ANALYSIS
{
	flusher_work work = {};
	work.pages = pages;
	work.integrity = WB_NO_INTEGRITY;
	work.flags = FW_CYCLIC;
	work.reason = reason;
	blk_submit_plug plug;
	blk_start_plug(&plug);
	spin_lock(&wb->list_lock);
	if (list_empty(&wb->io_inodes))
		inode_lists_queue_io(wb, &work, jiffies);
	(void)writeback_run_all_sb(wb, &work);
	spin_unlock(&wb->list_lock);
	blk_finish_plug(&plug);
	return pages - work.pages;
}

// Takes the oldest work off the queue, or returns null. Once unlinked it belongs to the caller,
// who must pass it to flusher_finish_work.
flusher_work *first_work(bdi_writeback_context *wb)
{
	unsigned long irq = spin_lock_irqsave_flags(&wb->work_lock);
	flusher_work *w = list_first_entry_or_null(&wb->work_list, flusher_work, link);
	if (w)
		list_del_init(&w->link);
	spin_unlock_irqrestore(&wb->work_lock, irq);
	return w;
}

long run_pass(bdi_writeback_context *wb, long pages, u32 flags, int reason)
{
	flusher_work work = {};
	work.pages = pages;
	work.integrity = WB_NO_INTEGRITY;
	work.flags = flags | FW_CYCLIC;
	work.reason = reason;
	return writeback_run_work(wb, &work);
}

// Queued work comes first, then the requests left as state bits, then the periodic and background
// passes. The running bit is set throughout, and writeback_sb_queue_and_wait reads it to leave a
// busy flusher alone.
long do_writeback(bdi_writeback_context *wb)
{
	long written = 0;
	__atomic_fetch_or(&wb->state, WB_STATE_RUNNING, __ATOMIC_RELAXED);
	while (flusher_work *w = first_work(wb)) {
		written += writeback_run_work(wb, w);
		flusher_finish_work(w);
	}
	if (load_once(wb->state) & WB_STATE_START_ALL) {
		long estimate = dirty_pages_estimate();
		if (estimate)
			written += run_pass(wb, estimate, 0, load_once(wb->start_all_reason));
		// Cleared after the pass, so that requests arriving during it are covered by it and don't
		// start another.
		__atomic_fetch_and(&wb->state, ~WB_STATE_START_ALL, __ATOMIC_RELEASE);
	}
	/* Uncached writes: as many pages as are dirty with the drop-behind mark. */
	long uncached = long(wb->stat[WB_DROPBEHIND_DIRTY]);
	// Cleared before the pass, unlike the start-all bit: a kick during the pass sets it again and
	// wakes the flusher for the new pages.
	if ((__atomic_fetch_and(&wb->state, ~WB_STATE_UNCACHED, __ATOMIC_ACQ_REL) &
	     WB_STATE_UNCACHED) &&
	    uncached > 0)
		written += run_pass(wb, uncached, 0, WB_REASON_UNCACHED);
	unsigned long interval = interval_jiffies();
	if (interval && time_after_eq(jiffies, wb->last_old_flush + interval)) {
		// Stamped even when there is nothing to write, so the next check waits a full interval.
		wb->last_old_flush = jiffies;
		long estimate = dirty_pages_estimate();
		if (estimate)
			written += run_pass(wb, estimate, FW_PERIODIC, WB_REASON_PERIODIC);
	}
	if (over_background(wb))
		written += run_pass(wb, WB_NO_LIMIT, FW_BACKGROUND, WB_REASON_BACKGROUND);
	__atomic_fetch_and(&wb->state, ~WB_STATE_RUNNING, __ATOMIC_RELAXED);
	return written;
}

// Tells whether anyone holds the lock, not whether the caller does.
bool umount_held(super_block *sb)
{
	return load_once(sb->umount.count_word) & RWSEM_HELD_MASK;
}

/* A work record of one super block's inodes whose completion the caller waits for. */
void flusher_work_prepare(flusher_work *work, flusher_completion *done, backing_dev_info *bdi,
			  super_block *sb, long pages, int integrity, u32 flags, int reason)
{
	*done = {};
	// The first count belongs to the waiter and keeps the total above zero until
	// flusher_wait_completion drops it.
	atomic_set(&done->count, 1);
	done->waitq = &bdi->wb_waitq;
	*work = {};
	work->pages = pages;
	work->sb = sb;
	work->integrity = integrity;
	work->flags = flags;
	work->reason = reason;
	work->done = done;
	INIT_LIST_HEAD(&work->link);
}

// Both records live on this stack, so the function can't return before the flusher is done with
// them; the work is therefore queued without the auto-free flag.
void writeback_sb_queue_and_wait(super_block *sb, long pages, int reason, bool skip_if_busy)
{
	backing_dev_info *bdi = sb->bdi;
	if (!bdi || bdi == &noop_backing_dev_info || !(bdi->wb.state & WB_STATE_HAS_DIRTY_IO))
		return;
	WARN_ON(!umount_held(sb));
	flusher_completion done;
	flusher_work work;
	flusher_work_prepare(&work, &done, bdi, sb, pages, WB_NO_INTEGRITY, FW_TAGGED, reason);
	// When the work is not queued, the wait below ends at once, because its own count is the only
	// one.
	if (!skip_if_busy || !(load_once(bdi->wb.state) & WB_STATE_RUNNING))
		flusher_queue_work(&bdi->wb, &work);
	flusher_wait_completion(&done);
}

/* Lazily dirty timestamps: the flushers write them after their expiry. */
void dirtytime_work_fn(work_item *w);
delayed_work_item dirtytime_work;

void dirtytime_work_fn(work_item *)
{
	bdi_for_each_registered(
	    [](backing_dev_info *bdi, void *) {
		    // The list is only looked at, without its lock; a wrong answer is corrected at the
		    // next expiry.
		    if (!list_empty(&bdi->wb.dirty_time_inodes))
			    flusher_wake_now(&bdi->wb);
	    },
	    nullptr);
	// Rearms itself with the current setting. With zero it stops, and dirtytime_handler starts it
	// again when a new value is written.
	unsigned long secs = static_cast<unsigned long>(load_once(dirtytime_expire_seconds));
	if (secs)
		(void)queue_delayed_work(system_percpu_wq, &dirtytime_work, secs * HZ);
}

int zero = 0;

int dirtytime_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	int ret = proc_dointvec_minmax(e, write, buf, lenp, ppos);
	if (ret == 0 && write) {
		// A new value takes effect at once: the work runs without delay and then rearms itself
		// with that value. Zero cancels the work and waits for one that is running.
		if (dirtytime_expire_seconds)
			(void)mod_delayed_work_on(WORK_CPU_UNBOUND, system_percpu_wq,
						  &dirtytime_work, 0);
		else
			(void)cancel_delayed_work_sync(&dirtytime_work);
	}
	return ret;
}

const sysctl_table_entry dirtytime_sysctls[] = {
    {"dirtytime_expire_seconds", &dirtytime_expire_seconds, sizeof(int), 0644, dirtytime_handler,
     nullptr, &zero, nullptr},
};

int dirtytime_start(void)
{
	// Set up before the sysctl entry appears, since a write to the entry already uses the work
	// item.
	delayed_work_init(&dirtytime_work, dirtytime_work_fn);
	unsigned long secs = static_cast<unsigned long>(dirtytime_expire_seconds);
	if (secs)
		(void)queue_delayed_work(system_percpu_wq, &dirtytime_work, secs * HZ);
	(void)sysctl_register_init_table("vm", dirtytime_sysctls, "dirtytime_sysctls", 1);
	return 0;
}

} // namespace

late_initcall(dirtytime_start);

extern "C" {

void flusher_workfn(work_item *w)
{
	auto *dw = record_of(w, delayed_work_item, work);
	bdi_writeback_context *wb = record_of(dw, bdi_writeback_context, flusher);
	work_set_description("flush-%s", bdi_dev_name(wb->bdi));
	// The rescuer serves other work items as well, so it does a limited round of 1024 pages. An
	// unregistered context is drained even there, because flusher_wake_now no longer arms anything
	// for it.
	if (!workqueue_current_is_rescuer() || !(load_once(wb->state) & WB_STATE_REGISTERED)) {
		do {
			(void)do_writeback(wb);
		} while (!list_empty(&wb->work_list));
	} else {
		(void)writeback_run_limited(wb, 1024, WB_REASON_RESCUER);
	}
	// Work left over, which the rescuer's round doesn't take, needs another run at once. Mere dirt
	// waits for the interval, and with an interval of zero nothing is armed.
	if (!list_empty(&wb->work_list))
		flusher_wake_now(wb);
	else if ((load_once(wb->state) & WB_STATE_HAS_DIRTY_IO) && interval_jiffies())
		flusher_wake_after_interval(wb);
}

void writeback_sb_pages(super_block *sb, long pages, int reason)
{
	writeback_sb_queue_and_wait(sb, pages, reason, false);
}

void writeback_sb_estimate(super_block *sb, int reason)
{
	writeback_sb_queue_and_wait(sb, dirty_pages_estimate(), reason, false);
}

void try_to_writeback_inodes_sb(super_block *sb, int reason)
{
	// Does not wait for the umount lock, and returns without writing if it can't be had. The true
	// below also makes it skip a flusher that is already running.
	if (!down_read_trylock(&sb->umount))
		return;
	writeback_sb_queue_and_wait(sb, dirty_pages_estimate(), reason, true);
	up_read(&sb->umount);
}

// Waits for the pages under writeback of the super block's tracked inodes. The caller holds the
// umount lock; sync_mutex lets one such walk run at a time, because a second would not see the
// inodes on the private list of the first.
void sb_wait_all_writeback(super_block *sb) NO_THREAD_SAFETY_ANALYSIS
{
	WARN_ON(!umount_held(sb));
	mutex_lock(&sb->sync_mutex);
	LIST_HEAD(busy);
	unsigned long irq = spin_lock_irqsave_flags(&sb->writeback_busy_lock);
	// Working from a private list bounds the walk: inodes that come under writeback later join
	// writeback_busy and are not waited for.
	list_splice_init(&sb->writeback_busy, &busy);
	while (!list_empty(&busy)) {
		inode *i = list_first_entry(&busy, inode, writeback_wait_link);
		// Moved back before the wait, so the inode remains tracked while it has writeback in
		// flight and a later sync can still find it.
		list_move_tail(&i->writeback_wait_link, &sb->writeback_busy);
		page_cache_mapping *m = i->mapping;
		if (!mapping_tagged_writeback(m))
			continue;
		spin_lock(&i->lock);
		if (i->state & (I_STATE_NEW | I_STATE_WILL_FREE | I_STATE_FREEING)) {
			spin_unlock(&i->lock);
			continue;
		}
		// The reference keeps the inode while the locks are dropped for the wait, which may sleep;
		// for the same reason iput comes before the lock is retaken.
		atomic_inc(&i->refcount);
		spin_unlock(&i->lock);
		spin_unlock_irqrestore(&sb->writeback_busy_lock, irq);
		(void)filemap_fdatawait_keep_errors(m);
		iput(i);
		irq = spin_lock_irqsave_flags(&sb->writeback_busy_lock);
	}
	spin_unlock_irqrestore(&sb->writeback_busy_lock, irq);
	mutex_unlock(&sb->sync_mutex);
}

// Has the flusher write the dirty inodes, then waits for the I/O. There is no test for dirty I/O
// as in writeback_sb_queue_and_wait: that state leaves out lazy timestamps, and pages may still be
// under way for inodes that are already clean.
void sync_inodes_sb(super_block *sb)
{
	backing_dev_info *bdi = sb->bdi;
	if (!bdi || bdi == &noop_backing_dev_info)
		return;
	// Such a super block gets its writes started, but neither the work nor the I/O is waited for.
	if (sb->iflags & SB_IF_NO_SYNC_WAIT) {
		flusher_start_all_for_device(bdi, WB_REASON_SYNC);
		return;
	}
	WARN_ON(!umount_held(sb));
	flusher_completion done;
	flusher_work work;
	flusher_work_prepare(&work, &done, bdi, sb, WB_NO_LIMIT, WB_DATA_INTEGRITY, FW_SYNC_CALL,
			     WB_REASON_SYNC);
	flusher_queue_work(&bdi->wb, &work);
	flusher_wait_completion(&done);
	// Must follow the completion of the work: by then the writes are started, and their inodes can
	// be found on the busy list.
	sb_wait_all_writeback(sb);
}
}
