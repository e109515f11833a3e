/*
 * The IPv6 packet paths over the loopback device and a fake Ethernet-like
 * device, each given an IPv6 state by the test: the classification of
 * addresses, the header checks with their counters (a v4-mapped source
 * included), delivery through chains of extension headers and their
 * limit, options with their fill rules and action bits, the jumbo
 * option, routing headers (type 0 refused while segments are left,
 * segment routing to a local next segment), the header walkers, and
 * reassembly with atomic fragments, overlaps, duplicates, bad lengths and
 * time-outs; receive coalescing over nested headers and its flow
 * comparison. The packets come from ipv6_golden.py; ICMPv6 errors are read
 * from what the error sender noted.
 */
#include "../ipv4/inet_test_fixture.h"

#include <norva/irq_work.h>
#include <norva/addrconf.h>
#include <norva/ipv6_mcast.h>
#include <norva/fib.h>
#include <norva/inet_frag.h>
#include <norva/inetdevice.h>
#include <norva/ip.h>
#include <norva/ip6_fib.h>
#include <norva/ipv6.h>
#include <norva/ndisc.h>
#include <norva/neighbour.h>
#include <norva/rpl.h>
#include <norva/seg6.h>
#include <norva/ioam6.h>
#include <norva/slab.h>

#include <asm/checksum.h>
#include <asm/host_rcu.h>
#include <asm/host_sched.h>

#include <cstring>
#include <vector>

#include "../ipv4/devinet_internal.h"
#include "ipv6_golden.h"
#include "ipv6_internal.h"
#include "ipv6_sock.h"
#include "../ipv4/tcp_internal.h"
#include "../ipv4/udp_internal.h"

namespace
{

/* What the test's UDP stand-in received: lengths and hop limits. */
std::vector<std::vector<u8>> delivered;
std::vector<u8> delivered_hop_limit;
std::vector<dst *> delivered_route;
std::vector<bool> delivered_zerocopy;
std::vector<in6_addr> delivered_source;
int count_udp(skbuff *skb)
{
	delivered_source.push_back(ipv6_hdr(skb)->saddr);
	/* A reassembled datagram may arrive chained: read it through the buffer. */
	delivered.emplace_back(skb->len);
	EXPECT_EQ(skb_copy_bits(skb, 0, delivered.back().data(), skb->len), 0);
	delivered_zerocopy.push_back((skb_shinfo(skb)->flags & SKB_SHINFO_ZEROCOPY) != 0);
	delivered_route.push_back(skb_dst(skb));
	delivered_hop_limit.push_back(ipv6_hdr(skb)->hop_limit);
	skb_free_now(skb);
	return 0;
}
constexpr inet6_upper_protocol test_udp = {count_udp, nullptr,
					   INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};
/* An encapsulation: its 8-byte header off, the inner protocol's number back. */
int decapsulate(skbuff *skb)
{
	(void)skb_pull(skb, 8);
	return NEXTHDR_UDP;
}
constexpr inet6_upper_protocol test_encap = {decapsulate, nullptr,
					     INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};

/* A minute's timer fires up to an eighth late (the wheel's coarser levels). */
constexpr unsigned long PAST_A_MINUTE = 60 * HZ + 60 * HZ / 8 + HZ;

struct Ipv6 : InetWorld {
	static net_device *eth;
	net_device *lo = nullptr;

	static ipv6_dev_state *give_state(net_device *dev)
	{
		if (ipv6_dev_state *have = ipv6_dev_state_of(dev)) {
			/* Address configuration gave it one. */
			have->config.seg6_enabled = 1;
			have->config.rpl_seg_enabled = 1;
			return have;
		}
		auto *idev =
		    static_cast<ipv6_dev_state *>(kzalloc(sizeof(ipv6_dev_state), GFP_KERNEL));
		idev->dev = dev;
		INIT_LIST_HEAD(&idev->address_list);
		ipv6_mc_dev_init(idev);
		idev->config.seg6_enabled = 1;
		idev->config.rpl_seg_enabled = 1;
		dev->ip6_state = idev;
		return idev;
	}
	static void SetUpTestSuite()
	{
		InetWorld::SetUpTestSuite();
		static bool started;
		if (started)
			return;
		started = true;
		ASSERT_EQ(ipv6_start(), 0); /* the whole of IPv6, routing and addresses included */
		ASSERT_EQ(ipv6_offload_init(), 0); /* at boot an earlier level registers them */
		/* The packet-path tests count datagrams of next header 17 themselves: UDP over
		 * IPv6, which the family started, steps aside. */
		ASSERT_EQ(
		    ipv6_upper_protocol_remove(ipv6_upper_protocols[NEXTHDR_UDP], NEXTHDR_UDP), 0);
		ASSERT_EQ(ipv6_upper_protocol_add(&test_udp, NEXTHDR_UDP), 0);
		ASSERT_EQ(ipv6_upper_protocol_add(&test_encap, 254), 0);
		EXPECT_EQ(ipv6_upper_protocol_add(&test_udp, 254), -1) << "the slot is taken";
		give_state(init_net.loopback_dev);
	}
	void SetUp() override
	{
		InetWorld::SetUp();
		if (!eth) {
			eth = fake_device("eth6", 1, 100);
			up(eth);
			give_state(eth);
		}
		priv(eth)->sent = &sent;
		lo = init_net.loopback_dev;
		delivered.clear();
		delivered_hop_limit.clear();
		delivered_route.clear();
		delivered_zerocopy.clear();
		delivered_source.clear();
		ipv6_net_state *s = ipv6_net(&init_net);
		s->seg6_enabled_all = 1;
		s->rpl_seg_enabled_all = 1;
		s->max_dst_opts_number = 8;
	}
	static u64 counter(ipv6_counter c) { return ipv6_net(&init_net)->mib[c]; }
	/* Hands one packet to the IPv6 receive path as dev would. */
	static void receive(const unsigned char *data, u32 len, net_device *dev,
			    u8 pkt_type = SKB_PKT_HOST, u32 tail = 0)
	{
		skbuff *skb = __alloc_skb(len + tail + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		std::memcpy(skb_put(skb, len), data, len);
		if (tail)
			std::memset(skb_put(skb, tail), 0, tail);
		skb->dev = dev;
		skb->protocol = cpu_to_be16(ETH_P_IPV6);
		skb->pkt_type = pkt_type;
		local_bh_disable();
		(void)ipv6_receive(skb, dev, nullptr, dev);
		local_bh_enable();
		run_softirqs();
	}
	void receive_lo(const unsigned char *data, u32 len) { receive(data, len, lo); }
	static void pass(unsigned long ticks)
	{
		for (unsigned long i = 0; i < ticks; i++) {
			jiffies = jiffies + 1;
			host_timers_run();
		}
		run_softirqs();
	}
	/* The ICMPv6 errors noted from here on. */
	struct errors {
		u32 start = icmp6_errors_noted.count;
		u32 count() const { return icmp6_errors_noted.count - start; }
	};
};

net_device *Ipv6::eth;

#define PKT(name) golden_##name, sizeof(golden_##name)

TEST(Ipv6Address, ClassificationGivesTypeAndScope)
{
	struct {
		const unsigned char *addr;
		u32 expected;
	} cases[] = {
	    {golden_addr_any, 0},
	    {golden_addr_loopback, 0x00020011},
	    {golden_addr_link_local, 0x00020021},
	    {golden_addr_all_nodes, 0x00020022},
	    {golden_addr_node_local_mc, 0x00010012},
	    {golden_addr_global_mc, 0x000e0002},
	    {golden_addr_mapped, 0x000e1000},
	    {golden_addr_compat, 0x000e0081},
	    {golden_addr_documentation, 0x000e0001},
	    {golden_addr_unique_local, 0x000e0001},
	    {golden_addr_site_local, 0x00050041},
	};
	for (auto &c : cases) {
		in6_addr a;
		std::memcpy(&a, c.addr, 16);
		EXPECT_EQ(__ipv6_addr_type(&a), c.expected) << std::hex << c.expected;
	}
}

TEST_F(Ipv6, HeaderChecksDropAndCount)
{
	struct {
		const char *name;
		const unsigned char *data;
		u32 len;
		net_device *dev;
		u8 pkt_type;
		ipv6_counter counter;
	} cases[] = {
	    {"version 4", PKT(bad_version), lo, SKB_PKT_HOST, IP6STAT_INHDRERRORS},
	    {"payload beyond the buffer", PKT(truncated), lo, SKB_PKT_HOST,
	     IP6STAT_INTRUNCATEDPKTS},
	    {"ff01::1 off loopback", PKT(node_local_mc), eth, SKB_PKT_MULTICAST,
	     IP6STAT_INHDRERRORS},
	    {"ff00::1 (scope 0)", PKT(scope0_mc), lo, SKB_PKT_LOOPBACK, IP6STAT_INHDRERRORS},
	    {"::1 source off loopback", PKT(lo_source_on_eth), eth, SKB_PKT_HOST,
	     IP6STAT_INHDRERRORS},
	    {"multicast source", PKT(mc_source), lo, SKB_PKT_HOST, IP6STAT_INHDRERRORS},
	    {"v4-mapped source", PKT(mapped_source), lo, SKB_PKT_HOST, IP6STAT_INHDRERRORS},
	};
	for (auto &c : cases) {
		u64 before = counter(c.counter), received = counter(IP6STAT_INRECEIVES);
		u64 dev_before = ipv6_dev_state_of(c.dev)->stats[c.counter];
		receive(c.data, c.len, c.dev, c.pkt_type);
		EXPECT_EQ(counter(c.counter), before + 1) << c.name;
		EXPECT_EQ(ipv6_dev_state_of(c.dev)->stats[c.counter], dev_before + 1) << c.name;
		EXPECT_EQ(counter(IP6STAT_INRECEIVES), received + 1) << c.name;
		EXPECT_TRUE(delivered.empty()) << c.name;
	}
	/* The same node-local packet looped back is accepted (and goes to multicast input, where
	 * lo, which listens to ff01::1, delivers it). */
	u64 mcast = counter(IP6STAT_INMCASTPKTS), errors = counter(IP6STAT_INHDRERRORS);
	receive(PKT(node_local_mc), lo, SKB_PKT_LOOPBACK);
	EXPECT_EQ(counter(IP6STAT_INMCASTPKTS), mcast + 1);
	EXPECT_EQ(counter(IP6STAT_INHDRERRORS), errors);
	delivered.clear();

	u64 delivers = counter(IP6STAT_INDELIVERS);
	receive_lo(PKT(udp_lo));
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0].size(), 16u);
	EXPECT_EQ(counter(IP6STAT_INDELIVERS), delivers + 1);
	EXPECT_EQ(counter(IP6STAT_INNOECTPKTS) > 0, true);
}

TEST_F(Ipv6, BurstToOneDestinationSharesOneRoute)
{
	skbuff_queue list;
	skb_queue_init(&list);
	for (int i = 0; i < 3; i++) {
		skbuff *skb = __alloc_skb(sizeof(golden_udp_lo) + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		std::memcpy(skb_put(skb, sizeof(golden_udp_lo)), golden_udp_lo,
			    sizeof(golden_udp_lo));
		skb->dev = lo;
		skb->protocol = cpu_to_be16(ETH_P_IPV6);
		skb_queue_tail(&list, skb);
	}
	local_bh_disable();
	ipv6_receive_list(&list, nullptr, lo);
	local_bh_enable();
	ASSERT_EQ(delivered_route.size(), 3u);
	EXPECT_NE(delivered_route[0], nullptr);
	EXPECT_EQ(delivered_route[1], delivered_route[0]) << "the first packet's route is reused";
	EXPECT_EQ(delivered_route[2], delivered_route[0]);
}

TEST_F(Ipv6, DeviceWithoutStateOrDisabledDiscards)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(lo);
	idev->config.disable_ipv6 = 1;
	u64 discards = counter(IP6STAT_INDISCARDS);
	receive_lo(PKT(udp_lo));
	idev->config.disable_ipv6 = 0;
	lo->ip6_state = nullptr;
	receive_lo(PKT(udp_lo));
	lo->ip6_state = idev;
	EXPECT_EQ(counter(IP6STAT_INDISCARDS), discards + 2);
	EXPECT_TRUE(delivered.empty());
}

struct zerocopy_note {
	skb_zerocopy_record rec;
	int completions;
};
void zerocopy_done(skb_zerocopy_record *rec, const skbuff *)
{
	record_of(rec, zerocopy_note, rec)->completions++;
}

TEST_F(Ipv6, ZeroCopyDataIsReleasedBeforeDelivery)
{
	zerocopy_note note = {{zerocopy_done, {}, 0}, 0};
	refcount_set(&note.rec.refs, 1);
	skbuff *skb = __alloc_skb(sizeof(golden_udp_lo) + 64, GFP_KERNEL);
	skb_reserve(skb, 64);
	std::memcpy(skb_put(skb, sizeof(golden_udp_lo)), golden_udp_lo, sizeof(golden_udp_lo));
	skb_shinfo(skb)->destructor_arg = &note.rec;
	skb_shinfo(skb)->flags |= SKB_SHINFO_ZEROCOPY;
	skb->dev = lo;
	skb->protocol = cpu_to_be16(ETH_P_IPV6);
	local_bh_disable();
	(void)ipv6_receive(skb, lo, nullptr, lo);
	local_bh_enable();
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_FALSE(delivered_zerocopy[0]) << "the sender's data was let go before delivery";
	EXPECT_EQ(note.completions, 1);
}

TEST_F(Ipv6, PayloadLengthZeroWithoutJumboIsTheHeaderAlone)
{
	receive_lo(PKT(plen0_trailing));
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0].size(), 0u) << "trimmed to the 40-byte header";
}

TEST_F(Ipv6, UnknownNextHeaderDrawsParameterProblemAtItsByte)
{
	struct {
		const char *name;
		const unsigned char *data;
		u32 len;
		u32 pointer;
	} cases[] = {
	    {"after the fixed header", PKT(nexthdr_253), 6},
	    {"after a hop-by-hop header", PKT(hbh_nexthdr_253), 40},
	};
	for (auto &c : cases) {
		errors e;
		u64 unknown = counter(IP6STAT_INUNKNOWNPROTOS);
		receive_lo(c.data, c.len);
		ASSERT_EQ(e.count(), 1u) << c.name;
		EXPECT_EQ(icmp6_errors_noted.type, ICMPV6_PARAMPROB) << c.name;
		EXPECT_EQ(icmp6_errors_noted.code, ICMPV6_UNK_NEXTHDR) << c.name;
		EXPECT_EQ(icmp6_errors_noted.info, c.pointer) << c.name;
		EXPECT_EQ(counter(IP6STAT_INUNKNOWNPROTOS), unknown + 1) << c.name;
	}
}

TEST_F(Ipv6, EncapsulationHandsOverItsInnerProtocol)
{
	receive_lo(PKT(encapsulated));
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0].size(), 16u) << "the inner UDP datagram";
}

TEST_F(Ipv6, ThirteenExtensionHeadersAreTooMany)
{
	receive_lo(PKT(dest_12));
	EXPECT_EQ(delivered.size(), 1u) << "twelve destination-options headers pass";
	u64 discards = counter(IP6STAT_INDISCARDS);
	receive_lo(PKT(dest_13));
	receive_lo(PKT(hbh_dest_12));
	EXPECT_EQ(delivered.size(), 1u);
	EXPECT_EQ(counter(IP6STAT_INDISCARDS), discards + 2)
	    << "13 destination headers, or 12 after a hop-by-hop header";
}

