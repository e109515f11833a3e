/*
 * IPv6 output: the route of a flow with its source address, the fixed
 * header of connection senders, the finishing of built packets, the
 * output function of IPv6 routes (MTU decision, software segmentation of
 * segmented buffers too long for it, fragmentation with one random
 * identification per packet, multicast loop-back) and the last
 * step before the link: the next hop's neighbour entry (made on first
 * use) sends the packet, or holds it while Neighbour Discovery resolves
 * the link address.
 */
#include <norva/addrconf.h>
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/ndisc.h>
#include <norva/neighbour.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/random.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "ipv6_sock.h"

namespace
{

constexpr int ETH_P_IPV6_TYPE = 0x86DD;

// Gives the headroom for the link header: the device's needs rounded down to a multiple of 16,
// plus 16, so the result always exceeds the need. A need of 14 gives 0 + 16 = 16; a need of 16
// gives 32.
u32 link_reserve(const net_device *dev)
{
	return ((u32(dev->hard_header_len) + dev->needed_headroom) & ~15u) + 16;
}

// Null when there is no route, no device or no IPv6 state on it; ipv6_count then counts in the
// namespace alone.
ipv6_dev_state *route_idev(const dst *d)
{
	return d && d->dev ? ipv6_dev_state_of(d->dev) : nullptr;
}

/* How a packet is cut: its unfragmentable part, the byte that becomes 44, the room per fragment. */
struct frag_plan {
	// Bytes from the network header that are repeated at the front of each fragment.
	u32 hlen;
	// The value the replaced byte held; it moves into the fragment header so that the header chain
	// stays linked.
	u8 nexthdr;
	// Kept as an offset from the network header, not a pointer, because the byte is changed in
	// each fragment's own buffer.
	u32 prev_off;
	// Payload bytes per fragment, a multiple of 8 since the offset field counts in units of 8. An
	// MTU of 1500 with hlen 40 gives (1500 - 40 - 8) & ~7 = 1448.
	u32 room;
	be32 ident;
};

/* The slow path: each fragment copied into a buffer of its own and sent. */
int fragment_and_send(net_namespace *net, sock *sk, skbuff *skb, const frag_plan *p,
		      ipv6_output_step output, ipv6_dev_state *idev)
{
	dst *d = skb_dst(skb);
	u32 ll = link_reserve(d->dev);
	// skb_copy_bits counts from the start of the data, so each copy below adds the network
	// header's offset to its own.
	u32 start = u32(skb_network_offset(skb));
	u32 left = skb->len - start - p->hlen;
	u32 off = 0;
	// With a room of 1448, a payload of 3000 leaves as 1448, 1448 and 104 bytes at offsets 0, 1448
	// and 2896. An empty payload sends nothing and returns 0.
	while (left > 0) {
		u32 len = left > p->room ? p->room : left;
		// The 8 extra bytes hold the fragment header between the repeated headers and the payload.
		// On failure the caller still owns skb, and fragments already sent stay sent.
		skbuff *f = __alloc_skb(ll + p->hlen + 8 + len, GFP_ATOMIC);
		if (!f)
			return -ENOMEM;
		skb_reserve(f, ll);
		(void)skb_put(f, p->hlen + 8 + len);
		skb_reset_network_header(f);
		skb_set_transport_header(f, int(p->hlen));
		f->pkt_type = skb->pkt_type;
		f->priority = skb->priority;
		f->protocol = skb->protocol;
		// Each fragment drops its own route reference when it is freed, so each needs one taken
		// here.
		dst_hold(d);
		skb_dst_set(f, d);
		f->dev = skb->dev;
		f->mark = skb->mark;
		f->hash = skb->hash;
		f->sw_hash = skb->sw_hash;
		f->l4_hash = skb->l4_hash;
		if (skb->sk)
			skb_set_owner_w(f, skb->sk);
		// The output step reads the control block of the packet it is given, so each fragment
		// carries the flags and sizes of the whole packet.
		memcpy(ipv6_cb(f), ipv6_cb(skb), sizeof(ipv6_skb_cb));
		u8 *nh = skb_network_header(f);
		// The source may keep its data in several pieces, so both parts are copied by offset
		// rather than through a plain pointer.
		if (skb_copy_bits(skb, start, nh, p->hlen) ||
		    skb_copy_bits(skb, start + p->hlen + off, nh + p->hlen + 8, len)) {
			skb_free_now(f);
			return -EFAULT;
		}
		nh[p->prev_off] = NEXTHDR_FRAGMENT;
		// Must come before the offset field is written: left is then zero for the last fragment
		// alone, which leaves its "more" flag clear.
		left -= len;
		auto *fh = reinterpret_cast<ipv6_frag_header *>(nh + p->hlen);
		fh->nexthdr = p->nexthdr;
		fh->reserved = 0;
		// The offset is a multiple of 8, so its low three bits are free for the flag.
		fh->frag_off = cpu_to_be16(u16(off) | (left ? IPV6_FRAG_MORE : 0));
		fh->identification = p->ident;
		// The payload length leaves out the fixed header but counts the fragment header: 40 + 8 +
		// 1448 - 40 = 1456 for a full fragment in the example above.
		ipv6_hdr(f)->payload_len =
		    cpu_to_be16(u16(p->hlen + 8 + len - sizeof(ipv6_header)));
		f->tstamp = skb->tstamp;
		off += len;
		// The output step owns the fragment from here on, even when it fails, so an error stops
		// the loop without freeing f.
		int err = output(net, sk, f);
		if (err)
			return err;
		ipv6_count(net, idev, IP6STAT_FRAGCREATES);
	}
	return 0;
}

/* The network length of each packet a segmented buffer becomes: its headers up to the
 * transport header's end, and one segment of payload. */
u32 gso_network_seglen(const skbuff *skb)
{
	const skbuff_shared_info *si = skb_shinfo(skb);
	u32 len = u32(skb->transport_header - skb->network_header) + si->gso_size;
	const u8 *th = skb->head + skb->transport_header;
	// The upper four bits of byte 12 give the TCP header's length in 32-bit words: 0x80 means 8 *
	// 4 = 32 bytes. With a 40-byte IPv6 header and a gso_size of 1428, the result is 1500.
	if (si->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
		return len + u32(th[12] >> 4) * 4;
	if (si->gso_type & (SKB_GSO_UDP_L4 | SKB_GSO_UDP))
		return len + 8;
	// For other segmentation types no transport header length is added.
	return len;
}

/* A segmented buffer whose segments do not fit the MTU: cut in software (the device's
 * features without segmentation), each segment fragmented when still too long. */
int transmit_segments(net_namespace *net, sock *sk, skbuff *skb, u32 mtu)
{
	netdev_features features = netdev_skb_tx_features(skb) & ~NETIF_F_GSO_MASK;
	/* The cut uses the control block for its own state: each segment gets the IPv6 one
	 * back (whether it may be fragmented here, its largest fragment). */
	ipv6_skb_cb cb = *ipv6_cb(skb);
	skbuff *segs = __skb_gso_segment(skb, features, false);
	// A null result counts as a failure like an error pointer does; the original buffer is still
	// whole and is dropped here.
	if (is_error_or_null(segs)) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
		return -ENOMEM;
	}
	// The segments replace the original, which has no further use.
	skb_free_now(skb);
	int ret = 0;
	while (segs) {
		skbuff *s = segs;
		// The next segment is read and the link cut before s is handed on, because transmission
		// consumes s.
		segs = s->next;
		s->next = nullptr;
		*ipv6_cb(s) = cb;
		int err = s->len > mtu ? ipv6_fragment_packet(net, sk, s, ipv6_neigh_transmit)
				       : ipv6_neigh_transmit(net, sk, s);
		// The first error is kept for the caller, but the remaining segments are still sent.
		if (err && !ret)
			ret = err;
	}
	return ret;
}

} // namespace

