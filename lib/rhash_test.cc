/*
 * The lookup3-style hashes. The byte hash of a key equals the word hash of
 * the words it is defined to read: its 12-byte blocks as big-endian words,
 * its tail as little-endian ones (both builds, so the host, little-endian,
 * catches a native load).
 */
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <norva/rhash.h>

namespace
{

u32 be_word(const u8 *p)
{
	return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}

u32 le_word(const u8 *p, size_t n)
{
	u32 w = 0;
	for (size_t k = 0; k < n; k++)
		w |= u32(p[k]) << (8 * k);
	return w;
}

TEST(RhashHash, EmptyKeysReturnTheStart)
{
	EXPECT_EQ(rht_hash_bytes("", 0, 0), 0xdeadbeefu);
	EXPECT_EQ(rht_hash_bytes("", 0, 0xdeadbeef), 0xbd5b7ddeu);
	EXPECT_EQ(rht_hash_words(nullptr, 0, 7), 0xdeadbeefu + 7);
}

TEST(RhashHash, BytesReadAsTheirWords)
{
	std::mt19937 rng(5);
	/* Lengths that are whole words, so that the two inits agree. */
	for (u32 words = 1; words <= 9; words++) {
		std::vector<u8> key(words * 4);
		for (u8 &b : key)
			b = u8(rng());
		u32 seed = rng();
		u32 len = words * 4;
		u32 full = (len - 1) / 12; /* blocks mixed before the tail */
		std::vector<u32> as_words;
		for (u32 w = 0; w < words; w++)
			as_words.push_back(w < full * 3 ? be_word(&key[w * 4])
							: le_word(&key[w * 4], 4));
		EXPECT_EQ(rht_hash_bytes(key.data(), len, seed),
			  rht_hash_words(as_words.data(), words, seed))
		    << len;
	}
}

TEST(RhashHash, EveryByteAndTheSeedMatter)
{
	u8 key[29];
	for (u32 k = 0; k < sizeof(key); k++)
		key[k] = u8(k * 7);
	std::set<u32> seen;
	for (u32 len = 0; len <= sizeof(key); len++)
		EXPECT_TRUE(seen.insert(rht_hash_bytes(key, len, 1)).second) << len;
	u32 base = rht_hash_bytes(key, sizeof(key), 1);
	for (u32 k = 0; k < sizeof(key); k++) {
		key[k] ^= 1;
		EXPECT_NE(rht_hash_bytes(key, sizeof(key), 1), base) << k;
		key[k] ^= 1;
	}
	EXPECT_NE(rht_hash_bytes(key, sizeof(key), 2), base);
	u32 w[5] = {1, 2, 3, 4, 5};
	EXPECT_NE(rht_hash_words(w, 5, 0), rht_hash_words(w, 4, 0));
}

TEST(RhashHash, InlinedOneAndThreeWordHashesAreTheWordHash)
{
	std::mt19937 rng(106);
	for (int k = 0; k < 1000; k++) {
		u32 key[3] = {u32(rng()), u32(rng()), u32(rng())}, seed = rng();
		ASSERT_EQ(rht_hash_one_word(key[0], seed), rht_hash_words(key, 1, seed)) << key[0];
		ASSERT_EQ(rht_hash_three_words(key, seed), rht_hash_words(key, 3, seed)) << key[0];
	}
}

} // namespace
