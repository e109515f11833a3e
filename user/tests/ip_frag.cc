/*
 * IPv4 fragments over lo with its MTU at 1500: a 4000-byte echo through
 * a raw and through an echo socket comes back whole; a packet socket on
 * lo sees a 3000-byte datagram leave as fragments of 1480, 1480 and 20
 * bytes at offsets 0, 185 and 370, and three corked UDP sends of 1500
 * bytes leave as four fragments and arrive as one datagram; with path-MTU discovery on, a
 * 1600-byte send is refused; a lone first fragment draws "fragment
 * reassembly time exceeded" once "ipfrag_time" has passed; duplicate
 * and overlapping pieces sent through a header-included socket are
 * refused the way the counters of /proc/net/snmp show; an ICMP
 * "fragmentation needed" teaches the path MTU of the quoted destination
 * (300 is raised to 552 and locked) until the route cache is flushed.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet_common.h"

namespace
{

constexpr unsigned SIOCSIFMTU = 0x8922;
constexpr int IP_MTU_DISCOVER = 10, IP_PMTUDISC_DO = 2;
constexpr int AF_LINK_PACKET = 17;
constexpr unsigned short ETH_P_IP = 0x0800;
const char *const RANGE = "/proc/sys/net/ipv4/ping_group_range";
const char *const FRAG_TIME = "/proc/sys/net/ipv4/ipfrag_time";

struct ifreq_mtu {
	char name[16];
	int mtu;
	char pad[12];
};

struct packet_addr {
	unsigned short family;
	unsigned short protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype;
	unsigned char halen;
	unsigned char addr[8];
};

unsigned char buf[8192];

int set_lo_mtu(int mtu)
{
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	ifreq_mtu r = {};
	strcpy(r.name, "lo");
	r.mtu = mtu;
	int err = ioctl(s, SIOCSIFMTU, &r);
	close(s);
	return err;
}

/* The value of an Ip counter of /proc/net/snmp, or -1. */
long ip_counter(const char *name)
{
	return snmp_counter("Ip", name);
}

int echo_request(unsigned char *p, unsigned short id, unsigned len)
{
	auto *e = reinterpret_cast<icmp_echo *>(p);
	*e = {8, 0, 0, swap16(id), swap16(1)};
	for (unsigned i = 8; i < len; i++)
		p[i] = static_cast<unsigned char>(i * 13 + i / 251);
	e->checksum = inet_checksum(p, len);
	return int(len);
}

unsigned char req[4096];

/* A raw socket's 4000-byte echo: the reply (after the request, which raw sockets see too) is
 * whole. */
void raw_echo()
{
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(s >= 0);
	int len = echo_request(req, 0x5151, 4000);
	sockaddr_in to = inet_addr_of(LOOPBACK);
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	bool found = false;
	for (int i = 0; i < 4 && !found; i++) {
		long n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < 0)
			break;
		auto *h = reinterpret_cast<ip_header *>(buf);
		if (n != 20 + 4000 || buf[20] != 0)
			continue;
		found = true;
		CHECK(swap16(h->tot_len) == 4020 && (swap16(h->frag_off) & 0x3fff) == 0);
		CHECK(inet_checksum(buf, 20) == 0 && inet_checksum(buf + 20, 4000) == 0);
		CHECK(memcmp(buf + 28, req + 8, 3992) == 0);
	}
	CHECK(found);
	close(s);
}

void ping_echo()
{
	char old[64];
	CHECK(read_text(RANGE, old, sizeof(old)) > 0);
	CHECK(write_text(RANGE, "0 2147483647") == 0);
	int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(s >= 0);
	int len = echo_request(req, 0x6161, 4000);
	sockaddr_in to = inet_addr_of(LOOPBACK);
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	long n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(n == 4000);
	if (n == 4000) {
		CHECK(buf[0] == 0 && inet_checksum(buf, 4000) == 0);
		CHECK(memcmp(buf + 8, req + 8, 3992) == 0);
	}
	/* Path-MTU discovery on: no fragments, so more than the MTU is refused. */
	int mode = IP_PMTUDISC_DO;
	CHECK(setsockopt(s, SOL_IP, IP_MTU_DISCOVER, &mode, sizeof(mode)) == 0);
	CHECK(sendto(s, req, 1600, 0, &to, sizeof(to)) < 0 && errno == EMSGSIZE);
	CHECK(sendto(s, req, 1400, 0, &to, sizeof(to)) == 1400);
	close(s);
	CHECK(write_text(RANGE, "1 0") == 0);
}

