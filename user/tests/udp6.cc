/*
 * UDP over IPv6: datagrams over ::1 with the sender's name, [::] reaching
 * ::1, a dual-stack socket receiving from 127.0.0.1 (named
 * ::ffff:127.0.0.1, also in its packet information) and sending to and
 * connecting to IPv4 peers through IPv4-mapped addresses, which an
 * IPv6-only socket may not; a corked send of three parts as one
 * datagram; bind conflicts between the families; the send errors;
 * datagrams built by hand through a raw socket: a zero checksum (dropped
 * unless the socket allows it, and never answered on a closed port), a
 * length of 0, a bad checksum, and an IPv4-mapped source (never
 * delivered); and /proc/net/udp6. Sends cut by a segment size (the
 * option or a control message, with the limits), or handed to lo whole
 * for a reader that takes trains (cut on the way out when lo's UDP
 * segmentation is off); counting in the Udp6
 * rows of snmp6, not in IPv4's; a connected socket told by port
 * unreachable (ECONNREFUSED); an ICMPv6 error no socket sent counted in
 * Icmp6InErrors; flow labels sent only while the socket leases them; a
 * Packet Too Big about a connected socket's datagram lowers the MTU it
 * reports and queues EMSGSIZE (mode "do"), nothing for a socket that
 * ignores path MTU, and a tunnel socket's error goes to its tunnel alone.
 * Data in pages: corked, large, zero-copy and spliced sends. Transmit
 * time stamps numbered per datagram, or by the send's own key. Control
 * messages by family: an IPv4 datagram on a dual-stack socket gets no
 * hop limit, an IPv6 one no IPv4 messages. Destination options, sticky
 * and per send, on the wire and at the receiver.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet6_common.h"

namespace
{

constexpr int LEVEL_UDP = 17, UDP_OPT_CORK = 1, UDP_NO_CHECK6_TX = 101, UDP_NO_CHECK6_RX = 102,
	      UDP_SEGMENT = 103, UDP_GRO = 104;
constexpr int MSG_MORE = 0x8000;

int set_int(int s, int level, int name, int v)
{
	return setsockopt(s, level, name, &v, sizeof(v));
}

unsigned short port6_of(int s)
{
	sockaddr_in6 me = {};
	int len = sizeof(me);
	return getsockname(s, &me, &len) == 0 ? swap16(me.port) : 0;
}

/* An IPv6 UDP socket bound to addr (IPv6-only when v6only is 1, the default when -1). */
int udp6_bound(const sockaddr_in6 &addr, int v6only = -1)
{
	int s = socket(AF_INET6, SOCK_DGRAM, 0);
	if (s < 0)
		return -1;
	if (v6only >= 0 && set_int(s, SOL_IPV6, IPV6_V6ONLY, v6only) != 0)
		return -1;
	if (bind(s, &addr, sizeof(addr)) != 0) {
		close(s);
		return -1;
	}
	return s;
}

sockaddr_in6 any6(unsigned short port = 0)
{
	sockaddr_in6 a = {};
	a.family = AF_INET6;
	a.port = swap16(port);
	return a;
}

