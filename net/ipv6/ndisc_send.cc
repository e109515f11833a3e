/*
 * Neighbour Discovery sending: solicitations (resolution, unreachability
 * probes and duplicate-address probes), advertisements, router
 * solicitations and redirects. Every message leaves through
 * ndisc_send_skb, which writes the IPv6 header itself (hop limit 255) and
 * hands the packet to its route, past the normal output checks.
 */
#include <norva/addrconf.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>
#include <norva/ndisc.h>
#include <norva/neighbour.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/route.h>
#include <norva/slab.h>
#include <norva/string.h>

#include <asm/checksum.h>

#include "addrconf_internal.h"
#include "ipv6_internal.h"
#include "ipv6_sock.h"

namespace
{

/* Each namespace's control socket, which every ND message there is charged to: hop limit
 * 255, no multicast loop-back. Kept in the namespace's generic storage. */
unsigned nd_net_id;
bool nd_net_registered;

sock *nd_sock_of(const net_namespace *net)
{
	if (!nd_net_registered)
		return nullptr;
	socket *so = *static_cast<socket **>(net_generic(net, nd_net_id));
	return so ? so->sk : nullptr;
}

int nd_net_init(net_namespace *net)
{
	socket *so;
	int err = sock_create_kern(net, SOCK_FAMILY_INET6, SOCK_TYPE_RAW, NEXTHDR_ICMP, &so);
	if (err) {
		_printk(KERN_ERR
			"ICMPv6: NDISC: Failed to initialize the control socket (err %d)\n",
			err);
		return err;
	}
	sock *sk = so->sk;
	sk->allocation = GFP_ATOMIC;
	ipv6_sk(sk)->hop_limit = 255;
	ipv6_sk(sk)->mcast_hops = 255;
	ipv6_set_flag(sk, IPV6_FLAG_MC_LOOP, false);
	/* It only sends: out of the raw table, it never receives. */
	sk->prot->unhash(sk);
	*static_cast<socket **>(net_generic(net, nd_net_id)) = so;
	return 0;
}

void nd_net_exit(net_namespace *net)
{
	socket **slot = static_cast<socket **>(net_generic(net, nd_net_id));
	if (*slot)
		sock_release(*slot);
	*slot = nullptr;
}

pernet_ops nd_net_ops = {
    .list = LIST_HEAD_INIT(nd_net_ops.list),
    .init = nd_net_init,
    .pre_exit = nullptr,
    .exit = nd_net_exit,
    .id = &nd_net_id,
    .size = sizeof(socket *),
};

constexpr u8 NA_ROUTER = 0x80, NA_SOLICITED = 0x40, NA_OVERRIDE = 0x20;

void solicited_node(const in6_addr *a, in6_addr *g)
{
	*g = {};
	g->s6_addr[0] = 0xff;
	g->s6_addr[1] = 0x02;
	g->s6_addr[11] = 0x01;
	g->s6_addr[12] = 0xff;
	memcpy(g->s6_addr + 13, a->s6_addr + 13, 3);
}

const in6_addr all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
const in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
const in6_addr unspecified = {};

u8 *put_zeroed(skbuff *skb, u32 len)
{
	auto *p = static_cast<u8 *>(skb_put(skb, len));
	memset(p, 0, len);
	return p;
}

/* The state machine's three requests. */
void send_probe(net_device *dev, const in6_addr *addr, u64 nonce)
{
	in6_addr group;
	solicited_node(addr, &group);
	ndisc_emit_ns(dev, addr, &group, &unspecified, nonce);
}

void send_router_solicit(net_device *dev, const in6_addr *saddr)
{
	ndisc_emit_rs(dev, saddr, &all_routers);
}

void send_advertise(net_device *dev, const in6_addr *addr, bool router)
{
	ndisc_send_na(dev, &all_nodes, addr, router, false, true, true);
}

} // namespace

