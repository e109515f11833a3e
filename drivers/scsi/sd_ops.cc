/*
 * The disk driver's operations beyond reads and writes: START STOP UNIT,
 * shutdown, suspend and resume (system and runtime), media events, and the
 * attribute files of the "scsi_disk" class device.
 */
#include <norva/capability.h>
#include <norva/blk_mq.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/kstrtox.h>
#include <norva/printk.h>
#include <norva/pm_runtime.h>
#include <norva/scsi.h>
#include <norva/scsi_driver.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/string_helpers.h>
#include <norva/sysfs.h>

#include "sd_internal.h"

namespace
{

// Turns power events, media polls and attribute writes into SCSI commands or changes to the
// scsi_disk record. Callbacks given a SCSI device reach the record through upper_data, which can
// be null; gendisk callbacks use private_data, and attribute files use the class device embedded
// in the record. System and runtime power callbacks meet in sd_power_down and sd_power_up, whose
// sd_start_stop_unit calls depend on the same manage bits that the attribute files set. A cache
// flush goes before a stop. Stores that affect queue limits start an update, edit the local copy
// and commit it.
scsi_disk *disk_of(scsi_device *dev)
{
	return static_cast<scsi_disk *>(dev->upper_data);
}

// The flags are 64 bits wide, so the test compares with zero before narrowing to bool; callers
// also print the result as 0 or 1.
bool managed(const scsi_device *dev, u64 bit)
{
	return (dev->bits & bit) != 0;
}

/* Runtime-suspended: only while runtime power management of the device is enabled. */
bool runtime_suspended(const device *dev)
{
	return !pm_rt_disabled(dev) && dev->power.runtime_status == RPM_SUSPENDED;
}

// A flush is worth sending only when the device caches writes and a medium is there to receive
// them. Shutdown and suspend share this test so that they agree on when to flush.
bool write_cache_with_media(const scsi_disk *sd)
{
	return (sd->flags & sd_flag_wce) && sd->media_present;
}

} // namespace

extern "C" {

/* START STOP UNIT; power conditions ACTIVE or STANDBY for a device that asks for them. */
int sd_start_stop_unit(scsi_disk *sd, bool start)
{
	scsi_device *dev = sd->device;
	if (!sd_device_online(dev))
		return -ENODEV;
	u8 cdb[6] = {0x1b};
	if (start)
		cdb[4] |= 0x01;
	// The power condition sits in the upper four bits beside the START bit: a start sends 0x11 and
	// a stop 0x30. Devices without the flag get plain 0x01 or 0x00.
	if (dev->bits & sdev_bit_start_stop_pwr_cond)
		cdb[4] |= start ? 0x10 : 0x30;
	scsi_sense_summary s = {};
	// Unit attentions with code 0x29 report a power-on or reset, which is expected around a start
	// or stop, so they are retried up to three times. The empty entry ends the list.
	scsi_failure_rule rules[] = {
	    {SAM_STAT_CHECK_CONDITION, SK_UNIT_ATTENTION, 0, 0x29, 0x00, 3, 0},
	    {SAM_STAT_CHECK_CONDITION, SK_UNIT_ATTENTION, 0, 0x29, 0x01, 3, 0},
	    {SAM_STAT_CHECK_CONDITION, SK_UNIT_ATTENTION, 0, 0x29, 0x02, 3, 0},
	    {},
	};
	scsi_failure_table failures = {3, 0, rules};
	// Suspend and resume callbacks issue this command too, so its request is allocated with the
	// power-management flag.
	scsi_exec_options args = {.sshdr = &s, .req_flags = BLK_ALLOC_PM, .failures = &failures};
	int result =
	    scsi_execute_cmd(dev, cdb, IO_OP_DRV_IN, nullptr, 0, 30 * HZ, sd->max_retries, &args);
	if (!result)
		return 0;
	sd_failed_result_print(sd, "Start/Stop Unit failed", result);
	// Sense data is meaningful only for a positive result; a negative one is an error from
	// submitting the command and goes straight to -EIO.
	if (result > 0 && scsi_sense_valid(&s)) {
		sd_sense_print(sd, &s);
		// No medium counts as success, since there is nothing to spin up or down. An empty
		// removable drive therefore does not make a suspend or resume fail.
		if (s.asc == 0x3a)
			return 0;
	}
	return -EIO;
}

/* At power-off or restart: the cache written back, the disk stopped as its policy says. */
void sd_disk_shutdown(scsi_device *dev)
{
	scsi_disk *sd = disk_of(dev);
	// A runtime-suspended disk already went through sd_power_down, so sending it more commands
	// here would be pointless.
	if (!sd || runtime_suspended(&dev->sdev_gendev))
		return;
	// The flush must precede the stop, because a stopped disk may be unable to write its cache
	// out. Its result is dropped: shutdown returns nothing and goes on regardless.
	if (write_cache_with_media(sd)) {
		sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name, "Synchronizing SCSI cache\n");
		(void)sd_flush_device_cache(sd);
	}
	bool stop;
	// A restart consults manage_restart alone. With only manage_system_start_stop set, for
	// example, a restart leaves the disk spinning while a power-off stops it. Outside a restart
	// the system flag suffices in every phase; the shutdown flag adds power-off, and the runtime
	// flag adds a call made while the kernel is still running.
	if (kernel_phase == KERNEL_PHASE_RESTART)
		stop = managed(dev, sdev_bit_manage_restart);
	else
		stop = managed(dev, sdev_bit_manage_system_start_stop) ||
		       (kernel_phase == KERNEL_PHASE_POWER_OFF &&
			managed(dev, sdev_bit_manage_shutdown)) ||
		       (kernel_phase == KERNEL_PHASE_RUNNING &&
			managed(dev, sdev_bit_manage_runtime_start_stop));
	if (stop) {
		sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name, "Stopping disk\n");
		(void)sd_start_stop_unit(sd, false);
	}
}

