/*
 * Counting semaphores: any task may release one. Waiters queue in arrival
 * order; up hands its unit straight to the first waiter.
 */
#pragma once

#include <norva/lock_wait_list.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct task_struct;

struct semaphore {
	[[no_unique_address]] spinlock lock;
	int available;
	lock_wait_link *waiter_head;
};

#define SEMAPHORE_INIT(name, n)                                      \
	{                                                            \
		.lock = {}, .available = (n), .waiter_head = nullptr \
	}
#define DEFINE_SEMAPHORE(name, n) semaphore name = SEMAPHORE_INIT(name, n)

static inline void semaphore_init(semaphore *sem, int n)
{
	sem->available = n;
	sem->waiter_head = nullptr;
}

extern "C" {
void down(semaphore *sem);
/* 0, or -EINTR when a signal ended the wait. */
[[nodiscard]] int sem_down_interruptible(semaphore *sem);
/* 0, or -ETIME when timeout jiffies passed. */
[[nodiscard]] int sem_down_timeout(semaphore *sem, long timeout);
/* 0 when it took a unit, 1 otherwise. */
[[nodiscard]] int down_trylock(semaphore *sem);
void up(semaphore *sem);
}
