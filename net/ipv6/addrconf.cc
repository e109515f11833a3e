/*
 * IPv6 device state and interface addresses: the built-in settings, the
 * creation of a device's state, the creation and removal of addresses
 * with their notifications and host routes, the namespace's address table
 * and the lookups over it, and the prefix routes that belong to
 * addresses.
 */
#include <norva/addrconf.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ip6_fib.h>
#include <norva/jiffies.h>
#include <norva/loopback.h>
#include <norva/neighbour.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/printk.h>
#include <norva/qdisc.h>
#include <norva/rhash.h>
#include <norva/rpl.h>
#include <norva/rtnetlink.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "addrconf_internal.h"

namespace
{

// These are the link types that ipv6_dev_state_create compares with dev->type to pick out tunnels.
constexpr unsigned ARPHRD_SIT = 776, ARPHRD_TUNNEL = 768, ARPHRD_TUNNEL6 = 769;

// Matches the blackhole device by identity. ipv6_dev_state_create exempts it from the minimum MTU
// and gives it no proc entry, settings table or multicast groups.
bool is_blackhole(const net_device *dev)
{
	return dev == blackhole_device;
}

bool l3_master(const net_device *dev)
{
	return dev->priv_flags & NETDEV_PRIV_L3MDEV_MASTER;
}

// Ranks an address by scope, with the unspecified address at -1, below the real scopes.
// ipv6_ifaddr_create sorts the device list by this rank and ipv6_linklocal_lookup stops early
// because of it, so both must keep using the same function.
int source_scope(const in6_addr *a)
{
	u32 type = __ipv6_addr_type(a);
	return type == IPV6_ADDR_ANY ? -1 : int(ipv6_addr_scope_of(type));
}

// Runs after an RCU grace period, because hash lookups dereference addresses under rcu_read_lock
// before they hold a reference.
void ifaddr_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, ipv6_ifaddr, rcu));
}

