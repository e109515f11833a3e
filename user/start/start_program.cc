/*
 * From the initial stack to main: the argument count, the argument vector,
 * the environment and the auxiliary vector behind its terminating null.
 */
#include <stdlib.h>
#include <unistd.h>

#include "../libc/libc_internal.h"

/* Every program defines main with all three parameters. */
int main(int argc, char **argv, char **envp);

extern "C" [[noreturn]] void start_program(unsigned long *sp)
{
	int argc = int(sp[0]);
	char **argv = reinterpret_cast<char **>(sp + 1);
	char **envp = argv + argc + 1;
	char **p = envp;
	while (*p)
		p++;
	libc_start(envp, reinterpret_cast<const unsigned long *>(p + 1));
	exit(main(argc, argv, envp));
}
