/*
 * Services of other subsystems that the library calls before those
 * subsystems exist, in their least form (lib/early_services.cc). Each goes
 * when its owner supplies the real one.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

struct task_struct;

extern "C" {
/* The call trace of a task (null = current) from a stack pointer (0 = current). */
void ppc_show_stack(task_struct *task, unsigned long *sp, const char *log_lvl);

/* Prints the work-queue worker description when the task is a worker. */
void workqueue_print_worker_info(const char *log_lvl, task_struct *task);

/* Identity of the running task for reports. */
const char *early_task_comm(void);
int early_task_pid(void);
unsigned early_task_uid(void);

/* The kernel's release and version texts and its preemption model. */
extern const char kernel_release[];
extern const char kernel_version[];
extern const char kernel_preempt_model[];

/* The tick counter (HZ = 1000); it stands still until the tick exists. */
extern volatile unsigned long jiffies;
}

#define HZ 1000
