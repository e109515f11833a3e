/*
 * The multiqueue root discipline "mq": it queues nothing itself, makes one
 * default child per transmit queue, hands each to its queue when attached,
 * and afterwards only sums the children's statistics. Its classes (one per
 * transmit queue) serve a traffic-control interface this system does not
 * have.
 */
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/qdisc.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

/* The private area: the child table, between init and attach. */
struct mq_private {
	// Sized to num_tx_queues and filled from index 0, so the first null entry ends the children
	// made so far. The pointer becomes null once mq_attach has moved them to their queues.
	qdisc **children;
};

mq_private *mq_priv(qdisc *q)
{
	return static_cast<mq_private *>(qdisc_priv(q));
}

// mq_init passes command 0 and mq_destroy passes 1. The driver's answer is dropped, so a refusal
// changes nothing in the software setup.
void mq_offload(qdisc *q, u32 command)
{
	net_device *dev = qdisc_dev(q);
	if (!(dev->features & NETIF_F_HW_TC) || !dev->netdev_ops->setup_tc)
		return;
	tc_mq_offload opt = {command, q->handle, {0, 0}};
	(void)dev->netdev_ops->setup_tc(dev, TC_SETUP_QDISC_MQ, &opt);
}

void mq_destroy(qdisc *q)
{
	mq_offload(q, 1);
	mq_private *p = mq_priv(q);
	if (!p->children)
		return;
	net_device *dev = qdisc_dev(q);
	// Only children that were not attached are still in the table. The null test ends the loop
	// early when mq_init stopped part way.
	for (u32 i = 0; i < dev->num_tx_queues && p->children[i]; i++)
		qdisc_release(p->children[i]);
	kfree(p->children);
	p->children = nullptr;
}

int mq_init(qdisc *q, const void *, netlink_extack_record *)
{
	net_device *dev = qdisc_dev(q);
	if (q->parent != TC_H_ROOT || dev->num_tx_queues <= 1)
		return -EOPNOTSUPP;
	mq_private *p = mq_priv(q);
	p->children =
	    static_cast<qdisc **>(kcalloc(dev->num_tx_queues, sizeof(qdisc *), GFP_KERNEL));
	if (!p->children)
		return -ENOMEM;
	for (u32 i = 0; i < dev->num_tx_queues; i++) {
		// Queues beyond the active count get pfifo_fast instead of the configured default.
		const qdisc_operations *ops =
		    i < dev->real_num_tx_queues ? default_qdisc_ops : &pfifo_fast_ops;
		// Minors start at 1 to match the class numbers: with handle 0x80010000, queue 0 gets
		// 0x80010001. On failure the earlier children stay in the table, where mq_destroy looks
		// for them.
		qdisc *child = qdisc_create_default(&dev->tx[i], ops,
						    (q->handle & 0xffff0000u) | (i + 1), nullptr);
		if (!child)
			return -ENOMEM;
		child->flags |= QDISC_F_ONETXQUEUE | QDISC_F_NOPARENT;
		p->children[i] = child;
	}
	q->flags |= QDISC_F_MQROOT;
	mq_offload(q, 0);
	return 0;
}

void mq_attach(qdisc *q)
{
	net_device *dev = qdisc_dev(q);
	mq_private *p = mq_priv(q);
	for (u32 i = 0; i < dev->num_tx_queues; i++) {
		qdisc *old = netdev_queue_graft(&dev->tx[i], p->children[i]);
		if (old)
			qdisc_release(old);
	}
	// Frees the table alone, as the children now belong to the queues. The null pointer keeps
	// mq_destroy from releasing them a second time.
	kfree(p->children);
	p->children = nullptr;
}

void mq_change_real_num_tx(qdisc *, u32) {}

int mq_dump(qdisc *q, skbuff *)
{
	net_device *dev = qdisc_dev(q);
	q->q.qlen = 0;
	gen_stats_basic_init(&q->bstats);
	memset(&q->qstats, 0, sizeof(q->qstats));
	// The sums build up in locals, so the shared counters are written once, with finished totals.
	gen_stats_basic bsum = {};
	gen_stats_queue qsum = {};
	u32 count = 0;
	preempt_disable();
	for (u32 i = 0; i < dev->num_tx_queues; i++) {
		qdisc *child = dev->tx[i].qdisc_sleeping;
		gen_stats_basic_add(&bsum, child->cpu_bstats, &child->bstats);
		gen_stats_queue_accumulate(&qsum, child->cpu_qstats, &child->qstats);
		count += child->q.qlen;
	}
	preempt_enable();
	// With bottom halves off, a softirq reader on this CPU cannot interrupt the open write section
	// and spin on its sequence count.
	local_bh_disable();
	seqcount_write_begin(&q->bstats.seq);
	q->bstats.bytes = bsum.bytes;
	q->bstats.packets = bsum.packets;
	seqcount_write_end(&q->bstats.seq);
	q->qstats = qsum;
	q->q.qlen = count;
	local_bh_enable();
	q->flags &= ~QDISC_F_OFFLOADED;
	return 0;
}

