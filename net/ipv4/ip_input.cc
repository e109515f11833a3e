/*
 * The IPv4 receive path: the 256-slot table of upper protocols, header
 * validation with its counters, the choice between local delivery,
 * forwarding (on devices with forwarding on) and the drop, the
 * options of a received header, and local delivery, raw sockets first.
 * Fragments for this host are reassembled before delivery.
 */
#include <norva/errno.h>
#include <norva/inetdevice.h>
#include <norva/kernel.h>
#include <norva/string.h>
#include <norva/net_namespace.h>
#include <norva/printk.h>
#include <norva/netdevice.h>
#include <norva/rcupdate.h>

#include <asm/checksum.h>

#include "ipv4_internal.h"

namespace
{

// Takes received IPv4 packets from the device layer to the upper protocols. ip_receive handles one
// packet and ip_list_receive a list; both validate the header, find a route, and leave the rest to
// the route's input handler. ip_deliver_local completes fragments, strips the header and offers
// the packet to raw sockets and then to the handler in this table. Validation clears the packet's
// control block, which routing then fills with flags and options, so the order is fixed. The table
// is changed by compare-and-exchange and read under RCU.
constinit const inet_upper_protocol *inet_upper_protocols[256];

constinit packet_type_handler ipv4_packet_type = {};

/* The header is bad: counted and dropped. */
int header_error(net_namespace *net, skbuff *skb, u32 reason)
{
	ip_count(net, IPSTAT_INHDRERRORS);
	sk_skb_reason_drop(nullptr, skb, reason);
	return 1;
}

/* Validation: the packet trimmed to its total length, or none (counted and dropped). Inlined
 * into both receive calls. */
__always_inline skbuff *ip_receive_validate(skbuff *skb, net_namespace *net)
{
	// Frames meant for another host leave before the IPv4 counters are touched.
	if (skb->pkt_type == SKB_PKT_OTHERHOST) {
		netdev_core_stats_inc(skb->dev, CORE_RX_OTHERHOST_DROPPED);
		sk_skb_reason_drop(nullptr, skb, DROP_OTHERHOST);
		return nullptr;
	}
	ip_count_with_octets(net, IPSTAT_INRECEIVES, IPSTAT_INOCTETS, skb->len);
	// The header and control block are written later, so a shared packet is replaced by a private
	// one. On failure the original is already gone and only the count remains.
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb) {
		ip_count(net, IPSTAT_INDISCARDS);
		return nullptr;
	}
	skb_reset_network_header(skb);
	if (!pskb_may_pull(skb, sizeof(ipv4_header))) {
		header_error(net, skb, DROP_IP_INHDR);
		return nullptr;
	}
	ipv4_header *h = ip_hdr(skb);
	u32 ihl = ipv4_header_len(h);
	// The first byte 0x45 means version 4 and 5 words, hence 20 bytes; fewer than 5 words cannot
	// hold the fixed header.
	if (ihl < 20 || (h->version_ihl >> 4) != 4) {
		header_error(net, skb, DROP_IP_INHDR);
		return nullptr;
	}
	// Relies on four counters lying next to each other in the order of the ECN codes: code 3
	// counts in IPSTAT_INNOECTPKTS + 3.
	ip_count(net, ip_counter(IPSTAT_INNOECTPKTS + (h->tos & 3)));
	if (!pskb_may_pull(skb, ihl)) {
		header_error(net, skb, DROP_IP_INHDR);
		return nullptr;
	}
	// The pull may have moved the header, so the old pointer is stale.
	h = ip_hdr(skb);
	// The sum includes the check field itself, which makes the result 0 for an intact header.
	if (ip_header_checksum(h, ihl / 4)) {
		ip_count(net, IPSTAT_INCSUMERRORS);
		header_error(net, skb, DROP_IP_CSUM);
		return nullptr;
	}
	u32 len = be16_to_cpu(h->tot_len);
	if (skb->len < len) {
		ip_count(net, IPSTAT_INTRUNCATEDPKTS);
		sk_skb_reason_drop(nullptr, skb, DROP_PKT_TOO_SMALL);
		return nullptr;
	}
	if (len < ihl) {
		header_error(net, skb, DROP_IP_INHDR);
		return nullptr;
	}
	// Cuts off link-layer padding: an Ethernet payload of 46 bytes holding a 40-byte packet loses
	// 6.
	if (pskb_trim(skb, len)) {
		ip_count(net, IPSTAT_INDISCARDS);
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return nullptr;
	}
	if (skb->ip_summed == SKB_CSUM_COMPLETE)
		skb->ip_summed = SKB_CSUM_NONE;
	skb->transport_header = u16(skb->network_header + ihl);
	// Later steps only OR flags into the control block, so leftovers of the layer below would be
	// taken for theirs.
	__builtin_memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));
	ipv4_cb(skb)->iif = skb->skb_iif ? skb->skb_iif : skb->dev->ifindex;
	/* A packet orphaned already (as lo's are) needs no call. */
	if (!skb_sk_is_prefetched(skb) && (skb->destructor || skb->sk))
		skb_orphan(skb);
	return skb;
}