/* Joins the all-nodes (and, forwarding, the all-routers) groups of a new device state. */
void join_device_groups(ipv6_dev_state *idev)
{
	static const in6_addr if_all_nodes = {
	    {{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	static const in6_addr all_nodes = {
	    {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	static const in6_addr all_routers = {
	    {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
	ipv6_dev_mc_join(idev, &if_all_nodes);
	ipv6_dev_mc_join(idev, &all_nodes);
	// The all-routers group needs a device that both forwards and supports multicast. The two
	// all-nodes joins carry no such condition.
	if (idev->config.forwarding && (idev->dev->flags & IFF_MULTICAST))
		ipv6_dev_mc_join(idev, &all_routers);
}

// Builds the solicited-node group from the low 24 bits of the address: one ending in 12:3456 maps
// to ff02::1:ff12:3456. Addresses that share those three bytes share the group, whatever their
// prefix.
void solicited_node(in6_addr *out, const in6_addr *addr)
{
	*out = {};
	out->s6_addr[0] = 0xff;
	out->s6_addr[1] = 0x02;
	out->s6_addr[11] = 0x01;
	out->s6_addr[12] = 0xff;
	out->s6_addr[13] = addr->s6_addr[13];
	out->s6_addr[14] = addr->s6_addr[14];
	out->s6_addr[15] = addr->s6_addr[15];
}

// Copies the address and clears all bits after the first plen. With plen 61, bytes 0 to 6 stay,
// byte 7 has 5 bits left and is masked with 0xff << 3 = 0xf8, and bytes 8 to 15 become zero. A
// plen of 128 changes nothing and 0 clears everything.
void prefix_of(in6_addr *out, const in6_addr *addr, unsigned plen)
{
	*out = *addr;
	for (unsigned i = 0; i < 16; i++) {
		unsigned bits = i * 8;
		if (bits >= plen)
			out->s6_addr[i] = 0;
		else if (plen - bits < 8)
			out->s6_addr[i] &= u8(0xff << (8 - (plen - bits)));
	}
}

// Puts the address's own route into the table. A route that has a node is already in the tree, so
// ipv6_ifaddr_create and a later RTM_NEWADDR notification can both call this for one address.
void insert_host_route(ipv6_ifaddr *ifa)
{
	fib6_route_info *r = ifa->host_route;
	if (!r || r->node)
		return;
	rt6_request_info info = {};
	info.net = dev_net(ifa->devstate->dev);
	(void)rt6_route_insert(r, &info, nullptr);
}

void remove_host_route(ipv6_ifaddr *ifa)
{
	fib6_route_info *r = ifa->host_route;
	if (!r)
		return;
	// Cleared first, so a second call returns early and the address's reference on the route is
	// dropped only once.
	ifa->host_route = nullptr;
	// A route that was never inserted has no node; it needs only the put below.
	if (r->node)
		(void)rt6_route_delete(dev_net(ifa->devstate->dev), r, false);
	fib6_route_info_put(r);
}

/* The peer's /128 prefix route (added or removed). */
void peer_route(ipv6_ifaddr *ifa, bool add)
{
	// An all-zero peer means the address has none.
	if (ipv6_addr_any(&ifa->peer))
		return;
	if (add) {
		(void)addrconf_route_prefix_add(&ifa->peer, 128, ifa->route_metric,
						ifa->devstate->dev, 0, 0, GFP_ATOMIC);
		return;
	}
	// With del set the expiry is not used, hence the 0. The last argument selects the peer address
	// and a /128 length in place of the address and its own prefix length.
	addrconf_route_prefix_cleanup(ifa, 0, true, true);
}

} // namespace

extern "C" {

int addrconf_param_disable_ipv6 = 0;
int addrconf_param_autoconf = 1;

// Fills in the built-in settings. Fields not assigned here stay zero from the reset, so
// forwarding, disable_ipv6, use_tempaddr and addr_gen_mode start at 0. ipv6_dev_state_create falls
// back on this when the namespace has no default settings.
void addrconf_config_defaults(ipv6_dev_config *c, bool all)
{
	*c = {};
	c->hop_limit = 64;
	c->mtu = int(IPV6_MIN_DEVICE_MTU);
	c->accept_ra = 1;
	c->accept_redirects = 1;
	c->autoconf = 1;
	c->dad_transmits = 1;
	c->router_solicitations = -1;
	c->router_solicitation_interval = 4 * HZ;
	c->router_solicitation_max_interval = 3600 * HZ;
	c->router_solicitation_delay = HZ;
	c->mldv1_unsolicited_report_interval = 10 * HZ;
	c->mldv2_unsolicited_report_interval = HZ;
	c->temp_valid_lft = 172800;
	c->temp_prefered_lft = 86400;
	c->regen_min_advance = 2;
	c->regen_max_retry = 3;
	c->max_desync_factor = 600;
	c->max_addresses = 16;
	c->accept_ra_defrtr = 1;
	c->ra_defrtr_metric = 1024;
	c->accept_ra_min_hop_limit = 1;
	c->accept_ra_pinfo = 1;
	// This is the one value that depends on the all argument.
	c->accept_dad = all ? 0 : 1;
	c->suppress_frag_ndisc = 1;
	c->accept_ra_mtu = 1;
	c->enhanced_dad = 1;
	c->ioam6_id = 0xffff;
	c->ioam6_id_wide = 0xffffffffu;
	c->ndisc_evict_nocarrier = 1;
}

// Picks the bucket for an address. Insertion and each lookup must go through this function with
// the same namespace, or an address that is present will not be found.
unsigned addrconf_hash(const net_namespace *net, const in6_addr *addr)
{
	u32 w[4];
	for (unsigned i = 0; i < 4; i++)
		w[i] = ipv6_addr_word(addr, i);
	// The namespace's mix value is the seed, so the same address can land in different buckets in
	// different namespaces.
	u32 h = rht_hash_words(w, 4, net_hash_mix(net));
	// Multiplicative hashing: the top 8 bits of the product are the best mixed, and the shift by
	// 24 gives an index from 0 to 255.
	return (h * 0x61C88647u) >> 24;
}

void addrconf_bump_routing_gen(net_namespace *net)
{
	__atomic_add_fetch(&addrconf_net(net)->routing_gen, 1, __ATOMIC_RELAXED);
	(void)fib6_serial_next(net);
}

// A link is ready when it is operationally up and at least one transmit queue has a real queueing
// discipline. While all queues still have the noop one, packets would be dropped, so the device
// does not count as ready.
bool addrconf_link_is_ready(const net_device *dev)
{
	if (!netif_oper_up(dev))
		return false;
	for (u32 i = 0; i < dev->num_tx_queues; i++) {
		qdisc *q = load_once(dev->tx[i].qdisc_sleeping);
		if (q && q->ops != &noop_qdisc_ops)
			return true;
	}
	return false;
}

void ipv6_dev_state_hold(ipv6_dev_state *idev)
{
	refcount_inc(&idev->refcnt);
}

// Builds the IPv6 state of a device and publishes it in dev->ip6_state. The caller holds the RTNL
// lock and gets an error pointer on failure, never null. The single initial reference belongs to
// the device, so a caller who keeps the pointer must take its own.
ipv6_dev_state *ipv6_dev_state_create(net_device *dev)
{
	ASSERT_RTNL();
	net_namespace *net = dev_net(dev);
	if (dev->mtu < IPV6_MIN_DEVICE_MTU && !is_blackhole(dev))
		return error_ptr<ipv6_dev_state>(-EINVAL);
	auto *idev = static_cast<ipv6_dev_state *>(kzalloc(sizeof(ipv6_dev_state), GFP_KERNEL));
	if (!idev)
		return error_ptr<ipv6_dev_state>(-ENOMEM);
	spin_lock_init(&idev->lock);
	idev->dev = dev;
	INIT_LIST_HEAD(&idev->address_list);
	ipv6_mc_dev_init(idev);
	INIT_LIST_HEAD(&idev->temporary_list);
	timer_setup(&idev->solicit_timer, addrconf_rs_timer_expired, 0);
	addrconf_net_state *ns = addrconf_net(net);
	if (ns->deflt)
		idev->config = *ns->deflt;
	else
		addrconf_config_defaults(&idev->config, false);
	// The copied defaults carry the settings pointer of their own table; the new state must not
	// share it and gets one when it registers.
	idev->config.settings = nullptr;
	// A secret inherited from the defaults switches the device to stable-privacy identifiers,
	// which is mode 2 in addrconf_linklocal_generate.
	if (idev->config.stable_secret.set)
		idev->config.addr_gen_mode = 2;
	idev->config.mtu = int(dev->mtu);
	idev->router_mtu = 0;
	idev->nd_params = ndisc_parms_for(dev);
	if (!idev->nd_params) {
		// Nothing has been published or held yet, so freeing the memory is the whole clean-up.
		kfree(idev);
		return error_ptr<ipv6_dev_state>(-ENOMEM);
	}
	// Large receive offload merges packets, which a forwarding device must not do because it has
	// to send them on as they came.
	if (idev->config.forwarding)
		dev->wanted_features &= ~NETIF_F_LRO;
	dev_hold(dev);
	refcount_set(&idev->refcnt, 1);
	if (dev->flags & (IFF_NOARP | IFF_LOOPBACK))
		idev->config.accept_dad = -1;
	if (dev->type == ARPHRD_SIT && (dev->priv_flags & NETDEV_PRIV_ISATAP)) {
		pr_info("IPv6: %s: Disabled Multicast RS\n", dev->name);
		idev->config.router_solicitations = 0;
	}
	// Starts above any usual limit, so the first ipv6_create_tempaddr sees it as out of range and
	// draws a random offset.
	idev->desync_offset = 0xffffffffu;
	// Loopback and tunnel devices get -1, which ipv6_create_tempaddr and addrconf_temp_refresh
	// treat as temporary addresses being off.
	if ((dev->flags & IFF_LOOPBACK) || dev->type == ARPHRD_TUNNEL ||
	    dev->type == ARPHRD_TUNNEL6 || dev->type == ARPHRD_SIT || dev->type == ARPHRD_NONE)
		idev->config.use_tempaddr = -1;
	if (netif_running(dev) && addrconf_link_is_ready(dev))
		idev->dev6_flags |= DEV6_READY;
	idev->changed_at = addrconf_now();
	// The release store makes the fields set above visible to a reader who finds the pointer.
	// Initialisation that readers depend on must stay before this line. The registrations and
	// group joins follow because they work on a published state.
	__atomic_store_n(&dev->ip6_state, idev, __ATOMIC_RELEASE);
	if (!is_blackhole(dev)) {
		/* A device named like a settings directory ("all", "default") has no table. */
		(void)ipv6_proc_device_register(idev);
		(void)addrconf_settings_register(idev);
		join_device_groups(idev);
	}
	return idev;
}

// Returns the existing state or a new one. Failure is an error pointer, so callers must test with
// is_error_ptr and not for null. No reference is added.
ipv6_dev_state *ipv6_dev_state_get_or_create(net_device *dev)
{
	ASSERT_RTNL();
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev) {
		idev = ipv6_dev_state_create(dev);
		if (is_error_ptr(idev))
			return idev;
	}
	return idev;
}

ipv6_dev_state *addrconf_dev_prepare(net_device *dev)
{
	ASSERT_RTNL();
	ipv6_dev_state *idev = ipv6_dev_state_get_or_create(dev);
	if (is_error_ptr(idev))
		return idev;
	// The state exists but is switched off. It stays attached to the device, and only this caller
	// is refused.
	if (idev->config.disable_ipv6)
		return error_ptr<ipv6_dev_state>(-EACCES);
	if (!(dev->flags & IFF_LOOPBACK) && !l3_master(dev))
		(void)addrconf_route_multicast_add(dev);
	return idev;
}

void ipv6_ifaddr_hold(ipv6_ifaddr *ifa)
{
	refcount_inc(&ifa->refcnt);
}

// Drops one reference. The last one releases the device state and hands the memory to RCU. By then
// the address must be off the hash and marked IFADDR_DEAD, which ipv6_ifaddr_delete takes care of.
void ipv6_ifaddr_put(ipv6_ifaddr *ifa)
{
	if (!refcount_dec_and_test(&ifa->refcnt))
		return;
	WARN_ON(!list_empty(&ifa->hash_link));
	ipv6_dev_state_put(ifa->devstate);
	if (cancel_delayed_work(&ifa->probe_work))
		pr_notice("IPv6: delayed DAD work was pending while freeing ifa=%p\n",
			  static_cast<void *>(ifa));
	if (ifa->state != IFADDR_DEAD) {
		// An address that was never marked dead may still be in use somewhere, so it is reported
		// and its memory is deliberately not freed.
		pr_warn("IPv6: Freeing alive inet6 address %p\n", static_cast<void *>(ifa));
		return;
	}
	call_rcu(&ifa->rcu, ifaddr_free_rcu);
}

// Checks the request, builds the address with its route, then links it into the namespace hash and
// the device lists. The result carries one reference for the caller, besides those held by the
// hash and the lists. Failure returns an error pointer. Duplicate detection is not started here;
// callers do that with addrconf_dad_start.
ipv6_ifaddr *ipv6_ifaddr_create(ipv6_dev_state *idev, const ipv6_ifaddr_config *cfg, bool may_sleep,
				netlink_extack_record *ack)
{
	net_device *dev = idev->dev;
	net_namespace *net = dev_net(dev);
	const in6_addr *addr = cfg->addr;
	if (ipv6_addr_any(addr)) {
		netlink_extack_set_message(ack, "ipv6: Invalid address");
		return error_ptr<ipv6_ifaddr>(-EADDRNOTAVAIL);
	}
	// Multicast addresses are accepted only with IFA_F_MCAUTOJOIN.
	if (ipv6_addr_is_multicast(addr) && !(cfg->flags & IFA_F_MCAUTOJOIN)) {
		netlink_extack_set_message(
		    ack, "ipv6: Cannot assign multicast address without \"IFA_F_MCAUTOJOIN\" flag");
		return error_ptr<ipv6_ifaddr>(-EADDRNOTAVAIL);
	}
	if (!(dev->flags & IFF_LOOPBACK) && !l3_master(dev) && ipv6_addr_loopback(addr)) {
		netlink_extack_set_message(ack,
					   "ipv6: Cannot assign loopback address on this device");
		return error_ptr<ipv6_ifaddr>(-EADDRNOTAVAIL);
	}
	if (idev->dead) {
		netlink_extack_set_message(ack, "ipv6: device is going away");
		return error_ptr<ipv6_ifaddr>(-ENODEV);
	}
	if (idev->config.disable_ipv6) {
		netlink_extack_set_message(ack, "ipv6: IPv6 is disabled on this device");
		return error_ptr<ipv6_ifaddr>(-EACCES);
	}
	// The validator chain is consulted only when the caller may sleep, so addresses made from
	// router advertisements, which pass false, skip it.
	if (may_sleep) {
		int err = notifier_to_errno(
		    inet6addr_validate(NETDEV_ADDR_UP, const_cast<ipv6_ifaddr_config *>(cfg)));
		if (err < 0)
			return error_ptr<ipv6_ifaddr>(err);
	}
	unsigned gfp = may_sleep ? GFP_KERNEL : GFP_ATOMIC;
	auto *ifa = static_cast<ipv6_ifaddr *>(kzalloc(sizeof(ipv6_ifaddr), gfp));
	if (!ifa)
		return error_ptr<ipv6_ifaddr>(-ENOBUFS);
	// The route is created before anything is linked, so failure here needs only a kfree. It does
	// not enter the table until insert_host_route.
	fib6_route_info *r = rt6_address_route_create(net, idev, addr, false, gfp, ack);
	if (is_error_ptr(r)) {
		int err = int(ptr_error(r));
		kfree(ifa);
		return error_ptr<ipv6_ifaddr>(err);
	}
	if (idev->nd_params)
		idev->nd_params->data_set = ~0u;
	spin_lock_init(&ifa->lock);
	delayed_work_init(&ifa->probe_work, addrconf_dad_worker);
	INIT_LIST_HEAD(&ifa->hash_link);
	INIT_LIST_HEAD(&ifa->dev_link);
	INIT_LIST_HEAD(&ifa->walk_link);
	INIT_LIST_HEAD(&ifa->temp_link);
	ifa->addr = *addr;
	if (cfg->peer)
		ifa->peer = *cfg->peer;
	ifa->scope = cfg->scope;
	ifa->prefix_length = cfg->prefix_length;
	ifa->route_metric = cfg->route_metric;
	// Unless detection is waived by IFA_F_NODAD, the address starts tentative and ipv6_chk_addr
	// does not report it yet.
	ifa->flags = cfg->flags | (cfg->flags & IFA_F_NODAD ? 0 : IFA_F_TENTATIVE);
	ifa->origin = cfg->origin;
	ifa->valid_life = cfg->valid_life;
	ifa->preferred_life = cfg->preferred_life;
	ifa->host_route = r;
	ifa->state = IFADDR_PREPROBE;
	// A temporary address takes over the reference its creator holds on the public address. It
	// also keeps the public address's refresh time, because its lifetimes are counted from there.
	if (cfg->public_addr) {
		ifa->public_addr = const_cast<ipv6_ifaddr *>(cfg->public_addr);
		ifa->created_at = cfg->created_at;
		ifa->refreshed_at = cfg->refreshed_at;
	} else {
		ifa->created_at = ifa->refreshed_at = addrconf_now();
	}
	refcount_set(&ifa->refcnt, 1);
	ipv6_dev_state_hold(idev);
	ifa->devstate = idev;

	addrconf_net_state *ns = addrconf_net(net);
	unsigned b = addrconf_hash(net, addr);
	// The duplicate check and the insertion share one hold of the lock. Otherwise two callers
	// could both find the address absent and both add it.
	spin_lock_bh(&ns->hash_lock);
	list_head *p;
	list_for_each(p, &ns->buckets[b])
	{
		ipv6_ifaddr *o = list_entry(p, ipv6_ifaddr, hash_link);
		// The same address may exist on several devices of the namespace; it is a duplicate only
		// on the same device.
		if (ipv6_addr_equal(&o->addr, addr) && o->devstate->dev == dev) {
			spin_unlock_bh(&ns->hash_lock);
			// Marking it dead lets the put below free the memory. The public address is detached
			// because on failure its reference stays with the caller, who drops it.
			ifa->state = IFADDR_DEAD;
			ifa->public_addr = nullptr;
			remove_host_route(ifa);
			ipv6_ifaddr_put(ifa);
			return error_ptr<ipv6_ifaddr>(-EEXIST);
		}
	}
	ipv6_ifaddr_hold(ifa); /* the hash's */
	list_add(&ifa->hash_link, &ns->buckets[b]);
	spin_unlock_bh(&ns->hash_lock);

	spin_lock_bh(&idev->lock);
	// The device list runs from the widest scope to the narrowest. The new address goes in front
	// of the first entry whose scope is not larger, so among equals the newest comes first. With
	// global, link-local in the list, a new global address becomes the head.
	int scope = source_scope(addr);
	list_head *before = &idev->address_list;
	list_for_each(p, &idev->address_list)
	{
		ipv6_ifaddr *o = list_entry(p, ipv6_ifaddr, dev_link);
		if (source_scope(&o->addr) <= scope) {
			before = p;
			break;
		}
	}
	ipv6_ifaddr_hold(ifa); /* the list's */
	// Adding at the tail of an entry means linking just before it. If no entry matched, before is
	// still the list head and the address goes to the end.
	list_add_tail(&ifa->dev_link, before);
	if (ifa->flags & IFA_F_TEMPORARY) {
		list_add(&ifa->temp_link, &idev->temporary_list);
		ipv6_ifaddr_hold(ifa);
	}
	spin_unlock_bh(&idev->lock);
	/* Without detection the address is usable as soon as it is listed, and so must be its
	 * local route; the announcement still waits for the detection worker. */
	if (!(ifa->flags & IFA_F_TENTATIVE))
		insert_host_route(ifa);
	(void)inet6addr_notify(NETDEV_ADDR_UP, ifa);
	return ifa;
}

// Takes an address down and uses up the caller's reference. Only the first caller to move the
// state to IFADDR_DEAD does the work; a later one just drops its reference. The hash, device and
// temporary lists each give back the reference they held, and the caller's own keeps the address
// valid until the last line.
void ipv6_ifaddr_delete(ipv6_ifaddr *ifa)
{
	ASSERT_RTNL();
	ipv6_dev_state *idev = ifa->devstate;
	net_namespace *net = dev_net(idev->dev);
	spin_lock_bh(&ifa->lock);
	int old = ifa->state;
	ifa->state = IFADDR_DEAD;
	spin_unlock_bh(&ifa->lock);
	if (old == IFADDR_DEAD) {
		ipv6_ifaddr_put(ifa);
		return;
	}
	addrconf_net_state *ns = addrconf_net(net);
	spin_lock_bh(&ns->hash_lock);
	bool hashed = !list_empty(&ifa->hash_link);
	list_del_init(&ifa->hash_link);
	spin_unlock_bh(&ns->hash_lock);
	if (hashed)
		ipv6_ifaddr_put(ifa);

	// The decision about the prefix route is made under the device lock, where the other addresses
	// can be walked. The route itself is changed only after the lock is released.
	prefix_route_fate fate = prefix_route_fate::nop;
	unsigned long expires = 0;
	spin_lock_bh(&idev->lock);
	if (ifa->flags & IFA_F_TEMPORARY) {
		if (!list_empty(&ifa->temp_link)) {
			list_del_init(&ifa->temp_link);
			// Gives back the reference on the public address that was handed over at creation.
			if (ifa->public_addr) {
				ipv6_ifaddr_put(ifa->public_addr);
				ifa->public_addr = nullptr;
			}
			ipv6_ifaddr_put(ifa);
		}
	}
	if (!(ifa->flags & IFA_F_NOPREFIXROUTE))
		fate = addrconf_route_prefix_check(ifa, &expires);
	bool listed = !list_empty(&ifa->dev_link);
	list_del_init(&ifa->dev_link);
	spin_unlock_bh(&idev->lock);
	if (listed)
		ipv6_ifaddr_put(ifa);

	addrconf_dad_cancel(ifa);
	ipv6_ifaddr_notify(RTM_DELADDR, ifa);
	(void)inet6addr_notify(NETDEV_ADDR_DOWN, ifa);
	if (fate != prefix_route_fate::nop)
		addrconf_route_prefix_cleanup(ifa, expires, fate == prefix_route_fate::del, false);
	rt6_prefsrc_remove(net, &ifa->addr);
	ipv6_ifaddr_put(ifa);
}

// Announces a change and brings routes and groups into line with it. RTM_NEWADDR adds them and
// RTM_DELADDR removes them. Event 0 is sent as RTM_NEWADDR but touches no routes, which suits a
// change of lifetimes or flags. Each event raises addr_gen; once the device state is dead nothing
// happens at all.
void ipv6_ifaddr_notify(int event, ipv6_ifaddr *ifa)
{
	ipv6_dev_state *idev = ifa->devstate;
	if (idev->dead)
		return;
	net_namespace *net = dev_net(idev->dev);
	addrconf_ifaddr_message(event ? event : RTM_NEWADDR, ifa);
	if (event == RTM_NEWADDR) {
		if (ifa->host_route)
			insert_host_route(ifa);
		else if (idev->dev->flags & IFF_UP)
			pr_warn(
			    "IPv6: BUG: Address %pI6c on device %s is missing its host route.\n",
			    &ifa->addr, idev->dev->name);
		if (idev->config.forwarding)
			addrconf_anycast_join(ifa);
		peer_route(ifa, true);
	} else if (event == RTM_DELADDR) {
		if (idev->config.forwarding)
			addrconf_anycast_leave(ifa);
		// The group is left for each removed address, whether or not forwarding is on.
		addrconf_solicited_leave(idev, &ifa->addr);
		peer_route(ifa, false);
		remove_host_route(ifa);
		addrconf_bump_routing_gen(net);
	}
	__atomic_add_fetch(&addrconf_net(net)->addr_gen, 1, __ATOMIC_RELAXED);
}

// Joins the subnet-router anycast address, which is the prefix with all host bits zero. A /127 or
// /128 has no room for it: on a /127 it would be one of the two ends of the link.
void addrconf_anycast_join(ipv6_ifaddr *ifa)
{
	if (ifa->prefix_length >= 127)
		return;
	in6_addr p;
	prefix_of(&p, &ifa->addr, ifa->prefix_length);
	if (!ipv6_addr_any(&p))
		ipv6_dev_ac_join(ifa->devstate, &p);
}

void addrconf_anycast_leave(ipv6_ifaddr *ifa)
{
	if (ifa->prefix_length >= 127)
		return;
	in6_addr p;
	prefix_of(&p, &ifa->addr, ifa->prefix_length);
	if (!ipv6_addr_any(&p))
		ipv6_dev_ac_leave(ifa->devstate, &p);
}

// Joins the group on which neighbour solicitations for this address arrive. Loopback and NOARP
// devices do no neighbour resolution, and addrconf_solicited_leave skips the same devices so that
// joins and leaves stay paired.
void addrconf_solicited_join(net_device *dev, const in6_addr *addr)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev || (dev->flags & (IFF_LOOPBACK | IFF_NOARP)))
		return;
	in6_addr g;
	solicited_node(&g, addr);
	ipv6_dev_mc_join(idev, &g);
}

void addrconf_solicited_leave(ipv6_dev_state *idev, const in6_addr *addr)
{
	if (idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP))
		return;
	in6_addr g;
	solicited_node(&g, addr);
	ipv6_dev_mc_leave(idev, &g);
}

/* Lookups. */

net_device *ipv6_addr_owner_find(net_namespace *net, const in6_addr *addr, const net_device *dev,
				 bool any_device, bool strict, u32 excluded_flags)
{
	// Finds the device that owns an address. The address must match and carry none of the excluded
	// flags. It then counts if no device was asked for, if it sits on that device, or if the
	// search is not strict and the address is neither link-local nor loopback. No reference is
	// taken on the device, so the caller must make sure it stays.
	addrconf_net_state *ns = addrconf_net(net);
	net_device *found = nullptr;
	if (!ns)
		return nullptr; /* address configuration has not started */
	rcu_read_lock();
	list_head *p;
	list_for_each(p, &ns->buckets[addrconf_hash(net, addr)])
	{
		ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, hash_link);
		if (!ipv6_addr_equal(&ifa->addr, addr))
			continue;
		u32 flags = load_once(ifa->flags);
		// An optimistic address may be used while detection still runs, so it is not treated as
		// tentative.
		if (flags & IFA_F_OPTIMISTIC)
			flags &= ~IFA_F_TENTATIVE;
		if (flags & excluded_flags)
			continue;
		net_device *d = ifa->devstate->dev;
		u32 type = __ipv6_addr_type(addr);
		if (!dev || any_device || d == dev ||
		    (!(type & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)) && !strict)) {
			found = d;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

bool ipv6_chk_addr_flags(net_namespace *net, const in6_addr *addr, const net_device *dev,
			 bool skip_dev_check, int strict, u32 banned_flags)
{
	return ipv6_addr_owner_find(net, addr, dev, skip_dev_check, strict != 0, banned_flags) !=
	       nullptr;
}

// Without a device the search covers all of them. Addresses still under detection do not count as
// owned, unless they are optimistic.
bool ipv6_chk_addr(net_namespace *net, const in6_addr *addr, const net_device *dev, int strict)
{
	return ipv6_chk_addr_flags(net, addr, dev, !dev, strict, IFA_F_TENTATIVE);
}

net_device *ipv6_addr_device_find(net_namespace *net, const in6_addr *addr, const net_device *dev)
{
	return ipv6_addr_owner_find(net, addr, dev, false, true, IFA_F_TENTATIVE);
}

// Like ipv6_addr_owner_find, but returns the address itself with a reference that the caller must
// drop, and ignores flags, so tentative addresses are found too.
ipv6_ifaddr *ipv6_ifaddr_lookup(net_namespace *net, const in6_addr *addr, const net_device *dev,
				bool strict)
{
	addrconf_net_state *ns = addrconf_net(net);
	ipv6_ifaddr *found = nullptr;
	if (!ns)
		return nullptr;
	rcu_read_lock();
	list_head *p;
	list_for_each(p, &ns->buckets[addrconf_hash(net, addr)])
	{
		ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, hash_link);
		if (!ipv6_addr_equal(&ifa->addr, addr))
			continue;
		u32 type = __ipv6_addr_type(addr);
		if (!dev || ifa->devstate->dev == dev ||
		    (!(type & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)) && !strict)) {
			// The count may already have reached zero while another thread frees the address. Such
			// an entry is passed over, not revived.
			if (refcount_inc_not_zero(&ifa->refcnt)) {
				found = ifa;
				break;
			}
		}
	}
	rcu_read_unlock();
	return found;
}

// Tells whether the device has an address that shares the first prefix_length bits with addr.
// ipv6_chk_prefix asks the same with each address's own prefix length.
bool ipv6_chk_custom_prefix(const in6_addr *addr, unsigned prefix_length, const net_device *dev)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return false;
	bool found = false;
	spin_lock_bh(&idev->lock);
	list_head *p;
	list_for_each(p, &idev->address_list)
	{
		ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, dev_link);
		if (fib6_prefix_match(&ifa->addr, addr, int(prefix_length))) {
			found = true;
			break;
		}
	}
	spin_unlock_bh(&idev->lock);
	return found;
}

