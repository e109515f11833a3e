/*
 * Neighbour Discovery sending over a fake Ethernet device: every frame is
 * compared byte for byte with one ndisc_golden.py builds (the duplicate
 * address probe with its nonce and no source option, solicitations for
 * resolution in their unicast then multicast phase, an advertisement, a
 * router solicitation, a Redirect cut at 1192 bytes of redirected
 * header), and the Redirect rate of 6 then 1 per second to one source. A
 * resolution that fails drops the packet waiting for it once.
 * Receiving, with frames the script builds too: a solicitation with hop
 * limit 254 draws nothing while 255 draws the exact answer; a probe with
 * the own nonce leaves the tentative address alone while another nonce
 * fails it; an advertisement without the override bit keeps a known
 * address; a router's advertisement with the router bit clear removes the
 * default route through it; router advertisements from a global source
 * are ignored, lifetime 0 removes the route and an MTU of 1200 is only
 * recorded. Forwarding: hop limit 1 draws Time Exceeded, a link-local
 * source leaving by another device Destination Unreachable code 2, an
 * oversize packet Packet Too Big 1280 (both byte-compared); a packet from
 * :: arriving and leaving on one device is dropped as an address error
 * with no Redirect. Listener discovery: a query with hop limit 255,
 * without router alert or from a global source is dropped; a 24-byte query
 * switches to version 1 for 260 s; QRV 1 is clamped to 2 and QRV 0 keeps
 * it; code 0x8fff is 65528 ms; the 33rd queued query is dropped and a run
 * serves 8; joins and leaves in both modes give the state-change records
 * (byte-compared).
 */
#include "../ipv4/inet_test_fixture.h"
#include "addrconf_internal.h"
#include "ipv6_internal.h"
#include "ipv6_sock.h"
#include "../ipv4/nexthop_internal.h"

#include <norva/addrconf.h>
#include <norva/err.h>
#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>
#include <norva/ipv6_mcast.h>
#include <norva/jiffies.h>
#include <norva/loopback.h>
#include <norva/ndisc.h>
#include <norva/neighbour.h>
#include <norva/netlink.h>
#include <norva/netevent.h>
#include <norva/netlink_socket.h>
#include <norva/notifier.h>
#include <norva/slab.h>

#include "../netlink/socket_record.h"
#include "ndisc_golden.h"

#include <asm/checksum.h>
#include <asm/host_rcu.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

in6_addr addr(const char *text)
{
	std::string t = text;
	std::vector<u16> head, tail;
	size_t gap = t.find("::");
	auto groups = [](const std::string &part, std::vector<u16> &out) {
		size_t i = 0;
		while (i < part.size()) {
			size_t j = part.find(':', i);
			if (j == std::string::npos)
				j = part.size();
			out.push_back(u16(strtoul(part.substr(i, j - i).c_str(), nullptr, 16)));
			i = j + 1;
		}
	};
	if (gap == std::string::npos) {
		groups(t, head);
	} else {
		groups(t.substr(0, gap), head);
		groups(t.substr(gap + 2), tail);
	}
	std::vector<u16> all = head;
	all.resize(8 - tail.size(), 0);
	all.insert(all.end(), tail.begin(), tail.end());
	in6_addr a{};
	for (int i = 0; i < 8; i++) {
		a.s6_addr[2 * i] = u8(all[i] >> 8);
		a.s6_addr[2 * i + 1] = u8(all[i]);
	}
	return a;
}

void grace_period()
{
	u32 held = init_task.thread_info.preempt_count;
	init_task.thread_info.preempt_count = 0;
	host_rcu_quiescent();
	init_task.thread_info.preempt_count = held;
}

const u8 own_mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 peer_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
const u8 target_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

struct Ndisc : InetWorld {
	net_device *eth = nullptr;
	ipv6_dev_state *idev = nullptr;
	std::vector<ipv6_ifaddr *> added; /* deleted before the device closes */
	static inline int devices = 0;

	static void SetUpTestSuite()
	{
		InetWorld::SetUpTestSuite();
		static bool started;
		if (started)
			return;
		started = true;
		ASSERT_EQ(ipv6_net_state_start(), 0);
		ASSERT_EQ(rt6_start(), 0);
		if (!blackhole_device)
			ASSERT_EQ(blackhole_device_init(), 0);
		ASSERT_EQ(ipv6_start(), 0);
	}
	void SetUp() override
	{
		InetWorld::SetUp();
		char name[16];
		snprintf(name, sizeof(name), "nd%d", devices++);
		eth = fake_device(name, 1, 100);
		memcpy(eth->dev_addr, own_mac, 6);
		memcpy(eth->perm_addr, own_mac, 6);
		idev = ipv6_dev_state_of(eth);
		ASSERT_NE(idev, nullptr);
		up(eth);
		in6_addr a = addr("fe80::211:22ff:fe33:4455");
		ipv6_ifaddr *ll = ipv6_ifaddr_lookup(dev_net(eth), &a, eth, true);
		ASSERT_NE(ll, nullptr);
		ipv6_ifaddr_put(ll);
		run_steps(ll);
		clear_sent();
	}
	void TearDown() override
	{
		clear_sent(); /* the frames hold their routes, and these the device */
		rtnl_lock();
		for (ipv6_ifaddr *ifa : added)
			ipv6_ifaddr_delete(ifa);
		dev_close(eth);
		rtnl_unlock();
		clear_sent();
		for (int i = 0; i < 4; i++) {
			run_softirqs();
			grace_period();
		}
		rtnl_lock();
		unregister_netdevice(eth);
		rtnl_unlock();
		InetWorld::TearDown();
	}
	void clear_sent()
	{
		run_softirqs();
		for (skbuff *skb : sent)
			skb_free_now(skb);
		sent.clear();
	}
	ipv6_ifaddr *add(const char *text, u32 plen, u32 flags)
	{
		in6_addr a = addr(text);
		ipv6_ifaddr_config cfg = {};
		cfg.addr = &a;
		cfg.prefix_length = plen;
		cfg.flags = flags;
		cfg.valid_life = INFINITY_LIFE_TIME;
		cfg.preferred_life = INFINITY_LIFE_TIME;
		cfg.scope = ipv6_addr_scope_bits(__ipv6_addr_type(&a));
		rtnl_lock();
		ipv6_ifaddr *ifa = ipv6_ifaddr_create(idev, &cfg, true, nullptr);
		rtnl_unlock();
		EXPECT_FALSE(is_error_or_null(ifa)) << text;
		if (is_error_or_null(ifa))
			return ifa;
		added.push_back(ifa);
		addrconf_dad_start(ifa);
		if (flags & IFA_F_NODAD)
			run_steps(ifa);
		return ifa;
	}
	/* Runs the address's pending state-machine steps, as the queue would (at most n). */
	static void run_steps(ipv6_ifaddr *ifa, int n = 8)
	{
		while (n-- && cancel_delayed_work(&ifa->probe_work))
			addrconf_dad_worker(&ifa->probe_work.work);
	}
	/* The neighbour a on the device, known at mac. */
	neighbour *known(const char *text, const u8 *mac)
	{
		in6_addr a = addr(text);
		neighbour *n = neigh_create_entry(&ndisc_table, &a, eth, true);
		EXPECT_FALSE(is_error_or_null(n));
		if (is_error_or_null(n))
			return nullptr;
		EXPECT_EQ(neigh_update_state(n, mac, NUD_REACHABLE,
					     NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0),
			  0);
		return n;
	}
	/* The frames sent since the last call, as byte strings. */
	std::vector<std::string> frames()
	{
		run_softirqs();
		std::vector<std::string> out;
		for (skbuff *skb : sent) {
			std::string f(skb->len, '\0');
			EXPECT_EQ(skb_copy_bits(skb, 0, f.data(), skb->len), 0);
			out.push_back(f);
		}
		clear_sent();
		return out;
	}
	template <size_t N>
	static std::string golden(const unsigned char (&g)[N])
	{
		return std::string(reinterpret_cast<const char *>(g), N);
	}
	/* A frame arriving on the device, through the receive path. */
	template <size_t N>
	void receive(const unsigned char (&f)[N], u8 node_type = NDISC_NODETYPE_UNSPEC,
		     u16 merged_size = 0)
	{
		skbuff *skb = __alloc_skb(N + 64, GFP_KERNEL);
		skb_reserve(skb, 34); /* the IPv6 header after the 14-byte one lands aligned */
		memcpy(skb_put(skb, N), f, N);
		skb_shinfo(skb)->gso_size = merged_size; /* as large receive offload leaves it */
		skb->dev = eth;
		skb->nd_node_type = node_type; /* as a tunnel's input would note it */
		skb->protocol = eth_type_trans(skb, eth);
		(void)netif_receive_skb(skb);
		run_softirqs();
	}
	/* The router's default route on the device, held, or none. */
	fib6_route_info *default_route()
	{
		in6_addr r = addr("fe80::1");
		return rt6_default_router_find(dev_net(eth), &r, eth);
	}
	bool has_default_route()
	{
		fib6_route_info *r = default_route();
		if (r)
			fib6_route_info_put(r);
		return r != nullptr;
	}
};

