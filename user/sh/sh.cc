/*
 * /bin/sh: the shell.
 *   sh                 reads commands from standard input (prompting, with
 *                      job control, when it is the controlling terminal)
 *   sh FILE ARGS...    runs the script FILE with $1... set to ARGS
 *   sh -c TEXT [NAME ARGS...]
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "shell.h"

int main(int argc, char **argv, char **envp)
{
	sh_state sh;
	int k = 1;
	const char *command = nullptr;
	if (k < argc && !strcmp(argv[k], "-c")) {
		if (k + 1 >= argc) {
			dprintf(STDERR_FILENO,
				"usage: sh [-c TEXT [NAME ARGS...] | FILE ARGS...]\n");
			return 2;
		}
		command = argv[k + 1];
		k += 2;
	}
	sh_init(&sh, envp, !command && k >= argc && isatty(STDIN_FILENO));
	if (command) {
		if (k < argc)
			sh.arg0 = argv[k++];
		sh.args = argv + k;
		sh.nargs = argc - k;
		return sh_run_text(&sh, command);
	}
	if (k >= argc)
		return sh_run_input(&sh, STDIN_FILENO);
	int fd = open(argv[k], O_RDONLY);
	if (fd < 0) {
		dprintf(STDERR_FILENO, "sh: %s: %s\n", argv[k], strerror(errno));
		return 127;
	}
	/* The script's descriptor stays out of the way of its redirections and its programs. */
	int high = fcntl(fd, F_DUPFD, 10);
	if (high >= 0) {
		close(fd);
		fd = high;
	}
	(void)fcntl(fd, F_SETFD, FD_CLOEXEC);
	sh.arg0 = argv[k];
	sh.args = argv + k + 1;
	sh.nargs = argc - k - 1;
	return sh_run_input(&sh, fd);
}
