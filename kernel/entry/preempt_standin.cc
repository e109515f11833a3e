/*
 * Least form of the preemption count on the console until the scheduler
 * owns it: the count is word 0 of the running task's record, where the
 * exit paths read it. (The host tests take it from the hosted layer.)
 */
#include <norva/preempt.h>

#include <asm/current.h>
#include <asm/thread_info.h>

extern "C" {

void preempt_count_add(int val)
{
	task_thread_info(get_current())->preempt_count += u32(val);
}

void preempt_count_sub(int val)
{
	task_thread_info(get_current())->preempt_count -= u32(val);
}

int preempt_count(void)
{
	return int(task_thread_info(get_current())->preempt_count);
}
}