/* The nonce whose first six bytes in memory are 01..06, as the golden probe carries. */
u64 golden_nonce()
{
	u64 n = 0;
	memcpy(&n, "\x01\x02\x03\x04\x05\x06", 6);
	return n;
}

TEST_F(Ndisc, DuplicateAddressProbe)
{
	in6_addr t = addr("2001:db8::1"), group = addr("ff02::1:ff00:1"), any = {};
	ndisc_emit_ns(eth, &t, &group, &any, golden_nonce());
	auto f = frames();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0], golden(ndisc_golden::probe)) << "nonce option, no source option, from ::";

	/* The state machine's own probe leaves the same way, with the address's nonce. */
	ipv6_ifaddr *ifa = add("2001:db8::1", 64, IFA_F_PERMANENT);
	ASSERT_FALSE(is_error_or_null(ifa));
	f.clear();
	for (int i = 0; i < 4 && f.empty(); i++) {
		run_steps(ifa, 1);
		f = frames();
	}
	ASSERT_EQ(f.size(), 1u);
	std::string expect = golden(ndisc_golden::probe);
	memcpy(expect.data() + expect.size() - 6, &ifa->probe_nonce, 6);
	EXPECT_NE(ifa->probe_nonce, 0u);
	/* The checksum differs with the nonce: it must still verify. */
	const std::string &got = f[0];
	u32 sum = __csum_partial(got.data() + 14 + 40, int(got.size() - 14 - 40), 0);
	in6_addr s6, d6;
	memcpy(&s6, got.data() + 14 + 8, 16);
	memcpy(&d6, got.data() + 14 + 24, 16);
	EXPECT_EQ(csum_ipv6_magic(&s6, &d6, u32(got.size() - 14 - 40), 58, sum), 0);
	expect[14 + 40 + 2] = got[14 + 40 + 2];
	expect[14 + 40 + 3] = got[14 + 40 + 3];
	EXPECT_EQ(got, expect);
	run_steps(ifa);
}

TEST_F(Ndisc, ResolutionUnicastThenMulticast)
{
	neighbour *n = known("2001:db8::7", peer_mac);
	ASSERT_NE(n, nullptr);
	ASSERT_EQ(neigh_parms_get(n->parms, NEIGH_VAR_UCAST_PROBES), 3);
	for (int probes = 0; probes < 3; probes++) {
		atomic_set(&n->probes, probes);
		ndisc_neigh_solicit(n, nullptr);
		auto f = frames();
		ASSERT_EQ(f.size(), 1u) << probes;
		EXPECT_EQ(f[0], golden(ndisc_golden::ns_unicast)) << probes;
	}
	atomic_set(&n->probes, 3);
	ndisc_neigh_solicit(n, nullptr);
	auto f = frames();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0], golden(ndisc_golden::ns_multicast)) << "the 4th is multicast";

	/* A waiting packet from a usable address of this host names the source. */
	add("2001:db8::1", 64, IFA_F_PERMANENT | IFA_F_NODAD);
	skbuff *wait = __alloc_skb(128, GFP_KERNEL);
	skb_reserve(wait, 64);
	auto *h = static_cast<ipv6_header *>(skb_put(wait, sizeof(ipv6_header)));
	*h = {};
	h->saddr = addr("2001:db8::1");
	h->daddr = addr("2001:db8::7");
	skb_reset_network_header(wait);
	atomic_set(&n->probes, 0);
	ndisc_neigh_solicit(n, wait);
	f = frames();
	ASSERT_EQ(f.size(), 1u);
	in6_addr src = addr("2001:db8::1");
	EXPECT_EQ(f[0].substr(14 + 8, 16), std::string(reinterpret_cast<char *>(&src), 16));
	/* A tentative one does not: the link-local address is taken. */
	h->saddr = addr("2001:db8::3");
	ndisc_neigh_solicit(n, wait);
	f = frames();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0], golden(ndisc_golden::ns_unicast));
	skb_free_now(wait);
	neigh_release(n);
}

TEST_F(Ndisc, FailedResolutionDropsItsWaitingPacketOnce)
{
	in6_addr a = addr("2001:db8::9");
	neighbour *n = neigh_create_entry(&ndisc_table, &a, eth, true);
	ASSERT_FALSE(is_error_or_null(n));
	skbuff *wait = __alloc_skb(128, GFP_KERNEL);
	skb_reserve(wait, 64);
	auto *h = static_cast<ipv6_header *>(skb_put(wait, sizeof(ipv6_header)));
	*h = {};
	h->daddr = a;
	skb_reset_network_header(wait);
	EXPECT_EQ(n->output(n, wait), 0);
	ASSERT_EQ(skb_queue_len(&n->arp_queue), 1u) << "the packet waits for the resolution";
	(void)frames();
	/* Every probe sent: the next expiry fails the entry and drops what waits, once. */
	atomic_set(&n->probes, 100);
	ASSERT_TRUE(KLIBC(timer_delete)(&n->timer));
	neigh_release(n); /* the timer's hold */
	n->timer.function(&n->timer);
	EXPECT_EQ(n->nud_state, NUD_FAILED);
	EXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
	neigh_release(n);
}

TEST_F(Ndisc, AdvertisementAndRouterSolicitation)
{
	in6_addr ll = addr("fe80::211:22ff:fe33:4455"), all_nodes = addr("ff02::1"),
		 all_routers = addr("ff02::2");
	ndisc_send_na(eth, &all_nodes, &ll, false, false, true, true);
	addrconf_send.advertise(eth, &ll, false);
	ndisc_emit_rs(eth, &ll, &all_routers);
	addrconf_send.router_solicit(eth, &ll);
	auto f = frames();
	ASSERT_EQ(f.size(), 4u);
	EXPECT_EQ(f[0], golden(ndisc_golden::na));
	EXPECT_EQ(f[1], golden(ndisc_golden::na)) << "the state machine's advertisement";
	EXPECT_EQ(f[2], golden(ndisc_golden::rs));
	EXPECT_EQ(f[3], golden(ndisc_golden::rs)) << "the state machine's solicitation";

	/* A target that is not this host's: the source comes from address selection. */
	in6_addr other = addr("2001:db8::abcd");
	ndisc_send_na(eth, &all_nodes, &other, true, false, false, false);
	f = frames();
	ASSERT_EQ(f.size(), 1u);
	ASSERT_EQ(f[0].size(), 14u + 40 + 24) << "no target option asked";
	EXPECT_EQ(f[0].substr(14 + 8, 16), std::string(reinterpret_cast<char *>(&ll), 16));
	EXPECT_EQ(u8(f[0][14 + 40 + 4]), 0x80) << "router flag only";

	/* Unsolicited advertisements of the usable addresses: not of a tentative one. */
	add("2001:db8::1", 64, IFA_F_PERMANENT | IFA_F_NODAD);
	ipv6_ifaddr *tentative = add("2001:db8::2", 64, IFA_F_PERMANENT);
	clear_sent();
	ndisc_announce_addresses(eth);
	f = frames();
	ASSERT_EQ(f.size(), 2u);
	std::vector<std::string> targets;
	for (auto &x : f)
		targets.push_back(x.substr(14 + 40 + 8, 16));
	in6_addr g = addr("2001:db8::1");
	std::string gs(reinterpret_cast<char *>(&g), 16), ls(reinterpret_cast<char *>(&ll), 16);
	EXPECT_TRUE((targets[0] == gs && targets[1] == ls) ||
		    (targets[0] == ls && targets[1] == gs));
	run_steps(tentative);
}

