/*
 * TCP timers: the retransmission timer (back-off, the SYN and data
 * give-up, the zero-window probe), the delayed ACK, and one timer for
 * keepalive, FIN-WAIT-2 and TIME-WAIT. A timer holds a reference on its
 * socket while armed and runs only while a connection needs it. A timer
 * that finds the socket owned by its user leaves the work to the owner's
 * release of the lock. Also here: RTT samples and the RTO they give.
 */
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/net_namespace.h>
#include <norva/time64.h>
#include <norva/timekeeping.h>

#include "tcp_internal.h"

namespace
{

void arm(sock *sk, timer_list *t, unsigned long expires)
{
	if (!mod_timer(t, expires))
		sock_hold(sk);
}

void cancel(sock *sk, timer_list *t)
{
	if (KLIBC(timer_delete)(t))
		sock_put(sk);
}

/* Runs fn on the socket of a fired timer unless its user holds it (then defer marks the work). */
void timer_entry(sock *sk, u32 defer, void (*fn)(sock *sk))
{
	tcp_sock *tp = tcp_sk(sk);
	spin_lock(&sk->lock.slock);
	if (sock_owned_by_user(sk)) {
		/* One reference per pending bit: the release runs the work once. */
		if (!(__atomic_fetch_or(&tp->deferred, defer, __ATOMIC_RELAXED) & defer))
			sock_hold(sk);
	} else {
		fn(sk);
	}
	spin_unlock(&sk->lock.slock);
	sock_put(sk);
}

void tcp_transmit_timer_fired(timer_list *t)
{
	timer_entry(record_of(t, sock, retransmit_timer), TCP_DEFER_WRITE_TIMER,
		    tcp_transmit_timer_expired);
}
void tcp_delayed_ack_timer_fired(timer_list *t)
{
	timer_entry(&record_of(t, inet_connection_sock, delack_timer)->inet.sk,
		    TCP_DEFER_DELACK_TIMER, tcp_delayed_ack_expired);
}
void tcp_ack_compress_timer_fired(timer_list *t)
{
	timer_entry(&record_of(t, tcp_sock, ack_compress_timer)->inet.sk,
		    TCP_DEFER_COMPRESSED_ACK_TIMER, tcp_ack_compress_fired);
}
void tcp_keepalive_timer_fired(timer_list *t)
{
	timer_entry(&record_of(t, inet_connection_sock, keepalive_timer)->inet.sk,
		    TCP_DEFER_KEEPALIVE_TIMER, tcp_keepalive_fired);
}

/* The connection gave up: the error, then closed. */
void tcp_timeout_abort(sock *sk)
{
	sk->err = sk->err_soft ? sk->err_soft : ETIMEDOUT;
	sk->error_report(sk);
	tcp_ext_count(sock_net(sk), TCPEXT_ABORT_ON_TIMEOUT);
	tcp_finish_connection(sk);
}

/* A passive Fast Open child's SYN-ACK went unanswered: it goes again, one time-out more than
 * a request is given; nothing else (data, FIN) goes again before it is acknowledged. */
void fastopen_synack_timeout(sock *sk, request_sock *req)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_ext_count(sock_net(sk), TCPEXT_TIMEOUTS);
	u32 limit =
	    tp->syn_retries ? tp->syn_retries : u32(tcp_net(sock_net(sk))->tcp_synack_retries) + 1;
	if (req->num_timeout >= limit) {
		tcp_timeout_abort(sk);
		return;
	}
	/* The window shrinks once, as after a lost SYN-ACK of a request. */
	if (tp->retransmits == 1 && tp->ca_ops)
		tcp_in_enter_loss(sk);
	(void)tcp_resend_synack(sk, req);
	if (req->accecn_ok && req->num_retrans > 1)
		req->accecn_fail_mode |= TCP_ACCECN_OPT_FAIL_SEND;
	req->num_timeout = u8((req->num_timeout + 1) & 0x7f);
	tcp_count_timeout(sk);
	if (!tp->retrans_start)
		tp->retrans_start = tcp_timestamp_clock(tp);
	u32 t = req->timeout;
	for (u32 i = 0; i < req->num_timeout && t < tp->rto_max; i++)
		t <<= 1;
	tcp_arm_transmit_timer(sk, ICSK_TIME_RETRANS, t < tp->rto_max ? t : tp->rto_max);
}

