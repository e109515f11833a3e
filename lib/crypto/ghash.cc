/*
 * GHASH in the POLYVAL field: GHASH(H, X) is the byte reversal of
 * POLYVAL(mulX_POLYVAL(ByteReverse(H)), the byte-reversed blocks) (RFC
 * 8452, appendix A). Field elements are 128-bit little-endian numbers. The
 * product is carry-less and constant-time: Karatsuba from 64 x 64 and
 * 32 x 32 products, each of those from integer multiplications of four
 * interleaved bit lanes whose three-bit gaps absorb the carries; the
 * reduction multiplies by x^-128 with shifts.
 */
#include <norva/byteorder.h>
#include <norva/crypto/ghash.h>
#include <norva/crypto/utils.h>
#include <norva/string.h>

namespace
{

struct u128 {
	u64 lo, hi;
};

u64 ghash_clmul32(u32 a, u32 b)
{
	constexpr u32 m0 = 0x11111111, m1 = 0x22222222, m2 = 0x44444444, m3 = 0x88888888;
	u64 a0 = a & m0, a1 = a & m1, a2 = a & m2, a3 = a & m3;
	u64 b0 = b & m0, b1 = b & m1, b2 = b & m2, b3 = b & m3;
	u64 z0 = (a0 * b0) ^ (a1 * b3) ^ (a2 * b2) ^ (a3 * b1);
	u64 z1 = (a0 * b1) ^ (a1 * b0) ^ (a2 * b3) ^ (a3 * b2);
	u64 z2 = (a0 * b2) ^ (a1 * b1) ^ (a2 * b0) ^ (a3 * b3);
	u64 z3 = (a0 * b3) ^ (a1 * b2) ^ (a2 * b1) ^ (a3 * b0);
	return (z0 & 0x1111111111111111ull) | (z1 & 0x2222222222222222ull) |
	       (z2 & 0x4444444444444444ull) | (z3 & 0x8888888888888888ull);
}

u128 ghash_clmul64(u64 a, u64 b)
{
	u32 a0 = u32(a), a1 = u32(a >> 32), b0 = u32(b), b1 = u32(b >> 32);
	u64 lo = ghash_clmul32(a0, b0);
	u64 hi = ghash_clmul32(a1, b1);
	u64 mid = ghash_clmul32(a0 ^ a1, b0 ^ b1) ^ lo ^ hi;
	return {lo ^ (mid << 32), hi ^ (mid >> 32)};
}

/* c = a * b, 256 bits as eight 32-bit words, lowest first. */
void clmul128(u32 *c, u128 a, u128 b)
{
	u128 lo = ghash_clmul64(a.lo, b.lo);
	u128 hi = ghash_clmul64(a.hi, b.hi);
	u128 mid = ghash_clmul64(a.lo ^ a.hi, b.lo ^ b.hi);
	mid.lo ^= lo.lo ^ hi.lo;
	mid.hi ^= lo.hi ^ hi.hi;
	u64 w0 = lo.lo, w1 = lo.hi ^ mid.lo, w2 = hi.lo ^ mid.hi, w3 = hi.hi;
	u64 w[4] = {w0, w1, w2, w3};
	for (int i = 0; i < 4; i++) {
		c[2 * i] = u32(w[i]);
		c[2 * i + 1] = u32(w[i] >> 32);
	}
}

u128 load128(const u8 *p)
{
	return {get_unaligned_le64(p), get_unaligned_le64(p + 8)};
}

void store128(u8 *p, u128 v)
{
	put_unaligned_le64(v.lo, p);
	put_unaligned_le64(v.hi, p + 8);
}

} // namespace

extern "C" {

void ghash_preparekey(ghash_prepared_key *key, const u8 *raw)
{
	/* ByteReverse(H) read little-endian is H read big-endian; then times x. */
	u128 h = {get_unaligned_be64(raw + 8), get_unaligned_be64(raw)};
	u64 top = h.hi >> 63;
	h.hi = h.hi << 1 | h.lo >> 63;
	h.lo = h.lo << 1 | top;
	h.hi ^= (0xc2ull << 56) & (0 - top);
	store128(key->h, h);
}

void ghash_field_mul(u8 *accumulator, const ghash_prepared_key *key)
{
	u32 c[8];
	clmul128(c, load128(accumulator), load128(key->h));
	/*
	 * Multiply by x^-128 modulo x^128 + x^127 + x^126 + x^121 + 1: each low
	 * word q is cancelled by adding q times the polynomial, which lands at
	 * bit offsets 121, 126, 127 and 128 above it.
	 */
	for (int i = 0; i < 4; i++) {
		u32 q = c[i];
		c[i + 3] ^= (q << 25) ^ (q << 30) ^ (q << 31);
		c[i + 4] ^= q ^ (q >> 7) ^ (q >> 2) ^ (q >> 1);
	}
	for (int i = 0; i < 4; i++)
		put_unaligned_le32(c[4 + i], accumulator + 4 * i);
	crypto_wipe(c, sizeof(c));
}

void ghash_init(ghash_hash_ctx *ctx, const ghash_prepared_key *key)
{
	memset(ctx, 0, sizeof(*ctx));
	ctx->key = key;
}

void ghash_update(ghash_hash_ctx *ctx, const u8 *data, size_t length)
{
	if (ctx->pending) {
		while (length && ctx->pending < 16) {
			ctx->acc[15 - ctx->pending++] ^= *data++;
			length--;
		}
		if (ctx->pending < 16)
			return;
		ghash_field_mul(ctx->acc, ctx->key);
		ctx->pending = 0;
	}
	for (; length >= 16; length -= 16, data += 16) {
		for (int i = 0; i < 16; i++)
			ctx->acc[15 - i] ^= data[i];
		ghash_field_mul(ctx->acc, ctx->key);
	}
	for (size_t i = 0; i < length; i++)
		ctx->acc[15 - i] ^= data[i];
	ctx->pending = u32(length);
}

void ghash_final(ghash_hash_ctx *ctx, u8 *out)
{
	if (ctx->pending)
		ghash_field_mul(ctx->acc, ctx->key);
	for (int i = 0; i < 16; i++)
		out[i] = ctx->acc[15 - i];
	crypto_wipe(ctx, sizeof(*ctx));
}
}
