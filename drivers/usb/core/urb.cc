/*
 * USB request blocks: the record and its references, the checks a
 * submission passes before the controller core sees it, cancellation
 * (unlink, kill, poison) and anchors, which group in-flight URBs so that a
 * driver can cancel or wait for all of them.
 */
#include <asm/irqflags.h>
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/usb_hcd.h>
#include <norva/wait.h>

#include "usb_internal.h"

extern "C" {
constinit DEFINE_WAITQUEUE_HEAD(usb_kill_wait);
}

namespace
{

/* Interrupts off: the lock of every anchor on this processor. */
struct irq_off {
	unsigned long flags = arch_local_irq_save();
	~irq_off() { arch_local_irq_restore(flags); }
};

void anchor_remove(urb *u, usb_anchor *anchor)
{
	u->anchor = nullptr;
	list_del(&u->anchor_link);
	usb_free_urb(u);
	if (usb_anchor_idle(anchor))
		wake_up_all(&anchor->wait);
}

/* The last URB of an anchor with a reference, or none. */
urb *last_anchored(usb_anchor *anchor)
{
	irq_off off;
	if (list_empty(&anchor->urbs))
		return nullptr;
	return usb_get_urb(list_last_entry(&anchor->urbs, urb, anchor_link));
}

/* Allowed transfer flags by endpoint type and direction. */
u32 allowed_flags(unsigned type, bool is_out)
{
	u32 allowed = xf_premapped | xf_quiet | xf_in | xf_owns_buffer;
	switch (type) {
	case USB_EP_BULK:
	case USB_EP_INTERRUPT:
		if (is_out)
			allowed |= xf_send_zlp;
		else
			allowed |= xf_short_is_error;
		break;
	case USB_EP_CONTROL:
		if (!is_out)
			allowed |= xf_short_is_error;
		break;
	default:
		allowed |= xf_iso_any_frame;
		break;
	}
	return allowed;
}

/* The largest bytes per isochronous packet of the endpoint. */
unsigned isoc_packet_limit(const usb_device *udev, const usb_endpoint_state *ep, unsigned maxp)
{
	if (udev->speed >= USB_SUPER_SPEED) {
		if (udev->speed == USB_SUPER_SPEED_PLUS && (ep->ss_companion.bmAttributes & 0x80))
			return le32_to_cpu(ep->ssp_isoc_companion.dwBytesPerInterval);
		return maxp * (ep->ss_companion.bMaxBurst + 1u) *
		       ((ep->ss_companion.bmAttributes & 3u) + 1u);
	}
	if (udev->speed == USB_HIGH_SPEED) {
		if (usb_endpoint_is_hs_double_bw(udev, ep))
			return le32_to_cpu(ep->eusb2_isoc_companion.dwBytesPerInterval);
		return maxp * usb_ep_maxp_mult(&ep->desc);
	}
	return maxp;
}

/* Checks and rounds the polling interval of a periodic URB. */
int check_interval(urb *u, unsigned type)
{
	if (u->interval <= 0)
		return -EINVAL;
	int limit;
	switch (u->dev->speed) {
	case USB_SUPER_SPEED:
	case USB_SUPER_SPEED_PLUS:
		if (u->interval > 32768)
			return -EINVAL;
		limit = 32768;
		break;
	case USB_HIGH_SPEED:
		if (u->interval > 8192)
			u->interval = 8192;
		limit = 8192;
		break;
	case USB_FULL_SPEED:
	case USB_LOW_SPEED:
		if (type == USB_EP_INTERRUPT) {
			if (u->interval > 255)
				return -EINVAL;
			limit = 128;
		} else {
			if (u->interval > 1024)
				u->interval = 1024;
			limit = 1024;
		}
		break;
	default:
		return -EINVAL;
	}
	int power = 1;
	while (power * 2 <= u->interval)
		power *= 2;
	u->interval = min(limit, power);
	return 0;
}

} // namespace

