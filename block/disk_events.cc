/*
 * Media events of removable disks: the driver's check is polled in the
 * background, new events are kept pending and told to user space as
 * "change" events, and the open path consumes a media change so that the
 * partitions are read again. Polling is blocked (nested) around opens and
 * while a disk goes away.
 */
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/kstrtox.h>
#include <norva/list.h>
#include <norva/moduleparam.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/scanf.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sprintf.h>
#include <norva/sysfs.h>
#include <norva/time64.h>
#include <norva/workqueue.h>

extern "C" {
// Runs the driver's event check from a delayed work item that queues itself again after the poll
// interval. A disk's record carries a block count, and the work is queued only while it is zero:
// disk_events_alloc starts it at 1, disk_events_add drops it, and disk_events_del raises it again
// for disk_events_release. The work item and disk_events_clear share events_check, which merges
// new events into the pending mask under the record's spinlock. A separate mutex guards the list
// of records that a change of the default interval walks.
unsigned long disk_events_dfl_poll_msecs;
}

namespace
{

constinit DEFINE_MUTEX(disk_events_mutex);
constinit LIST_HEAD(disk_events_list);

const char *const event_names[] = {"media_change", "eject_request"};
const char *const event_vars[] = {"DISK_MEDIA_CHANGE=1", "DISK_EJECT_REQUEST=1"};

workqueue *events_wq()
{
	return system_freezable_wq;
}

// A negative setting selects the module-wide default, but only for a disk with
// DISK_EVENT_FLAG_POLL. A result of 0 means no polling.
unsigned long poll_jiffies(gendisk *disk)
{
	disk_events *ev = disk->ev;
	long ms = ev->poll_msecs;
	if (ms < 0)
		ms = (disk->event_flags & DISK_EVENT_FLAG_POLL) ? long(disk_events_dfl_poll_msecs)
								: 0;
	return __msecs_to_jiffies(u32(ms));
}

void events_unblock(gendisk *disk, bool check_now)
{
	disk_events *ev = disk->ev;
	unsigned long flags;
	spin_lock_irqsave(&ev->lock, flags);
	if (WARN_ON_ONCE(ev->block <= 0)) {
		spin_unlock_irqrestore(&ev->lock, flags);
		return;
	}
	// Only the outermost unblock restarts the work: from a count of 2, the first call queues
	// nothing and the second does. The lock keeps a new block from slipping in between the count
	// and the queueing.
	if (--ev->block == 0) {
		unsigned long interval = poll_jiffies(disk);
		if (check_now)
			(void)queue_delayed_work(events_wq(), &ev->dwork, 0);
		else if (interval)
			(void)queue_delayed_work(events_wq(), &ev->dwork, interval);
	}
	spin_unlock_irqrestore(&ev->lock, flags);
}

void send_event_uevent(gendisk *disk, unsigned events)
{
	char *envp[3] = {};
	int n = 0;
	for (unsigned i = 0; i < 2; i++) {
		if (events & disk->events & (1u << i))
			envp[n++] = const_cast<char *>(event_vars[i]);
	}
	if (n)
		(void)kobject_uevent_env(&disk_to_dev(disk)->object, KOBJ_CHANGE, envp);
}

void events_check(disk_events *ev, unsigned *clearing)
{
	gendisk *disk = ev->disk;
	// Only the bits handed to the driver are dropped afterwards; a bit that disk_events_flush adds
	// during the check stays set for the next one.
	unsigned clear_now = *clearing;
	unsigned events = disk->ops->check_events(disk, clear_now);
	unsigned long flags;
	spin_lock_irqsave(&ev->lock, flags);
	// With a media change already pending, a second report of it leaves 0 here, so neither the
	// sequence number nor a uevent follows.
	events &= ~ev->pending;
	ev->pending |= events;
	*clearing &= ~clear_now;
	unsigned long interval = poll_jiffies(disk);
	if (!ev->block && interval)
		(void)queue_delayed_work(events_wq(), &ev->dwork, interval);
	spin_unlock_irqrestore(&ev->lock, flags);
	if (events & DISK_EVENT_MEDIA_CHANGE)
		disk_inc_seq(disk);
	if (disk->event_flags & DISK_EVENT_FLAG_UEVENT)
		send_event_uevent(disk, events);
}

void events_work(work_item *work)
{
	disk_events *ev = record_of(work, disk_events, dwork.work);
	events_check(ev, &ev->clearing);
}

} // namespace

