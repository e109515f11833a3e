/*
 * IPv6 forwarding: the input function of routes toward other hosts. It
 * decides whether this host forwards at all, enforces the hop limit,
 * hands Neighbour Discovery for proxied addresses to local input, sends a
 * Redirect when a packet leaves by the device it came in on, refuses
 * unusable sources, answers oversize packets with Packet Too Big, then
 * lowers the hop limit and sends the packet on.
 *
 * The source checks run on both paths, the redirect one included: a
 * packet from an unspecified, multicast, loopback or link-local source is
 * never forwarded, and no Redirect is aimed at such a source.
 */
#include <norva/addrconf.h>
#include <norva/errno.h>
#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>
#include <norva/ndisc.h>
#include <norva/neighbour.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/route.h>
#include <norva/skbuff.h>
#include <norva/string.h>

#include "addrconf_internal.h"
#include "ipv6_internal.h"

namespace
{

constexpr u32 IPV6_FORWARD_MTU_MAX = 65575;

int drop(skbuff *skb, u32 reason, int err)
{
	sk_skb_reason_drop(nullptr, skb, reason);
	return err;
}

/* Whether ND for a proxied destination must go to local input instead (1), the packet is
 * dropped (-1), or it is forwarded (0). */
int proxy_check(skbuff *skb)
{
	ipv6_header *h = ipv6_hdr(skb);
	u8 nexthdr = h->nexthdr;
	be16 frag;
	int off = ipv6_skip_ext_headers(skb, int(sizeof(ipv6_header)), &nexthdr, &frag);
	if (off < 0)
		return 0;
	if (nexthdr == 58) {
		u8 type;
		if (skb_copy_bits(skb, u32(off), &type, 1))
			return 0;
		if (type >= NDISC_ROUTER_SOLICITATION && type <= NDISC_REDIRECT)
			return 1;
	}
	if (__ipv6_addr_type(&h->daddr) & IPV6_ADDR_LINKLOCAL) {
		rt6_link_failure(skb);
		return -1;
	}
	return 0;
}

bool redirect_allowed(net_namespace *net, const in6_addr *daddr)
{
	inet_peer_base *base = rt6_net(net)->peers;
	if (!base)
		return false;
	u32 key[4];
	memcpy(key, daddr, 16);
	inet_peer *peer = inet_peer_get(base, key, SOCK_FAMILY_INET6);
	if (!peer)
		return false;
	bool ok = inet_peer_rate_allow(peer, HZ);
	inet_peer_release(peer);
	return ok;
}

} // namespace

