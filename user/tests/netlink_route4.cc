/*
 * IPv4 routes and settings from user space: a route through lo added,
 * refused twice, replaced with other metrics, seen in a dump and in
 * /proc/net/route, deleted, and an absent one refused; a malformed
 * metrics attribute answered with an extended acknowledgement; the trie
 * in /proc/net/fib_trie; the forwarding settings ("default" and
 * "ip_forward", which needs privilege even through an open file) and
 * the netconf record of lo.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"

namespace
{

constexpr int EXT_ACK = 11;
constexpr unsigned short REQUEST = 0x1, ACK = 0x4, REPLACE = 0x100, EXCL = 0x200, CREATE = 0x400,
			 DUMP = 0x300, NEWROUTE = 24, DELROUTE = 25, GETROUTE = 26, NEWNETCONF = 80,
			 GETNETCONF = 82;
constexpr unsigned short RTA_DST = 1, RTA_OIF = 4, RTA_METRICS = 8, RTAX_MTU = 2;

struct route_header {
	unsigned char family, dst_len, src_len, tos, table, protocol, scope, type;
	unsigned flags;
};

unsigned char buf[8192];
char text[4096];

constexpr unsigned ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
	return a << 24 | b << 16 | c << 8 | d;
}

long receive(long fd, unsigned len = sizeof(buf))
{
	return nl_receive(fd, buf, len);
}

struct route_request {
	nl_header h;
	route_header r;
	unsigned char attrs[64];
	unsigned used;

	void attr(unsigned short type, const void *data, unsigned len)
	{
		nl_attr na = {(unsigned short)(4 + len), type};
		memcpy(attrs + used, &na, 4);
		memcpy(attrs + used + 4, data, len);
		used += (4 + len + 3) & ~3u;
		h.len = unsigned(sizeof(nl_header) + sizeof(route_header) + used);
	}
	void u32(unsigned short type, unsigned v) { attr(type, &v, 4); }
};

route_request make_route(unsigned short type, unsigned short flags, unsigned dst, int len,
			 unsigned seq)
{
	route_request r = {};
	r.h = {unsigned(sizeof(nl_header) + sizeof(route_header)), type, flags, seq, 0};
	r.r = {2, (unsigned char)len, 0, 0, 254, 4, 0, 1, 0};
	r.u32(RTA_DST, dst);
	r.u32(RTA_OIF, 1);
	return r;
}

long ask_n(long fd, const route_request &r)
{
	if (nl_send_kernel(fd, &r, r.h.len) != long(r.h.len))
		return -1;
	return receive(fd);
}

int ask(long fd, const route_request &r)
{
	return nl_ack_error(buf, ask_n(fd, r));
}

/* The MTU metric of 10.0.0.0/8 in a route dump, -1 when the route is missing. */
int dumped_mtu(long fd)
{
	unsigned char req[28] = {};
	nl_header r = {sizeof(req), GETROUTE, REQUEST | DUMP, 20, 0};
	memcpy(req, &r, sizeof(r));
	req[16] = 2;
	if (nl_send_kernel(fd, req, sizeof(req)) != long(sizeof(req)))
		return -2;
	int mtu = -1, status = 1;
	nl_header end = {};
	nl_read_dump(
	    buf, [fd] { return receive(fd); },
	    [&](const nl_header *h) {
		    const route_header *rt = reinterpret_cast<const route_header *>(h + 1);
		    const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
		    const nl_attr *d = nl_find_attr(p + 28, p + h->len, RTA_DST);
		    unsigned dst = 0;
		    if (d)
			    memcpy(&dst, d + 1, 4);
		    if (h->type != NEWROUTE || rt->dst_len != 8 || dst != ip(10, 0, 0, 0) ||
			rt->table != 254)
			    return;
		    mtu = 0;
		    const nl_attr *m = nl_find_attr(p + 28, p + h->len, RTA_METRICS);
		    if (!m)
			    return;
		    const unsigned char *mp = reinterpret_cast<const unsigned char *>(m + 1);
		    const nl_attr *v = nl_find_attr(mp, mp + m->len - 4, RTAX_MTU);
		    if (v)
			    memcpy(&mtu, v + 1, 4);
	    },
	    &status, &end);
	return status == 0 ? mtu : -3;
}

