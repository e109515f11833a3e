/* The hosted real-time-clock class: two fake devices the tests set up. */
#include <asm/host_rtc.h>
#include <norva/rtc.h>

struct rtc_class_device {
	host_rtc *state;
};

namespace
{
rtc_class_device devices[2] = {{&host_rtcs[0]}, {&host_rtcs[1]}};
}

extern "C" {
host_rtc host_rtcs[2];
rtc_class_device *host_rtc_named;

rtc_class_device *host_rtc_device(unsigned index)
{
	return &devices[index];
}

rtc_class_device *rtc_device_open_by_name(const char *name)
{
	(void)name;
	return host_rtc_named;
}

void rtc_device_close(rtc_class_device *rtc)
{
	(void)rtc;
}

int rtc_class_read_time(rtc_class_device *rtc, rtc_time *tm)
{
	if (rtc->state->read_result)
		return rtc->state->read_result;
	broken_down_time t;
	time64_to_tm(rtc->state->now / NSEC_PER_SEC, 0, &t);
	*tm = {.tm_sec = t.tm_sec,
	       .tm_min = t.tm_min,
	       .tm_hour = t.tm_hour,
	       .tm_mday = t.tm_mday,
	       .tm_mon = t.tm_mon,
	       .tm_year = int(t.tm_year),
	       .tm_wday = t.tm_wday,
	       .tm_yday = t.tm_yday,
	       .tm_isdst = 0};
	return 0;
}

device *rtc_class_device_dev(rtc_class_device *rtc)
{
	return rtc->state->dev;
}

bool rtc_class_alarm_wakes(rtc_class_device *rtc)
{
	return rtc->state->alarm_wakes;
}

u32 rtc_class_alarm_offset_max(rtc_class_device *rtc)
{
	return rtc->state->offset_max;
}

void rtc_timer_setup(rtc_timer *timer, void (*function)(rtc_class_device *rtc),
		     rtc_class_device *rtc)
{
	*timer = {.expires = 0, .period = 0, .function = function, .rtc = rtc, .enabled = false};
}

int rtc_timer_start(rtc_class_device *rtc, rtc_timer *timer, ktime_t expires, ktime_t period)
{
	if (rtc->state->start_result)
		return rtc->state->start_result;
	timer->expires = expires;
	timer->period = period;
	timer->enabled = true;
	rtc->state->armed = true;
	rtc->state->armed_at = expires;
	return 0;
}

void rtc_timer_stop(rtc_class_device *rtc, rtc_timer *timer)
{
	timer->enabled = false;
	rtc->state->armed = false;
	rtc->state->stops++;
}
}
