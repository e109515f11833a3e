/*
 * Device events and quiescing: unit attentions and media changes become
 * change uevents of the device ("SDEV_MEDIA_CHANGE=1", "SDEV_UA=..."),
 * sent from the device's event work; a quiesced device's queue admits only
 * power-management requests.
 */
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/bitmap.h>
#include <norva/errno.h>
#include <norva/kobject.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/scsi.h>
#include <norva/scsi_driver.h>
#include <norva/slab.h>

namespace
{

// Gives a string literal, so there is nothing to free. A type without a string gives null, and
// event_emit then sends no uevent.
const char *event_key(int type)
{
	switch (type) {
	case evt_media_change:
		return "SDEV_MEDIA_CHANGE=1";
	case evt_inquiry_change_reported:
		return "SDEV_UA=INQUIRY_DATA_HAS_CHANGED";
	case evt_capacity_change_reported:
		return "SDEV_UA=CAPACITY_DATA_HAS_CHANGED";
	case evt_soft_threshold_reached:
		return "SDEV_UA=THIN_PROVISIONING_SOFT_THRESHOLD_REACHED";
	case evt_mode_parameter_change_reported:
		return "SDEV_UA=MODE_PARAMETERS_CHANGED";
	case evt_lun_change_reported:
		return "SDEV_UA=REPORTED_LUNS_DATA_HAS_CHANGED";
	case evt_alua_state_change_reported:
		return "SDEV_UA=ASYMMETRIC_ACCESS_STATE_CHANGED";
	case evt_power_on_reset_occurred:
		return "SDEV_UA=POWER_ON_RESET_OCCURRED";
	default:
		return nullptr;
	}
}

void event_emit(scsi_device *dev, const scsi_device_event *evt)
{
	// The device is probed again before the uevent goes out; a failed probe does not hold the
	// uevent back.
	if (evt->type == evt_inquiry_change_reported)
		(void)scsi_device_reprobe(dev);
	const char *key = event_key(evt->type);
	if (!key)
		return;
	// The environment is a null-terminated array, here with one entry.
	char *envp[] = {const_cast<char *>(key), nullptr};
	(void)kobject_uevent_env(&dev->sdev_gendev.object, KOBJ_CHANGE, envp);
}

} // namespace

extern "C" {

// Takes over evt, which must come from the heap: the event work frees it after sending, or
// scsi_device_events_drop frees it unsent. Adding at the tail keeps the order of arrival.
void scsi_device_event_send(scsi_device *dev, scsi_device_event *evt)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	list_add_tail(&evt->node, &dev->event_list);
	spin_unlock_irqrestore(&dev->event_lock, flags);
	(void)schedule_work(&dev->event_work);
}

void scsi_device_event_send_simple(scsi_device *dev, int type, gfp_mask gfp)
{
	auto *evt = static_cast<scsi_device_event *>(kzalloc(sizeof(scsi_device_event), gfp));
	// Without memory the event is lost and the caller is not told; the log line is the one trace
	// of it.
	if (!evt) {
		sdev_printk(KERN_ERR, dev, "event %d eaten due to OOM\n", type);
		return;
	}
	evt->type = type;
	scsi_device_event_send(dev, evt);
}

// Needs no allocation, so it suits command completion, where report_unit_attention calls it.
// Events of one type merge: two resets before the work runs set the same bit and give one uevent.
void scsi_device_event_pending(scsi_device *dev, int type)
{
	set_bit(unsigned(type), &dev->pending_events);
	(void)schedule_work(&dev->event_work);
}

// First turns pending bits into queued events, then sends until the list stays empty.
void scsi_device_event_work(work_item *work)
{
	scsi_device *dev = record_of(work, scsi_device, event_work);
	// Relies on the event types being consecutive numbers between these two ends; a type outside
	// the range would stay pending. Each bit is cleared before its event is queued, so one set
	// again meanwhile is not lost.
	for (int type = evt_media_change; type <= evt_power_on_reset_occurred; type++)
		if (test_and_clear_bit(unsigned(type), &dev->pending_events))
			scsi_device_event_send_simple(dev, type, GFP_KERNEL);
	for (;;) {
		list_head taken;
		INIT_LIST_HEAD(&taken);
		unsigned long flags;
		spin_lock_irqsave(&dev->event_lock, flags);
		// The whole list moves to a private one, so the lock is not held while event_emit reprobes
		// or sends, and new events can be added meanwhile. The next round picks those up.
		list_splice_init(&dev->event_list, &taken);
		spin_unlock_irqrestore(&dev->event_lock, flags);
		if (list_empty(&taken))
			break;
		while (!list_empty(&taken)) {
			auto *evt = list_first_entry(&taken, scsi_device_event, node);
			list_del(&evt->node);
			event_emit(dev, evt);
			kfree(evt);
		}
	}
}

