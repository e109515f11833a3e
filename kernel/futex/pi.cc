/*
 * Priority-inheritance futexes: the user word names its owner; a contended
 * word gets a state whose proxy rt_mutex is owned on the owner's behalf,
 * so that the owner inherits its waiters' priority. Unlock hands the lock
 * to the top waiter by writing its thread ID into the word.
 *
 * Lock order: bucket lock, the state's wait lock (interrupts off and the
 * preemption count raised, as the rt_mutex takes it), the owner's PI lock.
 */
#include "futex_internal.h"

#include <asm/current.h>
#include <asm/irqflags.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/mutex.h>
#include <norva/pid.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/task_create.h>

namespace
{

/* The state's wait lock: the same exclusion the rt_mutex's own wait lock gives. */
struct pi_wait_guard {
	unsigned long flags;
};

// No lock word is taken: the exclusion is interrupts off plus a raised preemption count, so code
// between this and pi_wait_unlock() must neither sleep nor fault a page in. User words are
// therefore reached there through the _nofault helpers.
inline void pi_wait_lock(pi_wait_guard *g)
{
	g->flags = arch_local_irq_save();
	preempt_count_add(1);
}

inline void pi_wait_unlock(pi_wait_guard *g)
{
	// Interrupts come back first, so that a reschedule set off by preempt_enable() happens with
	// the saved interrupt state in place.
	arch_local_irq_restore(g->flags);
	preempt_enable();
}

// Nothing can be allocated at this point, so futex_pi_spare_refill() must have run before the
// bucket lock was taken; an empty slot is fatal. The state carries one reference, which passes to
// the caller.
futex_pi_owner_state *spare_take(void)
{
	task_struct *me = get_current();
	futex_pi_owner_state *s = me->futex.spare;
	BUG_ON(!s);
	me->futex.spare = nullptr;
	return s;
}

/* A fresh state owned by owner for key (the caller's spare, interrupts off). */
futex_pi_owner_state *state_new_owned(task_struct *owner, const futex_word_key *key)
{
	futex_pi_owner_state *s = spare_take();
	rt_mutex_proxy_init(&s->proxy, owner);
	s->key = *key;
	futex_pi_state_set_owner(s, owner);
	return s;
}

/* The owner of a word that names no live thread: -EFAULT, -ESRCH (unchanged) or -EAGAIN. */
int owner_gone(u32 *uaddr, u32 uval)
{
	u32 cur;
	if (futex_word_read_nofault(&cur, uaddr))
		return -EFAULT;
	return cur == uval ? -ESRCH : -EAGAIN;
}

int attach_to_state(u32 *uaddr, u32 uval, futex_pi_owner_state *s, futex_pi_owner_state **state_out)
{
	// A queued waiter without a state is not waiting for a PI lock, so the word is being used in
	// two incompatible ways.
	if (!s)
		return -EINVAL;
	pi_wait_guard g;
	pi_wait_lock(&g);
	u32 cur;
	int ret = 0;
	if (futex_word_read_nofault(&cur, uaddr))
		ret = -EFAULT;
	else if (cur != uval)
		ret = -EAGAIN;
	if (!ret) {
		u32 pid = uval & FUTEX_OWNER_MASK;
		// With the died bit set, an ownerless state accepts only TID 0, while an owned one accepts
		// TID 0 or its owner's. If the owner is 70, a died word with TID 0 or 70 attaches and one
		// with 71 gives -EINVAL.
		if (uval & FUTEX_OWNER_DIED) {
			if (!s->owner)
				ret = pid ? -EINVAL : 0;
			else if (pid && pid != futex_task_tid(s->owner))
				ret = -EINVAL;
		} else if (!s->owner || pid != futex_task_tid(s->owner)) {
			ret = -EINVAL;
		}
	}
	if (!ret) {
		// The new waiter's own reference, taken before the wait lock is dropped;
		// futex_pi_state_drop() gives it back when the waiter leaves.
		futex_pi_state_hold(s);
		*state_out = s;
	}
	pi_wait_unlock(&g);
	return ret;
}

// Builds the first state for a word whose owner took it without the kernel. The thread is looked
// up from the TID in the word, so a stale or forged TID has to be turned away before a state is
// linked to it.
int attach_to_owner(u32 *uaddr, u32 uval, const futex_word_key *key,
		    futex_pi_owner_state **state_out, task_struct **exiting_out)
{
	u32 pid = uval & FUTEX_OWNER_MASK;
	task_struct *p = pid_get_task_by_number(int(pid));
	if (!p)
		return owner_gone(uaddr, uval);
	if (p->flags & TASK_FLAG_KERNEL_THREAD) {
		task_put(p);
		return -EPERM;
	}
	// Interrupts stay off from the exit-state test until state_new_owned() has linked the state,
	// so that the owner's exit cannot slip in between on this CPU.
	unsigned long irq = arch_local_irq_save();
	if (p->futex.state == FUTEX_TASK_EXITING) {
		arch_local_irq_restore(irq);
		*exiting_out = p; /* the reference goes with it */
		return -EBUSY;
	}
	if (p->futex.state == FUTEX_TASK_DEAD) {
		arch_local_irq_restore(irq);
		task_put(p);
		return owner_gone(uaddr, uval);
	}
	// The first word of a private key is the low 32 bits of the mm pointer. A thread with another
	// mm cannot own a word private to this address space.
	if ((key->word[3] & 3u) == FUTEX_KEY_PRIVATE &&
	    u32(reinterpret_cast<uintptr_t>(p->mm)) != key->word[0]) {
		arch_local_irq_restore(irq);
		task_put(p);
		return -EPERM;
	}
	*state_out = state_new_owned(p, key);
	arch_local_irq_restore(irq);
	task_put(p);
	return 0;
}

/* The top waiter of a proxy lock, or none (its waiter tree is empty). */
task_struct *proxy_top_task(rt_mutex *lock)
{
	rbtree_node *first = lock->waiter_tree.leftmost;
	if (!first)
		return nullptr;
	return record_of(first, rt_mutex_wait_node, lock_key.link)->task;
}

/* Writes new_owner into the word and the state; the wait lock and the bucket lock are held. */
int owner_rewrite(u32 *uaddr, futex_waiter *w, task_struct *new_owner, pi_wait_guard *g)
{
	// Returns 1 if the caller ends up as owner, 0 if another task does, and a negative error
	// otherwise. Both locks are held again at each return, though they may have been dropped in
	// between.
	futex_pi_owner_state *s = w->pi_state;
	task_struct *me = get_current();
	task_struct *old_owner = s->owner;
	for (;;) {
		u32 newtid = futex_task_tid(new_owner) | FUTEX_WAITERS_BIT;
		// A state without an owner was orphaned by futex_pi_states_release(), so the new owner
		// must learn from the word that its predecessor died.
		if (!s->owner)
			newtid |= FUTEX_OWNER_DIED;
		int err = 0;
		u32 uval, cur;
		for (;;) {
			err = futex_word_read_nofault(&uval, uaddr);
			if (err)
				break;
			// An existing died bit is carried over, and the exchange repeats until no concurrent
			// user-space change comes between the read and the write.
			u32 newval = (uval & FUTEX_OWNER_DIED) | newtid;
			err = futex_word_cmpxchg_nofault(&cur, uaddr, uval, newval);
			if (err || cur == uval)
				break;
		}
		if (!err) {
			futex_pi_state_set_owner(s, new_owner);
			return new_owner == me ? 1 : 0;
		}
		/* Drop both locks, resolve the fault, take them again. */
		pi_wait_unlock(g);
		futex_bucket_unlock(futex_bucket_of_lock(w->lock_ptr));
		int fixed = err == -EFAULT ? futex_word_fault_in(uaddr) : 0;
		futex_waiter_lock_bucket(w);
		pi_wait_lock(g);
		// With the locks dropped, another task may have settled the ownership already; a changed
		// owner means there is nothing left to write.
		if (s->owner != old_owner)
			return s->owner == me ? 1 : 0;
		// The word cannot be written, but the state must still agree with the proxy lock, so it
		// follows the lock's real owner before the error is returned.
		if (fixed) {
			futex_pi_state_set_owner(s, rt_mutex_owner(&s->proxy));
			return fixed;
		}
		// The proxy lock may have changed hands during the fault, so the next round writes its
		// present owner.
		task_struct *now = rt_mutex_owner(&s->proxy);
		if (now)
			new_owner = now;
	}
}

} // namespace