/* The time-outs an orphan is given: "tcp_orphan_retries", none for one with a soft error
 * whose RTO reached its maximum, 8 for a live one when the setting is 0. */
u32 tcp_orphan_retry_limit(sock *sk, bool alive)
{
	u32 r = u32(tcp_net(sock_net(sk))->tcp_orphan_retries);
	if (sk->err_soft && !alive)
		r = 0;
	if (!r && alive)
		r = 8;
	return r;
}

/* An orphan over the orphan or memory limits goes (with a reset when it sent lately or the
 * peer's window is shut), and one in a namespace being dismantled goes quietly: whether it
 * went. */
bool tcp_orphan_resource_check(sock *sk, bool send_reset)
{
	tcp_sock *tp = tcp_sk(sk);
	s32 since_sent = s32(tcp_clock_ms() - tp->last_data_sent);
	int shift = since_sent > s32(2 * tp->rto_max) || !send_reset ? 1 : 0;
	if (sk->err_soft)
		shift++;
	if (tcp_check_out_of_resources(sk, shift)) {
		if (since_sent <= 60000 || (!tp->snd_wnd && !tp->out))
			send_reset = true;
		if (send_reset)
			tcp_send_reset(sk);
		tcp_finish_connection(sk);
		tcp_ext_count(sock_net(sk), TCPEXT_ABORT_ON_MEMORY);
		return true;
	}
	/* Nobody is left in a namespace being dismantled to take the reset's answer. */
	if (tcp_namespace_dismantling(sk)) {
		tcp_finish_connection(sk);
		return true;
	}
	return false;
}

} // namespace

extern "C" {

bool tcp_retries_expired(const sock *sk, u32 boundary, u32 timeout_ms, u64 now_us)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (!tp->retransmits)
		return false;
	u64 timeout = timeout_ms;
	if (!timeout) {
		/* The exponential back-off from the base up to the maximum RTO, then linear steps.
		 */
		u64 base = (1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV) ? HZ : HZ / 5;
		u32 t = 0;
		while ((base << (t + 1)) <= tp->rto_max)
			t++;
		if (boundary <= t)
			timeout = ((2ull << boundary) - 1) * base;
		else
			timeout = ((2ull << t) - 1) * base + u64(boundary - t) * tp->rto_max;
	}
	/* 64-bit microseconds, one jiffy of slack: no wrap for long timeouts or episodes. */
	return now_us - tp->retrans_start_us + 1000 >= timeout * 1000;
}

void inet_conn_init_timers(sock *sk, void (*retransmit)(timer_list *), void (*delack)(timer_list *),
			   void (*keepalive)(timer_list *))
{
	inet_connection_sock *conn = inet_conn_sk(sk);
	timer_init_key(&sk->retransmit_timer, retransmit, 0, "tcp_retransmit", nullptr);
	timer_init_key(&conn->delack_timer, delack, 0, "tcp_delack", nullptr);
	timer_init_key(&conn->keepalive_timer, keepalive, 0, "tcp_keepalive", nullptr);
	conn->pending = 0;
	conn->ack_pending = 0;
}

void inet_conn_clear_timers(sock *sk)
{
	inet_connection_sock *conn = inet_conn_sk(sk);
	conn->pending = 0;
	cancel(sk, &sk->retransmit_timer);
	cancel(sk, &conn->delack_timer);
	cancel(sk, &conn->keepalive_timer);
}

