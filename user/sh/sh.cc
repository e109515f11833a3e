/*
 * /bin/sh: a prompt, one command a line. The builtins cd, echo and exit;
 * any other word is a program of /bin (or a path with a slash) run in a
 * child that the shell waits for.
 */
#include <errno.h>
#include <lines.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

void run_line(char *line)
{
	char *words[SHELL_WORDS_MAX + 1];
	int n = split_words(line, words, SHELL_WORDS_MAX);
	if (n < 0) {
		dprintf(STDERR_FILENO, "sh: more than %d words\n", SHELL_WORDS_MAX);
		return;
	}
	if (!n)
		return;
	if (!strcmp(words[0], "echo")) {
		for (int k = 1; k < n; k++)
			printf(k > 1 ? " %s" : "%s", words[k]);
		printf("\n");
	} else if (!strcmp(words[0], "cd")) {
		const char *dir = n > 1 ? words[1] : "/";
		if (chdir(dir) < 0)
			dprintf(STDERR_FILENO, "sh: cd: %s: %s\n", dir, strerror(errno));
	} else if (!strcmp(words[0], "exit")) {
		exit(n > 1 ? atoi(words[1]) : 0);
	} else {
		run_program(words);
	}
}

} // namespace

int main(int, char **, char **)
{
	line_reader in = {STDIN_FILENO, 0, 0, {}};
	char line[SHELL_LINE_MAX];
	for (;;) {
		printf("# ");
		if (read_line(&in, line, sizeof(line)) < 0)
			return 0;
		run_line(line);
	}
}
