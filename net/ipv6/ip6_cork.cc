/*
 * IPv6 datagram building: senders hand their payload piece by piece; it
 * is cut into buffers already sized to become fragments (each holds room
 * for the unfragmentable headers in front), kept on the socket's write
 * queue while the packet is corked or on a private queue for one-shot
 * sends, and turned into one packet (the later buffers chained behind
 * the first) with the extension headers and the fixed header in front.
 * Transport checksums are the senders' (over the whole built packet).
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "ipv6_sock.h"

namespace
{

constexpr int ETH_P_IPV6_TYPE = 0x86DD;

u32 link_reserve(const net_device *dev)
{
	return ((u32(dev->hard_header_len) + dev->needed_headroom) & ~15u) + 16;
}

bool may_fragment_locally(const sock *sk)
{
	u8 m = ipv6_sk(sk)->pmtudisc;
	return m == IPV6_PMTUDISC_DONT || m == IPV6_PMTUDISC_WANT || m == IPV6_PMTUDISC_OMIT;
}

void cork_release(ipv6_cork *cork)
{
	if (cork->opt) {
		kfree(cork->opt);
		cork->opt = nullptr;
	}
	if (cork->route) {
		dst_release(cork->route);
		cork->route = nullptr;
	}
	cork->open = false;
	cork->length = 0;
}

int cork_setup(sock *sk, ipv6_cork *cork, const ipv6_send_params *ipc, dst *rt)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	/* The cork's own copy of each header: a sender's record may point into its control
	 * data or into a flow label's options, which do not outlive the call. */
	ipv6_tx_options *opt = ipv6_options_copy(nullptr, ipc->opt);
	if (is_error_ptr(opt))
		return int(ptr_error(opt));
	cork->opt = opt;
	cork->hop_limit = u8(ipc->hlimit);
	cork->tclass = u8(ipc->tclass);
	cork->dontfrag = ipc->dontfrag > 0;
	u32 mtu = np->pmtudisc >= IPV6_PMTUDISC_PROBE ? rt->dev->mtu : dst_mtu(rt);
	if (np->frag_size && np->frag_size < mtu)
		mtu = np->frag_size;
	if (sk->protocol == IPPROTO_UDP && mtu > IPV6_MAX_PACKET)
		mtu = IPV6_MAX_PACKET;
	cork->fragsize = mtu;
	cork->gso_size = ipc->gso_size;
	cork->mark = ipc->mark;
	cork->priority = ipc->priority;
	cork->tx_flags = 0;
	cork->ts_key = 0;
	cork->ts_key_set = false;
	if (ipc->tsflags) {
		__sock_tx_timestamp(ipc->tsflags & ~SOCK_SEND_TS_KEY, &cork->tx_flags);
		if (ipc->tsflags & SOCK_SEND_TS_KEY) {
			cork->ts_key_set = true;
			cork->ts_key = ipc->ts_key;
		}
	}
	return 0;
}

/* The local EMSGSIZE error with the path MTU left for the headers. */
int report_too_big(sock *sk, const ipv6_flow_key *fl, u32 mtu, u32 hs)
{
	int pmtu = int(mtu) - int(hs) + 40;
	ipv6_errqueue_local(sk, EMSGSIZE, fl, u32(pmtu > 0 ? pmtu : 0));
	return -EMSGSIZE;
}

/* The tail grows by n bytes of its fragments, charged to its owner. */
void grow_paged(skbuff *skb, u32 n)
{
	skb->len += n;
	skb->data_len += n;
	skb->truesize += n;
	if (skb->sk)
		refcount_add(int(n), &skb->sk->wmem_alloc);
}

/* Copies n bytes of the source into the socket's page fragment, as the tail's next fragment
 * (continuing its last one on the same page): 0 or -errno. */
int append_page_bytes(sock *sk, skbuff *skb, ipv6_getfrag getfrag, void *from, u32 offset, u32 n)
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
			    take, skb) < 0)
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
		n -= take;
	}
	return 0;
}

