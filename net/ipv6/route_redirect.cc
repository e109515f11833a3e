/*
 * Redirects into the route cache: a router's Redirect names a better
 * first hop (or the destination itself, on the link) for one destination.
 * The entry the redirect is about is the route through the router that
 * sent it; the new first hop becomes an exception of that route's leg,
 * and its neighbour entry learns the link-layer address the message
 * carries.
 *
 * Also the socket's side of route updates: a route stored in a socket
 * with its cookie, and path-MTU reports that rebuild a connected
 * socket's route once the one it holds has gone stale.
 */
#include <norva/err.h>
#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/ndisc.h>
#include <norva/neighbour.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netevent.h>
#include <norva/skbuff.h>
#include <norva/net.h>
#include <norva/string.h>

#include "ip6_fib_internal.h"
#include "ipv6_sock.h"

namespace
{

constexpr u32 REDIRECT_LEN = 40; /* header, target, destination */
constexpr u32 REDIRECT_ADDR_TYPE_LINKLOCAL_UNICAST = IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL;

/* rt6_confirm_neigh's address choice: the first hop of the entry, else daddr. */
const in6_addr *first_hop(const ipv6_route *rt, const in6_addr *daddr)
{
	if (rt->flags & RTF_GATEWAY)
		return &rt->gateway;
	if (rt->flags & RTF_CACHE)
		return &rt->dst_key.addr;
	return daddr;
}

void confirm_neighbour(const ipv6_route *rt, const in6_addr *daddr)
{
	net_device *dev = rt->d.dev;
	const in6_addr *a = first_hop(rt, daddr);
	if (!dev || !a || ipv6_addr_any(a) || (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) ||
	    ipv6_addr_is_multicast(a))
		return;
	rcu_read_lock();
	neighbour *n = neigh_lookup_noref(&ndisc_table, a, dev);
	if (n && load_once(n->confirmed) != jiffies)
		store_once(n->confirmed, jiffies);
	rcu_read_unlock();
}

/* The quoted IPv6 header: after the 8-byte ICMPv6 (or redirected-header option) header. */
const ipv6_header *quoted_header(const skbuff *skb)
{
	return reinterpret_cast<const ipv6_header *>(skb->data + 8);
}

void apply(skbuff *skb, net_namespace *net, ipv6_flow_key *fl)
{
	ipv6_route *rt = rt6_redirect_lookup(net, fl, skb, &ipv6_hdr(skb)->saddr);
	if (!rt)
		return;
	rt6_redirect_op(&rt->d, nullptr, skb);
	rt6_release(rt);
}

} // namespace

