/*
 * SipHash-2-4: a keyed 64-bit pseudo-random function for hash tables and
 * identifiers that must not be predictable without the key. Word forms hash
 * their arguments as if their little-endian encodings had been given.
 */
#pragma once

#include <norva/types.h>

/* The 128-bit key as two native words (k0 from key bytes 0-7, little-endian). */
struct siphash_key_t {
	u64 key[2];
};

/* The state after a message's first words, for messages that share them. */
struct siphash_prefix {
	u64 v0, v1, v2, v3;
};

extern "C" {
u64 siphash_buffer(const void *data, size_t len, const siphash_key_t *key);
u64 siphash_one_u64(u64 a, const siphash_key_t *key);
u64 siphash_u64_pair(u64 a, u64 b, const siphash_key_t *key);
u64 siphash_three_u64(u64 a, u64 b, u64 c, const siphash_key_t *key);
/* siphash_three_u64(a, b, c) in two steps: the prefix of a and b once, then each c. */
void siphash_prefix_u64_pair(siphash_prefix *prefix, u64 a, u64 b, const siphash_key_t *key);
u64 siphash_three_u64_from_prefix(const siphash_prefix *prefix, u64 c);
u64 siphash_one_u32(u32 a, const siphash_key_t *key);
u64 siphash_three_u32(u32 a, u32 b, u32 c, const siphash_key_t *key);
}