/* The whole of a file into text: its length, or -errno. */
long read_file(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long total = 0;
	for (long n; (n = read(fd, text + total, sizeof(text) - 1 - size_t(total))) > 0;)
		total += n;
	text[total] = 0;
	close(fd);
	return total;
}

int write_file(const char *path, const char *value)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, value, strlen(value));
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

int lines(const char *s)
{
	int n = 0;
	for (; *s; s++)
		n += *s == '\n';
	return n;
}

int set_lo_up(long fd)
{
	return nl_set_link_up(fd, 1, 10, buf, sizeof(buf));
}

void routes(long fd)
{
	CHECK(set_lo_up(fd) == 0);
	/* lo alone puts nothing in the main table: the header line only. */
	CHECK(read_file("/proc/net/route") > 0 && lines(text) == 1 &&
	      strncmp(text, "Iface\tDestination\tGateway", 25) == 0 && strlen(text) == 128);
	route_request r =
	    make_route(NEWROUTE, REQUEST | ACK | CREATE | EXCL, ip(10, 0, 0, 0), 8, 21);
	CHECK(ask(fd, r) == 0);
	CHECK(ask(fd, r) == -EEXIST);
	r.h.flags = REQUEST | ACK | CREATE;
	CHECK(ask(fd, r) == -EEXIST);
	CHECK(dumped_mtu(fd) == 0);
	CHECK(read_file("/proc/net/route") > 0 && lines(text) == 2);
	CHECK(strstr(text, "\nlo\t0A000000\t00000000\t0001\t0\t0\t0\tFF000000\t0\t0\t0") !=
	      nullptr);
	/* Replaced with a metrics attribute: the route now carries the MTU. */
	r = make_route(NEWROUTE, REQUEST | ACK | CREATE | REPLACE, ip(10, 0, 0, 0), 8, 22);
	unsigned char metrics[8] = {};
	nl_attr mtu = {8, RTAX_MTU};
	unsigned v = 1400;
	memcpy(metrics, &mtu, 4);
	memcpy(metrics + 4, &v, 4);
	r.attr(RTA_METRICS | 0x8000, metrics, 8);
	CHECK(ask(fd, r) == 0);
	CHECK(dumped_mtu(fd) == 1400);
	/* A prefix with host bits, an absent route, and the route deleted. */
	r = make_route(NEWROUTE, REQUEST | ACK | CREATE, ip(10, 1, 0, 0), 8, 23);
	CHECK(ask(fd, r) == -EINVAL);
	r = make_route(DELROUTE, REQUEST | ACK, ip(11, 0, 0, 0), 8, 24);
	CHECK(ask(fd, r) == -ESRCH);
	r = make_route(DELROUTE, REQUEST | ACK, ip(10, 0, 0, 0), 8, 25);
	CHECK(ask(fd, r) == 0);
	CHECK(ask(fd, r) == -ESRCH);
	CHECK(dumped_mtu(fd) == -1);
	CHECK(read_file("/proc/net/route") > 0 && lines(text) == 1);
}

void malformed_metrics(long fd)
{
	CHECK(nl_set_option(fd, EXT_ACK, 1) == 0);
	route_request r = make_route(NEWROUTE, REQUEST | ACK | CREATE, ip(10, 0, 0, 0), 8, 30);
	/* An MTU metric of two bytes. */
	unsigned char metrics[8] = {};
	nl_attr a = {6, RTAX_MTU};
	memcpy(metrics, &a, 4);
	r.attr(RTA_METRICS | 0x8000, metrics, 8);
	long n = ask_n(fd, r);
	CHECK(nl_ack_error(buf, n) == -EINVAL);
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	unsigned quoted = 16 + 4 + r.h.len;
	const nl_attr *msg =
	    n > long(quoted) ? nl_find_attr(buf + quoted, buf + h->len, 1) : nullptr;
	CHECK(msg &&
	      strcmp(reinterpret_cast<const char *>(msg + 1), "Invalid attribute in metrics") == 0);
	CHECK(dumped_mtu(fd) == -1);
	CHECK(nl_set_option(fd, EXT_ACK, 0) == 0);
}

