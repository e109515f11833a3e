/*
 * Request blocks between the core and the controller drivers: linking to
 * and unlinking from endpoints, submission (to the root-hub emulation or
 * through DMA mapping to the driver), cancellation, giving back (at once,
 * or deferred to the soft-interrupt work queues), endpoint flushing,
 * toggles, bandwidth and bulk streams.
 */
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/printk.h>
#include <norva/usb_hcd.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "usb_internal.h"

namespace
{

// A driver's own mapping hook replaces the generic mapping instead of adding to it. unmap_for_dma
// tests the other hook on its own, so a driver has to supply both or neither for the two to match.
int map_for_dma(usb_hcd *hcd, urb *u, gfp_mask gfp)
{
	if (hcd->driver->map_urb_for_dma)
		return hcd->driver->map_urb_for_dma(hcd, u, gfp);
	return usb_hcd_map_urb_for_dma(hcd, u, gfp);
}

void unmap_for_dma(usb_hcd *hcd, urb *u)
{
	if (hcd->driver->unmap_urb_for_dma)
		hcd->driver->unmap_urb_for_dma(hcd, u);
	else
		usb_hcd_unmap_urb_for_dma(hcd, u);
}

// Needs both the bus flag and an installed usb_monitor, because the callers go straight on to call
// through that pointer.
bool monitored(usb_hcd *hcd)
{
	return hcd->bus.monitored && usb_monitor;
}

/* Finishes one URB: status, unmapping, anchor, completion routine, references. */
void hcd_complete_urb(urb *u)
{
	usb_hcd *hcd = usb_device_hcd(u->dev);
	// unlink_status doubles as the final status: usb_hcd_giveback_urb stores the driver's status
	// there unless an unlink came first, whose code then wins.
	int status = u->unlink_status;
	u->hc_private = nullptr;
	// 10 of 64 bytes with status 0 becomes -EREMOTEIO if the submitter asked for it; an error or
	// unlink code already present is kept.
	if ((u->flags & xf_short_is_error) && u->actual_length < u->length && !status)
		status = -EREMOTEIO;
	// Comes before the completion routine, which may read the buffer.
	unmap_for_dma(hcd, u);
	if (monitored(hcd))
		usb_monitor->urb_complete(&hcd->bus, u, status);
	// Read before usb_unanchor_urb detaches the URB. Holding the wakeups keeps a waiter for an
	// empty anchor from going on while the completion routine still runs.
	usb_anchor *anchor = u->anchor;
	anchor_hold_wakeups(anchor);
	usb_unanchor_urb(u);
	u->status = status;
	u->complete(u);
	anchor_release_wakeups(anchor);
	// Falls after the completion routine has returned: a killer that raised reject_count sleeps on
	// usb_kill_wait until the URB is out of use.
	atomic_dec(&u->use_count);
	if (atomic_read(&u->reject_count))
		wake_up_all(&usb_kill_wait);
	// Drops the reference hcd_submit_urb took. The URB may be freed here, so nothing may touch it
	// afterwards.
	usb_free_urb(u);
}

int hcd_dequeue_urb(usb_hcd *hcd, urb *u, int status)
{
	if (!u->dev->parent)
		return root_hub_urb_dequeue(hcd, u, status);
	return hcd->driver->dequeue(hcd, u, status);
}

workqueue *queue_of(hcd_giveback_queue *q)
{
	return q->high_priority ? system_bh_highpri_wq : system_bh_wq;
}

/* Changes the bandwidth of a setting: drop the old endpoints, add the new ones. */
int change_setting_bandwidth(usb_hcd *hcd, usb_device *udev, usb_interface_setting *cur,
			     usb_interface_setting *next)
{
	const host_controller_driver *drv = hcd->driver;
	// Drops go first, so that the old setting's bandwidth is free and an endpoint address used by
	// both settings is not added while still in place. A null setting skips its loop.
	for (unsigned i = 0; cur && i < cur->desc.bNumEndpoints; i++)
		TRY(drv->endpoint_drop(hcd, udev, &cur->endpoints[i]));
	for (unsigned i = 0; next && i < next->desc.bNumEndpoints; i++)
		TRY(drv->endpoint_add(hcd, udev, &next->endpoints[i]));
	return 0;
}

int drop_all_endpoints(usb_hcd *hcd, usb_device *udev)
{
	// Endpoint 0 is left out, since it belongs to no interface setting.
	for (unsigned i = 1; i < 16; i++) {
		if (udev->ep_out[i])
			TRY(hcd->driver->endpoint_drop(hcd, udev, udev->ep_out[i]));
		if (udev->ep_in[i])
			TRY(hcd->driver->endpoint_drop(hcd, udev, udev->ep_in[i]));
	}
	return 0;
}

/* Setting 0 of a configuration's interface cache, or its first setting. */
usb_interface_setting *setting_zero(usb_interface_alt_cache *cache)
{
	for (unsigned j = 0; j < cache->count; j++)
		if (cache->settings[j].desc.bAlternateSetting == 0)
			return &cache->settings[j];
	return cache->count ? &cache->settings[0] : nullptr;
}

// Collects drops and adds, then lets bandwidth_check judge the result as a whole. A failure part
// way leaves the driver with some of the changes, which hcd_alloc_bandwidth discards through
// bandwidth_reset where the driver has it.
int alloc_bandwidth(usb_hcd *hcd, usb_device *udev, usb_host_configuration *config,
		    usb_interface_setting *cur, usb_interface_setting *next)
{
	if (config) {
		TRY(drop_all_endpoints(hcd, udev));
		for (unsigned i = 0; i < config->desc.bNumInterfaces; i++) {
			usb_interface_alt_cache *cache = config->caches[i];
			if (cache)
				TRY(change_setting_bandwidth(hcd, udev, nullptr,
							     setting_zero(cache)));
		}
	}
	if (cur && next) {
		usb_interface *intf = usb_ifnum_to_if(udev, cur->desc.bInterfaceNumber);
		if (!intf)
			return -EINVAL;
		// A reset puts the device back in setting 0 whatever the interface records, so the drops
		// have to start from the endpoints of setting 0.
		if (usb_interface_flag(intf, USB_INTF_RESETTING)) {
			cur = usb_altnum_to_altsetting(intf, 0);
			if (!cur)
				cur = &intf->settings[0];
		}
		TRY(change_setting_bandwidth(hcd, udev, cur, next));
	}
	return hcd->driver->bandwidth_check(hcd, udev);
}

} // namespace

