/*
 * The full- and low-speed host controller's core: register access in
 * either byte order, taking the controller over, bring-up with the frame
 * interval, stop and shutdown, the interrupt handler and the I/O watchdog
 * that notices a controller which stopped writing back or counting frames.
 */
#include "ehci_hlwd.h"
#include "ohci.h"

#include <asm/barrier.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/ppc_time.h>
#include <norva/device.h>
#include <norva/dma-mapping.h>
#include <norva/dmapool.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

bool ohci_no_handshake;
bool ohci_distrust_firmware;

extern "C" u32 ohci_read_reg(ohci_record *ohci, const void *reg)
{
	auto *r = static_cast<const volatile u32 *>(reg);
	/* The fenced accessors put a full barrier before and an isync after. */
	if (ohci->flags & OHCI_QUIRK_BE_MMIO)
		return in_be32(r);
	return in_le32(r);
}

extern "C" void ohci_write_reg(ohci_record *ohci, u32 value, void *reg)
{
	auto *r = static_cast<volatile u32 *>(reg);
	if (ohci->flags & OHCI_QUIRK_BE_MMIO)
		out_be32(r, value);
	else
		out_le32(r, value);
}

namespace
{
device *ohci_dev(ohci_record *ohci)
{
	return ohci_to_hcd(ohci)->bus.controller;
}

void busy_wait_ms(unsigned ms)
{
	while (ms--)
		udelay(1000);
}
} // namespace

extern "C" void ohci_enter_reset(ohci_record *ohci)
{
	ohci->hc_control = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL)) & OHCI_CTRL_RWC;
	ohci_write_reg(ohci, ohci->hc_control, ohci_reg(ohci, OHCI_CONTROL));
	ohci->rh_state = ohci_rh_state::halted;
}

extern "C" void ohci_mem_free(ohci_record *ohci)
{
	if (ohci->td_hw_pool)
		dma_pool_destroy(ohci->td_hw_pool);
	if (ohci->ed_hw_pool)
		dma_pool_destroy(ohci->ed_hw_pool);
	if (ohci->td_cache)
		kmem_cache_destroy(ohci->td_cache);
	if (ohci->ed_cache)
		kmem_cache_destroy(ohci->ed_cache);
	ohci->td_hw_pool = ohci->ed_hw_pool = nullptr;
	ohci->td_cache = ohci->ed_cache = nullptr;
}

namespace
{
kmem_cache *soft_cache(const char *name, u32 size)
{
	cache_create_args args{};
	args.align = 16;
	return __kmem_cache_create_args(name, size, &args, 0);
}

int mem_init(ohci_record *ohci)
{
	device *dev = ohci_dev(ohci);
	ohci->td_hw_pool = dma_pool_create("ohci_td_hw", dev, sizeof(ohci_td_hw), 32, 0);
	ohci->td_cache = soft_cache("ohci_td", sizeof(ohci_td));
	ohci->ed_hw_pool = dma_pool_create("ohci_ed_hw", dev, sizeof(ohci_ed_hw), 16, 0);
	ohci->ed_cache = soft_cache("ohci_ed", sizeof(ohci_ed));
	if (ohci->td_hw_pool && ohci->td_cache && ohci->ed_hw_pool && ohci->ed_cache)
		return 0;
	ohci_mem_free(ohci);
	return -ENOMEM;
}
} // namespace

