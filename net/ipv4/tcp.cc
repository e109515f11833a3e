/*
 * TCP sockets: the protocol record "TCP" and the stream operations of the
 * IPv4 family, the defaults of a new socket, state changes, listen and
 * accept, the send path (copying into the write queue, pushing under
 * Nagle's rule, MSG_MORE), the receive path to the user (MSG_PEEK,
 * SO_RCVLOWAT, window updates after reading), poll, the queue ioctls,
 * close with its reset rules, shutdown, disconnect, and the per-namespace
 * TCP state: settings, counters and /proc/net/netstat.
 */
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/export.h>
#include <norva/file.h>
#include <norva/interrupt.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/jump_label.h>
#include <norva/kstrtox.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mutex.h>
#include <norva/mmap_prepare.h>
#include <norva/net_namespace.h>
#include <norva/netlink.h>
#include <norva/panic.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/proc_fs.h>
#include <norva/random.h>
#include <norva/netdevice.h>
#include <norva/sched.h>
#include <norva/scm.h>
#include <norva/seq_file.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/sock_reuseport.h>
#include <norva/splice.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/tcp_stats.h>
#include <norva/user_copy.h>
#include <norva/wait.h>

#include "tcp_internal.h"

namespace
{

constexpr int SOL_TCP = 6;
constexpr int TCP_NODELAY = 1, TCP_MAXSEG = 2, TCP_CORK = 3, TCP_KEEPIDLE = 4, TCP_KEEPINTVL = 5,
	      TCP_KEEPCNT = 6, TCP_SYNCNT = 7, TCP_LINGER2 = 8, TCP_DEFER_ACCEPT = 9,
	      TCP_WINDOW_CLAMP = 10, TCP_INFO = 11, TCP_QUICKACK = 12, TCP_CONGESTION = 13,
	      TCP_USER_TIMEOUT = 18, TCP_REPAIR = 19, TCP_REPAIR_QUEUE = 20, TCP_QUEUE_SEQ = 21,
	      TCP_THIN_LINEAR_TIMEOUTS = 16, TCP_THIN_DUPACK = 17, TCP_REPAIR_OPTIONS = 22,
	      TCP_FASTOPEN = 23, TCP_TIMESTAMP = 24, TCP_NOTSENT_LOWAT = 25, TCP_CC_INFO = 26,
	      TCP_SAVE_SYN = 27, TCP_SAVED_SYN = 28, TCP_REPAIR_WINDOW = 29,
	      TCP_FASTOPEN_CONNECT = 30, TCP_ULP = 31, TCP_FASTOPEN_KEY = 33,
	      TCP_FASTOPEN_NO_COOKIE = 34, TCP_ZEROCOPY_RECEIVE = 35, TCP_INQ = 36,
	      TCP_AO_INFO = 40, TCP_AO_GET_KEYS = 41, TCP_AO_REPAIR = 42, TCP_TX_DELAY = 37,
	      TCP_RTO_MAX_MS = 44, TCP_RTO_MIN_US = 45, TCP_DELACK_MAX_US = 46;
/* Codes of TCP_REPAIR_OPTIONS: the option kinds they restore. */
/* The control message of TCP_INQ. */
constexpr int TCP_CM_INQ = TCP_INQ;
constexpr u32 TCPOPT_REPAIR_MSS = 2, TCPOPT_REPAIR_WINDOW = 3, TCPOPT_REPAIR_SACK_PERM = 4,
	      TCPOPT_REPAIR_TIMESTAMP = 8;

/* The window state TCP_REPAIR_WINDOW reads and restores. */
struct tcp_repair_window {
	u32 snd_wl1;
	u32 snd_wnd;
	u32 max_window;
	u32 rcv_wnd;
	u32 rcv_wup;
};
static_assert(sizeof(tcp_repair_window) == 20);
/* The smallest receive-window clamp: half the smallest receive buffer. */
constexpr u32 TCP_MIN_WINDOW_CLAMP = 1120;
constexpr u32 TCP_INFO_SIZE = 280;
/* The queue ioctls by their numbers on this processor. */
constexpr int SIOCINQ = 0x4004667f, SIOCOUTQ = 0x40047473, SIOCATMARK = 0x8905,
	      SIOCOUTQNSD = 0x894b;
constexpr int SOMAXCONN = 4096;

constinit unsigned tcp_net_id;
atomic_t tcp_memory_allocated;
constinit long tcp_mem_limits[3];
constinit int tcp_wmem_defaults[3] = {4096, 16384, 4194304};
constinit int tcp_rmem_defaults[3] = {4096, 131072, 6291456};
constinit unsigned long tcp_memory_pressure;
constinit atomic_t tcp_orphans = {};
constinit int tcp_orphan_cache;
timer_list tcp_orphan_timer;

/* The copy the limit tests read, refreshed while orphans live (and once more when the last
 * goes). */
void tcp_orphan_cache_refresh(timer_list *)
{
	int n = atomic_read(&tcp_orphans);
	store_once(tcp_orphan_cache, n > 0 ? n : 0);
	if (n > 0)
		(void)mod_timer(&tcp_orphan_timer, jiffies + HZ / 10);
}

/* Waits with the socket lock held (dropped while asleep) until done() holds: 0, -EAGAIN when
 * the time ran out, or the signal's error. An exclusive waiter (accept) is woken alone. */
template <typename F>
int tcp_wait(sock *sk, long *timeo, F done, bool exclusive = false)
{
	wait_entry w;
	init_wait_entry(&w, 0);
	socket_wait *wq = sk->wq;
	int err = 0;
	for (;;) {
		if (exclusive)
			(void)prepare_to_wait_exclusive(&wq->wait, &w, TASK_INTERRUPTIBLE);
		else
			prepare_to_wait(&wq->wait, &w, TASK_INTERRUPTIBLE);
		if (done())
			break;
		if (!*timeo) {
			err = -EAGAIN;
			break;
		}
		if (signal_pending_check(get_current())) {
			err = *timeo == SLEEP_FOREVER ? -ERESTARTSYS : -EINTR;
			break;
		}
		release_sock(sk);
		*timeo = schedule_timeout(*timeo);
		lock_sock_nested(sk, 0);
	}
	finish_wait(&wq->wait, &w);
	return err;
}

u32 tcp_unread_bytes(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	u32 n = tp->rcv_nxt - tp->read_seq;
	/* The FIN takes a sequence number but no byte. */
	if (sock_flag(sk, SOCK_FLAG_DONE) && n)
		n--;
	return n;
}

} // namespace

extern "C" {

void tcp4_destroy_socket(sock *sk)
{
	tcp_timers_stop(sk);
	ca_stop(sk);
	ulp_release(sk);
	tcp_purge_queues(sk);
	tfo_ofo_check(sk);
	tcp_ooo_purge(sk);
	if (tcp_sk(sk)->port_bucket)
		inet_port_release(sk);
	tfo_listener_keys_free(sk);
	tfo_reset_list_free(sk);
	tfo_request_remove(sk, false);
	tcp_saved_syn_free(sk);
	sock_prot_inuse_add(sock_net(sk), sk->prot, -1);
}

void inet_conn_destroy_sock(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_unhash_socket(sk);
	sk->prot->destroy(sk);
	sock_stream_purge_queues(sk);
	if (tp->orphan_counted) {
		tp->orphan_counted = false;
		tcp_orphan_count_add(-1);
	}
	tcp_rx_dst_reset(sk);
	if (tp->listener) {
		sock_put(tp->listener);
		tp->listener = nullptr;
	}
}

} // extern "C"

namespace
{

/*
 * After reading: an ACK when one is scheduled, or when the window the freed
 * room gives is at least twice the one the peer knows.
 */
void tcp_ack_after_read(sock *sk, int copied)
{
	tcp_sock *tp = tcp_sk(sk);
	/* Readers free what they consumed before deciding on the ACK. */
	skbuff *head = skb_peek(&sk->receive_queue);
	WARN(head && !seq_before(tp->read_seq, tcp_cb(head)->end_seq),
	     "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->read_seq, tcp_cb(head)->end_seq,
	     tp->rcv_nxt);
	/* The pages the read buffers held go back to TCP's memory. */
	sock_mem_reclaim_pages(sk);
	if (copied <= 0 ||
	    !((1u << sk->state) & (TCPF_ESTABLISHED | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2)))
		return;
	if (tp->ack_pending & TCP_ACK_SCHEDULED) {
		tcp_emit_ack(sk);
		return;
	}
	if (sk->shutdown & SOCK_RCV_SHUTDOWN)
		return;
	u32 cur = tcp_in_receive_window(tp);
	if (tp->rcv_window_clamp && 2 * u64(cur) > tp->rcv_window_clamp)
		return;
	u32 space = tcp_compute_window(sk);
	if (space && space >= 2 * u64(cur))
		tcp_emit_ack(sk);
}

int tcp_disconnect_socket(sock *sk, int);

/* The close under the socket lock; whether the caller drops a reference after unlocking. */
bool tcp_close_locked(sock *sk, long timeout)
{
	sk->shutdown = SOCK_SHUTDOWN_MASK;
	tcp_sock *tp = tcp_sk(sk);
	net_namespace *net = sock_net(sk);
	if (sk->state == TCP_LISTEN) {
		tcp_change_state(sk, TCP_CLOSE);
		inet_listen_stop(sk);
		tfo_reset_list_free(sk);
	}
	u32 unread = tcp_unread_bytes(sk);
	skb_queue_purge_reason(&sk->receive_queue, DROP_SOCKET_CLOSE);
	tcp_ooo_purge(sk);
	if (sk->state == TCP_CLOSE) {
		/* nothing to tell the peer */
	} else if (tp->repair_mode) {
		(void)tcp_disconnect_socket(sk, 0);
	} else if (unread) {
		tcp_ext_count(net, TCPEXT_ABORT_ON_CLOSE);
		tcp_send_reset(sk);
		tcp_change_state(sk, TCP_CLOSE);
	} else if (sock_flag(sk, SOCK_FLAG_LINGER) && !sk->lingertime) {
		tcp_ext_count(net, TCPEXT_ABORT_ON_DATA);
		tcp_send_reset(sk);
		tcp_change_state(sk, TCP_CLOSE);
	} else if (sk->state == TCP_SYN_SENT) {
		tcp_change_state(sk, TCP_CLOSE);
	} else if ((1u << sk->state) & (TCPF_ESTABLISHED | TCPF_SYN_RECV)) {
		tcp_change_state(sk, TCP_FIN_WAIT1);
		tcp_queue_fin(sk);
	} else if (sk->state == TCP_CLOSE_WAIT) {
		tcp_change_state(sk, TCP_LAST_ACK);
		tcp_queue_fin(sk);
	}
	/* SO_LINGER with a time: the close waits, that long at most, for the peer to take the
	 * FIN. */
	constexpr u32 closing = TCPF_FIN_WAIT1 | TCPF_CLOSING | TCPF_LAST_ACK;
	if (timeout && ((1u << sk->state) & closing)) {
		long left = timeout;
		(void)tcp_wait(sk, &left, [sk] { return !((1u << sk->state) & closing); });
	}
	sock_orphan(sk);
	tp->orphan_counted = true;
	tcp_orphan_count_add(1);
	if (sk->state == TCP_FIN_WAIT2) {
		if (tp->fin_wait2_time < 0) {
			tcp_send_reset(sk);
			tcp_change_state(sk, TCP_CLOSE);
			tcp_ext_count(net, TCPEXT_ABORT_ON_LINGER);
		} else {
			u32 t = tcp_fin_time(sk);
			if (t > TCP_TIMEWAIT_LEN) {
				tcp_keepalive_arm(sk, t - TCP_TIMEWAIT_LEN);
			} else {
				/* A TIME-WAIT record waits for the peer's FIN; the socket ends
				 * (with the orphan's reference: ours keeps it to the unlock). */
				sock_hold(sk);
				tcp_enter_time_wait(sk, TCP_FIN_WAIT2, t);
				return true;
			}
		}
	}
	if (sk->state != TCP_CLOSE) {
		if (tcp_check_out_of_resources(sk, 0)) {
			tcp_send_reset(sk);
			tcp_change_state(sk, TCP_CLOSE);
			tcp_ext_count(net, TCPEXT_ABORT_ON_MEMORY);
		} else if (tcp_namespace_dismantling(sk)) {
			tcp_change_state(sk, TCP_CLOSE);
		}
	}
	if (sk->state == TCP_CLOSE) {
		inet_conn_destroy_sock(sk);
		return true;
	}
	/* The orphan keeps the reference until the connection ends (tcp_finish_connection). */
	return false;
}

void tcp_close_socket(sock *sk, long timeout)
{
	lock_sock_nested(sk, 0);
	bool put = tcp_close_locked(sk, timeout);
	release_sock(sk);
	if (put)
		sock_put(sk);
}

int tcp_disconnect_socket(sock *sk, int)
{
	tcp_sock *tp = tcp_sk(sk);
	int old = sk->state;
	int err = 0;
	bool reset = false;
	if (old == TCP_LISTEN) {
	} else if (tp->repair_mode) {
		/* A connection in repair mode goes quietly: the peer is someone else's now. */
		err = ECONNABORTED;
	} else if ((1u << old) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT | TCPF_FIN_WAIT1 |
				  TCPF_FIN_WAIT2 | TCPF_SYN_RECV)) {
		reset = true;
	} else if (((1u << old) & (TCPF_CLOSING | TCPF_LAST_ACK)) &&
		   tp->snd_nxt != tp->queued_seq) {
		/* Data the FIN was to follow never went: the peer learns it was cut off. */
		reset = true;
	} else if (old == TCP_SYN_SENT) {
		err = ECONNRESET;
	}
	/* The reset goes while the socket still holds its port (CLOSE gives it back). */
	if (reset) {
		tcp_send_reset(sk);
		err = ECONNRESET;
	}
	if (old != TCP_CLOSE)
		tcp_change_state(sk, TCP_CLOSE);
	if (old == TCP_LISTEN) {
		inet_listen_stop(sk);
		tfo_reset_list_free(sk);
	}
	tcp_timers_stop(sk);
	tcp_purge_queues(sk);
	skb_queue_purge_reason(&sk->receive_queue, DROP_SOCKET_CLOSE);
	tcp_ooo_purge(sk);
	if (!(sk->userlocks & SOCK_BINDADDR_LOCK))
		sk->rcv_saddr = inet_sk(sk)->saddr = be32{};
	if (tp->port_bucket && !(sk->userlocks & SOCK_BINDPORT_LOCK))
		inet_port_release(sk);
	sk->dport = be16{};
	sk->daddr = be32{};
	if (sk->family == SOCK_FAMILY_INET6)
		tcp6_disconnect(sk);
	sk->shutdown = 0;
	sk->err = err;
	tp->read_seq = tp->rcv_nxt;
	tp->urgent_data = 0;
	sk->peek_off = -1;
	tp->peer_options = {};
	/* The rest as on a new socket. */
	tcp_net_state *ts = tcp_net(sock_net(sk));
	tp->srtt = 0;
	tp->rtt_dev = tp->rttvar = 1000000;
	tp->rcv_rtt_last_echo = 0;
	tp->rto = HZ;
	tp->rto_min = (u32(ts->tcp_rto_min_us) + 999) / 1000 * HZ / 1000;
	tp->delack_max = TCP_DELACK_MAX;
	tp->probes_out = 0;
	tp->probe_start = 0;
	tp->cwnd_counter = 0;
	tp->cwnd_limited = false;
	tp->inflight_max = 0;
	tp->rcv_window_clamp = 0;
	tp->delivered_segs = 0;
	tp->retrans_total = 0;
	tp->retrans_bytes = 0;
	tp->rto_recoveries = 0;
	tp->rto_recovery_start = tp->rto_recovery_time = 0;
	tp->ooo_packets = 0;
	tp->ack_pending = 0;
	tp->recv_mss_est = 88;
	tp->recv_last_seg_size = 0;
	tp->segs_received = tp->segs_sent = 0;
	tp->sent_bytes = tp->acked_bytes = tp->received_bytes = 0;
	tp->data_segs_received = tp->data_segs_sent = 0;
	tp->dsack_count = tp->reorder_events = 0;
	memset(tp->sack_cache, 0, sizeof(tp->sack_cache));
	tp->retrans = tp->sacked = 0;
	tp->last_oow_ack = 0;
	tp->syn_data_acked = false;
	tfo_request_remove(sk, false);
	tp->fastopen_child = false;
	tp->fastopen_client_failure = 0;
	ca_stop(sk);
	memset(tp->ca_private, 0, sizeof(tp->ca_private));
	tp->backoff = 0;
	tp->retransmits = 0;
	tp->cwnd = 10;
	tp->ssthresh = 0x7fffffff;
	/* A later connection starts past anything the old one may still have in flight. */
	tp->queued_seq += tp->peer_window_max + 2;
	if (!tp->queued_seq)
		tp->queued_seq = 1;
	tp->isn = tp->queued_seq;
	tp->retrans_start_us = 0;
	tp->ca_state = TCP_CA_OPEN;
	tp->frto_active = false;
	tp->sack_reneged = false;
	tp->ecn_state = 0;
	tp->received_ce_segs = tp->delivered_ce_segs = 0;
	for (u32 i = 0; i < 3; i++)
		tp->received_ecn_bytes[i] = tp->peer_ecn_bytes[i] = 0;
	tp->acked_ewma = 0;
	tp->accecn_bits = 0;
	tp->est_ecnfield = 0;
	tp->accecn_opt_seen = tp->accecn_fail_mode = 0;
	tp->accecn_option_time_us = 0;
	tp->accecn_reflect = false;
	tp->ssthresh_before_recovery = 0;
	tp->tlp_high_seq = 0;
	tp->tlp_is_retrans = false;
	tp->defer_connect = false;
	tcp_saved_syn_free(sk);
	tcp_rx_dst_reset(sk);
	tp->rack.xmit_ts = tp->rack.order = tp->rack.end_seq = tp->rack.rtt = 0;
	tp->rack.delivered_at_adjust = 0;
	tp->rack.advanced = tp->rack.dsack_seen = false;
	tp->rack.reo_wnd_mult = 1;
	tp->rack.reo_wnd_persist = 0;
	(void)minmax_reset(&tp->min_rtt_filter, u32(jiffies), ~0u);
	tcp_in_clear_retrans_state(sk);
	sock_dst_reset(sk);
	if (sk->sk_socket)
		sk->sk_socket->state = SOCK_STATE_UNCONNECTED;
	sock_reset_flag(sk, SOCK_FLAG_DONE);
	sk->disconnects++;
	if (sk->frag.pg) {
		folio_put(page_folio(sk->frag.pg));
		sk->frag.pg = nullptr;
		sk->frag.offset = 0;
	}
	sock_mem_reclaim_pages(sk);
	sk->error_report(sk);
	return 0;
}

void tcp_shutdown_socket(sock *sk, int how)
{
	if (!(how & SOCK_SEND_SHUTDOWN))
		return;
	if ((1u << sk->state) &
	    (TCPF_ESTABLISHED | TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_CLOSE_WAIT)) {
		if (sk->state == TCP_CLOSE_WAIT) {
			tcp_change_state(sk, TCP_LAST_ACK);
			tcp_queue_fin(sk);
		} else if (sk->state == TCP_SYN_SENT) {
			/* nothing sent yet to close */
		} else {
			tcp_change_state(sk, TCP_FIN_WAIT1);
			tcp_queue_fin(sk);
		}
	}
}

int tcp_socket_ioctl(sock *sk, int cmd, int *karg)
{
	tcp_sock *tp = tcp_sk(sk);
	switch (cmd) {
	case SIOCINQ:
		if (sk->state == TCP_LISTEN)
			return -EINVAL;
		lock_sock_nested(sk, 0);
		*karg = int(tcp_unread_bytes(sk));
		release_sock(sk);
		return 0;
	case SIOCATMARK:
		*karg = tp->urgent_data && tp->urgent_seq == tp->read_seq;
		return 0;
	case SIOCOUTQ:
		if (sk->state == TCP_LISTEN)
			return -EINVAL;
		*karg = (1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)
			    ? 0
			    : int(tp->queued_seq - tp->snd_una);
		return 0;
	case SIOCOUTQNSD:
		if (sk->state == TCP_LISTEN)
			return -EINVAL;
		*karg = (1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)
			    ? 0
			    : int(tp->queued_seq - tp->snd_nxt);
		return 0;
	default:
		return -ENOIOCTLCMD;
	}
}

/* Seconds of TCP_DEFER_ACCEPT as SYN-ACK retransmissions: the first whose periods reach them. */
u8 defer_seconds_to_retrans(int seconds)
{
	if (seconds <= 0)
		return 0;
	int n = 1, timeout = 1, period = 1;
	while (seconds > period && n < 255) {
		n++;
		timeout = timeout * 2 > 120 ? 120 : timeout * 2;
		period += timeout;
	}
	return u8(n);
}

