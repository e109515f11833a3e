/*
 * /bench/ping_round: 1000 echo round trips of 64 payload bytes to
 * 127.0.0.1 through an echo socket (the request out through lo, answered
 * by ICMP, the reply back on the socket), beside 1000 round trips of 64
 * bytes between two processes over a pair of pipes, in the same run; each
 * timed with the time base and given in simulated instructions a round
 * trip. Started as the first program it brings lo up, opens echo sockets
 * to every group, and powers the machine off at the end.
 */
#include <sockets.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "../tests/inet_common.h"
#include "time_base.h"

namespace
{

constexpr int ROUNDS = 1000;
constexpr size_t SIZE = 64;

unsigned long per_round(uint32_t ticks)
{
	return ticks / unsigned(ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
}

uint32_t pipe_rounds(int *failures)
{
	int a[2], b[2];
	if (pipe(a) || pipe(b)) {
		++*failures;
		return 0;
	}
	char buf[SIZE] = {};
	pid_t child = fork();
	if (child < 0) {
		++*failures;
		return 0;
	}
	if (!child) {
		for (int k = 0; k < ROUNDS; k++)
			if (read(a[0], buf, SIZE) != ssize_t(SIZE) ||
			    write(b[1], buf, SIZE) != ssize_t(SIZE))
				_exit(1);
		_exit(0);
	}
	uint32_t start = 0;
	for (int k = 0; k < ROUNDS; k++) {
		if (k == 1)
			start = time_base();
		if (write(a[1], buf, SIZE) != ssize_t(SIZE) ||
		    read(b[0], buf, SIZE) != ssize_t(SIZE))
			++*failures;
	}
	uint32_t ticks = time_base() - start;
	int status = 0;
	if (waitpid(child, &status, 0) != child || status)
		++*failures;
	return ticks / (ROUNDS - 1) * ROUNDS;
}

uint32_t echo_rounds(int *failures)
{
	int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	if (s < 0) {
		++*failures;
		return 0;
	}
	unsigned char req[8 + SIZE] = {8, 0};
	unsigned char rep[256];
	sockaddr_in to = inet_addr_of(LOOPBACK);
	uint32_t start = 0;
	for (int k = 0; k < ROUNDS; k++) {
		if (k == 1)
			start = time_base();
		req[7] = static_cast<unsigned char>(k);
		if (sendto(s, req, sizeof(req), 0, &to, sizeof(to)) != ssize_t(sizeof(req)) ||
		    recv(s, rep, sizeof(rep), 0) != ssize_t(sizeof(req)) || rep[0] != 0)
			++*failures;
	}
	uint32_t ticks = time_base() - start;
	close(s);
	return ticks / (ROUNDS - 1) * ROUNDS;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int failures = 0;
	int nl = route_socket();
	if (nl < 0 || lo_up(nl) != 0 || mount("proc", "/proc", "proc", 0, nullptr) != 0 ||
	    write_text("/proc/sys/net/ipv4/ping_group_range", "0 2147483647") != 0) {
		printf("ping_round: set-up failed\n");
		failures++;
	}
	unsigned long e = per_round(echo_rounds(&failures));
	unsigned long p = per_round(pipe_rounds(&failures));
	printf("ping echo round trip     %9lu instructions\n", e);
	printf("pipe round trip          %9lu instructions\n", p);
	printf("ping echo: goal at most 4 times the pipe's: %s\n", e <= 4 * p ? "met" : "NOT MET");
	if (failures)
		printf("ping_round: %d transfers failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
