/*
 * Extension headers on receive: the hop-by-hop header (read during the
 * header checks), and the destination-options, routing and
 * no-next-header handlers of the upper-protocol table. Options are parsed
 * as type-length-value records with their fill rules, the action bits of
 * unrecognised types and the namespace's limits; hop-by-hop carries the
 * router alert, the jumbo payload length, CALIPSO labels and IOAM traces.
 * Routing headers of unknown types are skipped when spent and refused
 * otherwise; segment routing moves the destination to the next segment
 * and routes again (or decapsulates at the last one).
 */
#include <norva/dst.h>
#include <norva/errno.h>
#include <norva/ioam6.h>
#include <norva/ipv6.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/rpl.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "ipv6_internal.h"

namespace
{

constexpr u8 OPT_PAD1 = 0, OPT_PADN = 1, OPT_ROUTER_ALERT = 5, OPT_CALIPSO = 7, OPT_IOAM = 0x31,
	     OPT_JUMBO = 0xc2;
constexpr u8 RT_RPL = 3, RT_SRH = 4;

/* The offset of the packet's transport header from its network header. */
u32 header_pos(const skbuff *skb)
{
	return u32(skb->transport_header - skb->network_header);
}

/* Sends a parameter problem about the byte at pos (from the network header) and drops. */
void param_problem(skbuff *skb, u8 code, u32 pos, u32 reason)
{
	icmp6_send(skb, ICMPV6_PARAMPROB, code, pos, nullptr, ipv6_cb(skb));
	sk_skb_reason_drop(nullptr, skb, reason);
}

/* An option of a type this host does not know: true to go on. */
bool tlv_unknown(skbuff *skb, u32 optoff, bool disallowed)
{
	u8 *opt = skb_network_header(skb) + optoff;
	if (disallowed) {
		sk_skb_reason_drop(nullptr, skb, DROP_UNHANDLED_PROTO);
		return false;
	}
	switch (opt[0] & 0xc0) {
	case 0x00:
		return true;
	case 0xc0:
		if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
			break;
		[[fallthrough]];
	case 0x80:
		param_problem(skb, ICMPV6_UNK_OPTION, optoff, DROP_UNHANDLED_PROTO);
		return false;
	}
	sk_skb_reason_drop(nullptr, skb, DROP_UNHANDLED_PROTO);
	return false;
}

/* The router alert option: its value noted. */
bool hop_router_alert(skbuff *skb, u32 optoff)
{
	u8 *opt = skb_network_header(skb) + optoff;
	if (opt[1] != 2)
		return false;
	ipv6_cb(skb)->flags |= IP6_CB_ROUTERALERT;
	ipv6_cb(skb)->ra = u16(opt[2] << 8 | opt[3]);
	return true;
}

/* The jumbo payload option; false after freeing the packet (a bad option included). */
bool hop_jumbo(skbuff *skb, u32 optoff, bool *freed)
{
	u8 *nh = skb_network_header(skb);
	u8 *opt = nh + optoff;
	if (opt[1] != 4 || (optoff & 3) != 2)
		return false;
	u32 len = u32(opt[2]) << 24 | u32(opt[3]) << 16 | u32(opt[4]) << 8 | opt[5];
	*freed = true;
	if (len <= 0xffff) {
		param_problem(skb, ICMPV6_HDR_FIELD, optoff + 2, DROP_IP_INHDR);
		return false;
	}
	if (ipv6_hdr(skb)->payload_len != be16{}) {
		param_problem(skb, ICMPV6_HDR_FIELD, optoff, DROP_IP_INHDR);
		return false;
	}
	u32 have = skb->len - u32(skb_network_offset(skb)) - sizeof(ipv6_header);
	if (len > have) {
		sk_skb_reason_drop(nullptr, skb, DROP_PKT_TOO_SMALL);
		return false;
	}
	if (ipv6_trim_rcsum(skb, len + sizeof(ipv6_header) + u32(skb_network_offset(skb)))) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
		return false;
	}
	ipv6_cb(skb)->flags |= IP6_CB_JUMBO;
	*freed = false;
	return true;
}

