/*
 * The SCSI bus "scsi" and its device types and classes: matching an upper
 * driver to a logical unit, the modalias uevent, probe, remove and
 * shutdown through the upper driver, and the teardown of a device.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kobject.h>
#include <norva/kstrtox.h>
#include <norva/sbitmap.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/scanf.h>
#include <norva/sysfs.h>
#include <norva/time64.h>
#include <norva/mm.h>
#include <norva/string.h>
#include <norva/rcupdate.h>
#include <norva/scsi.h>
#include <norva/scsi_driver.h>

#include "scsi_internal.h"

namespace
{

// Binds SCSI units to the driver model and exposes them in sysfs. Callbacks get a generic device,
// turn it into the scsi_device or scsi_upper_driver that embeds it, and pass the call on. The
// attribute group reaches a unit through scsi_dev_type, and mode callbacks decide which files
// appear. Setup registers the bus and then the class; scsi_device_sysfs_add next puts a unit's
// target, bus device and class device in place and sets the visible bit, which scsi_device_remove
// reads to know what to undo. The power callbacks wrap the bound driver's own operations in a
// queue quiesce or block-layer runtime calls.
int scsi_bus_match_hook(device *dev, const driver *)
{
	// The conversion below is valid only for a device embedded in a scsi_device, so other kinds of
	// device are turned away first.
	if (!scsi_is_sdev_device(dev))
		return 0;
	scsi_device *sdev = scsi_device_of(dev);
	// A unit with this bit stays on the bus with its sysfs files, but no upper driver is matched
	// to it.
	if (sdev->bits & sdev_bit_no_uld_attach)
		return 0;
	// The driver argument is ignored: a unit with qualifier 0 matches whichever upper driver is
	// offered, and refusing an unsuitable device type is left to that driver's probe.
	return sdev->inq_periph_qual == 0;
}

int scsi_bus_modalias_uevent(const device *dev, uevent_environment *env)
{
	// record_of only computes an offset, so the type pointer must prove that this device is the
	// sdev_gendev member of a scsi_device.
	if (dev->type != &scsi_dev_type)
		return 0;
	const scsi_device *sdev = record_of(dev, scsi_device, sdev_gendev);
	// Type 5, for example, gives "MODALIAS=scsi:t-0x05", the same text after the equals sign as
	// the modalias file shows.
	return add_uevent_var(env, "MODALIAS=scsi:t-0x%02x", sdev->type);
}

scsi_upper_driver *upper_of(const driver *drv)
{
	// Holds only for a driver embedded as gendrv in a scsi_upper_driver, which is how
	// __scsi_register_driver registers them.
	return record_of(const_cast<driver *>(drv), scsi_upper_driver, gendrv);
}

int scsi_bus_probe_forward(device *dev)
{
	scsi_upper_driver *drv = upper_of(dev->driver);
	// A driver without a probe hook binds successfully, since 0 counts as success.
	return drv->probe ? drv->probe(scsi_device_of(dev)) : 0;
}

void scsi_bus_remove_forward(device *dev)
{
	scsi_upper_driver *drv = upper_of(dev->driver);
	if (drv->remove)
		drv->remove(scsi_device_of(dev));
}

void scsi_bus_shutdown_forward(device *dev)
{
	// Shutdown also reaches devices with no driver bound, unlike probe and remove, so the pointer
	// is checked before upper_of uses it.
	if (!dev->driver)
		return;
	scsi_upper_driver *drv = upper_of(dev->driver);
	if (drv->shutdown)
		drv->shutdown(scsi_device_of(dev));
}

// Stands in for a missing probe hook: scsi_bus_probe_forward calls drv->probe, which lands here
// and goes on to the probe in the embedded driver record. The remove and shutdown versions below
// work alike.
int scsi_driver_legacy_probe(scsi_device *dev)
{
	return dev->sdev_gendev.driver->probe(&dev->sdev_gendev);
}

void scsi_driver_legacy_remove(scsi_device *dev)
{
	dev->sdev_gendev.driver->remove(&dev->sdev_gendev);
}

void scsi_driver_legacy_shutdown(scsi_device *dev)
{
	dev->sdev_gendev.driver->shutdown(&dev->sdev_gendev);
}

/* The device's attribute files. */
scsi_device *sdev_of(device *dev)
{
	return scsi_device_of(dev);
}

// Generates a field_show function. The expression is evaluated with sdev in scope, and the void
// cast keeps expressions that don't use it, such as the constant 32, free of an unused-variable
// warning.
#define SDEV_SHOW(field, fmt, expr)                                      \
	ssize_t field##_show(device *dev, device_attr_file *, char *buf) \
	{                                                                \
		scsi_device *sdev = sdev_of(dev);                        \
		(void)sdev;                                              \
		return sysfs_emit(buf, fmt, expr);                       \
	}

