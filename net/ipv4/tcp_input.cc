/*
 * TCP input: segments of IPv4 protocol 6 are checked (length, checksum
 * over the pseudo-header), matched to a connection, a TIME-WAIT
 * connection or a listener, and processed per state: the listener makes
 * a child for a SYN and hands it to the accept queue on the final ACK;
 * the active opener completes on the SYN-ACK; established connections
 * check PAWS, the window and RST/SYN rules (challenge ACKs), process the
 * ACK (the retransmit queue cleaned, RTT samples, Reno's window growth and
 * duplicate-ACK recovery), take in-order data and FIN, and schedule the
 * ACK. Segments for a socket its user holds wait on the socket backlog.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/timekeeping.h>

#include <asm/checksum.h>

#include "tcp_internal.h"

namespace
{

s32 ts_seconds(void)
{
	return s32(jiffies / HZ) + 1;
}

/* The peer's options agreed on an opening segment, and what follows from them. */
void apply_syn_options(sock *sk, const tcp_parsed_options *o, bool offered_by_us)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	u16 f = offered_by_us ? tp->peer_options.flags : u16(0xffff);
	u16 nf = u16(f & 0x000f);
	if (o->saw_tstamp && (f & TCP_PEER_TS_OK) && ts->tcp_timestamps) {
		nf |= TCP_PEER_TS_OK;
		tp->peer_options.ts_recent = o->rcv_tsval;
		tp->peer_options.ts_recent_time = ts_seconds();
	}
	if (o->wscale_ok && (f & TCP_PEER_WSCALE_OK) && ts->tcp_window_scaling)
		nf |= TCP_PEER_WSCALE_OK | u16(o->snd_wscale << 4);
	else
		nf &= u16(~0x000f);
	if (o->sack_ok && (f & TCP_PEER_SACK_OK) && ts->tcp_sack)
		nf |= TCP_PEER_SACK_OK;
	tp->peer_options.flags = nf;
	u16 clamp = o->mss ? o->mss : u16(TCP_MSS_DEFAULT);
	if (tp->peer_options.user_mss && tp->peer_options.user_mss < clamp)
		clamp = tp->peer_options.user_mss;
	tp->peer_options.mss_clamp = clamp;
	tp->header_len =
	    u16(sizeof(tcp_header) + ((nf & TCP_PEER_TS_OK) ? TCPOLEN_TSTAMP_ALIGNED : 0));
	tcp_mtu_probe_init(sk);
	/* The route of the connection's family (an IPv6 route is checked with its cookie). */
	dst *d = tcp_af(sk)->rebuild_header(sk) ? nullptr : sk->dst_cache;
	tcp_resync_mss(sk, d ? dst_mtu(d) : 576);
}

/* Whether seq..end_seq falls in the receive window. */
bool sequence_acceptable(const tcp_sock *tp, u32 seq, u32 end_seq)
{
	return !seq_before(end_seq, tp->rcv_window_base) &&
	       !seq_after(seq, tp->rcv_nxt + (tp->rcv_wnd - (tp->rcv_nxt - tp->rcv_window_base)));
}

/* Frees what the ACK covers from the head of the retransmit queue: the segments acknowledged in
 * full (and the whole segments below the ACK of an aggregate acknowledged in part, *part_acked
 * then set). *first_sent_low becomes the start of the first segment acknowledged that was sent
 * once and never SACKed, when it is lower. */
u32 clean_retransmit_queue(sock *sk, const skbuff *ack_skb, u32 ack, u32 *rtt_ms, bool *fin_acked,
			   u32 *flags, u32 *delivered, bool *part_acked = nullptr,
			   u32 *first_sent_low = nullptr)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 acked = 0;
	*rtt_ms = ~0u;
	skbuff *skb;
	while ((skb = tcp_retransmit_queue_head(sk))) {
		tcp_segment_cb *cb = tcp_cb(skb);
		if (seq_after(cb->end_seq, ack))
			break;
		if (cb->tcp_flags & TCPHDR_FIN)
			*fin_acked = true;
		/* Karn: no sample from a segment that was sent again. */
		if (!(cb->sack_state & TCP_SACK_EVER_RETRANS)) {
			*rtt_ms = tcp_clock_ms() - cb->sent_at;
			if (!seq_after(cb->end_seq, tp->recover))
				*flags |= ACKF_FIRST_SEND_DELIVERED;
		} else {
			*rtt_ms = ~0u;
			*flags |= ACKF_RESENT_ACKED;
		}
		*flags |= (cb->tcp_flags & TCPHDR_SYN) ? ACKF_SYN_CONFIRMED : ACKF_NEW_DATA_ACKED;
		u32 n = tcp_seg_count(skb);
		if (first_sent_low &&
		    !(cb->sack_state & (TCP_SACK_EVER_RETRANS | TCP_SACK_ACKED)) &&
		    seq_before(cb->seq, *first_sent_low))
			*first_sent_low = cb->seq;
		if (!(cb->sack_state & TCP_SACK_ACKED)) {
			*delivered += n;
			tcp_in_rate_skb_delivered(sk, skb);
			tcp_in_rack_advance(sk, skb);
		}
		tcp_sack_acked(sk, skb, n);
		/* A send that asked for it learns when its last byte was acknowledged. */
		if (cb->bits & TCP_CB_TXSTAMP_ACK)
			skb_tstamp_acked(skb, sk, ack_skb);
		tcp_retransmit_queue_unlink(sk, skb);
		tcp_free_queued_buffer(sk, skb);
		tp->out = tp->out > n ? tp->out - n : 0;
		acked += n;
	}
	/* An aggregate acknowledged in part gives up its whole segments below the ACK. */
	if (skb && tcp_cb(skb)->seg_count > 1 && seq_before(tcp_cb(skb)->seq, ack)) {
		tcp_segment_cb *cb = tcp_cb(skb);
		u32 size = cb->seg_size ? cb->seg_size : 1;
		u32 n = (ack - cb->seq) / size;
		if (n >= cb->seg_count)
			n = cb->seg_count - 1u;
		bool was_sacked = cb->sack_state & TCP_SACK_ACKED;
		if (n && !tcp_trim_acked_head(sk, skb, n * size)) {
			if (!was_sacked)
				*delivered += n;
			acked += n;
			*flags |= ACKF_NEW_DATA_ACKED;
			if (part_acked)
				*part_acked = true;
		}
	}
	return acked;
}

/* A segment larger than the MSS offered and than its device's MTU: the device aggregates
 * wrongly. Looked at once in the system's life. */
void suspect_aggregate_warning(const sock *sk, const skbuff *skb, u32 len)
{
	static bool looked;
	if (looked)
		return;
	looked = true;
	rcu_read_lock();
	net_device *dev = netdev_lookup_index_rcu(sock_net(sk), skb->skb_iif);
	if (!dev || len >= dev->mtu)
		_printk(KERN_WARNING
			"TCP: %s: Driver has suspect GRO implementation, TCP performance may be "
			"compromised.\n",
			dev ? dev->name : "Unknown driver");
	rcu_read_unlock();
}

} // namespace

namespace
{

/* Unsent data whose end the peer's window does not reach. */
bool window_still_shut(sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	skbuff *head = tcp_send_head(sk);
	return head && seq_after(tcp_cb(head)->end_seq, tp->snd_una + tp->snd_wnd);
}

bool sack_in_use(const tcp_sock *tp)
{
	return tp->peer_options.flags & TCP_PEER_SACK_OK;
}

/* Whether an ACK may set the send window: it moves SND.UNA, or the segment is newer than the
 * one the window came from, or as new and offering more. */
bool tcp_in_may_update_window(const tcp_sock *tp, u32 ack, u32 seq, u32 nwin)
{
	return seq_after(ack, tp->snd_una) || seq_after(seq, tp->snd_wl1) ||
	       (seq == tp->snd_wl1 && nwin > tp->snd_wnd);
}

/* A timestamp of a segment that starts at or below the window's base renews TS.Recent:
 * ACKF_TSVAL_ADVANCED when it moved forward. PAWS has let it in already. */
u32 tcp_in_replace_ts_recent(sock *sk, const tcp_parsed_options *opts, u32 seq)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!opts || !opts->saw_tstamp || !(tp->peer_options.flags & TCP_PEER_TS_OK) ||
	    seq_after(seq, tp->rcv_window_base) ||
	    s32(opts->rcv_tsval - tp->peer_options.ts_recent) < 0)
		return 0;
	bool advanced = s32(opts->rcv_tsval - tp->peer_options.ts_recent) > 0;
	tp->peer_options.ts_recent = opts->rcv_tsval;
	tp->peer_options.ts_recent_time = ts_seconds();
	return advanced ? ACKF_TSVAL_ADVANCED : 0;
}

/* Processes the ACK of an accepted segment: false to drop the segment. */
/*
 * An orphan whose FIN the peer acknowledged: false when it ended here (the
 * segment is taken). A negative FIN-WAIT-2 time, or new data nobody will
 * read, ends it; a long wait runs on the keepalive timer first; otherwise
 * (no FIN with the ACK, the socket not held) a TIME-WAIT record in FIN-WAIT-2
 * waits for the peer's FIN instead of the full socket.
 */
bool orphan_fin_wait2(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	u32 fin = (cb->tcp_flags & TCPHDR_FIN) ? 1 : 0;
	if (tp->fin_wait2_time < 0 ||
	    (cb->end_seq != cb->seq && seq_after(cb->end_seq - fin, tp->rcv_nxt))) {
		tcp_finish_connection(sk);
		tcp_ext_count(sock_net(sk), TCPEXT_ABORT_ON_DATA);
		return false;
	}
	u32 t = tcp_fin_time(sk);
	if (t > TCP_TIMEWAIT_LEN) {
		tcp_keepalive_arm(sk, t - TCP_TIMEWAIT_LEN);
	} else if (fin || sock_owned_by_user(sk)) {
		tcp_keepalive_arm(sk, t);
	} else {
		tcp_enter_time_wait(sk, TCP_FIN_WAIT2, t);
		return false;
	}
	return true;
}

/*
 * The ACK of an accepted segment, with the caller's flags (ACKF_SLOW_ROUTE off the header-
 * predicted path, ACKF_TS_RECENT_OK when the segment may renew TS.Recent, ACKF_SKIP_CHALLENGE
 * when the caller answers a too-old ACK itself): false to drop the segment.
 */
