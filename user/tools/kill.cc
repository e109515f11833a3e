/*
 * kill [-SIGNAL | -s SIGNAL] PID...: sends SIGNAL (TERM; a name such as
 * KILL or INT, or a number) to each process, or to a process group given
 * as a negative number after "--". kill -l lists the signals; kill -l
 * SIGNAL... prints the name of each number (an exit status above 128
 * names the signal that ended the process) and the number of each name.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

/* A signal by name or number; 0 when it names none. */
int parse_signal(const char *s)
{
	char *end;
	long n = strtol(s, &end, 10);
	if (*s && !*end)
		return n >= 0 && n < NSIG ? int(n) : -1;
	int sig = signal_by_name(s);
	return sig ? sig : -1;
}

/* kill -l with arguments: a name for each number, a number for each name. */
int list_signals(int argc, char **argv)
{
	int status = 0;
	for (int i = 0; i < argc; i++) {
		char *end;
		long n = strtol(argv[i], &end, 10);
		if (*argv[i] && !*end) {
			const char *name = signal_name(int(n > 128 ? n - 128 : n));
			if (name) {
				printf("%s\n", name);
				continue;
			}
		} else if (int sig = signal_by_name(argv[i])) {
			printf("%d\n", sig);
			continue;
		}
		dprintf(STDERR_FILENO, "kill: %s: unknown signal\n", argv[i]);
		status = 1;
	}
	return status;
}

} // namespace

int main(int argc, char **argv, char **)
{
	int i = 1, sig = SIGTERM;
	if (i < argc && !strcmp(argv[i], "-l")) {
		if (argc > 2)
			return list_signals(argc - 2, argv + 2);
		for (int s = 1; signal_name(s); s++)
			printf("%2d %s\n", s, signal_name(s));
		return 0;
	}
	if (i < argc && !strcmp(argv[i], "-s")) {
		if (i + 1 >= argc)
			return tool_usage("kill [-SIGNAL | -s SIGNAL] PID...");
		sig = parse_signal(argv[i + 1]);
		i += 2;
	} else if (i < argc && argv[i][0] == '-' && argv[i][1] && strcmp(argv[i], "--")) {
		sig = parse_signal(argv[i] + 1);
		i++;
	}
	if (i < argc && !strcmp(argv[i], "--"))
		i++;
	if (sig < 0) {
		dprintf(STDERR_FILENO, "kill: unknown signal\n");
		return 2;
	}
	if (i >= argc)
		return tool_usage("kill [-SIGNAL | -s SIGNAL] PID...");
	int status = 0;
	for (; i < argc; i++) {
		char *end;
		long pid = strtol(argv[i], &end, 10);
		if (!*argv[i] || *end) {
			dprintf(STDERR_FILENO, "kill: %s: not a process id\n", argv[i]);
			status = 1;
			continue;
		}
		if (kill(pid_t(pid), sig) < 0)
			status = tool_fail("kill", argv[i]);
	}
	return status;
}
