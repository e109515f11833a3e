/*
 * The built-in queueing disciplines (norva/qdisc.h): "pfifo_fast" with
 * its three rings of packet slots, "noqueue", "noop" and its static
 * instance; the creation and release of instances; the run loop that
 * drains a discipline into its driver with requeueing and bulk dequeue;
 * and their attachment to a device's queues: activation and deactivation,
 * grafting, queue-length and queue-count changes, teardown, the transmit
 * watchdog, the carrier entry points and the device's global transmit lock.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net_utils.h>
#include <norva/netlink.h>
#include <norva/printk.h>
#include <norva/qdisc.h>
#include <norva/rtnetlink.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timer.h>

namespace
{

skbuff *noop_dequeue(qdisc *)
{
	return nullptr;
}

// Drops the packet without freeing it: it goes on the caller's to_free list, and the caller frees
// that list. The drop is counted on the packet's device, so skb->dev must be set.
int noop_enqueue(skbuff *skb, qdisc *, skbuff **to_free)
{
	netdev_core_stats_inc(skb->dev, CORE_TX_DROPPED);
	skb->next = *to_free;
	*to_free = skb;
	return NET_XMIT_CN;
}

int noqueue_init(qdisc *q, const void *, netlink_extack_record *)
{
	/* The core transmits this queue's packets straight to the driver. */
	q->enqueue = nullptr;
	// A null enqueue marks such a discipline; deactivate_one tests it. qdisc_new has copied
	// noop_enqueue from the operations before init runs, so init must clear it.
	return 0;
}

/* Statistics of a discipline: its per-CPU records or its own. */
gen_stats_queue *qstats_of(qdisc *q)
{
	// qdisc_new allocates both records or neither, so one null test per kind settles which is in
	// use.
	return q->cpu_qstats ? q->cpu_qstats : &q->qstats;
}

gen_stats_basic *bstats_of(qdisc *q)
{
	return q->cpu_bstats ? q->cpu_bstats : &q->bstats;
}

// q.qlen is kept just for disciplines without separate records; qdisc_has_work relies on it for
// those that run under the root lock.
void account_in(qdisc *q, skbuff *skb)
{
	gen_stats_queue *s = qstats_of(q);
	s->backlog += qdisc_pkt_len(skb);
	s->qlen++;
	if (!q->cpu_qstats)
		q->q.qlen++;
}

// The mirror of account_in. A packet put back after a dequeue has to be accounted in again, or the
// counters run below zero.
void account_out(qdisc *q, skbuff *skb)
{
	gen_stats_queue *s = qstats_of(q);
	s->backlog -= qdisc_pkt_len(skb);
	s->qlen--;
	if (!q->cpu_qstats)
		q->q.qlen--;
}

/* pfifo_fast's rings. */

skb_ring *pfifo_bands(qdisc *q)
{
	return static_cast<skb_ring *>(qdisc_priv(q));
}

// A slot in use is non-null, so the ring needs no count: it is full when the slot at the producer
// still holds a packet. A ring of size 0 refuses each packet.
bool ring_produce(skb_ring *r, skbuff *skb)
{
	if (!r->size || r->queue[r->producer])
		return false;
	r->queue[r->producer] = skb;
	if (++r->producer >= r->size)
		r->producer = 0;
	return true;
}

bool ring_empty(const skb_ring *r)
{
	return !r->size || !r->queue[r->consumer_head];
}

/* Takes the head slot; consumed slots are released in batches, so the producer sees them
 * occupied until then. */
skbuff *ring_consume(skb_ring *r)
{
	// A ring resized to 0 has no slot to look at.
	if (!r->size)
		return nullptr;
	skbuff *skb = r->queue[r->consumer_head];
	if (!skb)
		return nullptr;
	int head = r->consumer_head + 1;
	// With 64 slots and a batch of 16, the first 15 takes clear nothing and the 16th clears slots
	// 0 to 15. Reaching the end releases the rest too, so the head does not meet its own used
	// slots after wrapping to 0.
	if (head - r->consumer_tail >= r->batch || head >= r->size) {
		for (int i = r->consumer_tail; i < head; i++)
			r->queue[i] = nullptr;
		r->consumer_tail = head;
	}
	if (head >= r->size)
		head = r->consumer_tail = 0;
	r->consumer_head = head;
	return skb;
}

// Unreleased slots look full to the producer, up to 15 of them with a batch of 16. Rings below 32
// slots would lose too much room that way, so they release each slot at once.
int ring_batch(int size)
{
	return size >= 32 ? 16 : 1;
}

int pfifo_fast_enqueue(skbuff *skb, qdisc *q, skbuff **to_free)
{
	// The low four bits of the priority pick the band: 6 goes to band 0, 0 to band 1, 1 to band 2,
	// and 22 counts as 6.
	skb_ring *r = &pfifo_bands(q)[pfifo_fast_band_map[skb->priority & 15]];
	preempt_disable();
	bool stored = ring_produce(r, skb);
	preempt_enable();
	if (!stored) {
		// The reason stays in the packet's control block for qdisc_free_dropped, which reads it
		// when the caller frees the list.
		qdisc_cb(skb)->drop_reason = QDISC_DROP_OVERLIMIT;
		skb->next = *to_free;
		*to_free = skb;
		qstats_of(q)->drops++;
		return NET_XMIT_DROP;
	}
	account_in(q, skb);
	return NET_XMIT_SUCCESS;
}

// Strict priority: band 1 is looked at when band 0 is empty, band 2 when both are. A dequeued
// packet is counted as sent and accounted out here, so callers that put it back must account it
// in.
skbuff *pfifo_fast_dequeue(qdisc *q)
{
	constexpr unsigned long non_empty =
	    (1ul << QDISC_STATE_MISSED) | (1ul << QDISC_STATE_DRAINING);
	for (int pass = 0; pass < 2; pass++) {
		skbuff *skb = nullptr;
		for (unsigned band = 0; band < PFIFO_FAST_BANDS && !skb; band++) {
			skb_ring *r = &pfifo_bands(q)[band];
			if (!ring_empty(r))
				skb = ring_consume(r);
		}
		if (skb) {
			gen_stats_basic *b = bstats_of(q);
			// The sequence count lets a reader of the statistics notice that bytes and packets
			// changed under it and try again.
			seqcount_write_begin(&b->seq);
			b->bytes += qdisc_pkt_len(skb);
			b->packets += qdisc_cb(skb)->pkt_segs;
			seqcount_write_end(&b->seq);
			account_out(q, skb);
			return skb;
		}
		if (pass || !(q->state & non_empty))
			break;
		// A flag means that more may have arrived, so the bands are searched once more. It is
		// cleared before that second look: a sender setting it afterwards leaves it set, and
		// netdev_qdisc_run_end schedules another run.
		__atomic_fetch_and(&q->state, ~non_empty, __ATOMIC_ACQ_REL);
	}
	return nullptr;
}

