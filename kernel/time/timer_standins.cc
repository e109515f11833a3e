/*
 * Least bodies of what the tick hook calls in subsystems that are not in
 * this tree yet: no thread has CPU-time timers, nor a process its own
 * interval timers, before processes exist. Weak, so that their owners'
 * bodies replace them unchanged.
 */
#include <norva/itimer.h>
#include <norva/posix-timers.h>

extern "C" {
/* Until processes have their signal state: the interval timers of the one process. */
__attribute__((weak)) itimer_state *itimer_state_of(task_struct *task)
{
	(void)task;
	static itimer_state one;
	static bool ready;
	if (!ready) {
		itimer_state_init(&one);
		ready = true;
	}
	return &one;
}

__attribute__((weak)) void posix_cpu_timers_tick_check(task_struct *task)
{
	(void)task;
}
}
