/*
 * Removing a disk: the test disk tdd is unbound from its driver through
 * the platform bus. The disk leaves /sys/block and /proc/partitions, its
 * node no longer opens, a second unbind finds nothing, and the other
 * disks go on working. A descriptor kept open across the removal holds
 * the device: the disk is dead (no sectors), so reads find its end,
 * writes find no room, commands find no device, and the close is clean.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr const char *UNBIND = "/sys/bus/platform/drivers/test-disk/unbind";
constexpr const char *DEVICE = "d7f0300.disk";
constexpr long CALL_PWRITE64 = 180, CALL_FSYNC = 118;
constexpr unsigned long BLKGETSIZE64 = 0x40041272;

long write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	long ret = n < 0 ? -errno : n;
	close(fd);
	return ret;
}

long pread_at(int fd, void *buf, size_t n, long long offset)
{
	long r = call_kernel(179, fd, long(buf), long(n), 0, long(offset >> 32),
			     long(offset & 0xffffffff));
	if (r < 0 && r > -4096) {
		errno = int(-r);
		return -1;
	}
	return r;
}

long pwrite_at(int fd, const void *buf, size_t n, long long offset)
{
	long r = call_kernel(CALL_PWRITE64, fd, long(buf), long(n), 0, long(offset >> 32),
			     long(offset & 0xffffffff));
	if (r < 0 && r > -4096) {
		errno = int(-r);
		return -1;
	}
	return r;
}

bool listed_in_partitions(const char *name)
{
	static char text[4096];
	int fd = open("/proc/partitions", O_RDONLY);
	if (fd < 0)
		return false;
	long n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = '\0';
	for (const char *at = text; (at = strstr(at, name)); at++) {
		if (at[strlen(name)] == '\n')
			return true;
	}
	return false;
}

} // namespace

int main(int, char **, char **)
{
	static char buf[512];
	int fd = open("/dev/tdd", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(pread_at(fd, buf, sizeof(buf), 0) == long(sizeof(buf)));
	CHECK(access("/sys/block/tdd", F_OK) == 0);
	CHECK(listed_in_partitions("tdd"));
	CHECK(close(fd) == 0);

	int kept = open("/dev/tdd", O_RDWR);
	CHECK(kept >= 0);
	CHECK(pread_at(kept, buf, sizeof(buf), 1 << 20) == long(sizeof(buf)));

	CHECK(write_text(UNBIND, DEVICE) == long(strlen(DEVICE)));
	CHECK(access("/sys/block/tdd", F_OK) == -1 && errno == ENOENT);
	CHECK(!listed_in_partitions("tdd"));
	CHECK(check::node_made("/dev/tdd", S_IFBLK, 254, 48));
	CHECK(open("/dev/tdd", O_RDONLY) == -1 && errno == ENXIO);
	CHECK(write_text(UNBIND, DEVICE) == -ENODEV);

	CHECK(pread_at(kept, buf, sizeof(buf), 1 << 20) == 0);
	CHECK(pread_at(kept, buf, sizeof(buf), 0) == 0);
	CHECK(pwrite_at(kept, buf, sizeof(buf), 0) == -1 && errno == ENOSPC);
	unsigned long long size = 1;
	CHECK(ioctl(kept, BLKGETSIZE64, &size) == -1 && errno == ENXIO && size == 1);
	CHECK(call_kernel(CALL_FSYNC, kept, 0, 0, 0, 0, 0) == 0);
	CHECK(close(kept) == 0);
	CHECK(open("/dev/tdd", O_RDONLY) == -1 && errno == ENXIO);

	int other = open("/dev/tdc", O_RDONLY);
	CHECK(other >= 0);
	CHECK(pread_at(other, buf, sizeof(buf), 4096) == long(sizeof(buf)));
	CHECK(close(other) == 0);
	CHECK(listed_in_partitions("tdc"));
	return check::finish("diskremove");
}
