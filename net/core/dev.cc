/*
 * Network devices (norva/netdevice.h): allocation, registration with its
 * states, the device list of a namespace and its lookups, open and close
 * (which activate and deactivate the disciplines), flags, MTU, addresses,
 * promiscuity and features, statistics, the device notifier chain with
 * replay, and the routing-netlink lock whose release finishes the devices
 * unregistered under it. The transmit and receive paths are in
 * dev_paths.cc, the link watch in link_watch.cc.
 */
#include <norva/ctype.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ethtool.h>
#include <norva/init.h>
#include <norva/interrupt.h>
#include <norva/kernel.h>
#include <norva/loopback.h>
#include <norva/mutex.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/qdisc.h>
#include <norva/rtnetlink.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timer.h>

#include "dev_internal.h"

namespace
{

// Guards what follows here: the deferred buffers, the list of devices to finish and the notifier
// chain. Device lookups can also run without it, in an RCU read section.
constinit DEFINE_MUTEX(rtnl_mutex);
/* Buffers whose release waits for the lock's (under it). */
constinit skbuff *rtnl_defer_head = nullptr;
constinit skbuff *rtnl_defer_tail = nullptr;
/* Devices unregistered under the lock, waiting for their last references. */
constinit list_head net_todo_list = LIST_HEAD_INIT(net_todo_list);
/* The device notifier chain (under the lock). */
constinit notifier_chain_raw netdev_chain = NOTIFIER_CHAIN_RAW_INIT(netdev_chain);
/* Renames move a name while lockless readers copy it. */
constinit seqcount devnet_rename_seq = {};

constexpr u32 DEFAULT_TX_QUEUE_LEN = 1000;

// Accepts 1 to IFNAMSIZ - 1 characters, so the terminating zero fits a name buffer. strnlen stops
// at IFNAMSIZ, so an unterminated buffer of that size is read no further and is refused.
bool dev_valid_name(const char *name)
{
	size_t len = strnlen(name, IFNAMSIZ);
	if (!len || len >= size_t(IFNAMSIZ))
		return false;
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return false;
	for (const char *p = name; *p; p++)
		if (*p == '/' || *p == ':' || isspace(*p))
			return false;
	return true;
}

bool ifindex_taken(net_namespace *net, int ifindex)
{
	return __dev_get_by_index(net, ifindex) != nullptr;
}

// Searches from the number after the last one given, so a freed index isn't handed out again at
// once. A start of zero or below becomes 1, since register_netdevice takes an index of 0 or less
// as not yet chosen.
int ifindex_allocate(net_namespace *net)
{
	int index = net->ifindex_next > 0 ? net->ifindex_next : 1;
	for (;;) {
		if (!ifindex_taken(net, index)) {
			net->ifindex_next = index + 1;
			return index;
		}
		if (++index <= 0)
			index = 1;
	}
}

// Adds at the tail, with the routing-netlink lock held by the callers. Lockless readers follow
// only the next pointers, which is why just the store that makes the entry reachable is an
// rcu_assign_pointer.
void list_netdevice(net_device *dev)
{
	net_namespace *net = dev->net;
	local_bh_disable();
	/* The link is complete before readers can reach it. */
	dev->dev_list.next = &net->dev_list;
	dev->dev_list.prev = net->dev_list.prev;
	rcu_assign_pointer(net->dev_list.prev->next, &dev->dev_list);
	net->dev_list.prev = &dev->dev_list;
	net->dev_base_seq++;
	local_bh_enable();
}

// The entry keeps its own next pointer. A reader already on it may go on using it, so both callers
// run synchronize_net before they take the device further apart.
void unlist_netdevice(net_device *dev)
{
	local_bh_disable();
	/* Readers standing on the entry still find their way on. */
	dev->dev_list.prev->next = dev->dev_list.next;
	dev->dev_list.next->prev = dev->dev_list.prev;
	dev->net->dev_base_seq++;
	local_bh_enable();
}

int call_notifiers_info(unsigned long event, netdev_notifier_info *info)
{
	return raw_notifier_chain_invoke(&netdev_chain, event, info);
}

void notify_change(net_device *dev, u32 changed)
{
	netdev_notifier_change_info info = {{dev}, changed};
	(void)call_notifiers_info(NETDEV_CHANGE, &info.info);
}

int pcpu_stats_alloc(net_device *dev)
{
	size_t size = 0;
	if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS)
		size = sizeof(netdev_lstats);
	else if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_TSTATS)
		size = sizeof(netdev_tstats);
	if (!size)
		return 0;
	dev->pcpu_stats = kzalloc(size, GFP_KERNEL);
	return dev->pcpu_stats ? 0 : -ENOMEM;
}

void hw_addr_list_flush(netdev_hw_addr_list *l)
{
	while (!list_empty(&l->list)) {
		auto *a = list_entry(l->list.next, netdev_hw_addr, list);
		list_del(&a->list);
		kfree(a);
	}
	l->count = 0;
}

// An address is one counted entry per type: adding a known one only raises its refcount. The type
// is part of the match, so the same bytes under another type are a separate entry.
int hw_addr_add(netdev_hw_addr_list *l, const u8 *addr, u8 len, u8 type)
{
	netdev_hw_addr *a;
	list_for_each_entry(a, &l->list, list)
	{
		if (a->type == type && !memcmp(a->addr, addr, len)) {
			a->refcount++;
			return 0;
		}
	}
	a = static_cast<netdev_hw_addr *>(kzalloc(sizeof(*a), GFP_ATOMIC));
	if (!a)
		return -ENOMEM;
	memcpy(a->addr, addr, len);
	a->type = type;
	a->refcount = 1;
	list_add_tail(&a->list, &l->list);
	l->count++;
	return 0;
}

