/*
 * TCP's receive queues: in-order data goes to the receive queue the user
 * reads, data beyond a hole waits in a tree ordered by sequence (no
 * overlaps, its highest buffer remembered for the common append) and
 * moves over when the hole fills. The receiver's SACK blocks (up to 4,
 * the most recent first) and the D-SACK block for duplicates are kept
 * here and written into the ACKs. When receive memory runs short,
 * out-of-order data above the newcomer is dropped first.
 */
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>

#include "tcp_internal.h"

namespace
{

bool sack_on(const tcp_sock *tp)
{
	return tp->peer_options.flags & TCP_PEER_SACK_OK;
}

u32 seq_min(u32 a, u32 b)
{
	return seq_before(a, b) ? a : b;
}
u32 seq_max(u32 a, u32 b)
{
	return seq_after(a, b) ? a : b;
}

/* Whether (s, e) touches or overlaps the block b; then b grows to cover it. */
bool sack_extend(tcp_sack_block *b, u32 s, u32 e)
{
	if (!seq_after(b->start_seq, e) && !seq_after(s, b->end_seq)) {
		b->start_seq = seq_min(b->start_seq, s);
		b->end_seq = seq_max(b->end_seq, e);
		return true;
	}
	return false;
}

/* Folds every later block that now overlaps the first one into it. */
void sack_maybe_coalesce(tcp_sock *tp)
{
	tcp_sack_block *front = &tp->sack_blocks[0];
	for (u32 i = 1; i < tp->num_sacks;) {
		if (sack_extend(front, tp->sack_blocks[i].start_seq, tp->sack_blocks[i].end_seq)) {
			for (u32 j = i + 1; j < tp->num_sacks; j++)
				tp->sack_blocks[j - 1] = tp->sack_blocks[j];
			tp->num_sacks--;
		} else {
			i++;
		}
	}
}

/* A new out-of-order range (s, e) goes to the front of the SACK blocks. */
void sack_new_ofo_range(sock *sk, u32 s, u32 e)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->num_sacks) {
		tp->sack_blocks[0] = {s, e};
		tp->num_sacks = 1;
		return;
	}
	for (u32 i = 0; i < tp->num_sacks; i++) {
		if (!sack_extend(&tp->sack_blocks[i], s, e))
			continue;
		/* A block beyond the second position that grows: the sender must learn it now. */
		if (i >= 2)
			tcp_in_compressed_ack_flush(sk);
		tcp_sack_block b = tp->sack_blocks[i];
		for (; i > 0; i--)
			tp->sack_blocks[i] = tp->sack_blocks[i - 1];
		tp->sack_blocks[0] = b;
		if (tp->num_sacks > 1)
			sack_maybe_coalesce(tp);
		return;
	}
	if (tp->num_sacks >= 2)
		tcp_in_compressed_ack_flush(sk);
	if (tp->num_sacks >= TCP_NUM_SACKS)
		tp->num_sacks = TCP_NUM_SACKS - 1; /* the oldest goes */
	for (u32 i = tp->num_sacks; i > 0; i--)
		tp->sack_blocks[i] = tp->sack_blocks[i - 1];
	tp->sack_blocks[0] = {s, e};
	tp->num_sacks++;
}

/* After RCV.NXT moved: the blocks it now covers go. */
void sack_remove(tcp_sock *tp)
{
	if (RB_EMPTY_ROOT(&tp->ooo_queue)) {
		tp->num_sacks = 0;
		return;
	}
	for (u32 i = 0; i < tp->num_sacks;) {
		if (!seq_after(tp->sack_blocks[i].start_seq, tp->rcv_nxt)) {
			for (u32 j = i + 1; j < tp->num_sacks; j++)
				tp->sack_blocks[j - 1] = tp->sack_blocks[j];
			tp->num_sacks--;
		} else {
			i++;
		}
	}
}

void ack_schedule(tcp_sock *tp)
{
	tp->ack_pending |= TCP_ACK_SCHEDULED;
}

