/*
 * IPv6 address management from user space over routing netlink and the
 * address ioctls: 2001:db8::1/64 added to lo (announced on group 9, its
 * prefix route in /proc/net/ipv6_route, its line in /proc/net/if_inet6),
 * read back by a dump and a get request, refused a second time without
 * NLM_F_REPLACE and changed with it, the lifetime and "mngtmpaddr"
 * refusals, deleted once; a peer's /128 route moved by a replace; the
 * multicast and anycast dumps; an address added without detection used
 * at once (a datagram to itself arrives); an unprivileged user refused
 * every change (addresses, routes, the link's token) but still answered;
 * and an ioctl add and delete on an IPv6 socket.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet6_common.h"
#include "netlink_wire.h"

namespace
{

constexpr unsigned short REQUEST = 0x1, ACK = 0x4, REPLACE = 0x100, EXCL = 0x200, DUMP = 0x300,
			 NEWADDR = 20, DELADDR = 21, GETADDR = 22, GETMULTICAST = 58,
			 GETANYCAST = 62, SETLINK = 19, NEWROUTE = 24, DELROUTE = 25, GETROUTE = 26;
constexpr unsigned short IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_CACHEINFO = 6, IFA_MULTICAST = 7,
			 IFA_FLAGS = 8;
constexpr unsigned NODAD = 0x02, DEPRECATED = 0x20, TENTATIVE = 0x40, PERMANENT = 0x80,
		   MANAGETEMPADDR = 0x100, NOPREFIXROUTE = 0x200, MCAUTOJOIN = 0x400;
constexpr unsigned long SIOCSIFADDR = 0x8916, SIOCDIFADDR = 0x8936, SIOCSIFDSTADDR = 0x8918;
constexpr unsigned INFINITE = 0xffffffffu;

unsigned char buf[8192];

long receive(long fd)
{
	return nl_receive(fd, buf, sizeof(buf));
}

int set_lo_up(long fd)
{
	return nl_set_link_up(fd, 1, 60, buf, sizeof(buf));
}

/* An address request: header, address header, IFA_ADDRESS, and optional flags and lifetimes. */
struct addr_request {
	nl_header h;
	unsigned char family, plen, flags, scope;
	int index;
	nl_attr a_addr;
	in6 addr;
	nl_attr a_flags;
	unsigned ifa_flags;
	nl_attr a_ci;
	unsigned preferred, valid, created, updated;
};

struct addr_spec {
	unsigned short type, nl_flags;
	in6 addr;
	int plen, index;
	unsigned flags;
	bool lifetimes;
	unsigned preferred, valid;
};

unsigned make_request(addr_request *r, const addr_spec &s)
{
	memset(r, 0, sizeof(*r));
	unsigned len = 16 + 8 + 20 + 8;
	r->family = 10;
	r->plen = (unsigned char)s.plen;
	r->index = s.index;
	r->a_addr = {20, IFA_ADDRESS};
	r->addr = s.addr;
	r->a_flags = {8, IFA_FLAGS};
	r->ifa_flags = s.flags;
	if (s.lifetimes) {
		r->a_ci = {20, IFA_CACHEINFO};
		r->preferred = s.preferred;
		r->valid = s.valid;
		len += 20;
	}
	r->h = {len, s.type, (unsigned short)(REQUEST | ACK | s.nl_flags), 70, 0};
	return len;
}

int ask(long fd, const addr_spec &s)
{
	addr_request r;
	unsigned len = make_request(&r, s);
	if (nl_send_kernel(fd, &r, len) != long(len))
		return 1;
	return nl_ack_error(buf, receive(fd));
}

struct seen_addr {
	in6 addr;
	int plen, index;
	unsigned scope, flags, preferred, valid;
};

