/*
 * The USB transport of HID devices ("usbhid"): binds interfaces of class
 * 3, fetches the HID and report descriptors, polls the interrupt IN
 * endpoint while the device is open (the host controller polls; an idle
 * device costs the processor nothing), and queues without sleeping (LED
 * changes arrive with interrupts off): output reports on the interrupt OUT
 * endpoint's ring when there is one, other SET_REPORT and GET_REPORT
 * requests on endpoint 0's ring. Input errors are retried after 13 ms,
 * doubling up to 104 ms; a device still failing after a second is reset,
 * and a stalled endpoint has its halt cleared first. Suspend stops polling
 * (an automatic one is refused while keys are held or LEDs lit); a reset
 * keeps the binding when the report descriptor is the same afterwards.
 */
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/hid.h>
#include <norva/init.h>
#include <norva/input.h>
#include <norva/printk.h>
#include <norva/pm_runtime.h>
#include <norva/pm_wakeup.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/timer.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>
#include <norva/usb_pm.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

extern "C" {
unsigned usbhid_ignoreled, usbhid_kbpoll, usbhid_jspoll, usbhid_mousepoll;

unsigned usbhid_full_speed_interval_fixed(unsigned b_interval)
{
	/* The position (from 1) of the highest set bit of bInterval x 8. */
	return b_interval ? 32 - unsigned(__builtin_clz(b_interval * 8)) : 0;
}

int usbhid_urb_interval(int interval, bool high_speed)
{
	if (!high_speed)
		return interval;
	interval = interval < 1 ? 1 : interval > 16 ? 16 : interval;
	return 1 << (interval - 1);
}

bool usbhid_retry_step(usbhid_retry *r, unsigned long now)
{
	/* Half a second past the last give-up time: a new run of errors. */
	if (r->delay_ms && time_after(now, r->give_up + __msecs_to_jiffies(500)))
		r->delay_ms = 0;
	if (!r->delay_ms) {
		r->delay_ms = 13;
		r->give_up = now + __msecs_to_jiffies(1000);
	} else if (r->delay_ms < 100) {
		r->delay_ms *= 2;
	}
	return time_after(now, r->give_up);
}
}

