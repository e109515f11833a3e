/*
 * ICMPv6 echo sockets ("PINGv6"): datagram sockets of protocol 58 that
 * send echo requests and receive the matching replies without raw
 * rights. They share the echo-socket core of IPv4 (identifiers, the
 * table, the group range that says who may open one, queueing); this is
 * the IPv6 side: bind, sending a request, replies and errors matched to
 * their socket, and /proc/net/icmp6.
 */
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/checksum.h>

#include "ipv6_sock.h"

// Lets a datagram socket send ICMPv6 echo requests and get back the replies and errors that belong
// to it. Bind claims a 16-bit identifier, which sendmsg writes into each request; the deliver
// functions read it from a reply, or from the request quoted in an error, to find the socket
// again. The entry points reach the socket layer through ping6_proto, which startup ties to
// datagram sockets of this protocol. The assertion pins the IPv6 part directly behind the inet
// record, so a field put between them breaks the build.
static_assert(__builtin_offsetof(ipv6_echo_sock, v6) == sizeof(inet_socket_record));

extern "C" {
int ping6_deliver_reply(skbuff *skb);
void ping6_deliver_error(skbuff *skb, int offset, u8 type, u8 code, u32 info);
}

namespace
{

// Checks length only, so the shorter address form without a scope id passes.
int ping6_pre_connect(sock *, const void *, int len)
{
	return len < SOCKADDR_INET6_OLD_LEN ? -EINVAL : 0;
}

// Checks the address, then claims the port number as echo identifier, and records the address only
// once the claim has succeeded. Family and length are checked before the lock is taken; later
// failures leave through out, which releases it.
int ping6_bind(sock *sk, const void *uaddr, int len)
{
	const auto *a = static_cast<const sockaddr_inet6 *>(uaddr);
	if (len < SOCKADDR_INET6_OLD_LEN)
		return -EINVAL;
	if (a->family != SOCK_FAMILY_INET6)
		return -EAFNOSUPPORT;
	net_namespace *net = sock_net(sk);
	u32 type = __ipv6_addr_type(&a->addr);
	if (ipv6_addr_v4mapped(&a->addr))
		return -EINVAL;
	lock_sock_nested(sk, 0);
	int err = -EINVAL;
	// A non-zero num means an identifier is already held, so a second bind fails with the preset
	// -EINVAL.
	if (sk->num)
		goto out;
	if (type != IPV6_ADDR_ANY) {
		// Link-local addresses and multicast up to scope 2 mean nothing without an interface:
		// ff02::1 needs one, ff05::1 does not.
		bool scoped = (type & IPV6_ADDR_LINKLOCAL) ||
			      ((type & IPV6_ADDR_MULTICAST) && ipv6_addr_mc_scope(&a->addr) <= 2);
		int ifindex = sk->bound_dev_if;
		// The length test keeps scope_id from being read when the caller passed the shorter form.
		// Binding fe80::1 with scope 3 selects interface 3; with neither a scope nor a bound
		// device it fails.
		if (scoped && len >= int(sizeof(sockaddr_inet6)) && a->scope_id)
			ifindex = int(a->scope_id);
		if (scoped && !ifindex)
			goto out;
		net_device *dev = ifindex ? __dev_get_by_index(net, ifindex) : nullptr;
		err = -ENODEV;
		if (ifindex && !dev)
			goto out;
		err = -EADDRNOTAVAIL;
		// Multicast skips the local-address test because a group is not an address assigned to
		// this host.
		if (!(type & IPV6_ADDR_MULTICAST) && !ipv6_nonlocal_allowed(sk) &&
		    !ipv6_address_is_local(net, &a->addr, dev))
			goto out;
		sk->bound_dev_if = ifindex;
	}
	err = ping_claim_identifier(sk, be16_to_cpu(a->port));
	if (err) {
		err = -EADDRINUSE;
		goto out;
	}
	*sk_v6_rcv_saddr(sk) = a->addr;
	// A multicast address can select incoming packets but cannot be a source, so saddr is left
	// alone for it.
	if (!(type & IPV6_ADDR_MULTICAST))
		ipv6_sk(sk)->saddr = a->addr;
	if (type != IPV6_ADDR_ANY)
		sk->userlocks |= SOCK_BINDADDR_LOCK;
	// Only a port the caller named is locked; port 0 leaves the choice of identifier to the claim.
	if (a->port != be16{})
		sk->userlocks |= SOCK_BINDPORT_LOCK;
	sk->dport = be16{};
	memset(sk_v6_daddr(sk), 0, 16);
	sock_dst_reset(sk);
out:
	release_sock(sk);
	return err;
}

// Forgets the peer and the cached route but leaves the local address and identifier. As state is
// no longer 1, a send without a destination then gets -EDESTADDRREQ.
int ping6_disconnect(sock *sk, int)
{
	sk->state = 7;
	memset(sk_v6_daddr(sk), 0, 16);
	sk->daddr = be32{};
	sk->dport = be16{};
	sock_dst_reset(sk);
	return 0;
}

/* One request: the header to write and the message its payload comes from. */
struct echo_request {
	icmp6_header hdr;
	sock_message *msg;
};

// Copies payload only: sendmsg has already read the 8 header bytes from the same iterator, so it
// continues right behind them. A short copy becomes -EFAULT.
int echo_copy(void *from, u8 *to, u32, u32 len, skbuff *)
{
	auto *r = static_cast<echo_request *>(from);
	return _copy_from_iter(to, len, &r->msg->iter) == len ? 0 : -EFAULT;
}

// The caller's buffer starts with an ICMPv6 header and len counts it, so 64 bytes mean 8 of header
// and 56 of payload. The destination, interface and options are settled first, then the request is
// queued and finished under the socket lock.
int ping6_sendmsg(sock *sk, sock_message *m, size_t len)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	net_namespace *net = sock_net(sk);
	if (len > 0xffff)
		return -EMSGSIZE;
	if (len < sizeof(icmp6_header))
		return -EINVAL;
	if (m->flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	icmp6_header user;
	if (_copy_from_iter(&user, sizeof(user), &m->iter) != sizeof(user))
		return -EFAULT;
	if ((user.type != ICMPV6_ECHO_REQUEST && user.type != ICMPV6_EXT_ECHO_REQUEST) ||
	    user.code != 0)
		return -EINVAL;
	ipv6_flow_key fl = {};
	in6_addr daddr;
	int oif = 0;
	if (m->name) {
		auto *sin = static_cast<const sockaddr_inet6 *>(m->name);
		// Unlike bind, this insists on the full address structure, since scope_id may be read
		// below.
		if (m->name_len < int(sizeof(sockaddr_inet6)))
			return -EINVAL;
		if (sin->family != SOCK_FAMILY_INET6)
			return -EAFNOSUPPORT;
		daddr = sin->addr;
		if (ipv6_flag(sk, IPV6_FLAG_SNDFLOW))
			fl.flowlabel = sin->flowinfo & cpu_to_be32(0x0fffffffu);
		if (ipv6_scope_id_for(&daddr, 1))
			oif = int(sin->scope_id);
	} else {
		if (sk->state != 1)
			return -EDESTADDRREQ;
		daddr = *sk_v6_daddr(sk);
		fl.flowlabel = np->flow_label;
	}
	// The first non-zero interface wins: scope id, bound device, sticky interface, then the
	// multicast or unicast default.
	if (!oif)
		oif = sk->bound_dev_if;
	if (!oif)
		oif = np->sticky_ifindex;
	if (!oif)
		oif = ipv6_addr_is_multicast(&daddr) ? np->mcast_oif : np->ucast_oif;
	// A bound device cannot be overridden: bound to 3 with scope id 5 gives -EINVAL.
	if ((ipv6_scope_id_for(&daddr, 1) && !oif) || ipv6_addr_v4mapped(&daddr) ||
	    (sk->bound_dev_if && oif != sk->bound_dev_if))
		return -EINVAL;
	ipv6_send_params ipc;
	ipv6_send_params_init(&ipc, sk);
	fl.oif = oif;
	if (m->control_len) {
		ipv6_tx_options dropped = {};
		TRY(ipv6_dgram_send_cmsgs(net, sk, m, &fl, &dropped, &ipc));
	}
	fl.proto = NEXTHDR_ICMP;
	// An address already placed in the flow by control data takes precedence over the bound one.
	if (ipv6_addr_any(&fl.saddr))
		fl.saddr = np->saddr;
	/* As for raw sockets, :: names this host. */
	if (ipv6_addr_any(&daddr))
		daddr.s6_addr[15] = 1;
	fl.daddr = daddr;
	fl.mark = ipc.mark;
	fl.uid = sk->uid.val;
	// Echo has no ports, so type and code take the source port's place in the flow key: type 128
	// with code 0 gives 0x8000.
	fl.sport = cpu_to_be16(u16(user.type) << 8 | user.code);
	// The traffic class sits above the 20-bit flow label: 0xb8 becomes 0x0b800000.
	fl.flowlabel |= cpu_to_be32(u32(ipc.tclass >= 0 ? ipc.tclass : np->tclass) << 20);
	// From here the route is held, so every later exit has to pass dst_release.
	dst *d = ipv6_route_flow_sock(sk, &fl, &daddr, false);
	if (is_error_ptr(d))
		return int(ptr_error(d));
	if (!fl.oif)
		fl.oif = ipv6_addr_is_multicast(&fl.daddr) ? np->mcast_oif : np->ucast_oif;
	echo_request req = {};
	req.hdr.type = user.type;
	req.hdr.code = user.code;
	// The caller's identifier is replaced by the socket's own, because replies are matched on this
	// field. The second half-word, the sequence number, goes out as given.
	req.hdr.data16[0] = inet_sk(sk)->sport;
	req.hdr.data16[1] = user.data16[1];
	req.msg = m;
	// A negative value means control data set nothing. Unicast then falls back to the socket's
	// limit and, if that is negative too, to the route's.
	if (ipc.hlimit < 0)
		ipc.hlimit = ipv6_addr_is_multicast(&fl.daddr)
				 ? np->mcast_hops
				 : (np->hop_limit >= 0 ? np->hop_limit : ipv6_route_hop_limit(d));
	if (ipc.tclass < 0)
		ipc.tclass = np->tclass;
	if (ipc.dontfrag < 0)
		ipc.dontfrag = ipv6_flag(sk, IPV6_FLAG_DONTFRAG);
	// Append and finish work on the same corked state, so the lock must span both.
	lock_sock_nested(sk, 0);
	int err = ipv6_append(sk, echo_copy, &req, u32(len), sizeof(icmp6_header), &ipc, &fl, d,
			      SOCK_MSG_DONTWAIT);
	if (err) {
		// A failed append may leave part of the request queued, which would otherwise end up in
		// the next send.
		ipv6_flush_corked(sk);
	} else {
		err = icmp6_finish_pending(sk, &ipv6_sk(sk)->cork.fl, &req.hdr, u32(len));
	}
	release_sock(sk);
	dst_release(d);
	return err < 0 ? err : int(len);
}

int ping6_recvmsg(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len)
{
	if (flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & SOCK_MSG_ERRQUEUE)
		return ipv6_errqueue_read(sk, m, int(len), addr_len);
	return ipv6_datagram_receive(sk, m, len, flags, addr_len, false);
}

/* A reply or an error belongs to a socket bound to :: or to the address at arg. */
bool bound_to(const sock *sk, const void *arg)
{
	const in6_addr *bound = sk_v6_rcv_saddr(const_cast<sock *>(sk));
	return ipv6_addr_any(bound) || ipv6_addr_equal(bound, static_cast<const in6_addr *>(arg));
}

// The local port column shows the echo identifier, held in num.
void icmp6_row(sock *sk, int slot, void *arg)
{
	ipv6_dgram_seq_row(static_cast<seq_file *>(arg), sk, sk->num, be16_to_cpu(sk->dport),
			   sk_rmem_alloc_get(sk), slot);
}

int icmp6_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	seq_printf(seq,
		   "  sl  local_address                         remote_address                "
		   "        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
		   "pointer drops\n");
	ping_for_each(net, SOCK_FAMILY_INET6, icmp6_row, seq);
	return 0;
}

