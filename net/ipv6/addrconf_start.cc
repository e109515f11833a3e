/*
 * Address configuration driven by device events: the event handler, the
 * teardown of a device's IPv6 state (down or unregistered), the automatic
 * addresses by device type, the per-namespace set-up and clean-up, the
 * "ipv6_addrconf" work queue, and the start-up.
 */
#include <norva/addrconf.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/ip6_fib.h>
#include <norva/jiffies.h>
#include <norva/ndisc.h>
#include <norva/loopback.h>
#include <norva/neighbour.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/ioam6.h>
#include <norva/printk.h>
#include <norva/seg6.h>
#include <norva/rtnetlink.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "addrconf_internal.h"
#include "ipv6_sock.h"

namespace
{

// Turns device notifications into IPv6 state changes. addrconf_device_event sorts the events: up
// and link changes go through device_up_or_change, while down, unregister and an MTU too small for
// IPv6 go through addrconf_device_down. Permanent addresses that survive a down are parked in
// IFADDR_PREPROBE without a host route, and restore_permanent gives them their routes back on the
// next up. These paths run under RTNL, which also protects the walk_link lists that both
// directions build. Per-namespace records live in memory that label_pernet_ops reserves, so that
// registration has to come before addrconf_pernet_ops and before a call of addrconf_net.
constexpr u16 ARPHRD_ARCNET = 7, ARPHRD_IEEE1394 = 24, ARPHRD_INFINIBAND = 32, ARPHRD_RAWIP = 519,
	      ARPHRD_TUNNEL = 768, ARPHRD_TUNNEL6 = 769, ARPHRD_FDDI = 774, ARPHRD_SIT = 776,
	      ARPHRD_IP6GRE = 823, ARPHRD_6LOWPAN = 825;

// Filled in when label_pernet_ops is registered, and the key with which addrconf_net finds a
// namespace's record.
unsigned addrconf_net_id;
// Set as the last step of addrconf_init, so a second start returns 0 at once and a teardown
// without a completed start does nothing.
bool started;

// Packs an error into a notifier result that also stops the chain. For -12 the low part is 1 -
// (-12) = 13, so the caller can get the error back by subtraction; 0 becomes a plain NOTIFIER_OK.
int errno_to_notifier(int err)
{
	return err ? NOTIFIER_STOP_FLAG | (1 - err) : NOTIFIER_OK;
}

// Decides which addresses outlive a down. Link-local and loopback addresses are refused even when
// permanent, because addrconf_device_config makes them anew on the next up. Both passes of
// addrconf_device_down ask this, and they must get the same answer for an address.
bool kept_over_down(const ipv6_ifaddr *ifa, bool keep)
{
	u32 type = __ipv6_addr_type(&ifa->addr);
	return keep && (ifa->flags & IFA_F_PERMANENT) &&
	       !(type & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK));
}

