/*
 * The built-in disciplines and their attachment, over a fake device:
 * pfifo_fast's band order and its batched slot release, a refused packet
 * sent next and alone, the defaults a device gets (noqueue for a queue
 * length of 0, the no-op instance while there is no carrier, mq with one
 * child per queue), the watchdog that reports only stopped queues, and
 * queue-length changes that keep the oldest packets.
 */
#include "../core/net_test_fixture.h"
#include "../../lib/printk_capture.h"

#include <norva/qdisc.h>

#include <string>

namespace
{

struct Qdiscs : NetWorld {
	std::vector<u32> sent_priorities()
	{
		std::vector<u32> out;
		for (skbuff *skb : sent)
			out.push_back(skb->priority);
		return out;
	}
	static qdisc *active(net_device *dev, u32 q = 0) { return dev->tx[q].qdisc_active; }
	static u32 qlen_of(qdisc *q) { return q->cpu_qstats ? q->cpu_qstats->qlen : q->q.qlen; }
};

TEST_F(Qdiscs, PfifoFastServesBandZeroFirstThenOneThenTwo)
{
	net_device *dev = fake_device("fq0", 1, 100);
	up(dev);
	ASSERT_EQ(active(dev)->ops, &pfifo_fast_ops);
	EXPECT_TRUE(active(dev)->flags & QDISC_F_ONETXQUEUE);
	/* The driver's queue is stopped: the first packet, which found the rings empty and went
	 * for the driver, waits as a requeued packet; the others wait in the rings. */
	netif_tx_stop_queue(&dev->tx[0]);
	(void)dev_queue_xmit(frame(dev, 60, 9));
	const u32 priorities[] = {1, 0, 6, 2, 4, 7, 5, 8, 3, 15};
	for (u32 p : priorities)
		(void)dev_queue_xmit(frame(dev, 60, p));
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(qlen_of(active(dev)), 11u);
	netif_tx_wake_queue(&dev->tx[0]);
	run_softirqs();
	/* Then band 0: 6, 7; band 1: 0, 4, 8, 15; band 2: 1, 2, 5, 3; each in arrival order. */
	EXPECT_EQ(sent_priorities(), (std::vector<u32>{9, 6, 7, 0, 4, 8, 15, 1, 2, 5, 3}));
	gone(dev);
}

TEST_F(Qdiscs, ThirtyTwoSlotRingReleasesSixteenSlotsAtOnce)
{
	net_device *dev = fake_device("fq1", 1, 32);
	qdisc *q = qdisc_create_default(&dev->tx[0], &pfifo_fast_ops, TC_H_ROOT, nullptr);
	ASSERT_NE(q, nullptr);
	auto enqueue = [&] {
		skbuff *skb = frame(dev, 10);
		qdisc_cb(skb)->pkt_len = skb->len;
		qdisc_cb(skb)->pkt_segs = 1;
		skbuff *to_free = nullptr;
		int rc = q->enqueue(skb, q, &to_free);
		qdisc_free_dropped(to_free);
		return rc;
	};
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(enqueue(), NET_XMIT_SUCCESS) << i;
	EXPECT_EQ(enqueue(), NET_XMIT_DROP) << "a full ring";
	EXPECT_EQ(q->cpu_qstats->drops, 1u);
	for (int i = 0; i < 15; i++)
		skb_free_now(q->dequeue(q));
	EXPECT_EQ(enqueue(), NET_XMIT_DROP) << "15 taken, none released yet";
	skb_free_now(q->dequeue(q));
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(enqueue(), NET_XMIT_SUCCESS) << "the 16th dequeue freed 16 slots: " << i;
	EXPECT_EQ(enqueue(), NET_XMIT_DROP);
	/* A ring of fewer than 32 slots frees each slot as it is taken. */
	dev->tx_queue_len = 4;
	ASSERT_EQ(q->ops->change_tx_queue_len(q, 4), 0) << "shrinks, keeping the oldest";
	EXPECT_EQ(qlen_of(q), 4u);
	EXPECT_EQ(enqueue(), NET_XMIT_DROP);
	skb_free_now(q->dequeue(q));
	EXPECT_EQ(enqueue(), NET_XMIT_SUCCESS);
	qdisc_release(q);
	rtnl_lock();
	rtnl_unlock(); /* frees what the reset deferred */
	gone(dev);
}

TEST_F(Qdiscs, PacketRefusedAsBusyGoesNextAndAlone)
{
	net_device *dev = fake_device("fq2", 1, 100);
	up(dev);
	qdisc *q = active(dev);
	/* Room for bulks of several packets. */
	dev->tx[0].bql_limit = 100000;
	netif_tx_stop_queue(&dev->tx[0]);
	for (u32 i = 0; i < 4; i++)
		(void)dev_queue_xmit(frame(dev, 60, 0, u8(i * 16)));
	/* The first packet (requeued while the queue was stopped) is refused once more; the next
	 * transmission stops the queue again, so a bulk would leave its rest requeued. */
	priv(dev)->busy = 1;
	priv(dev)->stop_after_each = true;
	netif_tx_wake_queue(&dev->tx[0]);
	run_softirqs();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0]->data[0], 0) << "the refused packet is sent first";
	EXPECT_TRUE(skb_queue_empty(&q->gso_skb)) << "and alone";
	EXPECT_EQ(qlen_of(q), 3u);
	EXPECT_GE(q->cpu_qstats->requeues, 2u);
	priv(dev)->stop_after_each = false;
	netif_tx_wake_queue(&dev->tx[0]);
	run_softirqs();
	ASSERT_EQ(sent.size(), 4u);
	for (u32 i = 0; i < 4; i++)
		EXPECT_EQ(sent[i]->data[0], u8(i * 16));
	gone(dev);
}