int hw_addr_del(netdev_hw_addr_list *l, const u8 *addr, u8 len, u8 type)
{
	netdev_hw_addr *a;
	list_for_each_entry(a, &l->list, list)
	{
		if (a->type == type && !memcmp(a->addr, addr, len)) {
			if (--a->refcount == 0) {
				list_del(&a->list);
				kfree(a);
				l->count--;
			}
			return 0;
		}
	}
	return -ENOENT;
}

/* The name a pattern gives in net (a "%d" is the lowest free number): the number or 0, or an
 * error. */
int name_for_pattern(net_namespace *net, const char *name, char *buf)
{
	const char *pct = strchr(name, '%');
	// A plain name is checked for its form but not for being taken; register_netdevice and
	// dev_change_name look that up themselves.
	if (!pct) {
		if (!dev_valid_name(name))
			return -EINVAL;
		(void)strscpy(buf, name, IFNAMSIZ);
		return 0;
	}
	if (pct[1] != 'd' || strchr(pct + 2, '%'))
		return -EINVAL;
	size_t prefix = size_t(pct - name);
	// With eth0 and eth2 present, eth%d gives eth1 and returns 1. A result that would be cut off
	// at IFNAMSIZ ends the search with -EINVAL, since longer numbers won't fit either.
	for (int i = 0; i < 32768; i++) {
		/* The pattern's text around its one "%d", with the number in its place. */
		if (snprintf(buf, IFNAMSIZ, "%.*s%d%s", int(prefix), name, i, pct + 2) >= IFNAMSIZ)
			return -EINVAL;
		if (!__dev_get_by_name(net, buf))
			return i;
	}
	return -ENFILE;
}

// Does nothing while the device is down; dev_open calls it once IFF_UP is set, and so passes on
// addresses and flags changed in the meantime.
void set_rx_mode(net_device *dev)
{
	if ((dev->flags & IFF_UP) && netif_device_present(dev) && dev->netdev_ops->set_rx_mode)
		dev->netdev_ops->set_rx_mode(dev);
}

/* A count change of promiscuity or all-multicast and the flag it drives. */
int count_change(net_device *dev, u32 *count, u32 flag, int inc)
{
	u32 old_flags = dev->flags;
	// Unsigned arithmetic shows the wrap: -1 is added as 4294967295, so a count of 1 gives 0,
	// while a count of 0 gives 4294967295, which is above the old count and refused. Going up from
	// 4294967295 gives 0 and is refused too.
	u32 n = *count + u32(inc);
	if (inc > 0 && n < *count)
		return -EOVERFLOW;
	if (inc < 0 && n > *count)
		return -EOVERFLOW;
	*count = n;
	if (n)
		dev->flags |= flag;
	else
		dev->flags &= ~flag;
	// The driver and the listeners hear of a change only when the flag itself flips; a second user
	// of promiscuity just raises the count.
	if (dev->flags != old_flags) {
		if (dev->netdev_ops->change_rx_flags)
			dev->netdev_ops->change_rx_flags(dev, int(flag));
		set_rx_mode(dev);
		notify_change(dev, old_flags ^ dev->flags);
	}
	return 0;
}

void free_pcpu_and_queues(net_device *dev)
{
	kfree(dev->pcpu_stats);
	dev->pcpu_stats = nullptr;
	kfree(dev->tx);
	kfree(dev->rx);
	hw_addr_list_flush(&dev->uc);
	hw_addr_list_flush(&dev->mc);
}

} // namespace

extern "C" {

/* The routing-netlink lock. */

void rtnl_lock(void) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_lock(&rtnl_mutex);
}

int rtnl_trylock(void) NO_THREAD_SAFETY_ANALYSIS
{
	return mutex_trylock(&rtnl_mutex);
}

bool rtnl_is_locked(void)
{
	return mutex_is_locked(&rtnl_mutex);
}

// Appends the chain from first to last, which may be the same buffer. The caller must hold the
// lock: rtnl_unlock takes the whole chain away just before it lets go.
void rtnl_defer_free_skbs(skbuff *first, skbuff *last)
{
	if (!first)
		return;
	if (rtnl_defer_tail)
		rtnl_defer_tail->next = first;
	else
		rtnl_defer_head = first;
	rtnl_defer_tail = last;
	last->next = nullptr;
}

void rtnl_unlock(void) NO_THREAD_SAFETY_ANALYSIS
{
	// Both lists are looked at while the lock still protects them. The buffers are freed after the
	// unlock, so their release doesn't lengthen the time the lock is held.
	skbuff *defer = rtnl_defer_head;
	rtnl_defer_head = rtnl_defer_tail = nullptr;
	/*
	 * Devices are added to the list to finish under the lock: seen empty
	 * here, there is nothing to run, and the run would only take the lock
	 * again to find that out.
	 */
	bool todo = !list_empty(&net_todo_list);
	mutex_unlock(&rtnl_mutex);
	skb_free_list(defer, DROP_CONSUMED);
	if (todo)
		netdev_run_todo();
}