/* CALIPSO: a label long enough for its category count. */
bool hop_calipso(skbuff *skb, u32 optoff)
{
	u8 *opt = skb_network_header(skb) + optoff;
	return opt[1] >= 8 && (u32(opt[6]) + 2) * 4 <= opt[1];
}

/* The 4-byte units one node fills for a trace type (bit 0 the most significant of 24). */
u32 ioam_node_units(u32 trace_type)
{
	u32 units = 0;
	for (unsigned bit = 0; bit < 22; bit++) {
		if (!(trace_type >> (23 - bit) & 1))
			continue;
		units += (bit >= 8 && bit <= 10) ? 2 : 1;
	}
	return units;
}

/* IOAM: a pre-allocated trace for a namespace this node knows gets this node's data, and the
 * trace is told to the event group. false: bad, or freed. */
bool hop_ioam(skbuff *skb, u32 optoff, bool *freed)
{
	u8 *opt = skb_network_header(skb) + optoff;
	if (optoff & 3)
		return false;
	ipv6_dev_state *idev = ipv6_skb_idev(skb);
	if (!idev) {
		*freed = true;
		sk_skb_reason_drop(nullptr, skb, DROP_IPV6DISABLED);
		return false;
	}
	if (!idev->config.ioam6_enabled)
		return true;
	u8 datalen = opt[1];
	if (datalen < 2)
		return false;
	if (opt[3] != 0)
		return true;
	u32 remlen = opt[7] & 0x7f;
	if (datalen < 10 || datalen < 4 * remlen + 10)
		return false;
	u32 trace_type = u32(opt[8]) << 16 | u32(opt[9]) << 8 | opt[10];
	if (u32(opt[6] >> 3) != ioam_node_units(trace_type))
		return false;
	/* The node writes into the packet: a shared buffer is made private first. */
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
		*freed = true;
		sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
		return false;
	}
	opt = skb_network_header(skb) + optoff;
	be16 ns_id;
	memcpy(&ns_id, opt + 4, 2);
	net_namespace *net = ipv6_skb_net(skb);
	rcu_read_lock();
	ioam6_namespace *ns = ioam6_namespace_find(net, ns_id);
	if (ns)
		ioam6_fill_trace(skb, ns, opt + 4, true);
	rcu_read_unlock();
	if (ns)
		ioam6_event_send(IOAM6_EVENT_TRACE, net, GFP_ATOMIC, opt + 4, u32(datalen) - 2);
	return true;
}

/* The limit on options of a header, and whether the header is too long. */
bool too_long(int limit, u32 len)
{
	return limit >= 0 && len > u32(limit);
}

/* Counts a bad header where a handler finds one. */
void handler_header_error(skbuff *skb)
{
	ipv6_count(ipv6_skb_net(skb), ipv6_skb_idev(skb), IP6STAT_INHDRERRORS);
}

/* The header at the transport position, wholly linear: its length, or 0 (the packet freed). */
u32 pull_ext_header(skbuff *skb)
{
	u32 start = u32(skb_transport_header(skb) - skb->data);
	if (!pskb_may_pull(skb, start + 8))
		goto bad;
	{
		u32 len = (u32(skb_transport_header(skb)[1]) + 1) * 8;
		if (!pskb_may_pull(skb, start + len))
			goto bad;
		return len;
	}
bad:
	handler_header_error(skb);
	sk_skb_reason_drop(nullptr, skb, DROP_IP_INHDR);
	return 0;
}

int ipv6_destopt_receive(skbuff *skb)
{
	u32 len = pull_ext_header(skb);
	if (!len)
		return -1;
	ipv6_net_state *ns = ipv6_net(ipv6_skb_net(skb));
	if (too_long(ns->max_dst_opts_length, len)) {
		sk_skb_reason_drop(nullptr, skb, DROP_IP_INHDR);
		return -1;
	}
	ipv6_skb_cb *cb = ipv6_cb(skb);
	cb->lastopt = cb->dst1 = u16(header_pos(skb));
	net_namespace *net = ipv6_skb_net(skb);
	ipv6_dev_state *idev = ipv6_skb_idev(skb);
	if (!ipv6_tlv_parse(false, skb, ns->max_dst_opts_number)) {
		ipv6_count(net, idev, IP6STAT_INHDRERRORS);
		return -1;
	}
	skb->transport_header = u16(skb->transport_header + len);
	cb->nhoff = cb->dst1;
	return 1;
}