bool tcp_in_ack(sock *sk, skbuff *skb, const tcp_header *th, const tcp_parsed_options *opts,
		u32 flags)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	u32 ack = cb->ack_seq;
	if (seq_after(ack, tp->snd_nxt)) {
		tcp_emit_ack(sk);
		return false;
	}
	if (seq_before(ack, tp->snd_una)) {
		/* Below what the peer could still be acknowledging: challenged, and dropped. */
		u64 w =
		    tp->peer_window_max < tp->acked_bytes ? tp->peer_window_max : tp->acked_bytes;
		if (seq_before(ack, tp->snd_una - u32(w))) {
			if (!(flags & ACKF_SKIP_CHALLENGE))
				tcp_in_send_challenge_ack(sk);
			return false;
		}
		/* An old duplicate: its data still counts. */
		if (flags & ACKF_TS_RECENT_OK)
			(void)tcp_in_replace_ts_recent(sk, opts, cb->seq);
		return true;
	}
	u32 prior_snd_una = tp->snd_una;
	if (flags & ACKF_TS_RECENT_OK)
		flags |= tcp_in_replace_ts_recent(sk, opts, cb->seq);
	tcp_in_ecn_accept_cwr(sk, skb);
	u32 nwin = u32(be16_to_cpu(th->window)) << tcp_snd_wscale(&tp->peer_options);
	bool win_update = false;
	if (tcp_in_may_update_window(tp, ack, cb->seq, nwin)) {
		win_update = nwin != tp->snd_wnd;
		tp->snd_wnd = nwin;
		tp->snd_wl1 = cb->seq;
		if (nwin > tp->peer_window_max)
			tp->peer_window_max = nwin;
		if (win_update) {
			tp->fast_path_word = 0;
			tcp_in_fast_path_check(sk);
		}
	}
	tp->last_ack_received = tcp_clock_ms();
	/* Any acceptable ACK answers a probe. The first unanswered zero-window probe's time
	 * stays while the window stays shut, so that the user time-out bounds a stall the peer
	 * keeps answering; a window that opens ends the probes' back-off too. */
	tp->probes_out = 0;
	if (tp->out || !window_still_shut(sk)) {
		tp->probe_start = 0;
		if (!tp->out && tcp_send_head(sk))
			tp->backoff = 0;
	}
	u32 delivered = 0;
	u32 prior_sacked = tp->sacked;
	tp->rate_sample.has_prior = false;
	u32 prior_high_sack = tcp_in_highest_sack_seq(sk);
	flags |= tcp_in_sacktag(sk, opts, ack, prior_snd_una, &delivered);
	if (skb->len)
		flags |= ACKF_HAS_PAYLOAD;
	if (win_update)
		flags |= ACKF_WINDOW_CHANGED;
	if ((th->flags & TCPHDR_ECE) && tcp_ecn_classic(tp))
		flags |= ACKF_CONGESTION_ECHO;
	u32 lost_before = tp->lost_total;
	u32 acked = 0;
	bool fin_acked = false;
	if (seq_after(ack, tp->snd_una)) {
		u32 rtt;
		flags |= ACKF_UNA_MOVED;
		tp->acked_bytes += ack - tp->snd_una;
		tcp_in_una_advance(tp, ack);
		bool part_acked = false;
		u32 first_sent_low = tp->snd_nxt;
		acked = clean_retransmit_queue(sk, skb, ack, &rtt, &fin_acked, &flags, &delivered,
					       &part_acked, &first_sent_low);
		/* A hole filled by data sent only once, below what was SACKed: reordering. */
		if (sack_in_use(tp) && seq_before(first_sent_low, prior_high_sack))
			tcp_in_sack_reordering(sk, first_sent_low, false);
		/* One small segment acknowledged alone, in full and in order: its ACK may have been
		 * held back by the peer's delayed-ACK timer. */
		if (acked == 1 && !part_acked && !prior_sacked &&
		    ack - prior_snd_una < tp->mss_cache && tp->rate_sample.has_prior &&
		    tp->rate_sample.prior_delivered + 1 == tp->delivered_segs + delivered &&
		    !(flags & (ACKF_CONGESTION_ALERT | ACKF_SYN_CONFIRMED)))
			flags |= ACKF_POSSIBLY_DELAYED;
		if (tcp_send_queues_empty(sk))
			tcp_limit_state_stop(sk, TCP_LIMIT_BUSY);
		/* The new head already SACKed: the peer may have thrown away what it SACKed. */
		skbuff *head = tcp_retransmit_queue_head(sk);
		if (head && (tcp_cb(head)->sack_state & TCP_SACK_ACKED))
			flags |= ACKF_RENEGED;
		if (tp->peer_options.flags & TCP_PEER_TS_OK && cb->sack_state == 0 &&
		    tp->peer_options.last_tsecr && !tp->retransmits)
			rtt = (tcp_timestamp_clock(tp) - tp->peer_options.last_tsecr) /
			      (tp->usec_timestamps ? 1000 : 1);
		if (rtt != ~0u)
			tcp_in_ack_update_rtt(sk, rtt, flags & ACKF_POSSIBLY_DELAYED);
		if (acked && tp->ca_ops->acked_sample) {
			tcp_ca_sample sample = {acked, rtt != ~0u ? s32(rtt * 1000) : -1,
						tcp_segments_in_flight(tp)};
			tp->ca_ops->acked_sample(sk, &sample);
		}
		if (!sack_in_use(tp))
			tcp_in_remove_reno_sacks(sk, acked);
		tp->retransmits = 0;
		tcp_rto_recovery_end(tp);
		tp->backoff = 0;
		tp->probes_out = 0;
		tp->probe_start = 0;
		tp->retrans_start_us = 0;
		flags |= ACKF_REARM_TIMER;
		if (tp->mtu_probe_size && !seq_after(tp->mtu_probe_end, tp->snd_una))
			tcp_mtu_probe_success(sk);
	}
	tcp_in_count_delivered(sk, delivered, flags & ACKF_CONGESTION_ECHO);
	if (tcp_ecn_accurate(tp)) {
		/* The peer's ACE field (and option) tell how many deliveries were CE-marked. */
		u32 ce = tcp_in_accecn_process(sk, skb, th, opts, delivered, ack - prior_snd_una,
					       &flags, opts == nullptr);
		if (ce) {
			tp->delivered_ce_segs += ce;
			flags |= ACKF_CONGESTION_ECHO;
			if (tp->fast_path_word)
				tcp_in_fast_path_check(sk);
		}
	}
	if (delivered)
		tcp_in_rack_update_reo_wnd(sk, tp->rate_sample.has_prior,
					   tp->rate_sample.prior_delivered);
	if (tp->tlp_high_seq)
		tcp_in_process_tlp_ack(sk, ack, flags);
	/* A duplicate: no data, no window change, the same acknowledgment, data out. */
	u32 dups = !(flags & ACKF_UNA_MOVED) && !win_update && skb->len == 0 &&
			   !(cb->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)) && tp->out
		       ? 1
		       : 0;
	if (dups)
		tp->dup_acks++;
	else if (flags & ACKF_UNA_MOVED)
		tp->dup_acks = 0;
	/* Anything but a plain forward ACK in Open goes through the recovery state machine. */
	bool dubious = !(flags & ACKF_UNA_MOVED) ||
		       (flags & (ACKF_NEW_SACKED | ACKF_CONGESTION_ECHO)) ||
		       tp->ca_state != TCP_CA_OPEN;
	int rexmit = TCP_REXMIT_NONE;
	if (tcp_in_may_raise_cwnd(sk, flags) && acked)
		tp->ca_ops->cwnd_grow(sk, ack, acked);
	if (dubious && (tp->out || tp->ca_state != TCP_CA_OPEN || (flags & ACKF_VALID_DSACK)) &&
	    !((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
		u32 emulated = tp->sacked;
		tcp_in_recovery_alert(sk, prior_snd_una, dups, &flags, &rexmit);
		/* Reno: duplicates standing for SACKed segments count as delivered. */
		if (!sack_in_use(tp) && tp->sacked > emulated)
			delivered += tp->sacked - emulated;
		if (tp->ca_state == TCP_CA_RECOVERY || tp->ca_state == TCP_CA_CWR) {
			u32 lost = tp->lost_total - lost_before;
			tcp_in_prr_reduce(sk, delivered, lost, flags);
		}
		tcp_in_xmit_recovery(sk, rexmit);
	}
	tcp_rate_sample_finish(sk, delivered, tp->lost_total - lost_before);
	tcp_in_update_pacing_rate(sk);
	if ((flags & (ACKF_RENEGED | ACKF_UNA_MOVED)) == (ACKF_RENEGED | ACKF_UNA_MOVED)) {
		/* Give the peer half an RTT to fill the hole it holds SACKed data behind; then the
		 * time-out takes its SACKs as unreliable. */
		u32 delay = u32(__usecs_to_jiffies((tp->srtt >> 3) / 2));
		if (delay < TCP_RENEGED_DELAY_MIN)
			delay = TCP_RENEGED_DELAY_MIN;
		if (delay > tp->rto_max)
			delay = tp->rto_max;
		tcp_arm_transmit_timer(sk, ICSK_TIME_RETRANS, delay);
		flags &= ~ACKF_REARM_TIMER;
	}
	if (flags & ACKF_REARM_TIMER) {
		if ((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV) || !tcp_loss_probe_arm(sk))
			tcp_in_rearm_rto(sk);
	}
	if (flags & ACKF_UNA_MOVED) {
		if (fin_acked) {
			switch (sk->state) {
			case TCP_FIN_WAIT1:
				tcp_change_state(sk, TCP_FIN_WAIT2);
				sk->shutdown |= SOCK_SEND_SHUTDOWN;
				if (!sock_flag(sk, SOCK_FLAG_DEAD)) {
					sk->state_change(sk);
					break;
				}
				if (!orphan_fin_wait2(sk, skb))
					return false;
				break;
			case TCP_CLOSING:
				tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
				break;
			case TCP_LAST_ACK:
				metrics_save(sk);
				tcp_finish_connection(sk);
				return false;
			default:
				break;
			}
		}
	}
	tcp_in_push_and_check_space(sk);
	return true;
}

/* An urgent pointer: the urgent byte is the one before it (the stream's old reading), or the
 * one it points at with "tcp_stdurg". */
void tcp_in_urgent(sock *sk, skbuff *skb, u16 ptr)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	u32 useq = cb->seq + ptr;
	if (ptr && !tcp_net(sock_net(sk))->tcp_stdurg)
		useq--;
	if (seq_before(useq, tp->read_seq))
		return;
	if (tp->urgent_data && !seq_after(useq, tp->urgent_seq))
		return;
	sock_signal_urgent(sk);
	tp->urgent_seq = useq;
	tp->urgent_data = TCP_URG_NOTYET;
	tp->fast_path_word = 0;
}

/* The urgent byte announced by an earlier pointer, when this segment holds it. */
void tcp_in_urgent_byte(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	u32 off = tp->urgent_seq - cb->seq;
	if (tp->urgent_data != TCP_URG_NOTYET || seq_before(tp->urgent_seq, cb->seq) ||
	    off >= skb->len)
		return;
	u8 byte;
	if (skb_copy_bits(skb, off, &byte, 1))
		return;
	tp->urgent_data = u16(TCP_URG_VALID | byte);
	if (!sock_flag(sk, SOCK_FLAG_DEAD))
		sk->data_ready(sk);
}

