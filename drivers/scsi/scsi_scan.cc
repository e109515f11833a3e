/*
 * Bus scanning: for each channel and id of a host its target, LUN 0 probed
 * with INQUIRY (up to three passes of different lengths), then the other
 * LUNs from REPORT LUNS or one after another; each LUN that answers gets
 * its identity and quirk flags and goes on the bus, where sd binds. The
 * length a device reports for its LUN list is trusted for one re-read
 * only, and never beyond a fixed cap, so that a device can neither make
 * the scanner allocate without bound nor loop. Asynchronous host scans
 * run in the background and register their devices strictly in the order
 * they were started.
 */
#include <norva/async.h>
#include <norva/byteorder.h>
#include <norva/completion.h>
#include <norva/mm_helpers.h>
#include <norva/timer.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/scsi.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "scsi_internal.h"

namespace
{

enum : int { target_created = 0, target_running = 1, target_deleted = 2 };
// These bits live in target->flags. With 0x04 set, scsi_scan_lun treats an answer of type 0x1f as
// no LUN whatever its qualifier; with 0x08 set, scsi_report_lun_scan sends nothing and asks for
// the sequential walk.
enum : u8 { target_pdt_1f_no_lun = 0x04, target_no_report_luns = 0x08 };

scsi_host *host_of_target(scsi_target *target)
{
	return record_of(target->dev.parent, scsi_host, shost_gendev);
}

// Takes the target off the host's list first, so that a scan starting now cannot find it, and then
// undoes the rest without the lock. It also runs when target_init has failed, so a driver's
// target_destroy hook must cope with a target that was never set up.
void scsi_target_free(scsi_host *host, scsi_target *target)
{
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	list_del_init(&target->siblings);
	spin_unlock_irqrestore(host->host_lock, flags);
	target->state = target_deleted;
	if (host->hostt->target_destroy)
		host->hostt->target_destroy(target);
	if (device_is_registered(&target->dev))
		device_del(&target->dev);
	// Drops the reference that device_initialize gave; the memory stays until the last holder lets
	// go.
	put_device(&target->dev);
}

/* A new device at the LUN of a target, which it holds a reference on. */
scsi_device *device_alloc_on_target(scsi_target *target, u64 lun)
{
	scsi_host *host = host_of_target(target);
	scsi_device *dev = scsi_alloc_sdev(host, target->channel, target->id, lun);
	if (!dev)
		return nullptr;
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	// Each device counts once in reap_ref, besides the count of the scan itself, so the target
	// outlasts the scan as long as a device sits on it.
	target->reap_ref++;
	dev->sdev_target = target;
	list_add_tail(&dev->same_target_siblings, &target->devices);
	spin_unlock_irqrestore(host->host_lock, flags);
	dev->sdev_gendev.parent = &target->dev;
	if (host->hostt->device_init && host->hostt->device_init(dev)) {
		// The device is already linked to the target and counted there, so it needs the full
		// teardown and not a plain free.
		scsi_device_teardown(dev);
		return nullptr;
	}
	return dev;
}

void scsi_lun_walk_scan(scsi_target *target, u64 flags, int mode)
{
	scsi_host *host = host_of_target(target);
	bool sparse;
	unsigned limit = scsi_sequential_lun_limit(flags, host->max_lun, scsi_max_luns,
						   target->scsi_level, &sparse);
	// LUN 0 was probed before, so the walk starts at 1: a limit of 8 probes 1 to 7. Without the
	// sparse flag the first LUN that is not present ends it.
	for (unsigned lun = 1; lun < limit; lun++)
		if (scsi_scan_lun(target, lun, nullptr, mode) != lun_scan_present && !sparse)
			return;
}

void scsi_scan_one_target(scsi_host *host, unsigned channel, unsigned id, u64 lun, int mode)
{
	// The adapter holds an id on the bus itself and must not probe it; a negative this_id means
	// that there is none to skip.
	if (host->this_id >= 0 && id == unsigned(host->this_id))
		return;
	scsi_target *target = scsi_alloc_target(host, channel, id);
	if (!target)
		return;
	/* -EACCES until the target is first made visible; the reference counts either way. */
	(void)scsi_target_pm_get(target);
	if (lun != SCAN_WILD_CARD_LUN) {
		(void)scsi_scan_lun(target, lun, nullptr, mode);
	} else {
		// LUN 0 goes first because its INQUIRY yields the quirk flags and the level that decide
		// how the other LUNs are found. A target that answers without a usable LUN 0 may still
		// have others, so lun_scan_target_only goes on too.
		u64 flags = 0;
		int res = scsi_scan_lun(target, 0, &flags, mode);
		if ((res == lun_scan_target_only || res == lun_scan_present) &&
		    scsi_report_lun_scan(target, flags, mode) == 1)
			scsi_lun_walk_scan(target, flags, mode);
	}
	scsi_target_pm_put(target);
	// Gives back the count from scsi_alloc_target. If no device was kept, this frees the target,
	// so nothing may touch it afterwards.
	scsi_target_put_scan_ref(target);
}

void scan_channel(scsi_host *host, unsigned channel, unsigned id, u64 lun, int mode)
{
	if (id != SCAN_WILD_CARD) {
		scsi_scan_one_target(host, channel, id, lun, mode);
		return;
	}
	for (unsigned i = 0; i < host->max_id; i++) {
		// With max_id 16 and reverse ordering, i = 0 probes id 15 and i = 15 probes id 0.
		unsigned order =
		    (host->flags & SHOST_FLAG_REVERSE_ORDERING) ? host->max_id - 1 - i : i;
		scsi_scan_one_target(host, channel, order, lun, mode);
	}
}

} // namespace

