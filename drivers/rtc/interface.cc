/*
 * A clock's one hardware alarm multiplexed over a time-ordered queue of
 * timers (the user alarm, the once-a-second update timer, those of kernel
 * services): the hardware always holds the earliest, and the expiry work
 * runs what has passed. The alarm, update and periodic interrupts of the
 * device file are emulated from the queue and a high-resolution timer.
 */
#include <norva/bitmap.h>
#include <norva/err.h>
#include <norva/fasync.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/string.h>

#include "rtc_internal.h"

namespace
{

rtc_alarm_timer *timer_of(timerqueue_node *n)
{
	return record_of(n, rtc_alarm_timer, node);
}

/* Programs the hardware alarm: -ETIME when its moment has already come. */
int set_hw_alarm(rtc_class_device *rtc, rtc_wake_alarm *alarm)
{
	TRY(rtc_calendar_check(&alarm->time));
	// Both moments compared here are on the widened scale, so this must be computed before
	// rtc_remove_offset rewrites alarm->time into the value the hardware takes.
	s64 scheduled = rtc_calendar_to_seconds(&alarm->time);
	rtc_time tm;
	TRY(rtc_fetch_time_locked(rtc, &tm));
	s64 now = rtc_calendar_to_seconds(&tm);
	if (scheduled <= now)
		return -ETIME;
	rtc_remove_offset(rtc, &alarm->time);
	if (!rtc->ops)
		return -ENODEV;
	if (!test_bit(RTC_FEATURE_ALARM, &rtc->features) || !rtc->ops->put_alarm)
		return -EINVAL;
	TRY(rtc->ops->put_alarm(rtc->dev.parent, alarm));
	// With the alarm at 101 and the time read as 100, the clock may already show 101 when
	// put_alarm returns, and the hardware could miss its match. The second reading turns that into
	// -ETIME, so the callers run the timer from the expiry work instead. With more than a second
	// in hand the extra read is skipped.
	if (scheduled - now <= 1) {
		/* The second may have ticked while the alarm was being set. */
		TRY(rtc_fetch_time_locked(rtc, &tm));
		if (scheduled <= rtc_calendar_to_seconds(&tm))
			return -ETIME;
	}
	return 0;
}

// Works on a local alarm because set_hw_alarm shifts the time it is given; the node's own expiry,
// the queue's sort key, must stay as it is. The conversion rounds a part-second up, so the alarm
// is not set before the expiry.
int program_timer(rtc_class_device *rtc, rtc_alarm_timer *timer)
{
	rtc_wake_alarm alarm = {};
	alarm.time = rtc_ktime_to_calendar(timer->node.expires);
	alarm.enabled = 1;
	return set_hw_alarm(rtc, &alarm);
}

void alarm_off(rtc_class_device *rtc)
{
	if (rtc->ops && test_bit(RTC_FEATURE_ALARM, &rtc->features) && rtc->ops->alarm_irq_switch)
		(void)rtc->ops->alarm_irq_switch(rtc->dev.parent, 0);
}

/* Queues a timer (ops lock held), programming the hardware when it is the earliest. */
int timer_link(rtc_class_device *rtc, rtc_alarm_timer *timer)
{
	rtc_time tm;
	TRY(rtc_fetch_time_locked(rtc, &tm));
	ktime_t now = rtc_calendar_to_ktime(tm);
	timer->enabled = 1;
	// Timers already due belong to the expiry work, so the newcomer is compared with the first one
	// not yet past. With 90 and 150 queued at time 100, a timer for 120 is measured against 150
	// and programmed; measured against 90 it would not be.
	timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
	while (next && next->expires < now)
		next = timerqueue_next(next);
	(void)timerqueue_insert(&rtc->timerqueue, &timer->node);
	if (!next || timer->node.expires < next->expires) {
		int err = program_timer(rtc, timer);
		// A moment already past is no failure: the timer stays queued, the caller gets 0, and the
		// work runs the callback. The parent is kept awake until rtc_expiry_work relaxes it, so
		// the system does not suspend in between.
		if (err == -ETIME) {
			device_wakeup_stay_awake(rtc->dev.parent);
			rtc_kick_work(rtc);
		} else if (err) {
			(void)timerqueue_remove(&rtc->timerqueue, &timer->node);
			// Clearing this along with the removal keeps enabled equal to "is in the queue", which
			// rtc_timer_arm and rtc_timer_stop rely on before they unlink.
			timer->enabled = 0;
			return err;
		}
	}
	return 0;
}

// Takes out a queued timer, with the ops lock held. The hardware is touched only when the timer
// was the earliest: it then gets the next one, or is switched off when the queue is empty.
void timer_unlink(rtc_class_device *rtc, rtc_alarm_timer *timer)
{
	// Must be read before the removal, which changes what the head of the queue is.
	timerqueue_node *first = timerqueue_getnext(&rtc->timerqueue);
	(void)timerqueue_remove(&rtc->timerqueue, &timer->node);
	timer->enabled = 0;
	if (first != &timer->node)
		return;
	timerqueue_node *n = timerqueue_getnext(&rtc->timerqueue);
	if (!n) {
		alarm_off(rtc);
		return;
	}
	if (program_timer(rtc, timer_of(n)) == -ETIME) {
		device_wakeup_stay_awake(rtc->dev.parent);
		rtc_kick_work(rtc);
	}
}

/* Whether the periodic timer could be cancelled, and restarted when on. */
bool periodic_rearm(rtc_class_device *rtc, bool on)
{
	// A negative result means the timer's callback is running right now. Nothing has been changed
	// then, and the callers retry until it has finished.
	if (hrtimer_try_to_cancel(&rtc->periodic_timer) < 0)
		return false;
	if (on)
		hrtimer_start_range_ns(&rtc->periodic_timer, NSEC_PER_SEC / rtc->irq_freq, 0,
				       HRTIMER_MODE_REL);
	return true;
}

} // namespace

