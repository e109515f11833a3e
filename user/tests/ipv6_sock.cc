/*
 * The IPv6 socket family: which (type, protocol) pairs open and which are
 * refused (raw needs its capability); bind's address rules (a link-local
 * address needs a scope, a mapped address is refused on an IPv6-only
 * socket, an address the host does not own is not available unless free
 * bind allows it, a second bind fails) and names; free bind does not let
 * a sender name a source it does not own through packet information; a
 * table of level-41 options with good and bad values; send control
 * messages (a hop limit of 256, a hop-by-hop header without the raw
 * capability, any routing header); received destination options and
 * routing headers reported in packet order and at their noted places;
 * extension headers a raw send gives in its control data leaving as given
 * (alone, beside another socket's sticky ones, behind a leased label's);
 * the address ioctls refused to an
 * unprivileged caller; /proc/net/raw6 and icmp6 listing sockets; and a
 * connected member of a port-sharing group receiving from its peer.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet6_common.h"

namespace
{

constexpr unsigned long SIOCSIFADDR = 0x8916, SIOCDIFADDR = 0x8936, SIOCSIFDSTADDR = 0x8918;

void family_table()
{
	struct {
		int type, protocol, err;
	} cases[] = {
	    {SOCK_RAW, IPPROTO_ICMPV6, 0},        {SOCK_RAW, IPPROTO_RAW, 0},
	    {SOCK_RAW, 0, EPROTONOSUPPORT},       {SOCK_DGRAM, IPPROTO_ICMPV6, 0},
	    {SOCK_DGRAM, 6, EPROTONOSUPPORT},     {SOCK_RAW, 263, EINVAL},
	    {SOCK_SEQPACKET, 0, ESOCKTNOSUPPORT},
	};
	CHECK(write_text("/proc/sys/net/ipv4/ping_group_range", "0 2147483647") == 0);
	for (auto &c : cases) {
		int s = socket(AF_INET6, c.type, c.protocol);
		if (!CHECK(c.err ? s < 0 && errno == c.err : s >= 0))
			printf("  type %d protocol %d: %d errno %d\n", c.type, c.protocol, s,
			       errno);
		if (s >= 0) {
			sockaddr_in6 me = {};
			int len = sizeof(me);
			CHECK(getsockname(s, &me, &len) == 0 && len == 28 && me.family == AF_INET6);
			close(s);
		}
	}
}

void unprivileged_raw()
{
	int before = check::failed;
	CHECK(setresuid(1000, 1000, 1000) == 0);
	CHECK(socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6) < 0 && errno == EPERM);
	/* An echo socket needs no capability (the group range admits everyone here). */
	int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	CHECK(s >= 0);
	/* A hop-by-hop header is the raw capability's; the hop limit and a routing header are
	 * checked for everyone. */
	sockaddr_in6 to = inet6_loopback();
	unsigned char hbh[8] = {59, 0, 1, 4, 0, 0, 0, 0};
	unsigned char echo[8] = {128, 0, 0, 0, 0, 0, 0, 1};
	long sent = send_with_cmsg(s, &to, IPV6_HOPOPTS, hbh, sizeof(hbh), echo, sizeof(echo));
	if (!CHECK(sent < 0 && errno == EPERM))
		printf("  hop-by-hop message: %ld errno %d\n", sent, errno);
	CHECK(setsockopt(s, SOL_IPV6, IPV6_HOPOPTS, hbh, sizeof(hbh)) < 0 && errno == EPERM);
	/* Address changes are the administrator's. */
	unsigned char req[40] = {};
	CHECK(ioctl(s, SIOCDIFADDR, req) < 0 && errno == EPERM);
	CHECK(ioctl(s, SIOCSIFDSTADDR, req) < 0 && errno == EPERM);
	CHECK(ioctl(s, SIOCSIFADDR, req) < 0 && errno == EPERM);
	/* Transparent mode is privileged. */
	int one = 1;
	CHECK(setsockopt(s, SOL_IPV6, IPV6_TRANSPARENT, &one, 4) < 0 && errno == EPERM);
	close(s);
	_exit(check::failed != before);
}

