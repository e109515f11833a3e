/*
 * The sender's reaction to loss: the congestion states (Open, Suspect,
 * CWR, Recovery, Loss), fast recovery with proportional rate reduction,
 * the time-out's Loss state with F-RTO, and the undo of a reduction that
 * D-SACKs, timestamps or never-resent data delivered prove unneeded.
 * Losses are found by time (RACK): a segment sent before the most
 * recently sent one known delivered is lost once that one's RTT and a
 * reordering window have passed since it went; a reordering timer waits
 * out the rest. The window widens after D-SACKs show reordering. Without
 * RACK ("tcp_recovery" bit 0x1 clear) or SACK, the duplicate threshold
 * decides: a hole with the reordering degree of SACKed segments above it,
 * or the head for a peer without SACK.
 */
#include <norva/bug.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/printk.h>

#include "tcp_internal.h"

namespace
{

/* How many recoveries a widened reordering window outlives, and the reordering timer's slack. */
constexpr u8 TCP_RACK_PERSIST = 16;
constexpr u32 TCP_RACK_TIMEOUT_SLACK_US = 2000;

bool sack_peer(const tcp_sock *tp)
{
	return tp->peer_options.flags & TCP_PEER_SACK_OK;
}

void ca_state_set(sock *sk, u8 state)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->ca_ops && tp->ca_ops->state_change)
		tp->ca_ops->state_change(sk, state);
	tp->ca_state = state;
}

/* Reno: duplicate ACKs stand for SACKed segments, never more than the flight allows. */
void tcp_in_reno_reordering(sock *sk, u32 addend)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 lost = tp->lost ? tp->lost : 1;
	if (lost > tp->out)
		lost = tp->out;
	u32 room = tp->out > lost ? tp->out - lost : 0;
	if (tp->sacked <= room)
		return;
	tp->sacked = room;
	u32 max = u32(tcp_net(sock_net(sk))->tcp_max_reordering);
	u32 degree = tp->out + addend;
	tp->reorder_degree = degree < max ? degree : max;
	tp->reorder_events++;
	tcp_ext_count(sock_net(sk), TCPEXT_RENO_REORDER);
}

void tcp_in_add_reno_sack(sock *sk, u32 dups)
{
	if (!dups)
		return;
	tcp_sk(sk)->sacked += dups;
	tcp_in_reno_reordering(sk, 0);
}

void reno_clear_sacks(sock *sk)
{
	tcp_sk(sk)->sacked = 0;
}

/* The packet was merely delayed: the peer echoed a time before our first retransmission. */
bool packet_delayed(const tcp_sock *tp)
{
	if (tp->retrans_start)
		return (tp->peer_options.flags & TCP_PEER_TS_OK) && tp->peer_options.last_tsecr &&
		       seq_before(tp->peer_options.last_tsecr, tp->retrans_start);
	return false;
}

bool may_undo(const tcp_sock *tp)
{
	return tp->undo_seq && (!tp->undo_count || packet_delayed(tp));
}

void tcp_in_undo_reduction(sock *sk, bool unmark_lost)
{
	tcp_sock *tp = tcp_sk(sk);
	if (unmark_lost) {
		for (skbuff *skb = tcp_retransmit_queue_head(sk); skb;
		     skb = tcp_retransmit_queue_next(skb))
			tcp_cb(skb)->sack_state &= u8(~TCP_SACK_LOST);
		tp->lost = 0;
	}
	if (tp->ssthresh_before_recovery) {
		tp->cwnd = tp->ca_ops->undo_window(sk);
		if (tp->ssthresh_before_recovery > tp->ssthresh) {
			tp->ssthresh = tp->ssthresh_before_recovery;
			tp->ecn_state &= u8(~TCP_ECN_QUEUE_CWR);
		}
	}
	tp->undo_seq = 0;
	/* What was taken as lost is looked at again. */
	tp->rack.advanced = true;
}

