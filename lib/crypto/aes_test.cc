/*
 * AES and its modes against FIPS 197's appendix vectors, the SP 800-38B
 * CMAC examples and OpenSSL's libcrypto: ECB, CBC and CTR over random
 * lengths, CS3 ciphertext stealing against OpenSSL's CBC-CTS, CBC-MAC, the
 * CCM and GCM tags (and -EBADMSG for a changed byte), and the byte
 * utilities.
 */
#include "../test_errno.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <norva/byteorder.h>
#include <norva/crypto/aes.h>
#include <norva/crypto/utils.h>

namespace
{

using bytes = std::vector<u8>;

// Reads two digits at a time and stops when fewer than two characters are left, so an odd last
// digit is dropped. Text that is not hexadecimal makes std::stoi throw.
bytes hex(const char *s)
{
	bytes b;
	for (; s[0] && s[1]; s += 2) {
		// A space counts as one character: stepping back by one and then forward by the loop's two
		// leaves s on the character after it.
		if (*s == ' ')
			s--;
		else
			b.push_back(u8(std::stoi(std::string(s, 2), nullptr, 16)));
	}
	return b;
}

// Takes one generator step per byte and keeps its low eight bits. The tests seed the generator
// with fixed numbers, so a failing round repeats exactly on the next run.
bytes random_bytes(std::mt19937 &rng, size_t n)
{
	bytes b(n);
	for (u8 &c : b)
		c = u8(rng());
	return b;
}

// The key length is in bytes and the name wants bits: 24 and "CBC" give "AES-192-CBC".
const char *ossl_name(const char *mode, size_t key_len)
{
	// The returned pointer refers to this static string, so it holds only until the next call. The
	// callers pass it straight to the fetch and don't keep it.
	static std::string name;
	name = "AES-" + std::to_string(key_len * 8) + "-" + mode;
	return name.c_str();
}

/* One OpenSSL cipher call over the whole input, without padding. */
bytes ossl_crypt(const char *mode, const bytes &key, const bytes &iv, const bytes &in, bool encrypt,
		 const char *cts_mode = nullptr)
{
	EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, ossl_name(mode, key.size()), nullptr);
	EXPECT_NE(c, nullptr) << mode;
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	// Both entries start as end markers, so the list is terminated whether or not the first is
	// replaced by the stealing variant.
	OSSL_PARAM params[2] = {OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
	if (cts_mode)
		params[0] = OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE,
							     const_cast<char *>(cts_mode), 0);
	EXPECT_EQ(EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), encrypt,
				     params),
		  1);
	// With padding on, OpenSSL would append a block to ECB and CBC output and the lengths would no
	// longer match the library's. Input for these two modes must therefore be whole blocks.
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	// Spare room for OpenSSL to write into. The vector is cut to the bytes really produced once
	// both calls have reported their counts.
	bytes out(in.size() + 32);
	int n = 0, m = 0;
	// The whole input goes in with a single call, which ciphertext stealing needs: OpenSSL has to
	// see the end of the message to rearrange its last two blocks.
	EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
	EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
	out.resize(size_t(n + m));
	EVP_CIPHER_CTX_free(ctx);
	EVP_CIPHER_free(c);
	return out;
}

struct fips_case {
	const char *key, *plain, *cipher;
};

TEST(Aes, Fips197AppendixVectorsBothDirections)
{
	// The first three cases share one plaintext under 16-, 24- and 32-byte keys, so each key size
	// is run in both directions.
	const fips_case cases[] = {
	    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
	     "69c4e0d86a7b0430d8cdb78070b4c55a"},
	    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
	     "dda97ca4864cdfe06eaf70a0ec0d7191"},
	    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
	     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
	    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
	     "3925841d02dc09fbdc118597196a0b32"},
	};
	for (const fips_case &c : cases) {
		bytes key = hex(c.key), plain = hex(c.plain), cipher = hex(c.cipher);
		aes_full_schedule k;
		ASSERT_EQ(aes_preparekey_full(&k, key.data(), unsigned(key.size())), 0);
		// The key's 32-bit words plus six: 16 bytes give 10 rounds, 24 give 12 and 32 give 14.
		EXPECT_EQ(k.enc.rounds, key.size() / 4 + 6);
		u8 out[16];
		aes_encrypt(&k.enc, out, plain.data());
		EXPECT_EQ(bytes(out, out + 16), cipher) << c.key;
		aes_block_decrypt(&k, out, cipher.data());
		EXPECT_EQ(bytes(out, out + 16), plain) << c.key;
		/* In place, as the modes use it. */
		memcpy(out, plain.data(), 16);
		aes_encrypt(&k.enc, out, out);
		EXPECT_EQ(bytes(out, out + 16), cipher);
	}
}

