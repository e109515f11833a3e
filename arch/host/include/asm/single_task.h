/*
 * What schedule() does before the scheduler starts, in the host tests: the
 * hosted single-task schedule (asm/host_sched.h), which lets the library's
 * tests sleep on a queue that a callback or RCU wakes.
 */
#pragma once

extern "C" void host_single_task_schedule(void);

static inline void arch_single_task_schedule(void)
{
	host_single_task_schedule();
}
