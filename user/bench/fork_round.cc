/*
 * /bench/fork_round: the cost of a fork plus the wait (call 114) of a child
 * that exits at once, beside a getpid round trip (the fastest of several
 * windows, so that a tick landing in one does not move it), measured in the
 * same run with the time base. The simulator advances the time base once
 * every 12 instructions, so the figures are given in instructions as well,
 * from the whole window's count. Started as the first program it powers the
 * machine off at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int FORK_ROUNDS = 100, GETPID_ROUNDS = 1000, GETPID_WINDOWS = 5;

void report(const char *what, uint32_t ticks, int rounds, const char *goal)
{
	unsigned long per = ticks / unsigned(rounds);
	unsigned long insns =
	    (unsigned long)((uint64_t)ticks * SIM_INSTRUCTIONS_PER_TICK / unsigned(rounds));
	printf("%-28s %8lu ticks  %9lu instructions a round%s\n", what, per, insns, goal);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int failed = 0;
	uint32_t start = time_base();
	for (int k = 0; k < FORK_ROUNDS; k++) {
		pid_t pid = fork();
		if (!pid)
			_exit(0);
		int status;
		rusage usage;
		if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
			failed++;
	}
	uint32_t fork_ticks = time_base() - start;
	uint32_t getpid_ticks = UINT32_MAX;
	for (int w = 0; w < GETPID_WINDOWS; w++) {
		start = time_base();
		for (int k = 0; k < GETPID_ROUNDS; k++)
			failed += getpid() <= 0;
		uint32_t ticks = time_base() - start;
		if (ticks < getpid_ticks)
			getpid_ticks = ticks;
	}

	report("fork + wait_rusage_call", fork_ticks, FORK_ROUNDS, " (goal <= 100000)");
	report("getpid", getpid_ticks, GETPID_ROUNDS, "");
	if (failed)
		printf("fork_round: %d calls failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
