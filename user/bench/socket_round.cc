/*
 * /bench/socket_round: 1000 rounds of socket() and close() of a datagram
 * socket of the network test image's probe family, then 1000 of pipe()
 * and the close of both ends, in the same run, timed with the time base
 * and given in simulated instructions a round (one tick every 12
 * instructions). Started as the first program it powers the machine off
 * at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 1000;
constexpr long NR_SOCKET = 326;
constexpr int PROBE = 44, DGRAM = 2;

unsigned long per_round(uint32_t ticks)
{
	return ticks / unsigned(ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
}

uint32_t socket_rounds(int *failures)
{
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++) {
		long fd = call_kernel(NR_SOCKET, PROBE, DGRAM, 0, 0, 0, 0);
		if (fd < 0 || close(int(fd)))
			++*failures;
	}
	return time_base() - start;
}

uint32_t pipe_rounds(int *failures)
{
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++) {
		int fds[2];
		if (pipe(fds) || close(fds[0]) || close(fds[1]))
			++*failures;
	}
	return time_base() - start;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int failures = 0;
	/* One round of each first, so that neither pays for a first allocation. */
	(void)socket_rounds(&failures);
	(void)pipe_rounds(&failures);
	unsigned long s = per_round(socket_rounds(&failures));
	unsigned long p = per_round(pipe_rounds(&failures));
	printf("socket round trip %9lu instructions\n", s);
	printf("pipe round trip   %9lu instructions\n", p);
	printf("socket: goal at most 1.5 times the pipe's: %s\n",
	       2 * s <= 3 * p ? "met" : "NOT MET");
	if (failures)
		printf("socket_round: %d calls failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
