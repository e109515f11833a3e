/*
 * The time base and decrementer registers. The host tests have their own
 * asm/time.h whose reads come from a script the test sets.
 */
#pragma once

#include <norva/types.h>

static inline u32 ppc_mftbu(void)
{
	u32 v;
	__asm__ __volatile__("mftbu %0" : "=r"(v));
	return v;
}

static inline u32 ppc_mftbl(void)
{
	u32 v;
	__asm__ __volatile__("mftb %0" : "=r"(v));
	return v;
}

static inline void ppc_set_dec(u32 v)
{
	__asm__ __volatile__("mtdec %0" : : "r"(v) : "memory");
}
