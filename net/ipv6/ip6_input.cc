/*
 * The IPv6 receive path: the 256-slot table of upper protocols, the
 * checks of a received header with their counters and drop reasons, the
 * route of the packet (routing's input function decides between local
 * delivery, multicast and the rest), and local delivery through the
 * chain of extension-header handlers to the upper protocol. The
 * per-namespace state of the packet paths and their start-up live here
 * too.
 */
#include <norva/dst.h>
#include <norva/errno.h>
#include <norva/ipv6.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/panic.h>
#include <norva/rcupdate.h>
#include <norva/string.h>

#include <asm/checksum.h>

#include "ipv6_internal.h"
#include "ipv6_sock.h"

/* The upper protocols by next-header number (read under RCU). */
constinit const inet6_upper_protocol *ipv6_upper_protocols[256];

namespace
{

constinit packet_type_handler ipv6_packet_type = {};
constinit bool ipv6_net_ready;

constinit unsigned ipv6_net_id;

} // namespace

/* One's-complement subtraction of a partial sum. */
u32 ipv6_csum_sub(u32 csum, u32 sum)
{
	u64 r = u64(csum) + u32(~sum);
	r = (r & 0xffffffffu) + (r >> 32);
	return u32(r);
}

/* The sum of len bytes that sit at an odd or even distance from where the sum starts. */
u32 ipv6_block_sum(const void *p, u32 len, u32 distance)
{
	u32 s = __csum_partial(p, int(len), 0);
	return (distance & 1) ? (s >> 8) | (s << 24) : s;
}

/* Trims the packet to len bytes, keeping a complete checksum right: 0 or -ENOMEM. */
int ipv6_trim_rcsum(skbuff *skb, u32 len)
{
	if (len >= skb->len)
		return 0;
	if (skb->ip_summed == SKB_CSUM_COMPLETE) {
		u32 sum = skb_checksum(skb, len, skb->len - len, 0);
		if (len & 1)
			sum = (sum >> 8) | (sum << 24);
		skb->csum = ipv6_csum_sub(skb->csum, sum);
	}
	return pskb_trim(skb, len);
}