bool ipv6_chk_prefix(const in6_addr *addr, const net_device *dev)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return false;
	bool found = false;
	spin_lock_bh(&idev->lock);
	list_head *p;
	list_for_each(p, &idev->address_list)
	{
		ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, dev_link);
		if (fib6_prefix_match(&ifa->addr, addr, int(ifa->prefix_length))) {
			found = true;
			break;
		}
	}
	spin_unlock_bh(&idev->lock);
	return found;
}

// Copies out a link-local address of the device that has none of the excluded flags. It returns 0,
// or -EADDRNOTAVAIL with out left untouched.
int ipv6_linklocal_lookup(const net_device *dev, u32 excluded_flags, in6_addr *out)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return -EADDRNOTAVAIL;
	int err = -EADDRNOTAVAIL;
	spin_lock_bh(&idev->lock);
	list_head *p;
	// The list is sorted widest scope first, so walking backwards reaches link-local addresses at
	// once and can stop at the first wider scope.
	list_for_each_prev(p, &idev->address_list)
	{
		ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, dev_link);
		if (source_scope(&ifa->addr) > int(IPV6_ADDR_SCOPE_LINKLOCAL))
			break;
		if (ifa->scope == IPV6_ADDR_LINKLOCAL && !(ifa->flags & excluded_flags)) {
			*out = ifa->addr;
			err = 0;
			break;
		}
	}
	spin_unlock_bh(&idev->lock);
	return err;
}

