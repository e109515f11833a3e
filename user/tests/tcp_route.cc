/*
 * TCP on routes with metrics, over lo: the local routes of two addresses
 * of lo, 127.0.0.5 and 127.0.0.6, replaced over routing netlink with ones
 * that carry a congestion-control metric
 * ("reno", locked for .6) and the ECN feature, dumped back (the name, the
 * features without the kernel's own bit, the lock); unknown algorithms and
 * feature bits refused; a connection through each route and its accepted
 * child take "reno" although the default is another, TCP_CONGESTION can
 * change it where the route does not lock it and gives EPERM where it
 * does; the route's ECN feature makes the connection ECN-capable where
 * 127.0.0.1 is not, and its microsecond-timestamp feature makes both ends
 * count TSvals in µs (TCP_TIMESTAMP, bit 0 set) where the other route's
 * count ms; .6's advertised-MSS metric bounds both ends' MSS (the SYN's
 * and the accepted request's SYN-ACK) where .5's lo MTU does not; an IPv6
 * route carries and dumps the metric too.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"
#include "tcp_common.h"

namespace
{

constexpr int TCP_MAXSEG = 2, TCP_INFO = 11, TCP_CONGESTION = 13, TCP_TIMESTAMP = 24;
/* The advertised-MSS metric of 127.0.0.6's route. */
constexpr unsigned ROUTE6_ADVMSS = 1000;
constexpr unsigned short REQUEST = 0x1, ACK = 0x4, REPLACE = 0x100, EXCL = 0x200, CREATE = 0x400,
			 DUMP = 0x300, NEWADDR = 20, DELADDR = 21, NEWROUTE = 24, DELROUTE = 25,
			 GETROUTE = 26;
constexpr unsigned short RTA_DST = 1, RTA_OIF = 4, RTA_PREFSRC = 7, RTA_METRICS = 8,
			 NESTED = 0x8000, IFA_ADDRESS = 1, IFA_LOCAL = 2;
constexpr unsigned short RTAX_LOCK = 1, RTAX_ADVMSS = 8, RTAX_FEATURES = 12, RTAX_CC_ALGO = 16;
constexpr unsigned LOCK_CC_ALGO = 1u << 15, FEATURE_ECN = 0x1, FEATURE_USEC_TS = 0x10;

unsigned char buf[16384];

struct route_header {
	unsigned char family, dst_len, src_len, tos, table, protocol, scope, type;
	unsigned flags;
};

/* A route request built attribute by attribute, with a metrics nest at the end. */
struct route_request {
	unsigned char bytes[512] = {};
	unsigned len = 0;
	unsigned metrics_at = 0;

	route_request(unsigned short type, unsigned short flags, unsigned char family,
		      unsigned char dst_len, unsigned char table, unsigned char scope,
		      unsigned char rtype)
	{
		len = 28;
		nl_header h = {28, type, flags, 9, 0};
		memcpy(bytes, &h, 16);
		route_header r = {family, dst_len, 0, 0, table, 4, scope, rtype, 0};
		memcpy(bytes + 16, &r, 12);
	}
	void put(unsigned short type, const void *data, unsigned short n)
	{
		nl_attr a = {(unsigned short)(4 + n), type};
		memcpy(bytes + len, &a, 4);
		memcpy(bytes + len + 4, data, n);
		len += (4 + n + 3) & ~3u;
		memcpy(bytes, &len, 4);
		if (metrics_at) {
			unsigned short nest = (unsigned short)(len - metrics_at);
			memcpy(bytes + metrics_at, &nest, 2);
		}
	}
	void put_u32(unsigned short type, unsigned v) { put(type, &v, 4); }
	/* Every attribute after this one goes into the metrics nest. */
	void open_metrics()
	{
		put(RTA_METRICS | NESTED, nullptr, 0);
		metrics_at = len - 4;
	}
};

