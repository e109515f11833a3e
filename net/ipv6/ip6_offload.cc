/*
 * The IPv6 layer of software segmentation and receive coalescing: the
 * table of upper-protocol offload records by next header (`ipv6_offloads`),
 * the records that mark the hop-by-hop, routing and destination-options
 * headers as skippable, the packet offload of ether type 0x86DD (the IPv6
 * header consumed, skippable headers walked, the final header's record
 * run, every segment's payload length fixed; a coalesced packet compared
 * with the held ones by version, flow label, addresses and next header,
 * and its payload length fixed when complete), the segmentation records of
 * TCP and UDP over IPv6 (the cuts shared with IPv4), and the hooks of the three
 * tunnel encapsulations (IPv6 in IPv4, IPv6 in IPv6, IPv4 in IPv6), which
 * no device of this console uses yet.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gro.h>
#include <norva/init.h>
#include <norva/ipv6.h>
#include <norva/kernel.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/string.h>

#include <asm/checksum.h>

#include "../ipv4/tcp_internal.h"
#include "../ipv4/udp_internal.h"
#include "ipv6_sock.h"

namespace
{

constinit const ipproto_offload *ipv6_offloads[256];

/* How deep segmentation of nested IPv6 headers may go; aggregation's receive calls; how many
 * skippable headers coalescing walks (a counter of 13, decremented before each). */
constexpr u8 GSO_MAX_NESTING = 5, GRO_MAX_RECURSION = 15, GRO_EXTENSION_BUDGET = 13;
/* The aggregation mark of a packet completed as a tunnel packet. */
constexpr u8 GRO_ENCAPSULATED = 2;

const ipproto_offload *offload_of(u8 nexthdr)
{
	return __atomic_load_n(&ipv6_offloads[nexthdr], __ATOMIC_ACQUIRE);
}

bool skippable(u8 nexthdr)
{
	const ipproto_offload *o = offload_of(nexthdr);
	return o && (o->flags & INET6_OFFLOAD_EXTENSION);
}

/* The length of the extension header at p (its second byte in 8-byte units, plus one). */
u32 extension_len(const u8 *p)
{
	return (u32(p[1]) + 1) * 8;
}

constexpr ipproto_offload routing_offload = {nullptr, nullptr, nullptr, INET6_OFFLOAD_EXTENSION};
constexpr ipproto_offload dstopts_offload = {nullptr, nullptr, nullptr, INET6_OFFLOAD_EXTENSION};
constexpr ipproto_offload hopopts_offload = {nullptr, nullptr, nullptr, INET6_OFFLOAD_EXTENSION};

} // namespace

