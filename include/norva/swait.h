/*
 * Simple wait queues: no wake callbacks and no exclusivity; a wake-up
 * always takes the first waiter, so waiters are woken in arrival order.
 */
#pragma once

#include <norva/list.h>
#include <norva/sched.h>
#include <norva/spinlock.h>

struct swait_entry {
	task_struct *sleeper;
	list_head entry_link; /* empty when not queued */
};

struct swait_queue_head {
	[[no_unique_address]] spinlock lock;
	list_head entries;
};

#define SWAIT_QUEUE_INIT(name)                                      \
	{                                                           \
		.lock = {}, .entries = LIST_HEAD_INIT(name.entries) \
	}

extern "C" {
void __init_swait_queue_head(swait_queue_head *q, const char *name, void *key);
void swait_wake_one(swait_queue_head *q);
void swait_wake_locked(swait_queue_head *q, int wake_flags);
void swait_wake_all_locked(swait_queue_head *q);
void swait_prepare(swait_queue_head *q, swait_entry *entry);
/* 0, or -ERESTARTSYS when a signal ends a sleep in state (the entry is then unlinked). */
[[nodiscard]] int swait_prepare_event(swait_queue_head *q, swait_entry *entry, int state);
void swait_finish_locked(swait_queue_head *q, swait_entry *entry);
void swait_finish(swait_queue_head *q, swait_entry *entry);
}

static inline void swait_queue_init(swait_queue_head *q)
{
	__init_swait_queue_head(q, "swait_queue", nullptr);
}

static inline void swait_entry_init(swait_entry *entry)
{
	entry->sleeper = get_current();
	INIT_LIST_HEAD(&entry->entry_link);
}