namespace
{

constexpr u8 hid_descriptor_type = 0x21, report_descriptor_type = 0x22;
constexpr unsigned descriptor_fetches = 4;
/* The longest report descriptor an interface may announce. */
constexpr unsigned max_report_descriptor = 4096;
/* The control endpoint's ring of SET_REPORT and GET_REPORT requests (255 fit). */
constexpr unsigned ctrl_ring_size = 256;
/* The interrupt OUT endpoint's ring; one slot stays empty, so 63 reports fit. */
constexpr unsigned out_ring_size = 64;
/* A transfer older than this is unlinked when new work is queued behind it. */
constexpr unsigned stalled_ms = 5000;

/* One output report waiting for the interrupt OUT endpoint: its assembled bytes. */
struct out_entry {
	u8 *data;
	unsigned len;
};

/* One class request waiting for endpoint 0: direction 0x80 (GET_REPORT) or 0 (SET_REPORT,
 * with its assembled bytes). */
struct ctrl_entry {
	hid_report_record *report;
	u8 *data;
	u8 dir;
};

struct usbhid_state {
	usb_interface *intf;
	usb_device *udev;
	hid_bus_device *hid;
	unsigned ifnum;
	usb_endpoint_desc *int_in;
	urb *urbin;
	u8 *inbuf;
	unsigned insize;
	bool opened;
	spinlock out_lock; /* the rings and the transfer state */
	/* Class requests through endpoint 0 (out_lock). */
	urb *urbctrl;
	u8 *ctrlbuf, *setup;
	unsigned ctrlbuf_size;
	ctrl_entry ctrl[ctrl_ring_size];
	unsigned ctrl_head, ctrl_tail;
	bool ctrl_running, ctrl_pm_ref;
	unsigned long last_ctrl;
	bool stopping;
	/* Output reports through the interrupt OUT endpoint when there is one (out_lock). */
	usb_endpoint_desc *int_out;
	urb *urbout;
	u8 *outbuf;
	unsigned outbuf_size;
	out_entry ring[out_ring_size];
	unsigned ring_head, ring_tail;
	bool out_running, out_pm_ref;
	unsigned long last_out;
	waitqueue_head wait;
	/* Input polling (under out_lock): the URB in flight, and recovery. */
	bool input_running, clear_halt, reset_pending, no_bandwidth;
	/* Suspended: no polling and no output until resumed; keys held from the last report. */
	bool suspended, keys_held;
	/* Polling wanted (opened, or always with HIDQ_ALWAYS_POLL); input delivered only while
	 * opened and no resume window is open. */
	bool input_polling, resume_running;
	bool power_ref; /* the power hook's reference */
	bool started;
	unsigned rdesc_len; /* the report descriptor's length, compared after a reset */
	usbhid_retry retry;
	timer_list retry_timer;
	work_item reset_work;
};

usbhid_state *state_of(hid_bus_device *hid)
{
	return static_cast<usbhid_state *>(hid->driver_data);
}

u32 ctrl_pipe(usbhid_state *s, bool in)
{
	return usb_pipe_make(USB_PIPE_CONTROL, unsigned(s->udev->number), 0, in);
}

/* Whether any input device of the HID device has a key down (or, for led, an LED lit). */
template <size_t N>
bool any_input_bit(hid_bus_device *hid, u32 (input_dev::*bits)[N])
{
	hid_input_binding *b;
	list_for_each_entry(b, &hid->inputs, list)
	{
		for (u32 w : b->input->*bits)
			if (w)
				return true;
	}
	return false;
}

/* Submits the input URB unless it runs, the device is gone or not open (out_lock held). */
int start_in_polling(usbhid_state *s)
{
	if (!s->input_polling || s->stopping || s->suspended || s->input_running)
		return 0;
	s->input_running = true;
	int err = usb_submit_urb(s->urbin, GFP_ATOMIC);
	if (err) {
		s->input_running = false;
		if (err == -ENOSPC)
			s->no_bandwidth = true;
	} else {
		s->no_bandwidth = false;
	}
	return err;
}

/* After an input error: a timed retry, or the reset once retrying has gone on too long. */
void schedule_retry(usbhid_state *s)
{
	if (s->stopping)
		return;
	bool give_up = usbhid_retry_step(&s->retry, jiffies);
	if (give_up && !s->no_bandwidth && !s->reset_pending) {
		s->reset_pending = true;
		(void)queue_work(system_percpu_wq, &s->reset_work);
		return;
	}
	(void)mod_timer(&s->retry_timer, jiffies + __msecs_to_jiffies(s->retry.delay_ms));
}

void retry_timer_fn(timer_list *t)
{
	usbhid_state *s = record_of(t, usbhid_state, retry_timer);
	unsigned long flags;
	spin_lock_irqsave(&s->out_lock, flags);
	if (start_in_polling(s))
		schedule_retry(s);
	spin_unlock_irqrestore(&s->out_lock, flags);
}

/* A stalled endpoint's halt cleared, or the device reset. */
void usbhid_reset_work(work_item *work)
{
	usbhid_state *s = record_of(work, usbhid_state, reset_work);
	if (s->clear_halt) {
		u32 pipe = usb_pipe_make(USB_PIPE_INTERRUPT, unsigned(s->udev->number),
					 usb_ep_num(s->int_in), true);
		int err = usb_clear_halt(s->udev, pipe);
		unsigned long flags;
		spin_lock_irqsave(&s->out_lock, flags);
		s->clear_halt = false;
		if (!err)
			(void)start_in_polling(s);
		else
			s->reset_pending = true;
		spin_unlock_irqrestore(&s->out_lock, flags);
	}
	if (s->reset_pending && !s->stopping)
		usb_queue_reset_device(s->intf);
}

void usbhid_in_complete(urb *u)
{
	auto *s = static_cast<usbhid_state *>(u->context);
	unsigned long flags;
	spin_lock_irqsave(&s->out_lock, flags);
	switch (u->status) {
	case 0:
		s->retry.delay_ms = 0;
		if (s->opened && !s->resume_running) {
			spin_unlock_irqrestore(&s->out_lock, flags);
			(void)hid_input_report_sized(s->hid, HID_INPUT_REPORT, s->inbuf, u->length,
						     u->actual_length, 1);
			bool held = any_input_bit(s->hid, &input_dev::key);
			spin_lock_irqsave(&s->out_lock, flags);
			s->keys_held = held;
		}
		break;
	case -EPIPE:
		s->input_running = false;
		s->clear_halt = true;
		(void)queue_work(system_percpu_wq, &s->reset_work);
		spin_unlock_irqrestore(&s->out_lock, flags);
		return;
	case -ENOENT:
	case -ECONNRESET:
	case -ESHUTDOWN:
	case -ENODEV: /* unplugged: nothing to retry */
		s->input_running = false;
		spin_unlock_irqrestore(&s->out_lock, flags);
		return;
	case -EILSEQ:
	case -EPROTO:
	case -ETIME:
	case -ETIMEDOUT:
		s->input_running = false;
		schedule_retry(s);
		spin_unlock_irqrestore(&s->out_lock, flags);
		return;
	default:
		dev_warn(&s->intf->dev, "input irq status %d received\n", u->status);
		break;
	}
	if (s->input_polling && !s->stopping) {
		int err = usb_submit_urb(u, GFP_ATOMIC);
		if (err) {
			s->input_running = false;
			if (err != -EPERM && err != -ENODEV) {
				dev_err(&s->intf->dev,
					"can't resubmit intr, %s-%s/input%u, status %d\n",
					s->udev->bus->name, s->udev->path, s->ifnum, err);
				schedule_retry(s);
			}
		}
	} else {
		s->input_running = false;
	}
	spin_unlock_irqrestore(&s->out_lock, flags);
}

/* The interface's reference for the output transfers, when one was taken (out_lock held). */
void out_pm_put(usbhid_state *s)
{
	if (s->out_pm_ref)
		usb_autopm_put_interface_async(s->intf);
	s->out_pm_ref = false;
}

/* Sends the ring's tail entry on the OUT endpoint (out_lock held); its bytes are freed. */
int out_submit(usbhid_state *s)
{
	out_entry *e = &s->ring[s->ring_tail];
	memcpy(s->outbuf, e->data, e->len);
	s->urbout->length = e->len;
	kfree(e->data);
	e->data = nullptr;
	int err = usb_submit_urb(s->urbout, GFP_ATOMIC);
	if (err) {
		dev_err(&s->intf->dev, "usb_submit_urb(out) failed: %d\n", err);
		return err;
	}
	s->last_out = jiffies;
	return 0;
}

/* Starts the OUT endpoint on the ring (out_lock held): 1 when a transfer went out. */
int out_kick(usbhid_state *s)
{
	if (s->reset_pending || s->suspended || s->stopping || s->ring_head == s->ring_tail)
		return 0;
	/* A suspended interface (suspended set above) is drained by its resume. Without runtime
	 * power management on the interface (-EACCES) there is no reference to hold. */
	int err = usb_autopm_get_interface_async(s->intf);
	if (err < 0 && err != -EACCES)
		return err;
	s->out_pm_ref = err == 0;
	s->out_running = true;
	while (s->ring_head != s->ring_tail) {
		if (!out_submit(s)) {
			wake_up(&s->wait);
			return 1;
		}
		s->ring_tail = (s->ring_tail + 1) % out_ring_size; /* a refused report is dropped */
	}
	s->out_running = false;
	out_pm_put(s);
	wake_up(&s->wait);
	return 0;
}

void out_ring_drop(usbhid_state *s)
{
	for (out_entry &e : s->ring) {
		kfree(e.data);
		e.data = nullptr;
	}
	s->ring_head = s->ring_tail = 0;
}

void usbhid_out_complete(urb *u)
{
	auto *s = static_cast<usbhid_state *>(u->context);
	bool unplugged = false;
	switch (u->status) {
	case 0:
	case -EILSEQ:
	case -EPROTO:
	case -ECONNRESET:
	case -ENOENT:
		break;
	case -ESHUTDOWN:
		unplugged = true;
		break;
	default:
		dev_warn(&s->intf->dev, "output irq status %d received\n", u->status);
	}
	unsigned long flags;
	spin_lock_irqsave(&s->out_lock, flags);
	if (unplugged) {
		out_ring_drop(s);
	} else {
		s->ring_tail = (s->ring_tail + 1) % out_ring_size;
		while (s->ring_head != s->ring_tail && !s->suspended && !s->stopping) {
			if (!out_submit(s)) {
				spin_unlock_irqrestore(&s->out_lock, flags);
				return;
			}
			s->ring_tail = (s->ring_tail + 1) % out_ring_size;
		}
	}
	s->out_running = false;
	out_pm_put(s);
	spin_unlock_irqrestore(&s->out_lock, flags);
	wake_up(&s->wait);
}

/* An output report for the OUT endpoint's ring (out_lock held). */
void out_queue(usbhid_state *s, hid_report_record *report,
	       unsigned long *flags) NO_THREAD_SAFETY_ANALYSIS
{
	if ((s->ring_head + 1) % out_ring_size == s->ring_tail) {
		dev_warn(&s->intf->dev, "output queue full\n");
		return;
	}
	u8 *buf = hid_alloc_report_buf(report, GFP_ATOMIC);
	if (!buf) {
		dev_warn(&s->intf->dev, "output queueing failed\n");
		return;
	}
	hid_build_output_report(report, buf);
	s->ring[s->ring_head] = {buf, hid_report_len(report)};
	s->ring_head = (s->ring_head + 1) % out_ring_size;
	if (!s->out_running) {
		(void)out_kick(s);
		return;
	}
	if (!time_after(jiffies, s->last_out + __msecs_to_jiffies(stalled_ms)))
		return;
	/* The transfer in flight has stalled: unlinked, its completion moves the ring on. */
	urb_block(s->urbout);
	spin_unlock_irqrestore(&s->out_lock, *flags);
	(void)usb_unlink_urb(s->urbout);
	spin_lock_irqsave(&s->out_lock, *flags);
	usb_unpoison_urb(s->urbout);
	if (!s->out_running)
		(void)out_kick(s);
}

void ctrl_pm_put(usbhid_state *s)
{
	if (s->ctrl_pm_ref)
		usb_autopm_put_interface_async(s->intf);
	s->ctrl_pm_ref = false;
}

/* Sends the control ring's tail entry (out_lock held); a SET_REPORT's bytes are freed. */
int ctrl_submit(usbhid_state *s)
{
	ctrl_entry *e = &s->ctrl[s->ctrl_tail];
	unsigned len = hid_report_len(e->report);
	bool in = e->dir == 0x80;
	if (in) {
		unsigned maxp = s->udev->descriptor.bMaxPacketSize0;
		if (!len)
			len = 1;
		if (maxp)
			len = (len + maxp - 1) / maxp * maxp;
		if (len > s->ctrlbuf_size)
			len = s->ctrlbuf_size;
	} else {
		memcpy(s->ctrlbuf, e->data, len);
		kfree(e->data);
		e->data = nullptr;
	}
	s->setup[0] = u8(0x21 | e->dir);
	s->setup[1] = in ? HID_REQ_GET_REPORT : HID_REQ_SET_REPORT;
	put_unaligned_le16(u16((e->report->type + 1) << 8 | e->report->id), s->setup + 2);
	put_unaligned_le16(u16(s->ifnum), s->setup + 4);
	put_unaligned_le16(u16(len), s->setup + 6);
	s->urbctrl->pipe = ctrl_pipe(s, in);
	s->urbctrl->length = len;
	int err = usb_submit_urb(s->urbctrl, GFP_ATOMIC);
	if (err) {
		dev_err(&s->intf->dev, "usb_submit_urb(ctrl) failed: %d\n", err);
		return err;
	}
	s->last_ctrl = jiffies;
	return 0;
}

/* Starts endpoint 0 on the ring (out_lock held): 1 when a request went out. */
int ctrl_kick(usbhid_state *s)
{
	if (s->reset_pending || s->suspended || s->stopping || s->ctrl_head == s->ctrl_tail)
		return 0;
	int err = usb_autopm_get_interface_async(s->intf);
	if (err < 0 && err != -EACCES)
		return err;
	s->ctrl_pm_ref = err == 0;
	s->ctrl_running = true;
	while (s->ctrl_head != s->ctrl_tail) {
		if (!ctrl_submit(s)) {
			wake_up(&s->wait);
			return 1;
		}
		s->ctrl_tail =
		    (s->ctrl_tail + 1) % ctrl_ring_size; /* a refused request is dropped */
	}
	s->ctrl_running = false;
	ctrl_pm_put(s);
	wake_up(&s->wait);
	return 0;
}

void ctrl_ring_drop(usbhid_state *s)
{
	for (ctrl_entry &e : s->ctrl) {
		kfree(e.data);
		e.data = nullptr;
	}
	s->ctrl_head = s->ctrl_tail = 0;
}

void usbhid_ctrl_complete(urb *u)
{
	auto *s = static_cast<usbhid_state *>(u->context);
	bool unplugged = false;
	switch (u->status) {
	case 0: {
		ctrl_entry *e = &s->ctrl[s->ctrl_tail];
		if (e->dir == 0x80)
			(void)hid_input_report_sized(s->hid, e->report->type, s->ctrlbuf, u->length,
						     u->actual_length, 0);
		break;
	}
	case -ESHUTDOWN:
		unplugged = true;
		break;
	case -EILSEQ:
	case -EPROTO:
	case -ECONNRESET:
	case -ENOENT:
	case -EPIPE:
		break;
	default:
		dev_warn(&s->intf->dev, "ctrl urb status %d received\n", u->status);
	}
	unsigned long flags;
	spin_lock_irqsave(&s->out_lock, flags);
	if (unplugged) {
		ctrl_ring_drop(s);
	} else {
		if (s->ctrl_head != s->ctrl_tail)
			s->ctrl_tail = (s->ctrl_tail + 1) % ctrl_ring_size;
		while (s->ctrl_head != s->ctrl_tail && !s->suspended && !s->stopping) {
			if (!ctrl_submit(s)) {
				spin_unlock_irqrestore(&s->out_lock, flags);
				return;
			}
			s->ctrl_tail = (s->ctrl_tail + 1) % ctrl_ring_size;
		}
	}
	s->ctrl_running = false;
	ctrl_pm_put(s);
	spin_unlock_irqrestore(&s->out_lock, flags);
	wake_up(&s->wait);
}

/* A class request for the control ring (out_lock held). */
void ctrl_queue(usbhid_state *s, hid_report_record *report, u8 dir,
		unsigned long *flags) NO_THREAD_SAFETY_ANALYSIS
{
	if ((s->ctrl_head + 1) % ctrl_ring_size == s->ctrl_tail) {
		dev_warn(&s->intf->dev, "control queue full\n");
		return;
	}
	u8 *buf = nullptr;
	if (!dir) {
		buf = hid_alloc_report_buf(report, GFP_ATOMIC);
		if (!buf) {
			dev_warn(&s->intf->dev, "control queueing failed\n");
			return;
		}
		hid_build_output_report(report, buf);
	}
	s->ctrl[s->ctrl_head] = {report, buf, dir};
	s->ctrl_head = (s->ctrl_head + 1) % ctrl_ring_size;
	if (!s->ctrl_running) {
		(void)ctrl_kick(s);
		return;
	}
	if (!time_after(jiffies, s->last_ctrl + __msecs_to_jiffies(stalled_ms)))
		return;
	/* The request in flight has stalled: unlinked, its completion moves the ring on. */
	urb_block(s->urbctrl);
	spin_unlock_irqrestore(&s->out_lock, *flags);
	(void)usb_unlink_urb(s->urbctrl);
	spin_lock_irqsave(&s->out_lock, *flags);
	usb_unpoison_urb(s->urbctrl);
	if (!s->ctrl_running)
		(void)ctrl_kick(s);
}

/* GET_REPORT and SET_REPORT as the HID core asks for them; output reports go to the OUT
 * endpoint when there is one. Never sleeps (LED changes come with interrupts off). */
void usbhid_queue_request(hid_bus_device *hid, hid_report_record *report, int reqtype)
{
	usbhid_state *s = state_of(hid);
	if (reqtype != HID_REQ_SET_REPORT && reqtype != HID_REQ_GET_REPORT)
		return;
	u8 dir = reqtype == HID_REQ_GET_REPORT ? 0x80 : 0;
	if (dir && (hid->quirks & HIDQ_NO_GET))
		return;
	unsigned long flags;
	spin_lock_irqsave(&s->out_lock, flags);
	if (s->stopping || !s->urbctrl) {
		spin_unlock_irqrestore(&s->out_lock, flags);
		return;
	}
	if (s->urbout && !dir && report->type == HID_OUTPUT_REPORT)
		out_queue(s, report, &flags);
	else
		ctrl_queue(s, report, dir, &flags);
	spin_unlock_irqrestore(&s->out_lock, flags);
}

/* Waits (up to 10 s) until no output transfer runs. */
int usbhid_wait_queues_idle(hid_bus_device *hid)
{
	usbhid_state *s = state_of(hid);
	for (unsigned ms = 0; load_once(s->out_running) || load_once(s->ctrl_running); ms += 10) {
		if (ms >= 10000)
			return -1;
		msleep(10);
	}
	return 0;
}

int usbhid_raw_exchange(hid_bus_device *hid, unsigned char reportnum, u8 *buf, size_t len,
			unsigned char rtype, int reqtype)
{
	usbhid_state *s = state_of(hid);
	if (reqtype != HID_REQ_GET_REPORT && reqtype != HID_REQ_SET_REPORT)
		return -EIO;
	/* Report number 0 (unnumbered reports): the leading byte is not sent. */
	size_t skip = reportnum == 0 ? 1 : 0;
	if (len <= skip)
		return -EINVAL;
	u8 *dma = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!dma)
		return -ENOMEM;
	bool in = reqtype == HID_REQ_GET_REPORT;
	if (!in)
		memcpy(dma, buf + skip, len - skip);
	int n = usb_control_msg(s->udev, ctrl_pipe(s, in), u8(reqtype), in ? 0xa1 : 0x21,
				u16((rtype + 1) << 8 | reportnum), u16(s->ifnum), dma,
				u16(len - skip), 5000);
	if (in && n > 0)
		memcpy(buf + skip, dma, size_t(n));
	kfree(dma);
	return n < 0 ? n : n + int(skip);
}

