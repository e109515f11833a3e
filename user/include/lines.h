/* Reading a descriptor line by line (the shell's input, the test list). */
#pragma once

#include <stddef.h>

struct line_reader {
	int fd;
	size_t start, len; /* unread bytes of buf */
	char buf[512];
	bool cut = false; /* the last line read was longer than its buffer */
	/* Reads a byte at a time, so that what follows the line stays for others to read. */
	bool bytewise = false;
};

extern "C" {
/*
 * The next line without its newline, terminated, in out: its length, or -1
 * at the end of the input with no line left. A line longer than cap - 1
 * bytes is cut to that length, the rest of it is skipped and cut is set.
 */
[[nodiscard]] long read_line(line_reader *r, char *out, size_t cap);
}