extern "C" {

u32 ipv6_route_forward_mtu(const ipv6_route *rt)
{
	const dst *d = &rt->d;
	u32 mtu = dst_metric_raw(d, RTAX_MTU);
	bool locked = dst_metric_raw(d, RTAX_LOCK) & (1u << RTAX_MTU);
	if (!(locked && mtu)) {
		ipv6_dev_state *idev = d->dev ? ipv6_dev_state_of(d->dev) : nullptr;
		mtu = idev ? u32(idev->config.mtu) : IPV6_MIN_DEVICE_MTU;
	}
	if (mtu < IPV6_MIN_DEVICE_MTU)
		mtu = IPV6_MIN_DEVICE_MTU;
	return mtu > IPV6_FORWARD_MTU_MAX ? IPV6_FORWARD_MTU_MAX : mtu;
}

int ipv6_forward(skbuff *skb)
{
	auto *rt = reinterpret_cast<ipv6_route *>(skb_dst(skb));
	net_device *out = rt->d.dev;
	net_namespace *net = dev_net(out);
	net_device *in = __dev_get_by_index(net, ipv6_cb(skb)->iif);
	if (!in)
		in = skb->dev;
	ipv6_dev_state *idev = in ? ipv6_dev_state_of(in) : nullptr;
	addrconf_net_state *ns = addrconf_net(net);
	bool forwarding =
	    (ns && ns->all && ns->all->forwarding) || (idev && idev->config.force_forwarding);
	if (!forwarding) {
		ipv6_count(net, idev, IP6STAT_INADDRERRORS);
		return drop(skb, DROP_IP_INADDRERRORS, -EINVAL);
	}
	if (skb->pkt_type != SKB_PKT_HOST || skb->sk)
		return drop(skb, DROP_NOT_SPECIFIED, -EINVAL);
	if (skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		/* Merged by large receive offload: it cannot be cut again for the next link. */
		skb_lro_forward_warning(skb);
		return drop(skb, DROP_NOT_SPECIFIED, -EINVAL);
	}
	if (skb->ip_summed == SKB_CSUM_COMPLETE)
		skb->ip_summed = SKB_CSUM_NONE;
	if ((ipv6_cb(skb)->flags & IP6_CB_ROUTERALERT) &&
	    ipv6_router_alert_deliver(skb, ipv6_cb(skb)->ra))
		return 0;
	ipv6_header *h = ipv6_hdr(skb);
	if (h->hop_limit <= 1) {
		icmp6_send(skb, ICMPV6_TIME_EXCEED, 0, 0, nullptr, ipv6_cb(skb));
		ipv6_count(net, idev, IP6STAT_INHDRERRORS);
		return drop(skb, DROP_IP_INHDR, -ETIMEDOUT);
	}
	if (ns && ns->all && ns->all->proxy_ndp && in &&
	    neigh_proxy_lookup(&ndisc_table, net, &h->daddr, in)) {
		int p = proxy_check(skb);
		if (p > 0)
			return ipv6_local_input(skb);
		if (p < 0) {
			ipv6_count(net, idev, IP6STAT_INDISCARDS);
			return drop(skb, DROP_NOT_SPECIFIED, -EINVAL);
		}
	}
	/* The source is checked first, whichever way the packet leaves. */
	u32 stype = __ipv6_addr_type(&h->saddr);
	if (stype == IPV6_ADDR_ANY || (stype & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK))) {
		ipv6_count(net, idev, IP6STAT_INADDRERRORS);
		return drop(skb, DROP_IP_INADDRERRORS, -EINVAL);
	}
	bool same_device = out == skb->dev && !ipv6_cb(skb)->srcrt;
	if (same_device) {
		/* A Redirect tells a neighbour on this link of the better first hop. */
		if (redirect_allowed(net, &h->daddr)) {
			const in6_addr *target =
			    (rt->flags & RTF_GATEWAY) ? &rt->gateway : &h->daddr;
			ndisc_emit_redirect(skb, target);
		}
	} else if (stype & IPV6_ADDR_LINKLOCAL) {
		icmp6_send(skb, ICMPV6_DEST_UNREACH, 2, 0, nullptr, ipv6_cb(skb));
		ipv6_count(net, idev, IP6STAT_INADDRERRORS);
		return drop(skb, DROP_IP_INADDRERRORS, -EINVAL);
	}
	ipv6_dev_state *out_idev = ipv6_dev_state_of(out);
	ipv6_count(net, out_idev, IP6STAT_OUTFORWDATAGRAMS);
	u32 mtu = ipv6_route_forward_mtu(rt);
	bool too_big = false;
	if (skb->len > mtu) {
		u16 frag_max = ipv6_cb(skb)->frag_max_size;
		if (frag_max && frag_max > mtu)
			too_big = true;
		else if (!(ipv6_cb(skb)->flags & IP6_CB_FRAG_LOCAL) && !skb_shinfo(skb)->gso_size)
			too_big = true;
	}
	if (too_big) {
		skb->dev = out;
		icmp6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu, nullptr, ipv6_cb(skb));
		ipv6_count(net, idev, IP6STAT_INTOOBIGERRORS);
		ipv6_count(net, out_idev, IP6STAT_FRAGFAILS);
		return drop(skb, DROP_PKT_TOO_BIG, -EMSGSIZE);
	}
	u32 room = (u32(out->hard_header_len) + 31) & ~31u;
	if (skb_cloned(skb) || skb_headroom(skb) < room) {
		u32 more = skb_headroom(skb) < room ? room - skb_headroom(skb) : 0;
		if (pskb_expand_head(skb, more, 0, GFP_ATOMIC)) {
			ipv6_count(net, out_idev, IP6STAT_OUTDISCARDS);
			return drop(skb, DROP_NOMEM, -EINVAL);
		}
	}
	h = ipv6_hdr(skb);
	h->hop_limit--;
	if (skb->tstamp_type == SKB_TSTAMP_NONE || skb->tstamp_type == SKB_TSTAMP_REAL)
		skb->tstamp = 0;
	return rt->d.output(net, nullptr, skb);
}

} // extern "C"
