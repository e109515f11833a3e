/*
 * Freezing of tasks around a system sleep: user tasks freeze on their way
 * back to user space through the signal path, freezable kernel threads at
 * their freeze points, and a task asleep in a freezable state is frozen
 * where it sleeps without being woken. Outside a freeze the check is one
 * patched-out branch.
 */
#pragma once

#include <norva/jump_label.h>
#include <norva/sched.h>

extern "C" {
extern bool freeze_user_requested;
extern bool freeze_kthreads_requested;
/* On (counted) while any freeze is in progress. */
extern static_key_false freezer_switch;
/* The longest wait for tasks to freeze (ms). */
extern unsigned freeze_timeout_ms;

bool freezing_slow_path(task_struct *t);
/* Whether the task should freeze now. */
static inline bool task_freeze_requested(task_struct *t)
{
	if (!static_branch_unlikely(&freezer_switch))
		return false;
	return freezing_slow_path(t);
}
static inline bool task_is_frozen(const task_struct *t)
{
	return load_once(t->run_state) & TASK_FROZEN;
}

/* Parks the current task while freezing is requested: whether it was frozen. */
bool __refrigerator(bool check_kthread_stop);
/* Lets the current kernel thread be frozen, freezing it at once when asked. */
bool set_freezable(void);
/* A freeze point: freezes the current task when asked; whether it was frozen. */
static inline bool freezer_point(void)
{
	if (!task_freeze_requested(get_current()))
		return false;
	return __refrigerator(false);
}

/* Freezes the task in place or wakes it to freeze itself: whether it still has to. */
bool freezer_ask_task(task_struct *t);
void freezer_thaw_task(task_struct *t);
void freezer_thaw_process(task_struct *t);

/* The suspend sequence's steps: 0 or a negative error. */
[[nodiscard]] int freezer_freeze_user(void);
[[nodiscard]] int freezer_freeze_kthreads(void);
void freezer_thaw_all(void);
void freezer_thaw_kthreads(void);
}