void restore_permanent(net_device *dev)
{
	ASSERT_RTNL();
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return;
	// Addresses are first gathered on a private list, with a reference on each, because the route
	// calls below allocate with GFP_KERNEL and may sleep, which is forbidden under the spinlock.
	list_head kept;
	INIT_LIST_HEAD(&kept);
	spin_lock_bh(&idev->lock);
	list_head *p;
	list_for_each(p, &idev->address_list)
	{
		ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, dev_link);
		if (ifa->flags & IFA_F_PERMANENT) {
			ipv6_ifaddr_hold(ifa);
			list_add_tail(&ifa->walk_link, &kept);
		}
	}
	spin_unlock_bh(&idev->lock);
	while (!list_empty(&kept)) {
		ipv6_ifaddr *ifa = list_first_entry(&kept, ipv6_ifaddr, walk_link);
		list_del_init(&ifa->walk_link);
		// A host route without a node is not in the routing tree, so it is replaced just like a
		// missing one. addrconf_device_down clears host_route on kept addresses, which brings them
		// here.
		if (!ifa->host_route || !ifa->host_route->node) {
			fib6_route_info *r = rt6_address_route_create(
			    dev_net(dev), idev, &ifa->addr, false, GFP_KERNEL, nullptr);
			if (is_error_ptr(r)) {
				pr_info("IPv6: %s: Failed to add prefix route for address %pI6c; "
					"dropping\n",
					dev->name, &ifa->addr);
				ipv6_ifaddr_hold(ifa);
				ipv6_ifaddr_delete(ifa);
				ipv6_ifaddr_put(ifa);
				continue;
			}
			// The stale route's reference has to be dropped before the pointer is overwritten, or
			// the route would leak.
			if (ifa->host_route)
				fib6_route_info_put(ifa->host_route);
			ifa->host_route = r;
			rt6_request_info info = {};
			info.net = dev_net(dev);
			(void)rt6_route_insert(r, &info, nullptr);
		}
		if (!(ifa->flags & IFA_F_NOPREFIXROUTE))
			(void)addrconf_route_prefix_add(&ifa->addr, int(ifa->prefix_length),
							ifa->route_metric, dev, 0, 0, GFP_KERNEL);
		// IFADDR_PREPROBE is the state in which addrconf_device_down leaves a kept address, so
		// duplicate detection has to be set up again for it.
		if (ifa->state == IFADDR_PREPROBE)
			addrconf_dad_reset(ifa);
		ipv6_ifaddr_put(ifa);
	}
}

/* Up and link change; changed holds the device flags a change event reports changed. */
int device_up_or_change(net_device *dev, unsigned long event, ipv6_dev_state *idev,
			bool resume_pending, u32 changed = 0)
{
	// With IPv6 disabled nothing is configured. A caller that switches it back on must therefore
	// clear disable_ipv6 before coming here.
	if (idev && idev->config.disable_ipv6)
		return NOTIFIER_OK;
	if (dev->priv_flags & NETDEV_PRIV_NO_ADDRCONF)
		return NOTIFIER_OK;
	if (event == NETDEV_UP) {
		// Runs before the link test, so kept addresses regain their routes even when the device is
		// up without a carrier.
		restore_permanent(dev);
		if (!addrconf_link_is_ready(dev))
			return NOTIFIER_OK;
		// The state can be absent here, for instance after an MTU below the minimum ended it. A
		// failed creation is turned into a null pointer, and the code below copes with that.
		if (!idev && dev->mtu >= IPV6_MIN_DEVICE_MTU) {
			idev = ipv6_dev_state_create(dev);
			if (is_error_ptr(idev))
				idev = nullptr;
		}
		if (idev) {
			idev->dev6_flags |= DEV6_READY;
			resume_pending = true;
		}
	} else if (event == NETDEV_CHANGE) {
		if (!addrconf_link_is_ready(dev)) {
			rt6_device_down(dev, event);
			return NOTIFIER_OK;
		}
		// The device was already running, so its addresses exist. Groups and routes are refreshed,
		// and the full configuration further down is skipped.
		if (idev && (idev->dev6_flags & DEV6_READY)) {
			/* Reports again (after roaming); a changed IFF_NOARP probes anew. */
			ipv6_mc_dev_up(idev);
			if (changed & IFF_NOARP)
				addrconf_dad_restart_all(idev, true);
			rt6_device_up(dev, RTNH_F_LINKDOWN);
			addrconf_link_notify(RTM_NEWLINK, idev);
			return NOTIFIER_OK;
		}
		// First time the link is ready since the device came up: mark it and fall through to the
		// same configuration that NETDEV_UP gets.
		if (idev) {
			idev->dev6_flags |= DEV6_READY;
			resume_pending = true;
		}
	}
	addrconf_device_config(dev);
	// Read again because addrconf_device_config can create the state when idev was null on entry.
	idev = ipv6_dev_state_of(dev);
	if (idev) {
		addrconf_link_notify(RTM_NEWLINK, idev);
		if (resume_pending) {
			ipv6_mc_dev_up(idev);
			addrconf_dad_restart_all(idev, false);
		}
		rt6_device_up(dev, RTNH_F_DEAD);
		// Catches an MTU that changed without the state noticing it. Values below the minimum are
		// left to the check at the end, which takes the device down for IPv6.
		if (idev->config.mtu != int(dev->mtu) && dev->mtu >= IPV6_MIN_DEVICE_MTU) {
			rt6_device_mtu_change(dev, dev->mtu);
			idev->config.mtu = int(dev->mtu);
		}
		idev->changed_at = addrconf_now();
		if (dev->mtu < IPV6_MIN_DEVICE_MTU)
			(void)addrconf_device_down(dev, dev != dev_net(dev)->loopback_dev);
	}
	return NOTIFIER_OK;
}

