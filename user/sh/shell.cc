/*
 * The shell's commands: the builtins cd, echo and exit; any other word is
 * a program of /bin (or a path with a slash) run in a child that the
 * shell waits for.
 */
#include <errno.h>
#include <lines.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "shell.h"
#include "words.h"

namespace
{

void run_program(char **words)
{
	char path[SHELL_LINE_MAX + 8];
	if (strchr(words[0], '/'))
		snprintf(path, sizeof(path), "%s", words[0]);
	else
		snprintf(path, sizeof(path), "/bin/%s", words[0]);
	pid_t pid = fork();
	if (pid < 0) {
		dprintf(STDERR_FILENO, "sh: fork: %s\n", strerror(errno));
		return;
	}
	if (!pid) {
		if (execve(path, words, environ) < 0)
			dprintf(STDERR_FILENO, "sh: %s: %s\n", words[0], strerror(errno));
		_exit(127);
	}
	int status;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
}

} // namespace

int shell_run_line(char *line)
{
	char *words[SHELL_WORDS_MAX + 1];
	int n = split_words(line, words, SHELL_WORDS_MAX);
	if (n < 0) {
		dprintf(STDERR_FILENO, "sh: more than %d words\n", SHELL_WORDS_MAX);
		return SHELL_GO_ON;
	}
	if (!n)
		return SHELL_GO_ON;
	if (!strcmp(words[0], "echo")) {
		/* One write for the whole line: the words fit in a line's length. */
		char out[SHELL_LINE_MAX + 1];
		size_t len = 0;
		for (int k = 1; k < n; k++)
			len += size_t(
			    snprintf(out + len, sizeof(out) - len, k > 1 ? " %s" : "%s", words[k]));
		out[len++] = '\n';
		write(STDOUT_FILENO, out, len);
	} else if (!strcmp(words[0], "cd")) {
		const char *dir = n > 1 ? words[1] : "/";
		if (chdir(dir) < 0)
			dprintf(STDERR_FILENO, "sh: cd: %s: %s\n", dir, strerror(errno));
	} else if (!strcmp(words[0], "exit")) {
		return n > 1 ? atoi(words[1]) & 0xff : 0;
	} else {
		run_program(words);
	}
	return SHELL_GO_ON;
}

int shell_loop(int in, int out)
{
	line_reader reader = {in, 0, 0, {}};
	char line[SHELL_LINE_MAX];
	for (;;) {
		dprintf(out, "# ");
		if (read_line(&reader, line, sizeof(line)) < 0)
			return 0;
		int status = shell_run_line(line);
		if (status != SHELL_GO_ON)
			return status;
	}
}
