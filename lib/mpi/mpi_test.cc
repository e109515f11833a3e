/*
 * Multi-precision integers against OpenSSL's big numbers: conversions and
 * their limits, comparison, signed sums, products (schoolbook and
 * Karatsuba, equal and chunked), both remainders, division and modular
 * exponentiation over random operands of many sizes, plus the fixed rows
 * whose results are known by hand.
 */
#include "../test_errno.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <norva/mpi.h>
#include <norva/scatterlist.h>

#include "../../crypto/test_fixture.h"
#include "../printk_capture.h"
#include "mpi_internal.h"

namespace
{

// Calls BN_free when a bn_ptr goes out of scope, so an ASSERT that leaves a test early still frees
// the numbers held in one.
struct bn_deleter {
	void operator()(BIGNUM *b) const { BN_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_deleter>;

// Release goes through mpi_release, which looks at the flags: a test that sets flags by hand must
// clear them first or expect a logged complaint.
struct mpi_deleter {
	void operator()(mpi *a) const { mpi_release(a); }
};
using mpi_ptr = std::unique_ptr<mpi, mpi_deleter>;

/* Page memory for the scatter lists (the host heap has no pages). */
u8 *page_buffer()
{
	// One buffer serves every caller, so each to_bn overwrites what the previous user left there.
	// Use its contents before converting another value.
	static u8 *buf;
	if (!buf) {
		crypto_test_world();
		buf = crypto_test_pages(16384);
	}
	return buf;
}

// Gives the magnitude only, without the sign. Zero yields an empty vector, since BN_num_bytes is
// then 0.
std::vector<unsigned char> be_bytes(const BIGNUM *b)
{
	std::vector<unsigned char> out(BN_num_bytes(b));
	BN_bn2bin(b, out.data());
	return out;
}

// The bytes carry no sign, so it is copied over afterwards. A failed conversion comes back as an
// empty pointer.
mpi_ptr from_bn(const BIGNUM *b)
{
	std::vector<unsigned char> bytes = be_bytes(b);
	mpi *a = mpi_from_be_bytes(bytes.data(), bytes.size());
	if (a)
		a->sign = BN_is_negative(b) ? 1 : 0;
	return mpi_ptr(a);
}

bn_ptr to_bn(const mpi *a)
{
	// Whole limbs are asked for, so a 37-bit value is written as 8 bytes with leading zeros, which
	// BN_bin2bn ignores. Zero has no limbs and still gets one byte, which keeps the scatter entry
	// from being empty.
	size_t len = static_cast<size_t>(a->nlimbs) * 4;
	if (len == 0)
		len = 1;
	u8 *bytes = page_buffer();
	scatterlist sg;
	sg_init_one(&sg, bytes, static_cast<u32>(len));
	int sign = 0;
	EXPECT_EQ(mpi_to_be_sg(a, &sg, len, &sign), 0);
	bn_ptr b(BN_bin2bn(bytes, static_cast<int>(len), nullptr));
	// BN_cmp takes the sign into account, so it is put back here, but never on a zero.
	BN_set_negative(b.get(), sign && !BN_is_zero(b.get()));
	return b;
}

std::string text(const BIGNUM *b)
{
	// The string belongs to OpenSSL's allocator: it is copied first and then freed with
	// OPENSSL_free.
	char *s = BN_bn2hex(b);
	std::string out(s);
	OPENSSL_free(s);
	return out;
}

// The size is rounded up to whole bytes, so the result can exceed the bits asked for: 33 gives 5
// bytes, up to 40 bits. It can also be shorter, or zero, when the top bytes come out as zero.
bn_ptr random_bn(std::mt19937 &rng, unsigned bits, bool allow_negative)
{
	bn_ptr b(BN_new());
	std::vector<unsigned char> bytes((bits + 7) / 8);
	for (auto &c : bytes)
		c = static_cast<unsigned char>(rng());
	/* Sometimes long runs of ones or zeros, where carries hide. */
	if (rng() % 4 == 0 && bytes.size() > 2)
		memset(bytes.data() + 1, rng() % 2 ? 0xff : 0x00, bytes.size() / 2);
	BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), b.get());
	if (allow_negative && rng() % 2)
		BN_set_negative(b.get(), 1);
	return b;
}

// The magnitude of v must fit one 32-bit limb. Zero is stored as no limbs and no sign, the form
// that small expects back.
mpi_ptr value(long v)
{
	mpi *a = mpi_new(1);
	a->limbs[0] = static_cast<mpi_limb>(v < 0 ? -v : v);
	a->nlimbs = v ? 1 : 0;
	a->sign = v < 0;
	return mpi_ptr(a);
}

long small(const mpi *a)
{
	// A zero may have a null limb pointer, so the count is tested before limbs[0] is read.
	if (a->nlimbs == 0)
		return 0;
	EXPECT_EQ(a->nlimbs, 1);
	return a->sign ? -static_cast<long>(a->limbs[0]) : static_cast<long>(a->limbs[0]);
}

TEST(Mpi, FromBytesLimits)
{
	// The leading zero byte counts for nothing: 0x0102 is binary 1 0000 0010, hence 9 bits.
	const unsigned char three[] = {0x00, 0x01, 0x02};
	mpi_ptr a(mpi_from_be_bytes(three, sizeof(three)));
	ASSERT_TRUE(a);
	EXPECT_EQ(a->nlimbs, 1);
	EXPECT_EQ(a->limbs[0], 0x102u);
	EXPECT_EQ(a->nbits, 9u);

	// One byte over the limit: 2049 * 8 = 16392 bits, against the 16384 that 2048 bytes make and
	// that are accepted below.
	std::vector<unsigned char> big(2049, 0x80);
	{
		printk_capture cap;
		EXPECT_EQ(mpi_from_be_bytes(big.data(), big.size()), nullptr);
		EXPECT_NE(cap.text().find("MPI: mpi too large (16392 bits)\n"), std::string::npos);
	}
	mpi_ptr max(mpi_from_be_bytes(big.data(), 2048));
	ASSERT_TRUE(max);
	EXPECT_EQ(max->nbits, 16384u);
	EXPECT_EQ(max->nlimbs, 512);

	// The limit applies after leading zeros are dropped. 4000 bytes would be 32000 bits, but only
	// 2000 of them count, which is 16000 bits or 500 limbs.
	std::vector<unsigned char> padded(4000, 0x11);
	memset(padded.data(), 0, 2000);
	mpi_ptr p(mpi_from_be_bytes(padded.data(), padded.size()));
	ASSERT_TRUE(p);
	EXPECT_EQ(p->nlimbs, 500);

	// All-zero input is a valid value without limbs, distinct from the null pointer that reports
	// an error.
	mpi_ptr zero(mpi_from_be_bytes(padded.data(), 2000));
	ASSERT_TRUE(zero);
	EXPECT_EQ(zero->nlimbs, 0);
	EXPECT_EQ(zero->limbs, nullptr);
}

TEST(Mpi, ScatterListConversions)
{
	/* 00 00 | 00 12 34 | 56 78 9a: leading zeros across entries. */
	u8 *in = page_buffer();
	const unsigned char bytes[] = {0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};
	memcpy(in, bytes, sizeof(bytes));
	std::vector<scatterlist> sg;
	// Limbs are counted from the last byte, so the low limb 34 56 78 9a spans two entries. The top
	// byte 0x12 has 5 significant bits: 32 + 5 = 37.
	crypto_test_sg(sg, in, {2, 3, 3});
	mpi_ptr v(mpi_from_be_sg(sg.data(), 8));
	ASSERT_TRUE(v);
	EXPECT_EQ(v->nlimbs, 2);
	EXPECT_EQ(v->limbs[0], 0x3456789au);
	EXPECT_EQ(v->limbs[1], 0x12u);
	EXPECT_EQ(v->nbits, 37u);
	/* Only the first bytes: 00 00 00 12 34 56. */
	mpi_ptr part(mpi_from_be_sg(sg.data(), 6));
	ASSERT_TRUE(part);
	EXPECT_EQ(part->limbs[0], 0x123456u);
	// The entries hold 2 + 3 + 3 = 8 bytes, so asking for 9 must fail.
	EXPECT_EQ(mpi_from_be_sg(sg.data(), 9), nullptr);

	mpi_ptr one(mpi_from_be_bytes("\x01\x02\x03\x04", 4));
	u8 *out = in + 64;
	// The marker bytes show how far the write goes: 8 bytes are requested, so the last two of the
	// ten must stay 0xee.
	memset(out, 0xee, 10);
	std::vector<scatterlist> o;
	crypto_test_sg(o, out, {5, 3});
	// Starts at a value that is no sign, so the check for 0 proves that the call stored one.
	int sign = 7;
	EXPECT_EQ(mpi_to_be_sg(one.get(), o.data(), 8, &sign), 0);
	EXPECT_EQ(sign, 0);
	const unsigned char want[] = {0, 0, 0, 0, 1, 2, 3, 4, 0xee, 0xee};
	EXPECT_EQ(memcmp(out, want, sizeof(want)), 0);
	// Two different failures: 3 bytes are too few for a four-byte value, while 9 are more than the
	// list holds. Both calls also pass a null sign pointer.
	EXPECT_EQ(mpi_to_be_sg(one.get(), o.data(), 3, nullptr), -EOVERFLOW);
	EXPECT_EQ(mpi_to_be_sg(one.get(), o.data(), 9, nullptr), -EINVAL);
}

TEST(Mpi, FixedRows)
{
	// Results lie in [0, mod), also for a negative base: (-3)^3 = -27, and -27 + 28 = 1. Modulus 1
	// gives 0 even for exponent 0.
	struct {
		long base, exp, mod, want;
	} modexp[] = {
	    {5, 0, 1, 0}, {5, 0, 7, 1},  {3, 5, 7, 5},     {-3, 3, 7, 1},    {-3, 2, 7, 2},
	    {0, 5, 7, 0}, {14, 3, 7, 0}, {2, 10, 1024, 0}, {2, 10, 1023, 1}, {-7, 3, 7, 0},
	};
	for (const auto &r : modexp) {
		mpi_ptr b = value(r.base), e = value(r.exp), m = value(r.mod), res(mpi_new(0));
		EXPECT_EQ(mpi_modexp(res.get(), b.get(), e.get(), m.get()), 0);
		EXPECT_EQ(small(res.get()), r.want) << r.base << "^" << r.exp << " mod " << r.mod;
	}
	mpi_ptr b = value(3), e = value(1), zero(mpi_new(0)), res(mpi_new(0));
	EXPECT_EQ(mpi_modexp(res.get(), b.get(), e.get(), zero.get()), -EINVAL);

	// The truncated remainder follows the dividend and the floor one the divisor. For -7 and 3 the
	// quotient is -2 and the remainder -1; adding the divisor gives the floor remainder 2. An
	// exact division needs no such correction.
	struct {
		long n, d, floor_rem, trunc_rem, quot;
	} div[] = {
	    {-7, 3, 2, -1, -2}, {7, -3, -2, 1, -2}, {-7, -3, -1, -1, 2}, {7, 3, 1, 1, 2},
	    {6, 3, 0, 0, 2},    {-6, 3, 0, 0, -2},  {2, 5, 2, 2, 0},     {-2, 5, 3, -2, 0},
	};
	for (const auto &r : div) {
		mpi_ptr n = value(r.n), d = value(r.d), f(mpi_new(0)), t(mpi_new(0)), q(mpi_new(0));
		EXPECT_EQ(mpi_remainder_floor(f.get(), n.get(), d.get()), 0);
		EXPECT_EQ(small(f.get()), r.floor_rem) << r.n << " " << r.d;
		EXPECT_EQ(mpi_divide_trunc(q.get(), t.get(), n.get(), d.get()), 0);
		EXPECT_EQ(small(t.get()), r.trunc_rem) << r.n << " " << r.d;
		EXPECT_EQ(small(q.get()), r.quot) << r.n << " " << r.d;
	}

	// The rows cover both ways the magnitudes combine: -3 - 5 adds them to -8, while 3 - 5
	// subtracts the smaller and turns the sign.
	struct {
		long u;
		u32 v;
		long want;
	} minus[] = {{0, 5, -5}, {-3, 5, -8}, {3, 5, -2}, {5, 3, 2}, {5, 5, 0}, {0, 0, 0}};
	for (const auto &r : minus) {
		mpi_ptr u = value(r.u), w(mpi_new(0));
		EXPECT_EQ(mpi_minus_u32(w.get(), u.get(), r.v), 0);
		EXPECT_EQ(small(w.get()), r.want) << r.u << " - " << r.v;
	}

	// The result is compared with exactly -1, 0 or 1, not just by sign. A negative value is below
	// every u32, including 0.
	struct {
		long u;
		u32 v;
		int want;
	} cmp_u32[] = {{0, 0, 0}, {0, 1, -1}, {-1, 0, -1}, {5, 5, 0}, {5, 4, 1}, {4, 5, -1}};
	for (const auto &r : cmp_u32) {
		mpi_ptr u = value(r.u);
		EXPECT_EQ(mpi_compare_u32(u.get(), r.v), r.want) << r.u << " " << r.v;
	}
}

TEST(Mpi, CompareAndClone)
{
	std::mt19937 rng(7);
	bn_ptr x = random_bn(rng, 300, false), y = random_bn(rng, 200, false);
	mpi_ptr a = from_bn(x.get()), b = from_bn(y.get());
	EXPECT_GT(mpi_compare(a.get(), b.get()), 0);
	EXPECT_LT(mpi_compare(b.get(), a.get()), 0);
	a->sign = 1;
	EXPECT_LT(mpi_compare(a.get(), b.get()), 0);
	b->sign = 1;
	EXPECT_LT(mpi_compare(a.get(), b.get()), 0); /* -big < -small */
	// The clone must keep 0x01 and drop the 0x30 part of the flags.
	a->flags = 0x31;
	mpi_ptr c(mpi_clone(a.get()));
	EXPECT_EQ(mpi_compare(c.get(), a.get()), 0);
	EXPECT_EQ(c->flags, 0x01u);
	// The clone needs limbs of its own, because both values are released separately.
	EXPECT_NE(c->limbs, a->limbs);
	{
		printk_capture cap;
		// The release in reset must report this flag, so it happens while the capture is still
		// open.
		c->flags = 0x8;
		c.reset();
		EXPECT_NE(cap.text().find("invalid flag value in mpi\n"), std::string::npos);
	}
	// Clears the flags set by hand before a is released at the end of the test.
	a->flags = 0;
}

/* Random operands from 1 to 80 limbs against OpenSSL, aliasing included. */
TEST(Mpi, ArithmeticAgainstOpenssl)
{
	std::mt19937 rng(12345);
	BN_CTX *ctx = BN_CTX_new();
	for (int round = 0; round < 400; round++) {
		unsigned ubits = 1 + rng() % 2560, vbits = 1 + rng() % 2560;
		bn_ptr x = random_bn(rng, ubits, true), y = random_bn(rng, vbits, true);
		// A zero divisor becomes 1 before the conversion, so both libraries divide by the same
		// nonzero number.
		if (BN_is_zero(y.get()))
			BN_one(y.get());
		// w is reused for the sum, difference, product and floor remainder, so each call must
		// fully replace a result of another size and sign.
		mpi_ptr a = from_bn(x.get()), b = from_bn(y.get()), w(mpi_new(0));
		bn_ptr want(BN_new());
		std::string what = text(x.get()) + " " + text(y.get());

		ASSERT_EQ(mpi_sum(w.get(), a.get(), b.get()), 0);
		BN_add(want.get(), x.get(), y.get());
		EXPECT_EQ(BN_cmp(to_bn(w.get()).get(), want.get()), 0) << "sum " << what;

		ASSERT_EQ(mpi_difference(w.get(), a.get(), b.get()), 0);
		BN_sub(want.get(), x.get(), y.get());
		EXPECT_EQ(BN_cmp(to_bn(w.get()).get(), want.get()), 0) << "difference " << what;

		ASSERT_EQ(mpi_product(w.get(), a.get(), b.get()), 0);
		BN_mul(want.get(), x.get(), y.get(), ctx);
		EXPECT_EQ(BN_cmp(to_bn(w.get()).get(), want.get()), 0) << "product " << what;

		mpi_ptr q(mpi_new(0)), r(mpi_new(0));
		ASSERT_EQ(mpi_divide_trunc(q.get(), r.get(), a.get(), b.get()), 0);
		bn_ptr wq(BN_new()), wr(BN_new());
		BN_div(wq.get(), wr.get(), x.get(), y.get(), ctx); /* truncating */
		EXPECT_EQ(BN_cmp(to_bn(q.get()).get(), wq.get()), 0) << "quotient " << what;
		EXPECT_EQ(BN_cmp(to_bn(r.get()).get(), wr.get()), 0) << "remainder " << what;

		// The expected value is derived from the truncated remainder: with operands of opposite
		// sign and a nonzero remainder, the divisor is added once. wr holds the floor remainder
		// from here on.
		ASSERT_EQ(mpi_remainder_floor(w.get(), a.get(), b.get()), 0);
		/* Floor remainder: the sign of the divisor. */
		if (!BN_is_zero(wr.get()) && BN_is_negative(x.get()) != BN_is_negative(y.get()))
			BN_add(wr.get(), wr.get(), y.get());
		EXPECT_EQ(BN_cmp(to_bn(w.get()).get(), wr.get()), 0) << "floor " << what;

		/* Results in place of an operand. */
		mpi_ptr a2(mpi_clone(a.get()));
		ASSERT_EQ(mpi_product(a2.get(), a2.get(), a2.get()), 0);
		BN_sqr(want.get(), x.get(), ctx);
		EXPECT_EQ(BN_cmp(to_bn(a2.get()).get(), want.get()), 0) << "square " << what;
		// Here the divisor is overwritten by its own remainder. Clones are used so that a and b
		// keep their values.
		mpi_ptr b2(mpi_clone(b.get()));
		ASSERT_EQ(mpi_remainder_floor(b2.get(), a.get(), b2.get()), 0);
		EXPECT_EQ(BN_cmp(to_bn(b2.get()).get(), wr.get()), 0) << "floor into d " << what;
	}
	BN_CTX_free(ctx);
}

TEST(Mpi, ModexpAgainstOpenssl)
{
	std::mt19937 rng(99);
	BN_CTX *ctx = BN_CTX_new();
	// Sizes just below, at and above a limb boundary. 512 bits are 16 limbs, the Karatsuba
	// threshold.
	const unsigned mod_bits[] = {31, 32, 33, 64, 200, 511, 512, 513, 1024, 1536, 2048};
	for (unsigned mbits : mod_bits) {
		for (int round = 0; round < 4; round++) {
			bn_ptr m = random_bn(rng, mbits, false);
			// The top bit gives the modulus at least mbits bits and keeps it from being zero. Odd
			// rounds also force an odd modulus; the others leave that to chance.
			BN_set_bit(m.get(), static_cast<int>(mbits - 1));
			if (round % 2)
				BN_set_bit(m.get(), 0);
			/* The base sometimes longer than the modulus, or negative. */
			bn_ptr x = random_bn(rng, round == 3 ? mbits + 100 : mbits - 1, round == 2);
			bn_ptr e = random_bn(rng, round == 0 ? 17 : mbits, false);
			// Exponent 0 is left to the fixed rows.
			if (BN_is_zero(e.get()))
				BN_one(e.get());
			mpi_ptr a = from_bn(x.get()), ee = from_bn(e.get()), mm = from_bn(m.get()),
				res(mpi_new(0));
			ASSERT_EQ(mpi_modexp(res.get(), a.get(), ee.get(), mm.get()), 0);
			bn_ptr want(BN_new());
			BN_mod_exp(want.get(), x.get(), e.get(), m.get(), ctx);
			/* OpenSSL leaves a negative base's result in [0, m). */
			EXPECT_EQ(BN_cmp(to_bn(res.get()).get(), want.get()), 0)
			    << mbits << " " << text(x.get()) << " ^ " << text(e.get()) << " mod "
			    << text(m.get());
		}
	}
	BN_CTX_free(ctx);
}

TEST(Mpi, KaratsubaMatchesSchoolbook)
{
	std::mt19937 rng(5);
	// The sizes surround the threshold of 16 limbs and include uneven chunks: 130 by 64 limbs
	// splits into 64, 64 and a rest of 2.
	for (unsigned usize : {15u, 16u, 17u, 31u, 32u, 33u, 64u, 65u, 100u, 130u}) {
		for (unsigned vsize : {1u, 15u, 16u, 17u, 33u, 64u, 65u}) {
			// limbs_mul requires the longer operand first.
			if (vsize > usize)
				continue;
			std::vector<mpi_limb> u(usize), v(vsize), p1(usize + vsize),
			    p2(usize + vsize);
			// About a third of the limbs are all ones, to make carries run through several limbs.
			for (auto &x : u)
				x = rng() % 3 == 0 ? 0xffffffff : rng();
			for (auto &x : v)
				x = rng() % 3 == 0 ? 0xffffffff : rng();
			limbs_mul_basecase(p1.data(), u.data(), usize, v.data(), vsize);
			// The scratch starts empty for each pair of sizes, so it has to grow from nothing; the
			// squaring then reuses it.
			limbs_scratch s = {nullptr, 0};
			ASSERT_EQ(limbs_mul(p2.data(), u.data(), usize, v.data(), vsize, &s), 0);
			EXPECT_EQ(p1, p2) << usize << "x" << vsize;
			// With equal sizes p1 and p2 have the 2 * usize limbs a square needs.
			if (usize == vsize) {
				ASSERT_EQ(limbs_sqr_n(p2.data(), u.data(), usize, &s), 0);
				limbs_mul_basecase(p1.data(), u.data(), usize, u.data(), usize);
				EXPECT_EQ(p1, p2) << "square " << usize;
			}
			limbs_scratch_free(&s);
		}
	}
}

} // namespace
