/*
 * Scheduler services of the hosted layer (see asm/host_sched.h): wait
 * queues, the single-task schedule() of the library's tests and the
 * scheduler-text query; and for the scheduler's own tests a fake clock
 * (the register switch is threads.cc).
 */
#include <cstdio>
#include <cstdlib>

#include <asm/current.h>
#include <asm/host_rcu.h>
#include <asm/host_sched.h>
#include <asm/irqflags.h>

namespace
{
unsigned long schedule_calls;
unsigned long host_switches;
unsigned long sched_text_start, sched_text_end;
} // namespace

extern "C" {
int host_task_state = TASK_RUNNING;
u64 host_sched_clock_ns;

unsigned long host_switch_count(void)
{
	return host_switches;
}

void __init_waitqueue_head(waitqueue_head *wq, const char *, void *)
{
	INIT_LIST_HEAD(&wq->waiters);
}

void init_wait_entry(wait_entry *entry, int flags)
{
	entry->wait_flags = u32(flags);
	entry->waiter = host_current_task;
	entry->wake_fn = autoremove_wake_function;
	INIT_LIST_HEAD(&entry->link);
}

void add_wait_queue(waitqueue_head *wq, wait_entry *entry)
{
	entry->wait_flags &= ~WAIT_EXCLUSIVE;
	list_add(&entry->link, &wq->waiters);
}

void remove_wait_queue(waitqueue_head *, wait_entry *entry)
{
	list_del_init(&entry->link);
}

void prepare_to_wait_exclusive(waitqueue_head *wq, wait_entry *entry, int state)
{
	entry->wait_flags |= WAIT_EXCLUSIVE;
	if (list_empty(&entry->link))
		list_add_tail(&entry->link, &wq->waiters);
	host_task_state = state;
}

long prepare_to_wait_event(waitqueue_head *wq, wait_entry *entry, int state)
{
	/* No signals in the hosted layer. */
	if (list_empty(&entry->link)) {
		if (entry->wait_flags & WAIT_EXCLUSIVE)
			list_add_tail(&entry->link, &wq->waiters);
		else
			list_add(&entry->link, &wq->waiters);
	}
	host_task_state = state;
	return 0;
}

void finish_wait(waitqueue_head *, wait_entry *entry)
{
	host_task_state = TASK_RUNNING;
	if (!list_empty(&entry->link))
		list_del_init(&entry->link);
}

int autoremove_wake_function(wait_entry *entry, unsigned, int, void *)
{
	if (entry->waiter == host_current_task)
		host_task_state = TASK_RUNNING;
	list_del_init(&entry->link);
	return 1;
}

int __wake_up(waitqueue_head *wq, unsigned mode, int nr_exclusive, void *key)
{
	int woken = 0;
	list_head *pos, *next;
	list_for_each_safe(pos, next, &wq->waiters)
	{
		wait_entry *entry = list_entry(pos, wait_entry, link);
		u32 flags = entry->wait_flags;
		int ret = entry->wake_fn(entry, mode, 0, key);
		if (ret < 0)
			break;
		if (ret > 0 && (flags & WAIT_EXCLUSIVE)) {
			woken++;
			if (!--nr_exclusive)
				break;
		}
	}
	return woken;
}

void host_single_task_schedule(void)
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

void host_sched_note_switch(void)
{
	host_switches++;
}

u64 sched_clock_gated(void)
{
	return host_sched_clock_ns;
}

unsigned long host_schedule_calls(void)
{
	return schedule_calls;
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
