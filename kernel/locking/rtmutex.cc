/*
 * Priority-inheritance mutexes. The owner word holds the owning task and
 * bit 0 while waiters exist; waiters sit in a tree ordered by priority,
 * and the first waiter of every lock a task owns sits in the owner's
 * top-waiter tree, whose first entry gives the boost. The chain walk
 * carries a boost (or its end) along owners that wait on further locks and
 * finds the cycles of a deadlock. Wake-ups go through a wake list run
 * after the wait lock is released.
 *
 * One processor: the wait lock is interrupts off with the preemption count
 * raised, and a task's wake-up lock is the interrupts-off state within it.
 */
#include <asm/irqflags.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/printk.h>
#include <norva/rtmutex.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/init.h>
#include <norva/sysctl.h>
#include <norva/task_create.h>

extern "C" {
// Bounds the number of owners one chain walk visits. The walk reads it afresh in each round, so a
// change through sysctl takes effect at once.
int max_lock_depth = 1024;
}

namespace
{

// A minimal walk stops as soon as no priority has to change. A full walk goes on without
// requeueing, to look for a cycle further along.
enum walk_mode { WALK_MINIMAL, WALK_FULL };

int depth_reported; /* max_lock_depth at the last report */

struct wait_guard {
	unsigned long flags;
};

inline void wait_lock(wait_guard *g)
{
	g->flags = arch_local_irq_save();
	preempt_count_add(1);
}

/* Restores interrupts, then drops the count: a preemption point. */
inline void wait_unlock(wait_guard *g)
{
	arch_local_irq_restore(g->flags);
	preempt_enable();
}

// Accepts null for callers that have no wake list, such as rt_mutex_proxy_wait.
inline void wakes_run(wake_queue *wakes)
{
	if (wakes && wakes->first != WAKE_QUEUE_TAIL)
		wake_queue_wake_all(wakes);
}

inline u32 task_word(task_struct *t)
{
	return u32(reinterpret_cast<uintptr_t>(t));
}

inline task_struct *owner_of(const rt_mutex *lock)
{
	u32 w = __atomic_load_n(&lock->owner_word, __ATOMIC_RELAXED);
	return reinterpret_cast<task_struct *>(uintptr_t(w & ~RT_MUTEX_HAS_WAITERS));
}

// 0 is a free lock and 1 is a lock with waiters but no owner, so only a word above 1 holds a task.
inline bool owned(const rt_mutex *lock)
{
	return __atomic_load_n(&lock->owner_word, __ATOMIC_RELAXED) > 1;
}

// With this bit set the fast compare-and-swap fails for the owner too, which forces its unlock
// through the wait lock.
inline void waiters_bit_set(rt_mutex *lock)
{
	__atomic_or_fetch(&lock->owner_word, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

inline bool has_waiters(const rt_mutex *lock)
{
	return !RB_EMPTY_ROOT(&lock->waiter_tree.root);
}

inline void waiters_bit_fix(rt_mutex *lock)
{
	if (!has_waiters(lock))
		__atomic_and_fetch(&lock->owner_word, ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

// Tasks with a priority number above 99 all get the same key, so 110 and 130 are equal here and
// neither can steal from the other.
inline void key_of(task_struct *t, wait_key *k)
{
	k->prio = t->prio > 99 ? PRIO_NICE_0 : t->prio;
	k->deadline = t->dl.deadline;
}

// The lower number goes first. Below zero equal numbers are told apart by deadline, and the signed
// difference keeps the order right when the clock wraps: 5 against 10 gives -5, so 5 is first.
inline bool key_before(const wait_key *a, const wait_key *b)
{
	if (a->prio < b->prio)
		return true;
	return a->prio < 0 && s64(a->deadline - b->deadline) < 0;
}

inline bool key_equal(const wait_key *a, const wait_key *b)
{
	return a->prio == b->prio && (a->prio >= 0 || a->deadline == b->deadline);
}

bool node_before(const rbtree_node *a, const rbtree_node *b)
{
	return key_before(record_of(a, wait_key, link), record_of(b, wait_key, link));
}

inline void tree_add(rbtree_root_cached *tree, wait_key *k)
{
	(void)rb_add_cached(&k->link, tree, node_before);
}

inline void tree_del(rbtree_root_cached *tree, wait_key *k)
{
	// A node that was never linked or is already out is skipped, so the error paths may call this
	// without knowing how far the queueing got.
	if (RB_EMPTY_NODE(&k->link))
		return;
	rb_erase_cached(&k->link, tree);
	RB_CLEAR_NODE(&k->link);
}

// A waiter carries two keys: lock_key links it into the lock's tree and owner_key into the
// owner's. Each lookup must go back through the matching one.
inline rt_mutex_wait_node *lock_first(const rt_mutex *lock)
{
	rbtree_node *n = rb_first_cached(&lock->waiter_tree);
	return n ? record_of(record_of(n, wait_key, link), rt_mutex_wait_node, lock_key) : nullptr;
}

inline rt_mutex_wait_node *task_first(const task_struct *t)
{
	rbtree_node *n = rb_first_cached(&t->top_waiters);
	return n ? record_of(record_of(n, wait_key, link), rt_mutex_wait_node, owner_key) : nullptr;
}

inline task_struct *task_donor(const task_struct *t)
{
	rt_mutex_wait_node *w = task_first(t);
	return w ? w->task : nullptr;
}

// To be called only while owner_key is out of the tree, as a key changed in place would break the
// order of the tree.
inline void owner_key_refresh(rt_mutex_wait_node *w)
{
	w->owner_key.prio = w->lock_key.prio;
	w->owner_key.deadline = w->lock_key.deadline;
}

// Returns 1 once t owns the lock. A null waiter means t is not queued on it. The waiters bit is
// set first and stays set on failure, so callers finish with waiters_bit_fix or leave a real
// waiter behind.
int rt_mutex_try_take(rt_mutex *lock, task_struct *t, rt_mutex_wait_node *waiter)
{
	waiters_bit_set(lock);
	if (owned(lock))
		return 0;
	rt_mutex_wait_node *first = lock_first(lock);
	if (waiter) {
		if (waiter != first && !key_before(&waiter->lock_key, &first->lock_key))
			return 0;
		// The new owner stops being a waiter before the next first waiter is looked up below.
		tree_del(&lock->waiter_tree, &waiter->lock_key);
	} else if (!first) {
		// Nobody waits, so the plain store also drops the bit set above.
		__atomic_store_n(&lock->owner_word, task_word(t), __ATOMIC_RELEASE);
		return 1;
	} else {
		wait_key k;
		key_of(t, &k);
		if (!key_before(&k, &first->lock_key))
			return 0; /* a steal needs a strictly higher priority */
	}
	unsigned long irq = arch_local_irq_save();
	t->pi_waiting_on = nullptr;
	first = lock_first(lock);
	if (first) {
		owner_key_refresh(first);
		// The remaining first waiter now waits for t and has to count towards its boost. Without
		// this, t could hold the lock at a priority below that of its waiter.
		tree_add(&t->top_waiters, &first->owner_key);
	}
	arch_local_irq_restore(irq);
	__atomic_exchange_n(&lock->owner_word, task_word(t) | (first ? RT_MUTEX_HAS_WAITERS : 0),
			    __ATOMIC_ACQUIRE);
	if (first)
		sched_pi_setprio(t, task_donor(t));
	return 1;
}

int rt_mutex_chain_walk(task_struct *t, walk_mode mode, rt_mutex *orig_lock, rt_mutex *next_lock,
			rt_mutex_wait_node *orig_waiter, task_struct *top_task);

// Returns 0 with the waiter queued, or -EDEADLK. After an error the caller has to call
// rt_mutex_drop_waiter, whether the waiter was linked or not. The wait lock may be released and
// retaken on the way.
int rt_mutex_block_on(rt_mutex *lock, rt_mutex_wait_node *waiter, task_struct *t, walk_mode mode,
		      wake_queue *wakes, wait_guard *g)
{
	task_struct *owner = owner_of(lock);
	if (owner == t)
		return -EDEADLK;
	unsigned long irq = arch_local_irq_save();
	waiter->task = t;
	waiter->lock = lock;
	key_of(t, &waiter->lock_key);
	key_of(t, &waiter->owner_key);
	rt_mutex_wait_node *top = lock_first(lock);
	tree_add(&lock->waiter_tree, &waiter->lock_key);
	t->pi_waiting_on = waiter;
	arch_local_irq_restore(irq);
	// The lock was released to its first waiter and not taken yet, so there is no one to boost.
	if (!owner)
		return 0;
	bool walk = false;
	irq = arch_local_irq_save();
	if (waiter == lock_first(lock)) {
		// Only the first waiter of each lock sits in the owner's tree, so the former first has to
		// leave when this one takes its place.
		if (top)
			tree_del(&owner->top_waiters, &top->owner_key);
		tree_add(&owner->top_waiters, &waiter->owner_key);
		sched_pi_setprio(owner, task_donor(owner));
		// The owner's new priority matters further along only if the owner is itself waiting on a
		// lock.
		walk = owner->pi_waiting_on != nullptr;
	} else if (mode == WALK_FULL) {
		walk = true;
	}
	rt_mutex *next = owner->pi_waiting_on ? owner->pi_waiting_on->lock : nullptr;
	arch_local_irq_restore(irq);
	if (!walk || !next)
		return 0;
	// The reference keeps the owner alive while the wait lock is open; the chain walk drops it on
	// every way out.
	task_get(owner);
	wait_unlock(g);
	wakes_run(wakes);
	int ret = rt_mutex_chain_walk(owner, mode, lock, next, waiter, t);
	wait_lock(g);
	return ret;
}

// Each round handles one blocked task t and the lock it waits on, then moves to that lock's owner.
// The caller passes a reference to t. The wait lock is opened between rounds, so each round first
// checks that what the last one saw still holds.
int rt_mutex_chain_walk(task_struct *t, walk_mode mode, rt_mutex *orig_lock, rt_mutex *next_lock,
			rt_mutex_wait_node *orig_waiter, task_struct *top_task)
{
	int depth = 0;
	rt_mutex_wait_node *top_waiter = orig_waiter;
	for (;;) {
		bool requeue = true;
		if (++depth > load_once(max_lock_depth)) {
			int limit = load_once(max_lock_depth);
			// Reported once per limit value, so a repeated deadlock does not flood the log.
			if (limit != depth_reported) {
				depth_reported = limit;
				_printk(KERN_WARNING
					"Maximum lock depth %d reached task: %s (%d)\n",
					limit, top_task->comm, top_task->pid);
			}
			task_put(t);
			return -EDEADLK;
		}
		wait_guard task_lock;
		wait_lock(&task_lock);
		rt_mutex_wait_node *waiter = t->pi_waiting_on;
		wait_key now;
		key_of(t, &now);
		// The chain has changed since the last look: t no longer waits, the lock that started the
		// walk has no owner, or t waits on another lock.
		bool done =
		    !waiter || (orig_waiter && !owned(orig_lock)) || waiter->lock != next_lock;
		if (!done && top_waiter) {
			if (RB_EMPTY_ROOT(&t->top_waiters.root)) {
				done = true;
			} else if (task_first(t) != top_waiter) {
				// The waiter that led here is not the strongest one of t, so it does not decide
				// the priority of t. A full walk goes on from here only to find cycles.
				if (mode == WALK_MINIMAL)
					done = true;
				requeue = false;
			}
		}
		// The waiter is queued with the current priority already, so its place in the tree is
		// right.
		if (!done && key_equal(&waiter->lock_key, &now)) {
			if (mode == WALK_MINIMAL)
				done = true;
			requeue = false;
		}
		if (done) {
			wait_unlock(&task_lock);
			task_put(t);
			return 0;
		}
		rt_mutex *lock = waiter->lock;
		// The walk has come back to its start. If A holds L1 and waits on L2, and B holds L2 and
		// asks for L1, the walk starts at A, finds that B owns L2, and B is top_task.
		if (lock == orig_lock || owner_of(lock) == top_task) {
			wait_unlock(&task_lock);
			task_put(t);
			return -EDEADLK;
		}
		if (!requeue) {
			task_put(t);
			task_struct *owner = owner_of(lock);
			if (!owner) {
				wait_unlock(&task_lock);
				return 0;
			}
			t = owner;
			task_get(t);
			// Noted under the wait lock and compared with waiter->lock in the next round, which
			// shows whether the owner has moved on meanwhile.
			next_lock = t->pi_waiting_on ? t->pi_waiting_on->lock : nullptr;
			top_waiter = lock_first(lock);
			wait_unlock(&task_lock);
			if (!next_lock) {
				task_put(t);
				return 0;
			}
			continue;
		}
		rt_mutex_wait_node *old_first = lock_first(lock);
		// The waiter comes out before its key changes and goes back in afterwards; the tree cannot
		// reorder a linked node.
		tree_del(&lock->waiter_tree, &waiter->lock_key);
		waiter->lock_key.prio = now.prio;
		waiter->lock_key.deadline = now.deadline;
		tree_add(&lock->waiter_tree, &waiter->lock_key);
		task_put(t);
		task_struct *owner = owner_of(lock);
		if (!owner) {
			// Without an owner there is no one to boost. A new first waiter is woken, since it is
			// now the one that may take the lock.
			rt_mutex_wait_node *first = lock_first(lock);
			if (first != old_first)
				(void)sched_wake_up_state(first->task, first->wake_mask);
			wait_unlock(&task_lock);
			return 0;
		}
		t = owner;
		task_get(t);
		rt_mutex_wait_node *first = lock_first(lock);
		// Say the lock has waiters at 20 and 30, and the one at 30 is raised to 10. The waiter at
		// 20 leaves the owner's tree, the one now at 10 enters, and the owner's boost is worked
		// out again.
		if (waiter == first) {
			tree_del(&t->top_waiters, &old_first->owner_key);
			owner_key_refresh(waiter);
			tree_add(&t->top_waiters, &waiter->owner_key);
			sched_pi_setprio(t, task_donor(t));
		} else if (old_first == waiter) {
			tree_del(&t->top_waiters, &waiter->owner_key);
			owner_key_refresh(first);
			tree_add(&t->top_waiters, &first->owner_key);
			sched_pi_setprio(t, task_donor(t));
		}
		next_lock = t->pi_waiting_on ? t->pi_waiting_on->lock : nullptr;
		top_waiter = first;
		wait_unlock(&task_lock);
		if (!next_lock || (mode == WALK_MINIMAL && waiter != top_waiter)) {
			task_put(t);
			return 0;
		}
	}
}

// Undoes rt_mutex_block_on for a waiter that gives up, even one that was never linked. The wait
// lock is opened if the owner is itself blocked, so callers must not rely on earlier reads of the
// lock.
void rt_mutex_drop_waiter(rt_mutex *lock, rt_mutex_wait_node *waiter, wait_guard *g)
{
	bool was_first = waiter == lock_first(lock);
	task_struct *owner = owner_of(lock);
	unsigned long irq = arch_local_irq_save();
	tree_del(&lock->waiter_tree, &waiter->lock_key);
	if (waiter->task)
		waiter->task->pi_waiting_on = nullptr;
	arch_local_irq_restore(irq);
	// Only the first waiter is in the owner's tree, so the removal of another one changes no
	// boost.
	if (!owner || !was_first)
		return;
	irq = arch_local_irq_save();
	tree_del(&owner->top_waiters, &waiter->owner_key);
	rt_mutex_wait_node *first = lock_first(lock);
	if (first)
		tree_add(&owner->top_waiters, &first->owner_key);
	sched_pi_setprio(owner, task_donor(owner));
	rt_mutex *next = owner->pi_waiting_on ? owner->pi_waiting_on->lock : nullptr;
	arch_local_irq_restore(irq);
	if (!next)
		return;
	task_get(owner);
	wait_unlock(g);
	(void)rt_mutex_chain_walk(owner, WALK_MINIMAL, lock, next, nullptr, waiter->task);
	wait_lock(g);
}

// Needs at least one waiter. The lock is left without an owner but with the waiters bit, so the
// fast path cannot take it and the woken waiter has to claim it. Until then a task of strictly
// higher priority may still steal it.
void rt_mutex_hand_to_top_waiter(wake_queue *wakes, rt_mutex *lock)
{
	task_struct *self = current;
	rt_mutex_wait_node *first = lock_first(lock);
	unsigned long irq = arch_local_irq_save();
	tree_del(&self->top_waiters, &first->owner_key);
	sched_pi_setprio(self, task_donor(self));
	arch_local_irq_restore(irq);
	__atomic_store_n(&lock->owner_word, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELEASE);
	// This task has just lost its boost. If it were preempted before the wake-up ran, the waiter
	// would have to wait for it at the lower priority.
	preempt_disable(); /* held until the woken waiter has been queued */
	wake_queue_add(wakes, first->task);
}

int rt_mutex_wait_loop(rt_mutex *lock, u32 state, hrtimer_sleep_waiter *timeout,
		       rt_mutex_wait_node *waiter, wake_queue *wakes, wait_guard *g)
{
	task_struct *self = current;
	int ret = 0;
	// The lock is tried before the timeout and the signals are looked at, so a waiter that can
	// have it gets it even when its time is up.
	while (!rt_mutex_try_take(lock, self, waiter)) {
		if (timeout && !load_once(timeout->task)) {
			ret = -ETIMEDOUT;
			break;
		}
		if ((state & TASK_INTERRUPTIBLE) && signal_pending_check(self)) {
			ret = -EINTR;
			break;
		}
		if ((state & TASK_WAKEKILL) && signal_fatal_pending(self)) {
			ret = -EINTR;
			break;
		}
		wait_unlock(g);
		wakes_run(wakes);
		sched_rtmutex_schedule();
		wait_lock(g);
		// The state is set before the next try, so a release between that try and the sleep is not
		// missed.
		store_once(self->run_state, state);
	}
	store_once(self->run_state, u32(TASK_RUNNING));
	return ret;
}

int rt_mutex_lock_slow(rt_mutex *lock, u32 state)
{
	task_struct *self = current;
	DEFINE_WAKE_QUEUE(wakes);
	sched_rtmutex_before_sleep();
	wait_guard g;
	wait_lock(&g);
	rt_mutex_wait_node waiter;
	rt_mutex_wait_node_init(&waiter);
	int ret = 0;
	if (!rt_mutex_try_take(lock, self, nullptr)) {
		store_once(self->run_state, state);
		// The task state is already set here, and a wake-up during the chain walk only makes the
		// loop try again.
		ret = rt_mutex_block_on(lock, &waiter, self, WALK_MINIMAL, &wakes, &g);
		if (!ret)
			ret = rt_mutex_wait_loop(lock, state, nullptr, &waiter, &wakes, &g);
		if (ret) {
			store_once(self->run_state, u32(TASK_RUNNING));
			rt_mutex_drop_waiter(lock, &waiter, &g);
		}
	}
	// Each try sets the waiters bit, so it has to go again when nobody is left in the tree;
	// otherwise the next unlock would take the slow path for nothing.
	waiters_bit_fix(lock);
	wait_unlock(&g);
	wakes_run(&wakes);
	sched_rtmutex_after_sleep();
	return ret;
}

inline bool fast_cas(rt_mutex *lock, u32 from, u32 to)
{
	return __atomic_compare_exchange_n(&lock->owner_word, &from, to, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

/* With the wait lock held: take a free lock, then drop a stale waiters bit. */
[[nodiscard]] int rt_mutex_trylock_locked(rt_mutex *lock)
{
	int ret = rt_mutex_try_take(lock, current, nullptr);
	waiters_bit_fix(lock);
	return ret;
}

/* An owned lock fails without the wait lock. */
[[nodiscard]] int rt_mutex_trylock_slow(rt_mutex *lock)
{
	if (owned(lock))
		return 0;
	wait_guard g;
	wait_lock(&g);
	int ret = rt_mutex_trylock_locked(lock);
	wait_unlock(&g);
	return ret;
}

/*
 * An unlock with waiters (or a waiters bit left over), out of line: the
 * fast path then keeps no saved registers for it.
 */
__noinline void rt_mutex_unlock_slow(rt_mutex *lock)
{
	task_struct *self = current;
	DEFINE_WAKE_QUEUE(wakes);
	for (;;) {
		wait_guard g;
		wait_lock(&g);
		if (has_waiters(lock)) {
			rt_mutex_hand_to_top_waiter(&wakes, lock);
			wait_unlock(&g);
			wakes_run(&wakes);
			preempt_enable();
			return;
		}
		// The bit is cleared under the wait lock but the word is released after it. A waiter that
		// queues in between sets the bit again, the swap fails, and the next round hands the lock
		// over.
		__atomic_and_fetch(&lock->owner_word, ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
		wait_unlock(&g);
		if (fast_cas(lock, task_word(self), 0))
			return;
	}
}

/* A deadlocked uninterruptible lock: the task stays blocked, as it would in a real cycle. */
[[noreturn]] void block_forever(void)
{
	for (;;) {
		store_once(current->run_state, u32(TASK_UNINTERRUPTIBLE));
		schedule();
	}
}

} // namespace

extern "C" {

void rt_mutex_wait_node_init(rt_mutex_wait_node *waiter)
{
	RB_CLEAR_NODE(&waiter->lock_key.link);
	RB_CLEAR_NODE(&waiter->owner_key.link);
	waiter->task = nullptr;
	waiter->lock = nullptr;
	waiter->wake_mask = TASK_NORMAL;
}

void rt_mutex_setup(rt_mutex *lock, const char *, void *)
{
	lock->waiter_tree = RB_ROOT_CACHED;
	lock->owner_word = 0;
}

void rt_mutex_lock(rt_mutex *lock)
{
	if (likely(fast_cas(lock, 0, task_word(current))))
		return;
	// There is no way to report an error to the caller here, so a deadlock must not return as if
	// the lock were held.
	if (rt_mutex_lock_slow(lock, TASK_UNINTERRUPTIBLE)) {
		/* A deadlock: never return without the lock. */
		WARN_ON_ONCE(1);
		block_forever();
	}
}

int rt_mutex_lock_interruptible(rt_mutex *lock)
{
	if (likely(fast_cas(lock, 0, task_word(current))))
		return 0;
	return rt_mutex_lock_slow(lock, TASK_INTERRUPTIBLE);
}

int rt_mutex_lock_killable(rt_mutex *lock)
{
	if (likely(fast_cas(lock, 0, task_word(current))))
		return 0;
	return rt_mutex_lock_slow(lock, TASK_KILLABLE);
}

int rt_mutex_trylock(rt_mutex *lock)
{
	if (likely(fast_cas(lock, 0, task_word(current))))
		return 1;
	return rt_mutex_trylock_slow(lock);
}

int rt_mutex_proxy_trylock(rt_mutex *lock)
{
	return rt_mutex_trylock_slow(lock);
}

int rt_mutex_proxy_trylock_locked(rt_mutex *lock)
{
	return rt_mutex_trylock_locked(lock);
}

void rt_mutex_unlock(rt_mutex *lock)
{
	if (unlikely(!fast_cas(lock, task_word(current), 0)))
		rt_mutex_unlock_slow(lock);
}

// Also true for a lock that was released to its first waiter and not yet claimed, where
// rt_mutex_owner gives null.
bool rt_mutex_is_locked(const rt_mutex *lock)
{
	return __atomic_load_n(&lock->owner_word, __ATOMIC_RELAXED) != 0;
}

task_struct *rt_mutex_owner(const rt_mutex *lock)
{
	return owner_of(lock);
}

// The second half of a hand-over: runs the wake-ups and then gives back the preemption count
// raised by rt_mutex_hand_to_top_waiter.
void rt_mutex_after_unlock(wake_queue *wakes)
{
	wakes_run(wakes);
	preempt_enable();
}

// The lower number wins: a first waiter at 10 turns a priority of 50 into 10, while one at 60
// leaves it at 50.
int rt_mutex_top_waiter_prio(task_struct *t, int prio)
{
	task_struct *donor = task_donor(t);
	return donor && donor->prio < prio ? donor->prio : prio;
}

task_struct *rt_mutex_top_waiter_task(task_struct *t)
{
	return task_donor(t);
}

// For a blocked task whose priority has changed: its place in the waiter tree is out of date and
// the walk renews it. Nothing is done when the key still matches.
void rt_mutex_pi_adjust(task_struct *t)
{
	unsigned long irq = arch_local_irq_save();
	rt_mutex_wait_node *w = t->pi_waiting_on;
	wait_key now;
	key_of(t, &now);
	if (!w || key_equal(&w->lock_key, &now)) {
		arch_local_irq_restore(irq);
		return;
	}
	rt_mutex *next = w->lock;
	arch_local_irq_restore(irq);
	task_get(t);
	(void)rt_mutex_chain_walk(t, WALK_MINIMAL, nullptr, next, nullptr, t);
}

// Makes the lock owned from the start by a task that never called a lock function.
void rt_mutex_proxy_init(rt_mutex *lock, task_struct *owner)
{
	rt_mutex_setup(lock, nullptr, nullptr);
	lock->owner_word = task_word(owner);
}

void rt_mutex_proxy_clear_owner(rt_mutex *lock)
{
	lock->owner_word = has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0;
}

// Queues t on behalf of the caller, which holds the wait lock. Returns 1 when t got the lock at
// once, 0 when it is queued, or a negative error.
int rt_mutex_proxy_start_locked(rt_mutex *lock, rt_mutex_wait_node *waiter, task_struct *t,
				wake_queue *wakes)
{
	if (rt_mutex_try_take(lock, t, nullptr))
		return 1;
	/* The wait lock is held by the caller: a walk releases and retakes it. */
	wait_guard g = {arch_local_save_flags()};
	int ret = rt_mutex_block_on(lock, waiter, t, WALK_FULL, wakes, &g);
	// The owner may have released the lock during the walk, so the deadlock is gone. The waiter
	// stays queued and can take the lock itself.
	if (ret && !owned(lock))
		ret = 0;
	return ret;
}

int rt_mutex_proxy_start(rt_mutex *lock, rt_mutex_wait_node *waiter, task_struct *t)
{
	DEFINE_WAKE_QUEUE(wakes);
	wait_guard g;
	wait_lock(&g);
	int ret = rt_mutex_proxy_start_locked(lock, waiter, t, &wakes);
	if (ret < 0)
		rt_mutex_drop_waiter(lock, waiter, &g);
	preempt_disable();
	wait_unlock(&g);
	wakes_run(&wakes);
	preempt_enable();
	return ret;
}

// On an error the waiter is left queued, so the caller has to go on to rt_mutex_proxy_cleanup.
int rt_mutex_proxy_wait(rt_mutex *lock, hrtimer_sleep_waiter *timeout, rt_mutex_wait_node *waiter)
{
	wait_guard g;
	wait_lock(&g);
	store_once(current->run_state, u32(TASK_INTERRUPTIBLE));
	int ret = rt_mutex_wait_loop(lock, TASK_INTERRUPTIBLE, timeout, waiter, nullptr, &g);
	waiters_bit_fix(lock);
	wait_unlock(&g);
	return ret;
}

// Returns false when the caller owns the lock after all, because it was released to this waiter
// after the wait had ended. The caller then has to keep or unlock it.
bool rt_mutex_proxy_cleanup(rt_mutex *lock, rt_mutex_wait_node *waiter)
{
	wait_guard g;
	wait_lock(&g);
	(void)rt_mutex_try_take(lock, current, waiter);
	bool removed = false;
	if (owner_of(lock) != current) {
		rt_mutex_drop_waiter(lock, waiter, &g);
		removed = true;
	}
	waiters_bit_fix(lock);
	wait_unlock(&g);
	return removed;
}

// True obliges the caller to run rt_mutex_after_unlock once the wait lock is released, since
// preemption stays off until then.
bool rt_mutex_proxy_unlock_locked(rt_mutex *lock, wake_queue *wakes)
{
	if (has_waiters(lock)) {
		rt_mutex_hand_to_top_waiter(wakes, lock);
		return true;
	}
	lock->owner_word = 0;
	return false;
}

void rt_mutex_proxy_release(rt_mutex *lock)
{
	DEFINE_WAKE_QUEUE(wakes);
	wait_guard g;
	wait_lock(&g);
	bool handed = rt_mutex_proxy_unlock_locked(lock, &wakes);
	wait_unlock(&g);
	if (handed)
		rt_mutex_after_unlock(&wakes);
}

// The 0644 mode lets everyone read the limit but only the owner write it.
const sysctl_table_entry rtmutex_sysctl_table[1] = {
    {"max_lock_depth", &max_lock_depth, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
     nullptr},
};

} // extern "C"

SYSCTL_TABLE_LATE(rtmutex_sysctls_init, "kernel", rtmutex_sysctl_table, 1);
