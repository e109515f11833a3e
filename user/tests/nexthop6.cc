/*
 * IPv6 routes over nexthop objects: an IPv6 object on lo read back with
 * its family and device; the refusals of an IPv6 gateway on lo, a
 * gateway of the wrong length and an IPv6 route over an IPv4 object or a
 * group holding one; a route over the object resolves to its leg and, in
 * the route query, names the object (and its legs while
 * "nexthop_compat_mode" is on, not while it is off); a route over a group
 * of two IPv6 objects reports both legs; a route over a blackhole object
 * discards; replacing an object an IPv6 route uses (directly or
 * through a group) by an IPv4 one is refused, by another IPv6 one
 * re-announces the routes; /proc/net/ipv6_route shows
 * the leg's device; a UDP connect follows the route, and removing the
 * object removes its routes (connect then fails) while the group that
 * held it keeps its route over the other member.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet6_common.h"

namespace
{

constexpr int SOL_NETLINK = 270, EXT_ACK = 11;
constexpr unsigned short NEW = 104, DEL = 105, GET = 106, NLM_REPLACE = 0x100;
constexpr unsigned short NHA_ID = 1, NHA_GROUP = 2, NHA_BLACKHOLE = 4, NHA_OIF = 5, NHA_GATEWAY = 6;
constexpr unsigned short RTA_DST = 1, RTA_OIF = 4, RTA_MULTIPATH = 9, RTA_NH_ID = 30;
constexpr unsigned F_FIB_MATCH = 0x2000;
constexpr unsigned char AF6 = 10;

struct nh_body {
	unsigned char family, scope, protocol, reserved;
	unsigned flags;
};
struct grp {
	unsigned id;
	unsigned char weight, weight_high;
	unsigned short reserved;
};
struct in6 {
	unsigned char b[16];
};

in6 v6(unsigned short a, unsigned short b, unsigned short c, unsigned short last)
{
	in6 r = {};
	r.b[0] = (unsigned char)(a >> 8), r.b[1] = (unsigned char)a;
	r.b[2] = (unsigned char)(b >> 8), r.b[3] = (unsigned char)b;
	r.b[4] = (unsigned char)(c >> 8), r.b[5] = (unsigned char)c;
	r.b[14] = (unsigned char)(last >> 8), r.b[15] = (unsigned char)last;
	return r;
}

unsigned char buf[4096];

/* A nexthop request; gw of gw_len bytes when given. */
long ask(int fd, unsigned short type, unsigned short flags, unsigned char family, unsigned id,
	 int oif = 0, const void *gw = nullptr, unsigned gw_len = 0, const grp *g = nullptr,
	 int members = 0, bool blackhole = false)
{
	nl_request<nh_body> r;
	r.start(type, NLM_REQUEST | flags, {family, 0, 0, 0, 0});
	if (id)
		r.attr(NHA_ID, &id, 4);
	if (oif)
		r.attr(NHA_OIF, &oif, 4);
	if (gw)
		r.attr(NHA_GATEWAY, gw, gw_len);
	if (g)
		r.attr(NHA_GROUP, g, unsigned(members * sizeof(grp)));
	if (blackhole)
		r.attr(NHA_BLACKHOLE, nullptr, 0);
	return route_ask(fd, &r, r.h.len, buf, sizeof(buf));
}

int error_of(long n)
{
	return nl_ack_error(buf, n);
}

const char *ack_message(long n)
{
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	if (n < 36 || h->type != 2 || !(h->flags & 0x200))
		return "";
	const nl_header *quoted = reinterpret_cast<const nl_header *>(buf + 20);
	unsigned at = 20 + ((quoted->len + 3) & ~3u);
	const nl_attr *a = nl_find_attr(buf + at, buf + n, 1);
	return a ? reinterpret_cast<const char *>(a + 1) : "";
}

bool refused(long n, int err, const char *msg)
{
	bool ok = error_of(n) == err && strcmp(ack_message(n), msg) == 0;
	if (!ok)
		printf("nexthop6: got %d \"%s\", wanted %d \"%s\"\n", error_of(n), ack_message(n),
		       err, msg);
	return ok;
}