TEST_F(Qdiscs, QueueLengthZeroFallsBackToNoqueueWithWarning)
{
	printk_capture cap;
	net_device *dev = fake_device("fq3", 1, 0);
	up(dev);
	EXPECT_EQ(dev->tx[0].qdisc_sleeping->ops, &noqueue_qdisc_ops);
	EXPECT_EQ(active(dev)->enqueue, nullptr) << "sent straight to the driver";
	EXPECT_FALSE(dev->priv_flags & NETDEV_PRIV_NO_QUEUE) << "the flag is given back";
	EXPECT_NE(cap.text().find("fq3: default qdisc (pfifo_fast) fail, fallback to noqueue"),
		  std::string::npos)
	    << cap.text();
	EXPECT_EQ(dev_queue_xmit(frame(dev, 60)), NET_XMIT_SUCCESS);
	EXPECT_EQ(sent.size(), 1u);
	gone(dev);
}

TEST_F(Qdiscs, NoCarrierKeepsNoopUntilTheCarrierComes)
{
	net_device *dev = fake_device("fq4", 1, 10);
	netif_carrier_off(dev);
	EXPECT_EQ(atomic_read(&dev->carrier_down_count), 1);
	up(dev);
	/* Defaults attached, but the queue keeps the no-op instance: sends are dropped. */
	EXPECT_EQ(dev->tx[0].qdisc_sleeping->ops, &pfifo_fast_ops);
	EXPECT_EQ(active(dev), &qdisc_noop_instance);
	EXPECT_EQ(dev_queue_xmit(frame(dev, 60)), NET_XMIT_CN);
	EXPECT_EQ(atomic_read(&dev->core_stats.tx_dropped), 1);
	netif_carrier_on(dev);
	EXPECT_EQ(atomic_read(&dev->carrier_up_count), 1);
	linkwatch_run_queue();
	EXPECT_EQ(active(dev)->ops, &pfifo_fast_ops);
	EXPECT_EQ(dev->operstate, IF_OPER_UP);
	EXPECT_EQ(dev_queue_xmit(frame(dev, 60)), NET_XMIT_SUCCESS);
	EXPECT_EQ(sent.size(), 1u);
	/* Carrier changes of a device not registered move the bit only. */
	net_device *loose =
	    netdev_alloc(sizeof(fake_netdev_private), "loose", NET_NAME_USER, fake_setup, 1, 1);
	netif_carrier_off(loose);
	EXPECT_FALSE(netif_carrier_ok(loose));
	EXPECT_EQ(atomic_read(&loose->carrier_down_count), 0);
	free_netdev(loose);
	gone(dev);
}

