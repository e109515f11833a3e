/*
 * The UDP send path over IPv4: destination checks, the route (cached for
 * connected sockets), one datagram per call, corking (the cork option or
 * MSG_MORE: the pieces wait on the write queue until the datagram is
 * pushed), send segmentation (one large datagram handed on as a train of
 * datagrams of the segment size, which the device cuts, or the transmit
 * path when the device cannot), and the checksum. Also the IPv4 layer of receive
 * coalescing, beside the segmentation that cuts a coalesced train again.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gro.h>
#include <norva/iov_iter.h>
#include <norva/ipv6.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/checksum.h>

#include "udp_internal.h"

int udp_segments_check(u32 hlen, u32 mtu, u32 datalen, u16 seg, bool no_check)
{
	if (hlen + sizeof(udp_header) + (datalen < seg ? datalen : seg) > mtu)
		return -EMSGSIZE;
	if (datalen > u32(seg) * UDP_MAX_SEGMENTS || no_check)
		return -EINVAL;
	return 0;
}

bool udp_mark_train(skbuff *skb, u32 datalen, u16 seg)
{
	if (datalen <= seg)
		return false;
	skbuff_shared_info *si = skb_shinfo(skb);
	si->gso_size = seg;
	si->gso_segs = u16((datalen + seg - 1) / seg);
	si->gso_type |= SKB_GSO_UDP_L4;
	return true;
}

namespace
{

udp_header *udp_hdr(const skbuff *skb)
{
	return reinterpret_cast<udp_header *>(skb_transport_header(skb));
}

/* The checksum of the UDP header and payload (ulen bytes at uh) with the pseudo-header. */
be16 udp4_checksum(const void *uh, u32 ulen, be32 saddr, be32 daddr)
{
	u32 sum = __csum_partial(uh, int(ulen), udp4_pseudo_sum(saddr, daddr, ulen));
	u16 c = u16(~csum_fold_partial(sum));
	return cpu_to_be16(c ? c : 0xffff);
}

/* The device finishes the checksum: the pseudo-header's sum in the field, the offsets set. */
void udp4_hwcsum(skbuff *skb, be32 saddr, be32 daddr)
{
	udp_header *uh = udp_hdr(skb);
	u32 ulen = be16_to_cpu(uh->len);
	skb->ip_summed = SKB_CSUM_PARTIAL;
	skb->csum_start = u16(skb->transport_header);
	skb->csum_offset = offsetof(udp_header, check);
	uh->check = cpu_to_be16(csum_fold_partial(udp4_pseudo_sum(saddr, daddr, ulen)));
}

/* The counters of a sent datagram, and what a full device queue becomes. */
int udp4_sent(sock *sk, int err)
{
	net_namespace *net = sock_net(sk);
	if (err == -ENOBUFS && !inet_flag(sk, INET_FLAG_RECVERR)) {
		udp_count(net, UDPSTAT_SNDBUFERRORS);
		err = 0;
	}
	if (!err)
		udp_count(net, UDPSTAT_OUTDATAGRAMS);
	return err;
}

/* A datagram with a segment size (datalen payload bytes), checked: 0 when it goes as one
 * datagram, 1 when it is longer than a segment and now marked as a train of them (the device
 * cuts it, or the transmit path in software when the device cannot), else an error. Kept apart
 * so that plain datagrams need fewer registers. */
[[gnu::noinline]] int udp4_check_segments(sock *sk, skbuff *skb, u32 datalen, u16 seg)
{
	int err = udp_segments_check(ipv4_header_len(ip_hdr(skb)), dst_mtu(skb_dst(skb)), datalen,
				     seg, sk->no_check_tx);
	if (err) {
		skb_free_now(skb);
		return err;
	}
	return udp_mark_train(skb, datalen, seg);
}

