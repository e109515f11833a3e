/*
 * The preemption count of the one processor on the console: word 0 of the
 * running task's record (bits 0-7 preemption, 8-15 soft interrupts, 24-27
 * hard interrupts). Until the scheduler exists nothing can preempt, so
 * lowering the count to zero has no preemption point to enter yet. The host
 * tests take the hosted layer's count instead (arch/host/rcu.cc).
 */
#include <asm/current.h>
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