bool readable(int s, int ms)
{
	pollfd p = {s, POLLIN, 0};
	return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

bool same_addr(const sockaddr_in6 &a, const sockaddr_in6 &b)
{
	return a.family == AF_INET6 && memcmp(a.addr, b.addr, 16) == 0;
}

void over_loopback()
{
	int r = udp6_bound(inet6_loopback());
	int s = udp6_bound(inet6_loopback());
	CHECK(r >= 0 && s >= 0);
	sockaddr_in6 to = inet6_loopback(port6_of(r));
	CHECK(sendto(s, "hello", 5, 0, &to, sizeof(to)) == 5);
	char buf[64];
	sockaddr_in6 from = {};
	int fl = sizeof(from);
	CHECK(recvfrom(r, buf, sizeof(buf), 0, &from, &fl) == 5 && memcmp(buf, "hello", 5) == 0);
	CHECK(fl == int(sizeof(from)) && same_addr(from, inet6_loopback()) &&
	      swap16(from.port) == port6_of(s));
	/* [::] names this host. */
	sockaddr_in6 any = any6(port6_of(r));
	CHECK(sendto(s, "any", 3, 0, &any, sizeof(any)) == 3);
	CHECK(readable(r, 1000) && recv(r, buf, sizeof(buf), 0) == 3);
	/* Connected: send() without a name, and the peer's name. */
	CHECK(connect(s, &to, sizeof(to)) == 0);
	CHECK(send(s, "conn", 4, 0) == 4);
	CHECK(readable(r, 1000) && recv(r, buf, sizeof(buf), 0) == 4 && !memcmp(buf, "conn", 4));
	sockaddr_in6 peer = {};
	int pl = sizeof(peer);
	CHECK(getpeername(s, &peer, &pl) == 0 && same_addr(peer, inet6_loopback()) &&
	      peer.port == to.port);
	/* Three corked parts leave as one datagram. */
	CHECK(send(s, "one-", 4, MSG_MORE) == 4 && send(s, "two-", 4, MSG_MORE) == 4);
	CHECK(!readable(r, 50));
	CHECK(send(s, "three", 5, 0) == 5);
	CHECK(readable(r, 1000) && recv(r, buf, sizeof(buf), 0) == 13 &&
	      !memcmp(buf, "one-two-three", 13));
	/* The same with the cork option, pushed by clearing it. */
	CHECK(set_int(s, LEVEL_UDP, UDP_OPT_CORK, 1) == 0);
	CHECK(send(s, "ab", 2, 0) == 2 && send(s, "cd", 2, 0) == 2);
	CHECK(!readable(r, 50));
	CHECK(set_int(s, LEVEL_UDP, UDP_OPT_CORK, 0) == 0);
	CHECK(readable(r, 1000) && recv(r, buf, sizeof(buf), 0) == 4 && !memcmp(buf, "abcd", 4));
	/* A large datagram arrives whole (fragmented on lo's path, reassembled). */
	static unsigned char big[20000], back[20000];
	for (unsigned i = 0; i < sizeof(big); i++)
		big[i] = static_cast<unsigned char>(i * 7);
	CHECK(send(s, big, sizeof(big), 0) == long(sizeof(big)));
	CHECK(readable(r, 1000) && recv(r, back, sizeof(back), 0) == long(sizeof(back)) &&
	      !memcmp(big, back, sizeof(big)));
	close(s);
	close(r);
}

/* Both ends connected: each datagram reaches its socket, a third party's does not. */
void both_connected()
{
	int r = udp6_bound(inet6_loopback()), s = udp6_bound(inet6_loopback());
	CHECK(r >= 0 && s >= 0);
	sockaddr_in6 to_r = inet6_loopback(port6_of(r)), to_s = inet6_loopback(port6_of(s));
	CHECK(connect(r, &to_s, sizeof(to_s)) == 0 && connect(s, &to_r, sizeof(to_r)) == 0);
	char buf[16];
	for (int i = 0; i < 3; i++) {
		CHECK(send(s, "pair", 4, 0) == 4);
		CHECK(readable(r, 1000) && recv(r, buf, sizeof(buf), 0) == 4 &&
		      !memcmp(buf, "pair", 4));
		CHECK(send(r, "back", 4, 0) == 4);
		CHECK(readable(s, 1000) && recv(s, buf, sizeof(buf), 0) == 4);
	}
	int stranger = udp6_bound(inet6_loopback());
	CHECK(sendto(stranger, "no", 2, 0, &to_r, sizeof(to_r)) == 2);
	CHECK(!readable(r, 50));
	close(stranger);
	close(s);
	close(r);
	/* A connected socket hears of the closed port through ICMPv6's port unreachable. */
	int c = udp6_bound(inet6_loopback());
	int closed = udp6_bound(inet6_loopback());
	sockaddr_in6 gone = inet6_loopback(port6_of(closed));
	close(closed);
	CHECK(c >= 0 && connect(c, &gone, sizeof(gone)) == 0);
	CHECK(send(c, "lost", 4, 0) == 4);
	(void)readable(c, 200);
	CHECK(recv(c, buf, sizeof(buf), 0x40) < 0 && errno == ECONNREFUSED);
	close(c);
}

void send_errors()
{
	int s = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	sockaddr_in6 to = inet6_loopback(9);
	CHECK(sendto(s, "x", 1, 0, &to, 20) < 0 && errno == EINVAL);
	sockaddr_in6 zero = inet6_loopback(0);
	CHECK(sendto(s, "x", 1, 0, &zero, sizeof(zero)) < 0 && errno == EINVAL);
	sockaddr_in6 other = to;
	other.family = 1;
	CHECK(sendto(s, "x", 1, 0, &other, sizeof(other)) < 0 && errno == EINVAL);
	CHECK(send(s, "x", 1, 0) < 0 && errno == EDESTADDRREQ);
	/* A link-local destination needs a device. */
	sockaddr_in6 ll = inet6_addr_of(0xfe80, 0, 1, 9);
	CHECK(sendto(s, "x", 1, 0, &ll, sizeof(ll)) < 0);
	close(s);
	/* An IPv6-only socket reaches no IPv4 peer, by name or by connect. */
	s = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK(set_int(s, SOL_IPV6, IPV6_V6ONLY, 1) == 0);
	sockaddr_in6 m = inet6_mapped(swap32(LOOPBACK));
	m.port = swap16(9);
	CHECK(sendto(s, "x", 1, 0, &m, sizeof(m)) < 0 && errno == ENETUNREACH);
	CHECK(connect(s, &m, sizeof(m)) < 0 && errno == ENETUNREACH);
	sockaddr_in v4 = inet_addr_of(LOOPBACK, 9);
	CHECK(connect(s, &v4, sizeof(v4)) < 0 && errno == EAFNOSUPPORT);
	close(s);
}

void dual_stack()
{
	/* A dual-stack socket on [::] hears an IPv4 sender on 127.0.0.1. */
	int r = udp6_bound(any6(), 0);
	CHECK(r >= 0 && set_int(r, SOL_IPV6, IPV6_RECVPKTINFO, 1) == 0);
	unsigned short rp = port6_of(r);
	int s4 = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in to4 = inet_addr_of(LOOPBACK, rp);
	CHECK(sendto(s4, "v4", 2, 0, &to4, sizeof(to4)) == 2);
	char buf[64];
	sockaddr_in6 from = {};
	alignas(8) unsigned char control[128];
	iovec iov = {buf, sizeof(buf)};
	msghdr msg = {};
	msg.msg_name = &from;
	msg.msg_namelen = sizeof(from);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	CHECK(readable(r, 1000) && recvmsg(r, &msg, 0) == 2 && !memcmp(buf, "v4", 2));
	sockaddr_in6 mapped = inet6_mapped(swap32(LOOPBACK));
	CHECK(same_addr(from, mapped));
	sockaddr_in me4 = {};
	int ml = sizeof(me4);
	CHECK(getsockname(s4, &me4, &ml) == 0 && from.port == me4.port);
	bool info = false;
	for (unsigned off = 0; off + sizeof(cmsghdr) <= msg.msg_controllen;) {
		auto *c = reinterpret_cast<cmsghdr *>(control + off);
		if (c->cmsg_len < sizeof(cmsghdr))
			break;
		if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
			in6_pktinfo pi;
			memcpy(&pi, CMSG_DATA(c), sizeof(pi));
			info = memcmp(pi.addr, mapped.addr, 16) == 0;
		}
		off += CMSG_ALIGN(c->cmsg_len);
	}
	CHECK(info);
	/* Through an IPv4-mapped destination the dual-stack socket sends over IPv4. */
	int r4 = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in at = inet_addr_of(LOOPBACK);
	CHECK(bind(r4, &at, sizeof(at)) == 0);
	ml = sizeof(me4);
	CHECK(getsockname(r4, &me4, &ml) == 0);
	sockaddr_in6 dest = inet6_mapped(swap32(LOOPBACK));
	dest.port = me4.port;
	int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK(sendto(s6, "mapped", 6, 0, &dest, sizeof(dest)) == 6);
	sockaddr_in src4 = {};
	int sl = sizeof(src4);
	CHECK(readable(r4, 1000) && recvfrom(r4, buf, sizeof(buf), 0, &src4, &sl) == 6 &&
	      src4.addr == LOOPBACK && swap16(src4.port) == port6_of(s6));
	/* And connected to it: both names are IPv4-mapped. */
	CHECK(connect(s6, &dest, sizeof(dest)) == 0);
	CHECK(send(s6, "c", 1, 0) == 1 && readable(r4, 1000) && recv(r4, buf, sizeof(buf), 0) == 1);
	sockaddr_in6 peer = {}, self = {};
	int pl = sizeof(peer), el = sizeof(self);
	CHECK(getpeername(s6, &peer, &pl) == 0 && same_addr(peer, mapped) && peer.port == me4.port);
	CHECK(getsockname(s6, &self, &el) == 0 && same_addr(self, mapped));
	close(s6);
	close(r4);
	close(s4);
	close(r);
}