/* An IPv6 route to dst/len over object nhid: the acknowledgement. */
long route_via(int fd, const in6 &dst, unsigned char len, unsigned nhid, bool del = false)
{
	nl_request<route_body> r;
	r.start(del ? 25 : 24, NLM_REQUEST | NLM_ACK | (del ? 0 : NLM_CREATE),
		{AF6, len, 0, 0, 254, 4, 0, 1, 0});
	r.attr(RTA_DST, &dst, 16);
	r.attr(RTA_NH_ID, &nhid, 4);
	return route_ask(fd, &r, r.h.len, buf, sizeof(buf));
}

/* What a route query answered. */
struct answer {
	int error;
	unsigned char type;
	int oif;
	unsigned nh_id;
	int legs; /* rtnexthop entries of RTA_MULTIPATH, -1 without one */
};

answer query(int fd, const in6 &dst, unsigned flags)
{
	nl_request<route_body> r;
	r.start(26, NLM_REQUEST, {AF6, 128, 0, 0, 0, 0, 0, 0, flags});
	r.attr(RTA_DST, &dst, 16);
	long n = route_ask(fd, &r, r.h.len, buf, sizeof(buf));
	answer a = {0, 0, 0, 0, -1};
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	if (n < 28) {
		a.error = -EIO;
		return a;
	}
	if (h->type == 2) {
		a.error = error_of(n);
		return a;
	}
	a.type = buf[16 + 7];
	const unsigned char *end = buf + (long(h->len) < n ? long(h->len) : n);
	if (const nl_attr *o = nl_find_attr(buf + 28, end, RTA_OIF))
		memcpy(&a.oif, o + 1, 4);
	if (const nl_attr *id = nl_find_attr(buf + 28, end, RTA_NH_ID))
		memcpy(&a.nh_id, id + 1, 4);
	if (const nl_attr *mp = nl_find_attr(buf + 28, end, RTA_MULTIPATH)) {
		a.legs = 0;
		const unsigned char *p = reinterpret_cast<const unsigned char *>(mp + 1);
		const unsigned char *stop = reinterpret_cast<const unsigned char *>(mp) + mp->len;
		while (p + 8 <= stop) {
			unsigned short len;
			memcpy(&len, p, 2);
			if (len < 8)
				break;
			a.legs++;
			p += (len + 3) & ~3u;
		}
	}
	return a;
}

/* Shows an answer that a check did not expect. */
bool shown(const answer &a, bool ok)
{
	if (!ok)
		printf("nexthop6: answer error %d type %d oif %d id %u legs %d\n", a.error, a.type,
		       a.oif, a.nh_id, a.legs);
	return ok;
}

/* The family and device of object id as read back (family 0xff when there is none). */
void object_of(int fd, unsigned id, unsigned char *family, int *oif)
{
	long n = ask(fd, GET, 0, 0, id);
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	*family = 0xff;
	*oif = 0;
	if (n < 24 || h->type != NEW)
		return;
	*family = buf[16];
	if (const nl_attr *o = nl_find_attr(buf + 24, buf + h->len, NHA_OIF))
		memcpy(oif, o + 1, 4);
}

bool compat_mode(bool on)
{
	return write_text("/proc/sys/net/ipv4/nexthop_compat_mode", on ? "1" : "0") == 0;
}

/* Whether /proc/net/ipv6_route has a line for the prefix (32 hex digits) out of dev. */
bool proc_line(const char *prefix_hex, const char *dev)
{
	static char text[8192];
	int fd = open("/proc/net/ipv6_route", O_RDONLY);
	if (fd < 0)
		return false;
	long n = 0, got;
	while (n < long(sizeof(text)) - 1 && (got = read(fd, text + n, sizeof(text) - 1 - n)) > 0)
		n += got;
	close(fd);
	text[n] = 0;
	for (char *line = text; line && *line;) {
		char *next = strchr(line, '\n');
		if (next)
			*next++ = 0;
		size_t len = strlen(line), dl = strlen(dev);
		if (!strncmp(line, prefix_hex, 32) && len > dl && !strcmp(line + len - dl, dev))
			return true;
		line = next;
	}
	return false;
}