int defer_retrans_to_seconds(u8 n)
{
	int timeout = 1, period = n ? 1 : 0;
	for (int i = 1; i < n; i++) {
		timeout = timeout * 2 > 120 ? 120 : timeout * 2;
		period += timeout;
	}
	return period;
}

} // namespace

extern "C" int tcp_clamp_receive_window(sock *sk, int val)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!val) {
		if (sk->state != TCP_CLOSE)
			return -EINVAL;
		tp->rcv_window_clamp = 0;
		return 0;
	}
	u32 clamp = u32(val) < TCP_MIN_WINDOW_CLAMP ? TCP_MIN_WINDOW_CLAMP : u32(val);
	if (clamp == tp->rcv_window_clamp)
		return 0;
	if (tp->rcv_window_clamp && clamp < tp->rcv_window_clamp) {
		tcp_in_adjust_wnd_threshold(sk, clamp);
	} else {
		u32 w = tp->rcv_wnd < clamp ? tp->rcv_wnd : clamp;
		if (w > tp->rcv_window_limit)
			tp->rcv_window_limit = w;
	}
	tp->rcv_window_clamp = clamp;
	return 0;
}

namespace
{

/* TCP_REPAIR: on (1), off with a window probe (0) or off quietly (-1). */
int set_repair(sock *sk, int val)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN) || sk->state == TCP_LISTEN)
		return -EPERM;
	switch (val) {
	case 1:
		tp->repair_mode = true;
		sk->reuse = u8(sk->reuse | 0xf0);
		tp->repair_queue_sel = TCP_NO_QUEUE;
		return 0;
	case 0:
	case -1:
		tp->repair_mode = false;
		sk->reuse = u8(sk->reuse & 0x0f);
		/* Leaving repair mode leaves no queue selected. */
		tp->repair_queue_sel = TCP_NO_QUEUE;
		if (!val)
			tcp_repair_window_probe(sk);
		return 0;
	default:
		return -EINVAL;
	}
}

/* TCP_QUEUE_SEQ: the first sequence of the selected queue, in repair mode only. */
int set_queue_seq(sock *sk, u32 val)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->repair_mode || sk->state != TCP_CLOSE)
		return -EPERM;
	if (tp->repair_queue_sel == TCP_SEND_QUEUE) {
		if (!tcp_send_queues_empty(sk))
			return -EPERM;
		tp->queued_seq = val;
		return 0;
	}
	if (tp->repair_queue_sel == TCP_RECV_QUEUE) {
		if (skb_peek(&sk->receive_queue))
			return -EPERM;
		tp->rcv_nxt = tp->read_seq = val;
		return 0;
	}
	return -EINVAL;
}

void put32(u8 *b, u32 off, u32 v)
{
	memcpy(b + off, &v, 4);
}
void put64(u8 *b, u32 off, u64 v)
{
	memcpy(b + off, &v, 8);
}

/* Send-limit times in µs, the running state's share included: busy (every limit state),
 * limited by the receive window, limited by the send buffer. */
void limit_times_us(const tcp_sock *tp, u64 out[3])
{
	u32 t[3] = {tp->limit_state_time[0], tp->limit_state_time[1], tp->limit_state_time[2]};
	if (tp->limit_state)
		t[tp->limit_state - 1] += u32(jiffies) - tp->limit_state_start;
	constexpr u64 US_PER_JIFFY = 1000000 / HZ;
	out[0] = (u64(t[0]) + t[1] + t[2]) * US_PER_JIFFY;
	out[1] = u64(t[1]) * US_PER_JIFFY;
	out[2] = u64(t[2]) * US_PER_JIFFY;
}

/* The TCP_INFO record in host order. */
void tcp_fill_info(sock *sk, u8 *b)
{
	tcp_sock *tp = tcp_sk(sk);
	memset(b, 0, TCP_INFO_SIZE);
	b[0] = sk->state;
	put64(b, 104, sk->pacing_rate);
	put64(b, 112, sk->max_pacing_rate);
	put32(b, 88, tp->reorder_degree);
	put32(b, 80, tp->cwnd);
	if (sk->state == TCP_LISTEN) {
		put32(b, 24, sk->ack_backlog);
		put32(b, 28, sk->max_ack_backlog);
		return;
	}
	lock_sock_nested(sk, 0);
	u32 now = tcp_clock_ms();
	u16 f = tp->peer_options.flags;
	b[1] = tp->ca_state;
	b[2] = tp->retransmits;
	b[3] = tp->probes_out;
	b[4] = tp->backoff;
	b[5] =
	    u8(((f & TCP_PEER_TS_OK) ? 0x01 : 0) | ((f & TCP_PEER_SACK_OK) ? 0x02 : 0) |
	       ((f & TCP_PEER_WSCALE_OK) ? 0x04 : 0) |
	       ((tp->ecn_state & TCP_ECN_MODE_MASK) ? 0x08 : 0) | (tp->usec_timestamps ? 0x40 : 0));
	if (f & TCP_PEER_WSCALE_OK)
		b[6] =
		    u8(tcp_snd_wscale(&tp->peer_options) << 4 | tcp_rcv_wscale(&tp->peer_options));
	put32(b, 8, tp->rto * (1000000 / HZ));
	u32 ato = tp->ato < tcp_ack_delay_cap(sk) ? tp->ato : tcp_ack_delay_cap(sk);
	put32(b, 12, ato * (1000000 / HZ));
	put32(b, 16, tp->mss_cache);
	put32(b, 20, tp->recv_mss_est);
	put32(b, 24, tp->out);
	put32(b, 28, tp->sacked);
	put32(b, 32, tp->lost);
	put32(b, 36, tp->retrans);
	put32(b, 44, now - tp->last_data_sent);
	put32(b, 52, u32(jiffies) - tp->last_rcv_time);
	put32(b, 56, now - tp->last_ack_received);
	put32(b, 60, tp->pmtu_cookie);
	put32(b, 64, tp->rcv_window_limit);
	put32(b, 68, tp->srtt >> 3);
	put32(b, 72, tp->rtt_dev >> 2);
	put32(b, 76, tp->ssthresh);
	u64 limits[3];
	limit_times_us(tp, limits);
	put64(b, 168, limits[0]);
	put64(b, 176, limits[1]);
	put64(b, 184, limits[2]);
	put32(b, 84, tp->advmss);
	put32(b, 92, tp->rcv_rtt_sample.value >> 3);
	put32(b, 96, tp->rcv_queue_space.bytes);
	put32(b, 100, tp->retrans_total);
	put64(b, 120, tp->acked_bytes);
	put64(b, 128, tp->received_bytes);
	put32(b, 136, tp->segs_sent);
	put32(b, 140, tp->segs_received);
	s32 unsent = s32(tp->queued_seq - tp->snd_nxt);
	put32(b, 144, unsent > 0 ? u32(unsent) : 0);
	put32(b, 148, minmax_get(&tp->min_rtt_filter));
	put32(b, 152, tp->data_segs_received);
	put32(b, 156, tp->data_segs_sent);
	put64(b, 160, tcp_delivery_rate(tp));
	if (tp->rate_app_limited)
		b[7] |= 0x80;
	put32(b, 192, tp->delivered_segs);
	put64(b, 200, tp->sent_bytes);
	put64(b, 208, tp->retrans_bytes);
	put32(b, 224, tp->ooo_packets);
	put32(b, 216, tp->dsack_count);
	put32(b, 220, tp->reorder_events);
	put32(b, 228, tp->snd_wnd);
	put32(b, 232, tp->rcv_wnd);
	put32(b, 236, u32(tp->timeout_rehashes) + tp->plb_rehashes);
	u16 rtos[2] = {tp->rto_count, tp->rto_recoveries};
	memcpy(b + 240, rtos, 4);
	/* Time in RTO recoveries, the running one's share included. */
	u32 rto_time = tp->rto_recovery_time;
	if (tp->rto_recovery_start)
		rto_time += now - tp->rto_recovery_start;
	put32(b, 244, rto_time);
	put32(b, 196, tp->delivered_ce_segs);
	put32(b, 248, tp->received_ce_segs);
	for (u32 i = 0; i < 3; i++) {
		put32(b, 252 + 4 * i, tp->peer_ecn_bytes[i]);
		put32(b, 264 + 4 * i, tp->received_ecn_bytes[i]);
	}
	/* ECN mode: 1 classic, 2 Accurate, 3 both offered; then the option state and failures. */
	u32 mode = tcp_ecn_classic(tp)          ? 1
		   : tcp_ecn_accurate(tp)       ? 2
		   : tp->ecn_state & TCP_ECN_OK ? 3
						: 0;
	put32(b, 276,
	      mode << 30 | u32(tp->accecn_opt_seen & 3) << 28 |
		  u32(tp->accecn_fail_mode & 0xf) << 24);
	release_sock(sk);
}

/* TCP_REPAIR_OPTIONS: {code, value} pairs restoring what the SYNs agreed. */
int set_repair_options(sock *sk, sockopt_pointer optval, unsigned optlen)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->repair_mode)
		return -EINVAL;
	if (sk->state != TCP_ESTABLISHED || tp->sent_bytes)
		return -EPERM;
	for (unsigned at = 0; at + 8 <= optlen; at += 8) {
		u32 pair[2];
		sockopt_pointer from = {static_cast<u8 *>(optval.p) + at, optval.is_kernel};
		TRY(sockptr_copy_in(pair, from, sizeof(pair)));
		u32 v = pair[1];
		switch (pair[0]) {
		case TCPOPT_REPAIR_MSS:
			tp->peer_options.mss_clamp = u16(v);
			tcp_mtu_probe_init(sk);
			tcp_resync_mss(sk, tp->pmtu_cookie);
			break;
		case TCPOPT_REPAIR_WINDOW: {
			u16 snd = u16(v & 0xffff), rcv = u16(v >> 16);
			if (snd > TCP_MAX_WSCALE || rcv > TCP_MAX_WSCALE)
				return -EFBIG;
			tp->peer_options.flags = u16((tp->peer_options.flags & ~0xffu) |
						     TCP_PEER_WSCALE_OK | (snd << 4) | rcv);
			break;
		}
		case TCPOPT_REPAIR_SACK_PERM:
			if (v)
				return -EINVAL;
			tp->peer_options.flags |= TCP_PEER_SACK_OK;
			break;
		case TCPOPT_REPAIR_TIMESTAMP:
			if (v)
				return -EINVAL;
			tp->peer_options.flags |= TCP_PEER_TS_OK;
			break;
		default:
			break;
		}
	}
	return 0;
}

int set_repair_window(sock *sk, sockopt_pointer optval, unsigned optlen)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->repair_mode)
		return -EPERM;
	if (optlen != sizeof(tcp_repair_window))
		return -EINVAL;
	tcp_repair_window w;
	TRY(sockptr_copy_in(&w, optval, sizeof(w)));
	if (w.max_window < w.snd_wnd || seq_after(w.snd_wl1, tp->rcv_nxt + w.rcv_wnd) ||
	    seq_after(w.rcv_wup, tp->rcv_nxt))
		return -EINVAL;
	tp->snd_wl1 = w.snd_wl1;
	tp->snd_wnd = w.snd_wnd;
	tp->peer_window_max = w.max_window;
	tp->rcv_wnd = w.rcv_wnd;
	tp->rcv_window_base = w.rcv_wup;
	tp->rcv_right_edge_max = w.rcv_wup + w.rcv_wnd;
	return 0;
}

/* µs of TCP_RTO_MIN_US and TCP_DELACK_MAX_US as whole jiffies (2..200), or 0 when outside. */
u32 small_delay_jiffies(int us)
{
	if (us < 0)
		return 0;
	u32 j = (u32(us) + 999) / 1000;
	return j >= 2 && j <= 200 ? j : 0;
}

/* The statistics attributes of a transmit time stamp, in their order. */
enum : int {
	TCP_STAT_PAD,
	TCP_STAT_BUSY,
	TCP_STAT_RWND_LIMITED,
	TCP_STAT_SNDBUF_LIMITED,
	TCP_STAT_DATA_SEGS_OUT,
	TCP_STAT_TOTAL_RETRANS,
	TCP_STAT_PACING_RATE,
	TCP_STAT_DELIVERY_RATE,
	TCP_STAT_SND_CWND,
	TCP_STAT_REORDERING,
	TCP_STAT_MIN_RTT,
	TCP_STAT_RECUR_RETRANS,
	TCP_STAT_DELIVERY_RATE_APP_LIMITED,
	TCP_STAT_SNDQ_SIZE,
	TCP_STAT_CA_STATE,
	TCP_STAT_SND_SSTHRESH,
	TCP_STAT_DELIVERED,
	TCP_STAT_DELIVERED_CE,
	TCP_STAT_BYTES_SENT,
	TCP_STAT_BYTES_RETRANS,
	TCP_STAT_DSACK_DUPS,
	TCP_STAT_REORD_SEEN,
	TCP_STAT_SRTT,
	TCP_STAT_TIMEOUT_REHASH,
	TCP_STAT_BYTES_NOTSENT,
	TCP_STAT_EDT,
	TCP_STAT_TTL,
	TCP_STAT_REHASH,
};

int put_stat64(skbuff *skb, int type, u64 v)
{
	return nla_put_64bit(skb, type, sizeof(v), &v, TCP_STAT_PAD);
}

/* The IPv4 TTL or IPv6 hop limit of an ACK (0 for another protocol). */
u8 ack_hop_limit(const skbuff *ack)
{
	const u8 *nh = skb_network_header(const_cast<skbuff *>(ack));
	u8 version = nh[0] >> 4;
	return version == 4 ? nh[8] : version == 6 ? nh[7] : 0;
}

} // namespace

extern "C" {

skbuff *tcp_stats_attributes(sock *sk, const skbuff *orig, const skbuff *ack)
{
	const tcp_sock *tp = tcp_sk(sk);
	skbuff *skb = __alloc_skb(256, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	u64 limits[3];
	limit_times_us(tp, limits);
	s32 unsent = s32(tp->queued_seq - tp->snd_nxt);
	/* 256 bytes hold every attribute, so no put can fail. */
	int err =
	    put_stat64(skb, TCP_STAT_BUSY, limits[0]) |
	    put_stat64(skb, TCP_STAT_RWND_LIMITED, limits[1]) |
	    put_stat64(skb, TCP_STAT_SNDBUF_LIMITED, limits[2]) |
	    put_stat64(skb, TCP_STAT_DATA_SEGS_OUT, tp->data_segs_sent) |
	    put_stat64(skb, TCP_STAT_TOTAL_RETRANS, tp->retrans_total) |
	    put_stat64(skb, TCP_STAT_PACING_RATE, sk->pacing_rate) |
	    put_stat64(skb, TCP_STAT_DELIVERY_RATE, tcp_delivery_rate(tp)) |
	    nla_put_u32(skb, TCP_STAT_SND_CWND, tp->cwnd) |
	    nla_put_u32(skb, TCP_STAT_REORDERING, tp->reorder_degree) |
	    nla_put_u32(skb, TCP_STAT_MIN_RTT, minmax_get(&tp->min_rtt_filter)) |
	    nla_put_u8(skb, TCP_STAT_RECUR_RETRANS, tp->retransmits) |
	    nla_put_u8(skb, TCP_STAT_DELIVERY_RATE_APP_LIMITED, tp->rate_app_limited ? 1 : 0) |
	    nla_put_u32(skb, TCP_STAT_SND_SSTHRESH, tp->ssthresh) |
	    nla_put_u32(skb, TCP_STAT_DELIVERED, tp->delivered_segs) |
	    nla_put_u32(skb, TCP_STAT_DELIVERED_CE, tp->delivered_ce_segs) |
	    nla_put_u32(skb, TCP_STAT_SNDQ_SIZE, tp->queued_seq - tp->snd_una) |
	    nla_put_u8(skb, TCP_STAT_CA_STATE, tp->ca_state) |
	    put_stat64(skb, TCP_STAT_BYTES_SENT, tp->sent_bytes) |
	    put_stat64(skb, TCP_STAT_BYTES_RETRANS, tp->retrans_bytes) |
	    nla_put_u32(skb, TCP_STAT_DSACK_DUPS, tp->dsack_count) |
	    nla_put_u32(skb, TCP_STAT_REORD_SEEN, tp->reorder_events) |
	    nla_put_u32(skb, TCP_STAT_SRTT, tp->srtt >> 3) |
	    nla_put_u16(skb, TCP_STAT_TIMEOUT_REHASH, tp->timeout_rehashes) |
	    nla_put_u32(skb, TCP_STAT_BYTES_NOTSENT, unsent > 0 ? u32(unsent) : 0) |
	    put_stat64(skb, TCP_STAT_EDT, u64(orig->tstamp));
	if (ack)
		err |= nla_put_u8(skb, TCP_STAT_TTL, ack_hop_limit(ack));
	err |= nla_put_u32(skb, TCP_STAT_REHASH, u32(tp->timeout_rehashes) + tp->plb_rehashes);
	WARN_ON_ONCE(err);
	return skb;
}

DEFINE_STATIC_KEY_FALSE(tcp_tx_delay_enabled);

bool tcp_memory_pressed(void)
{
	return load_once(tcp_memory_pressure) != 0;
}

bool tcp_memory_below_first_limit(void)
{
	return atomic_read(&tcp_memory_allocated) < tcp_mem_limits[0];
}

/* TCP_TX_DELAY: every departure of the socket's segments later by us µs. The first use turns
 * the delay on for the system; a change on a live connection moves its RTT estimate by the
 * difference. */
void tcp_set_tx_delay(sock *sk, u32 us)
{
	tcp_sock *tp = tcp_sk(sk);
	static bool switched;
	if (us && !__atomic_exchange_n(&switched, true, __ATOMIC_ACQ_REL)) {
		static_key_enable_now(&tcp_tx_delay_enabled.key);
		printk(KERN_INFO "TCP: TCP_TX_DELAY enabled\n");
	}
	if (sk->state == TCP_ESTABLISHED && us != tp->tx_delay_us) {
		s64 srtt = s64(tp->srtt) + 8 * (s64(us) - s64(tp->tx_delay_us));
		tp->srtt = u32(srtt < 1 ? 1 : srtt > 0xffffffffll ? 0xffffffffll : srtt);
		u32 var = tp->rttvar < tp->rto_min * 1000 ? tp->rto_min * 1000 : tp->rttvar;
		u32 rto = ((tp->srtt >> 3) + var + 999) / 1000;
		tp->rto = rto > tp->rto_max ? tp->rto_max : rto;
		(void)minmax_reset(&tp->min_rtt_filter, u32(jiffies), ~0u);
	}
	tp->tx_delay_us = us;
}

} // extern "C"

namespace
{

/* TCP_NODELAY on: Nagle off, and what waits goes now (the socket lock held). */
void set_nodelay_locked(sock *sk, bool on)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->nagle_mode = u8(on ? tp->nagle_mode | TCP_NAGLE_OFF : tp->nagle_mode & ~TCP_NAGLE_OFF);
	if (on && tcp_send_head(sk))
		tcp_push_pending(sk, tcp_effective_mss(sk), TCP_NAGLE_OFF | TCP_NAGLE_PUSH);
}

/* TCP_CORK: off sends what waits, pushed at once when Nagle is off (the socket lock held). */
void set_cork_locked(sock *sk, bool on)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->nagle_mode =
	    u8(on ? tp->nagle_mode | TCP_NAGLE_CORK : tp->nagle_mode & ~TCP_NAGLE_CORK);
	if (!on && tcp_send_head(sk))
		tcp_push_pending(sk, tcp_effective_mss(sk),
				 (tp->nagle_mode & TCP_NAGLE_OFF) ? TCP_NAGLE_OFF | TCP_NAGLE_PUSH
								  : 0);
}

/* TCP_KEEPIDLE: a running keepalive timer fires when the connection has been idle for the
 * new time, counting the idle time already passed (the socket lock held). */
int set_keepidle_locked(sock *sk, int val)
{
	tcp_sock *tp = tcp_sk(sk);
	if (val < 1 || val > 32767)
		return -EINVAL;
	tp->keepalive_idle = u32(val) * HZ;
	if (sock_flag(sk, SOCK_FLAG_KEEPOPEN) &&
	    !((1u << sk->state) & (TCPF_CLOSE | TCPF_LISTEN))) {
		u32 idle = tcp_keepalive_idle_time(sk);
		tcp_keepalive_arm(sk, tp->keepalive_idle > idle ? tp->keepalive_idle - idle : 0);
	}
	return 0;
}

} // namespace

