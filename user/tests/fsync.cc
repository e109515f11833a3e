/*
 * What reaches a disk with a volatile write cache, run as the first
 * program: a buffered write made durable by fsync (which also flushes the
 * cache), one written by sync_file_range with all three flags (written and
 * waited for, but left in the disk's cache) and one left dirty in the page
 * cache. A reset without shutdown (a power cut) comes without a close; a
 * host check reads the image.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long CALL_FSYNC = 118, CALL_PWRITE64 = 180, CALL_SYNC_FILE_RANGE2 = 308;
constexpr long long MiB = 1 << 20;

alignas(4096) char block[4096];

long pwrite_at(int fd, const void *buf, size_t n, long long offset)
{
	return call_kernel(CALL_PWRITE64, fd, long(buf), long(n), 0, long(offset >> 32),
			   long(offset & 0xffffffff));
}

void fill(const char *word)
{
	size_t n = strlen(word);
	for (size_t i = 0; i < sizeof(block); i++)
		block[i] = word[i % n];
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int fd = open("/dev/tda", O_RDWR);
	CHECK(fd >= 0);
	fill("NORVA-SYNCED");
	CHECK(pwrite_at(fd, block, sizeof(block), MiB) == long(sizeof(block)));
	CHECK(call_kernel(CALL_FSYNC, fd, 0, 0, 0, 0, 0) == 0);
	fill("NORVA-RANGE");
	CHECK(pwrite_at(fd, block, sizeof(block), 2 * MiB) == long(sizeof(block)));
	CHECK(call_kernel(CALL_SYNC_FILE_RANGE2, fd, 7, 0, long(2 * MiB), 0, 4096) == 0);
	fill("NORVA-DIRTY");
	CHECK(pwrite_at(fd, block, sizeof(block), 3 * MiB) == long(sizeof(block)));
	check::finish("fsync");
	check::reset_without_shutdown();
	return 0;
}
