/*
 * What user space sees of a clock: /dev/rtcN (one opener, the interrupt
 * word by read and poll, SIGIO, the commands), the attribute files under
 * /sys/class/rtc/rtcN, and /proc/driver/rtc for rtc0.
 */
#include <norva/capability.h>
#include <norva/bitmap.h>
#include <norva/err.h>
#include <norva/fasync.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/ioctl.h>
#include <norva/kstrtox.h>
#include <norva/poll.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/string.h>
#include <norva/sysfs.h>
#include <norva/user_copy.h>

#include "rtc_internal.h"

namespace
{

/* Device-file commands. */
enum : unsigned {
	// User programs pass these values to ioctl, so changing one breaks existing programs.
	RTC_AIE_ON = 0x20007001,
	RTC_AIE_OFF = 0x20007002,
	RTC_UIE_ON = 0x20007003,
	RTC_UIE_OFF = 0x20007004,
	RTC_PIE_ON = 0x20007005,
	RTC_PIE_OFF = 0x20007006,
	RTC_ALM_SET = 0x80247007,
	RTC_ALM_READ = 0x40247008,
	RTC_RD_TIME = 0x40247009,
	RTC_SET_TIME = 0x8024700a,
	RTC_IRQP_READ = 0x4004700b,
	RTC_IRQP_SET = 0x8004700c,
	// Gets only the privilege check in rtc_dev_ioctl; the work is left to the driver through the
	// default case.
	RTC_EPOCH_SET = 0x8004700e,
	RTC_WKALM_SET = 0x8028700f,
	RTC_WKALM_RD = 0x40287010,
	RTC_PARAM_GET = 0x80187013,
	RTC_PARAM_SET = 0x80187014,
};

rtc_class_device *rtc_of_file(file *f)
{
	return static_cast<rtc_class_device *>(f->private_data);
}

int rtc_dev_open(inode *in, file *f)
{
	rtc_class_device *rtc =
	    record_of(static_cast<cdev *>(in->cdev), rtc_class_device, char_dev);
	// Test and set are one atomic step, so of two simultaneous opens one gets -EBUSY.
	if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags))
		return -EBUSY;
	f->private_data = rtc;
	// Events left from an earlier opener are dropped, so the first read reports only what happened
	// since this open.
	unsigned long irq = spin_lock_irqsave_flags(&rtc->irq_lock);
	rtc->irq_data = 0;
	spin_unlock_irqrestore(&rtc->irq_lock, irq);
	return 0;
}

// Both interrupt sources are stopped before the busy bit is cleared; otherwise the next opener
// could receive events it never asked for. The alarm is left as it is, so one set through the file
// outlives the close.
int rtc_dev_release(inode *, file *f)
{
	rtc_class_device *rtc = rtc_of_file(f);
	(void)rtc_update_irq_switch(rtc, 0);
	(void)rtc_periodic_switch(rtc, 0);
	clear_bit(RTC_DEV_BUSY, &rtc->flags);
	return 0;
}

// Reads and clears the interrupt word under one lock, so an event arriving meanwhile is neither
// lost nor reported twice.
u32 take_irq_data(rtc_class_device *rtc)
{
	unsigned long irq = spin_lock_irqsave_flags(&rtc->irq_lock);
	u32 data = rtc->irq_data;
	rtc->irq_data = 0;
	spin_unlock_irqrestore(&rtc->irq_lock, irq);
	return data;
}

// Returns the events gathered since the last read as one 32-bit word, waiting for the first if
// there are none. A larger buffer still receives only four bytes, a smaller one gives -EINVAL.
ssize_t rtc_dev_read(file *f, char *buf, size_t count, s64 *)
{
	rtc_class_device *rtc = rtc_of_file(f);
	if (count < sizeof(u32))
		return -EINVAL;
	u32 data = take_irq_data(rtc);
	if (!data) {
		if (f->flags & FILE_O_NONBLOCK)
			return -EAGAIN;
		wait_entry w;
		init_wait_entry(&w, 0);
		long err = 0;
		for (;;) {
			// Queueing comes before the word is tested: an event between the test and schedule()
			// then wakes this task instead of being missed. A pending signal ends the loop before
			// any data is taken.
			err = prepare_to_wait_event(&rtc->irq_queue, &w, TASK_INTERRUPTIBLE);
			if (err)
				break;
			if ((data = take_irq_data(rtc)) != 0)
				break;
			schedule();
		}
		finish_wait(&rtc->irq_queue, &w);
		if (err)
			return -ERESTARTSYS;
	}
	if (_copy_to_user(buf, &data, sizeof(data)))
		return -EFAULT;
	return sizeof(u32);
}

