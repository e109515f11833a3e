/*
 * The stick pulled out under a reader (the boot with --usb-storage
 * ...,unplug=INSN): direct reads of sda loop until one fails with EIO,
 * ENODEV or ENXIO (or reads nothing, begun after the disk was deleted), and
 * every read that completed gave the stick's data.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long span = 2 * 1024 * 1024, chunk = 64 * 1024;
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

} // namespace

int main(int, char **, char **)
{
	int fd = -1;
	for (int i = 0; i < 200 && fd < 0; i++) {
		fd = open("/dev/sda", O_RDONLY | O_DIRECT);
		if (fd < 0)
			nap_ms(50);
	}
	if (!CHECK(fd >= 0))
		return check::finish("usbunplug");
	CHECK(pread_at(fd, first, span, 0) == span);
	CHECK(first[2048 * 512 + 510] == 0x55 && first[2048 * 512 + 511] == 0xaa);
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
	/* A read under way when the stick goes fails; one begun after the disk was deleted
	 * finds it empty (its capacity is 0 by then) and reads nothing. */
	CHECK(result == -EIO || result == -ENODEV || result == -ENXIO || result == 0);
	close(fd);
	printf("usbunplug: %ld reads before the error %ld\n", reads, -result);
	return check::finish("usbunplug");
}