extern "C" {

void tcp_sock_set_nodelay(sock *sk)
{
	lock_sock_nested(sk, 0);
	set_nodelay_locked(sk, true);
	release_sock(sk);
}

void tcp_sock_set_cork(sock *sk, bool on)
{
	lock_sock_nested(sk, 0);
	set_cork_locked(sk, on);
	release_sock(sk);
}

int tcp_sock_set_keepidle(sock *sk, int seconds)
{
	lock_sock_nested(sk, 0);
	int err = set_keepidle_locked(sk, seconds);
	release_sock(sk);
	return err;
}

int tcp_sock_set_keepintvl(sock *sk, int seconds)
{
	if (seconds < 1 || seconds > 32767)
		return -EINVAL;
	tcp_sk(sk)->keepalive_interval = u32(seconds) * HZ;
	return 0;
}

int tcp_sock_set_keepcnt(sock *sk, int count)
{
	if (count < 1 || count > 127)
		return -EINVAL;
	tcp_sk(sk)->keepalive_count = u8(count);
	return 0;
}

int tcp_sock_set_syncnt(sock *sk, int count)
{
	if (count < 1 || count > 127)
		return -EINVAL;
	tcp_sk(sk)->syn_retries = u8(count);
	return 0;
}

int tcp_sock_set_user_timeout(sock *sk, int ms)
{
	if (ms < 0)
		return -EINVAL;
	tcp_sk(sk)->user_timeout = u32(ms);
	return 0;
}

} // extern "C"

/* The setters are for kernel services, modules among them. */
KERNEL_EXPORT(tcp_sock_set_nodelay);
KERNEL_EXPORT(tcp_sock_set_cork);
KERNEL_EXPORT(tcp_sock_set_keepidle);
KERNEL_EXPORT(tcp_sock_set_keepintvl);
KERNEL_EXPORT(tcp_sock_set_keepcnt);
KERNEL_EXPORT(tcp_sock_set_syncnt);
KERNEL_EXPORT(tcp_sock_set_user_timeout);

extern "C" {

void tcp_set_quickack(sock *sk, int val)
{
	tcp_sock *tp = tcp_sk(sk);
	int thresh = tcp_net(sock_net(sk))->tcp_pingpong_thresh;
	if (!val) {
		tp->ack_pingpong = u8(thresh);
		return;
	}
	tp->ack_pingpong = 0;
	tcp_in_enter_quickack(sk, TCP_QUICK_ACKS);
	if ((1u << sk->state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT) &&
	    (tp->ack_pending & TCP_ACK_SCHEDULED))
		tcp_emit_ack(sk);
	if (!(val & 1))
		tp->ack_pingpong = u8(thresh);
}

int tcp_set_buffer_clamp(sock *sk, int bytes)
{
	tcp_sock *tp = tcp_sk(sk);
	lock_sock_nested(sk, 0);
	u32 window = u32((u64(u32(bytes)) * tp->window_scaling_ratio) >> 8);
	int err = tcp_clamp_receive_window(sk, int(window > 0x7fffffffu ? 0x7fffffffu : window));
	release_sock(sk);
	return err;
}

bool tcp_getsockopt_skips_hooks(int level, int optname)
{
	return level == SOL_TCP && optname == TCP_ZEROCOPY_RECEIVE;
}

} // extern "C"

namespace
{

/* An option of level SOL_TCP: those with text values first, then the integer ones. */
int tcp_set_option_locked(sock *sk, int optname, sockopt_pointer optval, unsigned optlen)
{
	if (optname == TCP_CONGESTION) {
		char name[TCP_CA_NAME_MAX] = {};
		u32 n = optlen < TCP_CA_NAME_MAX - 1 ? optlen : TCP_CA_NAME_MAX - 1;
		if (!optlen)
			return -EINVAL;
		TRY(sockptr_copy_in(name, optval, n));
		lock_sock_nested(sk, 0);
		bool admin = ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN);
		int err = ca_select(sk, name, admin, admin);
		release_sock(sk);
		return err;
	}
	if (optname == TCP_ULP) {
		char name[TCP_ULP_NAME_MAX] = {};
		u32 n = optlen < TCP_ULP_NAME_MAX - 1 ? optlen : TCP_ULP_NAME_MAX - 1;
		if (!optlen)
			return -EINVAL;
		TRY(sockptr_copy_in(name, optval, n));
		lock_sock_nested(sk, 0);
		int err = ulp_attach(sk, name);
		release_sock(sk);
		return err;
	}
	if (optname == TCP_FASTOPEN_KEY) {
		/* A primary key, and a backup key that keeps older cookies valid. */
		u8 keys[32];
		if (optlen != 16 && optlen != 32)
			return -EINVAL;
		TRY(sockptr_copy_in(keys, optval, optlen));
		int err =
		    tfo_key_install(sock_net(sk), sk, keys, optlen == 32 ? keys + 16 : nullptr);
		tfo_wipe(keys, sizeof(keys));
		return err;
	}
	if (optname == TCP_REPAIR_OPTIONS || optname == TCP_REPAIR_WINDOW) {
		lock_sock_nested(sk, 0);
		int err = optname == TCP_REPAIR_OPTIONS ? set_repair_options(sk, optval, optlen)
							: set_repair_window(sk, optval, optlen);
		release_sock(sk);
		return err;
	}
	if (optlen < sizeof(int))
		return -EINVAL;
	int val;
	TRY(sockptr_copy_in(&val, optval, sizeof(val)));
	/* What an exported setter does: it takes the lock itself. */
	if (optname == TCP_NODELAY && val) {
		tcp_sock_set_nodelay(sk);
		return 0;
	}
	if (optname == TCP_CORK) {
		tcp_sock_set_cork(sk, val != 0);
		return 0;
	}
	if (optname == TCP_KEEPIDLE)
		return tcp_sock_set_keepidle(sk, val);
	tcp_sock *tp = tcp_sk(sk);
	int err = 0;
	lock_sock_nested(sk, 0);
	switch (optname) {
	case TCP_NODELAY:
		set_nodelay_locked(sk, false);
		break;
	case TCP_MAXSEG:
		if (val && (val < 88 || val > 32767))
			err = -EINVAL;
		else
			tp->peer_options.user_mss = u16(val);
		break;
	case TCP_KEEPINTVL:
		err = tcp_sock_set_keepintvl(sk, val);
		break;
	case TCP_KEEPCNT:
		err = tcp_sock_set_keepcnt(sk, val);
		break;
	case TCP_LINGER2:
		tp->fin_wait2_time = val < 0 ? -1 : (val > 120 ? 120 : val) * HZ;
		break;
	case TCP_USER_TIMEOUT:
		err = tcp_sock_set_user_timeout(sk, val);
		break;
	case TCP_SYNCNT:
		err = tcp_sock_set_syncnt(sk, val);
		break;
	case TCP_DEFER_ACCEPT:
		tp->defer_accept = defer_seconds_to_retrans(val);
		break;
	case TCP_WINDOW_CLAMP:
		err = tcp_clamp_receive_window(sk, val);
		break;
	case TCP_QUICKACK:
		tcp_set_quickack(sk, val);
		break;
	case TCP_REPAIR:
		err = set_repair(sk, val);
		break;
	case TCP_REPAIR_QUEUE:
		if (!tp->repair_mode)
			err = -EPERM;
		else if (val < TCP_NO_QUEUE || val > TCP_SEND_QUEUE)
			err = -EINVAL;
		else
			tp->repair_queue_sel = u8(val);
		break;
	case TCP_QUEUE_SEQ:
		err = set_queue_seq(sk, u32(val));
		break;
	case TCP_FASTOPEN:
		if (val < 0 || !((1u << sk->state) & (TCPF_CLOSE | TCPF_LISTEN))) {
			err = -EINVAL;
			break;
		}
		tfo_key_init_once(sock_net(sk));
		tp->tfo_max_pending =
		    val < sock_net(sk)->core.somaxconn ? val : sock_net(sk)->core.somaxconn;
		break;
	case TCP_FASTOPEN_CONNECT:
		if (val < 0 || val > 1)
			err = -EINVAL;
		else if (!(tcp_net(sock_net(sk))->tcp_fastopen & TFO_CLIENT_ENABLE))
			err = -EOPNOTSUPP;
		else if (sk->state != TCP_CLOSE)
			err = -EINVAL;
		else
			tp->fastopen_connect = val;
		break;
	case TCP_FASTOPEN_NO_COOKIE:
		if (val < 0 || val > 1 || !((1u << sk->state) & (TCPF_CLOSE | TCPF_LISTEN)))
			err = -EINVAL;
		else
			tp->fastopen_no_cookie = val;
		break;
	case TCP_THIN_LINEAR_TIMEOUTS:
		if (val < 0 || val > 1)
			err = -EINVAL;
		else
			tp->thin_linear_timeouts = val;
		break;
	case TCP_THIN_DUPACK:
		if (val < 0 || val > 1)
			err = -EINVAL;
		break;
	case TCP_TIMESTAMP:
		if (!tp->repair_mode)
			err = -EPERM;
		else {
			tp->usec_timestamps = val & 1;
			tp->ts_offset = u32(val) - tcp_timestamp_clock(tp);
		}
		break;
	case TCP_NOTSENT_LOWAT:
		tp->unsent_lowat = u32(val);
		sk->write_space(sk);
		break;
	case TCP_SAVE_SYN:
		if (val < 0 || val > 2)
			err = -EINVAL;
		else
			tp->save_syn_mode = u8(val);
		break;
	case TCP_INQ:
		if (val < 0 || val > 1)
			err = -EINVAL;
		else
			tp->inq_cmsg = val;
		break;
	case TCP_AO_REPAIR:
		err = ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN) ? -ENOPROTOOPT : -EPERM;
		break;
	case TCP_TX_DELAY:
		if (u32(val) >= (1u << 28))
			err = -EINVAL;
		else
			tcp_set_tx_delay(sk, u32(val));
		break;
	case TCP_RTO_MAX_MS:
		if (val < 1000 || val > 120000)
			err = -EINVAL;
		else
			tp->rto_max = u32(val) * HZ / 1000;
		break;
	case TCP_RTO_MIN_US:
		if (u32 j = small_delay_jiffies(val))
			tp->rto_min = j;
		else
			err = -EINVAL;
		break;
	case TCP_DELACK_MAX_US:
		if (u32 j = small_delay_jiffies(val))
			tp->delack_max = j;
		else
			err = -EINVAL;
		break;
	default:
		err = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return err;
}

int tcp_set_option(sock *sk, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	if (level != SOL_TCP)
		return ip_sock_setsockopt(sk, level, optname, optval, optlen);
	return tcp_set_option_locked(sk, optname, optval, optlen);
}

int tcp_receive_message(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len);

/* The unread bytes a reader is told of: 1 at the end of the stream with nothing left. */
u32 tcp_read_hint(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	u32 n = tp->rcv_nxt - tp->read_seq;
	return !n && sock_flag(sk, SOCK_FLAG_DONE) ? 1 : n;
}

/* The receive mapping of a TCP socket: pages of received data go in by zero-copy receive;
 * nothing else fills it (a fault there is an error). */
const vm_area_operations tcp_receive_area_ops = {};

/* A fragment user space may map in place: one whole ordinary page of its own. */
bool fragment_mappable(const skb_frag *f)
{
	const page *pg = f->pg;
	return f->len == PAGE_SIZE && !f->offset && !page_is_tail(pg) && !page_is_head(pg) &&
	       !pg->mapping;
}

/* The bytes of skb from off on before its next mappable fragment (all the rest without one). */
u32 bytes_before_mappable(const skbuff *skb, u32 off)
{
	const skbuff_shared_info *sh = skb_shinfo(skb);
	u32 at = skb_headlen(skb);
	for (u32 f = 0; f < sh->nr_frags; at += sh->frags[f].len, f++)
		if (at >= off && fragment_mappable(&sh->frags[f]))
			return at - off;
	return skb->len - off;
}

} // namespace

extern "C" {
/* mmap of a TCP socket: the receive mapping, read-only and never executable. */
int tcp_map_receive_area(file *, socket *, vm_area_struct *area)
{
	if (area->flags & (VM_WRITE | VM_EXEC))
		return -EPERM;
	area->flags &= ~(VM_MAYWRITE | VM_MAYEXEC);
	area->flags |= VM_MIXEDMAP;
	area->ops = &tcp_receive_area_ops;
	return 0;
}
}

namespace
{

/* Copies up to n bytes from *seq into the copy buffer: the bytes copied, or an error. */
int copy_stragglers(sock *sk, tcp_zerocopy_receive *zc, u32 *seq, u32 n)
{
	if (zc->copybuf_address != uintptr_t(zc->copybuf_address))
		return -EFAULT;
	u32 done = 0;
	for (skbuff *skb = skb_peek(&sk->receive_queue); skb && done < n;
	     skb = skb_peek_next(skb, &sk->receive_queue)) {
		u32 off = *seq - tcp_cb(skb)->seq;
		if (off >= skb->len)
			continue;
		u32 take = skb->len - off < n - done ? skb->len - off : n - done;
		iov_iter it;
		int err = import_ubuf(
		    iter_dest, reinterpret_cast<void *>(uintptr_t(zc->copybuf_address) + done),
		    take, &it);
		if (!err && skb_copy_datagram_iter(skb, int(off), &it, int(take)))
			err = -EFAULT;
		if (err)
			return done ? int(done) : err;
		done += take;
		*seq += take;
	}
	return int(done);
}

} // namespace

extern "C" {
/*
 * Zero-copy receive: whole pages of received data are put into the caller's
 * receive mapping in place, the bytes before the next such page are left to
 * an ordinary read (the skip hint) or copied into the copy buffer.
 */
int tcp_mapped_receive(sock *sk, tcp_zerocopy_receive *zc, s64 *stamp)
{
	tcp_sock *tp = tcp_sk(sk);
	s32 copybuf_len = zc->copybuf_len;
	zc->copybuf_len = 0;
	zc->msg_flags = 0;
	if (zc->address & (PAGE_SIZE - 1))
		return -EINVAL;
	lock_sock_nested(sk, 0);
	if (sk->state == TCP_LISTEN) {
		release_sock(sk);
		return -ENOTCONN;
	}
	u32 unread = tcp_unread_bytes(sk);
	if (unread && copybuf_len > 0 && unread <= u32(copybuf_len)) {
		/* All of it fits the copy buffer: a copy is cheaper than a mapping. */
		release_sock(sk);
		if (zc->copybuf_address != uintptr_t(zc->copybuf_address))
			return -EFAULT;
		sock_message m = {};
		int err =
		    import_ubuf(iter_dest, reinterpret_cast<void *>(uintptr_t(zc->copybuf_address)),
				unread, &m.iter);
		if (err)
			return err;
		int n = tcp_receive_message(sk, &m, unread, SOCK_MSG_DONTWAIT, nullptr);
		zc->length = 0;
		zc->recv_skip_hint = 0;
		zc->copybuf_len = n;
		return n < 0 ? n : 0;
	}
	if (unread < PAGE_SIZE) {
		bool done = sock_flag(sk, SOCK_FLAG_DONE);
		release_sock(sk);
		zc->length = 0;
		zc->recv_skip_hint = unread;
		return !unread && done ? -EIO : 0;
	}
	mm_struct *mm = get_current()->mm;
	if (zc->address != uintptr_t(zc->address) || !mm) {
		release_sock(sk);
		return -EINVAL;
	}
	unsigned long addr = uintptr_t(zc->address);
	down_read(&mm->map_lock);
	vm_area_struct *area = mm_find_vma_intersecting(mm, addr, addr + 1);
	if (!area || area->start > addr || area->ops != &tcp_receive_area_ops) {
		up_read(&mm->map_lock);
		release_sock(sk);
		return -EINVAL;
	}
	u32 vma_len = area->end - addr < zc->length ? u32(area->end - addr) : zc->length;
	u32 avail = vma_len < unread ? vma_len : unread;
	u32 whole = avail & ~u32(PAGE_SIZE - 1);
	if (whole) {
		if (!(zc->flags & TCP_ZC_NO_UNMAP))
			vma_zap_range(area, addr, whole);
		zc->length = whole;
		zc->recv_skip_hint = 0;
	} else {
		zc->length = avail;
		zc->recv_skip_hint = avail;
	}
	/* Whole pages of the queue from read_seq on, until the first that is not one. */
	u32 seq = tp->read_seq, mapped = 0;
	int err = 0;
	page *batch[32];
	unsigned long n = 0;
	auto insert = [&]() {
		unsigned long left = n;
		unsigned long at = addr + mapped;
		int e = vma_insert_pages(area, at, batch, &left);
		if (e == -EBUSY && left) {
			/* Something was mapped there meanwhile: clear the rest and try once more.
			 */
			unsigned long put = n - left;
			vma_zap_range(area, at + put * PAGE_SIZE, left * PAGE_SIZE);
			e = vma_insert_pages(area, at + put * PAGE_SIZE, batch + put, &left);
		}
		mapped += u32(n - left) * PAGE_SIZE;
		n = 0;
		return e;
	};
	for (skbuff *skb = skb_peek(&sk->receive_queue); skb && mapped + n * PAGE_SIZE < whole;
	     skb = skb_peek_next(skb, &sk->receive_queue)) {
		u32 off = seq + mapped + u32(n) * PAGE_SIZE - tcp_cb(skb)->seq;
		if (off >= skb->len)
			continue;
		if (tcp_cb(skb)->bits & TCP_CB_HAS_RX_TIMESTAMP) {
			*stamp = skb->tstamp;
			zc->msg_flags |= TCP_ZC_MSG_TIMESTAMPS;
		}
		/* The linear part is never mapped; fragments from their first whole page on. */
		u32 at = skb_headlen(skb);
		skbuff_shared_info *sh = skb_shinfo(skb);
		u32 f = 0;
		for (; f < sh->nr_frags && at + sh->frags[f].len <= off; f++)
			at += sh->frags[f].len;
		bool stop = off < skb_headlen(skb) || f == sh->nr_frags || at != off;
		for (; !stop && f < sh->nr_frags && mapped + n * PAGE_SIZE < whole; f++) {
			if (!fragment_mappable(&sh->frags[f])) {
				stop = true;
				break;
			}
			batch[n++] = sh->frags[f].pg;
			if (n == 32 && (err = insert()))
				break;
		}
		if (err)
			break;
		if (stop || f < sh->nr_frags) {
			zc->recv_skip_hint = bytes_before_mappable(
			    skb, seq + mapped + u32(n) * PAGE_SIZE - tcp_cb(skb)->seq);
			break;
		}
	}
	if (!err && n)
		err = insert();
	up_read(&mm->map_lock);
	seq += mapped;
	u32 copied = 0;
	if (!err && copybuf_len > 0) {
		/* Straggler bytes before the next whole page go to the copy buffer. */
		u32 want =
		    zc->recv_skip_hint < u32(copybuf_len) ? zc->recv_skip_hint : u32(copybuf_len);
		if (want) {
			int c = copy_stragglers(sk, zc, &seq, want);
			if (c < 0)
				err = c;
			else
				copied = u32(c);
			zc->copybuf_len = c;
			if (c > 0 && zc->recv_skip_hint >= u32(c))
				zc->recv_skip_hint -= u32(c);
		}
	}
	if (mapped || copied) {
		tp->read_seq = seq;
		tcp_in_rcv_space_adjust(sk);
		while (skbuff *skb = skb_peek(&sk->receive_queue)) {
			if (seq_before(seq, tcp_cb(skb)->seq + skb->len))
				break;
			skb_unlink(skb, &sk->receive_queue);
			skb_free_now(skb);
		}
		tcp_ack_after_read(sk, int(mapped + copied));
		err = 0;
		if (mapped == zc->length)
			zc->recv_skip_hint = 0;
	} else if (!err && !zc->recv_skip_hint && sock_flag(sk, SOCK_FLAG_DONE)) {
		err = -EIO;
	}
	zc->length = mapped;
	release_sock(sk);
	return err;
}
}

