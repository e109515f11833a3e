/*
 * What the time code asks of the real-time-clock class. The console has no
 * real-time-clock driver yet, so no device can be found; the class replaces
 * the least bodies (kernel/time/rtc_standin.cc) when it arrives.
 */
#pragma once

#include <norva/ktime.h>
#include <norva/time64.h>
#include <norva/types.h>

struct rtc_class_device;

/* A broken-down calendar time, as a real-time clock keeps it. */
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year; /* years since 1900 */
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

/* A timer on a real-time clock's alarm; the function runs when it fires. */
struct rtc_timer {
	ktime_t expires;
	ktime_t period;
	void (*function)(rtc_class_device *rtc);
	rtc_class_device *rtc;
	bool enabled;
};

/* The calendar time as nanoseconds since 1970. */
static inline ktime_t rtc_time_to_ktime(rtc_time tm)
{
	return s64(mktime64(u32(tm.tm_year) + 1900, u32(tm.tm_mon) + 1, u32(tm.tm_mday),
			    u32(tm.tm_hour), u32(tm.tm_min), u32(tm.tm_sec))) *
	       NSEC_PER_SEC;
}

extern "C" {
/* Finds and references the real-time clock of that name; null when there is none. */
rtc_class_device *rtc_device_open_by_name(const char *name);
void rtc_device_close(rtc_class_device *rtc);
/* Reads the clock's time: 0 or a negative error. */
[[nodiscard]] int rtc_class_read_time(rtc_class_device *rtc, rtc_time *tm);
/* The clock's own device: devices made for the clock are its children. */
struct device *rtc_class_device_dev(rtc_class_device *rtc);
/* Whether the clock raises alarms and its parent device may wake the system. */
bool rtc_class_alarm_wakes(rtc_class_device *rtc);
/* The furthest alarm the clock can be set ahead, in seconds; 0 when unlimited. */
u32 rtc_class_alarm_offset_max(rtc_class_device *rtc);
void rtc_timer_setup(rtc_timer *timer, void (*function)(rtc_class_device *rtc),
		     rtc_class_device *rtc);
/* Arms the timer at expires (repeating every period when not 0): 0 or a negative error. */
[[nodiscard]] int rtc_timer_start(rtc_class_device *rtc, rtc_timer *timer, ktime_t expires,
				  ktime_t period);
void rtc_timer_stop(rtc_class_device *rtc, rtc_timer *timer);
}
