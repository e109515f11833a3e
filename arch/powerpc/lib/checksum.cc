/*
 * Internet checksums: 32-bit ones'-complement accumulation of big-endian
 * words with their carries. The copy-and-sum copies through the user copy
 * (a fault ends it with a sum of 0, which no valid sum is) and sums the
 * bytes as a stream from its first byte, so an odd destination folds to
 * the same checksum as an even one.
 */
#include <asm/checksum.h>
#include <norva/user_copy.h>

namespace
{

u32 load_be32(const u8 *p)
{
	return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
}

u32 load_be16(const u8 *p)
{
	return (u32(p[0]) << 8) | p[1];
}

u32 fold_carries(u64 acc)
{
	while (acc >> 32)
		acc = (acc & 0xffffffffu) + (acc >> 32);
	return u32(acc);
}

/* Words, then a trailing halfword and a trailing byte in its halfword's high half. */
u64 stream_sum(const u8 *p, int len, u64 acc)
{
	for (; len >= 4; p += 4, len -= 4)
		acc += load_be32(p);
	if (len & 2) {
		acc += load_be16(p);
		p += 2;
	}
	if (len & 1)
		acc += u32(*p) << 8;
	return acc;
}

} // namespace

extern "C" {

u32 __csum_partial(const void *buf, int len, u32 sum)
{
	const u8 *p = static_cast<const u8 *>(buf);
	u64 acc = sum;
	if (len >= 4 && (reinterpret_cast<uintptr_t>(p) & 3) == 2) {
		acc += load_be16(p);
		p += 2;
		len -= 2;
	}
	return fold_carries(stream_sum(p, len, acc));
}

u32 ppc_csum_partial_copy(const void *src, void *dst, int len)
{
	if (len > 0 && ppc_copy_tofrom_user(dst, src, static_cast<unsigned long>(len)))
		return 0;
	return fold_carries(stream_sum(static_cast<const u8 *>(dst), len, 0xffffffffu));
}

u16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u32 proto, u32 sum)
{
	const u8 *s = static_cast<const u8 *>(saddr), *d = static_cast<const u8 *>(daddr);
	u64 acc = sum;
	for (unsigned i = 0; i < 16; i += 4)
		acc += u64(load_be32(s + i)) + load_be32(d + i);
	acc += u64(len) + proto;
	u32 v = fold_carries(acc);
	/* The top half of v + (v rotated by 16) is the folded sum. */
	v += (v << 16) | (v >> 16);
	return u16(~v >> 16);
}
}
