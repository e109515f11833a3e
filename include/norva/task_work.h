/*
 * Task work: callbacks a task runs on its way back to user mode or at exit,
 * on a lock-free list headed in the task record, newest first.
 */
#pragma once

#include <norva/compiler.h>

struct task_struct;

struct task_work_entry {
	task_work_entry *next;
	void (*func)(task_work_entry *entry);
};

/* How the task learns of new work. */
#define TASK_WORK_NOTIFY_NONE           0
#define TASK_WORK_NOTIFY_RESUME         1
#define TASK_WORK_NOTIFY_SIGNAL         2
#define TASK_WORK_NOTIFY_SIGNAL_NO_KICK 3
#define TASK_WORK_NOTIFY_FROM_NMI       4

extern "C" {
[[nodiscard]] int task_work_push(task_struct *t, task_work_entry *entry, int mode);
task_work_entry *task_work_cancel_matching(task_struct *t,
					   bool (*match)(task_work_entry *entry, void *data),
					   void *data);
task_work_entry *task_work_cancel_by_func(task_struct *t, void (*func)(task_work_entry *));
void task_work_run_pending(void);

/* Call 136: the previous personality; 0xffffffff only asks. */
[[nodiscard]] long personality_call(unsigned value);
}
