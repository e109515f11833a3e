/*
 * BLAKE2s (RFC 7693): the input pool of the random generator. The caller
 * initialises the state (blake2s_hash_init here, or in place); the last
 * block stays buffered so that the final step carries the last-block flag.
 */
#pragma once

#include <norva/types.h>

#define BLAKE2S_BLOCK_SIZE 64
#define BLAKE2S_HASH_SIZE  32
#define BLAKE2S_KEY_SIZE   32

struct blake2s_hash_state {
	u32 h[8];
	u32 t[2];
	u32 f[2];
	u8 buf[BLAKE2S_BLOCK_SIZE];
	u32 buflen;
	u32 outlen;
};
static_assert(sizeof(blake2s_hash_state) == 120);

extern const u32 blake2s_iv[8];

extern "C" {
void blake2s_hash_update(blake2s_hash_state *state, const u8 *data, size_t length);
void blake2s_hash_final(blake2s_hash_state *state, u8 *digest);
void blake2s_compress_blocks(blake2s_hash_state *state, const u8 *blocks, size_t count,
			     u32 increment);
/* Sets up an unkeyed (key_length 0) or keyed hash of outlen bytes (1-32). */
void blake2s_hash_init(blake2s_hash_state *state, size_t outlen, const u8 *key, size_t key_length);
}
