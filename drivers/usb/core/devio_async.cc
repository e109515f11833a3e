/*
 * Asynchronous requests of the USB device files: control, bulk and
 * interrupt requests submitted without waiting, discarded, and reaped in
 * completion order; their buffers charged against one limit shared by all
 * files, or taken in place from a buffer the user mapped.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/gfp.h>
#include <norva/kernel.h>
#include <norva/mmap_prepare.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/usb_hcd.h>
#include <norva/user_copy.h>

#include "devio_internal.h"

namespace
{
/* Request flags a user may give; the rest are refused. */
constexpr u32 usbfs_urb_flags_known = 0x01 | 0x02 | 0x04 | 0x20 | 0x40 | 0x80;
constexpr u32 USBDEVFS_URB_SHORT_NOT_OK = 0x01, usbfs_urb_bulk_continuation = 0x04,
	      USBDEVFS_URB_ZERO_PACKET = 0x40, usbfs_urb_no_interrupt = 0x80;
/* A bulk request's place in its transfer. */
constexpr u8 usbfs_bulk_none = 0, usbfs_bulk_continuation = 1, usbfs_bulk_to_unlink = 2;
constexpr s32 usbfs_buffer_max = 2146483646;
constexpr u32 usbfs_urb_iso_asap = 0x02;
constexpr s32 usbfs_iso_packets_max = 128;
constexpr u32 usbfs_iso_packet_max = 98304;

/* The user's asynchronous request (32-bit layout, 44 bytes). */
struct usbfs_urb_record {
	u8 type, endpoint;
	u8 reserved[2];
	s32 status;
	u32 flags;
	u32 buffer;
	s32 buffer_length, actual_length, start_frame, packets_or_stream, error_count;
	u32 signr;
	u32 usercontext;
};
static_assert(sizeof(usbfs_urb_record) == 44);
static_assert(offsetof(usbfs_urb_record, status) == 4);
static_assert(offsetof(usbfs_urb_record, actual_length) == 20);
static_assert(offsetof(usbfs_urb_record, error_count) == 32);

/* Bookkeeping of a mapped area beyond its pages, charged with them. */
constexpr u32 usbfs_area_overhead = 36;

u8 *piece_data(scatterlist *sg)
{
	return static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset;
}

void free_pieces(scatterlist *sgl, u32 count)
{
	for (u32 i = 0; i < count; i++)
		kfree(piece_data(&sgl[i]));
	kfree(sgl);
}

/* Drops a use (a mapping when mapping, else a request); the last frees the area. */
void usbfs_area_put(usbfs_mapped_area *a, bool mapping)
{
	usbfs_file_state *ps = a->ps;
	unsigned long flags;
	spin_lock_irqsave(&ps->lock, flags);
	if (mapping)
		a->map_count--;
	else
		a->request_count--;
	bool last = !a->map_count && !a->request_count;
	if (last)
		list_del_init(&a->link);
	spin_unlock_irqrestore(&ps->lock, flags);
	if (!last)
		return;
	__free_pages(a->pages, a->order);
	usbfs_uncharge(u64(a->size) + usbfs_area_overhead);
	kfree(a);
}

void usbfs_vm_open(vm_area_struct *area)
{
	auto *a = static_cast<usbfs_mapped_area *>(area->private_data);
	unsigned long flags;
	spin_lock_irqsave(&a->ps->lock, flags);
	a->map_count++;
	spin_unlock_irqrestore(&a->ps->lock, flags);
}

void usbfs_vm_close(vm_area_struct *area)
{
	usbfs_area_put(static_cast<usbfs_mapped_area *>(area->private_data), true);
}

constexpr vm_area_operations usbfs_vm_ops = {.open = usbfs_vm_open, .close = usbfs_vm_close};

/*
 * The mapped area a user buffer starts in, with a request use taken: none
 * (nullptr), or an error pointer when the buffer runs past its end.
 */