void tcp_timers_setup(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_conn_init_timers(sk, tcp_transmit_timer_fired, tcp_delayed_ack_timer_fired,
			      tcp_keepalive_timer_fired);
	timer_init_key(&tp->ack_compress_timer, tcp_ack_compress_timer_fired, 0,
		       "tcp_compressed_ack", nullptr);
	hrtimer_setup(&tp->pacing_wakeup, tcp_pacing_timer_fired, CLOCK_MONOTONIC,
		      HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED | HRTIMER_MODE_SOFT);
}

void tcp_timers_stop(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_conn_clear_timers(sk);
	cancel(sk, &tp->ack_compress_timer);
	/* Without waiting for a running callback: it drops its own reference. */
	if (hrtimer_is_queued(&tp->pacing_wakeup) && hrtimer_try_to_cancel(&tp->pacing_wakeup) == 1)
		sock_put(sk);
}

void tcp_arm_transmit_timer(sock *sk, u8 kind, u32 when)
{
	tcp_sock *tp = tcp_sk(sk);
	if (when > tp->rto_max)
		when = tp->rto_max;
	tp->pending = kind;
	arm(sk, &sk->retransmit_timer, jiffies + when);
}

void tcp_cancel_retransmit(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->pending = 0;
	cancel(sk, &sk->retransmit_timer);
}

u32 tcp_ack_delay_cap(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	u32 max = tp->delack_max ? tp->delack_max : TCP_DELACK_MAX;
	u32 rto_min = tp->rto_min < 2 ? 2 : tp->rto_min;
	return max < rto_min - 1 ? max : rto_min - 1;
}

void tcp_delay_ack(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->ato)
		tp->ato = TCP_ATO_MIN;
	u32 max = tcp_ack_delay_cap(sk);
	u32 when = tp->ato < max ? tp->ato : max;
	tp->ack_pending |= TCP_ACK_SCHEDULED | TCP_ACK_TIMER;
	tp->ack_timeout = u32(jiffies) + when;
	if (!timer_pending(&tp->delack_timer))
		arm(sk, &tp->delack_timer, jiffies + when);
}

void tcp_delay_ack_after_failure(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 when = (HZ / 5) << (tp->ack_retry < 16 ? tp->ack_retry : 16);
	if (when < tp->rto_max)
		tp->ack_retry++;
	else
		when = tp->rto_max;
	tp->ack_pending |= TCP_ACK_SCHEDULED | TCP_ACK_TIMER;
	tp->ato = TCP_ATO_MIN;
	tp->ack_timeout = u32(jiffies) + when;
	arm(sk, &tp->delack_timer, jiffies + when);
}

void tcp_arm_compressed_ack(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	/* A share of the RTT (srtt in 1/8 µs), at most tcp_comp_sack_delay_ns. */
	u64 r = tp->srtt;
	u64 ns = (r + r / 4) * u64(ts->tcp_comp_sack_rtt_percent);
	if (ns > u64(ts->tcp_comp_sack_delay_ns))
		ns = u64(ts->tcp_comp_sack_delay_ns);
	u32 when = u32((ns + 999999) / 1000000);
	arm(sk, &tp->ack_compress_timer, jiffies + (when ? when : 1));
}

void tcp_cancel_compressed_ack(sock *sk)
{
	cancel(sk, &tcp_sk(sk)->ack_compress_timer);
}

void tcp_ack_compress_fired(sock *sk)
{
	if (sk->state != TCP_CLOSE && tcp_sk(sk)->acks_held)
		tcp_emit_ack(sk);
}

u32 tcp_keepalive_idle_time(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	u32 now = tcp_clock_ms();
	u32 since_data = now - tp->last_rcv_time, since_ack = now - tp->last_ack_received;
	return since_data < since_ack ? since_data : since_ack;
}

void tcp_keepalive_arm(sock *sk, u32 when)
{
	arm(sk, &tcp_sk(sk)->keepalive_timer, jiffies + when);
}

