/*
 * Priority-inheritance mutexes: a sleeping lock whose owner runs at least
 * at the priority of its most urgent waiter, passed along chains of owners
 * that wait on further such locks. Waiters are ordered by priority. A free
 * lock is taken and released by one compare-and-swap of its owner word.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/rbtree.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct task_struct;
struct hrtimer_sleep_waiter;
struct wake_queue;

/* Bit 0 of owner_word: waiters exist or one is being added. */
#define RT_MUTEX_HAS_WAITERS 0x1u

/* The sort key of a waiter: fair priorities all count as 120. */
struct wait_key {
	rbtree_node link;
	int prio;
	u64 deadline;
};

struct rt_mutex {
	[[no_unique_address]] spinlock wait_lock;
	rbtree_root_cached waiter_tree;
	u32 owner_word;
};

/* A waiter: on the waiting task's stack, or in the futex code's records. */
struct rt_mutex_wait_node {
	wait_key lock_key;
	wait_key owner_key;
	task_struct *task;
	rt_mutex *lock;
	u32 wake_mask;
};

#define RT_MUTEX_INIT(name)                                                     \
	{                                                                       \
		.wait_lock = {}, .waiter_tree = RB_ROOT_CACHED, .owner_word = 0 \
	}
#define DEFINE_RT_MUTEX(name) rt_mutex name = RT_MUTEX_INIT(name)

extern "C" {
extern int max_lock_depth;

void rt_mutex_setup(rt_mutex *lock, const char *name, void *key);
/* Never returns without the lock (a detected deadlock leaves the task blocked for good). */
void rt_mutex_lock(rt_mutex *lock);
/* 0, -EINTR, or -EDEADLK when waiting would close a cycle. */
[[nodiscard]] int rt_mutex_lock_interruptible(rt_mutex *lock);
[[nodiscard]] int rt_mutex_lock_killable(rt_mutex *lock);
/* 1 taken, 0 not. */
int rt_mutex_trylock(rt_mutex *lock);
void rt_mutex_unlock(rt_mutex *lock);
bool rt_mutex_is_locked(const rt_mutex *lock);
task_struct *rt_mutex_owner(const rt_mutex *lock);

/* Re-sorts a waiting task after its priority changed. */
void rt_mutex_pi_adjust(task_struct *t);
/* The most urgent priority among the waiters of the task's locks, or its own. */
int rt_mutex_top_waiter_prio(task_struct *t, int prio);
task_struct *rt_mutex_top_waiter_task(task_struct *t);

/* The proxy operations of the futex code. */
void rt_mutex_proxy_init(rt_mutex *lock, task_struct *owner);
void rt_mutex_proxy_clear_owner(rt_mutex *lock);
int rt_mutex_proxy_trylock(rt_mutex *lock);
int rt_mutex_proxy_trylock_locked(rt_mutex *lock);
[[nodiscard]] int rt_mutex_proxy_start_locked(rt_mutex *lock, rt_mutex_wait_node *waiter,
					      task_struct *t, wake_queue *wakes);
[[nodiscard]] int rt_mutex_proxy_start(rt_mutex *lock, rt_mutex_wait_node *waiter, task_struct *t);
[[nodiscard]] int rt_mutex_proxy_wait(rt_mutex *lock, hrtimer_sleep_waiter *timeout,
				      rt_mutex_wait_node *waiter);
bool rt_mutex_proxy_cleanup(rt_mutex *lock, rt_mutex_wait_node *waiter);
bool rt_mutex_proxy_unlock_locked(rt_mutex *lock, wake_queue *wakes);
void rt_mutex_proxy_release(rt_mutex *lock);
void rt_mutex_after_unlock(wake_queue *wakes);
void rt_mutex_wait_node_init(rt_mutex_wait_node *waiter);
}
