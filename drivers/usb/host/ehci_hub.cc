/*
 * The high-speed controller's root ports seen as a USB 2.0 hub: its hub
 * descriptor and the status bitmap the core polls.
 */
#include "ehci.h"
#include "root_hub_requests.h"

#include <norva/bug.h>
#include <norva/errno.h>
#include <asm/ppc_time.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/timer.h>

/* Over-current changes are not reported when set. */
bool ehci_ignore_oc;

// The length grows with the port count, because two bitmaps of one bit per port, plus the hub's
// own bit 0, end the descriptor. Two ports give mask_bytes 1 and a length of 9; eight ports give 2
// and 11. Too little room returns 0 with nothing written, which the control request turns into a
// stall.
extern "C" unsigned ehci_hub_descriptor(ehci_record *ehci, u8 *buf, unsigned room)
{
	unsigned ports = ehci_port_count(ehci);
	unsigned mask_bytes = 1 + ports / 8;
	unsigned len = 7 + 2 * mask_bytes;
	if (room < len)
		return 0;
	u16 characteristics = 0x0008; /* per-port over-current reporting */
	// Bit 4 of the structural parameters says whether port power can be switched: 1 announces
	// switching per port, 2 announces none.
	characteristics |= (ehci->hcs_params & 0x10) ? 0x0001 : 0x0002;
	buf[0] = u8(len);
	buf[1] = 0x29;
	buf[2] = u8(ports);
	buf[3] = u8(characteristics);
	buf[4] = u8(characteristics >> 8);
	buf[5] = 10; /* 20 ms from power on to power good */
	buf[6] = 0;
	memset(buf + 7, 0, mask_bytes);                 /* every device removable */
	memset(buf + 7 + mask_bytes, 0xff, mask_bytes); /* the legacy power mask */
	return len;
}

// Bit 0 of the bitmap stands for the hub itself and stays clear, so port index i reports in bit i
// + 1. Seven ports still fit one byte; with eight, index 7 lands in bit 0 of buf[1].
extern "C" int ehci_root_hub_status(usb_hcd *hcd, u8 *buf)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	unsigned ports = ehci_port_count(ehci);
	unsigned len = ports > 7 ? 2 : 1;
	buf[0] = 0;
	if (len > 1)
		buf[1] = 0;
	// Starting from the resuming ports makes the call return a length while a resume is running,
	// even if no bit gets set in the bitmap.
	u32 status = ehci->resuming_ports;
	u32 mask = PORT_CSC | PORT_PEC | (ehci_ignore_oc ? 0 : PORT_OCC);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	// All ones means each port's register is read. With the per-port change feature, the upper
	// half of USBSTS names the changed ports, and the others are taken as zero without a register
	// read.
	u32 ppcd = ~0u;
	if (ehci->features & EHCI_FEATURE_PER_PORT_CHANGE)
		ppcd = ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBSTS)) >> 16;
	for (unsigned i = 0; i < ports; i++) {
		u32 sc = (ppcd & (1u << i)) ? ehci_read_reg(ehci, ehci_portsc(ehci, i)) : 0;
		// A port whose reset or resume time is up is reported as changed, so that the core asks
		// for its status; port_status is what ends the signalling.
		bool due = ehci->port_deadline[i] && time_after_eq(jiffies, ehci->port_deadline[i]);
		if ((sc & mask) || (ehci->suspend_change_ports & (1u << i)) || due) {
			unsigned bit = i + 1;
			buf[bit / 8] |= u8(1u << (bit % 8));
			status = 1;
		}
	}
	/* A resume in progress is finished by a later look at its port. */
	if (ehci->resuming_ports)
		mod_timer(&hcd->root_hub_timer, jiffies + 25 * HZ / 1000);
	spin_unlock_irqrestore(&ehci->lock, flags);
	return status ? int(len) : 0;
}

/*
 * Hub requests over the PORTSC registers.
 */