extern "C" {

int ipv6_offload_add(const ipproto_offload *prot, u8 nexthdr)
{
	return ipproto_offload_claim(&ipv6_offloads[nexthdr], prot);
}

int ipv6_offload_remove(const ipproto_offload *prot, u8 nexthdr)
{
	return ipproto_offload_release(&ipv6_offloads[nexthdr], prot);
}

skbuff *ipv6_offload_segment(skbuff *skb, netdev_features features)
{
	gso_control_block *cb = gso_control(skb);
	skb_reset_network_header(skb);
	u32 nhoff = skb_mac_header_was_set(skb) ? u32(skb->network_header - skb->mac_header) : 0;
	if (++cb->nesting > GSO_MAX_NESTING)
		return error_ptr<skbuff>(-EINVAL);
	if (!pskb_may_pull(skb, sizeof(ipv6_header)))
		return error_ptr<skbuff>(-EINVAL);
	cb->encap_level = u16(cb->encap_level + sizeof(ipv6_header));
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;
	(void)skb_pull(skb, sizeof(ipv6_header));
	/* Skippable headers, without a count limit; one that cannot be read ends the walk. */
	while (skippable(nexthdr)) {
		if (!pskb_may_pull(skb, 8))
			break;
		u32 len = extension_len(skb->data);
		if (!pskb_may_pull(skb, len))
			break;
		nexthdr = skb->data[0];
		(void)skb_pull(skb, len);
	}
	const ipproto_offload *ops = offload_of(nexthdr);
	u32 thoff = u32(skb->data - skb->head);
	if (!ops || !ops->gso_segment || thoff > 0xfffe)
		return error_ptr<skbuff>(-EPROTONOSUPPORT);
	skb->transport_header = u16(thoff);
	skbuff *segs = ops->gso_segment(skb, features);
	if (!segs) {
		skb->network_header =
		    u16((skb_mac_header_was_set(skb) ? skb->mac_header : 0) + nhoff);
		return nullptr;
	}
	if (is_error_ptr(segs))
		return segs;
	bool partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
	for (skbuff *s = segs; s; s = s->next) {
		u8 *start = skb_mac_header_was_set(s) ? s->head + s->mac_header : s->data;
		auto *h = reinterpret_cast<ipv6_header *>(start + nhoff);
		u32 payload;
		if (partial && skb_shinfo(s)->gso_size)
			payload =
			    skb_shinfo(s)->gso_size + gso_control(s)->data_offset +
			    u32(s->head + s->transport_header - reinterpret_cast<u8 *>(h + 1));
		else
			payload = s->len - nhoff - u32(sizeof(ipv6_header));
		h->payload_len = cpu_to_be16(u16(payload));
		s->network_header = u16(reinterpret_cast<u8 *>(h) - s->head);
		s->mac_len = u16(nhoff);
	}
	return segs;
}

skbuff *ipv6_coalesce_receive(list_head *head, skbuff *skb)
{
	gro_control_block *cb = gro_control(skb);
	u32 off = cb->data_offset;
	const auto *h = static_cast<const ipv6_header *>(gro_header_pull(skb, sizeof(ipv6_header)));
	if (!h)
		return nullptr;
	cb->network_offsets[cb->encap_mark ? 1 : 0] = u16(off);
	u16 flush = u16(
	    1 + ((skb->len - (off + sizeof(ipv6_header))) != be16_to_cpu(h->payload_len) ? 1 : 0));
	u8 nexthdr = h->nexthdr;
	u32 at = off + sizeof(ipv6_header);
	const ipproto_offload *ops = offload_of(nexthdr);
	if (!ops || !ops->gro_receive) {
		/* Skippable headers, at most twelve. */
		int budget = GRO_EXTENSION_BUDGET;
		while (skippable(nexthdr) && --budget > 0) {
			if (!pskb_may_pull(skb, at + 2))
				break;
			u32 len = extension_len(skb->data + at);
			if (!pskb_may_pull(skb, at + len))
				break;
			nexthdr = skb->data[at];
			at += len;
		}
		ops = offload_of(nexthdr);
		if (!ops || !ops->gro_receive) {
			cb->flush = flush;
			return nullptr;
		}
	}
	h = reinterpret_cast<const ipv6_header *>(skb->data + off);
	cb->proto = nexthdr;
	cb->data_offset = u16(at);
	skb->transport_header = u16(skb->data - skb->head + at);
	flush--;
	u32 nlen = at - off;
	for (list_head *p = head->next; p != head; p = p->next) {
		auto *held = reinterpret_cast<skbuff *>(p);
		gro_control_block *hc = gro_control(held);
		if (!hc->same_flow)
			continue;
		const auto *hh = reinterpret_cast<const ipv6_header *>(held->data + off);
		/* Version and flow label; the traffic class is the upper protocol's to compare. */
		u32 first = be32_to_cpu(hh->vtc_flow) ^ be32_to_cpu(h->vtc_flow);
		bool differs = (first & 0xF00FFFFFu) || !ipv6_addr_equal(&hh->saddr, &h->saddr) ||
			       !ipv6_addr_equal(&hh->daddr, &h->daddr) || hh->nexthdr != h->nexthdr;
		if (!differs && nlen > sizeof(ipv6_header))
			differs =
			    held->len < off + nlen || memcmp(reinterpret_cast<const u8 *>(hh + 1),
							     reinterpret_cast<const u8 *>(h + 1),
							     nlen - sizeof(ipv6_header)) != 0;
		if (differs)
			hc->same_flow = 0;
	}
	cb->flush = u16(cb->flush | flush);
	if (++cb->recursion >= GRO_MAX_RECURSION) {
		cb->flush = 1;
		return nullptr;
	}
	return ops->gro_receive(head, skb);
}

int ipv6_coalesce_complete(skbuff *skb, int nhoff)
{
	auto *h = reinterpret_cast<ipv6_header *>(skb->data + nhoff);
	u32 payload = skb->len - u32(nhoff) - u32(sizeof(ipv6_header));
	h->payload_len = cpu_to_be16(u16(payload > 65535 ? 0 : payload));
	u8 nexthdr = h->nexthdr;
	u32 at = u32(nhoff) + sizeof(ipv6_header);
	while (skippable(nexthdr) && at + 2 <= skb->len) {
		u32 len = extension_len(skb->data + at);
		if (at + len > skb->len)
			break;
		nexthdr = skb->data[at];
		at += len;
	}
	const ipproto_offload *ops = offload_of(nexthdr);
	if (!ops || !ops->gro_complete) {
		WARN_ON_ONCE(true);
		return -ENOSYS;
	}
	return ops->gro_complete(skb, int(at));
}

/* TCP over IPv6: the shared TCP cut, once the checksum is partial over the IPv6
 * pseudo-header. skb->data is at the TCP header. */
skbuff *tcp6_offload_segment(skbuff *skb, netdev_features features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6) || !pskb_may_pull(skb, sizeof(tcp_header)))
		return error_ptr<skbuff>(-EINVAL);
	if (skb->ip_summed != SKB_CSUM_PARTIAL) {
		const ipv6_header *h = ipv6_hdr(skb);
		auto *th = reinterpret_cast<tcp_header *>(skb->data);
		th->check = cpu_to_be16(
		    u16(~csum_ipv6_magic(&h->saddr, &h->daddr, skb->len, IPPROTO_TCP, 0)));
		skb->ip_summed = SKB_CSUM_PARTIAL;
		skb->csum_start = u16(skb->data - skb->head);
		skb->csum_offset = __builtin_offsetof(tcp_header, check);
	}
	return tcp_offload_segment(skb, features);
}

