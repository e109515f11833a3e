/*
 * The symmetric-cipher front ends over scatter lists: the AES skciphers'
 * piece loop on split lists (80+48, 40+88, 7+13) against the library on
 * linear buffers, the cipher walk of a walk-driven cipher (a misaligned
 * buffer bounced to the same result, 20 bytes ending in -EINVAL, in-place
 * steps), keys and -ENOKEY, the lskcipher templates in both directions, the
 * AEAD front end over a test driver, and the list helpers of the walks.
 */
#include "../lib/test_errno.h"

#include <random>

#include <gtest/gtest.h>

#include <norva/crypto/aes.h>
#include <norva/crypto/scatterwalk.h>
#include <norva/crypto/skcipher.h>
#include <norva/err.h>

#include "test_fixture.h"

namespace
{

using bytes = std::vector<u8>;

struct Cipher : ::testing::Test {
	void SetUp() override { crypto_test_world(); }
};

// Used at its full 16 bytes as an AES-128 key, and cut to 15 where a refused key is wanted.
const u8 key16[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
		      0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

/* One request: src pieces of buf_in, dst pieces of buf_out. */
int run(crypto_skcipher *tfm, u8 *in, std::vector<u32> src_parts, u8 *out,
	std::vector<u32> dst_parts, u32 length, u8 *iv, bool encrypt)
{
	// The request refers to these lists, so they must live until it has been freed.
	std::vector<scatterlist> src, dst;
	crypto_test_sg(src, in, src_parts);
	crypto_test_sg(dst, out, dst_parts);
	skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);
	// One buffer cut the same way on both sides is passed as a single list, which makes the
	// request in place. With different cuts the two lists stay separate even over the same buffer.
	skcipher_request_set_crypt(req, src.data(),
				   in == out && src_parts == dst_parts ? src.data() : dst.data(),
				   length, iv);
	int err = encrypt ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req);
	skcipher_request_free(req);
	return err;
}

TEST_F(Cipher, PieceLoopOnSplitListsMatchesTheLibrary)
{
	// The cuts make blocks straddle entries: 40 is two blocks and 8 bytes, so the third block
	// takes its other 8 from the next entry. The 7 + 13 case totals 20 bytes, leaving CTR a final
	// part block of 4. Both sides of a case must add up to the same total.
	struct {
		const char *name;
		std::vector<u32> src, dst;
	} cases[] = {
	    {"cbc(aes)", {80, 48}, {128}},       {"cbc(aes)", {40, 88}, {128}},
	    {"ecb(aes)", {40, 88}, {64, 64}},    {"ctr(aes)", {7, 13}, {7, 13}},
	    {"ctr(aes)", {100, 3, 900}, {1003}}, {"cbc(aes)", {16, 16, 4096}, {4096, 32}},
	};
	std::mt19937 rng(1);
	for (auto &c : cases) {
		u32 total = 0;
		for (u32 p : c.src)
			total += p;
		u8 *in = crypto_test_pages(total), *out = crypto_test_pages(total);
		for (u32 i = 0; i < total; i++)
			in[i] = u8(rng());
		crypto_skcipher *tfm = crypto_alloc_skcipher(c.name, 0, 0);
		ASSERT_FALSE(is_error_ptr(tfm)) << c.name;
		ASSERT_EQ(crypto_skcipher_setkey(tfm, key16, 16), 0);
		// The library gets its own copy of the IV, since both calls update theirs in place.
		u8 iv[16] = {9, 8, 7}, iv_lib[16];
		memcpy(iv_lib, iv, 16);
		ASSERT_EQ(run(tfm, in, c.src, out, c.dst, total, iv, true), 0) << c.name;

		// The reference runs over the linear input, which is still intact because the request
		// wrote to a separate buffer.
		bytes expect(total);
		aes_full_schedule k;
		ASSERT_EQ(aes_preparekey_full(&k, key16, 16), 0);
		if (!strcmp(c.name, "cbc(aes)"))
			aes_cbc_encrypt_blocks(expect.data(), in, total, iv_lib, &k.enc);
		else if (!strcmp(c.name, "ecb(aes)"))
			aes_ecb_encrypt_blocks(expect.data(), in, total, &k.enc);
		else
			aes_ctr_crypt(expect.data(), in, total, iv_lib, &k.enc);
		EXPECT_EQ(bytes(out, out + total), expect) << c.name << " " << c.src[0];
		// For ECB the library call takes no IV, so iv_lib keeps its start value and the request
		// must leave iv unchanged too.
		EXPECT_EQ(bytes(iv, iv + 16), bytes(iv_lib, iv_lib + 16)) << "the IV moves on";
		crypto_free_skcipher(tfm);
		crypto_test_pages_free(in, total);
		crypto_test_pages_free(out, total);
	}
}

