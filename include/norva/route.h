/*
 * IPv4 routes: the destination-cache entry a lookup hands out, cached on
 * the nexthop leg that produced it and made stale at once by bumping the
 * namespace's route generation; and the peer cache, one long-lived
 * record per remote address with the token bucket of ICMP senders.
 */
#pragma once

#include <norva/dst.h>
#include <norva/fib.h>
#include <norva/rbtree.h>
#include <norva/seqcount.h>
#include <norva/types.h>

struct netlink_extack_record;
struct netlink_msg_header;
struct skbuff;

constexpr u32 RTCF_LOCAL = 0x80000000u, RTCF_BROADCAST = 0x10000000u, RTCF_MULTICAST = 0x20000000u,
	      RTCF_DOREDIRECT = 0x01000000u, RTCF_REDIRECTED = 0x00040000u,
	      RTCF_NOTIFY = 0x00010000u;

struct rtable {
	dst d; /* first: a dst pointer is the route's */
	int gen;
	u32 flags;
	u16 type;
	u8 is_input;
	u8 uses_gateway;
	int iif;
	u8 gw_family;
	be32 gw;
	u32 pmtu : 31;
	u32 mtu_locked : 1;
};
static_assert(__builtin_offsetof(rtable, d) == 0);

struct inet_peer {
	rbtree_node node;
	u64 order_key;
	u32 addr[4];
	u16 family;
	u32 metrics[RTAX_MAX];
	u32 rate_tokens;
	u32 redirects;
	unsigned long rate_last;
	u32 frag_seq;
	u32 last_use;
	int refs;
	rcu_callback rcu;
};

struct inet_peer_base {
	rbtree_root root;
	seqcount seq;
	int total;
};

extern "C" {
extern dst_operations ipv4_dst_ops;
/* A new output route on dev with one reference (the generation current), or none. */
rtable *rtable_alloc(net_device *dev, u32 flags, u16 type, bool no_transform);
/* The route is present, must be checked, and belongs to the current generation. */
bool rtable_cache_usable(const rtable *rt);
void rtable_cache_invalidate(net_namespace *net);
/* Stores rt in the leg's output slot (a reference for the slot): whether it was stored. */
bool rtable_store_on_leg(fib_nexthop_leg *leg, rtable *rt);
/* The leg's cached output route with a reference for the caller, or none (a miss). */
rtable *rtable_cached_on_leg(fib_nexthop_leg *leg);
/* Drops the leg's cached routes (the leg goes). */
void rtable_release_leg_cache(fib_nexthop_leg *leg);
/* The MTU a route gives: path MTU, metric, or the device's (576 when locked via a gateway). */
u32 ipv4_route_mtu(const dst *d);
u32 ipv4_route_default_advmss(const dst *d);

/* The output route of a flow (the key's source, destination and interface filled in): the
 * route with a reference, or an error pointer. */
rtable *ip_route_output_flow(net_namespace *net, ipv4_flow_key *key);
rtable *ip_route_output_resolve(net_namespace *net, ipv4_flow_key *key, fib_lookup_result *res);

/* The get-route request of family 2 (a route query). */
int inet_route_get(skbuff *in_skb, netlink_msg_header *h, netlink_extack_record *ack);

void inet_peer_base_setup(inet_peer_base *base);
/* The peer of an IPv4 (family 2, one word) or IPv6 (10, four words) address, or none. */
inet_peer *inet_peer_get(inet_peer_base *base, const u32 *addr, u16 family);
void inet_peer_release(inet_peer *p);
bool inet_peer_rate_allow(inet_peer *p, int timeout);
void inet_peer_tree_invalidate(inet_peer_base *base);
/* The collection threshold: clamp(RAM / 16000, 4096, 65664). */
int inet_peer_threshold(void);
}