/* An output report straight to the OUT endpoint; a leading report number 0 is not sent. */
int usbhid_send_output(hid_bus_device *hid, u8 *buf, size_t len)
{
	usbhid_state *s = state_of(hid);
	if (!s->int_out)
		return -ENOSYS;
	size_t skip = buf[0] == 0 ? 1 : 0;
	u8 *dma = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!dma)
		return -ENOMEM;
	memcpy(dma, buf + skip, len - skip);
	int actual = 0;
	int err = usb_interrupt_msg(s->udev,
				    usb_pipe_make(USB_PIPE_INTERRUPT, unsigned(s->udev->number),
						  usb_ep_num(s->int_out), false),
				    dma, int(len - skip), &actual, 5000);
	kfree(dma);
	return err ? err : actual + int(skip);
}

/* The HID descriptor among extra descriptor bytes, or none. */
u8 *find_hid_descriptor_in(u8 *p, int left)
{
	while (p && left >= 2 && p[0] >= 2 && p[0] <= left) {
		if (p[1] == hid_descriptor_type && p[0] >= 9)
			return p;
		left -= p[0];
		p += p[0];
	}
	return nullptr;
}

/* The interface's HID descriptor, else its first endpoint's. */
u8 *find_hid_descriptor(usb_interface_setting *alt)
{
	u8 *hd = find_hid_descriptor_in(alt->extra, alt->extra_len);
	if (!hd && alt->desc.bNumEndpoints && alt->endpoints)
		hd = find_hid_descriptor_in(alt->endpoints[0].extra, alt->endpoints[0].extra_len);
	return hd;
}

