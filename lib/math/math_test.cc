/*
 * The integer helpers in the 32-bit build: the documented edge cases, the
 * logarithm table against the host's floating point, and the root, gcd and
 * reciprocal forms against brute force.
 */
#include <cmath>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include <norva/int_log.h>
#include <norva/kernel.h>
#include <norva/math.h>
#include <norva/math64.h>
#include <norva/reciprocal_div.h>

#include "../printk_capture.h"

namespace
{

TEST(Math, DivisionEdgeCases)
{
	s32 rem;
	// Division works on magnitudes and restores the signs afterwards, so quotients round toward
	// zero and the remainder takes the dividend's sign: -7 = -3 * 2 - 1.
	EXPECT_EQ(div_s64_rem(-7, 2, &rem), -3);
	EXPECT_EQ(rem, -1);
	EXPECT_EQ(div_s64_rem(7, -2, &rem), -3);
	EXPECT_EQ(rem, 1);
	EXPECT_EQ(div_s64_rem(-7, -2, &rem), 3);
	EXPECT_EQ(rem, -1);
	// The magnitude 2^63 is representable only as unsigned; negating it modulo 2^64 gives the same
	// bits back.
	EXPECT_EQ(div_s64_rem(S64_MIN, 1, &rem), S64_MIN);

	u32 r32;
	EXPECT_EQ(div_u64_rem(0x123456789abcdefull, 1000, &r32), 0x123456789abcdefull / 1000);
	EXPECT_EQ(r32, 0x123456789abcdefull % 1000);
	EXPECT_EQ(div_u64_rem(41, 7, &r32), 5u);
	EXPECT_EQ(r32, 6u);

	// The estimate is (2^63 - 1) / 2^31 = 0xFFFFFFFF, lowered to 0xFFFFFFFE. The remainder then
	// equals the divisor, so the correction step raises the quotient again.
	EXPECT_EQ(div64_u64(~0ull, (1ull << 32) + 1), 0xFFFFFFFFull);
	u64 r64;
	EXPECT_EQ(div64_u64_rem(~0ull, ~0ull, &r64), 1u);
	EXPECT_EQ(r64, 0u);
	// A zero estimate must not be decremented, or the quotient would wrap.
	EXPECT_EQ(div64_u64_rem(5, ~0ull, &r64), 0u);
	EXPECT_EQ(r64, 5u);
	EXPECT_EQ(div64_signed(-100, 7), -14);
	EXPECT_EQ(div64_signed(-100, -7), 14);

	// The product 2^65 has a high word of 2, not below the divisor, so the result saturates.
	EXPECT_EQ(mul_div_u64(1ull << 63, 4, 2), ~0ull);
	EXPECT_EQ(mul_div_u64(1ull << 40, 1ull << 40, 1ull << 50), 1ull << 30);
	// Here all ones is the exact quotient: the high word 2^64 - 2 is below the divisor, so the
	// long division runs.
	EXPECT_EQ(mul_div_u64(~0ull, ~0ull, ~0ull), ~0ull);
	EXPECT_EQ(mul_div_u64(~0ull, 3, 3), ~0ull);
	EXPECT_EQ(mul_div_u64(~0ull, 2, 3), 0xAAAAAAAAAAAAAAAAull);
}

TEST(Math, GcdLcm)
{
	EXPECT_EQ(gcd(0, 5), 5u);
	EXPECT_EQ(gcd(5, 0), 5u);
	EXPECT_EQ(gcd(0, 0), 0u);
	EXPECT_EQ(gcd(12, 18), 6u);
	EXPECT_EQ(gcd(1, 0xffffffff), 1u);
	EXPECT_EQ(gcd(0x80000000, 0x40000000), 0x40000000u);
	EXPECT_EQ(lcm(4, 6), 12u);
	EXPECT_EQ(lcm(0, 6), 0u);
	EXPECT_EQ(lcm(6, 0), 0u);
	std::mt19937 rng(3);
	for (int i = 0; i < 20000; i++) {
		unsigned long a = rng() >> (rng() % 32), b = rng() >> (rng() % 32);
		ASSERT_EQ(gcd(a, b), std::gcd(a, b)) << a << " " << b;
	}
}

TEST(Math, IntPowerAndSqrt)
{
	EXPECT_EQ(int_power(3, 0), 1u);
	// The largest power of 3 that fits. The last squaring of the base wraps, but that value is
	// never multiplied in.
	EXPECT_EQ(int_power(3, 40), 12157665459056928801ull);
	EXPECT_EQ(int_power(2, 64), 0u); /* wraps */
	EXPECT_EQ(int_power(10, 19), 10000000000000000000ull);

	EXPECT_EQ(int_sqrt(0), 0u);
	EXPECT_EQ(int_sqrt(1), 1u);
	EXPECT_EQ(int_sqrt(15), 3u);
	EXPECT_EQ(int_sqrt(16), 4u);
	EXPECT_EQ(int_sqrt(0xFFFFFFFF), 65535u);
	std::mt19937 rng(5);
	for (int i = 0; i < 20000; i++) {
		u32 x = rng() >> (rng() % 32);
		// 64 bits keep (y + 1) squared from wrapping: for y = 65535 it is 2^32.
		u64 y = int_sqrt(x);
		ASSERT_TRUE(y * y <= x && (y + 1) * (y + 1) > x) << x;
	}
}

TEST(Math, FixedLogarithms)
{
	EXPECT_EQ(fixed_log2(1), 0u);
	EXPECT_EQ(fixed_log2(2), 1u << 24);
	EXPECT_EQ(fixed_log2(3), 26591232u);
	EXPECT_EQ(fixed_log2(0x80000000), 31u << 24);
	/* At x = (256 + i) << 23 the fraction is 0: the table entry itself. */
	for (u32 i = 0; i < 256; i++) {
		// Removing the integer part 31 and the low 8 bits leaves a 16-bit fraction; i = 128 stands
		// for 1.5 and gives 38336.
		u32 entry = (fixed_log2((256 + i) << 23) - (31u << 24)) >> 8;
		EXPECT_EQ(entry, u32(std::lround(65536 * std::log2(1 + i / 256.0)))) << i;
	}
	/* Interpolated values stay within a few units of the 24th fraction bit. */
	std::mt19937 rng(9);
	for (int i = 0; i < 20000; i++) {
		u32 x = (rng() >> (rng() % 32)) | 1;
		ASSERT_NEAR(double(fixed_log2(x)), std::log2(double(x)) * (1 << 24), 600) << x;
		ASSERT_NEAR(double(fixed_log10(x)), std::log10(double(x)) * (1 << 24), 600) << x;
	}
	EXPECT_EQ(fixed_log10(1), 0u);

	/* Zero is a caller error: a warning and 0. */
	printk_capture cap;
	EXPECT_EQ(fixed_log2(0), 0u);
	EXPECT_NE(cap.text().find("WARNING: "), std::string::npos) << cap.text();
	EXPECT_NE(cap.text().find("int_log.cc:"), std::string::npos) << cap.text();
	EXPECT_EQ(fixed_log10(0), 0u);
	EXPECT_EQ(fixed_log10(10) >> 12, (1u << 24) >> 12);
}

TEST(Math, ReciprocalDivision)
{
	struct reciprocal_value r = reciprocal_value(1);
	EXPECT_EQ(r.m, 1u);
	EXPECT_EQ(r.sh1, 0);
	EXPECT_EQ(r.sh2, 0);
	r = reciprocal_value(7);
	// With l = 3, the multiplier is ((8 - 7) << 32) / 7 + 1.
	EXPECT_EQ(r.m, 613566757u);
	EXPECT_EQ(r.sh1, 1);
	EXPECT_EQ(r.sh2, 2);

	std::mt19937 rng(13);
	for (int i = 0; i < 2000; i++) {
		u32 d = (rng() >> (rng() % 32)) | 1;
		// Powers of two make 2^l - d zero, which leaves a multiplier of 1.
		if (i % 3 == 0)
			d = 1u << (rng() % 32);
		r = reciprocal_value(d);
		// The values around d are where the quotient steps from 0 to 1.
		for (u32 a : {0u, 1u, d - 1, d, d + 1, 0xffffffffu, u32(rng()), u32(rng())})
			ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
	}

	/* Divisors above 2^31 are refused with a warning. */
	{
		printk_capture cap;
		struct reciprocal_value_adv v = reciprocal_value_adv(0x80000001u, 32);
		EXPECT_NE(cap.text().find("ceil(log2(0x80000001)) == 32, reciprocal_value_adv "
					  "doesn't support such divisor"),
			  std::string::npos)
		    << cap.text();
		EXPECT_EQ(v.m, 0u);
	}

	/* The precision-aware form: a * m (with the 33rd bit when wide) >> 32 + sh. */
	for (int i = 0; i < 2000; i++) {
		u32 d = (rng() >> (rng() % 31)) | 1;
		if (d > 0x80000000u)
			d >>= 1;
		struct reciprocal_value_adv v = reciprocal_value_adv(d, 32);
		ASSERT_EQ(v.exp, d <= 1 ? 0 : 32 - __builtin_clz(d - 1));
		for (u32 a : {0u, 1u, d - 1, d, d + 1, 0xffffffffu, u32(rng()), u32(rng())}) {
			u64 m = u64(v.m) | (v.is_wide_m ? 1ull << 32 : 0);
			// A 33-bit multiplier times a could overflow 64 bits, so its top bit is applied by
			// adding a after the shift. For d = 7, m is 613566757 and sh is 3: a = 7 gives (1 + 7)
			// >> 3 = 1.
			u64 q = v.is_wide_m ? ((u64(a) * v.m >> 32) + a) >> v.sh
					    : (u64(a) * m >> 32) >> v.sh;
			ASSERT_EQ(q, a / d) << a << " / " << d;
		}
	}
}

} // namespace