extern "C" {

/* Switched on by "ipv6.disable" (the family's start-up reads the option). */
constinit bool ipv6_boot_disabled;

bool ipv6_disabled_at_boot(void)
{
	return ipv6_boot_disabled;
}

// Completes a flow: finds its route if *route is null and its source address if that is
// unspecified. On success *route holds a reference for the caller; on failure the reference is
// released, including one passed in, and *route is null.
int ipv6_route_flow_tail(net_namespace *net, const sock *sk, dst **route, ipv6_flow_key *fl)
{
	ipv6_route *rt;
	if (ipv6_addr_any(&fl->saddr)) {
		// The route comes before the source address, since the choice of source depends on the
		// outgoing device.
		rt = *route ? reinterpret_cast<ipv6_route *>(*route)
			    : ip6_route_output_flags(net, sk, fl, 0);
		// The preferences live in the IPv6 part of the socket, which a null socket or one of
		// another family does not have.
		unsigned prefs = sk && inet_sk(sk)->pinet6 ? ipv6_sk(sk)->srcprefs : 0;
		int err = 0;
		// A preferred source configured on the route wins, unless the flow is bound to an
		// interface.
		if (!rt->d.error && rt->from && rt->from->prefsrc.plen && !fl->oif) {
			fl->saddr = rt->from->prefsrc.addr;
		} else {
			// Stays null when the flow names no interface and the route is an error one; the
			// source is then chosen without a device.
			net_device *dev = nullptr;
			if (fl->oif)
				dev = __dev_get_by_index(net, fl->oif);
			else if (!rt->d.error)
				dev = rt->d.dev;
			err = ipv6_dev_get_saddr(net, dev, &fl->daddr, prefs, &fl->saddr);
		}
		if (err) {
			rt6_release(rt);
			*route = nullptr;
			return err;
		}
		// The first lookup ran without a source. Now that one is chosen, a route that depends on
		// the source may match, so an error route is looked up once more.
		if (rt->d.error) {
			rt6_release(rt);
			rt = ip6_route_output_flags(net, sk, fl, 0);
		}
		*route = &rt->d;
	} else if (!*route) {
		rt = ip6_route_output_flags(net, sk, fl, 0);
		*route = &rt->d;
	} else {
		rt = reinterpret_cast<ipv6_route *>(*route);
	}
	// Lookups report failure through the route's error field, so even a failed lookup gives a
	// route to release.
	int err = rt->d.error;
	if (err) {
		if (err == -ENETUNREACH)
			ipv6_count(net, nullptr, IP6STAT_OUTNOROUTES);
		rt6_release(rt);
		*route = nullptr;
		return err;
	}
	// An IPv4-mapped source cannot reach a native IPv6 destination; only a mapped or unspecified
	// destination is let through.
	if (ipv6_addr_v4mapped(&fl->saddr) &&
	    !(ipv6_addr_v4mapped(&fl->daddr) || ipv6_addr_any(&fl->daddr))) {
		rt6_release(rt);
		*route = nullptr;
		return -EAFNOSUPPORT;
	}
	return 0;
}

// Clears *route first, so the tail never takes an uninitialised pointer for a route it was given.
int ipv6_route_flow_plain(net_namespace *net, const sock *sk, dst **route, ipv6_flow_key *fl)
{
	*route = nullptr;
	return ipv6_route_flow_tail(net, sk, route, fl);
}

// Returns a route reference owned by the caller, or an error pointer. The lookup uses fl->daddr,
// which may be an intermediate hop; final replaces it only after success.
dst *ipv6_route_flow(net_namespace *net, const sock *sk, ipv6_flow_key *fl, const in6_addr *final)
{
	if (ipv6_boot_disabled)
		return error_ptr<dst>(-EAFNOSUPPORT);
	dst *d = nullptr;
	int err = ipv6_route_flow_plain(net, sk, &d, fl);
	if (err)
		return error_ptr<dst>(err);
	if (final)
		fl->daddr = *final;
	return d;
}

// Reuses the socket's cached route when it fits the flow, else looks up a new one and, for a
// connected socket, caches it. The caller owns the returned reference either way.
dst *ipv6_route_flow_sock(sock *sk, ipv6_flow_key *fl, const in6_addr *final, bool connected)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	dst *d = sock_dst_check_cached(sk, np->dst_cookie);
	if (d) {
		auto *rt = reinterpret_cast<ipv6_route *>(d);
		// The cached route fits if it is an IPv6 one, leads to this destination (a /128 route for
		// it, or the socket's remembered destination) and leaves by the interface the flow asks
		// for, if any.
		bool ok =
		    d->ops && d->ops->family == SOCK_FAMILY_INET6 &&
		    ((rt->dst_key.plen == 128 && ipv6_addr_equal(&rt->dst_key.addr, &fl->daddr)) ||
		     (np->daddr_cache && ipv6_addr_equal(sk_v6_daddr(sk), &fl->daddr))) &&
		    (!fl->oif || fl->oif == d->dev->ifindex);
		if (ok) {
			// The caller's reference. It must be taken before the tail runs, because the tail
			// releases the route on failure.
			dst_hold(d);
			if (ipv6_addr_any(&fl->saddr) && !ipv6_addr_any(&np->saddr))
				fl->saddr = np->saddr;
			int err = ipv6_route_flow_tail(sock_net(sk), sk, &d, fl);
			if (err)
				return error_ptr<dst>(err);
			if (final)
				fl->daddr = *final;
			return d;
		}
		/* The socket's own reference stays: the cached route is only borrowed here. */
	}
	d = ipv6_route_flow(sock_net(sk), sk, fl, final);
	if (!is_error_ptr(d) && connected) {
		// Two references are needed here: one goes to the socket's cache, the other to the caller.
		dst_hold(d);
		ipv6_sock_store_route(sk, d, fl);
	}
	return d;
}

