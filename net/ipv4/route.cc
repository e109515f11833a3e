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
#include <norva/inetdevice.h>
#include <norva/ip.h>
#include <norva/kernel.h>
#include <norva/loopback.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/route.h>
#include <norva/panic.h>
#include <norva/random.h>
#include <norva/siphash.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/vmstat.h>

#include "ipv4_internal.h"

namespace
{

// 65535 is the largest total length an IPv4 header can express.
constexpr u32 IPV4_MIN_ADVMSS = 256, IPV4_MAX_MTU = 65535;

/* "IP idents": a counter and the jiffies of its last use per bucket (the stamps follow the
 * counters in one allocation). */
constinit u32 *ip_idents;
constinit u32 *ip_idents_stamps;
// Bucket count minus one. The count is a power of two, so masking a hash yields a valid index.
constinit u32 ip_idents_mask;

// Relies on the dst being the first member of rtable; moving it would break every conversion here.
rtable *route_of(const dst *d)
{
	return reinterpret_cast<rtable *>(const_cast<dst *>(d));
}

// Returning null tells the holder to look the route up again. The cookie is ignored, as validity
// rests on the generation.
dst *route_check(dst *d, u32)
{
	return rtable_cache_usable(route_of(d)) ? d : nullptr;
}

/* The routes cached nowhere; the lock is taken with soft interrupts off. */
constinit list_head uncached_routes = LIST_HEAD_INIT(uncached_routes);
constinit DEFINE_SPINLOCK(uncached_lock);

// The entry must leave the uncached list before its memory goes, or the list would point to freed
// memory.
void route_destroy(dst *d)
{
	rtable_uncached_remove(route_of(d));
}

/* The next hop answered: its neighbour is confirmed now. A route without a gateway confirms
 * the given address, except broadcast, multicast and local routes. */
void route_confirm_neigh(const dst *d, const void *daddr)
{
	const rtable *rt = route_of(d);
	if (rt->uses_gateway) {
		if (rt->gw_family == SOCK_FAMILY_INET)
			arp_confirm_neighbour(d->dev, rt->gw);
		return;
	}
	if (!daddr || rt->type == RTN_BROADCAST || rt->type == RTN_MULTICAST ||
	    rt->type == RTN_LOCAL)
		return;
	arp_confirm_neighbour(d->dev, *static_cast<const be32 *>(daddr));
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
    .destroy = route_destroy,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = nullptr,
    .redirect = nullptr,
    .local_out = nullptr,
    .neigh_lookup = nullptr,
    .confirm_neigh = route_confirm_neigh,
    .kmem_cachep = nullptr,
    .entries = {},
};

// Finds the address this host records in an IP option. For an output route that is the packet's
// own source; for an input route it is the address this host would use towards the destination,
// taken from the routing table or, if the lookup fails, from the outgoing device.
void ipv4_route_option_source(u8 *addr_out, const skbuff *skb, const rtable *rt)
{
	const ipv4_header *h = ip_hdr(skb);
	be32 src = h->saddr;
	if (rt->is_input) {
		net_device *dev = rt->d.dev;
		net_namespace *net = dev_net(dev);
		ipv4_flow_key key = {};
		key.daddr = h->daddr;
		key.saddr = h->saddr;
		key.tos = h->tos & 0xfc;
		key.oif = dev->ifindex;
		key.iif = skb->dev ? skb->dev->ifindex : 0;
		key.mark = skb->mark;
		fib_lookup_result res = {};
		rcu_read_lock();
		if (!fib_namespace_lookup(net, &key, &res, FIB_LOOKUP_NOREF))
			src = fib_result_preferred_source(net, &res);
		else
			src = devinet_pick_source(
			    dev, rt->uses_gateway && rt->gw_family == 2 ? rt->gw : h->daddr,
			    RT_SCOPE_UNIVERSE);
		rcu_read_unlock();
	}
	// Copied bytewise because an address inside the options need not be aligned.
	memcpy(addr_out, &src, sizeof(src));
}

// The first source that has a value wins: an unexpired learnt path MTU, the route's metric, then
// the device. With 1400 learnt on a 1500-byte device the result is 1400 until expiry and 1500
// afterwards.
u32 ipv4_route_mtu(const dst *d)
{
	const rtable *rt = route_of(d);
	u32 mtu = rt->pmtu;
	// The signed difference stays correct when jiffies wraps. A learnt MTU without an expiry isn't
	// used.
	if (mtu && d->expires && long(jiffies - d->expires) < 0)
		return mtu < IPV4_MAX_MTU ? mtu : IPV4_MAX_MTU;
	mtu = dst_metric_raw(d, RTAX_MTU);
	if (mtu)
		return mtu < IPV4_MAX_MTU ? mtu : IPV4_MAX_MTU;
	mtu = d->dev ? d->dev->mtu : 0;
	bool locked = rt->mtu_locked || (dst_metric_raw(d, RTAX_LOCK) & (1u << RTAX_MTU));
	// A locked MTU on a gateway route falls back to at most 576 when neither a learnt value nor a
	// metric is there.
	if (locked && rt->uses_gateway && mtu > 576)
		mtu = 576;
	return mtu < IPV4_MAX_MTU ? mtu : IPV4_MAX_MTU;
}

// Takes off 40 bytes for the IP and TCP headers: 1500 gives 1460. An MTU of 200 gives 160 and is
// raised to 256; the ceiling 65495 is 65535 minus 40.
u32 ipv4_route_default_advmss(const dst *d)
{
	u32 mtu = dst_mtu(d);
	u32 mss = mtu > 40 ? mtu - 40 : 0;
	if (mss < IPV4_MIN_ADVMSS)
		mss = IPV4_MIN_ADVMSS;
	return mss < 65495 ? mss : 65495;
}

// Allocates without sleeping, so it may be called under a spinlock, and returns null when memory
// is short.
rtable *rtable_alloc(net_device *dev, u32 flags, u16 type, bool no_transform)
{
	auto *rt = static_cast<rtable *>(kzalloc(sizeof(rtable), GFP_ATOMIC));
	if (!rt)
		return nullptr;
	// FORCE_CHK makes holders revalidate the entry through route_check. rtable_cache_usable
	// demands this exact value, so storing any other one retires the route.
	dst_init_entry(&rt->d, &ipv4_dst_ops, dev, DST_OBSOLETE_FORCE_CHK,
		       no_transform ? DST_NOXFRM : 0);
	rt->gen = int(fib_net(dev_net(dev))->route_gen);
	rt->flags = flags;
	rt->type = type;
	rt->d.output = ip_output_unicast;
	if (flags & RTCF_LOCAL)
		rt->d.input = ip_deliver_local;
	return rt;
}

// Gives the route its own copy of the metrics. If none is set or the allocation fails, the route
// keeps the defaults and the caller isn't told.
void rtable_take_metrics(rtable *rt, const fib_route_info *fi)
{
	bool any = false;
	for (unsigned i = 0; i < RTAX_MAX; i++)
		any |= fi->metrics[i] != 0;
	if (!any)
		return;
	auto *m = static_cast<dst_metrics *>(kmalloc(sizeof(dst_metrics), GFP_ATOMIC));
	if (!m)
		return;
	memcpy(m->metrics, fi->metrics, sizeof(m->metrics));
	refcount_set(&m->refcnt, 1);
	// The flags share the word with the pointer, using low bits that the alignment of the
	// allocation leaves zero.
	rt->d.metrics =
	    reinterpret_cast<unsigned long>(m) | DST_METRICS_REFCOUNTED | DST_METRICS_READ_ONLY;
}

// Accepts null. Raising the namespace's generation outdates all its routes at once, without
// visiting them.
bool rtable_cache_usable(const rtable *rt)
{
	return rt && rt->d.obsolete == DST_OBSOLETE_FORCE_CHK && rt->d.dev &&
	       u32(rt->gen) == fib_net(dev_net(rt->d.dev))->route_gen;
}

void rtable_cache_invalidate(net_namespace *net)
{
	fib_route_cache_flush(net);
}

// The clone carries the current generation, not that of the original, and belongs to dev. The
// no_transform argument doesn't matter, since the original's dst flags overwrite it below.
rtable *rtable_clone(net_device *dev, const rtable *route)
{
	rtable *rt = rtable_alloc(dev, route->flags, route->type, false);
	if (!rt)
		return nullptr;
	rt->is_input = route->is_input;
	rt->iif = route->iif;
	rt->pmtu = route->pmtu;
	rt->mtu_locked = route->mtu_locked;
	rt->uses_gateway = route->uses_gateway;
	rt->gw_family = route->gw_family;
	rt->gw = route->gw;
	rt->d.input = route->d.input;
	rt->d.output = route->d.output;
	rt->d.error = route->d.error;
	rt->d.flags = route->d.flags;
	rt->d.lastuse = jiffies;
	return rt;
}

// rt_uncached_list doubles as the mark of membership, so adding a route twice leaves the list
// intact.
void rtable_uncached_add(rtable *rt)
{
	spin_lock_bh(&uncached_lock);
	if (!rt->d.rt_uncached_list) {
		list_add_tail(&rt->d.rt_uncached, &uncached_routes);
		rt->d.rt_uncached_list = &uncached_routes;
	}
	spin_unlock_bh(&uncached_lock);
}

void rtable_uncached_remove(rtable *rt)
{
	// Saves the lock for routes that were never listed; the test is repeated under the lock
	// because a device teardown may unlink the route in between.
	if (!__atomic_load_n(&rt->d.rt_uncached_list, __ATOMIC_RELAXED))
		return;
	spin_lock_bh(&uncached_lock);
	if (rt->d.rt_uncached_list) {
		list_del_init(&rt->d.rt_uncached);
		rt->d.rt_uncached_list = nullptr;
	}
	spin_unlock_bh(&uncached_lock);
}

// Frees devices from routes that are still held somewhere. With a device given its routes are
// detached; with null, those of any device already unregistered.
void rtable_uncached_detach_device(net_device *dev)
{
	if (list_empty(&uncached_routes))
		return;
	spin_lock_bh(&uncached_lock);
	list_head *pos = uncached_routes.next;
	while (pos != &uncached_routes) {
		// Read before the entry is unlinked, since list_del_init makes it point to itself.
		list_head *next = pos->next;
		rtable *rt = record_of(pos, rtable, d.rt_uncached);
		net_device *on = rt->d.dev;
		if (on && on != blackhole_device &&
		    (dev ? on == dev : on->reg_state == NETREG_UNREGISTERED)) {
			dst_detach_device(&rt->d);
			list_del_init(&rt->d.rt_uncached);
			rt->d.rt_uncached_list = nullptr;
		}
		pos = next;
	}
	spin_unlock_bh(&uncached_lock);
}

bool rtable_store_on_leg(fib_nexthop_leg *leg, rtable *rt)
{
	rtable **slot = rt->is_input ? &leg->in_cache : &leg->out_cache;
	rtable *old = *slot;
	// The slot's reference is taken before the route becomes visible, as another processor may
	// replace it and drop that reference at once.
	dst_hold(&rt->d);
	if (!__atomic_compare_exchange_n(slot, &old, rt, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_RELAXED)) {
		/* Another writer won the slot: this route stays cached nowhere. */
		dst_release(&rt->d);
		rtable_uncached_add(rt);
		return false;
	}
	if (old) {
		/* Still held by sockets and packets: kept where a device teardown finds it. */
		rtable_uncached_add(old);
		dst_release(&old->d);
	}
	return true;
}

// On success the caller owns a new reference and must release it.
rtable *rtable_cached_on_leg(fib_nexthop_leg *leg, bool input)
{
	rtable *rt = input ? leg->in_cache : leg->out_cache;
	if (!rtable_cache_usable(rt) || !dst_hold_safe(&rt->d))
		return nullptr;
	return rt;
}

void rtable_release_leg_cache(fib_nexthop_leg *leg)
{
	// The exceptions go first; they hold routes of their own besides the two slots.
	nh_exception_release_leg(leg);
	rtable **slots[] = {&leg->out_cache, &leg->in_cache};
	for (rtable **slot : slots) {
		rtable *rt = *slot;
		*slot = nullptr;
		if (rt) {
			rtable_uncached_add(rt);
			dst_release(&rt->d);
		}
	}
}

constinit ipv4_route_stats ipv4_rt_stats = {};

// Takes one bucket per 64 KiB of memory, rounded up to a power of two between 2048 and 262144: 4
// GiB gives 65536 buckets, 5 GiB gives 81920 and so 131072. The counters start at random values,
// the stamps at zero. A second call does nothing.
void ipv4_idents_setup(void)
{
	if (ip_idents)
		return;
	sysinfo_memory info;
	mm_fill_sysinfo(&info);
	u64 wanted = u64(info.totalram) * info.mem_unit / 65536;
	u32 n = 2048;
	while (n < wanted && n < 262144)
		n <<= 1;
	auto *table = static_cast<u32 *>(kzalloc(size_t(n) * 2 * sizeof(u32), GFP_KERNEL));
	if (!table)
		panic("IPv4: failed to allocate ip_idents\n");
	get_random_bytes(table, size_t(n) * sizeof(u32));
	ip_idents = table;
	ip_idents_stamps = table + n;
	ip_idents_mask = n - 1;
}

u32 ipv4_idents_size(void)
{
	return ip_idents ? ip_idents_mask + 1 : 0;
}

// Packets with the same addresses and protocol share a bucket. ipv4_idents_setup must have run, as
// the tables are used unchecked.
void ipv4_ident_assign(net_namespace *net, ipv4_header *h, u32 segs)
{
	fib_net_state *fs = fib_net(net);
	if (!fs->ident_key.key[0] && !fs->ident_key.key[1])
		get_random_bytes(&fs->ident_key, sizeof(fs->ident_key));
	u32 hash = u32(siphash_three_u32(u32(be32_to_cpu(h->daddr)), u32(be32_to_cpu(h->saddr)),
					 h->protocol, &fs->ident_key));
	u32 bucket = hash & ip_idents_mask;
	u32 now = u32(jiffies);
	u32 old = __atomic_load_n(&ip_idents_stamps[bucket], __ATOMIC_RELAXED);
	u32 step = 0;
	/* A random step after an idle while hides how much the bucket was used meanwhile. */
	if (old != now && __atomic_compare_exchange_n(&ip_idents_stamps[bucket], &old, now, false,
						      __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		step = get_random_u32_below(now - old);
	// Reserves segs consecutive identifiers and yields the first. From 100 with 3 segments and a
	// step of 5 the counter becomes 108 and the packet gets 105, leaving 106 and 107 to its other
	// segments.
	u32 id = __atomic_add_fetch(&ip_idents[bucket], segs + step, __ATOMIC_RELAXED) - segs;
	h->id = cpu_to_be16(u16(id));
}

} // extern "C"
