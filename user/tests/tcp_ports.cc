/*
 * TCP bind and port rules on 127.0.0.1, no traffic needed: a port bound
 * twice, SO_REUSEADDR sharing until one listens, SO_REUSEPORT across
 * users, a specific address beside the wildcard in either order, port 0
 * from the lower half of the range with SO_REUSEADDR, a closed listener
 * freeing its port, IPv6 sockets beside IPv4 ones (IPv6-only, dual-stack,
 * IPv4-mapped), connect() in a two-port range (never a port bind() holds,
 * one port shared among destinations), the settings "ip_autobind_reuse"
 * (a port 0 search that may share) and "ip_local_port_step_width"
 * (connect()'s stride), malformed addresses, port-sharing groups of
 * listeners (connections spread over one group's members, never over
 * another address's group; a closed member leaves), and a namespace's own
 * connection chains ("tcp_child_ehash_entries", "tcp_ehash_entries"): a
 * connection in the child namespace is not seen from the parent.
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

/* Accepts every connection waiting on fd: how many. */
int accept_all(int fd)
{
	int n = 0;
	while (poll_one(fd, POLLIN, 0) & POLLIN) {
		int a = accept4(fd, nullptr, nullptr, 0);
		if (a < 0)
			break;
		close_now(a);
		n++;
	}
	return n;
}

/* Connects to 127.0.0.1:port SPREAD_ROUNDS times; how many of them each listener accepted. */
constexpr int SPREAD_ROUNDS = 32;
void spread(unsigned short port, int *listeners, int *counts, int n)
{
	for (int i = 0; i < n; i++)
		counts[i] = 0;
	for (int r = 0; r < SPREAD_ROUNDS; r++) {
		int c = tcp_connect_to(port);
		CHECK(c >= 0);
		/* The handshake is done once connect() returns: wait for some listener to see it.
		 */
		int seen = 0;
		for (int tries = 0; tries < 50 && !seen; tries++) {
			for (int i = 0; i < n; i++) {
				int got = accept_all(listeners[i]);
				counts[i] += got;
				seen += got;
			}
			if (!seen)
				(void)poll_one(listeners[0], POLLIN, 10);
		}
		CHECK(seen == 1);
		if (c >= 0)
			close_now(c);
	}
}

void listener_groups()
{
	constexpr unsigned short Q = 61050;
	/* Two members on 127.0.0.1:Q, one more group on 127.0.0.2:Q. */
	int l[3];
	unsigned addrs[3] = {LOOPBACK, LOOPBACK, OTHER};
	for (int i = 0; i < 3; i++) {
		l[i] = bind_to(addrs[i], Q, SO_REUSEPORT);
		CHECK(l[i] >= 0 && listen(l[i], 64) == 0);
	}
	int counts[3];
	spread(Q, l, counts, 3);
	/* Each member gets some (all 32 on one: a chance of 2^-31), the other group none. */
	CHECK(counts[0] > 0 && counts[1] > 0 && counts[0] + counts[1] == SPREAD_ROUNDS);
	CHECK(counts[2] == 0);
	/* A member that closes leaves its group: the other takes every connection. */
	close(l[0]);
	int rest[2] = {l[1], l[2]};
	spread(Q, rest, counts, 2);
	CHECK(counts[0] == SPREAD_ROUNDS && counts[1] == 0);
	/* A listener of the same user beside the live member joins its group. */
	int again = bind_to(LOOPBACK, Q, SO_REUSEPORT);
	CHECK(again >= 0 && listen(again, 64) == 0);
	int pair[2] = {l[1], again};
	spread(Q, pair, counts, 2);
	CHECK(counts[0] > 0 && counts[1] > 0);
	close(again);
	close(l[1]);
	close(l[2]);
	/* The port is free again once every member is gone. */
	int b = bind_to(LOOPBACK, Q, 0);
	CHECK(b >= 0);
	close(b);
}

const char *const CHILD_EHASH = "/proc/sys/net/ipv4/tcp_child_ehash_entries";
const char *const EHASH = "/proc/sys/net/ipv4/tcp_ehash_entries";

long read_number(const char *path)
{
	char text[32] = {};
	if (read_text(path, text, sizeof(text)) <= 0)
		return -999999999;
	return strtol(text, nullptr, 10);
}

/* In a new network namespace: exits 0 when its chains and limits are as expected; with
 * traffic, holds a connection on 127.0.0.1:port until told on from_parent. */
