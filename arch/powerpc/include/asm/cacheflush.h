/*
 * Making stored instructions visible to instruction fetch: the data-cache
 * block is written back, then the instruction-cache block is invalidated.
 */
#pragma once

#include <norva/types.h>

static inline void flush_icache_word(const void *addr)
{
	__asm__ __volatile__("dcbst 0,%0\n\t"
			     "sync\n\t"
			     "icbi 0,%0\n\t"
			     "sync\n\t"
			     "isync"
			     :
			     : "r"(addr)
			     : "memory");
}
