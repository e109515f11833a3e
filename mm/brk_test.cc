/*
 * The program break on a fake address space: reading it with 0 or below
 * the data end, growing (a new heap area, then the same one extended),
 * shrinking within a page and across pages, and the guard gap that a
 * growing heap keeps below a stack.
 */
#include "area_test_fixture.h"

namespace
{

constexpr unsigned long HEAP = 0x10010000;
constexpr u32 STACK = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_GROWSDOWN;

struct Break : AddressSpace {
	void SetUp() override
	{
		AddressSpace::SetUp();
		mm.data_start = 0x10000000;
		mm.data_end = mm.heap_start = mm.brk = HEAP;
		write_unlock(); /* brk takes the map lock itself */
	}
	void TearDown() override
	{
		write_lock();
		AddressSpace::TearDown();
	}
	std::vector<std::pair<u32, u32>> listed()
	{
		write_lock();
		auto out = areas();
		write_unlock();
		return out;
	}
};

using P = std::pair<u32, u32>;

TEST_F(Break, ReadingGrowingAndShrinking)
{
	EXPECT_EQ(mm_brk(&mm, 0), HEAP) << "brk(0) reads the break";
	EXPECT_EQ(mm_brk(&mm, HEAP - 0x1000), HEAP) << "below the data end";

	EXPECT_EQ(mm_brk(&mm, HEAP + 0x3000), HEAP + 0x3000);
	EXPECT_EQ(mm.brk, HEAP + 0x3000);
	EXPECT_EQ(listed(), (std::vector<P>{P(HEAP, HEAP + 0x3000)}));
	EXPECT_EQ(mm_brk(&mm, HEAP + 0x5000), HEAP + 0x5000);
	EXPECT_EQ(listed(), (std::vector<P>{P(HEAP, HEAP + 0x5000)})) << "the heap area grew";
	EXPECT_EQ(mm.area_count, 1);

	EXPECT_EQ(mm_brk(&mm, HEAP + 0x4800), HEAP + 0x4800) << "within the last page";
	EXPECT_EQ(mm.brk, HEAP + 0x4800) << "kept unaligned";
	EXPECT_EQ(listed(), (std::vector<P>{P(HEAP, HEAP + 0x5000)})) << "nothing unmapped";

	EXPECT_EQ(mm_brk(&mm, HEAP), HEAP);
	EXPECT_TRUE(listed().empty()) << "shrunk back, the heap area is gone";
	EXPECT_EQ(mm.total_vm, 0u);
}

TEST_F(Break, AStackGuardGapStaysFree)
{
	constexpr unsigned long stack_start = 0x10200000;
	write_lock();
	add_area(stack_start, 1, STACK);
	write_unlock();
	unsigned long limit = stack_start - stack_guard_gap - PAGE_SIZE;
	EXPECT_EQ(mm_brk(&mm, limit + PAGE_SIZE), HEAP) << "a page into the gap: refused";
	EXPECT_EQ(mm.brk, HEAP);
	EXPECT_EQ(mm_brk(&mm, limit), limit) << "a page plus the gap stay free";
}

} // namespace
