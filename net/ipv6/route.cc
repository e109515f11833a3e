/*
 * IPv6 route records and destination-cache entries: reference counting
 * and metrics of configured routes, the entries made from a selection
 * (a per-leg copy, a plain copy, a host clone), the input and output
 * lookups that packets and sockets use, the plain and redirect lookups,
 * the operations the network core calls on entries (check by cookie,
 * MTU, advertised MSS, path MTU), the reject handlers, and the list of
 * entries living outside the tree.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/loopback.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/neighbour.h>
#include <norva/ndisc.h>
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>

#include "../ipv4/nexthop_internal.h"
#include "ip6_fib_internal.h"
#include "ipv6_internal.h"

namespace
{

/* The entries that live outside the tree and the exception tables. */
struct uncached_list {
	spinlock lock;
	// Links entries through rt_uncached. The list takes no reference of its own: rt6_dst_destroy
	// unlinks an entry while it is being torn down.
	list_head head;
};
// The head points at itself in the constant initializer, so the list is usable without any setup
// call at run time.
constinit uncached_list rt6_uncached = {.lock = {}, .head = LIST_HEAD_INIT(rt6_uncached.head)};

constexpr u32 IPV6_MIN_MTU = 1280, IPV6_MAX_MTU = 65535 + 40;
/* Destinations whose lookups hold to the output interface: multicast, link-local, loopback. */
constexpr u32 STRICT_TYPES = IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK;

// Runs after a grace period, because lookups walk route records under RCU without holding them. A
// route owns either a reference on a nexthop object or one leg stored behind the record, and r->nh
// tells which one to give back.
void route_info_free_rcu(rcu_callback *head)
{
	auto *r = record_of(head, fib6_route_info, rcu);
	WARN_ON(r->node);
	if (r->nh)
		nexthop_release(r->nh);
	else
		fib6_nexthop_release(&r->leg[0]);
	// The default metrics block is shared and constant, so it is neither counted nor freed. A
	// private block may outlive the route while entries copied from it still hold a count.
	if (r->metrics != &dst_default_metrics && refcount_dec_and_test(&r->metrics->refcnt))
		kfree(r->metrics);
	kfree(r);
}

// Steps back from the operations table to the namespace state that embeds it. This works because
// rt6_alloc_entry gives entries the address of rs->ops; an entry with another table would yield a
// wild pointer.
rt6_net_state *entry_net_state(const dst *d)
{
	return record_of(d->ops, rt6_net_state, ops);
}

net_namespace *entry_net(const dst *d)
{
	return entry_net_state(d)->net;
}

/* Packets toward other hosts: forwarding decides. */
int rt6_forward_input(skbuff *skb)
{
	return ipv6_forward(skb);
}

/* The output function of usable routes: the IPv6 output path. */
int rt6_output(net_namespace *net, sock *sk, skbuff *skb)
{
	return ipv6_route_transmit(net, sk, skb);
}

/* The reject handlers' common steps for ICMPv6 code `code` (0 no route, 1 prohibited). */
int reject_packet(skbuff *skb, u8 code, bool input)
{
	dst *d = skb_dst(skb);
	net_device *dev = d && d->dev ? d->dev : skb->dev;
	net_namespace *net = dev_net(dev);
	ipv6_dev_state *idev = d ? ipv6_dev_state_of(dev) : nullptr;
	if (input) {
		// A packet handed over by a loopback device is counted against the interface recorded in
		// its control block, which is where it really arrived.
		if (skb->dev && (skb->dev->flags & IFF_LOOPBACK)) {
			net_device *in = __dev_get_by_index(net, ipv6_cb(skb)->iif);
			idev = in ? ipv6_dev_state_of(in) : nullptr;
		}
		// An unspecified destination is an address error, not a missing route: it has its own
		// counter and draws no ICMPv6 reply.
		if (ipv6_addr_any(&ipv6_hdr(skb)->daddr)) {
			ipv6_count(net, idev, IP6STAT_INADDRERRORS);
			sk_skb_reason_drop(nullptr, skb, DROP_IP_INADDRERRORS);
			return 0;
		}
		ipv6_count(net, idev, IP6STAT_INNOROUTES);
	} else {
		ipv6_count(net, idev, IP6STAT_OUTNOROUTES);
		// An outgoing packet gets the route's device before the ICMPv6 error is built from it.
		skb->dev = dev;
	}
	icmp6_send(skb, ICMPV6_DEST_UNREACH, code, 0, nullptr, ipv6_cb(skb));
	sk_skb_reason_drop(nullptr, skb, input ? DROP_IP_INNOROUTES : DROP_IP_OUTNOROUTES);
	return 0;
}

// Local and anycast results are tied to the loopback device, unless the leg's device is an L3
// master, which keeps them. Returns null when there is no leg or no device.
net_device *copy_device(const fib6_result *res)
{
	net_device *dev = res->leg ? res->leg->dev : nullptr;
	if (!(res->flags & (RTF_LOCAL | RTF_ANYCAST)))
		return dev;
	if (dev && (dev->priv_flags & NETDEV_PRIV_L3MDEV_MASTER))
		return dev;
	return dev ? dev->net->loopback_dev : nullptr;
}

u16 copy_dst_flags(const fib6_route_info *r)
{
	u16 f = 0;
	if (r->no_count)
		f |= DST_NOCOUNT;
	if (r->no_policy)
		f |= DST_NOXFRM;
	return f;
}

// time_after compares through a signed difference, so the answer stays right when jiffies wraps.
// Without RTF_EXPIRES the expires field is ignored.
bool entry_expired(const ipv6_route *rt)
{
	return (rt->flags & RTF_EXPIRES) && time_after(jiffies, rt->d.expires);
}

// The null route is one shared entry per namespace. Taking a reference lets callers release it
// like any other result, without a special case.
ipv6_route *null_route_held(net_namespace *net)
{
	ipv6_route *n = rt6_net(net)->null_route;
	dst_hold(&n->d);
	return n;
}

// The list pointer doubles as the membership mark. Lookup callers also read it as a sign that the
// entry already carries a reference for them, even when they asked for none.
bool on_uncached_list(const ipv6_route *rt)
{
	return rt->d.rt_uncached_list != nullptr;
}

} // namespace