extern "C" {

int usb_hcd_link_urb_to_ep(usb_hcd *hcd, urb *u)
{
	unsigned long flags;
	int err = 0;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	// The tests and the insertion share one hold of the lock, so hcd_flush_endpoint, which scans
	// under the same lock, cannot miss an URB halfway onto the list.
	if (atomic_read(&u->reject_count))
		err = -EPERM;
	else if (!u->ep->enabled)
		err = -ENOENT;
	else if (!usb_device_flag(u->dev, USB_DEV_CAN_SUBMIT))
		err = -EHOSTUNREACH;
	else if (!hcd_run_flag(hcd, run_root_hub_live))
		err = -ESHUTDOWN;
	else {
		// Clears the mark of an earlier use; otherwise the completion would report the old status
		// and hcd_flush_endpoint would skip the URB.
		u->unlink_status = 0;
		list_add_tail(&u->link, &u->ep->urbs);
	}
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
	return err;
}

// Walks the list without locking, so the caller must hold hcd_root_hub_lock. The first unlink sets
// the status; a second gets -EBUSY, and an URB already off the list gets -EIDRM.
int usb_hcd_check_unlink_urb(usb_hcd *, urb *u, int status)
{
	list_head *pos;
	list_for_each(pos, &u->ep->urbs)
	{
		if (pos == &u->link) {
			if (u->unlink_status)
				return -EBUSY;
			u->unlink_status = status;
			return 0;
		}
	}
	return -EIDRM;
}

void usb_hcd_unlink_urb_from_ep(usb_hcd *, urb *u)
{
	unsigned long flags;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	// The same link threads the URB onto a giveback queue later, so the driver has to unlink it
	// from the endpoint before usb_hcd_giveback_urb.
	list_del_init(&u->link);
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}

void usb_hcd_giveback_urb(usb_hcd *hcd, urb *u, int status)
{
	if (!u->unlink_status)
		u->unlink_status = status;
	// Root-hub URBs are deferred whatever the driver's flags, so their completion routine runs
	// from the work item and not inside the caller.
	if (!(hcd->driver->flags & cap_deferred_giveback) && u->dev->parent) {
		hcd_complete_urb(u);
		return;
	}
	hcd_giveback_queue *q = usb_pipe_type(u->pipe) >= USB_PIPE_CONTROL ? &hcd->low_prio_queue
									   : &hcd->high_prio_queue;
	unsigned long flags = arch_local_irq_save();
	bool running = q->running;
	list_add_tail(&u->link, &q->urbs);
	arch_local_irq_restore(flags);
	// A running worker looks at the list again before it stops, so it needs no second queueing.
	if (!running)
		(void)queue_work(queue_of(q), &q->work);
}

void hcd_giveback_worker(work_item *work)
{
	hcd_giveback_queue *q = record_of(work, hcd_giveback_queue, work);
	LIST_HEAD(local);
	unsigned long flags = arch_local_irq_save();
	q->running = 1;
	// Takes the whole list at once. URBs given back during these completions land in q->urbs for
	// another round and do not lengthen this one.
	list_splice_tail_init(&q->urbs, &local);
	arch_local_irq_restore(flags);

	while (!list_empty(&local)) {
		urb *u = list_first_entry(&local, urb, link);
		list_del_init(&u->link);
		q->completing_ep = u->ep;
		hcd_complete_urb(u);
		q->completing_ep = nullptr;
	}

	// The last look and the clearing of running form one step with interrupts off; an URB added
	// while running was set did not queue the work itself and would be left waiting.
	flags = arch_local_irq_save();
	if (!list_empty(&q->urbs))
		(void)queue_work(queue_of(q), &q->work);
	q->running = 0;
	arch_local_irq_restore(flags);
}

int hcd_submit_urb(urb *u, gfp_mask gfp)
{
	usb_device *udev = u->dev;
	usb_hcd *hcd = usb_device_hcd(udev);
	// Reference and counts are taken before the driver sees the URB, because it may complete
	// before enqueue returns. After a success hcd_complete_urb drops the reference and use_count;
	// after a failure the block below does.
	usb_get_urb(u);
	atomic_inc(&u->use_count);
	atomic_inc(&udev->urb_count);
	if (monitored(hcd))
		usb_monitor->urb_submit(&hcd->bus, u);

	int status;
	if (!udev->parent) {
		status = root_hub_urb_enqueue(hcd, u, gfp);
	} else {
		status = map_for_dma(hcd, u, gfp);
		if (!status) {
			status = hcd->driver->enqueue(hcd, u, gfp);
			if (status)
				unmap_for_dma(hcd, u);
		}
	}
	if (status) {
		if (monitored(hcd))
			usb_monitor->urb_submit_error(&hcd->bus, u, status);
		u->hc_private = nullptr;
		INIT_LIST_HEAD(&u->link);
		atomic_dec(&u->use_count);
		atomic_dec(&udev->urb_count);
		if (atomic_read(&u->reject_count))
			wake_up_all(&usb_kill_wait);
		usb_free_urb(u);
	}
	return status;
}

// The device reference taken under the lock keeps the device alive while the dequeue runs
// unlocked. A started cancellation returns -EINPROGRESS, not 0, because the end is reported by the
// completion routine.
int hcd_unlink_urb(urb *u, int status)
{
	usb_device *udev = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	if (atomic_read(&u->use_count) > 0)
		udev = usb_get_dev(u->dev);
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
	if (!udev)
		return -EIDRM;
	int err = hcd_dequeue_urb(usb_device_hcd(udev), u, status);
	usb_put_dev(udev);
	return err ? err : -EINPROGRESS;
}

void hcd_flush_endpoint(usb_device *udev, usb_endpoint_state *ep)
{
	if (!ep)
		return;
	usb_hcd *hcd = usb_device_hcd(udev);
	unsigned long flags;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
// The dequeue runs unlocked and the list may change meanwhile, so the scan starts over from the
// head; URBs whose unlink_status is set are passed over.
rescan:
	list_head *pos;
	list_for_each(pos, &ep->urbs)
	{
		urb *u = list_entry(pos, urb, link);
		if (u->unlink_status)
			continue;
		usb_get_urb(u);
		spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
		(void)hcd_dequeue_urb(hcd, u, -ESHUTDOWN);
		usb_free_urb(u);
		spin_lock_irqsave(&hcd_root_hub_lock, flags);
		goto rescan;
	}
	// The second pass waits for what is still linked. usb_kill_urb sleeps until the URB has
	// finished, so the caller must be able to sleep.
	while (!list_empty(&ep->urbs)) {
		urb *u = usb_get_urb(list_last_entry(&ep->urbs, urb, link));
		spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
		usb_kill_urb(u);
		usb_free_urb(u);
		spin_lock_irqsave(&hcd_root_hub_lock, flags);
	}
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}

void hcd_disable_endpoint(usb_device *udev, usb_endpoint_state *ep)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	if (hcd->driver->endpoint_disable)
		hcd->driver->endpoint_disable(hcd, ep);
}