void tcp_cancel_keepalive(sock *sk)
{
	cancel(sk, &tcp_sk(sk)->keepalive_timer);
}

u32 tcp_rto_now(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	u32 rto = tp->rto << tp->backoff;
	return rto > tp->rto_max || rto < tp->rto ? tp->rto_max : rto;
}

void tcp_in_rtt_estimator(sock *sk, s32 m)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 min_rto_us = tcp_in_rto_min_us(sk);
	if (tp->srtt) {
		m -= s32(tp->srtt >> 3);
		tp->srtt = u32(s32(tp->srtt) + m);
		if (m < 0) {
			/* A sample below SRTT weighs 8 times less into the deviation. */
			m = -m - s32(tp->rtt_dev >> 2);
			if (m > 0)
				m >>= 3;
		} else {
			m -= s32(tp->rtt_dev >> 2);
		}
		tp->rtt_dev = u32(s32(tp->rtt_dev) + m);
		if (tp->rtt_dev > tp->rtt_dev_max) {
			tp->rtt_dev_max = tp->rtt_dev;
			if (tp->rtt_dev_max > tp->rttvar)
				tp->rttvar = tp->rtt_dev_max;
		}
		/* One RTT round over: RTTVAR decays towards the round's largest deviation. */
		if (seq_after(tp->snd_una, tp->rtt_dev_seq)) {
			if (tp->rtt_dev_max < tp->rttvar)
				tp->rttvar -= (tp->rttvar - tp->rtt_dev_max) >> 2;
			tp->rtt_dev_seq = tp->snd_nxt;
			tp->rtt_dev_max = min_rto_us;
		}
	} else {
		tp->srtt = u32(m) << 3;
		tp->rtt_dev = u32(m) << 1;
		tp->rttvar = tp->rtt_dev_max = tp->rtt_dev > min_rto_us ? tp->rtt_dev : min_rto_us;
		tp->rtt_dev_seq = tp->snd_nxt;
	}
	if (!tp->srtt)
		tp->srtt = 1;
}

void tcp_in_set_rto(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	/* The minimum RTO is folded into RTTVAR, so RTO >= SRTT + the minimum. */
	u32 rto_us = (tp->srtt >> 3) + tp->rttvar;
	u32 rto = (rto_us + (1000000 / HZ) - 1) / (1000000 / HZ);
	tp->rto = rto > tp->rto_max ? tp->rto_max : rto;
}

void tcp_in_ack_update_rtt(sock *sk, u32 rtt_ms, bool possibly_delayed)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 m = rtt_ms * 1000; /* µs */
	/* The windowed minimum RTT, a 0 sample counting as a whole tick; an ACK the peer may
	 * have delayed does not raise it. */
	net_namespace *net = sock_net(sk);
	u32 wlen = net ? u32(tcp_net(net)->tcp_min_rtt_wlen) : 300;
	if (!possibly_delayed || m <= minmax_get(&tp->min_rtt_filter))
		(void)minmax_feed_min(&tp->min_rtt_filter, wlen * HZ, u32(jiffies), m ? m : 1000);
	tcp_in_rtt_estimator(sk, s32(m ? m : 1));
	tcp_in_set_rto(sk);
	tp->backoff = 0;
}

u32 tcp_probe_interval(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	u64 base = tp->rto > TCP_PROBE_INTERVAL_MIN ? tp->rto : TCP_PROBE_INTERVAL_MIN;
	u64 t = base << (tp->backoff < 10 ? tp->backoff : 10);
	return t > tp->rto_max ? tp->rto_max : u32(t);
}

/* The zero-window probe timer's work: the next probe, the timer backed off. */
void tcp_probe_zero_window(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->probes_out++;
	(void)tcp_probe_or_send(sk, TCPEXT_WIN_PROBE);
	/* Data went: the retransmission timer watches it now. */
	if (tp->out) {
		tp->probes_out = 0;
		tp->probe_start = 0;
		tp->backoff = 0;
		return;
	}
	if (tp->backoff < 15)
		tp->backoff++;
	tcp_arm_transmit_timer(sk, ICSK_TIME_PROBE0,
			       tcp_probe_delay_user_cap(sk, tcp_probe_interval(sk)));
}

