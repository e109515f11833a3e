/*
 * Faulting pages in ahead of use on a fake address space: populated and
 * locked mappings, a locked heap, heap-like memory mapped over a range,
 * a locked stack's growth, and stack growth from under the read lock.
 */
#include "area_test_fixture.h"

#include <asm/current.h>
#include <norva/gup.h>
#include <norva/sched.h>

namespace
{

constexpr unsigned long BASE = 0x30000000;
constexpr unsigned long PRIVATE_ANON = MAP_PRIVATE | MAP_ANONYMOUS;
constexpr u32 RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

struct Populate : CurrentSpace {
	void SetUp() override
	{
		CurrentSpace::SetUp();
		write_unlock(); /* the calls take the map lock themselves */
	}
	/* The pages of [start, start + pages) with a present, writable entry. */
	unsigned writable(unsigned long start, unsigned pages)
	{
		unsigned n = 0;
		for (unsigned i = 0; i < pages; i++) {
			ppc_pte e = entry_at(start + i * PAGE_SIZE);
			n += pte_present(e) && (e & _PAGE_RW);
		}
		return n;
	}
};

TEST_F(Populate, PopulatedAndLockedMappingsAreFaultedInAtOnce)
{
	struct Case {
		unsigned long flags;
		unsigned present;
		u32 locked;
	} cases[] = {
	    {PRIVATE_ANON, 0, 0},
	    {PRIVATE_ANON | MAP_POPULATE, 4, 0},
	    {PRIVATE_ANON | MAP_LOCKED, 4, 4},
	};
	unsigned long at = BASE;
	u32 locked = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.flags);
		ASSERT_EQ(
		    mmap_by_descriptor(&mm, at, 0x4000, 0x3, c.flags | MAP_FIXED, ULONG_MAX, 0),
		    long(at));
		EXPECT_EQ(writable(at, 4), c.present);
		locked += c.locked;
		EXPECT_EQ(mm.locked_pages, locked);
		at += 0x10000;
	}
}

TEST_F(Populate, ALockedHeapFaultsItsGrowthIn)
{
	constexpr unsigned long HEAP = 0x10010000;
	mm.data_start = 0x10000000;
	mm.data_end = mm.heap_start = mm.brk = HEAP;
	mm.default_flags = VM_LOCKED;
	EXPECT_EQ(mm_brk(&mm, HEAP + 0x2000), HEAP + 0x2000);
	EXPECT_EQ(writable(HEAP, 2), 2u);
	EXPECT_EQ(mm.locked_pages, 2u);
}

TEST_F(Populate, HeapLikeMemoryReplacesWhatIsThere)
{
	write_lock();
	vm_area_struct *old = add_area(BASE, 2, RW | VM_ACCOUNT);
	write_fault(old, BASE);
	write_unlock();
	EXPECT_EQ(brk_map_range(BASE, 0x1800, true), 0);
	write_lock();
	vm_area_struct *a = mm_find_vma_at_or_after(&mm, BASE);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->start, BASE);
	EXPECT_EQ(a->end, BASE + 0x2000) << "the length rounded up to pages";
	EXPECT_TRUE(a->flags & VM_EXEC);
	EXPECT_TRUE(a->flags & VM_ACCOUNT);
	EXPECT_FALSE(pte_present(entry_at(BASE))) << "the old page is gone";
	write_unlock();
	EXPECT_EQ(brk_map_range(BASE + 0x10000, 0, false), 0);
	EXPECT_EQ(brk_map_range(BASE + 0x10000, ~0ul, false), -ENOMEM);
	EXPECT_EQ(brk_map_range(TASK_SIZE - 0x1000, 0x2000, false), -ENOMEM) << "past the top";
}

TEST_F(Populate, ALockedStackFaultsItsGrowthIn)
{
	constexpr unsigned long TOP = 0xa0000000;
	write_lock();
	vm_area_struct *s = add_area(TOP - 0x1000, 1, RW | VM_GROWSDOWN | VM_LOCKED);
	EXPECT_EQ(mm_find_or_grow_stack(&mm, TOP - 0x2000), s);
	EXPECT_EQ(writable(TOP - 0x2000, 1), 1u);
	EXPECT_EQ(writable(TOP - 0x1000, 1), 0u) << "only the grown page";
}

TEST_F(Populate, StackGrowthFromUnderTheReadLock)
{
	constexpr unsigned long TOP = 0xa0000000;
	write_lock();
	vm_area_struct *s = add_area(TOP - 0x1000, 1, RW | VM_GROWSDOWN);
	add_area(0x40000000, 1, RW);
	write_to_read();
	EXPECT_EQ(mm_grow_stack_relocking(&mm, TOP - 0x1ffc), s);
	EXPECT_EQ(s->start, TOP - 0x2000);
	EXPECT_EQ(mm.map_lock.count_word & RWSEM_WRITER, 0u) << "held for reading again";
	EXPECT_NE(mm.map_lock.count_word, 0u);
	EXPECT_EQ(mm_grow_stack_relocking(&mm, 0x40000000 + 0x1000 + 0x10000), nullptr)
	    << "within the guard gap above another area";
	EXPECT_EQ(mm.map_lock.count_word, 0u) << "released on failure";
}

} // namespace
