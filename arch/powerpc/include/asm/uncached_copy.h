/*
 * Copies between cached memory and uncached (coherent) memory, where the
 * cache-line zeroing that memcpy uses takes an alignment exception: eight
 * words at a time with a load-multiple and a store-multiple.
 */
#pragma once

#include <norva/types.h>

/* n bytes, a multiple of 32; both addresses word aligned. */
static inline void copy_lines_uncached(volatile void *to, const volatile void *from,
				       unsigned long n)
{
	auto *d = static_cast<volatile u8 *>(to);
	auto *s = static_cast<const volatile u8 *>(from);
	for (; n >= 32; n -= 32, d += 32, s += 32)
		asm volatile("lmw 24,0(%0)\n\tstmw 24,0(%1)"
			     :
			     : "b"(s), "b"(d)
			     : "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31", "memory");
}
