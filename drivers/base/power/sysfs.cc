/*
 * The "power" directory of a device: six groups merged into one
 * directory (base, runtime, wakeup, resume latency, latency tolerance,
 * flags), each present while the device has what it shows.
 */
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kobject.h>
#include <norva/kstrtox.h>
#include <norva/pm_qos.h>
#include <norva/pm_wakeup.h>
#include <norva/string_helpers.h>
#include <norva/sysfs.h>

#include "../base.h"
#include "power_internal.h"

namespace
{

// Turns reads and writes of a device's power attributes into calls on its runtime, wakeup and QoS
// state, and decides which of those attributes the device shows. Show and store handlers are
// wrapped in attribute records, the records are listed in arrays, and each array becomes a group
// that carries the same directory name. The base group has to be created first, because it makes
// the directory that the other groups are merged into. Adding a device merges the groups its flags
// call for, while the latency and flags groups come and go through their own functions. The status
// table here is indexed by the runtime status value, so its order must follow that enumeration.
const char *const status_names[] = {"active", "resuming", "suspended", "suspending"};

ssize_t control_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%s\n", rpm_flag(dev, RPM_AUTO_ALLOWED) ? "auto" : "on");
}

// The device lock keeps two writers from interleaving their policy changes. sysfs_streq ignores a
// trailing newline, so the output of echo matches; any other text gives -EINVAL and leaves the
// policy alone.
ssize_t control_store(device *dev, device_attr_file *, const char *buf, size_t n)
{
	device_lock(dev);
	ssize_t r = ssize_t(n);
	if (sysfs_streq(buf, "auto"))
		pm_runtime_allow(dev);
	else if (sysfs_streq(buf, "on"))
		pm_runtime_forbid(dev);
	else
		r = -EINVAL;
	device_unlock(dev);
	return r;
}

// The tests run in order of priority: a recorded failure hides everything else, and a nonzero
// disable count hides the status, which is looked up only when neither applies.
ssize_t runtime_status_show(device *dev, device_attr_file *, char *buf)
{
	const char *text;
	if (dev->power.runtime_failure) {
		text = "error";
	} else if (rpm_disable_count(dev)) {
		text = "unsupported";
	} else {
		s32 st = dev->power.runtime_status;
		// This range check guards the table index. A status of 2 prints "suspended", while a value
		// outside the enumeration gives -EIO instead of reading past the table.
		if (st < RPM_ACTIVE || st > RPM_SUSPENDING)
			return -EIO;
		text = status_names[st];
	}
	return sysfs_emit(buf, "%s\n", text);
}

ssize_t runtime_active_time_show(device *dev, device_attr_file *, char *buf)
{
	// The counter is in nanoseconds and the division drops the remainder, so 2500000 ns prints as
	// 2.
	return sysfs_emit(buf, "%llu\n", (unsigned long long)(pm_rt_active_ns(dev) / 1000000));
}

ssize_t runtime_suspended_time_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)(pm_rt_suspended_ns(dev) / 1000000));
}

ssize_t autosuspend_delay_ms_show(device *dev, device_attr_file *, char *buf)
{
	// Without autosuspend in use the delay has no meaning, so both reading and writing it fail
	// with -EIO.
	if (!rpm_flag(dev, RPM_AUTOSUSPEND_ON))
		return -EIO;
	return sysfs_emit(buf, "%d\n", dev->power.autosuspend_delay_ms);
}

ssize_t autosuspend_delay_ms_store(device *dev, device_attr_file *, const char *buf, size_t n)
{
	if (!rpm_flag(dev, RPM_AUTOSUSPEND_ON))
		return -EIO;
	s32 delay;
	// Base 10 is fixed here, unlike the QoS files below that pass base 0, so "0x10" is refused. A
	// negative delay parses and is passed on.
	if (kstrtos32(buf, 10, &delay))
		return -EINVAL;
	device_lock(dev);
	pm_runtime_set_autosuspend_delay(dev, delay);
	device_unlock(dev);
	return ssize_t(n);
}

