/*
 * Extension headers on send: pushing a sender's headers in front of the
 * payload in their wire order (hop-by-hop, destination options before a
 * routing header, the routing header, destination options after it), the
 * routing header rewritten so that its first address becomes the first
 * hop and the real destination goes last, and the shared options record
 * with its renewal, copy (each header duplicated, wherever it lies),
 * fix-up and release.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ip6_fib.h>
#include <norva/ipv6.h>
#include <norva/net.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "ipv6_internal.h"

namespace
{

constexpr u8 RT_TYPE0 = 0, RT_TYPE1 = 1, RT_TYPE2 = 2, RT_SRH = 4;

/* A copy of the header in front of the packet, naming *proto next; *proto becomes type. */
void push_header(skbuff *skb, u8 *proto, u8 type, const ipv6_opt_header *h)
{
	auto *p = static_cast<ipv6_opt_header *>(skb_push(skb, ipv6_opt_len(h)));
	memcpy(p, h, ipv6_opt_len(h));
	p->nexthdr = *proto;
	*proto = type;
}

/* The addresses after a routing header's first 8 bytes. */
in6_addr *rt_addr(const ipv6_routing_header *h, u32 i)
{
	return reinterpret_cast<in6_addr *>(const_cast<u8 *>(reinterpret_cast<const u8 *>(h)) + 8 +
					    16 * i);
}

void push_rthdr(skbuff *skb, u8 *proto, const ipv6_routing_header *ih, in6_addr **daddr)
{
	u32 len = (u32(ih->hdrlen) + 1) * 8;
	if (ih->type == RT_SRH) {
		u32 hops = u32(reinterpret_cast<const u8 *>(ih)[4]) + 1; /* last entry + 1 */
		auto *ph = static_cast<ipv6_routing_header *>(skb_push(skb, len));
		memcpy(ph, ih, 8);
		if (hops > 1)
			memcpy(rt_addr(ph, 1), rt_addr(ih, 1), 16 * (hops - 1));
		*rt_addr(ph, 0) = **daddr;
		if (ih->hdrlen > hops * 2) {
			/* The TLVs after the segments. */
			u32 at = (1 + hops * 2) * 8;
			memcpy(reinterpret_cast<u8 *>(ph) + at,
			       reinterpret_cast<const u8 *>(ih) + at, len - at);
		}
		/* The pushed copy's: with no segment left that is the real destination. */
		*daddr = rt_addr(ph, ih->segments_left);
		ph->nexthdr = *proto;
	} else {
		u32 hops = ih->hdrlen / 2;
		auto *ph = static_cast<ipv6_routing_header *>(skb_push(skb, len));
		memcpy(ph, ih, 8);
		if (hops > 1)
			memcpy(rt_addr(ph, 0), rt_addr(ih, 1), 16 * (hops - 1));
		if (hops)
			*rt_addr(ph, hops - 1) = **daddr;
		*daddr = rt_addr(ih, 0);
		ph->nexthdr = *proto;
	}
	*proto = NEXTHDR_ROUTING;
}

u32 len_of(const void *h)
{
	return h ? ipv6_opt_len(static_cast<const ipv6_opt_header *>(h)) : 0;
}

void options_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, ipv6_tx_options, rcu));
}

/* One record with a copy of each given header (hop-by-hop, dst0opt, routing, dst1opt) after
 * it, wherever the originals lie: none when there is no header and keep_empty is false, an
 * error pointer (-ENOBUFS) without memory. Charged to sk when one is given. */
ipv6_tx_options *options_build(sock *sk, const void *const (&parts)[4], bool keep_empty)
{
	u32 tot_len = sizeof(ipv6_tx_options);
	for (const void *p : parts)
		tot_len += len_of(p);
	if (!keep_empty && tot_len == sizeof(ipv6_tx_options))
		return nullptr;
	auto *n = static_cast<ipv6_tx_options *>(sk ? sock_kmalloc(sk, tot_len, GFP_ATOMIC)
						    : kmalloc(tot_len, GFP_ATOMIC));
	if (!n)
		return error_ptr<ipv6_tx_options>(-ENOBUFS);
	memset(n, 0, sizeof(*n));
	refcount_set(&n->refcnt, 1);
	n->tot_len = tot_len;
	u8 *at = reinterpret_cast<u8 *>(n + 1);
	void *copies[4] = {};
	for (int i = 0; i < 4; i++) {
		if (!parts[i])
			continue;
		memcpy(at, parts[i], len_of(parts[i]));
		copies[i] = at;
		at += len_of(parts[i]);
	}
	n->hopopt = static_cast<ipv6_opt_header *>(copies[0]);
	n->dst0opt = static_cast<ipv6_opt_header *>(copies[1]);
	n->srcrt = static_cast<ipv6_routing_header *>(copies[2]);
	n->dst1opt = static_cast<ipv6_opt_header *>(copies[3]);
	n->opt_nflen = u16(len_of(copies[0]) + len_of(copies[1]) + len_of(copies[2]));
	n->opt_flen = u16(len_of(copies[3]));
	return n;
}

} // namespace

