/*
 * The hosted tracer link: a test makes the current task traced and
 * scripts the tracer's answer; every trap stop is recorded.
 */
#include <asm/host_ptrace.h>

host_tracer_record host_tracer;

u32 ptrace_word_of(const task_struct *)
{
	return host_tracer.word;
}

int ptrace_notify_trap(int exit_code, unsigned long message)
{
	host_tracer.stops++;
	host_tracer.exit_code = exit_code;
	host_tracer.message = message;
	if (host_tracer.on_stop)
		host_tracer.on_stop();
	return host_tracer.resume_signal;
}
