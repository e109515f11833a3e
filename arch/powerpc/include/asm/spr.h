/*
 * Access to the special-purpose and segment registers and the translation
 * instructions (tlbie). Register numbers and bits are in asm/reg.h; the host
 * tests have their own asm/spr.h with a register file and a log.
 */
#pragma once

#include <asm/reg.h>
#include <norva/compiler.h>
#include <norva/types.h>

#define mfspr(rn)                                                                \
	({                                                                       \
		unsigned long rval_;                                             \
		__asm__ __volatile__("mfspr %0," __stringify(rn) : "=r"(rval_)); \
		rval_;                                                           \
	})
#define mtspr(rn, v)                                        \
	__asm__ __volatile__("mtspr " __stringify(rn) ",%0" \
			     :                              \
			     : "r"((unsigned long)(v))      \
			     : "memor"                      \
			       "y")

static inline u32 mfpvr(void)
{
	return u32(mfspr(SPR_PVR));
}

/* Segment register n (0-15), addressed by an effective address in it. */
static inline u32 mfsr(unsigned n)
{
	u32 v;
	__asm__ __volatile__("mfsrin %0,%1" : "=r"(v) : "r"(n << 28));
	return v;
}
static inline void mtsr(unsigned n, u32 v)
{
	__asm__ __volatile__("mtsrin %0,%1" : : "r"(v), "r"(n << 28) : "memory");
}

/* Invalidates the TLB congruence class of ea in both TLBs. */
static inline void tlbie(unsigned long ea)
{
	__asm__ __volatile__("tlbie %0" : : "r"(ea) : "memory");
}

static inline void ppc_sync(void)
{
	__asm__ __volatile__("sync" : : : "memory");
}
static inline void ppc_isync(void)
{
	__asm__ __volatile__("isync" : : : "memory");
}
