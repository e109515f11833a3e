/*
 * After an external initial archive cut short inside a file's data (the
 * boot of tests/archive): the files before the cut are there, the one it
 * cut is not (neither half-written nor zero-filled).
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

int main(int, char **, char **)
{
	char buf[32] = {};
	int fd = open("/cut/whole", O_RDONLY);
	CHECK(fd >= 0 && read(fd, buf, sizeof(buf)) == 11 && !memcmp(buf, "whole file\n", 11));
	CHECK(close(fd) == 0);
	errno = 0;
	CHECK(open("/cut/half", O_RDONLY) == -1 && errno == ENOENT);
	return check::finish("archive_cut");
}
