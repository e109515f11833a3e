/*
 * The reset-switch driver: Flipper line 1 fires on press and release; a
 * press (the cause register's released bit clear) runs the kernel's
 * Ctrl-Alt-Del action. The platform driver that finds the block and the
 * line in the device tree waits for platform devices.
 */
#include <asm/io.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/platform_device.h>
#include <norva/reboot.h>
#include <norva/slab.h>

#include <asm/pgtable.h>

#include "gcn_rsw.h"

extern "C" {
// Answers the reset switch's interrupt by reading the cause register and starting the reboot
// action when the released bit is clear. A release is reported as handled too, because the same
// line signals both. Probing maps the block, looks up the line and hands both to gcn_rsw_attach()
// in one allocated record, which is the handler's cookie; removal undoes this in reverse.
irqreturn_t gcn_rsw_handler(int, void *cookie)
{
	auto *rsw = static_cast<rsw_drvdata *>(cookie);
	if (!(in_be32(rsw->regs) & RSW_RELEASED))
		reboot_ctrl_alt_del();
	return IRQ_HANDLED;
}

int gcn_rsw_attach(rsw_drvdata *rsw)
{
	// The handler can run as soon as this succeeds, so the record's registers must already be set.
	int ret = request_irq(rsw->irq, gcn_rsw_handler, IRQF_COND_ONESHOT, "gcn-rsw", rsw);
	if (ret)
		pr_err("gcn-rsw: request of IRQ %d failed\n", int(rsw->irq));
	return ret;
}

void gcn_rsw_detach(rsw_drvdata *rsw)
{
	(void)free_irq(rsw->irq, rsw);
}
}

namespace
{
int gcn_rsw_probe(platform_device *pdev)
{
	void *regs = of_iomap(pdev->dev.of_node, 0);
	if (!regs) {
		pr_err("gcn-rsw: no io memory range found\n");
		return -ENODEV;
	}
	int irq = platform_irq_lookup_optional(pdev, 0);
	if (irq < 0) {
		pr_err("gcn-rsw: no irq found\n");
		// Each failure from here on releases what was obtained before it, so a failed probe leaves
		// no mapping or memory behind.
		iounmap(regs);
		return -ENODEV;
	}
	auto *rsw = static_cast<rsw_drvdata *>(kzalloc(sizeof(rsw_drvdata), GFP_KERNEL));
	if (!rsw) {
		pr_err("gcn-rsw: failed to allocate rsw_drvdata\n");
		iounmap(regs);
		return -ENOMEM;
	}
	rsw->regs = static_cast<volatile u32 *>(regs);
	rsw->irq = unsigned(irq);
	int ret = gcn_rsw_attach(rsw);
	if (ret) {
		kfree(rsw);
		iounmap(regs);
		return ret;
	}
	dev_set_drvdata(&pdev->dev, rsw);
	return 0;
}

void gcn_rsw_remove(platform_device *pdev)
{
	auto *rsw = static_cast<rsw_drvdata *>(dev_get_drvdata(&pdev->dev));
	// The interrupt goes first, because the handler reads through both the record and the mapping.
	// The record goes last, as it holds the mapping's address.
	gcn_rsw_detach(rsw);
	iounmap(rsw->regs);
	kfree(rsw);
}

// The empty entry ends the table.
const of_match_entry gcn_rsw_ids[] = {
    {"", "", "nintendo,flipper-pi", nullptr}, {"", "", "nintendo,hollywood-pi", nullptr}, {}};
constinit platform_driver gcn_rsw_driver = {
    .probe = gcn_rsw_probe,
    .remove = gcn_rsw_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .drv = {.name = "gcn-rsw", .of_match_table = gcn_rsw_ids},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};
} // namespace

extern "C" int gcn_rsw_driver_init(void)
{
	pr_info("%s - version %s\n", "Nintendo GameCube/Wii Reset SWitch (RSW) driver", "1.2t");
	return __platform_driver_register(&gcn_rsw_driver, nullptr, "gcn_rsw");
}
device_initcall(gcn_rsw_driver_init);
