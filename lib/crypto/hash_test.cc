/*
 * The library's hashes against the standards and OpenSSL's libcrypto:
 * SHA-1, SHA-224 and SHA-256 around the padding boundary in one update and
 * byte by byte, HMAC (RFC 2202, RFC 4231 with their long keys), BLAKE2s
 * (RFC 7693, keyed against BLAKE2SMAC), ChaCha20 (RFC 8439 2.3.2 and the
 * counter word's wrap).
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <norva/crypto/blake2s.h>
#include <norva/crypto/chacha.h>
#include <norva/crypto/sha1.h>
#include <norva/crypto/sha2.h>

namespace
{

using bytes = std::vector<u8>;

// Compares the library's hashes, HMACs and ChaCha with published vectors and with OpenSSL on
// pseudo-random input. The ossl_ helpers compute the reference and the my_ helpers and sha_kinds
// entries drive the library, both returning byte vectors so that whole digests are compared. Fixed
// generator seeds keep the inputs the same from run to run. The hex helper below reads two digits
// per byte and ignores an odd last digit.
bytes hex(const char *s)
{
	bytes b;
	for (; s[0] && s[1]; s += 2)
		b.push_back(u8(std::stoi(std::string(s, 2), nullptr, 16)));
	return b;
}

// The buffer starts at OpenSSL's largest digest size and is cut to the length reported. EXPECT is
// used because ASSERT returns without a value, which a function returning bytes can't do.
bytes ossl_digest(const char *name, const bytes &data)
{
	bytes out(EVP_MAX_MD_SIZE);
	unsigned n = 0;
	EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name),
			     nullptr),
		  1);
	out.resize(n);
	return out;
}

bytes ossl_hmac(const char *name, const bytes &key, const bytes &data)
{
	bytes out(EVP_MAX_MD_SIZE);
	unsigned n = 0;
	// An empty vector's data() may be null, so an empty key is passed as a real address with
	// length 0.
	static const u8 none = 0;
	EXPECT_NE(HMAC(EVP_get_digestbyname(name), key.empty() ? &none : key.data(),
		       int(key.size()), data.data(), data.size(), out.data(), &n),
		  nullptr);
	out.resize(n);
	return out;
}

/* One algorithm of the SHA family, driven through its context. */
struct sha_kind {
	// Serves both as OpenSSL's lookup name for the reference digest and as the label in failure
	// messages.
	const char *name;
	size_t size;
	// Hashes the input in a single update call, even when it is empty.
	bytes (*whole)(const bytes &);
	// Hashes the input with one update call per byte, so empty input goes straight from init to
	// final.
	bytes (*bytewise)(const bytes &);
};

// The context's functions are template arguments, so each instance is complete without captured
// data. SHA-224 and SHA-256 can thus share a context type and an update and still be separate
// kinds.
template <typename Ctx, void (*init)(Ctx *), void (*update)(Ctx *, const u8 *, size_t),
	  void (*final)(Ctx *, u8 *), size_t N>
