/*
 * IPv6 routes over routing netlink: RTM_NEWROUTE of 2001:db8:100::/64 on
 * lo announced on group 11 and refused a second time with NLM_F_EXCL; the
 * parsing refusals (tos, flow label, RTA_VIA, encapsulation type, a
 * nexthop id beside a device, a short RTA_DST, a multipath leg without a
 * gateway); RTM_GETROUTE resolving a destination and, with
 * RTM_F_FIB_MATCH, reporting the route; the strict query refusals; the
 * dump (and a filtered one); expiry from RTA_EXPIRES and the deletion of
 * an expired route announced with attribute 32; RTM_DELROUTE and the
 * route ioctls announcing on the same group.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"

namespace
{

constexpr long NR_SOCKET = 326;
constexpr int GET_STRICT_CHK = 12;
constexpr unsigned short REQUEST = 0x1, ACK = 0x4, EXCL = 0x200, CREATE = 0x400, DUMP = 0x300,
			 NEWROUTE = 24, DELROUTE = 25, GETROUTE = 26;
constexpr unsigned short RTA_DST = 1, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PRIORITY = 6,
			 RTA_MULTIPATH = 9, RTA_CACHEINFO = 12, RTA_TABLE = 15, RTA_VIA = 18,
			 RTA_ENCAP_TYPE = 21, RTA_EXPIRES = 23, RTA_NH_ID = 30, RTA_FLOWLABEL = 31,
			 RTA_EXPIRED = 32;
constexpr unsigned F_CLONED = 0x200, F_FIB_MATCH = 0x2000;
constexpr unsigned short DUMP_FILTERED = 0x20, MULTI = 0x2;

// Shared by receive(), the link setup and both walks in dumps(). The next receive overwrites it,
// so a header pointer into it is good only until then, and view_of() copies out what must last
// longer.
unsigned char buf[16384];

long receive(long fd)
{
	return nl_receive(fd, buf, sizeof(buf));
}

int set_lo_up(long fd)
{
	return nl_set_link_up(fd, 1, 60, buf, sizeof(buf));
}

/* A route request built attribute by attribute. */
struct route_request {
	// Holds a message ready to send. put() does no bounds check, so callers must stay within 512
	// bytes; the multipath request, for instance, takes 28 + 20 + 40 = 88.
	unsigned char bytes[512];
	unsigned len;

	route_request(unsigned short type, unsigned short flags, unsigned char dst_len,
		      unsigned char tos = 0, unsigned rflags = 0)
	{
		memset(bytes, 0, sizeof(bytes));
		// 16 bytes of netlink header and 12 of route header, so attributes start at 28. Bytes not
		// set here stay zero, among them table, protocol and type.
		len = 28;
		nl_header h = {28, type, flags, 7, 0};
		memcpy(bytes, &h, 16);
		bytes[16] = 10;
		bytes[17] = dst_len;
		bytes[19] = tos;
		memcpy(bytes + 24, &rflags, 4);
	}
	void put(unsigned short type, const void *data, unsigned short n)
	{
		// The attribute's own length leaves out the padding, while the message grows by the padded
		// size. A 2-byte value has length 6 and advances len by 8, an 18-byte one has 22 and
		// advances it by 24.
		nl_attr a = {(unsigned short)(4 + n), type};
		memcpy(bytes + len, &a, 4);
		memcpy(bytes + len + 4, data, n);
		len += (4 + n + 3) & ~3u;
		// The header's first field is the total length, so it is rewritten after each attribute;
		// otherwise the kernel would not count the new one as part of the message.
		memcpy(bytes, &len, 4);
	}
	void put_u32(unsigned short type, unsigned v) { put(type, &v, 4); }
	void header(unsigned char table, unsigned char protocol, unsigned char type)
	{
		bytes[20] = table;
		bytes[21] = protocol;
		bytes[23] = type;
	}
};

/* The acknowledgement's error of a request on fd. */
int request(long fd, const route_request &r)
{
	// A failed or partial send gives 1, which cannot be taken for success (0) or for one of the
	// negative errno values the checks expect.
	if (nl_send_kernel(fd, r.bytes, r.len) != long(r.len))
		return 1;
	return nl_ack_error(buf, receive(fd));
}

