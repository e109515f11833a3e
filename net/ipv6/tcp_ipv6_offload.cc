/*
 * Receive coalescing of TCP over IPv6: the checksum checked over the IPv6
 * pseudo-header, then the core shared with IPv4 (whose network-header check
 * compares the traffic class and hop limit), and the completion that makes
 * the merged packet's checksum partial over the IPv6 pseudo-header.
 */
#include <norva/gro.h>
#include <norva/ipv6.h>
#include <norva/netdevice.h>
#include <norva/string.h>

#include <asm/checksum.h>

#include "../ipv4/tcp_internal.h"
#include "ipv6_sock.h"

namespace
{

const ipv6_header *coalescing_ipv6_header(skbuff *skb)
{
	gro_control_block *cb = gro_control(skb);
	return reinterpret_cast<const ipv6_header *>(skb->data +
						     cb->network_offsets[cb->encap_mark & 1]);
}

} // namespace

extern "C" {

skbuff *tcp6_coalesce_receive(list_head *head, skbuff *skb)
{
	gro_control_block *cb = gro_control(skb);
	u32 off = cb->data_offset;
	bool device_partial = skb->ip_summed == SKB_CSUM_PARTIAL && skb->csum_start >= off;
	if (!cb->flush && !device_partial) {
		const ipv6_header *h = coalescing_ipv6_header(skb);
		struct {
			u8 addrs[32];
			be32 len;
			u8 zero[3];
			u8 nexthdr;
		} ph = {};
		static_assert(sizeof(ph) == 40);
		memcpy(ph.addrs, &h->saddr, 16);
		memcpy(ph.addrs + 16, &h->daddr, 16);
		ph.len = cpu_to_be32(skb->len - off);
		ph.nexthdr = IPPROTO_TCP;
		if (gro_checksum_complete(skb, __csum_partial(&ph, sizeof(ph), 0))) {
			cb->flush = 1;
			return nullptr;
		}
	}
	return tcp_coalesce_pull(head, skb);
}

int tcp6_coalesce_complete(skbuff *skb, int thoff)
{
	const ipv6_header *h = coalescing_ipv6_header(skb);
	auto *th = reinterpret_cast<tcp_header *>(skb->data + thoff);
	th->check = cpu_to_be16(
	    u16(~csum_ipv6_magic(&h->saddr, &h->daddr, skb->len - u32(thoff), IPPROTO_TCP, 0)));
	skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
	tcp_coalesce_complete(skb);
	return 0;
}

} // extern "C"