/* Suspend: the cache written back, then the disk stopped when that is managed. */
int sd_power_down(scsi_disk *sd, bool runtime)
{
	// No disk is attached to the SCSI device, so the suspend succeeds with nothing to do.
	if (!sd)
		return 0;
	scsi_device *dev = sd->device;
	bool quiet = dev->bits & sdev_bit_silence_suspend;
	if (write_cache_with_media(sd)) {
		if (!quiet)
			sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name,
					   "Synchronizing SCSI cache\n");
		int err = sd_flush_device_cache(sd);
		// A device that has gone away has no cache left to save, so -ENODEV does not hold up the
		// suspend. Other flush errors abort it before the disk is stopped, leaving the disk
		// running and not marked suspended.
		if (err && err != -ENODEV)
			return err;
	}
	// System and runtime suspend have separate policies. With only the runtime flag set, a system
	// suspend flushes the cache but sends no stop.
	if (managed(dev, runtime ? sdev_bit_manage_runtime_start_stop
				 : sdev_bit_manage_system_start_stop)) {
		if (!quiet)
			sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name, "Stopping disk\n");
		int err = sd_start_stop_unit(sd, false);
		// A failed stop aborts a runtime suspend, which merely leaves the disk active. A system
		// suspend carries on, so that one disk does not block the whole machine; the cache is
		// already flushed by then.
		if (err && runtime)
			return err;
	}
	sd->flags |= sd_flag_suspended;
	return 0;
}

// Counterpart of sd_power_down, choosing by the same policy bit. The suspended flag is cleared
// only once the disk is usable again: at once when starts are not managed, otherwise after a
// successful start. If the start fails, the error is returned and the flag stays set.
int sd_power_up(scsi_disk *sd, bool runtime)
{
	if (!sd)
		return 0;
	scsi_device *dev = sd->device;
	if (!managed(dev, runtime ? sdev_bit_manage_runtime_start_stop
				  : sdev_bit_manage_system_start_stop)) {
		sd->flags &= ~sd_flag_suspended;
		return 0;
	}
	sdev_prefix_printk(KERN_NOTICE, dev, sd->disk_name, "Starting disk\n");
	TRY(sd_start_stop_unit(sd, true));
	// The upper driver's resume hook runs after the start so that it finds a started disk. Its
	// result does not affect the resume.
	if (dev->upper && dev->upper->resume)
		(void)dev->upper->resume(&dev->sdev_gendev);
	sd->flags &= ~sd_flag_suspended;
	return 0;
}

