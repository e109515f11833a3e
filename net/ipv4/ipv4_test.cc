/*
 * The IPv4 receive path, options, ICMP and ARP over a fake Ethernet-like
 * device with 10.0.0.1/24 and a clock the test moves: the header checks
 * and their counters, option errors answered by a parameter problem with
 * the exact pointer, no errors about ICMP errors or later fragments, the
 * 548-byte quote limit, and the ARP entry of a neighbour walking through
 * its states with the packets it holds; reassembly of fragments in any
 * order, with duplicates, overlaps, gaps that time out, mixed ECN and an
 * oversized total, and the runs the fragment queue keeps. Most packets
 * come from ipv4_golden.py.
 */
#include "inet_test_fixture.h"

#include <norva/dst_metadata.h>
#include <norva/fib.h>
#include <norva/inet_frag.h>
#include <norva/inetdevice.h>
#include <norva/ip.h>
#include <norva/neighbour.h>
#include <norva/route.h>

#include <asm/checksum.h>
#include <asm/host_rcu.h>
#include <asm/host_sched.h>

#include <algorithm>
#include <cstring>

#include "devinet_internal.h"
#include "ipv4_golden.h"
#include "ipv4_internal.h"
#include "igmp_internal.h"

namespace
{

int delivered_253;
int count_253(skbuff *skb)
{
	delivered_253++;
	skb_free_now(skb);
	return 0;
}
constexpr inet_upper_protocol test_protocol = {count_253, nullptr, 0, 0};

/* Timers of a second or more fire up to an eighth late (the wheel's coarser levels). */
constexpr unsigned long SLACK = HZ / 5;

constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0xaa, 0, 0, 0, 2};

struct Ipv4 : InetWorld {
	net_device *dev = nullptr;

	static void SetUpTestSuite()
	{
		InetWorld::SetUpTestSuite();
		static bool started;
		if (started)
			return;
		started = true;
		ASSERT_EQ(inet_add_protocol(&test_protocol, 253), 0);
	}
	/* One device for the whole suite: its routes and entries are released after grace
	 * periods that the hosted unregistration would wait for. */
	static net_device *shared;
	void SetUp() override
	{
		InetWorld::SetUp();
		delivered_253 = 0;
		if (!shared) {
			shared = fake_device("ip0", 1, 100);
			up(shared);
			inet_test_address(shared, cpu_to_be32(0x0a000001));
			/* A second device on its own subnet, 10.7.0.1/24. */
			other = fake_device("ip1", 1, 100);
			up(other);
			inet_test_address(other, cpu_to_be32(0x0a070001));
		}
		dev = shared;
		priv(dev)->sent = &sent;
		priv(other)->sent = &sent;
	}
	static net_device *other;
	static u64 counter(ip_counter c) { return ipv4_net(&init_net)->ip_mib[c]; }
	/* Hands one received datagram to the IPv4 receive path as ip0 would. */
	void receive(const unsigned char *data, u32 len)
	{
		skbuff *skb = __alloc_skb(len + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		std::memcpy(skb_put(skb, len), data, len);
		skb->dev = dev;
		skb->protocol = cpu_to_be16(ETH_P_IP);
		skb->pkt_type = SKB_PKT_HOST;
		local_bh_disable();
		(void)ip_receive(skb, dev, nullptr, dev);
		local_bh_enable();
		run_softirqs();
	}
	/* A neighbour's address (the peer's by default) resolved for good, so that packets to it
	 * leave at once. */
	void peer_known(u32 addr = 0x0a000002)
	{
		inet_test_neighbour(dev, cpu_to_be32(addr), PEER_MAC);
	}
	/* The IPv4 frames sent so far (their IPv4 header on). */
	std::vector<const u8 *> ip_frames() const
	{
		std::vector<const u8 *> v;
		for (skbuff *skb : sent)
			if (skb->len > ETH_HLEN && skb->data[12] == 0x08 && skb->data[13] == 0x00)
				v.push_back(skb->data + ETH_HLEN);
		return v;
	}
	std::vector<const u8 *> arp_frames() const
	{
		std::vector<const u8 *> v;
		for (skbuff *skb : sent)
			if (skb->len > ETH_HLEN && skb->data[12] == 0x08 && skb->data[13] == 0x06)
				v.push_back(skb->data);
		return v;
	}
	static void pass(unsigned long ticks)
	{
		for (unsigned long i = 0; i < ticks; i++) {
			jiffies = jiffies + 1;
			host_timers_run();
		}
		run_softirqs();
	}
};

net_device *Ipv4::shared;
net_device *Ipv4::other;

TEST_F(Ipv4, HeaderChecksCountWhatTheyDrop)
{
	struct {
		const char *name;
		const unsigned char *data;
		u32 len;
		ip_counter counter;
		bool also_csum;
	} cases[] = {
	    {"bad version", golden_bad_version, sizeof(golden_bad_version), IPSTAT_INHDRERRORS,
	     false},
	    {"IHL 4", golden_ihl_4, sizeof(golden_ihl_4), IPSTAT_INHDRERRORS, false},
	    {"checksum", golden_bad_checksum, sizeof(golden_bad_checksum), IPSTAT_INHDRERRORS,
	     true},
	    {"total length", golden_total_beyond_buffer, sizeof(golden_total_beyond_buffer),
	     IPSTAT_INTRUNCATEDPKTS, false},
	};
	for (auto &c : cases) {
		u64 before = counter(c.counter), csum = counter(IPSTAT_INCSUMERRORS);
		u64 received = counter(IPSTAT_INRECEIVES);
		receive(c.data, c.len);
		EXPECT_EQ(counter(c.counter), before + 1) << c.name;
		EXPECT_EQ(counter(IPSTAT_INCSUMERRORS), csum + (c.also_csum ? 1 : 0)) << c.name;
		EXPECT_EQ(counter(IPSTAT_INRECEIVES), received + 1) << c.name;
		EXPECT_EQ(delivered_253, 0) << c.name;
	}
	u64 delivers = counter(IPSTAT_INDELIVERS);
	receive(golden_good, sizeof(golden_good));
	EXPECT_EQ(delivered_253, 1);
	EXPECT_EQ(counter(IPSTAT_INDELIVERS), delivers + 1);
}

TEST_F(Ipv4, OptionErrorsDrawAParameterProblemAtTheBadByte)
{
	peer_known();
	struct {
		const char *name;
		const unsigned char *data;
		u32 len;
		u8 pointer;
	} cases[] = {
	    {"record-route pointer 3", golden_rr_pointer_3, sizeof(golden_rr_pointer_3), 22},
	    {"timestamp overflow 15", golden_ts_overflow_15, sizeof(golden_ts_overflow_15), 23},
	};
	for (auto &c : cases) {
		size_t before = ip_frames().size();
		u64 hdr = counter(IPSTAT_INHDRERRORS);
		receive(c.data, c.len);
		auto frames = ip_frames();
		ASSERT_EQ(frames.size(), before + 1) << c.name;
		const u8 *h = frames.back();
		const u8 *icmp = h + (h[0] & 15) * 4;
		EXPECT_EQ(h[9], IPPROTO_ICMP) << c.name;
		EXPECT_EQ(icmp[0], ICMP_PARAMETERPROB) << c.name;
		EXPECT_EQ(icmp[4], c.pointer) << c.name;
		EXPECT_EQ(std::memcmp(icmp + 8, c.data, 20), 0)
		    << "the offender quoted: " << c.name;
		EXPECT_EQ(counter(IPSTAT_INHDRERRORS), hdr + 1) << c.name;
		EXPECT_EQ(delivered_253, 0) << c.name;
	}
	/* A source route through this host to a further hop: not forwarded, not delivered. */
	receive(golden_lsrr_further_hop, sizeof(golden_lsrr_further_hop));
	EXPECT_EQ(delivered_253, 0);
}

TEST_F(Ipv4, NoErrorAboutAnErrorOrALaterFragment)
{
	peer_known();
	receive(golden_icmp_error_bad_rr, sizeof(golden_icmp_error_bad_rr));
	receive(golden_fragment_bad_rr, sizeof(golden_fragment_bad_rr));
	EXPECT_TRUE(ip_frames().empty());
	/* The same option on an echo request is answered. */
	receive(golden_echo_bad_rr, sizeof(golden_echo_bad_rr));
	ASSERT_EQ(ip_frames().size(), 1u);
	/* A protocol nobody takes: unreachable, quoting 548 of the 1020 bytes. */
	receive(golden_unknown_protocol_1000, sizeof(golden_unknown_protocol_1000));
	auto frames = ip_frames();
	ASSERT_EQ(frames.size(), 2u);
	const u8 *h = frames.back();
	EXPECT_EQ((u32(h[2]) << 8 | h[3]), 576u);
	const u8 *icmp = h + 20;
	EXPECT_EQ(icmp[0], ICMP_DEST_UNREACH);
	EXPECT_EQ(icmp[1], ICMP_PROT_UNREACH);
	EXPECT_EQ(std::memcmp(icmp + 8, golden_unknown_protocol_1000, 548), 0);
	EXPECT_EQ(u16(~csum_fold_partial(__csum_partial(icmp, 556, 0))), 0u);
}

/* Sends one datagram of protocol 253 (len bytes) to 10.0.0.d through a raw kernel socket. */
int send_to(socket *s, u8 d, unsigned flags = 0, size_t len = 16)
{
	sockaddr_inet to = {};
	to.family = SOCK_FAMILY_INET;
	to.addr = cpu_to_be32(0x0a000000u | d);
	u8 data[16] = {};
	kvec v = {data, len};
	sock_message m = {};
	m.name = &to;
	m.name_len = sizeof(to);
	m.flags = flags;
	return kernel_sendmsg(s, &m, &v, 1, len);
}

/* An ARP packet of operation op from sender (at PEER_MAC) about target, as dev receives it. */
skbuff *arp_packet(net_device *dev, u8 op, u32 sender, u32 target)
{
	skbuff *skb = __alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	u8 *p = static_cast<u8 *>(skb_put(skb, 28));
	const u8 head[8] = {0, 1, 0x08, 0, 6, 4, 0, op};
	std::memcpy(p, head, 8);
	std::memcpy(p + 8, PEER_MAC, 6);
	be32 sip = cpu_to_be32(sender), tip = cpu_to_be32(target);
	std::memcpy(p + 14, &sip, 4);
	if (op == 2 && sender == target)
		std::memcpy(p + 18, PEER_MAC, 6);
	else if (op == 2)
		std::memcpy(p + 18, dev->dev_addr, 6);
	else
		std::memset(p + 18, 0, 6);
	std::memcpy(p + 24, &tip, 4);
	skb_reset_network_header(skb);
	skb->dev = dev;
	skb->pkt_type = SKB_PKT_HOST;
	skb->protocol = cpu_to_be16(ETH_P_ARP);
	return skb;
}

skbuff *arp_reply(net_device *dev, u32 sender)
{
	return arp_packet(dev, 2, sender, 0x0a000001);
}

void receive_arp(skbuff *skb)
{
	local_bh_disable();
	(void)arp_receive(skb, skb->dev, nullptr, skb->dev);
	local_bh_enable();
}

/* A group's link-layer address: the low 23 bits behind 01:00:5e on Ethernet; a device type
 * without a mapping gets its broadcast address for a neighbour entry, nothing for a filter. */
TEST_F(Ipv4, ArpMulticastMapping)
{
	u8 buf[MAX_ADDR_LEN] = {};
	const u8 want[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
	for (u32 group : {0xe0010203u, 0xef810203u}) {
		ASSERT_EQ(arp_multicast_map(cpu_to_be32(group), buf, dev, 0), 0);
		EXPECT_EQ(std::memcmp(buf, want, 6), 0) << std::hex << group;
	}
	u16 type = dev->type;
	dev->type = ARPHRD_CAN;
	EXPECT_EQ(arp_multicast_map(cpu_to_be32(0xe0010203u), buf, dev, 0), -EINVAL);
	EXPECT_EQ(arp_multicast_map(cpu_to_be32(0xe0010203u), buf, dev, 1), 0);
	EXPECT_EQ(std::memcmp(buf, dev->broadcast, dev->addr_len), 0);
	dev->type = type;
}

TEST_F(Ipv4, ArpEntryWalksItsStates)
{
	socket *s = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_RAW, 253, &s), 0);
	be32 key = cpu_to_be32(0x0a000003);
	/* Incomplete: the packet waits, a broadcast request goes out at once. */
	EXPECT_EQ(send_to(s, 3), 16);
	run_softirqs();
	neighbour *n = neigh_find_entry(&arp_table, &key, dev);
	ASSERT_FALSE(is_error_or_null(n));
	neigh_release(n);
	EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
	EXPECT_TRUE(ip_frames().empty());
	ASSERT_EQ(arp_frames().size(), 1u) << "the first request waits for no timer";
	const u8 *req = arp_frames()[0];
	EXPECT_EQ(std::memcmp(req, dev->broadcast, 6), 0);
	EXPECT_EQ(req[ETH_HLEN + 7], 1) << "a request";
	EXPECT_EQ(std::memcmp(req + ETH_HLEN + 24, &key, 4), 0) << "for the neighbour";
	/* The reply: reachable, the held packet leaves with the learnt address. */
	receive_arp(arp_reply(dev, 0x0a000003));
	run_softirqs();
	EXPECT_EQ(n->nud_state, NUD_REACHABLE);
	ASSERT_EQ(ip_frames().size(), 1u);
	EXPECT_EQ(std::memcmp(sent.back()->data, PEER_MAC, 6), 0);
	/* Unconfirmed past the reachable time (30 s, randomised up to one and a half). */
	pass(46 * HZ);
	EXPECT_EQ(n->nud_state, NUD_STALE);
	/* Used while stale: delay, then probe by unicast three times, then failed. */
	size_t requests = arp_frames().size();
	EXPECT_EQ(send_to(s, 3), 16);
	EXPECT_EQ(n->nud_state, NUD_DELAY);
	EXPECT_EQ(ip_frames().size(), 2u) << "a stale address is used meanwhile";
	pass(5 * HZ + SLACK);
	EXPECT_EQ(n->nud_state, NUD_PROBE);
	for (int i = 0; i < 4 && n->nud_state == NUD_PROBE; i++)
		pass(HZ + SLACK);
	EXPECT_EQ(n->nud_state, NUD_FAILED);
	auto probes = arp_frames();
	ASSERT_EQ(probes.size(), requests + 3);
	EXPECT_EQ(std::memcmp(probes.back(), PEER_MAC, 6), 0) << "probes are unicast";

	/* A neighbour that never answers: three broadcasts, then its packet is dropped. */
	EXPECT_EQ(send_to(s, 4), 16);
	for (int i = 0; i < 6; i++)
		pass(HZ + SLACK);
	be32 key4 = cpu_to_be32(0x0a000004);
	neighbour *m = neigh_find_entry(&arp_table, &key4, dev);
	ASSERT_FALSE(is_error_or_null(m));
	EXPECT_EQ(m->nud_state, NUD_FAILED);
	EXPECT_TRUE(skb_queue_empty(&m->arp_queue));
	neigh_release(m);
	EXPECT_EQ(arp_frames().size(), requests + 3 + 3);
	EXPECT_EQ(ip_frames().size(), 2u);
	sock_release(s);
}