// The netdevice notifier callback. The state pointer is read once at the top; it may be null, for
// instance on a device whose MTU is below the IPv6 minimum, so the cases that need a state test
// for it.
int addrconf_device_event(notifier_entry *, unsigned long event, void *arg)
{
	net_device *dev = netdev_notifier_info_to_dev(arg);
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	switch (event) {
	case NETDEV_REGISTER:
		if (!idev && dev->mtu >= IPV6_MIN_DEVICE_MTU) {
			idev = ipv6_dev_state_create(dev);
			// An error returned from here stops the notifier chain and carries the errno, so the
			// registration can fail with the real reason.
			if (is_error_ptr(idev))
				return errno_to_notifier(int(ptr_error(idev)));
		}
		return NOTIFIER_OK;
	case NETDEV_CHANGEMTU:
		// The second argument is true for devices other than loopback, so their state is removed
		// altogether. Loopback keeps its state and loses just its addresses.
		if (dev->mtu < IPV6_MIN_DEVICE_MTU) {
			(void)addrconf_device_down(dev, dev != dev_net(dev)->loopback_dev);
			return NOTIFIER_OK;
		}
		if (idev) {
			rt6_device_mtu_change(dev, dev->mtu);
			idev->config.mtu = int(dev->mtu);
			return NOTIFIER_OK;
		}
		// The MTU has risen to a usable size on a device without a state. Configuration continues
		// as for NETDEV_UP, but only if the new state is already marked ready; otherwise a later
		// up or link event does it.
		idev = ipv6_dev_state_create(dev);
		if (is_error_ptr(idev) || !(idev->dev6_flags & DEV6_READY))
			return NOTIFIER_OK;
		return device_up_or_change(dev, NETDEV_UP, idev, true);
	case NETDEV_UP:
		return device_up_or_change(dev, event, idev, false);
	case NETDEV_CHANGE:
		return device_up_or_change(
		    dev, event, idev, false,
		    static_cast<const netdev_notifier_change_info *>(arg)->flags_changed);
	case NETDEV_DOWN:
	// Both events share one teardown. Only NETDEV_UNREGISTER discards the device's state;
	// NETDEV_DOWN leaves it for the next up.
	case NETDEV_UNREGISTER:
		(void)addrconf_device_down(dev, event == NETDEV_UNREGISTER);
		return NOTIFIER_OK;
	case NETDEV_PRE_TYPE_CHANGE:
	case NETDEV_POST_TYPE_CHANGE:
		/* A new hardware type maps groups to other link-layer addresses: the old ones leave
		 * the device's filter before, the new ones join after. */
		ASSERT_RTNL();
		if (idev) {
			if (event == NETDEV_PRE_TYPE_CHANGE)
				ipv6_mc_dev_unmap(idev);
			else
				ipv6_mc_dev_up(idev);
		}
		return NOTIFIER_OK;
	case NETDEV_CHANGENAME:
		/* The settings directory and the counter file follow the name. */
		if (idev && !(dev == blackhole_device)) {
			(void)ipv6_proc_device_unregister(idev);
			addrconf_settings_unregister(idev);
			(void)ipv6_proc_device_register(idev);
			(void)addrconf_settings_register(idev);
		}
		return NOTIFIER_OK;
	case NETDEV_CHANGEUPPER: {
		/* Enslaved to a layer-3 master: its addresses are the master's business. */
		auto *info = static_cast<const netdev_notifier_changeupper_info *>(arg);
		// Passing false removes the addresses but leaves the device state attached, so it can be
		// configured again later.
		if (info->upper_dev && netif_is_l3_master(info->upper_dev))
			(void)addrconf_device_down(dev, false);
		return NOTIFIER_OK;
	}
	default:
		return NOTIFIER_OK;
	}
}

