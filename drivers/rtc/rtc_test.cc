/*
 * The real-time-clock class over a test clock driver: calendar conversions
 * and checks, the range widened by a start year, time writes refused out of
 * range, reads after unregistration, the hardware alarm completed from now,
 * the timer queue (a timer in the past, four failed programmings, the user
 * alarm replaced or only stored), the emulated interrupts' switches, and
 * the 32-bit limit of setting the system time.
 */
#include "../../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/bitmap.h>
#include <norva/device.h>
#include <norva/pm_wakeup.h>
#include <norva/proc_fs.h>
#include <norva/err.h>
#include <norva/rtc.h>
#include <norva/timekeeping.h>

#include "../../kernel/time/hrtimer_fixture.h"
#include "../../lib/pm_ready.h"
#include "../../fs/proc/internal.h"
#include "../../lib/printk_capture.h"
#include "../of/fdt_blob_test.h"
#include "../of/of_test_tree.h"
#include "rtc_internal.h"

namespace
{

/* A clock driver whose hardware is a few fields the test sets. */
struct test_clock {
	device parent = {};
	rtc_class_device *rtc = nullptr;
	s64 seconds = 0;              /* what the hardware counter holds */
	rtc_wake_alarm hw_alarm = {}; /* what get_alarm reports */
	bool has_hw_alarm = false;
	int put_alarm_result = 0;
	int put_alarm_calls = 0;
	int put_time_calls = 0;
	rtc_time last_put = {};
};

test_clock *clock_of(device *parent)
{
	return record_of(parent, test_clock, parent);
}

int t_get_time(device *parent, rtc_time *tm)
{
	rtc_seconds_to_calendar(clock_of(parent)->seconds, tm);
	return 0;
}
int t_put_time(device *parent, rtc_time *tm)
{
	test_clock *c = clock_of(parent);
	c->put_time_calls++;
	c->last_put = *tm;
	c->seconds = rtc_calendar_to_seconds(tm);
	return 0;
}
int t_get_alarm(device *parent, rtc_wake_alarm *alarm)
{
	test_clock *c = clock_of(parent);
	if (!c->has_hw_alarm)
		return -EINVAL;
	*alarm = c->hw_alarm;
	return 0;
}
int t_put_alarm(device *parent, rtc_wake_alarm *)
{
	test_clock *c = clock_of(parent);
	c->put_alarm_calls++;
	return c->put_alarm_result;
}
int t_alarm_irq(device *, unsigned)
{
	return 0;
}

const rtc_device_callbacks test_ops = {
    .get_time = t_get_time,
    .put_time = t_put_time,
    .get_alarm = t_get_alarm,
    .put_alarm = t_put_alarm,
    .alarm_irq_switch = t_alarm_irq,
};

struct RtcClass : HrtimerFixture {
	static void SetUpTestSuite()
	{
		static bool done;
		if (done)
			return;
		done = true;
		boot_clocks();
		ASSERT_EQ(pm_ready(), 0);
		ASSERT_EQ(class_register(&rtc_class), 0);
		proc_entry_caches_init();
		(void)proc_mkdir("driver", nullptr);
	}