/* A packet socket on lo sees the fragments leave. */
void fragments_seen()
{
	int p = socket(AF_LINK_PACKET, SOCK_DGRAM, swap16(ETH_P_IP));
	CHECK(p >= 0);
	packet_addr a = {};
	a.family = AF_LINK_PACKET;
	a.protocol = swap16(ETH_P_IP);
	a.ifindex = 1;
	CHECK(bind(p, &a, sizeof(a)) == 0);
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(s >= 0);
	int len = echo_request(req, 0x7171, 2980);
	sockaddr_in to = inet_addr_of(LOOPBACK);
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	/* The request's three fragments, seen leaving (and arriving), then the reply's. */
	unsigned short id = 0;
	unsigned seen = 0;
	for (int i = 0; i < 24; i++) {
		long n = recv(p, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < 20)
			break;
		auto *h = reinterpret_cast<ip_header *>(buf);
		unsigned short field = swap16(h->frag_off);
		unsigned off = field & 0x1fff, tot = swap16(h->tot_len);
		if (off == 0 && buf[20] == 8 && !id)
			id = h->id;
		if (!id || h->id != id)
			continue;
		if (off == 0 && tot == 1500 && (field & 0x2000))
			seen |= 1;
		else if (off == 185 && tot == 1500 && (field & 0x2000))
			seen |= 2;
		else if (off == 370 && tot == 40 && !(field & 0x2000))
			seen |= 4;
		else
			seen |= 8;
	}
	CHECK(seen == 7);
	close(s);
	close(p);
}

/* Three corked UDP sends of 1500 bytes leave as one 4508-byte datagram in four fragments
 * (1480, 1480, 1480 and 68 payload bytes) and arrive as one datagram of 4500 bytes. */
void udp_corked_fragments()
{
	constexpr int LEVEL_UDP = 17, UDP_CORK = 1;
	int p = socket(AF_LINK_PACKET, SOCK_DGRAM, swap16(ETH_P_IP));
	CHECK(p >= 0);
	packet_addr a = {};
	a.family = AF_LINK_PACKET;
	a.protocol = swap16(ETH_P_IP);
	a.ifindex = 1;
	CHECK(bind(p, &a, sizeof(a)) == 0);
	int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(rx >= 0 && tx >= 0);
	sockaddr_in at = inet_addr_of(LOOPBACK, 7321);
	CHECK(bind(rx, &at, sizeof(at)) == 0);
	CHECK(connect(tx, &at, sizeof(at)) == 0);
	int on = 1, off = 0;
	CHECK(setsockopt(tx, LEVEL_UDP, UDP_CORK, &on, sizeof(on)) == 0);
	for (int i = 0; i < 3; i++) {
		for (int j = 0; j < 1500; j++)
			req[j] = static_cast<unsigned char>(i * 1500 + j);
		CHECK(send(tx, req, 1500, 0) == 1500);
	}
	CHECK(setsockopt(tx, LEVEL_UDP, UDP_CORK, &off, sizeof(off)) == 0);
	unsigned seen = 0;
	for (int i = 0; i < 16; i++) {
		long n = recv(p, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < 20)
			break;
		auto *h = reinterpret_cast<ip_header *>(buf);
		unsigned short field = swap16(h->frag_off);
		unsigned off8 = field & 0x1fff, tot = swap16(h->tot_len);
		bool more = field & 0x2000;
		if (h->protocol != 17)
			continue;
		if (off8 < 555 && off8 % 185 == 0 && tot == 1500 && more)
			seen |= 1u << (off8 / 185);
		else if (off8 == 555 && tot == 88 && !more)
			seen |= 8;
		else
			seen |= 16;
	}
	CHECK(seen == 15);
	long n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(n == 4500);
	bool same = n == 4500;
	for (long i = 0; same && i < n; i++)
		same = buf[i] == static_cast<unsigned char>(i);
	CHECK(same);
	close(tx);
	close(rx);
	close(p);
}

