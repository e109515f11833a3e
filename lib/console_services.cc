/*
 * The console's least bodies of services that the host tests take from the
 * hosted layer instead (arch/host): the interrupt's saved frame, the
 * deferred interrupt work and the processor hot-plug steps. Each goes when
 * its owner supplies the real one.
 */
#include <asm/ppc_time.h>
#include <norva/cpuhotplug.h>
#include <norva/errno.h>

struct saved_regs;

extern "C" {

/* The external-interrupt entry that records the frame does not exist yet. */
saved_regs *irq_current_regs(void)
{
	return nullptr;
}

/* Nothing can queue deferred interrupt work until the interrupt core exists. */
void irq_work_run(void) {}

/*
 * The one processor never goes down: a step's start-up runs once when
 * asked for, its tear-down never. The table of steps comes with hot-plug.
 */
int __cpuhp_setup_state(int state, const char *name, bool invoke, cpuhp_callback startup,
			cpuhp_callback, bool)
{
	if (state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE || !name)
		return -EINVAL;
	return invoke && startup ? startup(0) : 0;
}
}