void read_addr(const nl_header *h, seen_addr *s, unsigned short attr)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
	const unsigned char *m = p + 16;
	*s = {};
	s->plen = m[1];
	s->scope = m[3];
	memcpy(&s->index, m + 4, 4);
	const nl_attr *a = nl_find_attr(p + 24, p + h->len, attr);
	if (a && a->len == 20)
		memcpy(&s->addr, a + 1, 16);
	const nl_attr *f = nl_find_attr(p + 24, p + h->len, IFA_FLAGS);
	if (f && f->len == 8)
		memcpy(&s->flags, f + 1, 4);
	else
		s->flags = m[2];
	const nl_attr *c = nl_find_attr(p + 24, p + h->len, IFA_CACHEINFO);
	if (c && c->len == 20) {
		memcpy(&s->preferred, c + 1, 4);
		memcpy(&s->valid, reinterpret_cast<const unsigned char *>(c + 1) + 4, 4);
	}
}

/* A dump of type (GETADDR, GETMULTICAST, GETANYCAST): the entries, or -1. */
int dump(long fd, unsigned short type, seen_addr *out, int max, unsigned short want,
	 unsigned short attr)
{
	unsigned char req[24] = {};
	nl_header r = {sizeof(req), type, REQUEST | DUMP, 50, 0};
	memcpy(req, &r, sizeof(r));
	req[16] = 10;
	if (nl_send_kernel(fd, req, sizeof(req)) != long(sizeof(req)))
		return -1;
	int n = 0, status = 1;
	bool wrong = false;
	nl_header end = {};
	nl_read_dump(
	    buf, [fd] { return receive(fd); },
	    [&](const nl_header *h) {
		    const unsigned char *m = reinterpret_cast<const unsigned char *>(h + 1);
		    if (h->type != want || m[0] != 10) {
			    wrong = true;
			    return;
		    }
		    if (n < max)
			    read_addr(h, &out[n++], attr);
	    },
	    &status, &end);
	return status == 0 && !wrong ? n : -1;
}

const seen_addr *find(const seen_addr *a, int n, const in6 &addr)
{
	for (int i = 0; i < n; i++)
		if (!memcmp(&a[i].addr, &addr, 16))
			return &a[i];
	return nullptr;
}

/* A get request for addr on index: the error, or 0 with *out filled. */
int get_addr(long fd, const in6 &addr, int index, seen_addr *out)
{
	struct {
		nl_header h;
		unsigned char family, plen, flags, scope;
		int index;
		nl_attr a;
		in6 addr;
	} r = {{44, GETADDR, REQUEST, 71, 0}, 10, 0, 0, 0, index, {20, IFA_ADDRESS}, addr};
	if (nl_send_kernel(fd, &r, sizeof(r)) != long(sizeof(r)))
		return 1;
	long got = receive(fd);
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	if (got >= 24 && h->type == NEWADDR) {
		read_addr(h, out, IFA_ADDRESS);
		return 0;
	}
	return nl_ack_error(buf, got);
}

/* Whether the file at path has a line starting with prefix. */
bool file_lists(const char *path, const char *prefix)
{
	static char text[8192];
	int f = open(path, O_RDONLY);
	if (f < 0)
		return false;
	long n = 0;
	for (long r;
	     n < long(sizeof(text)) - 1 && (r = read(f, text + n, sizeof(text) - 1 - n)) > 0;)
		n += r;
	close(f);
	text[n] = 0;
	size_t len = strlen(prefix);
	for (const char *line = text; *line;) {
		if (!strncmp(line, prefix, len))
			return true;
		const char *nl = strchr(line, '\n');
		if (!nl)
			break;
		line = nl + 1;
	}
	return false;
}

/* Whether /proc/net/ipv6_route has a line starting with prefix. */
bool route_listed(const char *prefix)
{
	return file_lists("/proc/net/ipv6_route", prefix);
}

/* The address messages of family 10 a member of group 9 got, by type. */
int events(long watcher, unsigned short type)
{
	int n = 0;
	for (long got; (got = receive(watcher)) > 0;) {
		const nl_header *h = reinterpret_cast<const nl_header *>(buf);
		if (h->type == type && buf[16] == 10)
			n++;
	}
	return n;
}

