/*
 * The reset-switch driver: Flipper line 1 fires on press and release; a
 * press (the cause register's released bit clear) runs the kernel's
 * Ctrl-Alt-Del action. The platform driver that finds the block and the
 * line in the device tree waits for platform devices.
 */
#include <asm/io.h>
#include <norva/interrupt.h>
#include <norva/printk.h>
#include <norva/reboot.h>

#include "gcn_rsw.h"

extern "C" {
irqreturn_t gcn_rsw_handler(int, void *cookie)
{
	auto *rsw = static_cast<rsw_drvdata *>(cookie);
	if (!(in_be32(rsw->regs) & RSW_RELEASED))
		reboot_ctrl_alt_del();
	return IRQ_HANDLED;
}

int gcn_rsw_attach(rsw_drvdata *rsw)
{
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
