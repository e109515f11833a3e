/*
 * Reader-writer semaphores. The count and owner words change only by
 * atomic operations, the waiter list under the wait lock (interrupts and
 * preemption off). Grants happen under the wait lock: a reader's node has
 * its task cleared, a writer is woken to compete; the woken tasks run only
 * after the lock is released. A writer waiting 4 jiffies (a real-time one
 * at once) asks for the hand-over, which keeps everyone else out.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/rwsem.h>
#include <norva/sched.h>

namespace
{

// time_after is strict: a task queued at jiffy 100 gets a limit of 104 and first counts as overdue
// at 105.
constexpr unsigned long RWSEM_HANDOFF_JIFFIES = 4;

enum class waiter_kind { writer, reader };
/* Whom a grant may wake. */
enum class grant_how { any, readers, read_owned };

// Lives on the sleeping task's stack, so it must be off the waiter list before the slow path
// returns. Its fields are shared with grantors under the wait lock.
struct rwsem_wait_node {
	lock_wait_link link;
	task_struct *task; /* cleared: the lock was granted to this reader */
	waiter_kind kind;
	unsigned long handoff_after;
	// Set on the head of the list when the hand-over is requested; writer_try then turns away
	// writers that are not the head.
	u8 handoff_marked;
};

inline rwsem_wait_node *node_of(lock_wait_link *l)
{
	return l ? record_of(l, rwsem_wait_node, link) : nullptr;
}

inline u32 count_read(const rwsem *sem)
{
	return __atomic_load_n(&sem->count_word, __ATOMIC_RELAXED);
}

// Returns the new value, so callers that need the old one subtract delta again. Negative deltas
// work because u32 arithmetic wraps.
inline u32 count_add(rwsem *sem, u32 delta)
{
	return __atomic_add_fetch(&sem->count_word, delta, __ATOMIC_ACQ_REL);
}

inline u32 task_word(task_struct *t)
{
	return u32(reinterpret_cast<uintptr_t>(t));
}

// The task recorded is merely the latest reader marked. up_read leaves the word alone, so the
// readers bit can outlive the last reader and must be read together with the count.
void mark_reader_owned(rwsem *sem, task_struct *t)
{
	u32 keep = load_once(sem->owner_word) & RWSEM_OWNER_NO_SPIN;
	store_once(sem->owner_word, task_word(t) | RWSEM_OWNER_READERS | keep);
}

bool reader_owned(const rwsem *sem)
{
	return load_once(sem->owner_word) & RWSEM_OWNER_READERS;
}

// Needs a non-empty list, as the head is used unchecked. With read_owned the caller already holds
// a reader unit that keeps writers out; otherwise a temporary unit, the bias, does this.
void grant_waiters(rwsem *sem, grant_how how, wake_queue *wake) REQUIRES(sem->wait_lock)
{
	rwsem_wait_node *first = node_of(sem->waiter_head);
	if (first->kind == waiter_kind::writer) {
		// The writer gets no lock here and stays queued; it takes the count itself in writer_try.
		// The other modes leave it asleep because readers hold the lock.
		if (how == grant_how::any)
			wake_queue_add(wake, first->task);
		return;
	}
	// The reader units have reached the sign bit, so no more are added.
	if (s32(count_read(sem)) < 0)
		return;
	u32 bias_added = 0;
	if (how != grant_how::read_owned) {
		bias_added = RWSEM_READER_UNIT;
		u32 old = count_add(sem, RWSEM_READER_UNIT) - RWSEM_READER_UNIT;
		if (old & RWSEM_WRITER) {
			// A writer got in first, so the bias is taken back. The same atomic step can request
			// the hand-over for an overdue reader at the head.
			u32 undo = -RWSEM_READER_UNIT;
			if (!(old & RWSEM_HANDOFF) && time_after(jiffies, first->handoff_after)) {
				undo += RWSEM_HANDOFF;
				first->handoff_marked = 1;
			}
			count_add(sem, undo);
			return;
		}
		mark_reader_owned(sem, first->task);
	}

	/* Every waiting reader, in order, at most 256, onto a private list. */
	lock_wait_link *granted = nullptr;
	unsigned woken = 0;
	lock_wait_link *pos = sem->waiter_head;
	while (pos && woken < RWSEM_GRANT_READERS_MAX) {
		// The successor and the end of the circular list are found before the removal relinks pos.
		// For R1, W, R2 the walk grants R1 and R2 and leaves W queued.
		lock_wait_link *next = pos->next;
		bool wrapped = next == sem->waiter_head;
		if (node_of(pos)->kind == waiter_kind::reader) {
			(void)lock_wait_remove(&sem->waiter_head, pos);
			(void)lock_wait_append(&granted, pos);
			woken++;
		}
		if (wrapped || !sem->waiter_head)
			break;
		pos = next;
	}

	// The bias already counts for one reader: three woken readers with a bias add two more units,
	// and with read_owned all three.
	u32 adjust = woken * RWSEM_READER_UNIT - bias_added;
	u32 count = count_read(sem);
	if (!sem->waiter_head) {
		adjust -= RWSEM_WAITERS;
		// Subtracting a flag that is not set would borrow from the bits above it, hence the test.
		if (count & RWSEM_HANDOFF)
			adjust -= RWSEM_HANDOFF;
	} else if (woken && (count & RWSEM_HANDOFF)) {
		// The head was a reader and has now left the list, so its hand-over request is served.
		adjust -= RWSEM_HANDOFF;
	}
	if (adjust)
		count_add(sem, adjust);

	// The count already includes these readers, so one that finds its task cleared holds the lock
	// and may return at once, taking its node with it. The node is therefore unlinked first.
	while (granted) {
		rwsem_wait_node *node = node_of(granted);
		(void)lock_wait_remove(&granted, &node->link);
		task_struct *t = node->task;
		store_once(node->task, static_cast<task_struct *>(nullptr));
		wake_queue_add(wake, t);
	}
}