TEST_F(Ndisc, RedirectCutAndRateLimited)
{
	add("2001:db8::1", 64, IFA_F_PERMANENT | IFA_F_NODAD);
	in6_addr prefix = addr("2001:db8::");
	rtnl_lock();
	ASSERT_EQ(addrconf_route_prefix_add(&prefix, 64, 256, eth, 0, 0, GFP_KERNEL), 0);
	rtnl_unlock();
	neighbour *peer = known("2001:db8::99", peer_mac);
	neighbour *target = known("fe80::2", target_mac);
	ASSERT_NE(peer, nullptr);
	ASSERT_NE(target, nullptr);
	auto forwarded = [&] {
		skbuff *skb = __alloc_skb(sizeof(ndisc_golden::forwarded) + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		memcpy(skb_put(skb, sizeof(ndisc_golden::forwarded)), ndisc_golden::forwarded,
		       sizeof(ndisc_golden::forwarded));
		skb_reset_network_header(skb);
		skb->dev = eth;
		return skb;
	};
	in6_addr t = addr("fe80::2");
	skbuff *skb = forwarded();
	ASSERT_EQ(skb->len, 1500u);

	/* A target that is neither the destination nor link-local: nothing. */
	in6_addr global = addr("2001:db8::8");
	ndisc_emit_redirect(skb, &global);
	EXPECT_TRUE(frames().empty());

	ndisc_emit_redirect(skb, &t);
	auto f = frames();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0].size(), 14u + 1280) << "the Redirect fills 1280 bytes";
	EXPECT_EQ(f[0], golden(ndisc_golden::redirect));
	EXPECT_EQ(u8(f[0][14 + 40 + 40 + 8 + 1]), 1192 / 8) << "1192 bytes of redirected header";

	/* Six in quick succession (the bucket starts full), then one per second. */
	for (int i = 0; i < 9; i++)
		ndisc_emit_redirect(skb, &t);
	EXPECT_EQ(frames().size(), 5u) << "with the first, six";
	jiffies = jiffies + HZ / 2;
	ndisc_emit_redirect(skb, &t);
	EXPECT_TRUE(frames().empty()) << "half a second later: none";
	jiffies = jiffies + HZ / 2;
	ndisc_emit_redirect(skb, &t);
	ndisc_emit_redirect(skb, &t);
	EXPECT_EQ(frames().size(), 1u) << "a second later: one";

	/* Seen on a layer-3 master: sent on the device the packet recorded, if any. */
	jiffies = jiffies + HZ;
	net_device *master = fake_device("vrf6n", 1, 100);
	master->priv_flags |= NETDEV_PRIV_L3MDEV_MASTER;
	skb->dev = master;
	ipv6_cb(skb)->iif = 0;
	ndisc_emit_redirect(skb, &t);
	EXPECT_TRUE(frames().empty()) << "no device recorded: none";
	ipv6_cb(skb)->iif = eth->ifindex;
	ndisc_emit_redirect(skb, &t);
	f = frames();
	ASSERT_EQ(f.size(), 1u) << "the recorded device's";
	EXPECT_EQ(f[0], golden(ndisc_golden::redirect));
	skb->dev = eth;
	skb_free_now(skb);
	neigh_release(peer);
	neigh_release(target);
}

TEST_F(Ndisc, SolicitationNeedsHopLimit255)
{
	add("2001:db8::1", 64, IFA_F_PERMANENT | IFA_F_NODAD);
	clear_sent();
	receive(ndisc_golden::rx_ns_254);
	EXPECT_TRUE(frames().empty()) << "hop limit 254: dropped";
	in6_addr peer = addr("2001:db8::99");
	neighbour *n = neigh_find_entry(&ndisc_table, &peer, eth);
	EXPECT_TRUE(is_error_or_null(n)) << "and no entry learned";
	int ucast = atomic_read(&ndisc_table.rcv_probes_ucast);
	int mcast = atomic_read(&ndisc_table.rcv_probes_mcast);
	receive(ndisc_golden::rx_ns_255);
	auto f = frames();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0], golden(ndisc_golden::tx_na_answer));
	EXPECT_EQ(atomic_read(&ndisc_table.rcv_probes_ucast), ucast + 1) << "counted as unicast";
	EXPECT_EQ(atomic_read(&ndisc_table.rcv_probes_mcast), mcast);
	n = neigh_find_entry(&ndisc_table, &peer, eth);
	ASSERT_FALSE(is_error_or_null(n));
	EXPECT_EQ(memcmp(n->ha, peer_mac, 6), 0) << "the sender learned from its option";
	neigh_release(n);
}

TEST_F(Ndisc, ProbeWithOwnNonceIgnored)
{
	ipv6_ifaddr *ifa = add("2001:db8::1", 64, IFA_F_PERMANENT);
	ASSERT_FALSE(is_error_or_null(ifa));
	run_steps(ifa, 2); /* the first probe is out: the address waits, tentative */
	clear_sent();
	ASSERT_TRUE(ifa->flags & IFA_F_TENTATIVE);
	ifa->probe_nonce = golden_nonce();
	receive(ndisc_golden::rx_probe);
	EXPECT_TRUE(ifa->flags & IFA_F_TENTATIVE);
	EXPECT_FALSE(ifa->flags & IFA_F_DADFAILED) << "the own probe, looped back";
	EXPECT_TRUE(frames().empty());
	receive(ndisc_golden::rx_probe_other);
	run_steps(ifa);
	EXPECT_TRUE(ifa->flags & IFA_F_DADFAILED) << "another host's probe: a duplicate";
	clear_sent();
}

TEST_F(Ndisc, AdvertisementWeakOverride)
{
	neighbour *n = known("2001:db8::7", peer_mac);
	ASSERT_NE(n, nullptr);
	receive(ndisc_golden::rx_na_weak);
	EXPECT_EQ(memcmp(n->ha, peer_mac, 6), 0) << "no override bit: the known address stays";
	EXPECT_EQ(n->nud_state, NUD_STALE);
	neigh_release(n);
}

TEST_F(Ndisc, RouterAdvertisements)
{
	receive(ndisc_golden::rx_ra_global);
	EXPECT_FALSE(has_default_route()) << "a global source is ignored";
	receive(ndisc_golden::rx_ra);
	fib6_route_info *r = default_route();
	ASSERT_NE(r, nullptr);
	EXPECT_TRUE(r->flags & RTF_EXPIRES);
	EXPECT_GT(long(r->expires - jiffies), 1790L * HZ);
	EXPECT_EQ(r->metrics->metrics[RTAX_HOPLIMIT], 64u) << "the advertised hop limit";
	EXPECT_EQ(idev->config.hop_limit, 64);
	fib6_route_info_put(r);
	in6_addr router = addr("fe80::1");
	neighbour *n = neigh_find_entry(&ndisc_table, &router, eth);
	ASSERT_FALSE(is_error_or_null(n));
	EXPECT_TRUE(n->flags & 0x80) << "the entry is a router's";
	EXPECT_EQ(memcmp(n->ha, peer_mac, 6), 0);
	neigh_release(n);
	receive(ndisc_golden::rx_ra_zero);
	EXPECT_FALSE(has_default_route()) << "lifetime 0 removes it";

	/* A newly recorded router MTU is announced in an IPv6 link message (group 12). */
	static const int nl_started = netlink_family_init();
	ASSERT_EQ(nl_started, 0);
	socket *nl = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_NETLINK, SOCK_TYPE_RAW, 0, &nl), 0);
	netlink_sockaddr group = {SOCK_FAMILY_NETLINK, 0, 0, 1u << (12 - 1)};
	ASSERT_EQ(kernel_bind(nl, reinterpret_cast<sock_address *>(&group), sizeof(group)), 0);
	auto link_messages = [nl] {
		int count = 0;
		for (;;) {
			u8 buf[4096];
			sock_message m = {};
			kvec v = {buf, sizeof(buf)};
			int n = kernel_recvmsg(nl, &m, &v, 1, sizeof(buf), SOCK_MSG_DONTWAIT);
			if (n <= 0)
				return count;
			const auto *h = reinterpret_cast<const netlink_msg_header *>(buf);
			if (h->type == 16 /* RTM_NEWLINK */ && buf[sizeof(*h)] == 10)
				count++;
		}
	};
	receive(ndisc_golden::rx_ra_mtu);
	EXPECT_EQ(link_messages(), 1) << "the router MTU changed";
	receive(ndisc_golden::rx_ra_mtu);
	EXPECT_EQ(link_messages(), 0) << "the same advertisement again: nothing changed";
	sock_release(nl);
	EXPECT_EQ(idev->router_mtu, 1200u) << "recorded";
	EXPECT_EQ(idev->config.mtu, 1500) << "but below 1280: the link keeps its MTU";
	EXPECT_TRUE(has_default_route());

	/* The router's own advertisement with the router bit clear: routes through it go. */
	receive(ndisc_golden::rx_na_host);
	EXPECT_FALSE(has_default_route());
	clear_sent();
}