const char PREFIX_ROUTE[] = "20010db8000000000000000000000000 40 ";
/* 2001:db8::1 on lo (index 1), /64, global scope, permanent. */
const char IF_INET6_LINE[] = "20010db8000000000000000000000001 01 40 00 80       lo\n";

void addresses(long fd, long watcher)
{
	in6 a = v6(0x2001, 0xdb8, 0, 1);
	(void)events(watcher, NEWADDR);
	addr_spec add = {NEWADDR, 0, a, 64, 1, 0, false, 0, 0};
	CHECK(ask(fd, add) == 0);
	CHECK(events(watcher, NEWADDR) >= 1);
	seen_addr s[16];
	int n = dump(fd, GETADDR, s, 16, NEWADDR, IFA_ADDRESS);
	const seen_addr *e = find(s, n, a);
	if (!CHECK(e && e->plen == 64 && e->index == 1 && e->scope == 0))
		printf("  dump: %d entries\n", n);
	CHECK(e && (e->flags & PERMANENT) && e->preferred == INFINITE && e->valid == INFINITE);
	CHECK(route_listed(PREFIX_ROUTE));
	/* Detection on lo ends at once, in the address worker: wait for it. */
	seen_addr g = {};
	for (int i = 0; i < 200 && get_addr(fd, a, 1, &g) == 0 && (g.flags & TENTATIVE); i++) {
		timespec t = {0, 10000000};
		(void)nanosleep(&t, nullptr);
	}
	CHECK(!(g.flags & TENTATIVE));
	CHECK(file_lists("/proc/net/if_inet6", IF_INET6_LINE));
	(void)events(watcher, NEWADDR);

	/* Again: refused without NLM_F_REPLACE, and with NLM_F_EXCL. */
	CHECK(ask(fd, add) == -EEXIST);
	add.nl_flags = REPLACE | EXCL;
	CHECK(ask(fd, add) == -EEXIST);
	/* Replaced: finite lifetimes, preferred 0 makes it deprecated; one announcement. */
	add.nl_flags = REPLACE;
	add.lifetimes = true;
	add.preferred = 0;
	add.valid = 100;
	CHECK(ask(fd, add) == 0);
	int announced = events(watcher, NEWADDR);
	if (!CHECK(announced == 1))
		printf("  replace: %d announcements\n", announced);
	CHECK(get_addr(fd, a, 1, &g) == 0);
	CHECK((g.flags & DEPRECATED) && !(g.flags & PERMANENT));
	CHECK(g.preferred == 0 && g.valid <= 100 && g.valid >= 98);
	/* And back to permanent. */
	add.lifetimes = false;
	CHECK(ask(fd, add) == 0);
	CHECK(get_addr(fd, a, 1, &g) == 0 && (g.flags & PERMANENT) && !(g.flags & DEPRECATED));
	/* Replaced with IFA_F_NOPREFIXROUTE: the prefix route goes; without it, it comes back. */
	add.flags = NOPREFIXROUTE;
	CHECK(ask(fd, add) == 0);
	CHECK(!route_listed(PREFIX_ROUTE));
	add.flags = 0;
	CHECK(ask(fd, add) == 0);
	CHECK(route_listed(PREFIX_ROUTE));

	/* Refusals. */
	struct {
		addr_spec spec;
		int err;
	} bad[] = {
	    {{NEWADDR, 0, v6(0x2001, 0xdb8, 5, 1), 64, 1, 0, true, 200, 100}, -EINVAL},
	    {{NEWADDR, 0, v6(0x2001, 0xdb8, 5, 1), 64, 1, 0, true, 0, 0}, -EINVAL},
	    {{NEWADDR, 0, v6(0x2001, 0xdb8, 5, 1), 80, 1, MANAGETEMPADDR, false, 0, 0}, -EINVAL},
	    {{NEWADDR, 0, v6(0x2001, 0xdb8, 5, 1), 129, 1, 0, false, 0, 0}, -EINVAL},
	    {{NEWADDR, 0, v6(0x2001, 0xdb8, 5, 1), 64, 99, 0, false, 0, 0}, -ENODEV},
	    {{NEWADDR, 0, v6(0xff02, 0, 0, 1), 64, 1, 0, false, 0, 0}, -EADDRNOTAVAIL},
	    {{DELADDR, 0, v6(0x2001, 0xdb8, 5, 1), 64, 1, 0, false, 0, 0}, -EADDRNOTAVAIL},
	    {{DELADDR, 0, a, 48, 1, 0, false, 0, 0}, -EADDRNOTAVAIL},
	    {{DELADDR, 0, a, 129, 1, 0, false, 0, 0}, -EINVAL},
	    {{DELADDR, 0, a, 64, 99, 0, false, 0, 0}, -ENODEV},
	};
	for (auto &c : bad) {
		int err = ask(fd, c.spec);
		if (!CHECK(err == c.err))
			printf("  type %u plen %d index %d: %d, wanted %d\n", c.spec.type,
			       c.spec.plen, c.spec.index, err, c.err);
	}
	CHECK(get_addr(fd, v6(0x2001, 0xdb8, 5, 1), 0, &g) == -EADDRNOTAVAIL);
	/* mngtmpaddr on a /64 is accepted (lo makes no temporary addresses). */
	addr_spec managed = {
	    NEWADDR, 0, v6(0x2001, 0xdb8, 6, 1), 64, 1, MANAGETEMPADDR | NODAD, false, 0, 0};
	CHECK(ask(fd, managed) == 0);
	CHECK(get_addr(fd, managed.addr, 1, &g) == 0 && (g.flags & MANAGETEMPADDR));
	managed.type = DELADDR;
	CHECK(ask(fd, managed) == 0);

	/* Deleted once: gone from the dump, its prefix route gone, announced. */
	(void)events(watcher, DELADDR);
	addr_spec del = {DELADDR, 0, a, 64, 1, 0, false, 0, 0};
	CHECK(ask(fd, del) == 0);
	CHECK(events(watcher, DELADDR) == 1);
	CHECK(ask(fd, del) == -EADDRNOTAVAIL);
	n = dump(fd, GETADDR, s, 16, NEWADDR, IFA_ADDRESS);
	CHECK(n >= 1 && !find(s, n, a) && find(s, n, v6(0, 0, 0, 1)));
	CHECK(!route_listed(PREFIX_ROUTE));
	CHECK(!file_lists("/proc/net/if_inet6", IF_INET6_LINE));
	CHECK(get_addr(fd, a, 1, &g) == -EADDRNOTAVAIL);
}

