/*
 * ICMPv6: the error sender every IPv6 path calls (the rules that keep
 * errors from answering errors, multicast or unspecified sources, the
 * 1280-byte cap, the global credit shared with IPv4 and the per-peer
 * token bucket), the errno table, receiving with the checksum check,
 * answering echo requests, handing echo replies to echo sockets and
 * errors to the protocol they quote and to raw sockets, the settings
 * under net/ipv6/icmp and the control socket the kernel sends from.
 * Neighbour discovery and listener discovery messages are counted and
 * dropped until those protocols exist.
 */
#include <norva/addrconf.h>
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/ipv6_mcast.h>
#include <norva/kernel.h>
#include <norva/ndisc.h>
#include <norva/net_namespace.h>
#include <norva/net_sysctl.h>
#include <norva/netdevice.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/route.h>
#include <norva/seg6.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include <asm/checksum.h>

#include "ipv6_sock.h"

extern "C" {
/* Echo sockets: a reply to its socket, an error quoting a request to its socket. */
int ping6_deliver_reply(skbuff *skb);
void ping6_deliver_error(skbuff *skb, int offset, u8 type, u8 code, u32 info);
}

namespace
{

constinit sock *icmp6_ctl_sock;
constinit socket *icmp6_ctl_socket; /* the same, as released at a stop */
constexpr u32 ICMP6_QUOTE_MAX = 1280 - 40 - 8;

/* The message counters of icmp_mib. */
constexpr unsigned ICMP6_INMSGS = 0, ICMP6_INERRORS = 1, ICMP6_OUTMSGS = 2, ICMP6_OUTERRORS = 3,
		   ICMP6_INCSUMERRORS = 4, ICMP6_RATELIMITHOST = 5;

/* A message counter of the namespace and, when it has IPv6 state, of the device (whose
 * counters are 1-based). */
void icmp6_count(net_namespace *net, const net_device *dev, unsigned c)
{
	ipv6_net_state *s = ipv6_net(net);
	ipv6_dev_state *idev = dev ? ipv6_dev_state_of(dev) : nullptr;
	seqcount_write_begin(&s->seq);
	s->icmp_mib[c]++;
	if (idev)
		idev->icmp6_stats[c + 1]++;
	seqcount_write_end(&s->seq);
}

bool ratemask_has(const ipv6_net_state *s, u8 type)
{
	constexpr unsigned BITS = 8 * sizeof(unsigned long);
	return (s->icmp_ratemask[type / BITS] >> (type % BITS)) & 1;
}

u32 csum_add32(u32 a, u32 b)
{
	u32 r = a + b;
	return r + (r < a);
}

/* The arrival device: the packet's, or for loopback and layer-3 masters its route's. */
net_device *arrival_device(const skbuff *skb)
{
	net_device *dev = skb->dev;
	if (dev && (dev->ifindex == 1 || (dev->priv_flags & NETDEV_PRIV_L3MDEV_MASTER)) &&
	    skb_dst(skb) && skb_dst(skb)->dev)
		return skb_dst(skb)->dev;
	return dev;
}

/* The byte of the offending packet at off (from its network header), or -1. */
int quoted_byte(const skbuff *skb, u32 off)
{
	u8 b;
	u32 base = u32(skb_network_header(skb) - skb->data);
	if (skb_copy_bits(skb, base + off, &b, 1))
		return -1;
	return b;
}

/* Whether the packet is itself an ICMPv6 error (never answered). */
bool is_icmp_error(const skbuff *skb)
{
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;
	be16 frag = {};
	int base = int(skb_network_header(skb) - skb->data);
	int off = ipv6_skip_ext_headers(skb, base + int(sizeof(ipv6_header)), &nexthdr, &frag);
	if (off < 0)
		return false;
	if (nexthdr != NEXTHDR_ICMP)
		return false;
	u8 type;
	if (skb_copy_bits(skb, u32(off), &type, 1))
		return (be16_to_cpu(frag) & IPV6_FRAG_OFFSET) == 0;
	return type < 128;
}

/* What one send quotes: the offending packet from its network header. */
struct icmp6_quote {
	const skbuff *skb;
	u32 offset; /* of the quote in skb */
};

int copy_quote(void *from, u8 *to, u32 offset, u32 len, skbuff *)
{
	auto *q = static_cast<icmp6_quote *>(from);
	return skb_copy_bits(q->skb, q->offset + offset, to, len) ? -EFAULT : 0;
}

/*
 * The quote with the extension structure after it: the offending packet cut or padded to
 * 128 bytes, the version-2 header and, when asked, the object naming the arrival interface
 * (index, first global address, name, MTU). The length written, or 0 when only the header
 * would be appended.
 */
u32 build_extension(const skbuff *skb, u8 mask, int iif, net_namespace *net, u8 *out)
{
	constexpr u32 QUOTE = 128;
	memset(out, 0, QUOTE);
	u32 base = u32(skb_network_header(skb) - skb->data);
	u32 have = skb->len > base ? skb->len - base : 0;
	if (skb_copy_bits(skb, base, out, have < QUOTE ? have : QUOTE))
		return 0;
	u8 *ext = out + QUOTE;
	memset(ext, 0, 4);
	ext[0] = 0x20; /* version 2 */
	u32 len = 4;
	if ((mask & 1) && iif) {
		u8 *obj = ext + len;
		u32 olen = 8;
		u8 ctype = 0x08;
		be32 index = cpu_to_be32(u32(iif));
		memcpy(obj + 4, &index, 4);
		net_device *dev = __dev_get_by_index(net, iif);
		if (dev) {
			ipv6_dev_state *idev = ipv6_dev_state_of(dev);
			if (idev) {
				spin_lock_bh(&idev->lock);
				for (list_head *p = idev->address_list.next;
				     p != &idev->address_list; p = p->next) {
					auto *ifa = list_entry(p, ipv6_ifaddr, dev_link);
					if (ifa->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED))
						continue;
					if (__ipv6_addr_type(&ifa->addr) !=
					    (IPV6_ADDR_UNICAST | (IPV6_ADDR_SCOPE_GLOBAL << 16)))
						continue;
					obj[olen + 1] = 2; /* address family: IPv6 */
					memcpy(obj + olen + 4, &ifa->addr, 16);
					olen += 20;
					ctype |= 0x04;
					break;
				}
				spin_unlock_bh(&idev->lock);
			}
			obj[olen] = 20;
			(void)sized_strscpy(reinterpret_cast<char *>(obj + olen + 1), dev->name,
					    16);
			olen += 20;
			be32 mtu = cpu_to_be32(dev->mtu);
			memcpy(obj + olen, &mtu, 4);
			olen += 4;
			ctype |= 0x02 | 0x01;
		}
		obj[0] = u8(olen >> 8);
		obj[1] = u8(olen);
		obj[2] = 2; /* interface information */
		obj[3] = ctype;
		len += olen;
	}
	if (len == 4)
		return 0;
	u16 c = u16(~csum_fold_partial(__csum_partial(ext, int(len), 0)));
	ext[2] = u8(c >> 8);
	ext[3] = u8(c);
	return QUOTE + len;
}

