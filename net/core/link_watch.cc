/*
 * The link watch: carrier changes reported by drivers (often from their
 * interrupt handlers) are queued here and handled in process context with
 * the routing-netlink lock held: the device's operational state follows
 * its carrier, its disciplines are activated or deactivated, and the
 * device listeners hear of the change.
 */
#include <norva/netdevice.h>
#include <norva/qdisc.h>
#include <norva/rtnetlink.h>
#include <norva/spinlock.h>
#include <norva/workqueue.h>

#include "dev_internal.h"

namespace
{

void linkwatch_work_fn(work_item *);

constinit DEFINE_SPINLOCK(lweventlist_lock);
constinit list_head lweventlist = LIST_HEAD_INIT(lweventlist);
constinit work_item linkwatch_work = WORK_ITEM_INIT(linkwatch_work, linkwatch_work_fn);

/* The operational state the interface MIB gives the device's link. */
u8 operstate_of(const net_device *dev)
{
	if ((dev->state >> NETDEV_STATE_TESTING) & 1)
		return IF_OPER_TESTING;
	if (!netif_carrier_ok(dev))
		return dev->iflink != dev->ifindex ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
	if ((dev->state >> NETDEV_STATE_DORMANT) & 1)
		return IF_OPER_DORMANT;
	return IF_OPER_UP;
}

void do_dev(net_device *dev)
{
	__atomic_fetch_and(&dev->state, ~(1ul << NETDEV_STATE_LINKWATCH_PENDING), __ATOMIC_ACQ_REL);
	dev->operstate = operstate_of(dev);
	if (dev->flags & IFF_UP) {
		if (netif_carrier_ok(dev))
			netdev_qdisc_activate(dev);
		else
			netdev_qdisc_deactivate(dev, true);
		(void)call_netdevice_notifiers(NETDEV_CHANGE, dev);
	}
	dev_put(dev);
}

net_device *take_one(net_device *only)
{
	unsigned long flags = spin_lock_irqsave_flags(&lweventlist_lock);
	net_device *dev = nullptr;
	if (only) {
		if (!list_empty(&only->link_watch_list)) {
			list_del_init(&only->link_watch_list);
			dev = only;
		}
	} else if (!list_empty(&lweventlist)) {
		dev = list_entry(lweventlist.next, net_device, link_watch_list);
		list_del_init(&dev->link_watch_list);
	}
	spin_unlock_irqrestore(&lweventlist_lock, flags);
	return dev;
}

void linkwatch_work_fn(work_item *)
{
	linkwatch_run_queue();
}

} // namespace

extern "C" {

void linkwatch_fire_event(net_device *dev)
{
	if (__atomic_fetch_or(&dev->state, 1ul << NETDEV_STATE_LINKWATCH_PENDING,
			      __ATOMIC_ACQ_REL) &
	    (1ul << NETDEV_STATE_LINKWATCH_PENDING))
		return;
	dev_hold(dev);
	unsigned long flags = spin_lock_irqsave_flags(&lweventlist_lock);
	list_add_tail(&dev->link_watch_list, &lweventlist);
	spin_unlock_irqrestore(&lweventlist_lock, flags);
	(void)schedule_work(&linkwatch_work);
}

void linkwatch_run_queue(void)
{
	rtnl_lock();
	while (net_device *dev = take_one(nullptr))
		do_dev(dev);
	rtnl_unlock();
}

void linkwatch_sync_device(net_device *dev)
{
	if (net_device *d = take_one(dev))
		do_dev(d);
}

void linkwatch_forget_device(net_device *dev)
{
	if (net_device *d = take_one(dev)) {
		__atomic_fetch_and(&d->state, ~(1ul << NETDEV_STATE_LINKWATCH_PENDING),
				   __ATOMIC_ACQ_REL);
		dev_put(d);
	}
}

} // extern "C"
