/*
 * What the IPv6 routing files share beyond ip6_fib.h and ip6_route.h:
 * the caches, the per-CPU copy of a leg, and the start-up steps of each
 * file.
 */
#pragma once

#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>

extern "C" {
[[nodiscard]] int fib6_node_cache_setup(void);
/* Takes the leg's per-CPU copy away when it was made from r (every copy with none). */
void rt6_leg_drop_cpu_copy(fib6_nexthop_leg *leg, fib6_route_info *r);
void rt6_update_pmtu_op(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
/* Whether the address is link-local (unicast). */
bool rt6_addr_is_linklocal(const in6_addr *a);
/* The device's Neighbour Discovery entry state for a gateway: -1 when there is none. */
int rt6_gateway_neigh_state(net_device *dev, const in6_addr *gw);
}
