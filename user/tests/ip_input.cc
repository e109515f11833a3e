/*
 * Input routes on the booted kernel: IPv4 frames written onto lo through
 * a packet socket arrive without the route a local sender's packets carry,
 * so each one is routed as if from a wire. With 10.1.1.1/24 on lo a UDP
 * datagram from 10.1.1.2 reaches the socket bound to 10.1.1.1 (routed
 * once, then from the cached input route); a datagram to 127.0.0.1, one
 * from 0.0.0.0 and one from this host's own address are dropped as
 * martians and counted in /proc/net/stat/rt_cache; a broadcast from
 * 0.0.0.0 to 255.255.255.255 is taken.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet_common.h"

namespace
{

constexpr int AF_LINK_PACKET = 17, SO_BROADCAST = 6;

struct link_addr {
	unsigned short family;
	unsigned short protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype;
	unsigned char halen;
	unsigned char addr[8];
};
static_assert(sizeof(link_addr) == 20);

/* The route statistics of /proc/net/stat/rt_cache, by column. */
struct route_stats {
	unsigned in_slow_tot, in_brd, in_martian_dst, in_martian_src;
};

route_stats read_stats()
{
	char text[1024];
	route_stats st = {};
	if (read_text("/proc/net/stat/rt_cache", text, sizeof(text)) <= 0)
		return st;
	const char *line = strchr(text, '\n');
	unsigned v[8] = {};
	if (line)
		sscanf(line + 1, "%x %x %x %x %x %x %x %x", &v[0], &v[1], &v[2], &v[3], &v[4],
		       &v[5], &v[6], &v[7]);
	st.in_slow_tot = v[2];
	st.in_brd = v[5];
	st.in_martian_dst = v[6];
	st.in_martian_src = v[7];
	return st;
}

/* Writes an IPv4/UDP frame (checksum absent) from src:sport to dst:dport onto lo. */
void send_frame(int tx, unsigned src, unsigned dst, unsigned short sport, unsigned short dport,
		const char *payload)
{
	unsigned char f[14 + 20 + 8 + 32] = {};
	unsigned n = unsigned(strlen(payload));
	f[12] = 0x08; /* to lo's own (zero) link address, IPv4 */
	auto *h = reinterpret_cast<ip_header *>(f + 14);
	h->version_ihl = 0x45;
	h->tot_len = swap16(static_cast<unsigned short>(28 + n));
	h->ttl = 64;
	h->protocol = 17;
	h->saddr = src;
	h->daddr = dst;
	h->check = inet_checksum(h, 20);
	unsigned char *u = f + 34;
	unsigned short sp = swap16(sport), dp = swap16(dport),
		       len = swap16(static_cast<unsigned short>(8 + n));
	memcpy(u, &sp, 2);
	memcpy(u + 2, &dp, 2);
	memcpy(u + 4, &len, 2);
	memcpy(u + 8, payload, n);
	CHECK(send(tx, f, 14 + 28 + n, 0) == int(14 + 28 + n));
}

int udp_bound(unsigned addr, unsigned short port)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in at = inet_addr_of(addr, port);
	CHECK(s >= 0 && bind(s, &at, sizeof(at)) == 0);
	return s;
}

