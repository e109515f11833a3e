/* head [-n N | -N] [FILE...]: the first N lines (10) of each file, or of standard input. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

int head(int fd, const char *name, long lines)
{
	char buf[4096];
	while (lines > 0) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0)
			return tool_fail("head", name);
		if (n == 0)
			break;
		ssize_t keep = 0;
		while (keep < n && lines > 0) {
			if (buf[keep++] == '\n')
				lines--;
		}
		if (write_all(STDOUT_FILENO, buf, size_t(keep)) < 0)
			return tool_fail("head", "standard output");
	}
	return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
	long lines = 10;
	if (int bad = parse_line_count(argc, argv, &lines, "head [-n LINES | -LINES] [FILE...]"))
		return bad;
	return for_each_line_input("head", argc, argv, lines, head);
}