/* Frees out-of-order data from the top down, never below the newcomer: whether any went. */
bool ooo_prune(sock *sk, const skbuff *newcomer)
{
	tcp_sock *tp = tcp_sk(sk);
	if (RB_EMPTY_ROOT(&tp->ooo_queue))
		return false;
	u32 seq = tcp_cb(const_cast<skbuff *>(newcomer))->seq;
	bool dropped = false;
	rbtree_node *node = &tcp_cb(tp->ooo_tail)->ooo_node;
	while (node) {
		skbuff *skb = tcp_ooo_skb(node);
		if (!seq_after(tcp_cb(skb)->seq, seq))
			break; /* the newcomer would land after it: keep it */
		rbtree_node *prev = rb_prev(node);
		rb_erase(node, &tp->ooo_queue);
		tcp_in_drop(sk, skb, tcp_drop_reason::TCP_OFO_QUEUE_PRUNE);
		dropped = true;
		node = prev;
		tp->ooo_tail = tcp_ooo_skb(prev);
		if (atomic_read(&sk->rmem_alloc) + int(newcomer->truesize) <= sk->rcvbuf)
			break;
	}
	if (dropped) {
		tcp_ext_count(sock_net(sk), TCPEXT_OFO_PRUNED);
		tp->num_sacks = 0;
		tp->dsack = 0;
	}
	return dropped;
}

/* Receive memory for skb: 0, or -1 when even pruning leaves no room. */
int tcp_in_rmem_schedule(sock *sk, skbuff *skb)
{
	if (atomic_read(&sk->rmem_alloc) + int(skb->truesize) <= sk->rcvbuf)
		return 0;
	if (!atomic_read(&sk->rmem_alloc))
		return -1;
	tcp_ext_count(sock_net(sk), TCPEXT_PRUNE_CALLED);
	(void)ooo_prune(sk, skb);
	if (atomic_read(&sk->rmem_alloc) + int(skb->truesize) <= sk->rcvbuf)
		return 0;
	tcp_sk(sk)->fast_path_word = 0;
	return -1;
}

/* Appends skb to the receive queue and moves RCV.NXT to its end. */
void tcp_in_queue_rcv(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	if (seq_before(cb->seq, tp->rcv_nxt)) {
		/* The old head: the reader starts at its own sequence anyway; trim it here. */
		u32 cut = tp->rcv_nxt - cb->seq;
		(void)skb_pull(skb, cut < skb->len ? cut : skb->len);
		cb->seq = tp->rcv_nxt;
	}
	tp->received_bytes += skb->len;
	tp->rcv_nxt = cb->end_seq;
	if (!skb->len) {
		skb_free_now(skb);
		return;
	}
	tp->data_segs_received++;
	skb_dst_drop(skb);
	skb_set_owner_r(skb, sk);
	skb_queue_tail(&sk->receive_queue, skb);
}

/* Moves what became in order from the tree to the receive queue. */
void ooo_queue_move(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 dsack_high = tp->rcv_nxt;
	rbtree_node *node;
	while ((node = rb_first(&tp->ooo_queue))) {
		skbuff *skb = tcp_ooo_skb(node);
		tcp_segment_cb *cb = tcp_cb(skb);
		if (seq_after(cb->seq, tp->rcv_nxt))
			break;
		if (seq_before(cb->seq, dsack_high))
			tcp_in_dsack_extend(sk, cb->seq, seq_min(cb->end_seq, dsack_high));
		rb_erase(node, &tp->ooo_queue);
		if (!seq_after(cb->end_seq, tp->rcv_nxt)) {
			tcp_in_drop(sk, skb, tcp_drop_reason::TCP_OFO_DROP);
			continue;
		}
		bool fin = cb->tcp_flags & TCPHDR_FIN;
		tcp_in_queue_rcv(sk, skb);
		if (fin) {
			tcp_fin(sk);
			break;
		}
	}
	if (RB_EMPTY_ROOT(&tp->ooo_queue))
		tp->ooo_tail = nullptr;
}

