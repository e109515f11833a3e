/*
 * Alarm timers: each alarm is a high-resolution timer on its base's clock
 * and also waits in the base's time-ordered queue, which suspend reads for
 * the earliest alarm to program into a real-time clock.
 */
#include <norva/alarmtimer.h>
#include <norva/spinlock.h>
#include <norva/timekeeping.h>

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

} // extern "C"