int usbhid_parse_descriptor(hid_bus_device *hid)
{
	usbhid_state *s = state_of(hid);
	usb_interface_setting *alt = s->intf->cur_setting;
	unsigned quirks = hid_quirks_for_device(hid);
	if (quirks & HIDQ_IGNORE)
		return -ENODEV;
	/* A boot keyboard or mouse is never asked for reports. */
	if (alt->desc.bInterfaceSubClass == 1 &&
	    (alt->desc.bInterfaceProtocol == 1 || alt->desc.bInterfaceProtocol == 2))
		quirks |= HIDQ_NO_GET;
	u8 *hd = find_hid_descriptor(alt);
	if (!hd) {
		dev_notice(&s->intf->dev, "class descriptor not present\n");
		return -ENODEV;
	}
	if (!hd[5] || hd[0] != 9 + 3 * (hd[5] - 1)) {
		if (hd[0] < 9)
			return -EINVAL;
		dev_notice(&s->intf->dev, "fixing wrong optional hid class descriptors count\n");
		hd[5] = u8((hd[0] - 9) / 3 + 1);
	}
	hid->version = u32(hd[2] | hd[3] << 8);
	hid->country = hd[4];
	/* Only the first class descriptor is used: the report descriptor. */
	unsigned rsize = unsigned(hd[7] | hd[8] << 8);
	if (hd[6] != report_descriptor_type || !rsize || rsize > max_report_descriptor) {
		dev_notice(&s->intf->dev, "weird size of report descriptor (%u)\n", rsize);
		return -EINVAL;
	}
	u8 *rdesc = static_cast<u8 *>(kzalloc(rsize, GFP_KERNEL));
	if (!rdesc)
		return -ENOMEM;
	/* SET_IDLE 0: report only on change (a device may refuse it). */
	(void)usb_control_msg(s->udev, ctrl_pipe(s, false), HID_REQ_SET_IDLE, 0x21, 0,
			      u16(s->ifnum), nullptr, 0, 5000);
	/* Asked again while short (errors included), at most four times: the last answer counts. */
	int got = -EIO;
	for (unsigned i = 0; i < descriptor_fetches && got < int(rsize); i++)
		got = usb_control_msg(s->udev, ctrl_pipe(s, true), 0x06, 0x81,
				      u16(report_descriptor_type << 8), u16(s->ifnum), rdesc,
				      u16(rsize), 5000);
	if (got < 0) {
		dev_notice(&s->intf->dev, "reading report descriptor failed\n");
		kfree(rdesc);
		return got;
	}
	int err = hid_parse_report(hid, rdesc, rsize);
	kfree(rdesc);
	if (err)
		return err;
	if (hd[5] > 1)
		dev_notice(&s->intf->dev, "%u unsupported optional hid class descriptors\n",
			   unsigned(hd[5] - 1));
	hid->quirks |= quirks;
	s->rdesc_len = rsize;
	return 0;
}