/* A routing header passed over: its offsets noted, the transport position past it. */
int rthdr_skip(skbuff *skb, u32 len)
{
	ipv6_skb_cb *cb = ipv6_cb(skb);
	cb->srcrt = cb->lastopt = u16(header_pos(skb));
	cb->dst0 = cb->dst1;
	cb->dst1 = 0;
	skb->transport_header = u16(skb->transport_header + len);
	cb->nhoff = cb->srcrt;
	return 1;
}

/* The smaller of the namespace-wide and the device's switch. */
int setting_min(int all, int dev)
{
	return all < dev ? all : dev;
}

/* The last segment reached with an IPv6 or IPv4 packet inside: the outer headers go and the
 * inner packet is received again. */
int srh_decapsulate(skbuff *skb, u8 inner, u32 len)
{
	u32 outer = u32(skb_transport_header(skb) - skb->data) + len;
	if (!pskb_may_pull(skb, outer)) {
		sk_skb_reason_drop(nullptr, skb, DROP_IP_INHDR);
		return -1;
	}
	ipv6_rcsum_pull(skb, skb->data, outer);
	(void)skb_pull(skb, outer);
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	if (inner == NEXTHDR_IPV4)
		skb->protocol = cpu_to_be16(ETH_P_IP);
	skb_dst_drop(skb);
	skb_scrub_packet(skb, false);
	(void)netif_rx(skb);
	return -1;
}

/* The route of a packet whose destination a routing header changed: 1 when the next hop is this
 * host (the header is processed again, one hop used), else -1 (the route's input took it, or it
 * was dropped). */
int route_next_segment(skbuff *skb, net_namespace *net, ipv6_dev_state *idev)
{
	skb_dst_drop(skb);
	ip6_route_input(skb);
	dst *d = skb_dst(skb);
	if (!d) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
		return -1;
	}
	if (d->error) {
		(void)d->input(skb);
		return -1;
	}
	if (!(d->dev->flags & IFF_LOOPBACK)) {
		(void)skb_push(skb, u32(skb->data - skb_network_header(skb)));
		(void)d->input(skb);
		return -1;
	}
	ipv6_header *h = ipv6_hdr(skb);
	if (h->hop_limit <= 1) {
		ipv6_count(net, idev, IP6STAT_INHDRERRORS);
		icmp6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0, nullptr, ipv6_cb(skb));
		sk_skb_reason_drop(nullptr, skb, DROP_IP_INHDR);
		return -1;
	}
	h->hop_limit--;
	return 1;
}

/* The segment routing header with segments left: the next segment becomes the destination
 * and the packet is routed again. */
int srh_receive(skbuff *skb, u32 len)
{
	net_namespace *net = ipv6_skb_net(skb);
	ipv6_dev_state *idev = ipv6_skb_idev(skb);
	for (;;) {
		u8 *rh = skb_transport_header(skb);
		u8 segs_left = rh[3];
		if (segs_left == 0) {
			if (rh[0] == NEXTHDR_IPV6 || rh[0] == NEXTHDR_IPV4)
				return srh_decapsulate(skb, rh[0], len);
			return rthdr_skip(skb, len);
		}
		u32 pos = header_pos(skb);
		if (segs_left > rh[1] / 2) {
			ipv6_count(net, idev, IP6STAT_INHDRERRORS);
			param_problem(skb, ICMPV6_HDR_FIELD, pos + 3, DROP_IP_INHDR);
			return -1;
		}
		if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
			ipv6_count(net, idev, IP6STAT_OUTDISCARDS);
			sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
			return -1;
		}
		rh = skb_transport_header(skb);
		u32 distance = u32(rh + 3 - skb->data);
		ipv6_rcsum_pull(skb, rh + 3, 1);
		segs_left = --rh[3];
		if (skb->ip_summed == SKB_CSUM_COMPLETE) /* adding is subtracting the complement */
			skb->csum = ipv6_csum_sub(skb->csum, ~ipv6_block_sum(rh + 3, 1, distance));
		memcpy(&ipv6_hdr(skb)->daddr, rh + 8 + 16 * u32(segs_left), sizeof(in6_addr));
		if (route_next_segment(skb, net, idev) < 0)
			return -1;
	}
}

