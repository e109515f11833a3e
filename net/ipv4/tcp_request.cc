/*
 * Request sockets: what a SYN on a listener makes. A request is a small
 * record kept in the connection table beside full sockets and counted in
 * its listener's queue; it answers with the SYN-ACK, sends it again from its
 * own timer (1, 3, 7, 15, 31 s, expiry at 63 s by default) and examines every
 * segment that matches it. Only the final ACK makes the full child socket,
 * which takes the request's place in the table and goes to the listener's
 * accept queue. A Fast Open SYN makes its child at once.
 */
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/slab.h>
#include <norva/sock_reuseport.h>
#include <norva/string.h>

#include "tcp_internal.h"

namespace
{

kmem_cache *request_cache;

/* The time-out of req's next expiry: its base doubled per expiry, at most the listener's
 * maximum RTO. */
u32 request_interval(const request_sock *req)
{
	u32 rto_max = inet_conn_sk(req->listener)->rto_max;
	u32 t = req->timeout;
	for (u32 i = 0; i < req->num_timeout && t < rto_max; i++)
		t <<= 1;
	return t < rto_max ? t : rto_max;
}

/* The request leaves its listener's counts. */
void request_uncount(request_sock *req)
{
	if (!req->queued)
		return;
	tcp_request_count_add(req->listener, -1, req->young ? -1 : 0);
	req->queued = false;
	req->young = false;
}

/* The out-of-window answer is due unless one went within "tcp_invalid_ratelimit" (then the
 * skipped one is counted). */
bool request_oow_rate_limited(request_sock *req, const skbuff *skb, tcp_ext_counter counter)
{
	if (skb &&
	    skb->len > tcp_header_len(reinterpret_cast<const tcp_header *>(
			   skb_transport_header(const_cast<skbuff *>(skb)))) &&
	    !(tcp_cb(const_cast<skbuff *>(skb))->tcp_flags & TCPHDR_SYN))
		return false;
	u32 now = u32(jiffies);
	s32 since = s32(now - req->last_oow_ack);
	if (req->last_oow_ack && since >= 0 && since < tcp_net(req->net)->tcp_invalid_ratelimit) {
		tcp_ext_count(req->net, counter);
		return true;
	}
	req->last_oow_ack = now ? now : 1;
	return false;
}

s32 seconds_now(void)
{
	return s32(jiffies / HZ) + 1;
}

/* RFC 7323's test of a timestamp against the request's TS.Recent (recorded at ts_time). */
bool request_paws_rejects(const request_sock *req, u32 tsval, s32 ts_time, bool rst)
{
	if (!req->ts_recent || s32(req->ts_recent - tsval) <= 0)
		return false;
	s32 age = seconds_now() - ts_time;
	if (age >= 24 * 24 * 60 * 60)
		return false;
	return !(rst && age >= 60);
}

/* Whether seq..end_seq falls in the window the SYN-ACK offered. */
bool request_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
	if (seq == s_win)
		return true;
	if (seq_after(end_seq, s_win) && seq_before(seq, e_win))
		return true;
	return seq == e_win && seq == end_seq;
}

void request_timer_fired(timer_list *t);

/* The clone of req for listener to (which it references): the whole request but its chain
 * link, reference count and timer; or none ("TCPMigrateReqFailure"). */
request_sock *request_clone(request_sock *req, sock *to)
{
	auto *nreq = static_cast<request_sock *>(kmem_cache_alloc(req->ops->cache, GFP_ATOMIC));
	if (!nreq) {
		tcp_ext_count(req->net, TCPEXT_MIGRATE_REQ_FAILURE);
		sock_put(to);
		return nullptr;
	}
	memcpy(nreq, req, sizeof(*nreq));
	hash_list_node_init(&nreq->node);
	refcount_set(&nreq->refcnt, 0);
	timer_setup(&nreq->timer, request_timer_fired, 0);
	nreq->listener = to;
	nreq->queued = nreq->young = false;
	/* What the old one owned stays with it. */
	nreq->saved_syn = nullptr;
	nreq->ip_opt = nullptr;
	nreq->pktopts = nullptr;
	return nreq;
}

/* The old request gives its saved data to its clone (it goes now). */
void request_move_data(request_sock *from, request_sock *to)
{
	to->saved_syn = from->saved_syn;
	to->ip_opt = from->ip_opt;
	to->pktopts = from->pktopts;
	from->saved_syn = nullptr;
	from->ip_opt = nullptr;
	from->pktopts = nullptr;
}

/* The first Accurate ECN option a request sees, on its final ACK: no counters (2 to 4 bytes),
 * counters, or counters that cannot be right (a zero first field, or a zero third one). */
void request_accecn_option_seen(request_sock *req, const u8 *o)
{
	u32 len = o[1];
	auto zero = [o](u32 at) { return !o[at] && !o[at + 1] && !o[at + 2]; };
	if (len >= 2 && len <= 4) {
		req->accecn_opt_seen = TCP_ACCECN_OPT_EMPTY_SEEN;
	} else if (zero(2) || (len > 10 && zero(8))) {
		req->accecn_opt_seen = TCP_ACCECN_OPT_FAIL_SEEN;
		req->accecn_fail_mode |= TCP_ACCECN_OPT_FAIL_RECV;
	} else {
		req->accecn_opt_seen = TCP_ACCECN_OPT_COUNTER_SEEN;
	}
}

