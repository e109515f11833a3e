/*
 * The IPv4 output path and datagram building: one datagram is built in
 * one buffer (link-layer room, the header with the sender's options, the
 * transport bytes copied by the sender's routine), gets its TTL and
 * identification, and leaves through its route's device after the
 * neighbour step. A datagram longer than its route's MTU is cut into
 * fragments, each copied into a buffer of its own; one that may not be
 * fragmented (DF) is refused with EMSGSIZE and ICMP "fragmentation
 * needed".
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/panic.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/random.h>
#include <norva/scm.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/checksum.h>

#include "ipv4_internal.h"

namespace
{

/* Control-message types of level 0. */
constexpr int IP_TOS = 1, IP_TTL = 2, IP_RETOPTS = 7, IP_PKTINFO = 8;

struct ip_pktinfo {
	int ifindex;
	be32 spec_dst;
	be32 addr;
};
static_assert(sizeof(ip_pktinfo) == 12);

/* Bytes in the page fragments of skb (not the chained buffers). */
u32 ip_page_bytes(const skbuff *skb)
{
	const skbuff_shared_info *si = skb_shinfo(const_cast<skbuff *>(skb));
	u32 n = 0;
	for (u32 i = 0; i < si->nr_frags; i++)
		n += si->frags[i].len;
	return n;
}

/*
 * Whether a chain of fragment-sized buffers goes out as it is: the head's
 * payload and every buffer fit the data space in multiples of 8 (the last
 * one excepted), the packet is no fragment and not cloned, and each has
 * room for its header. The chained buffers are charged to the head's
 * socket on the way; a failed check gives those charges back.
 */
bool ip_fraglist_fits(skbuff *skb, u32 hlen, u32 space, u32 ll_rs)
{
	u32 first = skb_headlen(skb) + ip_page_bytes(skb) - hlen;
	if (first > space || (first & 7) ||
	    (ip_hdr(skb)->frag_off & cpu_to_be16(IPV4_MF | IPV4_OFFSET)) != be16{} ||
	    skb_cloned(skb) || skb_headroom(skb) < ll_rs)
		return false;
	skbuff *bad = nullptr;
	for (skbuff *f = skb_shinfo(skb)->frag_list; f; f = f->next) {
		if (f->len > space || ((f->len & 7) && f->next) || skb_headroom(f) < hlen + ll_rs ||
		    skb_shared(f) || f->sk) {
			bad = f;
			break;
		}
		if (skb->sk) {
			f->sk = skb->sk;
			f->destructor = sock_return_send_memory;
		}
		skb->truesize -= f->truesize;
	}
	if (!bad)
		return true;
	for (skbuff *f = skb_shinfo(skb)->frag_list; f != bad; f = f->next) {
		if (skb->sk) {
			f->sk = nullptr;
			f->destructor = nullptr;
		}
		skb->truesize += f->truesize;
	}
	return false;
}

/* The fast path: the head and each chained buffer, given their headers, sent unchanged. */
int ip_fraglist_send(net_namespace *net, sock *sk, skbuff *skb, ipv4_header *h, u32 hlen,
		     ip_output_step output)
{
	ipv4_skb_cb *cb = ipv4_cb(skb);
	s64 tstamp = skb->tstamp;
	ip_fraglist_cursor iter;
	ip_fraglist_start(skb, h, hlen, &iter);
	int err;
	for (;;) {
		if (iter.frag) {
			bool second = iter.offset == 0;
			ipv4_cb(iter.frag)->flags = cb->flags;
			ip_fraglist_next_header(skb, &iter);
			if (second && cb->opt.optlen) {
				ipv4_cb(iter.frag)->opt.optlen = cb->opt.optlen;
				ip_options_strip_for_fragments(iter.frag);
				ip_send_check(iter.iph);
			}
		}
		skb->tstamp = tstamp;
		err = output(net, sk, skb);
		if (!err)
			ip_count(net, IPSTAT_FRAGCREATES);
		if (err || !iter.frag)
			break;
		skb = iter.frag;
		iter.frag = skb->next;
		skb->next = nullptr;
		cb = ipv4_cb(skb);
	}
	if (!err) {
		ip_count(net, IPSTAT_FRAGOKS);
		return 0;
	}
	skb_free_list(iter.frag, DROP_NOT_SPECIFIED);
	ip_count(net, IPSTAT_FRAGFAILS);
	return err;
}

__always_inline int cork_setup(sock *sk, inet_cork_state *cork, const ipv4_send_params *ipc,
			       rtable **rtp)
{
	rtable *rt = *rtp;
	if (!rt)
		return -EFAULT;
	inet_socket_record *inet = inet_sk(sk);
	u32 mtu = inet->pmtudisc < IP_PMTUDISC_PROBE ? dst_mtu(&rt->d) : rt->d.dev->mtu;
	if (mtu > 65535)
		mtu = 65535;
	if (mtu < 68)
		return -ENETUNREACH;
	cork->fragsize = mtu;
	if (ipc->opt) {
		if (!cork->opt) {
			cork->opt = static_cast<ipv4_options_block *>(
			    kmalloc(sizeof(ipv4_options_block), sk->allocation));
			if (!cork->opt)
				return -ENOBUFS;
		}
		memcpy(cork->opt, ipc->opt, sizeof(ipv4_options) + ipc->opt->opt.optlen);
		cork->flags |= INET_CORK_OPTIONS;
		cork->addr = ipc->addr;
	}
	cork->gso_size = ipc->gso_size;
	cork->rt = rt;
	*rtp = nullptr;
	cork->length = 0;
	cork->ttl = u8(ipc->ttl > 0 ? ipc->ttl : 0);
	cork->tos = ipc->tos;
	cork->mark = ipc->mark;
	cork->priority = ipc->priority;
	cork->transmit_time = ipc->transmit_time;
	cork->tx_flags = 0;
	cork->ts_key = 0;
	cork->flags &= ~INET_CORK_TS_KEY;
	if (ipc->tsflags) {
		__sock_tx_timestamp(ipc->tsflags & ~SOCK_SEND_TS_KEY, &cork->tx_flags);
		if (ipc->tsflags & SOCK_SEND_TS_KEY) {
			cork->flags |= INET_CORK_TS_KEY;
			cork->ts_key = ipc->ts_key;
		}
	}
	return 0;
}

/* The time-stamp key of a datagram whose cork asks for transmit time stamps on a socket that
 * numbers them: the supplied key or the next of the socket's counter (*taken then set). */
__always_inline u32 cork_ts_key(sock *sk, const inet_cork_state *cork, bool *taken)
{
	*taken = false;
	if (!cork->tx_flags || !(sk->tsflags & SOF_TIMESTAMPING_OPT_ID))
		return 0;
	if (cork->flags & INET_CORK_TS_KEY)
		return cork->ts_key;
	*taken = true;
	return u32(atomic_add_return(1, &sk->tskey_counter) - 1);
}

/* A new buffer of the datagram takes the cork's time-stamp flags and key, once. */
__always_inline void cork_ts_mark(skbuff *skb, inet_cork_state *cork, u32 *tskey)
{
	if (!cork->tx_flags)
		return;
	skb_shinfo(skb)->tx_flags |= cork->tx_flags;
	skb_shinfo(skb)->tskey = *tskey;
	cork->tx_flags = 0;
	*tskey = 0;
}
/* A buffer of the datagram grows by n bytes of its fragments, charged to its owner. */
__always_inline void grow_paged(skbuff *skb, u32 n)
{
	skb->len += n;
	skb->data_len += n;
	skb->truesize += n;
	if (skb->sk)
		refcount_add(int(n), &skb->sk->wmem_alloc);
}