/* Receives one datagram on r with its control messages into control: the bytes, or -1. */
long receive_with_control(int r, unsigned char *control, unsigned size, unsigned *control_len)
{
	char buf[64];
	iovec iov = {buf, sizeof(buf)};
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = size;
	long n = readable(r, 1000) ? recvmsg(r, &msg, 0) : -1;
	*control_len = n >= 0 ? unsigned(msg.msg_controllen) : 0;
	return n;
}

/* The data of the first control message of (level, type) among len bytes, or none. */
const unsigned char *control_data(unsigned char *control, unsigned len, int level, int type,
				  unsigned *data_len)
{
	for (unsigned off = 0; off + sizeof(cmsghdr) <= len;) {
		auto *c = reinterpret_cast<cmsghdr *>(control + off);
		if (c->cmsg_len < sizeof(cmsghdr))
			break;
		if (c->cmsg_level == level && c->cmsg_type == type) {
			*data_len = unsigned(c->cmsg_len - sizeof(cmsghdr));
			return CMSG_DATA(c);
		}
		off += CMSG_ALIGN(c->cmsg_len);
	}
	return nullptr;
}

/*
 * Destination options on UDP: set sticky on one socket and given with one
 * send on another, each reaches the receiver as an IPV6_DSTOPTS message
 * with the bytes given, and the frame on lo carries the header (next
 * header 60 after the fixed header, naming UDP).
 */
void sent_dstopts()
{
	int r = udp6_bound(inet6_loopback());
	int a = udp6_bound(inet6_loopback()), b = udp6_bound(inet6_loopback());
	CHECK(r >= 0 && a >= 0 && b >= 0 && set_int(r, SOL_IPV6, IPV6_RECVDSTOPTS, 1) == 0);
	sockaddr_in6 to = inet6_loopback(port6_of(r));
	const unsigned char sticky[8] = {0, 0, 0x1e, 4, 0x01, 0x02, 0x03, 0x04};
	const unsigned char once[8] = {0, 0, 0x1e, 4, 0xf1, 0xf2, 0xf3, 0xf4};
	CHECK(setsockopt(a, SOL_IPV6, IPV6_DSTOPTS, sticky, sizeof(sticky)) == 0);
	for (int per_send = 0; per_send < 2; per_send++) {
		const unsigned char *hdr = per_send ? once : sticky;
		int cap = lo_ipv6_capture();
		long sent = per_send ? send_with_cmsg(b, &to, IPV6_DSTOPTS, once, 8)
				     : sendto(a, "x", 1, 0, &to, sizeof(to));
		alignas(8) unsigned char control[128];
		unsigned clen = 0, dlen = 0;
		long got = receive_with_control(r, control, sizeof(control), &clen);
		const unsigned char *d = control_data(control, clen, SOL_IPV6, IPV6_DSTOPTS, &dlen);
		unsigned char p[128];
		long n = cap >= 0 ? captured_ipv6(cap, 60, p, sizeof(p)) : -1;
		if (cap >= 0)
			close(cap);
		if (!CHECK(sent == 1 && got == 1 && d && dlen == 8 && d[0] == 17 &&
			   !memcmp(d + 1, hdr + 1, 7)))
			printf("  %s options: sent %ld, got %ld, control %u bytes\n",
			       per_send ? "per-send" : "sticky", sent, got, clen);
		CHECK(n == 40 + 8 + 8 + 1 && p[40] == 17 && !memcmp(p + 41, hdr + 1, 7));
	}
	close(b);
	close(a);
	close(r);
}

/*
 * A dual-stack socket gives an IPv4 datagram only the IPv6 packet
 * information and the IPv4 messages it asked for: with only
 * IPV6_RECVHOPLIMIT on, none at all; an IPv6 datagram never gets IPv4
 * messages (however asked).
 */