/* The next datagram's text, or "" when none is queued. */
const char *next_text(int s)
{
	static char buf[64];
	long n = recv(s, buf, sizeof(buf) - 1, MSG_DONTWAIT);
	buf[n > 0 ? n : 0] = 0;
	return buf;
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	CHECK(lo_address(nl, ipv4(10, 1, 1, 1), 24) == 0);
	int tx = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	link_addr at = {};
	at.family = AF_LINK_PACKET;
	at.ifindex = 1;
	CHECK(tx >= 0 && bind(tx, &at, sizeof(at)) == 0);

	int host = udp_bound(ipv4(10, 1, 1, 1), 5000);
	int loop = udp_bound(LOOPBACK, 5001);
	int any = udp_bound(0, 68);
	int on = 1;
	CHECK(setsockopt(any, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) == 0);

	/* For this host: routed once, then the leg's cached input route serves. */
	route_stats before = read_stats();
	send_frame(tx, ipv4(10, 1, 1, 2), ipv4(10, 1, 1, 1), 4000, 5000, "first");
	CHECK(strcmp(next_text(host), "first") == 0);
	route_stats after = read_stats();
	CHECK(after.in_slow_tot == before.in_slow_tot + 1);
	send_frame(tx, ipv4(10, 1, 1, 2), ipv4(10, 1, 1, 1), 4000, 5000, "second");
	CHECK(strcmp(next_text(host), "second") == 0);
	CHECK(read_stats().in_slow_tot == after.in_slow_tot);

	/* Martians, each dropped and counted in its column. */
	struct {
		const char *name;
		unsigned src, dst;
		int sock;
		unsigned short port;
		unsigned dst_martians, src_martians;
	} martians[] = {
	    {"to 127.0.0.1 without route_localnet", ipv4(10, 1, 1, 2), LOOPBACK, loop, 5001, 1, 0},
	    {"from 0.0.0.0 to a unicast address", 0, ipv4(10, 1, 1, 1), host, 5000, 0, 1},
	    {"from this host's own address", ipv4(10, 1, 1, 1), ipv4(10, 1, 1, 1), host, 5000, 0,
	     1},
	    {"from a multicast address", ipv4(224, 0, 0, 9), ipv4(10, 1, 1, 1), host, 5000, 0, 1},
	};
	for (auto &m : martians) {
		before = read_stats();
		send_frame(tx, m.src, m.dst, 4000, m.port, "martian");
		CHECK(next_text(m.sock)[0] == 0);
		after = read_stats();
		if (after.in_martian_dst != before.in_martian_dst + m.dst_martians ||
		    after.in_martian_src != before.in_martian_src + m.src_martians)
			printf("ip_input: %s: martian counts %u/%u -> %u/%u\n", m.name,
			       before.in_martian_dst, before.in_martian_src, after.in_martian_dst,
			       after.in_martian_src);
		CHECK(after.in_martian_dst == before.in_martian_dst + m.dst_martians);
		CHECK(after.in_martian_src == before.in_martian_src + m.src_martians);
	}

	/* A DHCP-style broadcast from 0.0.0.0 is taken, without a source check, and counted with
	 * its bytes in /proc/net/netstat's IpExt block. */
	before = read_stats();
	const char *netstat = "/proc/net/netstat";
	long bcasts = snmp_counter("IpExt", "InBcastPkts", netstat),
	     octets = snmp_counter("IpExt", "InBcastOctets", netstat);
	send_frame(tx, 0, ipv4(255, 255, 255, 255), 67, 68, "offer");
	CHECK(strcmp(next_text(any), "offer") == 0);
	CHECK(read_stats().in_brd == before.in_brd + 1);
	CHECK(bcasts >= 0 && snmp_counter("IpExt", "InBcastPkts", netstat) == bcasts + 1);
	CHECK(snmp_counter("IpExt", "InBcastOctets", netstat) == octets + 33);

	/* The extension block as the file lays it out: ArpFilter tenth, every name there. */
	char text[8192];
	CHECK(read_text(netstat, text, sizeof(text)) > 0);
	CHECK(strncmp(text,
		      "TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts "
		      "PruneCalled RcvPruned OfoPruned OutOfWindowIcmps LockDroppedIcmps "
		      "ArpFilter TW ",
		      148) == 0);
	CHECK(snmp_counter("TcpExt", "ArpFilter", netstat) == 0);
	CHECK(snmp_counter("TcpExt", "IPReversePathFilter", netstat) == 0);
	CHECK(snmp_counter("TcpExt", "TCPAODroppedIcmps", netstat) == 0);

	/* A UDP segment train written with a virtio header onto lo, which cannot segment UDP:
	 * the IPv4 and UDP offload glue cut it into three datagrams with their own headers. */
	{
		int gso = socket(AF_LINK_PACKET, SOCK_RAW, 0);
		CHECK(gso >= 0 && bind(gso, &at, sizeof(at)) == 0 &&
		      setsockopt(gso, 263, 15 /* virtio header */, &on, 4) == 0);
		struct {
			unsigned char flags, gso_type;
			unsigned short hdr_len, gso_size, csum_start, csum_offset;
		} vh = {1 /* checksum to finish */, 5 /* UDP */, 42, 100, 34, 6};
		static unsigned char f[10 + 14 + 28 + 250];
		memcpy(f, &vh, 10);
		unsigned char *e = f + 10;
		e[12] = 0x08;
		auto *h = reinterpret_cast<ip_header *>(e + 14);
		h->version_ihl = 0x45;
		h->tot_len = swap16(20 + 8 + 250);
		h->id = swap16(0x1234);
		h->ttl = 64;
		h->protocol = 17;
		h->saddr = ipv4(10, 2, 2, 2);
		h->daddr = ipv4(10, 1, 1, 1);
		h->check = inet_checksum(h, 20);
		unsigned char *u = e + 34;
		unsigned short sp = swap16(7000), dp = swap16(5000), ul = swap16(8 + 250);
		memcpy(u, &sp, 2);
		memcpy(u + 2, &dp, 2);
		memcpy(u + 4, &ul, 2);
		u[6] = 0xff; /* the pseudo-header sum the device would finish */
		for (int i = 0; i < 250; i++)
			u[8 + i] = static_cast<unsigned char>(i);
		CHECK(send(gso, f, sizeof(f), 0) == int(sizeof(f)));
		unsigned char got[300];
		unsigned sizes[3] = {100, 100, 50};
		for (int k = 0; k < 3; k++) {
			long n = recv(host, got, sizeof(got), MSG_DONTWAIT);
			if (n != long(sizes[k]))
				printf("ip_input: segment %d: %ld bytes\n", k, n);
			CHECK(n == long(sizes[k]) &&
			      got[0] == static_cast<unsigned char>(k * 100) &&
			      got[n - 1] == static_cast<unsigned char>(k * 100 + n - 1));
		}
		CHECK(recv(host, got, sizeof(got), MSG_DONTWAIT) < 0 && errno == EAGAIN);
		close(gso);
	}

	/* Local senders still need no input route: their packets bring their own. */
	before = read_stats();
	int sender = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in to = inet_addr_of(ipv4(10, 1, 1, 1), 5000);
	CHECK(sender >= 0 && sendto(sender, "local", 5, 0, &to, sizeof(to)) == 5);
	CHECK(strcmp(next_text(host), "local") == 0);
	CHECK(read_stats().in_slow_tot == before.in_slow_tot);

	close(sender);
	close(any);
	close(loop);
	close(host);
	close(tx);
	CHECK(lo_address(nl, ipv4(10, 1, 1, 1), 24, true) == 0);
	close(nl);
	return check::finish("ip_input");
}
