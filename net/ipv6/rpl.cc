/*
 * RPL source-routing header compression: the addresses of a received
 * header are expanded against the destination, and after the next hop
 * has been swapped in they are compressed again against the new one,
 * eliding as many leading bytes as all of them share with it (at most
 * 15).
 */
#include <norva/rpl.h>
#include <norva/string.h>

namespace
{

/* How many leading bytes a and b share, at most 15. */
u32 shared_prefix(const u8 *a, const u8 *b)
{
	u32 i = 0;
	while (i < 15 && a[i] == b[i])
		i++;
	return i;
}

} // namespace

extern "C" {

void rpl_srh_decompress(ipv6_rpl_header *out, const ipv6_rpl_header *in, const in6_addr *daddr,
			u8 n)
{
	u32 cmpri = in->cmpr >> 4, cmpre = in->cmpr & 0xf;
	out->nexthdr = in->nexthdr;
	out->type = in->type;
	out->segments_left = in->segments_left;
	out->hdrlen = u8((u32(n) + 1) * 2);
	out->cmpr = 0;
	out->pad_reserved &= 0x0f;
	const u8 *src = rpl_addresses(in);
	u8 *dst = rpl_addresses(out);
	for (u32 i = 0; i < n; i++) {
		memcpy(dst + 16 * i, daddr->s6_addr, cmpri);
		memcpy(dst + 16 * i + cmpri, src + i * (16 - cmpri), 16 - cmpri);
	}
	memcpy(dst + 16 * u32(n), daddr->s6_addr, cmpre);
	memcpy(dst + 16 * u32(n) + cmpre, src + u32(n) * (16 - cmpri), 16 - cmpre);
}

void rpl_srh_compress(ipv6_rpl_header *out, const ipv6_rpl_header *in, const in6_addr *daddr, u8 n)
{
	const u8 *src = rpl_addresses(in);
	u32 cmpri = 15;
	for (u32 i = 0; i < n; i++) {
		u32 shared = shared_prefix(src + 16 * i, daddr->s6_addr);
		if (shared < cmpri)
			cmpri = shared;
	}
	u32 cmpre = shared_prefix(src + 16 * u32(n), daddr->s6_addr);
	u32 total = (16 - cmpri) * n + (16 - cmpre);
	u32 pad = (8 - total % 8) % 8;
	out->nexthdr = in->nexthdr;
	out->type = in->type;
	out->segments_left = in->segments_left;
	out->hdrlen = u8((total + 7) / 8);
	out->cmpr = u8(cmpri << 4 | cmpre);
	out->pad_reserved = u8((out->pad_reserved & 0x0f) | pad << 4);
	u8 *dst = rpl_addresses(out);
	for (u32 i = 0; i < n; i++)
		memcpy(dst + i * (16 - cmpri), src + 16 * i + cmpri, 16 - cmpri);
	memcpy(dst + u32(n) * (16 - cmpri), src + 16 * u32(n) + cmpre, 16 - cmpre);
	memset(dst + total, 0, pad);
}

} // extern "C"