namespace
{
/* The port status word. */
constexpr u32 ST_CONNECTION = 0x0001, ST_ENABLE = 0x0002, ST_SUSPEND = 0x0004,
	      ST_OVER_CURRENT = 0x0008, ST_RESET = 0x0010, ST_POWER = 0x0100,
	      ST_HIGH_SPEED = 0x0400, CH_CONNECTION = 0x10000, CH_ENABLE = 0x20000,
	      CH_SUSPEND = 0x40000, CH_OVER_CURRENT = 0x80000, CH_RESET = 0x100000;
constexpr u32 PORT_TEST_SHIFT = 16;
constexpr u32 PORT_WKCONN = 0x100000, PORT_WKDISC = 0x200000, PORT_WKOC = 0x400000;

// Rounds up, so a wait is not cut short by the conversion: with HZ at 250, 5 ms gives (1250 + 999)
// / 1000 = 2 jiffies, where plain division would give 1.
unsigned long ms_to_jiffies(unsigned ms)
{
	return (ms * HZ + 999) / 1000;
}

bool has_port_power(const ehci_record *ehci)
{
	return ehci->hcs_params & 0x10;
}

/* GetPortStatus (lock held; dropped around port power): the status word, or -EPIPE. */
int port_status(ehci_record *ehci, unsigned index, unsigned long *flags) NO_THREAD_SAFETY_ANALYSIS
{
	usb_hcd *hcd = ehci_to_hcd(ehci);
	u8 *reg = ehci_portsc(ehci, index);
	u32 temp = ehci_read_reg(ehci, reg);
	u32 status = 0;
	u32 bit = 1u << index;
	if (temp & PORT_CSC)
		status |= CH_CONNECTION;
	if (temp & PORT_PEC)
		status |= CH_ENABLE;
	if ((temp & PORT_OCC) && !ehci_ignore_oc) {
		status |= CH_OVER_CURRENT;
		// Over-current that is still active switches the port off. The register is read again
		// afterwards, since the lock was released and the power bit has changed. The caller's
		// flags are passed by pointer because the lock is retaken here.
		if ((temp & PORT_OC) && has_port_power(ehci)) {
			spin_unlock_irqrestore(&ehci->lock, *flags);
			ehci_set_port_power(ehci, index, false);
			spin_lock_irqsave(&ehci->lock, *flags);
			temp = ehci_read_reg(ehci, reg);
		}
	}
	// The deadline and the resuming bit together form the port's state: zero means nothing is
	// being timed, nonzero with the bit set means a resume, and nonzero without it means a reset.
	unsigned long deadline = ehci->port_deadline[index];
	if (!deadline) {
		// Resume signalling with no deadline was not started by a clear-suspend request, which
		// sets its own, so the timing starts here. The root hub timer is set to look again when
		// the 20 ms are over.
		if (temp & PORT_RESUME) {
			ehci->port_deadline[index] = jiffies + ms_to_jiffies(20);
			hcd_port_resume_begin(&hcd->bus, index);
			ehci->resuming_ports |= bit;
			mod_timer(&hcd->root_hub_timer, ehci->port_deadline[index]);
		}
	} else if (!time_after_eq(jiffies, deadline)) {
		/* still timing */
	} else if (ehci->resuming_ports & bit) {
		ehci->suspended_ports &= ~bit;
		ehci->suspend_change_ports |= bit;
		ehci->port_deadline[index] = 0;
		hcd_port_resume_end(&hcd->bus, index);
		// Clearing the resume bit ends the signalling. The change bits are written as zero because
		// writing one would acknowledge them. The bookkeeping is already reset before the poll, so
		// a timeout stalls this request without leaving the port marked as resuming.
		ehci_write_reg(ehci, temp & ~(PORT_CHANGES | PORT_SUSPEND | PORT_RESUME), reg);
		ehci->resuming_ports &= ~bit;
		int err = ehci_poll_register(ehci, reg, PORT_RESUME, 0, 2000);
		if (err) {
			dev_err(hcd->bus.controller, "port %d resume error %d\n", index + 1, err);
			return -EPIPE;
		}
		temp = ehci_read_reg(ehci, reg);
	} else {
		// The reset change exists just in this one reply: with the deadline cleared, the next
		// status request no longer reports it.
		status |= CH_RESET;
		ehci->port_deadline[index] = 0;
		ehci_write_reg(ehci, temp & ~(PORT_CHANGES | PORT_RESET), reg);
		int err = ehci_poll_register(ehci, reg, PORT_RESET, 0, 1000);
		if (err) {
			dev_err(hcd->bus.controller, "port %d reset error %d\n", index + 1, err);
			return -EPIPE;
		}
		temp = ehci_read_reg(ehci, reg);
		// Reset enables a port only for a high-speed device, so one that is connected but not
		// enabled has to be handed over.
		if ((temp & PORT_CONNECT) && !(temp & PORT_PE)) {
			/* A full-speed device: the companion takes it. */
			temp = (temp & ~PORT_CHANGES) | PORT_OWNER;
			ehci_write_reg(ehci, temp, reg);
		}
	}
	// Ports marked for the companion are given away as soon as something is connected. The second
	// read lets the bits below describe the port after the hand-over.
	if ((temp & PORT_CONNECT) && (ehci->companion_ports & bit)) {
		ehci_write_reg(ehci, (temp & ~PORT_CHANGES) | PORT_OWNER, reg);
		temp = ehci_read_reg(ehci, reg);
	}
	// The speed is not read from the port: a connection is reported as high speed, as slower
	// devices are passed to the companion around reset.
	if (temp & PORT_CONNECT)
		status |= ST_CONNECTION | ST_HIGH_SPEED;
	if (temp & PORT_PE)
		status |= ST_ENABLE;
	if (temp & (PORT_SUSPEND | PORT_RESUME)) {
		status |= ST_SUSPEND;
	} else if (ehci->suspended_ports & bit) {
		// The port was suspended by request but now shows neither suspend nor resume, so it left
		// that state by another way. Its timing is dropped, and a suspend change is recorded only
		// if the port is still enabled.
		ehci->suspended_ports &= ~bit;
		ehci->resuming_ports &= ~bit;
		ehci->port_deadline[index] = 0;
		if (temp & PORT_PE)
			ehci->suspend_change_ports |= bit;
		hcd_port_resume_end(&hcd->bus, index);
	}
	if (temp & PORT_OC)
		status |= ST_OVER_CURRENT;
	if (temp & PORT_RESET)
		status |= ST_RESET;
	if (temp & PORT_POWER)
		status |= ST_POWER;
	if (ehci->suspend_change_ports & bit)
		status |= CH_SUSPEND;
	// The highest bit used is 0x100000, so a valid status is never negative and cannot be mistaken
	// for an error.
	return int(status);
}
} // namespace

