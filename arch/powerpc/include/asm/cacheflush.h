/*
 * Making stored instructions visible to instruction fetch: the data-cache
 * block is written back, then the instruction-cache block is invalidated.
 */
#pragma once

#include <asm/page.h>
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

/*
 * The same over every line of [start, end) (line aligned): all data blocks
 * written back behind one sync, then all instruction blocks invalidated,
 * with one sync and isync at the end.
 */
static inline void flush_icache_lines(uintptr_t start, uintptr_t end)
{
	for (uintptr_t a = start; a < end; a += L1_CACHE_BYTES)
		__asm__ __volatile__("dcbst 0,%0" : : "r"(a) : "memory");
	__asm__ __volatile__("sync" : : : "memory");
	for (uintptr_t a = start; a < end; a += L1_CACHE_BYTES)
		__asm__ __volatile__("icbi 0,%0" : : "r"(a) : "memory");
	__asm__ __volatile__("sync\n\tisync" : : : "memory");
}
