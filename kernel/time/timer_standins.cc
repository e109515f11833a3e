/*
 * Least bodies of what the timers call in subsystems that are not in this
 * tree yet: no thread has CPU-time timers, nor a process its own interval
 * and POSIX timers, before processes exist; no signal can be queued before
 * signals exist. Weak, so that their owners' bodies replace them unchanged.
 */
#include <norva/itimer.h>
#include <norva/posix-timers.h>
#include <norva/sched.h>

extern "C" {
/* Until processes have their signal state: the interval timers of the one process. */
__attribute__((weak)) itimer_state *itimer_state_of(task_struct *task)
{
	(void)task;
	static itimer_state one;
	static bool ready;
	if (!ready) {
		itimer_state_init(&one);
		ready = true;
	}
	return &one;
}

/* Until processes have their signal state: the timers of the one process. */
__attribute__((weak)) posix_timer_process *posix_timer_process_of(task_struct *task)
{
	static posix_timer_process one;
	static bool ready;
	if (!ready) {
		INIT_LIST_HEAD(&one.timers);
		INIT_LIST_HEAD(&one.ignored);
		one.tgid = task->pid;
		ready = true;
	}
	return &one;
}

/* Until processes have threads, a process's only thread is the caller. */
__attribute__((weak)) task_struct *posix_timer_thread_of(int tid)
{
	task_struct *me = get_current();
	return me->pid == tid ? me : nullptr;
}

/* The queued-signal record: linked to itself and preallocated; nothing to charge yet. */
__attribute__((weak)) int posix_timer_sigqueue_init(timer_sigqueue *q)
{
	INIT_LIST_HEAD(&q->link);
	q->flags = 1;
	return 1;
}

/* No signal queue exists to take the signal. */
__attribute__((weak)) void posix_timer_sigqueue_send(posix_timer *timer)
{
	(void)timer;
}

__attribute__((weak)) void posix_timer_sigqueue_drop(posix_timer *timer)
{
	(void)timer;
}

/* Until tasks carry their own: the CPU-time timers of the one thread and its process. */
__attribute__((weak)) posix_cputimers *posix_cputimers_of(task_struct *task, bool process)
{
	(void)task;
	static posix_cputimers thread, group;
	static bool ready;
	if (!ready) {
		posix_cputimers_task_init(&thread);
		posix_cputimers_group_init(&group);
		ready = true;
	}
	return process ? &group : &thread;
}
}