TEST_F(Ipv6, OptionsFollowTheirFillAndActionRules)
{
	struct {
		const char *name;
		const unsigned char *data;
		u32 len;
		net_device *dev;
		bool delivered;
		int icmp_code; /* -1: no error */
		u32 pointer;
	} cases[] = {
	    {"14 Pad1 bytes", PKT(hbh_pad1_14), lo, false, -1, 0},
	    {"one PadN of 6", PKT(hbh_padn_6), lo, true, -1, 0},
	    {"PadN carrying data", PKT(hbh_padn_data), lo, false, -1, 0},
	    {"0x80 to multicast", PKT(hbh_unknown_80_mc), eth, false, ICMPV6_UNK_OPTION, 42},
	    {"0xC0 to multicast", PKT(hbh_unknown_c0_mc), eth, false, -1, 0},
	    {"0xC0 to unicast", PKT(hbh_unknown_c0), lo, false, ICMPV6_UNK_OPTION, 42},
	    {"unknown type 00 skipped", PKT(hbh_unknown_00), lo, true, -1, 0},
	    {"router alert", PKT(hbh_router_alert), lo, true, -1, 0},
	    {"payload length 0 without jumbo", PKT(plen0_hbh_no_jumbo), lo, false, -1, 0},
	    {"jumbo length 1000", PKT(jumbo_small), lo, false, ICMPV6_HDR_FIELD, 44},
	    {"jumbo with a payload length", PKT(jumbo_with_plen), lo, false, ICMPV6_HDR_FIELD, 42},
	};
	for (auto &c : cases) {
		errors e;
		delivered.clear();
		receive(c.data, c.len, c.dev, c.dev == eth ? SKB_PKT_MULTICAST : SKB_PKT_HOST);
		EXPECT_EQ(delivered.size(), c.delivered ? 1u : 0u) << c.name;
		EXPECT_EQ(e.count(), c.icmp_code < 0 ? 0u : 1u) << c.name;
		if (c.icmp_code >= 0 && e.count()) {
			EXPECT_EQ(icmp6_errors_noted.type, ICMPV6_PARAMPROB) << c.name;
			EXPECT_EQ(icmp6_errors_noted.code, c.icmp_code) << c.name;
			EXPECT_EQ(icmp6_errors_noted.info, c.pointer) << c.name;
		}
	}
	/* With at most two options and none unknown, an unknown type-00 option drops silently. */
	ipv6_net(&init_net)->max_dst_opts_number = -2;
	errors e;
	delivered.clear();
	receive_lo(PKT(dest_unknown_00));
	EXPECT_TRUE(delivered.empty());
	EXPECT_EQ(e.count(), 0u);
}

TEST_F(Ipv6, JumboOptionGivesTheLength)
{
	/* The good jumbo packet: payload length 0 and an option of 65544 (the hop-by-hop header,
	 * the UDP header and 65528 zero bytes). */
	std::vector<u8> p(golden_jumbo_small, golden_jumbo_small + sizeof(golden_jumbo_small));
	u32 len = 65544;
	p[44] = u8(len >> 24);
	p[45] = u8(len >> 16);
	p[46] = u8(len >> 8);
	p[47] = u8(len);
	receive(p.data(), u32(p.size()), lo, SKB_PKT_HOST, len - u32(p.size() - 40) + 100);
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0].size(), len - 8) << "trimmed to the jumbo length";
}

TEST_F(Ipv6, RoutingHeadersOfUnknownTypeAndSegmentRouting)
{
	errors e;
	u64 hdr_errors = counter(IP6STAT_INHDRERRORS);
	receive_lo(PKT(rh0_left_1));
	ASSERT_EQ(e.count(), 1u);
	EXPECT_EQ(icmp6_errors_noted.type, ICMPV6_PARAMPROB);
	EXPECT_EQ(icmp6_errors_noted.code, ICMPV6_HDR_FIELD);
	EXPECT_EQ(icmp6_errors_noted.info, 42u) << "the routing type byte";
	EXPECT_EQ(counter(IP6STAT_INHDRERRORS), hdr_errors + 1);
	receive_lo(PKT(rh0_left_0));
	EXPECT_EQ(delivered.size(), 1u) << "a spent type 0 header is passed over";

	receive_lo(PKT(srh_left_too_big));
	ASSERT_EQ(e.count(), 2u);
	EXPECT_EQ(icmp6_errors_noted.info, 43u) << "segments left";

	receive_lo(PKT(srh_hop_1));
	ASSERT_EQ(e.count(), 3u);
	EXPECT_EQ(icmp6_errors_noted.type, ICMPV6_TIME_EXCEED);
	EXPECT_EQ(icmp6_errors_noted.code, ICMPV6_EXC_HOPLIMIT);
	EXPECT_EQ(delivered.size(), 1u);

	receive_lo(PKT(srh_hop_2));
	ASSERT_EQ(delivered.size(), 2u) << "the local next segment processed, then delivered";
	EXPECT_EQ(delivered_hop_limit[1], 1) << "one hop used";

	ipv6_net(&init_net)->seg6_enabled_all = 0;
	receive_lo(PKT(srh_hop_2));
	EXPECT_EQ(delivered.size(), 2u) << "segment routing off";
}

/* An ICMPv6 error quoting a packet with a segment routing header notes where that header is
 * (from the quoted start) for the error handlers; the packet's position is kept. */
TEST_F(Ipv6, QuotedSegmentRoutingHeaderIsNoted)
{
	struct {
		const unsigned char *pkt;
		u32 len;
		bool srh;
	} cases[] = {{PKT(srh_hop_2), true}, {PKT(rh0_left_1), false}};
	for (auto &c : cases) {
		skbuff *skb = __alloc_skb(c.len + 8 + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		static const u8 unreachable[8] = {1, 0, 0, 0, 0, 0, 0, 0};
		std::memcpy(skb_put(skb, 8), unreachable, 8);
		std::memcpy(skb_put(skb, c.len), c.pkt, c.len);
		skb_reset_transport_header(skb);
		skb->dev = lo;
		std::memset(skb->cb, 0, sizeof(skb->cb));
		u8 *start = skb->data;
		EXPECT_EQ(icmp6_deliver_error(skb, 1, 0, cpu_to_be32(0)), u32(DROP_CONSUMED));
		EXPECT_EQ(skb->data, start);
		EXPECT_EQ(bool(ipv6_cb(skb)->flags & IP6_CB_SRH_QUOTED), c.srh);
		if (c.srh)
			EXPECT_EQ(ipv6_cb(skb)->srhoff, 40u) << "after the quoted IPv6 header";
		skb_free_now(skb);
	}
}

TEST_F(Ipv6, RplHeadersMoveTheDestinationToTheNextAddress)
{
	struct {
		const char *name;
		const unsigned char *data;
		u32 len;
		bool delivered;
		int icmp_type; /* -1: no error */
		u32 pointer;
	} cases[] = {
	    {"compressed, the next hop here", PKT(rpl_hop_2), true, -1, 0},
	    {"whole addresses, compressed again", PKT(rpl_full), true, -1, 0},
	    {"hop limit 1", PKT(rpl_hop_1), false, ICMPV6_TIME_EXCEED, 0},
	    {"segments left beyond the addresses", PKT(rpl_left_too_big), false, ICMPV6_PARAMPROB,
	     43},
	    {"multicast next address", PKT(rpl_mc_next), false, -1, 0},
	};
	for (auto &c : cases) {
		errors e;
		delivered.clear();
		delivered_hop_limit.clear();
		delivered_source.clear();
		receive_lo(c.data, c.len);
		ASSERT_EQ(delivered.size(), c.delivered ? 1u : 0u) << c.name;
		if (c.delivered) {
			EXPECT_EQ(delivered_hop_limit[0], 1) << c.name << ": one hop used";
			EXPECT_EQ(std::memcmp(&delivered_source[0], golden_addr_loopback, 16), 0)
			    << c.name << ": the fixed header moved whole";
			ASSERT_EQ(delivered[0].size(), 16u) << c.name;
			EXPECT_EQ(std::memcmp(delivered[0].data(), golden_udp_lo + 40, 16), 0)
			    << c.name;
		}
		ASSERT_EQ(e.count(), c.icmp_type < 0 ? 0u : 1u) << c.name;
		if (c.icmp_type >= 0) {
			EXPECT_EQ(icmp6_errors_noted.type, c.icmp_type) << c.name;
			EXPECT_EQ(icmp6_errors_noted.code, 0) << c.name;
			EXPECT_EQ(icmp6_errors_noted.info, c.pointer) << c.name;
		}
	}
	ipv6_net(&init_net)->rpl_seg_enabled_all = 0;
	delivered.clear();
	receive_lo(PKT(rpl_hop_2));
	EXPECT_TRUE(delivered.empty()) << "RPL headers switched off";
}

TEST(Rpl, CompressionElidesTheBytesSharedWithTheDestination)
{
	auto address = [](u8 b13, u8 b15) {
		in6_addr a = {};
		a.s6_addr[0] = 0x20, a.s6_addr[1] = 0x01, a.s6_addr[2] = 0x0d, a.s6_addr[3] = 0xb8;
		a.s6_addr[13] = b13, a.s6_addr[15] = b15;
		return a;
	};
	in6_addr d = address(0, 9);
	u8 full[8 + 32] = {NEXTHDR_UDP, 4, 3, 1};
	in6_addr a0 = address(1, 2), a1 = address(0, 3);
	std::memcpy(full + 8, &a0, 16);
	std::memcpy(full + 24, &a1, 16);
	u8 packed[8 + 32] = {}, back[8 + 32] = {};
	auto *fh = reinterpret_cast<ipv6_rpl_header *>(full);
	auto *ph = reinterpret_cast<ipv6_rpl_header *>(packed);
	auto *bh = reinterpret_cast<ipv6_rpl_header *>(back);
	rpl_srh_compress(ph, fh, &d, 1);
	EXPECT_EQ(ph->cmpr, 13 << 4 | 15) << "13 bytes shared by the first, 15 by the last";
	EXPECT_EQ(ph->hdrlen, 1) << "3 + 1 bytes, padded to 8";
	EXPECT_EQ(ph->pad_reserved >> 4, 4);
	EXPECT_EQ(ph->segments_left, 1);
	rpl_srh_decompress(bh, ph, &d, 1);
	EXPECT_EQ(std::memcmp(back, full, sizeof(full)), 0) << "expanding gives the addresses back";

	/* Addresses equal to the destination keep one byte each. */
	std::memcpy(full + 8, &d, 16);
	std::memcpy(full + 24, &d, 16);
	rpl_srh_compress(ph, fh, &d, 1);
	EXPECT_EQ(ph->cmpr, 0xff);
	EXPECT_EQ(ph->hdrlen, 1);
}

/* A packet as skbuff with its network header at the data. */
skbuff *as_skb(const unsigned char *data, u32 len)
{
	skbuff *skb = __alloc_skb(len + 16, GFP_KERNEL);
	skb_reserve(skb, 16);
	std::memcpy(skb_put(skb, len), data, len);
	skb_reset_network_header(skb);
	return skb;
}

TEST_F(Ipv6, HeaderWalkers)
{
	skbuff *skb = as_skb(PKT(dest_13));
	u8 nh = 60;
	be16 fo;
	EXPECT_EQ(ipv6_skip_ext_headers(skb, 40, &nh, &fo), -1) << "13 headers";
	unsigned off = 0;
	EXPECT_EQ(ipv6_find_hdr(skb, &off, NEXTHDR_UDP, nullptr, nullptr), -EBADMSG);
	skb_free_now(skb);

	skb = as_skb(PKT(dest_12));
	nh = 60;
	EXPECT_EQ(ipv6_skip_ext_headers(skb, 40, &nh, &fo), 40 + 12 * 8);
	EXPECT_EQ(nh, NEXTHDR_UDP);
	off = 0;
	EXPECT_EQ(ipv6_find_hdr(skb, &off, NEXTHDR_UDP, nullptr, nullptr), NEXTHDR_UDP);
	EXPECT_EQ(off, 40u + 12 * 8);
	skb_free_now(skb);

	/* A later fragment: TCP is not found; a negative target gives its next header. */
	skb = as_skb(PKT(frag_last_16));
	off = 0;
	EXPECT_EQ(ipv6_find_hdr(skb, &off, NEXTHDR_TCP, nullptr, nullptr), -ENOENT);
	off = 0;
	u16 fragoff = 0;
	int flags = 0;
	EXPECT_EQ(ipv6_find_hdr(skb, &off, -1, &fragoff, &flags), NEXTHDR_UDP);
	EXPECT_EQ(fragoff, 16);
	EXPECT_EQ(flags & IP6_FH_F_FRAG, IP6_FH_F_FRAG);
	skb_free_now(skb);

	/* The fragment header goes after hop-by-hop and routing headers. */
	skb = as_skb(PKT(rh0_left_0));
	u8 *at;
	EXPECT_EQ(ipv6_frag_insert_offset(skb, &at), 40 + 24);
	EXPECT_EQ(at, skb->data + 40) << "the routing header's next-header byte";
	skb_free_now(skb);
}

TEST_F(Ipv6, ReassemblyOfInOrderDuplicateAndOverlappingFragments)
{
	u64 oks = counter(IP6STAT_REASMOKS), fails = counter(IP6STAT_REASMFAILS);
	receive_lo(PKT(frag_atomic));
	ASSERT_EQ(delivered.size(), 1u) << "an atomic fragment passes at once";
	EXPECT_EQ(delivered[0].size(), 32u);
	EXPECT_EQ(counter(IP6STAT_REASMOKS), oks + 1);

	/* A duplicate is dropped alone; the datagram still completes. */
	receive_lo(PKT(frag_first_16));
	receive_lo(PKT(frag_first_16));
	receive_lo(PKT(frag_last_16));
	ASSERT_EQ(delivered.size(), 2u);
	ASSERT_EQ(delivered[1].size(), 32u);
	EXPECT_EQ(std::memcmp(delivered[1].data(), golden_frag_data, 32), 0);
	EXPECT_EQ(counter(IP6STAT_REASMOKS), oks + 2);

	/* Reassembled with a hop-by-hop header in front of the fragment header. */
	receive_lo(PKT(frag_hbh_last));
	receive_lo(PKT(frag_hbh_first));
	ASSERT_EQ(delivered.size(), 3u);
	EXPECT_EQ(std::memcmp(delivered[2].data(), golden_frag_data, 32), 0);

	/* An overlap by 8 bytes discards the datagram. */
	receive_lo(PKT(frag_first_16));
	receive_lo(PKT(frag_overlap_8));
	receive_lo(PKT(frag_last_16));
	EXPECT_EQ(delivered.size(), 3u);
	EXPECT_EQ(counter(IP6STAT_REASMFAILS), fails + 1);
	EXPECT_EQ(counter(IP6STAT_REASMOVERLAPS) > 0, true);
	pass(PAST_A_MINUTE); /* the last fragment's new queue times out */
}

TEST_F(Ipv6, FragmentErrorsDrawParameterProblems)
{
	struct {
		const char *name;
		const unsigned char *data;
		u32 len;
		u8 code;
		u32 pointer;
	} cases[] = {
	    {"length not a multiple of 8", PKT(frag_first_12), ICMPV6_HDR_FIELD, 4},
	    {"first fragment inside the TCP header", PKT(frag_short_tcp), ICMPV6_HDR_INCOMP, 0},
	    {"fragment header in a reassembled packet", PKT(frag_nested), ICMPV6_HDR_FIELD, 48},
	};
	for (auto &c : cases) {
		errors e;
		receive_lo(c.data, c.len);
		ASSERT_EQ(e.count(), 1u) << c.name;
		EXPECT_EQ(icmp6_errors_noted.type, ICMPV6_PARAMPROB) << c.name;
		EXPECT_EQ(icmp6_errors_noted.code, c.code) << c.name;
		EXPECT_EQ(icmp6_errors_noted.info, c.pointer) << c.name;
	}
	EXPECT_TRUE(delivered.empty());
}

/* One fragment handed to reassembly as local delivery would, arriving on dev (considered to
 * have come in on iif when given): what it says. */
int fragment_on(const unsigned char *data, u32 len, net_device *dev, int iif = 0)
{
	skbuff *skb = as_skb(data, len);
	skb->dev = dev;
	skb_set_transport_header(skb, sizeof(ipv6_header));
	ipv6_cb(skb)->nhoff = __builtin_offsetof(ipv6_header, nexthdr);
	ipv6_cb(skb)->iif = iif ? iif : dev->ifindex;
	(void)skb_pull(skb, sizeof(ipv6_header));
	local_bh_disable();
	rcu_read_lock();
	int ret = ipv6_frag_receive(skb);
	rcu_read_unlock();
	local_bh_enable();
	if (ret == 1)
		skb_free_now(skb);
	return ret;
}

TEST_F(Ipv6, LinkLocalFragmentsAreKeptApartByInterface)
{
	EXPECT_EQ(fragment_on(PKT(frag_ll_first), eth), -EINPROGRESS);
	EXPECT_EQ(fragment_on(PKT(frag_ll_last), lo), -EINPROGRESS)
	    << "a link-local datagram is reassembled per interface";
	EXPECT_EQ(fragment_on(PKT(frag_ll_last), eth), 1);

	EXPECT_EQ(fragment_on(PKT(frag_global_first), eth), -EINPROGRESS);
	EXPECT_EQ(fragment_on(PKT(frag_global_last), lo), 1)
	    << "a global one shares its queue across interfaces";
	pass(PAST_A_MINUTE); /* the lone link-local fragment on lo times out */
}

TEST_F(Ipv6, ReassemblyStopsWithAQueueLeftAndStartsAgain)
{
	EXPECT_EQ(fragment_on(PKT(frag_global_first), eth), -EINPROGRESS);
	/* The stop waits for the queues' grace period: with the scheduler set aside, the
	 * waiting test task is itself the quiescent state that ends it. */
	int started = sched_started;
	u32 held = init_task.thread_info.preempt_count;
	sched_started = 0;
	init_task.thread_info.preempt_count = 0;
	irq_work_run_all(); /* a resize the queue table asked for, which the stop waits out */
	ipv6_frag_stop();
	init_task.thread_info.preempt_count = held;
	sched_started = started;
	EXPECT_EQ(ipv6_upper_protocols[NEXTHDR_FRAGMENT], nullptr);
	EXPECT_EQ(ipv6_net(&init_net)->fqdir, nullptr) << "the namespace's queues went";
	ASSERT_EQ(ipv6_frag_start(), 0);
	ASSERT_NE(ipv6_upper_protocols[NEXTHDR_FRAGMENT], nullptr);
	EXPECT_EQ(fragment_on(PKT(frag_global_first), eth), -EINPROGRESS)
	    << "the queue left at the stop is gone";
	EXPECT_EQ(fragment_on(PKT(frag_global_last), eth), 1);
}

TEST_F(Ipv6, FragmentsBehindALayer3MasterCountOnTheirInterface)
{
	net_device *master = fake_device("vrf6", 2, 100);
	master->priv_flags |= NETDEV_PRIV_L3MDEV_MASTER;
	ipv6_dev_state *idev = ipv6_dev_state_of(eth);
	u64 eth_requests = idev->stats[IP6STAT_REASMREQDS];
	u64 eth_oks = idev->stats[IP6STAT_REASMOKS];
	EXPECT_EQ(fragment_on(PKT(frag_atomic), master, eth->ifindex), 1);
	EXPECT_EQ(idev->stats[IP6STAT_REASMREQDS], eth_requests + 1);
	EXPECT_EQ(idev->stats[IP6STAT_REASMOKS], eth_oks + 1);
	master->priv_flags &= ~NETDEV_PRIV_L3MDEV_MASTER;
	gone(master);
}

/* fe80::<last> and 2001:db8:77::<last>. */
in6_addr link_local(u8 last)
{
	in6_addr a = {};
	a.s6_addr[0] = 0xfe;
	a.s6_addr[1] = 0x80;
	a.s6_addr[15] = last;
	return a;
}
in6_addr redirected_net(u8 last)
{
	in6_addr a = {};
	const u8 head[6] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x77};
	std::memcpy(a.s6_addr, head, 6);
	a.s6_addr[15] = last;
	return a;
}