/* A flat quote (the extended form). */
struct flat_quote {
	const u8 *data;
};

int copy_flat(void *from, u8 *to, u32 offset, u32 len, skbuff *)
{
	memcpy(to, static_cast<flat_quote *>(from)->data + offset, len);
	return 0;
}

/* The control socket for net, bottom halves off. */
sock *ctl_sock_get(net_namespace *net)
{
	local_bh_disable();
	sock *sk = icmp6_ctl_sock;
	if (sk)
		sk->net = net;
	else
		local_bh_enable();
	return sk;
}

void ctl_sock_put(sock *sk)
{
	sk->net = &init_net;
	local_bh_enable();
}

/* The output interface a flow to daddr needs when the destination is scoped. */
int scoped_oif(const in6_addr *daddr, net_device *dev)
{
	u32 t = __ipv6_addr_type(daddr);
	if ((t & IPV6_ADDR_LINKLOCAL) ||
	    ((t & IPV6_ADDR_MULTICAST) && ipv6_addr_mc_scope(daddr) <= 2))
		return dev ? dev->ifindex : 0;
	return 0;
}

/* The corked send of one ICMPv6 message from the control socket: header, then len bytes. */
int ctl_send(sock *sk, ipv6_flow_key *fl, dst *rt, const icmp6_header *hdr, ipv6_getfrag getfrag,
	     void *from, u32 len, int hlimit, int tclass, u32 mark)
{
	ipv6_send_params ipc;
	ipv6_send_params_init(&ipc, sk);
	ipc.hlimit = hlimit;
	ipc.tclass = tclass;
	ipc.mark = mark;
	ipc.dontfrag = 0;
	int err = ipv6_append(sk, getfrag, from, len + sizeof(icmp6_header), sizeof(icmp6_header),
			      &ipc, fl, rt, SOCK_MSG_DONTWAIT);
	if (err) {
		icmp6_count(sock_net(sk), rt ? rt->dev : nullptr, ICMP6_OUTERRORS);
		ipv6_flush_corked(sk);
		return err;
	}
	return icmp6_finish_pending(sk, fl, hdr, len + sizeof(icmp6_header));
}