// A rejected length must return before anything is written to the caller's schedule, so a failed
// rekey leaves the old key usable.
TEST(Aes, BadKeyLengthsLeaveTheKeyUnchanged)
{
	u8 raw[32] = {1, 2, 3};
	aes_enc_schedule key;
	ASSERT_EQ(aes_prepareenckey(&key, raw, 16), 0);
	aes_enc_schedule before = key;
	// The values sit next to the accepted sizes 16, 24 and 32 or between them. 33 is also longer
	// than raw, so the length has to be judged before the key bytes are read.
	for (unsigned len : {0u, 15u, 17u, 20u, 31u, 33u}) {
		EXPECT_EQ(aes_prepareenckey(&key, raw, len), -EINVAL) << len;
		EXPECT_EQ(aes_keylen_check(len), -EINVAL);
	}
	EXPECT_EQ(memcmp(&key, &before, sizeof(key)), 0);
	aes_cmac_prepared_key ck;
	EXPECT_EQ(aes_cmac_preparekey(&ck, raw, 20), -EINVAL);
}

/* ECB, CBC and CTR over random keys and lengths, against OpenSSL. */
TEST(Aes, ModesMatchOpenSslOverRandomLengths)
{
	std::mt19937 rng(197);
	for (int round = 0; round < 60; round++) {
		// Cycles through 16, 24 and 32 bytes, twenty rounds each.
		size_t key_len = 16 + 8 * (round % 3);
		bytes key = random_bytes(rng, key_len), iv = random_bytes(rng, 16);
		// From 0 to 39 blocks. Zero is a valid length, but then there is no last block, which is
		// why the chaining checks below are conditional.
		size_t blocks = rng() % 40;
		bytes plain = random_bytes(rng, blocks * 16);
		aes_full_schedule k;
		ASSERT_EQ(aes_preparekey_full(&k, key.data(), unsigned(key_len)), 0);

		bytes out(plain.size());
		aes_ecb_encrypt_blocks(out.data(), plain.data(), plain.size(), &k.enc);
		EXPECT_EQ(out, ossl_crypt("ECB", key, {}, plain, true));
		aes_ecb_decrypt_blocks(out.data(), out.data(), out.size(), &k);
		EXPECT_EQ(out, plain);

		// The CBC calls overwrite the vector they are given, so they work on a copy and iv stays
		// intact for OpenSSL and for the decryption.
		bytes chain = iv;
		aes_cbc_encrypt_blocks(out.data(), plain.data(), plain.size(), chain.data(),
				       &k.enc);
		bytes expect = ossl_crypt("CBC", key, iv, plain, true);
		EXPECT_EQ(out, expect);
		if (blocks)
			EXPECT_EQ(chain, bytes(expect.end() - 16, expect.end()))
			    << "iv = last block";
		// Decryption must start again from the original vector. Afterwards chain has to hold the
		// last ciphertext block, even though the in-place call has overwritten that block in out.
		chain = iv;
		aes_cbc_decrypt_blocks(out.data(), out.data(), out.size(), chain.data(), &k);
		EXPECT_EQ(out, plain) << "in place";
		if (blocks)
			EXPECT_EQ(chain, bytes(expect.end() - 16, expect.end()));

		size_t ctr_len = rng() % 700;
		bytes text = random_bytes(rng, ctr_len), ctr_out(ctr_len);
		bytes counter = iv;
		aes_ctr_crypt(ctr_out.data(), text.data(), ctr_len, counter.data(), &k.enc);
		EXPECT_EQ(ctr_out, ossl_crypt("CTR", key, iv, text, true)) << ctr_len;
		/* The counter moved by one per block, the partial one included. */
		u64 moved =
		    get_unaligned_be64(counter.data() + 8) - get_unaligned_be64(iv.data() + 8);
		// Only the low eight bytes are subtracted. Unsigned wraparound keeps the difference right
		// even if the counter carried into the upper half. For example, 33 bytes use three blocks
		// and 0 bytes use none.
		EXPECT_EQ(moved, (ctr_len + 15) / 16);
	}
}

