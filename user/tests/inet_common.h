/*
 * What the IPv4 test programs share: the family's numbers and records
 * (addresses, headers, the error record), the Internet checksum, lo
 * brought up through routing netlink, lo's offload features, a read of a
 * UDP train, and small file helpers.
 */
#pragma once

#include <errno.h>
#include <sockets.h>
#include <string.h>
#include <unistd.h>

#include "netlink_wire.h"

constexpr int AF_INET = 2, SOCK_RAW = 3, IPPROTO_ICMP = 1, IPPROTO_RAW = 255, SOL_IP = 0,
	      SOL_RAW = 255;
constexpr int IP_TTL = 2, IP_HDRINCL = 3, IP_OPTIONS = 4, IP_RECVERR = 11, ICMP_FILTER = 1;

constexpr unsigned short swap16(unsigned short v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	return static_cast<unsigned short>((v >> 8) | (v << 8));
#else
	return v;
#endif
}
constexpr unsigned swap32(unsigned v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	return __builtin_bswap32(v);
#else
	return v;
#endif
}
/* An address a.b.c.d in network order. */
constexpr unsigned ipv4(unsigned a, unsigned b, unsigned c, unsigned d)
{
	return swap32(a << 24 | b << 16 | c << 8 | d);
}
constexpr unsigned LOOPBACK = ipv4(127, 0, 0, 1);

struct sockaddr_in {
	unsigned short family;
	unsigned short port;
	unsigned addr;
	unsigned char zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

inline sockaddr_in inet_addr_of(unsigned addr, unsigned short port = 0)
{
	sockaddr_in a = {};
	a.family = AF_INET;
	a.port = swap16(port);
	a.addr = addr;
	return a;
}

struct ip_header {
	unsigned char version_ihl, tos;
	unsigned short tot_len, id, frag_off;
	unsigned char ttl, protocol;
	unsigned short check;
	unsigned saddr, daddr;
};
static_assert(sizeof(ip_header) == 20);

struct icmp_echo {
	unsigned char type, code;
	unsigned short checksum, id, sequence;
};
static_assert(sizeof(icmp_echo) == 8);

struct extended_error {
	unsigned ee_errno;
	unsigned char origin, type, code, pad;
	unsigned info, data;
};

/*
 * One message taken from a socket's error queue without waiting: n is
 * recvmsg's result (negative with errno set when the queue was empty), and
 * level, type and cmsg_len those of the first control message, whose
 * extended error and the offender's address after it are copied out.
 */
struct error_queue_entry {
	long n;
	int level, type;
	unsigned cmsg_len;
	extended_error ee;
	unsigned char offender[28];
};
/* A message header over one buffer, with room for control messages. */
inline msghdr message_over(iovec *iov, void *control, unsigned control_size)
{
	msghdr m = {};
	m.msg_iov = iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = control_size;
	return m;
}

inline error_queue_entry read_error_queue(int s, void *buf, unsigned size, void *name = nullptr,
					  int name_len = 0)
{
	error_queue_entry e = {};
	alignas(8) unsigned char control[128];
	iovec iov = {buf, size};
	msghdr m = message_over(&iov, control, sizeof(control));
	m.msg_name = name;
	m.msg_namelen = name_len;
	e.n = recvmsg(s, &m, 0x2000 /* the error queue */ | MSG_DONTWAIT);
	cmsghdr *c = e.n >= 0 ? CMSG_FIRSTHDR(&m) : nullptr;
	if (c) {
		e.level = c->cmsg_level;
		e.type = c->cmsg_type;
		e.cmsg_len = unsigned(c->cmsg_len);
		unsigned data = unsigned(c->cmsg_len) - unsigned(CMSG_LEN(0));
		memcpy(&e.ee, CMSG_DATA(c), data < sizeof(e.ee) ? data : sizeof(e.ee));
		if (data > sizeof(e.ee))
			memcpy(e.offender, CMSG_DATA(c) + sizeof(e.ee),
			       data - sizeof(e.ee) < sizeof(e.offender) ? data - sizeof(e.ee)
									: sizeof(e.offender));
	}
	return e;
}

/* Waits (bounded) until s has something on its error queue. */
inline bool error_pending(int s)
{
	pollfd p = {s, 0, 0};
	return poll(&p, 1, 2000) == 1 && (p.revents & POLLERR);
}

/* A datagram of len bytes to `to` with the send's own time-stamp key (level 1, type 81). */
inline long send_with_stamp_key(int s, const void *buf, unsigned len, const void *to,
				unsigned to_len, unsigned key)
{
	alignas(8) unsigned char control[CMSG_SPACE(4)] = {};
	iovec iov = {const_cast<void *>(buf), len};
	msghdr m = {};
	m.msg_name = const_cast<void *>(to);
	m.msg_namelen = to_len;
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = 81;
	c->cmsg_len = CMSG_LEN(4);
	memcpy(CMSG_DATA(c), &key, 4);
	return sendmsg(s, &m, 0);
}

/* The Internet checksum of len bytes: 0 over a message that carries a valid one. */
inline unsigned short inet_checksum(const void *data, unsigned len)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	unsigned sum = 0;
	for (unsigned i = 0; i + 1 < len; i += 2)
		sum += unsigned(p[i]) << 8 | p[i + 1];
	if (len & 1)
		sum += unsigned(p[len - 1]) << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return swap16(static_cast<unsigned short>(~sum));
}