/* The advertised default route waits on its table's expiry list: the collector removes it once
 * its lifetime has passed, without another advertisement. */
TEST_F(Ndisc, AdvertisedRouteExpiresThroughTheCollector)
{
	receive(ndisc_golden::rx_ra);
	fib6_route_info *r = default_route();
	ASSERT_NE(r, nullptr);
	EXPECT_FALSE(list_empty(&r->gc_link)) << "on the expiry list";
	fib6_route_info_put(r);
	fib6_gc_run(0, dev_net(eth), true);
	EXPECT_TRUE(has_default_route()) << "not yet";
	jiffies = jiffies + 1801 * HZ;
	fib6_gc_run(0, dev_net(eth), true);
	EXPECT_FALSE(has_default_route()) << "1800 s later: gone";
	clear_sent();
}

/* Redirects from the default router: an exception for the destination through the new first
 * hop (or on the link), the new hop's neighbour entry, one network event each; the rest are
 * ignored. */
struct Redirects : Ndisc {
	static inline int events = 0;
	static inline netevent_redirect last = {};
	static int listener(notifier_entry *, unsigned long event, void *data)
	{
		if (event == NETEVENT_REDIRECT) {
			events++;
			last = *static_cast<netevent_redirect *>(data);
		}
		return NOTIFIER_DONE;
	}
	notifier_entry entry = {listener, nullptr, 0};
	void SetUp() override
	{
		Ndisc::SetUp();
		receive(ndisc_golden::rx_ra); /* the default route through fe80::1 */
		ASSERT_TRUE(has_default_route());
		ASSERT_EQ(register_netevent_notifier(&entry), 0);
		events = 0;
		clear_sent();
	}
	void TearDown() override
	{
		EXPECT_EQ(unregister_netevent_notifier(&entry), 0);
		Ndisc::TearDown();
	}
	/* The output route toward text, held. */
	ipv6_route *route_to(const char *text)
	{
		ipv6_flow_key fl = {};
		fl.oif = eth->ifindex;
		fl.daddr = addr(text);
		fl.saddr = addr("fe80::211:22ff:fe33:4455");
		return ip6_route_output(dev_net(eth), nullptr, &fl);
	}
	/* Whether the route toward text is a cached exception, and its first hop. */
	bool cached(const char *text, in6_addr *gw = nullptr, u32 *flags = nullptr)
	{
		ipv6_route *rt = route_to(text);
		bool c = !rt->d.error && (rt->flags & RTF_CACHE);
		if (gw)
			*gw = rt->gateway;
		if (flags)
			*flags = rt->flags;
		rt6_release(rt);
		return c;
	}
};

TEST_F(Redirects, TakenIntoTheRouteCache)
{
	/* With a redirected header: through the quoted packet's error path. */
	receive(ndisc_golden::rx_redirect);
	in6_addr gw, better = addr("fe80::2");
	u32 flags = 0;
	ASSERT_TRUE(cached("2001:db8:5::7", &gw, &flags));
	EXPECT_TRUE(ipv6_addr_equal(&gw, &better));
	EXPECT_EQ(flags & (RTF_GATEWAY | RTF_DYNAMIC | RTF_CACHE | RTF_UP),
		  RTF_GATEWAY | RTF_DYNAMIC | RTF_CACHE | RTF_UP);
	EXPECT_FALSE(cached("2001:db8:5::6")) << "only the redirected destination";
	neighbour *n = neigh_find_entry(&ndisc_table, &better, eth);
	ASSERT_FALSE(is_error_or_null(n));
	EXPECT_EQ(n->nud_state, NUD_STALE);
	EXPECT_EQ(memcmp(n->ha, target_mac, 6), 0) << "the target option's address";
	EXPECT_TRUE(n->flags & 0x80) << "a better router";
	EXPECT_EQ(events, 1);
	EXPECT_EQ(last.neigh, n);
	neigh_release(n);

	/* Without one, the target the destination itself: on the link, gateway = destination. */
	receive(ndisc_golden::rx_redirect_onlink);
	in6_addr onlink = addr("2001:db8:5::8");
	ASSERT_TRUE(cached("2001:db8:5::8", &gw, &flags));
	EXPECT_FALSE(flags & RTF_GATEWAY);
	EXPECT_TRUE(ipv6_addr_equal(&gw, &onlink));
	n = neigh_find_entry(&ndisc_table, &onlink, eth);
	ASSERT_FALSE(is_error_or_null(n));
	EXPECT_FALSE(n->flags & 0x80) << "a host on the link";
	neigh_release(n);
	EXPECT_EQ(events, 2);
}

TEST_F(Redirects, IgnoredUnlessFromTheCurrentRouterToAHost)
{
	idev->config.forwarding = 1;
	receive(ndisc_golden::rx_redirect_forwarding);
	idev->config.forwarding = 0;
	EXPECT_FALSE(cached("2001:db8:5::a")) << "a forwarding device takes none";
	idev->config.accept_redirects = 0;
	receive(ndisc_golden::rx_redirect_forwarding);
	idev->config.accept_redirects = 1;
	EXPECT_FALSE(cached("2001:db8:5::a")) << "accept_redirects 0";
	receive(ndisc_golden::rx_redirect_global);
	EXPECT_FALSE(cached("2001:db8:5::b")) << "a global source";
	receive(ndisc_golden::rx_redirect_stranger);
	EXPECT_FALSE(cached("2001:db8:5::c")) << "not the router the destination goes through";
	receive(ndisc_golden::rx_redirect_multicast);
	EXPECT_EQ(events, 0);
	/* A sender a tunnel's input marked a host (or no default router) may not redirect. */
	for (u8 type : {NDISC_NODETYPE_HOST, NDISC_NODETYPE_NODEFAULT}) {
		receive(ndisc_golden::rx_redirect_forwarding, type);
		EXPECT_FALSE(cached("2001:db8:5::a")) << int(type);
	}
	receive(ndisc_golden::rx_redirect_forwarding, NDISC_NODETYPE_DEFAULT);
	EXPECT_TRUE(cached("2001:db8:5::a")) << "a default router's is taken";
	EXPECT_EQ(events, 1);
}

/* A redirect for a destination whose route uses a nexthop object: the exception goes on the
 * object's leg, and goes with the route. */