void tcp_transmit_timer_expired(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u8 kind = tp->pending;
	if (sk->state == TCP_CLOSE || sk->state == TCP_LISTEN || !kind)
		return;
	/* The probe and the reordering timer keep their kind: what they do re-arms it. */
	if (kind == ICSK_TIME_LOSS_PROBE) {
		tcp_loss_probe_send(sk);
		return;
	}
	if (kind == ICSK_TIME_REO_TIMEOUT) {
		tcp_in_rack_reo_timeout(sk);
		return;
	}
	tp->pending = 0;
	tcp_net_state *ts = tcp_net(sock_net(sk));
	if (kind == ICSK_TIME_PROBE0) {
		if (tp->out || !tcp_send_head(sk)) {
			tp->probes_out = 0;
			tp->probe_start = 0;
			return;
		}
		/* The first unanswered probe starts the user's time-out; answers to later ones
		 * do not restart it while the window stays shut. */
		u32 now = u32(jiffies);
		if (!tp->probe_start) {
			tp->probe_start = now ? now : 1;
		} else if (tp->user_timeout && s32(now - tp->probe_start) >=
						   s32(__msecs_to_jiffies(tp->user_timeout))) {
			tcp_timeout_abort(sk);
			return;
		}
		u32 limit = u32(ts->tcp_retries2);
		if (sock_flag(sk, SOCK_FLAG_DEAD)) {
			bool alive = tcp_rto_now(sk) < tp->rto_max;
			limit = tcp_orphan_retry_limit(sk, alive);
			if (!alive && tp->backoff >= limit) {
				tcp_timeout_abort(sk);
				return;
			}
			if (tcp_orphan_resource_check(sk, true))
				return;
		}
		if (tp->probes_out >= limit) {
			tcp_timeout_abort(sk);
			return;
		}
		tcp_probe_zero_window(sk);
		return;
	}
	tcp_retransmission_timeout(sk);
}

/* The SYN-ACK retries of a listener's requests: its TCP_SYNCNT, else "tcp_synack_retries",
 * fewer (never below 2) while more than half of max(8, backlog) are waiting and most of them
 * timed out already. */
u32 tcp_synack_retry_limit(sock *listener)
{
	tcp_sock *lp = tcp_sk(listener);
	u32 limit = lp->syn_retries ? lp->syn_retries
				    : u32(tcp_net(sock_net(listener))->tcp_synack_retries);
	spin_lock_bh(&lp->queue_lock);
	u32 queued = u32(lp->requests_queued > 0 ? lp->requests_queued : 0);
	u32 young = u32(lp->requests_young > 0 ? lp->requests_young : 0);
	spin_unlock_bh(&lp->queue_lock);
	u32 room = listener->max_ack_backlog > 8 ? u32(listener->max_ack_backlog) : 8;
	if (2 * queued > room)
		for (u32 y = 2 * young; limit > 2 && queued >= y; y <<= 1)
			limit--;
	return limit;
}

u32 tcp_effective_min_rto(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	const dst *d = __atomic_load_n(&sk->dst_cache, __ATOMIC_ACQUIRE);
	/* A route's minimum RTO overrides the socket's only when the route locks it. */
	if (d && (dst_metric_raw(d, RTAX_LOCK) & (1u << RTAX_RTO_MIN)))
		return u32(__msecs_to_jiffies(dst_metric_raw(d, RTAX_RTO_MIN)));
	return tp->rto_min;
}

u32 tcp_in_rto_min_us(const sock *sk)
{
	return tcp_effective_min_rto(sk) * (1000000 / HZ);
}

