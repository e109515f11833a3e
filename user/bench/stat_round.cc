/*
 * /bench/stat_round: fstat64 of an open file beside the null system call
 * (a row of a feature not built in), each timed over the same number of
 * calls in one run with the time base and given in simulated instructions
 * (12 a tick). Started as the first program it powers the machine off.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 10000;
constexpr long CALL_NOT_BUILT = 51;

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int fd = open("/bin/sh", O_RDONLY);
	int failed = fd < 0;
	struct stat64 st;
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		failed += fstat64(fd, &st) != 0;
	uint32_t stat_ticks = time_base() - start;
	start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		failed += call_kernel(CALL_NOT_BUILT, 0, 0, 0, 0, 0, 0) != -ENOSYS;
	uint32_t null_ticks = time_base() - start;
	printf("fstat64 %lu instructions a call, null call %lu instructions a call (%d calls)\n",
	       stat_ticks * SIM_INSTRUCTIONS_PER_TICK / ROUNDS,
	       null_ticks * SIM_INSTRUCTIONS_PER_TICK / ROUNDS, ROUNDS);
	if (failed)
		printf("stat_round: %d calls failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