/* A send with the confirm flag (its sender saw the peer answer) confirms the neighbour: an entry
 * in its delay goes back to reachable without a probe. A probe of length 0 with the flag
 * confirms through the route and sends nothing. */
TEST_F(Ipv4, ConfirmFlagConfirmsTheNeighbour)
{
	socket *s = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_RAW, 253, &s), 0);
	be32 key = cpu_to_be32(0x0a000005);
	EXPECT_EQ(send_to(s, 5), 16);
	run_softirqs();
	pass(HZ + SLACK);
	receive_arp(arp_reply(dev, 0x0a000005));
	run_softirqs();
	neighbour *n = neigh_find_entry(&arp_table, &key, dev);
	ASSERT_FALSE(is_error_or_null(n));
	neigh_release(n);
	ASSERT_EQ(n->nud_state, NUD_REACHABLE);
	struct {
		unsigned flags;
		size_t len;
		size_t frames;
	} cases[] = {
	    {SOCK_MSG_CONFIRM, 16, 1},
	    {SOCK_MSG_CONFIRM | SOCK_MSG_PROBE, 0, 0},
	};
	for (const auto &c : cases) {
		pass(46 * HZ);
		ASSERT_EQ(n->nud_state, NUD_STALE);
		size_t requests = arp_frames().size();
		/* Used while stale: delay. The confirmation comes within the delay. */
		EXPECT_EQ(send_to(s, 5), 16);
		EXPECT_EQ(n->nud_state, NUD_DELAY) << c.flags;
		pass(2 * HZ);
		size_t frames = ip_frames().size();
		EXPECT_EQ(send_to(s, 5, c.flags, c.len), int(c.len));
		EXPECT_EQ(ip_frames().size(), frames + c.frames) << c.flags;
		/* The delay ends in reachable, since the confirmation is recent: no probe. The
		 * timer wheel may run the delay's end up to half a second late. */
		pass(4 * HZ);
		EXPECT_EQ(n->nud_state, NUD_REACHABLE) << c.flags;
		EXPECT_EQ(arp_frames().size(), requests) << "no probe: " << c.flags;
	}
	sock_release(s);
}

} // namespace

namespace
{

TEST_F(Ipv4, EchoIdentifiersConflictUnlessBothReuse)
{
	ipv4_net_state *ns = ipv4_net(&init_net);
	ns->ping_group_range[0] = 0;
	ns->ping_group_range[1] = 0x7fffffff;
	socket *a = nullptr, *b = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_DGRAM, 1, &a), 0);
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_DGRAM, 1, &b), 0);
	sockaddr_inet at = {};
	at.family = SOCK_FAMILY_INET;
	at.port = cpu_to_be16(7);
	sock_address addr = {};
	memcpy(&addr, &at, sizeof(at));
	EXPECT_EQ(kernel_bind(a, &addr, sizeof(at)), 0);
	EXPECT_EQ(kernel_bind(b, &addr, sizeof(at)), -EADDRINUSE);
	sock_release(a);
	sock_release(b);
	ns->ping_group_range[0] = 1;
	ns->ping_group_range[1] = 0;
}

} // namespace

namespace
{

/* One fragment of a datagram of protocol 253 from 10.0.0.2: payload bytes [off, off + len) of a
 * pattern, MF as given. */
std::vector<u8> fragment(u16 id, u32 off, u32 len, bool more, u8 tos = 0, bool df = false)
{
	std::vector<u8> f(20 + len);
	auto *h = reinterpret_cast<ipv4_header *>(f.data());
	h->version_ihl = 0x45;
	h->tos = tos;
	h->tot_len = cpu_to_be16(u16(20 + len));
	h->id = cpu_to_be16(id);
	h->frag_off = cpu_to_be16(u16(off / 8 | (more ? IPV4_MF : 0) | (df ? IPV4_DF : 0)));
	h->ttl = 64;
	h->protocol = 253;
	h->saddr = cpu_to_be32(0x0a000002);
	h->daddr = cpu_to_be32(0x0a000001);
	for (u32 i = 0; i < len; i++)
		f[20 + i] = u8((off + i) * 7 + (off + i) / 256);
	ip_send_check(h);
	return f;
}

/* What protocol 253 was handed last: its header and payload. */
std::vector<u8> last_datagram;
int keep_253(skbuff *skb)
{
	delivered_253++;
	u32 ihl = u32(skb->data - skb_network_header(skb));
	/* The payload may be chained behind the header: read it through the buffer. */
	last_datagram.resize(ihl + skb->len);
	std::memcpy(last_datagram.data(), skb_network_header(skb), ihl);
	EXPECT_EQ(skb_copy_bits(skb, 0, last_datagram.data() + ihl, skb->len), 0);
	skb_free_now(skb);
	return 0;
}
constexpr inet_upper_protocol keep_protocol = {keep_253, nullptr, 0, 0};

struct Reasm : Ipv4 {
	void SetUp() override
	{
		Ipv4::SetUp();
		last_datagram.clear();
		ASSERT_EQ(inet_del_protocol(&test_protocol, 253), 0);
		ASSERT_EQ(inet_add_protocol(&keep_protocol, 253), 0);
	}
	void TearDown() override
	{
		ASSERT_EQ(inet_del_protocol(&keep_protocol, 253), 0);
		ASSERT_EQ(inet_add_protocol(&test_protocol, 253), 0);
		Ipv4::TearDown();
	}
	void send(const std::vector<u8> &f) { receive(f.data(), u32(f.size())); }
	/* The delivered datagram is the pattern's first n bytes behind one fresh header. */
	void expect_whole(u32 n, const char *name)
	{
		ASSERT_EQ(last_datagram.size(), 20 + n) << name;
		auto *h = reinterpret_cast<const ipv4_header *>(last_datagram.data());
		EXPECT_EQ(be16_to_cpu(h->tot_len), 20 + n) << name;
		EXPECT_EQ(h->frag_off, be16{}) << name;
		EXPECT_EQ(ip_header_checksum(h, 5), 0) << name;
		auto whole = fragment(0, 0, n, false);
		EXPECT_EQ(std::memcmp(last_datagram.data() + 20, whole.data() + 20, n), 0) << name;
	}
};

TEST_F(Reasm, FragmentsJoinInAnyOrder)
{
	struct piece {
		u32 off, len;
		bool more;
	};
	/* 64 payload bytes as 24 + 24 + 16. */
	const piece a = {0, 24, true}, b = {24, 24, true}, c = {48, 16, false};
	struct {
		const char *name;
		std::vector<piece> order;
		int delivered;
	} cases[] = {
	    {"in order", {a, b, c}, 1},
	    {"reversed", {c, b, a}, 1},
	    {"middle last", {a, c, b}, 1},
	    {"a duplicate is dropped, the queue kept", {a, b, b, c}, 1},
	    {"a piece inside another is a duplicate", {a, {8, 8, true}, b, c}, 1},
	};
	u16 id = 0x100;
	for (auto &cs : cases) {
		delivered_253 = 0;
		last_datagram.clear();
		u64 oks = counter(IPSTAT_REASMOKS), fails = counter(IPSTAT_REASMFAILS);
		for (const piece &p : cs.order)
			send(fragment(id, p.off, p.len, p.more));
		id++;
		EXPECT_EQ(delivered_253, cs.delivered) << cs.name;
		EXPECT_EQ(counter(IPSTAT_REASMOKS), oks + 1) << cs.name;
		EXPECT_EQ(counter(IPSTAT_REASMFAILS), fails) << cs.name;
		expect_whole(64, cs.name);
	}
	EXPECT_EQ(frag_dir_queue_count(ipv4_net(&init_net)->fqdir), 0u);
	EXPECT_EQ(atomic_read(&ipv4_net(&init_net)->fqdir->mem), 0) << "all memory given back";
}

TEST_F(Reasm, BadQueuesAreDropped)
{
	struct {
		const char *name;
		std::vector<std::vector<u8>> pieces;
		ip_counter extra;
	} cases[] = {
	    {"overlap",
	     {fragment(0x200, 0, 24, true), fragment(0x200, 16, 24, true)},
	     IPSTAT_REASMOVERLAPS},
	    {"last below what arrived",
	     {fragment(0x201, 24, 24, true), fragment(0x201, 8, 8, false)},
	     IPSTAT_REASMFAILS},
	    {"a second last with another end",
	     {fragment(0x202, 24, 24, false), fragment(0x202, 24, 32, false)},
	     IPSTAT_REASMFAILS},
	    {"not-ECT mixed with CE",
	     {fragment(0x203, 0, 24, true, 0), fragment(0x203, 24, 8, false, 3)},
	     IPSTAT_REASMFAILS},
	};
	for (auto &cs : cases) {
		delivered_253 = 0;
		u64 fails = counter(IPSTAT_REASMFAILS), extra = counter(cs.extra);
		for (auto &p : cs.pieces)
			send(p);
		EXPECT_EQ(delivered_253, 0) << cs.name;
		EXPECT_GE(counter(IPSTAT_REASMFAILS), fails + 1) << cs.name;
		EXPECT_GE(counter(cs.extra), extra + 1) << cs.name;
	}
	EXPECT_EQ(frag_dir_queue_count(ipv4_net(&init_net)->fqdir), 0u);
	/* CE with ECT gives CE; DF on every piece gives DF on the whole. */
	send(fragment(0x204, 0, 24, true, 2, true));
	send(fragment(0x204, 24, 8, false, 3, true));
	ASSERT_EQ(delivered_253, 1);
	auto *h = reinterpret_cast<const ipv4_header *>(last_datagram.data());
	EXPECT_EQ(h->tos & 3, 3);
	EXPECT_EQ(h->frag_off, cpu_to_be16(IPV4_DF));
}

TEST_F(Reasm, AGapTimesOutWithTimeExceeded)
{
	peer_known();
	size_t frames = ip_frames().size();
	u64 timeouts = counter(IPSTAT_REASMTIMEOUT);
	auto first = fragment(0x300, 0, 24, true);
	send(first);
	send(fragment(0x300, 48, 16, false));
	/* No first piece: it times out without a message. */
	send(fragment(0x301, 24, 24, true));
	/* 30 s, and the slack of the wheel's coarser levels (up to an eighth). */
	pass(34 * HZ);
	EXPECT_EQ(delivered_253, 0);
	EXPECT_EQ(counter(IPSTAT_REASMTIMEOUT), timeouts + 2);
	auto out = ip_frames();
	ASSERT_EQ(out.size(), frames + 1) << "one message, about the queue with its first piece";
	const u8 *icmp = out.back() + 20;
	EXPECT_EQ(icmp[0], ICMP_TIME_EXCEEDED);
	EXPECT_EQ(icmp[1], 1);
	EXPECT_EQ(std::memcmp(icmp + 8, first.data(), 28), 0) << "the first piece quoted";
	EXPECT_EQ(frag_dir_queue_count(ipv4_net(&init_net)->fqdir), 0u);
	EXPECT_EQ(atomic_read(&ipv4_net(&init_net)->fqdir->mem), 0);
}

TEST_F(Reasm, TotalOf65536IsRefused)
{
	/* 65516 payload bytes behind a 20-byte header: one byte too many. */
	u64 fails = counter(IPSTAT_REASMFAILS);
	for (u32 off = 0; off < 65512; off += 1480) {
		u32 len = off + 1480 <= 65512 ? 1480 : 65512 - off;
		send(fragment(0x400, off, len, true));
	}
	send(fragment(0x400, 65512, 4, false));
	EXPECT_EQ(delivered_253, 0);
	EXPECT_EQ(counter(IPSTAT_REASMFAILS), fails + 1);
	/* 65515 bytes fit. */
	for (u32 off = 0; off < 65512; off += 1480) {
		u32 len = off + 1480 <= 65512 ? 1480 : 65512 - off;
		send(fragment(0x401, off, len, true));
	}
	send(fragment(0x401, 65512, 3, false));
	EXPECT_EQ(delivered_253, 1);
	expect_whole(65515, "65535 in all");
}

/* The runs of one queue, straight on the engine. */
TEST(FragmentQueue, RunsAppendSplitAndRefuse)
{
	frag_namespace_dir dir = {};
	frag_queue q = {};
	q.rb_fragments = RB_ROOT;
	q.fqdir = &dir;
	auto piece = [](u32 len) {
		skbuff *skb = __alloc_skb(len, GFP_KERNEL);
		(void)skb_put(skb, len);
		return skb;
	};
	skbuff *a = piece(1480), *b = piece(1480), *c = piece(1480);
	EXPECT_EQ(frag_queue_insert(&q, a, 0, 1480), FRAG_INSERT_OK);
	EXPECT_EQ(frag_queue_insert(&q, b, 1480, 2960), FRAG_INSERT_OK);
	EXPECT_EQ(q.last_run_head, a) << "appended to the same run";
	EXPECT_EQ(frag_cb(a)->frag_run_len, 2960);
	skbuff *d = piece(1480);
	EXPECT_EQ(frag_queue_insert(&q, d, 4440, 5920), FRAG_INSERT_OK);
	EXPECT_EQ(q.last_run_head, d) << "a gap starts a new run";
	EXPECT_EQ(frag_queue_insert(&q, c, 2960, 4440), FRAG_INSERT_OK)
	    << "fills the gap as a run of its own";
	struct {
		int off, end, result;
	} refused[] = {
	    {1000, 1480, FRAG_INSERT_DUP},     {1000, 2000, FRAG_INSERT_DUP},
	    {2900, 3000, FRAG_INSERT_OVERLAP}, {5000, 6000, FRAG_INSERT_OVERLAP},
	    {4440, 5920, FRAG_INSERT_DUP},     {2000, 4000, FRAG_INSERT_OVERLAP},
	};
	for (auto &r : refused) {
		skbuff *x = piece(u32(r.end - r.off));
		EXPECT_EQ(frag_queue_insert(&q, x, r.off, r.end), r.result)
		    << r.off << "-" << r.end;
		skb_free_now(x);
	}
	/* The runs in offset order: [0, 2960), [2960, 4440), [4440, 5920). */
	std::vector<int> runs;
	for (rbtree_node *n = rb_first(&q.rb_fragments); n; n = rb_next(n))
		runs.push_back(rb_entry(n, frag_skb_cb, node)->offset);
	EXPECT_EQ(runs, (std::vector<int>{0, 2960, 4440}));
	frag_queue_flush(&q, DROP_NOT_SPECIFIED);
	EXPECT_TRUE(RB_EMPTY_ROOT(&q.rb_fragments));
}

/* The join of a queue straight on the engine: the chain behind the head and its checksum. */
struct FragmentJoin : testing::Test {
	frag_namespace_dir dir = {};
	frag_queue q = {};
	void SetUp() override
	{
		q.rb_fragments = RB_ROOT;
		q.fqdir = &dir;
	}
	static u8 at(u32 i) { return u8(i * 13 + i / 251); }
	/* A piece of [off, off + len) with room to spare, its data after a 20-byte header. */
	skbuff *piece(u32 off, u32 len, u8 mode, u32 csum, u32 spare = 0)
	{
		skbuff *skb = __alloc_skb(20 + len + spare, GFP_KERNEL);
		skb_reset_network_header(skb);
		std::memset(skb_put(skb, 20), 0x45, 20);
		for (u32 i = 0; i < len; i++)
			*static_cast<u8 *>(skb_put(skb, 1)) = at(off + i);
		(void)skb_pull(skb, 20);
		skb->ip_summed = mode;
		skb->csum = csum;
		return skb;
	}
	void insert(skbuff *skb, u32 off)
	{
		ASSERT_EQ(frag_queue_insert(&q, skb, int(off), int(off + skb->len)),
			  FRAG_INSERT_OK);
		frag_dir_charge(&dir, int(skb->truesize));
	}
	/* The datagram behind the header holds the pattern's first n bytes. */
	static void expect_bytes(const skbuff *skb, u32 n)
	{
		ASSERT_EQ(skb->len, 20 + n);
		std::vector<u8> got(n);
		ASSERT_EQ(skb_copy_bits(skb, 20, got.data(), n), 0);
		for (u32 i = 0; i < n; i++)
			ASSERT_EQ(got[i], at(i)) << "byte " << i;
	}
	static std::vector<u32> chain_lengths(const skbuff *skb)
	{
		std::vector<u32> v;
		for (skbuff *l = skb_shinfo(skb)->frag_list; l; l = l->next)
			v.push_back(l->len);
		return v;
	}
};

TEST_F(FragmentJoin, TheCompletingPieceBecomesTheHeadWithTheRestChained)
{
	/* Two runs, [0, 2960) and [4440, 5920), then the gap filled last by c. */
	skbuff *a = piece(0, 1480, SKB_CSUM_COMPLETE, 1),
	       *b = piece(1480, 1480, SKB_CSUM_COMPLETE, 2),
	       *d = piece(4440, 1480, SKB_CSUM_COMPLETE, 4),
	       *c = piece(2960, 1480, SKB_CSUM_COMPLETE, 8);
	insert(a, 0);
	insert(b, 1480);
	insert(d, 4440);
	insert(c, 2960);
	skbuff **chain = frag_reasm_prepare(&q, c, nullptr);
	ASSERT_NE(chain, nullptr);
	frag_reasm_finish(&q, c, chain, false);
	EXPECT_EQ(skb_headlen(c), 20u + 1480) << "c's descriptor carries a's data";
	EXPECT_EQ(c->data, skb_network_header(c));
	EXPECT_EQ(chain_lengths(c), (std::vector<u32>{1480, 1480, 1480}));
	EXPECT_EQ(skb_shinfo(c)->frag_list->next->next->next, nullptr);
	expect_bytes(c, 5920);
	EXPECT_EQ(c->ip_summed, SKB_CSUM_COMPLETE);
	EXPECT_EQ(c->csum, 15u) << "every piece's sum added";
	EXPECT_TRUE(RB_EMPTY_ROOT(&q.rb_fragments));
	EXPECT_EQ(q.truesize, 0u);
	EXPECT_EQ(atomic_read(&dir.mem), 0) << "the queue's charge given back";
	skb_free_now(c);
}

TEST_F(FragmentJoin, ChecksumAndCoalescing)
{
	struct {
		const char *name;
		u8 second_mode;
		bool coalesce;
		u8 mode;
		std::vector<u32> chain;
	} cases[] = {
	    {"modes alike, chained", SKB_CSUM_UNNECESSARY, false, SKB_CSUM_UNNECESSARY, {64, 64}},
	    {"one piece unverified: none", SKB_CSUM_NONE, false, SKB_CSUM_NONE, {64, 64}},
	    {"copied into the head's room", SKB_CSUM_UNNECESSARY, true, SKB_CSUM_UNNECESSARY, {}},
	};
	for (auto &cs : cases) {
		SetUp();
		/* The completing piece is the last one, appended to the head's run. */
		skbuff *a = piece(0, 64, SKB_CSUM_UNNECESSARY, 0, 256);
		skbuff *b = piece(64, 64, cs.second_mode, 0);
		skbuff *c = piece(128, 64, SKB_CSUM_UNNECESSARY, 0);
		insert(a, 0);
		insert(b, 64);
		skbuff *parent = q.fragments_tail;
		insert(c, 128);
		skbuff **chain = frag_reasm_prepare(&q, c, parent);
		ASSERT_NE(chain, nullptr) << cs.name;
		frag_reasm_finish(&q, c, chain, cs.coalesce);
		EXPECT_EQ(c->ip_summed, cs.mode) << cs.name;
		EXPECT_EQ(chain_lengths(c), cs.chain) << cs.name;
		EXPECT_EQ(skb_headlen(c), 20 + 192 - 64 * u32(cs.chain.size())) << cs.name;
		expect_bytes(c, 192);
		EXPECT_EQ(atomic_read(&dir.mem), 0) << cs.name;
		skb_free_now(c);
	}
}

TEST_F(FragmentJoin, AHeadAlreadyChainedHandsItsChainToAnEmptyDescriptor)
{
	/* The first piece is 1000 linear bytes and 480 chained behind them. */
	skbuff *a = piece(0, 1000, SKB_CSUM_NONE, 0);
	skbuff *tail = __alloc_skb(480, GFP_KERNEL);
	for (u32 i = 0; i < 480; i++)
		*static_cast<u8 *>(skb_put(tail, 1)) = at(1000 + i);
	skb_shinfo(a)->frag_list = tail;
	a->len += 480;
	a->data_len = 480;
	a->truesize += tail->truesize;
	skbuff *b = piece(1480, 520, SKB_CSUM_NONE, 0);
	insert(a, 0);
	insert(b, 1480);
	skbuff *parent = a;
	skbuff **chain = frag_reasm_prepare(&q, b, parent);
	ASSERT_NE(chain, nullptr);
	frag_reasm_finish(&q, b, chain, true);
	skbuff *rest = skb_shinfo(b)->frag_list;
	ASSERT_NE(rest, nullptr);
	EXPECT_EQ(skb_headlen(rest), 0u) << "an empty descriptor";
	EXPECT_EQ(rest->len, 480u);
	EXPECT_EQ(skb_shinfo(rest)->frag_list, tail) << "holding the head's own chain";
	EXPECT_EQ(chain_lengths(b), (std::vector<u32>{480, 520}));
	expect_bytes(b, 2000);
	EXPECT_EQ(atomic_read(&dir.mem), 0);
	skb_free_now(b);
}

} // namespace