TEST_F(Redirects, ForARouteOverANexthopObject)
{
	net_namespace *net = dev_net(eth);
	auto *nh = static_cast<nexthop *>(kzalloc(sizeof(nexthop), GFP_KERNEL));
	INIT_LIST_HEAD(&nh->grp_entries);
	INIT_LIST_HEAD(&nh->f6_routes);
	spin_lock_init(&nh->lock);
	refcount_set(&nh->refcnt, 1);
	nh->net = net;
	nh->id = 9;
	nh->family = 10;
	nh->leg6 = static_cast<fib6_nexthop_leg *>(kzalloc(sizeof(fib6_nexthop_leg), GFP_KERNEL));
	fib6_config c{};
	c.table = 254;
	c.oif = eth->ifindex;
	c.flags = RTF_GATEWAY;
	c.gateway = addr("fe80::1");
	c.info.net = net;
	ASSERT_EQ(fib6_leg_init(net, nh->leg6, &c, GFP_KERNEL, nullptr), 0);
	dev_hold(eth);
	nh->dev = eth;
	fib6_route_info *r = fib6_route_info_alloc(GFP_KERNEL, false);
	r->table = rt6_net(net)->main_table;
	r->dst = {addr("2001:db8:5::"), 64};
	r->metric = 1024;
	r->type = RTN_UNICAST;
	refcount_inc(&nh->refcnt);
	r->nh = nh;
	rt6_request_info info{nullptr, net, 0, 0, 0, 0};
	fib6_table *t = r->table;
	spin_lock_bh(&t->lock);
	int err = fib6_tree_insert(&t->root, r, &info, nullptr);
	spin_unlock_bh(&t->lock);
	ASSERT_EQ(err, 0);

	receive(ndisc_golden::rx_redirect);
	in6_addr gw, better = addr("fe80::2");
	ipv6_route *rt = route_to("2001:db8:5::7");
	EXPECT_TRUE(rt->flags & RTF_CACHE);
	EXPECT_EQ(rt->from, r);
	gw = rt->gateway;
	rt6_release(rt);
	EXPECT_TRUE(ipv6_addr_equal(&gw, &better));
	EXPECT_NE(nh->leg6->exceptions, nullptr);
	EXPECT_EQ(events, 1);

	EXPECT_EQ(rt6_route_delete(net, r, true), 0);
	EXPECT_FALSE(cached("2001:db8:5::7")) << "the exception went with its route";
	fib6_route_info_put(r);
	clear_sent();
	for (int i = 0; i < 2; i++)
		grace_period();
	nexthop_release(nh);
	for (int i = 0; i < 2; i++)
		grace_period();
}

/* A Packet Too Big about an echo request this host sent: the quoted flow learns the MTU. */
TEST_F(Redirects, PacketTooBigAboutOwnEcho)
{
	receive(ndisc_golden::rx_too_big_echo);
	ipv6_route *rt = route_to("2001:db8:5::d");
	EXPECT_TRUE(rt->flags & RTF_CACHE);
	EXPECT_EQ(dst_mtu(&rt->d), 1280u);
	rt6_release(rt);
	rt = route_to("2001:db8:5::e");
	EXPECT_EQ(dst_mtu(&rt->d), 1500u) << "another destination keeps the link's";
	rt6_release(rt);
}

struct Forwarding : Ndisc {
	void SetUp() override
	{
		/* Earlier tests spent the peers' token buckets: a minute refills them. */
		jiffies = jiffies + 60 * HZ;
		Ndisc::SetUp();
		add("2001:db8::1", 64, IFA_F_PERMANENT | IFA_F_NODAD);
		in6_addr prefix = addr("2001:db8::");
		rtnl_lock();
		ASSERT_EQ(addrconf_route_prefix_add(&prefix, 64, 256, eth, 0, 0, GFP_KERNEL), 0);
		rtnl_unlock();
		addrconf_net(dev_net(eth))->all->forwarding = 1;
		peer = known("2001:db8::99", peer_mac);
		dest = known("2001:db8::5", target_mac);
		clear_sent();
	}
	void TearDown() override
	{
		addrconf_net(dev_net(eth))->all->forwarding = 0;
		neigh_release(peer);
		neigh_release(dest);
		Ndisc::TearDown();
	}
	u64 addr_errors() { return idev->stats[IP6STAT_INADDRERRORS]; }
	/* The one frame sent carrying ICMPv6 type, its message (after the IPv6 header). */
	std::string icmp_sent(const std::vector<std::string> &f, u8 type)
	{
		for (auto &x : f)
			if (x.size() > 14 + 40 && u8(x[14 + 6]) == 58 && u8(x[14 + 40]) == type)
				return x.substr(14 + 40);
		return {};
	}
	neighbour *peer = nullptr, *dest = nullptr;
};

TEST_F(Forwarding, HopLimitOneTimeExceeded)
{
	receive(ndisc_golden::rx_fw_hop1);
	auto f = frames();
	ASSERT_EQ(f.size(), 1u) << "not forwarded, answered";
	EXPECT_EQ(icmp_sent(f, 3), golden(ndisc_golden::icmp_time_exceeded));
	EXPECT_EQ(f[0].substr(0, 6), std::string(reinterpret_cast<const char *>(peer_mac), 6));
}

TEST_F(Forwarding, PacketTooBig1280)
{
	idev->config.mtu = 1280;
	receive(ndisc_golden::rx_fw_big);
	auto f = frames();
	EXPECT_EQ(icmp_sent(f, 2), golden(ndisc_golden::icmp_too_big));
	for (auto &x : f)
		EXPECT_NE(x.substr(14 + 24, 16), std::string(reinterpret_cast<const char *>(
								 ndisc_golden::rx_fw_big + 14 + 24),
							     16))
		    << "nothing sent on toward the destination";
	idev->config.mtu = 1500;
}

TEST_F(Forwarding, UnspecifiedSourceDroppedWithoutRedirect)
{
	u64 before = addr_errors();
	receive(ndisc_golden::rx_fw_unspec);
	EXPECT_TRUE(frames().empty()) << "neither forwarded nor redirected";
	EXPECT_EQ(addr_errors(), before + 1);
	/* A usable source on the same path is forwarded, hop limit 63, with a Redirect. */
	receive(ndisc_golden::rx_fw_ok);
	auto f = frames();
	ASSERT_EQ(f.size(), 2u);
	EXPECT_FALSE(icmp_sent(f, 137).empty());
	EXPECT_EQ(f[0] == golden(ndisc_golden::tx_fw_ok) || f[1] == golden(ndisc_golden::tx_fw_ok),
		  true);
	EXPECT_EQ(addr_errors(), before + 1);
}

TEST_F(Forwarding, BufferMergedByLargeReceiveOffloadIsDropped)
{
	receive(ndisc_golden::rx_fw_ok, NDISC_NODETYPE_UNSPEC, 1000);
	EXPECT_TRUE(frames().empty()) << "neither forwarded nor redirected";
	receive(ndisc_golden::rx_fw_ok);
	EXPECT_EQ(frames().size(), 2u) << "the same packet unmerged goes on";
}

TEST_F(Forwarding, RouterAlertTakenBySocket)
{
	/* Without a router-alert socket the packet is forwarded (hop limit 63). */
	receive(ndisc_golden::rx_fw_alert);
	auto f = frames();
	EXPECT_FALSE(f.empty());
	socket *so = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET6, SOCK_TYPE_RAW, 255, &so), 0);
	int zero = 0;
	sockopt_pointer v = {&zero, true};
	ASSERT_EQ(ipv6_set_option(so->sk, 41, 22, v, 4), 0);
	receive(ndisc_golden::rx_fw_alert);
	EXPECT_TRUE(frames().empty()) << "the socket took it: not forwarded";
	ASSERT_EQ(skb_queue_len(&so->sk->receive_queue), 1u);
	skbuff *got = skb_peek(&so->sk->receive_queue);
	EXPECT_EQ(got->len, sizeof(ndisc_golden::rx_fw_alert) - 14) << "the whole packet";
	sock_release(so);
}

TEST_F(Forwarding, LinkLocalSourceToAnotherDevice)
{
	net_device *other = fake_device("fwd1", 1, 100);
	up(other);
	in6_addr prefix = addr("2001:db8:5::");
	rtnl_lock();
	ASSERT_EQ(addrconf_route_prefix_add(&prefix, 64, 256, other, 0, 0, GFP_KERNEL), 0);
	rtnl_unlock();
	neighbour *ll = known("fe80::99", peer_mac);
	clear_sent();
	u64 before = addr_errors();
	receive(ndisc_golden::rx_fw_linklocal);
	auto f = frames();
	std::string m = icmp_sent(f, 1);
	ASSERT_GE(m.size(), 8u);
	EXPECT_EQ(u8(m[1]), 2) << "beyond the scope of the source";
	EXPECT_EQ(addr_errors(), before + 1);
	neigh_release(ll);
	rtnl_lock();
	dev_close(other);
	rtnl_unlock();
	clear_sent();
	for (int i = 0; i < 4; i++) {
		run_softirqs();
		grace_period();
	}
	rtnl_lock();
	unregister_netdevice(other);
	rtnl_unlock();
}

