/*
 * SHA-1 (FIPS 180-4) with HMAC-SHA1. The compression is unrolled through
 * macros: the 80 steps with their four functions, the 16-word message
 * schedule kept as a ring. The HMAC outer hash is one compression of a
 * block assembled in the inner context's own buffer.
 */
#include <norva/byteorder.h>
#include <norva/crypto/sha1.h>
#include <norva/crypto/utils.h>
#include <norva/string.h>

#include "md_block.h"

namespace
{

// Computes SHA-1 digests and HMACs from one compression function. A context goes through init, any
// number of updates and one final, which pads, writes the digest and wipes it; block buffering and
// padding come from md_block.h. For HMAC a key is first reduced to two chaining states, inner and
// outer. Each message starts from copies of them, so one prepared key serves many messages without
// hashing the key again.
constexpr u32 sha1_iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

inline u32 rol32(u32 v, unsigned n)
{
	return v << n | v >> (32 - n);
}

// Makes word i from words i - 3, i - 8, i - 14 and i - 16, written as +13, +8, +2 and +0 modulo
// 16. For i = 16 it reads slots 13, 8, 2 and 0, then overwrites slot 0.
#define SHA1_W(i)    \
	(w[(i)&15] = \
	     rol32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// The argument wi must be expanded just once, since SHA1_W changes the ring each time it is
// evaluated. The new value lands in e, and callers rename the variables instead of moving them.
#define SHA1_STEP(a, b, c, d, e, f, k, wi)           \
	do {                                         \
		e += rol32(a, 5) + (f) + (k) + (wi); \
		b = rol32(b, 30);                    \
	} while (0)
// Bitwise choice: where b is 1 the result is d ^ c ^ d = c, where b is 0 it is d.
#define F1(b, c, d) (d ^ (b & (c ^ d)))
#define F2(b, c, d) (b ^ c ^ d)
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
#define F3(b, c, d) ((b & c) | (d & (b | c)))
// After five steps each name is back in its first role, so groups can follow one another directly.
#define ROUND5(i, F, k, W)                                 \
	SHA1_STEP(a, b, c, d, e, F(b, c, d), k, W(i));     \
	SHA1_STEP(e, a, b, c, d, F(a, b, c), k, W(i + 1)); \
	SHA1_STEP(d, e, a, b, c, F(e, a, b), k, W(i + 2)); \
	SHA1_STEP(c, d, e, a, b, F(d, e, a), k, W(i + 3)); \
	SHA1_STEP(b, c, d, e, a, F(c, d, e), k, W(i + 4))
#define W_LOAD(i) (w[i] = get_unaligned_be32(data + 4 * (i)))

void sha1_compress(u32 *h, const u8 *data, size_t blocks)
{
	u32 w[16];
	for (; blocks; blocks--, data += 64) {
		u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
		ROUND5(0, F1, 0x5a827999, W_LOAD);
		ROUND5(5, F1, 0x5a827999, W_LOAD);
		ROUND5(10, F1, 0x5a827999, W_LOAD);
		// The word source changes after step 15, in the middle of a group of five, so steps 15 to
		// 19 are written out.
		SHA1_STEP(a, b, c, d, e, F1(b, c, d), 0x5a827999, W_LOAD(15));
		SHA1_STEP(e, a, b, c, d, F1(a, b, c), 0x5a827999, SHA1_W(16));
		SHA1_STEP(d, e, a, b, c, F1(e, a, b), 0x5a827999, SHA1_W(17));
		SHA1_STEP(c, d, e, a, b, F1(d, e, a), 0x5a827999, SHA1_W(18));
		SHA1_STEP(b, c, d, e, a, F1(c, d, e), 0x5a827999, SHA1_W(19));
		ROUND5(20, F2, 0x6ed9eba1, SHA1_W);
		ROUND5(25, F2, 0x6ed9eba1, SHA1_W);
		ROUND5(30, F2, 0x6ed9eba1, SHA1_W);
		ROUND5(35, F2, 0x6ed9eba1, SHA1_W);
		ROUND5(40, F3, 0x8f1bbcdc, SHA1_W);
		ROUND5(45, F3, 0x8f1bbcdc, SHA1_W);
		ROUND5(50, F3, 0x8f1bbcdc, SHA1_W);
		ROUND5(55, F3, 0x8f1bbcdc, SHA1_W);
		ROUND5(60, F2, 0xca62c1d6, SHA1_W);
		ROUND5(65, F2, 0xca62c1d6, SHA1_W);
		ROUND5(70, F2, 0xca62c1d6, SHA1_W);
		ROUND5(75, F2, 0xca62c1d6, SHA1_W);
		h[0] += a;
		h[1] += b;
		h[2] += c;
		h[3] += d;
		h[4] += e;
	}
	// The ring holds message words, or key bytes when an HMAC pad block is compressed.
	crypto_wipe(w, sizeof(w));
}

#undef ROUND5
#undef F1
#undef F2
#undef F3
#undef SHA1_STEP
#undef SHA1_W
#undef W_LOAD

} // namespace

extern "C" {

void sha1_blocks(u32 *h, const u8 *data, size_t blocks)
{
	sha1_compress(h, data, blocks);
}

void sha1_init(sha1_hash_ctx *ctx)
{
	memcpy(ctx->h, sha1_iv, sizeof(sha1_iv));
	ctx->reserved = 0;
	ctx->bytes = 0;
}

void sha1_update(sha1_hash_ctx *ctx, const u8 *data, size_t length)
{
	md_update(ctx->h, &ctx->bytes, ctx->buf, data, length, sha1_compress);
}

void sha1_final(sha1_hash_ctx *ctx, u8 *digest)
{
	md_pad(ctx->h, ctx->bytes, ctx->buf, sha1_compress);
	md_output(digest, ctx->h, 5);
	crypto_wipe(ctx, sizeof(*ctx));
}

void sha1(const u8 *data, size_t length, u8 *digest)
{
	sha1_hash_ctx ctx;
	sha1_init(&ctx);
	sha1_update(&ctx, data, length);
	sha1_final(&ctx, digest);
}

// A key of up to 64 bytes is zero-filled to a block; a longer one is replaced by its 20-byte
// digest and 44 zeros.
void hmac_sha1_preparekey(hmac_sha1_prepared_key *key, const u8 *raw, size_t length)
{
	u8 block[SHA1_BLOCK_SIZE] = {};
	if (length > SHA1_BLOCK_SIZE)
		sha1(raw, length, block);
	else
		memcpy(block, raw, length);
	md_hmac_pad_state(key->istate, sha1_iv, 5, block, 0x36, sha1_compress);
	md_hmac_pad_state(key->ostate, sha1_iv, 5, block, 0x5c, sha1_compress);
	crypto_wipe(block, sizeof(block));
}

void hmac_sha1_init(hmac_sha1_hash_ctx *ctx, const hmac_sha1_prepared_key *key)
{
	memcpy(ctx->inner.h, key->istate, sizeof(key->istate));
	ctx->inner.reserved = 0;
	// The pad block is already in istate, so it is counted here: an 8-byte message ends with a
	// length of 72 bytes, or 576 bits. Since 64 % 64 is 0, the buffer counts as empty.
	ctx->inner.bytes = SHA1_BLOCK_SIZE;
	memcpy(ctx->ostate, key->ostate, sizeof(key->ostate));
}

// Works in the context's own buffer and outer state, so the context is spent afterwards.
void hmac_sha1_final(hmac_sha1_hash_ctx *ctx, u8 *mac)
{
	sha1_hash_ctx *in = &ctx->inner;
	md_hmac_finish(in->h, in->bytes, in->buf, ctx->ostate, SHA1_DIGEST_SIZE, mac,
		       sha1_compress);
	crypto_wipe(ctx, sizeof(*ctx));
}

void hmac_sha1(const hmac_sha1_prepared_key *key, const u8 *data, size_t length, u8 *mac)
{
	hmac_sha1_hash_ctx ctx;
	hmac_sha1_init(&ctx, key);
	hmac_sha1_update(&ctx, data, length);
	hmac_sha1_final(&ctx, mac);
}
}