// Looks in the same band order as the dequeue but leaves the packet, the ring and the counters as
// they are.
skbuff *pfifo_fast_peek(qdisc *q)
{
	for (unsigned band = 0; band < PFIFO_FAST_BANDS; band++) {
		skb_ring *r = &pfifo_bands(q)[band];
		if (!ring_empty(r))
			return r->queue[r->consumer_head];
	}
	return nullptr;
}

int pfifo_fast_init(qdisc *q, const void *, netlink_extack_record *)
{
	u32 len = qdisc_dev(q)->tx_queue_len;
	// The ring length is the device's queue length at creation; 0 is refused here, though a later
	// resize to 0 is accepted.
	if (!len)
		return -EINVAL;
	if (len > PFIFO_FAST_MAX_RING)
		return -ENOMEM;
	for (unsigned band = 0; band < PFIFO_FAST_BANDS; band++) {
		skb_ring *r = &pfifo_bands(q)[band];
		r->queue = static_cast<skbuff **>(
		    kvmalloc(len * sizeof(skbuff *), GFP_KERNEL | __GFP_ZERO));
		// Bands already allocated stay for destroy, which qdisc_create_default reaches through
		// qdisc_release when init fails.
		if (!r->queue)
			return -ENOMEM;
		r->size = int(len);
		r->batch = ring_batch(r->size);
		r->producer = r->consumer_head = r->consumer_tail = 0;
	}
	q->flags |= QDISC_F_CAN_BYPASS;
	return 0;
}

void pfifo_fast_reset(qdisc *q)
{
	for (unsigned band = 0; band < PFIFO_FAST_BANDS; band++) {
		skb_ring *r = &pfifo_bands(q)[band];
		// A failed init leaves later bands without a ring, and reset runs on those too.
		if (!r->queue)
			continue;
		while (skbuff *skb = ring_consume(r))
			rtnl_defer_free_skbs(skb, skb);
	}
	// The loop above takes packets without account_out, so the counters are set to zero in one go.
	if (q->cpu_qstats) {
		q->cpu_qstats->qlen = 0;
		q->cpu_qstats->backlog = 0;
	}
}

// Frees the slot arrays, not packets in them, so reset has to run first, as qdisc_release does
// through qdisc_purge.
void pfifo_fast_destroy(qdisc *q)
{
	for (unsigned band = 0; band < PFIFO_FAST_BANDS; band++) {
		kvfree(pfifo_bands(q)[band].queue);
		pfifo_bands(q)[band].queue = nullptr;
	}
}

// Moves the packets to rings of n slots. The rings carry no lock here, so senders must be kept
// away: netdev_qdisc_set_txq_len deactivates a running device first.
int pfifo_fast_resize(qdisc *q, u32 n)
{
	if (n > PFIFO_FAST_MAX_RING)
		return -ENOMEM;
	skbuff **fresh[PFIFO_FAST_BANDS] = {};
	// All arrays are allocated before any ring is touched, so a failure leaves the discipline as
	// it was.
	for (unsigned band = 0; band < PFIFO_FAST_BANDS; band++) {
		// With n = 0 one slot is still allocated, to tell a zero length from a failed allocation;
		// size 0 then makes the ring refuse packets.
		fresh[band] = static_cast<skbuff **>(
		    kvmalloc(size_t(n ? n : 1) * sizeof(skbuff *), GFP_KERNEL | __GFP_ZERO));
		if (!fresh[band]) {
			for (unsigned i = 0; i < band; i++)
				kvfree(fresh[i]);
			return -ENOMEM;
		}
	}
	for (unsigned band = 0; band < PFIFO_FAST_BANDS; band++) {
		skb_ring *r = &pfifo_bands(q)[band];
		local_bh_disable();
		preempt_disable();
		u32 stored = 0;
		while (skbuff *skb = ring_consume(r)) {
			// With n = 2 and packets A, B, C in the ring, A and B move over and C is dropped.
			if (stored < n) {
				fresh[band][stored++] = skb;
				continue;
			}
			/* The oldest packets stay; the rest are dropped. */
			account_out(q, skb);
			sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		}
		skbuff **old = r->queue;
		r->queue = fresh[band];
		r->size = int(n);
		r->batch = ring_batch(r->size);
		// A full ring has its producer wrapped to slot 0, which holds a packet and so refuses
		// more. With n = 4 and two packets moved, the producer is 2.
		r->producer = stored == n ? 0 : int(stored);
		r->consumer_head = r->consumer_tail = 0;
		// The old array takes the new one's place in the list, and the last loop frees it.
		fresh[band] = old;
		preempt_enable();
		local_bh_enable();
	}
	for (unsigned band = 0; band < PFIFO_FAST_BANDS; band++)
		kvfree(fresh[band]);
	return 0;
}

// Appends one netlink attribute of 24 bytes: length and type in the first 4, the band count in the
// next 4, the 16-entry priority map in the rest. With too little room it writes nothing and
// returns -1.
int pfifo_fast_dump(qdisc *q, skbuff *skb)
{
	(void)q;
	constexpr u32 payload = 4 + 16;
	constexpr u32 total = 4 + payload;
	if (skb_tailroom(skb) < total)
		return -1;
	u8 *at = static_cast<u8 *>(skb_put(skb, total));
	u16 len = u16(total), type = 2;
	u32 bands = PFIFO_FAST_BANDS;
	memcpy(at, &len, 2);
	memcpy(at + 2, &type, 2);
	memcpy(at + 4, &bands, 4);
	memcpy(at + 8, pfifo_fast_band_map, 16);
	return int(skb->len);
}

/* Run-loop helpers. */