// The first setting found wins: the route's metric, then the device's positive limit, then the
// namespace's. Zero means unset for the metric.
int ipv6_route_hop_limit(const dst *d)
{
	u32 h = dst_metric_raw(d, RTAX_HOPLIMIT);
	if (h)
		return int(h);
	ipv6_dev_state *idev = d->dev ? ipv6_dev_state_of(d->dev) : nullptr;
	if (idev && idev->config.hop_limit > 0)
		return idev->config.hop_limit;
	net_namespace *net = d->dev ? dev_net(d->dev) : &init_net;
	return ipv6_net(net)->hop_limit_all;
}

// Sockets whose discovery mode is PROBE or above use the device's MTU and pass over a smaller path
// MTU held by the route; other packets follow the route.
u32 ipv6_packet_path_mtu(const skbuff *skb)
{
	dst *d = skb_dst(skb);
	if (skb->sk && inet_sk(skb->sk)->pinet6 &&
	    ipv6_sk(skb->sk)->pmtudisc >= IPV6_PMTUDISC_PROBE && d->dev)
		return d->dev->mtu;
	return dst_mtu(d);
}

// The socket's own choice, once set, overrides the namespace. Of the namespace modes, 1 and 3 turn
// labels on by default.
bool ipv6_flowlabel_auto(net_namespace *net, const sock *sk)
{
	if (sk && inet_sk(sk)->pinet6 && ipv6_flag(sk, IPV6_FLAG_AUTOFLOWLABEL_SET))
		return ipv6_flag(sk, IPV6_FLAG_AUTOFLOWLABEL);
	int a = ipv6_net(net)->auto_flowlabels;
	return a == 1 || a == 3;
}

