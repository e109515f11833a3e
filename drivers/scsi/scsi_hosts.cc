/*
 * The host and device models: the two state machines, the host-number
 * table with its lookup, the error-handler deadline of a new host, device
 * references and lookups that never yield deleted devices, queue depth and
 * queue-full tracking.
 */
#include <norva/blkdev.h>
#include <norva/errno.h>
#include <norva/idr.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/sbitmap.h>
#include <norva/scsi.h>

#include "scsi_internal.h"

namespace
{

constinit DEFINE_IDR(scsi_host_numbers);
constinit DEFINE_MUTEX(scsi_host_numbers_mutex);

constexpr unsigned bit(int state)
{
	return 1u << state;
}

/* For each new host state, the states it may be entered from. */
constexpr unsigned host_allowed_from[8] = {
    0,
    0, /* created: never */
    bit(SHOST_CREATED) | bit(SHOST_RECOVERY),
    bit(SHOST_CREATED) | bit(SHOST_RUNNING) | bit(SHOST_CANCEL_RECOVERY),
    bit(SHOST_CANCEL) | bit(SHOST_DEL_RECOVERY),
    bit(SHOST_RUNNING),
    bit(SHOST_CANCEL) | bit(SHOST_RECOVERY),
    bit(SHOST_CANCEL_RECOVERY),
};

constexpr unsigned sdev_allowed_from[10] = {
    0,
    bit(SDEV_CREATED_BLOCK),
    bit(SDEV_CREATED) | bit(SDEV_QUIESCE) | bit(SDEV_OFFLINE) | bit(SDEV_TRANSPORT_OFFLINE) |
	bit(SDEV_BLOCK),
    bit(SDEV_CREATED) | bit(SDEV_RUNNING) | bit(SDEV_QUIESCE) | bit(SDEV_OFFLINE) |
	bit(SDEV_TRANSPORT_OFFLINE),
    bit(SDEV_CREATED) | bit(SDEV_RUNNING) | bit(SDEV_CANCEL) | bit(SDEV_OFFLINE) |
	bit(SDEV_TRANSPORT_OFFLINE) | bit(SDEV_BLOCK) | bit(SDEV_CREATED_BLOCK),
    bit(SDEV_RUNNING) | bit(SDEV_OFFLINE) | bit(SDEV_TRANSPORT_OFFLINE),
    bit(SDEV_CREATED) | bit(SDEV_RUNNING) | bit(SDEV_QUIESCE) | bit(SDEV_BLOCK),
    bit(SDEV_CREATED) | bit(SDEV_RUNNING) | bit(SDEV_QUIESCE) | bit(SDEV_BLOCK),
    bit(SDEV_RUNNING) | bit(SDEV_QUIESCE) | bit(SDEV_OFFLINE) | bit(SDEV_CREATED_BLOCK),
    bit(SDEV_CREATED),
};

} // namespace

