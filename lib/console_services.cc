/*
 * The console's least bodies of services that the host tests take from the
 * hosted layer instead (arch/host): the interrupt's saved frame and the
 * deferred interrupt work. Each goes when the interrupt core supplies the
 * real one.
 */
#include <asm/ppc_time.h>

struct saved_regs;

extern "C" {

/* The external-interrupt entry that records the frame does not exist yet. */
saved_regs *irq_current_regs(void)
{
	return nullptr;
}

/* Nothing can queue deferred interrupt work until the interrupt core exists. */
void irq_work_run(void) {}
}