extern "C" {

void usb_init_urb(urb *u)
{
	if (!u)
		return;
	memset(u, 0, sizeof(*u));
	refcount_set(&u->refs, 1);
	INIT_LIST_HEAD(&u->link);
	INIT_LIST_HEAD(&u->anchor_link);
}

urb *usb_alloc_urb(int packets, gfp_mask gfp)
{
	if (packets < 0 || size_t(packets) > (SIZE_MAX - sizeof(urb)) / sizeof(usb_iso_packet))
		return nullptr;
	auto *u = static_cast<urb *>(
	    kmalloc(sizeof(urb) + size_t(packets) * sizeof(usb_iso_packet), gfp));
	usb_init_urb(u);
	return u;
}

urb *usb_get_urb(urb *u)
{
	if (u)
		refcount_inc(&u->refs);
	return u;
}

void usb_free_urb(urb *u)
{
	if (!u || !refcount_dec_and_test(&u->refs))
		return;
	if (u->flags & xf_owns_buffer)
		kfree(u->buffer);
	kfree(u);
}

usb_endpoint_state *usb_pipe_endpoint_of(usb_device *udev, u32 pipe)
{
	unsigned ep = usb_pipe_endpoint(pipe);
	return usb_pipe_is_in(pipe) ? udev->ep_in[ep] : udev->ep_out[ep];
}

int usb_pipe_type_check(usb_device *udev, u32 pipe)
{
	usb_endpoint_state *ep = usb_pipe_endpoint_of(udev, pipe);
	if (!ep || usb_pipe_type(pipe) != usb_pipe_type_of_ep(usb_ep_type(&ep->desc)))
		return -EINVAL;
	return 0;
}

int usb_urb_ep_type_check(const urb *u)
{
	return usb_pipe_type_check(u->dev, u->pipe);
}

int usb_submit_urb(urb *u, gfp_mask gfp)
{
	if (!u || !u->complete)
		return -EINVAL;
	if (u->hc_private) {
		USB_WARN_ONCE(resubmitted, "URB %p submitted while active\n", u);
		return -EBUSY;
	}
	usb_device *udev = u->dev;
	if (!udev || udev->state < USB_DEV_STATE_UNAUTHENTICATED)
		return -ENODEV;

	usb_endpoint_state *ep = usb_pipe_endpoint_of(udev, u->pipe);
	if (!ep)
		return -ENOENT;
	u->ep = ep;
	u->status = -EINPROGRESS;
	u->actual_length = 0;

	unsigned type = usb_ep_type(&ep->desc);
	bool is_out;
	if (type == USB_EP_CONTROL) {
		auto *setup = reinterpret_cast<const usb_setup_packet *>(u->setup);
		if (!setup)
			return -ENOEXEC;
		u16 wlength = le16_to_cpu(setup->wLength);
		is_out = !(setup->bRequestType & USB_REQTYPE_IN) || !wlength;
		if (is_out == usb_pipe_is_in(u->pipe))
			USB_WARN_ONCE(
			    control_direction,
			    "%s %s: BOGUS control dir, pipe %x doesn't match bRequestType %x\n",
			    dev_driver_string(&udev->dev), dev_name(&udev->dev), u->pipe,
			    setup->bRequestType);
		if (wlength != u->length)
			return -EBADR;
	} else {
		is_out = !usb_ep_is_in(&ep->desc);
	}

	u->flags &= ~(xf_in | xf_core_mapping_bits);
	if (!is_out)
		u->flags |= xf_in;

	if (type != USB_EP_CONTROL && udev->state < USB_DEV_STATE_CONFIGURED)
		return -ENODEV;

	unsigned maxp = usb_ep_maxp(&ep->desc);
	if (!maxp && !usb_endpoint_is_hs_double_bw(udev, ep))
		return -EMSGSIZE;

	if (type == USB_EP_ISOC) {
		unsigned limit = isoc_packet_limit(udev, ep, maxp);
		if (u->packet_count <= 0)
			return -EINVAL;
		for (int n = 0; n < u->packet_count; n++) {
			if (u->packets[n].length > limit)
				return -EMSGSIZE;
			u->packets[n].status = -EXDEV;
			u->packets[n].actual_length = 0;
		}
	} else if (u->num_sgs && !udev->bus->no_sg_constraint) {
		scatterlist *sg = u->sg;
		for (int n = 0; n < u->num_sgs - 1; n++, sg = sg_next_entry(sg))
			if (sg->length % maxp)
				return -EINVAL;
	}

	if (s32(u->length) < 0)
		return -EMSGSIZE;

	if (usb_pipe_type_check(udev, u->pipe))
		USB_WARN_ONCE(pipe_type, "BOGUS urb xfer, pipe %x != type %x\n",
			      usb_pipe_type(u->pipe), usb_pipe_type_of_ep(type));

	u32 allowed = allowed_flags(type, is_out);
	if (u->flags & ~allowed)
		WARN(true, "%s %s: BOGUS urb flags, %x --> %x\n", dev_driver_string(&udev->dev),
		     dev_name(&udev->dev), u->flags, u->flags & allowed);

	if (type == USB_EP_ISOC || type == USB_EP_INTERRUPT)
		TRY(check_interval(u, type));

	return hcd_submit_urb(u, gfp);
}

int usb_unlink_urb(urb *u)
{
	if (!u)
		return -EINVAL;
	if (!u->dev)
		return -ENODEV;
	if (!u->ep)
		return -EIDRM;
	return hcd_unlink_urb(u, -ECONNRESET);
}

void usb_kill_urb(urb *u)
{
	if (!u || !u->dev || !u->ep)
		return;
	atomic_inc(&u->reject_count);
	(void)hcd_unlink_urb(u, -ENOENT);
	wait_event(usb_kill_wait, atomic_read(&u->use_count) == 0);
	atomic_dec(&u->reject_count);
}

void usb_poison_urb(urb *u)
{
	if (!u)
		return;
	atomic_inc(&u->reject_count);
	if (!u->dev || !u->ep)
		return;
	(void)hcd_unlink_urb(u, -ENOENT);
	wait_event(usb_kill_wait, atomic_read(&u->use_count) == 0);
}

void usb_unpoison_urb(urb *u)
{
	if (u)
		atomic_dec(&u->reject_count);
}

void urb_block(urb *u)
{
	if (u)
		atomic_inc(&u->reject_count);
}

void usb_init_anchor(usb_anchor *anchor)
{
	memset(anchor, 0, sizeof(*anchor));
	INIT_LIST_HEAD(&anchor->urbs);
	init_waitqueue_head(&anchor->wait);
}

bool usb_anchor_idle(usb_anchor *anchor)
{
	return list_empty(&anchor->urbs) && !atomic_read(&anchor->suspend_wakeups);
}

void usb_anchor_urb(urb *u, usb_anchor *anchor)
{
	irq_off off;
	usb_get_urb(u);
	list_add_tail(&u->anchor_link, &anchor->urbs);
	u->anchor = anchor;
	if (anchor->poisoned)
		atomic_inc(&u->reject_count);
}

void usb_unanchor_urb(urb *u)
{
	if (!u)
		return;
	usb_anchor *anchor = u->anchor;
	if (!anchor)
		return;
	irq_off off;
	if (u->anchor == anchor)
		anchor_remove(u, anchor);
}

void usb_kill_anchored_urbs(usb_anchor *anchor)
{
	/* Completions unanchor their URBs; the loop also waits out held wakeups. */
	do {
		while (urb *u = last_anchored(anchor)) {
			usb_kill_urb(u);
			usb_free_urb(u);
		}
	} while (!usb_anchor_idle(anchor));
}

void usb_poison_anchored_urbs(usb_anchor *anchor)
{
	{
		irq_off off;
		anchor->poisoned = 1;
	}
	do {
		while (urb *u = last_anchored(anchor)) {
			usb_poison_urb(u);
			usb_free_urb(u);
		}
	} while (!usb_anchor_idle(anchor));
}

void usb_unpoison_anchored_urbs(usb_anchor *anchor)
{
	irq_off off;
	urb *u;
	list_for_each_entry(u, &anchor->urbs, anchor_link) usb_unpoison_urb(u);
	anchor->poisoned = 0;
}

void usb_scuttle_anchored_urbs(usb_anchor *anchor)
{
	do {
		irq_off off;
		while (!list_empty(&anchor->urbs))
			anchor_remove(list_last_entry(&anchor->urbs, urb, anchor_link), anchor);
	} while (!usb_anchor_idle(anchor));
}

urb *usb_get_from_anchor(usb_anchor *anchor)
{
	irq_off off;
	if (list_empty(&anchor->urbs))
		return nullptr;
	urb *u = list_first_entry(&anchor->urbs, urb, anchor_link);
	usb_get_urb(u);
	anchor_remove(u, anchor);
	return u;
}

unsigned long usb_wait_anchor_empty_timeout(usb_anchor *anchor, unsigned timeout_ms)
{
	unsigned long left = __msecs_to_jiffies(timeout_ms);
	if (usb_anchor_idle(anchor))
		return left ? left : 1;
	wait_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		(void)prepare_to_wait_event(&anchor->wait, &wait, TASK_UNINTERRUPTIBLE);
		if (usb_anchor_idle(anchor))
			break;
		if (!left)
			break;
		left = schedule_timeout(left);
	}
	finish_wait(&anchor->wait, &wait);
	if (usb_anchor_idle(anchor))
		return left ? left : 1;
	return 0;
}

void anchor_hold_wakeups(usb_anchor *anchor)
{
	if (anchor)
		atomic_inc(&anchor->suspend_wakeups);
}

void anchor_release_wakeups(usb_anchor *anchor)
{
	if (!anchor)
		return;
	if (atomic_dec_and_test(&anchor->suspend_wakeups) && usb_anchor_idle(anchor))
		wake_up_all(&anchor->wait);
}

} // extern "C"
