/*
 * Raw IPv6 sockets ("RAWv6"): a table of 256 lists keyed by next header
 * and namespace, delivery of received packets (before the upper protocol
 * runs) and of ICMPv6 errors to the sockets that match, the ICMPv6 type
 * filter, the checksum option (offset, verified on receive, 0 sent as
 * 0xFFFF), sending with or without a caller-built header, the queue
 * ioctls and /proc/net/raw6.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ipv6_mcast.h>
#include <norva/kernel.h>
#include <norva/ndisc.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/checksum.h>

#include "ipv6_sock.h"

static_assert(__builtin_offsetof(ipv6_raw_sock, v6) == sizeof(inet_socket_record));

namespace
{

constexpr int ETH_P_IPV6_TYPE = 0x86DD;

struct raw6_table {
	spinlock lock;
	list_head buckets[256];
};
raw6_table raw6_hash;

unsigned raw6_bucket(const net_namespace *net, u16 protocol)
{
	return ((u32(protocol) ^ net_hash_mix(net)) * 0x61C88647u) >> 24;
}

bool raw6_match(const sock *sk, const net_namespace *net, u16 num, const in6_addr *loc,
		const in6_addr *rmt, int dif)
{
	auto *s = const_cast<sock *>(sk);
	if (sock_net(sk) != net || sk->num != num)
		return false;
	if (!ipv6_addr_any(sk_v6_daddr(s)) && !ipv6_addr_equal(sk_v6_daddr(s), rmt))
		return false;
	if (sk->bound_dev_if && sk->bound_dev_if != dif)
		return false;
	const in6_addr *bound = sk_v6_rcv_saddr(s);
	if (!ipv6_addr_any(bound) && !ipv6_addr_equal(bound, loc))
		return false;
	/* A group's traffic reaches the sockets whose membership and filter want it. */
	return !ipv6_addr_is_multicast(loc) || ipv6_mc_sock_accepts(sk, loc, rmt);
}

int raw6_hash_sock(sock *sk)
{
	inet_socket_record *inet = inet_sk(sk);
	spin_lock_bh(&raw6_hash.lock);
	if (!inet->hashed) {
		list_add(&inet->table_node, &raw6_hash.buckets[raw6_bucket(sock_net(sk), sk->num)]);
		inet->hashed = true;
		sock_hold(sk);
		sock_set_flag(sk, SOCK_FLAG_RCU_FREE);
		sock_prot_inuse_add(sock_net(sk), sk->prot, 1);
	}
	spin_unlock_bh(&raw6_hash.lock);
	return 0;
}

void raw6_unhash_sock(sock *sk)
{
	inet_socket_record *inet = inet_sk(sk);
	spin_lock_bh(&raw6_hash.lock);
	bool was = inet->hashed;
	if (was) {
		__list_del_entry(&inet->table_node);
		inet->hashed = false;
		sock_prot_inuse_add(sock_net(sk), sk->prot, -1);
	}
	spin_unlock_bh(&raw6_hash.lock);
	if (was)
		sock_put(sk);
}

bool icmp_filtered(const sock *sk, const skbuff *skb)
{
	u8 type;
	if (skb_copy_bits(skb, 0, &type, 1))
		return true;
	return (raw6_sk(sk)->filter[type / 32] >> (type % 32)) & 1;
}

/* The checksum of the received payload against the pseudo-header: whether it holds. */
bool checksum_ok(const sock *sk, skbuff *skb)
{
	ipv6_header *h = ipv6_hdr(skb);
	u32 off = u32(skb_transport_header(skb) - skb->data);
	u32 len = skb->len - off;
	u32 sum = skb_checksum(skb, off, len, 0);
	return csum_ipv6_magic(&h->saddr, &h->daddr, len, sk->num, sum) == 0;
}

int raw6_queue(sock *sk, skbuff *skb)
{
	if (raw6_sk(sk)->checksum && skb->ip_summed != SKB_CSUM_UNNECESSARY &&
	    !checksum_ok(sk, skb)) {
		raw6_sk(sk)->drops++;
		sock_drops_inc(sk);
		skb_free_now(skb);
		return 1;
	}
	skb->ip_summed = SKB_CSUM_UNNECESSARY;
	skb_dst_drop(skb);
	u32 reason = 0;
	if (sock_queue_rcv_skb_reason(sk, skb, &reason) < 0) {
		raw6_sk(sk)->drops++;
		sk_skb_reason_drop(sk, skb, reason);
		return 1;
	}
	return 0;
}