extern "C" {

u32 futex_task_tid(task_struct *t)
{
	return u32(__task_pid_nr_ns(t, PIDTYPE_PID, task_active_pid_ns(t)));
}

// Allocation may sleep, so this runs before any bucket lock. One spare is enough for a whole
// operation: the retry loops go round only when futex_pi_try_acquire() has failed, and then it has
// not used the spare.
int futex_pi_spare_refill(void)
{
	task_struct *me = get_current();
	if (me->futex.spare)
		return 0;
	auto *s =
	    static_cast<futex_pi_owner_state *>(kzalloc(sizeof(futex_pi_owner_state), GFP_KERNEL));
	if (!s)
		return -ENOMEM;
	INIT_LIST_HEAD(&s->owner_link);
	rt_mutex_setup(&s->proxy, nullptr, nullptr);
	refcount_set(&s->refs, 1);
	me->futex.spare = s;
	return 0;
}

void futex_pi_state_hold(futex_pi_owner_state *s)
{
	refcount_inc(&s->refs);
}

void futex_pi_state_set_owner(futex_pi_owner_state *s, task_struct *owner)
{
	unsigned long irq = arch_local_irq_save();
	// A state is linked on a task's pi_owned list exactly while its owner is set. Changing one
	// without the other would corrupt the list or hide the state from futex_pi_states_release().
	if (s->owner)
		list_del_init(&s->owner_link);
	s->owner = owner;
	if (owner)
		list_add(&s->owner_link, &owner->futex.pi_owned);
	arch_local_irq_restore(irq);
}

void futex_pi_state_drop(futex_pi_owner_state *s)
{
	if (!s || !refcount_dec_and_test(&s->refs))
		return;
	unsigned long irq = arch_local_irq_save();
	if (s->owner) {
		list_del_init(&s->owner_link);
		s->owner = nullptr;
	}
	rt_mutex_proxy_clear_owner(&s->proxy);
	arch_local_irq_restore(irq);
	task_struct *me = get_current();
	// The last user recycles the state as its own spare, reset just as futex_pi_spare_refill()
	// leaves a new one; it is freed only when that slot is full.
	if (me->futex.spare) {
		kfree(s);
		return;
	}
	*s = {};
	INIT_LIST_HEAD(&s->owner_link);
	rt_mutex_setup(&s->proxy, nullptr, nullptr);
	refcount_set(&s->refs, 1);
	me->futex.spare = s;
}

int futex_pi_try_acquire(u32 *uaddr, futex_bucket *b, futex_word_key *key,
			 futex_pi_owner_state **state_out, task_struct *t,
			 task_struct **exiting_out, bool set_waiters)
{
	// Returns 1 when the word now belongs to t, 0 when *state_out holds a referenced state to wait
	// on, and a negative error otherwise. With -EBUSY, *exiting_out also carries a task reference
	// for futex_wait_owner_exit(). The caller holds the bucket lock; t need not be the current
	// task, but a new state comes from the current task's spare.
	u32 tid = futex_task_tid(t);
	u32 uval, cur;
	if (futex_word_read_nofault(&uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_OWNER_MASK) == tid)
		return -EDEADLK;
	futex_waiter *top = futex_first_waiter(b, key);
	if (top)
		return attach_to_state(uaddr, uval, top->pi_state, state_out);
	// No owner and no waiter: the word is taken directly. A died bit survives, so the new owner
	// can see that the protected data may need recovery.
	if (!(uval & FUTEX_OWNER_MASK)) {
		u32 newval =
		    tid | (uval & FUTEX_OWNER_DIED) | (set_waiters ? FUTEX_WAITERS_BIT : 0);
		if (futex_word_cmpxchg_nofault(&cur, uaddr, uval, newval))
			return -EFAULT;
		if (cur != uval)
			return -EAGAIN;
		if (set_waiters) {
			unsigned long irq = arch_local_irq_save();
			*state_out = state_new_owned(t, key);
			arch_local_irq_restore(irq);
		}
		return 1;
	}
	// The waiters bit goes in before the owner is looked up, so that the owner's unlock has to
	// enter the kernel. The check that follows uses newval, since uval no longer matches the word.
	u32 newval = uval | FUTEX_WAITERS_BIT;
	if (futex_word_cmpxchg_nofault(&cur, uaddr, uval, newval))
		return -EFAULT;
	if (cur != uval)
		return -EAGAIN;
	return attach_to_owner(uaddr, newval, key, state_out, exiting_out);
}

void futex_wait_owner_exit(int result, task_struct *exiting)
{
	if (result != -EBUSY || !exiting)
		return;
	/* The exit clean-up holds the mutex until the owner is dead. */
	mutex_lock(&exiting->futex.exit_mutex);
	mutex_unlock(&exiting->futex.exit_mutex);
	task_put(exiting);
}

// Brings word and state back in line with whoever holds the proxy lock once a wait has ended.
// Returns 1 if the caller owns the futex, 0 if not, and a negative error on failure; the bucket
// lock is held on entry and return.
int futex_pi_owner_repair(u32 *uaddr, futex_waiter *w, bool locked)
{
	futex_pi_owner_state *s = w->pi_state;
	task_struct *me = get_current();
	pi_wait_guard g;
	pi_wait_lock(&g);
	int ret;
	if (locked) {
		ret = s->owner == me ? 1 : owner_rewrite(uaddr, w, me, &g);
	} else if (s->owner == me) {
		/* The state names the caller but another task holds the lock. */
		if (rt_mutex_proxy_trylock_locked(&s->proxy)) {
			ret = 1;
		} else {
			task_struct *holder = rt_mutex_owner(&s->proxy);
			// Without a holder there is nobody to name in the word, hence -EAGAIN.
			ret = holder ? owner_rewrite(uaddr, w, holder, &g) : -EAGAIN;
		}
	} else if (rt_mutex_owner(&s->proxy) == me) {
		WARN_ON_ONCE(1);
		ret = owner_rewrite(uaddr, w, me, &g);
	} else {
		ret = 0;
	}
	pi_wait_unlock(&g);
	return ret;
}

long futex_pi_lock(u32 *uaddr, u32 flags, ktime_t *abs_time, bool try_only)
{
	task_struct *me = get_current();
	futex_waiter w;
	futex_waiter_init(&w);
	int err = futex_pi_spare_refill();
	if (err)
		return err;
	hrtimer_sleep_waiter timer;
	hrtimer_sleep_waiter *sl = futex_sleeper_prepare(abs_time, &timer, flags, 0);
	rt_mutex_wait_node rt;
	rt_mutex_wait_node_init(&rt);
	long ret;
	futex_pi_owner_state *s;
	futex_bucket *b;
	for (;;) {
		ret = futex_key_derive(uaddr, flags, &w.key, 1);
		if (ret)
			goto out;
	relock:
		b = futex_bucket_of(&w.key);
		futex_bucket_lock_for(&w, b);
		s = nullptr;
		task_struct *exiting = nullptr;
		ret = futex_pi_try_acquire(uaddr, b, &w.key, &s, me, &exiting, false);
		if (!ret)
			break;
		futex_bucket_unlock(b);
		if (ret == 1) {
			ret = 0;
			goto out;
		}
		if (ret == -EFAULT) {
			ret = futex_word_fault_in(uaddr);
			if (ret)
				goto out;
			// A private key stays the same for the same address, so only the locking is repeated;
			// a shared key is derived again, as the mapping may have changed.
			if (!(flags & FUTEXF_SHARED))
				goto relock;
			continue;
		}
		if (ret == -EBUSY || ret == -EAGAIN) {
			futex_wait_owner_exit(int(ret), exiting);
			continue;
		}
		goto out;
	}
	/* Attached to the state: queue with it, then sleep on its proxy lock. */
	w.pi_state = s;
	futex_waiter_enqueue(&w, b, me);
	if (try_only) {
		ret = rt_mutex_proxy_trylock(&s->proxy) ? 0 : -EWOULDBLOCK;
	} else {
		pi_wait_guard g;
		pi_wait_lock(&g);
		// The wait lock is taken before the bucket lock goes, so an unlock cannot look at the
		// proxy lock between the waiter's queueing and its start on that lock.
		futex_bucket_unlock(b);
		DEFINE_WAKE_QUEUE(wakes);
		ret = rt_mutex_proxy_start_locked(&s->proxy, &rt, me, &wakes);
		// This extra count keeps pi_wait_unlock() from allowing preemption before the wakes have
		// run.
		preempt_disable();
		pi_wait_unlock(&g);
		futex_wakes_run(&wakes);
		if (ret == 1) {
			ret = 0;
		} else {
			if (!ret) {
				if (sl)
					hrtimer_sleeper_start_at_expiry(sl, HRTIMER_MODE_ABS);
				ret = rt_mutex_proxy_wait(&s->proxy, sl, &rt);
			}
			// A failed wait can race with a hand-over. A false result from the clean-up means the
			// lock arrived after all, and the timeout or signal is forgotten.
			if (ret && !rt_mutex_proxy_cleanup(&s->proxy, &rt))
				ret = 0;
		}
		futex_waiter_lock_bucket(&w);
	}
	{
		int fix = futex_pi_owner_repair(uaddr, &w, ret == 0);
		if (fix > 0)
			ret = 0;
		else if (fix < 0)
			ret = fix;
		futex_waiter_unlink(&w);
		w.pi_state = nullptr;
		futex_pi_state_drop(s);
		// The bucket is found through lock_ptr because the repair may have dropped and retaken the
		// lock.
		futex_bucket_unlock(futex_bucket_of_lock(w.lock_ptr));
	}
out:
	futex_sleeper_cancel(sl);
	return ret == -EINTR ? -ERESTARTNOINTR : ret;
}

long futex_pi_unlock(u32 *uaddr, u32 flags, u32 *uaddr2)
{
	task_struct *me = get_current();
	u32 tid = futex_task_tid(me);
	for (;;) {
		u32 uval;
		if (futex_word_read(&uval, uaddr))
			return -EFAULT;
		if ((uval & FUTEX_OWNER_MASK) != tid)
			return -EPERM;
		futex_word_key key;
		long ret = futex_key_derive(uaddr, flags, &key, 1);
		if (ret)
			return ret;
		futex_bucket *b = futex_bucket_of(&key);
		futex_buckets_lock(b, b);
		futex_waiter *top;
		pi_wait_guard g;
		futex_pi_owner_state *s = nullptr;
		task_struct *next = nullptr;
		for (;;) {
			top = futex_first_waiter(b, &key);
			if (!top)
				break;
			// All waiters of a PI word share its state, and that state must name the caller;
			// otherwise user space has changed the word behind the kernel's back.
			s = top->pi_state;
			if (!s || s->owner != me) {
				futex_buckets_unlock(b, b);
				return -EINVAL;
			}
			pi_wait_lock(&g);
			next = proxy_top_task(&s->proxy);
			if (next)
				break;
			/* A requeue-to-PI waiter being woken: it leaves the queue itself. */
			pi_wait_unlock(&g);
			futex_waiter_unlink(top);
		}
		if (top) {
			// Once the bucket lock is dropped the waiters may leave and drop their references, so
			// this one keeps the state alive through the hand-over.
			futex_pi_state_hold(s);
			futex_buckets_unlock(b, b);
			u32 cur;
			ret = futex_word_cmpxchg_nofault(&cur, uaddr, uval,
							 futex_task_tid(next) | FUTEX_WAITERS_BIT);
			// If only the flag bits changed, the caller still owns the word and tries again; a
			// different TID means the word was overwritten.
			if (!ret && cur != uval)
				ret = (cur & FUTEX_OWNER_MASK) == (uval & FUTEX_OWNER_MASK)
					  ? -EAGAIN
					  : -EINVAL;
			bool handed = false;
			DEFINE_WAKE_QUEUE(wakes);
			if (!ret) {
				// State and proxy lock change hands under one hold of the wait lock, and only
				// after the word names the next owner.
				futex_pi_state_set_owner(s, next);
				handed = rt_mutex_proxy_unlock_locked(&s->proxy, &wakes);
			}
			pi_wait_unlock(&g);
			if (handed)
				rt_mutex_after_unlock(&wakes);
			futex_pi_state_drop(s);
			if (ret == -EFAULT) {
				ret = futex_word_fault_in(uaddr);
				if (ret)
					return ret;
				continue;
			}
			if (ret == -EAGAIN)
				continue;
			if (ret)
				return ret;
		} else {
			u32 cur;
			// With no waiter queued the word simply becomes 0. The bucket lock is still held, so
			// no new waiter can queue unnoticed meanwhile.
			ret = futex_word_cmpxchg_nofault(&cur, uaddr, uval, 0);
			futex_buckets_unlock(b, b);
			if (ret == -EFAULT) {
				ret = futex_word_fault_in(uaddr);
				if (ret)
					return ret;
				continue;
			}
			if (cur != uval)
				return -EAGAIN;
		}
		if ((flags & FUTEXF_ROBUST_UNLOCK) && !futex_op_pending_clear(uaddr2, flags))
			return -EFAULT;
		return 0;
	}
}

void futex_pi_states_release(task_struct *t)
{
	list_head *head = &t->futex.pi_owned;
	for (;;) {
		unsigned long irq = arch_local_irq_save();
		if (list_empty(head)) {
			arch_local_irq_restore(irq);
			return;
		}
		auto *s = record_of(head->next, futex_pi_owner_state, owner_link);
		futex_word_key key = s->key;
		if (!refcount_inc_not_zero(&s->refs)) {
			/* Its last user is releasing it: let that finish. */
			arch_local_irq_restore(irq);
			continue;
		}
		// The bucket lock comes before the wait lock, so the list cannot stay protected while it
		// is taken. The reference keeps the state alive, and the list head is compared again
		// afterwards.
		arch_local_irq_restore(irq);
		futex_bucket *b = futex_bucket_of(&key);
		futex_buckets_lock(b, b);
		pi_wait_guard g;
		pi_wait_lock(&g);
		if (head->next != &s->owner_link) {
			pi_wait_unlock(&g);
			futex_buckets_unlock(b, b);
			futex_pi_state_drop(s);
			continue;
		}
		WARN_ON_ONCE(s->owner != t);
		list_del_init(&s->owner_link);
		// The cleared owner makes owner_rewrite() put the died bit in the word for the next
		// holder.
		s->owner = nullptr;
		pi_wait_unlock(&g);
		futex_buckets_unlock(b, b);
		/* The dead owner's proxy lock goes to its most urgent waiter. */
		rt_mutex_proxy_release(&s->proxy);
		futex_pi_state_drop(s);
	}
}

} // extern "C"
