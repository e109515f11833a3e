/*
 * SHA-224 and SHA-256 (FIPS 180-4) with their HMACs. The compression
 * keeps the schedule in a window of 16 words, each later word made in the
 * place of the one 16 before it as its step comes, and runs eight steps per
 * pass with the working variables renamed by the macro instead of moved;
 * the window is wiped after the blocks.
 */
#include <norva/byteorder.h>
#include <norva/crypto/sha2.h>
#include <norva/crypto/utils.h>
#include <norva/string.h>

#include "md_block.h"

namespace
{

// Computes SHA-224 and SHA-256 digests and HMACs. The two hashes share context, update and
// compression and differ only in their initial words and the number of digest words put out.
// Nothing in a context records which one it runs, so the caller must pair init or key preparation
// with the matching final. HMAC keys are reduced to an inner and an outer chaining state that each
// message copies, and the final functions wipe the context.
constexpr u32 sha224_iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
			      0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr u32 sha256_iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
			      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr u32 k256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// As the other shift is by 32 - n, n must lie in 1 to 31.
inline u32 ror32(u32 v, unsigned n)
{
	return v >> n | v << (32 - n);
}

// S0 and S1 mix the working variables, while s0 and s1, told apart only by case, build the
// schedule.
#define S0(x)        (ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22))
#define S1(x)        (ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25))
// The last term is a plain shift, not a rotation, so the low 3 bits drop out of it.
#define s0(x)        (ror32(x, 7) ^ ror32(x, 18) ^ ((x) >> 3))
#define s1(x)        (ror32(x, 17) ^ ror32(x, 19) ^ ((x) >> 10))
// Picks y where x has a 1 bit and z where it has a 0: for x = 1 it gives z ^ y ^ z = y.
#define CH(x, y, z)  ((z) ^ ((x) & ((y) ^ (z))))
// Bitwise majority: x and y both 1 give 1 at once, otherwise z decides if either of them is 1.
#define MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// Only d and h are written; the other six keep their values and change roles in the next call. The
// argument wi must appear just once, because NEXT adds into the window each time it is evaluated.
#define STEP(a, b, c, d, e, f, g, h, i, wi)                        \
	do {                                                       \
		u32 t1 = h + S1(e) + CH(e, f, g) + k256[i] + (wi); \
		u32 t2 = S0(a) + MAJ(a, b, c);                     \
		d += t1;                                           \
		h = t1 + t2;                                       \
	} while (0)
/* The schedule's next word in its 16-word window, in place of word i - 16. */
#define NEXT(i) (w[(i)&15] += s1(w[((i)-2) & 15]) + w[((i)-7) & 15] + s0(w[((i)-15) & 15]))
// Each line shifts the names by one place, so after eight steps they are back where they began and
// the next pass can start. The steps must stay in order, as NEXT reads words that earlier steps
// have just made.
#define EIGHT(i, W)                                            \
	do {                                                   \
		STEP(a, b, c, d, e, f, g, h, i, W(i));         \
		STEP(h, a, b, c, d, e, f, g, i + 1, W(i + 1)); \
		STEP(g, h, a, b, c, d, e, f, i + 2, W(i + 2)); \
		STEP(f, g, h, a, b, c, d, e, i + 3, W(i + 3)); \
		STEP(e, f, g, h, a, b, c, d, i + 4, W(i + 4)); \
		STEP(d, e, f, g, h, a, b, c, i + 5, W(i + 5)); \
		STEP(c, d, e, f, g, h, a, b, i + 6, W(i + 6)); \
		STEP(b, c, d, e, f, g, h, a, i + 7, W(i + 7)); \
	} while (0)
// The first 16 steps take the message words as loaded; NEXT would already overwrite them.
#define FIRST(i) w[i]

void sha256_compress(u32 *state, const u8 *data, size_t blocks)
{
	u32 w[16];
	for (; blocks; blocks--, data += 64) {
		for (int i = 0; i < 16; i++)
			w[i] = get_unaligned_be32(data + 4 * i);
		u32 a = state[0], b = state[1], c = state[2], d = state[3];
		u32 e = state[4], f = state[5], g = state[6], h = state[7];
		EIGHT(0, FIRST);
		EIGHT(8, FIRST);
		// Six passes make the remaining 48 steps, with each i serving both as index into k256 and,
		// modulo 16, into the window.
		for (int i = 16; i < 64; i += 8)
			EIGHT(i, NEXT);
		// Adding the old state back chains this block to the one before it.
		state[0] += a;
		state[1] += b;
		state[2] += c;
		state[3] += d;
		state[4] += e;
		state[5] += f;
		state[6] += g;
		state[7] += h;
	}
	crypto_wipe(w, sizeof(w));
}

#undef FIRST
#undef EIGHT
#undef NEXT
#undef STEP
#undef MAJ
#undef CH
#undef s1
#undef s0
#undef S1
#undef S0

// Serves both HMACs through iv and digest_size. A key longer than 64 bytes is replaced by its
// digest under the same variant: for SHA-224 that is 28 bytes, and the other 36 of the block stay
// zero.
void hmac_prepare(hmac_sha256_prepared_key *key, const u8 *raw, size_t length, const u32 *iv,
		  unsigned digest_size)
{
	u8 block[SHA256_BLOCK_SIZE] = {};
	if (length > SHA256_BLOCK_SIZE) {
		sha256_hash_ctx ctx;
		// Sets up the context by hand because the initial words come from the caller. The buffer
		// needs no clearing, since a count of 0 marks it as empty.
		memcpy(ctx.h, iv, sizeof(ctx.h));
		ctx.bytes = 0;
		__sha256_update(&ctx, raw, length);
		md_pad(ctx.h, ctx.bytes, ctx.buf, sha256_compress);
		md_output(block, ctx.h, digest_size / 4);
		crypto_wipe(&ctx, sizeof(ctx));
	} else {
		memcpy(block, raw, length);
	}
	// The two pads give different first blocks, hence separate states for the inner and the outer
	// hash.
	md_hmac_pad_state(key->istate, iv, 8, block, 0x36, sha256_compress);
	md_hmac_pad_state(key->ostate, iv, 8, block, 0x5c, sha256_compress);
	crypto_wipe(block, sizeof(block));
}

// The wipe comes last because the digest is read from the context's own words.
void sha2_finish(sha256_hash_ctx *ctx, u8 *digest, unsigned words)
{
	md_pad(ctx->h, ctx->bytes, ctx->buf, sha256_compress);
	md_output(digest, ctx->h, words);
	crypto_wipe(ctx, sizeof(*ctx));
}

// The digest size sets how much of the inner digest enters the outer block as well as the length
// of the MAC.
void hmac_finish(hmac_sha256_hash_ctx *ctx, u8 *mac, unsigned digest_size)
{
	sha256_hash_ctx *in = &ctx->inner;
	md_hmac_finish(in->h, in->bytes, in->buf, ctx->ostate, digest_size, mac, sha256_compress);
	crypto_wipe(ctx, sizeof(*ctx));
}

} // namespace