be32 ipv6_flowlabel_make(net_namespace *net, skbuff *skb, be32 label, bool autolabel,
			 const ipv6_flow_key *fl)
{
	ipv6_net_state *s = ipv6_net(net);
	// A label already given is kept. Mode 0 makes none, and mode 3 makes one even when autolabel
	// is false.
	if (label != be32{} || s->auto_flowlabels == 0 || (!autolabel && s->auto_flowlabels != 3))
		return label;
	/* A stable hash of the flow: its addresses, protocol and ports. */
	u32 h = 0x9e3779b9u;
	for (unsigned i = 0; i < 4; i++) {
		h = (h ^ ipv6_addr_word(&fl->saddr, i)) * 0x01000193u;
		h = (h ^ ipv6_addr_word(&fl->daddr, i)) * 0x01000193u;
	}
	h = (h ^ (u32(be16_to_cpu(fl->sport)) << 16 | be16_to_cpu(fl->dport))) * 0x01000193u;
	h = (h ^ fl->proto) * 0x01000193u;
	h ^= h >> 15;
	// The stored hash is kept non-zero.
	if (!h)
		h = 1;
	skb->hash = h;
	skb->sw_hash = 1;
	// Marked as a transport-level hash only if at least one port took part.
	skb->l4_hash = fl->sport != be16{} || fl->dport != be16{};
	// The halves are swapped and the low 20 bits kept: 0x12345673 becomes 0x56731234, giving label
	// 0x31234. With state ranges on, the top label bit is set too: 0xb1234.
	u32 v = ((h >> 16) | (h << 16)) & 0x000fffffu;
	if (s->flowlabel_state_ranges)
		v |= 0x00080000u;
	return cpu_to_be32(v);
}