/* Removes a waiter that gives up; the wait lock is released on return. */
void drop_waiter(rwsem *sem, rwsem_wait_node *node)
    RELEASE(sem->wait_lock) NO_THREAD_SAFETY_ANALYSIS
{
	DEFINE_WAKE_QUEUE(wake);
	// Read before the removal, which moves the head. When the head gives up, the waiters behind it
	// may have become grantable, for example readers queued behind a killed writer.
	bool first = sem->waiter_head == &node->link;
	if (lock_wait_remove(&sem->waiter_head, &node->link))
		__atomic_fetch_and(&sem->count_word, ~(RWSEM_HANDOFF | RWSEM_WAITERS),
				   __ATOMIC_RELAXED);
	else if (first)
		grant_waiters(sem, grant_how::any, &wake);
	spin_unlock_irq(&sem->wait_lock);
	wake_queue_wake_all(&wake);
}

void release_wake(rwsem *sem) NO_THREAD_SAFETY_ANALYSIS
{
	DEFINE_WAKE_QUEUE(wake);
	spin_lock_irq(&sem->wait_lock);
	// Checked again under the lock, since the last waiter may have left after the caller read the
	// count.
	if (sem->waiter_head)
		grant_waiters(sem, grant_how::any, &wake);
	spin_unlock_irq(&sem->wait_lock);
	wake_queue_wake_all(&wake);
}

/* Out of line, so that the uncontended path below needs no frame. */
SCHED_TEXT __noinline int down_read_slow(rwsem *sem, unsigned state,
					 u32 c) NO_THREAD_SAFETY_ANALYSIS
{
	/* A negative count (the reader units overflowed) also comes this way. */
	WARN_ON_ONCE(s32(c) < 0);
	task_struct *self = current;
	DEFINE_WAKE_QUEUE(wake);
	// A reader may pass the queue when the lock was free, but not join other readers while waiters
	// exist. With waiters queued and a reader-owned lock, a count of 1 takes it and 3 queues, so a
	// stream of readers cannot starve a writer.
	if (!(reader_owned(sem) && (c >> 8) > 1 && !(c & RWSEM_WRITER)) &&
	    !(c & (RWSEM_WRITER | RWSEM_HANDOFF))) {
		/* Taken with the bias already added. */
		mark_reader_owned(sem, self);
		// As the sole reader it also lets the queued readers in; its own unit keeps writers out
		// meanwhile.
		if ((c >> 8) == 1 && (c & RWSEM_WAITERS)) {
			spin_lock_irq(&sem->wait_lock);
			if (sem->waiter_head)
				grant_waiters(sem, grant_how::read_owned, &wake);
			spin_unlock_irq(&sem->wait_lock);
			wake_queue_wake_all(&wake);
		}
		return 0;
	}

	rwsem_wait_node node = {
	    {nullptr, nullptr}, self, waiter_kind::reader, jiffies + RWSEM_HANDOFF_JIFFIES, 0};
	spin_lock_irq(&sem->wait_lock);
	// The holder left before the wait lock was taken. The unit added by down_read_common is still
	// in the count, so the lock is simply kept.
	if (!sem->waiter_head && !(count_read(sem) & RWSEM_WRITER)) {
		mark_reader_owned(sem, self);
		spin_unlock_irq(&sem->wait_lock);
		return 0;
	}
	bool was_empty = lock_wait_append(&sem->waiter_head, &node.link);
	// Announces the waiter and takes back the early unit in one step.
	c = count_add(sem, (was_empty ? RWSEM_WAITERS : 0) - RWSEM_READER_UNIT);
	// While that unit was counted, a departing last reader saw the lock as still held and skipped
	// its wake-up, so the grant has to be made here.
	if (!(c & RWSEM_WRITER))
		grant_waiters(sem, (c >> 8) ? grant_how::readers : grant_how::any, &wake);
	spin_unlock_irq(&sem->wait_lock);
	wake_queue_wake_all(&wake);

	preempt_disable();
	for (;;) {
		// The state is set before the task is checked, so a wake-up between the check and the
		// sleep is not lost.
		store_once(self->run_state, u32(state));
		if (!load_once(node.task))
			break;
		if (signal_ends_sleep(self, state)) {
			spin_lock_irq(&sem->wait_lock);
			// A grant may have come in before the lock was taken. The read lock is then already
			// held, and the call succeeds in spite of the signal.
			if (node.task) {
				store_once(self->run_state, u32(TASK_RUNNING));
				drop_waiter(sem, &node);
				preempt_enable();
				return -EINTR;
			}
			spin_unlock_irq(&sem->wait_lock);
			break;
		}
		schedule_preempt_disabled_step();
	}
	store_once(self->run_state, u32(TASK_RUNNING));
	preempt_enable();
	return 0;
}

