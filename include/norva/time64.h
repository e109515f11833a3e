/*
 * Seconds and nanoseconds as one record, with the conversions to and from
 * kernel time values.
 */
#pragma once

#include <norva/ktime.h>
#include <norva/math64.h>

struct timespec64 {
	s64 tv_sec;
	long tv_nsec;
};

/* Moves whole seconds out of the nanoseconds, leaving 0 <= nsec < 1 s. */
static inline timespec64 timespec64_normalised(s64 sec, s64 nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	return {sec, long(nsec)};
}

static inline timespec64 timespec64_add(timespec64 a, timespec64 b)
{
	return timespec64_normalised(a.tv_sec + b.tv_sec, s64(a.tv_nsec) + b.tv_nsec);
}

static inline timespec64 timespec64_sub(timespec64 a, timespec64 b)
{
	return timespec64_normalised(a.tv_sec - b.tv_sec, s64(a.tv_nsec) - b.tv_nsec);
}

/* a > b */
static inline bool timespec64_after(timespec64 a, timespec64 b)
{
	return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

/* Nanoseconds, saturating at KTIME_MAX (and its negative). */
static inline ktime_t timespec64_to_ktime(timespec64 ts)
{
	if (ts.tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	if (ts.tv_sec <= -KTIME_SEC_MAX)
		return -KTIME_MAX;
	return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

static inline timespec64 ktime_to_timespec64(ktime_t t)
{
	s32 rem;
	s64 sec = div_s64_rem(t, NSEC_PER_SEC, &rem);
	if (rem < 0) {
		--sec;
		rem += NSEC_PER_SEC;
	}
	return {sec, long(rem)};
}