// Takes no lock itself; the callers here release theirs around it. Pending change bits are masked
// out so that the write does not acknowledge them.
extern "C" void ehci_set_port_power(ehci_record *ehci, unsigned index, bool on)
{
	u8 *reg = ehci_portsc(ehci, index);
	u32 temp = ehci_read_reg(ehci, reg) & ~PORT_CHANGES;
	ehci_write_reg(ehci, on ? temp | PORT_POWER : temp & ~PORT_POWER, reg);
}

extern "C" void ehci_set_port_owner(ehci_record *ehci, unsigned index, bool owner)
{
	u8 *reg = ehci_portsc(ehci, index);
	// At most four looks with 5 ms between them, so the caller must be able to sleep. The work is
	// done when the owner is as wanted, or when the port is neither owned by the companion nor
	// connected. The last try may write without checking the outcome.
	for (unsigned tries = 4; tries > 0; tries--) {
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		u32 temp = ehci_read_reg(ehci, reg);
		bool done =
		    bool(temp & PORT_OWNER) == owner || !(temp & (PORT_OWNER | PORT_CONNECT));
		// Not being done implies that the owner bit is the opposite of the wanted one, so flipping
		// it is enough.
		if (!done)
			ehci_write_reg(ehci, (temp ^ PORT_OWNER) & ~(PORT_PE | PORT_CHANGES), reg);
		spin_unlock_irqrestore(&ehci->lock, flags);
		if (done || tries == 1)
			break;
		msleep(5);
	}
}

