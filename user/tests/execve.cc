/*
 * Program execution: arguments and environment reach the new program, a
 * missing file gives ENOENT, a file of no known format ENOEXEC, and a "#!"
 * script runs its interpreter with the script's name as an argument. The
 * program runs itself: with "child" or "script" as first argument it
 * checks what it was given and exits.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

/* Runs path with argv and envp in a child; its exit status, or -1. */
int exit_status_of(const char *path, char *const argv[], char *const envp[])
{
	pid_t pid = fork();
	if (!pid) {
		if (execve(path, argv, envp) < 0)
			_exit(100 + errno);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

int exec_error(const char *path)
{
	char name[] = "x";
	char *argv[] = {name, nullptr};
	int status = exit_status_of(path, argv, environ);
	return status >= 100 ? status - 100 : -1;
}

bool write_file(const char *path, const char *text, mode_t mode)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		return false;
	size_t n = strlen(text);
	bool ok = write(fd, text, n) == ssize_t(n);
	return close(fd) == 0 && ok;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
	if (argc >= 2 && !strcmp(argv[1], "child")) {
		bool ok = argc == 4 && !strcmp(argv[2], "two words") && !strcmp(argv[3], "") &&
			  envp[0] && !strcmp(envp[0], "GREETING=hello") && !envp[1] &&
			  !strcmp(getenv("GREETING"), "hello");
		_exit(ok ? 0 : 1);
	}
	if (argc >= 2 && !strcmp(argv[1], "script")) {
		/* The interpreter line's program, its argument, then the script's path. */
		bool ok =
		    argc == 4 && !strcmp(argv[2], "/tmp/exec-script") && !strcmp(argv[3], "tail");
		_exit(ok ? 0 : 1);
	}
	const char *self = argv[0];

	char a1[] = "child", a2[] = "two words", a3[] = "", e1[] = "GREETING=hello";
	char *child_argv[] = {const_cast<char *>(self), a1, a2, a3, nullptr};
	char *child_envp[] = {e1, nullptr};
	CHECK(exit_status_of(self, child_argv, child_envp) == 0);

	CHECK(exec_error("/no/such/program") == ENOENT);

	CHECK(mkdir("/tmp", 0755) == 0 || errno == EEXIST);
	CHECK(write_file("/tmp/exec-junk", "this is not a program\n", 0755));
	CHECK(exec_error("/tmp/exec-junk") == ENOEXEC);

	char line[128];
	snprintf(line, sizeof(line), "#!%s script\n", self);
	CHECK(write_file("/tmp/exec-script", line, 0755));
	char s0[] = "/tmp/exec-script", s1[] = "tail";
	char *script_argv[] = {s0, s1, nullptr};
	CHECK(exit_status_of("/tmp/exec-script", script_argv, environ) == 0);

	CHECK(unlink("/tmp/exec-junk") == 0 && unlink("/tmp/exec-script") == 0);
	return check::finish("execve");
}