u32 rtc_dev_poll(file *f, poll_registration *reg)
{
	rtc_class_device *rtc = rtc_of_file(f);
	// Registers on the same queue that read sleeps on, then looks at the word without clearing it,
	// so a following read still finds the data.
	poll_wait(f, &rtc->irq_queue, reg);
	return load_once(rtc->irq_data) ? POLL_READABLE : 0;
}

int rtc_dev_fasync(int fd, file *f, int on)
{
	return fasync_helper(fd, f, on, &rtc_of_file(f)->async_queue);
}

long set_alarm_time_of_day(rtc_class_device *rtc, void *uarg)
{
	rtc_time tm;
	if (_copy_from_user(&tm, uarg, sizeof(rtc_time)))
		return -EFAULT;
	return rtc_alarm_time_of_day(rtc, &tm);
}

// Entered with ops_lock held and returns with it released on every path, so the caller must not
// unlock again.
long param_get(rtc_class_device *rtc, void *uarg) NO_THREAD_SAFETY_ANALYSIS
{
	rtc_parameter_record p;
	if (_copy_from_user(&p, uarg, sizeof(p))) {
		mutex_unlock(&rtc->ops_lock);
		return -EFAULT;
	}
	long err = 0;
	// Parameter 0 is the feature bits, parameter 1 the correction, and both accept only index 0.
	// Other numbers go to the driver, or give -EINVAL if it has no get_param.
	if (p.param == 0) {
		if (p.index)
			err = -EINVAL;
		else
			p.value = u32(rtc->features);
	} else if (p.param == 1) {
		// rtc_fetch_correction is called without ops_lock, as offset_show also does. The lock is
		// then taken again because the common exit below releases it.
		mutex_unlock(&rtc->ops_lock);
		if (p.index)
			return -EINVAL;
		long offset;
		err = rtc_fetch_correction(rtc, &offset);
		mutex_lock(&rtc->ops_lock);
		// The sign is extended before the value is stored unsigned: -5 becomes 0xfffffffffffffffb,
		// which user space can read back as -5.
		if (!err)
			p.value = u64(s64(offset));
	} else if (rtc->ops && rtc->ops->get_param)
		err = rtc->ops->get_param(rtc->dev.parent, &p);
	else
		err = -EINVAL;
	mutex_unlock(&rtc->ops_lock);
	if (!err && _copy_to_user(uarg, &p, sizeof(p)))
		err = -EFAULT;
	return err;
}

// Follows the lock rule of param_get: held on entry, released on every return. The features,
// parameter 0, cannot be written.
long param_set(rtc_class_device *rtc, void *uarg) NO_THREAD_SAFETY_ANALYSIS
{
	rtc_parameter_record p;
	if (_copy_from_user(&p, uarg, sizeof(p))) {
		mutex_unlock(&rtc->ops_lock);
		return -EFAULT;
	}
	long err;
	if (p.param == 0)
		err = -EINVAL;
	else if (p.param == 1) {
		mutex_unlock(&rtc->ops_lock);
		if (p.index)
			return -EINVAL;
		// The lock is already dropped here, so this returns directly instead of reaching the
		// unlock below.
		return rtc_store_correction(rtc, long(s64(p.value)));
	} else if (rtc->ops && rtc->ops->put_param)
		err = rtc->ops->put_param(rtc->dev.parent, &p);
	else
		err = -EINVAL;
	mutex_unlock(&rtc->ops_lock);
	return err;
}