int hop_limit_for(const sock *sk, const in6_addr *daddr, const dst *d)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	if (ipv6_addr_is_multicast(daddr))
		return np->mcast_hops;
	return np->hop_limit >= 0 ? np->hop_limit : ipv6_route_hop_limit(d);
}

} // namespace

extern "C" {

bool icmp6_error_to_errno(u8 type, u8 code, int *err)
{
	*err = EPROTO;
	switch (type) {
	case ICMPV6_DEST_UNREACH:
		switch (code) {
		case 0:
			*err = ENETUNREACH;
			return false;
		case 2:
		case 3:
			*err = EHOSTUNREACH;
			return false;
		case 1:
		case 5:
		case 6:
			*err = EACCES;
			return true;
		case 4:
			*err = ECONNREFUSED;
			return true;
		default:
			return true;
		}
	case ICMPV6_PKT_TOOBIG:
		*err = EMSGSIZE;
		return false;
	case ICMPV6_TIME_EXCEED:
		*err = EHOSTUNREACH;
		return false;
	case ICMPV6_PARAMPROB:
		return true;
	default:
		return false;
	}
}

void icmp6_count_out(net_namespace *net, ipv6_dev_state *idev, u8 type)
{
	ipv6_net_state *s = ipv6_net(net);
	seqcount_write_begin(&s->seq);
	s->icmp_out_type[type]++;
	s->icmp_mib[ICMP6_OUTMSGS]++;
	if (idev) {
		idev->icmp6_type_stats[256 + type]++;
		idev->icmp6_stats[ICMP6_OUTMSGS + 1]++;
	}
	seqcount_write_end(&s->seq);
}

void icmp6_count_in_error(net_namespace *net, ipv6_dev_state *idev)
{
	icmp6_count(net, idev ? idev->dev : nullptr, ICMP6_INERRORS);
}

void icmp6_flow_setup(sock *, ipv6_flow_key *fl, u8 type, const in6_addr *saddr,
		      const in6_addr *daddr, int oif)
{
	*fl = {};
	fl->saddr = *saddr;
	fl->daddr = *daddr;
	fl->proto = NEXTHDR_ICMP;
	fl->sport = cpu_to_be16(u16(type) << 8);
	fl->oif = oif;
}

int icmp6_finish_pending(sock *sk, ipv6_flow_key *fl, const icmp6_header *hdr, u32 len)
{
	skbuff *first = skb_peek(&sk->write_queue);
	if (!first)
		return 0;
	icmp6_header h = *hdr;
	h.checksum = be16{};
	memcpy(skb_transport_header(first), &h, sizeof(h));
	u32 sum = 0;
	for (skbuff *b = first; b; b = skb_peek_next(b, &sk->write_queue)) {
		u32 off = u32(skb_transport_header(b) - b->data);
		sum = csum_add32(sum, skb_checksum(b, off, b->len - off, 0));
	}
	u16 c = csum_ipv6_magic(&fl->saddr, &fl->daddr, len, NEXTHDR_ICMP, sum);
	h.checksum = cpu_to_be16(c ? c : 0xffff);
	memcpy(skb_transport_header(first) + 2, &h.checksum, 2);
	return ipv6_push_corked(sk);
}

bool icmp6_global_rate_ok(net_namespace *net, u8 type, bool *apply)
{
	*apply = false;
	if (!ratemask_has(ipv6_net(net), type))
		return true;
	if (icmp_global_credit_allow(net)) {
		*apply = true;
		return true;
	}
	/* The global refusal is counted with IPv4's ("OutRateLimitGlobal"). */
	icmp_count(net, ICMPSTAT_RATELIMITGLOBAL);
	return false;
}

bool icmp6_peer_rate_ok(net_namespace *net, sock *sk, ipv6_flow_key *fl, bool apply)
{
	if (!apply)
		return true;
	ipv6_route *rt = ip6_route_output(net, sk, fl);
	bool ok = true;
	if (rt->d.error) {
		ipv6_count(net, nullptr, IP6STAT_OUTNOROUTES);
		ok = false;
	} else if (!(rt->d.dev->flags & IFF_LOOPBACK) && ipv6_net(net)->icmp_ratelimit) {
		inet_peer_base *base = rt6_net(net)->peers;
		if (base) {
			u32 key[4];
			memcpy(key, &fl->daddr, 16);
			inet_peer *p = inet_peer_get(base, key, SOCK_FAMILY_INET6);
			if (p) {
				ok = inet_peer_rate_allow(p, ipv6_net(net)->icmp_ratelimit);
				inet_peer_release(p);
			}
		}
		if (!ok)
			icmp6_count(net, rt->d.dev, ICMP6_RATELIMITHOST);
	}
	rt6_release(rt);
	if (ok)
		icmp_global_credit_consume(net);
	return ok;
}

constinit icmp6_error_note icmp6_errors_noted = {};

} // extern "C"

