/*
 * The scheduler's register switch: saves prev's registers and kernel stack
 * pointer, restores next's and returns, in next's context, the task that
 * ran before. External interrupts must be off.
 */
#pragma once

struct task_struct;

extern "C" task_struct *ppc_switch_to(task_struct *prev, task_struct *next);

/* Before the scheduler starts there is one task and nothing to switch to. */
static inline void arch_single_task_schedule(void) {}
