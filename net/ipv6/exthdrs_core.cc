/*
 * The extension-header walkers: which next-header numbers name extension
 * headers, the walk to the first header that is not one, the search for a
 * given header through the chain (fragments and authentication headers
 * handled as the callers ask), and the place where a fragment header goes
 * when a packet is cut. Offsets are from the packet's data; they may reach
 * back into the linear headers before it.
 */
#include <norva/errno.h>
#include <norva/ipv6.h>
#include <norva/string.h>

#include "ipv6_internal.h"

namespace
{

constexpr int MAX_EXT_HEADERS = 12;

/* Copies len bytes at offset (from the data; negative reaches into the linear head before it):
 * true when they were there. */
bool read_bytes(const skbuff *skb, int offset, void *to, u32 len)
{
	if (offset < 0) {
		if (skb->data + offset < skb->head || offset + int(len) > int(skb_headlen(skb)))
			return false;
		memcpy(to, skb->data + offset, len);
		return true;
	}
	return skb_copy_bits(skb, u32(offset), to, len) == 0;
}

/* The length of an extension header from its second byte. */
u32 ext_header_len(u8 nexthdr, u8 hdrlen)
{
	if (nexthdr == NEXTHDR_FRAGMENT)
		return 8;
	if (nexthdr == NEXTHDR_AUTH)
		return (u32(hdrlen) + 2) * 4;
	return (u32(hdrlen) + 1) * 8;
}

} // namespace

extern "C" {

bool ipv6_ext_header_is(u8 nexthdr)
{
	return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING ||
	       nexthdr == NEXTHDR_FRAGMENT || nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE ||
	       nexthdr == NEXTHDR_DEST;
}

int ipv6_skip_ext_headers(const skbuff *skb, int start, u8 *nexthdrp, be16 *frag_offp)
{
	u8 nexthdr = *nexthdrp;
	int count = 0;
	*frag_offp = be16{};
	while (ipv6_ext_header_is(nexthdr)) {
		if (nexthdr == NEXTHDR_NONE || ++count > MAX_EXT_HEADERS)
			return -1;
		u8 hp[2];
		if (!read_bytes(skb, start, hp, 2))
			return -1;
		if (nexthdr == NEXTHDR_FRAGMENT) {
			be16 fo;
			if (!read_bytes(skb, start + 2, &fo, 2))
				return -1;
			*frag_offp = fo;
			if (be16_to_cpu(fo) & IPV6_FRAG_OFFSET)
				break;
		}
		start += int(ext_header_len(nexthdr, hp[1]));
		nexthdr = hp[0];
	}
	*nexthdrp = nexthdr;
	return start;
}

int ipv6_find_hdr(const skbuff *skb, unsigned *offset, int target, u16 *fragoff, int *flags)
{
	int start = skb_network_offset(skb) + int(sizeof(ipv6_header));
	ipv6_header ip6;
	if (*offset) {
		if (!read_bytes(skb, int(*offset), &ip6, sizeof(ip6)) || ipv6_version(&ip6) != 6)
			return -EBADMSG;
		start = int(*offset) + int(sizeof(ip6));
	} else if (!read_bytes(skb, skb_network_offset(skb), &ip6, sizeof(ip6))) {
		return -EBADMSG;
	}
	u8 nexthdr = ip6.nexthdr;
	int count = 0;
	bool found;
	for (;;) {
		found = nexthdr == target;
		if (!ipv6_ext_header_is(nexthdr) || nexthdr == NEXTHDR_NONE) {
			if (target < 0 || found)
				break;
			return -ENOENT;
		}
		if (++count > MAX_EXT_HEADERS)
			return -EBADMSG;
		u8 hp[4];
		if (!read_bytes(skb, start, hp, 2))
			return -EBADMSG;
		if (nexthdr == NEXTHDR_ROUTING) {
			if (!read_bytes(skb, start, hp, 4))
				return -EBADMSG;
			if (flags && (*flags & IP6_FH_F_SKIP_RH) && hp[3] == 0)
				found = false;
		}
		if (nexthdr == NEXTHDR_FRAGMENT) {
			if (flags)
				*flags |= IP6_FH_F_FRAG;
			be16 fo;
			if (!read_bytes(skb, start + 2, &fo, 2))
				return -EBADMSG;
			u16 frag_off = be16_to_cpu(fo) & IPV6_FRAG_OFFSET;
			if (frag_off) {
				if (target < 0 &&
				    (!ipv6_ext_header_is(hp[0]) || hp[0] == NEXTHDR_NONE)) {
					if (fragoff)
						*fragoff = frag_off;
					return hp[0];
				}
				if (!found)
					return -ENOENT;
				if (fragoff)
					*fragoff = frag_off;
				break;
			}
		} else if (nexthdr == NEXTHDR_AUTH && flags && (*flags & IP6_FH_F_AUTH) &&
			   target < 0) {
			break;
		}
		if (found)
			break;
		u32 hdrlen = ext_header_len(nexthdr, hp[1]);
		if (start + int(hdrlen) > int(skb->len))
			return -EBADMSG;
		nexthdr = hp[0];
		start += int(hdrlen);
	}
	*offset = unsigned(start);
	return nexthdr;
}

int ipv6_frag_insert_offset(skbuff *skb, u8 **nexthdr)
{
	u8 *net = skb_network_header(skb);
	u32 packet_len = u32(skb_tail_pointer(skb) - net);
	u32 offset = sizeof(ipv6_header);
	bool routing_seen = false;
	*nexthdr = &ipv6_hdr(skb)->nexthdr;
	while (offset <= packet_len) {
		switch (**nexthdr) {
		case NEXTHDR_HOP:
			break;
		case NEXTHDR_ROUTING:
			routing_seen = true;
			break;
		case NEXTHDR_DEST:
			if (routing_seen)
				return int(offset);
			break;
		default:
			return int(offset);
		}
		if (offset + 2 > packet_len)
			return -EINVAL;
		u8 *h = net + offset;
		offset += (u32(h[1]) + 1) * 8;
		if (offset > 0xffff)
			return -EINVAL;
		*nexthdr = h;
	}
	return -EINVAL;
}

} // extern "C"
