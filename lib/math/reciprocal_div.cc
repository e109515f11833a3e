/*
 * Multipliers and shifts for dividing by a run-time constant: the plain
 * form for any 32-bit divisor, and the precision-aware form that may need a
 * 33-bit multiplier.
 */
#include <norva/bug.h>
#include <norva/math64.h>
#include <norva/reciprocal_div.h>

namespace
{
/* ceil(log2(d)) for d >= 1. */
u32 ceil_log2(u32 d)
{
	return d <= 1 ? 0 : 32 - __builtin_clz(d - 1);
}
} // namespace

extern "C" struct reciprocal_value reciprocal_value(u32 d)
{
	u32 l = ceil_log2(d);
	u64 m = div_u64(((1ull << l) - d) << 32, d) + 1;
	struct reciprocal_value r;
	r.m = u32(m);
	r.sh1 = u8(l < 1 ? l : 1);
	r.sh2 = u8(l > 1 ? l - 1 : 0);
	return r;
}

extern "C" struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
	struct reciprocal_value_adv r = {};
	u32 l = ceil_log2(d);
	/* Such divisors would need a 65-bit intermediate: the result must not be used. */
	if (WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d, __func__))
		return r;
	/* Dividends have 32 bits: more precision means nothing, none is meaningless. */
	if (prec > 32)
		prec = 32;
	if (prec < 1)
		prec = 1;
	u64 mlow = div_u64(1ull << (32 + l), d);
	u64 mhigh = div_u64((1ull << (32 + l)) + (1ull << (32 + l - prec)), d);
	u32 post_shift = l;
	while (post_shift > 0 && mlow / 2 < mhigh / 2) {
		mlow /= 2;
		mhigh /= 2;
		post_shift--;
	}
	r.m = u32(mhigh);
	r.sh = u8(post_shift);
	r.exp = u8(l);
	r.is_wide_m = mhigh > 0xffffffffull;
	return r;
}
