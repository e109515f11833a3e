/*
 * Stand-alone replies on the booted kernel: a TCP segment that no socket
 * takes is answered by a reset built without a socket. A header-included
 * raw socket sends a SYN to a closed port of 127.0.0.1, a raw TCP socket
 * sees the answer: ports swapped, RST|ACK acknowledging the SYN, a valid
 * checksum, and the received record-route option echoed with this host's
 * address added; a SYN whose option is malformed, and a reset, draw no
 * answer. A received source route is answered along the reversed route,
 * with the original sender, not the first hop, in its last slot (a reset
 * and an echo reply). "fwmark_reflect" is a 0/1 setting.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet_common.h"

namespace
{

constexpr int IPPROTO_TCP_NUM = 6;
constexpr unsigned char SYN = 0x02, RST = 0x04, ACK = 0x10;
constexpr unsigned short CLOSED_PORT = 4999, FROM_PORT = 4321;
constexpr unsigned SYN_SEQ = 0x01020304;

struct tcp_hdr {
	unsigned short source, dest;
	unsigned seq, ack_seq;
	unsigned char doff, flags;
	unsigned short window, check, urg_ptr;
};
static_assert(sizeof(tcp_hdr) == 20);

/* The TCP checksum over the pseudo-header and len bytes at t (0 when valid with check set). */
unsigned short tcp_sum(unsigned saddr, unsigned daddr, const void *t, unsigned len)
{
	unsigned char buf[12 + 64] = {};
	memcpy(buf, &saddr, 4);
	memcpy(buf + 4, &daddr, 4);
	buf[9] = IPPROTO_TCP_NUM;
	unsigned short l = swap16(static_cast<unsigned short>(len));
	memcpy(buf + 10, &l, 2);
	memcpy(buf + 12, t, len);
	return inet_checksum(buf, 12 + len);
}

/* Sends a TCP segment with flags from FROM_PORT to port, behind optlen option bytes. */
void send_segment(int raw, unsigned char flags, unsigned short port, const unsigned char *opt,
		  unsigned optlen)
{
	unsigned char p[60 + 20] = {};
	auto *h = reinterpret_cast<ip_header *>(p);
	unsigned hl = 20 + optlen;
	h->version_ihl = static_cast<unsigned char>(0x40 | (hl / 4));
	h->tot_len = swap16(static_cast<unsigned short>(hl + 20));
	h->ttl = 64;
	h->protocol = IPPROTO_TCP_NUM;
	h->saddr = LOOPBACK;
	h->daddr = LOOPBACK;
	memcpy(p + 20, opt, optlen);
	h->check = inet_checksum(h, hl);
	auto *t = reinterpret_cast<tcp_hdr *>(p + hl);
	t->source = swap16(FROM_PORT);
	t->dest = swap16(port);
	t->seq = swap32(SYN_SEQ);
	t->doff = 5 << 4;
	t->flags = flags;
	t->window = swap16(1024);
	t->check = tcp_sum(LOOPBACK, LOOPBACK, t, 20);
	sockaddr_in to = inet_addr_of(LOOPBACK);
	CHECK(sendto(raw, p, hl + 20, 0, &to, sizeof(to)) == int(hl + 20));
}

unsigned char pkt[256];

/* The next reset the raw TCP socket holds towards FROM_PORT (its length), or -1. */
int next_reset(int tcp)
{
	for (;;) {
		long n = recv(tcp, pkt, sizeof(pkt), MSG_DONTWAIT);
		if (n < 40)
			return -1;
		unsigned hl = (pkt[0] & 0xf) * 4u;
		auto *t = reinterpret_cast<tcp_hdr *>(pkt + hl);
		if (n >= long(hl + 20) && (t->flags & RST) && t->dest == swap16(FROM_PORT))
			return int(n);
	}
}

/* A loose source route used up on the way here: it came through 127.0.0.7, then 127.0.0.9. */
constexpr unsigned HOP_A = ipv4(127, 0, 0, 7);
const unsigned char lsrr[12] = {0x83, 11, 12, 127, 0, 0, 7, 127, 0, 0, 9, 0};

/* A reply to the reversed route: sent to its first hop B, through A, ending at this host. Lo
 * hands it back here, where the route is followed: both hops are this host's, so the walk ends
 * with the header's destination at the last slot (its checksum is not redone for local
 * delivery). */
void check_reversed_route(const unsigned char *p)
{
	auto *h = reinterpret_cast<const ip_header *>(p);
	const unsigned char *o = p + 20;
	unsigned a = 0, last = 0;
	memcpy(&a, o + 3, 4);
	memcpy(&last, o + 7, 4);
	CHECK(h->version_ihl == 0x48 && h->daddr == LOOPBACK);
	CHECK(o[0] == 0x83 && o[1] == 11 && o[2] == 4);
	CHECK(a == HOP_A && last == LOOPBACK);
}

/* An echo request to 127.0.0.1 carrying a source route (optlen bytes, a multiple of 4): the reply
 * comes from `from`, back along the reversed route when `reversed`; none with from 0. */