void hcd_reset_endpoint(usb_device *udev, usb_endpoint_state *ep)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	if (hcd->driver->endpoint_reset) {
		hcd->driver->endpoint_reset(hcd, ep);
		return;
	}
	// Without a driver hook the toggles are cleared here: a control endpoint has one in both
	// directions, another endpoint just in its own.
	unsigned num = usb_ep_num(&ep->desc);
	bool control = usb_ep_is_control(&ep->desc);
	bool out = !usb_ep_is_in(&ep->desc);
	if (control || out)
		usb_toggle_set(udev, num, true, false);
	if (control || !out)
		usb_toggle_set(udev, num, false, false);
}

int hcd_alloc_bandwidth(usb_device *udev, usb_host_configuration *new_config,
			usb_interface_setting *cur_alt, usb_interface_setting *new_alt)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	const host_controller_driver *drv = hcd->driver;
	if (!drv->bandwidth_check)
		return 0;
	// Neither a new configuration nor a current setting means the device gives up its endpoints;
	// that is not refused, so the results are ignored.
	if (!new_config && !cur_alt) {
		(void)drop_all_endpoints(hcd, udev);
		(void)drv->bandwidth_check(hcd, udev);
		return 0;
	}
	int err = alloc_bandwidth(hcd, udev, new_config, cur_alt, new_alt);
	if (err < 0 && drv->bandwidth_reset)
		drv->bandwidth_reset(hcd, udev);
	return err;
}