void binds()
{
	int s = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	sockaddr_in6 ll = inet6_addr_of(0xfe80, 0, 1);
	CHECK(bind(s, &ll, sizeof(ll)) < 0 && errno == EINVAL);
	ll.scope_id = 999;
	CHECK(bind(s, &ll, sizeof(ll)) < 0 && errno == ENODEV);
	sockaddr_in6 foreign = inet6_addr_of(0x2001, 0xdb8, 1);
	CHECK(bind(s, &foreign, sizeof(foreign)) < 0 && errno == EADDRNOTAVAIL);
	CHECK(bind(s, &foreign, 20) < 0 && errno == EINVAL);
	close(s);

	/* The echo socket's bind: a mapped address on an IPv6-only socket, then the rules. */
	s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	int one = 1;
	CHECK(setsockopt(s, SOL_IPV6, IPV6_V6ONLY, &one, 4) == 0);
	sockaddr_in6 mapped = inet6_mapped(LOOPBACK);
	CHECK(bind(s, &mapped, sizeof(mapped)) < 0 && errno == EINVAL);
	CHECK(bind(s, &foreign, sizeof(foreign)) < 0 && errno == EADDRNOTAVAIL);
	CHECK(setsockopt(s, SOL_IPV6, IPV6_FREEBIND, &one, 4) == 0);
	int v = 0;
	unsigned vl = sizeof(v);
	CHECK(getsockopt(s, SOL_IPV6, IPV6_FREEBIND, &v, &vl) == 0 && v == 1);
	CHECK(bind(s, &foreign, sizeof(foreign)) == 0);
	sockaddr_in6 me = {};
	int len = sizeof(me);
	CHECK(getsockname(s, &me, &len) == 0 && memcmp(me.addr, foreign.addr, 16) == 0 &&
	      me.port != 0);
	CHECK(bind(s, &foreign, sizeof(foreign)) < 0 && errno == EINVAL);
	CHECK(getpeername(s, &me, &len) < 0 && errno == ENOTCONN);
	/* Option 26 once bound: refused. */
	CHECK(setsockopt(s, SOL_IPV6, IPV6_V6ONLY, &one, 4) < 0 && errno == EINVAL);
	/* Free bind relaxes bind() alone: naming the foreign source at send time is refused. */
	in6_pktinfo pi = {};
	memcpy(pi.addr, foreign.addr, 16);
	sockaddr_in6 to = inet6_loopback();
	unsigned char echo[8] = {128, 0, 0, 0, 0, 0, 0, 1};
	CHECK(send_with_cmsg(s, &to, IPV6_PKTINFO, &pi, sizeof(pi), echo, sizeof(echo)) < 0 &&
	      errno == EINVAL);
	close(s);

	s = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
	CHECK(setsockopt(s, SOL_IPV6, IPV6_FREEBIND, &one, 4) == 0);
	CHECK(bind(s, &foreign, sizeof(foreign)) == 0);
	CHECK(send_with_cmsg(s, &to, IPV6_PKTINFO, &pi, sizeof(pi)) < 0 && errno == EINVAL);
	close(s);
}