/* Open, or Suspect while anything is SACKed, lost or resent. */
void keep_open(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u8 target = tp->sacked || tp->lost || tp->retrans ? TCP_CA_SUSPECT : TCP_CA_OPEN;
	if (tp->ca_state != target) {
		ca_state_set(sk, target);
		tp->recover = tp->snd_nxt;
	}
}

void tcp_in_try_to_open(sock *sk, u32 flags)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->retrans)
		tp->retrans_start = 0;
	if (flags & ACKF_CONGESTION_ECHO)
		tcp_in_enter_cwr(sk);
	if (tp->ca_state != TCP_CA_CWR)
		keep_open(sk);
}

/* At the recovery point: whether the state is held (a Reno peer exactly at the point). */
bool try_undo_recovery(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (may_undo(tp)) {
		tcp_in_undo_reduction(sk, false);
		tcp_ext_count(sock_net(sk),
			      tp->ca_state == TCP_CA_LOSS ? TCPEXT_LOSS_UNDO : TCPEXT_FULL_UNDO);
	} else if (tp->rack.reo_wnd_persist) {
		tp->rack.reo_wnd_persist--;
	}
	if (!sack_peer(tp) && tp->snd_una == tp->recover) {
		if (!tp->retrans)
			tp->retrans_start = 0;
		return true;
	}
	ca_state_set(sk, TCP_CA_OPEN);
	return false;
}

bool try_undo_dsack(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->undo_seq || tp->undo_count)
		return false;
	if (tp->rack.reo_wnd_persist < TCP_RACK_PERSIST)
		tp->rack.reo_wnd_persist++;
	tcp_in_undo_reduction(sk, false);
	tcp_ext_count(sock_net(sk), TCPEXT_DSACK_UNDO);
	return true;
}

bool try_undo_partial(sock *sk, u32 prior_snd_una)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->undo_seq || !packet_delayed(tp))
		return false;
	/* The data below SND.UNA was only late: reordering, as the timestamps show. */
	tcp_in_sack_reordering(sk, prior_snd_una, true);
	if (tp->retrans)
		return true;
	tp->retrans_start = 0;
	tcp_in_undo_reduction(sk, true);
	tcp_ext_count(sock_net(sk), TCPEXT_PARTIAL_UNDO);
	tcp_in_try_to_open(sk, 0);
	return true;
}

bool try_undo_loss(sock *sk, bool forced)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!forced && !may_undo(tp))
		return false;
	tcp_in_undo_reduction(sk, true);
	tcp_ext_count(sock_net(sk), TCPEXT_LOSS_UNDO);
	if (forced)
		tcp_ext_count(sock_net(sk), TCPEXT_SPURIOUS_RTOS);
	tp->retransmits = 0;
	tp->frto_active = false;
	if (!sack_peer(tp) && tp->snd_una == tp->recover)
		return true;
	ca_state_set(sk, TCP_CA_OPEN);
	if (forced || sack_peer(tp))
		tp->sack_reneged = false;
	return true;
}

/* Marks what is lost: the duplicate threshold, and the head on a partial ACK. */
void identify_losses(sock *sk, bool una_moved, u32 *flags)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *head = tcp_retransmit_queue_head(sk);
	if (!head)
		return;
	u32 retrans_before = tp->retrans;
	u32 threshold = tp->reorder_degree;
	if (sack_peer(tp) && (tcp_net(sock_net(sk))->tcp_recovery & TCP_RACK_LOSS_DETECTION)) {
		if (tcp_in_rack_mark_lost(sk))
			*flags &= ~ACKF_REARM_TIMER;
	} else if (!sack_peer(tp)) {
		if ((tp->ca_state < TCP_CA_RECOVERY && tp->sacked >= threshold) ||
		    (tp->ca_state == TCP_CA_RECOVERY && una_moved))
			tcp_in_mark_lost(sk, head);
	} else {
		/* A hole with the reordering degree of SACKed segments above it is lost. */
		u32 above = tp->sacked;
		for (skbuff *skb = head; skb && above >= threshold;
		     skb = tcp_retransmit_queue_next(skb)) {
			u8 st = tcp_cb(skb)->sack_state;
			if (st & TCP_SACK_ACKED)
				above -= above > tcp_seg_count(skb) ? tcp_seg_count(skb) : above;
			else if (!(st & TCP_SACK_LOST))
				tcp_in_mark_lost(sk, skb);
		}
		if (tp->ca_state == TCP_CA_RECOVERY && una_moved &&
		    !(tcp_cb(head)->sack_state & (TCP_SACK_ACKED | TCP_SACK_LOST)))
			tcp_in_mark_lost(sk, head);
	}
	if (tp->retrans < retrans_before)
		*flags |= ACKF_RESENT_LOST;
}

