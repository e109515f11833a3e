/* The console's reset switch: a press runs the Ctrl-Alt-Del action. */
#pragma once

#include <norva/interrupt.h>
#include <norva/types.h>

/* Processor-interface cause register: this bit is set while the switch is released. */
#define RSW_RELEASED 0x10000u

struct rsw_drvdata {
	volatile u32 *regs;
	unsigned irq;
};

extern "C" {
irqreturn_t gcn_rsw_handler(int irq, void *cookie);
/* Requests the switch's interrupt for a mapped block: 0 or the request's error. */
[[nodiscard]] int gcn_rsw_attach(rsw_drvdata *rsw);
void gcn_rsw_detach(rsw_drvdata *rsw);
/* Registers the platform driver "gcn-rsw" (start-up, once platform devices exist). */
[[nodiscard]] int gcn_rsw_driver_init(void);
}