int ipv6_ifaddr_count(ipv6_dev_state *idev)
{
	spin_lock_bh(&idev->lock);
	int n = int(list_count_nodes(&idev->address_list));
	spin_unlock_bh(&idev->lock);
	return n;
}

int ipv6_rpl_segments_loop(net_namespace *net, const in6_addr *segments, int count)
{
	int seen = 0;
	bool remote_since = false;
	for (int i = 0; i < count; i++) {
		bool local = ipv6_addr_owner_find(net, &segments[i], nullptr, true, false, 0);
		if (!local) {
			if (seen)
				remote_since = true;
			continue;
		}
		if (seen >= 2 && remote_since)
			return 1;
		seen++;
		remote_since = false;
	}
	return 0;
}

/* Prefix routes. */

int addrconf_route_prefix_add(const in6_addr *prefix, int plen, u32 metric, net_device *dev,
			      unsigned long expires, u32 flags, unsigned gfp)
{
	// A metric of 0 means the default of 256, and an expiry only takes effect as the caller's
	// flags say. Failures, such as the route already existing, are left to the caller.
	fib6_config cfg = {};
	cfg.table = RT_TABLE_MAIN;
	cfg.metric = metric ? metric : 256;
	cfg.dst_len = plen;
	// Host bits are cleared, so callers may pass a full address; addrconf_sit_config does.
	prefix_of(&cfg.dst, prefix, unsigned(plen));
	cfg.oif = dev->ifindex;
	cfg.expires = expires;
	cfg.flags = RTF_UP | flags;
	cfg.protocol = RTPROT_KERNEL;
	cfg.type = RTN_UNICAST;
	cfg.info.net = dev_net(dev);
	if (dev->type == ARPHRD_SIT && (dev->flags & IFF_POINTOPOINT))
		cfg.flags |= RTF_NONEXTHOP;
	return rt6_route_add(&cfg, gfp, nullptr);
}

