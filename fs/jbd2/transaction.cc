/*
 * Handles and transactions: starting a handle attaches it to the running
 * transaction (making one when none runs) once its credits fit the
 * transaction and the log; extending, restarting and stopping it; reserved
 * handles whose credits are set aside for a later start; the batching of
 * synchronous stops; and the update barrier that keeps new handles out.
 *
 * Credits of a handle that touches B blocks and adds V revoke records are
 * B + ceil(V / R), R being the revoke records per block.
 */
#include "jbd2_internal.h"

#include <asm/current.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>

namespace
{

// Needs a >= 0 and b > 0. With b = 100, a = 0 gives 0, 1 gives 1 and 101 gives 2.
int div_up(int a, int b)
{
	return (a + b - 1) / b;
}

int user_limit(const jbd2_journal *j)
{
	return j->max_tx_buffers - j->tx_overhead;
}

/* Makes the spare record the running transaction (state lock held). */
void transaction_install(jbd2_journal *j, jbd2_transaction_s *t)
{
	t->journal = j;
	t->state = TX_RUNNING;
	t->start_ticks = jiffies;
	t->start_ns = u64(ktime_get());
	t->id = j->next_seq++;
	t->expires = jiffies + j->commit_interval;
	for (list_head &l : t->buffer_lists)
		INIT_LIST_HEAD(&l);
	INIT_LIST_HEAD(&t->checkpoint_list);
	INIT_LIST_HEAD(&t->inode_list);
	INIT_LIST_HEAD(&t->ring_link);
	atomic_set(&t->updates, 0);
	// Credits reserved earlier weigh on whichever transaction runs, because a reserved handle
	// later joins without being measured against the maximum again. With 30 reserved and an
	// overhead of 10, a fresh transaction starts at 40.
	atomic_set(&t->outstanding_credits, atomic_read(&j->reserved_credits) + j->tx_overhead);
	atomic_set(&t->outstanding_revokes, 0);
	atomic_set(&t->handle_count, 0);
	t->max_wait = 0;
	t->request_ticks = 0;
	j->running = t;
	(void)mod_timer(&j->commit_timer, round_jiffies_up(t->expires));
}

/* Sleeps (exclusively) until the running transaction's state moves on; drops the state lock. */
void wait_locked_tx(jbd2_journal *j, bool request) NO_THREAD_SAFETY_ANALYSIS
{
	u32 tid = j->running->id;
	wait_entry w;
	init_wait_entry(&w, 0);
	(void)prepare_to_wait_exclusive(&j->wait_locked, &w, TASK_UNINTERRUPTIBLE);
	// The task is already queued when the lock is dropped, so a wake-up that comes before
	// schedule() is not lost. The id was copied under the lock, as the running transaction may
	// change after the unlock.
	bool start = request && jbd2_tid_after(tid, j->commit_request);
	spin_unlock(&j->state_lock);
	if (start)
		(void)jbd2_commit_request(j, tid);
	schedule();
	finish_wait(&j->wait_locked, &w);
}

// Takes a reservation out of the journal's total and out of the transaction charged for it. With
// no transaction running, t is null and the next transaction_install simply reads the lowered
// total.
void unreserve_credits(jbd2_journal *j, jbd2_transaction_s *t, int blocks)
{
	atomic_sub(blocks, &j->reserved_credits);
	if (t)
		atomic_sub(blocks, &t->outstanding_credits);
	wake_up(&j->wait_reserved);
}

/* Joins the running transaction: 0, -ENOSPC, -ENOMEM or -EROFS. */
int attach(jbd2_journal *j, jbd2_journal_handle *h, gfp_mask gfp) NO_THREAD_SAFETY_ANALYSIS
{
	int k = h->total_credits;
	int v = h->reserved ? h->reserved->total_credits : 0;
	int m = j->max_tx_buffers;
	// Waiting could not help here: even an empty transaction would be too small. With a user limit
	// of 100, k = 60 and v = 50 fail on their sum of 110, and v = 51 fails with any k because it
	// passes half.
	if (v > user_limit(j) / 2 || k + v > user_limit(j)) {
		pr_err("JBD2: %s wants too many credits credits:%d rsv_credits:%d max:%d\n",
		       current->comm, k, v, user_limit(j));
		WARN_ON(true);
		return -ENOSPC;
	}
	unsigned long began = jiffies;
	jbd2_transaction_s *spare = nullptr;
	jbd2_transaction_s *t;
	for (;;) {
		// The record is allocated ahead of the spin lock because the allocation may sleep. This
		// unlocked look at running is only a hint; the test under the lock decides.
		if (!spare && !load_once(j->running)) {
			if (!(gfp & __GFP_FS))
				gfp |= __GFP_NOFAIL;
			spare = static_cast<jbd2_transaction_s *>(
			    kmem_cache_zalloc(jbd2_tx_cache, gfp));
			if (!spare)
				return -ENOMEM;
		}
		spin_lock(&j->state_lock);
		WARN_ON(j->flags & JBD2_JF_UNMOUNTING);
		if ((j->flags & JBD2_JF_ABORTED) ||
		    (j->error && !(j->flags & JBD2_JF_ERROR_ACKED))) {
			spin_unlock(&j->state_lock);
			if (spare)
				kmem_cache_free(jbd2_tx_cache, spare);
			return -EROFS;
		}
		// Reserved handles pass the barrier, because jbd2_block_updates waits for the reservations
		// to drain; holding one back here would leave both sides waiting.
		if (!(h->flags & JBD2_HANDLE_RESERVED) && j->barrier_count) {
			spin_unlock(&j->state_lock);
			wait_event(j->wait_locked, load_once(j->barrier_count) == 0);
			continue;
		}
		if (!j->running) {
			// Even the installer goes round the loop again and joins through the checks below. If
			// another task installed first, the spare is freed at the end.
			if (spare && (!j->barrier_count || (h->flags & JBD2_HANDLE_RESERVED))) {
				transaction_install(j, spare);
				spare = nullptr;
			}
			spin_unlock(&j->state_lock);
			continue;
		}
		t = j->running;
		// These credits are already part of outstanding_credits, added when the reservation was
		// made or when the transaction was installed, so only the journal's reserved total falls.
		// A reserved handle may still join in TX_LOCKED; only TX_SWITCHING makes it wait.
		if (h->flags & JBD2_HANDLE_RESERVED) {
			if (t->state == TX_SWITCHING) {
				wait_locked_tx(j, false);
				continue;
			}
			atomic_sub(k, &j->reserved_credits);
			wake_up(&j->wait_reserved);
			h->flags &= ~JBD2_HANDLE_RESERVED;
			break;
		}
		if (t->state == TX_LOCKED || t->state == TX_SWITCHING) {
			wait_locked_tx(j, true);
			continue;
		}
		WARN_ON(t->state != TX_RUNNING);
		// The credits are added first and taken back if they do not fit. With m = 100 and 90
		// outstanding, k + v = 20 reaches 110, so the addition is undone and the task waits.
		int needed = atomic_add_return(k + v, &t->outstanding_credits);
		if (needed > m) {
			atomic_sub(k + v, &t->outstanding_credits);
			// When the reservations themselves leave too little room, the next transaction would
			// start just as full, so the wait is for reservations to go. Otherwise a commit is
			// requested and the next transaction awaited.
			if (atomic_read(&j->reserved_credits) + k + v > user_limit(j)) {
				spin_unlock(&j->state_lock);
				wait_event(j->wait_reserved,
					   atomic_read(&j->reserved_credits) + k + v <=
					       user_limit(j));
			} else {
				wait_locked_tx(j, true);
			}
			continue;
		}
		// Room is demanded for a transaction of full size, not just for this handle, since the
		// running one may still grow up to m.
		if (jbd2_log_space_left(j) < m) {
			atomic_sub(k + v, &t->outstanding_credits);
			spin_unlock(&j->state_lock);
			__jbd2_log_wait_for_space(j);
			continue;
		}
		if (v > 0) {
			if (atomic_add_return(v, &j->reserved_credits) > user_limit(j) / 2) {
				atomic_sub(v, &j->reserved_credits);
				atomic_sub(k + v, &t->outstanding_credits);
				spin_unlock(&j->state_lock);
				wait_event(j->wait_reserved,
					   atomic_read(&j->reserved_credits) + v <=
					       user_limit(j) / 2);
				continue;
			}
		}
		break;
	}
	if (time_after(t->start_ticks, began) && t->start_ticks - began > t->max_wait)
		t->max_wait = t->start_ticks - began;
	h->transaction = t;
	h->requested_credits = k;
	h->revoke_requested = h->revoke_credits;
	h->start_ticks = jiffies;
	atomic_inc(&t->updates);
	atomic_inc(&t->handle_count);
	spin_unlock(&j->state_lock);
	current->journal_handle = h;
	if (spare)
		kmem_cache_free(jbd2_tx_cache, spare);
	h->saved_nofs = jbd2_nofs_enter();
	return 0;
}

/* Leaves the transaction: unused credits return, the revoke blocks needed stay. */
void detach(jbd2_journal_handle *h)
{
	jbd2_transaction_s *t = h->transaction;
	jbd2_journal *j = t->journal;
	WARN_ON(atomic_read(&t->updates) <= 0);
	current->journal_handle = nullptr;
	int used = h->revoke_requested - h->revoke_credits;
	if (used) {
		int r = j->revoke_per_block;
		WARN_ON_ONCE(div_up(used, r) > h->total_credits);
		// Revoke records of several handles share blocks, so their cost is worked out on the
		// transaction's total. With r = 100, 50 records before and 60 used here make 110: the need
		// grows from 1 block to 2, total_credits drops by 1, and that credit stays with the
		// transaction when the rest is returned.
		int after = atomic_add_return(used, &t->outstanding_revokes);
		int before = after - used;
		h->total_credits += div_up(before, r) - div_up(after, r);
	}
	atomic_sub(h->total_credits, &t->outstanding_credits);
	if (h->reserved)
		unreserve_credits(j, t, h->reserved->total_credits);
	if (atomic_dec_and_test(&t->updates))
		wake_up(&j->wait_updates);
	jbd2_nofs_leave(h->saved_nofs);
}

} // namespace

