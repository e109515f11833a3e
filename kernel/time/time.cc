/*
 * The kernel's time zone, set by settimeofday and by the board at boot, and
 * the conversions between seconds since 1970 and calendar time.
 */
#include <norva/math64.h>
#include <norva/time64.h>

extern "C" {
constinit timezone_record kernel_timezone = {};

unsigned long __msecs_to_jiffies(u32 ms)
{
	return ms >= 0x80000000u ? JIFFY_OFFSET_MAX : ms;
}

unsigned long __usecs_to_jiffies(u32 us)
{
	if (us > 4294965296u)
		return JIFFY_OFFSET_MAX;
	return (us + 999) / 1000;
}

unsigned long timespec64_to_jiffies(const timespec64 *ts)
{
	/* Seconds beyond the largest offset lose their nanoseconds. */
	constexpr s64 max_sec = JIFFY_OFFSET_MAX / 1000;
	if (ts->tv_sec > max_sec)
		return (unsigned long)(max_sec * 1000);
	return (unsigned long)(ts->tv_sec * 1000 +
			       (s64(ts->tv_nsec) + NSEC_PER_MSEC - 1) / NSEC_PER_MSEC);
}

unsigned long nsecs_to_jiffies(u64 ns)
{
	return (unsigned long)div_u64(ns, NSEC_PER_MSEC);
}

u64 nsecs_to_jiffies64(u64 ns)
{
	return div_u64(ns, NSEC_PER_MSEC);
}

timespec64 time_jiffies_to_timespec64(unsigned long j)
{
	return ns_to_timespec64(s64(u64(j) * TICK_NSEC));
}

unsigned long time_jiffies_to_clock_t(unsigned long j)
{
	return j / 10;
}

u64 time_jiffies64_to_clock_t(u64 j)
{
	return div_u64(j, 10);
}

unsigned long time_clock_t_to_jiffies(unsigned long ticks)
{
	if (ticks > 429496728ul)
		return ~0ul;
	return ticks * 10;
}

u64 time_nsec_to_clock_t(u64 ns)
{
	/* 10^7 = 2^7 * 78125: the shift keeps the quotient exact and the dividend
	 * within 32 bits (the division's fast path) for the first nine minutes. */
	return div_u64(ns >> 7, 78125);
}

timespec64 ns_to_timespec64(s64 ns)
{
	return ktime_to_timespec64(ns);
}

void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec)
{
	*ts = timespec64_normalised(sec, nsec);
}

timespec64 timespec64_add_saturating(timespec64 a, timespec64 b)
{
	timespec64 sum =
	    timespec64_normalised(s64(u64(a.tv_sec) + u64(b.tv_sec)), s64(a.tv_nsec) + b.tv_nsec);
	if (sum.tv_sec < a.tv_sec || sum.tv_sec < b.tv_sec)
		return {0x7fffffffffffffffLL, 0};
	return sum;
}

s64 mktime64(u32 year0, u32 mon0, u32 day, u32 hour, u32 min, u32 sec)
{
	/* Count months from March, so that the leap day ends the year. */
	s64 mon = s64(mon0), year = s64(year0);
	if (mon - 2 <= 0) {
		mon += 12;
		year -= 1;
	}
	mon -= 2;
	s64 days =
	    year / 4 - year / 100 + year / 400 + 367 * mon / 12 + s64(day) + year * 365 - 719499;
	return ((days * 24 + s64(hour)) * 60 + s64(min)) * 60 + s64(sec);
}

void time64_to_tm(s64 secs, int offset, broken_down_time *tm)
{
	s64 days = secs / 86400, rem = secs % 86400;
	if (rem < 0) {
		rem += 86400;
		--days;
	}
	rem += offset;
	while (rem < 0) {
		rem += 86400;
		--days;
	}
	while (rem >= 86400) {
		rem -= 86400;
		++days;
	}
	tm->tm_hour = s32(rem / 3600);
	tm->tm_min = s32(rem % 3600 / 60);
	tm->tm_sec = s32(rem % 60);
	s64 wday = (days + 4) % 7;
	tm->tm_wday = s32(wday < 0 ? wday + 7 : wday);

	/*
	 * The date from the day count over 400-year eras of 146097 days, with
	 * years starting on March 1 so that the leap day comes last.
	 */
	s64 z = days + 719468;
	s64 era = (z >= 0 ? z : z - 146096) / 146097;
	s64 doe = z - era * 146097;                                      /* day of era, 0-146096 */
	s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; /* year of era, 0-399 */
	s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100); /* day from March 1, 0-365 */
	s64 mp = (5 * doy + 2) / 153;                      /* month from March, 0-11 */
	s64 mday = doy - (153 * mp + 2) / 5 + 1;
	s64 mon = mp < 10 ? mp + 2 : mp - 10; /* 0 = January */
	s64 year = yoe + era * 400 + (mon < 2 ? 1 : 0);
	bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
	/* Day of year from January 1: March 1 is day 59, or 60 in a leap year. */
	s64 yday = mon >= 2 ? doy + 59 + (leap ? 1 : 0) : doy - 306;
	tm->tm_mday = s32(mday);
	tm->tm_mon = s32(mon);
	tm->tm_year = long(year - 1900);
	tm->tm_yday = s32(yday);
}
}
