/*
 * IPv4 addresses from user space: lo brought up carries 127.0.0.1/8 (seen
 * in an address dump and by the address ioctl); an address added on lo
 * brings its local, broadcast and prefix routes (seen in a route dump)
 * and a notification on the address group; a second address of the
 * subnet is secondary and goes with its primary; bad requests, an
 * unprivileged one and a preferred lifetime of 0 (deprecated).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"

namespace
{

// EXCL has the same value as one of the two bits in DUMP (0x300 is 0x100 | 0x200), so the message
// type decides the meaning: on NEWADDR it refuses an existing address, on GETADDR it is half of a
// dump request.
constexpr unsigned short REQUEST = 0x1, ACK = 0x4, EXCL = 0x200, CREATE = 0x400, DUMP = 0x300,
			 NEWADDR = 20, DELADDR = 21, GETADDR = 22, NEWROUTE = 24, GETROUTE = 26;
constexpr unsigned short IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_BROADCAST = 4, IFA_CACHEINFO = 6,
			 IFA_FLAGS = 8;
constexpr unsigned short RTA_DST = 1;
constexpr unsigned SECONDARY = 0x01, DEPRECATED = 0x20, PERMANENT = 0x80;

// Eight bytes behind the 16-byte netlink header, so the attributes of an address message start at
// offset 24.
struct ifaddr_header {
	unsigned char family, prefixlen, flags, scope;
	int index;
};
// Twelve bytes behind the 16-byte netlink header, so the attributes of a route message start at
// offset 28.
struct route_header {
	unsigned char family, dst_len, src_len, tos, table, protocol, scope, type;
	unsigned flags;
};

// Shared by acknowledgements, dumps and group events; the next receive overwrites it, so callers
// copy values out before they ask again.
unsigned char buf[8192];

// The first octet takes the top byte: ip(127, 0, 0, 1) is 0x7f000001. The number goes into
// attributes without a byte swap, so its memory order is network order on a big-endian machine.
constexpr unsigned ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
	return a << 24 | b << 16 | c << 8 | d;
}

long receive(long fd, unsigned len = sizeof(buf))
{
	return nl_receive(fd, buf, len);
}

/* An address request under construction: header, family header, attributes. */
struct addr_request {
	// The header, the family header and attrs lie back to back and are sent as the first h.len
	// bytes of the struct; used comes behind them and stays out of the message.
	nl_header h;
	ifaddr_header a;
	// attr() does not check this size. The largest request here takes 28 bytes: 8 for a local
	// address and 20 for the lifetimes.
	unsigned char attrs[64];
	unsigned used;

	void attr(unsigned short type, const void *data, unsigned len)
	{
		// The attribute's own length leaves the padding out, while used moves on to the next
		// multiple of 4. A 4-byte address after an empty start gives used = 8 and h.len = 16 + 8 +
		// 8 = 32.
		nl_attr na = {(unsigned short)(4 + len), type};
		memcpy(attrs + used, &na, 4);
		memcpy(attrs + used + 4, data, len);
		used += (4 + len + 3) & ~3u;
		h.len = unsigned(sizeof(nl_header) + sizeof(ifaddr_header) + used);
	}
	void u32(unsigned short type, unsigned v) { attr(type, &v, 4); }
};

// Builds an IPv4 request for interface 1 (lo). A local of 0 adds no IFA_LOCAL at all, which lets
// bad_requests leave it out or add a zero one by hand.
addr_request make_addr(unsigned short type, unsigned short flags, unsigned local, int plen,
		       unsigned seq)
{
	addr_request r = {};
	r.h = {unsigned(sizeof(nl_header) + sizeof(ifaddr_header)), type, flags, seq, 0};
	r.a = {2, (unsigned char)plen, 0, 0, 1};
	if (local)
		r.u32(IFA_LOCAL, local);
	return r;
}