route_request lo_route(unsigned short type, unsigned short flags, in6 dst, unsigned char plen)
{
	// Table, protocol and type are left at zero. add_and_refuse() checks what gets filled in for
	// them: table 254 and type 1.
	route_request r(type, flags, plen);
	r.put(RTA_DST, &dst, 16);
	r.put_u32(RTA_OIF, 1);
	return r;
}

/* What a route message says. */
struct route_view {
	unsigned short type, flags;
	unsigned char dst_len, table, protocol, rtype;
	unsigned rflags;
	bool has_dst;
	in6 dst;
	int oif;
	unsigned priority, table_attr;
	int expires;
	int expired;
	int legs;
};

route_view view_of(const nl_header *h)
{
	route_view v = {};
	const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
	v.type = h->type;
	v.flags = h->flags;
	v.dst_len = p[17];
	v.table = p[20];
	v.protocol = p[21];
	v.rtype = p[23];
	memcpy(&v.rflags, p + 24, 4);
	// -1 marks an absent attribute where 0 is a real answer: expires 0 means a route without
	// expiry, and expired -1 means the message carried no RTA_EXPIRED.
	v.oif = -1;
	v.expires = -1;
	v.expired = -1;
	const unsigned char *end = p + h->len;
	if (const nl_attr *a = nl_find_attr(p + 28, end, RTA_DST)) {
		v.has_dst = true;
		memcpy(&v.dst, a + 1, 16);
	}
	if (const nl_attr *a = nl_find_attr(p + 28, end, RTA_OIF))
		memcpy(&v.oif, a + 1, 4);
	if (const nl_attr *a = nl_find_attr(p + 28, end, RTA_PRIORITY))
		memcpy(&v.priority, a + 1, 4);
	if (const nl_attr *a = nl_find_attr(p + 28, end, RTA_TABLE))
		memcpy(&v.table_attr, a + 1, 4);
	// The expiry is the third 4-byte field of the cache info, hence the offset of 8 past the
	// attribute header.
	if (const nl_attr *a = nl_find_attr(p + 28, end, RTA_CACHEINFO))
		memcpy(&v.expires, reinterpret_cast<const unsigned char *>(a + 1) + 8, 4);
	if (const nl_attr *a = nl_find_attr(p + 28, end, RTA_EXPIRED))
		memcpy(&v.expired, a + 1, 4);
	if (const nl_attr *a = nl_find_attr(p + 28, end, RTA_MULTIPATH)) {
		const unsigned char *q = reinterpret_cast<const unsigned char *>(a + 1);
		const unsigned char *qend = reinterpret_cast<const unsigned char *>(a) + a->len;
		while (q + 8 <= qend) {
			unsigned short len;
			memcpy(&len, q, 2);
			// A leg's length counts its own 8-byte head. A smaller value ends the walk, since a
			// length of 0 would leave q in place for ever.
			if (len < 8)
				break;
			v.legs++;
			q += (len + 3) & ~3u;
		}
	}
	return v;
}

bool same(const in6 &a, const in6 &b)
{
	return !memcmp(a.b, b.b, 16);
}

/* The route messages waiting on fd about dst (plen), in order (at most max). */
int pending_routes(long fd, in6 dst, unsigned char plen, route_view *out, int max)
{
	// Reads until receive() gives 0 or less, and drops messages about other destinations on the
	// way. A caller must therefore ask about one route before causing announcements for the next.
	// Matches beyond max are drained but not counted, so an array larger than the expected count
	// is what lets n == 1 catch a duplicate.
	int count = 0;
	for (;;) {
		long n = receive(fd);
		if (n <= 0)
			return count;
		for (long at = 0; at + 16 <= n;) {
			const nl_header *h = reinterpret_cast<const nl_header *>(buf + at);
			// Stops at a header that is shorter than itself or runs past the bytes received; a
			// zero length would otherwise never advance the walk.
			if (h->len < 16 || at + long(h->len) > n)
				break;
			if ((h->type == NEWROUTE || h->type == DELROUTE) && buf[at + 16] == 10) {
				route_view v = view_of(h);
				if (v.has_dst && same(v.dst, dst) && v.dst_len == plen &&
				    count < max)
					out[count++] = v;
			}
			at += (h->len + 3) & ~3u;
		}
	}
}