/* Places an out-of-order segment in the tree. */
void ooo_insert(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	net_namespace *net = sock_net(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	u32 seq = cb->seq, end_seq = cb->end_seq;
	if (tcp_in_rmem_schedule(sk, skb)) {
		tcp_ext_count(net, TCPEXT_OFO_DROP);
		tcp_in_data_ready(sk);
		tcp_in_drop(sk, skb, tcp_drop_reason::PROTO_MEM);
		return;
	}
	tp->fast_path_word = 0;
	ack_schedule(tp);
	tcp_ext_count(net, TCPEXT_OFO_QUEUE);
	tp->ooo_packets += skb_shinfo(skb)->gso_segs > 1 ? skb_shinfo(skb)->gso_segs : 1u;
	rbtree_node *n = &cb->ooo_node;
	if (RB_EMPTY_ROOT(&tp->ooo_queue)) {
		if (sack_on(tp)) {
			tp->num_sacks = 1;
			tp->sack_blocks[0] = {seq, end_seq};
		}
		rb_link_node(n, nullptr, &tp->ooo_queue.node);
		rb_insert_color(n, &tp->ooo_queue);
		tp->ooo_tail = skb;
		goto charge;
	}
	if (!seq_before(seq, tcp_cb(tp->ooo_tail)->end_seq)) {
		/* The common case: right of the highest buffer, no search. */
		rbtree_node *tail = &tcp_cb(tp->ooo_tail)->ooo_node;
		rb_link_node(n, tail, &tail->right);
		rb_insert_color(n, &tp->ooo_queue);
		tp->ooo_tail = skb;
		goto add_sack;
	}
	{
		rbtree_node **link = &tp->ooo_queue.node, *parent = nullptr;
		while (*link) {
			parent = *link;
			skbuff *at = tcp_ooo_skb(parent);
			tcp_segment_cb *acb = tcp_cb(at);
			if (seq_before(seq, acb->seq)) {
				link = &parent->left;
				continue;
			}
			if (seq_before(seq, acb->end_seq)) {
				if (!seq_after(end_seq, acb->end_seq)) {
					/* Every byte is here already. */
					tcp_ext_count(net, TCPEXT_OFO_MERGE);
					tcp_in_drop(sk, skb, tcp_drop_reason::TCP_OFOMERGE);
					tcp_in_dsack_set(sk, seq, end_seq);
					skb = nullptr;
					goto add_sack;
				}
				if (seq_after(seq, acb->seq)) {
					tcp_in_dsack_set(sk, seq, acb->end_seq);
				} else {
					/* The newcomer covers the node: it takes the node's place.
					 */
					rb_replace_node(parent, n, &tp->ooo_queue);
					tcp_in_dsack_extend(sk, acb->seq, acb->end_seq);
					tcp_ext_count(net, TCPEXT_OFO_MERGE);
					tcp_in_drop(sk, at, tcp_drop_reason::TCP_OFOMERGE);
					goto merge_right;
				}
			}
			link = &parent->right;
		}
		rb_link_node(n, parent, link);
		rb_insert_color(n, &tp->ooo_queue);
	}
merge_right : {
	rbtree_node *next;
	while ((next = rb_next(n))) {
		skbuff *nskb = tcp_ooo_skb(next);
		tcp_segment_cb *ncb = tcp_cb(nskb);
		if (!seq_after(end_seq, ncb->seq))
			break;
		if (seq_before(end_seq, ncb->end_seq)) {
			tcp_in_dsack_extend(sk, ncb->seq, end_seq);
			break;
		}
		rb_erase(next, &tp->ooo_queue);
		tcp_in_dsack_extend(sk, ncb->seq, ncb->end_seq);
		tcp_ext_count(net, TCPEXT_OFO_MERGE);
		tcp_in_drop(sk, nskb, tcp_drop_reason::TCP_OFOMERGE);
	}
	if (!next)
		tp->ooo_tail = skb;
}
add_sack:
	if (sack_on(tp))
		sack_new_ofo_range(sk, seq, end_seq);
charge:
	if (skb) {
		skb_dst_drop(skb);
		skb_set_owner_r(skb, sk);
	}
}

} // namespace