void tcp_in_enter_recovery(sock *sk, bool ece)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->retrans)
		tp->retrans_start = 0;
	tcp_ext_count(sock_net(sk), sack_peer(tp) ? TCPEXT_SACK_RECOVERY : TCPEXT_RENO_RECOVERY);
	tp->ssthresh_before_recovery = 0;
	tp->undo_seq = tp->snd_una;
	/* A resent tail-loss probe still out is one more retransmission to prove spurious. */
	u32 resent = tp->retrans + (tp->tlp_high_seq && tp->tlp_is_retrans ? 1 : 0);
	tp->undo_count = resent ? s32(resent) : -1;
	if (tp->ca_state < TCP_CA_CWR) {
		if (!ece)
			tp->ssthresh_before_recovery = tcp_in_current_ssthresh(sk);
		tcp_in_init_reduction(sk);
	}
	ca_state_set(sk, TCP_CA_RECOVERY);
}

/* The Loss state on an ACK: F-RTO's verdict, or the end of the episode. */
void process_loss(sock *sk, u32 flags, u32 dups, int *rexmit)
{
	tcp_sock *tp = tcp_sk(sk);
	bool una_moved = flags & ACKF_UNA_MOVED;
	bool past = !seq_before(tp->snd_una, tp->recover);
	if (una_moved && try_undo_loss(sk, false))
		return;
	if (tp->frto_active) {
		if ((flags & ACKF_FIRST_SEND_DELIVERED) && try_undo_loss(sk, true))
			return;
		if (seq_after(tp->snd_nxt, tp->recover)) {
			/* New data went after the time-out: a SACK or duplicate proves the loss. */
			if ((flags & ACKF_NEW_SACKED) || dups)
				tp->frto_active = false;
		} else if (una_moved && !past) {
			tp->recover = tp->snd_nxt;
			u32 window_end = tp->snd_una + tp->snd_wnd;
			if (!tcp_send_head(sk) || !seq_before(tp->snd_nxt, window_end)) {
				tp->frto_active = false;
			} else {
				*rexmit = TCP_REXMIT_NEW;
				return;
			}
		}
	}
	if (past) {
		(void)try_undo_recovery(sk);
		return;
	}
	if (!sack_peer(tp)) {
		if (seq_after(tp->snd_nxt, tp->recover) && dups)
			tcp_in_add_reno_sack(sk, dups);
		else if (una_moved)
			reno_clear_sacks(sk);
	}
	*rexmit = TCP_REXMIT_LOST;
}

} // namespace