/* A query's reply: 0 with *out, or the error. */
int query(long fd, const route_request &r, route_view *out)
{
	// These requests carry no ACK flag: the route message itself is the answer, and an error
	// message comes in its place on failure. *out is written only on success, so checks test for 0
	// before they look at the view.
	if (nl_send_kernel(fd, r.bytes, r.len) != long(r.len))
		return 1;
	long n = receive(fd);
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	if (n >= 28 && h->type == NEWROUTE) {
		*out = view_of(h);
		return 0;
	}
	return nl_ack_error(buf, n);
}

// Added by add_and_refuse(), looked up by queries() and dumps(), and removed by deletion(), so
// those must run in that order.
const in6 net100 = v6(0x2001, 0xdb8, 0x100, 0);

void add_and_refuse(long fd, long watcher)
{
	// Emptying the watcher first keeps earlier announcements out of the count below.
	route_view v[4];
	(void)pending_routes(watcher, net100, 64, v, 4);
	CHECK(request(fd, lo_route(NEWROUTE, REQUEST | ACK | CREATE | EXCL, net100, 64)) == 0);
	int n = pending_routes(watcher, net100, 64, v, 4);
	CHECK(n == 1);
	if (n == 1) {
		// The request named no priority, so 1024 is the default being checked.
		CHECK(v[0].type == NEWROUTE && v[0].oif == 1 && v[0].priority == 1024);
		CHECK(v[0].table == 254 && v[0].table_attr == 254 && v[0].rtype == 1);
		// The announcement repeats the create and exclusive flags of the request that caused it.
		CHECK((v[0].flags & (CREATE | EXCL)) == (CREATE | EXCL));
		CHECK(v[0].expires == 0 && v[0].expired == -1);
	}
	CHECK(request(fd, lo_route(NEWROUTE, REQUEST | ACK | CREATE | EXCL, net100, 64)) ==
	      -EEXIST);
	/* Refusals of the parser. */
	in6 other = v6(0x2001, 0xdb8, 0x101, 0);
	// Built by hand because lo_route() has no tos argument. The refused requests from here on use
	// another prefix, so that -EEXIST cannot hide the parser's own error.
	route_request tos(NEWROUTE, REQUEST | ACK | CREATE, 64, 4);
	tos.put(RTA_DST, &other, 16);
	tos.put_u32(RTA_OIF, 1);
	CHECK(request(fd, tos) == -EINVAL);
	route_request label = lo_route(NEWROUTE, REQUEST | ACK | CREATE, other, 64);
	// Even the value 0 is refused: it is the attribute's presence that counts.
	label.put_u32(RTA_FLOWLABEL, 0);
	CHECK(request(fd, label) == -EINVAL);
	route_request via = lo_route(NEWROUTE, REQUEST | ACK | CREATE, other, 64);
	unsigned char via_data[18] = {10};
	via.put(RTA_VIA, via_data, 18);
	CHECK(request(fd, via) == -EINVAL);
	route_request encap = lo_route(NEWROUTE, REQUEST | ACK | CREATE, other, 64);
	unsigned short kind = 1;
	encap.put(RTA_ENCAP_TYPE, &kind, 2);
	CHECK(request(fd, encap) == -EOPNOTSUPP);
	route_request nh = lo_route(NEWROUTE, REQUEST | ACK | CREATE, other, 64);
	// lo_route() has already put a device in, and the id beside it is the conflict.
	nh.put_u32(RTA_NH_ID, 5);
	CHECK(request(fd, nh) == -EINVAL);
	route_request shortdst(NEWROUTE, REQUEST | ACK | CREATE, 64);
	// Only 4 of the address's 16 bytes, too few for a /64 prefix.
	shortdst.put(RTA_DST, &other, 4);
	shortdst.put_u32(RTA_OIF, 1);
	CHECK(request(fd, shortdst) == -EINVAL);
	/* A multipath leg without a gateway, the first with one. */
	route_request mp(NEWROUTE, REQUEST | ACK | CREATE, 64);
	mp.put(RTA_DST, &other, 16);
	// Leg one fills bytes 0 to 27: an 8-byte head with length 28 and device 1, then a 20-byte
	// gateway attribute. Leg two is a bare head at 28 to 35, with length 8 and the same device.
	unsigned char legs[8 + 20 + 8] = {};
	unsigned short l1 = 28, l2 = 8;
	int one = 1;
	memcpy(legs, &l1, 2);
	memcpy(legs + 4, &one, 4);
	nl_attr gw = {20, RTA_GATEWAY};
	memcpy(legs + 8, &gw, 4);
	in6 g = v6(0xfe80, 0, 0, 1);
	memcpy(legs + 12, &g, 16);
	memcpy(legs + 28, &l2, 2);
	memcpy(legs + 32, &one, 4);
	mp.put(RTA_MULTIPATH, legs, sizeof(legs));
	CHECK(request(fd, mp) == -EINVAL);
	/* A gateway attribute too short inside a leg. */
	route_request mp2(NEWROUTE, REQUEST | ACK | CREATE, 64);
	mp2.put(RTA_DST, &other, 16);
	// One leg of 16 bytes: the 8-byte head and an 8-byte gateway attribute, which leaves room for
	// 4 bytes of address instead of 16.
	unsigned char leg_short[16] = {};
	unsigned short ls = 16;
	memcpy(leg_short, &ls, 2);
	memcpy(leg_short + 4, &one, 4);
	nl_attr gw4 = {8, RTA_GATEWAY};
	memcpy(leg_short + 8, &gw4, 4);
	mp2.put(RTA_MULTIPATH, leg_short, sizeof(leg_short));
	CHECK(request(fd, mp2) == -EINVAL);
	// A refused request must not be announced either.
	CHECK(pending_routes(watcher, other, 64, v, 4) == 0);
}