void tcp_route_negative_hint(sock *sk)
{
	rcu_read_lock();
	dst *d = __atomic_load_n(&sk->dst_cache, __ATOMIC_ACQUIRE);
	if (d && d->ops && d->ops->negative_advice)
		d->ops->negative_advice(sk, d);
	rcu_read_unlock();
}

void tcp_count_timeout(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	/* The first time-out of an episode begins an RTO recovery. */
	if (!tp->retransmits) {
		tp->rto_recoveries++;
		u32 now = tcp_clock_ms();
		tp->rto_recovery_start = now ? now : 1;
	}
	tp->retransmits++;
	tp->rto_count++;
}

u32 tcp_probe_delay_user_cap(const sock *sk, u32 delay)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (!tp->user_timeout || !tp->probe_start)
		return delay;
	s32 elapsed = s32(u32(jiffies) - tp->probe_start);
	s32 remaining = s32(__msecs_to_jiffies(tp->user_timeout)) - (elapsed > 0 ? elapsed : 0);
	if (remaining < 2)
		remaining = 2;
	return u32(remaining) < delay ? u32(remaining) : delay;
}

u32 tcp_user_timeout_cap(const sock *sk, u64 now_us)
{
	const tcp_sock *tp = tcp_sk(sk);
	u32 rto = tcp_rto_now(sk);
	if (!tp->user_timeout)
		return rto;
	s64 remaining = s64(tp->user_timeout) - s64((now_us - tp->retrans_start_us) / 1000);
	if (remaining <= 0)
		return 1;
	u64 left = __msecs_to_jiffies(u32(remaining));
	return left < rto ? u32(left) : rto;
}

bool tcp_zero_window_timed_out(const sock *sk, u32 elapsed_ms)
{
	const tcp_sock *tp = tcp_sk(sk);
	u32 timeout = 2 * tp->rto_max;
	if (tp->user_timeout) {
		if (elapsed_ms > tp->user_timeout)
			return true;
		u32 user = u32(__msecs_to_jiffies(tp->user_timeout));
		timeout = user < timeout ? user : timeout;
	}
	/* The peer still answers: it keeps the connection. */
	if (s32(tcp_clock_ms() - tp->last_ack_received) <= s32(timeout))
		return false;
	return __msecs_to_jiffies(elapsed_ms) > timeout;
}

bool tcp_timeout_verdict(sock *sk, u64 now_us)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	bool syn = (1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV);
	if (syn && tp->retransmits)
		tcp_route_negative_hint(sk);
	/* Time-outs past "tcp_retries1": the path may drop segments of this size, or the route
	 * may be bad. */
	if (!syn && tcp_retries_expired(sk, u32(ts->tcp_retries1), 0, now_us)) {
		tcp_mtu_blackhole_step(sk);
		tcp_route_negative_hint(sk);
	}
	u32 limit = syn ? u32(sk->state == TCP_SYN_SENT
				  ? (tp->syn_retries ? tp->syn_retries : ts->tcp_syn_retries)
				  : ts->tcp_synack_retries)
			: u32(ts->tcp_retries2);
	if (!syn && sock_flag(sk, SOCK_FLAG_DEAD)) {
		/* An orphan has fewer time-outs, and goes early when orphans are too many. */
		bool alive = tcp_rto_now(sk) < tp->rto_max;
		limit = tcp_orphan_retry_limit(sk, alive);
		if (tcp_orphan_resource_check(sk,
					      alive || !tcp_retries_expired(sk, limit, 0, now_us)))
			return true;
	}
	/* SYNs get the linear time-outs on top of their retries. */
	u32 linear = u32(ts->tcp_syn_linear_timeouts);
	u32 count_limit = sk->state == TCP_SYN_SENT ? limit + linear : limit;
	bool expired = (syn && tp->retransmits >= count_limit) ||
		       tcp_retries_expired(sk, limit, tp->user_timeout, now_us);
	if (sk->state == TCP_SYN_SENT)
		tfo_detect_blackhole(sk, expired);
	if (!expired) {
		/* Still going: a new transmit hash may move the flow onto another path. */
		u8 rehash = sk->txrehash == 0xff ? u8(sock_net(sk)->core.txrehash) : sk->txrehash;
		if (sk->txhash && rehash == 1) {
			u32 h = get_random_u32();
			sk->txhash = h ? h : 1;
			if (tcp_over_ipv6(sk))
				sock_dst_reset(sk);
			tp->timeout_rehashes++;
			tcp_ext_count(sock_net(sk), TCPEXT_TIMEOUT_REHASH);
		}
		return false;
	}
	if (sk->state == TCP_SYN_RECV && tp->listener) {
		tcp_finish_connection(sk);
		return true;
	}
	tcp_timeout_abort(sk);
	return true;
}