// Gives 0 or a negative errno from the acknowledgement, so r needs the ACK flag for a success to
// be answered too. A send that fails or is short gives 1, which equals none of the results the
// tests expect.
int ask(long fd, const addr_request &r)
{
	if (nl_send_kernel(fd, &r, r.h.len) != long(r.h.len))
		return 1;
	return nl_ack_error(buf, receive(fd));
}

// off counts from the start of the message: 24 for addresses, 28 for routes. A missing attribute
// gives dflt.
unsigned attr_u32(const nl_header *h, unsigned off, unsigned short type, unsigned dflt = 0)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
	const nl_attr *a = nl_find_attr(p + off, p + h->len, type);
	unsigned v = dflt;
	// 4 bytes of attribute header and 4 of value; a shorter attribute is treated like a missing
	// one.
	if (a && a->len >= 8)
		memcpy(&v, a + 1, 4);
	return v;
}

/* The addresses of lo from a dump: local, prefix length, flags, each packed into out. */
struct seen_addr {
	unsigned local;
	int plen;
	// Taken from the 32-bit IFA_FLAGS attribute, not from the 8-bit field of the header.
	unsigned flags;
	unsigned preferred;
};

// Returns the number of lo's addresses stored, at most max, or -1 when the request or the dump
// fails.
int dump_addrs(long fd, seen_addr *out, int max)
{
	nl_header r = {sizeof(nl_header) + 8, GETADDR, REQUEST | DUMP, 50, 0};
	unsigned char req[24] = {};
	memcpy(req, &r, sizeof(r));
	// The first byte after the netlink header is the family: 2, IPv4.
	req[16] = 2;
	if (nl_send_kernel(fd, req, sizeof(req)) != long(sizeof(req)))
		return -1;
	// status starts as a failure, so the count is returned only if the dump reader sets it to 0.
	int n = 0, status = 1;
	nl_header end = {};
	nl_read_dump(
	    buf, [fd] { return receive(fd); },
	    [&](const nl_header *h) {
		    const ifaddr_header *a = reinterpret_cast<const ifaddr_header *>(h + 1);
		    // Entries beyond max are passed over; the callback has no way to stop the dump.
		    if (h->type != NEWADDR || a->index != 1 || n >= max)
			    return;
		    unsigned ci[4] = {};
		    const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
		    const nl_attr *c = nl_find_attr(p + 24, p + h->len, IFA_CACHEINFO);
		    // 4 bytes of header and four 32-bit words, the first being the preferred lifetime.
		    // Without the attribute ci stays zero and preferred reads 0.
		    if (c && c->len == 20)
			    memcpy(ci, c + 1, 16);
		    out[n++] = {attr_u32(h, 24, IFA_LOCAL), a->prefixlen,
				attr_u32(h, 24, IFA_FLAGS), ci[0]};
	    },
	    &status, &end);
	return status == 0 ? n : -1;
}

// The result points into the caller's array, so it must be looked up again after the next dump
// into that array. A failed dump's count of -1 finds nothing.
const seen_addr *find_addr(const seen_addr *a, int n, unsigned local)
{
	for (int i = 0; i < n; i++)
		if (a[i].local == local)
			return &a[i];
	return nullptr;
}

struct seen_route {
	unsigned dst;
	int len, table, type;
};

int dump_routes(long fd, seen_route *out, int max)
{
	unsigned char req[28] = {};
	nl_header r = {sizeof(req), GETROUTE, REQUEST | DUMP, 51, 0};
	memcpy(req, &r, sizeof(r));
	req[16] = 2;
	if (nl_send_kernel(fd, req, sizeof(req)) != long(sizeof(req)))
		return -1;
	int n = 0, status = 1;
	nl_header end = {};
	// Reads at most 1024 bytes at a time although buf holds 8192, so a longer route dump has to
	// arrive in several pieces.
	nl_read_dump(
	    buf, [fd] { return receive(fd, 1024); },
	    [&](const nl_header *h) {
		    const route_header *rt = reinterpret_cast<const route_header *>(h + 1);
		    if (h->type != NEWROUTE || rt->family != 2 || n >= max)
			    return;
		    // A route without a destination attribute is stored with dst 0.
		    out[n++] = {attr_u32(h, 28, RTA_DST), rt->dst_len, rt->table, rt->type};
	    },
	    &status, &end);
	return status == 0 ? n : -1;
}