namespace
{

/* The sender proper: skb->data is at the offending header. */
void send_error(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *force_saddr,
		const ipv6_skb_cb *parm)
{
	icmp6_error_note *note = &icmp6_errors_noted;
	note->count++;
	note->type = type;
	note->code = code;
	note->info = info;
	u8 *nh = skb_network_header(skb);
	if (nh < skb->head || nh + sizeof(ipv6_header) > skb_tail_pointer(skb) || !skb->dev)
		return;
	ipv6_header *h = ipv6_hdr(skb);
	note->daddr = h->saddr;
	net_namespace *net = dev_net(skb->dev);
	ipv6_net_state *s = ipv6_net(net);
	u32 mark = s->fwmark_reflect ? skb->mark : 0;
	net_device *arrival = arrival_device(skb);
	/* The error's source: the offending destination when it is this host's. */
	const in6_addr *saddr = nullptr;
	u32 dtype = __ipv6_addr_type(&h->daddr);
	if (!(dtype & IPV6_ADDR_MULTICAST) &&
	    ipv6_chk_addr(net, &h->daddr,
			  (dtype & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)) ? skb->dev : nullptr,
			  0))
		saddr = &h->daddr;
	if ((dtype & IPV6_ADDR_MULTICAST) || skb->pkt_type != SKB_PKT_HOST) {
		bool ok = type == ICMPV6_PKT_TOOBIG;
		if (type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION) {
			int opt = quoted_byte(skb, info);
			ok = opt < 0 || (opt & 0xc0) == 0x80;
		}
		if (!ok)
			return;
		saddr = nullptr;
	}
	u32 stype = __ipv6_addr_type(&h->saddr);
	if (stype == IPV6_ADDR_ANY || (stype & IPV6_ADDR_MULTICAST))
		return;
	int oif = scoped_oif(&h->saddr, arrival);
	if (is_icmp_error(skb))
		return;
	bool apply = false;
	if (!(skb->dev->flags & IFF_LOOPBACK) && !icmp6_global_rate_ok(net, type, &apply))
		return;
	sock *sk = ctl_sock_get(net);
	if (!sk)
		return;
	ipv6_flow_key fl = {};
	fl.proto = NEXTHDR_ICMP;
	fl.daddr = h->saddr;
	if (force_saddr)
		fl.saddr = *force_saddr;
	else if (saddr)
		fl.saddr = *saddr;
	fl.mark = mark;
	fl.oif = oif;
	fl.sport = cpu_to_be16(u16(u16(type) << 8 | code));
	if (ipv6_addr_any(&fl.saddr)) {
		net_device *in = parm ? __dev_get_by_index(net, parm->iif) : nullptr;
		ipv6_route *probe = ip6_route_output(net, sk, &fl);
		bool pref = !probe->d.error && probe->from && probe->from->prefsrc.plen;
		if (pref)
			fl.saddr = probe->from->prefsrc.addr;
		rt6_release(probe);
		if (!pref)
			(void)ipv6_dev_get_saddr(net, in, &fl.daddr, ipv6_sk(sk)->srcprefs,
						 &fl.saddr);
	}
	dst *d = nullptr;
	if (!icmp6_peer_rate_ok(net, sk, &fl, apply))
		goto out;
	if (!fl.oif)
		fl.oif = ipv6_addr_is_multicast(&fl.daddr) ? ipv6_sk(sk)->mcast_oif
							   : ipv6_sk(sk)->ucast_oif;
	d = ipv6_route_flow(net, sk, &fl, nullptr);
	if (is_error_ptr(d))
		goto out;
	{
		auto *rt = reinterpret_cast<ipv6_route *>(d);
		if (!s->icmp_error_anycast_as_unicast &&
		    ((rt->flags & RTF_ANYCAST) ||
		     (rt->dst_key.plen < 127 && !(rt->flags & (RTF_GATEWAY | RTF_NONEXTHOP)) &&
		      ipv6_addr_equal(&rt->dst_key.addr, &fl.daddr)))) {
			dst_release(d);
			goto out;
		}
		icmp6_header hdr = {};
		hdr.type = type;
		hdr.code = code;
		hdr.data32 = cpu_to_be32(info);
		int hlimit = hop_limit_for(sk, &fl.daddr, d);
		u8 ext[128 + 4 + 56];
		u32 elen = 0;
		if ((type == ICMPV6_DEST_UNREACH || type == ICMPV6_TIME_EXCEED) && !(info >> 24) &&
		    s->icmp_errors_extension_mask)
			elen = build_extension(skb, s->icmp_errors_extension_mask,
					       parm ? parm->iif : 0, net, ext);
		if (elen) {
			/* The quoted datagram's length in 64-bit words: 128 bytes. */
			hdr.data8[0] = 16;
			flat_quote fq = {ext};
			(void)ctl_send(sk, &fl, d, &hdr, copy_flat, &fq, elen, hlimit,
				       ipv6_sk(sk)->tclass, mark);
		} else {
			icmp6_quote q = {skb, u32(nh - skb->data)};
			u32 len = skb->len - q.offset;
			if (len > ICMP6_QUOTE_MAX)
				len = ICMP6_QUOTE_MAX;
			(void)ctl_send(sk, &fl, d, &hdr, copy_quote, &q, len, hlimit,
				       ipv6_sk(sk)->tclass, mark);
		}
		dst_release(d);
	}
out:
	ctl_sock_put(sk);
}

} // namespace

