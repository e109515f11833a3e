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

/* The kernel's time zone: minutes west of Greenwich and the daylight-saving type. */
struct timezone_record {
	s32 minutes_west;
	s32 dst_time;
};
static_assert(sizeof(timezone_record) == 8);

/* Calendar time: month 0-11, year since 1900, day of week 0 = Sunday, day of year from 0. */
struct broken_down_time {
	s32 tm_sec;
	s32 tm_min;
	s32 tm_hour;
	s32 tm_mday;
	s32 tm_mon;
	long tm_year;
	s32 tm_wday;
	s32 tm_yday;
};

extern "C" {
extern timezone_record kernel_timezone;

/* The largest jiffies offset a conversion gives. */
#define JIFFY_OFFSET_MAX 0x3ffffffeul

unsigned long __msecs_to_jiffies(u32 ms);
unsigned long __usecs_to_jiffies(u32 us);
unsigned long timespec64_to_jiffies(const timespec64 *ts);
unsigned long nsecs_to_jiffies(u64 ns);
u64 nsecs_to_jiffies64(u64 ns);
timespec64 time_jiffies_to_timespec64(unsigned long j);
unsigned long time_jiffies_to_clock_t(unsigned long j);
u64 time_jiffies64_to_clock_t(u64 j);
unsigned long time_clock_t_to_jiffies(unsigned long ticks);
u64 time_nsec_to_clock_t(u64 ns);
timespec64 ns_to_timespec64(s64 ns);
void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec);
timespec64 timespec64_add_saturating(timespec64 a, timespec64 b);

/* Seconds since 1970 of a proleptic Gregorian date (month 1-12); no checks. */
s64 mktime64(u32 year, u32 mon, u32 day, u32 hour, u32 min, u32 sec);
/* The calendar time of secs + offset seconds. */
void time64_to_tm(s64 secs, int offset, broken_down_time *tm);
}
