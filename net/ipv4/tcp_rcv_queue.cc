/*
 * TCP's receive queues: in-order data goes to the receive queue the user
 * reads, data beyond a hole waits in a tree ordered by sequence (no
 * overlaps, its highest buffer remembered for the common append) and
 * moves over when the hole fills. The receiver's SACK blocks (up to 4,
 * the most recent first) and the D-SACK block for duplicates are kept
 * here and written into the ACKs. When receive memory runs short, the
 * queues are first collapsed (runs of buffers whose memory outweighs their
 * data copied into compact ones), then out-of-order data above the
 * newcomer is dropped.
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

/* Frees out-of-order data from the top down, never below the newcomer, an eighth of the buffer
 * at a time until memory fits and TCP is not short: whether any went. */
bool ooo_prune(sock *sk, const skbuff *newcomer)
{
	tcp_sock *tp = tcp_sk(sk);
	if (RB_EMPTY_ROOT(&tp->ooo_queue))
		return false;
	u32 seq = tcp_cb(const_cast<skbuff *>(newcomer))->seq;
	int goal = sk->rcvbuf / 8;
	bool dropped = false;
	rbtree_node *node = &tcp_cb(tp->ooo_tail)->ooo_node;
	while (node) {
		skbuff *skb = tcp_ooo_skb(node);
		if (seq_after(seq, tcp_cb(skb)->seq))
			break; /* the newcomer lands after it: keep it */
		rbtree_node *prev = rb_prev(node);
		rb_erase(node, &tp->ooo_queue);
		goal -= int(skb->truesize);
		tcp_in_drop(sk, skb, tcp_drop_reason::TCP_OFO_QUEUE_PRUNE);
		dropped = true;
		node = prev;
		tp->ooo_tail = prev ? tcp_ooo_skb(prev) : nullptr;
		if (!node || goal <= 0) {
			if (atomic_read(&sk->rmem_alloc) <= sk->rcvbuf && !tcp_memory_pressed())
				break;
			goal = sk->rcvbuf / 8;
		}
	}
	if (dropped) {
		tcp_ext_count(sock_net(sk), TCPEXT_OFO_PRUNED);
		if (sack_on(tp)) {
			tp->num_sacks = 0;
			tp->dsack = 0;
		}
	}
	return dropped;
}

/* Data bytes of a compact buffer made by collapsing. */
constexpr u32 COLLAPSE_SIZE = 3840;

/* The next buffer of a range: in the receive queue (q), or in the tree. */
skbuff *range_next(skbuff *skb, skbuff_queue *q)
{
	if (q)
		return skb_peek_next(skb, q);
	rbtree_node *n = rb_next(&tcp_cb(skb)->ooo_node);
	return n ? tcp_ooo_skb(n) : nullptr;
}

void range_remove(sock *sk, skbuff *skb, skbuff_queue *q)
{
	if (q)
		skb_unlink(skb, q);
	else
		rb_erase(&tcp_cb(skb)->ooo_node, &tcp_sk(sk)->ooo_queue);
	tcp_ext_count(sock_net(sk), TCPEXT_RCV_COLLAPSED);
	skb_free_now(skb);
}

/* Whether a buffer's memory holds more window than its data. */
bool collapse_worth(const tcp_sock *tp, const skbuff *skb)
{
	return ((u64(skb->truesize) * tp->window_scaling_ratio) >> 8) > skb->len;
}

void tree_insert(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	rbtree_node **link = &tp->ooo_queue.node, *parent = nullptr;
	u32 seq = tcp_cb(skb)->seq;
	while (*link) {
		parent = *link;
		link = seq_before(seq, tcp_cb(tcp_ooo_skb(parent))->seq) ? &parent->left
									 : &parent->right;
	}
	rb_link_node(&tcp_cb(skb)->ooo_node, parent, link);
	rb_insert_color(&tcp_cb(skb)->ooo_node, &tp->ooo_queue);
}

