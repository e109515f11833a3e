/*
 * The receive-coalescing engine: a receiver's held packets, one per flow,
 * grow by the data of the packets of the same flow that follow (chained
 * behind the held one, their headers dropped) until a protocol layer asks
 * for the held packet to be completed (a flag, a gap, a short segment), the
 * receiver holds too many flows, or the poll ends. A completed packet with
 * more than one segment goes through its packet offload's completion, which
 * fixes the lengths and checksums of one large packet; then it is handed to
 * the receiver's delivery like any received packet. UDP's part of the
 * merging lives here too, shared by both families: datagrams of one flow
 * and one size, for a socket that takes trains, become one packet of the
 * UDP segment kind (at most 64; a shorter datagram ends the train); a
 * tunnel's socket with coalescing hooks takes the datagrams past their UDP
 * header instead and finishes what it merged.
 */
#include <norva/gro.h>

#include <norva/errno.h>
#include <norva/ip.h>
#include <norva/string.h>

#include <asm/checksum.h>

#include "../ipv4/udp_internal.h"

namespace
{

/* Coalescing layers a packet may pass through; the last one flushes it. */
constexpr u8 GRO_MAX_RECURSION = 15;

void complete_and_deliver(gro_receiver *r, skbuff *p)
{
	gro_packet_state *st = gro_state(p);
	if (st->count > 1) {
		packet_offload *po = gro_find_complete_by_type(p->protocol);
		if (po && po->gro_complete(p, 0)) {
			skb_free_now(p);
			return;
		}
	} else {
		skb_shinfo(p)->gso_size = 0; /* held alone: an ordinary packet */
	}
	p->next = p->prev = nullptr;
	(void)r->deliver(p);
}

/* The held packet of the datagram's flow (both ports equal, and for a tunnel the same checksum
 * kind), or none; held packets of other flows stop being of its flow. */
skbuff *udp_coalesce_candidate(list_head *head, const udp_header *uh, bool tunnel = false)
{
	skbuff *found = nullptr;
	for (list_head *l = head->next; l != head; l = l->next) {
		auto *p = reinterpret_cast<skbuff *>(l);
		gro_control_block *pc = gro_control(p);
		if (!pc->same_flow)
			continue;
		const auto *uh2 =
		    reinterpret_cast<const udp_header *>(p->head + p->transport_header);
		if (uh2->source != uh->source || uh2->dest != uh->dest ||
		    (tunnel && (uh2->check == be16{}) != (uh->check == be16{})))
			pc->same_flow = 0;
		else if (!found)
			found = p;
	}
	return found;
}

/* The network headers of skb and p at each coalescing level. */
int udp_network_flush(skbuff *p, skbuff *skb)
{
	gro_control_block *cb = gro_control(skb);
	int flush = gro_network_flush(skb->data + cb->network_offsets[0],
				      p->data + cb->network_offsets[0], p, false);
	if (cb->encap_mark)
		flush |= gro_network_flush(skb->data + cb->network_offsets[1],
					   p->data + cb->network_offsets[1], p, true);
	return flush;
}

/* Datagrams of one flow and one size merged into a train; a shorter one ends it. */
skbuff *udp_coalesce_segment(list_head *head, skbuff *skb, udp_header *uh)
{
	gro_control_block *cb = gro_control(skb);
	u32 ulen = be16_to_cpu(uh->len);
	/* Cutting the train again needs a checksum, and the length must be the packet's. */
	if (uh->check == be16{} || ulen <= sizeof(udp_header) ||
	    ulen != skb->len - cb->data_offset) {
		cb->flush = 1;
		return nullptr;
	}
	cb->data_offset = u16(cb->data_offset + sizeof(udp_header));
	skbuff *p = udp_coalesce_candidate(head, uh);
	if (!p)
		return nullptr; /* held as a new flow */
	const auto *uh2 = reinterpret_cast<const udp_header *>(p->head + p->transport_header);
	u32 held_len = be16_to_cpu(uh2->len);
	if (udp_network_flush(p, skb) || ulen > held_len)
		return p;
	if (gro_merge(p, skb) || ulen != held_len || gro_state(p)->count >= GRO_UDP_MAX_SEGMENTS)
		return p;
	return nullptr;
}

} // namespace