/* The retransmission timer's time-out: give up, or enter Loss and send the head again with
 * the timer backed off. */
void tcp_retransmission_timeout(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	if (tp->fastopen_request_sock) {
		fastopen_synack_timeout(sk, tp->fastopen_request_sock);
		return;
	}
	if (!tp->out)
		return;
	u64 now_us = ktime_get_mono_fast_ns() / 1000;
	if (!tp->retrans_start_us)
		tp->retrans_start_us = now_us;
	bool syn = (1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV);
	if (!tp->snd_wnd && !sock_flag(sk, SOCK_FLAG_DEAD) && !syn) {
		/* A closed window: the peer keeps the connection as long as it answers. */
		skbuff *head = tcp_retransmit_queue_head(sk);
		u32 since = tp->retrans_start ? tp->retrans_start
			    : head            ? tcp_cb(head)->sent_at
					      : 0;
		if (tcp_zero_window_timed_out(sk, tcp_clock_ms() - since)) {
			tcp_timeout_abort(sk);
			return;
		}
		tp->dup_acks = 0;
		if (tp->ca_ops)
			tcp_in_enter_loss(sk);
		tcp_retransmit_head(sk);
		sock_dst_reset(sk);
	} else {
		tcp_ext_count(sock_net(sk), TCPEXT_TIMEOUTS);
		if (tcp_timeout_verdict(sk, now_us))
			return;
		/* Loss: what is out counts as lost, one segment in flight, the threshold from the
		 * congestion control. */
		tp->dup_acks = 0;
		if (tp->ca_ops)
			tcp_in_enter_loss(sk);
		tcp_retransmit_head(sk);
		tcp_count_timeout(sk);
	}
	/* A thin stream (at most 3 out) may keep a constant RTO for 6 time-outs; the first
	 * time-outs of a SYN keep the RTO; later ones double it. */
	u32 linear = u32(ts->tcp_syn_linear_timeouts);
	if (sk->state == TCP_ESTABLISHED &&
	    (tp->thin_linear_timeouts || ts->tcp_thin_linear_timeouts) && tp->out <= 3 &&
	    tp->ssthresh < 0x7fffffff && tp->retransmits <= 6) {
		tp->backoff = 0;
		u32 rto = ((tp->srtt >> 3) + tp->rttvar + 999) / 1000;
		u32 floor = tcp_effective_min_rto(sk);
		tp->rto = rto < floor ? floor : rto > tp->rto_max ? tp->rto_max : rto;
	} else if (!(sk->state == TCP_SYN_SENT && tp->rto_count <= linear) && tp->backoff < 15) {
		tp->backoff++;
	}
	tcp_arm_transmit_timer(sk, ICSK_TIME_RETRANS, tcp_user_timeout_cap(sk, now_us));
	if (tcp_retries_expired(sk, u32(ts->tcp_retries1) + 1, 0, now_us))
		sock_dst_reset(sk);
}

