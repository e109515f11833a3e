/*
 * TCP's part of software segmentation and receive coalescing. A large
 * TCP-over-IPv4 packet is cut into segments of its segment size just before
 * transmission, when the device cannot do it itself. Each segment gets a
 * copy of the headers with its own sequence number; FIN and PSH stay on the
 * last segment only, CWR on the first (on every one for a packet that asks
 * for it), and the checksum is adjusted for the segment's length. The IPv4
 * layer numbers the segments' identifications and fixes their lengths and
 * checksums. On receive, a segment that follows a held one of its
 * connection in sequence, with the same acknowledgment, options, window and
 * network header fields (identifications growing by one, or fixed), is
 * merged into it; a flag, a gap or a short segment hands the held one up.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gro.h>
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

/* The 32-bit word at byte off of a TCP header, and the flag bits of its fourth word. */
u32 tcp_word(const tcp_header *th, u32 off)
{
	const u8 *b = reinterpret_cast<const u8 *>(th) + off;
	return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
}
constexpr u32 TCP_WORD_URG = 0x00200000, TCP_WORD_PSH = 0x00080000, TCP_WORD_RST = 0x00040000,
	      TCP_WORD_SYN = 0x00020000, TCP_WORD_FIN = 0x00010000;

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
		if (skb->sk) {
			/* Each segment completes as the packet would: a throttled sender
			 * resumes from any of them. */
			skb_set_owner_w(s, skb->sk);
			if (skb->destructor == tcp_transmit_done)
				s->destructor = tcp_transmit_done;
		}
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

int ip_coalesce_flush_check(const tcp_header *th, const tcp_header *th2, skbuff *p, u32 distance,
			    bool inner)
{
	return gro_network_flush(reinterpret_cast<const u8 *>(th) - distance,
				 reinterpret_cast<const u8 *>(th2) - distance, p, inner);
}

skbuff *tcp_coalesce_lookup(list_head *head, const tcp_header *th)
{
	for (list_head *l = head->next; l != head; l = l->next) {
		auto *p = reinterpret_cast<skbuff *>(l);
		gro_control_block *pc = gro_control(p);
		if (!pc->same_flow)
			continue;
		const u8 *th2 = p->head + p->transport_header;
		if (memcmp(th, th2, 4) == 0)
			return p;
		pc->same_flow = 0;
	}
	return nullptr;
}

skbuff *tcp_coalesce_receive(list_head *head, skbuff *skb, tcp_header *th)
{
	gro_control_block *cb = gro_control(skb);
	u32 thlen = tcp_header_len(th);
	u32 len = skb->len - cb->data_offset;
	u32 w = tcp_word(th, 12);
	u32 mss = 1, flush = 0;
	skbuff *p = tcp_coalesce_lookup(head, th);
	if (p) {
		auto *th2 = reinterpret_cast<tcp_header *>(p->head + p->transport_header);
		flush = th->ack_seq != th2->ack_seq;
		flush |= (w ^ tcp_word(th2, 12)) & ~(TCP_WORD_PSH | TCP_WORD_FIN);
		for (u32 i = sizeof(tcp_header); i < thlen; i += 4)
			flush |= tcp_word(th, i) ^ tcp_word(th2, i);
		/* The network headers, at the same distance before both TCP headers. */
		u32 tcp_off = cb->data_offset - thlen;
		flush |= u32(
		    ip_coalesce_flush_check(th, th2, p, tcp_off - cb->network_offsets[0], false));
		if (cb->encap_mark)
			flush |= u32(ip_coalesce_flush_check(
			    th, th2, p, tcp_off - cb->network_offsets[1], true));
		mss = skb_shinfo(p)->gso_size;
		u32 s = skb_shinfo(skb)->gso_size, k = skb_shinfo(skb)->gso_segs;
		if (s)
			flush |= !(mss * (k - 1) < len && len <= mss * k && s == mss);
		else
			flush |= u32(len - 1 >= mss);
		u32 p_payload = p->len - gro_control(p)->data_offset;
		flush |= (be32_to_cpu(th2->seq) + p_payload) ^ be32_to_cpu(th->seq);
		if (flush || gro_merge(p, skb))
			mss = 1;
		else
			th2->flags = u8(th2->flags | (th->flags & (TCPHDR_PSH | TCPHDR_FIN)));
	}
	if (skb_shinfo(skb)->gso_size)
		flush = len != u32(skb_shinfo(skb)->gso_segs) * skb_shinfo(skb)->gso_size;
	else
		flush = len < mss;
	flush |= w & (TCP_WORD_URG | TCP_WORD_PSH | TCP_WORD_RST | TCP_WORD_SYN | TCP_WORD_FIN);
	skbuff *done = p && (!cb->same_flow || flush) ? p : nullptr;
	cb->flush = u16(cb->flush | (flush ? 1 : 0));
	return done;
}