extern "C" {

void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *force_saddr,
		const ipv6_skb_cb *parm)
{
	/* Receive paths call this with the data past the offending header: the quote starts at
	 * the network header, so the data is pushed back to it for the send. */
	u8 *nh = skb_network_header(skb);
	u32 pushed = nh >= skb->head && nh < skb->data ? u32(skb->data - nh) : 0;
	if (pushed)
		(void)skb_push(skb, pushed);
	send_error(skb, type, code, info, force_saddr, parm);
	if (pushed)
		(void)skb_pull(skb, pushed);
}

void icmp6_send_param_problem(skbuff *skb, u8 code, u32 pointer, u32 reason)
{
	icmp6_send(skb, ICMPV6_PARAMPROB, code, pointer, nullptr, ipv6_cb(skb));
	sk_skb_reason_drop(nullptr, skb, reason);
}

/*
 * An ICMPv4 error about an IPv6-in-IPv4 packet (the IPv6 packet at nhs past the IPv4
 * header) answered to the IPv6 sender, from the IPv4-mapped form of the outer source.
 * An RFC 4884 quote length (data_len) keeps the extension at its offset.
 */
int ip6_err_gen_icmpv6_unreach(skbuff *skb, int nhs, int type, unsigned data_len)
{
	if (!pskb_may_pull(skb, u32(nhs) + sizeof(ipv6_header) + 8))
		return 1;
	if (data_len < 128 || (data_len & 7) || data_len > skb->len)
		data_len = 0;
	skbuff *copy = data_len ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
	if (!copy)
		return 1;
	in6_addr saddr = {};
	saddr.s6_addr[10] = saddr.s6_addr[11] = 0xff;
	memcpy(saddr.s6_addr + 12, &ip_hdr(skb)->saddr, 4);
	memset(ipv6_cb(copy), 0, sizeof(ipv6_skb_cb));
	skb_dst_drop(copy);
	(void)skb_pull(copy, u32(nhs));
	skb_reset_network_header(copy);
	net_namespace *net = dev_net(skb->dev);
	ipv6_route *rt = rt6_find_by_addr(net, &ipv6_hdr(copy)->saddr, nullptr, 0, copy, false);
	if (rt && rt->d.dev)
		copy->dev = rt->d.dev;
	u32 info = 0;
	if (data_len) {
		(void)skb_push(copy, u32(nhs));
		skb_reset_network_header(copy);
		memmove(copy->data, copy->data + nhs, data_len - u32(nhs));
		memset(copy->data + data_len - u32(nhs), 0, u32(nhs));
		info = (data_len / 8) << 24;
	}
	if (type == ICMP_TIME_EXCEEDED)
		icmp6_send(copy, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, info, &saddr,
			   ipv6_cb(copy));
	else
		icmp6_send(copy, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, info, &saddr,
			   ipv6_cb(copy));
	if (rt)
		rt6_release(rt);
	skb_free_now(copy);
	return 0;
}

} // extern "C"

