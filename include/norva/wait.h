/*
 * Wait queues and the task states a waiter sleeps in. The scheduler owns
 * them; until it exists the host tests take single-task bodies from the
 * hosted layer (arch/host/sched.cc).
 */
#pragma once

#include <norva/list.h>
#include <norva/spinlock.h>

#define TASK_RUNNING         0x0
#define TASK_INTERRUPTIBLE   0x1
#define TASK_UNINTERRUPTIBLE 0x2
#define TASK_NORMAL          (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(wait_queue_entry *entry, unsigned mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN     0x02

struct wait_queue_entry {
	unsigned flags;
	void *task;
	wait_queue_func_t func;
	list_head entry;
};

struct wait_queue_head {
	[[no_unique_address]] spinlock_t lock;
	list_head head;
};

#define __WAIT_QUEUE_HEAD_INITIALIZER(name)                   \
	{                                                     \
		.lock = {}, .head = LIST_HEAD_INIT(name.head) \
	}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

extern "C" {
void __init_waitqueue_head(wait_queue_head *wq, const char *name, void *key);
/* A wait entry for the current task with the auto-removing wake function. */
void init_wait_entry(wait_queue_entry *entry, int flags);
/* Adds a non-exclusive waiter at the head. */
void add_wait_queue(wait_queue_head *wq, wait_queue_entry *entry);
void remove_wait_queue(wait_queue_head *wq, wait_queue_entry *entry);
/* Queues the entry exclusively at the tail (unless queued) and sets the task state. */
void prepare_to_wait_exclusive(wait_queue_head *wq, wait_queue_entry *entry, int state);
/* 0, or -ERESTARTSYS when a signal is pending in an interruptible state. */
long prepare_to_wait_event(wait_queue_head *wq, wait_queue_entry *entry, int state);
/* Sets the task running and dequeues the entry if it is still queued. */
void finish_wait(wait_queue_head *wq, wait_queue_entry *entry);
/*
 * Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones
 * (0: all) whose state matches mode; the number of waiters woken.
 */
int __wake_up(wait_queue_head *wq, unsigned mode, int nr_exclusive, void *key);
int autoremove_wake_function(wait_queue_entry *entry, unsigned mode, int flags, void *key);
/* Runs the scheduler: the current task sleeps unless its state is running. */
void schedule(void);
}

static inline void init_waitqueue_head(wait_queue_head *wq)
{
	__init_waitqueue_head(wq, "wait_queue", nullptr);
}

static inline bool waitqueue_active(const wait_queue_head *wq)
{
	return !list_empty(&wq->head);
}

#define wake_up(wq)        __wake_up(wq, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(wq, nr) __wake_up(wq, TASK_NORMAL, nr, nullptr)
#define wake_up_all(wq)    __wake_up(wq, TASK_NORMAL, 0, nullptr)

/* Sleeps (uninterruptibly) until the condition holds. */
#define wait_event(wq, condition)                                                          \
	do {                                                                               \
		wait_queue_entry __wait;                                                   \
		init_wait_entry(&__wait, 0);                                               \
		for (;;) {                                                                 \
			(void)prepare_to_wait_event(&(wq), &__wait, TASK_UNINTERRUPTIBLE); \
			if (condition)                                                     \
				break;                                                     \
			schedule();                                                        \
		}                                                                          \
		finish_wait(&(wq), &__wait);                                               \
	} while (0)
