/*
 * The interrupt hooks of the hosted layer: raising the work interrupt
 * counts, the tests say whether the tick is stopped, and the idle halt
 * records the HID0 it was given.
 */
#include <asm/host_irq.h>
#include <asm/idle.h>
#include <norva/irq_work.h>

extern "C" {
unsigned host_irq_work_raised;
bool host_tick_stopped;
u32 host_idle_hid0;
unsigned host_idle_halts;

/* The halt returns at once, as after the interrupt that ends it. */
void ppc_idle_enter(u32 hid0)
{
	host_idle_hid0 = hid0;
	host_idle_halts++;
}

void arch_irq_work_raise(void)
{
	host_irq_work_raised++;
}

bool tick_nohz_tick_stopped(void)
{
	return host_tick_stopped;
}
}
