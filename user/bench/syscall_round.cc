/*
 * /bench/syscall_round: the system calls that the console benchmarks
 * compare, timed in one run with the time base and given in simulated
 * instructions (12 a tick): getpid and getppid (the null system call) and
 * fstat64 of an open file. Each figure is the fastest of several windows
 * of calls (a window that a timer tick falls into is slower, and one of
 * them is free of ticks) less the fastest window of the same loop without
 * the call. Started as the first program it powers the machine off.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int CALLS = 2000, WINDOWS = 7;

/* The fastest window of `body` (which returns a failure count), in time-base ticks. */
template <typename Body>
uint32_t fastest(Body body, int &failed)
{
	uint32_t best = UINT32_MAX;
	for (int w = 0; w < WINDOWS; w++) {
		uint32_t start = time_base();
		for (int k = 0; k < CALLS; k++)
			failed += body();
		uint32_t ticks = time_base() - start;
		best = ticks < best ? ticks : best;
	}
	return best;
}

/* Hundredths of an instruction per call, beyond the empty loop. */
unsigned long per_call(uint32_t ticks, uint32_t empty)
{
	return (ticks - empty) * SIM_INSTRUCTIONS_PER_TICK * 100 / CALLS;
}

void print_figure(const char *what, unsigned long hundredths)
{
	printf(" %s %lu.%02lu", what, hundredths / 100, hundredths % 100);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int fd = open("/bin/sh", O_RDONLY);
	int failed = fd < 0;
	struct stat64 st;
	uint32_t empty = fastest(
	    [] {
		    asm volatile("" ::: "memory");
		    return 0;
	    },
	    failed);
	uint32_t pid = fastest([] { return int(getpid() <= 0); }, failed);
	uint32_t ppid = fastest([] { return int(getppid() < 0); }, failed);
	uint32_t stat = fastest([&] { return int(fstat64(fd, &st) != 0); }, failed);
	printf("syscall_round: instructions a call beyond the empty loop:");
	print_figure("getpid", per_call(pid, empty));
	print_figure("getppid", per_call(ppid, empty));
	print_figure("fstat64", per_call(stat, empty));
	printf(" (fastest of %d windows of %d calls; empty loop %lu.%02lu)\n", WINDOWS, CALLS,
	       per_call(empty, 0) / 100, per_call(empty, 0) % 100);
	if (failed)
		printf("syscall_round: %d calls failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
