/*
 * The console's least bodies of services that the host tests take from the
 * hosted layer instead (arch/host): the preemption count and the tick
 * counter. Each goes when its owner (the scheduler, the time subsystem)
 * supplies the real one.
 *
 * The preemption count of the one processor is word 0 of the running task's
 * record (bits 0-7 preemption, 8-15 soft interrupts, 24-27 hard
 * interrupts). Until the scheduler exists nothing can preempt, so lowering
 * the count to zero has no preemption point to enter yet.
 */
#include <asm/current.h>
#include <norva/jiffies.h>
#include <norva/preempt.h>
#include <norva/types.h>

namespace
{
/* r2 names the running task from the kernel's first translated instruction on. */
inline int *count_word(void)
{
	return reinterpret_cast<int *>(get_current());
}
} // namespace

extern "C" {

/* It stands still until the tick exists. */
volatile unsigned long jiffies;

void preempt_count_add(int val)
{
	*count_word() += val;
}

void preempt_count_sub(int val)
{
	*count_word() -= val;
}

int preempt_count(void)
{
	return load_once(*count_word());
}
}
