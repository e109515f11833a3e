/*
 * The hash front ends: a block-only shash (the framework keeps the partial
 * block: 10, 50 and 4 bytes; the final-nonzero rule; export and import
 * with the count in the last byte), keys and -ENOKEY, the built-in CMAC
 * and CBC-MAC against the library and RFC 4493, and the ahash adapter over
 * lists and virtual buffers.
 */
#include "../lib/test_errno.h"

#include <random>

#include <gtest/gtest.h>

#include <norva/crypto/aes.h>
#include <norva/crypto/hash.h>
#include <norva/crypto/sha2.h>
#include <norva/err.h>

#include "test_fixture.h"

namespace
{

using bytes = std::vector<u8>;

// SetUp runs before each test, so crypto_test_world is called several times when the whole suite
// runs in one process.
struct HashFrontEnd : ::testing::Test {
	void SetUp() override { crypto_test_world(); }
};

/*
 * A block-only SHA-256: update takes whole blocks only and returns what it
 * leaves; the descriptor holds the library's chaining words and count.
 */
struct blocks_state {
	u32 h[8];
	// Counts whole blocks only, so it stays a multiple of 64.
	u64 bytes;
};
// The length of each bo_update call, which shows what the framework passed on and what it held
// back. The test clears it before the calls it watches.
std::vector<unsigned> updates_seen;
int bo_init(shash_desc *desc)
{
	sha256_hash_ctx c;
	sha256_init(&c);
	auto *s = static_cast<blocks_state *>(shash_desc_ctx(desc));
	memcpy(s->h, c.h, sizeof(s->h));
	s->bytes = 0;
	return 0;
}
// Hashes the whole blocks and returns the rest: 74 bytes would give one block and a return of 10,
// bytes that the framework then has to keep.
int bo_update(shash_desc *desc, const u8 *data, unsigned length)
{
	updates_seen.push_back(length);
	auto *s = static_cast<blocks_state *>(shash_desc_ctx(desc));
	sha256_blocks(s->h, data, length / 64);
	s->bytes += length / 64 * 64;
	return int(length % 64);
}
// Rebuilds a library context from the saved words and count. As the count is a multiple of 64, the
// library takes its own block buffer as empty, so that need not be filled here. The tail, of any
// length, and the padding are then left to the library.
int bo_finup(shash_desc *desc, const u8 *data, unsigned length, u8 *out)
{
	auto *s = static_cast<blocks_state *>(shash_desc_ctx(desc));
	sha256_hash_ctx c;
	memcpy(c.h, s->h, sizeof(c.h));
	c.bytes = s->bytes;
	__sha256_update(&c, data, length);
	sha256_final(&c, out);
	return 0;
}

// Sets no final, export or import, although the test below calls all three, so the framework has
// to supply them from what is given here.
shash_algorithm block_only_alg(const char *name, u32 extra_flags)
{
	shash_algorithm a{};
	a.init = bo_init;
	a.update = bo_update;
	a.finup = bo_finup;
	a.descsize = sizeof(blocks_state);
	a.co.digestsize = 32;
	strcpy(a.base.name, name);
	strcpy(a.base.driver_name, name);
	a.base.block_size = 64;
	a.base.flags = ALG_F_BLOCK_ONLY | extra_flags;
	return a;
}

// Registered by address and not unregistered in the test, so they need static storage.
shash_algorithm bo = block_only_alg("blockonly", 0);
shash_algorithm bo_nonzero = block_only_alg("blockonly-nz", ALG_F_FINAL_NONZERO);

TEST_F(HashFrontEnd, BlockOnlyBufferingExportAndImport)
{
	// Keeps a repeated run in the same process from registering the two names again.
	static bool registered;
	if (!registered) {
		ASSERT_EQ(crypto_register_shash(&bo), 0);
		ASSERT_EQ(crypto_register_shash(&bo_nonzero), 0);
		registered = true;
	}
	crypto_shash *tfm = crypto_alloc_shash("blockonly", 0, 0);
	ASSERT_FALSE(is_error_ptr(tfm));
	// 40 bytes of blocks_state, 64 for a held block and 1 for its count make 105.
	EXPECT_EQ(crypto_shash_statesize(tfm), sizeof(blocks_state) + 65);
	u8 data[132];
	for (int i = 0; i < 132; i++)
		data[i] = u8(i + 1);
	SHASH_DESC_ON_STACK(desc, tfm);
	ASSERT_EQ(crypto_shash_init(desc), 0);
	updates_seen.clear();
	ASSERT_EQ(crypto_shash_update(desc, data, 10), 0);
	EXPECT_TRUE(updates_seen.empty()) << "10 bytes stay buffered";
	// 10 + 54 bytes make exactly one block, which must arrive as a single call of 64 with nothing
	// left to hold.
	ASSERT_EQ(crypto_shash_update(desc, data + 10, 54), 0);
	EXPECT_EQ(updates_seen, std::vector<unsigned>({64})) << "one whole block passes";
	ASSERT_EQ(crypto_shash_update(desc, data + 64, 4), 0);
	EXPECT_EQ(updates_seen.size(), 1u) << "4 bytes buffered";

	u8 state[HASH_MAX_STATESIZE];
	ASSERT_EQ(crypto_shash_export(desc, state), 0);
	u32 ss = crypto_shash_statesize(tfm);
	EXPECT_EQ(state[ss - 1], 4) << "the count in the last byte";
	// The held bytes start 65 from the end, at offset 40, right behind blocks_state.
	EXPECT_EQ(bytes(state + ss - 65, state + ss - 61), bytes(data + 64, data + 68));

	/* Imported into another descriptor, the hash goes on as if never moved. */
	SHASH_DESC_ON_STACK(other, tfm);
	ASSERT_EQ(crypto_shash_import(other, state), 0);
	u8 out[32], expect[32];
	// One block was hashed before the export and 4 bytes came with the state, so these 64 complete
	// the 132. A lost count or buffer would change the digest.
	ASSERT_EQ(crypto_shash_finup(other, data + 68, 64, out), 0);
	sha256(data, 132, expect);
	EXPECT_EQ(bytes(out, out + 32), bytes(expect, expect + 32));

	// The buffer holds one block of 64, so a count of 65 must be refused instead of being used as
	// a length.
	state[ss - 1] = 65;
	EXPECT_EQ(crypto_shash_import(other, state), -EOVERFLOW);
	state[ss - 1] = 64;
	EXPECT_EQ(crypto_shash_import(other, state), 0) << "a whole block may be held";
	crypto_free_shash(tfm);

	/* Final-nonzero: exactly one block stays buffered (64 < 64 + 1). */
	tfm = crypto_alloc_shash("blockonly-nz", 0, 0);
	ASSERT_FALSE(is_error_ptr(tfm));
	SHASH_DESC_ON_STACK(nz, tfm);
	ASSERT_EQ(crypto_shash_init(nz), 0);
	updates_seen.clear();
	ASSERT_EQ(crypto_shash_update(nz, data, 64), 0);
	EXPECT_TRUE(updates_seen.empty());
	// The block held back above gives final some data to work on, which is what this flag asks
	// for. The digest must still be the plain SHA-256 of 64 bytes.
	ASSERT_EQ(crypto_shash_final(nz, out), 0);
	sha256(data, 64, expect);
	EXPECT_EQ(bytes(out, out + 32), bytes(expect, expect + 32));
	crypto_free_shash(tfm);
}

TEST_F(HashFrontEnd, CmacAndCbcMacNeedTheirKeys)
{
	crypto_shash *cmac = crypto_alloc_shash("cmac(aes)", 0, 0);
	ASSERT_FALSE(is_error_ptr(cmac));
	EXPECT_STREQ(cmac->base.alg->driver_name, "cmac-aes-lib");
	SHASH_DESC_ON_STACK(desc, cmac);
	u8 out[16];
	// Both ways into a hash are tried without a key: init, and digest, which needs no earlier
	// init.
	EXPECT_EQ(crypto_shash_init(desc), -ENOKEY);
	EXPECT_EQ(crypto_shash_digest(desc, nullptr, 0, out), -ENOKEY);
	const u8 key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
			    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
	ASSERT_EQ(crypto_shash_setkey(cmac, key, 16), 0);
	ASSERT_EQ(crypto_shash_digest(desc, nullptr, 0, out), 0);
	const u8 rfc4493_empty[16] = {0xbb, 0x1d, 0x69, 0x29, 0xe9, 0x59, 0x37, 0x28,
				      0x7f, 0xa3, 0x7d, 0x12, 0x9b, 0x75, 0x67, 0x46};
	EXPECT_EQ(bytes(out, out + 16), bytes(rfc4493_empty, rfc4493_empty + 16));
	// 7 is no AES key length. The good key set before must be gone too, or data could be hashed
	// under a key that the caller meant to replace.
	EXPECT_EQ(crypto_shash_setkey(cmac, key, 7), -EINVAL);
	EXPECT_EQ(crypto_shash_init(desc), -ENOKEY) << "a failed key leaves it keyless";
	crypto_free_shash(cmac);

	crypto_shash *cbcmac = crypto_alloc_shash("cbcmac(aes)", 0, 0);
	ASSERT_FALSE(is_error_ptr(cbcmac));
	ASSERT_EQ(crypto_shash_setkey(cbcmac, key, 16), 0);
	SHASH_DESC_ON_STACK(d2, cbcmac);
	u8 msg[40];
	for (int i = 0; i < 40; i++)
		msg[i] = u8(i);
	ASSERT_EQ(crypto_shash_init(d2), 0);
	// 13 bytes leave a block unfinished, and the next 27 finish it and end 8 bytes into the third.
	// The library gets all 40 at once, so equal results show that the split makes no difference.
	ASSERT_EQ(crypto_shash_update(d2, msg, 13), 0);
	ASSERT_EQ(crypto_shash_finup(d2, msg + 13, 27, out), 0);
	aes_enc_schedule k;
	ASSERT_EQ(aes_prepareenckey(&k, key, 16), 0);
	aes_mac_state st;
	u8 lib[16];
	aes_cbcmac_init(&st, &k);
	aes_cbcmac_add(&st, msg, 40);
	aes_cbcmac_finish(&st, lib);
	EXPECT_EQ(bytes(out, out + 16), bytes(lib, lib + 16));
	crypto_free_shash(cbcmac);
}

TEST_F(HashFrontEnd, AhashAdapterOverListsAndVirtualBuffers)
{
	crypto_ahash *tfm = crypto_alloc_ahash("cmac(aes)", 0, 0);
	ASSERT_FALSE(is_error_ptr(tfm));
	// Shows that this tfm is served by a shash through the adapter, which is what the rest of the
	// test exercises.
	EXPECT_TRUE(tfm->using_shash);
	u8 *buf = crypto_test_pages(3 * PAGE_SIZE);
	// The fixed seed gives the same data on each run, so a failure can be repeated.
	std::mt19937 rng(3);
	for (unsigned i = 0; i < 3 * PAGE_SIZE; i++)
		buf[i] = u8(rng());
	ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	u8 out[16];
	ahash_request_set_virt(req, buf, out, 64);
	EXPECT_EQ(crypto_ahash_digest(req), -ENOKEY);
	const u8 key[16] = {1};
	ASSERT_EQ(crypto_ahash_setkey(tfm, key, 16), 0);

	aes_cmac_prepared_key k;
	ASSERT_EQ(aes_cmac_preparekey(&k, key, 16), 0);
	// The expected value: the library's CMAC over the same bytes in one flat piece, under the same
	// key.
	auto lib = [&](const u8 *p, size_t n) {
		aes_mac_state st;
		u8 m[16];
		aes_cmac_init(&st, &k);
		aes_cmac_update(&st, p, n);
		aes_cmac_final(&st, m);
		return bytes(m, m + 16);
	};
	ASSERT_EQ(crypto_ahash_digest(req), 0);
	EXPECT_EQ(bytes(out, out + 16), lib(buf, 64)) << "virtual";

	/* One entry across pages is hashed where it lies; three entries piece by piece. */
	std::vector<scatterlist> sg;
	// Starting at offset 100, two pages of data cross two page boundaries within a single entry.
	crypto_test_sg(sg, buf + 100, {2 * u32(PAGE_SIZE)});
	ahash_request_set_crypt(req, sg.data(), out, 2 * u32(PAGE_SIZE));
	ASSERT_EQ(crypto_ahash_digest(req), 0);
	EXPECT_EQ(bytes(out, out + 16), lib(buf + 100, 2 * PAGE_SIZE));
	// The entries lie next to each other in buf, so the result must equal one pass over 5305
	// bytes. The first, of 5 bytes, ends inside an AES block, so the pieces must be joined across
	// entries.
	crypto_test_sg(sg, buf, {5, 5000, 300});
	ahash_request_set_crypt(req, sg.data(), out, 5305);
	ASSERT_EQ(crypto_ahash_digest(req), 0);
	EXPECT_EQ(bytes(out, out + 16), lib(buf, 5305));

	/* init, update, export, import, finup. */
	ASSERT_EQ(crypto_ahash_init(req), 0);
	crypto_test_sg(sg, buf, {1000});
	// Set again after each refill of sg, since the vector may have moved its storage and the
	// length differs.
	ahash_request_set_crypt(req, sg.data(), out, 1000);
	ASSERT_EQ(crypto_ahash_update(req), 0);
	u8 state[HASH_MAX_STATESIZE];
	ASSERT_EQ(crypto_ahash_export(req, state), 0);
	ahash_request *req2 = ahash_request_alloc(tfm, GFP_KERNEL);
	// 1000 bytes are 62 AES blocks and 8 bytes more, so the state must carry an unfinished block
	// to the second request. Its 500 bytes then complete the 1500 compared below.
	ASSERT_EQ(crypto_ahash_import(req2, state), 0);
	crypto_test_sg(sg, buf + 1000, {500});
	ahash_request_set_crypt(req2, sg.data(), out, 500);
	ASSERT_EQ(crypto_ahash_finup(req2), 0);
	EXPECT_EQ(bytes(out, out + 16), lib(buf, 1500));
	ahash_request_free(req2);
	ahash_request_free(req);
	crypto_free_ahash(tfm);
	crypto_test_pages_free(buf, 3 * PAGE_SIZE);
}

} // namespace