// The precisions on vendor, model and rev stop the print after 8, 16 and 4 characters, even when
// no terminator follows the field. Both timeouts are kept in jiffies and shown in seconds.
// device_busy counts the bits set in the budget map, or shows 0 when there is no map.
SDEV_SHOW(device_blocked, "%d\n", atomic_read(&sdev->device_blocked))
SDEV_SHOW(type, "%d\n", sdev->type)
SDEV_SHOW(scsi_level, "%d\n", sdev->scsi_level)
SDEV_SHOW(device_busy, "%d\n", sdev->budget_map ? int(sbitmap_weight(sdev->budget_map)) : 0)
SDEV_SHOW(vendor, "%.8s\n", sdev->vendor)
SDEV_SHOW(model, "%.16s\n", sdev->model)
SDEV_SHOW(rev, "%.4s\n", sdev->rev)
SDEV_SHOW(iocounterbits, "%d\n", 32)
SDEV_SHOW(iorequest_cnt, "0x%llx\n", u64(s64(atomic_read(&sdev->iorequest_cnt))))
SDEV_SHOW(iodone_cnt, "0x%llx\n", u64(s64(atomic_read(&sdev->iodone_cnt))))
SDEV_SHOW(ioerr_cnt, "0x%llx\n", u64(s64(atomic_read(&sdev->ioerr_cnt))))
SDEV_SHOW(iotmo_cnt, "0x%llx\n", u64(s64(atomic_read(&sdev->iotmo_cnt))))
SDEV_SHOW(modalias, "scsi:t-0x%02x\n", sdev->type)
SDEV_SHOW(queue_depth, "%d\n", sdev->queue_depth)
SDEV_SHOW(queue_type, "%s\n", (sdev->bits & sdev_bit_simple_tags) ? "simple" : "none")
SDEV_SHOW(timeout, "%d\n", int(sdev->request_queue->request_timeout / HZ))
SDEV_SHOW(eh_timeout, "%u\n", sdev->eh_timeout / HZ)

ssize_t sdev_state_show(device *dev, device_attr_file *, char *buf)
{
	const char *name = scsi_device_state_name(sdev_of(dev)->sdev_state);
	// A state value without a name is reported as an error instead of being printed.
	if (!name)
		return -EINVAL;
	return sysfs_emit(buf, "%s\n", name);
}

ssize_t sdev_state_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	scsi_device *sdev = sdev_of(dev);
	int state = scsi_state_from_text(buf, true);
	// Only running and offline may be requested from user space; other states, and text that names
	// none, are refused before the lock is taken.
	if (state != SDEV_RUNNING && state != SDEV_OFFLINE)
		return -EINVAL;
	// The mutex spans both the check and the change, so the state tested is the one the transition
	// starts from.
	mutex_lock(&sdev->state_mutex);
	int err = 0;
	// A unit in another state, such as SDEV_CANCEL during removal, can't be brought back by a
	// write. Writing the current state again succeeds without a transition.
	if (sdev->sdev_state != SDEV_RUNNING && sdev->sdev_state != SDEV_OFFLINE)
		err = -EINVAL;
	else if (sdev->sdev_state != state && scsi_device_change_state(sdev, state))
		err = -EINVAL;
	mutex_unlock(&sdev->state_mutex);
	if (err)
		return err;
	// Requests may have been held back while the unit was not running, so the queues are started
	// again once the mutex is dropped.
	if (state == SDEV_RUNNING)
		blk_mq_run_hw_queues(sdev->request_queue, true);
	return ssize_t(count);
}

ssize_t timeout_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	int seconds;
	int err = kstrtoint(buf, 0, &seconds);
	if (err)
		return err;
	// Base 0 above also accepts hexadecimal and octal text. Zero and negative values are refused
	// before the conversion to unsigned.
	if (seconds <= 0)
		return -EINVAL;
	// Stored in jiffies: with HZ at 250, writing 30 stores 7500, and timeout_show divides by HZ to
	// give 30 again.
	sdev_of(dev)->request_queue->request_timeout = unsigned(seconds) * HZ;
	return ssize_t(count);
}

ssize_t eh_timeout_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	// File mode 0644 already limits writing to the owner; this asks for the administrator
	// capability as well.
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	unsigned seconds;
	int err = kstrtouint(buf, 10, &seconds);
	if (err)
		return err;
	sdev_of(dev)->eh_timeout = seconds * HZ;
	return ssize_t(count);
}

ssize_t queue_depth_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	scsi_device *sdev = sdev_of(dev);
	const scsi_host_type *t = sdev->host->hostt;
	// sdev_attr_mode already makes the file read-only for such hosts; this check keeps the null
	// hook from being called in any case.
	if (!t->change_queue_depth)
		return -EINVAL;
	// Text that doesn't start with a number parses as 0 and so fails the lower bound below.
	int depth = int(simple_strtoul(buf, nullptr, 0));
	if (depth < 1 || depth > sdev->host->can_queue)
		return -EINVAL;
	int r = t->change_queue_depth(sdev, depth);
	if (r < 0)
		return r;
	// Taken from the device and not from the requested depth, so it records whatever depth the
	// hook left in force.
	sdev->max_queue_depth = sdev->queue_depth;
	return ssize_t(count);
}

