/*
 * IPv6 route exceptions: per-destination host clones (a learnt path MTU,
 * a redirected gateway) hung on the leg of the route they came from, in
 * a table of 1024 chains made at the first exception. A chain holds a
 * few entries (a random limit of 5 to 9), the oldest going first.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/ip6_route.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/netdevice.h>
#include <norva/random.h>
#include <norva/siphash.h>
#include <norva/slab.h>
#include <norva/spinlock.h>

#include "ip6_fib_internal.h"

namespace
{

// Taken by insertion, removal, aging, flushing and the MTU and gateway updates. rt6_excp_lookup
// and rt6_excp_stamp_refresh go without it: they follow the chain with load_once and depend on RCU
// to keep an unlinked entry readable.
constinit spinlock exception_lock = {};
siphash_key_t exception_key;
bool exception_key_ready;

constexpr u32 IPV6_MAX_MTU = 65535 + 40;

void entry_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, route_exception, rcu));
}

// The ops member sits inside the namespace's rt6_net_state, so stepping back from d.ops finds the
// namespace.
net_namespace *clone_net(const ipv6_route *rt)
{
	return record_of(rt->d.ops, rt6_net_state, ops)->net;
}

// The caller holds exception_lock. pp is the link that points at the entry (the chain head or a
// predecessor's next), so one store unlinks it. The entry keeps its own next and is freed through
// call_rcu, so a reader standing on it can still move on.
void remove_entry(fib6_exception_bucket *b, route_exception **pp)
{
	route_exception *e = *pp;
	net_namespace *net = clone_net(e->clone);
	rt6_net(net)->stats->fib_rt_cache--;
	dst_detach_device(&e->clone->d);
	store_once(*pp, e->next);
	// Drops the reference that the table took over in rt6_excp_insert.
	dst_release(&e->clone->d);
	call_rcu(&e->rcu, entry_free_rcu);
	WARN_ON(!b->depth);
	b->depth--;
}

// A clone with its own expiry goes by that alone. Without one it is stale once its obsolete mark
// is no longer DST_OBSOLETE_FORCE_CHK or its route has expired.
bool clone_expired(const ipv6_route *rt)
{
	if (rt->flags & RTF_EXPIRES)
		return time_after(jiffies, rt->d.expires);
	fib6_route_info *from = load_once(rt->from);
	return rt->d.obsolete != DST_OBSOLETE_FORCE_CHK ||
	       (from && fib6_route_expired(from, jiffies));
}

fib6_exception_bucket *bucket_of(fib6_nexthop_leg *leg, const in6_addr *daddr)
{
	fib6_exception_table *t = load_once(leg->exceptions);
	return t ? &t->buckets[rt6_excp_hash(daddr)] : nullptr;
}

// Needs exception_lock. After a removal *pp already names the next entry, so pp advances only when
// the entry stays; advancing in both cases would skip one.
template <typename Fn>
void for_each_entry(fib6_nexthop_leg *leg, Fn fn)
{
	fib6_exception_table *t = leg->exceptions;
	if (!t)
		return;
	for (auto &b : t->buckets) {
		route_exception **pp = &b.chain;
		while (*pp) {
			route_exception *e = *pp;
			if (fn(e)) /* removed */
				remove_entry(&b, pp);
			else
				pp = &e->next;
		}
	}
}

void age_leg_exceptions(fib6_nexthop_leg *leg, fib6_route_info *r, fib6_gc_args *gc,
			unsigned long now)
{
	spin_lock_bh(&exception_lock);
	for_each_entry(leg, [&](route_exception *e) {
		/* A shared leg's exceptions age with the route they were made from. */
		if (r->nh && e->clone->from != r)
			return false;
		ipv6_route *rt = e->clone;
		// Without RTF_EXPIRES a clone ages from its last use: used at 2000 with a timeout of 3000,
		// it goes at 5000. The signed difference also holds across a wrap of jiffies.
		if (!(rt->flags & RTF_EXPIRES)) {
			if (long(now - rt->d.lastuse) >= gc->timeout)
				return true;
		} else if (time_after(now, rt->d.expires)) {
			return true;
		}
		if ((rt->flags & RTF_GATEWAY) &&
		    rt6_gateway_neigh_state(rt->d.dev, &rt->gateway) < 0)
			return true;
		gc->more++;
		return false;
	});
	spin_unlock_bh(&exception_lock);
}

} // namespace

