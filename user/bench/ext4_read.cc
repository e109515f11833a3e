/*
 * /bench/ext4_read, the first program of a boot over an ext4 volume with
 * 4 KiB blocks (tda, holding the 16 MiB file big in few extents): reads
 * 16 MiB of /dev/tda with the device's cache dropped, then the file after
 * a fresh mount, in 64 KiB calls; then 1000 random 4 KiB reads of the file
 * after a fresh mount beside the same device blocks (found with FIBMAP)
 * read raw with the cache dropped. Each pair in simulated instructions per
 * byte (12 a tick).
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr unsigned long TOTAL = 16ul << 20, CHUNK = 64ul << 10, BLOCK = 4096;
constexpr unsigned ROUNDS = 1000, BLOCKS = TOTAL / BLOCK;
constexpr unsigned long BLKFLSBUF = 0x20001261, FIBMAP = 0x20000001;

alignas(4096) unsigned char chunk[CHUNK];
unsigned order[ROUNDS];
unsigned device_block[BLOCKS];
int failed = 0;

/* Hundredths of an instruction per byte. */
unsigned long per_byte(uint32_t ticks, unsigned long bytes)
{
	return static_cast<unsigned long>(uint64_t(ticks) * SIM_INSTRUCTIONS_PER_TICK * 100 /
					  bytes);
}

int open_or_fail(const char *path, bool drop_cache)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		printf("ext4_read: %s: %s\n", path, strerror(errno));
		failed++;
	} else if (drop_cache && ioctl(fd, BLKFLSBUF, nullptr) < 0) {
		failed++;
	}
	return fd;
}

uint32_t read_all(const char *path, bool drop_cache)
{
	int fd = open_or_fail(path, drop_cache);
	if (fd < 0)
		return 0;
	uint32_t start = time_base();
	for (unsigned long done = 0; done < TOTAL; done += CHUNK)
		if (read(fd, chunk, CHUNK) != long(CHUNK))
			failed++;
	uint32_t ticks = time_base() - start;
	close(fd);
	return ticks;
}

/* The random blocks, read from the file (file blocks) or the device (their device blocks). */
uint32_t read_random(const char *path, bool device)
{
	int fd = open_or_fail(path, device);
	if (fd < 0)
		return 0;
	uint32_t start = time_base();
	for (unsigned k = 0; k < ROUNDS; k++) {
		unsigned b = order[k];
		long long at = (long long)(device ? device_block[b] : b) * BLOCK;
		if (pread64(fd, chunk, BLOCK, at) != long(BLOCK))
			failed++;
	}
	uint32_t ticks = time_base() - start;
	close(fd);
	return ticks;
}

void mount_volume()
{
	if (mount("/dev/tda", "/mnt", "ext4", MS_RDONLY, nullptr)) {
		printf("ext4_read: mounting /dev/tda: %s\n", strerror(errno));
		failed++;
	}
}

void unmount_volume()
{
	if (umount2("/mnt", 0))
		failed++;
}

void report(const char *what, uint32_t fs, uint32_t raw, unsigned long bytes)
{
	unsigned long n = per_byte(fs, bytes), m = per_byte(raw, bytes);
	printf("ext4 %s: %lu.%02lu insns per byte, raw %lu.%02lu\n", what, n / 100, n % 100,
	       m / 100, m % 100);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	(void)mkdir("/mnt", 0755);
	uint32_t state = 12345;
	for (unsigned k = 0; k < ROUNDS; k++) {
		state = state * 1103515245u + 12345u;
		order[k] = (state >> 8) % BLOCKS;
	}
	uint32_t raw_read = read_all("/dev/tda", true);
	mount_volume();
	uint32_t fs_read = read_all("/mnt/big", false);
	int fd = open_or_fail("/mnt/big", false);
	for (unsigned b = 0; fd >= 0 && b < BLOCKS; b++) {
		int block = int(b);
		if (ioctl(fd, FIBMAP, &block) || !block)
			failed++;
		device_block[b] = unsigned(block);
	}
	if (fd >= 0)
		close(fd);
	unmount_volume();
	uint32_t raw_random = read_random("/dev/tda", true);
	mount_volume();
	uint32_t fs_random = read_random("/mnt/big", false);
	unmount_volume();
	report("read", fs_read, raw_read, TOTAL);
	report("random read", fs_random, raw_random, ROUNDS * BLOCK);
	if (failed)
		printf("ext4_read: %d calls failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