ssize_t queue_type_store(device *dev, device_attr_file *, const char *, size_t count)
{
	if (!(sdev_of(dev)->bits & sdev_bit_simple_tags))
		return -EINVAL;
	// With simple tags the write succeeds but changes nothing except the log.
	sdev_printk(KERN_INFO, sdev_of(dev), "ignoring write to deprecated queue_type attribute\n");
	return ssize_t(count);
}

ssize_t rescan_store(device *dev, device_attr_file *, const char *, size_t count)
{
	(void)scsi_device_reprobe(sdev_of(dev));
	// The reprobe result is dropped, so the write reports success even when scsi_device_reprobe
	// returned -EAGAIN.
	return ssize_t(count);
}

/* The unit goes away; its own file is removed first, as the write that removes it runs. */
ssize_t delete_store(device *dev, device_attr_file *attr, const char *, size_t count)
{
	scsi_device *sdev = sdev_of(dev);
	// This reference keeps sdev valid through its own removal. Failure to get one means the unit
	// can no longer be used, so there is nothing to delete.
	if (scsi_device_get(sdev))
		return -ENODEV;
	// Removing a sysfs file waits for the callbacks running in it to finish. This write is such a
	// callback, so without dropping its protection the removal would wait for itself.
	kernfs_node *kn = sysfs_drop_active_protection(&dev->object, &attr->attr);
	device_remove_file(dev, attr);
	scsi_device_remove_locked(sdev);
	if (kn)
		sysfs_restore_active_protection(kn);
	// Comes last because it may drop the final reference, after which sdev must not be touched.
	scsi_device_put(sdev);
	return ssize_t(count);
}

ssize_t serial_show(device *dev, device_attr_file *, char *buf)
{
	// The size passed is one byte short of the page, which leaves room for the newline: an
	// 8-character serial puts it at buf[8] and returns 9.
	int n = scsi_device_serial_string(sdev_of(dev), buf, PAGE_SIZE - 1);
	if (n < 0)
		return n;
	buf[n] = '\n';
	return n + 1;
}

ssize_t wwid_show(device *dev, device_attr_file *, char *buf)
{
	int n = scsi_device_id_string(sdev_of(dev), buf, PAGE_SIZE - 1);
	if (n < 0)
		return n;
	buf[n] = '\n';
	return n + 1;
}

/* The names of the device-info flag bits, in bit order (null: no name). */
constexpr const char *devinfo_flag_names[] = {
    "NOLUN",         "FORCELUN",      "BORKEN",         "KEY",
    "SINGLELUN",     "NOTQ",          "SPARSELUN",      "MAX5LUN",
    "ISROM",         "LARGELUN",      "INQUIRY_36",     "IGN_MEDIA_CHANGE",
    "NOSTARTONADD",  "NO_VPD_SIZE",   nullptr,          nullptr,
    nullptr,         "REPORTLUN2",    "NOREPORTLUN",    "NOT_LOCKABLE",
    "NO_ULD_ATTACH", "SELECT_NO_ATN", "RETRY_HWERROR",  "MAX_512",
    nullptr,         "NO_DIF",        "SKIP_VPD_PAGES", nullptr,
    "TRY_VPD_PAGES", "NO_RSOC",       "MAX_1024",       "UNMAP_LIMIT_WS",
    "RETRY_ITF",     "RETRY_ASC_C1",  "SKIP_IO_HINTS",
};
// Ties the table to the literal 35 that blacklist_show uses as its bound; a name added to the
// table needs both numbers changed.
static_assert(sizeof(devinfo_flag_names) / sizeof(devinfo_flag_names[0]) == 35);

ssize_t blacklist_show(device *dev, device_attr_file *, char *buf)
{
	u64 flags = sdev_of(dev)->sdev_bflags;
	int n = 0;
	// Flags 0x4001 print "NOLUN INVALID_BIT(14)": bit 0 has a name, while bit 14 is a null entry.
	// Bits from 35 up lie outside the table and are printed by number too.
	for (unsigned bit = 0; bit < 64; bit++) {
		if (!(flags & (1ull << bit)))
			continue;
		const char *sep = n ? " " : "";
		const char *name = bit < 35 ? devinfo_flag_names[bit] : nullptr;
		if (name)
			n += sysfs_emit_at(buf, n, "%s%s", sep, name);
		else
			n += sysfs_emit_at(buf, n, "%sINVALID_BIT(%u)", sep, bit);
	}
	// With no flag set nothing is written, not even a newline, and the file reads as empty.
	if (n)
		n += sysfs_emit_at(buf, n, "\n");
	return n;
}

