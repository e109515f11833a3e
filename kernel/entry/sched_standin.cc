/*
 * Least forms of the scheduler calls that the exit paths make, until the
 * scheduler exists: with one runnable thread there is nothing to switch
 * to, so a reschedule request is simply satisfied.
 */
#include <asm/current.h>
#include <asm/sched_hooks.h>
#include <asm/thread_info.h>

extern "C" {

void schedule(void)
{
	thread_flags_clear(get_current(), TIF_NEED_RESCHED | TIF_NEED_RESCHED_LAZY);
}

void preempt_schedule_from_irq(void)
{
	thread_flags_clear(get_current(), TIF_NEED_RESCHED);
}
}