bool has_route(const seen_route *r, int n, unsigned dst, int len, int table, int type)
{
	for (int i = 0; i < n; i++)
		if (r[i].dst == dst && r[i].len == len && r[i].table == table && r[i].type == type)
			return true;
	return false;
}

int set_lo_up(long fd)
{
	return nl_set_link_up(fd, 1, 60, buf, sizeof(buf));
}

// 32 bytes: the interface name, then an IPv4 socket address whose addr has the form ip() gives.
struct ifreq_in {
	char name[16];
	unsigned short family, port;
	unsigned addr;
	unsigned char zero[8];
};

int ioc(long fd, unsigned cmd, ifreq_in *q)
{
	return ioctl(int(fd), cmd, q) < 0 ? -errno : 0;
}

void loopback_address(long fd)
{
	CHECK(set_lo_up(fd) == 0);
	seen_addr a[8];
	int n = dump_addrs(fd, a, 8);
	const seen_addr *lo = find_addr(a, n, ip(127, 0, 0, 1));
	CHECK(lo && lo->plen == 8 && (lo->flags & PERMANENT) && !(lo->flags & SECONDARY));
	/* The address ioctl on a netlink socket, and on a name nobody has. */
	ifreq_in q = {};
	strcpy(q.name, "lo");
	CHECK(ioc(fd, 0x8915, &q) == 0 && q.family == 2 && q.addr == ip(127, 0, 0, 1));
	q = {};
	strcpy(q.name, "lo");
	// The same request layout returns the netmask here: a prefix length of 8 is 255.0.0.0.
	CHECK(ioc(fd, 0x891b, &q) == 0 && q.addr == ip(255, 0, 0, 0));
	strcpy(q.name, "nosuch0");
	CHECK(ioc(fd, 0x8915, &q) == -ENODEV);
	/* The local route of 127.0.0.1 and the local prefix of lo. */
	seen_route r[32];
	int m = dump_routes(fd, r, 32);
	CHECK(has_route(r, m, ip(127, 0, 0, 1), 32, 255, 2));
	CHECK(has_route(r, m, ip(127, 0, 0, 0), 8, 255, 2));
	CHECK(has_route(r, m, ip(127, 255, 255, 255), 32, 255, 3));
}

/* The messages a member of the address group got: type and local, in order. */
int group_events(long watcher, unsigned short *types, unsigned *locals, int max)
{
	int n = 0;
	// max is tested before receiving, so a full array takes no further message off the socket.
	// Otherwise the loop ends at the first receive that returns 0 or less.
	for (long got; n < max && (got = receive(watcher)) > 0;) {
		const nl_header *h = reinterpret_cast<const nl_header *>(buf);
		// Other message types are dropped without using up an entry.
		if (h->type != NEWADDR && h->type != DELADDR)
			continue;
		types[n] = h->type;
		locals[n++] = attr_u32(h, 24, IFA_LOCAL);
	}
	return n;
}

// Returns 0, the negative errno of a failed open, or -1 if the value was not written whole in one
// call.
int write_setting(const char *path, const char *value)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, value, strlen(value));
	close(fd);
	return n == long(strlen(value)) ? 0 : -1;
}

