/*
 * The hub driver: one interface driver for every hub, root hubs included.
 * It reads the hub descriptor, works out power and the transaction
 * translator, makes a device of every port, keeps a status URB on the
 * hub's interrupt endpoint and, in work on usb_hub_wq, turns port changes
 * into connection handling (enumeration is in hub_enum.cc).
 */
#include "hub_internal.h"

#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/kobject.h>
#include <norva/pm_runtime.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/usb_hcd.h>
#include <norva/usb_pm.h>

#include "usb_internal.h"

extern "C" {
workqueue *usb_hub_wq;
bool usbcore_blinkenlights;
// Goes up in usb_hub_probe and down in usb_hub_disconnect, for hubs running at high speed.
unsigned hub_highspeed_count;
constinit rwsem usb_port_reset_rwsem = RWSEM_INIT(usb_port_reset_rwsem);
}

namespace
{
constexpr unsigned HUB_ERROR_LIMIT = 10;
// In milliseconds: hub_port_wait_stable samples at steps of 25, wants 100 without a change and
// gives up at 2000.
constexpr unsigned HUB_DEBOUNCE_TIMEOUT = 2000, HUB_DEBOUNCE_STEP = 25, HUB_DEBOUNCE_STABLE = 100;
constexpr u32 HUB_IOCTL_PORT_INFO = 0x40805513;

/* A Clear-TT-Buffer request waiting for the hub's clear work. */
struct usb_tt_clear_request {
	list_head link;
	u32 tt_number;
	// The packed value sent with the request, built in usb_hub_request_tt_clear: endpoint, device
	// number, transfer type and direction.
	u16 devinfo;
	usb_hcd *hcd;
	usb_endpoint_state *ep;
};

// Milliseconds to jiffies, rounded up so that a short delay does not become zero: with HZ at 250,
// 1 ms gives (250 + 999) / 1000 = 1 and 100 ms gives 25.
unsigned long ms(unsigned n)
{
	return (n * HZ + 999) / 1000;
}

bool hub_is_root(const usb_hub *hub)
{
	return !hub->hdev->parent;
}

usb_interface *hub_interface(usb_hub *hub)
{
	return record_of(hub->intfdev, usb_interface, dev);
}

int get_hub_descriptor(usb_device *hdev, usb_hub_class_desc *desc)
{
	int ret = -EINVAL;
	for (int i = 0; i < 3; i++) {
		ret = usb_control_msg(
		    hdev, usb_pipe_make(USB_PIPE_CONTROL, unsigned(hdev->number), 0, true), 6, 0xa0,
		    0x2900, 0, desc, sizeof(*desc), 5000);
		// A reply under 9 bytes is asked for again, up to three times in total. A longer one must
		// also hold the port bitmap for its own port count: 31 ports need 8 + 31 / 8 = 11 bytes,
		// so 10 bytes give -EMSGSIZE.
		if (ret >= 9)
			return ret < 8 + desc->bNbrPorts / 8 ? -EMSGSIZE : ret;
	}
	return -EINVAL;
}

int clear_hub_feature(usb_device *hdev, u16 feature)
{
	return usb_control_msg(hdev,
			       usb_pipe_make(USB_PIPE_CONTROL, unsigned(hdev->number), 0, false), 1,
			       0x20, feature, 0, nullptr, 0, 1000);
}

/* A status read: tries while the transfer times out or stalls. */
int get_status(usb_device *hdev, u8 type, u16 value, u16 port, void *data, u16 size)
{
	// Starts as a timeout so that the loop is entered; after five timeouts or stalls the last
	// error stands.
	int ret = -ETIMEDOUT;
	for (int i = 0; i < 5 && (ret == -ETIMEDOUT || ret == -EPIPE); i++)
		ret = usb_control_msg(
		    hdev, usb_pipe_make(USB_PIPE_CONTROL, unsigned(hdev->number), 0, true), 0, type,
		    value, port, data, size, 1000);
	// A short reply counts as a failure, otherwise the callers would decode bytes left in the
	// shared record by an earlier read.
	if (ret >= 0 && ret < size)
		ret = -EIO;
	return ret;
}

int hub_hub_status(usb_hub *hub, u16 *status, u16 *change)
{
	// Held over the transfer and the decoding, because hub and port status reads share
	// status_record. The words arrive low byte first, and the outputs stay untouched on failure.
	mutex_lock(&hub->status_mutex);
	int ret = get_status(hub->hdev, 0xa0, 0, 0, hub->status_record, 4);
	if (ret >= 0) {
		*status = u16(hub->status_record[0] | hub->status_record[1] << 8);
		*change = u16(hub->status_record[2] | hub->status_record[3] << 8);
		ret = 0;
	}
	mutex_unlock(&hub->status_mutex);
	return ret;
}

// Runs when the last reference goes. The interface and device references from usb_hub_probe are
// dropped before the memory from which both pointers are read.
void hub_release(usb_hub *hub)
{
	usb_put_intf(hub_interface(hub));
	usb_put_dev(hub->hdev);
	kfree(hub);
}

void hub_resubmit_status_urb(usb_hub *hub)
{
	unsigned long flags;
	// Makes the quiescing test and the submission one step: once hub_silence has set HUB_QUIESCING
	// under this lock, no new submission starts here and its usb_kill_urb has the last word.
	spin_lock_irqsave(&hub->irq_urb_lock, flags);
	if (!(hub->flags & HUB_QUIESCING)) {
		int err = usb_submit_urb(hub->status_urb, GFP_ATOMIC);
		// These three errors mean the device is gone or the URB is being stopped, so trying again
		// is pointless. Other failures are retried by the timer after a second.
		if (err && err != -ENODEV && err != -EPERM && err != -ESHUTDOWN) {
			dev_err(hub->intfdev, "resubmit --> %d\n", err);
			mod_timer(&hub->irq_urb_retry, jiffies + HZ);
		}
	}
	spin_unlock_irqrestore(&hub->irq_urb_lock, flags);
}

void retry_status_urb(timer_list *t)
{
	hub_resubmit_status_urb(record_of(t, usb_hub, irq_urb_retry));
}

void hub_status_urb_complete(urb *u)
{
	auto *hub = static_cast<usb_hub *>(u->context);
	int status = u->status;
	switch (status) {
	// The URB was cancelled or the controller shut down: it is not resubmitted, and hub_bring_up
	// submits it again when the hub comes back.
	case -ENOENT:
	case -ECONNRESET:
	case -ESHUTDOWN:
		return;
	case 0:
		break;
	default:
		// Failures one to nine in a row just resubmit. The tenth is stored in hub->error, which
		// makes hub_event_work reset the hub; while that is pending, further failures do not
		// replace it.
		if (++hub->error_count < int(HUB_ERROR_LIMIT) || hub->error) {
			hub_resubmit_status_urb(hub);
			return;
		}
		hub->error = status;
		break;
	}
	// Bit 0 stands for the hub itself and bit p for port p, so a first byte of 0x04 reports port
	// 2. Four bytes cover the 31 ports usb_hub_configure accepts at most.
	u32 bits = 0;
	for (unsigned i = 0; i < u->actual_length && i < 4; i++)
		bits |= u32(hub->status_buf[i]) << (8 * i);
	hub->event_bits |= bits;
	hub->error_count = 0;
	hub_kick_events(hub);
	hub_resubmit_status_urb(hub);
}

// Ports whose power bit is clear are switched off, not skipped, so the hub ends up matching
// power_bits, the record usb_hub_port_power_switch keeps.
void hub_power_on_ports(usb_hub *hub, bool wait)
{
	for (unsigned p = 1; p <= unsigned(hub->hdev->port_count); p++) {
		if (hub->power_bits & (1u << p))
			(void)hub_set_port_feature(hub->hdev, p, USB_PORT_FEAT_POWER);
		else
			(void)hub_clear_port_feature(hub->hdev, p, USB_PORT_FEAT_POWER);
	}
	if (wait)
		msleep(hub_power_good_delay(hub));
}

void hub_silence(usb_hub *hub, hub_quiesce_kind kind)
{
	unsigned long flags;
	spin_lock_irqsave(&hub->irq_urb_lock, flags);
	// Raised before anything is stopped, so that neither the completion routine nor the retry
	// timer submits the status URB again behind the steps below.
	hub->flags |= HUB_QUIESCING;
	spin_unlock_irqrestore(&hub->irq_urb_lock, flags);
	// Suspended children have to survive until the resume; for a disconnect or a reset they are
	// torn down here and found again later if the hub stays.
	if (kind != HUB_SUSPEND) {
		for (unsigned p = 1; p <= unsigned(hub->hdev->port_count); p++)
			if (hub->ports[p - 1]->child)
				usb_device_teardown(&hub->ports[p - 1]->child);
	}
	// The timer goes before the URB is killed, and its handler is waited for. These calls sleep,
	// so this cannot run in atomic context.
	timer_delete_sync(&hub->irq_urb_retry);
	(void)flush_delayed_work(&hub->post_resume_work);
	usb_kill_urb(hub->status_urb);
	if (hub->flags & HUB_HAS_INDICATORS)
		(void)cancel_delayed_work_sync(&hub->led_work);
	if (hub->tt.hub)
		(void)flush_work(&hub->tt.clear_work);
}

void hub_bring_up(usb_hub *hub, hub_activation_kind kind);

void hub_init_stage2(work_item *w)
{
	auto *hub = record_of(record_of(w, delayed_work_item, work), usb_hub, init_work);
	hub_bring_up(hub, HUB_INIT2);
}

void hub_init_stage3(work_item *w)
{
	auto *hub = record_of(record_of(w, delayed_work_item, work), usb_hub, init_work);
	hub_bring_up(hub, HUB_INIT3);
}

// HUB_INIT is spread over work items so that probing need not wait for port power: the first call
// powers the ports and queues stage 2, which examines them, and stage 3 follows if a debounce
// pause is needed. The hub reference and the interface's power reference taken in the first call
// pass from stage to stage and are dropped at the end or on disconnect. The other kinds run
// straight through, sleeping in place and holding a hub reference of their own.
void hub_bring_up(usb_hub *hub, hub_activation_kind kind)
{
	usb_device *hdev = hub->hdev;
	bool need_debounce = false;
	if (kind == HUB_INIT2 || kind == HUB_INIT3) {
		device_lock(&hdev->dev);
		// The hub may have been disconnected while the stage was waiting, and its ports freed.
		// hub_ref_put comes after device_unlock because it may drop the device reference too.
		if (hub->flags & HUB_DISCONNECTED) {
			usb_autopm_put_interface_async(hub_interface(hub));
			device_unlock(&hdev->dev);
			hub_ref_put(hub);
			return;
		}
		if (kind == HUB_INIT3)
			goto init3;
	} else {
		hub_ref_get(hub);
		if (kind == HUB_INIT) {
			hub_power_on_ports(hub, false);
			hub->init_work.work.func = hub_init_stage2;
			(void)queue_delayed_work(system_power_efficient_wq, &hub->init_work,
						 ms(hub_power_good_delay(hub)));
			usb_autopm_get_interface_no_resume(hub_interface(hub));
			return;
		}
		if (kind == HUB_RESET_RESUME || kind == HUB_POST_RESET)
			hub_power_on_ports(hub, true);
	}
	for (unsigned p = 1; p <= unsigned(hdev->port_count); p++) {
		usb_port *port = hub->ports[p - 1];
		usb_device *child = port->child;
		u16 status = 0, change = 0;
		if (hub_get_port_status(hub, p, &status, &change) < 0)
			goto done;
		// An enabled port is kept just for a resume with a live, connected child. Otherwise it is
		// disabled so that enumeration starts afresh, and the local status copy is corrected so
		// that the tests below see the port as disabled.
		if ((status & USB_PORT_STAT_ENABLE) &&
		    (kind != HUB_RESUME || !(status & USB_PORT_STAT_CONNECTION) || !child ||
		     child->state == USB_DEV_STATE_NOT_ATTACHED)) {
			status &= u16(~USB_PORT_STAT_ENABLE);
			(void)hub_clear_port_feature(hdev, p, USB_PORT_FEAT_ENABLE);
		}
		const u16 clears[][2] = {{USB_PORT_STAT_C_CONNECTION, USB_PORT_FEAT_C_CONNECTION},
					 {USB_PORT_STAT_C_ENABLE, USB_PORT_FEAT_C_ENABLE},
					 {USB_PORT_STAT_C_RESET, USB_PORT_FEAT_C_RESET}};
		for (auto &c : clears) {
			if (change & c[0]) {
				need_debounce = true;
				(void)hub_clear_port_feature(hdev, p, c[1]);
			}
		}
		// The removed mark holds while the same device stays plugged in; an empty port or a new
		// connection ends it.
		if (!(status & USB_PORT_STAT_CONNECTION) || (change & USB_PORT_STAT_C_CONNECTION))
			hub->removed_bits &= ~(1u << p);
		// Sorts the ports for hub_event_work. Without a live child, a connection, over-current or
		// stale child sets the change bit. An enabled port with changes pending gets an event bit.
		// A child whose port lost its enable is kept for a reset-resume if it may persist, and is
		// marked not attached if not.
		if (!child || child->state == USB_DEV_STATE_NOT_ATTACHED) {
			if (child ||
			    (status & (USB_PORT_STAT_CONNECTION | USB_PORT_STAT_OVER_CURRENT)) ||
			    (change & (USB_PORT_STAT_C_CONNECTION | USB_PORT_STAT_C_OVER_CURRENT)))
				hub->change_bits |= 1u << p;
		} else if (status & USB_PORT_STAT_ENABLE) {
			if (change)
				hub->event_bits |= 1u << p;
		} else if (usb_device_flag(child, USB_DEV_PERSIST_ENABLED)) {
			usb_device_flag_set(child, USB_DEV_RESET_RESUME, true);
			// A port without power cannot show its device, so no connection change is recorded and
			// the child is not mistaken for an unplugged one.
			if (hub_port_power_is_on(status))
				hub->change_bits |= 1u << p;
		} else {
			usb_device_state_set(child, USB_DEV_STATE_NOT_ATTACHED);
			hub->change_bits |= 1u << p;
		}
	}
	if (need_debounce) {
		// The pause is handed to the work queue instead of sleeping with the device locked; the
		// references stay held for stage 3.
		if (kind == HUB_INIT2) {
			hub->init_work.work.func = hub_init_stage3;
			(void)queue_delayed_work(system_power_efficient_wq, &hub->init_work,
						 ms(100));
			device_unlock(&hdev->dev);
			return;
		}
		msleep(100);
	}
init3 : {
	// Has to be cleared first: hub_resubmit_status_urb and hub_event_work both give up while it is
	// set.
	hub->flags &= ~HUB_QUIESCING;
	int err = usb_submit_urb(hub->status_urb, GFP_NOIO);
	if (err < 0)
		dev_err(hub->intfdev, "activate --> %d\n", err);
	if ((hub->flags & HUB_HAS_INDICATORS) && usbcore_blinkenlights)
		(void)queue_delayed_work(system_power_efficient_wq, &hub->led_work, 666);
	// Handles the bits recorded above at once, without waiting for the hub to report something
	// new.
	hub_kick_events(hub);
}
done:
	if (kind == HUB_INIT2 || kind == HUB_INIT3) {
		usb_autopm_put_interface_async(hub_interface(hub));
		device_unlock(&hdev->dev);
	}
	hub_ref_put(hub);
}

/* After a SuperSpeed hub's resume: its power and hub references go. */
void hub_post_resume_work(work_item *w)
{
	auto *hub = record_of(record_of(w, delayed_work_item, work), usb_hub, post_resume_work);
	usb_autopm_put_interface_async(hub_interface(hub));
	hub_ref_put(hub);
}

void hub_led_work(work_item *w)
{
	auto *hub = record_of(record_of(w, delayed_work_item, work), usb_hub, led_work);
	usb_device *hdev = hub->hdev;
	if (hdev->state != USB_DEV_STATE_CONFIGURED || (hub->flags & HUB_QUIESCING))
		return;
	/* Per mode, the selector sent (auto 0, amber 1, green 2, off 3) and the next mode. */
	static const u8 selector_of[8] = {0, 0, 2, 3, 1, 3, 2, 1};
	// The blink modes come in pairs that point at each other, so a port changes between colour and
	// off from run to run. Cycle mode falls back to auto, and the code below picks the next port
	// for it.
	static const hub_indicator_mode next_mode[8] = {HUB_LED_AUTO,
							HUB_LED_AUTO,
							HUB_LED_GREEN_BLINK_OFF,
							HUB_LED_GREEN_BLINK,
							HUB_LED_AMBER_BLINK_OFF,
							HUB_LED_AMBER_BLINK,
							HUB_LED_ALT_BLINK_OFF,
							HUB_LED_ALT_BLINK};
	int cursor = -1;
	bool changed = false;
	unsigned n = unsigned(hdev->port_count);
	for (unsigned i = 0; i < n; i++) {
		hub_indicator_mode mode = hub->indicator[i];
		if (mode == HUB_LED_AUTO)
			continue;
		u8 sel = selector_of[mode];
		if (mode == HUB_LED_CYCLE)
			cursor = int(i);
		hub->indicator[i] = next_mode[mode];
		if (sel)
			changed = true;
		(void)hub_set_port_feature(hdev, (sel << 8) | (i + 1), USB_PORT_FEAT_INDICATOR);
	}
	// The cycling light moves on in rounds where no blinking port sent a selector. With 4 ports,
	// cursor 3 gives 4 % 4 = 0 and wraps to port 1; with no port cycling, cursor -1 also gives 0.
	if (!changed && usbcore_blinkenlights && n) {
		cursor = int((unsigned(cursor + 1)) % n);
		hub->indicator[cursor] = HUB_LED_CYCLE;
		(void)hub_set_port_feature(hdev, (2u << 8) | unsigned(cursor + 1),
					   USB_PORT_FEAT_INDICATOR);
		changed = true;
	}
	// The work keeps itself going while something changes; with no lights in use it stops here.
	if (changed)
		(void)queue_delayed_work(system_power_efficient_wq, &hub->led_work, 666);
}

void hub_tt_clear_work(work_item *w)
{
	auto *tt = record_of(w, usb_transaction_translator, clear_work);
	unsigned long flags;
	spin_lock_irqsave(&tt->lock, flags);
	while (!list_empty(&tt->clear_list)) {
		auto *req = list_first_entry(&tt->clear_list, usb_tt_clear_request, link);
		// Taken off the list before the lock is dropped, so the request belongs to this worker
		// while the transfers sleep. The list head is read afresh on the next round, as new
		// requests may have arrived.
		list_del(&req->link);
		spin_unlock_irqrestore(&tt->lock, flags);
		usb_device *hdev = tt->hub;
		u32 pipe = usb_pipe_make(USB_PIPE_CONTROL, unsigned(hdev->number), 0, false);
		int err = 0;
		// Type 0 is a control endpoint, which needs both directions cleared. Flipping bit 15 gives
		// the other one: devinfo 0x0050 sends 0x8050 first and then 0x0050.
		if (((req->devinfo >> 11) & 3) == 0)
			err = usb_control_msg(hdev, pipe, 8, 0x23, req->devinfo ^ 0x8000,
					      u16(req->tt_number), nullptr, 0, 1000);
		if (!err)
			err = usb_control_msg(hdev, pipe, 8, 0x23, req->devinfo,
					      u16(req->tt_number), nullptr, 0, 1000);
		if (err && err != -ENODEV)
			dev_err(&hdev->dev, "clear tt %d (%04x) error %d\n", req->tt_number,
				req->devinfo, err);
		// Called after a failed clear as well, so a driver that holds the endpoint back until the
		// clear is done is not left waiting.
		if (req->hcd->driver->tt_buffer_cleared)
			req->hcd->driver->tt_buffer_cleared(req->hcd, req->ep);
		kfree(req);
		spin_lock_irqsave(&tt->lock, flags);
	}
	spin_unlock_irqrestore(&tt->lock, flags);
}

/* Warns and counts an over-current change of a port. */
void port_over_current(usb_hub *hub, usb_port *port)
{
	port->over_current_count++;
	sysfs_notify(&port->dev.object, nullptr, "over_current_count");
	char path_env[256], count_env[40];
	// If no path can be built the variable is sent empty, and one too long for the buffer is cut;
	// the event goes out either way.
	char *path = kobject_build_path(&port->dev.object, GFP_KERNEL);
	(void)snprintf(path_env, sizeof(path_env), "OVER_CURRENT_PORT=%s", path ? path : "");
	kfree(path);
	(void)snprintf(count_env, sizeof(count_env), "OVER_CURRENT_COUNT=%u",
		       port->over_current_count);
	char *envp[] = {path_env, count_env, nullptr};
	(void)kobject_uevent_env(&hub->intfdev->object, KOBJ_CHANGE, envp);
}

/*
 * A remote wakeup seen on the port (C_SUSPEND): the child is resumed, or a
 * port without one is turned off. Negative when the child did not resume.
 */
int hub_port_wakeup_check(usb_hub *hub, unsigned p, u16 change) NO_THREAD_SAFETY_ANALYSIS
{
	usb_port *port = hub->ports[p - 1];
	if (!(change & USB_PORT_STAT_C_SUSPEND))
		return 0;
	(void)hub_clear_port_feature(hub->hdev, p, USB_PORT_FEAT_C_SUSPEND);
	if (!port->child) {
		hub_port_turn_off(hub, p, true);
		return 0;
	}
	msleep(10);
	mutex_unlock(&port->status_lock);
	int ret = usb_device_remote_wakeup(port->child);
	mutex_lock(&port->status_lock);
	return ret < 0 ? ret : 0;
}

/*
 * Connect-change triage: a child whose descriptor still matches (or a
 * persistent suspended one that resumes) stays; anything else goes through
 * the connection procedure. Status lock held, released around that.
 */
void hub_port_handle_connect(usb_hub *hub, unsigned p, u16 status,
			     u16 change) NO_THREAD_SAFETY_ANALYSIS
{
	usb_device *hdev = hub->hdev;
	usb_port *port = hub->ports[p - 1];
	if ((hub->flags & HUB_HAS_INDICATORS)) {
		hub->indicator[p - 1] = HUB_LED_AUTO;
		(void)hub_set_port_feature(hdev, p, USB_PORT_FEAT_INDICATOR);
	}
	// Stays false in doubt, for example when the descriptor cannot be read, so the port then goes
	// through the connection procedure.
	bool unchanged = false;
	usb_device *child = port->child;
	if ((status & USB_PORT_STAT_CONNECTION) && child &&
	    child->state != USB_DEV_STATE_NOT_ATTACHED) {
		if (status & USB_PORT_STAT_ENABLE) {
			usb_device_desc *desc = usb_read_device_descriptor(child);
			if (!is_error_ptr(desc)) {
				unchanged = !usb_descriptors_changed(child, desc, child->bos);
				kfree(desc);
			}
		} else if (child->state == USB_DEV_STATE_SUSPENDED &&
			   usb_device_flag(child, USB_DEV_PERSIST_ENABLED)) {
			mutex_unlock(&port->status_lock);
			unchanged = usb_device_remote_wakeup(child) == 0;
			mutex_lock(&port->status_lock);
		}
	}
	// Cleared before hub_port_connect runs, so that a change recorded during it brings the port
	// back for another round.
	hub->change_bits &= ~(1u << p);
	if (unchanged)
		return;
	mutex_unlock(&port->status_lock);
	hub_port_connect(hub, p, status, change);
	mutex_lock(&port->status_lock);
}

/* Runs with the port's status lock held, dropping it around the calls that take
 * the child's or the port's locks themselves. */
void hub_port_event(usb_hub *hub, unsigned p) NO_THREAD_SAFETY_ANALYSIS
{
	usb_device *hdev = hub->hdev;
	usb_port *port = hub->ports[p - 1];
	// Gathers the reasons for connection handling: the recorded change bit here, then a connection
	// change, an enable lost under a child, and a failed wakeup.
	bool connect_change = hub->change_bits & (1u << p);
	// Cleared before the status is read: a change the hub reports after the read sets the bit
	// again and is not lost.
	hub->event_bits &= ~(1u << p);
	hub->wakeup_bits &= ~(1u << p);
	u16 status, change;
	if (hub_get_port_status(hub, p, &status, &change) < 0)
		return;
	if (change & USB_PORT_STAT_C_CONNECTION) {
		(void)hub_clear_port_feature(hdev, p, USB_PORT_FEAT_C_CONNECTION);
		connect_change = true;
	}
	if (change & USB_PORT_STAT_C_ENABLE) {
		(void)hub_clear_port_feature(hdev, p, USB_PORT_FEAT_C_ENABLE);
		// The port lost its enable without an unplug, so the child is still there but cannot be
		// reached. Treating this as a connection change sends it through the triage.
		if (!(status & USB_PORT_STAT_ENABLE) && !connect_change && port->child) {
			dev_err(&port->dev, "disabled by hub (EMI?), re-enabling...\n");
			connect_change = true;
		}
	}
	if (change & USB_PORT_STAT_C_OVER_CURRENT) {
		port_over_current(hub, port);
		(void)hub_clear_port_feature(hdev, p, USB_PORT_FEAT_C_OVER_CURRENT);
		msleep(100);
		// Over-current can cost more than one port its power, so after the pause the ports are all
		// set again from power_bits. The second read shows whether the condition is still there.
		hub_power_on_ports(hub, true);
		if (hub_get_port_status(hub, p, &status, &change) >= 0 &&
		    (status & USB_PORT_STAT_OVER_CURRENT))
			dev_err(&port->dev, "over-current condition\n");
	}
	if (change & USB_PORT_STAT_C_RESET)
		(void)hub_clear_port_feature(hdev, p, USB_PORT_FEAT_C_RESET);
	if (change & USB_PORT_STAT_C_LINK_STATE)
		(void)hub_clear_port_feature(hdev, p, USB_PORT_FEAT_C_LINK_STATE);
	if (change & USB_PORT_STAT_C_CONFIG_ERROR) {
		dev_warn(&port->dev, "config error\n");
		(void)hub_clear_port_feature(hdev, p, USB_PORT_FEAT_C_CONFIG_ERROR);
	}
	/* A port powered off by runtime suspend reports nothing worth handling. */
	if (port->dev.power.runtime_status != RPM_ACTIVE ||
	    (port->early_stop && port->ignore_event))
		return;
	if (hub_port_wakeup_check(hub, p, change) < 0)
		connect_change = true;
	if (connect_change)
		hub_port_handle_connect(hub, p, status, change);
}

// A queued run owns a hub reference and a power reference on the interface, both from
// hub_kick_events and both dropped at the end on whichever path is taken. A second power
// reference, taken here to wake the hub, is given back at put without starting a suspend; the
// final put may start one.
void hub_event_work(work_item *w)
{
	usb_hub *hub = record_of(w, usb_hub, events);
	usb_device *hdev = hub->hdev;
	usb_interface *intf = hub_interface(hub);
	device_lock(&hdev->dev);
	// The wait for the device lock may have lasted through a disconnect, after which the ports are
	// freed and must not be touched.
	if (hub->flags & HUB_DISCONNECTED)
		goto out;
	if (hdev->state == USB_DEV_STATE_NOT_ATTACHED) {
		hub->error = -ENODEV;
		hub_silence(hub, HUB_DISCONNECT);
		goto out;
	}
	if (usb_autopm_get_interface(intf))
		goto out;
	if (hub->flags & HUB_QUIESCING)
		goto put;
	// Set after ten failed status transfers in a row. It is cleared just when the reset works, so
	// after a failed one the next run tries again.
	if (hub->error) {
		if (usb_reset_device(hdev))
			goto put;
		hub->error = 0;
		hub->error_count = 0;
	}
	for (unsigned p = 1; p <= unsigned(hdev->port_count); p++) {
		u32 bit = 1u << p;
		// Work for a port comes from three places: the hub's own report, changes recorded by the
		// driver, and wakeups.
		if (!((hub->event_bits | hub->change_bits | hub->wakeup_bits) & bit))
			continue;
		usb_port *port = hub->ports[p - 1];
		// The usage count keeps the port from suspending while it is handled, and power requests
		// already pending are finished before its status lock is taken.
		pm_rt_usage_get(&port->dev);
		pm_runtime_flush_pending(&port->dev);
		mutex_lock(&port->status_lock);
		hub_port_event(hub, p);
		mutex_unlock(&port->status_lock);
		(void)__pm_runtime_idle(&port->dev, PM_RT_TAKE_USAGE);
	}
	// Bit 0 is the hub's own status, handled after the ports.
	if (hub->event_bits & 1) {
		hub->event_bits &= ~1u;
		u16 status, change;
		if (hub_hub_status(hub, &status, &change) < 0) {
			dev_err(hub->intfdev, "get_hub_status failed\n");
		} else {
			if (change & HUB_STAT_LOCAL_POWER) {
				(void)clear_hub_feature(hdev, USB_HUB_FEAT_C_LOCAL_POWER);
				if (status & HUB_STAT_LOCAL_POWER)
					hub->flags |= HUB_LIMITED_POWER;
				else
					hub->flags &= ~HUB_LIMITED_POWER;
			}
			if (change & HUB_STAT_OVER_CURRENT) {
				(void)clear_hub_feature(hdev, USB_HUB_FEAT_C_OVER_CURRENT);
				// Leaves the hub time to recover before the ports are powered again; the status is
				// then read once more, and just a lasting condition is reported.
				msleep(500);
				hub_power_on_ports(hub, true);
				if (hub_hub_status(hub, &status, &change) >= 0 &&
				    (status & HUB_STAT_OVER_CURRENT))
					dev_err(hub->intfdev, "over-current condition\n");
			}
		}
	}
put:
	usb_autopm_put_interface_no_suspend(intf);
out:
	device_unlock(&hdev->dev);
	usb_autopm_put_interface(intf);
	hub_ref_put(hub);
}

// A failure returns with what was allocated still hanging on the hub; usb_hub_probe then calls
// usb_hub_disconnect, which frees it. New steps that can fail must therefore leave the hub in a
// state that function can take apart.
int usb_hub_configure(usb_hub *hub, usb_endpoint_desc *endpoint)
{
	usb_device *hdev = hub->hdev;
	device *hub_dev = hub->intfdev;
	const char *message = "out of memory";
	int ret = -ENOMEM;
	u16 characteristics;
	unsigned full_load = 500, unit_load = 100;
	u16 hubstatus, hubchange;
	unsigned maxp;
	u32 pipe;

	hub->status_buf = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
	// Eight bytes because an extended port status fills that many; hub status and standard port
	// status use the first four.
	hub->status_record = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
	mutex_init_generic(&hub->status_mutex);
	hub->descriptor =
	    static_cast<usb_hub_class_desc *>(kzalloc(sizeof(usb_hub_class_desc), GFP_KERNEL));
	if (!hub->status_buf || !hub->status_record || !hub->descriptor)
		goto fail;
	ret = get_hub_descriptor(hdev, hub->descriptor);
	if (ret < 0) {
		message = "can't read hub descriptor";
		goto fail;
	}
	// The port bits live in 32-bit words whose bit 0 belongs to the hub, which leaves bits 1 to 31
	// for ports.
	if (hub->descriptor->bNbrPorts > 31) {
		message = "hub has too many ports!";
		ret = -ENODEV;
		goto fail;
	}
	if (!hub->descriptor->bNbrPorts) {
		message = "hub doesn't have any ports!";
		ret = -ENODEV;
		goto fail;
	}
	{
		unsigned n = hub->descriptor->bNbrPorts;
		dev_info(hub_dev, "%d port%s detected\n", n, n == 1 ? "" : "s");
		hub->ports = static_cast<usb_port **>(kzalloc(n * sizeof(usb_port *), GFP_KERNEL));
		if (!hub->ports) {
			ret = -ENOMEM;
			goto fail;
		}
	}
	characteristics = le16_to_cpu(hub->descriptor->wHubCharacteristics);
	// Set up even for hubs without a translator; tt.hub stays null for those, and hub_silence
	// flushes the clear work just when it is set.
	spin_lock_init(&hub->tt.lock);
	INIT_LIST_HEAD(&hub->tt.clear_list);
	work_init(&hub->tt.clear_work, hub_tt_clear_work);
	switch (hdev->descriptor.bDeviceProtocol) {
	case 1:
		hub->tt.hub = hdev;
		break;
	case 2:
		// Setting 1 selects one translator per port. If the hub refuses it, tt.multi stays false
		// and usb_hub_request_tt_clear addresses translator 1 for the whole hub.
		ret = usb_set_interface(hdev, 0, 1);
		if (ret == 0)
			hub->tt.multi = true;
		else
			dev_err(hub_dev, "Using single TT (err %d)\n", ret);
		hub->tt.hub = hdev;
		break;
	default:
		break;
	}
	// The think time grows in steps of 666 ns: 0x20 gives 2 * 666 = 1332 and 0x40 gives 1998. Code
	// 0 yields 666 just for a hub whose protocol shows it has a translator.
	switch (characteristics & HUB_CHAR_TTTT) {
	case 0x00:
		if (hdev->descriptor.bDeviceProtocol != 0)
			hub->tt.think_time_ns = 666;
		break;
	case 0x20:
		hub->tt.think_time_ns = 1332;
		break;
	case 0x40:
		hub->tt.think_time_ns = 1998;
		break;
	default:
		hub->tt.think_time_ns = 2664;
		break;
	}
	if (characteristics & HUB_CHAR_PORTIND)
		hub->flags |= HUB_HAS_INDICATORS;
	{
		u16 devstat;
		ret = usb_read_status(hdev, 0, 0, 0, &devstat);
		if (ret) {
			message = "can't get hub status";
			goto fail;
		}
		unsigned n = hub->descriptor->bNbrPorts;
		// A root hub without a budget counts 500 mA per port, so 4 ports make 2000; a budget of
		// 300 gives 300 per port and marks the power as limited. A hub whose status bit 0 is clear
		// lives off the upstream port: 500 mA less 100 for itself leaves 400, enough for 4 ports
		// at 100, while 7 ports bring the warning. A self-powered hub offers 500 per port.
		if (hub_is_root(hub)) {
			usb_hcd *hcd = usb_device_hcd(hdev);
			unsigned bus_current =
			    hcd->power_budget_ma ? hcd->power_budget_ma : full_load * n;
			hdev->bus_current_ma = u16(bus_current);
			if (bus_current < full_load) {
				hub->mA_per_port = bus_current;
				hub->flags |= HUB_LIMITED_POWER;
			} else {
				hub->mA_per_port = full_load;
			}
		} else if (!(devstat & 1)) {
			hub->flags |= HUB_LIMITED_POWER;
			int remaining =
			    int(hdev->bus_current_ma) - hub->descriptor->bHubContrCurrent;
			if (remaining < int(n * unit_load))
				dev_warn(
				    hub_dev,
				    "insufficient power available to use all downstream ports\n");
			hub->mA_per_port = unit_load;
		} else {
			hub->mA_per_port = full_load;
		}
	}
	// Read to see that the hub answers; the values are not used here.
	ret = hub_hub_status(hub, &hubstatus, &hubchange);
	if (ret < 0) {
		message = "can't get hub status";
		goto fail;
	}
	hub->status_urb = usb_alloc_urb(0, GFP_KERNEL);
	if (!hub->status_urb) {
		ret = -ENOMEM;
		goto fail;
	}
	pipe =
	    usb_pipe_make(USB_PIPE_INTERRUPT, unsigned(hdev->number), usb_ep_num(endpoint), true);
	maxp = usb_ep_maxp(endpoint);
	// status_buf holds 8 bytes, so the transfer must not be longer.
	if (maxp > 8)
		maxp = 8;
	{
		int interval = endpoint->bInterval;
		// At these speeds bInterval is an exponent: 12 means 1 << 11 = 2048. Clamping it to 1 to
		// 16 keeps the shift in range for odd descriptors. The result is stored after the fill
		// call and replaces the interval set there.
		if (hdev->speed >= USB_HIGH_SPEED && hdev->speed != USB_WIRELESS_SPEED) {
			interval = interval < 1 ? 1 : interval > 16 ? 16 : interval;
			interval = 1 << (interval - 1);
		}
		usb_fill_interrupt_urb(hub->status_urb, hdev, pipe, hub->status_buf, maxp,
				       hub_status_urb_complete, hub, endpoint->bInterval);
		hub->status_urb->interval = interval;
		hub->status_urb->start_frame = -1;
	}
	if ((hub->flags & HUB_HAS_INDICATORS) && usbcore_blinkenlights)
		hub->indicator[0] = HUB_LED_CYCLE;
	/*
	 * Ports stay active while they must keep power (the default), so the
	 * interface does not count them: it may suspend, and the root hub and
	 * the bus with it, under powered ports. Port power changes take the
	 * interface's reference themselves.
	 */
	pm_runtime_ignore_children(hub->intfdev, true);
	mutex_lock(&usb_port_peer_lock);
	{
		unsigned n = hub->descriptor->bNbrPorts, made = 0;
		ret = 0;
		for (unsigned p = 1; p <= n; p++) {
			ret = usb_port_create(hub, p);
			if (ret) {
				dev_err(hub_dev, "couldn't create port%d device.\n", p);
				break;
			}
			made++;
		}
		// Set after the loop, to the number of ports really made, so that usb_hub_disconnect
		// removes just those. Until then usb_hub_of_device returns null for this hub.
		hdev->port_count = s32(made);
		for (unsigned p = 0; p < made; p++)
			pm_rt_usage_put(&hub->ports[p]->dev);
	}
	mutex_unlock(&usb_port_peer_lock);
	if (ret < 0)
		goto fail;
	{
		usb_hcd *hcd = usb_device_hcd(hdev);
		if (hcd->driver->hub_device_update) {
			ret = hcd->driver->hub_device_update(hcd, hdev, &hub->tt, GFP_KERNEL);
			if (ret < 0) {
				message = "can't update HCD hub info";
				goto fail;
			}
		}
	}
	// Needs the ports in place, as it reads their connect type.
	usb_hub_mark_removable_ports(hdev, reinterpret_cast<u8 *>(hub->descriptor));
	hub_bring_up(hub, HUB_INIT);
	return 0;
fail:
	dev_err(hub_dev, "config failed, %s (err %d)\n", message, ret);
	return ret;
}

void usb_hub_disconnect(usb_interface *intf);

int usb_hub_probe(usb_interface *intf, const usb_id_match_entry *id)
{
	usb_device *hdev = usb_interface_device_of(intf);
	usb_interface_setting *alt = intf->cur_setting;
	if (hdev->descriptor.bNumConfigurations > 1 ||
	    hdev->active_config->desc.bNumInterfaces > 1) {
		dev_err(&intf->dev, "Invalid hub with more than one config or interface\n");
		return -EINVAL;
	}
	if (hdev->parent)
		usb_enable_autosuspend(hdev);
	// Devices below this hub would exceed the depth of tiers USB allows.
	if (hdev->level == 6) {
		dev_err(&intf->dev, "Unsupported bus topology: hub nested too deep\n");
		return -E2BIG;
	}
	if ((alt->desc.bInterfaceSubClass != 0 && alt->desc.bInterfaceSubClass != 1) ||
	    alt->desc.bNumEndpoints != 1 ||
	    usb_ep_type(&alt->endpoints[0].desc) != USB_EP_INTERRUPT ||
	    !usb_ep_is_in(&alt->endpoints[0].desc)) {
		dev_err(&intf->dev, "bad descriptor, ignoring hub\n");
		return -EIO;
	}
	dev_info(&intf->dev, "USB hub found\n");
	auto *hub = static_cast<usb_hub *>(kzalloc(sizeof(usb_hub), GFP_KERNEL));
	if (!hub)
		return -ENOMEM;
	// This reference belongs to the binding and is dropped at the end of usb_hub_disconnect.
	refcount_set(&hub->refs, 1);
	hub->intfdev = &intf->dev;
	hub->hdev = hdev;
	delayed_work_init(&hub->led_work, hub_led_work);
	delayed_work_init(&hub->init_work, hub_init_stage2);
	delayed_work_init(&hub->post_resume_work, hub_post_resume_work);
	work_init(&hub->events, hub_event_work);
	spin_lock_init(&hub->irq_urb_lock);
	timer_setup(&hub->irq_urb_retry, retry_status_urb, 0);
	(void)usb_get_intf(intf);
	(void)usb_get_dev(hdev);
	// Has to be in place before usb_hub_configure: usb_hub_of_device finds the hub through it, and
	// so does usb_hub_disconnect when the configuration fails.
	usb_set_intfdata(intf, hub);
	usb_interface_flag_set(intf, USB_INTF_NEEDS_REMOTE_WAKEUP, true);
	if (hdev->speed == USB_HIGH_SPEED)
		hub_highspeed_count++;
	if (id->driver_info & 1)
		hub->flags |= HUB_QUIRK_CHECK_PORTS;
	// The power reference taken here keeps the hub awake for as long as it is bound;
	// usb_hub_disconnect finds the flag and gives it back.
	if (id->driver_info & 2) {
		hub->flags |= HUB_QUIRK_NO_AUTOSUSPEND;
		usb_autopm_get_interface_no_resume(intf);
	}
	// Selecting the setting again lets the controller pick up the changed interval. At high speed
	// 9 means 1 << 8 = 256 microframes, or 32 ms between polls.
	if ((id->driver_info & 4) && alt->endpoints[0].desc.bInterval > 9) {
		alt->endpoints[0].desc.bInterval = 9;
		(void)usb_set_interface(hdev, 0, 0);
	}
	if (usb_hub_configure(hub, &alt->endpoints[0].desc) >= 0)
		return 0;
	usb_hub_disconnect(intf);
	return -ENODEV;
}

void usb_hub_disconnect(usb_interface *intf)
{
	auto *hub = static_cast<usb_hub *>(usb_get_intfdata(intf));
	usb_device *hdev = usb_interface_device_of(intf);
	// Raised first: hub_kick_events then queues nothing more, and event work or start-up stages
	// still waiting turn back when they see it.
	hub->flags |= HUB_DISCONNECTED;
	hub->error = 0;
	// A configuration that failed early has no ports or no status URB, and so no children or
	// transfers to stop.
	if (hub->ports && hub->status_urb)
		hub_silence(hub, HUB_DISCONNECT);
	mutex_lock(&usb_port_peer_lock);
	unsigned long flags;
	// hub_mark_subtree_notattached walks the ports under this lock. Clearing the count and the
	// pointer under it makes usb_hub_of_device return null before the ports are freed.
	spin_lock_irqsave(&usb_device_state_lock, flags);
	unsigned n = unsigned(hdev->port_count > 0 ? hdev->port_count : 0);
	hdev->port_count = 0;
	usb_set_intfdata(intf, nullptr);
	spin_unlock_irqrestore(&usb_device_state_lock, flags);
	for (unsigned p = n; p > 0; p--)
		usb_port_remove(hub, p);
	mutex_unlock(&usb_port_peer_lock);
	if (hdev->speed == USB_HIGH_SPEED)
		hub_highspeed_count--;
	usb_free_urb(hub->status_urb);
	kfree(hub->ports);
	kfree(hub->descriptor);
	kfree(hub->status_record);
	kfree(hub->status_buf);
	if (hub->flags & HUB_QUIRK_NO_AUTOSUSPEND)
		usb_autopm_put_interface(intf);
	// The hub itself may outlive this call while queued work still holds a reference.
	hub_ref_put(hub);
}

int usb_hub_ioctl(usb_interface *intf, unsigned code, void *buf)
{
	if (code != HUB_IOCTL_PORT_INFO)
		return -ENOSYS;
	usb_device *hdev = usb_interface_device_of(intf);
	auto *info = static_cast<u8 *>(buf);
	// The caller's buffer must have 128 bytes: one for the count and up to 127 for device numbers,
	// which is why n is cut at 127. The return value is the part in use, so 4 ports give 5.
	memset(info, 0, 128);
	unsigned long flags;
	// Keeps usb_hub_disconnect from clearing the port count and freeing the ports in the middle of
	// the loop.
	spin_lock_irqsave(&usb_device_state_lock, flags);
	unsigned n = hdev->number <= 0 ? 0 : unsigned(hdev->port_count);
	if (n > 127)
		n = 127;
	info[0] = u8(n);
	usb_hub *hub = usb_hub_of_device(hdev);
	for (unsigned i = 0; hub && i < n; i++) {
		usb_device *child = hub->ports[i]->child;
		info[1 + i] = child ? u8(child->number) : 0;
	}
	spin_unlock_irqrestore(&usb_device_state_lock, flags);
	return int(n + 1);
}

int usb_hub_suspend(usb_interface *intf, u32 message)
{
	auto *hub = static_cast<usb_hub *>(usb_get_intfdata(intf));
	usb_device *hdev = hub->hdev;
	hub->wakeup_enabled_descendants = 0;
	for (unsigned p = 1; p <= unsigned(hdev->port_count); p++) {
		usb_port *port = hub->ports[p - 1];
		usb_device *child = port->child;
		// An automatic suspend is called off while a child can still take URBs; a system sleep
		// goes on with just the warning.
		if (child && usb_device_flag(child, USB_DEV_CAN_SUBMIT)) {
			dev_warn(&port->dev, "device %s not suspended yet\n",
				 dev_name(&child->dev));
			if (message & USB_PM_EVENT_AUTO)
				return -EBUSY;
		}
	}
	hub_silence(hub, HUB_SUSPEND);
	return 0;
}

int usb_hub_resume(usb_interface *intf)
{
	hub_bring_up(static_cast<usb_hub *>(usb_get_intfdata(intf)), HUB_RESUME);
	return 0;
}

int usb_hub_reset_resume(usb_interface *intf)
{
	hub_bring_up(static_cast<usb_hub *>(usb_get_intfdata(intf)), HUB_RESET_RESUME);
	return 0;
}

int usb_hub_pre_reset(usb_interface *intf)
{
	auto *hub = static_cast<usb_hub *>(usb_get_intfdata(intf));
	hub_silence(hub, HUB_PRE_RESET);
	// Raised before the barrier: port power requests already under way are finished, and later
	// ones find the flag set. usb_hub_post_reset does the reverse before it brings the ports back.
	hub->flags |= HUB_IN_RESET;
	hub_port_pm_barrier(hub);
	return 0;
}

int usb_hub_post_reset(usb_interface *intf)
{
	auto *hub = static_cast<usb_hub *>(usb_get_intfdata(intf));
	hub->flags &= ~HUB_IN_RESET;
	hub_port_pm_barrier(hub);
	hub_bring_up(hub, HUB_POST_RESET);
	return 0;
}

#define HUB_ID(flags, v, p, dc, ic, info)                      \
	{                                                      \
		flags, v, p, 0, 0, dc, 0, 0, ic, 0, 0, 0, info \
	}
// The last value of an entry is driver_info, read bit by bit in usb_hub_probe: 1 sets the
// port-check quirk, 2 prevents autosuspend, 4 shortens the poll interval. The two class entries at
// the end would also match such hubs, but without the flags, so a special entry has to stay ahead
// of them in a search from the top.
const usb_id_match_entry hub_id_table[] = {
    HUB_ID(USB_MATCH_VENDOR | USB_MATCH_PRODUCT | USB_MATCH_INT_CLASS, 0x0424, 0x5534, 0, 9, 2),
    HUB_ID(USB_MATCH_VENDOR | USB_MATCH_PRODUCT, 0x04b4, 0x6570, 0, 0, 2),
    HUB_ID(USB_MATCH_VENDOR | USB_MATCH_INT_CLASS, 0x05e3, 0, 0, 9, 1),
    HUB_ID(USB_MATCH_VENDOR | USB_MATCH_PRODUCT, 0x0451, 0x8142, 0, 0, 2),
    HUB_ID(USB_MATCH_VENDOR | USB_MATCH_PRODUCT, 0x0451, 0x8140, 0, 0, 2),
    HUB_ID(USB_MATCH_VENDOR | USB_MATCH_PRODUCT, 0x0424, 0x4913, 0, 0, 4),
    HUB_ID(USB_MATCH_VENDOR | USB_MATCH_PRODUCT, 0x0424, 0x4914, 0, 0, 4),
    HUB_ID(USB_MATCH_VENDOR | USB_MATCH_PRODUCT, 0x0424, 0x4915, 0, 0, 4),
    HUB_ID(USB_MATCH_DEV_CLASS, 0, 0, 9, 0, 0),
    HUB_ID(USB_MATCH_INT_CLASS, 0, 0, 0, 9, 0),
    {},
};
#undef HUB_ID

constinit usb_driver usb_hub_driver = {
    .name = "hub",
    .probe = usb_hub_probe,
    .disconnect = usb_hub_disconnect,
    .ioctl = usb_hub_ioctl,
    .suspend = usb_hub_suspend,
    .resume = usb_hub_resume,
    .reset_resume = usb_hub_reset_resume,
    .pre_reset = usb_hub_pre_reset,
    .post_reset = usb_hub_post_reset,
    .shutdown = nullptr,
    .id_table = hub_id_table,
    .dev_groups = nullptr,
    .dynids = {},
    .drv = {},
    .no_dynamic_id = 0,
    .supports_autosuspend = 1,
    .disable_hub_initiated_lpm = 0,
    .soft_unbind = 0,
};
} // namespace

