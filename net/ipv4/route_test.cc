/*
 * IPv4 routes and peers: a route cached on a leg is handed out until the
 * namespace's generation moves; a cached route whose count already fell
 * to zero is a miss, not a use of a route being freed; the MTU of a route
 * with a locked MTU through a gateway is 576, the advertised MSS follows
 * the MTU down to 256; peers are found again by address and family, and
 * their bucket allows 6 at once, then one per timeout on the test's clock.
 */
#include "../core/net_test_fixture.h"

#include <norva/err.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/jiffies.h>
#include <norva/loopback.h>
#include <norva/route.h>

#include <asm/host_rcu.h>

namespace
{

void grace_period()
{
	u32 held = init_task.thread_info.preempt_count;
	init_task.thread_info.preempt_count = 0;
	host_rcu_quiescent();
	init_task.thread_info.preempt_count = held;
}

struct Routes : NetWorld {
	static void SetUpTestSuite()
	{
		NetWorld::SetUpTestSuite();
		static bool started;
		if (!started) {
			started = true;
			fib_setup();
			devinet_setup();
		}
	}
	void TearDown() override
	{
		grace_period();
		NetWorld::TearDown();
	}
};

TEST_F(Routes, CachedRouteServesUntilTheGenerationMoves)
{
	fib_nexthop_leg leg = {};
	rtable *rt = rtable_alloc(init_net.loopback_dev, 0, RTN_UNICAST, false);
	ASSERT_NE(rt, nullptr);
	EXPECT_TRUE(rtable_store_on_leg(&leg, rt));
	dst_release(&rt->d); /* the slot's reference remains */
	rtable *got = rtable_cached_on_leg(&leg);
	EXPECT_EQ(got, rt);
	EXPECT_EQ(dst_check(&got->d, 0), &got->d);
	dst_release(&got->d);
	fib_route_cache_flush(&init_net);
	EXPECT_EQ(rtable_cached_on_leg(&leg), nullptr);
	EXPECT_EQ(dst_check(&rt->d, 0), nullptr);
	rtable_release_leg_cache(&leg);
	EXPECT_EQ(leg.out_cache, nullptr);
}

TEST_F(Routes, DyingCachedRouteIsAMiss)
{
	fib_nexthop_leg leg = {};
	rtable *rt = rtable_alloc(init_net.loopback_dev, 0, RTN_UNICAST, false);
	ASSERT_NE(rt, nullptr);
	EXPECT_TRUE(rtable_store_on_leg(&leg, rt));
	dst_release(&rt->d);
	/* The last reference is being dropped elsewhere: the count stands at zero. */
	refcount_set(&rt->d.refcnt, 0);
	EXPECT_EQ(rtable_cached_on_leg(&leg), nullptr);
	EXPECT_EQ(refcount_read(&rt->d.refcnt), 0u);
	refcount_set(&rt->d.refcnt, 1);
	rtable_release_leg_cache(&leg);
}

TEST_F(Routes, HeldRoutesLetTheirDeviceGo)
{
	if (!blackhole_device)
		ASSERT_EQ(blackhole_device_init(), 0);
	net_device *dev = fake_device("held0", 1, 10);
	ASSERT_NE(dev, nullptr);
	/* One route cached nowhere, one displaced from a leg's slot by a newer one; both are
	 * still held (as a socket or a queued packet would). */
	rtable *loose = rtable_alloc(dev, 0, RTN_UNICAST, false);
	ASSERT_NE(loose, nullptr);
	rtable_uncached_add(loose);
	fib_nexthop_leg leg = {};
	rtable *first = rtable_alloc(dev, 0, RTN_UNICAST, false);
	rtable *second = rtable_alloc(dev, 0, RTN_UNICAST, false);
	ASSERT_TRUE(first && second);
	EXPECT_TRUE(rtable_store_on_leg(&leg, first));
	EXPECT_EQ(first->d.rt_uncached_list, nullptr) << "cached, not on the list";
	EXPECT_TRUE(rtable_store_on_leg(&leg, second));
	EXPECT_NE(first->d.rt_uncached_list, nullptr) << "displaced: on the list";
	/* The leg goes first (its cached route joins the list), then the device: the
	 * unregistering would wait for ever on the held routes' device references. */
	rtable_release_leg_cache(&leg);
	gone(dev);
	for (rtable *rt : {loose, first, second}) {
		EXPECT_EQ(rt->d.dev, blackhole_device);
		EXPECT_EQ(rt->d.obsolete, DST_OBSOLETE_DEAD);
		EXPECT_EQ(rt->d.output, dst_discard_output);
		EXPECT_EQ(rt->d.rt_uncached_list, nullptr);
		EXPECT_EQ(dst_check(&rt->d, 0), nullptr);
	}
	/* Released ones leave the list with their destroy; a detach with no device then finds
	 * nothing. */
	dst_release_now(&loose->d);
	dst_release_now(&first->d);
	dst_release_now(&second->d);
	rtable *other = rtable_alloc(init_net.loopback_dev, 0, RTN_UNICAST, false);
	ASSERT_NE(other, nullptr);
	rtable_uncached_add(other);
	rtable_uncached_detach_device(nullptr);
	EXPECT_EQ(other->d.dev, init_net.loopback_dev) << "a registered device is kept";
	dst_release_now(&other->d);
}

TEST_F(Routes, CloneCopiesTheRouteOntoAnotherDevice)
{
	net_device *dev = fake_device("clone0", 1, 10);
	ASSERT_NE(dev, nullptr);
	rtable *rt =
	    rtable_alloc(init_net.loopback_dev, RTCF_LOCAL | RTCF_BROADCAST, RTN_BROADCAST, false);
	ASSERT_NE(rt, nullptr);
	rt->is_input = 1;
	rt->iif = 7;
	rt->pmtu = 1280;
	rt->mtu_locked = 1;
	rt->uses_gateway = 1;
	rt->gw_family = 2;
	rt->gw = cpu_to_be32(0x0a000001);
	rt->d.error = -EHOSTUNREACH;
	rt->d.lastuse = jiffies - 100;
	rtable *c = rtable_clone(dev, rt);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->d.dev, dev);
	EXPECT_EQ(c->flags, rt->flags);
	EXPECT_EQ(c->type, RTN_BROADCAST);
	EXPECT_EQ(c->is_input, 1);
	EXPECT_EQ(c->iif, 7);
	EXPECT_EQ(c->pmtu, 1280u);
	EXPECT_EQ(c->mtu_locked, 1u);
	EXPECT_EQ(c->uses_gateway, 1);
	EXPECT_EQ(c->gw_family, 2);
	EXPECT_EQ(c->gw, rt->gw);
	EXPECT_EQ(c->d.input, rt->d.input);
	EXPECT_EQ(c->d.output, rt->d.output);
	EXPECT_EQ(c->d.error, -EHOSTUNREACH);
	EXPECT_EQ(c->d.lastuse, jiffies);
	EXPECT_EQ(c->d.obsolete, DST_OBSOLETE_FORCE_CHK);
	EXPECT_EQ(c->gen, rt->gen);
	dst_release_now(&c->d);
	dst_release_now(&rt->d);
	gone(dev);
}

