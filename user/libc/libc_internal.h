/* What the parts of the user C library share among themselves. */
#pragma once

/* Records the environment and the auxiliary vector the program started with. */
void libc_start(char **envp, const unsigned long *auxv);

/* A raw call's result as a C result: -1 with errno for an error number. */
long result_of(long raw);

/*
 * The length letters of a conversion at f (moved past them): 0 int, 1 long
 * (l z t), 2 long long (ll j), -1 short (h), -2 char (hh).
 */
int parse_length(const char *&f);

/*
 * The number at s in base (0: by its prefix) after blanks and a sign: its
 * magnitude, whether it was negative, whether it did not fit 64 bits; *end
 * (when given) just past its digits, or s itself when there were none.
 */
unsigned long long parse_integer(const char *s, char **end, int base, bool *negative,
				 bool *overflow);

extern "C" {
/*
 * The raw thread creation (call 120 with flags, the new stack pointer and
 * tid as both the parent's and the child's id word): the child calls
 * fn(arg) and exits with its result. The id or the negated error number.
 */
long thread_start(unsigned long flags, unsigned long sp, int (*fn)(void *), void *arg,
		  volatile int *tid);
}
