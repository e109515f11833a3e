/*
 * IPv6 multicast and anycast membership over lo: a raw socket joins
 * ff02::1:3 on lo and receives a datagram sent to the group while the
 * sender's multicast loop-back is on, not once it is off; /proc/net/igmp6
 * lists the group under lo with its users; a second join is refused with
 * EADDRINUSE, a unicast group with EINVAL, a leave of a group never joined
 * with EADDRNOTAVAIL. Source filters over two local sources (::1 and an
 * address added to lo): an include filter {A} admits A only, {A, B} admits
 * B too, and /proc/net/mcfilter6 lists both; the 65th source is refused
 * with ENOBUFS, a source added twice with EADDRNOTAVAIL; an exclude filter
 * set whole (MCAST_MSFILTER) keeps its source out and reads back; an
 * include filter with no sources leaves the group (lo carries the groups
 * through a route ff00::/8 the program adds). Anycast: a multicast
 * address or an address of the host is refused with EINVAL, an address of
 * lo's prefix is joined and listed in /proc/net/anycast6 with its users,
 * a join is announced by a listener report a raw ICMPv6 socket sees,
 * a drop of an address never joined fails with ENOENT, and closing the
 * socket releases what it joined. Joins and leaves of groups and anycast
 * addresses are announced on route-netlink groups 38 and 39. One process's
 * memberships churn while another's datagrams are delivered and the /proc
 * files are read: none is lost.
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

constexpr int IPV6_LEAVE_GROUP = 21, IPV6_JOIN_ANYCAST = 27, IPV6_LEAVE_ANYCAST = 28,
	      MCAST_JOIN_GROUP = 42, MCAST_BLOCK_SOURCE = 43, MCAST_UNBLOCK_SOURCE = 44,
	      MCAST_LEAVE_GROUP = 45, MCAST_JOIN_SOURCE_GROUP = 46, MCAST_LEAVE_SOURCE_GROUP = 47,
	      MCAST_MSFILTER = 48;
constexpr unsigned long SIOCSIFADDR = 0x8916, SIOCDIFADDR = 0x8936, SIOCADDRT = 0x890B,
			SIOCDELRT = 0x890C;
constexpr int PROTO = 253;
constexpr unsigned EXCLUDE = 0, INCLUDE = 1;

struct mreq6 {
	unsigned char addr[16];
	int ifindex;
};

/* A 128-byte socket-address store holding an IPv6 address. */
struct addr_store {
	sockaddr_in6 sin;
	unsigned char pad[128 - sizeof(sockaddr_in6)];
};
static_assert(sizeof(addr_store) == 128);

struct group_req {
	unsigned ifindex;
	addr_store group;
};
static_assert(sizeof(group_req) == 132);

struct group_source_req {
	unsigned ifindex;
	addr_store group, source;
};
static_assert(sizeof(group_source_req) == 260);

struct group_filter {
	unsigned ifindex;
	addr_store group;
	unsigned mode, count;
	addr_store sources[4];
};

struct ioctl_request {
	unsigned char addr[16];
	unsigned plen;
	int index;
};

/* A route request of the route ioctls. */
struct route_request {
	unsigned char dst[16], src[16], gateway[16];
	unsigned type;
	unsigned short dst_len, src_len;
	unsigned metric, info, flags;
	int ifindex;
};
static_assert(sizeof(route_request) == 72);

const sockaddr_in6 GROUP = inet6_addr_of(0xff02, 0, 3, 0, 0, 1);
const sockaddr_in6 SRC_A = inet6_loopback();
const sockaddr_in6 SRC_B = inet6_addr_of(0x2001, 0xdb8, 2, 0, 0, 0);
char text[8192];
unsigned char got[256];

addr_store store_of(const sockaddr_in6 &a)
{
	addr_store s = {};
	s.sin = a;
	return s;
}

int join(int s, const sockaddr_in6 &group, int opt = IPV6_JOIN_GROUP, int ifindex = 1)
{
	mreq6 r = {};
	memcpy(r.addr, group.addr, 16);
	r.ifindex = ifindex;
	return setsockopt(s, SOL_IPV6, opt, &r, sizeof(r));
}

