/*
 * /init: the first program. It mounts the device file system on /dev and
 * /proc, /sys and /dev/pts, brings the loopback interface up, then runs
 * /bin/sh on the console and starts it again whenever it ends, pausing a
 * second when the shell could not even start. Each shell leads a session
 * of its own whose controlling terminal is the console's line, so that the
 * terminal's signal keys reach the shell's foreground job; the session ends
 * (and the line is hung up) with the shell.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

/* In the shell's process before it starts: a new session with the console as its terminal. */
void take_console(void)
{
	if (setsid() < 0)
		dprintf(STDERR_FILENO, "init: setsid: %s\n", strerror(errno));
	else if (ioctl(STDIN_FILENO, TIOCSCTTY, nullptr) < 0)
		dprintf(STDERR_FILENO, "init: the console as controlling terminal: %s\n",
			strerror(errno));
}

} // namespace

int main(int, char **, char **envp)
{
	open_console_descriptors();
	mount_standard_filesystems();
	raise_loopback();
	for (;;) {
		pid_t pid = fork();
		if (pid < 0) {
			dprintf(STDERR_FILENO, "init: fork: %s\n", strerror(errno));
			_exit(1);
		}
		if (!pid) {
			take_console();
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