/* Sends one finished datagram (or its segments): 0 or an error. */
int udp4_send_skb(sock *sk, skbuff *skb, be16 dport, u16 seg)
{
	inet_socket_record *inet = inet_sk(sk);
	ipv4_header *h = ip_hdr(skb);
	udp_header *uh = udp_hdr(skb);
	u32 ulen = skb->len - u32(skb->transport_header - skb->network_header);
	uh->source = inet->sport;
	uh->dest = dport;
	uh->len = cpu_to_be16(u16(ulen));
	uh->check = be16{};
	int train = seg ? udp4_check_segments(sk, skb, ulen - u32(sizeof(udp_header)), seg) : 0;
	if (train < 0)
		return train;
	if (sk->no_check_tx) {
		/* Sent without a checksum. */
		skb->ip_summed = SKB_CSUM_NONE;
	} else if (train || ((skb_dst(skb)->dev->features & NETIF_F_CSUM_MASK) &&
			     !skb_shinfo(skb)->frag_list)) {
		/* The device finishes it; a train's cutter finishes each segment's. */
		udp4_hwcsum(skb, h->saddr, h->daddr);
	} else {
		/* In software: the header with the sums the copies left in every buffer, or over
		 * the bytes when the first buffer's were left to the device. */
		u32 sum = udp4_pseudo_sum(h->saddr, h->daddr, ulen);
		if (skb->ip_summed == SKB_CSUM_NONE)
			sum =
			    ip_datagram_data_sum(skb, __csum_partial(uh, sizeof(udp_header), sum));
		else
			sum = ip_datagram_transport_sum(skb, sum);
		u16 c = u16(~csum_fold_partial(sum));
		uh->check = cpu_to_be16(c ? c : 0xffff);
		skb->ip_summed = SKB_CSUM_NONE;
	}
	return udp4_sent(sk, ip_datagram_send(sock_net(sk), skb));
}

/* Appends len bytes of the message to the corked datagram (socket locked). */
int cork_append(sock *sk, sock_message *m, u32 len)
{
	udp_sock *up = udp_sk(sk);
	ipv4_send_params none = {};
	rtable *rt = nullptr;
	TRY(ip_datagram_append(sk, &inet_sk(sk)->cork_fl, ip_copy_from_message, m, len, 0, &none,
			       &rt, m->flags));
	if (!(m->flags & SOCK_MSG_PROBE))
		up->cork_len = u16(up->cork_len + len);
	return 0;
}

} // namespace