	/* Registers a clock; set_up runs between allocation and registration. */
	template <typename F>
	rtc_class_device *add(test_clock *c, const char *name, F set_up)
	{
		device_initialize(&c->parent);
		EXPECT_EQ(dev_set_name(&c->parent, "%s", name), 0);
		EXPECT_EQ(device_add(&c->parent), 0);
		c->rtc = devm_rtc_new_device(&c->parent);
		EXPECT_FALSE(is_error_ptr(c->rtc));
		c->rtc->ops = &test_ops;
		set_up(c->rtc);
		EXPECT_EQ(devm_rtc_add_device(nullptr, c->rtc), 0);
		return c->rtc;
	}
	rtc_class_device *add(test_clock *c, const char *name)
	{
		return add(c, name, [](rtc_class_device *) {});
	}
	static void remove(test_clock *c) { device_unregister(&c->parent); }
};

rtc_time calendar(int y, int mon, int d, int h = 0, int mi = 0, int s = 0)
{
	rtc_time tm = {};
	tm.tm_year = y - 1900;
	tm.tm_mon = mon - 1;
	tm.tm_mday = d;
	tm.tm_hour = h;
	tm.tm_min = mi;
	tm.tm_sec = s;
	return tm;
}

TEST_F(RtcClass, TheSystemTimeIsNotSetPast2038)
{
	/* The first clock registered here is rtc0. */
	static test_clock c;
	c.seconds = 2147483648LL; /* 2038-01-19 03:14:08 */
	printk_capture cap;
	timespec64 before;
	ktime_get_real_ts64(&before);
	rtc_class_device *rtc = add(&c, "clock-zero");
	if (strcmp(dev_name(&rtc->dev), "rtc0"))
		GTEST_SKIP() << "another clock took rtc0";
	EXPECT_EQ(rtc_hctosys_result, -ERANGE);
	EXPECT_NE(cap.text().find("due to CONFIG_RTC_HCTOSYS_TIME32_LIMIT=y"), std::string::npos)
	    << cap.text();
	timespec64 after;
	ktime_get_real_ts64(&after);
	EXPECT_LT(after.tv_sec, 2147483648LL);
	remove(&c);
}

/* The clock that /proc/driver/rtc shows, or null without the file. */
rtc_class_device *proc_clock()
{
	proc_dir_entry *dir = proc_entry_find(nullptr, "driver", 6);
	if (!dir)
		return nullptr;
	proc_dir_entry *e = proc_entry_find(dir, "rtc", 3);
	proc_entry_put(dir);
	if (!e)
		return nullptr;
	auto *rtc = static_cast<rtc_class_device *>(e->data);
	proc_entry_put(e);
	return rtc;
}

/*
 * A second clock whose device-tree alias names a number in use gets the
 * lowest free number and a warning; only rtc0 has /proc/driver/rtc, and
 * the second clock's removal leaves that file alone.
 */
TEST_F(RtcClass, ASecondClockWithATakenAliasGetsAFreeNumberAndNoProcFile)
{
	static test_clock first, second;
	rtc_class_device *a = add(&first, "clock-first");
	int taken = a->id;
	ASSERT_EQ(taken, 0) << "no other clock is registered between tests";
	EXPECT_EQ(proc_clock(), a);

	char alias[8];
	snprintf(alias, sizeof(alias), "rtc%d", taken);
	blob b;
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("aliases").str(alias, "/clock").end();
	b.begin("clock").end();
	b.end();
	test_tree t(b.finish());
	printk_capture cap;
	device_initialize(&second.parent);
	second.parent.of_node = t.path("/clock");
	ASSERT_EQ(dev_set_name(&second.parent, "clock-second"), 0);
	ASSERT_EQ(device_add(&second.parent), 0);
	rtc_class_device *b2 = devm_rtc_new_device(&second.parent);
	ASSERT_FALSE(is_error_ptr(b2));
	b2->ops = &test_ops;
	ASSERT_EQ(devm_rtc_add_device(nullptr, b2), 0);
	EXPECT_EQ(b2->id, 1) << "the lowest free number";
	EXPECT_NE(cap.text().find("/aliases ID 0 not available"), std::string::npos) << cap.text();
	EXPECT_EQ(proc_clock(), a) << "the file stays rtc0's";
	second.parent.of_node = nullptr;
	remove(&second);
	EXPECT_EQ(proc_clock(), a) << "the second clock's removal keeps rtc0's file";
	remove(&first);
	EXPECT_EQ(proc_clock(), nullptr);
}

TEST_F(RtcClass, CalendarConversionsAndChecks)
{
	rtc_time tm;
	rtc_seconds_to_calendar(0, &tm);
	EXPECT_EQ(tm.tm_year, 70);
	EXPECT_EQ(tm.tm_mon, 0);
	EXPECT_EQ(tm.tm_mday, 1);
	EXPECT_EQ(tm.tm_wday, 4);
	EXPECT_EQ(tm.tm_yday, 1);
	struct {
		int y, m, d;
		s64 seconds;
		int wday, yday;
	} days[] = {
	    {2000, 2, 29, 951782400, 2, 60},
	    {2100, 3, 1, 4107542400, 1, 60},
	    {2024, 12, 31, 1735603200, 2, 366},
	    {1969 + 1, 12, 31, 31449600, 4, 365},
	};
	for (const auto &d : days) {
		SCOPED_TRACE(d.y);
		rtc_time want = calendar(d.y, d.m, d.d);
		EXPECT_EQ(rtc_calendar_to_seconds(&want), d.seconds);
		rtc_seconds_to_calendar(d.seconds + 3723, &tm);
		EXPECT_EQ(tm.tm_year, d.y - 1900);
		EXPECT_EQ(tm.tm_mon, d.m - 1);
		EXPECT_EQ(tm.tm_mday, d.d);
		EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 3723);
		EXPECT_EQ(tm.tm_wday, d.wday);
		EXPECT_EQ(tm.tm_yday, d.yday);
		EXPECT_EQ(rtc_calendar_check(&tm), 0);
	}
	rtc_time bad[] = {calendar(2100, 2, 29), calendar(1969, 12, 31), calendar(2023, 13, 1),
			  calendar(2023, 4, 31), calendar(2023, 1, 0)};
	bad[1].tm_year = 69;
	for (const auto &b : bad)
		EXPECT_EQ(rtc_calendar_check(&b), -EINVAL) << b.tm_year << " " << b.tm_mon;
	rtc_time neg = calendar(2023, 1, 1);
	neg.tm_hour = -1;
	EXPECT_EQ(rtc_calendar_check(&neg), -EINVAL);
	/* A part-second rounds up to the next second. */
	rtc_time up = rtc_ktime_to_calendar(1 * NSEC_PER_SEC + 1);
	EXPECT_EQ(up.tm_sec, 2);
	EXPECT_EQ(rtc_calendar_to_ktime(calendar(2300, 1, 1)), 0x7fffffffffffffffLL);
}

