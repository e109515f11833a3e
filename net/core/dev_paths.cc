/*
 * The packet paths of the device layer: transmission (queue choice, the
 * active discipline read under RCU, direct transmission for devices
 * without a queue, validation with software segmentation and checksums,
 * the taps that see sent frames), the transmit soft interrupt that runs
 * scheduled disciplines, the receive backlog and its soft interrupt, the
 * receive handler registry (every protocol, by protocol, per device), the
 * offload registry, and the loop-back of sent packets.
 */
#include <norva/dst.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/net_utils.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/qdisc.h>
#include <norva/rcupdate.h>
#include <norva/rtnetlink.h>
#include <norva/timekeeping.h>

#include "dev_internal.h"

extern "C" {
constinit int dev_tx_weight = NET_TX_WEIGHT_DEFAULT;
constinit int netdev_max_backlog = NETDEV_MAX_BACKLOG_DEFAULT;
constinit int netdev_budget = 300;
/* On while any socket asks for receive time stamps. */
constinit atomic_t rx_timestamp_switch = {0};
}

namespace
{

constexpr unsigned PTYPE_HASH_SIZE = 16;
constexpr int XMIT_RECURSION_LIMIT = 8;

constinit DEFINE_SPINLOCK(ptype_lock);
constinit list_head ptype_all = LIST_HEAD_INIT(ptype_all);
constinit list_head ptype_base[PTYPE_HASH_SIZE] = {
#define PTYPE_HEAD(i) LIST_HEAD_INIT(ptype_base[i])
    PTYPE_HEAD(0),  PTYPE_HEAD(1),  PTYPE_HEAD(2),  PTYPE_HEAD(3),  PTYPE_HEAD(4),  PTYPE_HEAD(5),
    PTYPE_HEAD(6),  PTYPE_HEAD(7),  PTYPE_HEAD(8),  PTYPE_HEAD(9),  PTYPE_HEAD(10), PTYPE_HEAD(11),
    PTYPE_HEAD(12), PTYPE_HEAD(13), PTYPE_HEAD(14), PTYPE_HEAD(15),
#undef PTYPE_HEAD
};
constinit DEFINE_SPINLOCK(offload_lock);
constinit list_head offload_base = LIST_HEAD_INIT(offload_base);

/* The one CPU's packet queues: received packets waiting for the soft interrupt, and the
 * disciplines scheduled to run. */
struct softnet_state {
	skbuff_queue input_pkt_queue;
	qdisc *output_queue;
	qdisc **output_queue_tail;
	int xmit_recursion;
	u32 dropped;
};
constinit softnet_state softnet = {};
bool softnet_ready;

void softnet_prepare(void)
{
	if (softnet_ready)
		return;
	skb_queue_init(&softnet.input_pkt_queue);
	softnet.output_queue = nullptr;
	softnet.output_queue_tail = &softnet.output_queue;
	softnet_ready = true;
}

list_head *ptype_head(const packet_type_handler *pt)
{
	if (pt->type == cpu_to_be16(ETH_P_ALL))
		return pt->dev ? &pt->dev->ptype_all : &ptype_all;
	if (pt->dev)
		return &pt->dev->ptype_specific;
	return &ptype_base[be16_to_cpu(pt->type) & (PTYPE_HASH_SIZE - 1)];
}

void list_add_tail_rcu_bh(list_head *entry, list_head *head)
{
	entry->next = head;
	entry->prev = head->prev;
	rcu_assign_pointer(head->prev->next, entry);
	head->prev = entry;
}

void list_del_rcu_bh(list_head *entry)
{
	entry->prev->next = entry->next;
	entry->next->prev = entry->prev;
	entry->prev = entry;
}

int deliver_skb(skbuff *skb, packet_type_handler *pt, net_device *orig_dev)
{
	refcount_inc(&skb->users);
	return pt->func(skb, skb->dev, pt, orig_dev);
}

/* A tap of a packet socket does not see what its own socket sent. */
bool skb_loop_sk(packet_type_handler *pt, skbuff *skb)
{
	if (!pt->af_packet_priv || !skb->sk)
		return false;
	if (pt->id_match)
		return pt->id_match(pt, skb->sk);
	return skb->sk == static_cast<sock *>(pt->af_packet_priv);
}

/* Sent frames reach every tap of every protocol that does not ignore them, as copies. */
void xmit_taps(skbuff *skb, net_device *dev)
{
	/* The copies may wait in readers' queues: they must not hold a sender's memory. */
	if (skb_zerocopy_orphan(skb, GFP_ATOMIC))
		return;
	list_head *lists[] = {&ptype_all, &dev->ptype_all};
	rcu_read_lock();
	for (list_head *head : lists) {
		for (list_head *p = rcu_dereference(head->next); p != head;
		     p = rcu_dereference(p->next)) {
			auto *pt = list_entry(p, packet_type_handler, list);
			if (pt->ignore_outgoing || skb_loop_sk(pt, skb))
				continue;
			skbuff *copy = skb_clone(skb, GFP_ATOMIC);
			if (!copy)
				break;
			if (!copy->tstamp)
				copy->tstamp = ktime_get_real();
			skb_reset_mac_header(copy);
			if (skb_network_header(copy) < skb_mac_header(copy) ||
			    skb_network_header(copy) > skb_tail_pointer(copy))
				skb_reset_network_header(copy);
			copy->pkt_type = SKB_PKT_OUTGOING;
			(void)pt->func(copy, copy->dev, pt, dev);
		}
	}
	rcu_read_unlock();
}

bool taps_present(const net_device *dev)
{
	return !list_empty(&ptype_all) || !list_empty(&dev->ptype_all);
}

/* One packet to the driver, seen first by the taps: the driver's result. */
__always_inline int xmit_one(skbuff *skb, net_device *dev, netdev_tx_queue *txq)
{
	if (taps_present(dev))
		xmit_taps(skb, dev);
	int rc = dev->netdev_ops->start_xmit(skb, dev);
	if (dev_xmit_complete(rc))
		txq_trans_update(txq);
	return rc;
}

void qdisc_pkt_len_init(skbuff *skb)
{
	qdisc_skb_cb *cb = qdisc_cb(skb);
	cb->pkt_len = skb->len;
	u16 segs = skb_shinfo(skb)->gso_segs;
	cb->pkt_segs = segs ? segs : 1;
}

/* A lockless discipline holds nothing: empty rings and lists, no pending work bits. */
bool nolock_qdisc_is_empty(const qdisc *q)
{
	if (q->state & ((1ul << QDISC_STATE_MISSED) | (1ul << QDISC_STATE_DRAINING)))
		return false;
	if (!skb_queue_empty(&q->gso_skb) || !skb_queue_empty(&q->skb_bad_txq))
		return false;
	return !(q->cpu_qstats ? q->cpu_qstats->qlen : q->q.qlen);
}

int dev_xmit_into_qdisc(skbuff *skb, qdisc *q, net_device *dev,
			netdev_tx_queue *txq) NO_THREAD_SAFETY_ANALYSIS
{
	skbuff *to_free = nullptr;
	qdisc_pkt_len_init(skb);
	qdisc_cb(skb)->drop_reason = QDISC_DROP_GENERIC;
	int rc;
	if (q->flags & QDISC_F_NOLOCK) {
		if ((q->flags & QDISC_F_CAN_BYPASS) && nolock_qdisc_is_empty(q) &&
		    netdev_qdisc_run_begin(q)) {
			/* Nothing waits: the packet goes straight to the driver. */
			if (q->cpu_bstats) {
				seqcount_write_begin(&q->cpu_bstats->seq);
				q->cpu_bstats->bytes += qdisc_pkt_len(skb);
				q->cpu_bstats->packets += qdisc_cb(skb)->pkt_segs;
				seqcount_write_end(&q->cpu_bstats->seq);
			}
			if (qdisc_xmit_direct(skb, q, dev, txq, nullptr, true) &&
			    !nolock_qdisc_is_empty(q))
				qdisc_run_queue(q);
			skbuff *dropped = netdev_qdisc_run_end(q);
			qdisc_free_dropped(dropped);
			return NET_XMIT_SUCCESS;
		}
		rc = q->enqueue(skb, q, &to_free) & NET_XMIT_MASK;
		netdev_qdisc_run(q);
		qdisc_free_dropped(to_free);
		return rc;
	}
	spin_lock(&q->root_lock);
	if (q->state & (1ul << QDISC_STATE_DEACTIVATED)) {
		qdisc_cb(skb)->drop_reason = QDISC_DROP_GENERIC;
		to_free = skb;
		skb->next = nullptr;
		rc = NET_XMIT_DROP;
	} else if ((q->flags & QDISC_F_CAN_BYPASS) && !qdisc_qlen(q) && netdev_qdisc_run_begin(q)) {
		if (qdisc_xmit_direct(skb, q, dev, txq, &q->root_lock, true) && qdisc_qlen(q))
			qdisc_run_queue(q);
		skbuff *dropped = netdev_qdisc_run_end(q);
		if (dropped) {
			dropped->next = to_free;
			to_free = dropped;
		}
		rc = NET_XMIT_SUCCESS;
	} else {
		rc = q->enqueue(skb, q, &to_free) & NET_XMIT_MASK;
		if (netdev_qdisc_run_begin(q)) {
			qdisc_run_queue(q);
			skbuff *dropped = netdev_qdisc_run_end(q);
			if (dropped) {
				skbuff *tail = dropped;
				while (tail->next)
					tail = tail->next;
				tail->next = to_free;
				to_free = dropped;
			}
		}
	}
	spin_unlock(&q->root_lock);
	qdisc_free_dropped(to_free);
	return rc;
}

/* A packet whose bytes must be linear for the device: pulled in, or false. */
bool linearize(skbuff *skb)
{
	return !skb->data_len || __pskb_pull_tail(skb, skb->data_len) != nullptr;
}

skbuff *validate_xmit_one(skbuff *skb, net_device *dev)
{
	netdev_features features = netdev_skb_tx_features(skb);
	if (skb_shinfo(skb)->gso_size) {
		netdev_features need = netdev_features(skb_shinfo(skb)->gso_type)
				       << NETIF_F_GSO_SHIFT;
		if ((need & features & NETIF_F_GSO_MASK) != need) {
			skbuff *segs = __skb_gso_segment(skb, features, true);
			/* None: the protocol found the device can cut it after all (an untrusted
			 * source's packet, checked and recounted); it goes whole. */
			if (!segs)
				return skb;
			if (is_error_ptr(segs)) {
				sk_skb_reason_drop(nullptr, skb, DROP_SKB_GSO_SEG);
				netdev_core_stats_inc(dev, CORE_TX_DROPPED);
				return nullptr;
			}
			skb_free_now(skb);
			return segs;
		}
		return skb;
	}
	if ((skb_shinfo(skb)->frag_list && !(features & NETIF_F_FRAGLIST)) ||
	    (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG))) {
		if (!linearize(skb))
			goto drop;
	}
	if (skb->ip_summed == SKB_CSUM_PARTIAL && !(features & NETIF_F_CSUM_MASK) &&
	    skb_checksum_help(skb))
		goto drop;
	return skb;
drop:
	sk_skb_reason_drop(nullptr, skb, DROP_SKB_CSUM);
	netdev_core_stats_inc(dev, CORE_TX_DROPPED);
	return nullptr;
}

