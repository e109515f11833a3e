/*
 * IPv6 route configuration: a request (`fib6_config`) is validated, made
 * into a route with its leg (the gateway checked against the table), and
 * inserted; deletion picks routes by prefix and filters. The route ioctls
 * come here too, and so do the events of address configuration and
 * devices: default routers learnt from advertisements, the host routes of
 * addresses, and devices going up, down or changing their MTU.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/err.h>
#include <norva/fib.h>
#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/slab.h>

#include "../ipv4/nexthop_internal.h"
#include "ip6_fib_internal.h"

namespace
{

// Turns a `fib6_config` into a reference-counted `fib6_route_info` and moves it in or out of the
// FIB tree, which is read under RCU while inserts and deletes take the table lock. An add runs
// validate, then rt6_route_info_create (with fib6_leg_init and, for gateways, gateway_validate),
// then rt6_route_insert; the multipath calls split one request into a config per leg. Whoever
// creates or finds a route owns a reference, and rt6_route_unlink consumes the one it is given.
// Gateway, address and device events instead walk the tables with callbacks whose return value
// decides what becomes of each route.
constexpr unsigned CLOCK_TICKS_PER_SECOND = 100;

// Refuses what a request may not ask for, before anything is allocated. The tests are chained, so
// the first failing one supplies the message. rt6_address_route_create does not pass through here,
// because it builds its config itself.
int validate(const fib6_config *cfg, netlink_extack_record *ack)
{
	const char *msg = nullptr;
	if (cfg->flags & RTF_PCPU)
		msg = "Userspace can not set RTF_PCPU";
	else if (cfg->flags & RTF_CACHE)
		msg = "Userspace can not set RTF_CACHE";
	else if (cfg->type > RTN_MAX)
		msg = "Invalid route type";
	else if (cfg->dst_len > 128 || cfg->dst_len < 0)
		msg = "Invalid prefix length";
	else if (cfg->src_len)
		msg = "Specifying source address requires IPV6_SUBTREES to be enabled";
	if (!msg)
		return 0;
	netlink_extack_set_message(ack, msg);
	return -EINVAL;
}

// Zeroes the bits beyond the prefix, so that equal prefixes are stored with equal addresses. With
// plen 61, bytes 0 to 6 stay; byte 7 has keep = 5 and is masked with 0xff << 3 = 0xf8; from byte 8
// on keep is negative and the byte becomes 0.
void clear_prefix_tail(in6_addr *a, int plen)
{
	for (int i = 0; i < 16; i++) {
		int keep = plen - i * 8;
		if (keep >= 8)
			continue;
		a->s6_addr[i] &= keep <= 0 ? 0 : u8(0xff << (8 - keep));
	}
}

// Looks the gateway up in the main table, whichever table the new route is meant for, and requires
// it to be directly reachable. When the caller has no device yet, the one found is handed back
// with a reference on it and on its IPv6 state, both of which fib6_leg_init later releases or
// keeps.
int gateway_check(fib6_config *cfg, net_device **devp, ipv6_dev_state **idevp)
{
	net_namespace *net = cfg->info.net;
	ipv6_flow_key fl = {};
	fl.oif = cfg->oif;
	fl.daddr = cfg->gateway;
	fib6_result res = {};
	(void)fib6_select_in_table(net, rt6_net(net)->main_table, cfg->oif, &fl, &res,
				   LKUP_IFACE | LKUP_IGNORE_LINKSTATE);
	// A leg that has a gateway itself is refused: the new gateway has to be on a link, not behind
	// another router.
	if (res.route == rt6_net(net)->null_info || (res.flags & RTF_REJECT) || !res.leg ||
	    res.leg->gw_family)
		return -EHOSTUNREACH;
	fib6_multipath_choose(net, &res, &fl, cfg->oif, cfg->oif != 0, nullptr,
			      LKUP_IFACE | LKUP_IGNORE_LINKSTATE);
	// A device named by the request has to agree with the one the table would use; *devp and
	// *idevp then stay as they are, and no further reference is taken.
	if (*devp) {
		if (*devp != res.leg->dev)
			return -EHOSTUNREACH;
		return 0;
	}
	*devp = res.leg->dev;
	dev_hold(*devp);
	*idevp = rt6_idev_get(*devp);
	return 0;
}

// Checks the gateway and settles the egress device. On success *devp is set and is not a loopback
// device. On failure *devp may still have been filled in by gateway_check, so the caller has to
// drop the references in both cases.
int gateway_validate(fib6_config *cfg, net_device **devp, ipv6_dev_state **idevp,
		     netlink_extack_record *ack)
{
	net_namespace *net = cfg->info.net;
	const in6_addr *gw = &cfg->gateway;
	// Only the low 16 bits are kept, so that the exact comparison for link-local below is not
	// upset by the bits above them.
	u32 type = __ipv6_addr_type(gw) & 0xffff;
	bool ll = type == (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST);
	// A link-local address has meaning on one link only, so it is compared with the addresses of
	// the egress device; other addresses are compared with those of all devices.
	if (*devp && rt6_addr_is_local(net, gw, ll ? *devp : nullptr)) {
		netlink_extack_set_message(ack, "Gateway can not be a local address");
		return -EINVAL;
	}
	if (!ll) {
		if (!(type & (IPV6_ADDR_UNICAST | IPV6_ADDR_MAPPED))) {
			netlink_extack_set_message(ack, "Invalid gateway address");
			return -EINVAL;
		}
		// With onlink the gateway is taken to be on the link, so having no route to it is fine. It
		// is refused only if an existing, non-reject route shows it to be something other than
		// unicast.
		if (cfg->flags & RTNH_F_ONLINK) {
			ipv6_flow_key fl = {};
			fl.daddr = *gw;
			fib6_result res = {};
			(void)fib6_result_lookup(net, 0, &fl, &res, 0);
			if (res.route != rt6_net(net)->null_info && !(res.flags & RTF_REJECT) &&
			    res.type != RTN_UNICAST) {
				netlink_extack_set_message(ack, "Nexthop has invalid gateway");
				return -EINVAL;
			}
		} else {
			int err = gateway_check(cfg, devp, idevp);
			if (err)
				return err;
		}
	}
	if (!*devp) {
		netlink_extack_set_message(ack, "Egress device not specified");
		return -EINVAL;
	}
	if ((*devp)->flags & IFF_LOOPBACK) {
		netlink_extack_set_message(
		    ack, "Egress device can not be loopback device for this route");
		return -EINVAL;
	}
	// Repeated because gateway_check may just have chosen the device; the first test was skipped
	// if there was none at that time.
	if (rt6_addr_is_local(net, gw, ll ? *devp : nullptr)) {
		netlink_extack_set_message(ack, "Gateway can not be a local address");
		return -EINVAL;
	}
	return 0;
}

/* Finds the first route of the configured prefix and metric. */
bool config_matches(const fib6_config *cfg, const fib6_route_info *r)
{
	// Zero in the request acts as a wildcard, here and for the protocol, so a deletion without a
	// metric matches routes of any metric.
	if (cfg->metric && cfg->metric != r->metric)
		return false;
	if (cfg->protocol && cfg->protocol != r->protocol)
		return false;
	return true;
}

