/*
 * Work queues: what the stack dumps ask of them before they exist (no task
 * is a worker yet: lib/early_services.cc).
 */
#pragma once

struct task_struct;

extern "C" {
/* Prints the work-queue worker description when the task is a worker. */
void workqueue_print_worker_info(const char *log_lvl, task_struct *task);
}
