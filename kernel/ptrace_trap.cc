/*
 * The tracer link as the entry code and signal delivery see it: the
 * ptrace word and the trap report. The host tests script both through
 * their hosted tracer instead.
 */
#include <norva/bug.h>
#include <norva/ptrace.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/signal_delivery.h>
#include <norva/task_work.h>

#include <asm/current.h>

extern "C" {

u32 ptrace_word_of(const task_struct *t)
{
	return load_once(t->ptrace);
}

int ptrace_notify_trap(int exit_code, unsigned long message)
{
	task_struct *me = get_current();
	WARN_ON((exit_code & 0x7f) != SIGTRAP || (exit_code & ~0xffff));
	task_work_run_pending();
	unsigned long flags;
	if (!task_sighand_lock(me, &flags))
		return 0;
	int answer =
	    tracer_notify_event(me, SIGTRAP, exit_code, TRACE_WHY_TRAPPED, message, &flags);
	task_sighand_unlock(me, flags);
	return answer;
}

} // extern "C"
