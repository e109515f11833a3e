/*
 * Least bodies of the real-time-clock class: the console has no such
 * driver, so no device is ever found and there is nothing to close.
 */
#include <norva/rtc.h>

extern "C" {
rtc_class_device *rtc_device_open_by_name(const char *name)
{
	(void)name;
	return nullptr;
}

void rtc_device_close(rtc_class_device *rtc)
{
	(void)rtc;
}
}
