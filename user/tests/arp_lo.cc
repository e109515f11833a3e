/*
 * The ARP table from user space over lo: with 10.1.1.1/24 on lo a
 * permanent entry set by SIOCSARP reads back through SIOCGARP and is
 * listed in /proc/net/arp; a get without a device name gives ENODEV, an
 * unknown entry ENXIO, a hardware family other than lo's EINVAL, a
 * published set with a netmask that is not all or nothing EINVAL; an
 * unprivileged user may read but not set. A packet socket hands the same
 * commands to IPv4 and gets the same answers. Proxy ARP answers a request
 * written onto lo for an address routed back out of lo only while
 * forwarding and proxy_arp_pvlan are on.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet_common.h"

namespace
{

constexpr unsigned SIOCDARP = 0x8953, SIOCGARP = 0x8954, SIOCSARP = 0x8955;
constexpr int ATF_COM = 0x02, ATF_PERM = 0x04, ATF_PUBL = 0x08, ATF_NETMASK = 0x20;
constexpr unsigned short LO_TYPE = 772;

struct arp_request {
	sockaddr_in pa;
	struct {
		unsigned short family;
		unsigned char data[14];
	} ha;
	int flags;
	sockaddr_in netmask;
	char dev[16];
};
static_assert(sizeof(arp_request) == 68);

arp_request request(unsigned addr, const char *dev, int flags)
{
	arp_request r = {};
	r.pa = inet_addr_of(addr);
	r.ha.family = LO_TYPE;
	const unsigned char hw[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	memcpy(r.ha.data, hw, 6);
	r.flags = flags;
	strcpy(r.dev, dev);
	return r;
}

void table(int s)
{
	arp_request r = request(ipv4(10, 1, 1, 2), "lo", ATF_PERM | ATF_COM);
	CHECK(ioctl(s, SIOCSARP, &r) == 0);
	arp_request g = request(ipv4(10, 1, 1, 2), "lo", 0);
	memset(g.ha.data, 0, sizeof(g.ha.data));
	CHECK(ioctl(s, SIOCGARP, &g) == 0);
	CHECK(g.flags == (ATF_PERM | ATF_COM) && g.ha.family == LO_TYPE && g.ha.data[5] == 0x55);
	char text[2048];
	int tl = read_text("/proc/net/arp", text, sizeof(text));
	CHECK(tl > 0 &&
	      strncmp(text, "IP address       HW type     Flags       HW address", 51) == 0 &&
	      strstr(text, "0x304       0x6         02:11:22:33:44:55     *        lo\n"));

	/* Errors. */
	g = request(ipv4(10, 1, 1, 2), "", 0);
	CHECK(ioctl(s, SIOCGARP, &g) < 0 && errno == ENODEV);
	g = request(ipv4(10, 1, 1, 2), "nosuch0", 0);
	CHECK(ioctl(s, SIOCGARP, &g) < 0 && errno == ENODEV);
	arp_request bad = request(ipv4(10, 1, 1, 3), "lo", ATF_COM);
	bad.ha.family = 1;
	CHECK(ioctl(s, SIOCSARP, &bad) < 0 && errno == EINVAL);
	arp_request pub = request(ipv4(10, 1, 1, 4), "lo", ATF_PUBL | ATF_NETMASK);
	pub.netmask = inet_addr_of(ipv4(255, 255, 255, 0));
	CHECK(ioctl(s, SIOCSARP, &pub) < 0 && errno == EINVAL);
	arp_request other = request(ipv4(10, 1, 1, 2), "lo", 0);
	other.pa.family = 10;
	CHECK(ioctl(s, SIOCGARP, &other) < 0 && errno == EPFNOSUPPORT);

	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(65534, 65534, 65534))
			_exit(2);
		arp_request q = request(ipv4(10, 1, 1, 2), "lo", 0);
		if (ioctl(s, SIOCGARP, &q) != 0)
			_exit(3);
		arp_request w = request(ipv4(10, 1, 1, 2), "lo", ATF_PERM | ATF_COM);
		_exit(ioctl(s, SIOCSARP, &w) < 0 && errno == EPERM ? 0 : 4);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
	      WEXITSTATUS(status) == 0);

	/* Deleted: gone from the table. */
	r = request(ipv4(10, 1, 1, 2), "lo", 0);
	CHECK(ioctl(s, SIOCDARP, &r) == 0);
	g = request(ipv4(10, 1, 1, 2), "lo", 0);
	CHECK(ioctl(s, SIOCGARP, &g) < 0 && errno == ENXIO);
	CHECK(ioctl(s, SIOCDARP, &r) < 0 && errno == ENXIO);
}