/* A UDP connect to [dst]:9: 0 or -errno. */
int udp_connect(const in6 &dst)
{
	int s = socket(AF6, SOCK_DGRAM, 0);
	if (s < 0)
		return -errno;
	sockaddr_in6 a = {};
	a.family = AF6;
	a.port = swap16(9);
	memcpy(a.addr, &dst, 16);
	int r = connect(s, &a, sizeof(a)) == 0 ? 0 : -errno;
	close(s);
	return r;
}

void objects(int fd)
{
	in6 gw = v6(0xfe80, 0, 0, 1);
	/* IPv6 objects 61 and 63 on lo, IPv4 object 62. */
	CHECK(error_of(ask(fd, NEW, NLM_ACK | NLM_CREATE, AF6, 61, 1)) == 0);
	CHECK(error_of(ask(fd, NEW, NLM_ACK | NLM_CREATE, AF6, 63, 1)) == 0);
	CHECK(error_of(ask(fd, NEW, NLM_ACK | NLM_CREATE, AF_INET, 62, 1)) == 0);
	unsigned char family;
	int oif;
	object_of(fd, 61, &family, &oif);
	CHECK(family == AF6 && oif == 1);
	object_of(fd, 62, &family, &oif);
	CHECK(family == AF_INET && oif == 1);
	/* An IPv6 gateway needs a device other than lo; a gateway of the wrong length. */
	CHECK(refused(ask(fd, NEW, NLM_ACK | NLM_CREATE, AF6, 64, 1, &gw, 16), -EINVAL,
		      "Egress device can not be loopback device for this route"));
	unsigned v4gw = ipv4(127, 0, 0, 2);
	CHECK(refused(ask(fd, NEW, NLM_ACK | NLM_CREATE, AF6, 64, 1, &v4gw, 4), -EINVAL,
		      "Invalid gateway"));
	object_of(fd, 64, &family, &oif);
	CHECK(family == 0xff);
	/* Groups: 70 mixes the families, 71 holds the two IPv6 objects. */
	grp mixed[2] = {{61, 0, 0, 0}, {62, 0, 0, 0}};
	CHECK(error_of(ask(fd, NEW, NLM_ACK | NLM_CREATE, 0, 70, 0, nullptr, 0, mixed, 2)) == 0);
	grp both[2] = {{61, 0, 0, 0}, {63, 1, 0, 0}};
	CHECK(error_of(ask(fd, NEW, NLM_ACK | NLM_CREATE, 0, 71, 0, nullptr, 0, both, 2)) == 0);
	CHECK(error_of(ask(fd, NEW, NLM_ACK | NLM_CREATE, AF6, 72, 0, nullptr, 0, nullptr, 0,
			   true)) == 0);
}

