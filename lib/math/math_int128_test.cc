/*
 * The 64-bit division and multiply-divide helpers against the compiler's
 * 128-bit arithmetic (native build of the same sources: the 32-bit target
 * has no 128-bit integers).
 */
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

/* The kernel's types header clashes with the native C library's: declare directly. */
typedef uint64_t u64;
typedef int64_t s64;
typedef uint32_t u32;
typedef int32_t s32;
extern "C" {
u32 __div64_32(u64 *n, u32 base);
u64 div_u64_rem(u64 dividend, u32 divisor, u32 *rem);
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *rem);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *rem);
s64 div64_signed(s64 dividend, s64 divisor);
u64 mul_div_u64(u64 a, u64 b, u64 c);
}

namespace
{

u64 random_width(std::mt19937_64 &rng)
{
	return rng() >> (rng() % 64);
}

TEST(MathInt128, MulDivAgainstInt128)
{
	std::mt19937_64 rng(17);
	for (int i = 0; i < 400000; i++) {
		u64 a = random_width(rng), b = random_width(rng), c = random_width(rng) | 1;
		unsigned __int128 q = (unsigned __int128)a * b / c;
		u64 want = q >> 64 ? ~0ull : u64(q);
		ASSERT_EQ(mul_div_u64(a, b, c), want) << a << " * " << b << " / " << c;
	}
}

TEST(MathInt128, DivisionAgainstInt128)
{
	std::mt19937_64 rng(19);
	for (int i = 0; i < 400000; i++) {
		u64 n = random_width(rng), d = random_width(rng) | 1;
		u64 rem;
		ASSERT_EQ(div64_u64_rem(n, d, &rem), u64((unsigned __int128)n / d))
		    << n << "/" << d;
		ASSERT_EQ(rem, n % d);

		s64 sn = s64(n), sd = s64(d);
		if (!(sn == INT64_MIN && sd == -1))
			ASSERT_EQ(div64_signed(sn, sd), s64(__int128(sn) / sd)) << sn << "/" << sd;

		s32 d32 = s32(rng() >> (rng() % 64)) | 1, r32;
		ASSERT_EQ(div_s64_rem(sn, d32, &r32), s64(__int128(sn) / d32)) << sn << "/" << d32;
		ASSERT_EQ(r32, s32(__int128(sn) % d32));
		u32 ur;
		ASSERT_EQ(div_u64_rem(n, u32(d), &ur), n / u32(d));
		ASSERT_EQ(ur, n % u32(d));
	}
}

} // namespace