/* Copies n bytes of the source into the socket's page fragment and makes them the tail's next
 * fragment (continuing its last one where the page is the same): 0 or -errno. */
int append_page_bytes(sock *sk, skbuff *skb, ip_getfrag getfrag, void *from, u32 offset, u32 n,
		      u32 odd)
{
	sock_page_fragment *pf = sock_page_frag(sk);
	while (n) {
		if (!sock_page_frag_reserve(sk, pf))
			return -ENOMEM;
		skbuff_shared_info *sh = skb_shinfo(skb);
		skb_frag *last = sh->nr_frags ? &sh->frags[sh->nr_frags - 1] : nullptr;
		bool joins = last && last->pg == pf->pg && last->offset + last->len == pf->offset;
		if (!joins && sh->nr_frags >= MAX_SKB_FRAGS)
			return -EMSGSIZE;
		u32 take = min(n, pf->size - pf->offset);
		if (getfrag(from, static_cast<u8 *>(page_address(pf->pg)) + pf->offset, offset,
			    take, odd, skb) < 0)
			return -EFAULT;
		if (joins) {
			last->len += take;
		} else {
			get_page(pf->pg);
			sh->frags[sh->nr_frags++] = {pf->pg, pf->offset, take};
		}
		pf->offset += take;
		grow_paged(skb, take);
		offset += take;
		odd += take;
		n -= take;
	}
	return 0;
}

[[gnu::noinline]] int append_general(sock *sk, ipv4_flow_key *fl, skbuff_queue *queue,
				     inet_cork_state *cork, ip_getfrag getfrag, void *from,
				     u32 length, u32 transhdrlen, unsigned flags)
{
	inet_socket_record *inet = inet_sk(sk);
	rtable *rt = cork->rt;
	net_device *dev = rt->d.dev;
	skbuff *skb = skb_peek_tail(queue);
	u32 exthdrlen = skb ? 0 : rt->d.header_len;
	u32 mtu = cork->gso_size ? 65535 : cork->fragsize;
	u32 hh = ip_link_reserve(dev);
	u32 optlen = (cork->flags & INET_CORK_OPTIONS) ? cork->opt->opt.optlen : 0;
	u32 fraghdr = 20 + optlen;
	u32 maxfraglen = ((mtu - fraghdr) & ~7u) + fraghdr;
	bool local_df = inet->pmtudisc < IP_PMTUDISC_DO || inet->pmtudisc == IP_PMTUDISC_OMIT;
	u32 maxnonfragsize = local_df ? 65535 : mtu;
	bool sg = dev->features & NETIF_F_SG;
	bool paged = cork->gso_size != 0;
	if (u32(cork->length) + length > maxnonfragsize - fraghdr) {
		ip_queue_local_error(sk, EMSGSIZE, fl->daddr, sk->dport, mtu - optlen);
		return -EMSGSIZE;
	}
	/* One buffer whose device finishes the transport checksum. */
	u8 csummode = SKB_CSUM_NONE;
	if (transhdrlen && length + fraghdr <= mtu &&
	    (dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)) &&
	    (!(flags & SOCK_MSG_MORE) || cork->gso_size) && !exthdrlen)
		csummode = SKB_CSUM_PARTIAL;
	/* Zero-copy sends take the user's pages when the device gathers and sums; else they
	 * copy, and their notice says so. Spliced pages are attached where the device gathers. */
	skb_zerocopy_notice *notice = nullptr;
	bool fresh_notice = false, zc = false, splice = false;
	if ((flags & SOCK_MSG_ZEROCOPY) && length && sock_flag(sk, SOCK_FLAG_ZEROCOPY)) {
		notice = skb_zerocopy_notice_extend(
		    sk, length, skb ? skb_zerocopy_of(skb) : nullptr, &fresh_notice);
		if (!notice)
			return -ENOBUFS;
		if (sg && csummode == SKB_CSUM_PARTIAL) {
			paged = zc = true;
		} else {
			notice->zerocopy = 0;
			if (skb)
				skb_zerocopy_attach(skb, &notice->rec);
		}
	} else if ((flags & SOCK_MSG_SPLICE_PAGES) && length) {
		if (inet_flag(sk, INET_FLAG_HDRINCL))
			return -EPERM;
		if (sg && getfrag == ip_copy_from_message)
			paged = splice = true;
		else
			flags &= ~SOCK_MSG_SPLICE_PAGES;
	}
	cork->length += int(length);
	bool key_taken;
	u32 tskey = cork_ts_key(sk, cork, &key_taken);
	u32 offset = 0;
	int err = 0;
	while (length > 0) {
		int copy = skb ? int(mtu) - int(skb->len) : 0;
		if (skb && copy < int(length))
			copy = int(maxfraglen) - int(skb->len);
		if (copy <= 0) {
			/* A new buffer: the bytes of the tail past a fragment boundary move into
			 * it. */
			skbuff *prev = skb;
			u32 fraggap = prev ? prev->len - maxfraglen : 0;
			u32 datalen = length + fraggap;
			if (datalen > mtu - fraghdr)
				datalen = maxfraglen - fraghdr;
			u32 fraglen = datalen + fraghdr;
			u32 extra = hh + 15 + exthdrlen;
			if (datalen == length + fraggap)
				extra += rt->d.trailer_len;
			/* Large or paged data goes into page fragments behind a linear part that
			 * holds the headers and the moved bytes. */
			u32 alloclen, pagedlen = 0;
			if ((flags & SOCK_MSG_MORE) && !sg) {
				alloclen = mtu;
			} else if (!paged && (fraglen + extra < SKB_LINEAR_SEND_MAX || !sg)) {
				alloclen = fraglen;
			} else {
				alloclen = fraggap + fraghdr + transhdrlen;
				pagedlen = datalen - transhdrlen - fraggap;
			}
			if (transhdrlen) {
				skb = sock_alloc_send_pskb(sk, alloclen + extra, 0,
							   flags & SOCK_MSG_DONTWAIT, &err, 0);
			} else {
				skb = nullptr;
				if (sk_wmem_alloc_get(sk) <= 2 * sk->sndbuf) {
					skb = __alloc_skb(alloclen + extra, sk->allocation);
					if (skb)
						skb_set_owner_w(skb, sk);
				}
			}
			if (!skb) {
				if (!err)
					err = -ENOBUFS;
				goto error;
			}
			skb->ip_summed = csummode;
			skb->csum = 0;
			skb_reserve(skb, hh + exthdrlen);
			u8 *data = static_cast<u8 *>(skb_put(skb, fraglen - pagedlen));
			skb_reset_network_header(skb);
			skb_set_transport_header(skb, int(fraghdr));
			data += fraghdr;
			if (fraggap) {
				if (skb_copy_bits(prev, maxfraglen, data + transhdrlen, fraggap)) {
					skb_free_now(skb);
					err = -EFAULT;
					goto error;
				}
				u32 sum = skb_checksum(prev, maxfraglen, fraggap, 0);
				skb->csum = sum;
				prev->csum = ip_sum_sub_at(prev->csum, sum, maxfraglen - fraghdr);
				data += fraggap;
				if (pskb_trim(prev, maxfraglen)) {
					skb_free_now(skb);
					err = -ENOMEM;
					goto error;
				}
			}
			int n = int(datalen) - int(transhdrlen) - int(fraggap) - int(pagedlen);
			if (n > 0 &&
			    getfrag(from, data + transhdrlen, offset, u32(n), fraggap, skb) < 0) {
				skb_free_now(skb);
				err = -EFAULT;
				goto error;
			}
			if (n < 0)
				n = 0;
			offset += u32(n);
			length -= u32(n) + transhdrlen;
			transhdrlen = 0;
			exthdrlen = 0;
			csummode = SKB_CSUM_NONE;
			cork_ts_mark(skb, cork, &tskey);
			if (notice)
				skb_zerocopy_attach(skb, &notice->rec);
			if ((flags & SOCK_MSG_CONFIRM) && skb_queue_empty(queue))
				skb->dst_pending_confirm = 1;
			__skb_queue_tail(queue, skb);
			continue;
		}
		if (copy > int(length))
			copy = int(length);
		u32 at = skb->len;
		u32 odd = at - u32(int(skb_transport_header(skb) - skb->data));
		if (!sg && !skb_is_nonlinear(skb)) {
			/* A device that cannot gather: the tail grows in place, linear. */
			if (skb_tailroom(skb) < u32(copy) &&
			    pskb_expand_head(skb, 0, u32(copy) - skb_tailroom(skb),
					     sk->allocation)) {
				err = -ENOBUFS;
				goto error;
			}
			if (getfrag(from, static_cast<u8 *>(skb_put(skb, u32(copy))), offset,
				    u32(copy), odd, skb) < 0) {
				skb_trim(skb, at);
				err = -EFAULT;
				goto error;
			}
		} else if (splice) {
			ssize_t got = skb_append_spliced(
			    skb, sk, &static_cast<sock_message *>(from)->iter, u32(copy));
			if (got < 0) {
				err = int(got);
				goto error;
			}
			copy = int(got);
			if (skb->ip_summed != SKB_CSUM_PARTIAL)
				skb->csum = ip_sum_add_at(skb->csum,
							  skb_checksum(skb, at, u32(copy), 0), odd);
		} else if (!zc) {
			u32 before = skb->len;
			err = append_page_bytes(sk, skb, getfrag, from, offset, u32(copy), odd);
			if (err) {
				/* Bytes already in fragments stay: the datagram keeps them. */
				u32 done_bytes = skb->len - before;
				offset += done_bytes;
				length -= done_bytes;
				goto error;
			}
		} else {
			auto *m = static_cast<sock_message *>(from);
			err = skb_zerocopy_fill_from_iter(sk, skb, &m->iter, u32(copy));
			if (err)
				goto error;
		}
		offset += u32(copy);
		length -= u32(copy);
	}
	if (fresh_notice)
		skb_zerocopy_record_put(&notice->rec);
	return 0;