extern "C" {

void tcp_in_drop(sock *sk, skbuff *skb, tcp_drop_reason reason)
{
	sock_drops_inc(sk);
	sk_skb_reason_drop(sk, skb, u32(reason));
}

void tcp_in_dsack_set(sock *sk, u32 seq, u32 end_seq)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	if (!sack_on(tp) || !ts->tcp_dsack)
		return;
	tcp_ext_count(sock_net(sk),
		      seq_before(seq, tp->rcv_nxt) ? TCPEXT_DSACK_OLD_SENT : TCPEXT_DSACK_OFO_SENT);
	/* The same duplicate again after an ACK that carried its D-SACK and an Accurate ECN
	 * option: that ACK was lost, and options may be what loses them. */
	if (tcp_ecn_accurate(tp) && tp->accecn_opt_dsack && seq_before(seq, tp->rcv_nxt) &&
	    seq == tp->dsack_block.start_seq)
		tp->accecn_fail_mode |= TCP_ACCECN_OPT_FAIL_SEND;
	tp->dsack = 1;
	tp->dsack_block = {seq, end_seq};
}

void tcp_in_dsack_extend(sock *sk, u32 seq, u32 end_seq)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->dsack)
		tcp_in_dsack_set(sk, seq, end_seq);
	else
		(void)sack_extend(&tp->dsack_block, seq, end_seq);
}

void tcp_ooo_purge(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	rbtree_node *node;
	while ((node = rb_first(&tp->ooo_queue))) {
		rb_erase(node, &tp->ooo_queue);
		skb_free_now(tcp_ooo_skb(node));
	}
	tp->ooo_tail = nullptr;
	tp->num_sacks = 0;
	tp->dsack = 0;
}

u32 tcp_sack_blocks_wanted(const tcp_sock *tp)
{
	return sack_on(tp) ? tp->num_sacks + tp->dsack : 0;
}

u32 tcp_sack_option_write(tcp_sock *tp, u8 *out, u32 room, const u8 lead[2])
{
	if (!sack_on(tp) || room < 12)
		return 0;
	u32 blocks = tp->num_sacks + tp->dsack;
	if (!blocks)
		return 0;
	u32 fit = (room - 4) / 8;
	if (blocks > fit)
		blocks = fit;
	u32 n = 0;
	out[n++] = lead[0];
	out[n++] = lead[1];
	out[n++] = TCPOPT_SACK;
	out[n++] = u8(2 + 8 * blocks);
	auto put = [&](const tcp_sack_block &b) {
		const u32 v[2] = {b.start_seq, b.end_seq};
		for (u32 x : v)
			for (int sh = 24; sh >= 0; sh -= 8)
				out[n++] = u8(x >> sh);
	};
	u32 i = 0;
	if (tp->dsack) {
		put(tp->dsack_block);
		i = 1;
		/* A D-SACK block is reported once. */
		tp->dsack = 0;
	}
	for (u32 j = 0; i < blocks; i++, j++)
		put(tp->sack_blocks[j]);
	return n;
}

