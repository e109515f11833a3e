/*
 * The compression front ends over "lzo" and "lzo-rle": streams that
 * liblzo2 reads and writes, lists and virtual buffers, the scratch page
 * for sources scattered over entries (refused above one page rather than
 * overrun), the destination rule, empty requests and truncated streams.
 * Also the request queue of the crypto engine.
 */
#include "../lib/test_errno.h"

#include <random>

#include <gtest/gtest.h>

#include <norva/crypto/acompress.h>
#include <norva/crypto/engine.h>
#include <norva/err.h>

#include "../lib/lzo/liblzo2_ref.h"
#include "test_fixture.h"

namespace
{

using bytes = std::vector<u8>;

struct Compress : ::testing::Test {
	void SetUp() override { crypto_test_world(); }
};

/* Text-like bytes that compress. */
void fill(u8 *p, size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	const char *words[] = {"kernel ", "page ", "crypto ", "norva ", "\n", "0x1234 "};
	size_t at = 0;
	while (at < n) {
		const char *w = words[rng() % 6];
		for (; *w && at < n; w++)
			p[at++] = u8(*w);
	}
}

struct op_result {
	int err;
	u32 dlen;
};

/* Allocates a request, lets set fill in its buffers, runs one direction. */
template <typename Set>
op_result run_with(crypto_acomp *tfm, bool compress, Set set)
{
	acomp_request *req = acomp_request_alloc(tfm, GFP_KERNEL);
	set(req);
	int err = compress ? acomp_request_compress(req) : acomp_request_decompress(req);
	op_result r = {err, req->dlen};
	acomp_request_free(req);
	return r;
}

op_result run(crypto_acomp *tfm, bool compress, scatterlist *src, u32 slen, scatterlist *dst,
	      u32 dlen)
{
	return run_with(tfm, compress, [&](acomp_request *req) {
		acomp_request_set_params(req, src, dst, slen, dlen);
	});
}

op_result run_virt(crypto_acomp *tfm, bool compress, const u8 *src, u32 slen, u8 *dst, u32 dlen)
{
	return run_with(tfm, compress, [&](acomp_request *req) {
		acomp_request_set_virt(req, src, dst, slen, dlen);
	});
}

TEST_F(Compress, LzoStreamsAgainstLiblzo2)
{
	crypto_acomp *tfm = crypto_acomp_alloc("lzo", 0, 0);
	ASSERT_FALSE(is_error_ptr(tfm));
	EXPECT_STREQ(tfm->base.alg->driver_name, "lzo-scomp");
	u8 *page = crypto_test_pages(4096), *packed = crypto_test_pages(8192),
	   *back = crypto_test_pages(4096);
	fill(page, 4096, 1);
	scatterlist src, dst;
	sg_init_one(&src, page, 4096);
	sg_init_one(&dst, packed, 4096);
	/* A page in one entry into one entry of a page: no scratch. */
	op_result c = run(tfm, true, &src, 4096, &dst, 4096);
	ASSERT_EQ(c.err, 0);
	ASSERT_GT(c.dlen, 0u);
	ASSERT_LT(c.dlen, 4096u);
	bytes ref(4096);
	size_t ref_len = ref.size();
	ASSERT_EQ(liblzo2::lzo1x_decompress_safe(packed, c.dlen, ref.data(), &ref_len), 0);
	EXPECT_EQ(bytes(ref.begin(), ref.begin() + long(ref_len)), bytes(page, page + 4096));

	/* liblzo2's own stream, decompressed here. */
	bytes theirs(8192);
	size_t their_len = theirs.size();
	ASSERT_EQ(liblzo2::lzo1x_999_compress(page, 4096, theirs.data(), &their_len), 0);
	memcpy(packed, theirs.data(), their_len);
	sg_init_one(&src, packed, u32(their_len));
	sg_init_one(&dst, back, 4096);
	op_result d = run(tfm, false, &src, u32(their_len), &dst, 4096);
	ASSERT_EQ(d.err, 0);
	EXPECT_EQ(d.dlen, 4096u);
	EXPECT_EQ(bytes(back, back + 4096), bytes(page, page + 4096));

	/* Truncated: -EINVAL. Empty: -EINVAL. */
	EXPECT_EQ(run(tfm, false, &src, u32(their_len) - 10, &dst, 4096).err, -EINVAL);
	EXPECT_EQ(run(tfm, true, &src, 0, &dst, 4096).err, -EINVAL);
	EXPECT_EQ(run_virt(tfm, true, page, 100, back, 0).err, -EINVAL);
	crypto_free_acomp(tfm);
	crypto_test_pages_free(page, 4096);
	crypto_test_pages_free(packed, 8192);
	crypto_test_pages_free(back, 4096);
}

TEST_F(Compress, ScatteredSourcesAndDestinations)
{
	for (const char *name : {"lzo", "lzo-rle"}) {
		crypto_acomp *tfm = crypto_acomp_alloc(name, 0, 0);
		ASSERT_FALSE(is_error_ptr(tfm)) << name;
		u8 *in = crypto_test_pages(8192), *a = crypto_test_pages(8192),
		   *b = crypto_test_pages(8192);
		fill(in, 8192, 2);
		scatterlist whole, dst;
		sg_init_one(&whole, in, 2000);
		sg_init_one(&dst, a, 4096);
		op_result one = run(tfm, true, &whole, 2000, &dst, 4096);
		ASSERT_EQ(one.err, 0);
		/* 1000 + 1000 in two entries goes through the scratch page: the same stream. */
		std::vector<scatterlist> two;
		crypto_test_sg(two, in, {1000, 1000});
		sg_init_one(&dst, b, 4096);
		op_result split = run(tfm, true, two.data(), 2000, &dst, 4096);
		ASSERT_EQ(split.err, 0);
		EXPECT_EQ(bytes(b, b + split.dlen), bytes(a, a + one.dlen)) << name;
		/* A scattered source beyond the one page of scratch is refused, not overrun. */
		crypto_test_sg(two, in, {3000, 3000});
		EXPECT_EQ(run(tfm, true, two.data(), 6000, &dst, 4096).err, -EINVAL);
		/* A destination list whose first entry is short of the capacity. */
		std::vector<scatterlist> d2;
		crypto_test_sg(d2, b, {2048, 2048});
		EXPECT_EQ(run(tfm, true, &whole, 2000, d2.data(), 4096).err, -ENOSYS);
		/* Virtual buffers, and a round trip. */
		op_result v = run_virt(tfm, true, in, 2000, b, 4096);
		ASSERT_EQ(v.err, 0);
		EXPECT_EQ(bytes(b, b + v.dlen), bytes(a, a + one.dlen));
		op_result r = run_virt(tfm, false, b, v.dlen, a, 4096);
		ASSERT_EQ(r.err, 0);
		EXPECT_EQ(bytes(a, a + r.dlen), bytes(in, in + 2000));
		/* A destination too small is an error, never a write beyond it. */
		memset(a, 0x5a, 8192);
		EXPECT_EQ(run_virt(tfm, true, in, 2000, a, 64).err, -EINVAL);
		EXPECT_EQ(bytes(a + 64, a + 8192), bytes(8192 - 64, 0x5a));
		crypto_free_acomp(tfm);
		crypto_test_pages_free(in, 8192);
		crypto_test_pages_free(a, 8192);
		crypto_test_pages_free(b, 8192);
	}
}

TEST(EngineQueue, TheEleventhRequestAndItsBacklog)
{
	crypto_request_queue q;
	crypto_init_queue(&q, 10);
	crypto_request_header reqs[12] = {};
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(crypto_enqueue_request(&q, &reqs[i]), -EINPROGRESS);
	EXPECT_EQ(crypto_enqueue_request(&q, &reqs[10]), -ENOSPC) << "no backlog permission";
	EXPECT_EQ(q.length, 10u);
	reqs[10].flags = REQ_F_MAY_BACKLOG;
	EXPECT_EQ(crypto_enqueue_request(&q, &reqs[10]), -EBUSY);
	EXPECT_EQ(crypto_get_backlog(&q), &reqs[10]);
	reqs[11].flags = REQ_F_MAY_BACKLOG;
	EXPECT_EQ(crypto_enqueue_request(&q, &reqs[11]), -EBUSY);
	EXPECT_EQ(crypto_get_backlog(&q), &reqs[10]) << "the first backlogged";
	EXPECT_EQ(crypto_dequeue_request(&q), &reqs[0]);
	EXPECT_EQ(crypto_get_backlog(&q), &reqs[11]) << "reqs[10] entered the queue proper";
	/* A request put back at the head: the backlog mark moves back one. */
	crypto_enqueue_request_head(&q, &reqs[0]);
	EXPECT_EQ(crypto_get_backlog(&q), &reqs[10]);
	EXPECT_EQ(crypto_dequeue_request(&q), &reqs[0]);
	for (int i = 1; i <= 11; i++)
		EXPECT_EQ(crypto_dequeue_request(&q), &reqs[i]);
	EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
	EXPECT_EQ(crypto_get_backlog(&q), nullptr);
}

} // namespace
