/*
 * Checkpointing: a committed transaction's buffers are written to their
 * home blocks and taken off its checkpoint list; a transaction whose list
 * empties is freed; the log tail then moves past it in the super block.
 * Runs when a handle finds no log space, on flush and destroy, at the start
 * of each commit (clean-up only) and from the journal's shrinker.
 */
#include "../buffer_internal.h"
#include "jbd2_internal.h"

#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/preempt.h>
#include <norva/printk.h>

namespace
{

// How shrink_one treats a head that can't go yet: the first mode removes it regardless, the second
// ends the walk there, the third steps over it.
enum shrink_mode { SHRINK_DESTROY = 0, SHRINK_BUSY_STOP = 1, SHRINK_BUSY_SKIP = 2 };

/* The request flags of a buffer's home write. */
u32 home_write_op(const buffer_head *bh)
{
	u32 op = IO_OP_WRITE | JBD2_WRITE_HINTS;
	if (buffer_test(bh, BH_meta))
		op |= BUFFER_IOF_META;
	if (buffer_test(bh, BH_prio))
		op |= BUFFER_IOF_PRIO;
	return op;
}

/* Whether bh continues the run (same device, next block, same flags, an ordinary folio). */
bool run_continues(buffer_head *const *run, u32 n, const buffer_head *bh)
{
	// The run must hold at least one buffer. Blocks 100 and 101 are continued by 102, while 103
	// starts a new run.
	const buffer_head *last = run[n - 1];
	return n < JBD2_CHECKPOINT_BATCH && bh->b_device == last->b_device &&
	       bh->b_size == last->b_size && bh->b_blocknr == last->b_blocknr + 1 &&
	       home_write_op(bh) == home_write_op(last) &&
	       !folio_test_flag(bh->b_cache_folio, PG_dropbehind);
}

/*
 * Writes the batched buffers that are still dirty, then drops their
 * references. In block order, so that neighbouring home blocks go out as
 * one bio; a buffer whose lock is taken waits only once its run is out.
 */
void batch_write(jbd2_journal *j, int *count)
{
	// Insertion sort by device, then block, which is enough for a batch of limited size: blocks 7,
	// 5, 6 become 5, 6, 7.
	buffer_head **batch = j->checkpoint_batch;
	for (int i = 1; i < *count; i++) {
		buffer_head *bh = batch[i];
		int k = i;
		for (; k > 0 && (batch[k - 1]->b_device > bh->b_device ||
				 (batch[k - 1]->b_device == bh->b_device &&
				  batch[k - 1]->b_blocknr > bh->b_blocknr));
		     k--)
			batch[k] = batch[k - 1];
		batch[k] = bh;
	}
	buffer_head *run[JBD2_CHECKPOINT_BATCH];
	u32 n = 0;
	// The plug gathers the requests until all runs are built, giving the block layer a chance to
	// merge them.
	blk_submit_plug plug;
	blk_start_plug(&plug);
	for (int i = 0; i < *count; i++) {
		buffer_head *bh = batch[i];
		if (n && !run_continues(run, n, bh)) {
			jbd2_write_run(run[0]->b_device, home_write_op(run[0]), run, n, n);
			n = 0;
		}
		// The run's buffers are locked by this task. Sleeping on another lock while holding them
		// could block a task that wants them in turn, so the run is submitted first.
		if (!buffer_trylock(bh)) {
			if (n)
				jbd2_write_run(run[0]->b_device, home_write_op(run[0]), run, n, n);
			n = 0;
			buffer_lock(bh);
		}
		// Another writer may have cleaned the buffer since it was batched. Testing under the
		// buffer lock leaves just one of them to write it.
		if (!buffer_test_clear(bh, BH_dirty)) {
			unlock_buffer(bh);
			continue;
		}
		if (folio_test_flag(bh->b_cache_folio, PG_dropbehind)) {
			/* Its write completes in a task, where the folio can go. */
			buffer_submit_io(bh, IO_OP_WRITE | JBD2_WRITE_HINTS, buffer_end_write_sync);
			continue;
		}
		run[n++] = bh;
	}
	if (n)
		jbd2_write_run(run[0]->b_device, home_write_op(run[0]), run, n, n);
	blk_finish_plug(&plug);
	// Drops the references jbd2_checkpoint_run took. The slots are cleared because that function
	// compares the first one with the next buffer on the list.
	for (int i = 0; i < *count; i++) {
		__brelse(j->checkpoint_batch[i]);
		j->checkpoint_batch[i] = nullptr;
	}
	*count = 0;
}

/* The new tail into the super block (checkpoint mutex held), and the space it frees. */
int tail_update(jbd2_journal *j, u32 tid, u32 block)
{
	// The new tail must be on disk before its space is given back. Otherwise the log could
	// overwrite blocks where recovery would still start reading.
	int err = jbd2_write_log_tail(j, tid, block, IOF_FUA);
	if (err)
		return err;
	spin_lock(&j->state_lock);
	// The log is a ring. With blocks 1 to 1000 (first 1, last 1001), moving the tail from 900 to
	// 100 gives 100 - 900, and adding 1000 makes it 200 freed blocks; the unsigned wrap cancels
	// out.
	u32 freed = block - j->tail;
	if (block < j->tail)
		freed += j->last - j->first;
	j->free += freed;
	j->tail_seq = tid;
	j->tail = block;
	spin_unlock(&j->state_lock);
	return 0;
}

/* Takes heads off one checkpoint list (list lock held): how many were removed. */
unsigned long shrink_one(jbd2_transaction_s *t, int mode, unsigned long *to_scan, bool *released)
{
	*released = false;
	list_head *list = &t->checkpoint_list;
	if (list_empty(list))
		return 0;
	// The end is fixed before the walk, so stepping over busy heads can't circle the list for
	// ever.
	jbd2_journal_head *last = jh_of_checkpoint(list->prev);
	jbd2_journal_head *next = jh_of_checkpoint(list->next);
	unsigned long removed = 0;
	for (;;) {
		jbd2_journal_head *jh = next;
		bool is_last = jh == last;
		// The next head is fetched now, since removing jh may free it.
		if (!is_last)
			next = jh_of_checkpoint(jh->checkpoint_link.next);
		if (to_scan && *to_scan)
			(*to_scan)--;
		int ret;
		if (mode == SHRINK_DESTROY) {
			ret = jbd2_remove_checkpoint(jh);
		} else {
			ret = jbd2_try_remove_checkpoint(jh);
			if (ret < 0 && mode == SHRINK_BUSY_STOP)
				break;
		}
		if (ret >= 0) {
			removed++;
			// The list ran empty and the transaction itself was freed: neither t nor its list may
			// be touched again, and the caller learns it through released.
			if (ret) {
				*released = true;
				break;
			}
		}
		if (is_last || resched_pending() || (to_scan && !*to_scan))
			break;
	}
	return removed;
}

jbd2_transaction_s *ring_first(jbd2_journal *j)
{
	return list_empty(&j->checkpoint_ring)
		   ? nullptr
		   : list_first_entry(&j->checkpoint_ring, jbd2_transaction_s, ring_link);
}

// The transaction after t, stepping over the list head and so wrapping to the first. Callers fetch
// it before shrink_one, which may free t.
jbd2_transaction_s *ring_next(jbd2_journal *j, jbd2_transaction_s *t)
{
	list_head *n = t->ring_link.next;
	if (n == &j->checkpoint_ring)
		n = n->next;
	return list_entry(n, jbd2_transaction_s, ring_link);
}

} // namespace

