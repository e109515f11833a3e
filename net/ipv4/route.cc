/*
 * IPv4 routes: the destination-cache entries handed out by lookups, their
 * operations (validity by generation, MTU, advertised MSS), and the cache
 * of one output route per nexthop leg. A cached route is taken only when
 * a reference can still be taken on it; one whose count already reached
 * zero is on its way out and counts as a miss.
 */
#include <norva/dst.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/ip.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/route.h>
#include <norva/slab.h>

namespace
{

constexpr u32 IPV4_MIN_ADVMSS = 256, IPV4_MAX_MTU = 65535;

rtable *route_of(const dst *d)
{
	return reinterpret_cast<rtable *>(const_cast<dst *>(d));
}

dst *route_check(dst *d, u32)
{
	return rtable_cache_usable(route_of(d)) ? d : nullptr;
}

} // namespace

extern "C" {

dst_operations ipv4_dst_ops = {
    .family = 2,
    .gc_thresh = ~0u,
    .gc = nullptr,
    .check = route_check,
    .default_advmss = ipv4_route_default_advmss,
    .mtu = ipv4_route_mtu,
    .cow_metrics = nullptr,
    .destroy = nullptr,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = nullptr,
    .redirect = nullptr,
    .local_out = nullptr,
    .neigh_lookup = nullptr,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .entries = {},
};

u32 ipv4_route_mtu(const dst *d)
{
	const rtable *rt = route_of(d);
	u32 mtu = rt->pmtu;
	if (mtu && d->expires && long(jiffies - d->expires) < 0)
		return mtu < IPV4_MAX_MTU ? mtu : IPV4_MAX_MTU;
	mtu = dst_metric_raw(d, RTAX_MTU);
	if (mtu)
		return mtu < IPV4_MAX_MTU ? mtu : IPV4_MAX_MTU;
	mtu = d->dev ? d->dev->mtu : 0;
	bool locked = rt->mtu_locked || (dst_metric_raw(d, RTAX_LOCK) & (1u << RTAX_MTU));
	if (locked && rt->uses_gateway && mtu > 576)
		mtu = 576;
	return mtu < IPV4_MAX_MTU ? mtu : IPV4_MAX_MTU;
}

u32 ipv4_route_default_advmss(const dst *d)
{
	u32 mtu = dst_mtu(d);
	u32 mss = mtu > 40 ? mtu - 40 : 0;
	if (mss < IPV4_MIN_ADVMSS)
		mss = IPV4_MIN_ADVMSS;
	return mss < 65495 ? mss : 65495;
}

rtable *rtable_alloc(net_device *dev, u32 flags, u16 type, bool no_transform)
{
	auto *rt = static_cast<rtable *>(kzalloc(sizeof(rtable), GFP_ATOMIC));
	if (!rt)
		return nullptr;
	dst_init_entry(&rt->d, &ipv4_dst_ops, dev, DST_OBSOLETE_FORCE_CHK,
		       no_transform ? DST_NOXFRM : 0);
	rt->gen = int(fib_net(dev_net(dev))->route_gen);
	rt->flags = flags;
	rt->type = type;
	rt->d.output = ip_output;
	return rt;
}

bool rtable_cache_usable(const rtable *rt)
{
	return rt && rt->d.obsolete == DST_OBSOLETE_FORCE_CHK && rt->d.dev &&
	       u32(rt->gen) == fib_net(dev_net(rt->d.dev))->route_gen;
}

void rtable_cache_invalidate(net_namespace *net)
{
	fib_route_cache_flush(net);
}

bool rtable_store_on_leg(fib_nexthop_leg *leg, rtable *rt)
{
	dst_hold(&rt->d);
	rtable *old = leg->out_cache;
	leg->out_cache = rt;
	if (old)
		dst_release(&old->d);
	return true;
}

rtable *rtable_cached_on_leg(fib_nexthop_leg *leg)
{
	rtable *rt = leg->out_cache;
	if (!rtable_cache_usable(rt) || !dst_hold_safe(&rt->d))
		return nullptr;
	return rt;
}

void rtable_release_leg_cache(fib_nexthop_leg *leg)
{
	nh_exception_release_leg(leg);
	rtable *rt = leg->out_cache;
	leg->out_cache = nullptr;
	if (rt)
		dst_release(&rt->d);
}

} // extern "C"