void settle_missed(qdisc *q, const netdev_tx_queue *txq)
{
	// Called when a stopped or frozen queue holds packets back. MISSED left set would make
	// netdev_qdisc_run_end reschedule over and over, so it becomes DRAINING. It is cleared before
	// the queue is looked at again: if the queue has opened by then, MISSED returns and the run is
	// repeated.
	__atomic_fetch_and(&q->state, ~(1ul << QDISC_STATE_MISSED), __ATOMIC_ACQ_REL);
	if (!netif_xmit_frozen_or_stopped(txq))
		__atomic_fetch_or(&q->state, 1ul << QDISC_STATE_MISSED, __ATOMIC_ACQ_REL);
	else
		__atomic_fetch_or(&q->state, 1ul << QDISC_STATE_DRAINING, __ATOMIC_ACQ_REL);
}

// Guards gso_skb and skb_bad_txq. Disciplines without QDISC_F_NOLOCK run with the root lock
// already held, so taking it here again would deadlock.
void list_lock(qdisc *q) NO_THREAD_SAFETY_ANALYSIS
{
	if (q->flags & QDISC_F_NOLOCK)
		spin_lock(&q->root_lock);
}

void list_unlock(qdisc *q) NO_THREAD_SAFETY_ANALYSIS
{
	if (q->flags & QDISC_F_NOLOCK)
		spin_unlock(&q->root_lock);
}

/* The first packet of a list when its queue is not frozen or stopped, unlinked and accounted
 * out; else none, with the missed state settled. */
skbuff *take_from_list(qdisc *q, skbuff_queue *list)
{
	// The caller holds the list's lock through list_lock.
	skbuff *skb = skb_peek(list);
	if (!skb)
		return nullptr;
	net_device *dev = qdisc_dev(q);
	netdev_tx_queue *txq = netdev_get_tx_queue(dev, qdisc_txq_index(q, skb));
	if (netif_xmit_frozen_or_stopped(txq)) {
		settle_missed(q, txq);
		return nullptr;
	}
	__skb_unlink(skb, list);
	account_out(q, skb);
	return skb;
}

// Chains more packets behind skb for one driver call; they must all go to the same transmit queue.
// The count includes the first packet.
void bulk_gather(qdisc *q, skbuff *skb, int quota, int *packets)
{
	net_device *dev = qdisc_dev(q);
	skbuff *last = skb;
	int count = 1;
	if (q->flags & QDISC_F_ONETXQUEUE) {
		netdev_tx_queue *own = q->dev_queue;
		// What the byte limit still allows after the first packet. With limit 3000, 1000 in flight
		// and a first packet of 1000, 1000 are left; two packets of 600 follow, the second taking
		// the budget to -200, which ends the loop.
		long budget = long(own->bql_limit) - long(own->bql_inflight) - long(skb->len);
		u16 index = u16(own - dev->tx);
		while (budget > 0 && count < quota) {
			skbuff *n = q->dequeue(q);
			if (!n)
				break;
			n->queue_mapping = index;
			budget -= n->len;
			last->next = n;
			last = n;
			count++;
		}
	} else {
		// Takes up to 8 more, so a batch here has at most 9 packets.
		for (int i = 0; i < 8; i++) {
			skbuff *n = q->dequeue(q);
			if (!n)
				break;
			if (qdisc_txq_index(q, n) != last->queue_mapping) {
				/* Another queue's packet waits apart and goes before anything new.
				 */
				list_lock(q);
				__skb_queue_tail(&q->skb_bad_txq, n);
				// The dequeue has accounted this packet out, but it is still held by the
				// discipline.
				account_in(q, n);
				list_unlock(q);
				break;
			}
			last->next = n;
			last = n;
			count++;
		}
	}
	last->next = nullptr;
	*packets = count;
}

// Picks the next packets in a fixed order that keeps them in sequence: requeued ones, then the one
// set aside for another queue, then new ones. Null means there is nothing to send now, either
// because nothing waits or because the target queue is stopped.
skbuff *take_packets(qdisc *q, bool *validate, int quota, int *packets)
{
	*packets = 1;
	if (!skb_queue_empty(&q->gso_skb)) {
		list_lock(q);
		skbuff *skb =
		    skb_queue_empty(&q->gso_skb) ? nullptr : take_from_list(q, &q->gso_skb);
		bool was_empty = skb_queue_empty(&q->gso_skb) && !skb;
		list_unlock(q);
		// When packets are still on the list but their queue is stopped, skb is null and the run
		// ends here; going on would let newer packets overtake them.
		if (!was_empty) {
			/* A requeued packet goes alone and without validation. */
			*validate = false;
			if (skb)
				skb->next = nullptr;
			return skb;
		}
	}
	*validate = true;
	// With a single transmit queue its state is known beforehand, so packets stay in the
	// discipline. Otherwise the queue is known after the dequeue, and qdisc_xmit_direct does the
	// check.
	if ((q->flags & QDISC_F_ONETXQUEUE) && netif_xmit_frozen_or_stopped(q->dev_queue)) {
		settle_missed(q, q->dev_queue);
		return nullptr;
	}
	skbuff *skb = nullptr;
	if (!skb_queue_empty(&q->skb_bad_txq)) {
		list_lock(q);
		skb = take_from_list(q, &q->skb_bad_txq);
		list_unlock(q);
		// The packet set aside still waits for its queue, and nothing new may pass it.
		if (!skb)
			return nullptr;
	} else {
		skb = q->dequeue(q);
		if (!skb)
			return nullptr;
	}
	(void)qdisc_txq_index(q, skb);
	// The call above has settled skb->queue_mapping, which bulk_gather compares with later packets
	// and qdisc_run_queue uses to find the queue.
	bulk_gather(q, skb, quota, packets);
	return skb;
}

// Puts back what the driver did not take, in front of gso_skb and in the old order: A and B
// returned to a list holding D give A, B, D. Each is accounted in again, and another run is asked
// for.
void requeue(skbuff *skb, qdisc *q)
{
	skbuff_queue mine;
	__skb_queue_init(&mine);
	list_lock(q);
	while (skb) {
		skbuff *next = skb->next;
		skb->next = nullptr;
		qstats_of(q)->requeues++;
		account_in(q, skb);
		__skb_queue_tail(&mine, skb);
		skb = next;
	}
	skb_queue_splice_init(&mine, &q->gso_skb);
	list_unlock(q);
	// MISSED is enough for a lockless discipline, as netdev_qdisc_run_end schedules it on seeing
	// the flag.
	if (q->flags & QDISC_F_NOLOCK)
		__atomic_fetch_or(&q->state, 1ul << QDISC_STATE_MISSED, __ATOMIC_ACQ_REL);
	else
		netdev_qdisc_schedule(q);
}

