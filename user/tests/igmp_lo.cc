/*
 * Multicast membership over lo: a raw socket joins 239.1.1.1 on lo and a
 * datagram sent to the group with IP_MULTICAST_IF lo arrives once;
 * /proc/net/igmp lists the group under lo with its users; a second join
 * of the same group is refused with EADDRINUSE, the 21st membership of a
 * socket with ENOBUFS, a join of a unicast address with EINVAL, a leave
 * of a group never joined with EADDRNOTAVAIL; closing the socket leaves
 * its groups. Source filters: include and exclude filters (one source at
 * a time, or whole through both filter options) decide which UDP
 * datagrams over lo a socket receives and show in /proc/net/mcfilter;
 * the eleventh source is refused with ENOBUFS, a source added twice with
 * EADDRNOTAVAIL, a source change on a group never joined with EINVAL;
 * dropping the only include source leaves the group; joins and leaves
 * are announced to the multicast-address listeners. lo lists all-hosts
 * while it is up; taking it down and up keeps the sockets' groups.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet_common.h"

namespace
{

constexpr int IP_MULTICAST_IF = 32, IP_ADD_MEMBERSHIP = 35, IP_DROP_MEMBERSHIP = 36,
	      IP_UNBLOCK_SOURCE = 37, IP_BLOCK_SOURCE = 38, IP_ADD_SOURCE_MEMBERSHIP = 39,
	      IP_DROP_SOURCE_MEMBERSHIP = 40, IP_MSFILTER = 41, MCAST_JOIN_GROUP = 42,
	      MCAST_LEAVE_GROUP = 45, MCAST_JOIN_SOURCE_GROUP = 46, MCAST_LEAVE_SOURCE_GROUP = 47,
	      MCAST_MSFILTER = 48, IP_MULTICAST_ALL = 49;
constexpr int PROTO = 253;
constexpr unsigned EXCLUDE = 0, INCLUDE = 1;
constexpr unsigned short PORT = 4791;

struct mreqn {
	unsigned multiaddr, address;
	int ifindex;
};

const unsigned GROUP = ipv4(239, 1, 1, 1);
char text[4096];

int join(int s, unsigned group, bool drop = false)
{
	mreqn r = {group, 0, 1};
	return setsockopt(s, SOL_IP, drop ? IP_DROP_MEMBERSHIP : IP_ADD_MEMBERSHIP, &r, sizeof(r));
}

/* The line of /proc/net/igmp for a group (network-order value in hex), or none. */
const char *igmp_line(unsigned group)
{
	char want[16];
	snprintf(want, sizeof(want), "%08X", swap32(group));
	if (read_text("/proc/net/igmp", text, sizeof(text)) <= 0)
		return nullptr;
	return strstr(text, want);
}

void delivery()
{
	int rx = socket(AF_INET, SOCK_RAW, PROTO);
	int tx = socket(AF_INET, SOCK_RAW, PROTO);
	CHECK(rx >= 0 && tx >= 0);
	CHECK(join(rx, GROUP) == 0);
	CHECK(join(rx, GROUP) < 0 && errno == EADDRINUSE);
	CHECK(join(rx, ipv4(10, 1, 1, 1)) < 0 && errno == EINVAL);
	CHECK(join(rx, ipv4(239, 9, 9, 9), true) < 0 && errno == EADDRNOTAVAIL);
	mreqn lo = {0, 0, 1};
	CHECK(setsockopt(tx, SOL_IP, IP_MULTICAST_IF, &lo, sizeof(lo)) == 0);
	unsigned char data[32];
	memset(data, 0x3c, sizeof(data));
	sockaddr_in to = inet_addr_of(GROUP);
	CHECK(sendto(tx, data, sizeof(data), 0, &to, sizeof(to)) == long(sizeof(data)));
	unsigned char got[128];
	long n = recv(rx, got, sizeof(got), MSG_DONTWAIT);
	CHECK(n == 20 + 32);
	if (n == 52) {
		auto *h = reinterpret_cast<ip_header *>(got);
		CHECK(h->daddr == GROUP && h->protocol == PROTO);
		CHECK(memcmp(got + 20, data, 32) == 0);
	}
	/* Once: the sender's own copy is the one the sender reads (raw sockets see all). */
	CHECK(recv(rx, got, sizeof(got), MSG_DONTWAIT) < 0 && errno == EAGAIN);
	/* Listed under lo with one user. */
	const char *line = igmp_line(GROUP);
	CHECK(line != nullptr);
	if (line) {
		int users = -1;
		CHECK(sscanf(line + 8, "%d", &users) == 1 && users == 1);
	}
	CHECK(strstr(text, "1\tlo        :") != nullptr);
	CHECK(join(rx, GROUP, true) == 0);
	CHECK(igmp_line(GROUP) == nullptr);
	close(tx);
	close(rx);
}