namespace
{

/* Drops a packet whose header is bad. */
void header_error(net_namespace *net, ipv6_dev_state *idev, skbuff *skb, u32 reason)
{
	ipv6_count(net, idev, IP6STAT_INHDRERRORS);
	sk_skb_reason_drop(nullptr, skb, reason);
}

/* Whether a multicast packet not joined may still go up: an MLD message. */
bool is_mld_message(skbuff *skb, u8 nexthdr)
{
	if (nexthdr != NEXTHDR_ICMP || !pskb_may_pull(skb, 8))
		return false;
	u8 type = skb->data[0];
	return type == 130 || type == 131 || type == 132 || type == 143;
}

/*
 * The header checks: the packet back, trimmed to its length, its control
 * block filled; or none (counted and dropped).
 */
skbuff *ipv6_rx_validate(skbuff *skb, net_device *dev, net_namespace *net)
{
	if (skb->pkt_type == SKB_PKT_OTHERHOST) {
		netdev_core_stats_inc(dev, CORE_RX_OTHERHOST_DROPPED);
		sk_skb_reason_drop(nullptr, skb, DROP_OTHERHOST);
		return nullptr;
	}
	rcu_read_lock();
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	ipv6_count(net, idev, IP6STAT_INRECEIVES);
	ipv6_count(net, idev, IP6STAT_INOCTETS, skb->len);
	u32 reason = DROP_IP_INHDR;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb) {
		ipv6_count(net, idev, IP6STAT_INDISCARDS);
		rcu_read_unlock();
		return nullptr;
	}
	if (!idev || idev->config.disable_ipv6) {
		ipv6_count(net, idev, IP6STAT_INDISCARDS);
		sk_skb_reason_drop(nullptr, skb, idev ? DROP_IPV6DISABLED : DROP_NOT_SPECIFIED);
		rcu_read_unlock();
		return nullptr;
	}
	skb_reset_network_header(skb);
	memset(ipv6_cb(skb), 0, sizeof(ipv6_skb_cb));
	{
		dst *d = skb_dst(skb);
		ipv6_cb(skb)->iif =
		    d && !(d->flags & DST_METADATA) ? d->dev->ifindex : dev->ifindex;
	}
	if (!pskb_may_pull(skb, sizeof(ipv6_header)))
		goto hdr_error;
	{
		ipv6_header *h = ipv6_hdr(skb);
		if (ipv6_version(h) != 6) {
			reason = DROP_UNHANDLED_PROTO;
			goto hdr_error;
		}
		u32 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
		ipv6_count(net, idev,
			   ipv6_counter(IP6STAT_INNOECTPKTS + (ipv6_traffic_class(h) & 3)), segs);
		bool loop_dev = (dev->flags & IFF_LOOPBACK) != 0;
		bool l3_master = (dev->priv_flags & NETDEV_PRIV_L3MDEV_MASTER) != 0;
		if ((ipv6_addr_loopback(&h->saddr) || ipv6_addr_loopback(&h->daddr)) && !loop_dev &&
		    !l3_master)
			goto hdr_error;
		if (ipv6_addr_is_multicast(&h->daddr)) {
			u8 scope = ipv6_addr_mc_scope(&h->daddr);
			if (scope == 0 || (scope == IPV6_ADDR_SCOPE_NODELOCAL &&
					   skb->pkt_type != SKB_PKT_LOOPBACK && !loop_dev))
				goto hdr_error;
		} else if ((skb->pkt_type == SKB_PKT_BROADCAST ||
			    skb->pkt_type == SKB_PKT_MULTICAST) &&
			   idev->config.drop_unicast_in_l2_multicast) {
			reason = DROP_UNICAST_IN_L2_MULTICAST;
			goto hdr_error;
		}
		if (ipv6_addr_is_multicast(&h->saddr))
			goto hdr_error;
		/* A v4-mapped source would pose as an IPv4 peer (loopback even) towards
		 * dual-stack sockets. */
		if (ipv6_addr_v4mapped(&h->saddr))
			goto hdr_error;
		skb->transport_header = u16(skb->network_header + sizeof(ipv6_header));
		ipv6_cb(skb)->nhoff = __builtin_offsetof(ipv6_header, nexthdr);
		u32 len = be16_to_cpu(h->payload_len);
		bool jumbo_wanted = false;
		if (!len) {
			u32 gso = skb_shinfo(skb)->gso_type;
			if (skb_shinfo(skb)->gso_size &&
			    (gso & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) != 0)
				len = skb->len - sizeof(ipv6_header) - u32(skb_network_offset(skb));
			else if (h->nexthdr == NEXTHDR_HOP)
				jumbo_wanted = true;
		}
		if (!jumbo_wanted) {
			if (len + sizeof(ipv6_header) > skb->len) {
				ipv6_count(net, idev, IP6STAT_INTRUNCATEDPKTS);
				sk_skb_reason_drop(nullptr, skb, DROP_PKT_TOO_SMALL);
				rcu_read_unlock();
				return nullptr;
			}
			if (ipv6_trim_rcsum(skb, len + sizeof(ipv6_header)))
				goto hdr_error;
			h = ipv6_hdr(skb);
		}
		if (h->nexthdr == NEXTHDR_HOP && ipv6_hbh_receive(skb) < 0) {
			ipv6_count(net, idev, IP6STAT_INHDRERRORS);
			rcu_read_unlock();
			return nullptr;
		}
		/* A payload length of 0 stands only with a jumbo option giving the length. */
		if (jumbo_wanted && !(ipv6_cb(skb)->flags & IP6_CB_JUMBO))
			goto hdr_error;
	}
	rcu_read_unlock();
	skb_orphan(skb);
	return skb;
hdr_error:
	header_error(net, idev, skb, reason);
	rcu_read_unlock();
	return nullptr;
}