// Finishes unregistered devices one at a time. The lock is dropped before the wait, since a holder
// may need it to get to the point of dropping its reference.
void netdev_run_todo(void) NO_THREAD_SAFETY_ANALYSIS
{
	for (;;) {
		rtnl_lock();
		net_device *dev = list_empty(&net_todo_list)
				      ? nullptr
				      : list_entry(net_todo_list.next, net_device, todo_list);
		if (dev)
			list_del_init(&dev->todo_list);
		// Not rtnl_unlock, which would call this function again as long as the list has entries.
		mutex_unlock(&rtnl_mutex);
		if (!dev)
			return;
		/* The list's own reference is the one left: wait for the others. */
		unsigned long warn_at = jiffies + 10 * HZ;
		while (refcount_read(&dev->refcnt) > 1) {
			if (time_after(jiffies, warn_at)) {
				_printk(KERN_EMERG "%s: unregistering waits for %u references\n",
					dev->name, refcount_read(&dev->refcnt) - 1);
				warn_at = jiffies + 10 * HZ;
			}
			msleep(10);
		}
		// Set before free_netdev is called: in this state it frees the memory at once, where
		// NETREG_UNREGISTERING would lead it to drop a reference instead.
		dev->reg_state = NETREG_UNREGISTERED;
		if (dev->priv_destructor)
			dev->priv_destructor(dev);
		if (dev->needs_free_netdev)
			free_netdev(dev);
		else
			dev_put(dev);
	}
}

/* Allocation and release. */

net_device *netdev_alloc(int priv_size, const char *name, u8 name_assign_type,
			 void (*setup)(net_device *dev), u32 txqs, u32 rxqs)
{
	// The length is checked on the name as given; a pattern such as eth%d is kept as it is and
	// becomes a real name in register_netdevice.
	if (!txqs || !rxqs || strlen(name) >= size_t(IFNAMSIZ))
		return nullptr;
	// Rounded up to a multiple of 32 so that the private area behind the device starts at an
	// aligned offset: 1000 would become 1024.
	size_t size = ((sizeof(net_device) + 31) & ~size_t(31)) + size_t(priv_size);
	auto *dev = static_cast<net_device *>(kzalloc(size, GFP_KERNEL));
	if (!dev)
		return nullptr;
	dev->tx =
	    static_cast<netdev_tx_queue *>(kcalloc(txqs, sizeof(netdev_tx_queue), GFP_KERNEL));
	dev->rx =
	    static_cast<netdev_rx_queue *>(kcalloc(rxqs, sizeof(netdev_rx_queue), GFP_KERNEL));
	if (!dev->tx || !dev->rx) {
		kfree(dev->tx);
		kfree(dev->rx);
		kfree(dev);
		return nullptr;
	}
	for (u32 i = 0; i < txqs; i++) {
		netdev_tx_queue *q = &dev->tx[i];
		q->dev = dev;
		q->index = i;
		q->xmit_lock_owner = -1;
		q->qdisc_active = q->qdisc_sleeping = &qdisc_noop_instance;
	}
	for (u32 i = 0; i < rxqs; i++) {
		dev->rx[i].dev = dev;
		dev->rx[i].index = i;
	}
	dev->num_tx_queues = dev->real_num_tx_queues = txqs;
	dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
	refcount_set(&dev->refcnt, 1);
	INIT_LIST_HEAD(&dev->dev_list);
	INIT_LIST_HEAD(&dev->close_list);
	INIT_LIST_HEAD(&dev->unreg_list);
	INIT_LIST_HEAD(&dev->todo_list);
	INIT_LIST_HEAD(&dev->ptype_all);
	INIT_LIST_HEAD(&dev->ptype_specific);
	INIT_LIST_HEAD(&dev->link_watch_list);
	INIT_LIST_HEAD(&dev->adj_lower);
	INIT_LIST_HEAD(&dev->adj_upper);
	INIT_LIST_HEAD(&dev->uc.list);
	INIT_LIST_HEAD(&dev->mc.list);
	mutex_init_generic(&dev->instance_lock);
	idr_init_base(&dev->ethtool_state.rss_contexts, 1);
	mutex_init_generic(&dev->ethtool_state.rss_lock);
	dev->net = &init_net;
	dev->gso_max_size = dev->gso_ipv4_max_size = dev->tso_max_size = 65536;
	dev->gso_max_segs = dev->tso_max_segs = 65535;
	dev->gro_max_size = 65536;
	dev->tx_queue_len = DEFAULT_TX_QUEUE_LEN;
	dev->qdisc = &qdisc_noop_instance;
	// Runs after the defaults so it can replace them. The name and its assign type are written
	// afterwards, so what setup puts there doesn't last.
	setup(dev);
	(void)strscpy(dev->name, name, IFNAMSIZ);
	dev->name_assign_type = name_assign_type;
	return dev;
}

// The state decides. In the three states tested below the device is freed directly, whatever its
// reference count; otherwise it is marked NETREG_RELEASED and one reference is dropped, which
// leaves the freeing to whoever drops the last.
void free_netdev(net_device *dev)
{
	if (!dev)
		return;
	/* A device that never got registered (or failed to) goes at once. */
	if (dev->reg_state == NETREG_UNINITIALIZED || dev->reg_state == NETREG_UNREGISTERED ||
	    dev->reg_state == NETREG_DUMMY) {
		dev->reg_state = NETREG_RELEASED;
		free_pcpu_and_queues(dev);
		kfree(dev);
		return;
	}
	dev->reg_state = NETREG_RELEASED;
	dev_put(dev);
}

void dev_hold(net_device *dev)
{
	if (dev)
		refcount_inc(&dev->refcnt);
}