/*
 * A Redirect from the router fe80::1 on eth, target fe80::2 (with its link-layer address),
 * destination 2001:db8:77::5; with_header adds the redirected-header option quoting an
 * echo request this host sent to that destination.
 */
skbuff *redirect_packet(net_device *dev, bool with_header, bool on_link = false)
{
	u8 msg[40 + 8 + 8 + 48] = {137};
	in6_addr target = on_link ? redirected_net(5) : link_local(2), dest = redirected_net(5);
	std::memcpy(msg + 8, &target, 16);
	std::memcpy(msg + 24, &dest, 16);
	const u8 lladdr[8] = {2, 1, 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
	std::memcpy(msg + 40, lladdr, 8);
	u32 len = 48;
	if (with_header) {
		u8 *rd = msg + 48;
		rd[0] = 4;
		rd[1] = 7; /* 8 + 48 bytes */
		u8 *q = rd + 8;
		q[0] = 0x60;
		q[5] = 8;
		q[6] = NEXTHDR_ICMP;
		q[7] = 64;
		in6_addr me = link_local(9);
		std::memcpy(q + 8, &me, 16);
		std::memcpy(q + 24, &dest, 16);
		q[40] = 128; /* the quoted echo request */
		len += 56;
	}
	skbuff *skb = __alloc_skb(40 + len + 64, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *h = static_cast<u8 *>(skb_put(skb, 40 + len));
	std::memset(h, 0, 40);
	h[0] = 0x60;
	h[4] = u8(len >> 8);
	h[5] = u8(len);
	h[6] = NEXTHDR_ICMP;
	h[7] = 255;
	in6_addr router = link_local(1);
	std::memcpy(h + 8, &router, 16);
	in6_addr me = link_local(9);
	std::memcpy(h + 24, &me, 16);
	std::memcpy(h + 40, msg, len);
	skb_reset_network_header(skb);
	(void)skb_pull(skb, 40);
	skb_reset_transport_header(skb);
	skb->dev = dev;
	skb->protocol = cpu_to_be16(ETH_P_IPV6);
	return skb;
}

TEST_F(Ipv6, RedirectsMakeAnExceptionThroughTheTarget)
{
	fib6_config c{};
	c.table = 254;
	c.dst = redirected_net(0);
	c.dst_len = 64;
	c.oif = eth->ifindex;
	c.metric = 1024;
	c.flags = RTF_UP | RTF_GATEWAY;
	c.gateway = link_local(1);
	c.info.net = &init_net;
	rtnl_lock();
	ASSERT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), 0);
	rtnl_unlock();
	ipv6_dev_state *idev = ipv6_dev_state_of(eth);
	ASSERT_NE(idev, nullptr);
	auto first_hop = [&]() {
		ipv6_flow_key fl = {};
		fl.oif = eth->ifindex;
		fl.daddr = redirected_net(5);
		ipv6_route *rt = ip6_route_output(&init_net, nullptr, &fl);
		in6_addr gw = rt->gateway;
		bool cached = rt->flags & RTF_CACHE;
		rt6_release(rt);
		return std::make_pair(gw, cached);
	};
	in6_addr gw0 = first_hop().first;
	EXPECT_TRUE(ipv6_addr_equal(&gw0, &c.gateway));

	/* Refused while the device forwards or does not take redirects. */
	for (int refuse = 0; refuse < 2; refuse++) {
		int fwd = idev->config.forwarding, acc = idev->config.accept_redirects;
		(refuse ? idev->config.accept_redirects : idev->config.forwarding) = refuse ? 0 : 1;
		skbuff *skb = redirect_packet(eth, false);
		local_bh_disable();
		EXPECT_EQ(ndisc_handle_redirect(skb), DROP_CONSUMED);
		local_bh_enable();
		skb_free_now(skb);
		idev->config.forwarding = fwd;
		idev->config.accept_redirects = acc;
		EXPECT_FALSE(first_hop().second);
	}

	/* Without and with the redirected header: the destination now goes through fe80::2,
	 * whose neighbour entry is a router with the option's address. */
	for (bool with_header : {false, true}) {
		skbuff *skb = redirect_packet(eth, with_header);
		local_bh_disable();
		EXPECT_EQ(ndisc_handle_redirect(skb), DROP_CONSUMED);
		local_bh_enable();
		skb_free_now(skb);
		auto hop = first_hop();
		in6_addr target = link_local(2);
		EXPECT_TRUE(hop.second) << with_header;
		EXPECT_TRUE(ipv6_addr_equal(&hop.first, &target)) << with_header;
		neighbour *n = neigh_find_entry(&ndisc_table, &target, eth);
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(n->nud_state, NUD_STALE);
		EXPECT_TRUE(n->flags & NEIGH_FLAG_ROUTER);
		EXPECT_EQ(n->ha[0], 0x02);
		EXPECT_EQ(n->ha[5], 0xee);
		neigh_release(n);
		/* A new route for the next round: its exceptions went with the old one. */
		rtnl_lock();
		EXPECT_EQ(rt6_route_del(&c, nullptr), 0);
		ASSERT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), 0);
		rtnl_unlock();
		EXPECT_FALSE(first_hop().second);
	}
	rtnl_lock();
	EXPECT_EQ(rt6_route_del(&c, nullptr), 0);
	rtnl_unlock();
}

/* An IPv4 packet from 192.0.2.7 carrying an IPv6 packet from 2001:db8::1, len bytes in all. */
skbuff *tunnelled(net_device *dev, u32 len)
{
	skbuff *skb = __alloc_skb(len + 64, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *p = static_cast<u8 *>(skb_put(skb, len));
	std::memset(p, 0, len);
	p[0] = 0x45;
	p[9] = 41;
	const u8 src4[4] = {192, 0, 2, 7};
	std::memcpy(p + 12, src4, 4);
	u8 *h = p + 20;
	h[0] = 0x60;
	h[4] = u8((len - 60) >> 8);
	h[5] = u8(len - 60);
	h[6] = 59;
	h[7] = 64;
	h[8] = 0x20;
	h[9] = 0x01;
	h[10] = 0x0d;
	h[11] = 0xb8;
	h[23] = 1;
	h[24] = 0x20;
	h[25] = 0x01;
	h[26] = 0x0d;
	h[27] = 0xb8;
	h[39] = 2;
	for (u32 i = 60; i < len; i++)
		p[i] = u8(i);
	skb_reset_network_header(skb);
	skb->dev = dev;
	return skb;
}

TEST_F(Ipv6, TunnelErrorsBecomeIcmpv6Errors)
{
	struct {
		int type;
		u32 len, data_len;
		u8 want_type, want_code;
		u32 want_info;
	} cases[] = {
	    {3, 68, 0, ICMPV6_DEST_UNREACH, 3, 0},            /* unreachable: address unreachable */
	    {11, 68, 0, ICMPV6_TIME_EXCEED, 0, 0},            /* time exceeded: hop limit */
	    {3, 200, 100, ICMPV6_DEST_UNREACH, 3, 0},         /* a quote under 128 bytes */
	    {3, 200, 132, ICMPV6_DEST_UNREACH, 3, 0},         /* not a multiple of 8 */
	    {3, 200, 136, ICMPV6_DEST_UNREACH, 3, 17u << 24}, /* 136 bytes: 17 words */
	    {3, 200, 256, ICMPV6_DEST_UNREACH, 3, 0},         /* beyond the packet */
	};
	for (const auto &c : cases) {
		errors e;
		skbuff *skb = tunnelled(eth, c.len);
		EXPECT_EQ(ip6_err_gen_icmpv6_unreach(skb, 20, c.type, c.data_len), 0);
		ASSERT_EQ(e.count(), 1u) << c.type << " " << c.data_len;
		EXPECT_EQ(icmp6_errors_noted.type, c.want_type);
		EXPECT_EQ(icmp6_errors_noted.code, c.want_code);
		EXPECT_EQ(icmp6_errors_noted.info, c.want_info) << c.data_len;
		EXPECT_EQ(icmp6_errors_noted.daddr.s6_addr[15], 1) << "to the inner source";
		skb_free_now(skb);
	}
	/* Too short to hold the IPv6 header and 8 more bytes: nothing. */
	errors e;
	skbuff *skb = tunnelled(eth, 60 + 7);
	EXPECT_EQ(ip6_err_gen_icmpv6_unreach(skb, 20, 3, 0), 1);
	EXPECT_EQ(e.count(), 0u);
	skb_free_now(skb);
}

TEST_F(Ipv6, ReassemblyTimesOutAfterSixtySeconds)
{
	u64 timeouts = counter(IP6STAT_REASMTIMEOUT);
	/* Without the first fragment: no message. */
	errors e;
	receive_lo(PKT(frag_last_16));
	pass(59 * HZ);
	EXPECT_EQ(counter(IP6STAT_REASMTIMEOUT), timeouts) << "still waiting at 59 s";
	pass(PAST_A_MINUTE - 59 * HZ);
	EXPECT_EQ(counter(IP6STAT_REASMTIMEOUT), timeouts + 1);
	EXPECT_EQ(e.count(), 0u);
	/* With it: Time Exceeded code 1. */
	receive_lo(PKT(frag_first_16));
	pass(PAST_A_MINUTE);
	EXPECT_EQ(counter(IP6STAT_REASMTIMEOUT), timeouts + 2);
	ASSERT_EQ(e.count(), 1u);
	EXPECT_EQ(icmp6_errors_noted.type, ICMPV6_TIME_EXCEED);
	EXPECT_EQ(icmp6_errors_noted.code, ICMPV6_EXC_FRAGTIME);
	EXPECT_TRUE(delivered.empty());
}

} // namespace

