/*
 * /bench/tcp_stream: 4 MB in 64 KB writes from a parent to its child over
 * TCP on 127.0.0.1, beside the same transfer over ::1 and through a pipe,
 * in simulated instructions a byte; then 200 connections (connect, accept and both
 * closes) beside 200 pipe pairs created and closed, in instructions a
 * round. Each timed with the time base in the same run. Started as the
 * first program it brings lo up and powers the machine off at the end.
 */
#include <errno.h>
#include <sockets.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "../tests/inet6_common.h"
#include "../tests/tcp_common.h"
#include "time_base.h"

namespace
{

constexpr size_t CHUNK = 65536;
constexpr size_t TOTAL = 4u << 20;
constexpr int CONNECTIONS = 200;

char chunk[CHUNK];

/* The child reads TOTAL bytes from r in whatever pieces come; 0 when all arrived intact. */
int drain(int r)
{
	static char in[CHUNK];
	size_t got = 0;
	while (got < TOTAL) {
		ssize_t n = read(r, in, sizeof(in));
		if (n <= 0)
			return 1;
		for (ssize_t i = 0; i < n; i++)
			if (in[i] != char((got + size_t(i)) & 0x7f))
				return 2;
		got += size_t(n);
	}
	return 0;
}

/* TOTAL bytes written on w to a child that reads r: the ticks, failures counted. */
uint32_t transfer(int w, int r, int close_in_child, int *failures)
{
	pid_t child = fork();
	if (child < 0) {
		++*failures;
		return 0;
	}
	if (!child) {
		close(close_in_child);
		_exit(drain(r));
	}
	uint32_t start = time_base();
	for (size_t sent = 0; sent < TOTAL; sent += CHUNK) {
		for (size_t i = 0; i < CHUNK; i++)
			chunk[i] = char((sent + i) & 0x7f);
		if (write(w, chunk, CHUNK) != ssize_t(CHUNK))
			++*failures;
	}
	close(w);
	int status = 0;
	if (waitpid(child, &status, 0) != child || status)
		++*failures;
	return time_base() - start;
}

uint32_t pipe_transfer(int *failures)
{
	int p[2];
	if (pipe(p)) {
		++*failures;
		return 0;
	}
	uint32_t t = transfer(p[1], p[0], p[1], failures);
	close(p[0]);
	return t;
}

uint32_t tcp_transfer(int *failures)
{
	int l = tcp_listener();
	int c = l >= 0 ? tcp_connect_to(port_of(l)) : -1;
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	if (a < 0) {
		++*failures;
		return 0;
	}
	close(l);
	uint32_t t = transfer(c, a, c, failures);
	close(a);
	return t;
}

/* The same over ::1: a listener on [::1] and a client of the IPv6 family. */
uint32_t tcp6_transfer(int *failures)
{
	int l = socket(AF_INET6, SOCK_STREAM, 0);
	sockaddr_in6 at = inet6_loopback();
	int len = sizeof(at);
	if (l < 0 || bind(l, &at, sizeof(at)) != 0 || listen(l, 1) != 0 ||
	    getsockname(l, &at, &len) != 0) {
		++*failures;
		return 0;
	}
	int c = socket(AF_INET6, SOCK_STREAM, 0);
	if (c < 0 || connect(c, &at, sizeof(at)) != 0) {
		++*failures;
		return 0;
	}
	int a = accept4(l, nullptr, nullptr, 0);
	if (a < 0) {
		++*failures;
		return 0;
	}
	close(l);
	uint32_t t = transfer(c, a, c, failures);
	close(a);
	return t;
}

/* The fill of the send loop alone, to take out of both transfers. */
uint32_t fill_only()
{
	uint32_t start = time_base();
	for (size_t sent = 0; sent < TOTAL; sent += CHUNK)
		for (size_t i = 0; i < CHUNK; i++)
			chunk[i] = char((sent + i) & 0x7f);
	return time_base() - start;
}

uint32_t connections(int *failures)
{
	int l = tcp_listener(16);
	if (l < 0) {
		++*failures;
		return 0;
	}
	unsigned short port = port_of(l);
	uint32_t start = time_base();
	for (int k = 0; k < CONNECTIONS; k++) {
		int c = tcp_connect_to(port);
		int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
		if (a < 0)
			++*failures;
		close(c);
		close(a);
	}
	uint32_t t = time_base() - start;
	close(l);
	return t;
}

uint32_t pipe_pairs(int *failures)
{
	uint32_t start = time_base();
	for (int k = 0; k < CONNECTIONS; k++) {
		int p[2];
		if (pipe(p)) {
			++*failures;
			continue;
		}
		close(p[0]);
		close(p[1]);
	}
	return time_base() - start;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int failures = 0;
	int nl = route_socket();
	if (nl < 0 || lo_up(nl) != 0) {
		printf("tcp_stream: set-up failed\n");
		failures++;
	}
	uint32_t fill = fill_only();
	uint32_t tcp = tcp_transfer(&failures) - fill;
	uint32_t tcp6 = tcp6_transfer(&failures) - fill;
	uint32_t pipe_ticks = pipe_transfer(&failures) - fill;
	/* Hundredths of an instruction a byte. */
	unsigned long long tcp_byte =
	    (unsigned long long)tcp * SIM_INSTRUCTIONS_PER_TICK * 100 / TOTAL;
	unsigned long long tcp6_byte =
	    (unsigned long long)tcp6 * SIM_INSTRUCTIONS_PER_TICK * 100 / TOTAL;
	unsigned long long pipe_byte =
	    (unsigned long long)pipe_ticks * SIM_INSTRUCTIONS_PER_TICK * 100 / TOTAL;
	unsigned long conn =
	    connections(&failures) / unsigned(CONNECTIONS) * SIM_INSTRUCTIONS_PER_TICK;
	unsigned long pairs =
	    pipe_pairs(&failures) / unsigned(CONNECTIONS) * SIM_INSTRUCTIONS_PER_TICK;
	printf("tcp stream               %6lu.%02lu instructions a byte\n",
	       (unsigned long)(tcp_byte / 100), (unsigned long)(tcp_byte % 100));
	printf("tcp6 stream              %6lu.%02lu instructions a byte\n",
	       (unsigned long)(tcp6_byte / 100), (unsigned long)(tcp6_byte % 100));
	printf("pipe stream              %6lu.%02lu instructions a byte\n",
	       (unsigned long)(pipe_byte / 100), (unsigned long)(pipe_byte % 100));
	printf("tcp connection           %9lu instructions\n", conn);
	printf("pipe pair                %9lu instructions\n", pairs);
	printf("tcp: stream goal at most 3 times the pipe's: %s\n",
	       tcp_byte <= 3 * pipe_byte ? "met" : "NOT MET");
	printf("tcp: ::1 stream goal at most 1.1 times 127.0.0.1's: %s\n",
	       tcp6_byte * 10 <= 11 * tcp_byte ? "met" : "NOT MET");
	printf("tcp: connection goal at most 25 times the pipe pair's: %s\n",
	       conn <= 25 * pairs ? "met" : "NOT MET");
	if (failures)
		printf("tcp_stream: %d steps failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
