/*
 * Least forms of the tracer link until the tracing code provides it: no
 * task can be traced yet, so none is, and no trap stop is ever reported.
 */
#include <norva/ptrace.h>

u32 ptrace_word_of(const task_struct *)
{
	return 0;
}

int ptrace_notify_trap(int, unsigned long)
{
	return 0;
}