void limits()
{
	int s = socket(AF_INET, SOCK_RAW, PROTO);
	CHECK(s >= 0);
	int joined = 0;
	for (unsigned i = 0; i < 20; i++)
		joined += join(s, ipv4(239, 2, 0, i + 1)) == 0;
	CHECK(joined == 20);
	CHECK(join(s, ipv4(239, 2, 0, 100)) < 0 && errno == ENOBUFS);
	/* Another socket shares a group: two users; the first close leaves one. */
	int t = socket(AF_INET, SOCK_RAW, PROTO);
	CHECK(t >= 0 && join(t, ipv4(239, 2, 0, 1)) == 0);
	const char *line = igmp_line(ipv4(239, 2, 0, 1));
	int users = -1;
	CHECK(line && sscanf(line + 8, "%d", &users) == 1 && users == 2);
	close(s);
	line = igmp_line(ipv4(239, 2, 0, 1));
	CHECK(line && sscanf(line + 8, "%d", &users) == 1 && users == 1);
	CHECK(igmp_line(ipv4(239, 2, 0, 2)) == nullptr);
	close(t);
	CHECK(igmp_line(ipv4(239, 2, 0, 1)) == nullptr);
	CHECK(read_text("/proc/sys/net/ipv4/igmp_max_memberships", text, sizeof(text)) > 0 &&
	      strcmp(text, "20\n") == 0);
}

struct mreq_source {
	unsigned multiaddr, interface, sourceaddr;
};

/* The family-independent forms: an index, then 128-byte addresses. */
struct storage {
	unsigned short family;
	unsigned short port;
	unsigned addr;
	unsigned char rest[120];
};
static_assert(sizeof(storage) == 128);
struct group_req {
	int ifindex;
	storage group;
};
struct group_source_req {
	int ifindex;
	storage group, source;
};
static_assert(sizeof(group_source_req) == 260);
struct group_filter {
	int ifindex;
	storage group;
	unsigned fmode, numsrc;
	storage slist[4];
};

storage inet_storage(unsigned addr, unsigned short family = AF_INET)
{
	storage s = {};
	s.family = family;
	s.addr = addr;
	return s;
}

const unsigned SRC_A = ipv4(10, 9, 9, 9), SRC_LO = LOOPBACK;
const unsigned FGROUP = ipv4(239, 3, 3, 3);

int source_op(int s, int op, unsigned group, unsigned source)
{
	/* lo by its address: the IPv4 forms name no interface index. */
	mreq_source r = {group, LOOPBACK, source};
	return setsockopt(s, SOL_IP, op, &r, sizeof(r));
}

/* A UDP socket on PORT, sharing it with others. */
int receiver()
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	int one = 1;
	CHECK(setsockopt(s, SOL_SOCKET, 2 /* reuse address */, &one, sizeof(one)) == 0);
	sockaddr_in me = inet_addr_of(0, PORT);
	CHECK(bind(s, &me, sizeof(me)) == 0);
	return s;
}

/* Sends one datagram to the group from source over lo: whether rx then holds exactly it. */
bool arrives(int rx, unsigned group, unsigned source)
{
	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in from = inet_addr_of(source);
	mreqn lo = {0, 0, 1};
	bool sent = bind(tx, &from, sizeof(from)) == 0 &&
		    setsockopt(tx, SOL_IP, IP_MULTICAST_IF, &lo, sizeof(lo)) == 0;
	sockaddr_in to = inet_addr_of(group, PORT);
	sent = sent && sendto(tx, "mc", 2, 0, &to, sizeof(to)) == 2;
	CHECK(sent);
	close(tx);
	char got[8];
	sockaddr_in peer = {};
	int plen = sizeof(peer);
	long n = recvfrom(rx, got, sizeof(got), MSG_DONTWAIT, &peer, &plen);
	return n == 2 && peer.addr == source;
}