be32 ipv6_frag_ident_new(net_namespace *, const in6_addr *, const in6_addr *)
{
	u32 id;
	do
		id = get_random_u32();
	while (!id);
	return cpu_to_be32(id);
}

// Consumes skb on every path. It expects the route to be set on the buffer and the data to begin
// at the transport header.
int ipv6_transmit(sock *sk, skbuff *skb, ipv6_flow_key *fl, u32 mark, ipv6_tx_options *opt,
		  int tclass, u32 priority)
{
	dst *d = skb_dst(skb);
	net_device *dev = d->dev;
	/* Without a socket (a stateless reply) the namespace is the route's. */
	net_namespace *net = sk ? sock_net(sk) : dev_net(dev);
	ipv6_dev_state *idev = route_idev(d);
	u32 head = 40 + link_reserve(dev) + (opt ? u32(opt->opt_flen + opt->opt_nflen) : 0);
	// Room for the options, fixed header and link header is made at once, before anything is
	// pushed in front of the data.
	if (skb_headroom(skb) < head &&
	    pskb_expand_head(skb, head - skb_headroom(skb), 0, GFP_ATOMIC)) {
		ipv6_count(net, idev, IP6STAT_OUTDISCARDS);
		skb_free_now(skb);
		return -ENOBUFS;
	}
	u8 proto = fl->proto;
	in6_addr *first_hop = &fl->daddr;
	u32 seg_len = skb->len;
	if (opt) {
		// Headers are pushed back to front, so the fragmentable options, which sit next to the
		// payload, go first. Each push updates proto to the type of the header now in front.
		if (opt->opt_flen)
			ipv6_push_frag_options(skb, opt, &proto);
		// May point first_hop at another address; the fixed header then carries that as
		// destination while fl keeps its own.
		if (opt->opt_nflen)
			ipv6_push_unfrag_options(skb, opt, &proto, &first_hop);
		seg_len = skb->len;
	}
	auto *h = static_cast<ipv6_header *>(skb_push(skb, sizeof(ipv6_header)));
	skb_reset_network_header(skb);
	ipv6_sock_info *np = sk ? inet_sk(sk)->pinet6 : nullptr;
	// A negative socket hop limit means unset, so the route decides.
	int hlimit = np && np->hop_limit >= 0 ? np->hop_limit : ipv6_route_hop_limit(d);
	be32 label = ipv6_flowlabel_make(net, skb, fl->flowlabel & cpu_to_be32(0x000fffffu),
					 ipv6_flowlabel_auto(net, sk), fl);
	// Version 6 in the top four bits, then traffic class, then label: class 0xb8 without a label
	// gives 0x6b800000.
	h->vtc_flow = cpu_to_be32(0x60000000u | (u32(tclass & 0xff) << 20)) | label;
	// The field has 16 bits, so a longer payload is written as 0.
	h->payload_len = cpu_to_be16(seg_len < 65536 ? u16(seg_len) : 0);
	h->nexthdr = proto;
	h->hop_limit = u8(hlimit);
	h->saddr = fl->saddr;
	h->daddr = *first_hop;
	skb->protocol = cpu_to_be16(ETH_P_IPV6_TYPE);
	skb->priority = priority;
	skb->mark = mark;
	u32 mtu = dst_mtu(d);
	// Too long a packet still passes if it may be fragmented locally or will be segmented;
	// ipv6_route_transmit settles those cases.
	if (skb->len <= mtu || (ipv6_cb(skb)->flags & IP6_CB_FRAG_LOCAL) ||
	    skb_shinfo(skb)->gso_size) {
		ipv6_count(net, idev, IP6STAT_OUTREQUESTS);
		return d->output(net, sk, skb);
	}
	if (sk)
		ipv6_errqueue_local(sk, EMSGSIZE, fl, mtu);
	ipv6_count(net, idev, IP6STAT_FRAGFAILS);
	sk_skb_reason_drop(nullptr, skb, DROP_PKT_TOO_BIG);
	return -EMSGSIZE;
}