namespace
{

TEST_F(Ipv6, PushedRoutingHeaderMakesTheFirstAddressTheFirstHop)
{
	/* A type 0 header naming A, then the real destination D. */
	u8 rh[24] = {0, 2, 0, 1};
	in6_addr a = {}, d = {};
	a.s6_addr[0] = 0x20, a.s6_addr[15] = 0xa;
	d.s6_addr[0] = 0x20, d.s6_addr[15] = 0xd;
	std::memcpy(rh + 8, &a, 16);
	ipv6_tx_options *opt = ipv6_options_renew(nullptr, nullptr, IPV6_RENEW_RTHDR,
						  reinterpret_cast<const ipv6_opt_header *>(rh));
	ASSERT_FALSE(is_error_or_null(opt));
	EXPECT_EQ(opt->opt_nflen, 24);
	EXPECT_EQ(opt->opt_flen, 0);
	/* A dst0opt added beside it is sent; alone it is not. */
	u8 dst[8] = {0, 0, 1, 4};
	ipv6_tx_options *both = ipv6_options_renew(nullptr, opt, IPV6_RENEW_RTHDRDSTOPTS,
						   reinterpret_cast<const ipv6_opt_header *>(dst));
	ASSERT_FALSE(is_error_or_null(both));
	EXPECT_EQ(both->opt_nflen, 32);

	skbuff *skb = __alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 96);
	std::memset(skb_put(skb, 8), 0, 8);
	u8 proto = NEXTHDR_UDP;
	in6_addr *first = &d;
	ipv6_push_unfrag_options(skb, both, &proto, &first);
	EXPECT_EQ(proto, NEXTHDR_DEST);
	ASSERT_EQ(skb->len, 8u + 32u);
	EXPECT_EQ(skb->data[0], NEXTHDR_ROUTING) << "dst0opt names the routing header";
	EXPECT_EQ(skb->data[8], NEXTHDR_UDP) << "the routing header names the payload";
	EXPECT_EQ(std::memcmp(skb->data + 16, &d, 16), 0) << "the real destination goes last";
	EXPECT_TRUE(ipv6_addr_equal(first, &a)) << "the first address is the first hop";
	skb_free_now(skb);
	ipv6_flow_key fl = {};
	fl.daddr = d;
	in6_addr orig;
	EXPECT_EQ(ipv6_flow_first_hop(&fl, both, &orig), &orig);
	EXPECT_TRUE(ipv6_addr_equal(&fl.daddr, &a)) << "the flow goes to the first hop";
	EXPECT_TRUE(ipv6_addr_equal(&orig, &d)) << "the final destination saved";

	ipv6_tx_options scratch;
	ipv6_tx_options *alone = ipv6_options_renew(nullptr, both, IPV6_RENEW_RTHDR, nullptr);
	ASSERT_FALSE(is_error_or_null(alone));
	ipv6_tx_options *fixed = ipv6_options_fixup(&scratch, alone);
	EXPECT_EQ(fixed->dst0opt, nullptr);
	EXPECT_EQ(fixed->opt_nflen, 0);
	EXPECT_EQ(ipv6_options_renew(nullptr, alone, IPV6_RENEW_RTHDRDSTOPTS, nullptr), nullptr)
	    << "nothing left";
	ipv6_options_release(nullptr, alone);
	ipv6_options_release(nullptr, both);
	ipv6_options_release(nullptr, opt);
}

TEST_F(Ipv6, PushedSegmentRoutingHeaderGoesToTheSegmentLeft)
{
	/* Segments: a place for the destination, then S; one segment left; an 8-byte TLV. */
	u8 rh[48] = {0, 5, 4, 1, 1};
	in6_addr s = {}, d = {};
	s.s6_addr[0] = 0x20, s.s6_addr[15] = 0x5;
	d.s6_addr[0] = 0x20, d.s6_addr[15] = 0xd;
	std::memcpy(rh + 24, &s, 16);
	const u8 tlv[8] = {4, 6, 1, 2, 3, 4, 5, 6};
	std::memcpy(rh + 40, tlv, 8);
	for (u8 left : {u8(1), u8(0)}) {
		rh[3] = left;
		ipv6_tx_options *opt =
		    ipv6_options_renew(nullptr, nullptr, IPV6_RENEW_RTHDR,
				       reinterpret_cast<const ipv6_opt_header *>(rh));
		ASSERT_FALSE(is_error_or_null(opt));
		skbuff *skb = __alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 96);
		u8 proto = NEXTHDR_TCP;
		in6_addr *first = &d;
		ipv6_push_unfrag_options(skb, opt, &proto, &first);
		EXPECT_EQ(proto, NEXTHDR_ROUTING);
		ASSERT_EQ(skb->len, 48u);
		EXPECT_EQ(skb->data[0], NEXTHDR_TCP);
		EXPECT_EQ(std::memcmp(skb->data + 8, &d, 16), 0) << "segment 0 is the destination";
		EXPECT_EQ(std::memcmp(skb->data + 24, &s, 16), 0);
		EXPECT_EQ(std::memcmp(skb->data + 40, tlv, 8), 0) << "the TLV copied";
		EXPECT_TRUE(ipv6_addr_equal(first, left ? &s : &d)) << int(left);

		ipv6_flow_key fl = {};
		fl.daddr = d;
		in6_addr orig = {};
		in6_addr *saved = ipv6_flow_first_hop(&fl, opt, &orig);
		if (left) {
			EXPECT_EQ(saved, &orig);
			EXPECT_TRUE(ipv6_addr_equal(&orig, &d));
			EXPECT_TRUE(ipv6_addr_equal(&fl.daddr, &s));
		} else {
			EXPECT_EQ(saved, nullptr) << "no segment left: the flow is unchanged";
			EXPECT_TRUE(ipv6_addr_equal(&fl.daddr, &d));
		}
		skb_free_now(skb);
		ipv6_options_release(nullptr, opt);
	}
	/* Segments left beyond the header names no address. */
	rh[3] = 7;
	ipv6_tx_options *opt = ipv6_options_renew(nullptr, nullptr, IPV6_RENEW_RTHDR,
						  reinterpret_cast<const ipv6_opt_header *>(rh));
	ASSERT_FALSE(is_error_or_null(opt));
	ipv6_flow_key fl = {};
	fl.daddr = d;
	in6_addr orig;
	EXPECT_EQ(ipv6_flow_first_hop(&fl, opt, &orig), nullptr);
	EXPECT_TRUE(ipv6_addr_equal(&fl.daddr, &d));
	ipv6_options_release(nullptr, opt);
}

/* What the error sender sent: its ICMPv6 output counter of type. */
u64 icmp_out(u8 type)
{
	return ipv6_net(&init_net)->icmp_out_type[type];
}

/* An offending packet as if it arrived on dev (its network header the IPv6 header). */
skbuff *offending(const unsigned char *data, u32 len, net_device *dev, u8 pkt_type = SKB_PKT_HOST)
{
	skbuff *skb = __alloc_skb(len + 64, GFP_KERNEL);
	skb_reserve(skb, 64);
	std::memcpy(skb_put(skb, len), data, len);
	skb_reset_network_header(skb);
	skb->dev = dev;
	skb->pkt_type = pkt_type;
	skb->protocol = cpu_to_be16(ETH_P_IPV6);
	ipv6_cb(skb)->iif = dev->ifindex;
	return skb;
}

/* Frees what the fake device sent so far. */
void drop_sent(std::vector<skbuff *> &sent)
{
	for (skbuff *skb : sent)
		skb_free_now(skb);
	sent.clear();
}

/* The errors' source (eth6's own link-local address is still tentative in these tests). */
const in6_addr *host_ll()
{
	static in6_addr a;
	std::memcpy(&a, golden_addr_link_local, 16);
	return &a;
}

/* The link-local peer on eth6 known for good, so that errors to it leave at once. */
void known_peer(net_device *dev)
{
	in6_addr peer;
	std::memcpy(&peer, golden_addr_link_local, 16);
	peer.s6_addr[15] = 2;
	neighbour *n = neigh_create_entry(&ndisc_table, &peer, dev, true);
	ASSERT_FALSE(is_error_or_null(n));
	const u8 mac[6] = {2, 0, 0, 0, 0, 2};
	EXPECT_EQ(neigh_update_state(n, mac, NUD_PERMANENT,
				     NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0),
		  0);
	neigh_release(n);
}

TEST_F(Ipv6, FragmentsOfOneDatagramShareOneIdentificationAndTheirOffsets)
{
	skbuff *skb = offending(PKT(udp_3000), eth);
	ipv6_cb(skb)->flags |= IP6_CB_FRAG_LOCAL; /* built here by a socket of mode 1 */
	ipv6_route *rt = rt6_alloc_entry(&init_net, eth, 0);
	ASSERT_NE(rt, nullptr);
	rt->idev = rt6_idev_get(eth);
	skb_dst_set(skb, &rt->d);
	ASSERT_EQ(dst_mtu(&rt->d), 1500u);
	static std::vector<std::vector<u8>> out;
	out.clear();
	auto collect = [](net_namespace *, sock *, skbuff *f) {
		out.emplace_back(skb_network_header(f), skb_network_header(f) + f->len);
		skb_free_now(f);
		return 0;
	};
	u64 creates = counter(IP6STAT_FRAGCREATES), oks = counter(IP6STAT_FRAGOKS);
	ASSERT_EQ(ipv6_fragment_packet(&init_net, nullptr, skb, collect), 0);
	ASSERT_EQ(out.size(), 3u);
	const std::vector<u8> want[3] = {
	    {golden_udp_3000_frag0, golden_udp_3000_frag0 + sizeof(golden_udp_3000_frag0)},
	    {golden_udp_3000_frag1, golden_udp_3000_frag1 + sizeof(golden_udp_3000_frag1)},
	    {golden_udp_3000_frag2, golden_udp_3000_frag2 + sizeof(golden_udp_3000_frag2)}};
	u32 ident = 0;
	for (unsigned i = 0; i < 3; i++) {
		ASSERT_EQ(out[i].size(), want[i].size()) << i;
		u32 id;
		std::memcpy(&id, &out[i][44], 4);
		if (!i)
			ident = id;
		EXPECT_EQ(id, ident) << "one identification for the datagram";
		std::memset(&out[i][44], 0, 4);
		EXPECT_EQ(out[i], want[i]) << "fragment " << i;
	}
	EXPECT_NE(ident, 0u);
	EXPECT_EQ(counter(IP6STAT_FRAGCREATES), creates + 3);
	EXPECT_EQ(counter(IP6STAT_FRAGOKS), oks + 1);

	/* A reassembled packet (largest fragment 1280) is cut again to at most 1280 bytes. */
	skb = offending(PKT(udp_3000), eth);
	dst_hold(&rt->d);
	skb_dst_set(skb, &rt->d);
	ipv6_cb(skb)->frag_max_size = 1280;
	out.clear();
	ASSERT_EQ(ipv6_fragment_packet(&init_net, nullptr, skb, collect), 0);
	ASSERT_EQ(out.size(), 3u);
	for (auto &f : out)
		EXPECT_LE(f.size(), 1280u);
	EXPECT_EQ(out[0].size(), 40u + 8 + 1232);
	/* Its largest fragment above the route's MTU: Packet Too Big, nothing sent. */
	skb = offending(PKT(udp_3000), eth);
	dst_hold(&rt->d);
	skb_dst_set(skb, &rt->d);
	ipv6_cb(skb)->frag_max_size = 1600;
	out.clear();
	errors e;
	EXPECT_EQ(ipv6_fragment_packet(&init_net, nullptr, skb, collect), -EMSGSIZE);
	EXPECT_TRUE(out.empty());
	EXPECT_EQ(e.count(), 1u);
	EXPECT_EQ(icmp6_errors_noted.type, ICMPV6_PKT_TOOBIG);
	EXPECT_EQ(icmp6_errors_noted.info, 1500u);
	rt6_release(rt);
}

/* A TCP train for the peer on eth6 (fe80::2): segs segments of mss bytes, numbered bytes. */
skbuff *tcp_train(u32 mss, u32 segs)
{
	u32 payload = mss * segs;
	skbuff *skb = __alloc_skb(128 + 60 + payload, GFP_KERNEL);
	skb_reserve(skb, 128);
	auto *p = static_cast<u8 *>(skb_put(skb, 60 + payload));
	std::memset(p, 0, 60);
	auto *h = reinterpret_cast<ipv6_header *>(p);
	h->vtc_flow = cpu_to_be32(0x60000000u);
	h->payload_len = cpu_to_be16(u16(20 + payload));
	h->nexthdr = NEXTHDR_TCP;
	h->hop_limit = 64;
	h->saddr = *host_ll();
	h->daddr = *host_ll();
	h->daddr.s6_addr[15] = 2;
	const u8 tcp[14] = {0x03, 0xe8, 0x07, 0xd0, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x10};
	std::memcpy(p + 40, tcp, sizeof(tcp));
	p[54] = 0xff; /* window */
	for (u32 i = 0; i < payload; i++)
		p[60 + i] = u8(i);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 40);
	skb->protocol = cpu_to_be16(ETH_P_IPV6);
	skb_shinfo(skb)->gso_size = u16(mss);
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
	skb_shinfo(skb)->gso_segs = u16(segs);
	return skb;
}

TEST_F(Ipv6, SegmentedBuffersTooLongForTheRouteAreCutAndFragmented)
{
	known_peer(eth);
	ipv6_route *rt = rt6_alloc_entry(&init_net, eth, 0);
	ASSERT_NE(rt, nullptr);
	rt->idev = rt6_idev_get(eth);
	ASSERT_EQ(dst_mtu(&rt->d), 1500u);
	auto send = [&](skbuff *skb) {
		dst_hold(&rt->d);
		skb_dst_set(skb, &rt->d);
		drop_sent(sent);
		local_bh_disable();
		int ret = ipv6_route_transmit(&init_net, nullptr, skb);
		local_bh_enable();
		run_softirqs();
		return ret;
	};
	/* Segments of 1460 bytes fit: no fragment header. */
	ASSERT_EQ(send(tcp_train(1400, 3)), 0);
	ASSERT_EQ(sent.size(), 3u);
	for (skbuff *f : sent) {
		EXPECT_EQ(f->len, 14u + 1460);
		EXPECT_EQ(f->data[14 + 6], NEXTHDR_TCP);
	}
	/* Segments of 1660 bytes, which may be fragmented here: two fragments each, and the
	 * fragments of each segment carry its TCP header and bytes in order. */
	skbuff *skb = tcp_train(1600, 3);
	ipv6_cb(skb)->flags |= IP6_CB_FRAG_LOCAL;
	ASSERT_EQ(send(skb), 0);
	ASSERT_EQ(sent.size(), 6u);
	std::vector<u8> data;
	for (unsigned i = 0; i < 6; i++) {
		const u8 *h = sent[i]->data + 14;
		EXPECT_LE(sent[i]->len, 14u + 1500) << i;
		ASSERT_EQ(h[6], NEXTHDR_FRAGMENT) << i;
		EXPECT_EQ(h[40], NEXTHDR_TCP) << i;
		u16 off = u16(h[42] << 8 | h[43]);
		EXPECT_EQ(off & 1, i % 2 == 0 ? 1 : 0) << "more fragments on the first of each";
		const u8 *body = h + 48;
		u32 len = sent[i]->len - 14 - 48;
		if (i % 2 == 0) {
			EXPECT_EQ(body[13] & 0x10, 0x10) << "a TCP header leads the segment";
			body += 20;
			len -= 20;
		}
		data.insert(data.end(), body, body + len);
	}
	ASSERT_EQ(data.size(), 4800u);
	for (u32 i = 0; i < data.size(); i++)
		ASSERT_EQ(data[i], u8(i)) << i;
	/* The same train from a sender that may not fragment: Packet Too Big, nothing sent. */
	errors e;
	EXPECT_EQ(send(tcp_train(1600, 3)), -EMSGSIZE);
	EXPECT_TRUE(sent.empty());
	EXPECT_GE(e.count(), 1u);
	EXPECT_EQ(icmp6_errors_noted.type, ICMPV6_PKT_TOOBIG);
	drop_sent(sent);
	dst_release(&rt->d);
}