/*
 * The RPL routing header at the packet's data replaced by the len bytes at
 * nh (its old length oldlen), the headers before it moved to make the
 * room; the payload length and a complete checksum follow. 0, or -ENOMEM.
 */
int rpl_rebuild(skbuff *skb, const ipv6_rpl_header *nh, u32 len, u32 oldlen)
{
	int grow = int(len) - int(oldlen);
	if (grow > 0 && skb_headroom(skb) < u32(grow)) {
		if (pskb_expand_head(skb, u32(grow), 0, GFP_ATOMIC))
			return -ENOMEM;
	} else if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
		return -ENOMEM;
	}
	ipv6_rcsum_pull(skb, skb->data, oldlen);
	u32 before = u32(skb->data - skb_network_header(skb));
	u8 *old_start = skb_network_header(skb);
	if (grow > 0)
		(void)skb_push(skb, u32(grow));
	else
		(void)skb_pull(skb, u32(-grow));
	memmove(skb->data - before, old_start, before);
	memcpy(skb->data, nh, len);
	skb->network_header = u16(int(skb->network_header) - grow);
	skb->transport_header = u16(skb->data - skb->head);
	if (skb->ip_summed == SKB_CSUM_COMPLETE) /* adding is subtracting the complement */
		skb->csum = ipv6_csum_sub(skb->csum, ~ipv6_block_sum(skb->data, len, 0));
	ipv6_header *h = ipv6_hdr(skb);
	h->payload_len = cpu_to_be16(u16(int(be16_to_cpu(h->payload_len)) + grow));
	return 0;
}

/*
 * The RPL source-routing header: at the last segment passed over (or its
 * inner IPv6 packet received); otherwise the next address becomes the
 * destination, the old destination takes its place, the addresses are
 * compressed again and the packet is routed on, processed here again when
 * the next hop is this host.
 */
