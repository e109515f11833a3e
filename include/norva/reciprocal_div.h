/*
 * Division by a run-time constant through multiplication: compute the
 * record once for the divisor, then divide many times cheaply.
 */
#pragma once

#include <norva/types.h>

struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

/* For divisors that may need a 33-bit multiplier (precision-aware form). */
struct reciprocal_value_adv {
	u32 m;
	u8 sh, exp;
	bool is_wide_m;
};

extern "C" {
reciprocal_value reciprocal_value(u32 d);
reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);
}

/* a / d for the d whose record is r. */
static inline u32 reciprocal_divide(u32 a, struct reciprocal_value r)
{
	u32 t = u32((u64(a) * r.m) >> 32);
	return (t + ((a - t) >> r.sh1)) >> r.sh2;
}