void raw6_receive_one(sock *sk, skbuff *skb)
{
	/* The packet is offered with the upper header at data; the socket sees it from there,
	 * a header-including socket from the network header. */
	if (!raw6_sk(sk)->checksum)
		skb->ip_summed = SKB_CSUM_UNNECESSARY;
	if (inet_flag(sk, INET_FLAG_HDRINCL)) {
		if (raw6_sk(sk)->checksum && !checksum_ok(sk, skb)) {
			sock_drops_inc(sk);
			skb_free_now(skb);
			return;
		}
		skb->ip_summed = SKB_CSUM_UNNECESSARY;
	}
	(void)raw6_queue(sk, skb);
}

void raw6_close(sock *sk, long timeout)
{
	if (sk->num == IPPROTO_RAW) {
		sockopt_pointer none = {};
		(void)ipv6_set_option(sk, SOL_IPV6, IPV6_ROUTER_ALERT, none, 0);
	}
	sock_common_close_release(sk, timeout);
}

void raw6_destroy(sock *sk)
{
	ipv6_flush_corked(sk);
}

int raw6_init(sock *sk)
{
	ipv6_raw_sock *rp = raw6_sk(sk);
	if (sk->num == NEXTHDR_ICMP) {
		rp->checksum = 1;
		rp->offset = 2;
	} else if (sk->num == 135) {
		rp->checksum = 1;
		rp->offset = 4;
	}
	return 0;
}

int raw6_bind(sock *sk, const void *uaddr, int len)
{
	const auto *a = static_cast<const sockaddr_inet6 *>(uaddr);
	if (len < SOCKADDR_INET6_OLD_LEN || a->family != SOCK_FAMILY_INET6)
		return -EINVAL;
	u32 type = __ipv6_addr_type(&a->addr);
	if (ipv6_addr_v4mapped(&a->addr))
		return -EADDRNOTAVAIL;
	net_namespace *net = sock_net(sk);
	lock_sock_nested(sk, 0);
	int err = 0;
	if (sk->state != 7) {
		err = -EINVAL;
		goto out;
	}
	if (type != IPV6_ADDR_ANY) {
		bool scoped = (type & IPV6_ADDR_LINKLOCAL) ||
			      ((type & IPV6_ADDR_MULTICAST) && ipv6_addr_mc_scope(&a->addr) <= 2);
		int ifindex = sk->bound_dev_if;
		if (scoped) {
			if (len >= int(sizeof(sockaddr_inet6)) && a->scope_id)
				ifindex = int(a->scope_id);
			if (!ifindex) {
				err = -EINVAL;
				goto out;
			}
		}
		net_device *dev = nullptr;
		if (ifindex) {
			dev = __dev_get_by_index(net, ifindex);
			if (!dev) {
				err = -ENODEV;
				goto out;
			}
		}
		if (!(type & IPV6_ADDR_MULTICAST) && !ipv6_nonlocal_allowed(sk) &&
		    !ipv6_address_is_local(net, &a->addr, dev)) {
			err = -EADDRNOTAVAIL;
			goto out;
		}
		sk->bound_dev_if = ifindex;
	}
	sk->rcv_saddr = inet_sk(sk)->saddr =
	    type == IPV6_ADDR_ANY ? be32{} : cpu_to_be32(LOOPBACK4_IPV6);
	*sk_v6_rcv_saddr(sk) = a->addr;
	if (!(type & IPV6_ADDR_MULTICAST))
		ipv6_sk(sk)->saddr = a->addr;
	sock_dst_reset(sk);
out:
	release_sock(sk);
	return err;
}