/* The media-change event: TEST UNIT READY tells whether a medium is there. */
unsigned sd_media_events(gendisk *disk, unsigned)
{
	auto *sd = static_cast<scsi_disk *>(disk->private_data);
	scsi_device *dev = sd->device;
	// An offline device cannot answer TEST UNIT READY, so its medium is taken as gone without a
	// command being sent.
	if (!sd_device_online(dev)) {
		sd_medium_absent_mark(sd);
		goto out;
	}
	{
		scsi_sense_summary s = {};
		int result = scsi_test_unit_ready(dev, 30 * HZ, sd->max_retries, &s);
		// Submission errors and transport failures count as no medium, as does sense data saying
		// so. Another failed status, such as a unit attention with different sense, still counts
		// as a medium being present.
		bool absent =
		    result < 0 || scsi_host_byte(result) || sd_medium_absent_check(result, &s);
		if (absent) {
			sd_medium_absent_mark(sd);
		} else {
			// Only the step from absent to present sets the changed bit here, so repeated polls of
			// the same medium raise no event. Removal is recorded by sd_medium_absent_mark.
			if (!sd->media_present)
				dev->bits |= sdev_bit_changed;
			sd->media_present = 1;
		}
	}
out:
	unsigned events = (dev->bits & sdev_bit_changed) ? DISK_EVENT_MEDIA_CHANGE : 0;
	// The bit is consumed by the poll that reports it, so a change is delivered once.
	dev->bits &= ~sdev_bit_changed;
	return events;
}

/* The disk's unique id: a designator of the requested type from page 0x83. */
int sd_unique_id(gendisk *disk, u8 *id, int type)
{
	auto *sd = static_cast<scsi_disk *>(disk->private_data);
	// The page can be replaced while it is read, so the pointer is used only inside the RCU
	// section and the designator is extracted before the unlock. A device without the page yields
	// -ENXIO.
	rcu_read_lock();
	const scsi_vpd *v = rcu_dereference(sd->device->vpd_pg83);
	int n = v ? scsi_vpd_unique_id(v->data, unsigned(v->len), id, unsigned(type)) : -ENXIO;
	rcu_read_unlock();
	return n;
}

/* The host template's hook, when it has one. */
void sd_capacity_unlock_hook(gendisk *disk)
{
	auto *sd = static_cast<scsi_disk *>(disk->private_data);
	scsi_device *dev = sd->device;
	if (dev->host->hostt->unlock_native_capacity)
		dev->host->hostt->unlock_native_capacity(dev);
}

/* After a reset the next medium-access time-out counts again. */
void sd_error_reset(scsi_command *cmd)
{
	scsi_disk *sd = disk_of(cmd->device);
	if (sd)
		sd->ignore_medium_access_errors = false;
}

} // extern "C"