int source_op(int s, int opt, const sockaddr_in6 &source)
{
	group_source_req r = {1, store_of(GROUP), store_of(source)};
	return setsockopt(s, SOL_IPV6, opt, &r, sizeof(r));
}

/* A routing-netlink socket in groups 38 (multicast) and 39 (anycast). */
long watcher()
{
	constexpr long NR_SETSOCKOPT = 339;
	long fd = nl_route_socket();
	int groups[2] = {38, 39};
	for (int &group : groups)
		if (fd < 0 || call_kernel(NR_SETSOCKOPT, fd, 270, 1, long(&group), 4, 0) != 0)
			return -1;
	return fd;
}

/* Whether the watcher got a message of type about addr (its first attribute). */
bool announced(long fd, unsigned short type, const unsigned char *addr)
{
	constexpr long NR_RECVFROM = 337;
	static unsigned char nl[4096];
	bool seen = false;
	for (long n; (n = call_kernel(NR_RECVFROM, fd, long(nl), sizeof(nl), 0x40, 0, 0)) > 0;) {
		const auto *h = reinterpret_cast<const nl_header *>(nl);
		/* header 16, address message 8, attribute header 4, then the address */
		if (n >= 44 && h->type == type && nl[16] == 10 && !memcmp(nl + 28, addr, 16))
			seen = true;
	}
	return seen;
}

bool readable(int fd, int ms)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, ms) == 1;
}

/* Sends one datagram to the group on lo from a socket bound to from (raw, or UDP to port when
 * one is given): whether rx got it. */
bool arrives(int rx, const sockaddr_in6 &from, bool loop = true, unsigned short port = 0)
{
	int tx = port ? socket(AF_INET6, SOCK_DGRAM, 0) : socket(AF_INET6, SOCK_RAW, PROTO);
	sockaddr_in6 me = from;
	int ok = tx >= 0 && bind(tx, &me, sizeof(me)) == 0;
	int lo = 1, l = loop;
	ok = ok && setsockopt(tx, SOL_IPV6, IPV6_MULTICAST_IF, &lo, 4) == 0 &&
	     setsockopt(tx, SOL_IPV6, IPV6_MULTICAST_LOOP, &l, 4) == 0;
	unsigned char data[24];
	memset(data, 0x5a, sizeof(data));
	sockaddr_in6 to = GROUP;
	to.scope_id = 1;
	to.port = swap16(port);
	long sent = ok ? sendto(tx, data, sizeof(data), 0, &to, sizeof(to)) : -1;
	if (!CHECK(sent == long(sizeof(data))))
		printf("  send to the group: %ld errno %d\n", sent, errno);
	close(tx);
	if (!readable(rx, 200))
		return false;
	long n = recv(rx, got, sizeof(got), MSG_DONTWAIT);
	return n == long(sizeof(data)) && got[0] == 0x5a;
}

/* The lines of a /proc/net file that contain every one of the texts. */
bool listed(const char *file, const char *a, const char *b = nullptr, const char *c = nullptr)
{
	if (read_text(file, text, sizeof(text)) <= 0)
		return false;
	for (char *line = text; line && *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		if (strstr(line, a) && (!b || strstr(line, b)) && (!c || strstr(line, c)))
			return true;
		line = end ? end + 1 : nullptr;
	}
	return false;
}