struct Mld : Ndisc {
	static void run(delayed_work_item *w, void (*f)(work_item *))
	{
		(void)cancel_delayed_work(w);
		f(&w->work);
	}
	void queries() { run(&idev->mc_query_work, mld_query_worker); }
	/* The interface-change work until nothing is left to report. */
	void drain()
	{
		for (int i = 0; i < 4; i++)
			run(&idev->mc_ifc_work, mld_ifc_worker);
		clear_sent();
	}
};

TEST_F(Mld, QueryValidityAndVersionOneFallback)
{
	ASSERT_EQ(mld_mrc_to_ms(0x8fff), 65528u);
	ASSERT_EQ(mld_mrc_to_ms(0x7fff), 32767u);
	ASSERT_EQ(mld_qqic_to_s(0x8f), (0x1fu) << 3);
	receive(ndisc_golden::rx_mld_hop255);
	receive(ndisc_golden::rx_mld_no_alert);
	receive(ndisc_golden::rx_mld_global);
	queries();
	EXPECT_EQ(idev->mc_v1_deadline, 0ul) << "none of them counts";
	EXPECT_FALSE(mld_v1_active(idev));
	receive(ndisc_golden::rx_mld_v1);
	queries();
	EXPECT_EQ(long(idev->mc_v1_deadline - jiffies), 260L * HZ) << "2 x 125 s + 10 s";
	EXPECT_TRUE(mld_v1_active(idev));
	jiffies = jiffies + 260 * HZ;
	EXPECT_FALSE(mld_v1_active(idev)) << "then version 2 again";
	clear_sent();
}

TEST_F(Mld, RobustnessAndResponseCode)
{
	receive(ndisc_golden::rx_mld_v2_qrv1);
	queries();
	EXPECT_EQ(idev->mc_qrv, 2) << "QRV 1 is clamped to 2";
	EXPECT_EQ(idev->mc_maxdelay, 65528u);
	EXPECT_EQ(idev->mc_qi, 125u * HZ);
	EXPECT_TRUE(idev->mc_gq_running);
	idev->mc_qrv = 3;
	receive(ndisc_golden::rx_mld_v2_qrv0);
	queries();
	EXPECT_EQ(idev->mc_qrv, 3) << "QRV 0 keeps the device's";
	idev->mc_qrv = 2;
	run(&idev->mc_gq_work, mld_gq_worker);
	EXPECT_FALSE(idev->mc_gq_running);
	auto f = frames();
	ASSERT_EQ(f.size(), 1u) << "one current-state report";
	EXPECT_EQ(u8(f[0][14 + 40 + 8]), 143);
}

TEST_F(Mld, QueueOf32ServedEightPerRun)
{
	for (int i = 0; i < 33; i++)
		receive(ndisc_golden::rx_mld_v2_qrv0);
	EXPECT_EQ(skb_queue_len(&idev->mc_query_queue), 32u) << "the 33rd is dropped";
	queries();
	EXPECT_EQ(skb_queue_len(&idev->mc_query_queue), 24u);
	while (skb_queue_len(&idev->mc_query_queue))
		queries();
	clear_sent();
}

TEST_F(Mld, StateChangeRecords)
{
	drain();
	in6_addr g = addr("ff02::1:3"), src = addr("2001:db8::77");
	ASSERT_EQ(ipv6_mc_dev_join(eth, &g), 0);
	run(&idev->mc_ifc_work, mld_ifc_worker);
	auto f = frames();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0], golden(ndisc_golden::tx_mld_to_exclude)) << "join: to exclude {}";
	drain();
	ASSERT_EQ(ipv6_mc_dev_leave(eth, &g), 0);
	run(&idev->mc_ifc_work, mld_ifc_worker);
	f = frames();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0], golden(ndisc_golden::tx_mld_to_include)) << "leave: to include {}";
	run(&idev->mc_ifc_work, mld_ifc_worker);
	EXPECT_EQ(frames().size(), 1u) << "sent QRV (2) times";
	drain();

	/* An include join, a source added to it, then the leave. */
	ASSERT_EQ(ipv6_mc_dev_join_mode(eth, &g, MCAST_INCLUDE), 0);
	drain();
	ASSERT_EQ(ipv6_mc_filter_add(idev, &g, MCAST_INCLUDE, 1, &src, true), 0);
	EXPECT_TRUE(ipv6_mc_dev_listens(eth, &g, &src));
	in6_addr other = addr("2001:db8::78");
	EXPECT_FALSE(ipv6_mc_dev_listens(eth, &g, &other));
	run(&idev->mc_ifc_work, mld_ifc_worker);
	f = frames();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0], golden(ndisc_golden::tx_mld_allow)) << "allow {S}";
	drain();
	ASSERT_EQ(ipv6_mc_dev_leave(eth, &g), 0);
	run(&idev->mc_ifc_work, mld_ifc_worker);
	f = frames();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0], golden(ndisc_golden::tx_mld_block)) << "leave: block {S}";
	drain();
}

TEST_F(Mld, VersionOneSuppression)
{
	idev->config.force_mld_version = 1;
	in6_addr g = addr("ff02::1:3");
	ASSERT_EQ(ipv6_mc_dev_join(eth, &g), 0);
	auto f = frames();
	ASSERT_EQ(f.size(), 1u) << "a version-1 report at once";
	EXPECT_EQ(u8(f[0][14 + 40 + 8]), 131);
	EXPECT_EQ(f[0].substr(14 + 24, 16), std::string(reinterpret_cast<char *>(&g), 16));
	/* Another listener reports first: ours is cancelled, and the leave sends no Done. */
	receive(ndisc_golden::rx_mld_v1_report);
	run(&idev->mc_report_work, mld_report_worker);
	ASSERT_EQ(ipv6_mc_dev_leave(eth, &g), 0);
	EXPECT_TRUE(frames().empty());
	/* Without another report, the leave sends a Done to ff02::2. */
	ASSERT_EQ(ipv6_mc_dev_join(eth, &g), 0);
	clear_sent();
	ASSERT_EQ(ipv6_mc_dev_leave(eth, &g), 0);
	f = frames();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(u8(f[0][14 + 40 + 8]), 132);
	in6_addr routers = addr("ff02::2");
	EXPECT_EQ(f[0].substr(14 + 24, 16), std::string(reinterpret_cast<char *>(&routers), 16));
	idev->config.force_mld_version = 0;
}

TEST_F(Mld, EachGroupHasItsOwnReportTimer)
{
	idev->config.force_mld_version = 1;
	in6_addr a = addr("ff02::1:3"), b = addr("ff02::1:4");
	ASSERT_EQ(ipv6_mc_dev_join(eth, &a), 0);
	ASSERT_EQ(ipv6_mc_dev_join(eth, &b), 0);
	clear_sent();
	ipv6_mc_group *ga = nullptr, *gb = nullptr;
	list_head *p;
	list_for_each(p, &idev->mc_list)
	{
		auto *g = list_entry(p, ipv6_mc_group, link);
		if (ipv6_addr_equal(&g->addr, &a))
			ga = g;
		if (ipv6_addr_equal(&g->addr, &b))
			gb = g;
	}
	ASSERT_TRUE(ga && gb);
	EXPECT_EQ(refcount_read(&ga->refcnt), 2u) << "the list's and the pending timer's";
	/* Another listener reports a first: a's timer alone stops, and its references go. */
	receive(ndisc_golden::rx_mld_v1_report);
	run(&idev->mc_report_work, mld_report_worker);
	EXPECT_FALSE(cancel_delayed_work(&ga->report_timer)) << "a's timer stopped";
	EXPECT_EQ(refcount_read(&ga->refcnt), 1u);
	EXPECT_EQ(refcount_read(&gb->refcnt), 2u) << "b's timer still pending";
	/* b's timer runs out: b's report alone. */
	ASSERT_TRUE(cancel_delayed_work(&gb->report_timer));
	mld_group_timer_expired(&gb->report_timer.work);
	auto f = frames();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(u8(f[0][14 + 40 + 8]), 131);
	EXPECT_EQ(f[0].substr(14 + 24, 16), std::string(reinterpret_cast<const char *>(&b), 16));
	EXPECT_EQ(refcount_read(&gb->refcnt), 1u);
	ASSERT_EQ(ipv6_mc_dev_leave(eth, &a), 0);
	ASSERT_EQ(ipv6_mc_dev_leave(eth, &b), 0);
	clear_sent();
	idev->config.force_mld_version = 0;
}

