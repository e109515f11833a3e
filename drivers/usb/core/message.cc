/*
 * Blocking USB operations built on request blocks: one URB run to its end
 * or a time-out, control, bulk and interrupt messages, descriptor, string
 * and status reads, clearing a halt, the isochronous delay, and the
 * scatter-gather request of the storage driver.
 */
#include <asm/irqflags.h>
#include <norva/completion.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/mm_helpers.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/timer.h>
#include <norva/usb_hcd.h>
#include <norva/nls.h>

#include "usb_internal.h"

namespace
{

/* The longest a synchronous wait lasts, and what a timeout of 0 means. */
constexpr int sync_wait_limit_ms = 60000;
constexpr size_t string_buffer_bytes = 256;
constexpr size_t string_dup_bytes = 382;

struct sync_record {
	completion done;
	int status;
};

void usb_blocking_completion(urb *u)
{
	auto *rec = static_cast<sync_record *>(u->context);
	rec->status = u->status;
	complete(&rec->done);
}

/* Runs one URB, waiting at most timeout ms (0 or above 60 s: 60 s); frees it. */
int usb_run_urb_sync(urb *u, int timeout, int *actual_length)
{
	sync_record rec;
	completion_init(&rec.done);
	rec.status = 0;
	u->context = &rec;
	u->actual_length = 0;
	int ret = usb_submit_urb(u, GFP_NOIO);
	if (!ret) {
		if (timeout <= 0 || timeout > sync_wait_limit_ms)
			timeout = sync_wait_limit_ms;
		if (!wait_for_completion_timeout(&rec.done, __msecs_to_jiffies(u32(timeout)))) {
			usb_kill_urb(u);
			ret = rec.status == -ENOENT ? -ETIMEDOUT : rec.status;
		} else {
			ret = rec.status;
		}
	}
	if (actual_length)
		*actual_length = int(u->actual_length);
	usb_free_urb(u);
	return ret;
}

u32 control_pipe(usb_device *udev, unsigned ep, bool in)
{
	return usb_pipe_make(USB_PIPE_CONTROL, unsigned(udev->number), ep, in);
}

/* Interrupts off: the lock of scatter-gather requests on this processor. */
struct irq_off {
	unsigned long flags = arch_local_irq_save();
	~irq_off() { arch_local_irq_restore(flags); }
};

bool unlink_result_expected(int ret)
{
	return ret == -EINPROGRESS || ret == -ENODEV || ret == -EBUSY || ret == -EIDRM;
}

void sg_complete(urb *u)
{
	auto *io = static_cast<usb_sg_job *>(u->context);
	int status = u->status;
	irq_off off;
	if (io->status && (io->status != -ECONNRESET || status != -ECONNRESET) && u->actual_length)
		dev_err(io->dev->bus->controller, "dev %s ep%d%s scatterlist error %d/%d\n",
			io->dev->path, usb_pipe_endpoint(u->pipe),
			usb_pipe_is_in(u->pipe) ? "in" : "out", status, io->status);
	if (!io->status && status && status != -ECONNRESET) {
		io->status = status;
		bool found = false;
		for (int i = 0; i < io->entries; i++) {
			if (found) {
				urb_block(io->urbs[i]);
				int ret = usb_unlink_urb(io->urbs[i]);
				if (!unlink_result_expected(ret))
					dev_err(&io->dev->dev, "%s, unlink --> %d\n", "sg_complete",
						ret);
			} else if (io->urbs[i] == u) {
				found = true;
			}
		}
	}
	io->bytes += u->actual_length;
	if (!--io->count)
		complete(&io->complete);
}

void sg_clean(usb_sg_job *io)
{
	if (io->urbs) {
		for (int i = 0; i < io->entries; i++)
			usb_free_urb(io->urbs[i]);
		kfree(io->urbs);
		io->urbs = nullptr;
	}
	io->dev = nullptr;
}

/* A string read with its length found first: the even length of the descriptor, or an error. */
int usb_read_string_checked(usb_device *udev, unsigned langid, unsigned index, u8 *buf)
{
	int rc = -EINVAL;
	bool two_step = udev->quirks & USB_QK_STRINGS_TWO_STEP;
	if (!two_step)
		rc = usb_read_string_descriptor(udev, langid, index, buf, 255);
	if (two_step || rc < 2) {
		rc = usb_read_string_descriptor(udev, langid, index, buf, 2);
		if (rc == 2)
			rc = usb_read_string_descriptor(udev, langid, index, buf, buf[0]);
	}
	if (rc < 2)
		return rc < 0 ? rc : -EINVAL;
	rc = min(int(buf[0]), rc) & ~1;
	return rc < 2 ? -EINVAL : rc;
}

/* The language of the device's strings, read once from string 0. */
int usb_get_langid(usb_device *udev, u8 *tbuf)
{
	if (usb_device_flag(udev, USB_DEV_LANG_KNOWN))
		return 0;
	if (udev->lang_id < 0)
		return -EPIPE;
	int err = usb_read_string_checked(udev, 0, 0, tbuf);
	if (err == -ENODATA || (err > 0 && err < 4)) {
		dev_err(&udev->dev,
			"language id specifier not provided by device, defaulting to English\n");
		udev->lang_id = 0x0409;
		usb_device_flag_set(udev, USB_DEV_LANG_KNOWN, true);
		return 0;
	}
	if (err < 0) {
		dev_info(&udev->dev, "string descriptor 0 read error: %d\n", err);
		udev->lang_id = -1;
		return -EPIPE;
	}
	udev->lang_id = tbuf[2] | tbuf[3] << 8;
	usb_device_flag_set(udev, USB_DEV_LANG_KNOWN, true);
	return 0;
}

} // namespace

