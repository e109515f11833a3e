/*
 * dmesg [-c]: the kernel's message log through the log's system call,
 * without the level prefix of each line; -c clears the log after reading.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv, char **)
{
	bool clear = argc == 2 && !strcmp(argv[1], "-c");
	if (argc > 2 || (argc == 2 && !clear))
		return tool_usage("dmesg [-c]");
	int size = syslog(SYSLOG_BUFFER_SIZE, nullptr, 0);
	if (size < 0)
		return tool_fail("dmesg", "log size");
	auto *log = static_cast<char *>(malloc(size_t(size) + 1));
	if (!log)
		return tool_fail("dmesg", "log buffer");
	int n = syslog(clear ? SYSLOG_READ_CLEAR : SYSLOG_READ_ALL, log, size);
	if (n < 0)
		return tool_fail("dmesg", "log");
	log[n] = 0;
	/* Each line as it stands, less a "<level>" at its start. */
	for (char *line = log; *line;) {
		char *end = strchr(line, '\n');
		char *next = end ? end + 1 : line + strlen(line);
		char *text = line;
		if (*text == '<') {
			char *close = strchr(text, '>');
			if (close && close < next)
				text = close + 1;
		}
		if (write_all(STDOUT_FILENO, text, size_t(next - text)) < 0)
			return tool_fail("dmesg", "standard output");
		line = next;
	}
	free(log);
	return 0;
}
