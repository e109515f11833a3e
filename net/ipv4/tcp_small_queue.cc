/*
 * How much of a TCP socket's data may sit in the host's queues at once, and
 * what happens when the device lets go of a segment: every transmitted
 * segment is charged to the socket's write allocation until it is freed; a
 * socket above its limit stops sending and is throttled, and the completion
 * that brings it back under puts it on one deferred-transmit list, which a
 * bottom-half work item walks to resume each socket's transmission (at once,
 * or when its lock's owner releases it).
 *
 * Also the pacing of a socket that spaces its own departures: each data
 * segment moves the next departure on by its length at the pacing rate, and
 * a sender whose next departure is ahead waits for a high-resolution timer.
 */
#include <norva/interrupt.h>
#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/sched.h>
#include <norva/time64.h>
#include <norva/timekeeping.h>
#include <norva/workqueue.h>

#include <asm/irqflags.h>

#include "tcp_internal.h"

namespace
{

void deferred_transmit_work_fn(work_item *);

/* The throttled sockets whose completion came, each holding one byte of its write allocation. */
constinit list_head deferred_transmit_list = LIST_HEAD_INIT(deferred_transmit_list);
constinit work_item deferred_transmit_work =
    WORK_ITEM_INIT(deferred_transmit_work, deferred_transmit_work_fn);

/* Whether the retransmit queue holds more than one buffer. */
bool retransmit_queue_beyond_one(sock *sk)
{
	const rbtree_node *root = sk->retransmit_queue.node;
	return root && (root->left || root->right);
}

u64 saturating_add(u64 a, u64 b)
{
	u64 r;
	return __builtin_add_overflow(a, b, &r) ? ~0ull : r;
}

/* Drops the byte a completion kept: the socket goes with it when nothing else holds it. */
void release_kept_byte(sock *sk)
{
	sk_free(sk);
}

void deferred_transmit_work_fn(work_item *)
{
	list_head batch;
	unsigned long flags = arch_local_irq_save();
	list_replace_init(&deferred_transmit_list, &batch);
	arch_local_irq_restore(flags);
	while (!list_empty(&batch)) {
		tcp_sock *tp = record_of(batch.next, tcp_sock, small_queue_link);
		sock *sk = &tp->inet.sk;
		list_del_init(&tp->small_queue_link);
		__atomic_fetch_and(&tp->deferred, ~TCP_DEFER_QUEUED, __ATOMIC_RELAXED);
		tcp_deferred_transmit(sk);
		release_kept_byte(sk);
	}
}

} // namespace

extern "C" {

bool tcp_small_queue_full(sock *sk, const skbuff *skb, u32 factor)
{
	tcp_sock *tp = tcp_sk(sk);
	u64 limit = u64(skb->truesize) * 2;
	u64 paced = sk->pacing_rate >> sk->pacing_shift;
	if (paced > limit)
		limit = paced;
	u64 cap = u64(tcp_net(sock_net(sk))->tcp_limit_output_bytes);
	if (limit > cap)
		limit = cap;
	limit = factor >= 32 || limit > (~0ull >> factor) ? ~0ull : limit << factor;
	if (static_branch_unlikely(&tcp_tx_delay_enabled) && tp->tx_delay_us) {
		/* What the delay keeps back in the host's queues at the pacing rate: rate × µs /
		 * 2^19 (twice the 2^20 that near enough turns µs into s). */
		u64 held;
		if (__builtin_mul_overflow(sk->pacing_rate, u64(tp->tx_delay_us), &held))
			held = ~0ull;
		limit = saturating_add(limit, held >> 19);
	}
	if (u64(refcount_read(&sk->wmem_alloc)) <= limit)
		return false;
	/* One buffer in flight may always go: nothing else would ever complete to resume. */
	if (!retransmit_queue_beyond_one(sk))
		return false;
	__atomic_fetch_or(&tp->deferred, TCP_DEFER_THROTTLED, __ATOMIC_RELAXED);
	/* A completion may have come between the test and the bit: look again. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return u64(refcount_read(&sk->wmem_alloc)) > limit;
}

bool tcp_still_in_host_queue(sock *sk, const skbuff *skb)
{
	/* The queued buffer is referenced by its copy until the copy is released. */
	if (refcount_read(&skb->users) == 1)
		return false;
	__atomic_fetch_or(&tcp_sk(sk)->deferred, TCP_DEFER_THROTTLED, __ATOMIC_RELAXED);
	/* The release may have come between the test and the bit: look again. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (refcount_read(&skb->users) == 1)
		return false;
	tcp_ext_count(sock_net(sk), TCPEXT_SPURIOUS_RTX_HOST_QUEUES);
	return true;
}

void tcp_transmit_done(skbuff *skb)
{
	sock *sk = skb->sk;
	tcp_sock *tp = tcp_sk(sk);
	if (skbuff *origin = skb->tx_origin) {
		/* The queued buffer it was sent from may go again (or go, when acknowledged). */
		skb->tx_origin = nullptr;
		skb_free_now(origin);
	}
	/* All but one byte: the byte left keeps the socket until this completion is over. */
	atomic_sub(int(skb->truesize - 1), &sk->wmem_alloc.refs);
	/*
	 * On the soft-interrupt thread the host is busy: with more of this socket's data still
	 * queued, a later completion resumes it. The kept byte still goes back here, or the
	 * socket would never be freed.
	 */
	if (current == softirq_thread_task() &&
	    int(refcount_read(&sk->wmem_alloc)) > TCP_TRANSMIT_DONE_BUSY) {
		release_kept_byte(sk);
		return;
	}
	u32 old = __atomic_load_n(&tp->deferred, __ATOMIC_RELAXED);
	for (;;) {
		if ((old & (TCP_DEFER_THROTTLED | TCP_DEFER_QUEUED)) != TCP_DEFER_THROTTLED) {
			release_kept_byte(sk);
			return;
		}
		u32 next = (old & ~TCP_DEFER_THROTTLED) | TCP_DEFER_QUEUED;
		if (__atomic_compare_exchange_n(&tp->deferred, &old, next, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED))
			break;
	}
	/* Queued: the kept byte now belongs to the list and goes after the resumption. */
	unsigned long flags = arch_local_irq_save();
	bool was_empty = list_empty(&deferred_transmit_list);
	list_add_tail(&tp->small_queue_link, &deferred_transmit_list);
	arch_local_irq_restore(flags);
	if (was_empty)
		(void)queue_work(system_bh_wq, &deferred_transmit_work);
}