TEST_F(Cipher, LengthsKeysAndDirections)
{
	crypto_skcipher *ecb = crypto_alloc_skcipher("ecb(aes)", 0, 0);
	ASSERT_FALSE(is_error_ptr(ecb));
	u8 *buf = crypto_test_pages(64);
	u8 iv[16] = {};
	EXPECT_EQ(run(ecb, buf, {32}, buf, {32}, 32, iv, true), -ENOKEY) << "no key yet";
	// 15 bytes is no AES key size. The refusal must leave the transform without a key, as the next
	// request shows.
	EXPECT_EQ(crypto_skcipher_setkey(ecb, key16, 15), -EINVAL);
	EXPECT_EQ(run(ecb, buf, {32}, buf, {32}, 32, iv, true), -ENOKEY) << "a refused key";
	ASSERT_EQ(crypto_skcipher_setkey(ecb, key16, 16), 0);
	// ECB has no way to finish a part block, so 17 bytes are refused.
	EXPECT_EQ(run(ecb, buf, {17}, buf, {17}, 17, iv, true), -EINVAL);
	// A length of zero succeeds even though the list holds 16 bytes.
	EXPECT_EQ(run(ecb, buf, {16}, buf, {16}, 0, iv, true), 0);
	crypto_free_skcipher(ecb);

	/* Each mode decrypts what it encrypted, the library's and the templates'. */
	for (const char *name : {"cbc(aes)", "ctr(aes)", "cbc(aes-lib)", "ecb(aes-lib)"}) {
		crypto_skcipher *tfm = crypto_alloc_skcipher(name, 0, 0);
		ASSERT_FALSE(is_error_ptr(tfm)) << name;
		ASSERT_EQ(crypto_skcipher_setkey(tfm, key16, 16), 0);
		for (u32 i = 0; i < 64; i++)
			buf[i] = u8(3 * i);
		bytes plain(buf, buf + 64);
		// Encryption moves e_iv on, so decryption needs a second copy of the starting value.
		u8 e_iv[16] = {5}, d_iv[16] = {5};
		ASSERT_EQ(run(tfm, buf, {64}, buf, {64}, 64, e_iv, true), 0);
		EXPECT_NE(bytes(buf, buf + 64), plain);
		ASSERT_EQ(run(tfm, buf, {64}, buf, {64}, 64, d_iv, false), 0);
		EXPECT_EQ(bytes(buf, buf + 64), plain) << name;
		crypto_free_skcipher(tfm);
	}
	crypto_test_pages_free(buf, 64);
}

TEST_F(Cipher, TemplateInstancesEqualTheLibraryAlgorithms)
{
	std::mt19937 rng(2);
	u8 *in = crypto_test_pages(4096 * 2), *a = crypto_test_pages(4096 * 2),
	   *b = crypto_test_pages(4096 * 2);
	for (u32 i = 0; i < 8192; i++)
		in[i] = u8(rng());
	for (auto names :
	     {std::pair{"cbc(aes)", "cbc(aes-lib)"}, std::pair{"ecb(aes)", "ecb(aes-lib)"}}) {
		crypto_skcipher *lib = crypto_alloc_skcipher(names.first, 0, 0);
		crypto_skcipher *inst = crypto_alloc_skcipher(names.second, 0, 0);
		ASSERT_FALSE(is_error_ptr(inst)) << names.second;
		// Confirms that the name was answered by a template instance; otherwise the comparison
		// could be the library algorithm against itself.
		EXPECT_TRUE(inst->base.alg->flags & ALG_F_INSTANCE);
		ASSERT_EQ(crypto_skcipher_setkey(lib, key16, 16), 0);
		ASSERT_EQ(crypto_skcipher_setkey(inst, key16, 16), 0);
		// One block, one page, and one block short of two pages.
		for (u32 len : {16u, 4096u, 8192u - 16}) {
			u8 iv1[16] = {1}, iv2[16] = {1};
			ASSERT_EQ(run(lib, in, {len}, a, {len}, len, iv1, true), 0);
			/* The template's lskcipher meets entries of odd lengths through the walk.
			 */
			ASSERT_EQ(run(inst, in, {len / 2 + 3, len - len / 2 - 3}, b, {len}, len,
				      iv2, true),
				  0);
			EXPECT_EQ(bytes(a, a + len), bytes(b, b + len))
			    << names.second << " " << len;
			// Equal IVs mean that a following request would continue the chain alike in both.
			EXPECT_EQ(bytes(iv1, iv1 + 16), bytes(iv2, iv2 + 16));
		}
		crypto_free_skcipher(lib);
		crypto_free_skcipher(inst);
	}
	crypto_test_pages_free(in, 8192);
	crypto_test_pages_free(a, 8192);
	crypto_test_pages_free(b, 8192);
}

