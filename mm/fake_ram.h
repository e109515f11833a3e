/*
 * Host-test helper: the real page allocator over a fake RAM of host
 * memory. begin() hands the memory to the boot allocator and sets up the
 * page records; the caller may reserve ranges before memory_core_set_up()
 * turns the rest into free pages. end() gives it all back.
 *
 * fake_ram_buffer: a test's kernel-memory buffer taken from that RAM, so
 * that code looking up the buffer's pages (direct I/O, scatter lists)
 * finds their records; a buffer of the test's own (on the stack, in the
 * fixture) has none.
 */
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include <asm/host_rcu.h>
#include <asm/linear_map.h>
#include <norva/gfp.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/vmstat.h>

struct fake_ram {
	void *ram = nullptr;
	uintptr_t saved_offset = host_linear_offset;

	void begin(unsigned long pages)
	{
		memblock_reset();
		vmstat_reset();
		init_on_alloc = init_on_free = false;
		/* As after start-up: allocations may sleep, do I/O and call file systems. */
		gfp_global_mask = ~gfp_mask(0);
		ram_pages_total = 0;
		ram = aligned_alloc(PAGE_SIZE, pages * PAGE_SIZE);
		ASSERT_NE(ram, nullptr);
		host_linear_offset = reinterpret_cast<uintptr_t>(ram);
		ASSERT_EQ(memblock_add(0, pages * PAGE_SIZE), 0);
		memory_set_up(pages);
	}
	/* Freed records that live in the fake RAM are released before it goes. */
	void end()
	{
		host_rcu_quiescent();
		memblock_reset();
		host_linear_offset = saved_offset;
		free(ram);
		ram = nullptr;
	}
};

struct fake_ram_buffer {
	page *pages = nullptr;
	unsigned order = 0;
	u8 *bytes = nullptr;

	/* At least `size` bytes of whole pages, page-aligned. */
	void take(size_t size)
	{
		while ((PAGE_SIZE << order) < size)
			order++;
		pages = alloc_pages(GFP_KERNEL, order);
		ASSERT_NE(pages, nullptr);
		bytes = static_cast<u8 *>(page_address(pages));
	}
	size_t size() const { return PAGE_SIZE << order; }
	~fake_ram_buffer()
	{
		if (pages)
			__free_pages(pages, order);
	}
};