/* Data and FIN of an accepted segment (TCP header stripped). */
void process_data(sock *sk, skbuff *skb)
{
	if (skb->len)
		tcp_in_ecn_check_ce(sk, skb);
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	if (sk->state != TCP_ESTABLISHED && !seq_before(cb->seq, tp->rcv_nxt) &&
	    sock_flag(sk, SOCK_FLAG_DONE)) {
		/* After the peer's FIN there is nothing more to take. */
		skb_free_now(skb);
		return;
	}
	u32 fin = (cb->tcp_flags & TCPHDR_FIN) ? 1 : 0;
	if (sock_flag(sk, SOCK_FLAG_DEAD) && (sk->shutdown & SOCK_RCV_SHUTDOWN) &&
	    cb->end_seq != cb->seq && seq_after(cb->end_seq - fin, tp->rcv_nxt)) {
		/* Data for a socket its user closed: nobody will read it. */
		tcp_ext_count(sock_net(sk), TCPEXT_ABORT_ON_DATA);
		tcp_send_reset(sk);
		tcp_finish_connection(sk);
		tcp_in_drop(sk, skb, tcp_drop_reason::TCP_ABORT_ON_DATA);
		return;
	}
	tcp_in_data_queue(sk, skb);
}

} // namespace

extern "C" {

/* The send buffer: room for (by default) two congestion windows of full segments, each in a
 * power-of-two buffer with its header room and its descriptor. */
void tcp_in_sndbuf_expand(sock *sk)
{
	if (sk->userlocks & SOCK_SNDBUF_LOCK)
		return;
	tcp_sock *tp = tcp_sk(sk);
	u32 mss =
	    tp->peer_options.mss_clamp > tp->mss_cache ? tp->peer_options.mss_clamp : tp->mss_cache;
	u32 per_segment = 1;
	while (per_segment < mss + TCP_SNDBUF_SEGMENT_OVERHEAD)
		per_segment <<= 1;
	per_segment += TCP_SNDBUF_BUFFER_OVERHEAD;
	u32 segs = tp->cwnd > 10 ? tp->cwnd : 10;
	if (segs < tp->reorder_degree + 1)
		segs = tp->reorder_degree + 1;
	u64 factor = tp->ca_ops && tp->ca_ops->sndbuf_factor ? tp->ca_ops->sndbuf_factor(sk) : 2;
	u64 want = factor * segs * per_segment;
	u64 max = u64(tcp_net(sock_net(sk))->tcp_wmem[2]);
	if (want > max)
		want = max;
	if (s64(want) > s64(sk->sndbuf))
		sk->sndbuf = int(want);
}

void tcp_fin(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->ack_pending |= TCP_ACK_SCHEDULED;
	sk->shutdown |= SOCK_RCV_SHUTDOWN;
	sock_set_flag(sk, SOCK_FLAG_DONE);
	switch (sk->state) {
	case TCP_SYN_RECV:
	case TCP_ESTABLISHED:
		tcp_change_state(sk, TCP_CLOSE_WAIT);
		tp->ack_pingpong = u8(tcp_net(sock_net(sk))->tcp_pingpong_thresh);
		break;
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		break;
	case TCP_FIN_WAIT1:
		tcp_emit_ack(sk);
		tcp_change_state(sk, TCP_CLOSING);
		break;
	case TCP_FIN_WAIT2:
		tcp_emit_ack(sk);
		tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
		break;
	default:
		printk(KERN_ERR "TCP: %s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->state);
		break;
	}
	tcp_ooo_purge(sk);
	if (!sock_flag(sk, SOCK_FLAG_DEAD))
		sk->state_change(sk);
}

void tcp_in_ecn_check_ce(sock *sk, const skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!(tp->ecn_state & TCP_ECN_MODE_MASK))
		return;
	u8 ecn = tcp_cb(const_cast<skbuff *>(skb))->ip_dsfield & INET_ECN_MASK;
	bool classic = tcp_ecn_classic(tp);
	const tcp_congestion_algorithm *ca = tp->ca_ops;
	bool ca_ecn = ca && (ca->flags & TCP_CA_NEEDS_ECN);
	if (ecn == INET_ECN_CE) {
		if (ca_ecn)
			ca_signal(sk, TCP_CA_EVENT_ECN_IS_CE);
		/* Congestion on the way here: two ACKs at once, echoing ECE until CWR. */
		if (classic && !(tp->ecn_state & TCP_ECN_DEMAND_CWR)) {
			tcp_in_enter_quickack(sk, 2);
			tp->ecn_state |= TCP_ECN_DEMAND_CWR;
		}
		if (classic)
			tp->ecn_state |= TCP_ECN_SEEN;
	} else if (ecn) {
		if (ca_ecn)
			ca_signal(sk, TCP_CA_EVENT_ECN_NO_CE);
		if (classic)
			tp->ecn_state |= TCP_ECN_SEEN;
	} else if (tp->ecn_state & TCP_ECN_SEEN) {
		tcp_in_enter_quickack(sk, 2);
	}
}

void tcp_in_ecn_accept_cwr(sock *sk, const skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(const_cast<skbuff *>(skb));
	if (!tcp_ecn_classic(tp) || !(cb->tcp_flags & TCPHDR_CWR))
		return;
	tp->ecn_state &= u8(~TCP_ECN_DEMAND_CWR);
	if (skb->len)
		tp->ack_pending |= TCP_ACK_NOW;
}

void tcp_in_incr_quickack(sock *sk, u32 max)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 mss = tp->recv_mss_est ? tp->recv_mss_est : TCP_MSS_DEFAULT;
	u32 quickacks = tp->rcv_wnd / (2 * mss);
	if (!quickacks)
		quickacks = 2;
	if (quickacks > max)
		quickacks = max;
	if (quickacks > tp->ack_quick)
		tp->ack_quick = u8(quickacks);
}

void tcp_in_enter_quickack(sock *sk, u32 max)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_in_incr_quickack(sk, max);
	tp->ack_pingpong = 0;
	tp->ato = TCP_ATO_MIN;
}

/* The peer's MSS as this side sees it, from each data segment: the largest segment (an
 * aggregate's segment size) within what we offered, which also measures the payload a buffer's
 * memory carries; or two full-sized small segments alike. Pushed segments mark the ACK state. */
void tcp_in_measure_peer_mss(sock *sk, const skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 last = tp->recv_last_seg_size;
	tp->recv_last_seg_size = 0;
	u32 gso = skb_shinfo(const_cast<skbuff *>(skb))->gso_size;
	u32 len = gso ? gso : skb->len;
	u16 flags = tcp_cb(const_cast<skbuff *>(skb))->tcp_flags;
	if (len >= tp->recv_mss_est) {
		if (len != tp->recv_mss_est) {
			u64 ratio = skb->truesize ? (u64(skb->len) << 8) / skb->truesize : 0;
			ratio = ratio ? (ratio > 255 ? 255 : ratio) : 1;
			if (ratio != tp->window_scaling_ratio) {
				tp->window_scaling_ratio = u8(ratio);
				u32 clamp = window_from_space(tp, sk->rcvbuf);
				(void)tcp_clamp_receive_window(
				    sk, int(clamp > 0x7fffffffu ? 0x7fffffffu : clamp));
				if (tp->rcv_window_clamp < tp->rcv_queue_space.bytes)
					tp->rcv_queue_space.bytes = tp->rcv_window_clamp;
			}
		}
		tp->recv_mss_est = len < tp->advmss ? len : tp->advmss;
		if (len > tp->recv_mss_est + TCP_MAX_OPTION_SPACE)
			suspect_aggregate_warning(sk, skb, len);
		if (flags & TCPHDR_PSH)
			tp->ack_pending |= TCP_ACK_PUSHED;
		return;
	}
	/* With its header: a segment full-sized for the default MSS, or a small one that is no
	 * remnant (no FIN, URG, SYN or PSH). */
	len += u32(skb->data - skb_transport_header(const_cast<skbuff *>(skb)));
	if (len >= TCP_MSS_DEFAULT + sizeof(tcp_header) ||
	    (len >= 88 + sizeof(tcp_header) &&
	     !(flags & (TCPHDR_FIN | TCPHDR_URG | TCPHDR_SYN | TCPHDR_PSH)))) {
		len -= tp->header_len;
		tp->recv_last_seg_size = len;
		if (len == last) {
			tp->recv_mss_est = len;
			return;
		}
	}
	if (tp->ack_pending & TCP_ACK_PUSHED)
		tp->ack_pending |= TCP_ACK_PUSHED2;
	tp->ack_pending |= TCP_ACK_PUSHED;
}

/* The first estimate of the peer's MSS: what a small peer would send, at least 88. */
void tcp_in_init_peer_mss(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 mss = tp->advmss;
	if (tp->mss_cache && tp->mss_cache < mss)
		mss = tp->mss_cache;
	if (tp->rcv_wnd / 2 < mss)
		mss = tp->rcv_wnd / 2;
	if (mss > TCP_MSS_DEFAULT)
		mss = TCP_MSS_DEFAULT;
	tp->recv_mss_est = mss < 88 ? 88 : mss;
}

void tcp_in_data_event(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->ack_pending |= TCP_ACK_SCHEDULED;
	/* The receiver's RTT, for the buffer's auto-tuning. */
	if ((tp->peer_options.flags & TCP_PEER_TS_OK) && tp->peer_options.last_tsecr)
		tcp_in_rcv_rtt_sample_ts(sk, skb);
	else
		tcp_in_rcv_rtt_sample(sk);
	tcp_in_measure_peer_mss(sk, skb);
	u32 now = u32(jiffies);
	if (!tp->ato) {
		/* The first data: quick ACKs to open the sender's window. */
		tcp_in_incr_quickack(sk, TCP_QUICK_ACKS);
		tp->ato = TCP_ATO_MIN;
	} else {
		u32 m = now - tp->last_rcv_time;
		if (m <= TCP_ATO_MIN / 2) {
			tp->ato = tp->ato / 2 + TCP_ATO_MIN / 2;
		} else if (m < tp->ato) {
			u32 a = tp->ato / 2 + m;
			if (a > tp->rto)
				a = tp->rto;
			if (a > tp->delack_max)
				a = tp->delack_max;
			tp->ato = a;
		} else if (m > tp->rto) {
			/* The sender restarted after a long gap. */
			tcp_in_incr_quickack(sk, TCP_QUICK_ACKS);
		}
	}
	tp->last_rcv_time = now;
	if (skb->len >= TCP_GROW_MIN_LEN)
		tcp_in_grow_window(sk, skb, true);
}

u32 tcp_in_space(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	return window_from_space(tp, s64(sk->rcvbuf) - s64(sk->backlog.len) -
					 s64(atomic_read(&sk->rmem_alloc)));
}

void tcp_in_adjust_wnd_threshold(sock *sk, u32 limit)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->rcv_window_limit > limit)
		tp->rcv_window_limit = limit;
	/* Memory reserved for the socket and not in use still backs a window. */
	s64 unused =
	    s64(sk->reserved_mem) - s64(sk->wmem_queued) - s64(atomic_read(&sk->rmem_alloc));
	u32 w = window_from_space(tp, unused);
	if (unused > 0 && w > tp->rcv_window_limit)
		tp->rcv_window_limit = w;
}

