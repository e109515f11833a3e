/*
 * /bench/sd_read: 8 MiB read with O_DIRECT in 1 MiB reads from mmcblk0
 * (the card in the SD slot) and the same from the test disk tda, in one
 * run, each in simulated instructions per byte (12 a tick). Started as the
 * first program of the SD test image it powers the machine off.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr unsigned long TOTAL = 8ul << 20, CHUNK = 1ul << 20;

alignas(4096) unsigned char chunk[CHUNK];

void nap_ms(long ms)
{
	timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&ts, nullptr);
}

/* The card is found by the detect work after start-up. */
int open_waiting(const char *path)
{
	for (int i = 0; i < 200; i++) {
		int fd = open(path, O_RDONLY | O_DIRECT);
		if (fd >= 0)
			return fd;
		nap_ms(20);
	}
	return -1;
}

/* Hundredths of an instruction per byte for TOTAL bytes read from path; 0 on failure. */
unsigned long per_byte(const char *path, int *failed)
{
	int fd = open_waiting(path);
	if (fd < 0) {
		printf("sd_read: %s: %s\n", path, strerror(errno));
		(*failed)++;
		return 0;
	}
	uint32_t start = time_base();
	for (unsigned long done = 0; done < TOTAL; done += CHUNK)
		if (read(fd, chunk, CHUNK) != long(CHUNK))
			(*failed)++;
	uint32_t ticks = time_base() - start;
	close(fd);
	return static_cast<unsigned long>(uint64_t(ticks) * SIM_INSTRUCTIONS_PER_TICK * 100 /
					  TOTAL);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int failed = 0;
	unsigned long card = per_byte("/dev/mmcblk0", &failed);
	unsigned long disk = per_byte("/dev/tda", &failed);
	printf("sd read: mmcblk0 %lu.%02lu insns/byte, tda %lu.%02lu insns/byte\n", card / 100,
	       card % 100, disk / 100, disk % 100);
	if (failed)
		printf("sd_read: %d reads failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
