/*
 * Raw IPv4 sockets: the table of 256 lists keyed by protocol number and
 * namespace, delivery of received packets and of ICMP errors to the
 * sockets that match, sending with or without a caller-built header, the
 * ICMP type filter (level 255), the queue ioctls, and /proc/net/raw.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/inetdevice.h>
#include <norva/kernel.h>
#include <norva/panic.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/checksum.h>

#include "ipv4_internal.h"

namespace
{

// ICMP_FILTER is an option name at level SOL_RAW; setsockopt and getsockopt on any other level are
// handed to the common IP code.
constexpr int SOL_RAW = 255, ICMP_FILTER = 1;

// The lock serialises changes to the buckets and the /proc walk. Packet delivery doesn't take it
// and walks the lists under RCU instead.
struct raw_socket_table {
	spinlock lock;
	list_head buckets[256];
};
raw_socket_table raw_table;

// The multiplication spreads the bits upwards and the shift keeps the top eight, so the index is 0
// to 255 and fits the table exactly. With a namespace mix of 0, protocol 1 gives 0x61C88647 >> 24
// = 0x61, bucket 97. Different protocols and namespaces can share a bucket, so walkers must still
// compare both.
unsigned raw_bucket(const net_namespace *net, u16 protocol)
{
	return ((u32(protocol) ^ net_hash_mix(net)) * 0x61C88647u) >> 24;
}

// A zero daddr, rcv_saddr or bound_dev_if on the socket is a wildcard. raddr is the far end and
// laddr this host, so a caller handling a quoted outgoing packet must swap the header's addresses.
bool raw_sock_match(const sock *sk, const net_namespace *net, u16 num, be32 raddr, be32 laddr,
		    int dif)
{
	return sock_net(sk) == net && sk->num == num &&
	       (sk->daddr == be32{} || sk->daddr == raddr) &&
	       (sk->rcv_saddr == be32{} || sk->rcv_saddr == laddr) &&
	       (!sk->bound_dev_if || sk->bound_dev_if == dif);
}

// Puts the socket in the table once; the hashed flag turns a repeated call into a no-op, which
// keeps the reference and both in-use counters balanced with raw_sock_unhash.
int raw_sock_hash(sock *sk)
{
	inet_socket_record *inet = inet_sk(sk);
	spin_lock_bh(&raw_table.lock);
	if (!inet->hashed) {
		list_add(&inet->table_node, &raw_table.buckets[raw_bucket(sock_net(sk), sk->num)]);
		inet->hashed = true;
		// The table owns this reference until raw_sock_unhash drops it.
		sock_hold(sk);
		// Delivery may still be looking at the socket after it is unlinked, so its memory has to
		// outlive an RCU grace period.
		sock_set_flag(sk, SOCK_FLAG_RCU_FREE);
		ipv4_net(sock_net(sk))->raw_inuse++;
		sock_prot_inuse_add(sock_net(sk), sk->prot, 1);
	}
	spin_unlock_bh(&raw_table.lock);
	return 0;
}

// Undoes raw_sock_hash and does nothing for a socket that isn't hashed.
void raw_sock_unhash(sock *sk)
{
	inet_socket_record *inet = inet_sk(sk);
	spin_lock_bh(&raw_table.lock);
	bool was = inet->hashed;
	if (was) {
		__list_del_entry(&inet->table_node);
		inet->hashed = false;
		ipv4_net(sock_net(sk))->raw_inuse--;
		sock_prot_inuse_add(sock_net(sk), sk->prot, -1);
	}
	spin_unlock_bh(&raw_table.lock);
	// The table's reference is dropped after the unlock, since it may be the last one and
	// releasing a socket does more work than belongs under the table lock.
	if (was)
		sock_put(sk);
}

/* A filtered ICMP type is not delivered to this socket. */
bool raw_icmp_filtered(const sock *sk, const skbuff *skb)
{
	// Offset 0 must be the ICMP header here, so this has to run before raw_deliver_one pushes the
	// data back to the IP header. A packet without a readable type byte counts as filtered.
	u8 type;
	if (skb_copy_bits(skb, 0, &type, 1))
		return true;
	// Bit n set blocks type n: a filter of 0x100 blocks type 8 (echo request). Types of 32 and
	// above have no bit and pass; the range test also keeps the shift within the 32-bit word.
	return type < 32 && ((raw_sk(sk)->icmp_filter >> type) & 1);
}