void address_routes(long fd)
{
	long watcher = nl_route_socket();
	int group = 5;
	// Joined before the first change, since the events are checked by count and position later.
	CHECK(nl_join_group(watcher, group) == 0);
	addr_request r =
	    make_addr(NEWADDR, REQUEST | ACK | CREATE | EXCL, ip(192, 168, 1, 10), 24, 61);
	r.u32(IFA_BROADCAST, ip(192, 168, 1, 255));
	CHECK(ask(fd, r) == 0);
	seen_route rt[32];
	int m = dump_routes(fd, rt, 32);
	CHECK(has_route(rt, m, ip(192, 168, 1, 10), 32, 255, 2));
	CHECK(has_route(rt, m, ip(192, 168, 1, 255), 32, 255, 3));
	/* On a loopback device the prefix route is of type local. */
	CHECK(has_route(rt, m, ip(192, 168, 1, 0), 24, 255, 2));
	/* The same address again, and a second one of the subnet (secondary). */
	CHECK(ask(fd, r) == -EEXIST);
	r = make_addr(NEWADDR, REQUEST | ACK | CREATE, ip(192, 168, 1, 11), 24, 62);
	r.u32(IFA_BROADCAST, ip(192, 168, 1, 255));
	CHECK(ask(fd, r) == 0);
	seen_addr a[8];
	int n = dump_addrs(fd, a, 8);
	const seen_addr *p = find_addr(a, n, ip(192, 168, 1, 10));
	const seen_addr *s = find_addr(a, n, ip(192, 168, 1, 11));
	CHECK(p && !(p->flags & SECONDARY) && s && (s->flags & SECONDARY));
	/* The primary goes: without promotion its secondary goes first, then it. */
	r = make_addr(DELADDR, REQUEST | ACK, ip(192, 168, 1, 10), 24, 63);
	CHECK(ask(fd, r) == 0);
	unsigned short types[8];
	unsigned locals[8];
	// Two additions and two deletions; the repeated addition that failed with EEXIST announced
	// nothing. Reading until the queue is empty lets the next group_events start with the
	// promotion case.
	int e = group_events(watcher, types, locals, 8);
	CHECK(e == 4);
	CHECK(types[0] == NEWADDR && locals[0] == ip(192, 168, 1, 10));
	CHECK(types[1] == NEWADDR && locals[1] == ip(192, 168, 1, 11));
	CHECK(types[2] == DELADDR && locals[2] == ip(192, 168, 1, 11));
	CHECK(types[3] == DELADDR && locals[3] == ip(192, 168, 1, 10));
	n = dump_addrs(fd, a, 8);
	CHECK(n == 1 && a[0].local == ip(127, 0, 0, 1));
	m = dump_routes(fd, rt, 32);
	CHECK(!has_route(rt, m, ip(192, 168, 1, 10), 32, 255, 2));
	CHECK(!has_route(rt, m, ip(192, 168, 1, 255), 32, 255, 3));
	CHECK(!has_route(rt, m, ip(192, 168, 1, 0), 24, 255, 2));
	// r still holds the deletion that has just succeeded, so this repeats it on an address that is
	// gone.
	CHECK(ask(fd, r) == -EADDRNOTAVAIL);

	/* With promote_secondaries the secondary becomes the primary, announced after the
	 * deletion, and keeps the subnet's routes. */
	CHECK(write_setting("/proc/sys/net/ipv4/conf/lo/promote_secondaries", "1") == 0);
	r = make_addr(NEWADDR, REQUEST | ACK | CREATE, ip(192, 168, 1, 10), 24, 64);
	r.u32(IFA_BROADCAST, ip(192, 168, 1, 255));
	CHECK(ask(fd, r) == 0);
	r = make_addr(NEWADDR, REQUEST | ACK | CREATE, ip(192, 168, 1, 11), 24, 65);
	r.u32(IFA_BROADCAST, ip(192, 168, 1, 255));
	CHECK(ask(fd, r) == 0);
	r = make_addr(DELADDR, REQUEST | ACK, ip(192, 168, 1, 10), 24, 66);
	CHECK(ask(fd, r) == 0);
	e = group_events(watcher, types, locals, 8);
	CHECK(e == 4);
	CHECK(types[2] == DELADDR && locals[2] == ip(192, 168, 1, 10));
	CHECK(types[3] == NEWADDR && locals[3] == ip(192, 168, 1, 11));
	n = dump_addrs(fd, a, 8);
	s = find_addr(a, n, ip(192, 168, 1, 11));
	CHECK(n == 2 && s && !(s->flags & SECONDARY));
	m = dump_routes(fd, rt, 32);
	CHECK(has_route(rt, m, ip(192, 168, 1, 11), 32, 255, 2));
	CHECK(!has_route(rt, m, ip(192, 168, 1, 10), 32, 255, 2));
	CHECK(has_route(rt, m, ip(192, 168, 1, 0), 24, 255, 2));
	CHECK(has_route(rt, m, ip(192, 168, 1, 255), 32, 255, 3));
	r = make_addr(DELADDR, REQUEST | ACK, ip(192, 168, 1, 11), 24, 67);
	CHECK(ask(fd, r) == 0);
	// Puts the setting back for the tests that follow on the same lo.
	CHECK(write_setting("/proc/sys/net/ipv4/conf/lo/promote_secondaries", "0") == 0);
	close(int(watcher));
}

