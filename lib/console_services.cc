/*
 * The console's least bodies of services that the host tests take from the
 * hosted layer instead (arch/host): the interrupt's saved frame, the
 * deferred interrupt work, and the RCU and slab calls of the interrupt core. Each goes when the
 * interrupt core supplies the real one.
 */
#include <asm/hw_irq.h>
#include <asm/ppc_time.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/itimer.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>

extern "C" {

/* The frame the external-interrupt and decrementer entries record. */
saved_regs *irq_current_regs(void)
{
	return ppc_irq_regs;
}

/* Nothing can queue deferred interrupt work until the interrupt core exists. */
void irq_work_run(void) {}

/* No user process exists yet, so no pid names one to signal. */
__attribute__((weak)) int signal_kill_pid_info(int, void *, int)
{
	return -ESRCH;
}

/*
 * The timer soft interrupt links the interrupt core into the image, and
 * with it calls into RCU callbacks and the slab allocator's object sheaves.
 * Nothing reaches those calls at run time until the interrupt controllers
 * are wired in; should one, it stops the kernel. Weak: their owners'
 * bodies replace these.
 */
__attribute__((weak)) void call_rcu(rcu_callback *, void (*)(rcu_callback *))
{
	BUG();
}
__attribute__((weak)) void kvfree_call_rcu(rcu_callback *, void *)
{
	BUG();
}
__attribute__((weak)) object_sheaf *sheaf_prefill(kmem_cache *, gfp_mask, u32)
{
	BUG();
}
__attribute__((weak)) int sheaf_top_up(kmem_cache *, gfp_mask, object_sheaf **, u32)
{
	BUG();
}
__attribute__((weak)) void sheaf_give_back(kmem_cache *, gfp_mask, object_sheaf *)
{
	BUG();
}
__attribute__((weak)) void *slab_sheaf_take_object(kmem_cache *, gfp_mask, object_sheaf *)
{
	BUG();
}
__attribute__((weak)) u32 sheaf_object_count(const object_sheaf *)
{
	BUG();
}
}
