/*
 * Wait queues and the task states a waiter sleeps in. The scheduler owns
 * them; until it exists the host tests take single-task bodies from the
 * hosted layer (arch/host/sched.cc).
 */
#pragma once

#include <norva/list.h>
#include <norva/sched.h>
#include <norva/spinlock.h>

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

struct waitqueue_head {
	[[no_unique_address]] spinlock lock;
	list_head waiters;
};

#define WAITQUEUE_HEAD_INIT(name)                                   \
	{                                                           \
		.lock = {}, .waiters = LIST_HEAD_INIT(name.waiters) \
	}
#define DEFINE_WAITQUEUE_HEAD(name) waitqueue_head name = WAITQUEUE_HEAD_INIT(name)

extern "C" {
void __init_waitqueue_head(waitqueue_head *wq, const char *name, void *key);
/* A wait entry for the current task with the auto-removing wake function. */
void init_wait_entry(wait_entry *entry, int flags);
/* Adds a non-exclusive waiter at the head. */
void add_wait_queue(waitqueue_head *wq, wait_entry *entry);
void remove_wait_queue(waitqueue_head *wq, wait_entry *entry);
/* Queues the entry exclusively at the tail (unless queued) and sets the task state. */
void prepare_to_wait_exclusive(waitqueue_head *wq, wait_entry *entry, int state);
/* 0, or -ERESTARTSYS when a signal is pending in an interruptible state. */
long prepare_to_wait_event(waitqueue_head *wq, wait_entry *entry, int state);
/* Sets the task running and dequeues the entry if it is still queued. */
void finish_wait(waitqueue_head *wq, wait_entry *entry);
/*
 * Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones
 * (0: all) whose state matches mode; the number of exclusive waiters woken.
 */
int __wake_up(waitqueue_head *wq, unsigned mode, int nr_exclusive, void *key);
int autoremove_wake_function(wait_entry *entry, unsigned mode, int flags, void *key);
}

static inline void init_waitqueue_head(waitqueue_head *wq)
{
	__init_waitqueue_head(wq, "wait_queue", nullptr);
}

static inline bool waitqueue_active(const waitqueue_head *wq)
{
	return !list_empty(&wq->waiters);
}

#define wake_up(wq)        __wake_up(wq, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(wq, nr) __wake_up(wq, TASK_NORMAL, nr, nullptr)
#define wake_up_all(wq)    __wake_up(wq, TASK_NORMAL, 0, nullptr)

/* Sleeps (uninterruptibly) until the condition holds. */
#define wait_event(wq, condition)                                                          \
	do {                                                                               \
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
