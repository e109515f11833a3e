/*
 * The sender's SACK scoreboard: the blocks of an arriving ACK mark the
 * segments of the retransmit queue the peer holds, a first block below the
 * acknowledgment (or inside the second) is a D-SACK of a duplicate, and
 * blocks that cannot be true are counted and ignored. D-SACKs of resent
 * segments prove retransmissions spurious (the undo count falls), and
 * reordering seen in the SACKs raises the reordering degree. The counts
 * of SACKed, lost and resent segments are kept beside the marks.
 */
#include <norva/bug.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/printk.h>

#include "tcp_internal.h"

namespace
{

bool block_valid(const tcp_sock *tp, const tcp_sack_block &b)
{
	return !seq_after(b.end_seq, tp->snd_nxt) && seq_before(b.start_seq, b.end_seq) &&
	       seq_before(b.start_seq, tp->snd_nxt) && seq_after(b.start_seq, tp->snd_una);
}

/* A D-SACK block of past data that may still prove a retransmission spurious. */
bool dsack_block_valid(const tcp_sock *tp, const tcp_sack_block &b)
{
	if (!tp->undo_seq || seq_after(b.end_seq, tp->snd_una) ||
	    !seq_before(b.start_seq, b.end_seq))
		return false;
	if (!seq_before(b.start_seq, tp->undo_seq))
		return true;
	return seq_after(b.end_seq, tp->undo_seq) &&
	       !seq_before(b.start_seq, b.end_seq - tp->peer_window_max);
}

/* A D-SACK in the first block: the duplicates it reports, or 0 when it is none or dubious. */
u32 dsack_check(sock *sk, const tcp_parsed_options *opts, u32 ack, u32 prior_snd_una, bool *seen,
		u32 *flags)
{
	tcp_sock *tp = tcp_sk(sk);
	net_namespace *net = sock_net(sk);
	const tcp_sack_block &b0 = opts->sack_blocks[0];
	bool dsack = false;
	if (seq_before(b0.start_seq, ack)) {
		dsack = true;
		tcp_ext_count(net, TCPEXT_DSACK_RECV);
	} else if (opts->sack_count > 1) {
		const tcp_sack_block &b1 = opts->sack_blocks[1];
		if (!seq_after(b0.end_seq, b1.end_seq) && !seq_before(b0.start_seq, b1.start_seq)) {
			dsack = true;
			tcp_ext_count(net, TCPEXT_DSACK_OFO_RECV);
		}
	}
	*seen = dsack;
	if (!dsack)
		return 0;
	u32 len = b0.end_seq - b0.start_seq;
	u32 mss = tp->mss_cache ? tp->mss_cache : 1;
	bool dubious = !seq_before(b0.start_seq, b0.end_seq) || len > tp->peer_window_max;
	u32 dups = len > mss ? (len + mss - 1) / mss : 1;
	if (!dubious) {
		tp->dsack_count += dups;
		/* More duplicates than were ever sent again: not ours to believe. */
		if (tp->dsack_count > tp->retrans_total)
			dubious = true;
	}
	if (dubious) {
		tcp_ext_count(net, TCPEXT_DSACK_IGNORED_DUBIOUS);
		return 0;
	}
	tcp_ext_add(net, TCPEXT_DSACK_RECV_SEGS, dups);
	/* Both copies of the tail-loss probe arrived; else, after reordering, RACK may widen. */
	if (tp->tlp_high_seq && b0.end_seq == tp->tlp_high_seq)
		*flags |= ACKF_PROBE_DUPLICATED;
	else if (tp->reorder_events)
		tp->rack.dsack_seen = true;
	/* Each duplicate of a retransmission since the reduction began proves one spurious. */
	if (tp->undo_seq && tp->undo_count > 0 && !seq_after(b0.end_seq, prior_snd_una) &&
	    seq_after(b0.end_seq, tp->undo_seq))
		tp->undo_count = tp->undo_count > s32(dups) ? tp->undo_count - s32(dups) : 0;
	return dups;
}

/* What one ACK's SACK blocks found, gathered across the blocks. */
struct sack_walk_state {
	u32 flags;     /* ACKF_* */
	u32 low;       /* the lowest never-resent segment newly SACKed below the highest */
	u32 mss;       /* the MSS the walk splits aggregates at */
	u32 delivered; /* segments newly SACKed */
	u32 delivered_bytes;
};

/* What an aggregate may hold: a segment count in its u16, fewer bytes than that many 8-byte
 * segments. */
constexpr u32 SACK_AGGREGATE_SEGS = 65535, SACK_AGGREGATE_BYTES = 65535 * 8;

/* The per-segment size of a sent buffer: an aggregate's own, else its length. */
u32 seg_size_of(const skbuff *skb)
{
	const tcp_segment_cb *cb = reinterpret_cast<const tcp_segment_cb *>(skb->cb);
	return cb->seg_count > 1 ? cb->seg_size : skb->len;
}

/*
 * Tags the range seq..end_seq of n segments (len bytes) whose marks are *st: the counts follow
 * the marks. skb is the buffer the range was sent in (its send time feeds RACK).
 */
void sack_tag(sock *sk, sack_walk_state *state, skbuff *skb, u8 *st, u32 seq, u32 end_seq, u32 n,
	      u32 len, bool dsack)
{
	tcp_sock *tp = tcp_sk(sk);
	if (dsack && (*st & (TCP_SACK_RETRANS | TCP_SACK_EVER_RETRANS))) {
		if (tp->undo_seq && tp->undo_count > 0 && seq_after(end_seq, tp->undo_seq))
			tp->undo_count = tp->undo_count > s32(n) ? tp->undo_count - s32(n) : 0;
		if ((*st & TCP_SACK_ACKED) && seq_before(seq, state->low))
			state->low = seq;
	}
	/* About to be freed by the cumulative ACK. */
	if (!seq_after(end_seq, tp->snd_una))
		return;
	if (!(*st & TCP_SACK_ACKED)) {
		tcp_in_rate_skb_delivered(sk, skb);
		tcp_in_rack_advance(sk, skb);
		if (*st & TCP_SACK_RETRANS) {
			*st &= u8(~TCP_SACK_RETRANS);
			tp->retrans -= n;
		} else if (!(*st & TCP_SACK_EVER_RETRANS)) {
			if (seq_before(seq, tcp_in_highest_sack_seq(sk)) &&
			    seq_before(seq, state->low))
				state->low = seq;
			if (!seq_after(end_seq, tp->recover))
				state->flags |= ACKF_FIRST_SEND_DELIVERED;
		}
		if (*st & TCP_SACK_LOST) {
			*st &= u8(~TCP_SACK_LOST);
			tp->lost -= n;
		}
		*st |= TCP_SACK_ACKED;
		state->flags |= ACKF_NEW_SACKED;
		tp->sacked += n;
		state->delivered += n;
		state->delivered_bytes += len;
		/* At or above the highest SACK: what follows the range is the segment just above
		 * (the rest of skb when only its head was tagged). */
		if (!seq_before(seq, tcp_in_highest_sack_seq(sk)))
			tp->highest_sacked =
			    end_seq == tcp_cb(skb)->end_seq ? tcp_retransmit_queue_next(skb) : skb;
	}
	if (dsack && (*st & TCP_SACK_RETRANS)) {
		/* The retransmission was redundant. */
		*st &= u8(~TCP_SACK_RETRANS);
		tp->retrans -= n;
	}
}

/*
 * Whether skb lies inside start..end: 1 inside, 0 outside, negative when an aggregate that
 * straddles the block could not be split. A straddling aggregate is split at a segment
 * boundary first, so that only whole segments the block covers are tagged.
 */
int sack_match(sock *sk, const sack_walk_state *state, skbuff *skb, u32 start, u32 end)
{
	tcp_segment_cb *cb = tcp_cb(skb);
	bool inside = !seq_after(start, cb->seq) && !seq_before(end, cb->end_seq);
	if (inside || cb->seg_count <= 1 || !seq_after(cb->end_seq, start) ||
	    !seq_before(cb->seq, end))
		return inside;
	u32 mss = cb->seg_size ? cb->seg_size : state->mss;
	bool starts_inside = !seq_after(start, cb->seq);
	u32 cut;
	if (!starts_inside) {
		cut = start - cb->seq;
		if (cut < mss)
			cut = mss;
		cut = (cut + mss - 1) / mss * mss;
	} else {
		cut = end - cb->seq;
		if (cut < mss)
			return -EINVAL;
		cut = cut / mss * mss;
	}
	if (cut >= skb->len)
		return 0;
	if (tcp_split_segment(sk, skb, cut))
		return -ENOMEM;
	return starts_inside;
}

/* Whether next's data may join prev's in the scoreboard: they may merge, they adjoin, and no
 * FIN or SYN would land inside. */
bool sack_can_merge(const skbuff *prev, const skbuff *next)
{
	const tcp_segment_cb *p = reinterpret_cast<const tcp_segment_cb *>(prev->cb);
	const tcp_segment_cb *n = reinterpret_cast<const tcp_segment_cb *>(next->cb);
	return tcp_can_merge(prev, next) && !(p->tcp_flags & (TCPHDR_FIN | TCPHDR_SYN)) &&
	       !(n->tcp_flags & TCPHDR_SYN) && p->end_seq == n->seq;
}

/* Whether the first len bytes of skb can join prev's tail: linear bytes into prev's linear tail
 * room (grown when needed), fragment bytes into prev's free fragment slots. False when they
 * cannot, or there is no memory for it. */
bool sack_make_room(sock *sk, skbuff *prev, const skbuff *skb, u32 len)
{
	u32 head = skb_headlen(skb);
	if (!head) {
		const skbuff_shared_info *sh = skb_shinfo(skb);
		unsigned need = 0;
		for (u32 at = 0; need < sh->nr_frags && at < len; need++)
			at += sh->frags[need].len;
		return !skb_cloned(prev) && skb_shinfo(prev)->nr_frags + need <= MAX_SKB_FRAGS;
	}
	if (head < len || skb_is_nonlinear(prev))
		return false;
	if (skb_tailroom(prev) >= len)
		return true;
	/* A buffer its transmitted copy still holds keeps its head as it is. */
	if (skb_shared(prev))
		return false;
	u32 before = prev->truesize;
	if (pskb_expand_head(prev, 0, len - skb_tailroom(prev), GFP_ATOMIC))
		return false;
	int grown = int(prev->truesize) - int(before);
	tcp_forced_mem_charge(sk, grown);
	sk->wmem_queued += grown;
	sk->forward_alloc -= grown;
	return true;
}

/*
 * Moves the first n segments (len bytes, seqlen of sequence space) of skb to the end of prev,
 * which has room for them (sack_make_room).
 */
void sack_move(skbuff *prev, skbuff *skb, u32 n, u32 len, u32 seqlen, u32 size)
{
	tcp_segment_cb *pcb = tcp_cb(prev), *cb = tcp_cb(skb);
	if (len)
		WARN_ON_ONCE(skb_move_head_bytes(prev, skb, len) != len);
	u32 pn = tcp_seg_count(prev);
	pcb->seg_count = u16(pn + n);
	pcb->seg_size = u16(size);
	pcb->end_seq += seqlen;
	pcb->sack_state |= u8(cb->sack_state & TCP_SACK_EVER_RETRANS);
	cb->seq += seqlen;
	if (cb->seg_count > 1) {
		cb->seg_count = u16(cb->seg_count - n);
		if (cb->seg_count == 1)
			cb->seg_count = 0;
	}
	if (cb->seg_count <= 1)
		cb->seg_size = 0;
}

/* Frees skb, which a merge emptied: its FIN, end of record, time-stamp request and send time
 * go to prev. */
void sack_unlink_merged(sock *sk, skbuff *prev, skbuff *skb)
{
	tcp_segment_cb *pcb = tcp_cb(prev), *cb = tcp_cb(skb);
	pcb->tcp_flags |= u16(cb->tcp_flags & (TCPHDR_FIN | TCPHDR_PSH));
	pcb->bits |= u8(cb->bits & (TCP_CB_EOR | TCP_CB_TXSTAMP_ACK));
	if (skb_shinfo(skb)->tx_flags || (cb->bits & TCP_CB_TXSTAMP_ACK)) {
		skb_shinfo(prev)->tx_flags |= skb_shinfo(skb)->tx_flags;
		skb_shinfo(prev)->tskey = skb_shinfo(skb)->tskey;
	}
	pcb->sent_at = cb->sent_at;
	pcb->tx.order = cb->tx.order;
	tcp_retransmit_queue_unlink(sk, skb);
	tcp_free_queued_buffer(sk, skb);
	tcp_ext_count(sock_net(sk), TCPEXT_SACK_MERGED);
}

enum class sack_shift { fallback, nothing, shifted, consumed };

/*
 * Shifts the part of skb that start..end covers into its SACKed predecessor, tagging it on the
 * way, so that runs of SACKed segments become one buffer. The result says whether the segment
 * must be matched instead (fallback), was left alone (nothing), lost its head (shifted) or went
 * whole into the predecessor (consumed).
 */
sack_shift sack_shift_into_prev(sock *sk, sack_walk_state *state, skbuff *skb, u32 start, u32 end,
				bool dsack, skbuff **prev_out)
{
	tcp_sock *tp = tcp_sk(sk);
	net_namespace *net = sock_net(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	skbuff *prev = tcp_retransmit_queue_prev(skb);
	u32 n = tcp_seg_count(skb);
	auto fallback = [&] {
		tcp_ext_count(net, TCPEXT_SACK_SHIFT_FALLBACK);
		return sack_shift::fallback;
	};
	if (((cb->sack_state & TCP_SACK_RETRANS) && !(cb->sack_state & TCP_SACK_LOST) && !dsack) ||
	    !seq_after(cb->end_seq, tp->snd_una) || !prev ||
	    (tcp_cb(prev)->sack_state & TCP_SACK_TAG_BITS) != TCP_SACK_ACKED ||
	    !sack_can_merge(prev, skb) || !skb->len)
		return fallback();
	bool inside = !seq_after(start, cb->seq) && !seq_before(end, cb->end_seq);
	u32 size = seg_size_of(prev), len, seqlen, moved;
	if (inside) {
		if (seg_size_of(skb) != size)
			return fallback();
		len = skb->len;
		seqlen = cb->end_seq - cb->seq;
		moved = n;
	} else {
		if (!seq_after(cb->end_seq, start) || n <= 1)
			return sack_shift::nothing;
		/* Head merges only: the covered part must start where the segment does. */
		if (seq_after(start, cb->seq))
			return fallback();
		len = end - cb->seq;
		if (len < size)
			return sack_shift::nothing;
		len = len / size * size;
		if (seg_size_of(skb) != size)
			return fallback();
		if (!seq_after(cb->seq + len, tp->snd_una))
			return fallback();
		moved = len / size;
		if (moved >= n)
			return sack_shift::nothing;
		seqlen = len;
	}
	if (tcp_seg_count(prev) + moved > SACK_AGGREGATE_SEGS ||
	    prev->len + len >= SACK_AGGREGATE_BYTES)
		return fallback();
	if (!sack_make_room(sk, prev, skb, len))
		return fallback();
	/* The moved part is tagged with the segment's marks (the rest keeps them), then joins the
	 * SACKed predecessor. */
	u8 st = cb->sack_state;
	sack_tag(sk, state, skb, &st, cb->seq, cb->seq + seqlen, moved, len, dsack);
	sack_move(prev, skb, moved, len, seqlen, size);
	*prev_out = prev;
	if (cb->seq != cb->end_seq) {
		tcp_ext_count(net, TCPEXT_SACK_SHIFTED);
		return sack_shift::shifted;
	}
	sack_unlink_merged(sk, prev, skb);
	/* The run may go on: a following aggregate already SACKed joins whole. */
	skbuff *next = tcp_retransmit_queue_next(prev);
	if (next && (tcp_cb(next)->sack_state & TCP_SACK_TAG_BITS) == TCP_SACK_ACKED &&
	    seg_size_of(next) == size && sack_can_merge(prev, next) &&
	    tcp_seg_count(prev) + tcp_seg_count(next) <= SACK_AGGREGATE_SEGS &&
	    prev->len + next->len < SACK_AGGREGATE_BYTES) {
		tcp_segment_cb *ncb = tcp_cb(next);
		if (sack_make_room(sk, prev, next, next->len)) {
			sack_move(prev, next, tcp_seg_count(next), next->len,
				  ncb->end_seq - ncb->seq, size);
			sack_unlink_merged(sk, prev, next);
		}
	}
	return sack_shift::consumed;
}

/*
 * Where a walk for seq starts: pos itself when it already starts after seq (what lies between
 * was walked), else the segment that holds seq or the first after it, searched in the tree.
 * None when seq lies past the sent data.
 */
skbuff *sack_locate(sock *sk, skbuff *pos, u32 seq)
{
	if (pos && seq_after(tcp_cb(pos)->seq, seq))
		return pos;
	return tcp_retransmit_queue_find(sk, seq);
}

/*
 * Tags the retransmit queue for one block start..end (a D-SACK when dsack) from the segment skb on.
 * *pos becomes the segment the walk stopped at (the first at or after end, none past the sent
 * data). 0, or negative when a split found no memory (the rest of this ACK's blocks wait for
 * the next one).
 */
int sack_walk(sock *sk, sack_walk_state *state, skbuff *skb, u32 start, u32 end, bool dsack,
	      skbuff **pos)
{
	while (skb) {
		tcp_segment_cb *cb = tcp_cb(skb);
		if (!seq_before(cb->seq, end))
			break;
		skbuff *prev = nullptr;
		sack_shift r = sack_shift_into_prev(sk, state, skb, start, end, dsack, &prev);
		if (r == sack_shift::consumed) {
			skb = tcp_retransmit_queue_next(prev);
			continue;
		}
		if (r == sack_shift::fallback) {
			int in = sack_match(sk, state, skb, start, end);
			if (in < 0) {
				*pos = skb;
				return in;
			}
			if (in) {
				sack_tag(sk, state, skb, &cb->sack_state, cb->seq, cb->end_seq,
					 tcp_seg_count(skb), skb->len, dsack);
				/* RACK has no more to learn of it. */
				if (cb->sack_state & TCP_SACK_ACKED)
					tcp_sent_by_time_leave(skb);
			}
		}
		skb = tcp_retransmit_queue_next(skb);
	}
	*pos = skb;
	return 0;
}

/*
 * Walks the sorted blocks. What the previous ACK's blocks (the cache, kept while anything is
 * SACKed) covered was tagged then: only the parts of a block outside them are walked. A D-SACK
 * is always walked whole. A block that starts at or above the highest SACK is entered at the
 * segment just above it; any other from where the last walk stopped.
 */
void sack_walk_blocks(sock *sk, sack_walk_state *state, const tcp_sack_block *used,
		      const bool *used_dsack, u32 n)
{
	tcp_sock *tp = tcp_sk(sk);
	const tcp_sack_block *cache = tp->sack_cache;
	skbuff *pos = nullptr;
	u32 c = 0;
	if (tp->sacked)
		while (c < TCP_NUM_SACKS && cache[c].start_seq == cache[c].end_seq)
			c++;
	else
		c = TCP_NUM_SACKS;
	for (u32 i = 0; i < n; i++) {
		u32 start = used[i].start_seq, end = used[i].end_seq, from = start;
		if (used_dsack[i]) {
			if (sack_walk(sk, state, sack_locate(sk, pos, start), start, end, true,
				      &pos) < 0)
				return;
			continue;
		}
		bool done = false;
		skbuff *at = nullptr;
		for (;;) {
			while (c < TCP_NUM_SACKS && !seq_after(cache[c].end_seq, from))
				c++;
			if (c == TCP_NUM_SACKS || !seq_after(end, cache[c].start_seq))
				break;
			/* The part before the cached block; then the block goes on after it. */
			if (seq_before(from, cache[c].start_seq) &&
			    sack_walk(sk, state, sack_locate(sk, at ? at : pos, from), start,
				      cache[c].start_seq, false, &pos) < 0)
				return;
			if (!seq_after(end, cache[c].end_seq)) {
				done = true;
				break;
			}
			from = cache[c].end_seq;
			/* Where the cached block ends the SACKs: the segment just above them. */
			if (tcp_in_highest_sack_seq(sk) == from) {
				at = tp->highest_sacked;
				if (!at) {
					done = true;
					break;
				}
			} else {
				at = nullptr;
			}
		}
		if (done)
			continue;
		if (!at && !seq_before(from, tcp_in_highest_sack_seq(sk))) {
			at = tp->highest_sacked;
			if (!at)
				continue;
		}
		at = sack_locate(sk, at ? at : pos, from);
		if (sack_walk(sk, state, at, start, end, false, &pos) < 0)
			return;
	}
}

} // namespace

extern "C" {

void tcp_in_sack_reordering(sock *sk, u32 low, bool ts)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 high = tcp_in_highest_sack_seq(sk);
	if (!seq_before(low, high))
		return;
	u32 mss = tp->mss_cache;
	if (mss && high - low > tp->reorder_degree * mss) {
		u32 degree = (high - low + mss - 1) / mss;
		u32 max = u32(tcp_net(sock_net(sk))->tcp_max_reordering);
		tp->reorder_degree = degree < max ? degree : max;
	}
	tp->reorder_events++;
	tcp_ext_count(sock_net(sk), ts ? TCPEXT_TS_REORDER : TCPEXT_SACK_REORDER);
}

u32 tcp_segments_in_flight(const tcp_sock *tp)
{
	s64 n = s64(tp->out) - s64(tp->sacked) - s64(tp->lost) + s64(tp->retrans);
	return n > 0 ? u32(n) : 0;
}

void tcp_in_clear_retrans_state(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->sacked = 0;
	tp->lost = 0;
	tp->retrans = 0;
	tp->highest_sacked = nullptr;
	tp->undo_seq = 0;
	tp->undo_count = -1;
	tp->retrans_start = 0;
	tp->rto_count = 0;
	tp->retransmit_resume = nullptr;
	for (skbuff *skb = tcp_retransmit_queue_head(sk); skb; skb = tcp_retransmit_queue_next(skb))
		tcp_cb(skb)->sack_state &= u8(~TCP_SACK_TAG_BITS);
}

bool tcp_in_check_counts(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->sacked + tp->lost <= tp->out && tp->retrans <= tp->out)
		return true;
	/* A slip in the accounting: reported once, and the scoreboard starts over. */
	WARN_ON_ONCE(true);
	tcp_in_clear_retrans_state(sk);
	return false;
}

