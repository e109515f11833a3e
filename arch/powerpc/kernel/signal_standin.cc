/*
 * Least form of fault-signal delivery until delivery exists: a fault
 * signal, once queued, takes its default action at once and ends the task.
 * Until exit and wait end tasks the system stops as the exit path stops it
 * for the start-up tasks.
 */
#include <norva/sched.h>
#include <norva/user_copy.h>
#include <norva/panic.h>

#include <asm/signal.h>

extern "C" void signal_fault_default_action(int sig)
{
	if (early_task_pid() == 0)
		panic("Attempted to kill the idle task!");
	panic("Attempted to kill init! exitcode=0x%08x", sig);
}