extern "C" {

// Null for a plain device, an unconfigured one, and a hub whose ports are not made yet or are
// already being removed. The port count serves as the mark, so it is set late and cleared early.
usb_hub *usb_hub_of_device(usb_device *hdev)
{
	if (!hdev || !hdev->active_config || hdev->port_count <= 0)
		return nullptr;
	usb_interface *intf = hdev->active_config->interfaces[0];
	return intf ? static_cast<usb_hub *>(usb_get_intfdata(intf)) : nullptr;
}

void hub_ref_get(usb_hub *hub)
{
	refcount_inc(&hub->refs);
}

void hub_ref_put(usb_hub *hub)
{
	if (refcount_dec_and_test(&hub->refs))
		hub_release(hub);
}

void hub_kick_events(usb_hub *hub)
{
	// The low bit tells that the work is already queued; that run will pick up the new event bits.
	if ((hub->flags & HUB_DISCONNECTED) || (work_busy(&hub->events) & 1))
		return;
	// The references are taken before queueing, since the work may run and drop them at once. If
	// queue_work finds the item queued after all, they are given back here.
	usb_autopm_get_interface_no_resume(hub_interface(hub));
	hub_ref_get(hub);
	if (queue_work(usb_hub_wq, &hub->events))
		return;
	usb_autopm_put_interface_async(hub_interface(hub));
	hub_ref_put(hub);
}

void usb_hub_kick(usb_device *udev)
{
	usb_hub *hub = usb_hub_of_device(udev);
	if (hub)
		hub_kick_events(hub);
}

int hub_port_read_status(usb_hub *hub, unsigned port, u16 type, u16 *status, u16 *change,
			 u32 *ext_status)
{
	u16 size = type == HUB_PORT_STATUS_EXTENDED ? 8 : 4;
	mutex_lock(&hub->status_mutex);
	int ret = get_status(hub->hdev, 0xa3, type, u16(port), hub->status_record, size);
	if (ret >= 0) {
		const u8 *r = hub->status_record;
		*status = u16(r[0] | r[1] << 8);
		*change = u16(r[2] | r[3] << 8);
		// The top byte is widened to u32 before the shift by 24, which could otherwise run into
		// the sign bit of an int. For a standard read the extended word is 0.
		if (ext_status)
			*ext_status =
			    size == 8 ? u32(r[4] | r[5] << 8 | r[6] << 16 | u32(r[7]) << 24) : 0;
		ret = 0;
	}
	mutex_unlock(&hub->status_mutex);
	return ret;
}

int hub_get_port_status(usb_hub *hub, unsigned port, u16 *status, u16 *change)
{
	return hub_port_read_status(hub, port, HUB_PORT_STATUS_STANDARD, status, change, nullptr);
}

int hub_set_port_feature(usb_device *hdev, unsigned port, u16 feature)
{
	return usb_control_msg(hdev,
			       usb_pipe_make(USB_PIPE_CONTROL, unsigned(hdev->number), 0, false), 3,
			       0x23, feature, u16(port), nullptr, 0, 1000);
}

int hub_clear_port_feature(usb_device *hdev, unsigned port, u16 feature)
{
	return usb_control_msg(hdev,
			       usb_pipe_make(USB_PIPE_CONTROL, unsigned(hdev->number), 0, false), 1,
			       0x23, feature, u16(port), nullptr, 0, 1000);
}

int usb_hub_port_power_switch(usb_device *hdev, usb_hub *hub, unsigned port, bool on)
{
	int ret = on ? hub_set_port_feature(hdev, port, USB_PORT_FEAT_POWER)
		     : hub_clear_port_feature(hdev, port, USB_PORT_FEAT_POWER);
	// The record changes just when the hub took the request, so hub_power_on_ports later restores
	// a state that was really reached.
	if (!ret) {
		if (on)
			hub->power_bits |= 1u << port;
		else
			hub->power_bits &= ~(1u << port);
	}
	return ret;
}

unsigned hub_power_good_delay(const usb_hub *hub)
{
	// The descriptor counts in units of 2 ms. A value of 16 gives 32 ms, raised to 100 for an
	// external hub; a root hub's figure is taken as it stands.
	unsigned delay = hub->descriptor->bPwrOn2PwrGood * 2u;
	if (hub->hdev->parent && delay < 100)
		delay = 100;
	return delay;
}

int hub_port_wait_stable(usb_hub *hub, unsigned port, bool must_be_connected)
{
	unsigned stable = 0, total = 0;
	// Matches neither a set nor a clear connection bit, so the first sample just records the
	// state. Four equal samples 25 ms apart must follow to reach 100.
	u16 connection = 0xffff;
	u16 status, change;
	for (;; total += HUB_DEBOUNCE_STEP) {
		int ret = hub_get_port_status(hub, port, &status, &change);
		if (ret < 0)
			return ret;
		u16 now = status & USB_PORT_STAT_CONNECTION;
		if (!(change & USB_PORT_STAT_C_CONNECTION) && now == connection) {
			// A port that stays empty collects no stable time when a device is required, and the
			// wait ends in -ETIMEDOUT.
			if (!must_be_connected || now == USB_PORT_STAT_CONNECTION) {
				stable += HUB_DEBOUNCE_STEP;
				if (stable >= HUB_DEBOUNCE_STABLE)
					return status;
			}
		} else {
			stable = 0;
			connection = now;
		}
		if (change & USB_PORT_STAT_C_CONNECTION)
			(void)hub_clear_port_feature(hub->hdev, port, USB_PORT_FEAT_C_CONNECTION);
		if (total >= HUB_DEBOUNCE_TIMEOUT)
			break;
		msleep(HUB_DEBOUNCE_STEP);
	}
	return -ETIMEDOUT;
}

void hub_port_turn_off(usb_hub *hub, unsigned port, bool mark)
{
	int ret = 0;
	// A hub marked with an error is not sent the request, but the child is still marked not
	// attached below.
	if (!hub->error)
		ret = hub_clear_port_feature(hub->hdev, port, USB_PORT_FEAT_ENABLE);
	usb_device *child = hub->ports[port - 1]->child;
	if (mark && child)
		usb_device_state_set(child, USB_DEV_STATE_NOT_ATTACHED);
	if (ret && ret != -ENODEV)
		dev_err(&hub->ports[port - 1]->dev, "cannot disable (err = %d)\n", ret);
}

void hub_port_drop_logically(usb_hub *hub, unsigned port)
{
	hub_port_turn_off(hub, port, true);
	// The port may show no change of its own, so the bit is set by hand to make hub_event_work
	// handle it as a connection change.
	hub->change_bits |= 1u << port;
	hub_kick_events(hub);
}

bool hub_port_enum_abandoned(usb_port *port, int attempt)
{
	if (!port->early_stop) {
		port->ignore_event = false;
		return false;
	}
	// With early_stop set, two attempts (0 and 1) are let through, since a first failure can be
	// harmless. From then on ignore_event makes hub_port_event return before its connection
	// handling.
	if (attempt < 2)
		return false;
	port->ignore_event = true;
	return true;
}

void hub_free_device_hc_state(usb_device *udev)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	if (udev->parent && hcd->driver->device_free)
		hcd->driver->device_free(hcd, udev);
}