extern "C" {

skbuff *udp_gso_segment_core(skbuff *skb, bool link_header)
{
	u32 mss = skb_shinfo(skb)->gso_size;
	u32 nhoff = skb->network_header, thoff = skb->transport_header;
	u32 iphlen = thoff - nhoff;
	u32 ulen = skb->len - (thoff - u32(skb->data - skb->head));
	/* With the link-layer header, each segment starts with a copy of it. */
	u32 linklen = link_header ? nhoff - skb->mac_header : 0;
	/* The headers are linear; the payload may lie in page fragments too. */
	if (!mss || ulen <= sizeof(udp_header) + mss || thoff + sizeof(udp_header) > skb->tail ||
	    skb_shinfo(skb)->frag_list)
		return error_ptr<skbuff>(-EINVAL);
	const u8 *iph = skb->head + nhoff;
	const auto *uh = reinterpret_cast<const udp_header *>(skb->head + thoff);
	u32 payload = thoff + u32(sizeof(udp_header)) - u32(skb->data - skb->head);
	u32 datalen = ulen - u32(sizeof(udp_header));
	const auto *h = reinterpret_cast<const ipv4_header *>(iph);
	/* The same cut serves UDP over IPv6: its network header is told by its version. */
	bool over_ipv6 = (iph[0] >> 4) == 6;
	u16 id = over_ipv6 ? 0 : be16_to_cpu(h->id);
	u32 headroom = nhoff - linklen;
	skbuff *first = nullptr, **tail = &first;
	for (u32 off = 0, i = 0; off < datalen; off += mss, i++) {
		u32 plen = datalen - off < mss ? datalen - off : mss;
		skbuff *s = __alloc_skb(headroom + linklen + iphlen + sizeof(udp_header) + plen,
					GFP_ATOMIC);
		if (!s) {
			skb_free_list(first, DROP_NOMEM);
			return error_ptr<skbuff>(-ENOMEM);
		}
		skb_reserve(s, headroom);
		if (linklen) {
			skb_reset_mac_header(s);
			memcpy(skb_put(s, linklen), skb->head + skb->mac_header, linklen);
			s->mac_len = u16(linklen);
		}
		u8 *p = static_cast<u8 *>(skb_put(s, iphlen + sizeof(udp_header) + plen));
		s->network_header = u16(p - s->head);
		s->transport_header = u16(s->network_header + iphlen);
		memcpy(p, iph, iphlen);
		auto *sh = reinterpret_cast<ipv4_header *>(p);
		auto *sh6 = reinterpret_cast<ipv6_header *>(p);
		if (over_ipv6) {
			/* The payload length counts the extension headers after the fixed 40. */
			sh6->payload_len = cpu_to_be16(
			    u16(iphlen - sizeof(ipv6_header) + sizeof(udp_header) + plen));
		} else {
			sh->tot_len = cpu_to_be16(u16(iphlen + sizeof(udp_header) + plen));
			/* Cut for a device (link-layer header kept), the IPv4 glue numbers the
			 * segments. */
			sh->id = cpu_to_be16(u16(id + (link_header ? 0 : i)));
			ip_send_check(sh);
		}
		auto *suh = reinterpret_cast<udp_header *>(p + iphlen);
		*suh = *uh;
		suh->len = cpu_to_be16(u16(sizeof(udp_header) + plen));
		suh->check = be16{};
		if (skb_copy_bits(skb, payload + off, p + iphlen + sizeof(udp_header), plen)) {
			skb_free_now(s);
			skb_free_list(first, DROP_NOT_SPECIFIED);
			return error_ptr<skbuff>(-EFAULT);
		}
		if (uh->check != be16{} && over_ipv6) {
			u32 slen = u32(sizeof(udp_header)) + plen;
			u16 c = csum_ipv6_magic(&sh6->saddr, &sh6->daddr, slen, IPPROTO_UDP,
						__csum_partial(suh, int(slen), 0));
			suh->check = cpu_to_be16(c ? c : 0xffff);
		} else if (uh->check != be16{}) {
			suh->check =
			    udp4_checksum(suh, sizeof(udp_header) + plen, sh->saddr, sh->daddr);
		}
		s->ip_summed = SKB_CSUM_NONE;
		s->protocol = skb->protocol;
		s->dev = skb->dev;
		s->priority = skb->priority;
		s->mark = skb->mark;
		if (dst *d = skb_dst(skb)) {
			dst_hold(d);
			skb_dst_set(s, d);
		}
		if (skb->sk)
			skb_set_owner_w(s, skb->sk);
		*tail = s;
		tail = &s->next;
	}
	return first;
}

/*
 * The old UDP fragmentation offload: the datagram (skb at its UDP header)
 * gets its checksum in software and is cut into pieces of mss bytes (a
 * multiple of 8), each behind a copy of the link-layer and IPv4 headers;
 * the IPv4 glue makes them fragments.
 */
skbuff *udp4_fragment_pieces(skbuff *skb)
{
	u32 len = skb->len;
	u32 mss = skb_shinfo(skb)->gso_size & ~7u;
	if (!mss || mss >= len)
		return error_ptr<skbuff>(-EINVAL);
	const auto *h = reinterpret_cast<const ipv4_header *>(skb_network_header(skb));
	auto *uh = reinterpret_cast<udp_header *>(skb->data);
	uh->check = be16{};
	u16 c = u16(~csum_fold_partial(
	    skb_checksum(skb, 0, len, udp4_pseudo_sum(h->saddr, h->daddr, len))));
	uh->check = cpu_to_be16(c ? c : 0xffff);
	skb->ip_summed = SKB_CSUM_UNNECESSARY;
	bool link = skb_mac_header_was_set(skb) && skb->mac_header < skb->network_header;
	u32 front = u32(skb->data - (link ? skb->head + skb->mac_header : skb_network_header(skb)));
	u32 iphlen = u32(skb->data - skb_network_header(skb));
	skbuff *first = nullptr, **tail = &first;
	for (u32 off = 0; off < len; off += mss) {
		u32 piece = len - off < mss ? len - off : mss;
		/* The IPv4 header word-aligned behind the link-layer one. */
		u32 room = 64 + ((4 - (front - iphlen) % 4) % 4);
		skbuff *s = __alloc_skb(room + front + piece, GFP_ATOMIC);
		if (!s) {
			skb_free_list(first, DROP_NOMEM);
			return error_ptr<skbuff>(-ENOMEM);
		}
		skb_reserve(s, room);
		u8 *p = static_cast<u8 *>(skb_put(s, front + piece));
		memcpy(p, skb->data - front, front);
		if (skb_copy_bits(skb, off, p + front, piece)) {
			skb_free_now(s);
			skb_free_list(first, DROP_NOT_SPECIFIED);
			return error_ptr<skbuff>(-EFAULT);
		}
		if (link)
			skb_reset_mac_header(s);
		s->network_header = u16(s->data - s->head + front - iphlen);
		s->transport_header = u16(s->data - s->head + front);
		s->protocol = skb->protocol;
		s->dev = skb->dev;
		s->ip_summed = SKB_CSUM_UNNECESSARY;
		*tail = s;
		tail = &s->next;
	}
	return first;
}

skbuff *udp4_gso_segment(skbuff *skb, netdev_features features)
{
	if ((skb_shinfo(skb)->gso_type & SKB_GSO_UDP) && pskb_may_pull(skb, sizeof(udp_header)))
		return udp4_fragment_pieces(skb);
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4) ||
	    !pskb_may_pull(skb, sizeof(udp_header)))
		return error_ptr<skbuff>(-EINVAL);
	/* A device that segments these kinds itself (an untrusted source's train counted as
	 * robust) takes the train: only its segment count is set again. */
	u32 mss = skb_shinfo(skb)->gso_size;
	netdev_features need =
	    (netdev_features(skb_shinfo(skb)->gso_type) << NETIF_F_GSO_SHIFT) & NETIF_F_GSO_MASK;
	netdev_features robust = netdev_features(SKB_GSO_DODGY) << NETIF_F_GSO_SHIFT;
	if (mss && ((features | robust) & need) == need) {
		skb_shinfo(skb)->gso_segs = u16((skb->len - sizeof(udp_header) + mss - 1) / mss);
		return nullptr;
	}
	if (skb_shinfo(skb)->gso_size >= skb->len - sizeof(udp_header))
		return nullptr; /* one segment: nothing to cut */
	return udp_gso_segment_core(skb, skb_mac_header_was_set(skb));
}