/* The interface held awake; an interface without runtime power management needs no hold
 * (false: nothing to drop). */
int pm_hold(usbhid_state *s, bool *held)
{
	int err = usb_autopm_get_interface(s->intf);
	*held = err == 0;
	return err == -EACCES ? 0 : err;
}

void pm_release(usbhid_state *s, bool held)
{
	if (held)
		usb_autopm_put_interface(s->intf);
}

bool has_input_reports(hid_bus_device *hid)
{
	return !list_empty(&hid->report_enum[HID_INPUT_REPORT].report_list);
}

void needs_remote_wakeup(usbhid_state *s, bool on)
{
	usb_interface_flag_set(s->intf, USB_INTF_NEEDS_REMOTE_WAKEUP, on);
}

/* Polling from the start with HIDQ_ALWAYS_POLL (not fatal when it cannot start yet). */
int always_poll_start(usbhid_state *s)
{
	bool held;
	TRY(pm_hold(s, &held));
	unsigned long flags;
	spin_lock_irqsave(&s->out_lock, flags);
	s->input_polling = true;
	needs_remote_wakeup(s, true);
	int err = start_in_polling(s);
	spin_unlock_irqrestore(&s->out_lock, flags);
	if (err)
		dev_err(&s->intf->dev, "failed to start in urb: %d\n", err);
	pm_release(s, held);
	return 0;
}

void usbhid_stop_io(hid_bus_device *hid);

/* A boot keyboard starts with Num Lock off on the device, and may wake the system. */
void boot_keyboard_start(usbhid_state *s)
{
	hid_bus_device *hid = s->hid;
	hid_report_record *report;
	list_for_each_entry(report, &hid->report_enum[HID_OUTPUT_REPORT].report_list, list)
	{
		for (unsigned i = 0; i < report->maxfield; i++) {
			hid_field_record *f = report->field[i];
			for (unsigned u = 0; u < f->maxusage; u++) {
				if (f->usage[u].hid != 0x00080001)
					continue;
				if (!hid_set_field_value(f, u, 0))
					usbhid_queue_request(hid, report, HID_REQ_SET_REPORT);
				goto done;
			}
		}
	}
done:
	(void)device_set_wakeup_enable(&s->udev->dev, true);
}

int usbhid_start_io(hid_bus_device *hid)
{
	usbhid_state *s = state_of(hid);
	unsigned insize = 0;
	hid_report_record *report;
	list_for_each_entry(report, &hid->report_enum[HID_INPUT_REPORT].report_list, list)
	{
		unsigned len = hid_report_len(report);
		insize = len > insize ? len : insize;
	}
	unsigned maxp = usb_ep_maxp(s->int_in);
	if (insize < 8)
		insize = 8;
	if (insize > maxp && maxp)
		insize = maxp;
	s->insize = insize;
	s->inbuf = static_cast<u8 *>(kzalloc(insize, GFP_KERNEL));
	s->urbin = usb_alloc_urb(0, GFP_KERNEL);
	if (!s->inbuf || !s->urbin) {
		kfree(s->inbuf);
		usb_free_urb(s->urbin);
		s->inbuf = nullptr;
		s->urbin = nullptr;
		return -ENOMEM;
	}
	int interval = s->int_in->bInterval;
	if ((hid->quirks & HIDQ_FULL_SPEED_INTERVAL) && s->udev->speed == USB_HIGH_SPEED) {
		int fixed = int(usbhid_full_speed_interval_fixed(unsigned(interval)));
		dev_info(&hid->dev, "%s: Fixing fullspeed to highspeed interval: %d -> %d\n",
			 hid->name, interval, fixed);
		interval = fixed;
	}
	/* The polling parameter for the device's kind, read at each start. */
	unsigned poll = 0;
	if (hid->maxcollection) {
		switch (hid->collection[0].usage) {
		case 0x00010002:
			poll = usbhid_mousepoll;
			break;
		case 0x00010004:
			poll = usbhid_jspoll;
			break;
		case 0x00010006:
			poll = usbhid_kbpoll;
			break;
		}
	}
	if (poll)
		interval = int(poll);
	interval = usbhid_urb_interval(interval, s->udev->speed >= USB_HIGH_SPEED);
	usb_fill_interrupt_urb(s->urbin, s->udev,
			       usb_pipe_make(USB_PIPE_INTERRUPT, unsigned(s->udev->number),
					     usb_ep_num(s->int_in), true),
			       s->inbuf, insize, usbhid_in_complete, s, s->int_in->bInterval);
	s->urbin->interval = interval;
	s->urbin->start_frame = -1;
	if (s->int_out && !s->urbout) {
		unsigned size = 64;
		list_for_each_entry(report, &hid->report_enum[HID_OUTPUT_REPORT].report_list, list)
		{
			unsigned len = hid_report_len(report);
			size = len > size ? len : size;
		}
		s->outbuf_size = size < 16384 ? size : 16384;
		s->outbuf = static_cast<u8 *>(kzalloc(s->outbuf_size, GFP_KERNEL));
		s->urbout = usb_alloc_urb(0, GFP_KERNEL);
		if (!s->outbuf || !s->urbout) {
			kfree(s->outbuf);
			usb_free_urb(s->urbout);
			s->outbuf = nullptr;
			s->urbout = nullptr;
			usb_free_urb(s->urbin);
			kfree(s->inbuf);
			s->urbin = nullptr;
			s->inbuf = nullptr;
			return -ENOMEM;
		}
		usb_fill_interrupt_urb(s->urbout, s->udev,
				       usb_pipe_make(USB_PIPE_INTERRUPT, unsigned(s->udev->number),
						     usb_ep_num(s->int_out), false),
				       s->outbuf, 0, usbhid_out_complete, s, s->int_out->bInterval);
		s->urbout->interval = interval;
	}
	s->ring_head = s->ring_tail = 0;
	s->out_running = false;
	s->input_polling = s->resume_running = false;
	unsigned bufsize = 64;
	for (unsigned type = HID_INPUT_REPORT; type <= HID_FEATURE_REPORT; type++)
		list_for_each_entry(report, &hid->report_enum[type].report_list, list)
		{
			unsigned len = hid_report_len(report);
			bufsize = len > bufsize ? len : bufsize;
		}
	s->ctrlbuf_size = bufsize < 16384 ? bufsize : 16384;
	s->ctrlbuf = static_cast<u8 *>(kzalloc(s->ctrlbuf_size, GFP_KERNEL));
	s->setup = static_cast<u8 *>(kzalloc(8, GFP_KERNEL));
	s->urbctrl = usb_alloc_urb(0, GFP_KERNEL);
	if (!s->ctrlbuf || !s->setup || !s->urbctrl) {
		usbhid_stop_io(hid);
		s->stopping = false;
		return -ENOMEM;
	}
	usb_fill_control_urb(s->urbctrl, s->udev, ctrl_pipe(s, false), s->setup, s->ctrlbuf, 1,
			     usbhid_ctrl_complete, s);
	s->ctrl_head = s->ctrl_tail = 0;
	s->ctrl_running = false;
	s->stopping = false;
	s->input_running = s->clear_halt = s->reset_pending = s->no_bandwidth = false;
	s->suspended = s->keys_held = false;
	s->retry = {};
	s->started = true;
	if (hid->quirks & HIDQ_ALWAYS_POLL) {
		int err = always_poll_start(s);
		if (err)
			return err;
	}
	const usb_interface_setting *alt = s->intf->cur_setting;
	if (alt->desc.bInterfaceSubClass == 1 && alt->desc.bInterfaceProtocol == 1)
		boot_keyboard_start(s);
	return 0;
}

