/*
 * TCP bind and port rules on 127.0.0.1, no traffic needed: a port bound
 * twice, SO_REUSEADDR sharing until one listens, SO_REUSEPORT across
 * users, a specific address beside the wildcard in either order, port 0
 * from the lower half of the range with SO_REUSEADDR, a closed listener
 * freeing its port, IPv6 sockets beside IPv4 ones (IPv6-only, dual-stack,
 * IPv4-mapped), connect() in a two-port range (never a port bind() holds,
 * one port shared among destinations), the settings "ip_autobind_reuse"
 * (a port 0 search that may share) and "ip_local_port_step_width"
 * (connect()'s stride), and malformed addresses.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet6_common.h"
#include "tcp_common.h"

namespace
{

constexpr unsigned short P = 40000;
/* Above the default local port range, so no connection of an earlier program holds them. */
constexpr unsigned short DUAL = 61010, LOW = 61000, HIGH = 61001;
constexpr unsigned OTHER = ipv4(127, 0, 0, 2);

int bind_to(unsigned addr, unsigned short port, int opt)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	if (opt && set_int(fd, SOL_SOCKET, opt, 1) != 0)
		return -1;
	sockaddr_in a = inet_addr_of(addr, port);
	if (bind(fd, &a, sizeof(a)) != 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

void pairs()
{
	/* Two binds of one address and port, by option: whether the second succeeds. */
	struct {
		unsigned first, second;
		int opt;
		bool shares;
	} cases[] = {
	    {LOOPBACK, LOOPBACK, 0, false},
	    {LOOPBACK, LOOPBACK, SO_REUSEADDR, true},
	    {LOOPBACK, LOOPBACK, SO_REUSEPORT, true},
	    {LOOPBACK, 0, 0, false},
	    {0, LOOPBACK, 0, false},
	    {LOOPBACK, OTHER, 0, true},
	};
	for (auto &c : cases) {
		int a = bind_to(c.first, P, c.opt);
		int b = bind_to(c.second, P, c.opt);
		CHECK(a >= 0);
		CHECK(c.shares ? b >= 0 : (b < 0 && errno == EADDRINUSE));
		close(a);
		if (b >= 0)
			close(b);
	}
}

int bind6_to(const sockaddr_in6 &addr, int v6only)
{
	int fd = socket(AF_INET6, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	if (set_int(fd, SOL_IPV6, IPV6_V6ONLY, v6only) != 0 || bind(fd, &addr, sizeof(addr)) != 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

void dual_stack()
{
	sockaddr_in6 any = {};
	any.family = AF_INET6;
	any.port = swap16(DUAL);
	sockaddr_in6 mapped = inet6_mapped(swap32(LOOPBACK));
	mapped.port = swap16(DUAL);
	/* An IPv6 bind and an IPv4 one on one port, in either order: whether both hold. */
	struct {
		const sockaddr_in6 *six;
		int v6only;
		unsigned four;
		bool shares;
	} cases[] = {
	    {&any, 1, 0, true},         /* IPv6-only [::] leaves IPv4 alone */
	    {&any, 0, 0, false},        /* dual-stack [::] holds 0.0.0.0 too */
	    {&any, 0, LOOPBACK, false}, /* and every IPv4 address */
	    {&any, 1, LOOPBACK, true},
	    {&mapped, 0, LOOPBACK, false}, /* ::ffff:127.0.0.1 is 127.0.0.1 */
	    {&mapped, 0, OTHER, true},
	    {&mapped, 0, 0, false},
	};
	for (auto &c : cases) {
		for (int order = 0; order < 2; order++) {
			int a = order ? bind_to(c.four, DUAL, 0) : bind6_to(*c.six, c.v6only);
			int b = order ? bind6_to(*c.six, c.v6only) : bind_to(c.four, DUAL, 0);
			CHECK(a >= 0);
			CHECK(c.shares ? b >= 0 : (b < 0 && errno == EADDRINUSE));
			if (a >= 0)
				close(a);
			if (b >= 0)
				close(b);
		}
	}
}

void reuseaddr_then_listen()
{
	int a = bind_to(LOOPBACK, P, SO_REUSEADDR);
	int b = bind_to(LOOPBACK, P, SO_REUSEADDR);
	CHECK(a >= 0 && b >= 0);
	CHECK(listen(a, 4) == 0);
	/* Once one listens, the other may not, nor may a third bind. */
	CHECK(listen(b, 4) < 0 && errno == EADDRINUSE);
	CHECK(bind_to(LOOPBACK, P, SO_REUSEADDR) < 0 && errno == EADDRINUSE);
	close(a);
	close(b);
	/* A closed listener frees its port. */
	int c = bind_to(LOOPBACK, P, 0);
	CHECK(c >= 0 && listen(c, 1) == 0);
	close(c);
	int d = bind_to(LOOPBACK, P, 0);
	CHECK(d >= 0);
	close(d);
}

void reuseport_users()
{
	int a = bind_to(LOOPBACK, P, SO_REUSEPORT);
	CHECK(a >= 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(1000, 1000, 1000) != 0)
			_exit(2);
		int b = bind_to(LOOPBACK, P, SO_REUSEPORT);
		_exit(b < 0 && errno == EADDRINUSE ? 0 : 1);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);
	close(a);
}

void port_zero()
{
	char text[64];
	int low = 32768, high = 60999;
	int half = low + 2 * ((high + 1 - low) / 4);
	(void)text;
	bool lower = true, odd = true;
	int fds[8];
	for (int &fd : fds) {
		fd = bind_to(LOOPBACK, 0, SO_REUSEADDR);
		unsigned short p = fd >= 0 ? port_of(fd) : 0;
		lower = lower && p >= low && p < half;
		odd = odd && (p & 1);
	}
	CHECK(lower);
	CHECK(odd); /* the parity opposite to the range's low bound */
	for (int fd : fds)
		close(fd);
	/* Without SO_REUSEADDR, anywhere in the range. */
	int fd = bind_to(LOOPBACK, 0, 0);
	unsigned short p = port_of(fd);
	CHECK(fd >= 0 && p >= low && p <= high);
	close(fd);
}

/* A connected socket that closes with a reset, leaving no TIME-WAIT entry on its port. */
void close_now(int fd)
{
	struct {
		int onoff, seconds;
	} lg = {1, 0};
	(void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
	close(fd);
}

void connect_ports()
{
	const char *range = "/proc/sys/net/ipv4/ip_local_port_range";
	int l1 = tcp_listener(), l2 = tcp_listener();
	CHECK(l1 >= 0 && l2 >= 0);
	unsigned short to1 = port_of(l1), to2 = port_of(l2);
	if (!CHECK(check::write_text(range, "61000 61001\n")))
		return;
	/* bind() holds LOW (with SO_REUSEADDR too): connect() takes HIGH. */
	int held = bind_to(LOOPBACK, LOW, SO_REUSEADDR);
	CHECK(held >= 0);
	int c1 = tcp_connect_to(to1);
	CHECK(c1 >= 0 && port_of(c1) == HIGH);
	/* Another destination may share the port connect() chose. */
	int c2 = tcp_connect_to(to2);
	CHECK(c2 >= 0 && port_of(c2) == HIGH);
	/* The same destination again: no port is left. */
	int c3 = tcp_connect_to(to1);
	CHECK(c3 < 0 && errno == EADDRNOTAVAIL);
	if (c3 >= 0)
		close_now(c3);
	/* Once bind() lets go, connect() may take LOW (the low bound's parity first). */
	close(held);
	int c4 = tcp_connect_to(to1);
	CHECK(c4 >= 0 && port_of(c4) == LOW);
	/* A bind() beside ports connect() holds: refused on HIGH without SO_REUSEADDR. */
	int b = bind_to(LOOPBACK, HIGH, 0);
	CHECK(b < 0 && errno == EADDRINUSE);
	int connected[] = {c1, c2, c4};
	for (int fd : connected)
		if (fd >= 0)
			close_now(fd);
	CHECK(check::write_text(range, "32768 60999\n"));
	close(l1);
	close(l2);
}

const char *const RANGE = "/proc/sys/net/ipv4/ip_local_port_range";
const char *const AUTOBIND = "/proc/sys/net/ipv4/ip_autobind_reuse";
const char *const STEP_WIDTH = "/proc/sys/net/ipv4/ip_local_port_step_width";

void settings()
{
	CHECK(strcmp(check::file_text(AUTOBIND), "0\n") == 0);
	CHECK(strcmp(check::file_text(STEP_WIDTH), "0\n") == 0);
	/* What each refuses, and the value it keeps then. */
	struct {
		const char *path, *text;
		bool taken;
	} cases[] = {
	    {AUTOBIND, "2\n", false},
	    {AUTOBIND, "-1\n", false},
	    {AUTOBIND, "yes\n", false},
	    {AUTOBIND, "1\n", true},
	    {STEP_WIDTH, "-1\n", false},
	    {STEP_WIDTH, "x\n", false},
	    {STEP_WIDTH, "4294967296\n", false},
	    {STEP_WIDTH, "4294967295\n", true},
	};
	for (auto &c : cases) {
		char before[32];
		strncpy(before, check::file_text(c.path), sizeof(before) - 1);
		before[sizeof(before) - 1] = '\0';
		CHECK(check::write_text(c.path, c.text) == c.taken);
		CHECK(strcmp(check::file_text(c.path), c.taken ? c.text : before) == 0);
	}
	CHECK(check::write_text(AUTOBIND, "0\n") && check::write_text(STEP_WIDTH, "0\n"));
}

void autobind_reuse()
{
	/* A range of one port, which the first SO_REUSEADDR socket takes. */
	constexpr unsigned short ONLY = 61040;
	if (!CHECK(check::write_text(RANGE, "61040 61040\n")))
		return;
	int a = bind_to(LOOPBACK, 0, SO_REUSEADDR);
	CHECK(a >= 0 && port_of(a) == ONLY);
	CHECK(bind_to(LOOPBACK, 0, SO_REUSEADDR) < 0 && errno == EADDRINUSE);
	/* Relaxed: another SO_REUSEADDR socket shares it, one without the option does not. */
	CHECK(check::write_text(AUTOBIND, "1\n"));
	int b = bind_to(LOOPBACK, 0, SO_REUSEADDR);
	CHECK(b >= 0 && port_of(b) == ONLY);
	CHECK(bind_to(LOOPBACK, 0, 0) < 0 && errno == EADDRINUSE);
	if (b >= 0)
		close(b);
	/* Nor does it once the holder listens. */
	CHECK(a >= 0 && listen(a, 1) == 0);
	CHECK(bind_to(LOOPBACK, 0, SO_REUSEADDR) < 0 && errno == EADDRINUSE);
	if (a >= 0)
		close(a);
	CHECK(check::write_text(AUTOBIND, "0\n"));
	CHECK(check::write_text(RANGE, "32768 60999\n"));
}

/* Of rounds connect()s from a range whose even ports are FIRST to FIRST + 8, the middle
 * three held by bind(): how many took FIRST (the rest take FIRST + 8). */
int first_port_count(int listener, unsigned short first, int rounds)
{
	int got = 0;
	for (int r = 0; r < rounds; r++) {
		int fd = tcp_connect_to(port_of(listener));
		if (!CHECK(fd >= 0))
			break;
		unsigned short p = port_of(fd);
		CHECK(p == first || p == first + 8);
		got += p == first;
		int child = accept4(listener, nullptr, nullptr, 0);
		CHECK(child >= 0);
		close_now(fd);
		if (child >= 0)
			close(child);
	}
	return got;
}

void step_width(int listener)
{
	/* Five candidates. Scanning one at a time, FIRST + 8 follows every held port; a random
	 * stride coprime to 5 reaches FIRST from a held port about half the time. Over 800
	 * rounds FIRST is taken about 261 times with a stride of one (standard deviation 10)
	 * and about 389 times with a random stride (13): 320 lies more than five deviations
	 * from each. */
	constexpr unsigned short FIRST = 61020;
	constexpr int ROUNDS = 800, SPLIT = 320;
	if (!CHECK(check::write_text(RANGE, "61020 61029\n")))
		return;
	int held[3];
	for (int k = 0; k < 3; k++) {
		held[k] = bind_to(LOOPBACK, (unsigned short)(FIRST + 2 + 2 * k), 0);
		CHECK(held[k] >= 0);
	}
	/* 0 and 1 step by one candidate; a width above the five candidates is clamped. */
	struct {
		const char *width;
		bool spread;
	} cases[] = {{"0\n", false}, {"1\n", false}, {"100\n", true}};
	for (auto &c : cases) {
		CHECK(check::write_text(STEP_WIDTH, c.width));
		int n = first_port_count(listener, FIRST, ROUNDS);
		CHECK(c.spread ? n > SPLIT : n < SPLIT);
		printf("tcp_ports: step width %d took the first port %d of %d times\n",
		       atoi(c.width), n, ROUNDS);
	}
	CHECK(check::write_text(STEP_WIDTH, "0\n"));
	for (int fd : held)
		if (fd >= 0)
			close(fd);
	CHECK(check::write_text(RANGE, "32768 60999\n"));
}

void bad_addresses()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a = inet_addr_of(LOOPBACK, P);
	CHECK(bind(fd, &a, 15) < 0 && errno == EINVAL);
	a.family = 10;
	CHECK(bind(fd, &a, sizeof(a)) < 0 && errno == EAFNOSUPPORT);
	a = inet_addr_of(ipv4(10, 9, 9, 9), P);
	CHECK(bind(fd, &a, sizeof(a)) < 0 && errno == EADDRNOTAVAIL);
	a = inet_addr_of(LOOPBACK, P);
	CHECK(bind(fd, &a, sizeof(a)) == 0);
	/* Bound once: a second bind is refused. */
	a = inet_addr_of(LOOPBACK, P + 1);
	CHECK(bind(fd, &a, sizeof(a)) < 0 && errno == EINVAL);
	close(fd);
	CHECK(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) >= 0);
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	pairs();
	dual_stack();
	reuseaddr_then_listen();
	reuseport_users();
	port_zero();
	connect_ports();
	settings();
	autobind_reuse();
	int l = tcp_listener();
	CHECK(l >= 0);
	step_width(l);
	close(l);
	bad_addresses();
	close(nl);
	return check::finish("tcp_ports");
}