/*
 * A walk-driven test cipher: AES-ECB over the walk's steps, 16-byte
 * blocks, alignment mask 15, reporting the bytes short of a block.
 */
int walk_setkey(crypto_skcipher *tfm, const u8 *key, unsigned length)
{
	// The schedule lives in the transform's context, which walk_alg sizes for it through
	// context_size.
	return aes_preparekey_full(static_cast<aes_full_schedule *>(crypto_skcipher_ctx(tfm)), key,
				   length);
}
// Filled in by walk_encrypt() and read by the test below. Steps are appended and the flag is only
// ever set, so both need clearing before a run that is to be checked.
std::vector<u32> steps_seen;
bool in_place_seen;
// Encrypts the whole blocks of each step and hands the remainder back to the walk, which decides
// whether it can be carried on or is an error. A step of 20 gives whole = 16 and reports 4.
int walk_encrypt(skcipher_request *req)
{
	auto *k =
	    static_cast<aes_full_schedule *>(crypto_skcipher_ctx(crypto_skcipher_reqtfm(req)));
	skcipher_walk_state walk;
	int err = skcipher_walk_virt(&walk, req, false);
	// The loop tests nbytes rather than err, so it relies on a failed walk leaving nbytes at 0;
	// err then holds the result of the last walk call.
	while (walk.nbytes) {
		steps_seen.push_back(walk.nbytes);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(walk.src) & 15, 0u) << "aligned steps";
		EXPECT_EQ(reinterpret_cast<uintptr_t>(walk.dst) & 15, 0u);
		in_place_seen |= walk.src == walk.dst && !(walk.flags & SKCIPHER_WALK_DIFF);
		u32 whole = walk.nbytes / 16 * 16;
		aes_ecb_encrypt_blocks(walk.dst, walk.src, whole, &k->enc);
		err = skcipher_walk_done(&walk, int(walk.nbytes - whole));
	}
	return err;
}

skcipher_algorithm walk_alg = [] {
	skcipher_algorithm a{};
	a.setkey = walk_setkey;
	a.encrypt = walk_encrypt;
	// Not a real decryption; the tests only encrypt with this algorithm.
	a.decrypt = walk_encrypt;
	a.co = {16, 32, 0, 0, 0};
	strcpy(a.base.name, "walktest");
	strcpy(a.base.driver_name, "walktest-driver");
	a.base.priority = 100;
	a.base.block_size = 16;
	// Asks the walk for 16-byte aligned addresses, which walk_encrypt() checks at each step.
	a.base.align_mask = 15;
	a.base.context_size = sizeof(aes_full_schedule);
	return a;
}();

