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
 * with one sync and isync at the end. Runs of eight lines take one loop
 * step each, the lines addressed from one base by offsets kept in
 * registers; the lines left over go one at a time.
 */
static inline void flush_icache_lines(uintptr_t start, uintptr_t end)
{
	constexpr uintptr_t RUN = 8 * L1_CACHE_BYTES;
	const uintptr_t o1 = L1_CACHE_BYTES, o2 = 2 * o1, o3 = 3 * o1, o4 = 4 * o1, o5 = 5 * o1,
			o6 = 6 * o1, o7 = 7 * o1;
	uintptr_t a = start;
	for (; a < end && end - a >= RUN; a += RUN)
		__asm__ __volatile__("dcbst 0,%0\n\tdcbst %0,%1\n\tdcbst %0,%2\n\t"
				     "dcbst %0,%3\n\tdcbst %0,%4\n\tdcbst %0,%5\n\t"
				     "dcbst %0,%6\n\tdcbst %0,%7"
				     :
				     : "b"(a), "r"(o1), "r"(o2), "r"(o3), "r"(o4), "r"(o5), "r"(o6),
				       "r"(o7)
				     : "memory");
	for (; a < end; a += L1_CACHE_BYTES)
		__asm__ __volatile__("dcbst 0,%0" : : "r"(a) : "memory");
	__asm__ __volatile__("sync" : : : "memory");
	for (a = start; a < end && end - a >= RUN; a += RUN)
		__asm__ __volatile__("icbi 0,%0\n\ticbi %0,%1\n\ticbi %0,%2\n\t"
				     "icbi %0,%3\n\ticbi %0,%4\n\ticbi %0,%5\n\t"
				     "icbi %0,%6\n\ticbi %0,%7"
				     :
				     : "b"(a), "r"(o1), "r"(o2), "r"(o3), "r"(o4), "r"(o5), "r"(o6),
				       "r"(o7)
				     : "memory");
	for (; a < end; a += L1_CACHE_BYTES)
		__asm__ __volatile__("icbi 0,%0" : : "r"(a) : "memory");
	__asm__ __volatile__("sync\n\tisync" : : : "memory");
}