// Runs after a grace period, when no RCU reader can still hold the pointer from qdisc_active.
void qdisc_free_rcu(rcu_callback *head)
{
	qdisc *q = record_of(head, qdisc, rcu);
	kfree(q->cpu_bstats);
	kfree(q->cpu_qstats);
	kfree(q);
}

/* Attachment helpers. */

bool builtin(const qdisc *q)
{
	// True for the static no-op instance, which is shared by all devices and neither counted nor
	// freed.
	return q->flags & QDISC_F_BUILTIN;
}

// Sets qdisc_sleeping alone; transition_one makes it active later. On failure the queue keeps what
// it had, which attach_defaults recognises by the no-op instance still being there.
void attach_one_default(net_device *dev, netdev_tx_queue *txq)
{
	const qdisc_operations *ops = default_qdisc_ops;
	if (dev->priv_flags & NETDEV_PRIV_NO_QUEUE)
		ops = &noqueue_qdisc_ops;
	else if (dev->type == ARPHRD_CAN)
		ops = &pfifo_fast_ops;
	qdisc *q = qdisc_create_default(txq, ops, TC_H_ROOT, nullptr);
	if (!q)
		return;
	if (dev->num_tx_queues <= 1)
		q->flags |= QDISC_F_ONETXQUEUE | QDISC_F_NOPARENT;
	txq->qdisc_sleeping = q;
}

void attach_defaults(net_device *dev)
{
	// Each queue gets a discipline of its own, and dev->qdisc points at the first queue's. That is
	// a second user, hence the extra reference; netdev_qdisc_teardown drops both.
	if (dev->num_tx_queues <= 1 || (dev->priv_flags & NETDEV_PRIV_NO_QUEUE)) {
		for (u32 i = 0; i < dev->num_tx_queues; i++)
			attach_one_default(dev, &dev->tx[i]);
		dev->qdisc = dev->tx[0].qdisc_sleeping;
		qdisc_hold(dev->qdisc);
	} else {
		qdisc *q = qdisc_create_default(&dev->tx[0], &mq_qdisc_ops, TC_H_ROOT, nullptr);
		if (q) {
			dev->qdisc = q;
			q->ops->attach(q);
		}
	}
	// Still the no-op instance means that the defaults could not be created, and noqueue is tried
	// instead.
	if (dev->qdisc != &qdisc_noop_instance)
		return;
	netdev_warn(dev, "default qdisc (%s) fail, fallback to %s\n", default_qdisc_ops->id,
		    noqueue_qdisc_ops.id);
	for (u32 i = 0; i < dev->num_tx_queues; i++) {
		netdev_tx_queue *txq = &dev->tx[i];
		qdisc *old = txq->qdisc_sleeping;
		// Queues that did get a discipline go back to the no-op instance before theirs is
		// released.
		txq->qdisc_active = txq->qdisc_sleeping = &qdisc_noop_instance;
		qdisc_release(old);
	}
	// Set for the length of the loop to make attach_one_default choose noqueue, which needs no
	// rings.
	dev->priv_flags |= NETDEV_PRIV_NO_QUEUE;
	for (u32 i = 0; i < dev->num_tx_queues; i++)
		attach_one_default(dev, &dev->tx[i]);
	dev->qdisc = dev->tx[0].qdisc_sleeping;
	qdisc_hold(dev->qdisc);
	dev->priv_flags ^= NETDEV_PRIV_NO_QUEUE;
}

// A lockless discipline keeps no q.qlen, so its state bits tell whether a run is due.
bool qdisc_has_work(const qdisc *q)
{
	if (q->flags & QDISC_F_NOLOCK)
		return q->state & ((1ul << QDISC_STATE_MISSED) | (1ul << QDISC_STATE_DRAINING));
	return q->q.qlen != 0;
}

// Puts the sleeping discipline to work. DEACTIVATED is cleared before the pointer is published, or
// a sender could find a discipline that netdev_qdisc_run refuses to run. The ingress queue passes
// null, as it has no transmit time and no run to schedule.
void transition_one(netdev_tx_queue *txq, bool *need_watchdog)
{
	qdisc *q = txq->qdisc_sleeping;
	if (!builtin(q))
		__atomic_fetch_and(&q->state, ~(1ul << QDISC_STATE_DEACTIVATED), __ATOMIC_ACQ_REL);
	rcu_assign_pointer(txq->qdisc_active, q);
	if (need_watchdog) {
		txq->trans_start = jiffies;
		*need_watchdog = true;
		// Packets kept from before the deactivation have no new arrival to start them, so a run is
		// scheduled.
		if (qdisc_has_work(q))
			netif_schedule_queue(txq);
	}
}

// Sends new packets to the no-op instance; qdisc_sleeping keeps the discipline for reactivation.
// True asks the caller to wait for senders that still hold the old pointer, which noqueue with its
// null enqueue does not need.
bool deactivate_one(netdev_tx_queue *txq)
{
	qdisc *q = txq->qdisc_active;
	if (!q)
		return false;
	bool sync = q->enqueue != nullptr;
	if (!builtin(q))
		__atomic_fetch_or(&q->state, 1ul << QDISC_STATE_DEACTIVATED, __ATOMIC_ACQ_REL);
	rcu_assign_pointer(txq->qdisc_active, &qdisc_noop_instance);
	return sync;
}

// The queues must already point at the no-op instance. If the timer has fired and waits for the
// lock, timer_delete finds nothing pending; the handler then sees the no-op queues, does not rearm
// and drops the device reference itself. Otherwise it is dropped here.
void watchdog_stop(net_device *dev)
{
	local_bh_disable();
	netif_tx_lock(dev);
	if (timer_delete(&dev->watchdog_timer) && dev->watchdog_ref) {
		dev->watchdog_ref = 0;
		dev_put(dev);
	}
	netif_tx_unlock(dev);
	local_bh_enable();
}

