/*
 * Stacks on a fake address space: the first stack area of a program, a
 * stack grown one page towards a fault below it, and the refusals (the
 * guard gap above an accessible area, an offset too small, not a stack).
 */
/* Before the fixture: the host C library's signal header has a function of a name used here. */
#include <norva/signal.h>

#include "area_test_fixture.h"

#include <asm/current.h>
#include <norva/sched.h>

namespace
{

constexpr u32 STACK = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_GROWSDOWN;
constexpr unsigned long TOP = 0xa0000000;

using Stack = AddressSpace;

TEST_F(Stack, TheFirstAreaIsOnePageBelowTheUserLimit)
{
	write_unlock();
	vm_area_struct *area = nullptr;
	unsigned long top = 0;
	ASSERT_EQ(exec_stack_area_create(&mm, &area, &top), 0);
	write_lock();
	ASSERT_NE(area, nullptr);
	EXPECT_EQ(areas(), (std::vector<std::pair<u32, u32>>{{0xafbff000, 0xafc00000}}));
	EXPECT_EQ(top, 0xafbffffcul);
	EXPECT_TRUE(area->flags & VM_GROWSDOWN);
	EXPECT_EQ(mm.total_vm, 1u);
	EXPECT_EQ(mm.stack_pages, 1u);
}

TEST_F(Stack, ShiftingMovesTheAreaAndItsPages)
{
	write_unlock();
	vm_area_struct *area = nullptr;
	unsigned long top = 0;
	ASSERT_EQ(exec_stack_area_create(&mm, &area, &top), 0);
	write_lock();
	write_fault(area, 0xafbff000);
	ppc_pte before = entry_at(0xafbff000);
	add_area(0xafb00000, 1, VM_READ | VM_MAYREAD);
	EXPECT_EQ(exec_stack_area_shift(area, 0x100000), -EFAULT) << "another area in the way";
	ASSERT_EQ(exec_stack_area_shift(area, 0x10000), 0);
	EXPECT_EQ(area->start, 0xafbef000u);
	EXPECT_EQ(area->end, 0xafbf0000u);
	EXPECT_TRUE(pte_none(entry_at(0xafbff000)));
	EXPECT_EQ(pte_pfn(entry_at(0xafbef000)), pte_pfn(before)) << "the page moved with it";
	EXPECT_EQ(mm.area_count, 2);
}

TEST_F(Stack, AFaultOnePageBelowGrowsTheArea)
{
	vm_area_struct *s = add_area(TOP - 0x2000, 2, STACK);
	u32 pgoff = s->pgoff;
	EXPECT_EQ(mm_find_or_grow_stack(&mm, TOP - 0x2ffc), s);
	EXPECT_EQ(s->start, TOP - 0x3000);
	EXPECT_EQ(s->pgoff, pgoff - 1);
	EXPECT_EQ(s->anon_index, pgoff - 1);
	EXPECT_NE(s->anon_root, nullptr);
	EXPECT_EQ(mm_find_vma_intersecting(&mm, TOP - 0x3000, TOP - 0x2fff), s)
	    << "the tree holds the grown range";
	EXPECT_EQ(mm.stack_pages, 1u);
}

TEST_F(Stack, GrowthRefusals)
{
	vm_area_struct *s = add_area(TOP - 0x1000, 1, STACK);
	/* An accessible area ending two pages below the stack: inside the guard gap. */
	add_area(TOP - 0x3000 - 0x10000, 16, VM_READ | VM_MAYREAD);
	EXPECT_EQ(area_grow_down(s, TOP - 0x2000), -ENOMEM);
	EXPECT_EQ(s->start, TOP - 0x1000) << "nothing changed";
	EXPECT_EQ(mm_find_or_grow_stack(&mm, TOP - 0x2000), nullptr);

	vm_area_struct *plain = add_area(0x30000000, 1, VM_READ | VM_MAYREAD);
	EXPECT_EQ(area_grow_down(plain, 0x2ffff000), -EFAULT);

	vm_area_struct *low = add_area(0x40000000, 1, STACK);
	low->pgoff = 0;
	EXPECT_EQ(area_grow_down(low, 0x3ffff000), -ENOMEM) << "the offset would go below 0";
	EXPECT_EQ(area_grow_down(low, 0x0), -EPERM) << "below the minimum address";
}

TEST_F(Stack, AnInaccessibleAreaBelowDoesNotCount)
{
	vm_area_struct *s = add_area(TOP - 0x1000, 1, STACK);
	add_area(TOP - 0x3000 - 0x10000, 16, VM_NONE);
	EXPECT_EQ(area_grow_down(s, TOP - 0x2000), 0);
	EXPECT_EQ(s->start, TOP - 0x2000);
}

TEST(StackTop, RandomisedBelowTheTopAndAligned)
{
	constexpr unsigned long top = 0xafbffffc;
	bool moved = false;
	for (int i = 0; i < 64; i++) {
		unsigned long got = ppc_randomize_stack_top(top);
		EXPECT_EQ(got & 15, 0u);
		EXPECT_LE(got, top);
		EXPECT_GT(got + PAGE_SIZE + 16, top);
		moved |= got != (top & ~15ul);
	}
	EXPECT_TRUE(moved);
	int saved = randomize_va_space;
	randomize_va_space = 0;
	EXPECT_EQ(ppc_randomize_stack_top(top), top & ~15ul);
	randomize_va_space = saved;
}

} // namespace

