/*
 * Mutexes. The owner word holds the owner's task address and three flags
 * (waiters, hand-over requested, handed over and not picked up yet); it
 * changes only by compare-and-swap or atomic and/or. The waiter list and
 * the hand-over decision are serialised by the wait lock, and other tasks
 * are woken only after it is released.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/sched.h>

namespace
{

// The address has to fit in 32 bits and leave the flag bits clear, since both share one word.
inline u32 task_word(task_struct *t)
{
	return u32(reinterpret_cast<uintptr_t>(t));
}

inline task_struct *word_task(u32 word)
{
	return reinterpret_cast<task_struct *>(uintptr_t(word & ~MUTEX_FLAGS));
}

inline u32 owner_read(const mutex *lock)
{
	return __atomic_load_n(&lock->owner_word, __ATOMIC_RELAXED);
}

// On failure the current word is stored in *old, so the callers' loops decide afresh without
// another read.
inline bool owner_cas(mutex *lock, u32 *old, u32 val)
{
	return __atomic_compare_exchange_n(&lock->owner_word, old, val, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

/* None when the current task now owns the lock, else the owner. */
task_struct *mutex_try_acquire(mutex *lock, bool handoff)
{
	task_struct *self = current;
	u32 old = owner_read(lock);
	for (;;) {
		task_struct *owner = word_task(old);
		u32 flags = old & MUTEX_FLAGS;
		u32 val;
		bool takes = true;
		if (!owner) {
			// The flags stay in the word: tasks may still be queued, and losing the waiters flag
			// would let the next unlock skip them.
			val = task_word(self) | flags;
		} else if (flags & MUTEX_PICKUP) {
			// A handed-over lock already names its new owner. Only that task may clear the pick-up
			// flag; for others the lock is simply taken.
			if (owner != self)
				return owner;
			val = old & ~MUTEX_PICKUP;
		} else {
			// A task that already owns the lock also ends up here and is refused, so the lock does
			// not nest.
			if (!handoff || (flags & MUTEX_HANDOFF))
				return owner;
			val = old | MUTEX_HANDOFF;
			// This swap only leaves the request in the word. The lock is still the owner's, and
			// the caller has to go on waiting.
			takes = false;
		}
		if (owner_cas(lock, &old, val))
			return takes ? nullptr : owner;
	}
}

void waiter_add(mutex *lock, mutex_wait_node *node)
{
	if (lock_wait_append(&lock->waiter_head, &node->link))
		__atomic_fetch_or(&lock->owner_word, MUTEX_WAITERS, __ATOMIC_RELAXED);
}

void waiter_remove(mutex *lock, mutex_wait_node *node)
{
	// All three flags go, not just the waiters flag, so a hand-over request by a waiter that gave
	// up does not outlive the queue. The word is then the bare owner again and the fast unlock
	// works.
	if (lock_wait_remove(&lock->waiter_head, &node->link))
		__atomic_fetch_and(&lock->owner_word, ~MUTEX_FLAGS, __ATOMIC_RELAXED);
}

void set_waiting(task_struct *self, mutex *lock, unsigned state)
{
	WARN_ON_ONCE(self->lock_waited_on && self->lock_waited_on != lock);
	self->lock_waited_on = lock;
	store_once(self->run_state, u32(state));
}

SCHED_TEXT int mutex_lock_slow(mutex *lock, unsigned state) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *self = current;
	preempt_disable();
	if (!mutex_try_acquire(lock, false)) {
		preempt_enable();
		return 0;
	}
	spin_lock_irq(&lock->wait_lock);
	mutex_wait_node node = {{nullptr, nullptr}, self, nullptr};
	bool queued = false;
	// Tried again under the wait lock: an unlock since the first try saw no waiter to wake, and
	// sleeping now would miss it.
	if (mutex_try_acquire(lock, false)) {
		waiter_add(lock, &node);
		queued = true;
		set_waiting(self, lock, state);
		while (mutex_try_acquire(lock, false)) {
			// Reached only after a failed try under the wait lock, which hand-overs also need. A
			// lock already handed to this task is therefore taken and not lost to the signal.
			if (signal_ends_sleep(self, state)) {
				self->lock_waited_on = nullptr;
				store_once(self->run_state, u32(TASK_RUNNING));
				waiter_remove(lock, &node);
				spin_unlock_irq(&lock->wait_lock);
				preempt_enable();
				return -EINTR;
			}
			spin_unlock_irq(&lock->wait_lock);
			schedule_preempt_disabled_step();
			// Only the first in line may ask for the hand-over, since the unlock gives the lock to
			// the head of the queue.
			bool first = lock->waiter_head == &node.link;
			set_waiting(self, lock, state);
			if (!mutex_try_acquire(lock, first))
				goto acquired_unlocked;
			spin_lock_irq(&lock->wait_lock);
			// Set a second time because an unlock before the wait lock was taken may have cleared
			// lock_waited_on and woken this task.
			set_waiting(self, lock, state);
		}
		goto acquired;
	acquired_unlocked:
		// The lock was won without the wait lock, but the node is on this stack and must be
		// unlinked under it before returning.
		spin_lock_irq(&lock->wait_lock);
	}