extern "C" {

int usb_control_msg(usb_device *udev, u32 pipe, u8 request, u8 request_type, u16 value, u16 index,
		    void *data, u16 size, int timeout)
{
	auto *setup = static_cast<usb_setup_packet *>(kmalloc(sizeof(usb_setup_packet), GFP_NOIO));
	if (!setup)
		return -ENOMEM;
	setup->bRequestType = request_type;
	setup->bRequest = request;
	setup->wValue = cpu_to_le16(value);
	setup->wIndex = cpu_to_le16(index);
	setup->wLength = cpu_to_le16(size);
	urb *u = usb_alloc_urb(0, GFP_NOIO);
	if (!u) {
		kfree(setup);
		return -ENOMEM;
	}
	usb_fill_control_urb(u, udev, pipe, reinterpret_cast<u8 *>(setup), data, size,
			     usb_blocking_completion, nullptr);
	int actual = 0;
	int ret = usb_run_urb_sync(u, timeout, &actual);
	if (ret >= 0)
		ret = actual;
	if (udev->quirks & USB_QK_DELAY_CTRL_MSG)
		msleep(200);
	kfree(setup);
	return ret;
}

int usb_control_msg_send(usb_device *udev, u8 endpoint, u8 request, u8 request_type, u16 value,
			 u16 index, const void *data, u16 size, int timeout, gfp_mask gfp)
{
	void *buf = nullptr;
	if (size) {
		buf = kmemdup_noprof(data, size, gfp);
		if (!buf)
			return -ENOMEM;
	}
	int ret = usb_control_msg(udev, control_pipe(udev, endpoint, false), request, request_type,
				  value, index, buf, size, timeout);
	kfree(buf);
	return ret < 0 ? ret : 0;
}

int usb_control_msg_recv(usb_device *udev, u8 endpoint, u8 request, u8 request_type, u16 value,
			 u16 index, void *data, u16 size, int timeout, gfp_mask gfp)
{
	if (!size || !data)
		return -EINVAL;
	void *buf = kmalloc(size, gfp);
	if (!buf)
		return -ENOMEM;
	int ret = usb_control_msg(udev, control_pipe(udev, endpoint, true), request, request_type,
				  value, index, buf, size, timeout);
	if (ret == size) {
		memcpy(data, buf, size);
		ret = 0;
	} else if (ret >= 0) {
		ret = -EREMOTEIO;
	}
	kfree(buf);
	return ret;
}

int usb_bulk_msg(usb_device *udev, u32 pipe, void *data, int len, int *actual_length, int timeout)
{
	usb_endpoint_state *ep = usb_pipe_endpoint_of(udev, pipe);
	if (!ep || len < 0)
		return -EINVAL;
	urb *u = usb_alloc_urb(0, GFP_NOIO);
	if (!u)
		return -ENOMEM;
	if (usb_ep_type(&ep->desc) == USB_EP_INTERRUPT) {
		pipe = (pipe & ~(3u << 30)) | (USB_PIPE_INTERRUPT << 30);
		usb_fill_interrupt_urb(u, udev, pipe, data, u32(len), usb_blocking_completion,
				       nullptr, ep->desc.bInterval);
	} else {
		u->dev = udev;
		u->pipe = pipe;
		u->buffer = data;
		u->length = u32(len);
		u->complete = usb_blocking_completion;
	}
	return usb_run_urb_sync(u, timeout, actual_length);
}

int usb_interrupt_msg(usb_device *udev, u32 pipe, void *data, int len, int *actual_length,
		      int timeout)
{
	return usb_bulk_msg(udev, pipe, data, len, actual_length, timeout);
}

int usb_get_descriptor(usb_device *udev, u8 type, u8 index, void *buf, int size)
{
	if (size <= 0)
		return -EINVAL;
	memset(buf, 0, size_t(size));
	int result = 0;
	for (int i = 0; i < 3; i++) {
		result = usb_control_msg(
		    udev, control_pipe(udev, 0, true), USB_REQUEST_GET_DESCRIPTOR, USB_REQTYPE_IN,
		    u16(type << 8 | index), 0, buf, u16(size), USB_CTRL_TIMEOUT_MS);
		if (result <= 0 && result != -ETIMEDOUT)
			continue;
		if (result > 1 && static_cast<u8 *>(buf)[1] != type) {
			result = -ENODATA;
			continue;
		}
		break;
	}
	return result;
}

usb_device_desc *usb_read_device_descriptor(usb_device *udev)
{
	auto *desc = static_cast<usb_device_desc *>(kmalloc(sizeof(usb_device_desc), GFP_NOIO));
	if (!desc)
		return error_ptr<usb_device_desc>(-ENOMEM);
	int ret = usb_get_descriptor(udev, USB_DESC_DEVICE, 0, desc, sizeof(*desc));
	if (ret >= 0 && ret < int(sizeof(*desc)))
		ret = -EMSGSIZE;
	if (ret < 0) {
		kfree(desc);
		return error_ptr<usb_device_desc>(ret);
	}
	return desc;
}

int usb_read_status(usb_device *udev, u8 recipient, int kind, u16 target, void *value)
{
	int length;
	if (kind == USB_STATUS_KIND_STANDARD)
		length = 2;
	else if (kind == USB_STATUS_KIND_PTM && recipient == USB_REQTYPE_TO_DEVICE)
		length = 4;
	else
		return -EINVAL;
	auto *buf = static_cast<u8 *>(kmalloc(size_t(length), GFP_NOIO));
	if (!buf)
		return -ENOMEM;
	/* wValue names the kind of status: 0 standard, 1 precision time measurement. */
	int ret = usb_control_msg(udev, control_pipe(udev, 0, true), USB_REQUEST_GET_STATUS,
				  USB_REQTYPE_IN | recipient, u16(kind), target, buf, u16(length),
				  USB_CTRL_TIMEOUT_MS);
	if (ret == length) {
		if (length == 2)
			*static_cast<u16 *>(value) = get_unaligned_le16(buf);
		else
			*static_cast<u32 *>(value) = get_unaligned_le32(buf);
		ret = 0;
	} else if (ret >= 0) {
		ret = -EIO;
	}
	kfree(buf);
	return ret;
}

int usb_read_string_descriptor(usb_device *udev, unsigned langid, unsigned index, void *buf,
			       int size)
{
	if (size <= 0)
		return -EINVAL;
	int rc = 0;
	for (int i = 0; i < 3; i++) {
		rc = usb_control_msg(udev, control_pipe(udev, 0, true), USB_REQUEST_GET_DESCRIPTOR,
				     USB_REQTYPE_IN, u16(USB_DESC_STRING << 8 | index), u16(langid),
				     buf, u16(size), USB_CTRL_TIMEOUT_MS);
		if (rc == 0 || rc == -EPIPE)
			continue;
		if (rc < 2)
			break;
		if (static_cast<u8 *>(buf)[1] == USB_DESC_STRING)
			break;
		rc = -ENODATA;
	}
	return rc;
}

int usb_string(usb_device *udev, int index, char *buf, size_t size)
{
	if (udev->state == USB_DEV_STATE_SUSPENDED)
		return -EHOSTUNREACH;
	if (!size || !buf)
		return -EINVAL;
	buf[0] = 0;
	if (index <= 0 || index >= 256)
		return -EINVAL;
	auto *tbuf = static_cast<u8 *>(kmalloc(string_buffer_bytes, GFP_NOIO));
	if (!tbuf)
		return -ENOMEM;
	int err = usb_get_langid(udev, tbuf);
	if (!err)
		err = usb_read_string_checked(udev, unsigned(udev->lang_id), unsigned(index), tbuf);
	if (err >= 0) {
		err = utf16s_to_utf8s(reinterpret_cast<const u16 *>(tbuf + 2), (err - 2) / 2,
				      UTF16_LITTLE_ENDIAN, reinterpret_cast<u8 *>(buf),
				      int(size) - 1);
		buf[err] = 0;
	}
	kfree(tbuf);
	return err;
}

char *usb_string_dup(usb_device *udev, int index)
{
	if (index <= 0)
		return nullptr;
	auto *buf = static_cast<char *>(kmalloc(string_dup_bytes, GFP_NOIO));
	if (!buf)
		return nullptr;
	int len = usb_string(udev, index, buf, string_dup_bytes);
	if (len <= 0) {
		kfree(buf);
		return nullptr;
	}
	auto *small = static_cast<char *>(kmalloc(size_t(len) + 1, GFP_NOIO));
	if (!small)
		return buf;
	memcpy(small, buf, size_t(len) + 1);
	kfree(buf);
	return small;
}

void usb_endpoint_reset_toggle(usb_device *udev, unsigned epaddr)
{
	unsigned num = epaddr & USB_EP_NUMBER_MASK;
	usb_endpoint_state *ep = (epaddr & USB_EP_IN) ? udev->ep_in[num] : udev->ep_out[num];
	if (ep)
		hcd_reset_endpoint(udev, ep);
}

int usb_clear_halt(usb_device *udev, u32 pipe)
{
	unsigned epaddr = usb_pipe_endpoint(pipe) | (usb_pipe_is_in(pipe) ? USB_EP_IN : 0);
	TRY(usb_control_msg(udev, control_pipe(udev, 0, false), USB_REQUEST_CLEAR_FEATURE,
			    USB_REQTYPE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_HALT, u16(epaddr),
			    nullptr, 0, USB_CTRL_TIMEOUT_MS));
	usb_endpoint_reset_toggle(udev, epaddr);
	return 0;
}

int usb_send_isoch_delay(usb_device *udev)
{
	if (udev->descriptor.bDeviceClass == USB_CLASSCODE_HUB || udev->speed < USB_SUPER_SPEED)
		return 0;
	return usb_control_msg(udev, control_pipe(udev, 0, false), USB_REQUEST_SET_ISOCH_DELAY,
			       USB_REQTYPE_OUT, udev->hub_delay_ns, 0, nullptr, 0,
			       USB_CTRL_TIMEOUT_MS);
}

int usb_sg_prepare(usb_sg_job *io, usb_device *udev, u32 pipe, unsigned period, scatterlist *sg,
		   int nents, size_t length, gfp_mask gfp)
{
	if (!io || !udev || !sg || nents <= 0)
		return -EINVAL;
	u32 type = usb_pipe_type(pipe);
	if (type != USB_PIPE_BULK && type != USB_PIPE_INTERRUPT)
		return -EINVAL;
	memset(io, 0, sizeof(*io));
	io->dev = udev;
	io->pipe = pipe;
	completion_init(&io->complete);

	u32 flags = xf_quiet | (usb_pipe_is_in(pipe) ? xf_short_is_error : 0);
	bool one_urb = udev->bus->sg_limit > 0;
	io->entries = one_urb ? 1 : nents;
	io->urbs = static_cast<urb **>(kcalloc(size_t(io->entries), sizeof(urb *), gfp));
	if (!io->urbs)
		return -ENOMEM;

	scatterlist *entry = sg;
	for (int i = 0; i < io->entries; i++, entry = sg_next_entry(entry)) {
		urb *u = usb_alloc_urb(0, gfp);
		if (!u) {
			sg_clean(io);
			return -ENOMEM;
		}
		io->urbs[i] = u;
		u->dev = nullptr;
		u->pipe = pipe;
		u->interval = int(period);
		u->flags = flags;
		u->complete = sg_complete;
		u->context = io;
		u->sg = entry;
		if (one_urb) {
			u->num_sgs = nents;
			size_t total = length;
			if (!total) {
				scatterlist *s = sg;
				for (int k = 0; k < nents; k++, s = sg_next_entry(s))
					total += s->length;
			}
			u->length = u32(total);
		} else {
			u->buffer = static_cast<u8 *>(page_address(sg_page(entry))) + entry->offset;
			size_t len = entry->length;
			if (length) {
				len = min(len, length);
				length -= len;
				if (!length)
					io->entries = i + 1;
			}
			u->length = u32(len);
		}
	}
	io->urbs[io->entries - 1]->flags &= ~xf_quiet;
	io->count = io->entries;
	return 0;
}

void usb_sg_execute(usb_sg_job *io)
{
	int entries = io->entries;
	int i = 0;
	unsigned long flags = arch_local_irq_save();
	while (i < entries && !io->status) {
		io->urbs[i]->dev = io->dev;
		arch_local_irq_restore(flags);
		int ret = usb_submit_urb(io->urbs[i], GFP_NOIO);
		if (ret == -ENXIO || ret == -EAGAIN || ret == -ENOMEM) {
			ret = 0;
			sched_yield_now();
		} else if (!ret) {
			i++;
		} else {
			io->urbs[i]->status = ret;
			usb_sg_cancel(io);
		}
		flags = arch_local_irq_save();
		if (ret && (!io->status || io->status == -ECONNRESET))
			io->status = ret;
	}
	io->count -= entries - i;
	if (!io->count)
		complete(&io->complete);
	arch_local_irq_restore(flags);
	wait_for_completion(&io->complete);
	sg_clean(io);
}

void usb_sg_cancel(usb_sg_job *io)
{
	{
		irq_off off;
		if (io->status || !io->count)
			return;
		io->status = -ECONNRESET;
		io->count++;
	}
	for (int i = io->entries - 1; i >= 0; i--) {
		urb_block(io->urbs[i]);
		int ret = usb_unlink_urb(io->urbs[i]);
		if (!unlink_result_expected(ret))
			dev_warn(&io->dev->dev, "%s, unlink --> %d\n", "usb_sg_cancel", ret);
	}
	irq_off off;
	if (!--io->count)
		complete(&io->complete);
}

} // extern "C"
