/*
 * Network namespaces and their devices: lo is interface 1 in every
 * namespace and goes with it; lo drops a frame shorter than an Ethernet
 * header and counts what it loops back; the settings root refuses, for
 * any namespace but the initial one, a table that names global data.
 */
#include "net_test_fixture.h"

#include <norva/loopback.h>
#include <norva/net_sysctl.h>
#include <norva/sysctl.h>
#include <norva/uidgid.h>

#include <asm/kernel_data_hooks.h>

namespace
{

struct Namespaces : NetWorld {
	static void SetUpTestSuite()
	{
		NetWorld::SetUpTestSuite();
		static bool ready;
		if (!ready)
			ASSERT_EQ(net_sysctl_root_init(), 0);
		ready = true;
	}
	static net_namespace *fresh()
	{
		net_namespace *net = net_namespace_copy(CL_NEWNET, &init_user_ns, &init_net);
		EXPECT_FALSE(is_error_ptr(net));
		return is_error_ptr(net) ? nullptr : net;
	}
};

TEST_F(Namespaces, LoopbackIsInterfaceOneInEveryNamespace)
{
	ASSERT_NE(init_net.loopback_dev, nullptr);
	EXPECT_EQ(init_net.loopback_dev->ifindex, 1);
	net_namespace *a = fresh(), *b = fresh();
	ASSERT_TRUE(a && b);
	ASSERT_NE(a->loopback_dev, nullptr);
	ASSERT_NE(b->loopback_dev, nullptr);
	EXPECT_NE(a->loopback_dev, b->loopback_dev);
	EXPECT_EQ(a->loopback_dev->ifindex, 1);
	EXPECT_EQ(b->loopback_dev->ifindex, 1);
	EXPECT_STREQ(a->loopback_dev->name, "lo");
	EXPECT_EQ(a->loopback_dev->mtu, 65536u);
	EXPECT_EQ(a->loopback_dev->tso_max_size, 524280u);
	EXPECT_LE(a->loopback_dev->gso_max_size, 524280u);
	rcu_read_lock();
	EXPECT_EQ(netdev_lookup_index_rcu(a, 1), a->loopback_dev);
	EXPECT_EQ(netdev_lookup_name_rcu(b, "lo"), b->loopback_dev);
	rcu_read_unlock();
	/* The next device of a namespace is 2 there, whatever the others hold. */
	net_device *d = fake_device("fa0", 1, 10, a);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->ifindex, 2);
	rcu_read_lock();
	EXPECT_EQ(netdev_lookup_name_rcu(b, "fa0"), nullptr);
	rcu_read_unlock();
	/* Going, the namespace takes its devices with it (this waits for their references). */
	net_namespace_put(a);
	net_namespace_put(b);
	net_namespace_cleanup_queued();
}

TEST_F(Namespaces, LoopbackDropsRuntFramesAndCountsTheRest)
{
	net_device *lo = init_net.loopback_dev;
	up(lo);
	netdev_stats64 before = {}, after = {};
	dev_get_stats(lo, &before);
	int dropped = atomic_read(&lo->core_stats.tx_dropped);
	EXPECT_EQ(dev_queue_xmit(frame(lo, 12)), NET_XMIT_SUCCESS);
	EXPECT_EQ(atomic_read(&lo->core_stats.tx_dropped), dropped + 1);
	/* Counted as received: 100 bytes each once the Ethernet header is taken off. */
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(dev_queue_xmit(frame(lo, ETH_HLEN + 100)), NET_XMIT_SUCCESS);
	run_softirqs();
	dev_get_stats(lo, &after);
	EXPECT_EQ(after.tx_packets - before.tx_packets, 3u);
	EXPECT_EQ(after.tx_bytes - before.tx_bytes, 300u);
	EXPECT_EQ(after.rx_packets - before.rx_packets, 3u);
	EXPECT_EQ(after.rx_bytes - before.rx_bytes, 300u);
}

int global_setting = 7;

TEST_F(Namespaces, GlobalDataIsRefusedOutsideTheInitialNamespace)
{
	host_kernel_data_start = reinterpret_cast<unsigned long>(&global_setting);
	host_kernel_data_end = host_kernel_data_start + sizeof(global_setting);
	static const sysctl_table_entry global_table[] = {
	    {"probe_global", &global_setting, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
	     nullptr},
	};
	static const sysctl_table_entry read_only[] = {
	    {"probe_read_only", &global_setting, sizeof(int), 0444, proc_dointvec, nullptr, nullptr,
	     nullptr},
	};
	net_namespace *net = fresh();
	ASSERT_NE(net, nullptr);
	EXPECT_EQ(net_sysctl_register(net, "net/probe", global_table, 1), nullptr);
	net_sysctl_registration *ro = net_sysctl_register(net, "net/probe", read_only, 1);
	EXPECT_NE(ro, nullptr) << "read-only global data may be shown";
	net_sysctl_registration *in_init =
	    net_sysctl_register(&init_net, "net/probe", global_table, 1);
	EXPECT_NE(in_init, nullptr);
	net_sysctl_unregister(in_init);
	net_sysctl_unregister(ro);
	host_kernel_data_start = host_kernel_data_end = 0;
	net_namespace_put(net);
	net_namespace_cleanup_queued();
}

} // namespace
