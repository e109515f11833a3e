/*
 * The class "rtc": clocks allocated, numbered (device-tree aliases first),
 * registered with their device files and released; the calendar
 * conversions; reading and setting the time with the range widened by a
 * start year; setting the system time from rtc0 at registration and
 * measuring sleep across suspend with it.
 */
#include <norva/alarmtimer.h>
#include <norva/devres.h>
#include <norva/bitmap.h>
#include <norva/err.h>
#include <norva/idr.h>
#include <norva/init.h>
#include <norva/module.h>
#include <norva/of.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/property.h>
#include <norva/rtc.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timekeeping.h>

#include "rtc_internal.h"

extern "C" {
// Holds -ENODEV until rtc0 has been tried, then the result of rtc_hctosys; rtc_resume rewrites it
// too, and hctosys_show reports 1 only while it is 0.
int rtc_hctosys_result = -ENODEV;
// First number of the reserved device-file region; 0 means the reservation failed, and
// rtc_dev_prepare then gives clocks no file.
dev_number rtc_devt;
}

namespace
{

// A number is taken in devm_rtc_new_device and given back in rtc_device_free, so it is not reused
// while a reference still keeps the old clock alive.
DEFINE_IDA(rtc_ida);

/* The suspend snapshot of rtc0: its time and the system's, and their last difference. */
timespec64 old_rtc, old_system, old_delta;

bool is_rtc0(const rtc_class_device *rtc)
{
	return !strcmp(dev_name(&rtc->dev), "rtc0");
}

// Runs when the last reference is dropped. Timers still queued are taken off and marked disabled,
// then the expiry work is cancelled, because both live inside the structure freed at the end.
void rtc_device_free(device *dev)
{
	rtc_class_device *rtc = rtc_device_of(dev);
	mutex_lock(&rtc->ops_lock);
	while (timerqueue_node *n = timerqueue_getnext(&rtc->timerqueue)) {
		(void)timerqueue_remove(&rtc->timerqueue, n);
		record_of(n, rtc_alarm_timer, node)->enabled = 0;
	}
	mutex_unlock(&rtc->ops_lock);
	(void)cancel_work_sync(&rtc->expiry_work);
	ida_free(&rtc_ida, unsigned(rtc->id));
	kfree(rtc);
}

// Drops the reference that device_initialize created; the memory goes only when other holders have
// dropped theirs.
void devm_rtc_release_device(void *data)
{
	put_device(&static_cast<rtc_class_device *>(data)->dev);
}

// Undoes devm_rtc_add_device. Managed actions run in reverse order, so this comes before
// devm_rtc_release_device and the structure is still valid here.
void devm_rtc_unregister_device(void *data)
{
	rtc_class_device *rtc = static_cast<rtc_class_device *>(data);
	mutex_lock(&rtc->ops_lock);
	if (is_rtc0(rtc))
		rtc_proc_del_device(rtc);
	// The flag records which way the device was added, and the removal has to match it.
	if (!test_bit(RTC_NO_CDEV, &rtc->flags))
		cdev_device_del(&rtc->char_dev, &rtc->dev);
	else
		device_del(&rtc->dev);
	// Holders of a reference can still call in after this; the null ops, written under ops_lock,
	// makes rtc_fetch_time_locked and rtc_store_time answer -ENODEV.
	rtc->ops = nullptr;
	mutex_unlock(&rtc->ops_lock);
}

/* The clock's number: its device-tree alias when free, else the lowest free one. */
int rtc_device_get_id(device *parent)
{
	const of_node *np = parent->of_node;
	// A parent without a device-tree node borrows the node of its own parent for the alias lookup.
	if (!np && parent->parent)
		np = parent->parent->of_node;
	int id = np ? of_alias_find_id(np, "rtc") : -ENODEV;
	if (id >= 0) {
		// With both limits equal to id, the call succeeds only if exactly that number is free.
		int got = ida_alloc_range(&rtc_ida, unsigned(id), unsigned(id), GFP_KERNEL);
		if (got >= 0)
			return got;
		dev_warn(parent, "/aliases ID %d not available\n", id);
	}
	// The upper limit is 2147483647, so a number fits a non-negative int and negative values stay
	// free for errors.
	return ida_alloc_range(&rtc_ida, 0, ~0u >> 1, GFP_KERNEL);
}

/* Range widening at registration by the parent's "start-year". */
void rtc_device_get_offset(rtc_class_device *rtc)
{
	// Equal limits, such as the two zeros left by kzalloc, mean that no range was declared.
	if (rtc->range_min == s64(rtc->range_max))
		return;
	u32 start_year;
	if (!device_property_read_u32_array(rtc->dev.parent, "start-year", &start_year, 1)) {
		rtc->start_secs = mktime64(start_year, 1, 1, 0, 0, 0);
		rtc->set_start_time = true;
	}
	// Without the property, a driver may still have filled start_secs and set_start_time itself
	// before registration.
	if (!rtc->set_start_time)
		return;
	s64 range_secs = s64(rtc->range_max - u64(rtc->range_min)) + 1;
	// If the wanted window misses the hardware range entirely, all times shift by the distance
	// between their starts. If they overlap, only the part outside shifts, by one full range
	// length. With a range of 0 to 4294967295 and start year 2000, start_secs is 946684800, so
	// offset_secs becomes 4294967296.
	if ((rtc->start_secs >= 0 && u64(rtc->start_secs) > rtc->range_max) ||
	    rtc->start_secs + range_secs - 1 < rtc->range_min)
		rtc->offset_secs = rtc->start_secs - rtc->range_min;
	else if (rtc->start_secs > rtc->range_min)
		rtc->offset_secs = range_secs;
	else if (rtc->start_secs < rtc->range_min)
		rtc->offset_secs = -range_secs;
	else
		rtc->offset_secs = 0;
}

/* hctosys: the system time from rtc0, half a second into its second. */
void rtc_hctosys(rtc_class_device *rtc)
{
	rtc_time tm;
	timespec64 tv = {0, 500000000};
	int err = rtc_fetch_time(rtc, &tm);
	if (err) {
		dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
		rtc_hctosys_result = err;
		return;
	}
	tv.tv_sec = rtc_calendar_to_seconds(&tm);
	// 2147483648 is the first second that a signed 32-bit count cannot hold, 03:14:08 UTC on 19
	// January 2038.
	if (tv.tv_sec >= 2147483648LL) {
		dev_warn(rtc->dev.parent,
			 "hctosys: rejecting %ptR UTC due to CONFIG_RTC_HCTOSYS_TIME32_LIMIT=y\n",
			 &tm);
		rtc_hctosys_result = -ERANGE;
		return;
	}
	err = timekeeping_set_wall_time(&tv);
	dev_info(rtc->dev.parent, "setting system clock to %ptR UTC (%lld)\n", &tm,
		 (long long)tv.tv_sec);
	rtc_hctosys_result = err;
}

/* Sleep measured with rtc0 across suspend and resume. */
int rtc_suspend(device *dev)
{
	rtc_class_device *rtc = rtc_device_of(dev);
	// Failures here return 0 as well: a clock that cannot be read must not stop the suspend.
	if (timekeeping_rtc_skip_suspend() || !is_rtc0(rtc))
		return 0;
	rtc_time tm;
	if (rtc_fetch_time(rtc, &tm))
		return 0;
	ktime_get_real_ts64(&old_system);
	old_rtc.tv_sec = rtc_calendar_to_seconds(&tm);
	old_rtc.tv_nsec = 0;
	timespec64 delta = timespec64_sub(old_system, old_rtc);
	timespec64 delta_delta = timespec64_sub(delta, old_delta);
	// System time minus clock time should stay constant. A change from -2 up to but not including
	// 2 seconds is put down to whole-second reads and taken out of old_system, so rounding does
	// not pile up over many suspends: with old_delta 0.3 s and delta 0.8 s, old_system moves back
	// 0.5 s. A larger change means a time was set, or no earlier difference exists, and becomes
	// the new base.
	if (delta_delta.tv_sec < -2 || delta_delta.tv_sec >= 2)
		old_delta = delta;
	else
		old_system = timespec64_sub(old_system, delta_delta);
	return 0;
}

int rtc_resume(device *dev)
{
	rtc_class_device *rtc = rtc_device_of(dev);
	if (timekeeping_rtc_skip_resume())
		return 0;
	rtc_hctosys_result = -ENODEV;
	if (!is_rtc0(rtc))
		return 0;
	timespec64 new_system;
	ktime_get_real_ts64(&new_system);
	rtc_time tm;
	if (rtc_fetch_time(rtc, &tm))
		return 0;
	timespec64 new_rtc = {rtc_calendar_to_seconds(&tm), 0};
	// A clock that went backwards gives no usable sleep length, so nothing is injected.
	if (new_rtc.tv_sec < old_rtc.tv_sec)
		return 0;
	// Clock time elapsed minus system time elapsed: if rtc0 advanced 100 s and the system time 1
	// s, 99 s were slept.
	timespec64 sleep = timespec64_sub(timespec64_sub(new_rtc, old_rtc),
					  timespec64_sub(new_system, old_system));
	if (sleep.tv_sec >= 0)
		timekeeping_inject_sleep_time(&sleep);
	rtc_hctosys_result = 0;
	return 0;
}

const dev_pm_operations rtc_class_pm = {
    .suspend = rtc_suspend,
    .resume = rtc_resume,
    .freeze = rtc_suspend,
    .thaw = rtc_resume,
    .poweroff = rtc_suspend,
    .restore = rtc_resume,
};

} // namespace