usbfs_mapped_area *usbfs_find_area(usbfs_file_state *ps, u32 start, u32 len)
{
	unsigned long flags;
	spin_lock_irqsave(&ps->lock, flags);
	usbfs_mapped_area *found = nullptr, *a;
	list_for_each_entry(a, &ps->areas, link)
	{
		if (start >= a->user_start && start - a->user_start < a->size) {
			if (len > a->size - (start - a->user_start)) {
				found = error_ptr<usbfs_mapped_area>(-EINVAL);
			} else {
				a->request_count++;
				found = a;
			}
			break;
		}
	}
	spin_unlock_irqrestore(&ps->lock, flags);
	return found;
}

/* Completion, in interrupt context: the request moves to the reap list. */
/*
 * A failed bulk request ends its transfer: the continuations queued behind
 * it are unlinked, up to the next request that starts a transfer; with
 * none such the endpoint refuses continuations until one does. Called with
 * the file's lock held, dropped around each unlink.
 */
void usbfs_cancel_bulk_transfer(usbfs_file_state *ps, u8 bulk_addr, unsigned long *flags)
    REQUIRES(ps->lock)
{
	bool started = false;
	usbfs_request *rq;
	list_for_each_entry(rq, &ps->pending, link)
	{
		if (rq->bulk_addr != bulk_addr)
			continue;
		if (rq->bulk_status != usbfs_bulk_continuation) {
			started = true;
			break;
		}
		rq->bulk_status = usbfs_bulk_to_unlink;
	}
	if (!started)
		ps->disabled_bulk |= 1u << bulk_addr;
	for (;;) {
		urb *u = nullptr;
		list_for_each_entry_reverse(rq, &ps->pending, link)
		{
			if (rq->bulk_status == usbfs_bulk_to_unlink) {
				rq->bulk_status = usbfs_bulk_none;
				u = usb_get_urb(rq->u);
				break;
			}
		}
		if (!u)
			return;
		spin_unlock_irqrestore(&ps->lock, *flags);
		(void)usb_unlink_urb(u);
		usb_free_urb(u);
		spin_lock_irqsave(&ps->lock, *flags);
	}
}

/* A split buffer: pieces of 16 KiB, the last one shorter; none when short of memory. */
scatterlist *alloc_pieces(u32 count, u32 length)
{
	auto *sgl = static_cast<scatterlist *>(kcalloc(count, sizeof(scatterlist), GFP_KERNEL));
	if (!sgl)
		return nullptr;
	sg_init_table(sgl, count);
	for (u32 i = 0; i < count; i++) {
		u32 n = min(length - i * usbfs_piece_bytes, usbfs_piece_bytes);
		void *piece = kmalloc(n, GFP_KERNEL);
		if (!piece) {
			free_pieces(sgl, i);
			return nullptr;
		}
		sg_set_page(&sgl[i], virt_to_page(piece), n,
			    u32(reinterpret_cast<uintptr_t>(piece) % PAGE_SIZE));
	}
	return sgl;
}

/* Copies a user buffer into the pieces (to_pieces) or the pieces' first bytes back. */
bool copy_pieces(scatterlist *sgl, u32 count, u32 user, u32 length, bool to_pieces)
{
	for (u32 i = 0; i < count && length; i++) {
		u32 n = min(length, sgl[i].length);
		bool fault = to_pieces ? _copy_from_user(piece_data(&sgl[i]), user_ptr(user), n)
				       : _copy_to_user(user_ptr(user), piece_data(&sgl[i]), n);
		if (fault)
			return false;
		user += n;
		length -= n;
	}
	return true;
}

/* The snoop dump of a request's data, piece by piece for a split buffer. */
void snoop_request_data(usbfs_request *rq, u32 length)
{
	if (!rq->pieces) {
		usbfs_snoop_data(rq->u->buffer, length);
		return;
	}
	u32 left = min(length, load_once(usbfs_snoop_max));
	for (u32 i = 0; i < rq->piece_count && left; i++) {
		u32 n = min(left, rq->pieces[i].length);
		usbfs_snoop_data(piece_data(&rq->pieces[i]), n);
		left -= n;
	}
}