extern "C" {

int scsi_eh_deadline_param = -1;
int scsi_logging_level = 0;

int scsi_host_change_state(scsi_host *host, int state)
{
	int old = host->shost_state;
	if (old == state)
		return 0;
	if (state >= SHOST_CREATED && state <= SHOST_DEL_RECOVERY) {
		if (old < 0 || old > 7 || !(host_allowed_from[state] & bit(old)))
			return -EINVAL;
	}
	host->shost_state = state;
	return 0;
}

int scsi_device_change_state(scsi_device *dev, int state)
{
	int old = dev->sdev_state;
	if (old == state)
		return 0;
	if (state >= SDEV_CREATED && state <= SDEV_CREATED_BLOCK) {
		if (old < 0 || old > 9 || !(sdev_allowed_from[state] & bit(old)))
			return -EINVAL;
	}
	dev->sdev_state = state;
	dev->offline_already = false;
	return 0;
}

bool scsi_device_not_offline(const scsi_device *dev)
{
	return dev->sdev_state != SDEV_OFFLINE && dev->sdev_state != SDEV_TRANSPORT_OFFLINE &&
	       dev->sdev_state != SDEV_DEL;
}

bool scsi_host_recovering(const scsi_host *host)
{
	return host->shost_state == SHOST_RECOVERY || host->shost_state == SHOST_CANCEL_RECOVERY ||
	       host->shost_state == SHOST_DEL_RECOVERY ||
	       (host->flags & SHOST_FLAG_TMF_IN_PROGRESS);
}

int scsi_eh_deadline_from_param(int seconds, const scsi_host_type *hostt)
{
	if (seconds == -1 || !hostt->eh_host_reset_handler)
		return -1;
	int deadline = int(unsigned(seconds) * 1000u);
	if (deadline < 0) {
		pr_warn("eh_deadline %u too large, setting to %u\n", unsigned(seconds), 2147483u);
		deadline = 2147483647;
	}
	return deadline;
}

const char *scsi_host_state_name(int state)
{
	static const char *const names[] = {
	    nullptr,   "created",  "running",         "cancel",
	    "deleted", "recovery", "cancel/recovery", "deleted/recovery",
	};
	return state >= 1 && state <= 7 ? names[state] : nullptr;
}

const char *scsi_device_state_name(int state)
{
	static const char *const names[] = {
	    nullptr,   "created", "running",           "cancel",  "deleted",
	    "quiesce", "offline", "transport-offline", "blocked", "created-blocked",
	};
	return state >= 1 && state <= 9 ? names[state] : nullptr;
}

int scsi_host_number_take(scsi_host *host)
{
	mutex_lock(&scsi_host_numbers_mutex);
	int n = idr_alloc(&scsi_host_numbers, host, 0, 0, GFP_KERNEL);
	mutex_unlock(&scsi_host_numbers_mutex);
	if (n < 0)
		return n;
	host->host_no = unsigned(n);
	return 0;
}

void scsi_host_number_drop(scsi_host *host)
{
	mutex_lock(&scsi_host_numbers_mutex);
	(void)idr_remove(&scsi_host_numbers, host->host_no);
	mutex_unlock(&scsi_host_numbers_mutex);
}

int scsi_device_get(scsi_device *dev)
{
	if (dev->sdev_state == SDEV_DEL || dev->sdev_state == SDEV_CANCEL)
		return -ENXIO;
	if (!get_device(&dev->sdev_gendev))
		return -ENXIO;
	return 0;
}

void scsi_device_put(scsi_device *dev)
{
	put_device(&dev->sdev_gendev);
}

scsi_device *scsi_device_find_in_host(scsi_host *host, unsigned channel, unsigned id, u64 lun)
{
	scsi_device *dev;
	list_for_each_entry(dev, &host->devices, siblings)
	{
		if (dev->sdev_state != SDEV_DEL && dev->channel == channel && dev->id == id &&
		    dev->lun == lun)
			return dev;
	}
	return nullptr;
}

scsi_device *scsi_device_find_in_target(scsi_target *target, u64 lun)
{
	/* By the links: the target's list head sits where no device could. */
	for (list_head *p = target->devices.next; p != &target->devices; p = p->next) {
		scsi_device *dev = list_entry(p, scsi_device, same_target_siblings);
		if (dev->sdev_state != SDEV_DEL && dev->lun == lun)
			return dev;
	}
	return nullptr;
}

scsi_device *scsi_device_find(scsi_host *host, unsigned channel, unsigned id, u64 lun)
{
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	scsi_device *dev = scsi_device_find_in_host(host, channel, id, lun);
	if (dev && scsi_device_get(dev))
		dev = nullptr;
	spin_unlock_irqrestore(host->host_lock, flags);
	return dev;
}

scsi_device *scsi_device_find_by_target(scsi_target *target, u64 lun)
{
	scsi_host *host = record_of(target->dev.parent, scsi_host, shost_gendev);
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	scsi_device *dev = scsi_device_find_in_target(target, lun);
	if (dev && scsi_device_get(dev))
		dev = nullptr;
	spin_unlock_irqrestore(host->host_lock, flags);
	return dev;
}

scsi_device *scsi_host_next_device(scsi_host *host, scsi_device *prev)
{
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	list_head *pos = prev ? prev->siblings.next : host->devices.next;
	scsi_device *next = nullptr;
	for (; pos != &host->devices; pos = pos->next) {
		scsi_device *d = list_entry(pos, scsi_device, siblings);
		if (!(d->bits & sdev_bit_pseudo) && !scsi_device_get(d)) {
			next = d;
			break;
		}
	}
	spin_unlock_irqrestore(host->host_lock, flags);
	if (prev)
		scsi_device_put(prev);
	return next;
}

void scsi_target_each_device(scsi_target *target, void *data,
			     void (*fn)(scsi_device *dev, void *data))
{
	scsi_host *host = record_of(target->dev.parent, scsi_host, shost_gendev);
	for (scsi_device *d = scsi_host_next_device(host, nullptr); d;
	     d = scsi_host_next_device(host, d))
		if (d->channel == target->channel && d->id == target->id)
			fn(d, data);
}

void scsi_target_each_device_locked(scsi_target *target, void *data,
				    void (*fn)(scsi_device *dev, void *data))
{
	scsi_host *host = record_of(target->dev.parent, scsi_host, shost_gendev);
	scsi_device *d;
	list_for_each_entry(d, &host->devices, siblings)
	{
		if (d->channel == target->channel && d->id == target->id)
			fn(d, data);
	}
}

int scsi_device_set_queue_depth(scsi_device *dev, int depth)
{
	if (!dev->budget_map)
		return -EINVAL;
	if (depth > dev->host->can_queue)
		depth = dev->host->can_queue;
	if (depth > 4096)
		depth = 4096;
	if (depth > 0)
		dev->queue_depth = u16(depth);
	blk_queue_set_depth(dev->request_queue, dev->queue_depth);
	/* Within the map's words (they cover the host's limit): no new map, no sleep. */
	sbitmap_set_depth(dev->budget_map, dev->queue_depth);
	return dev->queue_depth;
}

int scsi_device_note_queue_full(scsi_device *dev, int depth)
{
	if (!dev->budget_map)
		return 0;
	if (dev->last_queue_full_time / 16 == jiffies / 16 && dev->last_queue_full_count)
		return 0;
	dev->last_queue_full_time = jiffies;
	if (dev->last_queue_full_depth != depth) {
		dev->last_queue_full_count = 1;
		dev->last_queue_full_depth = u16(depth);
	} else {
		dev->last_queue_full_count++;
	}
	if (dev->last_queue_full_count <= 10)
		return 0;
	return scsi_device_set_queue_depth(dev, depth);
}

namespace
{
void queue_full_one(scsi_device *d, void *)
{
	(void)scsi_device_note_queue_full(d, d->queue_depth - 1);
}
} // namespace

void scsi_device_handle_queue_full(scsi_device *dev)
{
	scsi_host *host = dev->host;
	if (!(host->hostt->flags & SHT_TRACK_QUEUE_DEPTH) || !dev->sdev_target)
		return;
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	scsi_target_each_device_locked(dev->sdev_target, nullptr, queue_full_one);
	spin_unlock_irqrestore(host->host_lock, flags);
}

void scsi_device_ramp_up(scsi_device *dev)
{
	scsi_host *host = dev->host;
	if (!(host->hostt->flags & SHT_TRACK_QUEUE_DEPTH) || !dev->budget_map ||
	    dev->queue_depth >= dev->max_queue_depth)
		return;
	if (time_before(jiffies, dev->last_queue_ramp_up + dev->queue_ramp_up_period) ||
	    time_before(jiffies, dev->last_queue_full_time + dev->queue_ramp_up_period))
		return;
	/* Every unit of the same target that is below its largest depth gets one more. */
	scsi_device *other;
	list_for_each_entry(other, &host->devices, siblings)
	{
		if (other->channel != dev->channel || other->id != dev->id ||
		    other->queue_depth >= other->max_queue_depth)
			continue;
		(void)scsi_device_set_queue_depth(other, other->queue_depth + 1);
		other->last_queue_ramp_up = jiffies;
	}
}

} // extern "C"

scsi_host *scsi_host_ref(scsi_host *host)
{
	if (host->shost_state == SHOST_DEL || host->shost_state == SHOST_DEL_RECOVERY ||
	    !get_device(&host->shost_gendev))
		return nullptr;
	return host;
}

scsi_host *scsi_host_find(unsigned host_no)
{
	mutex_lock(&scsi_host_numbers_mutex);
	auto *host = static_cast<scsi_host *>(idr_find(&scsi_host_numbers, host_no));
	if (host)
		host = scsi_host_ref(host);
	mutex_unlock(&scsi_host_numbers_mutex);
	return host;
}

int scsi_host_count_busy(const scsi_host *host)
{
	return atomic_read(&host->busy);
}

void scsi_host_unref(scsi_host *host)
{
	put_device(&host->shost_gendev);
}
