/*
 * Least bodies of what the tick hook calls in subsystems that are not in
 * this tree yet: nothing can be waiting for an RCU grace period before the
 * RCU callbacks exist, no thread has CPU-time timers before processes do,
 * and the tick stays periodic before tick scheduling exists. Weak, so that their owners' bodies
 * replace them unchanged.
 */
#include <norva/posix-timers.h>
#include <norva/rcupdate.h>
#include <norva/tick.h>

extern "C" {
__attribute__((weak)) void rcu_tick_check(bool user)
{
	(void)user;
}

/* Until tick scheduling exists the tick stays periodic and the timers low-resolution. */
__attribute__((weak)) bool tick_check_oneshot_switch(bool highres_disabled)
{
	(void)highres_disabled;
	return false;
}

__attribute__((weak)) void tick_sched_timer_setup(bool highres)
{
	(void)highres;
}

__attribute__((weak)) void posix_cpu_timers_tick_check(task_struct *task)
{
	(void)task;
}
}
