/*
 * The read benchmarks' measure: 8 MiB read with O_DIRECT in 1 MiB reads
 * from a block device, in hundredths of a simulated instruction per byte
 * (12 a tick), waiting for the device to appear first.
 */
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "time_base.h"

namespace direct_read
{

constexpr unsigned long TOTAL = 8ul << 20, CHUNK = 1ul << 20;

alignas(4096) inline unsigned char chunk[CHUNK];

/* The device may be found by a scan after start-up: up to 4 s. */
inline int open_waiting(const char *path)
{
	for (int i = 0; i < 200; i++) {
		int fd = open(path, O_RDONLY | O_DIRECT);
		if (fd >= 0)
			return fd;
		timespec ts = {0, 20 * 1000000};
		(void)nanosleep(&ts, nullptr);
	}
	return -1;
}

/* Hundredths of an instruction per byte for TOTAL bytes read from path; 0 on failure. */
inline unsigned long per_byte(const char *prog, const char *path, int *failed)
{
	int fd = open_waiting(path);
	if (fd < 0) {
		printf("%s: %s: %s\n", prog, path, strerror(errno));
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

} // namespace direct_read