int ping6_net_init(net_namespace *net)
{
	// A namespace without a proc directory is still set up successfully, just without the table.
	if (net->proc_net &&
	    !proc_net_create_single_show("icmp6", 0444, net->proc_net, icmp6_proc_show, net))
		return -ENOMEM;
	return 0;
}

void ping6_net_exit(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("icmp6", net->proc_net);
}

constinit pernet_ops ping6_net_ops = {
    .list = {},
    .init = ping6_net_init,
    .pre_exit = nullptr,
    .exit = ping6_net_exit,
    .id = nullptr,
    .size = 0,
};

int ping6_setsockopt(sock *sk, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	return ipv6_set_option(sk, level, optname, optval, optlen);
}

int ping6_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
	return ipv6_get_option(sk, level, optname, optval, optlen);
}

constinit proto ping6_proto = {
    .close = ping_sock_close,
    .pre_connect = ping6_pre_connect,
    .connect = ipv6_dgram_connect_v6only,
    .disconnect = ping6_disconnect,
    .accept = nullptr,
    .ioctl = nullptr,
    .init = ping_sock_create_check,
    .destroy = nullptr,
    .shutdown = nullptr,
    .setsockopt = ping6_setsockopt,
    .getsockopt = ping6_getsockopt,
    .keepalive = nullptr,
    .sendmsg = ping6_sendmsg,
    .recvmsg = ping6_recvmsg,
    .splice_eof = nullptr,
    .bind = ping6_bind,
    .backlog_rcv = ping_queue_packet,
    .getsockopt_skips_hooks = nullptr,
    .release_cb = ipv6_dgram_release_cb,
    .hash = nullptr,
    .unhash = ping_release_identifier,
    .rehash = nullptr,
    .get_port = ping_get_port,
    .put_port = ping_release_identifier,
    .memory = {},
    .obj_size = sizeof(ipv6_echo_sock),
    .useroffset = 0,
    .usersize = 0,
    .no_autobind = 0,
    .slab = nullptr,
    .owner = nullptr,
    .name = "PINGv6",
    .node = {},
    .inuse_idx = 0,
};

} // namespace