namespace
{

/* The power-management operations: the disk of the SCSI device the driver is bound to. */
scsi_disk *pm_disk(device *dev)
{
	return disk_of(record_of(dev, scsi_device, sdev_gendev));
}

// Serves both suspend and poweroff. A disk that is already runtime-suspended has had its cache
// flushed, so it is left as it is rather than woken for a second flush.
int sd_pm_sleep_off(device *dev)
{
	scsi_disk *sd = pm_disk(dev);
	if (runtime_suspended(dev))
		return 0;
	return sd_power_down(sd, false);
}

int sd_pm_sleep_on(device *dev)
{
	scsi_disk *sd = pm_disk(dev);
	if (!sd)
		return 0;
	if (runtime_suspended(dev)) {
		// A runtime-suspended disk normally stays down over a system resume and starts on its next
		// use. The force flag asks for an early start, queued asynchronously so that the system
		// resume does not wait for the spin-up.
		if (sd->device->bits & sdev_bit_force_runtime_start_on_system_start)
			(void)pm_runtime_resume_with_flags(dev, PM_RT_ASYNC);
		return 0;
	}
	return sd_power_up(sd, false);
}

int sd_pm_runtime_off(device *dev)
{
	return sd_power_down(pm_disk(dev), true);
}

// Discards pending sense on devices that ignore media changes, then starts the disk if runtime
// start and stop is managed.
int sd_pm_runtime_on(device *dev)
{
	scsi_disk *sd = pm_disk(dev);
	if (!sd)
		return 0;
	if (sd->device->bits & sdev_bit_ignore_media_change) {
		// REQUEST SENSE makes the device hand over its pending sense, which is read into a local
		// buffer and dropped. The allocation length in byte 4 must match that buffer, here 10
		// bytes. A failure is only logged, and the resume continues.
		u8 cdb[6] = {0x03, 0, 0, 0, 0, 0};
		u8 sense[10] = {};
		cdb[4] = sizeof(sense);
		scsi_exec_options args = {.req_flags = BLK_ALLOC_PM};
		if (scsi_execute_cmd(sd->device, cdb, IO_OP_DRV_IN, sense, sizeof(sense),
				     sd->device->request_queue->request_timeout, 1, &args))
			sdev_prefix_printk(KERN_NOTICE, sd->device, sd->disk_name,
					   "Failed to clear sense data\n");
	}
	return sd_power_up(sd, true);
}

} // namespace

extern "C" {
const dev_pm_operations sd_pm_operations = {
    .suspend = sd_pm_sleep_off,
    .resume = sd_pm_sleep_on,
    .poweroff = sd_pm_sleep_off,
    .restore = sd_pm_sleep_on,
    .runtime_suspend = sd_pm_runtime_off,
    .runtime_resume = sd_pm_runtime_on,
};
}