namespace
{

/*
 * One asynchronous host scan, or one waiter (no host), in the global list;
 * each finishes only after the record ahead of it.
 */
struct async_scan_record {
	list_head link;
	scsi_host *host;
	// Completed by async_scan_enqueue if the list was empty, otherwise by async_scan_done of the
	// record ahead.
	completion prev_finished;
};

LIST_HEAD(scanning_hosts);
DEFINE_SPINLOCK(scanning_lock);

/* Takes the record off the list and lets the next one go. */
void async_scan_done(async_scan_record *rec)
{
	unsigned long flags;
	spin_lock_irqsave(&scanning_lock, flags);
	// The caller has waited for its own turn, so its record is the head and the new head is the
	// one next in line.
	list_del(&rec->link);
	if (!list_empty(&scanning_hosts)) {
		auto *next = list_first_entry(&scanning_hosts, async_scan_record, link);
		// Signalled under the lock: the woken owner needs the same lock in async_scan_done before
		// it can free its record, so the record outlives this call.
		complete(&next->prev_finished);
	}
	spin_unlock_irqrestore(&scanning_lock, flags);
}

/* Appends the record; the first in line need not wait. */
void async_scan_enqueue(async_scan_record *rec)
{
	unsigned long flags;
	spin_lock_irqsave(&scanning_lock, flags);
	if (list_empty(&scanning_hosts))
		complete(&rec->prev_finished);
	list_add_tail(&rec->link, &scanning_hosts);
	spin_unlock_irqrestore(&scanning_lock, flags);
}

// Returns null when a scan of this host is already under way or when memory or the host reference
// cannot be had; scsi_host_start_scan then scans in the foreground.
async_scan_record *prep_async_scan(scsi_host *host)
{
	mutex_lock(&host->scan_mutex);
	if (host->async_scanning) {
		pr_debug("%s called twice\n", "scsi_prep_async_scan");
		mutex_unlock(&host->scan_mutex);
		return nullptr;
	}
	auto *rec =
	    static_cast<async_scan_record *>(kzalloc(sizeof(async_scan_record), GFP_KERNEL));
	if (!rec || !scsi_host_ref(host)) {
		kfree(rec);
		mutex_unlock(&host->scan_mutex);
		return nullptr;
	}
	rec->host = host;
	completion_init(&rec->prev_finished);
	// From here until finish_async_scan clears it, scsi_add_lun leaves new devices unregistered
	// and scsi_scan_host_range does not wait for other scans.
	host->async_scanning = true;
	mutex_unlock(&host->scan_mutex);
	async_scan_enqueue(rec);
	return rec;
}

/* The first device of the host left unregistered by the scan, with a reference. */
scsi_device *next_unregistered(scsi_host *host)
{
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	scsi_device *d;
	list_for_each_entry(d, &host->devices, siblings)
	{
		if (d->sdev_state == SDEV_DEL ||
		    (d->bits & (sdev_bit_is_visible | sdev_bit_pseudo)))
			continue;
		// A device whose last reference is already gone cannot be revived and is passed over.
		if (!get_device(&d->sdev_gendev))
			continue;
		spin_unlock_irqrestore(host->host_lock, flags);
		return d;
	}
	spin_unlock_irqrestore(host->host_lock, flags);
	return nullptr;
}

void finish_async_scan(async_scan_record *rec)
{
	scsi_host *host = rec->host;
	mutex_lock(&host->scan_mutex);
	if (!host->async_scanning) {
		shost_printk(KERN_INFO, host, "%s called twice\n", "scsi_finish_async_scan");
		dump_stack();
		mutex_unlock(&host->scan_mutex);
		return;
	}
	// Hosts probe in parallel, but registration waits here for the record ahead; this is what
	// gives devices a stable order.
	wait_for_completion(&rec->prev_finished);
	while (scsi_device *d = next_unregistered(host)) {
		// Checked anew for each device, since the host may leave the running state during the
		// loop; the remaining devices are then torn down instead of registered.
		bool may_scan =
		    host->shost_state == SHOST_RUNNING || host->shost_state == SHOST_RECOVERY;
		if (!may_scan || scsi_device_sysfs_add(d))
			scsi_device_teardown(d);
		put_device(&d->sdev_gendev);
	}
	host->async_scanning = false;
	mutex_unlock(&host->scan_mutex);
	async_scan_done(rec);
	// Pairs with scsi_host_pm_get in scsi_host_start_scan, and the put_device below with
	// scsi_host_ref in prep_async_scan. The host may go away with the latter, so these come after
	// its last use.
	scsi_host_pm_put(host);
	put_device(&host->shost_gendev);
	kfree(rec);
}

void scsi_async_scan_work(void *data, async_cookie_t)
{
	auto *rec = static_cast<async_scan_record *>(data);
	scsi_host_scan_run(rec->host);
	finish_async_scan(rec);
}

} // namespace

