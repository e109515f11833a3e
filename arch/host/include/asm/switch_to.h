/*
 * The register switch of the hosted layer: it makes next current and
 * returns at once, so a test drives every task from one host thread. The
 * single-task schedule() of the library's tests (before the scheduler
 * starts) is the hosted one of asm/host_sched.h.
 */
#pragma once

struct task_struct;

extern "C" task_struct *ppc_switch_to(task_struct *prev, task_struct *next);
extern "C" void host_single_task_schedule(void);

static inline void arch_single_task_schedule(void)
{
	host_single_task_schedule();
}
