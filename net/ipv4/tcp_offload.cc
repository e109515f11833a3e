/*
 * TCP's part of software segmentation: a large TCP-over-IPv4 packet is cut
 * into segments of its segment size just before transmission, when the
 * device cannot do it itself. Each segment gets a copy of the headers with
 * its own sequence number; FIN and PSH stay on the last segment only, CWR
 * on the first (on every one for a packet that asks for it), and the
 * checksum is adjusted for the segment's length. The IPv4 layer numbers
 * the segments' identifications and fixes their lengths and checksums.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ip.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/skbuff.h>
#include <norva/string.h>

#include <asm/checksum.h>

#include "ipv4_internal.h"
#include "tcp_internal.h"

namespace
{

/* The packet kind asking for CWR on every segment. */
constexpr u32 SKB_GSO_TCP_CWR_ALL = 1u << 19;

/* The folded pseudo-header sum of a TCP segment of len bytes, not inverted. */
be16 pseudo_sum(be32 saddr, be32 daddr, u32 len)
{
	tcp_pseudo_header ph = {saddr, daddr, 0, IPPROTO_TCP, cpu_to_be16(u16(len))};
	return cpu_to_be16(u16(csum_fold_partial(__csum_partial(&ph, sizeof(ph), 0))));
}

/* The unfolded pseudo-header sum of a segment of len bytes whose network header is nh: an
 * IPv4 one, or (by its version) an IPv6 one, whose segments are cut the same way. */
u32 segment_pseudo_sum(const u8 *nh, u32 len)
{
	if ((nh[0] >> 4) == 6) {
		struct {
			u8 addrs[32];
			be32 len;
			u8 zero[3];
			u8 nexthdr;
		} ph6 = {};
		memcpy(ph6.addrs, nh + 8, sizeof(ph6.addrs));
		ph6.len = cpu_to_be32(len);
		ph6.nexthdr = IPPROTO_TCP;
		static_assert(sizeof(ph6) == 40);
		return __csum_partial(&ph6, sizeof(ph6), 0);
	}
	const auto *iph = reinterpret_cast<const ipv4_header *>(nh);
	tcp_pseudo_header ph = {iph->saddr, iph->daddr, 0, IPPROTO_TCP, cpu_to_be16(u16(len))};
	return __csum_partial(&ph, sizeof(ph), 0);
}

/* Whether the device segments a packet of these kinds itself. */
bool device_segments(u32 type, netdev_features features)
{
	if (type & (SKB_GSO_FIXEDID_OUTER | SKB_GSO_FIXEDID_INNER))
		type |= SKB_GSO_TCP_FIXEDID;
	/* Untrusted sources are taken as the device's robust segmentation would. */
	type &= ~(SKB_GSO_DODGY | SKB_GSO_FIXEDID_OUTER | SKB_GSO_FIXEDID_INNER);
	netdev_features need = netdev_features(type) << NETIF_F_GSO_SHIFT;
	return (need & NETIF_F_GSO_MASK) == need && (features & need) == need;
}

} // namespace