TEST_F(Mld, ReportsAskedForAgain)
{
	in6_addr g = addr("ff02::1:3");
	ASSERT_EQ(ipv6_mc_dev_join(eth, &g), 0);
	drain();
	rtnl_lock();
	(void)call_netdevice_notifiers(NETDEV_RESEND_REPORTS, eth);
	rtnl_unlock();
	auto f = frames();
	ASSERT_EQ(f.size(), 1u) << "one current-state report";
	const std::string &r = f[0];
	std::string gs(reinterpret_cast<char *>(&g), 16);
	size_t at = r.find(gs, 14 + 40 + 8 + 8);
	ASSERT_NE(at, std::string::npos) << "a record for the group";
	EXPECT_EQ(u8(r[at - 4]), 2) << "MODE_IS_EXCLUDE";
	ASSERT_EQ(ipv6_mc_dev_leave(eth, &g), 0);
	drain();
}

TEST_F(Mld, MergedExcludeFilters)
{
	/* Two joins exclude {A} and {A, B}: only A is kept out; without the first, both. */
	in6_addr g = addr("ff02::1:3"), a = addr("2001:db8::a"), b = addr("2001:db8::b"),
		 c = addr("2001:db8::c");
	in6_addr ab[2] = {a, b};
	ASSERT_EQ(ipv6_mc_dev_join(eth, &g), 0);
	ASSERT_EQ(ipv6_mc_filter_add(idev, &g, MCAST_EXCLUDE, 1, &a, true), 0);
	ASSERT_EQ(ipv6_mc_dev_join(eth, &g), 0);
	ASSERT_EQ(ipv6_mc_filter_add(idev, &g, MCAST_EXCLUDE, 2, ab, true), 0);
	EXPECT_FALSE(ipv6_mc_dev_listens(eth, &g, &a));
	EXPECT_TRUE(ipv6_mc_dev_listens(eth, &g, &b));
	EXPECT_TRUE(ipv6_mc_dev_listens(eth, &g, &c));
	ASSERT_EQ(ipv6_mc_filter_del(idev, &g, MCAST_EXCLUDE, 1, &a, false), 0);
	ASSERT_EQ(ipv6_mc_dev_leave(eth, &g), 0);
	EXPECT_FALSE(ipv6_mc_dev_listens(eth, &g, &a));
	EXPECT_FALSE(ipv6_mc_dev_listens(eth, &g, &b));
	EXPECT_TRUE(ipv6_mc_dev_listens(eth, &g, &c));
	/* Left in version-2 mode, the group stays as a deleted record until reported. */
	ASSERT_EQ(ipv6_mc_dev_leave(eth, &g), 0);
	EXPECT_FALSE(list_empty(&idev->mc_deleted));
	drain();
	EXPECT_TRUE(list_empty(&idev->mc_deleted)) << "reported QRV times, then gone";
}

/* The receive path's readers run at every pointer the writer publishes. */
struct ListenReader {
	net_device *dev;
	in6_addr group, source;
	std::vector<bool> seen;
	static void run(void *arg)
	{
		auto *r = static_cast<ListenReader *>(arg);
		r->seen.push_back(ipv6_mc_dev_listens(r->dev, &r->group, &r->source));
	}
};

TEST_F(Mld, ReadersSeeWholeRecordsAndOldOnesStayUntilAGracePeriod)
{
	in6_addr g = addr("ff02::1:3"), a = addr("2001:db8::a");
	ListenReader r = {eth, g, a, {}};
	/* An include join and its first source: a reader meeting either finds it complete. */
	host_rcu_set_publish_hook(ListenReader::run, &r);
	ASSERT_EQ(ipv6_mc_dev_join_mode(eth, &g, MCAST_INCLUDE), 0);
	ASSERT_EQ(ipv6_mc_filter_add(idev, &g, MCAST_INCLUDE, 1, &a, true), 0);
	host_rcu_set_publish_hook(nullptr, nullptr);
	ASSERT_GE(r.seen.size(), 2u);
	EXPECT_FALSE(r.seen.front()) << "the group published, its source not yet";
	EXPECT_TRUE(r.seen.back()) << "the source published with its count";

	/* A reader that found the group and its source before the leave may go on reading. */
	ipv6_mc_group *found = list_entry(idev->mc_list.next, ipv6_mc_group, link);
	ASSERT_TRUE(ipv6_addr_equal(&found->addr, &g));
	ipv6_mc_source *src = found->sources;
	ASSERT_NE(src, nullptr);
	size_t pending = host_rcu_pending();
	ASSERT_EQ(ipv6_mc_filter_del(idev, &g, MCAST_INCLUDE, 1, &a, true), 0);
	ASSERT_EQ(ipv6_mc_dev_leave(eth, &g), 0);
	EXPECT_FALSE(ipv6_mc_dev_listens(eth, &g, nullptr));
	EXPECT_GT(host_rcu_pending(), pending) << "the frees wait for a grace period";
	EXPECT_TRUE(ipv6_addr_equal(&found->addr, &g)) << "the left group is still readable";
	EXPECT_TRUE(ipv6_addr_equal(&src->addr, &a)) << "so is its source";
	drain();
	grace_period();
	EXPECT_EQ(host_rcu_pending(), 0u);

	/* A group holds its device state until its last reference goes (an interface-local
	 * group: nothing is sent, no timer or deleted record holds anything). */
	in6_addr local = addr("ff01::1:3");
	unsigned refs = refcount_read(&idev->refcnt);
	ASSERT_EQ(ipv6_mc_dev_join(eth, &local), 0);
	EXPECT_EQ(refcount_read(&idev->refcnt), refs + 1);
	ASSERT_EQ(ipv6_mc_dev_leave(eth, &local), 0);
	EXPECT_EQ(refcount_read(&idev->refcnt), refs);
	EXPECT_TRUE(frames().empty());
}

TEST_F(Mld, SocketFilterReplacedWholeForReaders)
{
	socket *so = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET6, SOCK_TYPE_DGRAM, 17, &so), 0);
	sock *sk = so->sk;
	in6_addr g = addr("ff02::1:3"), a = addr("2001:db8::a"), b = addr("2001:db8::b");
	lock_sock_nested(sk, 0);
	ASSERT_EQ(ipv6_mc_sock_join_mode(sk, eth->ifindex, &g, MCAST_INCLUDE), 0);
	ipv6_group_source_request req = {u32(eth->ifindex), g, a};
	ASSERT_EQ(ipv6_mc_source_change(true, MCAST_INCLUDE, sk, &req), 0);
	ipv6_mc_sock_filter *old = ipv6_sk(sk)->mc_list->sources;
	ASSERT_NE(old, nullptr);
	req.source = b;
	ASSERT_EQ(ipv6_mc_source_change(true, MCAST_INCLUDE, sk, &req), 0);
	EXPECT_NE(ipv6_sk(sk)->mc_list->sources, old) << "a new list, not the old one edited";
	EXPECT_EQ(old->count, 1u) << "a reader on the old list still reads it whole";
	EXPECT_TRUE(ipv6_addr_equal(&old->addrs[0], &a));
	EXPECT_TRUE(ipv6_mc_sock_accepts(sk, &g, &a));
	EXPECT_TRUE(ipv6_mc_sock_accepts(sk, &g, &b));
	in6_addr c = addr("2001:db8::c");
	EXPECT_FALSE(ipv6_mc_sock_accepts(sk, &g, &c));
	ipv6_mc_sock_close(sk);
	release_sock(sk);
	EXPECT_EQ(ipv6_sk(sk)->mc_list, nullptr);
	EXPECT_EQ(atomic_read(&sk->omem_alloc), 0) << "the charge goes with the leave";
	drain();
	grace_period();
	sock_release(so);
}