acquired:
	WARN_ON_ONCE(self->lock_waited_on && self->lock_waited_on != lock);
	self->lock_waited_on = nullptr;
	store_once(self->run_state, u32(TASK_RUNNING));
	if (queued)
		waiter_remove(lock, &node);
	spin_unlock_irq(&lock->wait_lock);
	preempt_enable();
	return 0;
}

/* Out of line, so that the unlock's fast path keeps no frame for it. */
__noinline __cold void mutex_unlock_slow(mutex *lock) NO_THREAD_SAFETY_ANALYSIS
{
	preempt_disable();
	u32 old = owner_read(lock);
	while (!(old & MUTEX_HANDOFF)) {
		// Without a request the lock becomes free at once and only the flags stay, so a running
		// task may take it before the woken waiter does.
		if (owner_cas(lock, &old, old & MUTEX_FLAGS)) {
			if (!(old & MUTEX_WAITERS)) {
				preempt_enable();
				return;
			}
			break;
		}
	}
	spin_lock_irq(&lock->wait_lock);
	task_struct *next = nullptr;
	if (lock->waiter_head) {
		// The node lives on the waiter's stack. It can be read here because the waiter needs the
		// wait lock to unlink it and return.
		next = record_of(lock->waiter_head, mutex_wait_node, link)->task;
		next->lock_waited_on = nullptr;
	}
	if (old & MUTEX_HANDOFF) {
		u32 cur = owner_read(lock);
		// The owner changes straight from this task to the next one, so the lock is at no time
		// free for a third. If the waiters have all given up, the lock is just released.
		u32 val = next ? task_word(next) | (cur & MUTEX_WAITERS) | MUTEX_PICKUP
			       : (cur & MUTEX_WAITERS);
		while (!owner_cas(lock, &cur, val))
			val = next ? task_word(next) | (cur & MUTEX_WAITERS) | MUTEX_PICKUP
				   : (cur & MUTEX_WAITERS);
	}
	spin_unlock_irq(&lock->wait_lock);
	if (next)
		wake_up_process(next);
	preempt_enable();
}

inline bool fast_lock(mutex *lock)
{
	// Expects a word of zero, so a free lock with any flag left goes to the slow path, which keeps
	// the flags.
	u32 expected = 0;
	return owner_cas(lock, &expected, task_word(current));
}

} // namespace

extern "C" {

void mutex_init_generic(mutex *lock)
{
	lock->owner_word = 0;
	lock->waiter_head = nullptr;
}

void mutex_lock(mutex *lock) NO_THREAD_SAFETY_ANALYSIS
{
	if (!fast_lock(lock))
		(void)mutex_lock_slow(lock, TASK_UNINTERRUPTIBLE);
}

int mutex_lock_interruptible(mutex *lock) NO_THREAD_SAFETY_ANALYSIS
{
	return fast_lock(lock) ? 0 : mutex_lock_slow(lock, TASK_INTERRUPTIBLE);
}

int mutex_lock_killable(mutex *lock) NO_THREAD_SAFETY_ANALYSIS
{
	return fast_lock(lock) ? 0 : mutex_lock_slow(lock, TASK_KILLABLE);
}

void mutex_lock_iowait(mutex *lock) NO_THREAD_SAFETY_ANALYSIS
{
	int old = sched_iowait_begin();
	mutex_lock(lock);
	sched_iowait_end(old);
}

int mutex_trylock(mutex *lock) NO_THREAD_SAFETY_ANALYSIS
{
	return !mutex_try_acquire(lock, false);
}

void mutex_unlock(mutex *lock) NO_THREAD_SAFETY_ANALYSIS
{
	u32 expected = task_word(current);
	// Matches only the bare owner word; any flag means a waiter to look after and leads to the
	// slow path.
	if (!__atomic_compare_exchange_n(&lock->owner_word, &expected, 0, false, __ATOMIC_RELEASE,
					 __ATOMIC_RELAXED))
		mutex_unlock_slow(lock);
}

// A lock handed over but not yet picked up counts as locked, since its owner is already in the
// word.
bool mutex_is_locked(const mutex *lock)
{
	return (owner_read(lock) & ~MUTEX_FLAGS) != 0;
}

} // extern "C"