error:
	skb_zerocopy_notice_abort(notice, fresh_notice);
	cork->length -= int(length);
	ip_count(sock_net(sk), IPSTAT_OUTDISCARDS);
	if (key_taken)
		atomic_sub(1, &sk->tskey_counter); /* the datagram's key is given back */
	return err;
}
/*
 * The common send, the whole datagram in one linear buffer on an empty queue: what the general
 * append makes of it, without its bookkeeping (kept apart so that this path stays lean).
 */
__always_inline int append_to_queue(sock *sk, ipv4_flow_key *fl, skbuff_queue *queue,
				    inet_cork_state *cork, ip_getfrag getfrag, void *from,
				    u32 length, u32 transhdrlen, unsigned flags)
{
	rtable *rt = cork->rt;
	net_device *dev = rt->d.dev;
	u32 optlen = (cork->flags & INET_CORK_OPTIONS) ? cork->opt->opt.optlen : 0;
	u32 fraghdr = 20 + optlen;
	u32 exthdrlen = rt->d.header_len;
	u32 hh = ip_link_reserve(dev);
	u32 size = length + fraghdr + hh + 15 + exthdrlen;
	if ((flags & (SOCK_MSG_MORE | SOCK_MSG_ZEROCOPY | SOCK_MSG_SPLICE_PAGES)) || !transhdrlen ||
	    cork->gso_size || !skb_queue_empty(queue) || length + fraghdr > cork->fragsize ||
	    (size >= SKB_LINEAR_SEND_MAX && (dev->features & NETIF_F_SG)))
		return append_general(sk, fl, queue, cork, getfrag, from, length, transhdrlen,
				      flags);
	/* It fits the fragment size, so no size limit can refuse it. */
	cork->length += int(length);
	bool key_taken;
	u32 tskey = cork_ts_key(sk, cork, &key_taken);
	int err = 0;
	skbuff *skb = sock_alloc_send_pskb(sk, size, 0, flags & SOCK_MSG_DONTWAIT, &err, 0);
	if (!skb) {
		if (!err)
			err = -ENOBUFS;
	} else {
		skb->ip_summed = (dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)) && !exthdrlen
				     ? SKB_CSUM_PARTIAL
				     : SKB_CSUM_NONE;
		skb->csum = 0;
		skb_reserve(skb, hh + exthdrlen);
		u8 *data = static_cast<u8 *>(skb_put(skb, length + fraghdr));
		skb_reset_network_header(skb);
		skb_set_transport_header(skb, int(fraghdr));
		if (length > transhdrlen && getfrag(from, data + fraghdr + transhdrlen, 0,
						    length - transhdrlen, 0, skb) < 0) {
			skb_free_now(skb);
			err = -EFAULT;
		} else {
			cork_ts_mark(skb, cork, &tskey);
			if (flags & SOCK_MSG_CONFIRM)
				skb->dst_pending_confirm = 1;
			__skb_queue_tail(queue, skb);
			return 0;
		}
	}
	cork->length -= int(length);
	ip_count(sock_net(sk), IPSTAT_OUTDISCARDS);
	if (key_taken)
		atomic_sub(1, &sk->tskey_counter); /* the datagram's key is given back */
	return err;
}