/* The acknowledgement's error of a request on fd. */
int request(long fd, const route_request &r)
{
	if (nl_send_kernel(fd, r.bytes, r.len) != long(r.len))
		return 1;
	return nl_ack_error(buf, nl_receive(fd, buf, sizeof(buf)));
}

/* A local route of 127.0.0.x/32 on lo in the local table (the one its address makes), metrics
 * to follow. */
route_request local4(unsigned short type, unsigned short flags, unsigned char x)
{
	route_request r(type, flags, 2, 32, 255, 254, 2);
	unsigned dst = ipv4(127, 0, 0, x);
	r.put(RTA_DST, &dst, 4);
	r.put_u32(RTA_OIF, 1);
	r.put(RTA_PREFSRC, &dst, 4);
	return r;
}

/* Adds or removes the address 127.0.0.x/32 on lo: the acknowledgement's error. */
int address(long fd, unsigned short type, unsigned short flags, unsigned char x)
{
	unsigned char req[40] = {};
	nl_header h = {sizeof(req), type, flags, 11, 0};
	memcpy(req, &h, 16);
	const unsigned char head[8] = {2, 32, 0, 254, 0, 0, 0, 1}; /* family, length, scope, lo */
	memcpy(req + 16, head, 8);
	unsigned a = ipv4(127, 0, 0, x);
	nl_attr local = {8, IFA_LOCAL}, peer = {8, IFA_ADDRESS};
	memcpy(req + 24, &local, 4);
	memcpy(req + 28, &a, 4);
	memcpy(req + 32, &peer, 4);
	memcpy(req + 36, &a, 4);
	if (nl_send_kernel(fd, req, sizeof(req)) != long(sizeof(req)))
		return 1;
	return nl_ack_error(buf, nl_receive(fd, buf, sizeof(buf)));
}

const in6 net77 = v6(0x2001, 0xdb8, 0x77, 0), net78 = v6(0x2001, 0xdb8, 0x78, 0);

route_request unicast6(unsigned short type, unsigned short flags, const in6 &dst = net77)
{
	route_request r(type, flags, 10, 64, 254, 0, 1);
	r.put(RTA_DST, &dst, 16);
	r.put_u32(RTA_OIF, 1);
	return r;
}

/* What a dumped route's metrics say. */
struct metrics_view {
	bool found;
	char algo[16];
	unsigned features, lock;
};

/* The metrics of the route of family to dst (alen bytes, prefix plen) in a dump. */
metrics_view dumped(long fd, unsigned char family, const void *dst, unsigned alen,
		    unsigned char plen)
{
	metrics_view v = {};
	unsigned char req[28] = {};
	nl_header r = {sizeof(req), GETROUTE, REQUEST | DUMP, 20, 0};
	memcpy(req, &r, sizeof(r));
	req[16] = family;
	if (nl_send_kernel(fd, req, sizeof(req)) != long(sizeof(req)))
		return v;
	int status = 1;
	nl_header end = {};
	nl_read_dump(
	    buf, [fd] { return nl_receive(fd, buf, sizeof(buf)); },
	    [&](const nl_header *h) {
		    const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
		    const nl_attr *d = nl_find_attr(p + 28, p + h->len, RTA_DST);
		    if (h->type != NEWROUTE || p[16] != family || p[17] != plen || !d ||
			d->len != 4 + alen || memcmp(d + 1, dst, alen) != 0)
			    return;
		    v.found = true;
		    const nl_attr *m = nl_find_attr(p + 28, p + h->len, RTA_METRICS);
		    if (!m)
			    return;
		    const unsigned char *mp = reinterpret_cast<const unsigned char *>(m + 1);
		    const unsigned char *me = mp + m->len - 4;
		    if (const nl_attr *a = nl_find_attr(mp, me, RTAX_CC_ALGO))
			    memcpy(v.algo, a + 1, a->len - 4 < 15 ? a->len - 4 : 15);
		    if (const nl_attr *a = nl_find_attr(mp, me, RTAX_FEATURES))
			    memcpy(&v.features, a + 1, 4);
		    if (const nl_attr *a = nl_find_attr(mp, me, RTAX_LOCK))
			    memcpy(&v.lock, a + 1, 4);
	    },
	    &status, &end);
	if (status != 0)
		v.found = false;
	return v;
}