void net_tx_action(void)
{
	/* Take the whole list: disciplines scheduled while it runs go on the next pass. */
	unsigned long flags = arch_local_irq_save();
	qdisc *head = softnet.output_queue;
	softnet.output_queue = nullptr;
	softnet.output_queue_tail = &softnet.output_queue;
	arch_local_irq_restore(flags);
	while (head) {
		qdisc *q = head;
		head = q->next_sched;
		q->next_sched = nullptr;
		__atomic_fetch_and(&q->state, ~(1ul << QDISC_STATE_SCHED), __ATOMIC_RELEASE);
		if (q->flags & QDISC_F_NOLOCK) {
			netdev_qdisc_run(q);
		} else {
			spin_lock(&q->root_lock);
			netdev_qdisc_run(q);
			spin_unlock(&q->root_lock);
		}
	}
}

void deliver_list(skbuff *skb, packet_type_handler **pt_prev, net_device *orig_dev, be16 type,
		  list_head *head)
{
	for (list_head *p = rcu_dereference(head->next); p != head; p = rcu_dereference(p->next)) {
		auto *pt = list_entry(p, packet_type_handler, list);
		if (pt->type != type)
			continue;
		if (pt->dev && pt->dev != skb->dev)
			continue;
		if (*pt_prev)
			(void)deliver_skb(skb, *pt_prev, orig_dev);
		*pt_prev = pt;
	}
}

