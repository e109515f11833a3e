/* What the parts of the user C library share among themselves. */
#pragma once

/* Records the environment and the auxiliary vector the program started with. */
void libc_start(char **envp, const unsigned long *auxv);

/* A raw call's result as a C result: -1 with errno for an error number. */
long result_of(long raw);