int append_core(sock *sk, skbuff_queue *queue, ipv6_cork *cork, ipv6_getfrag getfrag, void *from,
		u32 length, u32 transhdrlen, unsigned flags)
{
	dst *rt = cork->route;
	net_device *dev = rt->dev;
	ipv6_tx_options *opt = cork->opt;
	u32 mtu = cork->gso_size ? IPV6_MAX_PACKET : cork->fragsize;
	u32 fh = 40 + rt->header_len + (opt ? opt->opt_nflen : 0);
	u32 maxfraglen = ((mtu - fh) & ~7u) + fh - 8;
	u32 hs = 40 + (opt ? u32(opt->opt_flen + opt->opt_nflen) : 0) + rt->header_len;
	u32 maxnonfrag = may_fragment_locally(sk) ? IPV6_MAX_PACKET : mtu;
	/* The fragmentable options are pushed when the packet is built (with room kept in the
	 * first buffer); they count in the size checks only. */
	u32 flen = opt ? opt->opt_flen : 0;
	bool sg = dev->features & NETIF_F_SG;
	bool paged = cork->gso_size != 0;
	if (mtu <= fh || ((mtu - fh) & ~7u) + fh <= 8 || hs + transhdrlen > mtu)
		return report_too_big(sk, &cork->fl, mtu, hs);
	if (cork->length + flen + length > mtu - hs && cork->dontfrag &&
	    (sk->protocol == IPPROTO_UDP || sk->protocol == NEXTHDR_ICMP ||
	     sk->protocol == IPPROTO_RAW)) {
		ipv6_pathmtu_note(sk, &cork->fl, mtu - hs + 40);
		return -EMSGSIZE;
	}
	if (cork->length + flen + length > maxnonfrag - hs)
		return report_too_big(sk, &cork->fl, mtu, hs);
	/* The first buffer of a UDP datagram without options that fits one packet leaves its
	 * checksum to a device that can finish it. */
	u8 csummode = SKB_CSUM_NONE;
	if (transhdrlen && sk->protocol == IPPROTO_UDP && hs == 40 && length <= mtu - hs &&
	    (!(flags & SOCK_MSG_MORE) || cork->gso_size) &&
	    (dev->features & (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM)))
		csummode = SKB_CSUM_PARTIAL;
	/* Zero-copy sends take the user's pages when the device gathers and finishes the sum;
	 * else they copy, and their notice says so. Spliced pages are attached where the device
	 * gathers. */
	skbuff *tail = skb_peek_tail(queue);
	skb_zerocopy_notice *notice = nullptr;
	bool fresh_notice = false, splice = false, zc = false;
	if ((flags & SOCK_MSG_ZEROCOPY) && length && sock_flag(sk, SOCK_FLAG_ZEROCOPY)) {
		notice = skb_zerocopy_notice_extend(
		    sk, length, tail ? skb_zerocopy_of(tail) : nullptr, &fresh_notice);
		if (!notice)
			return -ENOBUFS;
		if (sg && csummode == SKB_CSUM_PARTIAL && getfrag == ipv6_copy_from_message) {
			paged = zc = true;
		} else {
			notice->zerocopy = 0;
			if (tail)
				skb_zerocopy_attach(tail, &notice->rec);
		}
	} else if ((flags & SOCK_MSG_SPLICE_PAGES) && length) {
		if (inet_flag(sk, INET_FLAG_HDRINCL))
			return -EPERM;
		if (sg && getfrag == ipv6_copy_from_message)
			paged = splice = true;
		else
			flags &= ~SOCK_MSG_SPLICE_PAGES;
	}
	/* The packet's time-stamp key: the send's own, or the next of the socket's counter (given
	 * back when the append fails). */
	bool key_taken = false;
	u32 tskey = 0;
	if (cork->tx_flags && (sk->tsflags & SOF_TIMESTAMPING_OPT_ID)) {
		if (cork->ts_key_set) {
			tskey = cork->ts_key;
		} else {
			tskey = u32(atomic_add_return(1, &sk->tskey_counter) - 1);
			key_taken = true;
		}
	}
	u32 ll = link_reserve(dev);
	cork->length += length;
	u32 offset = 0;
	int err = 0;
	u32 wmem_added = 0;
	while (length > 0) {
		skbuff *last = skb_peek_tail(queue);
		u32 limit = cork->length <= mtu ? mtu : maxfraglen;
		int copy = last ? int(limit) - int(last->len) : 0;
		if (last && copy < int(length))
			copy = int(maxfraglen) - int(last->len);
		if (last && copy > 0) {
			/* Fill the last buffer. */
			if (u32(copy) > length)
				copy = int(length);
			if (!sg) {
				/* A device that cannot gather: linear pieces only. */
				if (skb_tailroom(last) < u32(copy)) {
					copy = int(skb_tailroom(last));
					if (!copy)
						goto new_buffer;
				}
				u8 *to = static_cast<u8 *>(skb_put(last, u32(copy)));
				if (getfrag(from, to, offset, u32(copy), last) < 0) {
					skb_trim(last, last->len - u32(copy));
					err = -EFAULT;
					goto fail;
				}
			} else if (splice) {
				ssize_t got = skb_append_spliced(
				    last, sk, &static_cast<sock_message *>(from)->iter, u32(copy));
				if (got < 0) {
					err = int(got);
					goto fail;
				}
				copy = int(got);
			} else if (zc) {
				auto *m = static_cast<sock_message *>(from);
				err = skb_zerocopy_fill_from_iter(sk, last, &m->iter, u32(copy));
				if (err)
					goto fail;
			} else {
				u32 before = last->len;
				err = append_page_bytes(sk, last, getfrag, from, offset, u32(copy));
				if (err) {
					u32 done_bytes = last->len - before;
					offset += done_bytes;
					length -= done_bytes;
					goto fail;
				}
			}
			offset += u32(copy);
			length -= u32(copy);
			continue;
		}
	new_buffer : {
		u32 fraggap = last && last->len > maxfraglen ? last->len - maxfraglen : 0;
		u32 datalen = length + fraggap;
		if (datalen > limit - fh)
			datalen = maxfraglen - fh - rt->trailer_len;
		u32 fraglen = datalen + fh;
		u32 extra = ll + 8 + (last ? 0 : flen) + rt->trailer_len;
		/* Large or paged data goes into page fragments behind a linear part holding the
		 * headers and the moved bytes. */
		u32 alloclen, pagedlen = 0;
		if ((flags & SOCK_MSG_MORE) && !sg) {
			alloclen = mtu;
		} else if (!paged && (fraglen + extra < SKB_LINEAR_SEND_MAX || !sg)) {
			alloclen = fraglen;
		} else {
			alloclen = fh + transhdrlen + fraggap;
			pagedlen = datalen - transhdrlen - fraggap;
		}
		alloclen += rt->trailer_len;
		skbuff *skb;
		if (!last) {
			skb = sock_alloc_send_pskb(sk, alloclen + ll + 8 + flen, 0,
						   flags & SOCK_MSG_DONTWAIT, &err, 0);
			if (!skb)
				goto fail;
		} else {
			skb = nullptr;
			if (u32(refcount_read(&sk->wmem_alloc)) + wmem_added <= 2 * u32(sk->sndbuf))
				skb = sock_wmalloc(sk, alloclen + ll + 8, true, sk->allocation);
			if (!skb) {
				err = -ENOBUFS;
				goto fail;
			}
			wmem_added += skb->truesize;
		}
		skb_reserve(skb, ll + 8 + (last ? 0 : flen));
		memset(ipv6_cb(skb), 0, sizeof(ipv6_skb_cb));
		skb->protocol = cpu_to_be16(ETH_P_IPV6_TYPE);
		skb->ip_summed = csummode;
		csummode = SKB_CSUM_NONE;
		u8 *data = static_cast<u8 *>(skb_put(skb, fh + datalen - pagedlen));
		skb_reset_network_header(skb);
		skb_set_transport_header(skb, int(fh));
		data += fh;
		if (fraggap) {
			if (skb_copy_bits(last, maxfraglen, data + transhdrlen, fraggap) ||
			    pskb_trim(last, maxfraglen)) {
				skb_free_now(skb);
				err = -ENOMEM;
				goto fail;
			}
		}
		u32 copy_len = datalen - transhdrlen - fraggap - pagedlen;
		if (copy_len > 0 &&
		    getfrag(from, data + transhdrlen + fraggap, offset, copy_len, skb) < 0) {
			skb_free_now(skb);
			err = -EFAULT;
			goto fail;
		}
		if (cork->tx_flags) {
			/* The first buffer of the packet asks for the stamps, once. */
			skb_shinfo(skb)->tx_flags |= cork->tx_flags;
			skb_shinfo(skb)->tskey = tskey;
			cork->tx_flags = 0;
			key_taken = false;
		}
		if (!last && (flags & SOCK_MSG_CONFIRM))
			sk->dst_pending_confirm = 1;
		if (notice)
			skb_zerocopy_attach(skb, &notice->rec);
		offset += copy_len;
		length -= copy_len + transhdrlen;
		transhdrlen = 0;
		skb_queue_tail(queue, skb);
	}
	}
	if (fresh_notice)
		skb_zerocopy_record_put(&notice->rec);
	return 0;
fail:
	skb_zerocopy_notice_abort(notice, fresh_notice);
	if (key_taken)
		atomic_sub(1, &sk->tskey_counter);
	cork->length -= length;
	ipv6_count(sock_net(sk), ipv6_dev_state_of(dev), IP6STAT_OUTDISCARDS);
	return err;
}

} // namespace