TEST_F(Ipv6, ErrorSenderSuppressionRules)
{
	ipv6_net_state *s = ipv6_net(&init_net);
	int saved = s->icmp_ratelimit;
	s->icmp_ratelimit = 0; /* the per-destination limit is the next test's */
	known_peer(eth);
	struct {
		const char *name;
		const unsigned char *data;
		u32 len;
		u8 pkt_type;
		u8 type, code;
		u32 info;
		bool sent;
	} cases[] = {
	    {"unicast UDP", PKT(err_udp), SKB_PKT_HOST, 1, 4, 0, true},
	    {"an ICMPv6 error", PKT(err_icmp_error), SKB_PKT_HOST, 1, 4, 0, false},
	    {"an ICMPv6 error behind a header", PKT(err_icmp_error_behind_dest), SKB_PKT_HOST, 4, 0,
	     40, false},
	    {"an echo request", PKT(err_icmp_echo), SKB_PKT_HOST, 1, 4, 0, true},
	    {"unspecified source", PKT(err_from_any), SKB_PKT_HOST, 1, 4, 0, false},
	    {"multicast source", PKT(err_from_multicast), SKB_PKT_HOST, 1, 4, 0, false},
	    {"to a group", PKT(err_to_multicast), SKB_PKT_MULTICAST, 1, 4, 0, false},
	    {"to a group, too big", PKT(err_to_multicast), SKB_PKT_MULTICAST, 2, 0, 1280, true},
	    {"to a group, option 10xxxxxx", PKT(err_to_multicast_opt), SKB_PKT_MULTICAST, 4, 2, 42,
	     true},
	    {"to a group, option 00xxxxxx", PKT(err_to_multicast_opt), SKB_PKT_MULTICAST, 4, 2, 44,
	     false},
	    {"to a group, other parameter problem", PKT(err_to_multicast_opt), SKB_PKT_MULTICAST, 4,
	     0, 42, false},
	    {"unicast to another host's link address", PKT(err_udp), SKB_PKT_OTHERHOST, 1, 4, 0,
	     false},
	};
	for (auto &c : cases) {
		drop_sent(sent);
		u64 before = icmp_out(c.type);
		skbuff *skb = offending(c.data, c.len, eth, c.pkt_type);
		local_bh_disable();
		icmp6_send(skb, c.type, c.code, c.info, host_ll(), ipv6_cb(skb));
		local_bh_enable();
		run_softirqs();
		EXPECT_EQ(icmp_out(c.type), before + (c.sent ? 1 : 0)) << c.name;
		EXPECT_EQ(sent.size(), c.sent ? 1u : 0u) << c.name;
		skb_free_now(skb);
	}
	/* A 2000-byte packet is quoted up to 1232 bytes: the error is 1280 bytes. */
	drop_sent(sent);
	skbuff *skb = offending(PKT(err_big), eth);
	local_bh_disable();
	icmp6_send(skb, ICMPV6_DEST_UNREACH, 4, 0, host_ll(), ipv6_cb(skb));
	local_bh_enable();
	run_softirqs();
	ASSERT_EQ(sent.size(), 1u);
	skbuff *err = sent[0];
	ASSERT_EQ(err->len, 14u + 1280);
	const u8 *h = err->data + 14;
	EXPECT_EQ(h[6], NEXTHDR_ICMP);
	EXPECT_EQ(h[40], ICMPV6_DEST_UNREACH);
	EXPECT_EQ(h[41], 4);
	EXPECT_EQ(std::memcmp(h + 48, golden_err_big, 1232), 0) << "the quote starts at its header";
	EXPECT_EQ(std::memcmp(h + 24, golden_err_big + 8, 16), 0) << "back to the source";
	skb_free_now(skb);
	s->icmp_ratelimit = saved;
}

TEST_F(Ipv6, ErrorExtensionNamesTheArrivalInterface)
{
	ipv6_net_state *s = ipv6_net(&init_net);
	int saved = s->icmp_ratelimit;
	s->icmp_ratelimit = 0;
	s->icmp_errors_extension_mask = 1;
	known_peer(eth);
	drop_sent(sent);
	skbuff *skb = offending(PKT(err_udp), eth);
	local_bh_disable();
	icmp6_send(skb, ICMPV6_DEST_UNREACH, 4, 0, host_ll(), ipv6_cb(skb));
	icmp6_send(skb, ICMPV6_PARAMPROB, 0, 6, host_ll(), ipv6_cb(skb));
	local_bh_enable();
	run_softirqs();
	skb_free_now(skb);
	s->icmp_errors_extension_mask = 0;
	s->icmp_ratelimit = saved;
	ASSERT_EQ(sent.size(), 2u);
	/* Unreachable: the quote padded to 128 bytes, then the structure and one object with
	 * index, name and MTU (eth6 has no global address). */
	const u8 *h = sent[0]->data + 14;
	ASSERT_EQ(sent[0]->len, 14u + 40 + 8 + 128 + 4 + 8 + 20 + 4);
	EXPECT_EQ(h[44], 16) << "the quote's length in 64-bit words";
	EXPECT_EQ(std::memcmp(h + 48, golden_err_udp, sizeof(golden_err_udp)), 0);
	const u8 *ext = h + 48 + 128;
	EXPECT_EQ(ext[0], 0x20);
	const u8 *obj = ext + 4;
	EXPECT_EQ(obj[0] << 8 | obj[1], 8 + 20 + 4);
	EXPECT_EQ(obj[2], 2);
	EXPECT_EQ(obj[3], 0x0b);
	EXPECT_EQ(u32(obj[4] << 24 | obj[5] << 16 | obj[6] << 8 | obj[7]), u32(eth->ifindex));
	EXPECT_EQ(obj[8], 20);
	EXPECT_STREQ(reinterpret_cast<const char *>(obj + 9), "eth6");
	EXPECT_EQ(u32(obj[28] << 24 | obj[29] << 16 | obj[30] << 8 | obj[31]), eth->mtu);
	/* The structure's checksum sums to all ones. */
	u32 sum = 0;
	for (unsigned i = 0; i < 36; i += 2)
		sum += u32(ext[i] << 8 | ext[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	EXPECT_EQ(sum, 0xffffu);
	/* A parameter problem carries no extension. */
	EXPECT_EQ(sent[1]->len, 14u + 40 + 8 + sizeof(golden_err_udp));
	drop_sent(sent);
}

TEST_F(Ipv6, ErrorsToOnePeerAreLimitedToSixThenOnePerInterval)
{
	ipv6_net_state *s = ipv6_net(&init_net);
	ASSERT_EQ(s->icmp_ratelimit, 100);
	known_peer(eth);
	/* A peer of its own: the bucket starts full. */
	unsigned char pkt[sizeof(golden_err_udp)];
	std::memcpy(pkt, golden_err_udp, sizeof(pkt));
	pkt[8 + 15] = 0x77;
	in6_addr peer;
	std::memcpy(&peer, pkt + 8, 16);
	neighbour *n = neigh_create_entry(&ndisc_table, &peer, eth, true);
	ASSERT_FALSE(is_error_or_null(n));
	const u8 mac[6] = {2, 0, 0, 0, 0, 0x77};
	EXPECT_EQ(neigh_update_state(n, mac, NUD_PERMANENT,
				     NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0),
		  0);
	neigh_release(n);
	auto burst = [&](unsigned count) {
		u64 before = icmp_out(ICMPV6_DEST_UNREACH);
		for (unsigned i = 0; i < count; i++) {
			skbuff *skb = offending(pkt, sizeof(pkt), eth);
			local_bh_disable();
			icmp6_send(skb, ICMPV6_DEST_UNREACH, 4, 0, host_ll(), ipv6_cb(skb));
			local_bh_enable();
			skb_free_now(skb);
		}
		run_softirqs();
		return icmp_out(ICMPV6_DEST_UNREACH) - before;
	};
	u64 limited = s->icmp_mib[5];
	EXPECT_EQ(burst(10), 6u);
	EXPECT_EQ(s->icmp_mib[5], limited + 4) << "Icmp6OutRateLimitHost";
	pass(50);
	EXPECT_EQ(burst(3), 0u) << "half an interval later";
	pass(50);
	EXPECT_EQ(burst(3), 1u) << "one interval later, one more";
	/* Packet Too Big is outside the mask: never limited. */
	u64 before = icmp_out(ICMPV6_PKT_TOOBIG);
	for (int i = 0; i < 8; i++) {
		skbuff *skb = offending(pkt, sizeof(pkt), eth);
		local_bh_disable();
		icmp6_send(skb, ICMPV6_PKT_TOOBIG, 0, 1280, host_ll(), ipv6_cb(skb));
		local_bh_enable();
		skb_free_now(skb);
	}
	EXPECT_EQ(icmp_out(ICMPV6_PKT_TOOBIG), before + 8);
	run_softirqs();
	drop_sent(sent);
}

/* Path-MTU mode 2 refuses what mode 1 builds for fragmenting. */
TEST_F(Ipv6, PathMtuModeDoRefusesWhatModeWantFragments)
{
	socket *so;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET6, SOCK_TYPE_RAW, 253, &so), 0);
	sock *sk = so->sk;
	ipv6_sock_info *np = ipv6_sk(sk);
	np->frag_size = 1280;
	ipv6_flow_key fl = {};
	fl.proto = 253;
	std::memcpy(&fl.daddr, golden_addr_link_local, 16);
	ipv6_route *rt = rt6_alloc_entry(&init_net, eth, 0);
	ASSERT_NE(rt, nullptr);
	rt->idev = rt6_idev_get(eth);
	dst *d = &rt->d;
	static u8 data[2000];
	auto copy = [](void *, u8 *to, u32 offset, u32 len, skbuff *) {
		std::memcpy(to, data + offset, len);
		return 0;
	};
	ipv6_send_params ipc;
	ipv6_send_params_init(&ipc, sk);
	ipc.hlimit = 64;
	ipc.tclass = 0;
	np->pmtudisc = IPV6_PMTUDISC_DO;
	lock_sock_nested(sk, 0);
	EXPECT_EQ(ipv6_append(sk, copy, nullptr, 2000, 0, &ipc, &fl, d, 0), -EMSGSIZE);
	EXPECT_TRUE(skb_queue_empty(&sk->write_queue));
	ipv6_flush_corked(sk);
	np->pmtudisc = IPV6_PMTUDISC_WANT;
	EXPECT_EQ(ipv6_append(sk, copy, nullptr, 2000, 0, &ipc, &fl, d, 0), 0);
	/* Cut for fragmenting: buffers of at most the fragment size (1232 bytes after the
	 * header, a multiple of 8). */
	unsigned buffers = 0;
	for (skbuff *b = skb_peek(&sk->write_queue); b; b = skb_peek_next(b, &sk->write_queue)) {
		EXPECT_LE(b->len, 1280u - 8);
		buffers++;
	}
	EXPECT_EQ(buffers, 2u);
	skbuff *skb = ipv6_build_corked(sk, &sk->write_queue, &np->cork);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb->len, 40u + 2000);
	EXPECT_TRUE(ipv6_cb(skb)->flags & IP6_CB_FRAG_LOCAL);
	skb_free_now(skb);
	release_sock(sk);
	dst_release(d);
	sock_release(so);
}

/* UDP over IPv6 on lo: which datagrams reach a socket on [::]:4000, by checksum, option and
 * length, with the counters and errors each draws. */
TEST_F(Ipv6, UdpZeroChecksumRule)
{
	constexpr inet6_upper_protocol udp6_entry = {udp6_rcv, nullptr,
						     INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};
	ASSERT_EQ(ipv6_upper_protocol_remove(&test_udp, NEXTHDR_UDP), 0);
	ASSERT_EQ(ipv6_upper_protocol_add(&udp6_entry, NEXTHDR_UDP), 0);
	socket *so;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET6, SOCK_TYPE_DGRAM, 17, &so), 0);
	sockaddr_inet6 at = {};
	at.family = SOCK_FAMILY_INET6;
	at.port = cpu_to_be16(4000);
	ASSERT_EQ(so->ops->bind(so, reinterpret_cast<sock_address *>(&at), sizeof(at)), 0);
	sock *sk = so->sk;
	enum class sum { good, zero, bad };
	struct {
		const char *name;
		u16 port;
		sum check;
		bool allow_zero;
		u16 ulen; /* the length field; 0 is 12, the true length */
		bool delivered;
		u32 csum_errors, no_ports, in_errors, icmp;
	} cases[] = {
	    {"a good checksum", 4000, sum::good, false, 12, true, 0, 0, 0, 0},
	    {"a zero checksum without the option", 4000, sum::zero, false, 12, false, 1, 0, 1, 0},
	    {"a zero checksum with the option", 4000, sum::zero, true, 12, true, 0, 0, 0, 0},
	    {"a bad checksum", 4000, sum::bad, true, 12, false, 1, 0, 1, 0},
	    {"a length of 0 is short", 4000, sum::good, false, 0xffff, false, 0, 0, 1, 0},
	    {"a closed port answers", 4001, sum::good, false, 12, false, 0, 1, 0, 1},
	    {"not for a zero checksum", 4001, sum::zero, false, 12, false, 1, 0, 1, 0},
	};
	for (auto &c : cases) {
		u8 p[52] = {0x60, 0, 0, 0, 0, 12, NEXTHDR_UDP, 64};
		p[23] = 1;
		p[39] = 1;
		u8 *u = p + 40;
		u[0] = 0x13;
		u[1] = 0x88; /* from port 5000 */
		u[2] = u8(c.port >> 8);
		u[3] = u8(c.port);
		u16 ulen = c.ulen == 0xffff ? 0 : c.ulen;
		u[4] = u8(ulen >> 8);
		u[5] = u8(ulen);
		std::memcpy(u + 8, "data", 4);
		if (c.check != sum::zero) {
			u16 v = csum_ipv6_magic(p + 8, p + 24, 12, NEXTHDR_UDP,
						__csum_partial(u, 12, 0));
			if (c.check == sum::bad)
				v = u16(v ^ 0x0101);
			u[6] = u8(v >> 8);
			u[7] = u8(v);
		}
		udp_set_flag(sk, udp_flag_bit::rx_no_check6, c.allow_zero);
		/* IPv6 datagrams count in the Udp6 rows; IPv4's rows stay as they are. */
		udp_net_state *un = udp_net(&init_net);
		const u64 *u6 = ipv6_net(&init_net)->udp6_mib;
		u64 csum = u6[UDPSTAT_INCSUMERRORS + 1], ports = u6[UDPSTAT_NOPORTS + 1],
		    inerr = u6[UDPSTAT_INERRORS + 1];
		u32 v4_inerr = un->mib[UDPSTAT_INERRORS], v4_csum = un->mib[UDPSTAT_INCSUMERRORS];
		u32 queued = skb_queue_len(&sk->receive_queue);
		errors e;
		receive_lo(p, sizeof(p));
		EXPECT_EQ(skb_queue_len(&sk->receive_queue) - queued, c.delivered ? 1u : 0u)
		    << c.name;
		EXPECT_EQ(u6[UDPSTAT_INCSUMERRORS + 1] - csum, c.csum_errors) << c.name;
		EXPECT_EQ(u6[UDPSTAT_NOPORTS + 1] - ports, c.no_ports) << c.name;
		EXPECT_EQ(u6[UDPSTAT_INERRORS + 1] - inerr, c.in_errors) << c.name;
		EXPECT_EQ(un->mib[UDPSTAT_INERRORS], v4_inerr) << c.name;
		EXPECT_EQ(un->mib[UDPSTAT_INCSUMERRORS], v4_csum) << c.name;
		EXPECT_EQ(e.count(), c.icmp) << c.name;
	}
	/* A jumbo payload: a length field of 0 takes the packet's length. */
	constexpr u32 JUMBO_DATA = 70000;
	std::vector<u8> j(40 + 8 + 8 + JUMBO_DATA, 0);
	j[0] = 0x60;
	j[6] = NEXTHDR_HOP;
	j[7] = 64;
	j[23] = 1;
	j[39] = 1;
	u8 *hbh = j.data() + 40;
	u32 jumbo_len = 8 + 8 + JUMBO_DATA;
	u8 hbh_words[8] = {
	    NEXTHDR_UDP,  0, 0xc2, 4, u8(jumbo_len >> 24), u8(jumbo_len >> 16), u8(jumbo_len >> 8),
	    u8(jumbo_len)};
	std::memcpy(hbh, hbh_words, 8);
	u8 *u = hbh + 8;
	u[0] = 0x13;
	u[1] = 0x88;
	u[2] = u8(4000 >> 8);
	u[3] = u8(4000 & 0xff);
	for (u32 i = 0; i < JUMBO_DATA; i++)
		u[8 + i] = u8(i);
	u16 v = csum_ipv6_magic(j.data() + 8, j.data() + 24, 8 + JUMBO_DATA, NEXTHDR_UDP,
				__csum_partial(u, int(8 + JUMBO_DATA), 0));
	v = v ? v : 0xffff;
	u[6] = u8(v >> 8);
	u[7] = u8(v);
	u32 queued = skb_queue_len(&sk->receive_queue);
	receive_lo(j.data(), u32(j.size()));
	EXPECT_EQ(skb_queue_len(&sk->receive_queue) - queued, 1u) << "the jumbo datagram";
	if (skbuff *got = skb_peek_tail(&sk->receive_queue))
		EXPECT_EQ(got->len, JUMBO_DATA);
	sock_release(so);
	ASSERT_EQ(ipv6_upper_protocol_remove(&udp6_entry, NEXTHDR_UDP), 0);
	ASSERT_EQ(ipv6_upper_protocol_add(&test_udp, NEXTHDR_UDP), 0);
}

