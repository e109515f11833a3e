/*
 * Neighbour Discovery receiving: the checks every ND message passes (hop
 * limit 255, code 0, not fragmented where that is refused), solicitations
 * (answers, duplicate detection with the own-nonce test, proxy and anycast
 * answers), advertisements (the neighbour cache and address conflicts),
 * router solicitations on routers, redirects, and router advertisements
 * (the default route, link parameters, prefixes, the MTU and the user
 * options sent to route netlink).
 */
#include <norva/addrconf.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>
#include <norva/ipv6_mcast.h>
#include <norva/ndisc.h>
#include <norva/neighbour.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/rtnetlink.h>
#include <norva/skbuff.h>
#include <norva/string.h>

#include "addrconf_internal.h"
#include "ipv6_sock.h"

/* The router flag follows ISROUTER when the update may override it (the neighbour core keeps
 * no router flag of its own). */
extern "C" void ndisc_neigh_update(neighbour *n, const u8 *lladdr, u8 state, u32 flags, u8)
{
	(void)neigh_update_state(n, lladdr, state, flags, 0);
	if (!(flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER))
		return;
	spin_lock_bh(&n->lock);
	if (flags & NEIGH_UPDATE_F_ISROUTER)
		n->flags |= 0x80;
	else
		n->flags &= ~0x80u;
	spin_unlock_bh(&n->lock);
}

