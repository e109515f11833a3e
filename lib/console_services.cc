/*
 * The console's least bodies of services that the host tests take from the
 * hosted layer instead (arch/host): the interrupt's saved frame, the
 * deferred interrupt work, RCU callbacks and the hot-plug steps. Each goes
 * when its subsystem supplies the real one.
 */
#include <asm/ppc_time.h>
#include <norva/cpuhotplug.h>
#include <norva/errno.h>
#include <norva/rcupdate.h>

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
 * Until RCU exists no grace period ever ends on the console: a callback is
 * kept on this list and never run, so what it would free stays allocated
 * (safe, at the cost of the memory). RCU replaces this body.
 */
rcu_callback *rcu_unreleased_callbacks;

void call_rcu(rcu_callback *head, void (*func)(rcu_callback *head))
{
	head->func = func;
	head->next = rcu_unreleased_callbacks;
	rcu_unreleased_callbacks = head;
}

/*
 * Until the hot-plug steps exist: the one processor never goes down, so a
 * step's tear-down never runs and its start-up runs only when asked now.
 */
int __cpuhp_setup_state(int state, const char *name, bool invoke, cpuhp_callback startup,
			cpuhp_callback, bool)
{
	if (state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE || !name)
		return -EINVAL;
	return invoke && startup ? startup(0) : 0;
}
}
