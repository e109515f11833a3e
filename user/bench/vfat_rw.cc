/*
 * /bench/vfat_rw, the first program of a boot over a FAT32 volume with
 * 4 KiB clusters (tda, holding the 8 MiB file BIG.BIN) and a blank disk
 * (tdb): reads 8 MiB of /dev/tda with the device's cache dropped, mounts
 * the volume and reads BIG.BIN, writes a new 8 MiB file and fsyncs it,
 * and writes 8 MiB of /dev/tdb and flushes it, all in 64 KiB calls, and
 * prints each pair in simulated instructions per byte (12 a tick).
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

constexpr unsigned long TOTAL = 8ul << 20, CHUNK = 64ul << 10;
constexpr unsigned long BLKFLSBUF = 0x20001261;

alignas(4096) unsigned char chunk[CHUNK];
int failed = 0;

/* Hundredths of an instruction per byte. */
unsigned long per_byte(uint32_t ticks)
{
	return static_cast<unsigned long>(uint64_t(ticks) * SIM_INSTRUCTIONS_PER_TICK * 100 /
					  TOTAL);
}

uint32_t read_all(const char *path, bool drop_cache)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		printf("vfat_rw: %s: %s\n", path, strerror(errno));
		failed++;
		return 0;
	}
	if (drop_cache && ioctl(fd, BLKFLSBUF, nullptr) < 0)
		failed++;
	uint32_t start = time_base();
	for (unsigned long done = 0; done < TOTAL; done += CHUNK)
		if (read(fd, chunk, CHUNK) != long(CHUNK))
			failed++;
	uint32_t ticks = time_base() - start;
	close(fd);
	return ticks;
}

/* Writes TOTAL bytes from the start and makes them durable (fsync, which flushes the disk too). */
uint32_t write_all(const char *path, int flags)
{
	int fd = open(path, O_WRONLY | flags, 0644);
	if (fd < 0) {
		printf("vfat_rw: %s: %s\n", path, strerror(errno));
		failed++;
		return 0;
	}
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

void report(const char *what, uint32_t fs, uint32_t raw)
{
	unsigned long n = per_byte(fs), m = per_byte(raw);
	printf("vfat %s: %lu.%02lu insns per byte, raw %lu.%02lu\n", what, n / 100, n % 100,
	       m / 100, m % 100);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	uint32_t raw_read = read_all("/dev/tda", true);
	(void)mkdir("/mnt", 0755);
	if (mount("/dev/tda", "/mnt", "vfat", 0, nullptr)) {
		printf("vfat_rw: mounting /dev/tda: %s\n", strerror(errno));
		failed++;
	}
	uint32_t fs_read = read_all("/mnt/BIG.BIN", false);
	uint32_t fs_write = write_all("/mnt/new.bin", O_CREAT | O_TRUNC);
	if (umount2("/mnt", 0))
		failed++;
	uint32_t raw_write = write_all("/dev/tdb", 0);
	report("read", fs_read, raw_read);
	report("write", fs_write, raw_write);
	if (failed)
		printf("vfat_rw: %d calls failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