// The empty critical section waits out an hcd_unlink_urb that is between testing use_count and
// taking its device reference.
void hcd_sync_unlinks(usb_device *)
{
	unsigned long flags;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}

int hcd_frame_number(usb_device *udev)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	if (!hcd_run_flag(hcd, run_root_hub_live))
		return -ESHUTDOWN;
	return hcd->driver->get_frame_number(hcd);
}

int hcd_raw_port_number(usb_hcd *hcd, unsigned port)
{
	if (hcd->driver->raw_port_number)
		return hcd->driver->raw_port_number(hcd, port);
	return int(port);
}

int hcd_alloc_streams(usb_interface *intf, usb_endpoint_state **eps, unsigned count,
		      unsigned streams, gfp_mask gfp)
{
	usb_device *udev = usb_interface_device_of(intf);
	usb_hcd *hcd = usb_device_hcd(udev);
	const host_controller_driver *drv = hcd->driver;
	if (!drv->streams_alloc || !drv->streams_free || udev->speed < USB_SUPER_SPEED)
		return -EINVAL;
	if (udev->state != USB_DEV_STATE_CONFIGURED)
		return -ENODEV;
	// The whole array is checked before the driver is called, so one unsuitable endpoint refuses
	// the batch with nothing changed.
	for (unsigned i = 0; i < count; i++)
		if (usb_ep_type(&eps[i]->desc) != USB_EP_BULK || eps[i]->streams)
			return -EINVAL;
	int got = drv->streams_alloc(hcd, udev, eps, count, streams, gfp);
	if (got < 0)
		return got;
	// Records the number granted, which may differ from the number asked for; nonzero marks the
	// endpoint as having streams.
	for (unsigned i = 0; i < count; i++)
		eps[i]->streams = got;
	return got;
}

int hcd_free_streams(usb_interface *intf, usb_endpoint_state **eps, unsigned count, gfp_mask gfp)
{
	usb_device *udev = usb_interface_device_of(intf);
	usb_hcd *hcd = usb_device_hcd(udev);
	const host_controller_driver *drv = hcd->driver;
	if (!drv->streams_alloc || !drv->streams_free || udev->speed < USB_SUPER_SPEED)
		return -EINVAL;
	for (unsigned i = 0; i < count; i++)
		if (!eps[i]->streams)
			return -EINVAL;
	int err = drv->streams_free(hcd, udev, eps, count, gfp);
	if (err < 0)
		return err;
	for (unsigned i = 0; i < count; i++)
		eps[i]->streams = 0;
	return err;
}

} // extern "C"