namespace
{

/* getsockopt TCP_ZEROCOPY_RECEIVE: the record in and out, by the caller's length. */
int zerocopy_receive_option(sock *sk, char *optval, int *optlen, int len)
{
	tcp_zerocopy_receive zc = {};
	if (u32(len) < TCP_ZC_MIN_RECORD)
		return -EINVAL;
	if (u32(len) > sizeof(zc)) {
		int zero = user_range_is_zeroed(optval + sizeof(zc), u32(len) - sizeof(zc));
		if (zero < 0)
			return zero;
		if (!zero)
			return -EINVAL;
		len = int(sizeof(zc));
		if (_copy_to_user(optlen, &len, sizeof(len)))
			return -EFAULT;
	}
	if (_copy_from_user(&zc, optval, size_t(len)))
		return -EFAULT;
	if (zc.reserved || (zc.msg_flags & ~TCP_ZC_MSG_TIMESTAMPS))
		return -EINVAL;
	s64 stamp = 0;
	int err = tcp_mapped_receive(sk, &zc, &stamp);
	if (u32(len) >= offsetof(tcp_zerocopy_receive, reserved)) {
		if (zc.msg_flags & TCP_ZC_MSG_TIMESTAMPS) {
			/* The walk's receive time stamp into the caller's control buffer. */
			sock_message m = {};
			m.control = reinterpret_cast<void *>(uintptr_t(zc.msg_control));
			m.control_len = u32(zc.msg_controllen);
			m.control_user = true;
			if (zc.msg_control == uintptr_t(zc.msg_control) &&
			    zc.msg_controllen == m.control_len) {
				sock_put_receive_stamp(&m, sk, stamp);
				zc.msg_control = uintptr_t(m.control);
				zc.msg_controllen = m.control_len;
				zc.msg_flags = m.flags;
			}
		} else {
			zc.msg_flags = 0;
		}
	}
	if (u32(len) >= offsetof(tcp_zerocopy_receive, err) + sizeof(zc.err) && !err)
		zc.err = sock_error(sk);
	if (u32(len) >= offsetof(tcp_zerocopy_receive, inq) + sizeof(zc.inq))
		zc.inq = tcp_read_hint(sk);
	if (_copy_to_user(optval, &zc, size_t(len)))
		return -EFAULT;
	return err;
}

int tcp_get_option(sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level != SOL_TCP)
		return ip_sock_getsockopt(sk, level, optname, optval, optlen);
	tcp_sock *tp = tcp_sk(sk);
	int len;
	if (_copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (optname == TCP_CONGESTION) {
		if (len > int(TCP_CA_NAME_MAX))
			len = TCP_CA_NAME_MAX;
		if (_copy_to_user(optlen, &len, sizeof(len)) ||
		    _copy_to_user(optval, tp->ca_ops->name, size_t(len)))
			return -EFAULT;
		return 0;
	}
	if (optname == TCP_INFO) {
		u8 info[TCP_INFO_SIZE];
		tcp_fill_info(sk, info);
		if (len > int(TCP_INFO_SIZE))
			len = TCP_INFO_SIZE;
		if (_copy_to_user(optlen, &len, sizeof(len)) ||
		    _copy_to_user(optval, info, size_t(len)))
			return -EFAULT;
		return 0;
	}
	if (optname == TCP_ULP) {
		const char *name = ulp_name(sk);
		if (!name) {
			len = 0;
			return _copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0;
		}
		if (len > int(TCP_ULP_NAME_MAX))
			len = TCP_ULP_NAME_MAX;
		if (_copy_to_user(optlen, &len, sizeof(len)) ||
		    _copy_to_user(optval, name, size_t(len)))
			return -EFAULT;
		return 0;
	}
	if (optname == TCP_ZEROCOPY_RECEIVE)
		return zerocopy_receive_option(sk, optval, optlen, len);
	if (optname == TCP_CC_INFO) {
		/* No algorithm here keeps an information record. */
		len = 0;
		return _copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0;
	}
	if (optname == TCP_SAVED_SYN) {
		lock_sock_nested(sk, 0);
		int err = 0;
		u32 total =
		    u32(tp->saved_syn_mac_len) + tp->saved_syn_net_len + tp->saved_syn_tcp_len;
		if (!tp->saved_syn_headers) {
			len = 0;
			err = _copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0;
		} else if (u32(len) < total) {
			len = int(total);
			err = _copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : -EINVAL;
		} else {
			len = int(total);
			err = _copy_to_user(optlen, &len, sizeof(len)) ||
				      _copy_to_user(optval, tp->saved_syn_headers, total)
				  ? -EFAULT
				  : 0;
			if (!err)
				tcp_saved_syn_free(sk);
		}
		release_sock(sk);
		return err;
	}
	if (optname == TCP_REPAIR_WINDOW) {
		if (len != int(sizeof(tcp_repair_window)))
			return -EINVAL;
		if (!tp->repair_mode)
			return -EPERM;
		tcp_repair_window w = {tp->snd_wl1, tp->snd_wnd, tp->peer_window_max, tp->rcv_wnd,
				       tp->rcv_window_base};
		return _copy_to_user(optval, &w, sizeof(w)) ? -EFAULT : 0;
	}
	if (optname == TCP_AO_INFO || optname == TCP_AO_GET_KEYS) {
		lock_sock_nested(sk, 0);
		release_sock(sk);
		return -ENOPROTOOPT;
	}
	if (optname == TCP_AO_REPAIR)
		return ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN) ? -ENOPROTOOPT : -EPERM;
	if (optname == TCP_FASTOPEN_KEY) {
		u8 keys[32];
		int n = 16 * tfo_keys_get(sock_net(sk), sk, keys);
		if (len > n)
			len = n;
		int err = _copy_to_user(optlen, &len, sizeof(len)) ||
				  _copy_to_user(optval, keys, size_t(len))
			      ? -EFAULT
			      : 0;
		tfo_wipe(keys, sizeof(keys));
		return err;
	}
	int val;
	tcp_net_state *ts = tcp_net(sock_net(sk));
	switch (optname) {
	case TCP_NODELAY:
		val = (tp->nagle_mode & TCP_NAGLE_OFF) != 0;
		break;
	case TCP_KEEPINTVL:
		val = int((tp->keepalive_interval ? tp->keepalive_interval
						  : u32(ts->tcp_keepalive_intvl) * HZ) /
			  HZ);
		break;
	case TCP_KEEPCNT:
		val = tp->keepalive_count ? tp->keepalive_count : ts->tcp_keepalive_probes;
		break;
	case TCP_SYNCNT:
		val = tp->syn_retries ? tp->syn_retries : ts->tcp_syn_retries;
		break;
	case TCP_LINGER2:
		val = tp->fin_wait2_time < 0 ? -1
		      : tp->fin_wait2_time   ? tp->fin_wait2_time / HZ
					     : ts->tcp_fin_timeout;
		break;
	case TCP_DEFER_ACCEPT:
		val = defer_retrans_to_seconds(tp->defer_accept);
		break;
	case TCP_WINDOW_CLAMP:
		val = int(tp->rcv_window_clamp);
		break;
	case TCP_QUICKACK:
		val = tp->ack_pingpong < ts->tcp_pingpong_thresh;
		break;
	case TCP_REPAIR:
		val = tp->repair_mode;
		break;
	case TCP_REPAIR_QUEUE:
		if (!tp->repair_mode)
			return -EINVAL;
		val = tp->repair_queue_sel;
		break;
	case TCP_QUEUE_SEQ:
		if (tp->repair_queue_sel == TCP_SEND_QUEUE)
			val = int(tp->queued_seq);
		else if (tp->repair_queue_sel == TCP_RECV_QUEUE)
			val = int(tp->rcv_nxt);
		else
			return -EINVAL;
		break;
	case TCP_CORK:
		val = (tp->nagle_mode & TCP_NAGLE_CORK) != 0;
		break;
	case TCP_MAXSEG:
		val = int(tp->mss_cache);
		if (tp->peer_options.user_mss && ((1u << sk->state) & (TCPF_CLOSE | TCPF_LISTEN)))
			val = tp->peer_options.user_mss;
		else if (tp->repair_mode && tp->peer_options.mss_clamp)
			val = tp->peer_options.mss_clamp;
		break;
	case TCP_USER_TIMEOUT:
		val = int(tp->user_timeout);
		break;
	case TCP_FASTOPEN:
		val = tp->tfo_max_pending;
		break;
	case TCP_FASTOPEN_CONNECT:
		val = tp->fastopen_connect;
		break;
	case TCP_FASTOPEN_NO_COOKIE:
		val = tp->fastopen_no_cookie;
		break;
	case TCP_THIN_LINEAR_TIMEOUTS:
		val = tp->thin_linear_timeouts;
		break;
	case TCP_THIN_DUPACK:
	case 43:
		val = 0;
		break;
	case TCP_TIMESTAMP:
		/* Bit 0 tells which clock. */
		val = int(((tcp_timestamp_clock(tp) + tp->ts_offset) & ~1u) |
			  (tp->usec_timestamps ? 1u : 0u));
		break;
	case TCP_NOTSENT_LOWAT:
		val = int(tp->unsent_lowat);
		break;
	case TCP_SAVE_SYN:
		val = tp->save_syn_mode;
		break;
	case TCP_INQ:
		val = tp->inq_cmsg;
		break;
	case TCP_TX_DELAY:
		val = int(tp->tx_delay_us);
		break;
	case TCP_RTO_MAX_MS:
		val = int(tp->rto_max * 1000 / HZ);
		break;
	case TCP_RTO_MIN_US:
		val = int(tp->rto_min * (1000000 / HZ));
		break;
	case TCP_DELACK_MAX_US:
		val = int(tp->delack_max * (1000000 / HZ));
		break;
	case TCP_KEEPIDLE:
		val =
		    int((tp->keepalive_idle ? tp->keepalive_idle
					    : u32(tcp_net(sock_net(sk))->tcp_keepalive_time) * HZ) /
			HZ);
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (len > int(sizeof(int)))
		len = sizeof(int);
	if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &val, size_t(len)))
		return -EFAULT;
	return 0;
}

} // namespace

extern "C" {

/*
 * The current MSS, and in goal the size a write-queue buffer grows to: as
 * many whole segments as one large send of the device carries, within half
 * the largest window the peer offered. The division runs only when the
 * goal is out of range.
 */
u32 tcp_size_goal_mss(sock *sk, u32 *goal, unsigned flags)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 mss = tcp_effective_mss(sk);
	if (flags & SOCK_MSG_OOB) {
		*goal = mss;
		return mss;
	}
	u32 limit = sk->gso_max_size;
	u32 cutoff = tp->peer_window_max > 536 ? tp->peer_window_max / 2 : tp->peer_window_max;
	if (cutoff && cutoff < limit) {
		u32 floor = tp->header_len < 68 ? 68u - tp->header_len : 1u;
		limit = cutoff > floor ? cutoff : floor;
	}
	u32 g = u32(tp->tso_burst_segs) * mss;
	if (limit < g || limit >= g + mss) {
		u32 segs = limit / mss;
		u32 most = sk->gso_max_segs ? sk->gso_max_segs : 1u;
		tp->tso_burst_segs = u16(segs < most ? segs : most);
		g = u32(tp->tso_burst_segs) * mss;
	}
	*goal = g > mss ? g : mss;
	return mss;
}

} // extern "C"

namespace
{

/* More of the queue than half the largest window the peer offered waits unpushed. */
bool forced_push_due(const tcp_sock *tp)
{
	return seq_after(tp->queued_seq, tp->push_seq + (tp->peer_window_max >> 1));
}

int wait_connected(sock *sk, long *timeo)
{
	return tcp_wait(sk, timeo, [sk] {
		return !((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) || sk->err;
	});
}

int inet_stream_sock_connect(socket *s, const void *addr, int len, unsigned flags);

int fastopen_connect(sock *sk, sock_message *m, size_t len, skb_zerocopy_record *zc_rec);

/* A send that connects (MSG_FASTOPEN): the bytes the SYN carried, 0 when none did and the
 * connection is up (the send goes on), or an error. */
int fastopen_send(sock *sk, sock_message *m, size_t len)
{
	tcp_sock *tp = tcp_sk(sk);
	const auto *to = static_cast<const sockaddr_inet *>(m->name);
	if (!(tcp_net(sock_net(sk))->tcp_fastopen & TFO_CLIENT_ENABLE) ||
	    (to && m->name_len >= int(sizeof(u16)) && to->family == SOCK_FAMILY_UNSPEC))
		return -EOPNOTSUPP;
	if (tp->fastopen_request)
		return -EALREADY;
	/* A zero-copy send is numbered before it connects: the data its SYN carries (copied)
	 * holds the record. When the SYN carried none, the number is given back and the send
	 * goes on as any other. */
	skb_zerocopy_notice *notice = nullptr;
	bool fresh_notice = false;
	skb_zerocopy_record *zc_rec = nullptr;
	if ((m->flags & SOCK_MSG_ZEROCOPY) && len && m->zerocopy_record) {
		zc_rec = m->zerocopy_record;
	} else if ((m->flags & SOCK_MSG_ZEROCOPY) && len && sock_flag(sk, SOCK_FLAG_ZEROCOPY)) {
		notice = skb_zerocopy_notice_extend(sk, u32(len), nullptr, &fresh_notice);
		if (!notice)
			return -ENOBUFS;
		notice->zerocopy = 0;
		zc_rec = &notice->rec;
	}
	int r = fastopen_connect(sk, m, len, zc_rec);
	if (r > 0) {
		if (fresh_notice)
			skb_zerocopy_record_put(&notice->rec);
	} else {
		skb_zerocopy_notice_abort(notice, fresh_notice);
	}
	return r;
}

/* The connecting part of a Fast Open send: the bytes the SYN carried, 0, or an error. */
int fastopen_connect(sock *sk, sock_message *m, size_t len, skb_zerocopy_record *zc_rec)
{
	tcp_sock *tp = tcp_sk(sk);
	const auto *to = static_cast<const sockaddr_inet *>(m->name);
	if (tp->defer_connect) {
		/* Connected with TCP_FASTOPEN_CONNECT: the SYN goes now, with this data. */
		tfo_request req = {m, len, 0, zc_rec};
		lock_sock_nested(sk, 0);
		tp->defer_connect = false;
		tp->fastopen_request = &req;
		int err = tcp_active_open(sk);
		tp->fastopen_request = nullptr;
		if (err) {
			tcp_change_state(sk, TCP_CLOSE);
			sk->dport = be16{};
		} else {
			long timeo = sock_sndtimeo(sk, m->flags & SOCK_MSG_DONTWAIT);
			if (req.copied && timeo)
				(void)wait_connected(sk, &timeo);
			if (sk->sk_socket && !((1u << sk->state) & (TCPF_SYN_SENT | TCPF_CLOSE)))
				sk->sk_socket->state = SOCK_STATE_CONNECTED;
		}
		release_sock(sk);
		return err ? err : int(req.copied);
	}
	if (!to || !sk->sk_socket)
		return sk->state == TCP_CLOSE ? -EDESTADDRREQ : -EISCONN;
	tfo_request req = {m, len, 0, zc_rec};
	tp->fastopen_request = &req;
	int err =
	    inet_stream_sock_connect(sk->sk_socket, m->name, m->name_len,
				     (m->flags & SOCK_MSG_DONTWAIT) ? SOCK_CONNECT_NONBLOCK : 0);
	tp->fastopen_request = nullptr;
	if (req.copied && (!err || err == -EINPROGRESS))
		return int(req.copied);
	return err;
}

/*
 * Auto-corking: a short tail that may still grow waits while more of this
 * socket's data than the tail's own size sits in the host's queues and
 * something is in flight; the throttled bit makes the transmit completion
 * send it. Whether the tail waits.
 */
bool autocork_holds(sock *sk, skbuff *tail)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tail)
		return false;
	u32 goal;
	(void)tcp_size_goal_mss(sk, &goal, 0);
	if (tail->len >= goal || !tcp_net(sock_net(sk))->tcp_autocorking ||
	    (tcp_cb(tail)->bits & TCP_CB_EOR) || (tcp_cb(tail)->tcp_flags & TCPHDR_FIN) ||
	    tcp_retransmit_queue_empty(sk) || refcount_read(&sk->wmem_alloc) <= tail->truesize)
		return false;
	if (!(__atomic_fetch_or(&tp->deferred, TCP_DEFER_THROTTLED, __ATOMIC_RELAXED) &
	      TCP_DEFER_THROTTLED))
		tcp_ext_count(sock_net(sk), TCPEXT_AUTOCORKING);
	/* A completion may have come between the test and the bit: look again. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return refcount_read(&sk->wmem_alloc) > tail->truesize;
}

} // namespace

extern "C" {

bool tcp_send_mem_schedule(sock *sk, int bytes)
{
	return bytes <= sk->forward_alloc ||
	       sock_mem_schedule_pages(sk, bytes - sk->forward_alloc, SOCK_MEM_SEND);
}

void tcp_forced_mem_charge(sock *sk, int bytes)
{
	if (bytes <= sk->forward_alloc)
		return;
	/* One processor: the reserve goes straight into the global counter. */
	int pages = (bytes - sk->forward_alloc + 4095) / 4096;
	sk->forward_alloc += pages * 4096;
	atomic_add(pages, &tcp_memory_allocated);
}

int tcp_send_mem_reserve(sock *sk, int copy)
{
	if (!tcp_send_mem_schedule(sk, copy)) {
		/* Below the smallest send buffer a socket always gets what it needs. */
		int left = tcp_net(sock_net(sk))->tcp_wmem[0] - sk->wmem_queued;
		if (left > 0)
			tcp_forced_mem_charge(sk, left < copy ? left : copy);
	}
	int have = sk->forward_alloc > 0 ? sk->forward_alloc : 0;
	return copy < have ? copy : have;
}

void tcp_charge_queued(sock *sk, skbuff *skb)
{
	tcp_forced_mem_charge(sk, int(skb->truesize));
	sk->wmem_queued += int(skb->truesize);
	sk->forward_alloc -= int(skb->truesize);
}

void tcp_uncharge_queued(sock *sk, skbuff *skb)
{
	sk->wmem_queued -= int(skb->truesize);
	/* The user's pages of a pure zero-copy buffer were never charged: its head alone was. */
	sk->forward_alloc += int(skb_zerocopy_pure(skb) ? skb_head_truesize(skb) : skb->truesize);
}

int tcp_zerocopy_convert(sock *sk, skbuff *skb)
{
	if (!skb_zerocopy_pure(skb))
		return 0;
	int delta = int(skb->truesize - skb_head_truesize(skb));
	if (!tcp_send_mem_schedule(sk, delta))
		return -ENOMEM;
	sk->forward_alloc -= delta;
	skb_shinfo(skb)->flags &= u8(~SKB_SHINFO_PURE_ZEROCOPY);
	return 0;
}

void tcp_free_queued_buffer(sock *sk, skbuff *skb)
{
	tcp_uncharge_queued(sk, skb);
	skb_free_now(skb);
	sock_mem_reclaim_pages(sk);
}

skbuff *tcp_stream_alloc_buffer(sock *sk, gfp_mask gfp, bool force)
{
	skbuff *skb = __alloc_skb(TCP_MAX_HEADER, gfp);
	if (skb) {
		int need = int(skb->truesize);
		if (force)
			tcp_forced_mem_charge(sk, need);
		else if (!tcp_send_mem_schedule(sk, need)) {
			skb_free_now(skb);
			skb = nullptr;
		}
	}
	if (!skb) {
		tcp_memory_pressure_enter(sk);
		sock_moderate_send_buffer(sk);
		return nullptr;
	}
	skb_reserve(skb, TCP_MAX_HEADER);
	tcp_segment_cb *cb = tcp_cb(skb);
	*cb = {};
	cb->seq = cb->end_seq = tcp_sk(sk)->queued_seq;
	cb->tcp_flags = TCPHDR_ACK;
	return skb;
}

/* Appends skb to the write queue; the first unsent buffer becomes the send head. */
void tcp_queue_buffer(sock *sk, skbuff *skb)
{
	/* The allocation reserved its true size: the buffer takes it now. */
	sk->wmem_queued += int(skb->truesize);
	sk->forward_alloc -= int(skb->truesize);
	if (!tcp_send_head(sk))
		tcp_limit_state_start(sk, TCP_LIMIT_BUSY);
	skb_queue_tail(&sk->write_queue, skb);
}

} // extern "C"

namespace
{

/* After a send queued data: the end-of-record and urgent marks, the push flag, then the push
 * unless MSG_MORE, corking or auto-corking holds it. */
void tcp_push_after_write(sock *sk, unsigned flags)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *tail = skb_peek_tail(&sk->write_queue);
	if (tail && (flags & SOCK_MSG_EOR))
		tcp_cb(tail)->bits |= TCP_CB_EOR;
	bool more = flags & SOCK_MSG_MORE;
	if (flags & SOCK_MSG_OOB) {
		/* The last byte sent is urgent; it goes at once. */
		tp->snd_up = tp->queued_seq;
		more = false;
	}
	if (tail && !tp->repair_mode && (!more || forced_push_due(tp))) {
		tcp_cb(tail)->tcp_flags |= TCPHDR_PSH;
		tp->push_seq = tp->queued_seq;
	}
	u8 nagle = u8(tp->nagle_mode | (more ? TCP_NAGLE_CORK : 0));
	if (!autocork_holds(sk, tail) && tcp_send_head(sk))
		tcp_push_pending(sk, tcp_effective_mss(sk), nagle);
}

/* The end of a splice into the socket: what its MSG_MORE sends left queued is pushed. */
void tcp_splice_end(socket *s)
{
	sock *sk = s->sk;
	if (!skb_peek_tail(&sk->write_queue))
		return;
	lock_sock_nested(sk, 0);
	tcp_push_after_write(sk, 0);
	release_sock(sk);
}

/* A send that asked for transmit time stamps: the request goes with the buffer holding its last
 * byte (the tail, else the last one sent), keyed by that byte's sequence. */
