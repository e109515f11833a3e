/*
 * Alarm timers: high-resolution timers on the wall or the boot-time clock
 * that are also kept in a per-clock queue, so that the earliest can be
 * handed to a real-time clock that wakes the system from suspend.
 */
#pragma once

#include <norva/hrtimer.h>
#include <norva/time64.h>
#include <norva/timerqueue.h>

#define ALARM_REALTIME 0
#define ALARM_BOOTTIME 1
#define ALARM_TYPES    2

#define ALARM_STATE_QUEUED 0x01u

struct rtc_class_device;

struct alarmtimer_alarm {
	timerqueue_node node; /* expires: the alarm's time on its clock */
	hrtimer timer;
	void (*function)(alarmtimer_alarm *alarm, ktime_t now);
	int type;
	u32 state;
	void *data;
};

extern "C" {
void alarmtimer_alarm_init(alarmtimer_alarm *alarm, int type,
			   void (*function)(alarmtimer_alarm *alarm, ktime_t now));
/* Starts the alarm: false (and not queued) when the time already passed. */
bool alarmtimer_alarm_start_checked(alarmtimer_alarm *alarm, ktime_t start, bool relative);
/* The hrtimer's result: negative while the callback runs. */
[[nodiscard]] int alarmtimer_alarm_try_to_cancel(alarmtimer_alarm *alarm);
int alarmtimer_alarm_cancel(alarmtimer_alarm *alarm);
/* Moves an expired alarm past now in whole intervals; their number. */
u64 alarmtimer_alarm_forward(alarmtimer_alarm *alarm, ktime_t now, ktime_t interval);
u64 alarmtimer_alarm_forward_now(alarmtimer_alarm *alarm, ktime_t interval);
/* The current time of the alarm type's clock. */
ktime_t alarmtimer_clock_now(int type);
/* The earliest queued alarm of a type, or null. */
alarmtimer_alarm *alarmtimer_first(int type);

/* The adopted real-time clock, or null while none wakes the system. */
rtc_class_device *alarmtimer_rtc_device(void);
/*
 * Offers a real-time clock: 0 when adopted, -EBUSY when one already is,
 * -1 when its alarm cannot wake the system.
 */
int alarmtimer_rtc_add(rtc_class_device *rtc);
/* The adopted clock's device "alarmtimer" (a wakeup source); null before. */
struct platform_device *alarmtimer_device(void);
/* Start-up: the suspend timer and the platform driver "alarmtimer". */
[[nodiscard]] int alarmtimer_start(void);
/* clock_nanosleep on the alarm clocks: 0 or a negative error (the restart error when cut short). */
struct nanosleep_restart;
[[nodiscard]] int alarmtimer_clock_nsleep(s32 id, int flags, const timespec64 *ts,
					  nanosleep_restart *restart);
/* The alarm type of clock 8 or 9. */
int alarmtimer_type_of(s32 id);
/* clock_gettime of clock 8 or 9: -EINVAL without an adopted clock. */
[[nodiscard]] int alarmtimer_clock_get(s32 id, timespec64 *ts);
/* A freeze cut short an alarm sleep to expires: suspend still wakes in time for it. */
void alarmtimer_freezer_note(int type, ktime_t expires);
/*
 * Suspend: programs the adopted clock to wake the system for the earliest
 * alarm; 0, -EBUSY for an alarm within 2 s, or the clock's error.
 */
[[nodiscard]] int alarmtimer_suspend(void);
void alarmtimer_resume(void);
}
