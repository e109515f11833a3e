/*
 * The IPv4 layer of software segmentation: for ethertype 0x0800 (and
 * IPv4-in-IPv4, protocol 4) the IPv4 header is checked and stripped, the
 * upper protocol's offload record (a 256-slot table beside the receive
 * table) cuts the payload, and every segment gets its IPv4 header fixed:
 * identifications that grow by one a segment (unless fixed), fragment
 * offsets for UDP fragmentation, total lengths and header checksums.
 */
#include <norva/err.h>
#include <norva/errno.h>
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

/* How deep segmentation of nested IPv4 headers may go. */
constexpr u8 GSO_MAX_NESTING = 5;

const ipproto_offload *offload_of(u8 protocol)
{
	return __atomic_load_n(&inet_upper_offloads[protocol], __ATOMIC_ACQUIRE);
}

} // namespace

extern "C" {

int inet_upper_offload_add(const ipproto_offload *prot, u8 protocol)
{
	const ipproto_offload *expected = nullptr;
	return __atomic_compare_exchange_n(&inet_upper_offloads[protocol], &expected, prot, false,
					   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)
		   ? 0
		   : -1;
}

int inet_upper_offload_del(const ipproto_offload *prot, u8 protocol)
{
	const ipproto_offload *expected = prot;
	bool ok = __atomic_compare_exchange_n(&inet_upper_offloads[protocol], &expected, nullptr,
					      false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
	synchronize_net();
	return ok ? 0 : -1;
}

skbuff *ipv4_gso_segment(skbuff *skb, netdev_features features)
{
	ipv4_gso_cb *cb = ipv4_gso_control(skb);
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
	/* The old UDP fragmentation offload is refused where segment trains are made, so no
	 * train asks for fragments here. */
	bool udpfrag = false;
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
			sh->tot_len = cpu_to_be16(u16(
			    partial ? skb_shinfo(s)->gso_size + ipv4_gso_control(s)->data_offset +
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

namespace
{

constinit packet_offload ipv4_packet_offload = {};
constexpr ipproto_offload ipv4_in_ipv4_offload = {ipv4_in_ipv4_gso_segment, 0};
constexpr ipproto_offload udp4_offload = {udp4_gso_segment, 0};

} // namespace

void ipv4_offload_setup(void)
{
	ipv4_packet_offload.type = cpu_to_be16(ETH_P_IP);
	ipv4_packet_offload.gso_segment = ipv4_gso_segment;
	dev_add_offload(&ipv4_packet_offload);
	if (inet_upper_offload_add(&udp4_offload, IPPROTO_UDP) ||
	    inet_upper_offload_add(&ipv4_in_ipv4_offload, 4))
		pr_crit("IPv4: cannot add the offload records\n");
}

} // extern "C"