/* A fanout group with the defragment flag sees the datagram whole, not its fragments. */
void fanout_defragments()
{
	int p = socket(AF_LINK_PACKET, SOCK_DGRAM, swap16(ETH_P_IP));
	CHECK(p >= 0);
	packet_addr a = {};
	a.family = AF_LINK_PACKET;
	a.protocol = swap16(ETH_P_IP);
	a.ifindex = 1;
	CHECK(bind(p, &a, sizeof(a)) == 0);
	constexpr int SOL_PACKET = 263, PACKET_FANOUT = 18;
	int group = 0x4242 | (0x8000 << 16); /* hash mode, defragment */
	CHECK(setsockopt(p, SOL_PACKET, PACKET_FANOUT, &group, sizeof(group)) == 0);
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(s >= 0);
	int len = echo_request(req, 0x7272, 2980);
	sockaddr_in to = inet_addr_of(LOOPBACK);
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	int requests = 0, replies = 0, pieces = 0;
	for (int i = 0; i < 24; i++) {
		long n = recv(p, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < 20)
			break;
		auto *h = reinterpret_cast<ip_header *>(buf);
		unsigned short field = swap16(h->frag_off);
		if (field & 0x3fff)
			pieces++;
		else if (swap16(h->tot_len) == 20 + len && n == 20 + len)
			(buf[20] == 8 ? requests : replies)++;
	}
	/* The request and its reply, each whole; never a fragment. */
	CHECK(requests >= 1 && replies >= 1);
	CHECK(pieces == 0);
	close(s);
	close(p);
}

/* Sends one fragment of id through a header-included socket: payload bytes at offset (in
 * 8-byte units), MF as given. */
void send_fragment(int s, unsigned short id, unsigned offset, bool more, unsigned payload)
{
	unsigned char f[128] = {};
	auto *h = reinterpret_cast<ip_header *>(f);
	h->version_ihl = 0x45;
	h->tot_len = swap16(static_cast<unsigned short>(20 + payload));
	h->id = swap16(id);
	h->frag_off = swap16(static_cast<unsigned short>(offset | (more ? 0x2000 : 0)));
	h->ttl = 64;
	h->protocol = IPPROTO_ICMP;
	h->saddr = LOOPBACK;
	h->daddr = LOOPBACK;
	for (unsigned i = 0; i < payload; i++)
		f[20 + i] = static_cast<unsigned char>(i);
	sockaddr_in to = inet_addr_of(LOOPBACK);
	CHECK(sendto(s, f, 20 + payload, 0, &to, sizeof(to)) == long(20 + payload));
}

/* What the queue does with pieces that repeat or cross one another. */
void bad_pieces()
{
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(s >= 0);
	long fails = ip_counter("ReasmFails"), reqds = ip_counter("ReasmReqds");
	/* A duplicate is dropped and the queue kept; an overlap throws the queue away. */
	send_fragment(s, 0x0d01, 0, true, 64);
	send_fragment(s, 0x0d01, 0, true, 32);
	CHECK(ip_counter("ReasmFails") == fails);
	send_fragment(s, 0x0d01, 4, true, 64);
	CHECK(ip_counter("ReasmFails") == fails + 1);
	/* A last piece ending below what was received throws the queue away too. */
	send_fragment(s, 0x0d02, 4, true, 64);
	send_fragment(s, 0x0d02, 1, false, 16);
	CHECK(ip_counter("ReasmFails") == fails + 2);
	CHECK(ip_counter("ReasmReqds") == reqds + 5);
	close(s);
}