/* The /proc/net/mcfilter row of a group's source: include and exclude counts, or false. */
bool mcfilter_row(unsigned group, unsigned source, unsigned long *inc, unsigned long *exc)
{
	char want[32];
	snprintf(want, sizeof(want), "0x%08x 0x%08x", swap32(group), swap32(source));
	if (read_text("/proc/net/mcfilter", text, sizeof(text)) <= 0)
		return false;
	const char *row = strstr(text, want);
	if (!row || row - text < 11 || strncmp(row - 11, "  1     lo ", 11) != 0)
		return false;
	return sscanf(row + strlen(want), "%lu %lu", inc, exc) == 2;
}

void include_filters()
{
	int rx = receiver();
	/* A source change before any join. */
	CHECK(source_op(rx, IP_BLOCK_SOURCE, FGROUP, SRC_A) < 0 && errno == EINVAL);
	CHECK(source_op(rx, IP_ADD_SOURCE_MEMBERSHIP, FGROUP, SRC_A) == 0);
	CHECK(source_op(rx, IP_ADD_SOURCE_MEMBERSHIP, FGROUP, SRC_A) < 0 && errno == EADDRNOTAVAIL);
	/* An include membership takes no exclude changes. */
	CHECK(source_op(rx, IP_BLOCK_SOURCE, FGROUP, SRC_LO) < 0 && errno == EINVAL);
	CHECK(arrives(rx, FGROUP, SRC_A));
	CHECK(!arrives(rx, FGROUP, SRC_LO));
	unsigned long inc = 9, exc = 9;
	CHECK(mcfilter_row(FGROUP, SRC_A, &inc, &exc) && inc == 1 && exc == 0);
	CHECK(strstr(text, "Idx Device        MCA        SRC    INC    EXC\n") == text);
	/* The filter read back: include, one source (and no more than asked for). */
	struct {
		unsigned multiaddr, interface, fmode, numsrc, slist[4];
	} f = {FGROUP, LOOPBACK, 9, 4, {}};
	unsigned flen = sizeof(f);
	CHECK(getsockopt(rx, SOL_IP, IP_MSFILTER, &f, &flen) == 0);
	CHECK(f.fmode == INCLUDE && f.numsrc == 1 && f.slist[0] == SRC_A && flen == 20);
	/* Ten sources in all, the eleventh refused. */
	int added = 0;
	for (unsigned i = 1; i < 10; i++)
		added += source_op(rx, IP_ADD_SOURCE_MEMBERSHIP, FGROUP, ipv4(10, 9, 8, i)) == 0;
	CHECK(added == 9);
	CHECK(source_op(rx, IP_ADD_SOURCE_MEMBERSHIP, FGROUP, ipv4(10, 9, 8, 10)) < 0 &&
	      errno == ENOBUFS);
	f = {FGROUP, LOOPBACK, 9, 2, {}};
	flen = sizeof(f);
	CHECK(getsockopt(rx, SOL_IP, IP_MSFILTER, &f, &flen) == 0 && f.numsrc == 10 && flen == 24);
	int dropped = 0;
	for (unsigned i = 1; i < 10; i++)
		dropped += source_op(rx, IP_DROP_SOURCE_MEMBERSHIP, FGROUP, ipv4(10, 9, 8, i)) == 0;
	CHECK(dropped == 9);
	CHECK(source_op(rx, IP_DROP_SOURCE_MEMBERSHIP, FGROUP, ipv4(10, 9, 8, 1)) < 0 &&
	      errno == EADDRNOTAVAIL);
	CHECK(arrives(rx, FGROUP, SRC_A));
	/* The only source goes: so does the membership, and the group with it. */
	CHECK(source_op(rx, IP_DROP_SOURCE_MEMBERSHIP, FGROUP, SRC_A) == 0);
	CHECK(igmp_line(FGROUP) == nullptr);
	CHECK(!mcfilter_row(FGROUP, SRC_A, &inc, &exc));
	CHECK(source_op(rx, IP_DROP_SOURCE_MEMBERSHIP, FGROUP, SRC_A) < 0 && errno == EINVAL);
	f = {FGROUP, LOOPBACK, 0, 0, {}};
	flen = sizeof(f);
	CHECK(getsockopt(rx, SOL_IP, IP_MSFILTER, &f, &flen) < 0 && errno == EADDRNOTAVAIL);
	close(rx);
}

