/*
 * The full- and low-speed controller's ports as a USB 1.1 root hub: status
 * changes (with the automatic stop of an idle root hub), the hub class
 * requests, port reset pulses, and the suspend, resume and restart of the
 * controller's bus.
 */
#include "ehci_hlwd.h"
#include "ohci.h"
#include "root_hub_requests.h"

#include <asm/ppc_time.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/usb_hub.h>

namespace
{
/* A root-hub register that reads all ones: the controller is gone. */
u32 rh_read(ohci_record *ohci, u8 *reg)
{
	u32 v = ohci_read_reg(ohci, reg);
	// The all-ones value is still returned, so the status scan then finds the connect and change
	// bits set and reports the port as changed.
	if (v == ~0u)
		ohci->rh_state = ohci_rh_state::halted;
	return v;
}

// The wakeup policy of the root hub device. With no root hub the answer is no, and rh_must_poll
// then does not start an automatic stop.
bool root_hub_may_wake(usb_hcd *hcd)
{
	usb_device *rh = hcd->bus.root_hub;
	return rh && device_may_wakeup(&rh->dev);
}

// Unlike root_hub_may_wake, this reads the flag for remote wakeup in the current suspend, not the
// general policy.
bool root_hub_remote_wakeup(usb_hcd *hcd)
{
	usb_device *rh = hcd->bus.root_hub;
	return rh && (rh->pm_flags & USB_DEV_DO_REMOTE_WAKEUP);
}

void put_le32(u8 *buf, u32 v)
{
	buf[0] = u8(v);
	buf[1] = u8(v >> 8);
	buf[2] = u8(v >> 16);
	buf[3] = u8(v >> 24);
}

/* Decides whether the hub driver must go on polling (lock held). */
bool rh_must_poll(ohci_record *ohci, bool changed, bool connected, bool rhsc_status)
{
	// A true result keeps run_poll set. Polling can end once the root hub change interrupt is
	// enabled to take its place, or when a suspended hub has no remote wakeup to report. The
	// automatic stop takes two stages: one call sets OHCI_AUTOSTOPPED and a deadline, and a later
	// one suspends the hub if it is still idle.
	usb_hcd *hcd = ohci_to_hcd(ohci);
	u32 rhsc_enabled = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_INTRENABLE)) & OHCI_INTR_RHSC;
	bool autostopped = ohci->state_bits & OHCI_AUTOSTOPPED;
	switch (ohci->hc_control & OHCI_CTRL_HCFS) {
	case OHCI_USB_OPER:
		// The interrupt is enabled only with no change pending or just found; with the status bit
		// still set it would fire at once.
		if (!rhsc_enabled && !rhsc_status && !changed) {
			rhsc_enabled = OHCI_INTR_RHSC;
			ohci_write_reg(ohci, OHCI_INTR_RHSC, ohci_reg(ohci, OHCI_INTRENABLE));
		}
		if (!autostopped) {
			if (connected || !root_hub_may_wake(hcd))
				return !rhsc_enabled;
			ohci->state_bits |= OHCI_AUTOSTOPPED;
			ohci->next_statechange = jiffies + 1000;
			return true;
		}
		if (changed || connected) {
			ohci->state_bits &= u8(~OHCI_AUTOSTOPPED);
			ohci->next_statechange = jiffies + 300;
			return true;
		}
		// The stop waits until no endpoint is queued for removal and the schedules are off,
		// because a suspended controller runs no frames to finish that work.
		if (time_after_eq(jiffies, ohci->next_statechange) && !ohci->ed_rm_list &&
		    !(ohci->hc_control & OHCI_SCHED_ENABLES)) {
			(void)ohci_root_suspend(ohci, true);
			return !rhsc_enabled;
		}
		return true;
	case OHCI_USB_SUSPEND:
	case OHCI_USB_RESUME:
		if (changed) {
			// An automatic stop is undone right here under the lock, as that path of
			// ohci_root_resume does not sleep. A real suspend is handed to the USB core, which
			// resumes the hub later.
			if (autostopped)
				(void)ohci_root_resume(ohci);
			else
				usb_hcd_resume_root_hub(hcd);
			return true;
		}
		if (!autostopped && !root_hub_remote_wakeup(hcd))
			return false;
		if (!rhsc_enabled && !rhsc_status) {
			ohci_write_reg(ohci, OHCI_INTR_RHSC, ohci_reg(ohci, OHCI_INTRENABLE));
			return false;
		}
		return !rhsc_enabled;
	default:
		return true;
	}
}