/* The attribute files of the "scsi_disk" class device. */
namespace
{

// The position encodes the two cache bits: bit 1 is WCE and bit 0 is RCD. "write back" at 2 thus
// means WCE set and RCD clear. cache_type_show and cache_type_store both rely on this order.
constexpr const char *cache_types[] = {"write through", "none", "write back",
				       "write back, no read (daft)"};
// Indexed by the provisioning mode number, which the store handler passes on as the matched
// position; reordering the names would change what each one selects.
constexpr const char *lbp_modes[] = {"full",         "unmap",          "writesame_16",
				     "writesame_10", "writesame_zero", "disabled"};
constexpr const char *zeroing_modes[] = {"write", "writesame", "writesame_16_unmap",
					 "writesame_10_unmap"};

scsi_disk *sd_of(device *dev)
{
	return sd_of_class_device(dev);
}

// Type 0x00 is an ordinary disk and 0x14 a host-managed zoned one. Attributes that make sense for
// neither other type of device use this to refuse the write.
bool disk_type(const scsi_disk *sd)
{
	return sd->device->type == 0x00 || sd->device->type == 0x14;
}

/* Writes a MODE SELECT of the caching page with the new WCE and RCD, then revalidates. */
ssize_t cache_type_mode_select(scsi_disk *sd, bool wce, bool rcd)
{
	scsi_device *dev = sd->device;
	u8 buf[64];
	scsi_mode_header_info data;
	scsi_sense_summary s = {};
	if (scsi_mode_sense(dev, 0x08, 8, 0, buf, sizeof(buf), 30 * HZ, sd->max_retries, &data,
			    nullptr))
		return -EINVAL;
	// The page follows the mode header and the block descriptors. With a 4-byte header and an
	// 8-byte descriptor it starts at 12, leaving at most 52 of the buffer's 64 bytes.
	int offset = data.header_length + data.block_descriptor_length;
	int len = data.length - offset;
	if (len > int(sizeof(buf)) - offset)
		len = int(sizeof(buf)) - offset;
	// Byte 2 holds both cache bits, so a shorter page cannot be edited.
	if (len < 3)
		return -EINVAL;
	u8 *page = buf + offset;
	// Only WCE (0x04) and RCD (0x01) are replaced; the other bits go back as the device reported
	// them.
	page[2] = u8((page[2] & ~0x05) | (wce ? 0x04 : 0) | (rcd ? 0x01 : 0));
	// The top bit of byte 0 says whether the device can save the page. It decides whether a save
	// is requested, and is then cleared because it is reserved in MODE SELECT.
	int sp = page[0] >> 7;
	page[0] &= 0x7f;
	// The device-specific byte from MODE SENSE carries status such as write protection, which must
	// not be sent back in a MODE SELECT.
	data.device_specific = 0;
	if (scsi_mode_select_page(dev, 1, sp, page, len, 30 * HZ, sd->max_retries, &data, &s)) {
		if (scsi_sense_valid(&s))
			sd_sense_print(sd, &s);
		return -EINVAL;
	}
	(void)sd_disk_refresh(sd);
	return 0;
}

ssize_t cache_type_show(device *dev, device_attr_file *, char *buf)
{
	scsi_disk *sd = sd_of(dev);
	unsigned i = ((sd->flags & sd_flag_wce) ? 2 : 0) + ((sd->flags & sd_flag_rcd) ? 1 : 0);
	return sysfs_emit(buf, "%s\n", cache_types[i]);
}

// Accepts one of the cache type names, optionally after "temporary ". With the prefix only the
// driver's view and the queue features change; without it the device's own caching page is
// rewritten.
ssize_t cache_type_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	scsi_disk *sd = sd_of(dev);
	if (!disk_type(sd))
		return -EINVAL;
	const char *text = buf;
	bool temporary = !strncmp(text, "temporary ", 10);
	if (temporary)
		text += 10;
	int i = sysfs_match_string(cache_types, text);
	if (i < 0)
		return -EINVAL;
	bool rcd = i & 1;
	// A write-protected disk has no writes to cache, so WCE is forced off whatever was asked:
	// "write back" is then treated as "write through".
	bool wce = (i & 2) && !sd->write_prot;
	if (temporary) {
		sd->flags |= sd_flag_cache_override;
		sd->flags &= ~(sd_flag_wce | sd_flag_rcd);
		sd->flags |= (wce ? sd_flag_wce : 0) | (rcd ? sd_flag_rcd : 0);
		request_queue *q = sd->device->request_queue;
		// Starting an update takes the queue's limits lock and the commit releases it, so nothing
		// may return in between. The frozen commit waits for requests in flight before the new
		// features apply.
		queue_limits lim = queue_limits_start_update(q);
		sd_flush_features_set(sd, &lim);
		int err = queue_limits_commit_update_frozen(q, &lim);
		return err ? err : ssize_t(count);
	}
	// The override is dropped first because cache_type_mode_select ends by refreshing the disk
	// from the device.
	sd->flags &= ~sd_flag_cache_override;
	ssize_t err = cache_type_mode_select(sd, wce, rcd);
	return err ? err : ssize_t(count);
}

ssize_t FUA_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", (sd_of(dev)->flags & sd_flag_dpofua) ? 1u : 0u);
}

ssize_t allow_restart_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", managed(sd_of(dev)->device, sdev_bit_allow_restart));
}

/* A boolean into a device flag, for the administrator only. */
ssize_t store_flag(scsi_disk *sd, u64 bit, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	bool v;
	if (kstrtobool(buf, &v))
		return -EINVAL;
	if (v)
		sd->device->bits |= bit;
	else
		sd->device->bits &= ~bit;
	return ssize_t(count);
}

ssize_t allow_restart_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	scsi_disk *sd = sd_of(dev);
	// Checked before the device type, so an unprivileged writer gets -EACCES whatever the device
	// is.
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!disk_type(sd))
		return -EINVAL;
	return store_flag(sd, sdev_bit_allow_restart, buf, count);
}

// Reads 1 only when the system, runtime and shutdown flags are all set; manage_restart does not
// count. The file is read-only, and each flag is changed through its own file.
ssize_t manage_start_stop_show(device *dev, device_attr_file *, char *buf)
{
	const scsi_device *sdev = sd_of(dev)->device;
	bool all = managed(sdev, sdev_bit_manage_system_start_stop) &&
		   managed(sdev, sdev_bit_manage_runtime_start_stop) &&
		   managed(sdev, sdev_bit_manage_shutdown);
	return sysfs_emit(buf, "%u\n", all ? 1u : 0u);
}