extern "C" {

void ipv6_send_params_init(ipv6_send_params *ipc, const sock *sk)
{
	ipc->opt = nullptr;
	ipc->hlimit = -1;
	ipc->tclass = -1;
	ipc->dontfrag = -1;
	ipc->mark = sk->mark;
	ipc->priority = sk->priority;
	ipc->tsflags = sk->tsflags;
	ipc->ts_key = 0;
	ipc->gso_size = 0;
}

int ipv6_copy_from_message(void *from, u8 *to, u32, u32 len, skbuff *)
{
	auto *m = static_cast<sock_message *>(from);
	return _copy_from_iter(to, len, &m->iter) == len ? 0 : -EFAULT;
}

int ipv6_append(sock *sk, ipv6_getfrag getfrag, void *from, u32 length, u32 transhdrlen,
		const ipv6_send_params *ipc, ipv6_flow_key *fl, dst *rt, unsigned flags)
{
	if (flags & SOCK_MSG_PROBE)
		return 0;
	ipv6_cork *cork = &ipv6_sk(sk)->cork;
	if (skb_queue_empty(&sk->write_queue)) {
		dst_hold(rt);
		cork_release(cork);
		cork->route = rt;
		TRY(cork_setup(sk, cork, ipc, rt));
		cork->fl = *fl;
		cork->open = true;
	} else {
		transhdrlen = 0;
	}
	return append_core(sk, &sk->write_queue, cork, getfrag, from, length, transhdrlen, flags);
}

skbuff *ipv6_build_corked(sock *sk, skbuff_queue *queue, ipv6_cork *cork)
{
	skbuff *skb = skb_dequeue(queue);
	if (!skb) {
		cork_release(cork);
		return nullptr;
	}
	net_namespace *net = sock_net(sk);
	ipv6_flow_key *fl = &cork->fl;
	/* The first buffer's room for headers goes; the headers are pushed back below. */
	u32 nhlen = u32(skb->transport_header - skb->network_header);
	(void)skb_pull(skb, nhlen);
	skbuff **tail = &skb_shinfo(skb)->frag_list;
	while (skbuff *t = skb_dequeue(queue)) {
		(void)skb_pull(t, u32(t->transport_header - t->network_header));
		*tail = t;
		tail = &t->next;
		skb->len += t->len;
		skb->data_len += t->len;
		skb->truesize += t->truesize;
		/* The chained buffer's charge moves to the head. */
		t->destructor = nullptr;
		t->sk = nullptr;
	}
	*tail = nullptr;
	if (may_fragment_locally(sk))
		ipv6_cb(skb)->flags |= IP6_CB_FRAG_LOCAL;
	u8 proto = fl->proto;
	in6_addr final = fl->daddr;
	in6_addr *first_hop = &final;
	ipv6_tx_options *opt = cork->opt;
	if (opt && opt->opt_flen)
		ipv6_push_frag_options(skb, opt, &proto);
	if (opt && opt->opt_nflen)
		ipv6_push_unfrag_options(skb, opt, &proto, &first_hop);
	auto *h = static_cast<ipv6_header *>(skb_push(skb, sizeof(ipv6_header)));
	skb_reset_network_header(skb);
	be32 label = ipv6_flowlabel_make(net, skb, fl->flowlabel & cpu_to_be32(0x000fffffu),
					 ipv6_flowlabel_auto(net, sk), fl);
	h->vtc_flow = cpu_to_be32(0x60000000u | (u32(cork->tclass) << 20)) | label;
	h->nexthdr = proto;
	h->hop_limit = cork->hop_limit;
	h->saddr = fl->saddr;
	h->daddr = *first_hop;
	h->payload_len = be16{};
	skb->priority = cork->priority;
	skb->mark = cork->mark;
	skb_dst_set(skb, cork->route);
	cork->route = nullptr;
	ipv6_dev_state *idev = ipv6_dev_state_of(skb_dst(skb)->dev);
	ipv6_count(net, idev, IP6STAT_OUTREQUESTS);
	if (proto == NEXTHDR_ICMP) {
		u8 type = 0;
		if (skb_copy_bits(skb, u32(skb_transport_header(skb) - skb->data), &type, 1))
			type = 0;
		icmp6_count_out(net, idev, type);
	}
	cork_release(cork);
	return skb;
}

int ipv6_send_built(skbuff *skb)
{
	dst *d = skb_dst(skb);
	net_namespace *net = d->dev ? dev_net(d->dev) : &init_net;
	ipv6_dev_state *idev = ipv6_dev_state_of(d->dev);
	int err = ipv6_output_local(net, skb->sk, skb);
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	if (err)
		ipv6_count(net, idev, IP6STAT_OUTDISCARDS);
	return err;
}

int ipv6_push_corked(sock *sk)
{
	skbuff *skb = ipv6_build_corked(sk, &sk->write_queue, &ipv6_sk(sk)->cork);
	if (!skb)
		return 0;
	return ipv6_send_built(skb);
}

void ipv6_flush_corked(sock *sk)
{
	ipv6_cork *cork = &ipv6_sk(sk)->cork;
	while (skbuff *skb = skb_dequeue_tail(&sk->write_queue)) {
		dst *d = cork->route;
		ipv6_count(sock_net(sk), d ? ipv6_dev_state_of(d->dev) : nullptr,
			   IP6STAT_OUTDISCARDS);
		skb_free_now(skb);
	}
	cork_release(cork);
}

skbuff *ipv6_build_single(sock *sk, ipv6_getfrag getfrag, void *from, u32 length, u32 transhdrlen,
			  const ipv6_send_params *ipc, ipv6_flow_key *fl, dst *rt, unsigned flags)
{
	if (flags & SOCK_MSG_PROBE) {
		dst_release(rt);
		return nullptr;
	}
	ipv6_cork cork = {};
	skbuff_queue queue;
	skb_queue_init(&queue);
	cork.route = rt;
	cork.fl = *fl;
	int err = cork_setup(sk, &cork, ipc, rt);
	if (!err)
		err = append_core(sk, &queue, &cork, getfrag, from, length, transhdrlen, flags);
	if (err) {
		skb_queue_purge_reason(&queue, DROP_NOMEM);
		cork_release(&cork);
		return error_ptr<skbuff>(err);
	}
	return ipv6_build_corked(sk, &queue, &cork);
}

} // extern "C"