void echo_source_route(int raw, const unsigned char *opt, unsigned optlen, unsigned from,
		       bool reversed)
{
	int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(icmp >= 0);
	unsigned char p[20 + 12 + 8] = {};
	unsigned hl = 20 + optlen;
	auto *h = reinterpret_cast<ip_header *>(p);
	h->version_ihl = static_cast<unsigned char>(0x40 | hl / 4);
	h->tot_len = swap16(static_cast<unsigned short>(hl + 8));
	h->ttl = 64;
	h->protocol = IPPROTO_ICMP;
	h->saddr = LOOPBACK;
	h->daddr = LOOPBACK;
	memcpy(p + 20, opt, optlen);
	h->check = inet_checksum(h, int(hl));
	auto *e = reinterpret_cast<icmp_echo *>(p + hl);
	e->type = 8;
	e->id = swap16(0x5151);
	e->sequence = swap16(3);
	e->checksum = inet_checksum(e, 8);
	sockaddr_in to = inet_addr_of(LOOPBACK);
	CHECK(sendto(raw, p, hl + 8, 0, &to, sizeof(to)) == int(hl + 8));
	bool seen = false;
	for (;;) {
		long n = recv(icmp, pkt, sizeof(pkt), MSG_DONTWAIT);
		if (n < 0)
			break;
		unsigned rhl = (pkt[0] & 0xf) * 4u;
		auto *r = reinterpret_cast<icmp_echo *>(pkt + rhl);
		if (n != long(rhl + 8) || r->type != 0 || r->id != swap16(0x5151))
			continue;
		seen = true;
		CHECK(reinterpret_cast<const ip_header *>(pkt)->saddr == from);
		if (reversed)
			check_reversed_route(pkt);
		CHECK(inet_checksum(r, 8) == 0);
	}
	CHECK(seen == (from != 0));
	close(icmp);
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	int tcp = socket(AF_INET, SOCK_RAW, IPPROTO_TCP_NUM);
	CHECK(raw >= 0 && tcp >= 0);

	/* A SYN without options: a plain 20-byte header on the reset. */
	long resets = snmp_counter("Tcp", "OutRsts");
	send_segment(raw, SYN, CLOSED_PORT, nullptr, 0);
	int n = next_reset(tcp);
	CHECK(n == 40);
	if (n == 40) {
		auto *h = reinterpret_cast<ip_header *>(pkt);
		auto *t = reinterpret_cast<tcp_hdr *>(pkt + 20);
		CHECK(h->version_ihl == 0x45 && h->protocol == IPPROTO_TCP_NUM &&
		      h->saddr == LOOPBACK && h->daddr == LOOPBACK && h->ttl > 0);
		CHECK(t->source == swap16(CLOSED_PORT) && t->dest == swap16(FROM_PORT));
		CHECK(t->flags == (RST | ACK) && t->seq == 0 && t->ack_seq == swap32(SYN_SEQ + 1));
		CHECK(tcp_sum(h->saddr, h->daddr, t, 20) == 0);
	}
	CHECK(snmp_counter("Tcp", "OutRsts") == resets + 1);

	/* Record route with two free slots: echoed, this host's address recorded on the way
	 * in and again on the way out. */
	const unsigned char rr[12] = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	send_segment(raw, SYN, CLOSED_PORT, rr, sizeof(rr));
	n = next_reset(tcp);
	CHECK(n == 52);
	if (n == 52) {
		auto *h = reinterpret_cast<ip_header *>(pkt);
		auto *t = reinterpret_cast<tcp_hdr *>(pkt + 32);
		const unsigned char *o = pkt + 20;
		unsigned first = 0, second = 0;
		memcpy(&first, o + 3, 4);
		memcpy(&second, o + 7, 4);
		CHECK(h->version_ihl == 0x48 && inet_checksum(h, 32) == 0);
		CHECK(o[0] == 7 && o[1] == 11 && o[2] == 12 && o[11] == 0);
		CHECK(first == LOOPBACK && second == LOOPBACK);
		CHECK(t->flags == (RST | ACK) && tcp_sum(h->saddr, h->daddr, t, 20) == 0);
	}

	/* Source routes are taken only where the device and all devices accept them (all does
	 * not by default). */
	const char *accept_all = "/proc/sys/net/ipv4/conf/all/accept_source_route",
		   *localnet = "/proc/sys/net/ipv4/conf/lo/route_localnet",
		   *accept_local = "/proc/sys/net/ipv4/conf/lo/accept_local";
	echo_source_route(raw, lsrr, sizeof(lsrr), 0, false);
	/* Following a hop routes afresh: 127/8 input routes from this host's own address need
	 * route_localnet and accept_local. */
	CHECK(write_text(accept_all, "1") == 0 && write_text(localnet, "1") == 0 &&
	      write_text(accept_local, "1") == 0);
	/* A used-up loose source route: the reset goes back along it. */
	send_segment(raw, SYN, CLOSED_PORT, lsrr, sizeof(lsrr));
	n = next_reset(tcp);
	CHECK(n == 52);
	if (n == 52)
		check_reversed_route(pkt);
	echo_source_route(raw, lsrr, sizeof(lsrr), LOOPBACK, true);
	CHECK(write_text(accept_all, "0") == 0 && write_text(localnet, "0") == 0 &&
	      write_text(accept_local, "0") == 0);

	/* Bad inputs: a record route whose pointer is below 4 is dropped before TCP sees it; a
	 * reset is never answered. */
	const unsigned char bad[4] = {7, 3, 1, 0};
	send_segment(raw, SYN, CLOSED_PORT, bad, sizeof(bad));
	send_segment(raw, RST, CLOSED_PORT, nullptr, 0);
	CHECK(next_reset(tcp) == -1);

	/* The mark-reflecting setting takes 0 and 1 only. */
	char text[16];
	CHECK(read_text("/proc/sys/net/ipv4/fwmark_reflect", text, sizeof(text)) > 0 &&
	      text[0] == '0');
	CHECK(write_text("/proc/sys/net/ipv4/fwmark_reflect", "1") == 0);
	send_segment(raw, SYN, CLOSED_PORT, nullptr, 0);
	CHECK(next_reset(tcp) == 40);
	CHECK(write_text("/proc/sys/net/ipv4/fwmark_reflect", "2") < 0);
	CHECK(write_text("/proc/sys/net/ipv4/fwmark_reflect", "0") == 0);

	close(tcp);
	close(raw);
	close(nl);
	return check::finish("ip_reply");
}