void rtc_alarm_expired(rtc_class_device *rtc)
{
	rtc_report_irq(rtc, 1, RTC_AF);
}

void rtc_update_expired(rtc_class_device *rtc)
{
	rtc_report_irq(rtc, 1, RTC_UF);
}

// Handler of the high-resolution timer. The period is worked out afresh on each expiry, and a late
// run reports all the periods that went by as one count rather than losing them.
int rtc_periodic_expired(hrtimer *timer)
{
	rtc_class_device *rtc = record_of(timer, rtc_class_device, periodic_timer);
	ktime_t period = NSEC_PER_SEC / rtc->irq_freq;
	u64 count = hrtimer_forward_overrun(timer, hrtimer_clock_now(timer), period);
	rtc_report_irq(rtc, static_cast<unsigned long>(count), RTC_PF);
	return HRTIMER_RESTART;
}

// Runs every timer that is due, then programs the earliest one left. Programming can itself find
// that timer due, so the outer loop starts again from a new reading of the time until the hardware
// accepts an alarm or the queue is empty.
void rtc_expiry_work(work_item *work)
{
	rtc_class_device *rtc = record_of(work, rtc_class_device, expiry_work);
	mutex_lock(&rtc->ops_lock);
	int failures = 0;
	for (;;) {
		rtc_time tm;
		if (rtc_fetch_time_locked(rtc, &tm)) {
			mutex_unlock(&rtc->ops_lock);
			return;
		}
		ktime_t now = rtc_calendar_to_ktime(tm);
		while (timerqueue_node *n = timerqueue_getnext(&rtc->timerqueue)) {
			if (n->expires > now)
				break;
			rtc_alarm_timer *timer = timer_of(n);
			(void)timerqueue_remove(&rtc->timerqueue, n);
			timer->enabled = 0;
			// Called with the ops lock held, so a callback must not call rtc_timer_arm,
			// rtc_timer_stop or anything else that takes it. The timer is already out of the queue
			// and marked off.
			if (timer->callback)
				timer->callback(rtc);
			if (timer->period) {
				// Steps from the old expiry, not from now, so the timer does not drift and missed
				// periods are made up. A one-second timer due at 100 and handled at 103 runs four
				// times, for 100 to 103, and is queued again for 104.
				timer->node.expires += timer->period;
				timer->enabled = 1;
				(void)timerqueue_insert(&rtc->timerqueue, &timer->node);
			}
		}
		timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
		if (!next) {
			alarm_off(rtc);
			break;
		}
		int err = program_timer(rtc, timer_of(next));
		if (!err)
			break;
		if (err == -ETIME) {
			failures = 0;
			continue;
		}
		// Up to four attempts in a row, each with a new time reading. After the fourth failure the
		// timer is dropped, so that one the driver refuses cannot keep the work looping or block
		// those behind it.
		if (++failures < 4)
			continue;
		rtc_alarm_timer *timer = timer_of(next);
		(void)timerqueue_remove(&rtc->timerqueue, next);
		timer->enabled = 0;
		dev_err(&rtc->dev, "__rtc_set_alarm: err=%d\n", err);
		failures = 0;
	}
	device_wakeup_relax(rtc->dev.parent);
	mutex_unlock(&rtc->ops_lock);
}

