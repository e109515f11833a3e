/*
 * Alarm timers: each alarm is a high-resolution timer on its base's clock
 * and also waits in the base's time-ordered queue, which suspend reads for
 * the earliest alarm to program into a real-time clock. The first clock
 * whose alarm may wake the system is adopted for good; without one the
 * alarm clocks refuse to be read and suspend programs nothing. The
 * platform driver "alarmtimer" runs the suspend and resume of the device
 * made for the adopted clock.
 */
#include <norva/alarmtimer.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/capability.h>
#include <norva/freezer.h>
#include <norva/hrtimer.h>
#include <norva/init.h>
#include <norva/platform_device.h>
#include <norva/posix-timers.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/pm_wakeup.h>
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
rtc_alarm_timer suspend_timer;
/* The adopted clock's child device, a wakeup source the driver suspends. */
platform_device *alarm_pdev;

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

/* A sleeper's alarm: the sleeping task goes from the data pointer and is woken. */
void alarm_wake_sleeper(alarmtimer_alarm *alarm, ktime_t)
{
	auto *t = static_cast<task_struct *>(alarm->data);
	store_once(alarm->data, static_cast<void *>(nullptr));
	if (t)
		(void)wake_up_process(t);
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
	platform_device_template tpl = {};
	tpl.parent = rtc_class_device_dev(rtc);
	tpl.name = "alarmtimer";
	tpl.id = PLATFORM_DEVID_AUTO;
	platform_device *pdev = platform_device_register_full(&tpl);
	if (is_error_ptr(pdev))
		pdev = nullptr;
	if (pdev) {
		device_set_wakeup_capable(&pdev->dev, true);
		(void)device_wakeup_enable(&pdev->dev);
	}
	unsigned long flags = arch_local_irq_save();
	int ret = -1;
	if (pdev && !adopted_rtc) {
		adopted_rtc = rtc;
		alarm_pdev = pdev;
		rtc_timer_prepare(&suspend_timer, nullptr, rtc);
		ret = 0;
	}
	arch_local_irq_restore(flags);
	if (ret && pdev)
		platform_device_unregister(pdev);
	return ret;
}

platform_device *alarmtimer_device(void)
{
	return alarm_pdev;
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
	if (min < SUSPEND_MIN_DELTA) {
		pm_wakeup_dev_event(&alarm_pdev->dev, 2000, false);
		return -EBUSY;
	}
	rtc_timer_stop(rtc, &suspend_timer);
	rtc_time tm;
	/* An unreadable clock cannot be set ahead by the delta: no suspend. */
	int ret = rtc_fetch_time(rtc, &tm);
	if (ret)
		return ret;
	u32 max_sec = rtc_class_alarm_offset_max(rtc);
	if (max_sec && s64(max_sec) * MSEC_PER_SEC < min / NSEC_PER_MSEC)
		min = s64(max_sec) * NSEC_PER_SEC;
	ret = rtc_timer_arm(rtc, &suspend_timer, ktime_add_safe(rtc_calendar_to_ktime(tm), min), 0);
	if (ret)
		pm_wakeup_dev_event(&alarm_pdev->dev, 1000, false);
	return ret;
}

void alarmtimer_resume(void)
{
	rtc_class_device *rtc = alarmtimer_rtc_device();
	if (rtc)
		rtc_timer_stop(rtc, &suspend_timer);
}

} // extern "C"

namespace
{

int alarmtimer_pm_suspend(device *)
{
	return alarmtimer_suspend();
}

int alarmtimer_pm_resume(device *)
{
	alarmtimer_resume();
	return 0;
}

constinit const dev_pm_operations alarmtimer_pm_ops = {
    .prepare = nullptr,
    .complete = nullptr,
    .suspend = alarmtimer_pm_suspend,
    .resume = alarmtimer_pm_resume,
    .freeze = nullptr,
    .thaw = nullptr,
    .poweroff = nullptr,
    .restore = nullptr,
    .suspend_late = nullptr,
    .resume_early = nullptr,
    .freeze_late = nullptr,
    .thaw_early = nullptr,
    .poweroff_late = nullptr,
    .restore_early = nullptr,
    .suspend_noirq = nullptr,
    .resume_noirq = nullptr,
    .freeze_noirq = nullptr,
    .thaw_noirq = nullptr,
    .poweroff_noirq = nullptr,
    .restore_noirq = nullptr,
    .runtime_suspend = nullptr,
    .runtime_resume = nullptr,
    .runtime_idle = nullptr,
};

constinit platform_driver alarmtimer_driver = {
    .probe = nullptr,
    .remove = nullptr,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .drv = {.name = "alarmtimer", .pm = &alarmtimer_pm_ops},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};

} // namespace

