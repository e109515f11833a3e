/*
 * For host tests: two fake clock drivers registered with the real-time
 * clock class the first time a test asks for them (the driver model must
 * be up). Each keeps the time its clock reads (ns since 1970), whether its
 * alarm may wake the system, the alarm offset limit it gives the class,
 * what programming its alarm answers, and the alarm it was last given:
 * armed and armed_at follow the earliest timer of the clock's queue when
 * the hardware alarm is programmed, and stops counts its alarm switched
 * off. The state is read at every call, so a test may change it at will;
 * alarm_wakes takes effect at the next host_rtc_device, offset_max at the
 * clock's next reading.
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
};

extern "C" {
extern host_rtc host_rtcs[2];
/* The class device of fake clock index (registering it the first time). */
rtc_class_device *host_rtc_device(unsigned index);
}
