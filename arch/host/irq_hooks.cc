/*
 * The work-interrupt hooks of the hosted layer: raising counts, and the
 * tests say whether the tick is stopped.
 */
#include <asm/host_irq.h>
#include <norva/irq_work.h>

extern "C" {
unsigned host_irq_work_raised;
bool host_tick_stopped;

void arch_irq_work_raise(void)
{
	host_irq_work_raised++;
}

bool tick_nohz_tick_stopped(void)
{
	return host_tick_stopped;
}
}