void options()
{
	int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	struct {
		int name, value, err;
	} cases[] = {
	    {IPV6_UNICAST_HOPS, 256, EINVAL},
	    {IPV6_UNICAST_HOPS, -2, EINVAL},
	    {IPV6_UNICAST_HOPS, 7, 0},
	    {IPV6_MULTICAST_HOPS, 300, EINVAL},
	    {IPV6_MULTICAST_HOPS, 5, 0},
	    {IPV6_MULTICAST_LOOP, 2, EINVAL},
	    {IPV6_MULTICAST_LOOP, 0, 0},
	    {IPV6_MTU_DISCOVER, 6, EINVAL},
	    {IPV6_MTU_DISCOVER, 2, 0},
	    {IPV6_MTU, 1000, EINVAL},
	    {IPV6_MTU, 1280, 0},
	    {IPV6_MTU, 0, 0},
	    {IPV6_TCLASS, 256, EINVAL},
	    {IPV6_TCLASS, 0x28, 0},
	    {IPV6_ADDR_PREFERENCES, 3, EINVAL},
	    {IPV6_ADDR_PREFERENCES, 0x404, EINVAL},
	    {IPV6_ADDR_PREFERENCES, 1, 0},
	    {IPV6_MINHOPCOUNT, 256, EINVAL},
	    {IPV6_MINHOPCOUNT, 10, 0},
	    {IPV6_MULTICAST_IF, 999, ENODEV},
	    {IPV6_UNICAST_IF, 999, EADDRNOTAVAIL},
	    {IPV6_RECVERR, 1, 0},
	    {IPV6_RECVPKTINFO, 1, 0},
	    {IPV6_DONTFRAG, 1, 0},
	    {9, 1, ENOPROTOOPT},
	    {40, 1, ENOPROTOOPT},
	};
	for (auto &c : cases) {
		int r = setsockopt(s, SOL_IPV6, c.name, &c.value, 4);
		if (!CHECK(c.err ? r < 0 && errno == c.err : r == 0))
			printf("  option %d value %d: %d errno %d\n", c.name, c.value, r, errno);
	}
	struct {
		int name, want;
	} reads[] = {{IPV6_UNICAST_HOPS, 7},
		     {IPV6_MULTICAST_HOPS, 5},
		     {IPV6_MULTICAST_LOOP, 0},
		     {IPV6_MTU_DISCOVER, 2},
		     {IPV6_TCLASS, 0x28},
		     {IPV6_MINHOPCOUNT, 10},
		     {IPV6_ADDR_PREFERENCES, 0x401},
		     {IPV6_RECVERR, 1},
		     {IPV6_RECVPKTINFO, 1},
		     {IPV6_DONTFRAG, 1}};
	for (auto &r : reads) {
		int v = -100;
		unsigned len = sizeof(v);
		if (!CHECK(getsockopt(s, SOL_IPV6, r.name, &v, &len) == 0 && len == 4 &&
			   v == r.want))
			printf("  option %d read %d\n", r.name, v);
	}
	/* -1 gives the route's default back; unconnected, the path MTU is unknown. */
	int m1 = -1, v = 0;
	unsigned len = sizeof(v);
	CHECK(setsockopt(s, SOL_IPV6, IPV6_UNICAST_HOPS, &m1, 4) == 0);
	CHECK(getsockopt(s, SOL_IPV6, IPV6_UNICAST_HOPS, &v, &len) == 0 && v == 64);
	CHECK(getsockopt(s, SOL_IPV6, IPV6_MTU, &v, &len) < 0 && errno == ENOTCONN);
	/* Short values, other levels. */
	CHECK(setsockopt(s, SOL_IPV6, IPV6_UNICAST_HOPS, &v, 2) < 0 && errno == EINVAL);
	CHECK(setsockopt(s, 99, 1, &v, 4) < 0 && errno == ENOPROTOOPT);
	/* Send control messages. */
	sockaddr_in6 to = inet6_loopback();
	unsigned char echo[8] = {128, 0, 0, 0, 0, 0, 0, 1};
	int hl = 256;
	CHECK(send_with_cmsg(s, &to, IPV6_HOPLIMIT, &hl, 4, echo, 8) < 0 && errno == EINVAL);
	unsigned char rh[24] = {59, 2, 0, 1};
	CHECK(send_with_cmsg(s, &to, IPV6_RTHDR, rh, sizeof(rh), echo, 8) < 0 && errno == EINVAL);
	int tc = 300;
	CHECK(send_with_cmsg(s, &to, IPV6_TCLASS, &tc, 4, echo, 8) < 0 && errno == EINVAL);
	/* Sticky headers: a routing header other than segment routing is refused. */
	CHECK(setsockopt(s, SOL_IPV6, IPV6_RTHDR, rh, sizeof(rh)) < 0 && errno == EINVAL);
	unsigned char dst[8] = {59, 0, 1, 4, 0, 0, 0, 0};
	CHECK(setsockopt(s, SOL_IPV6, IPV6_HOPOPTS, dst, 7) < 0 && errno == EINVAL);
	CHECK(setsockopt(s, SOL_IPV6, IPV6_HOPOPTS, dst, 8) == 0);
	unsigned char back[16] = {};
	len = sizeof(back);
	CHECK(getsockopt(s, SOL_IPV6, IPV6_HOPOPTS, back, &len) == 0 && len == 8 &&
	      memcmp(back, dst, 8) == 0);
	CHECK(setsockopt(s, SOL_IPV6, IPV6_HOPOPTS, dst, 0) == 0);
	len = sizeof(back);
	CHECK(getsockopt(s, SOL_IPV6, IPV6_HOPOPTS, back, &len) == 0 && len == 0);
	close(s);

	/* Raw sockets: level 0 is not IPv4's; the checksum option's rules. */
	int r = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	v = 1;
	CHECK(setsockopt(r, SOL_IP, IP_TTL, &v, 4) < 0 && errno == ENOPROTOOPT);
	int off = 4;
	CHECK(setsockopt(r, SOL_IPV6, IPV6_CHECKSUM, &off, 4) < 0 && errno == EINVAL);
	CHECK(setsockopt(r, SOL_RAW, IPV6_CHECKSUM, &off, 4) == 0);
	len = sizeof(v);
	CHECK(getsockopt(r, SOL_RAW, IPV6_CHECKSUM, &v, &len) == 0 && v == 4);
	close(r);
}