// Sends 10 ms reset pulses until 50 frames have passed, at most 6. A missing device or a stuck
// reset bit ends the train with 0, so the caller must read the port status to learn the outcome.
// It sleeps, so no spinlock may be held.
int port_reset(ohci_record *ohci, unsigned index)
{
	u8 *reg = ohci_port_reg(ohci, index);
	// The target wraps with the 16-bit frame number: from 0xffe0, 50 frames on is 0x0012.
	u16 reset_done = u16(ohci_read_reg(ohci, ohci_reg(ohci, OHCI_FMNUMBER)) + 50);
	for (unsigned pulse = 0; pulse < 6; pulse++) {
		u32 temp = 0;
		unsigned polls;
		// Waits up to 20 × 500 µs, or 10 ms, for an earlier pulse to end.
		for (polls = 0; polls < 20; polls++) {
			temp = ohci_read_reg(ohci, reg);
			if (temp == ~0u)
				return -ESHUTDOWN;
			if (!(temp & OHCI_PORT_PRS))
				break;
			udelay(500);
		}
		if (temp & OHCI_PORT_PRS)
			break;
		if (!(temp & OHCI_PORT_CCS))
			break;
		if (temp & OHCI_PORT_PRSC)
			ohci_write_reg(ohci, OHCI_PORT_PRSC, reg);
		ohci_write_reg(ohci, OHCI_PORT_PRS, reg);
		msleep(10);
		u16 now = u16(ohci_read_reg(ohci, ohci_reg(ohci, OHCI_FMNUMBER)));
		// The signed difference survives the wrap. With target 0x0012, frame 0xfff0 gives -34 and
		// another pulse follows, while frame 0x0014 gives 2 and ends the train.
		if (s16(u16(now - reset_done)) >= 0)
			break;
	}
	return 0;
}
} // namespace

extern "C" unsigned ohci_hub_descriptor(ohci_record *ohci, u8 *buf)
{
	u32 a = rh_read(ohci, ohci_reg(ohci, OHCI_RH_DESC_A));
	u32 b = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_RH_DESC_B));
	unsigned ports = ohci->num_ports;
	// Two bitmaps follow the 7 fixed bytes, and bit 0 of each is not a port. So 2 ports give 9
	// bytes, while 8 ports need a second byte in each map and give 11. The caller's buffer must
	// have room for that.
	unsigned len = 7 + 2 * (1 + ports / 8);
	buf[0] = u8(len);
	buf[1] = 0x29;
	buf[2] = u8(ports);
	u16 chars = 0;
	// The "no switching" and "no over-current protection" bits are tested first because they make
	// the matching mode bit meaningless.
	if (a & OHCI_RH_A_NPS)
		chars |= 0x2;
	else if (a & OHCI_RH_A_PSM)
		chars |= 0x1;
	if (a & OHCI_RH_A_NOCP)
		chars |= 0x10;
	else if (a & OHCI_RH_A_OCPM)
		chars |= 0x08;
	buf[3] = u8(chars);
	buf[4] = u8(chars >> 8);
	// Both the register and the descriptor count the power-on delay in units of 2 ms, so no
	// conversion is needed.
	buf[5] = u8(a >> 24);
	buf[6] = 0;
	buf[7] = u8(b);
	if (ports >= 8) {
		buf[8] = u8(b >> 8);
		buf[9] = 0xff;
		buf[10] = 0xff;
	} else {
		buf[8] = 0xff;
	}
	return len;
}