namespace
{

/* An ICMP "fragmentation needed" from 10.0.0.2 carrying mtu, quoting a datagram 10.0.0.1 -> to. */
std::vector<u8> frag_needed(u32 to, u16 mtu)
{
	std::vector<u8> p(20 + 8 + 28);
	auto *h = reinterpret_cast<ipv4_header *>(p.data());
	h->version_ihl = 0x45;
	h->tot_len = cpu_to_be16(u16(p.size()));
	h->ttl = 64;
	h->protocol = IPPROTO_ICMP;
	h->saddr = cpu_to_be32(0x0a000002);
	h->daddr = cpu_to_be32(0x0a000001);
	ip_send_check(h);
	auto *icmp = reinterpret_cast<icmp_header *>(p.data() + 20);
	icmp->type = ICMP_DEST_UNREACH;
	icmp->code = ICMP_FRAG_NEEDED;
	icmp->un.frag.mtu = cpu_to_be16(mtu);
	auto *q = reinterpret_cast<ipv4_header *>(p.data() + 28);
	q->version_ihl = 0x45;
	q->tot_len = cpu_to_be16(1500);
	q->ttl = 64;
	q->protocol = 253;
	q->saddr = cpu_to_be32(0x0a000001);
	q->daddr = cpu_to_be32(to);
	ip_send_check(q);
	icmp->checksum = ip_compute_csum(icmp, u32(p.size() - 20));
	return p;
}

u32 route_mtu(u32 to, bool *locked)
{
	ipv4_flow_key key = {};
	key.daddr = cpu_to_be32(to);
	rtable *rt = ip_route_output_flow(&init_net, &key);
	if (is_error_ptr(rt))
		return 0;
	u32 mtu = dst_mtu(&rt->d);
	*locked = rt->mtu_locked;
	dst_release(&rt->d);
	return mtu;
}

/* A train of three UDP segments of 1400 bytes (the last 200) towards a path whose learnt MTU is
 * 1000: cut into its segments, and each that does not fit fragmented: five frames, none above
 * 1000 bytes, carrying the three datagrams' 3024 bytes. */
TEST_F(Ipv4, TrainAboveThePathMtuIsCutThenFragmented)
{
	peer_known();
	peer_known(0x0a00000c);
	auto icmp = frag_needed(0x0a00000c, 1000);
	receive(icmp.data(), u32(icmp.size()));
	ipv4_flow_key key = {};
	key.daddr = cpu_to_be32(0x0a00000c);
	rtable *rt = ip_route_output_flow(&init_net, &key);
	ASSERT_FALSE(is_error_ptr(rt));
	ASSERT_EQ(dst_mtu(&rt->d), 1000u);
	constexpr u32 PAYLOAD = 3000, MSS = 1400;
	skbuff *skb = __alloc_skb(64 + 28 + PAYLOAD, GFP_KERNEL);
	skb_reserve(skb, 64);
	auto *h = static_cast<ipv4_header *>(skb_put(skb, 28 + PAYLOAD));
	std::memset(h, 0, 28);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 20);
	h->version_ihl = 0x45;
	h->tot_len = cpu_to_be16(u16(28 + PAYLOAD));
	h->ttl = 64;
	h->protocol = IPPROTO_UDP;
	h->saddr = cpu_to_be32(0x0a000001);
	h->daddr = cpu_to_be32(0x0a00000c);
	ip_send_check(h);
	auto *u = reinterpret_cast<u8 *>(h) + 20;
	u[1] = 9;
	u[3] = 9;
	u[4] = u8((8 + PAYLOAD) >> 8);
	u[5] = u8(8 + PAYLOAD);
	u[7] = 1; /* a checksum wanted: each segment gets its own */
	for (u32 i = 0; i < PAYLOAD; i++)
		u[8 + i] = u8(i);
	skb_shinfo(skb)->gso_size = MSS;
	skb_shinfo(skb)->gso_segs = 3;
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->dev = rt->d.dev;
	skb_dst_set(skb, &rt->d);
	size_t from = ip_frames().size();
	local_bh_disable();
	EXPECT_EQ(ip_output_finish(&init_net, nullptr, skb), 0);
	local_bh_enable();
	run_softirqs();
	auto frames = ip_frames();
	std::vector<const u8 *> out;
	for (size_t i = from; i < frames.size(); i++)
		if (reinterpret_cast<const ipv4_header *>(frames[i])->daddr ==
		    cpu_to_be32(0x0a00000c))
			out.push_back(frames[i]);
	ASSERT_EQ(out.size(), 5u);
	u32 bytes = 0;
	for (const u8 *f : out) {
		auto *fh = reinterpret_cast<const ipv4_header *>(f);
		u32 len = be16_to_cpu(fh->tot_len);
		EXPECT_LE(len, 1000u);
		EXPECT_EQ(ip_header_checksum(fh, 5), 0);
		bytes += len - 20;
	}
	EXPECT_EQ(bytes, PAYLOAD + 3 * 8);
	/* The first frame starts the first datagram: its UDP length is one segment's. */
	EXPECT_EQ(be16_to_cpu(reinterpret_cast<const ipv4_header *>(out[0])->frag_off) & IPV4_MF,
		  IPV4_MF);
	EXPECT_EQ(u32(out[0][24]) << 8 | out[0][25], 8 + MSS);
}

/* A packet reassembled on the way through leaves in pieces no larger than its largest fragment,
 * though it fits the MTU; a packet made here is never steered by what its control block held. */
TEST_F(Ipv4, ReassembledPacketIsCutToItsLargestFragment)
{
	peer_known(0x0a00000e);
	constexpr u32 PAYLOAD = 1000;
	auto make = [&](u16 frag_max) {
		ipv4_flow_key key = {};
		key.daddr = cpu_to_be32(0x0a00000e);
		rtable *rt = ip_route_output_flow(&init_net, &key);
		EXPECT_FALSE(is_error_ptr(rt));
		skbuff *skb = __alloc_skb(64 + 20 + PAYLOAD, GFP_KERNEL);
		skb_reserve(skb, 64);
		auto *h = static_cast<ipv4_header *>(skb_put(skb, 20 + PAYLOAD));
		std::memset(h, 0, 20 + PAYLOAD);
		skb_reset_network_header(skb);
		skb_set_transport_header(skb, 20);
		h->version_ihl = 0x45;
		h->tot_len = cpu_to_be16(u16(20 + PAYLOAD));
		h->ttl = 64;
		h->protocol = 253;
		h->saddr = cpu_to_be32(0x0a000001);
		h->daddr = cpu_to_be32(0x0a00000e);
		ip_send_check(h);
		skb->protocol = cpu_to_be16(ETH_P_IP);
		skb->dev = rt->d.dev;
		skb_dst_set(skb, &rt->d);
		ipv4_cb(skb)->frag_max_size = frag_max;
		return skb;
	};
	auto sent = [&](size_t from) {
		std::vector<u32> lens;
		auto frames = ip_frames();
		for (size_t i = from; i < frames.size(); i++) {
			auto *fh = reinterpret_cast<const ipv4_header *>(frames[i]);
			if (fh->daddr == cpu_to_be32(0x0a00000e))
				lens.push_back(be16_to_cpu(fh->tot_len));
		}
		return lens;
	};
	/* A destination of its own: no path MTU learnt by another test. */
	size_t from = ip_frames().size();
	local_bh_disable();
	EXPECT_EQ(ip_output_finish(&init_net, nullptr, make(420)), 0);
	local_bh_enable();
	run_softirqs();
	/* 400 data bytes a piece (420 less the header, a multiple of 8): 400, 400, 200. */
	EXPECT_EQ(sent(from), (std::vector<u32>{420, 420, 220}));
	/* The same size left in the control block of a packet sent from here: one frame. */
	from = ip_frames().size();
	local_bh_disable();
	EXPECT_EQ(ip_local_send(&init_net, nullptr, make(420)), 0);
	local_bh_enable();
	run_softirqs();
	EXPECT_EQ(sent(from), (std::vector<u32>{20 + PAYLOAD}));
}

TEST_F(Ipv4, PathMtuIsLearntPerDestination)
{
	struct {
		const char *name;
		u32 to;
		u16 reported;
		u32 mtu;
		bool locked;
	} cases[] = {
	    {"below the route's MTU", 0x0a000005, 1400, 1400, false},
	    {"300 is raised to 552 and locked", 0x0a000006, 300, 552, true},
	    {"above the route's MTU is ignored", 0x0a000007, 9000, 1500, false},
	};
	for (auto &c : cases) {
		auto p = frag_needed(c.to, c.reported);
		receive(p.data(), u32(p.size()));
		bool locked = false;
		EXPECT_EQ(route_mtu(c.to, &locked), c.mtu) << c.name;
		EXPECT_EQ(locked, c.locked) << c.name;
	}
	bool locked;
	EXPECT_EQ(route_mtu(0x0a000008, &locked), 1500u) << "other destinations keep the MTU";
	/* A locked MTU is not lowered again. */
	auto p = frag_needed(0x0a000006, 400);
	receive(p.data(), u32(p.size()));
	EXPECT_EQ(route_mtu(0x0a000006, &locked), 552u);
	/* Learnt MTUs expire after 600 s. */
	pass(600 * HZ);
	EXPECT_EQ(route_mtu(0x0a000005, &locked), 1500u);
}

