/*
 * /bench/wb_write: 4 MiB written to /dev/tda in 64 KiB write() calls and
 * fsynced, beside memcpy of the same bytes, in one run, each given in
 * simulated instructions per byte (12 a tick). Started as the first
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
constexpr int COPY_ROUNDS = 4;
constexpr long CALL_FSYNC = 118;

alignas(4096) unsigned char chunk[CHUNK];
unsigned char source[CHUNK];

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
	for (unsigned long i = 0; i < CHUNK; i++)
		source[i] = static_cast<unsigned char>(i * 7);
	int fd = open("/dev/tda", O_RDWR);
	if (fd < 0) {
		printf("wb_write: /dev/tda: %s\n", strerror(errno));
		failed++;
	}
	uint32_t start = time_base();
	for (unsigned long done = 0; done < TOTAL; done += CHUNK) {
		if (write(fd, source, CHUNK) != long(CHUNK))
			failed++;
	}
	if (call_kernel(CALL_FSYNC, fd, 0, 0, 0, 0, 0) != 0)
		failed++;
	uint32_t written = time_base() - start;
	close(fd);
	/* memcpy of as many bytes, over several rounds so that a tick cannot move it. */
	start = time_base();
	for (int r = 0; r < COPY_ROUNDS; r++)
		for (unsigned long done = 0; done < TOTAL; done += CHUNK)
			memcpy(chunk, source, CHUNK);
	uint32_t copy = time_base() - start;
	unsigned long b = per_byte(written, TOTAL),
		      m = per_byte(copy, uint64_t(TOTAL) * COPY_ROUNDS);
	printf("writeback: buffered %lu.%02lu insns/byte, memcpy %lu.%02lu insns/byte\n", b / 100,
	       b % 100, m / 100, m % 100);
	if (failed)
		printf("wb_write: %d calls failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