void tcp_deferred_transmit(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	spin_lock_bh(&sk->lock.slock);
	if (!sock_owned_by_user(sk)) {
		tcp_resume_transmit(sk);
	} else if (!(__atomic_fetch_or(&tp->deferred, TCP_DEFER_TRANSMIT, __ATOMIC_RELAXED) &
		     TCP_DEFER_TRANSMIT)) {
		sock_hold(sk); /* dropped by the release-time work */
	}
	spin_unlock_bh(&sk->lock.slock);
}

void tcp_resume_transmit(sock *sk)
{
	constexpr u32 sending =
	    TCPF_ESTABLISHED | TCPF_FIN_WAIT1 | TCPF_CLOSING | TCPF_CLOSE_WAIT | TCPF_LAST_ACK;
	if (!((1u << sk->state) & sending))
		return;
	tcp_sock *tp = tcp_sk(sk);
	if (tp->lost > tp->retrans && tcp_segments_in_flight(tp) < tp->cwnd)
		tcp_in_xmit_recovery(sk, TCP_REXMIT_LOST);
	tcp_flush_pending(sk);
}

void tcp_in_update_pacing_rate(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	u32 ratio =
	    u32(tp->cwnd < tp->ssthresh / 2 ? ts->tcp_pacing_ss_ratio : ts->tcp_pacing_ca_ratio);
	u32 in_flight = tcp_segments_in_flight(tp);
	u32 segs = tp->cwnd > in_flight ? tp->cwnd : in_flight;
	/* srtt is µs × 8: 10^6 / 100 (the percentage) × 8 = 80000. */
	u64 rate = u64(tp->mss_cache) * 80000;
	if (__builtin_mul_overflow(rate, u64(ratio) * segs, &rate))
		rate = ~0ull;
	if (tp->srtt)
		rate /= tp->srtt;
	sk->pacing_rate = rate < sk->max_pacing_rate ? rate : sk->max_pacing_rate;
}

void tcp_clock_refresh(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->clock_ns = ktime_get_mono_fast_ns();
	tp->clock_us = tp->clock_ns / 1000;
}

void tcp_pacing_advance(sock *sk, u32 payload, u64 prior_departure)
{
	tcp_sock *tp = tcp_sk(sk);
	u64 rate = sk->pacing_rate;
	if (sk->pacing_status == SOCK_PACING_NONE || !rate || rate == ~0ull ||
	    tp->data_segs_sent < 10)
		return;
	u64 len_ns = u64(payload) * 1000000000ull / rate;
	/* A departure that was already late has used up part of the gap: up to half of it. */
	u64 credit = tp->departure_time_ns - prior_departure;
	tp->departure_time_ns += len_ns - (credit < len_ns / 2 ? credit : len_ns / 2);
}

bool tcp_pacing_wait(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sk->pacing_status != SOCK_PACING_NEEDED || tp->departure_time_ns <= tp->clock_ns)
		return false;
	if (!hrtimer_is_queued(&tp->pacing_wakeup)) {
		sock_hold(sk); /* the timer's, dropped when it fires or is cancelled */
		hrtimer_start_range_ns(&tp->pacing_wakeup, ktime_t(tp->departure_time_ns), 0,
				       HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED | HRTIMER_MODE_SOFT);
	}
	return true;
}

u32 tcp_pacing_delay(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (tp->departure_time_ns <= tp->clock_ns)
		return 0;
	return u32(nsecs_to_jiffies(tp->departure_time_ns - tp->clock_ns));
}

int tcp_pacing_timer_fired(hrtimer *t)
{
	sock *sk = &record_of(t, tcp_sock, pacing_wakeup)->inet.sk;
	tcp_deferred_transmit(sk);
	sock_put(sk);
	return HRTIMER_NORESTART;
}

} // extern "C"
