/*
 * /bench/splice_round: 64 KB from a file to another file through a pipe
 * by splice (calls 283), beside pread and pwrite of the same 64 KB
 * through a user buffer, each timed over 200 rounds with the time base
 * and given in simulated instructions a round (one tick every 12
 * instructions). Started as the first program it powers the machine off
 * at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 200;
constexpr unsigned long SIZE = 65536;
constexpr long NR_SPLICE = 283, NR_PWRITE64 = 180;

char buffer[SIZE];

long splice(int in, long long *off_in, int out, long long *off_out, unsigned long len)
{
	return call_kernel(NR_SPLICE, in, long(off_in), out, long(off_out), long(len), 0);
}

unsigned long per_round(uint32_t ticks)
{
	return (unsigned long long)ticks * SIM_INSTRUCTIONS_PER_TICK / unsigned(ROUNDS);
}

/* One splice round: the file into the pipe and the pipe into the other file. */
bool splice_round(int in, int out, const int *p)
{
	long long oin = 0, oout = 0;
	unsigned long moved = 0;
	while (moved < SIZE) {
		long got = splice(in, &oin, p[1], nullptr, SIZE - moved);
		if (got <= 0)
			return false;
		for (long left = got; left > 0;) {
			long put = splice(p[0], nullptr, out, &oout, (unsigned long)left);
			if (put <= 0)
				return false;
			left -= put;
		}
		moved += (unsigned long)got;
	}
	return true;
}

/* pwrite64 at offset 0 (the offset's register pair starts at r7). */
long pwrite_at_start(int fd, const void *buf, unsigned long n)
{
	return call_kernel(NR_PWRITE64, fd, long(buf), long(n), 0, 0, 0);
}

bool copy_round(int in, int out)
{
	return pread64(in, buffer, SIZE, 0) == long(SIZE) &&
	       pwrite_at_start(out, buffer, SIZE) == long(SIZE);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	for (unsigned long k = 0; k < SIZE; k++)
		buffer[k] = char(k * 13);
	int in = open("/splice-bench-in", O_RDWR | O_CREAT | O_TRUNC, 0644);
	int out = open("/splice-bench-out", O_RDWR | O_CREAT | O_TRUNC, 0644);
	int p[2];
	if (in < 0 || out < 0 || pipe(p) || write(in, buffer, SIZE) != long(SIZE) ||
	    write(out, buffer, SIZE) != long(SIZE)) {
		printf("splice_round: set-up failed\n");
		return 1;
	}
	int failures = 0;
	/* Warm both paths once, then time them. */
	failures += !splice_round(in, out, p) + !copy_round(in, out);
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		failures += !splice_round(in, out, p);
	unsigned long spliced = per_round(time_base() - start);
	start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		failures += !copy_round(in, out);
	unsigned long copied = per_round(time_base() - start);
	/* The copy must be whole. */
	static char check[SIZE];
	if (pread64(out, check, SIZE, 0) != long(SIZE) || memcmp(check, buffer, SIZE))
		failures++;
	printf("splice 64 KB file to pipe to file %9lu instructions\n", spliced);
	printf("read and write 64 KB              %9lu instructions\n", copied);
	printf("splice: goal at most 0.7 times the copy: %s\n",
	       10 * spliced <= 7 * copied ? "met" : "NOT MET");
	if (failures)
		printf("splice_round: %d rounds failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
