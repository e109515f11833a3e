/*
 * 64-bit division and multiply-divide for a 32-bit processor. A divisor of
 * 0 is the caller's error.
 */
#pragma once

#include <norva/types.h>

extern "C" {
/* In place: *n becomes *n / base; returns the remainder. */
u32 __div64_32(u64 *n, u32 base);
/* Unsigned 64 by 32 bits; the remainder goes to *rem. */
u64 div_u64_rem(u64 dividend, u32 divisor, u32 *rem);
/* Signed 64 by 32 bits, rounding towards zero; the remainder takes the dividend's sign. */
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *rem);
/* Unsigned 64 by 64 bits. */
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *rem);
u64 div64_u64(u64 dividend, u64 divisor);
/* Signed 64 by 64 bits, rounding towards zero. */
s64 div64_signed(s64 dividend, s64 divisor);
/* floor(a * b / c) over the exact 128-bit product; all ones when it does not fit 64 bits. */
u64 mul_div_u64(u64 a, u64 b, u64 c);
}

static inline u64 div_u64(u64 dividend, u32 divisor)
{
	u32 rem;
	return div_u64_rem(dividend, divisor, &rem);
}

static inline s64 div_s64(s64 dividend, s32 divisor)
{
	s32 rem;
	return div_s64_rem(dividend, divisor, &rem);
}