/* The MSS fd sends with (TCP_MAXSEG), -1 on error. */
int mss_of(int fd)
{
	int v = 0;
	unsigned len = sizeof(v);
	return getsockopt(fd, SOL_TCP, TCP_MAXSEG, &v, &len) == 0 ? v : -1;
}

bool algo_is(int fd, const char *want)
{
	char name[16] = {};
	unsigned len = sizeof(name);
	return getsockopt(fd, SOL_TCP, TCP_CONGESTION, name, &len) == 0 && strcmp(name, want) == 0;
}

/* Whether TCP_INFO's options show bit on fd: ECN negotiated, microsecond timestamps. */
constexpr unsigned char INFO_ECN = 0x08, INFO_USEC_TS = 0x40;
bool info_shows(int fd, unsigned char bit)
{
	unsigned char info[256] = {};
	unsigned len = sizeof(info);
	return getsockopt(fd, SOL_TCP, TCP_INFO, info, &len) == 0 && (info[5] & bit);
}
bool ecn_on(int fd)
{
	return info_shows(fd, INFO_ECN);
}

/* How far fd's timestamp clock moves over 20 ms (TCP_TIMESTAMP), and in *usec its bit 0. */
long clock_step(int fd, bool *usec)
{
	int a = 0, b = 0;
	unsigned len = sizeof(a);
	if (getsockopt(fd, SOL_TCP, TCP_TIMESTAMP, &a, &len) != 0)
		return -1;
	timespec t = {0, 20 * 1000 * 1000};
	if (nanosleep(&t, nullptr) != 0 || getsockopt(fd, SOL_TCP, TCP_TIMESTAMP, &b, &len) != 0)
		return -1;
	*usec = a & 1;
	return long(unsigned(b) - unsigned(a));
}

/* A connection from 127.0.0.x to a listener on 127.0.0.x: the client, *child the accepted. */
int connect_via(unsigned char x, int *child)
{
	*child = -1;
	unsigned addr = ipv4(127, 0, 0, x);
	int l = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in la = inet_addr_of(addr, 0);
	if (l < 0 || bind(l, &la, sizeof(la)) != 0 || listen(l, 4) != 0) {
		printf("  listener on 127.0.0.%u: errno %d\n", unsigned(x), errno);
		close(l);
		return -1;
	}
	int c = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in ca = inet_addr_of(addr, 0);
	sockaddr_in to = inet_addr_of(addr, port_of(l));
	if (c < 0 || bind(c, &ca, sizeof(ca)) != 0 || connect(c, &to, sizeof(to)) != 0) {
		printf("  connection to 127.0.0.%u: errno %d\n", unsigned(x), errno);
		close(c);
		close(l);
		return -1;
	}
	if (poll_one(l, POLLIN, 5000) & POLLIN)
		*child = accept4(l, nullptr, nullptr, 0);
	close(l);
	return c;
}