/* The supported-events files: event n's bit. */
template <unsigned N>
ssize_t evt_show(device *dev, device_attr_file *, char *buf)
{
	// N is fixed by the template argument, so one function body serves the six event files without
	// looking at the attribute.
	return sysfs_emit(buf, "%d\n", (sdev_of(dev)->supported_events >> N) & 1 ? 1 : 0);
}

template <unsigned N>
ssize_t evt_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	unsigned long v = simple_strtoul(buf, nullptr, 0);
	// Only 0 and 1 pass; text without a number parses as 0 and therefore clears the bit.
	if (v > 1)
		return -EINVAL;
	// For evt_media_change N is 1, so writing 1 sets mask 0x2 and writing 0 clears it, leaving the
	// other events' bits as they were.
	if (v)
		sdev_of(dev)->supported_events |= 1u << N;
	else
		sdev_of(dev)->supported_events &= ~(1u << N);
	return ssize_t(count);
}

ssize_t cdl_supported_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", sdev_of(dev)->cdl_supported ? 1 : 0);
}

ssize_t cdl_enable_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", sdev_of(dev)->cdl_enable ? 1 : 0);
}

ssize_t cdl_enable_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	bool v;
	if (kstrtobool(buf, &v))
		return -EINVAL;
	TRY(scsi_cdl_set(sdev_of(dev), v));
	return ssize_t(count);
}

ssize_t queue_ramp_up_period_show(device *dev, device_attr_file *, char *buf)
{
	// Kept in jiffies but shown in milliseconds: 30 jiffies at HZ 250 read as 120.
	return sysfs_emit(buf, "%u\n", unsigned(sdev_of(dev)->queue_ramp_up_period * 1000 / HZ));
}

ssize_t queue_ramp_up_period_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	unsigned ms;
	TRY(kstrtouint(buf, 10, &ms));
	sdev_of(dev)->queue_ramp_up_period = __msecs_to_jiffies(ms);
	return ssize_t(count);
}

// The name serves three times: as the file name, as the prefix of the _show function and as that
// of the _attr object, so the three must agree.
#define SDEV_RO(name) constinit device_attr_file name##_attr = {{#name, 0444}, name##_show, nullptr}
#define SDEV_RW(name) \
	constinit device_attr_file name##_attr = {{#name, 0644}, name##_show, name##_store}

SDEV_RO(device_blocked);
SDEV_RO(type);
SDEV_RO(scsi_level);
SDEV_RO(device_busy);
SDEV_RO(vendor);
SDEV_RO(model);
SDEV_RO(rev);
SDEV_RO(iocounterbits);
SDEV_RO(iorequest_cnt);
SDEV_RO(iodone_cnt);
SDEV_RO(ioerr_cnt);
SDEV_RO(iotmo_cnt);
SDEV_RO(modalias);
SDEV_RW(queue_depth);
SDEV_RW(queue_type);
SDEV_RW(timeout);
SDEV_RW(eh_timeout);
// Written out by hand because its functions are called sdev_state_show and sdev_state_store, which
// the macros would not derive from "state".
constinit device_attr_file state_attr = {{"state", 0644}, sdev_state_show, sdev_state_store};
// Mode 0200 goes with the null show function: the file can only be written.
constinit device_attr_file rescan_attr = {{"rescan", 0200}, nullptr, rescan_store};
constinit device_attr_file delete_attr = {{"delete", 0200}, nullptr, delete_store};
SDEV_RO(cdl_supported);
SDEV_RW(cdl_enable);
SDEV_RW(queue_ramp_up_period);
SDEV_RO(serial);
SDEV_RO(wwid);
SDEV_RO(blacklist);
#define SDEV_EVT(name, n) \
	constinit device_attr_file name##_attr = {{#name, 0644}, evt_show<n>, evt_store<n>}
// The second argument is the bit number in supported_events that the file reads and writes.
SDEV_EVT(evt_media_change, 1);
SDEV_EVT(evt_inquiry_change_reported, 2);
SDEV_EVT(evt_capacity_change_reported, 3);
SDEV_EVT(evt_soft_threshold_reached, 4);
SDEV_EVT(evt_mode_parameter_change_reported, 5);
SDEV_EVT(evt_lun_change_reported, 6);

// The closing null ends the list. sdev_attr_mode is asked about each entry and can change its mode
// or hide it.
constinit sysfs_attribute *sdev_attrs[] = {
    &device_blocked_attr.attr,
    &type_attr.attr,
    &scsi_level_attr.attr,
    &device_busy_attr.attr,
    &vendor_attr.attr,
    &model_attr.attr,
    &rev_attr.attr,
    &rescan_attr.attr,
    &delete_attr.attr,
    &state_attr.attr,
    &timeout_attr.attr,
    &eh_timeout_attr.attr,
    &iocounterbits_attr.attr,
    &iorequest_cnt_attr.attr,
    &iodone_cnt_attr.attr,
    &ioerr_cnt_attr.attr,
    &iotmo_cnt_attr.attr,
    &modalias_attr.attr,
    &queue_depth_attr.attr,
    &queue_type_attr.attr,
    &queue_ramp_up_period_attr.attr,
    &cdl_supported_attr.attr,
    &cdl_enable_attr.attr,
    &serial_attr.attr,
    &wwid_attr.attr,
    &blacklist_attr.attr,
    &evt_media_change_attr.attr,
    &evt_inquiry_change_reported_attr.attr,
    &evt_capacity_change_reported_attr.attr,
    &evt_soft_threshold_reached_attr.attr,
    &evt_mode_parameter_change_reported_attr.attr,
    &evt_lun_change_reported_attr.attr,
    nullptr,
};