void dev_put(net_device *dev)
{
	if (!dev || !refcount_dec_and_test(&dev->refcnt))
		return;
	/* The last reference of a released device frees it. */
	free_pcpu_and_queues(dev);
	kfree(dev);
}

int dev_alloc_name(net_device *dev, const char *name)
{
	// A separate buffer, because name may be dev->name itself, as in register_netdevice, and the
	// pattern has to stay whole while numbers are tried.
	char buf[IFNAMSIZ];
	int n = name_for_pattern(dev->net, name, buf);
	if (n >= 0)
		(void)strscpy(dev->name, buf, IFNAMSIZ);
	return n;
}

// The steps that can fail, apart from the notifiers, come before list_netdevice, so up to there a
// failure is undone without a reader of the list having seen the device. The caller holds the
// routing-netlink lock.
int register_netdevice(net_device *dev)
{
	ASSERT_RTNL();
	if (dev->reg_state != NETREG_UNINITIALIZED)
		return -EINVAL;
	net_namespace *net = dev->net;
	int err = dev_alloc_name(dev, dev->name);
	if (err < 0)
		return err;
	// Needed although name_for_pattern checks plain names: it doesn't check the text of a pattern,
	// so a/%d arrives here as a/0 and is refused.
	if (!dev_valid_name(dev->name))
		return -EINVAL;
	if (__dev_get_by_name(net, dev->name))
		return -EEXIST;
	if (dev->netdev_ops->init) {
		// When init itself fails, uninit isn't called, so init has to undo its own work. A
		// positive result becomes -EIO, so callers see a negative error.
		err = dev->netdev_ops->init(dev);
		if (err)
			return err > 0 ? -EIO : err;
	}
	if (dev->ethtool_ops) {
		err = ethtool_check_operations(dev->ethtool_ops);
		if (err)
			goto uninit;
	}
	if (dev->ifindex <= 0)
		dev->ifindex = ifindex_allocate(net);
	else if (ifindex_taken(net, dev->ifindex)) {
		err = -EBUSY;
		goto uninit;
	}
	if (!dev->iflink)
		dev->iflink = dev->ifindex;
	err = pcpu_stats_alloc(dev);
	if (err)
		goto uninit;
	/* The wanted features start as the changeable ones that are on. */
	dev->hw_features |= NETIF_F_GSO_MASK & dev->features;
	dev->wanted_features = dev->features & dev->hw_features;
	// wanted_features was just derived from features, so the recompute changes something only if
	// the driver's fix_features does.
	netdev_recompute_features(dev);
	if (dev->lltx)
		dev->features |= NETIF_F_LLTX;
	if (dev->netns_local)
		dev->features |= NETIF_F_NETNS_LOCAL;
	__atomic_fetch_or(&dev->state, 1ul << NETDEV_STATE_PRESENT, __ATOMIC_RELAXED);
	netdev_qdisc_setup(dev);
	if (!dev->addr_assign_type && dev->addr_len)
		memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);
	dev_hold(dev); /* the device list's reference */
	list_netdevice(dev);
	dev->reg_state = NETREG_REGISTERED;
	if (!netif_carrier_ok(dev))
		dev->operstate = IF_OPER_DOWN;
	err = call_netdevice_notifiers(NETDEV_REGISTER, dev);
	err = notifier_to_errno(err);
	// The device is already listed, so a refusal goes through the full unregistering rather than
	// the uninit label, and the rest is done when the lock is released.
	if (err) {
		unregister_netdevice(dev);
		return err;
	}
	return 0;

uninit:
	if (dev->netdev_ops->uninit)
		dev->netdev_ops->uninit(dev);
	kfree(dev->pcpu_stats);
	dev->pcpu_stats = nullptr;
	return err;
}

int register_netdev(net_device *dev)
{
	rtnl_lock();
	int err = register_netdevice(dev);
	rtnl_unlock();
	return err;
}

// Takes the device out of use but doesn't free it: the final step puts it on net_todo_list, and
// rtnl_unlock leads on to netdev_run_todo. A device that isn't registered is left alone, so a
// second call does nothing.
void unregister_netdevice(net_device *dev)
{
	ASSERT_RTNL();
	if (dev->reg_state != NETREG_REGISTERED)
		return;
	dev_close(dev);
	linkwatch_forget_device(dev);
	dev->reg_state = NETREG_UNREGISTERING;
	unlist_netdevice(dev);
	// Lockless readers that found the device before the unlink are done after this; its
	// disciplines and address lists can then be torn down.
	synchronize_net();
	netdev_qdisc_teardown(dev);
	(void)call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	hw_addr_list_flush(&dev->uc);
	hw_addr_list_flush(&dev->mc);
	ethtool_rss_contexts_free(dev);
	if (dev->netdev_ops->uninit)
		dev->netdev_ops->uninit(dev);
	__atomic_fetch_and(&dev->state, ~(1ul << NETDEV_STATE_PRESENT), __ATOMIC_RELAXED);
	dev_put(dev); /* the device list's reference */
	list_add_tail(&dev->todo_list, &net_todo_list);
}

// Can sleep in rtnl_unlock until the other references are gone, so the caller must not hold one
// from dev_get_by_name or the like.
void unregister_netdev(net_device *dev)
{
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}

