/*
 * Least bodies of the real-time-clock class: the console has no such
 * driver, so no device is ever found, adopted or programmed.
 */
#include <norva/errno.h>
#include <norva/rtc.h>

extern "C" {
// Answers the real-time-clock calls with fixed failure or empty results, so that callers take
// their no-device path; the timer setup and stop write only to the caller's rtc_timer.
rtc_class_device *rtc_device_open_by_name(const char *name)
{
	(void)name;
	return nullptr;
}

void rtc_device_close(rtc_class_device *rtc)
{
	(void)rtc;
}

int rtc_class_read_time(rtc_class_device *rtc, rtc_time *tm)
{
	(void)rtc;
	(void)tm;
	// tm is left unwritten, so the result must be checked before the time is used.
	return -ENODEV;
}

device *rtc_class_device_dev(rtc_class_device *rtc)
{
	(void)rtc;
	return nullptr;
}

bool rtc_class_alarm_wakes(rtc_class_device *rtc)
{
	(void)rtc;
	return false;
}

u32 rtc_class_alarm_offset_max(rtc_class_device *rtc)
{
	(void)rtc;
	return 0;
}

void rtc_timer_setup(rtc_timer *timer, void (*function)(rtc_class_device *rtc),
		     rtc_class_device *rtc)
{
	*timer = {.expires = 0, .period = 0, .function = function, .rtc = rtc, .enabled = false};
}

int rtc_timer_start(rtc_class_device *rtc, rtc_timer *timer, ktime_t expires, ktime_t period)
{
	(void)rtc;
	(void)timer;
	(void)expires;
	(void)period;
	return -ENODEV;
}

void rtc_timer_stop(rtc_class_device *rtc, rtc_timer *timer)
{
	(void)rtc;
	// Starting never sets this flag, so clearing it is all that stopping needs.
	timer->enabled = false;
}
}