int addrconf_route_multicast_add(net_device *dev)
{
	fib6_config cfg = {};
	cfg.table = RT_TABLE_MAIN;
	cfg.metric = 256;
	// Together with the length of 8 this gives ff00::/8, which covers all multicast addresses.
	cfg.dst.s6_addr[0] = 0xff;
	cfg.dst_len = 8;
	cfg.oif = dev->ifindex;
	cfg.flags = RTF_UP;
	cfg.protocol = RTPROT_KERNEL;
	cfg.type = RTN_MULTICAST;
	cfg.info.net = dev_net(dev);
	return rt6_route_add(&cfg, GFP_KERNEL, nullptr);
}

// Finds the prefix route of a device in the main table by exact prefix and length. All bits of
// flags must be set and none of noflags; gateway_free also skips routes through a gateway. The
// result carries a reference for the caller to drop, or is null.
fib6_route_info *addrconf_route_prefix_find(const in6_addr *prefix, int plen, const net_device *dev,
					    u32 flags, u32 noflags, bool gateway_free)
{
	net_namespace *net = dev_net(dev);
	fib6_table *t = rt6_net(net)->main_table;
	in6_addr key;
	prefix_of(&key, prefix, unsigned(plen));
	fib6_route_info *found = nullptr;
	rcu_read_lock();
	fib6_node *fn = fib6_tree_find_exact(&t->root, &key, plen, true);
	for (fib6_route_info *r = fn ? load_once(fn->leaf) : nullptr; r; r = load_once(r->next)) {
		// Routes with a separate nexthop object are skipped before leg[0] is examined.
		if (r->nh || r->leg[0].dev != dev)
			continue;
		if (gateway_free && r->leg[0].gw_family)
			continue;
		if ((r->flags & flags) != flags || (r->flags & noflags))
			continue;
		if (fib6_route_info_hold_safe(r))
			found = r;
		break;
	}
	rcu_read_unlock();
	return found;
}

