/*
 * Scheduler services of the hosted layer (see asm/host_sched.h): wait
 * queues, schedule(), mutexes and the scheduler-text query, with the
 * semantics of a single task that the tests drive.
 */
#include <cstdio>
#include <cstdlib>

#include <asm/current.h>
#include <asm/host_rcu.h>
#include <asm/host_sched.h>

namespace
{
unsigned long schedule_calls;
unsigned long sched_text_start, sched_text_end;
} // namespace

extern "C" {
int host_task_state = TASK_RUNNING;

void __init_waitqueue_head(wait_queue_head *wq, const char *, void *)
{
	INIT_LIST_HEAD(&wq->head);
}

void init_wait_entry(wait_queue_entry *entry, int flags)
{
	entry->flags = unsigned(flags);
	entry->task = host_current_task;
	entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&entry->entry);
}

void add_wait_queue(wait_queue_head *wq, wait_queue_entry *entry)
{
	entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	list_add(&entry->entry, &wq->head);
}

void remove_wait_queue(wait_queue_head *, wait_queue_entry *entry)
{
	list_del_init(&entry->entry);
}

void prepare_to_wait_exclusive(wait_queue_head *wq, wait_queue_entry *entry, int state)
{
	entry->flags |= WQ_FLAG_EXCLUSIVE;
	if (list_empty(&entry->entry))
		list_add_tail(&entry->entry, &wq->head);
	host_task_state = state;
}

long prepare_to_wait_event(wait_queue_head *wq, wait_queue_entry *entry, int state)
{
	/* No signals in the hosted layer. */
	if (list_empty(&entry->entry)) {
		if (entry->flags & WQ_FLAG_EXCLUSIVE)
			list_add_tail(&entry->entry, &wq->head);
		else
			list_add(&entry->entry, &wq->head);
	}
	host_task_state = state;
	return 0;
}

void finish_wait(wait_queue_head *, wait_queue_entry *entry)
{
	host_task_state = TASK_RUNNING;
	if (!list_empty(&entry->entry))
		list_del_init(&entry->entry);
}

int autoremove_wake_function(wait_queue_entry *entry, unsigned, int, void *)
{
	entry->flags |= WQ_FLAG_WOKEN;
	if (entry->task == host_current_task)
		host_task_state = TASK_RUNNING;
	list_del_init(&entry->entry);
	return 1;
}

int __wake_up(wait_queue_head *wq, unsigned mode, int nr_exclusive, void *key)
{
	int woken = 0;
	list_head *pos, *next;
	list_for_each_safe(pos, next, &wq->head)
	{
		wait_queue_entry *entry = list_entry(pos, wait_queue_entry, entry);
		unsigned flags = entry->flags;
		int ret = entry->func(entry, mode, 0, key);
		if (ret < 0)
			break;
		if (ret)
			woken++;
		if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
	return woken;
}

void schedule(void)
{
	schedule_calls++;
	if (host_task_state == TASK_RUNNING)
		return;
	host_rcu_quiescent();
	if (host_task_state != TASK_RUNNING) {
		fprintf(stderr, "hosted layer: schedule() would sleep forever\n");
		abort();
	}
}

unsigned long host_schedule_calls(void)
{
	return schedule_calls;
}

void mutex_init_generic(mutex *lock)
{
	lock->owner = 0;
	INIT_LIST_HEAD(&lock->wait_list);
}

void mutex_lock(mutex *lock) NO_THREAD_SAFETY_ANALYSIS
{
	if (lock->owner) {
		fprintf(stderr, "hosted layer: mutex_lock of a held mutex would sleep forever\n");
		abort();
	}
	lock->owner = 1;
}

int mutex_trylock(mutex *lock) NO_THREAD_SAFETY_ANALYSIS
{
	if (lock->owner)
		return 0;
	lock->owner = 1;
	return 1;
}

void mutex_unlock(mutex *lock) NO_THREAD_SAFETY_ANALYSIS
{
	if (!lock->owner) {
		fprintf(stderr, "hosted layer: mutex_unlock of a free mutex\n");
		abort();
	}
	lock->owner = 0;
}

bool mutex_is_locked(const mutex *lock)
{
	return lock->owner != 0;
}

bool sched_in_sched_text(unsigned long addr)
{
	return addr >= sched_text_start && addr < sched_text_end;
}

void host_sched_set_text(unsigned long start, unsigned long end)
{
	sched_text_start = start;
	sched_text_end = end;
}
}