extern "C" int ohci_root_hub_status(usb_hcd *hcd, u8 *buf)
{
	ohci_record *ohci = hcd_to_ohci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&ohci->lock, flags);
	if (!hcd_run_flag(hcd, run_accessible)) {
		spin_unlock_irqrestore(&ohci->lock, flags);
		return 0;
	}
	unsigned ports = ohci->num_ports;
	// One bit for the hub and one for each port: 7 ports still fit in a byte.
	int length = ports > 7 ? 2 : 1;
	buf[0] =
	    (ohci_read_reg(ohci, ohci_reg(ohci, OHCI_RH_STATUS)) & (OHCI_RH_LPSC | OHCI_RH_OCIC))
		? 1
		: 0;
	if (length == 2)
		buf[1] = 0;
	bool changed = buf[0];
	// Acknowledged before the ports are read, so that a change arriving during the scan sets the
	// bit again and is not lost.
	ohci_write_reg(ohci, OHCI_INTR_RHSC, ohci_reg(ohci, OHCI_INTRSTATUS));
	bool rhsc_status = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_INTRSTATUS)) & OHCI_INTR_RHSC;
	bool connected = false;
	for (unsigned i = 0; i < ports && i < 15; i++) {
		u32 status = rh_read(ohci, ohci_port_reg(ohci, i));
		if (status & OHCI_PORT_CHANGES) {
			changed = true;
			// Bit 0 of the map belongs to the hub, so port index 0 sets bit 1 and index 7 sets bit
			// 0 of the second byte.
			buf[(i + 1) / 8] |= u8(1u << ((i + 1) % 8));
		}
		if (status & OHCI_PORT_CCS)
			connected = true;
	}
	if (rh_must_poll(ohci, changed, connected, rhsc_status))
		hcd_run_flag_set(hcd, run_poll);
	else
		hcd_run_flag_clear(hcd, run_poll);
	spin_unlock_irqrestore(&ohci->lock, flags);
	return changed ? length : 0;
}

extern "C" int ohci_root_hub_control(usb_hcd *hcd, u16 type_req, u16 value, u16 index, u8 *buf,
				     u16 length)
{
	(void)length;
	ohci_record *ohci = hcd_to_ohci(hcd);
	if (!hcd_run_flag(hcd, run_accessible))
		return -ESHUTDOWN;
	// Ports count from 1 in requests and from 0 in registers. A bad index falls back to the first
	// port's address, which the port requests refuse to use.
	bool port_ok = index >= 1 && index <= ohci->num_ports;
	u8 *reg = ohci_port_reg(ohci, port_ok ? index - 1u : 0);
	switch (type_req) {
	case CLEAR_HUB_FEATURE:
		if (value == 1)
			ohci_write_reg(ohci, OHCI_RH_OCIC, ohci_reg(ohci, OHCI_RH_STATUS));
		else if (value != 0)
			return -EPIPE;
		return 0;
	case SET_HUB_FEATURE:
		return value <= 1 ? 0 : -EPIPE;
	case CLEAR_PORT_FEATURE: {
		if (!port_ok)
			return -EPIPE;
		// Port register bits mean one thing when read and another when written: writing the
		// connect bit disables the port, and writing the low-speed bit cuts its power. Zeros have
		// no effect, so a single bit is written and the old value must not be merged in.
		u32 bit;
		switch (value) {
		case F_ENABLE:
			bit = OHCI_PORT_CCS;
			break;
		case F_SUSPEND:
			bit = OHCI_PORT_POCI;
			break;
		case F_POWER:
			bit = OHCI_PORT_LSDA;
			break;
		case F_C_CONNECTION:
			bit = OHCI_PORT_CSC;
			break;
		case F_C_ENABLE:
			bit = OHCI_PORT_PESC;
			break;
		case F_C_SUSPEND:
			bit = OHCI_PORT_PSSC;
			break;
		case F_C_OVER_CURRENT:
			bit = OHCI_PORT_OCIC;
			break;
		case F_C_RESET:
			bit = OHCI_PORT_PRSC;
			break;
		default:
			return -EPIPE;
		}
		ohci_write_reg(ohci, bit, reg);
		return 0;
	}
	case SET_PORT_FEATURE:
		if (!port_ok)
			return -EPIPE;
		switch (value) {
		case F_SUSPEND:
			ohci_write_reg(ohci, OHCI_PORT_PSS, reg);
			return 0;
		case F_POWER:
			ohci_write_reg(ohci, OHCI_PORT_PPS, reg);
			return 0;
		case F_RESET:
			return port_reset(ohci, index - 1u);
		default:
			return -EPIPE;
		}
	case GET_HUB_STATUS:
		// Masks bits 15 and 31, the remote-wakeup controls, which are not hub status: 0x80028001
		// is reported as 0x00020001.
		put_le32(buf, ohci_read_reg(ohci, ohci_reg(ohci, OHCI_RH_STATUS)) & 0x7fff7fff);
		return 0;
	case GET_PORT_STATUS:
		if (!port_ok)
			return -EPIPE;
		put_le32(buf, rh_read(ohci, reg));
		return 0;
	case GET_HUB_DESCRIPTOR:
		return int(ohci_hub_descriptor(ohci, buf));
	default:
		return -EPIPE;
	}
}