void hub_release_hc_resources(usb_device *udev)
{
	usb_hub *hub = usb_hub_of_device(udev);
	// Devices further down go first, so a hub's controller state outlasts that of its children.
	for (unsigned p = 0; hub && p < unsigned(udev->port_count); p++)
		if (hub->ports[p]->child)
			hub_release_hc_resources(hub->ports[p]->child);
	usb_hcd *hcd = usb_device_hcd(udev);
	if (hcd->driver->device_reset)
		(void)hcd->driver->device_reset(hcd, udev);
}

void hub_port_pm_barrier(usb_hub *hub)
{
	for (unsigned p = 0; p < unsigned(hub->hdev->port_count); p++)
		pm_runtime_flush_pending(&hub->ports[p]->dev);
}

// Queues the clear for hub_tt_clear_work, because the control transfers sleep and the caller may
// not be able to; hence also GFP_ATOMIC. The URB's device must sit behind a translator, as its tt
// is used without a test.
int usb_hub_request_tt_clear(urb *u)
{
	usb_device *udev = u->dev;
	usb_transaction_translator *tt = udev->tt;
	auto *req =
	    static_cast<usb_tt_clear_request *>(kmalloc(sizeof(usb_tt_clear_request), GFP_ATOMIC));
	if (!req) {
		dev_err(&udev->dev, "can't save CLEAR_TT_BUFFER state\n");
		return -ENOMEM;
	}
	u32 pipe = u->pipe;
	req->tt_number = tt->multi ? udev->tt_port : 1;
	// A bulk IN pipe on endpoint 2 of device 5 gives 0x0002 | 0x0050 | 0x1000 | 0x8000 = 0x9052.
	// Pipes other than control are entered as type 2.
	req->devinfo = u16(usb_pipe_endpoint(pipe) | usb_pipe_devnum(pipe) << 4 |
			   (usb_pipe_type(pipe) == USB_PIPE_CONTROL ? 0 : 2) << 11 |
			   (usb_pipe_is_in(pipe) ? 0x8000 : 0));
	req->hcd = usb_device_hcd(udev);
	req->ep = u->ep;
	unsigned long flags;
	spin_lock_irqsave(&tt->lock, flags);
	list_add_tail(&req->link, &tt->clear_list);
	(void)schedule_work(&tt->clear_work);
	spin_unlock_irqrestore(&tt->lock, flags);
	return 0;
}