TEST_F(Ndisc, ProxiedSolicitations)
{
	add("2001:db8::1", 64, IFA_F_PERMANENT | IFA_F_NODAD);
	in6_addr prefix = addr("2001:db8::"), proxied = addr("2001:db8::50");
	rtnl_lock();
	ASSERT_EQ(addrconf_route_prefix_add(&prefix, 64, 256, eth, 0, 0, GFP_KERNEL), 0);
	rtnl_unlock();
	ASSERT_EQ(neigh_proxy_create(&ndisc_table, dev_net(eth), &proxied, eth, 0, 0, true), 0);
	ipv6_dev_config *all = addrconf_net(dev_net(eth))->all;
	all->forwarding = all->proxy_ndp = 1;
	idev->config.forwarding = 1;
	clear_sent();
	/* Multicast: held back for a random delay below proxy_delay, not answered now. */
	ASSERT_GT(neigh_parms_get(idev->nd_params, NEIGH_VAR_PROXY_DELAY), 0);
	receive(ndisc_golden::rx_ns_proxy_mc);
	EXPECT_TRUE(frames().empty());
	EXPECT_EQ(skb_queue_len(&ndisc_table.proxy_queue), 1u);
	/* Unicast (forwarded toward the proxied address, handed to local input): at once. */
	receive(ndisc_golden::rx_ns_proxy_uc);
	auto f = frames();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0], golden(ndisc_golden::tx_na_proxy));
	skb_queue_purge_reason(&ndisc_table.proxy_queue, DROP_NOT_SPECIFIED);
	all->forwarding = all->proxy_ndp = 0;
	idev->config.forwarding = 0;
	EXPECT_EQ(neigh_proxy_delete(&ndisc_table, dev_net(eth), &proxied, eth), 0);
}

TEST_F(Ndisc, RouterSettings)
{
	/* accept_ra 1 on a forwarding device: the router's entry is updated, nothing taken. */
	idev->config.forwarding = 1;
	receive(ndisc_golden::rx_ra);
	EXPECT_FALSE(has_default_route());
	in6_addr router = addr("fe80::1");
	neighbour *n = neigh_find_entry(&ndisc_table, &router, eth);
	ASSERT_FALSE(is_error_or_null(n));
	EXPECT_TRUE(n->flags & 0x80);
	neigh_release(n);
	/* accept_untracked_na 1: an unsolicited advertisement with a target option makes an entry.
	 */
	in6_addr t = addr("2001:db8::7");
	receive(ndisc_golden::rx_na_weak);
	EXPECT_TRUE(is_error_or_null(neigh_find_entry(&ndisc_table, &t, eth))) << "0: ignored";
	idev->config.accept_untracked_na = 1;
	receive(ndisc_golden::rx_na_weak);
	n = neigh_find_entry(&ndisc_table, &t, eth);
	ASSERT_FALSE(is_error_or_null(n));
	EXPECT_EQ(n->nud_state, NUD_STALE);
	EXPECT_EQ(memcmp(n->ha, target_mac, 6), 0);
	neigh_release(n);
	idev->config.accept_untracked_na = 0;
	idev->config.forwarding = 0;
	clear_sent();
}

/* A reader that found an anycast entry may still read it after the entry left its device:
 * the entry goes a grace period later (freed at once, this read would be one of freed
 * memory). */
TEST_F(Ndisc, AnycastEntryOutlivesItsListByAGracePeriod)
{
	in6_addr a = addr("2001:db8::77");
	ASSERT_EQ(ipv6_ac_dev_inc(idev, &a), 0);
	EXPECT_TRUE(ipv6_ac_addr_check(dev_net(eth), eth, &a));
	EXPECT_TRUE(ipv6_ac_addr_check(dev_net(eth), nullptr, &a)) << "through the hash";
	rcu_read_lock();
	ipv6_ac_addr *seen = load_once(idev->ac_head);
	ASSERT_NE(seen, nullptr);
	EXPECT_EQ(ipv6_ac_dev_dec(eth, &a), 0);
	EXPECT_FALSE(ipv6_ac_addr_check(dev_net(eth), eth, &a));
	EXPECT_FALSE(ipv6_ac_addr_check(dev_net(eth), nullptr, &a));
	EXPECT_TRUE(ipv6_addr_equal(&seen->addr, &a)) << "still readable inside the section";
	rcu_read_unlock();
	grace_period();
	clear_sent();
}

/* A hardware-type change takes the groups' link-layer addresses out of the device's filter
 * before and puts them back (mapped for the new type) after. */
TEST_F(Ndisc, TypeChangeRemapsGroups)
{
	in6_addr g = addr("ff02::1:3");
	static const u8 mapped[6] = {0x33, 0x33, 0x00, 0x01, 0x00, 0x03};
	auto filtered = [this] {
		list_head *p;
		list_for_each(p, &eth->mc.list)
		{
			auto *a = list_entry(p, netdev_hw_addr, list);
			if (!memcmp(a->addr, mapped, 6))
				return true;
		}
		return false;
	};
	ASSERT_EQ(ipv6_mc_dev_join(eth, &g), 0);
	EXPECT_TRUE(filtered());
	rtnl_lock();
	call_netdevice_notifiers(NETDEV_PRE_TYPE_CHANGE, eth);
	EXPECT_FALSE(filtered()) << "unmapped before the change";
	call_netdevice_notifiers(NETDEV_POST_TYPE_CHANGE, eth);
	EXPECT_TRUE(filtered()) << "mapped again after it";
	rtnl_unlock();
	EXPECT_EQ(ipv6_mc_dev_leave(eth, &g), 0);
	EXPECT_FALSE(filtered());
	clear_sent();
}

/* A write of a multipath hash setting is announced on the network-event chain, with the
 * namespace; a refused one is not. */
TEST_F(Ndisc, MultipathHashWritesAreNetworkEvents)
{
	static int events;
	static void *data;
	events = 0;
	notifier_entry entry = {[](notifier_entry *, unsigned long event, void *d) {
					if (event == NETEVENT_IPV6_MULTIPATH_HASH_UPDATE) {
						events++;
						data = d;
					}
					return int(NOTIFIER_DONE);
				},
				nullptr, 0};
	ASSERT_EQ(register_netevent_notifier(&entry), 0);
	const sysctl_table_entry *t = ipv6_net(dev_net(eth))->settings_table;
	ASSERT_NE(t, nullptr);
	auto write = [](const sysctl_table_entry *e, const char *value) {
		char buf[16];
		snprintf(buf, sizeof(buf), "%s", value);
		size_t len = strlen(buf);
		s64 pos = 0;
		return e->proc_handler(e, 1, buf, &len, &pos);
	};
	int found = 0;
	for (const sysctl_table_entry *e = t; e < t + 20 && e->procname; e++) {
		if (strncmp(e->procname, "fib_multipath_hash_", 19))
			continue;
		found++;
		int before = events;
		int *v = static_cast<int *>(e->data);
		int old = *v;
		EXPECT_EQ(write(e, "2"), 0) << e->procname;
		EXPECT_EQ(*v, 2);
		EXPECT_EQ(events, before + 1) << e->procname;
		EXPECT_EQ(data, dev_net(eth));
		EXPECT_NE(write(e, "4096"), 0) << "out of range";
		EXPECT_EQ(events, before + 1) << "refused: no event";
		*v = old;
	}
	EXPECT_EQ(found, 2);
	EXPECT_EQ(unregister_netevent_notifier(&entry), 0);
}

/* A global address left on the device through close and unregister: nothing keeps the device
 * once the creator's reference is dropped (the address goes with the device). */
TEST_F(Ndisc, DeviceWithGlobalAddressUnregisters)
{
	ipv6_ifaddr *ifa = add("2001:db8::1", 64, IFA_F_PERMANENT | IFA_F_NODAD);
	ASSERT_FALSE(is_error_or_null(ifa));
	added.clear();
	ipv6_ifaddr_put(ifa);
}

} // namespace
