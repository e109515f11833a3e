/*
 * Least form of schedule on the console until the scheduler exists: with
 * one runnable thread there is nothing to switch to, so a reschedule
 * request is simply satisfied.
 */
#include <asm/current.h>
#include <asm/sched_hooks.h>
#include <asm/thread_info.h>

extern "C" void schedule(void)
{
	thread_flags_clear(get_current(), TIF_NEED_RESCHED | TIF_NEED_RESCHED_LAZY);
}