TEST_F(RtcClass, AStartYearWidensTheRangeAndWritesOutsideItAreRefused)
{
	static test_clock c;
	rtc_class_device *rtc = add(&c, "clock-wide", [](rtc_class_device *r) {
		r->range_min = 0;
		r->range_max = 4294967295u;
		r->start_secs = 946684800; /* 2000-01-01 */
		r->set_start_time = true;
	});
	EXPECT_EQ(rtc->offset_secs, 4294967296LL);
	rtc_time tm;
	c.seconds = 946684800 + 10;
	ASSERT_EQ(rtc_fetch_time(rtc, &tm), 0);
	EXPECT_EQ(rtc_calendar_to_seconds(&tm), 946684810)
	    << "readings from the start year are kept";
	c.seconds = 100;
	ASSERT_EQ(rtc_fetch_time(rtc, &tm), 0);
	EXPECT_EQ(rtc_calendar_to_seconds(&tm), 100 + 4294967296LL) << "lower ones move up";
	/* A time past the counter is stored less the offset. */
	rtc_time later;
	rtc_seconds_to_calendar(4294967296LL + 5000, &later);
	ASSERT_EQ(rtc_store_time(rtc, &later), 0);
	EXPECT_EQ(rtc_calendar_to_seconds(&c.last_put), 5000);
	/* Outside the widened window: refused before the driver sees it. */
	int calls = c.put_time_calls;
	rtc_time early = calendar(1999, 12, 31);
	EXPECT_EQ(rtc_store_time(rtc, &early), -ERANGE);
	rtc_time beyond;
	rtc_seconds_to_calendar(946684800LL + 4294967296LL, &beyond);
	EXPECT_EQ(rtc_store_time(rtc, &beyond), -ERANGE);
	EXPECT_EQ(c.put_time_calls, calls);
	/* Gone with its driver's device: every call fails. */
	rtc_class_device *held = rtc_device_open(dev_name(&rtc->dev));
	ASSERT_EQ(held, rtc);
	remove(&c);
	EXPECT_EQ(rtc_fetch_time(rtc, &tm), -ENODEV);
	rtc_device_close(held);
}