// Finishes a packet whose fixed header is already in place: only the payload length, the control
// block and the protocol are filled in.
int ipv6_output_local(net_namespace *net, sock *sk, skbuff *skb)
{
	u32 len = skb->len - u32(skb_network_offset(skb)) - sizeof(ipv6_header);
	ipv6_hdr(skb)->payload_len = cpu_to_be16(len > IPV6_MAXPLEN ? 0 : u16(len));
	// Offset 6 is the next-header byte of the fixed header.
	ipv6_cb(skb)->nhoff = 6;
	skb->protocol = cpu_to_be16(ETH_P_IPV6_TYPE);
	return skb_dst(skb)->output(net, sk, skb);
}

int ipv6_route_transmit(net_namespace *net, sock *sk, skbuff *skb)
{
	dst *d = skb_dst(skb);
	net_device *dev = d->dev;
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	skb->protocol = cpu_to_be16(ETH_P_IPV6_TYPE);
	skb->dev = dev;
	// The drop returns 0, so the sender sees no error; only the counter and the drop reason show
	// it.
	if (!idev || idev->config.disable_ipv6) {
		ipv6_count(net, idev, IP6STAT_OUTDISCARDS);
		sk_skb_reason_drop(nullptr, skb, DROP_IPV6DISABLED);
		return 0;
	}
	u32 mtu = ipv6_packet_path_mtu(skb);
	// A segmented buffer is judged by the length of one segment, not its total length, which
	// normally exceeds the MTU.
	if (skb_shinfo(skb)->gso_size)
		return gso_network_seglen(skb) <= mtu ? ipv6_neigh_transmit(net, sk, skb)
						      : transmit_segments(net, sk, skb, mtu);
	u16 fmax = ipv6_cb(skb)->frag_max_size;
	// A reassembled packet is cut again even if it would fit: with fmax 1280 and MTU 1500, a
	// 1400-byte packet is fragmented.
	if (skb->len > mtu || (fmax && skb->len > fmax))
		return ipv6_fragment_packet(net, sk, skb, ipv6_neigh_transmit);
	return ipv6_neigh_transmit(net, sk, skb);
}

// Consumes skb on every path, through the neighbour's output or by freeing it.
int ipv6_neigh_transmit(net_namespace *net, sock *sk, skbuff *skb)
{
	dst *d = skb_dst(skb);
	net_device *dev = d->dev;
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	u32 reserve = link_reserve(dev);
	if (skb_headroom(skb) < reserve && dev->header_ops &&
	    pskb_expand_head(skb, reserve - skb_headroom(skb), 0, GFP_ATOMIC)) {
		ipv6_count(net, idev, IP6STAT_OUTDISCARDS);
		skb_free_now(skb);
		return -ENOMEM;
	}
	// Read only after the headroom step, which may move the headers to a new buffer.
	ipv6_header *h = ipv6_hdr(skb);
	if (ipv6_addr_is_multicast(&h->daddr)) {
		// Packets without an IPv6 socket are looped back too; only a socket can turn this off.
		bool loop = !sk || !inet_sk(sk)->pinet6 || ipv6_flag(sk, IPV6_FLAG_MC_LOOP);
		if (!(dev->flags & IFF_LOOPBACK) && loop &&
		    ipv6_mc_dev_listens(dev, &h->daddr, &h->saddr)) {
			skbuff *c = skb_clone(skb, GFP_ATOMIC);
			if (c) {
				c->pkt_type = SKB_PKT_LOOPBACK;
				// The copy never crosses a wire and its checksum may still be unfinished, so the
				// receiver is told not to check it.
				c->ip_summed = SKB_CSUM_UNNECESSARY;
				(void)netif_rx(c);
			}
			// A hop limit of 0 keeps the packet on this host: the looped copy is all that is
			// delivered.
			if (h->hop_limit == 0) {
				ipv6_count(net, idev, IP6STAT_OUTDISCARDS);
				skb_free_now(skb);
				return 0;
			}
		}
		ipv6_count(net, idev, IP6STAT_OUTMCASTPKTS);
		ipv6_count(net, idev, IP6STAT_OUTMCASTOCTETS, skb->len);
		/* On the loopback device every packet comes back: loop-back off means none. */
		if ((dev->flags & IFF_LOOPBACK) && !loop) {
			skb_free_now(skb);
			return 0;
		}
		u8 scope = ipv6_addr_mc_scope(&h->daddr);
		// Scopes 0 and 1 do not reach beyond the interface, so such packets never go out on a real
		// link.
		if (scope <= 1 && !(dev->flags & IFF_LOOPBACK)) {
			skb_free_now(skb);
			return 0;
		}
	}
	ipv6_count(net, idev, IP6STAT_OUTTRANSMITS);
	ipv6_count(net, idev, IP6STAT_OUTOCTETS, skb->len);
	auto *rt = reinterpret_cast<ipv6_route *>(d);
	// The gateway if there is one, else the cached route's own destination, else the packet's
	// destination.
	const in6_addr *nexthop = (rt->flags & RTF_GATEWAY) ? &rt->gateway
				  : (rt->flags & RTF_CACHE) ? &rt->dst_key.addr
							    : &h->daddr;
	// The lookup takes no reference, so the entry must be held before the read section ends or it
	// could be freed in between.
	rcu_read_lock();
	neighbour *n = neigh_lookup_noref(&ndisc_table, nexthop, dev);
	if (n)
		neigh_hold(n);
	rcu_read_unlock();
	if (!n)
		n = neigh_create_entry(&ndisc_table, nexthop, dev, true);
	if (is_error_or_null(n)) {
		ipv6_count(net, idev, IP6STAT_OUTNOROUTES);
		sk_skb_reason_drop(nullptr, skb, DROP_NEIGH_CREATEFAIL);
		return -EINVAL;
	}
	// The socket has noted that its peer answers, which confirms the neighbour. The mark is
	// cleared so that it counts once.
	if (skb->sk && skb->sk->dst_pending_confirm) {
		skb->sk->dst_pending_confirm = 0;
		n->confirmed = jiffies;
	}
	int ret = n->output(n, skb);
	// Balances the hold above or the reference that came with a new entry. skb belongs to the
	// neighbour's output by now and must not be touched.
	neigh_release(n);
	return ret;
}