// Registering this in addrconf_init is what gives the loopback device its IPv6 state, which the
// special routes set up right after it need.
notifier_entry addrconf_notifier = {
    .callback = addrconf_device_event, .next = nullptr, .priority = 0};

/* A new namespace's "all" and "default" records: as the initial namespace's (1), as the
 * creating task's namespace's (3), or the built-in ones (0, 2). */
void inherit_templates(addrconf_net_state *ns)
{
	net_namespace *from = nullptr;
	int mode = __atomic_load_n(&sysctl_devconf_inherit_init_net, __ATOMIC_RELAXED);
	if (mode == 1)
		from = &init_net;
	else if (mode == 3 && current->nsproxy)
		from = current->nsproxy->net_ns;
	addrconf_net_state *src = from ? addrconf_net(from) : nullptr;
	// The built-in values stay in place when there is no source namespace, when the source is this
	// namespace itself, or when its records are not allocated.
	if (!src || src == ns || !src->all || !src->deflt)
		return;
	*ns->all = *src->all;
	*ns->deflt = *src->deflt;
	// The structure copy also brought over the source's settings pointers. They are cleared
	// because those registrations belong to the other namespace, and addrconf_settings_net_init
	// makes this one's own.
	ns->all->settings = ns->deflt->settings = nullptr;
}

// Fills a namespace's record in a fixed order: built-in defaults, inherited values, then the
// overrides that inheritance must not undo. ready is set last, once nothing can fail any more.
int addrconf_namespace_init(net_namespace *net)
{
	addrconf_net_state *ns = addrconf_net(net);
	ns->net = net;
	delayed_work_init(&ns->lifetime_work, addrconf_lifetime_worker);
	// A deferrable timer does not wake an idle CPU, so the lifetime check may run late on a
	// sleeping machine.
	ns->lifetime_work.timer.flags |= TIMER_DEFERRABLE;
	for (list_head &b : ns->buckets)
		INIT_LIST_HEAD(&b);
	spin_lock_init(&ns->hash_lock);
	ns->all = static_cast<ipv6_dev_config *>(kzalloc(sizeof(ipv6_dev_config), GFP_KERNEL));
	ns->deflt = static_cast<ipv6_dev_config *>(kzalloc(sizeof(ipv6_dev_config), GFP_KERNEL));
	if (!ns->all || !ns->deflt) {
		// kfree accepts null, so this also handles the case where one of the two allocations
		// succeeded.
		kfree(ns->all);
		kfree(ns->deflt);
		ns->all = ns->deflt = nullptr;
		return -ENOMEM;
	}
	addrconf_config_defaults(ns->all, true);
	addrconf_config_defaults(ns->deflt, false);
	if (net != &init_net)
		inherit_templates(ns);
	// Set after inheritance, so these two parameters win over copied values. They touch just
	// "default", the template for devices, and not "all".
	ns->deflt->disable_ipv6 = addrconf_param_disable_ipv6;
	ns->deflt->autoconf = addrconf_param_autoconf;
	// Secrets are wiped after the copy, so a new namespace does not generate the same stable
	// identifiers from another namespace's secret.
	ns->all->stable_secret = {};
	ns->deflt->stable_secret = {};
	ns->idgen_retries = 3;
	ns->idgen_delay = HZ;
	int err = addrconf_settings_net_init(net);
	if (err) {
		kfree(ns->all);
		kfree(ns->deflt);
		ns->all = ns->deflt = nullptr;
		return err;
	}
	ns->ready = true;
	return 0;
}