bool conf_on(net_namespace *net, const ipv4_dev_state *st, int index)
{
	// A setting counts as on if either the device or the namespace-wide state has it. Indexes
	// start at 1, hence the - 1 into the array; st may be null.
	return (st && ipv4_conf_get(st, index)) || devinet_conf_all(net)->data[index - 1];
}

int route_drop(net_namespace *net, skbuff *skb, u32 reason)
{
	if (reason == DROP_IP_RPFILTER)
		atomic_inc(&ipv4_net(net)->rp_filter_drops);
	sk_skb_reason_drop(nullptr, skb, reason);
	return 1;
}

/* Early demultiplexing of a packet not yet routed: 0, or the drop reason. */
u32 ip_early_demux(net_namespace *net, skbuff *skb)
{
	const ipv4_header *h = ip_hdr(skb);
	// Skipped for packets that already have a route or socket, and for fragments, since only the
	// first fragment carries the ports a socket lookup needs.
	if (!ipv4_net(net)->ip_early_demux || skb_dst(skb) || skb->sk ||
	    (h->frag_off & cpu_to_be16(IPV4_MF | IPV4_OFFSET)) != be16{})
		return DROP_NONE;
	if (h->protocol == IPPROTO_TCP && tcp_early_demux_enabled(net))
		return tcp4_early_demux(skb);
	if (h->protocol == IPPROTO_UDP && udp_early_demux_enabled(net))
		return udp4_early_demux(skb);
	return DROP_NONE;
}

/* The route of a received packet and its options: 0, or 1 when it was dropped. Inlined into
 * both receive calls. */