/* fresh: the cork was set up just before, so its fragment size is still the route's MTU. */
__always_inline skbuff *datagram_build(sock *sk, ipv4_flow_key *fl, skbuff_queue *queue,
				       inet_cork_state *cork, bool fresh = false,
				       bool counts_icmp = true)
{
	inet_socket_record *inet = inet_sk(sk);
	net_namespace *net = sock_net(sk);
	skbuff *skb = __skb_dequeue(queue);
	if (!skb) {
		ip_cork_release(cork);
		return nullptr;
	}
	if (skb->data < skb_network_header(skb))
		(void)skb_pull(skb, u32(skb_network_offset(skb)));
	u32 nhlen = u32(skb->transport_header - skb->network_header);
	skbuff **tail = &skb_shinfo(skb)->frag_list;
	while (skbuff *tmp = __skb_dequeue(queue)) {
		(void)skb_pull(tmp, nhlen);
		*tail = tmp;
		tail = &tmp->next;
		skb->len += tmp->len;
		skb->data_len += tmp->len;
		skb->truesize += tmp->truesize;
		tmp->destructor = nullptr;
		tmp->sk = nullptr;
	}
	rtable *rt = cork->rt;
	cork->rt = nullptr;
	/* A fresh cork's fragment size is the route's MTU capped at 65535, above any length. */
	bool df =
	    inet->pmtudisc == IP_PMTUDISC_DO || inet->pmtudisc == IP_PMTUDISC_PROBE ||
	    (skb->len <= (fresh ? cork->fragsize : dst_mtu(&rt->d)) && ip_sock_wants_df(sk, rt));
	auto *h = ip_hdr(skb);
	u32 optlen = (cork->flags & INET_CORK_OPTIONS) ? cork->opt->opt.optlen : 0;
	h->version_ihl = u8(0x45 + optlen / 4);
	h->tos = u8(cork->tos >= 0 ? cork->tos : inet->tos);
	h->frag_off = df ? cpu_to_be16(IPV4_DF) : be16{};
	if (cork->ttl)
		h->ttl = cork->ttl;
	else if (rt->flags & RTCF_MULTICAST)
		h->ttl = inet->mc_ttl;
	else
		h->ttl = ip_choose_ttl(sk, &rt->d);
	h->protocol = u8(sk->protocol == IPPROTO_RAW ? fl->proto : sk->protocol);
	if (sk->type == SOCK_TYPE_RAW)
		h->protocol = u8(sk->num);
	h->saddr = fl->saddr;
	h->daddr = fl->daddr;
	u32 segs = 1;
	u32 payload = skb->len - nhlen;
	if (cork->gso_size && sk->type == SOCK_TYPE_DGRAM && sk->protocol == IPPROTO_UDP &&
	    payload > 8u + cork->gso_size)
		segs = (payload - 8 + cork->gso_size - 1) / cork->gso_size;
	ip_choose_identifier(net, h, sk, segs);
	/* The final destination (the flow's, or the source route's last hop) goes into the
	 * route's last slot. */
	if (optlen)
		ip_options_write(skb, cork->opt, cork->addr != be32{} ? cork->addr : fl->daddr, rt);
	skb->priority = cork->priority;
	skb->mark = cork->mark;
	if (cork->transmit_time) {
		skb->tstamp = s64(cork->transmit_time);
		skb->tstamp_type = SKB_TSTAMP_MONO;
	}
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb_dst_set(skb, &rt->d);
	/* The flow key carries no ICMP type: the message's own type byte is counted. A sender
	 * that writes its ICMP header after the build counts the message itself. */
	if (h->protocol == IPPROTO_ICMP && payload >= 1 && counts_icmp) {
		u8 type = 0;
		if (!skb_copy_bits(skb, nhlen, &type, 1))
			icmp_count_output(net, type);
	}
	ip_cork_release(cork);
	return skb;
}
} // namespace

extern "C" {

void ip_choose_identifier(net_namespace *net, ipv4_header *h, sock *sk, u32 segs)
{
	if (!segs)
		segs = 1;
	if (sk && sk->daddr != be32{}) {
		inet_socket_record *inet = inet_sk(sk);
		if (sk->type == SOCK_TYPE_STREAM && sk->protocol == IPPROTO_TCP) {
			h->id = cpu_to_be16(u16(inet->id));
			inet->id += segs;
		} else {
			h->id =
			    cpu_to_be16(u16(__atomic_fetch_add(&inet->id, segs, __ATOMIC_RELAXED)));
		}
		return;
	}
	/* A datagram that may not be fragmented needs no identification. */
	if ((h->frag_off & cpu_to_be16(IPV4_DF)) != be16{}) {
		h->id = be16{};
		return;
	}
	ipv4_ident_assign(net, h, segs);
}

void ip_sock_flow_fill(ipv4_flow_key *fl, const sock *sk, be32 daddr, be32 saddr)
{
	*fl = {};
	fl->iif = 1;
	fl->scope = RT_SCOPE_UNIVERSE;
	fl->proto = IPPROTO_TCP;
	fl->daddr = daddr;
	fl->saddr = saddr;
	if (!sk)
		return;
	fl->oif = sk->bound_dev_if;
	fl->mark = sk->mark;
	fl->tos = inet_sk(sk)->tos & 0xfc;
	if (sock_flag(sk, SOCK_FLAG_LOCALROUTE))
		fl->scope = RT_SCOPE_LINK;
	if (sk->protocol)
		fl->proto = u8(sk->protocol);
	if (inet_flag(sk, INET_FLAG_TRANSPARENT) || inet_flag(sk, INET_FLAG_HDRINCL))
		fl->flags = 1;
	fl->uid = sk->uid.val;
}

int ip_queue_transmit_tos(sock *sk, skbuff *skb, ipv4_flow_key *fl, u8 tos)
{
	inet_socket_record *inet = inet_sk(sk);
	net_namespace *net = sock_net(sk);
	/* Read under the socket lock: setting options takes it too. */
	const ipv4_options_block *opt = inet->opt;
	/* The bound address, else the source the connect chose. */
	be32 saddr = sk->rcv_saddr != be32{} ? sk->rcv_saddr : inet->saddr;
	/* The first hop of a source route, else the peer. */
	be32 daddr = opt && opt->opt.srr ? opt->opt.faddr : sk->daddr;
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	if (!rt) {
		rt = reinterpret_cast<rtable *>(sock_dst_check_cached(sk, 0));
		if (!rt) {
			ip_sock_flow_fill(fl, sk, daddr, saddr);
			rt = ip_route_output_flow(net, fl);
			if (is_error_ptr(rt))
				goto no_route;
			sock_dst_set(sk, &rt->d);
			sock_apply_route_caps(sk, &rt->d);
		} else {
			fl->daddr = daddr;
			fl->saddr = saddr;
		}
		/* Borrowed from the socket for this one transmit. */
		skb_dst_set_noref(skb, &rt->d);
	}
	if (opt && (opt->opt.flags & IPOPT_F_STRICT) && rt->uses_gateway)
		goto no_route;
	{
		u32 optlen = opt ? opt->opt.optlen : 0;
		auto *h = static_cast<ipv4_header *>(skb_push(skb, sizeof(ipv4_header) + optlen));
		skb_reset_network_header(skb);
		h->version_ihl = u8(0x45 + optlen / 4);
		h->tos = tos;
		h->frag_off = ip_sock_wants_df(sk, rt) ? cpu_to_be16(IPV4_DF) : be16{};
		h->ttl = ip_choose_ttl(sk, &rt->d);
		h->protocol = u8(sk->protocol);
		h->saddr = saddr;
		h->daddr = daddr;
		if (optlen)
			ip_options_write(skb, opt, sk->daddr, rt);
		u32 segs = skb_shinfo(skb)->gso_segs;
		ip_choose_identifier(net, h, sk, segs ? segs : 1);
	}
	skb->priority = sk->priority;
	skb->mark = sk->mark;
	return ip_local_send(net, sk, skb);
no_route:
	ip_count(net, IPSTAT_OUTNOROUTES);
	sk_skb_reason_drop(sk, skb, DROP_IP_OUTNOROUTES);
	return -EHOSTUNREACH;
}

int ip_queue_transmit(sock *sk, skbuff *skb, ipv4_flow_key *fl)
{
	return ip_queue_transmit_tos(sk, skb, fl, inet_sk(sk)->tos);
}

int ip_send_with_header(skbuff *skb, sock *sk, be32 saddr, be32 daddr,
			const ipv4_options_block *opt, u8 tos)
{
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	net_namespace *net = sock_net(sk);
	u32 optlen = opt ? opt->opt.optlen : 0;
	auto *h = static_cast<ipv4_header *>(skb_push(skb, sizeof(ipv4_header) + optlen));
	skb_reset_network_header(skb);
	h->version_ihl = u8(0x45 + optlen / 4);
	h->tos = tos;
	h->ttl = ip_choose_ttl(sk, &rt->d);
	h->daddr = opt && opt->opt.srr ? opt->opt.faddr : daddr;
	h->saddr = saddr;
	h->protocol = u8(sk->protocol);
	if (skb->len <= 68 || ip_sock_wants_df(sk, rt)) {
		h->frag_off = cpu_to_be16(IPV4_DF);
		h->id = be16{};
	} else {
		h->frag_off = be16{};
		if (h->protocol == IPPROTO_TCP)
			h->id = cpu_to_be16(get_random_u16());
		else
			ipv4_ident_assign(net, h, 1);
	}
	if (optlen)
		ip_options_write(skb, opt, daddr, rt);
	skb->priority = sk->priority;
	if (!skb->mark)
		skb->mark = sk->mark;
	return ip_local_send(net, skb->sk, skb);
}

bool ip_route_mtu_locked(const rtable *rt)
{
	return rt->mtu_locked || (dst_metric_raw(&rt->d, RTAX_LOCK) & (1u << RTAX_MTU));
}

bool ip_sock_wants_df(const sock *sk, const rtable *rt)
{
	u8 mode = inet_sk(sk)->pmtudisc;
	return mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !ip_route_mtu_locked(rt));
}