// Decides what happens to the prefix route when ifa goes away, by looking at the device's other
// addresses in the same prefix. With none left the route is deleted. The caller holds the device
// lock.
prefix_route_fate addrconf_route_prefix_check(ipv6_ifaddr *ifa, unsigned long *expires)
{
	ipv6_dev_state *idev = ifa->devstate;
	prefix_route_fate fate = prefix_route_fate::del;
	*expires = jiffies;
	list_head *p;
	list_for_each(p, &idev->address_list)
	{
		ipv6_ifaddr *o = list_entry(p, ipv6_ifaddr, dev_link);
		if (o == ifa || o->prefix_length != ifa->prefix_length ||
		    !fib6_prefix_match(&o->addr, &ifa->addr, int(ifa->prefix_length)))
			continue;
		// Such an address keeps the route as it is, whatever the others say.
		if (o->flags & (IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE))
			return prefix_route_fate::nop;
		// Only addresses with a limited claim have been seen so far, so the route should last
		// until the latest of them ends. The walk continues, since a later entry can still demand
		// nop.
		fate = prefix_route_fate::expire;
		u32 valid = o->valid_life;
		if (valid != INFINITY_LIFE_TIME && valid > ADDRCONF_LIFETIME_CAP)
			valid = ADDRCONF_LIFETIME_CAP;
		unsigned long until = valid == INFINITY_LIFE_TIME
					  ? jiffies + 0x3fffffff
					  : (unsigned long)(o->refreshed_at + valid * HZ);
		if (long(until - *expires) > 0)
			*expires = until;
	}
	return fate;
}

