/*
 * Delivery-rate sampling: each sent segment records the connection's
 * delivered count and the times of the current delivery interval; each ACK
 * takes the record of the most recently sent segment it delivered and turns
 * it into a sample (segments delivered over the longer of the send and the
 * ACK intervals), which the connection keeps unless the sender was
 * application-limited and the sample is slower than the one it holds.
 */
#include <norva/math64.h>
#include <norva/win_minmax.h>
#include <norva/timekeeping.h>

#include "tcp_internal.h"

namespace
{

u64 now_us(void)
{
	return div_u64(ktime_get_mono_fast_ns(), 1000);
}

} // namespace

void tcp_rate_skb_sent(sock *sk, skbuff *skb, u64 departure_ns)
{
	tcp_sock *tp = tcp_sk(sk);
	/* The transmission just read the clock: unless pacing holds the segment back, that is
	 * its departure. */
	u64 sent_us = departure_ns == tp->clock_ns ? tp->clock_us : div_u64(departure_ns, 1000);
	/* Nothing in flight: a new interval starts at this segment. */
	if (!tp->out)
		tp->rate_first_tx_us = tp->rate_delivered_us = sent_us;
	tcp_segment_cb *cb = tcp_cb(skb);
	skb->tstamp = s64(departure_ns);
	cb->tx.first_tx_us = u32(tp->rate_first_tx_us);
	cb->tx.delivered_us = u32(tp->rate_delivered_us);
	cb->tx.delivered = tp->delivered_segs;
	cb->rate_marks = u8(TCP_RATE_STAMPED | (tp->app_limited_until ? TCP_RATE_APP_LIMITED : 0));
}

void tcp_in_rate_skb_delivered(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	if (!(cb->rate_marks & TCP_RATE_STAMPED))
		return;
	delivery_sample *rs = &tp->rate_sample;
	/* The sample follows the most recently sent of what the ACK delivered. */
	if (!rs->has_prior || seq_after(cb->tx.order, rs->order)) {
		u64 sent_us = div_u64(u64(skb->tstamp), 1000);
		rs->has_prior = true;
		rs->order = cb->tx.order;
		rs->prior_delivered = cb->tx.delivered;
		rs->prior_us = cb->tx.delivered_us;
		rs->is_app_limited = (cb->rate_marks & TCP_RATE_APP_LIMITED) != 0;
		rs->is_retrans = (cb->sack_state & TCP_SACK_EVER_RETRANS) != 0;
		tp->rate_first_tx_us = sent_us;
		s32 send = s32(u32(sent_us) - cb->tx.first_tx_us);
		rs->send_interval_us = send > 0 ? u32(send) : 0;
	}
	/* Counted once: a segment SACKed now is not counted again when cumulatively ACKed. */
	cb->rate_marks &= u8(~TCP_RATE_STAMPED);
}

void tcp_rate_sample_finish(sock *sk, u32 delivered, u32 newly_lost)
{
	tcp_sock *tp = tcp_sk(sk);
	delivery_sample *rs = &tp->rate_sample;
	if (tp->app_limited_until && seq_after(tp->delivered_segs, tp->app_limited_until))
		tp->app_limited_until = 0;
	u64 now = 0;
	if (delivered) {
		now = now_us();
		tp->rate_delivered_us = now;
	}
	rs->acked_sacked = delivered;
	rs->losses = newly_lost;
	if (!rs->has_prior || !delivered) {
		rs->delivered = rs->interval_us = -1;
		return;
	}
	rs->delivered = s32(tp->delivered_segs - rs->prior_delivered);
	u32 ack_us = u32(now) - rs->prior_us;
	u32 interval = rs->send_interval_us > ack_us ? rs->send_interval_us : ack_us;
	/* Shorter than the path's minimum RTT: the ACK clock was compressed, no rate. RTT samples
	 * here are whole milliseconds of the tick clock (a 0 counts as 1000 µs), so the path's
	 * minimum may lie up to a millisecond below what the filter holds. */
	u32 min_rtt = minmax_get(&tp->min_rtt_filter);
	u32 floor_us = min_rtt > 1000 ? min_rtt - 1000 : 0;
	if (!interval || s32(interval) < 0 || interval < floor_us) {
		rs->interval_us = -1;
		return;
	}
	rs->interval_us = s32(interval);
	/* A limited sample replaces the remembered rate only when it is at least as fast. */
	if (!rs->is_app_limited || u64(rs->delivered) * tp->rate_sample_interval_us >=
				       u64(tp->rate_sample_delivered) * interval) {
		tp->rate_sample_delivered = u32(rs->delivered);
		tp->rate_sample_interval_us = interval;
		tp->rate_app_limited = rs->is_app_limited;
	}
}

void tcp_rate_app_limited_check(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	s32 unsent = s32(tp->queued_seq - tp->snd_nxt);
	u32 in_flight = tcp_segments_in_flight(tp);
	/* Less than a segment to send, the host queues nearly empty, room in the window, and
	 * nothing lost waiting to go again: what limits the flow is the application. */
	if (unsent < s32(tp->mss_cache) && refcount_read(&sk->wmem_alloc) <= 448 + 1 &&
	    in_flight < tp->cwnd && tp->lost <= tp->retrans) {
		u32 until = tp->delivered_segs + in_flight;
		tp->app_limited_until = until ? until : 1;
	}
}

void tcp_in_count_delivered(sock *sk, u32 n, bool ece)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->delivered_segs += n;
	if (ece && tcp_ecn_classic(tp))
		tp->delivered_ce_segs += n;
}

u64 tcp_delivery_rate(const tcp_sock *tp)
{
	if (!tp->rate_sample_delivered || !tp->rate_sample_interval_us)
		return 0;
	return u64(tp->rate_sample_delivered) * tp->mss_cache * 1000000 /
	       tp->rate_sample_interval_us;
}
