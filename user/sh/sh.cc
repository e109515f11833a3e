/* /bin/sh: a prompt, one command a line, until "exit" or the end of input. */
#include <unistd.h>

#include "shell.h"

int main(int, char **, char **)
{
	return shell_loop(STDIN_FILENO, STDOUT_FILENO);
}