void delivery()
{
	int rx = socket(AF_INET6, SOCK_RAW, PROTO);
	long nl = watcher();
	CHECK(rx >= 0 && nl >= 0);
	CHECK(join(rx, GROUP) == 0);
	CHECK(announced(nl, 56, GROUP.addr));
	CHECK(join(rx, GROUP) < 0 && errno == EADDRINUSE);
	CHECK(join(rx, inet6_addr_of(0x2001, 0xdb8, 9)) < 0 && errno == EINVAL);
	CHECK(join(rx, inet6_addr_of(0xff02, 0, 9, 0, 0, 1), IPV6_LEAVE_GROUP) < 0 &&
	      errno == EADDRNOTAVAIL);
	CHECK(join(rx, GROUP, IPV6_JOIN_GROUP, 99) < 0 && errno == ENODEV);
	/* lo: index 1, ff02::1:3, one user, flags 0x04 (programmed), no timer. */
	if (!CHECK(
		listed("/proc/net/igmp6",
		       "1    lo              ff020000000000000000000000010003     1 00000004 0")))
		printf("%s", text);
	/* The all-nodes group is never reported: 0x0C. */
	CHECK(listed("/proc/net/igmp6", "ff020000000000000000000000000001", "0000000C"));
	CHECK(arrives(rx, SRC_A, true));
	CHECK(!arrives(rx, SRC_A, false));
	/* A second socket's join is a second user of the device's group. */
	int rx2 = socket(AF_INET6, SOCK_RAW, PROTO);
	CHECK(join(rx2, GROUP) == 0);
	CHECK(listed("/proc/net/igmp6", "ff020000000000000000000000010003     2 "));
	close(rx2);
	CHECK(listed("/proc/net/igmp6", "ff020000000000000000000000010003     1 "));
	CHECK(join(rx, GROUP, IPV6_LEAVE_GROUP) == 0);
	CHECK(!listed("/proc/net/igmp6", "ff020000000000000000000000010003"));
	CHECK(announced(nl, 57, GROUP.addr));
	CHECK(join(rx, GROUP, IPV6_LEAVE_GROUP) < 0 && errno == EADDRNOTAVAIL);
	close(rx);
	close(int(nl));
}

/* Joining a group on lo is announced: a version-2 report to ff02::16 with hop limit 1 and a
 * CHANGE_TO_EXCLUDE record for the group, seen by a raw ICMPv6 socket. */
void listener_report()
{
	int icmp = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	unsigned filter[8];
	memset(filter, 0xff, sizeof(filter));
	filter[143 / 32] &= ~(1u << (143 % 32));
	CHECK(icmp >= 0 && setsockopt(icmp, SOL_ICMPV6, ICMP6_FILTER, filter, sizeof(filter)) == 0);
	int rx = socket(AF_INET6, SOCK_RAW, PROTO);
	CHECK(join(rx, GROUP) == 0);
	bool seen = false;
	for (int i = 0; i < 4 && !seen && readable(icmp, 500); i++) {
		unsigned char m[256];
		long n = recv(icmp, m, sizeof(m), MSG_DONTWAIT);
		/* type, code, checksum, reserved, one record: CHANGE_TO_EXCLUDE, no sources. */
		seen = n >= 28 && m[0] == 143 && m[7] >= 1 && m[8] == 4 && m[10] == 0 &&
		       m[11] == 0 && !memcmp(m + 12, GROUP.addr, 16);
	}
	if (!CHECK(seen))
		printf("  no listener report for the group\n");
	CHECK(join(rx, GROUP, IPV6_LEAVE_GROUP) == 0);
	close(rx);
	close(icmp);
}

