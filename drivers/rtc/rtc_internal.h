/* What the class's files share. */
#pragma once

#include <norva/rtc.h>
#include <norva/sysfs.h>

struct hrtimer;
struct work_item;

/* Clocks numbered from this on get no device file. */
constexpr unsigned RTC_DEV_MAX = 16;

extern "C" {
extern dev_number rtc_devt;
extern const sysfs_attribute_group *const rtc_attribute_groups[];
}

/* The widened range: after reads, before writes, and the accepted window. */
void rtc_apply_offset(rtc_class_device *rtc, rtc_time *tm);
void rtc_remove_offset(rtc_class_device *rtc, rtc_time *tm);
[[nodiscard]] int rtc_range_check(rtc_class_device *rtc, const rtc_time *tm);
/* Reads the time with the ops lock held. */
[[nodiscard]] int rtc_fetch_time_locked(rtc_class_device *rtc, rtc_time *tm);

/* The timers behind the emulated interrupts and the expiry work. */
void rtc_alarm_expired(rtc_class_device *rtc);
void rtc_update_expired(rtc_class_device *rtc);
int rtc_periodic_expired(hrtimer *timer);
void rtc_expiry_work(work_item *work);

/* The device file's alarm time of day (today, or tomorrow once passed), and /proc/driver/rtc. */
[[nodiscard]] int rtc_alarm_time_of_day(rtc_class_device *rtc, const rtc_time *time);
void rtc_dev_prepare(rtc_class_device *rtc);
void rtc_proc_add_device(rtc_class_device *rtc);
void rtc_proc_del_device(rtc_class_device *rtc);