int raw6_setsockopt(sock *sk, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	if (level == SOL_ICMPV6) {
		if (optname != ICMP6_FILTER)
			return -ENOPROTOOPT;
		if (sk->num != NEXTHDR_ICMP)
			return -EOPNOTSUPP;
		u32 n = optlen > 32 ? 32 : optlen;
		if (sockptr_copy_in(raw6_sk(sk)->filter, optval, n))
			return -EFAULT;
		return 0;
	}
	if ((level == SOL_RAW_LEVEL || level == SOL_IPV6) &&
	    (optname == IPV6_CHECKSUM || optname == IPV6_HDRINCL)) {
		int val;
		if (optlen < sizeof(int))
			return -EINVAL;
		if (sockptr_copy_in(&val, optval, sizeof(int)))
			return -EFAULT;
		if (optname == IPV6_HDRINCL) {
			if (sk->type != SOCK_TYPE_RAW)
				return -EINVAL;
			inet_set_flag(sk, INET_FLAG_HDRINCL, val != 0);
			return 0;
		}
		if (sk->num == NEXTHDR_ICMP && level == SOL_IPV6)
			return -EINVAL;
		if (val > 0 && (val & 1))
			return -EINVAL;
		if (val < 0) {
			raw6_sk(sk)->checksum = 0;
		} else {
			raw6_sk(sk)->checksum = 1;
			raw6_sk(sk)->offset = u32(val);
		}
		return 0;
	}
	if (level == SOL_RAW_LEVEL)
		return -ENOPROTOOPT;
	return ipv6_set_option(sk, level, optname, optval, optlen);
}

int raw6_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
	int len;
	if (level == SOL_ICMPV6) {
		if (optname != ICMP6_FILTER)
			return -ENOPROTOOPT;
		if (sk->num != NEXTHDR_ICMP)
			return -EOPNOTSUPP;
		if (_copy_from_user(&len, optlen, sizeof(len)))
			return -EFAULT;
		if (len < 0)
			return -EINVAL;
		if (len > 32)
			len = 32;
		if (_copy_to_user(optlen, &len, sizeof(len)) ||
		    _copy_to_user(optval, raw6_sk(sk)->filter, u32(len)))
			return -EFAULT;
		return 0;
	}
	if ((level == SOL_RAW_LEVEL || level == SOL_IPV6) &&
	    (optname == IPV6_CHECKSUM || optname == IPV6_HDRINCL)) {
		if (_copy_from_user(&len, optlen, sizeof(len)))
			return -EFAULT;
		if (len < 0)
			return -EINVAL;
		int val = optname == IPV6_HDRINCL ? int(inet_flag(sk, INET_FLAG_HDRINCL))
			  : raw6_sk(sk)->checksum ? int(raw6_sk(sk)->offset)
						  : -1;
		if (len > int(sizeof(int)))
			len = sizeof(int);
		if (_copy_to_user(optlen, &len, sizeof(len)) ||
		    _copy_to_user(optval, &val, u32(len)))
			return -EFAULT;
		return 0;
	}
	if (level == SOL_RAW_LEVEL)
		return -ENOPROTOOPT;
	return ipv6_get_option(sk, level, optname, optval, optlen);
}

constexpr int SIOCOUTQ = int(0x40047473), SIOCINQ = int(0x4004667f);

