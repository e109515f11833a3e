/*
 * The console's least bodies of services that the host tests take from the
 * hosted layer instead (arch/host): the interrupt's saved frame and the
 * deferred interrupt work. Each goes when its owner supplies the real one.
 */
#include <asm/hw_irq.h>
#include <asm/ppc_time.h>
#include <asm/time.h>
#include <norva/irq_work.h>

struct saved_regs;

extern "C" {

/* The frame the external-interrupt and decrementer entries record. */
saved_regs *irq_current_regs(void)
{
	return ppc_irq_regs;
}

/* The timer interrupt's deferred-work step: the interrupt core's raised and lazy items. */
void irq_work_run(void)
{
	irq_work_run_all();
}
}