/* The INQUIRY data and the cached VPD pages as binary files. */
ssize_t bytes_at(const u8 *data, size_t len, char *buf, loff_t pos, size_t count)
{
	// Returning 0 tells the reader it has reached the end. The check also ensures that the
	// subtraction below can't wrap.
	if (pos < 0 || size_t(pos) >= len)
		return 0;
	// With len 96, pos 64 and count 4096, the remaining 32 bytes are copied.
	size_t n = len - size_t(pos) < count ? len - size_t(pos) : count;
	memcpy(buf, data + pos, n);
	return ssize_t(n);
}

ssize_t inquiry_read(file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t pos,
		     size_t count)
{
	scsi_device *sdev = sdev_of(record_of(kobj, device, object));
	if (!sdev->inquiry)
		return -EINVAL;
	// At least 36 bytes, the standard INQUIRY length, are offered even if inquiry_len is smaller,
	// so the buffer must hold no fewer than that.
	unsigned len = sdev->inquiry_len > 36 ? sdev->inquiry_len : 36;
	return bytes_at(sdev->inquiry, len, buf, pos, count);
}

/* The cached page a "vpd_pgNN" file shows: NN is the page code in hexadecimal. */
scsi_vpd *vpd_of(scsi_device *sdev, const sysfs_bin_attribute *attr)
{
	// Skips the six characters of "vpd_pg", so "vpd_pg83" gives 0x83. The attribute names must
	// keep this form. The caller must hold the RCU read lock for as long as it uses the returned
	// page.
	switch (simple_strtoul(attr->attr.name + 6, nullptr, 16)) {
	case 0x00:
		return rcu_dereference(sdev->vpd_pg0);
	case 0x80:
		return rcu_dereference(sdev->vpd_pg80);
	case 0x83:
		return rcu_dereference(sdev->vpd_pg83);
	case 0x89:
		return rcu_dereference(sdev->vpd_pg89);
	case 0xb0:
		return rcu_dereference(sdev->vpd_pgb0);
	case 0xb1:
		return rcu_dereference(sdev->vpd_pgb1);
	case 0xb2:
		return rcu_dereference(sdev->vpd_pgb2);
	case 0xb7:
		return rcu_dereference(sdev->vpd_pgb7);
	default:
		return nullptr;
	}
}

ssize_t vpd_read(file *, kobject *kobj, const sysfs_bin_attribute *attr, char *buf, loff_t pos,
		 size_t count)
{
	scsi_device *sdev = sdev_of(record_of(kobj, device, object));
	// The lock covers the copy as well as the lookup, so a page replaced meanwhile by a refresh
	// isn't freed while it is being read.
	rcu_read_lock();
	const scsi_vpd *v = vpd_of(sdev, attr);
	ssize_t n = v ? bytes_at(v->data, size_t(v->len), buf, pos, count) : -EINVAL;
	rcu_read_unlock();
	return n;
}

constinit sysfs_bin_attribute inquiry_bin = {{"inquiry", 0444}, 0,       nullptr, nullptr,
					     inquiry_read,      nullptr, nullptr, nullptr};
// The name given here is also the input of vpd_of, so a new file needs a matching case in its
// switch.
#define SDEV_VPD(name)                                                                        \
	constinit sysfs_bin_attribute name##_bin = {{#name, 0444}, 0,       nullptr, nullptr, \
						    vpd_read,      nullptr, nullptr, nullptr}
SDEV_VPD(vpd_pg0);
SDEV_VPD(vpd_pg83);
SDEV_VPD(vpd_pg80);
SDEV_VPD(vpd_pg89);
SDEV_VPD(vpd_pgb0);
SDEV_VPD(vpd_pgb1);
SDEV_VPD(vpd_pgb2);
SDEV_VPD(vpd_pgb7);

constinit const sysfs_bin_attribute *const sdev_bin_attrs[] = {
    &inquiry_bin,  &vpd_pg0_bin,  &vpd_pg83_bin, &vpd_pg80_bin, &vpd_pg89_bin,
    &vpd_pgb0_bin, &vpd_pgb1_bin, &vpd_pgb2_bin, &vpd_pgb7_bin, nullptr,
};