extern "C" {

// Returns 0 once the reply is queued, otherwise a drop reason. The lookup uses the reply's
// destination, which is the address this host sent from.
int ping6_deliver_reply(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	auto *icmp = reinterpret_cast<const icmp6_header *>(skb->data);
	u16 ident = be16_to_cpu(icmp->data16[0]);
	ipv6_header *h = ipv6_hdr(skb);
	// The socket is used only inside this read section, which must therefore last until queueing
	// is done.
	rcu_read_lock();
	sock *sk =
	    ping_lookup(net, SOCK_FAMILY_INET6, ident, ipv6_cb(skb)->iif, bound_to, &h->daddr);
	if (!sk) {
		rcu_read_unlock();
		sk_skb_reason_drop(nullptr, skb, DROP_NO_SOCKET);
		return DROP_NO_SOCKET;
	}
	int r = ping_queue_packet(sk, skb);
	rcu_read_unlock();
	return r ? DROP_SOCKET_RCVBUFF : 0;
}

// Here offset leads to the quoted echo header, while the quoted IPv6 header follows the 8-byte
// error header; without extension headers offset is 48.
void ping6_deliver_error(skbuff *skb, int offset, u8 type, u8 code, u32 info)
{
	net_namespace *net = dev_net(skb->dev);
	icmp6_header quoted;
	if (skb_copy_bits(skb, u32(offset), &quoted, sizeof(quoted)))
		return;
	auto *q = reinterpret_cast<const ipv6_header *>(skb->data + sizeof(icmp6_header));
	rcu_read_lock();
	// The quoted packet is one this host sent, so its source, not its destination, is the socket's
	// address.
	sock *sk = ping_lookup(net, SOCK_FAMILY_INET6, be16_to_cpu(quoted.data16[0]),
			       skb->dev->ifindex, bound_to, &q->saddr);
	if (sk) {
		int err;
		bool harderr = icmp6_error_to_errno(type, code, &err);
		// With RECVERR set, soft errors are queued and reported too. Without it, only a hard error
		// on a socket in state 1 is reported.
		if (ipv6_flag(sk, IPV6_FLAG_RECVERR)) {
			ipv6_errqueue_icmp(sk, skb, err, be16{}, info, skb->data + offset);
			sk->err = err;
			sk->error_report(sk);
		} else if (harderr && sk->state == 1) {
			sk->err = err;
			sk->error_report(sk);
		}
	}
	rcu_read_unlock();
}

int ping6_proto_register(void)
{
	return proto_register(&ping6_proto, true);
}

void ping6_proto_unregister(void)
{
	proto_unregister(&ping6_proto);
}

// The per-namespace part comes first and is undone if the switch entry is refused, so a failure
// leaves nothing registered. The proto itself is registered separately.
int ping6_startup(void)
{
	TRY(register_pernet_subsys(&ping6_net_ops));
	int err = ipv6_switch_register_entry(SOCK_TYPE_DGRAM, NEXTHDR_ICMP, &ping6_proto,
					     &ipv6_raw_ops, 1);
	if (err)
		unregister_pernet_subsys(&ping6_net_ops);
	return err;
}

// Withdraws in reverse order of startup, so the socket type goes before its proc tables.
void ping6_stop(void)
{
	ipv6_switch_withdraw(SOCK_TYPE_DGRAM, NEXTHDR_ICMP);
	unregister_pernet_subsys(&ping6_net_ops);
}

} // extern "C"