void exclude_filters()
{
	int rx = receiver();
	CHECK(join(rx, FGROUP) == 0);
	CHECK(arrives(rx, FGROUP, SRC_A) && arrives(rx, FGROUP, SRC_LO));
	CHECK(source_op(rx, IP_BLOCK_SOURCE, FGROUP, SRC_A) == 0);
	CHECK(source_op(rx, IP_BLOCK_SOURCE, FGROUP, SRC_A) < 0 && errno == EADDRNOTAVAIL);
	CHECK(!arrives(rx, FGROUP, SRC_A));
	CHECK(arrives(rx, FGROUP, SRC_LO));
	unsigned long inc = 9, exc = 9;
	CHECK(mcfilter_row(FGROUP, SRC_A, &inc, &exc) && inc == 0 && exc == 1);
	/* A second socket wants everything: the device takes the source again, this socket not. */
	int other = receiver();
	CHECK(join(other, FGROUP) == 0);
	CHECK(mcfilter_row(FGROUP, SRC_A, &inc, &exc) && exc == 1);
	CHECK(arrives(rx, FGROUP, SRC_A) == false);
	char got[8];
	CHECK(recv(other, got, sizeof(got), MSG_DONTWAIT) == 2);
	/* Without a membership a socket receives the group only with the receive-all flag. */
	int bystander = receiver();
	CHECK(arrives(bystander, FGROUP, SRC_LO));
	(void)recv(rx, got, sizeof(got), MSG_DONTWAIT);
	(void)recv(other, got, sizeof(got), MSG_DONTWAIT);
	int zero = 0;
	CHECK(setsockopt(bystander, SOL_IP, IP_MULTICAST_ALL, &zero, sizeof(zero)) == 0);
	CHECK(!arrives(bystander, FGROUP, SRC_LO));
	(void)recv(rx, got, sizeof(got), MSG_DONTWAIT);
	close(bystander);
	close(other);
	CHECK(source_op(rx, IP_UNBLOCK_SOURCE, FGROUP, SRC_A) == 0);
	CHECK(source_op(rx, IP_UNBLOCK_SOURCE, FGROUP, SRC_A) < 0 && errno == EADDRNOTAVAIL);
	CHECK(arrives(rx, FGROUP, SRC_A));
	CHECK(!mcfilter_row(FGROUP, SRC_A, &inc, &exc));
	/* A whole filter: include just the loopback source, then the eleventh is too many. */
	struct {
		unsigned multiaddr, interface, fmode, numsrc, slist[11];
	} f = {FGROUP, LOOPBACK, INCLUDE, 1, {SRC_LO}};
	CHECK(setsockopt(rx, SOL_IP, IP_MSFILTER, &f, 20) == 0);
	CHECK(arrives(rx, FGROUP, SRC_LO) && !arrives(rx, FGROUP, SRC_A));
	CHECK(setsockopt(rx, SOL_IP, IP_MSFILTER, &f, 19) < 0 && errno == EINVAL);
	f.numsrc = 11;
	CHECK(setsockopt(rx, SOL_IP, IP_MSFILTER, &f, sizeof(f)) < 0 && errno == ENOBUFS);
	f.numsrc = 2;
	CHECK(setsockopt(rx, SOL_IP, IP_MSFILTER, &f, 20) < 0 && errno == EINVAL);
	/* An empty include filter leaves. */
	f.numsrc = 0;
	CHECK(setsockopt(rx, SOL_IP, IP_MSFILTER, &f, 16) == 0);
	CHECK(igmp_line(FGROUP) == nullptr);
	close(rx);
}

