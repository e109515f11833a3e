/*
 * The time hooks the interrupt core calls on the console (the host tests'
 * hosted layer has its own): deferred interrupt work is raised through the
 * decrementer, and whether the tick is stopped is tick scheduling's answer.
 */
#include <asm/ppc_time.h>
#include <norva/irq_work.h>
#include <norva/tick.h>

extern "C" {

void arch_irq_work_raise(void)
{
	ppc_irq_work_raise();
}

bool tick_nohz_tick_stopped(void)
{
	return tick_is_stopped();
}

} // extern "C"
