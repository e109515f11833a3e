/* Word compare-and-exchange and exchange with the reservation instructions. */
#pragma once

#include <norva/types.h>

/* Both loops retry until the conditional store succeeds and return the previous word; here a
   mismatch stores nothing, so the swap happened only if the result equals old. */
static inline u32 arch_cmpxchg32(volatile u32 *p, u32 old, u32 val)
{
	u32 prev;
	__asm__ __volatile__("1:	lwarx	%0,0,%2\n"
			     "	cmpw	0,%0,%3\n"
			     "	bne-	2f\n"
			     "	stwcx.	%4,0,%2\n"
			     "	bne-	1b\n"
			     "2:"
			     : "=&r"(prev), "+m"(*p)
			     : "r"(p), "r"(old), "r"(val)
			     : "cc", "memory");
	return prev;
}

static inline u32 arch_xchg32(volatile u32 *p, u32 val)
{
	u32 prev;
	/* The early clobber keeps prev out of the registers of p and val, which a retry reads again. */
	__asm__ __volatile__("1:	lwarx	%0,0,%2\n"
			     "	stwcx.	%3,0,%2\n"
			     "	bne-	1b"
			     : "=&r"(prev), "+m"(*p)
			     : "r"(p), "r"(val)
			     : "cc", "memory");
	return prev;
}
