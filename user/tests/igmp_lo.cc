/*
 * Multicast membership over lo: a raw socket joins 239.1.1.1 on lo and a
 * datagram sent to the group with IP_MULTICAST_IF lo arrives once;
 * /proc/net/igmp lists the group under lo with its users; a second join
 * of the same group is refused with EADDRINUSE, the 21st membership of a
 * socket with ENOBUFS, a join of a unicast address with EINVAL, a leave
 * of a group never joined with EADDRNOTAVAIL; closing the socket leaves
 * its groups.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet_common.h"

namespace
{

constexpr int IP_MULTICAST_IF = 32, IP_ADD_MEMBERSHIP = 35, IP_DROP_MEMBERSHIP = 36;
constexpr int PROTO = 253;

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

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	delivery();
	limits();
	close(nl);
	return check::finish("igmp_lo");
}
