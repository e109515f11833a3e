/*
 * Requeue: waiters moved from one futex to another without waking them
 * (the condition-variable broadcast), and requeue to PI, which moves them
 * onto a PI futex's proxy lock or takes that lock on their behalf. A
 * requeue-to-PI waiter and its requeuer agree through a small state
 * machine in the waiter.
 */
#include "futex_internal.h"

#include <asm/current.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/signal.h>

namespace
{

/* The waiter acquired the PI futex through the requeue: it leaves bucket 1, awake. */
void wake_as_owner(futex_waiter *w, const futex_word_key *key2, futex_bucket *b2)
{
	w->key = *key2;
	futex_waiter_unlink(w);
	w->rt_waiter = nullptr;
	// The waiter will lock its bucket through this pointer, so it must already name the second
	// bucket when the waiter sees the completed state.
	w->lock_ptr = &b2->lock;
	futex_requeue_complete(w, 1);
	wake_up_process(w->task);
}

/* Applies one actor's step to the waiter's state word atomically; false when refused. */
bool requeue_step(futex_waiter *w, int actor, int result)
{
	// A failed exchange reloads the current state into old, so the step is worked out afresh from
	// what the other side wrote. A refused step leaves the state alone and returns without a
	// store.
	u32 old = __atomic_load_n(&w->requeue_state, __ATOMIC_ACQUIRE);
	for (;;) {
		bool ok;
		u32 next = futex_requeue_state_after(old, actor, result, &ok);
		if (next == old)
			return ok;
		if (__atomic_compare_exchange_n(&w->requeue_state, &old, next, false,
						__ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			return ok;
	}
}

} // namespace

extern "C" {

u32 futex_requeue_state_after(u32 state, int actor, int result, bool *ok)
{
	*ok = true;
	switch (actor) {
	case FUTEX_REQUEUE_ACTOR_PREPARE:
		if (state == FUTEX_REQUEUE_NONE)
			return FUTEX_REQUEUE_IN_PROGRESS;
		// The top waiter is prepared twice in one requeue, first for the direct acquire and again
		// in the main loop, so a repeat has to succeed.
		if (state == FUTEX_REQUEUE_IN_PROGRESS || state == FUTEX_REQUEUE_WAIT)
			return state;
		*ok = false;
		WARN_ON_ONCE(state != FUTEX_REQUEUE_IGNORE);
		return state;
	case FUTEX_REQUEUE_ACTOR_COMPLETE:
		if (state == FUTEX_REQUEUE_IGNORE)
			return state;
		if (state != FUTEX_REQUEUE_IN_PROGRESS && state != FUTEX_REQUEUE_WAIT) {
			WARN_ON_ONCE(1);
			*ok = false;
			return state;
		}
		if (result >= 0)
			return result ? FUTEX_REQUEUE_LOCKED : FUTEX_REQUEUE_DONE;
		// A failed requeue is undone. A waiter still asleep goes back to NONE and can be requeued
		// later; one already in WAIT gets IGNORE, which ends its loop in
		// futex_requeue_waiter_sync().
		return state == FUTEX_REQUEUE_IN_PROGRESS ? FUTEX_REQUEUE_NONE
							  : FUTEX_REQUEUE_IGNORE;
	default:
		// A waiter that wakes before any requeuer has claimed it shuts requeuing out with IGNORE.
		// If a requeue is under way it can only announce itself with WAIT; DONE and LOCKED stand
		// as they are.
		if (state == FUTEX_REQUEUE_NONE)
			return FUTEX_REQUEUE_IGNORE;
		if (state == FUTEX_REQUEUE_IN_PROGRESS)
			return FUTEX_REQUEUE_WAIT;
		return state;
	}
}

bool futex_requeue_prepare(futex_waiter *w)
{
	return requeue_step(w, FUTEX_REQUEUE_ACTOR_PREPARE, 0);
}

void futex_requeue_complete(futex_waiter *w, int result)
{
	(void)requeue_step(w, FUTEX_REQUEUE_ACTOR_COMPLETE, result);
}

// Called by the waiter once awake. The result is IGNORE, DONE or LOCKED, which tells it whether it
// is still a waiter of the first word, sleeps on the proxy lock, or already owns the second word.
u32 futex_requeue_waiter_sync(futex_waiter *w)
{
	(void)requeue_step(w, FUTEX_REQUEUE_ACTOR_WAITER, 0);
	/* A requeue in progress finishes with preemption off: wait for its end. */
	u32 state;
	while ((state = __atomic_load_n(&w->requeue_state, __ATOMIC_ACQUIRE)) == FUTEX_REQUEUE_WAIT)
		(void)sched_yield_call();
	return state;
}

long futex_requeue_waiters(u32 *uaddr1, u32 flags1, u32 *uaddr2, u32 flags2, int wake_count,
			   int requeue_count, u32 *cmpval, bool to_pi)
{
	if (wake_count < 0 || requeue_count < 0)
		return -EINVAL;
	if (to_pi) {
		if (uaddr1 == uaddr2 || wake_count != 1)
			return -EINVAL;
		int err = futex_pi_spare_refill();
		if (err)
			return err;
	}
	for (;;) {
		futex_word_key key1, key2;
		long ret = futex_key_derive(uaddr1, flags1, &key1, 0);
		if (ret)
			return ret;
		ret = futex_key_derive(uaddr2, flags2, &key2, to_pi ? 1 : 0);
		if (ret)
			return ret;
		// Two different addresses can still map the same shared word, which only the keys reveal.
		if (to_pi && futex_keys_equal(&key1, &key2))
			return -EINVAL;
	relock:
		futex_bucket *b1 = futex_bucket_of(&key1);
		futex_bucket *b2 = futex_bucket_of(&key2);
		futex_buckets_lock(b1, b2);
		if (cmpval) {
			u32 cur;
			if (futex_word_read_nofault(&cur, uaddr1)) {
				futex_buckets_unlock(b1, b2);
				// The ordinary read may fault the page in, so it runs with the buckets unlocked;
				// its value is discarded and the comparison is made again under the locks.
				if (futex_word_read(&cur, uaddr1))
					return -EFAULT;
				if (!(flags1 & FUTEXF_SHARED))
					goto relock;
				continue;
			}
			if (cur != *cmpval) {
				futex_buckets_unlock(b1, b2);
				return -EAGAIN;
			}
		}
		int count = 0;
		futex_pi_owner_state *s = nullptr;
		if (to_pi) {
			futex_waiter *top = futex_first_waiter(b1, &key1);
			if (top) {
				if (!top->rt_waiter || top->pi_state ||
				    !futex_keys_equal(top->requeue_key, &key2)) {
					futex_buckets_unlock(b1, b2);
					return -EINVAL;
				}
				// The top waiter has already given up. It is taken off the queue and everything
				// starts over with the next one.
				if (!futex_requeue_prepare(top)) {
					futex_waiter_unlink(top);
					futex_buckets_unlock(b1, b2);
					continue;
				}
				task_struct *exiting = nullptr;
				// The word is tried on behalf of the sleeping top waiter. When more waiters may
				// follow, a success also creates the state, owned by that waiter, for them to
				// queue on.
				int r = futex_pi_try_acquire(uaddr2, b2, &key2, &s, top->task,
							     &exiting, requeue_count != 0);
				if (r == 1) {
					wake_as_owner(top, &key2, b2);
					count = 1;
				} else if (r < 0) {
					futex_requeue_complete(top, r);
					futex_buckets_unlock(b1, b2);
					if (r == -EFAULT) {
						int err = futex_word_fault_in(uaddr2);
						if (err)
							return err;
						continue;
					}
					if (r == -EBUSY || r == -EAGAIN) {
						futex_wait_owner_exit(r, exiting);
						continue;
					}
					return r;
				}
			}
		}
		DEFINE_WAKE_QUEUE(wakes);
		ret = 0;
		plist_item *pos = plist_first(&b1->chain);
		while (&pos->node_list != &b1->chain.node_list) {
			plist_item *next = plist_next(pos);
			auto *w = record_of(pos, futex_waiter, list);
			pos = next;
			// The loop stops after wake_count plus requeue_count waiters: with 1 and 2, count 3
			// gives 3 - 1 >= 2. Subtracting avoids the overflow that adding a huge requeue_count
			// could cause.
			if (count - wake_count >= requeue_count)
				break;
			if (!futex_keys_equal(&w->key, &key1))
				continue;
			if ((!to_pi && w->rt_waiter) || (to_pi && !w->rt_waiter) || w->pi_state) {
				ret = -EINVAL;
				break;
			}
			if (!to_pi) {
				if (++count <= wake_count)
					w->wake(&wakes, w);
				else
					futex_waiter_requeue(w, b1, b2, &key2);
				continue;
			}
			if (!futex_keys_equal(w->requeue_key, &key2)) {
				ret = -EINVAL;
				break;
			}
			/* Only a state to attach to (s) lets a waiter queue on the proxy lock. */
			if (!s)
				break;
			if (!futex_requeue_prepare(w))
				continue;
			// Each requeued waiter holds its own reference through pi_state and drops it itself;
			// only a failed start takes it back here.
			futex_pi_state_hold(s);
			w->pi_state = s;
			int r = rt_mutex_proxy_start(&s->proxy, w->rt_waiter, w->task);
			if (r == 1) {
				wake_as_owner(w, &key2, b2);
				count++;
			} else if (!r) {
				futex_waiter_requeue(w, b1, b2, &key2);
				futex_requeue_complete(w, 0);
				count++;
			} else {
				w->pi_state = nullptr;
				futex_pi_state_drop(s);
				futex_requeue_complete(w, r);
				ret = r;
				break;
			}
		}
		// This is the requeuer's own reference from futex_pi_try_acquire(); with no state the call
		// does nothing.
		futex_pi_state_drop(s);
		preempt_disable();
		futex_buckets_unlock(b1, b2);
		futex_wakes_run(&wakes);
		return ret ? ret : count;
	}
}

long futex_wait_for_pi_requeue(u32 *uaddr, u32 flags, u32 val, ktime_t *abs_time, u32 bitset,
			       u32 *uaddr2)
{
	if (uaddr == uaddr2 || !bitset)
		return -EINVAL;
	task_struct *me = get_current();
	hrtimer_sleep_waiter timer;
	hrtimer_sleep_waiter *sl =
	    futex_sleeper_prepare(abs_time, &timer, flags, me->timer_slack_ns);
	futex_word_key key2;
	rt_mutex_wait_node rt;
	rt_mutex_wait_node_init(&rt);
	futex_waiter w;
	futex_waiter_init(&w);
	long ret = futex_key_derive(uaddr2, flags, &key2, 1);
	if (ret)
		goto out;
	w.bitset = bitset;
	w.rt_waiter = &rt;
	w.requeue_key = &key2;
	ret = futex_wait_prepare(uaddr, val, flags, &w, &key2, me);
	if (ret)
		goto out;
	futex_sleep_once(&w, sl);
	switch (futex_requeue_waiter_sync(&w)) {
	case FUTEX_REQUEUE_IGNORE:
		futex_waiter_lock_bucket(&w);
		// A requeuer that was refused, or a waker, may have unlinked the waiter already.
		if (!plist_node_empty(&w.list))
			futex_waiter_unlink(&w);
		futex_bucket_unlock(futex_bucket_of_lock(w.lock_ptr));
		if (sl && !load_once(sl->task))
			ret = -ETIMEDOUT;
		else if (signal_pending_check(me))
			ret = -ERESTARTNOINTR;
		else
			ret = -EWOULDBLOCK;
		break;
	case FUTEX_REQUEUE_LOCKED:
		// A waiter that got the word directly has no state and nothing to repair. One that got the
		// proxy lock in the main loop does, and word and state may still name the previous owner.
		if (w.pi_state) {
			futex_waiter_lock_bucket(&w);
			if (w.pi_state->owner != me) {
				int fix = futex_pi_owner_repair(uaddr2, &w, true);
				ret = fix < 0 ? fix : 0;
			}
			futex_pi_state_drop(w.pi_state);
			w.pi_state = nullptr;
			futex_bucket_unlock(futex_bucket_of_lock(w.lock_ptr));
		}
		break;
	case FUTEX_REQUEUE_DONE: {
		futex_pi_owner_state *s = w.pi_state;
		ret = rt_mutex_proxy_wait(&s->proxy, sl, &rt);
		if (ret && !rt_mutex_proxy_cleanup(&s->proxy, &rt))
			ret = 0;
		futex_waiter_lock_bucket(&w);
		int fix = futex_pi_owner_repair(uaddr2, &w, ret == 0);
		if (fix > 0)
			ret = 0;
		else if (fix < 0)
			ret = fix;
		futex_waiter_unlink(&w);
		w.pi_state = nullptr;
		futex_pi_state_drop(s);
		futex_bucket_unlock(futex_bucket_of_lock(w.lock_ptr));
		// The waiter has already left the first word, so restarting the whole call would wait on
		// the wrong futex; the caller has to look at its condition again.
		if (ret == -EINTR)
			ret = -EWOULDBLOCK;
		break;
	}
	default:
		BUG();
	}
out:
	futex_sleeper_cancel(sl);
	return ret;
}

} // extern "C"