__always_inline int receive_one(skbuff *skb)
{
	net_device *orig_dev = skb->dev;
	if (!skb->tstamp && atomic_read(&rx_timestamp_switch)) {
		skb->tstamp = ktime_get_real();
		skb->tstamp_type = SKB_TSTAMP_REAL;
	}
	skb_reset_network_header(skb);
	if (skb->transport_header == SKB_HEADER_UNSET)
		skb_reset_transport_header(skb);
	if (skb_mac_header_was_set(skb))
		skb->mac_len = u16(skb->network_header - skb->mac_header);
	skb->skb_iif = orig_dev->ifindex;
	packet_type_handler *pt_prev = nullptr;
	list_head *all[] = {&ptype_all, &orig_dev->ptype_all};
	for (list_head *head : all) {
		for (list_head *p = rcu_dereference(head->next); p != head;
		     p = rcu_dereference(p->next)) {
			auto *pt = list_entry(p, packet_type_handler, list);
			if (pt_prev)
				(void)deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = pt;
		}
	}
	be16 type = skb->protocol;
	deliver_list(skb, &pt_prev, orig_dev, type,
		     &ptype_base[be16_to_cpu(type) & (PTYPE_HASH_SIZE - 1)]);
	deliver_list(skb, &pt_prev, orig_dev, type, &orig_dev->ptype_specific);
	if (pt_prev)
		return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
	netdev_core_stats_inc(orig_dev, CORE_RX_NOHANDLER);
	sk_skb_reason_drop(nullptr, skb, DROP_UNHANDLED_PROTO);
	return NET_RX_DROP;
}