TEST_F(Cipher, WalkBouncesMisalignedBuffersAndEndsShortSteps)
{
	static bool registered;
	// The record is not unregistered at the end, so the static flag keeps a repeated run in the
	// same process from registering it twice.
	if (!registered)
		ASSERT_EQ(crypto_skcipher_register(&walk_alg), 0);
	registered = true;
	crypto_skcipher *tfm = crypto_alloc_skcipher("walktest", 0, 0);
	ASSERT_FALSE(is_error_ptr(tfm));
	ASSERT_EQ(crypto_skcipher_setkey(tfm, key16, 16), 0);
	aes_full_schedule k;
	ASSERT_EQ(aes_preparekey_full(&k, key16, 16), 0);
	u8 *page = crypto_test_pages(8192), *out = crypto_test_pages(8192);
	for (int i = 0; i < 8192; i++)
		page[i] = u8(i * 7);
	bytes expect(256);
	u8 iv[16] = {};

	/* 8-byte aligned in and out: bounced through the walk's page, the same bytes. */
	aes_ecb_encrypt_blocks(expect.data(), page + 8, 256, &k.enc);
	steps_seen.clear();
	// Both addresses are 8 past a 16-byte boundary, which the mask of 15 does not allow.
	EXPECT_EQ(run(tfm, page + 8, {256}, out + 8, {256}, 256, iv, true), 0);
	EXPECT_EQ(bytes(out + 8, out + 8 + 256), expect);

	/* 20 contiguous bytes: a step of 20, 16 done, then -EINVAL for the 4 left. */
	steps_seen.clear();
	EXPECT_EQ(run(tfm, page, {20}, out, {20}, 20, iv, true), -EINVAL);
	EXPECT_EQ(steps_seen, std::vector<u32>({20}));

	/* A block split over two entries goes through the slow step's buffer. */
	aes_ecb_encrypt_blocks(expect.data(), page, 48, &k.enc);
	steps_seen.clear();
	// The first block takes 8 bytes from each entry, while the expected bytes were computed from
	// the same 48 in one run.
	EXPECT_EQ(run(tfm, page, {8, 40}, out, {48}, 48, iv, true), 0);
	EXPECT_EQ(bytes(out, out + 48), bytes(expect.begin(), expect.begin() + 48));

	/* The same list for source and destination: in-place steps. */
	memcpy(out, page, 64);
	in_place_seen = false;
	// Same buffer and same cut, so run() passes one list for both sides. The expected bytes come
	// from page, as out is overwritten.
	EXPECT_EQ(run(tfm, out, {64}, out, {64}, 64, iv, true), 0);
	EXPECT_TRUE(in_place_seen);
	aes_ecb_encrypt_blocks(expect.data(), page, 64, &k.enc);
	EXPECT_EQ(bytes(out, out + 64), bytes(expect.begin(), expect.begin() + 64));

	/* Nothing to do: 0 at once. */
	steps_seen.clear();
	EXPECT_EQ(run(tfm, page, {16}, out, {16}, 0, iv, true), 0);
	EXPECT_TRUE(steps_seen.empty());
	crypto_free_skcipher(tfm);
	crypto_test_pages_free(page, 8192);
	crypto_test_pages_free(out, 8192);
}

/* A test AEAD driver: XOR with a byte, and a one-byte "tag". */
int aead_setkey(crypto_aead *tfm, const u8 *key, unsigned length)
{
	// Refusing all but one-byte keys gives the test a key that the driver itself turns down, and
	// the stored byte fits the context of size 1.
	if (length != 1)
		return -EINVAL;
	*static_cast<u8 *>(crypto_aead_ctx(tfm)) = key[0];
	return 0;
}
// Touches no data and succeeds in both directions, so each error the test sees from a request
// comes from the front end.
int aead_crypt(aead_request *)
{
	return 0;
}
aead_algorithm aead_alg = [] {
	aead_algorithm a{};
	a.setkey = aead_setkey;
	a.encrypt = aead_crypt;
	a.decrypt = aead_crypt;
	a.ivsize = 12;
	// Both the tag size a new transform starts with and the largest it accepts, so 17 is refused
	// below.
	a.maxauthsize = 16;
	strcpy(a.base.name, "aeadtest");
	strcpy(a.base.driver_name, "aeadtest-driver");
	a.base.block_size = 1;
	a.base.context_size = 1;
	return a;
}();

TEST_F(Cipher, AeadKeysTagSizesAndShortInput)
{
	ASSERT_EQ(crypto_register_aead(&aead_alg), 0);
	crypto_aead *tfm = crypto_alloc_aead("aeadtest", 0, 0);
	ASSERT_FALSE(is_error_ptr(tfm));
	EXPECT_EQ(tfm->authsize, 16u);
	// A bare request with just the transform and a length is enough, because aead_crypt() reads
	// nothing from it.
	aead_request req{};
	req.base.tfm = &tfm->base;
	req.cryptlen = 20;
	EXPECT_EQ(crypto_aead_encrypt(&req), -ENOKEY);
	u8 key[2] = {7, 8};
	EXPECT_EQ(crypto_aead_setkey(tfm, key, 2), -EINVAL);
	EXPECT_EQ(crypto_aead_encrypt(&req), -ENOKEY);
	EXPECT_EQ(crypto_aead_setkey(tfm, key, 1), 0);
	EXPECT_EQ(crypto_aead_encrypt(&req), 0);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 0), -EINVAL);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 17), -EINVAL);
	// From here a ciphertext must hold at least 8 bytes: 7 is refused, while 8 is a tag with no
	// data before it.
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 8), 0);
	req.cryptlen = 7;
	EXPECT_EQ(crypto_aead_decrypt(&req), -EINVAL) << "shorter than the tag";
	req.cryptlen = 8;
	EXPECT_EQ(crypto_aead_decrypt(&req), 0);
	// The transform goes before the algorithm it was made from is unregistered.
	crypto_free_aead(tfm);
	crypto_unregister_aead(&aead_alg);
}

