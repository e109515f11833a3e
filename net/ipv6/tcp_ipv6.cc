/*
 * TCP over IPv6: the protocol record "TCPv6" and the stream type of the
 * IPv6 family, connect (an IPv4-mapped peer hands the socket over to the
 * IPv4 path), the IPv6 operations of connections (route, transmit with
 * the IPv6 pseudo-header, children of listeners, path-MTU reduction),
 * the lookups of IPv6 connections and listeners in the shared tables,
 * the receive entry of next header 6, ICMPv6 errors, stateless resets,
 * and /proc/net/tcp6.
 *
 * The engine is IPv4's TCP; what differs between the families goes
 * through the connection's `inet_conn_af_operations`.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/hrtimer.h>
#include <norva/errno.h>
#include <norva/ip6_route.h>
#include <norva/kernel.h>
#include <norva/ndisc.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/panic.h>
#include <norva/proc_fs.h>
#include <norva/random.h>
#include <norva/rhash.h>
#include <norva/scm.h>
#include <norva/seq_file.h>
#include <norva/sock_reuseport.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/uidgid.h>
#include <norva/user_copy.h>

#include <asm/checksum.h>

#include "../ipv4/tcp_internal.h"
#include "ipv6_sock.h"

namespace
{

/* The record of an IPv6 TCP socket: the TCP socket, then its IPv6 part. */
struct tcp6_sock {
	tcp_sock tcp;
	ipv6_sock_info v6;
};

constexpr u32 TCP6_MSS_CLAMP = 1280 - 40 - 20;

proto tcpv6_proto;
socket_family_ops inet6_stream_ops;

u32 ehash6_secret;
bool ehash6_secret_ready;

/* The IPv6 pseudo-header of a segment of len bytes. */
struct tcp6_pseudo_header {
	in6_addr saddr;
	in6_addr daddr;
	be32 len;
	u8 zero[3];
	u8 nexthdr;
};
static_assert(sizeof(tcp6_pseudo_header) == 40);

u32 pseudo_sum(const in6_addr *saddr, const in6_addr *daddr, u32 len)
{
	tcp6_pseudo_header ph = {*saddr, *daddr, cpu_to_be32(len), {0, 0, 0}, IPPROTO_TCP};
	return __csum_partial(&ph, sizeof(ph), 0);
}

void set_mapped(in6_addr *a, be32 v4)
{
	a->words[0] = be32{};
	a->words[1] = be32{};
	a->words[2] = cpu_to_be32(0x0000ffff);
	a->words[3] = v4;
}

in6_addr *v6(u8 *bytes)
{
	return reinterpret_cast<in6_addr *>(bytes);
}
const in6_addr *v6(const u8 *bytes)
{
	return reinterpret_cast<const in6_addr *>(bytes);
}

/* The route key of the connection's segments. */
void flow_of(const sock *sk, ipv6_flow_key *fl)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	*fl = {};
	fl->proto = IPPROTO_TCP;
	fl->daddr = *v6(sk->v6_daddr);
	fl->saddr = ipv6_addr_any(v6(sk->v6_rcv_saddr)) ? np->saddr : *v6(sk->v6_rcv_saddr);
	fl->flowlabel = np->flow_label;
	fl->oif = sk->bound_dev_if;
	fl->mark = sk->mark;
	fl->sport = inet_sk(sk)->sport;
	fl->dport = sk->dport;
	fl->uid = sk->uid.val;
}

dst *tcp6_route(sock *sk)
{
	ipv6_flow_key fl;
	flow_of(sk, &fl);
	dst *d = ipv6_route_flow_sock(sk, &fl, nullptr, true);
	return is_error_ptr(d) ? nullptr : d;
}

int tcp6_reroute(sock *sk)
{
	dst *d = tcp6_route(sk);
	if (!d)
		return -EHOSTUNREACH;
	dst_release(d);
	return 0;
}

/* The socket's IPv4 flow is not used: IPv6 fills its own key. */
int tcp6_queue_xmit(sock *sk, skbuff *skb, ipv4_flow_key *)
{
	auto *th = reinterpret_cast<tcp_header *>(skb->data);
	ipv6_sock_info *np = ipv6_sk(sk);
	dst *d = tcp6_route(sk);
	if (!d) {
		skb_free_now(skb);
		return -EHOSTUNREACH;
	}
	ipv6_flow_key fl;
	flow_of(sk, &fl);
	th->check = cpu_to_be16(u16(csum_fold_partial(pseudo_sum(&fl.saddr, &fl.daddr, skb->len))));
	skb->ip_summed = SKB_CSUM_PARTIAL;
	skb->csum_start = u16(skb->transport_header);
	skb->csum_offset = __builtin_offsetof(tcp_header, check);
	skb_dst_set(skb, d);
	/* The ECN codepoint TCP chose is kept in the socket's IPv4 TOS. */
	u8 tclass = u8(np->tclass | (inet_sk(sk)->tos & INET_ECN_MASK));
	int err = ipv6_transmit(sk, skb, &fl, sk->mark, np->opt, tclass, sk->priority);
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	return err;
}

void tcp6_path_mtu_reduced(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if ((1u << sk->state) & (TCPF_LISTEN | TCPF_CLOSE))
		return;
	if (tcp_mss_for_mtu(sk, tp->icmp_mtu) >= tp->mss_cache)
		return;
	sock_dst_reset(sk);
	dst *d = tcp6_route(sk);
	if (!d)
		return;
	u32 mtu = dst_mtu(d);
	dst_release(d);
	if (tp->pmtu_cookie > mtu) {
		tcp_resync_mss(sk, mtu);
		tcp_in_simple_retransmit(sk);
	}
}

/* The IPv6 part of a child: the listener's settings, nothing of its own yet (no options,
 * latched packet, path-MTU notice or cork). */
ipv6_sock_info *child_ipv6_part(sock *listener, sock *child)
{
	ipv6_sock_info *np = &reinterpret_cast<tcp6_sock *>(child)->v6;
	memcpy(np, ipv6_sk(listener), sizeof(*np));
	inet_sk(child)->pinet6 = np;
	np->opt = nullptr;
	np->pktoptions = nullptr;
	np->rxpmtu = nullptr;
	np->cork = {};
	np->dst_cookie = 0;
	np->rcv_flowinfo = be32{};
	return np;
}

int tcp6_child_setup(sock *listener, sock *child, skbuff *skb, const tcp_header *th, u32 isn);
int tcp6_connection_request(sock *listener, skbuff *skb, u32 isn);
sock *tcp6_create_child(sock *listener, skbuff *skb, request_sock *req, dst *d,
			request_sock *req_unhash, bool *own_req);
void tcp6_request_send_ack(const sock *listener, skbuff *skb, request_sock *req);
void tcp6_request_reset(net_namespace *net, skbuff *skb);