extern "C" {

void rt6_redirect_op(dst *d, sock *, skbuff *skb)
{
	auto *rt = record_of(d, ipv6_route, d);
	net_device *dev = skb->dev;
	const u8 *msg = skb_transport_header(skb);
	int optlen = int(skb_tail_pointer(skb) - msg) - int(REDIRECT_LEN);
	if (optlen < 0)
		return;
	in6_addr target, dest;
	memcpy(&target, msg + 8, 16);
	memcpy(&dest, msg + 24, 16);
	if (ipv6_addr_is_multicast(&dest))
		return;
	bool on_link = ipv6_addr_equal(&target, &dest);
	if (!on_link &&
	    (__ipv6_addr_type(&target) & 0xffff) != REDIRECT_ADDR_TYPE_LINKLOCAL_UNICAST)
		return;
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev || idev->config.forwarding || !idev->config.accept_redirects)
		return;
	ndisc_option_set opts;
	if (!ndisc_options_scan(dev, msg + REDIRECT_LEN, optlen, &opts))
		return;
	const u8 *lladdr = nullptr;
	if (const u8 *o = opts.opt[ND_OPT_TARGET_LL_ADDR]) {
		lladdr = ndisc_lladdr_option_data(o, dev);
		if (!lladdr)
			return;
	}
	if (rt->flags & RTF_REJECT)
		return;
	confirm_neighbour(rt, &ipv6_hdr(skb)->saddr);
	neighbour *n = neigh_create_entry(&ndisc_table, &target, dev, true);
	if (is_error_or_null(n))
		return;
	u32 flags = NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_WEAK_OVERRIDE;
	if (!on_link)
		flags |= NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER;
	ndisc_neigh_update(n, lladdr, NUD_STALE, flags, NDISC_REDIRECT);

	rcu_read_lock();
	fib6_route_info *from = load_once(rt->from);
	/* The exception goes on the leg the redirected entry went through: the route's own, or
	 * the leg of its nexthop object with the entry's device and gateway. */
	fib6_nexthop_leg *leg = from ? rt6_entry_leg(from, rt) : nullptr;
	if (leg) {
		net_namespace *net = dev_net(dev);
		fib6_result res = {from, leg, from->flags, from->type};
		ipv6_route *clone = rt6_make_host_clone(net, &res, &dest, nullptr);
		if (clone) {
			clone->flags =
			    RTF_UP | RTF_DYNAMIC | RTF_CACHE | (on_link ? 0 : RTF_GATEWAY);
			clone->gateway = target;
			if (rt6_excp_insert(clone, &res)) {
				dst_release_now(&clone->d);
			} else {
				netevent_redirect ev = {&rt->d, &clone->d, &dest, n};
				(void)netevent_notify(NETEVENT_REDIRECT, &ev);
			}
		}
	}
	rcu_read_unlock();
	neigh_release(n);
}

void ipv6_redirect_apply(skbuff *skb, net_namespace *net, int oif, u32 mark, u32 uid)
{
	const ipv6_header *h = quoted_header(skb);
	ipv6_flow_key fl = {};
	fl.iif = 1;
	fl.oif = oif;
	fl.mark = mark;
	fl.daddr = h->daddr;
	fl.saddr = h->saddr;
	fl.flowlabel = cpu_to_be32(be32_to_cpu(h->vtc_flow) & 0x0fffffff);
	fl.uid = uid;
	apply(skb, net, &fl);
}

void ipv6_redirect_apply_bare(skbuff *skb, net_namespace *net, int oif)
{
	const u8 *msg = skb_transport_header(skb);
	ipv6_flow_key fl = {};
	fl.iif = 1;
	fl.oif = oif;
	memcpy(&fl.daddr, msg + 24, 16);
	fl.saddr = ipv6_hdr(skb)->daddr;
	apply(skb, net, &fl);
}

void ipv6_sock_redirect(skbuff *skb, sock *sk)
{
	ipv6_redirect_apply(skb, sock_net(sk), sk->bound_dev_if, sk->mark, sk->uid.val);
}

void ipv6_sock_pmtu_update(skbuff *skb, sock *sk, be32 mtu)
{
	ipv6_pmtu_update(skb, sock_net(sk), mtu, sk->bound_dev_if, sk->mark, sk->uid.val);
	rcu_read_lock();
	dst *d = rcu_dereference(sk->dst_cache);
	bool stale = d && d->obsolete && !dst_check(d, ipv6_sk(sk)->dst_cookie);
	rcu_read_unlock();
	if (!stale)
		return;
	/* A process holding the socket rebuilds it at release (the release callback). */
	spin_lock_bh(&sk->lock.slock);
	if (!sock_owned_by_user(sk) && !ipv6_addr_v4mapped(sk_v6_daddr(sk)))
		(void)ipv6_dgram_route_update(sk, false);
	spin_unlock_bh(&sk->lock.slock);
}

void ipv6_sock_store_route(sock *sk, dst *d, const ipv6_flow_key *fl)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	np->dst_cookie = rt6_cookie(reinterpret_cast<ipv6_route *>(d));
	sock_apply_route_caps(sk, d);
	np->daddr_cache = ipv6_addr_equal(&fl->daddr, sk_v6_daddr(sk));
	sock_dst_set(sk, d);
}

} // extern "C"