extern "C" int ohci_prepare(ohci_record *ohci)
{
	usb_hcd *hcd = ohci_to_hcd(ohci);
	hcd->bus.sg_limit = ~0u;
	if (ohci_distrust_firmware)
		ohci->flags |= OHCI_QUIRK_HUB_POWER;
	ohci->rh_state = ohci_rh_state::halted;
	ohci->regs = static_cast<u8 *>(hcd->regs);

	/* Someone else (firmware) holds the controller while routing is set. */
	if (!ohci_no_handshake &&
	    (ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL)) & OHCI_CTRL_IR)) {
		ohci_write_reg(ohci, OHCI_INTR_OC, ohci_reg(ohci, OHCI_INTRENABLE));
		ohci_write_reg(ohci, OHCI_OCR, ohci_reg(ohci, OHCI_CMDSTATUS));
		unsigned tries = 500;
		while (ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL)) & OHCI_CTRL_IR) {
			if (!--tries) {
				dev_err(ohci_dev(ohci),
					"USB HC takeover failed!  (BIOS/SMM bug)\n");
				return -EBUSY;
			}
			msleep(10);
		}
		ohci_enter_reset(ohci);
	}

	ohci_write_reg(ohci, OHCI_INTR_MIE, ohci_reg(ohci, OHCI_INTRDISABLE));
	if (ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL)) & OHCI_CTRL_RWC)
		ohci->hc_control |= OHCI_CTRL_RWC;
	if (!ohci->num_ports)
		ohci->num_ports =
		    ohci_read_reg(ohci, ohci_reg(ohci, OHCI_RH_DESC_A)) & OHCI_RH_A_NDP;
	if (ohci->hcca)
		return 0;

	timer_setup(&ohci->io_watchdog, ohci_io_watchdog, 0);
	ohci->prev_frame_no = OHCI_WATCHDOG_OFF;
	dma_addr_t dma;
	ohci->hcca = static_cast<ohci_hcca *>(
	    dma_alloc_attrs(ohci_dev(ohci), sizeof(ohci_hcca), &dma, GFP_KERNEL, 0));
	if (!ohci->hcca)
		return -ENOMEM;
	ohci->hcca_dma = u32(dma);
	if (mem_init(ohci)) {
		ohci_stop_controller(hcd);
		return -ENOMEM;
	}
	return 0;
}

extern "C" void ohci_periodic_reinit(ohci_record *ohci)
{
	u32 fi = ohci->fminterval & 0x3fff;
	u32 fit = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_FMINTERVAL)) & 0x80000000;
	ohci_write_reg(ohci, (fit ^ 0x80000000) | ohci->fminterval,
		       ohci_reg(ohci, OHCI_FMINTERVAL));
	ohci_write_reg(ohci, fi * 9 / 10, ohci_reg(ohci, OHCI_PERIODICSTART));
}