/* The packet's route, when it has none yet (it may stay without one when memory is short).
 * A segment of an established TCP connection or a datagram of a connected UDP socket finds
 * its socket, and the socket's receive route, first, while "ip_early_demux" and the
 * protocol's "tcp_early_demux" or "udp_early_demux" are on. */
void ipv6_rx_demux_route_or_none(skbuff *skb)
{
	dst *d = skb_dst(skb);
	if (d && !(d->flags & DST_METADATA))
		return;
	net_namespace *net = dev_net(skb->dev);
	if (!d && !skb->sk && ipv4_net(net)->ip_early_demux) {
		u8 next = ipv6_hdr(skb)->nexthdr;
		if (next == NEXTHDR_TCP && tcp_early_demux_enabled(net))
			tcp6_early_demux(skb);
		else if (next == NEXTHDR_UDP && udp_early_demux_enabled(net))
			udp6_early_demux(skb);
		if (skb_dst(skb))
			return;
	}
	skb_dst_drop(skb);
	ip6_route_input(skb);
}

/* The same: 0, or 1 when the packet was dropped for want of one. */
int ipv6_rx_demux_route(skbuff *skb)
{
	ipv6_rx_demux_route_or_none(skb);
	if (!skb_dst(skb)) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
		return 1;
	}
	return 0;
}

/* The operations of the least routes the weak routing input makes. */
constinit dst_operations ipv6_least_dst_ops = {.family = 10};

} // namespace