TEST_F(RtcClass, AnAlarmWithoutItsDateIsCompletedFromNow)
{
	static test_clock c;
	c.seconds = 1710064800; /* 2024-03-10 10:00:00 */
	c.has_hw_alarm = true;
	c.hw_alarm.enabled = 1;
	c.hw_alarm.time = {0, 0, 5, -1, -1, -1, -1, -1, -1};
	rtc_class_device *rtc = add(&c, "clock-alarm");
	rtc_wake_alarm got;
	ASSERT_EQ(rtc_fetch_hw_alarm(rtc, &got), 0);
	EXPECT_EQ(got.time.tm_mday, 11);
	EXPECT_EQ(got.time.tm_mon, 2);
	EXPECT_EQ(got.time.tm_hour, 5);
	/* Registration adopted it into the queue, enabled, without programming it. */
	EXPECT_EQ(rtc->alarm_timer.enabled, 1);
	EXPECT_EQ(c.put_alarm_calls, 0);
	remove(&c);
}

TEST_F(RtcClass, TheTimerQueue)
{
	static test_clock c;
	c.seconds = 1700000000;
	rtc_class_device *rtc = add(&c, "clock-queue");
	static int fired;
	fired = 0;
	rtc_alarm_timer t;
	rtc_timer_prepare(
	    &t, [](rtc_class_device *) { fired++; }, rtc);
	/* In the past: armed all the same, and run by the expiry work. */
	EXPECT_EQ(rtc_timer_arm(rtc, &t, (c.seconds - 5) * NSEC_PER_SEC, 0), 0);
	EXPECT_EQ(c.put_alarm_calls, 0);
	rtc_expiry_work(&rtc->expiry_work);
	EXPECT_EQ(fired, 1);
	EXPECT_EQ(t.enabled, 0);

	/* A driver that fails four programmings in a row loses that timer. */
	{
		printk_capture cap;
		c.put_alarm_result = -EIO;
		EXPECT_EQ(rtc_timer_arm(rtc, &t, (c.seconds + 60) * NSEC_PER_SEC, 0), -EIO);
		EXPECT_EQ(t.enabled, 0) << "taken out again";
		c.put_alarm_result = 0;
		ASSERT_EQ(rtc_timer_arm(rtc, &t, (c.seconds + 60) * NSEC_PER_SEC, 0), 0);
		c.put_alarm_result = -EIO;
		int calls = c.put_alarm_calls;
		rtc_expiry_work(&rtc->expiry_work);
		EXPECT_EQ(c.put_alarm_calls - calls, 4);
		EXPECT_EQ(t.enabled, 0);
		EXPECT_NE(cap.text().find("__rtc_set_alarm: err=-5"), std::string::npos)
		    << cap.text();
		c.put_alarm_result = 0;
	}

	/* The user alarm: enabled 0 only stores it; a new one replaces a queued one. */
	rtc_wake_alarm a = {};
	rtc_seconds_to_calendar(c.seconds + 100, &a.time);
	ASSERT_EQ(rtc_set_alarm(rtc, &a), 0);
	EXPECT_EQ(rtc->alarm_timer.enabled, 0);
	a.enabled = 1;
	ASSERT_EQ(rtc_set_alarm(rtc, &a), 0);
	rtc_seconds_to_calendar(c.seconds + 200, &a.time);
	ASSERT_EQ(rtc_set_alarm(rtc, &a), 0);
	rtc_wake_alarm back;
	ASSERT_EQ(rtc_fetch_alarm(rtc, &back), 0);
	EXPECT_EQ(back.enabled, 1);
	EXPECT_EQ(rtc_calendar_to_seconds(&back.time), c.seconds + 200);
	int queued = 0;
	for (timerqueue_node *n = timerqueue_getnext(&rtc->timerqueue); n; n = timerqueue_next(n))
		queued++;
	EXPECT_EQ(queued, 1);

	/* The update interrupt: twice on is one timer; without its feature bit, refused. */
	ASSERT_EQ(rtc_update_irq_switch(rtc, 1), 0);
	ASSERT_EQ(rtc_update_irq_switch(rtc, 1), 0);
	queued = 0;
	for (timerqueue_node *n = timerqueue_getnext(&rtc->timerqueue); n; n = timerqueue_next(n))
		queued++;
	EXPECT_EQ(queued, 2);
	ASSERT_EQ(rtc_update_irq_switch(rtc, 0), 0);
	clear_bit(RTC_FEATURE_UPDATE_INTERRUPT, &rtc->features);
	EXPECT_EQ(rtc_update_irq_switch(rtc, 1), -EINVAL);

	/* Periodic rates. */
	EXPECT_EQ(rtc_periodic_set_freq(rtc, 8193), -EINVAL);
	EXPECT_EQ(rtc_periodic_set_freq(rtc, 0), -EINVAL);
	EXPECT_EQ(rtc_periodic_set_freq(rtc, 8192), 0);

	/* Reports: two alarms and an update make count 3 and flags 0xb0. */
	rtc->irq_data = 0;
	rtc_report_irq(rtc, 1, RTC_AF);
	rtc_report_irq(rtc, 1, RTC_AF);
	rtc_report_irq(rtc, 1, RTC_UF);
	EXPECT_EQ(rtc->irq_data, (3u << 8) | 0xb0);
	remove(&c);
}