// Frees the structure around the embedded device. The other functions here drop references with
// put_device and never free a target directly, as someone may still hold one.
void scsi_target_final_free(device *gendev)
{
	kfree(record_of(gendev, scsi_target, dev));
}

extern "C" {

// Caps the sequential walk unless SPARSELUN or FORCELUN puts the host's own limit in its place;
// LUNs from REPORT LUNS are checked against the host's limit alone.
u64 scsi_max_luns = 512;
// In seconds; scsi_inquiry_probe adds half a second, so 20 gives 20.5.
unsigned scsi_inq_timeout = 20;
// "none" and "manual" suppress the scan at host start, "sync" runs it in the foreground, and other
// values run it in the background. Seven bytes just hold "manual" and its terminator.
char scsi_scan_type[7] = "sync";

// Returns the buffer length for a second read, or 0 when the data at hand must do. A list of 1024
// LUNs is 8192 bytes plus the 8-byte header, so a 4096-byte buffer leads to a read of 8200, if the
// cap allows it.
u32 scsi_report_luns_next_length(u32 list_length, u32 buffer_length, unsigned reads)
{
	// Added in 64 bits: in 32 bits a reported length of 0xffffffff would wrap to 7 and seem to
	// fit.
	u64 want = u64(list_length) + 8;
	if (want <= buffer_length || reads >= 2 || buffer_length >= SCSI_REPORT_LUNS_MAX_BYTES)
		return 0;
	return want > SCSI_REPORT_LUNS_MAX_BYTES ? SCSI_REPORT_LUNS_MAX_BYTES : u32(want);
}

unsigned scsi_inquiry_response_length(const u8 *inq, unsigned first_len)
{
	// Byte 4 counts the bytes that follow the first five, so 31 means 36 in all. A total above 255
	// does not fit the one-byte length used in the command, and the first length is kept instead.
	unsigned len = inq[4] + 5u;
	return len > 255 ? first_len : len;
}

// Blanks unprintable bytes and all that follows the first NUL, so "AB", NUL, "C" becomes "AB" and
// two spaces. Fields stay padded to full width, as the comparison with "ATA     " in scsi_add_lun
// expects.
void scsi_inquiry_string_clean(char *s, unsigned len)
{
	bool terminated = false;
	for (unsigned i = 0; i < len; i++) {
		if (!s[i])
			terminated = true;
		if (terminated || u8(s[i]) < 32 || u8(s[i]) > 126)
			s[i] = ' ';
	}
}

unsigned scsi_sequential_lun_limit(u64 flags, u64 host_max_lun, u64 max_luns_param,
				   int target_level, bool *sparse)
{
	u64 limit = max_luns_param < host_max_lun ? max_luns_param : host_max_lun;
	*sparse = false;
	if (flags & devinfo_flag::SPARSELUN) {
		limit = host_max_lun;
		*sparse = true;
	}
	if (flags & devinfo_flag::FORCELUN)
		limit = host_max_lun;
	// Placed after FORCELUN so that it wins when both are set.
	if ((flags & devinfo_flag::MAX5LUN) && limit > 5)
		limit = 5;
	// Applied last, so no flag but LARGELUN lifts the limit of 8 for levels below 4. A sparse
	// device of level 3 on a host with 16384 LUNs is walked up to LUN 7, one of level 6 up to 255.
	u64 cap = (target_level < 4 && !(flags & devinfo_flag::LARGELUN)) ? 8 : 256;
	if (limit > cap)
		limit = cap;
	return unsigned(limit);
}

// Returns 1 for the sequential walk, 0 for no further LUNs and -1 for sending REPORT LUNS. Level 3
// gets -1 only with REPORTLUN2 on a host of more than 8 LUNs and without NOREPORTLUN or NOLUN.
int scsi_report_luns_decision(u64 flags, int target_level, u64 host_max_lun)
{
	if (flags & devinfo_flag::NOREPORTLUN)
		return 1;
	if (target_level == 1 || target_level == 2)
		return 1;
	if ((target_level == 0 || target_level == 3) &&
	    !((flags & devinfo_flag::REPORTLUN2) && host_max_lun > 8))
		return 1;
	if (flags & devinfo_flag::NOLUN)
		return 0;
	return -1;
}

// Returns the target at this address, new or existing, with one reap_ref count for the caller, to
// be dropped with scsi_target_put_scan_ref. The new one is allocated before the lookup because
// GFP_KERNEL may sleep and the lookup holds a spinlock.
scsi_target *scsi_alloc_target(scsi_host *host, unsigned channel, unsigned id)
{
	auto *fresh = static_cast<scsi_target *>(kzalloc(sizeof(scsi_target), GFP_KERNEL));
	if (!fresh) {
		pr_err("%s: allocation failure\n", "scsi_alloc_target");
		return nullptr;
	}
	fresh->channel = channel;
	fresh->id = id;
	fresh->reap_ref = 1;
	// A provisional level, replaced by scsi_inquiry_probe once a LUN answers.
	fresh->scsi_level = 3;
	fresh->state = target_created;
	fresh->max_target_blocked = 3;
	INIT_LIST_HEAD(&fresh->devices);
	INIT_LIST_HEAD(&fresh->siblings);
	device_initialize(&fresh->dev);
	fresh->dev.parent = &host->shost_gendev;
	fresh->dev.bus = &scsi_bus_type;
	fresh->dev.type = &scsi_target_type;
	(void)dev_set_name(&fresh->dev, "target%u:%u:%u", host->host_no, channel, id);

	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	list_head *node;
	list_for_each(node, &host->targets)
	{
		scsi_target *t = list_entry(node, scsi_target, siblings);
		if (t->channel == channel && t->id == id && t->state != target_deleted) {
			t->reap_ref++;
			spin_unlock_irqrestore(host->host_lock, flags);
			// After device_initialize the object is reference counted, so the spare goes through
			// put_device and not kfree.
			put_device(&fresh->dev);
			return t;
		}
	}
	list_add_tail(&fresh->siblings, &host->targets);
	spin_unlock_irqrestore(host->host_lock, flags);
	if (host->hostt->target_init) {
		int err = host->hostt->target_init(fresh);
		if (err) {
			// -ENXIO is how a driver says that nothing is there, so it is not logged.
			if (err != -ENXIO)
				_dev_printk(KERN_ERR, &fresh->dev,
					    "target allocation failed, error %d\n", err);
			scsi_target_free(host, fresh);
			return nullptr;
		}
	}
	return fresh;
}

void scsi_target_put_scan_ref(scsi_target *target)
{
	scsi_host *host = host_of_target(target);
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	bool last = --target->reap_ref == 0;
	spin_unlock_irqrestore(host->host_lock, flags);
	// Freed outside the lock, since scsi_target_free takes host_lock itself.
	if (last)
		scsi_target_free(host, target);
}

scsi_device *scsi_host_pseudo_device_alloc(scsi_host *host)
{
	scsi_device *dev = nullptr;
	mutex_lock(&host->scan_mutex);
	bool may_scan = host->shost_state == SHOST_RUNNING || host->shost_state == SHOST_RECOVERY;
	// Ids on the bus run from 0 to max_id - 1, so max_id is an address that no scan reaches.
	scsi_target *target = may_scan ? scsi_alloc_target(host, 0, host->max_id) : nullptr;
	if (target) {
		dev = scsi_alloc_sdev(host, 0, host->max_id, scsi_pseudo_lun);
		if (dev) {
			unsigned long flags;
			spin_lock_irqsave(host->host_lock, flags);
			target->reap_ref++;
			dev->sdev_target = target;
			list_add_tail(&dev->same_target_siblings, &target->devices);
			spin_unlock_irqrestore(host->host_lock, flags);
			dev->sdev_gendev.parent = &target->dev;
			// For scanned devices scsi_add_lun clears this bit; that function is not called here.
			dev->bits &= ~sdev_bit_borken;
		}
		scsi_target_put_scan_ref(target);
	}
	mutex_unlock(&host->scan_mutex);
	return dev;
}

void scsi_host_forget_devices(scsi_host *host)
{
	// Searches from the head again after each teardown, because a teardown can change the list and
	// free the entry.
	for (;;) {
		scsi_device *victim = nullptr;
		scsi_device *d;
		list_for_each_entry(d, &host->devices, siblings)
		{
			if (!(d->bits & sdev_bit_pseudo) && d->sdev_state != SDEV_DEL) {
				victim = d;
				break;
			}
		}
		if (!victim)
			break;
		scsi_device_teardown(victim);
	}
	/* What is left: devices already deleted, then the pseudo device. */
	while (!list_empty(&host->devices)) {
		scsi_device *d = list_first_entry(&host->devices, scsi_device, siblings);
		// Cleared before the teardown, so that the host keeps no pointer to a device that is going
		// away.
		if (d == host->pseudo_sdev)
			host->pseudo_sdev = nullptr;
		scsi_device_teardown(d);
	}
}

// Frees each target whatever its reap_ref, so the devices that point to them have to be gone
// first.
void scsi_host_forget_targets(scsi_host *host)
{
	while (!list_empty(&host->targets)) {
		scsi_target *t = list_first_entry(&host->targets, scsi_target, siblings);
		scsi_target_free(host, t);
	}
}

// Pass 1 asks for 36 bytes or the length known from before, pass 2 for the longer length the
// device announced, and pass 3 returns to the first length if pass 2 failed. A device announcing
// 96 bytes is asked for 36, then 96, and after a failure for 36 again. On success the inquiry
// length and level are set in the device.
int scsi_inquiry_probe(scsi_device *dev, u8 *result, u64 *flags)
{
	unsigned first_len = dev->inquiry_len ? dev->inquiry_len : 36;
	unsigned try_len = first_len, response_len = 0;
	int pass = 1;
	// Unit attentions 0x28 and 0x29 report a medium change or a reset, not a defect, so the
	// command is worth repeating.
	scsi_failure_rule rules[] = {
	    {SAM_STAT_CHECK_CONDITION, SK_UNIT_ATTENTION, 0, 0x28, 0x00, 0, 0},
	    {SAM_STAT_CHECK_CONDITION, SK_UNIT_ATTENTION, 0, 0x29, 0x00, 0, 0},
	    {int(unsigned(hs_time_out) << 16), 0, 0, 0, 0, 1, 0},
	    {},
	};
	scsi_failure_table failures = {3, 0, rules};
	for (;;) {
		int result_word = 0;
		// Each pass starts with a fresh retry budget, so that trouble in pass 1 does not use up
		// the retries of pass 2.
		scsi_failures_reset(&failures);
		for (int tries = 0; tries < 3; tries++) {
			u8 cdb[6] = {0x12, 0, 0, 0, u8(try_len), 0};
			int resid = 0;
			// Keeps bytes of an earlier try from passing for data when the device transfers less
			// than asked.
			memset(result, 0, try_len);
			scsi_exec_options args = {.resid = &resid, .failures = &failures};
			result_word = scsi_execute_cmd(dev, cdb, IO_OP_DRV_IN, result, try_len,
						       scsi_inq_timeout * HZ + HZ / 2, 3, &args);
			if (result_word || unsigned(resid) != try_len)
				break;
			result_word = -1; /* nothing transferred: try again */
		}
		if (!result_word) {
			scsi_inquiry_string_clean(reinterpret_cast<char *>(result + 8), 8);
			scsi_inquiry_string_clean(reinterpret_cast<char *>(result + 16), 16);
			scsi_inquiry_string_clean(reinterpret_cast<char *>(result + 32), 4);
			response_len = scsi_inquiry_response_length(result, first_len);
			*flags = scsi_devinfo_flags(dev, reinterpret_cast<const char *>(result + 8),
						    reinterpret_cast<const char *>(result + 16));
			unsigned next;
			if (pass == 1 && (*flags & devinfo_flag::INQUIRY_36))
				next = 36;
			else if (dev->inquiry_len && dev->inquiry_len < response_len &&
				 (result[2] & 7) < 6)
				next = dev->inquiry_len;
			else
				next = response_len;
			// Only pass 1 can lengthen the request, so a device that announces more each time
			// cannot keep this loop going.
			if (pass == 1 && next > try_len) {
				pass = 2;
				try_len = next;
				continue;
			}
			break;
		}
		if (pass == 2) {
			pr_info("scsi scan: %d byte inquiry failed.  Consider "
				"devinfo_flag::INQUIRY_36 for "
				"this device\n",
				int(try_len));
			pass = 3;
			try_len = first_len;
			continue;
		}
		return -EIO;
	}
	// Both limits count: after a fallback to 36 bytes the device may still announce 96, but just
	// 36 were read.
	unsigned len = try_len < response_len ? try_len : response_len;
	// The vendor, model and revision fields end at byte 36, so shorter answers are raised to that
	// length; the host flag keeps the message to one per host.
	if (len < 36) {
		if (!(dev->host->flags & SHOST_FLAG_SHORT_INQUIRY)) {
			shost_printk(KERN_INFO, dev->host,
				     "scsi scan: INQUIRY result too short (%d), using 36\n",
				     int(len));
			dev->host->flags |= SHOST_FLAG_SHORT_INQUIRY;
		}
		len = 36;
	}
	dev->inquiry_len = len;
	unsigned version = result[2] & 0x0f;
	dev->scsi_level = u8(version);
	// Levels run one above the version from 2 on, making room for version 1 with response format
	// 1: version 1 gives level 1 or 2, version 2 gives 3 and version 5 gives 6.
	if (version >= 2 || (version == 1 && (result[3] & 0x0f) == 1))
		dev->scsi_level++;
	if (dev->sdev_target)
		dev->sdev_target->scsi_level = dev->scsi_level;
	// Up to level 3 the LUN also travels inside the command block, unless the host opts out.
	if (dev->scsi_level >= 1 && dev->scsi_level <= 3 &&
	    !(dev->host->flags & SHOST_FLAG_NO_LUN_IN_CDB))
		dev->bits |= sdev_bit_lun_in_cdb;
	return 0;
}

// Turns a probed device into a usable one: identity, type, quirk bits, running state, driver
// settings and, outside an asynchronous scan, registration. On any result but lun_scan_present,
// scsi_scan_lun tears the device down, so the error paths here undo nothing.
int scsi_add_lun(scsi_device *dev, const u8 *inq, u64 *flags)
{
	unsigned keep = dev->inquiry_len > 36 ? dev->inquiry_len : 36;
	// Copied because the caller frees its buffer.
	dev->inquiry = static_cast<u8 *>(kmemdup_noprof(inq, keep, GFP_KERNEL));
	if (!dev->inquiry)
		return lun_scan_none;
	memcpy(dev->vendor, inq + 8, 8);
	memcpy(dev->model, inq + 16, 16);
	memcpy(dev->rev, inq + 32, 4);
	dev->vendor[8] = dev->model[16] = dev->rev[4] = 0;
	if (!memcmp(dev->vendor, "ATA     ", 8))
		dev->bits |= sdev_bit_allow_restart | sdev_bit_is_ata;
	if (*flags & devinfo_flag::ISROM) {
		dev->type = 5;
		dev->bits |= sdev_bit_removable;
	} else {
		dev->type = inq[0] & 0x1f;
		if (inq[1] & 0x80)
			dev->bits |= sdev_bit_removable;
		// LUNs 0xc100 to 0xc1ff are well-known units, whose type is 0x1e whatever the device
		// claims.
		if (((dev->lun >> 8) & 0xff) == 0xc1 && dev->type != 0x1e) {
			sdev_printk(
			    KERN_WARNING, dev,
			    "%s: correcting incorrect peripheral device type 0x%x for W-LUN "
			    "0x%16llxhN\n",
			    "scsi_add_lun", dev->type, dev->lun);
			dev->type = 0x1e;
		}
	}
	// Written through the pointer so that it reaches scsi_report_luns_decision by way of
	// scsi_scan_lun and makes it choose the sequential walk.
	if ((dev->type == 0x0e || dev->type == 5) && !(*flags & devinfo_flag::REPORTLUN2))
		*flags |= devinfo_flag::NOREPORTLUN;
	dev->inq_periph_qual = u8((inq[0] >> 5) & 7);
	if (dev->bits & sdev_bit_removable)
		dev->bits |= sdev_bit_lockable;
	sdev_printk(KERN_NOTICE, dev, "%s %.8s %.16s %.4s PQ: %d ANSI: %d%s\n",
		    scsi_device_type_name(dev->type), dev->vendor, dev->model, dev->rev,
		    dev->inq_periph_qual, inq[2] & 7, (inq[3] & 0x0f) == 1 ? " CCS" : "");
	if (dev->scsi_level >= 3 && (inq[7] & 2) && !(*flags & devinfo_flag::NOTQ))
		dev->bits |= sdev_bit_simple_tags;
	if (!(*flags & devinfo_flag::BORKEN))
		dev->bits &= ~sdev_bit_borken;
	if (*flags & devinfo_flag::NO_ULD_ATTACH)
		dev->bits |= sdev_bit_no_uld_attach;
	if (*flags & devinfo_flag::NOSTARTONADD)
		dev->bits |= sdev_bit_no_start_on_add;
	if ((*flags & devinfo_flag::SINGLELUN) && dev->sdev_target)
		dev->sdev_target->flags |= starget_flag_single_lun;
	dev->bits |= sdev_bit_use_10_for_rw;
	mutex_lock(&dev->state_mutex);
	// A device that may not start running may still be allowed to start blocked; the LUN is given
	// up when both changes are refused.
	int err = scsi_device_change_state(dev, SDEV_RUNNING);
	if (err)
		err = scsi_device_change_state(dev, SDEV_BLOCK);
	mutex_unlock(&dev->state_mutex);
	if (err) {
		sdev_printk(KERN_ERR, dev, "in wrong state %s to complete scan\n",
			    scsi_device_state_name(dev->sdev_state));
		return lun_scan_none;
	}
	if (*flags & devinfo_flag::NOT_LOCKABLE)
		dev->bits &= ~sdev_bit_lockable;
	if (*flags & devinfo_flag::RETRY_HWERROR)
		dev->bits |= sdev_bit_retry_hwerror;
	dev->eh_timeout = 10 * HZ;
	if (*flags & devinfo_flag::TRY_VPD_PAGES)
		dev->bits |= sdev_bit_try_vpd_pages;
	else if (*flags & devinfo_flag::SKIP_VPD_PAGES)
		dev->bits |= sdev_bit_skip_vpd_pages;
	dev->sdev_bflags = *flags;
	if (dev->bits & sdev_bit_pseudo)
		return lun_scan_present;
	if (dev->host->hostt->device_configure) {
		// The driver hook works on a copy, so a failed configure leaves the queue's limits as they
		// were.
		queue_limits lim = dev->request_queue->limits;
		if (*flags & devinfo_flag::MAX_512)
			lim.max_hw_sectors = 512;
		else if (*flags & devinfo_flag::MAX_1024)
			lim.max_hw_sectors = 1024;
		int r = dev->host->hostt->device_configure(dev, &lim);
		if (r) {
			if (r != -ENXIO)
				sdev_printk(KERN_ERR, dev, "failed to configure device\n");
			return lun_scan_none;
		}
		dev->request_queue->limits = lim;
	}
	/* The hook may have set another depth; a failed resize keeps the old map. */
	if (dev->host->hostt->device_configure)
		(void)scsi_device_budget_resize(dev, dev->queue_depth);
	dev->max_queue_depth = dev->queue_depth;
	WARN_ON_ONCE(dev->max_queue_depth > dev->budget_map->depth);
	if (dev->scsi_level >= 4)
		scsi_device_refresh_vpd(dev);
	scsi_cdl_probe(dev);
	/* An asynchronous scan registers its devices once the earlier scans have. */
	if (!dev->host->async_scanning && scsi_device_sysfs_add(dev))
		return lun_scan_none;
	return lun_scan_present;
}

// Returns lun_scan_present for a device in use, lun_scan_target_only when the target answers but
// has no unit here, and lun_scan_none on failure. A known device is probed again only in an
// initial scan and while still in a created state, like the LUN 0 that scsi_report_lun_scan may
// set up.
int scsi_scan_lun(scsi_target *target, u64 lun, u64 *flags_out, int mode)
{
	u64 flags = 0;
	scsi_device *dev = scsi_device_find_by_target(target, lun);
	if (dev) {
		bool created =
		    dev->sdev_state == SDEV_CREATED || dev->sdev_state == SDEV_CREATED_BLOCK;
		if (mode != scan_initial || !created) {
			if (flags_out)
				*flags_out = scsi_devinfo_flags(dev, dev->vendor, dev->model);
			scsi_device_put(dev);
			return lun_scan_present;
		}
		scsi_device_put(dev);
	} else {
		dev = device_alloc_on_target(target, lun);
		if (!dev)
			return lun_scan_none;
	}
	u8 *result = static_cast<u8 *>(kzalloc(256, GFP_KERNEL));
	int res = lun_scan_none;
	if (result && !scsi_inquiry_probe(dev, result, &flags)) {
		u8 qual = (result[0] >> 5) & 7, type = result[0] & 0x1f;
		bool wlun = ((lun >> 8) & 0xff) == 0xc1;
		// The first byte 0x7f (qualifier 3) and 0x3f (qualifier 1, type 0x1f) both mean no unit,
		// while 0x20 (qualifier 1, type 0) is added. Well-known units are exempt from the type
		// test, but not from qualifier 3.
		if (qual == 3 || ((qual == 1 || (target->flags & target_pdt_1f_no_lun)) &&
				  type == 0x1f && !wlun))
			res = lun_scan_target_only;
		else
			res = scsi_add_lun(dev, result, &flags);
	}
	kfree(result);
	if (flags_out)
		*flags_out = flags;
	if (res != lun_scan_present)
		scsi_device_teardown(dev);
	return res;
}

// Returns 1 when the caller should walk the LUNs one by one, and 0 when there is nothing more to
// do, which includes a failed allocation and an aborted list.
int scsi_report_lun_scan(scsi_target *target, u64 flags, int mode)
{
	scsi_host *host = host_of_target(target);
	int decision = scsi_report_luns_decision(flags, target->scsi_level, host->max_lun);
	if (decision >= 0)
		return decision;
	if (target->flags & target_no_report_luns)
		return 1;
	// The command needs a device to go to. If LUN 0 was probed but not kept, a temporary one is
	// created, with an extra reference to match the one a successful lookup gives.
	scsi_device *dev = scsi_device_find_by_target(target, 0);
	if (!dev) {
		dev = device_alloc_on_target(target, 0);
		if (!dev)
			return 0;
		if (scsi_device_get(dev)) {
			scsi_device_teardown(dev);
			return 0;
		}
	}
	// Room for 511 LUNs: 4096 less the 8-byte header, at 8 bytes each.
	u32 length = 4096;
	u8 *buf = nullptr;
	int ret = 0;
	for (unsigned reads = 1;; reads++) {
		buf = static_cast<u8 *>(kzalloc(length, GFP_KERNEL));
		if (!buf) {
			pr_err(
			    "%s: Allocation failure during SCSI scanning, some SCSI devices might "
			    "not be configured\n",
			    "scsi_report_lun_scan");
			goto out;
		}
		u8 cdb[12] = {0xa0};
		put_unaligned_be32(length, cdb + 6);
		scsi_failure_rule rules[] = {
		    {SAM_STAT_CHECK_CONDITION, SK_UNIT_ATTENTION, 0, SCMD_FAILURE_ASC_ANY,
		     SCMD_FAILURE_ASCQ_ANY, 0, 0},
		    {SCMD_FAILURE_RESULT_ANY, 0, 0, 0, 0, 0, 0},
		    {},
		};
		scsi_failure_table failures = {3, 0, rules};
		scsi_exec_options args = {.failures = &failures};
		int r = scsi_execute_cmd(dev, cdb, IO_OP_DRV_IN, buf, length, 30 * HZ, 3, &args);
		if (r) {
			ret = 1;
			goto out;
		}
		u32 list_length = get_unaligned_be32(buf);
		u32 next = scsi_report_luns_next_length(list_length, length, reads);
		if (!next)
			break;
		kfree(buf);
		buf = nullptr;
		length = next;
	}
	{
		u32 list_length = get_unaligned_be32(buf);
		// Never reads past the buffer, even if the device reports more. Incomplete entries are
		// dropped too: a list length of 20 yields the entries at offsets 8 and 16.
		u32 end = list_length > length - 8 ? length - 8 : list_length;
		for (u32 off = 8; off + 8 <= 8 + end; off += 8) {
			u64 lun = scsi_lun_to_u64(buf + off);
			if (lun >= host->max_lun) {
				sdev_printk(KERN_WARNING, dev,
					    "lun%llu has a LUN larger than allowed by the host "
					    "adapter\n",
					    lun);
				continue;
			}
			if (scsi_scan_lun(target, lun, nullptr, mode) == lun_scan_none) {
				sdev_printk(
				    KERN_ERR, dev,
				    "Unexpected response from lun %llu while scanning, scan "
				    "aborted\n",
				    lun);
				break;
			}
		}
	}
out:
	kfree(buf);
	// A LUN 0 still in a created state was not taken up by the scan and is removed; the reference
	// held here keeps it valid until the put below.
	if (dev->sdev_state == SDEV_CREATED || dev->sdev_state == SDEV_CREATED_BLOCK)
		scsi_device_teardown(dev);
	scsi_device_put(dev);
	return ret;
}

int scsi_scan_host_range(scsi_host *host, unsigned channel, unsigned id, u64 lun, int mode)
{
	// max_channel is itself a valid channel, while max_id and max_lun are one past the last.
	if ((channel != SCAN_WILD_CARD && channel > host->max_channel) ||
	    (id != SCAN_WILD_CARD && id >= host->max_id) ||
	    (lun != SCAN_WILD_CARD_LUN && lun >= host->max_lun))
		return -EINVAL;
	mutex_lock(&host->scan_mutex);
	// An asynchronous scan has its own record on the list until finish_async_scan, which runs
	// after this function, so waiting here would never end.
	if (!host->async_scanning)
		(void)scsi_wait_async_scans();
	bool may_scan = host->shost_state == SHOST_RUNNING || host->shost_state == SHOST_RECOVERY;
	if (may_scan && scsi_host_pm_get(host) >= 0) {
		for (unsigned c = 0; c <= host->max_channel; c++) {
			if (channel != SCAN_WILD_CARD && c != channel)
				continue;
			scan_channel(host, c, id, lun, mode);
		}
		scsi_host_pm_put(host);
	}
	mutex_unlock(&host->scan_mutex);
	return 0;
}

void scsi_host_scan_run(scsi_host *host)
{
	const scsi_host_type *t = host->hostt;
	// A driver with scan_finished discovers its devices itself and is polled every 10 ms. It is
	// given the elapsed jiffies, so any time limit is its own decision.
	if (t->scan_finished) {
		unsigned long start = jiffies;
		if (t->scan_start)
			t->scan_start(host);
		while (!t->scan_finished(host, jiffies - start))
			msleep(10);
		return;
	}
	(void)scsi_scan_host_range(host, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_CARD_LUN,
				   scan_initial);
}

void scsi_host_start_scan(scsi_host *host)
{
	if (!strncmp(scsi_scan_type, "none", 4) || !strncmp(scsi_scan_type, "manual", 6))
		return;
	if (scsi_host_pm_get(host) < 0)
		return;
	// strncmp is nonzero for anything but "sync", which selects the background path.
	async_scan_record *rec =
	    strncmp(scsi_scan_type, "sync", 4) ? prep_async_scan(host) : nullptr;
	if (!rec) {
		scsi_host_scan_run(host);
		scsi_host_pm_put(host);
		return;
	}
	/* The host's power reference goes when the scan finishes. */
	(void)async_start_on_node(scsi_async_scan_work, rec, -1);
}

// Queues a record without a host and waits for its turn, so it returns once the scans queued ahead
// are done; later ones are not waited for.
int scsi_wait_async_scans(void)
{
	for (;;) {
		if (list_empty(&scanning_hosts))
			return 0;
		auto *rec = static_cast<async_scan_record *>(
		    kzalloc(sizeof(async_scan_record), GFP_KERNEL));
		if (!rec) {
			// Retries until memory is found, since returning early would tell the caller that the
			// scans are over.
			msleep(1);
			continue;
		}
		completion_init(&rec->prev_finished);
		unsigned long flags;
		spin_lock_irqsave(&scanning_lock, flags);
		// Looked at again under the lock: if the list emptied meanwhile, nobody would be left to
		// complete this record and the wait would hang.
		if (list_empty(&scanning_hosts)) {
			spin_unlock_irqrestore(&scanning_lock, flags);
			kfree(rec);
			return 0;
		}
		list_add_tail(&rec->link, &scanning_hosts);
		spin_unlock_irqrestore(&scanning_lock, flags);
		pr_info("scsi: waiting for bus probes to complete ...\n");
		wait_for_completion(&rec->prev_finished);
		// A waiter holds a place in line too and must pass the turn on, or the scans queued behind
		// it would never register their devices.
		async_scan_done(rec);
		kfree(rec);
		return 0;
	}
}

} // extern "C"