extern "C" {

// Indexed by route type: the first six types carry no error, and index 7, for example, gives
// -EHOSTUNREACH. A user must bound the index to 11 first.
const int fib6_type_error[12] = {0,       0,       0,       0,      0, 0, -EINVAL, -EHOSTUNREACH,
				 -EACCES, -EAGAIN, -EINVAL, -EINVAL};

/* Records. */

fib6_route_info *fib6_route_info_alloc(unsigned gfp, bool with_leg)
{
	// The single leg of a route without a nexthop object lies directly behind the record, in the
	// same allocation, and so is freed with it.
	size_t size = sizeof(fib6_route_info) + (with_leg ? sizeof(fib6_nexthop_leg) : 0);
	auto *r = static_cast<fib6_route_info *>(kzalloc(size, gfp));
	if (!r)
		return nullptr;
	INIT_LIST_HEAD(&r->siblings);
	INIT_LIST_HEAD(&r->gc_link);
	INIT_LIST_HEAD(&r->nh_link);
	refcount_set(&r->refcount, 1);
	// The const is cast away only to store the pointer. Writers must compare against this default
	// before changing a value, as fib6_set_route_metric does.
	r->metrics = const_cast<dst_metrics *>(&dst_default_metrics);
	return r;
}

void fib6_route_info_hold(fib6_route_info *r)
{
	refcount_inc(&r->refcount);
}

// Fails once the count has reached zero. RCU readers need this form, since a record they can still
// see may already be waiting to be freed.
bool fib6_route_info_hold_safe(fib6_route_info *r)
{
	return refcount_inc_not_zero(&r->refcount);
}

// Accepts null. The last put defers the freeing, so readers inside an RCU section can finish with
// the record.
void fib6_route_info_put(fib6_route_info *r)
{
	if (r && refcount_dec_and_test(&r->refcount))
		call_rcu(&r->rcu, route_info_free_rcu);
}

// Metrics are numbered from 1 and stored from index 0. Numbers outside 1 to RTAX_MAX are ignored,
// and a failed allocation leaves the route unchanged without telling the caller.
void fib6_set_route_metric(fib6_route_info *r, unsigned metric, u32 value)
{
	if (!metric || metric > RTAX_MAX)
		return;
	if (r->metrics == &dst_default_metrics) {
		auto *m = static_cast<dst_metrics *>(kzalloc(sizeof(dst_metrics), GFP_ATOMIC));
		if (!m)
			return;
		refcount_set(&m->refcnt, 1);
		dst_metrics *expected = const_cast<dst_metrics *>(&dst_default_metrics);
		// If another writer installed a private block first, this one is freed and the value goes
		// into the winner's block, so neither writer's metric is lost.
		if (!__atomic_compare_exchange_n(&r->metrics, &expected, m, false, __ATOMIC_ACQ_REL,
						 __ATOMIC_ACQUIRE))
			kfree(m);
	}
	r->metrics->metrics[metric - 1] = value;
}

ipv6_dev_state *rt6_idev_get(net_device *dev)
{
	ipv6_dev_state *idev = dev ? load_once(dev->ip6_state) : nullptr;
	if (idev)
		refcount_inc(&idev->refcnt);
	return idev;
}

void ipv6_dev_state_put(ipv6_dev_state *idev)
{
	if (idev && refcount_dec_and_test(&idev->refcnt))
		in6_dev_finish_destroy(idev);
}

void fib6_nexthop_release(fib6_nexthop_leg *leg)
{
	// Cached entries are let go before the containers that hold them are freed; the per-CPU slot
	// must still exist when it is emptied. The pointers are then cleared so that later tests see
	// nothing cached.
	rt6_excp_flush(leg, nullptr);
	rt6_leg_drop_cpu_copy(leg, nullptr);
	kfree(leg->exceptions);
	leg->exceptions = nullptr;
	kfree(leg->cpu_copy);
	leg->cpu_copy = nullptr;
	if (leg->dev)
		dev_put(leg->dev);
	leg->dev = nullptr;
}

void fib6_nexthop_drop_cached_routes(fib6_nexthop_leg *leg)
{
	rt6_leg_drop_cpu_copy(leg, nullptr);
}

void rt6_nexthop_changed(net_namespace *net)
{
	(void)fib6_serial_next(net);
}

void rt6_nexthop_routes_announce(nexthop *nh)
{
	rt6_request_info info = {.nlh = nullptr,
				 .net = nh->net,
				 .portid = 0,
				 .skip_notify = 0,
				 .skip_notify_kernel = 0,
				 .expired = 0};
	spin_lock_bh(&nh->lock);
	list_head *pos = nh->f6_routes.next;
	while (pos != &nh->f6_routes) {
		auto *r = list_entry(pos, fib6_route_info, nh_link);
		// A route whose count is already zero is on its way out and is skipped without being
		// announced.
		if (!fib6_route_info_hold_safe(r)) {
			pos = pos->next;
			continue;
		}
		// The lock is dropped around the notification, and the hold taken above keeps r valid
		// meanwhile. Its list link is read again only after relocking, because the list may have
		// changed.
		spin_unlock_bh(&nh->lock);
		rt6_notify_replace(r, &info);
		spin_lock_bh(&nh->lock);
		/* A route that left the list meanwhile ends the walk. */
		pos = list_empty(&r->nh_link) ? &nh->f6_routes : r->nh_link.next;
		// The put comes after the next position has been read from r. Even if it is the last one,
		// the record is freed by an RCU callback, not here under the lock.
		fib6_route_info_put(r);
	}
	spin_unlock_bh(&nh->lock);
}

// With a null r the copy leaves the slot, is detached from its device and is released. With a
// route given, the copy stays in the slot and loses only its link to that route, so the route's
// count can drop.
void rt6_leg_drop_cpu_copy(fib6_nexthop_leg *leg, fib6_route_info *r)
{
	if (!leg->cpu_copy)
		return;
	ipv6_route *copy = load_once(*leg->cpu_copy);
	if (!copy)
		return;
	if (!r) {
		*leg->cpu_copy = nullptr;
		dst_detach_device(&copy->d);
		dst_release(&copy->d);
		return;
	}
	if (copy->from == r) {
		// The exchange makes sure one party alone gets the pointer. Several paths cut this link,
		// and two of them putting the same reference would free the route too early.
		fib6_route_info *from = __atomic_exchange_n(&copy->from, nullptr, __ATOMIC_ACQ_REL);
		fib6_route_info_put(from);
	}
}

/* Address classes. */

bool rt6_addr_is_linklocal(const in6_addr *a)
{
	return __ipv6_addr_type(a) & IPV6_ADDR_LINKLOCAL;
}

int rt6_gateway_neigh_state(net_device *, const in6_addr *)
{
	/* No Neighbour Discovery table exists yet: no gateway has an entry. */
	return -1;
}

/* Entries. */

ipv6_route *rt6_alloc_entry(net_namespace *net, net_device *dev, u16 dst_flags)
{
	rt6_net_state *rs = rt6_net(net);
	// DST_OBSOLETE_FORCE_CHK makes holders revalidate the entry through its check operation, which
	// is how cached routes notice changes in the tree.
	dst *d = dst_allocate_entry(&rs->ops, dev, DST_OBSOLETE_FORCE_CHK, dst_flags);
	if (!d)
		return nullptr;
	auto *rt = record_of(d, ipv6_route, d);
	// The allocator sets up just the leading dst, so the rest is cleared here. Teardown relies on
	// it: a null idev and a null from mean there is nothing to put.
	__builtin_memset(reinterpret_cast<u8 *>(rt) + sizeof(dst), 0,
			 sizeof(ipv6_route) - sizeof(dst));
	atomic_inc(&rs->stats->fib_rt_alloc);
	return rt;
}

void rt6_release(ipv6_route *rt)
{
	if (rt)
		dst_release(&rt->d);
}

// Fills a fresh entry from a selection. The caller must already hold res->route: that reference
// moves into rt->from and is dropped when the link is cut. The device state and private metrics
// get references of their own.
void rt6_copy_from_result(ipv6_route *rt, const fib6_result *res)
{
	fib6_route_info *r = res->route;
	rt->idev = rt6_idev_get(res->leg ? res->leg->dev : nullptr);
	if (res->flags & RTF_REJECT) {
		// The type is checked against the table's last index, 11; a larger one reads index 0,
		// which is no error.
		rt->d.error = s16(fib6_type_error[res->type <= 11 ? res->type : 0]);
		if (res->type == RTN_BLACKHOLE) {
			rt->d.input = rt6_blackhole_in;
			rt->d.output = dst_discard_output;
		} else if (res->type == RTN_PROHIBIT) {
			rt->d.input = rt6_prohibit_in;
			rt->d.output = rt6_prohibit_out;
		} else {
			rt->d.input = rt6_discard_in;
			rt->d.output = rt6_discard_out;
		}
	} else if (!rt->idev) {
		// Without IPv6 state on the device a usable route cannot carry traffic, so the entry
		// rejects both directions as unreachable.
		rt->d.error = -EHOSTUNREACH;
		rt->d.input = rt6_discard_in;
		rt->d.output = rt6_discard_out;
	} else {
		rt->d.error = 0;
		rt->d.output = rt6_output;
		// The route's type is tested before its destination, so a local or anycast route delivers
		// locally whatever its address is.
		if (r->type == RTN_LOCAL || r->type == RTN_ANYCAST)
			rt->d.input = ipv6_local_input;
		else if (ipv6_addr_is_multicast(&r->dst.addr))
			rt->d.input = ipv6_multicast_input;
		else
			rt->d.input = rt6_forward_input;
		rt->d.lastuse = jiffies;
	}
	rt->dst_key = r->dst;
	// The route's expiry is not copied. rt6_dst_check asks the route itself through from, and
	// RTF_EXPIRES on an entry then means a deadline of its own, such as a learned path MTU's.
	rt->flags = r->flags & ~RTF_EXPIRES;
	if (res->leg && res->leg->gw_family) {
		rt->flags |= RTF_GATEWAY;
		rt->gateway = res->leg->gw;
	}
	rt->from = r;
	if (r->metrics != &dst_default_metrics) {
		refcount_inc(&r->metrics->refcnt);
		// The low bits of the pointer carry the flags. Read-only forces a private copy before a
		// write, as in rt6_set_pmtu, so the route's own metrics stay untouched.
		rt->d.metrics = reinterpret_cast<unsigned long>(r->metrics) |
				DST_METRICS_READ_ONLY | DST_METRICS_REFCOUNTED;
	}
}

// Does not return null: a dying route or a failed allocation yields the held null route. Callers
// can therefore use and release the result unconditionally.
ipv6_route *rt6_make_copy(net_namespace *net, const fib6_result *res)
{
	fib6_route_info *r = res->route;
	if (!fib6_route_info_hold_safe(r))
		return null_route_held(net);
	ipv6_route *rt = rt6_alloc_entry(net, copy_device(res), copy_dst_flags(r));
	if (!rt) {
		fib6_route_info_put(r);
		return null_route_held(net);
	}
	rt6_copy_from_result(rt, res);
	return rt;
}

// Narrows the entry to one destination, with a prefix length of 128 and RTF_CACHE set. Unlike
// rt6_make_copy it returns null on failure, so callers can choose their own fallback.
ipv6_route *rt6_make_host_clone(net_namespace *net, const fib6_result *res, const in6_addr *daddr,
				const in6_addr *)
{
	fib6_route_info *r = res->route;
	if (!fib6_route_info_hold_safe(r))
		return nullptr;
	ipv6_route *rt = rt6_alloc_entry(net, copy_device(res), copy_dst_flags(r));
	if (!rt) {
		fib6_route_info_put(r);
		return nullptr;
	}
	rt6_copy_from_result(rt, res);
	rt->flags |= RTF_CACHE;
	rt->dst_key.addr = *daddr;
	rt->dst_key.plen = 128;
	// On a directly connected prefix shorter than 128, a destination equal to the prefix address
	// itself is the subnet-router anycast address. For a /64 that is the address whose last 64
	// bits are zero.
	if (!(r->flags & (RTF_GATEWAY | RTF_NONEXTHOP)) && !(res->leg && res->leg->gw_family) &&
	    r->dst.plen != 128 && ipv6_addr_equal(&r->dst.addr, daddr))
		rt->flags |= RTF_ANYCAST;
	return rt;
}

// Turns a borrowed pointer into a held one. If the entry's count has already reached zero, the
// slot gets the held null route, or null when no namespace is given.
void rt6_hold_or_null_route(net_namespace *net, ipv6_route **slot)
{
	ipv6_route *rt = *slot;
	if (dst_hold_safe(&rt->d))
		return;
	*slot = net ? null_route_held(net) : nullptr;
}

/* The per-CPU copy of the result's leg, made when missing: the entry, or none. */
static ipv6_route *leg_cpu_copy(net_namespace *net, const fib6_result *res)
{
	fib6_nexthop_leg *leg = res->leg;
	if (!leg || !leg->cpu_copy)
		return nullptr;
	ipv6_route *copy = load_once(*leg->cpu_copy);
	// A nonzero serial marks a copy made over a nexthop object. It is out of date once the
	// namespace serial has moved on: a copy stamped 7 is dropped when the counter reads 8.
	if (copy && copy->serial && copy->serial != u32(atomic_read(&rt6_net(net)->serial))) {
		copy = __atomic_exchange_n(leg->cpu_copy, nullptr, __ATOMIC_ACQ_REL);
		if (copy) {
			dst_detach_device(&copy->d);
			dst_release(&copy->d);
		}
		copy = nullptr;
	} else if (copy && res->route->nh && load_once(copy->from) != res->route) {
		/* Made from another route over the same nexthop object (its metrics and its
		 * route are that route's): the slot lets it go, and it stays valid for those
		 * who hold it. */
		copy = __atomic_exchange_n(leg->cpu_copy, nullptr, __ATOMIC_ACQ_REL);
		if (copy)
			dst_release(&copy->d);
		copy = nullptr;
	}
	if (copy)
		return copy;
	fib6_route_info *r = res->route;
	if (!fib6_route_info_hold_safe(r))
		return nullptr;
	// The slot owns this first reference. Callers get a borrowed pointer and must take their own
	// if they keep the entry beyond the RCU section.
	copy = rt6_alloc_entry(net, copy_device(res), u16(DST_NOCOUNT | copy_dst_flags(r)));
	if (!copy) {
		fib6_route_info_put(r);
		return nullptr;
	}
	rt6_copy_from_result(copy, res);
	copy->flags |= RTF_PCPU;
	if (r->nh)
		copy->serial = u32(atomic_read(&rt6_net(net)->serial));
	ipv6_route *expected = nullptr;
	bool installed = __atomic_compare_exchange_n(leg->cpu_copy, &expected, copy, false,
						     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
	// The slot was found or made empty above and the caller has bottom halves disabled, so nothing
	// is expected to have filled it in between.
	WARN_ON(!installed);
	// A route being removed may already have had its slots visited, so a copy made this late would
	// pin it. Cutting the link here gives the reference back.
	if (r->destroying) {
		fib6_route_info *from = __atomic_exchange_n(&copy->from, nullptr, __ATOMIC_ACQ_REL);
		fib6_route_info_put(from);
	}
	return copy;
}

// Resolves in a fixed order: the tree's choice, the multipath leg, a blackhole copy, an exception
// for the destination, an uncached clone, and last the leg's per-CPU copy. LKUP_DST_NOREF yields a
// borrowed entry, except for uncached ones, which come with their reference.
ipv6_route *rt6_resolve(net_namespace *net, fib6_table *t, int oif, ipv6_flow_key *fl, skbuff *skb,
			u32 flags)
{
	rt6_net_state *rs = rt6_net(net);
	u32 strict = flags & (LKUP_IFACE | LKUP_IGNORE_LINKSTATE);
	// A host that does not forward prefers routers known to be reachable.
	if (!rs->settings.forwarding)
		strict |= LKUP_REACHABLE;
	fib6_result res = {};
	rcu_read_lock();
	(void)fib6_select_in_table(net, t, oif, fl, &res, strict);
	ipv6_route *rt;
	if (res.route == rs->null_info) {
		rt = rs->null_route;
		goto out;
	}
	fib6_multipath_choose(
	    net, &res, fl, oif,
	    fl->iif == 1 && res.leg && res.leg->dev && oif == res.leg->dev->ifindex, skb, strict);
	if (!res.leg && (res.flags & RTF_REJECT)) {
		/* A blackhole nexthop object has no leg to cache on: an uncached copy carries
		 * the discard, returned with its reference. */
		rt = rt6_make_copy(net, &res);
		if (rt == rs->null_route) {
			dst_release(&rt->d); /* held by the failed copy; out holds it as asked */
			goto out;
		}
		rt6_uncached_add(rt);
		rcu_read_unlock();
		return rt;
	}
	// Exceptions come before the shared copy because they hold what was learned for this one
	// destination, such as a smaller MTU.
	rt = rt6_excp_lookup(&res, &fl->daddr, nullptr);
	if (rt)
		goto out;
	// The caller has named the next hop itself and the leg has no gateway, so the entry must
	// belong to this destination alone. It goes on the uncached list, where device teardown can
	// still find it.
	if ((fl->flags & FLOW6_KNOWN_NEXTHOP) && res.leg && !res.leg->gw_family) {
		rt = rt6_make_host_clone(net, &res, &fl->daddr, nullptr);
		if (rt) {
			rt6_uncached_add(rt);
			rcu_read_unlock();
			return rt;
		}
		rt = rs->null_route;
		goto out;
	}
	// The slot is also used from softirq context on the same CPU, so bottom halves stay off while
	// it is tested and filled.
	local_bh_disable();
	rt = leg_cpu_copy(net, &res);
	local_bh_enable();
	if (!rt)
		rt = rs->null_route;
out:
	if (!(flags & LKUP_DST_NOREF))
		rt6_hold_or_null_route(net, &rt);
	rcu_read_unlock();
	return rt;
}

ipv6_route *ip6_route_output_flags(net_namespace *net, const void *sk, ipv6_flow_key *fl, u32 flags)
{
	// Input interface 1 marks the flow as locally generated; rt6_resolve tests for this value when
	// it picks a multipath leg.
	fl->iif = 1;
	flags |= LKUP_DST_NOREF;
	// An output interface given without a source address also makes the lookup strict about that
	// interface.
	if ((__ipv6_addr_type(&fl->daddr) & STRICT_TYPES) || (fl->oif && ipv6_addr_any(&fl->saddr)))
		flags |= LKUP_IFACE;
	if (!ipv6_addr_any(&fl->saddr))
		flags |= LKUP_HAS_SADDR;
	(void)sk;
	ipv6_route *rt = rt6_resolve(net, rt6_net(net)->main_table, fl->oif, fl, nullptr, flags);
	if (rt->d.error == -EAGAIN)
		rt = rt6_net(net)->null_route;
	// Such an entry already carries the caller's reference despite LKUP_DST_NOREF; a second hold
	// would leak it.
	if (on_uncached_list(rt))
		return rt;
	if (!dst_hold_safe(&rt->d))
		return null_route_held(net);
	return rt;
}

ipv6_route *ip6_route_output(net_namespace *net, const void *sk, ipv6_flow_key *fl)
{
	return ip6_route_output_flags(net, sk, fl, 0);
}

ipv6_route *rt6_input_lookup(net_namespace *net, net_device *dev, ipv6_flow_key *fl, skbuff *skb,
			     u32 flags)
{
	if ((__ipv6_addr_type(&fl->daddr) & STRICT_TYPES) && dev->type != 0x30B)
		flags |= LKUP_IFACE;
	ipv6_route *rt = rt6_resolve(net, rt6_net(net)->main_table, fl->iif, fl, skb, flags);
	if (rt->d.error == -EAGAIN) {
		if (!(flags & LKUP_DST_NOREF))
			rt6_release(rt);
		rt = rt6_net(net)->null_route;
		if (!(flags & LKUP_DST_NOREF))
			dst_hold(&rt->d);
	}
	return rt;
}

void ip6_route_input(skbuff *skb)
{
	const ipv6_header *h = ipv6_hdr(skb);
	net_device *dev = skb->dev;
	net_namespace *net = dev_net(dev);
	ipv6_flow_key fl = {};
	fl.iif = dev->ifindex;
	fl.daddr = h->daddr;
	fl.saddr = h->saddr;
	// Drops the 4-bit version and keeps the lower 28 bits, traffic class and flow label. A first
	// word of 0x60012345 becomes 0x00012345.
	fl.flowlabel = cpu_to_be32(be32_to_cpu(h->vtc_flow) & 0x0fffffff);
	fl.mark = skb->mark;
	fl.proto = h->nexthdr;
	// For ICMPv6 the multipath hash is worked out here, while the packet itself is at hand, and
	// travels in the flow key.
	if (fl.proto == NEXTHDR_ICMP)
		fl.mp_hash = ip6_flow_multipath_hash(net, &fl, skb);
	skb_dst_drop(skb);
	ipv6_route *rt = rt6_input_lookup(net, dev, &fl, skb, LKUP_HAS_SADDR | LKUP_DST_NOREF);
	if (rt == rt6_net(net)->null_route &&
	    (ipv6_addr_is_multicast(&h->daddr) ||
	     (ipv6_addr_loopback(&h->daddr) && (dev->flags & IFF_LOOPBACK)))) {
		/* No address configuration yet adds the loopback address's route or the
		 * multicast routes: such packets keep the delivery they had without routing. */
		ipv6_route *local = rt6_alloc_entry(net, dev, DST_NOCOUNT);
		if (!local)
			return;
		local->d.input =
		    ipv6_addr_is_multicast(&h->daddr) ? ipv6_multicast_input : ipv6_local_input;
		local->dst_key = {h->daddr, 128};
		// The packet takes over the new entry's first reference, so the entry goes away with it.
		skb_dst_set(skb, &local->d);
		return;
	}
	/* An uncached entry (a blackhole object's) came with its reference: the packet keeps
	 * it. */
	if (on_uncached_list(rt))
		skb_dst_set(skb, &rt->d);
	else
		skb_dst_set_noref(skb, &rt->d);
}

// Finds the leg an entry was made from by comparing device and gateway. A leg without a gateway
// matches just entries without RTF_GATEWAY. Returns null if the object no longer has such a leg.
fib6_nexthop_leg *rt6_entry_leg(fib6_route_info *from, const ipv6_route *rt)
{
	if (!from->nh)
		return &from->leg[0];
	fib6_nexthop_leg *found = nullptr;
	(void)for_each_object_leg(from->nh, [&](fib6_nexthop_leg *leg) {
		if (leg->dev != rt->d.dev)
			return 0;
		if (leg->gw_family ? !ipv6_addr_equal(&leg->gw, &rt->gateway)
				   : (rt->flags & RTF_GATEWAY) != 0)
			return 0;
		found = leg;
		return 1;
	});
	return found;
}

/* Plain and redirect lookups. */

namespace
{

/* A leg wanted by a plain lookup: alive on the output interface, or on the device that owns
 * the source; with neither, any leg (the first). */
struct leg_want {
	net_namespace *net;
	int oif;
	const in6_addr *saddr;
	fib6_nexthop_leg *leg;
};

// Returning 1 stops the walk with the leg recorded; 0 moves on. An interface takes precedence, and
// the source address is looked at only when no interface was given.
int leg_want_step(fib6_nexthop_leg *leg, void *arg)
{
	auto *w = static_cast<leg_want *>(arg);
	if (w->oif) {
		if (fib6_leg_unusable(leg) || !leg->dev || leg->dev->ifindex != w->oif)
			return 0;
	} else if (w->saddr && (!leg->dev || !rt6_addr_is_local(w->net, w->saddr, leg->dev))) {
		return 0;
	}
	w->leg = leg;
	return 1;
}

fib6_nexthop_leg *route_leg_want(net_namespace *net, fib6_route_info *r, int oif,
				 const in6_addr *saddr)
{
	leg_want w = {net, oif, saddr, nullptr};
	if (r->nh)
		(void)nexthop_walk_ipv6_legs(r->nh, leg_want_step, &w);
	else
		(void)leg_want_step(&r->leg[0], &w);
	return w.leg;
}

} // namespace

// Walks from the most specific node towards the root until one offers a usable route, then returns
// a held entry, which is the null route if none does. Unlike rt6_resolve it does not use the
// per-CPU copies.
ipv6_route *rt6_simple_lookup(net_namespace *net, fib6_table *t, ipv6_flow_key *fl, skbuff *skb,
			      u32 flags)
{
	rt6_net_state *rs = rt6_net(net);
	fib6_result res = {};
	rcu_read_lock();
	fib6_node *fn = fib6_tree_lookup_node(&t->root, &fl->daddr);
	for (;;) {
		res.route = rs->null_info;
		fib6_route_info *leaf = load_once(fn->leaf);
		fib6_route_info *pick = nullptr;
		fib6_nexthop_leg *pick_leg = nullptr;
		if (leaf && leaf != rs->null_info) {
			const in6_addr *saddr =
			    !fl->oif && (flags & LKUP_HAS_SADDR) ? &fl->saddr : nullptr;
			if (fl->oif || saddr) {
				/* The first route out of the interface, or of the device that owns
				 * the source. */
				for (fib6_route_info *r = leaf; r; r = r->next)
					if (fib6_nexthop_leg *l =
						route_leg_want(net, r, fl->oif, saddr)) {
						pick = r;
						pick_leg = l;
						break;
					}
			}
			// With no match on interface or source the node's first route serves, unless the
			// caller insists on the interface; then the search moves up the tree.
			if (!pick && !(fl->oif && (flags & LKUP_IFACE))) {
				pick = leaf;
				pick_leg = route_leg_want(net, leaf, 0, nullptr);
			}
		}
		if (pick && pick->nh && nexthop_is_blackhole(pick->nh))
			res = {pick, nullptr, RTF_REJECT, RTN_BLACKHOLE};
		else if (pick && pick_leg && !fib6_leg_unusable(pick_leg))
			res = {pick, pick_leg, pick->flags, pick->type};
		if (res.route != rs->null_info)
			break;
		// A node whose pick has no usable leg counts as no answer, so a shorter prefix gets its
		// turn.
		fn = fib6_tree_backtrack(fn);
		if (!fn) {
			rcu_read_unlock();
			return null_route_held(net);
		}
	}
	ipv6_route *rt;
	if (res.flags & RTF_REJECT) {
		rt = rt6_make_copy(net, &res);
	} else {
		fib6_multipath_choose(net, &res, fl, fl->oif, fl->oif != 0, skb,
				      flags & LKUP_IFACE);
		rt = rt6_excp_lookup(&res, &fl->daddr, nullptr);
		// An exception may be dying while it is still visible; if it cannot be held, a plain copy
		// of the route takes its place.
		if (rt && dst_hold_safe(&rt->d))
			rt->d.lastuse = jiffies;
		else
			rt = rt6_make_copy(net, &res);
	}
	rcu_read_unlock();
	return rt;
}

// Error entries are released here and reported as null, so a non-null result is a usable route
// whose reference the caller must drop.
ipv6_route *rt6_find_by_addr(net_namespace *net, const in6_addr *daddr, const in6_addr *saddr,
			     int oif, skbuff *skb, bool strict)
{
	ipv6_flow_key fl = {};
	fl.oif = oif;
	fl.daddr = *daddr;
	u32 flags = strict ? LKUP_IFACE : 0;
	if (saddr) {
		fl.saddr = *saddr;
		flags |= LKUP_HAS_SADDR;
	}
	ipv6_route *rt = rt6_simple_lookup(net, rt6_net(net)->main_table, &fl, skb, flags);
	if (rt->d.error) {
		rt6_release(rt);
		return nullptr;
	}
	return rt;
}

// Finds the route whose current next hop is the router that sent the redirect, on the interface
// given in the flow. A reject route on the way ends the search with the null route.
ipv6_route *rt6_redirect_lookup(net_namespace *net, ipv6_flow_key *fl, skbuff *,
				const in6_addr *gateway)
{
	rt6_net_state *rs = rt6_net(net);
	unsigned long now = jiffies;
	rcu_read_lock();
	fib6_node *fn = fib6_tree_lookup_node(&rs->main_table->root, &fl->daddr);
	fib6_result res = {rs->null_info, &rs->null_info->leg[0], rs->null_info->flags,
			   rs->null_info->type};
	for (; fn; fn = fib6_tree_backtrack(fn)) {
		for (fib6_route_info *r = load_once(fn->leaf); r && r != rs->null_info;
		     r = r->next) {
			if (fib6_route_expired(r, now))
				continue;
			if (r->flags & RTF_REJECT) {
				rcu_read_unlock();
				return null_route_held(net);
			}
			if (r->nh && nexthop_is_blackhole(r->nh))
				continue;
			/* A leg through the redirecting router, or whose exception for the
			 * destination already goes through it (that exception answers). */
			ipv6_route *answer = nullptr;
			int hit = for_each_route_leg(r, [&](fib6_nexthop_leg *leg) {
				if ((leg->flags & RTNH_F_DEAD) || !leg->gw_family || !leg->dev ||
				    fl->oif != leg->dev->ifindex)
					return 0;
				fib6_result cand = {r, leg, r->flags, r->type};
				ipv6_route *ex = rt6_excp_lookup(&cand, &fl->daddr, nullptr);
				if (ex && ipv6_addr_equal(&ex->gateway, gateway)) {
					answer = ex;
					return 1;
				}
				if (!ipv6_addr_equal(&leg->gw, gateway))
					return 0;
				// Records the match for the copy made after the walk. If nothing matches, res
				// still names the null record set up at the start, and that is what gets copied.
				res = cand;
				return 1;
			});
			if (answer) {
				rt6_hold_or_null_route(net, &answer);
				rcu_read_unlock();
				return answer;
			}
			if (hit)
				goto found;
		}
	}
found:
	ipv6_route *rt = rt6_make_copy(net, &res);
	rcu_read_unlock();
	return rt;
}

/* The uncached list. */

void rt6_uncached_add(ipv6_route *rt)
{
	spin_lock_bh(&rt6_uncached.lock);
	rt->d.rt_uncached_list = &rt6_uncached;
	list_add_tail(&rt->d.rt_uncached, &rt6_uncached.head);
	spin_unlock_bh(&rt6_uncached.lock);
}

void rt6_uncached_del(ipv6_route *rt)
{
	// Most entries are not listed, and this test spares them the global lock when they are
	// destroyed.
	if (!rt->d.rt_uncached_list)
		return;
	spin_lock_bh(&rt6_uncached.lock);
	list_del_init(&rt->d.rt_uncached);
	rt->d.rt_uncached_list = nullptr;
	spin_unlock_bh(&rt6_uncached.lock);
}

// Moves listed entries off a device that is going away, so they no longer pin it. A null dev
// sweeps entries by their device's registration state instead of by identity.
void rt6_uncached_flush_dev(net_device *dev)
{
	if ((dev && dev->dismantle) || list_empty(&rt6_uncached.head))
		return;
	spin_lock_bh(&rt6_uncached.lock);
	dst *d, *tmp;
	list_for_each_entry_safe(d, tmp, &rt6_uncached.head, rt_uncached)
	{
		auto *rt = record_of(d, ipv6_route, d);
		bool moved = false;
		if (rt->idev && (!dev || rt->idev->dev == dev)) {
			ipv6_dev_state *old = rt->idev;
			// The new state is taken before the old one is put. Holders of the entry keep a valid
			// object, while the departing device loses a reference.
			rt->idev = blackhole_device ? rt6_idev_get(blackhole_device) : nullptr;
			ipv6_dev_state_put(old);
		}
		if (d->dev && (!dev ? d->dev->reg_state >= 2 : d->dev == dev)) {
			dst_detach_device(d);
			moved = true;
		}
		// An entry that lost its device, or whose route is being destroyed, also gives up its
		// route; rt6_dst_check then reports it as invalid.
		if (moved || (rt->from && rt->from->destroying)) {
			fib6_route_info *from =
			    __atomic_exchange_n(&rt->from, nullptr, __ATOMIC_ACQ_REL);
			fib6_route_info_put(from);
		}
		// With the blackhole device and no device state there is nothing left for a later flush to
		// replace, so the entry leaves the list. The safe form of the loop allows this unlinking.
		if (d->dev == blackhole_device && !rt->idev) {
			list_del_init(&d->rt_uncached);
			rt->d.rt_uncached_list = nullptr;
		}
	}
	spin_unlock_bh(&rt6_uncached.lock);
}

// Builds a one-off entry towards the flow's destination without consulting the tree. Failures come
// back as error pointers, not null. The device state's reference passes to the entry, or is put if
// the allocation fails.
ipv6_route *rt6_icmp_route(net_device *dev, const ipv6_flow_key *fl)
{
	ipv6_dev_state *idev = rt6_idev_get(dev);
	if (!idev)
		return error_ptr<ipv6_route>(-ENODEV);
	ipv6_route *rt = rt6_alloc_entry(dev_net(dev), dev, 0);
	if (!rt) {
		ipv6_dev_state_put(idev);
		return error_ptr<ipv6_route>(-ENOMEM);
	}
	rt->d.input = ipv6_local_input;
	rt->d.output = rt6_output;
	rt->gateway = fl->daddr;
	rt->dst_key.addr = fl->daddr;
	rt->dst_key.plen = 128;
	rt->idev = idev;
	rt6_uncached_add(rt);
	return rt;
}

/* Reject handlers. */

int rt6_discard_in(skbuff *skb)
{
	return reject_packet(skb, 0, true);
}

int rt6_discard_out(net_namespace *, sock *, skbuff *skb)
{
	return reject_packet(skb, 0, false);
}

int rt6_prohibit_in(skbuff *skb)
{
	return reject_packet(skb, 1, true);
}

int rt6_prohibit_out(net_namespace *, sock *, skbuff *skb)
{
	return reject_packet(skb, 1, false);
}

int rt6_blackhole_in(skbuff *skb)
{
	return dst_discard_input(skb);
}

/* Destination-cache operations. */

u32 rt6_cookie(const ipv6_route *rt)
{
	if (rt->serial)
		return rt->serial;
	fib6_route_info *from = load_once(rt->from);
	fib6_node *fn = from ? load_once(from->node) : nullptr;
	return fn ? u32(fn->serial) : 0;
}

dst *rt6_dst_check(dst *d, u32 cookie)
{
	auto *rt = record_of(d, ipv6_route, d);
	// For these entries the namespace serial decides alone; the caller's cookie is not consulted.
	if (rt->serial)
		return rt->serial == u32(atomic_read(&entry_net_state(d)->serial)) ? d : nullptr;
	rcu_read_lock();
	fib6_route_info *from = load_once(rt->from);
	dst *res = d;
	unsigned long now = jiffies;
	// Several paths cut this link when a route or device goes away, so an entry without a route is
	// no longer valid.
	if (!from) {
		res = nullptr;
	} else if ((rt->flags & RTF_PCPU) || on_uncached_list(rt)) {
		fib6_node *fn = load_once(from->node);
		if (entry_expired(rt) || d->obsolete != DST_OBSOLETE_FORCE_CHK || !fn ||
		    u32(fn->serial) != cookie || fib6_route_expired(from, now))
			res = nullptr;
	} else {
		fib6_node *fn = load_once(from->node);
		if (!fn || u32(fn->serial) != cookie)
			res = nullptr;
		else if (rt->flags & RTF_EXPIRES ? entry_expired(rt)
						 : (d->obsolete != DST_OBSOLETE_FORCE_CHK ||
						    fib6_route_expired(from, now)))
			res = nullptr;
	}
	rcu_read_unlock();
	return res;
}

u32 rt6_dst_mtu(const dst *d)
{
	auto *rt = record_of(d, ipv6_route, d);
	u32 mtu = dst_metric_raw(d, RTAX_MTU);
	// With no metric set the device's IPv6 MTU applies, or 1280 when the entry has no device
	// state. The result is capped at 65575, a full 65535-byte payload plus the 40-byte header.
	if (!mtu)
		mtu = rt->idev ? u32(rt->idev->config.mtu) : IPV6_MIN_MTU;
	return mtu < IPV6_MAX_MTU ? mtu : IPV6_MAX_MTU;
}

u32 rt6_default_advmss(const dst *d)
{
	// 60 bytes are the fixed IPv6 header (40) and the TCP header (20), so an MTU of 1500
	// advertises 1440.
	u32 mss = dst_mtu(d) - 60;
	u32 min = u32(entry_net_state(d)->settings.min_adv_mss);
	if (mss < min)
		mss = min;
	if (mss > 65535 - 20)
		mss = 65534;
	return mss;
}

void rt6_dst_destroy(dst *d)
{
	auto *rt = record_of(d, ipv6_route, d);
	// Unlinking comes first: the flush reaches entries through the list and swaps their idev and
	// from, so those must not be put while the entry can still be found there.
	rt6_uncached_del(rt);
	ipv6_dev_state_put(rt->idev);
	rt->idev = nullptr;
	fib6_route_info *from = __atomic_exchange_n(&rt->from, nullptr, __ATOMIC_ACQ_REL);
	fib6_route_info_put(from);
}

void rt6_dst_ifdown(dst *d, net_device *)
{
	auto *rt = record_of(d, ipv6_route, d);
	ipv6_dev_state *bh = blackhole_device ? load_once(blackhole_device->ip6_state) : nullptr;
	// Nothing is swapped when the entry already uses the blackhole device's state or when that
	// state does not exist.
	if (rt->idev && rt->idev != bh && bh) {
		ipv6_dev_state *old = rt->idev;
		rt->idev = rt6_idev_get(blackhole_device);
		ipv6_dev_state_put(old);
	}
	fib6_route_info *from = __atomic_exchange_n(&rt->from, nullptr, __ATOMIC_ACQ_REL);
	fib6_route_info_put(from);
}

// Bad news from a socket removes just a clone that has expired; other entries are left alone.
void rt6_negative_advice(sock *, dst *d)
{
	auto *rt = record_of(d, ipv6_route, d);
	if ((rt->flags & RTF_CACHE) && entry_expired(rt))
		(void)rt6_excp_remove_route(rt);
}

void rt6_link_failure(skbuff *skb)
{
	icmp6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0, nullptr, ipv6_cb(skb));
	dst *d = skb_dst(skb);
	if (!d)
		return;
	auto *rt = record_of(d, ipv6_route, d);
	if (rt->flags & RTF_CACHE) {
		(void)rt6_excp_remove_route(rt);
		return;
	}
	rcu_read_lock();
	fib6_route_info *from = load_once(rt->from);
	if (from && (from->flags & RTF_DEFAULT)) {
		fib6_node *fn = load_once(from->node);
		// Overwriting the node's serial makes cookies taken from it stop matching, so holders of
		// entries under this default route have to look up again and may find another router.
		if (fn)
			store_once(fn->serial, -1);
	}
	rcu_read_unlock();
}

void rt6_set_pmtu(ipv6_route *rt, u32 mtu)
{
	u32 *m = dst_metrics_ptr(&rt->d);
	if (rt->d.metrics & DST_METRICS_READ_ONLY) {
		// Metrics shared with the route must not change for one destination, so the entry gets its
		// own block. If that fails, the entry keeps its old MTU.
		m = dst_metrics_copy_on_write(&rt->d, rt->d.metrics);
		if (!m)
			return;
	}
	m[RTAX_MTU] = mtu;
	rt->flags |= RTF_MODIFIED;
	rt6_net_state *rs = entry_net_state(&rt->d);
	if (!(rt->flags & RTF_EXPIRES)) {
		fib6_route_info *from = load_once(rt->from);
		rt->d.expires = from && (from->flags & RTF_EXPIRES) ? from->expires : 0;
	}
	unsigned long exp = jiffies + unsigned(rs->settings.mtu_expires);
	// Zero in expires stands for no deadline, so a sum that wraps to exactly 0 is moved to 1.
	if (!exp)
		exp = 1;
	if (!(rt->flags & RTF_EXPIRES) || !rt->d.expires || time_after(rt->d.expires, exp))
		rt->d.expires = exp;
	rt->flags |= RTF_EXPIRES;
}

void rt6_update_pmtu(ipv6_route *rt, const in6_addr *daddr, const in6_addr *saddr, u32 mtu)
{
	// Accepts just a decrease that stays at or above the IPv6 minimum. With a current MTU of 1500,
	// a report of 1400 is taken, while 1500 and 1200 are ignored.
	if (mtu < IPV6_MIN_MTU || mtu >= dst_mtu(&rt->d))
		return;
	fib6_route_info *from = load_once(rt->from);
	// A clone, or an entry without a route that is not a per-CPU copy, is changed in place. Other
	// entries may serve many destinations, so the new MTU goes into a clone for this one.
	if ((rt->flags & RTF_CACHE) || (!(rt->flags & RTF_PCPU) && !from)) {
		rt6_set_pmtu(rt, mtu);
		if (rt->flags & RTF_CACHE)
			rt6_excp_stamp_refresh(rt);
		return;
	}
	if (!daddr || !from)
		return;
	fib6_nexthop_leg *leg = rt6_entry_leg(from, rt);
	if (!leg)
		return;
	net_namespace *net = entry_net(&rt->d);
	fib6_result res = {from, leg, from->flags, from->type};
	ipv6_route *clone = rt6_make_host_clone(net, &res, daddr, saddr);
	if (!clone)
		return;
	rt6_set_pmtu(clone, mtu);
	// A nonzero result means the table did not take the clone, so it is released at once.
	if (rt6_excp_insert(clone, &res))
		dst_release_now(&clone->d);
}

// Expects skb->data at the IPv6 header of the packet that was too big. The lookup repeats that
// packet's own addresses and flow label to reach the entry it used; mtu arrives in network byte
// order.
void ipv6_pmtu_update(skbuff *skb, net_namespace *net, be32 mtu, int oif, u32 mark, u32 uid)
{
	const auto *h = reinterpret_cast<const ipv6_header *>(skb->data);
	ipv6_flow_key fl = {};
	fl.oif = oif;
	fl.mark = mark ? mark : skb->mark;
	fl.daddr = h->daddr;
	fl.saddr = h->saddr;
	fl.flowlabel = cpu_to_be32(be32_to_cpu(h->vtc_flow) & 0x0fffffff);
	fl.uid = uid;
	ipv6_route *rt = ip6_route_output(net, nullptr, &fl);
	if (!rt->d.error)
		rt6_update_pmtu(rt, &h->daddr, &h->saddr, be32_to_cpu(mtu));
	rt6_release(rt);
}

void rt6_update_pmtu_op(dst *d, sock *, skbuff *skb, u32 mtu, bool)
{
	const u8 *h = skb ? skb->data : nullptr;
	in6_addr daddr, saddr;
	if (h) {
		// In the IPv6 header the destination starts at byte 24 and the source at byte 8. Without a
		// packet both are passed as null, and an entry that would need a clone is then left
		// unchanged.
		__builtin_memcpy(&daddr, h + 24, 16);
		__builtin_memcpy(&saddr, h + 8, 16);
	}
	rt6_update_pmtu(record_of(d, ipv6_route, d), h ? &daddr : nullptr, h ? &saddr : nullptr,
			mtu);
}

/* The address a route's neighbour is found by: its gateway, a clone's destination, else
 * the given destination or the packet's. */
bool rt6_neigh_address(const ipv6_route *rt, const skbuff *skb, const void *daddr, in6_addr *out)
{
	*out = {};
	if (rt->flags & RTF_GATEWAY)
		*out = rt->gateway;
	else if (rt->flags & RTF_CACHE)
		*out = rt->dst_key.addr;
	// A gateway or clone address of all zeros names no neighbour, so the search goes on to the
	// caller's address and then the packet's.
	if (!ipv6_addr_any(out))
		return true;
	if (daddr)
		__builtin_memcpy(out, daddr, 16);
	else if (skb)
		*out = ipv6_hdr(skb)->daddr;
	return !ipv6_addr_any(out);
}

neighbour *rt6_neigh_lookup_op(const dst *d, skbuff *skb, const void *daddr)
{
	const ipv6_route *rt = record_of(d, ipv6_route, d);
	in6_addr a;
	if (!d->dev)
		return nullptr;
	(void)rt6_neigh_address(rt, skb, daddr, &a);
	neighbour *n = neigh_find_entry(&ndisc_table, &a, d->dev);
	if (n)
		return n;
	// Created on first use. A creation error is turned into null, so callers have one failure
	// value to test.
	n = neigh_create_entry(&ndisc_table, &a, d->dev, true);
	return is_error_ptr(n) ? nullptr : n;
}

void rt6_confirm_neigh(const dst *d, const void *daddr)
{
	const ipv6_route *rt = record_of(d, ipv6_route, d);
	net_device *dev = d->dev;
	in6_addr a;
	// Devices without address resolution and multicast destinations have no neighbour whose
	// reachability could be confirmed.
	if (!dev || (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) ||
	    !rt6_neigh_address(rt, nullptr, daddr, &a) || ipv6_addr_is_multicast(&a))
		return;
	rcu_read_lock();
	// The lookup takes no reference, so the neighbour may be used only inside this RCU section.
	neighbour *n = neigh_lookup_noref(&ndisc_table, &a, dev);
	// Stores only when the tick has changed, which keeps a busy flow from dirtying the shared
	// cache line for every packet.
	if (n && load_once(n->confirmed) != jiffies)
		__atomic_store_n(&n->confirmed, jiffies, __ATOMIC_RELAXED);
	rcu_read_unlock();
}

} // extern "C"