// The name is pasted into both the handler names and the sdev_bit_ constant, so each file must be
// called exactly like its flag.
#define SD_MANAGE_FILE(name)                                                                  \
	ssize_t name##_show(device *dev, device_attr_file *, char *buf)                       \
	{                                                                                     \
		return sysfs_emit(buf, "%u\n", managed(sd_of(dev)->device, sdev_bit_##name)); \
	}                                                                                     \
	ssize_t name##_store(device *dev, device_attr_file *, const char *buf, size_t count)  \
	{                                                                                     \
		return store_flag(sd_of(dev), sdev_bit_##name, buf, count);                   \
	}

SD_MANAGE_FILE(manage_system_start_stop)
SD_MANAGE_FILE(manage_runtime_start_stop)
SD_MANAGE_FILE(manage_shutdown)
SD_MANAGE_FILE(manage_restart)

ssize_t protection_type_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", sd_of(dev)->protection_type);
}

// Numbers up to 3 are stored; a larger one leaves the type unchanged, though the write still
// reports success.
ssize_t protection_type_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	unsigned v;
	TRY(kstrtouint(buf, 10, &v));
	if (v <= 3)
		sd_of(dev)->protection_type = u8(v);
	return ssize_t(count);
}

ssize_t protection_mode_show(device *dev, device_attr_file *, char *buf)
{
	/* No host template carries protection capabilities, so no DIF type is supported. */
	(void)dev;
	return sysfs_emit(buf, "none\n");
}

ssize_t app_tag_own_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", (sd_of(dev)->flags & sd_flag_ato) ? 1u : 0u);
}

ssize_t thin_provisioning_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", (sd_of(dev)->flags & sd_flag_lbpme) ? 1u : 0u);
}

ssize_t provisioning_mode_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%s\n", lbp_modes[sd_of(dev)->provisioning_mode]);
}

ssize_t provisioning_mode_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	scsi_disk *sd = sd_of(dev);
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (sd->device->type != 0x00)
		return -EINVAL;
	int mode = sysfs_match_string(lbp_modes, buf);
	if (mode < 0)
		return -EINVAL;
	request_queue *q = sd->device->request_queue;
	queue_limits lim = queue_limits_start_update(q);
	// The mode shapes the local copy of the limits, which reaches the queue only with the commit.
	// A failed commit is returned to the writer.
	sd_discard_limits_set(sd, &lim, u8(mode));
	TRY(queue_limits_commit_update_frozen(q, &lim));
	return ssize_t(count);
}

ssize_t zeroing_mode_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%s\n", zeroing_modes[sd_of(dev)->zeroing_mode]);
}

ssize_t zeroing_mode_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	int mode = sysfs_match_string(zeroing_modes, buf);
	if (mode < 0)
		return -EINVAL;
	sd_of(dev)->zeroing_mode = u8(mode);
	return ssize_t(count);
}

ssize_t max_write_same_blocks_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", sd_of(dev)->max_write_same_blocks);
}

ssize_t max_write_same_blocks_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	scsi_disk *sd = sd_of(dev);
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!disk_type(sd))
		return -EINVAL;
	unsigned v;
	TRY(kstrtouint(buf, 10, &v));
	scsi_device *sdev = sd->device;
	// Zero turns WRITE SAME off but keeps the previous block count. Values from 1 to 0x7fffff turn
	// it on and become the new maximum. Larger values change neither, and the limits are
	// recomputed from the existing settings.
	if (!v) {
		sdev->bits |= sdev_bit_no_write_same;
	} else if (v < 0x800000) {
		sdev->bits &= ~sdev_bit_no_write_same;
		sd->max_write_same_blocks = v;
	}
	request_queue *q = sdev->request_queue;
	queue_limits lim = queue_limits_start_update(q);
	sd_write_same_limits_set(sd, &lim);
	TRY(queue_limits_commit_update_frozen(q, &lim));
	return ssize_t(count);
}