extern "C" void ehci_relinquish_port(usb_hcd *hcd, unsigned port)
{
	ehci_set_port_owner(hcd_to_ehci(hcd), port - 1, true);
}

extern "C" int ehci_port_handed_over(usb_hcd *hcd, unsigned port)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	unsigned index = port - 1;
	// Port 0 wraps to a huge unsigned index and is turned away by this same comparison.
	if (index >= ehci_port_count(ehci))
		return 0;
	return (ehci_read_reg(ehci, ehci_portsc(ehci, index)) & PORT_OWNER) ? 1 : 0;
}

extern "C" int ehci_root_hub_control(usb_hcd *hcd, u16 type_req, u16 value, u16 index, u8 *buf,
				     u16 length)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	unsigned ports = ehci_port_count(ehci);
	// The low byte of index is the port number from 1, and the high byte carries the test
	// selector: 0x0402 gives pi 1 and selector 4. Index 0 gives pi 0xff, for which the next line
	// falls back to the first port's register instead of forming an address far outside.
	unsigned pi = (index - 1u) & 0xff;
	u8 *reg = ehci_portsc(ehci, pi < 15 ? pi : 0);
	bool port_ok = index >= 1 && (index & 0xff) <= ports;
	int ret = 0;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	switch (type_req) {
	case CLEAR_HUB_FEATURE:
	case SET_HUB_FEATURE:
		if (value > 1)
			ret = -EPIPE;
		break;
	case GET_HUB_DESCRIPTOR: {
		// The room passed is at least 15, so a request for just the first few bytes still gets a
		// complete descriptor, and buf must be able to hold it whatever length says.
		unsigned len = ehci_hub_descriptor(ehci, buf, length < 15 ? 15 : length);
		ret = len ? int(len) : -EPIPE;
		break;
	}
	case GET_HUB_STATUS:
		memset(buf, 0, 4);
		break;
	case CLEAR_PORT_FEATURE: {
		if (!index || index > ports) {
			ret = -EPIPE;
			break;
		}
		// With the change bits masked out, each case below can add back exactly the one it wants
		// to acknowledge.
		u32 temp = ehci_read_reg(ehci, reg) & ~PORT_CHANGES;
		switch (value) {
		case F_ENABLE:
			ehci_write_reg(ehci, temp & ~PORT_PE, reg);
			break;
		case F_SUSPEND:
			if (temp & PORT_RESET) {
				ret = -EPIPE;
				break;
			}
			// A port that is not suspended needs no resume, and the request succeeds without a
			// write.
			if (!(temp & PORT_SUSPEND))
				break;
			if (!(temp & PORT_PE)) {
				ret = -EPIPE;
				break;
			}
			ehci_write_reg(ehci, (temp & ~PORT_WAKE_BITS) | PORT_RESUME, reg);
			// The request returns at once. Once the 40 ms have passed, a status request ends the
			// signalling through the resuming branch of port_status.
			ehci->port_deadline[pi] = jiffies + ms_to_jiffies(40);
			ehci->resuming_ports |= 1u << pi;
			hcd_port_resume_begin(&hcd->bus, pi);
			break;
		case F_POWER:
			if (has_port_power(ehci)) {
				spin_unlock_irqrestore(&ehci->lock, flags);
				ehci_set_port_power(ehci, pi, false);
				spin_lock_irqsave(&ehci->lock, flags);
			}
			break;
		case F_C_CONNECTION:
			ehci_write_reg(ehci, temp | PORT_CSC, reg);
			break;
		case F_C_ENABLE:
			ehci_write_reg(ehci, temp | PORT_PEC, reg);
			break;
		case F_C_OVER_CURRENT:
			ehci_write_reg(ehci, temp | PORT_OCC, reg);
			break;
		case F_C_SUSPEND:
			ehci->suspend_change_ports &= ~(1u << pi);
			break;
		case F_C_RESET:
			// Nothing is stored for a reset change, so there is nothing to clear.
			break;
		default:
			ret = -EPIPE;
		}
		(void)ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBCMD));
		break;
	}
	case GET_PORT_STATUS: {
		if (!index || index > ports) {
			ret = -EPIPE;
			break;
		}
		int st = port_status(ehci, pi, &flags);
		if (st < 0) {
			ret = st;
			break;
		}
		u32 s = u32(st);
		// Sent low byte first: the status bits fill the first two bytes and the change bits the
		// last two.
		buf[0] = u8(s);
		buf[1] = u8(s >> 8);
		buf[2] = u8(s >> 16);
		buf[3] = u8(s >> 24);
		break;
	}
	case SET_PORT_FEATURE: {
		unsigned selector = index >> 8;
		if (!port_ok) {
			ret = -EPIPE;
			break;
		}
		u32 temp = ehci_read_reg(ehci, reg);
		// A port owned by the companion is left alone, and the request still reports success.
		if (temp & PORT_OWNER)
			break;
		temp &= ~PORT_CHANGES;
		switch (value) {
		case F_SUSPEND:
			if (!(temp & PORT_PE) || (temp & PORT_RESET)) {
				ret = -EPIPE;
				break;
			}
			// The device is already connected, so only its removal or an over-current should wake
			// the bus.
			temp &= ~PORT_WKCONN;
			temp |= PORT_WKDISC | PORT_WKOC | PORT_SUSPEND;
			ehci_write_reg(ehci, temp, reg);
			ehci->suspended_ports |= 1u << pi;
			break;
		case F_POWER:
			if (has_port_power(ehci)) {
				spin_unlock_irqrestore(&ehci->lock, flags);
				ehci_set_port_power(ehci, pi, true);
				spin_lock_irqsave(&ehci->lock, flags);
			}
			break;
		case F_RESET:
			if (temp & (PORT_SUSPEND | PORT_RESUME)) {
				ret = -EPIPE;
				break;
			}
			// The line state is meaningful only while a device is connected and the port is not
			// yet enabled, hence the first test.
			if ((temp & (PORT_PE | PORT_CONNECT)) == PORT_CONNECT &&
			    (temp & PORT_LINE_STATUS) == 0x400) {
				/* A low-speed device: straight to the companion. */
				temp |= PORT_OWNER;
			} else {
				// Reset must be written with the enable bit clear. The deadline is set without a
				// resuming bit, which is how port_status knows that a reset is to be ended after
				// 50 ms.
				temp |= PORT_RESET;
				temp &= ~PORT_PE;
				ehci->port_deadline[pi] = jiffies + ms_to_jiffies(50);
			}
			ehci_write_reg(ehci, temp, reg);
			break;
		case F_PORT_TEST:
			if (!selector || selector > 5) {
				ret = -EPIPE;
				break;
			}
			// Test mode needs this order: schedules stopped, enabled ports suspended, controller
			// halted, and only then the selector written. The helpers that stop and halt are
			// called with the lock released.
			spin_unlock_irqrestore(&ehci->lock, flags);
			ehci_quiesce_schedules(ehci);
			spin_lock_irqsave(&ehci->lock, flags);
			for (unsigned i = 0; i < ports; i++) {
				u32 t = ehci_read_reg(ehci, ehci_portsc(ehci, i));
				if (t & PORT_PE)
					ehci_write_reg(ehci, (t & ~PORT_CHANGES) | PORT_SUSPEND,
						       ehci_portsc(ehci, i));
			}
			spin_unlock_irqrestore(&ehci->lock, flags);
			(void)ehci_halt_controller(ehci, hcd->irq);
			spin_lock_irqsave(&ehci->lock, flags);
			temp = ehci_read_reg(ehci, reg) & ~PORT_CHANGES;
			ehci_write_reg(ehci, temp | selector << PORT_TEST_SHIFT, reg);
			break;
		default:
			ret = -EPIPE;
		}
		(void)ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBCMD));
		break;
	}
	default:
		ret = -EPIPE;
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	return ret;
}