/* "ip_no_pmtu_disc" 3 believes a fragmentation-needed error only for a protocol that validates
 * what ICMP errors quote; 2 never. */
TEST_F(Ipv4, PathMtuFromErrorsByDiscoveryMode)
{
	ipv4_net_state *ns = ipv4_net(&init_net);
	int saved = ns->ip_no_pmtu_disc;
	static const inet_upper_protocol strict = {nullptr, nullptr, INET_PROTO_STRICT_ICMP, 0};
	struct {
		const char *name;
		int mode;
		bool strict;
		u32 to, mtu;
	} cases[] = {
	    {"mode 3, a protocol that validates", 3, true, 0x0a000031, 1300},
	    {"mode 3, one that does not", 3, false, 0x0a000032, 1500},
	    {"mode 2 never", 2, true, 0x0a000033, 1500},
	};
	for (auto &c : cases) {
		ns->ip_no_pmtu_disc = c.mode;
		/* A protocol number no other record holds: the error quotes 252. */
		if (c.strict)
			EXPECT_EQ(inet_add_protocol(&strict, 252), 0) << c.name;
		auto p = frag_needed(c.to, 1300);
		auto *q = reinterpret_cast<ipv4_header *>(p.data() + 28);
		q->protocol = 252;
		q->check = be16{};
		ip_send_check(q);
		auto *icmp = reinterpret_cast<icmp_header *>(p.data() + 20);
		icmp->checksum = be16{};
		icmp->checksum = ip_compute_csum(icmp, u32(p.size() - 20));
		receive(p.data(), u32(p.size()));
		if (c.strict)
			EXPECT_EQ(inet_del_protocol(&strict, 252), 0) << c.name;
		bool locked = false;
		EXPECT_EQ(route_mtu(c.to, &locked), c.mtu) << c.name;
	}
	ns->ip_no_pmtu_disc = saved;
}

/* A socket probing the path itself sends up to the device's MTU past a learnt path MTU, with DF;
 * one that only does path-MTU discovery is held to the learnt MTU. */
TEST_F(Ipv4, ProbingSocketSendsPastTheLearntPathMtu)
{
	peer_known();
	auto p = frag_needed(0x0a000002, 1200);
	receive(p.data(), u32(p.size()));
	bool locked = false;
	ASSERT_EQ(route_mtu(0x0a000002, &locked), 1200u);
	socket *s = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_RAW, 253, &s), 0);
	auto send_1400 = [&] {
		static u8 data[1400];
		sockaddr_inet to = {};
		to.family = SOCK_FAMILY_INET;
		to.addr = cpu_to_be32(0x0a000002);
		kvec v = {data, sizeof(data)};
		sock_message m = {};
		m.name = &to;
		m.name_len = sizeof(to);
		return kernel_sendmsg(s, &m, &v, 1, sizeof(data));
	};
	struct {
		const char *name;
		int mode, result;
	} cases[] = {
	    {"probe (3): the device's MTU", 3, 1400},
	    {"do (2): the learnt MTU", 2, -EMSGSIZE},
	};
	for (auto &c : cases) {
		ASSERT_EQ(ip_sock_setsockopt(s->sk, 0, 10, sockopt_kernel(&c.mode), sizeof(c.mode)),
			  0);
		size_t before = ip_frames().size();
		EXPECT_EQ(send_1400(), c.result) << c.name;
		run_softirqs();
		auto out = ip_frames();
		ASSERT_EQ(out.size(), before + (c.result > 0 ? 1 : 0)) << c.name;
		if (c.result > 0) {
			auto *h = reinterpret_cast<const ipv4_header *>(out.back());
			EXPECT_EQ(be16_to_cpu(h->tot_len), 1420) << c.name;
			EXPECT_NE(h->frag_off & cpu_to_be16(IPV4_DF), be16{}) << c.name;
		}
	}
	sock_release(s);
	pass(600 * HZ);
}

TEST_F(Ipv4, RedirectsBackOffAndTheTenthIsNotSent)
{
	peer_known();
	ipv4_flow_key key = {};
	key.daddr = cpu_to_be32(0x0a000009);
	rtable *rt = ip_route_output_flow(&init_net, &key);
	ASSERT_FALSE(is_error_ptr(rt));
	auto make = [&]() {
		auto f = fragment(0x500, 0, 8, false);
		skbuff *skb = __alloc_skb(u32(f.size()) + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		std::memcpy(skb_put(skb, u32(f.size())), f.data(), f.size());
		skb_reset_network_header(skb);
		skb->dev = dev;
		skb->pkt_type = SKB_PKT_HOST;
		dst_hold(&rt->d);
		skb_dst_set(skb, &rt->d);
		return skb;
	};
	size_t before = ip_frames().size();
	int sent = 0;
	for (int i = 0; i < 10; i++) {
		skbuff *skb = make();
		local_bh_disable();
		sent += ipv4_send_redirect_limited(skb);
		local_bh_enable();
		skb_free_now(skb);
		/* Past the back-off of the i-th: 20, 40, 80 ... jiffies. */
		pass((20ul << i) + 1);
	}
	EXPECT_EQ(sent, 9);
	auto out = ip_frames();
	ASSERT_EQ(out.size(), before + 9);
	EXPECT_EQ(out.back()[20], ICMP_REDIRECT);
	EXPECT_EQ(out.back()[21], 1);
	/* After 20480 quiet jiffies the peer may be told again. */
	pass(20481);
	skbuff *skb = make();
	local_bh_disable();
	EXPECT_TRUE(ipv4_send_redirect_limited(skb));
	local_bh_enable();
	skb_free_now(skb);
	dst_release(&rt->d);
}

} // namespace

namespace
{

/* A datagram of protocol 253 from 10.0.0.2 to dst: total bytes in all, TTL and DF as given. */
std::vector<u8> passing(u32 dst, u32 total, u8 ttl, bool df)
{
	std::vector<u8> p(total);
	auto *h = reinterpret_cast<ipv4_header *>(p.data());
	h->version_ihl = 0x45;
	h->tot_len = cpu_to_be16(u16(total));
	h->id = cpu_to_be16(0x777);
	h->frag_off = df ? cpu_to_be16(IPV4_DF) : be16{};
	h->ttl = ttl;
	h->protocol = 253;
	h->saddr = cpu_to_be32(0x0a000002);
	h->daddr = cpu_to_be32(dst);
	for (u32 i = 20; i < total; i++)
		p[i] = u8(i);
	ip_send_check(h);
	return p;
}

struct Forward : Ipv4 {
	void SetUp() override
	{
		Ipv4::SetUp();
		peer_known();
		peer_known(0x0a000009);
		devinet_state_of(dev)->conf.data[IPV4_CONF_FORWARDING - 1] = 1;
	}
	void TearDown() override
	{
		devinet_state_of(dev)->conf.data[IPV4_CONF_FORWARDING - 1] = 0;
		Ipv4::TearDown();
	}
	/* The frames sent since `from` to 10.0.0.9 (forwarded) and to 10.0.0.2 (ICMP). */
	void split(size_t from, std::vector<const u8 *> *fwd, std::vector<const u8 *> *icmp)
	{
		auto out = ip_frames();
		for (size_t i = from; i < out.size(); i++) {
			auto *h = reinterpret_cast<const ipv4_header *>(out[i]);
			if (h->daddr == cpu_to_be32(0x0a000009))
				fwd->push_back(out[i]);
			else if (h->protocol == IPPROTO_ICMP)
				icmp->push_back(out[i]);
		}
	}
};

TEST_F(Ipv4, DatagramOfFragmentSizedBuffersLeavesAsItIs)
{
	peer_known();
	socket *s = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_RAW, 253, &s), 0);
	ipv4_flow_key fl = {};
	fl.daddr = cpu_to_be32(0x0a000002);
	fl.proto = 253;
	rtable *rt = ip_route_output_flow(&init_net, &fl);
	ASSERT_FALSE(is_error_ptr(rt));
	ipv4_send_params ipc;
	ip_send_params_init(&ipc, s->sk);
	ipc.addr = fl.daddr;
	/* 4000 bytes, 8 of them a transport header, over MTU 1500: buffers of 1480 (the
	 * header counted), 1480 and 1040 data bytes. */
	static u8 data[3992];
	for (u32 i = 0; i < sizeof(data); i++)
		data[i] = u8(i * 13 + 1);
	skbuff *skb = ip_datagram_make(s->sk, &fl, ip_copy_reply_data, data, 4000, 8, &ipc, rt, 0);
	ASSERT_FALSE(is_error_or_null(skb));
	std::vector<skbuff *> chain{skb};
	for (skbuff *f = skb_shinfo(skb)->frag_list; f; f = f->next)
		chain.push_back(f);
	ASSERT_EQ(chain.size(), 3u);
	EXPECT_EQ(skb_headlen(skb), 20u + 1480);
	EXPECT_EQ(chain[1]->len, 1480u);
	EXPECT_EQ(chain[2]->len, 1040u);
	EXPECT_EQ(skb->len, 4020u);
	std::memset(skb_transport_header(skb), 0xee, 8);

	size_t from = sent.size();
	u64 creates = counter(IPSTAT_FRAGCREATES), oks = counter(IPSTAT_FRAGOKS);
	EXPECT_EQ(ip_datagram_send(&init_net, skb), 0);
	run_softirqs();
	ASSERT_EQ(sent.size(), from + 3);
	const u16 sizes[] = {1480, 1480, 1040}, offsets[] = {0, 185, 370};
	be16 id = {};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(sent[from + i], chain[i]) << i << ": the built buffer itself, not a copy";
		const u8 *p = sent[from + i]->data + ETH_HLEN;
		auto *h = reinterpret_cast<const ipv4_header *>(p);
		u16 field = be16_to_cpu(h->frag_off);
		EXPECT_EQ(be16_to_cpu(h->tot_len), 20 + sizes[i]) << i;
		EXPECT_EQ(field & IPV4_OFFSET, offsets[i]) << i;
		EXPECT_EQ(bool(field & IPV4_MF), i < 2) << i;
		EXPECT_EQ(h->protocol, 253) << i;
		EXPECT_EQ(ip_header_checksum(h, 5), 0) << i;
		if (i == 0)
			id = h->id;
		EXPECT_EQ(h->id, id) << i;
		u32 at = offsets[i] * 8u;
		if (i == 0) {
			EXPECT_EQ(p[20], 0xee);
			EXPECT_EQ(std::memcmp(p + 28, data, sizes[0] - 8), 0);
		} else {
			EXPECT_EQ(std::memcmp(p + 20, data + at - 8, sizes[i]), 0) << i;
		}
	}
	EXPECT_EQ(counter(IPSTAT_FRAGCREATES), creates + 3);
	EXPECT_EQ(counter(IPSTAT_FRAGOKS), oks + 1);

	/* A datagram above what may be sent (65515 bytes with its header): refused. */
	rt = ip_route_output_flow(&init_net, &fl);
	ASSERT_FALSE(is_error_ptr(rt));
	skb = ip_datagram_make(s->sk, &fl, ip_copy_reply_data, data, 65516, 0, &ipc, rt, 0);
	ASSERT_TRUE(is_error_ptr(skb));
	EXPECT_EQ(ptr_error(skb), -EMSGSIZE);
	sock_release(s);
}

TEST_F(Ipv4, ForcedDestroyOfARawSocketReportsAndDisconnects)
{
	peer_known();
	socket *s = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_RAW, 253, &s), 0);
	sock *sk = s->sk;
	sockaddr_inet to = {};
	to.family = SOCK_FAMILY_INET;
	to.addr = cpu_to_be32(0x0a000002);
	ASSERT_EQ(kernel_connect(s, &to, sizeof(to), 0), 0);
	ASSERT_EQ(sk->state, 1);
	ASSERT_NE(sk->prot->forced_destroy, nullptr);
	EXPECT_EQ(sk->prot->forced_destroy(sk, ECONNABORTED), 0);
	EXPECT_EQ(sk->state, 7) << "disconnected";
	EXPECT_EQ(sk->daddr, be32{});
	EXPECT_EQ(sock_error(sk), -ECONNABORTED) << "the error is the socket's, once";
	EXPECT_EQ(sock_error(sk), 0);
	sock_release(s);
}

TEST_F(Forward, TtlMtuAndRedirect)
{
	size_t from = ip_frames().size();
	u64 forwarded = counter(IPSTAT_FORWDATAGRAMS);
	auto p = passing(0x0a000009, 100, 2, false);
	receive(p.data(), u32(p.size()));
	std::vector<const u8 *> fwd, icmp;
	split(from, &fwd, &icmp);
	ASSERT_EQ(fwd.size(), 1u);
	EXPECT_EQ(fwd[0][8], 1) << "TTL 2 leaves with 1";
	EXPECT_EQ(ip_header_checksum(fwd[0], 5), 0);
	EXPECT_EQ(std::memcmp(fwd[0] + 20, p.data() + 20, 80), 0);
	EXPECT_EQ(counter(IPSTAT_FORWDATAGRAMS), forwarded + 1);
	ASSERT_EQ(icmp.size(), 1u) << "back out of its own link: a redirect";
	EXPECT_EQ(icmp[0][20], ICMP_REDIRECT);

	struct {
		const char *name;
		std::vector<u8> pkt;
		u8 type, code;
		u16 mtu;
	} refused[] = {
	    {"TTL 1", passing(0x0a000009, 100, 1, false), ICMP_TIME_EXCEEDED, 0, 0},
	    {"DF above the MTU", passing(0x0a000009, 1600, 64, true), ICMP_DEST_UNREACH,
	     ICMP_FRAG_NEEDED, 1500},
	};
	for (auto &r : refused) {
		from = ip_frames().size();
		u64 fails = counter(IPSTAT_FRAGFAILS);
		receive(r.pkt.data(), u32(r.pkt.size()));
		fwd.clear();
		icmp.clear();
		split(from, &fwd, &icmp);
		EXPECT_TRUE(fwd.empty()) << r.name;
		ASSERT_EQ(icmp.size(), 1u) << r.name;
		EXPECT_EQ(icmp[0][20], r.type) << r.name;
		EXPECT_EQ(icmp[0][21], r.code) << r.name;
		EXPECT_EQ(u16(icmp[0][26] << 8 | icmp[0][27]), r.mtu) << r.name;
		EXPECT_EQ(counter(IPSTAT_FRAGFAILS), fails + (r.mtu ? 1 : 0)) << r.name;
	}
}

/* A packet passing through with a router alert (option 148 after the header), of protocol. */
std::vector<u8> alerting(u8 protocol)
{
	auto p = passing(0x0a000009, 100, 64, false);
	const u8 alert[4] = {0x94, 0x04, 0x00, 0x00};
	p.insert(p.begin() + 20, alert, alert + 4);
	auto *h = reinterpret_cast<ipv4_header *>(p.data());
	h->version_ihl = 0x46;
	h->tot_len = cpu_to_be16(u16(p.size()));
	h->protocol = protocol;
	ip_send_check(h);
	return p;
}

/*
 * The router-alert chain: only raw sockets of a protocol other than 255 join it, once; a
 * passing packet with a router alert of the member's protocol goes to it instead of on, one of
 * another protocol is forwarded; leaving twice is refused.
 */
