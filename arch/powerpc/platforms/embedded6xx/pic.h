/*
 * The console's two interrupt controllers: the Flipper controller in the
 * processor interface (the processor's external-interrupt input) and the
 * Dodavaziv controller cascaded on one of its lines.
 */
#pragma once

#include <norva/irqdomain.h>
#include <norva/types.h>

/* Register offsets (32-bit, big-endian). */
#define FLIPPER_ICR   0x00 /* cause: write 1 to clear */
#define FLIPPER_IMR   0x04 /* mask: 1 enables the line */
#define HLWD_PPC_FLAG 0x00
#define HLWD_PPC_MASK 0x04
#define HLWD_ARM_FLAG 0x08
#define HLWD_ARM_MASK 0x0c

extern "C" {
/* The machine's interrupt set-up steps (device tree, mapping, domain). */
void flipper_pic_setup(void);
void hlwd_pic_setup(void);

/* The controllers over an already mapped register block. */
irq_domain *flipper_pic_init(fwnode *node, volatile void *base);
irq_domain *hlwd_pic_init(fwnode *node, volatile void *base, unsigned parent_irq);

unsigned flipper_pending_irq(void);
void flipper_mask_all(void);
void hlwd_mask_all(void);
void hlwd_cascade(irq_desc *desc);

/* The suspend and resume steps (system-core operations). */
int flipper_pic_suspend(void);
void flipper_pic_resume(void);
int hlwd_pic_suspend(void);
void hlwd_pic_resume(void);
}