extern "C" {

void tcp_in_remove_reno_sacks(sock *sk, u32 acked)
{
	tcp_sock *tp = tcp_sk(sk);
	if (acked) {
		if (acked - 1 >= tp->sacked)
			tp->sacked = 0;
		else
			tp->sacked -= acked - 1;
	}
	tcp_in_reno_reordering(sk, acked);
}

u32 tcp_in_current_ssthresh(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (tp->ca_state == TCP_CA_CWR || tp->ca_state == TCP_CA_RECOVERY)
		return tp->ssthresh;
	u32 three_quarters = (tp->cwnd >> 1) + (tp->cwnd >> 2);
	return tp->ssthresh > three_quarters ? tp->ssthresh : three_quarters;
}

void tcp_in_init_reduction(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->recover = tp->snd_nxt;
	tp->cwnd_counter = 0;
	tp->cwnd_before_recovery = tp->cwnd;
	tp->prr_acked = 0;
	tp->prr_sent = 0;
	tp->tlp_high_seq = 0;
	tp->ssthresh = tp->ca_ops->loss_threshold(sk);
	if (tp->ecn_state & TCP_ECN_OK)
		tp->ecn_state |= TCP_ECN_QUEUE_CWR;
}

void tcp_in_end_reduction(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->ca_ops->full_control)
		return;
	if (tp->ssthresh < 0x7fffffff && (tp->ca_state == TCP_CA_CWR || tp->undo_seq))
		tp->cwnd = tp->ssthresh;
}

void tcp_in_enter_cwr(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->ssthresh_before_recovery = 0;
	if (tp->ca_state < TCP_CA_CWR) {
		tp->undo_seq = 0;
		tcp_in_init_reduction(sk);
		ca_state_set(sk, TCP_CA_CWR);
	}
}

bool tcp_in_may_raise_cwnd(const sock *sk, u32 flags)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (tp->ca_state == TCP_CA_CWR || tp->ca_state == TCP_CA_RECOVERY)
		return false;
	/* In Open or Suspect with reordering, only a forward-moving ACK; else any delivery. */
	if (tp->reorder_degree > u32(tcp_net(sock_net(sk))->tcp_reordering))
		return flags & ACKF_UNA_MOVED;
	return flags & ACKF_FORWARD_PROGRESS;
}

void tcp_in_prr_reduce(sock *sk, u32 delivered, u32 newly_lost, u32 flags)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!delivered)
		return;
	if (WARN_ON_ONCE(!tp->cwnd_before_recovery))
		return;
	tp->prr_acked += delivered;
	u32 in_flight = tcp_segments_in_flight(tp);
	s64 delta = s64(tp->ssthresh) - s64(in_flight);
	s64 sndcnt;
	if (delta < 0) {
		u64 d = u64(tp->ssthresh) * tp->prr_acked + tp->cwnd_before_recovery - 1;
		sndcnt = s64(d / tp->cwnd_before_recovery) - s64(tp->prr_sent);
	} else {
		sndcnt = s64(tp->prr_acked) - s64(tp->prr_sent);
		if (sndcnt < s64(delivered))
			sndcnt = delivered;
		if ((flags & ACKF_UNA_MOVED) && !newly_lost)
			sndcnt++;
		if (sndcnt > delta)
			sndcnt = delta;
	}
	/* The fast retransmit goes whatever the count. */
	if (sndcnt < 0 || (sndcnt == 0 && !tp->prr_sent))
		sndcnt = tp->prr_sent ? 0 : 1;
	tp->cwnd = in_flight + u32(sndcnt);
}

void tcp_in_mark_lost(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	if (cb->sack_state & TCP_SACK_ACKED)
		return;
	u32 n = tcp_seg_count(skb);
	if (cb->sack_state & TCP_SACK_LOST) {
		if (cb->sack_state & TCP_SACK_RETRANS) {
			/* The retransmission was lost too. */
			cb->sack_state &= u8(~TCP_SACK_RETRANS);
			tp->retrans -= n;
			tcp_ext_count(sock_net(sk), TCPEXT_LOST_RETRANSMIT);
			if (tp->retransmit_resume &&
			    seq_before(cb->seq, tcp_cb(tp->retransmit_resume)->seq))
				tp->retransmit_resume = skb;
		}
		return;
	}
	cb->sack_state |= TCP_SACK_LOST;
	tp->lost += n;
	tp->lost_total += n;
	/* The next pass over the lost ones must not start past this one. */
	if (tp->retransmit_resume && seq_before(cb->seq, tcp_cb(tp->retransmit_resume)->seq))
		tp->retransmit_resume = skb;
}