extern "C" {

int ndisc_send_setup(void)
{
	addrconf_send.probe = send_probe;
	addrconf_send.router_solicit = send_router_solicit;
	addrconf_send.advertise = send_advertise;
	if (nd_net_registered || ipv6_disabled_at_boot())
		return 0;
	TRY(register_pernet_subsys(&nd_net_ops));
	nd_net_registered = true;
	return 0;
}

void ndisc_send_stop(void)
{
	if (!nd_net_registered)
		return;
	nd_net_registered = false;
	unregister_pernet_subsys(&nd_net_ops);
}

skbuff *ndisc_packet_alloc(net_device *dev, u32 len)
{
	u32 head = ((u32(dev->hard_header_len) + dev->needed_headroom) & ~15u) + 16;
	u32 tail = dev->needed_tailroom;
	skbuff *skb = __alloc_skb(head + sizeof(ipv6_header) + len + tail, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb->protocol = cpu_to_be16(ETH_P_IPV6);
	skb->dev = dev;
	skb_reserve(skb, head + sizeof(ipv6_header));
	skb_reset_transport_header(skb);
	if (sock *sk = nd_sock_of(dev_net(dev)))
		skb_set_owner_w(skb, sk);
	return skb;
}

void ndisc_send_skb(skbuff *skb, const in6_addr *daddr, const in6_addr *saddr)
{
	net_device *dev = skb->dev;
	net_namespace *net = dev_net(dev);
	u8 type = skb_transport_header(skb)[0];
	sock *nd_sock = nd_sock_of(net);
	if (!skb_dst(skb)) {
		ipv6_flow_key fl;
		icmp6_flow_setup(nd_sock, &fl, type, saddr, daddr, dev->ifindex);
		ipv6_route *rt = rt6_icmp_route(dev, &fl);
		if (is_error_ptr(rt)) {
			sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
			return;
		}
		skb_dst_set(skb, &rt->d);
	}
	u32 len = skb->len;
	auto *msg = skb_transport_header(skb);
	msg[2] = msg[3] = 0;
	u16 c = csum_ipv6_magic(saddr, daddr, len, NEXTHDR_ICMP, skb_checksum(skb, 0, len, 0));
	msg[2] = u8(c >> 8);
	msg[3] = u8(c);
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	u32 tclass = idev ? u32(idev->config.ndisc_tclass) & 0xff : 0;
	auto *h = static_cast<ipv6_header *>(skb_push(skb, sizeof(ipv6_header)));
	skb_reset_network_header(skb);
	h->vtc_flow = cpu_to_be32(0x60000000u | (tclass << 20));
	h->payload_len = cpu_to_be16(u16(len));
	h->nexthdr = NEXTHDR_ICMP;
	h->hop_limit = nd_sock ? u8(ipv6_sk(nd_sock)->hop_limit) : 255;
	h->saddr = *saddr;
	h->daddr = *daddr;
	dst *d = skb_dst(skb);
	ipv6_dev_state *out = ipv6_dev_state_of(d->dev);
	ipv6_count(net, out, IP6STAT_OUTREQUESTS);
	if (!d->output(net, nd_sock, skb))
		icmp6_count_out(net, out, type);
}

skbuff *ndisc_ns_create(net_device *dev, const in6_addr *solicit, const in6_addr *saddr, u64 nonce)
{
	if (!saddr)
		return nullptr;
	bool lladdr = !ipv6_addr_any(saddr) && dev->addr_len;
	u32 optlen = lladdr ? u32(ndisc_lladdr_option_space(dev, ND_OPT_SOURCE_LL_ADDR)) : 0;
	if (nonce)
		optlen += 8;
	skbuff *skb = ndisc_packet_alloc(dev, 24 + optlen);
	if (!skb)
		return nullptr;
	u8 *m = put_zeroed(skb, 24);
	m[0] = NDISC_NEIGHBOUR_SOLICITATION;
	memcpy(m + 8, solicit, 16);
	if (lladdr)
		ndisc_put_lladdr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr,
					NDISC_NEIGHBOUR_SOLICITATION);
	if (nonce) {
		u8 *o = put_zeroed(skb, 8);
		o[0] = ND_OPT_NONCE;
		o[1] = 1;
		memcpy(o + 2, &nonce, 6);
	}
	return skb;
}

void ndisc_emit_ns(net_device *dev, const in6_addr *solicit, const in6_addr *daddr,
		   const in6_addr *saddr, u64 nonce)
{
	in6_addr own;
	if (!saddr) {
		if (ipv6_linklocal_lookup(dev, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC, &own))
			return;
		saddr = &own;
	}
	skbuff *skb = ndisc_ns_create(dev, solicit, saddr, nonce);
	if (skb)
		ndisc_send_skb(skb, daddr, saddr);
}

void ndisc_send_na(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr,
		   bool router, bool solicited, bool override, bool inc_opt)
{
	in6_addr src;
	ipv6_ifaddr *ifa = ipv6_ifaddr_lookup(dev_net(dev), solicited_addr, dev, true);
	if (ifa) {
		src = *solicited_addr;
		if (ifa->flags & IFA_F_OPTIMISTIC)
			override = false;
		ipv6_dev_state *idev = ipv6_dev_state_of(dev);
		if (idev && idev->config.force_tllao)
			inc_opt = true;
		ipv6_ifaddr_put(ifa);
	} else {
		sock *nd_sock = nd_sock_of(dev_net(dev));
		unsigned prefs = nd_sock ? ipv6_sk(nd_sock)->srcprefs : 0;
		if (ipv6_dev_get_saddr(dev_net(dev), dev, daddr, prefs, &src))
			return;
	}
	if (!dev->addr_len)
		inc_opt = false;
	u32 optlen = inc_opt ? u32(ndisc_lladdr_option_space(dev, ND_OPT_TARGET_LL_ADDR)) : 0;
	skbuff *skb = ndisc_packet_alloc(dev, 24 + optlen);
	if (!skb)
		return;
	u8 *m = put_zeroed(skb, 24);
	m[0] = NDISC_NEIGHBOUR_ADVERTISEMENT;
	m[4] = u8((router ? NA_ROUTER : 0) | (solicited ? NA_SOLICITED : 0) |
		  (override ? NA_OVERRIDE : 0));
	memcpy(m + 8, solicited_addr, 16);
	if (inc_opt)
		ndisc_put_lladdr_option(skb, ND_OPT_TARGET_LL_ADDR, dev->dev_addr,
					NDISC_NEIGHBOUR_ADVERTISEMENT);
	ndisc_send_skb(skb, daddr, &src);
}

void ndisc_emit_rs(net_device *dev, const in6_addr *saddr, const in6_addr *daddr)
{
	bool lladdr = dev->addr_len != 0;
	u32 optlen = lladdr ? u32(ndisc_lladdr_option_space(dev, ND_OPT_SOURCE_LL_ADDR)) : 0;
	skbuff *skb = ndisc_packet_alloc(dev, 8 + optlen);
	if (!skb)
		return;
	u8 *m = put_zeroed(skb, 8);
	m[0] = NDISC_ROUTER_SOLICITATION;
	if (lladdr)
		ndisc_put_lladdr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr,
					NDISC_ROUTER_SOLICITATION);
	ndisc_send_skb(skb, daddr, saddr);
}

