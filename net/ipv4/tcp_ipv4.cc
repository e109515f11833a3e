/*
 * TCP over IPv4: the active open (address checks, the route and source
 * address, port selection, the first sequence number and the options
 * offered on the SYN), ICMP errors about segments this host sent (soft
 * and hard errors per state, the RTO revert of an unreachable, a smaller
 * path MTU shrinking the MSS), and the registration of protocol 6 with
 * the IPv4 receive path.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/panic.h>
#include <norva/random.h>
#include <norva/slab.h>
#include <norva/string.h>

#include <asm/checksum.h>

#include "tcp_internal.h"

extern "C" {

const inet_upper_protocol tcp_protocol = {
    .handler = tcp4_receive,
    .err_handler = tcp4_icmp_error,
    .flags = 0,
    .reserved = 0,
};

int tcp4_pre_connect(sock *, const void *, int len)
{
	return len < int(sizeof(sockaddr_inet)) ? -EINVAL : 0;
}

int tcp4_connect(sock *sk, const void *addr, int len)
{
	const auto *usin = static_cast<const sockaddr_inet *>(addr);
	if (len < int(sizeof(*usin)))
		return -EINVAL;
	if (usin->family != SOCK_FAMILY_INET)
		return -EAFNOSUPPORT;
	inet_socket_record *inet = inet_sk(sk);
	tcp_sock *tp = tcp_sk(sk);
	ipv4_flow_key fl;
	ip_sock_flow_fill(&fl, sk, usin->addr, inet->saddr);
	rtable *rt = ip_route_output_flow(sock_net(sk), &fl);
	if (is_error_ptr(rt)) {
		int err = int(ptr_error(rt));
		if (err == -ENETUNREACH)
			ip_count(sock_net(sk), IPSTAT_OUTNOROUTES);
		return err;
	}
	if (rt->flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
		dst_release(&rt->d);
		return -ENETUNREACH;
	}
	be32 source = inet->saddr == be32{} ? fl.saddr : inet->saddr;
	if (source != sk->rcv_saddr || source != inet->saddr) {
		/* A bound port moves to the (address, port) bucket of its source address. */
		int moved = inet_bind2_update_source(sk, &source, SOCK_FAMILY_INET);
		if (moved) {
			dst_release(&rt->d);
			return moved;
		}
	}
	if (tp->peer_options.ts_recent_time && sk->daddr != usin->addr) {
		tp->peer_options.ts_recent = 0;
		tp->peer_options.ts_recent_time = 0;
		tp->isn = 0;
	}
	sk->dport = usin->port;
	sk->daddr = usin->addr;
	tp->peer_options.mss_clamp = u16(TCP_MSS_DEFAULT);
	tcp_change_state(sk, TCP_SYN_SENT);
	int err = inet_connect_port_select(sk);
	if (err) {
		tcp_change_state(sk, TCP_CLOSE);
		if (sk->family == SOCK_FAMILY_INET)
			inet_bind2_reset_source(sk);
		sk->dport = be16{};
		dst_release(&rt->d);
		return err;
	}
	sock_dst_set(sk, &rt->d);
	sock_apply_route_caps(sk, &rt->d);
	if (!tp->isn)
		tp->isn = net_seq_hash_ipv4(sk->rcv_saddr, sk->daddr, inet->sport, sk->dport);
	return tcp_connect_start(sk, dst_mtu(&rt->d));
}