extern "C" {

const device_class rtc_class = {
    .name = "rtc", .dev_groups = rtc_attribute_groups, .pm = &rtc_class_pm};

// Takes a month from 0 to 11 and the full year, not tm_year: (1, 2000) gives 29 and (1, 1900)
// gives 28. The month indexes the table unchecked, so callers must check it first.
int rtc_days_in_month(unsigned month, unsigned year)
{
	static const u8 days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
	return days[month] + (month == 1 && leap ? 1 : 0);
}

int rtc_calendar_check(const rtc_time *tm)
{
	// The unsigned casts turn negative fields into huge values that fail the upper limits. Year 70
	// is 1970, and 2147481747 is the largest value to which 1900 can be added within an int. The
	// month test must precede rtc_days_in_month. tm_wday and tm_yday are not looked at.
	if (unsigned(tm->tm_year) < 70 || unsigned(tm->tm_year) > 2147481747u ||
	    unsigned(tm->tm_mon) >= 12 || tm->tm_mday < 1 ||
	    unsigned(tm->tm_mday) >
		unsigned(rtc_days_in_month(unsigned(tm->tm_mon), unsigned(tm->tm_year) + 1900)) ||
	    unsigned(tm->tm_hour) >= 24 || unsigned(tm->tm_min) >= 60 || unsigned(tm->tm_sec) >= 60)
		return -EINVAL;
	return 0;
}

void rtc_seconds_to_calendar(s64 seconds, rtc_time *tm)
{
	// Days are counted from 1 March of year 0, which puts the leap day at the end of each counted
	// year. Second 0 gives day 719468.
	s64 t = seconds + 719468LL * 86400;
	s64 d = t / 86400, s = t % 86400;
	// Division truncates toward zero, so a negative remainder borrows one day.
	if (s < 0) {
		s += 86400;
		d--;
	}
	u32 days = u32(d), secs = u32(s);
	tm->tm_wday = int((days + 3) % 7);
	// 400 years have 146097 days. Day 719468 gives n = 2877875, century 19 and day_of_century
	// 25508.
	u32 n = 4 * days + 3;
	u32 century = n / 146097;
	u32 day_of_century = (n % 146097) / 4;
	u32 m = 4 * day_of_century + 3;
	// Multiplying by 2939745, which is 2^32 / 1461 rounded up, replaces a division by the days of
	// four years: the high half is the quotient, the low half yields the remainder. Day 25508
	// gives year 69 and day_of_year 306.
	u64 p = 2939745ull * m;
	u32 year_of_century = u32(p >> 32);
	u32 day_of_year = u32(p) / 2939745 / 4;
	u32 year = 100 * century + year_of_century;
	bool leap = year_of_century ? year_of_century % 4 == 0 : century % 4 == 0;
	// A linear formula for month and day: the high 16 bits are the month counted from 0 for
	// January, the low bits the day. Day 0 gives month 2, March; day 306 gives month 12, day 0.
	u32 q = 2141 * day_of_year + 132377;
	u32 month = q >> 16;
	u32 day = (q & 0xffff) / 2141;
	// 306 days lie between 1 March and 1 January, so later days belong to January or February of
	// the next year: the example ends as 1 January 1970. Otherwise January and February, 59 or 60
	// days, are added to the day of the year.
	if (day_of_year >= 306) {
		year++;
		month -= 12;
		day_of_year -= 306;
	} else
		day_of_year += 59 + (leap ? 1 : 0);
	tm->tm_year = int(year) - 1900;
	tm->tm_mon = int(month);
	tm->tm_mday = int(day) + 1;
	// Counted from 1, so 1 January gives 1.
	tm->tm_yday = int(day_of_year) + 1;
	tm->tm_hour = int(secs / 3600);
	tm->tm_min = int((secs % 3600) / 60);
	tm->tm_sec = int(secs % 60);
	tm->tm_isdst = 0;
}

s64 rtc_calendar_to_seconds(const rtc_time *tm)
{
	return mktime64(u32(tm->tm_year + 1900), u32(tm->tm_mon + 1), u32(tm->tm_mday),
			u32(tm->tm_hour), u32(tm->tm_min), u32(tm->tm_sec));
}

ktime_t rtc_calendar_to_ktime(rtc_time tm)
{
	s64 s = rtc_calendar_to_seconds(&tm);
	// 9223372036 seconds is about where nanoseconds outgrow 64 bits, so later times saturate at
	// the largest value.
	if (s >= 9223372036LL)
		return 0x7fffffffffffffffLL;
	return s * NSEC_PER_SEC;
}

// Rounds up to a whole second, so the result is never earlier than kt: 1.5 s becomes 2 and -1.5 s
// becomes -1.
rtc_time rtc_ktime_to_calendar(ktime_t kt)
{
	s64 s = kt / NSEC_PER_SEC;
	s64 ns = kt % NSEC_PER_SEC;
	if (ns < 0) {
		ns += NSEC_PER_SEC;
		s--;
	}
	if (ns)
		s++;
	rtc_time tm;
	rtc_seconds_to_calendar(s, &tm);
	return tm;
}

rtc_class_device *devm_rtc_new_device(device *parent)
{
	int id = rtc_device_get_id(parent);
	if (id < 0)
		return error_ptr<rtc_class_device>(id);
	auto *rtc = static_cast<rtc_class_device *>(kzalloc(sizeof(rtc_class_device), GFP_KERNEL));
	if (!rtc) {
		// Before device_initialize the number has to be returned by hand; afterwards dropping the
		// reference does it through rtc_device_free.
		ida_free(&rtc_ida, unsigned(id));
		return error_ptr<rtc_class_device>(-ENOMEM);
	}
	rtc->id = id;
	rtc->irq_freq = 1;
	rtc->max_user_freq = 64;
	rtc->set_offset_nsec = 1005000000;
	rtc->features = (1ul << RTC_FEATURE_ALARM) | (1ul << RTC_FEATURE_UPDATE_INTERRUPT);
	device_initialize(&rtc->dev);
	rtc->dev.cls = &rtc_class;
	rtc->dev.parent = parent;
	rtc->dev.release = rtc_device_free;
	mutex_init_generic(&rtc->ops_lock);
	spin_lock_init(&rtc->irq_lock);
	init_waitqueue_head(&rtc->irq_queue);
	timerqueue_init_head(&rtc->timerqueue);
	work_init(&rtc->expiry_work, rtc_expiry_work);
	rtc_timer_prepare(&rtc->alarm_timer, rtc_alarm_expired, rtc);
	rtc_timer_prepare(&rtc->update_timer, rtc_update_expired, rtc);
	hrtimer_setup(&rtc->periodic_timer, rtc_periodic_expired, CLOCK_MONOTONIC,
		      HRTIMER_MODE_REL);
	rtc_dev_prepare(rtc);

	int err = __devm_add_action(parent, devm_rtc_release_device, rtc, "rtc_release");
	if (err) {
		devm_rtc_release_device(rtc);
		return error_ptr<rtc_class_device>(err);
	}
	err = dev_set_name(&rtc->dev, "rtc%d", id);
	// No release here: the action registered above already owns the reference, and a second drop
	// would be one too many.
	if (err)
		return error_ptr<rtc_class_device>(err);
	return rtc;
}

// Called once the driver has filled in ops and the range. The features and offset are settled
// before the device is added, because files become visible and times are read from then on.
int devm_rtc_add_device(module *owner, rtc_class_device *rtc)
{
	if (!rtc->ops)
		return -EINVAL;
	if (!rtc->ops->put_alarm)
		clear_bit(RTC_FEATURE_ALARM, &rtc->features);
	if (rtc->ops->put_correction)
		set_bit(RTC_FEATURE_CORRECTION, &rtc->features);
	rtc->owner = owner;
	rtc_device_get_offset(rtc);

	rtc_wake_alarm alarm;
	if (!rtc_fetch_hw_alarm(rtc, &alarm))
		(void)rtc_alarm_adopt(rtc, &alarm);

	bool has_file = rtc->dev.devt != 0;
	// Set again here, since rtc_dev_prepare ran before the owner was known.
	rtc->char_dev.owner = owner;
	int err = has_file ? cdev_device_add(&rtc->char_dev, &rtc->dev) : device_add(&rtc->dev);
	// A failed device file does not cost the clock: it is added once more without a number, and
	// RTC_NO_CDEV remembers that.
	if (err && has_file) {
		dev_warn(rtc->dev.parent, "failed to add char device %d:%d\n",
			 int(dev_major(rtc_devt)), rtc->id);
		rtc->dev.devt = 0;
		err = device_add(&rtc->dev);
	}
	if (err)
		return err;
	if (!rtc->dev.devt)
		set_bit(RTC_NO_CDEV, &rtc->flags);
	if (is_rtc0(rtc))
		rtc_proc_add_device(rtc);
	dev_info(rtc->dev.parent, "registered as %s\n", dev_name(&rtc->dev));
	if (is_rtc0(rtc))
		rtc_hctosys(rtc);
	(void)alarmtimer_rtc_add(rtc);
	err = __devm_add_action(rtc->dev.parent, devm_rtc_unregister_device, rtc, "rtc_unregister");
	if (err)
		devm_rtc_unregister_device(rtc);
	return err;
}

// Success holds two references, one on the device and one on the driver's module; rtc_device_close
// gives back both.
rtc_class_device *rtc_device_open(const char *name)
{
	device *dev = class_find_device(&rtc_class, nullptr, name, device_match_name);
	if (!dev)
		return nullptr;
	rtc_class_device *rtc = rtc_device_of(dev);
	if (!try_module_get(rtc->owner)) {
		put_device(dev);
		return nullptr;
	}
	return rtc;
}

void rtc_device_close(rtc_class_device *rtc)
{
	// The module goes first because put_device may free rtc, and with it the owner field.
	module_put(rtc->owner);
	put_device(&rtc->dev);
}

device *rtc_class_device_dev(rtc_class_device *rtc)
{
	return &rtc->dev;
}

bool rtc_class_alarm_wakes(rtc_class_device *rtc)
{
	return test_bit(RTC_FEATURE_ALARM, &rtc->features) && device_may_wakeup(rtc->dev.parent);
}

u32 rtc_class_alarm_offset_max(rtc_class_device *rtc)
{
	return rtc->alarm_offset_max;
}

} // extern "C"