usb_device *usb_hub_port_child(usb_device *hdev, unsigned port)
{
	usb_hub *hub = usb_hub_of_device(hdev);
	if (!hub || port < 1 || port > unsigned(hdev->port_count))
		return nullptr;
	return hub->ports[port - 1]->child;
}

/* The port a claim or release names: 0, -ENODEV (hub detached) or -EINVAL. */
static int claim_target(usb_device *hdev, unsigned port, usb_port **out)
{
	if (hdev->state == USB_DEV_STATE_NOT_ATTACHED)
		return -ENODEV;
	usb_hub *hub = usb_hub_of_device(hdev);
	if (!hub)
		return -ENODEV;
	if (port == 0 || port > unsigned(hdev->port_count))
		return -EINVAL;
	*out = hub->ports[port - 1];
	return 0;
}

int usb_hub_claim_port(usb_device *hdev, unsigned port, void *owner)
{
	usb_port *p;
	TRY(claim_target(hdev, port, &p));
	// A second claim fails even for the same owner; usb_hub_release_port has to come first.
	if (p->port_owner)
		return -EBUSY;
	p->port_owner = owner;
	return 0;
}

int usb_hub_release_port(usb_device *hdev, unsigned port, void *owner)
{
	usb_port *p;
	TRY(claim_target(hdev, port, &p));
	if (p->port_owner != owner)
		return -ENOENT;
	p->port_owner = nullptr;
	return 0;
}