void request_timer_fired(timer_list *t)
{
	request_sock *req = record_of(t, request_sock, timer);
	sock *listener = req->listener;
	net_namespace *net = req->net;
	request_sock *nreq = nullptr;
	/* A listener that stopped listening hands the request to another of its group. */
	if (listener->state != TCP_LISTEN) {
		sock *to = tcp_migration_target(listener, req_as_sock(req));
		if (to)
			nreq = request_clone(req, to);
		if (!nreq)
			goto drop;
		refcount_set(&nreq->refcnt, 3);
		nreq->queued = true;
		nreq->young = req->young;
		tcp_request_count_add(to, 1, req->young ? 1 : 0);
		listener = to;
	}
	{
		request_sock *r = nreq ? nreq : req;
		u32 max_retries = tcp_synack_retry_limit(listener);
		bool expire, resend;
		u32 d = inet_conn_sk(listener)->defer_accept;
		if (!d) {
			expire = r->num_timeout >= max_retries;
			resend = true;
		} else {
			expire =
			    r->num_timeout >= max_retries && (!r->acked || r->num_timeout >= d);
			resend = !r->acked || u32(r->num_timeout) + 1 >= d;
		}
		tcp_ext_count(net, TCPEXT_TIMEOUTS);
		bool keep = false;
		if (!expire) {
			if (!resend)
				keep = true;
			else if (!tcp_resend_synack(listener, r) || r->acked)
				keep = true;
		}
		if (keep) {
			if (r->accecn_ok && r->num_retrans > 1)
				r->accecn_fail_mode |= TCP_ACCECN_OPT_FAIL_SEND;
			if (!r->num_timeout++ && r->young) {
				r->young = false;
				tcp_request_count_add(listener, 0, -1);
			}
			(void)mod_timer(&r->timer, jiffies + request_interval(r));
			if (!nreq)
				return;
			/* The clone takes the old one's place in the table. */
			if (inet_established_insert(req_as_sock(nreq), req_as_sock(req), nullptr)) {
				tcp_ext_count(net, TCPEXT_MIGRATE_REQ_SUCCESS);
				request_move_data(req, nreq);
				request_uncount(req);
				/* The old one's chain and timer references. */
				inet_request_put(req);
				inet_request_put(req);
				return;
			}
			/* The old one went meanwhile: so does its clone. */
			if (timer_delete(&nreq->timer))
				inet_request_put(nreq);
			request_uncount(nreq);
			inet_request_put(nreq);
			inet_request_put(nreq);
			goto drop;
		}
		if (nreq) {
			tcp_ext_count(net, TCPEXT_MIGRATE_REQ_FAILURE);
			request_uncount(nreq);
			refcount_set(&nreq->refcnt, 1);
			inet_request_put(nreq);
		}
	}
drop:
	(void)inet_request_drop(req->listener, req, true);
	/* The timer's own reference. */
	inet_request_put(req);
}

} // namespace