void tcp_in_grow_window(sock *sk, const skbuff *skb, bool adjust)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 space = tcp_in_space(sk);
	u32 most =
	    tp->rcv_window_clamp && tp->rcv_window_clamp < space ? tp->rcv_window_clamp : space;
	if (most <= tp->rcv_window_limit)
		return;
	u32 room = most - tp->rcv_window_limit;
	if (tcp_memory_pressed()) {
		tcp_limit_window_growth(sk);
		return;
	}
	u32 truesize = skb->truesize;
	/* A segment all in pages: the memory of its empty head does not count against it. */
	if (adjust && !skb_headlen(skb)) {
		u32 overhead = skb->end + TCP_SKB_OVERHEAD;
		if (truesize > overhead && truesize - overhead >= skb->len)
			truesize -= overhead;
	}
	u32 incr = 0;
	if (window_from_space(tp, truesize) <= skb->len) {
		incr = 2 * u32(tp->advmss);
	} else {
		/* A segment small for its memory is worth less window, the more so the larger
		 * the window already is. */
		u32 t = window_from_space(tp, truesize) / 2;
		u32 w = window_from_space(tp, tcp_net(sock_net(sk))->tcp_rmem[2]) / 2;
		while (tp->rcv_window_limit <= w) {
			if (t <= skb->len) {
				incr = 2 * tp->recv_mss_est;
				break;
			}
			t /= 2;
			w /= 2;
		}
	}
	if (!incr)
		return;
	if (incr < 2 * skb->len)
		incr = 2 * skb->len;
	tp->rcv_window_limit += incr < room ? incr : room;
	/* One quick ACK tells the sender. */
	tp->ack_quick |= 1;
}

void tcp_in_push_and_check_space(sock *sk)
{
	tcp_flush_pending(sk);
	socket *s = sk->sk_socket;
	if (!s || !(__atomic_load_n(&s->flags, __ATOMIC_RELAXED) & (1ul << SOCKWAIT_NOSPACE)))
		return;
	tcp_sock *tp = tcp_sk(sk);
	/* A writer waits: while the window is what limits sending, the buffer grows with it. */
	if (!(sk->userlocks & SOCK_SNDBUF_LOCK)) {
		if (tcp_memory_pressed()) {
			s64 unused = s64(sk->reserved_mem) - s64(sk->wmem_queued) -
				     s64(atomic_read(&sk->rmem_alloc));
			if (unused > 4480 && unused > sk->sndbuf)
				sk->sndbuf = int(unused);
		} else if (tcp_segments_in_flight(tp) < tp->cwnd) {
			tcp_in_sndbuf_expand(sk);
			tp->cwnd_stamp = u32(jiffies);
		}
	}
	tcp_wake_writers(sk);
}

static bool in_quickack_mode(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	return tp->ack_quick && int(tp->ack_pingpong) < tcp_net(sock_net(sk))->tcp_pingpong_thresh;
}

void tcp_in_ack_check(sock *sk, bool ofo_possible)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	u32 unacked = tp->rcv_nxt - tp->rcv_window_base;
	u32 mss = tp->recv_mss_est ? tp->recv_mss_est : tp->advmss;
	bool now = (unacked > mss && (int(tp->rcv_nxt - tp->read_seq) < sk->rcvlowat ||
				      tcp_compute_window(sk) >= tp->rcv_wnd)) ||
		   in_quickack_mode(sk) || (tp->ack_pending & TCP_ACK_NOW);
	if (!now) {
		if (!ofo_possible || RB_EMPTY_ROOT(&tp->ooo_queue)) {
			tcp_delay_ack(sk);
			return;
		}
		/* Out-of-order data: the ACKs carry SACK blocks and may be compressed. */
		if ((tp->peer_options.flags & TCP_PEER_SACK_OK) &&
		    int(tp->acks_held) < ts->tcp_comp_sack_nr) {
			if (tp->compressed_ack_rcv_nxt != tp->rcv_nxt) {
				tp->compressed_ack_rcv_nxt = tp->rcv_nxt;
				tp->compressed_dupacks = 0;
			}
			if (tp->compressed_dupacks < 3) {
				tp->compressed_dupacks++;
			} else {
				tp->acks_held++;
				if (!timer_pending(&tp->ack_compress_timer))
					tcp_arm_compressed_ack(sk);
				return;
			}
		}
	}
	if (sock_owned_by_user(sk) && ts->tcp_backlog_ack_defer) {
		__atomic_fetch_or(&tp->deferred, TCP_DEFER_ACK, __ATOMIC_RELAXED);
		return;
	}
	tcp_emit_ack(sk);
}

void tcp_in_ack_snd_check(sock *sk)
{
	if (tcp_sk(sk)->ack_pending & TCP_ACK_SCHEDULED)
		tcp_in_ack_check(sk, true);
}

void tcp_in_compressed_ack_flush(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->acks_held)
		return;
	tcp_cancel_compressed_ack(sk);
	tcp_emit_ack(sk);
}

bool tcp_in_oow_rate_limited(sock *sk, const skbuff *skb, tcp_ext_counter counter)
{
	if (skb && skb->len && !(tcp_cb(const_cast<skbuff *>(skb))->tcp_flags & TCPHDR_SYN))
		return false;
	tcp_sock *tp = tcp_sk(sk);
	u32 now = u32(jiffies);
	s32 since = s32(now - tp->last_oow_ack);
	if (tp->last_oow_ack && since >= 0 &&
	    since < tcp_net(sock_net(sk))->tcp_invalid_ratelimit) {
		tcp_ext_count(sock_net(sk), counter);
		return true;
	}
	tp->last_oow_ack = now ? now : 1;
	return false;
}

/* The namespace's challenge-ACK budget ("tcp_challenge_ack_limit" a second): whether one more
 * may go. */
static bool challenge_ack_allowed(net_namespace *net)
{
	tcp_net_state *ts = tcp_net(net);
	int limit = ts->tcp_challenge_ack_limit;
	if (limit != 0x7fffffff) {
		u32 second = u32(jiffies) / HZ;
		if (second != ts->challenge_second) {
			ts->challenge_second = second;
			ts->challenge_tokens =
			    u32(limit + 1) / 2 + (limit > 1 ? get_random_u32_below(u32(limit)) : 0);
		}
		if (!ts->challenge_tokens)
			return false;
		ts->challenge_tokens--;
	}
	tcp_ext_count(net, TCPEXT_CHALLENGE_ACK);
	return true;
}

void tcp_in_send_challenge_ack(sock *sk)
{
	if (tcp_in_oow_rate_limited(sk, nullptr, TCPEXT_ACK_SKIPPED_CHALLENGE))
		return;
	if (challenge_ack_allowed(sock_net(sk)))
		tcp_emit_ack(sk);
}

void tcp_in_request_challenge_ack(sock *listener, skbuff *skb, request_sock *req)
{
	u32 now = u32(jiffies);
	s32 since = s32(now - req->last_oow_ack);
	if (req->last_oow_ack && since >= 0 && since < tcp_net(req->net)->tcp_invalid_ratelimit) {
		tcp_ext_count(req->net, TCPEXT_ACK_SKIPPED_CHALLENGE);
		return;
	}
	req->last_oow_ack = now ? now : 1;
	if (challenge_ack_allowed(req->net))
		req->ops->send_ack(listener, skb, req);
}

void tcp_in_send_dupack(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	if (cb->end_seq != cb->seq && seq_before(cb->seq, tp->rcv_nxt)) {
		tcp_ext_count(sock_net(sk), TCPEXT_DELAYED_ACK_LOST);
		tcp_in_enter_quickack(sk, TCP_QUICK_ACKS);
		tcp_in_dsack_set(sk, cb->seq,
				 seq_before(cb->end_seq, tp->rcv_nxt) ? cb->end_seq : tp->rcv_nxt);
	}
	tcp_emit_ack(sk);
}

void tcp_in_data_ready(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sock_flag(sk, SOCK_FLAG_DEAD))
		return;
	int avail = int(tp->rcv_nxt - tp->read_seq);
	if (sock_flag(sk, SOCK_FLAG_DONE) ||
	    (avail > 0 &&
	     (avail >= sk->rcvlowat || atomic_read(&sk->rmem_alloc) > sk->rcvbuf / 8 * 7 ||
	      tp->rcv_wnd <= tp->recv_mss_est)))
		sk->data_ready(sk);
}

void tcp_in_fast_path_on(sock *sk, u32 window)
{
	tcp_sock *tp = tcp_sk(sk);
	/* Under Accurate ECN the peer's ACE field is predicted too: what it fed back so far. */
	u32 ace = tcp_ecn_accurate(tp) ? ((tp->delivered_ce_segs + 5) & 7) << 22 : 0;
	tp->fast_path_word = (u32(tp->header_len) << 26) | ace | 0x00100000u | (window & 0xffff);
}

void tcp_in_fast_path_check(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (RB_EMPTY_ROOT(&tp->ooo_queue) && tp->rcv_wnd &&
	    atomic_read(&sk->rmem_alloc) < sk->rcvbuf && !tp->urgent_data)
		tcp_in_fast_path_on(sk, tp->snd_wnd >> tcp_snd_wscale(&tp->peer_options));
}

} // extern "C"

namespace
{

} // namespace

extern "C" void tcp_in_syn_flood(sock *sk)
{
	tcp_sock *lp = tcp_sk(sk);
	net_namespace *net = sock_net(sk);
	tcp_ext_count(net, TCPEXT_REQQ_FULL_DROP);
	tcp_listen_drop(sk);
	if (lp->syn_flood_warned)
		return;
	lp->syn_flood_warned = true;
	if (!printk_ratelimit())
		return;
	if (sk->family == SOCK_FAMILY_INET6)
		printk(KERN_INFO "TCP: %s: Possible SYN flooding on port [%pI6c]:%u. %s.\n",
		       "request_sock_TCPv6", sk->v6_rcv_saddr, be16_to_cpu(inet_sk(sk)->sport),
		       "Dropping request");
	else
		printk(KERN_INFO "TCP: %s: Possible SYN flooding on port %pI4:%u. %s.\n",
		       "request_sock_TCP", &sk->rcv_saddr, be16_to_cpu(inet_sk(sk)->sport),
		       "Dropping request");
}

namespace
{

/* No reason: the segment was used. */
constexpr tcp_drop_reason segment_consumed = tcp_drop_reason(0);

/* Frees a segment the state machine is done with: consumed, or dropped for reason. */
void tcp_drop_segment(sock *sk, skbuff *skb, tcp_drop_reason reason)
{
	if (reason == segment_consumed)
		skb_free_now(skb);
	else
		tcp_in_drop(sk, skb, reason);
}

/* Why a segment outside the receive window goes: before it, starting past it, or ending past
 * it. */
tcp_drop_reason sequence_drop_reason(const tcp_sock *tp, const tcp_segment_cb *cb, u8 flags)
{
	if (flags & TCPHDR_SYN)
		return tcp_drop_reason::TCP_INVALID_SYN;
	if (seq_before(cb->end_seq, tp->rcv_window_base))
		return tcp_drop_reason::TCP_OLD_SEQUENCE;
	u32 limit = tp->rcv_nxt + tcp_in_receive_window(tp);
	if (seq_after(cb->seq, limit))
		return tcp_drop_reason::TCP_INVALID_SEQUENCE;
	return tcp_drop_reason::TCP_INVALID_END_SEQUENCE;
}

/* A segment for a listener. */
/* isn: the sequence a SYN that took over a TIME-WAIT slot starts from, 0 for the keyed one. */
int listen_process(sock *sk, skbuff *skb, const tcp_header *th, u32 isn = 0)
{
	u8 flags = th->flags;
	tcp_drop_reason reason = tcp_drop_reason::TCP_FLAGS;
	if (flags & TCPHDR_ACK) {
		tcp4_send_reset(sock_net(sk), skb);
	} else if (flags & TCPHDR_RST) {
		reason = tcp_drop_reason::TCP_RESET;
	} else if ((flags & TCPHDR_SYN) && !(flags & TCPHDR_FIN)) {
		/* A request answers it (a Fast Open SYN makes its child at once); the backlog
		 * drain runs this in process context. */
		local_bh_disable();
		(void)tcp_af(sk)->conn_request(sk, skb, isn);
		local_bh_enable();
		skb_free_now(skb);
		return 0;
	}
	/* The listener's own drop count is for its listen drops only. */
	sk_skb_reason_drop(sk, skb, u32(reason));
	return 0;
}

} // namespace

