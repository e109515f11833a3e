/*
 * The SD card taken out under a reader and put back (the boot with --sd
 * ...,remove=INSN,insert=INSN): direct reads of mmcblk0 loop until one
 * fails, every read that completed gave the card's data, and once the card
 * is back mmcblk0 opens again with the same contents.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long span = 1024 * 1024, chunk = 64 * 1024;
alignas(4096) unsigned char first[span];
alignas(4096) unsigned char buf[chunk];

long pread_at(int fd, void *b, long n, long long offset)
{
	return call_kernel(179, fd, long(b), n, 0, long(offset >> 32), long(offset & 0xffffffff));
}

void nap_ms(long ms)
{
	timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&ts, nullptr);
}

int open_card()
{
	for (int i = 0; i < 200; i++) {
		int fd = open("/dev/mmcblk0", O_RDONLY | O_DIRECT);
		if (fd >= 0)
			return fd;
		nap_ms(50);
	}
	return -1;
}

} // namespace

int main(int, char **, char **)
{
	int fd = open_card();
	if (!CHECK(fd >= 0))
		return check::finish("sdunplug");
	CHECK(pread_at(fd, first, span, 0) == span);
	CHECK(first[510] == 0x55 && first[511] == 0xaa);
	long reads = 0, bad = 0, result = 0;
	for (long i = 0; i < 1000000; i++) {
		long at = (i * chunk) % span;
		result = pread_at(fd, buf, chunk, at);
		if (result != chunk)
			break;
		reads++;
		if (memcmp(buf, first + at, chunk))
			bad++;
	}
	CHECK(reads > 0);
	CHECK(bad == 0);
	CHECK(result == -EIO || result == -ENODEV || result == -ENXIO || result == -ENOMEDIUM);
	close(fd);
	printf("sdunplug: %ld reads before the error %ld\n", reads, -result);
	/* The card comes back as mmcblk0 with the same data (the old disk fails until it goes). */
	bool back = false;
	for (int i = 0; i < 400 && !back; i++) {
		fd = open("/dev/mmcblk0", O_RDONLY | O_DIRECT);
		if (fd >= 0) {
			back = pread_at(fd, buf, chunk, 0) == chunk;
			close(fd);
		}
		if (!back)
			nap_ms(50);
	}
	if (CHECK(back))
		CHECK(memcmp(buf, first, chunk) == 0);
	return check::finish("sdunplug");
}
