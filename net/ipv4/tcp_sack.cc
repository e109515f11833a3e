/*
 * The sender's SACK scoreboard: the blocks of an arriving ACK mark the
 * segments of the write queue the peer holds, a first block below the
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

void tcp_in_sack_reordering(sock *sk, u32 low)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 high = tp->highest_sack_seq;
	if (!high || !seq_before(low, high))
		return;
	u32 mss = tp->mss_cache;
	if (mss && high - low > tp->reorder_degree * mss) {
		u32 degree = (high - low + mss - 1) / mss;
		u32 max = u32(tcp_net(sock_net(sk))->tcp_max_reordering);
		tp->reorder_degree = degree < max ? degree : max;
	}
	tp->reorder_events++;
	tcp_ext_count(sock_net(sk), TCPEXT_SACK_REORDER);
}

} // namespace

extern "C" {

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
	tp->highest_sack_seq = 0;
	tp->undo_seq = 0;
	tp->undo_count = -1;
	tp->retrans_start = 0;
	tp->rto_count = 0;
	for (skbuff *skb = skb_peek(&sk->write_queue); skb && skb != tp->send_head;
	     skb = skb_peek_next(skb, &sk->write_queue))
		tcp_cb(skb)->sack_state &= u8(~(TCP_SACK_ACKED | TCP_SACK_RETRANS | TCP_SACK_LOST));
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
	u32 flags = 0;
	bool dsack_seen;
	u32 dups = dsack_check(sk, opts, ack, prior_snd_una, &dsack_seen, &flags);
	if (dups) {
		flags |= ACKF_VALID_DSACK;
		*delivered += dups;
	}
	/* Too old to trust. */
	if (seq_before(ack, prior_snd_una - tp->peer_window_max))
		return flags;
	u32 low = tp->snd_nxt; /* the lowest never-resent segment SACKed below the highest */
	for (u32 i = 0; i < opts->sack_count; i++) {
		const tcp_sack_block &b = opts->sack_blocks[i];
		if (i == 0 && dsack_seen) {
			/* The D-SACK reports a duplicate, nothing to tag; an unusable one counts.
			 */
			if (!dsack_block_valid(tp, b) && seq_before(b.start_seq, ack))
				tcp_ext_count(net, tp->undo_seq ? TCPEXT_DSACK_IGNORED_OLD
								: TCPEXT_DSACK_IGNORED_NO_UNDO);
			continue;
		}
		if (!block_valid(tp, b)) {
			/* A block at or below SND.UNA with a moving ACK is reordered ACKs, no
			 * fault. */
			if (!(!seq_after(b.end_seq, tp->snd_una) && ack != tp->snd_una))
				tcp_ext_count(net, TCPEXT_SACK_DISCARD);
			continue;
		}
		for (skbuff *skb = skb_peek(&sk->write_queue); skb && skb != tp->send_head;
		     skb = skb_peek_next(skb, &sk->write_queue)) {
			tcp_segment_cb *cb = tcp_cb(skb);
			if (!seq_before(cb->seq, b.end_seq))
				break;
			if (seq_before(cb->seq, b.start_seq) || seq_after(cb->end_seq, b.end_seq) ||
			    (cb->sack_state & TCP_SACK_ACKED))
				continue;
			if (cb->sack_state & TCP_SACK_RETRANS) {
				tp->retrans--;
			} else if (!(cb->sack_state & TCP_SACK_EVER_RETRANS)) {
				if (tp->highest_sack_seq &&
				    seq_before(cb->seq, tp->highest_sack_seq) &&
				    seq_before(cb->seq, low))
					low = cb->seq;
				if (!seq_after(cb->end_seq, tp->recover))
					flags |= ACKF_FIRST_SEND_DELIVERED;
			}
			if (cb->sack_state & TCP_SACK_LOST)
				tp->lost--;
			tcp_in_rack_advance(sk, skb);
			cb->sack_state = u8((cb->sack_state & ~(TCP_SACK_RETRANS | TCP_SACK_LOST)) |
					    TCP_SACK_ACKED);
			tp->sacked++;
			(*delivered)++;
			flags |= ACKF_NEW_SACKED;
			if (!tp->highest_sack_seq || seq_after(cb->end_seq, tp->highest_sack_seq))
				tp->highest_sack_seq = cb->end_seq;
		}
	}
	/* Unless a time-out's losses are past undoing. */
	if (tp->ca_state != TCP_CA_LOSS || tp->undo_seq)
		tcp_in_sack_reordering(sk, low);
	(void)tcp_in_check_counts(sk);
	return flags;
}

void tcp_sack_acked(sock *sk, const skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	u8 state = tcp_cb(const_cast<skbuff *>(skb))->sack_state;
	if ((state & TCP_SACK_ACKED) && tp->sacked)
		tp->sacked--;
	if ((state & TCP_SACK_LOST) && tp->lost)
		tp->lost--;
	if ((state & TCP_SACK_RETRANS) && tp->retrans)
		tp->retrans--;
	if (tp->highest_sack_seq && !seq_after(tp->highest_sack_seq, tp->snd_una))
		tp->highest_sack_seq = 0;
}

} // extern "C"