extern "C" {

/* An acceptable RST: an embryonic connection goes quietly, any other with the error its
 * user sees. */
void tcp_in_reset(sock *sk, skbuff *)
{
	if (sk->state == TCP_SYN_RECV) {
		tcp_ext_count(sock_net(sk), TCPEXT_EMBRYONIC_RSTS);
		tfo_request_remove(sk, true);
		tcp_finish_connection(sk);
		return;
	}
	tcp_count(sock_net(sk), TCPSTAT_ESTAB_RESETS);
	tcp_in_abort(sk, sk->state == TCP_CLOSE_WAIT ? EPIPE : ECONNRESET);
}

/* After the handshake, either side: recovery state open, cached metrics, congestion control
 * and buffer sizes set up. */
void tcp_in_init_transfer(sock *sk)
{
	tcp_sk(sk)->ca_state = TCP_CA_OPEN;
	tcp_in_init_peer_mss(sk);
	metrics_load(sk);
	ca_start(sk);
	tcp_in_sndbuf_expand(sk);
	tcp_in_init_buffer_space(sk);
}

} // extern "C"

namespace
{

/* An active open completes: established, transfer set up, keepalive running, and the header-
 * predicted path on when the peer's window is not scaled. */
void tcp_in_finish_connect(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_change_state(sk, TCP_ESTABLISHED);
	tp->last_rcv_time = u32(jiffies);
	tcp_in_init_transfer(sk);
	if (!tcp_snd_wscale(&tp->peer_options))
		tcp_in_fast_path_on(sk, tp->snd_wnd);
	if (sock_flag(sk, SOCK_FLAG_KEEPOPEN))
		tcp_keepalive_arm(sk, tp->keepalive_idle
					  ? tp->keepalive_idle
					  : u32(tcp_net(sock_net(sk))->tcp_keepalive_time) * HZ);
}

/* A passive Fast Open child's SYN-ACK is acknowledged: its request goes, and the
 * retransmission timer watches the data sent meanwhile. */
void fastopen_handshake_done(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tfo_request_remove(sk, false);
	tp->retrans_start = 0;
	tcp_in_rearm_rto(sk);
}

bool child_established(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	sock *listener = tp->listener;
	bool fastopen = tp->fastopen_request_sock;
	/* A lost SYN-ACK left nothing to recover once the handshake is done. A Fast Open child
	 * set its transfer up when it was made. */
	tcp_change_state(sk, TCP_ESTABLISHED);
	if (fastopen)
		fastopen_handshake_done(sk);
	else
		tcp_in_init_transfer(sk);
	tcp_in_fast_path_check(sk);
	if (listener)
		tp->nagle_mode |= u8(tcp_sk(listener)->nagle_mode & TCP_NAGLE_CORK);
	if (listener && sock_flag(sk, SOCK_FLAG_KEEPOPEN))
		tcp_keepalive_arm(sk, tp->keepalive_idle
					  ? tp->keepalive_idle
					  : u32(tcp_net(sock_net(sk))->tcp_keepalive_time) * HZ);
	/* A Fast Open child sits in the accept queue (or was accepted) already. */
	if (fastopen) {
		if (sk->sk_socket)
			sk->state_change(sk);
		return true;
	}
	/* A simultaneous open: the connecting user is waiting. A listener's child is in the
	 * accept queue since its final ACK made it; its listener learns of it when that ACK is
	 * done. */
	if (!listener)
		sk->state_change(sk);
	return true;
}

/* A segment for a socket in SYN-SENT. */
int synsent_process(sock *sk, skbuff *skb, const tcp_header *th)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	u8 flags = th->flags;
	/* A segment is consumed unless a reason says why it was dropped. */
	tcp_drop_reason reason = segment_consumed;
	if (flags & TCPHDR_ACK) {
		/* The SYN, and any data it carried, may be acknowledged in part. */
		if (!seq_after(cb->ack_seq, tp->isn) || seq_after(cb->ack_seq, tp->snd_nxt)) {
			tcp4_send_reset(sock_net(sk), skb);
			reason = tcp_drop_reason::TCP_INVALID_ACK_SEQUENCE;
			goto drop;
		}
		if (flags & TCPHDR_RST) {
			tcp_in_abort(sk, ECONNREFUSED);
			reason = tcp_drop_reason::TCP_RESET;
			goto drop;
		}
		if (!(flags & TCPHDR_SYN)) {
			reason = tcp_drop_reason::TCP_FLAGS;
			goto drop;
		}
		tcp_parsed_options opts = {};
		tcp_parse_options(sock_net(sk), th, &opts, false);
		apply_syn_options(sk, &opts, true);
		if ((tp->ecn_state & TCP_ECN_MODE_MASK) == TCP_ECN_MODE_MASK) {
			/* Both modes offered: the SYN-ACK's ACE field decides. */
			tcp_in_ecn_synack(sk, skb, th, cb->ip_dsfield, &opts);
		} else {
			/* Classic ECN holds when we asked and the answer has ECE without CWR. */
			tp->ecn_state = (tp->ecn_state & TCP_ECN_OFFERED) &&
						(flags & (TCPHDR_ECE | TCPHDR_CWR)) == TCPHDR_ECE
					    ? TCP_ECN_OK
					    : 0;
		}
		tp->rcv_nxt = cb->seq + 1;
		tp->read_seq = tp->rcv_nxt;
		tp->rcv_window_base = tp->rcv_nxt;
		tp->snd_wl1 = cb->seq;
		tp->snd_wnd = tp->peer_window_max = be16_to_cpu(th->window);
		/* The MSS again, now bounded by half the peer's window: a window that cannot hold
		 * one segment would stall the sender until a probe. */
		tcp_resync_mss(sk, tp->pmtu_cookie);
		u32 rtt;
		bool fin_acked = false;
		tcp_in_una_advance(tp, cb->ack_seq);
		u32 unused_flags = 0, unused_delivered = 0;
		(void)clean_retransmit_queue(sk, skb, cb->ack_seq, &rtt, &fin_acked, &unused_flags,
					     &unused_delivered);
		bool resend_syn_data = !tfo_synack(sk, &opts, cb->ack_seq);
		if (rtt != ~0u)
			tcp_in_ack_update_rtt(sk, rtt, false);
		tp->retransmits = 0;
		tcp_rto_recovery_end(tp);
		tp->backoff = 0;
		tp->retrans_start_us = 0;
		tcp_cancel_retransmit(sk);
		tp->ack_quick = TCP_QUICK_ACKS;
		/* A lost SYN left nothing to recover once the handshake is done. */
		tcp_in_finish_connect(sk);
		sk->state_change(sk);
		tcp_emit_ack(sk);
		if (resend_syn_data) {
			/* The server did not take the SYN's data: it goes again at once. */
			tcp_retransmit_head(sk);
			tcp_arm_transmit_timer(sk, ICSK_TIME_RETRANS, tcp_rto_now(sk));
		}
		tcp_flush_pending(sk);
		goto drop;
	}
	if ((flags & TCPHDR_SYN) && !(flags & TCPHDR_RST)) {
		/* A SYN crossing ours (simultaneous open): SYN-RECV, and our SYN goes again with
		 * an ACK. */
		tcp_parsed_options opts = {};
		tcp_parse_options(sock_net(sk), th, &opts, false);
		apply_syn_options(sk, &opts, true);
		tcp_in_ecn_simultaneous_syn(sk, skb);
		tp->rcv_nxt = cb->seq + 1;
		tp->read_seq = tp->rcv_nxt;
		tp->rcv_window_base = tp->rcv_nxt;
		tp->snd_wl1 = cb->seq;
		tp->snd_wnd = tp->peer_window_max = be16_to_cpu(th->window);
		tcp_resync_mss(sk, tp->pmtu_cookie);
		tcp_change_state(sk, TCP_SYN_RECV);
		/* The queue's head is our SYN; it goes again as the SYN-ACK. */
		skbuff *syn = tcp_retransmit_queue_head(sk);
		if (!syn || !(tcp_cb(syn)->tcp_flags & TCPHDR_SYN))
			printk(KERN_ERR "TCP: %s: wrong queue state\n", __func__);
		else
			(void)tcp_transmit(sk, syn, 0);
	} else {
		/* No ACK: a reset is ignored, and nothing else without a SYN belongs here. */
		reason =
		    (flags & TCPHDR_RST) ? tcp_drop_reason::TCP_RESET : tcp_drop_reason::TCP_FLAGS;
	}
drop:
	tcp_drop_segment(sk, skb, reason);
	return 0;
}

u32 load_be32(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
}

/* Options that are just NOP, NOP, Timestamp (the form every sender uses): TSval, and TSecr
 * back on our own clock. False for any other option area. */
bool tcp_in_parse_aligned_timestamp(const tcp_sock *tp, const tcp_header *th, u32 *tsval,
				    u32 *tsecr)
{
	const u8 *o = reinterpret_cast<const u8 *>(th + 1);
	if (load_be32(o) != 0x0101080au)
		return false;
	*tsval = load_be32(o + 4);
	*tsecr = load_be32(o + 8) - tp->ts_offset;
	return true;
}

/*
 * The options of a segment on an established connection: false when the header has none.
 * The aligned timestamp form is read directly; anything else takes the full parse. A seen
 * TSecr is put back on our own clock.
 */
bool tcp_in_fast_parse(net_namespace *net, const skbuff *, const tcp_header *th, const tcp_sock *tp,
		       tcp_parsed_options *opts)
{
	u32 hlen = tcp_header_len(th);
	if (hlen == sizeof(tcp_header)) {
		opts->saw_tstamp = 0;
		return false;
	}
	if (hlen == sizeof(tcp_header) + TCPOLEN_TSTAMP_ALIGNED &&
	    (tp->peer_options.flags & TCP_PEER_TS_OK) &&
	    tcp_in_parse_aligned_timestamp(tp, th, &opts->rcv_tsval, &opts->rcv_tsecr)) {
		opts->saw_tstamp = 1;
		return true;
	}
	tcp_parse_options(net, th, opts, true);
	/* Timestamps the connection never agreed are ignored. */
	if (!(tp->peer_options.flags & TCP_PEER_TS_OK))
		opts->saw_tstamp = 0;
	if (opts->saw_tstamp && opts->rcv_tsecr)
		opts->rcv_tsecr -= tp->ts_offset;
	return true;
}

/*
 * Header prediction: an in-order segment whose header word (length, flags,
 * window) is the predicted one skips the acceptance tests. A pure ACK goes
 * straight to ACK processing, in-order data straight to the queue. False
 * sends the segment down the full path.
 */