void tcp_send_timestamp_request(sock *sk, u32 tsflags)
{
	if (!(tsflags & SOF_TIMESTAMPING_TX_RECORD_MASK))
		return;
	skbuff *skb = skb_peek_tail(&sk->write_queue);
	if (!skb)
		skb = tcp_retransmit_queue_tail(sk);
	if (!skb)
		return;
	skbuff_shared_info *sh = skb_shinfo(skb);
	__sock_tx_timestamp(tsflags, &sh->tx_flags);
	if (tsflags & SOF_TIMESTAMPING_TX_ACK)
		tcp_cb(skb)->bits |= TCP_CB_TXSTAMP_ACK_SOCKET;
	sh->tskey = tcp_cb(skb)->seq + skb->len - 1;
}

/* Whether the tail buffer may take more bytes of a send whose zero-copy record is rec (none for
 * copied data): nothing ends at it (FIN, SYN, a record end), no mark sets it apart, and user
 * pages join only a buffer holding none or those of their own record (copied bytes join any:
 * they hold no record). */
static bool tcp_buffer_may_grow(const skbuff *skb, const skb_zerocopy_record *rec)
{
	const tcp_segment_cb *cb = reinterpret_cast<const tcp_segment_cb *>(skb->cb);
	if ((cb->tcp_flags & (TCPHDR_FIN | TCPHDR_SYN)) || cb->bits)
		return false;
	const skb_zerocopy_record *held = skb_zerocopy_of(skb);
	return !rec || !held || held == rec;
}

/* The send-space test a new buffer needs: less queued than the send buffer. */
static bool tcp_send_room(const sock *sk)
{
	return sk->wmem_queued < sk->sndbuf;
}

/* An empty unsent tail (a buffer a failed send left) leaves the queue. */
static void tcp_drop_empty_tail(sock *sk)
{
	skbuff *skb = skb_peek_tail(&sk->write_queue);
	if (!skb || skb->len || tcp_cb(skb)->seq != tcp_cb(skb)->end_seq)
		return;
	skb_unlink(skb, &sk->write_queue);
	tcp_free_queued_buffer(sk, skb);
	if (tcp_send_queues_empty(sk))
		tcp_limit_state_stop(sk, TCP_LIMIT_BUSY);
}

/* The send under the socket lock: the bytes queued, or a negative error. */
int tcp_send_message_locked(sock *sk, sock_message *m, size_t len)
{
	tcp_sock *tp = tcp_sk(sk);
	long timeo = sock_sndtimeo(sk, m->flags & SOCK_MSG_DONTWAIT);
	int err = 0;
	size_t copied = 0;
	sock_send_cookie cookie;
	skb_zerocopy_notice *notice = nullptr;
	skb_zerocopy_record *zc_rec = nullptr;
	bool fresh_notice = false;
	sock_send_cookie_init(sk, &cookie);
	tcp_rate_app_limited_check(sk);
	/* A passive Fast Open child sends before its handshake ends; others wait for it. */
	if (((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) && !tcp_passive_fastopen(sk)) {
		err = wait_connected(sk, &timeo);
		if (err)
			goto out;
	}
	if (sk->err) {
		err = sock_error(sk);
		goto out;
	}
	if ((sk->shutdown & SOCK_SEND_SHUTDOWN) ||
	    (!((1u << sk->state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) &&
	     !tcp_passive_fastopen(sk))) {
		err = (1u << sk->state) & (TCPF_CLOSE) && !tp->ever_connected ? -ENOTCONN : -EPIPE;
		goto out;
	}
	/* Repair mode writes the queue it selected: the receive queue at once, the send queue as
	 * data already sent (the flush sends none of it). */
	if (tp->repair_mode && tp->repair_queue_sel != TCP_SEND_QUEUE) {
		err = tp->repair_queue_sel == TCP_RECV_QUEUE ? tcp_in_repair_queue(sk, m, len)
							     : -EINVAL;
		if (err > 0) {
			copied = size_t(err);
			err = 0;
		}
		goto out;
	}
	/* The send's control messages (time stamping, mark, priority): a bad one fails the send
	 * before anything is queued. */
	if (m->control_len) {
		err = sock_cmsg_send(sk, m, &cookie);
		if (err)
			goto out;
	}
	if (sk->sk_socket)
		__atomic_fetch_and(&sk->sk_socket->flags, ~(1ul << SOCKWAIT_ASYNC_NOSPACE),
				   __ATOMIC_RELAXED);
	/* MSG_ZEROCOPY with a record of the caller's own (an in-kernel sender): its pages are
	 * taken where the route gathers, else copied and the record told so; the caller keeps
	 * its reference. On a socket with SO_ZEROCOPY the send gets a number in the socket's
	 * notice (the tail's, when that is the latest) the same way. */
	if ((m->flags & SOCK_MSG_ZEROCOPY) && len && m->zerocopy_record) {
		if (sk->route_caps & NETIF_F_SG)
			zc_rec = m->zerocopy_record;
		else
			m->zerocopy_record->copied = 1;
	} else if ((m->flags & SOCK_MSG_ZEROCOPY) && len && sock_flag(sk, SOCK_FLAG_ZEROCOPY)) {
		skbuff *tail = skb_peek_tail(&sk->write_queue);
		notice = skb_zerocopy_notice_extend(
		    sk, u32(len), tail ? skb_zerocopy_of(tail) : nullptr, &fresh_notice);
		if (!notice) {
			err = -ENOBUFS;
			goto out;
		}
		if (sk->route_caps & NETIF_F_SG)
			zc_rec = &notice->rec;
		else
			notice->zerocopy = 0;
	}
	{
		bool splice = !zc_rec && (m->flags & SOCK_MSG_SPLICE_PAGES) && len &&
			      (sk->route_caps & NETIF_F_SG) && m->iter.kind == iter_bvec;
		u32 goal;
		(void)tcp_size_goal_mss(sk, &goal, m->flags);
		unsigned fresh = 0;
		while (copied < len) {
			if (sk->err || (sk->shutdown & SOCK_SEND_SHUTDOWN)) {
				err = -EPIPE;
				break;
			}
			/* Only a buffer of user pages alone is pure: kernel memory joining one
			 * is charged for its pages first. */
			bool fault = false, pure = false;
			skbuff *skb = skb_peek_tail(&sk->write_queue);
			int copy =
			    skb && tcp_buffer_may_grow(skb, zc_rec) ? int(goal) - int(skb->len) : 0;
			if (copy <= 0) {
			new_buffer:
				if (!tcp_send_room(sk))
					goto wait_for_space;
				/* A long send lets the ACKs that came meanwhile in. */
				if (++fresh % 16 == 0) {
					sock_drain_backlog(sk);
					(void)tcp_size_goal_mss(sk, &goal, m->flags);
					if (sk->err || (sk->shutdown & SOCK_SEND_SHUTDOWN)) {
						err = -EPIPE;
						break;
					}
				}
				skb = tcp_stream_alloc_buffer(sk, sk->allocation,
							      tcp_send_queues_empty(sk));
				if (!skb)
					goto wait_for_space;
				tcp_queue_buffer(sk, skb);
				copy = int(goal);
			}
			if (size_t(copy) > len - copied)
				copy = int(len - copied);
			if (zc_rec) {
				/* The user's pages themselves; a buffer holds one record's. A new
				 * buffer of them charges only its head to the forward allocation
				 * (the queued bytes count them all). */
				if (!skb_zerocopy_of(skb))
					skb_zerocopy_attach(skb, zc_rec);
				if (!skb->len)
					skb_shinfo(skb)->flags |= SKB_SHINFO_PURE_ZEROCOPY;
				pure = skb_zerocopy_pure(skb);
				if (!pure)
					copy = tcp_send_mem_reserve(sk, copy);
				if (!copy)
					goto wait_for_space;
				u32 before = skb->len;
				int e = skb_zerocopy_fill_from_iter(nullptr, skb, &m->iter,
								    size_t(copy));
				copy = int(skb->len - before);
				if (e == -EMSGSIZE && !copy) {
					tcp_cb(skb)->tcp_flags |= TCPHDR_PSH;
					goto new_buffer;
				}
				if (e && e != -EMSGSIZE) {
					if (!copy) {
						err = e;
						break;
					}
					fault = true;
				}
				/* The fill counted the bytes in the true size already. */
				skb->truesize -= u32(copy);
			} else if (splice) {
				if (tcp_zerocopy_convert(sk, skb))
					goto wait_for_space;
				copy = tcp_send_mem_reserve(sk, copy);
				if (!copy)
					goto wait_for_space;
				ssize_t got = skb_attach_pages_from_iter(skb, &m->iter, u32(copy));
				if (got == -EMSGSIZE) {
					tcp_cb(skb)->tcp_flags |= TCPHDR_PSH;
					goto new_buffer;
				}
				if (got < 0) {
					err = int(got);
					break;
				}
				copy = int(got);
				if (!(m->flags & SOCK_MSG_NO_SHARED_FRAGS))
					skb_shinfo(skb)->flags |= SKB_SHINFO_SHARED_FRAGS;
			} else {
				sock_page_fragment *pf = sock_page_frag(sk);
				if (!sock_page_frag_reserve(sk, pf))
					goto wait_for_space;
				skbuff_shared_info *sh = skb_shinfo(skb);
				skb_frag *last =
				    sh->nr_frags ? &sh->frags[sh->nr_frags - 1] : nullptr;
				bool joins = last && last->pg == pf->pg &&
					     last->offset + last->len == pf->offset;
				if (!joins && sh->nr_frags >= MAX_SKB_FRAGS) {
					tcp_cb(skb)->tcp_flags |= TCPHDR_PSH;
					goto new_buffer;
				}
				if (u32(copy) > pf->size - pf->offset)
					copy = int(pf->size - pf->offset);
				if (tcp_zerocopy_convert(sk, skb))
					goto wait_for_space;
				copy = tcp_send_mem_reserve(sk, copy);
				if (!copy)
					goto wait_for_space;
				u8 *to = static_cast<u8 *>(page_address(pf->pg)) + pf->offset;
				size_t got = _copy_from_iter(to, size_t(copy), &m->iter);
				if (!got) {
					err = -EFAULT;
					break;
				}
				fault = got < size_t(copy);
				copy = int(got);
				if (joins) {
					last->len += u32(copy);
				} else {
					get_page(pf->pg);
					sh->frags[sh->nr_frags++] = {pf->pg, pf->offset, u32(copy)};
				}
				pf->offset += u32(copy);
				skb->len += u32(copy);
				skb->data_len += u32(copy);
			}
			skb->truesize += u32(copy);
			sk->wmem_queued += copy;
			if (!pure)
				sk->forward_alloc -= copy;
			if (!copied)
				tcp_cb(skb)->tcp_flags &= u16(~TCPHDR_PSH);
			tcp_cb(skb)->end_seq += u32(copy);
			tcp_cb(skb)->seg_count = 0;
			tp->queued_seq += u32(copy);
			copied += size_t(copy);
			if (fault) {
				/* A bad user pointer mid-copy: what was copied stands. */
				err = -EFAULT;
				break;
			}
			if (copied == len)
				break;
			if (skb->len < goal || (m->flags & SOCK_MSG_OOB) || tp->repair_mode)
				continue;
			/* A full buffer: the whole queue goes when too much of it waits unpushed,
			 * else the send head alone. */
			if (forced_push_due(tp)) {
				tcp_cb(skb)->tcp_flags |= TCPHDR_PSH;
				tp->push_seq = tp->queued_seq;
				tcp_push_pending(sk, tcp_effective_mss(sk), TCP_NAGLE_PUSH);
			} else if (skb == tcp_send_head(sk)) {
				tcp_push_one_segment(sk, tcp_effective_mss(sk));
			}
			continue;
		wait_for_space:
			if (sk->sk_socket)
				__atomic_fetch_or(&sk->sk_socket->flags, 1ul << SOCKWAIT_NOSPACE,
						  __ATOMIC_RELAXED);
			tcp_drop_empty_tail(sk);
			if (tcp_send_head(sk))
				tcp_push_pending(sk, tcp_effective_mss(sk), TCP_NAGLE_PUSH);
			err = stream_wait_for_memory(sk, &timeo);
			if (err)
				break;
			(void)tcp_size_goal_mss(sk, &goal, m->flags);
		}
		if (err)
			tcp_drop_empty_tail(sk);
		/* A socket error stands in for the broken pipe it caused. */
		if (err == -EPIPE && sk->err)
			err = sock_error(sk);
		if (!copied && err == -EAGAIN && tcp_send_queues_empty(sk)) {
			/* Nothing queued and no room: the writer hears at once when there is. */
			sk->write_space(sk);
			tcp_limit_state_stop(sk, TCP_LIMIT_SNDBUF);
		}
	}
	if (copied) {
		tcp_send_timestamp_request(sk, cookie.tsflags);
		tcp_push_after_write(sk, m->flags);
		if (fresh_notice)
			skb_zerocopy_record_put(&notice->rec);
	} else {
		/* Nothing went: the send's number is given back. */
		skb_zerocopy_notice_abort(notice, fresh_notice);
	}
out:
	return copied ? int(copied) : err;
}

int tcp_send_message(sock *sk, sock_message *m, size_t len)
{
	if (((m->flags & SOCK_MSG_FASTOPEN) || tcp_sk(sk)->defer_connect) &&
	    !tcp_sk(sk)->repair_mode) {
		int r = fastopen_send(sk, m, len);
		if (r)
			return r;
	}
	lock_sock_nested(sk, 0);
	int r = tcp_send_message_locked(sk, m, len);
	release_sock(sk);
	if (r == -EPIPE)
		return sock_pipe_error(m->flags, r);
	return r;
}

/* recv(MSG_OOB): the urgent byte, once. */
int receive_urgent(sock *sk, sock_message *m, size_t len, unsigned flags)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sock_flag(sk, SOCK_FLAG_URGINLINE) || !tp->urgent_data ||
	    (tp->urgent_data & TCP_URG_READ))
		return -EINVAL;
	if (!(tp->urgent_data & TCP_URG_VALID))
		return sk->state == TCP_CLOSE || (sk->shutdown & SOCK_RCV_SHUTDOWN) ? 0 : -EAGAIN;
	if (!len) {
		m->flags |= SOCK_MSG_TRUNC;
		return 0;
	}
	u8 byte = u8(tp->urgent_data);
	if (_copy_to_iter(&byte, 1, &m->iter) != 1)
		return -EFAULT;
	if (!(flags & SOCK_MSG_PEEK))
		tp->urgent_data = TCP_URG_READ;
	return 1;
}

namespace
{

/* Repair mode's view of the send side: the bytes still to be delivered (from SND.UNA on, the
 * retransmit queue first, then the unsent ones), copied and left queued; the count or
 * -EFAULT. */
int read_send_queue(sock *sk, sock_message *m, size_t len)
{
	tcp_sock *tp = tcp_sk(sk);
	size_t copied = 0;
	auto take = [&](skbuff *skb) {
		tcp_segment_cb *cb = tcp_cb(skb);
		u32 off = seq_before(cb->seq, tp->snd_una) ? tp->snd_una - cb->seq : 0;
		if (off >= skb->len)
			return 0;
		u32 n = skb->len - off;
		if (n > len - copied)
			n = u32(len - copied);
		if (skb_copy_datagram_iter(skb, int(off), &m->iter, int(n)))
			return -EFAULT;
		copied += n;
		return 0;
	};
	for (skbuff *skb = tcp_retransmit_queue_head(sk); skb && copied < len;
	     skb = tcp_retransmit_queue_next(skb))
		if (take(skb))
			return copied ? int(copied) : -EFAULT;
	for (skbuff *skb = tcp_send_head(sk); skb && copied < len;
	     skb = skb_peek_next(skb, &sk->write_queue))
		if (take(skb))
			return copied ? int(copied) : -EFAULT;
	return int(copied);
}

} // namespace

int tcp_receive_message(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len)
{
	/* Transmit time stamps and zero-copy notices wait on the error queue. */
	if (flags & SOCK_MSG_ERRQUEUE)
		return inet_sock_recv_error(sk, m, int(len), addr_len);
	tcp_sock *tp = tcp_sk(sk);
	if (flags & SOCK_MSG_OOB) {
		lock_sock_nested(sk, 0);
		int err = receive_urgent(sk, m, len, flags);
		release_sock(sk);
		return err;
	}
	lock_sock_nested(sk, 0);
	int err = 0;
	int copied = 0;
	bool peek = flags & SOCK_MSG_PEEK;
	u32 peek_seq = tp->read_seq;
	u32 *seq = peek ? &peek_seq : &tp->read_seq;
	long timeo = sock_rcvtimeo(sk, flags & SOCK_MSG_DONTWAIT);
	int target = sock_rcvlowat(sk, flags & SOCK_MSG_WAITALL, int(len));
	s64 rx_stamp = 0;
	if (sk->state == TCP_LISTEN) {
		err = -ENOTCONN;
		goto out;
	}
	if (tp->repair_mode) {
		/* Only looked at, never consumed: the state is being saved. */
		if (!peek)
			err = -EPERM;
		else if (tp->repair_queue_sel == TCP_SEND_QUEUE)
			err = read_send_queue(sk, m, len);
		else if (tp->repair_queue_sel != TCP_RECV_QUEUE)
			err = -EINVAL;
		if (err || tp->repair_queue_sel == TCP_SEND_QUEUE)
			goto out;
	}
	while (size_t(copied) < len) {
		skbuff *skb = skb_peek(&sk->receive_queue);
		while (skb) {
			tcp_segment_cb *cb = tcp_cb(skb);
			if (WARN(seq_before(*seq, cb->seq),
				 "TCP recvmsg seq # bug: copied %X, seq %X, rcvnxt %X, fl %X\n",
				 *seq, cb->seq, tp->rcv_nxt, flags))
				break;
			u32 off = *seq - cb->seq;
			if (cb->tcp_flags & TCPHDR_SYN) {
				/* Input strips the SYN from what it queues: its byte is no data. */
				printk_once(KERN_ERR "TCP: %s: found a SYN, please report !\n",
					    __func__);
				off--;
			}
			if (off >= skb->len) {
				/* Only a peek walks over buffers already read; the stream's end
				 * (a FIN) leaves none behind. */
				skbuff *next = skb_peek_next(skb, &sk->receive_queue);
				if (!peek) {
					WARN(!(cb->tcp_flags & TCPHDR_FIN),
					     "TCP recvmsg seq # bug 2: copied %X, seq %X, rcvnxt "
					     "%X, fl "
					     "%X\n",
					     *seq, cb->seq, tp->rcv_nxt, flags);
					skb_unlink(skb, &sk->receive_queue);
					skb_free_now(skb);
				}
				skb = next;
				continue;
			}
			u32 n = skb->len - off;
			if (n > len - size_t(copied))
				n = u32(len - size_t(copied));
			if (tp->urgent_data && !seq_before(tp->urgent_seq, *seq)) {
				u32 to_mark = tp->urgent_seq - *seq;
				if (!to_mark) {
					/* Reads stop at the mark; the urgent byte is not in the
					 * stream. */
					if (copied)
						goto done;
					if (!sock_flag(sk, SOCK_FLAG_URGINLINE) &&
					    (tp->urgent_data & (TCP_URG_VALID | TCP_URG_READ))) {
						/* The skipped byte may end its buffer. */
						++*seq;
						if (!peek && off + 1 == skb->len) {
							skb_unlink(skb, &sk->receive_queue);
							skb_free_now(skb);
							skb = skb_peek(&sk->receive_queue);
						}
						continue;
					}
				} else if (n > to_mark) {
					n = to_mark;
				}
			}
			if (skb_copy_datagram_iter(skb, int(off), &m->iter, int(n))) {
				if (!copied)
					err = -EFAULT;
				goto done;
			}
			/* The stamp of the last buffer read goes out with the data. */
			if (tcp_cb(skb)->bits & TCP_CB_HAS_RX_TIMESTAMP)
				rx_stamp = skb->tstamp;
			*seq += n;
			copied += int(n);
			if (!peek && off + n == skb->len) {
				skb_unlink(skb, &sk->receive_queue);
				skb_free_now(skb);
			}
			if (size_t(copied) >= len)
				break;
			skb = skb_peek(&sk->receive_queue);
			if (peek)
				while (skb && *seq - tcp_cb(skb)->seq >= skb->len)
					skb = skb_peek_next(skb, &sk->receive_queue);
		}
		if (copied >= target)
			break;
		/* At the urgent mark with data read: the read ends there. */
		if (copied && tp->urgent_data && *seq == tp->urgent_seq)
			break;
		if (sk->err) {
			if (!copied)
				err = sock_error(sk);
			break;
		}
		if (sk->shutdown & SOCK_RCV_SHUTDOWN)
			break;
		if (sk->state == TCP_CLOSE) {
			if (!copied && !tp->ever_connected)
				err = -ENOTCONN;
			break;
		}
		if (peek && copied)
			break;
		u32 have = tp->rcv_nxt - *seq;
		tcp_ack_after_read(sk, copied);
		err = tcp_wait(sk, &timeo, [sk, tp, seq, have, copied, target] {
			u32 now = tp->rcv_nxt - *seq;
			return (now != have && int(now) + copied >= target) || sk->err ||
			       (sk->shutdown & SOCK_RCV_SHUTDOWN) || sk->state == TCP_CLOSE;
		});
		if (err) {
			if (copied)
				err = 0;
			break;
		}
	}
done:
	if (tp->urgent_data && seq_after(tp->read_seq, tp->urgent_seq))
		tp->urgent_data = 0;
	if (!peek) {
		tcp_ack_after_read(sk, copied);
		if (copied > 0)
			tcp_in_rcv_space_adjust(sk);
	}
	if (rx_stamp && m->control)
		sock_put_receive_stamp(m, sk, rx_stamp);
	if (tp->inq_cmsg && m->control && (copied || !err)) {
		/* TCP_INQ: what is left to read (1 at the end of the stream with nothing left). */
		int inq = int(tcp_read_hint(sk));
		(void)put_cmsg(m, SOL_TCP, TCP_CM_INQ, sizeof(inq), &inq);
	}
out:
	release_sock(sk);
	return copied ? copied : err;
}

