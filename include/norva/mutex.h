/*
 * Sleeping locks. The scheduler owns them; until it exists the host tests
 * take single-task bodies from the hosted layer (arch/host/sched.cc).
 */
#pragma once

#include <norva/compiler.h>
#include <norva/list.h>
#include <norva/types.h>

struct CAPABILITY("mutex") mutex {
	unsigned long owner; /* non-zero while held */
	list_head wait_list;
};

#define __MUTEX_INITIALIZER(name)                                       \
	{                                                               \
		.owner = 0, .wait_list = LIST_HEAD_INIT(name.wait_list) \
	}
#define DEFINE_MUTEX(name) mutex name = __MUTEX_INITIALIZER(name)

extern "C" {
void mutex_init_generic(mutex *lock);
void mutex_lock(mutex *lock) ACQUIRE(lock);
/* 1 when taken, 0 when it is held already. */
int mutex_trylock(mutex *lock) TRY_ACQUIRE(1, lock);
void mutex_unlock(mutex *lock) RELEASE(lock);
bool mutex_is_locked(const mutex *lock);
}
