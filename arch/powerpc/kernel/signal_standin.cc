/*
 * Least form of fault-signal delivery until signals exist: the default
 * action of every fault signal ends the task. Without task exit (no
 * scheduler yet) the only tasks are the start-up ones, which may not end:
 * the system stops as the exit path stops it for them.
 */
#include <norva/sched.h>
#include <norva/user_copy.h>
#include <norva/panic.h>

#include <asm/signal.h>

extern "C" void signal_force_fault(int sig, int code, unsigned long addr)
{
	if (early_task_pid() == 0)
		panic("Attempted to kill the idle task!");
	panic("Attempted to kill init! exitcode=0x%08x", sig);
}