extern "C" {

int disk_events_alloc(gendisk *disk)
{
	if (!disk->ops || !disk->ops->check_events || !disk->events)
		return 0;
	auto *ev = static_cast<disk_events *>(kzalloc(sizeof(disk_events), GFP_KERNEL));
	if (!ev) {
		pr_warn("%s: failed to initialize events\n", disk->disk_name);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&ev->node);
	ev->disk = disk;
	spin_lock_init(&ev->lock);
	mutex_init_generic(&ev->block_mutex);
	// Starts blocked, so nothing is polled before disk_events_add.
	ev->block = 1;
	ev->poll_msecs = -1;
	delayed_work_init(&ev->dwork, events_work);
	disk->ev = ev;
	return 0;
}

void disk_events_add(gendisk *disk)
{
	if (!disk->ev)
		return;
	mutex_lock(&disk_events_mutex);
	list_add_tail(&disk->ev->node, &disk_events_list);
	mutex_unlock(&disk_events_mutex);
	events_unblock(disk, true);
}

// The block is kept on return, so the work cannot be queued again; disk_events_release expects
// exactly this one count.
void disk_events_del(gendisk *disk)
{
	if (!disk->ev)
		return;
	disk_events_block(disk);
	mutex_lock(&disk_events_mutex);
	list_del_init(&disk->ev->node);
	mutex_unlock(&disk_events_mutex);
}

void disk_events_release(gendisk *disk)
{
	if (!disk->ev)
		return;
	WARN_ON_ONCE(disk->ev->block != 1);
	kfree(disk->ev);
	disk->ev = nullptr;
}

void disk_events_block(gendisk *disk)
{
	disk_events *ev = disk->ev;
	if (!ev)
		return;
	// Held across the cancel, so a second blocker also waits until a running check has finished.
	// The spinlock is dropped before the cancel because that check takes it too.
	mutex_lock(&ev->block_mutex);
	unsigned long flags;
	spin_lock_irqsave(&ev->lock, flags);
	bool first = !ev->block++;
	spin_unlock_irqrestore(&ev->lock, flags);
	if (first)
		(void)cancel_delayed_work_sync(&ev->dwork);
	mutex_unlock(&ev->block_mutex);
}

void disk_events_unblock(gendisk *disk)
{
	if (disk->ev)
		events_unblock(disk, false);
}

void disk_events_flush(gendisk *disk, unsigned mask)
{
	disk_events *ev = disk->ev;
	if (!ev)
		return;
	unsigned long flags;
	spin_lock_irqsave(&ev->lock, flags);
	ev->clearing |= mask;
	// Pulls a check that is already queued forward to now. While blocked, the mask is just stored
	// for a later check.
	if (!ev->block)
		(void)mod_delayed_work_on(WORK_CPU_UNBOUND, events_wq(), &ev->dwork, 0);
	spin_unlock_irqrestore(&ev->lock, flags);
}

unsigned disk_events_clear(gendisk *disk, unsigned mask)
{
	disk_events *ev = disk->ev;
	if (!ev)
		return 0;
	disk_events_block(disk);
	unsigned long flags;
	spin_lock_irqsave(&ev->lock, flags);
	// Takes over the bits left by earlier flushes. events_check gets this local copy, so a bit
	// found in ev->clearing afterwards was requested during the check and needs another check at
	// once.
	unsigned clearing = mask | ev->clearing;
	ev->clearing = 0;
	spin_unlock_irqrestore(&ev->lock, flags);
	events_check(ev, &clearing);
	spin_lock_irqsave(&ev->lock, flags);
	bool flushed = ev->clearing != 0;
	spin_unlock_irqrestore(&ev->lock, flags);
	events_unblock(disk, flushed);
	spin_lock_irqsave(&ev->lock, flags);
	unsigned pending = ev->pending & mask;
	ev->pending &= ~mask;
	spin_unlock_irqrestore(&ev->lock, flags);
	WARN_ON_ONCE(clearing & mask);
	return pending;
}

bool disk_check_media_change(gendisk *disk)
{
	// An eject request is consumed here too, and its bit is then dropped.
	unsigned events =
	    disk_events_clear(disk, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
	if (!(events & DISK_EVENT_MEDIA_CHANGE))
		return false;
	set_bit(DISK_ST_NEED_SCAN, &disk->state);
	return true;
}

void disk_force_media_change(gendisk *disk)
{
	// Goes out regardless of DISK_EVENT_FLAG_UEVENT and the pending mask, but not for a disk whose
	// events lack the media change.
	send_event_uevent(disk, DISK_EVENT_MEDIA_CHANGE);
	disk_inc_seq(disk);
	/* The holder learns that the medium went away, and the old medium's pages go. */
	bdev_report_dead(disk->whole, true);
}

ssize_t disk_events_show(device *dev, device_attr_file *, char *buf)
{
	gendisk *disk = dev_to_disk(dev);
	if (!(disk->event_flags & DISK_EVENT_FLAG_UEVENT) || !disk->events)
		return 0;
	int at = 0;
	for (unsigned i = 0; i < 2; i++) {
		if (disk->events & (1u << i))
			at += sysfs_emit_at(buf, at, "%s%s", at ? " " : "", event_names[i]);
	}
	at += sysfs_emit_at(buf, at, "\n");
	return at;
}

ssize_t disk_events_async_show(device *, device_attr_file *, char *)
{
	return 0;
}

ssize_t disk_events_poll_msecs_show(device *dev, device_attr_file *, char *buf)
{
	gendisk *disk = dev_to_disk(dev);
	return sysfs_emit(buf, "%ld\n", disk->ev ? disk->ev->poll_msecs : -1l);
}

ssize_t disk_events_poll_msecs_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	gendisk *disk = dev_to_disk(dev);
	long ms;
	if (sscanf(buf, "%ld", &ms) != 1 || ms < -1)
		return -EINVAL;
	if (!disk->ev)
		return -ENODEV;
	// Blocking cancels the work armed with the old interval; the unblock then checks at once, and
	// that check arms the next with the new one.
	disk_events_block(disk);
	disk->ev->poll_msecs = ms;
	events_unblock(disk, true);
	return ssize_t(count);
}

int disk_events_set_dfl_poll_msecs(const char *value)
{
	unsigned long ms;
	int err = kstrtoul(value, 0, &ms);
	if (err)
		return err;
	disk_events_dfl_poll_msecs = ms;
	mutex_lock(&disk_events_mutex);
	disk_events *ev;
	// A mask of 0 adds nothing to clear; the flush just runs the check now, which reads the new
	// default when it queues itself again.
	list_for_each_entry(ev, &disk_events_list, node) disk_events_flush(ev->disk, 0);
	mutex_unlock(&disk_events_mutex);
	return 0;
}

int disk_events_dfl_poll_param_set(const char *val, const kernel_param *)
{
	return disk_events_set_dfl_poll_msecs(val);
}

int disk_events_dfl_poll_param_get(char *buffer, const kernel_param *)
{
	return snprintf(buffer, KERNEL_PARAM_GET_SIZE, "%lu\n", disk_events_dfl_poll_msecs);
}

constinit const param_ops disk_events_dfl_poll_ops = {
    .set = disk_events_dfl_poll_param_set,
    .get = disk_events_dfl_poll_param_get,
};
}
