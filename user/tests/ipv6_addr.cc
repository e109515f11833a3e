/*
 * IPv6 addresses from user space: lo brought up carries ::1/128, host
 * scope, permanent (seen in a family-10 address dump) with its local host
 * route (seen in /proc/net/ipv6_route); the address-label table answers
 * get requests with the built-in labels, takes a new label, refuses a
 * duplicate, the reserved label and an unknown device, deletes it once,
 * and refuses an unprivileged change with -EPERM while a dump still works.
 * In a new network namespace lo starts without addresses; up, it gains
 * ::1 (one RTM_NEWADDR on group 9), down it loses it (one RTM_DELADDR),
 * and the namespace ends cleanly with lo up; "devconf_inherit_init_net"
 * picks the settings a new namespace starts from. The Neighbour Discovery
 * defaults under /proc/sys/net/ipv6/neigh/default: retrans_time in ticks,
 * base_reachable_time in seconds (written and read back), mcast_solicit.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"

namespace
{

constexpr long NR_RECVFROM = 337, NR_SETSOCKOPT = 339, NR_UNSHARE = 282, CLONE_NEWNET = 0x40000000;
constexpr int SOL_NETLINK = 270, ADD_MEMBERSHIP = 1;
constexpr int DONTWAIT = 0x40;
constexpr unsigned short REQUEST = 0x1, ACK = 0x4, REPLACE = 0x100, DUMP = 0x300, SETLINK = 19,
			 NEWADDR = 20, DELADDR = 21, GETADDR = 22, NEWADDRLABEL = 72,
			 DELADDRLABEL = 73, GETADDRLABEL = 74;
constexpr unsigned short IFA_ADDRESS = 1, IFA_FLAGS = 8, IFAL_ADDRESS = 1, IFAL_LABEL = 2;
constexpr unsigned PERMANENT = 0x80, TENTATIVE = 0x40;

unsigned char buf[8192];

long receive(long fd)
{
	return call_kernel(NR_RECVFROM, fd, long(buf), sizeof(buf), DONTWAIT, 0, 0);
}

int set_lo(long fd, bool up)
{
	struct {
		nl_header h;
		unsigned char family, pad;
		unsigned short type;
		int index;
		unsigned flags, change;
	} r = {{32, SETLINK, REQUEST | ACK, 60, 0}, 0, 0, 0, 1, up ? 1u : 0u, 1};
	if (nl_send_kernel(fd, &r, sizeof(r)) != long(sizeof(r)))
		return 1;
	return nl_ack_error(buf, receive(fd));
}

struct in6 {
	unsigned char b[16];
};

in6 v6(unsigned short w0, unsigned short w1, unsigned short w7)
{
	in6 a = {};
	a.b[0] = (unsigned char)(w0 >> 8);
	a.b[1] = (unsigned char)w0;
	a.b[2] = (unsigned char)(w1 >> 8);
	a.b[3] = (unsigned char)w1;
	a.b[14] = (unsigned char)(w7 >> 8);
	a.b[15] = (unsigned char)w7;
	return a;
}

struct seen_addr {
	in6 addr;
	int plen, index;
	unsigned scope, flags;
};

int dump_addrs(long fd, seen_addr *out, int max)
{
	unsigned char req[24] = {};
	nl_header r = {sizeof(req), GETADDR, REQUEST | DUMP, 50, 0};
	memcpy(req, &r, sizeof(r));
	req[16] = 10;
	if (nl_send_kernel(fd, req, sizeof(req)) != long(sizeof(req)))
		return -1;
	int n = 0, status = 1;
	nl_header end = {};
	nl_read_dump(
	    buf, [fd] { return receive(fd); },
	    [&](const nl_header *h) {
		    const unsigned char *m = reinterpret_cast<const unsigned char *>(h + 1);
		    if (h->type != NEWADDR || m[0] != 10 || n >= max)
			    return;
		    const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
		    seen_addr s = {};
		    s.plen = m[1];
		    s.scope = m[3];
		    memcpy(&s.index, m + 4, 4);
		    const nl_attr *a = nl_find_attr(p + 24, p + h->len, IFA_ADDRESS);
		    if (a && a->len == 20)
			    memcpy(&s.addr, a + 1, 16);
		    const nl_attr *f = nl_find_attr(p + 24, p + h->len, IFA_FLAGS);
		    if (f && f->len == 8)
			    memcpy(&s.flags, f + 1, 4);
		    out[n++] = s;
	    },
	    &status, &end);
	return status == 0 ? n : -1;
}

void loopback_address(long fd)
{
	CHECK(set_lo(fd, true) == 0);
	seen_addr a[8];
	int n = dump_addrs(fd, a, 8);
	CHECK(n >= 1);
	in6 one = v6(0, 0, 1);
	const seen_addr *lo = nullptr;
	for (int i = 0; i < n; i++)
		if (!memcmp(&a[i].addr, &one, 16))
			lo = &a[i];
	CHECK(lo && lo->index == 1 && lo->plen == 128 && lo->scope == 254);
	CHECK(lo && (lo->flags & PERMANENT) && !(lo->flags & TENTATIVE));
	/* Its host route: ::1/128 on lo, local. */
	int f = open("/proc/net/ipv6_route", O_RDONLY);
	static char text[4096];
	long got = f >= 0 ? read(f, text, sizeof(text) - 1) : -1;
	if (f >= 0)
		close(f);
	text[got > 0 ? got : 0] = 0;
	CHECK(strstr(text, "00000000000000000000000000000001 80 ") != nullptr);
}

