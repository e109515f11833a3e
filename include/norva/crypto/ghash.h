/*
 * GHASH (SP 800-38D), computed in the POLYVAL field (RFC 8452) with
 * carry-less products built from integer multiplications: no table and no
 * data-dependent branch.
 */
#pragma once

#include <norva/types.h>

/* mulX_POLYVAL(ByteReverse(H)), little-endian. */
struct ghash_prepared_key {
	u8 h[16];
};
static_assert(sizeof(ghash_prepared_key) == 16);

struct ghash_hash_ctx {
	const ghash_prepared_key *key;
	u32 reserved;
	u8 acc[16]; /* POLYVAL order: the block bytes reversed */
	u32 pending;
};
static_assert(sizeof(ghash_hash_ctx) == 28);

extern "C" {
void ghash_preparekey(ghash_prepared_key *key, const u8 *raw);
void ghash_init(ghash_hash_ctx *ctx, const ghash_prepared_key *key);
void ghash_update(ghash_hash_ctx *ctx, const u8 *data, size_t length);
void ghash_final(ghash_hash_ctx *ctx, u8 *out);
void ghash_field_mul(u8 *accumulator, const ghash_prepared_key *key);
}