extern "C" {

void gro_receiver_init(gro_receiver *r, net_device *dev, int (*deliver)(skbuff *skb))
{
	INIT_LIST_HEAD(&r->held);
	r->held_count = 0;
	r->dev = dev;
	r->deliver = deliver;
}

int gro_receive(gro_receiver *r, skbuff *skb)
{
	memset(skb->cb, 0, sizeof(gro_control_block) + sizeof(gro_packet_state));
	gro_packet_state *st = gro_state(skb);
	/* A large packet stands for its segments. */
	st->count =
	    skb_shinfo(skb)->gso_size && skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
	st->last = skb;
	st->csum_cnt = skb->ip_summed == SKB_CSUM_UNNECESSARY ? 1 : 0;
	packet_offload *po = gro_find_receive_by_type(skb->protocol);
	if (!(r->dev->features & NETIF_F_GRO) || !po || skb_shinfo(skb)->frag_list)
		return r->deliver(skb);
	/* The lower layers clear the mark of held packets of other flows as they compare. */
	for (list_head *l = r->held.next; l != &r->held; l = l->next) {
		auto *h = reinterpret_cast<skbuff *>(l);
		gro_control(h)->same_flow = h->dev == skb->dev && h->protocol == skb->protocol;
	}
	skbuff *done = po->gro_receive(&r->held, skb);
	if (done) {
		list_del_init(skb_list_link(done));
		r->held_count--;
		complete_and_deliver(r, done);
	}
	gro_control_block *cb = gro_control(skb);
	if (cb->same_flow)
		return NET_RX_SUCCESS; /* merged: its data went to the held packet */
	if (cb->flush)
		return r->deliver(skb);
	if (r->held_count >= GRO_HELD_MAX) {
		skbuff *oldest = skb_list_take_first(&r->held);
		r->held_count--;
		complete_and_deliver(r, oldest);
	}
	/* A new flow: its segment size is its payload past the headers, unless it arrived as a
	 * large packet already (then it stands for its segments). */
	if (!skb_shinfo(skb)->gso_size)
		skb_shinfo(skb)->gso_size = u16(skb->len - cb->data_offset);
	skb_list_add_tail(&r->held, skb);
	r->held_count++;
	return NET_RX_SUCCESS;
}

void gro_flush_all(gro_receiver *r)
{
	while (!list_empty(&r->held)) {
		skbuff *p = skb_list_take_first(&r->held);
		r->held_count--;
		complete_and_deliver(r, p);
	}
}

int gro_merge(skbuff *p, skbuff *skb)
{
	u32 off = gro_control(skb)->data_offset;
	u32 payload = skb->len - off;
	u32 limit = p->dev ? p->dev->gro_max_size : 65536;
	if (p->len + payload > limit)
		return -E2BIG;
	(void)skb_pull(skb, off);
	gro_packet_state *st = gro_state(p);
	skb->next = nullptr;
	if (!skb_shinfo(p)->frag_list)
		skb_shinfo(p)->frag_list = skb;
	else
		st->last->next = skb;
	st->last = skb;
	p->data_len += payload;
	p->len += payload;
	p->truesize += skb->truesize;
	st->count = u16(st->count + gro_state(skb)->count);
	gro_control(skb)->same_flow = 1;
	return 0;
}

int gro_checksum_complete(skbuff *skb, u32 pseudo)
{
	gro_packet_state *st = gro_state(skb);
	if (st->csum_cnt) {
		st->csum_cnt--;
		return 0;
	}
	/* Computed over the data: no device here hands up a complete sum to reuse. */
	u32 off = gro_control(skb)->data_offset;
	u32 sum = skb_checksum(skb, off, skb->len - off, pseudo);
	if (u16(~csum_fold_partial(sum)) != 0)
		return 1;
	if (skb->ip_summed == SKB_CSUM_NONE)
		skb->ip_summed = SKB_CSUM_UNNECESSARY;
	skb->csum_valid = 1;
	return 0;
}

void *gro_header_pull(skbuff *skb, u32 len)
{
	gro_control_block *cb = gro_control(skb);
	if (!pskb_may_pull(skb, cb->data_offset + len)) {
		cb->flush = 1;
		return nullptr;
	}
	return skb->data + cb->data_offset;
}

int gro_network_flush(const u8 *nh, const u8 *held_nh, skbuff *p, bool inner)
{
	if ((nh[0] >> 4) == 6) {
		/* Traffic class (the flow label went with the flow match) and hop limit. */
		u32 tc = (u32(nh[0]) << 8 | nh[1]) ^ (u32(held_nh[0]) << 8 | held_nh[1]);
		return (tc & 0x0ff0) || nh[7] != held_nh[7];
	}
	const auto *iph = reinterpret_cast<const ipv4_header *>(held_nh);
	const auto *iph2 = reinterpret_cast<const ipv4_header *>(nh);
	if (iph->ttl != iph2->ttl || iph->tos != iph2->tos ||
	    ((be16_to_cpu(iph->frag_off) ^ be16_to_cpu(iph2->frag_off)) & IPV4_DF))
		return 1;
	gro_packet_state *st = gro_state(p);
	u16 d = u16(be16_to_cpu(iph2->id) - be16_to_cpu(iph->id));
	u8 mark = inner ? 2 : 1;
	if (st->count == 1 && d == 0)
		st->fixed_id |= mark;
	/* Fixed identifications must stay; others grow by one per merged segment. */
	return (st->fixed_id & mark) ? d : d ^ st->count;
}

skbuff *udp_coalesce_receive(list_head *head, skbuff *skb, udp_header *uh, sock *sk)
{
	gro_control_block *cb = gro_control(skb);
	if (!sk || !udp_sk(sk)->gro_receive_hook) {
		/* A packet inside a tunnel is coalesced only by the tunnel's socket. */
		if (cb->encap_mark) {
			cb->flush = 1;
			return nullptr;
		}
		/* Datagrams are merged for a socket that takes trains whole or cuts them itself
		 * (no device here coalesces forwarded datagrams or keeps them as lists). */
		if (!sk || !udp_flag(sk, udp_flag_bit::gro_on)) {
			cb->flush = 1;
			return nullptr;
		}
		return udp_coalesce_segment(head, skb, uh);
	}
	/* A tunnel's socket: one tunnel layer, and a checksum that is known good or absent. */
	if (cb->encap_mark || (uh->check != be16{} && skb->ip_summed != SKB_CSUM_PARTIAL &&
			       !gro_state(skb)->csum_cnt && !skb->csum_valid)) {
		cb->flush = 1;
		return nullptr;
	}
	cb->encap_mark = 1;
	(void)udp_coalesce_candidate(head, uh, true);
	cb->data_offset = u16(cb->data_offset + sizeof(udp_header));
	if (++cb->recursion >= GRO_MAX_RECURSION) {
		cb->flush = 1;
		return nullptr;
	}
	return udp_sk(sk)->gro_receive_hook(sk, head, skb);
}

int udp_coalesce_complete(skbuff *skb, int offset, sock *(*lookup)(skbuff *, be16, be16))
{
	auto *uh = reinterpret_cast<udp_header *>(skb->data + offset);
	u32 len = skb->len - u32(offset);
	uh->len = cpu_to_be16(u16(len > 65535 ? 0 : len));
	sock *sk = lookup(skb, uh->source, uh->dest);
	if (sk && udp_sk(sk)->gro_complete_hook) {
		skb_shinfo(skb)->gso_type |=
		    uh->check != be16{} ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL;
		gro_control(skb)->encap_mark = 0;
		return udp_sk(sk)->gro_complete_hook(sk, skb, offset + int(sizeof(udp_header)));
	}
	skb->csum_start = u16(skb->data - skb->head + offset);
	skb->csum_offset = __builtin_offsetof(udp_header, check);
	skb->ip_summed = SKB_CSUM_PARTIAL;
	skb_shinfo(skb)->gso_segs = gro_state(skb)->count;
	skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_L4;
	return 0;
}

} // extern "C"