void addrconf_namespace_exit(net_namespace *net)
{
	addrconf_net_state *ns = addrconf_net(net);
	// The worker has to be stopped, and a running pass waited for, before the records are freed
	// below.
	cancel_delayed_work_sync(&ns->lifetime_work);
	// Addresses must have left the hash by now; one still linked in a bucket brings a warning.
	for (list_head &b : ns->buckets)
		WARN_ON(!list_empty(&b));
	addrconf_settings_net_exit(net);
	kfree(ns->all);
	kfree(ns->deflt);
	ns->all = ns->deflt = nullptr;
	ns->ready = false;
}

int label_namespace_init(net_namespace *net)
{
	return addrlabel_namespace_init(net);
}

void label_namespace_exit(net_namespace *net)
{
	addrlabel_namespace_exit(net);
}

// Although its callbacks deal with labels, this entry carries the id and size that reserve
// addrconf_net_state. It must be registered first and unregistered last of the two.
constinit pernet_ops label_pernet_ops = {
    .list = {},
    .init = label_namespace_init,
    .pre_exit = nullptr,
    .exit = label_namespace_exit,
    .id = &addrconf_net_id,
    .size = sizeof(addrconf_net_state),
};

// Has no id or size of its own: addrconf_namespace_init works in the memory reserved by
// label_pernet_ops.
constinit pernet_ops addrconf_pernet_ops = {
    .list = {},
    .init = addrconf_namespace_init,
    .pre_exit = nullptr,
    .exit = addrconf_namespace_exit,
    .id = nullptr,
    .size = 0,
};

} // namespace

