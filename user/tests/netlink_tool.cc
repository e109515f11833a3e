/*
 * Routing netlink asked as the usual configuration tool asks it: address
 * and route dumps of family 0 (with strict checking) answer with every
 * family's entries, IPv4 first, each once, also when the answer takes
 * several buffers and a family's part ends in the middle of one; a dump of
 * a type no family serves is refused. RTM_NEWLINK on an existing device
 * without the create flag changes it as RTM_SETLINK does (lo's MTU and
 * back); with create and exclusive on an existing device it is refused,
 * and so is a device that would have to be made.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"

namespace
{

constexpr unsigned short REQUEST = 0x1, ACK = 0x4, DUMP = 0x300, EXCL = 0x200, CREATE = 0x400;
constexpr unsigned short NEWLINK = 16, GETLINK = 18, NEWADDR = 20, DELADDR = 21, GETADDR = 22,
			 NEWROUTE = 24, GETROUTE = 26, GETNEIGH = 30;
constexpr unsigned short IFLA_IFNAME = 3, IFLA_MTU = 4, IFA_ADDRESS = 1, IFA_LOCAL = 2, RTA_DST = 1;
constexpr int INET = 2, INET6 = 10, LOCAL_TABLE = 255, ANY_TABLE = -1;
/* Addresses added on lo so that the answers take several buffers. */
constexpr int EXTRA = 160;

unsigned char buf[4096];

/* Reads of one buffer's size: the kernel fills its dump buffers to what was last read. */
long receive(long fd)
{
	return nl_receive(fd, buf, sizeof(buf));
}

constexpr unsigned ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
	return a << 24 | b << 16 | c << 8 | d;
}

constexpr unsigned extra_address(int i)
{
	return ip(10, 77, unsigned(i) / 200, 1 + unsigned(i) % 200);
}

/* A request: header, family header of hlen bytes, attributes. */
struct request {
	nl_header h;
	unsigned char body[120];
	unsigned used;

	request(unsigned short type, unsigned short flags, unsigned hlen, unsigned seq)
	    : h{16 + hlen, type, flags, seq, 0}, body{}, used(hlen)
	{
	}
	void attr(unsigned short type, const void *data, unsigned len)
	{
		nl_attr a = {(unsigned short)(4 + len), type};
		memcpy(body + used, &a, 4);
		memcpy(body + used + 4, data, len);
		used += (4 + len + 3) & ~3u;
		h.len = 16 + used;
	}
	void u32(unsigned short type, unsigned v) { attr(type, &v, 4); }
	void str(unsigned short type, const char *s) { attr(type, s, unsigned(strlen(s)) + 1); }
	int ask(long fd)
	{
		if (nl_send_kernel(fd, this, h.len) != long(h.len))
			return 1;
		return nl_ack_error(buf, receive(fd));
	}
};

/* An address or route as a dump shows it: family, prefix length, table, first and last words. */
struct entry {
	int family, plen, table;
	unsigned word0, word3;
};

/* A family-0 dump of type (header of hlen bytes): the entries each() takes, or -1. */
template <typename Each>
int dump_all(long fd, unsigned short type, unsigned hlen, Each each)
{
	request r(type, REQUEST | DUMP, hlen, 90);
	if (nl_send_kernel(fd, &r, r.h.len) != long(r.h.len))
		return -1;
	int status = 1;
	nl_header end = {};
	nl_read_dump(
	    buf, [fd] { return receive(fd); }, each, &status, &end);
	return status;
}

const unsigned char *attr_data(const nl_header *h, unsigned off, unsigned short type, unsigned len)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
	const nl_attr *a = nl_find_attr(p + off, p + h->len, type);
	return a && a->len == 4 + len ? reinterpret_cast<const unsigned char *>(a + 1) : nullptr;
}

/* The first and last words of a 4- or 16-byte address attribute. */
void words_of(const unsigned char *a, int family, entry *e)
{
	if (!a)
		return;
	memcpy(&e->word0, a, 4);
	memcpy(&e->word3, a + (family == INET6 ? 12 : 0), 4);
}

int count(const entry *es, int n, const entry &want)
{
	int c = 0;
	for (int i = 0; i < n; i++)
		c += es[i].family == want.family && es[i].plen == want.plen &&
		     (want.table < 0 || es[i].table == want.table) && es[i].word0 == want.word0 &&
		     es[i].word3 == want.word3;
	return c;
}

/* Whether every IPv4 entry comes before the first IPv6 one. */
bool families_in_order(const entry *es, int n)
{
	bool six = false;
	for (int i = 0; i < n; i++) {
		if (es[i].family == INET && six)
			return false;
		six |= es[i].family == INET6;
	}
	return six;
}

entry seen[EXTRA * 3 + 64];

/*
 * A family-0 dump of addresses or routes into seen: the number of entries, or -1. Each
 * entry's address is the attribute of its family (IPv4 addresses give their local one).
 */
int dump_entries(long fd, bool routes)
{
	int n = 0;
	unsigned short request = routes ? GETROUTE : GETADDR, answer = routes ? NEWROUTE : NEWADDR;
	unsigned hlen = routes ? 12 : 8;
	int status = dump_all(fd, request, hlen, [&](const nl_header *h) {
		const unsigned char *m = reinterpret_cast<const unsigned char *>(h + 1);
		if (h->type != answer || n >= int(sizeof(seen) / sizeof(seen[0])))
			return;
		entry e = {m[0], m[1], routes ? m[4] : 0, 0, 0};
		unsigned short type = routes ? RTA_DST : m[0] == INET ? IFA_LOCAL : IFA_ADDRESS;
		words_of(attr_data(h, 16 + hlen, type, m[0] == INET ? 4 : 16), m[0], &e);
		seen[n++] = e;
	});
	return status == 0 ? n : -1;
}