void usbhid_stop_io(hid_bus_device *hid)
{
	usbhid_state *s = state_of(hid);
	unsigned long flags;
	spin_lock_irqsave(&s->out_lock, flags);
	s->stopping = true;
	s->started = false;
	s->input_polling = false;
	spin_unlock_irqrestore(&s->out_lock, flags);
	if (hid->quirks & HIDQ_ALWAYS_POLL)
		needs_remote_wakeup(s, false);
	if (s->urbin)
		usb_kill_urb(s->urbin);
	if (s->urbout)
		usb_kill_urb(s->urbout);
	(void)timer_delete_sync(&s->retry_timer);
	(void)cancel_work_sync(&s->reset_work);
	if (s->urbctrl)
		usb_kill_urb(s->urbctrl);
	spin_lock_irqsave(&s->out_lock, flags);
	out_ring_drop(s);
	ctrl_ring_drop(s);
	s->out_running = s->ctrl_running = false;
	out_pm_put(s);
	ctrl_pm_put(s);
	spin_unlock_irqrestore(&s->out_lock, flags);
	usb_free_urb(s->urbin);
	kfree(s->inbuf);
	usb_free_urb(s->urbout);
	kfree(s->outbuf);
	usb_free_urb(s->urbctrl);
	kfree(s->ctrlbuf);
	kfree(s->setup);
	s->urbin = s->urbout = s->urbctrl = nullptr;
	s->inbuf = s->outbuf = s->ctrlbuf = s->setup = nullptr;
}

int usbhid_open_device(hid_bus_device *hid)
{
	usbhid_state *s = state_of(hid);
	unsigned long flags;
	spin_lock_irqsave(&s->out_lock, flags);
	s->opened = true;
	spin_unlock_irqrestore(&s->out_lock, flags);
	if ((hid->quirks & HIDQ_ALWAYS_POLL) || !has_input_reports(hid))
		return 0;
	bool held;
	if (pm_hold(s, &held)) {
		s->opened = false;
		return -EIO;
	}
	spin_lock_irqsave(&s->out_lock, flags);
	needs_remote_wakeup(s, true);
	s->resume_running = true;
	s->input_polling = true;
	int err = start_in_polling(s);
	int result = 0;
	if (err == -ENOSPC || err == -ENODEV) {
		s->opened = false;
		s->input_polling = false;
		needs_remote_wakeup(s, false);
		result = err == -ENOSPC ? -EBUSY : -ENODEV;
	} else if (err) {
		schedule_retry(s);
	}
	spin_unlock_irqrestore(&s->out_lock, flags);
	pm_release(s, held);
	/* Reports of the first 50 ms after a resume are not delivered. */
	if (!result && load_once(s->resume_running))
		msleep(50);
	s->resume_running = false;
	return result;
}

void usbhid_close_device(hid_bus_device *hid)
{
	usbhid_state *s = state_of(hid);
	bool always = hid->quirks & HIDQ_ALWAYS_POLL;
	unsigned long flags;
	spin_lock_irqsave(&s->out_lock, flags);
	s->opened = false;
	if (!always)
		s->input_polling = false;
	spin_unlock_irqrestore(&s->out_lock, flags);
	if (always)
		return;
	(void)timer_delete_sync(&s->retry_timer);
	(void)cancel_work_sync(&s->reset_work);
	usb_kill_urb(s->urbin);
	needs_remote_wakeup(s, false);
}

/* Hint 32 (full on) holds the interface awake until hint 2 (normal). */
int usbhid_power_hint(hid_bus_device *hid, int hint)
{
	usbhid_state *s = state_of(hid);
	if (hint == 32) {
		if (s->power_ref)
			return 0;
		bool held;
		int err = pm_hold(s, &held);
		s->power_ref = held;
		return err;
	}
	if (hint == 2) {
		pm_release(s, s->power_ref);
		s->power_ref = false;
	}
	return 0;
}