namespace
{

/* Inlined into the output step that every packet takes. */
__always_inline u32 packet_mtu(const sock *sk, const skbuff *skb)
{
	auto *rt = reinterpret_cast<const rtable *>(skb_dst(const_cast<skbuff *>(skb)));
	net_device *dev = rt->d.dev;
	/* A full socket probing the path itself sends up to the device's MTU. */
	constexpr u8 time_wait_record = 6, new_syn_record = 12;
	if (sk && sk->state != time_wait_record && sk->state != new_syn_record &&
	    (sk->family == SOCK_FAMILY_INET || sk->family == SOCK_FAMILY_INET6) &&
	    inet_sk(sk)->pmtudisc >= IP_PMTUDISC_PROBE)
		return dev->mtu < 65535 ? dev->mtu : 65535;
	/* A forwarded packet ignores a learnt path MTU unless told to use it or it is locked. */
	if (!(ipv4_cb(const_cast<skbuff *>(skb))->flags & IPV4_CB_FORWARDED) ||
	    ipv4_net(dev_net(dev))->ip_forward_use_pmtu || ip_route_mtu_locked(rt))
		return dst_mtu(&rt->d);
	u32 mtu = dst_metric_raw(&rt->d, RTAX_MTU);
	if (!mtu)
		mtu = dev->mtu;
	return mtu < 65535 ? mtu : 65535;
}

/* The network length of each segment of a train: headers and one segment's payload. */
u32 train_segment_len(const skbuff *skb)
{
	const skbuff_shared_info *sh = skb_shinfo(skb);
	u32 thl = 8; /* UDP */
	if (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
		thl = u32(skb->head[skb->transport_header + 12] >> 4) * 4;
	return u32(skb->transport_header - skb->network_header) + thl + sh->gso_size;
}

/* A segment train whose segments do not fit: cut in software, each segment then fragmented as
 * the MTU asks; the first error, else 0. */
[[gnu::noinline]] int train_cut_output(net_namespace *net, sock *sk, skbuff *skb, u32 mtu)
{
	netdev_features features = netdev_skb_tx_features(skb) & ~NETIF_F_GSO_MASK;
	skbuff *segs = __skb_gso_segment(skb, features, true);
	if (is_error_or_null(segs)) {
		skb_free_now(skb);
		return -ENOMEM;
	}
	skb_free_now(skb);
	int err = 0;
	while (segs) {
		skbuff *next = segs->next;
		segs->next = nullptr;
		int e = ip_fragment_output(net, sk, segs, mtu);
		if (e && !err)
			err = e;
		segs = next;
	}
	return err;
}

/* The link-layer step: counted, then to the next hop's neighbour. */
__always_inline int output_neighbour(net_namespace *net, skbuff *skb)
{
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	if (rt->type == RTN_MULTICAST)
		ip_count_with_octets(net, IPSTAT_OUTMCASTPKTS, IPSTAT_OUTMCASTOCTETS, skb->len);
	else if (rt->type == RTN_BROADCAST)
		ip_count_with_octets(net, IPSTAT_OUTBCASTPKTS, IPSTAT_OUTBCASTOCTETS, skb->len);
	ip_count_with_octets(net, IPSTAT_OUTTRANSMITS, IPSTAT_OUTOCTETS, skb->len);
	return ip_neighbour_output(net, skb, rt);
}

/* The MTU decision, inlined into unicast output (every locally sent packet's step). */
__always_inline int output_finish(net_namespace *net, sock *sk, skbuff *skb)
{
	u32 mtu = packet_mtu(sk, skb);
	if (skb_shinfo(skb)->gso_size) {
		if (train_segment_len(skb) <= mtu)
			return output_neighbour(net, skb);
		return train_cut_output(net, sk, skb, mtu);
	}
	/* A reassembled packet leaves in pieces no larger than the largest one it came in. */
	if (skb->len > mtu || ipv4_cb(skb)->frag_max_size)
		return ip_fragment_output(net, sk, skb, mtu);
	return output_neighbour(net, skb);
}

} // namespace

u32 ip_packet_mtu(const sock *sk, const skbuff *skb)
{
	return packet_mtu(sk, skb);
}

int ip_output_finish(net_namespace *net, sock *sk, skbuff *skb)
{
	return output_finish(net, sk, skb);
}

int ip_output_unicast(net_namespace *net, sock *sk, skbuff *skb)
{
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	skb->dev = rt->d.dev;
	skb->protocol = cpu_to_be16(ETH_P_IP);
	return output_finish(net, sk, skb);
}

void ip_loopback_copy(net_namespace *net, sock *sk, skbuff *skb)
{
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	if (rtable *copy = rtable_clone(net->loopback_dev, rt)) {
		copy->iif = 0;
		rtable_uncached_add(copy);
		skb_dst_drop(skb);
		skb_dst_set(skb, &copy->d);
	}
	(void)netdev_loopback_deliver(net, sk, skb);
}

int ip_output_multicast(net_namespace *net, sock *sk, skbuff *skb)
{
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	skb->dev = rt->d.dev;
	skb->protocol = cpu_to_be16(ETH_P_IP);
	if (rt->flags & RTCF_MULTICAST) {
		/* Without a socket the copy loops; never from inside another transmit. */
		bool loops = !netdev_xmit_recursion() && (!sk || inet_flag(sk, INET_FLAG_MC_LOOP));
		if (loops)
			if (skbuff *c = skb_clone(skb, GFP_ATOMIC))
				ip_loopback_copy(net, sk, c);
		/* TTL 0: for this host only. */
		if (!ip_hdr(skb)->ttl) {
			skb_free_now(skb);
			return 0;
		}
	}
	if (rt->flags & RTCF_BROADCAST)
		if (skbuff *c = skb_clone(skb, GFP_ATOMIC))
			ip_loopback_copy(net, sk, c);
	return ip_output_finish(net, sk, skb);
}

int ip_output_neighbour(net_namespace *net, sock *, skbuff *skb)
{
	return output_neighbour(net, skb);
}

void ip_copy_packet_metadata(skbuff *to, const skbuff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	to->skb_iif = from->skb_iif;
	skb_dst_drop(to);
	dst *d = skb_dst(from);
	if (d) {
		dst_hold(d);
		skb_dst_set(to, d);
	}
	to->dev = from->dev;
	to->mark = from->mark;
	to->hash = from->hash;
	to->sw_hash = from->sw_hash;
	to->l4_hash = from->l4_hash;
}

void ip_options_strip_for_fragments(skbuff *skb)
{
	u8 *p = skb_network_header(skb) + sizeof(ipv4_header);
	u32 left = ipv4_header_len(ip_hdr(skb)) - sizeof(ipv4_header);
	while (left > 0) {
		u8 type = p[0];
		if (type == IPOPT_END)
			break;
		if (type == IPOPT_NOOP) {
			p++;
			left--;
			continue;
		}
		u32 optlen = left >= 2 ? p[1] : 0;
		if (optlen < 2 || optlen > left)
			break;
		/* Only options with the copied bit go into later fragments. */
		if (!(type & 0x80))
			memset(p, IPOPT_NOOP, optlen);
		p += optlen;
		left -= optlen;
	}
	ipv4_options *opt = &ipv4_cb(skb)->opt;
	opt->rr = 0;
	opt->ts = 0;
	opt->flags &= u8(~(IPOPT_F_RR_ADDR | IPOPT_F_TS_TIME | IPOPT_F_TS_ADDR));
}

void ip_frag_state_init(skbuff *skb, u32 hlen, u32 ll_rs, u32 mtu, bool df, ip_frag_cursor *state)
{
	u16 field = be16_to_cpu(ip_hdr(skb)->frag_off);
	state->df = df;
	state->hlen = hlen;
	state->ll_rs = ll_rs;
	state->mtu = mtu;
	state->left = skb->len - hlen;
	state->offset = u32(field & IPV4_OFFSET) * 8;
	state->ptr = hlen;
	state->not_last_frag = field & IPV4_MF;
}

skbuff *ip_frag_make_next(skbuff *skb, ip_frag_cursor *state)
{
	u32 len = state->left < state->mtu ? state->left : state->mtu;
	if (len < state->left)
		len &= ~7u;
	skbuff *f = __alloc_skb(len + state->hlen + state->ll_rs, GFP_ATOMIC);
	if (!f)
		return error_ptr<skbuff>(-ENOMEM);
	ip_copy_packet_metadata(f, skb);
	skb_reserve(f, state->ll_rs);
	(void)skb_put(f, len + state->hlen);
	skb_reset_network_header(f);
	skb_set_transport_header(f, int(state->hlen));
	if (skb->sk)
		skb_set_owner_w(f, skb->sk);
	memcpy(skb_network_header(f), skb_network_header(skb), state->hlen);
	u32 from = u32(skb_network_offset(skb)) + state->ptr;
	if (skb_copy_bits(skb, from, f->data + state->hlen, len)) {
		skb_free_now(f);
		return error_ptr<skbuff>(-EFAULT);
	}
	state->left -= len;
	ipv4_header *h = ip_hdr(f);
	u16 field = u16(state->offset >> 3);
	if (state->df)
		field |= IPV4_DF;
	if (state->left > 0 || state->not_last_frag)
		field |= IPV4_MF;
	h->frag_off = cpu_to_be16(field);
	state->ptr += len;
	state->offset += len;
	h->tot_len = cpu_to_be16(u16(len + state->hlen));
	ip_send_check(h);
	return f;
}

void ip_fraglist_start(skbuff *skb, ipv4_header *iph, u32 hlen, ip_fraglist_cursor *iter)
{
	skbuff_shared_info *si = skb_shinfo(skb);
	u32 first_len = skb->len - skb->data_len + ip_page_bytes(skb);
	iter->frag = si->frag_list;
	si->frag_list = nullptr;
	iter->offset = 0;
	iter->iph = iph;
	iter->hlen = hlen;
	skb->data_len = first_len - skb_headlen(skb);
	skb->len = first_len;
	iph->tot_len = cpu_to_be16(u16(first_len));
	iph->frag_off = cpu_to_be16(IPV4_MF);
	ip_send_check(iph);
}

void ip_fraglist_next_header(skbuff *skb, ip_fraglist_cursor *iter)
{
	u32 hlen = iter->hlen;
	skbuff *frag = iter->frag;
	frag->ip_summed = SKB_CSUM_NONE;
	skb_reset_transport_header(frag);
	(void)skb_push(frag, hlen);
	skb_reset_network_header(frag);
	memcpy(skb_network_header(frag), iter->iph, hlen);
	iter->iph = ip_hdr(frag);
	ipv4_header *iph = iter->iph;
	iph->tot_len = cpu_to_be16(u16(frag->len));
	ip_copy_packet_metadata(frag, skb);
	iter->offset += skb->len - hlen;
	u16 field = u16(iter->offset >> 3);
	if (frag->next)
		field |= IPV4_MF;
	iph->frag_off = cpu_to_be16(field);
	ip_send_check(iph);
}

int ip_fragment_do(net_namespace *net, sock *sk, skbuff *skb, ip_output_step output)
{
	int err = 0;
	ipv4_skb_cb *cb = ipv4_cb(skb);
	ipv4_header *h = ip_hdr(skb);
	u32 hlen = ipv4_header_len(h);
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	u32 mtu = ip_packet_mtu(sk, skb);
	if (cb->frag_max_size && cb->frag_max_size < mtu)
		mtu = cb->frag_max_size;
	ip_frag_cursor state;
	bool first = true;
	if (skb->ip_summed == SKB_CSUM_PARTIAL) {
		if (u32(skb->csum_start) < u32(skb->network_header) + hlen) {
			err = -EINVAL;
			goto fail;
		}
		err = skb_checksum_help(skb);
		if (err)
			goto fail;
	}
	if (mtu < hlen + 8) {
		err = -EMSGSIZE;
		goto fail;
	}
	cb->flags |= IPV4_CB_FRAG_DONE;
	if (skb_shinfo(skb)->frag_list &&
	    ip_fraglist_fits(skb, hlen, mtu - hlen, ip_link_reserve(rt->d.dev)))
		return ip_fraglist_send(net, sk, skb, h, hlen, output);
	ip_frag_state_init(skb, hlen, ip_link_reserve(rt->d.dev), mtu - hlen,
			   cb->flags & IPV4_CB_FRAG_DF, &state);
	while (state.left > 0) {
		skbuff *f = ip_frag_make_next(skb, &state);
		if (is_error_ptr(f)) {
			err = int(ptr_error(f));
			goto fail;
		}
		memcpy(ipv4_cb(f), cb, sizeof(*cb));
		if (first && hlen > sizeof(ipv4_header))
			ip_options_strip_for_fragments(skb);
		first = false;
		f->tstamp = skb->tstamp;
		err = output(net, sk, f);
		if (err)
			goto fail;
		ip_count(net, IPSTAT_FRAGCREATES);
	}
	skb_free_now(skb);
	ip_count(net, IPSTAT_FRAGOKS);
	return 0;
fail:
	skb_free_now(skb);
	ip_count(net, IPSTAT_FRAGFAILS);
	return err;
}

int ip_fragment_output(net_namespace *net, sock *sk, skbuff *skb, u32 mtu)
{
	if ((ip_hdr(skb)->frag_off & cpu_to_be16(IPV4_DF)) == be16{})
		return ip_fragment_do(net, sk, skb, ip_output_neighbour);
	ip_count(net, IPSTAT_FRAGFAILS);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu));
	sk_skb_reason_drop(nullptr, skb, DROP_PKT_TOO_BIG);
	return -EMSGSIZE;
}