namespace
{

/* An echo answer: the request's payload after its header. */
u32 answer_echo(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	ipv6_net_state *s = ipv6_net(net);
	ipv6_header *h = ipv6_hdr(skb);
	u32 mark = s->fwmark_reflect ? skb->mark : 0;
	const in6_addr *saddr = &h->daddr;
	if (ipv6_addr_is_multicast(&h->daddr) && s->icmp_echo_ignore_multicast)
		return DROP_NOT_SPECIFIED;
	auto *rt = reinterpret_cast<ipv6_route *>(skb_dst(skb));
	bool anycast = rt && (rt->flags & RTF_ANYCAST);
	if (anycast && s->icmp_echo_ignore_anycast)
		return DROP_NOT_SPECIFIED;
	if (!rt || !(rt->flags & RTF_LOCAL) || ipv6_addr_is_multicast(&h->daddr))
		if (!(anycast && s->anycast_src_echo_reply))
			saddr = nullptr;
	auto *req = reinterpret_cast<const icmp6_header *>(skb_transport_header(skb));
	icmp6_header hdr = *req;
	hdr.type = ICMPV6_ECHO_REPLY;
	/* A probe: the interface it names is answered in the reply header (type 161). */
	if (req->type == ICMPV6_EXT_ECHO_REQUEST) {
		hdr.type = ICMPV6_EXT_ECHO_REQUEST;
		static_assert(sizeof(icmp_header) == sizeof(icmp6_header));
		if (!icmp_probe_reply_build(skb, reinterpret_cast<icmp_header *>(&hdr)))
			return DROP_NOT_SPECIFIED;
	}
	ipv6_flow_key fl = {};
	fl.proto = NEXTHDR_ICMP;
	fl.daddr = h->saddr;
	if (saddr)
		fl.saddr = *saddr;
	if (s->flowlabel_reflect & 4)
		fl.flowlabel = h->vtc_flow & cpu_to_be32(0x000fffffu);
	net_device *arrival = arrival_device(skb);
	fl.oif =
	    ipv6_addr_loopback(&h->saddr) ? skb->dev->ifindex : (arrival ? arrival->ifindex : 0);
	fl.mark = mark;
	fl.sport = cpu_to_be16(u16(hdr.type) << 8);
	sock *sk = ctl_sock_get(net);
	if (!sk)
		return DROP_NOT_SPECIFIED;
	u32 reason = DROP_NOT_SPECIFIED;
	if (!fl.oif)
		fl.oif = ipv6_addr_is_multicast(&fl.daddr) ? ipv6_sk(sk)->mcast_oif
							   : ipv6_sk(sk)->ucast_oif;
	dst *d = ipv6_route_flow(net, sk, &fl, nullptr);
	if (!is_error_ptr(d)) {
		bool apply = false;
		bool ok = (skb->dev->flags & IFF_LOOPBACK) ||
			  icmp6_global_rate_ok(net, ICMPV6_ECHO_REPLY, &apply);
		if (ok && icmp6_peer_rate_ok(net, sk, &fl, apply)) {
			icmp6_quote q = {skb, u32(skb_transport_header(skb) - skb->data) +
						  u32(sizeof(icmp6_header))};
			u32 len = skb->len - q.offset;
			if (!ctl_send(sk, &fl, d, &hdr, copy_quote, &q, len,
				      hop_limit_for(sk, &fl.daddr, d), ipv6_traffic_class(h), mark))
				reason = DROP_CONSUMED;
		}
		dst_release(d);
	}
	ctl_sock_put(sk);
	return reason;
}

/* An error's delivery to the protocol it quotes and to raw sockets. */
u32 deliver_error(skbuff *skb, u8 type, u8 code, be32 info)
{
	net_namespace *net = dev_net(skb->dev);
	if (!pskb_may_pull(skb, sizeof(icmp6_header) + sizeof(ipv6_header)))
		goto refuse_small;
	/* Segment routing looks for its header in the quoted packet, from the quoted start. */
	(void)skb_pull(skb, sizeof(icmp6_header));
	seg6_icmp_srh_note(skb, ipv6_cb(skb));
	(void)skb_push(skb, sizeof(icmp6_header));
	{
		/* skb->data is the ICMPv6 header; the quoted header follows it. */
		auto *q = reinterpret_cast<ipv6_header *>(skb->data + sizeof(icmp6_header));
		u8 nexthdr = q->nexthdr;
		int inner = sizeof(ipv6_header);
		if (ipv6_ext_header_is(nexthdr)) {
			be16 frag;
			int off = ipv6_skip_ext_headers(skb, int(sizeof(icmp6_header)) + inner,
							&nexthdr, &frag);
			if (off < 0) {
				icmp6_count(net, arrival_device(skb), ICMP6_INERRORS);
				return DROP_NOT_SPECIFIED;
			}
			inner = off - int(sizeof(icmp6_header));
		}
		if (!pskb_may_pull(skb, sizeof(icmp6_header) + u32(inner) + 8))
			goto refuse_small;
		if (nexthdr == 255) {
			icmp6_count(net, arrival_device(skb), ICMP6_INERRORS);
			return DROP_NOT_SPECIFIED;
		}
		const inet6_upper_protocol *prot =
		    __atomic_load_n(&ipv6_upper_protocols[nexthdr], __ATOMIC_ACQUIRE);
		if (prot && prot->err_handler)
			(void)prot->err_handler(skb, ipv6_cb(skb), type, code, inner, info);
		raw6_error(skb, nexthdr, type, code, inner, be32_to_cpu(info));
		return DROP_CONSUMED;
	}
refuse_small:
	icmp6_count(net, arrival_device(skb), ICMP6_INERRORS);
	return DROP_PKT_TOO_SMALL;
}

/* Errors about messages this host sent. */
int own_error(skbuff *skb, ipv6_skb_cb *, u8 type, u8 code, int offset, be32 info)
{
	net_namespace *net = dev_net(skb->dev);
	if (type == ICMPV6_PKT_TOOBIG) {
		/* The path MTU update reads the quoted header at skb->data. */
		(void)skb_pull(skb, sizeof(icmp6_header));
		ipv6_pmtu_update(skb, net, info, skb->dev->ifindex, 0, 0);
		(void)skb_push(skb, sizeof(icmp6_header));
	} else if (type == NDISC_REDIRECT) {
		ipv6_redirect_apply(skb, net, skb->dev->ifindex, 0, 0);
		return 0;
	} else if (type >= 128) {
		return 0;
	}
	u8 quoted;
	if (!skb_copy_bits(skb, sizeof(icmp6_header) + u32(offset), &quoted, 1) &&
	    quoted == ICMPV6_ECHO_REQUEST)
		ping6_deliver_error(skb, int(sizeof(icmp6_header)) + offset, type, code,
				    be32_to_cpu(info));
	return 0;
}

int receive(skbuff *skb)
{
	net_device *dev = arrival_device(skb);
	net_namespace *net = dev_net(skb->dev);
	ipv6_net_state *s = ipv6_net(net);
	icmp6_count(net, dev, ICMP6_INMSGS);
	ipv6_header *h = ipv6_hdr(skb);
	u32 reason = DROP_NOT_SPECIFIED;
	if (skb->ip_summed != SKB_CSUM_UNNECESSARY) {
		u32 sum = skb_checksum(skb, 0, skb->len, 0);
		if (csum_ipv6_magic(&h->saddr, &h->daddr, skb->len, NEXTHDR_ICMP, sum)) {
			icmp6_count(net, dev, ICMP6_INCSUMERRORS);
			icmp6_count(net, dev, ICMP6_INERRORS);
			sk_skb_reason_drop(nullptr, skb, DROP_SKB_CSUM);
			return 0;
		}
	}
	if (!pskb_may_pull(skb, sizeof(icmp6_header))) {
		icmp6_count(net, dev, ICMP6_INERRORS);
		sk_skb_reason_drop(nullptr, skb, DROP_PKT_TOO_SMALL);
		return 0;
	}
	skb_reset_transport_header(skb);
	auto *hdr = reinterpret_cast<const icmp6_header *>(skb->data);
	u8 type = hdr->type;
	ipv6_dev_state *idev = dev ? ipv6_dev_state_of(dev) : nullptr;
	seqcount_write_begin(&s->seq);
	s->icmp_in_type[type]++;
	if (idev)
		idev->icmp6_type_stats[type]++;
	seqcount_write_end(&s->seq);
	switch (type) {
	case ICMPV6_ECHO_REQUEST:
		if (!s->icmp_echo_ignore_all)
			reason = answer_echo(skb);
		break;
	case ICMPV6_EXT_ECHO_REQUEST:
		if (!s->icmp_echo_ignore_all && ipv4_net(net)->icmp_echo_enable_probe)
			reason = answer_echo(skb);
		break;
	case ICMPV6_ECHO_REPLY:
	case ICMPV6_EXT_ECHO_REPLY:
		(void)ping6_deliver_reply(skb);
		return 0;
	case ICMPV6_PKT_TOOBIG:
		if (!pskb_may_pull(skb, sizeof(icmp6_header) + sizeof(ipv6_header))) {
			icmp6_count(net, dev, ICMP6_INERRORS);
			reason = DROP_PKT_TOO_SMALL;
			break;
		}
		reason = deliver_error(skb, type, hdr->code, hdr->data32);
		break;
	case 130:
		return mld_query_intake(skb);
	case 131:
		return mld_report_intake(skb);
	case NDISC_ROUTER_SOLICITATION:
	case NDISC_ROUTER_ADVERTISEMENT:
	case NDISC_NEIGHBOUR_SOLICITATION:
	case NDISC_NEIGHBOUR_ADVERTISEMENT:
	case NDISC_REDIRECT:
		reason = ndisc_receive(skb);
		break;
	default:
		if (type < 128)
			reason = deliver_error(skb, type, hdr->code, hdr->data32);
		break;
	}
	sk_skb_reason_drop(nullptr, skb, reason == DROP_CONSUMED ? DROP_CONSUMED : reason);
	return 0;
}

constexpr inet6_upper_protocol icmp6_protocol = {receive, own_error,
						 INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};

} // namespace