void routes(int fd)
{
	in6 net61 = v6(0x2001, 0xdb8, 0x61, 0), host61 = v6(0x2001, 0xdb8, 0x61, 1);
	in6 net71 = v6(0x2001, 0xdb8, 0x71, 0), host71 = v6(0x2001, 0xdb8, 0x71, 1);
	in6 net72 = v6(0x2001, 0xdb8, 0x72, 0), host72 = v6(0x2001, 0xdb8, 0x72, 1);
	in6 net62 = v6(0x2001, 0xdb8, 0x62, 0);
	CHECK(error_of(route_via(fd, net61, 64, 61)) == 0);
	CHECK(refused(route_via(fd, net62, 64, 62), -EINVAL,
		      "IPv6 routes can not use an IPv4 nexthop"));
	CHECK(refused(route_via(fd, net62, 64, 70), -EINVAL,
		      "IPv6 routes can not use an IPv4 nexthop"));
	CHECK(refused(route_via(fd, net62, 64, 99), -EINVAL, "Nexthop id does not exist"));
	CHECK(error_of(route_via(fd, net71, 64, 71)) == 0);
	CHECK(error_of(route_via(fd, net72, 64, 72)) == 0);

	/* The resolved entry goes out of the leg's device; the route names its object. */
	answer a = query(fd, host61, 0);
	CHECK(a.error == 0 && a.oif == 1);
	CHECK(compat_mode(true));
	a = query(fd, host61, F_FIB_MATCH);
	CHECK(a.error == 0 && a.nh_id == 61 && a.oif == 1 && a.legs == -1);
	a = query(fd, host71, F_FIB_MATCH);
	CHECK(shown(a, a.error == 0 && a.nh_id == 71 && a.legs == 2));
	CHECK(compat_mode(false));
	a = query(fd, host61, F_FIB_MATCH);
	CHECK(a.error == 0 && a.nh_id == 61 && a.oif == 0);
	a = query(fd, host71, F_FIB_MATCH);
	CHECK(shown(a, a.error == 0 && a.nh_id == 71 && a.legs == -1));
	CHECK(compat_mode(true));
	a = query(fd, host71, 0);
	CHECK(a.error == 0 && a.oif == 1);
	/* A blackhole object's route discards: the query answers its error. */
	a = query(fd, host72, 0);
	CHECK(shown(a, a.error == -EINVAL));

	/* An object IPv6 routes use, directly or through a group, stays IPv6. */
	CHECK(refused(ask(fd, NEW, NLM_ACK | NLM_REPLACE, AF_INET, 61, 1), -EINVAL,
		      "IPv6 routes can not use an IPv4 nexthop"));
	CHECK(refused(ask(fd, NEW, NLM_ACK | NLM_REPLACE, AF_INET, 63, 1), -EINVAL,
		      "IPv6 routes can not use an IPv4 nexthop"));
	/* A replace the routes survive re-announces them (group 11) while the setting is on. */
	int listener = socket(AF_NETLINK, SOCK_RAW, 0);
	nl_address group11 = {AF_NETLINK, 0, 0, 1u << 10};
	CHECK(listener >= 0 && bind(listener, &group11, sizeof(group11)) == 0);
	CHECK(error_of(ask(fd, NEW, NLM_ACK | NLM_REPLACE, AF6, 61, 1)) == 0);
	bool announced = false;
	static unsigned char note[2048];
	for (long n; (n = recv(listener, note, sizeof(note), MSG_DONTWAIT)) >= 28;) {
		const nl_header *h = reinterpret_cast<const nl_header *>(note);
		const nl_attr *dst = nl_find_attr(note + 28, note + n, RTA_DST);
		if (h->type == 24 && (h->flags & NLM_REPLACE) && dst &&
		    !memcmp(dst + 1, &net61, 16))
			announced = true;
	}
	CHECK(announced);
	close(listener);
	a = query(fd, host61, F_FIB_MATCH);
	CHECK(a.error == 0 && a.nh_id == 61 && a.oif == 1);

	CHECK(proc_line("20010db8006100000000000000000000", "lo"));
	CHECK(udp_connect(host61) == 0);

	/* Removing object 61 takes its route; group 71 keeps its other member. */
	CHECK(error_of(ask(fd, DEL, NLM_ACK, 0, 61)) == 0);
	a = query(fd, host61, F_FIB_MATCH);
	CHECK(a.error == -ENETUNREACH);
	CHECK(!proc_line("20010db8006100000000000000000000", "lo"));
	CHECK(udp_connect(host61) == -ENETUNREACH);
	a = query(fd, host71, F_FIB_MATCH);
	CHECK(a.error == 0 && a.nh_id == 71 && a.legs == -1 && a.oif == 1);
	CHECK(udp_connect(host71) == 0);

	/* Removing the last member removes the group and its route. */
	CHECK(error_of(ask(fd, DEL, NLM_ACK, 0, 63)) == 0);
	a = query(fd, host71, F_FIB_MATCH);
	CHECK(a.error == -ENETUNREACH);
	CHECK(error_of(ask(fd, DEL, NLM_ACK, 0, 72)) == 0);
	a = query(fd, host72, F_FIB_MATCH);
	CHECK(a.error == -ENETUNREACH);
	CHECK(error_of(ask(fd, DEL, NLM_ACK, 0, 70)) == 0);
	CHECK(error_of(ask(fd, DEL, NLM_ACK, 0, 62)) == 0);
}

} // namespace

int main(int, char **, char **)
{
	int fd = route_socket();
	CHECK(fd >= 0 && lo_up(fd) == 0);
	int on = 1;
	CHECK(setsockopt(fd, SOL_NETLINK, EXT_ACK, &on, sizeof(on)) == 0);
	objects(fd);
	routes(fd);
	close(fd);
	return check::finish("nexthop6");
}
