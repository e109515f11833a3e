/*
 * Wait queues: waiters are entries with a wake callback each; a waker walks
 * the list and calls them. Exclusive waiters (appended at the tail) are
 * woken in limited numbers, the others (at the front) all at once. Bit
 * wait queues serve waits on a bit of a word, or on a variable, from one
 * hashed table of 256 queues.
 */
#pragma once

#include <norva/list.h>
#include <norva/sched.h>
#include <norva/spinlock.h>
#include <norva/wait_head.h>

struct task_struct;
struct wait_entry;
/* Wake callback: > 0 when it woke something, 0 when it declined, < 0 to stop the walk. */
typedef int (*wait_wake_fn)(wait_entry *entry, unsigned mode, int wake_flags, void *key);

/* Bits of wait_flags. A priority entry stays ahead of every non-priority one. */
#define WAIT_EXCLUSIVE 0x01u
#define WAIT_WOKEN     0x02u
#define WAIT_PRIORITY  0x10u

/* A waiter; an empty link means the entry is not queued. */
struct wait_entry {
	u32 wait_flags;
	task_struct *waiter;
	wait_wake_fn wake_fn;
	list_head link;
};
static_assert(__builtin_offsetof(wait_entry, waiter) == 4);
static_assert(__builtin_offsetof(wait_entry, wake_fn) == 8);
static_assert(__builtin_offsetof(wait_entry, link) == 12);
static_assert(sizeof(wait_entry) == 20);

/* A wait for a bit of a word (bit -1: for a variable) to change. */
struct bit_wait_key {
	void *key_word;
	int key_bit;
	unsigned long key_deadline; /* jiffies, for the timed waits */
};

struct wait_bit_entry {
	bit_wait_key key;
	wait_entry wq_entry;
};

typedef int (*bit_wait_action)(bit_wait_key *key, int mode);

#define BIT_WAITQUEUE_COUNT 256

extern "C" {
void __init_waitqueue_head(waitqueue_head *wq, const char *name, void *key);
/* Adds a non-exclusive waiter at the front, after the priority entries (or first, for one). */
void add_wait_queue(waitqueue_head *wq, wait_entry *entry);
void add_wait_queue_exclusive(waitqueue_head *wq, wait_entry *entry);
void remove_wait_queue(waitqueue_head *wq, wait_entry *entry);
void prepare_to_wait(waitqueue_head *wq, wait_entry *entry, int state);
/*
 * Queues the entry exclusively at the tail (unless queued) and sets the task
 * state; whether the queue was empty before.
 */
bool prepare_to_wait_exclusive(waitqueue_head *wq, wait_entry *entry, int state);
/* 0, or -ERESTARTSYS (the entry unlinked) when a signal ends a sleep in state. */
[[nodiscard]] long prepare_to_wait_event(waitqueue_head *wq, wait_entry *entry, int state);
/* finish_wait's dequeue of an entry still queued (no wake-up took it off). */
void finish_wait_dequeue(waitqueue_head *wq, wait_entry *entry);
long wait_woken(wait_entry *entry, unsigned mode, long timeout);
/* With wq's lock held (interrupts off for the second): -ERESTARTSYS or 0 after a sleep. */
[[nodiscard]] int wait_queue_locked_sleep(waitqueue_head *wq, wait_entry *entry);
[[nodiscard]] int wait_queue_locked_irq_sleep(waitqueue_head *wq, wait_entry *entry);

/*
 * Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones
 * (0: all) whose state matches mode; the number of exclusive waiters woken.
 */
int __wake_up(waitqueue_head *wq, unsigned mode, int nr_exclusive, void *key);
void __wake_up_locked_key(waitqueue_head *wq, unsigned mode, void *key);
void __wake_up_locked(waitqueue_head *wq, unsigned mode, int nr);
void __wake_up_sync_key(waitqueue_head *wq, unsigned mode, void *key);
void __wake_up_sync(waitqueue_head *wq, unsigned mode);
void __wake_up_on_current_cpu(waitqueue_head *wq, unsigned mode, void *key);
void wait_queue_wake_pollfree(waitqueue_head *wq);

int default_wake_function(wait_entry *entry, unsigned mode, int wake_flags, void *key);
int autoremove_wake_function(wait_entry *entry, unsigned mode, int flags, void *key);
int woken_wake_function(wait_entry *entry, unsigned mode, int flags, void *key);
int wake_bit_function(wait_entry *entry, unsigned mode, int flags, void *key);

waitqueue_head *bit_waitqueue(void *word, int bit);

/*
 * A wait entry for the current task with the auto-removing wake function.
 * Inline, with finish_wait's common case, as every wait sets one up and
 * finishes it.
 */
static inline void init_wait_entry(wait_entry *entry, int flags)
{
	entry->wait_flags = u32(flags);
	entry->waiter = get_current();
	entry->wake_fn = autoremove_wake_function;
	INIT_LIST_HEAD(&entry->link);
}

/*
 * Sets the task running and dequeues the entry if it is still queued; an
 * entry the auto-removing wake-up unlinked needs no lock.
 */
static inline void finish_wait(waitqueue_head *wq, wait_entry *entry)
{
	store_once(get_current()->run_state, u32(TASK_RUNNING));
	if (!list_empty(&entry->link))
		finish_wait_dequeue(wq, entry);
}
waitqueue_head *__var_waitqueue(void *var);
void wake_up_bit(void *word, int bit);
void wake_up_var(void *var);
void init_wait_var_entry(wait_bit_entry *entry, void *var, int flags);
[[nodiscard]] int out_of_line_wait_on_bit(void *word, int bit, bit_wait_action action,
					  unsigned mode);
[[nodiscard]] int out_of_line_wait_on_bit_timeout(void *word, int bit, bit_wait_action action,
						  unsigned mode, unsigned long timeout);
[[nodiscard]] int out_of_line_wait_on_bit_lock(void *word, int bit, bit_wait_action action,
					       unsigned mode);
int bit_wait(bit_wait_key *key, int mode);
int bit_wait_io(bit_wait_key *key, int mode);
int bit_wait_timeout(bit_wait_key *key, int mode);
/* Empties the bit wait-queue table (scheduler start-up). */
void bit_waitqueues_init(void);
}

static inline void init_waitqueue_head(waitqueue_head *wq)
{
	__init_waitqueue_head(wq, "wait_queue", nullptr);
}

/* Unlocked: a waker's cheap test, ordered by the caller's barrier (see wait_event). */
static inline bool waitqueue_active(const waitqueue_head *wq) NO_THREAD_SAFETY_ANALYSIS
{
	return !list_empty(&wq->waiters);
}

#define wake_up(wq)        __wake_up(wq, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(wq, nr) __wake_up(wq, TASK_NORMAL, nr, nullptr)
#define wake_up_all(wq)    __wake_up(wq, TASK_NORMAL, 0, nullptr)

/*
 * Sleeps (uninterruptibly) until the condition holds. A condition already
 * true returns at once, without queueing on the wait queue.
 */
#define wait_event(wq, condition)                                                          \
	do {                                                                               \
		if (condition)                                                             \
			break;                                                             \
		wait_entry __wait;                                                         \
		init_wait_entry(&__wait, 0);                                               \
		for (;;) {                                                                 \
			(void)prepare_to_wait_event(&(wq), &__wait, TASK_UNINTERRUPTIBLE); \
			if (condition)                                                     \
				break;                                                     \
			schedule();                                                        \
		}                                                                          \
		finish_wait(&(wq), &__wait);                                               \
	} while (0)
