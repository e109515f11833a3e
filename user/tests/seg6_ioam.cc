/*
 * The generic-netlink families of IPv6 segment routing and in-situ OAM:
 * "SEG6" keeps a tunnel source per namespace (:: at first, set and read
 * back, refused without its attribute, HMAC commands unsupported, every
 * command refused to an unprivileged user); "IOAM6" adds, dumps, links
 * and deletes IOAM namespaces and schemas with the refusals of
 * duplicates, unknown ids and missing attributes; a sticky segment routing
 * header is checked whole before a socket keeps it; and an echo request to
 * ::1 carrying a pre-allocated trace arrives with this node's data in it
 * once lo has IOAM on and knows the namespace.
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

constexpr long NR_SOCKET = 326, NR_SETUID = 23;
constexpr int GENERIC = 16;
constexpr unsigned short REQUEST = 0x1, ACK = 0x4, DUMP = 0x300;
constexpr int NOT_SUPPORTED = 524; /* the kernel's internal "not supported" */

long fd;
unsigned char buf[8192];

long send_kernel(const void *msg, unsigned len)
{
	return nl_send_kernel(fd, msg, len);
}

long receive()
{
	return nl_receive(fd, buf, sizeof(buf));
}

unsigned short family_id(const char *name)
{
	return nlctrl_family_id(fd, name, buf, sizeof(buf));
}

/* A generic request built attribute by attribute. */
struct genl_request {
	unsigned char bytes[1200];
	unsigned len;
	genl_request(unsigned short family, unsigned char cmd, unsigned short flags)
	{
		memset(bytes, 0, sizeof(bytes));
		len = 20;
		nl_header h = {20, family, flags, 3, 0};
		memcpy(bytes, &h, 16);
		bytes[16] = cmd;
		bytes[17] = 1;
	}
	void put(unsigned short type, const void *data, unsigned short n)
	{
		nl_attr a = {(unsigned short)(4 + n), type};
		memcpy(bytes + len, &a, 4);
		if (n)
			memcpy(bytes + len + 4, data, n);
		len += (4 + n + 3) & ~3u;
		memcpy(bytes, &len, 4);
	}
	void put_u16(unsigned short type, unsigned short v) { put(type, &v, 2); }
	void put_u32(unsigned short type, unsigned v) { put(type, &v, 4); }
};

int ack_of(const genl_request &r)
{
	if (send_kernel(r.bytes, r.len) != long(r.len))
		return 1;
	return nl_ack_error(buf, receive());
}

unsigned short seg6, ioam6;

/* The tunnel source read back: 0 with out, or the error. */
int get_tunsrc(unsigned char *out)
{
	genl_request g(seg6, 4, REQUEST);
	if (send_kernel(g.bytes, g.len) != long(g.len))
		return 1;
	long n = receive();
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	if (n >= 20 && h->type == seg6) {
		const nl_attr *a = nl_find_attr(buf + 20, buf + h->len, 1);
		if (!a || a->len != 20)
			return 2;
		memcpy(out, a + 1, 16);
		return 0;
	}
	return nl_ack_error(buf, n);
}

void seg6_family()
{
	seg6 = family_id("SEG6");
	if (!CHECK(seg6 != 0))
		return;
	unsigned char a[16], zero[16] = {};
	CHECK(get_tunsrc(a) == 0 && !memcmp(a, zero, 16));
	unsigned char src[16] = {0x20, 0x01, 0x0d, 0xb8};
	src[15] = 7;
	genl_request set(seg6, 3, REQUEST | ACK);
	set.put(1, src, 16);
	CHECK(ack_of(set) == 0);
	CHECK(get_tunsrc(a) == 0 && !memcmp(a, src, 16));
	CHECK(ack_of(genl_request(seg6, 3, REQUEST | ACK)) == -EINVAL);
	genl_request short_dst(seg6, 3, REQUEST | ACK);
	short_dst.put(1, src, 8);
	int short_err = ack_of(short_dst);
	if (!CHECK(short_err == -EINVAL || short_err == -ERANGE))
		printf("  a short address: %d\n", short_err);
	CHECK(get_tunsrc(a) == 0 && !memcmp(a, src, 16));
	CHECK(ack_of(genl_request(seg6, 1, REQUEST | ACK)) == -NOT_SUPPORTED);
	genl_request dump(seg6, 2, REQUEST | DUMP);
	CHECK(send_kernel(dump.bytes, dump.len) == long(dump.len));
	long n = receive();
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	int e = 1;
	if (n >= 20 && (h->type == 2 || h->type == 3))
		memcpy(&e, buf + 16, 4);
	CHECK(e == -NOT_SUPPORTED);
	genl_request clear(seg6, 3, REQUEST | ACK);
	clear.put(1, zero, 16);
	CHECK(ack_of(clear) == 0);
}