TEST(Aes, CbcOfNothingAndOutOfPlaceDecryption)
{
	std::mt19937 rng(38);
	bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16);
	aes_full_schedule k;
	ASSERT_EQ(aes_preparekey_full(&k, key.data(), 16), 0);
	bytes chain = iv;
	// With length zero neither direction may touch the null buffers or the vector; chain must come
	// back unchanged.
	aes_cbc_encrypt_blocks(nullptr, nullptr, 0, chain.data(), &k.enc);
	aes_cbc_decrypt_blocks(nullptr, nullptr, 0, chain.data(), &k);
	EXPECT_EQ(chain, iv);

	// Six blocks with separate buffers, so here the ciphertext is still intact while the plaintext
	// is written, unlike in the in-place checks.
	bytes plain = random_bytes(rng, 96), cipher(96), a(96);
	chain = iv;
	aes_cbc_encrypt_blocks(cipher.data(), plain.data(), 96, chain.data(), &k.enc);
	chain = iv;
	aes_cbc_decrypt_blocks(a.data(), cipher.data(), 96, chain.data(), &k);
	EXPECT_EQ(a, plain);
}

TEST(Aes, CiphertextStealingIsCs3)
{
	std::mt19937 rng(3);
	// 16 takes the plain CBC path. 17 and 31 leave a tail of 1 and 15 bytes after one full block.
	// 32 and 48 are whole blocks that still get swapped, and 257 leaves one byte after sixteen
	// blocks.
	for (size_t len : {16u, 17u, 31u, 32u, 33u, 47u, 48u, 100u, 257u}) {
		bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16);
		bytes plain = random_bytes(rng, len), out(len);
		aes_full_schedule k;
		ASSERT_EQ(aes_preparekey_full(&k, key.data(), 16), 0);
		bytes chain = iv;
		aes_cbc_cts_encrypt(out.data(), plain.data(), len, chain.data(), &k);
		EXPECT_EQ(out, ossl_crypt("CBC-CTS", key, iv, plain, true, "CS3")) << len;
		bytes cbc(32);
		// For 32 bytes n and r are both 16, so nothing is cut off and the swap can be seen alone:
		// the first block of output is the second block of ordinary CBC.
		if (len == 32) {
			chain = iv;
			aes_cbc_encrypt_blocks(cbc.data(), plain.data(), 32, chain.data(), &k.enc);
			EXPECT_EQ(bytes(out.begin(), out.begin() + 16),
				  bytes(cbc.begin() + 16, cbc.end()))
			    << "the two blocks change places";
		}
		chain = iv;
		// Source and destination are the same buffer, so the last two ciphertext pieces must be
		// saved before the earlier blocks are written.
		aes_cbc_cts_decrypt(out.data(), out.data(), len, chain.data(), &k);
		EXPECT_EQ(out, plain) << "in place, " << len;
	}
}

// Starts at the highest counter value, so the first increment has to carry through sixteen bytes
// and drop the final carry.
TEST(Aes, CounterWrapsThroughAllBytes)
{
	aes_enc_schedule k;
	u8 raw[16] = {};
	ASSERT_EQ(aes_prepareenckey(&k, raw, 16), 0);
	// Twenty bytes take one full block and four bytes of the next, so the second block is
	// enciphered from the counter after the wrap.
	u8 counter[16], in[20] = {}, out[20];
	memset(counter, 0xff, 16);
	aes_ctr_crypt(out, in, 20, counter, &k);
	u8 expect[16] = {};
	expect[15] = 1; /* two blocks: ff..ff, then 00..00, then 00..01 next */
	EXPECT_EQ(bytes(counter, counter + 16), bytes(expect, expect + 16));
	u8 second[16];
	u8 zero[16] = {};
	aes_encrypt(&k, second, zero);
	EXPECT_EQ(bytes(out + 16, out + 20), bytes(second, second + 4)) << "the block of counter 0";
}