void tcp_in_data_queue(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	net_namespace *net = sock_net(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	if (cb->seq == cb->end_seq) {
		skb_free_now(skb);
		return;
	}
	tp->dsack = 0;
	bool fin = cb->tcp_flags & TCPHDR_FIN;
	if (cb->seq == tp->rcv_nxt ||
	    (seq_before(cb->seq, tp->rcv_nxt) && seq_after(cb->end_seq, tp->rcv_nxt))) {
		if (cb->seq != tp->rcv_nxt)
			tcp_in_dsack_set(sk, cb->seq, tp->rcv_nxt); /* partly old */
		if (!tcp_in_receive_window(tp) &&
		    !(fin && cb->end_seq - tp->rcv_nxt == 1 && cb->seq == tp->rcv_nxt)) {
			/* A closed window takes a bare FIN only. */
			tcp_ext_count(net, TCPEXT_ZERO_WINDOW_DROP);
			tcp_in_enter_quickack(sk, TCP_QUICK_ACKS);
			ack_schedule(tp);
			tcp_in_drop(sk, skb, tcp_drop_reason::TCP_ZEROWINDOW);
			return;
		}
		if (tcp_in_rmem_schedule(sk, skb)) {
			tp->ack_pending |= TCP_ACK_NOMEM | TCP_ACK_NOW | TCP_ACK_SCHEDULED;
			tcp_in_data_ready(sk);
			if (!skb_queue_empty(&sk->receive_queue) && skb->len) {
				tcp_ext_count(net, TCPEXT_RCVQ_DROP);
				tcp_in_drop(sk, skb, tcp_drop_reason::PROTO_MEM);
				return;
			}
			/* An in-order segment into an empty queue always goes in. */
		}
		bool data = cb->end_seq - (fin ? 1 : 0) != tp->rcv_nxt;
		if (data)
			tcp_in_data_event(sk, skb);
		tcp_in_queue_rcv(sk, skb);
		if (fin)
			tcp_fin(sk);
		if (!RB_EMPTY_ROOT(&tp->ooo_queue)) {
			ooo_queue_move(sk);
			/* A filled gap is acknowledged at once. */
			if (RB_EMPTY_ROOT(&tp->ooo_queue))
				tp->ack_pending |= TCP_ACK_NOW;
		}
		if (tp->num_sacks)
			sack_remove(tp);
		tcp_in_fast_path_check(sk);
		if (!sock_flag(sk, SOCK_FLAG_DEAD))
			tcp_in_data_ready(sk);
		return;
	}
	if (!seq_after(cb->end_seq, tp->rcv_nxt)) {
		/* Entirely old: a retransmission of what arrived already. */
		tcp_ext_count(net, TCPEXT_DELAYED_ACK_LOST);
		tcp_in_dsack_set(sk, cb->seq, cb->end_seq);
		tcp_in_enter_quickack(sk, TCP_QUICK_ACKS);
		ack_schedule(tp);
		tcp_in_drop(sk, skb, tcp_drop_reason::TCP_OLD_DATA);
		return;
	}
	if (!seq_before(cb->seq, tp->rcv_nxt + tcp_in_receive_window(tp))) {
		/* Beyond the window (a zero-window probe, say). */
		tcp_ext_count(net, TCPEXT_BEYOND_WINDOW);
		tcp_in_enter_quickack(sk, TCP_QUICK_ACKS);
		ack_schedule(tp);
		tcp_in_drop(sk, skb, tcp_drop_reason::TCP_OVERWINDOW);
		return;
	}
	ooo_insert(sk, skb);
}

int tcp_in_repair_queue(sock *sk, sock_message *m, size_t len)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!len)
		return 0;
	if (len > size_t(sk->rcvbuf))
		return -ENOMEM;
	skbuff *skb = __alloc_skb(u32(len), sk->allocation);
	if (!skb)
		return -ENOMEM;
	if (_copy_from_iter(skb_put(skb, u32(len)), len, &m->iter) != len) {
		skb_free_now(skb);
		return -EFAULT;
	}
	if (tcp_in_rmem_schedule(sk, skb)) {
		skb_free_now(skb);
		return -ENOMEM;
	}
	tcp_segment_cb *cb = tcp_cb(skb);
	*cb = {};
	cb->seq = tp->rcv_nxt;
	cb->end_seq = cb->seq + u32(len);
	tcp_in_queue_rcv(sk, skb);
	return int(len);
}

} // extern "C"
