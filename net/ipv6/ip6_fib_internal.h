/*
 * What the IPv6 routing files share beyond ip6_fib.h and ip6_route.h:
 * the caches, the per-CPU copy of a leg, the start-up steps of each file
 * and the route file's iterator.
 */
#pragma once

#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>

#include "../ipv4/nexthop_internal.h"

struct seq_iterator_ops;

extern "C" {
[[nodiscard]] int fib6_node_cache_setup(void);
void fib6_node_cache_teardown(void);
/* /proc/net/ipv6_route's iterator and the size of its state (the namespace pointer first). */
extern const seq_iterator_ops rt6_route_seq_ops;
u32 rt6_route_seq_state_size(void);
/* Whether addr is one of the host's addresses (on dev when given). */
bool rt6_addr_is_local(net_namespace *net, const in6_addr *addr, net_device *dev);
/* Takes the leg's per-CPU copy away when it was made from r (every copy with none). */
void rt6_leg_drop_cpu_copy(fib6_nexthop_leg *leg, fib6_route_info *r);
void rt6_update_pmtu_op(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
void rt6_redirect_op(dst *d, sock *sk, skbuff *skb);
neighbour *rt6_neigh_lookup_op(const dst *d, skbuff *skb, const void *daddr);
void rt6_confirm_neigh(const dst *d, const void *daddr);
/* The leg of from that an entry made from it goes through: the route's own leg, or the leg of
 * its nexthop object whose device and gateway match the entry (none when none does). */
fib6_nexthop_leg *rt6_entry_leg(fib6_route_info *from, const ipv6_route *rt);
/* Whether the address is link-local (unicast). */
bool rt6_addr_is_linklocal(const in6_addr *a);
/* The device's Neighbour Discovery entry state for a gateway: -1 when there is none. */
int rt6_gateway_neigh_state(net_device *dev, const in6_addr *gw);
}

/* Calls f on each IPv6 leg of a nexthop object until it returns non-zero; that result. */
template <typename F>
int for_each_object_leg(nexthop *nh, F f)
{
	return nexthop_walk_ipv6_legs(
	    nh,
	    [](fib6_nexthop_leg *leg, void *arg) -> int { return (*static_cast<F *>(arg))(leg); },
	    &f);
}

/* Calls f on the route's own leg, or on each IPv6 leg of its nexthop object, until it returns
 * non-zero; that result. */
template <typename F>
int for_each_route_leg(fib6_route_info *r, F f)
{
	if (!r->nh)
		return f(&r->leg[0]);
	return for_each_object_leg(r->nh, f);
}
