/* External-interrupt enable (MSR EE) save and restore. */
#pragma once

#include <norva/types.h>

#include <asm/reg.h> /* MSR_EE */

/* Masks external interrupts by rewriting the MSR with EE cleared; the word a save returns goes to
   its matching restore, so nested sections unwind in order. */
static inline unsigned long arch_mfmsr(void)
{
	unsigned long msr;
	__asm__ __volatile__("mfmsr %0" : "=r"(msr));
	return msr;
}

static inline void arch_mtmsr(unsigned long msr)
{
	/* The memory clobber stops the compiler moving loads and stores across the switch. */
	__asm__ __volatile__("mtmsr %0; isync" : : "r"(msr) : "memory");
}

static inline unsigned long arch_local_save_flags(void)
{
	return arch_mfmsr();
}

static inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = arch_mfmsr();
	arch_mtmsr(flags & ~MSR_EE);
	return flags;
}

static inline void arch_local_irq_restore(unsigned long flags)
{
	/* Writes the whole saved MSR, so changes to other bits since the save are undone too. */
	arch_mtmsr(flags);
}

static inline void arch_local_irq_disable(void)
{
	arch_mtmsr(arch_mfmsr() & ~MSR_EE);
}

static inline void arch_local_irq_enable(void)
{
	arch_mtmsr(arch_mfmsr() | MSR_EE);
}

static inline bool arch_irqs_disabled_flags(unsigned long flags)
{
	return !(flags & MSR_EE);
}
