/*
 * IPv4 forwarding: a received packet for another host, on a device with
 * forwarding on, leaves through the route to its destination with its
 * TTL decremented. A TTL of 1 or less is answered with "time exceeded",
 * a DF packet longer than the MTU with "fragmentation needed"; a packet
 * that leaves through the device it came in on draws a redirect to its
 * sender (rate-limited per peer).
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/ip.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/panic.h>
#include <norva/route.h>
#include <norva/slab.h>
#include <norva/sysctl.h>

#include "ipv4_internal.h"

namespace
{

constexpr u8 tos_priority[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

/* The MTU a forwarded packet meets on rt. */
u32 forward_mtu(net_namespace *net, rtable *rt)
{
	if ((ipv4_net(net)->ip_forward_use_pmtu || rt->mtu_locked) && rt->pmtu && rt->d.expires &&
	    long(jiffies - rt->d.expires) < 0)
		return rt->pmtu;
	u32 mtu = dst_metric_raw(&rt->d, RTAX_MTU);
	if (!mtu) {
		mtu = rt->d.dev->mtu;
		if (rt->mtu_locked && rt->uses_gateway && mtu > 576)
			mtu = 576;
	}
	return mtu < 65535 ? mtu : 65535;
}

int forward_drop(skbuff *skb, u32 reason)
{
	sk_skb_reason_drop(nullptr, skb, reason);
	return 1;
}

} // namespace

extern "C" {

int ip_forward_packet(skbuff *skb)
{
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	net_namespace *net = dev_net(skb->dev);
	ipv4_skb_cb *cb = ipv4_cb(skb);
	if (skb->pkt_type != SKB_PKT_HOST || skb->sk)
		return forward_drop(skb, DROP_NOT_SPECIFIED);
	if (skb->ip_summed == SKB_CSUM_COMPLETE)
		skb->ip_summed = SKB_CSUM_NONE;
	/* A router alert goes to the sockets that asked for it, when one of them takes it. */
	if (cb->opt.router_alert && ip_deliver_router_alert(skb))
		return 0;
	ipv4_header *h = ip_hdr(skb);
	if (h->ttl <= 1) {
		ip_count(net, IPSTAT_INHDRERRORS);
		icmp_send(skb, ICMP_TIME_EXCEEDED, 0, be32{});
		return forward_drop(skb, DROP_IP_INHDR);
	}
	if (cb->opt.srr && (cb->opt.flags & IPOPT_F_STRICT) && rt->uses_gateway) {
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, be32{});
		return forward_drop(skb, DROP_NOT_SPECIFIED);
	}
	ip_count(net, IPSTAT_FORWDATAGRAMS);
	cb->flags |= IPV4_CB_FORWARDED;
	u32 mtu = forward_mtu(net, rt);
	bool df = (h->frag_off & cpu_to_be16(IPV4_DF)) != be16{};
	if (skb->len > mtu && df) {
		ip_count(net, IPSTAT_FRAGFAILS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu));
		return forward_drop(skb, DROP_PKT_TOO_BIG);
	}
	u32 need = ip_link_reserve(rt->d.dev);
	if (skb_headroom(skb) < need || skb_cloned(skb)) {
		u32 more = skb_headroom(skb) < need ? ((need - skb_headroom(skb)) + 31) & ~31u : 0;
		if (pskb_expand_head(skb, more, 0, GFP_ATOMIC))
			return forward_drop(skb, DROP_NOMEM);
		h = ip_hdr(skb);
	}
	/* TTL down by one; the checksum follows with an end-around carry. */
	h->ttl--;
	u32 sum = be16_to_cpu(h->check) + 0x0100;
	h->check = cpu_to_be16(u16(sum + (sum >> 16)));
	if ((cb->flags & IPV4_CB_DOREDIRECT) && !cb->opt.srr)
		(void)ipv4_send_redirect_limited(skb);
	if (ipv4_net(net)->ip_forward_update_priority)
		skb->priority = tos_priority[(h->tos >> 1) & 0xf];
	if (cb->opt.optlen)
		ip_forward_options(skb);
	skb->tstamp = 0;
	return rt->d.output(net, nullptr, skb);
}

} // extern "C"

namespace
{

/* "ip_forward_use_pmtu" and "ip_forward_update_priority" (0 or 1) of each namespace. */
constinit int zero = 0, one = 1;

int forward_settings_init(net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	const sysctl_table_entry t[] = {
	    {"ip_forward_use_pmtu", &s->ip_forward_use_pmtu, sizeof(int), 0644,
	     proc_dointvec_minmax, nullptr, &zero, &one},
	    {"ip_forward_update_priority", &s->ip_forward_update_priority, sizeof(int), 0644,
	     proc_dointvec_minmax, nullptr, &zero, &one},
	};
	return ipv4_settings_add(net, t, 2, &s->forward_settings);
}

void forward_settings_exit(net_namespace *net)
{
	ipv4_settings_remove(&ipv4_net(net)->forward_settings);
}

constinit pernet_ops forward_settings_ops = {
    .list = {},
    .init = forward_settings_init,
    .pre_exit = nullptr,
    .exit = forward_settings_exit,
    .id = nullptr,
    .size = 0,
};

} // namespace

extern "C" int ip_forward_setup(void)
{
	return register_pernet_subsys(&forward_settings_ops);
}
