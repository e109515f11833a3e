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
	      IPV6_DONTFRAG = 62, IPV6_TCLASS = 67, IPV6_ADDR_PREFERENCES = 72,
	      IPV6_MINHOPCOUNT = 73, IPV6_TRANSPARENT = 75, IPV6_UNICAST_IF = 76,
	      IPV6_FREEBIND = 78, ICMP6_FILTER = 1;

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