void usbfs_request_done(urb *u)
{
	auto *rq = static_cast<usbfs_request *>(u->context);
	usbfs_file_state *ps = rq->ps;
	unsigned long flags;
	spin_lock_irqsave(&ps->lock, flags);
	rq->status = u->status;
	list_move_tail(&rq->link, &ps->completed);
	if (rq->status < 0 && rq->status != -ECONNRESET && rq->status != -ENOENT && rq->bulk_addr)
		usbfs_cancel_bulk_transfer(ps, rq->bulk_addr, &flags);
	/* The request stays until reaped, which cannot run before this handler ends. */
	u32 signr = rq->signr;
	spin_unlock_irqrestore(&ps->lock, flags);
	usbfs_log_urb(u->dev, rq->user_urb, u->pipe, false, u->actual_length, rq->status);
	if (usb_pipe_is_in(u->pipe))
		snoop_request_data(rq, u->actual_length);
	wake_up_all(&ps->wait);
	if (signr)
		(void)signal_send_async_io(int(signr), rq->status, rq->user_urb, rq->submitter,
					   rq->submitter_cred);
}

/* Copies a reaped request's data and results to its user; frees it. */
long usbfs_reap_copy(usbfs_request *rq, void *arg)
{
	urb *u = rq->u;
	long ret = 0;
	bool iso = usb_pipe_type(u->pipe) == USB_PIPE_ISOC;
	u32 actual = u->actual_length;
	if (iso) {
		actual = 0;
		for (s32 i = 0; i < u->packet_count; i++)
			actual += u->packets[i].actual_length;
	}
	/* An isochronous buffer goes back whole: its packets' data lie at their offsets. */
	u32 back = iso ? u->length : u->actual_length;
	if (rq->user_buffer && actual &&
	    (rq->pieces ? !copy_pieces(rq->pieces, rq->piece_count, rq->user_buffer, back, false)
			: _copy_to_user(user_ptr(rq->user_buffer), u->buffer, back)))
		ret = -EFAULT;
	auto *rec = static_cast<char *>(user_ptr(rq->user_urb));
	s32 fields[3] = {rq->status, s32(actual), u->error_count};
	if (_copy_to_user(rec + offsetof(usbfs_urb_record, status), &fields[0], 4) ||
	    _copy_to_user(rec + offsetof(usbfs_urb_record, actual_length), &fields[1], 4) ||
	    _copy_to_user(rec + offsetof(usbfs_urb_record, error_count), &fields[2], 4))
		ret = -EFAULT;
	for (s32 i = 0; iso && i < u->packet_count; i++) {
		u32 packet[2] = {u->packets[i].actual_length, u32(u->packets[i].status)};
		if (_copy_to_user(rec + sizeof(usbfs_urb_record) + 12 * size_t(i) + 4, packet,
				  sizeof(packet)))
			ret = -EFAULT;
	}
	if (_copy_to_user(arg, &rq->user_urb, 4))
		ret = -EFAULT;
	usbfs_request_free(rq);
	return ret;
}

} // namespace