// Consumes the packet either way: it is queued on the socket, or counted in drops and freed with
// the reason the queueing gave. Also serves as backlog_rcv, for packets that arrived while the
// socket was locked.
int raw_queue_rcv(sock *sk, skbuff *skb)
{
	ip_pktinfo_prepare(sk, skb);
	u32 reason = 0;
	if (sock_queue_rcv_skb_reason(sk, skb, &reason) < 0) {
		raw_sk(sk)->drops[0]++;
		sk_skb_reason_drop(sk, skb, reason);
		return 1;
	}
	return 0;
}

void raw_sock_close(sock *sk, long timeout)
{
	(void)ip_router_alert_control(sk, false, nullptr);
	sock_common_close_release(sk, timeout);
}

// A zero filter blocks no ICMP type. Sockets of other protocols don't use the field.
int raw_sock_init(sock *sk)
{
	if (sk->num == IPPROTO_ICMP)
		raw_sk(sk)->icmp_filter = 0;
	return 0;
}

/* Called by the common close with the socket lock held. */
void raw_sock_destroy(sock *sk)
{
	/* A corked datagram is dropped with its cork (route and options). */
	ip_datagram_flush(sk);
}

// A wrong state or a short address gives -EINVAL; an address that is neither local, broadcast,
// multicast nor zero gives -EADDRNOTAVAIL, unless the namespace or a socket flag permits foreign
// addresses.
int raw_sock_bind(sock *sk, const void *addr, int len)
{
	const auto *sin = static_cast<const sockaddr_inet *>(addr);
	lock_sock_nested(sk, 0);
	int err = -EINVAL;
	if (sk->state == 7 && len >= int(sizeof(sockaddr_inet))) {
		u8 kind = fib_addr_kind(sock_net(sk), sin->addr);
		err = -EADDRNOTAVAIL;
		if (ipv4_net(sock_net(sk))->ip_nonlocal_bind || inet_flag(sk, INET_FLAG_FREEBIND) ||
		    inet_flag(sk, INET_FLAG_TRANSPARENT) || sin->addr == be32{} ||
		    kind == RTN_LOCAL || kind == RTN_BROADCAST || kind == RTN_MULTICAST) {
			sk->rcv_saddr = inet_sk(sk)->saddr = sin->addr;
			// A broadcast or multicast address can't be the source of a packet, so saddr is
			// cleared while rcv_saddr keeps it and goes on selecting what raw_sock_match accepts.
			if (kind == RTN_BROADCAST || kind == RTN_MULTICAST)
				inet_sk(sk)->saddr = be32{};
			// A cached route may have been chosen for the former source address.
			sock_dst_reset(sk);
			err = 0;
		}
	}
	release_sock(sk);
	return err;
}

