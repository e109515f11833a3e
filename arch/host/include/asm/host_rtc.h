/*
 * For host tests: a fake real-time-clock class of two devices. Each keeps
 * the time it reads (ns since 1970), whether its alarm may wake the
 * system, its alarm offset limit, what starting a timer answers, and the
 * timer it was last armed with. rtc_device_open_by_name finds the device
 * host_rtc_named, null by default. dev is the clock's own device (null
 * when the test gives none).
 */
#pragma once

#include <norva/ktime.h>
#include <norva/types.h>

struct device;
struct rtc_class_device;

struct host_rtc {
	ktime_t now;
	bool alarm_wakes;
	u32 offset_max;
	int read_result;
	int start_result;
	bool armed;
	ktime_t armed_at;
	unsigned stops;
	device *dev;
};

extern "C" {
extern host_rtc host_rtcs[2];
extern rtc_class_device *host_rtc_named;
rtc_class_device *host_rtc_device(unsigned index);
}