bool fast_path(sock *sk, skbuff *skb, const tcp_header *th)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	if (!tp->fast_path_word)
		return false;
	u32 word = load_be32(reinterpret_cast<const u8 *>(th) + 12);
	if ((word & ~0x0e080000u) != tp->fast_path_word || cb->seq != tp->rcv_nxt ||
	    seq_after(cb->ack_seq, tp->snd_nxt) || seq_before(cb->ack_seq, tp->snd_una))
		return false;
	u32 hlen = tcp_header_len(th);
	bool ts = hlen == sizeof(tcp_header) + TCPOLEN_TSTAMP_ALIGNED;
	u32 tsval = 0, tsecr = 0;
	if (ts) {
		if (!tcp_in_parse_aligned_timestamp(tp, th, &tsval, &tsecr) ||
		    s32(tsval - tp->peer_options.ts_recent) < 0)
			return false;
	} else if (hlen != sizeof(tcp_header)) {
		return false;
	}
	net_namespace *net = sock_net(sk);
	if (skb->len && (seq_after(cb->end_seq, tp->rcv_nxt + tcp_in_receive_window(tp)) ||
			 atomic_read(&sk->rmem_alloc) + int(skb->truesize) > sk->rcvbuf))
		return false;
	if (ts) {
		tp->peer_options.last_tsval = tsval;
		tp->peer_options.last_tsecr = tsecr;
		if (tp->rcv_nxt == tp->rcv_window_base || skb->len) {
			tp->peer_options.ts_recent = tsval;
			tp->peer_options.ts_recent_time = ts_seconds();
		}
	} else {
		tp->peer_options.last_tsecr = 0;
	}
	if (!skb->len) {
		tcp_ext_count(net, TCPEXT_HP_ACKS);
		(void)tcp_in_ack(sk, skb, th, nullptr, 0);
		skb_free_now(skb);
		return true;
	}
	tcp_ext_count(net, TCPEXT_HP_HITS);
	if (cb->ack_seq != tp->snd_una)
		(void)tcp_in_ack(sk, skb, th, nullptr, 0);
	else
		tp->snd_wl1 = cb->seq;
	process_data(sk, skb);
	if (sk->state != TCP_CLOSE)
		tcp_in_ack_check(sk, false);
	return true;
}

/*
 * The acceptance tests of a segment off the header-predicted path: timestamps (PAWS), the
 * sequence window, RST and SYN. False when the segment was taken here (dropped, or answered
 * with a duplicate or challenge ACK, or an acceptable RST); opts holds its options.
 */
bool tcp_in_check_segment(sock *sk, skbuff *skb, const tcp_header *th, tcp_parsed_options &opts)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	u8 flags = th->flags;
	tcp_drop_reason reason = segment_consumed;
	/* A RST one below RCV.NXT ends a connection whose FIN was acknowledged (RFC 5961). */
	bool closing_rst = (flags & TCPHDR_RST) && cb->seq == tp->rcv_nxt - 1 &&
			   ((1u << sk->state) & (TCPF_CLOSE_WAIT | TCPF_LAST_ACK | TCPF_CLOSING));
	(void)tcp_in_fast_parse(sock_net(sk), skb, th, tp, &opts);
	bool ts_ok = tp->peer_options.flags & TCP_PEER_TS_OK;
	if (ts_ok && opts.saw_tstamp) {
		tp->peer_options.last_tsval = opts.rcv_tsval;
		tp->peer_options.last_tsecr = opts.rcv_tsecr;
		/* PAWS: an old timestamp is silent on a bare ACK and draws a duplicate ACK on data.
		 */
		if (!(flags & (TCPHDR_RST | TCPHDR_SYN)) &&
		    seq_before(opts.rcv_tsval, tp->peer_options.ts_recent)) {
			if (seq_before(cb->seq, tp->rcv_nxt)) {
				tcp_ext_count(sock_net(sk), TCPEXT_PAWS_OLD_ACK);
				reason = tcp_drop_reason::TCP_RFC7323_PAWS_ACK;
			} else {
				tcp_ext_count(sock_net(sk), TCPEXT_PAWS_ESTAB);
				if (!tcp_in_oow_rate_limited(sk, skb, TCPEXT_ACK_SKIPPED_PAWS))
					tcp_in_send_dupack(sk, skb);
				reason = tcp_drop_reason::TCP_RFC7323_PAWS;
			}
			goto drop;
		}
	} else {
		tp->peer_options.last_tsecr = 0;
	}
	if (!closing_rst && !sequence_acceptable(tp, cb->seq, cb->end_seq)) {
		if (flags & TCPHDR_SYN) {
			tcp_ext_count(sock_net(sk), TCPEXT_SYN_CHALLENGE);
			tcp_in_accecn_syn_challenge(sk, skb, th, &opts);
			tcp_in_send_challenge_ack(sk);
		} else if (!(flags & TCPHDR_RST) &&
			   !tcp_in_oow_rate_limited(sk, skb, TCPEXT_ACK_SKIPPED_SEQ)) {
			tcp_in_send_dupack(sk, skb);
		}
		reason = sequence_drop_reason(tp, cb, flags);
		goto drop;
	}
	if (flags & TCPHDR_RST) {
		if (cb->seq == tp->rcv_nxt || closing_rst) {
			tcp_in_reset(sk, skb);
		} else {
			tcp_in_send_challenge_ack(sk);
		}
		reason = tcp_drop_reason::TCP_RESET;
		goto drop;
	}
	if (flags & TCPHDR_SYN) {
		if (sk->state == TCP_SYN_RECV && sk->sk_socket && !tp->listener &&
		    (flags & TCPHDR_ACK) && cb->end_seq == cb->seq + 1 &&
		    cb->seq + 1 == tp->rcv_nxt && cb->ack_seq == tp->snd_nxt) {
			/* The peer's SYN-ACK crossing ours: it completes the handshake. */
		} else if (sk->state == TCP_SYN_RECV && cb->seq + 1 == tp->rcv_nxt) {
			/* The peer lost our SYN-ACK (Fast Open, or a simultaneous open). */
			tcp_retransmit_head(sk);
			goto drop;
		} else {
			tcp_ext_count(sock_net(sk), TCPEXT_SYN_CHALLENGE);
			tcp_in_accecn_syn_challenge(sk, skb, th, &opts);
			tcp_in_send_challenge_ack(sk);
			reason = tcp_drop_reason::TCP_INVALID_SYN;
			goto drop;
		}
	}
	return true;
drop:
	tcp_drop_segment(sk, skb, reason);
	return false;
}

/* A segment for a synchronized state, after the header-predicted path: its acceptance, the
 * end of the handshake in SYN-RECV, the ACK, the urgent pointer and the data. */
int synchronized_process(sock *sk, skbuff *skb, const tcp_header *th)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	u8 flags = th->flags;
	tcp_drop_reason reason = segment_consumed;
	tcp_parsed_options opts = {};
	if (!tcp_in_check_segment(sk, skb, th, opts))
		return 0;
	if (!(flags & TCPHDR_ACK)) {
		reason = tcp_drop_reason::TCP_FLAGS;
		goto drop;
	}
	if (sk->state == TCP_SYN_RECV) {
		/* A passive Fast Open child may have sent data: any of it may be acknowledged. */
		if (tp->fastopen_request_sock ? seq_before(cb->ack_seq, tp->snd_una) ||
						    seq_after(cb->ack_seq, tp->snd_nxt)
					      : cb->ack_seq != tp->snd_nxt) {
			tcp4_send_reset(sock_net(sk), skb);
			reason = tcp_drop_reason::TCP_INVALID_ACK_SEQUENCE;
			goto drop;
		}
		tcp_in_una_advance(tp, cb->ack_seq);
		u32 rtt;
		bool fin_acked = false;
		u32 unused_flags = 0, unused_delivered = 0;
		(void)clean_retransmit_queue(sk, skb, cb->ack_seq, &rtt, &fin_acked, &unused_flags,
					     &unused_delivered);
		/* Our SYN-ACK went Not-ECT: the ACE field must reflect what could have become of
		 * it. */
		if (tp->listener)
			tcp_in_ecn_third_ack(sk, skb, INET_ECN_NOT_ECT, opts.sack_count != 0);
		/* The SYN-ACK's RTT, unless it was sent again. */
		if (rtt != ~0u)
			tcp_in_ack_update_rtt(sk, rtt, false);
		tcp_cancel_retransmit(sk);
		tp->retransmits = 0;
		tcp_rto_recovery_end(tp);
		tp->backoff = 0;
		tp->snd_wnd = u32(be16_to_cpu(th->window)) << tcp_snd_wscale(&tp->peer_options);
		tp->peer_window_max = tp->snd_wnd;
		tp->snd_wl1 = cb->seq;
		if (!child_established(sk))
			goto drop;
	} else if (tp->fastopen_request_sock && sk->state == TCP_FIN_WAIT1) {
		/* Closed before its final ACK: the handshake ends here. */
		fastopen_handshake_done(sk);
	}
	/* Past the handshake and before the close, a too-old ACK is challenged by the ACK
	 * processing; in the other states here it is challenged below. */
	if (!tcp_in_ack(sk, skb, th, &opts,
			ACKF_SLOW_ROUTE | ACKF_TS_RECENT_OK |
			    (sk->state == TCP_ESTABLISHED ? 0 : ACKF_SKIP_CHALLENGE))) {
		/* An ACK of data never sent or far too old, unless the ACK ended the connection. */
		if (seq_before(cb->ack_seq, tp->snd_una)) {
			if (sk->state != TCP_ESTABLISHED)
				tcp_in_send_challenge_ack(sk);
			reason = tcp_drop_reason::TCP_TOO_OLD_ACK;
		} else if (sk->state != TCP_CLOSE) {
			reason = tcp_drop_reason::TCP_ACK_UNSENT_DATA;
		}
		goto drop;
	}
	if ((flags & TCPHDR_URG) && th->urg_ptr != be16{} &&
	    ((1u << sk->state) & (TCPF_ESTABLISHED | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2)))
		tcp_in_urgent(sk, skb, be16_to_cpu(th->urg_ptr));
	if (tp->urgent_data == TCP_URG_NOTYET)
		tcp_in_urgent_byte(sk, skb);
	if ((1u << sk->state) & (TCPF_ESTABLISHED | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2 |
				 TCPF_CLOSE_WAIT | TCPF_CLOSING | TCPF_LAST_ACK)) {
		process_data(sk, skb);
		if (sk->state != TCP_CLOSE)
			tcp_in_ack_snd_check(sk);
		return 0;
	}
drop:
	tcp_drop_segment(sk, skb, reason);
	return 0;
}

/* The established state's receive: the header-predicted path, else the full one. */
void tcp_in_established(sock *sk, skbuff *skb, const tcp_header *th)
{
	if (!fast_path(sk, skb, th))
		(void)synchronized_process(sk, skb, th);
}

} // namespace