/* SP 800-38B, AES-128 examples: 0, 16, 40 and 64 bytes. */
TEST(Aes, CmacExamplesInOneUpdateAndEverySplit)
{
	bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
	bytes msg = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
			"30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
	struct {
		size_t len;
		const char *mac;
	} cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
		     {16, "070a16b46b4d4144f79bdd9dd04a287c"},
		     {40, "dfa66747de9ae63030ca32611497c827"},
		     {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
	aes_cmac_prepared_key ck;
	ASSERT_EQ(aes_cmac_preparekey(&ck, key.data(), 16), 0);
	EXPECT_EQ(bytes(ck.k1, ck.k1 + 16), hex("fbeed618357133667c85e08f7236a8de"));
	// Doubling k1 shows the carry case: it starts with fb, whose top bit is set, so 0x87 is folded
	// into the last byte. de shifted left gives bc, and bc ^ 87 is 3b.
	EXPECT_EQ(bytes(ck.k2, ck.k2 + 16), hex("f7ddac306ae266ccf90bc11ee46d513b"));
	for (auto &c : cases) {
		bytes expect = hex(c.mac);
		aes_mac_state st;
		u8 mac[16];
		aes_cmac_init(&st, &ck);
		aes_cmac_update(&st, msg.data(), c.len);
		aes_cmac_final(&st, mac);
		EXPECT_EQ(bytes(mac, mac + 16), expect) << c.len;
		// Pieces of 16 end each update on a block boundary, where the full block must be held back
		// until more data arrives. Other sizes make updates start and end inside blocks. Length 0
		// has no pieces and skips this loop.
		for (size_t piece = 1; piece <= c.len; piece++) {
			aes_cmac_init(&st, &ck);
			for (size_t at = 0; at < c.len; at += piece)
				aes_cmac_update(&st, msg.data() + at, std::min(piece, c.len - at));
			aes_cmac_final(&st, mac);
			EXPECT_EQ(bytes(mac, mac + 16), expect)
			    << c.len << " in pieces of " << piece;
		}
	}
}

// The reference is the last block of OpenSSL's CBC encryption under a zero vector, with the
// message padded by zeros to whole blocks.
TEST(Aes, CbcMacIsTheLastCbcBlockZeroPadded)
{
	std::mt19937 rng(4);
	bytes key = random_bytes(rng, 16);
	aes_enc_schedule k;
	ASSERT_EQ(aes_prepareenckey(&k, key.data(), 16), 0);
	aes_mac_state st;
	u8 mac[16];
	aes_cbcmac_init(&st, &k);
	// Nothing was absorbed, so nothing is pending and the finish copies out the starting state
	// without enciphering it.
	aes_cbcmac_finish(&st, mac);
	EXPECT_EQ(bytes(mac, mac + 16), bytes(16, 0)) << "empty: the zero block";
	for (size_t len : {1u, 15u, 16u, 17u, 33u, 64u, 100u}) {
		bytes msg = random_bytes(rng, len), padded = msg;
		// Rounds up to a multiple of 16: 33 becomes 48, while 16 and 64 stay as they are and get
		// no extra block.
		padded.resize((len + 15) / 16 * 16, 0);
		bytes iv(16, 0);
		bytes cbc = ossl_crypt("CBC", key, iv, padded, true);
		// One call, single bytes, and sevens, which straddle block boundaries; the grouping of the
		// calls must not change the result.
		for (size_t piece : {len, size_t(1), size_t(7)}) {
			aes_cbcmac_init(&st, &k);
			for (size_t at = 0; at < len; at += piece)
				aes_cbcmac_add(&st, msg.data() + at, std::min(piece, len - at));
			aes_cbcmac_finish(&st, mac);
			EXPECT_EQ(bytes(mac, mac + 16), bytes(cbc.end() - 16, cbc.end()))
			    << len << "/" << piece;
		}
	}
}

/* OpenSSL's AEAD tag for the mode ("CCM" or "GCM"). */
bytes ossl_aead(const char *mode, const bytes &key, const bytes &nonce, const bytes &aad,
		const bytes &plain, size_t tag_len, bytes *cipher)
{
	EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, ossl_name(mode, key.size()), nullptr);
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	bool ccm = !strcmp(mode, "CCM");
	EXPECT_EQ(EVP_EncryptInit_ex2(ctx, c, nullptr, nullptr, nullptr), 1);
	// The order matters to OpenSSL: the nonce length, and for CCM the tag length, must be set
	// before the key and nonce are supplied.
	EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr), 1);
	if (ccm)
		EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(tag_len), nullptr),
			  1);
	EXPECT_EQ(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr), 1);
	int n = 0;
	// CCM puts the payload length in its first MAC block, so OpenSSL needs the total before it
	// sees associated data. Null input and output pointers mark the call as a length announcement.
	if (ccm)
		EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, int(plain.size())), 1);
	if (!aad.empty())
		EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())), 1);
	// The extra 16 bytes keep the output pointer non-null for an empty plaintext. OpenSSL would
	// take a null output as a request to absorb associated data.
	cipher->assign(plain.size() + 16, 0);
	EXPECT_EQ(EVP_EncryptUpdate(ctx, cipher->data(), &n, plain.data(), int(plain.size())), 1);
	int m = 0;
	EXPECT_EQ(EVP_EncryptFinal_ex(ctx, cipher->data() + n, &m), 1);
	cipher->resize(plain.size());
	bytes tag(tag_len);
	EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(tag_len), tag.data()), 1);
	EVP_CIPHER_CTX_free(ctx);
	EVP_CIPHER_free(c);
	return tag;
}

