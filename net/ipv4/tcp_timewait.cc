/*
 * TIME-WAIT records: when a connection closes actively, a small record
 * takes the full socket's place in the connection table and the port
 * tables. It keeps the four-tuple for the wait, answers late segments
 * (an ACK, a reset), lets a new SYN above the old sequence or a connect()
 * take the tuple over, and goes with its timer. An orphan waiting for the
 * peer's FIN in FIN-WAIT-2 becomes one too (substate FIN-WAIT-2).
 */
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/net_namespace.h>
#include <norva/panic.h>
#include <norva/slab.h>

#include <asm/checksum.h>

#include "tcp_internal.h"

namespace
{

constexpr u32 TW_LEN = 60 * HZ;
constexpr u32 TW_KILL_MAX = 4 * HZ;
/* A peer timestamp older than this (24 days) no longer rejects anything. */
constexpr s32 PAWS_IDLE_SECONDS = 24 * 24 * 60 * 60;
/* A reset is taken whatever its timestamp once TS.Recent is older than this. */
constexpr s32 PAWS_RESET_SECONDS = 60;

kmem_cache *tw_cache;

s32 seconds_now(void)
{
	return s32(jiffies / HZ) + 1;
}

/* The record leaves the tables and the count, and its timer's reference goes. */
void tw_kill(tw_sock *tw)
{
	inet_tw_unlink(tw);
	atomic_dec(&tcp_net(tw->net)->tw_control.count);
	inet_tw_put(tw);
}

void tw_expired(timer_list *t)
{
	tw_kill(record_of(t, tw_sock, timer));
}

/* Shuts the timer down; when it was still pending, the record goes as at expiry. */
void tw_deschedule(tw_sock *tw)
{
	if (timer_shutdown(&tw->timer))
		tw_kill(tw);
}

/* RFC 7323's test of a segment's timestamp against TS.Recent: true rejects it. */
bool paws_rejects(const tw_sock *tw, u32 tsval, bool rst)
{
	if (s32(tw->ts_recent - tsval) <= 0)
		return false;
	s32 age = seconds_now() - tw->ts_recent_time;
	if (age >= PAWS_IDLE_SECONDS || !tw->ts_recent)
		return false;
	return !(rst && age >= PAWS_RESET_SECONDS);
}

/* The out-of-window ACK unless one went within "tcp_invalid_ratelimit" (then counted). */
tcp_tw_verdict oow_ack(tw_sock *tw, tcp_ext_counter skipped)
{
	u32 now = u32(jiffies);
	s32 since = s32(now - tw->last_oow_ack);
	if (tw->last_oow_ack && since >= 0 && since < tcp_net(tw->net)->tcp_invalid_ratelimit) {
		tcp_ext_count(tw->net, skipped);
		return TCP_TW_DONE;
	}
	tw->last_oow_ack = now ? now : 1;
	return TCP_TW_OOW_ACK;
}

/* A stateless ACK: a bare header, with the timestamp option when there is an echo to send. */
struct tcp_ack_reply {
	tcp_header h;
	u8 opt[TCPOLEN_TSTAMP_ALIGNED];
};

/* The ACK answering in, from its ports: the reply's length. */
u32 tcp_ack_reply_build(tcp_ack_reply *reply, const skbuff *in, u32 seq, u32 ack, u32 win,
			u32 tsval, u32 tsecr)
{
	const auto *th = reinterpret_cast<const tcp_header *>(skb_transport_header(in));
	*reply = {};
	u32 len = sizeof(tcp_header);
	reply->h.source = th->dest;
	reply->h.dest = th->source;
	reply->h.seq = cpu_to_be32(seq);
	reply->h.ack_seq = cpu_to_be32(ack);
	reply->h.flags = TCPHDR_ACK;
	reply->h.window = cpu_to_be16(u16(win));
	if (tsecr) {
		u8 *o = reply->opt;
		o[0] = TCPOPT_NOP;
		o[1] = TCPOPT_NOP;
		o[2] = TCPOPT_TIMESTAMP;
		o[3] = 10;
		for (int i = 0; i < 4; i++) {
			o[4 + i] = u8(tsval >> (24 - 8 * i));
			o[8 + i] = u8(tsecr >> (24 - 8 * i));
		}
		len += TCPOLEN_TSTAMP_ALIGNED;
	}
	reply->h.doff = u8((len / 4) << 4);
	return len;
}

} // namespace