extern "C" {

// Finds where the log must still start: at the first transaction awaiting checkpoint, else the
// committing one, else the running one, else the next to come. The last two have nothing in the
// log yet, so the tail can move up to the head. True only if this is later than the recorded tail.
bool jbd2_log_tail_find(jbd2_journal *j, u32 *tid, u32 *block)
{
	spin_lock(&j->state_lock);
	spin_lock(&j->list_lock);
	jbd2_transaction_s *t = ring_first(j);
	if (t) {
		*tid = t->id;
		*block = t->log_start;
	} else if (j->committing) {
		*tid = j->committing->id;
		*block = j->committing->log_start;
	} else if (j->running) {
		*tid = j->running->id;
		*block = j->head;
	} else {
		*tid = j->next_seq;
		*block = j->head;
	}
	bool ret = jbd2_tid_after(*tid, j->tail_seq);
	spin_unlock(&j->list_lock);
	spin_unlock(&j->state_lock);
	return ret;
}

int jbd2_log_tail_advance(jbd2_journal *j, u32 tid, u32 block)
{
	mutex_lock(&j->checkpoint_mutex);
	int err = 0;
	// Tested under the mutex, because another task may have moved the tail as far or further; the
	// call then succeeds without a write.
	if (jbd2_tid_after(tid, j->tail_seq))
		err = tail_update(j, tid, block);
	mutex_unlock(&j->checkpoint_mutex);
	return err;
}

// Moves the tail as far as it can go, with the checkpoint mutex held by the caller. Returns 0 if
// it moved, 1 if there was nothing to gain and a negative error otherwise.
int jbd2_tail_cleanup(jbd2_journal *j)
{
	if (jbd2_aborted(j))
		return -EIO;
	u32 tid, block;
	if (!jbd2_log_tail_find(j, &tid, &block))
		return 1;
	WARN_ON(!block);
	// Home writes may still sit in the device's cache. They must be durable before the log copies
	// that back them are given up.
	if (jbd2_journal_flag(j, JBD2_JF_BARRIER))
		(void)blkdev_issue_flush(j->fs_dev);
	return tail_update(j, tid, block);
}

// Returns once the log has room for a transaction of the largest size, or when the journal is
// aborted; callers must therefore check for an abort themselves.
void __jbd2_log_wait_for_space(jbd2_journal *j) NO_THREAD_SAFETY_ANALYSIS
{
	int needed = j->max_tx_buffers;
	for (;;) {
		spin_lock(&j->state_lock);
		bool enough = jbd2_log_space_left(j) >= needed;
		spin_unlock(&j->state_lock);
		if (enough)
			return;
		mutex_lock(&j->checkpoint_mutex);
		spin_lock(&j->state_lock);
		if (j->flags & JBD2_JF_ABORTED) {
			spin_unlock(&j->state_lock);
			mutex_unlock(&j->checkpoint_mutex);
			return;
		}
		spin_lock(&j->list_lock);
		// Measured again under the mutex: another task may have made room while this one waited
		// for it.
		int space = jbd2_log_space_left(j);
		if (space < needed) {
			bool awaiting = !list_empty(&j->checkpoint_ring);
			bool committing = j->committing;
			// The id is copied while the locks are held, as the transaction may be gone once they
			// are dropped.
			u32 tid = committing ? j->committing->id : 0;
			spin_unlock(&j->list_lock);
			spin_unlock(&j->state_lock);
			if (awaiting) {
				(void)jbd2_checkpoint_run(j);
			} else if (jbd2_tail_cleanup(j) <= 0) {
				/* Space was found, or the journal aborted. */
			} else if (committing) {
				// Released before the wait so that the tail can be moved through
				// jbd2_log_tail_advance meanwhile. The loop then takes it again.
				mutex_unlock(&j->checkpoint_mutex);
				(void)jbd2_commit_wait(j, tid);
				continue;
			} else {
				// Nothing awaits checkpoint, the tail can't move and no commit is under way, so
				// waiting would never end. The abort makes the next pass return.
				pr_err("%s: needed %d blocks and only had %d space available\n",
				       "__jbd2_log_wait_for_space", needed, space);
				pr_err("%s: no way to get more journal space in %s\n",
				       "__jbd2_log_wait_for_space", j->name);
				WARN_ON(true);
				jbd2_abort(j, -ENOSPC);
			}
		} else {
			spin_unlock(&j->list_lock);
			spin_unlock(&j->state_lock);
		}
		mutex_unlock(&j->checkpoint_mutex);
	}
}

// Writes home the buffers of the first transaction on the ring. Called with the checkpoint mutex
// held, which it may drop and take again while waiting for a commit. If the tail can move at once,
// or that fails, nothing is written.
int jbd2_checkpoint_run(jbd2_journal *j) NO_THREAD_SAFETY_ANALYSIS
{
	int result = jbd2_tail_cleanup(j);
	if (result <= 0)
		return result;
	int count = 0;
	spin_lock(&j->list_lock);
	jbd2_transaction_s *t = ring_first(j);
	if (!t)
		goto out;
	// Holds the start time for now; jbd2_remove_checkpoint turns it into the time taken.
	if (!t->checkpoint_ticks)
		t->checkpoint_ticks = jiffies;
	{
		u32 this_tid = t->id;
	restart:
		// The list lock was dropped on the way here, so t may have been freed and its memory used
		// for another transaction. The pointer is compared before t is read, and the id tells a
		// reused one apart.
		if (ring_first(j) != t || t->id != this_tid)
			goto out;
		while (!list_empty(&t->checkpoint_list)) {
			jbd2_journal_head *jh = jh_of_checkpoint(t->checkpoint_list.next);
			buffer_head *bh = jh->bh;
			if (jh->owner) {
				/* Re-dirtied by a newer transaction: that one must commit first. */
				u32 tid = jh->owner->id;
				t->cp_forced++;
				spin_unlock(&j->list_lock);
				if (jbd2_journal_flag(j, JBD2_JF_UNMOUNTING))
					pr_err("JBD2: %s: Waiting for Godot: block %llu\n", j->name,
					       (unsigned long long)bh->b_blocknr);
				// The batch goes out first, so its buffers aren't held unwritten during the long
				// wait for a commit.
				if (count)
					batch_write(j, &count);
				(void)jbd2_commit_request(j, tid);
				mutex_unlock(&j->checkpoint_mutex);
				(void)jbd2_commit_wait(j, tid);
				mutex_lock(&j->checkpoint_mutex);
				spin_lock(&j->list_lock);
				goto restart;
			}
			if (!buffer_trylock(bh)) {
				// Keeps the buffer in existence once the list lock, which protected its head, is
				// dropped.
				buffer_get(bh);
				spin_unlock(&j->list_lock);
				buffer_wait(bh);
				__brelse(bh);
				if (count)
					batch_write(j, &count);
				spin_lock(&j->list_lock);
				goto restart;
			}
			if (!buffer_dirty(bh)) {
				unlock_buffer(bh);
				// The home block is up to date. The order of the tests matters: if the removal
				// freed t, its list must not be looked at.
				if (jbd2_remove_checkpoint(jh) || list_empty(&t->checkpoint_list))
					goto out;
			} else {
				unlock_buffer(bh);
				buffer_get(bh);
				WARN_ON(buffer_test(bh, BH_log_write));
				j->checkpoint_batch[count++] = bh;
				t->cp_written++;
				// Moved behind the heads not yet visited but kept on the list: it leaves only when
				// a later pass finds it clean.
				list_move_tail(&jh->checkpoint_link, &t->checkpoint_list);
			}
			// The third test spots a full round: with A, B and C batched, the next head is A
			// again, and going on would batch it twice.
			if (count == JBD2_CHECKPOINT_BATCH || resched_pending() ||
			    jh_of_checkpoint(t->checkpoint_list.next)->bh ==
				j->checkpoint_batch[0]) {
				spin_unlock(&j->list_lock);
				batch_write(j, &count);
				spin_lock(&j->list_lock);
				goto restart;
			}
		}
		if (count) {
			spin_unlock(&j->list_lock);
			batch_write(j, &count);
			spin_lock(&j->list_lock);
			goto restart;
		}
	}
out:
	spin_unlock(&j->list_lock);
	// Moves the tail past a transaction that was freed above. A result of 1 only means there was
	// nothing to move, which isn't an error.
	result = jbd2_tail_cleanup(j);
	return result < 0 ? result : 0;
}

// Puts the head on t's checkpoint list, with a reference for the list. A head can be on one such
// list at a time, and the buffer must still have something to write home.
void jbd2_insert_checkpoint(jbd2_journal_head *jh, jbd2_transaction_s *t)
{
	buffer_head *bh = jh->bh;
	WARN_ON(!buffer_dirty(bh) && !buffer_test(bh, BH_journal_dirty));
	WARN_ON(jh->checkpoint_tx);
	(void)jbd2_journal_head_grab(bh);
	jh->checkpoint_tx = t;
	list_add(&jh->checkpoint_link, &t->checkpoint_list);
	generic_atomic64_add(1, &t->journal->checkpoint_heads);
}

// Takes the head off its checkpoint list, if it is on one, whatever state the buffer is in. The
// put may free jh. A return of 1 means t was freed too, so the caller must not use it again.
int jbd2_remove_checkpoint(jbd2_journal_head *jh)
{
	jbd2_transaction_s *t = jh->checkpoint_tx;
	if (!t)
		return 0;
	jbd2_journal *j = t->journal;
	list_del_init(&jh->checkpoint_link);
	jh->checkpoint_tx = nullptr;
	generic_atomic64_sub(1, &j->checkpoint_heads);
	jbd2_journal_head_put(jh);
	// An empty list isn't enough: until the commit has finished, the transaction is still in use
	// there.
	if (!list_empty(&t->checkpoint_list) || t->state != TX_FINISHED)
		return 0;
	if (t->checkpoint_ticks)
		t->checkpoint_ticks = jiffies - t->checkpoint_ticks;
	jbd2_drop_transaction(j, t);
	return 1;
}

// Removes the head only if no transaction owns it and its buffer is neither locked nor dirty;
// otherwise -EBUSY and nothing changes. The lock is only tried, as the callers hold the list lock
// and can't sleep.
int jbd2_try_remove_checkpoint(jbd2_journal_head *jh)
{
	buffer_head *bh = jh->bh;
	if (jh->owner)
		return -EBUSY;
	if (!buffer_trylock(bh))
		return -EBUSY;
	if (buffer_dirty(bh)) {
		unlock_buffer(bh);
		return -EBUSY;
	}
	unlock_buffer(bh);
	return jbd2_remove_checkpoint(jh);
}

void jbd2_drop_transaction(jbd2_journal *j, jbd2_transaction_s *t)
{
	// The shrinker's saved position might be this transaction; its next call starts from the first
	// one again.
	j->shrink_resume = nullptr;
	list_del_init(&t->ring_link);
	WARN_ON(t->state != TX_FINISHED);
	for (list_head &l : t->buffer_lists)
		WARN_ON(!list_empty(&l));
	WARN_ON(!list_empty(&t->checkpoint_list));
	WARN_ON(atomic_read(&t->updates));
	WARN_ON(j->committing == t || j->running == t);
	jbd2_transaction_free(t);
}

void jbd2_transaction_free(jbd2_transaction_s *t)
{
	kmem_cache_free(jbd2_tx_cache, t);
}

// Works from the first transaction on and stops at the first that isn't freed, since the tail
// can't pass that one anyway. The caller holds the list lock.
void jbd2_clean_checkpoint_list(jbd2_journal *j, int mode)
{
	WARN_ON_ONCE(mode == SHRINK_BUSY_SKIP);
	jbd2_transaction_s *t = ring_first(j);
	if (!t)
		return;
	jbd2_transaction_s *last =
	    list_last_entry(&j->checkpoint_ring, jbd2_transaction_s, ring_link);
	for (;;) {
		bool is_last = t == last;
		jbd2_transaction_s *next = is_last ? nullptr : ring_next(j, t);
		bool released;
		(void)shrink_one(t, mode, nullptr, &released);
		if (resched_pending() || !released || is_last)
			return;
		t = next;
	}
}

void jbd2_destroy_checkpoint(jbd2_journal *j)
{
	// A pass may end early when another task wants the processor, so the lock is dropped between
	// passes and the ring tested again until it is empty.
	for (;;) {
		spin_lock(&j->list_lock);
		if (list_empty(&j->checkpoint_ring)) {
			spin_unlock(&j->list_lock);
			return;
		}
		jbd2_clean_checkpoint_list(j, SHRINK_DESTROY);
		spin_unlock(&j->list_lock);
	}
}

// Removes clean, unowned heads and returns how many; to_scan is lowered for each head looked at,
// whether removed or not. Busy heads are skipped, so later transactions can shrink while an
// earlier one is stuck.
unsigned long jbd2_shrink_checkpoint_list(jbd2_journal *j, unsigned long *to_scan)
{
	unsigned long removed = 0;
	do {
		spin_lock(&j->list_lock);
		jbd2_transaction_s *t = j->shrink_resume ? j->shrink_resume : ring_first(j);
		if (!t) {
			spin_unlock(&j->list_lock);
			break;
		}
		jbd2_transaction_s *last =
		    list_last_entry(&j->checkpoint_ring, jbd2_transaction_s, ring_link);
		jbd2_transaction_s *next;
		bool done_last;
		for (;;) {
			done_last = t == last;
			next = done_last ? nullptr : ring_next(j, t);
			bool released;
			removed += shrink_one(t, SHRINK_BUSY_SKIP, to_scan, &released);
			if (!*to_scan || resched_pending() || done_last)
				break;
			t = next;
		}
		// Remembered so that the next round goes on from here instead of rescanning the same busy
		// heads. Stored after the walk, because freeing a transaction clears it.
		j->shrink_resume = done_last ? nullptr : next;
		spin_unlock(&j->list_lock);
	} while (*to_scan && j->shrink_resume);
	return removed;
}
}