// Works in two passes under ops_lock: the first switch checks privileges, the second does the
// work. Cases that call functions taking the lock themselves release it first and return directly;
// those that break reach the unlock at the end.
long rtc_dev_ioctl(file *f, unsigned cmd, unsigned long arg) NO_THREAD_SAFETY_ANALYSIS
{
	rtc_class_device *rtc = rtc_of_file(f);
	void *uarg = reinterpret_cast<void *>(arg);
	TRY(mutex_lock_interruptible(&rtc->ops_lock));

	switch (cmd) {
	case RTC_EPOCH_SET:
	case RTC_SET_TIME:
	case RTC_PARAM_SET:
		if (!capable(CAP_SYS_TIME)) {
			mutex_unlock(&rtc->ops_lock);
			return -EACCES;
		}
		break;
	case RTC_IRQP_SET:
		// Rates up to max_user_freq are open to any opener; higher ones need CAP_SYS_RESOURCE.
		if (int(arg) > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE)) {
			mutex_unlock(&rtc->ops_lock);
			return -EACCES;
		}
		break;
	case RTC_PIE_ON:
		// Checked again when switching on, since the stored rate may come from a privileged caller
		// or the limit may have been lowered since.
		if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE)) {
			mutex_unlock(&rtc->ops_lock);
			return -EACCES;
		}
		break;
	}

	long err = 0;
	switch (cmd) {
	case RTC_AIE_ON:
	case RTC_AIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_alarm_irq_switch(rtc, cmd == RTC_AIE_ON);
	case RTC_UIE_ON:
	case RTC_UIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_update_irq_switch(rtc, cmd == RTC_UIE_ON);
	case RTC_PIE_ON:
	case RTC_PIE_OFF:
		// Unlike the alarm and update switches, this one is called with ops_lock held.
		err = rtc_periodic_switch(rtc, cmd == RTC_PIE_ON);
		break;
	case RTC_ALM_SET:
		mutex_unlock(&rtc->ops_lock);
		return set_alarm_time_of_day(rtc, uarg);
	case RTC_ALM_READ:
	case RTC_WKALM_RD: {
		mutex_unlock(&rtc->ops_lock);
		rtc_wake_alarm alarm;
		TRY(rtc_fetch_alarm(rtc, &alarm));
		// The older command copies only the time, RTC_WKALM_RD the whole record with its enabled
		// and pending fields.
		if (cmd == RTC_ALM_READ)
			return _copy_to_user(uarg, &alarm.time, sizeof(rtc_time)) ? -EFAULT : 0;
		return _copy_to_user(uarg, &alarm, sizeof(alarm)) ? -EFAULT : 0;
	}
	case RTC_RD_TIME: {
		mutex_unlock(&rtc->ops_lock);
		rtc_time tm;
		TRY(rtc_fetch_time(rtc, &tm));
		return _copy_to_user(uarg, &tm, sizeof(tm)) ? -EFAULT : 0;
	}
	case RTC_SET_TIME: {
		mutex_unlock(&rtc->ops_lock);
		rtc_time tm;
		if (_copy_from_user(&tm, uarg, sizeof(tm)))
			return -EFAULT;
		return rtc_store_time(rtc, &tm);
	}
	case RTC_WKALM_SET: {
		mutex_unlock(&rtc->ops_lock);
		rtc_wake_alarm alarm;
		if (_copy_from_user(&alarm, uarg, sizeof(alarm)))
			return -EFAULT;
		return rtc_set_alarm(rtc, &alarm);
	}
	case RTC_IRQP_READ: {
		u32 freq = u32(rtc->irq_freq);
		err = _copy_to_user(uarg, &freq, sizeof(freq)) ? -EFAULT : 0;
		break;
	}
	case RTC_IRQP_SET:
		err = rtc_periodic_set_freq(rtc, int(arg));
		break;
	case RTC_PARAM_GET:
		// The helper releases the lock, so this must return and not break.
		return param_get(rtc, uarg);
	case RTC_PARAM_SET:
		return param_set(rtc, uarg);
	default:
		// Unknown commands reach the driver with ops_lock held. Its internal "not mine" code is
		// turned into -ENOTTY, the usual answer for an unsupported ioctl.
		if (rtc->ops && rtc->ops->driver_ioctl) {
			err = rtc->ops->driver_ioctl(rtc->dev.parent, cmd, arg);
			if (err == RTC_ENOIOCTLCMD)
				err = -ENOTTY;
		} else
			err = -ENOTTY;
		break;
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

const file_ops rtc_dev_fops = {
    .read = rtc_dev_read,
    .poll = rtc_dev_poll,
    .ioctl = reinterpret_cast<file_op_slot>(rtc_dev_ioctl),
    .open = rtc_dev_open,
    .release = rtc_dev_release,
    .async_notify = rtc_dev_fasync,
};

/* Attribute files. */
rtc_class_device *rtc_of(device *dev)
{
	return rtc_device_of(dev);
}

ssize_t name_show(device *dev, device_attr_file *, char *buf)
{
	device *parent = dev->parent;
	// A parent without a driver leaves the first word empty, so the line starts with a space.
	return sysfs_emit(buf, "%s %s\n", parent->driver ? parent->driver->name : "",
			  dev_name(parent));
}

ssize_t date_show(device *dev, device_attr_file *, char *buf)
{
	rtc_time tm;
	TRY(rtc_fetch_time(rtc_of(dev), &tm));
	return sysfs_emit(buf, "%ptRd\n", &tm);
}

ssize_t time_show(device *dev, device_attr_file *, char *buf)
{
	rtc_time tm;
	TRY(rtc_fetch_time(rtc_of(dev), &tm));
	return sysfs_emit(buf, "%ptRt\n", &tm);
}

ssize_t since_epoch_show(device *dev, device_attr_file *, char *buf)
{
	rtc_time tm;
	TRY(rtc_fetch_time(rtc_of(dev), &tm));
	return sysfs_emit(buf, "%lld\n", (long long)rtc_calendar_to_seconds(&tm));
}

ssize_t max_user_freq_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", rtc_of(dev)->max_user_freq);
}

