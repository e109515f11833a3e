/*
 * IPv6 route selection: from the longest matching node back towards the
 * root, the best-scoring usable leg among the routes of one metric (round
 * robin over routers whose neighbour is unknown, a second pass without
 * reachability), the hash choice among equal-cost siblings and the hash
 * thresholds their weights give.
 */
#include <norva/flow_dissector.h>
#include <norva/ip6_fib.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/random.h>
#include <norva/skbuff.h>

#include "../ipv4/nexthop_internal.h"
#include "ip6_fib_internal.h"

namespace
{

/* Neighbour states that count as valid: reachable, stale, delay, probe, no-ARP, permanent. */
constexpr int NUD_VALID_STATES = 0xDE;

bool leg_test(const fib6_nexthop_leg *leg, u32 route_flags, int oif, u32 strict, int *score)
{
	if (leg->flags & RTNH_F_DEAD)
		return false;
	if ((leg->flags & RTNH_F_LINKDOWN) && !(strict & LKUP_IGNORE_LINKSTATE)) {
		const ipv6_dev_state *idev = leg->dev ? leg->dev->ip6_state : nullptr;
		if (!idev || idev->config.ignore_routes_with_linkdown)
			return false;
	}
	int m = fib6_leg_score(leg, route_flags, oif, strict);
	if (m == NUD_SCORE_FAIL_HARD)
		return false;
	*score = m;
	return true;
}

struct select_state {
	int mpri;
	bool do_rr;
	fib6_result *res;
	int oif;
	u32 strict;
};

/* The first leg of a nexthop object that passes the test. */
struct object_leg_test {
	select_state *st;
	u32 route_flags;
	fib6_nexthop_leg *leg;
	int score;
};

int object_leg_step(fib6_nexthop_leg *leg, void *arg)
{
	auto *t = static_cast<object_leg_test *>(arg);
	if (!leg_test(leg, t->route_flags, t->st->oif, t->st->strict, &t->score))
		return 0;
	t->leg = leg;
	return 1;
}

void try_route(select_state *st, fib6_route_info *r, unsigned long now)
{
	if (fib6_route_expired(r, now))
		return;
	fib6_nexthop_leg *leg = r->nh ? nullptr : &r->leg[0];
	int score;
	if (r->nh) {
		if (nexthop_is_blackhole(r->nh)) {
			st->res->route = r;
			st->res->leg = nullptr;
			st->res->flags = RTF_REJECT;
			st->res->type = RTN_BLACKHOLE;
			st->mpri = 2;
			return;
		}
		object_leg_test t = {st, r->flags, nullptr, 0};
		if (!nexthop_walk_ipv6_legs(r->nh, object_leg_step, &t))
			return;
		leg = t.leg;
		score = t.score;
	} else if (!leg_test(leg, r->flags, st->oif, st->strict, &score)) {
		return;
	}
	if (score == NUD_SCORE_DO_RR) {
		st->do_rr = true;
		score = 0;
	}
	if (score > st->mpri) {
		st->res->route = r;
		st->res->leg = leg;
		st->res->flags = r->flags;
		st->res->type = r->type;
		st->mpri = score;
	}
}

void select_in_node(rt6_net_state *rs, fib6_node *fn, int oif, fib6_result *res, u32 strict)
{
	fib6_route_info *leaf = load_once(fn->leaf);
	res->route = nullptr;
	if (!leaf || leaf == rs->null_info)
		goto none;
	{
		fib6_route_info *r0 = load_once(fn->rr_ptr);
		if (!r0)
			r0 = leaf;
		if (fn->bit != r0->dst.plen)
			goto none;
		select_state st = {
		    .mpri = -1, .do_rr = false, .res = res, .oif = oif, .strict = strict};
		unsigned long now = jiffies;
		u32 metric = r0->metric;
		fib6_route_info *cont = nullptr, *r;
		for (r = r0; r; r = r->next) {
			if (r->metric != metric) {
				cont = r;
				break;
			}
			try_route(&st, r, now);
		}
		for (r = leaf; r && r != r0; r = r->next) {
			if (r->metric != metric) {
				if (!cont)
					cont = r;
				break;
			}
			try_route(&st, r, now);
		}
		if (!res->route && cont)
			for (r = cont; r; r = r->next)
				try_route(&st, r, now);
		if (st.do_rr) {
			fib6_route_info *next = r0->next;
			if (!next || next->metric != r0->metric)
				next = leaf;
			if (next != r0 && next->node == fn) {
				spin_lock_bh(&next->table->lock);
				if (next->node == fn)
					store_once(fn->rr_ptr, next);
				spin_unlock_bh(&next->table->lock);
			}
		}
	}
	if (res->route)
		return;
none:
	res->route = rs->null_info;
	res->leg = &rs->null_info->leg[0];
	res->flags = rs->null_info->flags;
	res->type = rs->null_info->type;
}

fib6_route_info *first_ecmp_sibling(fib6_route_info *r)
{
	fib6_node *fn = r->node;
	if (fn)
		for (fib6_route_info *it = fn->leaf; it; it = it->next)
			if (it->metric == r->metric && rt6_ecmp_capable(it))
				return it;
	return r;
}

} // namespace