extern "C" {

// Ordered, so its work items run one after another. Null before a successful allocation in
// addrconf_init and again after teardown.
workqueue *addrconf_wq;

addrconf_net_state *addrconf_net(const net_namespace *net)
{
	return static_cast<addrconf_net_state *>(net_generic(net, addrconf_net_id));
}

// Adds a permanent address that skips duplicate detection. Errors are swallowed, so configuring a
// device that already has the address leaves the existing one alone.
void addrconf_add_fixed(ipv6_dev_state *idev, const in6_addr *addr, int plen, u16 scope, u8 proto)
{
	ipv6_ifaddr_config cfg = {};
	cfg.addr = addr;
	cfg.prefix_length = u32(plen);
	cfg.origin = proto;
	cfg.flags = IFA_F_PERMANENT;
	cfg.valid_life = cfg.preferred_life = INFINITY_LIFE_TIME;
	cfg.scope = scope;
	ipv6_ifaddr *ifa = ipv6_ifaddr_create(idev, &cfg, true, nullptr);
	if (is_error_ptr(ifa))
		return;
	spin_lock_bh(&ifa->lock);
	// Cleared before the notification, so listeners are told of a usable address instead of a
	// tentative one.
	ifa->flags &= ~IFA_F_TENTATIVE;
	spin_unlock_bh(&ifa->lock);
	addrconf_bump_routing_gen(dev_net(idev->dev));
	ipv6_ifaddr_notify(RTM_NEWADDR, ifa);
	// Gives back the reference that creation returned; the address lives on through the lists that
	// hold it.
	ipv6_ifaddr_put(ifa);
}

// Picks the automatic address by hardware type. It runs on each configuration pass, so it has to
// tolerate addresses that are already there.
void addrconf_device_config(net_device *dev)
{
	ASSERT_RTNL();
	switch (dev->type) {
	case ARPHRD_LOOPBACK: {
		ipv6_dev_state *idev = addrconf_dev_prepare(dev);
		if (is_error_ptr(idev))
			return;
		in6_addr lo = {};
		lo.s6_addr[15] = 1;
		addrconf_add_fixed(idev, &lo, 128, IPV6_ADDR_LOOPBACK, IFAPROT_KERNEL_LO);
		return;
	}
	case ARPHRD_ETHER:
	case ARPHRD_ARCNET:
	case ARPHRD_IEEE1394:
	case ARPHRD_INFINIBAND:
	case ARPHRD_RAWIP:
	case ARPHRD_TUNNEL:
	case ARPHRD_TUNNEL6:
	case ARPHRD_FDDI:
	case ARPHRD_IP6GRE:
	case ARPHRD_6LOWPAN:
	case ARPHRD_NONE: {
		ipv6_dev_state *idev = addrconf_dev_prepare(dev);
		if (is_error_ptr(idev))
			return;
		// Mode 0 derives the identifier from a hardware address, which this type lacks, so it is
		// replaced by mode 3, which draws a secret once per device. Another mode already chosen
		// stays.
		if (dev->type == ARPHRD_NONE && idev->config.addr_gen_mode == 0)
			idev->config.addr_gen_mode = 3;
		addrconf_linklocal_generate(idev);
		return;
	}
	case ARPHRD_SIT:
		addrconf_sit_config(dev);
		return;
	default:
		/* Other types get no automatic address. */
		return;
	}
}

// Takes IPv6 off a device. With unregister false the state stays and permanent addresses may be
// kept; with true the state is detached first and its last resources are released at the end.
// Returns -ENODEV if there was no state, though routes have been disabled by then.
int addrconf_device_down(net_device *dev, bool unregister)
{
	ASSERT_RTNL();
	net_namespace *net = dev_net(dev);
	rt6_device_disable(dev, unregister ? NETDEV_UNREGISTER : NETDEV_DOWN);
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return -ENODEV;
	bool keep = false;
	addrconf_net_state *ns = addrconf_net(net);
	if (unregister) {
		idev->dead = true;
		// From here on lookups through the device find no state. The local pointer stays valid
		// because the device's reference is dropped only at the very end.
		__atomic_store_n(&dev->ip6_state, nullptr, __ATOMIC_RELEASE);
	} else {
		// A nonzero namespace value overrides the device's. With all = -1 and device = 1, k is -1
		// and nothing is kept; with all = 0 the device's 1 decides and permanent addresses stay.
		int k = ns->all->keep_addr_on_down ? ns->all->keep_addr_on_down
						   : idev->config.keep_addr_on_down;
		keep = k > 0 && !idev->config.disable_ipv6;
	}
	/* Hash pass. */
	for (list_head &b : ns->buckets) {
		spin_lock_bh(&ns->hash_lock);
	restart:
		list_head *p;
		list_for_each(p, &b)
		{
			ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, hash_link);
			if (ifa->devstate != idev)
				continue;
			// A true result means the work was still pending and will not run, so the reference it
			// held has to be dropped here.
			if (cancel_delayed_work(&ifa->probe_work))
				ipv6_ifaddr_put(ifa);
			if (!kept_over_down(ifa, keep)) {
				list_del_init(&ifa->hash_link);
				ipv6_ifaddr_put(ifa);
				// The entry just unlinked can no longer lead to the next one, so the bucket is
				// scanned again from its head. Kept addresses are simply passed over a second
				// time.
				goto restart;
			}
		}
		spin_unlock_bh(&ns->hash_lock);
	}
	spin_lock_bh(&idev->lock);
	// Remembered before the flag is cleared, because multicast is taken down later only if the
	// device had been ready.
	bool was_ready = idev->dev6_flags & DEV6_READY;
	spin_unlock_bh(&idev->lock);
	addrconf_rs_timer_stop(idev);
	spin_lock_bh(&idev->lock);
	if (!unregister)
		idev->dev6_flags &= ~(DEV6_RS_SENT | DEV6_RA_RCVD | DEV6_READY);
	while (!list_empty(&idev->temporary_list)) {
		ipv6_ifaddr *t = list_first_entry(&idev->temporary_list, ipv6_ifaddr, temp_link);
		list_del_init(&t->temp_link);
		ipv6_ifaddr *pub = t->public_addr;
		t->public_addr = nullptr;
		// The lock is dropped around the puts, so the loop takes the list's first entry afresh
		// each time instead of following a saved pointer.
		spin_unlock_bh(&idev->lock);
		if (pub)
			ipv6_ifaddr_put(pub);
		ipv6_ifaddr_put(t);
		spin_lock_bh(&idev->lock);
	}
	list_head walk;
	INIT_LIST_HEAD(&walk);
	list_head *p;
	list_for_each(p, &idev->address_list)
	{
		ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, dev_link);
		// Links the addresses on a second list, so the loop below can release the lock for routes
		// and notifications. No reference is taken: the one belonging to address_list lasts until
		// that loop drops it.
		list_add_tail(&ifa->walk_link, &walk);
	}
	spin_unlock_bh(&idev->lock);
	while (!list_empty(&walk)) {
		ipv6_ifaddr *ifa = list_first_entry(&walk, ipv6_ifaddr, walk_link);
		list_del_init(&ifa->walk_link);
		addrconf_dad_cancel(ifa);
		bool kept = kept_over_down(ifa, keep);
		int old;
		spin_lock_bh(&ifa->lock);
		if (kept) {
			old = IFADDR_DEAD; /* notifications are skipped as for a dead one */
			ifa->state = IFADDR_PREPROBE;
			// A kept address has to prove itself unique again after the down, unless detection is
			// switched off for it.
			if (!(ifa->flags & IFA_F_NODAD))
				ifa->flags |= IFA_F_TENTATIVE;
		} else {
			old = ifa->state;
			ifa->state = IFADDR_DEAD;
		}
		spin_unlock_bh(&ifa->lock);
		if (kept && ifa->host_route) {
			fib6_route_info *r = ifa->host_route;
			// Cleared so that restore_permanent sees the route missing and builds a new one.
			ifa->host_route = nullptr;
			if (r->node)
				(void)rt6_route_delete(net, r, false);
			fib6_route_info_put(r);
		}
		if (old != IFADDR_DEAD) {
			ipv6_ifaddr_notify(RTM_DELADDR, ifa);
			(void)inet6addr_notify(NETDEV_ADDR_DOWN, ifa);
		} else {
			// Kept addresses and those already dead get no removal notice, so their anycast and
			// solicited-node memberships are left explicitly here.
			if (idev->config.forwarding)
				addrconf_anycast_leave(ifa);
			addrconf_solicited_leave(idev, &ifa->addr);
		}
		if (!kept) {
			/* The host route goes with the address. */
			if (ifa->host_route) {
				fib6_route_info *r = ifa->host_route;
				ifa->host_route = nullptr;
				fib6_route_info_put(r);
			}
			spin_lock_bh(&idev->lock);
			// The list's reference is dropped only if the address was still listed, so an entry
			// unlinked elsewhere is not put twice.
			bool listed = !list_empty(&ifa->dev_link);
			list_del_init(&ifa->dev_link);
			spin_unlock_bh(&idev->lock);
			if (listed)
				ipv6_ifaddr_put(ifa);
		}
	}
	if (unregister) {
		ipv6_dev_ac_flush(idev);
		ipv6_dev_mc_flush(idev);
	} else if (was_ready) {
		/* Multicast goes down with the device (the groups stay recorded). */
		ipv6_mc_dev_down(idev);
	}
	idev->changed_at = addrconf_now();
	idev->router_mtu = 0;
	if (unregister) {
		if (!(dev == blackhole_device)) {
			(void)ipv6_proc_device_unregister(idev);
			addrconf_settings_unregister(idev);
		}
		ndisc_parms_done(idev->nd_params, dev);
		idev->nd_params = nullptr;
		// Drops the reference that the device held on its state; idev must not be used after this.
		ipv6_dev_state_put(idev);
	}
	return 0;
}