void tcp_delayed_ack_expired(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sk->state == TCP_CLOSE || !tp->ack_pending)
		return;
	if (seq_after(tp->ack_timeout, u32(jiffies))) {
		arm(sk, &tp->delack_timer, tp->ack_timeout);
		return;
	}
	/* A missed timer: interactive flows get the minimum again, others a longer wait. */
	if (tp->ack_pingpong) {
		tp->ato = TCP_ATO_MIN;
	} else {
		tp->ato <<= 1;
		u32 max = tp->delack_max ? tp->delack_max : TCP_DELACK_MAX;
		if (tp->ato > max)
			tp->ato = max;
	}
	tcp_ext_count(sock_net(sk), TCPEXT_DELAYED_ACKS);
	tcp_emit_ack(sk);
}

void tcp_keepalive_fired(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sk->state == TCP_LISTEN) {
		printk(KERN_ERR "Hmm... keepalive on a LISTEN ???\n");
		return;
	}
	if (sk->state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_FLAG_DEAD)) {
		/* The orphan waited the long part of its FIN-WAIT-2 time: a TIME-WAIT record
		 * waits the rest, or (no time left, or no FIN-WAIT-2 wait) it goes. */
		if (tp->fin_wait2_time >= 0) {
			s32 t = s32(tcp_fin_time(sk) - TCP_TIMEWAIT_LEN);
			if (t > 0) {
				tcp_enter_time_wait(sk, TCP_FIN_WAIT2, u32(t));
				return;
			}
		}
		tcp_send_reset(sk);
		tcp_finish_connection(sk);
		return;
	}
	if (!sock_flag(sk, SOCK_FLAG_KEEPOPEN) || sk->state == TCP_CLOSE ||
	    sk->state == TCP_SYN_SENT)
		return;
	tcp_net_state *ts = tcp_net(sock_net(sk));
	u32 idle = tp->keepalive_idle ? tp->keepalive_idle : u32(ts->tcp_keepalive_time) * HZ;
	u32 intvl =
	    tp->keepalive_interval ? tp->keepalive_interval : u32(ts->tcp_keepalive_intvl) * HZ;
	u32 count = tp->keepalive_count ? tp->keepalive_count : u32(ts->tcp_keepalive_probes);
	/* Data in flight has its own timer: wait a full idle time again. */
	if (tp->out || tcp_send_head(sk)) {
		tcp_keepalive_arm(sk, idle);
		return;
	}
	u32 elapsed = tcp_keepalive_idle_time(sk);
	if (elapsed < idle && !tp->probes_out) {
		tcp_keepalive_arm(sk, idle - elapsed);
		return;
	}
	if (tp->probes_out >= count) {
		/* The last probe went unanswered: the peer is gone. */
		tcp_send_reset(sk);
		sk->err = ETIMEDOUT;
		sk->error_report(sk);
		tcp_finish_connection(sk);
		return;
	}
	(void)tcp_probe_or_send(sk, TCPEXT_KEEPALIVE);
	tp->probes_out++;
	tcp_keepalive_arm(sk, intvl);
}

void tcp_keepalive_toggle(sock *sk, int on)
{
	tcp_sock *tp = tcp_sk(sk);
	if ((1u << sk->state) & (TCPF_CLOSE | TCPF_LISTEN | TCPF_SYN_SENT | TCPF_TIME_WAIT))
		return;
	if (on && !sock_flag(sk, SOCK_FLAG_KEEPOPEN)) {
		tcp_net_state *ts = tcp_net(sock_net(sk));
		tcp_keepalive_arm(sk, tp->keepalive_idle ? tp->keepalive_idle
							 : u32(ts->tcp_keepalive_time) * HZ);
	} else if (!on && sk->state != TCP_FIN_WAIT2) {
		tcp_cancel_keepalive(sk);
	}
}

u32 tcp_fin_time(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	u32 t = tp->fin_wait2_time > 0 ? u32(tp->fin_wait2_time)
				       : u32(tcp_net(sock_net(sk))->tcp_fin_timeout) * HZ;
	u32 least = tp->rto * 4 - tp->rto / 2;
	return t < least ? least : t;
}

} // extern "C"