void usb_hub_unclaim_owner_ports(usb_device *hdev, void *owner)
{
	usb_hub *hub = usb_hub_of_device(hdev);
	if (!hub)
		return;
	for (unsigned p = 0; p < unsigned(hdev->port_count); p++)
		if (hub->ports[p]->port_owner == owner)
			hub->ports[p]->port_owner = nullptr;
}

bool usb_device_port_owned(const usb_device *udev)
{
	if (udev->state == USB_DEV_STATE_NOT_ATTACHED || !udev->parent)
		return false;
	usb_hub *hub = usb_hub_of_device(udev->parent);
	return hub && hub->ports[udev->port - 1]->port_owner;
}

void usb_hub_mark_removable_ports(usb_device *hdev, u8 *descriptor)
{
	usb_hub *hub = usb_hub_of_device(hdev);
	if (!hub)
		return;
	// Bit 0 of the map is unused, so port p has bit p: port 9 lands in byte 7 + 9 / 8 = 8, bit 1.
	// With at most 31 ports the last byte touched is 10.
	for (unsigned p = 1; p <= unsigned(hdev->port_count); p++)
		if (hub->ports[p - 1]->connect_type == USB_PORT_CONNECT_HARDWIRED)
			descriptor[7 + p / 8] |= u8(1u << (p % 8));
}

