/*
 * Least forms of the scheduler's interrupt-return preemption entry and of
 * the first step of a new thread, until the
 * scheduler exists: with one runnable thread there is nothing to switch
 * to, so a reschedule request is simply satisfied.
 */
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/sched_hooks.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>

extern "C" {

void preempt_schedule_from_irq(void)
{
	thread_flags_clear(get_current(), TIF_NEED_RESCHED);
}

/* A new thread's first step: the switch ran with interrupts off. */
void sched_fork_return_tail(task_struct *prev)
{
	arch_local_irq_enable();
}
}