int rpl_receive(skbuff *skb, u32 len)
{
	net_namespace *net = ipv6_skb_net(skb);
	ipv6_dev_state *idev = ipv6_skb_idev(skb);
	for (;;) {
		auto *rh = reinterpret_cast<ipv6_rpl_header *>(skb_transport_header(skb));
		if (rh->segments_left == 0) {
			if (rh->nexthdr == NEXTHDR_IPV6)
				return srh_decapsulate(skb, rh->nexthdr, len);
			return rthdr_skip(skb, len);
		}
		int cmpri = rh->cmpr >> 4, cmpre = rh->cmpr & 0xf, pad = rh->pad_reserved >> 4;
		int bytes = 8 * int(rh->hdrlen) - pad - (16 - cmpre);
		int n = bytes / (16 - cmpri);
		if (bytes < 0 || bytes % (16 - cmpri) || n > 127) {
			sk_skb_reason_drop(nullptr, skb, DROP_IP_INHDR);
			return -1;
		}
		if (rh->segments_left > n) {
			ipv6_count(net, idev, IP6STAT_INHDRERRORS);
			param_problem(skb, ICMPV6_HDR_FIELD, header_pos(skb) + 3, DROP_IP_INHDR);
			return -1;
		}
		/* Two scratch headers of full addresses: the expanded one and the recompressed. */
		u32 scratch = (u32(n) + 2) * 16 + 8;
		auto *area = static_cast<u8 *>(kzalloc(2 * scratch, GFP_ATOMIC));
		if (!area) {
			sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
			return -1;
		}
		auto *full = reinterpret_cast<ipv6_rpl_header *>(area);
		auto *packed = reinterpret_cast<ipv6_rpl_header *>(area + scratch);
		/* The packet's own header is left alone: it may be shared with a clone. */
		ipv6_header *h = ipv6_hdr(skb);
		rpl_srh_decompress(full, rh, &h->daddr, u8(n));
		full->segments_left--;
		u32 i = u32(n) - full->segments_left;
		auto *segs = reinterpret_cast<in6_addr *>(rpl_addresses(full));
		if (ipv6_addr_is_multicast(&segs[i])) {
			kfree(area);
			sk_skb_reason_drop(nullptr, skb, DROP_IP_INHDR);
			return -1;
		}
		if (ipv6_rpl_segments_loop(net, segs, n + 1)) {
			kfree(area);
			param_problem(skb, ICMPV6_HDR_FIELD, 0, DROP_IP_INHDR);
			return -1;
		}
		in6_addr next = segs[i];
		segs[i] = h->daddr;
		rpl_srh_compress(packed, full, &next, u8(n));
		u32 newlen = ipv6_opt_len(reinterpret_cast<ipv6_opt_header *>(packed));
		int err = rpl_rebuild(skb, packed, newlen, len);
		kfree(area);
		if (err) {
			ipv6_count(net, idev, IP6STAT_OUTDISCARDS);
			sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
			return -1;
		}
		ipv6_hdr(skb)->daddr = next;
		len = newlen;
		if (route_next_segment(skb, net, idev) < 0)
			return -1;
	}
}

int ipv6_rthdr_receive(skbuff *skb)
{
	u32 len = pull_ext_header(skb);
	if (!len)
		return -1;
	net_namespace *net = ipv6_skb_net(skb);
	ipv6_dev_state *idev = ipv6_skb_idev(skb);
	if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->pkt_type != SKB_PKT_HOST) {
		ipv6_count(net, idev, IP6STAT_INADDRERRORS);
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return -1;
	}
	u8 *rh = skb_transport_header(skb);
	u8 type = rh[2];
	if ((type == RT_SRH || type == RT_RPL) && !idev) {
		sk_skb_reason_drop(nullptr, skb, DROP_IPV6DISABLED);
		return -1;
	}
	ipv6_net_state *ns = ipv6_net(net);
	if (type == RT_SRH) {
		if (!setting_min(ns->seg6_enabled_all, idev->config.seg6_enabled)) {
			sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
			return -1;
		}
		return srh_receive(skb, len);
	}
	if (type == RT_RPL) {
		if (!setting_min(ns->rpl_seg_enabled_all, idev->config.rpl_seg_enabled)) {
			sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
			return -1;
		}
		return rpl_receive(skb, len);
	}
	if (rh[3] == 0)
		return rthdr_skip(skb, len);
	ipv6_count(net, idev, IP6STAT_INHDRERRORS);
	param_problem(skb, ICMPV6_HDR_FIELD, header_pos(skb) + 2, DROP_IP_INHDR);
	return -1;
}

int ipv6_nonext_receive(skbuff *skb)
{
	skb_free_now(skb);
	return 0;
}

constexpr inet6_upper_protocol destopt_protocol = {ipv6_destopt_receive, nullptr,
						   INET6_PROTO_NOPOLICY};
constexpr inet6_upper_protocol rthdr_protocol = {ipv6_rthdr_receive, nullptr, INET6_PROTO_NOPOLICY};
constexpr inet6_upper_protocol nonext_protocol = {ipv6_nonext_receive, nullptr,
						  INET6_PROTO_NOPOLICY};

} // namespace

