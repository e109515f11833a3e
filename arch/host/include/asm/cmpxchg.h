/* Word compare-and-exchange and exchange of the hosted layer. */
#pragma once

#include <norva/types.h>

static inline u32 arch_cmpxchg32(volatile u32 *p, u32 old, u32 val)
{
	__atomic_compare_exchange_n(p, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}

static inline u32 arch_xchg32(volatile u32 *p, u32 val)
{
	return __atomic_exchange_n(p, val, __ATOMIC_SEQ_CST);
}
