/*
 * /bench/proc_round: an open-read-close round of /proc/self/stat beside the
 * same round on a ramfs file of the same length, each timed over the same
 * number of rounds in one run with the time base and given in simulated
 * instructions (12 a tick). Started as the first program it mounts proc
 * and a ramfs itself and powers the machine off.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 2000;
constexpr const char *STAT_PATH = "/proc/self/stat";
constexpr const char *RAMFS_DIR = "/bench-ramfs";
constexpr const char *RAMFS_PATH = "/bench-ramfs/stat";

char buf[4096];

/* One open-read-close; the bytes read, or -1. */
ssize_t round_trip(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf));
	if (close(fd) < 0)
		return -1;
	return n;
}

/* Simulated instructions a round over ROUNDS rounds; failed counts the empty or failed ones. */
unsigned long timed(const char *path, int *failed)
{
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		*failed += round_trip(path) <= 0;
	return (time_base() - start) * SIM_INSTRUCTIONS_PER_TICK / ROUNDS;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int failed = 0;
	if (mount("proc", "/proc", "proc", 0, nullptr) < 0 ||
	    (mkdir(RAMFS_DIR, 0755) < 0 && errno != EEXIST) ||
	    mount("none", RAMFS_DIR, "ramfs", 0, nullptr) < 0) {
		printf("proc_round: mounting: %s\n", strerror(errno));
		failed++;
	}
	/* The ramfs file holds as many bytes as the stat file reads. */
	ssize_t len = round_trip(STAT_PATH);
	int fd = open(RAMFS_PATH, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (len <= 0 || fd < 0 || write(fd, buf, size_t(len)) != len || close(fd) < 0) {
		printf("proc_round: the ramfs file of %ld bytes: %s\n", long(len), strerror(errno));
		failed++;
	}
	unsigned long proc_insns = timed(STAT_PATH, &failed);
	unsigned long ramfs_insns = timed(RAMFS_PATH, &failed);
	printf("/proc/self/stat %lu instructions a round, ramfs file %lu instructions a round "
	       "(%ld bytes, %d rounds)\n",
	       proc_insns, ramfs_insns, long(len), ROUNDS);
	if (failed)
		printf("proc_round: %d rounds failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
