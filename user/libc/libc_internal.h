/* What the parts of the user C library share among themselves. */
#pragma once

/* Records the environment and the auxiliary vector the program started with. */
void libc_start(char **envp, const unsigned long *auxv);

/* A raw call's result as a C result: -1 with errno for an error number. */
long result_of(long raw);

extern "C" {
/*
 * The raw thread creation (call 120 with flags, the new stack pointer and
 * tid as both the parent's and the child's id word): the child calls
 * fn(arg) and exits with its result. The id or the negated error number.
 */
long thread_start(unsigned long flags, unsigned long sp, int (*fn)(void *), void *arg,
		  volatile int *tid);
}