TEST_F(Cipher, ListHelpers)
{
	u8 *buf = crypto_test_pages(20000);
	for (int i = 0; i < 20000; i++)
		buf[i] = u8(i);
	/* One 10000-byte entry walks in pieces of 4096, 4096 and 1808. */
	scatterlist one;
	sg_init_one(&one, buf, 10000);
	scatter_walk_state w;
	scatterwalk_start(&w, &one);
	std::vector<u32> pieces;
	// Each clamp stops at the end of a page, and the buffer starts on one: 10000 - 2 * 4096 leaves
	// 1808.
	for (u32 left = 10000; left;) {
		u32 n = scatterwalk_clamp(&w, left);
		pieces.push_back(n);
		scatterwalk_advance(&w, n);
		left -= n;
	}
	EXPECT_EQ(pieces, std::vector<u32>({4096, 4096, 1808}));

	std::vector<scatterlist> four;
	crypto_test_sg(four, buf, {10, 20, 30, 40});
	// Two entries are needed: one for the rest of a split entry and one to link to the entries
	// after it.
	scatterlist table[2];
	EXPECT_EQ(scatterwalk_ffwd(table, four.data(), 100), nullptr) << "the whole length";
	EXPECT_EQ(scatterwalk_ffwd(table, four.data(), 30), &four[2]) << "an entry boundary";
	// The first two entries cover 30 bytes, so 45 falls 15 into the third, whose other 15 go into
	// table[0].
	scatterlist *rest = scatterwalk_ffwd(table, four.data(), 45);
	EXPECT_EQ(rest, table);
	EXPECT_EQ(table[0].length, 15u);
	EXPECT_EQ(sg_next_entry(&table[0]), &four[3]) << "chained to the fourth";
	u8 got[20];
	// Reads across the link: 15 bytes from table[0] and 5 from the fourth entry.
	memcpy_from_sglist(got, rest, 0, 20);
	EXPECT_EQ(bytes(got, got + 20), bytes(buf + 45, buf + 65));
	// With a length of zero neither pointer may be followed.
	memcpy_from_sglist(nullptr, nullptr, 0, 0);

	/* A start at the end of an entry: the first clamp moves to the next. */
	scatterwalk_start_at_pos(&w, four.data(), 10);
	EXPECT_EQ(scatterwalk_clamp(&w, 100), 20u);

	/* Copies into and between lists; identical lists copy nothing and still walk. */
	u8 *dst = crypto_test_pages(100);
	std::vector<scatterlist> d;
	// Cut at 33, where the source list has no boundary, so the copy must cope with entries ending
	// at different places.
	crypto_test_sg(d, dst, {33, 67});
	memcpy_sglist(d.data(), four.data(), 100);
	EXPECT_EQ(bytes(dst, dst + 100), bytes(buf, buf + 100));
	memcpy_sglist(four.data(), four.data(), 100);
	EXPECT_EQ(bytes(buf, buf + 100), bytes(dst, dst + 100));
	u8 src[50];
	memset(src, 0xab, sizeof(src));
	// Bytes 20 to 69 cross the cut at 33: 13 land in the first entry and 37 in the second. The
	// bytes on either side, 19 and 70, must keep their old values.
	memcpy_to_sglist(d.data(), 20, src, 50);
	EXPECT_EQ(bytes(dst + 20, dst + 70), bytes(50, 0xab));
	EXPECT_EQ(dst[19], 19);
	EXPECT_EQ(dst[70], 70);
	crypto_test_pages_free(dst, 100);
	crypto_test_pages_free(buf, 20000);
}

} // namespace