void queries(long fd)
{
	// Inside net100 but not equal to it, so the answer shows which of the two a lookup reports.
	in6 host = v6(0x2001, 0xdb8, 0x100, 5);
	route_request q(GETROUTE, REQUEST, 128);
	q.put(RTA_DST, &host, 16);
	route_view v;
	// A plain lookup reports the address asked for, as a /128, with the device and metric of the
	// route that matched.
	CHECK(query(fd, q, &v) == 0 && v.dst_len == 128 && v.has_dst && same(v.dst, host) &&
	      v.oif == 1 && v.priority == 1024 && !(v.rflags & F_CLONED));
	route_request fm(GETROUTE, REQUEST, 128, 0, F_FIB_MATCH);
	fm.put(RTA_DST, &host, 16);
	// With F_FIB_MATCH the same lookup reports the route itself, with its /64 prefix.
	CHECK(query(fd, fm, &v) == 0 && v.dst_len == 64 && v.has_dst && same(v.dst, net100));
	in6 nowhere = v6(0x3000, 0, 0, 1);
	route_request none(GETROUTE, REQUEST, 128);
	none.put(RTA_DST, &nowhere, 16);
	CHECK(query(fd, none, &v) == -ENETUNREACH);
	route_request tiny(GETROUTE, REQUEST, 128);
	tiny.put(RTA_DST, &host, 8);
	CHECK(query(fd, tiny, &v) == -EINVAL);
	/* Lenient: a table attribute is ignored. */
	route_request lenient(GETROUTE, REQUEST, 64);
	// This request breaks two strict rules, the prefix length below 128 and the table attribute.
	// It passes now and is sent again unchanged once strict checking is on.
	lenient.put(RTA_DST, &host, 16);
	lenient.put_u32(RTA_TABLE, 254);
	CHECK(query(fd, lenient, &v) == 0);
	CHECK(nl_strict_dumps(fd) == 0);
	CHECK(query(fd, lenient, &v) == -EINVAL);
	// A full /128 this time, so the table attribute alone must cause the refusal.
	route_request table(GETROUTE, REQUEST, 128);
	table.put(RTA_DST, &host, 16);
	table.put_u32(RTA_TABLE, 254);
	CHECK(query(fd, table, &v) == -EINVAL);
	route_request flags(GETROUTE, REQUEST, 128, 0, F_CLONED);
	flags.put(RTA_DST, &host, 16);
	CHECK(query(fd, flags, &v) == -EINVAL);
	route_request zero_len(GETROUTE, REQUEST, 0);
	zero_len.put(RTA_DST, &host, 16);
	CHECK(query(fd, zero_len, &v) == -EINVAL);
	route_request label(GETROUTE, REQUEST, 128);
	label.put(RTA_DST, &host, 16);
	unsigned big = 0x00100000; /* one bit above the 20 of a flow label */
	label.put_u32(RTA_FLOWLABEL, big);
	CHECK(query(fd, label, &v) == -EINVAL);
	// The first query still works in strict mode, which shows that the refusals above came from
	// their contents and not from the mode.
	CHECK(query(fd, q, &v) == 0 && v.dst_len == 128);
	// dumps() shares this socket and starts with an unfiltered, lenient dump, so the option is put
	// back.
	CHECK(nl_set_option(fd, GET_STRICT_CHK, 0) == 0);
}

