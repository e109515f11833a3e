/*
 * The two lookup3-style hashes of the resizable hash table: over bytes (the
 * full 12-byte blocks read as big-endian words on every build, the tail
 * with its first byte least significant) and over 32-bit words.
 */
#pragma once

#include <norva/types.h>

/* The lanes' starting value before the length and the seed are added. */
constexpr u32 rht_hash_start = 0xdeadbeef;

constexpr u32 rht_rotl(u32 w, unsigned s)
{
	return (w << s) | (w >> (32 - s));
}

/* The final avalanche of the three lanes. */
static inline u32 rht_final_mix(u32 a, u32 b, u32 c)
{
	c ^= b;
	c -= rht_rotl(b, 14);
	a ^= c;
	a -= rht_rotl(c, 11);
	b ^= a;
	b -= rht_rotl(a, 25);
	c ^= b;
	c -= rht_rotl(b, 16);
	a ^= c;
	a -= rht_rotl(c, 4);
	b ^= a;
	b -= rht_rotl(a, 14);
	c ^= b;
	c -= rht_rotl(b, 24);
	return c;
}

/* rht_hash_words of a single word, for callers that inline it. */
static inline u32 rht_hash_one_word(u32 key, u32 seed)
{
	u32 a = rht_hash_start + 4 + seed;
	return rht_final_mix(a + key, a, a);
}

/* rht_hash_words of three words (no block is mixed before the tail), inline. */
static inline u32 rht_hash_three_words(const u32 *key, u32 seed)
{
	u32 a = rht_hash_start + 12 + seed;
	return rht_final_mix(a + key[0], a + key[1], a + key[2]);
}

extern "C" {
u32 rht_hash_bytes(const void *key, u32 length, u32 seed);
u32 rht_hash_words(const u32 *key, u32 words, u32 seed);
}
