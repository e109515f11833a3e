/*
 * Host builds start no worker threads. A fuzz world puts the work queues
 * online all the same, as the booted kernel has them (a flush waits for
 * its items), and its one task runs the ready items itself whenever it
 * would sleep: a world with stand-ins of other tasks (an idle clock, kernel
 * threads) runs host_workers_run in its own sleep hook.
 */
#pragma once

#include <asm/host_sched.h>
#include <norva/sched.h>

#include "../../kernel/workqueue_internal.h"

/* The ready items of every pool, run on the calling task: whether any ran. */
inline bool host_workers_run(void)
{
	return workqueue_host_run_ready(256) != 0;
}

/* The sleep hook of a world with nothing else to run: ready work until the task is woken. */
inline void host_workers_sleep(void)
{
	task_struct *self = get_current();
	while (load_once(self->run_state) != TASK_RUNNING && host_workers_run()) {
	}
}

/* The queues online, with host_workers_sleep as the sleep hook unless the world has its own. */
inline void host_workers_online(void)
{
	wq_online = true;
	if (!host_sleep_hook)
		host_sleep_hook = host_workers_sleep;
}