extern "C" {

int icmp6_receive(skbuff *skb)
{
	return receive(skb);
}

u32 icmp6_deliver_error(skbuff *skb, u8 type, u8 code, be32 info)
{
	return deliver_error(skb, type, code, info);
}

int icmp6_startup(void)
{
	socket *so;
	int err = sock_create_kern(&init_net, SOCK_FAMILY_INET6, SOCK_TYPE_RAW, NEXTHDR_ICMP, &so);
	if (err) {
		_printk(KERN_ERR "IPv6: Failed to initialize the ICMP6 control socket (err %d)\n",
			err);
		return err;
	}
	sock *sk = so->sk;
	sk->allocation = GFP_ATOMIC;
	sk->sndbuf = 132992;
	/* It only sends: out of the raw table, it never receives. */
	sk->prot->unhash(sk);
	if (ipv6_upper_protocol_add(&icmp6_protocol, NEXTHDR_ICMP)) {
		_printk(KERN_ERR "IPv6: Failed to register ICMP6 protocol\n");
		sock_release(so);
		return -EAGAIN;
	}
	icmp6_ctl_socket = so;
	icmp6_ctl_sock = sk;
	return 0;
}

void icmp6_stop(void)
{
	(void)ipv6_upper_protocol_remove(&icmp6_protocol, NEXTHDR_ICMP);
	icmp6_ctl_sock = nullptr;
	if (icmp6_ctl_socket)
		sock_release(icmp6_ctl_socket);
	icmp6_ctl_socket = nullptr;
}

} // extern "C"
