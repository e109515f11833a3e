/*
 * Echo sockets over lo: refused while "ping_group_range" admits nobody;
 * once widened, an echo to 127.0.0.1 is answered with the identifier the
 * kernel chose (not the one the caller wrote), two sockets get different
 * identifiers, bound identifiers conflict, malformed requests are
 * refused, routes of type prohibit and unreachable refuse the send, and
 * /proc/net/icmp lists the socket without its address for an
 * unprivileged reader.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet_common.h"

namespace
{

const char *const RANGE = "/proc/sys/net/ipv4/ping_group_range";
unsigned char buf[512];

int echo_msg(unsigned char *p, unsigned short id, unsigned short seq, unsigned payload)
{
	auto *e = reinterpret_cast<icmp_echo *>(p);
	*e = {8, 0, 0, swap16(id), swap16(seq)};
	for (unsigned i = 0; i < payload; i++)
		p[8 + i] = static_cast<unsigned char>(0xa0 + i);
	return int(8 + payload);
}

unsigned short local_id(int s)
{
	sockaddr_in me = {};
	int len = sizeof(me);
	if (getsockname(s, &me, &len) != 0)
		return 0;
	return swap16(me.port);
}

void closed_by_default()
{
	char text[64];
	CHECK(read_text(RANGE, text, sizeof(text)) > 0 && strcmp(text, "1\t0\n") == 0);
	CHECK(socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP) < 0 && errno == EACCES);
	CHECK(write_text(RANGE, "0 2147483647") == 0);
	CHECK(read_text(RANGE, text, sizeof(text)) > 0 && strcmp(text, "0\t2147483647\n") == 0);
}

void echo()
{
	int a = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	int b = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(a >= 0 && b >= 0);
	unsigned char req[72];
	int len = echo_msg(req, 0x1234, 3, 64);
	sockaddr_in to = inet_addr_of(LOOPBACK);
	CHECK(sendto(a, req, len, 0, &to, sizeof(to)) == len);
	CHECK(sendto(b, req, len, 0, &to, sizeof(to)) == len);
	unsigned short ia = local_id(a), ib = local_id(b);
	CHECK(ia != 0 && ib != 0 && ia != ib);
	sockaddr_in from = {};
	int fl = sizeof(from);
	long n = recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, &from, &fl);
	CHECK(n == len && fl == 16 && from.addr == LOOPBACK);
	if (n == len) {
		auto *e = reinterpret_cast<icmp_echo *>(buf);
		CHECK(e->type == 0 && e->code == 0 && e->id == swap16(ia) &&
		      e->sequence == swap16(3));
		CHECK(memcmp(buf + 8, req + 8, 64) == 0 && inet_checksum(buf, unsigned(n)) == 0);
	}
	n = recv(b, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(n == len && reinterpret_cast<icmp_echo *>(buf)->id == swap16(ib));
	CHECK(recv(a, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == EAGAIN);

	/* Requests only: too short, or of another type. */
	CHECK(sendto(a, req, 7, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	req[0] = 0;
	CHECK(sendto(a, req, len, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	req[0] = 8;
	/* A connected socket sends without a name. */
	CHECK(connect(a, &to, sizeof(to)) == 0);
	CHECK(send(a, req, len, 0) == len);
	CHECK(recv(a, buf, sizeof(buf), MSG_DONTWAIT) == len);

	/* The listing: the identifier as local port; the socket address hidden from others. */
	char text[4096];
	char want[32];
	/* Addresses as the machine reads the network-order word (big-endian here). */
	snprintf(want, sizeof(want), "7F000001:%04X 7F000001:0000 01", unsigned(ia));
	CHECK(read_text("/proc/net/icmp", text, sizeof(text)) > 0 &&
	      strncmp(text, "  sl  local_address rem_address   st", 36) == 0 && strstr(text, want));
	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(65534, 65534, 65534))
			_exit(2);
		char t[4096];
		if (read_text("/proc/net/icmp", t, sizeof(t)) <= 0)
			_exit(3);
		/* The pointer column reads 00000000 on every line. */
		_exit(strstr(t, " 00000000 0") ? 0 : 4);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
	      WEXITSTATUS(status) == 0);
	close(a);
	close(b);
}

void identifiers()
{
	int a = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	int b = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	sockaddr_in at = inet_addr_of(0, 7);
	CHECK(bind(a, &at, sizeof(at)) == 0 && local_id(a) == 7);
	CHECK(bind(b, &at, sizeof(at)) < 0 && errno == EADDRINUSE);
	/* With address reuse on both, the identifier is shared. */
	int c = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP),
	    d = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	int on = 1;
	sockaddr_in at9 = inet_addr_of(0, 9);
	CHECK(setsockopt(c, SOL_SOCKET, 2 /* SO_REUSEADDR */, &on, sizeof(on)) == 0 &&
	      setsockopt(d, SOL_SOCKET, 2, &on, sizeof(on)) == 0);
	CHECK(bind(c, &at9, sizeof(at9)) == 0 && bind(d, &at9, sizeof(at9)) == 0);
	close(c);
	close(d);
	CHECK(bind(a, &at, sizeof(at)) < 0 && errno == EINVAL);
	sockaddr_in far = inet_addr_of(ipv4(10, 9, 9, 9), 8);
	CHECK(bind(b, &far, sizeof(far)) < 0 && errno == EADDRNOTAVAIL);
	unsigned char req[16];
	int len = echo_msg(req, 999, 1, 8);
	sockaddr_in to = inet_addr_of(LOOPBACK);
	CHECK(sendto(a, req, len, 0, &to, sizeof(to)) == len);
	CHECK(recv(a, buf, sizeof(buf), MSG_DONTWAIT) == len &&
	      reinterpret_cast<icmp_echo *>(buf)->id == swap16(7));
	close(a);
	close(b);
}