extern "C" {

skbuff *tcp_offload_segment(skbuff *skb, netdev_features features)
{
	if (!pskb_may_pull(skb, sizeof(tcp_header)))
		return error_ptr<skbuff>(-EINVAL);
	const auto *th = reinterpret_cast<const tcp_header *>(skb->data);
	u32 thlen = tcp_header_len(th);
	u32 thoff = u32(skb->data - skb->head);
	if (thlen < sizeof(tcp_header) || skb->csum_start != thoff || !pskb_may_pull(skb, thlen))
		return error_ptr<skbuff>(-EINVAL);
	th = reinterpret_cast<const tcp_header *>(skb->data);
	u32 mss = skb_shinfo(skb)->gso_size;
	u32 len = skb->len - thlen;
	if (!mss || len <= mss)
		return error_ptr<skbuff>(-EINVAL);
	u32 type = skb_shinfo(skb)->gso_type;
	if (device_segments(type, features)) {
		skb_shinfo(skb)->gso_segs = u16((len + mss - 1) / mss);
		return nullptr;
	}
	if (skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, skb->data_len))
		return error_ptr<skbuff>(-ENOMEM);
	th = reinterpret_cast<const tcp_header *>(skb->data);
	u32 nhoff = skb->network_header;
	u32 iphlen = thoff - nhoff;
	bool link = skb_mac_header_was_set(skb) && skb->mac_header < nhoff;
	u32 linklen = link ? nhoff - skb->mac_header : 0;
	const u8 *iph = skb->head + nhoff;
	bool partial = skb->ip_summed == SKB_CSUM_PARTIAL;
	bool cwr_all = (type & SKB_GSO_TCP_CWR_ALL) && (th->flags & TCPHDR_CWR);
	u32 seq = be32_to_cpu(th->seq);
	u32 headroom = nhoff - linklen;
	const u8 *payload = skb->data + thlen;
	skbuff *first = nullptr, **tail = &first;
	for (u32 off = 0; off < len; off += mss) {
		u32 plen = len - off < mss ? len - off : mss;
		bool last = off + plen == len;
		skbuff *s = __alloc_skb(headroom + linklen + iphlen + thlen + plen, GFP_ATOMIC);
		if (!s) {
			skb_free_list(first, DROP_NOMEM);
			return error_ptr<skbuff>(-ENOMEM);
		}
		skb_reserve(s, headroom);
		if (linklen) {
			skb_reset_mac_header(s);
			memcpy(skb_put(s, linklen), skb->head + skb->mac_header, linklen);
			s->mac_len = u16(linklen);
		}
		u8 *p = static_cast<u8 *>(skb_put(s, iphlen + thlen + plen));
		s->network_header = u16(p - s->head);
		s->transport_header = u16(s->network_header + iphlen);
		memcpy(p, iph, iphlen);
		auto *sth = reinterpret_cast<tcp_header *>(p + iphlen);
		memcpy(sth, th, thlen);
		memcpy(p + iphlen + thlen, payload + off, plen);
		sth->seq = cpu_to_be32(seq + off);
		if (!last)
			sth->flags = u8(sth->flags & ~(TCPHDR_FIN | TCPHDR_PSH));
		if (off && !cwr_all)
			sth->flags = u8(sth->flags & ~TCPHDR_CWR);
		u32 ph_sum = segment_pseudo_sum(iph, thlen + plen);
		sth->check = cpu_to_be16(u16(csum_fold_partial(ph_sum)));
		if (partial) {
			s->ip_summed = SKB_CSUM_PARTIAL;
			s->csum_start = s->transport_header;
			s->csum_offset = __builtin_offsetof(tcp_header, check);
		} else {
			sth->check = be16{};
			u32 sum = __csum_partial(sth, int(thlen + plen), ph_sum);
			sth->check = cpu_to_be16(u16(~csum_fold_partial(sum)));
			s->ip_summed = SKB_CSUM_NONE;
		}
		s->protocol = skb->protocol;
		s->dev = skb->dev;
		s->priority = skb->priority;
		s->mark = skb->mark;
		if (dst *d = skb_dst(skb)) {
			dst_hold(d);
			skb_dst_set(s, d);
		}
		if (skb->sk)
			skb_set_owner_w(s, skb->sk);
		*tail = s;
		tail = &s->next;
	}
	return first;
}

skbuff *tcp4_offload_segment(skbuff *skb, netdev_features features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4) || !pskb_may_pull(skb, sizeof(tcp_header)))
		return error_ptr<skbuff>(-EINVAL);
	if (skb->ip_summed != SKB_CSUM_PARTIAL) {
		/* The device (or the cut below) finishes the checksum from the pseudo-header. */
		const ipv4_header *iph = ip_hdr(skb);
		auto *th = reinterpret_cast<tcp_header *>(skb->data);
		th->check = pseudo_sum(iph->saddr, iph->daddr, skb->len);
		skb->ip_summed = SKB_CSUM_PARTIAL;
		skb->csum_start = u16(skb->data - skb->head);
		skb->csum_offset = __builtin_offsetof(tcp_header, check);
	}
	return tcp_offload_segment(skb, features);
}

} // extern "C"

namespace
{

constexpr ipproto_offload tcp4_offload = {tcp4_offload_segment, nullptr, nullptr, 0};

} // namespace

extern "C" void tcp4_offload_setup(void)
{
	if (inet_upper_offload_add(&tcp4_offload, IPPROTO_TCP))
		pr_crit("TCP: cannot add the offload record\n");
}
