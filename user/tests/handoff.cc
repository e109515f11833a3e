/*
 * The network-configuration hand-off device, on a boot whose loader left a
 * configuration: its minor in /proc/misc, one open at a time, a read of
 * exactly the configuration's size, once, at position 0, and the device
 * gone from /proc/misc once the file that read it is closed. Its class
 * device under /sys/class/misc lives as long as its registration.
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

/* The contents of a small file, or "error N". */
const char *text_of(const char *path)
{
	static char text[512];
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		snprintf(text, sizeof(text), "error %d", errno);
		return text;
	}
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n < 0 ? 0 : n] = 0;
	return text;
}

/* Whether a file of a removed device is gone. */
bool gone(const char *path)
{
	const char *text = text_of(path);
	return !strcmp(text, "error 2") || !strcmp(text, "error 19");
}

} // namespace

int main(int, char **, char **)
{
	int minor = listed_minor();
	if (!CHECK(minor >= 256))
		return check::finish("handoff");
	unsigned dev = (unsigned(minor) & 0xff) | (10u << 8) | ((unsigned(minor) & ~0xffu) << 12);
	/* The class device: its number, and its node's name and mode in its event variables. */
	char want[32];
	snprintf(want, sizeof(want), "10:%d\n", minor);
	CHECK(!strcmp(text_of("/sys/class/misc/dav-aduvuv/dev"), want));
	CHECK(strstr(text_of("/sys/class/misc/dav-aduvuv/uevent"), "DEVNAME=dav-aduvuv\n"));
	CHECK(strstr(text_of("/sys/class/misc/dav-aduvuv/uevent"), "DEVMODE=0600\n"));
	CHECK(!strcmp(text_of("/sys/devices/virtual/misc/dav-aduvuv/dev"), want));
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
	/* The class device went with the registration (a cached name may still answer ENODEV). */
	CHECK(gone("/sys/class/misc/dav-aduvuv/dev"));
	CHECK(gone("/sys/devices/virtual/misc/dav-aduvuv/dev"));
	CHECK(open(node, O_RDONLY) == -1 && errno == ENODEV);
	CHECK(unlink(node) == 0);
	return check::finish("handoff");
}