namespace
{

constexpr u32 NS_LEN = 24, NA_LEN = 24, RS_LEN = 8, RA_LEN = 16, REDIRECT_LEN = 40;
constexpr u8 NA_ROUTER = 0x80, NA_SOLICITED = 0x40, NA_OVERRIDE = 0x20;
constexpr u16 RTM_NEWNDUSEROPT = 68;
constexpr u32 RTNLGRP_ND_USEROPT = 20;

/* The ND message: the transport header on. */
u8 *message(skbuff *skb)
{
	return skb_transport_header(skb);
}

u32 message_len(skbuff *skb)
{
	return u32(skb_tail_pointer(skb) - message(skb));
}

in6_addr *target_of(skbuff *skb)
{
	return reinterpret_cast<in6_addr *>(message(skb) + 8);
}

bool solicited_node_group(const in6_addr *a)
{
	static constexpr u8 prefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
	return !memcmp(a->s6_addr, prefix, sizeof(prefix));
}

int forwarding_on(const ipv6_dev_state *idev)
{
	return idev->config.forwarding;
}

bool proxy_ndp_on(net_namespace *net, const ipv6_dev_state *idev)
{
	addrconf_net_state *ns = addrconf_net(net);
	return (ns && ns->all && ns->all->proxy_ndp) || idev->config.proxy_ndp;
}

void parms_set(neighbour_parms *p, neigh_var v, int value)
{
	p->data[v] = value;
	p->data_set |= 1u << v;
}

u32 handle_ns(skbuff *skb)
{
	net_device *dev = skb->dev;
	net_namespace *net = dev_net(dev);
	ipv6_header *h = ipv6_hdr(skb);
	const in6_addr *saddr = &h->saddr, *daddr = &h->daddr;
	if (message_len(skb) < NS_LEN)
		return DROP_PKT_TOO_SMALL;
	in6_addr target = *target_of(skb);
	if (ipv6_addr_is_multicast(&target))
		return DROP_NOT_SPECIFIED;
	bool probe = ipv6_addr_any(saddr);
	if (probe && !solicited_node_group(daddr))
		return DROP_NOT_SPECIFIED;
	ndisc_option_set opts;
	if (!ndisc_options_scan(dev, message(skb) + NS_LEN, int(message_len(skb) - NS_LEN), &opts))
		return DROP_IPV6_NDISC_BAD_OPTIONS;
	const u8 *lladdr = nullptr;
	if (opts.opt[ND_OPT_SOURCE_LL_ADDR]) {
		lladdr = ndisc_lladdr_option_data(opts.opt[ND_OPT_SOURCE_LL_ADDR], dev);
		if (!lladdr || probe)
			return DROP_NOT_SPECIFIED;
	}
	u64 nonce = 0;
	if (const u8 *o = opts.opt[ND_OPT_NONCE]; o && o[1] == 1)
		memcpy(&nonce, o + 2, 6);
	bool inc = ipv6_addr_is_multicast(daddr);
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	ipv6_ifaddr *ifa = ipv6_ifaddr_lookup(net, &target, dev, true);
	/* A device enslaved to a layer-3 master answers for the master's addresses too. */
	if (net_device *master = ifa ? nullptr : netdev_master_upper_dev_get(dev);
	    master && netif_is_l3_master(master))
		ifa = ipv6_ifaddr_lookup(net, &target, master, true);
	bool own = ifa != nullptr;
	bool router = false;
	if (ifa) {
		if (ifa->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
			if (probe) {
				/* This host's own probe, looped back by the link. */
				if (nonce && nonce == ifa->probe_nonce) {
					ipv6_ifaddr_put(ifa);
					return DROP_NOT_SPECIFIED;
				}
				addrconf_dad_duplicate(skb, ifa); /* takes the reference */
				return DROP_NOT_SPECIFIED;
			}
			if (!(ifa->flags & IFA_F_OPTIMISTIC)) {
				ipv6_ifaddr_put(ifa);
				return DROP_NOT_SPECIFIED;
			}
		}
		ipv6_ifaddr_put(ifa);
		router = idev && forwarding_on(idev);
	} else {
		if (!idev)
			return DROP_NOT_SPECIFIED;
		pneigh_entry *pn = nullptr;
		bool served = ipv6_ac_addr_check(net, dev, &target);
		if (!served && forwarding_on(idev) && proxy_ndp_on(net, idev)) {
			pn = neigh_proxy_lookup(&ndisc_table, net, &target, dev);
			served = pn != nullptr;
		}
		if (!served)
			return DROP_IPV6_NDISC_NS_OTHERHOST;
		auto *cb = reinterpret_cast<neigh_skb_cb *>(skb->cb);
		int delay =
		    idev->nd_params ? neigh_parms_get(idev->nd_params, NEIGH_VAR_PROXY_DELAY) : 0;
		if (!(cb->flags & NEIGH_CB_QUEUED_LOCALLY) && skb->pkt_type != SKB_PKT_HOST &&
		    inc && delay) {
			skbuff *c = skb_clone(skb, GFP_ATOMIC);
			if (c)
				neigh_proxy_enqueue(&ndisc_table, idev->nd_params, c);
			return DROP_CONSUMED;
		}
		router = pn ? (pn->flags & NEIGH_FLAG_ROUTER) != 0 : forwarding_on(idev);
	}
	if (probe) {
		in6_addr all_nodes = {};
		all_nodes.s6_addr[0] = 0xff;
		all_nodes.s6_addr[1] = 0x02;
		all_nodes.s6_addr[15] = 1;
		ndisc_send_na(dev, &all_nodes, &target, router, false, own, true);
		return DROP_CONSUMED;
	}
	atomic_inc(inc ? &ndisc_table.rcv_probes_mcast : &ndisc_table.rcv_probes_ucast);
	neighbour *n;
	if (!inc || lladdr || !dev->addr_len)
		n = neigh_create_entry(&ndisc_table, saddr, dev, true);
	else
		n = neigh_find_entry(&ndisc_table, saddr, dev);
	if (is_error_ptr(n))
		n = nullptr;
	if (n)
		ndisc_neigh_update(n, lladdr, NUD_STALE,
				   NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE,
				   NDISC_NEIGHBOUR_SOLICITATION);
	if (n || !dev->header_ops) {
		ndisc_send_na(dev, saddr, &target, router, true, own && inc, inc);
		if (n)
			neigh_release(n);
	}
	return DROP_CONSUMED;
}

u32 handle_na(skbuff *skb)
{
	net_device *dev = skb->dev;
	net_namespace *net = dev_net(dev);
	ipv6_header *h = ipv6_hdr(skb);
	if (message_len(skb) < NA_LEN)
		return DROP_PKT_TOO_SMALL;
	u8 flags = message(skb)[4];
	in6_addr target = *target_of(skb);
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (ipv6_addr_is_multicast(&target))
		return DROP_NOT_SPECIFIED;
	if (ipv6_addr_is_multicast(&h->daddr) && (flags & NA_SOLICITED))
		return DROP_NOT_SPECIFIED;
	if (!(flags & NA_SOLICITED) && idev && idev->config.drop_unsolicited_na)
		return DROP_NOT_SPECIFIED;
	ndisc_option_set opts;
	if (!ndisc_options_scan(dev, message(skb) + NA_LEN, int(message_len(skb) - NA_LEN), &opts))
		return DROP_IPV6_NDISC_BAD_OPTIONS;
	const u8 *lladdr = nullptr;
	if (opts.opt[ND_OPT_TARGET_LL_ADDR]) {
		lladdr = ndisc_lladdr_option_data(opts.opt[ND_OPT_TARGET_LL_ADDR], dev);
		if (!lladdr)
			return DROP_NOT_SPECIFIED;
	}
	if (ipv6_ifaddr *ifa = ipv6_ifaddr_lookup(net, &target, dev, true)) {
		bool looped = skb->pkt_type == SKB_PKT_LOOPBACK;
		if (!looped && (ifa->flags & IFA_F_TENTATIVE)) {
			addrconf_dad_duplicate(skb, ifa); /* takes the reference */
			return DROP_NOT_SPECIFIED;
		}
		if (!looped) {
			const u8 *src =
			    skb_mac_header_was_set(skb) ? skb_mac_header(skb) + 6 : nullptr;
			static const u8 none[6] = {};
			pr_warn_ratelimited("ICMPv6: NA: %pM advertised our address %pI6c on %s!\n",
					    src ? src : none, &ifa->addr, dev->name);
		}
		ipv6_ifaddr_put(ifa);
		return DROP_NOT_SPECIFIED;
	}
	u8 state = (flags & NA_SOLICITED) ? NUD_REACHABLE : NUD_STALE;
	neighbour *n = neigh_find_entry(&ndisc_table, &target, dev);
	if (is_error_ptr(n))
		n = nullptr;
	if (!n && lladdr && idev && forwarding_on(idev)) {
		int untracked = idev->config.accept_untracked_na;
		if (untracked == 1 || (untracked == 2 && ipv6_chk_prefix(&h->saddr, dev))) {
			n = neigh_create_entry(&ndisc_table, &target, dev, true);
			if (is_error_ptr(n))
				n = nullptr;
			state = NUD_STALE;
		}
	}
	if (!n)
		return DROP_NOT_SPECIFIED;
	if (n->nud_state & NUD_FAILED) {
		neigh_release(n);
		return DROP_CONSUMED;
	}
	addrconf_net_state *ns = addrconf_net(net);
	if (lladdr && !memcmp(lladdr, dev->dev_addr, dev->addr_len) && ns && ns->all &&
	    ns->all->forwarding && ns->all->proxy_ndp &&
	    neigh_proxy_lookup(&ndisc_table, net, &target, dev)) {
		/* This host's own proxy answer. */
		neigh_release(n);
		return DROP_CONSUMED;
	}
	bool was_router = n->flags & NEIGH_FLAG_ROUTER;
	u32 uflags = NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
	if (flags & NA_OVERRIDE)
		uflags |= NEIGH_UPDATE_F_OVERRIDE;
	if (flags & NA_ROUTER)
		uflags |= NEIGH_UPDATE_F_ISROUTER;
	ndisc_neigh_update(n, lladdr, state, uflags, NDISC_NEIGHBOUR_ADVERTISEMENT);
	if (was_router && !(n->flags & NEIGH_FLAG_ROUTER))
		rt6_gateway_forget(net, &h->saddr);
	neigh_release(n);
	return DROP_CONSUMED;
}

u32 handle_rs(skbuff *skb)
{
	net_device *dev = skb->dev;
	if (message_len(skb) < RS_LEN)
		return DROP_PKT_TOO_SMALL;
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev) {
		pr_err_ratelimited("ICMPv6: RS: can't find in6 device\n");
		return DROP_NOT_SPECIFIED;
	}
	const in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	if (!forwarding_on(idev) || ipv6_addr_any(saddr))
		return DROP_NOT_SPECIFIED;
	ndisc_option_set opts;
	if (!ndisc_options_scan(dev, message(skb) + RS_LEN, int(message_len(skb) - RS_LEN), &opts))
		return DROP_IPV6_NDISC_BAD_OPTIONS;
	const u8 *lladdr = nullptr;
	if (opts.opt[ND_OPT_SOURCE_LL_ADDR]) {
		lladdr = ndisc_lladdr_option_data(opts.opt[ND_OPT_SOURCE_LL_ADDR], dev);
		if (!lladdr)
			return DROP_NOT_SPECIFIED;
	}
	neighbour *n = neigh_create_entry(&ndisc_table, saddr, dev, true);
	if (is_error_or_null(n))
		return DROP_NOT_SPECIFIED;
	ndisc_neigh_update(n, lladdr, NUD_STALE,
			   NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
			       NEIGH_UPDATE_F_OVERRIDE_ISROUTER,
			   NDISC_ROUTER_SOLICITATION);
	neigh_release(n);
	return DROP_CONSUMED;
}