int tcp_connect_start(sock *sk, u32 mtu)
{
	inet_socket_record *inet = inet_sk(sk);
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	int err;
	/* One draw: the identification counter's start and the flow's transmit hash (a
	 * time-out may draw another). */
	u64 r = get_random_u64_batched();
	inet->id = u32(r);
	sk->txhash = u32(r >> 32) ? u32(r >> 32) : 1;
	u16 f = 0;
	if (ts->tcp_timestamps)
		f |= TCP_PEER_TS_OK;
	if (ts->tcp_sack)
		f |= TCP_PEER_SACK_OK;
	u32 hdrs = u32(tcp_af(sk)->net_header_len) + sizeof(tcp_header);
	tp->advmss = u16(mtu - hdrs > 65535 ? 65535 : mtu - hdrs);
	if (tp->peer_options.user_mss && tp->peer_options.user_mss < tp->advmss)
		tp->advmss = tp->peer_options.user_mss;
	u8 wscale = 0;
	const dst *d = sk->dst_cache;
	/* The route's window metric clamps what the user left unclamped; its initial receive
	 * window (in segments) bounds the first offer. */
	if (!tp->rcv_window_clamp && d)
		tp->rcv_window_clamp = dst_metric_raw(d, RTAX_WINDOW);
	u32 space = window_from_space(tp, sk->rcvbuf);
	/* A buffer the user fixed bounds the clamp. */
	if ((sk->userlocks & SOCK_RCVBUF_LOCK) &&
	    (!tp->rcv_window_clamp || tp->rcv_window_clamp > space))
		tp->rcv_window_clamp = space;
	tcp_initial_window(sk, space, tp->advmss, &tp->rcv_wnd, &tp->rcv_window_clamp,
			   ts->tcp_window_scaling, &wscale,
			   d ? dst_metric_raw(d, RTAX_INITRWND) : 0);
	/* The window offered grows from the first one as well-sized segments arrive. */
	tp->rcv_window_limit = tp->rcv_wnd;
	if (ts->tcp_window_scaling)
		f |= TCP_PEER_WSCALE_OK | wscale;
	tp->peer_options.flags = f;
	tp->header_len = sizeof(tcp_header);
	tcp_mtu_probe_init(sk);
	tcp_resync_mss(sk, mtu);
	(void)ca_route_init(sk, sk->dst_cache);
	/* The route says which clock the timestamps count (TCP_TIMESTAMP sets it in repair). */
	if (!tp->repair_mode)
		tp->usec_timestamps =
		    sk->dst_cache &&
		    (dst_metric_raw(sk->dst_cache, RTAX_FEATURES) & RTAX_FEATURE_TCP_USEC_TS);
	if (tp->repair_mode) {
		/* A restored connection keeps the sequences set through TCP_QUEUE_SEQ and is
		 * established at once, without a SYN. */
		tp->isn = tp->queued_seq;
		tp->peer_options.flags &= 0x0f; /* agreed options come with TCP_REPAIR_OPTIONS */
		tp->ack_quick = 16;
		tcp_repair_connected(sk);
		return 0;
	}
	tp->queued_seq = tp->isn;
	tp->rcv_nxt = 0;
	tp->ack_quick = 16;
	tcp_count(sock_net(sk), TCPSTAT_ACTIVE_OPENS);
	if (tp->fastopen_connect && !tp->fastopen_request) {
		/* With a usable cookie the SYN waits for the first data; else it asks for one. */
		if (tfo_defer_connect(sk, &err))
			return err;
		tfo_request none = {nullptr, 0, 0, nullptr};
		tp->fastopen_request = &none;
		err = tcp_active_open(sk);
		tp->fastopen_request = nullptr;
	} else {
		err = tcp_active_open(sk);
	}
	if (err) {
		tcp_change_state(sk, TCP_CLOSE);
		sk->dport = be16{};
		return err;
	}
	return 0;
}

void tcp_rto_revert(sock *sk, u32 seq)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sock_owned_by_user(sk) || seq != tp->snd_una || !tp->retransmits || !tp->backoff)
		return;
	skbuff *head = tcp_retransmit_queue_head(sk);
	if (!head)
		return;
	tp->backoff--;
	u32 rto = tcp_rto_now(sk);
	u32 elapsed = tcp_clock_ms() - tcp_cb(head)->sent_at;
	if (elapsed < rto)
		tcp_arm_transmit_timer(sk, ICSK_TIME_RETRANS, rto - elapsed);
	else
		tcp_transmit_timer_expired(sk);
}