/*
 * Bus suspend and resume.
 */
namespace
{
bool remote_wakeup(usb_hcd *hcd)
{
	return hcd->bus.root_hub && (hcd->bus.root_hub->pm_flags & USB_DEV_DO_REMOTE_WAKEUP);
}

// Sleeps once, not in a loop, when the previous bus suspend or resume is too recent; both of them
// set next_statechange on their way out.
void wait_state_change(ehci_record *ehci)
{
	if (time_before(jiffies, ehci->next_statechange))
		msleep(5);
}
} // namespace

extern "C" int ehci_bus_suspend(usb_hcd *hcd)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	wait_state_change(ehci);
	// The schedules are stopped before the ports are suspended, so that no transfer is running
	// towards a port that goes quiet.
	ehci_quiesce_schedules(ehci);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	if (ehci->rh_state >= ehci_rh_state::running) {
		bool wake = remote_wakeup(hcd);
		// With remote wakeup enabled, a port that is already resuming is a wake event in progress,
		// so the suspend is refused.
		if (wake && ehci->resuming_ports) {
			spin_unlock_irqrestore(&ehci->lock, flags);
			return -EBUSY;
		}
		ehci->bus_suspended_ports = 0;
		ehci->owned_ports = 0;
		bool fs_idle_delay = false;
		for (unsigned i = ehci_port_count(ehci); i-- > 0;) {
			u8 *reg = ehci_portsc(ehci, i);
			u32 t1 = ehci_read_reg(ehci, reg) & ~PORT_CHANGES;
			u32 t2 = t1 & ~PORT_WAKE_BITS;
			if (t1 & PORT_OWNER) {
				ehci->owned_ports |= 1u << i;
			} else if ((t1 & PORT_PE) && !(t1 & PORT_SUSPEND)) {
				t2 |= PORT_SUSPEND;
				// Records just the ports suspended here. Those suspended earlier by request are
				// left out, so that a bus resume does not wake them.
				ehci->bus_suspended_ports |= 1u << i;
			}
			// A connected port wakes on disconnect and over-current (0x200000 + 0x400000), an
			// empty one on connect and over-current (0x100000 + 0x400000).
			if (wake)
				t2 |= (t1 & PORT_CONNECT) ? 0x600000u : 0x500000u;
			if (t1 != t2) {
				ehci_write_reg(ehci, t2, reg);
				if (t2 & 0x200000)
					fs_idle_delay = true;
			}
		}
		spin_unlock_irqrestore(&ehci->lock, flags);
		if (fs_idle_delay)
			msleep(5);
		if (ehci->bus_suspended_ports)
			udelay(150);
		(void)ehci_halt_controller(ehci, hcd->irq);
		spin_lock_irqsave(&ehci->lock, flags);
		// The pending event is run by hand, because the events are cleared and the timer cancelled
		// below. The state is tested again after it, since the lock was released for the halt.
		if (ehci->enabled_events & (1u << ehci_ev_poll_dead))
			ehci->event_handler[ehci_ev_poll_dead](ehci);
		if (ehci->rh_state == ehci_rh_state::running) {
			ehci->rh_state = ehci_rh_state::suspended;
			while (ehci->async_head->next) {
				ehci_qh *qh = ehci->async_head->next;
				WARN_ON(!list_empty(&qh->qtd_list));
				ehci_unlink_async_qh(ehci, qh);
				ehci_finish_async_unlink(ehci);
				// If unlinking left the same head in front, stopping here keeps the loop from
				// running forever.
				if (ehci->async_head->next == qh)
					break;
			}
			ehci_write_reg(ehci, EHCI_STS_IAA, ehci_op(ehci, EHCI_USBSTS));
			ehci_end_iaa_cycle(ehci);
			ehci_free_cached_tds(ehci);
			// Port change interrupts stay enabled only if the bus may be woken remotely.
			ehci_write_reg(ehci, wake ? EHCI_INTR_MASK : EHCI_INTR_MASK & ~EHCI_STS_PCD,
				       ehci_op(ehci, EHCI_USBINTR));
			(void)ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBINTR));
		}
	}
	ehci->next_statechange = jiffies + ms_to_jiffies(10);
	ehci->enabled_events = 0;
	ehci->next_event = EHCI_NO_EVENT;
	spin_unlock_irqrestore(&ehci->lock, flags);
	// hrtimer_cancel waits for a running callback, so it is called after the lock is released.
	hrtimer_cancel(&ehci->event_timer);
	return 0;
}