// Applies a change of disable_ipv6. The setting itself must be stored before the call:
// addrconf_device_down reads it to refuse keeping addresses, and device_up_or_change returns early
// while it is still set.
void addrconf_device_disable_change(net_device *dev, bool disable)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return;
	if (disable)
		(void)addrconf_device_down(dev, false);
	else if (dev->flags & IFF_UP)
		(void)device_up_or_change(dev, NETDEV_UP, idev, false);
}

// Brings the parts up in dependency order and, on failure, jumps to the label that undoes the
// completed steps in reverse.
int addrconf_init(void)
{
	if (started)
		return 0;
	ndisc_setup(); /* the neighbour table the device states take their parameters from */
	int err = register_pernet_subsys(&label_pernet_ops);
	if (err) {
		pr_crit("IPv6: %s: cannot initialize default policy table: %d\n", "addrconf_init",
			err);
		return err;
	}
	err = register_pernet_subsys(&addrconf_pernet_ops);
	if (err)
		goto out_labels;
	// Created before the notifier is registered, because device events can start address work at
	// once. Unbound and ordered, with a rescuer for progress when memory is short.
	addrconf_wq = alloc_workqueue_noprof("%s", WQ_UNBOUND | WQ_MEM_RECLAIM | WQ_ORDERED_QUEUE,
					     1, "ipv6_addrconf");
	if (!addrconf_wq) {
		err = -ENOMEM;
		goto out_pernet;
	}
	rtnl_lock();
	// State creation needs RTNL. This device gets its state explicitly here, and only if it
	// already exists.
	if (blackhole_device) {
		ipv6_dev_state *bh = ipv6_dev_state_get_or_create(blackhole_device);
		if (is_error_ptr(bh)) {
			rtnl_unlock();
			err = int(ptr_error(bh));
			goto out_wq;
		}
	}
	rtnl_unlock();
	err = register_netdevice_notifier(&addrconf_notifier);
	if (err)
		goto out_wq;
	/* The loopback device has its IPv6 state now: its special routes attach to it. */
	rt6_init_special_entries();
	addrconf_lifetime_check_soon(&init_net);
	err = addrconf_msg_setup();
	if (err)
		goto out_notifier;
	err = addrlabel_msg_setup();
	if (err)
		goto out_msg;
	err = addrconf_netconf_setup();
	if (err)
		goto out_labelmsg;
	err = addrconf_link_setup();
	if (err)
		goto out_netconf;
	started = true;
	return 0;
out_netconf:
	addrconf_netconf_teardown();
out_labelmsg:
	addrlabel_msg_teardown();
out_msg:
	addrconf_msg_teardown();
out_notifier:
	(void)unregister_netdevice_notifier(&addrconf_notifier);
out_wq:
	destroy_workqueue(addrconf_wq);
	addrconf_wq = nullptr;
out_pernet:
	unregister_pernet_subsys(&addrconf_pernet_ops);
out_labels:
	unregister_pernet_subsys(&label_pernet_ops);
	return err;
}

void addrconf_teardown(void)
{
	if (!started)
		return;
	addrconf_link_teardown();
	addrconf_netconf_teardown();
	addrlabel_msg_teardown();
	addrconf_msg_teardown();
	(void)unregister_netdevice_notifier(&addrconf_notifier);
	unregister_pernet_subsys(&addrconf_pernet_ops);
	unregister_pernet_subsys(&label_pernet_ops);
	rtnl_lock();
	for (list_head *p = init_net.dev_list.next; p != &init_net.dev_list;) {
		net_device *dev = list_entry(p, net_device, dev_list);
		p = p->next;
		(void)addrconf_device_down(dev, true);
	}
	if (blackhole_device)
		(void)addrconf_device_down(blackhole_device, true);
	rtnl_unlock();
	destroy_workqueue(addrconf_wq);
	addrconf_wq = nullptr;
	started = false;
}

} // extern "C"