void control_message_families()
{
	constexpr int IP_RECVOPTS = 6, IP_PKTINFO = 8, IP_RECVTTL = 12;
	int r = udp6_bound(any6(), 0);
	CHECK(r >= 0 && set_int(r, SOL_IPV6, IPV6_RECVHOPLIMIT, 1) == 0);
	int s4 = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in to4 = inet_addr_of(LOOPBACK, port6_of(r));
	alignas(8) unsigned char control[256];
	unsigned clen = 1;
	CHECK(sendto(s4, "v4", 2, 0, &to4, sizeof(to4)) == 2);
	CHECK(receive_with_control(r, control, sizeof(control), &clen) == 2 && clen == 0);
	/* IPv4 messages asked for too: IPv4 datagrams have them, IPv6 ones not. */
	CHECK(set_int(r, SOL_IP, IP_RECVOPTS, 1) == 0 && set_int(r, SOL_IP, IP_PKTINFO, 1) == 0 &&
	      set_int(r, SOL_IP, IP_RECVTTL, 1) == 0);
	unsigned dlen = 0;
	CHECK(sendto(s4, "v4", 2, 0, &to4, sizeof(to4)) == 2);
	CHECK(receive_with_control(r, control, sizeof(control), &clen) == 2 &&
	      control_data(control, clen, SOL_IP, IP_TTL, &dlen) && dlen == 4 &&
	      !control_data(control, clen, SOL_IPV6, IPV6_HOPLIMIT, &dlen));
	CHECK(set_int(r, SOL_IPV6, IPV6_RECVHOPLIMIT, 0) == 0);
	int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
	sockaddr_in6 to6 = inet6_loopback(port6_of(r));
	CHECK(sendto(s6, "v6", 2, 0, &to6, sizeof(to6)) == 2);
	if (!CHECK(receive_with_control(r, control, sizeof(control), &clen) == 2 && clen == 0))
		printf("  an IPv6 datagram came with %u bytes of control messages\n", clen);
	close(s6);
	close(s4);
	close(r);
}

void bind_conflicts()
{
	/* A dual-stack [::]:P holds IPv4's P; an IPv6-only one leaves it free. */
	int d = udp6_bound(any6(), 0);
	CHECK(d >= 0);
	unsigned short p = port6_of(d);
	int s4 = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in at = inet_addr_of(LOOPBACK, p);
	CHECK(bind(s4, &at, sizeof(at)) < 0 && errno == EADDRINUSE);
	close(s4);
	close(d);
	int o = udp6_bound(any6(), 1);
	CHECK(o >= 0);
	p = port6_of(o);
	s4 = socket(AF_INET, SOCK_DGRAM, 0);
	at = inet_addr_of(LOOPBACK, p);
	CHECK(bind(s4, &at, sizeof(at)) == 0);
	/* Two IPv6 sockets on [::]:P meet. */
	int o2 = socket(AF_INET6, SOCK_DGRAM, 0);
	sockaddr_in6 same = any6(p);
	CHECK(bind(o2, &same, sizeof(same)) < 0 && errno == EADDRINUSE);
	close(o2);
	close(s4);
	close(o);
}

unsigned sum16(const unsigned char *p, unsigned len, unsigned sum)
{
	for (unsigned i = 0; i + 1 < len; i += 2)
		sum += unsigned(p[i]) << 8 | p[i + 1];
	if (len & 1)
		sum += unsigned(p[len - 1]) << 8;
	return sum;
}

/* A datagram to ::1:port from src:1000, its UDP header written by hand, sent through a raw
 * socket of protocol 255. check: 1 computed, else the value given. */
bool send_crafted(const unsigned char *src, unsigned short port, unsigned short ulen_field,
		  bool compute, unsigned short check)
{
	unsigned char pkt[40 + 8 + 4] = {0x60, 0, 0, 0, 0, 12, 17, 64};
	memcpy(pkt + 8, src, 16);
	pkt[39] = 1;
	unsigned char *u = pkt + 40;
	u[0] = 1000 >> 8;
	u[1] = 1000 & 0xff;
	u[2] = port >> 8;
	u[3] = port & 0xff;
	u[4] = ulen_field >> 8;
	u[5] = ulen_field & 0xff;
	memcpy(u + 8, "data", 4);
	if (compute) {
		unsigned sum = sum16(pkt + 8, 32, 0) + 12 + 17;
		sum = sum16(u, 12, sum);
		while (sum >> 16)
			sum = (sum & 0xffff) + (sum >> 16);
		check = static_cast<unsigned short>(~sum);
		if (!check)
			check = 0xffff;
	}
	u[6] = check >> 8;
	u[7] = check & 0xff;
	int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
	sockaddr_in6 to = inet6_loopback();
	bool ok =
	    raw >= 0 && sendto(raw, pkt, sizeof(pkt), 0, &to, sizeof(to)) == long(sizeof(pkt));
	close(raw);
	return ok;
}

void crafted_datagrams()
{
	int r = udp6_bound(inet6_loopback());
	CHECK(r >= 0);
	unsigned short p = port6_of(r);
	sockaddr_in6 one = inet6_loopback();
	char buf[16];
	/* A good one arrives: the fixture itself is right. */
	CHECK(send_crafted(one.addr, p, 12, true, 0));
	CHECK(readable(r, 1000) && recv(r, buf, sizeof(buf), 0) == 4 && !memcmp(buf, "data", 4));
	/* A bad checksum, a length of 0 and a zero checksum are not. */
	CHECK(send_crafted(one.addr, p, 12, false, 0x1234));
	CHECK(!readable(r, 50));
	CHECK(send_crafted(one.addr, p, 0, true, 0));
	CHECK(!readable(r, 50));
	CHECK(send_crafted(one.addr, p, 12, false, 0));
	CHECK(!readable(r, 50));
	/* With UDP_NO_CHECK6_RX a zero checksum is taken. */
	CHECK(set_int(r, LEVEL_UDP, UDP_NO_CHECK6_RX, 1) == 0);
	CHECK(send_crafted(one.addr, p, 12, false, 0));
	CHECK(readable(r, 1000) && recv(r, buf, sizeof(buf), 0) == 4);
	close(r);
	/* A closed port: a good datagram draws port unreachable, a zero checksum nothing. */
	int icmp = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	CHECK(icmp >= 0);
	unsigned filter[8];
	memset(filter, 0xff, sizeof(filter));
	filter[0] &= ~(1u << 1);
	CHECK(setsockopt(icmp, SOL_ICMPV6, ICMP6_FILTER, filter, sizeof(filter)) == 0);
	unsigned char err[128];
	CHECK(send_crafted(one.addr, p, 12, true, 0));
	CHECK(readable(icmp, 1000) && recv(icmp, err, sizeof(err), 0) >= 8 && err[0] == 1 &&
	      err[1] == 4);
	CHECK(send_crafted(one.addr, p, 12, false, 0));
	CHECK(!readable(icmp, 100));
	close(icmp);
	/* An IPv4-mapped source never reaches an IPv6 socket, dual-stack or not. */
	r = udp6_bound(any6(), 0);
	p = port6_of(r);
	sockaddr_in6 m = inet6_mapped(swap32(LOOPBACK));
	CHECK(send_crafted(m.addr, p, 12, true, 0));
	CHECK(!readable(r, 100));
	close(r);
}