TEST_F(Routes, MtuAndAdvertisedMss)
{
	net_device *dev = fake_device("mtu0", 1, 10);
	ASSERT_NE(dev, nullptr);
	rtable *rt = rtable_alloc(dev, 0, RTN_UNICAST, false);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(dst_mtu(&rt->d), 1500u);
	EXPECT_EQ(ipv4_route_default_advmss(&rt->d), 1460u);
	rt->mtu_locked = 1;
	EXPECT_EQ(dst_mtu(&rt->d), 1500u) << "locked, but no gateway";
	rt->uses_gateway = 1;
	EXPECT_EQ(dst_mtu(&rt->d), 576u);
	/* A learnt path MTU wins while it has not expired. */
	rt->pmtu = 1400;
	rt->d.expires = jiffies + 1000;
	EXPECT_EQ(dst_mtu(&rt->d), 1400u);
	rt->pmtu = 0;
	rt->mtu_locked = 0;
	dev->mtu = 100;
	EXPECT_EQ(ipv4_route_default_advmss(&rt->d), 256u);
	dst_release_now(&rt->d);
	gone(dev);
}

TEST_F(Routes, PeersAndTheirBucket)
{
	inet_peer_base base;
	inet_peer_base_setup(&base);
	u32 v4[4] = {0x0a000001, 0, 0, 0}, v6[4] = {0x0a000001, 0, 0, 1};
	inet_peer *a = inet_peer_get(&base, v4, 2);
	ASSERT_NE(a, nullptr);
	inet_peer *again = inet_peer_get(&base, v4, 2);
	EXPECT_EQ(again, a);
	EXPECT_EQ(a->refs, 3) << "the tree's and one for each caller";
	inet_peer_release(again);
	inet_peer *b = inet_peer_get(&base, v6, 10);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	EXPECT_EQ(base.total, 2);
	int allowed = 0;
	for (int i = 0; i < 10; i++)
		allowed += inet_peer_rate_allow(a, 1000);
	EXPECT_EQ(allowed, 6);
	jiffies = jiffies + 1000;
	EXPECT_TRUE(inet_peer_rate_allow(a, 1000));
	EXPECT_FALSE(inet_peer_rate_allow(a, 1000));
	jiffies = jiffies + 999;
	EXPECT_FALSE(inet_peer_rate_allow(a, 1000));
	jiffies = jiffies + 1;
	EXPECT_TRUE(inet_peer_rate_allow(a, 1000));
	EXPECT_TRUE(inet_peer_rate_allow(nullptr, 1000));
	EXPECT_GE(inet_peer_threshold(), 4096);
	EXPECT_LE(inet_peer_threshold(), 65664);
	inet_peer_release(a);
	inet_peer_release(b);
	inet_peer_tree_invalidate(&base);
	EXPECT_EQ(base.total, 0);
}

