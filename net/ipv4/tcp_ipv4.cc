/*
 * TCP over IPv4: the active open (address checks, the route and source
 * address, port selection, the first sequence number and the options
 * offered on the SYN) and the registration of protocol 6 with the IPv4
 * receive path.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/panic.h>
#include <norva/random.h>

#include "tcp_internal.h"

namespace
{

constexpr inet_upper_protocol tcp_protocol = {
    .handler = tcp4_receive,
    .err_handler = nullptr,
    .flags = 0,
    .reserved = 0,
};

} // namespace

extern "C" {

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
	tcp_net_state *ts = tcp_net(sock_net(sk));
	ipv4_flow_key fl;
	tcp_flow_fill(&fl, sk, usin->addr, inet->saddr);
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
	if (inet->saddr == be32{})
		inet->saddr = fl.saddr;
	sk->rcv_saddr = inet->saddr;
	if (tp->peer_options.ts_recent_time && sk->daddr != usin->addr) {
		tp->peer_options.ts_recent = 0;
		tp->peer_options.ts_recent_time = 0;
		tp->isn = 0;
	}
	sk->dport = usin->port;
	sk->daddr = usin->addr;
	tp->peer_options.mss_clamp = u16(TCP_MSS_DEFAULT);
	tcp_set_state(sk, TCP_SYN_SENT);
	int err = inet_connect_port_select(sk);
	if (err) {
		tcp_set_state(sk, TCP_CLOSE);
		sk->dport = be16{};
		dst_release(&rt->d);
		return err;
	}
	sock_dst_set(sk, &rt->d);
	if (!tp->isn)
		tp->isn = net_seq_hash_ipv4(sk->rcv_saddr, sk->daddr, inet->sport, sk->dport);
	inet->id = get_random_u32();
	u16 f = 0;
	if (ts->tcp_timestamps)
		f |= TCP_PEER_TS_OK;
	if (ts->tcp_sack)
		f |= TCP_PEER_SACK_OK;
	u32 mtu = dst_mtu(&rt->d);
	tp->advmss = u16(mtu - 40 > 65535 ? 65535 : mtu - 40);
	if (tp->peer_options.user_mss && tp->peer_options.user_mss < tp->advmss)
		tp->advmss = tp->peer_options.user_mss;
	u8 wscale = 0;
	u32 space = u32((u64(sk->rcvbuf) * tp->window_scaling_ratio) >> 8);
	tcp_select_initial_window(sk, space, tp->advmss, &tp->rcv_wnd, &wscale);
	if (ts->tcp_window_scaling)
		f |= TCP_PEER_WSCALE_OK | wscale;
	tp->peer_options.flags = f;
	tp->rcv_window_clamp = 65535u << wscale;
	tp->header_len = sizeof(tcp_header);
	tcp_sync_mss(sk, mtu);
	tp->queued_seq = tp->isn;
	tp->rcv_nxt = 0;
	tp->ack_quick = 16;
	tcp_count(sock_net(sk), TCPSTAT_ACTIVE_OPENS);
	err = tcp_send_syn(sk);
	if (err) {
		tcp_set_state(sk, TCP_CLOSE);
		sk->dport = be16{};
		return err;
	}
	return 0;
}

void tcp4_setup(void)
{
	if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
		panic("TCP: protocol 6 could not be registered with IPv4\n");
}

} // extern "C"