void group_forms(int nl)
{
	int rx = receiver();
	group_req gr = {1, inet_storage(FGROUP)};
	CHECK(setsockopt(rx, SOL_IP, MCAST_JOIN_GROUP, &gr, sizeof(gr)) == 0);
	CHECK(setsockopt(rx, SOL_IP, MCAST_JOIN_GROUP, &gr, sizeof(gr)) < 0 && errno == EADDRINUSE);
	CHECK(setsockopt(rx, SOL_IP, MCAST_JOIN_GROUP, &gr, sizeof(gr) - 1) < 0 && errno == EINVAL);
	group_req bad = {1, inet_storage(FGROUP, 10)};
	CHECK(setsockopt(rx, SOL_IP, MCAST_JOIN_GROUP, &bad, sizeof(bad)) < 0 && errno == EINVAL);
	/* Exclude the loopback source through the whole-filter form, then read it back. */
	group_filter gf = {1, inet_storage(FGROUP), EXCLUDE, 1, {inet_storage(SRC_LO)}};
	CHECK(setsockopt(rx, SOL_IP, MCAST_MSFILTER, &gf, 140 + 128) == 0);
	CHECK(!arrives(rx, FGROUP, SRC_LO) && arrives(rx, FGROUP, SRC_A));
	gf.slist[0].family = 10;
	CHECK(setsockopt(rx, SOL_IP, MCAST_MSFILTER, &gf, 140 + 128) < 0 && errno == EADDRNOTAVAIL);
	group_filter got = {1, inet_storage(FGROUP), 9, 4, {}};
	unsigned glen = sizeof(got);
	CHECK(getsockopt(rx, SOL_IP, MCAST_MSFILTER, &got, &glen) == 0);
	CHECK(got.fmode == EXCLUDE && got.numsrc == 1 && glen == 140 + 128);
	CHECK(got.slist[0].family == AF_INET && got.slist[0].addr == SRC_LO);
	CHECK(setsockopt(rx, SOL_IP, MCAST_LEAVE_GROUP, &gr, sizeof(gr)) == 0);
	CHECK(igmp_line(FGROUP) == nullptr);
	/* Source-specific join and leave of the family-independent form, watched by a listener of
	 * the multicast-address group. */
	int watcher = route_socket();
	unsigned mcaddr_group = 37;
	CHECK(setsockopt(watcher, 270, 1, &mcaddr_group, 4) == 0);
	group_source_req gsr = {1, inet_storage(FGROUP), inet_storage(SRC_A)};
	CHECK(setsockopt(rx, SOL_IP, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)) == 0);
	CHECK(arrives(rx, FGROUP, SRC_A) && !arrives(rx, FGROUP, SRC_LO));
	group_source_req bad_src = {1, inet_storage(FGROUP), inet_storage(SRC_A, 10)};
	CHECK(setsockopt(rx, SOL_IP, MCAST_JOIN_SOURCE_GROUP, &bad_src, sizeof(bad_src)) < 0 &&
	      errno == EADDRNOTAVAIL);
	CHECK(setsockopt(rx, SOL_IP, MCAST_LEAVE_SOURCE_GROUP, &gsr, sizeof(gsr)) == 0);
	CHECK(igmp_line(FGROUP) == nullptr);
	/* One new-group and one removed-group message, each naming the group on lo. */
	unsigned char buf[256];
	int seen[2] = {0, 0};
	for (int i = 0; i < 4; i++) {
		long n = recv(watcher, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < 16 + 8)
			break;
		unsigned short type;
		memcpy(&type, buf + 4, 2);
		int ifindex;
		memcpy(&ifindex, buf + 20, 4);
		unsigned addr = 0;
		if (n >= 36)
			memcpy(&addr, buf + 28, 4);
		if ((type == 56 || type == 57) && ifindex == 1 && buf[17] == 32 && addr == FGROUP)
			seen[type - 56]++;
	}
	CHECK(seen[0] == 1 && seen[1] == 1);
	close(watcher);
	close(rx);
	(void)nl;
}

} // namespace

/* lo going down leaves all-hosts and keeps the sockets' groups; coming up joins it again, and
 * the kept group still receives. */
void down_and_up(int nl)
{
	const unsigned all_hosts = ipv4(224, 0, 0, 1), group = ipv4(239, 3, 3, 3);
	CHECK(igmp_line(all_hosts) != nullptr);
	int rx = socket(AF_INET, SOCK_RAW, PROTO);
	int tx = socket(AF_INET, SOCK_RAW, PROTO);
	CHECK(rx >= 0 && tx >= 0 && join(rx, group) == 0);
	CHECK(lo_up(nl, false) == 0);
	CHECK(igmp_line(all_hosts) == nullptr);
	CHECK(igmp_line(group) != nullptr);
	CHECK(lo_up(nl) == 0);
	CHECK(igmp_line(all_hosts) != nullptr);
	mreqn lo = {0, 0, 1};
	CHECK(setsockopt(tx, SOL_IP, IP_MULTICAST_IF, &lo, sizeof(lo)) == 0);
	unsigned char data[16] = {7};
	sockaddr_in to = inet_addr_of(group);
	CHECK(sendto(tx, data, sizeof(data), 0, &to, sizeof(to)) == long(sizeof(data)));
	unsigned char got[64];
	CHECK(recv(rx, got, sizeof(got), MSG_DONTWAIT) == 20 + 16);
	close(tx);
	close(rx);
	CHECK(igmp_line(group) == nullptr);
}

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	delivery();
	limits();
	CHECK(lo_address(nl, SRC_A, 32) == 0);
	include_filters();
	exclude_filters();
	group_forms(nl);
	CHECK(lo_address(nl, SRC_A, 32, true) == 0);
	down_and_up(nl);
	close(nl);
	return check::finish("igmp_lo");
}
