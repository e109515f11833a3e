/*
 * The tick counter (HZ = 1000). Its 32-bit values compare wrap-safe by the
 * signed difference. It is the low word of the 64-bit counter jiffies_64
 * (kernel/time/jiffies.cc).
 */
#pragma once

#include <norva/compiler.h>

#define HZ 1000

extern "C" {
extern volatile unsigned long jiffies;
}

static inline bool time_after(unsigned long a, unsigned long b)
{
	return long(b - a) < 0;
}
static inline bool time_before(unsigned long a, unsigned long b)
{
	return time_after(b, a);
}
static inline bool time_after_eq(unsigned long a, unsigned long b)
{
	return long(a - b) >= 0;
}
static inline bool time_before_eq(unsigned long a, unsigned long b)
{
	return time_after_eq(b, a);
}