void tcp_in_recovery_alert(sock *sk, u32 prior_snd_una, u32 dups, u32 *flags, int *rexmit)
{
	tcp_sock *tp = tcp_sk(sk);
	bool ece = *flags & ACKF_CONGESTION_ECHO;
	bool una_moved = *flags & ACKF_UNA_MOVED;
	*rexmit = TCP_REXMIT_NONE;
	if (!tp->out && tp->sacked)
		tp->sacked = 0;
	/* An ECN reduction is never undone. */
	if (ece)
		tp->ssthresh_before_recovery = 0;
	if (!tcp_in_check_counts(sk))
		return;
	if (tp->ca_state == TCP_CA_OPEN) {
		tp->retrans_start = tp->retrans ? tp->retrans_start : 0;
	} else if (!seq_before(tp->snd_una, tp->recover)) {
		switch (tp->ca_state) {
		case TCP_CA_CWR:
			if (tp->snd_una != tp->recover) {
				tcp_in_end_reduction(sk);
				ca_state_set(sk, TCP_CA_OPEN);
			}
			break;
		case TCP_CA_RECOVERY:
			if (!sack_peer(tp))
				reno_clear_sacks(sk);
			if (try_undo_recovery(sk))
				return;
			tcp_in_end_reduction(sk);
			break;
		default:
			break;
		}
	}
	bool counted = false;
	switch (tp->ca_state) {
	case TCP_CA_RECOVERY:
		if (!una_moved) {
			if (!sack_peer(tp))
				tcp_in_add_reno_sack(sk, dups);
		} else if (try_undo_partial(sk, prior_snd_una)) {
			return;
		}
		if (try_undo_dsack(sk))
			tcp_in_try_to_open(sk, *flags);
		identify_losses(sk, una_moved, flags);
		if (tp->ca_state == TCP_CA_RECOVERY) {
			*rexmit = TCP_REXMIT_LOST;
			return;
		}
		/* An undo reopened: on as from Open, from the test for losses. */
		counted = true;
		break;
	case TCP_CA_LOSS:
		process_loss(sk, *flags, dups, rexmit);
		if (*rexmit == TCP_REXMIT_NEW)
			return;
		identify_losses(sk, una_moved, flags);
		/* On, as from Open, only when undone or when a retransmission was lost. */
		if (tp->ca_state != TCP_CA_OPEN && !(*flags & ACKF_RESENT_LOST))
			return;
		break;
	default:
		break;
	}
	if (!counted) {
		if (!sack_peer(tp)) {
			if (una_moved)
				reno_clear_sacks(sk);
			tcp_in_add_reno_sack(sk, dups);
		}
		if (tp->ca_state <= TCP_CA_SUSPECT)
			(void)try_undo_dsack(sk);
		identify_losses(sk, una_moved, flags);
	}
	if (!tp->lost) {
		tcp_in_try_to_open(sk, *flags);
		return;
	}
	/* The loss is the path-MTU probe at the head: the path does not carry its size. */
	if (tp->ca_state < TCP_CA_CWR && tp->mtu_probe_size && tp->snd_una == tp->mtu_probe_start) {
		tcp_mtu_probe_failed(sk);
		return;
	}
	if (tp->ca_state != TCP_CA_LOSS)
		tcp_in_enter_recovery(sk, ece);
	*rexmit = TCP_REXMIT_LOST;
}

