/*
 * What every interrupt handler shares, apart from the interrupt core: the
 * current-interrupt-registers pointer, the interrupt statistics and the
 * soft-interrupt run at the end of a hard interrupt. Kept apart from the
 * external-interrupt handler so that the timer's handler and the
 * soft-interrupt core do not pull the interrupt core into an image.
 *
 * The dedicated soft-interrupt stack comes with the virtually mapped area;
 * until then the soft interrupts run on the interrupted stack.
 */
#include <asm/hw_irq.h>
#include <norva/interrupt.h>

extern "C" {
constinit ppc_irq_counters ppc_irq_stat = {};
constinit saved_regs *ppc_irq_regs;

void ppc_do_softirq_on_own_stack(void)
{
	softirq_run_pending();
}
}
