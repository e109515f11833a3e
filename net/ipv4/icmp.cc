/*
 * ICMP: the receive handler and its table of message types (echo and
 * timestamp answered, errors handed to raw sockets and to the quoted
 * protocol, echo replies to the echo sockets), `__icmp_send` with the
 * rules on when an error may be sent and how much it quotes, the
 * namespace-wide token bucket and the per-destination limit, and the one
 * control socket every namespace sends through, the incoming-interface
 * extension of errors, and the answers to extended echo (interface
 * probes).
 */
#include <norva/addrconf.h>
#include <norva/err.h>
#include <norva/fib.h>
#include <norva/errno.h>
#include <norva/inetdevice.h>
#include <norva/interrupt.h>
#include <norva/kernel.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/net_namespace.h>
#include <norva/net_utils.h>
#include <norva/netdevice.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/random.h>

#include <asm/checksum.h>

#include "ipv4_internal.h"

namespace
{

constinit sock *icmp_ctl_sock;
constinit spinlock icmp_ctl_lock;

struct icmp_type_entry {
	int (*handler)(skbuff *skb);
	bool error;
};

/* The errno of each unreachable code and whether it is fatal to a connection. */
constexpr struct {
	int err;
	bool fatal;
} icmp_unreach_table[NR_ICMP_UNREACH + 1] = {
    {ENETUNREACH, false},  {EHOSTUNREACH, false}, {ENOPROTOOPT, true},  {ECONNREFUSED, true},
    {EMSGSIZE, false},     {EOPNOTSUPP, false},   {ENETUNREACH, true},  {EHOSTDOWN, true},
    {ENONET, true},        {ENETUNREACH, true},   {EHOSTUNREACH, true}, {ENETUNREACH, false},
    {EHOSTUNREACH, false}, {EHOSTUNREACH, true},  {EHOSTUNREACH, true}, {EHOSTUNREACH, true},
};

u32 icmp_sum(const skbuff *skb, u32 offset, u32 len)
{
	return skb_checksum(skb, offset, len, 0);
}

} // namespace