/* Early demultiplexing finds a connected socket on [::]:4200 for a datagram from its peer on
 * eth, and nothing for another sender, another port or a socket not connected. */
TEST_F(Ipv6, UdpEarlyDemultiplexingFindsOnlyTheConnectedPeer)
{
	socket *so;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET6, SOCK_TYPE_DGRAM, 17, &so), 0);
	sockaddr_inet6 at = {};
	at.family = SOCK_FAMILY_INET6;
	at.port = cpu_to_be16(4200);
	ASSERT_EQ(so->ops->bind(so, reinterpret_cast<sock_address *>(&at), sizeof(at)), 0);
	sock *sk = so->sk;
	auto datagram = [&](u8 last_source_byte, u16 sport) {
		std::vector<u8> p(48, 0);
		p[0] = 0x60;
		p[5] = 8;
		p[6] = NEXTHDR_UDP;
		p[7] = 64;
		p[8] = 0x20;
		p[23] = last_source_byte;
		p[24] = 0x20;
		p[39] = 2;
		p[40] = u8(sport >> 8);
		p[41] = u8(sport);
		p[42] = 4200 >> 8;
		p[43] = 4200 & 0xff;
		p[45] = 8;
		skbuff *skb = __alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 32);
		std::memcpy(skb_put(skb, 48), p.data(), 48);
		skb_reset_network_header(skb);
		skb->transport_header = u16(skb->network_header + 40);
		skb->dev = eth;
		skb->pkt_type = SKB_PKT_HOST;
		return skb;
	};
	auto found = [&](u8 src, u16 sport) {
		skbuff *skb = datagram(src, sport);
		udp6_early_demux(skb);
		bool hit = skb->sk == sk && skb_sk_is_prefetched(skb);
		skb_free_now(skb);
		return hit;
	};
	EXPECT_FALSE(found(1, 53)) << "not connected";
	/* Connected to 2001::1 port 53 on the destination 2001::2 (as a connect leaves it). */
	in6_addr peer = {}, local = {};
	peer.s6_addr[0] = local.s6_addr[0] = 0x20;
	peer.s6_addr[15] = 1;
	local.s6_addr[15] = 2;
	lock_sock_nested(sk, 0);
	std::memcpy(sk->v6_daddr, &peer, 16);
	std::memcpy(sk->v6_rcv_saddr, &local, 16);
	sk->dport = cpu_to_be16(53);
	sk->state = UDP_STATE_ESTABLISHED;
	udp6_rehash_sock(sk);
	release_sock(sk);
	EXPECT_TRUE(found(1, 53));
	EXPECT_FALSE(found(3, 53)) << "another sender";
	EXPECT_FALSE(found(1, 54)) << "another port";
	sock_release(so);
}

/* What a tunnel socket's error hook was told. */
struct tunnel_error_seen {
	int calls;
	int err;
	u16 port;
	int lookup_result;
};
tunnel_error_seen tunnel_seen;
void tunnel_error_recv(sock *, skbuff *, int err, be16 port, u32, u8 *)
{
	tunnel_seen.calls++;
	tunnel_seen.err = err;
	tunnel_seen.port = be16_to_cpu(port);
}
int tunnel_error_lookup(sock *, skbuff *)
{
	return tunnel_seen.lookup_result;
}

/* An ICMPv6 port unreachable about a datagram from 2001::2 port sport to 2001::1 port dport,
 * handed to UDP's error handler as the ICMPv6 layer does. */
int udp6_error_about(net_device *dev, u16 sport, u16 dport)
{
	std::vector<u8> p(8 + 40 + 8, 0);
	p[0] = 1, p[1] = 4;
	u8 *q = p.data() + 8;
	q[0] = 0x60;
	q[5] = 8;
	q[6] = NEXTHDR_UDP;
	q[7] = 64;
	q[8] = q[24] = 0x20;
	q[9] = q[25] = 0x01;
	q[23] = 2;
	q[39] = 1;
	q[40] = u8(sport >> 8), q[41] = u8(sport);
	q[42] = u8(dport >> 8), q[43] = u8(dport);
	q[45] = 8;
	skbuff *skb = __alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	std::memcpy(skb_put(skb, u32(p.size())), p.data(), p.size());
	skb_reset_transport_header(skb);
	skb->dev = dev;
	std::memset(ipv6_cb(skb), 0, sizeof(ipv6_skb_cb));
	int r = udp6_err(skb, ipv6_cb(skb), 1, 4, 40, be32{});
	skb_free_now(skb);
	return r;
}

/* With the encapsulation switch on, errors about a tunnel socket's datagrams go to its
 * error hook (when its error lookup takes them), or to the socket of the reverse direction
 * whose error lookup takes them; never to the plain error path. */
TEST_F(Ipv6, UdpErrorsOfTunnelSocketsGoToTheTunnel)
{
	auto bound = [](u16 port) {
		socket *so = nullptr;
		EXPECT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET6, SOCK_TYPE_DGRAM, 17, &so),
			  0);
		sockaddr_inet6 at = {};
		at.family = SOCK_FAMILY_INET6;
		at.port = cpu_to_be16(port);
		EXPECT_EQ(so->ops->bind(so, reinterpret_cast<sock_address *>(&at), sizeof(at)), 0);
		udp_sock *up = udp_sk(so->sk);
		up->encap_kind = UDP_ENCAP_L2_TUNNEL;
		up->encap_error_recv = tunnel_error_recv;
		return so;
	};
	socket *t = bound(4400);
	udp_sk(t->sk)->encap_error_lookup = tunnel_error_lookup;
	tunnel_seen = {};
	const auto &mib = ipv6_net(&init_net)->icmp_mib;
	auto inerr = mib[1 /* InErrors */];

	EXPECT_EQ(udp6_error_about(eth, 4400, 53), -ENOENT) << "the switch off";
	EXPECT_EQ(tunnel_seen.calls, 0);
	EXPECT_EQ(mib[1 /* InErrors */], inerr + 1);

	udp_encap_switch_on();
	EXPECT_EQ(udp6_error_about(eth, 4400, 53), 0);
	EXPECT_EQ(tunnel_seen.calls, 1);
	EXPECT_EQ(tunnel_seen.err, ECONNREFUSED);
	EXPECT_EQ(tunnel_seen.port, 53);
	EXPECT_EQ(t->sk->err, 0) << "the socket's own error is left alone";

	tunnel_seen.lookup_result = -1;
	EXPECT_EQ(udp6_error_about(eth, 4400, 53), -ENOENT) << "its error lookup refuses";
	EXPECT_EQ(tunnel_seen.calls, 1);

	/* No socket sent from port 4401: the socket of the reverse direction (bound to the
	 * quoted destination port 4400) takes it only through an error lookup saying yes. */
	tunnel_seen.lookup_result = 0;
	EXPECT_EQ(udp6_error_about(eth, 4401, 4400), 0);
	EXPECT_EQ(tunnel_seen.calls, 2);
	udp_sk(t->sk)->encap_error_lookup = nullptr;
	EXPECT_EQ(udp6_error_about(eth, 4401, 4400), -ENOENT);
	EXPECT_EQ(tunnel_seen.calls, 2);
	EXPECT_EQ(mib[1 /* InErrors */], inerr + 1);
	udp_encap_switch_off();
	sock_release(t);
}

/* What reached TCP over IPv6 (next header 6) through the receive path: the segment's
 * destination port, the socket early demultiplexing attached and the route it carried. */
struct tcp_arrival {
	u16 dport;
	sock *early;
	dst *route;
	u8 flags;
	u32 mark, priority;
};
std::vector<tcp_arrival> tcp_arrivals;
const inet6_upper_protocol *tcp6_entry;
int record_tcp(skbuff *skb)
{
	const u8 *th = skb->data;
	tcp_arrivals.push_back({u16(th[2] << 8 | th[3]),
				skb_sk_is_prefetched(skb) ? skb->sk : nullptr, skb_dst(skb), th[13],
				skb->mark, skb->priority});
	return tcp6_entry->handler(skb);
}
/* Puts record_tcp in front of TCP's receive of next header 6 (in), or TCP back (!in). */
bool tcp_recorder_swap(bool in)
{
	static inet6_upper_protocol recorder;
	if (in) {
		tcp6_entry = ipv6_upper_protocols[NEXTHDR_TCP];
		recorder = *tcp6_entry;
		recorder.handler = record_tcp;
	}
	const inet6_upper_protocol *from = in ? tcp6_entry : &recorder,
				   *to = in ? &recorder : tcp6_entry;
	return ipv6_upper_protocol_remove(from, NEXTHDR_TCP) == 0 &&
	       ipv6_upper_protocol_add(to, NEXTHDR_TCP) == 0;
}

/* A connection over ::1: once established, a segment to it finds the connection before
 * routing and carries the connection's cached receive route, which TCP then takes from the
 * packet; with either setting off the segment is routed and found by the lookup. */
TEST_F(Ipv6, TcpEarlyDemultiplexingTakesTheConnectionAndItsRoute)
{
	ASSERT_TRUE(tcp_recorder_swap(true));

	up(lo); /* ::1 */
	sockaddr_inet6 at = {};
	at.family = SOCK_FAMILY_INET6;
	at.port = cpu_to_be16(4300);
	at.addr.s6_addr[15] = 1;
	socket *l, *c, *a;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET6, SOCK_TYPE_STREAM, 0, &l), 0);
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET6, SOCK_TYPE_STREAM, 0, &c), 0);
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET6, SOCK_TYPE_STREAM, 0, &a), 0);
	ASSERT_EQ(l->ops->bind(l, reinterpret_cast<sock_address *>(&at), sizeof(at)), 0);
	ASSERT_EQ(l->ops->listen(l, 4), 0);
	EXPECT_EQ(c->ops->connect(c, &at, sizeof(at), SOCK_CONNECT_NONBLOCK), -EINPROGRESS);
	run_softirqs();
	sock *own = a->sk;
	sock_accept_args args = {SOCK_CONNECT_NONBLOCK, true, 0};
	ASSERT_EQ(l->ops->accept(l, a, &args), 0);
	own->prot->close(own, 0);
	sock *server = a->sk;
	ASSERT_EQ(server->state, TCP_ESTABLISHED);
	ASSERT_EQ(c->sk->state, TCP_ESTABLISHED);

	auto send = [&] {
		static u8 data[100];
		kvec v = {data, sizeof(data)};
		sock_message m = {};
		tcp_arrivals.clear();
		EXPECT_EQ(kernel_sendmsg(c, &m, &v, 1, sizeof(data)), int(sizeof(data)));
		run_softirqs();
		for (const tcp_arrival &t : tcp_arrivals)
			if (t.dport == 4300)
				return t;
		ADD_FAILURE() << "no segment reached port 4300";
		return tcp_arrival{};
	};
	tcp_sock *tp = tcp_sk(server);
	(void)send();
	ASSERT_NE(tp->rx_dst, nullptr) << "the established connection caches its input route";
	EXPECT_EQ(tp->rx_dst_ifindex, lo->ifindex);
	EXPECT_NE(tp->rx_dst, nullptr);

	/* Segments of the client, without a route yet (the sender's stays with looped-back
	 * packets): 100 bytes each, in order. */
	be16 cport = inet_sk(c->sk)->sport;
	u32 seq = tcp_sk(c->sk)->snd_nxt, ack = tcp_sk(c->sk)->rcv_nxt;
	auto inject = [&](u16 dport) {
		std::vector<u8> p(40 + 20 + 100, 0x33);
		std::memset(p.data(), 0, 60);
		p[0] = 0x60;
		p[4] = 0, p[5] = 120;
		p[6] = NEXTHDR_TCP;
		p[7] = 64;
		p[23] = p[39] = 1;
		u8 *th = p.data() + 40;
		std::memcpy(th, &cport, 2);
		th[2] = u8(dport >> 8), th[3] = u8(dport);
		for (int i = 0; i < 4; i++) {
			th[4 + i] = u8(seq >> (24 - 8 * i));
			th[8 + i] = u8(ack >> (24 - 8 * i));
		}
		th[12] = 5 << 4;
		th[13] = TCPHDR_ACK | TCPHDR_PSH;
		th[14] = 0xff, th[15] = 0xff;
		u16 sum = csum_ipv6_magic(p.data() + 8, p.data() + 24, 120, NEXTHDR_TCP,
					  __csum_partial(th, 120, 0));
		th[16] = u8(sum >> 8), th[17] = u8(sum);
		tcp_arrivals.clear();
		receive_lo(p.data(), u32(p.size()));
		seq += 100;
		return tcp_arrivals.empty() ? tcp_arrival{} : tcp_arrivals[0];
	};
	u32 got = tp->rcv_nxt;
	tcp_arrival t = inject(4300);
	EXPECT_EQ(t.early, server) << "the connection is attached before routing";
	EXPECT_EQ(t.route, tp->rx_dst) << "with the connection's route";
	EXPECT_EQ(tp->rcv_nxt, got + 100) << "and the connection took the data";

	/* A route cached from another device is not used, and TCP replaces it. */
	tp->rx_dst_ifindex = eth->ifindex;
	t = inject(4300);
	EXPECT_EQ(t.early, server);
	EXPECT_EQ(tp->rx_dst_ifindex, lo->ifindex) << "the packet's own route is cached again";
	EXPECT_EQ(tp->rcv_nxt, got + 200);

	/* A cached route whose cookie no longer holds is not used either; the packet's route
	 * is stored again with its cookie. */
	u32 cookie = ipv6_sk(server)->rx_dst_cookie;
	ipv6_sk(server)->rx_dst_cookie = cookie + 1;
	t = inject(4300);
	EXPECT_EQ(t.early, server);
	EXPECT_EQ(ipv6_sk(server)->rx_dst_cookie, cookie);
	EXPECT_NE(tp->rx_dst, nullptr);
	EXPECT_EQ(tp->rcv_nxt, got + 300);

	/* Either setting off: routed, and found by the lookup. */
	int *settings[] = {&ipv4_net(&init_net)->ip_early_demux,
			   &tcp_net(&init_net)->tcp_early_demux};
	for (int *setting : settings) {
		*setting = 0;
		t = inject(4300);
		EXPECT_EQ(t.early, nullptr);
		EXPECT_NE(t.route, nullptr);
		*setting = 1;
	}
	EXPECT_EQ(tp->rcv_nxt, got + 500);
	/* Another port: nothing attached. */
	t = inject(4301);
	EXPECT_EQ(t.early, nullptr);

	/* The exported lookup finds the connection by its four-tuple, and nothing else. */
	in6_addr one = {};
	one.s6_addr[15] = 1;
	sock *found = inet6_established_lookup(&init_net, &one, cport, &one, 4300, lo->ifindex, 0);
	EXPECT_EQ(found, server);
	if (found)
		sock_put(found);
	EXPECT_EQ(inet6_established_lookup(&init_net, &one, cport, &one, 4301, lo->ifindex, 0),
		  nullptr);

	sock_release(c);
	sock_release(a);
	sock_release(l);
	run_softirqs();
	ASSERT_TRUE(tcp_recorder_swap(false));
}

