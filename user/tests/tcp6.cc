/*
 * TCP over ::1: a listener on [::] and connections to [::1] with both
 * ends' names, 1 MB each way at once compared byte for byte, half-close
 * and the reset of a close with unread data; a dual-stack listener taking
 * an IPv4 client (its peer named ::ffff:127.0.0.1) and refusing it once
 * IPv6-only; connects through IPv4-mapped destinations, with the refusals
 * of an IPv6-only socket, a link-local address without a scope, a
 * multicast address and malformed names; the packet information a child
 * of a listener with IPV6_RECVPKTINFO keeps; and the rows of /proc/net/tcp6.
 * Fast Open over IPv6 (a cookie asked for, then data in the SYN); a
 * listener's IPV6_MINHOPCOUNT dropping SYNs ("TCPMinTTLDrop"); two
 * SO_REUSEPORT listeners sharing the connections, and a closing one's connections
 * (accepted or still requests) moved to the other under "tcp_migrate_req"; a listener's sticky
 * destination options copied to its children; an ICMPv6 error reaching
 * its connection (and one no connection sent counted in Icmp6InErrors);
 * connect() with a flow label only while the socket leases it; the reset of
 * a closed port reflecting the SYN's flow label under "flowlabel_reflect" 2; a
 * connection moved to a new socket in repair mode; a TIME-WAIT record's ACK
 * carrying the connection's mark.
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

unsigned char pattern(unsigned i, unsigned seed)
{
	return static_cast<unsigned char>((i * 13 + (i >> 8) + seed) & 0xff);
}

unsigned short port6_of(int fd, bool peer = false)
{
	sockaddr_in6 a = {};
	int len = sizeof(a);
	int r = peer ? getpeername(fd, &a, &len) : getsockname(fd, &a, &len);
	return r == 0 ? swap16(a.port) : 0;
}

/* An IPv6 TCP socket, IPv6-only when asked, bound to addr (a listener when backlog > 0). */
int tcp6_socket(const sockaddr_in6 *addr, int backlog, int v6only = -1)
{
	int fd = socket(AF_INET6, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	if (v6only >= 0 && set_int(fd, SOL_IPV6, IPV6_V6ONLY, v6only) != 0)
		return -1;
	if (addr && bind(fd, addr, sizeof(*addr)) != 0) {
		close(fd);
		return -1;
	}
	if (backlog > 0 && listen(fd, backlog) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* A listener on [::]:0 (dual-stack unless v6only). */
int any_listener(int v6only = 0)
{
	sockaddr_in6 any = {};
	any.family = AF_INET6;
	return tcp6_socket(&any, 8, v6only);
}

int connect6(const sockaddr_in6 *to, int v6only = -1)
{
	int fd = tcp6_socket(nullptr, 0, v6only);
	if (fd >= 0 && connect(fd, to, sizeof(*to)) != 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

bool pair6(int l, int *c, int *a)
{
	sockaddr_in6 to = inet6_loopback(port6_of(l));
	*c = connect6(&to);
	*a = *c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	return *c >= 0 && *a >= 0;
}

bool is_loopback6(const sockaddr_in6 &a)
{
	sockaddr_in6 one = inet6_loopback();
	return a.family == AF_INET6 && memcmp(a.addr, one.addr, 16) == 0;
}

bool is_mapped_loopback(const sockaddr_in6 &a)
{
	sockaddr_in6 m = inet6_mapped(swap32(LOOPBACK));
	return a.family == AF_INET6 && memcmp(a.addr, m.addr, 16) == 0;
}

void names_over_loopback()
{
	int l = any_listener();
	CHECK(l >= 0);
	unsigned short lp = port6_of(l);
	CHECK(lp != 0);
	int c, a;
	CHECK(pair6(l, &c, &a));
	sockaddr_in6 x = {}, y = {}, z = {};
	int xl = sizeof(x), yl = sizeof(y), zl = sizeof(z);
	CHECK(getsockname(c, &x, &xl) == 0 && xl == int(sizeof(x)) && is_loopback6(x));
	CHECK(getpeername(a, &y, &yl) == 0 && is_loopback6(y) && y.port == x.port);
	CHECK(getpeername(c, &z, &zl) == 0 && is_loopback6(z) && swap16(z.port) == lp);
	CHECK(port6_of(a) == lp);
	CHECK(send(c, "ping", 4, 0) == 4);
	char b[8];
	CHECK(recv(a, b, sizeof(b), 0) == 4 && memcmp(b, "ping", 4) == 0);
	close(c);
	close(a);

	/* [::] names this host: it reaches ::1. */
	sockaddr_in6 any = {};
	any.family = AF_INET6;
	any.port = swap16(lp);
	c = connect6(&any);
	CHECK(c >= 0);
	a = accept4(l, nullptr, nullptr, 0);
	CHECK(a >= 0);
	zl = sizeof(z);
	CHECK(getpeername(c, &z, &zl) == 0 && is_loopback6(z));
	close(c);
	close(a);
	close(l);
	/* A closed port refuses. */
	sockaddr_in6 to = inet6_loopback(lp);
	CHECK(connect6(&to) < 0 && errno == ECONNREFUSED);
}

void bad_connects()
{
	int s = socket(AF_INET6, SOCK_STREAM, 0);
	CHECK(s >= 0);
	sockaddr_in6 to = inet6_loopback(9);
	CHECK(connect(s, &to, 20) < 0 && errno == EINVAL);
	sockaddr_in v4 = inet_addr_of(LOOPBACK, 9);
	sockaddr_in6 wrong = to;
	wrong.family = AF_INET;
	memcpy(&wrong.port, &v4.port, 2);
	CHECK(connect(s, &wrong, sizeof(wrong)) < 0 && errno == EAFNOSUPPORT);
	/* A link-local peer needs a device. */
	sockaddr_in6 ll = inet6_addr_of(0xfe80, 0, 1, 9);
	CHECK(connect(s, &ll, sizeof(ll)) < 0 && errno == EINVAL);
	sockaddr_in6 mc = inet6_addr_of(0xff02, 0, 1, 9);
	CHECK(connect(s, &mc, sizeof(mc)) < 0 && errno == ENETUNREACH);
	close(s);
	/* An IPv6-only socket does not reach IPv4 peers. */
	sockaddr_in6 m = inet6_mapped(swap32(LOOPBACK));
	m.port = swap16(9);
	CHECK(connect6(&m, 1) < 0 && errno == ENETUNREACH);
}

void bulk()
{
	constexpr unsigned SIZE = 1024 * 1024;
	int l = any_listener();
	int c, a;
	CHECK(pair6(l, &c, &a));
	static unsigned char buf[70000];
	pid_t pid = fork();
	if (pid == 0) {
		close(a);
		unsigned sent = 0, got = 0;
		bool ok = true;
		while (sent < SIZE) {
			unsigned n = SIZE - sent < 65536 ? SIZE - sent : 65536;
			for (unsigned i = 0; i < n; i++)
				buf[i] = pattern(sent + i, 1);
			long w = send(c, buf, n, 0);
			if (w <= 0) {
				ok = false;
				break;
			}
			sent += unsigned(w);
			long r = recv(c, buf, 3001, MSG_DONTWAIT);
			for (long i = 0; i < r; i++)
				ok = ok && buf[i] == pattern(got + unsigned(i), 2);
			if (r > 0)
				got += unsigned(r);
		}
		while (ok && got < SIZE) {
			long r = recv(c, buf, 4999, 0);
			if (r <= 0)
				break;
			for (long i = 0; i < r; i++)
				ok = ok && buf[i] == pattern(got + unsigned(i), 2);
			got += unsigned(r);
		}
		_exit(ok && got == SIZE ? 0 : 1);
	}
	close(c);
	unsigned sent = 0, got = 0;
	bool ok = pid > 0;
	static unsigned char out[8192];
	while (ok && (sent < SIZE || got < SIZE)) {
		pollfd pf = {a, short(POLLIN | (sent < SIZE ? POLLOUT : 0)), 0};
		if (poll(&pf, 1, 10000) != 1) {
			ok = false;
			break;
		}
		if (sent < SIZE && (pf.revents & POLLOUT)) {
			unsigned n = SIZE - sent < sizeof(out) ? SIZE - sent : sizeof(out);
			for (unsigned i = 0; i < n; i++)
				out[i] = pattern(sent + i, 2);
			long w = send(a, out, n, MSG_DONTWAIT);
			if (w > 0)
				sent += unsigned(w);
		}
		if (!(pf.revents & POLLIN))
			continue;
		long r = recv(a, buf, got < SIZE / 2 ? 777 : 65000, MSG_DONTWAIT);
		if (r == 0)
			break;
		for (long i = 0; i < r; i++)
			ok = ok && buf[i] == pattern(got + unsigned(i), 1);
		if (r > 0)
			got += unsigned(r);
	}
	CHECK(ok && sent == SIZE && got == SIZE);
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && status == 0);
	close(a);
	close(l);
}

void half_close_and_reset()
{
	int l = any_listener();
	int c, a;
	CHECK(pair6(l, &c, &a));
	CHECK(send(c, "abc", 3, 0) == 3);
	CHECK(shutdown(c, SHUT_WR) == 0);
	char b[8];
	CHECK(poll_one(a, POLLIN, 1000) & POLLIN);
	CHECK(recv(a, b, sizeof(b), 0) == 3 && memcmp(b, "abc", 3) == 0);
	CHECK(recv(a, b, sizeof(b), 0) == 0);
	CHECK(send(a, "xyz", 3, 0) == 3);
	CHECK(recv(c, b, sizeof(b), 0) == 3 && memcmp(b, "xyz", 3) == 0);
	close(a);
	CHECK(recv(c, b, sizeof(b), 0) == 0);
	close(c);
	/* Closing with unread data resets the peer. */
	CHECK(pair6(l, &c, &a));
	CHECK(send(c, "unread", 6, 0) == 6);
	CHECK(poll_one(a, POLLIN, 1000) & POLLIN);
	close(a);
	CHECK(poll_one(c, POLLIN, 1000) & POLLIN);
	CHECK(recv(c, b, sizeof(b), 0) < 0 && errno == ECONNRESET);
	close(c);
	close(l);
}

/* A line of /proc/net/tcp6 with this local and remote address (32 digits each) and port. */
bool tcp6_row(const char *local, unsigned short lport, const char *remote, const char *state,
	      bool *unpadded = nullptr)
{
	static char text[8192];
	int n = read_text("/proc/net/tcp6", text, sizeof(text));
	if (n <= 0)
		return false;
	char want[80];
	snprintf(want, sizeof(want), "%s:%04X %s", local, lport, remote);
	for (char *line = text; line && *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		char *hit = strstr(line, want);
		if (hit && strncmp(hit + strlen(want) + 6, state, 2) == 0) {
			if (unpadded) {
				size_t len = strlen(line);
				*unpadded = len > 0 && line[len - 1] != ' ';
			}
			return true;
		}
		line = end ? end + 1 : nullptr;
	}
	return false;
}

constexpr const char *ANY6 = "00000000000000000000000000000000";
constexpr const char *ONE6 = "00000000000000000000000000000001";
constexpr const char *MAPPED_LO = "00000000000000000000FFFF7F000001";

void dual_stack()
{
	int l = any_listener();
	CHECK(l >= 0);
	unsigned short lp = port6_of(l);
	/* An IPv4 client reaches the IPv6 listener on [::]. */
	int c = tcp_connect_to(lp);
	CHECK(c >= 0);
	sockaddr_in6 peer = {};
	int pl = sizeof(peer);
	int a = accept4(l, &peer, &pl, 0);
	CHECK(a >= 0 && pl == int(sizeof(peer)) && is_mapped_loopback(peer));
	sockaddr_in6 me = {}, them = {};
	int ml = sizeof(me), tl = sizeof(them);
	CHECK(getsockname(a, &me, &ml) == 0 && is_mapped_loopback(me) && swap16(me.port) == lp);
	CHECK(getpeername(a, &them, &tl) == 0 && is_mapped_loopback(them) &&
	      them.port == peer.port);
	CHECK(send(c, "four", 4, 0) == 4);
	char b[8];
	CHECK(recv(a, b, sizeof(b), 0) == 4 && memcmp(b, "four", 4) == 0);
	CHECK(send(a, "six", 3, 0) == 3);
	CHECK(recv(c, b, sizeof(b), 0) == 3 && memcmp(b, "six", 3) == 0);
	/* The listener and the IPv4-mapped child are rows of tcp6; lines are not padded. */
	bool unpadded = false;
	CHECK(tcp6_row(ANY6, lp, ANY6, "0A", &unpadded));
	CHECK(unpadded);
	CHECK(tcp6_row(MAPPED_LO, lp, MAPPED_LO, "01"));
	/* The IPv4 end is IPv4's: it is a row of /proc/net/tcp, not of tcp6. */
	char v4[16];
	snprintf(v4, sizeof(v4), "7F000001:%04X", port_of(c));
	static char tcp4[8192];
	CHECK(read_text("/proc/net/tcp", tcp4, sizeof(tcp4)) > 0 && strstr(tcp4, v4));
	close(c);
	close(a);
	close(l);

	/* The same listener IPv6-only refuses the IPv4 client but takes ::1. */
	l = any_listener(1);
	CHECK(l >= 0);
	lp = port6_of(l);
	CHECK(tcp_connect_to(lp) < 0 && errno == ECONNREFUSED);
	int c6, a6;
	CHECK(pair6(l, &c6, &a6));
	CHECK(tcp6_row(ONE6, lp, ONE6, "01") || tcp6_row(ONE6, port6_of(c6), ONE6, "01"));
	close(c6);
	close(a6);
	close(l);
	/* V6ONLY cannot change once bound. */
	sockaddr_in6 any = {};
	any.family = AF_INET6;
	int s = tcp6_socket(&any, 0);
	CHECK(s >= 0 && set_int(s, SOL_IPV6, IPV6_V6ONLY, 1) < 0 && errno == EINVAL);
	close(s);
}

/* The IPv6 destination named by the IPV6_PKTINFO message in the options of fd, or false. */
bool packet_info_names(int fd, const sockaddr_in6 &want, int *len_out = nullptr)
{
	alignas(8) unsigned char buf[256];
	unsigned len = sizeof(buf);
	if (getsockopt(fd, SOL_IPV6, 6 /* IPV6_2292PKTOPTIONS */, buf, &len) != 0)
		return false;
	if (len_out)
		*len_out = int(len);
	for (unsigned off = 0; off + sizeof(cmsghdr) <= len;) {
		auto *c = reinterpret_cast<cmsghdr *>(buf + off);
		if (c->cmsg_len < sizeof(cmsghdr))
			break;
		if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
			in6_pktinfo pi;
			memcpy(&pi, CMSG_DATA(c), sizeof(pi));
			return memcmp(pi.addr, want.addr, 16) == 0 && pi.ifindex > 0;
		}
		off += CMSG_ALIGN(c->cmsg_len);
	}
	return false;
}

void packet_options()
{
	/* A listener with IPV6_RECVPKTINFO: its child holds the SYN's information, then that of
	 * the data in order. */
	sockaddr_in6 any = {};
	any.family = AF_INET6;
	int l = socket(AF_INET6, SOCK_STREAM, 0);
	CHECK(l >= 0 && set_int(l, SOL_IPV6, IPV6_RECVPKTINFO, 1) == 0);
	CHECK(bind(l, &any, sizeof(any)) == 0 && listen(l, 4) == 0);
	int c, a;
	CHECK(pair6(l, &c, &a));
	sockaddr_in6 one = inet6_loopback();
	CHECK(packet_info_names(a, one));
	CHECK(send(c, "data", 4, 0) == 4);
	char b[8];
	CHECK(recv(a, b, sizeof(b), 0) == 4);
	CHECK(packet_info_names(a, one));
	close(c);
	close(a);
	close(l);
	/* Without the option there is nothing to report. */
	l = any_listener();
	CHECK(pair6(l, &c, &a));
	int len = -1;
	CHECK(!packet_info_names(a, one, &len) && len == 0);
	close(c);
	close(a);
	close(l);
}

void mapped_connect()
{
	/* A dual-stack socket connecting to ::ffff:127.0.0.1 talks IPv4 to an IPv4 listener. */
	int l = tcp_listener();
	CHECK(l >= 0);
	sockaddr_in6 to = inet6_mapped(swap32(LOOPBACK));
	to.port = swap16(port_of(l));
	int c = connect6(&to);
	CHECK(c >= 0);
	sockaddr_in peer4 = {};
	int pl = sizeof(peer4);
	int a = accept4(l, &peer4, &pl, 0);
	CHECK(a >= 0 && peer4.addr == LOOPBACK);
	sockaddr_in6 me = {}, them = {};
	int ml = sizeof(me), tl = sizeof(them);
	CHECK(getsockname(c, &me, &ml) == 0 && is_mapped_loopback(me) && me.port == peer4.port);
	CHECK(getpeername(c, &them, &tl) == 0 && is_mapped_loopback(them));
	CHECK(send(c, "mapped", 6, 0) == 6);
	char b[8];
	CHECK(recv(a, b, sizeof(b), 0) == 6 && memcmp(b, "mapped", 6) == 0);
	CHECK(tcp6_row(MAPPED_LO, swap16(me.port), MAPPED_LO, "01"));
	close(c);
	close(a);
	close(l);
}

constexpr int TCP_FASTOPEN = 23, TCP_REPAIR = 19, TCP_REPAIR_QUEUE = 20, TCP_QUEUE_SEQ = 21;
constexpr int TCP_SEND_QUEUE = 2, MSG_FASTOPEN = 0x20000000, SO_REUSEPORT = 15;

long tcp_ext(const char *name)
{
	return snmp_counter("TcpExt", name, "/proc/net/netstat");
}

void fast_open()
{
	const char *SETTING = "/proc/sys/net/ipv4/tcp_fastopen";
	char old[16] = {};
	CHECK(read_text(SETTING, old, sizeof(old)) > 0);
	CHECK(write_text(SETTING, "3") == 0);
	sockaddr_in6 one = inet6_loopback();
	int l = tcp6_socket(&one, 0);
	CHECK(l >= 0 && set_int(l, SOL_TCP, TCP_FASTOPEN, 5) == 0 && listen(l, 8) == 0);
	sockaddr_in6 to = inet6_loopback(port6_of(l));
	for (int round = 0; round < 2; round++) {
		long reqd = tcp_ext("TCPFastOpenCookieReqd"),
		     passive = tcp_ext("TCPFastOpenPassive");
		long active = tcp_ext("TCPFastOpenActive");
		int c = socket(AF_INET6, SOCK_STREAM, 0);
		CHECK(c >= 0 && sendto(c, "syn-data", 8, MSG_FASTOPEN, &to, sizeof(to)) == 8);
		int a = accept4(l, nullptr, nullptr, 0);
		char got[16] = {};
		CHECK(a >= 0 && read(a, got, sizeof(got)) == 8 && !memcmp(got, "syn-data", 8));
		CHECK(write(a, "ok", 2) == 2 && read(c, got, sizeof(got)) == 2);
		if (round == 0) {
			/* The first asks for a cookie; its data follows the handshake. */
			CHECK(tcp_ext("TCPFastOpenCookieReqd") - reqd == 1);
			CHECK(tcp_ext("TCPFastOpenPassive") == passive);
		} else {
			/* The cookie of the IPv6 addresses: the data rides the SYN. */
			CHECK(tcp_ext("TCPFastOpenActive") - active == 1);
			CHECK(tcp_ext("TCPFastOpenPassive") - passive == 1);
		}
		close(a);
		close(c);
	}
	close(l);
	CHECK(write_text(SETTING, old) == 0);
}

void min_hop_count()
{
	sockaddr_in6 one = inet6_loopback();
	int l = tcp6_socket(&one, 0);
	/* ::1 sends with hop limit 64: a floor of 255 drops the SYN and counts it. */
	CHECK(l >= 0 && set_int(l, SOL_IPV6, IPV6_MINHOPCOUNT, 255) == 0 && listen(l, 8) == 0);
	long drops = tcp_ext("TCPMinTTLDrop");
	sockaddr_in6 to = inet6_loopback(port6_of(l));
	int c = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
	CHECK(c >= 0 && connect(c, &to, sizeof(to)) < 0 && errno == EINPROGRESS);
	CHECK(poll_one(c, POLLOUT, 300) == 0);
	CHECK(tcp_ext("TCPMinTTLDrop") - drops >= 1);
	CHECK(poll_one(l, POLLIN, 0) == 0);
	close(c);
	/* A floor of 64 lets it through. */
	CHECK(set_int(l, SOL_IPV6, IPV6_MINHOPCOUNT, 64) == 0);
	drops = tcp_ext("TCPMinTTLDrop");
	int a;
	CHECK(pair6(l, &c, &a));
	CHECK(tcp_ext("TCPMinTTLDrop") == drops);
	close(a);
	close(c);
	close(l);
}

void reuseport_listeners()
{
	int l[2];
	unsigned short p = 0;
	for (int i = 0; i < 2; i++) {
		l[i] = socket(AF_INET6, SOCK_STREAM, 0);
		sockaddr_in6 at = inet6_loopback(p);
		CHECK(l[i] >= 0 && set_int(l[i], 1, SO_REUSEPORT, 1) == 0);
		CHECK(bind(l[i], &at, sizeof(at)) == 0 && listen(l[i], 32) == 0);
		p = port6_of(l[i]);
	}
	/* Connections from different ports are spread by their hash over both members. */
	int got[2] = {0, 0};
	sockaddr_in6 to = inet6_loopback(p);
	for (int i = 0; i < 16; i++) {
		int c = connect6(&to);
		CHECK(c >= 0);
		pollfd pf[2] = {{l[0], POLLIN, 0}, {l[1], POLLIN, 0}};
		CHECK(poll(pf, 2, 1000) == 1);
		int k = (pf[0].revents & POLLIN) ? 0 : 1;
		int a = accept4(l[k], nullptr, nullptr, 0);
		CHECK(a >= 0);
		got[k]++;
		close(a);
		close(c);
	}
	CHECK(got[0] > 0 && got[1] > 0 && got[0] + got[1] == 16);
	close(l[0]);
	close(l[1]);
}

long migrations()
{
	return snmp_counter("TcpExt", "TCPMigrateReqSuccess", "/proc/net/netstat");
}

/* Two SO_REUSEPORT listeners on [::1]:P, one holding connection c (a child when defer is 0,
 * a request held by TCP_DEFER_ACCEPT otherwise, the second listener then made after c): the
 * holder closes, and with "tcp_migrate_req" the other listener takes c over; without, c is
 * reset. */
void reuseport_migration()
{
	const char *MIGRATE = "/proc/sys/net/ipv4/tcp_migrate_req";
	constexpr int TCP_DEFER_ACCEPT = 9;
	for (int defer = 0; defer <= 1; defer++) {
		for (int migrate = 1; migrate >= 0; migrate--) {
			CHECK(write_text(MIGRATE, migrate ? "1" : "0") == 0);
			int l[2] = {socket(AF_INET6, SOCK_STREAM, 0),
				    socket(AF_INET6, SOCK_STREAM, 0)};
			CHECK(l[0] >= 0 && l[1] >= 0 && set_int(l[0], 1, SO_REUSEPORT, 1) == 0 &&
			      set_int(l[1], 1, SO_REUSEPORT, 1) == 0);
			if (defer)
				CHECK(set_int(l[0], SOL_TCP, TCP_DEFER_ACCEPT, 5) == 0);
			sockaddr_in6 at = inet6_loopback(0);
			CHECK(bind(l[0], &at, sizeof(at)) == 0 && listen(l[0], 8) == 0);
			at = inet6_loopback(port6_of(l[0]));
			if (!defer)
				CHECK(bind(l[1], &at, sizeof(at)) == 0 && listen(l[1], 8) == 0);
			int c = connect6(&at);
			CHECK(c >= 0);
			int holder = 0;
			if (!defer) {
				pollfd pf[2] = {{l[0], POLLIN, 0}, {l[1], POLLIN, 0}};
				CHECK(poll(pf, 2, 1000) == 1);
				holder = (pf[0].revents & POLLIN) ? 0 : 1;
			} else {
				/* Still a request: nothing to accept until data comes. */
				CHECK((poll_one(l[0], POLLIN, 100) & POLLIN) == 0);
				CHECK(bind(l[1], &at, sizeof(at)) == 0 && listen(l[1], 8) == 0);
			}
			int other = l[1 - holder];
			long before = migrations();
			close(l[holder]);
			char b = 0;
			if (defer)
				CHECK(write(c, "q", 1) == 1);
			if (migrate) {
				CHECK(migrations() == before + 1);
				int a = (poll_one(other, POLLIN, 1000) & POLLIN)
					    ? accept4(other, nullptr, nullptr, 0)
					    : -1;
				if (!CHECK(a >= 0 && (defer || write(c, "q", 1) == 1) &&
					   read(a, &b, 1) == 1 && b == 'q'))
					printf("  migration (defer %d): accept %d\n", defer, a);
				if (a >= 0)
					close(a);
			} else {
				CHECK(migrations() == before);
				CHECK((poll_one(other, POLLIN, 100) & POLLIN) == 0);
				if (!CHECK(read(c, &b, 1) < 0 && errno == ECONNRESET))
					printf("  no migration (defer %d): errno %d\n", defer,
					       errno);
			}
			close(c);
			close(other);
		}
	}
	CHECK(write_text(MIGRATE, "0") == 0);
}

void sticky_options_to_children()
{
	sockaddr_in6 one = inet6_loopback();
	int l = tcp6_socket(&one, 0);
	/* Destination options with one PadN of four bytes. */
	unsigned char opts[8] = {0, 0, 1, 4, 0, 0, 0, 0};
	CHECK(l >= 0 && setsockopt(l, SOL_IPV6, IPV6_DSTOPTS, opts, sizeof(opts)) == 0);
	CHECK(listen(l, 8) == 0);
	int c, a;
	CHECK(pair6(l, &c, &a));
	unsigned char seen[16] = {};
	unsigned len = sizeof(seen);
	CHECK(getsockopt(a, SOL_IPV6, IPV6_DSTOPTS, seen, &len) == 0 && len == 8 &&
	      !memcmp(seen + 1, opts + 1, 7));
	/* The child's segments carry them and still arrive. */
	CHECK(send(a, "opts", 4, 0) == 4);
	char b[8];
	CHECK(recv(c, b, sizeof(b), 0) == 4 && !memcmp(b, "opts", 4));
	/* The client never had any. */
	len = sizeof(seen);
	CHECK(getsockopt(c, SOL_IPV6, IPV6_DSTOPTS, seen, &len) == 0 && len == 0);
	close(a);
	close(c);
	close(l);
}

void icmp_errors()
{
	int l = any_listener(), c = -1, a = -1;
	CHECK(l >= 0 && pair6(l, &c, &a));
	/* The next sequence number of the idle connection, read in repair mode. */
	CHECK(set_int(c, SOL_TCP, TCP_REPAIR, 1) == 0);
	CHECK(set_int(c, SOL_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE) == 0);
	int seq = 0;
	unsigned len = sizeof(seq);
	CHECK(getsockopt(c, SOL_TCP, TCP_QUEUE_SEQ, &seq, &len) == 0);
	CHECK(set_int(c, SOL_TCP, TCP_REPAIR, 0) == 0);
	CHECK(set_int(c, SOL_IPV6, IPV6_RECVERR, 1) == 0);
	long inerr = snmp6_counter("Icmp6InErrors");
	/* Port unreachable quoting the connection's segment: its error, at once. */
	CHECK(send_icmp6_error(1, 4, 6, port6_of(c), port6_of(c, true), unsigned(seq)));
	char b[8];
	CHECK(poll_one(c, POLLIN, 1000) != 0);
	CHECK(recv(c, b, sizeof(b), MSG_DONTWAIT) < 0 && errno == ECONNREFUSED);
	CHECK(snmp6_counter("Icmp6InErrors") == inerr);
	/* Quoting a segment of no connection: counted, nothing else. */
	CHECK(send_icmp6_error(1, 4, 6, 1, 1));
	CHECK(poll_one(l, POLLIN, 50) == 0);
	CHECK(snmp6_counter("Icmp6InErrors") - inerr == 1);
	close(a);
	close(c);
	close(l);
}

void leased_flow_label()
{
	int l = any_listener();
	CHECK(l >= 0);
	sockaddr_in6 to = inet6_loopback(port6_of(l));
	to.flowinfo = 0x3c3c3;
	/* connect() with a label the socket does not lease: EINVAL; leased, it connects. */
	int c = socket(AF_INET6, SOCK_STREAM, 0);
	CHECK(c >= 0 && set_int(c, SOL_IPV6, IPV6_FLOWINFO_SEND, 1) == 0);
	CHECK(connect(c, &to, sizeof(to)) < 0 && errno == EINVAL);
	CHECK(flowlabel_lease(c, 0x3c3c3) == 0);
	CHECK(connect(c, &to, sizeof(to)) == 0);
	int a = accept4(l, nullptr, nullptr, 0);
	CHECK(a >= 0 && send(c, "fl", 2, 0) == 2);
	char b[4];
	CHECK(recv(a, b, sizeof(b), 0) == 2);
	close(a);
	close(c);
	close(l);
}

/* The flow information of the next reset a raw socket of protocol 6 sees (its IPV6_FLOWINFO
 * message), ~0u when none comes. */
unsigned reset_flowinfo(int raw)
{
	for (int tries = 0; tries < 8; tries++) {
		unsigned char seg[128];
		alignas(8) unsigned char control[128];
		iovec iov = {seg, sizeof(seg)};
		msghdr msg = {};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
		if (!poll_one(raw, POLLIN, 1000) || recvmsg(raw, &msg, 0) < 20)
			return ~0u;
		if (!(seg[13] & 0x04))
			continue; /* not the reset */
		unsigned v = 0;
		for (unsigned off = 0; off + sizeof(cmsghdr) <= msg.msg_controllen;) {
			auto *c = reinterpret_cast<cmsghdr *>(control + off);
			if (c->cmsg_len < sizeof(cmsghdr))
				break;
			if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_FLOWINFO)
				memcpy(&v, CMSG_DATA(c), sizeof(v));
			off += CMSG_ALIGN(c->cmsg_len);
		}
		return v & 0xfffff;
	}
	return ~0u;
}

void reset_reflects_flow_label()
{
	const char *SETTING = "/proc/sys/net/ipv6/flowlabel_reflect";
	char old[16] = {};
	CHECK(read_text(SETTING, old, sizeof(old)) > 0);
	int gone = any_listener();
	unsigned short gp = port6_of(gone);
	close(gone);
	sockaddr_in6 to = inet6_loopback(gp);
	to.flowinfo = 0x2b2b2;
	for (int reflect = 0; reflect < 2; reflect++) {
		CHECK(write_text(SETTING, reflect ? "2" : "0") == 0);
		int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_TCP);
		CHECK(raw >= 0 && set_int(raw, SOL_IPV6, IPV6_FLOWINFO, 1) == 0);
		int c = socket(AF_INET6, SOCK_STREAM, 0);
		CHECK(c >= 0 && set_int(c, SOL_IPV6, IPV6_FLOWINFO_SEND, 1) == 0);
		CHECK(flowlabel_lease(c, 0x2b2b2) == 0);
		CHECK(connect(c, &to, sizeof(to)) < 0 && errno == ECONNREFUSED);
		/* The reset of the closed port carries the SYN's label only when reflecting. */
		unsigned label = reset_flowinfo(raw);
		CHECK(label != ~0u);
		CHECK(reflect ? label == 0x2b2b2 : label != 0x2b2b2);
		close(c);
		close(raw);
	}
	CHECK(write_text(SETTING, old) == 0);
}

/*
 * Segments a TIME-WAIT record sends carry its connection's mark, as over
 * IPv4: a capture on lo whose filter takes only frames of that mark sees the
 * record's ACK of the peer's FIN, and nothing of the unmarked peer.
 */
void time_wait_ack_mark()
{
	constexpr int SO_MARK = 36, SO_ATTACH_FILTER = 26, AF_LINK_PACKET = 17;
	constexpr unsigned MARK = 0x2b, ANCILLARY_MARK = 0xfffff000u + 20;
	struct classic_insn {
		unsigned short code;
		unsigned char jt, jf;
		unsigned k;
	};
	struct classic_prog {
		unsigned short len;
		const classic_insn *insns;
	};
	/* A = mark; A == MARK ? whole frame : nothing. */
	const classic_insn marked[] = {{0x20, 0, 0, ANCILLARY_MARK},
				       {0x15, 0, 1, MARK},
				       {0x06, 0, 0, 0xffff},
				       {0x06, 0, 0, 0}};
	classic_prog prog = {4, marked};
	int l = any_listener(), c = -1, a = -1;
	CHECK(l >= 0 && pair6(l, &c, &a) && set_int(c, SOL_SOCKET, SO_MARK, int(MARK)) == 0);
	unsigned short cport = port6_of(c), aport = port6_of(a);
	int cap = socket(AF_LINK_PACKET, SOCK_RAW, swap16(0x0003));
	CHECK(cap >= 0 && setsockopt(cap, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0);
	/* c closes first: once its FIN is acknowledged (FIN-WAIT-2) it lives on as a record. */
	close(c);
	char b;
	CHECK(poll_one(a, POLLIN, 2000) && read(a, &b, 1) == 0);
	bool waiting = false;
	for (int tries = 0; tries < 100 && !waiting; tries++) {
		waiting = tcp6_row(ONE6, cport, ONE6, "05");
		if (!waiting)
			(void)poll_one(cap, 0, 20);
	}
	CHECK(waiting);
	unsigned char f[256];
	while (recv(cap, f, sizeof(f), MSG_DONTWAIT) > 0) {
	}
	close(a);
	int record_acks = 0, from_peer = 0;
	for (int tries = 0; tries < 20 && !record_acks;) {
		long n = recv(cap, f, sizeof(f), MSG_DONTWAIT);
		if (n < 0) {
			tries++;
			(void)poll_one(cap, POLLIN, 50);
			continue;
		}
		/* Ethernet, then IPv6 carrying TCP. */
		if (n < 14 + 40 + 20 || f[12] != 0x86 || f[13] != 0xdd || f[14 + 6] != IPPROTO_TCP)
			continue;
		const unsigned char *th = f + 14 + 40;
		unsigned short sport = static_cast<unsigned short>(th[0] << 8 | th[1]);
		from_peer += sport == aport;
		record_acks += sport == cport && th[13] == 0x10;
	}
	CHECK(record_acks >= 1);
	CHECK(from_peer == 0);
	close(cap);
	close(l);
}

} // namespace

/*
 * A connection over ::1 moved to a new socket in repair mode: the old one closes without a
 * word to the peer; the new one, given the address, sequences, options and windows,
 * connects without a SYN and carries data both ways once repair ends.
 */
void repair_restore()
{
	constexpr int TCP_INFO = 11, TCP_REPAIR_OPTIONS = 22, TCP_TIMESTAMP = 24,
		      TCP_REPAIR_WINDOW = 29, TCP_RECV_QUEUE = 1;
	int l = any_listener(), c = -1, a = -1;
	CHECK(l >= 0 && pair6(l, &c, &a));
	sockaddr_in6 self = {}, peer = {};
	int alen = sizeof(self);
	CHECK(getsockname(c, &self, &alen) == 0);
	alen = sizeof(peer);
	CHECK(getpeername(c, &peer, &alen) == 0);
	unsigned char info[104] = {};
	unsigned window[5] = {}, len = sizeof(info), wlen = sizeof(window);
	int snd_seq = 0, rcv_seq = 0, ts = 0;
	unsigned ilen = sizeof(int);
	CHECK(getsockopt(c, SOL_TCP, TCP_INFO, info, &len) == 0);
	CHECK(set_int(c, SOL_TCP, TCP_REPAIR, 1) == 0 &&
	      set_int(c, SOL_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE) == 0 &&
	      getsockopt(c, SOL_TCP, TCP_QUEUE_SEQ, &snd_seq, &ilen) == 0 &&
	      set_int(c, SOL_TCP, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE) == 0 &&
	      getsockopt(c, SOL_TCP, TCP_QUEUE_SEQ, &rcv_seq, &ilen) == 0 &&
	      getsockopt(c, SOL_TCP, TCP_TIMESTAMP, &ts, &ilen) == 0 &&
	      getsockopt(c, SOL_TCP, TCP_REPAIR_WINDOW, window, &wlen) == 0);
	close(c);
	CHECK(poll_one(a, POLLIN, 50) == 0); /* no FIN, no reset */

	int n = socket(AF_INET6, SOCK_STREAM, 0);
	CHECK(set_int(n, SOL_TCP, TCP_REPAIR, 1) == 0 && bind(n, &self, sizeof(self)) == 0);
	CHECK(set_int(n, SOL_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE) == 0 &&
	      set_int(n, SOL_TCP, TCP_QUEUE_SEQ, snd_seq) == 0 &&
	      set_int(n, SOL_TCP, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE) == 0 &&
	      set_int(n, SOL_TCP, TCP_QUEUE_SEQ, rcv_seq) == 0 &&
	      set_int(n, SOL_TCP, TCP_TIMESTAMP, ts) == 0);
	CHECK(connect(n, &peer, sizeof(peer)) == 0);
	unsigned opts[8] = {2, 0, 3, 0, 4, 0, 8, 0};
	memcpy(&opts[1], info + 16, 4);                    /* MSS */
	opts[3] = (info[6] >> 4) | (info[6] & 0x0f) << 16; /* send | receive scale << 16 */
	CHECK(setsockopt(n, SOL_TCP, TCP_REPAIR_OPTIONS, opts, sizeof(opts)) == 0 &&
	      setsockopt(n, SOL_TCP, TCP_REPAIR_WINDOW, window, sizeof(window)) == 0 &&
	      set_int(n, SOL_TCP, TCP_REPAIR, 0) == 0);
	char got[8] = {};
	CHECK(write(n, "moved", 5) == 5 && (poll_one(a, POLLIN, 5000) & POLLIN) &&
	      recv(a, got, sizeof(got), MSG_DONTWAIT) == 5 && memcmp(got, "moved", 5) == 0);
	CHECK(write(a, "back", 4) == 4 && (poll_one(n, POLLIN, 5000) & POLLIN) &&
	      recv(n, got, sizeof(got), MSG_DONTWAIT) == 4 && memcmp(got, "back", 4) == 0);
	close(n);
	close(a);
	close(l);
}

/* "tcp_reflect_tos": an accepted IPv6 connection takes the traffic class of the client's SYN. */
void reflect_traffic_class()
{
	const char *SETTING = "/proc/sys/net/ipv4/tcp_reflect_tos";
	for (int reflect = 0; reflect <= 1; reflect++) {
		CHECK(write_text(SETTING, reflect ? "1" : "0") == 0);
		int l = any_listener(1);
		int c = tcp6_socket(nullptr, 0);
		CHECK(c >= 0 && set_int(c, SOL_IPV6, IPV6_TCLASS, 0xb8) == 0);
		sockaddr_in6 to = inet6_loopback(port6_of(l));
		CHECK(connect(c, &to, sizeof(to)) == 0);
		int a = accept4(l, nullptr, nullptr, 0);
		int tclass = -1;
		unsigned n = sizeof(tclass);
		if (!CHECK(a >= 0 && getsockopt(a, SOL_IPV6, IPV6_TCLASS, &tclass, &n) == 0 &&
			   tclass == (reflect ? 0xb8 : 0)))
			printf("  reflect %d: the accepted socket's traffic class %#x\n", reflect,
			       tclass);
		close(a);
		close(c);
		close(l);
	}
	CHECK(write_text(SETTING, "0") == 0);
}

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	names_over_loopback();
	bad_connects();
	bulk();
	half_close_and_reset();
	dual_stack();
	mapped_connect();
	packet_options();
	fast_open();
	min_hop_count();
	reuseport_listeners();
	reuseport_migration();
	sticky_options_to_children();
	icmp_errors();
	leased_flow_label();
	reset_reflects_flow_label();
	repair_restore();
	reflect_traffic_class();
	time_wait_ack_mark();
	close(nl);
	return check::finish("tcp6");
}