/* A lone first fragment times out with ICMP 11/1 about it. */
void time_exceeded()
{
	char old[32];
	CHECK(read_text(FRAG_TIME, old, sizeof(old)) > 0 && strcmp(old, "30\n") == 0);
	CHECK(write_text(FRAG_TIME, "1") == 0);
	int listen = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(listen >= 0 && s >= 0);
	long timeouts = ip_counter("ReasmTimeout");
	send_fragment(s, 0x0e01, 0, true, 64);
	pollfd pfd = {listen, 1 /* in */, 0};
	bool found = false;
	for (int i = 0; i < 4 && !found; i++) {
		if (poll(&pfd, 1, 2000) != 1)
			break;
		long n = recv(listen, buf, sizeof(buf), MSG_DONTWAIT);
		if (n >= 56 && buf[20] == 11 && buf[21] == 1) {
			auto *quoted = reinterpret_cast<ip_header *>(buf + 28);
			found = quoted->id == swap16(0x0e01);
		}
	}
	CHECK(found);
	CHECK(ip_counter("ReasmTimeout") == timeouts + 1);
	CHECK(write_text(FRAG_TIME, "30") == 0);
	close(s);
	close(listen);
}

/* An ICMP "fragmentation needed" from 127.0.0.1 about a datagram to `to`, carrying mtu. */
void frag_needed(int s, unsigned to, unsigned short mtu)
{
	unsigned char p[56] = {};
	auto *h = reinterpret_cast<ip_header *>(p);
	h->version_ihl = 0x45;
	h->tot_len = swap16(sizeof(p));
	h->id = swap16(0x0f01);
	h->ttl = 64;
	h->protocol = IPPROTO_ICMP;
	h->saddr = LOOPBACK;
	h->daddr = LOOPBACK;
	unsigned char *icmp = p + 20;
	icmp[0] = 3;
	icmp[1] = 4;
	unsigned short m = swap16(mtu);
	memcpy(icmp + 6, &m, 2);
	auto *q = reinterpret_cast<ip_header *>(p + 28);
	q->version_ihl = 0x45;
	q->tot_len = swap16(1500);
	q->ttl = 64;
	q->protocol = 253;
	q->saddr = LOOPBACK;
	q->daddr = to;
	q->check = inet_checksum(q, 20);
	unsigned short c = inet_checksum(icmp, 36);
	memcpy(icmp + 2, &c, 2);
	sockaddr_in dst = inet_addr_of(LOOPBACK);
	CHECK(sendto(s, p, sizeof(p), 0, &dst, sizeof(dst)) == long(sizeof(p)));
}

/* The MTU of the route an echo socket connected to `to` holds, or -1. */
int path_mtu_of(unsigned to)
{
	int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	sockaddr_in a = inet_addr_of(to);
	int mtu = -1;
	unsigned len = sizeof(mtu);
	if (s < 0 || connect(s, &a, sizeof(a)) != 0 ||
	    getsockopt(s, SOL_IP, 14 /* IP_MTU */, &mtu, &len) != 0)
		mtu = -1;
	close(s);
	return mtu;
}

/* What a dump of cloned routes (RTM_F_CLONED) lists for dst: the MTU metric of its route, 0
 * when listed without one, -1 when not listed (or the dump failed). */
