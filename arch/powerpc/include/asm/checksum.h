/*
 * The ones'-complement checksums of the network code: the partial sum
 * (32 bits, not folded), the copy that sums what it copies, and the IPv6
 * pseudo-header checksum.
 */
#pragma once

#include <norva/types.h>

extern "C" {
u32 __csum_partial(const void *buf, int len, u32 sum);
/* The partial sum of the copied bytes (start 0xffffffff), or 0 when a fault cut the copy. */
u32 ppc_csum_partial_copy(const void *src, void *dst, int len);
/* The complemented 16-bit checksum of the pseudo-header and sum. */
u16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u32 proto, u32 sum);
}

/* Folds a partial sum to 16 bits. */
static inline u16 csum_fold_partial(u32 sum)
{
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return u16(sum);
}
