/*
 * The hosted layer's RCU test driver over the kernel's own RCU: a test ends
 * a grace period with a quiescent state followed by soft interrupt 9.
 */
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include <asm/host_rcu.h>
#include <norva/interrupt.h>
#include <norva/preempt.h>
#include <norva/rcupdate.h>

namespace
{
void (*publish_hook)(void *);
void *publish_arg;
bool in_hook;
} // namespace

extern "C" {
void host_rcu_quiescent(void)
{
	if (preempt_count()) {
		fprintf(stderr, "hosted layer: grace period inside an RCU reader\n");
		abort();
	}
	softirq_register(RCU_SOFTIRQ, rcu_softirq_action);
	rcu_tiny_quiescent_state();
	softirq_run_pending();
}

size_t host_rcu_pending(void)
{
	size_t n = 0;
	for (rcu_callback *c = rcu_ctrlblk.head; c; c = c->next)
		n++;
	return n;
}

void host_rcu_set_publish_hook(void (*hook)(void *), void *arg)
{
	publish_hook = hook;
	publish_arg = arg;
}

void host_rcu_published(void)
{
	/* A reader run from the hook does not publish; guard against re-entry anyway. */
	if (publish_hook && !in_hook) {
		in_hook = true;
		preempt_disable();
		publish_hook(publish_arg);
		preempt_enable_quiet(); /* no other task to switch to */
		in_hook = false;
	}
}
}
