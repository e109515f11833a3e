/*
 * /bench/ext4_write, the first program of a boot over a fresh ext4 volume
 * (tda) and a blank disk (tdb): mounts the volume, writes a new 16 MiB file
 * in 64 KiB calls and fsyncs it, then overwrites 1000 pseudo-random 4 KiB
 * blocks of it and fsyncs again, then appends 200 blocks of 4 KiB to a new
 * file with an fsync after each; unmounts; then does the same on /dev/tdb
 * raw, each fsync a flush of the disk; then the appends again on a fresh
 * volume with fast commits (tdc). Prints each pair in simulated
 * instructions per byte, the appends per append (12 a tick): the fsync row
 * with the fast-commit volume's appends, beside them those of tda (every
 * fsync a full commit).
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "../tests/fs_volume.h"
#include "time_base.h"

namespace
{

constexpr unsigned long TOTAL = 16ul << 20, CHUNK = 64ul << 10, BLOCK = 4096;
constexpr int ROUNDS = 1000, APPENDS = 200;

alignas(4096) unsigned char chunk[CHUNK];
unsigned offsets[ROUNDS];
int failed = 0;

/* Hundredths of an instruction per byte. */
unsigned long per_byte(uint32_t ticks, unsigned long bytes)
{
	return static_cast<unsigned long>(uint64_t(ticks) * SIM_INSTRUCTIONS_PER_TICK * 100 /
					  bytes);
}

int open_or_count(const char *path, int flags)
{
	int fd = open(path, O_WRONLY | flags, 0644);
	if (fd < 0) {
		printf("ext4_write: %s: %s\n", path, strerror(errno));
		failed++;
	}
	return fd;
}

/* TOTAL bytes from the start, made durable (fsync flushes the disk too). */
uint32_t write_sequential(const char *path, int flags)
{
	int fd = open_or_count(path, flags);
	if (fd < 0)
		return 0;
	memset(chunk, 0x5A, sizeof(chunk));
	uint32_t start = time_base();
	for (unsigned long done = 0; done < TOTAL; done += CHUNK)
		if (write(fd, chunk, CHUNK) != long(CHUNK))
			failed++;
	if (fs_volume::fsync(fd))
		failed++;
	uint32_t ticks = time_base() - start;
	close(fd);
	return ticks;
}

/* The ROUNDS blocks of offsets rewritten, then made durable. */
uint32_t write_random(const char *path)
{
	int fd = open_or_count(path, 0);
	if (fd < 0)
		return 0;
	memset(chunk, 0xA5, BLOCK);
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		if (fs_volume::pwrite(fd, chunk, BLOCK, (long long)offsets[k] * BLOCK) !=
		    long(BLOCK))
			failed++;
	if (fs_volume::fsync(fd))
		failed++;
	uint32_t ticks = time_base() - start;
	close(fd);
	return ticks;
}

/* APPENDS blocks added one at a time, each made durable before the next. */
uint32_t append_synced(const char *path, int flags)
{
	int fd = open_or_count(path, flags);
	if (fd < 0)
		return 0;
	memset(chunk, 0x3C, BLOCK);
	uint32_t start = time_base();
	for (int k = 0; k < APPENDS; k++)
		if (write(fd, chunk, BLOCK) != long(BLOCK) || fs_volume::fsync(fd))
			failed++;
	uint32_t ticks = time_base() - start;
	close(fd);
	return ticks;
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
	uint32_t x = 12345;
	for (int k = 0; k < ROUNDS; k++) {
		x = x * 1103515245u + 12345u;
		offsets[k] = (x >> 8) % (TOTAL / BLOCK);
	}
	(void)mkdir("/mnt", 0755);
	if (mount("/dev/tda", "/mnt", "ext4", 0, nullptr)) {
		printf("ext4_write: mounting /dev/tda: %s\n", strerror(errno));
		failed++;
	}
	uint32_t fs_seq = write_sequential("/mnt/new.bin", O_CREAT | O_TRUNC);
	uint32_t fs_rand = write_random("/mnt/new.bin");
	uint32_t fs_append = append_synced("/mnt/append.bin", O_CREAT | O_APPEND);
	if (umount2("/mnt", 0))
		failed++;
	uint32_t raw_seq = write_sequential("/dev/tdb", 0);
	uint32_t raw_rand = write_random("/dev/tdb");
	uint32_t raw_append = append_synced("/dev/tdb", 0);
	uint32_t fc_append = 0;
	if (mount("/dev/tdc", "/mnt", "ext4", 0, nullptr)) {
		printf("ext4_write: mounting /dev/tdc: %s\n", strerror(errno));
		failed++;
	} else {
		fc_append = append_synced("/mnt/append.bin", O_CREAT | O_APPEND);
		if (umount2("/mnt", 0))
			failed++;
	}
	report("write", fs_seq, raw_seq, TOTAL);
	report("random write", fs_rand, raw_rand, ROUNDS * BLOCK);
	unsigned long full = uint64_t(fs_append) * SIM_INSTRUCTIONS_PER_TICK / APPENDS,
		      m = uint64_t(raw_append) * SIM_INSTRUCTIONS_PER_TICK / APPENDS,
		      fast = uint64_t(fc_append) * SIM_INSTRUCTIONS_PER_TICK / APPENDS;
	printf("ext4 fsync: %lu insns per append, raw %lu\n", fast, m);
	printf("ext4 fast commit: %lu insns per fsync, full commit %lu\n", fast, full);
	if (failed)
		printf("ext4_write: %d calls failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