extern "C" {

void tcp_request_setup(void)
{
	cache_create_args args = {};
	/* Lock-free lookups may meet a freed request: its memory stays a request. */
	request_cache = __kmem_cache_create_args("request_sock_TCP", sizeof(request_sock), &args,
						 SLABF_RCU_TYPESAFE);
	if (!request_cache)
		panic("TCP: the request cache could not be made\n");
	tcp4_request_sock_ops.cache = request_cache;
	tcp6_request_sock_ops.cache = request_cache;
}

request_sock *inet_request_alloc(const request_sock_operations *ops, sock *listener,
				 bool attach_listener)
{
	auto *req = static_cast<request_sock *>(kmem_cache_alloc(ops->cache, GFP_ATOMIC));
	if (!req)
		return nullptr;
	memset(req, 0, sizeof(*req));
	if (attach_listener) {
		if (!refcount_inc_not_zero(&listener->refcnt)) {
			kmem_cache_free(ops->cache, req);
			return nullptr;
		}
	}
	req->listener = listener;
	req->ops = ops;
	hash_list_node_init(&req->node);
	hash_list_node_init(&req->bind_node);
	INIT_LIST_HEAD(&req->proto_node);
	refcount_set(&req->refcnt, 0);
	req->state = TCP_NEW_SYN_RECV;
	req->net = sock_net(listener);
	req->family = listener->family;
	req->prot = listener->prot;
	req->tfo_option.len = -1;
	timer_setup(&req->timer, request_timer_fired, 0);
	return req;
}

void request_sock_free(request_sock *req)
{
	if (req->ops->destructor)
		req->ops->destructor(req);
	if (req->listener)
		sock_put(req->listener);
	kfree(req->saved_syn);
	if (req->pktopts)
		skb_free_now(req->pktopts);
	kmem_cache_free(req->ops->cache, req);
}

void inet_request_put(request_sock *req)
{
	if (refcount_dec_and_test(&req->refcnt))
		request_sock_free(req);
}

bool inet_request_hash_add(sock *listener, request_sock *req)
{
	bool duplicate = false;
	if (!inet_established_insert(req_as_sock(req), nullptr, &duplicate))
		return false;
	req->timeout = HZ;
	/* References: the chain's, the timer's and the caller's. */
	refcount_set(&req->refcnt, 3);
	(void)mod_timer(&req->timer, jiffies + req->timeout);
	req->queued = true;
	req->young = true;
	tcp_request_count_add(listener, 1, 1);
	return true;
}

bool inet_request_drop(sock *listener, request_sock *req, bool from_timer)
{
	(void)listener;
	bool unlinked = inet_established_remove(req_as_sock(req));
	if (!from_timer && timer_delete_sync(&req->timer))
		inet_request_put(req);
	if (unlinked) {
		request_uncount(req);
		inet_request_put(req);
	}
	return unlinked;
}

void inet_request_drop_and_put(sock *listener, request_sock *req)
{
	(void)inet_request_drop(listener, req, false);
	inet_request_put(req);
}

sock *inet_request_queue_add(sock *listener, request_sock *req, sock *child)
{
	tcp_sock *lp = tcp_sk(listener);
	spin_lock(&listener->lock.slock);
	if (listener->state != TCP_LISTEN) {
		spin_unlock(&listener->lock.slock);
		inet_child_discard(listener, req, child);
		return nullptr;
	}
	/* The request carries its child to accept(), at the queue's tail. */
	req->child = child;
	request_list_append(&lp->accept_head, &lp->accept_tail, req);
	listener->ack_backlog++;
	spin_unlock(&listener->lock.slock);
	return child;
}

request_sock *inet_accept_queue_take(sock *listener)
{
	tcp_sock *lp = tcp_sk(listener);
	spin_lock_bh(&listener->lock.slock);
	request_sock *req = request_list_pop(&lp->accept_head, &lp->accept_tail);
	if (req)
		listener->ack_backlog--;
	spin_unlock_bh(&listener->lock.slock);
	return req;
}

sock *inet_accept_child_take(request_sock *req, bool *release)
{
	sock *child = req->child;
	tcp_sock *lp = tcp_sk(req->listener);
	/* A Fast Open child whose handshake goes on keeps its request: the handshake's end frees
	 * it. */
	spin_lock_bh(&lp->queue_lock);
	*release = !req->tfo_listener;
	if (req->tfo_listener)
		req->child = nullptr;
	spin_unlock_bh(&lp->queue_lock);
	return child;
}

sock *inet_child_handover(sock *listener, sock *child, request_sock *req,
			  bool own_req) NO_THREAD_SAFETY_ANALYSIS
{
	if (own_req) {
		/* The child took the request's place: the request leaves its first listener's
		 * queue (its timer and its chain reference go). */
		sock *first = req->listener;
		if (timer_delete_sync(&req->timer))
			inet_request_put(req);
		request_uncount(req);
		inet_request_put(req);
		if (first == listener) {
			/* The caller's reference is the accept queue's now. */
			if (inet_request_queue_add(listener, req, child))
				return child;
		} else {
			/* A child made for another listener of the group (its first one stopped):
			 * a copy of the request carries it there. */
			sock_hold(listener);
			request_sock *nreq = request_clone(req, listener);
			if (!nreq) {
				inet_child_discard(listener, req, child);
			} else {
				refcount_set(&nreq->refcnt, 1);
				if (inet_request_queue_add(listener, nreq, child)) {
					tcp_ext_count(sock_net(listener),
						      TCPEXT_MIGRATE_REQ_SUCCESS);
					inet_request_put(req);
					return child;
				}
				tcp_ext_count(sock_net(listener), TCPEXT_MIGRATE_REQ_FAILURE);
				inet_request_put(nreq);
			}
		}
	}
	spin_unlock(&child->lock.slock);
	sock_put(child);
	return nullptr;
}

void inet_listen_stop(sock *listener) NO_THREAD_SAFETY_ANALYSIS
{
	net_namespace *net = sock_net(listener);
	while (request_sock *req = inet_accept_queue_take(listener)) {
		sock *child = req->child;
		tcp_sock *cp = tcp_sk(child);
		spin_lock_bh(&child->lock.slock);
		sock_hold(child);
		/* Another listener of the port-sharing group takes the child, with a copy of its
		 * request ("tcp_migrate_req"); else the child is reset and forgotten. */
		sock *to = tcp_migration_target(listener, child);
		request_sock *nreq = to ? request_clone(req, to) : nullptr;
		if (nreq) {
			refcount_set(&nreq->refcnt, 1);
			sock_hold(to);
			cp->listener = to;
			sock_put(listener);
			/* A Fast Open child's request is the copy now, counted where it went. */
			if (cp->fastopen_request_sock == req) {
				tcp_sock *lp = tcp_sk(listener), *tp = tcp_sk(to);
				spin_lock_bh(&lp->queue_lock);
				lp->tfo_pending--;
				spin_unlock_bh(&lp->queue_lock);
				spin_lock_bh(&tp->queue_lock);
				tp->tfo_pending++;
				cp->fastopen_request_sock = nreq;
				spin_unlock_bh(&tp->queue_lock);
				req->tfo_listener = false;
			}
			bool fastopen = cp->fastopen_request_sock == nreq;
			if (inet_request_queue_add(to, nreq, child)) {
				tcp_ext_count(net, TCPEXT_MIGRATE_REQ_SUCCESS);
				to->data_ready(to);
			} else {
				/* The child was forgotten; a Fast Open one released the copy. */
				tcp_ext_count(net, TCPEXT_MIGRATE_REQ_FAILURE);
				if (!fastopen)
					inet_request_put(nreq);
			}
		} else {
			inet_child_discard(listener, req, child);
		}
		inet_request_put(req);
		spin_unlock_bh(&child->lock.slock);
		sock_put(child);
	}
}

void inet_child_discard(sock *listener, request_sock *req, sock *child)
{
	(void)listener;
	(void)req;
	/* Reset (unless its connection ended already), orphaned and gone with its last
	 * reference. */
	tcp_sock *tp = tcp_sk(child);
	if ((1u << child->state) &
	    (TCPF_ESTABLISHED | TCPF_SYN_RECV | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2 | TCPF_CLOSE_WAIT))
		tcp_send_reset(child);
	if (!tp->orphan_counted) {
		tp->orphan_counted = true;
		tcp_orphan_count_add(1);
	}
	sock_set_flag(child, SOCK_FLAG_DEAD);
	tfo_request_remove(child, false);
	tcp_finish_connection(child);
}

sock *tcp_migration_target(sock *listener, sock *sk)
{
	net_namespace *net = sock_net(listener);
	if (!tcp_net(net)->tcp_migrate_req || !(listener->reuse & 1))
		return nullptr;
	/* The closing listener's port-sharing group picks a live member by the socket's hash. */
	rcu_read_lock();
	sock *to = reuseport_move_request(listener, sk, nullptr);
	if (to && (to->state != TCP_LISTEN || !refcount_inc_not_zero(&to->refcnt)))
		to = nullptr;
	rcu_read_unlock();
	if (!to)
		tcp_ext_count(net, TCPEXT_MIGRATE_REQ_FAILURE);
	return to;
}

int tcp_resend_synack(sock *listener, request_sock *req)
{
	int err = req->af_ops->send_synack(listener, nullptr, req, &req->tfo_option,
					   TCP_SYNACK_NORMAL, nullptr);
	if (!err) {
		tcp_count(req->net, TCPSTAT_RETRANS_SEGS);
		tcp_ext_count(req->net, TCPEXT_SYN_RETRANS);
		/* A Fast Open child's SYN-ACK is one of its retransmissions. */
		if (listener->state != TCP_LISTEN)
			tcp_sk(listener)->retrans_total++;
		req->num_retrans++;
	}
	return err;
}

void tcp_request_init_rwin(request_sock *req, sock *listener, dst *d)
{
	tcp_sock *lp = tcp_sk(listener);
	u32 full = u32((u64(listener->rcvbuf) * lp->window_scaling_ratio) >> 8);
	/* What the route advertises (its "advmss" metric, else what its MTU gives), within the
	 * listener's TCP_MAXSEG. */
	u32 mss = d ? tcp_route_advmss(d) : TCP_MSS_DEFAULT;
	if (mss > 65535)
		mss = 65535;
	if (lp->peer_options.user_mss && lp->peer_options.user_mss < mss)
		mss = lp->peer_options.user_mss;
	req->advmss = u16(mss);
	/* The listener's TCP_WINDOW_CLAMP, else the route's window metric (with the buffer
	 * locked, at most the buffer's space) bounds the window offered in the SYN-ACK; the
	 * route's initial receive window (in segments) the first offer. */
	u32 clamp = lp->rcv_window_clamp;
	if (!clamp && d)
		clamp = dst_metric_raw(d, RTAX_WINDOW);
	if ((listener->userlocks & SOCK_RCVBUF_LOCK) && (!clamp || clamp > full))
		clamp = full;
	u8 wscale = 0;
	tcp_initial_window(listener, full, req->tstamp_ok ? mss - 12 : mss, &req->rcv_wnd, &clamp,
			   req->wscale_ok, &wscale, d ? dst_metric_raw(d, RTAX_INITRWND) : 0);
	req->rcv_wscale = wscale;
	req->rcv_window_clamp = clamp;
}

void tcp_in_ecn_create_request(request_sock *req, const skbuff *skb, sock *listener, dst *d)
{
	tcp_segment_cb *cb = tcp_cb(const_cast<skbuff *>(skb));
	const auto *th =
	    reinterpret_cast<const tcp_header *>(skb_transport_header(const_cast<skbuff *>(skb)));
	const tcp_sock *lp = tcp_sk(listener);
	/* A SYN offering Accurate ECN (AE, CWR, ECE neither 000 nor 011) gets it with "tcp_ecn"
	 * 3 or more; one asking for classic ECN (ECE and CWR) gets that unless "tcp_ecn" is 0,
	 * when it came Not-ECT or with AE or a reserved bit set; and always when the congestion
	 * control needs ECN. */
	if (tcp_accecn_syn_requested(listener, cb->tcp_flags)) {
		req->ecn_ok = true;
		req->accecn_ok = true;
		req->syn_ect_rcv = cb->ip_dsfield & INET_ECN_MASK;
		return;
	}
	bool asked = (th->flags & (TCPHDR_ECE | TCPHDR_CWR)) == (TCPHDR_ECE | TCPHDR_CWR);
	if (!asked)
		return;
	bool plain =
	    !(cb->ip_dsfield & INET_ECN_MASK) || (cb->tcp_flags & TCPHDR_AE) || (th->doff & 0x0e);
	/* The route may turn ECN on ("features ecn") or name an algorithm that needs it. */
	u32 features = d ? dst_metric_raw(d, RTAX_FEATURES) : 0;
	bool needed = (lp->ca_ops && (lp->ca_ops->flags & TCP_CA_NEEDS_ECN)) ||
		      (features & ROUTE_FEATURE_CA_ECN);
	req->ecn_ok =
	    (plain && (tcp_net(req->net)->tcp_ecn || (features & RTAX_FEATURE_ECN))) || needed;
}

int tcp_in_conn_request(const request_sock_operations *ops, const tcp_request_af_operations *af_ops,
			sock *listener, skbuff *skb, u32 isn) NO_THREAD_SAFETY_ANALYSIS
{
	net_namespace *net = sock_net(listener);
	tcp_sock *lp = tcp_sk(listener);
	const auto *th = reinterpret_cast<const tcp_header *>(skb_transport_header(skb));
	tcp_segment_cb *cb = tcp_cb(skb);
	/* A full request queue or accept queue drops the SYN (there are no SYN cookies). The
	 * request queue is full past the listen backlog or at "tcp_max_syn_backlog". */
	if (!isn && (lp->requests_queued > listener->max_ack_backlog ||
		     lp->requests_queued >= load_once(tcp_net(net)->tcp_max_syn_backlog))) {
		tcp_in_syn_flood(listener);
		return 0;
	}
	if (listener->ack_backlog > listener->max_ack_backlog) {
		tcp_ext_count(net, TCPEXT_LISTEN_OVERFLOWS);
		tcp_listen_drop(listener);
		return 0;
	}
	request_sock *req = inet_request_alloc(ops, listener, true);
	if (!req) {
		tcp_listen_drop(listener);
		return 0;
	}
	req->af_ops = af_ops;
	u32 h = get_random_u32();
	req->txhash = h ? h : 1;
	tcp_parsed_options opts = {};
	tcp_parse_options(net, th, &opts, false);
	tcp_net_state *ts = tcp_net(net);
	u16 clamp = opts.mss ? opts.mss : af_ops->mss_clamp;
	if (lp->peer_options.user_mss && lp->peer_options.user_mss < clamp)
		clamp = lp->peer_options.user_mss;
	req->mss = clamp;
	req->tstamp_ok = opts.saw_tstamp && ts->tcp_timestamps;
	req->ts_recent = req->tstamp_ok ? opts.rcv_tsval : 0;
	req->sack_ok = opts.sack_ok && ts->tcp_sack;
	req->wscale_ok = opts.wscale_ok && ts->tcp_window_scaling;
	req->snd_wscale = req->wscale_ok ? opts.snd_wscale : 0;
	req->rcv_isn = cb->seq;
	req->rcv_nxt = cb->seq + 1;
	req->dport = th->source;
	req->sport = th->dest;
	req->num = be16_to_cpu(th->dest);
	req->mark = listener->mark ? listener->mark : ts->tcp_fwmark_accept ? skb->mark : 0;
	req->bound_dev_if = listener->bound_dev_if;
	req->iif = skb->skb_iif;
	req->syn_tos = cb->ip_dsfield;
	req->reuse = listener->reuse;
	req->ipv6only = listener->ipv6only;
	dst *d = af_ops->route_req(listener, skb, req, isn);
	if (!d) {
		inet_request_put_new(req);
		tcp_listen_drop(listener);
		return 0;
	}
	if (req->tstamp_ok || !isn) {
		tcp_request_seq seq;
		af_ops->init_seq(&seq, net, skb);
		if (req->tstamp_ok) {
			/* The route says which clock the timestamps count. */
			req->usec_ts = dst_metric_raw(d, RTAX_FEATURES) & RTAX_FEATURE_TCP_USEC_TS;
			req->ts_off = seq.ts_offset;
		}
		if (!isn)
			isn = seq.isn;
	}
	req->snt_isn = isn;
	tcp_in_ecn_create_request(req, skb, listener, d);
	tcp_request_init_rwin(req, listener, d);
	/* TCP_SAVE_SYN: the SYN's headers for the child's user. */
	tcp_saved_syn_keep_request(req, listener, skb);
	tfo_cookie syn_cookie = opts.fastopen, reply;
	if (!opts.fastopen_seen)
		syn_cookie.len = -1;
	int verdict = tfo_try(listener, skb, &syn_cookie, &reply);
	req->tfo_option = reply;
	if (verdict != TFO_REFUSED) {
		/* Fast Open: the child now, with the SYN's data. */
		req->tfo_listener = true;
		bool own = false;
		sock *child =
		    tcp_af(listener)->create_child(listener, skb, req, nullptr, nullptr, &own);
		if (!child) {
			tcp_ext_count(net, TCPEXT_FASTOPEN_PASSIVE_FAIL);
			dst_release(d);
			inet_request_put_new(req);
			tcp_listen_drop(listener);
			return 0;
		}
		/* The request stays the child's until its SYN-ACK is acknowledged; the child's
		 * retransmission timer sends that again (a failed send is left to it). */
		tfo_child_accepted(listener, child, req, skb, tcp_header_len(th));
		if (af_ops->send_synack(child, d, req, &req->tfo_option, TCP_SYNACK_FASTOPEN,
					skb) == 0 &&
		    !req->snt_synack)
			req->snt_synack = tcp_clock_ms() ? tcp_clock_ms() : 1;
		/* The child may be accepted and read before the handshake ends. */
		if (inet_request_queue_add(listener, req, child))
			listener->data_ready(listener);
		spin_unlock(&child->lock.slock);
		sock_put(child);
		inet_request_put(req);
		return 0;
	}
	req->tfo_listener = false;
	if (!inet_request_hash_add(listener, req)) {
		dst_release(d);
		inet_request_put_new(req);
		return 0;
	}
	if (af_ops->send_synack(listener, d, req, &req->tfo_option, TCP_SYNACK_NORMAL, skb) == 0)
		req->snt_synack = tcp_clock_ms() ? tcp_clock_ms() : 1;
	inet_request_put(req);
	return 0;
}

void inet_conn_prepare_forced_close(sock *child) NO_THREAD_SAFETY_ANALYSIS
{
	/* Never handed to anyone: unlocked, with the creator's one reference, an orphan, dead,
	 * that the close that follows destroys. */
	spin_unlock(&child->lock.slock);
	sock_put(child);
	sock_set_flag(child, SOCK_FLAG_DEAD);
	tcp_sock *tp = tcp_sk(child);
	if (!tp->orphan_counted) {
		tp->orphan_counted = true;
		tcp_orphan_count_add(1);
	}
}

sock *inet_child_clone(sock *listener, request_sock *req)
{
	sock *child = sock_clone_locked(listener, GFP_ATOMIC);
	if (!child)
		return nullptr;
	child->destruct =
	    listener->family == SOCK_FAMILY_INET6 ? listener->destruct : inet_sock_final_free;
	child->mark = req->mark;
	inet_socket_record *ci = inet_sk(child), *li = inet_sk(listener);
	ci->uc_ttl = li->uc_ttl;
	ci->tos = li->tos;
	ci->pmtudisc = li->pmtudisc;
	ci->mc_ttl = 1;
	INIT_LIST_HEAD(&ci->table_node);
	tcp_socket_init(child);
	child->sndbuf = listener->sndbuf;
	child->rcvbuf = listener->rcvbuf;
	child->backlog.limit = u32(child->rcvbuf);
	/* The connection part takes the listener's congestion control, user timeout and RTO
	 * bounds (its port buckets, counts and accept queue start empty). */
	inet_connection_sock *cc = inet_conn_sk(child), *lc = inet_conn_sk(listener);
	cc->ca_ops = lc->ca_ops;
	cc->user_timeout = lc->user_timeout;
	cc->rto_min = lc->rto_min;
	cc->rto_max = lc->rto_max;
	tcp_sock *tp = tcp_sk(child);
	tcp_sock *lp = tcp_sk(listener);
	tp->nagle_mode = u8((tp->nagle_mode & ~TCP_NAGLE_OFF) | (lp->nagle_mode & TCP_NAGLE_OFF));
	tp->peer_options.user_mss = lp->peer_options.user_mss;
	tp->fin_wait2_time = lp->fin_wait2_time;
	/* The rest of what the listener's user set is the child's too (TCP_CORK once the
	 * handshake is done). */
	tp->keepalive_idle = lp->keepalive_idle;
	tp->keepalive_interval = lp->keepalive_interval;
	tp->keepalive_count = lp->keepalive_count;
	tp->thin_linear_timeouts = lp->thin_linear_timeouts;
	tp->unsent_lowat = lp->unsent_lowat;
	tp->inq_cmsg = lp->inq_cmsg;
	tp->delack_max = lp->delack_max;
	tp->tx_delay_us = lp->tx_delay_us;
	child->dport = req->dport;
	/* The listener's socket filter is the child's too. */
	sk_filter *filter = rcu_dereference_protected(listener->filter, true);
	if (filter) {
		refcount_inc(&filter->refs);
		atomic_add(int(sizeof(sk_filter)), &child->omem_alloc);
		rcu_assign_pointer(child->filter, filter);
	}
	return child;
}

sock *tcp_child_init(sock *listener, request_sock *req, skbuff *skb)
{
	sock *child = inet_child_clone(listener, req);
	if (!child)
		return nullptr;
	tcp_sock *tp = tcp_sk(child);
	const auto *th = reinterpret_cast<const tcp_header *>(skb_transport_header(skb));
	tp->rcv_nxt = tp->read_seq = tp->rcv_window_base = req->rcv_isn + 1;
	tp->segs_received = 1;
	tp->isn = req->snt_isn;
	tp->snd_una = tp->snd_nxt = tp->snd_up = tp->small_seg_end = req->snt_isn + 1;
	tp->queued_seq = tp->push_seq = req->snt_isn + 1;
	tp->snd_wl1 = req->rcv_isn;
	tp->last_rcv_time = u32(jiffies);
	tp->last_data_sent = tcp_clock_ms();
	child->txhash = req->txhash;
	tp->retrans_total = req->num_retrans;
	u16 f = 0;
	if (req->tstamp_ok)
		f |= TCP_PEER_TS_OK;
	if (req->sack_ok)
		f |= TCP_PEER_SACK_OK;
	if (req->wscale_ok)
		f |= u16(TCP_PEER_WSCALE_OK | (req->snd_wscale << 4) | req->rcv_wscale);
	tp->peer_options.flags = f;
	tp->rcv_window_clamp = req->rcv_window_clamp;
	tp->rcv_wnd = tp->rcv_window_limit = req->rcv_wnd;
	tp->rcv_right_edge_max = tp->rcv_nxt + tp->rcv_wnd;
	if (!req->wscale_ok && tp->rcv_window_clamp > 65535)
		tp->rcv_window_clamp = 65535;
	tp->snd_wnd = u32(be16_to_cpu(th->window)) << (req->wscale_ok ? req->snd_wscale : 0);
	if (th->flags & TCPHDR_SYN)
		tp->snd_wnd = be16_to_cpu(th->window);
	tp->peer_window_max = tp->snd_wnd;
	tp->usec_timestamps = req->tstamp_ok && req->usec_ts;
	if (req->tstamp_ok) {
		tp->peer_options.ts_recent = req->ts_recent;
		tp->peer_options.ts_recent_time = seconds_now();
		tp->header_len = sizeof(tcp_header) + TCPOLEN_TSTAMP_ALIGNED;
	} else {
		tp->peer_options.ts_recent_time = 0;
		tp->header_len = sizeof(tcp_header);
	}
	/* A request that timed out starts its child with one RTO recovery behind it. */
	if (req->num_timeout) {
		tp->rto_count = req->num_timeout;
		tp->undo_seq = req->snt_isn;
		/* On the child's timestamp clock. */
		tp->retrans_start =
		    tp->usec_timestamps
			? tcp_timestamp_clock(tp) - (tcp_clock_ms() - req->snt_synack) * 1000
			: req->snt_synack;
		tp->rto_recovery_time = tcp_clock_ms() - req->snt_synack;
		tp->rto_recoveries = 1;
	}
	tp->ts_offset = req->ts_off;
	if (skb->len >= u32(tp->header_len) + TCP_MSS_DEFAULT)
		tp->recv_last_seg_size = skb->len - tp->header_len;
	tp->peer_options.mss_clamp = req->mss;
	if (req->accecn_ok) {
		tp->ecn_state = TCP_ECN_MODE_ACCECN;
		tp->syn_ect_rcv = req->syn_ect_rcv;
		tcp_accecn_set(tp, TCP_ACCECN_PREV_ECN, req->syn_ect_rcv);
		tp->accecn_fail_mode = req->accecn_fail_mode;
		tp->accecn_opt_seen = req->accecn_opt_seen;
	} else {
		tp->ecn_state =
		    req->ecn_ok && !(tp->ca_ops && (tp->ca_ops->flags & TCP_CA_NO_FALLBACK_ECN))
			? TCP_ECN_OK
			: 0;
	}
	tp->fastopen_request = nullptr;
	tp->cwnd_stamp = u32(jiffies);
	tp->ack_quick = TCP_QUICK_ACKS;
	tcp_count(sock_net(listener), TCPSTAT_PASSIVE_OPENS);
	return child;
}

sock *tcp_child_create(sock *listener, skbuff *skb, request_sock *req, request_sock *req_unhash,
		       bool *own_req,
		       int (*setup)(sock *listener, sock *child, skbuff *skb, const tcp_header *th,
				    u32 isn)) NO_THREAD_SAFETY_ANALYSIS
{
	*own_req = false;
	if (listener->ack_backlog > listener->max_ack_backlog) {
		tcp_ext_count(sock_net(listener), TCPEXT_LISTEN_OVERFLOWS);
		tcp_listen_drop(listener);
		return nullptr;
	}
	sock *child = tcp_child_init(listener, req, skb);
	if (!child) {
		tcp_listen_drop(listener);
		return nullptr;
	}
	tcp_sock *tp = tcp_sk(child);
	const auto *th = reinterpret_cast<const tcp_header *>(skb_transport_header(skb));
	/* The IP options to answer with (an IPv4 peer's): lent by the request until the child
	 * holds its place. */
	inet_sk(child)->opt = req->ip_opt;
	/* The addresses, the route and the port come from the listener's family. */
	if (setup(listener, child, skb, th, req->snt_isn)) {
		inet_sk(child)->opt = nullptr;
		spin_unlock(&child->lock.slock);
		sk_free(child);
		tcp_listen_drop(listener);
		return nullptr;
	}
	/* The route's device: its offloads and the sizes a send may build, as for a socket that
	 * connects. */
	sock_apply_route_caps(child, child->dst_cache);
	tcp_child_choose_congestion(child, listener, child->dst_cache);
	u32 mtu = dst_mtu(child->dst_cache);
	/* What the route advertises; the listener's TCP_MAXSEG lowers it. */
	u32 advmss = tcp_route_advmss(child->dst_cache);
	tp->advmss = u16(advmss > 65535 ? 65535 : advmss);
	if (tp->peer_options.user_mss && tp->peer_options.user_mss < tp->advmss)
		tp->advmss = tp->peer_options.user_mss;
	if (tp->peer_options.user_mss && tp->peer_options.user_mss < tp->peer_options.mss_clamp)
		tp->peer_options.mss_clamp = tp->peer_options.user_mss;
	tcp_mtu_probe_init(child);
	tcp_resync_mss(child, mtu);
	inet_sock_state_store(child, TCP_SYN_RECV);
	sock_hold(listener);
	tp->listener = listener;
	/* In the request's place (a Fast Open child, made at the SYN, in a place of its own). */
	bool duplicate = false;
	*own_req = req_unhash ? inet_established_insert(child, req_as_sock(req_unhash), nullptr)
			      : inet_established_insert(child, nullptr, &duplicate);
	if (!*own_req) {
		/* Another context made the child first, or the tuple is taken: this one goes. */
		inet_sk(child)->opt = nullptr;
		inet_conn_prepare_forced_close(child);
		tcp_finish_connection(child);
		return nullptr;
	}
	/* The request's saved SYN, packet information and IP options are the child's now. A Fast
	 * Open request stays to send its SYN-ACK (and resend it): it keeps its options, the child
	 * gets a copy (or, short of memory, the options themselves). */
	tcp_saved_syn_take(child, req);
	ipv4_options_block *copy = nullptr;
	if (!req_unhash && req->ip_opt) {
		copy = static_cast<ipv4_options_block *>(
		    kmalloc(sizeof(ipv4_options_block), GFP_ATOMIC));
		if (copy)
			*copy = *req->ip_opt;
	}
	if (copy)
		inet_sk(child)->opt = copy;
	else
		req->ip_opt = nullptr;
	/* Locked, with the caller's reference (the clone's second). */
	return child;
}

sock *tcp_syn_recv_check(sock *listener, skbuff *skb, request_sock *req, bool fastopen,
			 bool *stolen, tcp_drop_reason *reason)
{
	net_namespace *net = req->net;
	tcp_segment_cb *cb = tcp_cb(skb);
	const auto *th = reinterpret_cast<const tcp_header *>(skb_transport_header(skb));
	u8 flags = th->flags & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
	tcp_parsed_options opts = {};
	bool paws_reject = false, tsecr_reject = false;
	*reason = tcp_drop_reason(0);
	if (tcp_header_len(th) > sizeof(tcp_header)) {
		tcp_parse_options(sock_net(listener), th, &opts, false);
		if (opts.saw_tstamp) {
			if (opts.rcv_tsecr && req->tstamp_ok && !fastopen &&
			    (seq_before(opts.rcv_tsecr, req->synack_tsval_first) ||
			     seq_after(opts.rcv_tsecr, req->synack_tsval_last)))
				tsecr_reject = true;
			if (opts.rcv_tsecr)
				opts.rcv_tsecr -= req->ts_off;
			s32 ts_time = seconds_now() - s32(request_interval(req) / HZ);
			paws_reject =
			    request_paws_rejects(req, opts.rcv_tsval, ts_time, flags & TCPHDR_RST);
		}
	}
	/* The peer lost our SYN-ACK: it goes again, at most once per rate-limit interval, and
	 * the request timer starts over. */
	if (cb->seq == req->rcv_isn && flags == TCPHDR_SYN && !paws_reject) {
		if (!request_oow_rate_limited(req, skb, TCPEXT_ACK_SKIPPED_SYN_RECV) &&
		    !tcp_resend_synack(listener, req)) {
			if (req->accecn_ok && req->num_retrans > 1)
				req->accecn_fail_mode |= TCP_ACCECN_OPT_FAIL_SEND;
			(void)timer_mod_pending(&req->timer, jiffies + request_interval(req));
		}
		return nullptr;
	}
	/* An ACK of anything but the SYN-ACK: the caller resets (a Fast Open child may have
	 * sent data: its ACK processing judges). */
	if (!fastopen && (flags & TCPHDR_ACK) && !(flags & TCPHDR_RST) &&
	    cb->ack_seq != req->snt_isn + 1)
		return listener;
	if (paws_reject || tsecr_reject ||
	    !request_in_window(cb->seq, cb->end_seq, req->rcv_nxt, req->rcv_nxt + req->rcv_wnd)) {
		if (!(flags & TCPHDR_RST) &&
		    !request_oow_rate_limited(req, skb, TCPEXT_ACK_SKIPPED_SYN_RECV))
			req->ops->send_ack(listener, skb, req);
		if (paws_reject) {
			tcp_ext_count(net, TCPEXT_PAWS_ESTAB);
			*reason = tcp_drop_reason::TCP_RFC7323_PAWS;
		} else if (tsecr_reject) {
			tcp_ext_count(net, TCPEXT_TSECR_REJECTED);
			*reason = tcp_drop_reason::TCP_RFC7323_TSECR;
		} else {
			*reason = tcp_drop_reason::TCP_OVERWINDOW;
		}
		return nullptr;
	}
	if (cb->seq == req->rcv_isn)
		flags &= u8(~TCPHDR_SYN);
	/* An in-window reset off RCV.NXT: a challenge (RFC 5961). */
	if ((flags & TCPHDR_RST) && cb->seq != req->rcv_nxt) {
		tcp_in_request_challenge_ack(listener, skb, req);
		*reason = tcp_drop_reason::TCP_RESET;
		return nullptr;
	}
	if (flags & (TCPHDR_RST | TCPHDR_SYN)) {
		tcp_count(net, TCPSTAT_ATTEMPT_FAILS);
		goto embryonic_reset;
	}
	if (!(flags & TCPHDR_ACK)) {
		*reason = tcp_drop_reason::TCP_FLAGS;
		return nullptr;
	}
	/* A Fast Open child goes on with the segment itself. */
	if (fastopen)
		return listener;
	/* Deferred accept: a final ACK without data waits for data, or for the period's end. */
	if (req->num_timeout < tcp_sk(listener)->defer_accept && cb->end_seq == req->rcv_isn + 1) {
		req->acked = true;
		tcp_ext_count(net, TCPEXT_DEFER_ACCEPT_DROP);
		return nullptr;
	}
	if (req->accecn_ok && opts.accecn_offset && req->accecn_opt_seen == TCP_ACCECN_OPT_NOT_SEEN)
		request_accecn_option_seen(req,
					   reinterpret_cast<const u8 *>(th) + opts.accecn_offset);
	{
		bool own = false;
		sock *child =
		    tcp_af(listener)->create_child(listener, skb, req, nullptr, req, &own);
		if (!child)
			goto overflow;
		tcp_sock *tp = tcp_sk(child);
		if (own && opts.saw_tstamp && !seq_after(cb->seq, req->rcv_nxt)) {
			tp->peer_options.ts_recent = opts.rcv_tsval;
			tp->peer_options.ts_recent_time = seconds_now();
		}
		tcp_in_synack_rtt_sample(child, req);
		if (!own)
			*stolen = true;
		return inet_child_handover(listener, child, req, own);
	}
overflow:
	*reason = tcp_drop_reason::TCP_LISTEN_OVERFLOW;
	if (listener != req->listener)
		tcp_ext_count(net, TCPEXT_MIGRATE_REQ_FAILURE);
	if (!tcp_net(net)->tcp_abort_on_overflow) {
		/* The peer retransmits and finds room later. */
		req->acked = true;
		return nullptr;
	}
embryonic_reset:
	if (!(flags & TCPHDR_RST)) {
		req->ops->send_reset(net, skb);
		if (*reason == tcp_drop_reason(0))
			*reason = tcp_drop_reason::TCP_INVALID_SYN;
	} else {
		*reason = tcp_drop_reason::TCP_RESET;
		/* A Fast Open child is reset, its request held for a while. */
		if (fastopen)
			tcp_in_reset(listener, skb);
	}
	if (fastopen)
		return nullptr;
	if (inet_request_drop(listener, req, false))
		tcp_ext_count(net, TCPEXT_EMBRYONIC_RSTS);
	else
		*stolen = true;
	return nullptr;
}

tcp_drop_reason tcp_child_feed(sock *listener, sock *child, skbuff *skb) NO_THREAD_SAFETY_ANALYSIS
{
	tcp_drop_reason reason = tcp_drop_reason(0);
	int before = child->state;
	if (!sock_owned_by_user(child)) {
		if (child->backlog_rcv)
			(void)child->backlog_rcv(child, skb);
		else
			(void)tcp_in_state_machine(child, skb);
		if (before == TCP_SYN_RECV && child->state != TCP_SYN_RECV)
			listener->data_ready(listener);
	} else if (sock_add_backlog(child, skb, ~0u)) {
		skb_free_now(skb);
	}
	spin_unlock(&child->lock.slock);
	sock_put(child);
	return reason;
}

int tcp_request_receive(sock *sk, skbuff *skb) NO_THREAD_SAFETY_ANALYSIS
{
	request_sock *req = tcp_req(sk);
	net_namespace *net = req->net;
	sock *listener = req->listener;
	if (listener->state != TCP_LISTEN) {
		/* Another listener of the group takes the request over, or it goes and the
		 * segment is looked up again. */
		sock *to = tcp_migration_target(listener, req_as_sock(req));
		if (!to) {
			/* The reset in the segment's own family. */
			const request_sock_operations *ops = req->ops;
			inet_request_drop_and_put(listener, req);
			const auto *th =
			    reinterpret_cast<const tcp_header *>(skb_transport_header(skb));
			sock *l = tcp_listener_for_segment(net, skb, th);
			if (l)
				return tcp_receive_on_socket(l, skb);
			ops->send_reset(net, skb);
			skb_free_now(skb);
			return 0;
		}
		/* This segment is the new listener's; the request stays counted where it was
		 * until a child replaces it. */
		listener = to;
	} else {
		sock_hold(listener);
	}
	/* The listener's filter judges the segments of its requests. */
	if (tcp_filter_refuses(listener, skb)) {
		sock_drops_inc(listener);
		sk_skb_reason_drop(listener, skb, DROP_SOCKET_FILTER);
		sock_put(listener);
		inet_request_put(req);
		return 0;
	}
	bool stolen = false;
	tcp_drop_reason reason = tcp_drop_reason(0);
	sock *nsk = tcp_syn_recv_check(listener, skb, req, false, &stolen, &reason);
	if (!nsk) {
		/* The listener's own drop count is for its listen drops only. */
		if (reason == tcp_drop_reason(0))
			skb_free_now(skb);
		else
			sk_skb_reason_drop(listener, skb, u32(reason));
	} else if (nsk == listener) {
		req->ops->send_reset(net, skb);
		sk_skb_reason_drop(listener, skb, u32(tcp_drop_reason::TCP_INVALID_ACK_SEQUENCE));
	} else {
		/* The lookup's reference of the request went to the accept queue. */
		(void)tcp_child_feed(listener, nsk, skb);
		sock_put(listener);
		return 0;
	}
	sock_put(listener);
	inet_request_put(req);
	return 0;
}

void tcp_in_synack_rtt_sample(sock *child, const request_sock *req)
{
	/* Karn: a SYN-ACK sent again gives no sample. */
	if (!req->num_retrans && req->snt_synack)
		tcp_in_ack_update_rtt(child, tcp_clock_ms() - req->snt_synack, false);
}

void tcp_request_error(request_sock *req, u32 seq, bool abort)
{
	if (seq != req->snt_isn) {
		tcp_ext_count(req->net, TCPEXT_OUT_OF_WINDOW_ICMPS);
	} else if (abort) {
		sock *listener = req->listener;
		if (inet_request_drop(listener, req))
			tcp_listen_drop(listener);
	}
	inet_request_put(req);
}

/* A request never hashed: it goes with the caller's reference. */
void inet_request_put_new(request_sock *req)
{
	refcount_set(&req->refcnt, 1);
	inet_request_put(req);
}

} // extern "C"
