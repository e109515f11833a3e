/*
 * TCP's retransmit queue: the sent, unacknowledged buffers of a connection
 * in a red-black tree by start sequence, rooted in the socket, so that the
 * SACK walk and the ACK path find a sequence in O(log n); and the same
 * buffers in transmit order on the connection's send-time list (through
 * their next and previous links, which no other queue uses while they are
 * here), which RACK walks from the oldest transmission and leaves at the
 * first one sent after its reference segment. A SACKed buffer leaves the
 * list; a retransmitted one moves to its tail.
 */
#include <norva/list.h>
#include <norva/rbtree.h>

#include "tcp_internal.h"

namespace
{

list_head *time_link(skbuff *skb)
{
	return skb_list_link(skb);
}

bool on_time_list(const skbuff *skb)
{
	return skb->next && skb->next != skb;
}

void time_list_remove(skbuff *skb)
{
	if (on_time_list(skb))
		list_del(time_link(skb));
	skb->next = skb->prev = nullptr;
}

} // namespace

extern "C" {

void tcp_retransmit_queue_insert(sock *sk, skbuff *skb)
{
	rbtree_node **link = &sk->retransmit_queue.node, *parent = nullptr;
	u32 seq = tcp_cb(skb)->seq;
	while (*link) {
		parent = *link;
		/* Ties go right: a later insertion follows an earlier one of the same start. */
		link = seq_before(seq, tcp_cb(tcp_rtx_skb(parent))->seq) ? &parent->left
									 : &parent->right;
	}
	rb_link_node(&skb->rbnode, parent, link);
	rb_insert_color(&skb->rbnode, &sk->retransmit_queue);
}

skbuff *tcp_retransmit_queue_find(const sock *sk, u32 seq)
{
	/* The buffers cover disjoint, ascending ranges: the first whose end is after seq holds
	 * it, unless seq lies before it (then it is the first after seq). */
	skbuff *best = nullptr;
	for (rbtree_node *n = sk->retransmit_queue.node; n;) {
		skbuff *skb = tcp_rtx_skb(n);
		if (seq_after(tcp_cb(skb)->end_seq, seq)) {
			best = skb;
			n = n->left;
		} else {
			n = n->right;
		}
	}
	return best;
}

void tcp_retransmit_queue_unlink(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_sack_unlinking(sk, skb);
	if (tp->retransmit_resume == skb)
		tp->retransmit_resume = nullptr;
	rb_erase(&skb->rbnode, &sk->retransmit_queue);
	skb->rbnode = {};
	time_list_remove(skb);
}

void tcp_sent_by_time_touch(sock *sk, skbuff *skb)
{
	if (on_time_list(skb))
		list_del(time_link(skb));
	list_add_tail(time_link(skb), &tcp_sk(sk)->sent_by_time);
}

void tcp_sent_by_time_leave(skbuff *skb)
{
	time_list_remove(skb);
}

skbuff *tcp_sent_by_time_first(sock *sk)
{
	list_head *head = &tcp_sk(sk)->sent_by_time;
	return head->next != head ? reinterpret_cast<skbuff *>(head->next) : nullptr;
}

skbuff *tcp_sent_by_time_next(sock *sk, skbuff *skb)
{
	list_head *n = time_link(skb)->next;
	return n != &tcp_sk(sk)->sent_by_time ? reinterpret_cast<skbuff *>(n) : nullptr;
}

void tcp_retransmit_queue_add_after(sock *sk, skbuff *skb, skbuff *tail)
{
	tcp_retransmit_queue_insert(sk, tail);
	if (on_time_list(skb))
		list_add(time_link(tail), time_link(skb));
	else
		tail->next = tail->prev = nullptr;
}

} // extern "C"