extern "C" {

bool fib6_leg_unusable(const fib6_nexthop_leg *leg)
{
	if (leg->flags & RTNH_F_DEAD)
		return true;
	if (leg->flags & RTNH_F_LINKDOWN) {
		const ipv6_dev_state *idev = leg->dev ? leg->dev->ip6_state : nullptr;
		return !idev || idev->config.ignore_routes_with_linkdown;
	}
	return false;
}

int fib6_leg_score(const fib6_nexthop_leg *leg, u32 route_flags, int oif, u32 strict)
{
	int m = 2;
	if (oif && (!leg->dev || leg->dev->ifindex != oif))
		m = (strict & LKUP_IFACE) ? NUD_SCORE_FAIL_HARD : 0;
	if (m == NUD_SCORE_FAIL_HARD || !(strict & LKUP_REACHABLE))
		return m;
	if (!(route_flags & RTF_NONEXTHOP) && leg->gw_family) {
		int state = rt6_gateway_neigh_state(leg->dev, &leg->gw);
		if (state < 0)
			return NUD_SCORE_DO_RR;
		if (!(state & NUD_VALID_STATES))
			return NUD_SCORE_FAIL_HARD;
	}
	return m;
}

int fib6_select_in_table(net_namespace *net, fib6_table *t, int oif, ipv6_flow_key *fl,
			 fib6_result *res, u32 strict)
{
	rt6_net_state *rs = rt6_net(net);
	fib6_node *fn0 = fib6_tree_lookup_node(&t->root, &fl->daddr), *fn = fn0;
	for (;;) {
		select_in_node(rs, fn, oif, res, strict);
		if (res->route != rs->null_info)
			return 0;
		fn = fib6_tree_backtrack(fn);
		if (fn)
			continue;
		if (strict & LKUP_REACHABLE) {
			strict &= ~LKUP_REACHABLE;
			fn = fn0;
			continue;
		}
		return 0;
	}
}

int fib6_result_lookup(net_namespace *net, int oif, ipv6_flow_key *fl, fib6_result *res, u32 strict)
{
	return fib6_select_in_table(net, rt6_net(net)->main_table, oif, fl, res, strict);
}

void fib6_multipath_choose(net_namespace *net, fib6_result *res, ipv6_flow_key *fl, int oif,
			   bool oif_matched, skbuff *, u32 strict)
{
	fib6_route_info *r = res->route;
	if (r->nh) {
		if (oif_matched && res->leg)
			return;
		if (!fl->mp_hash && nexthop_is_multipath(r->nh))
			fl->mp_hash = ip6_flow_multipath_hash(net, fl, nullptr);
		fib6_nexthop_leg *leg = nexthop_pick_ipv6_leg(r->nh, fl->mp_hash);
		res->leg = leg;
		if (!leg) {
			res->flags = RTF_REJECT;
			res->type = RTN_BLACKHOLE;
		}
		return;
	}
	if (!r->sibling_count || oif_matched)
		return;
	if (!fl->mp_hash)
		fl->mp_hash = ip6_flow_multipath_hash(net, fl, nullptr);
	fib6_route_info *first = first_ecmp_sibling(r), *m = first;
	do {
		if (fl->mp_hash <= u32(atomic_read(&m->leg[0].upper_bound)) &&
		    atomic_read(&m->leg[0].upper_bound) >= 0) {
			if (fib6_leg_score(&m->leg[0], m->flags, oif, strict) < 0)
				return;
			res->route = m;
			res->leg = &m->leg[0];
			res->flags = m->flags;
			res->type = m->type;
			return;
		}
		m = record_of(m->siblings.next, fib6_route_info, siblings);
	} while (m != first);
}

void fib6_siblings_rebalance(fib6_route_info *r)
{
	if (!r->sibling_count || r->should_flush)
		return;
	fib6_route_info *first = first_ecmp_sibling(r), *m = first;
	u64 total = 0;
	do {
		if (!fib6_leg_unusable(&m->leg[0]))
			total += u64(m->leg[0].weight);
		m = record_of(m->siblings.next, fib6_route_info, siblings);
	} while (m != first);
	u64 w = 0;
	do {
		int bound = -1;
		if (total && !fib6_leg_unusable(&m->leg[0])) {
			w += u64(m->leg[0].weight);
			bound = int(((w << 31) + total / 2) / total - 1);
		}
		atomic_set(&m->leg[0].upper_bound, bound);
		m = record_of(m->siblings.next, fib6_route_info, siblings);
	} while (m != first);
}

u32 ip6_flow_multipath_hash(net_namespace *net, const ipv6_flow_key *fl, skbuff *)
{
	const rt6_settings &s = rt6_net(net)->settings;
	flow_keys k = {};
	k.addr_type = 6;
	switch (s.multipath_hash_policy) {
	case 0:
	case 2:
		__builtin_memcpy(k.addrs.v6.src, &fl->saddr, 16);
		__builtin_memcpy(k.addrs.v6.dst, &fl->daddr, 16);
		k.ip_proto = fl->proto;
		/* The flow label rides in the port slot, which layer 3 leaves unused. */
		k.sport = cpu_to_be16(u16(be32_to_cpu(fl->flowlabel) & 0xffff));
		k.dport = cpu_to_be16(u16((be32_to_cpu(fl->flowlabel) >> 16) & 0xf));
		break;
	case 1:
		__builtin_memcpy(k.addrs.v6.src, &fl->saddr, 16);
		__builtin_memcpy(k.addrs.v6.dst, &fl->daddr, 16);
		k.ip_proto = fl->proto;
		k.sport =
		    (fl->flags & FLOW6_ANYSRC) ? cpu_to_be16(u16(get_random_u32())) : fl->sport;
		k.dport = fl->dport;
		break;
	case 3: {
		u32 f = u32(s.multipath_hash_fields);
		if (f & 0x1)
			__builtin_memcpy(k.addrs.v6.src, &fl->saddr, 16);
		if (f & 0x2)
			__builtin_memcpy(k.addrs.v6.dst, &fl->daddr, 16);
		if (f & 0x4)
			k.ip_proto = fl->proto;
		if (f & 0x10)
			k.sport = fl->sport;
		if (f & 0x20)
			k.dport = fl->dport;
		break;
	}
	default:
		return 0;
	}
	return flow_keys_hash(&k) >> 1;
}

} // extern "C"