void add_routes(long fd)
{
	CHECK(nl_set_link_up(fd, 1, 8, buf, sizeof(buf)) == 0);
	/* Connections need the addresses; their local routes take the metrics. */
	CHECK(address(fd, NEWADDR, REQUEST | ACK | CREATE | EXCL, 5) == 0);
	CHECK(address(fd, NEWADDR, REQUEST | ACK | CREATE | EXCL, 6) == 0);
	route_request r5 = local4(NEWROUTE, REQUEST | ACK | CREATE | REPLACE, 5);
	r5.open_metrics();
	r5.put(RTAX_CC_ALGO, "reno", 5);
	r5.put_u32(RTAX_FEATURES, FEATURE_ECN | FEATURE_USEC_TS);
	CHECK(request(fd, r5) == 0);
	route_request r6 = local4(NEWROUTE, REQUEST | ACK | CREATE | REPLACE, 6);
	r6.open_metrics();
	r6.put_u32(RTAX_LOCK, LOCK_CC_ALGO);
	r6.put(RTAX_CC_ALGO, "reno", 5);
	r6.put_u32(RTAX_ADVMSS, ROUTE6_ADVMSS);
	CHECK(request(fd, r6) == 0);
	/* Refused: an algorithm nobody registered, a feature bit nobody defined. */
	struct {
		const char *what;
		const char *algo;
		unsigned features;
	} bad[] = {
	    {"unknown algorithm", "nosuch", 0},
	    {"unknown feature bit", nullptr, 0x20},
	    {"kernel's own feature bit", nullptr, 0x80000000u},
	};
	for (const auto &b : bad) {
		route_request r = local4(NEWROUTE, REQUEST | ACK | CREATE | EXCL, 7);
		r.open_metrics();
		if (b.algo)
			r.put(RTAX_CC_ALGO, b.algo, (unsigned short)(strlen(b.algo) + 1));
		else
			r.put_u32(RTAX_FEATURES, b.features);
		check::that(request(fd, r) == -EINVAL, b.what, __LINE__);
	}
	unsigned d7 = ipv4(127, 0, 0, 7);
	CHECK(!dumped(fd, 2, &d7, 4, 32).found);
	/* Dumped back: the name, the user's feature bits, the lock. */
	unsigned d5 = ipv4(127, 0, 0, 5), d6 = ipv4(127, 0, 0, 6);
	metrics_view v5 = dumped(fd, 2, &d5, 4, 32), v6 = dumped(fd, 2, &d6, 4, 32);
	CHECK(v5.found && strcmp(v5.algo, "reno") == 0 &&
	      v5.features == (FEATURE_ECN | FEATURE_USEC_TS) && v5.lock == 0);
	CHECK(v6.found && strcmp(v6.algo, "reno") == 0 && v6.features == 0 &&
	      v6.lock == LOCK_CC_ALGO);
}

