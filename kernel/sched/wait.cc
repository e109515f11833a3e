/*
 * Wait queues and bit wait queues. Every list change happens under the
 * queue lock with interrupts off, since wakers may run in interrupt
 * context. A waiter sets its state before testing its condition; a waker
 * changes the condition first.
 */
#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/sched.h>
#include <norva/wait.h>

namespace
{

// An odd multiplier keeps different 32-bit values different after the wrapping multiply in
// bit_hash; the mixing then shows in the high bits, which are the ones kept.
constexpr u32 BIT_WAIT_HASH_MUL = 0x61C88647u;
/* Hang-up and poll-free: the key of wait_queue_wake_pollfree. */
constexpr uintptr_t POLLFREE_KEY = 0x4010;

// One table serves both bit waits and variable waits. Unrelated words can land on the same head,
// so each entry carries a key that its wake function compares. bit_waitqueues_init must run before
// the first wait or wake.
waitqueue_head bit_waitqueue_table[BIT_WAITQUEUE_COUNT];

// Keeps the top 8 bits of the wrapped product, so the index is 0 to 255 and the table needs at
// least 256 heads. Value 1 gives 0x61, value 2 gives 0xC3, value 3 wraps and gives 0x25.
inline unsigned bit_hash(u32 value)
{
	return (value * BIT_WAIT_HASH_MUL) >> 24;
}

// Needs wq->lock held and an unlinked entry. A priority entry goes to the very front, an ordinary
// one right behind the leading run of priority entries. With P1 P2 A queued, adding B gives P1 P2
// B A, and adding P3 to that gives P3 P1 P2 B A.
void queue_front(waitqueue_head *wq, wait_entry *entry)
{
	list_head *head = &wq->waiters;
	if (!(entry->wait_flags & WAIT_PRIORITY)) {
		/* Behind the priority entries. */
		list_head *pos;
		list_for_each(pos, &wq->waiters)
		{
			if (!(list_entry(pos, wait_entry, link)->wait_flags & WAIT_PRIORITY))
				break;
			head = pos;
		}
	}
	list_add(&entry->link, head);
}

/* autoremove_wake_function, inline in the wake walk. */
[[gnu::always_inline]] inline int autoremove_wake(wait_entry *entry, unsigned mode, int wake_flags)
{
	WARN_ON_ONCE(wake_flags & ~(WAKE_SYNC | WAKE_CURRENT_CPU));
	int ret = sched_wake_task(entry->waiter, mode, wake_flags);
	// Unlinks only after a successful wake, so a waiter whose state does not match mode stays
	// queued for a later one. The reinitialised link reads as empty, which makes prepare_to_wait
	// queue the entry again on the next turn.
	if (ret)
		list_del_init(&entry->link);
	return ret;
}

/*
 * The wake walk: the number of exclusive entries woken. Most entries wake
 * with autoremove_wake_function (every wait_event and init_wait_entry
 * user): called directly, without the indirect call and its frame.
 */
int wake_walk(waitqueue_head *wq, unsigned mode, int nr_exclusive, int wake_flags, void *key)
{
	int woken = 0;
	list_head *pos, *next;
	// The successor is fetched before the wake function runs, because that function may unlink the
	// current entry.
	list_for_each_safe(pos, next, &wq->waiters)
	{
		wait_entry *entry = list_entry(pos, wait_entry, link);
		// Copied up front, so the entry is not read again once its wake function has let the owner
		// run on.
		u32 flags = entry->wait_flags;
		int ret = entry->wake_fn == autoremove_wake_function
			      ? autoremove_wake(entry, mode, wake_flags)
			      : entry->wake_fn(entry, mode, wake_flags, key);
		// A negative result ends the walk at once and is not counted.
		if (ret < 0)
			break;
		if (ret > 0 && (flags & WAIT_EXCLUSIVE)) {
			woken++;
			// Only exclusive entries that really woke use up the budget. A budget of 1 stops at
			// the first one; a budget of 0 becomes -1 here, so it does not end the walk and all
			// waiters are tried.
			if (!--nr_exclusive)
				break;
		}
	}
	return woken;
}

int wake_locked_flags(waitqueue_head *wq, unsigned mode, int nr, int wake_flags, void *key)
{
	unsigned long flags = spin_lock_irqsave_flags(&wq->lock);
	int woken = wake_walk(wq, mode, nr, wake_flags, key);
	spin_unlock_irqrestore(&wq->lock, flags);
	return woken;
}

// Entered with wq->lock held and returns with it held on both paths; irq says which unlock and
// lock pair matches the caller's. The entry stays linked on the signal path, so the caller has to
// take it off.
SCHED_TEXT int locked_sleep(waitqueue_head *wq, wait_entry *entry,
			    bool irq) NO_THREAD_SAFETY_ANALYSIS
{
	if (list_empty(&entry->link))
		list_add_tail(&entry->link, &wq->waiters);
	// The state is set before the lock is dropped. A waker that gets the lock between the unlock
	// and schedule() then finds both the entry and a sleeping state.
	store_once(current->run_state, u32(TASK_INTERRUPTIBLE));
	if (signal_pending_check(current))
		return -ERESTARTSYS;
	if (irq)
		spin_unlock_irq(&wq->lock);
	else
		spin_unlock(&wq->lock);
	schedule();
	if (irq)
		spin_lock_irq(&wq->lock);
	else
		spin_lock(&wq->lock);
	return 0;
}

// Declines wakes meant for another key on the same hashed head; returning 0 leaves the entry
// queued and the exclusive budget unspent. The argument must point to a bit_wait_key. No bit is
// tested, since the key_bit of a variable is -1.
int var_wake_function(wait_entry *entry, unsigned mode, int flags, void *arg)
{
	auto *key = static_cast<bit_wait_key *>(arg);
	auto *wbe = record_of(entry, wait_bit_entry, wq_entry);
	if (wbe->key.key_word != key->key_word || wbe->key.key_bit != key->key_bit)
		return 0;
	return autoremove_wake_function(entry, mode, flags, arg);
}

void wake_hashed(waitqueue_head *wq, void *word, int bit)
{
	bit_wait_key key = {word, bit, 0};
	// This look at the list takes no lock, so the caller's change to the word must be ordered
	// before it; otherwise a waiter that is just queueing could be missed.
	if (waitqueue_active(wq))
		__wake_up(wq, TASK_NORMAL, 1, &key);
}

bool bit_is_set(void *word, int bit)
{
	return test_bit(unsigned(bit), static_cast<const unsigned long *>(word));
}

void init_bit_entry(wait_bit_entry *wbe, void *word, int bit)
{
	wbe->key = {word, bit, 0};
	init_wait_entry(&wbe->wq_entry, 0);
	// Must follow init_wait_entry, which installs the autoremove function that does not look at
	// keys.
	wbe->wq_entry.wake_fn = wake_bit_function;
}

/* Waits for the bit to clear: the action's error, or 0. */
int wait_on_bit_loop(waitqueue_head *wq, wait_bit_entry *wbe, bit_wait_action action, unsigned mode)
{
	int ret = 0;
	do {
		// Runs on each turn because a successful wake has unlinked the entry and made the task
		// runnable again. The bit is tested only after this, and if it is already clear the action
		// is skipped and the result is 0.
		prepare_to_wait(wq, &wbe->wq_entry, int(mode));
		if (bit_is_set(wbe->key.key_word, wbe->key.key_bit))
			ret = action(&wbe->key, int(mode));
	} while (bit_is_set(wbe->key.key_word, wbe->key.key_bit) && !ret);
	finish_wait(wq, &wbe->wq_entry);
	return ret;
}

/* The signal test of the bit actions: -EINTR when a signal ends a sleep in mode. */
int bit_action_signal(int mode)
{
	return signal_ends_sleep(current, u32(mode)) ? -EINTR : 0;
}

} // namespace