ssize_t max_user_freq_store(device *dev, device_attr_file *, const char *buf, size_t n)
{
	unsigned long val;
	TRY(kstrtoul(buf, 0, &val));
	// Accepts 1 to 4095. The new limit is used by later ioctl checks; a rate already set does not
	// change.
	if (val >= 4096 || val == 0)
		return -EINVAL;
	rtc_of(dev)->max_user_freq = int(val);
	return ssize_t(n);
}

ssize_t hctosys_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", rtc_hctosys_result == 0 && !strcmp(dev_name(dev), "rtc0"));
}

ssize_t wakealarm_show(device *dev, device_attr_file *, char *buf)
{
	rtc_wake_alarm alarm;
	int err = rtc_fetch_alarm(rtc_of(dev), &alarm);
	if (err)
		return err;
	// An empty file means that no alarm is enabled.
	if (!alarm.enabled)
		return 0;
	return sysfs_emit(buf, "%lld\n", (long long)rtc_calendar_to_seconds(&alarm.time));
}

// Accepts an absolute time, "+N" from now, or "+=N" to move the alarm already set. With now at
// 1000 and an alarm at 1500, "+=60" gives 1560; with no alarm set, "+60" gives 1060 and "1200"
// gives 1200. A result not after now, such as "0", switches the alarm off.
ssize_t wakealarm_store(device *dev, device_attr_file *, const char *buf, size_t n)
{
	rtc_class_device *rtc = rtc_of(dev);
	rtc_time tm;
	TRY(rtc_fetch_time(rtc, &tm));
	s64 now = rtc_calendar_to_seconds(&tm);
	bool adjust = false, extend = false;
	const char *p = buf;
	if (*p == '+') {
		p++;
		if (*p == '=') {
			p++;
			extend = true;
		} else
			adjust = true;
	}
	long long value;
	TRY(kstrtoll(p, 0, &value));
	s64 alarm_secs = adjust ? now + value : value;
	rtc_wake_alarm alarm;
	if (extend || alarm_secs > now) {
		TRY(rtc_fetch_alarm(rtc, &alarm));
		if (alarm.enabled) {
			// An enabled alarm is not overwritten: it has to be switched off first, or moved with
			// "+=".
			if (!extend)
				return -EBUSY;
			// The value is added to the alarm's own time, not to now.
			alarm_secs = rtc_calendar_to_seconds(&alarm.time) + value;
		} else if (extend)
			return -EINVAL;
		alarm.enabled = 1;
	} else {
		alarm.enabled = 0;
		// rtc_set_alarm takes a complete record, so a disabled alarm still gets a valid time, five
		// minutes ahead.
		alarm_secs = now + 300;
	}
	rtc_seconds_to_calendar(alarm_secs, &alarm.time);
	TRY(rtc_set_alarm(rtc, &alarm));
	return ssize_t(n);
}

