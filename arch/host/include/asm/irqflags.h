/* External-interrupt enable of the hosted layer: a simulated MSR. */
#pragma once

#include <asm/reg.h> /* MSR_EE */

extern "C" unsigned long host_msr;

/* The whole simulated machine state, for code that reads or sets more than EE. */
static inline unsigned long arch_mfmsr(void)
{
	return __atomic_load_n(&host_msr, __ATOMIC_RELAXED);
}
static inline void arch_mtmsr(unsigned long msr)
{
	host_msr = msr;
}

static inline unsigned long arch_local_save_flags(void)
{
	return __atomic_load_n(&host_msr, __ATOMIC_RELAXED);
}
static inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = host_msr;
	host_msr = flags & ~MSR_EE;
	return flags;
}
static inline void arch_local_irq_restore(unsigned long flags)
{
	host_msr = flags;
}
static inline void arch_local_irq_disable(void)
{
	host_msr &= ~MSR_EE;
}
static inline void arch_local_irq_enable(void)
{
	host_msr |= MSR_EE;
}
static inline bool arch_irqs_disabled_flags(unsigned long flags)
{
	return !(flags & MSR_EE);
}