// Removes r and the other legs of its multipath group under one hold of the lock, so no other
// holder of the lock sees half a group. The siblings go first because r is the head of the list
// being walked. Only the result for r is returned, and the caller's reference to r is consumed.
int delete_with_siblings(net_namespace *net, fib6_route_info *r, fib6_config *cfg)
{
	fib6_table *t = r->table;
	rt6_request_info info = cfg->info;
	info.net = net;
	int err;
	spin_lock_bh(&t->lock);
	if (r == rt6_net(net)->null_info) {
		err = -ENOENT;
	} else {
		fib6_route_info *s, *tmp;
		list_for_each_entry_safe(s, tmp, &r->siblings, siblings)(void)
		    fib6_tree_delete(s, &info);
		err = fib6_tree_delete(r, &info);
	}
	spin_unlock_bh(&t->lock);
	fib6_route_info_put(r);
	return err;
}

/* One entry of a multipath attribute (rtnexthop: length, flags, hops, interface, attributes). */
struct rtnexthop_view {
	int ifindex;
	u8 flags;
	u8 hops;
	bool has_gateway;
	in6_addr gateway;
};

/* Reads the entry at *p and steps past it: false when no valid entry is left. */
bool rtnexthop_next(const u8 **p, int *rem, rtnexthop_view *v)
{
	// The fixed head takes 8 bytes: length at 0, flags at 2, hops at 3, interface at 4. An empty
	// attribute stops here, before the pointer is read.
	if (*rem < 8)
		return false;
	const u8 *e = *p;
	u16 len;
	__builtin_memcpy(&len, e, 2);
	// len counts the head too, so less than 8 is malformed, and more than *rem would run past the
	// attribute.
	if (len < 8 || len > *rem)
		return false;
	*v = {};
	v->flags = e[2];
	v->hops = e[3];
	__builtin_memcpy(&v->ifindex, e + 4, 4);
	// Walks the attributes inside the entry. A gateway has alen 20, a 4-byte head and 16 bytes of
	// address, so an entry carrying just that has len 28.
	for (int off = 8; off + 4 <= len;) {
		u16 alen, atype;
		__builtin_memcpy(&alen, e + off, 2);
		__builtin_memcpy(&atype, e + off + 2, 2);
		// alen below 4 has to stop the walk, since an alen of 0 would never advance off. A
		// malformed attribute ends only this inner loop; the entry is still returned with what was
		// read so far.
		if (alen < 4 || off + alen > len)
			break;
		if (atype == RTA_GATEWAY && alen >= 20) {
			__builtin_memcpy(&v->gateway, e + off + 4, 16);
			v->has_gateway = true;
		}
		off += (alen + 3) & ~3;
	}
	// Entries start on 4-byte boundaries. The last one may lack its padding: with len 29 and *rem
	// 29 the step is 32 and *rem becomes -3, which the signed test at the top takes as the end.
	int step = (len + 3) & ~3;
	*p += step;
	*rem -= step;
	return true;
}

} // namespace