/* An address added without detection is usable at once: bound to it, a socket receives the
 * datagram it sends itself right after the add. Running first-in-first-out, the program keeps
 * the processor from the address worker until it blocks. */
void usable_at_once(long fd)
{
	sched_param fifo = {1}, normal = {0};
	CHECK(sched_setscheduler(0, SCHED_FIFO, &fifo) == 0);
	addr_spec add = {NEWADDR, 0, v6(0x2001, 0xdb8, 1, 1), 64, 1, NODAD, false, 0, 0};
	CHECK(ask(fd, add) == 0);
	int s = socket(AF_INET6, SOCK_DGRAM, 0);
	sockaddr_in6 at = inet6_loopback(6300);
	memcpy(at.addr, add.addr.b, 16);
	CHECK(s >= 0 && bind(s, &at, sizeof(at)) == 0);
	CHECK(sendto(s, "self", 4, 0, &at, sizeof(at)) == 4);
	char got[8];
	long n = recv(s, got, sizeof(got), MSG_DONTWAIT);
	CHECK(sched_setscheduler(0, SCHED_OTHER, &normal) == 0);
	if (!CHECK(n == 4 && !memcmp(got, "self", 4)))
		printf("  the datagram to the new address: %ld (errno %d)\n", n, errno);
	close(s);
	add.type = DELADDR;
	CHECK(ask(fd, add) == 0);
}