ssize_t wakeup_show(device *dev, device_attr_file *, char *buf)
{
	// A device that cannot wake the system reads as an empty line, which user space can tell apart
	// from "disabled".
	const char *text = "";
	if (dev->power.flags & DEV_PM_WAKE_CAPABLE)
		text = device_may_wakeup(dev) ? "enabled" : "disabled";
	return sysfs_emit(buf, "%s\n", text);
}

ssize_t wakeup_store(device *dev, device_attr_file *, const char *buf, size_t n)
{
	if (!(dev->power.flags & DEV_PM_WAKE_CAPABLE))
		return -EINVAL;
	int r;
	if (sysfs_streq(buf, "enabled"))
		r = device_set_wakeup_enable(dev, true);
	else if (sysfs_streq(buf, "disabled"))
		r = device_set_wakeup_enable(dev, false);
	else
		return -EINVAL;
	(void)r; /* enabling an enabled device keeps its source */
	return ssize_t(n);
}

/* Reads one statistic of the device's source under its power lock; empty without one. */
template <typename Fmt>
ssize_t tracker_stat(device *dev, char *buf, Fmt fmt)
{
	// The source is copied whole under the lock and formatted after the unlock, so the printing
	// never runs with interrupts off. After the unlock the pointer is only compared with null,
	// never followed, so the source may change or go away by then.
	unsigned long irq = pm_lock_irqsave(dev);
	wakeup_tracker *ws = dev->power.wakeup;
	wakeup_tracker copy = {};
	if (ws)
		copy = *ws;
	pm_unlock_irqrestore(dev, irq);
	if (!ws)
		return sysfs_emit(buf, "\n");
	return fmt(copy, buf);
}

// Builds a show function for one counter of the source. The lambda captures nothing and works on
// the private copy that tracker_stat hands it.
#define WAKEUP_STAT_COUNT(file, field)                                                   \
	ssize_t file##_show(device *dev, device_attr_file *, char *buf)                  \
	{                                                                                \
		return tracker_stat(dev, buf, [](const wakeup_tracker &ws, char *b) {    \
			return ssize_t(sysfs_emit(b, "%lu\n", (unsigned long)ws.field)); \
		});                                                                      \
	}
// The same for a time held in nanoseconds, printed in whole milliseconds; 999999 ns therefore
// shows as 0.
#define WAKEUP_STAT_MS(file, field)                                                               \
	ssize_t file##_show(device *dev, device_attr_file *, char *buf)                           \
	{                                                                                         \
		return tracker_stat(dev, buf, [](const wakeup_tracker &ws, char *b) {             \
			return ssize_t(sysfs_emit(b, "%lld\n", (long long)(ws.field / 1000000))); \
		});                                                                               \
	}
WAKEUP_STAT_COUNT(wakeup_count, wakeup_count)
WAKEUP_STAT_COUNT(wakeup_abort_count, wakeup_count)
WAKEUP_STAT_COUNT(wakeup_active_count, active_count)
WAKEUP_STAT_COUNT(wakeup_expire_count, expire_count)
WAKEUP_STAT_COUNT(wakeup_active, active)
WAKEUP_STAT_MS(wakeup_total_time_ms, total_time)
WAKEUP_STAT_MS(wakeup_max_time_ms, max_time)
WAKEUP_STAT_MS(wakeup_last_time_ms, last_change)
#undef WAKEUP_STAT_COUNT
#undef WAKEUP_STAT_MS

