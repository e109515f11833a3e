/*
 * What the time code asks of the real-time-clock class. The console has no
 * real-time-clock driver yet, so no device can be found; the class replaces
 * the least bodies (kernel/time/rtc_standin.cc) when it arrives.
 */
#pragma once

struct rtc_class_device;

extern "C" {
/* Finds and references the real-time clock of that name; null when there is none. */
rtc_class_device *rtc_device_open_by_name(const char *name);
void rtc_device_close(rtc_class_device *rtc);
}
