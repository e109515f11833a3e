/*
 * Threads of this process, over the raw creation call of call.S (console
 * only: the host build of the library has no system-call entry).
 */
#include <unistd.h>

#include "libc_internal.h"

extern "C" {

/* Call 120 on a new stack; the new thread runs fn(arg) and ends (call.S). */
long thread_clone(unsigned long flags, void *stack, int (*fn)(void *), void *arg);

pid_t thread_start(int (*fn)(void *), void *arg, void *stack_top)
{
	/* Shared memory, file system state, files and handlers; one thread group. */
	constexpr unsigned long flags = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000;
	return pid_t(result_of(thread_clone(flags, stack_top, fn, arg)));
}
}