/* Polling, the timed retry and the recovery work stopped for a suspend or a reset. */
void kill_io(usbhid_state *s)
{
	(void)timer_delete_sync(&s->retry_timer);
	(void)cancel_work_sync(&s->reset_work);
	if (s->urbin)
		usb_kill_urb(s->urbin);
	if (s->urbout)
		usb_kill_urb(s->urbout);
	if (s->urbctrl)
		usb_kill_urb(s->urbctrl);
}

/* I/O again after a resume, a refused suspend or a reset that kept the device. */
void restart_io(usbhid_state *s)
{
	unsigned long flags;
	spin_lock_irqsave(&s->out_lock, flags);
	bool recover = s->clear_halt || s->reset_pending;
	s->suspended = false;
	s->retry.delay_ms = 0;
	pm_runtime_mark_busy(&s->udev->dev);
	if (recover)
		(void)queue_work(system_percpu_wq, &s->reset_work);
	if (s->reset_pending || !s->started) {
		spin_unlock_irqrestore(&s->out_lock, flags);
		return;
	}
	if (!s->clear_halt && start_in_polling(s))
		schedule_retry(s);
	if (s->urbout && !s->out_running)
		(void)out_kick(s);
	if (s->urbctrl && !s->ctrl_running)
		(void)ctrl_kick(s);
	spin_unlock_irqrestore(&s->out_lock, flags);
}

usbhid_state *intf_state(usb_interface *intf)
{
	auto *hid = static_cast<hid_bus_device *>(usb_get_intfdata(intf));
	return hid ? state_of(hid) : nullptr;
}

/*
 * An automatic suspend is refused while recovery, output or held keys are
 * pending, or LEDs are lit (unless "usbhid.ignoreled"); a system suspend
 * waits for the output queue.
 */
int usbhid_suspend(usb_interface *intf, u32 message)
{
	usbhid_state *s = intf_state(intf);
	if (!s)
		return 0;
	bool automatic = message & USB_PM_EVENT_AUTO;
	unsigned long flags;
	spin_lock_irqsave(&s->out_lock, flags);
	if (automatic) {
		bool leds = !usbhid_ignoreled && any_input_bit(s->hid, &input_dev::led);
		if (s->reset_pending || s->clear_halt || s->ctrl_running || s->out_running ||
		    s->keys_held || leds) {
			spin_unlock_irqrestore(&s->out_lock, flags);
			pm_runtime_mark_busy(&s->udev->dev);
			return -EBUSY;
		}
	}
	if (automatic) {
		s->suspended = true;
		spin_unlock_irqrestore(&s->out_lock, flags);
		int err = hid_driver_suspend(s->hid, int(message));
		if (err < 0) {
			restart_io(s);
			(void)hid_driver_resume(s->hid);
			return err;
		}
	} else {
		spin_unlock_irqrestore(&s->out_lock, flags);
		int err = hid_driver_suspend(s->hid, int(message));
		if (err < 0)
			return err;
		spin_lock_irqsave(&s->out_lock, flags);
		s->suspended = true;
		spin_unlock_irqrestore(&s->out_lock, flags);
		if (usbhid_wait_queues_idle(s->hid)) {
			restart_io(s);
			(void)hid_driver_resume(s->hid);
			return -EIO;
		}
	}
	kill_io(s);
	if (automatic && s->keys_held) {
		restart_io(s);
		(void)hid_driver_resume(s->hid);
		return -EBUSY;
	}
	return 0;
}

int usbhid_resume(usb_interface *intf)
{
	usbhid_state *s = intf_state(intf);
	if (!s)
		return 0;
	restart_io(s);
	return hid_driver_resume(s->hid);
}

/* Before a reset: recovery is held off and the transfers stopped. */
int usbhid_pre_reset(usb_interface *intf)
{
	usbhid_state *s = intf_state(intf);
	if (!s)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&s->out_lock, flags);
	s->reset_pending = true;
	spin_unlock_irqrestore(&s->out_lock, flags);
	kill_io(s);
	return 0;
}

/* After a reset: the device keeps its binding only with the same report descriptor. */
int usbhid_post_reset(usb_interface *intf)
{
	usbhid_state *s = intf_state(intf);
	if (!s)
		return 0;
	hid_bus_device *hid = s->hid;
	u8 *rdesc = static_cast<u8 *>(kzalloc(s->rdesc_len, GFP_KERNEL));
	if (!rdesc)
		return -ENOMEM;
	int got = usb_control_msg(s->udev, ctrl_pipe(s, true), 0x06, 0x81,
				  u16(report_descriptor_type << 8), u16(s->ifnum), rdesc,
				  u16(s->rdesc_len), 5000);
	if (got < 0) {
		kfree(rdesc);
		return got;
	}
	bool same = unsigned(got) == s->rdesc_len && hid->dev_rsize == s->rdesc_len &&
		    !memcmp(rdesc, hid->dev_rdesc, s->rdesc_len);
	kfree(rdesc);
	if (!same) {
		dev_info(&intf->dev, "report descriptor changed\n");
		return -EPERM;
	}
	unsigned long flags;
	spin_lock_irqsave(&s->out_lock, flags);
	s->reset_pending = false;
	s->clear_halt = false;
	spin_unlock_irqrestore(&s->out_lock, flags);
	(void)usb_control_msg(s->udev, ctrl_pipe(s, false), HID_REQ_SET_IDLE, 0x21, 0,
			      u16(s->ifnum), nullptr, 0, 5000);
	restart_io(s);
	return 0;
}

int usbhid_reset_resume(usb_interface *intf)
{
	int err = usbhid_post_reset(intf);
	usbhid_state *s = intf_state(intf);
	if (err || !s)
		return err;
	return hid_driver_reset_resume(s->hid);
}

const hid_hw_operations usbhid_ops = {
    .start = usbhid_start_io,
    .stop = usbhid_stop_io,
    .open = usbhid_open_device,
    .close = usbhid_close_device,
    .power = usbhid_power_hint,
    .parse = usbhid_parse_descriptor,
    .request = usbhid_queue_request,
    .wait = usbhid_wait_queues_idle,
    .raw_request = usbhid_raw_exchange,
    .output_report = usbhid_send_output,
    .idle = nullptr,
    .may_wakeup = nullptr,
    .max_buffer_size = 0,
};