extern "C" int ohci_bring_up(ohci_record *ohci)
{
	usb_hcd *hcd = ohci_to_hcd(ohci);
	ohci->rh_state = ohci_rh_state::halted;
	if (!ohci->fminterval) {
		u32 fi = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_FMINTERVAL)) & 0x3fff;
		ohci->fminterval = fi | (((fi * 6 - 1260) / 7) << 16);
	}
	if (ohci->hc_control & OHCI_CTRL_RWC)
		device_set_wakeup_capable(hcd->bus.controller, true);

	unsigned wait_ms;
	switch (ohci->hc_control & OHCI_CTRL_HCFS) {
	case OHCI_USB_OPER:
		wait_ms = 0;
		break;
	case OHCI_USB_SUSPEND:
	case OHCI_USB_RESUME:
		ohci->hc_control = (ohci->hc_control & OHCI_CTRL_RWC) | OHCI_USB_RESUME;
		wait_ms = 10;
		break;
	default:
		ohci->hc_control = (ohci->hc_control & OHCI_CTRL_RWC) | OHCI_USB_RESET;
		wait_ms = 50;
		break;
	}
	ohci_write_reg(ohci, ohci->hc_control, ohci_reg(ohci, OHCI_CONTROL));
	(void)ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
	if (wait_ms)
		msleep(wait_ms);
	hlwd_clear_words(ohci->hcca, sizeof(ohci_hcca));

	unsigned long flags = arch_local_irq_save();
	for (;;) {
		ohci_write_reg(ohci, OHCI_HCR, ohci_reg(ohci, OHCI_CMDSTATUS));
		unsigned polls = 30;
		while (ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CMDSTATUS)) & OHCI_HCR) {
			if (!--polls) {
				arch_local_irq_restore(flags);
				dev_err(hcd->bus.controller, "USB HC reset timed out!\n");
				return -1;
			}
			udelay(1);
		}
		if (ohci->flags & OHCI_QUIRK_INITRESET) {
			ohci_write_reg(ohci, ohci->hc_control, ohci_reg(ohci, OHCI_CONTROL));
			(void)ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
		}
		ohci_write_reg(ohci, 0, ohci_reg(ohci, OHCI_CONTROL_HEAD));
		ohci_write_reg(ohci, 0, ohci_reg(ohci, OHCI_BULK_HEAD));
		ohci_write_reg(ohci, ohci->hcca_dma, ohci_reg(ohci, OHCI_HCCA));
		ohci_periodic_reinit(ohci);
		u32 fmi = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_FMINTERVAL));
		u32 start = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_PERIODICSTART));
		if ((fmi & 0x3fff0000) && start)
			break;
		if (!(ohci->flags & OHCI_QUIRK_INITRESET)) {
			ohci->flags |= OHCI_QUIRK_INITRESET;
			continue;
		}
		arch_local_irq_restore(flags);
		dev_err(hcd->bus.controller, "init err (%08x %04x)\n", fmi, start);
		return -EOVERFLOW;
	}

	hcd_run_flag_set(hcd, run_poll);
	hcd->bit_flags |= HCD_NEW_STYLE_POLLING;
	ohci->hc_control = (ohci->hc_control & OHCI_CTRL_RWC) | OHCI_USB_OPER | OHCI_CTRL_CBSR;
	ohci_write_reg(ohci, ohci->hc_control, ohci_reg(ohci, OHCI_CONTROL));
	ohci->rh_state = ohci_rh_state::running;
	ohci_write_reg(ohci, OHCI_RH_DRWE, ohci_reg(ohci, OHCI_RH_STATUS));
	ohci_write_reg(ohci, ~0u, ohci_reg(ohci, OHCI_INTRSTATUS));
	ohci_write_reg(ohci, OHCI_INTR_INIT, ohci_reg(ohci, OHCI_INTRENABLE));

	u32 a = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_RH_DESC_A));
	a = (a & ~OHCI_RH_A_NOCP) | OHCI_RH_A_OCPM;
	if (ohci->flags & OHCI_QUIRK_HUB_POWER)
		a |= OHCI_RH_A_NPS;
	ohci_write_reg(ohci, a, ohci_reg(ohci, OHCI_RH_DESC_A));
	ohci_write_reg(ohci, OHCI_RH_LPSC, ohci_reg(ohci, OHCI_RH_STATUS));
	ohci_write_reg(ohci, (a & OHCI_RH_A_NPS) ? 0 : 0xffff0000, ohci_reg(ohci, OHCI_RH_DESC_B));
	(void)ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
	ohci->next_statechange = jiffies + 300;
	arch_local_irq_restore(flags);

	busy_wait_ms((a >> 24) * 2);
	return 0;
}

extern "C" void ohci_stop_controller(usb_hcd *hcd)
{
	ohci_record *ohci = hcd_to_ohci(hcd);
	if (ohci->hcca) {
		(void)timer_delete_sync(&ohci->io_watchdog);
		ohci->prev_frame_no = OHCI_WATCHDOG_OFF;
	}
	ohci_write_reg(ohci, OHCI_INTR_MIE, ohci_reg(ohci, OHCI_INTRDISABLE));
	ohci_enter_reset(ohci);
	hcd->irq = 0;
	ohci_mem_free(ohci);
	if (ohci->hcca)
		dma_free_attrs(hcd->bus.controller, sizeof(ohci_hcca), ohci->hcca, ohci->hcca_dma,
			       0);
	ohci->hcca = nullptr;
	ohci->hcca_dma = 0;
}

