/*
 * The console's two full- and low-speed USB controllers as platform
 * devices: the device-tree node, the shared coherent pool and MEM2 bounce
 * pool, the register window, the chip word set at start, the enqueue
 * wrapper the chipset needs, and the driver table.
 */
#include "ehci_hlwd.h"
#include "ohci.h"

#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/ppc_time.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/init.h>
#include <norva/platform_device.h>
#include <norva/printk.h>

extern "C" int ohci_console_start(usb_hcd *hcd)
{
	ohci_record *ohci = hcd_to_ohci(hcd);
	device *dev = hcd->bus.controller;
	auto *word = static_cast<volatile u32 *>(ioremap(0x0d0400cc, 4));
	if (!word) {
		dev_err(dev, "bad ioremap\n");
		return -ENOMEM;
	}
	int err = ohci_prepare(ohci);
	if (!err) {
		hlwd_usb_chip_word_set(word, 0x000e1800);
		err = ohci_bring_up(ohci);
		if (err) {
			dev_err(dev, "can't start %s\n", hcd->bus.name);
			ohci_stop_controller(hcd);
		}
	}
	iounmap(word);
	return err;
}

namespace
{
/*
 * The chipset's controller misses control requests queued while its
 * control list is being walked, and bulk requests queued back to back:
 * a bulk request waits 250 µs, and a control request first runs an idle
 * endpoint through the control list so that the walk starts afresh.
 */
void kick_control_list(ohci_record *ohci)
{
	if (!ohci->kick_ed) {
		ohci->kick_ed = ohci_ed_alloc(ohci, GFP_ATOMIC);
		if (!ohci->kick_ed)
			return;
		ohci->kick_td = ohci_td_alloc(ohci, GFP_ATOMIC);
		if (!ohci->kick_td) {
			ohci_ed_free(ohci, ohci->kick_ed);
			ohci->kick_ed = nullptr;
			return;
		}
		/* An endpoint with nothing queued: head and tail at one TD. */
		ohci->kick_ed->hw->info = cpu_to_le32(ED_SKIP);
		ohci->kick_ed->hw->head = cpu_to_le32(ohci->kick_td->dma);
		ohci->kick_ed->hw->tail = ohci->kick_ed->hw->head;
	}
	u32 head = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL_HEAD));
	u32 control = ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
	ohci_write_reg(ohci, ohci->kick_ed->dma, ohci_reg(ohci, OHCI_CONTROL_HEAD));
	ohci_write_reg(ohci, control | OHCI_CTRL_CLE, ohci_reg(ohci, OHCI_CONTROL));
	ohci_write_reg(ohci, OHCI_CLF, ohci_reg(ohci, OHCI_CMDSTATUS));
	for (unsigned us = 0; us < 10; us++) {
		if (!ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL_CURRENT)))
			break;
		udelay(1);
	}
	ohci_write_reg(ohci, ohci->hc_control, ohci_reg(ohci, OHCI_CONTROL));
	ohci_write_reg(ohci, head, ohci_reg(ohci, OHCI_CONTROL_HEAD));
}

int ohci_hlwd_enqueue(usb_hcd *hcd, urb *u, gfp_mask gfp)
{
	ohci_record *ohci = hcd_to_ohci(hcd);
	switch (usb_pipe_type(u->pipe)) {
	case USB_PIPE_BULK:
		udelay(250);
		break;
	case USB_PIPE_CONTROL:
		if (ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL_HEAD))) {
			unsigned long flags;
			spin_lock_irqsave(&ohci->lock, flags);
			kick_control_list(ohci);
			spin_unlock_irqrestore(&ohci->lock, flags);
		}
		break;
	default:
		break;
	}
	return ohci_enqueue(hcd, u, gfp);
}
} // namespace

extern "C" const host_controller_driver ohci_console_driver = {
    .description = "ohci_hcd",
    .product_name = "Nintendo Wii OHCI Host Controller",
    .private_size = sizeof(ohci_record),
    .irq = ohci_interrupt,
    .flags = HCD_SPEED_USB11 | HCD_NO_COHERENT_MEM | cap_dma,
    .reset = nullptr,
    .start = ohci_console_start,
    .stop = ohci_stop_controller,
    .shutdown = ohci_quiet_reset_locked,
    .get_frame_number = ohci_frame_number,
    .enqueue = ohci_hlwd_enqueue,
    .dequeue = ohci_dequeue,
    .map_urb_for_dma = hlwd_map_urb_for_dma,
    .unmap_urb_for_dma = hlwd_unmap_urb_for_dma,
    .endpoint_disable = ohci_disable_endpoint,
    .endpoint_reset = nullptr,
    .root_hub_status = ohci_root_hub_status,
    .root_hub_control = ohci_root_hub_control,
    .bus_suspend = ohci_bus_suspend,
    .bus_resume = ohci_bus_resume,
};

namespace
{
void ohci_hlwd_fill(usb_hcd *hcd, unsigned)
{
	ohci_record *ohci = hcd_to_ohci(hcd);
	ohci->flags |= OHCI_QUIRK_BE_MMIO;
	ohci->next_statechange = jiffies;
	spin_lock_init(&ohci->lock);
	INIT_LIST_HEAD(&ohci->pending);
	INIT_LIST_HEAD(&ohci->eds_in_use);
}

int ohci_hlwd_probe(platform_device *pdev)
{
	return hlwd_usb_probe(pdev, &ohci_console_driver, ohci_hlwd_fill);
}

/* The glue's own kick descriptors go before the controller. */
void ohci_hlwd_remove(platform_device *pdev)
{
	auto *hcd = static_cast<usb_hcd *>(dev_get_drvdata(&pdev->dev));
	ohci_record *ohci = hcd_to_ohci(hcd);
	if (ohci->kick_td)
		ohci_td_free(ohci, ohci->kick_td);
	if (ohci->kick_ed)
		ohci_ed_free(ohci, ohci->kick_ed);
	ohci->kick_td = nullptr;
	ohci->kick_ed = nullptr;
	hlwd_usb_remove(pdev);
}

const of_match_entry ohci_hlwd_ids[] = {{"", "", "nintendo,hollywood-usb-ohci", nullptr}, {}};

constinit platform_driver ohci_hlwd_driver = {
    .probe = ohci_hlwd_probe,
    .remove = ohci_hlwd_remove,
    .shutdown = hlwd_usb_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .drv = {.name = "ohci-hlwd", .of_match_table = ohci_hlwd_ids},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};
} // namespace

extern "C" int ohci_hlwd_init(void)
{
	if (usb_disabled())
		return -ENODEV;
	int err = __platform_driver_register(&ohci_hlwd_driver, nullptr, "ohci_hcd");
	return err < 0 ? err : 0;
}
device_initcall(ohci_hlwd_init);