void tcp_coalesce_complete(skbuff *skb)
{
	const auto *th = reinterpret_cast<const tcp_header *>(skb->head + skb->transport_header);
	skb->csum_start = skb->transport_header;
	skb->csum_offset = __builtin_offsetof(tcp_header, check);
	skb->ip_summed = SKB_CSUM_PARTIAL;
	skb_shinfo(skb)->gso_segs = gro_state(skb)->count;
	if (th->flags & TCPHDR_CWR)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_CWR_ALL;
}

skbuff *tcp_coalesce_pull(list_head *head, skbuff *skb)
{
	gro_control_block *cb = gro_control(skb);
	auto *th = static_cast<tcp_header *>(gro_header_pull(skb, sizeof(tcp_header)));
	if (!th)
		return nullptr;
	u32 thlen = tcp_header_len(th);
	if (thlen < sizeof(tcp_header)) {
		cb->flush = 1;
		return nullptr;
	}
	th = static_cast<tcp_header *>(gro_header_pull(skb, thlen));
	if (!th)
		return nullptr;
	cb->data_offset = u16(cb->data_offset + thlen);
	return tcp_coalesce_receive(head, skb, th);
}

skbuff *tcp4_coalesce_receive(list_head *head, skbuff *skb)
{
	gro_control_block *cb = gro_control(skb);
	u32 off = cb->data_offset;
	if (!cb->flush) {
		const auto *iph = reinterpret_cast<const ipv4_header *>(
		    skb->data + cb->network_offsets[cb->encap_mark ? 1 : 0]);
		tcp_pseudo_header ph = {iph->saddr, iph->daddr, 0, IPPROTO_TCP,
					cpu_to_be16(u16(skb->len - off))};
		if (gro_checksum_complete(skb, __csum_partial(&ph, sizeof(ph), 0))) {
			cb->flush = 1;
			return nullptr;
		}
	}
	return tcp_coalesce_pull(head, skb);
}

int tcp4_coalesce_complete(skbuff *skb, int thoff)
{
	const auto *iph =
	    reinterpret_cast<const ipv4_header *>(skb->data + thoff - sizeof(ipv4_header));
	auto *th = reinterpret_cast<tcp_header *>(skb->data + thoff);
	th->check = pseudo_sum(iph->saddr, iph->daddr, skb->len - u32(thoff));
	u32 &type = skb_shinfo(skb)->gso_type;
	type |= SKB_GSO_TCPV4;
	if (gro_state(skb)->fixed_id & 1)
		type |= SKB_GSO_FIXEDID_OUTER;
	if (gro_state(skb)->fixed_id & 2)
		type |= SKB_GSO_FIXEDID_INNER;
	tcp_coalesce_complete(skb);
	return 0;
}

} // extern "C"

namespace
{

constexpr ipproto_offload tcp4_offload = {tcp4_offload_segment, tcp4_coalesce_receive,
					  tcp4_coalesce_complete, 0};

} // namespace

extern "C" int tcp_ipv4_offload_start(void)
{
	return inet_upper_offload_add(&tcp4_offload, IPPROTO_TCP);
}
