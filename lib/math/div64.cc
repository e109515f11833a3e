/*
 * 64-bit division on a 32-bit processor, whose divide instruction takes 32
 * bits: 64 by 32 bits by long division (no compiler runtime call), 64 by 64
 * bits by a normalised 64-by-32 estimate that is off by at most one, and
 * floor(a * b / c) over the exact 128-bit product by long division with
 * 32-bit digits.
 */
#include <norva/math64.h>

extern "C" u32 __div64_32(u64 *n, u32 base)
{
	u64 rem = *n, b = base, res = 0, d = 1;
	u32 high = u32(rem >> 32);

	/* The high word first, with the processor's 32-bit division. */
	if (high >= base) {
		high /= base;
		res = u64(high) << 32;
		rem -= u64(high * base) << 32;
	}
	/* Then the remaining quotient bits, shift and subtract. */
	while (s64(b) > 0 && b < rem) {
		b += b;
		d += d;
	}
	do {
		if (rem >= b) {
			rem -= b;
			res += d;
		}
		b >>= 1;
		d >>= 1;
	} while (d);
	*n = res;
	return u32(rem);
}

extern "C" u64 div_u64_rem(u64 dividend, u32 divisor, u32 *rem)
{
	if ((dividend >> 32) == 0) {
		u32 lo = u32(dividend);
		*rem = lo % divisor;
		return lo / divisor;
	}
	*rem = __div64_32(&dividend, divisor);
	return dividend;
}

extern "C" s64 div_s64_rem(s64 dividend, s32 divisor, s32 *rem)
{
	u64 n = dividend < 0 ? 0 - u64(dividend) : u64(dividend);
	u32 d = divisor < 0 ? 0 - u32(divisor) : u32(divisor);
	u32 r;
	u64 q = div_u64_rem(n, d, &r);
	*rem = dividend < 0 ? s32(0 - r) : s32(r);
	return (dividend < 0) != (divisor < 0) ? s64(0 - q) : s64(q);
}

extern "C" u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *rem)
{
	u32 high = u32(divisor >> 32);
	if (high == 0) {
		u32 r32;
		u64 q = div_u64_rem(dividend, u32(divisor), &r32);
		*rem = r32;
		return q;
	}
	/* The divisor shifted to 32 bits keeps its top bit: q is low by at most one. */
	int n = 32 - __builtin_clz(high);
	u64 q = div_u64(dividend >> n, u32(divisor >> n));
	if (q != 0)
		q--;
	u64 r = dividend - q * divisor;
	if (r >= divisor) {
		q++;
		r -= divisor;
	}
	*rem = r;
	return q;
}

extern "C" u64 div64_u64(u64 dividend, u64 divisor)
{
	u64 rem;
	return div64_u64_rem(dividend, divisor, &rem);
}

extern "C" s64 div64_signed(s64 dividend, s64 divisor)
{
	u64 n = dividend < 0 ? 0 - u64(dividend) : u64(dividend);
	u64 d = divisor < 0 ? 0 - u64(divisor) : u64(divisor);
	u64 q = div64_u64(n, d);
	return (dividend < 0) != (divisor < 0) ? s64(0 - q) : s64(q);
}

namespace
{
/* (hi:lo) / v for hi < v: the quotient fits 64 bits. Two 32-bit digits. */
u64 div128_by_64(u64 hi, u64 lo, u64 v)
{
	constexpr u64 b = 1ull << 32;
	int s = __builtin_clzll(v);
	v <<= s;
	u64 vn1 = v >> 32, vn0 = v & 0xffffffff;
	u64 un32 = s ? (hi << s) | (lo >> (64 - s)) : hi;
	u64 un10 = lo << s;
	u64 un1 = un10 >> 32, un0 = un10 & 0xffffffff;

	/* Each estimate from the top digits is at most two too large. */
	u64 q1 = div_u64(un32, u32(vn1)), rhat = un32 - q1 * vn1;
	while (q1 >= b || q1 * vn0 > b * rhat + un1) {
		q1--;
		rhat += vn1;
		if (rhat >= b)
			break;
	}
	u64 un21 = un32 * b + un1 - q1 * v;
	u64 q0 = div_u64(un21, u32(vn1));
	rhat = un21 - q0 * vn1;
	while (q0 >= b || q0 * vn0 > b * rhat + un0) {
		q0--;
		rhat += vn1;
		if (rhat >= b)
			break;
	}
	return q1 * b + q0;
}
} // namespace

extern "C" u64 mul_div_u64(u64 a, u64 b, u64 c)
{
	/* The 128-bit product from four 32 by 32 bit products. */
	u64 a0 = u32(a), a1 = a >> 32, b0 = u32(b), b1 = b >> 32;
	u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
	u64 mid = (p00 >> 32) + u32(p01) + u32(p10);
	u64 lo = (mid << 32) | u32(p00);
	u64 hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);

	if (hi == 0)
		return div64_u64(lo, c);
	if (hi >= c)
		return ~0ull;
	return div128_by_64(hi, lo, c);
}