void include_filters()
{
	int rx = socket(AF_INET6, SOCK_RAW, PROTO);
	CHECK(source_op(rx, MCAST_JOIN_SOURCE_GROUP, SRC_A) == 0);
	CHECK(arrives(rx, SRC_A));
	CHECK(!arrives(rx, SRC_B));
	CHECK(source_op(rx, MCAST_JOIN_SOURCE_GROUP, SRC_B) == 0);
	CHECK(arrives(rx, SRC_B));
	CHECK(arrives(rx, SRC_A));
	CHECK(source_op(rx, MCAST_JOIN_SOURCE_GROUP, SRC_B) < 0 && errno == EADDRNOTAVAIL);
	/* Idx, device, group, source, INC 1, EXC 0 for each source. */
	if (!CHECK(listed("/proc/net/mcfilter6", "ff020000000000000000000000010003",
			  "00000000000000000000000000000001", "     1      0") &&
		   listed("/proc/net/mcfilter6", "  1     lo ff020000000000000000000000010003",
			  "20010db8000000000000000000000002")))
		printf("%s", text);
	CHECK(listed("/proc/net/mcfilter6", "Idx Device", "Source Address    INC    EXC"));
	/* Up to 64 sources a socket: the 65th is refused. */
	int err = 0;
	for (unsigned short i = 0; i < 62 && !err; i++)
		err = source_op(rx, MCAST_JOIN_SOURCE_GROUP,
				inet6_addr_of(0x2001, 0xdb8, 0x100 + i, 0, 0, 0));
	CHECK(err == 0);
	CHECK(source_op(rx, MCAST_JOIN_SOURCE_GROUP, inet6_addr_of(0x2001, 0xdb8, 0x999)) < 0 &&
	      errno == ENOBUFS);
	/* The filter reads back whole: include mode, 64 sources, the first two ours. */
	group_filter f = {};
	f.ifindex = 1;
	f.group = store_of(GROUP);
	f.count = 4;
	unsigned fl = sizeof(f);
	CHECK(getsockopt(rx, SOL_IPV6, MCAST_MSFILTER, &f, &fl) == 0 && f.mode == INCLUDE &&
	      f.count == 64 && fl == 140 + 4 * 128 &&
	      memcmp(f.sources[0].sin.addr, SRC_A.addr, 16) == 0 &&
	      memcmp(f.sources[1].sin.addr, SRC_B.addr, 16) == 0);
	/* An include filter with no sources leaves the group. */
	group_filter none = {};
	none.ifindex = 1;
	none.group = store_of(GROUP);
	none.mode = INCLUDE;
	CHECK(setsockopt(rx, SOL_IPV6, MCAST_MSFILTER, &none, 140) == 0);
	CHECK(!listed("/proc/net/igmp6", "ff020000000000000000000000010003"));
	CHECK(source_op(rx, MCAST_LEAVE_SOURCE_GROUP, SRC_A) < 0 && errno == EINVAL);
	close(rx);
}

void exclude_filters()
{
	int rx = socket(AF_INET6, SOCK_RAW, PROTO);
	group_req g = {1, store_of(GROUP)};
	CHECK(setsockopt(rx, SOL_IPV6, MCAST_JOIN_GROUP, &g, sizeof(g)) == 0);
	CHECK(source_op(rx, MCAST_BLOCK_SOURCE, SRC_B) == 0);
	CHECK(arrives(rx, SRC_A));
	CHECK(!arrives(rx, SRC_B));
	CHECK(listed("/proc/net/mcfilter6", "20010db8000000000000000000000002", "     0      1"));
	/* A whole exclude filter {A}: B passes again, A is kept out. */
	group_filter f = {};
	f.ifindex = 1;
	f.group = store_of(GROUP);
	f.mode = EXCLUDE;
	f.count = 1;
	f.sources[0] = store_of(SRC_A);
	CHECK(setsockopt(rx, SOL_IPV6, MCAST_MSFILTER, &f, 140 + 128) == 0);
	CHECK(arrives(rx, SRC_B));
	CHECK(!arrives(rx, SRC_A));
	/* "mld_max_msf" bounds every socket's filter: at 1, a second source is refused. */
	CHECK(write_text("/proc/sys/net/ipv6/mld_max_msf", "1") == 0);
	CHECK(source_op(rx, MCAST_BLOCK_SOURCE, SRC_B) < 0 && errno == ENOBUFS);
	CHECK(write_text("/proc/sys/net/ipv6/mld_max_msf", "64") == 0);
	CHECK(source_op(rx, MCAST_BLOCK_SOURCE, SRC_B) == 0);
	CHECK(source_op(rx, MCAST_UNBLOCK_SOURCE, SRC_B) == 0);
	f.count = 2;
	CHECK(setsockopt(rx, SOL_IPV6, MCAST_MSFILTER, &f, 140 + 128) < 0 && errno == EINVAL);
	f.count = 65;
	CHECK(setsockopt(rx, SOL_IPV6, MCAST_MSFILTER, &f, 140 + 128) < 0 && errno == ENOBUFS);
	CHECK(setsockopt(rx, SOL_IPV6, MCAST_LEAVE_GROUP, &g, sizeof(g)) == 0);
	CHECK(setsockopt(rx, SOL_IPV6, MCAST_LEAVE_GROUP, &g, sizeof(g)) < 0 &&
	      errno == EADDRNOTAVAIL);
	/* A source change for a group the socket never joined. */
	CHECK(source_op(rx, MCAST_BLOCK_SOURCE, SRC_B) < 0 && errno == EINVAL);
	/* A group of another family. */
	g.group.sin.family = 2;
	CHECK(setsockopt(rx, SOL_IPV6, MCAST_JOIN_GROUP, &g, sizeof(g)) < 0 &&
	      errno == EADDRNOTAVAIL);
	CHECK(setsockopt(rx, SOL_IPV6, MCAST_JOIN_GROUP, &g, 100) < 0 && errno == EINVAL);
	close(rx);
}