void tcp_in_enter_loss(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	net_namespace *net = sock_net(sk);
	u8 prior = tp->ca_state;
	skbuff *head = tcp_retransmit_queue_head(sk);
	bool reneged = head && (tcp_cb(head)->sack_state & TCP_SACK_ACKED);
	if (reneged) {
		/* The peer dropped what it SACKed: nothing it reported holds. */
		tcp_ext_count(net, TCPEXT_SACK_RENEGING);
		tp->sacked = 0;
		tp->sack_reneged = true;
	} else if (!sack_peer(tp)) {
		reno_clear_sacks(sk);
	}
	tp->retransmit_resume = nullptr;
	/* Everything out is taken as lost (the time-out outlasts any reordering window). */
	for (skbuff *skb = head; skb; skb = tcp_retransmit_queue_next(skb)) {
		tcp_segment_cb *cb = tcp_cb(skb);
		if (reneged)
			cb->sack_state &= u8(~TCP_SACK_ACKED);
		if (cb->sack_state & TCP_SACK_ACKED)
			continue;
		if (cb->sack_state & TCP_SACK_RETRANS) {
			cb->sack_state &= u8(~TCP_SACK_RETRANS);
			tp->retrans -= tcp_seg_count(skb);
		}
		if (!(cb->sack_state & TCP_SACK_LOST)) {
			cb->sack_state |= TCP_SACK_LOST;
			tp->lost += tcp_seg_count(skb);
			tp->lost_total += tcp_seg_count(skb);
		}
	}
	if (prior <= TCP_CA_SUSPECT || !seq_before(tp->snd_una, tp->recover) ||
	    (prior == TCP_CA_LOSS && !tp->retransmits)) {
		tp->ssthresh_before_recovery = tcp_in_current_ssthresh(sk);
		tp->cwnd_before_recovery = tp->cwnd;
		tp->ssthresh = tp->ca_ops->loss_threshold(sk);
		tp->undo_seq = tp->snd_una;
		tp->undo_count = tp->retrans ? s32(tp->retrans) : -1;
	}
	tp->cwnd = tcp_segments_in_flight(tp) + 1;
	tp->cwnd_counter = 0;
	u32 reordering = u32(tcp_net(net)->tcp_reordering);
	if (prior <= TCP_CA_SUSPECT && tp->sacked >= reordering && tp->reorder_degree > reordering)
		tp->reorder_degree = reordering;
	ca_state_set(sk, TCP_CA_LOSS);
	tp->recover = tp->snd_nxt;
	tp->tlp_high_seq = 0;
	if (tp->ecn_state & TCP_ECN_OK)
		tp->ecn_state |= TCP_ECN_QUEUE_CWR;
	tp->frto_active = tcp_net(net)->tcp_frto && (prior < TCP_CA_RECOVERY || tp->retransmits) &&
			  !tp->mtu_probe_size;
}

/* The path's MTU shrank: what no longer fits one segment is lost and goes again, cut to the
 * new MSS, without a cut of the window (the loss is the path's, not congestion's). */
void tcp_in_simple_retransmit(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	/* A SYN that carried data went before anything was known of the path: all of it. */
	u32 mss = sk->state == TCP_SYN_SENT && tp->syn_carried_data ? 0 : tp->mss_cache;
	for (skbuff *skb = tcp_retransmit_queue_head(sk); skb; skb = tcp_retransmit_queue_next(skb))
		if (skb->len > mss)
			tcp_in_mark_lost(sk, skb);
	if (!tp->lost)
		return;
	if (!sack_peer(tp))
		tcp_in_reno_reordering(sk, 0);
	if (tp->ca_state != TCP_CA_LOSS) {
		tp->recover = tp->snd_nxt;
		tp->ssthresh = tcp_in_current_ssthresh(sk);
		tp->ssthresh_before_recovery = 0;
		tp->undo_seq = 0;
		ca_state_set(sk, TCP_CA_LOSS);
	}
	u32 before = tp->retrans_total;
	tcp_in_xmit_recovery(sk, TCP_REXMIT_LOST);
	if (tp->retrans_total != before && tp->pending != ICSK_TIME_REO_TIMEOUT)
		tcp_arm_transmit_timer(sk, ICSK_TIME_RETRANS, tcp_rto_now(sk));
}