/* A VPD file only for a page the device has. */
u16 sdev_bin_mode(kobject *kobj, const sysfs_bin_attribute *attr, int)
{
	if (attr == &inquiry_bin)
		return attr->attr.mode;
	scsi_device *sdev = sdev_of(record_of(kobj, device, object));
	rcu_read_lock();
	// Only a comparison with null leaves the read section; the page itself is not used after the
	// unlock.
	bool present = vpd_of(sdev, attr) != nullptr;
	rcu_read_unlock();
	// Mode 0 means that the file is not created.
	return present ? attr->attr.mode : 0;
}

/* "queue_depth" is read-only without the template's change-queue-depth hook. */
u16 sdev_attr_mode(kobject *kobj, sysfs_attribute *attr, int)
{
	device *dev = record_of(kobj, device, object);
	if (attr == &queue_depth_attr.attr && !sdev_of(dev)->host->hostt->change_queue_depth)
		return 0444;
	// Without the hook the ramp-up period is hidden altogether, whereas queue_depth stays
	// readable.
	if (attr == &queue_ramp_up_period_attr.attr &&
	    !sdev_of(dev)->host->hostt->change_queue_depth)
		return 0;
	return attr->mode;
}

constinit const sysfs_attribute_group sdev_attr_group = {
    .visible_mode = sdev_attr_mode,
    .bin_visible_mode = sdev_bin_mode,
    .attrs = sdev_attrs,
    .bin_attrs = sdev_bin_attrs,
};
constinit const sysfs_attribute_group *const sdev_attr_groups[] = {&sdev_attr_group, nullptr};

/*
 * The bus's power operations: a SCSI device is quiesced around its driver's
 * system-sleep operations, and the block layer is told of runtime ones.
 */
const dev_pm_operations *driver_pm(device *dev)
{
	// Null for an unbound device, which the callers treat as having no operation to run.
	return dev->driver ? dev->driver->pm : nullptr;
}

int pm_sleep_down(device *dev, int (*dev_pm_operations::*op)(device *))
{
	if (!scsi_is_sdev_device(dev))
		return 0;
	scsi_device *sdev = scsi_device_of(dev);
	// Quiescing comes first, so ordinary requests are already held back when the driver's
	// operation runs.
	TRY(scsi_device_enter_quiesce(sdev));
	const dev_pm_operations *pm = driver_pm(dev);
	int err = pm && pm->*op ? (pm->*op)(dev) : 0;
	// A device whose suspend step fails gets no matching resume call, so the quiesce has to be
	// undone here.
	if (err)
		scsi_device_leave_quiesce(sdev);
	return err;
}

int pm_sleep_up(device *dev, int (*dev_pm_operations::*op)(device *))
{
	if (!scsi_is_sdev_device(dev))
		return 0;
	const dev_pm_operations *pm = driver_pm(dev);
	int err = pm && pm->*op ? (pm->*op)(dev) : 0;
	// The reverse order of pm_sleep_down: the driver wakes its device before ordinary requests
	// flow again. This runs even if the operation failed, or the queue would stay quiesced.
	scsi_device_leave_quiesce(scsi_device_of(dev));
	return err;
}

/* Before system sleep a host's scans finish, so that no device is added meanwhile. */
int bus_pm_prepare(device *dev)
{
	if (scsi_is_host_device(dev))
		(void)scsi_wait_async_scans();
	return 0;
}

// The wrappers come in pairs: suspend, freeze and poweroff quiesce the unit, and resume, thaw and
// restore release it. Each names its driver operation by a member pointer.
int bus_pm_suspend(device *dev)
{
	return pm_sleep_down(dev, &dev_pm_operations::suspend);
}
int bus_pm_freeze(device *dev)
{
	return pm_sleep_down(dev, &dev_pm_operations::freeze);
}
int bus_pm_poweroff(device *dev)
{
	return pm_sleep_down(dev, &dev_pm_operations::poweroff);
}
int bus_pm_resume(device *dev)
{
	return pm_sleep_up(dev, &dev_pm_operations::resume);
}
int bus_pm_thaw(device *dev)
{
	return pm_sleep_up(dev, &dev_pm_operations::thaw);
}
int bus_pm_restore(device *dev)
{
	return pm_sleep_up(dev, &dev_pm_operations::restore);
}

int bus_pm_runtime_suspend(device *dev)
{
	if (!scsi_is_sdev_device(dev))
		return 0;
	request_queue *q = scsi_device_of(dev)->request_queue;
	// Fails while the queue still has requests in use, and then the driver's suspend is not
	// called.
	TRY(blk_pre_runtime_suspend(q));
	const dev_pm_operations *pm = driver_pm(dev);
	int err = pm && pm->runtime_suspend ? pm->runtime_suspend(dev) : 0;
	// Gets the driver's result, so the queue is marked suspended on success and active again on
	// failure.
	blk_post_runtime_suspend(q, err);
	return err;
}