extern "C" {

void ipv6_push_unfrag_options(skbuff *skb, ipv6_tx_options *opt, u8 *proto, in6_addr **daddr)
{
	if (opt->srcrt) {
		u8 type = opt->srcrt->type;
		if (type == RT_TYPE0 || type == RT_TYPE1 || type == RT_TYPE2 || type == RT_SRH)
			push_rthdr(skb, proto, opt->srcrt, daddr);
		if (opt->dst0opt)
			push_header(skb, proto, NEXTHDR_DEST, opt->dst0opt);
	}
	if (opt->hopopt)
		push_header(skb, proto, NEXTHDR_HOP, opt->hopopt);
}

void ipv6_push_frag_options(skbuff *skb, ipv6_tx_options *opt, u8 *proto)
{
	if (opt->dst1opt)
		push_header(skb, proto, NEXTHDR_DEST, opt->dst1opt);
}

ipv6_tx_options *ipv6_options_renew(sock *sk, ipv6_tx_options *opt, int kind,
				    const ipv6_opt_header *newopt)
{
	const void *parts[4] = {
	    kind == IPV6_RENEW_HOPOPTS ? newopt
	    : opt                      ? opt->hopopt
				       : nullptr,
	    kind == IPV6_RENEW_RTHDRDSTOPTS ? newopt
	    : opt                           ? opt->dst0opt
					    : nullptr,
	    kind == IPV6_RENEW_RTHDR ? static_cast<const void *>(newopt)
	    : opt                    ? opt->srcrt
				     : nullptr,
	    kind == IPV6_RENEW_DSTOPTS ? newopt
	    : opt                      ? opt->dst1opt
				       : nullptr,
	};
	return options_build(sk, parts, newopt != nullptr);
}

ipv6_tx_options *ipv6_options_copy(sock *sk, const ipv6_tx_options *opt)
{
	if (!opt)
		return nullptr;
	const void *parts[4] = {opt->hopopt, opt->dst0opt, opt->srcrt, opt->dst1opt};
	return options_build(sk, parts, false);
}

ipv6_tx_options *ipv6_options_dup(sock *sk, const ipv6_tx_options *opt)
{
	ipv6_tx_options *n = ipv6_options_copy(sk, opt);
	return is_error_ptr(n) ? nullptr : n;
}

ipv6_tx_options *ipv6_options_fixup(ipv6_tx_options *scratch, ipv6_tx_options *opt)
{
	if (!opt || !opt->dst0opt || opt->srcrt)
		return opt;
	if (opt != scratch)
		memcpy(scratch, opt, sizeof(*opt));
	scratch->opt_nflen = u16(scratch->opt_nflen - ipv6_opt_len(scratch->dst0opt));
	scratch->dst0opt = nullptr;
	return scratch;
}

in6_addr *ipv6_flow_first_hop(ipv6_flow_key *fl, const ipv6_tx_options *opt, in6_addr *orig)
{
	if (!opt || !opt->srcrt)
		return nullptr;
	const ipv6_routing_header *rh = opt->srcrt;
	u32 index;
	if (rh->type == RT_TYPE0 || rh->type == RT_TYPE1 || rh->type == RT_TYPE2)
		index = 0;
	else if (rh->type == RT_SRH && rh->segments_left)
		index = rh->segments_left; /* with none left the packet goes to the destination */
	else
		return nullptr;
	/* The address must lie inside the header. */
	if (8 + 16 * (index + 1) > ipv6_opt_len(reinterpret_cast<const ipv6_opt_header *>(rh)))
		return nullptr;
	*orig = fl->daddr;
	fl->daddr = *rt_addr(rh, index);
	return orig;
}

void ipv6_options_release(sock *sk, ipv6_tx_options *opt)
{
	if (!opt || !refcount_dec_and_test(&opt->refcnt))
		return;
	if (sk)
		atomic_sub(int(opt->tot_len), &sk->omem_alloc);
	call_rcu(&opt->rcu, options_free_rcu);
}

} // extern "C"