/* The ACK a TIME-WAIT record or a request sends for itself over IPv6 leaves the control socket
 * with the record's mark and priority (under "fwmark_reflect", the segment's mark), as IPv4's
 * replies do; it arrives back on ::1. */
TEST_F(Ipv6, StatelessAcksCarryTheRecordsMarkAndPriority)
{
	ASSERT_TRUE(tcp_recorder_swap(true));
	up(lo);
	/* The segment answered: ::1 port 4410 to ::1 port 4411. */
	auto segment = [&](u32 mark) {
		skbuff *in = __alloc_skb(128, GFP_KERNEL);
		skb_reserve(in, 64);
		u8 *p = static_cast<u8 *>(skb_put(in, 60));
		std::memset(p, 0, 60);
		p[0] = 0x60;
		p[5] = 20;
		p[6] = NEXTHDR_TCP;
		p[7] = 64;
		p[23] = p[39] = 1;
		u8 *th = p + 40;
		th[0] = 4410 >> 8, th[1] = 4410 & 0xff, th[2] = 4411 >> 8, th[3] = 4411 & 0xff;
		th[12] = 5 << 4;
		th[13] = TCPHDR_ACK;
		skb_reset_network_header(in);
		skb_set_transport_header(in, 40);
		in->protocol = cpu_to_be16(ETH_P_IPV6);
		in->dev = lo;
		in->skb_iif = lo->ifindex;
		in->mark = mark;
		return in;
	};
	const struct {
		int reflect;
		u32 in_mark, mark, priority, want_mark;
	} cases[] = {
	    {0, 0, 0x2b, 5, 0x2b},    {0, 0x77, 0x2b, 6, 0x2b},
	    {1, 0x77, 0x2b, 6, 0x77}, /* reflected */
	    {1, 0, 0x2b, 7, 0x2b},    /* nothing to reflect */
	    {0, 0, 0, 0, 0},
	};
	int &reflect = ipv6_net(&init_net)->fwmark_reflect;
	for (const auto &k : cases) {
		reflect = k.reflect;
		skbuff *in = segment(k.in_mark);
		tcp_arrivals.clear();
		tcp_stateless_ack(&init_net, in, 1000, 2000, 100, 0, 0, 0, 0, 0, k.mark,
				  k.priority);
		run_softirqs();
		skb_free_now(in);
		const tcp_arrival *ack = nullptr;
		for (const tcp_arrival &t : tcp_arrivals)
			if (t.dport == 4410)
				ack = &t;
		ASSERT_NE(ack, nullptr);
		EXPECT_EQ(ack->flags, TCPHDR_ACK);
		EXPECT_EQ(ack->mark, k.want_mark) << "reflect " << k.reflect << " in " << k.in_mark;
		EXPECT_EQ(ack->priority, k.priority);
	}
	reflect = 0;
	ASSERT_TRUE(tcp_recorder_swap(false));
}

/* Coalescing: a stand-in upper protocol of next header 253 records its calls. */
int coalesce_received, coalesce_completed, coalesce_completed_at;
skbuff *coalesce_test_receive(list_head *, skbuff *)
{
	coalesce_received++;
	return nullptr;
}
int coalesce_test_complete(skbuff *, int nhoff)
{
	coalesce_completed++;
	coalesce_completed_at = nhoff;
	return 0;
}
/* Segmentation: the stand-in cuts the packet into two, the first cut 4 bytes short; as real
 * segments, they start at their link-layer header. */
skbuff *segment_test(skbuff *skb, netdev_features)
{
	skbuff *a = skb_copy(skb, GFP_KERNEL), *b = skb_copy(skb, GFP_KERNEL);
	u32 back = u32(skb->data - skb_mac_header(skb));
	(void)skb_push(a, back);
	(void)skb_push(b, back);
	skb_trim(a, a->len - 4);
	a->next = b;
	return a;
}
constexpr ipproto_offload coalesce_test_offload = {segment_test, coalesce_test_receive,
						   coalesce_test_complete, 0};

/* An IPv6 packet of 8 payload bytes behind `options` destination-options headers, next header
 * 253 at the end; traffic class and flow label given. */
std::vector<u8> coalesce_packet(int options, u8 tclass = 0, u32 label = 0)
{
	std::vector<u8> p(40 + 8 * size_t(options) + 8, 0);
	u32 word = 0x60000000u | u32(tclass) << 20 | (label & 0xfffff);
	p[0] = u8(word >> 24);
	p[1] = u8(word >> 16);
	p[2] = u8(word >> 8);
	p[3] = u8(word);
	u32 payload = u32(p.size()) - 40;
	p[4] = u8(payload >> 8);
	p[5] = u8(payload);
	p[6] = options ? NEXTHDR_DEST : 253;
	p[7] = 64;
	p[8] = 0x20;
	p[23] = 1;
	p[24] = 0x20;
	p[39] = 2;
	for (int i = 0; i < options; i++)
		p[40 + 8 * size_t(i)] = i + 1 < options ? NEXTHDR_DEST : 253;
	return p;
}

skbuff *coalesce_skb(const std::vector<u8> &p)
{
	skbuff *skb = __alloc_skb(u32(p.size()) + 64, GFP_KERNEL);
	skb_reserve(skb, 64);
	std::memcpy(skb_put(skb, u32(p.size())), p.data(), p.size());
	std::memset(skb->cb, 0, sizeof(skb->cb));
	gro_control(skb)->same_flow = 1;
	return skb;
}

class Ipv6Offload : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(ipv6_offload_init(), 0);
		ASSERT_EQ(ipv6_offload_add(&coalesce_test_offload, 253), 0);
		EXPECT_EQ(ipv6_offload_add(&coalesce_test_offload, 253), -1) << "the slot is taken";
	}
};

TEST_F(Ipv6Offload, SixNestedHeadersAreWalkedAndThirteenAreNot)
{
	list_head held = LIST_HEAD_INIT(held);
	struct {
		int options;
		bool called;
		u16 offset;
	} cases[] = {{0, true, 40}, {6, true, 88}, {12, true, 136}, {13, false, 0}};
	for (auto &c : cases) {
		skbuff *skb = coalesce_skb(coalesce_packet(c.options));
		coalesce_received = 0;
		EXPECT_EQ(ipv6_coalesce_receive(&held, skb), nullptr) << c.options;
		EXPECT_EQ(coalesce_received, c.called ? 1 : 0) << c.options;
		EXPECT_EQ(gro_control(skb)->flush != 0, !c.called) << c.options;
		if (c.called) {
			EXPECT_EQ(gro_control(skb)->data_offset, c.offset) << c.options;
			EXPECT_EQ(gro_control(skb)->proto, 253) << c.options;
		}
		skb_free_now(skb);
	}
	/* A payload length that differs from what arrived flushes. */
	auto longer = coalesce_packet(1);
	longer.resize(longer.size() + 4);
	skbuff *skb = coalesce_skb(longer);
	coalesce_received = 0;
	(void)ipv6_coalesce_receive(&held, skb);
	EXPECT_EQ(coalesce_received, 1);
	EXPECT_NE(gro_control(skb)->flush, 0);
	skb_free_now(skb);
	/* Too deep a recursion flushes before the upper protocol. */
	skb = coalesce_skb(coalesce_packet(0));
	gro_control(skb)->recursion = 14;
	coalesce_received = 0;
	(void)ipv6_coalesce_receive(&held, skb);
	EXPECT_EQ(coalesce_received, 0);
	EXPECT_EQ(gro_control(skb)->flush, 1);
	skb_free_now(skb);
}

TEST_F(Ipv6Offload, FlowLabelsSplitFlowsWhileTrafficClassesAreLeftToTheUpperProtocol)
{
	struct {
		const char *name;
		std::vector<u8> held;
		bool same;
	} cases[] = {
	    {"the same header", coalesce_packet(2), true},
	    {"another traffic class", coalesce_packet(2, 0x28), true},
	    {"another flow label", coalesce_packet(2, 0, 0x12345), false},
	    {"another source", coalesce_packet(2), false},
	    {"another destination option", coalesce_packet(2), false},
	};
	cases[3].held[9] = 0x21;
	cases[4].held[40 + 8 + 3] = 1;
	for (auto &c : cases) {
		list_head held = LIST_HEAD_INIT(held);
		skbuff *h = coalesce_skb(c.held);
		skb_list_add_tail(&held, h);
		skbuff *skb = coalesce_skb(coalesce_packet(2));
		(void)ipv6_coalesce_receive(&held, skb);
		EXPECT_EQ(gro_control(h)->same_flow, c.same ? 1 : 0) << c.name;
		EXPECT_EQ(gro_control(skb)->flush, 0) << c.name;
		skb_free_now(skb);
		skb_free_now(skb_list_take_first(&held));
	}
}

TEST_F(Ipv6Offload, SegmentationWalksTheHeadersAndFixesEachPayloadLength)
{
	skbuff *skb = coalesce_skb(coalesce_packet(2));
	skb_reset_mac_header(skb);
	skbuff *segs = ipv6_offload_segment(skb, 0);
	ASSERT_FALSE(is_error_ptr(segs));
	ASSERT_NE(segs, nullptr);
	ASSERT_NE(segs->next, nullptr);
	/* The cut starts at the final header, past both options headers. */
	EXPECT_EQ(u32(segs->head + segs->transport_header - skb_network_header(segs)), 56u);
	EXPECT_EQ(be16_to_cpu(ipv6_hdr(segs)->payload_len), 16 + 8 - 4);
	EXPECT_EQ(be16_to_cpu(ipv6_hdr(segs->next)->payload_len), 16 + 8);
	skb_free_now(segs->next);
	skb_free_now(segs);
	skb_free_now(skb);
	/* Nesting deeper than five IPv6 headers is refused. */
	skb = coalesce_skb(coalesce_packet(0));
	gso_control(skb)->nesting = 5;
	EXPECT_EQ(ipv6_offload_segment(skb, 0), error_ptr<skbuff>(-EINVAL));
	skb_free_now(skb);
	/* A final header without a record. */
	auto none = coalesce_packet(0);
	none[6] = 252;
	skb = coalesce_skb(none);
	EXPECT_EQ(ipv6_offload_segment(skb, 0), error_ptr<skbuff>(-EPROTONOSUPPORT));
	skb_free_now(skb);
}

TEST_F(Ipv6Offload, CompletionFixesThePayloadLengthAndRunsTheFinalHeader)
{
	auto merged = coalesce_packet(3);
	merged.resize(1500);
	skbuff *skb = coalesce_skb(merged);
	coalesce_completed = 0;
	EXPECT_EQ(ipv6_coalesce_complete(skb, 0), 0);
	EXPECT_EQ(coalesce_completed, 1);
	EXPECT_EQ(coalesce_completed_at, 40 + 24);
	EXPECT_EQ(be16_to_cpu(reinterpret_cast<ipv6_header *>(skb->data)->payload_len), 1460);
	skb_free_now(skb);
	/* Tunnels: one level only, and the completion marks the kind. */
	skb = coalesce_skb(coalesce_packet(0));
	gro_control(skb)->encap_mark = 1;
	list_head held = LIST_HEAD_INIT(held);
	EXPECT_EQ(ip6_tunnel_coalesce_receive(&held, skb), nullptr);
	EXPECT_EQ(gro_control(skb)->flush, 1);
	skb_free_now(skb);
	skb = coalesce_skb(coalesce_packet(0));
	EXPECT_EQ(ip6_in_ip6_coalesce_complete(skb, 0), 0);
	EXPECT_TRUE(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6);
	skb_free_now(skb);
	/* Removing another record's slot fails; the right record's succeeds. */
	EXPECT_EQ(ipv6_offload_remove(&coalesce_test_offload, 252), -1);
}

/* A train of TCP or UDP over IPv6 behind one destination-options header: transport header
 * (hlen bytes, next header nexthdr) and datalen payload bytes. */
skbuff *transport_train(u8 nexthdr, u32 hlen, u32 datalen, u32 gso_type, u16 gso_size)
{
	std::vector<u8> p(40 + 8 + hlen + datalen, 0);
	p[0] = 0x60;
	u32 payload = 8 + hlen + datalen;
	p[4] = u8(payload >> 8);
	p[5] = u8(payload);
	p[6] = NEXTHDR_DEST;
	p[7] = 64;
	p[8] = 0x20;
	p[23] = 1;
	p[24] = 0x20;
	p[39] = 2;
	p[40] = nexthdr;
	u8 *t = p.data() + 48;
	t[0] = 0x12; /* source port 0x1234, destination port 0x0050 */
	t[1] = 0x34;
	t[3] = 0x50;
	for (u32 i = 0; i < datalen; i++)
		t[hlen + i] = u8(i * 7 + 1);
	skbuff *skb = coalesce_skb(p);
	skb_reset_mac_header(skb);
	skb_shinfo(skb)->gso_type = gso_type;
	skb_shinfo(skb)->gso_size = gso_size;
	return skb;
}