/* The alarm time of day: today while it is ahead, else tomorrow; stored disabled. */
TEST_F(RtcClass, AlarmTimeOfDay)
{
	static test_clock c;
	rtc_time late = calendar(2024, 12, 31, 23, 59, 58);
	c.seconds = rtc_calendar_to_seconds(&late);
	rtc_class_device *rtc = add(&c, "clock-tod");
	struct {
		int h, m, s;
		int day, mon, year;
	} rows[] = {
	    {23, 59, 59, 31, 11, 124}, /* one second ahead: today */
	    {0, 0, 0, 1, 0, 125},      /* passed: tomorrow, in the next year */
	};
	for (const auto &r : rows) {
		rtc_time t = {};
		t.tm_hour = r.h;
		t.tm_min = r.m;
		t.tm_sec = r.s;
		ASSERT_EQ(rtc_alarm_time_of_day(rtc, &t), 0);
		rtc_wake_alarm a;
		ASSERT_EQ(rtc_fetch_alarm(rtc, &a), 0);
		EXPECT_EQ(a.enabled, 0);
		EXPECT_EQ(a.time.tm_mday, r.day) << r.h;
		EXPECT_EQ(a.time.tm_mon, r.mon) << r.h;
		EXPECT_EQ(a.time.tm_year, r.year) << r.h;
		EXPECT_EQ(a.time.tm_hour, r.h);
	}
	rtc_time bad = {};
	bad.tm_hour = 24;
	EXPECT_EQ(rtc_alarm_time_of_day(rtc, &bad), -EINVAL);
	remove(&c);
}

/* The "wakealarm" file of a clock whose parent may wake the system. */
TEST_F(RtcClass, WakealarmWrites)
{
	static test_clock c;
	c.seconds = 1800000000;
	rtc_class_device *rtc = add(&c, "clock-wake");
	device_set_wakeup_capable(&c.parent, true);
	const sysfs_attribute_group *g = rtc_attribute_groups[0];
	device_attr_file *wake = nullptr;
	for (int i = 0; g->attrs[i]; i++)
		if (!strcmp(g->attrs[i]->name, "wakealarm")) {
			wake = record_of(g->attrs[i], device_attr_file, attr);
			EXPECT_EQ(g->visible_mode(&rtc->dev.object, g->attrs[i], i), 0644);
		}
	ASSERT_NE(wake, nullptr);
	auto write = [&](const char *text) {
		return wake->store(&rtc->dev, wake, text, strlen(text));
	};
	rtc_wake_alarm a;
	EXPECT_EQ(write("0"), 1);
	ASSERT_EQ(rtc_fetch_alarm(rtc, &a), 0);
	EXPECT_EQ(a.enabled, 0);
	EXPECT_EQ(rtc_calendar_to_seconds(&a.time), c.seconds + 300) << "disabled, 300 s on";
	EXPECT_EQ(write("+=60"), -EINVAL) << "nothing to extend";
	EXPECT_EQ(write("+60"), 3);
	ASSERT_EQ(rtc_fetch_alarm(rtc, &a), 0);
	EXPECT_EQ(a.enabled, 1);
	EXPECT_EQ(rtc_calendar_to_seconds(&a.time), c.seconds + 60);
	EXPECT_EQ(write("1800000500"), -EBUSY) << "an active alarm is not replaced";
	EXPECT_EQ(write("+=60"), 4);
	ASSERT_EQ(rtc_fetch_alarm(rtc, &a), 0);
	EXPECT_EQ(rtc_calendar_to_seconds(&a.time), c.seconds + 120);
	EXPECT_EQ(write("0"), 1);
	remove(&c);
}

} // namespace