ssize_t pm_qos_resume_latency_us_show(device *dev, device_attr_file *, char *buf)
{
	// The record can be absent or hold an error pointer, so both are ruled out before it is
	// followed. A device without a request is treated as unconstrained and reads as 0.
	device_qos *q = dev->power.qos_record;
	s32 v = q && !is_error_ptr(q) && q->resume_latency_req
		    ? q->resume_latency_req->data.pnode.prio
		    : DEV_QOS_RESUME_LATENCY_NO_CONSTRAINT;
	// The file's numbers differ from the stored ones: a stored 0 reads as "n/a", and the stored
	// no-constraint value reads as 0. The zero test must come first, since the next step turns
	// no-constraint into 0.
	if (v == 0)
		return sysfs_emit(buf, "n/a\n");
	if (v == DEV_QOS_RESUME_LATENCY_NO_CONSTRAINT)
		v = 0;
	return sysfs_emit(buf, "%d\n", v);
}

// The inverse of the show mapping: "0" is stored as no-constraint, "n/a" is stored as 0, and "100"
// is stored as 100. The no-constraint number itself is refused, so it can be reached only by
// writing 0.
ssize_t pm_qos_resume_latency_us_store(device *dev, device_attr_file *, const char *buf, size_t n)
{
	s32 value;
	if (!kstrtos32(buf, 0, &value)) {
		if (value < 0 || value == DEV_QOS_RESUME_LATENCY_NO_CONSTRAINT)
			return -EINVAL;
		if (value == 0)
			value = DEV_QOS_RESUME_LATENCY_NO_CONSTRAINT;
	} else if (sysfs_streq(buf, "n/a")) {
		value = 0;
	} else {
		return -EINVAL;
	}
	device_qos *q = dev->power.qos_record;
	if (!q || is_error_ptr(q) || !q->resume_latency_req)
		return -EINVAL;
	int r = device_qos_update_request(q->resume_latency_req, value);
	// Only a negative result is an error. A positive one still counts as success and must not
	// reach the caller as a byte count.
	return r < 0 ? r : ssize_t(n);
}

ssize_t pm_qos_latency_tolerance_us_show(device *dev, device_attr_file *, char *buf)
{
	s32 v = device_qos_get_user_latency_tolerance(dev);
	// Any negative value reads as "auto", so this test covers the no-constraint value along with
	// the other negatives.
	if (v < 0)
		return sysfs_emit(buf, "%s\n", "auto");
	if (v == DEV_QOS_LATENCY_ANY)
		return sysfs_emit(buf, "%s\n", "any");
	return sysfs_emit(buf, "%d\n", v);
}

ssize_t pm_qos_latency_tolerance_us_store(device *dev, device_attr_file *, const char *buf,
					  size_t n)
{
	s32 value;
	if (!kstrtos32(buf, 0, &value)) {
		// Negative numbers are refused, which leaves the word "auto" as the way to drop the
		// constraint.
		if (value < 0)
			return -EINVAL;
	} else if (sysfs_streq(buf, "auto")) {
		value = DEV_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
	} else if (sysfs_streq(buf, "any")) {
		value = DEV_QOS_LATENCY_ANY;
	} else {
		return -EINVAL;
	}
	int r = device_qos_update_user_latency_tolerance(dev, value);
	return r < 0 ? r : ssize_t(n);
}

ssize_t pm_qos_no_power_off_show(device *dev, device_attr_file *, char *buf)
{
	device_qos *q = dev->power.qos_record;
	// A missing record, an error pointer or a missing flags request all read as no flags set, so
	// the file shows 0.
	s32 flags = q && !is_error_ptr(q) && q->flags_req ? q->flags_req->data.flr.flags : 0;
	return sysfs_emit(buf, "%d\n", int(!!(flags & DEV_QOS_FLAG_NO_POWER_OFF)));
}

ssize_t pm_qos_no_power_off_store(device *dev, device_attr_file *, const char *buf, size_t n)
{
	int set;
	// Only 0 and 1 pass; "2" gives -EINVAL rather than being taken as true.
	if (kstrtoint(buf, 0, &set) || (set != 0 && set != 1))
		return -EINVAL;
	int r = device_qos_update_flags(dev, DEV_QOS_FLAG_NO_POWER_OFF, set);
	return r < 0 ? r : ssize_t(n);
}