/* The CCM set-up the library leaves to its callers (SP 800-38C, A.2). */
void ccm_setup(aes_ccm_state *st, const aes_ccm_prepared_key *key, const bytes &nonce,
	       size_t aad_len, size_t payload_len)
{
	// Clears pending and in_payload as well. The finishing calls wipe the state, key pointer
	// included, so each message needs this set-up again.
	memset(st, 0, sizeof(*st));
	st->key = key;
	// The nonce and the length field share 15 bytes, so a 12-byte nonce leaves 3 for the length
	// and a 7-byte nonce leaves 8.
	unsigned q = 15 - unsigned(nonce.size());
	u8 b0[16] = {};
	// Packs three facts: bit 6 for associated data, the coded tag length from bit 3, and the
	// length field's size less one. With associated data, an 8-byte tag and a 12-byte nonce this
	// is 0x40 | 0x18 | 2 = 0x5a.
	b0[0] = u8((aad_len ? 0x40 : 0) | ((key->tag_length - 2) / 2) << 3 | (q - 1));
	memcpy(b0 + 1, nonce.data(), nonce.size());
	for (unsigned i = 0; i < q; i++)
		b0[15 - i] = u8(u64(payload_len) >> (8 * i));
	// The MAC starts from zero, so enciphering b0 directly equals XORing it into the state first.
	aes_encrypt(&key->enc, st->mac, b0);
	if (aad_len) {
		/* The associated data's length prefix is absorbed as associated data. */
		u8 prefix[2] = {u8(aad_len >> 8), u8(aad_len)};
		// aes_ccm_add_aad stops on more bytes than announced, so the prefix is announced by itself
		// and the real count is set further down. It leaves two bytes pending, and the associated
		// data continues in that same block.
		st->aad_remaining = 2;
		aes_ccm_add_aad(st, prefix, 2);
	}
	u8 ctr[16] = {};
	ctr[0] = u8(q - 1);
	memcpy(ctr + 1, nonce.data(), nonce.size());
	// Counter block 0 is kept for masking the tag; the payload starts at 1. Using block 0 for
	// payload too would repeat key stream.
	aes_encrypt(&key->enc, st->s0, ctr);
	ctr[15] = 1;
	memcpy(st->counter, ctr, 16);
	st->aad_remaining = aad_len;
	st->payload_remaining = payload_len;
}