/* An output lookup: the route (a reference for the caller) or an error pointer. */
rtable *output(u32 dst, u32 src = 0, int oif = 0, u8 flags = 0, ipv4_flow_key *out = nullptr)
{
	ipv4_flow_key key = {};
	key.daddr = cpu_to_be32(dst);
	key.saddr = cpu_to_be32(src);
	key.oif = oif;
	key.flags = flags;
	rtable *rt = ip_route_output_flow(&init_net, &key);
	if (out)
		*out = key;
	return rt;
}

TEST_F(Routes, OutputRoutes)
{
	net_device *lo = init_net.loopback_dev;
	if (!(lo->flags & IFF_UP))
		up(lo);
	ASSERT_NE(devinet_state_of(lo), nullptr);
	ASSERT_NE(devinet_state_of(lo)->addrs, nullptr) << "lo up carries 127.0.0.1";
	/* 0.0.0.0 to 0.0.0.0: local through lo, both ends 127.0.0.1. */
	ipv4_flow_key key;
	rtable *rt = output(0, 0, 0, 0, &key);
	ASSERT_FALSE(is_error_ptr(rt));
	EXPECT_EQ(rt->d.dev, lo);
	EXPECT_EQ(rt->type, RTN_LOCAL);
	EXPECT_TRUE(rt->flags & RTCF_LOCAL);
	EXPECT_EQ(be32_to_cpu(key.saddr), 0x7f000001u);
	EXPECT_EQ(be32_to_cpu(key.daddr), 0x7f000001u);
	dst_release(&rt->d);
	/* A source nobody owns, unless any source will do. */
	EXPECT_EQ(ptr_error(output(0x7f000005, 0x0a000001)), -ENETUNREACH);
	rt = output(0x7f000005, 0x0a000001, 0, 1);
	ASSERT_FALSE(is_error_ptr(rt));
	dst_release(&rt->d);
	EXPECT_EQ(ptr_error(output(0x7f000005, 0xe0000001)), -EINVAL);
	/* No route: unreachable, but on-link through a named interface. */
	EXPECT_EQ(ptr_error(output(0x0a010203)), -ENETUNREACH);
	rt = output(0x0a010203, 0, lo->ifindex);
	ASSERT_FALSE(is_error_ptr(rt));
	EXPECT_EQ(rt->type, RTN_UNICAST);
	dst_release(&rt->d);
	EXPECT_EQ(ptr_error(output(0x0a010203, 0, 999)), -ENODEV);
	/* The same local destination twice: one route, until the generation moves. */
	rtable *a = output(0x7f000005, 0, 0, 0, &key);
	rtable *b = output(0x7f000005);
	ASSERT_FALSE(is_error_ptr(a) || is_error_ptr(b));
	EXPECT_EQ(a, b);
	EXPECT_EQ(be32_to_cpu(key.saddr), 0x7f000001u) << "the local route's preferred source";
	fib_route_cache_flush(&init_net);
	rtable *c = output(0x7f000005);
	ASSERT_FALSE(is_error_ptr(c));
	EXPECT_NE(c, a);
	dst_release(&a->d);
	dst_release(&b->d);
	dst_release(&c->d);
}

} // namespace