int raw6_ioctl(sock *sk, int cmd, int *karg)
{
	switch (cmd) {
	case SIOCOUTQ:
		*karg = sk_wmem_alloc_get(sk);
		return 0;
	case SIOCINQ: {
		spin_lock_bh(&sk->receive_queue.lock);
		skbuff *skb = skb_peek(&sk->receive_queue);
		*karg = skb ? int(skb->len) : 0;
		spin_unlock_bh(&sk->receive_queue.lock);
		return 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

/* A send with the caller's header: the packet is the user's data as it stands. */
int send_with_header(sock *sk, sock_message *m, u32 length, ipv6_flow_key *fl, dst *d,
		     unsigned flags)
{
	net_device *dev = d->dev;
	net_namespace *net = sock_net(sk);
	if (length > dev->mtu) {
		ipv6_errqueue_local(sk, EMSGSIZE, fl, dev->mtu);
		return -EMSGSIZE;
	}
	if (length < sizeof(ipv6_header))
		return -EINVAL;
	if (flags & SOCK_MSG_PROBE)
		return 0;
	u32 ll = ((u32(dev->hard_header_len) + dev->needed_headroom) & ~15u) + 16;
	int err = 0;
	skbuff *skb =
	    sock_alloc_send_pskb(sk, length + ll + 15, 0, flags & SOCK_MSG_DONTWAIT, &err, 0);
	if (!skb)
		return err;
	skb_reserve(skb, ll);
	memset(ipv6_cb(skb), 0, sizeof(ipv6_skb_cb));
	skb->protocol = cpu_to_be16(ETH_P_IPV6_TYPE);
	skb->priority = sk->priority;
	skb->mark = sk->mark;
	u8 *data = static_cast<u8 *>(skb_put(skb, length));
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 0);
	if (_copy_from_iter(data, length, &m->iter) != length) {
		skb_free_now(skb);
		return -EFAULT;
	}
	dst_hold(d);
	skb_dst_set(skb, d);
	ipv6_count(net, ipv6_dev_state_of(dev), IP6STAT_OUTREQUESTS);
	err = d->output(net, sk, skb);
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	if (err) {
		ipv6_count(net, ipv6_dev_state_of(dev), IP6STAT_OUTDISCARDS);
		if (err == -ENOBUFS && !ipv6_flag(sk, IPV6_FLAG_RECVERR))
			err = 0;
	}
	return err;
}

/* The queued data's checksum at the socket's offset, then the data sent. */
int push_with_checksum(sock *sk, ipv6_flow_key *fl, u32 total)
{
	ipv6_raw_sock *rp = raw6_sk(sk);
	skbuff *first = skb_peek(&sk->write_queue);
	if (!first)
		return 0;
	if (rp->checksum) {
		u32 offset = rp->offset;
		if (offset + 1 >= total) {
			ipv6_flush_corked(sk);
			return -EINVAL;
		}
		/* Clear the field, sum the queued payload, store the complement. */
		u32 pos = offset;
		skbuff *at = nullptr;
		for (skbuff *b = first; b; b = skb_peek_next(b, &sk->write_queue)) {
			u32 avail = b->len - u32(skb_transport_header(b) - b->data);
			if (pos + 2 <= avail) {
				at = b;
				break;
			}
			pos -= avail;
		}
		if (!at) {
			ipv6_flush_corked(sk);
			return -EINVAL;
		}
		u8 *field = skb_transport_header(at) + pos;
		field[0] = field[1] = 0;
		u32 sum = 0;
		for (skbuff *b = first; b; b = skb_peek_next(b, &sk->write_queue)) {
			u32 off = u32(skb_transport_header(b) - b->data);
			u32 s = skb_checksum(b, off, b->len - off, 0);
			u32 r = sum + s;
			sum = r + (r < sum);
		}
		u16 c = csum_ipv6_magic(&fl->saddr, &fl->daddr, total, fl->proto, sum);
		if (!c && fl->proto == IPPROTO_UDP)
			c = 0xffff;
		field[0] = u8(c >> 8);
		field[1] = u8(c);
	}
	return ipv6_push_corked(sk);
}

/* A send; a leased flow label it names stays held in *lease and the options it used in *opts,
 * for the caller to release. */
static int raw6_send(sock *sk, sock_message *m, size_t len, flowlabel_entry **lease,
		     ipv6_send_options *opts)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	net_namespace *net = sock_net(sk);
	if (len > 0x7fffffff)
		return -EMSGSIZE;
	if (m->flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	ipv6_flow_key fl = {};
	fl.oif = sk->bound_dev_if;
	fl.mark = sk->mark;
	fl.uid = sk->uid.val;
	u16 proto;
	in6_addr daddr;
	if (m->name) {
		auto *sin = static_cast<const sockaddr_inet6 *>(m->name);
		if (m->name_len < SOCKADDR_INET6_OLD_LEN)
			return -EINVAL;
		if (sin->family && sin->family != SOCK_FAMILY_INET6)
			return -EAFNOSUPPORT;
		proto = be16_to_cpu(sin->port);
		if (!proto)
			proto = sk->num;
		else if (proto != sk->num && sk->num != IPPROTO_RAW)
			return -EINVAL;
		if (proto > 255)
			return -EINVAL;
		daddr = sin->addr;
		if (ipv6_flag(sk, IPV6_FLAG_SNDFLOW)) {
			fl.flowlabel = sin->flowinfo & cpu_to_be32(0x0fffffffu);
		}
		if (sk->state == 1 && ipv6_addr_equal(&daddr, sk_v6_daddr(sk)))
			daddr = *sk_v6_daddr(sk);
		if (m->name_len >= int(sizeof(sockaddr_inet6)) && sin->scope_id &&
		    ipv6_scope_id_for(&daddr, 1))
			fl.oif = int(sin->scope_id);
	} else {
		if (sk->state != 1)
			return -EDESTADDRREQ;
		proto = sk->num;
		daddr = *sk_v6_daddr(sk);
		fl.flowlabel = np->flow_label;
	}
	if (!fl.oif)
		fl.oif = sk->bound_dev_if;
	ipv6_send_params ipc;
	ipv6_send_params_init(&ipc, sk);
	if (m->control_len)
		TRY(ipv6_dgram_send_cmsgs(net, sk, m, &fl, &opts->own, &ipc));
	/* The label, from the address, the control data or the connection, must be held. */
	TRY(flowlabel_send_check(sk, fl.flowlabel, lease));
	ipv6_tx_options *opt = ipv6_send_options_pick(sk, opts, *lease);
	ipc.opt = opt;
	fl.proto = u8(proto);
	bool hdrincl = inet_flag(sk, INET_FLAG_HDRINCL);
	if (!hdrincl && proto == NEXTHDR_ICMP) {
		u8 tc[2];
		if (len >= 2 && m->iter.count >= 2) {
			iov_iter peek = m->iter;
			if (_copy_from_iter(tc, 2, &peek) == 2)
				fl.sport = cpu_to_be16(u16(tc[0]) << 8 | tc[1]);
		}
	}
	if (ipv6_addr_any(&daddr))
		daddr.s6_addr[15] = 1;
	fl.daddr = daddr;
	if (ipv6_addr_any(&fl.saddr) && !ipv6_addr_any(&np->saddr))
		fl.saddr = np->saddr;
	in6_addr orig;
	in6_addr *final = ipv6_flow_first_hop(&fl, opt, &orig);
	if (!fl.oif)
		fl.oif = ipv6_addr_is_multicast(&fl.daddr) ? np->mcast_oif : np->ucast_oif;
	fl.flowlabel |= cpu_to_be32(u32(ipc.tclass >= 0 ? ipc.tclass : np->tclass) << 20);
	dst *d = ipv6_route_flow_sock(sk, &fl, final, false);
	if (is_error_ptr(d))
		return int(ptr_error(d));
	if (ipc.hlimit < 0)
		ipc.hlimit = ipv6_addr_is_multicast(&fl.daddr)
				 ? np->mcast_hops
				 : (np->hop_limit >= 0 ? np->hop_limit : ipv6_route_hop_limit(d));
	if (ipc.tclass < 0)
		ipc.tclass = np->tclass;
	if (ipc.dontfrag < 0)
		ipc.dontfrag = ipv6_flag(sk, IPV6_FLAG_DONTFRAG);
	int err = 0;
	if ((m->flags & SOCK_MSG_PROBE) && !len)
		goto done;
	if (hdrincl) {
		err = send_with_header(sk, m, u32(len), &fl, d, m->flags);
	} else {
		lock_sock_nested(sk, 0);
		err =
		    ipv6_append(sk, ipv6_copy_from_message, m, u32(len), 0, &ipc, &fl, d, m->flags);
		if (err)
			ipv6_flush_corked(sk);
		else if (!(m->flags & SOCK_MSG_MORE))
			err =
			    push_with_checksum(sk, &ipv6_sk(sk)->cork.fl, ipv6_sk(sk)->cork.length);
		release_sock(sk);
	}
done:
	dst_release(d);
	return err < 0 ? err : int(len);
}

int raw6_sendmsg(sock *sk, sock_message *m, size_t len)
{
	flowlabel_entry *lease = nullptr;
	ipv6_send_options opts;
	ipv6_send_options_init(&opts);
	int ret = raw6_send(sk, m, len, &lease, &opts);
	ipv6_send_options_release(sk, &opts);
	if (lease)
		flowlabel_release(lease);
	return ret;
}

int raw6_recvmsg(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len)
{
	if (flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & SOCK_MSG_ERRQUEUE)
		return ipv6_errqueue_read(sk, m, int(len), addr_len);
	if ((ipv6_sk(sk)->rxopt & RXOPT_RXPMTU) && ipv6_sk(sk)->rxpmtu)
		return ipv6_pathmtu_read(sk, m, int(len), addr_len);
	return ipv6_datagram_receive(sk, m, len, flags, addr_len, flags & SOCK_MSG_TRUNC);
}

int raw6_disconnect(sock *sk, int)
{
	sk->state = 7;
	memset(sk_v6_daddr(sk), 0, 16);
	sk->daddr = be32{};
	sk->dport = be16{};
	sock_dst_reset(sk);
	return 0;
}

void raw6_row(sock *sk, int slot, void *arg)
{
	ipv6_dgram_seq_row(static_cast<seq_file *>(arg), sk, sk->num, 0, sk_rmem_alloc_get(sk),
			   slot);
}

int raw6_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	seq_printf(seq,
		   "  sl  local_address                         remote_address                "
		   "        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
		   "pointer drops\n");
	spin_lock_bh(&raw6_hash.lock);
	for (unsigned b = 0; b < 256; b++) {
		list_head *head = &raw6_hash.buckets[b];
		for (list_head *p = head->next; p != head; p = p->next) {
			inet_socket_record *inet = list_entry(p, inet_socket_record, table_node);
			if (sock_net(&inet->sk) == net)
				raw6_row(&inet->sk, int(b), seq);
		}
	}
	spin_unlock_bh(&raw6_hash.lock);
	return 0;
}

int raw6_net_init(net_namespace *net)
{
	if (net->proc_net &&
	    !proc_net_create_single_show("raw6", 0444, net->proc_net, raw6_proc_show, net))
		return -ENOMEM;
	return 0;
}

void raw6_net_exit(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("raw6", net->proc_net);
}

constinit pernet_ops raw6_net_ops = {
    .list = {},
    .init = raw6_net_init,
    .pre_exit = nullptr,
    .exit = raw6_net_exit,
    .id = nullptr,
    .size = 0,
};

} // namespace