// The listeners see the device unregister while dev->net is the old namespace, then register with
// the new one. The checks that can fail come before dev_close, so an error leaves the device as it
// was. After a move the device is down and isn't opened again here.
int dev_change_net_namespace(net_device *dev, net_namespace *net, const char *pattern)
{
	ASSERT_RTNL();
	if (dev->netns_local || dev->reg_state != NETREG_REGISTERED)
		return -EINVAL;
	net_namespace *old = dev_net(dev);
	if (net_eq(old, net))
		return 0;
	char name[IFNAMSIZ];
	(void)strscpy(name, dev->name, IFNAMSIZ);
	if (__dev_get_by_name(net, name)) {
		if (!pattern)
			return -EEXIST;
		int n = name_for_pattern(net, pattern, name);
		if (n < 0)
			return n;
	}
	/* Each side can name the other from now on (the move's messages may refer to it). */
	(void)net_peer_id_assign(old, net);
	(void)net_peer_id_assign(net, old);
	dev_close(dev);
	unlist_netdevice(dev);
	synchronize_net();
	(void)call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	hw_addr_list_flush(&dev->uc);
	hw_addr_list_flush(&dev->mc);
	// Noted before the index can change: a device with iflink 5 and ifindex 5 that becomes 8 must
	// get iflink 8 too, while a link to another device is kept.
	bool own_link = dev->iflink == dev->ifindex;
	dev->net = net;
	(void)strscpy(dev->name, name, IFNAMSIZ);
	if (ifindex_taken(net, dev->ifindex))
		dev->ifindex = ifindex_allocate(net);
	if (own_link)
		dev->iflink = dev->ifindex;
	list_netdevice(dev);
	(void)call_netdevice_notifiers(NETDEV_REGISTER, dev);
	synchronize_net();
	return 0;
}

void netdev_unregister_namespace(net_namespace *net)
{
	rtnl_lock();
	/* Devices that may change namespace go back to the initial one rather than away. */
	for (list_head *p = net->dev_list.next; net != &init_net && p != &net->dev_list;) {
		net_device *dev = list_entry(p, net_device, dev_list);
		// Stepped on before the move, which relinks this entry into the initial namespace's list.
		// A device that can't be moved stays here for the loop below.
		p = p->next;
		if (!dev->netns_local && dev_change_net_namespace(dev, &init_net, "dev%d"))
			pr_err("%s: cannot move %s back to the initial namespace\n", __func__,
			       dev->name);
	}
	/* The other devices first, from the last registered; the loopback device last. */
	while (!list_empty(&net->dev_list)) {
		net_device *dev = list_entry(net->dev_list.prev, net_device, dev_list);
		if (dev == net->loopback_dev && net->dev_list.next != net->dev_list.prev)
			dev = list_entry(net->dev_list.next->next, net_device, dev_list);
		unregister_netdevice(dev);
	}
	rtnl_unlock();
}

/* Lookups. */

net_device *__dev_get_by_name(net_namespace *net, const char *name)
{
	return netdev_lookup_name_rcu(net, name);
}

net_device *__dev_get_by_index(net_namespace *net, int ifindex)
{
	return netdev_lookup_index_rcu(net, ifindex);
}

// The result is good only while the caller stays in its RCU read section or holds the
// routing-netlink lock; to keep it longer, take a reference as dev_get_by_name does.
net_device *netdev_lookup_name_rcu(net_namespace *net, const char *name)
{
	for (list_head *p = rcu_dereference(net->dev_list.next); p != &net->dev_list;
	     p = rcu_dereference(p->next)) {
		net_device *dev = list_entry(p, net_device, dev_list);
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	}
	return nullptr;
}

net_device *netdev_lookup_index_rcu(net_namespace *net, int ifindex)
{
	for (list_head *p = rcu_dereference(net->dev_list.next); p != &net->dev_list;
	     p = rcu_dereference(p->next)) {
		net_device *dev = list_entry(p, net_device, dev_list);
		if (dev->ifindex == ifindex)
			return dev;
	}
	return nullptr;
}

// The reference is taken inside the read section, before unregistering can get past
// synchronize_net. The caller gives it back with dev_put; a null result needs none.
net_device *dev_get_by_name(net_namespace *net, const char *name)
{
	rcu_read_lock();
	net_device *dev = netdev_lookup_name_rcu(net, name);
	dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

net_device *dev_get_by_index(net_namespace *net, int ifindex)
{
	rcu_read_lock();
	net_device *dev = netdev_lookup_index_rcu(net, ifindex);
	dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

net_device *netdev_find_by_hwaddr(net_namespace *net, u16 type, const u8 *ha)
{
	for (list_head *p = rcu_dereference(net->dev_list.next); p != &net->dev_list;
	     p = rcu_dereference(p->next)) {
		net_device *dev = list_entry(p, net_device, dev_list);
		// Without the addr_len test, a device with no address would match anything of its type, as
		// a memcmp of zero bytes gives 0.
		if (dev->type == type && dev->addr_len && !memcmp(dev->dev_addr, ha, dev->addr_len))
			return dev;
	}
	return nullptr;
}

// Copies again whenever dev_change_name wrote during the copy, so the caller doesn't get half of
// the old name and half of the new.
void netdev_copy_name_stable(char *buf, const net_device *dev)
{
	u32 seq;
	do {
		seq = seqcount_read_begin(&devnet_rename_seq);
		(void)strscpy(buf, dev->name, IFNAMSIZ);
	} while (seqcount_read_retry(&devnet_rename_seq, seq));
}

/* Configuration. */

int dev_open(net_device *dev)
{
	ASSERT_RTNL();
	if (dev->flags & IFF_UP)
		return 0;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRE_UP, dev));
	if (err)
		return err;
	// Set first, so the driver's open already finds it, and taken back if validate_addr or open
	// fails. IFF_UP follows only after success.
	__atomic_fetch_or(&dev->state, 1ul << NETDEV_STATE_RUNNING, __ATOMIC_RELAXED);
	if (dev->netdev_ops->validate_addr)
		err = dev->netdev_ops->validate_addr(dev);
	if (!err && dev->netdev_ops->open)
		err = dev->netdev_ops->open(dev);
	if (err) {
		__atomic_fetch_and(&dev->state, ~(1ul << NETDEV_STATE_RUNNING), __ATOMIC_RELAXED);
		return err;
	}
	dev->flags |= IFF_UP;
	set_rx_mode(dev);
	netdev_qdisc_activate(dev);
	(void)call_netdevice_notifiers(NETDEV_UP, dev);
	return 0;
}

