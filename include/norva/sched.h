/*
 * Scheduler services the library asks about, and the running task's
 * identity for reports. The scheduler and the task records own them; until
 * they exist the host tests take them from the hosted layer and the reports
 * name the initial task (lib/early_services.cc).
 */
#pragma once

extern "C" {
/* Whether a code address lies in the scheduler's own functions. */
bool sched_in_sched_text(unsigned long addr);

/* Identity of the running task for reports. */
const char *early_task_comm(void);
int early_task_pid(void);
unsigned early_task_uid(void);

/* The preemption model the stack dump's header line names. */
extern const char kernel_preempt_model[];
}