extern "C" {

unsigned usbfs_memory_mb = 16;
bool usbfs_snoop;
unsigned usbfs_snoop_max = 65536;

u64 usbfs_memory_usage;
spinlock usbfs_memory_lock;

/* What all open device files may hold at once: usbfs_memory_mb MB, or anything with 0. */
bool usbfs_charge(u64 bytes)
{
	u64 limit = u64(load_once(usbfs_memory_mb)) << 20;
	unsigned long flags;
	spin_lock_irqsave(&usbfs_memory_lock, flags);
	bool ok = !limit || usbfs_memory_usage + bytes <= limit;
	if (ok)
		usbfs_memory_usage += bytes;
	spin_unlock_irqrestore(&usbfs_memory_lock, flags);
	return ok;
}

void usbfs_uncharge(u64 bytes)
{
	unsigned long flags;
	spin_lock_irqsave(&usbfs_memory_lock, flags);
	usbfs_memory_usage -= bytes;
	spin_unlock_irqrestore(&usbfs_memory_lock, flags);
}

int usbfs_mmap(file *f, vm_area_struct *area)
{
	auto *ps = static_cast<usbfs_file_state *>(f->private_data);
	if (!(f->mode & FM_WRITE))
		return -EPERM;
	u32 size = area->end - area->start;
	if (!usbfs_charge(u64(size) + usbfs_area_overhead))
		return -ENOMEM;
	unsigned order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	auto *a = static_cast<usbfs_mapped_area *>(kzalloc(sizeof(usbfs_mapped_area), GFP_KERNEL));
	page *pg = a ? alloc_pages(GFP_KERNEL | __GFP_ZERO, order) : nullptr;
	if (!pg) {
		kfree(a);
		usbfs_uncharge(u64(size) + usbfs_area_overhead);
		return -ENOMEM;
	}
	if (remap_pfn_range(area, area->start, page_to_pfn(pg), size, area->page_prot)) {
		__free_pages(pg, order);
		kfree(a);
		usbfs_uncharge(u64(size) + usbfs_area_overhead);
		return -EAGAIN;
	}
	a->ps = ps;
	a->pages = pg;
	a->order = order;
	a->mem = static_cast<u8 *>(page_address(pg));
	a->size = size;
	a->user_start = area->start;
	a->map_count = 1;
	area->flags |= VM_IO | VM_DONTEXPAND | VM_DONTDUMP;
	area->ops = &usbfs_vm_ops;
	area->private_data = a;
	unsigned long flags;
	spin_lock_irqsave(&ps->lock, flags);
	list_add_tail(&a->link, &ps->areas);
	spin_unlock_irqrestore(&ps->lock, flags);
	return 0;
}

void usbfs_request_free(usbfs_request *rq)
{
	urb *u = rq->u;
	if (rq->area)
		usbfs_area_put(rq->area, false);
	else if (rq->pieces)
		free_pieces(rq->pieces, rq->piece_count);
	else
		kfree(u->buffer);
	put_pid(rq->submitter);
	if (rq->submitter_cred)
		cred_ref_drop(rq->submitter_cred);
	kfree(u->setup);
	usb_free_urb(u);
	usbfs_uncharge(rq->charged);
	kfree(rq);
}

/*
 * Kills the file's pending requests (all, or those of one interface), the
 * newest first, each with the lock dropped and an URB reference held; their
 * completions move them to the reap list.
 */
void usbfs_kill_requests(usbfs_file_state *ps, int ifnum, bool all)
{
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&ps->lock, flags);
		urb *u = nullptr;
		list_head *at;
		for (at = ps->pending.prev; at != &ps->pending; at = at->prev) {
			usbfs_request *rq = record_of(at, usbfs_request, link);
			if ((all || rq->ifnum == ifnum) && rq->u->unlink_status == 0) {
				u = usb_get_urb(rq->u);
				break;
			}
		}
		spin_unlock_irqrestore(&ps->lock, flags);
		if (!u)
			return;
		usb_kill_urb(u);
		usb_free_urb(u);
	}
}

/* The oldest completed request, taken off the file's list, or none. */
usbfs_request *usbfs_take_completed(usbfs_file_state *ps)
{
	unsigned long flags;
	spin_lock_irqsave(&ps->lock, flags);
	usbfs_request *rq = nullptr;
	if (!list_empty(&ps->completed)) {
		rq = record_of(ps->completed.next, usbfs_request, link);
		list_del_init(&rq->link);
	}
	spin_unlock_irqrestore(&ps->lock, flags);
	return rq;
}

/*
 * Reaps the oldest completed request; without one, waits (the device lock
 * dropped) unless told not to: -EAGAIN while connected, -ENODEV after a
 * disconnect, -EINTR on a signal.
 */
