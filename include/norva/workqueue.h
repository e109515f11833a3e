/*
 * Work queues: deferred functions (work items) run in process context by
 * the worker threads of shared pools, or in soft-interrupt context for
 * bottom-half queues.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/list.h>
#include <norva/types.h>

struct task_struct;

extern "C" {
/* Prints the work-queue worker description when the task is a worker. */
void workqueue_print_worker_info(const char *log_lvl, task_struct *task);
/* Runs the normal (high-priority) bottom-half pool from its soft interrupt. */
void workqueue_bh_run(bool high);
}