TEST(Aes, CcmTagsAndAChangedByte)
{
	std::mt19937 rng(38);
	for (int round = 0; round < 24; round++) {
		// Tag lengths run over the even values 4 to 16, and the nonces below over 7 to 12 bytes.
		size_t key_len = round % 2 ? 32 : 16, tag_len = 4 + 2 * (round % 7);
		bytes key = random_bytes(rng, key_len), nonce = random_bytes(rng, 7 + round % 6);
		bytes aad = random_bytes(rng, rng() % 40), plain = random_bytes(rng, rng() % 90);
		bytes cipher;
		bytes tag = ossl_aead("CCM", key, nonce, aad, plain, tag_len, &cipher);

		aes_ccm_prepared_key k;
		ASSERT_EQ(aes_prepareenckey(&k.enc, key.data(), unsigned(key_len)), 0);
		k.tag_length = unsigned(tag_len);
		aes_ccm_state st;
		ccm_setup(&st, &k, nonce, aad.size(), plain.size());
		size_t half = aad.size() / 2;
		aes_ccm_add_aad(&st, aad.data(), half);
		aes_ccm_add_aad(&st, aad.data() + half, aad.size() - half);
		bytes out(plain.size());
		// The cut usually falls inside a block, to exercise the saved key stream. With 89 bytes
		// the first call takes 29 and leaves 13 pending; the second finishes that block with 3,
		// does three whole blocks and leaves 9 for the tag step.
		size_t cut = plain.size() / 3;
		aes_ccm_encrypt_update(&st, out.data(), plain.data(), cut);
		aes_ccm_encrypt_update(&st, out.data() + cut, plain.data() + cut,
				       plain.size() - cut);
		u8 mine[16];
		aes_ccm_encrypt_finish(&st, mine);
		EXPECT_EQ(out, cipher) << round;
		EXPECT_EQ(bytes(mine, mine + tag_len), tag) << round;

		for (int flip = 0; flip < 2; flip++) {
			bytes t = tag;
			// XOR with a nonzero value always changes the chosen byte, and the index stays within
			// the tag's length, so the comparison must notice it.
			if (flip)
				t[rng() % tag_len] ^= 0x20;
			ccm_setup(&st, &k, nonce, aad.size(), plain.size());
			aes_ccm_add_aad(&st, aad.data(), aad.size());
			bytes back(plain.size());
			aes_ccm_decrypt_update(&st, back.data(), cipher.data(), cipher.size());
			EXPECT_EQ(aes_ccm_decrypt_finish(&st, t.data()), flip ? -EBADMSG : 0);
			// Holds for the changed tag too: the plaintext is written by the update, before the
			// finish compares the tag, and a mismatch doesn't clear it.
			EXPECT_EQ(back, plain);
		}
	}
}

/* GCM with a 96-bit nonce: J0 = nonce || 1; the payload step is the caller's. */
void gcm_run(aes_gcm_state *st, const aes_gcm_prepared_key *k, const bytes &nonce, const bytes &aad,
	     const bytes &in, bytes *out, bool encrypt)
{
	memset(st, 0, sizeof(*st));
	st->key = k;
	ghash_init(&st->ghash, &k->ghash_key);
	u8 j0[16] = {};
	memcpy(j0, nonce.data(), 12);
	j0[15] = 1;
	aes_encrypt(&k->enc, st->ej0, j0);
	/* Associated data in two pieces, padded to a block before the payload. */
	size_t half = aad.size() / 3;
	// Associated data must come before payload_len is set, because aes_gcm_add_aad stops once that
	// is nonzero.
	aes_gcm_add_aad(st, aad.data(), half);
	aes_gcm_add_aad(st, aad.data() + half, aad.size() - half);
	// GHASH needs the payload to start on a fresh block. With no payload the padding is left to
	// the tag step, which pads whatever is still pending.
	if (!in.empty() && st->ghash.pending) {
		u8 zeros[16] = {};
		ghash_update(&st->ghash, zeros, 16 - st->ghash.pending);
	}
	memcpy(st->counter, j0, 16);
	// Counter 1 already produced the mask in ej0, so the payload begins at 2.
	st->counter[15] = 2;
	out->resize(in.size());
	aes_ctr_crypt(out->data(), in.data(), in.size(), st->counter, &k->enc);
	// GHASH runs over the ciphertext in both directions: the output when encrypting, the input
	// when decrypting.
	const bytes &c = encrypt ? *out : in;
	ghash_update(&st->ghash, c.data(), c.size());
	// The tag step puts this length, in bits, into the final GHASH block, so it must be set before
	// finishing.
	st->payload_len = in.size();
}