extern "C" void ohci_quiet_reset(usb_hcd *hcd)
{
	ohci_record *ohci = hcd_to_ohci(hcd);
	ohci_write_reg(ohci, ~0u, ohci_reg(ohci, OHCI_INTRDISABLE));
	/* After a controller reset the controller sits in the suspend state. */
	ohci_write_reg(ohci, OHCI_HCR, ohci_reg(ohci, OHCI_CMDSTATUS));
	(void)ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CMDSTATUS));
	udelay(10);
	ohci_write_reg(ohci, ohci->fminterval, ohci_reg(ohci, OHCI_FMINTERVAL));
	ohci->rh_state = ohci_rh_state::halted;
}

extern "C" void ohci_quiet_reset_locked(usb_hcd *hcd)
{
	ohci_record *ohci = hcd_to_ohci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&ohci->lock, flags);
	ohci_quiet_reset(hcd);
	spin_unlock_irqrestore(&ohci->lock, flags);
}

extern "C" int ohci_frame_number(usb_hcd *hcd)
{
	return ohci_hcca_frame(hcd_to_ohci(hcd)->hcca);
}

extern "C" int ohci_interrupt(usb_hcd *hcd)
{
	ohci_record *ohci = hcd_to_ohci(hcd);
	u32 ints = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_INTRSTATUS));
	bool first = true;
	for (;;) {
		if (ints == ~0u) {
			ohci->rh_state = ohci_rh_state::halted;
			hcd_mark_dead(hcd);
			return 1;
		}
		ints &= ohci_read_reg(ohci, ohci_reg(ohci, OHCI_INTRENABLE));
		if (!ints || ohci->rh_state == ohci_rh_state::halted)
			return first ? 0 : 1;
		first = false;

		if (ints & OHCI_INTR_UE) {
			dev_err(hcd->bus.controller, "OHCI Unrecoverable Error, disabled\n");
			ohci->rh_state = ohci_rh_state::halted;
			hcd_mark_dead(hcd);
			ohci_enter_reset(ohci);
		}
		if (ints & OHCI_INTR_RHSC) {
			ohci->next_statechange = jiffies + 300;
			ohci_write_reg(ohci, OHCI_INTR_RD | OHCI_INTR_RHSC,
				       ohci_reg(ohci, OHCI_INTRSTATUS));
			/* The hub driver polls until it enables the interrupt again. */
			ohci_write_reg(ohci, OHCI_INTR_RHSC, ohci_reg(ohci, OHCI_INTRDISABLE));
			usb_hcd_poll_rh_status(hcd);
		} else if (ints & OHCI_INTR_RD) {
			ohci_write_reg(ohci, OHCI_INTR_RD, ohci_reg(ohci, OHCI_INTRSTATUS));
			hcd_run_flag_set(hcd, run_poll);
			if (ohci->state_bits & OHCI_AUTOSTOPPED) {
				spin_lock(&ohci->lock);
				(void)ohci_root_resume(ohci);
				spin_unlock(&ohci->lock);
			} else {
				usb_hcd_resume_root_hub(hcd);
			}
		}

		spin_lock(&ohci->lock);
		if (ints & OHCI_INTR_WDH)
			ohci_take_done_queue(ohci);
		ohci_process(ohci);
		if ((ints & OHCI_INTR_SF) && !ohci->ed_rm_list &&
		    ohci->rh_state == ohci_rh_state::running)
			ohci_write_reg(ohci, OHCI_INTR_SF, ohci_reg(ohci, OHCI_INTRDISABLE));
		if (ohci->rh_state == ohci_rh_state::running) {
			ohci_write_reg(ohci, ints, ohci_reg(ohci, OHCI_INTRSTATUS));
			if (ints & OHCI_INTR_WDH)
				ohci->wdh_cnt++;
			ohci_write_reg(ohci, OHCI_INTR_MIE, ohci_reg(ohci, OHCI_INTRENABLE));
			(void)ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
		}
		spin_unlock(&ohci->lock);
		if (ohci->rh_state == ohci_rh_state::halted)
			return 1;

		ints = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_INTRSTATUS));
		if (!ints || !(ints & ohci_read_reg(ohci, ohci_reg(ohci, OHCI_INTRENABLE))))
			return 1;
	}
}

