/*
 * The RPL source-routing header (routing type 3): every address but the
 * last carries only its bytes after the first CmprI, the last its bytes
 * after the first CmprE, the elided bytes being those of the packet's
 * destination. The helpers turn such a header into one of full addresses
 * and back.
 */
#pragma once

#include <norva/ipv6.h>
#include <norva/types.h>

struct ipv6_rpl_header {
	u8 nexthdr;
	u8 hdrlen;
	u8 type;
	u8 segments_left;
	u8 cmpr;         /* CmprI in the high 4 bits, CmprE in the low 4 */
	u8 pad_reserved; /* Pad in the high 4 bits */
	u8 reserved[2];
};
static_assert(sizeof(ipv6_rpl_header) == 8);

static inline u8 *rpl_addresses(ipv6_rpl_header *h)
{
	return reinterpret_cast<u8 *>(h) + sizeof(*h);
}
static inline const u8 *rpl_addresses(const ipv6_rpl_header *h)
{
	return reinterpret_cast<const u8 *>(h) + sizeof(*h);
}

extern "C" {
/* n is the number of addresses before the last one. out gets the header with full addresses
 * (its reserved bits are left as they are). */
void rpl_srh_decompress(ipv6_rpl_header *out, const ipv6_rpl_header *in, const in6_addr *daddr,
			u8 n);
/* in holds full addresses; out gets them compressed against daddr. */
void rpl_srh_compress(ipv6_rpl_header *out, const ipv6_rpl_header *in, const in6_addr *daddr, u8 n);
/* Whether the segments come back to this host after leaving it (see its definition). */
int ipv6_rpl_segments_loop(net_namespace *net, const in6_addr *segs, int count);
}
