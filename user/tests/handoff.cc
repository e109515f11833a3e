/*
 * The network-configuration hand-off device, on a boot whose loader left a
 * configuration: its minor in /proc/misc, one open at a time, a read of
 * exactly the configuration's size, once, at position 0, and the device
 * gone from /proc/misc once the file that read it is closed.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr unsigned DATA_SIZE = 7004;
char data[DATA_SIZE + 8];

/* The minor of the device in /proc/misc, or -1 when it is not listed. */
int listed_minor()
{
	int fd = open("/proc/misc", O_RDONLY);
	if (fd < 0)
		return -2;
	char text[1024];
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n < 0)
		return -2;
	text[n] = 0;
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		int minor = atoi(line);
		if (strstr(line, " dav-aduvuv") && minor >= 256)
			return minor;
		if (!end)
			break;
		line = end + 1;
	}
	return -1;
}

} // namespace

int main(int, char **, char **)
{
	int minor = listed_minor();
	if (!CHECK(minor >= 256))
		return check::finish("handoff");
	unsigned dev = (unsigned(minor) & 0xff) | (10u << 8) | ((unsigned(minor) & ~0xffu) << 12);
	const char *node = "/dav-aduvuv";
	CHECK(mknod(node, S_IFCHR | 0600, dev) == 0);
	int fd = open(node, O_RDONLY);
	CHECK(fd >= 0);
	CHECK(open(node, O_RDONLY) == -1 && errno == EBUSY);
	/* Any size but the configuration's is refused. */
	const unsigned sizes[] = {DATA_SIZE - 1, DATA_SIZE + 1, 1};
	for (unsigned size : sizes)
		CHECK(read(fd, data, size) == -1 && errno == EINVAL);
	CHECK(pread64(fd, data, DATA_SIZE, 1) == -1 && errno == EINVAL);
	memset(data, 0, sizeof(data));
	CHECK(read(fd, data, DATA_SIZE) == ssize_t(DATA_SIZE));
	bool loaded = true;
	for (unsigned k = 0; k < DATA_SIZE; k++)
		loaded &= data[k] == char('a' + k % 26);
	CHECK(loaded);
	/* Once only, and the position stays 0. */
	CHECK(read(fd, data, DATA_SIZE) == -1 && errno == EINVAL);
	CHECK(listed_minor() == minor);
	close(fd);
	CHECK(listed_minor() == -1);
	CHECK(open(node, O_RDONLY) == -1 && errno == ENODEV);
	CHECK(unlink(node) == 0);
	return check::finish("handoff");
}