extern "C" {

/* The host's addresses are known by their local host routes until address records exist. */
bool rt6_addr_is_local(net_namespace *net, const in6_addr *addr, net_device *dev)
{
	fib6_table *t = rt6_net(net)->main_table;
	bool found = false;
	rcu_read_lock();
	fib6_node *fn = fib6_tree_find_exact(&t->root, addr, 128, true);
	// Routes with an nh are passed over before leg[0] is read, since rt6_route_info_create returns
	// for them without filling it. A null dev accepts the address on any device.
	for (fib6_route_info *r = fn ? load_once(fn->leaf) : nullptr; r; r = load_once(r->next))
		if (!r->nh && (r->flags & RTF_LOCAL) && (!dev || r->leg[0].dev == dev))
			found = true;
	rcu_read_unlock();
	return found;
}

// Fills one leg from the request. On success leg->dev takes over the device reference, while the
// reference on the IPv6 state is used only for the checks and dropped on every way out. On failure
// both are dropped and leg->dev is never set.
int fib6_leg_init(net_namespace *net, fib6_nexthop_leg *leg, fib6_config *cfg, unsigned gfp,
		  netlink_extack_record *ack)
{
	net_device *dev = nullptr;
	ipv6_dev_state *idev = nullptr;
	int err = -ENODEV;
	leg->family = 10;
	// Here only the gateway is stored; the device, weight and cpu_copy are left untouched.
	if (cfg->is_fdb) {
		leg->gw = cfg->gateway;
		leg->gw_family = 10;
		return 0;
	}
	if (cfg->oif) {
		dev = dev_get_by_index(net, cfg->oif);
		if (!dev)
			goto out;
		idev = rt6_idev_get(dev);
		if (!idev)
			goto out;
	}
	if (cfg->flags & RTNH_F_ONLINK) {
		if (!dev) {
			netlink_extack_set_message(ack, "Nexthop device required for onlink");
			goto out;
		}
		if (!(dev->flags & IFF_UP)) {
			netlink_extack_set_message(ack, "Nexthop device is not up");
			err = -ENETDOWN;
			goto out;
		}
		leg->flags |= RTNH_F_ONLINK;
	}
	leg->weight = 1;
	// A reject route needs no real egress, so the requested device is exchanged for the loopback
	// device, moving the reference along. The gateway, carrier and device-up checks are jumped
	// over.
	if (cfg->flags & RTF_REJECT) {
		if (dev)
			dev_put(dev);
		ipv6_dev_state_put(idev);
		dev = net->loopback_dev;
		if (dev)
			dev_hold(dev);
		idev = rt6_idev_get(dev);
		goto set_dev;
	}
	if (cfg->flags & RTF_GATEWAY) {
		err = gateway_validate(cfg, &dev, &idev, ack);
		if (err)
			goto out;
		leg->gw = cfg->gateway;
		leg->gw_family = 10;
	}
	// err is 0 after a successful gateway_validate and has to be an error again before the jump
	// below.
	err = -ENODEV;
	if (!dev)
		goto out;
	if (!idev || idev->config.disable_ipv6) {
		netlink_extack_set_message(ack, "IPv6 is disabled on nexthop device");
		err = -EACCES;
		goto out;
	}
	if (!(dev->flags & IFF_UP) && !cfg->ignore_dev_down) {
		netlink_extack_set_message(ack, "Nexthop device is not up");
		err = -ENETDOWN;
		goto out;
	}
	// Local and anycast routes do not depend on the carrier; device_down_decide leaves them out of
	// NETDEV_CHANGE for the same flags.
	if (!(cfg->flags & (RTF_LOCAL | RTF_ANYCAST)) && !netif_carrier_ok(dev))
		leg->flags |= RTNH_F_LINKDOWN;
set_dev:
	// Allocated after all checks, so the error path has only the two references to undo.
	leg->cpu_copy = static_cast<ipv6_route **>(kzalloc(sizeof(ipv6_route *), gfp));
	if (!leg->cpu_copy) {
		err = -ENOMEM;
		goto out;
	}
	leg->dev = dev;
	leg->oif = dev ? dev->ifindex : 0;
	ipv6_dev_state_put(idev);
	return 0;
out:
	if (dev)
		dev_put(dev);
	ipv6_dev_state_put(idev);
	return err;
}

// Builds a route without inserting it. The caller gets the one reference, or an error pointer and
// never null. The legs come either from a nexthop object (nh_id) or from leg[0], not both.
fib6_route_info *rt6_route_info_create(fib6_config *cfg, unsigned gfp, netlink_extack_record *ack)
{
	net_namespace *net = cfg->info.net;
	fib6_table *t = fib6_main_table_get(net, cfg->table);
	if (!t)
		return error_ptr<fib6_route_info>(-ENOBUFS);
	fib6_route_info *r = fib6_route_info_alloc(gfp, !cfg->nh_id);
	if (!r)
		return error_ptr<fib6_route_info>(-ENOMEM);
	int err = 0;
	if (cfg->metrics_len) {
		u32 m[RTAX_MAX] = {};
		err = fib_metrics_parse(cfg->metrics, cfg->metrics_len, m, ack);
		if (err)
			goto fail;
		// Metrics are numbered from 1 but stored from slot 0, hence i + 1. Zero means not given
		// and is left out.
		for (unsigned i = 0; i < RTAX_MAX; i++)
			if (m[i])
				fib6_set_route_metric(r, i + 1, m[i]);
	}
	if (cfg->flags & RTF_ADDRCONF)
		r->no_count = 1;
	// The request counts in hundredths of a second: at HZ 1000 an expires of 500 is 500 * 10 =
	// 5000 jiffies, or 5 seconds from now.
	if (cfg->flags & RTF_EXPIRES)
		r->expires = jiffies + cfg->expires * (HZ / CLOCK_TICKS_PER_SECOND);
	r->protocol = u8(cfg->protocol ? cfg->protocol : RTPROT_BOOT);
	r->table = t;
	r->metric = cfg->metric;
	r->type = u8(cfg->type ? cfg->type : RTN_UNICAST);
	// The gateway and onlink are properties of the leg, where fib6_leg_init records them in
	// gw_family and leg->flags.
	r->flags = cfg->flags & ~(RTF_GATEWAY | RTNH_F_ONLINK);
	r->dst.addr = cfg->dst;
	r->dst.plen = u32(cfg->dst_len);
	clear_prefix_tail(&r->dst.addr, cfg->dst_len);
	if (cfg->nh_id) {
		nexthop *nh = nexthop_lookup_id(net, cfg->nh_id);
		if (!nh) {
			netlink_extack_set_message(ack, "Nexthop id does not exist");
			err = -EINVAL;
			goto fail;
		}
		err = nexthop_check_for_ipv6_route(nh, cfg, ack);
		if (err)
			goto fail;
		// An object found by its id may already be on its way out. r->nh is assigned only after a
		// reference was gained, so the failure path never releases a route holding an object it
		// does not own.
		if (load_once(nh->removing) || !refcount_inc_not_zero(&nh->refcnt)) {
			netlink_extack_set_message(ack, "Nexthop has been deleted");
			err = -ENOENT;
			goto fail;
		}
		r->nh = nh;
		return r;
	}
	err = fib6_leg_init(net, &r->leg[0], cfg, gfp, ack);
	if (err)
		goto fail;
	{
		net_device *dev = r->leg[0].dev;
		// Besides explicit rejects, a prefix sent out of a loopback device becomes a reject route,
		// unless it is the loopback address itself, lies within multicast, or is a local or
		// anycast route. The length of at least 8 makes sure the whole prefix is multicast, not
		// just its base address. The flags are replaced, not added to.
		if ((cfg->flags & RTF_REJECT) ||
		    (dev && (dev->flags & IFF_LOOPBACK) &&
		     !(r->dst.plen == 128 && ipv6_addr_loopback(&r->dst.addr)) &&
		     !(r->dst.plen >= 8 && ipv6_addr_is_multicast(&r->dst.addr)) &&
		     !(cfg->flags & (RTF_LOCAL | RTF_ANYCAST))))
			r->flags = RTF_REJECT | RTF_NONEXTHOP;
	}
	// Comes after fib6_leg_init because the preferred source has to be an address of the leg's own
	// device.
	if (!ipv6_addr_any(&cfg->prefsrc)) {
		if (!rt6_addr_is_local(net, &cfg->prefsrc, r->leg[0].dev)) {
			netlink_extack_set_message(ack, "Invalid source address");
			err = -EINVAL;
			goto fail;
		}
		r->prefsrc.addr = cfg->prefsrc;
		r->prefsrc.plen = 128;
	}
	return r;
fail:
	fib6_route_info_put(r);
	return error_ptr<fib6_route_info>(err);
}

// Only lends the route to the tree code: the caller's reference stays with the caller, whether or
// not the insert succeeds.
int rt6_route_insert(fib6_route_info *r, rt6_request_info *info, netlink_extack_record *ack)
{
	fib6_table *t = r->table;
	spin_lock_bh(&t->lock);
	int err = fib6_tree_insert(&t->root, r, info, ack);
	spin_unlock_bh(&t->lock);
	return err;
}

int rt6_route_add(fib6_config *cfg, unsigned gfp, netlink_extack_record *ack)
{
	TRY(validate(cfg, ack));
	fib6_route_info *r = rt6_route_info_create(cfg, gfp, ack);
	if (is_error_ptr(r))
		return int(ptr_error(r));
	int err = rt6_route_insert(r, &cfg->info, ack);
	// Drops the creation reference on success as well as on failure; after a failed insert nothing
	// else here needs the route.
	fib6_route_info_put(r);
	return err;
}

// Consumes the caller's reference in every case, even for the null route, which is never deleted
// and gives -ENOENT.
int rt6_route_unlink(fib6_route_info *r, rt6_request_info *info)
{
	int err = -ENOENT;
	if (r != rt6_net(info->net)->null_info) {
		fib6_table *t = r->table;
		spin_lock_bh(&t->lock);
		err = fib6_tree_delete(r, info);
		spin_unlock_bh(&t->lock);
	}
	fib6_route_info_put(r);
	return err;
}

int rt6_route_delete(net_namespace *net, fib6_route_info *r, bool skip_notify)
{
	rt6_request_info info = {.nlh = nullptr,
				 .net = net,
				 .portid = 0,
				 .skip_notify = skip_notify,
				 .skip_notify_kernel = 0};
	// Balances the reference that rt6_route_unlink drops, so the caller's own one survives the
	// call.
	fib6_route_info_hold(r);
	return rt6_route_unlink(r, &info);
}

// Deletes the first route of the prefix that passes the filters, and gives -ESRCH if none does.
// Metric, protocol, interface and nexthop id each filter only when nonzero, the gateway only with
// RTF_GATEWAY.
int rt6_route_del(fib6_config *cfg, netlink_extack_record *ack)
{
	net_namespace *net = cfg->info.net;
	fib6_table *t = fib6_main_table_get(net, cfg->table);
	if (!t) {
		netlink_extack_set_message(ack, "FIB table does not exist");
		return -ESRCH;
	}
	rcu_read_lock();
	fib6_node *fn =
	    fib6_tree_find_exact(&t->root, &cfg->dst, cfg->dst_len, !(cfg->flags & RTF_CACHE));
	if (!fn) {
		rcu_read_unlock();
		return -ESRCH;
	}
	for (fib6_route_info *r = fn->leaf; r; r = r->next) {
		if (r == rt6_net(net)->null_info)
			continue;
		if (cfg->nh_id && r->nh && r->nh->id != cfg->nh_id)
			continue;
		if (cfg->flags & RTF_CACHE) {
			if (cfg->nh_id && !r->nh)
				continue;
			/* The exception for the destination on the route's leg, or on the first
			 * leg of its object that has one. */
			ipv6_route *rt = nullptr;
			(void)for_each_route_leg(r, [&](fib6_nexthop_leg *leg) {
				fib6_result res = {r, leg, r->flags, r->type};
				rt = rt6_excp_lookup(&res, &cfg->dst, nullptr);
				return rt != nullptr;
			});
			if (!rt) {
				rcu_read_unlock();
				return 0;
			}
			if ((cfg->oif && (!rt->d.dev || rt->d.dev->ifindex != cfg->oif)) ||
			    ((cfg->flags & RTF_GATEWAY) &&
			     !ipv6_addr_equal(&cfg->gateway, &rt->gateway)))
				continue;
			rcu_read_unlock();
			return rt6_excp_remove_route(rt);
		}
		if (!config_matches(cfg, r))
			continue;
		// A route with a nexthop object is removed as a whole; the interface and gateway of the
		// request are not compared, as leg[0] is not filled.
		if (r->nh) {
			if (!fib6_route_info_hold_safe(r))
				continue;
			rcu_read_unlock();
			return rt6_route_unlink(r, &cfg->info);
		}
		// An id was asked for, but this route has no object, so it cannot be the one meant.
		if (cfg->nh_id)
			continue;
		const fib6_nexthop_leg *leg = &r->leg[0];
		if (cfg->oif && (!leg->dev || leg->dev->ifindex != cfg->oif))
			continue;
		if ((cfg->flags & RTF_GATEWAY) && !ipv6_addr_equal(&cfg->gateway, &leg->gw))
			continue;
		// The reference must be gained before rcu_read_unlock, after which nothing else keeps r
		// alive. If its count has already reached zero, the route is being freed and the search
		// goes on.
		if (!fib6_route_info_hold_safe(r))
			continue;
		rcu_read_unlock();
		// Naming a gateway picks out a single leg. Without one the request means the whole route:
		// for a route of three legs, the prefix alone removes all three, while prefix and gateway
		// remove one.
		if (cfg->flags & RTF_GATEWAY)
			return rt6_route_unlink(r, &cfg->info);
		return delete_with_siblings(net, r, cfg);
	}
	rcu_read_unlock();
	return -ESRCH;
}

/* The multipath attribute: rtnexthop entries (length, flags, hops, interface, attributes). */
int rt6_multipath_add(fib6_config *cfg, netlink_extack_record *ack)
{
	TRY(validate(cfg, ack));
	constexpr int MAX_LEGS = 16;
	// All legs are built before the first is inserted, so a bad entry leaves the table untouched.
	// Each made[i] holds its creation reference until the end, which keeps the rollback and the
	// announcement valid.
	fib6_route_info *made[MAX_LEGS];
	int n = 0, err = 0;
	const u8 *p = static_cast<const u8 *>(cfg->multipath);
	int rem = cfg->multipath_len;
	rtnexthop_view v;
	while (rtnexthop_next(&p, &rem, &v)) {
		if (n == MAX_LEGS) {
			err = -EINVAL;
			break;
		}
		// Every leg starts from the common request; an entry overrides the interface only if it
		// names one, and can add onlink or a gateway but not take them away.
		fib6_config c = *cfg;
		if (v.ifindex)
			c.oif = v.ifindex;
		if (v.flags & RTNH_F_ONLINK)
			c.flags |= RTNH_F_ONLINK;
		if (v.has_gateway) {
			c.gateway = v.gateway;
			c.flags |= RTF_GATEWAY;
		}
		fib6_route_info *r = rt6_route_info_create(&c, GFP_KERNEL, ack);
		if (is_error_ptr(r)) {
			err = int(ptr_error(r));
			break;
		}
		// The field holds the weight less one, so hops 0 gives weight 1 and hops 4 gives weight 5.
		if (!r->nh)
			r->leg[0].weight = v.hops + 1;
		// Two equal legs in one request fail the whole request with -EEXIST.
		for (int i = 0; i < n; i++)
			if (rt6_same_nexthop(made[i], r))
				err = -EEXIST;
		// Recorded before err is tested, so that the loop at the end also releases a duplicate.
		made[n++] = r;
		if (err)
			break;
	}
	int inserted = 0;
	if (!err) {
		rt6_request_info info = cfg->info;
		// The legs go in without an announcement each; the whole route is announced once when all
		// are in.
		info.skip_notify = 1;
		info.skip_notify_kernel = 1;
		for (int i = 0; i < n && !err; i++) {
			err = rt6_route_insert(made[i], &info, ack);
			if (!err) {
				inserted++;
				/* Later legs join the first as siblings. */
				info.nlh = nullptr;
			}
		}
		// Undoes the legs that did go in, also without announcements, so a failed request does not
		// leave part of a route.
		if (err && inserted)
			for (int i = 0; i < inserted; i++)
				(void)rt6_route_delete(cfg->info.net, made[i], true);
		if (!err && inserted && !cfg->info.skip_notify) {
			/* One announcement of the whole multipath route. */
			fib6_table *t = made[0]->table;
			// The lock keeps the group steady while it is announced. Someone may have removed the
			// first leg since its insertion, in which case node is null and nothing is sent.
			spin_lock_bh(&t->lock);
			if (made[0]->node)
				rt6_notify(RTM_NEWROUTE, made[0], &cfg->info,
					   NLM_F_CREATE | NLM_F_EXCL, false);
			spin_unlock_bh(&t->lock);
		}
	}
	for (int i = 0; i < n; i++)
		fib6_route_info_put(made[i]);
	return err;
}

// Deletes entry by entry and carries on after a failure, so the remaining legs are still tried.
// The last error is returned even if later entries succeed; an empty list gives 0.
int rt6_multipath_del(fib6_config *cfg, netlink_extack_record *ack)
{
	int last_err = 0;
	const u8 *p = static_cast<const u8 *>(cfg->multipath);
	int rem = cfg->multipath_len;
	rtnexthop_view v;
	while (rtnexthop_next(&p, &rem, &v)) {
		fib6_config c = *cfg;
		c.oif = v.ifindex;
		if (v.has_gateway) {
			c.gateway = v.gateway;
			c.flags |= RTF_GATEWAY;
		}
		int err = rt6_route_del(&c, ack);
		if (err)
			last_err = err;
	}
	return last_err;
}

int rt6_ioctl(net_namespace *net, unsigned cmd, ipv6_route_ioctl_request *req)
{
	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	// Tested against the user namespace owning the network namespace, before any field of the
	// request is used.
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	fib6_config cfg = {};
	cfg.table = RT_TABLE_MAIN;
	cfg.oif = req->ifindex;
	cfg.metric = req->metric;
	cfg.expires = req->info;
	cfg.dst_len = req->dst_len;
	cfg.src_len = req->src_len;
	cfg.flags = RTF_UP | req->flags;
	cfg.dst = req->dst;
	cfg.src = req->src;
	cfg.gateway = req->gateway;
	cfg.info.net = net;
	if (cmd == SIOCADDRT) {
		// Applied to adds only: on a delete, metric 0 has to stay 0 to match any metric.
		if (!cfg.metric)
			cfg.metric = 1024;
		return rt6_route_add(&cfg, GFP_KERNEL, nullptr);
	}
	return rt6_route_del(&cfg, nullptr);
}

/* Default routers and address routes. */

fib6_route_info *rt6_default_router_find(net_namespace *net, const in6_addr *gw, net_device *dev)
{
	fib6_table *t = rt6_net(net)->main_table;
	fib6_route_info *found = nullptr;
	rcu_read_lock();
	// Default routes have a prefix of length 0 and so hang at the root of the tree. The nh test
	// has to come first, because leg[0] counts only without an object.
	for (fib6_route_info *r = t->root.leaf; r; r = r->next) {
		if (r->nh || r->leg[0].dev != dev ||
		    (r->flags & (RTF_ADDRCONF | RTF_DEFAULT)) != (RTF_ADDRCONF | RTF_DEFAULT) ||
		    !ipv6_addr_equal(&r->leg[0].gw, gw))
			continue;
		// The caller owns this reference and must drop it. If the matching route is already being
		// freed, the result is null and the search ends.
		if (fib6_route_info_hold_safe(r))
			found = r;
		break;
	}
	rcu_read_unlock();
	return found;
}

// Adds the router and returns it with a reference for the caller, or null. The lookup runs even if
// the add failed, so a matching router that was there before can be returned.
fib6_route_info *rt6_default_router_add(net_namespace *net, const in6_addr *gw, net_device *dev,
					unsigned pref, u32 metric, u32 lifetime)
{
	fib6_config cfg = {};
	cfg.table = RT_TABLE_MAIN;
	cfg.metric = metric;
	cfg.oif = dev->ifindex;
	cfg.flags = RTF_GATEWAY | RTF_ADDRCONF | RTF_DEFAULT | RTF_UP | RTF_EXPIRES |
		    ((pref & 3) << RTF_PREF_SHIFT);
	cfg.protocol = RTPROT_RA;
	cfg.type = RTN_UNICAST;
	// From seconds to the hundredths that rt6_route_info_create expects: a lifetime of 1800
	// becomes 180000.
	cfg.expires = lifetime * CLOCK_TICKS_PER_SECOND;
	cfg.gateway = *gw;
	cfg.info.net = net;
	// Without this flag rt6_default_routers_purge returns at once, so it is set whenever a router
	// went in.
	if (!rt6_route_add(&cfg, GFP_ATOMIC, nullptr))
		rt6_net(net)->main_table->flags |= TABLE_HAS_DEFAULT_ROUTER;
	return rt6_default_router_find(net, gw, dev);
}

void rt6_default_routers_purge(net_namespace *net)
{
	fib6_table *t = rt6_net(net)->main_table;
	if (!(t->flags & TABLE_HAS_DEFAULT_ROUTER))
		return;
	for (;;) {
		fib6_route_info *victim = nullptr;
		rcu_read_lock();
		for (fib6_route_info *r = t->root.leaf; r; r = r->next) {
			if (r->nh || !(r->flags & (RTF_DEFAULT | RTF_ADDRCONF)))
				continue;
			// Routes on a device with accept_ra 2 are spared; those without a device or without
			// IPv6 state are not.
			ipv6_dev_state *idev = r->leg[0].dev ? r->leg[0].dev->ip6_state : nullptr;
			if (!idev || idev->config.accept_ra != 2) {
				victim = r;
				break;
			}
		}
		rcu_read_unlock();
		if (!victim)
			break;
		(void)rt6_route_delete(net, victim, false);
	}
	t->flags &= ~TABLE_HAS_DEFAULT_ROUTER;
}

// Answers -1 to have a default router through this gateway removed. Other routes stay and lose
// only the exceptions of their leg that involve the gateway.
static int forget_gateway(fib6_route_info *r, void *arg)
{
	const in6_addr *gw = static_cast<const in6_addr *>(arg);
	if (r->nh)
		return 0;
	if ((r->flags & (RTF_ADDRCONF | RTF_DEFAULT)) == (RTF_ADDRCONF | RTF_DEFAULT) &&
	    ipv6_addr_equal(&r->leg[0].gw, gw))
		return -1;
	rt6_excp_clean_gateway(&r->leg[0], gw);
	return 0;
}

void rt6_gateway_forget(net_namespace *net, const in6_addr *gw)
{
	fib6_clean_walk_all(net, forget_gateway, const_cast<in6_addr *>(gw));
}

// Builds the host route of an address but leaves inserting it to the caller, who owns the
// reference or gets an error pointer. ignore_dev_down allows this while the device is still down,
// which fib6_leg_init would otherwise refuse with -ENETDOWN.
fib6_route_info *rt6_address_route_create(net_namespace *net, ipv6_dev_state *idev,
					  const in6_addr *addr, bool anycast, unsigned gfp,
					  netlink_extack_record *ack)
{
	fib6_config cfg = {};
	cfg.table = RT_TABLE_MAIN;
	cfg.dst = *addr;
	cfg.dst_len = 128;
	cfg.oif = idev->dev->ifindex;
	cfg.protocol = RTPROT_KERNEL;
	cfg.type = anycast ? RTN_ANYCAST : RTN_LOCAL;
	cfg.flags = RTF_UP | RTF_NONEXTHOP | (anycast ? RTF_ANYCAST : RTF_LOCAL);
	cfg.ignore_dev_down = 1;
	cfg.info.net = net;
	fib6_route_info *r = rt6_route_info_create(&cfg, gfp, ack);
	if (is_error_ptr(r))
		return r;
	r->no_count = 1;
	if (!anycast && idev->config.disable_policy)
		r->no_policy = 1;
	return r;
}

struct prefsrc_gone {
	net_namespace *net;
	const in6_addr *addr;
};

static int prefsrc_decide(fib6_route_info *r, void *arg)
{
	auto *g = static_cast<prefsrc_gone *>(arg);
	if (r->nh || r == rt6_net(g->net)->null_info || !r->prefsrc.plen ||
	    !ipv6_addr_equal(&r->prefsrc.addr, g->addr))
		return 0;
	// Length 0 marks the route as having no preferred source. The route itself stays, as it does
	// if the address still exists on the leg's device.
	if (!rt6_addr_is_local(g->net, g->addr, r->leg[0].dev))
		r->prefsrc.plen = 0;
	return 0;
}

// The host route of the address has to be out of the main table before this call; while
// rt6_addr_is_local still finds it, nothing is cleared.
void rt6_prefsrc_remove(net_namespace *net, const in6_addr *addr)
{
	prefsrc_gone g = {net, addr};
	fib6_clean_walk_all(net, prefsrc_decide, &g);
}

/* Device events. */

struct device_event {
	net_device *dev;
	// Each entry point fills only what its callback reads: event for going down, flags for coming
	// up, mtu for an MTU change. The rest stays 0.
	unsigned long event;
	u8 flags;
	u32 mtu;
	net_namespace *net;
};

// Clears the given flags on legs of the device, then bumps the serial numbers and shares the
// traffic out again, since a leg that was left out may be usable now.
static int device_up_decide(fib6_route_info *r, void *arg)
{
	auto *ev = static_cast<device_event *>(arg);
	if (r->nh || r == rt6_net(ev->net)->null_info || r->leg[0].dev != ev->dev)
		return 0;
	r->leg[0].flags &= u8(~ev->flags);
	fib6_serial_bump_path(ev->net, r);
	fib6_siblings_rebalance(r);
	return 0;
}

void rt6_device_up(net_device *dev, u8 flags)
{
	// A device coming up with its carrier present also loses the link-down mark; without carrier
	// that mark has to stay.
	if ((flags & RTNH_F_DEAD) && netif_carrier_ok(dev))
		flags |= RTNH_F_LINKDOWN;
	device_event ev = {dev, 0, flags, 0, dev_net(dev)};
	fib6_clean_walk_all(dev_net(dev), device_up_decide, &ev);
}

static int device_down_decide(fib6_route_info *r, void *arg)
{
	auto *ev = static_cast<device_event *>(arg);
	if (r->nh || r == rt6_net(ev->net)->null_info)
		return 0;
	fib6_nexthop_leg *leg = &r->leg[0];
	switch (ev->event) {
	case NETDEV_UNREGISTER:
		return leg->dev == ev->dev ? -1 : 0;
	case NETDEV_DOWN: {
		// Set below on every member once the whole group is condemned, so the members visited
		// later go too without being counted again in a group that is shrinking.
		if (r->should_flush)
			return -1;
		if (!r->sibling_count)
			return leg->dev == ev->dev ? -1 : 0;
		// A leg counts as dead if it is on this device or was marked earlier, and only once if
		// both hold. With three legs on three devices, one already dead, losing a second gives
		// dead 2 of 3 and the group lives on; losing the third gives 3 of 3 and it is flushed.
		u32 on_dev = 0, dead = 0, members = r->sibling_count + 1;
		fib6_route_info *s = r;
		do {
			if (s->leg[0].dev == ev->dev)
				on_dev++;
			if (s->leg[0].dev == ev->dev || (s->leg[0].flags & RTNH_F_DEAD))
				dead++;
			s = record_of(s->siblings.next, fib6_route_info, siblings);
		} while (s != r);
		// The answer -2 speaks for the whole group, which the loop has just examined, where 0 and
		// -1 concern this route alone.
		if (!on_dev)
			return -2;
		if (dead == members) {
			s = r;
			do {
				s->should_flush = 1;
				s = record_of(s->siblings.next, fib6_route_info, siblings);
			} while (s != r);
			return -1;
		}
		s = r;
		do {
			if (s->leg[0].dev == ev->dev)
				s->leg[0].flags |= RTNH_F_DEAD | RTNH_F_LINKDOWN;
			s = record_of(s->siblings.next, fib6_route_info, siblings);
		} while (s != r);
		// Some legs survive: cached lookups through the lost ones have to be invalidated, and the
		// weights shared among those left.
		fib6_serial_bump_node(ev->net, r);
		fib6_siblings_rebalance(r);
		return -2;
	}
	case NETDEV_CHANGE:
		// A lost carrier only marks the leg as link-down; the route stays and the leg is not
		// marked dead.
		if (leg->dev == ev->dev && !(r->flags & (RTF_LOCAL | RTF_ANYCAST))) {
			leg->flags |= RTNH_F_LINKDOWN;
			fib6_serial_bump_node(ev->net, r);
			fib6_siblings_rebalance(r);
		}
		return 0;
	default:
		return 0;
	}
}

void rt6_device_down(net_device *dev, unsigned long event)
{
	net_namespace *net = dev_net(dev);
	device_event ev = {dev, event, 0, 0, net};
	if (rt6_net(net)->settings.skip_notify_on_dev_down)
		fib6_clean_walk_all_quiet(net, device_down_decide, &ev);
	else
		fib6_clean_walk_all(net, device_down_decide, &ev);
}

void rt6_device_disable(net_device *dev, unsigned long event)
{
	rt6_device_down(dev, event);
	rt6_uncached_flush_dev(dev);
}

// Unlike the other device callbacks this one also handles routes with nexthop objects, by going
// through their legs.
static int mtu_change_decide(fib6_route_info *r, void *arg)
{
	auto *ev = static_cast<device_event *>(arg);
	if (r == rt6_net(ev->net)->null_info)
		return 0;
	bool on_dev =
	    for_each_route_leg(r, [&](fib6_nexthop_leg *leg) { return leg->dev == ev->dev; });
	if (!on_dev)
		return 0;
	ipv6_dev_state *idev = ev->dev->ip6_state;
	// RTAX_MTU is used as a slot from 0, while lock bits and fib6_set_route_metric count from 1,
	// hence the + 1. A locked MTU is left alone, and so are the route's exceptions.
	if (!idev || (r->metrics->metrics[RTAX_LOCK] & (1u << (RTAX_MTU + 1))))
		return 0;
	// Lowers a route MTU that is now too large, and raises one that merely followed the device.
	// Going from 1500 to 9000, a route at 1500 rises but one at 1400 stays; going to 1280, both
	// drop to 1280. An unset MTU of 0 stays unset. The raise works only while idev->config.mtu
	// still holds the old value, so the walk has to run before that is updated.
	u32 cur = r->metrics->metrics[RTAX_MTU];
	if (cur >= ev->mtu || cur == u32(idev->config.mtu))
		fib6_set_route_metric(r, RTAX_MTU + 1, ev->mtu);
	(void)for_each_route_leg(r, [&](fib6_nexthop_leg *leg) {
		if (leg->dev == ev->dev)
			rt6_excp_mtu_change(idev, leg, ev->mtu);
		return 0;
	});
	return 0;
}

void rt6_device_mtu_change(net_device *dev, u32 mtu)
{
	device_event ev = {dev, 0, 0, mtu, dev_net(dev)};
	fib6_clean_walk_all(dev_net(dev), mtu_change_decide, &ev);
}

} // extern "C"
