/*
 * The netlink records the netlink test programs build and read: the
 * socket address, the message header and the attribute header.
 */
#pragma once

#include <unistd.h>

struct nl_address {
	unsigned short family, pad;
	unsigned portid, groups;
};
struct nl_header {
	unsigned len;
	unsigned short type, flags;
	unsigned seq, portid;
};
struct nl_attr {
	unsigned short len, type;
};

/* A netlink socket of protocol bound to a port the kernel picks, or a negative value. */
inline long nl_socket(long protocol)
{
	constexpr long nr_socket = 326, nr_bind = 327;
	long fd = call_kernel(nr_socket, 16, 3, protocol, 0, 0, 0);
	nl_address me = {16, 0, 0, 0};
	if (fd >= 0 && call_kernel(nr_bind, fd, long(&me), sizeof(me), 0, 0, 0) != 0)
		return -1;
	return fd;
}

/* A routing-netlink socket bound to a port the kernel picks, or a negative value. */
inline long nl_route_socket()
{
	return nl_socket(0);
}

/* Sets a netlink-level option of fd to an int: 0 or a negative error. */
inline long nl_set_option(long fd, int option, int value)
{
	constexpr long nr_setsockopt = 339, sol_netlink = 270;
	return call_kernel(nr_setsockopt, fd, sol_netlink, option, long(&value), 4, 0);
}

/* Joins fd to a multicast group: 0 or a negative error. */
inline long nl_join_group(long fd, int group)
{
	return nl_set_option(fd, 1, group);
}

/* Turns on strict checking of fd's dump requests: 0 or a negative error. */
inline long nl_strict_dumps(long fd)
{
	return nl_set_option(fd, 12, 1);
}

/* Reads one pending message into buf (at most len bytes) without waiting. */
inline long nl_receive(long fd, unsigned char *buf, unsigned len)
{
	constexpr long nr_recvfrom = 337, dontwait = 0x40;
	return call_kernel(nr_recvfrom, fd, long(buf), len, dontwait, 0, 0);
}

/* Sends len bytes of msg to the kernel's port: the bytes sent or a negative error. */
inline long nl_send_kernel(long fd, const void *msg, unsigned len)
{
	constexpr long nr_sendto = 335;
	nl_address k = {16, 0, 0, 0};
	return call_kernel(nr_sendto, fd, long(msg), len, 0, long(&k), sizeof(k));
}

/* An IPv6 address as address and route attributes carry it. */
struct in6 {
	unsigned char b[16];
};

/* The address w0:w1:w2::w7. */
inline in6 v6(unsigned short w0, unsigned short w1, unsigned short w2, unsigned short w7)
{
	in6 a = {};
	unsigned short w[8] = {w0, w1, w2, 0, 0, 0, 0, w7};
	for (int i = 0; i < 8; i++) {
		a.b[2 * i] = (unsigned char)(w[i] >> 8);
		a.b[2 * i + 1] = (unsigned char)w[i];
	}
	return a;
}

/* The generic header and the controller's numbers the tests use. */
struct genl_header {
	unsigned char cmd, version;
	unsigned short reserved;
};
constexpr unsigned short NLCTRL_ID = 16;
constexpr unsigned char NLCTRL_GETFAMILY = 3, NLCTRL_NEWFAMILY = 1, NLCTRL_GETPOLICY = 10;
constexpr unsigned short NLCTRL_FAMILY_ID = 1, NLCTRL_FAMILY_NAME = 2, NLCTRL_OPS = 6,
			 NLCTRL_GROUPS = 7;

/* The attribute of type among the attributes in [from, end), or none. */
inline const nl_attr *nl_find_attr(const unsigned char *from, const unsigned char *end,
				   unsigned short type)
{
	while (from + 4 <= end) {
		const nl_attr *a = reinterpret_cast<const nl_attr *>(from);
		if (a->len < 4 || from + a->len > end)
			return nullptr;
		if ((a->type & 0x3fff) == type)
			return a;
		from += (a->len + 3) & ~3u;
	}
	return nullptr;
}

/* A controller request naming a family (flags: request plus any more). */
struct nlctrl_request {
	nl_header h;
	genl_header g;
	nl_attr a;
	char name[16];
};
inline nlctrl_request nlctrl_make(unsigned char cmd, const char *name, unsigned short flags,
				  unsigned seq)
{
	nlctrl_request r = {};
	unsigned n = 0;
	while (name[n] && n < 15) {
		r.name[n] = name[n];
		n++;
	}
	r.a = {(unsigned short)(4 + n + 1), NLCTRL_FAMILY_NAME};
	r.h = {unsigned(16 + 4 + ((r.a.len + 3) & ~3u)), NLCTRL_ID, flags, seq, 0};
	r.g = {cmd, 1, 0};
	return r;
}

/* The error of the acknowledgement at the start of buf (n bytes), or 1 for another message. */
inline int nl_ack_error(const unsigned char *buf, long n)
{
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	if (n < 20 || h->type != 2)
		return 1;
	int e;
	__builtin_memcpy(&e, buf + 16, 4);
	return e;
}

/*
 * Sets device index up with an acknowledged link request of sequence seq,
 * reading the answer into buf: the acknowledgement's error, or 1.
 */
inline int nl_set_link_up(long fd, int index, unsigned seq, unsigned char *buf, unsigned size)
{
	constexpr unsigned short setlink = 19, request_ack = 0x1 | 0x4;
	struct {
		nl_header h;
		unsigned char family, pad;
		unsigned short type;
		int index;
		unsigned flags, change;
	} r = {{32, setlink, request_ack, seq, 0}, 0, 0, 0, index, 1, 1};
	if (nl_send_kernel(fd, &r, sizeof(r)) != long(sizeof(r)))
		return 1;
	return nl_ack_error(buf, nl_receive(fd, buf, size));
}

/* The number of the generic family named name, asked of the controller on fd, or 0. */
inline unsigned short nlctrl_family_id(long fd, const char *name, unsigned char *buf, unsigned size)
{
	nlctrl_request r = nlctrl_make(NLCTRL_GETFAMILY, name, 0x1, 12);
	if (nl_send_kernel(fd, &r, r.h.len) != long(r.h.len) || nl_receive(fd, buf, size) <= 20)
		return 0;
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	const nl_attr *id = nl_find_attr(buf + 20, buf + h->len, NLCTRL_FAMILY_ID);
	unsigned short v = 0;
	if (h->type == NLCTRL_ID && id)
		__builtin_memcpy(&v, id + 1, 2);
	return v;
}

/*
 * Reads a dump into buf with receive() (the bytes read, or <= 0), handing
 * each message but the end to each(header): the number of reads, with the
 * end's status and header in *status and *done_header (left alone when no
 * end came within 64 reads).
 */
template <typename Receive, typename Each>
int nl_read_dump(unsigned char *buf, Receive receive, Each each, int *status,
		 nl_header *done_header)
{
	int reads = 0;
	for (int i = 0; i < 64; i++) {
		long n = receive();
		if (n <= 0)
			break;
		reads++;
		for (long at = 0; at + 16 <= n;) {
			const nl_header *h = reinterpret_cast<const nl_header *>(buf + at);
			if (h->len < 16 || at + long(h->len) > n)
				break;
			if (h->type == 3) {
				__builtin_memcpy(status, h + 1, 4);
				*done_header = *h;
				return reads;
			}
			each(h);
			at += (h->len + 3) & ~3u;
		}
	}
	return reads;
}
