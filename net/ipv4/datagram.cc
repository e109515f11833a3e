/*
 * What IPv4 datagram sockets (raw and echo) share: connect, which fixes
 * the peer and caches the route; disconnect; the refresh of a cached
 * route gone stale, run when the socket lock is released; and the route
 * of one send with its checks.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/inetdevice.h>
#include <norva/kernel.h>
#include <norva/panic.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/net_namespace.h>
#include <norva/random.h>

#include "ipv4_internal.h"

namespace
{

constexpr u8 TCP_ESTABLISHED = 1, TCP_CLOSE = 7;

void fill_flow(sock *sk, ipv4_flow_key *fl, be32 daddr, be32 saddr, int oif)
{
	inet_socket_record *inet = inet_sk(sk);
	*fl = {};
	fl->oif = oif;
	fl->iif = 1;
	fl->mark = sk->mark;
	fl->tos = inet->tos & 0xfc;
	fl->scope = sock_flag(sk, SOCK_FLAG_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	fl->proto = u8(sk->protocol);
	fl->flags = inet_flag(sk, INET_FLAG_TRANSPARENT) ? 1 : 0;
	fl->daddr = daddr;
	fl->saddr = saddr;
	fl->uid = sk->uid.val;
}

} // namespace

extern "C" {

int ip4_datagram_connect_locked(sock *sk, const void *addr, int len)
{
	inet_socket_record *inet = inet_sk(sk);
	const auto *usin = static_cast<const sockaddr_inet *>(addr);
	if (len < int(sizeof(*usin)))
		return -EINVAL;
	if (usin->family != SOCK_FAMILY_INET)
		return -EAFNOSUPPORT;
	sk->tx_queue_mapping = 0xffff;
	sk->dst_pending_confirm = 0;
	sock_dst_reset(sk);
	int oif = sk->bound_dev_if;
	be32 saddr = inet->saddr;
	if ((be32_to_cpu(usin->addr) >> 28) == 0xe) {
		if (!oif)
			oif = inet->mc_index;
		if (saddr == be32{})
			saddr = inet->mc_addr;
	} else if (!oif) {
		oif = inet->uc_index;
	}
	ipv4_flow_key *fl = &inet->cork_fl;
	fill_flow(sk, fl, usin->addr, saddr, oif);
	rtable *rt = ip_route_output_flow(sock_net(sk), fl);
	if (is_error_ptr(rt)) {
		int err = int(ptr_error(rt));
		if (err == -ENETUNREACH)
			ip_count(sock_net(sk), IPSTAT_OUTNOROUTES);
		return err;
	}
	if ((rt->flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_FLAG_BROADCAST)) {
		dst_release(&rt->d);
		return -EACCES;
	}
	if (inet->saddr == be32{})
		inet->saddr = fl->saddr;
	if (sk->rcv_saddr == be32{}) {
		sk->rcv_saddr = fl->saddr;
		if (sk->prot->rehash)
			sk->prot->rehash(sk);
	}
	sk->daddr = fl->daddr;
	sk->dport = usin->port;
	sk->state = TCP_ESTABLISHED;
	u32 h = get_random_u32();
	sk->txhash = h ? h : 1;
	inet->id = get_random_u32() & 0xffff;
	sock_dst_set(sk, &rt->d);
	return 0;
}

int ip4_dgram_connect(sock *sk, const void *addr, int len)
{
	lock_sock_nested(sk, 0);
	int err = ip4_datagram_connect_locked(sk, addr, len);
	release_sock(sk);
	return err;
}

int ip4_dgram_disconnect(sock *sk, int)
{
	inet_socket_record *inet = inet_sk(sk);
	sk->state = TCP_CLOSE;
	sk->daddr = be32{};
	sk->dport = be16{};
	if (!(sk->userlocks & SOCK_BINDADDR_LOCK)) {
		sk->rcv_saddr = be32{};
		inet->saddr = be32{};
	}
	sock_dst_reset(sk);
	return 0;
}

void ip4_dgram_route_refresh(sock *sk)
{
	dst *d = sk->dst_cache;
	if (!d || !d->obsolete || dst_check(d, 0))
		return;
	inet_socket_record *inet = inet_sk(sk);
	be32 daddr = sk->daddr;
	if (inet->opt && inet->opt->opt.srr)
		daddr = inet->opt->opt.faddr;
	ipv4_flow_key fl;
	fill_flow(sk, &fl, daddr, inet->saddr, sk->bound_dev_if);
	if (inet_flag(sk, INET_FLAG_HDRINCL))
		fl.flags |= 1;
	rtable *rt = ip_route_output_flow(sock_net(sk), &fl);
	sock_dst_set(sk, is_error_ptr(rt) ? nullptr : &rt->d);
}

void ip4_dgram_pmtu_learnt(sock *sk)
{
	u8 mode = inet_sk(sk)->pmtudisc;
	if (mode == IP_PMTUDISC_INTERFACE || mode == IP_PMTUDISC_OMIT)
		return;
	spin_lock(&sk->lock.slock);
	if (!sock_owned_by_user(sk))
		ip4_dgram_route_refresh(sk);
	spin_unlock(&sk->lock.slock);
}

rtable *ip_send_route(sock *sk, ipv4_flow_key *fl, unsigned msg_flags)
{
	rtable *rt = ip_route_output_flow(sock_net(sk), fl);
	if (is_error_ptr(rt)) {
		if (ptr_error(rt) == -ENETUNREACH)
			ip_count(sock_net(sk), IPSTAT_OUTNOROUTES);
		return rt;
	}
	if ((rt->flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_FLAG_BROADCAST)) {
		dst_release(&rt->d);
		return error_ptr<rtable>(-EACCES);
	}
	ip_send_probe_confirm(rt, fl, msg_flags);
	return rt;
}

void ip_send_probe_confirm(rtable *rt, const ipv4_flow_key *fl, unsigned msg_flags)
{
	if ((msg_flags & (SOCK_MSG_CONFIRM | SOCK_MSG_PROBE)) ==
	    (SOCK_MSG_CONFIRM | SOCK_MSG_PROBE))
		dst_confirm_neigh(&rt->d, &fl->daddr);
}

} // extern "C"
