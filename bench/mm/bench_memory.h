/*
 * What the host benchmarks of the memory allocators share: host memory set
 * up as the console's physical memory at start-up, and the two sides of a
 * comparison run in turn, round after round, each keeping its best round
 * (the one least disturbed by the other work on the machine).
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "../timing.h"

/* The kernel's interfaces (its headers clash with the host C library's). */
extern "C" {
extern uintptr_t host_linear_offset;
int memblock_add(uint32_t base, uint32_t size);
void memory_set_up(unsigned long normal_max_pfn);
void memory_core_set_up(void);
}

/* pages of host memory as physical memory from 0, the page allocator running; false on failure. */
inline bool bench_memory_set_up(unsigned long pages)
{
	void *ram = aligned_alloc(4096, pages * 4096);
	if (!ram)
		return false;
	host_linear_offset = reinterpret_cast<uintptr_t>(ram);
	if (memblock_add(0, uint32_t(pages * 4096)))
		return false;
	memory_set_up(pages);
	memory_core_set_up();
	return true;
}

/* The best round of each side, in seconds. */
template <typename Ours, typename Ref>
inline void bench_best_rounds(int rounds, Ours ours_fn, Ref ref_fn, double *ours, double *ref)
{
	*ours = *ref = 1e30;
	for (int r = 0; r < rounds; r++) {
		*ours = std::min(*ours, best_seconds(1, ours_fn));
		*ref = std::min(*ref, best_seconds(1, ref_fn));
	}
}