int raw_sock_setsockopt(sock *sk, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	if (level != SOL_RAW)
		return ip_sock_setsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	// The filter has a meaning for ICMP sockets alone, so other protocols get -EOPNOTSUPP rather
	// than a setting without effect.
	if (sk->num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	u32 filter;
	if (optlen > sizeof(filter))
		optlen = sizeof(filter);
	if (optval.is_kernel)
		memcpy(&filter, optval.p, optlen);
	else if (_copy_from_user(&filter, optval.p, optlen))
		return -EFAULT;
	raw_sk(sk)->icmp_filter = filter;
	return 0;
}

// Copies at most the four bytes of the filter and writes the copied length back: a caller offering
// 16 bytes is told 4, and one offering 2 gets the first 2. A negative length is refused before the
// clipping, as it would become huge when made unsigned.
int raw_sock_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level != SOL_RAW)
		return ip_sock_getsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (sk->num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	int len;
	if (_copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (len > int(sizeof(u32)))
		len = sizeof(u32);
	if (_copy_to_user(optlen, &len, sizeof(len)) ||
	    _copy_to_user(optval, &raw_sk(sk)->icmp_filter, u32(len)))
		return -EFAULT;
	return 0;
}

/* The queue-size commands by their numbers on this processor. */
constexpr int SIOCOUTQ = int(0x40047473), SIOCINQ = int(0x4004667f);

int raw_sock_ioctl(sock *sk, int cmd, int *karg)
{
	switch (cmd) {
	case SIOCOUTQ:
		*karg = sk_wmem_alloc_get(sk);
		return 0;
	// Reports the length of the first queued packet, not the sum: with packets of 84 and 60 bytes
	// waiting the answer is 84. The queue lock keeps that packet from being taken off and freed
	// between finding it and reading its length.
	case SIOCINQ: {
		spin_lock_bh(&sk->receive_queue.lock);
		skbuff *skb = sk->receive_queue.next;
		*karg = skb != reinterpret_cast<skbuff *>(&sk->receive_queue) ? int(skb->len) : 0;
		spin_unlock_bh(&sk->receive_queue.lock);
		return 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

/* A send with the caller's header. */
int raw_send_with_header(sock *sk, sock_message *m, size_t length, rtable *rt, ipv4_flow_key *fl,
			 const ipv4_send_params *ipc)
{
	net_namespace *net = sock_net(sk);
	net_device *dev = rt->d.dev;
	// A packet with the caller's own header isn't fragmented here, so one larger than the device
	// MTU is refused and the MTU reported through the error queue.
	if (length > dev->mtu) {
		ip_queue_local_error(sk, EMSGSIZE, fl->daddr, sk->dport, dev->mtu);
		return -EMSGSIZE;
	}
	if (length < sizeof(ipv4_header))
		return -EINVAL;
	// A probe wants the route and the size checks but sends nothing; raw_sendmsg still reports the
	// full length.
	if (m->flags & SOCK_MSG_PROBE)
		return 0;
	u32 hh = ip_link_reserve(dev);
	int err = 0;
	skbuff *skb = sock_alloc_send_pskb(sk, u32(length) + hh + dev->needed_tailroom + 15, 0,
					   m->flags & SOCK_MSG_DONTWAIT, &err, 0);
	if (!skb)
		return err;
	skb_reserve(skb, hh);
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->priority = ipc->priority;
	skb->mark = ipc->mark;
	skb_dst_set(skb, &rt->d);
	// The packet needs a reference of its own, because raw_sendmsg releases the caller's when this
	// function returns.
	dst_hold(&rt->d);
	if (m->flags & SOCK_MSG_CONFIRM)
		skb->dst_pending_confirm = 1;
	skb->ip_summed = SKB_CSUM_NONE;
	skb_reset_network_header(skb);
	u8 *p = static_cast<u8 *>(skb_put(skb, u32(length)));
	if (_copy_from_iter(p, length, &m->iter) != length) {
		skb_free_now(skb);
		return -EFAULT;
	}
	auto *h = reinterpret_cast<ipv4_header *>(p);
	u32 ihl = ipv4_header_len(h);
	// The header length comes from the caller's bytes, so it is checked before it serves as an
	// offset. A first byte of 0x4F claims 60 bytes and is refused for a 40-byte packet.
	if (ihl < sizeof(ipv4_header) || ihl > length) {
		skb_free_now(skb);
		return -EINVAL;
	}
	// A zero source or identifier is filled in, other values are kept. Total length and checksum
	// are overwritten whatever the caller put there, and the checksum comes last because it covers
	// the other fields.
	if (h->saddr == be32{})
		h->saddr = fl->saddr;
	h->tot_len = cpu_to_be16(u16(length));
	if (h->id == be16{})
		ip_choose_identifier(net, h, nullptr, 1);
	ip_send_check(h);
	skb_set_transport_header(skb, int(ihl));
	// The type is read for the statistics only when a complete 8-byte ICMP header follows the IP
	// header.
	if (h->protocol == IPPROTO_ICMP && length >= ihl + 8)
		icmp_count_output(net, p[ihl]);
	ip_count(net, IPSTAT_OUTREQUESTS);
	err = skb_dst(skb)->output(net, sk, skb);
	// Positive results are queue verdicts, not errno values. NET_XMIT_CN signals congestion while
	// the packet counts as accepted; the others become -ENOBUFS, which is reported only to sockets
	// that asked for errors with RECVERR.
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	if (err) {
		ip_count(net, IPSTAT_OUTDISCARDS);
		if (err == -ENOBUFS && !inet_flag(sk, INET_FLAG_RECVERR))
			err = 0;
	}
	return err;
}

/* What a send without the header copies: for an ICMP socket the type and code read once before
 * routing (so the packet carries what was counted and routed on), then the rest of the message. */
struct raw_fragment_source {
	sock_message *msg;
	// The leading ICMP bytes, already taken from the message iterator.
	u8 hdr[2];
	// How many bytes of hdr are filled: 0 for other protocols, otherwise 2 or the whole of a
	// shorter message.
	u32 hlen;
};

// Fills one piece of a packet from the saved bytes and then from the message; offset counts from
// the start of the payload. With hlen 2, offset 0 and len 1480, two bytes come from hdr and 1478
// from the iterator at offset 0. A later piece at offset 1480 skips hdr and reads at 1478.
int raw_fragment_copy(void *from, u8 *to, u32 offset, u32 len, u32 odd, skbuff *skb)
{
	auto *src = static_cast<raw_fragment_source *>(from);
	if (offset < src->hlen) {
		u32 n = min(len, src->hlen - offset);
		memcpy(to, src->hdr + offset, n);
		// With SKB_CSUM_PARTIAL the sum is completed later. Otherwise the saved bytes are added at
		// position odd, as a one's-complement sum depends on whether a block starts at an even or
		// odd byte.
		if (skb->ip_summed != SKB_CSUM_PARTIAL)
			skb->csum = ip_sum_add_at(skb->csum, __csum_partial(to, int(n), 0), odd);
		to += n;
		offset += n;
		len -= n;
		odd += n;
	}
	if (!len)
		return 0;
	return ip_copy_from_message(src->msg, to, offset - src->hlen, len, odd, skb);
}

// Works out destination, source and options, routes the packet, then sends it with the caller's
// header, through the cork, or as a single datagram. Once the send parameters are initialised,
// every exit has to release them.
int raw_sendmsg(sock *sk, sock_message *m, size_t len)
{
	inet_socket_record *inet = inet_sk(sk);
	if (len > 0xffff)
		return -EMSGSIZE;
	bool hdrincl = inet_flag(sk, INET_FLAG_HDRINCL);
	if (m->flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	be32 daddr;
	if (m->name) {
		auto *sin = static_cast<const sockaddr_inet *>(m->name);
		if (m->name_len < int(sizeof(*sin)))
			return -EINVAL;
		if (sin->family != SOCK_FAMILY_INET) {
			// The hint is printed once, not per call. Family 0 is tolerated after it, any other
			// foreign family is refused.
			static bool told;
			if (!told) {
				told = true;
				_printk(KERN_INFO "%s: %s forgot to set AF_INET. Fix it!\n",
					"raw_sendmsg", get_current()->comm);
			}
			if (sin->family)
				return -EAFNOSUPPORT;
		}
		daddr = sin->addr;
	} else {
		// Without a name the peer recorded in the socket is used, which requires state 1.
		if (sk->state != 1)
			return -EDESTADDRREQ;
		daddr = sk->daddr;
	}
	ipv4_send_params ipc;
	ip_send_params_init(&ipc, sk);
	if (m->control_len) {
		int err = ip_parse_send_control_messages(sk, m, &ipc);
		if (err) {
			ip_send_params_release(&ipc);
			return err;
		}
	}
	// ipc.addr carries the source up to here and the destination from the next line on, so the
	// source must be saved first.
	be32 saddr = ipc.addr;
	ipc.addr = daddr;
	ipv4_options_block opt_copy;
	ip_send_params_socket_options(sk, &ipc, &opt_copy);
	int err = 0;
	if (ipc.opt && ipc.opt->opt.optlen) {
		// The caller's header brings its own options, so options from the socket or a control
		// message can't be combined with it.
		if (hdrincl) {
			err = -EINVAL;
			goto out;
		}
		// With a source route the packet is routed to the first hop, faddr, while ipc.addr keeps
		// the final destination for building the header.
		if (ipc.opt->opt.srr) {
			if (daddr == be32{}) {
				err = -EINVAL;
				goto out;
			}
			daddr = ipc.opt->opt.faddr;
		}
	}
	{
		raw_fragment_source src = {m, {}, 0};
		if (!hdrincl && sk->protocol == IPPROTO_ICMP) {
			// An ICMP message may be shorter than two bytes: a length of 1 reads one byte and a
			// length of 0 none.
			src.hlen = len < 2 ? u32(len) : 2;
			if (_copy_from_iter(src.hdr, src.hlen, &m->iter) != src.hlen) {
				err = -EFAULT;
				goto out;
			}
		}
		ipv4_flow_key fl = {};
		fl.oif = ipc.oif;
		// IPv4 multicast addresses begin with the bits 1110, hence the comparison of the top
		// nibble with 0xe. Multicast takes its default device and source from the socket's
		// multicast settings.
		bool mc = (be32_to_cpu(daddr) >> 28) == 0xe;
		if (!fl.oif)
			fl.oif = mc ? inet->mc_index : inet->uc_index;
		if (mc && saddr == be32{})
			saddr = inet->mc_addr;
		fl.iif = 1;
		fl.mark = ipc.mark;
		// A negative ipc.tos means that none was given and the socket's value applies. The mask
		// removes the two ECN bits, which play no part in routing: 0xff becomes 0xfc.
		fl.tos = u8((ipc.tos >= 0 ? ipc.tos : inet->tos) & 0xfc);
		// Link scope restricts the route to directly attached destinations, which is what the
		// don't-route flags and a strict source route demand.
		fl.scope =
		    (sock_flag(sk, SOCK_FLAG_LOCALROUTE) || (m->flags & SOCK_MSG_DONTROUTE) ||
		     (ipc.opt && (ipc.opt->opt.flags & IPOPT_F_STRICT)))
			? RT_SCOPE_LINK
			: RT_SCOPE_UNIVERSE;
		fl.proto = u8(hdrincl ? IPPROTO_RAW : sk->protocol);
		fl.flags =
		    (inet_flag(sk, INET_FLAG_TRANSPARENT) || hdrincl ? 1 : 0) | (hdrincl ? 2 : 0);
		fl.daddr = daddr;
		fl.saddr = saddr;
		fl.uid = sk->uid.val;
		rtable *rt = ip_send_route(sk, &fl, m->flags);
		if (is_error_ptr(rt)) {
			err = int(ptr_error(rt));
			goto out;
		}
		if (hdrincl) {
			err = raw_send_with_header(sk, m, len, rt, &fl, &ipc);
			dst_release(&rt->d);
		} else {
			// For a zero destination the address that routing settled on is used in the header.
			if (ipc.addr == be32{})
				ipc.addr = fl.daddr;
			bool more = m->flags & SOCK_MSG_MORE;
			// The socket lock covers the write queue, so the choice between corked and direct
			// sending stays true until the data is queued or sent.
			lock_sock_nested(sk, 0);
			if (more || !skb_queue_empty(&sk->write_queue)) {
				/* Corked: the pieces wait on the write queue under the first
				 * send's route and key until a send without the more flag. */
				if (skb_queue_empty(&sk->write_queue))
					inet->cork_fl = fl;
				// Append gets the address of rt so that it can keep the reference; what it leaves
				// in rt is released below. A failure throws away the whole corked datagram, not
				// just this piece.
				err = ip_datagram_append(sk, &inet->cork_fl, raw_fragment_copy,
							 &src, u32(len), 0, &ipc, &rt, m->flags);
				if (rt)
					dst_release(&rt->d);
				if (err)
					ip_datagram_flush(sk);
				else if (!more)
					err = ip_datagram_push(sk, &inet->cork_fl);
			} else {
				skbuff *skb = ip_datagram_make(sk, &fl, raw_fragment_copy, &src,
							       u32(len), 0, &ipc, rt, m->flags);
				if (is_error_ptr(skb))
					err = int(ptr_error(skb));
				else if (skb)
					err = ip_datagram_send(sock_net(sk), skb);
			}
			if (err == -ENOBUFS && !inet_flag(sk, INET_FLAG_RECVERR))
				err = 0;
			release_sock(sk);
		}
	}
out:
	ip_send_params_release(&ipc);
	// An -ENOBUFS hidden above is zero by now and reads as a complete send.
	return err < 0 ? err : int(len);
}

int raw_sock_recvmsg(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len)
{
	return ip_datagram_recvmsg(sk, m, len, flags, addr_len, true);
}

int raw_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	// The capability is checked in the user namespace that owns the network namespace; without it
	// the socket pointer is printed as null.
	bool show_address = ns_capable(net->user_ns, CAP_NET_ADMIN);
	seq_printf(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
			"retrnsmt   uid  timeout inode ref pointer drops\n");
	// Holding the table lock stops raw_sock_unhash, and with it the drop of the table's
	// references, so the listed sockets stay alive for the whole walk.
	spin_lock_bh(&raw_table.lock);
	for (unsigned b = 0; b < 256; b++) {
		list_head *head = &raw_table.buckets[b];
		for (list_head *p = head->next; p != head; p = p->next) {
			inet_socket_record *inet = list_entry(p, inet_socket_record, table_node);
			sock *sk = &inet->sk;
			if (sock_net(sk) != net)
				continue;
			// A socket without a struct socket behind it is shown with inode 0.
			socket *so = sk->sk_socket;
			inode *ino = so ? sock_inode_of(so) : nullptr;
			seq_printf(
			    seq,
			    "%4u: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d "
			    "%llu %d %pK %u\n",
			    b, be32_to_cpu(sk->rcv_saddr), unsigned(sk->num),
			    be32_to_cpu(sk->daddr), unsigned(be16_to_cpu(sk->dport)),
			    unsigned(sk->state), unsigned(sk_wmem_alloc_get(sk)),
			    unsigned(sk_rmem_alloc_get(sk)), 0u, 0ul, 0u,
			    from_kuid_munged(current_cred()->user_ns, sk->uid), 0,
			    (unsigned long long)(ino ? ino->ino : 0),
			    int(refcount_read(&sk->refcnt)),
			    show_address ? static_cast<void *>(sk) : nullptr,
			    raw_sk(sk)->drops[0] + raw_sk(sk)->drops[1]);
		}
	}
	spin_unlock_bh(&raw_table.lock);
	return 0;
}

} // namespace

extern "C" {

// Moves the start of the data back to the IP header, because raw sockets receive the header too.
// Consumes the packet; a failed queueing shows in the drop counter and not in the result.
int raw_deliver_one(sock *sk, skbuff *skb)
{
	(void)skb_push(skb, u32(skb->data - skb_network_header(skb)));
	(void)raw_queue_rcv(sk, skb);
	return 0;
}

// Forces an error on the socket: waiters are told before the peer is disconnected, all under the
// socket lock.
int raw_sock_abort(sock *sk, int err)
{
	lock_sock_nested(sk, 0);
	sk->err = err;
	sk->error_report(sk);
	(void)ip4_dgram_disconnect(sk, 0);
	release_sock(sk);
	return 0;
}

// The user-copy window covers icmp_filter alone, the one field that getsockopt copies to user
// space straight out of the socket object. Any other field copied directly would have to be added
// to it.
constinit proto raw_proto = {
    .close = raw_sock_close,
    .pre_connect = nullptr,
    .connect = ip4_dgram_connect,
    .disconnect = ip4_dgram_disconnect,
    .accept = nullptr,
    .ioctl = raw_sock_ioctl,
    .init = raw_sock_init,
    .destroy = raw_sock_destroy,
    .shutdown = nullptr,
    .setsockopt = raw_sock_setsockopt,
    .getsockopt = raw_sock_getsockopt,
    .keepalive = nullptr,
    .sendmsg = raw_sendmsg,
    .recvmsg = raw_sock_recvmsg,
    .splice_eof = nullptr,
    .bind = raw_sock_bind,
    .backlog_rcv = raw_queue_rcv,
    .getsockopt_skips_hooks = nullptr,
    .release_cb = ip4_dgram_route_refresh,
    .hash = raw_sock_hash,
    .unhash = raw_sock_unhash,
    .rehash = nullptr,
    .get_port = nullptr,
    .put_port = nullptr,
    .memory = {},
    .obj_size = sizeof(raw_socket_record),
    .useroffset = __builtin_offsetof(raw_socket_record, icmp_filter),
    .usersize = sizeof(u32),
    .no_autobind = 0,
    .slab = nullptr,
    .owner = nullptr,
    .name = "RAW",
    .node = {},
    .inuse_idx = 0,
    .ipv6_offset = 0,
    .forced_destroy = raw_sock_abort,
};

namespace
{

// Gives each matching socket its own clone and leaves the original with the caller. The result
// says whether a socket matched, not whether one received the packet.
[[gnu::noinline]] bool raw_deliver_walk(net_namespace *net, skbuff *skb, const ipv4_header *h,
					u8 protocol, list_head *head)
{
	int dif = ipv4_cb(skb)->iif;
	bool delivered = false;
	rcu_read_lock();
	for (list_head *p = rcu_dereference(head->next); p != head; p = rcu_dereference(p->next)) {
		inet_socket_record *inet = list_entry(p, inet_socket_record, table_node);
		sock *sk = &inet->sk;
		if (!raw_sock_match(sk, net, protocol, h->saddr, h->daddr, dif) ||
		    !igmp_socket_source_allowed(sk, h->daddr, h->saddr, dif, 0))
			continue;
		// Set before the filter and the buffer check, so a packet that a matching socket refuses
		// still counts as delivered.
		delivered = true;
		if (protocol == IPPROTO_ICMP && raw_icmp_filtered(sk, skb))
			continue;
		// A full receive buffer is detected before cloning, which saves the copy when it would be
		// dropped anyway.
		if (sk_rmem_alloc_get(sk) >= sk->rcvbuf) {
			raw_sk(sk)->drops[0]++;
			continue;
		}
		skbuff *clone = skb_clone(skb, GFP_ATOMIC);
		if (clone)
			(void)raw_deliver_one(sk, clone);
	}
	rcu_read_unlock();
	return delivered;
}

} // namespace

bool raw_deliver(net_namespace *net, skbuff *skb, const ipv4_header *h, u8 protocol)
{
	/* Most packets meet an empty bucket: no walk, no frame for it. */
	list_head *head = &raw_table.buckets[raw_bucket(net, protocol)];
	// Compares the pointer without following it, so no RCU section is needed. A socket being added
	// at this moment may just miss this packet.
	if (__atomic_load_n(&head->next, __ATOMIC_RELAXED) == head)
		return false;
	return raw_deliver_walk(net, skb, h, protocol, head);
}

// Expects the data to start at the ICMP header, followed by the quoted IP header of the packet
// that caused the error. info is passed on to the socket's error queue.
void raw_deliver_icmp_error(skbuff *skb, u8 protocol, u32 info)
{
	net_namespace *net = dev_net(skb->dev);
	int dif = skb->dev->ifindex;
	auto *icmp = reinterpret_cast<const icmp_header *>(skb->data);
	auto *q = reinterpret_cast<const ipv4_header *>(skb->data + sizeof(icmp_header));
	list_head *head = &raw_table.buckets[raw_bucket(net, protocol)];
	rcu_read_lock();
	for (list_head *p = rcu_dereference(head->next); p != head; p = rcu_dereference(p->next)) {
		inet_socket_record *inet = list_entry(p, inet_socket_record, table_node);
		sock *sk = &inet->sk;
		// The quoted packet was sent by this host, so its destination is the remote end and its
		// source the local one.
		if (!raw_sock_match(sk, net, protocol, q->daddr, q->saddr, dif))
			continue;
		if (icmp->type == ICMP_REDIRECT)
			continue;
		bool recverr = inet_flag(sk, INET_FLAG_RECVERR);
		bool harderr = false;
		int err;
		if (icmp->type == ICMP_SOURCE_QUENCH) {
			if (recverr)
				continue;
			// With err 0 the test below skips the socket, so a source quench is reported to
			// nobody.
			err = 0;
		} else if (icmp->type == ICMP_PARAMETERPROB) {
			err = EPROTO;
			harderr = true;
		} else if (icmp->type == ICMP_DEST_UNREACH && icmp->code <= NR_ICMP_UNREACH) {
			err = icmp_unreach_errno(icmp->code, &harderr);
			// A packet that was too big is a hard error unless the socket turned path-MTU
			// discovery off.
			if (icmp->code == ICMP_FRAG_NEEDED) {
				ip4_dgram_pmtu_learnt(sk);
				err = EMSGSIZE;
				harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
			}
		} else {
			// Remaining types, such as time exceeded, are soft errors and reach only sockets with
			// RECVERR.
			err = EHOSTUNREACH;
		}
		// Without RECVERR a socket hears of hard errors only, and only in state 1, where the error
		// can be tied to its one peer.
		if (!recverr) {
			if (!err || !harderr || sk->state != 1)
				continue;
		} else {
			const u8 *payload = reinterpret_cast<const u8 *>(q);
			// A socket that supplies its own header gets the quoted header back as well; for the
			// others the payload starts behind it.
			if (!inet_flag(sk, INET_FLAG_HDRINCL))
				payload += ipv4_header_len(q);
			ip_queue_icmp_error(sk, skb, err, be16{}, info, const_cast<u8 *>(payload));
		}
		sk->err = err;
		sk->error_report(sk);
	}
	rcu_read_unlock();
}

// Must run before the first lookup: an empty bucket is recognised by its head pointing to itself,
// which zeroed memory doesn't do.
void raw_table_setup(void)
{
	spin_lock_init(&raw_table.lock);
	for (list_head &h : raw_table.buckets)
		INIT_LIST_HEAD(&h);
}

// The namespace is handed over as the entry's data and comes back to raw_proc_show as
// private_data.
void raw_setup(net_namespace *net)
{
	if (net->proc_net)
		(void)proc_net_create_single_show("raw", 0444, net->proc_net, raw_proc_show, net);
}

void raw_teardown(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("raw", net->proc_net);
}

// Kept by hash and unhash under the table lock but read here without it, so the number may be out
// of date on return.
int raw_sock_count(net_namespace *net)
{
	return ipv4_net(net)->raw_inuse;
}

} // extern "C"
