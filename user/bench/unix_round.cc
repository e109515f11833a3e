/*
 * /bench/unix_round: two processes pass 64 bytes back and forth 1000
 * times over a pair of pipes, then over a local stream socket pair, then
 * over a local datagram socket pair, in the same run; each is timed with
 * the time base and given in simulated instructions a round trip (one
 * tick every 12 instructions). Started as the first program it powers the
 * machine off at the end.
 */
#include <sockets.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 1000;
constexpr size_t SIZE = 64;

unsigned long per_round(uint32_t ticks)
{
	return ticks / unsigned(ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
}

/* Reads exactly SIZE bytes (a stream may hand them over in parts). */
bool read_all(int fd, char *buf)
{
	size_t got = 0;
	while (got < SIZE) {
		ssize_t n = read(fd, buf + got, SIZE - got);
		if (n <= 0)
			return false;
		got += size_t(n);
	}
	return true;
}

/*
 * Rounds between this process (writes on out, reads on in) and a child
 * that echoes (reads on child_in, writes on child_out): the ticks taken,
 * failures counted.
 */
uint32_t rounds(int out, int in, int child_in, int child_out, int *failures)
{
	char buf[SIZE] = {};
	pid_t child = fork();
	if (child < 0) {
		++*failures;
		return 0;
	}
	if (!child) {
		for (int k = 0; k < ROUNDS; k++) {
			if (!read_all(child_in, buf) ||
			    write(child_out, buf, SIZE) != ssize_t(SIZE))
				_exit(1);
		}
		_exit(0);
	}
	/* One round first, so that the child runs before the timing starts. */
	uint32_t start = 0;
	for (int k = 0; k < ROUNDS; k++) {
		if (k == 1)
			start = time_base();
		if (write(out, buf, SIZE) != ssize_t(SIZE) || !read_all(in, buf))
			++*failures;
	}
	uint32_t ticks = time_base() - start;
	int status = 0;
	if (waitpid(child, &status, 0) != child || status)
		++*failures;
	return ticks / (ROUNDS - 1) * ROUNDS;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int a[2], b[2], st[2], dg[2];
	if (pipe(a) || pipe(b) || socketpair(AF_UNIX, SOCK_STREAM, 0, st) ||
	    socketpair(AF_UNIX, SOCK_DGRAM, 0, dg)) {
		printf("unix_round: set-up failed\n");
		return 1;
	}
	int failures = 0;
	unsigned long p = per_round(rounds(a[1], b[0], a[0], b[1], &failures));
	unsigned long s = per_round(rounds(st[0], st[0], st[1], st[1], &failures));
	unsigned long d = per_round(rounds(dg[0], dg[0], dg[1], dg[1], &failures));
	printf("pipe round trip          %9lu instructions\n", p);
	printf("unix stream round trip   %9lu instructions\n", s);
	printf("unix datagram round trip %9lu instructions\n", d);
	printf("unix stream: goal at most 2 times the pipe's: %s\n",
	       s <= 2 * p ? "met" : "NOT MET");
	if (failures)
		printf("unix_round: %d transfers failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