void ndisc_announce_addresses(net_device *dev)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return;
	/* The addresses are copied out first: sending looks the target up again. */
	int n = 0;
	spin_lock_bh(&idev->lock);
	list_head *p;
	list_for_each(p, &idev->address_list) n++;
	auto *targets =
	    static_cast<in6_addr *>(kmalloc(sizeof(in6_addr) * (n ? n : 1), GFP_ATOMIC));
	int count = 0;
	if (targets) {
		list_for_each(p, &idev->address_list)
		{
			ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, dev_link);
			if ((ifa->flags & IFA_F_TENTATIVE) && !(ifa->flags & IFA_F_OPTIMISTIC))
				continue;
			targets[count++] = ifa->addr;
		}
	}
	bool router = idev->config.forwarding != 0;
	spin_unlock_bh(&idev->lock);
	for (int i = 0; i < count; i++)
		ndisc_send_na(dev, &all_nodes, &targets[i], router, false, true, true);
	kfree(targets);
}

void ndisc_neigh_solicit(neighbour *n, skbuff *skb)
{
	net_device *dev = n->dev;
	const auto *target = reinterpret_cast<const in6_addr *>(n->primary_key);
	const in6_addr *saddr = nullptr;
	in6_addr src;
	if (skb) {
		src = ipv6_hdr(skb)->saddr;
		if (ipv6_chk_addr_flags(dev_net(dev), &src, dev, false, 1,
					IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))
			saddr = &src;
	}
	int p = atomic_read(&n->probes) - neigh_parms_get(n->parms, NEIGH_VAR_UCAST_PROBES);
	if (p < 0) {
		ndisc_emit_ns(dev, target, target, saddr, 0);
		return;
	}
	p -= neigh_parms_get(n->parms, NEIGH_VAR_APP_PROBES);
	if (p < 0) {
		neigh_request_user_resolution(n);
		return;
	}
	in6_addr group;
	solicited_node(target, &group);
	ndisc_emit_ns(dev, target, &group, saddr, 0);
}