/* Each socket of the family shows in its file. */
void proc_files()
{
	int r = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	int e = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	sockaddr_in6 any = {};
	any.family = AF_INET6;
	any.port = swap16(0x4242);
	CHECK(bind(e, &any, sizeof(any)) == 0);
	static char text[4096];
	CHECK(read_text("/proc/net/raw6", text, sizeof(text)) > 0 &&
	      strstr(text, "  sl  local_address") == text &&
	      strstr(text, "00000000000000000000000000000000:003A") != nullptr);
	CHECK(read_text("/proc/net/icmp6", text, sizeof(text)) > 0 &&
	      strstr(text, "00000000000000000000000000000000:4242") != nullptr);
	close(r);
	close(e);
	CHECK(read_text("/proc/net/icmp6", text, sizeof(text)) > 0 &&
	      strstr(text, ":4242") == nullptr);
}

/* A header-included packet to ::1 for protocol 253 behind the given extension headers. */
void send_with_headers(int r, unsigned char first, const unsigned char *ext, unsigned extlen)
{
	unsigned char p[40 + 64 + 4] = {};
	p[0] = 0x60;
	unsigned short plen = swap16(static_cast<unsigned short>(extlen + 4));
	memcpy(p + 4, &plen, 2);
	p[6] = first;
	p[7] = 64;
	p[23] = 1;
	p[39] = 1;
	memcpy(p + 40, ext, extlen);
	memcpy(p + 40 + extlen, "data", 4);
	sockaddr_in6 to = inet6_loopback();
	long n = sendto(r, p, 40 + extlen + 4, 0, &to, sizeof(to));
	if (n != long(40 + extlen + 4))
		printf("ipv6_sock: header-included send: %ld (errno %d)\n", n, errno);
	CHECK(n == long(40 + extlen + 4));
}

/* The received extension headers as control messages: destination options and the routing
 * header in packet order (RFC 3542), then the old interface's copies at their noted places. */
