/*
 * Alarm timers: each alarm is a high-resolution timer on its base's clock
 * and also waits in the base's time-ordered queue, which suspend reads for
 * the earliest alarm to program into a real-time clock. The first clock
 * whose alarm may wake the system is adopted for good; without one the
 * alarm clocks refuse to be read and suspend programs nothing.
 */
#include <norva/alarmtimer.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/rtc.h>
#include <norva/spinlock.h>
#include <norva/timekeeping.h>

#include <asm/hw_irq.h>

namespace
{

struct alarmtimer_base {
	spinlock lock;
	timerqueue_head queue GUARDED_BY(lock);
	ktime_t (*now)(void);
	s32 clock_id;
};

alarmtimer_base bases[ALARM_TYPES] = {
    {.lock = {}, .queue = {}, .now = ktime_get_real, .clock_id = CLOCK_REALTIME},
    {.lock = {}, .queue = {}, .now = ktime_get_boottime, .clock_id = CLOCK_BOOTTIME},
};

/* The adopted clock, read and set with interrupts off; the timer suspend arms on it. */
rtc_class_device *adopted_rtc;
rtc_timer suspend_timer;

/* The shortest time left of an alarm sleep that a freeze cut short; 0 for none. */
DEFINE_SPINLOCK(freezer_lock);
ktime_t freezer_delta GUARDED_BY(freezer_lock);

/* A pending alarm nearer than this refuses a suspend. */
constexpr ktime_t SUSPEND_MIN_DELTA = 2 * NSEC_PER_SEC;

void take_shorter(ktime_t *min, ktime_t delta)
{
	if (!*min || *min > delta)
		*min = delta;
}

void dequeue(alarmtimer_base *base, alarmtimer_alarm *alarm) REQUIRES(base->lock)
{
	if (!(alarm->state & ALARM_STATE_QUEUED))
		return;
	(void)timerqueue_remove(&base->queue, &alarm->node);
	alarm->state &= ~ALARM_STATE_QUEUED;
}

int alarm_expired(hrtimer *timer)
{
	alarmtimer_alarm *alarm = record_of(timer, alarmtimer_alarm, timer);
	alarmtimer_base *base = &bases[alarm->type];
	{
		spin_guard_irqsave g(&base->lock);
		dequeue(base, alarm);
	}
	if (alarm->function)
		alarm->function(alarm, base->now());
	return HRTIMER_NORESTART;
}

} // namespace

