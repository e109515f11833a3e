/* tail [-n N | -N] [FILE...]: the last N lines (10) of each file, or of standard input. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

/* Where the last `lines` lines of buf start (a last line without its newline counts). */
size_t last_lines(const char *buf, size_t len, long lines)
{
	if (lines == 0)
		return len;
	size_t i = len;
	if (i && buf[i - 1] == '\n')
		i--;
	for (; i > 0; i--)
		if (buf[i - 1] == '\n' && --lines == 0)
			return i;
	return 0;
}

/*
 * Reads to the end, keeping only the last `lines` lines read so far, so
 * that a pipe needs no more memory than the lines it ends with.
 */
int tail(int fd, const char *name, long lines)
{
	char *buf = nullptr;
	size_t len = 0, cap = 0;
	for (;;) {
		if (cap - len < 4096) {
			size_t grown = cap ? cap * 2 : 8192;
			char *bigger = static_cast<char *>(realloc(buf, grown));
			if (!bigger) {
				free(buf);
				return tool_fail("tail", name);
			}
			buf = bigger;
			cap = grown;
		}
		ssize_t n = read(fd, buf + len, cap - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			free(buf);
			return tool_fail("tail", name);
		}
		if (n == 0)
			break;
		len += size_t(n);
		size_t start = last_lines(buf, len, lines);
		memmove(buf, buf + start, len - start);
		len -= start;
	}
	int status =
	    write_all(STDOUT_FILENO, buf, len) < 0 ? tool_fail("tail", "standard output") : 0;
	free(buf);
	return status;
}

} // namespace

int main(int argc, char **argv, char **)
{
	long lines = 10;
	if (int bad = parse_line_count(argc, argv, &lines, "tail [-n LINES | -LINES] [FILE...]"))
		return bad;
	return for_each_line_input("tail", argc, argv, lines, tail);
}
