/*
 * Changing protections on a fake address space: written pages made
 * read-only and writable again, a hole after changed areas, the ignored
 * bit 0x8, the may-bit and write-and-execute refusals, the overcommit
 * mark of a never-written private area, and a grows-down request.
 */
#include "area_test_fixture.h"

#include <norva/mm_fault.h>

namespace
{

constexpr unsigned long BASE = 0x10000000;
constexpr u32 MAY = VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
// The may-bits travel with RW because a requested protection is held against them: without
// VM_MAYWRITE, a test could not turn write access back on.
constexpr u32 RW = VM_READ | VM_WRITE | MAY;

struct Protect : AddressSpace {
	/* mprotect takes the map lock itself. */
	int protect(unsigned long start, unsigned long len, unsigned long prot)
	{
		// The tests run with the map lock held for writing. It has to be dropped here, or
		// mm_protect_range would wait for its own caller, and retaken so that later looks at the
		// areas are covered again.
		write_unlock();
		int err = mm_protect_range(&mm, start, len, prot);
		write_lock();
		return err;
	}
};

TEST_F(Protect, WrittenPagesGoReadOnlyAndBackToWritable)
{
	vm_area_struct *a = add_area(BASE, 2, RW);
	// Only the first of the two pages gets an entry, so both protection changes also pass over a
	// page with none.
	write_fault(a, BASE);
	ASSERT_EQ(protect(BASE, 0x2000, 0x1), 0);
	EXPECT_EQ(a->flags & VM_ACCESS_FLAGS, u32(VM_READ));
	EXPECT_FALSE(entry_at(BASE) & _PAGE_RW);
	EXPECT_TRUE(entry_at(BASE) & _PAGE_DIRTY) << "the dirty bit survives the rewrite";
	ASSERT_EQ(protect(BASE, 0x2000, 0x3), 0);
	EXPECT_TRUE(entry_at(BASE) & _PAGE_RW) << "an exclusive page is upgraded without a fault";
	EXPECT_EQ(mm.area_count, 1);
}

TEST_F(Protect, AHoleStopsTheChangeAfterEarlierAreas)
{
	vm_area_struct *a = add_area(BASE, 1, RW);
	vm_area_struct *b = add_area(BASE + 0x2000, 1, RW);
	// The range covers a at page 0, a hole at page 1 and b at page 2. The error does not undo what
	// was done before the hole, and b is never reached.
	EXPECT_EQ(protect(BASE, 0x3000, 0x1), -ENOMEM);
	EXPECT_FALSE(a->flags & VM_WRITE) << "the area before the hole is changed";
	EXPECT_TRUE(b->flags & VM_WRITE);
	EXPECT_EQ(protect(BASE + 0x1000, 0x1000, 0x1), -ENOMEM) << "a range starting in a hole";
}

TEST_F(Protect, RefusalsAndTheIgnoredBit)
{
	vm_area_struct *a = add_area(BASE, 1, RW);
	ASSERT_EQ(protect(BASE, 0x1000, 0x8), 0);
	EXPECT_EQ(a->flags & VM_ACCESS_FLAGS, 0u) << "0x8 alone is no access";

	vm_area_struct *ro = add_area(BASE + 0x10000, 1, VM_READ | VM_MAYREAD);
	EXPECT_EQ(protect(BASE + 0x10000, 0x1000, 0x3), -EACCES) << "no may-write";

	// Set only now, so that the cases above are judged without the write-and-execute rule.
	mm.flags |= MM_FLAG_DENY_WX;
	vm_area_struct *rx = add_area(BASE + 0x20000, 1, VM_READ | VM_EXEC | MAY);
	EXPECT_EQ(protect(BASE + 0x20000, 0x1000, 0x7), -EACCES) << "write and exec";
	// This area has VM_MAYEXEC, so the may-bits would let 0x5 through. The refusal comes from the
	// mm flag, because the area had no exec before.
	EXPECT_EQ(protect(BASE, 0x1000, 0x5), -EACCES) << "exec on an area that had none";
	EXPECT_EQ(protect(BASE + 0x20000, 0x1000, 0x5), 0) << "keeping exec is allowed";
	EXPECT_TRUE(rx->flags & VM_EXEC);
	(void)ro;

	EXPECT_EQ(protect(BASE, 0x1000, 0x1 | 0x1000000), -EINVAL) << "not a stack";
	EXPECT_EQ(protect(BASE, 0x1000, 0x10), -EINVAL);
	EXPECT_EQ(protect(BASE + 1, 0x1000, 0x1), -EINVAL);
	EXPECT_EQ(protect(BASE, 0, 0x1), 0);
}

TEST_F(Protect, ANeverWrittenAreaLosesItsChargeAndRegainsIt)
{
	vm_area_struct *a = add_area(BASE, 2, RW | VM_ACCOUNT);
	ASSERT_EQ(protect(BASE, 0x2000, 0x1), 0);
	EXPECT_FALSE(a->flags & VM_ACCOUNT) << "nothing was written: no charge";
	ASSERT_EQ(protect(BASE, 0x2000, 0x3), 0);
	EXPECT_TRUE(a->flags & VM_ACCOUNT) << "charged again";

	// One written page is enough to keep the mark, in contrast to the untouched area above.
	vm_area_struct *w = add_area(BASE + 0x10000, 1, RW | VM_ACCOUNT);
	write_fault(w, BASE + 0x10000);
	ASSERT_EQ(protect(BASE + 0x10000, 0x1000, 0x1), 0);
	EXPECT_TRUE(w->flags & VM_ACCOUNT) << "written pages keep their charge";
}

TEST_F(Protect, TheMiddleOfAnAreaSplitsInThree)
{
	add_area(BASE, 3, RW | VM_ACCOUNT);
	ASSERT_EQ(protect(BASE + 0x1000, 0x1000, 0x1), 0);
	EXPECT_EQ(mm.area_count, 3);
	// The middle page was never written, so it lost VM_ACCOUNT along with write access. It must
	// regain both before its flags match its neighbours' and the three areas can become one.
	ASSERT_EQ(protect(BASE + 0x1000, 0x1000, 0x3), 0);
	EXPECT_EQ(mm.area_count, 1) << "merged back";
}

} // namespace
