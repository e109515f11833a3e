/*
 * Receive coalescing through the engine, the IPv4 and IPv6 packet layers
 * and TCP's core: segments of one connection built by hand (checksums
 * right) are fed to a receiver on a fake device, and the packets handed up
 * are checked: what merges, what stops a merge, what the merged packet's
 * headers say.
 */
#include "inet_test_fixture.h"

#include <norva/addrconf.h>
#include <norva/gro.h>
#include <norva/ipv6.h>

#include <asm/checksum.h>

#include <cstring>
#include <vector>

#include "../ipv6/ipv6_sock.h"
#include "tcp_internal.h"
#include "udp_internal.h"

namespace
{

std::vector<skbuff *> handed_up;
int record(skbuff *skb)
{
	handed_up.push_back(skb);
	return NET_RX_SUCCESS;
}

/* One TCP segment over IPv4 or IPv6 from port 5000 to 80. */
struct segment {
	u32 seq;
	u32 len = 100;
	u8 flags = TCPHDR_ACK;
	u16 window = 1000;
	u16 id = 100;         /* IPv4 */
	u8 tos = 0;           /* IPv4 TOS, IPv6 traffic class */
	u8 ttl = 64;          /* or hop limit */
	u32 label = 0;        /* IPv6 flow label */
	u8 doff = 5;          /* TCP header words */
	int dest_options = 0; /* IPv6 destination-options headers before TCP */
	bool v6 = false;
};

void put16(u8 *p, u32 v)
{
	p[0] = u8(v >> 8), p[1] = u8(v);
}
void put32(u8 *p, u32 v)
{
	p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v);
}
u32 get32(const u8 *p)
{
	return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}

skbuff *build(const segment &s, net_device *dev)
{
	u32 nlen = s.v6 ? 40 + 8 * u32(s.dest_options) : 20;
	u32 thlen = s.doff < 5 ? 20 : s.doff * 4u;
	u32 tlen = thlen + s.len;
	std::vector<u8> b(nlen + tlen, 0);
	u8 *nh = b.data(), *th = b.data() + nlen;
	if (s.v6) {
		put32(nh, 0x60000000u | u32(s.tos) << 20 | (s.label & 0xfffff));
		put16(nh + 4, nlen - 40 + tlen);
		nh[6] = s.dest_options ? NEXTHDR_DEST : IPPROTO_TCP;
		nh[7] = s.ttl;
		nh[8] = 0x20, nh[23] = 2;  /* 2000::2 */
		nh[24] = 0x20, nh[39] = 1; /* 2000::1 */
		for (int i = 0; i < s.dest_options; i++)
			nh[40 + 8 * i] = i + 1 < s.dest_options ? NEXTHDR_DEST : IPPROTO_TCP;
	} else {
		nh[0] = 0x45;
		nh[1] = s.tos;
		put16(nh + 2, 20 + tlen);
		put16(nh + 4, s.id);
		nh[6] = 0x40;
		nh[8] = s.ttl;
		nh[9] = IPPROTO_TCP;
		put32(nh + 12, 0x0a000002);
		put32(nh + 16, 0x0a000001);
		put16(nh + 10, u16(~csum_fold_partial(__csum_partial(nh, 20, 0))));
	}
	put16(th, 5000);
	put16(th + 2, 80);
	put32(th + 4, s.seq);
	put32(th + 8, 777);
	th[12] = u8(s.doff << 4);
	th[13] = s.flags;
	put16(th + 14, s.window);
	for (u32 i = 20; i < thlen; i += 4)
		th[i] = TCPOPT_NOP, th[i + 1] = TCPOPT_NOP, th[i + 2] = TCPOPT_NOP,
		th[i + 3] = TCPOPT_NOP;
	for (u32 i = 0; i < s.len; i++)
		th[thlen + i] = u8(s.seq + i);
	u32 sum;
	if (s.v6) {
		u8 ph[40] = {};
		std::memcpy(ph, nh + 8, 32);
		put32(ph + 32, tlen);
		ph[39] = IPPROTO_TCP;
		sum = __csum_partial(ph, 40, 0);
	} else {
		tcp_pseudo_header ph = {cpu_to_be32(0x0a000002), cpu_to_be32(0x0a000001), 0,
					IPPROTO_TCP, cpu_to_be16(u16(tlen))};
		sum = __csum_partial(&ph, sizeof(ph), 0);
	}
	put16(th + 16, u16(~csum_fold_partial(__csum_partial(th, int(tlen), sum))));
	skbuff *skb = __alloc_skb(u32(b.size()) + 64, GFP_KERNEL);
	skb_reserve(skb, 64);
	std::memcpy(skb_put(skb, u32(b.size())), b.data(), b.size());
	skb_reset_network_header(skb);
	skb->protocol = cpu_to_be16(s.v6 ? ETH_P_IPV6 : ETH_P_IP);
	skb->dev = dev;
	return skb;
}