void trie_file()
{
	CHECK(read_file("/proc/net/fib_trie") > 0);
	CHECK(strstr(text, "Main:\n") && strstr(text, "Local:\n"));
	const char *node = strstr(text, "|-- 127.0.0.0\n");
	CHECK(node && strstr(node, "/8 host LOCAL\n"));
	CHECK(strstr(text, "|-- 127.0.0.1\n") && strstr(text, "/32 host LOCAL\n"));
	CHECK(read_file("/proc/net/fib_triestat") > 0 &&
	      strncmp(text, "Basic info: size of leaf: 32 bytes", 34) == 0);
}

void settings(long fd)
{
	const char *dflt = "/proc/sys/net/ipv4/conf/default/forwarding";
	CHECK(read_file(dflt) > 0 && strcmp(text, "0\n") == 0);
	CHECK(write_file(dflt, "1") == 0);
	CHECK(read_file(dflt) > 0 && strcmp(text, "1\n") == 0);
	/* "default" reaches devices made later; lo keeps its own value. */
	CHECK(read_file("/proc/sys/net/ipv4/conf/lo/forwarding") > 0 && strcmp(text, "0\n") == 0);
	CHECK(write_file(dflt, "0") == 0);
	CHECK(read_file("/proc/sys/net/ipv4/conf/lo/accept_source_route") > 0 &&
	      strcmp(text, "1\n") == 0);
	CHECK(read_file("/proc/sys/net/ipv4/conf/all/accept_source_route") > 0 &&
	      strcmp(text, "0\n") == 0);
	/* "ip_forward" is "all"'s forwarding, carried to every device. */
	CHECK(write_file("/proc/sys/net/ipv4/ip_forward", "1") == 0);
	CHECK(read_file("/proc/sys/net/ipv4/conf/lo/forwarding") > 0 && strcmp(text, "1\n") == 0);
	CHECK(read_file("/proc/sys/net/ipv4/conf/all/accept_redirects") > 0 &&
	      strcmp(text, "0\n") == 0);
	/* The netconf record of lo. */
	struct {
		nl_header h;
		unsigned char family, pad[3];
		nl_attr a;
		int index;
	} q = {{28, GETNETCONF, REQUEST, 40, 0}, 2, {}, {8, 1}, 1};
	CHECK(nl_send_kernel(fd, &q, sizeof(q)) == long(sizeof(q)));
	long n = receive(fd);
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	CHECK(n > 20 && h->type == NEWNETCONF && h->seq == 40);
	auto attr = [&](unsigned short type) {
		const nl_attr *a = nl_find_attr(buf + 20, buf + n, type);
		int v = -100;
		if (a)
			memcpy(&v, a + 1, 4);
		return v;
	};
	CHECK(attr(1) == 1 && attr(2) == 1 && attr(3) == 0);
	q.index = 9999;
	CHECK(nl_send_kernel(fd, &q, sizeof(q)) == long(sizeof(q)));
	CHECK(nl_ack_error(buf, receive(fd)) == -ENODEV);
	CHECK(write_file("/proc/sys/net/ipv4/ip_forward", "0") == 0);
	CHECK(read_file("/proc/sys/net/ipv4/conf/lo/forwarding") > 0 && strcmp(text, "0\n") == 0);
}