/* Dumps: every route once with NLM_F_MULTI; a device filter marks its messages. */
void dumps(long fd)
{
	route_request d(GETROUTE, REQUEST | DUMP, 0);
	CHECK(nl_send_kernel(fd, d.bytes, d.len) == long(d.len));
	int found = 0, all_multi = 1, total = 0, status = 1;
	nl_header done = {};
	nl_read_dump(
	    buf, [&] { return receive(fd); },
	    [&](const nl_header *h) {
		    if (h->type != NEWROUTE)
			    return;
		    total++;
		    route_view v = view_of(h);
		    all_multi &= (v.flags & MULTI) ? 1 : 0;
		    if (v.has_dst && same(v.dst, net100) && v.dst_len == 64)
			    found++;
	    },
	    &status, &done);
	// At least two routes in total: net100, found exactly once, and some other one.
	CHECK(status == 0 && found == 1 && all_multi && total >= 2);
	CHECK(nl_strict_dumps(fd) == 0);
	route_request f(GETROUTE, REQUEST | DUMP, 0);
	f.put_u32(RTA_OIF, 1);
	CHECK(nl_send_kernel(fd, f.bytes, f.len) == long(f.len));
	int filtered = 1, count = 0;
	// Reset because the second walk counts net100 afresh.
	found = 0;
	nl_read_dump(
	    buf, [&] { return receive(fd); },
	    [&](const nl_header *h) {
		    if (h->type != NEWROUTE)
			    return;
		    count++;
		    route_view v = view_of(h);
		    // One message without the filter mark, or about another device, clears this for good.
		    filtered &= (v.flags & DUMP_FILTERED) && v.oif == 1 ? 1 : 0;
		    if (v.has_dst && same(v.dst, net100))
			    found++;
	    },
	    &status, &done);
	CHECK(status == 0 && count >= 1 && filtered && found == 1);
	// A destination length in a strict dump request is refused, even with no address attribute.
	route_request bad(GETROUTE, REQUEST | DUMP, 64);
	CHECK(nl_send_kernel(fd, bad.bytes, bad.len) == long(bad.len));
	long n = receive(fd);
	// Stays 1 if no usable reply arrives, so the check fails. Both accepted message types carry
	// the error in the 4 bytes after the 16-byte header, hence the minimum of 20.
	int e = 1;
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	if (n >= 20 && (h->type == 2 || h->type == 3))
		memcpy(&e, buf + 16, 4);
	CHECK(e == -EINVAL);
	CHECK(nl_set_option(fd, GET_STRICT_CHK, 0) == 0);
}