void reset_one(netdev_tx_queue *txq)
{
	qdisc *q = txq->qdisc_sleeping;
	if (!q)
		return;
	local_bh_disable();
	qdisc_purge(q);
	// Nothing is left to run after the purge, so the flags asking for a run go as well.
	if (q->flags & QDISC_F_NOLOCK)
		__atomic_fetch_and(&q->state,
				   ~((1ul << QDISC_STATE_MISSED) | (1ul << QDISC_STATE_DRAINING)),
				   __ATOMIC_ACQ_REL);
	local_bh_enable();
}

bool some_queue_busy(net_device *dev)
{
	for (u32 i = 0; i < dev->num_tx_queues; i++) {
		qdisc *q = dev->tx[i].qdisc_sleeping;
		bool running = !(q->flags & QDISC_F_NOLOCK) && q->running;
		if (running || (q->state & (1ul << QDISC_STATE_SCHED)))
			return true;
	}
	return false;
}

bool tx_is_noop(const net_device *dev)
{
	for (u32 i = 0; i < dev->num_tx_queues; i++)
		if (dev->tx[i].qdisc_active != &qdisc_noop_instance)
			return false;
	return true;
}

// Taking each transmit lock waits for a driver call in progress. The lock is then released and the
// flag alone keeps senders out: qdisc_xmit_direct tests it under the same lock, unless the device
// is lltx. Callers hold tx_global_lock, because one bit cannot count two freezers.
void freeze_queues(net_device *dev)
{
	for (u32 i = 0; i < dev->num_tx_queues; i++) {
		netdev_tx_queue *txq = &dev->tx[i];
		spin_lock(&txq->xmit_lock);
		__atomic_fetch_or(&txq->state, 1ul << TXQ_STATE_FROZEN, __ATOMIC_ACQ_REL);
		spin_unlock(&txq->xmit_lock);
	}
}

void thaw_queues(net_device *dev)
{
	for (u32 i = 0; i < dev->num_tx_queues; i++) {
		netdev_tx_queue *txq = &dev->tx[i];
		__atomic_fetch_and(&txq->state, ~(1ul << TXQ_STATE_FROZEN), __ATOMIC_ACQ_REL);
		// Runs that met the frozen queue gave up, so each queue is scheduled again.
		netif_schedule_queue(txq);
	}
}

} // namespace