/* The stream connect, under the socket lock (the wait for the handshake releases it). */
int inet_stream_connect_locked(socket *s, const void *addr, int len, unsigned flags)
{
	sock *sk = s->sk;
	if (len < int(sizeof(u16)))
		return -EINVAL;
	if (static_cast<const sockaddr_inet *>(addr)->family == SOCK_FAMILY_UNSPEC) {
		int err = sk->prot->disconnect(sk, int(flags));
		s->state = err ? SOCK_STATE_DISCONNECTING : SOCK_STATE_UNCONNECTED;
		return err;
	}
	int err = 0;
	long timeo = sock_sndtimeo(sk, flags & SOCK_CONNECT_NONBLOCK);
	switch (s->state) {
	case SOCK_STATE_CONNECTED:
		err = -EISCONN;
		goto out;
	case SOCK_STATE_CONNECTING:
		if (sk->state == TCP_CLOSE && sk->err) {
			err = sock_error(sk);
			s->state = SOCK_STATE_UNCONNECTED;
			goto out;
		}
		if ((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
			err = -EALREADY;
			goto out;
		}
		if (sk->state != TCP_CLOSE) {
			s->state = SOCK_STATE_CONNECTED;
			err = -EISCONN;
			goto out;
		}
		[[fallthrough]];
	case SOCK_STATE_UNCONNECTED:
		if (sk->state != TCP_CLOSE) {
			err = -EISCONN;
			goto out;
		}
		err = sk->prot->connect(sk, addr, len);
		if (err < 0)
			goto out;
		s->state = SOCK_STATE_CONNECTING;
		if (tcp_sk(sk)->defer_connect)
			goto out; /* the SYN goes with the first data */
		break;
	default:
		err = -EINVAL;
		goto out;
	}
	if ((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		if (!timeo) {
			err = -EINPROGRESS;
			goto out;
		}
		err = wait_connected(sk, &timeo);
		if (err) {
			if (err == -EAGAIN)
				err = -EINPROGRESS;
			goto out;
		}
	}
	if (sk->state == TCP_CLOSE) {
		err = sock_error(sk);
		if (!err)
			err = -ECONNREFUSED;
		s->state = SOCK_STATE_UNCONNECTED;
		goto out;
	}
	s->state = SOCK_STATE_CONNECTED;
	err = 0;
out:
	return err;
}

int inet_stream_sock_connect(socket *s, const void *addr, int len, unsigned flags)
{
	lock_sock_nested(s->sk, 0);
	int err = inet_stream_connect_locked(s, addr, len, flags);
	release_sock(s->sk);
	return err;
}

/* The listen of a stream sock, under its lock. */
int inet_listen_start(sock *sk, int backlog)
{
	int err = -EINVAL;
	if (!((1u << sk->state) & (TCPF_CLOSE | TCPF_LISTEN)))
		goto out;
	/* A socket that was ever connected does not listen. */
	if (tcp_sk(sk)->ever_connected)
		goto out;
	if (backlog > SOMAXCONN)
		backlog = SOMAXCONN;
	sk->max_ack_backlog = backlog < 0 ? 0 : backlog;
	if (sk->state != TCP_LISTEN) {
		tfo_reset_list_free(sk);
		tcp_change_state(sk, TCP_LISTEN);
		err = inet_csk_get_port(sk, sk->num);
		if (err) {
			tcp_change_state(sk, TCP_CLOSE);
			err = -EADDRINUSE;
			goto out;
		}
		inet_sk(sk)->sport = cpu_to_be16(sk->num);
		sock_dst_reset(sk);
		err = inet_hash_socket(sk);
		if (err) {
			tcp_change_state(sk, TCP_CLOSE);
			goto out;
		}
	}
	err = 0;
out:
	return err;
}

int inet_sock_listen(socket *s, int backlog)
{
	sock *sk = s->sk;
	lock_sock_nested(sk, 0);
	int err = -EINVAL;
	if (s->state == SOCK_STATE_UNCONNECTED && s->type == SOCK_TYPE_STREAM)
		err = inet_listen_start(sk, backlog);
	release_sock(sk);
	return err;
}

/* An accepted sock joins its new socket, connected. */
void inet_graft_accepted(sock *child, socket *newsock)
{
	lock_sock_nested(child, 0);
	WARN_ON_ONCE(!((1u << child->state) &
		       (TCPF_ESTABLISHED | TCPF_SYN_RECV | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2 |
			TCPF_CLOSE | TCPF_CLOSE_WAIT | TCPF_CLOSING)));
	sock_graft(child, newsock);
	newsock->state = SOCK_STATE_CONNECTED;
	release_sock(child);
}

extern "C" sock *inet_conn_accept(sock *sk, sock_accept_args *args)
{
	inet_connection_sock *lc = inet_conn_sk(sk);
	lock_sock_nested(sk, 0);
	int err = 0;
	long timeo = sock_rcvtimeo(sk, args->flags & SOCK_CONNECT_NONBLOCK);
	sock *child = nullptr;
	request_sock *req = nullptr;
	bool release = false;
	if (sk->state != TCP_LISTEN) {
		err = -EINVAL;
		goto out;
	}
	err = tcp_wait(
	    sk, &timeo, [sk, lc] { return lc->accept_head || sk->state != TCP_LISTEN; }, true);
	if (err)
		goto out;
	if (sk->state != TCP_LISTEN) {
		err = -EINVAL;
		goto out;
	}
	req = inet_accept_queue_take(sk);
	if (!req) {
		err = -EAGAIN;
		goto out;
	}
	child = inet_accept_child_take(req, &release);
out:
	release_sock(sk);
	/* The request that carried the child goes after the lock. */
	if (req && release)
		inet_request_put(req);
	args->err = err;
	return child;
}

int inet_sock_accept(socket *s, socket *newsock, sock_accept_args *args)
{
	sock *child = inet_conn_accept(s->sk, args);
	if (!child)
		return args->err;
	inet_graft_accepted(child, newsock);
	/* The accepted socket can send zero-copy as its listener could. */
	newsock->flags |= s->flags & (1ul << SOCKET_SUPPORT_ZC);
	return 0;
}

int inet_stream_shutdown(socket *s, int how)
{
	sock *sk = s->sk;
	if (how < SOCK_SHUT_RECV || how > SOCK_SHUT_BOTH)
		return -EINVAL;
	how++;
	lock_sock_nested(sk, 0);
	int err = 0;
	if ((1u << sk->state) &
	    (TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_ESTABLISHED | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2 |
	     TCPF_CLOSING | TCPF_CLOSE_WAIT | TCPF_LAST_ACK | TCPF_TIME_WAIT))
		s->state = SOCK_STATE_CONNECTED;
	else if (s->state == SOCK_STATE_UNCONNECTED)
		err = -ENOTCONN;
	if (!err || sk->state == TCP_LISTEN) {
		sk->shutdown |= u8(how);
		if (sk->state == TCP_LISTEN) {
			if (how & SOCK_RCV_SHUTDOWN) {
				tcp_change_state(sk, TCP_CLOSE);
				inet_listen_stop(sk);
			}
			err = 0;
		} else if (sk->state == TCP_SYN_SENT) {
			(void)tcp_disconnect_socket(sk, 0);
		} else {
			tcp_shutdown_socket(sk, how);
		}
	}
	sk->state_change(sk);
	release_sock(sk);
	return err;
}

/* Whether few enough queued bytes wait unsent: (unsent << wake) under the low-water mark
 * (TCP_NOTSENT_LOWAT, else "tcp_notsent_lowat"). */
bool tcp_send_space_free(const sock *sk, int wake)
{
	const tcp_sock *tp = tcp_sk(sk);
	u32 lowat =
	    tp->unsent_lowat ? tp->unsent_lowat : u32(tcp_net(sock_net(sk))->tcp_notsent_lowat);
	return u64(tp->queued_seq - tp->snd_nxt) << wake < lowat;
}

/* Room to write: free send space of at least half what is queued, and few bytes unsent. */
bool tcp_stream_writable(const sock *sk)
{
	return sk->wmem_queued < sk->sndbuf &&
	       sk->sndbuf - sk->wmem_queued >= sk->wmem_queued / 2 && tcp_send_space_free(sk, 1);
}

/* SO_RCVLOWAT: at most half the (fixed, else the largest) receive buffer; the buffer and the
 * window clamp grow to take a window of that many bytes. */
int tcp_set_read_lowat(sock *sk, int val)
{
	tcp_sock *tp = tcp_sk(sk);
	int cap = (sk->userlocks & SOCK_RCVBUF_LOCK) ? sk->rcvbuf >> 1
						     : tcp_net(sock_net(sk))->tcp_rmem[2] >> 1;
	val = val < cap ? val : cap;
	sk->rcvlowat = val ? val : 1;
	if (int(tp->rcv_nxt - tp->read_seq) >= sk->rcvlowat)
		sk->data_ready(sk);
	if (sk->userlocks & SOCK_RCVBUF_LOCK)
		return 0;
	u64 space =
	    u64(u32(val)) * 256 / (tp->window_scaling_ratio ? tp->window_scaling_ratio : 128);
	if (space > u64(sk->rcvbuf))
		sk->rcvbuf = int(space > 0x7fffffff ? 0x7fffffff : space);
	if (tp->rcv_window_clamp && tp->rcv_window_clamp < u32(val))
		tp->rcv_window_clamp = u32(val);
	return 0;
}

u32 tcp_poll_mask(file *f, socket *s, poll_registration *reg)
{
	sock *sk = s->sk;
	tcp_sock *tp = tcp_sk(sk);
	poll_wait(f, &s->wq.wait, reg);
	if (sk->state == TCP_LISTEN)
		return tp->accept_head ? POLL_READABLE : 0;
	u32 mask = 0;
	if (sk->shutdown == SOCK_SHUTDOWN_MASK || sk->state == TCP_CLOSE)
		mask |= POLL_EVENT_HUP;
	if (sk->shutdown & SOCK_RCV_SHUTDOWN)
		mask |= POLL_READABLE | POLL_EVENT_RDHUP;
	/* A Fast Open child may be read before its handshake ends. */
	if (!((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) || tcp_passive_fastopen(sk)) {
		/* Readable at the low-water mark (one more at an urgent byte kept out of the
		 * stream), or with anything unread when memory or the window runs short. */
		int target = sock_rcvlowat(sk, false, 0x7fffffff);
		bool at_mark = tp->urgent_data && tp->urgent_seq == tp->read_seq &&
			       !sock_flag(sk, SOCK_FLAG_URGINLINE);
		int unread = int(tp->rcv_nxt - tp->read_seq);
		if (unread >= target + (at_mark ? 1 : 0) ||
		    (unread > 0 &&
		     (load_once(tcp_memory_pressure) ||
		      atomic_read(&sk->rmem_alloc) > (sk->rcvbuf >> 3) * 7 ||
		      tcp_in_receive_window(tp) <= (tp->recv_mss_est ? tp->recv_mss_est : 88))))
			mask |= POLL_READABLE;
		if (!(sk->shutdown & SOCK_SEND_SHUTDOWN)) {
			if (tcp_stream_writable(sk)) {
				mask |= POLL_WRITABLE;
			} else {
				__atomic_fetch_or(&s->flags, 1ul << SOCKWAIT_NOSPACE,
						  __ATOMIC_RELAXED);
				/* Room may have come meanwhile: the flag is set before the test. */
				if (tcp_stream_writable(sk))
					mask |= POLL_WRITABLE;
			}
		} else {
			mask |= POLL_WRITABLE;
		}
	}
	/* A deferred connect waits for data to send. */
	if (sk->state == TCP_SYN_SENT && tp->defer_connect)
		mask |= POLL_WRITABLE;
	if ((tp->urgent_data & TCP_URG_VALID) && !(tp->urgent_data & TCP_URG_READ))
		mask |= POLL_EVENT_PRI;
	if (sk->err || !skb_queue_empty(&sk->error_queue))
		mask |= POLL_EVENT_ERR;
	return mask;
}

int tcp_v4_bind(sock *sk, const void *addr, int len)
{
	return inet_sock_bind_address(sk, addr, len);
}

int tcp4_init_socket(sock *sk)
{
	tcp_socket_init(sk);
	return 0;
}

int tcp4_sock_stream_setsockopt(socket *s, int level, int optname, sockopt_pointer optval,
				unsigned optlen)
{
	return s->sk->prot->setsockopt(s->sk, level, optname, optval, optlen);
}

int tcp4_sock_stream_getsockopt(socket *s, int level, int optname, char *optval, int *optlen)
{
	return s->sk->prot->getsockopt(s->sk, level, optname, optval, optlen);
}

int tcp4_stream_sendmsg(socket *s, sock_message *m, size_t len)
{
	return s->sk->prot->sendmsg(s->sk, m, len);
}

int tcp4_stream_recvmsg(socket *s, sock_message *m, size_t len, unsigned flags)
{
	int addr_len = 0;
	int err = s->sk->prot->recvmsg(s->sk, m, len, flags, &addr_len);
	if (err >= 0)
		m->name_len = addr_len;
	return err;
}

int tcp4_getname(socket *s, sock_address *addr, int peer)
{
	sock *sk = s->sk;
	if (peer == 1 && ((1u << sk->state) & (TCPF_CLOSE | TCPF_SYN_SENT | TCPF_LISTEN)))
		return -ENOTCONN;
	auto *sin = reinterpret_cast<sockaddr_inet *>(addr);
	*sin = {};
	sin->family = SOCK_FAMILY_INET;
	if (peer) {
		sin->port = sk->dport;
		sin->addr = sk->daddr;
	} else {
		sin->port = inet_sk(sk)->sport;
		sin->addr = sk->rcv_saddr != be32{} ? sk->rcv_saddr : inet_sk(sk)->saddr;
	}
	return int(sizeof(*sin));
}

int tcp4_bind(socket *s, sock_address *addr, int len)
{
	return tcp_v4_bind(s->sk, addr, len);
}

int tcp4_ioctl(socket *s, unsigned cmd, unsigned long arg)
{
	return sock_protocol_ioctl(s->sk, cmd, arg);
}

int tcp_netstat_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	tcp_net_state *ts = tcp_net(net);
	static const char *const names[TCPEXT_COUNT] = {"TCPAbortOnClose",
							"TCPAbortOnData",
							"TCPAbortOnTimeout",
							"EmbryonicRsts",
							"ListenDrops",
							"ListenOverflows",
							"TW",
							"TWRecycled",
							"TCPTimeouts",
							"DelayedACKs",
							"DelayedACKLost",
							"TCPHPHits",
							"TCPHPAcks",
							"TCPOFOQueue",
							"TCPOFODrop",
							"TCPOFOMerge",
							"OfoPruned",
							"PruneCalled",
							"TCPRcvQDrop",
							"TCPZeroWindowDrop",
							"BeyondWindow",
							"TCPDSACKOldSent",
							"TCPDSACKOfoSent",
							"TCPAckCompressed",
							"OutOfWindowIcmps",
							"LockDroppedIcmps",
							"TCPMinTTLDrop",
							"TCPReqQFullDrop",
							"TCPSACKDiscard",
							"TCPDSACKRecv",
							"TCPDSACKOfoRecv",
							"TCPDSACKIgnoredDubious",
							"TCPSACKReorder",
							"TCPTSReorder",
							"TCPSackRecovery",
							"TCPHystartTrainDetect",
							"TCPHystartTrainCwnd",
							"TCPHystartDelayDetect",
							"TCPHystartDelayCwnd",
							"TCPRenoRecovery",
							"TCPFullUndo",
							"TCPPartialUndo",
							"TCPDSACKUndo",
							"TCPLossUndo",
							"TCPSpuriousRTOs",
							"TCPLostRetransmit",
							"TCPSACKReneging",
							"TCPDSACKRecvSegs",
							"TCPDSACKIgnoredOld",
							"TCPDSACKIgnoredNoUndo",
							"TCPRenoReorder",
							"TCPChallengeACK",
							"TCPSYNChallenge",
							"TCPACKSkippedChallenge",
							"TCPACKSkippedSeq",
							"TCPACKSkippedPAWS",
							"PAWSEstab",
							"PAWSOldAck",
							"TCPLossProbes",
							"TCPLossProbeRecovery",
							"TCPFastOpenActive",
							"TCPFastOpenActiveFail",
							"TCPFastOpenPassive",
							"TCPFastOpenPassiveFail",
							"TCPFastOpenListenOverflow",
							"TCPFastOpenCookieReqd",
							"TCPFastOpenBlackhole",
							"TCPFastOpenPassiveAltKey",
							"TCPDeferAcceptDrop",
							"TCPMigrateReqSuccess",
							"TCPMigrateReqFailure",
							"TWKilled",
							"PAWSTimewait",
							"TCPTimeWaitOverflow",
							"TCPACKSkippedTimeWait",
							"TCPACKSkippedFinWait2",
							"TCPAutoCorking",
							"TCPMTUPFail",
							"TCPMTUPSuccess",
							"TCPAbortOnMemory",
							"TCPAbortOnLinger",
							"TCPSackShifted",
							"TCPSackMerged",
							"TCPSackShiftFallback",
							"TCPACKSkippedSynRecv",
							"TSEcrRejected",
							"TCPWinProbe",
							"TCPKeepAlive",
							"TcpTimeoutRehash",
							"TCPRcvCollapsed",
							"RcvPruned",
							"TCPRcvCoalesce",
							"TCPMemoryPressures",
							"TCPMemoryPressuresChrono",
							"TCPFastRetrans",
							"TCPSlowStartRetrans",
							"TCPSynRetrans",
							"TCPRetransFail",
							"TCPWqueueTooBig",
							"TCPWantZeroWindowAdv",
							"TCPToZeroWindowAdv",
							"TCPFromZeroWindowAdv",
							"TCPBacklogCoalesce",
							"TCPSpuriousRtxHostQueues"};
	ipv4_netstat_show(seq, net, names, ts->ext, TCPEXT_COUNT);
	return 0;
}

/* Settings of features this system does not build: kept at their defaults, shown and set. */
struct unbuilt_setting {
	const char *name;
	int value;
};
constexpr unbuilt_setting tcp_unbuilt_settings[] = {
    {"tcp_adv_win_scale", 1},      {"tcp_comp_sack_slack_ns", 10000},
    {"tcp_plb_enabled", 0},        {"tcp_plb_idle_rehash_rounds", 3},
    {"tcp_plb_rehash_rounds", 12}, {"tcp_plb_suspend_rto_sec", 60},
    {"tcp_plb_cong_thresh", 128},
};
constexpr int TCP_UNBUILT_SYSCTLS = int(ARRAY_SIZE(tcp_unbuilt_settings));
static_assert(TCP_UNBUILT_SYSCTLS <= 40);
/* The last row, "tcp_mem", only in the initial namespace (the limits are global). */
constexpr int TCP_INT_SYSCTLS = 71, TCP_SYSCTLS = TCP_INT_SYSCTLS + 4 + 4 + TCP_UNBUILT_SYSCTLS + 1;
/* "tcp_child_ehash_entries": 0 to 2^24 chains. */
unsigned child_ehash_min = 0, child_ehash_max = 16777216;

/* The congestion-control settings: the namespace's default, all names, the allowed names. */
int ca_setting(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos,
	       int which)
{
	auto *ts = static_cast<tcp_net_state *>(e->data);
	char text[128] = {};
	if (!write) {
		if (which == 0)
			ca_default_get(ts->net, text);
		else
			(void)(which == 2 ? ca_list_allowed(text, sizeof(text))
					  : ca_list_available(text, sizeof(text)));
	}
	sysctl_table_entry t = *e;
	t.data = text;
	t.maxlen = which == 0 ? int(TCP_CA_NAME_MAX) : int(sizeof(text));
	int err = proc_dostring(&t, write, buf, lenp, ppos);
	if (write && !err)
		err = which == 0 ? ca_default_set(ts->net, text) : ca_allowed_set(text);
	return err;
}
int ca_default_setting(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return ca_setting(e, write, buf, lenp, ppos, 0);
}
int ca_available_setting(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return write ? -EPERM : ca_setting(e, write, buf, lenp, ppos, 1);
}
int ca_allowed_setting(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return ca_setting(e, write, buf, lenp, ppos, 2);
}

/* One key of "tcp_fastopen_key": exactly four hexadecimal words, each stored little-endian. */
bool parse_fastopen_key(char *text, u8 *key)
{
	char *fields[5];
	int n = 0;
	for (char *f; n < 5 && (f = KLIBC(strsep)(&text, "-"));)
		fields[n++] = f;
	if (n != 4)
		return false;
	for (int i = 0; i < 4; i++) {
		u32 w;
		if (!*fields[i] || kstrtou32(fields[i], 16, &w))
			return false;
		for (int b = 0; b < 4; b++)
			key[4 * i + b] = u8(w >> (8 * b));
	}
	return true;
}

/* "tcp_fastopen_key" (root only): the namespace's keys as text, a backup after ",". */
int fastopen_key_setting(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	auto *ts = static_cast<tcp_net_state *>(e->data);
	char text[76] = {};
	u8 keys[32] = {};
	if (!write) {
		int n = tfo_keys_get(ts->net, nullptr, keys);
		size_t at = 0;
		for (int k = 0; k < (n ? n : 1); k++) {
			u32 w[4];
			for (int i = 0; i < 4; i++) {
				const u8 *p = keys + 16 * k + 4 * i;
				w[i] =
				    u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
			}
			at +=
			    size_t(scnprintf(text + at, sizeof(text) - at, "%s%08x-%08x-%08x-%08x",
					     k ? "," : "", w[0], w[1], w[2], w[3]));
		}
	}
	sysctl_table_entry t = *e;
	t.data = text;
	t.maxlen = 75;
	int err = proc_dostring(&t, write, buf, lenp, ppos);
	if (write && !err) {
		char *rest = text;
		char *first = KLIBC(strsep)(&rest, ",");
		if (char *nl = KLIBC(strchr)(rest ? rest : first, '\n'))
			*nl = 0;
		if (!parse_fastopen_key(first, keys) ||
		    (rest && !parse_fastopen_key(rest, keys + 16)))
			err = -EINVAL;
		else
			err = tfo_key_install(ts->net, nullptr, keys, rest ? keys + 16 : nullptr);
	}
	tfo_wipe(text, sizeof(text));
	tfo_wipe(keys, sizeof(keys));
	return err;
}

/* "tcp_available_ulp": the registered upper-layer protocols, read-only. */
int ulp_available_setting(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			  s64 *ppos)
{
	if (write)
		return -EPERM;
	char text[128];
	ulp_list_available(text, sizeof(text));
	sysctl_table_entry t = *e;
	t.data = text;
	t.maxlen = int(sizeof(text));
	return proc_dostring(&t, write, buf, lenp, ppos);
}

/* The connection tables of a new namespace: the global ones for the initial namespace and
 * when the creating namespace's "tcp_child_ehash_entries" is 0 (or its chains cannot be had),
 * else private connection chains. Then the limits that follow the chains it uses. */
void table_limits(net_namespace *net, tcp_net_state *ts)
{
	inet_hash_tables *global = inet_global_tables();
	ts->tw_control.tables = global;
	if (net != &init_net) {
		nsproxy *ns = get_current()->nsproxy;
		net_namespace *creator = ns ? ns->net_ns : nullptr;
		tcp_net_state *cs = creator && creator != net ? tcp_net(creator) : nullptr;
		unsigned n = cs ? load_once(cs->tcp_child_ehash_entries) : 0;
		if (inet_hash_tables *t = n ? inet_tables_create_per_namespace(global, n) : nullptr)
			ts->tw_control.tables = t;
	}
	int chains = int(inet_namespace_chains(net));
	ts->tcp_max_tw_buckets = int(chains / 2);
	ts->tcp_max_orphans = int(inet_established_chains() / 2);
	ts->tcp_max_syn_backlog = chains / 128 > 128 ? chains / 128 : 128;
	bool shared = net != &init_net && !inet_tables_are_private(ts->tw_control.tables);
	ts->tcp_ehash_entries = shared ? -chains : chains;
}

int tcp_namespace_init(net_namespace *net)
{
	tcp_net_state *ts = tcp_net(net);
	ts->tcp_tw_reuse = 2;
	ts->tcp_tw_reuse_delay = 1000;
	ts->tcp_timestamps = 1;
	ts->tcp_window_scaling = 1;
	ts->tcp_sack = 1;
	ts->tcp_syn_retries = 6;
	ts->tcp_synack_retries = 5;
	ts->tcp_retries2 = 15;
	ts->tcp_fin_timeout = 60;
	ts->tcp_keepalive_time = 7200;
	ts->tcp_keepalive_intvl = 75;
	ts->tcp_keepalive_probes = 9;
	ts->tcp_rfc1337 = 0;
	ts->tcp_early_demux = 1;
	ts->tcp_moderate_rcvbuf = 1;
	ts->tcp_rcvbuf_low_rtt = 1000;
	ts->tcp_dsack = 1;
	ts->tcp_pingpong_thresh = 1;
	ts->tcp_comp_sack_nr = 44;
	ts->tcp_comp_sack_delay_ns = 1000000;
	ts->tcp_comp_sack_rtt_percent = 33;
	ts->tcp_backlog_ack_defer = 1;
	ts->tcp_max_reordering = 300;
	ts->tcp_reordering = 3;
	ts->tcp_frto = 2;
	ts->tcp_recovery = 1;
	ts->tcp_early_retrans = 3;
	ts->tcp_retrans_collapse = 1;
	ts->tcp_no_metrics_save = 0;
	ts->tcp_no_ssthresh_metrics_save = 1;
	ts->tcp_fastopen = TFO_CLIENT_ENABLE;
	ts->tcp_fastopen_blackhole_timeout = 0;
	ts->tcp_thin_linear_timeouts = 0;
	ts->tcp_notsent_lowat = -1;
	ts->tcp_syn_linear_timeouts = 4;
	ts->tcp_rto_min_us = 200000;
	ts->tcp_rto_max_ms = 120000;
	for (int i = 0; i < TCP_UNBUILT_SYSCTLS; i++)
		ts->tcp_unbuilt[i] = tcp_unbuilt_settings[i].value;
	table_limits(net, ts);
	atomic_set(&ts->tw_control.count, 1);
	ts->tcp_min_rtt_wlen = 300;
	ts->tcp_ecn = 2;
	ts->tcp_ecn_option = 2;
	ts->tcp_ecn_option_beacon = 3;
	ts->tcp_app_win = 31;
	ts->tcp_shrink_window = 0;
	ts->tcp_limit_output_bytes = 4194304;
	ts->tcp_autocorking = 1;
	ts->tcp_slow_start_after_idle = 1;
	ts->tcp_mtu_probing = 0;
	ts->tcp_base_mss = 1024;
	ts->tcp_mtu_probe_floor = 48;
	ts->tcp_min_snd_mss = 48;
	ts->tcp_probe_threshold = 8;
	ts->tcp_tso_win_divisor = 3;
	ts->tcp_tso_rtt_log = 9;
	ts->tcp_min_tso_segs = 2;
	ts->tcp_probe_interval = 600;
	ts->tcp_retries1 = 3;
	ts->tcp_pacing_ss_ratio = 200;
	ts->tcp_pacing_ca_ratio = 120;
	ts->tcp_ecn_fallback = 1;
	ts->tcp_invalid_ratelimit = HZ / 2;
	ts->tcp_challenge_ack_limit = 0x7fffffff;
	ts->tcp_stdurg = 0;
	ts->net = net;
	{
		const tcp_congestion_algorithm *d =
		    net == &init_net ? nullptr : tcp_net(&init_net)->ca_default;
		ts->ca_default = d ? d : ca_initial_default();
	}
	memcpy(ts->tcp_wmem, tcp_wmem_defaults, sizeof(ts->tcp_wmem));
	memcpy(ts->tcp_rmem, tcp_rmem_defaults, sizeof(ts->tcp_rmem));
	if (net->sysctls_ready) {
		auto *t = static_cast<sysctl_table_entry *>(
		    kzalloc(sizeof(sysctl_table_entry) * TCP_SYSCTLS, GFP_KERNEL));
		if (!t)
			return -ENOMEM;
		struct {
			const char *name;
			int *data;
			int count;
		} rows[TCP_INT_SYSCTLS] = {
		    {"tcp_tw_reuse", &ts->tcp_tw_reuse, 1},
		    {"tcp_sack", &ts->tcp_sack, 1},
		    {"tcp_dsack", &ts->tcp_dsack, 1},
		    {"tcp_comp_sack_nr", &ts->tcp_comp_sack_nr, 1},
		    {"tcp_timestamps", &ts->tcp_timestamps, 1},
		    {"tcp_window_scaling", &ts->tcp_window_scaling, 1},
		    {"tcp_syn_retries", &ts->tcp_syn_retries, 1},
		    {"tcp_synack_retries", &ts->tcp_synack_retries, 1},
		    {"tcp_retries2", &ts->tcp_retries2, 1},
		    {"tcp_fin_timeout", &ts->tcp_fin_timeout, 1},
		    {"tcp_wmem", ts->tcp_wmem, 3},
		    {"tcp_rmem", ts->tcp_rmem, 3},
		    {"tcp_max_reordering", &ts->tcp_max_reordering, 1},
		    {"tcp_reordering", &ts->tcp_reordering, 1},
		    {"tcp_frto", &ts->tcp_frto, 1},
		    {"tcp_recovery", &ts->tcp_recovery, 1},
		    {"tcp_early_retrans", &ts->tcp_early_retrans, 1},
		    {"tcp_retrans_collapse", &ts->tcp_retrans_collapse, 1},
		    {"tcp_min_rtt_wlen", &ts->tcp_min_rtt_wlen, 1},
		    {"tcp_no_metrics_save", &ts->tcp_no_metrics_save, 1},
		    {"tcp_no_ssthresh_metrics_save", &ts->tcp_no_ssthresh_metrics_save, 1},
		    {"tcp_fastopen", &ts->tcp_fastopen, 1},
		    {"tcp_thin_linear_timeouts", &ts->tcp_thin_linear_timeouts, 1},
		    {"tcp_keepalive_time", &ts->tcp_keepalive_time, 1},
		    {"tcp_keepalive_intvl", &ts->tcp_keepalive_intvl, 1},
		    {"tcp_keepalive_probes", &ts->tcp_keepalive_probes, 1},
		    {"tcp_rfc1337", &ts->tcp_rfc1337, 1},
		    {"tcp_early_demux", &ts->tcp_early_demux, 1},
		    {"tcp_moderate_rcvbuf", &ts->tcp_moderate_rcvbuf, 1},
		    {"tcp_rcvbuf_low_rtt", &ts->tcp_rcvbuf_low_rtt, 1},
		    {"tcp_migrate_req", &ts->tcp_migrate_req, 1},
		    {"tcp_abort_on_overflow", &ts->tcp_abort_on_overflow, 1},
		    {"tcp_reflect_tos", &ts->tcp_reflect_tos, 1},
		    {"tcp_fwmark_accept", &ts->tcp_fwmark_accept, 1},
		    {"tcp_orphan_retries", &ts->tcp_orphan_retries, 1},
		    {"tcp_max_orphans", &ts->tcp_max_orphans, 1},
		    {"tcp_pingpong_thresh", &ts->tcp_pingpong_thresh, 1},
		    {"tcp_comp_sack_delay_ns", &ts->tcp_comp_sack_delay_ns, 1},
		    {"tcp_comp_sack_rtt_percent", &ts->tcp_comp_sack_rtt_percent, 1},
		    {"tcp_backlog_ack_defer", &ts->tcp_backlog_ack_defer, 1},
		    {"tcp_tw_reuse_delay", &ts->tcp_tw_reuse_delay, 1},
		    {"tcp_syn_linear_timeouts", &ts->tcp_syn_linear_timeouts, 1},
		    {"tcp_rto_min_us", &ts->tcp_rto_min_us, 1},
		    {"tcp_rto_max_ms", &ts->tcp_rto_max_ms, 1},
		    {"tcp_fastopen_blackhole_timeout_sec", &ts->tcp_fastopen_blackhole_timeout, 1},
		    {"tcp_ecn", &ts->tcp_ecn, 1},
		    {"tcp_ecn_fallback", &ts->tcp_ecn_fallback, 1},
		    {"tcp_invalid_ratelimit", &ts->tcp_invalid_ratelimit, 1},
		    {"tcp_challenge_ack_limit", &ts->tcp_challenge_ack_limit, 1},
		    {"tcp_stdurg", &ts->tcp_stdurg, 1},
		    {"tcp_max_tw_buckets", &ts->tcp_max_tw_buckets, 1},
		    {"tcp_max_syn_backlog", &ts->tcp_max_syn_backlog, 1},
		    {"tcp_ecn_option", &ts->tcp_ecn_option, 1},
		    {"tcp_ecn_option_beacon", &ts->tcp_ecn_option_beacon, 1},
		    {"tcp_app_win", &ts->tcp_app_win, 1},
		    {"tcp_shrink_window", &ts->tcp_shrink_window, 1},
		    {"tcp_limit_output_bytes", &ts->tcp_limit_output_bytes, 1},
		    {"tcp_autocorking", &ts->tcp_autocorking, 1},
		    {"tcp_slow_start_after_idle", &ts->tcp_slow_start_after_idle, 1},
		    {"tcp_pacing_ss_ratio", &ts->tcp_pacing_ss_ratio, 1},
		    {"tcp_pacing_ca_ratio", &ts->tcp_pacing_ca_ratio, 1},
		    {"tcp_mtu_probing", &ts->tcp_mtu_probing, 1},
		    {"tcp_base_mss", &ts->tcp_base_mss, 1},
		    {"tcp_mtu_probe_floor", &ts->tcp_mtu_probe_floor, 1},
		    {"tcp_min_snd_mss", &ts->tcp_min_snd_mss, 1},
		    {"tcp_probe_threshold", &ts->tcp_probe_threshold, 1},
		    {"tcp_probe_interval", &ts->tcp_probe_interval, 1},
		    {"tcp_retries1", &ts->tcp_retries1, 1},
		    {"tcp_tso_win_divisor", &ts->tcp_tso_win_divisor, 1},
		    {"tcp_tso_rtt_log", &ts->tcp_tso_rtt_log, 1},
		    {"tcp_min_tso_segs", &ts->tcp_min_tso_segs, 1},
		};
		for (int i = 0; i < TCP_INT_SYSCTLS; i++)
			t[i] = {rows[i].name, rows[i].data,  int(sizeof(int)) * rows[i].count,
				0644,         proc_dointvec, nullptr,
				nullptr,      nullptr};
		t[TCP_INT_SYSCTLS] = {"tcp_congestion_control", ts,      0,       0644,
				      ca_default_setting,       nullptr, nullptr, nullptr};
		t[TCP_INT_SYSCTLS + 1] = {"tcp_available_congestion_control",
					  ts,
					  0,
					  0444,
					  ca_available_setting,
					  nullptr,
					  nullptr,
					  nullptr};
		t[TCP_INT_SYSCTLS + 2] = {"tcp_allowed_congestion_control",
					  ts,
					  0,
					  0644,
					  ca_allowed_setting,
					  nullptr,
					  nullptr,
					  nullptr};
		t[TCP_INT_SYSCTLS + 3] = {"tcp_available_ulp",   ts,      0,       0444,
					  ulp_available_setting, nullptr, nullptr, nullptr};
		t[TCP_INT_SYSCTLS + 4] = {"tcp_notsent_lowat",
					  &ts->tcp_notsent_lowat,
					  int(sizeof(int)),
					  0644,
					  proc_douintvec,
					  nullptr,
					  nullptr,
					  nullptr};
		t[TCP_INT_SYSCTLS + 5] = {"tcp_fastopen_key",   ts,      0,       0600,
					  fastopen_key_setting, nullptr, nullptr, nullptr};
		t[TCP_INT_SYSCTLS + 6] = {"tcp_child_ehash_entries", &ts->tcp_child_ehash_entries,
					  int(sizeof(unsigned)),     0644,
					  proc_douintvec_minmax,     nullptr,
					  &child_ehash_min,          &child_ehash_max};
		t[TCP_INT_SYSCTLS + 7] = {"tcp_ehash_entries",
					  &ts->tcp_ehash_entries,
					  int(sizeof(int)),
					  0444,
					  proc_dointvec,
					  nullptr,
					  nullptr,
					  nullptr};
		for (int i = 0; i < TCP_UNBUILT_SYSCTLS; i++)
			t[TCP_INT_SYSCTLS + 8 + i] = {tcp_unbuilt_settings[i].name,
						      &ts->tcp_unbuilt[i],
						      int(sizeof(int)),
						      0644,
						      proc_dointvec,
						      nullptr,
						      nullptr,
						      nullptr};
		t[TCP_SYSCTLS - 1] = {"tcp_mem",
				      tcp_mem_limits,
				      int(sizeof(tcp_mem_limits)),
				      0644,
				      proc_doulongvec_minmax,
				      nullptr,
				      nullptr,
				      nullptr};
		ts->sysctl = net_sysctl_register(
		    net, "net/ipv4", t, u32(net == &init_net ? TCP_SYSCTLS : TCP_SYSCTLS - 1));
		if (!ts->sysctl) {
			kfree(t);
			inet_tables_free_per_namespace(ts->tw_control.tables);
			ts->tw_control.tables = nullptr;
			return -ENOMEM;
		}
		ts->sysctl_table = t;
	}
	if (net->proc_net)
		(void)proc_net_create_single_show("netstat", 0444, net->proc_net, tcp_netstat_show,
						  net);
	return 0;
}

int tcp4_proc_net_init(net_namespace *net)
{
	if (net->proc_net)
		(void)proc_net_create_single_show("tcp", 0444, net->proc_net, tcp4_proc_show, net);
	return 0;
}

void tcp4_proc_net_exit(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("tcp", net->proc_net);
}

constinit pernet_ops tcp4_proc_net_ops = {
    .list = {},
    .init = tcp4_proc_net_init,
    .pre_exit = nullptr,
    .exit = tcp4_proc_net_exit,
    .id = nullptr,
    .size = 0,
};

void tcp_namespace_exit(net_namespace *net)
{
	tcp_net_state *ts = tcp_net(net);
	if (net->proc_net)
		(void)remove_proc_entry("netstat", net->proc_net);
	if (ts->sysctl)
		net_sysctl_unregister(ts->sysctl);
	kfree(ts->sysctl_table);
	/* Namespaces are torn down one at a time here: a batch of one. */
	LIST_HEAD(batch);
	list_add(&net->cleanup, &batch);
	tcp_namespace_exit_batch(&batch);
	list_del_init(&net->cleanup);
}

constinit DEFINE_MUTEX(tcp_exit_batch_lock);

} // namespace

void tcp_namespace_exit_batch(list_head *net_exit_list)
{
	mutex_lock(&tcp_exit_batch_lock);
	bool private_chains = false;
	net_namespace *net;
	list_for_each_entry(net, net_exit_list, cleanup)
	{
		tcp_tw_purge_namespaces(net);
		private_chains |= inet_tables_are_private(tcp_net(net)->tw_control.tables);
	}
	/* No lookup may still walk a private copy's chains. */
	if (private_chains)
		synchronize_rcu();
	list_for_each_entry(net, net_exit_list, cleanup)
	{
		tcp_net_state *ts = tcp_net(net);
		inet_tables_free_per_namespace(ts->tw_control.tables);
		ts->tw_control.tables = nullptr;
		if (atomic_read(&ts->tw_control.count) == 1)
			atomic_set(&ts->tw_control.count, 0);
		else
			WARN_ON_ONCE(private_chains);
		tfo_keys_free(net);
	}
	mutex_unlock(&tcp_exit_batch_lock);
}

namespace
{

constinit pernet_ops tcp_net_ops = {
    .list = {},
    .init = tcp_namespace_init,
    .pre_exit = nullptr,
    .exit = tcp_namespace_exit,
    .id = &tcp_net_id,
    .size = sizeof(tcp_net_state),
};

} // namespace

extern "C" {

constinit proto tcp_proto = {
    .close = tcp_close_socket,
    .pre_connect = tcp4_pre_connect,
    .connect = tcp4_connect,
    .disconnect = tcp_disconnect_socket,
    .accept = nullptr,
    .ioctl = tcp_socket_ioctl,
    .init = tcp4_init_socket,
    .destroy = tcp4_destroy_socket,
    .shutdown = tcp_shutdown_socket,
    .setsockopt = tcp_set_option,
    .getsockopt = tcp_get_option,
    .keepalive = tcp_keepalive_toggle,
    .sendmsg = tcp_send_message,
    .recvmsg = tcp_receive_message,
    .splice_eof = tcp_splice_end,
    .bind = tcp_v4_bind,
    .backlog_rcv = tcp4_socket_receive,
    .getsockopt_skips_hooks = tcp_getsockopt_skips_hooks,
    .release_cb = tcp_run_deferred,
    .hash = inet_hash_socket,
    .unhash = inet_unhash_socket,
    .rehash = nullptr,
    .get_port = inet_csk_get_port,
    .put_port = inet_port_release,
    .memory = {&tcp_memory_allocated, tcp_mem_limits, tcp_wmem_defaults, tcp_rmem_defaults,
	       &tcp_memory_pressure, tcp_memory_pressure_enter, tcp_memory_pressure_leave},
    .obj_size = sizeof(tcp_sock),
    .useroffset = 0,
    .usersize = 0,
    .no_autobind = 1,
    .slab = nullptr,
    .owner = nullptr,
    .name = "TCP",
    .node = {},
    .inuse_idx = 0,
    .forced_destroy = tcp_abort_socket,
};

namespace
{

/* The splice actor: what the pipe takes of [off, off + len) of skb, a fresh page a slot. */
int splice_actor(tcp_read_descriptor *d, skbuff *skb, u32 off, u32 len)
{
	auto *pipe = static_cast<pipe_info *>(d->arg);
	u32 used = 0;
	while (used < len && d->count && splice_free_slots(pipe)) {
		u32 n = len - used;
		if (n > PAGE_SIZE)
			n = u32(PAGE_SIZE);
		if (n > d->count)
			n = u32(d->count);
		page *pg = alloc_page(GFP_KERNEL);
		if (!pg) {
			d->error = -ENOMEM;
			break;
		}
		if (skb_copy_bits(skb, off + used, page_address(pg), n)) {
			__free_page(pg);
			d->error = -EFAULT;
			break;
		}
		pipe_buf b = {};
		b.pg = pg;
		b.len = n;
		b.ops = &splice_default_buf_callbacks;
		ssize_t r = add_to_pipe(pipe, &b);
		if (r < 0) {
			d->error = int(r);
			break;
		}
		used += n;
		d->count -= n;
	}
	return used ? int(used) : d->error;
}

} // namespace

int tcp_read_to_actor(sock *sk, tcp_read_descriptor *d, tcp_read_actor actor)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sk->state == TCP_LISTEN)
		return -ENOTCONN;
	int copied = 0;
	while (skbuff *skb = skb_peek(&sk->receive_queue)) {
		u32 off = tp->read_seq - tcp_cb(skb)->seq;
		if (off >= skb->len) {
			skb_unlink(skb, &sk->receive_queue);
			skb_free_now(skb);
			continue;
		}
		u32 len = skb->len - off;
		/* Reading stops at the urgent byte. */
		if (tp->urgent_data && !seq_before(tp->urgent_seq, tp->read_seq)) {
			u32 to_mark = tp->urgent_seq - tp->read_seq;
			if (!to_mark)
				break;
			if (len > to_mark)
				len = to_mark;
		}
		int used = actor(d, skb, off, len);
		if (used <= 0) {
			if (!copied)
				copied = used;
			break;
		}
		tp->read_seq += u32(used);
		copied += used;
		/* The actor may have let the queue change: look the buffer up again. */
		skb = skb_peek(&sk->receive_queue);
		if (skb && tp->read_seq - tcp_cb(skb)->seq >= skb->len) {
			skb_unlink(skb, &sk->receive_queue);
			skb_free_now(skb);
		}
		if (!d->count)
			break;
	}
	if (tp->urgent_data && seq_after(tp->read_seq, tp->urgent_seq))
		tp->urgent_data = 0;
	if (copied > 0) {
		tcp_in_rcv_space_adjust(sk);
		tcp_ack_after_read(sk, copied);
	}
	return copied;
}

