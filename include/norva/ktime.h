/*
 * Kernel time values: signed 64-bit nanoseconds, and the constants that
 * convert between the units the time code uses.
 */
#pragma once

#include <norva/types.h>

typedef s64 ktime_t;

#define KTIME_MAX     ((ktime_t)0x7fffffffffffffffLL)
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)
#define NSEC_PER_USEC 1000LL
#define NSEC_PER_MSEC 1000000LL
#define USEC_PER_SEC  1000000L
#define MSEC_PER_SEC  1000L
#define NSEC_PER_SEC  1000000000LL
#define TICK_NSEC     1000000LL

/* Adds two times, saturating at KTIME_MAX instead of wrapping. */
static inline ktime_t ktime_add_safe(ktime_t a, ktime_t b)
{
	ktime_t sum;
	if (__builtin_add_overflow(a, b, &sum))
		return KTIME_MAX;
	return sum;
}