void tcp_in_xmit_recovery(sock *sk, int rexmit)
{
	tcp_sock *tp = tcp_sk(sk);
	if (rexmit == TCP_REXMIT_NONE || sk->state == TCP_SYN_SENT)
		return;
	if (rexmit == TCP_REXMIT_NEW) {
		if (tcp_send_head(sk))
			tcp_push_pending(sk, tcp_effective_mss(sk), TCP_NAGLE_OFF);
		if (seq_after(tp->snd_nxt, tp->recover))
			return;
		tp->frto_active = false;
	}
	tcp_retransmit_lost(sk);
}

void tcp_in_rack_advance(sock *sk, const skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	const tcp_segment_cb *cb = tcp_cb(const_cast<skbuff *>(skb));
	u32 rtt_us = (tcp_clock_ms() - cb->sent_at) * 1000;
	/* Sooner than any RTT: the ACK is likely for the first transmission, not this one. */
	if ((cb->sack_state & TCP_SACK_EVER_RETRANS) && rtt_us < minmax_get(&tp->min_rtt_filter))
		return;
	tp->rack.rtt = rtt_us;
	tp->rack.advanced = true;
	if (seq_after(cb->tx.order, tp->rack.order) || !tp->rack.order) {
		tp->rack.order = cb->tx.order;
		tp->rack.xmit_ts = cb->sent_at;
		tp->rack.end_seq = cb->end_seq;
	}
}

/* The reordering window in µs: none before any reordering once the duplicate rule would mark. */
static u32 rack_reo_wnd(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (!tp->reorder_events) {
		if (tp->ca_state >= TCP_CA_RECOVERY)
			return 0;
		if (tp->sacked >= tp->reorder_degree &&
		    !(tcp_net(sock_net(sk))->tcp_recovery & TCP_RACK_NO_DUPTHRESH))
			return 0;
	}
	u64 w = u64(minmax_get(&tp->min_rtt_filter) / 4) * tp->rack.reo_wnd_mult;
	u32 srtt = tp->srtt >> 3;
	return w < srtt ? u32(w) : srtt;
}

u32 tcp_in_rack_detect_loss(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->rack.order)
		return 0;
	u32 now = tcp_clock_ms();
	s64 window = rack_reo_wnd(sk);
	s64 longest = 0;
	/* Oldest transmission first: the walk ends at the first sent at or after the RACK
	 * segment, as all that follow went later still. */
	for (skbuff *skb = tcp_sent_by_time_first(sk); skb; skb = tcp_sent_by_time_next(sk, skb)) {
		tcp_segment_cb *cb = tcp_cb(skb);
		u8 st = cb->sack_state;
		if (st & TCP_SACK_ACKED)
			continue;
		/* Lost and not yet sent again: nothing to learn. */
		if ((st & TCP_SACK_LOST) && !(st & TCP_SACK_RETRANS))
			continue;
		/* Only what went before the RACK segment may be judged by it. */
		if (!seq_after(tp->rack.order, cb->tx.order))
			break;
		s64 remaining = s64(tp->rack.rtt) + window - s64(u32(now - cb->sent_at)) * 1000;
		if (remaining <= 0)
			tcp_in_mark_lost(sk, skb);
		else if (remaining > longest)
			longest = remaining;
	}
	return u32(longest);
}

bool tcp_in_rack_mark_lost(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->rack.advanced)
		return false;
	tp->rack.advanced = false;
	u32 wait = tcp_in_rack_detect_loss(sk);
	if (!wait)
		return false;
	u32 when = (wait + TCP_RACK_TIMEOUT_SLACK_US + 999) / 1000;
	if (when > tp->rto)
		when = tp->rto;
	tcp_arm_transmit_timer(sk, ICSK_TIME_REO_TIMEOUT, when);
	return true;
}