extern "C" {

void rtc_report_irq(rtc_class_device *rtc, unsigned long count, unsigned long flag)
{
	unsigned long irq = spin_lock_irqsave_flags(&rtc->irq_lock);
	// The count sits above the low eight bits and the flags gather below it, so a count that wraps
	// cannot disturb them. From zero, two RTC_AF reports and one RTC_UF give a count of 3 with
	// both flags and RTC_IRQF set.
	rtc->irq_data = u32(rtc->irq_data + (count << 8)) | RTC_IRQF | u32(flag);
	spin_unlock_irqrestore(&rtc->irq_lock, irq);
	__wake_up(&rtc->irq_queue, TASK_INTERRUPTIBLE, 0, nullptr);
	kill_fasync(&rtc->async_queue, SIGIO_NUMBER, POLL_REASON_IN);
}

void rtc_kick_work(rtc_class_device *rtc)
{
	(void)schedule_work(&rtc->expiry_work);
}

// Must come before the first rtc_timer_arm, which reads enabled to decide whether the node has to
// be unlinked.
void rtc_timer_prepare(rtc_alarm_timer *timer, void (*callback)(rtc_class_device *rtc),
		       rtc_class_device *rtc)
{
	timerqueue_init(&timer->node);
	timer->enabled = 0;
	timer->period = 0;
	timer->callback = callback;
	timer->rtc = rtc;
}

int rtc_timer_arm(rtc_class_device *rtc, rtc_alarm_timer *timer, ktime_t expires, ktime_t period)
{
	mutex_lock(&rtc->ops_lock);
	// The expiry orders the queue, so a queued node has to come out before its expiry changes.
	if (timer->enabled)
		timer_unlink(rtc, timer);
	timer->node.expires = expires;
	timer->period = period;
	int err = timer_link(rtc, timer);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

void rtc_timer_stop(rtc_class_device *rtc, rtc_alarm_timer *timer)
{
	mutex_lock(&rtc->ops_lock);
	if (timer->enabled)
		timer_unlink(rtc, timer);
	mutex_unlock(&rtc->ops_lock);
}

int rtc_fetch_alarm(rtc_class_device *rtc, rtc_wake_alarm *alarm) NO_THREAD_SAFETY_ANALYSIS
{
	TRY(mutex_lock_interruptible(&rtc->ops_lock));
	int err = 0;
	if (!rtc->ops)
		err = -ENODEV;
	else if (!test_bit(RTC_FEATURE_ALARM, &rtc->features))
		err = -EINVAL;
	else {
		memset(alarm, 0, sizeof(*alarm));
		// Answers from the queue's copy without asking the hardware, which may be holding another
		// timer's moment.
		alarm->enabled = u8(rtc->alarm_timer.enabled);
		alarm->time = rtc_ktime_to_calendar(rtc->alarm_timer.node.expires);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_set_alarm(rtc_class_device *rtc, rtc_wake_alarm *alarm) NO_THREAD_SAFETY_ANALYSIS
{
	if (!rtc->ops)
		return -ENODEV;
	if (!test_bit(RTC_FEATURE_ALARM, &rtc->features))
		return -EINVAL;
	TRY(rtc_calendar_check(&alarm->time));
	TRY(rtc_range_check(rtc, &alarm->time));
	TRY(mutex_lock_interruptible(&rtc->ops_lock));
	if (rtc->alarm_timer.enabled)
		timer_unlink(rtc, &rtc->alarm_timer);
	ktime_t expires = rtc_calendar_to_ktime(alarm->time);
	// Hardware that counts only minutes cannot match seconds, so 10:05:30 is queued as 10:05:00.
	if (test_bit(RTC_FEATURE_ALARM_RES_MINUTE, &rtc->features))
		expires -= s64(alarm->time.tm_sec) * NSEC_PER_SEC;
	rtc->alarm_timer.node.expires = expires;
	rtc->alarm_timer.period = 0;
	// A disabled alarm still replaces the old one and keeps its time, which rtc_alarm_irq_switch
	// can queue later.
	int err = alarm->enabled ? timer_link(rtc, &rtc->alarm_timer) : 0;
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_fetch_hw_alarm(rtc_class_device *rtc, rtc_wake_alarm *alarm) NO_THREAD_SAFETY_ANALYSIS
{
	rtc_time before, now;
	TRY(rtc_fetch_time(rtc, &before));
	for (;;) {
		TRY(mutex_lock_interruptible(&rtc->ops_lock));
		int err;
		memset(alarm, 0, sizeof(*alarm));
		// Presets each field to -1, so those the driver leaves alone can be recognised as missing
		// below.
		alarm->time = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
		if (!rtc->ops)
			err = -ENODEV;
		else if (!test_bit(RTC_FEATURE_ALARM, &rtc->features) || !rtc->ops->get_alarm)
			err = -EINVAL;
		else
			err = rtc->ops->get_alarm(rtc->dev.parent, alarm);
		mutex_unlock(&rtc->ops_lock);
		if (err)
			return err;
		if (!rtc_calendar_check(&alarm->time))
			return 0;
		TRY(rtc_fetch_time(rtc, &now));
		// If the minute, hour, month or year moved between the two readings, the alarm may belong
		// to either side of the change, so it is read again. Otherwise now is a sound source for
		// the missing fields.
		bool changed = before.tm_min != now.tm_min || before.tm_hour != now.tm_hour ||
			       before.tm_mon != now.tm_mon || before.tm_year != now.tm_year;
		before = now;
		if (!changed)
			break;
	}

	/* Complete the fields the hardware lacks from now. */
	enum { none, day, month, year } missing = none;
	rtc_time &t = alarm->time;
	if (t.tm_sec == -1)
		t.tm_sec = now.tm_sec;
	if (t.tm_min == -1)
		t.tm_min = now.tm_min;
	if (t.tm_hour == -1)
		t.tm_hour = now.tm_hour;
	// The checks run from day to year and the first gap wins, so missing names the finest absent
	// date field, the one to advance if the result lies in the past.
	if (t.tm_mday < 1 || t.tm_mday > 31) {
		t.tm_mday = now.tm_mday;
		missing = day;
	}
	if (unsigned(t.tm_mon) > 11) {
		t.tm_mon = now.tm_mon;
		if (missing == none)
			missing = month;
	}
	if (t.tm_year == -1) {
		t.tm_year = now.tm_year;
		if (missing == none)
			missing = year;
	}
	int err = rtc_calendar_check(&t);
	if (!err && rtc_calendar_to_seconds(&now) >= rtc_calendar_to_seconds(&t)) {
		switch (missing) {
		case day:
			// At 10:00 on 10 March, an alarm giving only 05:00 is first completed to 05:00 that
			// day, already past, and so moves to 11 March.
			rtc_seconds_to_calendar(rtc_calendar_to_seconds(&t) + 86400, &t);
			break;
		case month:
			// Skips months too short for the day: an alarm for the 31st that has passed in January
			// goes to 31 March.
			do {
				if (t.tm_mon < 11)
					t.tm_mon++;
				else {
					t.tm_mon = 0;
					t.tm_year++;
				}
			} while (rtc_days_in_month(unsigned(t.tm_mon), unsigned(t.tm_year) + 1900) <
				 t.tm_mday);
			break;
		case year:
			// Most dates are valid after one step. 29 February is not, so from 2024 it moves on to
			// 2028.
			do
				t.tm_year++;
			while (rtc_days_in_month(1, unsigned(t.tm_year) + 1900) != 29 &&
			       rtc_calendar_check(&t) != 0);
			break;
		default:
			dev_warn(&rtc->dev, "alarm rollover not handled\n");
		}
		err = rtc_calendar_check(&t);
	}
	if (err && alarm->enabled)
		dev_warn(&rtc->dev, "invalid alarm value: %ptR\n", &t);
	else
		rtc_apply_offset(rtc, &t);
	return err;
}

int rtc_alarm_adopt(rtc_class_device *rtc, rtc_wake_alarm *alarm) NO_THREAD_SAFETY_ANALYSIS
{
	TRY(rtc_calendar_check(&alarm->time));
	rtc_time now;
	TRY(rtc_fetch_time(rtc, &now));
	TRY(mutex_lock_interruptible(&rtc->ops_lock));
	rtc->alarm_timer.node.expires = rtc_calendar_to_ktime(alarm->time);
	rtc->alarm_timer.period = 0;
	// Queued without programming, since the alarm came from the hardware. One that is already past
	// is only stored.
	if (alarm->enabled && rtc->alarm_timer.node.expires > rtc_calendar_to_ktime(now)) {
		rtc->alarm_timer.enabled = 1;
		(void)timerqueue_insert(&rtc->timerqueue, &rtc->alarm_timer.node);
	}
	mutex_unlock(&rtc->ops_lock);
	return 0;
}

int rtc_alarm_irq_switch(rtc_class_device *rtc, unsigned on) NO_THREAD_SAFETY_ANALYSIS
{
	TRY(mutex_lock_interruptible(&rtc->ops_lock));
	int err = 0;
	// A repeated request leaves the queue alone, as inserting a queued node twice would corrupt
	// it, but the driver's switch is still called.
	if (unsigned(rtc->alarm_timer.enabled) != (on ? 1u : 0u)) {
		if (on)
			err = timer_link(rtc, &rtc->alarm_timer);
		else
			timer_unlink(rtc, &rtc->alarm_timer);
	}
	if (!err) {
		if (!rtc->ops)
			err = -ENODEV;
		else if (!test_bit(RTC_FEATURE_ALARM, &rtc->features) ||
			 !rtc->ops->alarm_irq_switch)
			err = -EINVAL;
		else
			err = rtc->ops->alarm_irq_switch(rtc->dev.parent, on);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_update_irq_switch(rtc_class_device *rtc, unsigned on) NO_THREAD_SAFETY_ANALYSIS
{
	TRY(mutex_lock_interruptible(&rtc->ops_lock));
	int err = 0;
	if (unsigned(rtc->update_timer.enabled) == (on ? 1u : 0u))
		goto out;
	if (!test_bit(RTC_FEATURE_UPDATE_INTERRUPT, &rtc->features) ||
	    !test_bit(RTC_FEATURE_ALARM, &rtc->features)) {
		err = -EINVAL;
		goto out;
	}
	if (on) {
		rtc_time tm;
		err = rtc_fetch_time_locked(rtc, &tm);
		if (err)
			goto out;
		// The first update comes one second from now, then the expiry work requeues it every
		// second.
		rtc->update_timer.node.expires = rtc_calendar_to_ktime(tm) + NSEC_PER_SEC;
		rtc->update_timer.period = NSEC_PER_SEC;
		err = timer_link(rtc, &rtc->update_timer);
		if (!err && rtc->ops && rtc->ops->alarm_irq_switch)
			err = rtc->ops->alarm_irq_switch(rtc->dev.parent, 1);
	} else
		timer_unlink(rtc, &rtc->update_timer);
out:
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_periodic_switch(rtc_class_device *rtc, int on)
{
	while (!periodic_rearm(rtc, on != 0))
		barrier();
	rtc->periodic_enabled = on;
	return 0;
}

int rtc_periodic_set_freq(rtc_class_device *rtc, int freq)
{
	// Zero must be refused because the period is a division by the frequency; 8192 gives about 122
	// microseconds.
	if (freq <= 0 || freq > 8192)
		return -EINVAL;
	rtc->irq_freq = freq;
	// A running timer is restarted at the new rate; a stopped one picks it up when switched on.
	while (rtc->periodic_enabled && !periodic_rearm(rtc, true))
		barrier();
	return 0;
}

int rtc_fetch_correction(rtc_class_device *rtc, long *offset)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->get_correction)
		return -EINVAL;
	mutex_lock(&rtc->ops_lock);
	int err = rtc->ops->get_correction(rtc->dev.parent, offset);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_store_correction(rtc_class_device *rtc, long offset)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->put_correction)
		return -EINVAL;
	// Held across the driver call so that it cannot interleave with an alarm being programmed.
	mutex_lock(&rtc->ops_lock);
	int err = rtc->ops->put_correction(rtc->dev.parent, offset);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

} // extern "C"
