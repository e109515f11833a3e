/*
 * The high-speed controller's root ports seen as a USB 2.0 hub: its hub
 * descriptor and the status bitmap the core polls.
 */
#include "ehci.h"

#include <norva/jiffies.h>
#include <norva/string.h>
#include <norva/timer.h>

/* Over-current changes are not reported when set. */
bool ehci_ignore_oc;

extern "C" unsigned ehci_hub_descriptor(ehci_record *ehci, u8 *buf, unsigned room)
{
	unsigned ports = ehci_port_count(ehci);
	unsigned mask_bytes = 1 + ports / 8;
	unsigned len = 7 + 2 * mask_bytes;
	if (room < len)
		return 0;
	u16 characteristics = 0x0008; /* per-port over-current reporting */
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

extern "C" int ehci_root_hub_status(usb_hcd *hcd, u8 *buf)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	unsigned ports = ehci_port_count(ehci);
	unsigned len = ports > 7 ? 2 : 1;
	buf[0] = 0;
	if (len > 1)
		buf[1] = 0;
	u32 status = ehci->resuming_ports;
	u32 mask = PORT_CSC | PORT_PEC | (ehci_ignore_oc ? 0 : PORT_OCC);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	u32 ppcd = ~0u;
	if (ehci->features & EHCI_FEATURE_PER_PORT_CHANGE)
		ppcd = ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBSTS)) >> 16;
	for (unsigned i = 0; i < ports; i++) {
		u32 sc = (ppcd & (1u << i)) ? ehci_read_reg(ehci, ehci_portsc(ehci, i)) : 0;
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