// Called and left with the lock held. With autostop false it may drop the lock and sleep, so only
// the autostop form fits the status path, which holds the lock with saved interrupt flags.
extern "C" int ohci_root_suspend(ohci_record *ohci, bool autostop) NO_THREAD_SAFETY_ANALYSIS
{
	usb_hcd *hcd = ohci_to_hcd(ohci);
	ohci->hc_control = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
	switch (ohci->hc_control & OHCI_CTRL_HCFS) {
	case OHCI_USB_RESUME:
		ohci->hc_control &= ~OHCI_CTRL_HCFS;
		ohci_write_reg(ohci, ohci->hc_control | OHCI_USB_RESET,
			       ohci_reg(ohci, OHCI_CONTROL));
		ohci->hc_control |= OHCI_USB_RESET;
		(void)ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
		return -EBUSY;
	case OHCI_USB_RESET:
		return -EBUSY;
	case OHCI_USB_SUSPEND:
		if (ohci->state_bits & OHCI_AUTOSTOPPED)
			return 0;
		break;
	default:
		break;
	}
	// Switching the lists off takes effect at a frame boundary, so the code waits 8 ms before it
	// collects finished transfers. Pending requests may change while the lock is dropped.
	if (!autostop && (ohci->hc_control & OHCI_SCHED_ENABLES)) {
		ohci->hc_control &= ~OHCI_SCHED_ENABLES;
		ohci_write_reg(ohci, ohci->hc_control, ohci_reg(ohci, OHCI_CONTROL));
		ohci->hc_control = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
		ohci_write_reg(ohci, OHCI_INTR_SF, ohci_reg(ohci, OHCI_INTRSTATUS));
		ohci->state_bits &= u8(~OHCI_AUTOSTOPPED);
		spin_unlock_irq(&ohci->lock);
		msleep(8);
		spin_lock_irq(&ohci->lock);
	}
	ohci_take_done_queue(ohci);
	ohci_process(ohci);
	ohci_write_reg(ohci, OHCI_INTR_SF, ohci_reg(ohci, OHCI_INTRDISABLE));
	// An automatic stop keeps wakeup and the change interrupt on, since a new connection must be
	// able to end it.
	if (root_hub_remote_wakeup(hcd) || autostop) {
		ohci->hc_control |= OHCI_CTRL_RWE;
	} else {
		ohci_write_reg(ohci, OHCI_INTR_RHSC | OHCI_INTR_RD,
			       ohci_reg(ohci, OHCI_INTRDISABLE));
		ohci->hc_control &= ~OHCI_CTRL_RWE;
	}
	ohci->hc_control = (ohci->hc_control & ~OHCI_CTRL_HCFS) | OHCI_USB_SUSPEND;
	ohci_write_reg(ohci, ohci->hc_control, ohci_reg(ohci, OHCI_CONTROL));
	(void)ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
	if (!autostop) {
		ohci->next_statechange = jiffies + 5;
		ohci->state_bits &= u8(~OHCI_AUTOSTOPPED);
		ohci->rh_state = ohci_rh_state::suspended;
	}
	return 0;
}

