/*
 * SipHash-2-4 against the published vectors of the algorithm's paper and
 * against OpenSSL's SIPHASH MAC (size 8) on random keys and messages,
 * including the 64-vector sweep (key bytes 0-15, messages of bytes 0..n-1).
 */
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <norva/byteorder.h>
#include <norva/siphash.h>

namespace
{

// Checks the hash in three ways: against fixed values, against OpenSSL's own computation, and the
// integer forms against siphash_buffer. OpenSSL takes the key as 16 raw bytes and returns the tag
// as bytes, so the helpers convert both to and from little-endian words to make the two sides
// comparable. The random generators have fixed seeds, so a failure comes back on the next run.
u64 openssl_siphash(const u8 key[16], const u8 *msg, size_t len)
{
	EVP_MAC *mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
	EXPECT_NE(mac, nullptr);
	EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
	size_t size = 8;
	// Without the size parameter OpenSSL computes a 16-byte tag, whose first half is not the
	// 8-byte tag.
	OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
			       OSSL_PARAM_construct_end()};
	u8 out[8] = {};
	size_t out_len = 0;
	EXPECT_EQ(EVP_MAC_init(ctx, key, 16, params), 1);
	EXPECT_EQ(EVP_MAC_update(ctx, msg, len), 1);
	EXPECT_EQ(EVP_MAC_final(ctx, out, &out_len, sizeof(out)), 1);
	EXPECT_EQ(out_len, 8u);
	EVP_MAC_CTX_free(ctx);
	EVP_MAC_free(mac);
	return get_unaligned_le64(out);
}

// Byte 0 is the lowest byte of the first word: bytes 0 to 15 give 0x0706050403020100 first.
siphash_key_t key_of(const u8 bytes[16])
{
	return {{get_unaligned_le64(bytes), get_unaligned_le64(bytes + 8)}};
}

TEST(Siphash, ReferenceVectors)
{
	u8 kb[16], msg[64];
	for (int i = 0; i < 16; i++)
		kb[i] = u8(i);
	for (int i = 0; i < 64; i++)
		msg[i] = u8(i);
	siphash_key_t key = key_of(kb);
	/* Values printed in the algorithm's paper and its reference vectors. */
	EXPECT_EQ(siphash_buffer(msg, 0, &key), 0x726fdb47dd0e0e31ull);
	EXPECT_EQ(siphash_buffer(msg, 1, &key), 0x74f839c593dc67fdull);
	EXPECT_EQ(siphash_buffer(msg, 15, &key), 0xa129ca6149be45e5ull);
	// Lengths 0 to 63 pair every tail of 0 to 7 bytes with zero to seven whole words.
	for (size_t n = 0; n < 64; n++)
		EXPECT_EQ(siphash_buffer(msg, n, &key), openssl_siphash(kb, msg, n)) << n;
}

TEST(Siphash, RandomAgainstOpenssl)
{
	std::mt19937 rng(29);
	std::vector<u8> msg(600);
	for (int round = 0; round < 300; round++) {
		u8 kb[16];
		for (auto &b : kb)
			b = u8(rng());
		for (auto &b : msg)
			b = u8(rng());
		// The offset makes the reads unaligned. n is at most 591 and the offset 7, so the range
		// ends within the 600 bytes; lengths above 255 also wrap the length byte.
		size_t off = rng() % 8, n = rng() % (msg.size() - 8);
		siphash_key_t key = key_of(kb);
		ASSERT_EQ(siphash_buffer(msg.data() + off, n, &key),
			  openssl_siphash(kb, msg.data() + off, n))
		    << n;
	}
}

TEST(Siphash, WordFormsEqualTheirLittleEndianEncodings)
{
	std::mt19937_64 rng(31);
	for (int round = 0; round < 200; round++) {
		siphash_key_t key = {{rng(), rng()}};
		u64 a = rng(), b = rng(), c = rng();
		u8 buf[24];
		put_unaligned_le64(a, buf);
		put_unaligned_le64(b, buf + 8);
		put_unaligned_le64(c, buf + 16);
		EXPECT_EQ(siphash_one_u64(a, &key), siphash_buffer(buf, 8, &key));
		EXPECT_EQ(siphash_u64_pair(a, b, &key), siphash_buffer(buf, 16, &key));
		EXPECT_EQ(siphash_three_u64(a, b, c, &key), siphash_buffer(buf, 24, &key));
		siphash_prefix prefix;
		siphash_prefix_u64_pair(&prefix, a, b, &key);
		EXPECT_EQ(siphash_three_u64_from_prefix(&prefix, c), siphash_buffer(buf, 24, &key));

		// These writes reuse the first 12 bytes of buf, so they must follow the 64-bit
		// comparisons.
		u32 x = u32(a), y = u32(b), z = u32(c);
		put_unaligned_le32(x, buf);
		put_unaligned_le32(y, buf + 4);
		put_unaligned_le32(z, buf + 8);
		EXPECT_EQ(siphash_one_u32(x, &key), siphash_buffer(buf, 4, &key));
		// Twelve bytes make one whole word from x and y, with z left for the closing word.
		EXPECT_EQ(siphash_three_u32(x, y, z, &key), siphash_buffer(buf, 12, &key));
	}
}

} // namespace