// The reverse of dev_open: the disciplines are deactivated before the driver's stop, and IFF_UP is
// cleared after it, so listeners to NETDEV_GOING_DOWN still find the device up and those to
// NETDEV_DOWN find it down.
void dev_close(net_device *dev)
{
	ASSERT_RTNL();
	if (!(dev->flags & IFF_UP))
		return;
	(void)call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
	__atomic_fetch_and(&dev->state, ~(1ul << NETDEV_STATE_RUNNING), __ATOMIC_RELAXED);
	netdev_qdisc_deactivate(dev, true);
	if (dev->netdev_ops->stop)
		(void)dev->netdev_ops->stop(dev);
	dev->flags &= ~IFF_UP;
	(void)call_netdevice_notifiers(NETDEV_DOWN, dev);
}

// Promiscuity and all-multicast are shown from gflags, meaning what was asked through
// netdev_change_flags_locked. A dev_set_promiscuity call from elsewhere sets IFF_PROMISC in
// dev->flags but isn't reported here. The three state flags are worked out afresh and stay clear
// on a device that isn't running.
u32 netdev_user_flags(const net_device *dev)
{
	u32 flags = (dev->flags &
		     ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
		    (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
	if (netif_running(dev)) {
		if (netif_oper_up(dev))
			flags |= IFF_RUNNING;
		if (netif_carrier_ok(dev))
			flags |= IFF_LOWER_UP;
		if (dev->operstate == IF_OPER_DORMANT)
			flags |= IFF_DORMANT;
	}
	return flags;
}

int netdev_change_flags_locked(net_device *dev, u32 flags)
{
	ASSERT_RTNL();
	/* The flags set directly; up, promiscuity and all-multicast go through their calls. */
	constexpr u32 plain = IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST |
			      IFF_PORTSEL | IFF_AUTOMEDIA;
	u32 old = dev->flags;
	dev->flags = (flags & plain) | (dev->flags & ~plain);
	int err = 0;
	if ((old ^ flags) & IFF_UP) {
		if (old & IFF_UP)
			dev_close(dev);
		else
			err = dev_open(dev);
	}
	// gflags keeps this path's share of the count to at most one, however often the flag is
	// requested. It is flipped first so that listeners called from count_change see the new value
	// through netdev_user_flags, and flipped back on failure.
	if ((flags ^ dev->gflags) & IFF_PROMISC) {
		int inc = (flags & IFF_PROMISC) ? 1 : -1;
		dev->gflags ^= IFF_PROMISC;
		if (dev_set_promiscuity(dev, inc))
			dev->gflags ^= IFF_PROMISC;
	}
	if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
		int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
		dev->gflags ^= IFF_ALLMULTI;
		if (dev_set_allmulti(dev, inc))
			dev->gflags ^= IFF_ALLMULTI;
	}
	u32 changed = (old ^ dev->flags) & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI);
	if (changed) {
		set_rx_mode(dev);
		notify_change(dev, changed);
	}
	return err;
}

int dev_set_mtu(net_device *dev, int new_mtu)
{
	ASSERT_RTNL();
	if (u32(new_mtu) == dev->mtu)
		return 0;
	if (new_mtu < 0 || u32(new_mtu) < dev->min_mtu ||
	    (dev->max_mtu > 0 && u32(new_mtu) > dev->max_mtu))
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	u32 old = dev->mtu;
	int err = 0;
	// A change_mtu hook has to store dev->mtu itself; only without one is it set here.
	if (dev->netdev_ops->change_mtu)
		err = dev->netdev_ops->change_mtu(dev, new_mtu);
	else
		dev->mtu = u32(new_mtu);
	if (err)
		return err;
	netdev_notifier_mtu_info info = {{dev}, old};
	err = notifier_to_errno(call_notifiers_info(NETDEV_CHANGEMTU, &info.info));
	if (err) {
		/* A refusal puts the old value back and tells the listeners so. */
		dev->mtu = old;
		info.old_mtu = u32(new_mtu);
		(void)call_notifiers_info(NETDEV_CHANGEMTU, &info.info);
	}
	return err;
}

int dev_set_mac_address(net_device *dev, const u8 *addr)
{
	ASSERT_RTNL();
	if (!dev->netdev_ops->set_mac_address)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	struct {
		u16 family;
		u8 data[MAX_ADDR_LEN];
	} sa = {};
	sa.family = dev->type;
	memcpy(sa.data, addr, dev->addr_len);
	int err = dev->netdev_ops->set_mac_address(dev, &sa);
	if (err)
		return err;
	dev->addr_assign_type = 3; /* set by the user */
	(void)call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return 0;
}