void received_headers()
{
	constexpr int IPV6_2292DSTOPTS = 4, IPV6_2292RTHDR = 5, IPV6_2292HOPLIMIT = 8,
		      IPV6_RECVRTHDR = 56;
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	close(nl);
	int r = socket(AF_INET6, SOCK_RAW, 255);
	int rx = socket(AF_INET6, SOCK_RAW, 253);
	CHECK(r >= 0 && rx >= 0);
	const int asked[] = {IPV6_RECVHOPLIMIT, IPV6_RECVDSTOPTS, IPV6_RECVRTHDR,
			     IPV6_2292HOPLIMIT, IPV6_2292DSTOPTS, IPV6_2292RTHDR};
	int on = 1;
	for (int opt : asked)
		CHECK(setsockopt(rx, SOL_IPV6, opt, &on, sizeof(on)) == 0);
	/* Destination options, a routing header with no segments left, destination options. */
	const unsigned char ext[24] = {43, 0, 1, 4, 0,   0, 0,    0, 60,   0,    253, 0,
				       0,  0, 0, 0, 253, 0, 0x1e, 2, 0xaa, 0xbb, 1,   0};
	send_with_headers(r, 60, ext, sizeof(ext));
	unsigned char buf[64];
	alignas(8) unsigned char control[512];
	iovec iov = {buf, sizeof(buf)};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	pollfd pf = {rx, POLLIN, 0};
	CHECK(poll(&pf, 1, 1000) == 1);
	long got = recvmsg(rx, &m, MSG_DONTWAIT);
	if (got != 4)
		printf("ipv6_sock: received headers: %ld (errno %d)\n", got, errno);
	CHECK(got == 4 && memcmp(buf, "data", 4) == 0);
	if (got < 0)
		m.msg_controllen = 0;
	struct {
		int type;
		unsigned len;
		unsigned char first, third;
	} want[] = {{IPV6_HOPLIMIT, 4, 64, 0},     {IPV6_DSTOPTS, 8, 43, 1},
		    {IPV6_RTHDR, 8, 60, 253},      {IPV6_DSTOPTS, 8, 253, 0x1e},
		    {IPV6_2292HOPLIMIT, 4, 64, 0}, {IPV6_2292DSTOPTS, 8, 43, 1},
		    {IPV6_2292RTHDR, 8, 60, 253},  {IPV6_2292DSTOPTS, 8, 253, 0x1e}};
	unsigned k = 0;
	unsigned char *at = control;
	while (at + sizeof(cmsghdr) <= control + m.msg_controllen) {
		auto *c = reinterpret_cast<cmsghdr *>(at);
		if (c->cmsg_len < CMSG_LEN(0))
			break;
		unsigned len = unsigned(c->cmsg_len - CMSG_LEN(0));
		const unsigned char *d = CMSG_DATA(c);
		bool ok = k < 8 && c->cmsg_level == SOL_IPV6 && c->cmsg_type == want[k].type &&
			  len == want[k].len;
		if (ok && len == 8)
			ok = d[0] == want[k].first && d[2] == want[k].third;
		if (ok && len == 4)
			ok = d[3] == want[k].first || d[0] == want[k].first;
		if (!ok)
			printf("ipv6_sock: control message %u: type %d, %u bytes\n", k,
			       c->cmsg_type, len);
		CHECK(ok);
		k++;
		at += CMSG_SPACE(len);
	}
	CHECK(k == 8);
	/* A destination-options header longer than the packet never reaches the socket. */
	const unsigned char longer[8] = {253, 4, 1, 4, 0, 0, 0, 0};
	send_with_headers(r, 60, longer, sizeof(longer));
	CHECK(recv(rx, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == EAGAIN);
	/* Without the options asked, no control message. */
	int off = 0;
	for (int opt : asked)
		CHECK(setsockopt(rx, SOL_IPV6, opt, &off, sizeof(off)) == 0);
	send_with_headers(r, 60, ext, sizeof(ext));
	m.msg_controllen = sizeof(control);
	CHECK(recvmsg(rx, &m, MSG_DONTWAIT) == 4 && m.msg_controllen == 0);
	close(rx);
	close(r);
}

/* Sends one byte from s to the given destination with the destination options dst in a control
 * message and finds the packet on lo: first names the header after the fixed one, and dst
 * follows the skip bytes of other extension headers, naming 253 next with the byte behind it.
 * The packet is left in p. */
bool dstopts_on_wire(int s, const sockaddr_in6 &to, const unsigned char (&dst)[8],
		     unsigned char first, unsigned skip, unsigned char *p)
{
	int cap = lo_ipv6_capture();
	long sent = send_with_cmsg(s, &to, IPV6_DSTOPTS, dst, sizeof(dst), "z", 1);
	long n = cap >= 0 ? captured_ipv6(cap, first, p, 128) : -1;
	if (cap >= 0)
		close(cap);
	const unsigned char *h = p + 40 + skip;
	bool ok = sent == 1 && n == long(40 + skip + 8 + 1) && h[0] == 253 &&
		  !memcmp(h + 1, dst + 1, 7) && h[8] == 'z';
	if (!ok)
		printf("ipv6_sock: sent %ld, captured %ld bytes, header %02x %02x %02x %02x\n",
		       sent, n, n > 40 ? h[0] : 0, n > 40 ? h[1] : 0, n > 40 ? h[2] : 0,
		       n > 40 ? h[4] : 0);
	return ok;
}

/* A lease request for a label on ::1 followed by one level-41 control message of an 8-byte
 * header (the headers the lease carries). */
struct lease_with_header {
	flowlabel_req r;
	cmsghdr c;
	unsigned char header[8];
};
static_assert(sizeof(lease_with_header) == 32 + 12 + 8);

/*
 * The extension headers a raw send gives in its control data leave as
 * given, in the frame seen on lo: alone; after a UDP socket set sticky
 * destination options of its own; and behind the hop-by-hop header of a
 * leased flow label the send names.
 */
void sent_headers()
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	close(nl);
	const unsigned char dst[8] = {0, 0, 0x1e, 4, 0xa1, 0xb2, 0xc3, 0xd4};
	unsigned char p[128];
	int r = socket(AF_INET6, SOCK_RAW, 253);
	CHECK(r >= 0);
	sockaddr_in6 to = inet6_loopback();
	CHECK(dstopts_on_wire(r, to, dst, 60, 0, p));
	int u = socket(AF_INET6, SOCK_DGRAM, 0);
	const unsigned char sticky[8] = {0, 0, 0x1e, 4, 0x11, 0x22, 0x33, 0x44};
	CHECK(u >= 0 && setsockopt(u, SOL_IPV6, IPV6_DSTOPTS, sticky, sizeof(sticky)) == 0);
	CHECK(dstopts_on_wire(r, to, dst, 60, 0, p));
	close(u);

	lease_with_header l = {};
	l.r.dst[15] = 1;
	l.r.label = 0x3c3c3; /* network order on this big-endian console */
	l.r.share = 255;
	l.r.flags = 1; /* create */
	l.r.expires = l.r.linger = 2;
	l.c.cmsg_len = CMSG_LEN(8);
	l.c.cmsg_level = SOL_IPV6;
	l.c.cmsg_type = IPV6_HOPOPTS;
	const unsigned char hop[8] = {0, 0, 0x1e, 4, 0x55, 0x66, 0x77, 0x88};
	memcpy(l.header, hop, sizeof(hop));
	int on = 1;
	CHECK(setsockopt(r, SOL_IPV6, IPV6_FLOWLABEL_MGR, &l, sizeof(l)) == 0);
	CHECK(setsockopt(r, SOL_IPV6, IPV6_FLOWINFO_SEND, &on, sizeof(on)) == 0);
	to.flowinfo = l.r.label;
	CHECK(dstopts_on_wire(r, to, dst, 0, 8, p));
	CHECK(p[40] == 60 && !memcmp(p + 41, hop + 1, 7));
	CHECK(flowlabel_lease(r, l.r.label, true) == 0);
	close(r);
}