/* Classes: class n stands for transmit queue n - 1. */
netdev_tx_queue *mq_queue_of(qdisc *q, unsigned long cl)
{
	net_device *dev = qdisc_dev(q);
	// Class 0 wraps to the largest value and fails the range test, so it yields no queue; class 1
	// gives queue 0.
	unsigned long ntx = cl - 1;
	return ntx < dev->num_tx_queues ? &dev->tx[ntx] : nullptr;
}

netdev_tx_queue *mq_select_queue(qdisc *q, tc_message_header *tcm)
{
	return mq_queue_of(q, tcm->parent & 0xffff);
}

qdisc *mq_leaf(qdisc *q, unsigned long cl)
{
	netdev_tx_queue *txq = mq_queue_of(q, cl);
	return txq ? txq->qdisc_sleeping : nullptr;
}

// Returns 0 for a class without a queue, which cannot clash with a real class number.
unsigned long mq_find(qdisc *q, u32 classid)
{
	unsigned long cl = classid & 0xffff;
	return mq_queue_of(q, cl) ? cl : 0;
}

// The class must name an existing queue. A running device is stopped around the swap, and the
// caller receives the replaced discipline through *old. A null n is accepted.
int mq_graft(qdisc *q, unsigned long cl, qdisc *n, qdisc **old, netlink_extack_record *)
{
	netdev_tx_queue *txq = mq_queue_of(q, cl);
	net_device *dev = qdisc_dev(q);
	bool up = dev->flags & IFF_UP;
	if (up)
		netdev_qdisc_deactivate(dev, false);
	*old = netdev_queue_graft(txq, n);
	if (n)
		n->flags |= QDISC_F_ONETXQUEUE | QDISC_F_NOPARENT;
	if (up)
		netdev_qdisc_activate(dev);
	return 0;
}

void mq_walk(qdisc *q, qdisc_class_walker *w)
{
	if (w->stop)
		return;
	net_device *dev = qdisc_dev(q);
	w->count = w->skip;
	// Starts at the skipped position: with skip 2 and 4 queues it visits classes 3 and 4 and
	// leaves count at 4. A negative callback result sets stop, which makes later walks return at
	// once.
	for (u32 ntx = u32(w->skip); ntx < dev->num_tx_queues; ntx++) {
		if (w->count >= w->skip && w->fn(q, ntx + 1, w) < 0) {
			w->stop = 1;
			break;
		}
		w->count++;
	}
}

int mq_class_dump(qdisc *q, unsigned long cl, skbuff *, tc_message_header *tcm)
{
	netdev_tx_queue *txq = mq_queue_of(q, cl);
	tcm->parent = TC_H_ROOT;
	tcm->handle |= u32(cl);
	tcm->info = txq->qdisc_sleeping->handle;
	return 0;
}

int mq_class_dump_stats(qdisc *q, unsigned long cl, gen_stats_dump *d)
{
	qdisc *child = mq_queue_of(q, cl)->qdisc_sleeping;
	// With a separate cpu_qstats record the length is the sum of both records, otherwise the
	// child's own queue length.
	u32 qlen = child->cpu_qstats ? child->qstats.qlen + child->cpu_qstats->qlen : child->q.qlen;
	if (gen_stats_basic_copy(d, child->cpu_bstats, &child->bstats) < 0 ||
	    gen_stats_queue_copy(d, child->cpu_qstats, &child->qstats, qlen) < 0)
		return -1;
	return 0;
}

constexpr qdisc_class_operations mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .find = mq_find,
    .walk = mq_walk,
    .dump = mq_class_dump,
    .dump_stats = mq_class_dump_stats,
};

} // namespace

extern "C" {

constinit const qdisc_operations mq_qdisc_ops = {
    .cl_ops = &mq_class_ops,
    .id = "mq",
    .priv_size = int(sizeof(mq_private)),
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .change_real_num_tx = mq_change_real_num_tx,
    .dump = mq_dump,
};

} // extern "C"
