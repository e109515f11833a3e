/* What the AES modes of the library share: block XOR and the counter step. */
#pragma once

#include <norva/crypto/aes.h>
#include <norva/crypto/utils.h>
#include <norva/types.h>

/* dst = a ^ b over one 16-byte block, by words (any alignment, any overlap of whole blocks). */
static inline void aes_xor_blocks(u8 *dst, const u8 *a, const u8 *b)
{
	for (unsigned i = 0; i < AES_BLOCK_SIZE; i += 4) {
		u32 x, y;
		__builtin_memcpy(&x, a + i, 4);
		__builtin_memcpy(&y, b + i, 4);
		x ^= y;
		__builtin_memcpy(dst + i, &x, 4);
	}
}

/* dst ^= src over one 16-byte block. */
static inline void aes_xor_block(u8 *dst, const u8 *src)
{
	aes_xor_blocks(dst, dst, src);
}

/* Adds one to a 16-byte big-endian counter, carrying through every byte. */
static inline void aes_counter_inc(u8 *counter)
{
	for (int i = AES_BLOCK_SIZE - 1; i >= 0; i--)
		if (++counter[i])
			break;
}

/*
 * XORs data into a block state from its pending count on, up to the end of
 * the block; returns how many bytes it took.
 */
static inline size_t aes_xor_partial(u8 *state, u32 *pending, const u8 *data, size_t length)
{
	size_t n = AES_BLOCK_SIZE - *pending;
	if (n > length)
		n = length;
	crypto_xor_inplace(state + *pending, data, unsigned(n));
	*pending += u32(n);
	return n;
}