/* The messages of a dump: (id, data, wide, link) per entry of command cmd (-1 absent). */
struct entry_view {
	long id, data, link;
	bool wide;
	unsigned data_len;
	unsigned char bytes[16];
};

int dump(unsigned char cmd, entry_view *out, int max)
{
	genl_request d(ioam6, cmd, REQUEST | DUMP);
	if (send_kernel(d.bytes, d.len) != long(d.len))
		return -1;
	int count = 0, status = 1;
	nl_header done = {};
	nl_read_dump(
	    buf, [] { return receive(); },
	    [&](const nl_header *h) {
		    if (h->type != ioam6 || count >= max)
			    return;
		    const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
		    const unsigned char *end = p + h->len;
		    entry_view v = {-1, -1, -1, false, 0, {}};
		    unsigned short u16v;
		    unsigned u32v;
		    bool schema = p[16] == 6;
		    if (const nl_attr *a = nl_find_attr(p + 20, end, schema ? 4 : 1)) {
			    if (schema) {
				    memcpy(&u32v, a + 1, 4);
				    v.id = u32v;
			    } else {
				    memcpy(&u16v, a + 1, 2);
				    v.id = u16v;
			    }
		    }
		    if (!schema) {
			    if (const nl_attr *a = nl_find_attr(p + 20, end, 2)) {
				    memcpy(&u32v, a + 1, 4);
				    v.data = u32v;
			    }
			    v.wide = nl_find_attr(p + 20, end, 3) != nullptr;
			    if (const nl_attr *a = nl_find_attr(p + 20, end, 4)) {
				    memcpy(&u32v, a + 1, 4);
				    v.link = u32v;
			    }
		    } else {
			    if (const nl_attr *a = nl_find_attr(p + 20, end, 5)) {
				    v.data_len = a->len - 4u;
				    memcpy(v.bytes, a + 1, v.data_len < 16 ? v.data_len : 16);
			    }
			    if (const nl_attr *a = nl_find_attr(p + 20, end, 1)) {
				    memcpy(&u16v, a + 1, 2);
				    v.link = u16v;
			    }
		    }
		    out[count++] = v;
	    },
	    &status, &done);
	return status == 0 ? count : -1;
}

const entry_view *find(const entry_view *v, int n, long id)
{
	for (int i = 0; i < n; i++)
		if (v[i].id == id)
			return &v[i];
	return nullptr;
}