/* RTA_EXPIRES: infinite means no expiry; a short one ends with an announced deletion. */
void expiry(long fd, long watcher)
{
	in6 a = v6(0x2001, 0xdb8, 0x102, 0), b = v6(0x2001, 0xdb8, 0x103, 0);
	route_view v[4];
	route_request forever = lo_route(NEWROUTE, REQUEST | ACK | CREATE | EXCL, a, 64);
	forever.put_u32(RTA_EXPIRES, 0xffffffffu);
	CHECK(request(fd, forever) == 0);
	int n = pending_routes(watcher, a, 64, v, 4);
	CHECK(n == 1 && v[0].expires == 0);
	/* A local route keeps its lifetime (lo's other routes are reject routes, which do not). */
	route_request brief = lo_route(NEWROUTE, REQUEST | ACK | CREATE | EXCL, b, 64);
	// Sets only the type; table and protocol stay zero as before.
	brief.header(0, 0, 2);
	brief.put_u32(RTA_EXPIRES, 2);
	CHECK(request(fd, brief) == 0);
	n = pending_routes(watcher, b, 64, v, 4);
	// The lifetime is given in seconds but reported in hundredths: 2 becomes at most 200, and
	// slightly less if time has already passed.
	if (!CHECK(n == 1 && v[0].expires > 0 && v[0].expires <= 200))
		printf("  %d messages, expires %d\n", n, n ? v[0].expires : 0);
	/* Garbage collection takes it once its lifetime passed. */
	int got = 0;
	// Up to 80 waits of half a second, 40 seconds in all, since the removal comes some time after
	// the 2 seconds are over. The loop ends at the first deletion seen.
	for (int i = 0; i < 80 && !got; i++) {
		timespec t = {0, 500000000};
		(void)nanosleep(&t, nullptr);
		n = pending_routes(watcher, b, 64, v, 4);
		if (n >= 1 && v[0].type == DELROUTE) {
			got = 1;
			CHECK(v[0].expired == 1);
		}
	}
	CHECK(got);
	CHECK(request(fd, lo_route(DELROUTE, REQUEST | ACK, a, 64)) == 0);
	n = pending_routes(watcher, a, 64, v, 4);
	// A deletion by request carries no RTA_EXPIRED, unlike the one by expiry above.
	CHECK(n == 1 && v[0].type == DELROUTE && v[0].expired == -1);
}

void deletion(long fd, long watcher)
{
	route_view v[4];
	CHECK(request(fd, lo_route(DELROUTE, REQUEST | ACK, net100, 64)) == 0);
	int n = pending_routes(watcher, net100, 64, v, 4);
	// The request's own flags are not repeated here, unlike in the announcement of the addition.
	CHECK(n == 1 && v[0].type == DELROUTE && v[0].flags == 0);
	CHECK(request(fd, lo_route(DELROUTE, REQUEST | ACK, net100, 64)) == -ESRCH);
	in6 host = v6(0x2001, 0xdb8, 0x100, 5);
	route_request q(GETROUTE, REQUEST, 128);
	q.put(RTA_DST, &host, 16);
	route_view r;
	// The address that queries() resolved is now unreachable, so no wider route covers it.
	CHECK(query(fd, q, &r) == -ENETUNREACH);
}

/* The route ioctls of an IPv6 socket announce like requests. */
struct route_ioctl {
	// The kernel reads this by layout, so order and sizes must stay: three 16-byte addresses (48),
	// type (52), two lengths (56), three words (68) and the index (72).
	in6 dst, src, gateway;
	unsigned type;
	unsigned short dst_len, src_len;
	unsigned metric, info, flags;
	int ifindex;
};
static_assert(sizeof(route_ioctl) == 72);

void ioctls(long watcher)
{
	long s = call_kernel(NR_SOCKET, 10, 3, 58, 0, 0, 0);
	if (!CHECK(s >= 0))
		return;
	route_view v[4];
	in6 dst = v6(0x2001, 0xdb8, 0x104, 0);
	route_ioctl r = {};
	r.dst = dst;
	r.dst_len = 64;
	r.metric = 1;
	r.flags = 1; /* up */
	r.ifindex = 1;
	if (!CHECK(ioctl(int(s), 0x890b, &r) == 0))
		printf("  errno %d\n", errno);
	int n = pending_routes(watcher, dst, 64, v, 4);
	CHECK(n == 1 && v[0].type == NEWROUTE && v[0].oif == 1);
	// The same structure, unchanged, names the route to remove.
	CHECK(ioctl(int(s), 0x890c, &r) == 0);
	n = pending_routes(watcher, dst, 64, v, 4);
	CHECK(n == 1 && v[0].type == DELROUTE);
	close(int(s));
}

} // namespace