extern "C" void ohci_io_watchdog(timer_list *t)
{
	ohci_record *ohci = record_of(t, ohci_record, io_watchdog);
	usb_hcd *hcd = ohci_to_hcd(ohci);
	unsigned long flags;
	spin_lock_irqsave(&ohci->lock, flags);
	bool takeback_all = false, dead = false;
	u32 status = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_INTRSTATUS));
	if (!(status & OHCI_INTR_WDH) && ohci->wdh_cnt == ohci->prev_wdh_cnt) {
		if (ohci->prev_donehead) {
			dev_err(hcd->bus.controller, "HcDoneHead not written back; disabled\n");
			dead = true;
		} else {
			takeback_all = true;
		}
	}
	if (!dead) {
		ohci_ed *ed;
		list_for_each_entry(ed, &ohci->eds_in_use, in_use_link)
		{
			if (ed->pending_td &&
			    (takeback_all || s32(ohci->wdh_cnt - ed->takeback_count) >= 0))
				ohci_done_list_add(ohci, ed->pending_td);
			/* Walk from the last TD seen to the controller's head pointer. */
			ohci_td *td = ed->pending_td;
			if (!td) {
				ohci_td *t2;
				list_for_each_entry(t2, &ed->td_list, td_link)
				{
					if (!t2->done_next)
						break;
					td = t2;
				}
			}
			u32 head = le32_to_cpu(ed->hw->head) & ~0x1fu;
			ohci_td *passed = nullptr;
			list_head *pos = td ? td->td_link.next : ed->td_list.next;
			for (; pos != &ed->td_list; pos = pos->next) {
				ohci_td *n = record_of(pos, ohci_td, td_link);
				if (n->dma == head)
					break;
				passed = n;
			}
			if (passed && passed != ed->pending_td) {
				ed->pending_td = passed;
				ed->takeback_count = ohci->wdh_cnt + 2;
			}
		}
		ohci_process(ohci);
		if (ohci->rh_state == ohci_rh_state::running) {
			bool enabled_port = false;
			for (unsigned i = 0; i < ohci->num_ports; i++)
				if ((ohci_read_reg(ohci, ohci_port_reg(ohci, i)) &
				     (OHCI_PORT_PES | OHCI_PORT_PSS)) == OHCI_PORT_PES)
					enabled_port = true;
			if (ohci_hcca_frame(ohci->hcca) == ohci->prev_frame_no && enabled_port) {
				dev_err(hcd->bus.controller,
					"frame counter not updating; disabled\n");
				dead = true;
			} else if (!list_empty(&ohci->eds_in_use)) {
				ohci->prev_frame_no = ohci_hcca_frame(ohci->hcca);
				ohci->prev_wdh_cnt = ohci->wdh_cnt;
				ohci->prev_donehead =
				    ohci_read_reg(ohci, ohci_reg(ohci, OHCI_DONE_HEAD));
				(void)mod_timer(&ohci->io_watchdog, jiffies + OHCI_WATCHDOG_MS);
			} else {
				ohci->prev_frame_no = OHCI_WATCHDOG_OFF;
			}
		} else {
			ohci->prev_frame_no = OHCI_WATCHDOG_OFF;
		}
	}
	if (dead) {
		hcd_mark_dead(hcd);
		ohci_quiet_reset(hcd);
		ohci->prev_frame_no = OHCI_WATCHDOG_OFF;
	}
	spin_unlock_irqrestore(&ohci->lock, flags);
}
