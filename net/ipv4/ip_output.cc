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

int ip_output(net_namespace *net, sock *sk, skbuff *skb)
{
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	net_device *dev = rt->d.dev;
	skb->dev = dev;
	skb->protocol = cpu_to_be16(ETH_P_IP);
	u32 mtu = dst_mtu(&rt->d);
	if (skb->len > mtu)
		return ip_fragment_output(net, sk, skb, mtu);
	return ip_output_neighbour(net, sk, skb);
}

int ip_output_neighbour(net_namespace *net, sock *, skbuff *skb)
{
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	if (rt->type == RTN_MULTICAST) {
		ip_count(net, IPSTAT_OUTMCASTPKTS);
		ip_count(net, IPSTAT_OUTMCASTOCTETS, skb->len);
	} else if (rt->type == RTN_BROADCAST) {
		ip_count(net, IPSTAT_OUTBCASTPKTS);
		ip_count(net, IPSTAT_OUTBCASTOCTETS, skb->len);
	}
	ip_count(net, IPSTAT_OUTTRANSMITS);
	ip_count(net, IPSTAT_OUTOCTETS, skb->len);
	return ip_neighbour_output(net, skb, rt);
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

void ip_options_fragment(skbuff *skb)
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

int ip_fragment_do(net_namespace *net, sock *sk, skbuff *skb, ip_output_step output)
{
	int err = 0;
	ipv4_skb_cb *cb = ipv4_cb(skb);
	ipv4_header *h = ip_hdr(skb);
	u32 hlen = ipv4_header_len(h);
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	u32 mtu = dst_mtu(&rt->d);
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
	/* Every fragment is copied out of the packet (no queue of fragment-sized buffers
	 * is built on the way in). */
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
			ip_options_fragment(skb);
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

int ip_local_send(net_namespace *net, sock *sk, skbuff *skb)
{
	ipv4_header *h = ip_hdr(skb);
	h->tot_len = cpu_to_be16(u16(skb->len));
	ip_send_check(h);
	ip_count(net, IPSTAT_OUTREQUESTS);
	dst *d = skb_dst(skb);
	if (d->output && d->output != dst_discard_output)
		return d->output(net, sk, skb);
	return ip_output(net, sk, skb);
}

int ip_copy_from_message(void *from, u8 *to, u32 offset, u32 len, skbuff *)
{
	(void)offset;
	auto *m = static_cast<sock_message *>(from);
	return _copy_from_iter(to, len, &m->iter) == len ? 0 : -EFAULT;
}

skbuff *ip_datagram_make(sock *sk, ipv4_flow_key *fl, ip_getfrag getfrag, void *from, u32 len, u32,
			 const ipv4_send_params *ipc, rtable *rt, unsigned flags)
{
	inet_socket_record *inet = inet_sk(sk);
	net_device *dev = rt->d.dev;
	if (flags & SOCK_MSG_PROBE) {
		dst_release(&rt->d);
		return nullptr;
	}
	u32 mtu = inet->pmtudisc < IP_PMTUDISC_PROBE ? dst_mtu(&rt->d) : dev->mtu;
	if (mtu > 65535)
		mtu = 65535;
	if (mtu < 68) {
		dst_release(&rt->d);
		return error_ptr<skbuff>(-ENETUNREACH);
	}
	u32 optlen = ipc->opt ? ipc->opt->opt.optlen : 0;
	u32 fraghdr = 20 + optlen;
	/* A socket that ignores DF locally may send up to the largest datagram; the output path
	 * fragments it. */
	bool local_df = inet->pmtudisc < IP_PMTUDISC_DO || inet->pmtudisc == IP_PMTUDISC_OMIT;
	u32 maxnonfragsize = local_df ? 65535 : mtu;
	if (len + fraghdr > maxnonfragsize) {
		ip_queue_local_error(sk, EMSGSIZE, fl->daddr, sk->dport, mtu - optlen);
		ip_count(sock_net(sk), IPSTAT_OUTDISCARDS);
		dst_release(&rt->d);
		return error_ptr<skbuff>(-EMSGSIZE);
	}
	u32 hh = ip_link_reserve(dev);
	int err = 0;
	skbuff *skb = sock_alloc_send_pskb(sk, hh + fraghdr + len + 15, 0,
					   flags & SOCK_MSG_DONTWAIT, &err, 0);
	if (!skb) {
		ip_count(sock_net(sk), IPSTAT_OUTDISCARDS);
		dst_release(&rt->d);
		return error_ptr<skbuff>(err ? err : -ENOBUFS);
	}
	skb_reserve(skb, hh);
	u8 *p = static_cast<u8 *>(skb_put(skb, fraghdr + len));
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, int(fraghdr));
	skb->ip_summed = SKB_CSUM_NONE;
	skb->csum = 0;
	if (getfrag(from, p + fraghdr, 0, len, skb)) {
		skb_free_now(skb);
		ip_count(sock_net(sk), IPSTAT_OUTDISCARDS);
		dst_release(&rt->d);
		return error_ptr<skbuff>(-EFAULT);
	}
	auto *h = reinterpret_cast<ipv4_header *>(p);
	h->version_ihl = u8(0x45 + optlen / 4);
	h->tos = u8(ipc->tos >= 0 ? ipc->tos : inet->tos);
	bool df = inet->pmtudisc == IP_PMTUDISC_DO || inet->pmtudisc == IP_PMTUDISC_PROBE ||
		  (inet->pmtudisc == IP_PMTUDISC_WANT && len + fraghdr <= dst_mtu(&rt->d) &&
		   !(dst_metric_raw(&rt->d, RTAX_LOCK) & (1u << RTAX_MTU)) && !rt->mtu_locked);
	h->frag_off = df ? cpu_to_be16(IPV4_DF) : be16{};
	if (ipc->ttl > 0)
		h->ttl = u8(ipc->ttl);
	else if (rt->flags & RTCF_MULTICAST)
		h->ttl = inet->mc_ttl;
	else
		h->ttl = ip_choose_ttl(sk, &rt->d);
	h->protocol = u8(sk->protocol == IPPROTO_RAW ? fl->proto : sk->protocol);
	if (sk->type == SOCK_TYPE_RAW)
		h->protocol = u8(sk->num);
	h->saddr = fl->saddr;
	h->daddr = fl->daddr;
	ip_choose_identifier(sock_net(sk), h, sk, 1);
	/* The final destination (the flow's, or the source route's last hop) goes into the
	 * route's last slot. */
	if (optlen)
		ip_options_write(skb, ipc->opt, ipc->addr != be32{} ? ipc->addr : fl->daddr, rt);
	skb->priority = ipc->priority;
	skb->mark = ipc->mark;
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb_dst_set(skb, &rt->d);
	if (h->protocol == IPPROTO_ICMP && len >= 1)
		icmpmsg_count_out(sock_net(sk), p[fraghdr]);
	return skb;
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

int ip_copy_reply_data(void *from, u8 *to, u32 offset, u32 len, skbuff *skb)
{
	const u8 *src = static_cast<const u8 *>(from) + offset;
	memcpy(to, src, len);
	u32 sum = __csum_partial(to, int(len), 0);
	/* A piece starting at an odd byte of the packet adds its sum rotated by 8 bits. */
	if (offset & 1)
		sum = (sum << 8 | sum >> 24);
	u64 total = u64(skb->csum) + sum;
	skb->csum = u32(total) + u32(total >> 32);
	return 0;
}

constinit sock *ip_reply_ctl_sock;
constinit spinlock ip_reply_ctl_lock;

void ip_reply_setup(void)
{
	spin_lock_init(&ip_reply_ctl_lock);
	socket *s;
	if (sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_RAW, IPPROTO_TCP, &s))
		panic("IPv4: the reply control socket could not be created\n");
	sock *sk = s->sk;
	sk->allocation = GFP_ATOMIC;
	inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
	inet_sk(sk)->uc_ttl = -1;
	/* It only sends: out of the raw table, it never receives. */
	sk->prot->unhash(sk);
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

void ip_send_params_init(ipv4_send_params *ipc, const sock *sk)
{
	const inet_socket_record *inet = inet_sk(sk);
	*ipc = {};
	ipc->oif = sk->bound_dev_if;
	ipc->ttl = 0;
	ipc->tos = -1;
	ipc->priority = sk->priority;
	ipc->mark = sk->mark;
	ipc->tsflags = sk->tsflags;
	ipc->addr = inet->saddr;
}

void ip_send_params_release(ipv4_send_params *ipc)
{
	if (ipc->opt_owned)
		kfree(ipc->opt);
	ipc->opt = nullptr;
	ipc->opt_owned = false;
}

void ip_send_params_socket_options(sock *sk, ipv4_send_params *ipc, ipv4_options_block *copy)
{
	inet_socket_record *inet = inet_sk(sk);
	if (ipc->opt || !inet->opt)
		return;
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
			sock_send_cookie cookie;
			sock_send_cookie_init(sk, &cookie);
			cookie.mark = ipc->mark;
			cookie.priority = ipc->priority;
			TRY(sock_cmsg_parse_one(sk, c, &cookie));
			ipc->mark = cookie.mark;
			ipc->priority = cookie.priority;
			ipc->tsflags = cookie.tsflags;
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
