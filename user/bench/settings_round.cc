/*
 * /bench/settings_round: an open-read-close round of a settings file
 * (/proc/sys/kernel/cap_last_cap and /sys/kernel/address_bits) beside the
 * same round on a 3-byte file of the memory root, each timed over the same
 * number of rounds in one run with the time base and given in simulated
 * instructions (12 a tick). Started as the first program it mounts /proc
 * and powers the machine off.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 2000;

/* The instructions of one round on path, or 0 when a round failed. */
unsigned long round_cost(const char *path)
{
	char buf[16];
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++) {
		int fd = open(path, O_RDONLY);
		if (fd < 0 || read(fd, buf, sizeof(buf)) <= 0)
			return 0;
		close(fd);
	}
	uint32_t ticks = time_base() - start;
	return ticks * SIM_INSTRUCTIONS_PER_TICK / ROUNDS;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	/* As the first program nothing has mounted /proc yet. */
	if (mount("proc", "/proc", "proc", 0, nullptr) && errno != EBUSY)
		printf("settings rounds: /proc: mount failed (%d)\n", errno);
	const char *plain = "/bench-three";
	int fd = open(plain, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	bool made = fd >= 0 && write(fd, "abc", 3) == 3;
	if (fd >= 0)
		close(fd);
	unsigned long ramfs = made ? round_cost(plain) : 0;
	unsigned long proc = round_cost("/proc/sys/kernel/cap_last_cap");
	unsigned long sys = round_cost("/sys/kernel/address_bits");
	printf("settings rounds: proc %lu, sys %lu, ramfs %lu instructions a round (%d rounds)\n",
	       proc, sys, ramfs, ROUNDS);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return ramfs && sys ? 0 : 1;
}
