/*
 * Segment routing over IPv6: the Segment Routing Header (routing type 4)
 * and the checks the socket options, the receive path and ICMPv6 error
 * handling apply to it; the start-up of the "SEG6" family.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/ipv6.h>
#include <norva/types.h>

struct skbuff;

/* The wire header: 8 bytes, then (last_entry + 1) segments, then TLVs. */
struct ipv6_sr_header {
	u8 nexthdr;
	u8 hdrlen; /* in 8-byte units, not counting the first 8 */
	u8 type;
	u8 segments_left;
	u8 last_entry; /* the index of the segment list's last element */
	u8 flags;
	be16 tag;
	in6_addr segments[];
};
static_assert(sizeof(ipv6_sr_header) == 8);

extern "C" {
/* Whether srh is a valid header of exactly len bytes; reduced admits a list one shorter. */
bool seg6_srh_validate(const ipv6_sr_header *srh, int len, bool reduced);
/* The packet's valid routing header of type 4 (made linear), or none. */
ipv6_sr_header *seg6_srh_get(skbuff *skb, int flags);
/* Marks in opt the header of type 4 found in the packet an ICMPv6 error quotes. */
void seg6_icmp_srh_note(skbuff *skb, ipv6_skb_cb *opt);
[[nodiscard]] int seg6_start(void);
void seg6_stop(void);
}
