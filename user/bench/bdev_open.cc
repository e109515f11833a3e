/*
 * /bench/bdev_open: open and close pairs of the partition node /dev/tda1
 * beside the same pairs of a ramfs file, in one run, timed with the time
 * base and given in simulated instructions (12 a tick). Started as the
 * first program of the block test image it mounts the ramfs itself and
 * powers the machine off.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 1000;
constexpr const char *DEVICE_PATH = "/dev/tda1";
constexpr const char *RAMFS_DIR = "/bench-ramfs";
constexpr const char *RAMFS_PATH = "/bench-ramfs/file";

/* Simulated instructions a pair over ROUNDS pairs; failed counts the failed ones. */
unsigned long timed(const char *path, int *failed)
{
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++) {
		int fd = open(path, O_RDONLY);
		if (fd < 0 || close(fd) < 0)
			(*failed)++;
	}
	return (time_base() - start) * SIM_INSTRUCTIONS_PER_TICK / ROUNDS;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int failed = 0;
	if ((mkdir(RAMFS_DIR, 0755) < 0 && errno != EEXIST) ||
	    mount("none", RAMFS_DIR, "ramfs", 0, nullptr) < 0) {
		printf("bdev_open: mounting: %s\n", strerror(errno));
		failed++;
	}
	int fd = open(RAMFS_PATH, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || close(fd) < 0) {
		printf("bdev_open: the ramfs file: %s\n", strerror(errno));
		failed++;
	}
	unsigned long device_insns = timed(DEVICE_PATH, &failed);
	unsigned long ramfs_insns = timed(RAMFS_PATH, &failed);
	printf("bdev open: %lu insns per open and close of %s, ramfs %lu insns (%d pairs)\n",
	       device_insns, DEVICE_PATH, ramfs_insns, ROUNDS);
	if (failed)
		printf("bdev_open: %d pairs failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