extern "C" {

void alarmtimer_alarm_init(alarmtimer_alarm *alarm, int type,
			   void (*function)(alarmtimer_alarm *alarm, ktime_t now))
{
	hrtimer_setup(&alarm->timer, alarm_expired, bases[type].clock_id, HRTIMER_MODE_ABS);
	timerqueue_init(&alarm->node);
	alarm->function = function;
	alarm->type = type;
	alarm->state = 0;
	alarm->data = nullptr;
}

bool alarmtimer_alarm_start_checked(alarmtimer_alarm *alarm, ktime_t start, bool relative)
{
	alarmtimer_base *base = &bases[alarm->type];
	if (relative)
		start = ktime_add_safe(start, base->now());
	spin_guard_irqsave g(&base->lock);
	dequeue(base, alarm);
	alarm->node.expires = start;
	(void)timerqueue_insert(&base->queue, &alarm->node);
	alarm->state |= ALARM_STATE_QUEUED;
	if (hrtimer_start_range_ns_or_expired(&alarm->timer, start, 0, HRTIMER_MODE_ABS))
		return true;
	dequeue(base, alarm);
	return false;
}

int alarmtimer_alarm_try_to_cancel(alarmtimer_alarm *alarm)
{
	alarmtimer_base *base = &bases[alarm->type];
	spin_guard_irqsave g(&base->lock);
	int ret = hrtimer_try_to_cancel(&alarm->timer);
	if (ret >= 0)
		dequeue(base, alarm);
	return ret;
}

int alarmtimer_alarm_cancel(alarmtimer_alarm *alarm)
{
	for (;;) {
		int ret = alarmtimer_alarm_try_to_cancel(alarm);
		if (ret >= 0)
			return ret;
	}
}

u64 alarmtimer_alarm_forward(alarmtimer_alarm *alarm, ktime_t now, ktime_t interval)
{
	ktime_t expires = alarm->node.expires;
	if (now < expires)
		return 0;
	/* The smallest count of intervals that puts the expiry after now. */
	s64 whole = ktime_divide(now - expires, u64(interval));
	alarm->node.expires = ktime_add_safe(expires + whole * interval, interval);
	return u64(whole) + 1;
}

u64 alarmtimer_alarm_forward_now(alarmtimer_alarm *alarm, ktime_t interval)
{
	return alarmtimer_alarm_forward(alarm, bases[alarm->type].now(), interval);
}

ktime_t alarmtimer_clock_now(int type)
{
	return bases[type].now();
}

alarmtimer_alarm *alarmtimer_first(int type)
{
	alarmtimer_base *base = &bases[type];
	spin_guard_irqsave g(&base->lock);
	timerqueue_node *first = timerqueue_getnext(&base->queue);
	return first ? record_of(first, alarmtimer_alarm, node) : nullptr;
}

rtc_class_device *alarmtimer_rtc_device(void)
{
	unsigned long flags = arch_local_irq_save();
	rtc_class_device *rtc = adopted_rtc;
	arch_local_irq_restore(flags);
	return rtc;
}

int alarmtimer_rtc_add(rtc_class_device *rtc)
{
	if (alarmtimer_rtc_device())
		return -EBUSY;
	if (!rtc_class_alarm_wakes(rtc))
		return -1;
	unsigned long flags = arch_local_irq_save();
	int ret = -1;
	if (!adopted_rtc) {
		adopted_rtc = rtc;
		rtc_timer_setup(&suspend_timer, nullptr, rtc);
		ret = 0;
	}
	arch_local_irq_restore(flags);
	return ret;
}

int alarmtimer_clock_get(s32 id, timespec64 *ts)
{
	if (!alarmtimer_rtc_device())
		return -EINVAL;
	*ts = ktime_to_timespec64(alarmtimer_clock_now(alarmtimer_type_of(id)));
	return 0;
}

int alarmtimer_type_of(s32 id)
{
	if (id == CLOCK_BOOTTIME_ALARM)
		return ALARM_BOOTTIME;
	WARN_ON_ONCE(id != CLOCK_REALTIME_ALARM);
	return ALARM_REALTIME;
}

void alarmtimer_freezer_note(int type, ktime_t expires)
{
	if (type != ALARM_REALTIME && type != ALARM_BOOTTIME) {
		WARN_ONCE(true, "Invalid alarm type: %d\n", type);
		return;
	}
	ktime_t delta = expires - bases[type].now();
	spin_guard_irqsave g(&freezer_lock);
	take_shorter(&freezer_delta, delta);
}

int alarmtimer_suspend(void)
{
	rtc_class_device *rtc = alarmtimer_rtc_device();
	if (!rtc)
		return 0;
	ktime_t min;
	{
		spin_guard_irqsave g(&freezer_lock);
		min = freezer_delta;
		freezer_delta = 0;
	}
	for (int type = 0; type < ALARM_TYPES; ++type) {
		alarmtimer_base *base = &bases[type];
		ktime_t expires;
		{
			spin_guard_irqsave g(&base->lock);
			timerqueue_node *first = timerqueue_getnext(&base->queue);
			if (!first)
				continue;
			expires = first->expires;
		}
		take_shorter(&min, expires - base->now());
	}
	if (!min)
		return 0;
	if (min < SUSPEND_MIN_DELTA)
		return -EBUSY;
	rtc_timer_stop(rtc, &suspend_timer);
	rtc_time tm;
	/* An unreadable clock cannot be set ahead by the delta: no suspend. */
	int ret = rtc_class_read_time(rtc, &tm);
	if (ret)
		return ret;
	u32 max_sec = rtc_class_alarm_offset_max(rtc);
	if (max_sec && s64(max_sec) * MSEC_PER_SEC < min / NSEC_PER_MSEC)
		min = s64(max_sec) * NSEC_PER_SEC;
	return rtc_timer_start(rtc, &suspend_timer, ktime_add_safe(rtc_time_to_ktime(tm), min), 0);
}

void alarmtimer_resume(void)
{
	rtc_class_device *rtc = alarmtimer_rtc_device();
	if (rtc)
		rtc_timer_stop(rtc, &suspend_timer);
}

} // extern "C"