extern "C" {

/* A connection restored in repair mode: established with the sequences the user set,
 * a closed send window until the peer's first ACK (or TCP_REPAIR_WINDOW) opens it. */
void tcp_repair_connected(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->snd_una = tp->snd_nxt = tp->small_seg_end = tp->push_seq = tp->snd_up = tp->queued_seq;
	tp->snd_wnd = 0;
	tp->snd_wl1 = 0;
	tp->read_seq = tp->rcv_window_base = tp->rcv_nxt;
	tp->last_ack_received = tcp_clock_ms();
	tp->last_rcv_time = u32(jiffies);
	tp->retransmits = 0;
	tcp_rto_recovery_end(tp);
	tp->backoff = 0;
	tp->retrans_start_us = 0;
	tcp_change_state(sk, TCP_ESTABLISHED);
	tcp_in_init_transfer(sk);
	if (sock_flag(sk, SOCK_FLAG_KEEPOPEN))
		tcp_keepalive_arm(sk, tp->keepalive_idle
					  ? tp->keepalive_idle
					  : u32(tcp_net(sock_net(sk))->tcp_keepalive_time) * HZ);
	sk->state_change(sk);
}

int tcp_in_state_machine(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	const tcp_header *th = reinterpret_cast<const tcp_header *>(skb_transport_header(skb));
	(void)skb_pull(skb, tcp_header_len(th));
	switch (sk->state) {
	case TCP_LISTEN:
		return listen_process(sk, skb, th);
	case TCP_SYN_SENT:
		return synsent_process(sk, skb, th);
	case TCP_CLOSE:
		tcp4_send_reset(sock_net(sk), skb);
		tcp_in_drop(sk, skb, tcp_drop_reason::TCP_CLOSE);
		return 0;
	default:
		break;
	}
	/* A passive Fast Open child's handshake segments are checked against its request. */
	if (tp->fastopen_request_sock && ((1u << sk->state) & (TCPF_SYN_RECV | TCPF_FIN_WAIT1))) {
		bool stolen = false;
		tcp_drop_reason reason;
		if (!tcp_syn_recv_check(sk, skb, tp->fastopen_request_sock, true, &stolen,
					&reason)) {
			tcp_in_drop(sk, skb, tcp_drop_reason::TCP_FASTOPEN);
			return 0;
		}
	}
	if (tcp_ecn_accurate(tp))
		tcp_in_ecn_counters(sk, skb, skb->len);
	if (sk->state == TCP_ESTABLISHED) {
		tcp_in_established(sk, skb, th);
		return 0;
	}
	return synchronized_process(sk, skb, th);
}

static u64 clock_us(void)
{
	return ktime_get_mono_fast_ns() / 1000;
}

/* The estimate (× 8) from a sample of us µs; win_dep: a window-long sample, which only
 * lowers it. */
static void rcv_rtt_update(tcp_sock *tp, u32 us, bool win_dep)
{
	u32 est = tp->rcv_rtt_sample.value;
	if (!est || (win_dep && us * 8 < est)) {
		tp->rcv_rtt_sample.value = us * 8;
	} else if (!win_dep) {
		tp->rcv_rtt_sample.value = est - est / 8 + us;
	}
}

void tcp_in_rcv_rtt_sample(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u64 now = clock_us();
	if (tp->rcv_rtt_sample.time) {
		if (seq_before(tp->rcv_nxt, tp->rcv_rtt_sample.seq))
			return;
		u64 d = now - tp->rcv_rtt_sample.time;
		rcv_rtt_update(tp, d ? u32(d > 0x1fffffff ? 0x1fffffff : d) : 1, true);
	}
	tp->rcv_rtt_sample.seq = tp->rcv_nxt + tp->rcv_wnd;
	tp->rcv_rtt_sample.time = now ? now : 1;
}

void tcp_in_rcv_rtt_sample_ts(sock *sk, const skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 tsecr = tp->peer_options.last_tsecr;
	if (!tsecr || tsecr == tp->rcv_rtt_last_echo || skb->len < tp->recv_mss_est)
		return;
	tp->rcv_rtt_last_echo = tsecr;
	s32 d = s32(tcp_timestamp_clock(tp) - tsecr);
	if (d <= 0)
		return; /* 0 ms says nothing */
	u32 us = tp->usec_timestamps ? u32(d) : u32(d) * 1000;
	if (!tp->rcv_rtt_sample.value || us * 8 < tp->rcv_rtt_sample.value)
		tp->rcv_rtt_sample.value = us * 8;
	else if (tp->rcv_nxt == tp->read_seq)
		rcv_rtt_update(tp, us, false);
}

void tcp_in_rcvbuf_grow(sock *sk, u32 space)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	u32 old = tp->rcv_queue_space.bytes;
	tp->rcv_queue_space.bytes = space;
	if (!ts->tcp_moderate_rcvbuf || (sk->userlocks & SOCK_RCVBUF_LOCK))
		return;
	u64 window = 2 * u64(space);
	u64 rtt = tp->rcv_rtt_sample.value / 8;
	u64 low = ts->tcp_rcvbuf_low_rtt > 0 ? u64(ts->tcp_rcvbuf_low_rtt) : 1;
	u64 grow;
	if (rtt < low)
		grow = window * rtt / low;
	else
		grow = old ? 2 * window * (space - old) / old : window;
	window += grow;
	if (tp->ooo_tail)
		window += tcp_cb(tp->ooo_tail)->end_seq - tp->rcv_nxt;
	u32 ratio = tp->window_scaling_ratio ? tp->window_scaling_ratio : 1;
	u64 buffer = window * 256 / ratio;
	u64 max = u64(ts->tcp_rmem[2]);
	if (buffer > max)
		buffer = max;
	if (buffer > u64(sk->rcvbuf)) {
		sk->rcvbuf = int(buffer);
		u64 clamp = (buffer * ratio) >> 8, most = u64(65535)
							  << tcp_rcv_wscale(&tp->peer_options);
		tp->rcv_window_clamp = u32(clamp < most ? clamp : most);
	}
}

void tcp_in_rcv_space_adjust(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->rcv_rtt_sample.value || !tp->rcv_queue_space.time)
		return;
	u64 now = clock_us();
	if (now - tp->rcv_queue_space.time < tp->rcv_rtt_sample.value / 8)
		return;
	/* What the reader took in this RTT, less what still waits. */
	s32 copied = s32(tp->read_seq - tp->rcv_queue_space.seq) - s32(tp->rcv_nxt - tp->read_seq);
	if (copied > 0 && u32(copied) > tp->rcv_queue_space.bytes)
		tcp_in_rcvbuf_grow(sk, u32(copied));
	tp->rcv_queue_space.seq = tp->read_seq;
	tp->rcv_queue_space.time = now;
}

void tcp_in_init_buffer_space(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	/* The window clamp within what the buffer can hold, part of it (and one segment) left to
	 * the application's own use ("tcp_app_win"). */
	int app_win = tcp_net(sock_net(sk))->tcp_app_win;
	u32 ratio = tp->window_scaling_ratio ? tp->window_scaling_ratio : 1;
	u32 maxwin = u32((u64(sk->rcvbuf > 0 ? sk->rcvbuf : 0) * ratio) >> 8);
	u32 mss = tp->advmss, clamp = tp->rcv_window_clamp ? tp->rcv_window_clamp : ~0u;
	if (clamp >= maxwin) {
		clamp = maxwin;
		if (app_win && maxwin > 4 * mss) {
			u32 keep = maxwin - (app_win < 32 ? maxwin >> app_win : 0);
			clamp = keep > 4 * mss ? keep : 4 * mss;
		}
	}
	if (app_win && clamp > 2 * mss && clamp + mss > maxwin)
		clamp = maxwin - mss > 2 * mss ? maxwin - mss : 2 * mss;
	tp->rcv_window_clamp = clamp;
	if (tp->rcv_window_limit > clamp)
		tp->rcv_window_limit = clamp;
	u32 space = tp->rcv_window_limit;
	if (tp->rcv_wnd < space)
		space = tp->rcv_wnd;
	if (10u * tp->advmss < space)
		space = 10u * tp->advmss;
	tp->rcv_queue_space.bytes = space;
	tp->rcv_queue_space.seq = tp->read_seq;
	u64 now = clock_us();
	tp->rcv_queue_space.time = now ? now : 1;
}

void tcp_rx_dst_cache(sock *sk, dst *d, int ifindex)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!d || (tp->rx_dst == d && tp->rx_dst_ifindex == ifindex) ||
	    sock_flag(sk, SOCK_FLAG_DEAD) || !dst_hold_safe(d))
		return;
	tp->rx_dst_ifindex = ifindex;
	if (dst *old = __atomic_exchange_n(&tp->rx_dst, d, __ATOMIC_ACQ_REL))
		dst_release(old);
}

void inet_rx_route_store(sock *sk, skbuff *skb)
{
	tcp_rx_dst_cache(sk, skb_dst(skb), skb->skb_iif);
}

void tcp_rx_dst_reset(sock *sk)
{
	if (dst *old = __atomic_exchange_n(&tcp_sk(sk)->rx_dst, nullptr, __ATOMIC_ACQ_REL))
		dst_release(old);
}

bool tcp_early_demux_enabled(net_namespace *net)
{
	return tcp_net(net)->tcp_early_demux;
}

u32 tcp4_early_demux(skbuff *skb)
{
	if (skb->pkt_type != SKB_PKT_HOST ||
	    !pskb_may_pull(skb, ipv4_header_len(ip_hdr(skb)) + sizeof(tcp_header)))
		return 0;
	const ipv4_header *ih = ip_hdr(skb);
	const auto *th = reinterpret_cast<const tcp_header *>(reinterpret_cast<const u8 *>(ih) +
							      ipv4_header_len(ih));
	if (tcp_header_len(th) < sizeof(tcp_header))
		return 0;
	int dif = skb->dev->ifindex;
	sock *sk = inet_established_lookup(dev_net(skb->dev), ih->saddr, th->source, ih->daddr,
					   th->dest, dif, 0);
	if (!sk)
		return 0;
	if (sk->state == TCP_TIME_WAIT || sk->state == TCP_NEW_SYN_RECV) {
		inet_sock_generic_put(sk);
		return 0;
	}
	/* No reference goes with the packet: the receive side takes one again, checking. */
	skb->sk = sk;
	skb->destructor = sock_prefetched_release;
	tcp_sock *tp = tcp_sk(sk);
	dst *d = __atomic_load_n(&tp->rx_dst, __ATOMIC_ACQUIRE);
	if (d && tp->rx_dst_ifindex == dif && d->ops->check(d, 0) && dst_hold_safe(d))
		skb_dst_set(skb, d);
	sock_put(sk);
	return 0;
}