// The macro argument serves as the file name and as the prefix of the handlers, so renaming a
// handler renames the file that user space sees. RO leaves the store handler null and the mode
// without write bits.
#define RO(name) constinit device_attr_file name##_file = {{#name, 0444}, name##_show, nullptr}
#define RW(name) constinit device_attr_file name##_file = {{#name, 0644}, name##_show, name##_store}
RW(control);
RO(runtime_status);
RO(runtime_suspended_time);
RO(runtime_active_time);
RW(autosuspend_delay_ms);
RW(wakeup);
RO(wakeup_count);
RO(wakeup_active_count);
RO(wakeup_abort_count);
RO(wakeup_expire_count);
RO(wakeup_active);
RO(wakeup_total_time_ms);
RO(wakeup_max_time_ms);
RO(wakeup_last_time_ms);
RW(pm_qos_resume_latency_us);
RW(pm_qos_latency_tolerance_us);
RW(pm_qos_no_power_off);
#undef RO
#undef RW

// Holds just the terminator: the base group creates the directory without putting a file in it.
constinit sysfs_attribute *base_attrs[] = {nullptr};
constinit sysfs_attribute *runtime_attrs[] = {
    &runtime_status_file.attr,         &control_file.attr,
    &runtime_suspended_time_file.attr, &runtime_active_time_file.attr,
    &autosuspend_delay_ms_file.attr,   nullptr,
};
constinit sysfs_attribute *wakeup_attrs[] = {
    &wakeup_file.attr,
    &wakeup_count_file.attr,
    &wakeup_active_count_file.attr,
    &wakeup_abort_count_file.attr,
    &wakeup_expire_count_file.attr,
    &wakeup_active_file.attr,
    &wakeup_total_time_ms_file.attr,
    &wakeup_max_time_ms_file.attr,
    &wakeup_last_time_ms_file.attr,
    nullptr,
};
constinit sysfs_attribute *latency_attrs[] = {&pm_qos_resume_latency_us_file.attr, nullptr};
constinit sysfs_attribute *tolerance_attrs[] = {&pm_qos_latency_tolerance_us_file.attr, nullptr};
constinit sysfs_attribute *flags_attrs[] = {&pm_qos_no_power_off_file.attr, nullptr};

// Every group gets the same name, which is what makes them share one directory; they differ only
// in their attribute list.
constexpr sysfs_attribute_group power_group(sysfs_attribute **attrs)
{
	return {.name = "power",
		.visible_mode = nullptr,
		.bin_visible_mode = nullptr,
		.bin_size_of = nullptr,
		.attrs = attrs,
		.bin_attrs = nullptr};
}

constinit const sysfs_attribute_group runtime_group = power_group(runtime_attrs);
constinit const sysfs_attribute_group wakeup_group = power_group(wakeup_attrs);
constinit const sysfs_attribute_group latency_group = power_group(latency_attrs);
constinit const sysfs_attribute_group tolerance_group = power_group(tolerance_attrs);
constinit const sysfs_attribute_group flags_group = power_group(flags_attrs);

bool excluded(const device *dev)
{
	return dev->power.flags & DEV_PM_EXCLUDED;
}

} // namespace

