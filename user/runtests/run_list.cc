/* The runner's list: each program in a child, counted by its exit status. */
#include <errno.h>
#include <lines.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "run_list.h"

namespace
{

/* Runs one program; true when it exited with 0. */
bool run_one(char *path)
{
	printf("runtests: starting %s\n", path);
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

run_counts run_list(int fd)
{
	run_counts counts = {0, 0};
	line_reader list = {fd, 0, 0, {}};
	char line[256];
	while (read_line(&list, line, sizeof(line)) >= 0) {
		char *path = line + strspn(line, " \t");
		path[strcspn(path, " \t")] = 0;
		if (!*path || *path == '#')
			continue;
		if (run_one(path))
			counts.passed++;
		else
			counts.failed++;
	}
	return counts;
}