TEST_F(Forward, RouterAlertPacketsGoToTheChainsSockets)
{
	socket *ra = nullptr, *udp = nullptr, *any = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_RAW, 253, &ra), 0);
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_DGRAM, 17, &udp), 0);
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_RAW, 255, &any), 0);
	int on = 1, off = 0, val = 0, len = sizeof(val);
	auto set = [](socket *s, int *v) {
		return ip_sock_setsockopt(s->sk, 0, 5, sockopt_kernel(v), sizeof(*v));
	};
	EXPECT_EQ(set(udp, &on), -EINVAL) << "not a raw socket";
	EXPECT_EQ(set(any, &on), -EINVAL) << "protocol 255";
	EXPECT_EQ(set(ra, &off), -ENOBUFS) << "not in the chain";
	ASSERT_EQ(set(ra, &on), 0);
	EXPECT_EQ(set(ra, &on), -EADDRINUSE);
	ASSERT_EQ(ip_sock_getsockopt(ra->sk, 0, 5, reinterpret_cast<char *>(&val), &len), 0);
	EXPECT_EQ(val, 1);

	size_t from = ip_frames().size();
	auto taken = alerting(253);
	receive(taken.data(), u32(taken.size()));
	std::vector<const u8 *> fwd, icmp;
	split(from, &fwd, &icmp);
	EXPECT_TRUE(fwd.empty()) << "taken by the chain";
	ASSERT_EQ(skb_queue_len(&ra->sk->receive_queue), 1u);
	skbuff *got = skb_peek(&ra->sk->receive_queue);
	EXPECT_EQ(got->len, taken.size());
	EXPECT_EQ(std::memcmp(got->data, taken.data(), taken.size()), 0);

	auto passes = alerting(254);
	receive(passes.data(), u32(passes.size()));
	fwd.clear();
	split(from, &fwd, &icmp);
	EXPECT_EQ(fwd.size(), 1u) << "another protocol's goes on";

	ASSERT_EQ(set(ra, &off), 0);
	EXPECT_EQ(set(ra, &off), -ENOBUFS);
	len = sizeof(val);
	ASSERT_EQ(ip_sock_getsockopt(ra->sk, 0, 5, reinterpret_cast<char *>(&val), &len), 0);
	EXPECT_EQ(val, 0);
	/* A member that closes leaves the chain. */
	ASSERT_EQ(set(ra, &on), 0);
	sock_release(ra);
	from = ip_frames().size();
	receive(taken.data(), u32(taken.size()));
	fwd.clear();
	split(from, &fwd, &icmp);
	EXPECT_EQ(fwd.size(), 1u) << "no member left";
	sock_release(udp);
	sock_release(any);
}

/* A forwarded packet's record-route option gets this host's outgoing address (10.0.0.1) in its
 * next slot, and the header checksum follows. */
TEST_F(Forward, RecordRouteTakesTheOutgoingAddress)
{
	auto p = passing(0x0a000009, 100, 64, false);
	const u8 rr[12] = {IPOPT_RR, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, IPOPT_END};
	p.insert(p.begin() + 20, rr, rr + 12);
	auto *h = reinterpret_cast<ipv4_header *>(p.data());
	h->version_ihl = 0x48;
	h->tot_len = cpu_to_be16(u16(p.size()));
	ip_send_check(h);
	size_t from = ip_frames().size();
	receive(p.data(), u32(p.size()));
	std::vector<const u8 *> fwd, icmp;
	split(from, &fwd, &icmp);
	ASSERT_EQ(fwd.size(), 1u);
	const u8 *o = fwd[0] + 20;
	EXPECT_EQ(o[2], 8) << "the pointer moved past one slot";
	const u8 want[4] = {10, 0, 0, 1};
	EXPECT_EQ(std::memcmp(o + 3, want, 4), 0) << "this host's address";
	EXPECT_EQ(ip_header_checksum(fwd[0], 8), 0);
}

/* A received source route is followed where the device and all devices accept them: a loose
 * route through this host to 10.0.0.9 leaves for it with this host's address in the used slot;
 * a strict route met at a host that is not its target draws a parameter problem at the
 * destination field. With all devices refusing, nothing leaves. */
TEST_F(Forward, SourceRouteIsFollowedWhereAccepted)
{
	auto routed = [](u8 type, u32 dst) {
		auto p = passing(dst, 100, 64, false);
		const u8 sr[8] = {type, 7, 4, 10, 0, 0, 9, IPOPT_END};
		p.insert(p.begin() + 20, sr, sr + 8);
		auto *h = reinterpret_cast<ipv4_header *>(p.data());
		h->version_ihl = 0x47;
		h->tot_len = cpu_to_be16(u16(p.size()));
		ip_send_check(h);
		return p;
	};
	int &all = devinet_conf_all(&init_net)->data[IPV4_CONF_ACCEPT_SOURCE_ROUTE - 1];
	ASSERT_EQ(all, 0);
	auto loose = routed(IPOPT_LSRR, 0x0a000001);
	size_t from = ip_frames().size();
	receive(loose.data(), u32(loose.size()));
	EXPECT_EQ(ip_frames().size(), from) << "refused by default";
	all = 1;
	receive(loose.data(), u32(loose.size()));
	std::vector<const u8 *> fwd, icmp;
	split(from, &fwd, &icmp);
	ASSERT_EQ(fwd.size(), 1u);
	const u8 *o = fwd[0] + 20;
	const u8 here[4] = {10, 0, 0, 1};
	EXPECT_EQ(o[2], 8) << "the pointer moved past the used slot";
	EXPECT_EQ(std::memcmp(o + 3, here, 4), 0) << "this host's address in the slot";
	EXPECT_EQ(ip_header_checksum(fwd[0], 7), 0);
	EXPECT_EQ(delivered_253, 0);
	/* Strict, and this host is not its target. */
	auto strict = routed(IPOPT_SSRR, 0x0a000009);
	from = ip_frames().size();
	receive(strict.data(), u32(strict.size()));
	fwd.clear();
	icmp.clear();
	split(from, &fwd, &icmp);
	EXPECT_TRUE(fwd.empty());
	ASSERT_EQ(icmp.size(), 1u);
	const u8 *m = icmp[0] + (icmp[0][0] & 15) * 4;
	EXPECT_EQ(m[0], ICMP_PARAMETERPROB);
	EXPECT_EQ(m[4], 16) << "the destination field";
	all = 0;
}

TEST_F(Forward, LongerThanTheMtuIsFragmented)
{
	/* 3000 bytes with a 20-byte header over MTU 1500: 1480, 1480 and 20 at 0, 185, 370. */
	size_t from = ip_frames().size();
	auto p = passing(0x0a000009, 3000, 64, false);
	receive(p.data(), u32(p.size()));
	std::vector<const u8 *> fwd, icmp;
	split(from, &fwd, &icmp);
	ASSERT_EQ(fwd.size(), 3u);
	const u16 sizes[] = {1480, 1480, 20}, offsets[] = {0, 185, 370};
	for (int i = 0; i < 3; i++) {
		auto *h = reinterpret_cast<const ipv4_header *>(fwd[i]);
		u16 field = be16_to_cpu(h->frag_off);
		EXPECT_EQ(be16_to_cpu(h->tot_len), 20 + sizes[i]) << i;
		EXPECT_EQ(field & IPV4_OFFSET, offsets[i]) << i;
		EXPECT_EQ(bool(field & IPV4_MF), i < 2) << i;
		EXPECT_EQ(h->id, cpu_to_be16(0x777)) << i;
		EXPECT_EQ(ip_header_checksum(h, 5), 0) << i;
		EXPECT_EQ(std::memcmp(fwd[i] + 20, p.data() + 20 + offsets[i] * 8, sizes[i]), 0)
		    << i;
	}
	/* Forwarding off: dropped as not for this host. */
	devinet_state_of(dev)->conf.data[IPV4_CONF_FORWARDING - 1] = 0;
	u64 addr_errors = counter(IPSTAT_INADDRERRORS);
	from = ip_frames().size();
	receive(p.data(), u32(p.size()));
	EXPECT_EQ(ip_frames().size(), from);
	EXPECT_EQ(counter(IPSTAT_INADDRERRORS), addr_errors + 1);
}

/* A 40-byte datagram of protocol 253 from src to dst (host order). */
std::vector<u8> datagram(u32 src, u32 dst)
{
	auto p = passing(dst, 40, 64, false);
	auto *h = reinterpret_cast<ipv4_header *>(p.data());
	h->saddr = cpu_to_be32(src);
	ip_send_check(h);
	return p;
}

TEST_F(Ipv4, InputRoutesDropMartiansAndCacheLocalRoutes)
{
	struct {
		const char *name;
		u32 src, dst;
		bool delivered;
		int martian_src, martian_dst;
	} cases[] = {
	    {"from 0.0.0.0 to all (a DHCP discover)", 0, 0xffffffff, true, 0, 0},
	    {"from 0.0.0.0 to a unicast address", 0, 0x0a000001, false, 1, 0},
	    {"from a multicast source", 0xe0000001, 0x0a000001, false, 1, 0},
	    {"from the limited broadcast", 0xffffffff, 0x0a000001, false, 1, 0},
	    {"to 127.0.0.1 on a non-loopback device", 0x0a000002, 0x7f000001, false, 0, 1},
	    {"from 127.0.0.1 on a non-loopback device", 0x7f000001, 0x0a000001, false, 1, 0},
	    {"from one of this host's own addresses", 0x0a000001, 0x0a000001, false, 1, 0},
	    {"to a group nobody joined", 0x0a000002, 0xef090909, false, 0, 0},
	    {"to this host", 0x0a000002, 0x0a000001, true, 0, 0},
	    {"to the subnet's broadcast", 0x0a000002, 0x0a0000ff, true, 0, 0},
	};
	for (auto &c : cases) {
		ipv4_route_stats before = ipv4_rt_stats;
		delivered_253 = 0;
		auto p = datagram(c.src, c.dst);
		receive(p.data(), u32(p.size()));
		EXPECT_EQ(delivered_253, c.delivered ? 1 : 0) << c.name;
		EXPECT_EQ(ipv4_rt_stats.in_martian_src - before.in_martian_src, u32(c.martian_src))
		    << c.name;
		EXPECT_EQ(ipv4_rt_stats.in_martian_dst - before.in_martian_dst, u32(c.martian_dst))
		    << c.name;
	}

	/* route_localnet lets 127/8 in from any device: no longer martian, it meets the table
	 * (where this world's lo has no address) and is unreachable. */
	ipv4_dev_state *st = devinet_state_of(dev);
	st->conf.data[IPV4_CONF_ROUTE_LOCALNET - 1] = 1;
	u32 martians = ipv4_rt_stats.in_martian_dst;
	u64 addr_errors = counter(IPSTAT_INADDRERRORS);
	auto lo_dst = datagram(0x0a000002, 0x7f000001);
	receive(lo_dst.data(), u32(lo_dst.size()));
	EXPECT_EQ(ipv4_rt_stats.in_martian_dst, martians);
	EXPECT_EQ(counter(IPSTAT_INADDRERRORS), addr_errors + 1);
	st->conf.data[IPV4_CONF_ROUTE_LOCALNET - 1] = 0;

	/* The leg's input slot serves the next packets until the generation moves. */
	rtable_cache_invalidate(&init_net);
	auto p = datagram(0x0a000002, 0x0a000001);
	u32 slow = ipv4_rt_stats.in_slow_tot;
	for (int i = 0; i < 3; i++)
		receive(p.data(), u32(p.size()));
	EXPECT_EQ(ipv4_rt_stats.in_slow_tot, slow + 1);
	rtable_cache_invalidate(&init_net);
	receive(p.data(), u32(p.size()));
	EXPECT_EQ(ipv4_rt_stats.in_slow_tot, slow + 2);
}

