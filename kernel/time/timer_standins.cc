/*
 * Least bodies of what the tick hook calls in subsystems that are not in
 * this tree yet: nothing can be waiting for an RCU grace period before the
 * RCU callbacks exist, and no thread has CPU-time timers before processes
 * do. Weak, so that their owners' bodies
 * replace them unchanged.
 */
#include <norva/posix-timers.h>
#include <norva/rcupdate.h>

extern "C" {
__attribute__((weak)) void rcu_tick_check(bool user)
{
	(void)user;
}

__attribute__((weak)) void posix_cpu_timers_tick_check(task_struct *task)
{
	(void)task;
}
}
