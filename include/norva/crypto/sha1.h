/* SHA-1 (FIPS 180-4) and HMAC-SHA1 (RFC 2104) of the crypto library. */
#pragma once

#include <norva/types.h>

/* Streams data through a 64-byte block buffer, with init, then updates, then final, and builds
   HMAC on top by starting an ordinary SHA-1 context from a prepared inner state. */
#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE  64

struct sha1_hash_ctx {
	u32 h[5];
	/* Fills offsets 20 to 23, so that bytes lands on its 8-byte boundary at 24 and the size comes
	   to 96. */
	u32 reserved;
	alignas(8) u64 bytes;
	u8 buf[SHA1_BLOCK_SIZE];
};
static_assert(sizeof(sha1_hash_ctx) == 96);

struct hmac_sha1_prepared_key {
	u32 istate[5];
	u32 ostate[5];
};
static_assert(sizeof(hmac_sha1_prepared_key) == 40);

struct hmac_sha1_hash_ctx {
	sha1_hash_ctx inner;
	/* Carried from the prepared key for the outer hash, because hmac_sha1_final is given no key. */
	u32 ostate[5];
};
static_assert(sizeof(hmac_sha1_hash_ctx) == 120);

extern "C" {
void sha1_init(sha1_hash_ctx *ctx);
void sha1_update(sha1_hash_ctx *ctx, const u8 *data, size_t length);
void sha1_final(sha1_hash_ctx *ctx, u8 *digest);
void sha1(const u8 *data, size_t length, u8 *digest);
void hmac_sha1_preparekey(hmac_sha1_prepared_key *key, const u8 *raw, size_t length);
void hmac_sha1_init(hmac_sha1_hash_ctx *ctx, const hmac_sha1_prepared_key *key);
void hmac_sha1_final(hmac_sha1_hash_ctx *ctx, u8 *mac);
void hmac_sha1(const hmac_sha1_prepared_key *key, const u8 *data, size_t length, u8 *mac);
/* The compression function over whole blocks (the engines' fallback uses it too). */
void sha1_blocks(u32 *h, const u8 *data, size_t blocks);
}

static inline void hmac_sha1_update(hmac_sha1_hash_ctx *ctx, const u8 *data, size_t length)
{
	sha1_update(&ctx->inner, data, length);
}