int addresses(long fd)
{
	return dump_entries(fd, false);
}

int routes(long fd)
{
	return dump_entries(fd, true);
}

int change_extra_addresses(long fd, unsigned short type)
{
	int failed = 0;
	for (int i = 0; i < EXTRA; i++) {
		request r(type, REQUEST | ACK | (type == NEWADDR ? CREATE : 0), 8,
			  unsigned(100 + i));
		unsigned char header[8] = {INET, 32, 0, 0};
		int lo = 1;
		memcpy(header + 4, &lo, 4);
		memcpy(r.body, header, 8);
		r.u32(IFA_LOCAL, extra_address(i));
		failed += r.ask(fd) != 0;
	}
	return failed;
}

const entry V4_LO = {INET, 8, 0, ip(127, 0, 0, 1), ip(127, 0, 0, 1)};
const entry V6_LO = {INET6, 128, 0, 0, 1};

void family_zero_dumps(long fd)
{
	int n = addresses(fd);
	CHECK(n >= 2 && count(seen, n, V4_LO) == 1 && count(seen, n, V6_LO) == 1);
	CHECK(families_in_order(seen, n));
	n = routes(fd);
	entry v4_local = {INET, 32, LOCAL_TABLE, ip(127, 0, 0, 1), ip(127, 0, 0, 1)};
	entry v6_local = {INET6, 128, ANY_TABLE, 0, 1};
	CHECK(n > 2 && count(seen, n, v4_local) == 1 && count(seen, n, v6_local) == 1);
	CHECK(families_in_order(seen, n));

	/* Answers of several buffers: each entry still comes once. */
	CHECK(change_extra_addresses(fd, NEWADDR) == 0);
	n = addresses(fd);
	int once = 0;
	for (int i = 0; i < EXTRA; i++) {
		unsigned a = extra_address(i);
		once += count(seen, n, {INET, 32, 0, a, a}) == 1;
	}
	CHECK(once == EXTRA && count(seen, n, V4_LO) == 1 && count(seen, n, V6_LO) == 1);
	CHECK(families_in_order(seen, n));
	n = routes(fd);
	once = 0;
	for (int i = 0; i < EXTRA; i++) {
		unsigned a = extra_address(i);
		once += count(seen, n, {INET, 32, LOCAL_TABLE, a, a}) == 1;
	}
	CHECK(once == EXTRA && count(seen, n, v4_local) == 1 && count(seen, n, v6_local) == 1);
	CHECK(families_in_order(seen, n));
	CHECK(change_extra_addresses(fd, DELADDR) == 0);

	/* No family dumps neighbours here: the request is answered with an error. */
	request r(GETNEIGH, REQUEST | DUMP, 12, 91);
	CHECK(nl_send_kernel(fd, &r, r.h.len) == long(r.h.len) &&
	      nl_ack_error(buf, receive(fd)) == -EOPNOTSUPP);
}

unsigned lo_mtu(long fd)
{
	request r(GETLINK, REQUEST, 16, 80);
	r.body[0] = 0;
	int lo = 1;
	memcpy(r.body + 4, &lo, 4);
	if (nl_send_kernel(fd, &r, r.h.len) != long(r.h.len) || receive(fd) < 32)
		return 0;
	const unsigned char *m =
	    attr_data(reinterpret_cast<const nl_header *>(buf), 32, IFLA_MTU, 4);
	unsigned v = 0;
	if (m)
		memcpy(&v, m, 4);
	return v;
}

/* A new-link request for the device of that index (0: by name), with an MTU or none. */
int new_link(long fd, unsigned short flags, int index, const char *name, unsigned mtu)
{
	request r(NEWLINK, REQUEST | ACK | flags, 16, 81);
	memcpy(r.body + 4, &index, 4);
	if (name)
		r.str(IFLA_IFNAME, name);
	if (mtu)
		r.u32(IFLA_MTU, mtu);
	return r.ask(fd);
}

void new_link_on_lo(long fd)
{
	CHECK(new_link(fd, 0, 1, nullptr, 1500) == 0);
	CHECK(lo_mtu(fd) == 1500);
	CHECK(new_link(fd, 0, 0, "lo", 65536) == 0);
	CHECK(lo_mtu(fd) == 65536);
	/* Out of range as with RTM_SETLINK. */
	CHECK(new_link(fd, 0, 1, nullptr, 0xffffffffu) == -EINVAL);
	CHECK(new_link(fd, CREATE, 1, nullptr, 1500) == 0 && lo_mtu(fd) == 1500);
	CHECK(new_link(fd, CREATE | EXCL, 1, nullptr, 9000) == -EEXIST && lo_mtu(fd) == 1500);
	CHECK(new_link(fd, 0, 1, nullptr, 65536) == 0 && lo_mtu(fd) == 65536);
	CHECK(new_link(fd, 0, 0, "nosuch0", 1500) == -ENODEV);
	CHECK(new_link(fd, CREATE, 0, "nosuch0", 1500) == -EOPNOTSUPP);
}

} // namespace

int main(int, char **, char **)
{
	long fd = nl_route_socket();
	CHECK(fd >= 0 && nl_strict_dumps(fd) == 0);
	CHECK(nl_set_link_up(fd, 1, 70, buf, sizeof(buf)) == 0);
	family_zero_dumps(fd);
	new_link_on_lo(fd);
	close(int(fd));
	return check::finish("netlink_tool");
}