extern "C" {

constinit proto raw6_proto = {
    .close = raw6_close,
    .pre_connect = nullptr,
    .connect = ipv6_dgram_connect_v6only,
    .disconnect = raw6_disconnect,
    .accept = nullptr,
    .ioctl = raw6_ioctl,
    .init = raw6_init,
    .destroy = raw6_destroy,
    .shutdown = nullptr,
    .setsockopt = raw6_setsockopt,
    .getsockopt = raw6_getsockopt,
    .keepalive = nullptr,
    .sendmsg = raw6_sendmsg,
    .recvmsg = raw6_recvmsg,
    .splice_eof = nullptr,
    .bind = raw6_bind,
    .backlog_rcv = raw6_queue,
    .getsockopt_skips_hooks = nullptr,
    .release_cb = ipv6_dgram_release_cb,
    .hash = raw6_hash_sock,
    .unhash = raw6_unhash_sock,
    .rehash = nullptr,
    .get_port = nullptr,
    .put_port = nullptr,
    .memory = {},
    .obj_size = sizeof(ipv6_raw_sock),
    .useroffset = 0,
    .usersize = 0,
    .no_autobind = 0,
    .slab = nullptr,
    .owner = nullptr,
    .name = "RAWv6",
    .node = {},
    .inuse_idx = 0,
};

void raw6_router_alert_receive(sock *sk, skbuff *skb)
{
	/* The whole packet from its network header, as a header-including socket reads it. */
	skb_set_transport_header(skb, 0);
	raw6_receive_one(sk, skb);
}

bool raw6_deliver(skbuff *skb, u8 nexthdr)
{
	if (!skb->dev)
		return false;
	net_namespace *net = ipv6_skb_net(skb);
	ipv6_header *h = ipv6_hdr(skb);
	int dif = ipv6_cb(skb)->iif;
	bool delivered = false;
	list_head *head = &raw6_hash.buckets[raw6_bucket(net, nexthdr)];
	rcu_read_lock();
	for (list_head *p = rcu_dereference(head->next); p != head; p = rcu_dereference(p->next)) {
		inet_socket_record *inet = list_entry(p, inet_socket_record, table_node);
		sock *sk = &inet->sk;
		if (!raw6_match(sk, net, nexthdr, &h->daddr, &h->saddr, dif))
			continue;
		delivered = true;
		if (nexthdr == NEXTHDR_ICMP && icmp_filtered(sk, skb))
			continue;
		if (sk_rmem_alloc_get(sk) >= sk->rcvbuf) {
			raw6_sk(sk)->drops++;
			sock_drops_inc(sk);
			continue;
		}
		skbuff *clone = skb_clone(skb, GFP_ATOMIC);
		if (!clone)
			continue;
		skb_set_transport_header(clone, 0);
		if (inet_flag(sk, INET_FLAG_HDRINCL))
			(void)skb_push(clone, u32(clone->data - skb_network_header(clone)));
		raw6_receive_one(sk, clone);
	}
	rcu_read_unlock();
	return delivered;
}

void raw6_error(skbuff *skb, u8 nexthdr, u8 type, u8 code, int inner_offset, u32 info)
{
	net_namespace *net = dev_net(skb->dev);
	int dif = skb->dev->ifindex;
	/* skb->data is the ICMPv6 header; the quoted packet follows it. */
	auto *q = reinterpret_cast<const ipv6_header *>(skb->data + sizeof(icmp6_header));
	list_head *head = &raw6_hash.buckets[raw6_bucket(net, nexthdr)];
	rcu_read_lock();
	for (list_head *p = rcu_dereference(head->next); p != head; p = rcu_dereference(p->next)) {
		inet_socket_record *inet = list_entry(p, inet_socket_record, table_node);
		sock *sk = &inet->sk;
		if (!raw6_match(sk, net, nexthdr, &q->saddr, &q->daddr, dif))
			continue;
		bool recverr = ipv6_flag(sk, IPV6_FLAG_RECVERR);
		if (!recverr && sk->state != 1)
			continue;
		if (type == NDISC_REDIRECT) {
			ipv6_sock_redirect(skb, sk);
			continue;
		}
		int err;
		bool harderr = icmp6_error_to_errno(type, code, &err);
		if (type == ICMPV6_PKT_TOOBIG) {
			/* The path MTU update reads the quoted header at skb->data. */
			(void)skb_pull(skb, sizeof(icmp6_header));
			ipv6_sock_pmtu_update(skb, sk, cpu_to_be32(info));
			(void)skb_push(skb, sizeof(icmp6_header));
			harderr = ipv6_sk(sk)->pmtudisc == IPV6_PMTUDISC_DO;
		}
		if (recverr) {
			u8 *payload = const_cast<u8 *>(reinterpret_cast<const u8 *>(q));
			if (!inet_flag(sk, INET_FLAG_HDRINCL))
				payload += inner_offset;
			ipv6_errqueue_icmp(sk, skb, err, be16{}, info, payload);
		}
		if (recverr || harderr) {
			sk->err = err;
			sk->error_report(sk);
		}
	}
	rcu_read_unlock();
}

void raw6_table_init(void)
{
	spin_lock_init(&raw6_hash.lock);
	for (list_head &h : raw6_hash.buckets)
		INIT_LIST_HEAD(&h);
}

int raw6_startup(void)
{
	TRY(proto_register(&raw6_proto, true));
	int err = ipv6_switch_register_entry(SOCK_TYPE_RAW, 0, &raw6_proto, &ipv6_raw_ops, 1);
	if (err)
		proto_unregister(&raw6_proto);
	return err;
}

void raw6_stop(void)
{
	ipv6_switch_withdraw(SOCK_TYPE_RAW, 0);
	proto_unregister(&raw6_proto);
}

int raw6_proc_start(void)
{
	return register_pernet_subsys(&raw6_net_ops);
}

void raw6_proc_stop(void)
{
	unregister_pernet_subsys(&raw6_net_ops);
}

} // extern "C"