int bus_pm_runtime_resume(device *dev)
{
	if (!scsi_is_sdev_device(dev))
		return 0;
	request_queue *q = scsi_device_of(dev)->request_queue;
	blk_pre_runtime_resume(q);
	const dev_pm_operations *pm = driver_pm(dev);
	int err = pm && pm->runtime_resume ? pm->runtime_resume(dev) : 0;
	// Runs whether or not the driver's resume succeeded; the error goes only to the caller.
	blk_post_runtime_resume(q);
	return err;
}

/* A SCSI device that goes idle suspends after its autosuspend delay, never at once. */
int bus_pm_runtime_idle(device *dev)
{
	if (!scsi_is_sdev_device(dev))
		return 0;
	// Restarts the autosuspend delay from now, so the request below takes effect only after a full
	// delay without use.
	pm_runtime_mark_busy(dev);
	(void)__pm_runtime_suspend(dev, PM_RT_AUTO | PM_RT_ASYNC);
	// A nonzero result stops the power core from suspending the device itself right after this
	// callback; the 0 returned for other devices lets it go ahead.
	return -EBUSY;
}

constexpr dev_pm_operations scsi_bus_pm_operations = {
    .prepare = bus_pm_prepare,
    .suspend = bus_pm_suspend,
    .resume = bus_pm_resume,
    .freeze = bus_pm_freeze,
    .thaw = bus_pm_thaw,
    .poweroff = bus_pm_poweroff,
    .restore = bus_pm_restore,
    .runtime_suspend = bus_pm_runtime_suspend,
    .runtime_resume = bus_pm_runtime_resume,
    .runtime_idle = bus_pm_runtime_idle,
};

} // namespace

const device_type scsi_dev_type = {
    .name = "scsi_device", .groups = sdev_attr_groups, .release = scsi_device_final_free};
const device_type scsi_target_type = {.name = "scsi_target", .release = scsi_target_final_free};
const device_type scsi_host_type_object = {.name = "scsi_host"};