skbuff *udp4_coalesce_receive(list_head *head, skbuff *skb)
{
	gro_control_block *cb = gro_control(skb);
	auto *uh = static_cast<udp_header *>(gro_header_pull(skb, sizeof(udp_header)));
	if (!uh)
		return nullptr;
	const auto *h = reinterpret_cast<const ipv4_header *>(
	    skb->data + cb->network_offsets[cb->encap_mark ? 1 : 0]);
	/* A zero checksum is let through here; the core refuses to merge it. */
	if (!cb->flush && uh->check != be16{} &&
	    gro_checksum_complete(
		skb, udp4_pseudo_sum(h->saddr, h->daddr, skb->len - cb->data_offset))) {
		cb->flush = 1;
		return nullptr;
	}
	gro_state(skb)->is_ipv6 = 0;
	sock *sk =
	    udp_encap_switch_is_on() ? udp4_lookup_for_skb(skb, uh->source, uh->dest) : nullptr;
	return udp_coalesce_receive(head, skb, uh, sk);
}

int udp4_coalesce_complete(skbuff *skb, int offset)
{
	auto *uh = reinterpret_cast<udp_header *>(skb->data + offset);
	if (uh->check != be16{}) {
		/* The header before the UDP one is the IPv4 header without options: the layer
		 * below merges no others. */
		const auto *h =
		    reinterpret_cast<const ipv4_header *>(skb->data + offset - sizeof(ipv4_header));
		u32 len = skb->len - u32(offset);
		uh->check =
		    cpu_to_be16(csum_fold_partial(udp4_pseudo_sum(h->saddr, h->daddr, len)));
	}
	return udp_coalesce_complete(skb, offset, udp4_lookup_for_skb);
}