extern "C" {

// Indexed by the low four bits of a packet's priority; band 0 is sent first. The dump copies it as
// 16 bytes.
constinit const u8 pfifo_fast_band_map[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

constinit const qdisc_operations noop_qdisc_ops = {
    .id = "noop",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

constinit const qdisc_operations noqueue_qdisc_ops = {
    .id = "noqueue",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
    .init = noqueue_init,
};

// The static flags are copied to each instance: NOLOCK makes the run loop work without the root
// lock, and CPUSTATS makes qdisc_new allocate the separate statistics records.
constinit const qdisc_operations pfifo_fast_ops = {
    .id = "pfifo_fast",
    .priv_size = int(PFIFO_FAST_BANDS * sizeof(skb_ring)),
    .static_flags = QDISC_F_NOLOCK | QDISC_F_CPUSTATS,
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .peek = pfifo_fast_peek,
    .init = pfifo_fast_init,
    .reset = pfifo_fast_reset,
    .destroy = pfifo_fast_destroy,
    .change_tx_queue_len = pfifo_fast_resize,
    .dump = pfifo_fast_dump,
};

// For devices that are neither queueless nor CAN; attach_one_default reads it at each attachment.
constinit const qdisc_operations *default_qdisc_ops = &pfifo_fast_ops;

// Gives the static instance a queue to point at. Its dev is null, which qdisc_release checks
// before it drops a device reference.
constinit netdev_tx_queue qdisc_noop_txq = {
    .dev = nullptr,
    .qdisc_active = &qdisc_noop_instance,
    .qdisc_sleeping = &qdisc_noop_instance,
    .trans_timeout = 0,
    .bql_inflight = 0,
    .bql_limit = 0,
    .xmit_lock = {},
    .xmit_lock_owner = -1,
    .trans_start = 0,
    .state = 0,
    .index = 0,
};

/* The static no-op instance; its packet lists point at themselves once prepared. */
qdisc qdisc_noop_instance;

void qdisc_builtin_prepare(void)
{
	qdisc *q = &qdisc_noop_instance;
	// Runs for each device being set up; a set ops shows that the work is done, so lists already
	// in use are not emptied.
	if (q->ops)
		return;
	q->enqueue = noop_enqueue;
	q->dequeue = noop_dequeue;
	q->flags = QDISC_F_BUILTIN;
	q->ops = &noop_qdisc_ops;
	q->dev_queue = &qdisc_noop_txq;
	refcount_set(&q->refcnt, 1);
	skb_queue_init(&q->gso_skb);
	skb_queue_init(&q->skb_bad_txq);
	INIT_LIST_HEAD(&q->hash_link);
}

// Returns an instance with one reference, or an error pointer, not null. It also holds the queue's
// device until qdisc_release; the failure paths return before that reference is taken.
qdisc *qdisc_new(netdev_tx_queue *txq, const qdisc_operations *ops, netlink_extack_record *ack)
{
	if (!txq) {
		netlink_extack_set_message(ack, "No device queue given");
		return error_ptr<qdisc>(-EINVAL);
	}
	// The private area starts at the next multiple of 8: a structure of 300 bytes would put it at
	// 304.
	size_t size = ((sizeof(qdisc) + 7) & ~size_t(7)) + size_t(ops->priv_size);
	auto *q = static_cast<qdisc *>(kzalloc(size, GFP_KERNEL));
	if (!q)
		return error_ptr<qdisc>(-ENOBUFS);
	skb_queue_init(&q->gso_skb);
	skb_queue_init(&q->skb_bad_txq);
	INIT_LIST_HEAD(&q->hash_link);
	if (ops->static_flags & QDISC_F_CPUSTATS) {
		q->cpu_bstats =
		    static_cast<gen_stats_basic *>(kzalloc(sizeof(gen_stats_basic), GFP_KERNEL));
		q->cpu_qstats =
		    static_cast<gen_stats_queue *>(kzalloc(sizeof(gen_stats_queue), GFP_KERNEL));
		if (!q->cpu_bstats || !q->cpu_qstats) {
			kfree(q->cpu_bstats);
			kfree(q->cpu_qstats);
			kfree(q);
			return error_ptr<qdisc>(-ENOBUFS);
		}
	}
	q->ops = ops;
	q->flags = ops->static_flags;
	q->enqueue = ops->enqueue;
	q->dequeue = ops->dequeue;
	q->dev_queue = txq;
	q->owner = ops->owner;
	if (txq->dev)
		dev_hold(txq->dev);
	refcount_set(&q->refcnt, 1);
	return q;
}

// Turns each failure into null, unlike qdisc_new. When init fails the instance goes through
// qdisc_release, so a discipline's reset and destroy must cope with a half-finished init.
qdisc *qdisc_create_default(netdev_tx_queue *txq, const qdisc_operations *ops, u32 parent,
			    netlink_extack_record *ack)
{
	qdisc *q = qdisc_new(txq, ops, ack);
	if (is_error_ptr(q))
		return nullptr;
	q->parent = parent;
	if (ops->init && ops->init(q, nullptr, ack)) {
		qdisc_release(q);
		return nullptr;
	}
	return q;
}

void qdisc_hold(qdisc *q)
{
	if (q && !builtin(q))
		refcount_inc(&q->refcnt);
}

// Null and the static instance are ignored. The last reference purges the packets before destroy
// frees what holds them, and the memory follows after a grace period, since senders may still read
// the instance through qdisc_active.
void qdisc_release(qdisc *q)
{
	if (!q || builtin(q))
		return;
	if (!refcount_dec_and_test(&q->refcnt))
		return;
	gen_rate_estimator_kill(&q->rate_estimator);
	qdisc_purge(q);
	if (q->ops->destroy)
		q->ops->destroy(q);
	if (q->dev_queue->dev)
		dev_put(q->dev_queue->dev);
	call_rcu(&q->rcu, qdisc_free_rcu);
}

// Empties the discipline's own store and the two lists the run loop keeps beside it. The purge
// does not account each packet out, so the counters are reset at the end.
void qdisc_purge(qdisc *q)
{
	if (q->ops->reset)
		q->ops->reset(q);
	skb_queue_purge_reason(&q->gso_skb, DROP_QUEUE_PURGE);
	skb_queue_purge_reason(&q->skb_bad_txq, DROP_QUEUE_PURGE);
	q->q.qlen = 0;
	q->qstats.qlen = 0;
	q->qstats.backlog = 0;
}

void qdisc_free_dropped(skbuff *list)
{
	while (list) {
		skbuff *next = list->next;
		list->next = nullptr;
		// Read before the packet is freed, since it lies within the packet. A reason with 3 in its
		// upper 16 bits, such as 0x30001, is replaced by the general one; others pass unchanged.
		u32 reason = qdisc_cb(list)->drop_reason;
		if (reason >> 16 == 3)
			reason = DROP_QDISC_DROP;
		sk_skb_reason_drop(nullptr, list, reason);
		list = next;
	}
}

// Settles which transmit queue a packet uses and writes it back to queue_mapping. A mapping of 7
// on a device with 4 real queues becomes 0, with a rate-limited warning.
u32 qdisc_txq_index(qdisc *q, skbuff *skb)
{
	net_device *dev = qdisc_dev(q);
	u32 index;
	if (q->flags & QDISC_F_ONETXQUEUE) {
		index = u32(q->dev_queue - dev->tx);
	} else if (skb->queue_mapping < dev->real_num_tx_queues) {
		index = skb->queue_mapping;
	} else {
		if (net_ratelimit())
			_printk(KERN_WARNING
				"%s selects TX queue %d, but real number of TX queues is %d\n",
				dev->name, skb->queue_mapping, dev->real_num_tx_queues);
		index = 0;
	}
	if (index != skb->queue_mapping)
		skb->queue_mapping = u16(index);
	return index;
}

// Sends one batch. A root lock passed in must be held, and it is held again on return, but it is
// free during validation and the driver call. True lets the caller go on; false means that the
// rest was requeued and the run should stop.
bool qdisc_xmit_direct(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq,
		       spinlock *root_lock, bool validate) NO_THREAD_SAFETY_ANALYSIS
{
	if (root_lock)
		spin_unlock(root_lock);
	if (validate) {
		bool again = false;
		skb = netdev_validate_xmit_list(skb, dev, &again);
		// Validation used up the whole batch, which leaves nothing to send and is no reason to
		// stop the run.
		if (!skb) {
			if (root_lock)
				spin_lock(root_lock);
			return true;
		}
	}
	// An lltx driver does its own locking.
	if (!dev->lltx) {
		spin_lock(&txq->xmit_lock);
		txq->xmit_lock_owner = 0;
	}
	// Counts as refused until the driver says otherwise, so a stopped queue leads to the requeue
	// below.
	int ret = NETDEV_TX_BUSY;
	if (!netif_xmit_frozen_or_stopped(txq))
		skb = netdev_xmit_list(skb, dev, txq, &ret);
	else
		settle_missed(q, txq);
	if (!dev->lltx) {
		txq->xmit_lock_owner = -1;
		spin_unlock(&txq->xmit_lock);
	}
	if (root_lock)
		spin_lock(root_lock);
	// Both are needed: netdev_xmit_list returns the packets it did not send, and these are
	// requeued even after a good code.
	if (dev_xmit_complete(ret) && !skb)
		return true;
	if (ret != NETDEV_TX_BUSY && !dev_xmit_complete(ret) && net_ratelimit())
		_printk(KERN_WARNING "BUG %s code %d qlen %d\n", dev->name, ret, qdisc_qlen(q));
	requeue(skb, q);
	return false;
}

// Sends until the discipline is empty, the driver refuses or the quota is used up. With a weight
// of 64 and batches of 9, seven batches leave 1 and the eighth takes it to -8, so a run can exceed
// the weight by part of a batch.
void qdisc_run_queue(qdisc *q)
{
	int quota = dev_tx_weight;
	for (;;) {
		bool validate = true;
		int packets = 0;
		skbuff *skb = take_packets(q, &validate, quota, &packets);
		if (!skb)
			return;
		spinlock *root_lock = (q->flags & QDISC_F_NOLOCK) ? nullptr : &q->root_lock;
		net_device *dev = qdisc_dev(q);
		netdev_tx_queue *txq = netdev_get_tx_queue(dev, skb->queue_mapping);
		if (!qdisc_xmit_direct(skb, q, dev, txq, root_lock, validate))
			return;
		quota -= packets;
		if (quota <= 0) {
			// Work may remain, so another run is asked for: a lockless discipline by the flag that
			// netdev_qdisc_run_end checks, the others directly.
			if (q->flags & QDISC_F_NOLOCK)
				__atomic_fetch_or(&q->state, 1ul << QDISC_STATE_MISSED,
						  __ATOMIC_ACQ_REL);
			else
				netdev_qdisc_schedule(q);
			return;
		}
	}
}

// Lets one context at a time run the discipline. One that comes second to a lockless discipline
// leaves MISSED behind, so the running one schedules another pass for its packet.
bool netdev_qdisc_run_begin(qdisc *q)
{
	if (q->running) {
		if (q->flags & QDISC_F_NOLOCK)
			__atomic_fetch_or(&q->state, 1ul << QDISC_STATE_MISSED, __ATOMIC_ACQ_REL);
		return false;
	}
	q->running = 1;
	return true;
}

skbuff *netdev_qdisc_run_end(qdisc *q)
{
	// Cleared before MISSED is read: a context turned away until now has set the flag, and it is
	// seen below.
	q->running = 0;
	if (q->flags & QDISC_F_NOLOCK) {
		if (q->state & (1ul << QDISC_STATE_MISSED))
			netdev_qdisc_schedule(q);
		return nullptr;
	}
	if (!(q->flags & QDISC_F_DEQUEUE_DROPS))
		return nullptr;
	// Packets dropped inside dequeue are collected here; the caller owns the list and frees it.
	skbuff *list = q->to_free;
	q->to_free = nullptr;
	return list;
}

void netdev_qdisc_run(qdisc *q)
{
	if (!netdev_qdisc_run_begin(q))
		return;
	/* A deactivated discipline is not run; its packets wait or are purged. */
	if (!(q->state & (1ul << QDISC_STATE_DEACTIVATED)))
		qdisc_run_queue(q);
	qdisc_free_dropped(netdev_qdisc_run_end(q));
}

/* Attachment. */

void netdev_qdisc_setup(net_device *dev)
{
	// Must come first, as the queues below are pointed at this instance.
	qdisc_builtin_prepare();
	dev->qdisc = &qdisc_noop_instance;
	for (u32 i = 0; i < dev->num_tx_queues; i++)
		dev->tx[i].qdisc_active = dev->tx[i].qdisc_sleeping = &qdisc_noop_instance;
	if (dev->ingress_queue)
		dev->ingress_queue->qdisc_active = dev->ingress_queue->qdisc_sleeping =
		    &qdisc_noop_instance;
	timer_setup(&dev->watchdog_timer, netdev_tx_watchdog, 0);
}

// Attaches the defaults on first use and then makes the sleeping disciplines active. Without a
// carrier it stops in between: the disciplines stay attached but the queues stay inactive until a
// call with the carrier up.
void netdev_qdisc_activate(net_device *dev)
{
	if (dev->qdisc == &qdisc_noop_instance)
		attach_defaults(dev);
	if (!netif_carrier_ok(dev))
		return;
	bool need_watchdog = false;
	for (u32 i = 0; i < dev->num_tx_queues; i++)
		transition_one(&dev->tx[i], &need_watchdog);
	if (dev->ingress_queue)
		transition_one(dev->ingress_queue, nullptr);
	if (need_watchdog) {
		if (dev->tx[0].trans_start != jiffies)
			dev->tx[0].trans_start = jiffies;
		netdev_tx_watchdog_arm(dev);
	}
}

// Works through the devices, linked by close_list, in stages. All queues are switched to the no-op
// instance first, so one grace period serves the whole list. Purging comes after it, when no
// sender can still add to an old discipline. It sleeps, so no spinlock may be held.
void netdev_qdisc_deactivate_list(list_head *devices, bool reset)
{
	auto each = [devices](auto fn) {
		for (list_head *p = devices->next; p != devices; p = p->next)
			fn(list_entry(p, net_device, close_list));
	};
	bool sync = false;
	each([&sync](net_device *dev) {
		for (u32 i = 0; i < dev->num_tx_queues; i++)
			sync |= deactivate_one(&dev->tx[i]);
		if (dev->ingress_queue)
			sync |= deactivate_one(dev->ingress_queue);
		watchdog_stop(dev);
	});
	if (sync)
		synchronize_net();
	if (reset) {
		each([](net_device *dev) {
			for (u32 i = 0; i < dev->num_tx_queues; i++)
				reset_one(&dev->tx[i]);
			if (dev->ingress_queue)
				reset_one(dev->ingress_queue);
		});
	}
	each([](net_device *dev) {
		while (some_queue_busy(dev))
			(void)schedule_timeout_uninterruptible(1);
	});
}

void netdev_qdisc_deactivate(net_device *dev, bool reset)
{
	// Borrows close_list, so the device must not be on another list at the time.
	list_head single = LIST_HEAD_INIT(single);
	list_add(&dev->close_list, &single);
	netdev_qdisc_deactivate_list(&single, reset);
	list_del_init(&dev->close_list);
}

// Exchanges the sleeping discipline and hands the old one to the caller, along with its reference;
// none is taken on q. The queue drops packets until the next activation. Null attaches the no-op
// instance.
qdisc *netdev_queue_graft(netdev_tx_queue *txq, qdisc *q)
{
	local_bh_disable();
	qdisc *old = txq->qdisc_sleeping;
	txq->qdisc_sleeping = q ? q : &qdisc_noop_instance;
	rcu_assign_pointer(txq->qdisc_active, &qdisc_noop_instance);
	local_bh_enable();
	return old;
}

int netdev_qdisc_set_txq_len(net_device *dev)
{
	bool up = dev->flags & IFF_UP;
	// No reset, so waiting packets survive and the resize decides which to keep.
	if (up)
		netdev_qdisc_deactivate(dev, false);
	int ret = 0;
	for (u32 i = 0; i < dev->num_tx_queues; i++) {
		qdisc *q = dev->tx[i].qdisc_sleeping;
		if (q->ops->change_tx_queue_len)
			ret = q->ops->change_tx_queue_len(q, dev->tx_queue_len);
		// Stops at the first failure: queues before it keep the new length, and the device is
		// activated again in either case.
		if (ret)
			break;
	}
	if (up)
		netdev_qdisc_activate(dev);
	return ret;
}

void netdev_qdisc_set_real_txqs(net_device *dev, u32 count)
{
	qdisc *root = dev->qdisc;
	if (root && root->ops->change_real_num_tx)
		root->ops->change_real_num_tx(root, count);
}

void netdev_qdisc_teardown(net_device *dev)
{
	auto drop = [](netdev_tx_queue *txq) {
		qdisc *old = txq->qdisc_sleeping;
		if (!old)
			return;
		// Detached before the release, so the queue does not point at a discipline being torn
		// down.
		txq->qdisc_active = txq->qdisc_sleeping = &qdisc_noop_instance;
		qdisc_release(old);
	};
	for (u32 i = 0; i < dev->num_tx_queues; i++)
		drop(&dev->tx[i]);
	if (dev->ingress_queue)
		drop(dev->ingress_queue);
	// The device's own reference, apart from those of the queues; qdisc_release ignores it if it
	// is the no-op instance.
	qdisc_release(dev->qdisc);
	dev->qdisc = &qdisc_noop_instance;
	WARN_ON(timer_pending(&dev->watchdog_timer));
}

// Does nothing for a driver without a tx_timeout callback. A pending timer holds one device
// reference, recorded in watchdog_ref, so arming it again takes no second one.
void netdev_tx_watchdog_arm(net_device *dev)
{
	if (!dev->netdev_ops->tx_timeout)
		return;
	if (dev->watchdog_timeo <= 0)
		dev->watchdog_timeo = 5 * HZ;
	local_bh_disable();
	if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + u32(dev->watchdog_timeo))) &&
	    !dev->watchdog_ref) {
		dev_hold(dev);
		dev->watchdog_ref = 1;
	}
	local_bh_enable();
}