int tcp_read_buffers(sock *sk, tcp_buffer_actor actor)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sk->state == TCP_LISTEN)
		return -ENOTCONN;
	int copied = 0;
	while (skbuff *skb = skb_peek(&sk->receive_queue)) {
		skb_unlink(skb, &sk->receive_queue);
		/* The whole buffer goes, whatever was read of it. */
		u8 flags = tcp_cb(skb)->tcp_flags;
		tp->read_seq = tcp_cb(skb)->seq + skb->len;
		int used = actor(sk, skb);
		if (used < 0) {
			if (!copied)
				copied = used;
			break;
		}
		copied += used;
		if (flags & TCPHDR_FIN)
			break;
	}
	tcp_in_rcv_space_adjust(sk);
	if (copied > 0)
		tcp_ack_after_read(sk, copied);
	return copied;
}

/*
 * Splice from a connection into a pipe: in-order data fed to the splice
 * actor (a fresh page a pipe slot, never more than the pipe has room for).
 * With nothing read the call waits for data (unless the file or the splice
 * is non-blocking), or ends at the stream's end, an error or a closed
 * connection; after data was spliced it takes only what is there.
 */
ssize_t tcp_splice_to_pipe(socket *s, s64 *ppos, pipe_info *pipe, size_t len, unsigned flags)
{
	if (ppos && *ppos)
		return -ESPIPE;
	sock *sk = s->sk;
	bool nonblock =
	    (s->f && (s->f->flags & SOCKET_FILE_NONBLOCK)) || (flags & SPLICE_FLAG_NONBLOCK);
	ssize_t spliced = 0;
	int ret = 0;
	lock_sock_nested(sk, 0);
	long timeo = sock_rcvtimeo(sk, nonblock);
	tcp_sock *tp = tcp_sk(sk);
	while (len) {
		tcp_read_descriptor d = {len, pipe, 0};
		ret = tcp_read_to_actor(sk, &d, splice_actor);
		if (ret < 0)
			break;
		if (!ret) {
			if (spliced || sock_flag(sk, SOCK_FLAG_DONE))
				break;
			if (sk->err) {
				ret = sock_error(sk);
				break;
			}
			if (sk->shutdown & SOCK_RCV_SHUTDOWN)
				break;
			if (sk->state == TCP_CLOSE) {
				ret = -ENOTCONN;
				break;
			}
			if (!timeo) {
				ret = -EAGAIN;
				break;
			}
			/* Data queued that cannot be read (the urgent byte) ends the call. */
			if (tp->rcv_nxt != tp->read_seq)
				break;
			if (!splice_free_slots(pipe))
				break;
			ret = tcp_wait(sk, &timeo, [sk, tp] {
				return tp->rcv_nxt != tp->read_seq || sk->err ||
				       (sk->shutdown & SOCK_RCV_SHUTDOWN) || sk->state == TCP_CLOSE;
			});
			if (ret)
				break;
			continue;
		}
		len -= size_t(ret);
		spliced += ret;
		if (!timeo || !splice_free_slots(pipe))
			break;
		release_sock(sk);
		lock_sock_nested(sk, 0);
		if (sk->err || sk->state == TCP_CLOSE || (sk->shutdown & SOCK_RCV_SHUTDOWN) ||
		    signal_pending_check(get_current()))
			break;
	}
	release_sock(sk);
	return spliced ? spliced : ret;
}