struct TcpCoalesce : InetWorld {
	static net_device *shared;
	gro_receiver r;

	void SetUp() override
	{
		InetWorld::SetUp();
		ASSERT_EQ(ipv6_offload_init(), 0);
		if (!shared)
			shared = fake_device("gro0", 1, 100);
		shared->features |= NETIF_F_GRO;
		gro_receiver_init(&r, shared, record);
	}
	void TearDown() override
	{
		gro_flush_all(&r);
		for (skbuff *skb : handed_up)
			skb_free_now(skb);
		handed_up.clear();
		InetWorld::TearDown();
	}
	void feed(const segment &s) { ASSERT_EQ(gro_receive(&r, build(s, shared)), 0); }
	/* The TCP header of a packet handed up. */
	static const u8 *tcp_of(skbuff *skb, u32 nlen) { return skb->data + nlen; }
	/* Every payload byte of a packet handed up is the pattern from seq. */
	static bool payload_is(skbuff *skb, u32 hlen, u32 seq)
	{
		std::vector<u8> b(skb->len - hlen);
		if (skb_copy_bits(skb, hlen, b.data(), u32(b.size())))
			return false;
		for (size_t i = 0; i < b.size(); i++)
			if (b[i] != u8(seq + i))
				return false;
		return true;
	}
};
net_device *TcpCoalesce::shared;

TEST_F(TcpCoalesce, PshOnTheSecondMergesAndHandsUpAtOnce)
{
	feed({.seq = 1000});
	EXPECT_TRUE(handed_up.empty()) << "held";
	feed({.seq = 1100, .flags = TCPHDR_ACK | TCPHDR_PSH, .id = 101});
	ASSERT_EQ(handed_up.size(), 1u);
	skbuff *m = handed_up[0];
	EXPECT_EQ(m->len, 40u + 200u);
	EXPECT_EQ(skb_shinfo(m)->gso_segs, 2);
	EXPECT_EQ(skb_shinfo(m)->gso_size, 100);
	EXPECT_TRUE(skb_shinfo(m)->gso_type & SKB_GSO_TCPV4);
	EXPECT_EQ(tcp_of(m, 20)[13], TCPHDR_ACK | TCPHDR_PSH) << "the merged header has PSH";
	EXPECT_EQ(u32(m->data[2]) << 8 | m->data[3], 240u) << "IPv4 total length";
	EXPECT_EQ(csum_fold_partial(__csum_partial(m->data, 20, 0)), 0xffff) << "IPv4 checksum";
	EXPECT_EQ(m->ip_summed, SKB_CSUM_PARTIAL);
	tcp_pseudo_header ph = {cpu_to_be32(0x0a000002), cpu_to_be32(0x0a000001), 0, IPPROTO_TCP,
				cpu_to_be16(220)};
	EXPECT_EQ(u32(tcp_of(m, 20)[16]) << 8 | tcp_of(m, 20)[17],
		  csum_fold_partial(__csum_partial(&ph, sizeof(ph), 0)));
	EXPECT_TRUE(payload_is(m, 40, 1000));
}