int usb_hub_remove_device(usb_device *udev)
{
	if (!udev->parent)
		return -EINVAL;
	usb_hub *hub = usb_hub_of_device(udev->parent);
	if (!hub)
		return -EINVAL;
	// Wakes the hub first, since disabling the port sends it a request.
	int ret = usb_autopm_get_interface(hub_interface(hub));
	if (ret)
		return ret;
	// Set before the port is dropped, so the mark is there when the event work looks at the port.
	// hub_bring_up clears it on finding the port empty or newly connected.
	hub->removed_bits |= 1u << udev->port;
	hub_port_drop_logically(hub, udev->port);
	usb_autopm_put_interface(hub_interface(hub));
	return 0;
}

int usb_hub_driver_start(void)
{
	if (usb_register_driver(&usb_hub_driver, nullptr, "usbcore") < 0) {
		printk("\0013%s: can't register hub driver\n", "usbcore");
		return -1;
	}
	// The queue may be frozen for system sleep, so that port events are not handled in the middle
	// of it. If it cannot be allocated, the driver registration is undone.
	usb_hub_wq = alloc_workqueue_noprof("usb_hub_wq", WQ_FREEZE_ALLOWED | WQ_PERCPU, 0);
	if (!usb_hub_wq) {
		printk("\0013%s: can't allocate workqueue for usb hub\n", "usbcore");
		usb_deregister(&usb_hub_driver);
		return -1;
	}
	return 0;
}

void usb_hub_driver_stop(void)
{
	destroy_workqueue(usb_hub_wq);
	usb_deregister(&usb_hub_driver);
}

} // extern "C"