extern "C" int ehci_bus_resume(usb_hcd *hcd)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	wait_state_change(ehci);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	// Tested again after each sleep, because the controller may have become inaccessible or begun
	// to shut down while the lock was free.
	auto gone = [&] {
		return !hcd_run_flag(hcd, run_accessible) ||
		       (ehci->state_flags & EHCI_FLAG_SHUTDOWN);
	};
	if (gone()) {
		spin_unlock_irqrestore(&ehci->lock, flags);
		return -ESHUTDOWN;
	}
	// Interrupts stay off until the ports are back. The list addresses are written again from the
	// record before the run bit is set, so the controller does not start on stale ones.
	ehci_write_reg(ehci, 0, ehci_op(ehci, EHCI_USBINTR));
	ehci_write_reg(ehci, 0, ehci_op(ehci, EHCI_CTRLDSSEGMENT));
	ehci_write_reg(ehci, ehci->frame_list_dma, ehci_op(ehci, EHCI_PERIODICLISTBASE));
	ehci_write_reg(ehci, ehci->async_head->dma, ehci_op(ehci, EHCI_ASYNCLISTADDR));
	ehci->command |= EHCI_CMD_RUN;
	ehci_write_reg(ehci, ehci->command, ehci_op(ehci, EHCI_USBCMD));
	ehci->rh_state = ehci_rh_state::running;
	unsigned ports = ehci_port_count(ehci);
	for (unsigned i = ports; i-- > 0;) {
		u32 t = ehci_read_reg(ehci, ehci_portsc(ehci, i));
		if ((t & PORT_PE) && !(t & (PORT_SUSPEND | PORT_RESUME))) {
			spin_unlock_irqrestore(&ehci->lock, flags);
			msleep(8);
			spin_lock_irqsave(&ehci->lock, flags);
			break;
		}
	}
	if (gone()) {
		spin_unlock_irqrestore(&ehci->lock, flags);
		return -ESHUTDOWN;
	}
	u32 resumed = 0;
	for (unsigned i = 0; i < ports; i++) {
		u8 *reg = ehci_portsc(ehci, i);
		u32 t = ehci_read_reg(ehci, reg) & ~(PORT_CHANGES | PORT_WAKE_BITS);
		// Both tests matter: a port that has already left suspend is not resumed again. If ports 0
		// and 2 were suspended here and port 2 has since woken, resumed is 1, not 5.
		if ((ehci->bus_suspended_ports & (1u << i)) && (t & PORT_SUSPEND)) {
			t |= PORT_RESUME;
			resumed |= 1u << i;
		}
		ehci_write_reg(ehci, t, reg);
	}
	if (resumed) {
		spin_unlock_irqrestore(&ehci->lock, flags);
		// One sleep serves all ports, as their resume signalling was started together; the loop
		// below then ends it for each.
		msleep(40);
		spin_lock_irqsave(&ehci->lock, flags);
		if (gone()) {
			spin_unlock_irqrestore(&ehci->lock, flags);
			return -ESHUTDOWN;
		}
		for (unsigned i = 0; i < ports; i++) {
			if (!(resumed & (1u << i)))
				continue;
			u8 *reg = ehci_portsc(ehci, i);
			u32 t = ehci_read_reg(ehci, reg);
			ehci_write_reg(ehci, t & ~(PORT_CHANGES | PORT_SUSPEND | PORT_RESUME), reg);
		}
	}
	ehci->next_statechange = jiffies + ms_to_jiffies(5);
	spin_unlock_irqrestore(&ehci->lock, flags);
	/* Ports the companions owned keep their devices there: no device of
	 * a companion's bus is driven yet, so none needs handing back. */
	ehci->owned_ports = 0;
	spin_lock_irqsave(&ehci->lock, flags);
	if (gone()) {
		spin_unlock_irqrestore(&ehci->lock, flags);
		return -ESHUTDOWN;
	}
	ehci_write_reg(ehci, EHCI_INTR_MASK, ehci_op(ehci, EHCI_USBINTR));
	(void)ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBINTR));
	spin_unlock_irqrestore(&ehci->lock, flags);
	return 0;
}
