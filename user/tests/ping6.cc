/*
 * Echo over IPv6 on lo: an echo socket's request to ::1 is answered with
 * the socket's identifier (not the one written) and the same data, a
 * request to :: reaches ::1, and with "echo_ignore_all" on no answer
 * comes; replies to an Echo Reply or a short request are refused. A raw
 * ICMPv6 socket whose filter passes only type 129 sees the reply to its
 * own request and not the request; IPV6_CHECKSUM on a raw socket of
 * protocol 255 writes the checksum at the offset (an odd offset and an
 * offset past the data are refused); a 3000-byte datagram over a raw
 * socket with IPV6_MTU 1280 is fragmented and arrives whole; and an
 * IPV6_MTU_DISCOVER of "do" refuses what mode "want" fragments and leaves
 * a local error on the error queue; a reply carries the packet
 * information and hop limit asked for; an unknown next header draws
 * Parameter Problem; the ICMPv6 settings start at their defaults.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet6_common.h"

namespace
{

const char *const IGNORE_ALL = "/proc/sys/net/ipv6/icmp/echo_ignore_all";
unsigned char buf[4096];

int echo_msg(unsigned char *p, unsigned short id, unsigned short seq, unsigned payload)
{
	auto *e = reinterpret_cast<icmp6_hdr *>(p);
	*e = {128, 0, 0, swap16(id), swap16(seq)};
	for (unsigned i = 0; i < payload; i++)
		p[8 + i] = static_cast<unsigned char>(0x30 + i);
	return int(8 + payload);
}

bool readable(int fd, int ms)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, ms) == 1;
}

unsigned short local_id(int s)
{
	sockaddr_in6 me = {};
	int len = sizeof(me);
	return getsockname(s, &me, &len) == 0 ? swap16(me.port) : 0;
}

void echo_socket()
{
	CHECK(write_text("/proc/sys/net/ipv4/ping_group_range", "0 2147483647") == 0);
	int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	CHECK(s >= 0);
	unsigned char req[72];
	int len = echo_msg(req, 0x7777, 5, 64);
	sockaddr_in6 to = inet6_loopback();
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	unsigned short id = local_id(s);
	CHECK(id != 0);
	CHECK(readable(s, 1000));
	sockaddr_in6 from = {};
	int fl = sizeof(from);
	long n = recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, &from, &fl);
	sockaddr_in6 lo6 = inet6_loopback();
	CHECK(n == len && fl == 28 && from.family == AF_INET6 &&
	      memcmp(from.addr, lo6.addr, 16) == 0);
	if (n == len) {
		auto *e = reinterpret_cast<icmp6_hdr *>(buf);
		CHECK(e->type == 129 && e->code == 0 && e->id == swap16(id) &&
		      e->sequence == swap16(5));
		CHECK(memcmp(buf + 8, req + 8, 64) == 0);
	}
	/* To :: is to ::1. */
	sockaddr_in6 any = {};
	any.family = AF_INET6;
	CHECK(sendto(s, req, len, 0, &any, sizeof(any)) == len);
	CHECK(readable(s, 1000) && recv(s, buf, sizeof(buf), MSG_DONTWAIT) == len && buf[0] == 129);
	/* Refused requests. */
	CHECK(sendto(s, req, 7, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	req[0] = 129;
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	req[0] = 128;
	CHECK(sendto(s, req, len, 0, &to, 24) < 0 && errno == EINVAL);
	sockaddr_in6 mapped = inet6_mapped(LOOPBACK);
	CHECK(sendto(s, req, len, 0, &mapped, sizeof(mapped)) < 0 && errno == EINVAL);
	sockaddr_in6 ll = inet6_addr_of(0xfe80, 0, 1);
	CHECK(sendto(s, req, len, 0, &ll, sizeof(ll)) < 0 && errno == EINVAL);
	/* Ignoring requests: nothing comes back. */
	CHECK(write_text(IGNORE_ALL, "1") == 0);
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	CHECK(!readable(s, 300));
	CHECK(write_text(IGNORE_ALL, "0") == 0);
	/* The socket is listed with its identifier. */
	static char text[4096];
	char want[8];
	snprintf(want, sizeof(want), ":%04X", id);
	CHECK(read_text("/proc/net/icmp6", text, sizeof(text)) > 0 && strstr(text, want));
	close(s);
}

void raw_filter()
{
	int r = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	CHECK(r >= 0);
	unsigned filter[8];
	memset(filter, 0xff, sizeof(filter));
	filter[129 / 32] &= ~(1u << (129 % 32));
	CHECK(setsockopt(r, SOL_ICMPV6, ICMP6_FILTER, filter, sizeof(filter)) == 0);
	unsigned back[8] = {};
	unsigned bl = sizeof(back);
	CHECK(getsockopt(r, SOL_ICMPV6, ICMP6_FILTER, back, &bl) == 0 && bl == 32 &&
	      memcmp(back, filter, 32) == 0);
	/* The kernel computes the checksum of a raw ICMPv6 send (offset 2). */
	unsigned char req[40];
	int len = echo_msg(req, 0x4321, 9, 32);
	sockaddr_in6 to = inet6_loopback();
	CHECK(sendto(r, req, len, 0, &to, sizeof(to)) == len);
	CHECK(readable(r, 1000));
	long n = recv(r, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(n == len && buf[0] == 129 && memcmp(buf + 4, req + 4, unsigned(len) - 4) == 0);
	/* Only the reply: the request itself was filtered. */
	CHECK(!readable(r, 200));
	close(r);
}

void checksum_offset()
{
	int r = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
	int rx = socket(AF_INET6, SOCK_RAW, 253);
	CHECK(r >= 0 && rx >= 0);
	/* Protocol 255 includes its own header until told otherwise. */
	int zero = 0, on = -1;
	unsigned ol = sizeof(on);
	CHECK(getsockopt(r, SOL_RAW, IPV6_HDRINCL, &on, &ol) == 0 && on == 1);
	CHECK(setsockopt(r, SOL_RAW, IPV6_HDRINCL, &zero, 4) == 0);
	int odd = 3, off = 4;
	CHECK(setsockopt(r, SOL_RAW, IPV6_CHECKSUM, &odd, 4) < 0 && errno == EINVAL);
	CHECK(setsockopt(r, SOL_RAW, IPV6_CHECKSUM, &off, 4) == 0);
	/* Protocol 255 may name another next header in the port field. */
	sockaddr_in6 to = inet6_loopback(253);
	unsigned char data[12] = {1, 2, 3, 4, 0, 0, 7, 8, 9, 10, 11, 12};
	CHECK(sendto(r, data, sizeof(data), 0, &to, sizeof(to)) == long(sizeof(data)));
	CHECK(readable(rx, 1000));
	long n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(n == 12 && memcmp(buf, data, 4) == 0 && memcmp(buf + 6, data + 6, 6) == 0);
	if (n == 12) {
		/* The stored sum makes the pseudo-header and data sum to all ones. */
		unsigned sum = 0;
		for (int i = 0; i < 12; i += 2)
			sum += unsigned(buf[i]) << 8 | buf[i + 1];
		sum += 1 + 1;    /* source and destination ::1 */
		sum += 12 + 253; /* length and next header */
		while (sum >> 16)
			sum = (sum & 0xffff) + (sum >> 16);
		CHECK(sum == 0xffff);
	}
	/* An offset whose field passes the data's end is refused at send time. */
	int far = 10;
	CHECK(setsockopt(r, SOL_RAW, IPV6_CHECKSUM, &far, 4) == 0);
	CHECK(sendto(r, data, 11, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	close(r);
	close(rx);
}

void fragmented()
{
	int tx = socket(AF_INET6, SOCK_RAW, 253);
	int rx = socket(AF_INET6, SOCK_RAW, 253);
	CHECK(tx >= 0 && rx >= 0);
	int mtu = 1280;
	CHECK(setsockopt(tx, SOL_IPV6, IPV6_MTU, &mtu, 4) == 0);
	static unsigned char big[3000];
	for (unsigned i = 0; i < sizeof(big); i++)
		big[i] = static_cast<unsigned char>(i * 7);
	sockaddr_in6 to = inet6_loopback();
	CHECK(sendto(tx, big, sizeof(big), 0, &to, sizeof(to)) == long(sizeof(big)));
	CHECK(readable(rx, 1000));
	long n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(n == long(sizeof(big)) && memcmp(buf, big, sizeof(big)) == 0);
	/* Mode "do" refuses what mode "want" fragments. */
	int mode = 2;
	CHECK(setsockopt(tx, SOL_IPV6, IPV6_MTU_DISCOVER, &mode, 4) == 0);
	CHECK(sendto(tx, big, sizeof(big), 0, &to, sizeof(to)) < 0 && errno == EMSGSIZE);
	mode = 1;
	CHECK(setsockopt(tx, SOL_IPV6, IPV6_MTU_DISCOVER, &mode, 4) == 0);
	CHECK(sendto(tx, big, 2000, 0, &to, sizeof(to)) == 2000);
	CHECK(readable(rx, 1000) && recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == 2000);
	close(tx);
	close(rx);
}

/* Receive control messages, the error queue and the path-MTU notice. */
void messages_and_errors()
{
	int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	int one = 1;
	CHECK(setsockopt(s, SOL_IPV6, IPV6_RECVPKTINFO, &one, 4) == 0);
	CHECK(setsockopt(s, SOL_IPV6, IPV6_RECVHOPLIMIT, &one, 4) == 0);
	int hops = 9;
	CHECK(setsockopt(s, SOL_IPV6, IPV6_UNICAST_HOPS, &hops, 4) == 0);
	unsigned char req[16];
	int len = echo_msg(req, 1, 1, 8);
	sockaddr_in6 to = inet6_loopback();
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	CHECK(readable(s, 1000));
	alignas(8) unsigned char control[128];
	iovec iov = {buf, sizeof(buf)};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	CHECK(recvmsg(s, &m, MSG_DONTWAIT) == len);
	bool info = false, limit = false;
	for (cmsghdr *c = CMSG_FIRSTHDR(&m); c;
	     c = reinterpret_cast<unsigned char *>(c) + CMSG_SPACE(c->cmsg_len - sizeof(cmsghdr)) <
			 control + m.msg_controllen
		     ? reinterpret_cast<cmsghdr *>(reinterpret_cast<unsigned char *>(c) +
						   CMSG_SPACE(c->cmsg_len - sizeof(cmsghdr)))
		     : nullptr) {
		if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
			in6_pktinfo pi;
			memcpy(&pi, CMSG_DATA(c), sizeof(pi));
			sockaddr_in6 lo6 = inet6_loopback();
			info = memcmp(pi.addr, lo6.addr, 16) == 0 && pi.ifindex == 1;
		}
		if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
			int v;
			memcpy(&v, CMSG_DATA(c), 4);
			limit = v == 64; /* the reply's, from the route */
		}
	}
	CHECK(info && limit);
	close(s);

	/* A send above the socket's MTU in mode "do": a local error on the queue. */
	int r = socket(AF_INET6, SOCK_RAW, 253);
	int mtu = 1280, mode = 2;
	CHECK(setsockopt(r, SOL_IPV6, IPV6_MTU, &mtu, 4) == 0);
	CHECK(setsockopt(r, SOL_IPV6, IPV6_MTU_DISCOVER, &mode, 4) == 0);
	CHECK(setsockopt(r, SOL_IPV6, IPV6_RECVERR, &one, 4) == 0);
	static unsigned char big[2000];
	CHECK(sendto(r, big, sizeof(big), 0, &to, sizeof(to)) < 0 && errno == EMSGSIZE);
	struct {
		unsigned err;
		unsigned char origin, type, code, pad;
		unsigned info, data;
		sockaddr_in6 offender;
	} ee = {};
	sockaddr_in6 name = {};
	m = {};
	m.msg_name = &name;
	m.msg_namelen = sizeof(name);
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	CHECK(recvmsg(r, &m, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0);
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	CHECK(c && c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR &&
	      c->cmsg_len == CMSG_LEN(sizeof(ee)));
	if (c)
		memcpy(&ee, CMSG_DATA(c), sizeof(ee));
	sockaddr_in6 lo6 = inet6_loopback();
	CHECK(ee.err == EMSGSIZE && ee.origin == 1 && ee.type == 0 && ee.info == 1280);
	CHECK(name.family == AF_INET6 && memcmp(name.addr, lo6.addr, 16) == 0);
	CHECK(recvmsg(r, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno == EAGAIN);
	close(r);

	/* An unknown next header draws Parameter Problem code 1, seen by a raw ICMPv6 socket. */
	int icmp = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	unsigned filter[8];
	memset(filter, 0xff, sizeof(filter));
	filter[0] &= ~(1u << 4);
	CHECK(setsockopt(icmp, SOL_ICMPV6, ICMP6_FILTER, filter, sizeof(filter)) == 0);
	int hdr = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
	unsigned char pkt[48] = {0x60, 0, 0, 0, 0, 8, 200, 64};
	pkt[23] = 1;
	pkt[39] = 1;
	CHECK(sendto(hdr, pkt, sizeof(pkt), 0, &to, sizeof(to)) == long(sizeof(pkt)));
	CHECK(readable(icmp, 1000));
	long n = recv(icmp, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(n == 8 + 48 && buf[0] == 4 && buf[1] == 1 && buf[7] == 6 &&
	      memcmp(buf + 8, pkt, 48) == 0);
	close(hdr);
	close(icmp);
}

/* The ICMPv6 settings start at their defaults. */
void settings()
{
	char text[64];
	CHECK(read_text("/proc/sys/net/ipv6/icmp/ratelimit", text, sizeof(text)) > 0 &&
	      !strcmp(text, "100\n"));
	CHECK(read_text("/proc/sys/net/ipv6/icmp/ratemask", text, sizeof(text)) > 0 &&
	      !strcmp(text, "0-1,3-127\n"));
	CHECK(read_text("/proc/sys/net/ipv6/icmp/echo_ignore_multicast", text, sizeof(text)) > 0 &&
	      !strcmp(text, "0\n"));
	CHECK(write_text("/proc/sys/net/ipv6/icmp/errors_extension_mask", "2") < 0);
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	close(nl);
	echo_socket();
	raw_filter();
	checksum_offset();
	fragmented();
	messages_and_errors();
	settings();
	return check::finish("ping6");
}