/* UDP over IPv6 takes each socket's source filter: of two sockets on [::]:5400, one joined for
 * every source and one for A alone, both get A's datagram to the group and only the first B's. */
void udp_source_filter()
{
	constexpr int SO_REUSEADDR = 2;
	int all = socket(AF_INET6, SOCK_DGRAM, 0), only_a = socket(AF_INET6, SOCK_DGRAM, 0);
	sockaddr_in6 any = inet6_addr_of(0, 0, 0, 5400);
	int one = 1;
	int fds[2] = {all, only_a};
	for (int fd : fds)
		CHECK(fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, 4) == 0 &&
		      bind(fd, &any, sizeof(any)) == 0);
	group_req g = {1, store_of(GROUP)};
	CHECK(setsockopt(all, SOL_IPV6, MCAST_JOIN_GROUP, &g, sizeof(g)) == 0);
	CHECK(source_op(only_a, MCAST_JOIN_SOURCE_GROUP, SRC_A) == 0);
	CHECK(arrives(only_a, SRC_A, true, 5400));
	CHECK(readable(all, 200) && recv(all, got, sizeof(got), MSG_DONTWAIT) == 24);
	CHECK(!arrives(only_a, SRC_B, true, 5400));
	CHECK(readable(all, 200) && recv(all, got, sizeof(got), MSG_DONTWAIT) == 24);
	close(only_a);
	close(all);
}

void anycast()
{
	int s = socket(AF_INET6, SOCK_RAW, PROTO);
	const sockaddr_in6 any = inet6_addr_of(0x2001, 0xdb8, 0x77);
	CHECK(join(s, inet6_addr_of(0xff02, 0, 1), IPV6_JOIN_ANYCAST) < 0 && errno == EINVAL);
	CHECK(join(s, SRC_B, IPV6_JOIN_ANYCAST) < 0 && errno == EINVAL);
	CHECK(join(s, inet6_addr_of(0x3fff, 0, 1), IPV6_JOIN_ANYCAST) < 0 &&
	      errno == EADDRNOTAVAIL);
	CHECK(join(s, any, IPV6_LEAVE_ANYCAST) < 0 && errno == ENOENT);
	long nl = watcher();
	CHECK(join(s, any, IPV6_JOIN_ANYCAST) == 0);
	CHECK(announced(nl, 60, any.addr));
	int s2 = socket(AF_INET6, SOCK_RAW, PROTO);
	CHECK(join(s2, any, IPV6_JOIN_ANYCAST) == 0);
	if (!CHECK(listed("/proc/net/anycast6",
			  "1    lo              20010db8000000000000000000000077     2")))
		printf("%s", text);
	CHECK(join(s2, any, IPV6_LEAVE_ANYCAST) == 0);
	CHECK(listed("/proc/net/anycast6", "20010db8000000000000000000000077     1"));
	CHECK(!announced(nl, 61, any.addr));
	close(s);
	CHECK(!listed("/proc/net/anycast6", "20010db8000000000000000000000077"));
	CHECK(announced(nl, 61, any.addr));
	close(int(nl));
	close(s2);
	/* Unprivileged: refused. */
	int pid = fork();
	if (pid == 0) {
		int u = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
		int ok = setresuid(1000, 1000, 1000) == 0 && join(u, any, IPV6_JOIN_ANYCAST) < 0 &&
			 errno == EPERM;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);
}