/* An RTM_NEWADDR (or DELADDR) with IFA_LOCAL local and IFA_ADDRESS peer. */
int ask_peer(long fd, unsigned short type, unsigned short nl_flags, const in6 &local,
	     const in6 &peer)
{
	struct {
		nl_header h;
		unsigned char family, plen, flags, scope;
		int index;
		nl_attr a_local;
		in6 local;
		nl_attr a_peer;
		in6 peer;
	} r = {{64, type, (unsigned short)(REQUEST | ACK | nl_flags), 72, 0},
	       10,
	       64,
	       0,
	       0,
	       1,
	       {20, IFA_LOCAL},
	       local,
	       {20, IFA_ADDRESS},
	       peer};
	if (nl_send_kernel(fd, &r, sizeof(r)) != long(sizeof(r)))
		return 1;
	return nl_ack_error(buf, receive(fd));
}

void peers(long fd)
{
	in6 local = v6(0x2001, 0xdb8, 9, 1), p1 = v6(0x2001, 0xdb8, 0xa, 2),
	    p2 = v6(0x2001, 0xdb8, 0xa, 3);
	const char P1[] = "20010db8000a00000000000000000002 80 ",
		   P2[] = "20010db8000a00000000000000000003 80 ";
	CHECK(ask_peer(fd, NEWADDR, 0, local, p1) == 0);
	/* The message names the address as IFA_LOCAL and the peer as IFA_ADDRESS. */
	seen_addr s[16];
	int n = dump(fd, GETADDR, s, 16, NEWADDR, IFA_LOCAL);
	const seen_addr *e = find(s, n, local);
	CHECK(e && e->plen == 64);
	n = dump(fd, GETADDR, s, 16, NEWADDR, IFA_ADDRESS);
	CHECK(find(s, n, p1) != nullptr);
	CHECK(route_listed(P1));
	/* A new peer moves the /128 route. */
	CHECK(ask_peer(fd, NEWADDR, REPLACE, local, p2) == 0);
	CHECK(!route_listed(P1) && route_listed(P2));
	n = dump(fd, GETADDR, s, 16, NEWADDR, IFA_ADDRESS);
	CHECK(find(s, n, p2) && !find(s, n, p1));
	CHECK(ask_peer(fd, DELADDR, 0, local, p2) == 0);
	CHECK(!route_listed(P2));
	n = dump(fd, GETADDR, s, 16, NEWADDR, IFA_LOCAL);
	CHECK(n >= 1 && !find(s, n, local));
}

void group_dumps(long fd)
{
	seen_addr s[16];
	int n = dump(fd, GETMULTICAST, s, 16, GETMULTICAST, IFA_MULTICAST);
	/* lo listens to ff01::1 and ff02::1. */
	const seen_addr *all = find(s, n, v6(0xff02, 0, 0, 1));
	if (!CHECK(n >= 2 && find(s, n, v6(0xff01, 0, 0, 1)) && all))
		printf("  multicast dump: %d\n", n);
	CHECK(all && all->plen == 128 && all->flags == PERMANENT && all->index == 1 &&
	      all->scope == 0 && all->valid == INFINITE);
	CHECK(dump(fd, GETANYCAST, s, 16, GETANYCAST, IFA_ADDRESS) >= 0);
	/* A multicast address flagged for automatic join: its group is joined on lo with it
	 * (as the auto-join socket's membership) and left when the address goes. */
	in6 group = v6(0xff02, 0, 0, 0x77);
	addr_spec join = {NEWADDR, 0, group, 128, 1, MCAUTOJOIN | NODAD, false, 0, 0};
	CHECK(ask(fd, join) == 0);
	n = dump(fd, GETMULTICAST, s, 16, GETMULTICAST, IFA_MULTICAST);
	const seen_addr *joined = find(s, n, group);
	CHECK(joined && joined->index == 1);
	CHECK(ask(fd, join) == -EEXIST);
	addr_spec leave = {DELADDR, 0, group, 128, 1, 0, false, 0, 0};
	CHECK(ask(fd, leave) == 0);
	n = dump(fd, GETMULTICAST, s, 16, GETMULTICAST, IFA_MULTICAST);
	CHECK(n >= 2 && !find(s, n, group));
}