void tcp_in_rack_update_reo_wnd(sock *sk, bool valid, u32 prior)
{
	tcp_sock *tp = tcp_sk(sk);
	if ((tcp_net(sock_net(sk))->tcp_recovery & TCP_RACK_STATIC_REO_WND) || !valid)
		return;
	/* A D-SACK of data sent before the last widening is old news. */
	if (seq_before(prior, tp->rack.delivered_at_adjust))
		tp->rack.dsack_seen = false;
	if (tp->rack.dsack_seen) {
		if (tp->rack.reo_wnd_mult < 255)
			tp->rack.reo_wnd_mult++;
		tp->rack.delivered_at_adjust = tp->delivered_segs;
		tp->rack.dsack_seen = false;
		tp->rack.reo_wnd_persist = TCP_RACK_PERSIST;
	} else if (!tp->rack.reo_wnd_persist) {
		tp->rack.reo_wnd_mult = 1;
	}
}

void tcp_in_rack_reo_timeout(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 before = tcp_segments_in_flight(tp), lost_before = tp->lost_total;
	(void)tcp_in_rack_detect_loss(sk);
	if (tcp_segments_in_flight(tp) != before) {
		if (tp->ca_state != TCP_CA_RECOVERY) {
			tcp_in_enter_recovery(sk, false);
			if (!tp->ca_ops->full_control)
				tcp_in_prr_reduce(sk, 1, tp->lost_total - lost_before, 0);
		}
		tcp_in_xmit_recovery(sk, TCP_REXMIT_LOST);
	}
	if (tp->pending != ICSK_TIME_RETRANS)
		tcp_in_rearm_rto(sk);
}

void tcp_in_process_tlp_ack(sock *sk, u32 ack, u32 flags)
{
	tcp_sock *tp = tcp_sk(sk);
	if (seq_before(ack, tp->tlp_high_seq))
		return;
	if (!tp->tlp_is_retrans || (flags & ACKF_PROBE_DUPLICATED)) {
		/* New data probed, or both copies arrived: no loss. */
		tp->tlp_high_seq = 0;
		return;
	}
	if (seq_after(ack, tp->tlp_high_seq)) {
		/* The probe repaired a loss: the window is reduced once, and recovery is over. */
		tcp_in_init_reduction(sk);
		ca_state_set(sk, TCP_CA_CWR);
		tcp_in_end_reduction(sk);
		keep_open(sk);
		tcp_ext_count(sock_net(sk), TCPEXT_LOSS_PROBE_RECOVERY);
	} else if (!(flags & (ACKF_NOT_DUPLICATE | ACKF_NEW_SACKED))) {
		tp->tlp_high_seq = 0;
	}
}

void tcp_in_rearm_rto(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	/* A passive Fast Open child's SYN-ACK owns the timer until it is acknowledged. */
	if (tp->fastopen_request_sock)
		return;
	if (!tp->out) {
		if (tp->pending == ICSK_TIME_RETRANS || tp->pending == ICSK_TIME_LOSS_PROBE ||
		    tp->pending == ICSK_TIME_REO_TIMEOUT)
			tcp_cancel_retransmit(sk);
		return;
	}
	u32 rto = tcp_rto_now(sk);
	u32 delay = rto;
	if (tp->pending == ICSK_TIME_REO_TIMEOUT || tp->pending == ICSK_TIME_LOSS_PROBE) {
		skbuff *head = tcp_retransmit_queue_head(sk);
		if (head) {
			/* What is left of the head's RTO. */
			s32 left = s32(tcp_cb(head)->sent_at + rto - tcp_clock_ms());
			delay = left > 0 ? u32(left) : 1;
		} else {
			tcp_warn_state(sk, "rtx queue empty: ");
		}
	}
	/* Segments that pacing still holds back are no reason for a time-out. */
	tcp_arm_transmit_timer(sk, ICSK_TIME_RETRANS, delay + tcp_pacing_delay(sk));
}

} // extern "C"