void ioam6_family()
{
	ioam6 = family_id("IOAM6");
	if (!CHECK(ioam6 != 0))
		return;
	genl_request add1(ioam6, 1, REQUEST | ACK);
	add1.put_u16(1, 1);
	CHECK(ack_of(add1) == 0);
	CHECK(ack_of(add1) == -EEXIST);
	genl_request add2(ioam6, 1, REQUEST | ACK);
	add2.put_u16(1, 2);
	add2.put_u32(2, 0x1234);
	unsigned long long wide = 0x1122334455667788ull;
	add2.put(3, &wide, 8);
	CHECK(ack_of(add2) == 0);
	CHECK(ack_of(genl_request(ioam6, 1, REQUEST | ACK)) == -EINVAL);
	entry_view v[8];
	int n = dump(3, v, 8);
	CHECK(n == 2);
	const entry_view *e1 = find(v, n, 1), *e2 = find(v, n, 2);
	CHECK(e1 && e1->data == -1 && !e1->wide && e1->link == -1);
	CHECK(e2 && e2->data == 0x1234 && e2->wide);
	/* A schema of 5 bytes is kept as 8, zero-padded. */
	genl_request sc(ioam6, 4, REQUEST | ACK);
	sc.put_u32(4, 7);
	unsigned char data[5] = {1, 2, 3, 4, 5};
	sc.put(5, data, 5);
	CHECK(ack_of(sc) == 0);
	CHECK(ack_of(sc) == -EEXIST);
	genl_request sc_nodata(ioam6, 4, REQUEST | ACK);
	sc_nodata.put_u32(4, 8);
	CHECK(ack_of(sc_nodata) == -EINVAL);
	n = dump(6, v, 8);
	CHECK(n == 1 && v[0].id == 7 && v[0].data_len == 8 && v[0].link == -1);
	if (n == 1) {
		unsigned char want[8] = {1, 2, 3, 4, 5, 0, 0, 0};
		CHECK(!memcmp(v[0].bytes, want, 8));
	}
	/* Linking: schema 7 to namespace 1, then to namespace 2. */
	genl_request link1(ioam6, 7, REQUEST | ACK);
	link1.put_u16(1, 1);
	link1.put_u32(4, 7);
	CHECK(ack_of(link1) == 0);
	n = dump(3, v, 8);
	CHECK(find(v, n, 1) && find(v, n, 1)->link == 7);
	genl_request link2(ioam6, 7, REQUEST | ACK);
	link2.put_u16(1, 2);
	link2.put_u32(4, 7);
	CHECK(ack_of(link2) == 0);
	n = dump(3, v, 8);
	CHECK(find(v, n, 1) && find(v, n, 1)->link == -1 && find(v, n, 2) &&
	      find(v, n, 2)->link == 7);
	n = dump(6, v, 8);
	CHECK(n == 1 && v[0].link == 2);
	genl_request neither(ioam6, 7, REQUEST | ACK);
	neither.put_u16(1, 2);
	CHECK(ack_of(neither) == -EINVAL);
	genl_request unknown(ioam6, 7, REQUEST | ACK);
	unknown.put_u16(1, 2);
	unknown.put_u32(4, 99);
	CHECK(ack_of(unknown) == -ENOENT);
	genl_request unlink(ioam6, 7, REQUEST | ACK);
	unlink.put_u16(1, 2);
	unlink.put(6, nullptr, 0);
	CHECK(ack_of(unlink) == 0);
	n = dump(6, v, 8);
	CHECK(n == 1 && v[0].link == -1);
	/* Deleting a linked schema leaves its namespace without one. */
	CHECK(ack_of(link2) == 0);
	genl_request del_sc(ioam6, 5, REQUEST | ACK);
	del_sc.put_u32(4, 7);
	CHECK(ack_of(del_sc) == 0);
	CHECK(ack_of(del_sc) == -ENOENT);
	n = dump(3, v, 8);
	CHECK(find(v, n, 2) && find(v, n, 2)->link == -1);
	CHECK(dump(6, v, 8) == 0);
	genl_request del1(ioam6, 2, REQUEST | ACK);
	del1.put_u16(1, 1);
	CHECK(ack_of(del1) == 0);
	CHECK(ack_of(del1) == -ENOENT);
	CHECK(ack_of(genl_request(ioam6, 2, REQUEST | ACK)) == -EINVAL);
	genl_request del2(ioam6, 2, REQUEST | ACK);
	del2.put_u16(1, 2);
	CHECK(ack_of(del2) == 0);
	CHECK(dump(3, v, 8) == 0);
}