/* The lengths of the datagrams waiting on s (at most max), their number. */
int drain(int s, long *lens, int max)
{
	static unsigned char in[65600];
	int n = 0;
	while (readable(s, n ? 50 : 1000)) {
		long got = recv(s, in, sizeof(in), 0);
		if (got < 0)
			break;
		if (n < max)
			lens[n] = got;
		n++;
	}
	return n;
}

void segments_and_counters()
{
	int r = udp6_bound(inet6_loopback()), s = udp6_bound(inet6_loopback());
	CHECK(r >= 0 && s >= 0);
	sockaddr_in6 to = inet6_loopback(port6_of(r));
	static unsigned char out[13000];
	for (unsigned i = 0; i < sizeof(out); i++)
		out[i] = static_cast<unsigned char>(i * 7);
	long in6 = snmp6_counter("Udp6InDatagrams"), out6 = snmp6_counter("Udp6OutDatagrams");
	long in4 = snmp_counter("Udp", "InDatagrams"), out4 = snmp_counter("Udp", "OutDatagrams");
	CHECK(in6 >= 0 && out6 >= 0 && in4 >= 0 && out4 >= 0);
	/* One send of 3500 bytes with a segment size of 1000: four datagrams. */
	CHECK(set_int(s, LEVEL_UDP, UDP_SEGMENT, 1000) == 0);
	CHECK(sendto(s, out, 3500, 0, &to, sizeof(to)) == 3500);
	long lens[8] = {};
	int n = drain(r, lens, 8);
	CHECK(n == 4 && lens[0] == 1000 && lens[1] == 1000 && lens[2] == 1000 && lens[3] == 500);
	/* Counted in the Udp6 rows (one send, four received), IPv4's rows untouched. */
	CHECK(snmp6_counter("Udp6InDatagrams") - in6 == 4);
	CHECK(snmp6_counter("Udp6OutDatagrams") - out6 == 1);
	CHECK(snmp_counter("Udp", "InDatagrams") == in4);
	CHECK(snmp_counter("Udp", "OutDatagrams") == out4);
	/* The bytes of each segment are the send's, in order. */
	unsigned char got[1000];
	CHECK(sendto(s, out + 1, 2000, 0, &to, sizeof(to)) == 2000);
	CHECK(readable(r, 1000) && recv(r, got, sizeof(got), 0) == 1000 &&
	      !memcmp(got, out + 1, 1000));
	CHECK(readable(r, 1000) && recv(r, got, sizeof(got), 0) == 1000 &&
	      !memcmp(got, out + 1001, 1000));
	/* lo takes the train whole: a reader that takes trains gets it in one read, with its
	 * segment size; without lo's UDP segmentation the transmit path cuts it, and even that
	 * reader gets plain datagrams. (A socket of its own: taking trains turns on the tunnel
	 * hooks while it lives, which changes how ICMPv6 errors are counted below.) */
	int g = udp6_bound(inet6_loopback());
	sockaddr_in6 to_g = inet6_loopback(port6_of(g));
	static unsigned char train[4000];
	int train_seg = 0;
	CHECK(g >= 0 && set_int(g, LEVEL_UDP, UDP_GRO, 1) == 0);
	CHECK(sendto(s, out, 3500, 0, &to_g, sizeof(to_g)) == 3500);
	CHECK(readable(g, 1000) && read_train(g, train, sizeof(train), &train_seg) == 3500 &&
	      train_seg == 1000 && !memcmp(train, out, 3500));
	CHECK(drain(g, lens, 8) == 0);
	CHECK(set_lo_feature(33, false) == 0);
	CHECK(sendto(s, out, 3500, 0, &to_g, sizeof(to_g)) == 3500);
	n = drain(g, lens, 8);
	CHECK(n == 4 && lens[0] == 1000 && lens[1] == 1000 && lens[2] == 1000 && lens[3] == 500);
	CHECK(set_lo_feature(33, true) == 0);
	close(g);
	/* More than 128 segments, or segments without checksums, are refused. */
	CHECK(set_int(s, LEVEL_UDP, UDP_SEGMENT, 100) == 0);
	CHECK(sendto(s, out, 12900, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	CHECK(sendto(s, out, 12800, 0, &to, sizeof(to)) == 12800);
	CHECK(drain(r, lens, 8) == 128);
	CHECK(set_int(s, LEVEL_UDP, UDP_NO_CHECK6_TX, 1) == 0);
	CHECK(sendto(s, out, 300, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	CHECK(set_int(s, LEVEL_UDP, UDP_NO_CHECK6_TX, 0) == 0);
	CHECK(set_int(s, LEVEL_UDP, UDP_SEGMENT, 0) == 0);
	/* The segment size of one call, as a control message of level 17. */
	alignas(4) unsigned char control[CMSG_SPACE(4)] = {};
	auto *c = reinterpret_cast<cmsghdr *>(control);
	c->cmsg_level = LEVEL_UDP;
	c->cmsg_type = UDP_SEGMENT;
	c->cmsg_len = CMSG_LEN(2);
	unsigned short seg = 600;
	memcpy(CMSG_DATA(c), &seg, 2);
	iovec iov = {out, 1500};
	msghdr m = {};
	m.msg_name = &to;
	m.msg_namelen = sizeof(to);
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = CMSG_SPACE(2);
	CHECK(sendmsg(s, &m, 0) == 1500);
	n = drain(r, lens, 8);
	CHECK(n == 3 && lens[0] == 600 && lens[1] == 600 && lens[2] == 300);
	/* A closed port: Udp6NoPorts, and a connected sender learns ECONNREFUSED. */
	int gone = udp6_bound(inet6_loopback());
	unsigned short gp = port6_of(gone);
	close(gone);
	long noports = snmp6_counter("Udp6NoPorts");
	sockaddr_in6 closed = inet6_loopback(gp);
	CHECK(connect(s, &closed, sizeof(closed)) == 0);
	CHECK(send(s, "x", 1, 0) == 1);
	pollfd pe = {s, POLLIN, 0};
	CHECK(poll(&pe, 1, 1000) == 1 && recv(s, got, sizeof(got), 0) < 0 && errno == ECONNREFUSED);
	CHECK(snmp6_counter("Udp6NoPorts") - noports == 1);
	/* An ICMPv6 error quoting a datagram no socket here sent: Icmp6InErrors. */
	long inerr = snmp6_counter("Icmp6InErrors");
	CHECK(send_icmp6_error(1, 4, 17, gp, port6_of(r)));
	CHECK(!readable(r, 50));
	CHECK(snmp6_counter("Icmp6InErrors") - inerr == 1);
	close(r);
	close(s);
}

/* The flow information the last datagram on r carried (its IPV6_FLOWINFO message), or 0. */
unsigned received_flowinfo(int r)
{
	char buf[16];
	alignas(8) unsigned char control[128];
	iovec iov = {buf, sizeof(buf)};
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	if (!readable(r, 1000) || recvmsg(r, &msg, 0) < 0)
		return 0;
	for (unsigned off = 0; off + sizeof(cmsghdr) <= msg.msg_controllen;) {
		auto *c = reinterpret_cast<cmsghdr *>(control + off);
		if (c->cmsg_len < sizeof(cmsghdr))
			break;
		unsigned v;
		if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_FLOWINFO) {
			memcpy(&v, CMSG_DATA(c), sizeof(v));
			return v;
		}
		off += CMSG_ALIGN(c->cmsg_len);
	}
	return 0;
}

void leased_flow_labels()
{
	int r = udp6_bound(inet6_loopback()), s = udp6_bound(inet6_loopback());
	CHECK(r >= 0 && s >= 0 && set_int(r, SOL_IPV6, IPV6_FLOWINFO, 1) == 0);
	CHECK(set_int(s, SOL_IPV6, IPV6_FLOWINFO_SEND, 1) == 0);
	sockaddr_in6 to = inet6_loopback(port6_of(r));
	to.flowinfo = 0x5a5a5; /* network order on this big-endian console */
	/* Labels are checked while some lease in the namespace is exclusive (as this one is). */
	constexpr unsigned char EXCLUSIVE = 1;
	CHECK(flowlabel_lease(s, 0x5a5a5, false, EXCLUSIVE) == 0);
	CHECK(sendto(s, "x", 1, 0, &to, sizeof(to)) == 1);
	CHECK(received_flowinfo(r) == 0x5a5a5);
	/* Another socket may not send it without a lease of its own. */
	int o = udp6_bound(inet6_loopback());
	CHECK(o >= 0 && set_int(o, SOL_IPV6, IPV6_FLOWINFO_SEND, 1) == 0);
	CHECK(sendto(o, "x", 1, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	/* Given back, it is refused while the exclusive lease lingers. */
	CHECK(flowlabel_lease(s, 0x5a5a5, true) == 0);
	CHECK(sendto(s, "x", 1, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	close(o);
	close(r);
	close(s);
}

void proc_udp6()
{
	int r = udp6_bound(inet6_loopback());
	unsigned short p = port6_of(r);
	static char text[8192];
	CHECK(read_text("/proc/net/udp6", text, sizeof(text)) > 0);
	CHECK(!strncmp(text, "  sl  local_address                         remote_address", 58));
	char want[64];
	snprintf(want, sizeof(want), "00000000000000000000000000000001:%04X", p);
	CHECK(strstr(text, want) != nullptr);
	/* IPv4 sockets are not listed there. */
	int s4 = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in at = inet_addr_of(LOOPBACK);
	CHECK(bind(s4, &at, sizeof(at)) == 0);
	sockaddr_in me = {};
	int ml = sizeof(me);
	CHECK(getsockname(s4, &me, &ml) == 0);
	CHECK(read_text("/proc/net/udp6", text, sizeof(text)) > 0);
	snprintf(want, sizeof(want), ":%04X 000", swap16(me.port));
	CHECK(strstr(text, want) == nullptr);
	close(s4);
	close(r);
}

/* The extended error queued on s, or errno 0 when none is. */
extended_error error_of(int s)
{
	char buf[64];
	sockaddr_in6 name = {};
	error_queue_entry e = read_error_queue(s, buf, sizeof(buf), &name, sizeof(name));
	return e.n >= 0 && e.level == SOL_IPV6 && e.type == IPV6_RECVERR ? e.ee : extended_error{};
}

/*
 * Packet Too Big (MTU 1300) about datagrams of connected sockets to an
 * address made for the test on lo (the learnt MTU goes with it when it is
 * removed): per path-MTU mode, and for a tunnel socket.
 */
void packet_too_big()
{
	struct {
		unsigned char addr[16];
		unsigned plen;
		int index;
	} a = {{0x20, 0x01, 0x0d, 0xb8, 0, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 1};
	int icmp = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	if (!CHECK(icmp >= 0 && ioctl(icmp, 0x8916 /* SIOCSIFADDR */, &a) == 0))
		return;
	sockaddr_in6 peer = inet6_loopback();
	memcpy(peer.addr, a.addr, 16);
	/* The new address is tentative until its duplicate check (none on lo) has run. */
	int r = -1;
	for (int tries = 0; r < 0 && tries < 100; tries++) {
		r = udp6_bound(peer);
		if (r < 0)
			(void)poll(nullptr, 0, 10);
	}
	if (!CHECK(r >= 0)) {
		(void)ioctl(icmp, 0x8936 /* SIOCDIFADDR */, &a);
		close(icmp);
		return;
	}
	peer.port = swap16(port6_of(r));
	/* A raw socket's port field names its protocol: 0 keeps the socket's own. */
	sockaddr_in6 icmp_to = peer;
	icmp_to.port = 0;
	struct {
		const char *name;
		int mode;   /* IPV6_MTU_DISCOVER */
		bool encap; /* a tunnel socket */
		bool error; /* EMSGSIZE queued */
	} cases[] = {
	    {"do", 2, false, true},    {"want", 1, false, true},   {"interface", 4, false, false},
	    {"omit", 5, false, false}, {"tunnel", 2, true, false},
	};
	for (const auto &c : cases) {
		int s = socket(AF_INET6, SOCK_DGRAM, 0);
		int one = 1;
		CHECK(setsockopt(s, SOL_IPV6, IPV6_MTU_DISCOVER, &c.mode, 4) == 0);
		CHECK(setsockopt(s, SOL_IPV6, IPV6_RECVERR, &one, 4) == 0);
		if (c.encap)
			CHECK(set_int(s, LEVEL_UDP, 100 /* UDP_ENCAP */, 3) == 0);
		CHECK(connect(s, &peer, sizeof(peer)) == 0);
		sockaddr_in6 me = {};
		int mlen = sizeof(me);
		CHECK(getsockname(s, &me, &mlen) == 0);
		unsigned char msg[8 + 48] = {2, 0, 0, 0, 0, 0, 0x05, 0x14}; /* MTU 1300 */
		unsigned char *q = msg + 8;
		q[0] = 0x60;
		q[5] = 8;
		q[6] = 17;
		q[7] = 64;
		memcpy(q + 8, me.addr, 16);
		memcpy(q + 24, a.addr, 16);
		memcpy(q + 40, &me.port, 2);
		memcpy(q + 42, &peer.port, 2);
		q[45] = 8;
		long inerr = snmp6_counter("Icmp6InErrors");
		CHECK(sendto(icmp, msg, sizeof(msg), 0, &icmp_to, sizeof(icmp_to)) ==
		      long(sizeof(msg)));
		(void)readable(s, 100);
		extended_error ee = error_of(s);
		if (c.error) {
			if (!CHECK(ee.ee_errno == EMSGSIZE && ee.origin == 3 && ee.type == 2 &&
				   ee.info == 1300))
				printf("  %s: error %u origin %u type %u info %u\n", c.name,
				       ee.ee_errno, ee.origin, ee.type, ee.info);
		} else if (!CHECK(ee.ee_errno == 0)) {
			printf("  %s: error %u queued\n", c.name, ee.ee_errno);
		}
		CHECK(snmp6_counter("Icmp6InErrors") == inerr);
		if (c.mode == 2 && !c.encap) {
			int mtu = 0;
			unsigned len = 4;
			if (!CHECK(getsockopt(s, SOL_IPV6, IPV6_MTU, &mtu, &len) == 0 &&
				   mtu == 1300))
				printf("  the socket's MTU after Packet Too Big: %d\n", mtu);
		}
		close(s);
	}
	close(r);
	CHECK(ioctl(icmp, 0x8936 /* SIOCDIFADDR */, &a) == 0);
	close(icmp);
}

} // namespace

/*
 * Data kept in pages over ::1: many small corked appends and a 40000-byte
 * datagram arrive intact; zero-copy sends are numbered 0 to 2 in notices
 * that say the data was copied; a pipe spliced into a socket makes one
 * datagram.
 */
void paged_sends()
{
	constexpr int SO_ZEROCOPY = 60, MSG_ZEROCOPY = 0x4000000;
	static unsigned char out[40000], in[40100];
	for (unsigned i = 0; i < sizeof(out); i++)
		out[i] = static_cast<unsigned char>(i * 13 + 5);
	sockaddr_in6 lo6 = inet6_loopback();
	int a = udp6_bound(lo6), b = udp6_bound(lo6);
	CHECK(a >= 0 && b >= 0);
	sockaddr_in6 to_a = lo6;
	to_a.port = swap16(port6_of(a));
	CHECK(connect(b, &to_a, sizeof(to_a)) == 0);
	for (int i = 0; i < 50; i++)
		CHECK(send(b, out + 123 * i, 123, MSG_MORE) == 123);
	CHECK(send(b, out + 6150, 50, 0) == 50);
	CHECK(readable(a, 1000) && recv(a, in, sizeof(in), MSG_DONTWAIT) == 6200 &&
	      memcmp(in, out, 6200) == 0);
	CHECK(send(b, out, 40000, 0) == 40000);
	CHECK(readable(a, 1000) && recv(a, in, sizeof(in), MSG_DONTWAIT) == 40000 &&
	      memcmp(in, out, 40000) == 0);
	CHECK(set_int(b, SOL_SOCKET, SO_ZEROCOPY, 1) == 0);
	unsigned sizes[3] = {3000, 20000, 9};
	for (unsigned i = 0; i < 3; i++) {
		CHECK(send(b, out + i, sizes[i], MSG_ZEROCOPY) == long(sizes[i]));
		CHECK(readable(a, 1000) &&
		      recv(a, in, sizeof(in), MSG_DONTWAIT) == long(sizes[i]) &&
		      memcmp(in, out + i, sizes[i]) == 0);
	}
	unsigned lo = 99, hi = 99;
	bool ok = true;
	for (int n = 0;; n++) {
		error_queue_entry e = read_error_queue(b, in, sizeof(in));
		if (e.n < 0) {
			ok = ok && n > 0;
			break;
		}
		if (e.level != SOL_IPV6 || e.type != IPV6_RECVERR || e.ee.ee_errno != 0 ||
		    e.ee.origin != 5 /* zero copy */ || e.ee.code != 1 /* copied */ ||
		    (n && e.ee.info != hi + 1))
			ok = false;
		if (!n)
			lo = e.ee.info;
		hi = e.ee.data;
	}
	CHECK(ok && lo == 0 && hi == 2);
	constexpr long CALL_SPLICE = 283;
	int p[2] = {-1, -1};
	CHECK(pipe(p) == 0);
	CHECK(write(p[1], out, 2000) == 2000 && write(p[1], out + 2000, 3000) == 3000);
	CHECK(call_kernel(CALL_SPLICE, p[0], 0, b, 0, 5000, 0) == 5000);
	CHECK(readable(a, 1000) && recv(a, in, sizeof(in), MSG_DONTWAIT) == 5000 &&
	      memcmp(in, out, 5000) == 0);
	close(p[0]);
	close(p[1]);
	close(a);
	close(b);
}

/* Transmit time stamps numbered by the socket over ::1: one key per datagram (a corked one
 * counts once), a send's own key (level-1 control message 81) leaves the counter, and a socket
 * that does not number its stamps refuses one. */
void timestamp_keys()
{
	constexpr int SO_TIMESTAMPING = 37;
	constexpr unsigned TX_SOFTWARE = 0x2, SOFTWARE = 0x10, OPT_ID = 0x80, OPT_TSONLY = 0x800;
	static unsigned char out[64], in[256];
	sockaddr_in6 lo6 = inet6_loopback();
	int a = udp6_bound(lo6), b = udp6_bound(lo6);
	CHECK(a >= 0 && b >= 0);
	sockaddr_in6 to_b = lo6;
	to_b.port = swap16(port6_of(b));
	CHECK(set_int(a, SOL_SOCKET, SO_TIMESTAMPING,
		      int(TX_SOFTWARE | SOFTWARE | OPT_ID | OPT_TSONLY)) == 0);
	CHECK(sendto(a, out, 10, 0, &to_b, sizeof(to_b)) == 10);
	CHECK(sendto(a, out, 20, MSG_MORE, &to_b, sizeof(to_b)) == 20);
	CHECK(sendto(a, out, 30, 0, &to_b, sizeof(to_b)) == 30);
	CHECK(sendto(a, out, 40, 0, &to_b, sizeof(to_b)) == 40);
	auto keys_read = [&](unsigned *keys, int max) {
		int got = 0;
		for (; got < max; got++) {
			error_queue_entry e = read_error_queue(a, in, sizeof(in));
			if (e.n < 0)
				break;
			bool stamp = e.level == SOL_IPV6 && e.type == IPV6_RECVERR &&
				     e.ee.ee_errno == ENOMSG && e.ee.origin == 4;
			keys[got] = stamp ? e.ee.data : 9999;
		}
		return got;
	};
	unsigned keys[4] = {9, 9, 9, 9};
	CHECK(keys_read(keys, 4) == 3);
	CHECK(keys[0] == 0 && keys[1] == 1 && keys[2] == 2);
	long lens[4] = {};
	CHECK(drain(b, lens, 4) == 3 && lens[1] == 50);
	auto send_keyed = [&](int s, unsigned key) {
		return send_with_stamp_key(s, out, 10, &to_b, sizeof(to_b), key);
	};
	CHECK(send_keyed(a, 77) == 10);
	CHECK(sendto(a, out, 10, 0, &to_b, sizeof(to_b)) == 10);
	CHECK(keys_read(keys, 4) == 2 && keys[0] == 77 && keys[1] == 3);
	CHECK(drain(b, lens, 4) == 2);
	CHECK(send_keyed(b, 5) < 0 && errno == EINVAL);
	close(a);
	close(b);
}

/* Switching IPV6_RECVERR off drops the ICMPv6 errors still queued; a transmit time stamp stays. */
void error_queue_purge()
{
	constexpr int SO_TIMESTAMPING = 37;
	constexpr unsigned TX_SOFTWARE = 0x2, SOFTWARE = 0x10, OPT_TSONLY = 0x800;
	static unsigned char out[64], in[256];
	sockaddr_in6 lo6 = inet6_loopback();
	int a = udp6_bound(lo6), b = udp6_bound(lo6), c = udp6_bound(lo6);
	CHECK(a >= 0 && b >= 0 && c >= 0);
	sockaddr_in6 to_b = lo6, to_closed = lo6;
	to_b.port = swap16(port6_of(b));
	to_closed.port = swap16(port6_of(c));
	close(c);
	CHECK(set_int(a, SOL_IPV6, IPV6_RECVERR, 1) == 0);
	CHECK(sendto(a, out, 10, 0, &to_closed, sizeof(to_closed)) == 10);
	CHECK(error_pending(a));
	/* The error is also the pending error: taken, so the stamped send goes out. */
	int pending = 0;
	unsigned len = sizeof(pending);
	CHECK(getsockopt(a, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == ECONNREFUSED);
	CHECK(set_int(a, SOL_SOCKET, SO_TIMESTAMPING, int(TX_SOFTWARE | SOFTWARE | OPT_TSONLY)) ==
	      0);
	CHECK(sendto(a, out, 10, 0, &to_b, sizeof(to_b)) == 10);
	CHECK(set_int(a, SOL_IPV6, IPV6_RECVERR, 0) == 0);
	int stamps = 0, icmp = 0;
	for (int i = 0; i < 3 && error_pending(a); i++) {
		error_queue_entry e = read_error_queue(a, in, sizeof(in));
		if (e.n < 0)
			break;
		stamps += e.ee.origin == 4;
		icmp += e.ee.origin == 3;
	}
	CHECK(stamps == 1 && icmp == 0);
	close(a);
	close(b);
}

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	over_loopback();
	both_connected();
	send_errors();
	dual_stack();
	control_message_families();
	sent_dstopts();
	bind_conflicts();
	crafted_datagrams();
	segments_and_counters();
	leased_flow_labels();
	proc_udp6();
	packet_too_big();
	paged_sends();
	timestamp_keys();
	error_queue_purge();
	close(nl);
	return check::finish("udp6");
}