extern "C" {

const bus_type scsi_bus_type = {
    .name = "scsi",
    .match = scsi_bus_match_hook,
    .uevent = scsi_bus_modalias_uevent,
    .probe = scsi_bus_probe_forward,
    .remove = scsi_bus_remove_forward,
    .shutdown = scsi_bus_shutdown_forward,
    .pm = &scsi_bus_pm_operations,
};

/* The class device of a SCSI device holds a reference on its bus device. */
void sdev_class_release(device *dev)
{
	// Balances the get_device on the parent in scsi_device_sysfs_add.
	put_device(dev->parent);
}

const device_class scsi_device_class = {.name = "scsi_device", .dev_release = sdev_class_release};

int scsi_register_interface(class_interface *intf)
{
	if (!intf)
		return -ENODEV;
	// Overwrites whatever class the caller set, so the interface is attached to the "scsi_device"
	// class.
	intf->cls = &scsi_device_class;
	return class_interface_register(intf);
}

int __scsi_register_driver(scsi_upper_driver *drv, struct module *owner)
{
	drv->gendrv.bus = &scsi_bus_type;
	drv->gendrv.owner = owner;
	/* A driver that kept its hooks in the embedded record reaches them through these. */
	if (!drv->probe && drv->gendrv.probe)
		drv->probe = scsi_driver_legacy_probe;
	if (!drv->remove && drv->gendrv.remove)
		drv->remove = scsi_driver_legacy_remove;
	if (!drv->shutdown && drv->gendrv.shutdown)
		drv->shutdown = scsi_driver_legacy_shutdown;
	// Must follow the assignments above, since registration can probe units already on the bus
	// before it returns.
	return driver_register(&drv->gendrv);
}

void scsi_async_suspend_allow(device *dev)
{
	// The flag is left alone once the power core has prepared the device, because a sleep
	// transition is then under way. Only the first five characters of the scan type are compared.
	if (!strncmp(scsi_scan_type, "async", 5) && !(dev->power.flags & DEV_PM_PREPARED))
		dev->power.flags |= DEV_PM_ASYNC_ALLOWED;
}

int scsi_device_sysfs_add(scsi_device *dev)
{
	if (WARN_ON_ONCE(dev->bits & sdev_bit_pseudo))
		return -EINVAL;
	// Without the bus this succeeds but adds nothing. The visible bit stays clear, so
	// scsi_device_remove won't try to delete the devices.
	if (!bus_registered(&scsi_bus_type))
		return 0;
	scsi_target *target = dev->sdev_target;
	// Units can share a target, so only the first one added registers it.
	if (target && !device_is_registered(&target->dev)) {
		int err = device_add(&target->dev);
		if (err) {
			_dev_printk(KERN_ERR, &target->dev, "target device_add failed, error %d\n",
				    err);
			return err;
		}
		target->state = 1; /* running */
		(void)pm_runtime_set_status_checked(&target->dev, RPM_ACTIVE);
		// The active status is set before this call because runtime power management accepts a
		// direct status change only while disabled. The same order is kept for the unit below.
		pm_runtime_enable(&target->dev);
		scsi_async_suspend_allow(&target->dev);
	}
	device *gendev = &dev->sdev_gendev;
	scsi_async_suspend_allow(gendev);
	/* Awake from here; it may suspend by itself only when its host driver says so. */
	if (target)
		(void)scsi_target_pm_get(target);
	(void)pm_runtime_set_status_checked(gendev, RPM_ACTIVE);
	// Forbidding holds the unit awake until user space allows runtime suspend through its
	// power/control file.
	if (!(dev->bits & sdev_bit_runtime_autosuspend))
		pm_runtime_forbid(gendev);
	pm_runtime_enable(gendev);
	if (target)
		scsi_target_pm_put(target);
	(void)scsi_autopm_get_device(dev);
	// May probe an upper driver at once. The reference taken just before keeps the unit awake
	// meanwhile, and each way out below gives it back.
	int added = device_add(gendev);
	if (added) {
		sdev_printk(KERN_INFO, dev, "failed to add device: %d\n", added);
		scsi_autopm_put_device(dev);
		return added;
	}
	/* The class device "scsi_device" beside it, with the template's device files. */
	device *cd = &dev->sdev_dev;
	device_initialize(cd);
	// The class device owns this reference on its parent; sdev_class_release drops it.
	cd->parent = get_device(&dev->sdev_gendev);
	cd->cls = &scsi_device_class;
	cd->groups = dev->host->hostt->sdev_groups;
	scsi_async_suspend_allow(cd);
	int err = dev_set_name(cd, "%s", dev_name(&dev->sdev_gendev));
	if (!err)
		err = device_add(cd);
	if (err) {
		sdev_printk(KERN_INFO, dev, "failed to add class device: %d\n", err);
		// After device_initialize the class device must be given up by put_device, whose release
		// also drops the parent reference. The bus device is then deleted, since it was added
		// successfully.
		put_device(cd);
		device_del(&dev->sdev_gendev);
		scsi_autopm_put_device(dev);
		return err;
	}
	// Set only once both devices are in place, because scsi_device_remove takes it to mean that
	// both must be deleted.
	dev->bits |= sdev_bit_is_visible;
	scsi_autopm_put_device(dev);
	return 0;
}

int scsi_device_reprobe(scsi_device *dev)
{
	device *gendev = &dev->sdev_gendev;
	int ret = 0;
	// Keeps an upper driver from binding or unbinding while its rescan hook is in use.
	device_lock(gendev);
	// A queue restricted to power-management requests would hold up the commands sent below, with
	// the device lock still taken; the caller gets -EAGAIN instead.
	if (dev->sdev_state != SDEV_RUNNING ||
	    atomic_read(&dev->request_queue->pm_only_count) > 0) {
		ret = -EAGAIN;
	} else {
		// The pages are refreshed before the rescan hook, so the upper driver sees current data.
		scsi_device_refresh_vpd(dev);
		scsi_cdl_probe(dev);
		if (dev->upper && dev->upper->rescan)
			dev->upper->rescan(gendev);
	}
	device_unlock(gendev);
	return ret;
}

void scsi_device_remove_locked(scsi_device *dev)
{
	scsi_host *host = dev->host;
	// Takes the scan mutex itself, so a caller must not already hold it.
	mutex_lock(&host->scan_mutex);
	scsi_device_teardown(dev);
	mutex_unlock(&host->scan_mutex);
}

void scsi_device_remove(scsi_device *dev)
{
	// Makes a second removal harmless: the state is set to SDEV_DEL at the end of the first.
	if (dev->sdev_state == SDEV_DEL)
		return;
	if (dev->bits & sdev_bit_is_visible) {
		// Where the current state doesn't allow SDEV_CANCEL, the unit is moved straight to
		// SDEV_DEL.
		if (scsi_device_change_state(dev, SDEV_CANCEL))
			(void)scsi_device_change_state(dev, SDEV_DEL);
		// The class device is a child of the bus device, so it goes first. Its put drops the
		// reference from device_initialize, and the release then lets go of the parent.
		device_del(&dev->sdev_dev);
		put_device(&dev->sdev_dev);
		device_del(&dev->sdev_gendev);
		dev->bits &= ~sdev_bit_is_visible;
	}
	// Assigned directly, so a unit that was never made visible also ends in this state.
	dev->sdev_state = SDEV_DEL;
}

} // extern "C"

int scsi_sysfs_setup(void)
{
	// Has to run before units are added, as scsi_device_sysfs_add skips them silently while the
	// bus is unregistered.
	TRY(bus_register(&scsi_bus_type));
	int err = class_register(&scsi_device_class);
	if (err)
		bus_unregister(&scsi_bus_type);
	return err;
}

void scsi_sysfs_teardown(void)
{
	// Undoes scsi_sysfs_setup in reverse order.
	class_unregister(&scsi_device_class);
	bus_unregister(&scsi_bus_type);
}
