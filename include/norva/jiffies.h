/*
 * The tick counter (HZ = 1000). Its 32-bit values compare wrap-safe by the
 * signed difference. The counter belongs to the time subsystem; until it
 * exists the host tests take it from the hosted layer (arch/host/time.cc).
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