/* A label request: header, family header (12 bytes) and up to two attributes. */
struct label_request {
	nl_header h;
	unsigned char family, reserved, plen, flags;
	unsigned ifindex, seq;
	nl_attr aa;
	in6 addr;
	nl_attr la;
	unsigned label;
};

label_request make_label(unsigned short type, unsigned short flags, in6 addr, int plen,
			 unsigned label, unsigned ifindex = 0, bool with_label = true)
{
	label_request r = {};
	r.h = {sizeof(r), type, flags, 70, 0};
	r.family = 10;
	r.plen = (unsigned char)plen;
	r.ifindex = ifindex;
	r.aa = {20, IFAL_ADDRESS};
	r.addr = addr;
	r.la = {8, IFAL_LABEL};
	r.label = label;
	if (!with_label)
		r.h.len -= 8;
	return r;
}

int ask(long fd, const label_request &r)
{
	if (nl_send_kernel(fd, &r, r.h.len) != long(r.h.len))
		return 1;
	return nl_ack_error(buf, receive(fd));
}

/* The label the table gives addr (get request), or -errno. */
long label_of(long fd, in6 addr)
{
	label_request r = make_label(GETADDRLABEL, REQUEST, addr, 128, 0, 0, false);
	if (nl_send_kernel(fd, &r, r.h.len) != long(r.h.len))
		return -1000;
	long n = receive(fd);
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	if (n < 16)
		return -1000;
	if (h->type == 2)
		return nl_ack_error(buf, n);
	if (h->type != NEWADDRLABEL)
		return -1000;
	const nl_attr *a = nl_find_attr(buf + 28, buf + h->len, IFAL_LABEL);
	unsigned v = 0;
	if (!a || a->len != 8)
		return -1000;
	memcpy(&v, a + 1, 4);
	return long(v);
}

void labels(long fd)
{
	CHECK(label_of(fd, v6(0, 0, 1)) == 0);
	CHECK(label_of(fd, v6(0x2001, 0, 1)) == 6);
	CHECK(label_of(fd, v6(0x2001, 0xdb8, 1)) == 1);
	CHECK(label_of(fd, v6(0xfe80, 0, 1)) == 1);
	CHECK(label_of(fd, v6(0xfc00, 0, 1)) == 5);

	in6 p = v6(0x2001, 0xdb8, 0);
	CHECK(ask(fd, make_label(NEWADDRLABEL, REQUEST | ACK, p, 32, 99)) == 0);
	CHECK(label_of(fd, v6(0x2001, 0xdb8, 1)) == 99);
	CHECK(ask(fd, make_label(NEWADDRLABEL, REQUEST | ACK, p, 32, 98)) == -EEXIST);
	CHECK(ask(fd, make_label(NEWADDRLABEL, REQUEST | ACK | REPLACE, p, 32, 98)) == 0);
	CHECK(label_of(fd, v6(0x2001, 0xdb8, 1)) == 98);
	CHECK(ask(fd, make_label(NEWADDRLABEL, REQUEST | ACK, p, 48, 0xffffffffu)) == -EINVAL);
	CHECK(ask(fd, make_label(NEWADDRLABEL, REQUEST | ACK, p, 48, 7, 999)) == -EINVAL);
	CHECK(ask(fd, make_label(NEWADDRLABEL, REQUEST | ACK, p, 48, 7, 0, false)) == -EINVAL);
	CHECK(ask(fd, make_label(DELADDRLABEL, REQUEST | ACK, p, 32, 98)) == 0);
	CHECK(ask(fd, make_label(DELADDRLABEL, REQUEST | ACK, p, 32, 98)) == -ESRCH);
	CHECK(label_of(fd, v6(0x2001, 0xdb8, 1)) == 1);
}