/* UDP over IPv6: a train of one segment size is cut by the shared UDP cut, which fixes each
 * datagram's payload length and checksum over the IPv6 pseudo-header. */
skbuff *udp6_gso_segment(skbuff *skb, netdev_features)
{
	u32 type = skb_shinfo(skb)->gso_type;
	if (!(type & (SKB_GSO_UDP_L4 | SKB_GSO_UDP)) || !pskb_may_pull(skb, sizeof(udp_header)))
		return error_ptr<skbuff>(-EINVAL);
	if (!(type & SKB_GSO_UDP_L4)) {
		/* Legacy fragmentation offload: cut into IPv6 fragments here. */
		if (skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, skb->data_len))
			return error_ptr<skbuff>(-ENOMEM);
		return udp6_fragment_offload(skb);
	}
	if (skb_shinfo(skb)->gso_size >= skb->len - sizeof(udp_header))
		return nullptr; /* one segment: nothing to cut */
	if (skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, skb->data_len))
		return error_ptr<skbuff>(-ENOMEM);
	return udp_gso_segment_core(skb, skb_mac_header_was_set(skb));
}

/* The tunnels. */
skbuff *ip6_in_ip6_segment(skbuff *skb, netdev_features features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6))
		return error_ptr<skbuff>(-EINVAL);
	return ipv6_offload_segment(skb, features);
}

skbuff *ip6_in_ip4_segment(skbuff *skb, netdev_features features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP4))
		return error_ptr<skbuff>(-EINVAL);
	return ipv6_offload_segment(skb, features);
}

skbuff *ip4_in_ip6_segment(skbuff *skb, netdev_features features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6))
		return error_ptr<skbuff>(-EINVAL);
	return ipv4_gso_segment(skb, features);
}