__always_inline int down_read_common(rwsem *sem, unsigned state) NO_THREAD_SAFETY_ANALYSIS
{
	u32 c = count_add(sem, RWSEM_READER_UNIT);
	if (!(c & RWSEM_READ_SLOW_MASK)) {
		mark_reader_owned(sem, current);
		return 0;
	}
	return down_read_slow(sem, state, c);
}

// On success the caller owns the lock and its node is off the list. A failed exchange reloads the
// count and the whole decision is made again.
bool writer_try(rwsem *sem, rwsem_wait_node *node) REQUIRES(sem->wait_lock)
{
	task_struct *self = current;
	u32 c = count_read(sem);
	for (;;) {
		rwsem_wait_node *first = node_of(sem->waiter_head);
		u32 val;
		bool takes;
		if ((c & RWSEM_HANDOFF) && first != node && first->handoff_marked)
			return false;
		if (c & RWSEM_HELD_MASK) {
			if (c & RWSEM_HANDOFF)
				return false;
			// Real-time tasks have a prio below PRIO_FAIR_FIRST and skip the wait for
			// handoff_after.
			if (self->prio >= PRIO_FAIR_FIRST &&
			    !time_after(jiffies, node->handoff_after))
				return false;
			val = c | RWSEM_HANDOFF;
			takes = false;
		} else {
			val = (c | RWSEM_WRITER) & ~RWSEM_HANDOFF;
			// A node linked to itself is the only one, so the waiters bit goes in the same
			// exchange that takes the lock.
			if (node->link.next == &node->link)
				val &= ~RWSEM_WAITERS;
			takes = true;
		}
		if (!__atomic_compare_exchange_n(&sem->count_word, &c, val, false, __ATOMIC_ACQUIRE,
						 __ATOMIC_RELAXED))
			continue;
		if (!takes) {
			// The mark goes to the head of the list, which need not be the writer that asked.
			first->handoff_marked = 1;
			return false;
		}
		(void)lock_wait_remove(&sem->waiter_head, &node->link);
		store_once(sem->owner_word, task_word(self));
		return true;
	}
}

SCHED_TEXT int down_write_slow(rwsem *sem, unsigned state) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *self = current;
	rwsem_wait_node node = {
	    {nullptr, nullptr}, self, waiter_kind::writer, jiffies + RWSEM_HANDOFF_JIFFIES, 0};
	preempt_disable();
	spin_lock_irq(&sem->wait_lock);
	if (lock_wait_append(&sem->waiter_head, &node.link)) {
		__atomic_fetch_or(&sem->count_word, RWSEM_WAITERS, __ATOMIC_RELAXED);
	} else {
		u32 c = count_read(sem);
		// Waiters ahead of this one may be grantable now. The lock is dropped to wake them and
		// taken again before the first attempt.
		if (!(c & RWSEM_WRITER)) {
			DEFINE_WAKE_QUEUE(wake);
			grant_waiters(sem, (c >> 8) ? grant_how::readers : grant_how::any, &wake);
			spin_unlock_irq(&sem->wait_lock);
			wake_queue_wake_all(&wake);
			spin_lock_irq(&sem->wait_lock);
		}
	}
	store_once(self->run_state, u32(state));
	while (!writer_try(sem, &node)) {
		spin_unlock_irq(&sem->wait_lock);
		if (signal_ends_sleep(self, state)) {
			store_once(self->run_state, u32(TASK_RUNNING));
			spin_lock_irq(&sem->wait_lock);
			// Unlike a reader, a writer is never granted the lock by another task, so no second
			// check for a grant is needed.
			drop_waiter(sem, &node);
			preempt_enable();
			return -EINTR;
		}
		schedule_preempt_disabled_step();
		store_once(self->run_state, u32(state));
		spin_lock_irq(&sem->wait_lock);
	}
	store_once(self->run_state, u32(TASK_RUNNING));
	spin_unlock_irq(&sem->wait_lock);
	preempt_enable();
	return 0;
}

