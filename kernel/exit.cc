/*
 * Process exit. Least form until exit and wait are built: the task records
 * its exit code, becomes a zombie and switches away for good; nobody reaps
 * it yet, so its record and stack stay allocated.
 */
#include <norva/sched.h>
#include <norva/task_create.h>

#include <asm/current.h>

extern "C" {

void exit_current_task(int code)
{
	task_struct *t = get_current();
	t->flags |= TASK_FLAG_EXITING;
	t->exit_code = code;
	t->exit_state = TASK_EXIT_ZOMBIE;
	sched_task_dead_switch();
	__builtin_unreachable();
}

} // extern "C"