// Carries out the decision of addrconf_route_prefix_check. Routes through a gateway and default
// routes are left out of the search, so they are not touched.
void addrconf_route_prefix_cleanup(ipv6_ifaddr *ifa, unsigned long expires, bool del, bool use_peer)
{
	net_device *dev = ifa->devstate->dev;
	const in6_addr *prefix = use_peer ? &ifa->peer : &ifa->addr;
	int plen = use_peer ? 128 : int(ifa->prefix_length);
	fib6_route_info *r = addrconf_route_prefix_find(prefix, plen, dev, 0, RTF_DEFAULT, true);
	if (!r)
		return;
	if (del) {
		(void)rt6_route_delete(dev_net(dev), r, false);
	} else if (!(r->flags & RTF_EXPIRES)) {
		// Only a route without an expiry gets one; a route that already has its own keeps it.
		// Listing it for garbage collection is what gets it removed in time.
		r->expires = expires;
		r->flags |= RTF_EXPIRES;
		fib6_gc_list_add(r);
	}
	fib6_route_info_put(r);
}

} // extern "C"

// The low 32 bits of the tick counter. Differences must be taken in u32 so that they stay right
// across a wrap: from 0xfffffff0 to 0x10 is 0x20 ticks.
u32 addrconf_now()
{
	return u32(jiffies);
}