extern "C" {

void sha256_blocks(u32 *h, const u8 *data, size_t blocks)
{
	sha256_compress(h, data, blocks);
}

void sha224_init(sha256_hash_ctx *ctx)
{
	memcpy(ctx->h, sha224_iv, sizeof(ctx->h));
	ctx->bytes = 0;
}

void sha256_init(sha256_hash_ctx *ctx)
{
	memcpy(ctx->h, sha256_iv, sizeof(ctx->h));
	ctx->bytes = 0;
}

// Serves both variants, since the initial words already in the context are what set them apart
// here.
void __sha256_update(sha256_hash_ctx *ctx, const u8 *data, size_t length)
{
	md_update(ctx->h, &ctx->bytes, ctx->buf, data, length, sha256_compress);
}

void sha224_final(sha256_hash_ctx *ctx, u8 *digest)
{
	// 28 / 4 = 7 words are written and the eighth state word is left out, so digest needs room for
	// 28 bytes only.
	sha2_finish(ctx, digest, SHA224_DIGEST_SIZE / 4);
}

void sha256_final(sha256_hash_ctx *ctx, u8 *digest)
{
	sha2_finish(ctx, digest, SHA256_DIGEST_SIZE / 4);
}

void sha224(const u8 *data, size_t length, u8 *digest)
{
	sha256_hash_ctx ctx;
	sha224_init(&ctx);
	__sha256_update(&ctx, data, length);
	sha224_final(&ctx, digest);
}

void sha256(const u8 *data, size_t length, u8 *digest)
{
	sha256_hash_ctx ctx;
	sha256_init(&ctx);
	__sha256_update(&ctx, data, length);
	sha256_final(&ctx, digest);
}

// The prepared key has the same type for both variants, so the compiler won't catch a SHA-224 key
// used with the SHA-256 functions.
void hmac_sha224_preparekey(hmac_sha256_prepared_key *key, const u8 *raw, size_t length)
{
	hmac_prepare(key, raw, length, sha224_iv, SHA224_DIGEST_SIZE);
}

void hmac_sha256_preparekey(hmac_sha256_prepared_key *key, const u8 *raw, size_t length)
{
	hmac_prepare(key, raw, length, sha256_iv, SHA256_DIGEST_SIZE);
}

void __hmac_sha256_init(hmac_sha256_hash_ctx *ctx, const hmac_sha256_prepared_key *key)
{
	memcpy(ctx->inner.h, key->istate, sizeof(key->istate));
	// Counts the key block already compressed into istate, so that the padding encodes the full
	// inner length; the buffer still starts empty.
	ctx->inner.bytes = SHA256_BLOCK_SIZE;
	memcpy(ctx->ostate, key->ostate, sizeof(key->ostate));
}

// Prepares the key and starts the context in one call, for a key used once. It leaves the same
// chaining states and count as preparing and then initialising.
void hmac_sha256_init_usingrawkey(hmac_sha256_hash_ctx *ctx, const u8 *raw, size_t length)
{
	hmac_sha256_prepared_key key;
	hmac_prepare(&key, raw, length, sha256_iv, SHA256_DIGEST_SIZE);
	memcpy(ctx->inner.h, key.istate, sizeof(key.istate));
	memcpy(ctx->ostate, key.ostate, sizeof(key.ostate));
	ctx->inner.bytes = SHA256_BLOCK_SIZE;
	// The local states are as good as the key for making MACs, so they must not stay on the stack.
	crypto_wipe(&key, sizeof(key));
}

void hmac_sha224_final(hmac_sha256_hash_ctx *ctx, u8 *mac)
{
	hmac_finish(ctx, mac, SHA224_DIGEST_SIZE);
}

void hmac_sha256_final(hmac_sha256_hash_ctx *ctx, u8 *mac)
{
	hmac_finish(ctx, mac, SHA256_DIGEST_SIZE);
}

void hmac_sha224(const hmac_sha256_prepared_key *key, const u8 *data, size_t length, u8 *mac)
{
	hmac_sha256_hash_ctx ctx;
	// The common init fits SHA-224 too: the variant is already fixed by the states in the prepared
	// key.
	__hmac_sha256_init(&ctx, key);
	__sha256_update(&ctx.inner, data, length);
	hmac_sha224_final(&ctx, mac);
}

void hmac_sha256(const hmac_sha256_prepared_key *key, const u8 *data, size_t length, u8 *mac)
{
	hmac_sha256_hash_ctx ctx;
	__hmac_sha256_init(&ctx, key);
	// Message data goes into the inner context alone; the outer state is untouched until final.
	__sha256_update(&ctx.inner, data, length);
	hmac_sha256_final(&ctx, mac);
}
}