int cloned_route_mtu(int nl, unsigned dst)
{
	nl_request<route_body> r;
	r.start(26 /* get route */, NLM_REQUEST | 0x300 /* dump */,
		{AF_INET, 0, 0, 0, 0, 0, 0, 0, 0x200 /* cloned */});
	nl_address k = {AF_NETLINK, 0, 0, 0};
	if (sendto(nl, &r, r.h.len, 0, &k, sizeof(k)) != long(r.h.len))
		return -1;
	static unsigned char buf[16384];
	int found = -1;
	for (int reads = 0; reads < 64; reads++) {
		long n = recv(nl, buf, sizeof(buf), 0);
		if (n <= 0)
			return -1;
		for (long at = 0; at + long(sizeof(nl_header)) <= n;) {
			nl_header h;
			memcpy(&h, buf + at, sizeof(h));
			if (h.len < sizeof(h) || at + long(h.len) > n)
				return -1;
			if (h.type == 3 /* done */)
				return found;
			if (h.type == 2 /* error */)
				return -1;
			route_body rb;
			memcpy(&rb, buf + at + sizeof(h), sizeof(rb));
			unsigned got_dst = 0;
			int mtu = 0;
			for (unsigned a = unsigned(sizeof(h) + sizeof(rb)); a + 4 <= h.len;) {
				nl_attr na;
				memcpy(&na, buf + at + a, 4);
				if (na.len < 4)
					break;
				const unsigned char *v = buf + at + a + 4;
				if (na.type == 1 && na.len == 8)
					memcpy(&got_dst, v, 4);
				for (unsigned m = 0;
				     na.type == 8 && m + 8 <= unsigned(na.len - 4);) {
					nl_attr ma;
					memcpy(&ma, v + m, 4);
					if (ma.len < 4)
						break;
					if (ma.type == 2 /* MTU */ && ma.len == 8)
						memcpy(&mtu, v + m + 4, 4);
					m += (ma.len + 3u) & ~3u;
				}
				a += (na.len + 3u) & ~3u;
			}
			if (h.type == 24 /* new route */ && got_dst == dst && (rb.flags & 0x200))
				found = mtu;
			at += long((h.len + 3u) & ~3u);
		}
	}
	return -1;
}

void path_mtu(int nl)
{
	CHECK(write_text(RANGE, "0 2147483647") == 0);
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(raw >= 0);
	const unsigned two = ipv4(127, 0, 0, 2), three = ipv4(127, 0, 0, 3);
	CHECK(path_mtu_of(two) == 1500);
	frag_needed(raw, two, 1000);
	CHECK(path_mtu_of(two) == 1000);
	CHECK(path_mtu_of(three) == 1500);
	frag_needed(raw, three, 300);
	CHECK(path_mtu_of(three) == 552);
	frag_needed(raw, two, 1600);
	CHECK(path_mtu_of(two) == 1000);
	/* The learnt MTUs are listed as cloned routes. */
	CHECK(cloned_route_mtu(nl, two) == 1000);
	CHECK(cloned_route_mtu(nl, three) == 552);
	/* Echoes to the destination now leave in two pieces (joined on arrival), or fail under
	 * DF. */
	int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(s >= 0);
	int len = echo_request(req, 0x7272, 1200);
	sockaddr_in to = inet_addr_of(two);
	long frags = ip_counter("FragCreates"), oks = ip_counter("ReasmOKs");
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	CHECK(ip_counter("FragCreates") == frags + 2 && ip_counter("ReasmOKs") == oks + 1);
	int mode = IP_PMTUDISC_DO;
	CHECK(setsockopt(s, SOL_IP, IP_MTU_DISCOVER, &mode, sizeof(mode)) == 0);
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) < 0 && errno == EMSGSIZE);
	close(s);
	/* A flush forgets what was learnt. */
	CHECK(write_text("/proc/sys/net/ipv4/route/flush", "1") == 0);
	CHECK(path_mtu_of(two) == 1500 && path_mtu_of(three) == 1500);
	/* Listed with no MTU, if at all (its record may stay, emptied, with a route). */
	CHECK(cloned_route_mtu(nl, two) <= 0);
	close(raw);
	CHECK(write_text(RANGE, "1 0") == 0);
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	CHECK(set_lo_mtu(1500) == 0);
	long oks = ip_counter("ReasmOKs"), creates = ip_counter("FragCreates");
	CHECK(oks >= 0 && creates >= 0);
	raw_echo();
	ping_echo();
	fragments_seen();
	/* Two echoes and a 3000-byte one, each way: six datagrams joined, three fragments each. */
	CHECK(ip_counter("ReasmOKs") == oks + 6);
	CHECK(ip_counter("FragCreates") == creates + 18);
	fanout_defragments();
	udp_corked_fragments();
	bad_pieces();
	time_exceeded();
	path_mtu(nl);
	CHECK(set_lo_mtu(65536) == 0);
	close(nl);
	return check::finish("ip_frag");
}
