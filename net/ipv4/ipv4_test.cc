/*
 * The IPv4 receive path, options, ICMP and ARP over a fake Ethernet-like
 * device with 10.0.0.1/24 and a clock the test moves: the header checks
 * and their counters, option errors answered by a parameter problem with
 * the exact pointer, no errors about ICMP errors or later fragments, the
 * 548-byte quote limit, and the ARP entry of a neighbour walking through
 * its states with the packets it holds. The packets come from
 * ipv4_golden.py.
 */
#include "../../fs/fake_fs.h"
#include "../core/net_test_fixture.h"

#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/ip.h>
#include <norva/neighbour.h>

#include <asm/checksum.h>
#include <asm/host_rcu.h>
#include <asm/host_sched.h>

#include <cstring>

#include "devinet_internal.h"
#include "ipv4_golden.h"
#include "ipv4_internal.h"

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

struct Ipv4 : NetWorld {
	net_device *dev = nullptr;

	static void SetUpTestSuite()
	{
		NetWorld::SetUpTestSuite();
		static bool started;
		if (started)
			return;
		started = true;
		fake_fs_caches_init();
		mount_cache_init();
		sock_boot_init();
		fib_setup();
		devinet_setup();
		ASSERT_EQ(inet_init(), 0);
		ASSERT_EQ(inet_add_protocol(&test_protocol, 253), 0);
	}
	/* One device for the whole suite: its routes and entries are released after grace
	 * periods that the hosted unregistration would wait for. */
	static net_device *shared;
	void SetUp() override
	{
		NetWorld::SetUp();
		delivered_253 = 0;
		if (!shared) {
			shared = fake_device("ip0", 1, 100);
			up(shared);
			ipv4_ifaddr *ifa = devinet_ifaddr_alloc(devinet_state_of(shared));
			ASSERT_NE(ifa, nullptr);
			ifa->local = ifa->address = cpu_to_be32(0x0a000001);
			ifa->prefixlen = 24;
			ifa->mask = inet_make_mask(24);
			ifa->broadcast = cpu_to_be32(0x0a0000ff);
			devinet_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
			rtnl_lock();
			ASSERT_EQ(devinet_ifaddr_add(ifa, nullptr, 0, nullptr), 0);
			rtnl_unlock();
		}
		dev = shared;
		priv(dev)->sent = &sent;
	}
	void TearDown() override
	{
		run_softirqs();
		u32 held = init_task.thread_info.preempt_count;
		init_task.thread_info.preempt_count = 0;
		host_rcu_quiescent();
		init_task.thread_info.preempt_count = held;
		NetWorld::TearDown();
	}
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
	/* The peer's address resolved for good, so that answers leave at once. */
	void peer_known()
	{
		be32 key = cpu_to_be32(0x0a000002);
		neighbour *n = neigh_create_entry(&arp_table, &key, dev, true);
		ASSERT_FALSE(is_error_or_null(n));
		EXPECT_EQ(neigh_update_state(n, PEER_MAC, NUD_PERMANENT,
					     NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0),
			  0);
		neigh_release(n);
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

/* Sends one datagram of protocol 253 to 10.0.0.d through a raw kernel socket. */
int send_to(socket *s, u8 d)
{
	sockaddr_inet to = {};
	to.family = SOCK_FAMILY_INET;
	to.addr = cpu_to_be32(0x0a000000u | d);
	u8 data[16] = {};
	kvec v = {data, sizeof(data)};
	sock_message m = {};
	m.name = &to;
	m.name_len = sizeof(to);
	return kernel_sendmsg(s, &m, &v, 1, sizeof(data));
}

skbuff *arp_reply(net_device *dev, u32 sender)
{
	skbuff *skb = __alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	u8 *p = static_cast<u8 *>(skb_put(skb, 28));
	const u8 head[8] = {0, 1, 0x08, 0, 6, 4, 0, 2};
	std::memcpy(p, head, 8);
	std::memcpy(p + 8, PEER_MAC, 6);
	be32 sip = cpu_to_be32(sender), tip = cpu_to_be32(0x0a000001);
	std::memcpy(p + 14, &sip, 4);
	std::memcpy(p + 18, dev->dev_addr, 6);
	std::memcpy(p + 24, &tip, 4);
	skb_reset_network_header(skb);
	skb->dev = dev;
	skb->pkt_type = SKB_PKT_HOST;
	skb->protocol = cpu_to_be16(ETH_P_ARP);
	return skb;
}

void receive_arp(skbuff *skb)
{
	local_bh_disable();
	(void)arp_receive(skb, skb->dev, nullptr, skb->dev);
	local_bh_enable();
}

TEST_F(Ipv4, ArpEntryWalksItsStates)
{
	socket *s = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_RAW, 253, &s), 0);
	be32 key = cpu_to_be32(0x0a000003);
	/* Incomplete: the packet waits, a broadcast request goes out. */
	EXPECT_EQ(send_to(s, 3), 16);
	run_softirqs();
	neighbour *n = neigh_find_entry(&arp_table, &key, dev);
	ASSERT_FALSE(is_error_or_null(n));
	neigh_release(n);
	EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
	EXPECT_TRUE(ip_frames().empty());
	pass(HZ + SLACK);
	ASSERT_EQ(arp_frames().size(), 1u);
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