__always_inline int ip_receive_route(net_namespace *net, skbuff *skb, net_device *dev,
				     const skbuff *hint)
{
	ipv4_header *h = ip_hdr(skb);
	ipv4_dev_state *st = devinet_state_of(dev);
	// The previous route is reused only for the same destination and TOS; another packet takes the
	// full path below.
	if (hint && !skb_dst(skb) && ip_hdr(hint)->daddr == h->daddr &&
	    ip_hdr(hint)->tos == h->tos) {
		u32 reason =
		    ipv4_input_route_with_hint(skb, h->daddr, h->saddr, h->tos & 0xfc, dev, hint);
		if (reason)
			return route_drop(net, skb, reason);
	} else {
		u32 reason = ip_early_demux(net, skb);
		if (reason)
			return route_drop(net, skb, reason);
		// Early demultiplexing may have moved the header or attached a route.
		h = ip_hdr(skb);
		dst *d = skb_dst(skb);
		// A metadata dst describes a tunnel and is no route, so such a packet is still looked up.
		// The mask 0xfc hides the two ECN bits from routing.
		if (!d || (d->flags & DST_METADATA)) {
			reason = ipv4_input_route(skb, h->daddr, h->saddr, h->tos & 0xfc, dev);
			if (reason)
				return route_drop(net, skb, reason);
		} else if (conf_on(net, st, IPV4_CONF_NOPOLICY)) {
			// A packet that came with its route does not pass through ipv4_input_route, so the
			// mark is set here.
			ipv4_cb(skb)->flags |= IPV4_CB_NOPOLICY;
		}
	}
	if (ipv4_header_len(h) > 20) {
		// Option processing may write into the header, which a clone shares with other packets; it
		// gets its own copy first.
		if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
			ip_count(net, IPSTAT_INDISCARDS);
			return route_drop(net, skb, DROP_NOMEM);
		}
		h = ip_hdr(skb);
		ipv4_options *opt = &ipv4_cb(skb)->opt;
		// A first byte of 0x46 means a 24-byte header and so 4 bytes of options.
		opt->optlen = u8(ipv4_header_len(h) - 20);
		if (ip_options_check(net, opt, skb))
			return header_error(net, skb, DROP_IP_INHDR);
		if (opt->srr) {
			/* Source routes are followed only where the device and all devices accept
			 * them. */
			if (st &&
			    !(ipv4_conf_get(st, IPV4_CONF_ACCEPT_SOURCE_ROUTE) &&
			      devinet_conf_all(net)->data[IPV4_CONF_ACCEPT_SOURCE_ROUTE - 1])) {
				if (conf_on(net, st, IPV4_CONF_LOG_MARTIANS) && net_ratelimit())
					_printk(KERN_INFO
						"IPv4: source route option %pI4 -> %pI4\n",
						&h->saddr, &h->daddr);
				return route_drop(net, skb, DROP_NOT_SPECIFIED);
			}
			if (ip_options_source_route_input(skb, dev))
				return route_drop(net, skb, DROP_NOT_SPECIFIED);
			h = ip_hdr(skb);
		}
	}
	// Read only after the options, because a source route can give the packet another route.
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	if (rt->type == RTN_MULTICAST) {
		ip_count(net, IPSTAT_INMCASTPKTS);
		ip_count(net, IPSTAT_INMCASTOCTETS, skb->len);
		ipv4_cb(skb)->flags |= IPV4_CB_MULTICAST;
	} else if (rt->type == RTN_BROADCAST) {
		ip_count(net, IPSTAT_INBCASTPKTS);
		ip_count(net, IPSTAT_INBCASTOCTETS, skb->len);
		ipv4_cb(skb)->flags |= IPV4_CB_BROADCAST;
	} else if ((skb->pkt_type == SKB_PKT_BROADCAST || skb->pkt_type == SKB_PKT_MULTICAST) &&
		   conf_on(net, st, IPV4_CONF_DROP_UNICAST_IN_L2_MULTICAST)) {
		// The link layer sent this as broadcast or multicast although its route is neither; the
		// setting refuses such packets.
		return route_drop(net, skb, DROP_UNICAST_IN_L2_MULTICAST);
	}
	return 0;
}

/* The packets of one batch, routed: each to its route's input handler, in order. */
void ip_list_deliver_batch(list_head *batch)
{
	while (!list_empty(batch)) {
		// Taken off the list before the call, because the handler takes over the packet.
		skbuff *skb = skb_list_take_first(batch);
		(void)dst_input(skb);
	}
}

/* One device's packets: routed with the previous packet's route as the hint while they share
 * the destination and TOS. */
void ip_list_receive_route(net_namespace *net, list_head *head, net_device *dev)
{
	list_head batch = LIST_HEAD_INIT(batch);
	dst *batch_route = nullptr;
	const skbuff *hint = nullptr;
	// Neighbouring packets with the same route form a batch, delivered when the route changes:
	// routes A, A, B, A give the batches AA, B and A, which keeps the order of arrival.
	while (!list_empty(head)) {
		skbuff *skb = skb_list_take_first(head);
		if (ip_receive_route(net, skb, dev, hint))
			continue;
		dst *d = skb_dst(skb);
		if (d != batch_route) {
			ip_list_deliver_batch(&batch);
			batch_route = d;
			const ipv4_header *h = ip_hdr(skb);
			u32 daddr = be32_to_cpu(h->daddr);
			hint = !daddr || daddr == 0xffffffffu ? nullptr : skb;
		}
		skb_list_add_tail(&batch, skb);
	}
	ip_list_deliver_batch(&batch);
}