int ip_local_out_prepare(net_namespace *net, sock *, skbuff *skb)
{
	/* A packet made here was never forwarded or reassembled: what the control block's
	 * receive flags and fragment size hold (a transport's own record shares the area) must
	 * not steer its output. The options written for it stay. */
	ipv4_cb(skb)->flags = 0;
	ipv4_cb(skb)->frag_max_size = 0;
	ip_count(net, IPSTAT_OUTREQUESTS);
	ipv4_header *h = ip_hdr(skb);
	/* A train longer than a datagram carries 0: its segments get their own lengths. */
	h->tot_len = cpu_to_be16(skb->len > 65535 ? 0 : u16(skb->len));
	ip_send_check(h);
	skb->protocol = cpu_to_be16(ETH_P_IP);
	return 1;
}

int ip_local_send(net_namespace *net, sock *sk, skbuff *skb)
{
	(void)ip_local_out_prepare(net, sk, skb);
	dst *d = skb_dst(skb);
	if (d->output && d->output != dst_discard_output)
		return d->output(net, sk, skb);
	return ip_output_unicast(net, sk, skb);
}

int ip_copy_from_message(void *from, u8 *to, u32, u32 len, u32 odd, skbuff *skb)
{
	auto *m = static_cast<sock_message *>(from);
	if (_copy_from_iter(to, len, &m->iter) != len)
		return -EFAULT;
	if (skb->ip_summed != SKB_CSUM_PARTIAL)
		skb->csum = ip_sum_add_at(skb->csum, __csum_partial(to, int(len), 0), odd);
	return 0;
}