bytes run_sha(const bytes &d, bool one_by_one)
{
	Ctx ctx;
	init(&ctx);
	if (one_by_one)
		for (u8 c : d)
			update(&ctx, &c, 1);
	else
		update(&ctx, d.data(), d.size());
	bytes out(N);
	final(&ctx, out.data());
	return out;
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointers of
// sha_kind.
#define SHA_KIND(n, ctx, init, upd, fin, size)                                                   \
	sha_kind                                                                                 \
	{                                                                                        \
		n, size,                                                                         \
		    [](const bytes &d) { return run_sha<ctx, init, upd, fin, size>(d, false); }, \
		    [](const bytes &d) { return run_sha<ctx, init, upd, fin, size>(d, true); }   \
	}

// The order matters: the tests pick SHA-1, SHA-224 and SHA-256 by the indexes 0, 1 and 2.
const sha_kind sha_kinds[] = {
    SHA_KIND("SHA1", sha1_hash_ctx, sha1_init, sha1_update, sha1_final, 20),
    SHA_KIND("SHA224", sha256_hash_ctx, sha224_init, __sha256_update, sha224_final, 28),
    SHA_KIND("SHA256", sha256_hash_ctx, sha256_init, __sha256_update, sha256_final, 32),
};

TEST(Sha, StandardExamplesAndThePaddingBoundary)
{
	bytes abc = {'a', 'b', 'c'};
	// These 56 bytes leave no room for 0x80 and the 8-byte bit count in the same block, so padding
	// runs into a second one.
	std::string m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	EXPECT_EQ(sha_kinds[0].whole(abc), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
	EXPECT_EQ(sha_kinds[1].whole(abc),
		  hex("23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"));
	EXPECT_EQ(sha_kinds[2].whole(abc),
		  hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
	EXPECT_EQ(sha_kinds[2].whole(bytes(m448.begin(), m448.end())),
		  hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
	std::mt19937 rng(180);
	// 55 bytes are the most that fit one block with padding (55 + 1 + 8 = 64) and 56 force
	// another; 119 and 120 repeat that edge one block later.
	for (const sha_kind &k : sha_kinds)
		for (size_t len : {0u, 3u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
			bytes d(len);
			for (u8 &c : d)
				c = u8(rng());
			bytes expect = ossl_digest(k.name, d);
			EXPECT_EQ(k.whole(d), expect) << k.name << " " << len;
			EXPECT_EQ(k.bytewise(d), expect) << k.name << " byte by byte " << len;
		}
	u8 one_shot[32];
	sha256(abc.data(), 3, one_shot);
	EXPECT_EQ(bytes(one_shot, one_shot + 32), sha_kinds[2].whole(abc));
	// SHA-1 overwrites only the first 20 bytes of the buffer; the rest still holds the SHA-256
	// result, so just 20 are compared.
	sha1(abc.data(), 3, one_shot);
	EXPECT_EQ(bytes(one_shot, one_shot + 20), sha_kinds[0].whole(abc));
}

// Runs prepare and one-shot MAC for the named hash, then trims the 32-byte buffer to the digest
// size. A name other than SHA1 or SHA224 is taken as SHA256.
bytes my_hmac(const char *name, const bytes &key, const bytes &data)
{
	bytes out(32);
	if (!strcmp(name, "SHA1")) {
		hmac_sha1_prepared_key k;
		hmac_sha1_preparekey(&k, key.data(), key.size());
		hmac_sha1(&k, data.data(), data.size(), out.data());
		out.resize(20);
	} else if (!strcmp(name, "SHA224")) {
		hmac_sha256_prepared_key k;
		hmac_sha224_preparekey(&k, key.data(), key.size());
		hmac_sha224(&k, data.data(), data.size(), out.data());
		out.resize(28);
	} else {
		hmac_sha256_prepared_key k;
		hmac_sha256_preparekey(&k, key.data(), key.size());
		hmac_sha256(&k, data.data(), data.size(), out.data());
	}
	return out;
}

TEST(Hmac, RfcCasesWithLongKeysAndOpenSsl)
{
	std::string hi = "Hi There";
	std::string large = "Test Using Larger Than Block-Size Key - Hash Key First";
	bytes hi_data(hi.begin(), hi.end()), large_data(large.begin(), large.end());
	/* RFC 2202 cases 1 and 6, RFC 4231 cases 1 and 6 (keys of 80 and 131 bytes). */
	EXPECT_EQ(my_hmac("SHA1", bytes(20, 0x0b), hi_data),
		  hex("b617318655057264e28bc0b6fb378c8ef146be00"));
	// An 80-byte key is longer than the 64-byte block, so it is hashed before it is padded.
	EXPECT_EQ(my_hmac("SHA1", bytes(80, 0xaa), large_data),
		  hex("aa4ae5e15272d00e95705637ce8a3b55ed402112"));
	EXPECT_EQ(my_hmac("SHA224", bytes(20, 0x0b), hi_data),
		  hex("896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"));
	EXPECT_EQ(my_hmac("SHA256", bytes(20, 0x0b), hi_data),
		  hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
	EXPECT_EQ(my_hmac("SHA224", bytes(131, 0xaa), large_data),
		  hex("95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"));
	EXPECT_EQ(my_hmac("SHA256", bytes(131, 0xaa), large_data),
		  hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
	std::mt19937 rng(2104);
	// Key lengths 63 and 64 are used as they are, with zero fill, while 65 is the first to be
	// hashed down. The data lengths cover an empty message, a partial block, exactly one block and
	// a block with a remainder.
	for (const char *name : {"SHA1", "SHA224", "SHA256"})
		for (size_t key_len : {0u, 1u, 63u, 64u, 65u, 200u})
			for (size_t len : {0u, 20u, 64u, 99u}) {
				bytes key(key_len), data(len);
				for (u8 &c : key)
					c = u8(rng());
				for (u8 &c : data)
					c = u8(rng());
				EXPECT_EQ(my_hmac(name, key, data), ossl_hmac(name, key, data))
				    << name << " key " << key_len << " data " << len;
			}
}

// Checks that both ways of starting an HMAC agree with each other and with OpenSSL. The 100-byte
// key sends both through the step that hashes long keys.
TEST(Hmac, RawKeyInitEqualsPreparedKey)
{
	bytes key(100, 0x5a), data(77, 0x11);
	hmac_sha256_prepared_key k;
	hmac_sha256_preparekey(&k, key.data(), key.size());
	hmac_sha256_hash_ctx a, b;
	__hmac_sha256_init(&a, &k);
	hmac_sha256_init_usingrawkey(&b, key.data(), key.size());
	hmac_sha256_update(&a, data.data(), data.size());
	// The same 77 bytes in two pieces: the second call crosses the 64-byte boundary, so it must
	// complete a block begun by the first.
	hmac_sha256_update(&b, data.data(), 30);
	hmac_sha256_update(&b, data.data() + 30, 47);
	u8 ma[32], mb[32];
	hmac_sha256_final(&a, ma);
	hmac_sha256_final(&b, mb);
	EXPECT_EQ(bytes(ma, ma + 32), bytes(mb, mb + 32));
	EXPECT_EQ(bytes(ma, ma + 32), ossl_hmac("SHA256", key, data));
}

// Keyed BLAKE2s from OpenSSL, with the digest length given as a parameter because it is part of
// the hash's first state word: a 20-byte result is not a shortened 32-byte one.
bytes ossl_blake2s_mac(const bytes &key, const bytes &data, size_t out_len)
{
	EVP_MAC *mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
	EXPECT_NE(mac, nullptr);
	EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
	// The parameter keeps the address of out_len, not its value, so the variable must still be
	// alive when EVP_MAC_init reads it.
	OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_len),
			       OSSL_PARAM_construct_end()};
	EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
	EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
	bytes out(out_len);
	size_t n = 0;
	EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &n, out.size()), 1);
	EVP_MAC_CTX_free(ctx);
	EVP_MAC_free(mac);
	return out;
}

// Feeds the data in steps of piece bytes, the last one shorter. The piece must not be 0, or the
// loop would not advance; empty data makes no update call at all.
bytes my_blake2s(const bytes &key, const bytes &data, size_t out_len, size_t piece)
{
	blake2s_hash_state st;
	blake2s_hash_init(&st, out_len, key.data(), key.size());
	for (size_t at = 0; at < data.size(); at += piece)
		blake2s_hash_update(&st, data.data() + at, std::min(piece, data.size() - at));
	bytes out(out_len);
	blake2s_hash_final(&st, out.data());
	return out;
}

TEST(Blake2s, RfcVectorUnkeyedAndKeyedAgainstOpenSsl)
{
	EXPECT_EQ(my_blake2s({}, {'a', 'b', 'c'}, 32, 3),
		  hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
	std::mt19937 rng(7693);
	// Lengths on both sides of one and two blocks, where holding back a full buffer decides which
	// block gets the final flag.
	for (size_t len : {0u, 1u, 63u, 64u, 65u, 128u, 129u, 500u}) {
		bytes data(len), key(32);
		for (u8 &c : data)
			c = u8(rng());
		for (u8 &c : key)
			c = u8(rng());
		/* 64 bytes exactly: one compression, the final one with its flag. */
		EXPECT_EQ(my_blake2s({}, data, 32, len ? len : 1), ossl_digest("BLAKE2S-256", data))
		    << len;
		// Single bytes go through the buffer; 64 leaves it exactly full between calls; 70 mixes
		// both paths. After a keyed init the buffer is already full, so the first 70-byte piece
		// compresses the key block, then one block straight from the input, and buffers 6 bytes.
		for (size_t piece : {size_t(1), size_t(64), size_t(70)})
			EXPECT_EQ(my_blake2s(key, data, 32, piece), ossl_blake2s_mac(key, data, 32))
			    << len << "/" << piece;
		// A 16-byte key and a 20-byte digest differ from each other, so swapping the two lengths
		// in the parameter word would show up.
		EXPECT_EQ(my_blake2s(bytes(key.begin(), key.begin() + 16), data, 20, 33),
			  ossl_blake2s_mac(bytes(key.begin(), key.begin() + 16), data, 20));
	}
}

TEST(ChaCha, Rfc8439BlockAndTheCounterWrap)
{
	bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
	chacha_block_state st;
	chacha_state_init(&st, key.data());
	// Init zeroes words 12 to 15, so the counter and nonce go in after it. The nonce bytes 00 00
	// 00 09 read little-endian are 0x09000000.
	st.x[12] = 1;
	st.x[13] = 0x09000000;
	st.x[14] = 0x4a000000;
	st.x[15] = 0;
	u8 out[64];
	chacha_generate_block(&st, out, 20);
	EXPECT_EQ(bytes(out, out + 64),
		  hex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
		      "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"));
	EXPECT_EQ(st.x[12], 2u);
	// Puts the counter at its last value, so that the next block must wrap it to 0.
	st.x[12] = 0xffffffff;
	chacha_generate_block(&st, out, 20);
	EXPECT_EQ(st.x[12], 0u);
	EXPECT_EQ(st.x[13], 0x09000000u) << "only word 12 counts";

	/* Against OpenSSL's ChaCha20: its IV is the counter and the nonce, little-endian. */
	std::mt19937 rng(8439);
	// Encrypting zeros yields the bare keystream, which can be compared directly with generated
	// blocks. The all-zero IV matches the zero counter and nonce that init leaves.
	bytes k(32), iv(16, 0), zeros(64 * 5, 0), ref(64 * 5);
	for (u8 &c : k)
		c = u8(rng());
	EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	ASSERT_EQ(EVP_EncryptInit_ex2(ctx, c, k.data(), iv.data(), nullptr), 1);
	int n = 0;
	ASSERT_EQ(EVP_EncryptUpdate(ctx, ref.data(), &n, zeros.data(), int(zeros.size())), 1);
	EVP_CIPHER_CTX_free(ctx);
	EVP_CIPHER_free(c);
	// Starts again from counter 0; the five calls rely on the generator stepping the counter
	// itself, as OpenSSL does across one long update.
	chacha_state_init(&st, k.data());
	for (int b = 0; b < 5; b++) {
		chacha_generate_block(&st, out, 20);
		EXPECT_EQ(bytes(out, out + 64),
			  bytes(ref.begin() + 64 * b, ref.begin() + 64 * b + 64));
	}
}

} // namespace