extern "C" {

jbd2_journal_handle *jbd2_handle_record_alloc(gfp_mask gfp)
{
	return static_cast<jbd2_journal_handle *>(kmem_cache_zalloc(jbd2_handle_cache, gfp));
}

void jbd2_handle_record_free(jbd2_journal_handle *h)
{
	kmem_cache_free(jbd2_handle_cache, h);
}

// A nested call on the same task shares the open handle: only refs rises, and the blocks, reserve
// and revokes asked for are ignored, so the outer handle must have enough credits or be extended.
// Each successful start needs its own jbd2_handle_stop.
jbd2_journal_handle *jbd2_handle_start(jbd2_journal *j, int blocks, int reserve, int revokes,
				       gfp_mask gfp, unsigned type, unsigned line)
{
	if (!j)
		return error_ptr<jbd2_journal_handle>(-EROFS);
	jbd2_journal_handle *h = current->journal_handle;
	if (h) {
		if (WARN_ON(jbd2_handle_journal(h) != j))
			return error_ptr<jbd2_journal_handle>(-EINVAL);
		h->refs++;
		return h;
	}
	h = jbd2_handle_record_alloc(gfp);
	if (!h)
		return error_ptr<jbd2_journal_handle>(-ENOMEM);
	h->journal = j;
	h->total_credits = blocks + div_up(revokes, j->revoke_per_block);
	h->refs = 1;
	h->revoke_credits = revokes;
	if (reserve > 0) {
		jbd2_journal_handle *r = jbd2_handle_record_alloc(gfp);
		if (!r) {
			jbd2_handle_record_free(h);
			return error_ptr<jbd2_journal_handle>(-ENOMEM);
		}
		r->total_credits = reserve;
		r->refs = 1;
		r->flags = JBD2_HANDLE_RESERVED;
		r->journal = j;
		h->reserved = r;
	}
	int err = attach(j, h, gfp);
	if (err < 0) {
		if (h->reserved)
			jbd2_handle_record_free(h->reserved);
		jbd2_handle_record_free(h);
		return error_ptr<jbd2_journal_handle>(err);
	}
	h->type = u8(type);
	h->line = u16(line);
	return h;
}

jbd2_journal_handle *jbd2_handle_start_simple(jbd2_journal *j, int blocks)
{
	return jbd2_handle_start(j, blocks, 0, 0, GFP_NOFS, 0, 0);
}

// Turns a reservation into a running handle. On failure h has been stopped or freed here, so the
// caller must not touch it again.
int jbd2_handle_start_reserved(jbd2_journal_handle *h, unsigned type, unsigned line)
{
	if (WARN_ON(!(h->flags & JBD2_HANDLE_RESERVED))) {
		(void)jbd2_handle_stop(h);
		return -EIO;
	}
	if (WARN_ON(current->journal_handle)) {
		jbd2_reserved_handle_free(h);
		return -EIO;
	}
	jbd2_journal *j = h->journal;
	h->journal = nullptr;
	int err = attach(j, h, GFP_NOFS);
	if (err < 0) {
		// Put back because jbd2_reserved_handle_free finds the lock and the totals through it.
		h->journal = j;
		jbd2_reserved_handle_free(h);
		return err;
	}
	h->type = u8(type);
	h->line = u16(line);
	return 0;
}

void jbd2_reserved_handle_free(jbd2_journal_handle *h)
{
	jbd2_journal *j = h->journal;
	WARN_ON(!(h->flags & JBD2_HANDLE_RESERVED));
	spin_lock(&j->state_lock);
	unreserve_credits(j, j->running, h->total_credits);
	spin_unlock(&j->state_lock);
	jbd2_handle_record_free(h);
}

// Returns 0 once the credits are added, 1 when the transaction is past TX_RUNNING or has no room,
// and -EROFS for an aborted handle. On 1 the handle is unchanged and still attached.
int jbd2_handle_extend(jbd2_journal_handle *h, int blocks, int revokes)
{
	if (jbd2_handle_aborted(h))
		return -EROFS;
	jbd2_transaction_s *t = h->transaction;
	jbd2_journal *j = t->journal;
	spin_lock(&j->state_lock);
	if (t->state != TX_RUNNING) {
		spin_unlock(&j->state_lock);
		return 1;
	}
	int r = j->revoke_per_block;
	// Only revoke blocks beyond those already paid for are charged. With r = 100 and 80 records
	// requested, 30 more make 110 and cost 2 - 1 = 1 block, while 10 more cost nothing.
	int wanted =
	    blocks + div_up(h->revoke_requested + revokes, r) - div_up(h->revoke_requested, r);
	if (atomic_add_return(wanted, &t->outstanding_credits) > j->max_tx_buffers) {
		atomic_sub(wanted, &t->outstanding_credits);
		spin_unlock(&j->state_lock);
		return 1;
	}
	h->total_credits += wanted;
	h->requested_credits += wanted;
	h->revoke_credits += revokes;
	h->revoke_requested += revokes;
	spin_unlock(&j->state_lock);
	return 0;
}

// Leaves the transaction and joins the running one afresh, so the work before and after may commit
// separately. If attach fails, h->transaction stays null and the caller still has to call
// jbd2_handle_stop.
int jbd2_handle_restart(jbd2_journal_handle *h, int blocks, int revokes, gfp_mask gfp)
{
	if (jbd2_handle_aborted(h))
		return 0;
	jbd2_transaction_s *t = h->transaction;
	jbd2_journal *j = t->journal;
	u32 tid = t->id;
	detach(h);
	h->transaction = nullptr;
	spin_lock(&j->state_lock);
	bool start = jbd2_tid_after(tid, j->commit_request);
	spin_unlock(&j->state_lock);
	if (start)
		(void)jbd2_commit_request(j, tid);
	h->total_credits = blocks + div_up(revokes, j->revoke_per_block);
	h->revoke_credits = revokes;
	return attach(j, h, gfp);
}

int jbd2_handle_stop(jbd2_journal_handle *h)
{
	if (--h->refs > 0)
		return jbd2_handle_aborted(h) ? -EIO : 0;
	// A restart whose attach failed ends here: detach already returned the credits and the
	// reservation, so only the records are left to free.
	if (!h->transaction) {
		jbd2_nofs_leave(h->saved_nofs);
		if (h->reserved)
			jbd2_handle_record_free(h->reserved);
		jbd2_handle_record_free(h);
		return 0;
	}
	jbd2_transaction_s *t = h->transaction;
	jbd2_journal *j = t->journal;
	int err = jbd2_handle_aborted(h) ? -EIO : 0;
	bool sync = h->flags & JBD2_HANDLE_SYNC;
	if (sync) {
		int pid = current->pid;
		// A synchronous writer sleeps for a while so that others can join the same commit, unless
		// it was also the last one to sync. The time is the average commit time held between the
		// two batch limits: an average of 3 ms under a maximum of 2 ms gives 2 ms, and a
		// transaction already that old is not delayed.
		if (j->last_sync_writer != pid && j->max_batch_us) {
			j->last_sync_writer = pid;
			u64 commit_ns = j->avg_commit_ns;
			commit_ns = max(commit_ns, u64(j->min_batch_us) * 1000);
			commit_ns = min(commit_ns, u64(j->max_batch_us) * 1000);
			u64 running_ns = u64(ktime_get()) - t->start_ns;
			if (running_ns < commit_ns) {
				ktime_t expires = ktime_get() + ktime_t(commit_ns);
				store_once(current->run_state, u32(TASK_UNINTERRUPTIBLE));
				(void)schedule_hrtimeout(&expires, HRTIMER_MODE_ABS);
			}
		}
		t->sync_commit = true;
	}
	// Copied now because t may be gone once detach has dropped this handle's update.
	u32 tid = t->id;
	bool wait = false;
	if (sync || time_after_eq(jiffies, t->expires)) {
		(void)jbd2_commit_request(j, tid);
		wait = sync && !(current->flags & TASK_FLAG_RECLAIMING);
	}
	detach(h);
	if (wait)
		err = jbd2_commit_wait(j, tid);
	if (h->reserved)
		jbd2_handle_record_free(h->reserved);
	jbd2_handle_record_free(h);
	return err;
}

// The count goes up first, so attach already holds back new ordinary handles during the waits. It
// returns with barrier_mutex held, to be released by jbd2_unblock_updates.
void jbd2_block_updates(jbd2_journal *j) NO_THREAD_SAFETY_ANALYSIS
{
	spin_lock(&j->state_lock);
	++j->barrier_count;
	spin_unlock(&j->state_lock);
	// Reservations are waited out first, since a reserved handle can still start past the barrier.
	wait_event(j->wait_reserved, atomic_read(&j->reserved_credits) == 0);
	for (;;) {
		spin_lock(&j->state_lock);
		jbd2_transaction_s *t = j->running;
		if (!t || !atomic_read(&t->updates)) {
			spin_unlock(&j->state_lock);
			break;
		}
		wait_entry w;
		init_wait_entry(&w, 0);
		prepare_to_wait(&j->wait_updates, &w, TASK_UNINTERRUPTIBLE);
		spin_unlock(&j->state_lock);
		schedule();
		finish_wait(&j->wait_updates, &w);
	}
	mutex_lock(&j->barrier_mutex);
}

void jbd2_unblock_updates(jbd2_journal *j) NO_THREAD_SAFETY_ANALYSIS
{
	WARN_ON(!j->barrier_count);
	mutex_unlock(&j->barrier_mutex);
	spin_lock(&j->state_lock);
	--j->barrier_count;
	spin_unlock(&j->state_lock);
	// wait_locked also holds exclusive sleepers from wait_locked_tx. A plain wake_up could stop at
	// one of them and leave tasks held by the barrier asleep.
	wake_up_all(&j->wait_locked);
}
}