u32 tcp_in_sacktag(sock *sk, const tcp_parsed_options *opts, u32 ack, u32 prior_snd_una,
		   u32 *delivered)
{
	tcp_sock *tp = tcp_sk(sk);
	net_namespace *net = sock_net(sk);
	if (!opts || !opts->sack_count || !(tp->peer_options.flags & TCP_PEER_SACK_OK))
		return 0;
	sack_walk_state state = {};
	state.low = tp->snd_nxt;
	if (!tp->sacked)
		tp->highest_sacked = tcp_retransmit_queue_head(sk);
	bool dsack_seen;
	u32 dups = dsack_check(sk, opts, ack, prior_snd_una, &dsack_seen, &state.flags);
	if (dups) {
		state.flags |= ACKF_VALID_DSACK;
		*delivered += dups;
	}
	/* Too old to trust. */
	if (seq_before(ack, prior_snd_una - tp->peer_window_max))
		return state.flags;
	state.mss = tp->mss_cache ? tp->mss_cache : 1;
	/* The blocks worth walking, and which of them is the D-SACK. */
	tcp_sack_block used[TCP_NUM_SACKS];
	bool used_dsack[TCP_NUM_SACKS];
	u32 n = 0;
	for (u32 i = 0; i < opts->sack_count && i < TCP_NUM_SACKS; i++) {
		const tcp_sack_block &b = opts->sack_blocks[i];
		/* Only an accepted first block is a D-SACK; a dubious one is an ordinary block. */
		bool dsack = i == 0 && dsack_seen && dups;
		if (!block_valid(tp, b) && !(dsack && dsack_block_valid(tp, b))) {
			if (dsack)
				tcp_ext_count(net, tp->undo_seq ? TCPEXT_DSACK_IGNORED_OLD
								: TCPEXT_DSACK_IGNORED_NO_UNDO);
			/* A block at or below SND.UNA with a moving ACK is reordered ACKs, no
			 * fault. */
			else if (!(!seq_after(b.end_seq, tp->snd_una) && ack != tp->snd_una))
				tcp_ext_count(net, TCPEXT_SACK_DISCARD);
			continue;
		}
		/* Below the cumulative ACK: nothing left to tag. */
		if (!seq_after(b.end_seq, prior_snd_una))
			continue;
		used[n] = b;
		used_dsack[n++] = dsack;
	}
	/* In sequence order (a stable sort: at most four blocks). */
	for (u32 i = 0; i + 1 < n; i++)
		for (u32 j = n - 1; j > i; j--)
			if (seq_after(used[j - 1].start_seq, used[j].start_seq)) {
				tcp_sack_block t = used[j];
				used[j] = used[j - 1];
				used[j - 1] = t;
				bool d = used_dsack[j];
				used_dsack[j] = used_dsack[j - 1];
				used_dsack[j - 1] = d;
			}
	if (tp->out)
		sack_walk_blocks(sk, &state, used, used_dsack, n);
	/* The cache for the next ACK: empty entries first, then this one's blocks. */
	for (u32 i = 0; i < TCP_NUM_SACKS; i++)
		tp->sack_cache[i] =
		    i < TCP_NUM_SACKS - n ? tcp_sack_block{} : used[i - (TCP_NUM_SACKS - n)];
	*delivered += state.delivered;
	/* Unless a time-out's losses are past undoing. */
	if (tp->ca_state != TCP_CA_LOSS || tp->undo_seq)
		tcp_in_sack_reordering(sk, state.low, false);
	(void)tcp_in_check_counts(sk);
	return state.flags;
}

void tcp_sack_acked(sock *sk, const skbuff *skb, u32 n)
{
	tcp_sock *tp = tcp_sk(sk);
	u8 state = tcp_cb(const_cast<skbuff *>(skb))->sack_state;
	if (state & TCP_SACK_ACKED)
		tp->sacked = tp->sacked > n ? tp->sacked - n : 0;
	if (state & TCP_SACK_LOST)
		tp->lost = tp->lost > n ? tp->lost - n : 0;
	if (state & TCP_SACK_RETRANS)
		tp->retrans = tp->retrans > n ? tp->retrans - n : 0;
}

void tcp_sack_unlinking(sock *sk, const skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->highest_sacked == skb)
		tp->highest_sacked = tcp_retransmit_queue_next(skb);
}

u32 tcp_in_highest_sack_seq(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (!tp->sacked)
		return tp->snd_una;
	return tp->highest_sacked ? tcp_cb(tp->highest_sacked)->seq : tp->snd_nxt;
}

} // extern "C"