void net_rx_action(void)
{
	int budget = netdev_budget;
	unsigned long end = jiffies + 2;
	while (budget-- > 0) {
		/* The backlog is filled with interrupts off (__netif_rx) and taken the same way;
		 * a packet queued after the empty test raises this work again. */
		if (skb_queue_empty(&softnet.input_pkt_queue))
			return;
		unsigned long flags = arch_local_irq_save();
		skbuff *skb = __skb_dequeue(&softnet.input_pkt_queue);
		arch_local_irq_restore(flags);
		if (!skb)
			return;
		rcu_read_lock();
		(void)receive_one(skb);
		rcu_read_unlock();
		rcu_tiny_quiescent_state();
		if (time_after_eq(jiffies, end))
			break;
	}
	if (!skb_queue_empty(&softnet.input_pkt_queue)) {
		unsigned long flags = arch_local_irq_save();
		softirq_raise_irqs_off(NET_RX_SOFTIRQ);
		arch_local_irq_restore(flags);
	}
}

} // namespace

extern "C" {

/* Transmit. */

netdev_features netdev_skb_tx_features(skbuff *skb)
{
	net_device *dev = skb->dev;
	netdev_features features = dev->features;
	if (skb_shinfo(skb)->gso_segs > dev->gso_max_segs)
		features &= ~NETIF_F_GSO_MASK;
	if (dev->netdev_ops->features_check)
		features = dev->netdev_ops->features_check(skb, dev, features);
	return features;
}

skbuff *__skb_gso_segment(skbuff *skb, netdev_features features, bool)
{
	packet_offload *po = nullptr;
	rcu_read_lock();
	for (list_head *p = rcu_dereference(offload_base.next); p != &offload_base;
	     p = rcu_dereference(p->next)) {
		auto *o = list_entry(p, packet_offload, list);
		if (o->type == skb->protocol && o->gso_segment) {
			po = o;
			break;
		}
	}
	/* The protocol sees its own header first; the segments come back starting at their
	 * link-layer header, as the packet did. */
	u32 link = skb_mac_header_was_set(skb) && skb->network_header > skb->mac_header &&
			   u32(skb->data - skb->head) <= skb->mac_header
		       ? u32(skb->network_header) - u32(skb->data - skb->head)
		       : 0;
	if (link)
		(void)skb_pull(skb, link);
	*gso_control(skb) = {};
	skbuff *segs = po && po->gso_segment ? po->gso_segment(skb, features)
					     : error_ptr<skbuff>(-EPROTONOSUPPORT);
	rcu_read_unlock();
	if (is_error_or_null(segs) && link)
		(void)skb_push(skb, u32(skb->data - (skb->head + skb->mac_header)));
	return segs;
}

skbuff *netdev_validate_xmit_list(skbuff *skb, net_device *dev, bool *again)
{
	(void)again;
	skbuff *head = nullptr, **tail = &head;
	while (skb) {
		skbuff *next = skb->next;
		skb->next = nullptr;
		skbuff *done = validate_xmit_one(skb, dev);
		if (done) {
			*tail = done;
			while (done->next)
				done = done->next;
			tail = &done->next;
		}
		skb = next;
	}
	return head;
}

skbuff *netdev_xmit_list(skbuff *first, net_device *dev, netdev_tx_queue *txq, int *ret)
{
	skbuff *skb = first;
	int rc = NETDEV_TX_OK;
	while (skb) {
		skbuff *next = skb->next;
		skb->next = nullptr;
		rc = xmit_one(skb, dev, txq);
		if (!dev_xmit_complete(rc)) {
			skb->next = next;
			break;
		}
		skb = next;
		if (skb && netif_xmit_stopped(txq)) {
			rc = NETDEV_TX_BUSY;
			break;
		}
	}
	*ret = rc;
	return skb;
}

netdev_tx_queue *netdev_choose_txq(net_device *dev, skbuff *skb, net_device *sb_dev)
{
	u32 index = 0;
	if (dev->real_num_tx_queues > 1) {
		if (dev->netdev_ops->select_queue)
			index = dev->netdev_ops->select_queue(dev, skb, sb_dev);
		else if (skb->sk && skb->sk->tx_queue_mapping != 0xffff)
			index = skb->sk->tx_queue_mapping;
		else
			index =
			    (skb->hash ? skb->hash : u32(skb->priority)) % dev->real_num_tx_queues;
		if (index >= dev->real_num_tx_queues) {
			if (net_ratelimit())
				_printk(KERN_WARNING
					"%s selects TX queue %u, but real number of TX "
					"queues is %u\n",
					dev->name, index, dev->real_num_tx_queues);
			index = 0;
		}
	}
	skb->queue_mapping = u16(index);
	return netdev_get_tx_queue(dev, index);
}

int __dev_queue_xmit(skbuff *skb, net_device *sb_dev) NO_THREAD_SAFETY_ANALYSIS
{
	net_device *dev = skb->dev;
	if (!skb_mac_header_was_set(skb))
		skb_reset_mac_header(skb);
	if (skb_shinfo(skb)->tx_flags & SKB_TX_SCHED_TSTAMP)
		skb_tstamp_tx(skb, nullptr);
	local_bh_disable();
	rcu_read_lock();
	if (dev->priv_flags & NETDEV_PRIV_XMIT_DST_RELEASE)
		skb_dst_drop(skb);
	else if (skb->dst_ref & SKB_DST_NOREF)
		(void)skb_dst_force(skb); /* a counted reference needs nothing */
	netdev_tx_queue *txq = netdev_choose_txq(dev, skb, sb_dev);
	qdisc *q = rcu_dereference(txq->qdisc_active);
	int rc;
	if (q->enqueue) {
		rc = dev_xmit_into_qdisc(skb, q, dev, txq);
		goto out;
	}
	/* No queue: straight to the driver, bounded against transmit loops. */
	rc = -ENETDOWN;
	if (dev->flags & IFF_UP) {
		if (softnet.xmit_recursion >= XMIT_RECURSION_LIMIT) {
			if (net_ratelimit())
				_printk(KERN_CRIT "%s: transmit recursion limit reached\n",
					dev->name);
			goto drop;
		}
		bool again = false;
		/* Most packets come alone: checked and sent without the list walks. */
		skb = skb->next ? netdev_validate_xmit_list(skb, dev, &again)
				: validate_xmit_one(skb, dev);
		if (!skb)
			goto out;
		if (!dev->lltx) {
			spin_lock(&txq->xmit_lock);
			txq->xmit_lock_owner = 0;
		}
		if (!netif_xmit_stopped(txq)) {
			softnet.xmit_recursion++;
			if (skb->next) {
				skb = netdev_xmit_list(skb, dev, txq, &rc);
			} else {
				rc = xmit_one(skb, dev, txq);
				if (dev_xmit_complete(rc))
					skb = nullptr;
			}
			softnet.xmit_recursion--;
		} else {
			rc = NETDEV_TX_BUSY;
		}
		if (!dev->lltx) {
			txq->xmit_lock_owner = -1;
			spin_unlock(&txq->xmit_lock);
		}
		if (dev_xmit_complete(rc) && !skb)
			goto out;
		if (net_ratelimit())
			_printk(KERN_CRIT "%s: a device without a queue cannot hold the packet\n",
				dev->name);
		rc = -ENETDOWN;
	}
drop:
	netdev_core_stats_inc(dev, CORE_TX_DROPPED);
	skb_free_list(skb, DROP_NETDEV_NOT_UP);
out:
	rcu_read_unlock();
	local_bh_enable();
	return rc;
}

int __dev_direct_xmit(skbuff *skb, u16 queue_id) NO_THREAD_SAFETY_ANALYSIS
{
	net_device *dev = skb->dev;
	if (!netif_running(dev) || !netif_carrier_ok(dev)) {
		netdev_core_stats_inc(dev, CORE_TX_DROPPED);
		sk_skb_reason_drop(nullptr, skb, DROP_NETDEV_NOT_UP);
		return NET_XMIT_DROP;
	}
	bool again = false;
	skb = netdev_validate_xmit_list(skb, dev, &again);
	if (!skb)
		return NET_XMIT_DROP;
	u32 index = queue_id < dev->real_num_tx_queues ? queue_id : 0;
	skb->queue_mapping = u16(index);
	netdev_tx_queue *txq = netdev_get_tx_queue(dev, index);
	int rc = NETDEV_TX_BUSY;
	local_bh_disable();
	if (!dev->lltx) {
		spin_lock(&txq->xmit_lock);
		txq->xmit_lock_owner = 0;
	}
	if (!netif_xmit_frozen_or_stopped(txq))
		skb = netdev_xmit_list(skb, dev, txq, &rc);
	if (!dev->lltx) {
		txq->xmit_lock_owner = -1;
		spin_unlock(&txq->xmit_lock);
	}
	local_bh_enable();
	if (!dev_xmit_complete(rc) || skb) {
		netdev_core_stats_inc(dev, CORE_TX_DROPPED);
		skb_free_list(skb, DROP_NOT_SPECIFIED);
		return NET_XMIT_DROP;
	}
	return rc;
}

void netdev_qdisc_schedule(qdisc *q)
{
	if (q->state & (1ul << QDISC_STATE_DEACTIVATED) || q->defer_count)
		return;
	if (__atomic_fetch_or(&q->state, 1ul << QDISC_STATE_SCHED, __ATOMIC_ACQ_REL) &
	    (1ul << QDISC_STATE_SCHED))
		return;
	softnet_prepare();
	unsigned long flags = arch_local_irq_save();
	q->next_sched = nullptr;
	*softnet.output_queue_tail = q;
	softnet.output_queue_tail = &q->next_sched;
	softirq_raise_irqs_off(NET_TX_SOFTIRQ);
	arch_local_irq_restore(flags);
}

void netif_schedule_queue(netdev_tx_queue *txq)
{
	rcu_read_lock();
	if (!netif_xmit_stopped(txq))
		netdev_qdisc_schedule(rcu_dereference(txq->qdisc_active));
	rcu_read_unlock();
}

void netif_tx_wake_queue(netdev_tx_queue *txq)
{
	if (__atomic_fetch_and(&txq->state, ~(1ul << TXQ_STATE_DRV_XOFF), __ATOMIC_ACQ_REL) &
	    (1ul << TXQ_STATE_DRV_XOFF)) {
		rcu_read_lock();
		netdev_qdisc_schedule(rcu_dereference(txq->qdisc_active));
		rcu_read_unlock();
	}
}

int netdev_xmit_recursion(void)
{
	return softnet.xmit_recursion;
}

int netdev_loopback_deliver(net_namespace *, sock *, skbuff *skb)
{
	skb_reset_mac_header(skb);
	(void)skb_pull(skb, u32(skb_network_offset(skb)));
	skb->pkt_type = SKB_PKT_LOOPBACK;
	if (skb->ip_summed == SKB_CSUM_NONE)
		skb->ip_summed = SKB_CSUM_UNNECESSARY;
	(void)skb_dst_force(skb);
	(void)netif_rx(skb);
	return 0;
}

/* Receive. */

int __netif_rx(skbuff *skb)
{
	softnet_prepare();
	/* A local receiver may keep it: a sender's zero-copy memory is copied first. */
	if (unlikely(skb_zerocopy_orphan(skb, GFP_ATOMIC))) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
		return NET_RX_DROP;
	}
	unsigned long flags = arch_local_irq_save();
	if (skb_queue_len(&softnet.input_pkt_queue) >= u32(netdev_max_backlog)) {
		softnet.dropped++;
		arch_local_irq_restore(flags);
		netdev_core_stats_inc(skb->dev, CORE_RX_DROPPED);
		sk_skb_reason_drop(nullptr, skb, DROP_CPU_BACKLOG);
		return NET_RX_DROP;
	}
	__skb_queue_tail(&softnet.input_pkt_queue, skb);
	softirq_raise_irqs_off(NET_RX_SOFTIRQ);
	arch_local_irq_restore(flags);
	return NET_RX_SUCCESS;
}