ssize_t offset_show(device *dev, device_attr_file *, char *buf)
{
	long offset;
	TRY(rtc_fetch_correction(rtc_of(dev), &offset));
	return sysfs_emit(buf, "%ld\n", offset);
}

ssize_t offset_store(device *dev, device_attr_file *, const char *buf, size_t n)
{
	long offset;
	TRY(kstrtol(buf, 10, &offset));
	TRY(rtc_store_correction(rtc_of(dev), offset));
	return ssize_t(n);
}

ssize_t range_show(device *dev, device_attr_file *, char *buf)
{
	rtc_class_device *rtc = rtc_of(dev);
	// These are the limits of the hardware itself, without the start-year offset.
	return sysfs_emit(buf, "[%lld,%llu]\n", (long long)rtc->range_min,
			  (unsigned long long)rtc->range_max);
}

constinit device_attr_file name_attr = {{"name", 0444}, name_show, nullptr};
constinit device_attr_file date_attr = {{"date", 0444}, date_show, nullptr};
constinit device_attr_file time_attr = {{"time", 0444}, time_show, nullptr};
constinit device_attr_file since_epoch_attr = {{"since_epoch", 0444}, since_epoch_show, nullptr};
constinit device_attr_file max_user_freq_attr = {
    {"max_user_freq", 0644}, max_user_freq_show, max_user_freq_store};
constinit device_attr_file hctosys_attr = {{"hctosys", 0444}, hctosys_show, nullptr};
constinit device_attr_file wakealarm_attr = {{"wakealarm", 0644}, wakealarm_show, wakealarm_store};
constinit device_attr_file offset_attr = {{"offset", 0644}, offset_show, offset_store};
constinit device_attr_file range_attr = {{"range", 0444}, range_show, nullptr};

// The null entry at the end marks where the list stops.
constinit sysfs_attribute *rtc_attrs[] = {
    &name_attr.attr,          &date_attr.attr,
    &time_attr.attr,          &since_epoch_attr.attr,
    &max_user_freq_attr.attr, &hctosys_attr.attr,
    &wakealarm_attr.attr,     &offset_attr.attr,
    &range_attr.attr,         nullptr,
};

// Returning 0 hides a file the clock cannot serve. The answer is taken when the device is added,
// so ops, features and range must be final by then, as devm_rtc_add_device arranges.
u16 rtc_attr_mode(kobject *kobj, sysfs_attribute *attr, int)
{
	rtc_class_device *rtc = rtc_device_of(kobj_to_dev(kobj));
	if (attr == &wakealarm_attr.attr &&
	    !((rtc->dev.parent->power.flags & DEV_PM_WAKE_CAPABLE) &&
	      test_bit(RTC_FEATURE_ALARM, &rtc->features)))
		return 0;
	if (attr == &offset_attr.attr && !(rtc->ops && rtc->ops->put_correction))
		return 0;
	// Equal limits mean that no range was declared, so there is nothing to show.
	if (attr == &range_attr.attr && rtc->range_min == s64(rtc->range_max))
		return 0;
	return attr->mode;
}

constinit const sysfs_attribute_group rtc_attr_group = {
    .visible_mode = rtc_attr_mode,
    .attrs = rtc_attrs,
};

/* /proc/driver/rtc. */
const char *yes_no(bool v)
{
	return v ? "yes" : "no";
}