/* Whether the socket asked for information of received packets (kept for IPV6_PKTOPTIONS). */
bool wants_packet_info(const sock *sk)
{
	return (ipv6_sk(sk)->rxopt & (RXOPT_RXINFO | RXOPT_RXOINFO | RXOPT_RXHLIM | RXOPT_RXOHLIM |
				      RXOPT_RXFLOW | RXOPT_RXTCLASS)) != 0;
}

/* Keeps c (a clone of a received segment) as the socket's latched packet, charged to it, its
 * IPv6 receive block restored over TCP's; the old one is released. */
void latch_packet(sock *sk, skbuff *c)
{
	skb_set_owner_r(c, sk);
	int iif = c->skb_iif;
	memset(c->cb, 0, sizeof(ipv6_skb_cb));
	ipv6_cb(c)->iif = iif;
	skbuff *old = __atomic_exchange_n(&ipv6_sk(sk)->pktoptions, c, __ATOMIC_ACQ_REL);
	if (old)
		skb_free_now(old);
}

} // namespace

extern "C" {

request_sock_operations tcp6_request_sock_ops = {
    .family = SOCK_FAMILY_INET6,
    .obj_size = sizeof(request_sock),
    .cache = nullptr,
    .cache_name = "request_sock_TCPv6",
    .send_ack = tcp6_request_send_ack,
    .send_reset = tcp6_request_reset,
    .destructor = nullptr,
};

const inet_conn_af_operations ipv6_conn_af_operations = {
    .queue_xmit = tcp6_queue_xmit,
    .rebuild_header = tcp6_reroute,
    .conn_request = tcp6_connection_request,
    .create_child = tcp6_create_child,
    .mtu_reduced = tcp6_path_mtu_reduced,
    .net_header_len = sizeof(ipv6_header),
    .family = SOCK_FAMILY_INET6,
};

/* An IPv6 socket talking IPv4 to an IPv4-mapped peer: IPv4's operations. */
const inet_conn_af_operations inet6_mapped_af_operations = {
    .queue_xmit = ip_queue_transmit,
    .rebuild_header = inet_sock_reroute,
    .conn_request = tcp6_connection_request,
    .create_child = tcp6_create_child,
    .mtu_reduced = tcp4_path_mtu_reduced,
    .net_header_len = sizeof(ipv4_header),
    .family = SOCK_FAMILY_INET,
};

u32 inet6_established_hash(const net_namespace *net, const void *laddr, u16 lport,
			   const void *faddr, be16 fport)
{
	if (!__atomic_load_n(&ehash6_secret_ready, __ATOMIC_ACQUIRE)) {
		get_random_bytes(&ehash6_secret, sizeof(ehash6_secret));
		__atomic_store_n(&ehash6_secret_ready, true, __ATOMIC_RELEASE);
	}
	/* Nine words: the local address (its first word mixed with the namespace), the remote
	 * one, the remote port. */
	u32 key[9];
	memcpy(key, laddr, 16);
	memcpy(key + 4, faddr, 16);
	key[0] ^= net_hash_mix(net);
	key[8] = be16_to_cpu(fport);
	/* The three lanes start at the secret alone: the seed takes back what the word hash
	 * adds before it. */
	u32 seed = ehash6_secret - (rht_hash_start + u32(sizeof(key)));
	return rht_hash_words(key, 9, seed) + lport;
}

} // extern "C"

namespace
{

/* The four-tuple of a received IPv6 segment, as the lookups compare it. */
struct tuple6 {
	net_namespace *net;
	const in6_addr *saddr;
	be16 sport;
	const in6_addr *daddr;
	u16 port;
	int dif;
	int sdif = 0; /* the secondary device index (a layer-3 master's slave), or 0 */
	const in6_addr *bound = nullptr; /* the listeners' address a listener walk takes */
};

bool established_match(const sock *sk, const void *key)
{
	const auto *k = static_cast<const tuple6 *>(key);
	return sk->net == k->net && sk->num == k->port && tcp_over_ipv6(sk) &&
	       sk->dport == k->sport && ipv6_addr_equal(v6(sk->v6_daddr), k->saddr) &&
	       ipv6_addr_equal(v6(sk->v6_rcv_saddr), k->daddr) &&
	       (!sk->bound_dev_if || sk->bound_dev_if == k->dif ||
		(k->sdif && sk->bound_dev_if == k->sdif));
}

int listener_score(const sock *sk, const void *key)
{
	const auto *k = static_cast<const tuple6 *>(key);
	if (sk->family != SOCK_FAMILY_INET6 || !ipv6_addr_equal(v6(sk->v6_rcv_saddr), k->bound))
		return 0;
	if (sk->bound_dev_if)
		return sk->bound_dev_if == k->dif ? 2 : 0;
	return 1;
}

sock *lookup_established(const tuple6 *k)
{
	u32 hash = inet6_established_hash(k->net, k->daddr, k->port, k->saddr, k->sport);
	return inet_established_find(k->net, hash, established_match, k);
}

sock *lookup_listener(const tuple6 *k)
{
	/* The listeners bound to the packet's address, then those on the wildcard. */
	static constexpr in6_addr any = {};
	tuple6 pass = *k;
	sock *best = nullptr;
	const in6_addr *passes[2] = {k->daddr, &any};
	for (const in6_addr *addr : passes) {
		pass.bound = addr;
		best =
		    inet_listener_find(k->net, k->port, inet6_portaddr_hash(k->net, addr, k->port),
				       listener_score, &pass);
		if (best)
			break;
	}
	if (!best || !(best->reuse & 1))
		return best;
	/* A port-sharing group: the member is chosen by the connection hash of the tuple, so
	 * one flow always reaches the same one. */
	u32 hash = inet6_established_hash(k->net, k->daddr, k->port, k->saddr, k->sport);
	rcu_read_lock();
	sock *member = reuseport_pick_socket(best, hash, nullptr, 0);
	if (member && (member == best || member->state != TCP_LISTEN ||
		       !refcount_inc_not_zero(&member->refcnt)))
		member = nullptr;
	rcu_read_unlock();
	if (!member)
		return best;
	sock_put(best);
	return member;
}

} // namespace

namespace
{

/* The flow of what a listener sends for a connection being opened (its SYN-ACK, the child's
 * route): from saddr to daddr, with the connection's device, mark, ports and transmit hash.
 * A routing header of the listener's options sends it to a first hop: then the final
 * destination (in final_buf) is returned, else none. */
const in6_addr *conn_request_flow(sock *listener, ipv6_flow_key *fl, u8 proto,
				  const in6_addr *daddr, const in6_addr *saddr, int oif, u32 mark,
				  be16 dport, be16 sport, u32 txhash, in6_addr *final_buf)
{
	*fl = {};
	fl->proto = proto;
	fl->daddr = *daddr;
	rcu_read_lock();
	const in6_addr *final = ipv6_flow_first_hop(
	    fl, __atomic_load_n(&ipv6_sk(listener)->opt, __ATOMIC_ACQUIRE), final_buf);
	rcu_read_unlock();
	fl->saddr = *saddr;
	fl->oif = oif;
	fl->mark = mark;
	fl->dport = dport;
	fl->sport = sport;
	fl->uid = listener->uid.val;
	if (rt6_net(sock_net(listener))->settings.multipath_hash_policy == 0 && txhash)
		fl->mp_hash = txhash > 1 ? txhash >> 1 : 1;
	return final;
}

} // namespace