struct ioctl_request {
	in6 addr;
	unsigned plen;
	int index;
};

void ioctls()
{
	int s = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	if (!CHECK(s >= 0)) {
		printf("  socket: errno %d\n", errno);
		return;
	}
	ioctl_request r = {v6(0x2001, 0xdb8, 2, 5), 64, 1};
	CHECK(ioctl(s, SIOCSIFADDR, &r) == 0);
	CHECK(ioctl(s, SIOCSIFADDR, &r) < 0 && errno == EEXIST);
	long fd = nl_route_socket();
	seen_addr g;
	CHECK(get_addr(fd, r.addr, 1, &g) == 0 && g.plen == 64 && (g.flags & PERMANENT));
	CHECK(route_listed("20010db8000200000000000000000000 40 "));
	CHECK(ioctl(s, SIOCDIFADDR, &r) == 0);
	CHECK(ioctl(s, SIOCDIFADDR, &r) < 0 && errno == EADDRNOTAVAIL);
	CHECK(get_addr(fd, r.addr, 1, &g) == -EADDRNOTAVAIL);
	ioctl_request none = {v6(0x2001, 0xdb8, 2, 5), 64, 99};
	CHECK(ioctl(s, SIOCSIFADDR, &none) < 0 && errno == ENODEV);
	CHECK(ioctl(s, SIOCDIFADDR, &none) < 0 && errno == ENODEV);
	/* A tunnel's destination needs a tunnel device; lo is none. */
	CHECK(ioctl(s, SIOCSIFDSTADDR, &r) < 0 && errno == ENODEV);
	CHECK(ioctl(s, SIOCSIFADDR, reinterpret_cast<void *>(8)) < 0 && errno == EFAULT);
	close(int(fd));
	close(s);
}

/* RTM_NEWROUTE or RTM_DELROUTE of 2001:db8:1::/48 on lo: the acknowledgement's error. */
int route_change(long fd, unsigned short type)
{
	struct {
		nl_header h;
		unsigned char family, dst_len, src_len, tos, table, protocol, scope, rtype;
		unsigned flags;
		nl_attr a_dst;
		in6 dst;
		nl_attr a_oif;
		int oif;
	} r = {{56, type, REQUEST | ACK, 72, 0}, 10,     48, 0, 0, 254, 3, 0, 1, 0, {20, 1},
	       v6(0x2001, 0xdb8, 1, 0),          {8, 4}, 1};
	static_assert(sizeof(r) == 56);
	if (nl_send_kernel(fd, &r, sizeof(r)) != long(sizeof(r)))
		return 1;
	return nl_ack_error(buf, receive(fd));
}

/* A dump of the IPv6 routes: the number of route messages, or -1. */
int route_dump(long fd)
{
	unsigned char req[28] = {};
	nl_header r = {sizeof(req), GETROUTE, REQUEST | DUMP, 51, 0};
	memcpy(req, &r, sizeof(r));
	req[16] = 10;
	if (nl_send_kernel(fd, req, sizeof(req)) != long(sizeof(req)))
		return -1;
	int n = 0, status = 1;
	nl_header end = {};
	nl_read_dump(
	    buf, [fd] { return receive(fd); },
	    [&](const nl_header *h) {
		    n += h->type == NEWROUTE && h->len >= 28 &&
			 reinterpret_cast<const unsigned char *>(h)[16] == 10;
	    },
	    &status, &end);
	return status == 0 ? n : -1;
}