int ip_cork_setup(sock *sk, inet_cork_state *cork, const ipv4_send_params *ipc, rtable **rtp)
{
	return cork_setup(sk, cork, ipc, rtp);
}

void ip_cork_release(inet_cork_state *cork)
{
	cork->flags &= ~INET_CORK_OPTIONS;
	if (cork->opt) {
		kfree(cork->opt);
		cork->opt = nullptr;
	}
	if (cork->rt) {
		dst_release(&cork->rt->d);
		cork->rt = nullptr;
	}
}

int ip_append_to_queue(sock *sk, ipv4_flow_key *fl, skbuff_queue *queue, inet_cork_state *cork,
		       ip_getfrag getfrag, void *from, u32 length, u32 transhdrlen, unsigned flags)
{
	return append_to_queue(sk, fl, queue, cork, getfrag, from, length, transhdrlen, flags);
}

int ip_datagram_append(sock *sk, ipv4_flow_key *fl, ip_getfrag getfrag, void *from, u32 length,
		       u32 transhdrlen, const ipv4_send_params *ipc, rtable **rt, unsigned flags)
{
	if (flags & SOCK_MSG_PROBE)
		return 0;
	inet_socket_record *inet = inet_sk(sk);
	if (skb_queue_empty(&sk->write_queue))
		TRY(ip_cork_setup(sk, &inet->cork, ipc, rt));
	else
		transhdrlen = 0;
	return ip_append_to_queue(sk, fl, &sk->write_queue, &inet->cork, getfrag, from, length,
				  transhdrlen, flags);
}

skbuff *ip_datagram_build(sock *sk, ipv4_flow_key *fl, skbuff_queue *queue, inet_cork_state *cork)
{
	return datagram_build(sk, fl, queue, cork);
}

void ip_queue_flush(sock *, skbuff_queue *queue, inet_cork_state *cork)
{
	while (skbuff *skb = skb_peek_tail(queue)) {
		__skb_unlink(skb, queue);
		skb_free_now(skb);
	}
	ip_cork_release(cork);
}

int ip_datagram_push(sock *sk, ipv4_flow_key *fl)
{
	skbuff *skb = ip_datagram_build(sk, fl, &sk->write_queue, &inet_sk(sk)->cork);
	return skb ? ip_datagram_send(sock_net(sk), skb) : 0;
}

void ip_datagram_flush(sock *sk)
{
	ip_queue_flush(sk, &sk->write_queue, &inet_sk(sk)->cork);
}

skbuff *ip_datagram_make(sock *sk, ipv4_flow_key *fl, ip_getfrag getfrag, void *from, u32 len,
			 u32 transhdrlen, const ipv4_send_params *ipc, rtable *rt, unsigned flags)
{
	if (flags & SOCK_MSG_PROBE) {
		dst_release(&rt->d);
		return nullptr;
	}
	skbuff_queue queue;
	__skb_queue_init(&queue);
	/* Only what the release of a failed set-up reads: the set-up fills the rest before any
	 * use (the whole-record clear would be a call). */
	inet_cork_state cork;
	cork.flags = 0;
	cork.addr = be32{};
	cork.opt = nullptr;
	cork.rt = nullptr;
	int err = cork_setup(sk, &cork, ipc, &rt);
	if (err) {
		if (rt)
			dst_release(&rt->d);
		ip_cork_release(&cork);
		ip_count(sock_net(sk), IPSTAT_OUTDISCARDS);
		return error_ptr<skbuff>(err);
	}
	err = append_to_queue(sk, fl, &queue, &cork, getfrag, from, len, transhdrlen, flags);
	if (err) {
		ip_queue_flush(sk, &queue, &cork);
		return error_ptr<skbuff>(err);
	}
	return datagram_build(sk, fl, &queue, &cork, true, transhdrlen == 0);
}

u32 ip_datagram_data_sum(const skbuff *skb, u32 csum)
{
	csum = ip_sum_add_at(csum, skb->csum, 0);
	for (const skbuff *f = skb_shinfo(const_cast<skbuff *>(skb))->frag_list; f; f = f->next)
		csum = ip_sum_add_at(csum, f->csum, 0);
	return csum;
}

u32 ip_datagram_transport_sum(const skbuff *skb, u32 csum)
{
	u32 off = u32(int(skb_transport_header(skb) - skb->data));
	return skb_checksum(skb, off, skb->len - off, csum);
}

int ip_datagram_send(net_namespace *net, skbuff *skb)
{
	int err = ip_local_send(net, skb->sk, skb);
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	if (err)
		ip_count(net, IPSTAT_OUTDISCARDS);
	return err;
}

int ip_copy_reply_data(void *from, u8 *to, u32 offset, u32 len, u32 odd, skbuff *skb)
{
	const u8 *src = static_cast<const u8 *>(from) + offset;
	memcpy(to, src, len);
	skb->csum = ip_sum_add_at(skb->csum, __csum_partial(to, int(len), 0), odd);
	return 0;
}