// Sends copies of skb's parts through output and consumes skb itself on every path, counting one
// success or failure per packet.
int ipv6_fragment_packet(net_namespace *net, sock *sk, skbuff *skb, ipv6_output_step output)
{
	dst *d = skb_dst(skb);
	ipv6_dev_state *idev = route_idev(d);
	if (ipv6_boot_disabled) {
		skb_free_now(skb);
		return -EAFNOSUPPORT;
	}
	u8 *prevhdr = nullptr;
	int hl = ipv6_frag_insert_offset(skb, &prevhdr);
	int err = hl < 0 ? hl : 0;
	if (!err) {
		frag_plan plan;
		plan.hlen = u32(hl);
		plan.nexthdr = *prevhdr;
		plan.prev_off = u32(prevhdr - skb_network_header(skb));
		u32 mtu = ipv6_packet_path_mtu(skb);
		u16 fmax = ipv6_cb(skb)->frag_max_size;
		bool local = ipv6_cb(skb)->flags & IP6_CB_FRAG_LOCAL;
		/* A reassembled packet (frag_max_size set) is cut again to its largest fragment. */
		bool too_big = (!local && !fmax && skb->len > mtu) || (fmax && fmax > mtu);
		if (fmax && fmax >= IPV6_MIN_MTU && fmax < mtu)
			mtu = fmax;
		if (skb->sk && inet_sk(skb->sk)->pinet6 && ipv6_sk(skb->sk)->frag_size &&
		    ipv6_sk(skb->sk)->frag_size < mtu)
			mtu = ipv6_sk(skb->sk)->frag_size;
		// A fragment needs its 8-byte header and at least 8 bytes of payload: with hlen 40, an MTU
		// of 56 is the least that works, leaving a room of 8.
		if (too_big || mtu < plan.hlen + 16) {
			skb->dev = d->dev;
			icmp6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu, nullptr, ipv6_cb(skb));
			err = -EMSGSIZE;
		} else if (skb->ip_summed == SKB_CSUM_PARTIAL) {
			err = skb_checksum_help(skb);
		}
		if (!err) {
			plan.room = (mtu - plan.hlen - 8) & ~7u;
			plan.ident =
			    ipv6_frag_ident_new(net, &ipv6_hdr(skb)->daddr, &ipv6_hdr(skb)->saddr);
			err = fragment_and_send(net, sk, skb, &plan, output, idev);
		}
	}
	if (err)
		ipv6_count(net, idev, IP6STAT_FRAGFAILS);
	else
		ipv6_count(net, idev, IP6STAT_FRAGOKS);
	skb_free_now(skb);
	return err;
}

} // extern "C"