/* What keeps a second segment out of the held one; each row: (held, next, merged). */
TEST_F(TcpCoalesce, WhatStopsAMerge)
{
	struct {
		const char *what;
		segment held, next;
		bool merged;
	} cases[] = {
	    {"the next in sequence", {.seq = 1000}, {.seq = 1100, .id = 101}, true},
	    {"another window", {.seq = 1000}, {.seq = 1100, .window = 999, .id = 101}, false},
	    {"a gap", {.seq = 1000}, {.seq = 1101, .id = 101}, false},
	    {"another TTL", {.seq = 1000}, {.seq = 1100, .id = 101, .ttl = 63}, false},
	    {"another TOS", {.seq = 1000}, {.seq = 1100, .id = 101, .tos = 4}, false},
	    {"an identification not one on", {.seq = 1000}, {.seq = 1100, .id = 102}, false},
	    {"other options", {.seq = 1000, .doff = 6}, {.seq = 1100, .id = 101}, false},
	    {"the same options",
	     {.seq = 1000, .doff = 6},
	     {.seq = 1100, .id = 101, .doff = 6},
	     true},
	    {"IPv6 in sequence", {.seq = 1000, .v6 = true}, {.seq = 1100, .v6 = true}, true},
	    {"IPv6 another traffic class",
	     {.seq = 1000, .v6 = true},
	     {.seq = 1100, .tos = 0x28, .v6 = true},
	     false},
	    {"IPv6 another hop limit",
	     {.seq = 1000, .v6 = true},
	     {.seq = 1100, .ttl = 1, .v6 = true},
	     false},
	    {"IPv6 another flow label (another flow)",
	     {.seq = 1000, .v6 = true},
	     {.seq = 1100, .label = 7, .v6 = true},
	     false},
	    {"IPv6 behind six destination options",
	     {.seq = 1000, .dest_options = 6, .v6 = true},
	     {.seq = 1100, .dest_options = 6, .v6 = true},
	     true},
	    {"IPv6 behind thirteen destination options",
	     {.seq = 1000, .dest_options = 13, .v6 = true},
	     {.seq = 1100, .dest_options = 13, .v6 = true},
	     false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		feed(c.held);
		feed(c.next);
		gro_flush_all(&r);
		ASSERT_EQ(handed_up.size(), c.merged ? 1u : 2u);
		skbuff *first = handed_up[0];
		EXPECT_EQ(skb_shinfo(first)->gso_segs, c.merged ? 2 : 0);
		u32 hlen = u32(first->len) - (c.merged ? 200u : 100u);
		EXPECT_TRUE(payload_is(first, hlen, 1000));
		if (c.merged && c.held.v6) {
			const u8 *nh = first->data;
			EXPECT_EQ(u32(nh[4]) << 8 | nh[5], first->len - 40) << "payload length";
			EXPECT_TRUE(skb_shinfo(first)->gso_type & SKB_GSO_TCPV6);
		}
		for (skbuff *skb : handed_up)
			skb_free_now(skb);
		handed_up.clear();
	}
}

/* A 16-byte TCP header cannot be pulled: that packet goes up alone, the held one stays. */
TEST_F(TcpCoalesce, ShortHeaderIsHandedUpUnmerged)
{
	feed({.seq = 1000});
	feed({.seq = 1100, .id = 101, .doff = 4});
	ASSERT_EQ(handed_up.size(), 1u);
	EXPECT_EQ(get32(handed_up[0]->data + 24), 1100u);
	feed({.seq = 1100, .id = 101});
	gro_flush_all(&r);
	ASSERT_EQ(handed_up.size(), 2u);
	EXPECT_EQ(skb_shinfo(handed_up[1])->gso_segs, 2);
}

/* IPv4 identifications: growing by one merge; fixed ones merge with the fixed-ID mark; a fixed
 * pair then a step stops at the third. */
TEST_F(TcpCoalesce, IdentificationsGrowOrStayFixed)
{
	struct {
		const char *what;
		u16 ids[3];
		u32 first_segs;
		bool fixed;
	} cases[] = {
	    {"100 101 102", {100, 101, 102}, 3, false},
	    {"100 100 100", {100, 100, 100}, 3, true},
	    {"100 100 101", {100, 100, 101}, 2, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		for (u32 i = 0; i < 3; i++)
			feed({.seq = 1000 + 100 * i, .id = c.ids[i]});
		gro_flush_all(&r);
		ASSERT_EQ(handed_up.size(), c.first_segs == 3 ? 1u : 2u);
		EXPECT_EQ(skb_shinfo(handed_up[0])->gso_segs, c.first_segs);
		EXPECT_EQ(bool(skb_shinfo(handed_up[0])->gso_type & SKB_GSO_FIXEDID_OUTER),
			  c.fixed);
		for (skbuff *skb : handed_up)
			skb_free_now(skb);
		handed_up.clear();
	}
}

/* A shorter segment merges and ends the merge; a longer one hands the held packet up and
 * takes its place. */
TEST_F(TcpCoalesce, SegmentSizeEndsOrRefusesAMerge)
{
	feed({.seq = 1000});
	feed({.seq = 1100, .len = 60, .id = 101});
	ASSERT_EQ(handed_up.size(), 1u) << "handed up at once";
	EXPECT_EQ(handed_up[0]->len, 40u + 160u);
	EXPECT_EQ(skb_shinfo(handed_up[0])->gso_segs, 2);

	feed({.seq = 2000});
	feed({.seq = 2100, .len = 150, .id = 101});
	ASSERT_EQ(handed_up.size(), 2u);
	EXPECT_EQ(handed_up[1]->len, 40u + 100u) << "the held one alone";
	gro_flush_all(&r);
	ASSERT_EQ(handed_up.size(), 3u);
	EXPECT_EQ(handed_up[2]->len, 40u + 150u) << "the longer one, held in its place";
}

/* A bad checksum is never merged; a device without coalescing hands everything up. */
TEST_F(TcpCoalesce, BadChecksumAndNoCoalescingDevice)
{
	feed({.seq = 1000});
	skbuff *bad = build({.seq = 1100, .id = 101}, shared);
	bad->data[40] ^= 0xff;
	ASSERT_EQ(gro_receive(&r, bad), 0);
	ASSERT_EQ(handed_up.size(), 1u);
	EXPECT_EQ(handed_up[0], bad);
	gro_flush_all(&r);
	ASSERT_EQ(handed_up.size(), 2u);
	EXPECT_EQ(skb_shinfo(handed_up[1])->gso_segs, 0) << "the held one alone";

	shared->features &= ~NETIF_F_GRO;
	feed({.seq = 3000});
	EXPECT_EQ(handed_up.size(), 3u);
	shared->features |= NETIF_F_GRO;
}

} // namespace

namespace
{

/* An IPv6 UDP datagram of payload bytes from 2000::2 to 2000::1 marked for fragmentation offload
 * at segment size mss (data at the network header, as the IPv6 segmentation takes it). */
skbuff *ufo_datagram(u32 payload, u16 mss)
{
	u32 ulen = 8 + payload;
	skbuff *skb = __alloc_skb(64 + 40 + ulen, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *nh = static_cast<u8 *>(skb_put(skb, 40 + ulen));
	std::memset(nh, 0, 40 + 8);
	put32(nh, 0x60000000u);
	put16(nh + 4, ulen);
	nh[6] = IPPROTO_UDP;
	nh[7] = 64;
	nh[8] = 0x20, nh[23] = 2;
	nh[24] = 0x20, nh[39] = 1;
	u8 *uh = nh + 40;
	put16(uh, 5000);
	put16(uh + 2, 53);
	put16(uh + 4, ulen);
	for (u32 i = 0; i < payload; i++)
		uh[8 + i] = u8(i * 3);
	skb_reset_network_header(skb);
	skb->protocol = cpu_to_be16(ETH_P_IPV6);
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	skb_shinfo(skb)->gso_size = mss;
	std::memset(skb->cb, 0, sizeof(skb->cb));
	return skb;
}

/*
 * Legacy fragmentation offload over IPv6: a 3000-byte datagram at
 * segment size 1000 leaves as three fragments at offsets 0, 1000 and 2000
 * of one identification, the more-fragments bit on all but the last, and
 * the checksum over the whole datagram verifies once they are put back
 * together. A segment size not below the datagram is refused.
 */
TEST_F(TcpCoalesce, Udp6FragmentationOffloadCutsIntoFragments)
{
	skbuff *skb = ufo_datagram(2992, 1000);
	skbuff *frags = ipv6_offload_segment(skb, 0);
	ASSERT_FALSE(is_error_or_null(frags));
	std::vector<u8> whole;
	u32 n = 0, ident = 0;
	for (skbuff *f = frags; f; f = f->next, n++) {
		const u8 *nh = f->data;
		ASSERT_EQ(f->len, 40u + 8u + 1000u) << n;
		EXPECT_EQ(u32(nh[4]) << 8 | nh[5], 8u + 1000u) << "payload length " << n;
		EXPECT_EQ(nh[6], NEXTHDR_FRAGMENT) << n;
		const u8 *fh = nh + 40;
		EXPECT_EQ(fh[0], IPPROTO_UDP) << n;
		u32 off_flags = u32(fh[2]) << 8 | fh[3];
		EXPECT_EQ(off_flags & IPV6_FRAG_OFFSET, 1000u * n) << n;
		EXPECT_EQ(bool(off_flags & IPV6_FRAG_MORE), n < 2) << n;
		if (n == 0)
			ident = get32(fh + 4);
		EXPECT_EQ(get32(fh + 4), ident) << "one identification";
		whole.insert(whole.end(), fh + 8, fh + 8 + 1000);
	}
	EXPECT_EQ(n, 3u);
	ASSERT_EQ(whole.size(), 3000u);
	EXPECT_EQ(whole[8 + 1500], u8(1500 * 3));
	u8 ph[40] = {};
	ph[0] = 0x20, ph[15] = 2, ph[16] = 0x20, ph[31] = 1;
	put32(ph + 32, 3000);
	ph[39] = IPPROTO_UDP;
	u32 sum = __csum_partial(whole.data(), int(whole.size()), __csum_partial(ph, 40, 0));
	EXPECT_EQ(csum_fold_partial(sum), 0xffff) << "the datagram's checksum";
	EXPECT_NE(u32(whole[6]) << 8 | whole[7], 0u);
	skb_free_list(frags, DROP_CONSUMED);
	skb_free_now(skb);

	skb = ufo_datagram(100, 4000);
	EXPECT_EQ(ipv6_offload_segment(skb, 0), error_ptr<skbuff>(-EINVAL));
	skb_free_now(skb);
}

} // namespace

namespace
{

/* One UDP datagram over IPv6 from 2000::2 to 2000::1 port 53, payload bytes counting from
 * first. */
struct datagram {
	u32 first;
	u32 len = 100;
	u16 sport = 5000;
	u16 dport = 53;
	u8 tclass = 0;
	u8 hops = 64;
	bool zero_check = false;
};

skbuff *build_datagram(const datagram &d, net_device *dev)
{
	u32 ulen = 8 + d.len;
	std::vector<u8> b(40 + ulen, 0);
	u8 *nh = b.data(), *uh = b.data() + 40;
	put32(nh, 0x60000000u | u32(d.tclass) << 20);
	put16(nh + 4, ulen);
	nh[6] = IPPROTO_UDP;
	nh[7] = d.hops;
	nh[8] = 0x20, nh[23] = 2;
	nh[24] = 0x20, nh[39] = 1;
	put16(uh, d.sport);
	put16(uh + 2, d.dport);
	put16(uh + 4, ulen);
	for (u32 i = 0; i < d.len; i++)
		uh[8 + i] = u8(d.first + i);
	if (!d.zero_check) {
		u8 ph[40] = {};
		std::memcpy(ph, nh + 8, 32);
		put32(ph + 32, ulen);
		ph[39] = IPPROTO_UDP;
		u16 c = u16(
		    ~csum_fold_partial(__csum_partial(uh, int(ulen), __csum_partial(ph, 40, 0))));
		put16(uh + 6, c ? c : 0xffff);
	}
	skbuff *skb = __alloc_skb(u32(b.size()) + 64, GFP_KERNEL);
	skb_reserve(skb, 64);
	std::memcpy(skb_put(skb, u32(b.size())), b.data(), b.size());
	skb_reset_network_header(skb);
	skb->protocol = cpu_to_be16(ETH_P_IPV6);
	skb->dev = dev;
	return skb;
}

/* Whether the datagram's UDP checksum over the IPv6 pseudo-header verifies. */
bool udp6_checksum_verifies(const u8 *nh, u32 ulen, const u8 *uh)
{
	u8 ph[40] = {};
	std::memcpy(ph, nh + 8, 32);
	put32(ph + 32, ulen);
	ph[39] = IPPROTO_UDP;
	return csum_fold_partial(__csum_partial(uh, int(ulen), __csum_partial(ph, 40, 0))) ==
	       0xffff;
}

struct UdpCoalesce : TcpCoalesce {
	socket *gro = nullptr, *plain = nullptr;

	static void SetUpTestSuite()
	{
		TcpCoalesce::SetUpTestSuite();
		static bool started;
		if (started)
			return;
		started = true;
		ASSERT_EQ(ipv6_start(), 0);
	}
	static socket *bound(u16 port, bool coalesce)
	{
		socket *so = nullptr;
		EXPECT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET6, SOCK_TYPE_DGRAM, 17, &so),
			  0);
		sockaddr_inet6 at = {};
		at.family = SOCK_FAMILY_INET6;
		at.port = cpu_to_be16(port);
		EXPECT_EQ(so->ops->bind(so, reinterpret_cast<sock_address *>(&at), sizeof(at)), 0);
		int on = 1;
		if (coalesce)
			EXPECT_EQ(udp_setsockopt_common(so->sk, IPPROTO_UDP, UDP_OPT_COALESCE,
							sockopt_kernel(&on), sizeof(on),
							udp6_push_pending),
				  0);
		return so;
	}
	void SetUp() override
	{
		TcpCoalesce::SetUp();
		gro = bound(53, true);
		plain = bound(54, false);
	}
	void TearDown() override
	{
		gro_flush_all(&r);
		sock_release(gro);
		sock_release(plain);
		shared->gro_max_size = 65536;
		TcpCoalesce::TearDown();
	}
	void feed(const datagram &d) { ASSERT_EQ(gro_receive(&r, build_datagram(d, shared)), 0); }
	void clear()
	{
		for (skbuff *skb : handed_up)
			skb_free_now(skb);
		handed_up.clear();
	}
};

/*
 * Three datagrams of 100 bytes for a socket that takes trains become one
 * packet of the UDP segment kind: UDP and IPv6 lengths of the whole, the
 * checksum partial over the pseudo-header of the whole; cut again by the
 * IPv6 segmentation it gives back the three datagrams, each with a
 * checksum that verifies.
 */
TEST_F(UdpCoalesce, DatagramsOfOneFlowBecomeATrainThatCutsBack)
{
	for (u32 i = 0; i < 3; i++)
		feed({.first = 100 * i});
	EXPECT_TRUE(handed_up.empty()) << "held";
	gro_flush_all(&r);
	ASSERT_EQ(handed_up.size(), 1u);
	skbuff *m = handed_up[0];
	ASSERT_EQ(m->len, 40u + 8u + 300u);
	const u8 *nh = m->data, *uh = m->data + 40;
	EXPECT_EQ(u32(nh[4]) << 8 | nh[5], 308u) << "IPv6 payload length";
	EXPECT_EQ(u32(uh[4]) << 8 | uh[5], 308u) << "UDP length";
	EXPECT_EQ(skb_shinfo(m)->gso_segs, 3);
	EXPECT_EQ(skb_shinfo(m)->gso_size, 100);
	EXPECT_TRUE(skb_shinfo(m)->gso_type & SKB_GSO_UDP_L4);
	EXPECT_EQ(m->ip_summed, SKB_CSUM_PARTIAL);
	EXPECT_EQ(m->csum_start, u16(m->data - m->head + 40));
	EXPECT_EQ(m->csum_offset, 6);
	u8 ph[40] = {};
	std::memcpy(ph, nh + 8, 32);
	put32(ph + 32, 308);
	ph[39] = IPPROTO_UDP;
	EXPECT_EQ(u32(uh[6]) << 8 | uh[7], csum_fold_partial(__csum_partial(ph, 40, 0)));
	EXPECT_TRUE(payload_is(m, 48, 0));

	handed_up.clear();
	skb_reset_network_header(m);
	skbuff *segs = ipv6_offload_segment(m, 0);
	ASSERT_FALSE(is_error_or_null(segs));
	u32 n = 0;
	for (skbuff *s = segs; s; s = s->next, n++) {
		const u8 *snh = s->head + s->network_header;
		const u8 *suh = snh + 40;
		ASSERT_EQ(u32(suh[4]) << 8 | suh[5], 108u) << n;
		EXPECT_EQ(u32(snh[4]) << 8 | snh[5], 108u) << n;
		EXPECT_TRUE(udp6_checksum_verifies(snh, 108, suh)) << n;
		for (u32 i = 0; i < 100; i++)
			ASSERT_EQ(suh[8 + i], u8(100 * n + i)) << n;
	}
	EXPECT_EQ(n, 3u);
	skb_free_list(segs, DROP_CONSUMED);
	skb_free_now(m);
}

/* What keeps a second datagram out of the held one; each row: (held, next, merged). */
TEST_F(UdpCoalesce, WhatStopsAMerge)
{
	struct {
		const char *what;
		datagram held, next;
		bool merged;
	} cases[] = {
	    {"the same flow", {.first = 0}, {.first = 100}, true},
	    {"a socket that does not take trains",
	     {.first = 0, .dport = 54},
	     {.first = 100, .dport = 54},
	     false},
	    {"no socket", {.first = 0, .dport = 55}, {.first = 100, .dport = 55}, false},
	    {"zero checksums",
	     {.first = 0, .zero_check = true},
	     {.first = 100, .zero_check = true},
	     false},
	    {"another traffic class", {.first = 0}, {.first = 100, .tclass = 0x28}, false},
	    {"another hop limit", {.first = 0}, {.first = 100, .hops = 1}, false},
	    {"another source port (another flow)",
	     {.first = 0},
	     {.first = 100, .sport = 5001},
	     false},
	    {"a longer datagram", {.first = 0}, {.first = 100, .len = 150}, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		feed(c.held);
		feed(c.next);
		gro_flush_all(&r);
		ASSERT_EQ(handed_up.size(), c.merged ? 1u : 2u);
		skbuff *first = handed_up[0];
		EXPECT_EQ(skb_shinfo(first)->gso_segs, c.merged ? 2 : 0);
		EXPECT_EQ(first->len, 48u + (c.merged ? 200u : 100u));
		EXPECT_TRUE(payload_is(first, 48, 0));
		clear();
	}
}

/* A bad checksum is handed up as it came; the held train stays. */
TEST_F(UdpCoalesce, BadChecksumIsNotMerged)
{
	feed({.first = 0});
	skbuff *bad = build_datagram({.first = 100}, shared);
	bad->data[60] ^= 0xff;
	ASSERT_EQ(gro_receive(&r, bad), 0);
	ASSERT_EQ(handed_up.size(), 1u);
	EXPECT_EQ(handed_up[0], bad);
	feed({.first = 100});
	gro_flush_all(&r);
	ASSERT_EQ(handed_up.size(), 2u);
	EXPECT_EQ(skb_shinfo(handed_up[1])->gso_segs, 2);
}

/* A shorter datagram joins as the last of its train, which goes up at once; the 65th datagram
 * of one size starts a new train; a train past 65535 bytes carries UDP length 0. */
TEST_F(UdpCoalesce, TrainEndsAndLimits)
{
	feed({.first = 0});
	feed({.first = 100});
	feed({.first = 200, .len = 60});
	ASSERT_EQ(handed_up.size(), 1u) << "handed up at once";
	EXPECT_EQ(handed_up[0]->len, 48u + 260u);
	EXPECT_EQ(skb_shinfo(handed_up[0])->gso_segs, 3);
	feed({.first = 0});
	gro_flush_all(&r);
	ASSERT_EQ(handed_up.size(), 2u);
	EXPECT_EQ(skb_shinfo(handed_up[1])->gso_segs, 0) << "a new packet after the short one";
	clear();

	for (u32 i = 0; i < 65; i++)
		feed({.first = i * 10});
	ASSERT_EQ(handed_up.size(), 1u) << "the 64th completes the train";
	EXPECT_EQ(skb_shinfo(handed_up[0])->gso_segs, 64);
	gro_flush_all(&r);
	ASSERT_EQ(handed_up.size(), 2u);
	EXPECT_EQ(handed_up[1]->len, 48u + 100u) << "the 65th, alone";
	clear();

	shared->gro_max_size = 200000;
	for (u32 i = 0; i < 64; i++)
		feed({.first = i, .len = 1100});
	ASSERT_EQ(handed_up.size(), 1u);
	skbuff *m = handed_up[0];
	EXPECT_EQ(m->len, 48u + 64u * 1100u);
	EXPECT_EQ(u32(m->data[44]) << 8 | m->data[45], 0u) << "UDP length";
	EXPECT_EQ(u32(m->data[4]) << 8 | m->data[5], 0u) << "IPv6 payload length";
}

} // namespace