void bad_requests(long fd)
{
	// A prefix length of 33 is beyond the 32 bits of an IPv4 address.
	addr_request r = make_addr(NEWADDR, REQUEST | ACK | CREATE, 0, 33, 70);
	r.u32(IFA_LOCAL, ip(10, 1, 1, 1));
	CHECK(ask(fd, r) == -EINVAL);
	r = make_addr(NEWADDR, REQUEST | ACK | CREATE, 0, 24, 71);
	// IFA_ADDRESS alone does not do: the request carries no IFA_LOCAL.
	r.u32(IFA_ADDRESS, ip(10, 1, 1, 1));
	CHECK(ask(fd, r) == -EINVAL);
	/* Local 0.0.0.0 is a success that changes nothing. */
	r = make_addr(NEWADDR, REQUEST | ACK | CREATE, 0, 24, 72);
	r.u32(IFA_LOCAL, 0);
	CHECK(ask(fd, r) == 0);
	r = make_addr(NEWADDR, REQUEST | ACK | CREATE, ip(10, 1, 1, 1), 24, 73);
	r.a.index = 9999;
	CHECK(ask(fd, r) == -ENODEV);
	/* Valid lifetime 0, and preferred above valid. */
	unsigned ci[4] = {20, 10, 0, 0};
	// Preferred 20 s exceeds valid 10 s; the next request has both at 0.
	r = make_addr(NEWADDR, REQUEST | ACK | CREATE, ip(10, 1, 1, 1), 24, 74);
	r.attr(IFA_CACHEINFO, ci, 16);
	CHECK(ask(fd, r) == -EINVAL);
	ci[0] = 0;
	ci[1] = 0;
	r = make_addr(NEWADDR, REQUEST | ACK | CREATE, ip(10, 1, 1, 1), 24, 75);
	r.attr(IFA_CACHEINFO, ci, 16);
	CHECK(ask(fd, r) == -EINVAL);
}

void deprecated(long fd)
{
	// Preferred 0 and valid 600 s: deprecated from the start, and not permanent because the valid
	// lifetime is finite.
	unsigned ci[4] = {0, 600, 0, 0};
	addr_request r = make_addr(NEWADDR, REQUEST | ACK | CREATE, ip(10, 9, 9, 9), 8, 80);
	r.attr(IFA_CACHEINFO, ci, 16);
	CHECK(ask(fd, r) == 0);
	seen_addr a[8];
	int n = dump_addrs(fd, a, 8);
	const seen_addr *d = find_addr(a, n, ip(10, 9, 9, 9));
	CHECK(d && (d->flags & DEPRECATED) && !(d->flags & PERMANENT) && d->preferred == 0);
	r = make_addr(DELADDR, REQUEST | ACK, ip(10, 9, 9, 9), 8, 81);
	CHECK(ask(fd, r) == 0);
}