int dev_change_name(net_device *dev, const char *newname)
{
	ASSERT_RTNL();
	if (!dev_valid_name(newname) && !strchr(newname, '%'))
		return -EINVAL;
	if ((dev->flags & IFF_UP) && !(dev->priv_flags & NETDEV_PRIV_LIVE_ADDR_CHANGE))
		return -EBUSY;
	if (!strncmp(newname, dev->name, IFNAMSIZ))
		return 0;
	char old[IFNAMSIZ], chosen[IFNAMSIZ];
	memcpy(old, dev->name, IFNAMSIZ);
	int err = name_for_pattern(dev->net, newname, chosen);
	if (err < 0)
		return err;
	if (__dev_get_by_name(dev->net, chosen))
		return -EEXIST;
	// Pairs with netdev_copy_name_stable, whose copy is repeated if it overlaps this write.
	// Putting the old name back after a refusal needs the same bracket.
	seqcount_write_begin(&devnet_rename_seq);
	(void)strscpy(dev->name, chosen, IFNAMSIZ);
	seqcount_write_end(&devnet_rename_seq);
	dev->name_assign_type = NET_NAME_USER;
	err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
	if (err) {
		seqcount_write_begin(&devnet_rename_seq);
		memcpy(dev->name, old, IFNAMSIZ);
		seqcount_write_end(&devnet_rename_seq);
	}
	return err;
}

int dev_change_tx_queue_len(net_device *dev, unsigned long new_len)
{
	ASSERT_RTNL();
	if (new_len != u32(new_len))
		return -ERANGE;
	u32 old = dev->tx_queue_len;
	if (new_len == old)
		return 0;
	dev->tx_queue_len = u32(new_len);
	int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
	if (!err)
		err = netdev_qdisc_set_txq_len(dev);
	// Whether a listener or a discipline refused, the old length is put back and applied to the
	// disciplines again, since some may have taken the new one.
	if (err) {
		dev->tx_queue_len = old;
		(void)netdev_qdisc_set_txq_len(dev);
	}
	return err;
}

int dev_set_promiscuity(net_device *dev, int inc)
{
	return count_change(dev, &dev->promiscuity, IFF_PROMISC, inc);
}

int dev_set_allmulti(net_device *dev, int inc)
{
	return count_change(dev, &dev->allmulti, IFF_ALLMULTI, inc);
}

// Adds are counted, so each needs its own dev_uc_del. The driver's hook runs after a success even
// when only the count rose.
int dev_uc_add(net_device *dev, const u8 *addr)
{
	int err = hw_addr_add(&dev->uc, addr, dev->addr_len, 1);
	if (!err)
		set_rx_mode(dev);
	return err;
}

int dev_uc_del(net_device *dev, const u8 *addr)
{
	int err = hw_addr_del(&dev->uc, addr, dev->addr_len, 1);
	if (!err)
		set_rx_mode(dev);
	return err;
}

int dev_mc_add(net_device *dev, const u8 *addr)
{
	int err = hw_addr_add(&dev->mc, addr, dev->addr_len, 2);
	if (!err)
		set_rx_mode(dev);
	return err;
}

int dev_mc_del(net_device *dev, const u8 *addr)
{
	int err = hw_addr_del(&dev->mc, addr, dev->addr_len, 2);
	if (!err)
		set_rx_mode(dev);
	return err;
}

int netif_set_real_num_tx_queues(net_device *dev, u32 txq)
{
	if (txq < 1 || txq > dev->num_tx_queues)
		return -EINVAL;
	if (dev->reg_state == NETREG_REGISTERED)
		netdev_qdisc_set_real_txqs(dev, txq);
	dev->real_num_tx_queues = txq;
	return 0;
}

void netdev_feature_change_event(net_device *dev)
{
	(void)call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev);
}

// Bits outside hw_features are kept as they are, those inside follow wanted_features: features
// 1011, hw_features 0011 and wanted_features 0001 in binary give 1001. The driver can then alter
// the result or refuse it.
void netdev_recompute_features(net_device *dev)
{
	netdev_features f =
	    (dev->features & ~dev->hw_features) | (dev->wanted_features & dev->hw_features);
	if (dev->netdev_ops->fix_features)
		f = dev->netdev_ops->fix_features(dev, f);
	if (f == dev->features)
		return;
	if (dev->netdev_ops->set_features && dev->netdev_ops->set_features(dev, f))
		return; /* the driver refused: the old features stay */
	dev->features = f;
}

void netdev_update_features(net_device *dev)
{
	netdev_features old = dev->features;
	netdev_recompute_features(dev);
	if (dev->features != old)
		netdev_feature_change_event(dev);
}

// Clears only the wish: the feature goes off if hw_features holds it, and stays if it is fixed.
void dev_disable_lro(net_device *dev)
{
	dev->wanted_features &= ~NETIF_F_LRO;
	netdev_update_features(dev);
}

void netdev_disable_lro_locked(net_device *dev)
{
	dev_disable_lro(dev);
}

// The driver's hook starts from zeroes, and the core counters are added to either source. The
// casts keep a counter past 2147483647 from being added as a negative number.
void dev_get_stats(net_device *dev, netdev_stats64 *storage)
{
	if (dev->netdev_ops->get_stats64) {
		memset(storage, 0, sizeof(*storage));
		dev->netdev_ops->get_stats64(dev, storage);
	} else {
		*storage = dev->stats;
	}
	storage->rx_dropped += u32(atomic_read(&dev->core_stats.rx_dropped));
	storage->tx_dropped += u32(atomic_read(&dev->core_stats.tx_dropped));
	storage->rx_nohandler += u32(atomic_read(&dev->core_stats.rx_nohandler));
	storage->rx_otherhost_dropped += u32(atomic_read(&dev->core_stats.rx_otherhost_dropped));
}