extern "C" int ohci_bus_suspend(usb_hcd *hcd)
{
	ohci_record *ohci = hcd_to_ohci(hcd);
	spin_lock_irq(&ohci->lock);
	int err = hcd_run_flag(hcd, run_accessible) ? ohci_root_suspend(ohci, false) : -ESHUTDOWN;
	spin_unlock_irq(&ohci->lock);
	// timer_delete_sync waits for a running handler, so it comes after the unlock. The marker is
	// set last, when no handler can overwrite it.
	if (!err) {
		(void)timer_delete_sync(&ohci->io_watchdog);
		ohci->prev_frame_no = OHCI_WATCHDOG_OFF;
	}
	return err;
}

// Entered and left with the lock held, on errors too. After an automatic stop it runs through
// without sleeping; after a real suspend it drops the lock for the delays and reloads the list
// registers. A controller that lost its state is restarted through ohci_rerun, but not from the
// automatic stop, where -EBUSY goes back to the caller.
extern "C" int ohci_root_resume(ohci_record *ohci) NO_THREAD_SAFETY_ANALYSIS
{
	usb_hcd *hcd = ohci_to_hcd(ohci);
	bool autostopped = ohci->state_bits & OHCI_AUTOSTOPPED;
	ohci->state_bits &= u8(~OHCI_AUTOSTOPPED);
	u32 temp = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
	ohci->hc_control = temp;
	int status = 0;
	if (temp & (OHCI_CTRL_IR | OHCI_SCHED_ENABLES)) {
		if (ohci->rh_state != ohci_rh_state::running)
			status = -EBUSY;
		else
			return 0;
	} else {
		switch (temp & OHCI_CTRL_HCFS) {
		case OHCI_USB_SUSPEND:
			ohci->hc_control &= ~(OHCI_CTRL_HCFS | OHCI_SCHED_ENABLES);
			ohci->hc_control |= OHCI_USB_RESUME;
			ohci_write_reg(ohci, ohci->hc_control, ohci_reg(ohci, OHCI_CONTROL));
			(void)ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
			break;
		case OHCI_USB_RESUME:
			break;
		default:
			status = -EBUSY;
			break;
		}
	}
	if (status == -EBUSY) {
		if (!autostopped) {
			// ohci_rerun takes the lock itself and may sleep.
			spin_unlock_irq(&ohci->lock);
			status = ohci_rerun(ohci);
			usb_root_hub_power_lost(hcd->bus.root_hub);
			spin_lock_irq(&ohci->lock);
		}
		return status;
	}
	if (!autostopped) {
		spin_unlock_irq(&ohci->lock);
		// USB asks for at least 20 ms of resume signalling.
		msleep(33);
		temp = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
		if ((temp & OHCI_CTRL_HCFS) != OHCI_USB_RESUME) {
			dev_err(hcd->bus.controller, "controller won't resume\n");
			spin_lock_irq(&ohci->lock);
			return -EBUSY;
		}
		ohci_write_reg(ohci, 0, ohci_reg(ohci, OHCI_CONTROL_HEAD));
		ohci_write_reg(ohci, 0, ohci_reg(ohci, OHCI_CONTROL_CURRENT));
		ohci_write_reg(ohci, 0, ohci_reg(ohci, OHCI_BULK_HEAD));
		ohci_write_reg(ohci, 0, ohci_reg(ohci, OHCI_BULK_CURRENT));
		ohci_write_reg(ohci, 0, ohci_reg(ohci, OHCI_PERIOD_CURRENT));
		ohci_write_reg(ohci, ohci->hcca_dma, ohci_reg(ohci, OHCI_HCCA));
		ohci_periodic_reinit(ohci);
	}
	ohci_write_reg(ohci, OHCI_INTR_INIT | (ohci->ed_rm_list ? OHCI_INTR_SF : 0),
		       ohci_reg(ohci, OHCI_INTRENABLE));
	ohci_write_reg(ohci, OHCI_USB_OPER, ohci_reg(ohci, OHCI_CONTROL));
	(void)ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
	if (!autostopped)
		msleep(3);
	ohci->hc_control = (ohci->hc_control & OHCI_CTRL_RWC) | OHCI_USB_OPER | OHCI_CTRL_CBSR;
	ohci_write_reg(ohci, ohci->hc_control, ohci_reg(ohci, OHCI_CONTROL));
	(void)ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
	if (!autostopped) {
		// Devices get 10 ms to recover from resume before the schedules start.
		msleep(10);
		spin_lock_irq(&ohci->lock);
	}
	ohci->next_statechange = jiffies + 300;

	// Only the list tails are kept, so each head is found by walking back. The lists stay off
	// while endpoints await removal. The "filled" bits tell the controller that the control and
	// bulk lists hold work; the periodic list has no such bit.
	if (!ohci->ed_rm_list) {
		u32 enable = 0, filled = 0;
		if (ohci_ed *ed = ohci->ed_controltail) {
			while (ed->ed_prev)
				ed = ed->ed_prev;
			ohci_write_reg(ohci, ed->dma, ohci_reg(ohci, OHCI_CONTROL_HEAD));
			enable |= OHCI_CTRL_CLE;
			filled |= OHCI_CLF;
		}
		if (ohci_ed *ed = ohci->ed_bulktail) {
			while (ed->ed_prev)
				ed = ed->ed_prev;
			ohci_write_reg(ohci, ed->dma, ohci_reg(ohci, OHCI_BULK_HEAD));
			enable |= OHCI_CTRL_BLE;
			filled |= OHCI_BLF;
		}
		if (hcd->bus.bandwidth_isoc_reqs || hcd->bus.bandwidth_int_reqs)
			enable |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
		if (enable) {
			ohci->hc_control |= enable;
			ohci_write_reg(ohci, ohci->hc_control, ohci_reg(ohci, OHCI_CONTROL));
			if (filled)
				ohci_write_reg(ohci, filled, ohci_reg(ohci, OHCI_CMDSTATUS));
			(void)ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
		}
	}
	ohci->rh_state = ohci_rh_state::running;
	return 0;
}

