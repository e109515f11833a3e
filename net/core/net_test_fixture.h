/*
 * The fixture of the network tests: the task and file world, the initial
 * network namespace with its loopback device, the device layer's soft
 * interrupts, and a fake Ethernet-like device whose driver records what
 * it is handed, refuses with "busy" on request, and counts transmit
 * time-outs. Time is the test's: it moves jiffies itself.
 */
#pragma once

#include "../../fs/files_test_fixture.h"

#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/nsproxy.h>
#include <norva/qdisc.h>
#include <norva/rtnetlink.h>

#include <vector>

struct fake_netdev_private {
	std::vector<skbuff *> *sent; /* kept for the test, freed by it */
	int busy;                    /* this many coming transmissions answer "busy" */
	int timeouts;
	u32 last_timeout_queue;
	bool stop_after_each; /* the queue stops after every transmission */
};

inline int fake_xmit(skbuff *skb, net_device *dev)
{
	auto *p = static_cast<fake_netdev_private *>(netdev_priv(dev));
	if (p->busy > 0) {
		p->busy--;
		return NETDEV_TX_BUSY;
	}
	p->sent->push_back(skb);
	if (p->stop_after_each)
		netif_tx_stop_queue(netdev_get_tx_queue(dev, skb->queue_mapping));
	return NETDEV_TX_OK;
}

inline void fake_tx_timeout(net_device *dev, unsigned queue)
{
	auto *p = static_cast<fake_netdev_private *>(netdev_priv(dev));
	p->timeouts++;
	p->last_timeout_queue = queue;
}

constexpr net_device_operations fake_netdev_ops = [] {
	net_device_operations o{};
	o.start_xmit = fake_xmit;
	o.set_mac_address = eth_mac_addr;
	o.tx_timeout = fake_tx_timeout;
	return o;
}();

inline void fake_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &fake_netdev_ops;
	dev->needs_free_netdev = 1;
	static const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 1};
	__builtin_memcpy(dev->dev_addr, addr, ETH_ALEN);
}

struct NetWorld : FilesWorld {
	std::vector<skbuff *> sent;

	static void SetUpTestSuite()
	{
		FilesWorld::SetUpTestSuite();
		static bool booted;
		if (booted)
			return;
		booted = true;
		nsproxy_boot_init();
		net_namespace_boot_init();
		net_dev_boot_init();
	}
	void TearDown() override
	{
		for (skbuff *skb : sent)
			skb_free_now(skb);
		sent.clear();
		FilesWorld::TearDown();
	}

	/* A registered fake device (not up) in net with txqs queues and a queue length. */
	net_device *fake_device(const char *name, u32 txqs, u32 qlen,
				net_namespace *net = &init_net)
	{
		net_device *dev = netdev_alloc(sizeof(fake_netdev_private), name, NET_NAME_USER,
					       fake_setup, txqs, 1);
		EXPECT_NE(dev, nullptr);
		if (!dev)
			return nullptr;
		dev->tx_queue_len = qlen;
		dev->net = net;
		auto *p = static_cast<fake_netdev_private *>(netdev_priv(dev));
		*p = {};
		p->sent = &sent;
		EXPECT_EQ(register_netdev(dev), 0);
		return dev;
	}
	static fake_netdev_private *priv(net_device *dev)
	{
		return static_cast<fake_netdev_private *>(netdev_priv(dev));
	}
	static void up(net_device *dev)
	{
		rtnl_lock();
		EXPECT_EQ(dev_open(dev), 0);
		rtnl_unlock();
	}
	static void gone(net_device *dev)
	{
		rtnl_lock();
		unregister_netdevice(dev);
		rtnl_unlock();
	}
	/* A frame of len bytes with a priority, for dev. */
	static skbuff *frame(net_device *dev, u32 len, u32 priority = 0, u8 fill = 0)
	{
		skbuff *skb = __alloc_skb(len + 32, GFP_KERNEL);
		skb_reserve(skb, 32);
		u8 *p = static_cast<u8 *>(skb_put(skb, len));
		for (u32 i = 0; i < len; i++)
			p[i] = u8(fill + i);
		skb->dev = dev;
		skb->priority = priority;
		skb->protocol = cpu_to_be16(0x88b5);
		return skb;
	}
	/* Runs what the soft interrupts have pending (the transmit and receive queues). */
	static void run_softirqs()
	{
		local_bh_disable();
		local_bh_enable();
	}
};