void route_errors(int nl)
{
	int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	int on = 1;
	CHECK(setsockopt(s, SOL_IP, IP_RECVERR, &on, sizeof(on)) == 0);
	unsigned char req[16];
	int len = echo_msg(req, 1, 1, 8);
	CHECK(typed_route(nl, ipv4(10, 66, 0, 0), 16, 8 /* prohibit */) == 0);
	CHECK(typed_route(nl, ipv4(10, 67, 0, 0), 16, 7 /* unreachable */) == 0);
	sockaddr_in p = inet_addr_of(ipv4(10, 66, 1, 1));
	sockaddr_in u = inet_addr_of(ipv4(10, 67, 1, 1));
	CHECK(sendto(s, req, len, 0, &p, sizeof(p)) < 0 && errno == EACCES);
	CHECK(sendto(s, req, len, 0, &u, sizeof(u)) < 0 && errno == EHOSTUNREACH);
	/* No route at all. */
	sockaddr_in none = inet_addr_of(ipv4(8, 8, 8, 8));
	CHECK(sendto(s, req, len, 0, &none, sizeof(none)) < 0 && errno == ENETUNREACH);
	CHECK(typed_route(nl, ipv4(10, 66, 0, 0), 16, 8, true) == 0);
	CHECK(typed_route(nl, ipv4(10, 67, 0, 0), 16, 7, true) == 0);
	/* An echo that does not fit lo's MTU with its header: refused and queued as an error. */
	static unsigned char big[65535];
	echo_msg(big, 1, 2, sizeof(big) - 8);
	sockaddr_in lo = inet_addr_of(LOOPBACK);
	CHECK(sendto(s, big, sizeof(big), 0, &lo, sizeof(lo)) < 0 && errno == EMSGSIZE);
	alignas(8) unsigned char control[128];
	iovec iov = {buf, sizeof(buf)};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	CHECK(recvmsg(s, &m, MSG_DONTWAIT | 0x2000 /* error queue */) >= 0);
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	CHECK(c && c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR);
	if (c) {
		extended_error ee;
		memcpy(&ee, CMSG_DATA(c), sizeof(ee));
		CHECK(ee.ee_errno == EMSGSIZE && ee.origin == 1 /* local */ && ee.info == 65535);
	}
	close(s);
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	closed_by_default();
	echo();
	identifiers();
	route_errors(nl);
	CHECK(write_text(RANGE, "1 0") == 0);
	close(nl);
	return check::finish("ping_sock");
}
