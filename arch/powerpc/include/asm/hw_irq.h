/*
 * The architecture's side of interrupts: the external-interrupt handler,
 * its statistics and the extra rows of /proc/interrupts.
 */
#pragma once

#include <norva/seq_buf.h>
#include <norva/types.h>

struct saved_regs;

/* Interrupt statistics of the one processor. */
struct ppc_irq_counters {
	u32 softirq_pending; /* owned by the soft-interrupt core */
	u32 timer_irqs_event;
	u32 broadcast_irqs_event;
	u32 timer_irqs_others;
	u32 pmu_irqs;
	u32 mce_exceptions;
	u32 spurious_irqs;
	u32 sreset_irqs;
};
static_assert(sizeof(ppc_irq_counters) == 32);

extern "C" {
extern ppc_irq_counters ppc_irq_stat;
/* The interrupt being handled, for the interrupt core and profiling. */
extern saved_regs *ppc_irq_regs;

void ppc_do_irq(saved_regs *regs);
/* Boot: the board's interrupt set-up; a machine without a get-interrupt hook stops here. */
void ppc_irq_init(void);
/* The inner step: the board's pending line, or a spurious count. */
void ppc_irq_dispatch(void);
unsigned long ppc_virq_to_hw(unsigned irq);
[[nodiscard]] int ppc_show_interrupts(seq_buf *s, int prec);
u64 ppc_irq_stat_sum(void);
}