extern "C" {

/*
 * Start-up: the bases are set up statically; the suspend timer is made
 * ready and the driver registered. Clocks are offered through
 * alarmtimer_rtc_add by the real-time-clock class as it registers them.
 */
int alarmtimer_start(void)
{
	/* A clock adopted before start-up has set the timer up for itself already. */
	if (!adopted_rtc)
		rtc_timer_prepare(&suspend_timer, nullptr, nullptr);
	return __platform_driver_register(&alarmtimer_driver, nullptr, "alarmtimer");
}

} // extern "C"

device_initcall(alarmtimer_start);

namespace
{

/*
 * Sleeps until the alarm's absolute expiry: 0 when it went off, or the
 * restart error (the time left written out) when a signal or a freeze
 * cut the sleep short; a freeze notes the expiry for the next suspend.
 */
long alarm_sleep_until(alarmtimer_alarm *alarm, ktime_t expires, nanosleep_restart *restart)
{
	task_struct *me = get_current();
	alarm->data = me;
	do {
		store_once(me->run_state, u32(TASK_INTERRUPTIBLE));
		if (!alarmtimer_alarm_start_checked(alarm, expires, false))
			store_once(alarm->data, static_cast<void *>(nullptr));
		if (load_once(alarm->data))
			schedule();
		(void)alarmtimer_alarm_cancel(alarm);
	} while (load_once(alarm->data) && !signal_pending_check(me));
	store_once(me->run_state, u32(TASK_RUNNING));
	if (!alarm->data)
		return 0;
	if (task_freeze_requested(me))
		alarmtimer_freezer_note(alarm->type, expires);
	if (restart->layout == 0)
		return -ERESTART_RESTARTBLOCK;
	ktime_t left = expires - bases[alarm->type].now();
	if (left <= 0)
		return 0;
	return hrtimer_copy_remaining(restart, left);
}

long alarmtimer_sleep_restart(restart_record *r)
{
	alarmtimer_alarm alarm;
	alarmtimer_alarm_init(&alarm, alarmtimer_type_of(r->nanosleep.clock_id),
			      alarm_wake_sleeper);
	return alarm_sleep_until(&alarm, r->nanosleep.expires, &r->nanosleep);
}

} // namespace

extern "C" {

int alarmtimer_clock_nsleep(s32 id, int flags, const timespec64 *ts, nanosleep_restart *restart)
{
	if (!alarmtimer_rtc_device())
		return -EOPNOTSUPP;
	if (flags & ~CLOCK_SLEEP_ABSOLUTE)
		return -EINVAL;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;
	int type = alarmtimer_type_of(id);
	alarmtimer_alarm alarm;
	alarmtimer_alarm_init(&alarm, type, alarm_wake_sleeper);
	ktime_t expires = timespec64_to_ktime(*ts);
	if (!(flags & CLOCK_SLEEP_ABSOLUTE))
		expires = ktime_add_safe(expires, bases[type].now());
	long ret = alarm_sleep_until(&alarm, expires, restart);
	if (ret != -ERESTART_RESTARTBLOCK)
		return int(ret);
	if (flags & CLOCK_SLEEP_ABSOLUTE)
		return -ERESTARTNOHAND;
	restart->clock_id = id;
	restart->expires = expires;
	record_of(restart, restart_record, nanosleep)->fn = alarmtimer_sleep_restart;
	return int(ret);
}

} // extern "C"