int udp_cmsg_segment_size(sock *, sock_message *m, u16 *seg)
{
	const u8 *p = static_cast<const u8 *>(m->control);
	u32 left = m->control_len;
	int result = 0;
	while (left >= sizeof(cmsg_header)) {
		const auto *c = reinterpret_cast<const cmsg_header *>(p);
		if (c->len < sizeof(cmsg_header) || c->len > left)
			return -EINVAL;
		if (c->level == IPPROTO_UDP) {
			if (c->type != UDP_OPT_SEGMENT_SIZE ||
			    c->len != CMSG_ALIGN(sizeof(cmsg_header)) + 2)
				return -EINVAL;
			memcpy(seg, p + CMSG_ALIGN(sizeof(cmsg_header)), sizeof(u16));
		} else {
			result = 1;
		}
		u32 step = CMSG_ALIGN(c->len);
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	return result;
}

void udp_flush_pending(sock *sk)
{
	udp_sock *up = udp_sk(sk);
	if (!up->cork_family)
		return;
	up->cork_len = 0;
	up->cork_family = 0;
	ip_datagram_flush(sk);
}

int udp4_push_pending(sock *sk)
{
	udp_sock *up = udp_sk(sk);
	if (!up->cork_family)
		return 0;
	skbuff *skb =
	    ip_datagram_build(sk, &inet_sk(sk)->cork_fl, &sk->write_queue, &inet_sk(sk)->cork);
	int err = skb ? udp4_send_skb(sk, skb, up->cork_dport, up->cork_seg_size) : 0;
	up->cork_len = 0;
	up->cork_family = 0;
	return err;
}

void udp_splice_end(socket *s)
{
	sock *sk = s->sk;
	udp_sock *up = udp_sk(sk);
	if (!__atomic_load_n(&up->cork_family, __ATOMIC_RELAXED) ||
	    udp_flag(sk, udp_flag_bit::cork_on))
		return;
	lock_sock_nested(sk, 0);
	if (up->cork_family && !udp_flag(sk, udp_flag_bit::cork_on))
		(void)udp4_push_pending(sk);
	release_sock(sk);
}

int udp4_sendmsg(sock *sk, sock_message *m, size_t len)
{
	udp_sock *up = udp_sk(sk);
	inet_socket_record *inet = inet_sk(sk);
	net_namespace *net = sock_net(sk);
	if (len > 0xffff)
		return -EMSGSIZE;
	if (m->flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	bool corkreq = udp_flag(sk, udp_flag_bit::cork_on) || (m->flags & SOCK_MSG_MORE);
	if (__atomic_load_n(&up->cork_family, __ATOMIC_RELAXED)) {
		lock_sock_nested(sk, 0);
		if (up->cork_family) {
			if (up->cork_family != SOCK_FAMILY_INET) {
				release_sock(sk);
				return -EINVAL;
			}
			int err = cork_append(sk, m, u32(len));
			if (err)
				udp_flush_pending(sk);
			else if (!corkreq)
				err = udp4_push_pending(sk);
			release_sock(sk);
			return err ? err : int(len);
		}
		release_sock(sk);
	}
	u32 ulen = u32(len) + sizeof(udp_header);
	be32 daddr;
	be16 dport;
	bool connected = false;
	if (m->name) {
		auto *sin = static_cast<const sockaddr_inet *>(m->name);
		if (m->name_len < int(sizeof(*sin)))
			return -EINVAL;
		if (sin->family != SOCK_FAMILY_INET && sin->family != SOCK_FAMILY_UNSPEC)
			return -EAFNOSUPPORT;
		daddr = sin->addr;
		dport = sin->port;
		if (dport == be16{})
			return -EINVAL;
	} else {
		if (sk->state != UDP_STATE_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = sk->daddr;
		dport = sk->dport;
		connected = true;
	}
	ipv4_send_params ipc;
	ip_send_params_init(&ipc, sk);
	u16 seg = up->seg_size;
	if (m->control_len) {
		int r = udp_cmsg_segment_size(sk, m, &seg);
		if (r > 0) {
			r = ip_parse_send_control_messages(sk, m, &ipc);
			connected = false;
		}
		if (r < 0) {
			ip_send_params_release(&ipc);
			return r;
		}
	}
	be32 saddr = ipc.addr;
	ipc.addr = daddr;
	ipv4_options_block opt_copy;
	ip_send_params_socket_options(sk, &ipc, &opt_copy);
	be32 faddr = daddr;
	if (ipc.opt && ipc.opt->opt.optlen && ipc.opt->opt.srr) {
		if (daddr == be32{}) {
			ip_send_params_release(&ipc);
			return -EINVAL;
		}
		faddr = ipc.opt->opt.faddr;
		connected = false;
	}
	bool link_scope = sock_flag(sk, SOCK_FLAG_LOCALROUTE) || (m->flags & SOCK_MSG_DONTROUTE) ||
			  (ipc.opt && (ipc.opt->opt.flags & IPOPT_F_STRICT));
	if (link_scope)
		connected = false;
	bool mc = (be32_to_cpu(daddr) >> 28) == 0xe;
	if (mc) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (saddr == be32{})
			saddr = inet->mc_addr;
		connected = false;
	} else if (!ipc.oif) {
		ipc.oif = inet->uc_index;
	}
	ipv4_flow_key fl = {};
	fl.oif = ipc.oif;
	fl.iif = 1;
	fl.mark = ipc.mark;
	fl.tos = u8((ipc.tos >= 0 ? ipc.tos : inet->tos) & 0xfc);
	fl.scope = link_scope ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	fl.proto = IPPROTO_UDP;
	fl.flags = inet_flag(sk, INET_FLAG_TRANSPARENT) ? 1 : 0;
	fl.daddr = faddr;
	fl.saddr = saddr;
	fl.uid = sk->uid.val;
	rtable *rt = nullptr;
	if (connected) {
		rcu_read_lock();
		dst *d = sock_dst_check_cached(sk, 0);
		if (d && dst_hold_safe(d))
			rt = reinterpret_cast<rtable *>(d);
		rcu_read_unlock();
		if (rt) {
			fl.saddr = saddr != be32{} ? saddr : inet->saddr;
			if (fl.saddr == be32{})
				fl.saddr = sk->rcv_saddr;
			if (m->flags & SOCK_MSG_PROBE)
				ip_send_probe_confirm(rt, &fl, m->flags);
		}
	}
	if (!rt) {
		rt = ip_send_route(sk, &fl, m->flags);
		if (is_error_ptr(rt)) {
			ip_send_params_release(&ipc);
			return int(ptr_error(rt));
		}
		if (connected) {
			dst_hold(&rt->d);
			sock_dst_set(sk, &rt->d);
		}
	}
	if ((m->flags & SOCK_MSG_PROBE) && !len) {
		dst_release(&rt->d);
		ip_send_params_release(&ipc);
		return 0;
	}
	if (ipc.addr == be32{})
		ipc.addr = fl.daddr;
	int err = 0;
	if (!corkreq) {
		/* Without the socket lock: the datagram has its own cork and queue. */
		ipc.gso_size = seg;
		skbuff *skb = ip_datagram_make(sk, &fl, ip_copy_from_message, m, ulen,
					       sizeof(udp_header), &ipc, rt, m->flags);
		if (is_error_ptr(skb))
			err = int(ptr_error(skb));
		else if (skb)
			err = udp4_send_skb(sk, skb, dport, seg);
		ip_send_params_release(&ipc);
	} else {
		lock_sock_nested(sk, 0);
		if (up->cork_family) {
			release_sock(sk);
			dst_release(&rt->d);
			ip_send_params_release(&ipc);
			return -EINVAL;
		}
		/* The datagram's route, options and settings go into the socket's cork; its
		 * bytes into fragment-sized buffers on the write queue. */
		inet->cork_fl = fl;
		up->cork_dport = dport;
		up->cork_seg_size = seg;
		up->cork_family = SOCK_FAMILY_INET;
		up->cork_len = u16(ulen);
		ipc.gso_size = seg;
		err = ip_datagram_append(sk, &inet->cork_fl, ip_copy_from_message, m, ulen,
					 sizeof(udp_header), &ipc, &rt, m->flags);
		if (rt)
			dst_release(&rt->d);
		ip_send_params_release(&ipc);
		if (err)
			udp_flush_pending(sk);
		else if (skb_queue_empty(&sk->write_queue))
			up->cork_family = 0; /* a probe: nothing corked */
		release_sock(sk);
	}
	if (err == -ENOBUFS)
		udp_count(net, UDPSTAT_SNDBUFERRORS);
	return err ? err : int(len);
}

} // extern "C"
