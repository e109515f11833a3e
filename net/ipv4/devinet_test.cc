/*
 * Interface addresses on a fake Ethernet-like device: a new device starts
 * with the "default" settings (forwarding set there is inherited); the
 * primary and secondary order with scopes (host before universe), the
 * duplicate and scope errors, and the routes an address on an up device
 * brings (local and broadcast in table 255, the prefix unicast in 254),
 * a /32 address without a prefix route; the class prefix lengths.
 */
#include "../core/net_test_fixture.h"

#include <norva/fib.h>
#include <norva/inetdevice.h>

#include <asm/host_rcu.h>

#include "devinet_internal.h"

namespace
{

void grace_period()
{
	u32 held = init_task.thread_info.preempt_count;
	init_task.thread_info.preempt_count = 0;
	host_rcu_quiescent();
	init_task.thread_info.preempt_count = held;
}

struct Addresses : NetWorld {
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
	/* Adds local/plen with scope on dev: the result of the insertion. */
	static int add(net_device *dev, u32 local, int plen, u8 scope = 0)
	{
		ipv4_ifaddr *ifa = devinet_ifaddr_alloc(devinet_state_of(dev));
		if (!ifa)
			return -ENOMEM;
		ifa->local = ifa->address = cpu_to_be32(local);
		ifa->prefixlen = u8(plen);
		ifa->mask = inet_make_mask(plen);
		if (plen < 31)
			ifa->broadcast = cpu_to_be32(local | ~be32_to_cpu(ifa->mask));
		ifa->scope = scope;
		devinet_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		rtnl_lock();
		int err = devinet_ifaddr_add(ifa, nullptr, 0, nullptr);
		rtnl_unlock();
		return err;
	}
	/* The type of the route that answers dst in table id (its prefix length in *len). */
	static int route_type(u32 id, u32 dst, int *len = nullptr)
	{
		ipv4_flow_key key = {};
		key.daddr = cpu_to_be32(dst);
		fib_lookup_result res;
		int err =
		    fib_trie_lookup(fib_table_by_id(&init_net, id), &key, &res, FIB_LOOKUP_NOREF);
		if (err)
			return err;
		if (len)
			*len = res.prefix_len;
		return res.type;
	}
};

TEST_F(Addresses, NewDevicesStartWithTheDefaults)
{
	devinet_net_state *ns = devinet_net(&init_net);
	ns->conf_default.data[IPV4_CONF_FORWARDING - 1] = 1;
	net_device *dev = fake_device("inh0", 1, 10);
	ASSERT_NE(dev, nullptr);
	ipv4_dev_state *st = devinet_state_of(dev);
	ASSERT_NE(st, nullptr);
	EXPECT_EQ(ipv4_conf_get(st, IPV4_CONF_FORWARDING), 1);
	EXPECT_EQ(ipv4_conf_get(st, IPV4_CONF_ACCEPT_SOURCE_ROUTE), 1);
	EXPECT_EQ(ns->conf_all.data[IPV4_CONF_ACCEPT_SOURCE_ROUTE - 1], 0);
	ns->conf_default.data[IPV4_CONF_FORWARDING - 1] = 0;
	gone(dev);
}

TEST_F(Addresses, OrderErrorsAndRoutes)
{
	net_device *dev = fake_device("addr0", 1, 10);
	ASSERT_NE(dev, nullptr);
	up(dev);
	ipv4_dev_state *st = devinet_state_of(dev);
	ASSERT_NE(st, nullptr);
	EXPECT_EQ(add(dev, 0x0a000001, 24), 0);
	EXPECT_EQ(add(dev, 0x0a000002, 24), 0);
	EXPECT_EQ(add(dev, 0x0a000001, 24), -EEXIST);
	EXPECT_EQ(add(dev, 0x0a000003, 24, RT_SCOPE_LINK), -EINVAL);
	EXPECT_EQ(add(dev, 0xc0a80105, 24, RT_SCOPE_HOST), 0);
	/* Host scope first, then the universe primary, then its secondary. */
	ipv4_ifaddr *a = st->addrs;
	ASSERT_TRUE(a && a->next && a->next->next);
	EXPECT_EQ(be32_to_cpu(a->local), 0xc0a80105u);
	EXPECT_EQ(be32_to_cpu(a->next->local), 0x0a000001u);
	EXPECT_FALSE(a->next->flags & IFA_F_SECONDARY);
	EXPECT_EQ(be32_to_cpu(a->next->next->local), 0x0a000002u);
	EXPECT_TRUE(a->next->next->flags & IFA_F_SECONDARY);
	/* The routes of 10.0.0.1/24 on an up device. */
	int len = 0;
	EXPECT_EQ(route_type(RT_TABLE_LOCAL, 0x0a000001, &len), RTN_LOCAL);
	EXPECT_EQ(len, 32);
	EXPECT_EQ(route_type(RT_TABLE_LOCAL, 0x0a0000ff, &len), RTN_BROADCAST);
	EXPECT_EQ(route_type(RT_TABLE_MAIN, 0x0a000077, &len), RTN_UNICAST);
	EXPECT_EQ(len, 24);
	/* A /32 address whose prefix is itself brings no prefix route. */
	EXPECT_EQ(add(dev, 0x0b000001, 32), 0);
	EXPECT_EQ(route_type(RT_TABLE_MAIN, 0x0b000001, &len), RTN_LOCAL);
	EXPECT_EQ(len, 32);
	EXPECT_EQ(route_type(RT_TABLE_MAIN, 0x0b000002), -EAGAIN);
	EXPECT_EQ(be32_to_cpu(devinet_pick_source(dev, cpu_to_be32(0x0a000009), 0)), 0x0a000001u)
	    << "never a secondary, the subnet's primary";
	/* The addresses go (the primary takes its secondary along), and their routes with them;
	 * the device stays: routes freed after a grace period still hold it. */
	rtnl_lock();
	while (st->addrs)
		devinet_ifaddr_remove(st, &st->addrs, true, nullptr, 0);
	rtnl_unlock();
	EXPECT_EQ(route_type(RT_TABLE_MAIN, 0x0a000077), -EAGAIN);
	EXPECT_EQ(route_type(RT_TABLE_LOCAL, 0x0a000001), -EAGAIN);
}

TEST_F(Addresses, ClassPrefixLengths)
{
	struct {
		u32 addr;
		int len;
	} cases[] = {{0, 0},           {0xffffffff, 0},  {0x0a000001, 8}, {0x80000001, 16},
		     {0xc0a80001, 24}, {0xe0000001, -1}, {0xf0000001, 32}};
	for (auto &c : cases)
		EXPECT_EQ(devinet_class_prefix_len(cpu_to_be32(c.addr)), c.len)
		    << std::hex << c.addr;
}

} // namespace
