/* What the AES modes of the library share: block XOR and the counter step. */
#pragma once

#include <norva/crypto/aes.h>
#include <norva/types.h>

/* dst ^= src over one 16-byte block. */
static inline void aes_xor_block(u8 *dst, const u8 *src)
{
	for (unsigned i = 0; i < AES_BLOCK_SIZE; i++)
		dst[i] ^= src[i];
}

/* Adds one to a 16-byte big-endian counter, carrying through every byte. */
static inline void aes_counter_inc(u8 *counter)
{
	for (int i = AES_BLOCK_SIZE - 1; i >= 0; i--)
		if (++counter[i])
			break;
}