u32 handle_redirect(skbuff *skb)
{
	net_device *dev = skb->dev;
	/* Hosts and routers that are no default router may not redirect. */
	if (skb->nd_node_type == NDISC_NODETYPE_HOST ||
	    skb->nd_node_type == NDISC_NODETYPE_NODEFAULT)
		return DROP_NOT_SPECIFIED;
	if (!(__ipv6_addr_type(&ipv6_hdr(skb)->saddr) & IPV6_ADDR_LINKLOCAL))
		return DROP_NOT_SPECIFIED;
	if (message_len(skb) < REDIRECT_LEN)
		return DROP_PKT_TOO_SMALL;
	ndisc_option_set opts;
	if (!ndisc_options_scan(dev, message(skb) + REDIRECT_LEN,
				int(message_len(skb) - REDIRECT_LEN), &opts))
		return DROP_IPV6_NDISC_BAD_OPTIONS;
	const u8 *rd = opts.opt[ND_OPT_REDIRECT_HDR];
	if (!rd) {
		ipv6_redirect_apply_bare(skb, dev_net(dev), dev->ifindex);
		return DROP_CONSUMED;
	}
	/* The option's 8-byte header stands where an error's ICMPv6 header does: the quoted
	 * packet follows it, and the error path takes it from there. */
	if (rd < skb->data || u32(skb_tail_pointer(skb) - rd) < 8)
		return DROP_PKT_TOO_SMALL;
	(void)skb_pull(skb, u32(rd - skb->data));
	return icmp6_deliver_error(skb, NDISC_REDIRECT, 0, cpu_to_be32(0));
}

