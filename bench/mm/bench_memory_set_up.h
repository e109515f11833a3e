/*
 * Host memory set up as the console's physical memory at start-up, for the
 * host benchmarks. Apart from bench_memory.h so that a benchmark built
 * against the kernel's headers can take it without the host's timing
 * headers, which clash with them.
 */
#pragma once

#include <cstdint>
#include <cstdlib>

/* The kernel's interfaces, declared as its headers do. */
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