/* The upper protocol's handler (raw sockets first); inlined into local delivery. */
__always_inline void deliver_protocol(net_namespace *net, skbuff *skb, u8 protocol)
{
	for (;;) {
		// Raw sockets come first because the handler below consumes the packet.
		bool raw = raw_deliver(net, skb, ip_hdr(skb), protocol);
		const inet_upper_protocol *ipprot =
		    __atomic_load_n(&inet_upper_protocols[protocol], __ATOMIC_ACQUIRE);
		if (ipprot) {
			int ret = ipprot->handler(skb);
			if (ret < 0) {
				// A negative result names the next protocol to try: -17 sends the packet round
				// again as protocol 17, raw sockets included.
				protocol = u8(-ret);
				continue;
			}
			ip_count(net, IPSTAT_INDELIVERS);
			return;
		}
		if (!raw) {
			ip_count(net, IPSTAT_INUNKNOWNPROTOS);
			// Must precede the drop, as the message quotes the packet.
			icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, be32{});
			sk_skb_reason_drop(nullptr, skb, DROP_IP_NOPROTO);
		} else {
			ip_count(net, IPSTAT_INDELIVERS);
			skb_free_now(skb);
		}
		return;
	}
}

} // namespace

extern "C" {

// Takes no RCU lock itself: the caller must be in a read section, or the handler could be removed
// while it runs.
void ip_deliver_protocol(net_namespace *net, skbuff *skb, u8 protocol)
{
	deliver_protocol(net, skb, protocol);
}

int inet_add_protocol(const inet_upper_protocol *prot, u8 protocol)
{
	const inet_upper_protocol *expected = nullptr;
	// Succeeds only on an empty slot; a second registration gets -1, even with the same record.
	return __atomic_compare_exchange_n(&inet_upper_protocols[protocol], &expected, prot, false,
					   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)
		   ? 0
		   : -1;
}

int inet_del_protocol(const inet_upper_protocol *prot, u8 protocol)
{
	const inet_upper_protocol *expected = prot;
	// Clears the slot only if it still holds prot, so one owner cannot remove another's handler.
	bool ok = __atomic_compare_exchange_n(&inet_upper_protocols[protocol], &expected, nullptr,
					      false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
	// Waits for receivers that may have loaded the pointer already; after the return they no
	// longer use the record.
	synchronize_net();
	return ok ? 0 : -1;
}

// The result stays valid only within the caller's RCU read section.
const inet_upper_protocol *inet_upper_protocol_of(u8 protocol)
{
	return __atomic_load_n(&inet_upper_protocols[protocol], __ATOMIC_ACQUIRE);
}

// ihl counts 32-bit words, not bytes, so callers pass the header length divided by 4.
u16 ip_header_checksum(const void *header, u32 ihl)
{
	/* Whole big-endian words: their one's-complement sum folds to that of the 16-bit
	 * halves. Every packet's header goes through here twice on lo, so no general loop. */
	const u8 *p = static_cast<const u8 *>(header);
	auto word = [p](u32 i) {
		be32 w;
		__builtin_memcpy(&w, p + 4 * i, sizeof(w));
		return u64(be32_to_cpu(w));
	};
	u64 sum;
	if (ihl == 5) {
		/* The header without options, unrolled. */
		sum = word(0) + word(1) + word(2) + word(3) + word(4);
	} else {
		sum = 0;
		for (u32 i = 0; i < ihl; i++)
			sum += word(i);
	}
	u32 s = u32(sum) + u32(sum >> 32);
	// The addition wrapped, and in one's-complement arithmetic the carry is added back: a sum of
	// 0x1ffffffff gives 0, then 1.
	if (s < u32(sum))
		s++;
	// Two folds are needed: 0xffffffff becomes 0x1fffe after the first and 0xffff after the
	// second.
	s = (s & 0xffff) + (s >> 16);
	s = (s & 0xffff) + (s >> 16);
	return u16(~s);
}

be16 ip_compute_csum(const void *data, u32 len)
{
	return cpu_to_be16(u16(~csum_fold_partial(__csum_partial(data, int(len), 0))));
}

void ip_send_check(ipv4_header *h)
{
	// The sum covers the check field, so it has to be zero while the new value is computed.
	h->check = be16{};
	h->check = cpu_to_be16(ip_header_checksum(h, ipv4_header_len(h) / 4));
}

// Returns 1 when the packet was consumed and 0 when no socket on the chain matched, in which case
// the caller still owns it.
int ip_deliver_router_alert(skbuff *skb)
{
	const ipv4_header *h = ip_hdr(skb);
	// Copied out, because reassembly inside the loop may replace the header.
	u8 protocol = h->protocol;
	bool fragment = (h->frag_off & cpu_to_be16(IPV4_MF | IPV4_OFFSET)) != be16{};
	net_device *dev = skb->dev;
	net_namespace *net = dev_net(dev);
	sock *last = nullptr;
	rcu_read_lock();
	for (ip_router_alert_link *ra = __atomic_load_n(&ipv4_net(net)->ra_chain, __ATOMIC_ACQUIRE);
	     ra; ra = __atomic_load_n(&ra->next, __ATOMIC_ACQUIRE)) {
		sock *sk = __atomic_load_n(&ra->sk, __ATOMIC_RELAXED);
		if (!sk || sk->num != protocol ||
		    (sk->bound_dev_if && sk->bound_dev_if != dev->ifindex) || sock_net(sk) != net)
			continue;
		if (fragment) {
			/* The chain's sockets see whole datagrams. */
			if (ip_reasm_fragment(net, skb, IP_DEFRAG_CALL_RA_CHAIN)) {
				rcu_read_unlock();
				return 1;
			}
			fragment = false;
		}
		if (last)
			if (skbuff *c = skb_clone(skb, GFP_ATOMIC))
				(void)raw_deliver_one(last, c);
		// Delivery runs one socket behind, so that the final match gets the packet itself: three
		// matches cost two clones. A failed clone only makes that one socket miss the packet.
		last = sk;
	}
	if (last) {
		(void)raw_deliver_one(last, skb);
		rcu_read_unlock();
		return 1;
	}
	rcu_read_unlock();
	return 0;
}

int ip_deliver_local(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	ipv4_header *h = ip_hdr(skb);
	// DF is not part of the mask: a packet with DF alone is whole.
	if ((h->frag_off & cpu_to_be16(IPV4_MF | IPV4_OFFSET)) != be16{}) {
		if (ip_reasm_fragment(net, skb, IP_DEFRAG_LOCAL_DELIVER))
			return 0;
		h = ip_hdr(skb);
	}
	skb->tstamp_type = SKB_TSTAMP_NONE;
	(void)skb_pull(skb, ipv4_header_len(h));
	rcu_read_lock();
	// The pull moved only the start of the data; h still points to the header in front of it.
	deliver_protocol(net, skb, h->protocol);
	rcu_read_unlock();
	return 0;
}

// Returns 1 if the packet was dropped on the way, otherwise the result of the route's input
// handler.
int ip_receive(skbuff *skb, net_device *dev, packet_type_handler *, net_device *)
{
	net_namespace *net = dev_net(dev);
	skb = ip_receive_validate(skb, net);
	if (!skb)
		return 1;
	if (ip_receive_route(net, skb, dev, nullptr))
		return 1;
	return dst_input(skb);
}

void ip_list_receive(list_head *list, packet_type_handler *, net_device *)
{
	list_head sub = LIST_HEAD_INIT(sub);
	net_device *cur_dev = nullptr;
	while (!list_empty(list)) {
		skbuff *skb = skb_list_take_first(list);
		// Read before validation, which may free the packet or replace it.
		net_device *dev = skb->dev;
		skb = ip_receive_validate(skb, dev_net(dev));
		if (!skb)
			continue;
		// Packets are gathered while the device stays the same. For devices A, A, B the two of A
		// are routed when B turns up, and B's after the loop.
		if (cur_dev && dev != cur_dev)
			ip_list_receive_route(dev_net(cur_dev), &sub, cur_dev);
		cur_dev = dev;
		skb_list_add_tail(&sub, skb);
	}
	if (cur_dev)
		ip_list_receive_route(dev_net(cur_dev), &sub, cur_dev);
}

void ipv4_receive_start(void)
{
	ipv4_packet_type.type = cpu_to_be16(ETH_P_IP);
	ipv4_packet_type.func = ip_receive;
	ipv4_packet_type.list_func = ip_list_receive;
	// Comes last: packets may arrive as soon as the record is registered, so its fields must be
	// filled in by then.
	dev_add_pack(&ipv4_packet_type);
}

} // extern "C"
