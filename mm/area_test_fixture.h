/*
 * Host-test fixture of the address-space code: the real page allocator
 * over a fake RAM of host memory, the area and anonymous-root caches, and
 * an address space with its page directory, whose map lock the test holds
 * for writing unless it says otherwise.
 */
#pragma once

#include "../lib/test_errno.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ram.h"

#include <asm/host_rcu.h>
#include <asm/linear_map.h>
#include <norva/maple_tree.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_debug.h>
#include <norva/mm_fault.h>
#include <norva/pgtable.h>
#include <norva/rmap.h>
#include <norva/vmstat.h>

#include <asm/current.h>
#include <norva/sched.h>

struct AddressSpace : ::testing::Test {
	static constexpr unsigned long RAM_PAGES = 4096;
	fake_ram ram;
	mm_struct mm = {};

	static void caches_once()
	{
		static bool done;
		if (done)
			return;
		done = true;
		maple_tree_boot_init();
		area_cache_init();
		anon_root_cache_init();
	}

	/* The test holds and drops the map lock across calls. */
	void write_lock() NO_THREAD_SAFETY_ANALYSIS { down_write(&mm.map_lock); }
	void write_unlock() NO_THREAD_SAFETY_ANALYSIS { up_write(&mm.map_lock); }
	void read_unlock() NO_THREAD_SAFETY_ANALYSIS { up_read(&mm.map_lock); }
	void write_to_read() NO_THREAD_SAFETY_ANALYSIS { downgrade_write(&mm.map_lock); }
	/* From holding it for reading to holding it for writing. */
	void read_to_write()
	{
		read_unlock();
		write_lock();
	}

	void SetUp() override
	{
		ram.begin(RAM_PAGES);
		if (HasFatalFailure())
			return;
		ASSERT_EQ(memblock_reserve((RAM_PAGES - 1024) * PAGE_SIZE, 1024 * PAGE_SIZE), 0);
		memory_core_set_up();
		/* The zero page inside the fake RAM, so that its pfn has a page record. */
		zero_page_pfn = RAM_PAGES - 1;
		caches_once();
		ppc_context_reset();
		ASSERT_EQ(mm_fields_init(&mm, get_current()), &mm);
		write_lock();
	}

	void TearDown() override
	{
		if (load_once(mm.map_lock.count_word) & RWSEM_WRITER)
			write_unlock();
		/* Freed tree nodes and tables live in the fake RAM: released before it goes. */
		ram.end();
	}

	/* An area of pages at start, installed in the tree. */
	vm_area_struct *add_area(unsigned long start, unsigned pages, u32 flags,
				 const vm_area_operations *ops = nullptr)
	{
		vm_area_struct *a = area_alloc(&mm);
		EXPECT_NE(a, nullptr);
		a->start = u32(start);
		a->end = u32(start + pages * PAGE_SIZE);
		a->flags = flags;
		a->page_prot = vm_get_page_prot(flags);
		a->ops = ops;
		EXPECT_EQ(area_install(&mm, a), 0);
		return a;
	}

	/* A user write fault at addr, with the map lock held for reading meanwhile. */
	void write_fault(vm_area_struct *a, unsigned long addr) NO_THREAD_SAFETY_ANALYSIS
	{
		write_to_read();
		ASSERT_EQ(mm_fault_resolve(a, addr, PF_REQ_USER | PF_REQ_WRITE), 0u);
		read_to_write();
	}

	/* The entry at addr, or 0 without a table. */
	ppc_pte entry_at(unsigned long addr)
	{
		u32 dir = *mm_dir_entry(&mm, addr);
		if (!dir)
			return 0;
		return static_cast<ppc_pte *>(__va(dir))[pte_index(addr)];
	}

	/* The areas in address order, as [start, end) pairs. */
	std::vector<std::pair<u32, u32>> areas()
	{
		std::vector<std::pair<u32, u32>> out;
		area_iterator it;
		area_iter_init(&it, &mm, 0);
		while (vm_area_struct *a = area_iter_next(&it))
			out.emplace_back(a->start, a->end);
		return out;
	}
};

/* The same with the running task in the test's address space. */
struct CurrentSpace : AddressSpace {
	mm_struct *saved_mm = nullptr;
	void SetUp() override
	{
		AddressSpace::SetUp();
		saved_mm = get_current()->mm;
		get_current()->mm = &mm;
	}
	void TearDown() override
	{
		get_current()->mm = saved_mm;
		AddressSpace::TearDown();
	}
};
