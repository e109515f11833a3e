/*
 * The console terminal: the standard settings as the get-settings request
 * reports them, a canonical line from the input ("hello console"), then a
 * non-canonical read with VMIN 1 that returns the one key typed after it.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

int main(int, char **, char **)
{
	termios t = {};
	CHECK(ioctl(STDIN_FILENO, TCGETS, &t) == 0);
	CHECK(t.c_iflag == 0x300 && t.c_oflag == 0x3);
	CHECK(t.c_cflag == 0x4b0f && t.c_lflag == 0x5cf);
	CHECK(t.c_cc[0] == 3 && t.c_cc[2] == 127 && t.c_cc[4] == 4);
	CHECK(t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0);
	CHECK(t.c_line == 0 && t.c_ispeed == 38400 && t.c_ospeed == 38400);

	char buf[64] = {};
	printf("console: waiting for a line typed at the console (\"hello console\")\n");
	ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
	CHECK(n == 14 && !memcmp(buf, "hello console\n", 14));

	termios raw = t;
	raw.c_lflag &= ~(ICANON | ECHO);
	raw.c_cc[VMIN] = 1;
	raw.c_cc[VTIME] = 0;
	CHECK(ioctl(STDIN_FILENO, TCSETS, &raw) == 0);
	printf("console: waiting for one key\n");
	n = read(STDIN_FILENO, buf, sizeof(buf));
	CHECK(n == 1);
	CHECK(ioctl(STDIN_FILENO, TCSETS, &t) == 0);
	return check::finish("console");
}