extern "C" {

ipv6_net_state *ipv6_net(const net_namespace *net)
{
	return static_cast<ipv6_net_state *>(net_generic(net, ipv6_net_id));
}

net_namespace *ipv6_skb_net(const skbuff *skb)
{
	dst *d = skb_dst(skb);
	return dev_net(d && d->dev ? d->dev : skb->dev);
}

void ipv6_rcsum_pull(skbuff *skb, const void *p, u32 len)
{
	if (skb->ip_summed == SKB_CSUM_COMPLETE)
		skb->csum = ipv6_csum_sub(
		    skb->csum, ipv6_block_sum(p, len, u32(static_cast<const u8 *>(p) - skb->data)));
}

int ipv6_upper_protocol_add(const inet6_upper_protocol *prot, u8 number)
{
	const inet6_upper_protocol *expected = nullptr;
	return __atomic_compare_exchange_n(&ipv6_upper_protocols[number], &expected, prot, false,
					   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)
		   ? 0
		   : -1;
}

int ipv6_upper_protocol_remove(const inet6_upper_protocol *prot, u8 number)
{
	const inet6_upper_protocol *expected = prot;
	bool ok = __atomic_compare_exchange_n(&ipv6_upper_protocols[number], &expected, nullptr,
					      false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
	synchronize_net();
	return ok ? 0 : -1;
}

/*
 * Routing's input, least form: a route that delivers here for the
 * loopback address on a loopback device, to multicast input for multicast
 * destinations, and discards the rest. Routing replaces it.
 */
__attribute__((weak)) void ip6_route_input(skbuff *skb)
{
	ipv6_header *h = ipv6_hdr(skb);
	dst *d = dst_allocate_entry(&ipv6_least_dst_ops, skb->dev, DST_OBSOLETE_NONE, DST_NOCOUNT);
	if (!d)
		return;
	if (ipv6_addr_is_multicast(&h->daddr))
		d->input = ipv6_multicast_input;
	else if (ipv6_addr_loopback(&h->daddr) && (skb->dev->flags & IFF_LOOPBACK))
		d->input = ipv6_local_input;
	skb_dst_set(skb, d);
}

void ipv6_deliver_upper(net_namespace *net, skbuff *skb, int nexthdr, bool have_final)
{
	ipv6_skb_cb *cb = ipv6_cb(skb);
	int ext_headers = (cb->flags & IP6_CB_HBH_DONE) ? 1 : 0;
	u32 reason = DROP_NOT_SPECIFIED;
	ipv6_dev_state *idev;
	for (;;) {
		idev = ipv6_dev_state_of(skb_dst(skb)->dev);
		if (!have_final) {
			int pull = int(skb->transport_header) - int(skb->data - skb->head);
			if (pull < 0 || !pskb_may_pull(skb, u32(pull)))
				goto discard;
			ipv6_rcsum_pull(skb, skb->data, u32(pull));
			(void)skb_pull(skb, u32(pull));
			nexthdr = skb_network_header(skb)[cb->nhoff];
		}
		for (;;) {
			bool raw = raw6_deliver(skb, u8(nexthdr));
			const inet6_upper_protocol *prot =
			    __atomic_load_n(&ipv6_upper_protocols[nexthdr], __ATOMIC_ACQUIRE);
			if (!prot) {
				if (raw) {
					ipv6_count(net, idev, IP6STAT_INDELIVERS);
					skb_free_now(skb);
				} else {
					ipv6_count(net, idev, IP6STAT_INUNKNOWNPROTOS);
					icmp6_send(skb, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR,
						   cb->nhoff, nullptr, cb);
					sk_skb_reason_drop(nullptr, skb, DROP_IP_NOPROTO);
				}
				return;
			}
			bool final = prot->flags & INET6_PROTO_FINAL;
			if (have_final && !final)
				goto discard;
			if (!have_final && final) {
				if (skb->ip_summed == SKB_CSUM_PARTIAL &&
				    skb->head + skb->csum_start < skb->data)
					skb->ip_summed = SKB_CSUM_NONE;
				ipv6_header *h = ipv6_hdr(skb);
				if (ipv6_addr_is_multicast(&h->daddr) &&
				    !ipv6_mc_dev_listens(skb->dev, &h->daddr, &h->saddr) &&
				    !is_mld_message(skb, u8(nexthdr))) {
					reason = DROP_IP_INADDRERRORS;
					goto discard;
				}
				have_final = true;
			}
			int ret = prot->handler(skb);
			if (ret < 0)
				return;
			if (ret == 0) {
				ipv6_count(net, idev, IP6STAT_INDELIVERS);
				return;
			}
			if (skb->data - skb->head > 32767) {
				reason = DROP_SKB_RX_HEADROOM;
				goto discard;
			}
			if (!final)
				break;
			nexthdr = ret & 0xff;
		}
		if (++ext_headers == 13) {
			reason = DROP_IPV6_TOO_MANY_EXTHDRS;
			goto discard;
		}
	}
discard:
	ipv6_count(net, idev, IP6STAT_INDISCARDS);
	sk_skb_reason_drop(nullptr, skb, reason);
}

int ipv6_local_input(skbuff *skb)
{
	rcu_read_lock();
	/* Data still in a sender's pages could change under a reader: copied here first. */
	if (skb_zerocopy_orphan(skb, GFP_ATOMIC)) {
		ipv6_count(ipv6_skb_net(skb), ipv6_dev_state_of(skb_dst(skb)->dev),
			   IP6STAT_INDISCARDS);
		sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
		rcu_read_unlock();
		return 0;
	}
	/* A delivery time set on the sending side means nothing here. */
	if (skb->tstamp_type != SKB_TSTAMP_REAL) {
		skb->tstamp = 0;
		skb->tstamp_type = SKB_TSTAMP_NONE;
	}
	ipv6_deliver_upper(ipv6_skb_net(skb), skb, 0, false);
	rcu_read_unlock();
	return 0;
}

int ipv6_multicast_input(skbuff *skb)
{
	ipv6_dev_state *idev = ipv6_skb_idev(skb);
	net_namespace *net = ipv6_skb_net(skb);
	ipv6_count(net, idev, IP6STAT_INMCASTPKTS);
	ipv6_count(net, idev, IP6STAT_INMCASTOCTETS, skb->len);
	if (ipv6_mc_dev_listens(skb->dev, &ipv6_hdr(skb)->daddr, nullptr))
		return ipv6_local_input(skb);
	sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
	return 0;
}

/*
 * A run of packets of one device and namespace: a packet without a route
 * takes the previous packet's when both go to the same destination (the
 * hint), else its own lookup; then each packet goes to its route's input.
 */
static void ipv6_rx_sublist(skbuff_queue *run)
{
	skbuff *hint = nullptr;
	for (skbuff *skb = run->next; skb != reinterpret_cast<skbuff *>(run); skb = skb->next) {
		if (hint && !skb_dst(skb) &&
		    ipv6_addr_equal(&ipv6_hdr(hint)->daddr, &ipv6_hdr(skb)->daddr)) {
			dst *d = skb_dst(hint);
			if (hint->dst_ref & SKB_DST_NOREF) {
				skb_dst_set_noref(skb, d);
			} else {
				dst_hold(d);
				skb_dst_set(skb, d);
			}
		} else {
			ipv6_rx_demux_route_or_none(skb);
		}
		hint = skb_dst(skb) && !(ipv6_cb(skb)->flags & IP6_CB_MULTIPATH) ? skb : nullptr;
	}
	while (skbuff *skb = skb_dequeue(run)) {
		if (!skb_dst(skb)) {
			sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
			continue;
		}
		(void)skb_dst(skb)->input(skb);
	}
}

void ipv6_receive_list(skbuff_queue *list, packet_type_handler *, net_device *)
{
	skbuff_queue run;
	skb_queue_init(&run);
	net_device *run_dev = nullptr;
	while (skbuff *skb = skb_dequeue(list)) {
		net_device *dev = skb->dev;
		skb = ipv6_rx_validate(skb, dev, dev_net(dev));
		if (!skb)
			continue;
		if (run_dev && (run_dev != dev || dev_net(run_dev) != dev_net(dev)))
			ipv6_rx_sublist(&run);
		run_dev = dev;
		skb_queue_tail(&run, skb);
	}
	ipv6_rx_sublist(&run);
}

int ipv6_receive(skbuff *skb, net_device *dev, packet_type_handler *, net_device *)
{
	net_namespace *net = dev_net(dev);
	skb = ipv6_rx_validate(skb, dev, net);
	if (!skb)
		return 1;
	if (ipv6_rx_demux_route(skb))
		return 1;
	(void)skb_dst(skb)->input(skb);
	return 0;
}

} // extern "C"

namespace
{

int ipv6_net_init(net_namespace *net)
{
	ipv6_net_state *s = ipv6_net(net);
	s->max_dst_opts_number = 8;
	s->max_hbh_opts_number = 8;
	s->max_dst_opts_length = 0x7fffffff;
	s->max_hbh_length = 0x7fffffff;
	return 0;
}

constinit pernet_ops ipv6_net_ops = {
    .list = {},
    .init = ipv6_net_init,
    .pre_exit = nullptr,
    .exit = nullptr,
    .id = &ipv6_net_id,
    .size = sizeof(ipv6_net_state),
};

} // namespace

extern "C" {

int ipv6_net_state_start(void)
{
	if (ipv6_net_ready)
		return 0;
	TRY(register_pernet_subsys(&ipv6_net_ops));
	ipv6_net_ready = true;
	return 0;
}

void ipv6_net_state_stop(void)
{
	if (ipv6_net_ready)
		unregister_pernet_subsys(&ipv6_net_ops);
	ipv6_net_ready = false;
}

int ipv6_receive_start(void)
{
	ipv6_packet_type.type = cpu_to_be16(ETH_P_IPV6);
	ipv6_packet_type.func = ipv6_receive;
	dev_add_pack(&ipv6_packet_type);
	return 0;
}

void ipv6_receive_stop(void)
{
	dev_remove_pack(&ipv6_packet_type);
}

} // extern "C"