int netif_rx(skbuff *skb)
{
	local_bh_disable();
	int rc = __netif_rx(skb);
	local_bh_enable();
	return rc;
}

int netif_receive_skb(skbuff *skb)
{
	if (unlikely(skb_zerocopy_orphan(skb, GFP_ATOMIC))) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
		return NET_RX_DROP;
	}
	rcu_read_lock();
	int rc = receive_one(skb);
	rcu_read_unlock();
	return rc;
}

u32 netdev_backlog_len(void)
{
	softnet_prepare();
	return skb_queue_len(&softnet.input_pkt_queue);
}

/* Receive handlers and offloads. */

void dev_add_pack(packet_type_handler *pt)
{
	spin_lock_bh(&ptype_lock);
	list_add_tail_rcu_bh(&pt->list, ptype_head(pt));
	spin_unlock_bh(&ptype_lock);
}

void packet_type_remove(packet_type_handler *pt)
{
	spin_lock_bh(&ptype_lock);
	list_head *head = ptype_head(pt);
	for (list_head *p = head->next; p != head; p = p->next) {
		if (p == &pt->list) {
			list_del_rcu_bh(&pt->list);
			spin_unlock_bh(&ptype_lock);
			return;
		}
	}
	spin_unlock_bh(&ptype_lock);
	_printk(KERN_WARNING "net: removing a receive handler that is not registered\n");
}

