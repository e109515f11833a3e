/*
 * The receive-coalescing engine: a receiver's held packets, one per flow,
 * grow by the data of the packets of the same flow that follow (chained
 * behind the held one, their headers dropped) until a protocol layer asks
 * for the held packet to be completed (a flag, a gap, a short segment), the
 * receiver holds too many flows, or the poll ends. A completed packet with
 * more than one segment goes through its packet offload's completion, which
 * fixes the lengths and checksums of one large packet; then it is handed to
 * the receiver's delivery like any received packet.
 */
#include <norva/gro.h>

#include <norva/errno.h>
#include <norva/string.h>

#include <asm/checksum.h>

namespace
{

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

} // extern "C"
