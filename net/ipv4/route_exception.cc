/*
 * Next-hop exceptions: what path-MTU discoveries and redirects teach
 * about one destination without changing the forwarding base. Each leg
 * gets, on first use, 2048 chain heads of exception records keyed by
 * destination (a learnt path MTU with its expiry and lock, a redirected
 * gateway, and the output route built with them); output lookups bind
 * to the exception of their destination. Also here: the redirects this
 * host accepts, and the rate limit of those it sends (an exponential
 * back-off per peer).
 */
#include <norva/dst.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/ip.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/neighbour.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/random.h>
#include <norva/rcupdate.h>
#include <norva/route.h>
#include <norva/siphash.h>
#include <norva/slab.h>
#include <norva/spinlock.h>

#include "ipv4_internal.h"

namespace
{

constexpr u32 EXCEPTION_HASH_BITS = 11, EXCEPTION_HEADS = 1u << EXCEPTION_HASH_BITS;
// The base chain length; nh_exception_update adds 0 to 4 at random for each new record.
constexpr u32 EXCEPTION_DEPTH = 5;

/* The redirect rate limit ("redirect_load", "redirect_number", "redirect_silence") and a learnt
 * redirect's life ("gc_timeout") are the global route settings. */

constinit spinlock exception_lock;
constinit siphash_key_t exception_key = {};
// Records are filed under the key, so it is drawn once and must not change while any exist.
constinit bool exception_key_set;

u32 exception_bucket(be32 daddr)
{
	if (!exception_key_set) {
		get_random_bytes(&exception_key, sizeof(exception_key));
		exception_key_set = true;
	}
	u64 h = siphash_one_u32(be32_to_cpu(daddr), &exception_key);
	// The multiplication binds tighter than the exclusive or, so the scrambled upper half is mixed
	// into the lower. The final shift keeps 11 bits, an index from 0 to 2047.
	u32 folded = u32(h) ^ u32(h >> 32) * 0x61c88647u;
	return (folded * 0x61c88647u) >> (32 - EXCEPTION_HASH_BITS);
}

int current_gen(net_namespace *net)
{
	return int(fib_net(net)->route_gen);
}

void exception_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, nh_exception, rcu));
}

/* Takes a cached route out of its slot: dead, and the slot's reference dropped. */
void drop_slot(rtable **slot)
{
	rtable *rt = *slot;
	*slot = nullptr;
	if (rt) {
		// Sockets may still hold the route. Marked dead it fails rtable_cache_usable, which sends
		// them to a new lookup, and on the uncached list a device teardown can still find it.
		rt->d.obsolete = DST_OBSOLETE_DEAD;
		rtable_uncached_add(rt);
		dst_release(&rt->d);
	}
}

/* Unlinks e from the chain at link and frees it after a grace period (exception lock held). */
void exception_remove(nh_exception **link, nh_exception *e)
{
	*link = e->next;
	// Readers may still stand on the record. A zero address no longer matches their destination,
	// and e->next is left alone so that they can walk on.
	e->daddr = be32{};
	nh_exception_drop_routes(e);
	call_rcu(&e->rcu, exception_free_rcu);
}

/* Gives the route what the exception knows. */
void exception_apply(nh_exception *e, rtable *rt)
{
	rt->pmtu = e->pmtu & 0x7fffffffu;
	rt->mtu_locked = e->mtu_locked;
	// Without a learnt MTU, as after a plain redirect, the route gets no expiry of its own; the
	// record's expiry still ends the exception.
	rt->d.expires = e->pmtu ? e->expires : 0;
	if (e->gw != be32{}) {
		rt->flags |= RTCF_REDIRECTED;
		rt->uses_gateway = 1;
		rt->gw_family = 2;
		rt->gw = e->gw;
	}
}

/* The route settings that learning reads. */
u32 min_pmtu(net_namespace *net)
{
	return u32(ip_rt_min_pmtu(net));
}

} // namespace

