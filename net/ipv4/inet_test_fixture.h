/*
 * What the IPv4 and IPv6 host tests share: the network start-up, run
 * once per test program, an address on a fake device for good, and a
 * neighbour resolved for good.
 */
#pragma once

#include "../../fs/fake_fs.h"
#include "../core/net_test_fixture.h"

#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/ip.h>
#include <norva/neighbour.h>
#include <norva/route.h>

#include "devinet_internal.h"
#include "ipv4_internal.h"

/* The start-up the family needs (files, sockets, routes, addresses, inet_init), once. */
inline void inet_test_start()
{
	static bool started;
	if (started)
		return;
	started = true;
	fake_fs_caches_init();
	mount_cache_init();
	sock_boot_init();
	ipv4_idents_setup();
	fib_setup();
	devinet_setup();
	ASSERT_EQ(inet_init(), 0);
	ipv4_offload_init();
}

/* addr/prefix on d, without expiry. */
inline void inet_test_address(net_device *d, be32 addr, u8 prefix = 24)
{
	ipv4_ifaddr *ifa = devinet_ifaddr_alloc(devinet_state_of(d));
	ASSERT_NE(ifa, nullptr);
	ifa->local = ifa->address = addr;
	ifa->prefixlen = prefix;
	ifa->mask = inet_make_mask(prefix);
	ifa->broadcast = cpu_to_be32(be32_to_cpu(addr) | ~be32_to_cpu(ifa->mask));
	devinet_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	rtnl_lock();
	ASSERT_EQ(devinet_ifaddr_add(ifa, nullptr, 0, nullptr), 0);
	rtnl_unlock();
}

/* The neighbour addr on d known at mac for good, so that packets to it leave at once. */
inline void inet_test_neighbour(net_device *d, be32 addr, const u8 *mac)
{
	neighbour *n = neigh_create_entry(&arp_table, &addr, d, true);
	ASSERT_FALSE(is_error_or_null(n));
	EXPECT_EQ(neigh_update_state(n, mac, NUD_PERMANENT,
				     NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0),
		  0);
	neigh_release(n);
}

/*
 * A suite over the family: the start-up before the first test, and after
 * each test the soft interrupts run and a grace period passed, so that what
 * the test released is really gone.
 */
struct InetWorld : NetWorld {
	static void SetUpTestSuite()
	{
		NetWorld::SetUpTestSuite();
		inet_test_start();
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
	/* The suite's one device (made the first time, kept: its routes and entries are
	 * released only after grace periods), up, with host/24 and peer known at mac. */
	net_device *host_device(net_device *&shared, const char *name, be32 host, be32 peer,
				const u8 *mac)
	{
		if (!shared) {
			shared = fake_device(name, 1, 100);
			up(shared);
			inet_test_address(shared, host);
			inet_test_neighbour(shared, peer, mac);
		}
		priv(shared)->sent = &sent;
		return shared;
	}
};