constexpr socket_family_ops inet_stream_operations = [] {
	socket_family_ops o{};
	o.family = SOCK_FAMILY_INET;
	o.release = inet_sock_release;
	o.bind = tcp4_bind;
	o.connect = inet_stream_sock_connect;
	o.socketpair = sock_socketpair_unsupported;
	o.accept = inet_sock_accept;
	o.getname = tcp4_getname;
	o.poll = tcp_poll_mask;
	o.set_rcvlowat = tcp_set_read_lowat;
	o.set_rcvbuf = tcp_set_buffer_clamp;
	o.ioctl = tcp4_ioctl;
	o.listen = inet_sock_listen;
	o.shutdown = inet_stream_shutdown;
	o.setsockopt = tcp4_sock_stream_setsockopt;
	o.getsockopt = tcp4_sock_stream_getsockopt;
	o.sendmsg = tcp4_stream_sendmsg;
	o.recvmsg = tcp4_stream_recvmsg;
	o.mmap = tcp_map_receive_area;
	o.splice_read = tcp_splice_to_pipe;
	return o;
}();

tcp_net_state *tcp_net(const net_namespace *net)
{
	return static_cast<tcp_net_state *>(net_generic(net, tcp_net_id));
}

bool tcp_migrates_requests(const net_namespace *net)
{
	tcp_net_state *ts = tcp_net(net);
	return ts && load_once(ts->tcp_migrate_req);
}

void tcp_saved_syn_keep_request(request_sock *req, const sock *listener, const skbuff *syn)
{
	u8 mode = tcp_sk(listener)->save_syn_mode;
	if (!mode)
		return;
	/* The headers as the transport header places them: the data may already be past the TCP
	 * header (a SYN from the backlog), where no header is to be read. */
	const u8 *net_hdr = skb_network_header(syn);
	const u8 *tcp_hdr_at = skb_transport_header(syn);
	const auto *th = reinterpret_cast<const tcp_header *>(tcp_hdr_at);
	u32 net_len = u32(tcp_hdr_at - net_hdr), tcp_len = tcp_header_len(th);
	u32 mac_len = 0;
	if (mode == 2 && skb_mac_header_was_set(syn))
		mac_len = u32(net_hdr - skb_mac_header(syn));
	u8 *copy = static_cast<u8 *>(kmalloc(mac_len + net_len + tcp_len, GFP_ATOMIC));
	if (!copy)
		return;
	memcpy(copy, net_hdr - mac_len, mac_len + net_len + tcp_len);
	req->saved_syn = copy;
	req->saved_syn_mac_len = u16(mac_len);
	req->saved_syn_net_len = u16(net_len);
	req->saved_syn_tcp_len = u16(tcp_len);
}

void tcp_saved_syn_take(sock *child, request_sock *req)
{
	tcp_sock *tp = tcp_sk(child);
	tp->saved_syn_headers = req->saved_syn;
	tp->saved_syn_mac_len = req->saved_syn_mac_len;
	tp->saved_syn_net_len = req->saved_syn_net_len;
	tp->saved_syn_tcp_len = req->saved_syn_tcp_len;
	req->saved_syn = nullptr;
}

void tcp_saved_syn_free(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	kfree(tp->saved_syn_headers);
	tp->saved_syn_headers = nullptr;
	tp->saved_syn_mac_len = tp->saved_syn_net_len = tp->saved_syn_tcp_len = 0;
}

void tcp_socket_init(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	tcp_timers_setup(sk);
	spin_lock_init(&tp->queue_lock);
	ca_assign(sk);
	tp->reorder_degree = u32(tcp_net(sock_net(sk))->tcp_reordering);
	tp->undo_count = -1;
	tp->rack.reo_wnd_mult = 1;
	(void)minmax_reset(&tp->min_rtt_filter, u32(jiffies), ~0u);
	tp->tfo_option.len = -1;
	tp->delack_max = TCP_DELACK_MAX;
	tp->accept_head = tp->accept_tail = nullptr;
	tp->rto = HZ;
	tp->rto_min = (u32(ts->tcp_rto_min_us) + 999) / 1000 * HZ / 1000;
	tp->rto_max = u32(ts->tcp_rto_max_ms) * HZ / 1000;
	tp->rtt_dev = 1000000;
	tp->cwnd = 10;
	tp->ssthresh = 0x7fffffff;
	tp->cwnd_clamp = 1048576;
	tp->mss_cache = TCP_MSS_DEFAULT;
	tp->window_scaling_ratio = 128;
	tp->header_len = sizeof(tcp_header);
	tcp_set_af_ops(sk, &ipv4_conn_af_operations);
	INIT_LIST_HEAD(&tp->small_queue_link);
	INIT_LIST_HEAD(&tp->sent_by_time);
	sk->sndbuf = ts->tcp_wmem[1];
	sk->rcvbuf = ts->tcp_rmem[1];
	sk->backlog.limit = u32(sk->rcvbuf);
	sock_set_flag(sk, SOCK_FLAG_USE_WRITE_QUEUE);
	/* Zero-copy sends are possible: SO_ZEROCOPY turns them on. */
	if (sk->sk_socket)
		sk->sk_socket->flags |= 1ul << SOCKET_SUPPORT_ZC;
	sock_prot_inuse_add(sock_net(sk), sk->prot, 1);
}

void tcp_change_state(sock *sk, int state)
{
	int old = sk->state;
	tcp_net_state *ts = tcp_net(sock_net(sk));
	if (state == TCP_ESTABLISHED && old != TCP_ESTABLISHED)
		ts->current_estab++;
	else if (old == TCP_ESTABLISHED && state != TCP_ESTABLISHED)
		ts->current_estab--;
	if (state == TCP_ESTABLISHED)
		tcp_sk(sk)->ever_connected = true;
	/* The tables record the state it leaves them in. */
	if (state == TCP_CLOSE)
		inet_unhash_socket(sk);
	inet_sock_state_set(sk, state);
	if (state == TCP_CLOSE) {
		if (tcp_sk(sk)->port_bucket && !(sk->userlocks & SOCK_BINDPORT_LOCK))
			inet_port_release(sk);
	}
}

void tcp_finish_connection(sock *sk)
{
	if ((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
		tcp_count(sock_net(sk), TCPSTAT_ATTEMPT_FAILS);
	tcp_change_state(sk, TCP_CLOSE);
	tcp_timers_stop(sk);
	sk->shutdown = SOCK_SHUTDOWN_MASK;
	tfo_request_remove(sk, false);
	/* A child still in its listener's accept queue stays there for accept() (or for the
	 * listener's close). */
	if (!sock_flag(sk, SOCK_FLAG_DEAD)) {
		sk->state_change(sk);
		return;
	}
	/* An orphan, or a child forgotten by its listener: it goes with its last reference. */
	sock_set_flag(sk, SOCK_FLAG_DEAD);
	inet_conn_destroy_sock(sk);
	sock_put(sk);
}

void tcp_in_abort(sock *sk, int err)
{
	sk->err = err;
	sk->error_report(sk);
	tcp_finish_connection(sk);
}

int tcp_abort_socket(sock *sk, int err)
{
	/* A request and a TIME-WAIT record just go; the caller keeps its own reference. */
	if (sk->state == TCP_NEW_SYN_RECV) {
		request_sock *req = tcp_req(sk);
		local_bh_disable();
		(void)inet_request_drop(req->listener, req, false);
		local_bh_enable();
		return 0;
	}
	if (sk->state == TCP_TIME_WAIT) {
		tw_sock *tw = tcp_tw(sk);
		refcount_inc(&tw->refcnt);
		local_bh_disable();
		inet_tw_deschedule_put(tw);
		local_bh_enable();
		return 0;
	}
	lock_sock_nested(sk, 0);
	tcp_sk(sk)->defer_connect = false;
	if (sk->state == TCP_CLOSE) {
		release_sock(sk); /* closed already, perhaps by its user */
		return -ENOENT;
	}
	if (sk->state == TCP_LISTEN) {
		tcp_change_state(sk, TCP_CLOSE);
		inet_listen_stop(sk);
		tfo_reset_list_free(sk);
	}
	/* Input and timers in soft-interrupt context see the end at once. */
	local_bh_disable();
	spin_lock(&sk->lock.slock);
	if ((1u << sk->state) &
	    (TCPF_ESTABLISHED | TCPF_SYN_RECV | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2 | TCPF_CLOSE_WAIT))
		tcp_send_reset(sk);
	tcp_in_abort(sk, err);
	spin_unlock(&sk->lock.slock);
	local_bh_enable();
	release_sock(sk);
	return 0;
}

void tcp_wake_writers(sock *sk)
{
	if (sk->wmem_queued < sk->sndbuf) {
		tcp_limit_state_stop(sk, TCP_LIMIT_SNDBUF);
		if (sk->wq)
			sk->write_space(sk);
	}
}

void tcp_run_deferred(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 work = __atomic_fetch_and(&tp->deferred, ~TCP_DEFER_AT_RELEASE, __ATOMIC_RELAXED) &
		   TCP_DEFER_AT_RELEASE;
	if (!work)
		return;
	if (work & TCP_DEFER_TRANSMIT) {
		tcp_resume_transmit(sk);
		sock_put(sk);
	}
	if (work & TCP_DEFER_WRITE_TIMER) {
		tcp_transmit_timer_expired(sk);
		sock_put(sk);
	}
	if (work & TCP_DEFER_DELACK_TIMER) {
		tcp_delayed_ack_expired(sk);
		sock_put(sk);
	}
	if (work & TCP_DEFER_KEEPALIVE_TIMER) {
		tcp_keepalive_fired(sk);
		sock_put(sk);
	}
	if (work & TCP_DEFER_COMPRESSED_ACK_TIMER) {
		tcp_ack_compress_fired(sk);
		sock_put(sk);
	}
	if ((work & TCP_DEFER_ACK) && (tp->ack_pending & TCP_ACK_SCHEDULED))
		tcp_emit_ack(sk);
	if (work & TCP_DEFER_MTU_REDUCED) {
		tcp_af(sk)->mtu_reduced(sk);
		sock_put(sk);
	}
}

void tcp_memory_limits(unsigned long pages, long mem[3], int *wmem_max, int *rmem_max)
{
	long limit = long(pages / 16) > 128 ? long(pages / 16) : 128;
	mem[0] = limit / 4 * 3;
	mem[1] = limit;
	mem[2] = mem[0] * 2;
	u64 bytes = u64(pages) * 32; /* 1/128 of free memory */
	u64 w = bytes < 4u * 1024 * 1024 ? bytes : 4u * 1024 * 1024;
	u64 r = bytes < 32u * 1024 * 1024 ? bytes : 32u * 1024 * 1024;
	*wmem_max = int(w > 65536 ? w : 65536);
	*rmem_max = int(r > 131072 ? r : 131072);
}

void tcp_orphan_count_add(int delta)
{
	atomic_add(delta, &tcp_orphans);
	if (!timer_pending(&tcp_orphan_timer))
		(void)mod_timer(&tcp_orphan_timer, jiffies + HZ / 10);
}

int tcp_orphans_seen(void)
{
	return load_once(tcp_orphan_cache);
}

bool tcp_namespace_dismantling(const sock *sk)
{
	/* The initial namespace keeps its one count for good. */
	return refcount_read(&sock_net(sk)->ns.ref_count) == 0;
}

void tcp_limit_window_growth(sock *sk)
{
	tcp_in_adjust_wnd_threshold(sk, 4u * tcp_sk(sk)->advmss);
}

long tcp_memory_pages(void)
{
	return atomic_read(&tcp_memory_allocated);
}

void tcp_memory_pressure_enter(sock *sk)
{
	if (load_once(tcp_memory_pressure))
		return;
	unsigned long now = jiffies;
	if (!now)
		now = ~0ul;
	unsigned long expected = 0;
	if (__atomic_compare_exchange_n(&tcp_memory_pressure, &expected, now, false,
					__ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
		tcp_ext_count(sock_net(sk), TCPEXT_MEMORY_PRESSURES);
}

void tcp_memory_pressure_leave(sock *sk)
{
	if (!load_once(tcp_memory_pressure))
		return;
	unsigned long began = __atomic_exchange_n(&tcp_memory_pressure, 0ul, __ATOMIC_ACQ_REL);
	if (began)
		tcp_ext_add(sock_net(sk), TCPEXT_MEMORY_PRESSURES_CHRONO,
			    u32(u64(jiffies - began) * 1000 / HZ));
}

bool tcp_check_out_of_resources(sock *sk, int shift)
{
	if ((tcp_orphans_seen() << shift) > load_once(tcp_net(sock_net(sk))->tcp_max_orphans)) {
		printk_ratelimited(KERN_INFO "TCP: too many orphaned sockets\n");
		return true;
	}
	/* 4480: the smallest send buffer. */
	if (sk->wmem_queued > 4480 && atomic_read(&tcp_memory_allocated) > tcp_mem_limits[2]) {
		printk_ratelimited(KERN_INFO "TCP: out of memory -- consider tuning tcp_mem\n");
		return true;
	}
	return false;
}

int tcp_ipv4_proc_start(void)
{
	return register_pernet_subsys(&tcp4_proc_net_ops);
}

void tcp_ipv4_proc_stop(void)
{
	unregister_pernet_subsys(&tcp4_proc_net_ops);
}

int tcp_start(void)
{
	timer_init_key(&tcp_orphan_timer, tcp_orphan_cache_refresh, TIMER_DEFERRABLE, "tcp_orphans",
		       nullptr);
	ca_setup();
	if (register_pernet_subsys(&tcp_net_ops))
		panic("Failed to create the TCP control socket.\n");
	inet_hash_tables_setup();
	tcp_timewait_setup();
	tcp_request_setup();
	table_limits(&init_net, tcp_net(&init_net));
	tcp_memory_limits(nr_free_buffer_pages(), tcp_mem_limits, &tcp_wmem_defaults[2],
			  &tcp_rmem_defaults[2]);
	tcp_net_state *ts = tcp_net(&init_net);
	ts->tcp_wmem[2] = tcp_wmem_defaults[2];
	ts->tcp_rmem[2] = tcp_rmem_defaults[2];
	tcp4_setup();
	metrics_startup();
	return 0;
}

} // extern "C"
