/*
 * /bench/udp_round: 1000 round trips of 64 bytes between two processes
 * over UDP on 127.0.0.1 (each side a socket bound to its own port and
 * connected to the other's; the parent sends, the child answers), the
 * same with unconnected sockets (sendto, a route looked up each time),
 * beside 1000 round trips of 64 bytes
 * between two processes over a pair of pipes, in the same run; each timed
 * with the time base and given in simulated instructions a round trip.
 * Started as the first program it brings lo up and powers the machine
 * off at the end.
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

/* Round trips through a child that answers each of ROUNDS messages: the ticks of all but the
 * first, scaled to ROUNDS. send_one and receive_one move SIZE bytes on the parent's side. */
template <typename Child, typename Send, typename Receive>
uint32_t rounds(int *failures, Child child_body, Send send_one, Receive receive_one)
{
	pid_t child = fork();
	if (child < 0) {
		++*failures;
		return 0;
	}
	if (!child)
		_exit(child_body());
	char buf[SIZE] = {};
	uint32_t start = 0;
	for (int k = 0; k < ROUNDS; k++) {
		if (k == 1)
			start = time_base();
		buf[0] = static_cast<char>(k);
		if (!send_one(buf) || !receive_one(buf) || buf[0] != static_cast<char>(k))
			++*failures;
	}
	uint32_t ticks = time_base() - start;
	int status = 0;
	if (waitpid(child, &status, 0) != child || status)
		++*failures;
	return ticks / (ROUNDS - 1) * ROUNDS;
}

uint32_t pipe_rounds(int *failures)
{
	int a[2], b[2];
	if (pipe(a) || pipe(b)) {
		++*failures;
		return 0;
	}
	auto child = [&] {
		char buf[SIZE];
		for (int k = 0; k < ROUNDS; k++)
			if (read(a[0], buf, SIZE) != ssize_t(SIZE) ||
			    write(b[1], buf, SIZE) != ssize_t(SIZE))
				return 1;
		return 0;
	};
	return rounds(
	    failures, child, [&](char *buf) { return write(a[1], buf, SIZE) == ssize_t(SIZE); },
	    [&](char *buf) { return read(b[0], buf, SIZE) == ssize_t(SIZE); });
}

int bound_udp(unsigned short port)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in at = inet_addr_of(LOOPBACK, port);
	if (s >= 0 && bind(s, &at, sizeof(at)) != 0) {
		close(s);
		return -1;
	}
	return s;
}

/* Connected sockets send with their cached route; unconnected ones route every datagram. */
uint32_t udp_rounds(int *failures, bool connected, unsigned short port)
{
	int mine = bound_udp(port), theirs = bound_udp(static_cast<unsigned short>(port + 1));
	if (mine < 0 || theirs < 0) {
		++*failures;
		return 0;
	}
	sockaddr_in to_theirs = inet_addr_of(LOOPBACK, static_cast<unsigned short>(port + 1)),
		    to_mine = inet_addr_of(LOOPBACK, port);
	if (connected && (connect(mine, &to_theirs, sizeof(to_theirs)) != 0 ||
			  connect(theirs, &to_mine, sizeof(to_mine)) != 0))
		++*failures;
	/* A connected socket sends without a name. */
	auto send_to = [connected](int s, const char *buf, const sockaddr_in &to) {
		return (connected ? send(s, buf, SIZE, 0)
				  : sendto(s, buf, SIZE, 0, &to, sizeof(to))) == ssize_t(SIZE);
	};
	auto child = [&] {
		char buf[SIZE];
		for (int k = 0; k < ROUNDS; k++)
			if (recv(theirs, buf, SIZE, 0) != ssize_t(SIZE) ||
			    !send_to(theirs, buf, to_mine))
				return 1;
		return 0;
	};
	uint32_t t = rounds(
	    failures, child, [&](char *buf) { return send_to(mine, buf, to_theirs); },
	    [&](char *buf) { return recv(mine, buf, SIZE, 0) == ssize_t(SIZE); });
	close(mine);
	close(theirs);
	return t;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int failures = 0;
	int nl = route_socket();
	if (nl < 0 || lo_up(nl) != 0) {
		printf("udp_round: set-up failed\n");
		failures++;
	}
	unsigned long u = per_round(udp_rounds(&failures, true, 9100));
	unsigned long v = per_round(udp_rounds(&failures, false, 9200));
	unsigned long p = per_round(pipe_rounds(&failures));
	printf("udp round trip           %9lu instructions\n", u);
	printf("udp unconnected round trip %7lu instructions\n", v);
	printf("pipe round trip          %9lu instructions\n", p);
	printf("udp: goal at most 2 times the pipe's: %s\n", u <= 2 * p ? "met" : "NOT MET");
	if (failures)
		printf("udp_round: %d transfers failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
