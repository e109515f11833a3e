/*
 * UDP over IPv6's legacy fragmentation offload done in software: one large
 * datagram gets its checksum over the whole, then is cut into IPv6
 * fragments of the segment size (a multiple of 8 bytes but the last), each
 * with a copy of the link header and the unfragmentable headers and a
 * fragment header carrying one identification for them all. And the IPv6
 * layer of UDP receive coalescing: the checksum checked over the IPv6
 * pseudo-header, the socket found for the datagram, then the shared core;
 * the completed train's checksum made partial over the IPv6 pseudo-header.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gro.h>
#include <norva/ipv6.h>
#include <norva/netdevice.h>
#include <norva/string.h>

#include <asm/checksum.h>

#include "../ipv4/udp_internal.h"
#include "ipv6_sock.h"

extern "C" {

skbuff *udp6_fragment_offload(skbuff *skb)
{
	u32 mss = skb_shinfo(skb)->gso_size;
	u32 ulen = skb->len; /* skb->data is at the UDP header */
	if (mss >= ulen)
		return error_ptr<skbuff>(-EINVAL);
	mss &= ~7u; /* every fragment but the last carries a multiple of 8 bytes */
	if (!mss)
		return error_ptr<skbuff>(-EINVAL);
	const ipv6_header *ip6 = ipv6_hdr(skb);
	auto *uh = reinterpret_cast<udp_header *>(skb->data);
	uh->check = be16{};
	u32 sum = __csum_partial(skb->data, int(ulen), 0);
	u16 check = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, ulen, IPPROTO_UDP, sum);
	uh->check = cpu_to_be16(check ? check : 0xffff);
	skb->ip_summed = SKB_CSUM_UNNECESSARY;

	u8 *prev_next;
	int unfrag = ipv6_frag_insert_offset(skb, &prev_next);
	if (unfrag < 0)
		return error_ptr<skbuff>(unfrag);
	u32 nhoff = skb->network_header;
	bool link = skb_mac_header_was_set(skb) && skb->mac_header < nhoff;
	u32 linklen = link ? nhoff - skb->mac_header : 0;
	u32 prev_at = u32(prev_next - (skb->head + nhoff));
	u8 moved_next = *prev_next;
	const u8 *part = skb->head + nhoff + u32(unfrag); /* the fragmentable part */
	u32 part_len = u32(skb->data - part) + ulen;
	be32 ident =
	    ipv6_frag_ident_new(skb->dev ? dev_net(skb->dev) : nullptr, &ip6->daddr, &ip6->saddr);
	u32 headroom = nhoff - linklen;
	skbuff *first = nullptr, **tail = &first;
	for (u32 off = 0; off < part_len; off += mss) {
		u32 plen = part_len - off < mss ? part_len - off : mss;
		skbuff *f = __alloc_skb(headroom + linklen + u32(unfrag) + 8 + plen, GFP_ATOMIC);
		if (!f) {
			skb_free_list(first, DROP_NOMEM);
			return error_ptr<skbuff>(-ENOMEM);
		}
		skb_reserve(f, int(headroom));
		if (link) {
			skb_reset_mac_header(f);
			memcpy(skb_put(f, linklen), skb->head + skb->mac_header, linklen);
			f->mac_len = u16(linklen);
		}
		u8 *nh = static_cast<u8 *>(skb_put(f, u32(unfrag)));
		memcpy(nh, skb->head + nhoff, u32(unfrag));
		nh[prev_at] = NEXTHDR_FRAGMENT;
		f->network_header = u16(nh - f->head);
		auto *fh = static_cast<ipv6_frag_header *>(skb_put(f, sizeof(ipv6_frag_header)));
		fh->nexthdr = moved_next;
		fh->reserved = 0;
		fh->frag_off = cpu_to_be16(u16(off | (off + plen < part_len ? IPV6_FRAG_MORE : 0)));
		fh->identification = ident;
		f->transport_header = u16(reinterpret_cast<u8 *>(fh) - f->head);
		memcpy(skb_put(f, plen), part + off, plen);
		reinterpret_cast<ipv6_header *>(nh)->payload_len =
		    cpu_to_be16(u16(u32(unfrag) + 8 + plen - sizeof(ipv6_header)));
		f->protocol = skb->protocol;
		f->dev = skb->dev;
		f->priority = skb->priority;
		f->mark = skb->mark;
		f->ip_summed = SKB_CSUM_NONE;
		if (dst *d = skb_dst(skb)) {
			dst_hold(d);
			skb_dst_set(f, d);
		}
		if (skb->sk)
			skb_set_owner_w(f, skb->sk);
		*tail = f;
		tail = &f->next;
	}
	return first;
}

namespace
{

const ipv6_header *coalescing_ipv6_header(skbuff *skb)
{
	gro_control_block *cb = gro_control(skb);
	return reinterpret_cast<const ipv6_header *>(skb->data +
						     cb->network_offsets[cb->encap_mark ? 1 : 0]);
}

} // namespace

u32 udp6_coalesce_pseudo_csum(skbuff *skb)
{
	const ipv6_header *h = coalescing_ipv6_header(skb);
	u32 len = skb->len - gro_control(skb)->data_offset;
	return u32(u16(~csum_ipv6_magic(&h->saddr, &h->daddr, len, IPPROTO_UDP, 0)));
}

skbuff *udp6_coalesce_receive(list_head *head, skbuff *skb)
{
	gro_control_block *cb = gro_control(skb);
	auto *uh = static_cast<udp_header *>(gro_header_pull(skb, sizeof(udp_header)));
	if (!uh)
		return nullptr;
	/* A zero checksum is let through here; the core refuses to merge it. */
	if (!cb->flush && uh->check != be16{} &&
	    gro_checksum_complete(skb, udp6_coalesce_pseudo_csum(skb))) {
		cb->flush = 1;
		return nullptr;
	}
	gro_state(skb)->is_ipv6 = 1;
	sock *sk =
	    udp_encap_switch_is_on() ? udp6_lookup_for_skb(skb, uh->source, uh->dest) : nullptr;
	return udp_coalesce_receive(head, skb, uh, sk);
}

int udp6_coalesce_complete(skbuff *skb, int offset)
{
	auto *uh = reinterpret_cast<udp_header *>(skb->data + offset);
	if (uh->check != be16{}) {
		const ipv6_header *h = coalescing_ipv6_header(skb);
		uh->check = cpu_to_be16(u16(~csum_ipv6_magic(
		    &h->saddr, &h->daddr, skb->len - u32(offset), IPPROTO_UDP, 0)));
	}
	return udp_coalesce_complete(skb, offset, udp6_lookup_for_skb);
}

} // extern "C"