/* An inner IPv6 header: one level of tunnel only. */
skbuff *ip6_tunnel_coalesce_receive(list_head *head, skbuff *skb)
{
	gro_control_block *cb = gro_control(skb);
	if (cb->encap_mark) {
		cb->flush = 1;
		return nullptr;
	}
	cb->encap_mark = 1;
	return ipv6_coalesce_receive(head, skb);
}

skbuff *ip4_in_ip6_coalesce_receive(list_head *head, skbuff *skb)
{
	gro_control_block *cb = gro_control(skb);
	if (cb->encap_mark) {
		cb->flush = 1;
		return nullptr;
	}
	cb->encap_mark = 1;
	return ipv4_gro_receive(head, skb);
}

int ip6_in_ip6_coalesce_complete(skbuff *skb, int nhoff)
{
	gro_control(skb)->encap_mark |= GRO_ENCAPSULATED;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
	return ipv6_coalesce_complete(skb, nhoff);
}

int ip6_in_ip4_coalesce_complete(skbuff *skb, int nhoff)
{
	gro_control(skb)->encap_mark |= GRO_ENCAPSULATED;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
	return ipv6_coalesce_complete(skb, nhoff);
}

int ip4_in_ip6_coalesce_complete(skbuff *skb, int nhoff)
{
	gro_control(skb)->encap_mark |= GRO_ENCAPSULATED;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
	return ipv4_gro_complete(skb, nhoff);
}

} // extern "C"

namespace
{

constinit packet_offload ipv6_packet_offload = {};
constexpr ipproto_offload tcp6_offload = {tcp6_offload_segment, tcp6_coalesce_receive,
					  tcp6_coalesce_complete, 0};
constexpr ipproto_offload udp6_offload = {udp6_gso_segment, udp6_coalesce_receive,
					  udp6_coalesce_complete, 0};
constexpr ipproto_offload ip6_in_ip6_offload = {ip6_in_ip6_segment, ip6_tunnel_coalesce_receive,
						ip6_in_ip6_coalesce_complete, 0};
constexpr ipproto_offload ip6_in_ip4_offload = {ip6_in_ip4_segment, ip6_tunnel_coalesce_receive,
						ip6_in_ip4_coalesce_complete, 0};
constexpr ipproto_offload ip4_in_ip6_offload = {ip4_in_ip6_segment, ip4_in_ip6_coalesce_receive,
						ip4_in_ip6_coalesce_complete, 0};

} // namespace

extern "C" {

int ipv6_offload_init(void)
{
	static bool started;
	if (started)
		return 0;
	started = true;
	if (ipv6_offload_add(&routing_offload, NEXTHDR_ROUTING) ||
	    ipv6_offload_add(&dstopts_offload, NEXTHDR_DEST) ||
	    ipv6_offload_add(&hopopts_offload, NEXTHDR_HOP) ||
	    ipv6_offload_add(&tcp6_offload, NEXTHDR_TCP) ||
	    ipv6_offload_add(&udp6_offload, NEXTHDR_UDP) ||
	    ipv6_offload_add(&ip6_in_ip6_offload, NEXTHDR_IPV6) ||
	    ipv6_offload_add(&ip4_in_ip6_offload, NEXTHDR_IPV4) ||
	    inet_upper_offload_add(&ip6_in_ip4_offload, NEXTHDR_IPV6))
		return -EEXIST;
	ipv6_packet_offload.type = cpu_to_be16(ETH_P_IPV6);
	ipv6_packet_offload.gso_segment = ipv6_offload_segment;
	ipv6_packet_offload.gro_receive = ipv6_coalesce_receive;
	ipv6_packet_offload.gro_complete = ipv6_coalesce_complete;
	dev_add_offload(&ipv6_packet_offload);
	return 0;
}

} // extern "C"

/* The offload records come before the family's start-up, at an earlier level. */
static int ipv6_offload_initcall(void)
{
	int err = ipv6_offload_init();
	if (err)
		_printk(KERN_ERR "IPv6: the offload records could not be added (%d)\n", err);
	return err;
}
fs_initcall(ipv6_offload_initcall);
