/*
 * The two lookup3-style hashes of the resizable hash table: over bytes (the
 * full 12-byte blocks read as big-endian words on every build, the tail
 * with its first byte least significant) and over 32-bit words.
 */
#pragma once

#include <norva/types.h>

extern "C" {
u32 rht_hash_bytes(const void *key, u32 length, u32 seed);
u32 rht_hash_words(const u32 *key, u32 words, u32 seed);
}