TEST_F(Qdiscs, WatchdogReportsOnlyAStoppedQueue)
{
	printk_capture cap;
	net_device *dev = fake_device("fq5", 1, 10);
	dev->watchdog_timeo = 0;
	up(dev);
	EXPECT_EQ(dev->watchdog_timeo, 5000) << "the default time-out";
	EXPECT_TRUE(timer_pending(&dev->watchdog_timer));
	EXPECT_EQ(dev->watchdog_ref, 1);
	unsigned long start = jiffies;
	dev->tx[0].trans_start = start;
	jiffies = start + 6000;
	netdev_tx_watchdog(&dev->watchdog_timer);
	EXPECT_EQ(priv(dev)->timeouts, 0) << "the queue runs";
	netif_tx_stop_queue(&dev->tx[0]);
	jiffies = start + 6001;
	netdev_tx_watchdog(&dev->watchdog_timer);
	EXPECT_EQ(priv(dev)->timeouts, 1);
	EXPECT_EQ(dev->tx[0].trans_timeout, 1u);
	EXPECT_NE(cap.text().find("NETDEV WATCHDOG: CPU: 0: transmit queue 0 timed out 6001 ms"),
		  std::string::npos)
	    << cap.text();
	EXPECT_FALSE(dev->tx[0].state & (1ul << TXQ_STATE_FROZEN)) << "thawed after the report";
	netif_tx_wake_queue(&dev->tx[0]);
	run_softirqs();
	/* Closing stops the watchdog and gives its reference back. */
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	EXPECT_FALSE(timer_pending(&dev->watchdog_timer));
	EXPECT_EQ(dev->watchdog_ref, 0);
	gone(dev);
}

TEST_F(Qdiscs, MultiqueueRootGivesEachQueueItsChild)
{
	net_device *dev = fake_device("fq6", 4, 10);
	ASSERT_EQ(netif_set_real_num_tx_queues(dev, 2), 0);
	up(dev);
	ASSERT_EQ(dev->qdisc->ops, &mq_qdisc_ops);
	EXPECT_TRUE(dev->qdisc->flags & QDISC_F_MQROOT);
	for (u32 i = 0; i < 4; i++) {
		qdisc *child = dev->tx[i].qdisc_sleeping;
		EXPECT_EQ(child->ops, &pfifo_fast_ops);
		EXPECT_EQ(child->parent & 0xffff, i + 1);
		EXPECT_TRUE(child->flags & QDISC_F_ONETXQUEUE);
		EXPECT_EQ(active(dev, i), child);
	}
	/* Packets mapped by their hash go to the queues in use; the root sums their counts. */
	for (u32 i = 0; i < 6; i++) {
		skbuff *skb = frame(dev, 50);
		skb->hash = i;
		EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
	}
	EXPECT_EQ(sent.size(), 6u);
	gen_stats_dump d = {};
	ASSERT_EQ(dev->qdisc->ops->dump(dev->qdisc, nullptr), 0);
	EXPECT_EQ(dev->qdisc->bstats.packets, 6u);
	EXPECT_EQ(dev->qdisc->bstats.bytes, 300u);
	ASSERT_EQ(dev->qdisc->ops->dump(dev->qdisc, nullptr), 0);
	EXPECT_EQ(dev->qdisc->bstats.packets, 6u) << "rebuilt, not added again";
	const qdisc_class_operations *cl = dev->qdisc->ops->cl_ops;
	EXPECT_EQ(cl->find(dev->qdisc, 0), 0ul);
	EXPECT_EQ(cl->find(dev->qdisc, 5), 0ul);
	EXPECT_EQ(cl->find(dev->qdisc, 3), 3ul);
	ASSERT_EQ(cl->dump_stats(dev->qdisc, 1, &d), 0);
	EXPECT_EQ(d.basic.packets + dev->tx[1].qdisc_sleeping->cpu_bstats->packets, 6u);
	gone(dev);
}

} // namespace