/* The entries of a label dump. */
int dump_labels(long fd)
{
	unsigned char req[28] = {};
	nl_header r = {sizeof(req), GETADDRLABEL, REQUEST | DUMP, 80, 0};
	memcpy(req, &r, sizeof(r));
	req[16] = 10;
	if (nl_send_kernel(fd, req, sizeof(req)) != long(sizeof(req)))
		return -1;
	int n = 0, status = 1;
	nl_header end = {};
	nl_read_dump(
	    buf, [fd] { return receive(fd); },
	    [&](const nl_header *h) {
		    if (h->type == NEWADDRLABEL)
			    n++;
	    },
	    &status, &end);
	return status == 0 ? n : -1;
}

void unprivileged()
{
	int status = check::child_status([] {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		long fd = nl_route_socket();
		if (fd < 0)
			_exit(3);
		in6 p = v6(0x2001, 0xdb8, 0);
		if (ask(fd, make_label(NEWADDRLABEL, REQUEST | ACK, p, 32, 99)) != -EPERM)
			_exit(4);
		if (ask(fd, make_label(DELADDRLABEL, REQUEST | ACK, v6(0, 0, 1), 128, 0)) != -EPERM)
			_exit(5);
		/* Queries need no privilege. */
		if (dump_labels(fd) != 10)
			_exit(6);
		seen_addr a[8];
		if (dump_addrs(fd, a, 8) < 1)
			_exit(7);
		_exit(0);
	});
	CHECK(status == 0);
}

int read_setting(const char *name, char *out, int size)
{
	char path[96];
	snprintf(path, sizeof(path), "/proc/sys/net/ipv6/neigh/default/%s", name);
	int f = open(path, O_RDONLY);
	if (f < 0)
		return -1;
	long n = read(f, out, size_t(size - 1));
	close(f);
	out[n > 0 ? n : 0] = 0;
	return int(n);
}

int write_setting(const char *name, const char *value)
{
	char path[96];
	snprintf(path, sizeof(path), "/proc/sys/net/ipv6/neigh/default/%s", name);
	int f = open(path, O_WRONLY);
	if (f < 0)
		return -1;
	long n = write(f, value, strlen(value));
	close(f);
	return n == long(strlen(value)) ? 0 : -1;
}

void neighbour_settings()
{
	char t[32];
	CHECK(read_setting("retrans_time", t, sizeof(t)) > 0 && !strcmp(t, "1000\n"));
	CHECK(read_setting("base_reachable_time", t, sizeof(t)) > 0 && !strcmp(t, "30\n"));
	CHECK(read_setting("mcast_solicit", t, sizeof(t)) > 0 && !strcmp(t, "3\n"));
	CHECK(write_setting("base_reachable_time", "20\n") == 0);
	CHECK(read_setting("base_reachable_time", t, sizeof(t)) > 0 && !strcmp(t, "20\n"));
	CHECK(write_setting("base_reachable_time", "30\n") == 0);
	CHECK(write_setting("mcast_solicit", "x\n") < 0);
}

/* The address messages of family 10 a member of group 9 got: their types, in order. */
int address_events(long watcher, unsigned short *types, int max)
{
	int n = 0;
	for (long got; n < max && (got = receive(watcher)) > 0;) {
		const nl_header *h = reinterpret_cast<const nl_header *>(buf);
		const unsigned char *m = buf + 16;
		if ((h->type == NEWADDR || h->type == DELADDR) && m[0] == 10)
			types[n++] = h->type;
	}
	return n;
}

