/*
 * What the IPv6 test programs share: the family's numbers, the socket
 * address, the option and control-message numbers of level 41, the
 * ICMPv6 header, and the address helpers.
 */
#pragma once

#include <sockets.h>
#include <string.h>
#include <unistd.h>

#include "inet_common.h"

/* Reading the error queue. */
constexpr int MSG_ERRQUEUE = 0x2000;
constexpr int AF_INET6 = 10, IPPROTO_ICMPV6 = 58, SOL_IPV6 = 41, SOL_ICMPV6 = 58;
constexpr int IPV6_CHECKSUM = 7, IPV6_HDRINCL = 36, IPV6_UNICAST_HOPS = 16, IPV6_MULTICAST_IF = 17,
	      IPV6_MULTICAST_HOPS = 18, IPV6_MULTICAST_LOOP = 19, IPV6_JOIN_GROUP = 20,
	      IPV6_MTU_DISCOVER = 23, IPV6_MTU = 24, IPV6_RECVERR = 25, IPV6_V6ONLY = 26,
	      IPV6_RECVERR_RFC4884 = 31, IPV6_RECVPKTINFO = 49, IPV6_PKTINFO = 50,
	      IPV6_RECVHOPLIMIT = 51, IPV6_HOPLIMIT = 52, IPV6_HOPOPTS = 54, IPV6_RTHDR = 57,
	      IPV6_RECVDSTOPTS = 58, IPV6_DSTOPTS = 59, IPV6_DONTFRAG = 62, IPV6_TCLASS = 67,
	      IPV6_ADDR_PREFERENCES = 72, IPV6_MINHOPCOUNT = 73, IPV6_TRANSPARENT = 75,
	      IPV6_UNICAST_IF = 76, IPV6_FREEBIND = 78, ICMP6_FILTER = 1;

struct sockaddr_in6 {
	unsigned short family;
	unsigned short port;
	unsigned flowinfo;
	unsigned char addr[16];
	unsigned scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);

struct in6_pktinfo {
	unsigned char addr[16];
	int ifindex;
};

struct icmp6_hdr {
	unsigned char type, code;
	unsigned short checksum;
	unsigned short id, sequence;
};

/* An address from its 8 groups (host order). */
inline sockaddr_in6 inet6_addr_of(unsigned short g0, unsigned short g1, unsigned short g7,
				  unsigned short port = 0, unsigned short g5 = 0,
				  unsigned short g6 = 0)
{
	sockaddr_in6 a = {};
	a.family = AF_INET6;
	a.port = swap16(port);
	unsigned short g[8] = {g0, g1, 0, 0, 0, g5, g6, g7};
	for (int i = 0; i < 8; i++) {
		a.addr[2 * i] = static_cast<unsigned char>(g[i] >> 8);
		a.addr[2 * i + 1] = static_cast<unsigned char>(g[i]);
	}
	return a;
}
/* ::1 */
inline sockaddr_in6 inet6_loopback(unsigned short port = 0)
{
	return inet6_addr_of(0, 0, 1, port);
}
/* ::ffff:a.b.c.d (d is the last byte of v4, network order) */
inline sockaddr_in6 inet6_mapped(unsigned v4)
{
	sockaddr_in6 a = {};
	a.family = AF_INET6;
	a.addr[10] = a.addr[11] = 0xff;
	memcpy(a.addr + 12, &v4, 4);
	return a;
}

/* One control message of level 41 with an int or a record, sent with one byte of data. */
inline long send_with_cmsg(int fd, const sockaddr_in6 *to, int type, const void *data, unsigned len,
			   const void *payload = "x", unsigned plen = 1)
{
	alignas(8) unsigned char control[128] = {};
	auto *c = reinterpret_cast<cmsghdr *>(control);
	c->cmsg_len = CMSG_LEN(len);
	c->cmsg_level = SOL_IPV6;
	c->cmsg_type = type;
	memcpy(CMSG_DATA(c), data, len);
	iovec iov = {const_cast<void *>(payload), plen};
	msghdr m = {};
	m.msg_name = const_cast<sockaddr_in6 *>(to);
	m.msg_namelen = sizeof(*to);
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = CMSG_SPACE(len);
	return sendmsg(fd, &m, 0);
}