/* Memberships change in one process while another's datagrams are delivered and the /proc
 * files are read: a child joins, edits and leaves an include filter {B, A} on the group 200
 * times; the parent, joined for every source, gets every datagram A sends meanwhile. */
void churn()
{
	int rx = socket(AF_INET6, SOCK_RAW, PROTO);
	CHECK(rx >= 0 && join(rx, GROUP) == 0);
	int pid = fork();
	if (pid == 0) {
		int bad = 0;
		for (int i = 0; i < 200; i++) {
			int c = socket(AF_INET6, SOCK_RAW, PROTO);
			bad += c < 0 || source_op(c, MCAST_JOIN_SOURCE_GROUP, SRC_B) != 0;
			bad += source_op(c, MCAST_JOIN_SOURCE_GROUP, SRC_A) != 0;
			bad += source_op(c, MCAST_LEAVE_SOURCE_GROUP, SRC_B) != 0;
			if (i % 2) {
				group_req g = {1, store_of(GROUP)};
				bad +=
				    setsockopt(c, SOL_IPV6, MCAST_LEAVE_GROUP, &g, sizeof(g)) != 0;
			}
			close(c); /* the even rounds leave by closing */
		}
		_exit(bad ? 1 : 0);
	}
	int sent = 0, got_all = 0, status = -1;
	bool done = false;
	for (int i = 0; i < 5000 && !done; i++) {
		got_all += arrives(rx, SRC_A);
		sent++;
		/* A miss prints what the read returned, for the log. */
		errno = 0;
		int n = read_text("/proc/net/igmp6", text, sizeof(text));
		int err = errno;
		if (!CHECK(n > 0 && strstr(text, "ff020000000000000000000000010003")))
			printf("mcast6: round %d: /proc/net/igmp6 read %d (errno %d):\n%s\n", i, n,
			       err, n > 0 ? text : "");
		CHECK(read_text("/proc/net/mcfilter6", text, sizeof(text)) > 0);
		done = waitpid(pid, &status, WNOHANG) == pid;
	}
	if (!done)
		done = waitpid(pid, &status, 0) == pid;
	CHECK(pid > 0 && done && status == 0);
	if (!CHECK(got_all == sent))
		printf("  churn: %d of %d datagrams arrived\n", got_all, sent);
	/* The child's joins are all gone: the parent is the group's one user. */
	CHECK(listed("/proc/net/igmp6", "ff020000000000000000000000010003     1 "));
	CHECK(!listed("/proc/net/mcfilter6", "ff020000000000000000000000010003"));
	CHECK(join(rx, GROUP, IPV6_LEAVE_GROUP) == 0);
	close(rx);
}

} // namespace

int main(int, char **, char **)
{
	int s = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	ioctl_request r = {{}, 64, 1};
	memcpy(r.addr, SRC_B.addr, 16);
	CHECK(s >= 0 && ioctl(s, SIOCSIFADDR, &r) == 0);
	/* Groups leave through lo: ff00::/8 on it. */
	route_request mr = {};
	mr.dst[0] = 0xff;
	mr.dst_len = 8;
	mr.flags = 1;
	mr.ifindex = 1;
	if (!CHECK(ioctl(s, SIOCADDRT, &mr) == 0))
		printf("  route ff00::/8 on lo: errno %d\n", errno);
	delivery();
	listener_report();
	include_filters();
	exclude_filters();
	udp_source_filter();
	churn();
	anycast();
	CHECK(ioctl(s, SIOCDELRT, &mr) == 0);
	CHECK(ioctl(s, SIOCDIFADDR, &r) == 0);
	close(s);
	return check::finish("mcast6");
}