inline int read_text(const char *path, char *buf, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int n = 0;
	for (;;) {
		long r = read(fd, buf + n, size - 1 - n);
		if (r <= 0)
			break;
		n += int(r);
	}
	buf[n] = 0;
	close(fd);
	return n;
}

/*
 * The value of a counter of /proc/net/snmp (block "Ip", "Tcp", "Udp"...),
 * or of another file laid out the same way (/proc/net/netstat's "TcpExt",
 * "IpExt"), or -1: the block's names line, then its values line, the field
 * at the name's position.
 */
inline long snmp_counter(const char *block, const char *name, const char *path = "/proc/net/snmp")
{
	static char text[8192];
	if (read_text(path, text, sizeof(text)) <= 0)
		return -1;
	char prefix[16];
	size_t plen = strlen(block);
	if (plen + 3 > sizeof(prefix))
		return -1;
	memcpy(prefix, block, plen);
	memcpy(prefix + plen, ": ", 3);
	plen += 2;
	char *names = strstr(text, prefix);
	char *values = names ? strstr(names + plen, prefix) : nullptr;
	if (!values)
		return -1;
	int field = -1, k = 0;
	for (char *p = names + plen; *p && *p != '\n'; k++) {
		char *e = p;
		while (*e && *e != ' ' && *e != '\n')
			e++;
		if (size_t(e - p) == strlen(name) && memcmp(p, name, size_t(e - p)) == 0) {
			field = k;
			break;
		}
		p = *e == ' ' ? e + 1 : e;
	}
	if (field < 0)
		return -1;
	char *p = values + plen;
	for (int i = 0; i < field; i++) {
		while (*p && *p != ' ' && *p != '\n')
			p++;
		if (*p != ' ')
			return -1;
		p++;
	}
	bool negative = *p == '-';
	p += negative;
	long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return negative ? -v : v;
}

inline int write_text(const char *path, const char *value)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	long n = write(fd, value, strlen(value));
	close(fd);
	return n == long(strlen(value)) ? 0 : -1;
}

/* Routing netlink: a socket bound to the kernel, a request, and its acknowledgement. */
constexpr int AF_NETLINK = 16;
constexpr unsigned short NLM_REQUEST = 0x1, NLM_ACK = 0x4, NLM_EXCL = 0x200, NLM_CREATE = 0x400;