dst *inet_conn_update_pmtu(sock *sk, u32 mtu)
{
	dst *d = sock_dst_check_cached(sk, 0);
	if (d && d->ops->update_pmtu)
		d->ops->update_pmtu(d, sk, nullptr, mtu, true);
	/* The route again: an IPv4 route keeps a learnt MTU in the destination's exception,
	 * which a route made now carries. */
	sock_dst_reset(sk);
	ipv4_flow_key fl;
	ip_sock_flow_fill(&fl, sk, sk->daddr, sk->rcv_saddr);
	rtable *rt = ip_route_output_flow(sock_net(sk), &fl);
	if (is_error_ptr(rt))
		return nullptr;
	sock_dst_set(sk, &rt->d);
	return &rt->d;
}

void tcp4_path_mtu_reduced(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if ((1u << sk->state) & (TCPF_LISTEN | TCPF_CLOSE))
		return;
	dst *d = inet_conn_update_pmtu(sk, tp->icmp_mtu);
	if (!d)
		return;
	auto *rt = reinterpret_cast<rtable *>(d);
	u32 mtu = dst_mtu(d);
	u8 mode = inet_sk(sk)->pmtudisc;
	if (tp->icmp_mtu < mtu &&
	    (mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !rt->mtu_locked)))
		sk->err_soft = EMSGSIZE;
	if (mode != IP_PMTUDISC_DONT && mode != IP_PMTUDISC_INTERFACE && mode != IP_PMTUDISC_OMIT &&
	    tp->pmtu_cookie > mtu) {
		tcp_resync_mss(sk, mtu);
		tcp_in_simple_retransmit(sk);
	}
}