extern "C" {

void nh_exception_drop_routes(nh_exception *e)
{
	drop_slot(&e->rth_input);
	drop_slot(&e->rth_output);
}

// Takes no lock in the normal case, so the caller must be in an RCU read section for as long as it
// uses the record. Null means that nothing is known or that the knowledge has expired.
nh_exception *nh_exception_find(fib_nexthop_leg *leg, be32 daddr)
{
	nh_exception_bucket *table = __atomic_load_n(&leg->exceptions, __ATOMIC_ACQUIRE);
	if (!table)
		return nullptr;
	nh_exception **link = &table[exception_bucket(daddr)].chain;
	for (nh_exception *e = *link; e; link = &e->next, e = e->next) {
		if (e->daddr != daddr)
			continue;
		// Zero in expires means no expiry.
		if (e->expires && time_after_eq(jiffies, e->expires)) {
			spin_lock_bh(&exception_lock);
			/* Find it again under the lock: it may have gone meanwhile. */
			nh_exception **l = &table[exception_bucket(daddr)].chain;
			while (*l && *l != e)
				l = &(*l)->next;
			if (*l == e)
				exception_remove(l, e);
			spin_unlock_bh(&exception_lock);
			return nullptr;
		}
		return e;
	}
	return nullptr;
}

// Records a gateway, a path MTU or both for one destination. In an existing record a zero gw or
// pmtu leaves the old value, so a redirect doesn't erase a learnt MTU, nor the reverse. When
// memory is short the lesson is silently lost.
void nh_exception_update(net_namespace *net, fib_nexthop_leg *leg, be32 daddr, be32 gw, u32 pmtu,
			 bool lock, unsigned long expires)
{
	int gen = current_gen(net);
	spin_lock_bh(&exception_lock);
	nh_exception_bucket *table = leg->exceptions;
	if (!table) {
		// The spinlock is held, so the allocation must not sleep.
		table = static_cast<nh_exception_bucket *>(
		    kzalloc(sizeof(nh_exception_bucket) * EXCEPTION_HEADS, GFP_ATOMIC));
		if (!table)
			goto out;
		// The release store pairs with the acquiring load in nh_exception_find, which then sees
		// the heads zeroed.
		__atomic_store_n(&leg->exceptions, table, __ATOMIC_RELEASE);
	}
	{
		nh_exception **head = &table[exception_bucket(daddr)].chain;
		nh_exception *e = *head;
		u32 depth = 0;
		for (; e; e = e->next, depth++)
			if (e->daddr == daddr)
				break;
		if (e) {
			e->gen = gen;
			if (gw != be32{})
				e->gw = gw;
			if (pmtu) {
				e->pmtu = pmtu;
				e->mtu_locked = lock;
			}
			// Zero is stored as 1 because zero would mean that the record never expires.
			e->expires = expires ? expires : 1;
			// Routes already handed out from this record are updated in place, so their users see
			// the new values without another lookup.
			if (e->rth_input)
				exception_apply(e, e->rth_input);
			if (e->rth_output)
				exception_apply(e, e->rth_output);
		} else {
			// The limit is 5 to 9. With 8 records and a limit of 6, the two with the oldest stamps
			// are removed, and the new one makes the chain 7 long.
			u32 allowed = EXCEPTION_DEPTH + get_random_u32_below(5);
			while (depth > allowed) {
				nh_exception **oldest = head;
				for (nh_exception **l = head; *l; l = &(*l)->next)
					if (long((*l)->stamp - (*oldest)->stamp) < 0)
						oldest = l;
				exception_remove(oldest, *oldest);
				depth--;
			}
			e = static_cast<nh_exception *>(kzalloc(sizeof(nh_exception), GFP_ATOMIC));
			if (!e)
				goto out;
			e->gen = gen;
			e->daddr = daddr;
			e->gw = gw;
			e->pmtu = pmtu;
			e->mtu_locked = lock;
			e->expires = expires ? expires : 1;
			e->next = *head;
			// Published last, when the fields and the link to the rest of the chain are set,
			// because readers follow the chain without the lock.
			__atomic_store_n(head, e, __ATOMIC_RELEASE);
			/* The leg's own route no longer answers for this destination. */
			if (leg->out_cache)
				leg->out_cache->d.obsolete = DST_OBSOLETE_KILL;
			// KILL makes rtable_cache_usable fail, so holders of the shared route look up again
			// and can find the exception. This is needed only for a new record; an update reaches
			// its routes directly.
			if (leg->in_cache)
				leg->in_cache->d.obsolete = DST_OBSOLETE_KILL;
		}
		e->stamp = jiffies;
	}
out:
	spin_unlock_bh(&exception_lock);
}

void nh_exception_release_leg(fib_nexthop_leg *leg)
{
	nh_exception_bucket *table = leg->exceptions;
	if (!table)
		return;
	spin_lock_bh(&exception_lock);
	// exception_remove moves the head on to the next record, so each inner loop ends with an empty
	// chain.
	for (u32 i = 0; i < EXCEPTION_HEADS; i++)
		while (table[i].chain)
			exception_remove(&table[i].chain, table[i].chain);
	leg->exceptions = nullptr;
	spin_unlock_bh(&exception_lock);
	/* The leg is released after a grace period: nobody walks its heads any more. */
	kfree(table);
}

// Returns the route for this destination with a reference for the caller, or an error pointer,
// never null. It is reused while usable and otherwise rebuilt from the leg's data with the
// exception's values on top.
rtable *nh_exception_bind(net_namespace *net, nh_exception *e, net_device *dev, u32 flags, u16 type,
			  bool noxfrm, bool input, const fib_route_info *fi)
{
	rtable **slot = input ? &e->rth_input : &e->rth_output;
	spin_lock_bh(&exception_lock);
	if (e->gen != current_gen(net)) {
		/* Learnt before a flush: forgotten before use. */
		e->gen = current_gen(net);
		e->pmtu = 0;
		e->mtu_locked = 0;
		e->gw = be32{};
		e->expires = 0;
		drop_slot(&e->rth_input);
		drop_slot(&e->rth_output);
	}
	rtable *rt = *slot;
	// The count may already have reached zero, in which case the hold fails and a new route is
	// built.
	if (rt && rtable_cache_usable(rt) && dst_hold_safe(&rt->d)) {
		spin_unlock_bh(&exception_lock);
		return rt;
	}
	drop_slot(slot);
	rt = rtable_alloc(dev, flags, type, noxfrm);
	if (rt) {
		if (fi)
			rtable_take_metrics(rt, fi);
		rt->is_input = input;
		// Applied after the metrics and the allocation defaults, since a redirected gateway has to
		// override them.
		exception_apply(e, rt);
		// This reference belongs to the slot and is dropped by drop_slot; the other goes to the
		// caller.
		dst_hold(&rt->d);
		*slot = rt;
		e->stamp = jiffies;
	}
	spin_unlock_bh(&exception_lock);
	return rt ? rt : error_ptr<rtable>(-ENOBUFS);
}

void ipv4_pmtu_learn(net_namespace *net, rtable *rt, const ipv4_flow_key *key, u32 mtu)
{
	if (rt->mtu_locked || (dst_metric_raw(&rt->d, RTAX_LOCK) & (1u << RTAX_MTU)))
		return;
	u32 old = dst_mtu(&rt->d);
	// A path MTU is only ever lowered here; an equal value may go on to renew the expiry.
	if (old < mtu)
		return;
	bool lock = false;
	u32 floor = min_pmtu(net);
	// A value under the floor isn't taken as it is: with a floor of 552, a report of 300 on a
	// 1500-byte route stores 552 and locks it. If the route was already at 500, 500 stays.
	if (mtu < floor) {
		lock = true;
		mtu = old < floor ? old : floor;
	}
	unsigned long expires = unsigned(ip_rt_mtu_expires(net));
	// The same MTU with more than half of its life left needs no update, which spares the lock and
	// the lookup when many reports arrive.
	if (rt->pmtu == mtu && !lock && time_before(jiffies, rt->d.expires - expires / 2))
		return;
	fib_lookup_result res;
	// The lookup takes no reference on its result, so the leg is valid only within this read
	// section, and the update has to happen inside it.
	rcu_read_lock();
	if (!fib_namespace_lookup(net, key, &res, FIB_LOOKUP_NOREF) && res.leg)
		nh_exception_update(net, res.leg, key->daddr, be32{}, mtu, lock, jiffies + expires);
	rcu_read_unlock();
}

// Expects the data to start at the quoted IP header, unlike ipv4_redirect_learn, where the ICMP
// header comes first. The route is looked up with the quoted addresses, as for the packet that was
// too big.
void ipv4_update_pmtu(skbuff *skb, net_namespace *net, u32 mtu, int oif, u8 protocol)
{
	const auto *inner = reinterpret_cast<const ipv4_header *>(skb->data);
	ipv4_flow_key key = {};
	key.daddr = inner->daddr;
	key.saddr = inner->saddr;
	key.oif = oif;
	key.proto = protocol;
	key.tos = inner->tos & 0xfc;
	rtable *rt = ip_route_output_flow(net, &key);
	if (is_error_ptr(rt))
		return;
	ipv4_pmtu_learn(net, rt, &key, mtu);
	dst_release(&rt->d);
}

// Checks the redirect against the device settings, the new gateway's address, the route in use and
// the gateway's reachability, and records it only if all of them agree.
void ipv4_redirect_learn(skbuff *skb)
{
	net_device *dev = skb->dev;
	net_namespace *net = dev_net(dev);
	ipv4_dev_state *st = devinet_state_of(dev);
	auto *icmp = reinterpret_cast<const icmp_header *>(skb->data);
	const auto *inner = reinterpret_cast<const ipv4_header *>(skb->data + sizeof(icmp_header));
	be32 new_gw = icmp->un.gateway, old_gw = ip_hdr(skb)->saddr;
	if (!st || (icmp->code & 7) > 3 || new_gw == old_gw)
		return;
	ipv4_conf_block *all = devinet_conf_all(net);
	auto conf = [&](int i) { return ipv4_conf_get(st, i); };
	// Settings are numbered from 1, the array from 0.
	auto conf_all = [&](int i) { return all->data[i - 1]; };
	// A forwarding device needs both its own and the global setting to accept redirects; on a host
	// either is enough.
	bool accept =
	    conf(IPV4_CONF_FORWARDING)
		? conf(IPV4_CONF_ACCEPT_REDIRECTS) && conf_all(IPV4_CONF_ACCEPT_REDIRECTS)
		: conf(IPV4_CONF_ACCEPT_REDIRECTS) || conf_all(IPV4_CONF_ACCEPT_REDIRECTS);
	u32 n = be32_to_cpu(new_gw);
	// Multicast, limited broadcast and zero can't be a gateway.
	if (!accept || (n >> 28) == 0xe || n == 0xffffffffu || !n)
		return;
	if (conf(IPV4_CONF_SHARED_MEDIA) || conf_all(IPV4_CONF_SHARED_MEDIA)) {
		if (fib_addr_kind(net, new_gw) != RTN_UNICAST)
			return;
	} else {
		/* On the link with the old gateway. */
		bool on_link = false;
		// Both gateways must fall into the same configured subnet: with a /24 on the device their
		// first three bytes have to equal those of its address.
		for (ipv4_ifaddr *ifa = st->addrs; ifa && !on_link; ifa = ifa->next) {
			u32 mask = be32_to_cpu(ifa->mask), pfx = be32_to_cpu(ifa->address) & mask;
			on_link = (n & mask) == pfx && (be32_to_cpu(old_gw) & mask) == pfx;
		}
		if (!on_link)
			return;
	}
	ipv4_flow_key key = {};
	key.daddr = inner->daddr;
	key.saddr = inner->saddr;
	key.tos = inner->tos & 0xfc;
	key.proto = inner->protocol;
	rtable *rt = ip_route_output_flow(net, &key);
	if (is_error_ptr(rt))
		return;
	// Only the gateway that the route uses now may redirect it. The fields are read before the
	// reference is dropped.
	bool via_old = rt->uses_gateway && rt->gw_family == 2 && rt->gw == old_gw;
	dst_release(&rt->d);
	if (!via_old)
		return;
	/* The new gateway must answer first: until then only its resolution starts. */
	neighbour *nb = neigh_create_entry(&arp_table, &new_gw, dev, true);
	if (is_error_or_null(nb))
		return;
	// An unresolved gateway starts its resolution and this redirect is dropped; a later one can be
	// learnt once the neighbour is valid.
	bool valid = nb->nud_state & NUD_VALID;
	if (!valid) {
		nb->used = jiffies;
		(void)neigh_resolve_start(nb, nullptr, true);
	}
	neigh_release(nb);
	if (!valid)
		return;
	fib_lookup_result res;
	rcu_read_lock();
	if (!fib_namespace_lookup(net, &key, &res, FIB_LOOKUP_NOREF) && res.leg)
		nh_exception_update(net, res.leg, key.daddr, new_gw, 0, false,
				    jiffies + unsigned(ip_rt_gc_timeout()));
	rcu_read_unlock();
}

// Returns true only if a redirect was sent. Without a peer record there is nothing to count
// against, and nothing is sent.
bool ipv4_send_redirect_limited(skbuff *skb)
{
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	net_device *dev = rt->d.dev;
	ipv4_dev_state *st = devinet_state_of(dev);
	net_namespace *net = dev_net(dev);
	if (!st || !(ipv4_conf_get(st, IPV4_CONF_SEND_REDIRECTS) ||
		     devinet_conf_all(net)->data[IPV4_CONF_SEND_REDIRECTS - 1]))
		return false;
	fib_net_state *fn = fib_net(net);
	u32 addr = be32_to_cpu(ip_hdr(skb)->saddr);
	inet_peer *peer = fn && fn->peers ? inet_peer_get(fn->peers, &addr, 2) : nullptr;
	if (!peer)
		return false;
	unsigned long now = jiffies;
	bool sent = false;
	// After a silence long enough the peer starts afresh with a zero count.
	if (time_after(now, peer->rate_last + unsigned(ip_rt_redirect_silence()))) {
		peer->rate_tokens = 0;
		peer->redirects = 0;
	}
	if (peer->redirects >= u32(ip_rt_redirect_number())) {
		// Moving the time forward keeps a peer quiet that ignores the redirects: the silence is
		// counted from its latest packet, not from the last redirect.
		peer->rate_last = now;
	} else if (peer->redirects == 0 ||
		   time_after(now, peer->rate_last +
				       (unsigned(ip_rt_redirect_load()) << peer->redirects))) {
		// For a directly attached destination the better next hop is the destination itself.
		be32 gw = rt->uses_gateway && rt->gw_family == 2 ? rt->gw : ip_hdr(skb)->daddr;
		icmp_send(skb, ICMP_REDIRECT, 1, gw);
		peer->rate_last = now;
		peer->redirects++;
		sent = true;
	}
	inet_peer_release(peer);
	return sent;
}

int nh_exception_dump(skbuff *skb, netlink_dump_state *st, u32 table_id, fib_route_info *info,
		      long *index, long start, u32 flags)
{
	fib_nexthop_leg *leg = &info->leg;
	if (leg->flags & RTNH_F_DEAD)
		return 0;
	net_namespace *net = info->net;
	u32 portid = netlink_meta(st->skb)->portid;
	int err = 0;
	rcu_read_lock();
	nh_exception_bucket *table = __atomic_load_n(&leg->exceptions, __ATOMIC_ACQUIRE);
	for (u32 b = 0; table && b < EXCEPTION_HEADS && !err; b++) {
		for (nh_exception *e = __atomic_load_n(&table[b].chain, __ATOMIC_ACQUIRE); e;
		     e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE)) {
			// Skipped records are counted too, so that a position means the same record when the
			// dump resumes on an unchanged table.
			long at = (*index)++;
			if (at < start || e->daddr == be32{} || e->gen != current_gen(net) ||
			    (e->expires && time_after_eq(jiffies, e->expires)))
				continue;
			// A record is shown through a route built from it, the input one if present; without a
			// route there is nothing to describe.
			rtable *rt = __atomic_load_n(&e->rth_input, __ATOMIC_ACQUIRE);
			if (!rt)
				rt = __atomic_load_n(&e->rth_output, __ATOMIC_ACQUIRE);
			if (!rt)
				continue;
			err = rtable_fill_msg(net, e->daddr, be32{}, rt, table_id, 0, nullptr, skb,
					      portid, st->nlh->seq, flags);
			// The message is full: the index goes back to this record so that the next call starts
			// with it, and err ends the outer loop as well.
			if (err) {
				*index = at;
				break;
			}
		}
	}
	rcu_read_unlock();
	return err;
}

} // extern "C"