void connections()
{
	/* The default is another algorithm, so "reno" can only come from the route. */
	int c1 = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c1 >= 0 && !algo_is(c1, "reno"));
	close(c1);
	int child = -1;
	int c = connect_via(5, &child);
	CHECK(c >= 0 && child >= 0);
	CHECK(algo_is(c, "reno") && algo_is(child, "reno"));
	CHECK(ecn_on(c) && ecn_on(child));
	/* The route's microsecond-timestamp feature: both ends count TSvals in µs. */
	bool usec = false;
	long step = clock_step(c, &usec);
	if (!CHECK(usec && step >= 15000 && step < 1000000))
		printf("  client's timestamp clock: %ld over 20 ms, bit 0 %d\n", step, int(usec));
	step = clock_step(child, &usec);
	CHECK(usec && step >= 15000 && step < 1000000);
	CHECK(info_shows(c, INFO_USEC_TS) && info_shows(child, INFO_USEC_TS));
	char byte = 'x';
	CHECK(write(c, &byte, 1) == 1 && (poll_one(child, POLLIN, 2000) & POLLIN) &&
	      read(child, &byte, 1) == 1 && write(child, &byte, 1) == 1 &&
	      (poll_one(c, POLLIN, 2000) & POLLIN) && read(c, &byte, 1) == 1);
	/* Not locked: the socket may choose another. */
	CHECK(setsockopt(c, SOL_TCP, TCP_CONGESTION, "cubic", 5) == 0 && algo_is(c, "cubic"));
	/* lo's MTU gives both ends segments far larger than 127.0.0.6's route advertises. */
	int big = mss_of(c);
	if (!CHECK(big > int(ROUTE6_ADVMSS) && mss_of(child) > int(ROUTE6_ADVMSS)))
		printf("  MSS over 127.0.0.5: %d and %d\n", big, mss_of(child));
	close(c);
	close(child);
	c = connect_via(6, &child);
	CHECK(c >= 0 && child >= 0);
	/* The route's advertised MSS went out in the SYN and in the request's SYN-ACK: each end
	 * sends at most that (less the timestamp option). */
	int client_mss = mss_of(c), child_mss = mss_of(child);
	if (!CHECK(client_mss > 0 && client_mss <= int(ROUTE6_ADVMSS) && child_mss > 0 &&
		   child_mss <= int(ROUTE6_ADVMSS)))
		printf("  MSS over 127.0.0.6: client %d, child %d\n", client_mss, child_mss);
	CHECK(algo_is(c, "reno") && algo_is(child, "reno"));
	CHECK(setsockopt(c, SOL_TCP, TCP_CONGESTION, "cubic", 5) < 0 && errno == EPERM);
	CHECK(setsockopt(child, SOL_TCP, TCP_CONGESTION, "cubic", 5) < 0 && errno == EPERM);
	CHECK(algo_is(c, "reno"));
	/* Milliseconds without the feature. */
	usec = true;
	step = clock_step(c, &usec);
	CHECK(!usec && step >= 15 && step < 1000 && !info_shows(c, INFO_USEC_TS));
	/* No ECN feature on this route, and "tcp_ecn" 2 does not ask for it. */
	CHECK(!ecn_on(c) && !ecn_on(child));
	close(c);
	close(child);
	/* 127.0.0.1 keeps the default. */
	c = connect_via(1, &child);
	CHECK(c >= 0 && child >= 0 && !algo_is(c, "reno") && !algo_is(child, "reno"));
	CHECK(!ecn_on(c));
	close(c);
	close(child);
}

void ipv6_route(long fd)
{
	route_request r = unicast6(NEWROUTE, REQUEST | ACK | CREATE | EXCL);
	r.open_metrics();
	r.put(RTAX_CC_ALGO, "reno", 5);
	r.put_u32(RTAX_FEATURES, FEATURE_ECN);
	CHECK(request(fd, r) == 0);
	metrics_view v = dumped(fd, 10, &net77, 16, 64);
	CHECK(v.found && strcmp(v.algo, "reno") == 0 && v.features == FEATURE_ECN);
	route_request bad = unicast6(NEWROUTE, REQUEST | ACK | CREATE | EXCL, net78);
	bad.open_metrics();
	bad.put(RTAX_CC_ALGO, "nosuch", 7);
	CHECK(request(fd, bad) == -EINVAL);
	CHECK(!dumped(fd, 10, &net78, 16, 64).found);
	CHECK(request(fd, unicast6(DELROUTE, REQUEST | ACK)) == 0);
	CHECK(!dumped(fd, 10, &net77, 16, 64).found);
}

void remove_routes(long fd)
{
	CHECK(request(fd, local4(DELROUTE, REQUEST | ACK, 5)) == 0);
	CHECK(request(fd, local4(DELROUTE, REQUEST | ACK, 6)) == 0);
	CHECK(address(fd, DELADDR, REQUEST | ACK, 5) == 0);
	CHECK(address(fd, DELADDR, REQUEST | ACK, 6) == 0);
	unsigned d5 = ipv4(127, 0, 0, 5), d6 = ipv4(127, 0, 0, 6);
	CHECK(!dumped(fd, 2, &d5, 4, 32).found && !dumped(fd, 2, &d6, 4, 32).found);
}

} // namespace

int main(int, char **, char **)
{
	long fd = nl_route_socket();
	CHECK(fd >= 0);
	if (fd < 0)
		return check::finish("tcp_route");
	add_routes(fd);
	connections();
	ipv6_route(fd);
	remove_routes(fd);
	close(int(fd));
	return check::finish("tcp_route");
}