int tcp4_icmp_error(skbuff *skb, u32 info)
{
	net_namespace *net = dev_net(skb->dev);
	auto *icmp = reinterpret_cast<const icmp_header *>(skb->data);
	auto *q = reinterpret_cast<const ipv4_header *>(skb->data + sizeof(icmp_header));
	u32 qlen = ipv4_header_len(q);
	u8 quoted[8];
	if (skb_copy_bits(skb, sizeof(icmp_header) + qlen, quoted, sizeof(quoted))) {
		icmp_count(net, ICMPSTAT_INERRORS);
		return -ENOENT;
	}
	be16 sport, dport;
	memcpy(&sport, quoted, 2);
	memcpy(&dport, quoted + 2, 2);
	u32 seq = u32(quoted[4]) << 24 | u32(quoted[5]) << 16 | u32(quoted[6]) << 8 | quoted[7];
	sock *sk =
	    inet_established_lookup(net, q->daddr, dport, q->saddr, sport, skb->dev->ifindex, 0);
	if (!sk) {
		icmp_count(net, ICMPSTAT_INERRORS);
		return -ENOENT;
	}
	if (sk->state == TCP_TIME_WAIT) {
		inet_tw_put(tcp_tw(sk));
		return 0;
	}
	u8 type = icmp->type, code = icmp->code;
	if (sk->state == TCP_NEW_SYN_RECV) {
		/* A request answers for its SYN-ACK: an unreachable network or host, a parameter
		 * problem or an expired TTL about it ends the request. */
		tcp_request_error(tcp_req(sk), seq,
				  type == ICMP_PARAMETERPROB || type == ICMP_TIME_EXCEEDED ||
				      (type == ICMP_DEST_UNREACH &&
				       (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH)));
		return 0;
	}
	tcp_sock *tp = tcp_sk(sk);
	spin_lock(&sk->lock.slock);
	bool owned = sock_owned_by_user(sk);
	bool frag = type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED;
	int err = 0;
	if (owned && !frag)
		tcp_ext_count(net, TCPEXT_LOCK_DROPPED_ICMPS);
	if (sk->state == TCP_CLOSE)
		goto out;
	if (sk->state != TCP_LISTEN &&
	    (seq_before(seq, tp->snd_una) || seq_after(seq, tp->snd_nxt))) {
		tcp_ext_count(net, TCPEXT_OUT_OF_WINDOW_ICMPS);
		goto out;
	}
	switch (type) {
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		break;
	case ICMP_DEST_UNREACH:
		if (code > NR_ICMP_UNREACH)
			goto out;
		if (frag) {
			if (sk->state == TCP_LISTEN)
				goto out;
			tp->icmp_mtu = info;
			if (!owned)
				tcp4_path_mtu_reduced(sk);
			else if (!(__atomic_fetch_or(&tp->deferred, TCP_DEFER_MTU_REDUCED,
						     __ATOMIC_RELAXED) &
				   TCP_DEFER_MTU_REDUCED))
				sock_hold(sk);
			goto out;
		}
		{
			bool fatal;
			err = icmp_error_errno(type, code, &fatal);
		}
		if (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH)
			tcp_rto_revert(sk, seq);
		break;
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	default:
		/* Redirects were learnt by the routes; source quench and the rest mean nothing
		 * here. */
		goto out;
	}
	if ((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		if (inet_flag(sk, INET_FLAG_RECVERR))
			ip_queue_icmp_error(sk, skb, err, dport, info,
					    const_cast<u8 *>(skb->data) + sizeof(icmp_header) +
						qlen);
		if (!owned) {
			sk->err = err;
			sk->error_report(sk);
			tcp_finish_connection(sk);
		} else {
			sk->err_soft = err;
		}
	} else if (!owned && inet_flag(sk, INET_FLAG_RECVERR)) {
		sk->err = err;
		sk->error_report(sk);
	} else {
		/* Reported only if the connection times out. */
		sk->err_soft = err;
	}
out:
	spin_unlock(&sk->lock.slock);
	sock_put(sk);
	return 0;
}

dst *inet_child_route(sock *listener, sock *child, request_sock *req)
{
	(void)listener;
	(void)req;
	const ipv4_options_block *opt = inet_sk(child)->opt;
	ipv4_flow_key fl;
	ip_sock_flow_fill(&fl, child, opt && opt->opt.srr ? opt->opt.faddr : child->daddr,
			  child->rcv_saddr);
	rtable *rt = ip_route_output_flow(sock_net(child), &fl);
	if (is_error_ptr(rt)) {
		ip_count(sock_net(child), IPSTAT_OUTNOROUTES);
		return nullptr;
	}
	return &rt->d;
}

int tcp4_child_setup(sock *listener, sock *child, skbuff *skb, const tcp_header *th, u32 isn)
{
	(void)th;
	const ipv4_header *ih = ip_hdr(skb);
	inet_socket_record *ci = inet_sk(child);
	child->rcv_saddr = ci->saddr = ih->daddr;
	child->daddr = ih->saddr;
	/* What the peer's packet says: its interface and TTL for multicast sends, its TOS. The
	 * identification counter starts at random. */
	ci->mc_index = skb->skb_iif;
	ci->mc_ttl = ih->ttl;
	ci->rcv_tos = ih->tos;
	ci->id = get_random_u16();
	inet_rx_route_store(child, skb);
	/* "tcp_reflect_tos": the child answers with the client's DSCP, keeping the listener's
	 * ECN bits. */
	if (tcp_net(sock_net(listener))->tcp_reflect_tos)
		ci->tos = u8((ih->tos & ~INET_ECN_MASK) | (inet_sk(listener)->tos & INET_ECN_MASK));
	if (inet_port_inherit(listener, child))
		return -EADDRINUSE;
	dst *d = inet_child_route(listener, child, nullptr);
	if (!d) {
		inet_port_release(child);
		return -EHOSTUNREACH;
	}
	sock_dst_set(child, d);
	tcp_sk(child)->isn =
	    isn ? isn : net_seq_hash_ipv4(child->rcv_saddr, child->daddr, ci->sport, child->dport);
	return 0;
}

/* The route of req's SYN-ACK from listener (referenced), or none ("OutNoRoutes"): towards the
 * first hop of the source route the SYN came by, else the peer. */
static dst *inet_request_route(sock *listener, request_sock *req)
{
	net_namespace *net = sock_net(listener);
	const ipv4_options_block *opt = req->ip_opt;
	be32 to = opt && opt->opt.srr ? opt->opt.faddr : req->daddr;
	ipv4_flow_key fl;
	ip_sock_flow_fill(&fl, listener, to, req->rcv_saddr);
	fl.oif = req->bound_dev_if;
	fl.mark = req->mark;
	if (sock_flag(listener, SOCK_FLAG_LOCALROUTE))
		fl.scope = RT_SCOPE_LINK;
	rtable *rt = ip_route_output_flow(net, &fl);
	if (is_error_ptr(rt)) {
		ip_count(net, IPSTAT_OUTNOROUTES);
		return nullptr;
	}
	/* A strict source route allows no gateway before its first hop. */
	if (opt && (opt->opt.flags & IPOPT_F_STRICT) && rt->uses_gateway) {
		dst_release(&rt->d);
		ip_count(net, IPSTAT_OUTNOROUTES);
		return nullptr;
	}
	return &rt->d;
}

static dst *tcp4_request_route(sock *listener, skbuff *skb, request_sock *req, u32 tw_isn)
{
	(void)tw_isn;
	const ipv4_header *ih = ip_hdr(skb);
	req->rcv_saddr = ih->daddr;
	req->daddr = ih->saddr;
	/* The same addresses in IPv4-mapped form. */
	memset(req->v6_rcv_saddr, 0, 16);
	memset(req->v6_daddr, 0, 16);
	req->v6_rcv_saddr[10] = req->v6_rcv_saddr[11] = 0xff;
	req->v6_daddr[10] = req->v6_daddr[11] = 0xff;
	memcpy(req->v6_rcv_saddr + 12, &ih->daddr, 4);
	memcpy(req->v6_daddr + 12, &ih->saddr, 4);
	req->over_ipv6 = false;
	req->syn_ttl = ih->ttl;
	/* The SYN's IP options, turned round for the answers (none when they cannot be). */
	const ipv4_options *rx = &tcp_cb(skb)->rx_ip_opt;
	if (rx->optlen && !req->ip_opt) {
		auto *blk = static_cast<ipv4_options_block *>(
		    kmalloc(sizeof(ipv4_options_block), GFP_ATOMIC));
		if (blk && ip_options_reply(sock_net(listener), blk, skb, rx)) {
			kfree(blk);
			blk = nullptr;
		}
		if (blk && !blk->opt.optlen) {
			kfree(blk);
			blk = nullptr;
		}
		req->ip_opt = blk;
	}
	return inet_request_route(listener, req);
}

static void tcp4_request_init_seq(tcp_request_seq *out, net_namespace *net, const skbuff *skb)
{
	(void)net;
	const ipv4_header *ih = ip_hdr(const_cast<skbuff *>(skb));
	const auto *th =
	    reinterpret_cast<const tcp_header *>(skb_transport_header(const_cast<skbuff *>(skb)));
	out->isn = net_seq_hash_ipv4(ih->daddr, ih->saddr, th->dest, th->source);
	/* Timestamps start from the clock itself, as for connect(). */
	out->ts_offset = 0;
}

static int tcp4_send_synack(sock *listener, dst *d, request_sock *req, const tfo_cookie *cookie,
			    int kind, skbuff *syn)
{
	(void)syn;
	if (!d)
		d = inet_request_route(listener, req);
	if (!d)
		return -1;
	skbuff *skb = tcp_build_synack(listener, d, req, cookie, kind);
	if (!skb) {
		dst_release(d);
		return -ENOMEM;
	}
	auto *th = reinterpret_cast<tcp_header *>(skb->data);
	tcp_pseudo_header ph = {req->rcv_saddr, req->daddr, 0, IPPROTO_TCP,
				cpu_to_be16(u16(skb->len))};
	th->check = cpu_to_be16(u16(csum_fold_partial(__csum_partial(&ph, sizeof(ph), 0))));
	skb->ip_summed = SKB_CSUM_PARTIAL;
	skb->csum_start = u16(skb->transport_header);
	skb->csum_offset = __builtin_offsetof(tcp_header, check);
	u8 tos = inet_sk(listener)->tos;
	/* "tcp_reflect_tos": the client's DSCP with the listener's ECN bits. */
	if (tcp_net(sock_net(listener))->tcp_reflect_tos)
		tos = u8((req->syn_tos & ~INET_ECN_MASK) | (tos & INET_ECN_MASK));
	skb_dst_set(skb, d);
	skb->mark = req->mark;
	int err = ip_send_with_header(skb, listener, req->rcv_saddr, req->daddr, req->ip_opt, tos);
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	return err;
}

/* The ACK a request answers a segment with in SYN-RECV. */
static void tcp4_request_send_ack(const sock *listener, skbuff *skb, request_sock *req)
{
	u32 win = req->rcv_wnd >> req->rcv_wscale;
	win = win > 65535 ? 65535 : win;
	u32 tsval = tcp_ts_clock(req->usec_ts) + req->ts_off;
	tcp_stateless_ack(req->net, skb, tcp_request_ack_seq(listener, req), req->rcv_nxt, win,
			  tsval, req->tstamp_ok ? req->ts_recent : 0, req->bound_dev_if,
			  inet_sk(listener)->tos, req->txhash, req->mark, listener->priority);
}

static void tcp4_request_reset(net_namespace *net, skbuff *skb)
{
	tcp4_send_reset(net, skb);
}

static void tcp4_request_destructor(request_sock *req)
{
	kfree(req->ip_opt);
	req->ip_opt = nullptr;
}

request_sock_operations tcp4_request_sock_ops = {
    .family = SOCK_FAMILY_INET,
    .obj_size = sizeof(request_sock),
    .cache = nullptr,
    .cache_name = "request_sock_TCP",
    .send_ack = tcp4_request_send_ack,
    .send_reset = tcp4_request_reset,
    .destructor = tcp4_request_destructor,
};

const tcp_request_af_operations tcp4_request_af_ops = {
    .mss_clamp = TCP_MSS_DEFAULT,
    .route_req = tcp4_request_route,
    .init_seq = tcp4_request_init_seq,
    .send_synack = tcp4_send_synack,
};

int tcp4_connection_request(sock *listener, skbuff *skb, u32 isn)
{
	/* A SYN to a broadcast or multicast address of this host is not answered. */
	if (skb_dst(skb) &&
	    (reinterpret_cast<rtable *>(skb_dst(skb))->flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
		tcp_listen_drop(listener);
		return 0;
	}
	return tcp_in_conn_request(&tcp4_request_sock_ops, &tcp4_request_af_ops, listener, skb,
				   isn);
}

sock *tcp4_create_child(sock *listener, skbuff *skb, request_sock *req, dst *d,
			request_sock *req_unhash, bool *own_req)
{
	(void)d;
	return tcp_child_create(listener, skb, req, req_unhash, own_req, tcp4_child_setup);
}

const inet_conn_af_operations ipv4_conn_af_operations = {
    .queue_xmit = ip_queue_transmit,
    .rebuild_header = inet_sock_reroute,
    .conn_request = tcp4_connection_request,
    .create_child = tcp4_create_child,
    .mtu_reduced = tcp4_path_mtu_reduced,
    .net_header_len = sizeof(ipv4_header),
    .family = SOCK_FAMILY_INET,
};

/* Resets and ACKs sent for a TIME-WAIT record or for no socket go out from this raw socket,
 * which borrows the arriving packet's namespace for each send. */
constinit sock *tcp4_control_sock;

void tcp4_setup(void)
{
	sock *ctl;
	if (inet_control_sock_create(&ctl, SOCK_FAMILY_INET, SOCK_TYPE_RAW, IPPROTO_TCP, &init_net))
		panic("Failed to create the TCP control socket.\n");
	inet_sk(ctl)->pmtudisc = IP_PMTUDISC_DO;
	inet_sk(ctl)->uc_ttl = -1;
	ctl->clockid = CLOCK_MONOTONIC;
	tcp4_control_sock = ctl;
}

} // extern "C"