extern "C" {

void tcp_timewait_setup(void)
{
	cache_create_args args = {};
	/* Lock-free lookups may meet a freed record: its memory stays a record. */
	tw_cache =
	    __kmem_cache_create_args("tw_sock_TCP", sizeof(tw_sock), &args, SLABF_RCU_TYPESAFE);
	if (!tw_cache)
		panic("TCP: the TIME-WAIT cache could not be made\n");
}

tw_sock *inet_tw_alloc(sock *sk, int substate)
{
	tcp_net_state *ts = tcp_net(sock_net(sk));
	if (atomic_read(&ts->tw_control.count) - 1 >= ts->tcp_max_tw_buckets)
		return nullptr;
	auto *tw = static_cast<tw_sock *>(kmem_cache_alloc(tw_cache, GFP_ATOMIC));
	if (!tw)
		return nullptr;
	memset(tw, 0, sizeof(*tw));
	tcp_sock *tp = tcp_sk(sk);
	tw->daddr = sk->daddr;
	tw->rcv_saddr = sk->rcv_saddr;
	tw->hash = sk->hash;
	tw->dport = sk->dport;
	tw->num = sk->num;
	tw->family = sk->family;
	tw->state = TCP_TIME_WAIT;
	tw->reuse = sk->reuse;
	tw->ipv6only = sk->ipv6only;
	tw->bound_dev_if = sk->bound_dev_if;
	hash_list_node_init(&tw->node);
	hash_list_node_init(&tw->bind_node);
	INIT_LIST_HEAD(&tw->proto_node);
	tw->prot = sk->prot;
	tw->net = sock_net(sk);
	memcpy(tw->v6_daddr, sk->v6_daddr, sizeof(tw->v6_daddr));
	memcpy(tw->v6_rcv_saddr, sk->v6_rcv_saddr, sizeof(tw->v6_rcv_saddr));
	tw->cookie = sk->cookie;
	refcount_set(&tw->refcnt, 0);
	tw->substate = u8(substate);
	tw->sport = inet_sk(sk)->sport;
	tw->tos = inet_sk(sk)->tos;
	tw->over_ipv6 = tcp_over_ipv6(sk);
	tw->mark = sk->mark;
	tw->priority = sk->priority;
	tw->txhash = sk->txhash;
	tw->rcv_wscale = tcp_rcv_wscale(&tp->peer_options);
	tw->entered = tcp_clock_ms();
	tw->rcv_nxt = tp->rcv_nxt;
	tw->snd_nxt = tp->snd_nxt;
	tw->rcv_wnd = tcp_in_receive_window(tp);
	tw->ts_recent = tp->peer_options.ts_recent;
	tw->ts_recent_time = tp->peer_options.ts_recent_time;
	tw->ts_offset = tp->ts_offset;
	tw->usec_ts = tp->usec_timestamps;
	tw->tx_delay_us = tp->tx_delay_us;
	timer_setup(&tw->timer, tw_expired, 0);
	if (sk->prot->owner)
		__module_get(sk->prot->owner);
	return tw;
}

void inet_tw_schedule(tw_sock *tw, u32 timeout)
{
	tcp_ext_count(tw->net, timeout <= TW_KILL_MAX ? TCPEXT_TW_KILLED : TCPEXT_TW);
	(void)mod_timer(&tw->timer, jiffies + timeout);
	atomic_inc(&tcp_net(tw->net)->tw_control.count);
}

void inet_tw_reschedule(tw_sock *tw, u32 timeout)
{
	(void)timer_mod_pending(&tw->timer, jiffies + timeout);
}

void inet_tw_deschedule_put(tw_sock *tw)
{
	tw_deschedule(tw);
	inet_tw_put(tw);
}

void inet_tw_put(tw_sock *tw)
{
	if (!refcount_dec_and_test(&tw->refcnt))
		return;
	module *owner = tw->prot->owner;
	kmem_cache_free(tw_cache, tw);
	if (owner)
		module_put(owner);
}

void tcp_enter_time_wait(sock *sk, int substate, u32 timeout)
{
	tw_sock *tw = inet_tw_alloc(sk, substate);
	if (tw) {
		if (substate == TCP_TIME_WAIT) {
			timeout = TW_LEN;
		} else {
			u32 rto = tcp_sk(sk)->rto;
			u32 least = rto * 4 - rto / 2;
			if (timeout < least)
				timeout = least;
		}
		local_bh_disable();
		inet_tw_hashdance(tw, sk);
		inet_tw_schedule(tw, timeout);
		local_bh_enable();
	} else {
		tcp_ext_count(sock_net(sk), TCPEXT_TIME_WAIT_OVERFLOW);
	}
	metrics_save(sk);
	tcp_finish_connection(sk);
}

tcp_tw_verdict tcp_timewait_process(tw_sock *tw, skbuff *skb, const tcp_header *th, u32 *isn)
{
	tcp_segment_cb *cb = tcp_cb(skb);
	u8 flags = th->flags;
	bool rst = flags & TCPHDR_RST, syn = flags & TCPHDR_SYN, ack = flags & TCPHDR_ACK;
	tcp_parsed_options opts = {};
	bool paws_reject = false;
	if (tcp_header_len(th) > sizeof(tcp_header) && tw->ts_recent_time) {
		tcp_parse_options(tw->net, th, &opts, false);
		if (opts.saw_tstamp) {
			if (opts.rcv_tsecr)
				opts.rcv_tsecr -= tw->ts_offset;
			paws_reject = paws_rejects(tw, opts.rcv_tsval, rst);
		}
	}
	u32 rcv_nxt = tw->rcv_nxt;
	if (tw->substate == TCP_FIN_WAIT2) {
		u32 right = rcv_nxt + tw->rcv_wnd;
		bool in_window = cb->seq == rcv_nxt ||
				 (seq_after(cb->end_seq, rcv_nxt) && seq_before(cb->seq, right)) ||
				 (cb->seq == right && cb->end_seq == right);
		if (paws_reject || !in_window)
			return oow_ack(tw, TCPEXT_ACK_SKIPPED_FIN_WAIT2);
		if (rst) {
			tw_deschedule(tw);
			return TCP_TW_DONE;
		}
		if (syn && !seq_before(cb->seq, rcv_nxt))
			return TCP_TW_RST;
		if (!ack || !seq_after(cb->end_seq, rcv_nxt) || cb->end_seq == cb->seq)
			return TCP_TW_DONE;
		if (!(flags & TCPHDR_FIN) || cb->end_seq != rcv_nxt + 1)
			return TCP_TW_RST; /* new data after the half-close */
		/* The peer's FIN: the wait proper begins. */
		tw->substate = TCP_TIME_WAIT;
		tw->rcv_nxt = cb->end_seq;
		if (opts.saw_tstamp) {
			tw->entered = tcp_clock_ms();
			tw->ts_recent_time = seconds_now();
			tw->ts_recent = opts.rcv_tsval;
		}
		inet_tw_reschedule(tw, TW_LEN);
		return TCP_TW_ACK;
	}
	if (!paws_reject && cb->seq == rcv_nxt && (cb->seq == cb->end_seq || rst)) {
		if (rst) {
			if (!tcp_net(tw->net)->tcp_rfc1337) {
				tw_deschedule(tw);
				return TCP_TW_DONE;
			}
		} else {
			inet_tw_reschedule(tw, TW_LEN);
		}
		if (opts.saw_tstamp) {
			tw->ts_recent = opts.rcv_tsval;
			tw->ts_recent_time = seconds_now();
		}
		return TCP_TW_DONE;
	}
	if (syn && !rst && !ack && !paws_reject &&
	    (seq_after(cb->seq, rcv_nxt) ||
	     (opts.saw_tstamp && s32(tw->ts_recent - opts.rcv_tsval) < 0))) {
		u32 next = tw->snd_nxt + 65535 + 2;
		*isn = next ? next : 1;
		return TCP_TW_SYN;
	}
	if (paws_reject)
		tcp_ext_count(tw->net, TCPEXT_PAWS_TIMEWAIT);
	if (!rst) {
		if (paws_reject || ack)
			inet_tw_reschedule(tw, TW_LEN);
		return oow_ack(tw, TCPEXT_ACK_SKIPPED_TIME_WAIT);
	}
	return TCP_TW_DONE;
}

void tcp4_send_ack(net_namespace *net, skbuff *in, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
		   int oif, u8 tos, u32 txhash, u32 mark, u32 priority)
{
	tcp_ack_reply reply;
	u32 len = tcp_ack_reply_build(&reply, in, seq, ack, win, tsval, tsecr);
	tcp_count(net, TCPSTAT_OUT_SEGS);
	const ipv4_header *ih = ip_hdr(in);
	tcp_pseudo_header ph = {ih->daddr, ih->saddr, 0, IPPROTO_TCP, cpu_to_be16(u16(len))};
	ip_reply_params arg = {};
	arg.data = &reply;
	arg.data_len = len;
	arg.csum = __csum_partial(&ph, sizeof(ph), 0);
	arg.csum_offset = int(__builtin_offsetof(tcp_header, check) / 2);
	arg.bound_dev_if = oif;
	arg.tos = tos;
	const ipv4_options none = {};
	/* The control socket answers with the connection's mark and priority. */
	sock *ctl = tcp4_control_sock;
	local_bh_disable();
	ctl->mark = mark;
	ctl->priority = priority;
	ip_send_reply(ctl, nullptr, in, &none, ih->saddr, ih->daddr, &arg, len, 0, txhash);
	ctl->mark = 0;
	ctl->priority = 0;
	local_bh_enable();
}

void tcp_stateless_ack(net_namespace *net, skbuff *in, u32 seq, u32 ack, u32 win, u32 tsval,
		       u32 tsecr, int oif, u8 tos, u32 txhash, u32 mark, u32 priority)
{
	if (in->protocol != cpu_to_be16(ETH_P_IPV6)) {
		tcp4_send_ack(net, in, seq, ack, win, tsval, tsecr, oif, tos, txhash, mark,
			      priority);
		return;
	}
	tcp_ack_reply reply;
	u32 len = tcp_ack_reply_build(&reply, in, seq, ack, win, tsval, tsecr);
	tcp_count(net, TCPSTAT_OUT_SEGS);
	tcp6_send_reply(net, in, &reply, len, tos, oif, mark, priority, txhash);
}

void tcp_tw_send_ack(tw_sock *tw, skbuff *in)
{
	u32 win = tw->rcv_wnd >> tw->rcv_wscale;
	win = win > 65535 ? 65535 : win;
	u32 tsval = tcp_ts_clock(tw->usec_ts) + tw->ts_offset;
	u32 tsecr = tw->ts_recent_time ? tw->ts_recent : 0;
	tcp_stateless_ack(tw->net, in, tw->snd_nxt, tw->rcv_nxt, win, tsval, tsecr,
			  tw->bound_dev_if, tw->tos, tw->txhash, tw->mark, tw->priority);
}

void tcp_tw_purge_namespaces(net_namespace *net)
{
	inet_tw_purge(net);
}

} // extern "C"