int tcp_timewait_receive(sock *sk, skbuff *skb)
{
	tw_sock *tw = tcp_tw(sk);
	net_namespace *net = tw->net;
	const auto *th = reinterpret_cast<const tcp_header *>(skb_transport_header(skb));
	u32 isn = 0;
	switch (tcp_timewait_process(tw, skb, th, &isn)) {
	case TCP_TW_SYN: {
		sock *l = tcp_listener_for_segment(net, skb, th);
		if (l) {
			/* A listener takes the new connection: the record goes. */
			inet_tw_deschedule_put(tw);
			(void)skb_pull(skb, tcp_header_len(th));
			spin_lock(&l->lock.slock);
			if (!sock_owned_by_user(l))
				(void)listen_process(l, skb, th, isn);
			else if (sock_add_backlog(l, skb, u32(l->rcvbuf)))
				skb_free_now(skb);
			spin_unlock(&l->lock.slock);
			sock_put(l);
			return 0;
		}
		tcp_tw_send_ack(tw, skb);
		break;
	}
	case TCP_TW_ACK:
	case TCP_TW_OOW_ACK:
		tcp_tw_send_ack(tw, skb);
		break;
	case TCP_TW_RST:
		tcp4_send_reset(net, skb);
		inet_tw_deschedule_put(tw);
		skb_free_now(skb);
		return 0;
	case TCP_TW_DONE:
		break;
	}
	inet_tw_put(tw);
	skb_free_now(skb);
	return 0;
}

/* The backlog's tail takes skb's payload when skb continues it with the same header (flags,
 * DS field, options): the state machine then sees one segment. Whether it did. */
static bool backlog_coalesce(sock *sk, skbuff *skb)
{
	skbuff *tail = sk->backlog.tail;
	if (!tail)
		return false;
	tcp_segment_cb *tcb = tcp_cb(tail), *cb = tcp_cb(skb);
	auto *th = reinterpret_cast<tcp_header *>(skb->data);
	auto *tth = reinterpret_cast<tcp_header *>(tail->data);
	u32 hlen = tcp_header_len(th);
	constexpr u16 never = TCPHDR_SYN | TCPHDR_RST | TCPHDR_URG;
	constexpr u16 alike = TCPHDR_ECE | TCPHDR_CWR | TCPHDR_AE;
	if (tcb->end_seq != cb->seq || tcb->ip_dsfield != cb->ip_dsfield ||
	    ((tcb->tcp_flags | cb->tcp_flags) & never) ||
	    !(tcb->tcp_flags & cb->tcp_flags & TCPHDR_ACK) ||
	    ((tcb->tcp_flags ^ cb->tcp_flags) & alike) || tcp_header_len(tth) != hlen ||
	    memcmp(th + 1, tth + 1, hlen - sizeof(tcp_header)))
		return false;
	u32 tail_payload = tail->len - hlen, payload = skb->len - hlen;
	u32 truesize = tail->truesize;
	(void)skb_pull(skb, hlen);
	bool stolen = false;
	int delta = 0;
	if (!skb_merge_into(tail, skb, &stolen, &delta)) {
		(void)skb_push(skb, hlen);
		return false;
	}
	tail->truesize += u32(delta);
	tcb->end_seq = cb->end_seq;
	if (!seq_before(cb->ack_seq, tcb->ack_seq)) {
		tcb->ack_seq = cb->ack_seq;
		tth->ack_seq = th->ack_seq;
		tth->window = th->window;
	}
	tcb->tcp_flags |= cb->tcp_flags;
	tth->flags |= th->flags;
	if (cb->bits & TCP_CB_HAS_RX_TIMESTAMP) {
		tail->tstamp = skb->tstamp;
		tcb->bits |= TCP_CB_HAS_RX_TIMESTAMP;
	}
	/* The tail now stands for the segments of both. */
	skbuff_shared_info *ti = skb_shinfo(tail), *si = skb_shinfo(skb);
	u32 size = si->gso_size ? si->gso_size : payload;
	u32 tail_size = ti->gso_size ? ti->gso_size : tail_payload;
	ti->gso_size = u16(size > tail_size ? size : tail_size);
	u32 segs = u32(ti->gso_segs ? ti->gso_segs : 1) + (si->gso_segs ? si->gso_segs : 1);
	ti->gso_segs = u16(segs < 0xffff ? segs : 0xffff);
	sk->backlog.len += tail->truesize - truesize;
	tcp_ext_count(sock_net(sk), TCPEXT_BACKLOG_COALESCE);
	skb_free_now(skb);
	return true;
}

/* A segment for a socket its user holds waits on the backlog: true when there was no room
 * for it (*reason says why it is dropped). The socket's bottom-half lock is held. */
bool tcp_backlog_queue(sock *sk, skbuff *skb, u32 *reason)
{
	if (backlog_coalesce(sk, skb))
		return false;
	u64 limit = 2 * u64(u32(sk->rcvbuf)) + u32(sk->sndbuf) / 2 + 65536;
	if (!sock_add_backlog(sk, skb, limit > 0xffffffffu ? 0xffffffffu : u32(limit)))
		return false;
	*reason = DROP_SOCKET_BACKLOG;
	return true;
}

bool tcp_filter_refuses(sock *sk, skbuff *skb)
{
	const auto *th = reinterpret_cast<const tcp_header *>(skb_transport_header(skb));
	u32 len = skb->len;
	if (sk_filter_trim_cap(sk, skb, tcp_header_len(th)))
		return true;
	/* What the filter cut off is no part of the segment. */
	tcp_cb(skb)->end_seq -= len - skb->len;
	return false;
}

int tcp_receive_on_socket(sock *sk, skbuff *skb)
{
	if (sk->state == TCP_TIME_WAIT)
		return tcp_timewait_receive(sk, skb);
	if (sk->state == TCP_NEW_SYN_RECV)
		return tcp_request_receive(sk, skb);
	/* The socket's filter (SO_ATTACH_FILTER) sees the segment from its TCP header. */
	if (tcp_filter_refuses(sk, skb)) {
		sock_drops_inc(sk);
		sk_skb_reason_drop(sk, skb, DROP_SOCKET_FILTER);
		sock_put(sk);
		return 0;
	}
	spin_lock(&sk->lock.slock);
	/* Every segment the socket takes counts, pure ACKs and each of a coalesced train. */
	u16 segs = skb_shinfo(skb)->gso_segs;
	u32 taken = segs ? segs : 1;
	if (!sock_owned_by_user(sk)) {
		tcp_sk(sk)->segs_received += taken;
		/* The family's receive (IPv6 sockets keep packet information first). */
		if (sk->backlog_rcv)
			(void)sk->backlog_rcv(sk, skb);
		else
			(void)tcp_in_state_machine(sk, skb);
	} else {
		u32 reason;
		if (tcp_backlog_queue(sk, skb, &reason))
			sk_skb_reason_drop(sk, skb, reason);
		else
			tcp_sk(sk)->segs_received += taken;
	}
	spin_unlock(&sk->lock.slock);
	sock_put(sk);
	return 0;
}

sock *tcp_listener_for_segment(net_namespace *net, skbuff *skb, const tcp_header *th)
{
	if (skb->protocol == cpu_to_be16(ETH_P_IPV6))
		return tcp6_listener_for_segment(net, skb, th);
	return inet_find_listener(net, ip_hdr(skb)->saddr, th->source, ip_hdr(skb)->daddr, th->dest,
				  skb->skb_iif, 0);
}

int tcp4_socket_receive(sock *sk, skbuff *skb)
{
	return tcp_in_state_machine(sk, skb);
}

void tcp_segment_cb_fill(skbuff *skb, const tcp_header *th, u32 hlen, u8 dsfield, int dif)
{
	u8 flags = th->flags;
	tcp_segment_cb *cb = tcp_cb(skb);
	u32 seq = be32_to_cpu(th->seq);
	*cb = {};
	cb->seq = seq;
	cb->end_seq =
	    seq + ((flags & TCPHDR_SYN) ? 1 : 0) + ((flags & TCPHDR_FIN) ? 1 : 0) + skb->len - hlen;
	cb->ack_seq = be32_to_cpu(th->ack_seq);
	cb->tcp_flags = u16(flags | ((th->doff & 1) ? TCPHDR_AE : 0));
	cb->ip_dsfield = dsfield;
	if (skb->tstamp)
		cb->bits = TCP_CB_HAS_RX_TIMESTAMP;
	skb->skb_iif = dif;
}

int tcp4_receive(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	tcp_count(net, TCPSTAT_IN_SEGS);
	u32 reason = DROP_NOT_SPECIFIED;
	if (skb->pkt_type != 0 /* to this host */) {
		reason = DROP_OTHERHOST;
		goto bad;
	}
	if (!pskb_may_pull(skb, sizeof(tcp_header))) {
		reason = DROP_PKT_TOO_SMALL;
		goto bad;
	}
	{
		skb_reset_transport_header(skb);
		auto *th = reinterpret_cast<tcp_header *>(skb->data);
		u32 hlen = tcp_header_len(th);
		if (hlen < sizeof(tcp_header) || !pskb_may_pull(skb, hlen)) {
			reason = DROP_PKT_TOO_SMALL;
			goto bad;
		}
		th = reinterpret_cast<tcp_header *>(skb->data);
		const ipv4_header *ih = ip_hdr(skb);
		struct {
			be32 saddr, daddr;
			u8 zero, protocol;
			be16 len;
		} ph = {ih->saddr, ih->daddr, 0, IPPROTO_TCP, cpu_to_be16(u16(skb->len))};
		/* A segment of this host (looped back) carries a checksum known good. */
		bool known_good =
		    skb->ip_summed == SKB_CSUM_UNNECESSARY || skb->ip_summed == SKB_CSUM_PARTIAL;
		if (!known_good &&
		    csum_fold_partial(skb_checksum(skb, 0, skb->len,
						   __csum_partial(&ph, sizeof(ph), 0))) != 0xffff) {
			tcp_count(net, TCPSTAT_IN_CSUM_ERRORS);
			reason = u32(tcp_drop_reason::TCP_CSUM);
			goto bad;
		}
		int dif = ipv4_cb(skb)->iif;
		/* The TCP block below overlays the IPv4 one: a reset from no socket echoes these.
		 */
		ipv4_options ip_opt = ipv4_cb(skb)->opt;
		tcp_segment_cb_fill(skb, th, hlen, ih->tos, dif);
		tcp_cb(skb)->rx_ip_opt = ip_opt;
		sock *sk = nullptr;
		if (skb->sk && skb_sk_is_prefetched(skb)) {
			/* Early demultiplexing found it: still this connection, and still alive. */
			sock *pre = skb->sk;
			skb->sk = nullptr;
			skb->destructor = nullptr;
			if (refcount_inc_not_zero(&pre->refcnt)) {
				if (sock_net(pre) == net && pre->daddr == ih->saddr &&
				    pre->dport == th->source && pre->rcv_saddr == ih->daddr &&
				    inet_sk(pre)->sport == th->dest && pre->state != TCP_LISTEN &&
				    pre->state != TCP_CLOSE)
					sk = pre;
				else
					sock_put(pre);
			}
		}
		if (!sk)
			sk = inet_established_lookup(net, ih->saddr, th->source, ih->daddr,
						     th->dest, dif, 0);
		if (sk && sk->state == TCP_ESTABLISHED)
			inet_rx_route_store(sk, skb);
		if (!sk)
			sk = inet_find_listener(net, ih->saddr, th->source, ih->daddr, th->dest,
						dif, 0);
		if (!sk) {
			tcp4_send_reset(net, skb, &ip_opt);
			skb_free_now(skb);
			return 0;
		}
		return tcp_receive_on_socket(sk, skb);
	}
bad:
	tcp_count(net, TCPSTAT_IN_ERRS);
	sk_skb_reason_drop(nullptr, skb, reason);
	return 0;
}

} // extern "C"