inline int route_socket()
{
	int fd = socket(AF_NETLINK, SOCK_RAW, 0);
	nl_address me = {AF_NETLINK, 0, 0, 0};
	if (fd >= 0 && bind(fd, &me, sizeof(me)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* Sends len bytes of request and reads the answer into buf: the bytes read, or -1. */
inline long route_ask(int fd, const void *request, unsigned len, unsigned char *buf, unsigned size)
{
	nl_address k = {AF_NETLINK, 0, 0, 0};
	if (sendto(fd, request, len, 0, &k, sizeof(k)) != long(len))
		return -1;
	return recv(fd, buf, size, MSG_DONTWAIT);
}

/* A request with a fixed header of H bytes and room for attributes. */
template <typename H>
struct nl_request {
	nl_header h;
	H body;
	unsigned char attrs[64];
	unsigned used;

	void start(unsigned short type, unsigned short flags, const H &b)
	{
		memset(this, 0, sizeof(*this));
		h = {unsigned(sizeof(nl_header) + sizeof(H)), type, flags, 1, 0};
		body = b;
	}
	void attr(unsigned short type, const void *data, unsigned len)
	{
		nl_attr na = {static_cast<unsigned short>(4 + len), type};
		memcpy(attrs + used, &na, 4);
		memcpy(attrs + used + 4, data, len);
		used += (4 + len + 3) & ~3u;
		h.len = unsigned(sizeof(nl_header) + sizeof(H) + used);
	}
};

struct link_body {
	unsigned char family, pad;
	unsigned short type;
	int index;
	unsigned flags, change;
};
struct addr_body {
	unsigned char family, prefixlen, flags, scope;
	int index;
};
struct route_body {
	unsigned char family, dst_len, src_len, tos, table, protocol, scope, type;
	unsigned flags;
};

/* Turns one of lo's features on or off by its bit (16 TCP segmentation, 33 UDP
 * segmentation), through the device-control ioctl: 0 or -errno. */
inline int set_lo_feature(unsigned bit, bool on)
{
	struct {
		char name[16];
		void *data;
		char pad[12];
	} r = {};
	/* Set features: two blocks of {changed, wanted}. */
	unsigned set[2 + 4] = {0x3b, 2, 0, 0, 0, 0};
	set[2 + 2 * (bit / 32)] = 1u << (bit % 32);
	set[3 + 2 * (bit / 32)] = on ? 1u << (bit % 32) : 0;
	strcpy(r.name, "lo");
	r.data = set;
	int fd = socket(17 /* link-level packets */, SOCK_RAW, 0);
	int n = fd < 0 ? -1 : ioctl(fd, 0x8946, &r);
	int e = n < 0 ? errno : 0;
	if (fd >= 0)
		close(fd);
	return -e;
}

/* One read (not waiting) from a UDP socket that takes trains (UDP_GRO on) into buf: its length;
 * *seg the segment size its control message (17/104) gives, 0 without one. */
inline long read_train(int s, void *buf, unsigned size, int *seg)
{
	alignas(4) unsigned char control[64] = {};
	iovec iov = {buf, size};
	msghdr m = message_over(&iov, control, sizeof(control));
	long got = recvmsg(s, &m, MSG_DONTWAIT);
	auto *c = reinterpret_cast<cmsghdr *>(control);
	*seg = 0;
	if (got >= 0 && m.msg_controllen >= CMSG_LEN(4) && c->cmsg_level == 17 &&
	    c->cmsg_type == 104)
		memcpy(seg, CMSG_DATA(c), 4);
	return got;
}

/* Brings lo up: 0, or the request's error. */
inline int lo_up(int fd, bool up = true)
{
	nl_request<link_body> r;
	r.start(19 /* set link */, NLM_REQUEST | NLM_ACK, {0, 0, 0, 1, up ? 1u : 0u, 1});
	unsigned char buf[512];
	return nl_ack_error(buf, route_ask(fd, &r, r.h.len, buf, sizeof(buf)));
}

/* Adds (or with del, deletes) addr/prefix on lo: 0, or the request's error. */
inline int lo_address(int fd, unsigned addr, unsigned char prefix, bool del = false)
{
	nl_request<addr_body> r;
	r.start(del ? 21 : 20, NLM_REQUEST | NLM_ACK | (del ? 0 : NLM_CREATE),
		{AF_INET, prefix, 0, 0, 1});
	r.attr(2 /* local */, &addr, 4);
	r.attr(1 /* address */, &addr, 4);
	unsigned char buf[512];
	return nl_ack_error(buf, route_ask(fd, &r, r.h.len, buf, sizeof(buf)));
}

/* Adds (or deletes) a route of a type to dst/len in the main table (out of interface oif, with
 * link scope, when oif is given): 0, or the error. */
inline int typed_route(int fd, unsigned dst, unsigned char len, unsigned char type,
		       bool del = false, int oif = 0)
{
	nl_request<route_body> r;
	r.start(del ? 25 : 24, NLM_REQUEST | NLM_ACK | (del ? 0 : NLM_CREATE),
		{AF_INET, len, 0, 0, 254, 4, static_cast<unsigned char>(oif ? 253 : 0), type, 0});
	r.attr(1 /* destination */, &dst, 4);
	if (oif)
		r.attr(4 /* output interface */, &oif, 4);
	unsigned char buf[512];
	return nl_ack_error(buf, route_ask(fd, &r, r.h.len, buf, sizeof(buf)));
}
