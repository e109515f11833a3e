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

/* A routing-netlink socket bound to a port the kernel picks, or a negative value. */
inline long nl_route_socket()
{
	constexpr long nr_socket = 326, nr_bind = 327;
	long fd = call_kernel(nr_socket, 16, 3, 0, 0, 0, 0);
	nl_address me = {16, 0, 0, 0};
	if (fd >= 0 && call_kernel(nr_bind, fd, long(&me), sizeof(me), 0, 0, 0) != 0)
		return -1;
	return fd;
}

/* Sends len bytes of msg to the kernel's port: the bytes sent or a negative error. */
inline long nl_send_kernel(long fd, const void *msg, unsigned len)
{
	constexpr long nr_sendto = 335;
	nl_address k = {16, 0, 0, 0};
	return call_kernel(nr_sendto, fd, long(msg), len, 0, long(&k), sizeof(k));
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
