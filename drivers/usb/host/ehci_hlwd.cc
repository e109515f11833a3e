/*
 * The console's high-speed USB controller as a platform device: the
 * device-tree node, its coherent pool and MEM2 bounce pool, the register
 * window, the chip word the controller needs set and the driver table.
 */
#include "ehci.h"
#include "ehci_hlwd.h"

#include <asm/linear_map.h>
#include <asm/pgtable.h>
#include <norva/device.h>
#include <norva/dma-mapping.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/genalloc.h>
#include <norva/init.h>
#include <norva/interrupt.h>
#include <norva/of.h>
#include <norva/of_reserved_mem.h>
#include <norva/platform_device.h>
#include <norva/printk.h>

// Brings the controller up in a fixed order: ehci_setup, then the chip word, then ehci_reset. The
// word is mapped first, so a failed mapping returns before the controller is touched, and from
// there both outcomes pass through the one iounmap.
extern "C" int ehci_console_reset(usb_hcd *hcd)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	device *dev = hcd->bus.controller;
	auto *word = static_cast<volatile u32 *>(ioremap(0x0d0400cc, 4));
	if (!word) {
		dev_err(dev, "ioremap failed\n");
		return -ENOMEM;
	}
	int err = ehci_setup(hcd);
	if (err) {
		dev_err(dev, "ehci_setup failed\n");
	} else {
		hlwd_usb_chip_word_set(word, 0x8000);
		// The USB release in BCD, 2.0; it is set as a constant here, not read from the device.
		ehci->sbrn = 0x20;
		err = ehci_reset(ehci);
		if (err)
			dev_err(dev, "ehci_reset failed\n");
	}
	iounmap(word);
	return err;
}

// private_size reserves an ehci_record with each usb_hcd, the one hcd_to_ehci finds.
extern "C" const host_controller_driver ehci_console_driver = {
    .description = "ehci_hcd",
    .product_name = "Nintendo Wii EHCI Host Controller",
    .private_size = sizeof(ehci_record),
    .irq = ehci_interrupt,
    .flags = HCD_SPEED_USB2 | HCD_NO_COHERENT_MEM | cap_dma,
    .reset = ehci_console_reset,
    .start = ehci_start,
    .stop = ehci_stop_controller,
    .shutdown = ehci_shutdown_controller,
    .get_frame_number = ehci_frame_number,
    .enqueue = ehci_enqueue,
    .dequeue = ehci_dequeue,
    .map_urb_for_dma = hlwd_map_urb_for_dma,
    .unmap_urb_for_dma = hlwd_unmap_urb_for_dma,
    .endpoint_disable = ehci_disable_endpoint,
    .endpoint_reset = ehci_reset_toggle,
    .root_hub_status = ehci_root_hub_status,
    .root_hub_control = ehci_root_hub_control,
    .bus_suspend = ehci_bus_suspend,
    .bus_resume = ehci_bus_resume,
    .relinquish_port = ehci_relinquish_port,
    .port_handed_over = ehci_port_handed_over,
    .tt_buffer_cleared = ehci_tt_cleared,
};

namespace
{
/* One bounce pool per reserved area, shared by the controllers naming it. */
struct shared_bounce_pool {
	reserved_mem *rmem;
	gen_pool *pool;
	// Zero marks the slot free; the other two fields count only while this is nonzero.
	unsigned users;
};
shared_bounce_pool shared_pools[2];

// Entry 1 of memory-region is the bounce area; the probe takes entry 0 for coherent memory. An
// absent or zero-sized area gives null.
reserved_mem *bounce_area(device *dev)
{
	of_node *target = of_reference_target(dev->of_node, "memory-region", 1);
	if (!target)
		return nullptr;
	reserved_mem *rmem = reserved_mem_by_node(target);
	return rmem && rmem->size ? rmem : nullptr;
}
} // namespace

// Finds or creates the pool for the device's area and takes one use of it. Two controllers naming
// the same area share a slot: the first creates the pool (users 1), the second only counts (users
// 2). Null means no area, no free slot or no pool, and leaves the counts unchanged.
extern "C" gen_pool *hlwd_bounce_pool_attach(device *dev)
{
	reserved_mem *rmem = bounce_area(dev);
	if (!rmem)
		return nullptr;
	shared_bounce_pool *slot = nullptr;
	for (auto &s : shared_pools)
		if (s.users && s.rmem == rmem)
			slot = &s;
	if (!slot) {
		for (auto &s : shared_pools)
			if (!s.users && !slot)
				slot = &s;
		if (!slot)
			return nullptr;
		/* 128-byte granules: 32-byte alignment, and a short bitmap walk for
		 * the large buffers of storage transfers. */
		gen_pool *pool = gen_pool_new(7, -1);
		if (!pool)
			return nullptr;
		// The pool records both the linear-map address and the physical base, so a buffer's
		// physical address can be found from its virtual one.
		if (gen_pool_add_virt(pool, reinterpret_cast<unsigned long>(__va(rmem->base)),
				      rmem->base, rmem->size, -1)) {
			gen_pool_delete(pool);
			return nullptr;
		}
		*slot = {rmem, pool, 0};
	}
	slot->users++;
	hlwd_bounce_pool_set(dev, slot->pool);
	return slot->pool;
}

// Drops one use; the last one deletes the pool and frees the slot. The count falls only in the
// matching slot, because && stops at the first false test. A device without a pool matches
// nothing, since a used slot's pool is never null.
extern "C" void hlwd_bounce_pool_detach(device *dev)
{
	gen_pool *pool = hlwd_bounce_pool_of(dev);
	hlwd_bounce_pool_set(dev, nullptr);
	for (auto &s : shared_pools)
		if (s.users && s.pool == pool && !--s.users) {
			gen_pool_delete(s.pool);
			s = {};
		}
}

