/*
 * IPv6 destination-cache entries: what a lookup hands to packets and
 * sockets (a per-leg copy of a route, a host clone held as an exception
 * or on the uncached list, a plain copy), the input and output lookups,
 * the exceptions that path MTU and redirects leave per destination, and
 * the operations the network core calls on these entries.
 */
#pragma once

#include <norva/dst.h>
#include <norva/ip6_fib.h>

struct rt6_uncached_list;

struct ipv6_route {
	dst d; /* first: a dst pointer is the entry's */
	fib6_route_info *from;
	u32 serial;
	fib6_prefix dst_key;
	fib6_prefix src_key;
	in6_addr gateway;
	ipv6_dev_state *idev;
	u32 flags;
};
static_assert(__builtin_offsetof(ipv6_route, d) == 0);

/* The exception table of a leg. */
constexpr unsigned FIB6_EXCEPTION_BUCKETS = 1024;
constexpr u32 FIB6_EXCEPTION_MAX_DEPTH = 5;

struct route_exception {
	route_exception *next;
	ipv6_route *clone;
	unsigned long stamp;
	rcu_callback rcu;
};

struct fib6_exception_bucket {
	route_exception *chain;
	u32 depth;
};

struct fib6_exception_table {
	fib6_exception_bucket buckets[FIB6_EXCEPTION_BUCKETS];
};

extern "C" {
/* Entries. */
ipv6_route *rt6_alloc_entry(net_namespace *net, net_device *dev, u16 dst_flags);
void rt6_copy_from_result(ipv6_route *rt, const fib6_result *res);
ipv6_route *rt6_make_copy(net_namespace *net, const fib6_result *res);
ipv6_route *rt6_make_host_clone(net_namespace *net, const fib6_result *res, const in6_addr *daddr,
				const in6_addr *saddr);
void rt6_hold_or_null_route(net_namespace *net, ipv6_route **slot);
void rt6_release(ipv6_route *rt);

/* Lookups. */
ipv6_route *ip6_route_output_flags(net_namespace *net, const void *sk, ipv6_flow_key *fl,
				   u32 flags);
/* The output route of a flow with a reference: never none; the caller checks d.error. */
ipv6_route *ip6_route_output(net_namespace *net, const void *sk, ipv6_flow_key *fl);
ipv6_route *rt6_input_lookup(net_namespace *net, net_device *dev, ipv6_flow_key *fl, skbuff *skb,
			     u32 flags);
/* Attaches the input route of a received IPv6 packet (network header at skb->data). */
void ip6_route_input(skbuff *skb);
ipv6_route *rt6_resolve(net_namespace *net, fib6_table *t, int oif, ipv6_flow_key *fl, skbuff *skb,
			u32 flags);
ipv6_route *rt6_find_by_addr(net_namespace *net, const in6_addr *daddr, const in6_addr *saddr,
			     int oif, skbuff *skb, bool strict);
ipv6_route *rt6_simple_lookup(net_namespace *net, fib6_table *t, ipv6_flow_key *fl, skbuff *skb,
			      u32 flags);
ipv6_route *rt6_redirect_lookup(net_namespace *net, ipv6_flow_key *fl, skbuff *skb,
				const in6_addr *gateway);
ipv6_route *rt6_icmp_route(net_device *dev, const ipv6_flow_key *fl);

/* The uncached list. */
void rt6_uncached_add(ipv6_route *rt);
void rt6_uncached_del(ipv6_route *rt);
void rt6_uncached_flush_dev(net_device *dev);

/* Reject handlers. */
int rt6_discard_in(skbuff *skb);
int rt6_discard_out(net_namespace *net, sock *sk, skbuff *skb);
int rt6_prohibit_in(skbuff *skb);
int rt6_prohibit_out(net_namespace *net, sock *sk, skbuff *skb);
int rt6_blackhole_in(skbuff *skb);

/* Destination-cache operations. */
dst *rt6_dst_check(dst *d, u32 cookie);
u32 rt6_dst_mtu(const dst *d);
u32 rt6_default_advmss(const dst *d);
void rt6_dst_destroy(dst *d);
void rt6_dst_ifdown(dst *d, net_device *dev);
void rt6_negative_advice(sock *sk, dst *d);
void rt6_link_failure(skbuff *skb);
void rt6_update_pmtu(ipv6_route *rt, const in6_addr *daddr, const in6_addr *saddr, u32 mtu);
void rt6_set_pmtu(ipv6_route *rt, u32 mtu);
/* A packet-too-big report about the IPv6 header at skb->data: the path MTU of its flow. */
void ipv6_pmtu_update(skbuff *skb, net_namespace *net, be32 mtu, int oif, u32 mark, u32 uid);
/* The same for a socket's flow (its device, mark and user); a connected socket whose route
 * went stale gets a new one. */
void ipv6_sock_pmtu_update(skbuff *skb, sock *sk, be32 mtu);
/* Stores route d (the caller's reference) in sk with its cookie; fl is the flow it serves. */
void ipv6_sock_store_route(sock *sk, dst *d, const ipv6_flow_key *fl);
/* A Redirect (ICMPv6 message at the transport header) applied to the route of the packet it
 * quotes at skb->data, of the flow its destination field names, or of a socket's flow. */
void ipv6_redirect_apply(skbuff *skb, net_namespace *net, int oif, u32 mark, u32 uid);
void ipv6_redirect_apply_bare(skbuff *skb, net_namespace *net, int oif);
void ipv6_sock_redirect(skbuff *skb, sock *sk);
u32 rt6_cookie(const ipv6_route *rt);
/* Redirects. The operation takes the Redirect message at the packet's transport header; the
 * others read the quoted IPv6 header after the 8 bytes at skb->data (the ICMPv6 header of an
 * error, or the redirected-header option's), and the bare form the message's destination. */
void rt6_redirect_op(dst *d, sock *sk, skbuff *skb);
void ipv6_redirect_apply(skbuff *skb, net_namespace *net, int oif, u32 mark, u32 uid);
void ipv6_redirect_apply_bare(skbuff *skb, net_namespace *net, int oif);
void ipv6_sock_redirect(skbuff *skb, sock *sk);

/* Exceptions. */
[[nodiscard]] int rt6_excp_insert(ipv6_route *clone, const fib6_result *res);
ipv6_route *rt6_excp_lookup(const fib6_result *res, const in6_addr *daddr, const in6_addr *saddr);
[[nodiscard]] int rt6_excp_remove_route(ipv6_route *clone);
void rt6_excp_flush(fib6_nexthop_leg *leg, fib6_route_info *from);
/* A clone whose MTU changed in place: its exception counts as new again. */
void rt6_excp_stamp_refresh(ipv6_route *clone);
void rt6_route_flush_exceptions(fib6_route_info *r);
void rt6_route_age_exceptions(fib6_route_info *r, fib6_gc_args *gc, unsigned long now);
void rt6_excp_mtu_change(ipv6_dev_state *idev, fib6_nexthop_leg *leg, u32 mtu);
void rt6_excp_clean_gateway(fib6_nexthop_leg *leg, const in6_addr *gw);
u32 rt6_excp_hash(const in6_addr *daddr);
}