/* RTM_SETLINK of lo's interface token (IFLA_AF_SPEC, family 10, the token). */
int set_token(long fd)
{
	struct {
		nl_header h;
		unsigned char family, pad;
		unsigned short type;
		int index;
		unsigned flags, change;
		nl_attr spec, family_block, token;
		in6 value;
	} r = {{60, SETLINK, REQUEST | ACK, 73, 0},
	       0,
	       0,
	       0,
	       1,
	       0,
	       0,
	       {28, 26},
	       {24, 10},
	       {20, 7},
	       v6(0, 0, 0, 0x11)};
	static_assert(sizeof(r) == 60);
	if (nl_send_kernel(fd, &r, sizeof(r)) != long(sizeof(r)))
		return 1;
	return nl_ack_error(buf, receive(fd));
}

void unprivileged()
{
	int status = check::child_status([] {
		/* The socket is opened while privileged: the ioctls check the caller. */
		int sk = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		long fd = nl_route_socket();
		if (fd < 0)
			_exit(3);
		addr_spec add = {NEWADDR, 0, v6(0x2001, 0xdb8, 7, 1), 64, 1, 0, false, 0, 0};
		if (ask(fd, add) != -EPERM)
			_exit(4);
		addr_spec del = {DELADDR, 0, v6(0, 0, 0, 1), 128, 1, 0, false, 0, 0};
		if (ask(fd, del) != -EPERM)
			_exit(5);
		/* Routes and the link's IPv6 settings are refused the same way. */
		if (route_change(fd, NEWROUTE) != -EPERM)
			_exit(10);
		if (route_change(fd, DELROUTE) != -EPERM)
			_exit(11);
		if (set_token(fd) != -EPERM)
			_exit(12);
		/* Queries need no privilege. */
		seen_addr s[16], g;
		int n = dump(fd, GETADDR, s, 16, NEWADDR, IFA_ADDRESS);
		if (n < 1 || !find(s, n, v6(0, 0, 0, 1)))
			_exit(6);
		if (route_dump(fd) < 1)
			_exit(13);
		if (get_addr(fd, v6(0, 0, 0, 1), 1, &g) != 0 || g.plen != 128)
			_exit(7);
		ioctl_request r = {v6(0x2001, 0xdb8, 7, 1), 64, 1};
		if (sk < 0 || ioctl(sk, SIOCSIFADDR, &r) == 0 || errno != EPERM)
			_exit(8);
		ioctl_request lo = {v6(0, 0, 0, 1), 128, 1};
		if (ioctl(sk, SIOCDIFADDR, &lo) == 0 || errno != EPERM)
			_exit(9);
		_exit(0);
	});
	if (!CHECK(status == 0))
		printf("  the unprivileged child ended with %d\n", status);
	/* Nothing changed: ::1 is still there, and the refused route is absent. */
	long fd = nl_route_socket();
	seen_addr g;
	CHECK(get_addr(fd, v6(0, 0, 0, 1), 1, &g) == 0);
	CHECK(!route_listed("20010db8000100000000000000000000 30 "));
	/* The same route request from an administrator is accepted and taken back. */
	CHECK(route_change(fd, NEWROUTE) == 0);
	CHECK(route_listed("20010db8000100000000000000000000 30 "));
	CHECK(route_change(fd, DELROUTE) == 0);
	close(int(fd));
}

} // namespace

int main(int, char **, char **)
{
	long fd = nl_route_socket();
	long watcher = nl_route_socket();
	int group = 9;
	if (!CHECK(fd >= 0 && watcher >= 0 && nl_join_group(watcher, group) == 0))
		return check::finish("ipv6_nl");
	CHECK(set_lo_up(fd) == 0);
	addresses(fd, watcher);
	usable_at_once(fd);
	peers(fd);
	group_dumps(fd);
	ioctls();
	unprivileged();
	close(int(watcher));
	close(int(fd));
	return check::finish("ipv6_nl");
}