// Acquires the coherent area, bounce pool, hcd and registration in that order; a failure releases
// what was already taken, in reverse.
extern "C" int hlwd_usb_probe(platform_device *pdev, const host_controller_driver *drv,
			      void (*fill)(usb_hcd *hcd, unsigned irq))
{
	device *dev = &pdev->dev;
	if (usb_disabled())
		return -ENODEV;
	const of_node *node = dev->of_node;
	if (!of_property_read_bool(node, "big-endian-regs") ||
	    of_property_read_bool(node, "big-endian-desc") ||
	    of_property_read_bool(node, "big-endian")) {
		dev_err(dev, "requires only 'big-endian-regs'\n");
		return -EINVAL;
	}
	TRY(dma_set_mask(dev, 0xffffffffull));
	dev->coherent_dma_mask = 0xffffffffull;
	/* The controllers' descriptors are written back by them, and they
	 * write only to MEM2: without the reserved pool there is nowhere safe
	 * to put them. */
	if (of_reserved_mem_device_init_by_idx(dev, node, 0)) {
		dev_err(dev, "using normal memory\n");
		return -ENOMEM;
	}
	int err = -ENOMEM;
	if (!hlwd_bounce_pool_attach(dev)) {
		dev_err(dev, "no MEM2 bounce buffer\n");
		goto detach;
	}
	{
		// The inner block keeps hcd, res, regs and irq out of scope at the labels, as C++ forbids
		// a goto past their initialisation.
		usb_hcd *hcd = usb_create_hcd(drv, dev, dev_name(dev));
		if (!hcd)
			goto pool;
		resource *res;
		void *regs = platform_devm_map_resource_at(pdev, 0, &res);
		// A mapping error travels in irq as its negative code, so one check covers both steps:
		// -ENOMEM is returned as it is, while an interrupt number of 0 becomes -ENXIO.
		int irq = is_error_ptr(regs) ? int(ptr_error(regs))
					     : platform_irq_lookup(pdev, 0, nullptr);
		if (irq <= 0) {
			err = irq ? irq : -ENXIO;
			usb_put_hcd(hcd);
			goto pool;
		}
		hcd->regs = regs;
		hcd->regs_start = u32(res->start);
		// The resource's end is inclusive: 0x0d040000 to 0x0d0400ff gives 0x100.
		hcd->regs_len = u32(res->end - res->start + 1);
		// Needs hcd->regs already set, and must precede usb_add_hcd, because the driver's
		// callbacks work through the pointers filled in here.
		fill(hcd, unsigned(irq));
		err = usb_add_hcd(hcd, unsigned(irq), 0);
		if (err) {
			usb_put_hcd(hcd);
			goto pool;
		}
		return 0;
	}
pool:
	hlwd_bounce_pool_detach(dev);
detach:
	of_reserved_mem_device_detach(dev);
	return err;
}

// The controller is removed before its bounce pool and coherent area, which its transfers may use
// until then.
extern "C" void hlwd_usb_remove(platform_device *pdev)
{
	device *dev = &pdev->dev;
	auto *hcd = static_cast<usb_hcd *>(dev_get_drvdata(dev));
	usb_remove_hcd(hcd);
	usb_put_hcd(hcd);
	hlwd_bounce_pool_detach(dev);
	of_reserved_mem_device_detach(dev);
}

extern "C" void hlwd_usb_shutdown(platform_device *pdev)
{
	auto *hcd = static_cast<usb_hcd *>(dev_get_drvdata(&pdev->dev));
	if (hcd && hcd->driver->shutdown)
		hcd->driver->shutdown(hcd);
}

namespace
{
void ehci_hlwd_fill(usb_hcd *hcd, unsigned irq)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	// Must precede the first ehci_read_reg, which picks the byte order from it. A capability word
	// of 0x01000010 would otherwise read as 0x10000001, putting regs at caps + 0x01 instead of
	// caps + 0x10.
	ehci->quirks |= EHCI_QUIRK_BIG_ENDIAN_REGS;
	ehci->caps = static_cast<u8 *>(hcd->regs);
	ehci->regs = ehci->caps + (ehci_read_reg(ehci, ehci->caps + EHCI_CAP_WORD) & 0xff);
	ehci->hcs_params = ehci_read_reg(ehci, ehci->caps + EHCI_HCSPARAMS);
	ehci->irq = irq;
}

int ehci_hlwd_probe(platform_device *pdev)
{
	return hlwd_usb_probe(pdev, &ehci_console_driver, ehci_hlwd_fill);
}

// The empty entry ends the table.
const of_match_entry ehci_hlwd_ids[] = {{"", "", "nintendo,hollywood-usb-ehci", nullptr}, {}};

constinit platform_driver ehci_hlwd_driver = {
    .probe = ehci_hlwd_probe,
    .remove = hlwd_usb_remove,
    .shutdown = hlwd_usb_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .drv = {.name = "ehci-hlwd", .of_match_table = ehci_hlwd_ids},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};
} // namespace

extern "C" int ehci_hlwd_init(void)
{
	if (usb_disabled())
		return -ENODEV;
	int err = __platform_driver_register(&ehci_hlwd_driver, nullptr, "ehci_hcd");
	return err < 0 ? err : 0;
}
device_initcall(ehci_hlwd_init);