// The work is cancelled first, waiting for a running one to end, so that it cannot be handling
// events while the rest are freed here.
void scsi_device_events_drop(scsi_device *dev)
{
	(void)cancel_work_sync(&dev->event_work);
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	while (!list_empty(&dev->event_list)) {
		auto *evt = list_first_entry(&dev->event_list, scsi_device_event, node);
		list_del(&evt->node);
		kfree(evt);
	}
	spin_unlock_irqrestore(&dev->event_lock, flags);
}

// Lets in only power-management requests, waits out the others and moves the device to
// SDEV_QUIESCE. A repeated call by the same task returns 0 without nesting, so one
// scsi_device_leave_quiesce undoes them all.
int scsi_device_enter_quiesce(scsi_device *dev)
{
	if (dev->quiesced_by == current)
		return 0;
	if (dev->quiesced_by)
		sdev_printk(KERN_WARNING, dev, "already quiesced by another task\n");
	request_queue *q = dev->request_queue;
	blk_pm_only_set(q);
	// The flag is set before the freeze: freezing waits for requests already inside the queue, and
	// those arriving after the unfreeze meet the flag. The grace period covers a queue that was
	// already frozen by someone else.
	blk_mq_freeze_queue_nomemsave(q);
	blk_mq_unfreeze_queue_nomemrestore(q);
	synchronize_rcu();
	mutex_lock(&dev->state_mutex);
	int err = scsi_device_change_state(dev, SDEV_QUIESCE);
	// The owner is recorded only on success; otherwise the restriction is lifted again, so a
	// failed call leaves ordinary requests admitted.
	if (!err)
		dev->quiesced_by = current;
	else
		blk_pm_only_clear(q);
	mutex_unlock(&dev->state_mutex);
	return err ? -EINVAL : 0;
}

void scsi_device_leave_quiesce(scsi_device *dev)
{
	mutex_lock(&dev->state_mutex);
	// The state may have moved on since, for example to offline, and is then left as it is. The
	// queue restriction is tied to quiesced_by instead and is lifted either way.
	if (dev->sdev_state == SDEV_QUIESCE)
		(void)scsi_device_change_state(dev, SDEV_RUNNING);
	if (dev->quiesced_by) {
		dev->quiesced_by = nullptr;
		blk_pm_only_clear(dev->request_queue);
	}
	mutex_unlock(&dev->state_mutex);
}

// The exchange makes repeated stops count once: only the change from 0 to 1 quiesces the queue, so
// one scsi_device_start_queue is enough to release it.
void scsi_device_stop_queue(scsi_device *dev)
{
	if (!atomic_xchg(&dev->queue_stopped, 1))
		blk_mq_quiesce_start(dev->request_queue);
}

void scsi_device_start_queue(scsi_device *dev)
{
	// A start without an earlier stop finds 0 and does nothing, which keeps the queue's quiesce
	// count balanced.
	if (atomic_xchg(&dev->queue_stopped, 0))
		blk_mq_unquiesce_queue(dev->request_queue);
}

int scsi_device_block_state(const scsi_device *dev)
{
	return dev->sdev_state == SDEV_CREATED ? SDEV_CREATED_BLOCK : SDEV_BLOCK;
}

/* Blocked (created-blocked while still being created), with the queue stopped. */
int scsi_device_block(scsi_device *dev)
{
	mutex_lock(&dev->state_mutex);
	// Kept from before the change, for the warning below.
	int state = dev->sdev_state;
	int err = scsi_device_change_state(dev, scsi_device_block_state(dev));
	// A refused change, as for a deleted device, leaves the queue running.
	if (!err)
		scsi_device_stop_queue(dev);
	mutex_unlock(&dev->state_mutex);
	WARN_ONCE(err, "%s: failed to block %s in state %d\n", "scsi_device_block",
		  dev_name(&dev->sdev_gendev), state);
	return err;
}

} // extern "C"