/* An ARP request from 10.2.2.2 (at 02:11:22:33:44:55) for target, to lo's own address (10.1.1.0/24
 * on lo is all local: a sender there would be refused as this host's own address). */
void send_request(int tx, unsigned target)
{
	unsigned char f[14 + 28] = {};
	f[12] = 0x08;
	f[13] = 0x06;
	const unsigned char head[8] = {LO_TYPE >> 8, LO_TYPE & 0xff, 0x08, 0, 6, 4, 0, 1};
	memcpy(f + 14, head, 8);
	const unsigned char sha[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	memcpy(f + 22, sha, 6);
	unsigned sip = ipv4(10, 2, 2, 2);
	memcpy(f + 28, &sip, 4);
	memcpy(f + 38, &target, 4);
	CHECK(send(tx, f, sizeof(f), 0) == int(sizeof(f)));
}

/* Whether an ARP reply naming sender as its sender address was seen on rx. */
bool reply_seen(int rx, unsigned sender)
{
	unsigned char f[128];
	bool seen = false;
	for (;;) {
		long n = recv(rx, f, sizeof(f), MSG_DONTWAIT);
		if (n < 0)
			break;
		if (n >= 14 + 28 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2 &&
		    !memcmp(f + 28, &sender, 4))
			seen = true;
	}
	return seen;
}

/*
 * Proxy ARP on lo: with forwarding on, a request for 10.9.9.9 (routed back
 * out of lo) is answered only while proxy_arp_pvlan is on; a published
 * entry does not answer for an address whose route leaves by the device
 * the request came in on.
 */
void proxy(int nl)
{
	int tx = socket(17 /* packet */, SOCK_RAW, 0);
	/* Every frame on lo, the replies leaving included. */
	int rx = socket(17, SOCK_RAW, swap16(0x0003));
	struct {
		unsigned short family, protocol;
		int ifindex;
		unsigned short hatype;
		unsigned char pkttype, halen, addr[8];
	} at = {17, 0, 1, 0, 0, 0, {}};
	CHECK(tx >= 0 && rx >= 0 && bind(tx, &at, sizeof(at)) == 0);
	at.protocol = swap16(0x0003);
	CHECK(bind(rx, &at, sizeof(at)) == 0);
	unsigned target = ipv4(10, 9, 9, 9);
	CHECK(typed_route(nl, ipv4(10, 9, 0, 0), 16, 1 /* unicast */, false, 1) == 0);
	CHECK(write_text("/proc/sys/net/ipv4/conf/lo/forwarding", "1") == 0);

	send_request(tx, target);
	CHECK(!reply_seen(rx, target));
	CHECK(write_text("/proc/sys/net/ipv4/conf/lo/proxy_arp_pvlan", "1") == 0);
	send_request(tx, target);
	CHECK(reply_seen(rx, target));
	CHECK(write_text("/proc/sys/net/ipv4/conf/lo/proxy_arp_pvlan", "0") == 0);
	send_request(tx, target);
	CHECK(!reply_seen(rx, target));
	/* Forwarding off: not even the private-VLAN rule answers. */
	CHECK(write_text("/proc/sys/net/ipv4/conf/lo/proxy_arp_pvlan", "1") == 0);
	CHECK(write_text("/proc/sys/net/ipv4/conf/lo/forwarding", "0") == 0);
	send_request(tx, target);
	CHECK(!reply_seen(rx, target));

	CHECK(write_text("/proc/sys/net/ipv4/conf/lo/proxy_arp_pvlan", "0") == 0);
	CHECK(typed_route(nl, ipv4(10, 9, 0, 0), 16, 1, true, 1) == 0);
	close(rx);
	close(tx);
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	CHECK(lo_address(nl, ipv4(10, 1, 1, 1), 24) == 0);
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(s >= 0);
	table(s);
	close(s);
	int p = socket(17 /* packet */, SOCK_RAW, 0);
	CHECK(p >= 0);
	table(p);
	close(p);
	proxy(nl);
	CHECK(lo_address(nl, ipv4(10, 1, 1, 1), 24, true) == 0);
	close(nl);
	return check::finish("arp_lo");
}
