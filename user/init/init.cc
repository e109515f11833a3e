/*
 * /init: the first program. It mounts /proc, /sys and /dev/pts, runs /bin/sh and starts it again
 * whenever it ends, pausing a second when the shell could not even start.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int, char **, char **envp)
{
	open_console_descriptors();
	mount_standard_filesystems();
	for (;;) {
		pid_t pid = fork();
		if (pid < 0) {
			dprintf(STDERR_FILENO, "init: fork: %s\n", strerror(errno));
			_exit(1);
		}
		if (!pid) {
			char name[] = "sh";
			char *argv[] = {name, nullptr};
			if (execve("/bin/sh", argv, envp) < 0)
				dprintf(STDERR_FILENO, "init: cannot run /bin/sh: %s\n",
					strerror(errno));
			_exit(127);
		}
		int status = 0;
		/* Reap everything until the shell itself has ended. */
		for (pid_t got = 0; got != pid;) {
			got = waitpid(-1, &status, 0);
			if (got < 0 && errno == ECHILD)
				break;
		}
		if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
			timespec second = {1, 0};
			if (nanosleep(&second, nullptr) < 0)
				continue;
		}
	}
}