// Each block is printed only if its read succeeds, so a failing clock gives a shorter file, not an
// error. The interrupt settings belong to the alarm block and disappear with it.
int rtc_proc_show(seq_file *m, void *)
{
	rtc_class_device *rtc = static_cast<rtc_class_device *>(m->private_data);
	rtc_time tm;
	if (!rtc_fetch_time(rtc, &tm))
		seq_printf(m, "rtc_time\t: %ptRt\nrtc_date\t: %ptRd\n", &tm, &tm);
	rtc_wake_alarm alarm;
	if (!rtc_fetch_alarm(rtc, &alarm)) {
		seq_printf(m, "alrm_time\t: %ptRt\n", &alarm.time);
		seq_printf(m, "alrm_date\t: %ptRd\n", &alarm.time);
		seq_printf(m, "alarm_IRQ\t: %s\n", yes_no(alarm.enabled));
		seq_printf(m, "alrm_pending\t: %s\n", yes_no(alarm.pending));
		seq_printf(m, "update IRQ enabled\t: %s\n", yes_no(rtc->update_timer.enabled));
		seq_printf(m, "periodic IRQ enabled\t: %s\n", yes_no(rtc->periodic_enabled));
		seq_printf(m, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
		seq_printf(m, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
	}
	seq_printf(m, "24hr\t\t: yes\n");
	if (rtc->ops && rtc->ops->show_proc)
		(void)rtc->ops->show_proc(rtc->dev.parent, m);
	return 0;
}

} // namespace

/* The alarm time of day: today's date, or tomorrow's when that moment has passed. */
int rtc_alarm_time_of_day(rtc_class_device *rtc, const rtc_time *time)
{
	// The record starts with enabled at 0, so this stores the time without arming the alarm;
	// RTC_AIE_ON is the separate step for that.
	rtc_wake_alarm alarm = {};
	alarm.time = *time;
	// -1 marks these fields as not worked out; the conversion to seconds does not use them.
	alarm.time.tm_wday = alarm.time.tm_yday = alarm.time.tm_isdst = -1;
	rtc_time now;
	TRY(rtc_fetch_time(rtc, &now));
	alarm.time.tm_mday = now.tm_mday;
	alarm.time.tm_mon = now.tm_mon;
	alarm.time.tm_year = now.tm_year;
	// Only hour, minute and second come from the caller, and they are checked here before any
	// arithmetic relies on them.
	TRY(rtc_calendar_check(&alarm.time));
	s64 then = rtc_calendar_to_seconds(&alarm.time);
	s64 nowsecs = rtc_calendar_to_seconds(&now);
	// A moment equal to now still counts as today.
	if (then < nowsecs) {
		rtc_time tomorrow;
		// Adding a day in seconds lets the conversion carry over month and year ends: at 18:00 on
		// 31 December 2023, an alarm for 07:00 is set for 1 January 2024.
		rtc_seconds_to_calendar(nowsecs + 86400, &tomorrow);
		alarm.time.tm_mday = tomorrow.tm_mday;
		alarm.time.tm_mon = tomorrow.tm_mon;
		alarm.time.tm_year = tomorrow.tm_year;
	}
	return rtc_set_alarm(rtc, &alarm);
}

extern "C" {
constinit const sysfs_attribute_group *const rtc_attribute_groups[] = {&rtc_attr_group, nullptr};
}

// Leaves devt at 0 when the region was not reserved or the number lies beyond it;
// devm_rtc_add_device then registers the clock without a device file.
void rtc_dev_prepare(rtc_class_device *rtc)
{
	if (!dev_major(rtc_devt))
		return;
	if (unsigned(rtc->id) >= RTC_DEV_MAX)
		return;
	rtc->dev.devt = dev_make(dev_major(rtc_devt), unsigned(rtc->id));
	cdev_init(&rtc->char_dev, &rtc_dev_fops);
	rtc->char_dev.owner = rtc->owner;
}

// The path is fixed, so there is room for one clock, and the callers check for rtc0. The rtc
// passed here comes back to rtc_proc_show as private_data.
void rtc_proc_add_device(rtc_class_device *rtc)
{
	(void)proc_create_single_data("driver/rtc", 0, nullptr, rtc_proc_show, rtc);
}

void rtc_proc_del_device(rtc_class_device *)
{
	(void)remove_proc_entry("driver/rtc", nullptr);
}