extern "C" {

u32 rt6_excp_hash(const in6_addr *daddr)
{
	if (!exception_key_ready) {
		get_random_bytes(&exception_key, sizeof(exception_key));
		exception_key_ready = true;
	}
	u8 data[32] = {};
	__builtin_memcpy(data, daddr, 16);
	u64 v = siphash_buffer(data, sizeof(data), &exception_key);
	// Folds the 64-bit hash to 32 bits; the shift then keeps the top 10 bits, 0 to 1023, one value
	// per chain.
	u32 folded = (u32(v) ^ (u32(v >> 32) * 0x61C88647u)) * 0x61C88647u;
	return folded >> 22;
}

// On success the table takes over the caller's reference to clone: none is taken here, and
// remove_entry drops one. Each error is found before the entry is linked, so the caller then still
// owns the clone.
int rt6_excp_insert(ipv6_route *clone, const fib6_result *res)
{
	fib6_route_info *r = res->route;
	fib6_nexthop_leg *leg = res->leg;
	if (!leg)
		return -EINVAL;
	net_namespace *net = clone_net(clone);
	int err = 0;
	spin_lock_bh(&exception_lock);
	if (r->destroying) {
		err = -ENOENT;
		goto out;
	}
	if (!leg->exceptions) {
		auto *t = static_cast<fib6_exception_table *>(
		    kzalloc(sizeof(fib6_exception_table), GFP_ATOMIC));
		if (!t) {
			err = -ENOMEM;
			goto out;
		}
		store_once(leg->exceptions, t);
	}
	{
		u32 pmtu = r->metrics->metrics[RTAX_MTU];
		if (!pmtu) {
			ipv6_dev_state *idev = leg->dev ? leg->dev->ip6_state : nullptr;
			if (!idev) {
				err = -EINVAL;
				goto out;
			}
			pmtu = u32(idev->config.mtu);
		}
		if (pmtu > IPV6_MAX_MTU)
			pmtu = IPV6_MAX_MTU;
		// A clone's MTU must be below the route's. With a route MTU of 1500, 1400 is accepted and
		// 1500 gets -EINVAL; a clone with no MTU metric reads 0 and passes.
		if (dst_metric_raw(&clone->d, RTAX_MTU) >= pmtu) {
			err = -EINVAL;
			goto out;
		}
		fib6_exception_bucket *b = bucket_of(leg, &clone->dst_key.addr);
		for (route_exception **pp = &b->chain; *pp; pp = &(*pp)->next)
			if (ipv6_addr_equal(&(*pp)->clone->dst_key.addr, &clone->dst_key.addr)) {
				remove_entry(b, pp);
				break;
			}
		auto *e =
		    static_cast<route_exception *>(kzalloc(sizeof(route_exception), GFP_ATOMIC));
		if (!e) {
			err = -ENOMEM;
			goto out;
		}
		e->clone = clone;
		e->stamp = jiffies;
		e->next = b->chain;
		// Published only when filled in, since lookups may be walking the chain without the lock.
		store_once(b->chain, e);
		b->depth++;
		rt6_net(net)->stats->fib_rt_cache++;
		u8 rb;
		// Zero is drawn again, which leaves 255 values, 51 for each result: 1 to 51 add 0 to the
		// limit, 205 to 255 add 4.
		do
			rb = get_random_u8();
		while (!rb);
		u32 limit = FIB6_EXCEPTION_MAX_DEPTH + (5u * rb) / 256;
		while (b->depth > limit) {
			route_exception **oldest = &b->chain;
			for (route_exception **pp = &b->chain; *pp; pp = &(*pp)->next)
				if (time_before((*pp)->stamp, (*oldest)->stamp))
					oldest = pp;
			remove_entry(b, oldest);
		}
	}
out:
	spin_unlock_bh(&exception_lock);
	if (!err) {
		fib6_table *t = r->table;
		if (t) {
			// Taken after exception_lock is dropped, so the two locks do not nest here.
			spin_lock_bh(&t->lock);
			fib6_serial_bump_node(net, r);
			if (r->node)
				fib6_gc_list_add(r);
			spin_unlock_bh(&t->lock);
		}
		fib6_gc_schedule(net);
	}
	return err;
}

// Takes no reference on the clone it returns, so the caller must stay in an RCU read section while
// using it. An expired match gives null but remains in the chain.
ipv6_route *rt6_excp_lookup(const fib6_result *res, const in6_addr *daddr, const in6_addr *)
{
	if (!res->leg)
		return nullptr;
	fib6_exception_bucket *b = bucket_of(res->leg, daddr);
	if (!b)
		return nullptr;
	for (route_exception *e = load_once(b->chain); e; e = load_once(e->next))
		if (ipv6_addr_equal(&e->clone->dst_key.addr, daddr))
			return clone_expired(e->clone) ? nullptr : e->clone;
	return nullptr;
}

int rt6_excp_remove_route(ipv6_route *clone)
{
	fib6_route_info *from = load_once(clone->from);
	if (!(clone->flags & RTF_CACHE) || !from)
		return -EINVAL;
	spin_lock_bh(&exception_lock);
	int found = for_each_route_leg(from, [&](fib6_nexthop_leg *leg) {
		fib6_exception_bucket *b = bucket_of(leg, &clone->dst_key.addr);
		if (b)
			for (route_exception **pp = &b->chain; *pp; pp = &(*pp)->next)
				if ((*pp)->clone == clone) {
					remove_entry(b, pp);
					return 1;
				}
		return 0;
	});
	spin_unlock_bh(&exception_lock);
	return found ? 0 : -ENOENT;
}

// A fresh stamp keeps the entry from being picked as the oldest when rt6_excp_insert trims the
// chain.
void rt6_excp_stamp_refresh(ipv6_route *clone)
{
	rcu_read_lock();
	fib6_route_info *from = load_once(clone->from);
	fib6_nexthop_leg *leg = from ? rt6_entry_leg(from, clone) : nullptr;
	fib6_exception_bucket *b = leg ? bucket_of(leg, &clone->dst_key.addr) : nullptr;
	for (route_exception *e = b ? load_once(b->chain) : nullptr; e; e = load_once(e->next))
		if (e->clone == clone) {
			store_once(e->stamp, jiffies);
			break;
		}
	rcu_read_unlock();
}

// A null from empties the leg. Otherwise only the clones made from that route go, which matters on
// a leg that several routes share.
void rt6_excp_flush(fib6_nexthop_leg *leg, fib6_route_info *from)
{
	spin_lock_bh(&exception_lock);
	for_each_entry(leg, [&](route_exception *e) { return !from || e->clone->from == from; });
	if (!from && leg->exceptions)
		for (auto &b : leg->exceptions->buckets)
			WARN_ON(b.depth);
	spin_unlock_bh(&exception_lock);
}

void rt6_route_flush_exceptions(fib6_route_info *r)
{
	(void)for_each_route_leg(r, [&](fib6_nexthop_leg *leg) {
		rt6_excp_flush(leg, r);
		return 0;
	});
}

void rt6_route_age_exceptions(fib6_route_info *r, fib6_gc_args *gc, unsigned long now)
{
	(void)for_each_route_leg(r, [&](fib6_nexthop_leg *leg) {
		if (load_once(leg->exceptions))
			age_leg_exceptions(leg, r, gc, now);
		return 0;
	});
}

void rt6_excp_mtu_change(ipv6_dev_state *idev, fib6_nexthop_leg *leg, u32 mtu)
{
	spin_lock_bh(&exception_lock);
	for_each_entry(leg, [&](route_exception *e) {
		ipv6_route *rt = e->clone;
		u32 cur = dst_metric_raw(&rt->d, RTAX_MTU);
		// A clone without an MTU of its own is left alone, as are read-only metrics. A learnt 1400
		// drops to a new 1300, but stays for a new 9000 unless it equals the device's configured
		// MTU, meaning that this link was the limit.
		if (cur && !(rt->d.metrics & DST_METRICS_READ_ONLY) &&
		    (dst_mtu(&rt->d) >= mtu || (idev && cur == u32(idev->config.mtu))))
			dst_metrics_ptr(&rt->d)[RTAX_MTU] = mtu;
		return false;
	});
	spin_unlock_bh(&exception_lock);
}

void rt6_excp_clean_gateway(fib6_nexthop_leg *leg, const in6_addr *gw)
{
	spin_lock_bh(&exception_lock);
	for_each_entry(leg, [&](route_exception *e) {
		ipv6_route *rt = e->clone;
		return (rt->flags & (RTF_CACHE | RTF_GATEWAY)) == (RTF_CACHE | RTF_GATEWAY) &&
		       ipv6_addr_equal(&rt->gateway, gw);
	});
	spin_unlock_bh(&exception_lock);
}

} // extern "C"
