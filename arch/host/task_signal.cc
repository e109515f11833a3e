/*
 * The process state of the scheduler tests' tasks: they all belong to the
 * initial process, as kernel threads copied from the boot task do, so that
 * the tick's CPU-time check finds disarmed timers.
 */
#include <asm/host_sched.h>
#include <norva/signal.h>

extern "C" {

void host_process_timers_reset(void)
{
	signal_state_timers_init(&init_signal_state);
}

void host_task_process_init(task_struct *t)
{
	t->signal = &init_signal_state;
	t->sighand = &init_sighand;
	posix_cputimers_task_init(&t->cputimers);
}
}