/* Offsets of the widened range, after reads and before writes. */
void rtc_apply_offset(rtc_class_device *rtc, rtc_time *tm)
{
	if (!rtc->offset_secs)
		return;
	s64 secs = rtc_calendar_to_seconds(tm);
	// With the range 0 to 4294967295 and a start of 946684800, a raw 1000000000 stays as it is,
	// while a raw 1000 lies before the start and becomes 4294968296.
	if ((rtc->start_secs > rtc->range_min && secs >= rtc->start_secs) ||
	    (rtc->start_secs < rtc->range_min &&
	     secs <= s64(u64(rtc->start_secs) + rtc->range_max - u64(rtc->range_min))))
		return;
	rtc_seconds_to_calendar(secs + rtc->offset_secs, tm);
}

void rtc_remove_offset(rtc_class_device *rtc, rtc_time *tm)
{
	if (!rtc->offset_secs)
		return;
	s64 secs = rtc_calendar_to_seconds(tm);
	// A time the hardware can hold is written unchanged; 4294968296 from the example above goes
	// back to 1000.
	if (secs >= rtc->range_min && (secs < 0 || u64(secs) <= rtc->range_max))
		return;
	rtc_seconds_to_calendar(secs - rtc->offset_secs, tm);
}

int rtc_range_check(rtc_class_device *rtc, const rtc_time *tm)
{
	if (rtc->range_min == s64(rtc->range_max))
		return 0;
	s64 secs = rtc_calendar_to_seconds(tm);
	// With a start year the window keeps its length but begins at start_secs: 946684800 to
	// 5241652095 in the same example.
	s64 lo = rtc->set_start_time ? rtc->start_secs : rtc->range_min;
	u64 hi = rtc->set_start_time ? u64(rtc->start_secs) + rtc->range_max - u64(rtc->range_min)
				     : rtc->range_max;
	if (secs < lo || (secs >= 0 && u64(secs) > hi))
		return -ERANGE;
	return 0;
}