/* An echo request to ::1 with a hop-by-hop trace: filled here when lo knows namespace 9. */
void trace_filled()
{
	constexpr long NR_SETSOCKOPT = 339;
	constexpr int IPV6_RECVHOPOPTS = 53;
	/* lo up (::1 comes with it). */
	long route = nl_route_socket();
	struct {
		nl_header h;
		unsigned char family, pad;
		unsigned short type;
		int index;
		unsigned flags, change;
	} up = {{32, 19, REQUEST | ACK, 60, 0}, 0, 0, 0, 1, 1, 1};
	CHECK(route >= 0 && nl_send_kernel(route, &up, sizeof(up)) == long(sizeof(up)));
	if (route >= 0)
		close(int(route));
	int f = open("/proc/sys/net/ipv6/conf/lo/ioam6_enabled", O_WRONLY);
	CHECK(f >= 0 && write(f, "1", 1) == 1);
	if (f >= 0)
		close(f);
	genl_request add(ioam6, 1, REQUEST | ACK);
	add.put_u16(1, 9);
	add.put_u32(2, 0x5a5a0009);
	CHECK(ack_of(add) == 0);
	long tx = call_kernel(NR_SOCKET, 10, 3, 58, 0, 0, 0);
	long rx = call_kernel(NR_SOCKET, 10, 3, 58, 0, 0, 0);
	if (!CHECK(tx >= 0 && rx >= 0))
		return;
	int on = 1;
	CHECK(call_kernel(NR_SETSOCKOPT, rx, SOL_IPV6, IPV6_RECVHOPOPTS, long(&on), 4, 0) == 0);
	/* Hop-by-hop header: PadN of 2, then the IOAM option (type 0x31, 18 bytes of data):
	 * reserved, trace kind 0, namespace 9, NL 2 (bits 0 and 5), RL 2, type, reserved. */
	unsigned char hbh[24] = {58, 2, 1, 0, 0x31, 18, 0, 0, 0, 9, 2 << 3, 2, 0x84, 0, 0, 0};
	CHECK(call_kernel(NR_SETSOCKOPT, tx, SOL_IPV6, IPV6_HOPOPTS, long(hbh), sizeof(hbh), 0) ==
	      0);
	sockaddr_in6 to = inet6_loopback();
	unsigned char echo[8] = {128, 0, 0, 0, 0x12, 0x34, 0, 1};
	if (!CHECK(sendto(int(tx), echo, sizeof(echo), 0, &to, sizeof(to)) == 8))
		printf("  send: errno %d\n", errno);
	/* The request as rx saw it, with its hop-by-hop header. */
	bool got = false;
	for (int tries = 0; tries < 4 && !got; tries++) {
		alignas(8) unsigned char control[256] = {};
		unsigned char data[64];
		iovec iov = {data, sizeof(data)};
		msghdr m = {};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_control = control;
		m.msg_controllen = sizeof(control);
		long n = recvmsg(int(rx), &m, 0x40);
		if (n < 8)
			break;
		if (data[0] != 128 || data[4] != 0x12)
			continue;
		for (unsigned at = 0; at + sizeof(cmsghdr) <= m.msg_controllen;) {
			auto *c = reinterpret_cast<cmsghdr *>(control + at);
			if (c->cmsg_len < sizeof(cmsghdr))
				break;
			at += CMSG_ALIGN(unsigned(c->cmsg_len));
			if (c->cmsg_level != SOL_IPV6 || c->cmsg_type != IPV6_HOPOPTS ||
			    c->cmsg_len < CMSG_LEN(24))
				continue;
			const unsigned char *h = CMSG_DATA(c);
			got = true;
			CHECK((h[11] & 0x7f) == 0); /* RL: both units used */
			unsigned w0 = unsigned(h[16]) << 24 | unsigned(h[17]) << 16 |
				      unsigned(h[18]) << 8 | h[19];
			unsigned w1 = unsigned(h[20]) << 24 | unsigned(h[21]) << 16 |
				      unsigned(h[22]) << 8 | h[23];
			CHECK(w0 == (63u << 24 | 0xffffffu)); /* hop limit 64 less one, node id */
			CHECK(w1 == 0x5a5a0009u);             /* the namespace's data */
		}
	}
	CHECK(got);
	close(int(tx));
	close(int(rx));
	genl_request del(ioam6, 2, REQUEST | ACK);
	del.put_u16(1, 9);
	CHECK(ack_of(del) == 0);
	f = open("/proc/sys/net/ipv6/conf/lo/ioam6_enabled", O_WRONLY);
	CHECK(f >= 0 && write(f, "0", 1) == 1);
	if (f >= 0)
		close(f);
}

/* IPV6_RTHDR keeps only a valid segment routing header. */
void sticky_header()
{
	constexpr long NR_SETSOCKOPT = 339;
	long s = call_kernel(NR_SOCKET, 10, 3, 58, 0, 0, 0);
	if (!CHECK(s >= 0))
		return;
	unsigned char srh[24] = {59, 2, 4, 0, 0, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8};
	srh[23] = 1;
	auto set = [&](const void *v, unsigned len) {
		return call_kernel(NR_SETSOCKOPT, s, SOL_IPV6, IPV6_RTHDR, long(v), len, 0);
	};
	CHECK(set(srh, sizeof(srh)) == 0);
	srh[4] = 1; /* two segments named, one present */
	CHECK(set(srh, sizeof(srh)) == -EINVAL);
	srh[4] = 0;
	srh[3] = 2; /* more left than listed */
	CHECK(set(srh, sizeof(srh)) == -EINVAL);
	srh[3] = 0;
	srh[1] = 3; /* the header claims 32 bytes */
	CHECK(set(srh, sizeof(srh)) == -EINVAL);
	CHECK(set(nullptr, 0) == 0);
	close(int(s));
}

/* Without privilege every command of both families is refused. */
void unprivileged()
{
	int status = check::child_status([] {
		if (call_kernel(NR_SETUID, 1000, 0, 0, 0, 0, 0) != 0)
			_exit(2);
		genl_request get(seg6, 4, REQUEST | ACK);
		if (ack_of(get) != -EPERM)
			_exit(3);
		genl_request add(ioam6, 1, REQUEST | ACK);
		add.put_u16(1, 5);
		if (ack_of(add) != -EPERM)
			_exit(4);
		_exit(0);
	});
	CHECK(status == 0);
}

} // namespace

int main(int, char **, char **)
{
	fd = nl_socket(GENERIC);
	if (!CHECK(fd >= 0))
		return check::finish("seg6_ioam");
	seg6_family();
	ioam6_family();
	sticky_header();
	trace_filled();
	unprivileged();
	close(int(fd));
	return check::finish("seg6_ioam");
}