long usbfs_reap(usbfs_file_state *ps, void *arg, bool wait)
{
	usb_device *udev = ps->dev;
	for (;;) {
		usbfs_request *rq = usbfs_take_completed(ps);
		if (rq)
			return usbfs_reap_copy(rq, arg);
		if (disconnected(ps))
			return -ENODEV;
		if (!wait)
			return -EAGAIN;
		wait_entry entry;
		init_wait_entry(&entry, 0);
		long err = prepare_to_wait_event(&ps->wait, &entry, TASK_INTERRUPTIBLE);
		bool ready = err || !list_empty(&ps->completed) || disconnected(ps);
		if (!ready) {
			device_unlock(&udev->dev);
			schedule();
			device_lock(&udev->dev);
		}
		finish_wait(&ps->wait, &entry);
		if (err)
			return -EINTR;
	}
}

long usbfs_discard(usbfs_file_state *ps, unsigned long user_urb)
{
	unsigned long flags;
	spin_lock_irqsave(&ps->lock, flags);
	urb *u = nullptr;
	usbfs_request *rq;
	list_for_each_entry(rq, &ps->pending, link)
	{
		if (rq->user_urb == user_urb) {
			u = usb_get_urb(rq->u);
			break;
		}
	}
	spin_unlock_irqrestore(&ps->lock, flags);
	if (!u)
		return -EINVAL;
	usb_kill_urb(u);
	usb_free_urb(u);
	return 0;
}

/*
 * Checks an asynchronous request's record against its endpoint and
 * submits it: control (setup packet first in the buffer), bulk (turned to
 * interrupt on an interrupt endpoint) and interrupt requests. The data
 * goes through a kernel buffer charged against the shared limit.
 */