void netdev_core_stats_inc(net_device *dev, netdev_core_counter which)
{
	// The position in the table is the value of netdev_core_counter, so both orders must stay the
	// same.
	atomic_t *counters[] = {&dev->core_stats.rx_dropped, &dev->core_stats.tx_dropped,
				&dev->core_stats.rx_nohandler,
				&dev->core_stats.rx_otherhost_dropped};
	atomic_inc(counters[which]);
}

/* The notifier chain. */

int call_netdevice_notifiers_info(unsigned long event, netdev_notifier_info *info)
{
	return call_notifiers_info(event, info);
}

int call_netdevice_notifiers(unsigned long event, net_device *dev)
{
	/* A change event always carries its changed flags (none here). */
	if (event == NETDEV_CHANGE) {
		netdev_notifier_change_info change = {{dev}, 0};
		return call_notifiers_info(event, &change.info);
	}
	netdev_notifier_info info = {dev};
	return call_notifiers_info(event, &info);
}

int register_netdevice_notifier(notifier_entry *nb)
{
	// Held over the adding and the replay, so no device can register in between and be told twice
	// or not at all.
	rtnl_lock();
	int err = raw_notifier_chain_add(&netdev_chain, nb);
	if (err) {
		rtnl_unlock();
		return err;
	}
	/* Replay: every existing device registers (and comes up) for the new listener. */
	net_namespace *net = &init_net;
	for (list_head *p = net->dev_list.next; p != &net->dev_list; p = p->next) {
		net_device *dev = list_entry(p, net_device, dev_list);
		netdev_notifier_info info = {dev};
		err = notifier_to_errno(nb->callback(nb, NETDEV_REGISTER, &info));
		if (!err && (dev->flags & IFF_UP))
			err = notifier_to_errno(nb->callback(nb, NETDEV_UP, &info));
		if (err) {
			/* Undo for the devices replayed so far. */
			for (list_head *q = net->dev_list.next; q != p; q = q->next) {
				netdev_notifier_info back = {list_entry(q, net_device, dev_list)};
				if (back.dev->flags & IFF_UP)
					(void)nb->callback(nb, NETDEV_DOWN, &back);
				(void)nb->callback(nb, NETDEV_UNREGISTER, &back);
			}
			(void)raw_notifier_chain_remove(&netdev_chain, nb);
			break;
		}
	}
	rtnl_unlock();
	return err;
}

int unregister_netdevice_notifier(notifier_entry *nb)
{
	rtnl_lock();
	// Out of the chain first; then the listener gets the mirror of the replay, as if each device
	// of the initial namespace went away.
	int err = raw_notifier_chain_remove(&netdev_chain, nb);
	if (!err) {
		net_namespace *net = &init_net;
		for (list_head *p = net->dev_list.next; p != &net->dev_list; p = p->next) {
			netdev_notifier_info info = {list_entry(p, net_device, dev_list)};
			if (info.dev->flags & IFF_UP)
				(void)nb->callback(nb, NETDEV_DOWN, &info);
			(void)nb->callback(nb, NETDEV_UNREGISTER, &info);
		}
	}
	rtnl_unlock();
	return err;
}

/* Stubs: no memory providers, queue leases, upper or lower devices exist here. */

bool netdev_queue_in_use(net_device *, u32, bool, const char **)
{
	return false;
}

u32 netdev_min_provider_channels(const net_device *)
{
	return 0;
}

net_device *netdev_lower_walk_step(net_device *, list_head **)
{
	return nullptr;
}

net_device *netdev_master_upper_dev_get(net_device *)
{
	return nullptr;
}

/* Start-up of the device layer: the soft interrupts, the built-in discipline, and the
 * per-namespace devices: the loopback device first, the teardown of every device last. */
void net_dev_boot_init(void)
{
	static pernet_ops device_teardown_ops = {
	    .list = LIST_HEAD_INIT(device_teardown_ops.list),
	    .init = nullptr,
	    .pre_exit = nullptr,
	    .exit = netdev_unregister_namespace,
	    .id = nullptr,
	    .size = 0,
	};
	net_dev_paths_init();
	qdisc_builtin_prepare();
	if (int err = loopback_register_pernet())
		panic("net: the loopback device could not be made: %d\n", err);
	if (register_pernet_device(&device_teardown_ops))
		panic("net: the device teardown could not be registered\n");
}

static int net_dev_initcall(void)
{
	net_dev_boot_init();
	return 0;
}

void netdev_warn(const net_device *dev, const char *fmt, ...)
{
	// Longer messages are cut to 159 characters. The text is printed through %s, so a percent sign
	// in it isn't taken as a format again.
	char text[160];
	va_list args;
	va_start(args, fmt);
	(void)vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	_printk(KERN_WARNING "%s: %s", dev->name, text);
}

void netdev_critical(const net_device *dev, const char *fmt, ...)
{
	char text[160];
	va_list args;
	va_start(args, fmt);
	(void)vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	_printk(KERN_CRIT "%s: %s", dev->name, text);
}

} // extern "C"

subsys_initcall(net_dev_initcall);
