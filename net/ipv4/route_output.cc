/*
 * Output route resolution: for a flow key, check the source, pick the
 * output device and the source address, classify the destination (local,
 * broadcast, multicast, unicast) through the forwarding base, and hand
 * out the route bound to the destination's next-hop exception, else the
 * route cached on the chosen leg while it is valid, or a new one.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/route.h>

#include "ipv4_internal.h"

namespace
{

constexpr u32 LOOPBACK_ADDR = 0x7f000001;

bool is_multicast(u32 a)
{
	return (a >> 28) == 0xe;
}

// Turns a classified destination into a route. The result is a route or an error pointer, never
// null. orig_oif is the interface to record in the route, which can differ from dev.
rtable *make_output(net_namespace *net, fib_lookup_result *res, ipv4_flow_key *key, int orig_oif,
		    net_device *dev, u32 flags)
{
	ipv4_dev_state *st = devinet_state_of(dev);
	if (!st)
		return error_ptr<rtable>(-EINVAL);
	u32 src = be32_to_cpu(key->saddr), dst = be32_to_cpu(key->daddr);
	bool localnet = ipv4_conf_get(st, IPV4_CONF_ROUTE_LOCALNET) ||
			devinet_conf_all(net)->data[IPV4_CONF_ROUTE_LOCALNET - 1];
	// A 127/8 source may leave only by a loopback device unless route_localnet is on for the
	// device or the namespace.
	if (!localnet && (src >> 24) == 127 && !(dev->flags & IFF_LOOPBACK))
		return error_ptr<rtable>(-EINVAL);
	u16 type = res->type;
	fib_route_info *fi = res->info;
	// The limited broadcast address overrides the type from the lookup. Without fi there is no
	// leg, so the route takes no gateway or metrics and is not cached.
	if (dst == 0xffffffffu) {
		type = RTN_BROADCAST;
		fi = nullptr;
	} else if (is_multicast(dst)) {
		type = RTN_MULTICAST;
	} else if (!dst) {
		return error_ptr<rtable>(-EINVAL);
	}
	if (dev->flags & IFF_LOOPBACK)
		flags |= RTCF_LOCAL;
	bool cache = true;
	if (type == RTN_BROADCAST) {
		flags |= RTCF_BROADCAST | RTCF_LOCAL;
	} else if (type == RTN_MULTICAST) {
		flags |= RTCF_MULTICAST;
		/* A member of the group here gets its own copy of what it sends. */
		if (igmp_device_has_group(st, key->daddr, key->saddr, key->proto)) {
			flags |= RTCF_LOCAL;
			cache = false;
		}
		if (fi && res->prefix_len < 4)
			fi = nullptr;
	} else if (type == RTN_LOCAL && orig_oif && orig_oif != dev->ifindex) {
		cache = false;
	}
	fib_nexthop_leg *leg = fi ? res->leg : nullptr;
	if (!leg)
		cache = false;
	// With bit 2 set in key->flags, only a leg with a gateway of link scope may use the slot.
	if (cache && (key->flags & 2) && !(leg->gw_family && leg->scope == RT_SCOPE_LINK))
		cache = false;
	if (leg && (type == RTN_UNICAST || type == RTN_LOCAL)) {
		/* What path MTU or a redirect taught about this destination. */
		if (nh_exception *e = nh_exception_find(leg, key->daddr)) {
			rtable *rt =
			    nh_exception_bind(net, e, dev, flags, type,
					      ipv4_conf_get(st, IPV4_CONF_NOXFRM), false, fi);
			// A failed bind is returned to the caller as it is; there is no fallback to the leg's
			// cached route.
			if (!is_error_ptr(rt)) {
				rt->iif = orig_oif;
				if (!rt->uses_gateway && leg->gw_family == 2 &&
				    leg->scope == RT_SCOPE_LINK) {
					rt->uses_gateway = 1;
					rt->gw_family = 2;
					rt->gw = leg->gw;
				}
			}
			return rt;
		}
	}
	if (cache) {
		if (rtable *rt = rtable_cached_on_leg(leg))
			return rt;
	}
	rtable *rt = rtable_alloc(dev, flags, type, ipv4_conf_get(st, IPV4_CONF_NOXFRM));
	if (!rt)
		return error_ptr<rtable>(-ENOBUFS);
	if (fi)
		rtable_take_metrics(rt, fi);
	ipv4_rt_stats.out_slow_tot++;
	// Sending to a group joined here, or to a broadcast address, also needs a local copy, so the
	// output handler is replaced. A loopback device keeps its normal handler.
	if ((flags & RTCF_LOCAL) && (type == RTN_BROADCAST || type == RTN_MULTICAST) &&
	    !(dev->flags & IFF_LOOPBACK)) {
		ipv4_rt_stats.out_slow_mc++;
		rt->d.output = ip_output_multicast;
	}
	rt->iif = orig_oif;
	// Only an IPv4 gateway of link scope is copied into the route; otherwise uses_gateway is left
	// alone.
	if (leg && leg->gw_family == 2 && leg->scope == RT_SCOPE_LINK) {
		rt->uses_gateway = 1;
		rt->gw_family = 2;
		rt->gw = leg->gw;
	}
	if (cache)
		(void)rtable_store_on_leg(leg, rt);
	else
		rtable_uncached_add(rt);
	return rt;
}

} // namespace