TEST(Aes, GcmTagsAndAChangedByte)
{
	std::mt19937 rng(3800);
	for (int round = 0; round < 24; round++) {
		size_t key_len = 16 + 8 * (round % 3), tag_len = 12 + round % 5;
		bytes key = random_bytes(rng, key_len), nonce = random_bytes(rng, 12);
		bytes aad = random_bytes(rng, rng() % 50), plain = random_bytes(rng, rng() % 100);
		// The first round has neither associated data nor plaintext, so GHASH absorbs only the
		// block of two zero lengths.
		if (round == 0)
			aad.clear(), plain.clear();
		bytes cipher;
		bytes tag = ossl_aead("GCM", key, nonce, aad, plain, tag_len, &cipher);

		aes_gcm_prepared_key k;
		ASSERT_EQ(aes_prepareenckey(&k.enc, key.data(), unsigned(key_len)), 0);
		u8 zero[16] = {}, h[16];
		// The GHASH key is the zero block enciphered under the AES key.
		aes_encrypt(&k.enc, h, zero);
		ghash_preparekey(&k.ghash_key, h);
		k.tag_length = unsigned(tag_len);
		aes_gcm_state st;
		bytes out;
		gcm_run(&st, &k, nonce, aad, plain, &out, true);
		u8 mine[16];
		aes_gcm_encrypt_finish(&st, mine);
		EXPECT_EQ(out, cipher);
		EXPECT_EQ(bytes(mine, mine + tag_len), tag) << round;
		for (int flip = 0; flip < 2; flip++) {
			bytes t = tag;
			if (flip)
				t[rng() % tag_len] ^= 1;
			bytes back;
			gcm_run(&st, &k, nonce, aad, cipher, &back, false);
			EXPECT_EQ(aes_gcm_decrypt_finish(&st, t.data()), flip ? -EBADMSG : 0);
			EXPECT_EQ(back, plain);
		}
	}
}

TEST(Ghash, SplitUpdatesGiveTheSameValue)
{
	std::mt19937 rng(5);
	// 77 bytes are four whole blocks and 13 more, so the cuts fall on and inside blocks and the
	// value ends with a partial one.
	bytes h = random_bytes(rng, 16), data = random_bytes(rng, 77);
	ghash_prepared_key key;
	ghash_preparekey(&key, h.data());
	ghash_hash_ctx ctx;
	u8 whole[16], split[16];
	ghash_init(&ctx, &key);
	ghash_update(&ctx, data.data(), data.size());
	ghash_final(&ctx, whole);
	// Both ends are included: at 0 the first update is empty, at 77 the second.
	for (size_t cut = 0; cut <= data.size(); cut++) {
		ghash_init(&ctx, &key);
		ghash_update(&ctx, data.data(), cut);
		ghash_update(&ctx, data.data() + cut, data.size() - cut);
		ghash_final(&ctx, split);
		EXPECT_EQ(bytes(split, split + 16), bytes(whole, whole + 16)) << cut;
	}
}

TEST(CryptoUtils, MemneqAndXorOverEveryShortLength)
{
	u8 a[18], b[18];
	for (unsigned i = 0; i < 18; i++)
		a[i] = b[i] = u8(0x30 + i);
	// Runs to 17 to go one byte past a full block. The first and last bytes are changed in turn,
	// since a comparison working in larger units could miss either edge.
	for (size_t len = 0; len <= 17; len++) {
		EXPECT_EQ(__crypto_memneq(a, b, len), 0ul) << len;
		if (!len)
			continue;
		b[len - 1] ^= 0x80;
		EXPECT_NE(__crypto_memneq(a, b, len), 0ul) << "last byte differs, " << len;
		// The same XOR again restores the byte, so just one difference exists at a time.
		b[len - 1] ^= 0x80;
		b[0] ^= 1;
		EXPECT_NE(__crypto_memneq(a, b, len), 0ul) << "first byte differs, " << len;
		b[0] ^= 1;
	}
	/* XOR at every length and misalignment, against a byte loop. */
	u8 x[40], y[40], out[40];
	for (unsigned i = 0; i < 40; i++)
		x[i] = u8(i * 7), y[i] = u8(i * 13 + 1);
	for (unsigned off = 0; off < 4; off++)
		for (unsigned len = 0; len <= 17; len++) {
			// Refilled for each length so that the byte just past the result still shows the
			// marker unless this call wrote it.
			memset(out, 0xee, sizeof(out));
			__crypto_xor(out + off, x + 3, y + off, len);
			for (unsigned i = 0; i < len; i++)
				ASSERT_EQ(out[off + i], u8(x[3 + i] ^ y[off + i]));
			ASSERT_EQ(out[off + len], 0xee) << "nothing beyond the length";
		}
	// Five bytes, so the wipe must also clear a remainder that doesn't fill a word.
	u8 w[5] = {1, 2, 3, 4, 5};
	crypto_wipe(w, sizeof(w));
	EXPECT_EQ(bytes(w, w + 5), bytes(5, 0));
}

} // namespace