namespace
{

/* The caller's limit table, every limit infinite until the test sets one. */
struct Limited : Stack {
	signal_state limits = {};
	signal_state *saved = nullptr;
	void SetUp() override
	{
		Stack::SetUp();
		for (resource_limit &l : limits.rlim)
			l = {RLIM_INFINITY, RLIM_INFINITY};
		saved = get_current()->signal;
		get_current()->signal = &limits;
	}
	void TearDown() override
	{
		get_current()->signal = saved;
		Stack::TearDown();
	}
	void limit(int resource, unsigned long pages)
	{
		limits.rlim[resource].cur = pages << PAGE_SHIFT;
	}
};

TEST_F(Limited, AddressSpaceAndDataLimits)
{
	constexpr u32 DATA = VM_READ | VM_WRITE, SHARED = VM_READ | VM_WRITE | VM_SHARED;
	mm.total_vm = 10;
	mm.data_pages = 3;
	limit(RLIMIT_AS, 12);
	EXPECT_TRUE(mm_may_expand(&mm, VM_READ, 2));
	EXPECT_FALSE(mm_may_expand(&mm, VM_READ, 3)) << "past the address-space limit";
	limit(RLIMIT_AS, 100);
	limit(RLIMIT_DATA, 4);
	EXPECT_TRUE(mm_may_expand(&mm, DATA, 1));
	EXPECT_FALSE(mm_may_expand(&mm, DATA, 2)) << "past the data limit";
	EXPECT_TRUE(mm_may_expand(&mm, SHARED, 2)) << "shared memory is not data";
	EXPECT_TRUE(mm_may_expand(&mm, DATA | VM_GROWSDOWN, 2)) << "nor is a stack";
	ignore_rlimit_data = true;
	EXPECT_TRUE(mm_may_expand(&mm, DATA, 2)) << "the setting only warns";
	ignore_rlimit_data = false;
	limit(RLIMIT_DATA, 0);
	limits.rlim[RLIMIT_DATA].max = 8ul << PAGE_SHIFT;
	EXPECT_TRUE(mm_may_expand(&mm, DATA, 5)) << "a zero limit defers to the maximum";
	EXPECT_FALSE(mm_may_expand(&mm, DATA, 6));
}

TEST_F(Limited, AStackGrowsOnlyWithinItsLimit)
{
	vm_area_struct *s = add_area(TOP - 0x2000, 2, STACK);
	limit(RLIMIT_STACK, 2);
	EXPECT_EQ(area_grow_down(s, TOP - 0x3000), -ENOMEM);
	EXPECT_EQ(s->start, TOP - 0x2000);
	limit(RLIMIT_STACK, 3);
	EXPECT_EQ(area_grow_down(s, TOP - 0x3000), 0);
	EXPECT_EQ(s->start, TOP - 0x3000);
}

TEST_F(Limited, TheBreakStaysWithinTheDataLimit)
{
	constexpr unsigned long HEAP = 0x10010000;
	mm.data_start = 0x10000000;
	mm.data_end = mm.heap_start = mm.brk = HEAP;
	limit(RLIMIT_DATA, 0x12); /* 0x10 pages of data and 2 of heap */
	write_unlock();
	EXPECT_EQ(mm_brk(&mm, HEAP + 0x3000), HEAP) << "refused: the old break";
	EXPECT_EQ(mm_brk(&mm, HEAP + 0x2000), HEAP + 0x2000);
	write_lock();
}

TEST_F(Stack, ReadLockingGrowsTheStackOnlyForAWriteBelowIt)
{
	vm_area_struct *s = add_area(TOP - 0x1000, 1, STACK);
	write_unlock();
	EXPECT_TRUE(mm_read_lock_growing_stack(&mm, s, TOP - 0x1ffc, false));
	EXPECT_EQ(s->start, TOP - 0x1000) << "a read does not grow it";
	read_unlock();
	EXPECT_TRUE(mm_read_lock_growing_stack(&mm, s, TOP - 0x1ffc, true));
	EXPECT_EQ(s->start, TOP - 0x2000);
	EXPECT_EQ(load_once(mm.map_lock.count_word) & RWSEM_WRITER, 0u) << "held for reading";
	read_unlock();
	/* An accessible area just below: the guard gap refuses, the lock is released. */
	write_lock();
	add_area(TOP - 0x4000, 1, VM_READ | VM_MAYREAD);
	write_unlock();
	EXPECT_FALSE(mm_read_lock_growing_stack(&mm, s, TOP - 0x2ffc, true));
	EXPECT_EQ(s->start, TOP - 0x2000);
	write_lock();
}

} // namespace
