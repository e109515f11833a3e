/* SHA-224 and SHA-256 (FIPS 180-4) and their HMACs (RFC 2104, RFC 4231). */
#pragma once

#include <norva/types.h>

/* SHA-224 and SHA-256 share one context and one update, and the HMACs wrap that same context.
   Nothing in a context records the variant, so init and final must be paired by the caller:
   sha224_init with sha224_final, sha256_init with sha256_final. A prepared HMAC key is only read
   by init, so it can start many messages. */
#define SHA224_DIGEST_SIZE 28
#define SHA256_DIGEST_SIZE 32
#define SHA256_BLOCK_SIZE  64

/* One context serves both: only the initial values and the output length differ. */
struct sha256_hash_ctx {
	/* SHA-224 needs all eight words while hashing too; its digest is the first seven, 7 * 4 = 28
	   bytes. */
	u32 h[8];
	alignas(8) u64 bytes;
	u8 buf[SHA256_BLOCK_SIZE];
};
static_assert(sizeof(sha256_hash_ctx) == 104);

struct hmac_sha256_prepared_key {
	u32 istate[8];
	u32 ostate[8];
};
static_assert(sizeof(hmac_sha256_prepared_key) == 64);

struct hmac_sha256_hash_ctx {
	sha256_hash_ctx inner;
	u32 ostate[8];
};
static_assert(sizeof(hmac_sha256_hash_ctx) == 136);

extern "C" {
void sha224_init(sha256_hash_ctx *ctx);
void sha256_init(sha256_hash_ctx *ctx);
void __sha256_update(sha256_hash_ctx *ctx, const u8 *data, size_t length);
void sha224_final(sha256_hash_ctx *ctx, u8 *digest);
void sha256_final(sha256_hash_ctx *ctx, u8 *digest);
void sha224(const u8 *data, size_t length, u8 *digest);
void sha256(const u8 *data, size_t length, u8 *digest);
void hmac_sha224_preparekey(hmac_sha256_prepared_key *key, const u8 *raw, size_t length);
void hmac_sha256_preparekey(hmac_sha256_prepared_key *key, const u8 *raw, size_t length);
/* Serves both HMACs: the variant lives in the prepared key's states, so a key from
   hmac_sha224_preparekey must end in hmac_sha224_final. */
void __hmac_sha256_init(hmac_sha256_hash_ctx *ctx, const hmac_sha256_prepared_key *key);
void hmac_sha256_init_usingrawkey(hmac_sha256_hash_ctx *ctx, const u8 *raw, size_t length);
void hmac_sha224_final(hmac_sha256_hash_ctx *ctx, u8 *mac);
void hmac_sha256_final(hmac_sha256_hash_ctx *ctx, u8 *mac);
void hmac_sha224(const hmac_sha256_prepared_key *key, const u8 *data, size_t length, u8 *mac);
void hmac_sha256(const hmac_sha256_prepared_key *key, const u8 *data, size_t length, u8 *mac);
void sha256_blocks(u32 *h, const u8 *data, size_t blocks);
}

static inline void sha224_update(sha256_hash_ctx *ctx, const u8 *data, size_t length)
{
	__sha256_update(ctx, data, length);
}
static inline void sha256_update(sha256_hash_ctx *ctx, const u8 *data, size_t length)
{
	__sha256_update(ctx, data, length);
}
static inline void hmac_sha256_update(hmac_sha256_hash_ctx *ctx, const u8 *data, size_t length)
{
	__sha256_update(&ctx->inner, data, length);
}