void pause_ms(long ms)
{
	// 1500 ms becomes 1 s and 500000000 ns, which keeps the nanoseconds below one second.
	timespec t = {ms / 1000, (ms % 1000) * 1000000};
	CHECK(nanosleep(&t, nullptr) == 0);
}

/* Preferred 1 s and valid 3 s: deprecated after about a second, gone after about three. */
void lifetimes(long fd)
{
	unsigned ci[4] = {1, 3, 0, 0};
	addr_request r = make_addr(NEWADDR, REQUEST | ACK | CREATE, ip(10, 8, 8, 8), 8, 85);
	r.attr(IFA_CACHEINFO, ci, 16);
	CHECK(ask(fd, r) == 0);
	seen_addr a[8];
	int n = dump_addrs(fd, a, 8);
	const seen_addr *d = find_addr(a, n, ip(10, 8, 8, 8));
	CHECK(d && !(d->flags & (DEPRECATED | PERMANENT)));
	// 1.5 s lies between the preferred end at 1 s and the valid end at 3 s. The later pause brings
	// the total to 4 s, a second past the end.
	pause_ms(1500);
	n = dump_addrs(fd, a, 8);
	d = find_addr(a, n, ip(10, 8, 8, 8));
	CHECK(d && (d->flags & DEPRECATED));
	pause_ms(2500);
	n = dump_addrs(fd, a, 8);
	// The test for n >= 1 tells an expired address from a failed dump, which would not find it
	// either.
	CHECK(n >= 1 && !find_addr(a, n, ip(10, 8, 8, 8)));
	/* 4000000000 seconds is kept as 2147483. */
	ci[0] = 4000000000u;
	ci[1] = 4000000000u;
	r = make_addr(NEWADDR, REQUEST | ACK | CREATE, ip(10, 7, 7, 7), 8, 86);
	r.attr(IFA_CACHEINFO, ci, 16);
	CHECK(ask(fd, r) == 0);
	n = dump_addrs(fd, a, 8);
	d = find_addr(a, n, ip(10, 7, 7, 7));
	// 2147483 is 2147483647 / 1000 rounded down. The lower bound leaves some 80 seconds for time
	// that passes before the dump.
	CHECK(d && d->preferred <= 2147483 && d->preferred > 2147400);
	r = make_addr(DELADDR, REQUEST | ACK, ip(10, 7, 7, 7), 8, 87);
	CHECK(ask(fd, r) == 0);
}

void unprivileged()
{
	// Done in a child because giving up the user id cannot be undone here; the exit codes 2 to 6
	// tell which step failed.
	int status = check::child_status([] {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		// Opened after the change of user, so the socket does not carry the rights of a privileged
		// opener.
		long fd = nl_route_socket();
		if (fd < 0)
			_exit(3);
		addr_request r =
		    make_addr(NEWADDR, REQUEST | ACK | CREATE, ip(10, 2, 2, 2), 24, 90);
		if (ask(fd, r) != -EPERM)
			_exit(4);
		/* Queries need no privilege; setting an address by ioctl does. */
		seen_addr a[8];
		if (dump_addrs(fd, a, 8) < 1)
			_exit(5);
		ifreq_in q = {};
		strcpy(q.name, "lo");
		q.family = 2;
		q.addr = ip(10, 3, 3, 3);
		if (ioc(fd, 0x8916, &q) != -EPERM)
			_exit(6);
		_exit(0);
	});
	CHECK(status == 0);
}

} // namespace

int main(int, char **, char **)
{
	long fd = nl_route_socket();
	if (!CHECK(fd >= 0))
		return check::finish("netlink_addr");
	// The order matters: lo must be up first, and address_routes compares exact address counts, so
	// it runs before the tests with other addresses.
	loopback_address(fd);
	address_routes(fd);
	bad_requests(fd);
	deprecated(fd);
	lifetimes(fd);
	unprivileged();
	close(int(fd));
	return check::finish("netlink_addr");
}
