/*
 * The head of a wait queue, apart from the waiting calls so that records
 * low in the include order (the pid record) can embed one.
 */
#pragma once

#include <norva/list.h>
#include <norva/spinlock.h>

struct waitqueue_head {
	[[no_unique_address]] spinlock lock;
	list_head waiters GUARDED_BY(lock);
};
static_assert(sizeof(waitqueue_head) == 8, "the lock holds no data");

#define WAITQUEUE_HEAD_INIT(name)                                   \
	{                                                           \
		.lock = {}, .waiters = LIST_HEAD_INIT(name.waiters) \
	}
#define DEFINE_WAITQUEUE_HEAD(name) waitqueue_head name = WAITQUEUE_HEAD_INIT(name)