TEST_F(Ipv4, ListReceiveRoutesEachPacketAndDropsOnlyTheMartian)
{
	const u32 sources[] = {0x0a000002, 0x0a000003, 0, 0x0a000002};
	const u32 dests[] = {0x0a000001, 0x0a000001, 0x0a000001, 0x0a0000ff};
	list_head list = LIST_HEAD_INIT(list);
	for (int i = 0; i < 4; i++) {
		auto p = datagram(sources[i], dests[i]);
		skbuff *skb = __alloc_skb(u32(p.size()) + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		std::memcpy(skb_put(skb, u32(p.size())), p.data(), p.size());
		skb->dev = dev;
		skb->protocol = cpu_to_be16(ETH_P_IP);
		skb->pkt_type = SKB_PKT_HOST;
		skb_list_add_tail(&list, skb);
	}
	delivered_253 = 0;
	u32 martians = ipv4_rt_stats.in_martian_src;
	u64 bcast = counter(IPSTAT_INBCASTPKTS);
	local_bh_disable();
	ip_list_receive(&list, nullptr, dev);
	local_bh_enable();
	run_softirqs();
	EXPECT_TRUE(list_empty(&list));
	EXPECT_EQ(delivered_253, 3);
	EXPECT_EQ(ipv4_rt_stats.in_martian_src, martians + 1);
	EXPECT_EQ(counter(IPSTAT_INBCASTPKTS), bcast + 1);
}

TEST_F(Ipv4, ReplySourceIsTheAddressAskedOrTheOneTowardsTheSender)
{
	struct {
		const char *name;
		u32 src, dst, reply_from;
	} cases[] = {
	    {"to this host", 0x0a000002, 0x0a000001, 0x0a000001},
	    {"to the subnet broadcast", 0x0a000002, 0x0a0000ff, 0x0a000001},
	    {"from 0.0.0.0 to all", 0, 0xffffffff, 0x0a000001},
	    {"to ip1's address, asked on ip0", 0x0a000002, 0x0a070001, 0x0a070001},
	};
	for (auto &c : cases) {
		auto p = datagram(c.src, c.dst);
		skbuff *skb = __alloc_skb(u32(p.size()) + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		std::memcpy(skb_put(skb, u32(p.size())), p.data(), p.size());
		skb_reset_network_header(skb);
		skb->dev = dev;
		skb->protocol = cpu_to_be16(ETH_P_IP);
		local_bh_disable();
		ASSERT_EQ(ipv4_input_route(skb, cpu_to_be32(c.dst), cpu_to_be32(c.src), 0, dev), 0u)
		    << c.name;
		EXPECT_EQ(be32_to_cpu(fib_reply_source(skb)), c.reply_from) << c.name;
		local_bh_enable();
		skb_free_now(skb);
	}
}

TEST_F(Ipv4, StrictReversePathFilterDropsASourceRoutedElsewhere)
{
	/* 10.7.0.9 is reached through ip1; arriving on ip0 it fails the strict check only. */
	ipv4_dev_state *st = devinet_state_of(dev);
	auto p = datagram(0x0a070009, 0x0a000001);
	for (int rpf : {0, 2, 1}) {
		st->conf.data[IPV4_CONF_RP_FILTER - 1] = rpf;
		delivered_253 = 0;
		u32 martians = ipv4_rt_stats.in_martian_src;
		receive(p.data(), u32(p.size()));
		EXPECT_EQ(delivered_253, rpf == 1 ? 0 : 1) << "rp_filter " << rpf;
		EXPECT_EQ(ipv4_rt_stats.in_martian_src - martians, rpf == 1 ? 1u : 0u)
		    << "rp_filter " << rpf;
	}
	st->conf.data[IPV4_CONF_RP_FILTER - 1] = 0;
}

TEST_F(Forward, UnroutableDrawsRateLimitedNetworkUnreachable)
{
	/* No route to 192.0.2.1: the sender hears "network unreachable" from its token bucket,
	 * which the ICMP sender's own per-peer limit draws on too. */
	auto p = passing(0xc0000201, 100, 64, false);
	auto unreachable = [&](int n) {
		size_t from = ip_frames().size();
		for (int i = 0; i < n; i++)
			receive(p.data(), u32(p.size()));
		auto out = ip_frames();
		int got = 0;
		for (size_t i = from; i < out.size(); i++)
			if (out[i][9] == IPPROTO_ICMP && out[i][20] == ICMP_DEST_UNREACH &&
			    out[i][21] == ICMP_NET_UNREACH)
				got++;
		return got;
	};
	u64 no_routes = counter(IPSTAT_INNOROUTES);
	int burst = unreachable(8);
	EXPECT_GE(burst, 1);
	EXPECT_LT(burst, 8);
	EXPECT_EQ(counter(IPSTAT_INNOROUTES), no_routes + 8);
	EXPECT_EQ(unreachable(4), 0) << "the bucket is empty";
	pass(2 * HZ);
	EXPECT_EQ(unreachable(1), 1) << "refilled after a quiet while";
}

} // namespace

namespace
{

/* The IGMP messages sent so far from `from` on: (IPv4 header, IGMP message). */
struct igmp_sent {
	const u8 *ip;
	const u8 *msg;
};

struct Igmp : Ipv4 {
	std::vector<igmp_sent> igmp_frames(size_t from)
	{
		std::vector<igmp_sent> v;
		auto out = ip_frames();
		for (size_t i = from; i < out.size(); i++)
			if (out[i][9] == IPPROTO_IGMP)
				v.push_back({out[i], out[i] + (out[i][0] & 15) * 4});
		return v;
	}
	void join(be32 group, bool leave = false)
	{
		rtnl_lock();
		if (leave)
			igmp_device_leave(devinet_state_of(dev), group);
		else
			igmp_device_join(devinet_state_of(dev), group);
		rtnl_unlock();
	}
};

TEST_F(Igmp, JoinAndLeaveAreReportedTwice)
{
	be32 group = cpu_to_be32(0xef010203);
	size_t from = ip_frames().size();
	join(group);
	pass(HZ + SLACK);
	pass(HZ + SLACK);
	auto sent = igmp_frames(from);
	ASSERT_EQ(sent.size(), 2u) << "robustness 2: two state-change reports";
	for (auto &s : sent) {
		auto *h = reinterpret_cast<const ipv4_header *>(s.ip);
		EXPECT_EQ(h->version_ihl, 0x46);
		EXPECT_EQ(s.ip[20], IPOPT_RA) << "with a router alert";
		EXPECT_EQ(h->ttl, 1);
		EXPECT_EQ(h->daddr, cpu_to_be32(0xe0000016));
		EXPECT_EQ(s.msg[0], 0x22);
		EXPECT_EQ(s.msg[7], 1) << "one record";
		EXPECT_EQ(s.msg[8], 4) << "change to exclude";
		EXPECT_EQ(std::memcmp(s.msg + 12, &group, 4), 0);
		EXPECT_EQ(ip_compute_csum(s.msg, 16), be16{});
	}
	from = ip_frames().size();
	join(group, true);
	pass(HZ + SLACK);
	pass(HZ + SLACK);
	sent = igmp_frames(from);
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[0].msg[8], 3) << "change to include";
	EXPECT_EQ(sent[1].msg[8], 3);
}

TEST_F(Igmp, VersionTwoQueryIsAnsweredUnlessAnotherHostAnswers)
{
	be32 group = cpu_to_be32(0xef010204);
	join(group);
	pass(2 * HZ + 2 * SLACK);
	/* A version 2 query for every group, maximum response 10 s (code 100). */
	auto query = [&](u8 type, be32 g) {
		std::vector<u8> p(28);
		auto *h = reinterpret_cast<ipv4_header *>(p.data());
		h->version_ihl = 0x45;
		h->tot_len = cpu_to_be16(28);
		h->ttl = 1;
		h->protocol = IPPROTO_IGMP;
		h->saddr = cpu_to_be32(0x0a000002);
		h->daddr = type == 0x11 ? cpu_to_be32(0xe0000001) : g;
		ip_send_check(h);
		p[20] = type;
		p[21] = type == 0x11 ? 100 : 0;
		std::memcpy(&p[24], type == 0x11 ? &h->saddr : &g, 4);
		if (type == 0x11)
			std::memset(&p[24], 0, 4);
		be16 c = ip_compute_csum(&p[20], 8);
		std::memcpy(&p[22], &c, 2);
		return p;
	};
	size_t from = ip_frames().size();
	auto q = query(0x11, be32{});
	receive(q.data(), u32(q.size()));
	/* A timer seconds away may run up to an eighth late (the timer wheel's coarser levels). */
	pass(10 * HZ + 10 * HZ / 8 + SLACK);
	auto sent = igmp_frames(from);
	ASSERT_EQ(sent.size(), 1u) << "one answer within 10 s";
	EXPECT_EQ(sent[0].msg[0], 0x16) << "a version 2 report";
	EXPECT_EQ(reinterpret_cast<const ipv4_header *>(sent[0].ip)->daddr, group);
	/* Another host's report before the answer is due: this host keeps quiet. */
	from = ip_frames().size();
	receive(q.data(), u32(q.size()));
	auto other = query(0x16, group);
	skbuff *skb = __alloc_skb(u32(other.size()) + 64, GFP_KERNEL);
	skb_reserve(skb, 64);
	std::memcpy(skb_put(skb, u32(other.size())), other.data(), other.size());
	skb->dev = dev;
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->pkt_type = SKB_PKT_MULTICAST;
	local_bh_disable();
	(void)ip_receive(skb, dev, nullptr, dev);
	local_bh_enable();
	pass(10 * HZ + 10 * HZ / 8 + SLACK);
	EXPECT_TRUE(igmp_frames(from).empty());
	join(group, true);
	pass(3 * HZ);
	/* The version 2 querier goes: the next tests run on a version 3 network. */
	devinet_state_of(dev)->mr_v2_seen = 0;
}

/* The records of a version 3 report: (type, group, sources). */
struct v3_record {
	u8 type;
	be32 group;
	std::vector<be32> sources;
};

/* The records of a sent version 3 report, within its datagram (none when it is another type). */
std::vector<v3_record> v3_records(const igmp_sent &s)
{
	std::vector<v3_record> v;
	const u8 *msg = s.msg;
	const u8 *end = s.ip + be16_to_cpu(reinterpret_cast<const ipv4_header *>(s.ip)->tot_len);
	EXPECT_EQ(msg[0], 0x22) << "a version 3 report";
	if (msg[0] != 0x22)
		return v;
	u16 n = u16(msg[6] << 8 | msg[7]);
	const u8 *r = msg + 8;
	for (u16 i = 0; i < n; i++) {
		if (r + 8 > end) {
			ADD_FAILURE() << "record " << i << " past the datagram";
			break;
		}
		v3_record rec = {r[0], {}, {}};
		std::memcpy(&rec.group, r + 4, 4);
		u16 ns = u16(r[2] << 8 | r[3]);
		if (r + 8 + 4 * ns > end) {
			ADD_FAILURE() << "sources of record " << i << " past the datagram";
			break;
		}
		for (u16 j = 0; j < ns; j++) {
			be32 a;
			std::memcpy(&a, r + 8 + 4 * j, 4);
			rec.sources.push_back(a);
		}
		v.push_back(rec);
		r += 8 + 4 * ns;
	}
	return v;
}

be32 host(u32 a)
{
	return cpu_to_be32(a);
}

/* Users' filters merged into the device group: which sources the device takes. */
TEST_F(Igmp, SourceFiltersMergeIntoTheDeviceFilter)
{
	ipv4_dev_state *st = devinet_state_of(dev);
	const be32 a = host(0x0a000101), b = host(0x0a000102), c = host(0x0a000103);
	struct step {
		const char *what;
		bool add;
		u32 mode;
		std::vector<be32> srcs;
		u8 want_mode;
		bool has_a, has_b, has_c;
	};
	/* The group starts with one exclude user without sources (wants all). */
	const step steps[] = {
	    {"a user excludes a and b", true, MCAST_EXCLUDE, {a, b}, 0, true, true, true},
	    {"the plain user leaves: a and b are excluded by all",
	     false,
	     MCAST_EXCLUDE,
	     {},
	     0,
	     false,
	     false,
	     true},
	    {"another excludes only b", true, MCAST_EXCLUDE, {b}, 0, true, false, true},
	    {"an include user of a changes nothing in exclude mode",
	     true,
	     MCAST_INCLUDE,
	     {a},
	     0,
	     true,
	     false,
	     true},
	    {"an include user of b lets b in", true, MCAST_INCLUDE, {b}, 0, true, true, true},
	    {"the {a, b} excluder leaves", false, MCAST_EXCLUDE, {a, b}, 0, true, true, true},
	    {"the {b} excluder leaves: include mode, a and b only",
	     false,
	     MCAST_EXCLUDE,
	     {b},
	     1,
	     true,
	     true,
	     false},
	    {"the include user of b leaves", false, MCAST_INCLUDE, {b}, 1, true, false, false},
	};
	const be32 group = host(0xef0a0a0a);
	join(group);
	for (const step &t : steps) {
		rtnl_lock();
		local_bh_disable();
		int err =
		    t.add
			? igmp_add_sources(st, group, t.mode, u32(t.srcs.size()), t.srcs.data(), 0)
			: igmp_del_sources(st, group, t.mode, u32(t.srcs.size()), t.srcs.data(), 0);
		local_bh_enable();
		rtnl_unlock();
		EXPECT_EQ(err, 0) << t.what;
		ipv4_mc_group *g = igmp_group_find(st, group);
		ASSERT_NE(g, nullptr);
		EXPECT_EQ(g->sfmode, t.want_mode) << t.what;
		EXPECT_EQ(igmp_device_has_group(st, group, a, IPPROTO_UDP), t.has_a) << t.what;
		EXPECT_EQ(igmp_device_has_group(st, group, b, IPPROTO_UDP), t.has_b) << t.what;
		EXPECT_EQ(igmp_device_has_group(st, group, c, IPPROTO_UDP), t.has_c) << t.what;
		EXPECT_TRUE(igmp_device_has_group(st, group, c, IPPROTO_IGMP)) << "IGMP itself";
	}
	/* Errors: a source the mode does not hold, a group not joined, no device. */
	rtnl_lock();
	local_bh_disable();
	EXPECT_EQ(igmp_del_sources(st, group, MCAST_EXCLUDE, 1, &c, 1), -ESRCH);
	EXPECT_EQ(igmp_add_sources(st, host(0xef0a0a0b), MCAST_EXCLUDE, 1, &c, 1), -ESRCH);
	EXPECT_EQ(igmp_add_sources(nullptr, group, MCAST_EXCLUDE, 1, &c, 1), -ENODEV);
	EXPECT_EQ(igmp_del_sources(st, group, MCAST_INCLUDE, 1, &a, 0), 0);
	local_bh_enable();
	rtnl_unlock();
	EXPECT_EQ(igmp_group_find(st, group)->sources, nullptr) << "sources without users go";
	join(group, true);
	pass(3 * HZ);
}

/* Source changes are reported as allow and block records, robustness times. */
TEST_F(Igmp, SourceChangesAreReportedAsAllowAndBlockRecords)
{
	ipv4_dev_state *st = devinet_state_of(dev);
	const be32 group = host(0xef0b0b0b), a = host(0x0a000201);
	auto change = [&](bool add) {
		rtnl_lock();
		local_bh_disable();
		int err = add ? igmp_add_sources(st, group, MCAST_INCLUDE, 1, &a, 1)
			      : igmp_del_sources(st, group, MCAST_INCLUDE, 1, &a, 1);
		local_bh_enable();
		rtnl_unlock();
		return err;
	};
	rtnl_lock();
	local_bh_disable();
	igmp_device_join_mode(st, group, MCAST_INCLUDE);
	local_bh_enable();
	rtnl_unlock();
	ASSERT_EQ(change(true), 0);
	size_t from = ip_frames().size();
	pass(HZ + SLACK);
	pass(HZ + SLACK);
	auto sent = igmp_frames(from);
	ASSERT_EQ(sent.size(), 2u);
	for (auto &s : sent) {
		auto recs = v3_records(s);
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_EQ(recs[0].type, 5) << "allow new sources";
		EXPECT_EQ(recs[0].group, group);
		EXPECT_EQ(recs[0].sources, std::vector<be32>{a});
		u32 len = be16_to_cpu(reinterpret_cast<const ipv4_header *>(s.ip)->tot_len) - 24;
		EXPECT_EQ(ip_compute_csum(s.msg, len), be16{});
	}
	/* The source goes (the group stays with its include user): block records. */
	ASSERT_EQ(change(false), 0);
	from = ip_frames().size();
	pass(HZ + SLACK);
	pass(HZ + SLACK);
	sent = igmp_frames(from);
	ASSERT_EQ(sent.size(), 2u);
	for (auto &s : sent) {
		auto recs = v3_records(s);
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_EQ(recs[0].type, 6) << "block old sources";
		EXPECT_EQ(recs[0].sources, std::vector<be32>{a});
	}
	EXPECT_EQ(igmp_group_find(st, group)->tomb, nullptr) << "reported twice, then forgotten";
	rtnl_lock();
	local_bh_disable();
	(void)igmp_del_sources(st, group, MCAST_INCLUDE, 0, nullptr, 0);
	igmp_device_drop(st, group);
	local_bh_enable();
	rtnl_unlock();
	pass(3 * HZ);
}

/* An answer for a group excluding 400 sources: one packet, its mode record cut to fit. */
TEST_F(Igmp, ModeRecordIsCutToOnePacket)
{
	ipv4_dev_state *st = devinet_state_of(dev);
	u32 mtu = dev->mtu;
	dev->mtu = 1500;
	const be32 group = host(0xef0c0c0c);
	std::vector<be32> srcs;
	for (u32 i = 0; i < 400; i++)
		srcs.push_back(host(0x0b000000 + i + 1));
	join(group);
	rtnl_lock();
	local_bh_disable();
	ASSERT_EQ(igmp_add_sources(st, group, MCAST_EXCLUDE, 400, srcs.data(), 1), 0);
	local_bh_enable();
	rtnl_unlock();
	pass(2 * HZ + 2 * SLACK);
	/* A version 3 general query, maximum response 1 s. */
	std::vector<u8> q(36);
	auto *h = reinterpret_cast<ipv4_header *>(q.data());
	h->version_ihl = 0x45;
	h->tot_len = cpu_to_be16(32);
	h->ttl = 1;
	h->protocol = IPPROTO_IGMP;
	h->saddr = host(0x0a000002);
	h->daddr = host(0xe0000001);
	ip_send_check(h);
	q[20] = 0x11;
	q[21] = 10;
	q[28] = 2;
	q[29] = 125;
	be16 c = ip_compute_csum(&q[20], 12);
	std::memcpy(&q[22], &c, 2);
	size_t from = ip_frames().size();
	receive(q.data(), 32);
	pass(HZ + SLACK);
	auto sent = igmp_frames(from);
	ASSERT_EQ(sent.size(), 1u) << "mode records are not split";
	auto recs = v3_records(sent[0]);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, 2) << "mode is exclude";
	EXPECT_EQ(recs[0].sources.size(), (1500u - 24 - 8 - 8) / 4);
	EXPECT_EQ(recs[0].sources.front(), srcs.front());
	EXPECT_EQ(be16_to_cpu(reinterpret_cast<const ipv4_header *>(sent[0].ip)->tot_len), 1500);
	join(group, true);
	pass(3 * HZ);
	dev->mtu = mtu;
}