/* The advertised lifetime; the collector finds the route on its table's expiry list. */
void default_route_expires(fib6_route_info *route, u16 lifetime)
{
	unsigned long at = jiffies + u32(lifetime) * HZ;
	fib6_table *t = route->table;
	if (!t) {
		route->expires = at;
		route->flags |= RTF_EXPIRES;
		return;
	}
	spin_lock_bh(&t->lock);
	route->expires = at;
	route->flags |= RTF_EXPIRES;
	fib6_gc_list_add(route);
	spin_unlock_bh(&t->lock);
}

} // namespace

extern "C" {

void ndisc_user_option_notify(skbuff *ra, const u8 *opt)
{
	net_device *dev = ra->dev;
	net_namespace *net = dev_net(dev);
	u32 optlen = u32(opt[1]) * 8;
	skbuff *skb = __alloc_skb(optlen + 52 + 64, GFP_ATOMIC);
	if (!skb) {
		rtnl_report_group_error(net, RTNLGRP_ND_USEROPT, -ENOBUFS);
		return;
	}
	netlink_msg_header *h = netlink_msg_header_put(skb, 0, 0, RTM_NEWNDUSEROPT, 16 + optlen, 0);
	in6_addr src = ipv6_hdr(ra)->saddr;
	if (!h || nla_put(skb, 1, 16, &src)) {
		skb_free_now(skb);
		rtnl_report_group_error(net, RTNLGRP_ND_USEROPT, -EMSGSIZE);
		return;
	}
	u8 *m = static_cast<u8 *>(nlmsg_data(h));
	memset(m, 0, 16);
	m[0] = 10;
	u16 len16 = u16(optlen);
	memcpy(m + 2, &len16, 2);
	s32 ifindex = dev->ifindex;
	memcpy(m + 4, &ifindex, 4);
	m[8] = message(ra)[0];
	m[9] = message(ra)[1];
	memcpy(m + 16, opt, optlen);
	(void)rtnl_send_notification(skb, net, 0, RTNLGRP_ND_USEROPT, nullptr, GFP_ATOMIC);
}

u32 ndisc_router_discovery(skbuff *skb)
{
	net_device *dev = skb->dev;
	net_namespace *net = dev_net(dev);
	ipv6_header *h = ipv6_hdr(skb);
	const in6_addr *saddr = &h->saddr;
	int optlen = int(message_len(skb)) - int(RA_LEN);
	if (!(__ipv6_addr_type(saddr) & IPV6_ADDR_LINKLOCAL))
		return DROP_NOT_SPECIFIED;
	if (optlen < 0)
		return DROP_PKT_TOO_SMALL;
	if (skb->nd_node_type == NDISC_NODETYPE_HOST)
		return DROP_NOT_SPECIFIED;
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev) {
		pr_err_ratelimited("ICMPv6: RA: can't find inet6 device for %s\n", dev->name);
		return DROP_NOT_SPECIFIED;
	}
	const u8 *ra = message(skb);
	ndisc_option_set opts;
	if (!ndisc_options_scan(dev, ra + RA_LEN, optlen, &opts))
		return DROP_IPV6_NDISC_BAD_OPTIONS;
	const ipv6_dev_config &c = idev->config;
	/* A tunnel's peer that is no default router sets no link parameters either. */
	bool accept = ((c.accept_ra == 1 && !c.forwarding) || c.accept_ra == 2) &&
		      skb->nd_node_type != NDISC_NODETYPE_NODEFAULT;
	u32 reason = DROP_NOT_SPECIFIED;
	fib6_route_info *route = nullptr;
	neighbour *n = nullptr;
	u16 lifetime = u16(ra[6] << 8 | ra[7]);
	bool link_changed = false; /* an RTM_NEWLINK is sent at the end */
	if (accept) {
		if (idev->dev6_flags & DEV6_RS_SENT)
			idev->dev6_flags |= DEV6_RA_RCVD;
		u32 mo =
		    (ra[5] & 0x80 ? DEV6_RA_MANAGED : 0) | (ra[5] & 0x40 ? DEV6_RA_OTHERCONF : 0);
		if ((idev->dev6_flags & (DEV6_RA_MANAGED | DEV6_RA_OTHERCONF)) != mo)
			link_changed = true;
		idev->dev6_flags = (idev->dev6_flags & ~(DEV6_RA_MANAGED | DEV6_RA_OTHERCONF)) | mo;
		bool defrtr = c.accept_ra_defrtr &&
			      !(lifetime && int(lifetime) < c.accept_ra_min_lft) &&
			      (c.accept_ra_from_local ||
			       !ipv6_chk_addr_flags(net, saddr, dev, false, 0, IFA_F_TENTATIVE));
		if (defrtr) {
			route = rt6_default_router_find(net, saddr, dev);
			if (route) {
				n = neigh_find_entry(&ndisc_table, saddr, dev);
				if (is_error_or_null(n)) {
					n = nullptr;
					pr_err_ratelimited(
					    "ICMPv6: RA: %s got default router without neighbour\n",
					    "ndisc_router_discovery");
					fib6_route_info_put(route);
					return DROP_NOT_SPECIFIED;
				}
				if (!lifetime || route->metric != c.ra_defrtr_metric) {
					(void)rt6_route_delete(net, route, false);
					fib6_route_info_put(route);
					route = nullptr;
				}
			}
			if (!route && lifetime) {
				if (n) {
					neigh_release(n);
					n = nullptr;
				}
				route = rt6_default_router_add(net, saddr, dev, 0,
							       c.ra_defrtr_metric, lifetime);
				if (!route) {
					pr_err_ratelimited(
					    "ICMPv6: RA: %s failed to add default route\n",
					    "ndisc_router_discovery");
					return DROP_NOT_SPECIFIED;
				}
				n = neigh_create_entry(&ndisc_table, saddr, dev, true);
				if (is_error_or_null(n)) {
					n = nullptr;
					pr_err_ratelimited(
					    "ICMPv6: RA: %s got default router without neighbour\n",
					    "ndisc_router_discovery");
					fib6_route_info_put(route);
					return DROP_NOT_SPECIFIED;
				}
				n->flags |= NEIGH_FLAG_ROUTER;
			}
			if (route && (route->flags & (3u << RTF_PREF_SHIFT))) {
				/* A kept route takes the medium preference of this advertisement.
				 */
				route->flags &= ~(3u << RTF_PREF_SHIFT);
				rt6_request_info info = {};
				info.net = net;
				rt6_notify(RTM_NEWROUTE, route, &info, NLM_F_REPLACE, false);
			}
			if (route)
				default_route_expires(route, lifetime);
		}
		if (c.accept_ra_min_hop_limit <= 255 && ra[4]) {
			if (ra[4] >= c.accept_ra_min_hop_limit) {
				idev->config.hop_limit = ra[4];
				if (route)
					fib6_set_route_metric(route, RTAX_HOPLIMIT + 1, ra[4]);
			}
		}
		if (idev->nd_params) {
			u32 retrans =
			    u32(ra[12]) << 24 | u32(ra[13]) << 16 | u32(ra[14]) << 8 | ra[15];
			if (retrans >= 1 && retrans / 1000 < 2147483) {
				parms_set(idev->nd_params, NEIGH_VAR_RETRANS_TIME,
					  int(retrans < 10 ? 10 : retrans));
				idev->changed_at = addrconf_now();
				link_changed = true;
			}
			u32 reach = u32(ra[8]) << 24 | u32(ra[9]) << 16 | u32(ra[10]) << 8 | ra[11];
			if (reach >= 1 && reach / 1000 < 715827) {
				int base = int(reach < 100 ? 100 : reach);
				if (base != neigh_parms_get(idev->nd_params,
							    NEIGH_VAR_BASE_REACHABLE_TIME)) {
					parms_set(idev->nd_params, NEIGH_VAR_BASE_REACHABLE_TIME,
						  base);
					parms_set(idev->nd_params, NEIGH_VAR_GC_STALETIME,
						  3 * base);
					idev->nd_params->reachable_time =
					    neigh_random_reachable_time(base);
					idev->changed_at = addrconf_now();
					link_changed = true;
				}
			}
		}
	}
	if (!n) {
		n = neigh_create_entry(&ndisc_table, saddr, dev, true);
		if (is_error_ptr(n))
			n = nullptr;
	}
	if (n) {
		const u8 *lladdr = nullptr;
		bool ok = true;
		if (opts.opt[ND_OPT_SOURCE_LL_ADDR]) {
			lladdr = ndisc_lladdr_option_data(opts.opt[ND_OPT_SOURCE_LL_ADDR], dev);
			ok = lladdr != nullptr;
		}
		if (ok) {
			ndisc_neigh_update(n, lladdr, NUD_STALE,
					   NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
					       NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
					       NEIGH_UPDATE_F_ISROUTER,
					   NDISC_ROUTER_ADVERTISEMENT);
			reason = DROP_CONSUMED;
		} else {
			accept = false;
		}
	}
	if (accept) {
		if (c.accept_ra_pinfo) {
			/* Every prefix option, first to last, in the order they came. */
			const u8 *p = ra + RA_LEN, *end = ra + RA_LEN + optlen;
			while (p + 2 <= end && p[1]) {
				if (p[0] == ND_OPT_PREFIX_INFO)
					addrconf_prefix_received(dev, p, p[1] * 8,
								 opts.opt[ND_OPT_SOURCE_LL_ADDR]);
				p += p[1] * 8;
			}
		}
		if (const u8 *o = opts.opt[ND_OPT_MTU]; o && c.accept_ra_mtu) {
			u32 mtu = u32(o[4]) << 24 | u32(o[5]) << 16 | u32(o[6]) << 8 | o[7];
			if (mtu != idev->router_mtu) {
				idev->router_mtu = mtu;
				link_changed = true;
			}
			if (mtu >= IPV6_MIN_DEVICE_MTU && mtu <= dev->mtu && int(mtu) != c.mtu) {
				idev->config.mtu = int(mtu);
				if (route)
					fib6_set_route_metric(route, RTAX_MTU + 1, mtu);
				rt6_device_mtu_change(dev, mtu);
			}
		}
		const u8 *p = ra + RA_LEN, *end = ra + RA_LEN + optlen;
		while (p + 2 <= end && p[1]) {
			switch (p[0]) {
			case 3:
			case 25:
			case 31:
			case 34:
			case 37:
			case 38:
				ndisc_user_option_notify(skb, p);
				break;
			default:
				break;
			}
			p += p[1] * 8;
		}
	}
	if (link_changed)
		addrconf_link_notify(RTM_NEWLINK, idev);
	if (route)
		fib6_route_info_put(route);
	if (n)
		neigh_release(n);
	return reason;
}

