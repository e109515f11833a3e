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

/* The hard- and soft-interrupt stacks (8 KB at a 16 KB boundary), null until set up. */
extern void *ppc_hardirq_stack;
extern void *ppc_softirq_stack;
/* The offset of the first frame pushed onto an interrupt stack. */
#define PPC_IRQ_STACK_FRAME 0x1ff0
/* Calls fn(arg) on another stack, whose first frame is at sp (assembly on the console). */
void ppc_call_on_stack(void (*fn)(void *), void *arg, void *sp);
/* Runs fn(arg) on the interrupt stack base unless the caller already is on it. */
void ppc_run_on_irq_stack(void *base, void (*fn)(void *), void *arg);

void ppc_do_irq(saved_regs *regs);
/* Boot: the board's interrupt set-up; a machine without a get-interrupt hook stops here. */
void ppc_irq_init(void);
/* The inner step: the board's pending line, or a spurious count. */
void ppc_irq_dispatch(void);
unsigned long ppc_virq_to_hw(unsigned irq);
[[nodiscard]] int ppc_show_interrupts(seq_buf *s, int prec);
u64 ppc_irq_stat_sum(void);
}