/* A dump longer than a buffer goes on, call after call, from where its walk stopped: every
 * route once. A dump given up after its first part leaves the table fit for changes. */
void long_dump(long fd, long watcher)
{
	// Prefixes 2001:db8:300:: to 2001:db8:34f::, clear of the 100 to 104 used by the other tests.
	constexpr int N = 80;
	int added = 0;
	for (int i = 0; i < N; i++)
		added += request(fd, lo_route(NEWROUTE, REQUEST | ACK | CREATE | EXCL,
					      v6(0x2001, 0xdb8, (unsigned short)(0x300 + i), 0),
					      48)) == 0;
	CHECK(added == N);
	// Too small for the whole dump: 28 bytes of headers, 20 of destination and 8 of device make at
	// least 56 per route, and 80 of those are 4480 bytes.
	static unsigned char small[4096];
	// A socket of its own, so that it can be closed in the middle of a dump while fd goes on
	// serving requests.
	long d = nl_route_socket();
	if (!CHECK(d >= 0))
		return;
	route_request all(GETROUTE, REQUEST | DUMP, 0);
	CHECK(nl_send_kernel(d, all.bytes, all.len) == long(all.len));
	int seen[N] = {}, status = 1;
	nl_header done = {};
	int reads = nl_read_dump(
	    small, [&] { return nl_receive(d, small, sizeof(small)); },
	    [&](const nl_header *h) {
		    if (h->type != NEWROUTE)
			    return;
		    route_view v = view_of(h);
		    // Bytes 4 and 5 are the third group of the address, which numbers the route: 0x305
		    // counts in seen[5].
		    unsigned w2 = unsigned(v.dst.b[4]) << 8 | v.dst.b[5];
		    if (v.has_dst && v.dst_len == 48 && v.dst.b[0] == 0x20 && v.dst.b[1] == 0x01 &&
			w2 >= 0x300 && w2 < 0x300 + N)
			    seen[w2 - 0x300]++;
	    },
	    &status, &done);
	// Counts only routes seen exactly once, so a repeated route fails the check as well as a
	// skipped one.
	int once = 0;
	for (int s : seen)
		once += s == 1;
	if (!CHECK(status == 0 && reads >= 2 && once == N))
		printf("  long dump: %d reads, %d of %d once\n", reads, once, N);
	/* Given up after one part: the kept walk goes with the socket. */
	CHECK(nl_send_kernel(d, all.bytes, all.len) == long(all.len));
	CHECK(nl_receive(d, small, sizeof(small)) > 0);
	close(int(d));
	// Removing all 80 right after the abandoned dump shows that it holds nothing that blocks
	// changes.
	int removed = 0;
	for (int i = 0; i < N; i++)
		removed += request(fd, lo_route(DELROUTE, REQUEST | ACK,
						v6(0x2001, 0xdb8, (unsigned short)(0x300 + i), 0),
						48)) == 0;
	CHECK(removed == N);
	// The count does not matter; the call empties the watcher before expiry() relies on it.
	route_view v[1];
	(void)pending_routes(watcher, net100, 64, v, 1); /* the announcements of both */
}

int main(int, char **, char **)
{
	long fd = nl_route_socket();
	// Announcements arrive on a second socket, so they cannot be mistaken for the acknowledgements
	// that request() reads from fd.
	long watcher = nl_route_socket();
	int group = 11;
	if (!CHECK(fd >= 0 && watcher >= 0 && nl_join_group(watcher, group) == 0))
		return check::finish("ipv6_rtmsg");
	// Comes before the first route, because the routes here go out through lo.
	CHECK(set_lo_up(fd) == 0);
	add_and_refuse(fd, watcher);
	queries(fd);
	dumps(fd);
	long_dump(fd, watcher);
	expiry(fd, watcher);
	deletion(fd, watcher);
	ioctls(watcher);
	close(int(watcher));
	close(int(fd));
	return check::finish("ipv6_rtmsg");
}