/* Down: nothing reported, all-hosts left, the groups and their sources kept; up: all-hosts
 * again and every group's state reported anew; a resend request: one report per group. */
TEST_F(Igmp, DeviceDownAndUpAndResend)
{
	ipv4_dev_state *st = devinet_state_of(dev);
	const be32 all_hosts = host(0xe0000001), g1 = host(0xef0d0d01), g2 = host(0xef0d0d02),
		   a = host(0x0a000301);
	ASSERT_NE(igmp_group_find(st, all_hosts), nullptr) << "joined when the device came up";
	join(g1);
	rtnl_lock();
	local_bh_disable();
	igmp_device_join_mode(st, g2, MCAST_INCLUDE);
	ASSERT_EQ(igmp_add_sources(st, g2, MCAST_INCLUDE, 1, &a, 1), 0);
	local_bh_enable();
	rtnl_unlock();
	pass(2 * HZ + 2 * SLACK);

	size_t from = ip_frames().size();
	rtnl_lock();
	igmp_device_down(st);
	rtnl_unlock();
	pass(3 * HZ);
	EXPECT_TRUE(igmp_frames(from).empty()) << "a device going down reports nothing";
	EXPECT_EQ(igmp_group_find(st, all_hosts), nullptr);
	ASSERT_NE(igmp_group_find(st, g1), nullptr);
	EXPECT_EQ(igmp_group_find(st, g1)->loaded, 0);
	EXPECT_EQ(st->mc_tomb, nullptr);

	from = ip_frames().size();
	rtnl_lock();
	igmp_device_up(st);
	rtnl_unlock();
	EXPECT_NE(igmp_group_find(st, all_hosts), nullptr);
	EXPECT_TRUE(igmp_device_has_group(st, g2, a, IPPROTO_UDP)) << "the include source is kept";
	EXPECT_FALSE(igmp_device_has_group(st, g2, host(0x0a000302), IPPROTO_UDP));
	pass(HZ + SLACK);
	pass(HZ + SLACK);
	auto sent = igmp_frames(from);
	ASSERT_EQ(sent.size(), 2u) << "robustness 2 after up";
	bool g1_changed = false;
	for (auto &r : v3_records(sent[0]))
		g1_changed |= r.group == g1 && r.type == 4;
	EXPECT_TRUE(g1_changed) << "the exclude group is reported as a change to exclude";

	from = ip_frames().size();
	netdev_notifier_info info = {dev};
	rtnl_lock();
	EXPECT_EQ(igmp_device_event(nullptr, NETDEV_RESEND_REPORTS, &info), NOTIFIER_DONE);
	EXPECT_EQ(igmp_device_event(nullptr, NETDEV_CHANGE, &info), NOTIFIER_DONE);
	rtnl_unlock();
	sent = igmp_frames(from);
	ASSERT_EQ(sent.size(), 2u) << "one current-state report per reported group, at once";
	std::vector<std::pair<u8, be32>> got;
	for (auto &x : sent)
		for (auto &r : v3_records(x))
			got.push_back({r.type, r.group});
	EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(u8(2), g1)), got.end());
	EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(u8(1), g2)), got.end());
	for (auto &r : got)
		EXPECT_NE(r.second, all_hosts) << "all-hosts is never reported";

	rtnl_lock();
	local_bh_disable();
	(void)igmp_del_sources(st, g2, MCAST_INCLUDE, 1, &a, 0);
	igmp_device_drop(st, g2);
	local_bh_enable();
	rtnl_unlock();
	join(g1, true);
	pass(3 * HZ);
}

/* A version 3 query's robustness and interval are the querier's from then on: an older querier
 * heard later is present for robustness x interval + response interval. */
TEST_F(Igmp, QuerierValuesComeFromVersionThreeQueries)
{
	ipv4_dev_state *st = devinet_state_of(dev);
	auto query = [&](std::vector<u8> body) {
		std::vector<u8> q(20 + body.size());
		auto *h = reinterpret_cast<ipv4_header *>(q.data());
		h->version_ihl = 0x45;
		h->tot_len = cpu_to_be16(u16(q.size()));
		h->ttl = 1;
		h->protocol = IPPROTO_IGMP;
		h->saddr = host(0x0a000002);
		h->daddr = host(0xe0000001);
		ip_send_check(h);
		std::memcpy(&q[20], body.data(), body.size());
		be16 c = ip_compute_csum(&q[20], u32(body.size()));
		std::memcpy(&q[22], &c, 2);
		receive(q.data(), u32(q.size()));
	};
	/* Robustness 3, QQIC 20 s, response 1 s; then QQIC 0x8a: (0xa | 0x10) << 3 = 208 s. */
	query({0x11, 10, 0, 0, 0, 0, 0, 0, 3, 20, 0, 0});
	EXPECT_EQ(st->mr_qrv, 3);
	EXPECT_EQ(st->mr_qi, 20u * HZ);
	EXPECT_EQ(st->mr_qri, 10u * HZ);
	EXPECT_EQ(st->mr_maxdelay, (unsigned long)HZ);
	query({0x11, 10, 0, 0, 0, 0, 0, 0, 0, 0x8a, 0, 0});
	EXPECT_EQ(st->mr_qi, 208u * HZ);
	EXPECT_EQ(st->mr_qrv, 2) << "QRV 0: the namespace's igmp_qrv";
	/* QQIC 5 s, below the response interval: that becomes 4 s. */
	query({0x11, 10, 0, 0, 0, 0, 0, 0, 2, 5, 0, 0});
	EXPECT_EQ(st->mr_qri, 4u * HZ);
	unsigned long before = jiffies;
	query({0x11, 100, 0, 0, 0, 0, 0, 0});
	EXPECT_EQ(st->mr_v2_seen, before + 2 * 5 * HZ + 4 * HZ);
	pass(2 * 5 * HZ + 4 * HZ + SLACK);
	/* Down and up: the default querier values again. */
	rtnl_lock();
	igmp_device_down(st);
	igmp_device_up(st);
	rtnl_unlock();
	EXPECT_EQ(st->mr_qi, 125u * HZ);
	EXPECT_EQ(st->mr_qri, 10u * HZ);
}

} // namespace