/* A counter of /proc/net/snmp6 (a name, blanks, the value on each line), or -1. */
inline long snmp6_counter(const char *name)
{
	static char text[16384];
	if (read_text("/proc/net/snmp6", text, sizeof(text)) <= 0)
		return -1;
	size_t n = strlen(name);
	for (char *p = text; p && *p; p = strchr(p, '\n'), p = p ? p + 1 : nullptr) {
		if (strncmp(p, name, n) != 0 || (p[n] != ' ' && p[n] != '\t'))
			continue;
		p += n;
		while (*p == ' ' || *p == '\t')
			p++;
		long v = 0;
		while (*p >= '0' && *p <= '9')
			v = v * 10 + (*p++ - '0');
		return v;
	}
	return -1;
}

/* An ICMPv6 error (type, code) from ::1 to ::1 quoting a packet of next header nexthdr from
 * ::1:sport to ::1:dport (its next four bytes, a TCP sequence number, seq), sent through a raw
 * ICMPv6 socket (which sums it). */
inline bool send_icmp6_error(unsigned char type, unsigned char code, unsigned char nexthdr,
			     unsigned short sport, unsigned short dport, unsigned seq = 0)
{
	unsigned char msg[8 + 40 + 8] = {type, code};
	unsigned char *q = msg + 8;
	q[0] = 0x60;
	q[5] = 8;
	q[6] = nexthdr;
	q[7] = 64;
	q[23] = 1;
	q[39] = 1;
	q[40] = static_cast<unsigned char>(sport >> 8);
	q[41] = static_cast<unsigned char>(sport);
	q[42] = static_cast<unsigned char>(dport >> 8);
	q[43] = static_cast<unsigned char>(dport);
	for (int i = 0; i < 4; i++)
		q[44 + i] = static_cast<unsigned char>(seq >> (24 - 8 * i));
	int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	sockaddr_in6 to = inet6_loopback();
	bool ok =
	    raw >= 0 && sendto(raw, msg, sizeof(msg), 0, &to, sizeof(to)) == long(sizeof(msg));
	if (raw >= 0)
		close(raw);
	return ok;
}

/* A flow-label lease request (option 32 of level 41): the label in network order. */
struct flowlabel_req {
	unsigned char dst[16];
	unsigned label;
	unsigned char action, share;
	unsigned short flags, expires, linger;
	unsigned pad;
};
static_assert(sizeof(flowlabel_req) == 32);
constexpr int IPV6_FLOWINFO = 11, IPV6_FLOWLABEL_MGR = 32, IPV6_FLOWINFO_SEND = 33;

/* Leases label to fd for ::1, shared with anyone (put: gives it back); 0 or -1. */
inline int flowlabel_lease(int fd, unsigned label, bool put = false, unsigned char share = 255)
{
	flowlabel_req r = {};
	r.dst[15] = 1;
	r.label = label;
	r.action = put ? 1 : 0;
	r.share = share;
	r.flags = put ? 0 : 1;
	r.expires = r.linger = 2;
	return setsockopt(fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, &r, sizeof(r));
}

/* A packet socket on lo (index 1) that sees every IPv6 frame there, or -1. */
inline int lo_ipv6_capture()
{
	struct {
		unsigned short family, protocol;
		int ifindex;
		unsigned short hatype;
		unsigned char pkttype, halen, addr[8];
	} at = {17, swap16(0x86dd), 1, 0, 0, 0, {}};
	int fd = socket(17, SOCK_RAW, swap16(0x86dd));
	if (fd >= 0 && bind(fd, &at, sizeof(at)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* The next captured IPv6 packet (after lo's 14-byte link header) whose fixed header names next
 * as the header after it, into out: its length, or -1 when none is queued. */
inline long captured_ipv6(int fd, unsigned char next, unsigned char *out, unsigned size)
{
	static unsigned char frame[2048];
	for (;;) {
		long n = recv(fd, frame, sizeof(frame), MSG_DONTWAIT);
		if (n < 0)
			return -1;
		if (n < 14 + 40 || frame[14 + 6] != next)
			continue;
		n = n - 14 < long(size) ? n - 14 : long(size);
		memcpy(out, frame + 14, size_t(n));
		return n;
	}
}