extern "C" {

constinit const sysfs_attribute_group device_power_group = power_group(base_attrs);

// Builds the directory when a device is added; an excluded device gets none and still reports
// success. On failure whatever was merged is taken out again, so the caller sees either the whole
// set or nothing.
int power_sysfs_add(device *dev)
{
	if (excluded(dev))
		return 0;
	kobject *kobj = &dev->object;
	int err = sysfs_create_group(kobj, &device_power_group);
	if (err)
		return err;
	if (!rpm_flag(dev, RPM_NO_CALLBACKS)) {
		err = sysfs_merge_group(kobj, &runtime_group);
		if (err)
			goto err_base;
	}
	if (dev->power.flags & DEV_PM_WAKE_CAPABLE) {
		err = sysfs_merge_group(kobj, &wakeup_group);
		if (err)
			goto err_runtime;
	}
	if (dev->power.latency_tolerance_hook) {
		err = sysfs_merge_group(kobj, &tolerance_group);
		if (err)
			goto err_wakeup;
	}
	err = wakeup_tracker_sysfs_add_for(dev);
	if (err)
		goto err_tolerance;
	return 0;

// The labels fall through in the reverse order of the merges. They do not test whether an optional
// group was merged, so a new group needs its label placed to match its position above.
err_tolerance:
	sysfs_unmerge_group(kobj, &tolerance_group);
err_wakeup:
	sysfs_unmerge_group(kobj, &wakeup_group);
err_runtime:
	sysfs_unmerge_group(kobj, &runtime_group);
err_base:
	sysfs_remove_group(kobj, &device_power_group);
	return err;
}

void power_sysfs_remove(device *dev)
{
	if (excluded(dev))
		return;
	kobject *kobj = &dev->object;
	sysfs_unmerge_group(kobj, &tolerance_group);
	device_qos_destroy(dev);
	sysfs_unmerge_group(kobj, &runtime_group);
	sysfs_unmerge_group(kobj, &wakeup_group);
	sysfs_remove_group(kobj, &device_power_group);
}

// Stops at the first error, and groups already handed over keep the new owner. The conditions
// mirror those in power_sysfs_add, so a group that was not merged there is not touched here.
int power_sysfs_change_owner(device *dev, u32 uid, u32 gid)
{
	if (excluded(dev))
		return 0;
	kobject *kobj = &dev->object;
	int err = sysfs_group_set_owner(kobj, &device_power_group, uid, gid);
	if (!err && !rpm_flag(dev, RPM_NO_CALLBACKS))
		err = sysfs_group_set_owner(kobj, &runtime_group, uid, gid);
	if (!err && (dev->power.flags & DEV_PM_WAKE_CAPABLE)) {
		err = sysfs_group_set_owner(kobj, &wakeup_group, uid, gid);
		// The wakeup source can have a device of its own, whose files must follow the same owner.
		wakeup_tracker *ws = dev->power.wakeup;
		if (!err && ws && ws->dev)
			err = device_set_owner(ws->dev, uid, gid);
	}
	if (!err && dev->power.latency_tolerance_hook)
		err = sysfs_group_set_owner(kobj, &tolerance_group, uid, gid);
	return err;
}

// For a device that becomes wake capable after it was added. The change event goes out only once
// the files exist, so a listener that reacts to it finds them; a failed event does not undo the
// merge.
int power_sysfs_wakeup_add(device *dev)
{
	int err = sysfs_merge_group(&dev->object, &wakeup_group);
	if (!err)
		(void)kobject_uevent(&dev->object, KOBJ_CHANGE);
	return err;
}

void power_sysfs_wakeup_remove(device *dev)
{
	sysfs_unmerge_group(&dev->object, &wakeup_group);
	(void)kobject_uevent(&dev->object, KOBJ_CHANGE);
}

// Takes out the runtime files alone and leaves the directory and the other groups in place.
void power_sysfs_runtime_remove(device *dev)
{
	sysfs_unmerge_group(&dev->object, &runtime_group);
}

// Kept apart from power_sysfs_add so the file can appear and vanish while the device stays
// registered.
int power_sysfs_latency_add(device *dev)
{
	return sysfs_merge_group(&dev->object, &latency_group);
}

void power_sysfs_latency_remove(device *dev)
{
	sysfs_unmerge_group(&dev->object, &latency_group);
}

int power_sysfs_flags_add(device *dev)
{
	return sysfs_merge_group(&dev->object, &flags_group);
}

void power_sysfs_flags_remove(device *dev)
{
	sysfs_unmerge_group(&dev->object, &flags_group);
}

} // extern "C"
