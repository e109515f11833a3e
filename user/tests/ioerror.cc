/*
 * Write errors through a block device's page cache, run as the first
 * program on a boot whose disk fails the sectors from 4096 on: a buffered
 * write there is accepted, the fsync that writes it reports EIO once to
 * each open descriptor and the next fsync succeeds; a write to the
 * read-only second disk is
 * refused. Powers the system off at the end.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long CALL_PWRITE64 = 180, CALL_FSYNC = 118;

long result(long r)
{
	if (r < 0 && r > -4096) {
		errno = int(-r);
		return -1;
	}
	return r;
}

long pwrite_at(int fd, const void *buf, size_t n, long long offset)
{
	return result(call_kernel(CALL_PWRITE64, fd, long(buf), long(n), 0, long(offset >> 32),
				  long(offset & 0xffffffff)));
}

long fsync_fd(int fd)
{
	return result(call_kernel(CALL_FSYNC, fd, 0, 0, 0, 0, 0));
}

unsigned char data[4096];

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	memset(data, 0x6b, sizeof(data));
	int fd = open("/dev/tda", O_RDWR);
	CHECK(fd >= 0);
	/* Opened before the error: it hears of it once too, on its own. */
	int other = open("/dev/tda", O_RDWR);
	CHECK(other >= 0);
	CHECK(pwrite_at(fd, data, sizeof(data), 4096 * 512ll) == long(sizeof(data)));
	long first = fsync_fd(fd);
	CHECK(first < 0 && errno == EIO);
	CHECK(fsync_fd(fd) == 0);
	first = fsync_fd(other);
	CHECK(first < 0 && errno == EIO);
	CHECK(fsync_fd(other) == 0);
	close(other);
	/* A write before the bad sectors still reaches the disk. */
	CHECK(pwrite_at(fd, data, sizeof(data), 0) == long(sizeof(data)));
	CHECK(fsync_fd(fd) == 0);
	close(fd);
	int ro = open("/dev/tdb", O_RDWR);
	CHECK(ro >= 0);
	CHECK(pwrite_at(ro, data, 512, 0) < 0 && errno == EPERM);
	close(ro);
	check::finish("ioerror");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