long usbfs_submit(usbfs_file_state *ps, void *arg)
{
	usbfs_urb_record r;
	if (_copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	usb_device *udev = ps->dev;
	if ((r.flags & ~usbfs_urb_flags_known) || r.signr > 64 || r.buffer_length < 0 ||
	    r.buffer_length > usbfs_buffer_max || (r.buffer_length > 0 && !r.buffer))
		return -EINVAL;
	int ifnum = -1;
	unsigned num = r.endpoint & 0xf;
	if (!(r.type == USB_PIPE_CONTROL && num == 0)) {
		ifnum = find_interface_of_endpoint(udev, r.endpoint);
		if (ifnum < 0)
			return ifnum;
		int err = check_interface(ps, unsigned(ifnum));
		if (err)
			return err;
	}
	bool in = r.endpoint & 0x80;
	usb_endpoint_state *ep = in ? udev->ep_in[num] : udev->ep_out[num];
	if (!ep)
		return -ENOENT;
	unsigned ep_type = usb_ep_type(&ep->desc);
	u32 type = r.type;
	u8 setup[8] = {};
	u32 data_len = u32(r.buffer_length), data_at = r.buffer;
	u64 charge = sizeof(usbfs_request) + sizeof(urb);
	s32 packets = 0;
	u32 *iso_lengths = nullptr; /* the packets' lengths, for an isochronous request */
	switch (r.type) {
	case USB_PIPE_CONTROL: {
		if (ep_type != USB_EP_CONTROL || r.buffer_length < 8)
			return -EINVAL;
		if (_copy_from_user(setup, user_ptr(r.buffer), 8))
			return -EFAULT;
		u16 wlength = u16(setup[6] | setup[7] << 8), windex = u16(setup[4] | setup[5] << 8);
		if (u32(r.buffer_length) < u32(wlength) + 8)
			return -EINVAL;
		int err = check_ctrlrecip(ps, setup[0], setup[1], windex);
		if (err)
			return err;
		data_at = r.buffer + 8;
		data_len = wlength;
		in = (setup[0] & 0x80) && wlength;
		charge += 8;
		if (load_once(usbfs_snoop))
			dev_info(
			    &udev->dev,
			    "control urb: bRequestType=%02x bRequest=%02x wValue=%04x wIndex=%04x "
			    "wLength=%04x\n",
			    setup[0], setup[1], u16(setup[2] | setup[3] << 8), windex, wlength);
		break;
	}
	case USB_PIPE_BULK:
		if (ep_type == USB_EP_CONTROL || ep_type == USB_EP_ISOC)
			return -EINVAL;
		if (ep_type == USB_EP_INTERRUPT)
			type = USB_PIPE_INTERRUPT;
		break;
	case USB_PIPE_INTERRUPT:
		if (ep_type != USB_EP_INTERRUPT)
			return -EINVAL;
		break;
	case USB_PIPE_ISOC: {
		if (r.packets_or_stream < 1 || r.packets_or_stream > usbfs_iso_packets_max ||
		    ep_type != USB_EP_ISOC)
			return -EINVAL;
		packets = r.packets_or_stream;
		iso_lengths = static_cast<u32 *>(kcalloc(size_t(packets), 4, GFP_KERNEL));
		if (!iso_lengths)
			return -ENOMEM;
		u32 total = 0;
		auto *recs = static_cast<char *>(arg) + sizeof(usbfs_urb_record);
		for (s32 i = 0; i < packets; i++) {
			if (_copy_from_user(&iso_lengths[i], recs + 12 * size_t(i), 4)) {
				kfree(iso_lengths);
				return -EFAULT;
			}
			if (iso_lengths[i] > usbfs_iso_packet_max) {
				kfree(iso_lengths);
				return -EINVAL;
			}
			total += iso_lengths[i];
		}
		data_len = total;
		charge += 16 * u64(packets);
		break;
	}
	default:
		return -EINVAL;
	}
	if (data_len && !user_range_ok(user_ptr(data_at), data_len)) {
		kfree(iso_lengths);
		return -EFAULT;
	}
	u32 xflags = in ? xf_in : 0;
	if (r.flags & USBDEVFS_URB_SHORT_NOT_OK) {
		if (in)
			xflags |= xf_short_is_error;
		else
			dev_warn(&udev->dev, "Requested nonsensical USBDEVFS_URB_SHORT_NOT_OK.\n");
	}
	if (r.flags & USBDEVFS_URB_ZERO_PACKET) {
		if (!in && (type == USB_PIPE_BULK || type == USB_PIPE_INTERRUPT))
			xflags |= xf_send_zlp;
		else
			dev_warn(&udev->dev, "Requested nonsensical USBDEVFS_URB_ZERO_PACKET.\n");
	}
	if (r.flags & usbfs_urb_no_interrupt)
		xflags |= xf_quiet;
	usbfs_mapped_area *area =
	    r.buffer_length ? usbfs_find_area(ps, r.buffer, u32(r.buffer_length)) : nullptr;
	if (is_error_ptr(area)) {
		kfree(iso_lengths);
		return ptr_error(area);
	}
	if (!area)
		charge += data_len;
	/* A long bulk buffer goes in pieces when the controller takes them as one list. */
	u32 piece_count = 0;
	if (type == USB_PIPE_BULK && !area && data_len > usbfs_piece_bytes) {
		u32 n = (data_len + usbfs_piece_bytes - 1) / usbfs_piece_bytes;
		if (n <= udev->bus->sg_limit) {
			piece_count = n;
			charge += u64(n) * sizeof(scatterlist);
		}
	}
	if (!usbfs_charge(charge)) {
		if (area)
			usbfs_area_put(area, false);
		kfree(iso_lengths);
		return -ENOMEM;
	}
	auto *rq = static_cast<usbfs_request *>(kzalloc(sizeof(usbfs_request), GFP_KERNEL));
	urb *u = rq ? usb_alloc_urb(packets, GFP_KERNEL) : nullptr;
	void *buf = nullptr;
	scatterlist *pieces = nullptr;
	if (u && piece_count)
		pieces = alloc_pieces(piece_count, data_len);
	else if (u)
		buf = area ? area->mem + (data_at - area->user_start)
			   : kzalloc(data_len ? data_len : 1, GFP_KERNEL);
	u8 *setup_copy = nullptr;
	if ((buf || pieces) && type == USB_PIPE_CONTROL) {
		setup_copy = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
		if (setup_copy)
			memcpy(setup_copy, setup, 8);
	}
	if (!(buf || pieces) || (type == USB_PIPE_CONTROL && !setup_copy)) {
		if (area)
			usbfs_area_put(area, false);
		else
			kfree(buf);
		if (pieces)
			free_pieces(pieces, piece_count);
		kfree(setup_copy);
		if (u)
			usb_free_urb(u);
		kfree(rq);
		kfree(iso_lengths);
		usbfs_uncharge(charge);
		return -ENOMEM;
	}
	u->buffer = buf;
	u->setup = setup_copy;
	if (pieces) {
		u->sg = pieces;
		u->num_sgs = s32(piece_count);
	}
	rq->u = u;
	rq->area = area;
	rq->pieces = pieces;
	rq->piece_count = piece_count;
	rq->ps = ps;
	rq->ifnum = ifnum;
	rq->charged = charge;
	rq->user_urb = u32(reinterpret_cast<uintptr_t>(arg));
	INIT_LIST_HEAD(&rq->link);
	if (!area && !in && data_len &&
	    (pieces ? !copy_pieces(pieces, piece_count, data_at, data_len, true)
		    : _copy_from_user(buf, user_ptr(data_at), data_len))) {
		usbfs_request_free(rq);
		return -EFAULT;
	}
	if (in && !area)
		rq->user_buffer = data_at;
	rq->signr = r.signr;
	rq->submitter = get_task_pid(current, PIDTYPE_TGID);
	rq->submitter_cred = get_cred(current_cred());
	u->dev = udev;
	u->pipe = usb_pipe_make(type, unsigned(udev->number), num, in);
	u->flags = xflags;
	u->length = data_len;
	u->context = rq;
	u->complete = usbfs_request_done;
	u->start_frame = r.start_frame;
	if (ep->desc.bInterval)
		u->interval = type == USB_PIPE_ISOC || udev->speed >= USB_HIGH_SPEED
				  ? 1 << (ep->desc.bInterval - 1 < 15 ? ep->desc.bInterval - 1 : 15)
				  : ep->desc.bInterval;
	if (type == USB_PIPE_ISOC) {
		if (r.flags & usbfs_urb_iso_asap)
			u->flags |= xf_iso_any_frame;
		u->packet_count = packets;
		u32 offset = 0;
		for (s32 i = 0; i < packets; i++) {
			u->packets[i].offset = offset;
			u->packets[i].length = iso_lengths[i];
			offset += iso_lengths[i];
		}
	}
	kfree(iso_lengths);
	usbfs_log_urb(udev, rq->user_urb, u->pipe, true, data_len, 0);
	if (!in)
		snoop_request_data(rq, data_len);
	unsigned long flags;
	spin_lock_irqsave(&ps->lock, flags);
	list_add_tail(&rq->link, &ps->pending);
	spin_unlock_irqrestore(&ps->lock, flags);
	int err;
	if (type == USB_PIPE_BULK) {
		/*
		 * The continuation decision, the disabled test and the queueing are
		 * one step against completions.
		 */
		spin_lock_irqsave(&ps->lock, flags);
		rq->bulk_addr = u8(num + (in ? 16 : 0));
		if (r.flags & usbfs_urb_bulk_continuation)
			rq->bulk_status = usbfs_bulk_continuation;
		else
			ps->disabled_bulk &= ~(1u << rq->bulk_addr);
		err = (ps->disabled_bulk & (1u << rq->bulk_addr)) ? -EREMOTEIO
								  : usb_submit_urb(u, GFP_ATOMIC);
		spin_unlock_irqrestore(&ps->lock, flags);
	} else {
		err = usb_submit_urb(u, GFP_KERNEL);
	}
	if (err) {
		_dev_printk(KERN_DEBUG, &udev->dev, "usbfs: usb_submit_urb returned %d\n", err);
		spin_lock_irqsave(&ps->lock, flags);
		list_del_init(&rq->link);
		spin_unlock_irqrestore(&ps->lock, flags);
		usbfs_request_free(rq);
		return err;
	}
	return 0;
}

} // extern "C"