// The caller holds ops_lock. The offset is applied before the calendar check, so what is checked
// is the time callers will see.
int rtc_fetch_time_locked(rtc_class_device *rtc, rtc_time *tm)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->get_time)
		return -EINVAL;
	memset(tm, 0, sizeof(*tm));
	int err = rtc->ops->get_time(rtc->dev.parent, tm);
	if (err < 0)
		return err;
	rtc_apply_offset(rtc, tm);
	return rtc_calendar_check(tm);
}

extern "C" {

int rtc_fetch_time(rtc_class_device *rtc, rtc_time *tm) NO_THREAD_SAFETY_ANALYSIS
{
	TRY(mutex_lock_interruptible(&rtc->ops_lock));
	int err = rtc_fetch_time_locked(rtc, tm);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_store_time(rtc_class_device *rtc, rtc_time *tm) NO_THREAD_SAFETY_ANALYSIS
{
	TRY(rtc_calendar_check(tm));
	TRY(rtc_range_check(rtc, tm));
	// Comes after the range check, whose limits are in widened time, and changes the caller's tm
	// in place.
	rtc_remove_offset(rtc, tm);
	// Update interrupts are off while the time changes and come back afterwards. Both switches are
	// made without ops_lock held.
	bool update_was_on = rtc->update_timer.enabled;
	if (update_was_on)
		TRY(rtc_update_irq_switch(rtc, 0));
	TRY(mutex_lock_interruptible(&rtc->ops_lock));
	int err;
	if (!rtc->ops)
		err = -ENODEV;
	else if (!rtc->ops->put_time)
		err = -EINVAL;
	else
		err = rtc->ops->put_time(rtc->dev.parent, tm);
	device_wakeup_stay_awake(rtc->dev.parent);
	mutex_unlock(&rtc->ops_lock);
	rtc_kick_work(rtc);
	if (update_was_on) {
		int uerr = rtc_update_irq_switch(rtc, 1);
		if (uerr)
			return uerr;
	}
	return err;
}

} // extern "C"

namespace
{

int rtc_class_init(void)
{
	int err = class_register(&rtc_class);
	if (err)
		return err;
	// Failure is not fatal: clocks then register without device files.
	if (alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc") < 0) {
		pr_err("rtc_core: failed to allocate char dev region\n");
		rtc_devt = 0;
	}
	return 0;
}
subsys_initcall(rtc_class_init);

} // namespace
