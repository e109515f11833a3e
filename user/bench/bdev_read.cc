/*
 * /bench/bdev_read: 4 MiB of /dev/tda read sequentially in 64 KiB read()
 * calls, first cold (after the device's cache is dropped) and then again
 * from the cache, beside memcpy of the same bytes, in one run, each given
 * in simulated instructions per byte (12 a tick). Started as the first
 * program of the block test image it powers the machine off.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr unsigned long TOTAL = 4ul << 20, CHUNK = 64ul << 10;
constexpr unsigned long BLKFLSBUF = 0x20001261;
constexpr int COPY_ROUNDS = 4;

alignas(4096) unsigned char chunk[CHUNK];
unsigned char source[CHUNK];

/* Ticks to read TOTAL bytes from the start; *failed counts short reads. */
uint32_t read_all(int fd, int *failed)
{
	if (lseek(fd, 0, SEEK_SET) != 0)
		(*failed)++;
	uint32_t start = time_base();
	for (unsigned long done = 0; done < TOTAL; done += CHUNK) {
		if (read(fd, chunk, CHUNK) != long(CHUNK))
			(*failed)++;
	}
	return time_base() - start;
}

/* Hundredths of an instruction per byte. */
unsigned long per_byte(uint64_t ticks, uint64_t bytes)
{
	return static_cast<unsigned long>(ticks * SIM_INSTRUCTIONS_PER_TICK * 100 / bytes);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int failed = 0;
	int fd = open("/dev/tda", O_RDONLY);
	if (fd < 0) {
		printf("bdev_read: /dev/tda: %s\n", strerror(errno));
		failed++;
	}
	if (ioctl(fd, BLKFLSBUF, nullptr) < 0)
		failed++;
	uint32_t cold = read_all(fd, &failed);
	uint32_t cached = read_all(fd, &failed);
	close(fd);
	/* memcpy of as many bytes, over several rounds so that a tick cannot move it. */
	for (unsigned long i = 0; i < CHUNK; i++)
		source[i] = static_cast<unsigned char>(i);
	uint32_t start = time_base();
	for (int r = 0; r < COPY_ROUNDS; r++)
		for (unsigned long done = 0; done < TOTAL; done += CHUNK)
			memcpy(chunk, source, CHUNK);
	uint32_t copy = time_base() - start;
	unsigned long c = per_byte(cold, TOTAL), w = per_byte(cached, TOTAL),
		      m = per_byte(copy, uint64_t(TOTAL) * COPY_ROUNDS);
	printf("bdev read: cold %lu.%02lu insns/byte, cached %lu.%02lu insns/byte, "
	       "memcpy %lu.%02lu insns/byte\n",
	       c / 100, c % 100, w / 100, w % 100, m / 100, m % 100);
	if (failed)
		printf("bdev_read: %d reads failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
