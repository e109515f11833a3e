/*
 * For host tests: page memory. A block of host memory serves as physical
 * memory from address 0; its top pages stay reserved, the rest goes to
 * the page allocator.
 */
#pragma once

#include <norva/memblock.h>
#include <norva/mm.h>

#include <asm/linear_map.h>

#include <cstdlib>

/* Sets up pages of memory with the top reserved ones kept back: false on a failure. */
inline bool test_page_memory_set_up(unsigned long pages, unsigned long reserved)
{
	void *ram = aligned_alloc(PAGE_SIZE, pages * PAGE_SIZE);
	if (!ram)
		return false;
	host_linear_offset = reinterpret_cast<uintptr_t>(ram);
	memblock_reset();
	if (memblock_add(0, pages * PAGE_SIZE))
		return false;
	memory_set_up(pages);
	if (memblock_reserve((pages - reserved) * PAGE_SIZE, reserved * PAGE_SIZE))
		return false;
	memory_core_set_up();
	return true;
}