void dev_remove_pack(packet_type_handler *pt)
{
	packet_type_remove(pt);
	synchronize_net();
}

void dev_add_offload(packet_offload *po)
{
	spin_lock_bh(&offload_lock);
	list_head *at = &offload_base;
	for (list_head *p = offload_base.next; p != &offload_base; p = p->next) {
		if (po->priority < list_entry(p, packet_offload, list)->priority) {
			at = p;
			break;
		}
	}
	list_add_tail_rcu_bh(&po->list, at);
	spin_unlock_bh(&offload_lock);
}

void dev_remove_offload(packet_offload *po)
{
	spin_lock_bh(&offload_lock);
	list_del_rcu_bh(&po->list);
	spin_unlock_bh(&offload_lock);
	synchronize_net();
}

packet_offload *gro_find_receive_by_type(be16 type)
{
	for (list_head *p = rcu_dereference(offload_base.next); p != &offload_base;
	     p = rcu_dereference(p->next)) {
		auto *po = list_entry(p, packet_offload, list);
		if (po->type == type && po->gro_receive)
			return po;
	}
	return nullptr;
}

packet_offload *gro_find_complete_by_type(be16 type)
{
	for (list_head *p = rcu_dereference(offload_base.next); p != &offload_base;
	     p = rcu_dereference(p->next)) {
		auto *po = list_entry(p, packet_offload, list);
		if (po->type == type && po->gro_complete)
			return po;
	}
	return nullptr;
}

void synchronize_net(void)
{
	synchronize_rcu();
}

void net_dev_paths_init(void)
{
	softnet_prepare();
	softirq_register(NET_TX_SOFTIRQ, net_tx_action);
	softirq_register(NET_RX_SOFTIRQ, net_rx_action);
}

} // extern "C"