/*
 * Copies the data of [start, end) from head on (up to tail, exclusive) into compact buffers of
 * at most COLLAPSE_SIZE bytes, freeing the copied ones; buffers worth keeping at the front stay.
 * q is the receive queue, or none for a range of the tree.
 */
void collapse_range(sock *sk, skbuff_queue *q, skbuff *head, skbuff *tail, u32 start, u32 end)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *skb = head, *next;
	for (; skb && skb != tail; skb = next) {
		next = range_next(skb, q);
		tcp_segment_cb *cb = tcp_cb(skb);
		if (!seq_before(start, cb->end_seq)) {
			/* Nothing of it is still wanted. */
			range_remove(sk, skb, q);
			continue;
		}
		if (!(cb->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)) &&
		    (collapse_worth(tp, skb) || seq_before(cb->seq, start)))
			break;
		if (next && next != tail && cb->end_seq != tcp_cb(next)->seq)
			break;
		start = cb->end_seq;
	}
	if (!skb || skb == tail || (tcp_cb(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
		return;
	skbuff_queue made;
	skb_queue_init(&made);
	while (seq_before(start, end)) {
		u32 copy = end - start < COLLAPSE_SIZE ? end - start : COLLAPSE_SIZE;
		skbuff *nskb = __alloc_skb(copy, GFP_ATOMIC);
		if (!nskb)
			break;
		memcpy(nskb->cb, skb->cb, sizeof(tcp_segment_cb));
		tcp_segment_cb *ncb = tcp_cb(nskb);
		ncb->seq = ncb->end_seq = start;
		ncb->tcp_flags &= u16(~(TCPHDR_SYN | TCPHDR_FIN));
		if (q)
			__skb_insert(nskb, skb->prev, skb, q);
		else
			skb_queue_tail(&made, nskb);
		skb_set_owner_r(nskb, sk);
		while (copy) {
			tcp_segment_cb *cb = tcp_cb(skb);
			u32 offset = start - cb->seq, size = cb->end_seq - start;
			if (size) {
				if (size > copy)
					size = copy;
				if (skb_copy_bits(skb, offset, skb_put(nskb, size), size))
					break;
				ncb->end_seq += size;
				copy -= size;
				start += size;
			}
			if (!seq_before(start, cb->end_seq)) {
				next = range_next(skb, q);
				range_remove(sk, skb, q);
				skb = next;
				if (!skb || skb == tail ||
				    (tcp_cb(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
					goto done;
			}
		}
	}
done:
	if (!q)
		while (skbuff *m = skb_dequeue(&made))
			tree_insert(sk, m);
}

/* The tree's runs of touching buffers collapsed; single small buffers are left, until they
 * add up to an eighth of the buffer. */
void collapse_ooo(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	rbtree_node *first = rb_first(&tp->ooo_queue);
	if (!first)
		return;
	u32 tiny_memory = 0, budget = u32(sk->rcvbuf) / 8;
	skbuff *head = tcp_ooo_skb(first);
	u32 start = tcp_cb(head)->seq, end = tcp_cb(head)->end_seq;
	for (skbuff *skb = range_next(head, nullptr);; skb = range_next(skb, nullptr)) {
		/* A run ends at a hole, or with the tree. */
		if (!skb || seq_after(tcp_cb(skb)->seq, end) ||
		    seq_before(tcp_cb(skb)->end_seq, start)) {
			bool single = range_next(head, nullptr) == skb;
			if (single && end - start < COLLAPSE_SIZE) {
				tiny_memory += head->truesize;
				if (tiny_memory > budget)
					break;
			} else {
				collapse_range(sk, nullptr, head, skb, start, end);
			}
			if (!skb)
				break;
			head = skb;
			start = tcp_cb(skb)->seq;
			end = tcp_cb(skb)->end_seq;
			continue;
		}
		if (seq_before(tcp_cb(skb)->seq, start))
			start = tcp_cb(skb)->seq;
		if (seq_after(tcp_cb(skb)->end_seq, end))
			end = tcp_cb(skb)->end_seq;
	}
	rbtree_node *last = rb_last(&tp->ooo_queue);
	tp->ooo_tail = last ? tcp_ooo_skb(last) : nullptr;
}

/* Whether receive memory in use is within the buffer (a segment is admitted while it is: the
 * window offered may end inside the buffer's last segment). */
bool rmem_within_buffer(const sock *sk)
{
	return atomic_read(&sk->rmem_alloc) <= sk->rcvbuf;
}

/* Whether TCP's memory accounting grants size more bytes of receive memory: the socket's
 * forward credit, or pages charged to "tcp_mem" (refused under its limits). */
bool rmem_granted(sock *sk, int size)
{
	return size <= sk->forward_alloc ||
	       sock_mem_schedule_pages(sk, size - sk->forward_alloc, SOCK_MEM_RECEIVE);
}

/* Receive memory back within the buffer: collapsing, then dropping out-of-order data above the
 * newcomer. Whether it is. */
bool rmem_prune(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!atomic_read(&sk->rmem_alloc))
		return false;
	tcp_ext_count(sock_net(sk), TCPEXT_PRUNE_CALLED);
	if (atomic_read(&sk->rmem_alloc) > sk->rcvbuf) {
		/* Over the buffer already: no quick ACKs; a buffer that may grow grows to what is
		 * in use, else the window stops growing at two segments. */
		tp->ack_quick = 0;
		int most = tcp_net(sock_net(sk))->tcp_rmem[2];
		if (sk->rcvbuf < most && !(sk->userlocks & SOCK_RCVBUF_LOCK) &&
		    !tcp_memory_pressed() && tcp_memory_below_first_limit()) {
			int used = atomic_read(&sk->rmem_alloc);
			sk->rcvbuf = used < most ? used : most;
		}
		if (atomic_read(&sk->rmem_alloc) > sk->rcvbuf) {
			u32 two = 2 * u32(tp->advmss);
			tp->rcv_window_limit = tp->rcv_window_clamp && tp->rcv_window_clamp < two
						   ? tp->rcv_window_clamp
						   : two;
		}
	} else if (tcp_memory_pressed()) {
		tcp_limit_window_growth(sk);
	}
	if (rmem_within_buffer(sk))
		return true;
	/* Collapsing costs copies: only after an eighth of the buffer came in since the last. */
	if (tp->rcv_admitted >= u32(sk->rcvbuf) / 8) {
		tp->rcv_admitted = 0;
		collapse_ooo(sk);
		skbuff *head = skb_peek(&sk->receive_queue);
		if (head)
			collapse_range(sk, &sk->receive_queue, head, nullptr, tp->read_seq,
				       tp->rcv_nxt);
		if (rmem_within_buffer(sk))
			return true;
	}
	(void)ooo_prune(sk, skb);
	if (rmem_within_buffer(sk))
		return true;
	tcp_ext_count(sock_net(sk), TCPEXT_RCV_PRUNED);
	tp->fast_path_word = 0;
	return false;
}

/* Receive memory for size bytes of skb, within the buffer and TCP's memory limits: 0, or -1
 * when neither pruning nor dropping out-of-order data above it leaves room. */
int tcp_in_rmem_schedule(sock *sk, skbuff *skb, int size)
{
	if (rmem_within_buffer(sk) && rmem_granted(sk, size))
		return 0;
	if (!rmem_prune(sk, skb))
		return -1;
	/* The accounting may still refuse (TCP as a whole is short): what waits above the
	 * newcomer goes first. */
	while (!rmem_granted(sk, size))
		if (!ooo_prune(sk, skb))
			return -1;
	return 0;
}

/* Memory newly charged to the receive side, for collapsing's rate limit. */
void rcv_admit(sock *sk, const skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->rcv_admitted < u32(sk->rcvbuf))
		tp->rcv_admitted += skb->truesize;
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
	skbuff *tail = skb_peek_tail(&sk->receive_queue);
	bool stolen = false;
	if (tail && tcp_in_try_coalesce(sk, tail, skb, &stolen)) {
		skb_free_now(skb);
		return;
	}
	skb_dst_drop(skb);
	skb_set_owner_r(skb, sk);
	rcv_admit(sk, skb);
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
	if (tcp_in_rmem_schedule(sk, skb, int(skb->truesize))) {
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
	{
		/* The newcomer continues the highest buffer: it joins it. */
		skbuff *tail = tp->ooo_tail;
		bool stolen = false;
		u16 segs = skb_shinfo(skb)->gso_segs, tail_segs = skb_shinfo(tail)->gso_segs;
		if (tcp_in_try_coalesce(sk, tail, skb, &stolen)) {
			u32 total = u32(tail_segs ? tail_segs : 1) + (segs ? segs : 1);
			skb_shinfo(tail)->gso_segs = u16(total < 0xffff ? total : 0xffff);
			if (sack_on(tp))
				tcp_in_grow_window(sk, skb, true);
			skb_free_now(skb);
			skb = nullptr;
			goto add_sack;
		}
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
		/* Without SACK the window stays, so the peer's duplicate ACKs start its fast
		 * retransmit. */
		if (sack_on(tp))
			tcp_in_grow_window(sk, skb, false);
		skb_dst_drop(skb);
		skb_set_owner_r(skb, sk);
		rcv_admit(sk, skb);
	}
}

} // namespace

extern "C" {

bool tcp_in_try_coalesce(sock *sk, skbuff *tail, skbuff *skb, bool *stolen)
{
	tcp_segment_cb *tcb = tcp_cb(tail), *cb = tcp_cb(skb);
	*stolen = false;
	if ((tcb->tcp_flags & TCPHDR_FIN) || cb->seq != tcb->end_seq)
		return false;
	int delta = 0;
	if (!skb_merge_into(tail, skb, stolen, &delta))
		return false;
	/* The tail's memory grows by what it took over. */
	if (delta) {
		tail->truesize += u32(delta);
		atomic_add(delta, &sk->rmem_alloc);
		sk->forward_alloc -= delta;
	}
	tcp_ext_count(sock_net(sk), TCPEXT_RCV_COALESCE);
	tcb->end_seq = cb->end_seq;
	tcb->ack_seq = cb->ack_seq;
	tcb->tcp_flags |= cb->tcp_flags;
	if (cb->bits & TCP_CB_HAS_RX_TIMESTAMP) {
		tail->tstamp = skb->tstamp;
		tcb->bits |= TCP_CB_HAS_RX_TIMESTAMP;
	}
	return true;
}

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
	if (tcp_ecn_accurate(tp) && tcp_accecn_field(tp, TCP_ACCECN_OPT_DSACK) &&
	    seq_before(seq, tp->rcv_nxt) && seq == tp->dsack_block.start_seq)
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
		if (tcp_in_rmem_schedule(sk, skb, int(skb->truesize))) {
			tp->ack_pending |= TCP_ACK_NOMEM | TCP_ACK_NOW | TCP_ACK_SCHEDULED;
			tcp_in_data_ready(sk);
			if (!skb_queue_empty(&sk->receive_queue) && skb->len) {
				tcp_ext_count(net, TCPEXT_RCVQ_DROP);
				tcp_in_drop(sk, skb, tcp_drop_reason::PROTO_MEM);
				return;
			}
			/* An in-order segment into an empty queue always goes in, charged beyond
			 * the limits. */
			tcp_forced_mem_charge(sk, int(skb->truesize));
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
	tcp_segment_cb *cb = tcp_cb(skb);
	*cb = {};
	cb->seq = tp->rcv_nxt;
	cb->end_seq = cb->seq + u32(len);
	if (tcp_in_rmem_schedule(sk, skb, int(skb->truesize))) {
		tcp_ext_count(sock_net(sk), TCPEXT_RCVQ_DROP);
		skb_free_now(skb);
		return -ENOMEM;
	}
	tcp_in_queue_rcv(sk, skb);
	return int(len);
}

} // extern "C"
