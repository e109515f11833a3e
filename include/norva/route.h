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
#include <norva/rcupdate.h>
#include <norva/seqcount.h>
#include <norva/types.h>

struct fib_route_info;
struct netlink_extack_record;
struct netlink_msg_header;
struct skbuff;
struct ipv4_header;
struct sock;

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
/* A new route on dev with one reference (the generation current; local delivery as its input
 * when flags has RTCF_LOCAL), or none. */
rtable *rtable_alloc(net_device *dev, u32 flags, u16 type, bool no_transform);
/* The new route rt shares what the configured route fi sets in its metrics (a block of its
 * own, as fi may go before rt); nothing when fi sets none. */
void rtable_take_metrics(rtable *rt, const fib_route_info *fi);
/* The route is present, must be checked, and belongs to the current generation. */
bool rtable_cache_usable(const rtable *rt);
void rtable_cache_invalidate(net_namespace *net);
/* Stores rt in the leg's input or output slot, by its kind (a reference for the slot): whether it
 * was stored. */
bool rtable_store_on_leg(fib_nexthop_leg *leg, rtable *rt);
/* The leg's cached output (or input) route with a reference for the caller, or none (a miss). */
rtable *rtable_cached_on_leg(fib_nexthop_leg *leg, bool input = false);
/* Drops the leg's cached routes (the leg goes). */
void rtable_release_leg_cache(fib_nexthop_leg *leg);
/* A new route on dev with route's kind, flags, handlers, gateway and path MTU, or none. */
rtable *rtable_clone(net_device *dev, const rtable *route);
/*
 * The routes cached nowhere (and those displaced from a cache) are kept on
 * one list so that a device going away can be taken from them: each one
 * on dev (or, with none, on any unregistered device) moves to the
 * blackhole device and leaves the list.
 */
void rtable_uncached_add(rtable *rt);
void rtable_uncached_remove(rtable *rt);
void rtable_uncached_detach_device(net_device *dev);
/* The MTU a route gives: path MTU, metric, or the device's (576 when locked via a gateway). */
u32 ipv4_route_mtu(const dst *d);
/* The source address the packet's options record (record route, timestamps) on route rt: the
 * packet's own for an output route; for an input route the preferred source of a lookup of the
 * packet's flow out of rt's device, else an address of rt's device for its next hop. */
void ipv4_route_option_source(u8 *addr_out, const skbuff *skb, const rtable *rt);
/* The identification of an outgoing header: segs (at least 1) values reserved for its flow. */
void ipv4_ident_assign(net_namespace *net, ipv4_header *h, u32 segs);
/* The "IP idents" table: one entry per 64 KB of memory, 2048 to 262144, a power of two. */
void ipv4_idents_setup(void);
u32 ipv4_idents_size(void);

/* The route statistics (one block: the system has one processor). */
struct ipv4_route_stats {
	u32 in_slow_tot, in_slow_mc, in_no_route, in_brd, in_martian_dst, in_martian_src;
	u32 out_slow_tot, out_slow_mc;
};
extern ipv4_route_stats ipv4_rt_stats;

/* Input routes: 0 with the route on skb, else the drop reason (skb kept for the caller). */
[[nodiscard]] u32 ipv4_input_route(skbuff *skb, be32 daddr, be32 saddr, u8 dscp, net_device *dev);
[[nodiscard]] u32 ipv4_input_route_with_hint(skbuff *skb, be32 daddr, be32 saddr, u8 dscp,
					     net_device *dev, const skbuff *hint);
int ipv4_unreachable_input(skbuff *skb);
int ipv4_route_output_misuse(net_namespace *net, sock *sk, skbuff *skb);
u32 ipv4_route_default_advmss(const dst *d);

/* A next-hop exception: what is known of one destination reached through one leg. */
struct nh_exception {
	nh_exception *next;
	int gen;
	be32 daddr; /* 0 while being removed */
	u32 pmtu;   /* 0: none */
	u8 mtu_locked;
	be32 gw; /* 0: none (set by redirects) */
	unsigned long expires;
	rtable *rth_input;
	rtable *rth_output;
	unsigned long stamp;
	rcu_callback rcu;
};
struct nh_exception_bucket {
	nh_exception *chain;
};
/* The exception of daddr on the leg, or none (one that expired goes on the way). Under RCU. */
nh_exception *nh_exception_find(fib_nexthop_leg *leg, be32 daddr);
void nh_exception_update(net_namespace *net, fib_nexthop_leg *leg, be32 daddr, be32 gw, u32 pmtu,
			 bool lock, unsigned long expires);
void nh_exception_drop_routes(nh_exception *e);
/* Frees the leg's exceptions and their routes (the leg goes). */
void nh_exception_release_leg(fib_nexthop_leg *leg);
/* The output route bound to the exception (a reference for the caller), or an error pointer; a
 * new one takes the metrics of fi, the configured route (none: none). */
rtable *nh_exception_bind(net_namespace *net, nh_exception *e, net_device *dev, u32 flags, u16 type,
			  bool noxfrm, bool input = false, const fib_route_info *fi = nullptr);
/* Path MTU: learns mtu for the key's destination through the route (raised to min_pmtu and
 * locked below it); from an ICMP payload's quoted header (skb->data at it). */
void ipv4_pmtu_learn(net_namespace *net, rtable *rt, const ipv4_flow_key *key, u32 mtu);
void ipv4_update_pmtu(skbuff *skb, net_namespace *net, u32 mtu, int oif, u8 protocol);
/* An ICMP redirect received (skb->data at the ICMP header): the quoted destination's new gateway
 * learnt for 300 s when it is acceptable and its neighbour already valid. */
void ipv4_redirect_learn(skbuff *skb);
/* Sends a host redirect about skb to its source unless the peer's back-off holds it: whether it
 * was sent. */
bool ipv4_send_redirect_limited(skbuff *skb);
/* The route settings "min_pmtu" and "mtu_expires" (jiffies). */
int ip_rt_min_pmtu(net_namespace *net);
int ip_rt_mtu_expires(net_namespace *net);
/* The global route settings (jiffies where they are times). */
int ip_rt_error_cost(void);
int ip_rt_error_burst(void);
int ip_rt_redirect_load(void);
int ip_rt_redirect_number(void);
int ip_rt_redirect_silence(void);
int ip_rt_gc_timeout(void);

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
