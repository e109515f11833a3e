/*
 * Alarm timers on the fake clocks: the queue follows start, expiry and
 * cancel; an alarm in the past is refused and left out of the queue; the
 * callback gets the clock's time; forwarding counts whole intervals. Over
 * fake clock drivers under the real-time-clock class: which clock is adopted (with its device
 * "alarmtimer", a wakeup source), what suspend programs into it, and the
 * driver's sleep callbacks run by the device sleep phases.
 */
#include "../../lib/test_errno.h"

#include <gtest/gtest.h>

#include <asm/host_rtc.h>
#include <norva/alarmtimer.h>
#include <norva/cred.h>
#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/platform_device.h>
#include <norva/pm_runtime.h>
#include <norva/pm_sleep.h>
#include <norva/pm_wakeup.h>
#include <norva/rtc.h>
#include <norva/suspend.h>
#include <norva/workqueue.h>

#include "../../lib/pm_ready.h"

#include "hrtimer_fixture.h"

namespace
{

/* The driver model with the platform bus and the driver "alarmtimer" registered. */
struct Alarms : HrtimerFixture {
	static void SetUpTestSuite()
	{
		static bool done;
		if (done)
			return;
		done = true;
		boot_clocks();
		ASSERT_EQ(pm_ready(), 0);
		ASSERT_EQ(platform_bus_start(), 0);
		ASSERT_EQ(alarmtimer_start(), 0);
	}
};

/* Wakeup events the clock's device "alarmtimer" has reported. */
unsigned long wakeup_events()
{
	platform_device *pdev = alarmtimer_device();
	return pdev && pdev->dev.power.wakeup ? pdev->dev.power.wakeup->event_count : 0;
}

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

/* Runs first: nothing is adopted yet, and what is adopted stays. */
TEST_F(Alarms, OnlyTheFirstClockWhoseAlarmWakesIsAdopted)
{
	timespec64 ts;
	ASSERT_EQ(alarmtimer_rtc_device(), nullptr);
	EXPECT_EQ(alarmtimer_clock_get(CLOCK_REALTIME_ALARM, &ts), -EINVAL) << "no clock yet";
	EXPECT_EQ(alarmtimer_suspend(), 0) << "nothing to program";
	host_rtcs[0] = {};
	host_rtcs[1] = {};
	EXPECT_EQ(alarmtimer_rtc_add(host_rtc_device(0)), -1) << "its alarm cannot wake";
	EXPECT_EQ(alarmtimer_device(), nullptr);
	host_rtcs[0].alarm_wakes = host_rtcs[1].alarm_wakes = true;
	EXPECT_EQ(alarmtimer_rtc_add(host_rtc_device(0)), 0);
	EXPECT_EQ(alarmtimer_rtc_add(host_rtc_device(1)), -EBUSY) << "a second one";
	EXPECT_EQ(alarmtimer_rtc_device(), host_rtc_device(0));
	/* Its device: the clock's child, bound to the driver, allowed to wake. */
	platform_device *pdev = alarmtimer_device();
	ASSERT_NE(pdev, nullptr);
	EXPECT_STREQ(pdev->name, "alarmtimer");
	EXPECT_EQ(pdev->dev.parent, rtc_class_device_dev(host_rtc_device(0)));
	EXPECT_NE(pdev->dev.driver, nullptr);
	EXPECT_TRUE(device_may_wakeup(&pdev->dev));
	ASSERT_EQ(alarmtimer_clock_get(CLOCK_BOOTTIME_ALARM, &ts), 0);
	EXPECT_EQ(timespec64_to_ktime(ts), alarmtimer_clock_now(ALARM_BOOTTIME));
}

struct AlarmSuspend : Alarms {
	static constexpr ktime_t rtc_now = 1700000000LL * NSEC_PER_SEC;
	void SetUp() override
	{
		Alarms::SetUp();
		host_rtcs[0] = {.now = rtc_now, .alarm_wakes = true};
		(void)host_rtc_device(0);
		if (!alarmtimer_rtc_device())
			ASSERT_EQ(alarmtimer_rtc_add(host_rtc_device(0)), 0);
	}
};

TEST_F(AlarmSuspend, TheEarliestAlarmIsProgrammedUnlessItIsWithinTwoSeconds)
{
	alarmtimer_alarm soon, later;
	alarmtimer_alarm_init(&soon, ALARM_REALTIME, nullptr);
	alarmtimer_alarm_init(&later, ALARM_BOOTTIME, nullptr);
	ASSERT_TRUE(alarmtimer_alarm_start_checked(&later, 2500 * NSEC_PER_MSEC, true));
	ASSERT_TRUE(alarmtimer_alarm_start_checked(&soon, 1500 * NSEC_PER_MSEC, true));
	unsigned long events = wakeup_events();
	EXPECT_EQ(alarmtimer_suspend(), -EBUSY) << "an alarm 1.5 s ahead";
	EXPECT_EQ(wakeup_events(), events + 1) << "refused with a wakeup event";
	EXPECT_FALSE(host_rtcs[0].armed);
	EXPECT_EQ(alarmtimer_alarm_cancel(&soon), 1);
	EXPECT_EQ(alarmtimer_suspend(), 0);
	EXPECT_TRUE(host_rtcs[0].armed);
	EXPECT_EQ(host_rtcs[0].armed_at, rtc_now + 2500 * NSEC_PER_MSEC) << "2.5 s ahead";
	alarmtimer_resume();
	EXPECT_FALSE(host_rtcs[0].armed) << "resume cancels it";

	host_rtcs[0].offset_max = 2;
	EXPECT_EQ(alarmtimer_suspend(), 0);
	EXPECT_EQ(host_rtcs[0].armed_at, rtc_now + 2 * NSEC_PER_SEC) << "as far as the clock goes";
	host_rtcs[0].offset_max = 0;
	host_rtcs[0].start_result = -EIO;
	events = wakeup_events();
	EXPECT_EQ(alarmtimer_suspend(), -EIO) << "the clock's error";
	EXPECT_EQ(wakeup_events(), events + 1);
	host_rtcs[0].start_result = 0;
	host_rtcs[0].read_result = -EIO;
	EXPECT_EQ(alarmtimer_suspend(), -EIO) << "an unreadable clock is not programmed";
	EXPECT_FALSE(host_rtcs[0].armed);
	EXPECT_EQ(alarmtimer_alarm_cancel(&later), 1);
	alarmtimer_resume();
}

TEST_F(AlarmSuspend, ASleepAFreezeCutShortStillWakesTheSystemOnce)
{
	/* A 60 s sleep frozen after 10 s: its alarm has left the queue. */
	ktime_t expires = alarmtimer_clock_now(ALARM_REALTIME) + 60 * NSEC_PER_SEC;
	run_ms(10000);
	alarmtimer_freezer_note(ALARM_REALTIME, expires);
	EXPECT_EQ(alarmtimer_first(ALARM_REALTIME), nullptr);
	EXPECT_EQ(alarmtimer_suspend(), 0);
	EXPECT_NEAR(host_rtcs[0].armed_at, rtc_now + 50 * NSEC_PER_SEC, NSEC_PER_MSEC)
	    << "50 s ahead";
	alarmtimer_resume();
	host_rtcs[0].armed_at = 0;
	EXPECT_EQ(alarmtimer_suspend(), 0);
	EXPECT_FALSE(host_rtcs[0].armed) << "the next suspend starts from no delta";
	EXPECT_EQ(host_rtcs[0].armed_at, 0);

	alarmtimer_freezer_note(ALARM_BOOTTIME,
				alarmtimer_clock_now(ALARM_BOOTTIME) + 30 * NSEC_PER_SEC);
	alarmtimer_freezer_note(ALARM_REALTIME,
				alarmtimer_clock_now(ALARM_REALTIME) + 40 * NSEC_PER_SEC);
	EXPECT_EQ(alarmtimer_suspend(), 0);
	EXPECT_NEAR(host_rtcs[0].armed_at, rtc_now + 30 * NSEC_PER_SEC, NSEC_PER_MSEC)
	    << "the shortest";
	alarmtimer_resume();
}

/* The device sleep phases run the driver's callbacks on the clock's device. */
TEST_F(AlarmSuspend, TheSleepPhasesArmTheClockAndResumeDisarmsIt)
{
	struct {
		ktime_t ahead;
		int result;
		bool armed;
	} cases[] = {
	    {0, 0, false},                         /* no alarm: nothing programmed */
	    {5 * NSEC_PER_SEC, 0, true},           /* armed 5 s ahead */
	    {1500 * NSEC_PER_MSEC, -EBUSY, false}, /* too near: the suspend is refused */
	};
	for (auto &c : cases) {
		alarmtimer_alarm a;
		alarmtimer_alarm_init(&a, ALARM_BOOTTIME, nullptr);
		if (c.ahead)
			ASSERT_TRUE(alarmtimer_alarm_start_checked(&a, c.ahead, true));
		host_rtcs[0].armed = false;
		host_rtcs[0].armed_at = 0;
		unsigned saved = sleep_transition_enter();
		EXPECT_EQ(dpm_sleep_start(PM_EVENT_SUSPEND), c.result) << c.ahead;
		EXPECT_EQ(host_rtcs[0].armed, c.armed) << c.ahead;
		if (c.armed)
			EXPECT_EQ(host_rtcs[0].armed_at, rtc_now + c.ahead);
		dpm_sleep_end(PM_EVENT_RESUME);
		sleep_transition_exit(saved);
		EXPECT_FALSE(host_rtcs[0].armed) << "the resume cancels it";
		if (c.ahead)
			EXPECT_EQ(alarmtimer_alarm_cancel(&a), 1);
	}
}

/* A sleep on an alarm clock waits in the queue and ends at its alarm. */
TEST_F(AlarmSuspend, ASleepOnAnAlarmClockEndsAtItsAlarm)
{
	nanosleep_restart r = {
	    .clock_id = CLOCK_BOOTTIME_ALARM, .layout = 0, .rmtp = nullptr, .expires = 0};
	const timespec64 ts = {0, 5 * NSEC_PER_MSEC};
	EXPECT_EQ(alarmtimer_clock_nsleep(CLOCK_BOOTTIME_ALARM, 2, &ts, &r), -EINVAL);
	int result = 1;
	bool done = false;
	ktime_t start = alarmtimer_clock_now(ALARM_BOOTTIME), woke = 0;
	auto sleeper = [&] {
		get_current()->real_cred = get_current()->cred = &init_cred;
		result = alarmtimer_clock_nsleep(CLOCK_BOOTTIME_ALARM, 0, &ts, &r);
		woke = alarmtimer_clock_now(ALARM_BOOTTIME);
		done = true;
	};
	spawn(0, &sleeper);
	run_idle();
	EXPECT_FALSE(done);
	EXPECT_NE(alarmtimer_first(ALARM_BOOTTIME), nullptr) << "its alarm is queued";
	for (int i = 0; i < 20 && !done; i++) {
		run_ms(1);
		run_idle();
	}
	ASSERT_TRUE(done);
	EXPECT_EQ(result, 0);
	EXPECT_GE(woke - start, 5 * NSEC_PER_MSEC);
	EXPECT_EQ(alarmtimer_first(ALARM_BOOTTIME), nullptr);
}

} // namespace