/*
 * A port-sharing group of two UDP sockets on [::1]: once a member is
 * connected, a datagram from its peer reaches it, whichever member the
 * peer's four-tuple would pick in a group without connected members.
 */
void connected_group_member()
{
	constexpr int SO_REUSEPORT = 15;
	int a = socket(AF_INET6, SOCK_DGRAM, 0), b = socket(AF_INET6, SOCK_DGRAM, 0);
	int one = 1;
	CHECK(setsockopt(a, SOL_SOCKET, SO_REUSEPORT, &one, 4) == 0 &&
	      setsockopt(b, SOL_SOCKET, SO_REUSEPORT, &one, 4) == 0);
	sockaddr_in6 at = inet6_loopback(6100);
	CHECK(bind(a, &at, sizeof(at)) == 0 && bind(b, &at, sizeof(at)) == 0);
	unsigned char msg[3] = {1, 2, 3}, got[8];
	int to_a = 0, to_b = 0;
	for (int i = 0; i < 12; i++) {
		int peer = socket(AF_INET6, SOCK_DGRAM, 0);
		sockaddr_in6 from = inet6_loopback(static_cast<unsigned short>(6200 + i));
		CHECK(bind(peer, &from, sizeof(from)) == 0);
		CHECK(connect(a, &from, sizeof(from)) == 0);
		CHECK(sendto(peer, msg, 3, 0, &at, sizeof(at)) == 3);
		to_a += recv(a, got, sizeof(got), MSG_DONTWAIT) == 3;
		to_b += recv(b, got, sizeof(got), MSG_DONTWAIT) == 3;
		close(peer);
	}
	if (!CHECK(to_a == 12 && to_b == 0))
		printf("  connected member got %d of 12, the other %d\n", to_a, to_b);
	close(a);
	close(b);
}

} // namespace

int main(int, char **, char **)
{
	family_table();
	binds();
	options();
	received_headers();
	sent_headers();
	proc_files();
	connected_group_member();
	CHECK(check::child_status(unprivileged_raw) == 0);
	return check::finish("ipv6_sock");
}
