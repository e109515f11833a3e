/*
 * Per-CPU reader-writer semaphores: while no writer is near, a reader only
 * counts itself in a per-processor counter; a writer first moves new
 * readers to the slow path (the reader switch, rcu_sync_state, waits one
 * grace period), then takes the writer word and waits for the counted
 * readers to leave. Waiters queue in arrival order.
 */
#pragma once

#include <norva/percpu.h>
#include <norva/preempt.h>
#include <norva/rcu_sync.h>
#include <norva/rcupdate_wait.h>
#include <norva/wait.h>

struct percpu_rwsem {
	rcu_sync_state rss;
	s32 *reader_counts;          /* per-processor count of readers */
	rcu_task_waiter writer_slot; /* the one writer waiting for readers to leave */
	waitqueue_head sleepers;     /* "&sem->waiters" */
	u32 writer_active;           /* 1 while a writer holds or is taking the lock */
};

extern "C" {
/* 0, or -ENOMEM without a counter. */
[[nodiscard]] int percpu_rwsem_init(percpu_rwsem *sem, const char *name, void *key);
void percpu_rwsem_free(percpu_rwsem *sem);
/* The readers' slow paths; false only when try_only and a writer holds the lock. */
bool __percpu_down_read(percpu_rwsem *sem, bool try_only, bool freezable);
void __percpu_up_read(percpu_rwsem *sem);
void percpu_rwsem_down_write(percpu_rwsem *sem);
void percpu_rwsem_up_write(percpu_rwsem *sem);
}

/* The reader paths: a counter step while the reader switch is idle. */
static inline void percpu_rwsem_down_read(percpu_rwsem *sem)
{
	preempt_disable();
	if (rcu_sync_is_idle(&sem->rss))
		(*this_cpu_ptr(sem->reader_counts))++;
	else
		(void)__percpu_down_read(sem, false, false);
	preempt_enable();
}

[[nodiscard]] static inline bool percpu_rwsem_down_read_try(percpu_rwsem *sem)
{
	bool taken = true;
	preempt_disable();
	if (rcu_sync_is_idle(&sem->rss))
		(*this_cpu_ptr(sem->reader_counts))++;
	else
		taken = __percpu_down_read(sem, true, false);
	preempt_enable();
	return taken;
}

static inline void percpu_rwsem_up_read(percpu_rwsem *sem)
{
	preempt_disable();
	if (rcu_sync_is_idle(&sem->rss))
		(*this_cpu_ptr(sem->reader_counts))--;
	else
		__percpu_up_read(sem);
	preempt_enable();
}