constinit sock *ip_reply_ctl_sock;
constinit spinlock ip_reply_ctl_lock;

void ip_reply_setup(void)
{
	spin_lock_init(&ip_reply_ctl_lock);
	sock *sk;
	if (inet_control_sock_create(&sk, SOCK_FAMILY_INET, SOCK_TYPE_RAW, IPPROTO_TCP, &init_net))
		panic("IPv4: the reply control socket could not be created\n");
	inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
	inet_sk(sk)->uc_ttl = -1;
	ip_reply_ctl_sock = sk;
}

/* The plain-reference owner of a reply sent for a requesting socket. */
void ip_reply_owner_release(skbuff *skb)
{
	sock_put(skb->sk);
}

void ip_send_reply(sock *ctl, sock *req_sk, skbuff *skb, const ipv4_options *sopt, be32 daddr,
		   be32 saddr, const ip_reply_params *arg, u32 len, u64 transmit_time, u32 txhash)
{
	net_namespace *net = dev_net(skb->dev);
	const ipv4_header *ih = ip_hdr(skb);
	ipv4_options_block opt;
	if (ip_options_reply(net, &opt, skb, sopt))
		return;
	ipv4_send_params ipc = {};
	ipc.tos = -1;
	ipc.transmit_time = transmit_time;
	ipc.addr = daddr;
	be32 first_hop = daddr;
	if (opt.opt.optlen) {
		ipc.opt = &opt;
		if (opt.opt.srr)
			first_hop = opt.opt.faddr;
	}
	if (!ctl)
		ctl = ip_reply_ctl_sock;
	if (!ctl)
		return; /* before the IPv4 start-up */
	local_bh_disable();
	spin_lock(&ip_reply_ctl_lock);
	net_namespace *saved = ctl->net;
	ctl->net = net;
	ipv4_flow_key fl = {};
	fl.oif = arg->bound_dev_if;
	fl.iif = 1;
	fl.mark = ipv4_net(net)->fwmark_reflect && skb->mark ? skb->mark : ctl->mark;
	fl.tos = arg->tos & 0xfc;
	fl.scope = RT_SCOPE_UNIVERSE;
	fl.proto = ih->protocol;
	fl.flags = (arg->flags & IP_REPLY_ANY_SOURCE) ? 1 : 0;
	fl.uid = arg->uid;
	fl.daddr = first_hop;
	fl.saddr = saddr;
	rtable *rt = ip_route_output_flow(net, &fl);
	if (is_error_ptr(rt))
		goto out;
	{
		inet_socket_record *inet = inet_sk(ctl);
		inet->tos = arg->tos;
		ctl->protocol = ih->protocol;
		ctl->bound_dev_if = arg->bound_dev_if;
		ctl->sndbuf = sysctl_wmem_default;
		ipc.mark = fl.mark;
		ipc.priority = ctl->priority;
		/* The reply's own header is the data: no transport header is counted. */
		skbuff *out =
		    ip_datagram_make(ctl, &fl, ip_copy_reply_data, const_cast<void *>(arg->data),
				     len, 0, &ipc, rt, SOCK_MSG_DONTWAIT);
		if (is_error_or_null(out))
			goto out;
		if (arg->csum_offset >= 0) {
			u64 total = u64(out->csum) + arg->csum;
			u32 sum = u32(total) + u32(total >> 32);
			be16 check = cpu_to_be16(u16(~csum_fold_partial(sum)));
			memcpy(skb_transport_header(out) + arg->csum_offset * 2, &check, 2);
		}
		out->ip_summed = SKB_CSUM_NONE;
		if (req_sk) {
			skb_orphan(out);
			if (refcount_inc_not_zero(&req_sk->refcnt)) {
				out->sk = req_sk;
				out->destructor = ip_reply_owner_release;
				if (transmit_time)
					out->tstamp_type = SKB_TSTAMP_MONO;
			}
		}
		if (txhash) {
			out->hash = txhash;
			out->l4_hash = 1;
		}
		(void)ip_datagram_send(net, out);
	}
out:
	ctl->net = saved;
	spin_unlock(&ip_reply_ctl_lock);
	local_bh_enable();
}

void ip_send_params_copy_socket_options(sock *sk, ipv4_send_params *ipc, ipv4_options_block *copy)
{
	inet_socket_record *inet = inet_sk(sk);
	lock_sock_nested(sk, 0);
	if (inet->opt) {
		*copy = *inet->opt;
		ipc->opt = copy;
	}
	release_sock(sk);
}

int ip_parse_send_control_messages(sock *sk, sock_message *m, ipv4_send_params *ipc)
{
	const u8 *p = static_cast<const u8 *>(m->control);
	u32 left = m->control_len;
	while (left >= sizeof(cmsg_header)) {
		const auto *c = reinterpret_cast<const cmsg_header *>(p);
		if (c->len < sizeof(cmsg_header) || c->len > left)
			return -EINVAL;
		const u8 *data = p + CMSG_ALIGN(sizeof(cmsg_header));
		u32 len = c->len - CMSG_ALIGN(sizeof(cmsg_header));
		if (c->level == SOL_SOCKET) {
			/* Each message changes what the earlier ones set, nothing else. */
			sock_send_cookie cookie;
			sock_send_cookie_init(sk, &cookie);
			cookie.mark = ipc->mark;
			cookie.priority = ipc->priority;
			cookie.tsflags = ipc->tsflags;
			cookie.ts_opt_id = ipc->ts_key;
			cookie.transmit_time = ipc->transmit_time;
			TRY(sock_cmsg_parse_one(sk, c, &cookie));
			ipc->mark = cookie.mark;
			ipc->priority = cookie.priority;
			ipc->tsflags = cookie.tsflags;
			ipc->ts_key = cookie.ts_opt_id;
			ipc->transmit_time = cookie.transmit_time;
		} else if (c->level == 0) {
			int v = 0;
			switch (c->type) {
			case IP_RETOPTS: {
				u32 n = len > IPV4_OPTIONS_MAX ? IPV4_OPTIONS_MAX : len;
				ipv4_options_block *blk = ipc->opt_owned ? ipc->opt : nullptr;
				TRY(ip_options_from_user(
				    sock_net(sk), &blk, sockopt_kernel(const_cast<u8 *>(data)), n));
				ipc->opt = blk;
				ipc->opt_owned = true;
				break;
			}
			case IP_PKTINFO: {
				if (len != sizeof(ip_pktinfo))
					return -EINVAL;
				ip_pktinfo info;
				memcpy(&info, data, sizeof(info));
				if (info.ifindex)
					ipc->oif = info.ifindex;
				ipc->addr = info.spec_dst;
				break;
			}
			case IP_TTL:
				if (len != sizeof(int))
					return -EINVAL;
				memcpy(&v, data, sizeof(v));
				if (v < 1 || v > 255)
					return -EINVAL;
				ipc->ttl = s16(v);
				break;
			case IP_TOS:
				if (len == sizeof(int))
					memcpy(&v, data, sizeof(v));
				else if (len == 1)
					v = data[0];
				else
					return -EINVAL;
				if (v < 0 || v > 255)
					return -EINVAL;
				ipc->tos = s16(v);
				break;
			default:
				return -EINVAL;
			}
		}
		u32 step = CMSG_ALIGN(c->len);
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	return 0;
}

} // extern "C"