extern "C" int ohci_bus_resume(usb_hcd *hcd)
{
	ohci_record *ohci = hcd_to_ohci(hcd);
	if (time_before(jiffies, ohci->next_statechange))
		msleep(5);
	spin_lock_irq(&ohci->lock);
	int err = hcd_run_flag(hcd, run_accessible) ? ohci_root_resume(ohci) : -ESHUTDOWN;
	spin_unlock_irq(&ohci->lock);
	if (!err)
		usb_hcd_poll_rh_status(hcd);
	return err;
}

// Restarts a controller whose state is lost: pending requests are failed, the schedule is emptied
// and the hardware is brought up again. Call it without the lock.
extern "C" int ohci_rerun(ohci_record *ohci)
{
	usb_hcd *hcd = ohci_to_hcd(ohci);
	TRY(ohci_prepare(ohci));
	spin_lock_irq(&ohci->lock);
	ohci->rh_state = ohci_rh_state::halted;
	ohci_urb_private *priv;
	list_for_each_entry(priv, &ohci->pending, pending)
	{
		ohci_ed *ed = priv->ed;
		// Several requests can share an endpoint. The state change lets only the first one queue
		// it, which keeps the removal list free of loops.
		if (ed->state == ED_OPER) {
			ed->state = ED_UNLINK;
			ed->hw->info = cpu_to_le32(le32_to_cpu(ed->hw->info) | ED_DEQUEUE);
			ed->ed_next = ohci->ed_rm_list;
			ed->ed_prev = nullptr;
			ohci->ed_rm_list = ed;
		}
		ohci_td *first = priv->td[0];
		urb *u = first ? first->owner : nullptr;
		// A request already being unlinked keeps its own status.
		if (u && !u->unlink_status)
			u->unlink_status = -ESHUTDOWN;
	}
	ohci_process(ohci);
	spin_unlock_irq(&ohci->lock);
	memset(ohci->load, 0, sizeof(ohci->load));
	hlwd_clear_words(ohci->hcca->int_table, sizeof(ohci->hcca->int_table));
	memset(ohci->periodic, 0, sizeof(ohci->periodic));
	ohci->ed_rm_list = nullptr;
	ohci->ed_controltail = ohci->ed_bulktail = nullptr;
	int err = ohci_bring_up(ohci);
	if (err)
		dev_err(hcd->bus.controller, "can't restart, %d\n", err);
	return err;
}
