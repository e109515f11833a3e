/*
 * /bin/runtests: runs each program listed in /etc/tests (one path a line;
 * blank lines and lines starting with '#' are skipped). A program passes
 * when it exits with status 0. Each failure is named, then the count line
 * is printed and the machine powered off.
 */
#include <errno.h>
#include <lines.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

/* Runs one program; true when it exited with 0. */
bool run_one(char *path)
{
	pid_t pid = fork();
	if (pid < 0) {
		printf("runtests: fork: %s\n", strerror(errno));
		return false;
	}
	if (!pid) {
		char *argv[] = {path, nullptr};
		if (execve(path, argv, environ) < 0)
			printf("runtests: %s: %s\n", path, strerror(errno));
		_exit(127);
	}
	int status = 0;
	pid_t got;
	while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
	}
	if (got != pid) {
		printf("failed: %s (wait: %s)\n", path, strerror(errno));
		return false;
	}
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return true;
	if (WIFEXITED(status))
		printf("failed: %s (exit status %d)\n", path, WEXITSTATUS(status));
	else
		printf("failed: %s (signal %d)\n", path, WTERMSIG(status));
	return false;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int passed = 0, failed = 0;
	int fd = open("/etc/tests", O_RDONLY);
	if (fd < 0) {
		printf("runtests: /etc/tests: %s\n", strerror(errno));
		failed++;
	} else {
		line_reader list = {fd, 0, 0, {}};
		char line[256];
		while (read_line(&list, line, sizeof(line)) >= 0) {
			char *path = line + strspn(line, " \t");
			path[strcspn(path, " \t")] = 0;
			if (!*path || *path == '#')
				continue;
			if (run_one(path))
				passed++;
			else
				failed++;
		}
		close(fd);
	}
	printf("%d passed, %d failed\n", passed, failed);
	reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	printf("runtests: power-off: %s\n", strerror(errno));
	return 1;
}