constexpr long NR_CLONE = 120, CLONE_NEWNET = 0x40000000;
pid_t namespace_child(long chains, long tw, long backlog, unsigned short port, int to_parent,
		      int from_parent)
{
	pid_t pid = pid_t(call_kernel(NR_CLONE, 17 /* SIGCHLD */ | CLONE_NEWNET, 0, 0, 0, 0, 0));
	if (pid != 0)
		return pid;
	if (read_number(EHASH) != chains)
		_exit(2);
	if (read_number("/proc/sys/net/ipv4/tcp_max_tw_buckets") != tw ||
	    read_number("/proc/sys/net/ipv4/tcp_max_syn_backlog") != backlog)
		_exit(3);
	/* A child namespace's own setting starts at 0. */
	if (read_number(CHILD_EHASH) != 0)
		_exit(4);
	if (!port)
		_exit(0);
	int nl = route_socket();
	if (nl < 0 || lo_up(nl) != 0)
		_exit(5);
	int ls = bind_to(LOOPBACK, port, 0);
	if (ls < 0 || listen(ls, 8) != 0)
		_exit(6);
	int c = tcp_connect_to(port);
	int a =
	    c >= 0 && (poll_one(ls, POLLIN, 1000) & POLLIN) ? accept4(ls, nullptr, nullptr, 0) : -1;
	char b = 0;
	if (a < 0 || write(c, "n", 1) != 1 || read(a, &b, 1) != 1 || b != 'n')
		_exit(7);
	/* Its /proc/net/tcp shows the listener and both ends. */
	static char t[8192];
	char want[16];
	snprintf(want, sizeof(want), "7F000001:%04X", unsigned(port));
	int rows = 0;
	if (read_text("/proc/net/tcp", t, sizeof(t)) > 0)
		for (char *q = t; (q = strstr(q, want)); q++)
			rows++;
	if (rows != 3)
		_exit(8);
	if (write(to_parent, "r", 1) != 1 || read(from_parent, &b, 1) != 1)
		_exit(9);
	close_now(c);
	close_now(a);
	close(ls);
	_exit(0);
}

bool child_passed(pid_t pid)
{
	int status = -1;
	bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
		  WEXITSTATUS(status) == 0;
	if (!ok)
		printf("tcp_ports: namespace child status %x\n", unsigned(status));
	return ok;
}

void namespace_chains()
{
	long global = read_number(EHASH);
	CHECK(global > 0 && (global & (global - 1)) == 0);
	CHECK(read_number(CHILD_EHASH) == 0);
	/* Refused values leave the setting as it was. */
	const char *refused[] = {"-1", "16777217", "x"};
	for (const char *v : refused)
		CHECK(!check::write_text(CHILD_EHASH, v) && read_number(CHILD_EHASH) == 0);
	CHECK(check::write_text(CHILD_EHASH, "16777216") && read_number(CHILD_EHASH) == 16777216);
	/* With 0 a new namespace shares the global chains: the count shows negated. */
	CHECK(check::write_text(CHILD_EHASH, "0"));
	long backlog = global / 128 > 128 ? global / 128 : 128;
	CHECK(child_passed(namespace_child(-global, global / 2, backlog, 0, -1, -1)));
	/* 300 chains asked: 512 of its own. */
	CHECK(check::write_text(CHILD_EHASH, "300"));
	constexpr unsigned short N = 61060;
	int up[2], down[2];
	CHECK(pipe(up) == 0 && pipe(down) == 0);
	pid_t pid = namespace_child(512, 256, 128, N, up[1], down[0]);
	char b = 0;
	/* While the child holds its connection: nothing of it here. */
	if (CHECK(read(up[0], &b, 1) == 1 && b == 'r')) {
		static char t[16384];
		CHECK(read_text("/proc/net/tcp", t, sizeof(t)) > 0 && !strstr(t, "7F000001:EE84"));
		int c = tcp_connect_to(N);
		CHECK(c < 0 && errno == ECONNREFUSED);
		if (c >= 0)
			close(c);
	}
	CHECK(write(down[1], "x", 1) == 1);
	CHECK(child_passed(pid));
	CHECK(check::write_text(CHILD_EHASH, "0"));
	close(up[0]);
	close(up[1]);
	close(down[0]);
	close(down[1]);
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
	listener_groups();
	namespace_chains();
	close(nl);
	return check::finish("tcp_ports");
}
