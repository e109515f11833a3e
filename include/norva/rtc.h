/*
 * The real-time-clock class: each clock driver's hardware becomes an
 * rtc_class_device "rtc%d" with a calendar time, a queue of timers behind
 * its one hardware alarm, emulated alarm, update and periodic interrupts,
 * a device file, attribute files and, for rtc0, /proc/driver/rtc and the
 * system time at start-up.
 */
#pragma once

#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/hrtimer.h>
#include <norva/ktime.h>
#include <norva/mutex.h>
#include <norva/spinlock.h>
#include <norva/time64.h>
#include <norva/timerqueue.h>
#include <norva/types.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

struct module;
struct seq_file;
struct fasync_entry;
struct rtc_class_device;

/* A broken-down UTC calendar time; the same layout crosses to user space. */
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year; /* years since 1900 */
	int tm_wday;
	int tm_yday; /* January 1 is 1 */
	int tm_isdst;
};
static_assert(sizeof(rtc_time) == 36);

/* An alarm as drivers and user space exchange it. */
struct rtc_wake_alarm {
	u8 enabled;
	u8 pending;
	u8 pad[2];
	rtc_time time;
};
static_assert(sizeof(rtc_wake_alarm) == 40);

/* A parameter of the device file's parameter commands. */
struct rtc_parameter_record {
	u64 param; /* 0 features, 1 correction, others the driver's */
	u64 value;
	u32 index;
	u32 pad;
};
static_assert(sizeof(rtc_parameter_record) == 24);

/* One timer on a clock's queue; enabled exactly while queued. */
struct rtc_alarm_timer {
	timerqueue_node node; /* expiry: ns of UTC calendar time */
	ktime_t period;       /* 0: one-shot */
	void (*callback)(rtc_class_device *rtc);
	rtc_class_device *rtc;
	int enabled;
};

struct rtc_device_callbacks {
	int (*driver_ioctl)(device *parent, unsigned cmd, unsigned long arg);
	int (*get_time)(device *parent, rtc_time *tm);
	int (*put_time)(device *parent, rtc_time *tm);
	int (*get_alarm)(device *parent, rtc_wake_alarm *alarm);
	int (*put_alarm)(device *parent, rtc_wake_alarm *alarm);
	int (*show_proc)(device *parent, seq_file *m);
	int (*alarm_irq_switch)(device *parent, unsigned on);
	int (*get_correction)(device *parent, long *offset);
	int (*put_correction)(device *parent, long offset);
	int (*get_param)(device *parent, rtc_parameter_record *param);
	int (*put_param)(device *parent, rtc_parameter_record *param);
};

/* Feature bits. */
constexpr unsigned RTC_FEATURE_ALARM = 0;
constexpr unsigned RTC_FEATURE_ALARM_RES_MINUTE = 1;
constexpr unsigned RTC_FEATURE_UPDATE_INTERRUPT = 4;
constexpr unsigned RTC_FEATURE_CORRECTION = 5;

/* Bits of rtc_class_device::flags. */
constexpr unsigned RTC_DEV_BUSY = 0;
constexpr unsigned RTC_NO_CDEV = 1;

/* Flags of the interrupt word. */
constexpr u32 RTC_IRQF = 0x80, RTC_PF = 0x40, RTC_AF = 0x20, RTC_UF = 0x10;

struct rtc_class_device {
	device dev;
	module *owner;
	int id;
	const rtc_device_callbacks *ops;
	mutex ops_lock;
	cdev char_dev;
	unsigned long flags;
	u32 irq_data;
	spinlock irq_lock;
	waitqueue_head irq_queue;
	fasync_entry *async_queue;
	int irq_freq;
	int max_user_freq;
	timerqueue_head timerqueue;
	rtc_alarm_timer alarm_timer;
	rtc_alarm_timer update_timer;
	hrtimer periodic_timer;
	int periodic_enabled;
	work_item expiry_work;
	u32 set_offset_nsec;
	unsigned long features;
	s64 range_min;
	u64 range_max;
	s64 start_secs;
	s64 offset_secs;
	bool set_start_time;
	u32 alarm_offset_max; /* the furthest alarm ahead in seconds; 0: unlimited */
};

static inline rtc_class_device *rtc_device_of(device *dev)
{
	return record_of(dev, rtc_class_device, dev);
}

/* The command a driver returns for a device-file command it does not know. */
constexpr int RTC_ENOIOCTLCMD = -515;

extern "C" {
extern const device_class rtc_class;
extern int rtc_hctosys_result;

/* For clock drivers. */
rtc_class_device *devm_rtc_new_device(device *parent);
[[nodiscard]] int devm_rtc_add_device(module *owner, rtc_class_device *rtc);

/* Lookup by name; the reference is dropped by rtc_device_close. */
rtc_class_device *rtc_device_open(const char *name);
void rtc_device_close(rtc_class_device *rtc);

/* Calendar. */
int rtc_days_in_month(unsigned month, unsigned year);
[[nodiscard]] int rtc_calendar_check(const rtc_time *tm);
void rtc_seconds_to_calendar(s64 seconds, rtc_time *tm);
s64 rtc_calendar_to_seconds(const rtc_time *tm);
ktime_t rtc_calendar_to_ktime(rtc_time tm);
rtc_time rtc_ktime_to_calendar(ktime_t kt);

/* Time, alarms and the emulated interrupts: 0 or a negative error. */
[[nodiscard]] int rtc_fetch_time(rtc_class_device *rtc, rtc_time *tm);
[[nodiscard]] int rtc_store_time(rtc_class_device *rtc, rtc_time *tm);
[[nodiscard]] int rtc_fetch_alarm(rtc_class_device *rtc, rtc_wake_alarm *alarm);
[[nodiscard]] int rtc_set_alarm(rtc_class_device *rtc, rtc_wake_alarm *alarm);
[[nodiscard]] int rtc_fetch_hw_alarm(rtc_class_device *rtc, rtc_wake_alarm *alarm);
[[nodiscard]] int rtc_alarm_adopt(rtc_class_device *rtc, rtc_wake_alarm *alarm);
[[nodiscard]] int rtc_alarm_irq_switch(rtc_class_device *rtc, unsigned on);
[[nodiscard]] int rtc_update_irq_switch(rtc_class_device *rtc, unsigned on);
int rtc_periodic_switch(rtc_class_device *rtc, int on);
[[nodiscard]] int rtc_periodic_set_freq(rtc_class_device *rtc, int freq);
void rtc_timer_prepare(rtc_alarm_timer *timer, void (*callback)(rtc_class_device *rtc),
		       rtc_class_device *rtc);
[[nodiscard]] int rtc_timer_arm(rtc_class_device *rtc, rtc_alarm_timer *timer, ktime_t expires,
				ktime_t period);
void rtc_timer_stop(rtc_class_device *rtc, rtc_alarm_timer *timer);
[[nodiscard]] int rtc_fetch_correction(rtc_class_device *rtc, long *offset);
[[nodiscard]] int rtc_store_correction(rtc_class_device *rtc, long offset);
void rtc_kick_work(rtc_class_device *rtc);
void rtc_report_irq(rtc_class_device *rtc, unsigned long count, unsigned long flag);

/* What the alarm timers ask of a clock they adopt. */
device *rtc_class_device_dev(rtc_class_device *rtc);
bool rtc_class_alarm_wakes(rtc_class_device *rtc);
u32 rtc_class_alarm_offset_max(rtc_class_device *rtc);
}