extern "C" dst *inet6_conn_route_request(sock *listener, ipv6_flow_key *fl, sock *req, u8 proto)
{
	in6_addr final_buf;
	const in6_addr *final = conn_request_flow(
	    listener, fl, proto, v6(req->v6_daddr), v6(req->v6_rcv_saddr), req->bound_dev_if,
	    req->mark, req->dport, inet_sk(req)->sport, req->txhash, &final_buf);
	dst *d = ipv6_route_flow(sock_net(listener), listener, fl, final);
	return is_error_ptr(d) ? nullptr : d;
}

namespace
{

int tcp6_child_setup(sock *listener, sock *child, skbuff *skb, const tcp_header *th, u32 isn)
{
	ipv6_sock_info *np = child_ipv6_part(listener, child);
	tcp_sock *tp = tcp_sk(child);
	if (skb->protocol != cpu_to_be16(ETH_P_IPV6)) {
		/* An IPv4 peer of a dual-stack listener: the child talks IPv4, and names its
		 * addresses as IPv4-mapped ones. */
		TRY(tcp4_child_setup(listener, child, skb, th, isn));
		set_mapped(v6(child->v6_rcv_saddr), child->rcv_saddr);
		set_mapped(v6(child->v6_daddr), child->daddr);
		np->saddr = *v6(child->v6_rcv_saddr);
		np->mcast_oif = skb->skb_iif;
		np->mcast_hops = ip_hdr(skb)->ttl;
		tcp_set_af_ops(child, &inet6_mapped_af_operations);
		return 0;
	}
	const ipv6_header *h = ipv6_hdr(skb);
	/* The listener's sticky options, a copy of the child's own. */
	rcu_read_lock();
	if (const ipv6_tx_options *lopt =
		__atomic_load_n(&ipv6_sk(listener)->opt, __ATOMIC_ACQUIRE))
		np->opt = ipv6_options_dup(child, lopt);
	rcu_read_unlock();
	*v6(child->v6_rcv_saddr) = h->daddr;
	*v6(child->v6_daddr) = h->saddr;
	np->saddr = h->daddr;
	child->rcv_saddr = inet_sk(child)->saddr = child->daddr = cpu_to_be32(LOOPBACK4_IPV6);
	if (!child->bound_dev_if && (__ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL))
		child->bound_dev_if = skb->skb_iif;
	np->mcast_oif = skb->skb_iif;
	np->mcast_hops = h->hop_limit;
	np->rcv_flowinfo = h->vtc_flow & cpu_to_be32(0x0fffffff);
	/* "tcp_reflect_tos": the client's traffic class with the listener's ECN bits. */
	if (tcp_net(sock_net(listener))->tcp_reflect_tos)
		np->tclass = u8((u8(be32_to_cpu(h->vtc_flow) >> 20) & ~INET_ECN_MASK) |
				(ipv6_sk(listener)->tclass & INET_ECN_MASK));
	if (ipv6_flag(child, IPV6_FLAG_REFLECT))
		np->flow_label = h->vtc_flow & cpu_to_be32(0x000fffff);
	tcp_set_af_ops(child, &ipv6_conn_af_operations);
	tp->peer_options.mss_clamp = u16(TCP6_MSS_CLAMP);
	if (inet_port_inherit(listener, child))
		return -EADDRINUSE;
	ipv6_flow_key fl;
	dst *d = inet6_conn_route_request(listener, &fl, child, IPPROTO_TCP);
	if (!d) {
		inet_port_release(child);
		return -EHOSTUNREACH;
	}
	/* The child keeps the route, checked later with its cookie. */
	sock_dst_set(child, d);
	np->dst_cookie = rt6_cookie(reinterpret_cast<ipv6_route *>(d));
	np->daddr_cache = 1;
	tp->isn =
	    isn ? isn
		: net_seq_hash_ipv6(&h->daddr, &h->saddr, inet_sk(child)->sport, child->dport);
	return 0;
}

/* The flow of req's SYN-ACK from listener, as conn_request_flow gives it. */
const in6_addr *request_flow6(sock *listener, request_sock *req, ipv6_flow_key *fl,
			      in6_addr *final_buf)
{
	return conn_request_flow(listener, fl, IPPROTO_TCP, v6(req->v6_daddr),
				 v6(req->v6_rcv_saddr), req->bound_dev_if, req->mark, req->dport,
				 req->sport, req->txhash, final_buf);
}

/* That flow (its destination the final one) and its route (referenced), or none. */
dst *request_route6(sock *listener, request_sock *req, ipv6_flow_key *fl)
{
	in6_addr final_buf;
	const in6_addr *final = request_flow6(listener, req, fl, &final_buf);
	dst *d = ipv6_route_flow(sock_net(listener), listener, fl, final);
	return is_error_ptr(d) ? nullptr : d;
}

dst *tcp6_request_route(sock *listener, skbuff *skb, request_sock *req, u32 tw_isn)
{
	(void)tw_isn;
	const ipv6_header *h = ipv6_hdr(skb);
	*v6(req->v6_rcv_saddr) = h->daddr;
	*v6(req->v6_daddr) = h->saddr;
	req->rcv_saddr = req->daddr = cpu_to_be32(LOOPBACK4_IPV6);
	req->over_ipv6 = true;
	req->syn_ttl = h->hop_limit;
	req->syn_tos = u8(be32_to_cpu(h->vtc_flow) >> 20);
	if (!req->bound_dev_if && (__ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL))
		req->bound_dev_if = skb->skb_iif;
	/* A listener that asked for packet information gives its child the SYN's. */
	if (!tw_isn && (wants_packet_info(listener) || ipv6_flag(listener, IPV6_FLAG_REFLECT)))
		req->pktopts = skb_clone(skb, GFP_ATOMIC);
	ipv6_flow_key fl;
	return request_route6(listener, req, &fl);
}

void tcp6_request_init_seq(tcp_request_seq *out, net_namespace *net, const skbuff *skb)
{
	(void)net;
	const ipv6_header *h = ipv6_hdr(const_cast<skbuff *>(skb));
	const auto *th =
	    reinterpret_cast<const tcp_header *>(skb_transport_header(const_cast<skbuff *>(skb)));
	out->isn = net_seq_hash_ipv6(&h->daddr, &h->saddr, th->dest, th->source);
	out->ts_offset = 0;
}

int tcp6_send_synack(sock *listener, dst *d, request_sock *req, const tfo_cookie *cookie, int kind,
		     skbuff *syn)
{
	(void)syn;
	ipv6_flow_key fl;
	if (d) {
		/* The route the request was given: only its flow is made again. */
		in6_addr final_buf;
		if (const in6_addr *final = request_flow6(listener, req, &fl, &final_buf))
			fl.daddr = *final;
	} else {
		d = request_route6(listener, req, &fl);
		if (!d)
			return -ENOMEM;
	}
	skbuff *skb = tcp_build_synack(listener, d, req, cookie, kind);
	if (!skb) {
		dst_release(d);
		return -ENOMEM;
	}
	auto *th = reinterpret_cast<tcp_header *>(skb->data);
	th->check = cpu_to_be16(u16(csum_fold_partial(pseudo_sum(&fl.saddr, &fl.daddr, skb->len))));
	skb->ip_summed = SKB_CSUM_PARTIAL;
	skb->csum_start = u16(skb->transport_header);
	skb->csum_offset = __builtin_offsetof(tcp_header, check);
	ipv6_sock_info *np = ipv6_sk(listener);
	u8 tclass = np->tclass;
	/* "tcp_reflect_tos": the client's traffic class with the listener's ECN bits. */
	if (tcp_net(sock_net(listener))->tcp_reflect_tos)
		tclass = u8((req->syn_tos & ~INET_ECN_MASK) | (tclass & INET_ECN_MASK));
	skb_dst_set(skb, d);
	rcu_read_lock();
	int err =
	    ipv6_transmit(listener, skb, &fl, req->mark,
			  __atomic_load_n(&np->opt, __ATOMIC_ACQUIRE), tclass, listener->priority);
	rcu_read_unlock();
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	return err;
}

void tcp6_request_send_ack(const sock *listener, skbuff *skb, request_sock *req)
{
	u32 win = req->rcv_wnd >> req->rcv_wscale;
	win = win > 65535 ? 65535 : win;
	tcp_stateless_ack(req->net, skb, tcp_request_ack_seq(listener, req), req->rcv_nxt, win,
			  tcp_ts_clock(req->usec_ts) + req->ts_off,
			  req->tstamp_ok ? req->ts_recent : 0, req->bound_dev_if,
			  req->syn_tos & ~INET_ECN_MASK, req->txhash, req->mark,
			  listener->priority);
}

void tcp6_request_reset(net_namespace *net, skbuff *skb)
{
	tcp4_send_reset(net, skb);
}

const tcp_request_af_operations tcp6_request_af_ops = {
    .mss_clamp = TCP6_MSS_CLAMP,
    .route_req = tcp6_request_route,
    .init_seq = tcp6_request_init_seq,
    .send_synack = tcp6_send_synack,
};

int tcp6_connection_request(sock *listener, skbuff *skb, u32 isn)
{
	/* An IPv4 peer of a dual-stack listener: IPv4's request. */
	if (skb->protocol != cpu_to_be16(ETH_P_IPV6))
		return tcp4_connection_request(listener, skb, isn);
	return tcp_in_conn_request(&tcp6_request_sock_ops, &tcp6_request_af_ops, listener, skb,
				   isn);
}

sock *tcp6_create_child(sock *listener, skbuff *skb, request_sock *req, dst *d,
			request_sock *req_unhash, bool *own_req)
{
	(void)d;
	sock *child = tcp_child_create(listener, skb, req, req_unhash, own_req, tcp6_child_setup);
	if (child && req->pktopts && skb->protocol == cpu_to_be16(ETH_P_IPV6)) {
		latch_packet(child, req->pktopts);
		req->pktopts = nullptr;
	}
	return child;
}

int tcp6_init_socket(sock *sk)
{
	tcp_socket_init(sk);
	tcp_set_af_ops(sk, &ipv6_conn_af_operations);
	return 0;
}

int tcp6_pre_connect(sock *, const void *, int len)
{
	return len < SOCKADDR_INET6_OLD_LEN ? -EINVAL : 0;
}

/* A connect that failed after the destination was stored. */
int connect_failed(sock *sk, int err)
{
	sk->dport = be16{};
	return err;
}

int tcp6_connect(sock *sk, const void *addr, int len)
{
	const auto *usin = static_cast<const sockaddr_inet6 *>(addr);
	if (len < SOCKADDR_INET6_OLD_LEN)
		return -EINVAL;
	if (usin->family != SOCK_FAMILY_INET6)
		return -EAFNOSUPPORT;
	ipv6_sock_info *np = ipv6_sk(sk);
	tcp_sock *tp = tcp_sk(sk);
	/* The flow information without the ECN bits; its label must be one the socket leases. */
	be32 flowlabel =
	    ipv6_flag(sk, IPV6_FLAG_SNDFLOW) ? usin->flowinfo & cpu_to_be32(0x0fcfffff) : be32{};
	if ((flowlabel & cpu_to_be32(0x000fffff)) != be32{}) {
		flowlabel_entry *lease = flowlabel_socket_find(sk, flowlabel);
		if (!lease)
			return -EINVAL;
		flowlabel_release(lease);
	}
	in6_addr daddr = usin->addr;
	if (ipv6_addr_any(&daddr)) {
		/* The unspecified address means this host. */
		if (ipv6_addr_v4mapped(v6(sk->v6_rcv_saddr)))
			set_mapped(&daddr, cpu_to_be32(0x7f000001));
		else
			daddr = in6_addr{{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	}
	u32 type = __ipv6_addr_type(&daddr);
	if (type & IPV6_ADDR_MULTICAST)
		return -ENETUNREACH;
	if (type & IPV6_ADDR_LINKLOCAL) {
		if (len >= int(sizeof(sockaddr_inet6)) && usin->scope_id) {
			if (sk->bound_dev_if && sk->bound_dev_if != int(usin->scope_id))
				return -EINVAL;
			sk->bound_dev_if = int(usin->scope_id);
		}
		if (!sk->bound_dev_if)
			return -EINVAL;
	}
	if (tp->peer_options.ts_recent_time && !ipv6_addr_equal(v6(sk->v6_daddr), &daddr)) {
		tp->peer_options.ts_recent = 0;
		tp->peer_options.ts_recent_time = 0;
		tp->isn = 0;
	}
	*v6(sk->v6_daddr) = daddr;
	np->flow_label = flowlabel;
	if (ipv6_addr_v4mapped(&daddr)) {
		if (sk->ipv6only)
			return -ENETUNREACH;
		/* The connection runs over IPv4 from here on. */
		tcp_set_af_ops(sk, &inet6_mapped_af_operations);
		sockaddr_inet sin = {};
		sin.family = SOCK_FAMILY_INET;
		sin.port = usin->port;
		sin.addr = daddr.words[3];
		int err = tcp4_connect(sk, &sin, sizeof(sin));
		if (err) {
			tcp_set_af_ops(sk, &ipv6_conn_af_operations);
			return connect_failed(sk, err);
		}
		set_mapped(&np->saddr, inet_sk(sk)->saddr);
		set_mapped(v6(sk->v6_rcv_saddr), sk->rcv_saddr);
		return 0;
	}
	sk->dport = usin->port;
	ipv6_flow_key fl;
	flow_of(sk, &fl);
	bool any_source = ipv6_addr_any(&fl.saddr);
	dst *d = ipv6_route_flow(sock_net(sk), sk, &fl, nullptr);
	if (is_error_ptr(d))
		return connect_failed(sk, int(ptr_error(d)));
	if (any_source) {
		/* A bound port moves to the (address, port) bucket of its source address. */
		int moved = inet_bind2_update_source(sk, &fl.saddr, SOCK_FAMILY_INET6);
		if (moved) {
			dst_release(d);
			return connect_failed(sk, moved);
		}
		np->saddr = fl.saddr;
	}
	sk->rcv_saddr = inet_sk(sk)->saddr = sk->daddr = cpu_to_be32(LOOPBACK4_IPV6);
	sock_dst_set(sk, d);
	np->dst_cookie = rt6_cookie(reinterpret_cast<ipv6_route *>(d));
	tp->peer_options.mss_clamp = u16(TCP6_MSS_CLAMP);
	tcp_change_state(sk, TCP_SYN_SENT);
	int err = inet_connect_port_select(sk);
	if (err) {
		tcp_change_state(sk, TCP_CLOSE);
		if (any_source && !(sk->userlocks & SOCK_BINDADDR_LOCK)) {
			np->saddr = in6_addr{};
			inet_bind2_reset_source(sk);
		}
		sock_dst_reset(sk);
		return connect_failed(sk, err);
	}
	if (!tp->isn)
		tp->isn = net_seq_hash_ipv6(sk->v6_rcv_saddr, sk->v6_daddr, inet_sk(sk)->sport,
					    sk->dport);
	return tcp_connect_start(sk, dst_mtu(d));
}

int tcp6_setsockopt(sock *sk, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	if (level == IPPROTO_TCP)
		return tcp_proto.setsockopt(sk, level, optname, optval, optlen);
	return ipv6_set_option(sk, level, optname, optval, optlen);
}

int read_packet_options(sock *sk, char *optval, int *optlen);

int tcp6_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level == SOL_IPV6 && optname == IPV6_2292PKTOPTIONS)
		return read_packet_options(sk, optval, optlen);
	if (level == IPPROTO_TCP)
		return tcp_proto.getsockopt(sk, level, optname, optval, optlen);
	return ipv6_get_option(sk, level, optname, optval, optlen);
}

/* The stream socket's receive: an IPv4 segment of a mapped connection is IPv4's; an IPv6 one
 * in order updates the latched packet when the socket asked for packet information. */
int tcp6_socket_receive(sock *sk, skbuff *skb)
{
	if (skb->protocol != cpu_to_be16(ETH_P_IPV6) || sk->state == TCP_LISTEN ||
	    !wants_packet_info(sk))
		return tcp4_socket_receive(sk, skb);
	skbuff *c = skb_clone(skb, GFP_ATOMIC);
	int r = tcp4_socket_receive(sk, skb);
	if (!c)
		return r;
	tcp_sock *tp = tcp_sk(sk);
	ipv6_sock_info *np = ipv6_sk(sk);
	if (tcp_cb(c)->end_seq == tp->rcv_nxt &&
	    !((1u << sk->state) & (TCPF_CLOSE | TCPF_LISTEN))) {
		const ipv6_header *h = ipv6_hdr(c);
		if (np->rxopt & (RXOPT_RXINFO | RXOPT_RXOINFO))
			np->mcast_oif = c->skb_iif;
		if (np->rxopt & (RXOPT_RXHLIM | RXOPT_RXOHLIM))
			np->mcast_hops = h->hop_limit;
		if (np->rxopt & (RXOPT_RXFLOW | RXOPT_RXTCLASS))
			np->rcv_flowinfo = h->vtc_flow & cpu_to_be32(0x0fffffff);
		latch_packet(sk, c);
	} else {
		skb_free_now(c);
	}
	return r;
}

/* IPV6_PKTOPTIONS of a stream socket: the control messages of the latched packet, or, without
 * one, the packet information and hop limit last seen. */
int read_packet_options(sock *sk, char *optval, int *optlen)
{
	int len;
	if (_copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	alignas(8) u8 buf[256];
	u32 room = u32(len) < sizeof(buf) ? u32(len) : u32(sizeof(buf));
	sock_message m = {};
	m.control = buf;
	m.control_len = room;
	lock_sock_nested(sk, 0);
	ipv6_sock_info *np = ipv6_sk(sk);
	if (np->pktoptions) {
		ipv6_recv_cmsgs(sk, &m, np->pktoptions);
	} else {
		if (np->rxopt & RXOPT_RXINFO) {
			in6_pktinfo pi = {*v6(sk->v6_rcv_saddr), np->mcast_oif};
			(void)put_cmsg(&m, SOL_IPV6, IPV6_PKTINFO, sizeof(pi), &pi);
		}
		if (np->rxopt & RXOPT_RXHLIM) {
			int hops = np->mcast_hops;
			(void)put_cmsg(&m, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hops), &hops);
		}
	}
	release_sock(sk);
	int used = int(room - m.control_len);
	if (_copy_to_user(optval, buf, u32(used)) || _copy_to_user(optlen, &used, sizeof(used)))
		return -EFAULT;
	return 0;
}

/* The connection early demultiplexing attached to the packet, with a reference, when it is
 * still alive and still this packet's connection; else none. */
sock *prefetched_socket(skbuff *skb, const tuple6 *k)
{
	if (!skb->sk || !skb_sk_is_prefetched(skb))
		return nullptr;
	sock *pre = skb->sk;
	skb->sk = nullptr;
	skb->destructor = nullptr;
	if (!refcount_inc_not_zero(&pre->refcnt))
		return nullptr;
	if (pre->state != TCP_LISTEN && pre->state != TCP_CLOSE && established_match(pre, k))
		return pre;
	sock_put(pre);
	return nullptr;
}

/* An established connection's cached receive route: dropped when it came from another
 * device or its cookie no longer holds, then the packet's route stored in its place. */
void rx_route_refresh(sock *sk, skbuff *skb, int dif)
{
	tcp_sock *tp = tcp_sk(sk);
	dst *d = __atomic_load_n(&tp->rx_dst, __ATOMIC_ACQUIRE);
	if (d && (tp->rx_dst_ifindex != dif || !dst_check(d, ipv6_sk(sk)->rx_dst_cookie)))
		tcp_rx_dst_reset(sk);
	inet6_rx_route_store(sk, skb);
}

int tcp6_receive(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	tcp_count(net, TCPSTAT_IN_SEGS);
	if (skb->pkt_type != 0 /* to this host */ || !pskb_may_pull(skb, sizeof(tcp_header)))
		goto bad;
	{
		skb_reset_transport_header(skb);
		auto *th = reinterpret_cast<tcp_header *>(skb->data);
		u32 hlen = tcp_header_len(th);
		if (hlen < sizeof(tcp_header) || !pskb_may_pull(skb, hlen))
			goto bad;
		th = reinterpret_cast<tcp_header *>(skb->data);
		const ipv6_header *h = ipv6_hdr(skb);
		if (ipv6_addr_v4mapped(&h->saddr)) {
			/* IPv4 peers come as IPv4 packets, never as mapped IPv6 sources. */
			ipv6_count(net, nullptr, IP6STAT_INHDRERRORS);
			skb_free_now(skb);
			return 0;
		}
		bool known_good =
		    skb->ip_summed == SKB_CSUM_UNNECESSARY || skb->ip_summed == SKB_CSUM_PARTIAL;
		if (!known_good &&
		    csum_fold_partial(skb_checksum(
			skb, 0, skb->len, pseudo_sum(&h->saddr, &h->daddr, skb->len))) != 0xffff) {
			tcp_count(net, TCPSTAT_IN_CSUM_ERRORS);
			goto bad;
		}
		int dif = ipv6_cb(skb)->iif;
		tcp_segment_cb_fill(skb, th, hlen, u8(be32_to_cpu(h->vtc_flow) >> 20), dif);
		tuple6 k = {net, &h->saddr, th->source, &h->daddr, be16_to_cpu(th->dest), dif};
		sock *sk = prefetched_socket(skb, &k);
		if (!sk)
			sk = lookup_established(&k);
		if (sk && sk->state == TCP_ESTABLISHED)
			rx_route_refresh(sk, skb, dif);
		if (!sk)
			sk = lookup_listener(&k);
		if (!sk) {
			tcp4_send_reset(net, skb);
			skb_free_now(skb);
			return 0;
		}
		if (sk->state != TCP_TIME_WAIT && sk->state != TCP_NEW_SYN_RECV &&
		    ipv6_sk(sk)->min_hopcount && h->hop_limit < ipv6_sk(sk)->min_hopcount) {
			tcp_ext_count(net, TCPEXT_MIN_TTL_DROP);
			sock_put(sk);
			skb_free_now(skb);
			return 0;
		}
		return tcp_receive_on_socket(sk, skb);
	}
bad:
	tcp_count(net, TCPSTAT_IN_ERRS);
	skb_free_now(skb);
	return 0;
}

int tcp6_icmp_error(skbuff *skb, ipv6_skb_cb *, u8 type, u8 code, int offset, be32 info)
{
	net_namespace *net = dev_net(skb->dev);
	/* skb->data is the ICMPv6 header; the quoted packet follows it, and offset counts from
	 * the quoted IPv6 header. */
	const auto *q = reinterpret_cast<const ipv6_header *>(skb->data + sizeof(icmp6_header));
	u8 quoted[8];
	if (skb_copy_bits(skb, u32(sizeof(icmp6_header)) + u32(offset), quoted, sizeof(quoted)))
		return -ENOENT;
	be16 sport, dport;
	memcpy(&sport, quoted, 2);
	memcpy(&dport, quoted + 2, 2);
	u32 seq = u32(quoted[4]) << 24 | u32(quoted[5]) << 16 | u32(quoted[6]) << 8 | quoted[7];
	/* The quoted segment went from this host: its source is ours. */
	tuple6 k = {net, &q->daddr, dport, &q->saddr, be16_to_cpu(sport), skb->dev->ifindex};
	sock *sk = lookup_established(&k);
	if (!sk) {
		icmp6_count_in_error(net, ipv6_skb_idev(skb));
		return -ENOENT;
	}
	if (sk->state == TCP_TIME_WAIT) {
		inet_tw_put(tcp_tw(sk));
		return 0;
	}
	if (sk->state == TCP_NEW_SYN_RECV) {
		/* A request answers for its SYN-ACK: a fatal error about it ends the request. */
		int e = 0;
		tcp_request_error(tcp_req(sk), seq, icmp6_error_to_errno(type, code, &e));
		return 0;
	}
	tcp_sock *tp = tcp_sk(sk);
	spin_lock(&sk->lock.slock);
	bool owned = sock_owned_by_user(sk);
	int err = 0;
	bool fatal = icmp6_error_to_errno(type, code, &err);
	(void)fatal;
	if (sk->state == TCP_CLOSE)
		goto out;
	if (owned && type != ICMPV6_PKT_TOOBIG)
		tcp_ext_count(net, TCPEXT_LOCK_DROPPED_ICMPS);
	if (sk->state != TCP_LISTEN &&
	    (seq_before(seq, tp->snd_una) || seq_after(seq, tp->snd_nxt))) {
		tcp_ext_count(net, TCPEXT_OUT_OF_WINDOW_ICMPS);
		goto out;
	}
	if (type == NDISC_REDIRECT) {
		/* The connection's route, while its cookie holds, takes the new first hop. */
		if (!owned)
			if (dst *d = sock_dst_check_cached(sk, ipv6_sk(sk)->dst_cookie))
				if (d->ops && d->ops->redirect)
					d->ops->redirect(d, sk, skb);
		goto out;
	}
	if (type == ICMPV6_PKT_TOOBIG) {
		u32 mtu = be32_to_cpu(info);
		u8 mode = ipv6_sk(sk)->pmtudisc;
		/* Below the IPv6 minimum the message is not believed. */
		if (sk->state == TCP_LISTEN || mode == IPV6_PMTUDISC_INTERFACE ||
		    mode == IPV6_PMTUDISC_OMIT || mtu < IPV6_MIN_MTU)
			goto out;
		tp->icmp_mtu = mtu;
		if (!owned)
			tcp6_path_mtu_reduced(sk);
		else if (!(__atomic_fetch_or(&tp->deferred, TCP_DEFER_MTU_REDUCED,
					     __ATOMIC_RELAXED) &
			   TCP_DEFER_MTU_REDUCED))
			sock_hold(sk);
		goto out;
	}
	if ((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		if (!owned) {
			sk->err = err;
			sk->error_report(sk);
			tcp_finish_connection(sk);
		} else {
			sk->err_soft = err;
		}
		goto out;
	}
	if (type == ICMPV6_DEST_UNREACH && code == 0)
		tcp_rto_revert(sk, seq);
	if (!owned && ipv6_flag(sk, IPV6_FLAG_RECVERR)) {
		sk->err = err;
		sk->error_report(sk);
	} else {
		sk->err_soft = err;
	}
out:
	spin_unlock(&sk->lock.slock);
	sock_put(sk);
	return 0;
}

constexpr inet6_upper_protocol tcp6_protocol = {
    .handler = tcp6_receive,
    .err_handler = tcp6_icmp_error,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

/* /proc/net/tcp6. */
struct proc6_walk {
	seq_file *seq;
	int line;
	bool show_address;
};

void put_addr(char *out, const u8 *a)
{
	const auto *w = reinterpret_cast<const be32 *>(a);
	snprintf(out, 33, "%08X%08X%08X%08X", be32_to_cpu(w[0]), be32_to_cpu(w[1]),
		 be32_to_cpu(w[2]), be32_to_cpu(w[3]));
}

void proc6_line(sock *sk, void *arg)
{
	auto *w = static_cast<proc6_walk *>(arg);
	if (sk->family != SOCK_FAMILY_INET6)
		return;
	char src[33], dest[33];
	put_addr(src, sk->v6_rcv_saddr);
	put_addr(dest, sk->v6_daddr);
	bool tw = sk->state == TCP_TIME_WAIT;
	if (sk->state == TCP_NEW_SYN_RECV) {
		const request_sock *req = tcp_req(sk);
		long left = long(req->timer.expires - jiffies);
		seq_printf(
		    w->seq,
		    "%4d: %s:%04X %s:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK\n",
		    w->line++, src, unsigned(be16_to_cpu(req->sport)), dest,
		    unsigned(be16_to_cpu(sk->dport)), unsigned(TCP_SYN_RECV), 0u, 0u, 1u,
		    left > 0 ? (unsigned long)(left) / (HZ / 100) : 0ul, unsigned(req->num_timeout),
		    from_kuid_munged(current_cred()->user_ns, req->listener->uid), 0, 0u, 0,
		    w->show_address ? static_cast<const void *>(sk) : nullptr);
		return;
	}
	unsigned sport = be16_to_cpu(tw ? tcp_tw(sk)->sport : inet_sk(sk)->sport),
		 dport = be16_to_cpu(sk->dport);
	int line = w->line++;
	if (tw) {
		long left = long(tcp_tw(sk)->timer.expires - jiffies);
		seq_printf(
		    w->seq,
		    "%4d: %s:%04X %s:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK\n", line,
		    src, sport, dest, dport, unsigned(tcp_tw(sk)->substate), 0u, 0u, 3u,
		    left > 0 ? (unsigned long)(left) / (HZ / 100) : 0ul, 0u, 0, 0, 0,
		    int(refcount_read(&sk->refcnt)),
		    w->show_address ? static_cast<const void *>(sk) : nullptr);
		return;
	}
	tcp_proc_fields f;
	tcp_proc_fields_of(sk, w->show_address, &f);
	seq_printf(
	    w->seq,
	    "%4d: %s:%04X %s:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %llu %d %pK %lu %lu "
	    "%u %u %d\n",
	    line, src, sport, dest, dport, unsigned(sk->state), f.tx_queue, f.rx_queue, f.timer,
	    f.when, f.retransmits, f.uid, f.probes, f.ino, f.refs, f.address, f.rto, f.ato, f.quick,
	    f.cwnd, f.ssthresh);
}

int tcp6_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	seq_printf(seq, "  sl  local_address                         remote_address                "
			"        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
	proc6_walk w = {seq, 0, ns_capable(net->user_ns, CAP_NET_ADMIN)};
	inet_tables_for_each(net, proc6_line, &w);
	return 0;
}

/* Each namespace's control socket, which stateless resets go out from: a raw IPv6 socket of
 * protocol 6 that only sends. */
unsigned tcp6_net_id;
bool tcp6_net_registered;

sock *tcp6_control_sock(const net_namespace *net)
{
	if (!__atomic_load_n(&tcp6_net_registered, __ATOMIC_ACQUIRE))
		return nullptr;
	socket *so = *static_cast<socket **>(net_generic(net, tcp6_net_id));
	return so ? so->sk : nullptr;
}

int tcp6_net_init(net_namespace *net)
{
	socket *so;
	int err = sock_create_kern(net, SOCK_FAMILY_INET6, SOCK_TYPE_RAW, IPPROTO_TCP, &so);
	if (err)
		return err;
	sock *sk = so->sk;
	sk->allocation = GFP_ATOMIC;
	sk->clockid = CLOCK_MONOTONIC;
	/* Out of the raw table: it never receives. */
	sk->prot->unhash(sk);
	if (net->proc_net &&
	    !proc_net_create_single_show("tcp6", 0444, net->proc_net, tcp6_proc_show, net)) {
		sock_release(so);
		return -ENOMEM;
	}
	*static_cast<socket **>(net_generic(net, tcp6_net_id)) = so;
	return 0;
}

void tcp6_net_exit(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("tcp6", net->proc_net);
	socket **slot = static_cast<socket **>(net_generic(net, tcp6_net_id));
	if (*slot)
		sock_release(*slot);
	*slot = nullptr;
}

constinit pernet_ops tcp6_net_ops = {
    .list = {},
    .init = tcp6_net_init,
    .pre_exit = nullptr,
    .exit = tcp6_net_exit,
    .id = &tcp6_net_id,
    .size = sizeof(socket *),
};

} // namespace

extern "C" {

void tcp6_disconnect(sock *sk)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	memset(sk->v6_daddr, 0, 16);
	if (!(sk->userlocks & SOCK_BINDADDR_LOCK)) {
		memset(sk->v6_rcv_saddr, 0, 16);
		np->saddr = in6_addr{};
	}
	np->flow_label = be32{};
	tcp_set_af_ops(sk, &ipv6_conn_af_operations);
}

sock *inet6_established_lookup(net_namespace *net, const in6_addr *saddr, be16 sport,
			       const in6_addr *daddr, u16 port, int dif, int sdif)
{
	tuple6 k = {net, saddr, sport, daddr, port, dif, sdif};
	return lookup_established(&k);
}

void inet6_rx_route_store(sock *sk, skbuff *skb)
{
	dst *d = skb_dst(skb);
	if (!d || !d->ops || d->ops->family != SOCK_FAMILY_INET6 ||
	    __atomic_load_n(&tcp_sk(sk)->rx_dst, __ATOMIC_ACQUIRE) == d)
		return;
	tcp_rx_dst_cache(sk, d, skb->skb_iif);
	if (__atomic_load_n(&tcp_sk(sk)->rx_dst, __ATOMIC_ACQUIRE) == d)
		ipv6_sk(sk)->rx_dst_cookie = rt6_cookie(reinterpret_cast<ipv6_route *>(d));
}

void tcp6_early_demux(skbuff *skb)
{
	if (skb->pkt_type != SKB_PKT_HOST)
		return;
	u32 off = u32(skb_transport_header(skb) - skb->data);
	if (!pskb_may_pull(skb, off + sizeof(tcp_header)))
		return;
	const ipv6_header *h = ipv6_hdr(skb);
	const auto *th = reinterpret_cast<const tcp_header *>(skb->data + off);
	if (tcp_header_len(th) < sizeof(tcp_header))
		return;
	int dif = ipv6_cb(skb)->iif;
	sock *sk = inet6_established_lookup(dev_net(skb->dev), &h->saddr, th->source, &h->daddr,
					    be16_to_cpu(th->dest), dif, 0);
	if (!sk)
		return;
	if (sk->state == TCP_TIME_WAIT || sk->state == TCP_NEW_SYN_RECV) {
		inet_sock_generic_put(sk);
		return;
	}
	/* No reference goes with the packet: the receive side takes one again, checking. */
	skb->sk = sk;
	skb->destructor = sock_prefetched_release;
	tcp_sock *tp = tcp_sk(sk);
	dst *d = __atomic_load_n(&tp->rx_dst, __ATOMIC_ACQUIRE);
	if (d && tp->rx_dst_ifindex == dif && dst_check(d, ipv6_sk(sk)->rx_dst_cookie) &&
	    dst_hold_safe(d))
		skb_dst_set(skb, d);
	sock_put(sk);
}

sock *tcp6_listener_for_segment(net_namespace *net, skbuff *skb, const tcp_header *th)
{
	const ipv6_header *h = ipv6_hdr(skb);
	tuple6 k = {net, &h->saddr, th->source, &h->daddr, be16_to_cpu(th->dest), skb->skb_iif};
	return lookup_listener(&k);
}

void tcp6_send_reset_reply(net_namespace *net, skbuff *in)
{
	tcp_header rth;
	tcp_reset_header_for(in, &rth);
	tcp_count(net, TCPSTAT_OUT_RSTS);
	u8 tclass = u8(be32_to_cpu(ipv6_hdr(in)->vtc_flow) >> 20) & ~INET_ECN_MASK;
	tcp_count(net, TCPSTAT_OUT_SEGS);
	tcp6_send_reply(net, in, &rth, sizeof(rth), tclass, 0, 0, 0, 0);
}

void tcp6_send_reply(net_namespace *net, skbuff *in, const void *hdr, u32 len, u8 tclass, int oif,
		     u32 mark, u32 priority, u32 txhash)
{
	const ipv6_header *h = ipv6_hdr(in);
	/* Only a segment to one of this host's unicast addresses is answered. */
	if (__ipv6_addr_type(&h->daddr) & IPV6_ADDR_MULTICAST)
		return;
	skbuff *skb = __alloc_skb(TCP_MAX_HEADER + len, GFP_ATOMIC);
	if (!skb)
		return;
	skb_reserve(skb, TCP_MAX_HEADER);
	auto *rth = static_cast<tcp_header *>(skb_put(skb, len));
	memcpy(rth, hdr, len);
	rth->check = be16{};
	skb_reset_transport_header(skb);
	u32 sum = __csum_partial(rth, len, pseudo_sum(&h->daddr, &h->saddr, len));
	rth->check = cpu_to_be16(u16(~csum_fold_partial(sum)));
	ipv6_flow_key fl = {};
	fl.proto = IPPROTO_TCP;
	fl.daddr = h->saddr;
	fl.saddr = h->daddr;
	fl.sport = rth->source;
	fl.dport = rth->dest;
	/* With the reset bit of "flowlabel_reflect", the segment's flow label goes back. */
	if (ipv6_net(net)->flowlabel_reflect & 2)
		fl.flowlabel = h->vtc_flow & cpu_to_be32(0x000fffff);
	u32 type = __ipv6_addr_type(&h->saddr);
	fl.oif = oif;
	if (!oif && (type & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)))
		fl.oif = in->skb_iif;
	/* The connection's mark, or under "fwmark_reflect" the mark the segment came with. */
	if (ipv6_net(net)->fwmark_reflect && in->mark)
		mark = in->mark;
	fl.mark = mark;
	if (txhash) {
		skb->hash = txhash;
		if (rt6_net(net)->settings.multipath_hash_policy == 0)
			fl.mp_hash = txhash > 1 ? txhash >> 1 : 1;
	}
	/* Sent from the namespace's control socket, its owner's user id. */
	sock *ctl = tcp6_control_sock(net);
	fl.uid = ctl ? ctl->uid.val : 0;
	dst *d = ipv6_route_flow(net, ctl, &fl, nullptr);
	if (is_error_ptr(d)) {
		skb_free_now(skb);
		return;
	}
	skb_dst_set(skb, d);
	(void)ipv6_transmit(ctl, skb, &fl, mark, nullptr, tclass, priority);
}

int tcp6_start(void)
{
	tcpv6_proto = tcp_proto;
	tcpv6_proto.pre_connect = tcp6_pre_connect;
	tcpv6_proto.connect = tcp6_connect;
	tcpv6_proto.init = tcp6_init_socket;
	tcpv6_proto.backlog_rcv = tcp6_socket_receive;
	tcpv6_proto.setsockopt = tcp6_setsockopt;
	tcpv6_proto.getsockopt = tcp6_getsockopt;
	tcpv6_proto.bind = nullptr; /* the family's bind, with scopes and mapped addresses */
	tcpv6_proto.obj_size = sizeof(tcp6_sock);
	tcpv6_proto.ipv6_offset = record_offset(tcp6_sock, v6);
	tcpv6_proto.slab = nullptr;
	tcpv6_proto.node = {};
	memcpy(tcpv6_proto.name, "TCPv6", 6);
	inet6_stream_ops = inet_stream_operations;
	ipv6_stream_ops_fill(&inet6_stream_ops);
	int err = proto_register(&tcpv6_proto, true);
	if (err)
		return err;
	err = ipv6_upper_protocol_add(&tcp6_protocol, IPPROTO_TCP);
	if (err)
		goto out_proto;
	err = ipv6_switch_register_entry(SOCK_TYPE_STREAM, IPPROTO_TCP, &tcpv6_proto,
					 &inet6_stream_ops, 0x2 | 0x4);
	if (err)
		goto out_protocol;
	err = register_pernet_subsys(&tcp6_net_ops);
	if (err)
		goto out_switch;
	__atomic_store_n(&tcp6_net_registered, true, __ATOMIC_RELEASE);
	return 0;
out_switch:
	ipv6_switch_withdraw(SOCK_TYPE_STREAM, IPPROTO_TCP);
out_protocol:
	(void)ipv6_upper_protocol_remove(&tcp6_protocol, IPPROTO_TCP);
out_proto:
	proto_unregister(&tcpv6_proto);
	return err;
}

void tcp6_stop(void)
{
	__atomic_store_n(&tcp6_net_registered, false, __ATOMIC_RELEASE);
	unregister_pernet_subsys(&tcp6_net_ops);
	ipv6_switch_withdraw(SOCK_TYPE_STREAM, IPPROTO_TCP);
	(void)ipv6_upper_protocol_remove(&tcp6_protocol, IPPROTO_TCP);
	proto_unregister(&tcpv6_proto);
}

} // extern "C"