extern "C" {

bool ipv6_tlv_parse(bool hopbyhop, skbuff *skb, int max_count)
{
	u32 start = header_pos(skb);
	u8 *nh = skb_network_header(skb);
	int len = int((u32(nh[start + 1]) + 1) * 8) - 2;
	u32 off = start + 2;
	bool disallow_unknowns = max_count < 0;
	if (disallow_unknowns)
		max_count = -max_count;
	int tlv_count = 0, padlen = 0;
	while (len > 0) {
		nh = skb_network_header(skb);
		u8 type = nh[off];
		int optlen;
		if (type == OPT_PAD1) {
			optlen = 1;
			if (++padlen > 7)
				goto bad;
		} else {
			if (len < 2)
				goto bad;
			optlen = nh[off + 1] + 2;
			if (optlen > len)
				goto bad;
			if (type == OPT_PADN) {
				padlen += optlen;
				if (padlen > 7)
					goto bad;
				for (int i = 2; i < optlen; i++)
					if (nh[off + u32(i)])
						goto bad;
			} else {
				if (++tlv_count > max_count)
					goto bad;
				bool ok = true, freed = false, known = hopbyhop;
				if (hopbyhop) {
					switch (type) {
					case OPT_ROUTER_ALERT:
						ok = hop_router_alert(skb, off);
						break;
					case OPT_JUMBO:
						ok = hop_jumbo(skb, off, &freed);
						break;
					case OPT_CALIPSO:
						ok = hop_calipso(skb, off);
						break;
					case OPT_IOAM:
						ok = hop_ioam(skb, off, &freed);
						break;
					default:
						known = false;
					}
				}
				if (!known) {
					if (!tlv_unknown(skb, off, disallow_unknowns))
						return false;
				} else if (!ok) {
					if (freed)
						return false;
					goto bad;
				}
				padlen = 0;
			}
		}
		off += u32(optlen);
		len -= optlen;
	}
	if (len == 0)
		return true;
bad:
	sk_skb_reason_drop(nullptr, skb, DROP_IP_INHDR);
	return false;
}

int ipv6_hbh_receive(skbuff *skb)
{
	u32 start = u32(skb_transport_header(skb) - skb->data);
	if (!pskb_may_pull(skb, start + 8) ||
	    !pskb_may_pull(skb, start + (u32(skb_transport_header(skb)[1]) + 1) * 8)) {
		sk_skb_reason_drop(nullptr, skb, DROP_IP_INHDR);
		return -1;
	}
	u32 len = (u32(skb_transport_header(skb)[1]) + 1) * 8;
	if (too_long(ipv6_net(dev_net(skb->dev))->max_hbh_length, len)) {
		sk_skb_reason_drop(nullptr, skb, DROP_IP_INHDR);
		return -1;
	}
	ipv6_cb(skb)->flags |= IP6_CB_HBH_DONE;
	if (!ipv6_tlv_parse(true, skb, ipv6_net(dev_net(skb->dev))->max_hbh_opts_number))
		return -1;
	skb->transport_header = u16(skb->transport_header + len);
	ipv6_cb(skb)->nhoff = sizeof(ipv6_header);
	return 1;
}

int ipv6_exthdrs_setup(void)
{
	if (ipv6_upper_protocol_add(&rthdr_protocol, NEXTHDR_ROUTING))
		return -EEXIST;
	if (ipv6_upper_protocol_add(&destopt_protocol, NEXTHDR_DEST)) {
		(void)ipv6_upper_protocol_remove(&rthdr_protocol, NEXTHDR_ROUTING);
		return -EEXIST;
	}
	if (ipv6_upper_protocol_add(&nonext_protocol, NEXTHDR_NONE)) {
		(void)ipv6_upper_protocol_remove(&destopt_protocol, NEXTHDR_DEST);
		(void)ipv6_upper_protocol_remove(&rthdr_protocol, NEXTHDR_ROUTING);
		return -EEXIST;
	}
	return 0;
}

void ipv6_exthdrs_stop(void)
{
	(void)ipv6_upper_protocol_remove(&nonext_protocol, NEXTHDR_NONE);
	(void)ipv6_upper_protocol_remove(&destopt_protocol, NEXTHDR_DEST);
	(void)ipv6_upper_protocol_remove(&rthdr_protocol, NEXTHDR_ROUTING);
}

} // extern "C"