namespace
{

/* An ICMP redirect from `from` naming gateway gw for datagrams 10.0.0.1 -> to. */
std::vector<u8> redirect_msg(u32 from, u32 to, u32 gw)
{
	auto p = frag_needed(to, 0);
	auto *h = reinterpret_cast<ipv4_header *>(p.data());
	h->saddr = cpu_to_be32(from);
	ip_send_check(h);
	auto *icmp = reinterpret_cast<icmp_header *>(p.data() + 20);
	icmp->type = ICMP_REDIRECT;
	icmp->code = 1;
	icmp->un.gateway = cpu_to_be32(gw);
	icmp->checksum = be16{};
	icmp->checksum = ip_compute_csum(icmp, u32(p.size() - 20));
	return p;
}

be32 route_gateway(u32 to)
{
	ipv4_flow_key key = {};
	key.daddr = cpu_to_be32(to);
	rtable *rt = ip_route_output_flow(&init_net, &key);
	if (is_error_ptr(rt))
		return be32{};
	be32 gw = rt->uses_gateway ? rt->gw : be32{};
	dst_release(&rt->d);
	return gw;
}

/* An error about a forwarded packet comes from the route back to its sender (here a route whose
 * preferred source is ip1's address), or, with "icmp_errors_use_inbound_ifaddr", from the
 * interface the packet came in on. */
TEST_F(Forward, ErrorSourceFollowsTheInboundInterfaceWhenAsked)
{
	fib_route_config cfg = {};
	cfg.dst = cpu_to_be32(0x0a060000);
	cfg.dst_len = 16;
	cfg.gw = cpu_to_be32(0x0a000002);
	cfg.gw_family = 2;
	cfg.oif = dev->ifindex;
	cfg.prefsrc = cpu_to_be32(0x0a070001);
	cfg.table = RT_TABLE_MAIN;
	cfg.type = RTN_UNICAST;
	cfg.protocol = RTPROT_BOOT;
	cfg.net = &init_net;
	cfg.nlflags = 0x400; /* create */
	fib_table_record *main_table = fib_table_by_id(&init_net, RT_TABLE_MAIN);
	rtnl_lock();
	int inserted = fib_trie_insert(&init_net, main_table, &cfg, nullptr);
	rtnl_unlock();
	ASSERT_EQ(inserted, 0);
	ipv4_net_state *ns = ipv4_net(&init_net);
	/* One sender each (the per-peer limit): TTL 1 draws a time exceeded. */
	auto source_of_error = [&](u32 sender) {
		auto p = passing(0x0a000009, 100, 1, false);
		auto *h = reinterpret_cast<ipv4_header *>(p.data());
		h->saddr = cpu_to_be32(sender);
		h->check = be16{};
		ip_send_check(h);
		size_t from = ip_frames().size();
		receive(p.data(), u32(p.size()));
		std::vector<const u8 *> fwd, icmp;
		split(from, &fwd, &icmp);
		for (const u8 *f : icmp) {
			auto *e = reinterpret_cast<const ipv4_header *>(f);
			if (e->daddr == cpu_to_be32(sender) && f[20] == ICMP_TIME_EXCEEDED)
				return be32_to_cpu(e->saddr);
		}
		return 0u;
	};
	EXPECT_EQ(source_of_error(0x0a060005), 0x0a070001u);
	ns->icmp_errors_use_inbound_ifaddr = 1;
	EXPECT_EQ(source_of_error(0x0a060006), 0x0a000001u);
	ns->icmp_errors_use_inbound_ifaddr = 0;
	rtnl_lock();
	EXPECT_EQ(fib_trie_delete(&init_net, main_table, &cfg, nullptr), 0);
	rtnl_unlock();
}

TEST_F(Forward, RedirectsAreLearntFromTheGateway)
{
	fib_route_config cfg = {};
	cfg.dst = cpu_to_be32(0x0a050000);
	cfg.dst_len = 16;
	cfg.gw = cpu_to_be32(0x0a000002);
	cfg.gw_family = 2;
	cfg.oif = dev->ifindex;
	cfg.table = RT_TABLE_MAIN;
	cfg.type = RTN_UNICAST;
	cfg.protocol = RTPROT_BOOT;
	cfg.net = &init_net;
	cfg.nlflags = 0x400; /* create */
	rtnl_lock();
	int inserted =
	    fib_trie_insert(&init_net, fib_table_by_id(&init_net, RT_TABLE_MAIN), &cfg, nullptr);
	rtnl_unlock();
	ASSERT_EQ(inserted, 0);
	peer_known(0x0a000003);
	EXPECT_EQ(route_gateway(0x0a050007), cpu_to_be32(0x0a000002));
	/* Not from the route's gateway: ignored. */
	auto p = redirect_msg(0x0a000004, 0x0a050007, 0x0a000003);
	receive(p.data(), u32(p.size()));
	EXPECT_EQ(route_gateway(0x0a050007), cpu_to_be32(0x0a000002));
	/* From it: this destination goes through 10.0.0.3 now, its neighbours do not. */
	p = redirect_msg(0x0a000002, 0x0a050007, 0x0a000003);
	receive(p.data(), u32(p.size()));
	EXPECT_EQ(route_gateway(0x0a050007), cpu_to_be32(0x0a000003));
	EXPECT_EQ(route_gateway(0x0a050008), cpu_to_be32(0x0a000002));
	/* Without shared media, a new gateway off the link is refused. */
	ipv4_conf_block *all = devinet_conf_all(&init_net);
	devinet_state_of(dev)->conf.data[IPV4_CONF_SHARED_MEDIA - 1] = 0;
	all->data[IPV4_CONF_SHARED_MEDIA - 1] = 0;
	p = redirect_msg(0x0a000002, 0x0a050009, 0x0b000003);
	receive(p.data(), u32(p.size()));
	EXPECT_EQ(route_gateway(0x0a050009), cpu_to_be32(0x0a000002));
	devinet_state_of(dev)->conf.data[IPV4_CONF_SHARED_MEDIA - 1] = 1;
	all->data[IPV4_CONF_SHARED_MEDIA - 1] = 1;
	/* Learnt redirects last 300 s. */
	pass(300 * HZ + SLACK);
	EXPECT_EQ(route_gateway(0x0a050007), cpu_to_be32(0x0a000002));
}

/* A request that came through a metadata tunnel is answered the way it came. */
TEST_F(Ipv4, ArpAnswerThroughAMetadataTunnelTakesTheWayBack)
{
	u32 held = dev->priv_flags;
	dev->priv_flags &= ~(NETDEV_PRIV_XMIT_DST_RELEASE | NETDEV_PRIV_XMIT_DST_RELEASE_PERM);
	metadata_dst *md = metadata_dst_create(4, METADATA_IP_TUNNEL, GFP_KERNEL);
	ASSERT_NE(md, nullptr);
	md->tun_info.key.tun_id = 77;
	md->tun_info.key.u.ipv4.src = cpu_to_be32(0xc0000209);
	md->tun_info.key.u.ipv4.dst = cpu_to_be32(0xc0000201);
	md->tun_info.key.tun_flags = 0x4;
	const u8 opts[4] = {1, 2, 3, 4};
	std::memcpy(ip_tunnel_info_opts(md), opts, 4);
	size_t from = sent.size();
	skbuff *skb = arp_packet(dev, 1, 0x0a000009, 0x0a000001);
	skb_dst_set(skb, &md->d);
	receive_arp(skb);
	skbuff *reply = nullptr;
	for (size_t i = from; i < sent.size(); i++)
		if (sent[i]->len > ETH_HLEN + 7 && sent[i]->data[12] == 0x08 &&
		    sent[i]->data[13] == 0x06 && sent[i]->data[ETH_HLEN + 7] == 2)
			reply = sent[i];
	ASSERT_NE(reply, nullptr);
	metadata_dst *ans = skb_metadata_dst(reply);
	ASSERT_NE(ans, nullptr) << "the reply carries the tunnel's answer";
	EXPECT_EQ(ans->type, METADATA_IP_TUNNEL);
	EXPECT_EQ(ans->tun_info.key.tun_id, 77u);
	EXPECT_EQ(ans->tun_info.key.u.ipv4.dst, cpu_to_be32(0xc0000209)) << "back to the source";
	EXPECT_EQ(ans->tun_info.key.tun_flags, 0x4);
	EXPECT_EQ(ans->tun_info.mode, IP_TUNNEL_INFO_TX);
	ASSERT_EQ(ans->tun_info.options_len, 4);
	EXPECT_EQ(std::memcmp(ip_tunnel_info_opts(ans), opts, 4), 0);
	/* A transmit-side destination (or another kind) has no answer. */
	metadata_dst *tx = metadata_dst_create(0, METADATA_IP_TUNNEL, GFP_KERNEL);
	ASSERT_NE(tx, nullptr);
	tx->tun_info.mode = IP_TUNNEL_INFO_TX;
	EXPECT_EQ(iptunnel_metadata_answer(tx, GFP_KERNEL), nullptr);
	tx->tun_info.mode = 0;
	tx->type = METADATA_HW_PORT_MUX;
	EXPECT_EQ(iptunnel_metadata_answer(tx, GFP_KERNEL), nullptr);
	dst_release_now(&tx->d);
	dev->priv_flags = held;
}

/* The ARP settings of the receiving device: which requests are answered, what is learnt. */
TEST_F(Ipv4, ArpSettingsDecideAnswersAndLearning)
{
	ipv4_dev_state *st = devinet_state_of(dev);
	auto set = [&](int index, int value) { st->conf.data[index - 1] = value; };
	auto replies = [&]() {
		size_t n = 0;
		for (const u8 *f : arp_frames())
			n += f[ETH_HLEN + 7] == 2;
		return n;
	};
	struct {
		const char *what;
		int ignore, filter;
		u32 sender, target;
		bool answered;
	} asks[] = {
	    {"an address of the device", 0, 0, 0x0a000009, 0x0a000001, true},
	    {"another device's address, weak host", 0, 0, 0x0a000009, 0x0a070001, true},
	    {"another device's address, ignore 1", 1, 0, 0x0a000009, 0x0a070001, false},
	    {"the device's own, ignore 1", 1, 0, 0x0a000009, 0x0a000001, true},
	    {"a sender outside its subnet, ignore 2", 2, 0, 0x0a050505, 0x0a000001, false},
	    {"a sender inside it, ignore 2", 2, 0, 0x0a000009, 0x0a000001, true},
	    {"a universe-scope address, ignore 3", 3, 0, 0x0a000009, 0x0a000001, true},
	    {"nothing, ignore 8", 8, 0, 0x0a000009, 0x0a000001, false},
	    {"ignore 9 answers", 9, 0, 0x0a000009, 0x0a000001, true},
	    {"the way back leaves by ip1, filter on", 0, 1, 0x0a070009, 0x0a000001, false},
	    {"the way back is ip0, filter on", 0, 1, 0x0a000009, 0x0a000001, true},
	};
	for (const auto &a : asks) {
		set(IPV4_CONF_ARP_IGNORE, a.ignore);
		set(IPV4_CONF_ARPFILTER, a.filter);
		size_t before = replies();
		int filtered = atomic_read(&ipv4_net(&init_net)->arp_filter_drops);
		receive_arp(arp_packet(dev, 1, a.sender, a.target));
		EXPECT_EQ(replies() - before, a.answered ? 1u : 0u) << a.what;
		EXPECT_EQ(atomic_read(&ipv4_net(&init_net)->arp_filter_drops) - filtered,
			  a.filter && !a.answered ? 1 : 0)
		    << a.what;
	}
	set(IPV4_CONF_ARP_IGNORE, 0);
	set(IPV4_CONF_ARPFILTER, 0);

	/* Unsolicited replies and announcements make entries only as arp_accept allows. */
	struct {
		const char *what;
		int accept, drop_gratuitous;
		u8 op;
		u32 sender, target;
		bool learnt;
	} learn[] = {
	    {"a reply, accept 0", 0, 0, 2, 0x0a000032, 0x0a000001, false},
	    {"a reply, accept 1", 1, 0, 2, 0x0a000033, 0x0a000001, true},
	    {"an announcement, accept 0", 0, 0, 1, 0x0a000034, 0x0a000034, false},
	    {"an announcement, accept 1", 1, 0, 1, 0x0a000035, 0x0a000035, true},
	    {"a gratuitous reply, accept 1", 1, 0, 2, 0x0a000036, 0x0a000036, true},
	    {"dropped announcements", 1, 1, 1, 0x0a000037, 0x0a000037, false},
	    {"a reply from the subnet, accept 2", 2, 0, 2, 0x0a000038, 0x0a000001, true},
	    {"a reply from elsewhere, accept 2", 2, 0, 2, 0x0a080001, 0x0a000001, false},
	    {"a request from a stranger, accept 1", 1, 0, 1, 0x0a000039, 0x0a0000fe, false},
	};
	for (const auto &l : learn) {
		set(IPV4_CONF_ARP_ACCEPT, l.accept);
		set(IPV4_CONF_DROP_GRATUITOUS_ARP, l.drop_gratuitous);
		receive_arp(arp_packet(dev, l.op, l.sender, l.target));
		be32 key = cpu_to_be32(l.sender);
		neighbour *n = neigh_find_entry(&arp_table, &key, dev);
		EXPECT_EQ(!is_error_or_null(n), l.learnt) << l.what;
		if (!is_error_or_null(n)) {
			/* A reply to this host confirms; an announcement is only heard. */
			EXPECT_EQ(n->nud_state, l.op == 2 ? NUD_REACHABLE : NUD_STALE) << l.what;
			EXPECT_EQ(std::memcmp(n->ha, PEER_MAC, 6), 0) << l.what;
			neigh_release(n);
		}
	}
	set(IPV4_CONF_ARP_ACCEPT, 0);
	set(IPV4_CONF_DROP_GRATUITOUS_ARP, 0);
}

/* The sender address of a request by arp_announce, for a packet from a second address. */
int gro_received, gro_completed, gro_completed_at;
skbuff *gro_test_receive(list_head *, skbuff *)
{
	gro_received++;
	return nullptr;
}
int gro_test_complete(skbuff *, int nhoff)
{
	gro_completed++;
	gro_completed_at = nhoff;
	return 0;
}
constexpr ipproto_offload gro_test_offload = {nullptr, gro_test_receive, gro_test_complete, 0};

/* A received datagram of protocol 253 for aggregation, its IPv4 header first. */
skbuff *gro_packet(const std::vector<u8> &p)
{
	skbuff *skb = __alloc_skb(u32(p.size()) + 64, GFP_KERNEL);
	skb_reserve(skb, 64);
	std::memcpy(skb_put(skb, u32(p.size())), p.data(), p.size());
	std::memset(skb->cb, 0, sizeof(skb->cb));
	gro_control(skb)->same_flow = 1;
	return skb;
}

TEST_F(Ipv4, AggregationGlueChecksTheHeaderAndFixesTheMergedOne)
{
	ASSERT_EQ(inet_upper_offload_add(&gro_test_offload, 253), 0);
	list_head held = LIST_HEAD_INIT(held);
	auto plain = passing(0x0a000009, 100, 64, true);
	auto with_options = plain;
	with_options[0] = 0x46;
	auto fragment = passing(0x0a000009, 100, 64, false);
	reinterpret_cast<ipv4_header *>(fragment.data())->frag_off = cpu_to_be16(IPV4_MF);
	ip_send_check(reinterpret_cast<ipv4_header *>(fragment.data()));
	auto longer = plain;
	longer.resize(120); /* received past its total length */
	struct {
		const char *name;
		const std::vector<u8> *pkt;
		u8 recursion;
		bool called, flushed;
	} cases[] = {
	    {"a plain header is handed on", &plain, 0, true, false},
	    {"options are never merged", &with_options, 0, false, true},
	    {"nor fragments", &fragment, 0, false, true},
	    {"a length that differs flushes", &longer, 0, true, true},
	    {"too deep a recursion flushes", &plain, 14, false, true},
	};
	for (auto &c : cases) {
		skbuff *skb = gro_packet(*c.pkt);
		gro_control(skb)->recursion = c.recursion;
		gro_received = 0;
		EXPECT_EQ(ipv4_gro_receive(&held, skb), nullptr) << c.name;
		EXPECT_EQ(gro_received, c.called ? 1 : 0) << c.name;
		EXPECT_EQ(gro_control(skb)->flush != 0, c.flushed) << c.name;
		if (c.called)
			EXPECT_EQ(gro_control(skb)->data_offset, 20) << c.name;
		skb_free_now(skb);
	}
	/* A held packet of another source is no longer of the flow. */
	auto other = passing(0x0a000009, 100, 64, true);
	reinterpret_cast<ipv4_header *>(other.data())->saddr = cpu_to_be32(0x0a000077);
	ip_send_check(reinterpret_cast<ipv4_header *>(other.data()));
	skbuff *h1 = gro_packet(plain), *h2 = gro_packet(other), *skb = gro_packet(plain);
	skb_list_add_tail(&held, h1);
	skb_list_add_tail(&held, h2);
	(void)ipv4_gro_receive(&held, skb);
	EXPECT_EQ(gro_control(h1)->same_flow, 1);
	EXPECT_EQ(gro_control(h2)->same_flow, 0);
	skb_free_now(skb);
	skb_free_now(skb_list_take_first(&held));
	skb_free_now(skb_list_take_first(&held));
	/* IPv4-in-IPv4 inside IPv4-in-IPv4 is not merged. */
	skb = gro_packet(plain);
	gro_control(skb)->encap_mark = 1;
	EXPECT_EQ(ipv4_in_ipv4_gro_receive(&held, skb), nullptr);
	EXPECT_EQ(gro_control(skb)->flush, 1);
	skb_free_now(skb);
	/* Completion: the merged packet's total length and checksum follow its length. */
	auto merged = passing(0x0a000009, 100, 64, true);
	merged.resize(1500);
	skb = gro_packet(merged);
	gro_completed = 0;
	EXPECT_EQ(ipv4_gro_complete(skb, 0), 0);
	EXPECT_EQ(gro_completed, 1);
	EXPECT_EQ(gro_completed_at, 20);
	skb_reset_network_header(skb);
	EXPECT_EQ(be16_to_cpu(ip_hdr(skb)->tot_len), 1500);
	EXPECT_EQ(ip_header_checksum(skb->data, 5), 0);
	skb_free_now(skb);
	EXPECT_EQ(inet_upper_offload_del(&gro_test_offload, 253), 0);
}

TEST_F(Ipv4, ProxyArpAnswersForWhatLiesBehindAnotherDevice)
{
	/* Who has 10.7.0.9 (behind ip1), asked on ip0 by 10.0.0.2. */
	ipv4_dev_state *st = devinet_state_of(dev);
	auto set = [&](int index, int value) { st->conf.data[index - 1] = value; };
	auto proxied = [&]() {
		size_t n = 0;
		be32 answered = cpu_to_be32(0x0a070009);
		for (const u8 *f : arp_frames())
			n += f[ETH_HLEN + 7] == 2 &&
			     !std::memcmp(f + ETH_HLEN + 14, &answered, 4) &&
			     !std::memcmp(f + ETH_HLEN + 8, dev->dev_addr, 6);
		return n;
	};
	neighbour_parms *parms = neigh_parms_of(&arp_table, dev);
	int delay = parms->data[NEIGH_VAR_PROXY_DELAY];
	parms->data[NEIGH_VAR_PROXY_DELAY] = 0;
	struct {
		const char *what;
		int forwarding, proxy_arp, medium, other_medium;
		bool entry, answered;
	} asks[] = {
	    {"proxy_arp off", 1, 0, 0, 0, false, false},
	    {"proxy_arp on", 1, 1, 0, 0, false, true},
	    {"proxy_arp on, medium -1", 1, 1, -1, 0, false, false},
	    {"the other device on another medium", 1, 1, 1, 2, false, true},
	    {"both devices on one medium", 1, 1, 1, 1, false, false},
	    {"a proxy entry for the address", 1, 0, 0, 0, true, true},
	    {"forwarding off", 0, 1, 0, 0, false, false},
	};
	be32 target = cpu_to_be32(0x0a070009);
	for (const auto &a : asks) {
		set(IPV4_CONF_FORWARDING, a.forwarding);
		set(IPV4_CONF_PROXY_ARP, a.proxy_arp);
		set(IPV4_CONF_MEDIUM_ID, a.medium);
		devinet_state_of(other)->conf.data[IPV4_CONF_MEDIUM_ID - 1] = a.other_medium;
		if (a.entry) {
			rtnl_lock();
			ASSERT_EQ(
			    neigh_proxy_create(&arp_table, &init_net, &target, nullptr, 0, 0, true),
			    0);
			rtnl_unlock();
		}
		size_t before = proxied();
		receive_arp(arp_packet(dev, 1, 0x0a000002, 0x0a070009));
		EXPECT_EQ(proxied() - before, a.answered ? 1u : 0u) << a.what;
		if (a.entry) {
			rtnl_lock();
			EXPECT_EQ(neigh_proxy_delete(&arp_table, &init_net, &target, nullptr), 0);
			rtnl_unlock();
		}
	}

	/* A broadcast request waits a random while below proxy_delay, then is answered. */
	set(IPV4_CONF_FORWARDING, 1);
	set(IPV4_CONF_PROXY_ARP, 1);
	parms->data[NEIGH_VAR_PROXY_DELAY] = HZ / 2;
	size_t before = proxied();
	skbuff *req = arp_packet(dev, 1, 0x0a000002, 0x0a070009);
	req->pkt_type = SKB_PKT_BROADCAST;
	receive_arp(req);
	EXPECT_EQ(proxied(), before) << "held back";
	EXPECT_EQ(skb_queue_len(&arp_table.proxy_queue), 1u);
	pass(HZ / 2 + 1);
	EXPECT_EQ(proxied(), before + 1);
	EXPECT_EQ(skb_queue_len(&arp_table.proxy_queue), 0u);

	parms->data[NEIGH_VAR_PROXY_DELAY] = delay;
	set(IPV4_CONF_FORWARDING, 0);
	set(IPV4_CONF_PROXY_ARP, 0);
	set(IPV4_CONF_MEDIUM_ID, 0);
	devinet_state_of(other)->conf.data[IPV4_CONF_MEDIUM_ID - 1] = 0;
}

TEST_F(Ipv4, ArpAnnounceChoosesTheRequestsSender)
{
	ipv4_dev_state *st = devinet_state_of(dev);
	socket *s = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_RAW, 253, &s), 0);
	/* The packet's source is ip0's; the target 10.0.0.70 shares its subnet. */
	const struct {
		int announce;
		u32 target;
		u32 sender;
	} cases[] = {
	    {0, 0x0a000046, 0x0a000001},
	    {1, 0x0a000047, 0x0a000001},
	    {2, 0x0a000048, 0x0a000001},
	};
	for (const auto &c : cases) {
		st->conf.data[IPV4_CONF_ARP_ANNOUNCE - 1] = c.announce;
		size_t before = arp_frames().size();
		EXPECT_EQ(send_to(s, c.target & 0xff), 16);
		run_softirqs();
		pass(HZ + SLACK);
		auto frames = arp_frames();
		ASSERT_GT(frames.size(), before) << c.announce;
		be32 sender;
		std::memcpy(&sender, frames[before] + ETH_HLEN + 14, 4);
		EXPECT_EQ(be32_to_cpu(sender), c.sender) << c.announce;
	}
	st->conf.data[IPV4_CONF_ARP_ANNOUNCE - 1] = 0;
	sock_release(s);
}

} // namespace
