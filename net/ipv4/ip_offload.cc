/*
 * The IPv4 layer of software segmentation and receive aggregation: for
 * ethertype 0x0800 (and IPv4-in-IPv4, protocol 4) the IPv4 header is
 * checked and stripped, the upper protocol's offload record (a 256-slot
 * table beside the receive table) cuts or merges the payload, and every
 * segment gets its IPv4 header fixed (identifications that grow by one a
 * segment unless fixed, total lengths, header checksums); an aggregate gets
 * its total length and an incrementally updated checksum.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gro.h>
#include <norva/ip.h>
#include <norva/kernel.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/string.h>

#include <asm/checksum.h>

#include "ipv4_internal.h"
#include "udp_internal.h"

namespace
{

constinit const ipproto_offload *inet_upper_offloads[256];

/* How deep segmentation of nested IPv4 headers may go, and aggregation's receive calls. */
constexpr u8 GSO_MAX_NESTING = 5, GRO_MAX_RECURSION = 15;
/* The aggregation mark of a packet completed as IPv4-in-IPv4 (beside the control block). */
constexpr u8 GRO_ENCAPSULATED = 2;

/* RFC 1624: the header checksum after a 16-bit field changed from old to now. */
be16 checksum_replace(be16 check, be16 old, be16 now)
{
	u32 sum = u32(u16(~be16_to_cpu(check))) + u16(~be16_to_cpu(old)) + be16_to_cpu(now);
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return cpu_to_be16(u16(~sum));
}

const ipproto_offload *offload_of(u8 protocol)
{
	return __atomic_load_n(&inet_upper_offloads[protocol], __ATOMIC_ACQUIRE);
}

} // namespace

extern "C" {

int ipproto_offload_claim(const ipproto_offload **slot, const ipproto_offload *prot)
{
	const ipproto_offload *expected = nullptr;
	return __atomic_compare_exchange_n(slot, &expected, prot, false, __ATOMIC_ACQ_REL,
					   __ATOMIC_ACQUIRE)
		   ? 0
		   : -1;
}

int ipproto_offload_release(const ipproto_offload **slot, const ipproto_offload *prot)
{
	const ipproto_offload *expected = prot;
	bool ok = __atomic_compare_exchange_n(slot, &expected, nullptr, false, __ATOMIC_ACQ_REL,
					      __ATOMIC_ACQUIRE);
	synchronize_net();
	return ok ? 0 : -1;
}

int inet_upper_offload_add(const ipproto_offload *prot, u8 protocol)
{
	return ipproto_offload_claim(&inet_upper_offloads[protocol], prot);
}

int inet_upper_offload_del(const ipproto_offload *prot, u8 protocol)
{
	return ipproto_offload_release(&inet_upper_offloads[protocol], prot);
}

skbuff *ipv4_gso_segment(skbuff *skb, netdev_features features)
{
	gso_control_block *cb = gso_control(skb);
	skb_reset_network_header(skb);
	u32 nhoff = skb_mac_header_was_set(skb) ? u32(skb->network_header - skb->mac_header) : 0;
	if (++cb->nesting > GSO_MAX_NESTING)
		return error_ptr<skbuff>(-EINVAL);
	if (!pskb_may_pull(skb, sizeof(ipv4_header)))
		return error_ptr<skbuff>(-EINVAL);
	const ipv4_header *h = ip_hdr(skb);
	u32 ihl = ipv4_header_len(h);
	if (ihl < sizeof(ipv4_header) || !pskb_may_pull(skb, ihl))
		return error_ptr<skbuff>(-EINVAL);
	h = ip_hdr(skb);
	u16 id = be16_to_cpu(h->id);
	u8 proto = h->protocol;
	(void)skb_pull(skb, ihl);
	bool encap = cb->encap_level > 0;
	cb->encap_level = u16(cb->encap_level + ihl);
	skb->transport_header = u16(skb->data - skb->head);
	u32 type = skb_shinfo(skb)->gso_type;
	/* UDP fragmentation: the pieces become IPv4 fragments of one datagram (no packet is
	 * marked encapsulated here, so the outer header is always the one cut). */
	bool udpfrag = type & SKB_GSO_UDP;
	bool fixed = type & (encap ? SKB_GSO_FIXEDID_INNER : SKB_GSO_FIXEDID_OUTER);
	const ipproto_offload *ops = offload_of(proto);
	if (!ops || !ops->gso_segment)
		return error_ptr<skbuff>(-EPROTONOSUPPORT);
	skbuff *segs = ops->gso_segment(skb, features);
	if (!segs) {
		skb->network_header = u16(skb->data - skb->head - ihl);
		return nullptr;
	}
	if (is_error_ptr(segs))
		return segs;
	bool partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
	u32 offset = 0;
	for (skbuff *s = segs; s; s = s->next) {
		u8 *start = skb_mac_header_was_set(s) ? s->head + s->mac_header : s->data;
		auto *sh = reinterpret_cast<ipv4_header *>(start + nhoff);
		/* Segments start at their link-layer header. */
		u32 len = s->len;
		if (udpfrag) {
			u16 field = u16(offset >> 3);
			if (s->next)
				field |= IPV4_MF;
			sh->frag_off = cpu_to_be16(field);
			offset += len - nhoff - ihl;
			sh->tot_len = cpu_to_be16(u16(len - nhoff));
		} else if (skb_shinfo(s)->gso_size) {
			if (!fixed) {
				sh->id = cpu_to_be16(id);
				id = u16(id + skb_shinfo(s)->gso_segs);
			}
			sh->tot_len = cpu_to_be16(
			    u16(partial ? skb_shinfo(s)->gso_size + gso_control(s)->data_offset +
					      u32(s->head + s->transport_header -
						  reinterpret_cast<u8 *>(sh))
					: len - nhoff));
		} else {
			if (!fixed) {
				sh->id = cpu_to_be16(id);
				id = u16(id + 1);
			}
			sh->tot_len = cpu_to_be16(u16(len - nhoff));
		}
		ip_send_check(sh);
		s->network_header = u16(reinterpret_cast<u8 *>(sh) - s->head);
		s->mac_len = u16(nhoff);
	}
	return segs;
}

skbuff *ipv4_in_ipv4_gso_segment(skbuff *skb, netdev_features features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP4))
		return error_ptr<skbuff>(-EINVAL);
	return ipv4_gso_segment(skb, features);
}