// Succeeds only from a count of exactly 0, so queued waiters alone are enough to refuse it.
bool write_fast(rwsem *sem)
{
	u32 expected = 0;
	if (!__atomic_compare_exchange_n(&sem->count_word, &expected, RWSEM_WRITER, false,
					 __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		return false;
	store_once(sem->owner_word, task_word(current));
	return true;
}

} // namespace

extern "C" {

void __init_rwsem(rwsem *sem, const char *, void *)
{
	sem->count_word = 0;
	sem->owner_word = 0;
	sem->waiter_head = nullptr;
}

void down_read(rwsem *sem) NO_THREAD_SAFETY_ANALYSIS
{
	(void)down_read_common(sem, TASK_UNINTERRUPTIBLE);
}

int down_read_interruptible(rwsem *sem) NO_THREAD_SAFETY_ANALYSIS
{
	return down_read_common(sem, TASK_INTERRUPTIBLE);
}

int down_read_killable(rwsem *sem) NO_THREAD_SAFETY_ANALYSIS
{
	return down_read_common(sem, TASK_KILLABLE);
}

int down_read_trylock(rwsem *sem) NO_THREAD_SAFETY_ANALYSIS
{
	preempt_disable();
	u32 c = count_read(sem);
	int taken = 0;
	while (!(c & RWSEM_READ_SLOW_MASK)) {
		// An exchange instead of an add: a refused attempt leaves no trace in the count.
		if (__atomic_compare_exchange_n(&sem->count_word, &c, c + RWSEM_READER_UNIT, false,
						__ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
			mark_reader_owned(sem, current);
			taken = 1;
			break;
		}
	}
	preempt_enable();
	return taken;
}

void up_read(rwsem *sem) NO_THREAD_SAFETY_ANALYSIS
{
	u32 c = count_add(sem, -RWSEM_READER_UNIT);
	// Only the last reader out wakes waiters; with other readers or a writer still counted, the
	// wake-up is left to them.
	if ((c & (RWSEM_HELD_MASK | RWSEM_WAITERS)) == RWSEM_WAITERS)
		release_wake(sem);
}

void down_write(rwsem *sem) NO_THREAD_SAFETY_ANALYSIS
{
	if (!write_fast(sem))
		(void)down_write_slow(sem, TASK_UNINTERRUPTIBLE);
}

int down_write_killable(rwsem *sem) NO_THREAD_SAFETY_ANALYSIS
{
	return write_fast(sem) ? 0 : down_write_slow(sem, TASK_KILLABLE);
}

int down_write_trylock(rwsem *sem) NO_THREAD_SAFETY_ANALYSIS
{
	preempt_disable();
	int taken = write_fast(sem);
	preempt_enable();
	return taken;
}

void up_write(rwsem *sem) NO_THREAD_SAFETY_ANALYSIS
{
	// Cleared while the lock is still held; after the count drops, this store could wipe out the
	// next holder's mark.
	store_once(sem->owner_word, 0u);
	u32 old = count_add(sem, -RWSEM_WRITER) + RWSEM_WRITER;
	if (old & RWSEM_WAITERS)
		release_wake(sem);
}

void downgrade_write(rwsem *sem)
{
	// One add swaps the writer bit for a reader unit, so there is no moment at which another
	// writer could get in.
	u32 old =
	    count_add(sem, RWSEM_READER_UNIT - RWSEM_WRITER) - (RWSEM_READER_UNIT - RWSEM_WRITER);
	mark_reader_owned(sem, current);
	if (old & RWSEM_WAITERS) {
		DEFINE_WAKE_QUEUE(wake);
		spin_lock_irq(&sem->wait_lock);
		if (sem->waiter_head)
			grant_waiters(sem, grant_how::read_owned, &wake);
		spin_unlock_irq(&sem->wait_lock);
		wake_queue_wake_all(&wake);
	}
}

} // extern "C"
