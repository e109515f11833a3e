/*
 * Alarm timers on the fake clocks: the queue follows start, expiry and
 * cancel; an alarm in the past is refused and left out of the queue; the
 * callback gets the clock's time; forwarding counts whole intervals.
 */
#include <gtest/gtest.h>

#include <norva/alarmtimer.h>

#include "hrtimer_fixture.h"

namespace
{

using Alarms = HrtimerFixture;

unsigned fired;
ktime_t fired_at;

void count_alarm(alarmtimer_alarm *alarm, ktime_t now)
{
	(void)alarm;
	++fired;
	fired_at = now;
}

TEST_F(Alarms, TheQueueFollowsStartExpiryAndCancel)
{
	alarmtimer_alarm a, b;
	alarmtimer_alarm_init(&a, ALARM_BOOTTIME, count_alarm);
	alarmtimer_alarm_init(&b, ALARM_BOOTTIME, count_alarm);
	fired = 0;
	EXPECT_TRUE(alarmtimer_alarm_start_checked(&a, 3 * NSEC_PER_MSEC, true));
	EXPECT_TRUE(alarmtimer_alarm_start_checked(&b, 1 * NSEC_PER_MSEC, true));
	EXPECT_EQ(alarmtimer_first(ALARM_BOOTTIME), &b) << "earliest first";
	ktime_t due = b.node.expires;
	run_ms(2);
	EXPECT_EQ(fired, 1u);
	EXPECT_GE(fired_at, due) << "never early, with the clock's time";
	EXPECT_FALSE(b.state & ALARM_STATE_QUEUED);
	EXPECT_EQ(alarmtimer_first(ALARM_BOOTTIME), &a);
	EXPECT_EQ(alarmtimer_alarm_cancel(&a), 1);
	EXPECT_EQ(alarmtimer_first(ALARM_BOOTTIME), nullptr);
	run_ms(3);
	EXPECT_EQ(fired, 1u) << "cancelled";
}

TEST_F(Alarms, AnAlarmInThePastIsRefusedAndNotQueued)
{
	alarmtimer_alarm a;
	alarmtimer_alarm_init(&a, ALARM_REALTIME, count_alarm);
	fired = 0;
	ktime_t past = alarmtimer_clock_now(ALARM_REALTIME) - NSEC_PER_MSEC;
	EXPECT_FALSE(alarmtimer_alarm_start_checked(&a, past, false));
	EXPECT_FALSE(a.state & ALARM_STATE_QUEUED);
	EXPECT_EQ(alarmtimer_first(ALARM_REALTIME), nullptr);
	EXPECT_EQ(fired, 0u) << "the callback is not called";
}

TEST_F(Alarms, ForwardingCountsWholeIntervals)
{
	alarmtimer_alarm a;
	alarmtimer_alarm_init(&a, ALARM_BOOTTIME, nullptr);
	struct {
		ktime_t expires, now, interval;
		u64 count;
		ktime_t after;
	} cases[] = {
	    {100, 99, 10, 0, 100},  /* not yet due: unchanged */
	    {100, 100, 10, 1, 110}, /* due now: one */
	    {100, 135, 10, 4, 140},
	    {100, 140, 10, 5, 150}, /* a multiple lands on now: one more */
	    {KTIME_MAX - 5, KTIME_MAX - 1, 10, 1, KTIME_MAX}, /* the last addition saturates */
	};
	for (auto &c : cases) {
		a.node.expires = c.expires;
		EXPECT_EQ(alarmtimer_alarm_forward(&a, c.now, c.interval), c.count) << c.now;
		EXPECT_EQ(a.node.expires, c.after) << c.now;
	}
}

} // namespace