struct route_entry {
	unsigned pad1;
	unsigned short dst_family, dst_port;
	unsigned dst, dst_zero[2];
	unsigned short gw_family, gw_port;
	unsigned gw, gw_zero[2];
	unsigned short mask_family, mask_port;
	unsigned mask, mask_zero[2];
	unsigned short flags, pad2;
	unsigned pad3, pad4;
	short metric;
	const char *dev;
	unsigned mtu, window;
	unsigned short irtt;
};
static_assert(sizeof(route_entry) == 84);

int route_ioctl(long fd, unsigned cmd, const route_entry *e)
{
	return ioctl(int(fd), cmd, const_cast<route_entry *>(e)) < 0 ? -errno : 0;
}

/* The old route ioctls on a netlink socket: a route with an MTU, a bad mask, the host flag. */
void ioctls(long fd)
{
	route_entry e = {};
	e.dst_family = e.mask_family = 2;
	e.dst = ip(10, 0, 0, 0);
	e.mask = ip(255, 0, 0, 0);
	e.flags = 0x0001 | 0x0040;
	e.mtu = 1500;
	e.metric = 1;
	e.dev = "lo";
	CHECK(route_ioctl(fd, 0x890b, &e) == 0);
	CHECK(read_file("/proc/net/route") > 0 && lines(text) == 2 &&
	      strstr(text, "\nlo\t0A000000\t00000000\t0001\t0\t0\t0\tFF000000\t1500\t0\t0"));
	CHECK(route_ioctl(fd, 0x890b, &e) == -EEXIST);
	CHECK(route_ioctl(fd, 0x890c, &e) == 0);
	CHECK(route_ioctl(fd, 0x890c, &e) == -ESRCH);
	e.mask = ip(255, 0, 255, 0);
	CHECK(route_ioctl(fd, 0x890b, &e) == -EINVAL);
	/* With the host flag the mask is not read: a /32 route. */
	e.flags = 0x0001 | 0x0004;
	e.dst = ip(10, 0, 0, 7);
	CHECK(route_ioctl(fd, 0x890b, &e) == 0);
	CHECK(read_file("/proc/net/route") > 0 && strstr(text, "\t0A000007\t00000000\t0005\t"));
	CHECK(route_ioctl(fd, 0x890c, &e) == 0);
	e.dev = "nosuch0";
	CHECK(route_ioctl(fd, 0x890b, &e) == -ENODEV);
	e.dst_family = 10;
	CHECK(route_ioctl(fd, 0x890b, &e) == -EAFNOSUPPORT);
	CHECK(read_file("/proc/net/route") > 0 && lines(text) == 1);
}

/* Writing ip_forward needs privilege even through a file opened by root. */
int forward_fd = -1;

void unprivileged()
{
	forward_fd = open("/proc/sys/net/ipv4/ip_forward", O_WRONLY);
	CHECK(forward_fd >= 0);
	int status = check::child_status([] {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		if (write(forward_fd, "1", 1) != -1 || errno != EPERM)
			_exit(3);
		long fd = nl_route_socket();
		route_request r =
		    make_route(NEWROUTE, REQUEST | ACK | CREATE, ip(10, 0, 0, 0), 8, 50);
		if (fd < 0 || ask(fd, r) != -EPERM)
			_exit(4);
		route_entry e = {};
		e.dst_family = e.mask_family = 2;
		e.dst = ip(10, 0, 0, 0);
		e.mask = ip(255, 0, 0, 0);
		e.dev = "lo";
		if (route_ioctl(fd, 0x890b, &e) != -EPERM)
			_exit(5);
		_exit(0);
	});
	CHECK(status == 0);
	close(forward_fd);
	CHECK(read_file("/proc/sys/net/ipv4/ip_forward") > 0 && strcmp(text, "0\n") == 0);
}

} // namespace

int main(int, char **, char **)
{
	long fd = nl_route_socket();
	if (!CHECK(fd >= 0))
		return check::finish("netlink_route4");
	routes(fd);
	malformed_metrics(fd);
	trie_file();
	ioctls(fd);
	settings(fd);
	unprivileged();
	close(int(fd));
	return check::finish("netlink_route4");
}
