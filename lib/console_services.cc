/*
 * The console's least bodies of services that the host tests take from the
 * hosted layer instead (arch/host): the preemption count. It goes when its
 * owner (the scheduler) supplies the real one.
 *
 * The preemption count of the one processor is word 0 of the running task's
 * record (bits 0-7 preemption, 8-15 soft interrupts, 24-27 hard
 * interrupts). Until the scheduler exists nothing can preempt, so lowering
 * the count to zero has no preemption point to enter yet.
 */
#include <asm/current.h>
#include <asm/thread_info.h>
#include <norva/preempt.h>
#include <norva/types.h>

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
	return int(load_once(task_thread_info(get_current())->preempt_count));
}
}