void new_namespace()
{
	int status = check::child_status([] {
		if (call_kernel(NR_UNSHARE, CLONE_NEWNET, 0, 0, 0, 0, 0))
			_exit(2);
		long fd = nl_route_socket();
		long watcher = nl_route_socket();
		int group = 9;
		if (fd < 0 || watcher < 0 ||
		    call_kernel(NR_SETSOCKOPT, watcher, SOL_NETLINK, ADD_MEMBERSHIP, long(&group),
				4, 0))
			_exit(3);
		seen_addr a[8];
		if (dump_addrs(fd, a, 8) != 0)
			_exit(4); /* lo down: none */
		if (set_lo(fd, true))
			_exit(5);
		if (dump_addrs(fd, a, 8) != 1 || a[0].plen != 128 || !(a[0].flags & PERMANENT))
			_exit(6);
		unsigned short types[8];
		if (address_events(watcher, types, 8) != 1 || types[0] != NEWADDR)
			_exit(7);
		if (set_lo(fd, false) || dump_addrs(fd, a, 8) != 0)
			_exit(8);
		if (address_events(watcher, types, 8) != 1 || types[0] != DELADDR)
			_exit(9);
		/* The namespace ends with lo up and its address on. */
		if (set_lo(fd, true))
			_exit(10);
		_exit(0);
	});
	if (!CHECK(status == 0))
		printf("  the new namespace's child ended with %d\n", status);
}

int write_path(const char *path, const char *value)
{
	int f = open(path, O_WRONLY);
	if (f < 0)
		return -1;
	long n = write(f, value, strlen(value));
	close(f);
	return n == long(strlen(value)) ? 0 : -1;
}

/* The current namespace's "default" hop limit, or -1. */
int default_hop_limit()
{
	char t[32];
	int f = open("/proc/sys/net/ipv6/conf/default/hop_limit", O_RDONLY);
	if (f < 0)
		return -1;
	long n = read(f, t, sizeof(t) - 1);
	close(f);
	if (n <= 0)
		return -1;
	t[n] = 0;
	int v = 0;
	for (char *p = t; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

const char *const INHERIT = "/proc/sys/net/core/devconf_inherit_init_net";
const char *const HOP_LIMIT = "/proc/sys/net/ipv6/conf/default/hop_limit";
int inherit_wanted;

/*
 * "devconf_inherit_init_net" decides where a new namespace's "all" and
 * "default" records come from: 1 the initial namespace's, 3 those of the
 * namespace that creates it, 0 and 2 the built-in ones. The initial
 * namespace's default hop limit is 77 meanwhile; a first namespace sets its
 * own to 55 and makes a second one from there.
 */
void inherited_settings()
{
	CHECK(write_path(INHERIT, "4") < 0);
	CHECK(write_path(HOP_LIMIT, "77") == 0);
	struct {
		const char *mode;
		int first, second;
	} rows[] = {{"0", 64, 64}, {"1", 77, 77}, {"2", 64, 64}, {"3", 77, 55}};
	for (const auto &r : rows) {
		CHECK(write_path(INHERIT, r.mode) == 0);
		inherit_wanted = r.first * 256 + r.second;
		int status = check::child_status([] {
			if (call_kernel(NR_UNSHARE, CLONE_NEWNET, 0, 0, 0, 0, 0))
				_exit(2);
			if (default_hop_limit() != inherit_wanted / 256)
				_exit(3);
			if (write_path(HOP_LIMIT, "55"))
				_exit(4);
			int inner = check::child_status([] {
				if (call_kernel(NR_UNSHARE, CLONE_NEWNET, 0, 0, 0, 0, 0))
					_exit(2);
				_exit(default_hop_limit() == inherit_wanted % 256 ? 0 : 5);
			});
			_exit(inner == 0 ? 0 : 6);
		});
		if (!CHECK(status == 0))
			printf("  mode %s: the namespace's child ended with %d\n", r.mode, status);
	}
	CHECK(default_hop_limit() == 77);
	CHECK(write_path(INHERIT, "0") == 0);
	CHECK(write_path(HOP_LIMIT, "64") == 0);
}

} // namespace

int main(int, char **, char **)
{
	long fd = nl_route_socket();
	if (!CHECK(fd >= 0))
		return check::finish("ipv6_addr");
	loopback_address(fd);
	labels(fd);
	CHECK(dump_labels(fd) == 10);
	unprivileged();
	new_namespace();
	inherited_settings();
	neighbour_settings();
	close(int(fd));
	return check::finish("ipv6_addr");
}
