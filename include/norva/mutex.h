/*
 * Mutexes: the sleeping lock with one owner. A free lock is taken and
 * released by one compare-and-swap of its owner word; contention queues the
 * task in arrival order and sleeps (one processor: no spinning on the
 * owner). A first waiter that lost a race asks for a hand-over, so late
 * comers cannot take the lock from it again and again.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/lock_wait_list.h>
#include <norva/spinlock.h>
#include <norva/types.h>

/* Flags in the low bits of owner_word (task records are 8-byte aligned). */
#define MUTEX_WAITERS 0x1u /* there are waiters: the unlock takes the slow path */
#define MUTEX_HANDOFF 0x2u /* the first waiter wants the lock handed to it */
#define MUTEX_PICKUP  0x4u /* handed to the task in the address part, not picked up yet */
#define MUTEX_FLAGS   0x7u

struct task_struct;

/* A waiter, on the waiting task's stack. */
struct mutex_wait_node {
	lock_wait_link link;
	task_struct *task;
	void *unused_ctx; /* always none: no wound/wait variant here */
};

struct CAPABILITY("mutex") mutex {
	u32 owner_word;              /* the owner's task address and flags; 0 when free */
	lock_wait_link *waiter_head; /* first of a circular list, none when empty */
	[[no_unique_address]] spinlock wait_lock;
};
static_assert(__builtin_offsetof(mutex, waiter_head) == 4);
static_assert(sizeof(mutex) == 8, "the wait lock holds no data");

#define MUTEX_INIT(name)                                                 \
	{                                                                \
		.owner_word = 0, .waiter_head = nullptr, .wait_lock = {} \
	}
#define DEFINE_MUTEX(name) mutex name = MUTEX_INIT(name)

extern "C" {
void mutex_init_generic(mutex *lock);
void mutex_lock(mutex *lock) ACQUIRE(lock);
/* 0, or -EINTR when a signal (any, or only SIGKILL) ended the wait. */
[[nodiscard]] int mutex_lock_interruptible(mutex *lock) TRY_ACQUIRE(0, lock);
[[nodiscard]] int mutex_lock_killable(mutex *lock) TRY_ACQUIRE(0, lock);
void mutex_lock_iowait(mutex *lock) ACQUIRE(lock);
/* 1 when taken, 0 when it is held already. */
int mutex_trylock(mutex *lock) TRY_ACQUIRE(1, lock);
void mutex_unlock(mutex *lock) RELEASE(lock);
bool mutex_is_locked(const mutex *lock);
}