ssize_t max_medium_access_timeouts_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%u\n", sd_of(dev)->max_medium_access_timeouts);
}

ssize_t max_medium_access_timeouts_store(device *dev, device_attr_file *, const char *buf,
					 size_t count)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	// Parsed straight into the field, which kstrtouint leaves untouched when the text is not a
	// number.
	TRY(kstrtouint(buf, 10, &sd_of(dev)->max_medium_access_timeouts));
	return ssize_t(count);
}

ssize_t max_retries_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", sd_of(dev)->max_retries);
}

// The value is signed because -1 is accepted. It becomes the retry argument of the commands sent
// from here on, such as START STOP UNIT and TEST UNIT READY.
ssize_t max_retries_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	scsi_disk *sd = sd_of(dev);
	int v;
	TRY(kstrtoint(buf, 10, &v));
	if (v < -1 || v > 5) {
		sdev_prefix_printk(KERN_ERR, sd->device, sd->disk_name,
				   "max_retries must be between -1 and %d\n", 5);
		return -EINVAL;
	}
	sd->max_retries = v;
	return ssize_t(count);
}

ssize_t zoned_cap_show(device *dev, device_attr_file *, char *buf)
{
	scsi_disk *sd = sd_of(dev);
	// The device type settles host-managed; the zoned field is consulted only for other types.
	if (sd->device->type == 0x14)
		return sysfs_emit(buf, "host-managed\n");
	if (sd->zoned == 1)
		return sysfs_emit(buf, "host-aware\n");
	if (sd->zoned == 2)
		return sysfs_emit(buf, "drive-managed\n");
	return sysfs_emit(buf, "none\n");
}

// Pairs a file with its handlers by name, so name_show must exist before the macro is used, and
// for SD_RW name_store too.
#define SD_RO(name) constinit device_attr_file name##_attr = {{#name, 0444}, name##_show, nullptr}
#define SD_RW(name) \
	constinit device_attr_file name##_attr = {{#name, 0644}, name##_show, name##_store}

SD_RW(cache_type);
SD_RO(FUA);
SD_RW(allow_restart);
SD_RO(manage_start_stop);
SD_RW(manage_system_start_stop);
SD_RW(manage_runtime_start_stop);
SD_RW(manage_shutdown);
SD_RW(manage_restart);
SD_RW(protection_type);
SD_RO(protection_mode);
SD_RO(app_tag_own);
SD_RO(thin_provisioning);
SD_RW(provisioning_mode);
SD_RW(zeroing_mode);
SD_RW(max_write_same_blocks);
SD_RW(max_medium_access_timeouts);
SD_RW(max_retries);
SD_RO(zoned_cap);

// A file appears in sysfs only if it is listed here, and the null entry ends the list.
constinit sysfs_attribute *sd_disk_attrs[] = {
    &cache_type_attr.attr,
    &FUA_attr.attr,
    &allow_restart_attr.attr,
    &manage_start_stop_attr.attr,
    &manage_system_start_stop_attr.attr,
    &manage_runtime_start_stop_attr.attr,
    &manage_shutdown_attr.attr,
    &manage_restart_attr.attr,
    &protection_type_attr.attr,
    &protection_mode_attr.attr,
    &app_tag_own_attr.attr,
    &thin_provisioning_attr.attr,
    &provisioning_mode_attr.attr,
    &zeroing_mode_attr.attr,
    &max_write_same_blocks_attr.attr,
    &max_medium_access_timeouts_attr.attr,
    &max_retries_attr.attr,
    &zoned_cap_attr.attr,
    nullptr,
};

constinit const sysfs_attribute_group sd_disk_attr_group = {.attrs = sd_disk_attrs};
constinit const sysfs_attribute_group *const sd_disk_groups[] = {&sd_disk_attr_group, nullptr};

} // namespace

// The groups are attached to the class, so the files are created together with each disk's device.
// The release runs when the last reference to that device is dropped, which keeps the record alive
// while a reference is held.
const device_class sd_disk_class = {
    .name = "scsi_disk",
    .dev_groups = sd_disk_groups,
    .dev_release = sd_record_release,
};