// Looks for a stopped queue that has not transmitted for watchdog_timeo and tells the driver of
// the first one found. It rearms itself while the device is present, running, has a carrier and an
// active discipline; otherwise it lets the timer lapse.
void netdev_tx_watchdog(timer_list *t)
{
	net_device *dev = record_of(t, net_device, watchdog_timer);
	spin_lock(&dev->tx_global_lock);
	if (!tx_is_noop(dev) && netif_device_present(dev) && netif_running(dev) &&
	    netif_carrier_ok(dev)) {
		unsigned long oldest = jiffies;
		unsigned long timeo = u32(dev->watchdog_timeo);
		u32 elapsed = 0, which = 0;
		bool timed_out = false;
		for (u32 i = 0; i < dev->num_tx_queues; i++) {
			netdev_tx_queue *txq = &dev->tx[i];
			if (!netif_xmit_stopped(txq))
				continue;
			unsigned long start = txq->trans_start;
			if (time_after(jiffies, start + timeo)) {
				elapsed = u32(jiffies - start);
				txq->trans_timeout++;
				which = i;
				timed_out = true;
				break;
			}
			// Tracks the earliest start among the stopped queues for the next expiry. At 1000 with
			// a timeout of 500, a queue stopped since 800 gives 1300, and no stopped queue gives
			// 1500, before rounding.
			if (time_after(oldest, start))
				oldest = start;
		}
		if (timed_out) {
			netdev_critical(
			    dev, "NETDEV WATCHDOG: CPU: %d: transmit queue %u timed out %u ms\n", 0,
			    which, elapsed);
			// Keeps the run loop's senders off the queues while the driver recovers.
			freeze_queues(dev);
			dev->netdev_ops->tx_timeout(dev, which);
			thaw_queues(dev);
		}
		(void)mod_timer(&dev->watchdog_timer, round_jiffies(oldest + timeo));
		spin_unlock(&dev->tx_global_lock);
		return;
	}
	spin_unlock(&dev->tx_global_lock);
	// If the timer was armed again since the lock was dropped, netdev_tx_watchdog_arm found
	// watchdog_ref set and took no reference, so this one has to stay for it.
	if (!timer_pending(&dev->watchdog_timer) && dev->watchdog_ref) {
		dev->watchdog_ref = 0;
		dev_put(dev);
	}
}

