/*
 * /bench/eventfd_round: 1000 round trips of an 8-byte write and read on an
 * event counter, then 1000 of an 8-byte write and read on a pipe, in the
 * same run, timed with the time base and given in simulated instructions
 * a round trip (one tick every 12 instructions). Started as the first
 * program it powers the machine off at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 1000;
constexpr long NR_EVENTFD2 = 314;

unsigned long per_round(uint32_t ticks)
{
	return ticks / unsigned(ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int fds[2];
	long counter = call_kernel(NR_EVENTFD2, 0, 0, 0, 0, 0, 0);
	if (counter < 0 || pipe(fds)) {
		printf("eventfd_round: set-up failed\n");
		return 1;
	}
	int failures = 0;
	unsigned long e =
	    per_round(write_read_rounds(int(counter), int(counter), ROUNDS, &failures));
	unsigned long p = per_round(write_read_rounds(fds[1], fds[0], ROUNDS, &failures));
	printf("eventfd round trip %9lu instructions\n", e);
	printf("pipe round trip    %9lu instructions\n", p);
	printf("eventfd: goal at most 0.8 times the pipe's: %s\n",
	       10 * e <= 8 * p ? "met" : "NOT MET");
	if (failures)
		printf("eventfd_round: %d transfers failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