int usbhid_bind_interface(usb_interface *intf, const usb_id_match_entry *)
{
	usb_interface_setting *alt = intf->cur_setting;
	usb_endpoint_desc *int_in = nullptr;
	if (usb_find_common_endpoints(alt, nullptr, nullptr, &int_in, nullptr))
		return -ENODEV;
	usb_device *udev = usb_interface_device_of(intf);
	auto *s = static_cast<usbhid_state *>(kzalloc(sizeof(usbhid_state), GFP_KERNEL));
	hid_bus_device *hid = hid_allocate_device();
	if (!s || !hid) {
		kfree(s);
		if (hid)
			hid_destroy_device(hid);
		return -ENOMEM;
	}
	s->intf = intf;
	s->udev = udev;
	s->hid = hid;
	s->ifnum = alt->desc.bInterfaceNumber;
	s->int_in = int_in;
	if (usb_find_common_endpoints(alt, nullptr, nullptr, nullptr, &s->int_out))
		s->int_out = nullptr;
	init_waitqueue_head(&s->wait);
	spin_lock_init(&s->out_lock);
	work_init(&s->reset_work, usbhid_reset_work);
	timer_setup(&s->retry_timer, retry_timer_fn, 0);
	hid->driver_data = s;
	hid->ll_driver = &usbhid_ops;
	hid->dev.parent = &intf->dev;
	hid->bus = HID_BUS_USB;
	hid->vendor = le16_to_cpu(udev->descriptor.idVendor);
	hid->product = le16_to_cpu(udev->descriptor.idProduct);
	hid->version = le16_to_cpu(udev->descriptor.bcdDevice);
	if (alt->desc.bInterfaceProtocol == 2)
		hid->type = HID_TYPE_USB_MOUSE;
	else if (alt->desc.bInterfaceProtocol == 0)
		hid->type = HID_TYPE_USB_NO_BOOT;
	if (udev->manufacturer)
		(void)strscpy(hid->name, udev->manufacturer, sizeof(hid->name));
	if (udev->product) {
		if (udev->manufacturer)
			(void)strlcat(hid->name, " ", sizeof(hid->name));
		(void)strlcat(hid->name, udev->product, sizeof(hid->name));
	}
	if (!hid->name[0])
		(void)snprintf(hid->name, sizeof(hid->name), "HID %04x:%04x", hid->vendor,
			       hid->product);
	(void)snprintf(hid->phys, sizeof(hid->phys), "usb-%s-%s/input%u", udev->bus->name,
		       udev->path, s->ifnum);
	if (udev->serial)
		(void)strscpy(hid->uniq, udev->serial, sizeof(hid->uniq));
	usb_set_intfdata(intf, hid);
	int err = hid_add_device(hid);
	if (err) {
		if (err != -ENODEV)
			dev_err(&intf->dev, "can't add hid device: %d\n", err);
		usb_set_intfdata(intf, nullptr);
		hid_destroy_device(hid);
		kfree(s);
		return err;
	}
	return 0;
}

void usbhid_disconnect(usb_interface *intf)
{
	auto *hid = static_cast<hid_bus_device *>(usb_get_intfdata(intf));
	usbhid_state *s = state_of(hid);
	hid_destroy_device(hid);
	usb_set_intfdata(intf, nullptr);
	kfree(s);
}

const usb_id_match_entry usbhid_ids[] = {
    {USB_MATCH_INT_CLASS, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0},
    {},
};

usb_driver usbhid_driver;

/* The generic driver binds every HID device with the default listeners. */
const hid_match_entry generic_ids[] = {{HID_BUS_ANY, 0, HID_ANY_ID, HID_ANY_ID, 0}, {}};
extern hid_bus_driver hid_generic_driver;

/* The generic driver takes what no other driver takes, and what a dedicated
 * driver would take only when told to. */
bool hid_generic_match(hid_bus_device *hdev, bool ignore_special)
{
	if (ignore_special || (hdev->quirks & HIDQ_GENERIC_ANYWAY))
		return true;
	if (hdev->quirks & HIDQ_DEDICATED_DRIVER)
		return false;
	return !hid_other_driver_matches(hdev, &hid_generic_driver);
}

/* One input device per application over the default listeners. */
int hid_generic_probe(hid_bus_device *hdev, const hid_match_entry *)
{
	hdev->quirks |= HIDQ_INPUT_PER_APPLICATION;
	TRY(hid_open_report(hdev));
	return hid_hw_start(hdev, HID_CONNECT_DEFAULT);
}

/* After a reset while asleep the device forgot its resolution multipliers. */
int hid_generic_reset_resume(hid_bus_device *hdev)
{
	if (hdev->claimed & HID_CLAIMED_INPUT)
		hidinput_apply_multipliers(hdev);
	return 0;
}

hid_bus_driver hid_generic_driver = {
    .name = "hid-generic",
    .id_table = generic_ids,
    .dynamic_ids = {},
    .match = hid_generic_match,
    .probe = hid_generic_probe,
    .remove = nullptr,
    .report_table = nullptr,
    .raw_event = nullptr,
    .usage_table = nullptr,
    .event = nullptr,
    .report = nullptr,
    .report_fixup = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .reset_resume = hid_generic_reset_resume,
    .on_open = nullptr,
    .on_close = nullptr,
    .node = {},
    .drv = {},
};

} // namespace

extern "C" {

bool hid_is_usb(const hid_bus_device *hdev)
{
	return hdev->ll_driver == &usbhid_ops;
}

int __init usbhid_init(void)
{
	(void)hid_quirks_from_params(usbhid_quirk_texts, HID_BUS_USB, HID_QUIRK_PARAMS);
	int err = __hid_register_driver(&hid_generic_driver, nullptr, "hid_generic");
	if (err) {
		hid_quirks_drop_bus(HID_BUS_USB);
		return err;
	}
	usbhid_driver.name = "usbhid";
	usbhid_driver.probe = usbhid_bind_interface;
	usbhid_driver.disconnect = usbhid_disconnect;
	usbhid_driver.suspend = usbhid_suspend;
	usbhid_driver.resume = usbhid_resume;
	usbhid_driver.reset_resume = usbhid_reset_resume;
	usbhid_driver.pre_reset = usbhid_pre_reset;
	usbhid_driver.post_reset = usbhid_post_reset;
	usbhid_driver.id_table = usbhid_ids;
	usbhid_driver.no_dynamic_id = 1;
	usbhid_driver.supports_autosuspend = 1;
	err = usb_register_driver(&usbhid_driver, nullptr, "usbhid");
	if (err) {
		hid_unregister_driver(&hid_generic_driver);
		hid_quirks_drop_bus(HID_BUS_USB);
	}
	return err;
}
device_initcall(usbhid_init);

} // extern "C"