// Fills in key as it goes: source, destination and oif may all be changed on return. Must run
// inside an RCU read section, because res is filled without references.
extern "C" rtable *ip_route_output_resolve(net_namespace *net, ipv4_flow_key *key,
					   fib_lookup_result *res)
{
	u32 src = be32_to_cpu(key->saddr), dst = be32_to_cpu(key->daddr);
	// Saved now because key->oif is overwritten on several paths below.
	int orig_oif = key->oif;
	net_device *dev = nullptr;
	u32 flags = 0;
	*res = {};
	res->type = RTN_UNICAST;
	if (src) {
		if (is_multicast(src) || src == 0xffffffffu)
			return error_ptr<rtable>(-EINVAL);
		ipv4_ifaddr *owner = devinet_lookup_local(net, key->saddr);
		// With no interface given, the owner of the source address decides where a multicast or
		// broadcast packet leaves. The source must be local here even if bit 1 of key->flags is
		// set.
		if (!key->oif && (is_multicast(dst) || dst == 0xffffffffu)) {
			if (!owner)
				return error_ptr<rtable>(-ENETUNREACH);
			dev = owner->state->dev;
			key->oif = dev->ifindex;
			return make_output(net, res, key, orig_oif, dev, flags);
		}
		// Bit 1 of key->flags lets a caller send from an address this host does not own.
		if (!(key->flags & 1) && !owner)
			return error_ptr<rtable>(-ENETUNREACH);
	}
	if (key->oif) {
		dev = __dev_get_by_index(net, key->oif);
		if (!dev)
			return error_ptr<rtable>(-ENODEV);
		if (!(dev->flags & IFF_UP) || !devinet_state_of(dev))
			return error_ptr<rtable>(-ENETUNREACH);
		// Link-local groups, limited broadcast and protocol 2 (IGMP) stay on the given link, so no
		// lookup is made.
		if ((dst >> 8) == 0xe00000 || dst == 0xffffffffu || key->proto == 2) {
			if (!src)
				key->saddr = devinet_pick_source(dev, be32{}, RT_SCOPE_LINK);
			return make_output(net, res, key, orig_oif, dev, flags);
		}
		if (!src) {
			if (is_multicast(dst))
				key->saddr = devinet_pick_source(dev, be32{}, key->scope);
			else if (!dst)
				key->saddr = devinet_pick_source(dev, be32{}, RT_SCOPE_HOST);
		}
	}
	if (!dst) {
		key->daddr = key->saddr;
		if (key->daddr == be32{})
			key->daddr = key->saddr = cpu_to_be32(LOOPBACK_ADDR);
		dev = net->loopback_dev;
		key->oif = dev->ifindex;
		res->type = RTN_LOCAL;
		return make_output(net, res, key, orig_oif, dev, RTCF_LOCAL);
	}
	int err = fib_namespace_lookup(net, key, res, FIB_LOOKUP_NOREF);
	if (err) {
		res->info = nullptr;
		res->table = nullptr;
		// A caller that named an interface gets a route even without a match: the destination is
		// treated as directly reachable there. dev was set when key->oif was checked above.
		// Without an interface the lookup error is returned.
		if (key->oif) {
			if (key->saddr == be32{})
				key->saddr = devinet_pick_source(dev, key->daddr, RT_SCOPE_LINK);
			res->type = RTN_UNICAST;
			return make_output(net, res, key, orig_oif, dev, flags);
		}
		return error_ptr<rtable>(err);
	}
	if (res->type == RTN_LOCAL) {
		// The preferred source of the route comes first; failing that, the host talks to itself
		// from the destination address.
		if (key->saddr == be32{}) {
			be32 pref = res->info ? res->info->prefsrc : be32{};
			key->saddr = pref != be32{} ? pref : key->daddr;
		}
		dev = net->loopback_dev;
		// The route goes out through loopback but records the interface of the matched leg.
		orig_oif = res->leg ? res->leg->oif : orig_oif;
		key->oif = dev->ifindex;
		return make_output(net, res, key, orig_oif, dev, RTCF_LOCAL);
	}
	if (key->saddr == be32{})
		key->saddr = fib_result_preferred_source(net, res);
	dev = res->leg ? res->leg->dev : nullptr;
	if (!dev)
		return error_ptr<rtable>(-ENETUNREACH);
	return make_output(net, res, key, orig_oif, dev, flags);
}

extern "C" rtable *ip_route_output_flow(net_namespace *net, ipv4_flow_key *key)
{
	key->iif = 1;
	fib_lookup_result res;
	rcu_read_lock();
	rtable *rt = ip_route_output_resolve(net, key, &res);
	rcu_read_unlock();
	// A plain lookup leaves key->oif as it was, so the chosen device is written back here, though
	// only for keys that name a protocol.
	if (!is_error_ptr(rt) && key->proto)
		key->oif = rt->d.dev->ifindex;
	return rt;
}