/* A tunnel socket that hands every datagram back as next header 253, and what 253 received. */
std::vector<u32> handed_back;
int hand_back(sock *, skbuff *)
{
	return -253;
}
int record_handed_back(skbuff *skb)
{
	handed_back.push_back(skb->len);
	skb_free_now(skb);
	return 0;
}
constexpr inet6_upper_protocol handed_back_protocol = {record_handed_back, nullptr,
						       INET6_PROTO_FINAL};

/* A train the tunnel socket cannot take whole is cut; each datagram the tunnel hands back goes
 * on to the protocol it names, at its UDP header, rather than being dropped. */
TEST_F(Ipv6, UdpTrainSegmentsATunnelHandsBackAreResubmitted)
{
	ASSERT_EQ(ipv6_offload_init(), 0);
	socket *so = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET6, SOCK_TYPE_DGRAM, 17, &so), 0);
	udp_sock *up = udp_sk(so->sk);
	up->encap_kind = UDP_ENCAP_L2_TUNNEL;
	up->encap_recv = hand_back;
	ASSERT_EQ(ipv6_upper_protocol_add(&handed_back_protocol, 253), 0);
	udp_encap_switch_on();
	handed_back.clear();
	skbuff *skb = transport_train(NEXTHDR_UDP, 8, 2500, SKB_GSO_UDP_L4, 1000);
	skb->protocol = cpu_to_be16(ETH_P_IPV6);
	skb->dev = eth;
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 48);
	ipv6_route *rt = rt6_alloc_entry(&init_net, eth, 0);
	ASSERT_NE(rt, nullptr);
	rt->idev = rt6_idev_get(eth);
	skb_dst_set(skb, &rt->d);
	(void)skb_pull(skb, 48);
	rcu_read_lock();
	EXPECT_EQ(udp_queue_rcv(so->sk, skb), 0);
	rcu_read_unlock();
	EXPECT_EQ(handed_back, (std::vector<u32>{1008, 1008, 508}));
	EXPECT_EQ(udp_first_packet_length(so->sk), -1) << "nothing queued as plain UDP";
	udp_encap_switch_off();
	EXPECT_EQ(ipv6_upper_protocol_remove(&handed_back_protocol, 253), 0);
	up->encap_kind = 0;
	up->encap_recv = nullptr;
	sock_release(so);
}

TEST_F(Ipv6Offload, TcpAndUdpTrainsAreCutIntoSegmentsOfTheirSize)
{
	/* TCP: sequence numbers advance, PSH stays on the last, each checksum is set up over the
	 * segment's own pseudo-header. */
	skbuff *skb = transport_train(NEXTHDR_TCP, 20, 2500, SKB_GSO_TCPV6, 1000);
	u8 *th = skb->data + 48;
	th[4] = 0x10; /* sequence 0x10000000 */
	th[12] = 5 << 4;
	th[13] = 0x18; /* PSH, ACK */
	skbuff *segs = ipv6_offload_segment(skb, 0);
	ASSERT_FALSE(is_error_ptr(segs));
	u32 n = 0, want_len[] = {1000, 1000, 500};
	for (skbuff *s = segs; s; s = s->next, n++) {
		ASSERT_LT(n, 3u);
		const ipv6_header *h = ipv6_hdr(s);
		const u8 *st = s->head + s->transport_header;
		u32 seglen = 20 + want_len[n];
		EXPECT_EQ(be16_to_cpu(h->payload_len), 8 + seglen) << n;
		EXPECT_EQ(u32(st[4]) << 24 | u32(st[5]) << 16 | u32(st[6]) << 8 | st[7],
			  0x10000000u + 1000 * n)
		    << n;
		EXPECT_EQ(st[13], n == 2 ? 0x18 : 0x10) << n;
		EXPECT_EQ(st[20], u8(1000 * n * 7 + 1)) << n;
		u16 pseudo = u16(~csum_ipv6_magic(&h->saddr, &h->daddr, seglen, NEXTHDR_TCP, 0));
		EXPECT_EQ(u16(st[16] << 8 | st[17]), pseudo) << n;
		EXPECT_EQ(s->ip_summed, SKB_CSUM_PARTIAL) << n;
	}
	EXPECT_EQ(n, 3u);
	skb_free_list(segs, DROP_NOT_SPECIFIED);
	skb_free_now(skb);
	/* A TCP record refuses a packet of another kind. */
	skb = transport_train(NEXTHDR_TCP, 20, 2500, SKB_GSO_TCPV4, 1000);
	skb->data[48 + 12] = 5 << 4;
	EXPECT_EQ(ipv6_offload_segment(skb, 0), error_ptr<skbuff>(-EINVAL));
	skb_free_now(skb);

	/* UDP: datagrams of the segment size with their lengths and complete checksums. */
	skb = transport_train(NEXTHDR_UDP, 8, 2500, SKB_GSO_UDP_L4, 1000);
	skb->data[48 + 7] = 1; /* a checksum is wanted */
	segs = ipv6_offload_segment(skb, 0);
	ASSERT_FALSE(is_error_ptr(segs));
	n = 0;
	for (skbuff *s = segs; s; s = s->next, n++) {
		ASSERT_LT(n, 3u);
		const ipv6_header *h = ipv6_hdr(s);
		const u8 *su = s->head + s->transport_header;
		u32 ulen = 8 + want_len[n];
		EXPECT_EQ(be16_to_cpu(h->payload_len), 8 + ulen) << n;
		EXPECT_EQ(u32(su[4] << 8 | su[5]), ulen) << n;
		EXPECT_EQ(su[8], u8(1000 * n * 7 + 1)) << n;
		EXPECT_EQ(csum_ipv6_magic(&h->saddr, &h->daddr, ulen, NEXTHDR_UDP,
					  __csum_partial(su, int(ulen), 0)),
			  0)
		    << "datagram " << n << " sums to zero";
	}
	EXPECT_EQ(n, 3u);
	skb_free_list(segs, DROP_NOT_SPECIFIED);
	skb_free_now(skb);
	/* One segment's worth: nothing to cut. */
	skb = transport_train(NEXTHDR_UDP, 8, 1000, SKB_GSO_UDP_L4, 1000);
	EXPECT_EQ(ipv6_offload_segment(skb, 0), nullptr);
	skb_free_now(skb);
}

/* Segment routing headers: exact length, the list's bounds and the TLV area. */
/* Netconf messages: family 10, the index, then the settings their type names. */
TEST_F(Ipv6, NetconfMessagesCarryTheIndexAndTheSettingsOfTheirType)
{
	ipv6_dev_config c = *addrconf_net(&init_net)->deflt;
	c.forwarding = 1;
	c.proxy_ndp = 2;
	c.ignore_routes_with_linkdown = 3;
	struct {
		int index, type;
		bool record;
		std::vector<std::pair<u16, s32>> attrs;
	} cases[] = {
	    {-1, -1, true, {{1, -1}, {2, 1}, {5, 2}, {6, 3}}}, /* the full message is 52 bytes */
	    {-2, 2, true, {{1, -2}, {2, 1}}},
	    {7, 5, true, {{1, 7}, {5, 2}}},
	    {7, 6, true, {{1, 7}, {6, 3}}},
	    {7, 9, true, {{1, 7}}},  /* force_forwarding: the builder adds nothing for it */
	    {7, 1, false, {{1, 7}}}, /* a removal carries only the index */
	};
	for (auto &k : cases) {
		skbuff *skb = __alloc_skb(256, GFP_KERNEL);
		ASSERT_EQ(addrconf_netconf_fill(skb, k.index, k.record ? &c : nullptr, 5, 6, 80, 0,
						k.type),
			  0);
		const u8 *p = skb->data;
		u32 len;
		u16 type;
		std::memcpy(&len, p, 4);
		std::memcpy(&type, p + 4, 2);
		EXPECT_EQ(len, skb->len) << "type " << k.type;
		EXPECT_EQ(len, 20 + 8 * k.attrs.size()) << "type " << k.type;
		EXPECT_EQ(type, 80);
		EXPECT_EQ(p[16], 10);
		u32 at = 20;
		for (auto [attr, value] : k.attrs) {
			u16 alen, atype;
			s32 v;
			std::memcpy(&alen, p + at, 2);
			std::memcpy(&atype, p + at + 2, 2);
			std::memcpy(&v, p + at + 4, 4);
			EXPECT_EQ(alen, 8);
			EXPECT_EQ(atype, attr) << "type " << k.type;
			EXPECT_EQ(v, value) << "type " << k.type << " attribute " << attr;
			at += 8;
		}
		skb_free_now(skb);
	}
}

TEST(Seg6, HeaderChecksFollowLengthListAndTlvs)
{
	struct {
		u8 hdrlen, last_entry, segments_left;
		u32 tlv_bytes; /* after the list */
		u8 tlv_len;    /* the first TLV's length byte */
		bool reduced, valid;
	} cases[] = {
	    {2, 0, 0, 0, 0, false, true},  /* 24 bytes, one segment */
	    {2, 0, 1, 0, 0, false, false}, /* one more left than listed */
	    {2, 0, 1, 0, 0, true, true},   /* ... valid when reduced */
	    {2, 0, 2, 0, 0, true, false},
	    {2, 1, 0, 0, 0, false, false}, /* two segments do not fit in 24 bytes */
	    {4, 1, 1, 0, 0, false, true},
	    {3, 0, 0, 8, 6, false, true},  /* one TLV of 6 bytes fills the area */
	    {3, 0, 0, 8, 7, false, false}, /* ... a longer one overruns it */
	    {3, 0, 0, 8, 0, false, true},  /* four empty TLVs */
	};
	for (auto &c : cases) {
		u8 buf[8 + 128] = {};
		auto *srh = reinterpret_cast<ipv6_sr_header *>(buf);
		srh->hdrlen = c.hdrlen;
		srh->type = 4;
		srh->last_entry = c.last_entry;
		srh->segments_left = c.segments_left;
		u32 tlv_at = 8 + (u32(c.last_entry) + 1) * 16;
		if (c.tlv_bytes)
			buf[tlv_at + 1] = c.tlv_len;
		int len = (c.hdrlen + 1) * 8;
		EXPECT_EQ(seg6_srh_validate(srh, len, c.reduced), c.valid)
		    << int(c.hdrlen) << " " << int(c.last_entry) << " " << int(c.segments_left)
		    << " " << int(c.tlv_len);
	}
	/* One trailing byte is invalid; two forming a TLV of length 0 are valid. */
	u8 odd[8 + 16 + 8] = {};
	auto *srh = reinterpret_cast<ipv6_sr_header *>(odd);
	srh->hdrlen = 3;
	srh->type = 4;
	odd[8 + 16] = 0;
	odd[8 + 16 + 1] = 4; /* 2 + 4 of 8: two bytes remain */
	odd[8 + 16 + 6] = 0;
	odd[8 + 16 + 7] = 0; /* ... a TLV of length 0 */
	EXPECT_TRUE(seg6_srh_validate(srh, 32, false));
	odd[8 + 16 + 1] = 5; /* 2 + 5 of 8: one byte remains */
	EXPECT_FALSE(seg6_srh_validate(srh, 32, false));
	EXPECT_FALSE(seg6_srh_validate(srh, 31, false)) << "the length must be the header's";
	srh->type = 3;
	odd[8 + 16 + 1] = 4;
	EXPECT_FALSE(seg6_srh_validate(srh, 32, false)) << "only routing type 4";
}

/* A trace filled from its end: the node's words, the remaining length, Overflow. */
TEST_F(Ipv6, IoamTraceIsFilledFromTheEndOrOverflows)
{
	auto trace_packet = [&](u8 hop_limit, u32 type, u8 nl, u8 rl) {
		skbuff *skb = __alloc_skb(256, GFP_KERNEL);
		skb_reserve(skb, 32);
		skb_reset_network_header(skb);
		auto *h = static_cast<ipv6_header *>(skb_put(skb, 40));
		std::memset(h, 0, 40);
		h->hop_limit = hop_limit;
		u8 *t = static_cast<u8 *>(skb_put(skb, 8 + 4 * rl));
		std::memset(t, 0, 8 + 4 * rl);
		t[0] = 0;
		t[1] = 1; /* namespace 1 */
		t[2] = u8(nl << 3);
		t[3] = rl;
		t[4] = u8(type >> 16);
		t[5] = u8(type >> 8);
		t[6] = u8(type);
		skb->dev = lo;
		return skb;
	};
	auto word = [](const u8 *p) {
		return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
	};
	auto bit = [](unsigned b) { return 1u << (23 - b); };
	ioam6_namespace ns = {};
	ns.id = 1;
	ns.data = 0xabcd0001;
	ns.data_wide = IOAM6_U64_UNAVAILABLE;
	u32 type = bit(0) | bit(1) | bit(5) | bit(22);
	ASSERT_EQ(ioam6_node_length(type), 3);
	/* RL 4 = NL 3 + the snapshot without schema: filled exactly. */
	skbuff *skb = trace_packet(64, type, 3, 4);
	u8 *t = skb_network_header(skb) + 40;
	ioam6_fill_trace(skb, &ns, t, true);
	EXPECT_EQ(t[3] & 0x7f, 0);
	EXPECT_FALSE(t[2] & 0x04);
	EXPECT_EQ(word(t + 8), 63u << 24 | 0xffffff) << "one less hop, the namespace's node id";
	EXPECT_EQ(word(t + 12), 0xffffffffu) << "lo's id 65535 in, no route out";
	EXPECT_EQ(word(t + 16), 0xabcd0001u);
	EXPECT_EQ(word(t + 20), 0x00ffffffu) << "no schema";
	skb_free_now(skb);
	/* One unit less: Overflow, nothing written. */
	skb = trace_packet(64, type, 3, 3);
	t = skb_network_header(skb) + 40;
	ioam6_fill_trace(skb, &ns, t, true);
	EXPECT_TRUE(t[2] & 0x04);
	EXPECT_EQ(t[3] & 0x7f, 3);
	for (int i = 8; i < 8 + 12; i++)
		EXPECT_EQ(t[i], 0);
	ioam6_fill_trace(skb, &ns, t, true);
	EXPECT_EQ(t[3] & 0x7f, 3) << "an overflowed trace stays as it is";
	skb_free_now(skb);
	/* Fields without a value are all ones; bit 23 adds nothing; a schema fills the snapshot. */
	u8 schema_mem[sizeof(ioam6_schema) + 8] = {};
	auto *sc = reinterpret_cast<ioam6_schema *>(schema_mem);
	sc->id = 7;
	sc->len = 8;
	sc->hdr = cpu_to_be32(2u << 24 | 7);
	sc->data[0] = 0x11;
	ns.schema = sc;
	type = bit(4) | bit(7) | bit(11) | bit(21) | bit(22) | bit(23);
	u8 nl = ioam6_node_length(type);
	ASSERT_EQ(nl, 4);
	skb = trace_packet(10, type, nl, 4 + 3 + 2);
	t = skb_network_header(skb) + 40;
	ioam6_fill_trace(skb, &ns, t, false);
	EXPECT_EQ(t[3] & 0x7f, 2);
	u8 *node = t + 8 + 4 * 2;
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(word(node + 4 * i), 0xffffffffu);
	EXPECT_EQ(word(node + 16), 2u << 24 | 7);
	EXPECT_EQ(node[20], 0x11);
	skb_free_now(skb);
}

} // namespace