void netif_carrier_on(net_device *dev)
{
	if (dev->proto_down)
		return;
	// The atomic exchange returns the old bits, so one caller sees the change; a repeated call
	// counts nothing and fires no event.
	if (__atomic_fetch_and(&dev->state, ~(1ul << NETDEV_STATE_NOCARRIER), __ATOMIC_ACQ_REL) &
	    (1ul << NETDEV_STATE_NOCARRIER)) {
		// Before registration the bit changes without a count or an event.
		if (dev->reg_state == NETREG_UNINITIALIZED)
			return;
		atomic_inc(&dev->carrier_up_count);
		linkwatch_fire_event(dev);
	}
}

void netif_carrier_off(net_device *dev)
{
	if (__atomic_fetch_or(&dev->state, 1ul << NETDEV_STATE_NOCARRIER, __ATOMIC_ACQ_REL) &
	    (1ul << NETDEV_STATE_NOCARRIER))
		return;
	if (dev->reg_state == NETREG_UNINITIALIZED)
		return;
	atomic_inc(&dev->carrier_down_count);
	linkwatch_fire_event(dev);
}

// Stops transmission on the whole device: the global lock keeps out other freezers, and the frozen
// flags turn senders away.
void netif_tx_lock(net_device *dev) NO_THREAD_SAFETY_ANALYSIS
{
	spin_lock(&dev->tx_global_lock);
	freeze_queues(dev);
}

void netif_tx_unlock(net_device *dev) NO_THREAD_SAFETY_ANALYSIS
{
	// Thawed before the unlock, or a freezer that takes the lock next could have its flags
	// cleared.
	thaw_queues(dev);
	spin_unlock(&dev->tx_global_lock);
}

// The latest transmit time over the queues. A queue after the first that still has 0 is skipped,
// and time_after keeps the comparison right when jiffies wraps.
unsigned long dev_trans_start(net_device *dev)
{
	unsigned long res = dev->tx[0].trans_start;
	for (u32 i = 1; i < dev->num_tx_queues; i++) {
		unsigned long v = dev->tx[i].trans_start;
		if (v && time_after(v, res))
			res = v;
	}
	return res;
}

} // extern "C"