extern "C" {

void __init_waitqueue_head(waitqueue_head *wq, const char *, void *)
{
	INIT_LIST_HEAD(&wq->waiters);
}

// The entry must not be queued already, as nothing checks for that here. The exclusive flag is
// cleared, so an entry reused after an exclusive wait does not eat into a wake budget.
void add_wait_queue(waitqueue_head *wq, wait_entry *entry)
{
	spin_guard_irqsave guard(&wq->lock);
	entry->wait_flags &= ~WAIT_EXCLUSIVE;
	queue_front(wq, entry);
}

// Exclusive entries go to the tail, so a wake walk reaches the entries placed by queue_front
// before it spends its budget.
void add_wait_queue_exclusive(waitqueue_head *wq, wait_entry *entry)
{
	spin_guard_irqsave guard(&wq->lock);
	entry->wait_flags |= WAIT_EXCLUSIVE;
	list_add_tail(&entry->link, &wq->waiters);
}

void remove_wait_queue(waitqueue_head *wq, wait_entry *entry)
{
	spin_guard_irqsave guard(&wq->lock);
	list_del(&entry->link);
}

void prepare_to_wait(waitqueue_head *wq, wait_entry *entry, int state)
{
	spin_guard_irqsave guard(&wq->lock);
	entry->wait_flags &= ~WAIT_EXCLUSIVE;
	if (list_empty(&entry->link))
		queue_front(wq, entry);
	store_once(current->run_state, u32(state));
}

// Returns true only when this call queued the entry on an empty list; an entry that was already
// queued gives false.
bool prepare_to_wait_exclusive(waitqueue_head *wq, wait_entry *entry, int state)
{
	spin_guard_irqsave guard(&wq->lock);
	bool was_empty = false;
	entry->wait_flags |= WAIT_EXCLUSIVE;
	if (list_empty(&entry->link)) {
		was_empty = list_empty(&wq->waiters);
		list_add_tail(&entry->link, &wq->waiters);
	}
	store_once(current->run_state, u32(state));
	return was_empty;
}

long prepare_to_wait_event(waitqueue_head *wq, wait_entry *entry, int state)
{
	spin_guard_irqsave guard(&wq->lock);
	if (signal_ends_sleep(current, u32(state))) {
		// A waiter about to give up leaves the queue under the lock, so a later exclusive wake
		// goes to somebody else. A wake may already have reached it, so the caller should test its
		// condition once more before acting on the error.
		list_del_init(&entry->link);
		return -ERESTARTSYS;
	}
	if (list_empty(&entry->link)) {
		if (entry->wait_flags & WAIT_EXCLUSIVE)
			list_add_tail(&entry->link, &wq->waiters);
		else
			queue_front(wq, entry);
	}
	store_once(current->run_state, u32(state));
	return 0;
}

// Works on an entry that the wake function has already unlinked, since list_del_init leaves a link
// pointing at itself.
void finish_wait_dequeue(waitqueue_head *wq, wait_entry *entry)
{
	spin_guard_irqsave guard(&wq->lock);
	list_del_init(&entry->link);
}

SCHED_TEXT long wait_woken(wait_entry *entry, unsigned mode, long timeout)
{
	store_once(current->run_state, u32(mode));
	// Pairs with woken_wake_function: if a wake has already set WAIT_WOKEN, the sleep is skipped
	// and the timeout comes back unchanged.
	if (!(load_once(entry->wait_flags) & WAIT_WOKEN))
		timeout = schedule_timeout(timeout);
	store_once(current->run_state, u32(TASK_RUNNING));
	// Atomic because a waker may be changing the same word. Clearing the flag uses up the wake, so
	// the caller has to test its condition again.
	__atomic_fetch_and(&entry->wait_flags, ~WAIT_WOKEN, __ATOMIC_RELAXED);
	return timeout;
}

int wait_queue_locked_sleep(waitqueue_head *wq, wait_entry *entry)
{
	return locked_sleep(wq, entry, false);
}

int wait_queue_locked_irq_sleep(waitqueue_head *wq, wait_entry *entry)
{
	return locked_sleep(wq, entry, true);
}

int __wake_up(waitqueue_head *wq, unsigned mode, int nr_exclusive, void *key)
{
	return wake_locked_flags(wq, mode, nr_exclusive, 0, key);
}

// The caller already holds wq->lock; taking it here would deadlock.
void __wake_up_locked_key(waitqueue_head *wq, unsigned mode, void *key)
{
	(void)wake_walk(wq, mode, 1, 0, key);
}

void __wake_up_locked(waitqueue_head *wq, unsigned mode, int nr)
{
	(void)wake_walk(wq, mode, nr, 0, nullptr);
}

void __wake_up_sync_key(waitqueue_head *wq, unsigned mode, void *key)
{
	if (wq)
		(void)wake_locked_flags(wq, mode, 1, WAKE_SYNC, key);
}

void __wake_up_sync(waitqueue_head *wq, unsigned mode)
{
	__wake_up_sync_key(wq, mode, nullptr);
}

void __wake_up_on_current_cpu(waitqueue_head *wq, unsigned mode, void *key)
{
	(void)wake_locked_flags(wq, mode, 1, WAKE_CURRENT_CPU, key);
}

void wait_queue_wake_pollfree(waitqueue_head *wq)
{
	(void)__wake_up(wq, TASK_NORMAL, 0, reinterpret_cast<void *>(POLLFREE_KEY));
	// Budget 0 offers the wake to all entries, and by now each must have unlinked itself; the
	// warning reports any that did not.
	WARN_ON_ONCE(waitqueue_active(wq));
}

// Leaves the entry on the queue, unlike the autoremove variant, so its owner has to remove it.
int default_wake_function(wait_entry *entry, unsigned mode, int wake_flags, void *)
{
	WARN_ON_ONCE(wake_flags & ~(WAKE_SYNC | WAKE_CURRENT_CPU));
	return sched_wake_task(entry->waiter, mode, wake_flags);
}

int autoremove_wake_function(wait_entry *entry, unsigned mode, int flags, void *)
{
	return autoremove_wake(entry, mode, flags);
}

int woken_wake_function(wait_entry *entry, unsigned mode, int flags, void *key)
{
	__atomic_fetch_or(&entry->wait_flags, WAIT_WOKEN, __ATOMIC_RELAXED);
	return default_wake_function(entry, mode, flags, key);
}

int wake_bit_function(wait_entry *entry, unsigned mode, int flags, void *arg)
{
	auto *key = static_cast<bit_wait_key *>(arg);
	auto *wbe = record_of(entry, wait_bit_entry, wq_entry);
	// A bit that has been set again also declines the wake: the waiter would only go back to
	// sleep, and an exclusive wake would be spent on it.
	if (wbe->key.key_word != key->key_word || wbe->key.key_bit != key->key_bit ||
	    bit_is_set(key->key_word, key->key_bit))
		return 0;
	return autoremove_wake_function(entry, mode, flags, arg);
}

void bit_waitqueues_init(void)
{
	for (waitqueue_head &wq : bit_waitqueue_table)
		init_waitqueue_head(&wq);
}

waitqueue_head *bit_waitqueue(void *word, int bit)
{
	// The shift leaves five low bits for the bit number: word address 0x1000 with bit 3 gives
	// 0x20003. Waiter and waker must pass the same word and bit pair, even where another pair
	// names the same storage.
	u32 value = (u32(uintptr_t(word)) << 5) | u32(bit);
	return &bit_waitqueue_table[bit_hash(value)];
}

waitqueue_head *__var_waitqueue(void *var)
{
	return &bit_waitqueue_table[bit_hash(u32(uintptr_t(var)))];
}

void wake_up_bit(void *word, int bit)
{
	wake_hashed(bit_waitqueue(word, bit), word, bit);
}

void wake_up_var(void *var)
{
	// The -1 matches the key from init_wait_var_entry and keeps variable waiters apart from bit
	// waiters on the same address.
	wake_hashed(__var_waitqueue(var), var, -1);
}

void init_wait_var_entry(wait_bit_entry *entry, void *var, int flags)
{
	entry->key = {var, -1, 0};
	init_wait_entry(&entry->wq_entry, flags);
	entry->wq_entry.wake_fn = var_wake_function;
}

int out_of_line_wait_on_bit(void *word, int bit, bit_wait_action action, unsigned mode)
{
	wait_bit_entry wbe;
	init_bit_entry(&wbe, word, bit);
	return wait_on_bit_loop(bit_waitqueue(word, bit), &wbe, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, bit_wait_action action, unsigned mode,
				    unsigned long timeout)
{
	wait_bit_entry wbe;
	init_bit_entry(&wbe, word, bit);
	// Set after init_bit_entry, which zeroes it. The deadline is absolute, so repeated wakes do
	// not lengthen the wait.
	wbe.key.key_deadline = jiffies + timeout;
	return wait_on_bit_loop(bit_waitqueue(word, bit), &wbe, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, bit_wait_action action, unsigned mode)
{
	waitqueue_head *wq = bit_waitqueue(word, bit);
	wait_bit_entry wbe;
	init_bit_entry(&wbe, word, bit);
	auto *bits = static_cast<unsigned long *>(word);
	for (;;) {
		int ret = 0;
		bool finished = false;
		(void)prepare_to_wait_exclusive(wq, &wbe.wq_entry, int(mode));
		if (bit_is_set(word, bit)) {
			ret = action(&wbe.key, int(mode));
			if (ret) {
				// Leaves the queue before the last attempt below. If that attempt fails, another
				// holder has the bit, and its wake on release goes to a waiter that is still
				// queued.
				finish_wait(wq, &wbe.wq_entry);
				finished = true;
			}
		}
		unsigned long mask = BIT_MASK(unsigned(bit));
		unsigned long *w = bits + BIT_WORD(unsigned(bit));
		// The old value decides: a clear bit means this caller has just taken the lock, so 0 is
		// returned even if the action reported an error. With neither success nor error, the loop
		// queues again.
		if (!(__atomic_fetch_or(w, mask, __ATOMIC_ACQUIRE) & mask)) {
			if (!finished)
				finish_wait(wq, &wbe.wq_entry);
			return 0;
		}
		if (ret)
			return ret;
	}
}

SCHED_TEXT int bit_wait(bit_wait_key *, int mode)
{
	schedule();
	return bit_action_signal(mode);
}

SCHED_TEXT int bit_wait_io(bit_wait_key *, int mode)
{
	io_schedule();
	return bit_action_signal(mode);
}

SCHED_TEXT int bit_wait_timeout(bit_wait_key *key, int mode)
{
	// Read once, so the test and the subtraction agree. With two reads the deadline could pass in
	// between and the remaining time turn negative.
	unsigned long now = load_once(jiffies);
	if (!time_before(now, key->key_deadline))
		return -EAGAIN;
	(void)schedule_timeout(long(key->key_deadline - now));
	return bit_action_signal(mode);
}

} // extern "C"
