/*
 * The ChaCha block function (RFC 8439): the random generator's output. Only
 * word 12, the block counter, advances; a caller that needs a 64-bit
 * counter carries into word 13 itself.
 */
#pragma once

#include <norva/types.h>

#define CHACHA_BLOCK_SIZE 64
#define CHACHA_KEY_SIZE   32

struct chacha_block_state {
	u32 x[16];
};
static_assert(sizeof(chacha_block_state) == 64);

extern "C" {
void chacha_permute_rounds(u32 *x, unsigned rounds);
void chacha_generate_block(chacha_block_state *state, u8 *out, unsigned rounds);
/* The four constant words and a 32-byte key; counter and nonce words zero. */
void chacha_state_init(chacha_block_state *state, const u8 *key);
}