skbuff *ipv4_gro_receive(list_head *head, skbuff *skb)
{
	gro_control_block *cb = gro_control(skb);
	u32 off = cb->data_offset;
	const auto *h = static_cast<const ipv4_header *>(gro_header_pull(skb, sizeof(ipv4_header)));
	if (!h)
		return nullptr;
	const ipproto_offload *ops = offload_of(h->protocol);
	/* No merging of options, fragments or a header that fails its checksum. */
	if (!ops || !ops->gro_receive || h->version_ihl != 0x45 ||
	    (h->frag_off & cpu_to_be16(IPV4_MF | IPV4_OFFSET)) != be16{} ||
	    ip_header_checksum(h, 5)) {
		cb->flush = 1;
		return nullptr;
	}
	cb->proto = h->protocol;
	u16 flush = u16((be16_to_cpu(h->tot_len) ^ (skb->len - off)) |
			(be16_to_cpu(h->frag_off) & ~IPV4_DF));
	for (list_head *p = head->next; p != head; p = p->next) {
		auto *held = reinterpret_cast<skbuff *>(p);
		gro_control_block *hc = gro_control(held);
		if (!hc->same_flow)
			continue;
		const auto *hh = reinterpret_cast<const ipv4_header *>(held->data + off);
		if (hh->saddr != h->saddr || hh->daddr != h->daddr || hh->protocol != h->protocol)
			hc->same_flow = 0;
	}
	flush = u16(flush | cb->flush);
	cb->network_offsets[cb->encap_mark ? 1 : 0] = u16(off);
	cb->data_offset = u16(off + sizeof(ipv4_header));
	skb->transport_header = u16(skb->data - skb->head + cb->data_offset);
	skbuff *pp = nullptr;
	if (++cb->recursion >= GRO_MAX_RECURSION)
		flush = 1;
	else
		pp = ops->gro_receive(head, skb);
	cb->flush = u16(cb->flush | flush);
	return pp;
}

skbuff *ipv4_in_ipv4_gro_receive(list_head *head, skbuff *skb)
{
	gro_control_block *cb = gro_control(skb);
	if (cb->encap_mark) {
		cb->flush = 1;
		return nullptr;
	}
	cb->encap_mark = 1;
	return ipv4_gro_receive(head, skb);
}

int ipv4_gro_complete(skbuff *skb, int nhoff)
{
	auto *h = reinterpret_cast<ipv4_header *>(skb->data + nhoff);
	u32 total = skb->len - u32(nhoff);
	be16 now = cpu_to_be16(u16(total > 65535 ? 0 : total));
	h->check = checksum_replace(h->check, h->tot_len, now);
	h->tot_len = now;
	const ipproto_offload *ops = offload_of(h->protocol);
	if (!ops || !ops->gro_complete) {
		WARN_ON_ONCE(true);
		return -ENOSYS;
	}
	return ops->gro_complete(skb, nhoff + int(sizeof(ipv4_header)));
}

int ipv4_in_ipv4_gro_complete(skbuff *skb, int nhoff)
{
	gro_control(skb)->encap_mark |= GRO_ENCAPSULATED;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
	return ipv4_gro_complete(skb, nhoff);
}

namespace
{

constinit packet_offload ipv4_packet_offload = {};
constexpr ipproto_offload ipv4_in_ipv4_offload = {
    ipv4_in_ipv4_gso_segment, ipv4_in_ipv4_gro_receive, ipv4_in_ipv4_gro_complete, 0};
constexpr ipproto_offload udp4_offload = {udp4_gso_segment, udp4_coalesce_receive,
					  udp4_coalesce_complete, 0};

} // namespace

int udp_ipv4_offload_start(void)
{
	return inet_upper_offload_add(&udp4_offload, IPPROTO_UDP);
}

void ipv4_offload_init(void)
{
	/* Each record on its own: a failure is logged and the others still go in. */
	if (udp_ipv4_offload_start())
		pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", "ipv4_offload_init");
	if (tcp_ipv4_offload_start())
		pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", "ipv4_offload_init");
	if (inet_upper_offload_add(&ipv4_in_ipv4_offload, 4))
		pr_crit("IPv4: %s: Cannot add IPIP protocol offload\n", "ipv4_offload_init");
	ipv4_packet_offload.type = cpu_to_be16(ETH_P_IP);
	ipv4_packet_offload.gso_segment = ipv4_gso_segment;
	ipv4_packet_offload.gro_receive = ipv4_gro_receive;
	ipv4_packet_offload.gro_complete = ipv4_gro_complete;
	dev_add_offload(&ipv4_packet_offload);
}

} // extern "C"
