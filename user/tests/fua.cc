/*
 * Durable writes on a disk with a volatile write cache, run as the first
 * program: a direct, synchronous write reaches the medium (it is sent with
 * forced unit access or followed by a flush), a direct write without the
 * synchronous flag may stay in the cache, which a reset without shutdown
 * drops, as a power cut would. A host check reads the image afterwards.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long CALL_PWRITE64 = 180;
constexpr long MiB = 1 << 20;

long pwrite_at(int fd, const void *buf, size_t n, long long offset)
{
	return call_kernel(CALL_PWRITE64, fd, long(buf), long(n), 0, long(offset >> 32),
			   long(offset & 0xffffffff));
}

alignas(4096) char synced[4096], unsynced[4096];

void fill(char *buf, const char *word)
{
	size_t n = strlen(word);
	for (size_t i = 0; i < 4096; i++)
		buf[i] = word[i % n];
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	fill(synced, "NORVA-FUA");
	fill(unsynced, "NORVA-NOSYNC");
	int fd = open("/dev/tda", O_RDWR | O_DIRECT | O_DSYNC);
	CHECK(fd >= 0);
	CHECK(pwrite_at(fd, synced, sizeof(synced), MiB) == long(sizeof(synced)));
	close(fd);
	fd = open("/dev/tda", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	CHECK(pwrite_at(fd, unsynced, sizeof(unsynced), 2 * MiB) == long(sizeof(unsynced)));
	/* No flush and no close: the cache keeps the second write at the reset. */
	check::finish("fua");
	check::reset_without_shutdown();
	return 0;
}