/* The namespace's token bucket, refilled at "icmp_msgs_per_sec" up to "icmp_msgs_burst". */
extern "C" bool icmp_global_credit_allow(net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	if (__atomic_load_n(&s->icmp_global_credit, __ATOMIC_RELAXED) > 0)
		return true;
	u32 now = u32(jiffies);
	u32 old = __atomic_load_n(&s->icmp_global_stamp, __ATOMIC_RELAXED);
	u32 elapsed = now - old;
	if (elapsed < 20)
		return false;
	int rate = __atomic_load_n(&s->icmp_msgs_per_sec, __ATOMIC_RELAXED);
	u64 inc = u64(elapsed < 1000 ? elapsed : 1000) * u64(rate < 0 ? 0 : rate) / 1000;
	if (!inc)
		return false;
	if (__atomic_compare_exchange_n(&s->icmp_global_stamp, &old, now, false, __ATOMIC_RELAXED,
					__ATOMIC_RELAXED)) {
		int burst = __atomic_load_n(&s->icmp_msgs_burst, __ATOMIC_RELAXED);
		int c = __atomic_load_n(&s->icmp_global_credit, __ATOMIC_RELAXED);
		int n;
		do {
			n = int(min<u64>(u64(c < 0 ? 0 : c) + inc, u64(burst < 0 ? 0 : burst)));
		} while (!__atomic_compare_exchange_n(&s->icmp_global_credit, &c, n, false,
						      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	}
	return true;
}

extern "C" void icmp_global_credit_consume(net_namespace *net)
{
	u8 r;
	do {
		get_random_bytes(&r, 1);
	} while (r == 255);
	__atomic_fetch_sub(&ipv4_net(net)->icmp_global_credit, int((u32(r) * 3) >> 8),
			   __ATOMIC_RELAXED);
}

namespace
{

/* The type check: true when the message may go on (with *peer_check telling whether the
 * per-destination limit applies too). */
bool icmp_type_rate_check(net_namespace *net, u8 type, u8 code, bool *peer_check)
{
	*peer_check = false;
	if (type > NR_ICMP_TYPES || (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) ||
	    !((ipv4_net(net)->icmp_ratemask >> type) & 1))
		return true;
	if (icmp_global_credit_allow(net)) {
		*peer_check = true;
		return true;
	}
	icmp_count(net, ICMPSTAT_RATELIMITGLOBAL);
	return false;
}

bool icmp_peer_rate_check(net_namespace *net, rtable *rt, be32 daddr, bool peer_check)
{
	if (!peer_check)
		return true;
	int limit = ipv4_net(net)->icmp_ratelimit;
	if (!limit || (rt->d.dev->flags & IFF_LOOPBACK)) {
		icmp_global_credit_consume(net);
		return true;
	}
	fib_net_state *fs = fib_net(net);
	bool ok = true;
	if (fs->peers) {
		u32 key;
		memcpy(&key, &daddr, 4);
		inet_peer *p = inet_peer_get(fs->peers, &key, 2);
		if (p) {
			ok = inet_peer_rate_allow(p, limit);
			inet_peer_release(p);
		}
	}
	if (!ok) {
		icmp_count(net, ICMPSTAT_RATELIMITHOST);
		return false;
	}
	icmp_global_credit_consume(net);
	return true;
}

/*
 * What one ICMP message carries: its header, then data bytes of a packet
 * from an offset, then bytes of its own (an error's padding and extension).
 */
struct icmp_reply_params {
	u8 header[20];
	u32 header_len;
	skbuff *skb;
	int offset; /* from skb->data */
	u32 data_len;
	const u8 *extra;
	u32 extra_len;
};

/* getfrag of a message: the bytes after its header, the quote then the extension. */
int icmp_copy_payload(void *from, u8 *to, u32 offset, u32 len, u32 odd, skbuff *out)
{
	auto *p = static_cast<icmp_reply_params *>(from);
	/* The piece's sum goes into the buffer's, for the checksum once the header is in. */
	u8 *start = to;
	u32 total = len;
	if (offset < p->data_len) {
		u32 n = min(len, p->data_len - offset);
		/* The quoted bytes may start before the data (the offender's own header). */
		skbuff *skb = p->skb;
		u32 back = p->offset < 0 ? u32(-p->offset) : 0;
		if (back)
			(void)skb_push(skb, back);
		int err = skb_copy_bits(skb, (p->offset < 0 ? 0 : u32(p->offset)) + offset, to, n);
		if (back)
			(void)skb_pull(skb, back);
		if (err)
			return err;
		to += n;
		offset += n;
		len -= n;
	}
	if (len) {
		if (offset - p->data_len + len > p->extra_len)
			return -EFAULT;
		memcpy(to, p->extra + (offset - p->data_len), len);
	}
	out->csum = ip_sum_add_at(out->csum, __csum_partial(start, int(total), 0), odd);
	return 0;
}

/* Builds and sends one message through the control socket, the namespace switched to net. */
void icmp_queue_and_push(net_namespace *net, icmp_reply_params *params, ipv4_flow_key *fl,
			 rtable *rt, const ipv4_options_block *opt, u8 tos, be32 final_daddr)
{
	sock *sk = icmp_ctl_sock;
	net_namespace *saved = sk->net;
	sk->net = net;
	ipv4_send_params ipc;
	ip_send_params_init(&ipc, sk);
	ipc.tos = tos;
	/* With a source route the flow goes to the first hop; the route's last slot names this. */
	ipc.addr = final_daddr;
	ipc.opt = opt && opt->opt.optlen ? const_cast<ipv4_options_block *>(opt) : nullptr;
	u32 len = params->header_len + params->data_len + params->extra_len;
	skbuff *skb = ip_datagram_make(sk, fl, icmp_copy_payload, params, len, params->header_len,
				       &ipc, rt, SOCK_MSG_DONTWAIT);
	if (is_error_or_null(skb)) {
		icmp_count(net, ICMPSTAT_OUTERRORS);
	} else {
		u8 *icmp = skb_transport_header(skb);
		memcpy(icmp, params->header, params->header_len);
		memset(icmp + 2, 0, 2);
		u32 sum =
		    ip_datagram_data_sum(skb, __csum_partial(icmp, int(params->header_len), 0));
		be16 check = cpu_to_be16(u16(~csum_fold_partial(sum)));
		memcpy(icmp + 2, &check, 2);
		skb->ip_summed = SKB_CSUM_NONE;
		icmp_count_output(net, params->header[0]);
		(void)ip_datagram_send(net, skb);
	}
	sk->net = saved;
}

/* The reply to a request (echo, timestamp): to its source, from the address it was sent to. */
void icmp_send_reply(icmp_reply_params *params, skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	ipv4_header *h = ip_hdr(skb);
	ipv4_options_block opt;
	if (ip_options_reply(net, &opt, skb, &ipv4_cb(skb)->opt))
		return;
	bool peer_check;
	auto *icmp = reinterpret_cast<icmp_header *>(params->header);
	local_bh_disable();
	if (!icmp_type_rate_check(net, icmp->type, icmp->code, &peer_check)) {
		local_bh_enable();
		return;
	}
	spin_lock(&icmp_ctl_lock);
	ipv4_flow_key fl = {};
	fl.daddr = opt.opt.optlen && opt.opt.srr ? opt.opt.faddr : h->saddr;
	fl.saddr = fib_reply_source(skb);
	fl.tos = h->tos & 0xfc;
	fl.proto = IPPROTO_ICMP;
	fl.mark = ipv4_net(net)->fwmark_reflect ? skb->mark : 0;
	rtable *rt = ip_route_output_flow(net, &fl);
	if (!is_error_ptr(rt)) {
		if (icmp_peer_rate_check(net, rt, fl.daddr, peer_check))
			icmp_queue_and_push(net, params, &fl, rt, &opt, h->tos, h->saddr);
		else
			dst_release(&rt->d);
	}
	spin_unlock(&icmp_ctl_lock);
	local_bh_enable();
}

int icmp_discard_message(skbuff *)
{
	return 0;
}

/* An error's quote when it carries an extension, and the extension's largest size. */
constexpr u32 ICMP_EXT_QUOTE = 128, ICMP_EXT_MAX = 44;

/*
 * The extension of an error (version 2) with the incoming-interface
 * object: its index, and while the device exists its first primary
 * global address, its name and its MTU. Returns the bytes written.
 */
u32 icmp_extension_build(net_namespace *net, int ifindex, u8 *out)
{
	u8 *obj = out + 4;
	u32 len = 8; /* the object header and the index */
	u8 ctype = 0x08;
	be32 index = cpu_to_be32(u32(ifindex));
	memcpy(obj + 4, &index, 4);
	rcu_read_lock();
	if (net_device *dev = netdev_lookup_index_rcu(net, ifindex)) {
		const ipv4_dev_state *st = devinet_state_of(dev);
		for (const ipv4_ifaddr *a = st ? st->addrs : nullptr; a; a = a->next) {
			u32 v = be32_to_cpu(a->local);
			if ((a->flags & IFA_F_SECONDARY) || a->scope != RT_SCOPE_UNIVERSE || !v ||
			    (v & 0xf0000000u) == 0xe0000000u)
				continue;
			u8 *at = obj + len;
			at[0] = 0;
			at[1] = 1; /* IPv4 */
			at[2] = at[3] = 0;
			memcpy(at + 4, &a->local, 4);
			len += 8;
			ctype |= 0x04;
			break;
		}
		u8 *name = obj + len;
		memset(name, 0, 20);
		name[0] = 20;
		memcpy(name + 1, dev->name, strnlen(dev->name, 16));
		len += 20;
		be32 mtu = cpu_to_be32(dev->mtu);
		memcpy(obj + len, &mtu, 4);
		len += 4;
		ctype |= 0x02 | 0x01;
	}
	rcu_read_unlock();
	be16 olen = cpu_to_be16(u16(len));
	memcpy(obj, &olen, 2);
	obj[2] = 2; /* interface information */
	obj[3] = ctype;
	out[0] = 0x20;
	out[1] = out[2] = out[3] = 0;
	be16 sum = ip_compute_csum(out, 4 + len);
	memcpy(out + 2, &sum, 2);
	return 4 + len;
}

int icmp_handle_echo(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	if (ipv4_net(net)->icmp_echo_ignore_all)
		return 0;
	icmp_reply_params p = {};
	auto *req = reinterpret_cast<icmp_header *>(skb_transport_header(skb));
	memcpy(p.header, req, sizeof(icmp_header));
	auto *rep = reinterpret_cast<icmp_header *>(p.header);
	if (req->type == ICMP_EXT_ECHO) {
		if (!icmp_probe_reply_build(skb, rep))
			return 0;
	} else {
		rep->type = ICMP_ECHOREPLY;
	}
	rep->checksum = be16{};
	p.header_len = sizeof(icmp_header);
	p.skb = skb;
	p.offset = int(sizeof(icmp_header));
	p.data_len = skb->len - sizeof(icmp_header);
	icmp_send_reply(&p, skb);
	return 0;
}

int icmp_handle_timestamp(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	if (skb->len < sizeof(icmp_header) + 4) {
		icmp_count(net, ICMPSTAT_INERRORS);
		return DROP_PKT_TOO_SMALL;
	}
	icmp_reply_params p = {};
	auto *req = reinterpret_cast<icmp_header *>(skb_transport_header(skb));
	memcpy(p.header, req, sizeof(icmp_header));
	auto *rep = reinterpret_cast<icmp_header *>(p.header);
	rep->type = ICMP_TIMESTAMPREPLY;
	rep->code = 0;
	rep->checksum = be16{};
	(void)skb_copy_bits(skb, sizeof(icmp_header), p.header + 8, 4);
	be32 now = inet_ms_timestamp();
	memcpy(p.header + 12, &now, 4);
	memcpy(p.header + 16, &now, 4);
	p.header_len = 20;
	p.skb = skb;
	icmp_send_reply(&p, skb);
	return 0;
}

/* Hands an error to raw sockets and to the quoted protocol's error handler. */
void icmp_deliver_to_protocol(skbuff *skb, u32 info)
{
	net_namespace *net = dev_net(skb->dev);
	auto *q = reinterpret_cast<const ipv4_header *>(skb->data + sizeof(icmp_header));
	u32 qlen = ipv4_header_len(q);
	if (skb->len < sizeof(icmp_header) + qlen + 8) {
		icmp_count(net, ICMPSTAT_INERRORS);
		return;
	}
	if (q->protocol == IPPROTO_RAW) {
		icmp_count(net, ICMPSTAT_INERRORS);
		return;
	}
	raw_deliver_icmp_error(skb, q->protocol, info);
	const inet_upper_protocol *prot = inet_upper_protocol_of(q->protocol);
	if (prot && prot->err_handler)
		(void)prot->err_handler(skb, info);
}

int icmp_handle_error(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	if (skb->len < sizeof(icmp_header) + sizeof(ipv4_header)) {
		icmp_count(net, ICMPSTAT_INERRORS);
		return DROP_NOT_SPECIFIED;
	}
	auto *icmp = reinterpret_cast<icmp_header *>(skb->data);
	auto *q = reinterpret_cast<const ipv4_header *>(skb->data + sizeof(icmp_header));
	if (ipv4_header_len(q) < 20) {
		icmp_count(net, ICMPSTAT_INERRORS);
		return DROP_IP_INHDR;
	}
	u32 info = 0;
	switch (icmp->type) {
	case ICMP_DEST_UNREACH:
		if ((icmp->code & 15) == ICMP_FRAG_NEEDED) {
			int mode = ipv4_net(net)->ip_no_pmtu_disc;
			/* Mode 3 believes the MTU only for a protocol that checks what the error
			 * quotes against its own state. */
			if (mode == 3) {
				const inet_upper_protocol *p = inet_upper_protocol_of(q->protocol);
				mode = p && (p->flags & INET_PROTO_STRICT_ICMP) ? 0 : 2;
			}
			if (mode == 0) {
				info = be16_to_cpu(icmp->un.frag.mtu);
				/* The path to the quoted destination learns the MTU. */
				(void)skb_pull(skb, sizeof(icmp_header));
				ipv4_update_pmtu(skb, net, info, 0, q->protocol);
				(void)skb_push(skb, sizeof(icmp_header));
			} else if (mode == 2 || mode == 3) {
				return 0;
			}
		}
		if (icmp->code > NR_ICMP_UNREACH)
			return 0;
		break;
	case ICMP_PARAMETERPROB:
		info = u32(be32_to_cpu(icmp->un.gateway)) >> 24;
		break;
	case ICMP_TIME_EXCEEDED:
		if (icmp->code == 1)
			return 0;
		break;
	default:
		break;
	}
	/* An error about a datagram sent to a broadcast address did not come from its
	 * destination (nobody answers for a broadcast): a forgery or a broken host. */
	if (!ipv4_net(net)->icmp_ignore_bogus_error_responses &&
	    fib_addr_kind(net, q->daddr) == RTN_BROADCAST) {
		if (net_ratelimit())
			_printk(
			    KERN_WARNING "icmp: %pI4 sent an invalid ICMP type %u, code %u error "
					 "to a broadcast: %pI4 on %s\n",
			    &ip_hdr(skb)->saddr, icmp->type, icmp->code, &q->daddr, skb->dev->name);
		return 0;
	}
	icmp_deliver_to_protocol(skb, info);
	return 0;
}

int icmp_handle_redirect(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	if (skb->len < sizeof(icmp_header) + sizeof(ipv4_header)) {
		icmp_count(net, ICMPSTAT_INERRORS);
		return DROP_PKT_TOO_SMALL;
	}
	auto *icmp = reinterpret_cast<icmp_header *>(skb->data);
	ipv4_redirect_learn(skb);
	icmp_deliver_to_protocol(skb, u32(be32_to_cpu(icmp->un.gateway)));
	return 0;
}

constexpr icmp_type_entry icmp_type_table[NR_ICMP_TYPES + 1] = {
    {nullptr, false},
    {icmp_discard_message, true},
    {icmp_discard_message, true},
    {icmp_handle_error, true},
    {icmp_handle_error, true},
    {icmp_handle_redirect, true},
    {icmp_discard_message, true},
    {icmp_discard_message, true},
    {icmp_handle_echo, false},
    {icmp_discard_message, true},
    {icmp_discard_message, true},
    {icmp_handle_error, true},
    {icmp_handle_error, true},
    {icmp_handle_timestamp, false},
    {icmp_discard_message, false},
    {icmp_discard_message, false},
    {icmp_discard_message, false},
    {icmp_discard_message, false},
    {icmp_discard_message, false},
};

int icmp_error_handler(skbuff *skb, u32 info)
{
	auto *q = reinterpret_cast<const ipv4_header *>(skb->data + sizeof(icmp_header));
	u32 off = sizeof(icmp_header) + ipv4_header_len(q);
	u8 quoted_type;
	if (skb_copy_bits(skb, off, &quoted_type, 1))
		return 0;
	if (quoted_type != ICMP_ECHOREPLY)
		ping_deliver_error(skb, off, info);
	return 0;
}

} // namespace

const inet_upper_protocol icmp_protocol = {
    .handler = icmp_receive,
    .err_handler = icmp_error_handler,
    .flags = INET_PROTO_NO_POLICY,
    .reserved = 0,
};

extern "C" {

int icmp_unreach_errno(u8 code, bool *fatal)
{
	if (code > NR_ICMP_UNREACH) {
		*fatal = false;
		return EHOSTUNREACH;
	}
	*fatal = icmp_unreach_table[code].fatal;
	return icmp_unreach_table[code].err;
}

int icmp_error_errno(u8 type, u8 code, bool *fatal)
{
	*fatal = false;
	switch (type) {
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			*fatal = true;
			return EMSGSIZE;
		}
		return icmp_unreach_errno(code, fatal);
	case ICMP_PARAMETERPROB:
		*fatal = true;
		return EPROTO;
	default:
		return EHOSTUNREACH;
	}
}

int icmp_receive(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	icmp_count(net, ICMPSTAT_INMSGS);
	if (skb->ip_summed != SKB_CSUM_UNNECESSARY &&
	    csum_fold_partial(icmp_sum(skb, 0, skb->len)) != 0xffff) {
		icmp_count(net, ICMPSTAT_INCSUMERRORS);
		icmp_count(net, ICMPSTAT_INERRORS);
		sk_skb_reason_drop(nullptr, skb, DROP_SKB_CSUM);
		return 1;
	}
	if (!pskb_may_pull(skb, sizeof(icmp_header))) {
		icmp_count(net, ICMPSTAT_INERRORS);
		sk_skb_reason_drop(nullptr, skb, DROP_PKT_TOO_SMALL);
		return 1;
	}
	auto *icmp = reinterpret_cast<icmp_header *>(skb->data);
	atomic_inc(&ipv4_net(net)->icmpmsg_mib[icmp->type]);
	u32 reason = 0;
	if (icmp->type == ICMP_EXT_ECHO) {
		(void)icmp_handle_echo(skb);
		skb_free_now(skb);
		return 0;
	}
	u8 kind = fib_addr_kind(net, ip_hdr(skb)->daddr);
	if (kind == RTN_BROADCAST || kind == RTN_MULTICAST) {
		if (((icmp->type == ICMP_ECHO || icmp->type == ICMP_TIMESTAMP) &&
		     ipv4_net(net)->icmp_echo_ignore_broadcasts) ||
		    (icmp->type != ICMP_ECHO && icmp->type != ICMP_TIMESTAMP &&
		     icmp->type != ICMP_ADDRESS && icmp->type != ICMP_ADDRESSREPLY)) {
			icmp_count(net, ICMPSTAT_INERRORS);
			sk_skb_reason_drop(nullptr, skb, DROP_UNHANDLED_PROTO);
			return 1;
		}
	}
	if (icmp->type == ICMP_ECHOREPLY || icmp->type == ICMP_EXT_ECHOREPLY)
		return ping_deliver_reply(skb) ? 1 : 0;
	if (icmp->type > NR_ICMP_TYPES) {
		icmp_count(net, ICMPSTAT_INERRORS);
		sk_skb_reason_drop(nullptr, skb, DROP_UNHANDLED_PROTO);
		return 1;
	}
	reason = u32(icmp_type_table[icmp->type].handler(skb));
	if (reason) {
		sk_skb_reason_drop(nullptr, skb, reason);
		return 1;
	}
	skb_free_now(skb);
	return 0;
}

void __icmp_send(skbuff *skb, u8 type, u8 code, be32 info, const ipv4_options *)
{
	if (!skb->dev || !icmp_ctl_sock)
		return;
	net_namespace *net = dev_net(skb->dev);
	u8 *nh = skb_network_header(skb);
	if (nh < skb->head || nh + sizeof(ipv4_header) > skb_tail_pointer(skb))
		return;
	auto *h = reinterpret_cast<ipv4_header *>(nh);
	if (nh + ipv4_header_len(h) > skb_tail_pointer(skb))
		return;
	if (skb->pkt_type != SKB_PKT_HOST && skb->pkt_type != SKB_PKT_LOOPBACK &&
	    skb->pkt_type != SKB_PKT_OUTGOING)
		return;
	u8 kind = fib_addr_kind(net, h->daddr);
	if (kind == RTN_BROADCAST || kind == RTN_MULTICAST)
		return;
	if ((h->frag_off & cpu_to_be16(IPV4_OFFSET)) != be16{})
		return;
	bool is_error = type <= NR_ICMP_TYPES && icmp_type_table[type].error;
	if (is_error && h->protocol == IPPROTO_ICMP) {
		u8 *t = nh + ipv4_header_len(h);
		if (t + 1 > skb_tail_pointer(skb))
			return;
		if (*t > NR_ICMP_TYPES || icmp_type_table[*t].error)
			return;
	}
	local_bh_disable();
	bool peer_check = false;
	bool on_loopback = skb->dev->flags & IFF_LOOPBACK;
	if (!on_loopback && !icmp_type_rate_check(net, type, code, &peer_check)) {
		local_bh_enable();
		return;
	}
	spin_lock(&icmp_ctl_lock);
	ipv4_options_block opt;
	if (ip_options_reply(net, &opt, skb, &ipv4_cb(skb)->opt)) {
		spin_unlock(&icmp_ctl_lock);
		local_bh_enable();
		return;
	}
	ipv4_flow_key fl = {};
	fl.daddr = opt.opt.optlen && opt.opt.srr ? opt.opt.faddr : h->saddr;
	fl.saddr = fib_addr_kind(net, h->daddr) == RTN_LOCAL ? h->daddr : be32{};
	if (fl.saddr == be32{} && ipv4_net(net)->icmp_errors_use_inbound_ifaddr) {
		/* From the interface the offending packet came in on. */
		auto *in = reinterpret_cast<rtable *>(skb_dst(skb));
		if (in && in->is_input) {
			int ifindex = ipv4_cb(skb)->iif;
			if (!ifindex)
				ifindex = in->d.dev ? in->d.dev->ifindex : skb->dev->ifindex;
			rcu_read_lock();
			net_device *via = __dev_get_by_index(net, ifindex);
			if (via)
				fl.saddr = devinet_pick_source(via, h->saddr, RT_SCOPE_LINK);
			rcu_read_unlock();
		}
	}
	u8 tos = is_error ? u8((h->tos & 0x1e) | 0xc0) : h->tos;
	fl.tos = tos & 0xfc;
	fl.proto = IPPROTO_ICMP;
	rtable *rt = ip_route_output_flow(net, &fl);
	if (is_error_ptr(rt))
		goto out;
	if ((rt->flags & (RTCF_BROADCAST | RTCF_MULTICAST)) ||
	    !icmp_peer_rate_check(net, rt, fl.daddr, peer_check)) {
		dst_release(&rt->d);
		goto out;
	}
	{
		u32 room = dst_mtu(&rt->d);
		if (room > 576)
			room = 576;
		room -= 20 + opt.opt.optlen + sizeof(icmp_header);
		if (room <= 20) {
			dst_release(&rt->d);
			goto out;
		}
		icmp_reply_params p = {};
		auto *icmp = reinterpret_cast<icmp_header *>(p.header);
		icmp->type = type;
		icmp->code = code;
		icmp->un.gateway = info;
		p.header_len = sizeof(icmp_header);
		p.skb = skb;
		p.offset = int(nh - skb->data);
		u32 avail = u32(skb_tail_pointer(skb) - nh) + skb->data_len;
		p.data_len = avail < room ? avail : room;
		/* The quote cut or padded to 128 bytes, then the extension; its length in byte 5.
		 */
		u8 ext[ICMP_EXT_QUOTE + ICMP_EXT_MAX];
		if ((type == ICMP_DEST_UNREACH || type == ICMP_TIME_EXCEEDED ||
		     type == ICMP_PARAMETERPROB) &&
		    (ipv4_net(net)->icmp_errors_extension_mask & 1) &&
		    room >= ICMP_EXT_QUOTE + ICMP_EXT_MAX && ipv4_cb(skb)->iif) {
			p.data_len = min(avail, ICMP_EXT_QUOTE);
			u32 pad = ICMP_EXT_QUOTE - p.data_len;
			memset(ext, 0, pad);
			p.extra = ext;
			p.extra_len = pad + icmp_extension_build(net, ipv4_cb(skb)->iif, ext + pad);
			p.header[5] = ICMP_EXT_QUOTE / 4;
		}
		if (fl.saddr == be32{})
			fl.saddr = cpu_to_be32(0xc0000008u);
		icmp_queue_and_push(net, &p, &fl, rt, &opt, tos, h->saddr);
	}
out:
	spin_unlock(&icmp_ctl_lock);
	local_bh_enable();
}

/*
 * The answer to an extended echo: the request's object names an
 * interface by name, index or address; the reply says whether it exists
 * (code 2 when not, 1 for a malformed query) and, in the sequence field's
 * low byte, whether it is up (4) and has IPv4 (2) or IPv6 (1) addresses.
 */
bool icmp_probe_reply_build(skbuff *skb, icmp_header *reply)
{
	net_namespace *net = dev_net(skb->dev);
	u8 *seq = reinterpret_cast<u8 *>(&reply->un.echo.sequence);
	if (!ipv4_net(net)->icmp_echo_enable_probe || !(seq[1] & 1))
		return false;
	seq[1] = 0;
	/* ICMPv6 asks with its own request type (160) and answers with 161. */
	reply->type = reply->type == 160 ? 161 : ICMP_EXT_ECHOREPLY;
	reply->code = ICMP_EXT_CODE_MALFORMED;
	/* The extension header, then the object: length, class, c-type and up to 20 bytes. */
	u32 at = u32(skb_transport_header(skb) - skb->data) + sizeof(icmp_header) + 4;
	u8 obj[24];
	if (skb_copy_bits(skb, at, obj, 4))
		return true;
	u32 olen = u32(obj[0]) << 8 | obj[1];
	if (olen < 5 || olen > sizeof(obj) || skb_copy_bits(skb, at, obj, olen))
		return true;
	net_device *dev = nullptr;
	u32 body = olen - 4;
	switch (obj[3]) {
	case 1: { /* name */
		char name[16] = {};
		if (body > 15)
			return true;
		memcpy(name, obj + 4, body);
		dev = dev_get_by_name(net, name);
		break;
	}
	case 2: { /* index */
		if (body != 4)
			return true;
		dev = dev_get_by_index(
		    net, int(u32(obj[4]) << 24 | obj[5] << 16 | obj[6] << 8 | obj[7]));
		break;
	}
	case 3: { /* address: family, length, reserved, then the address */
		if (body < 4)
			return true;
		u32 family = u32(obj[4]) << 8 | obj[5], alen = obj[6];
		if ((family != 1 || alen != 4) && (family != 2 || alen != 16))
			return true;
		if (body != 4 + alen)
			return true;
		if (family == 1) {
			be32 a;
			memcpy(&a, obj + 8, 4);
			rcu_read_lock();
			ipv4_ifaddr *ifa = devinet_lookup_local(net, a);
			if (ifa) {
				dev = ifa->state->dev;
				dev_hold(dev);
			}
			rcu_read_unlock();
		}
		if (family == 2) {
			in6_addr a;
			memcpy(&a, obj + 8, 16);
			ipv6_ifaddr *ifa = ipv6_ifaddr_lookup(net, &a, nullptr, false);
			if (ifa) {
				dev = ifa->devstate->dev;
				dev_hold(dev);
				ipv6_ifaddr_put(ifa);
			}
		}
		break;
	}
	default:
		return true;
	}
	reply->code = ICMP_EXT_CODE_NO_IF;
	if (!dev)
		return true;
	reply->code = ICMP_EXT_CODE_OK;
	u8 status = 0;
	if (dev->flags & IFF_UP)
		status |= 4;
	rcu_read_lock();
	const ipv4_dev_state *st = devinet_state_of(dev);
	if (st && st->addrs)
		status |= 2;
	const ipv6_dev_state *st6 = ipv6_dev_state_of(dev);
	if (st6 && !list_empty(&st6->address_list))
		status |= 1;
	rcu_read_unlock();
	seq[1] = status;
	dev_put(dev);
	return true;
}

void icmp_parse_extension_offset(const skbuff *skb, sock_extended_error *ee, u32 thlen, u32 off)
{
	/* The quoted headers between the ICMP header and the data. */
	int in_front = int(skb->data - skb_transport_header(skb)) - int(thlen);
	if (off < ICMP_EXT_QUOTE || in_front < 0 || off < u32(in_front))
		return;
	off -= u32(in_front);
	u8 hdr[4];
	if (off + 4 > skb->len || skb_copy_bits(skb, int(off), hdr, 4)) {
		ee->ee_ext.flags |= SO_EE_EXT_FLAG_INVALID;
		return;
	}
	ee->ee_ext.len = u16(off);
	if (hdr[0] >> 4 != 2)
		return;
	u32 end = skb->len;
	bool bad = off + 8 > end; /* no object header to read */
	if (hdr[2] | hdr[3]) {
		u32 n = end - off;
		u8 *copy = static_cast<u8 *>(kmalloc(n, GFP_ATOMIC));
		bad = !copy || skb_copy_bits(skb, int(off), copy, n) ||
		      ip_compute_csum(copy, n) != be16{};
		kfree(copy);
	}
	/* Every object's header must be readable and its length inside the packet. */
	for (u32 at = off + 4; !bad && at < end;) {
		u8 obj[4];
		if (at + 4 > end || skb_copy_bits(skb, int(at), obj, 4)) {
			bad = true;
			break;
		}
		u32 olen = u32(obj[0]) << 8 | obj[1];
		if (olen < 4 || at + olen > end)
			bad = true;
		at += olen;
	}
	if (bad)
		ee->ee_ext.flags |= SO_EE_EXT_FLAG_INVALID;
}

u32 icmp_payload_offset(const skbuff *skb)
{
	return u32(skb_transport_header(skb) - skb->data);
}

void icmp_setup(void)
{
	spin_lock_init(&icmp_ctl_lock);
	sock *sk;
	if (inet_control_sock_create(&sk, SOCK_FAMILY_INET, SOCK_TYPE_RAW, IPPROTO_ICMP, &init_net))
		panic("Failed to create the ICMP control socket.\n");
	sk->sndbuf = 132992;
	inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
	inet_sk(sk)->uc_ttl = -1;
	icmp_ctl_sock = sk;
}

} // extern "C"