u32 ndisc_handle_ns(skbuff *skb)
{
	return handle_ns(skb);
}

u32 ndisc_handle_na(skbuff *skb)
{
	return handle_na(skb);
}

u32 ndisc_handle_rs(skbuff *skb)
{
	return handle_rs(skb);
}

u32 ndisc_handle_redirect(skbuff *skb)
{
	return handle_redirect(skb);
}

u32 ndisc_receive(skbuff *skb)
{
	net_device *dev = skb->dev;
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return DROP_IPV6_NDISC_FRAG;
	if ((ipv6_cb(skb)->flags & IP6_CB_REASSEMBLED) && idev->config.suppress_frag_ndisc) {
		pr_warn_ratelimited("ICMPv6: Received fragmented ndisc packet. Carefully consider "
				    "disabling suppress_frag_ndisc.\n");
		return DROP_IPV6_NDISC_FRAG;
	}
	if (!pskb_may_pull(skb, skb->len))
		return DROP_NOMEM;
	if (ipv6_hdr(skb)->hop_limit != 255)
		return DROP_IPV6_NDISC_HOP_LIMIT;
	const u8 *m = message(skb);
	if (m[1] != 0)
		return DROP_IPV6_NDISC_BAD_CODE;
	switch (m[0]) {
	case NDISC_NEIGHBOUR_SOLICITATION:
		memset(skb->cb, 0, sizeof(neigh_skb_cb));
		return handle_ns(skb);
	case NDISC_NEIGHBOUR_ADVERTISEMENT:
		return handle_na(skb);
	case NDISC_ROUTER_SOLICITATION:
		return handle_rs(skb);
	case NDISC_ROUTER_ADVERTISEMENT:
		return ndisc_router_discovery(skb);
	case NDISC_REDIRECT:
		return handle_redirect(skb);
	default:
		return DROP_NOT_SPECIFIED;
	}
}

/* The proxy queue's replay: a solicitation held back comes round again. */
void ndisc_proxy_redo(skbuff *skb)
{
	u32 reason = handle_ns(skb);
	sk_skb_reason_drop(nullptr, skb, reason);
}

} // extern "C"