void ndisc_neigh_error(neighbour *, skbuff *skb)
{
	dst *d = skb_dst(skb);
	if (d && d->ops && d->ops->link_failure)
		d->ops->link_failure(skb);
}

void ndisc_emit_redirect(skbuff *skb, const in6_addr *target)
{
	net_device *dev = skb->dev;
	/* Behind a layer-3 master the packet came in on the device it recorded. */
	if (dev && netif_is_l3_master(dev))
		dev = __dev_get_by_index(dev_net(dev), ipv6_cb(skb)->iif);
	if (!dev)
		return;
	net_namespace *net = dev_net(dev);
	in6_addr saddr;
	if (ipv6_linklocal_lookup(dev, IFA_F_TENTATIVE, &saddr))
		return;
	const ipv6_header *h = ipv6_hdr(skb);
	u32 ttype = __ipv6_addr_type(target) & (IPV6_ADDR_UNICAST | IPV6_ADDR_MULTICAST |
						IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
	if (!ipv6_addr_equal(target, &h->daddr) &&
	    ttype != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL))
		return;
	ipv6_flow_key fl;
	icmp6_flow_setup(nd_sock_of(net), &fl, NDISC_REDIRECT, &saddr, &h->saddr, dev->ifindex);
	ipv6_route *rt = ip6_route_output(net, nullptr, &fl);
	if (rt->d.error || (rt->flags & RTF_GATEWAY)) {
		rt6_release(rt);
		return;
	}
	bool ok = false;
	if (inet_peer_base *base = rt6_net(net)->peers) {
		u32 key[4];
		memcpy(key, &h->saddr, 16);
		if (inet_peer *peer = inet_peer_get(base, key, SOCK_FAMILY_INET6)) {
			ok = inet_peer_rate_allow(peer, HZ);
			inet_peer_release(peer);
		}
	}
	if (!ok) {
		rt6_release(rt);
		return;
	}
	u8 ha[32];
	u32 optlen = 0;
	if (dev->addr_len) {
		neighbour *n = neigh_find_entry(&ndisc_table, target, dev);
		if (!n) {
			rt6_release(rt);
			return;
		}
		spin_lock_bh(&n->lock);
		if (n->nud_state & NUD_VALID) {
			memcpy(ha, n->ha, dev->addr_len);
			optlen = u32(ndisc_lladdr_option_space(dev, ND_OPT_TARGET_LL_ADDR));
		}
		spin_unlock_bh(&n->lock);
		neigh_release(n);
	}
	/* The redirected header keeps the whole Redirect within 1280 bytes. */
	u32 from_nh = u32(skb->data - skb_network_header(skb));
	u32 plen = skb->len + from_nh;
	u32 rd = plen + 8 < 1200 - optlen ? plen + 8 : 1200 - optlen;
	rd &= ~7u;
	skbuff *buff = ndisc_packet_alloc(dev, 40 + optlen + rd);
	if (!buff) {
		rt6_release(rt);
		return;
	}
	u8 *m = put_zeroed(buff, 40);
	m[0] = NDISC_REDIRECT;
	memcpy(m + 8, target, 16);
	memcpy(m + 24, &h->daddr, 16);
	if (optlen)
		ndisc_put_lladdr_option(buff, ND_OPT_TARGET_LL_ADDR, ha, NDISC_REDIRECT);
	if (rd) {
		u8 *o = put_zeroed(buff, rd);
		o[0] = ND_OPT_REDIRECT_HDR;
		o[1] = u8(rd / 8);
		skb_push(skb, from_nh);
		int err = skb_copy_bits(skb, 0, o + 8, rd - 8);
		skb_pull(skb, from_nh);
		if (err < 0) {
			sk_skb_reason_drop(nullptr, buff, DROP_NOT_SPECIFIED);
			rt6_release(rt);
			return;
		}
	}
	skb_dst_set(buff, &rt->d);
	ndisc_send_skb(buff, &h->saddr, &saddr);
}

} // extern "C"
