/*
 * A count guarded by a lock (the directory-entry cache's). On this
 * one-processor build the lock holds no data: the record is one signed count
 * and taking the lock raises the preemption count. A negative count (-128
 * after lockref_mark_dead) marks the object dead.
 */
#pragma once

#include <norva/spinlock.h>

struct lockref {
	[[no_unique_address]] spinlock lock;
	int count;
};
static_assert(sizeof(lockref) == 4);

#define LOCKREF_DEAD (-128)

extern "C" {
void lockref_get(lockref *ref);
/* 1 after taking a reference when the count was positive, else 0. */
int lockref_get_not_zero(lockref *ref);
/* 1 after taking a reference unless the object is dead, else 0. */
int lockref_get_not_dead(lockref *ref);
/* 1 after dropping a reference; 0 with the lock held when the count is below 2. */
int lockref_put_or_lock(lockref *ref) TRY_ACQUIRE(0, ref->lock);
/* Marks the object dead (caller holds the lock). */
void lockref_mark_dead(lockref *ref);
/* The lock-free decrement is not available here: always -1, take the locked path. */
int lockref_put_lockless(lockref *ref);
}

static inline bool lockref_is_dead(const lockref *ref)
{
	return ref->count < 0;
}
