/*
 * The overcommit charge on a fake address space: every path that makes,
 * grows, copies, changes or removes a private writable area moves the
 * committed total by what it maps, a refused charge leaves it and the
 * areas as they were, and tearing the address space down returns the
 * total to where it started.
 */
#include "area_test_fixture.h"

#include <norva/mm_helpers.h>

namespace
{

// Checks the committed page total after each operation on a fake address space: mapping,
// unmapping, moving the break, growing a stack, changing protection and remapping. Charge records
// the total at the start of a test, and the tests compare only the difference. To provoke a
// refusal, a test calls allow_only, then verifies that the charge stayed put. Each Charge test
// ends in teardown, which expects the write lock to be held and the difference to return to zero.
constexpr unsigned long BASE = 0x30000000;
constexpr unsigned long PROT_RW = 0x3;
constexpr unsigned long PRIVATE_ANON = MAP_PRIVATE | MAP_ANONYMOUS;
constexpr u32 RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

struct Charge : AddressSpace {
	s64 start = 0;
	unsigned long populate = 0;

	void SetUp() override
	{
		AddressSpace::SetUp();
		start = vm_committed_pages();
	}
	void TearDown() override
	{
		// The overcommit settings are globals that outlive the test, so they are reset whatever
		// the test did to them.
		sysctl_overcommit_memory = OVERCOMMIT_GUESS;
		sysctl_overcommit_kbytes = 0;
		sysctl_admin_reserve_kbytes = 8192;
		sysctl_user_reserve_kbytes = 131072;
		AddressSpace::TearDown();
	}
	/* Strict accounting with room for exactly pages more. */
	void allow_only(long pages)
	{
		sysctl_overcommit_memory = OVERCOMMIT_NEVER;
		sysctl_admin_reserve_kbytes = sysctl_user_reserve_kbytes = 0;
		// The limit is in kB, four to a page, and a total that reaches it is refused, hence the
		// extra page. With 6 pages committed and room for 2, the limit is 9 pages or 36 kB: 8
		// pages pass and 9 do not. The room is counted from the total at the time of the call.
		sysctl_overcommit_kbytes = (unsigned long)(vm_committed_pages() + pages + 1) << 2;
	}
	s64 charged() { return vm_committed_pages() - start; }
	// Takes the size in pages and returns the address or a negative error. An address of 0 leaves
	// the choice of place to the mapping code.
	long map(unsigned long addr, unsigned long pages, unsigned long flags = PRIVATE_ANON)
	{
		return mmap_create_mapping(&mm, nullptr, addr, pages << PAGE_SHIFT, PROT_RW, flags,
					   0, 0, &populate);
	}
	/* Tears the address space down (the test holds no lock after it). */
	void teardown()
	{
		// Tests that released the lock for calls that take it themselves must take it again before
		// teardown.
		write_unlock();
		mm_teardown_areas(&mm);
		EXPECT_EQ(charged(), 0) << "the teardown returns every charge";
	}
};

TEST(OvercommitReserves, StartUpTakesAThirtySecondOfTheFreeMemoryWithinTheirCaps)
{
	// A thirty-second of 81920 is 2560, below both caps. For 1048576 it is 32768, which only the
	// administrator's 8192 cuts down, and for 8388608 it is 262144, which exceeds the user's
	// 131072 as well.
	struct {
		unsigned long free_kb, user, admin;
	} rows[] = {
	    {81920, 2560, 2560},     /* the console's memory, most of it free */
	    {1048576, 32768, 8192},  /* the administrator's reserve is capped first */
	    {8388608, 131072, 8192}, /* then the user's */
	};
	for (const auto &r : rows) {
		overcommit_reserves_init(r.free_kb);
		EXPECT_EQ(sysctl_user_reserve_kbytes, r.user) << r.free_kb;
		EXPECT_EQ(sysctl_admin_reserve_kbytes, r.admin) << r.free_kb;
	}
	sysctl_user_reserve_kbytes = 131072;
	sysctl_admin_reserve_kbytes = 8192;
}

TEST_F(Charge, MappingsChargeTheirPagesAndFixedReplacementsCarryThemOver)
{
	ASSERT_EQ(map(BASE, 4), long(BASE));
	EXPECT_EQ(charged(), 4);
	ASSERT_EQ(map(BASE, 4, PRIVATE_ANON | MAP_FIXED), long(BASE));
	EXPECT_EQ(charged(), 4) << "a replacement of the same size changes nothing";
	// The new range covers the last two pages of the old one and two pages past it, so 4 + 4 - 2 =
	// 6 pages are charged.
	ASSERT_EQ(map(BASE + 0x2000, 4, PRIVATE_ANON | MAP_FIXED), long(BASE + 0x2000));
	EXPECT_EQ(charged(), 6) << "only the pages beyond the replaced ones";

	allow_only(0);
	// All six pages replace charged ones, so the request passes with no room left. The seven-page
	// one below needs a single page more and is refused.
	EXPECT_EQ(map(BASE, 6, PRIVATE_ANON | MAP_FIXED), long(BASE))
	    << "the carried-over charge needs no room";
	EXPECT_EQ(charged(), 6);
	EXPECT_EQ(map(BASE + 0x100000, 1), -ENOMEM);
	EXPECT_EQ(map(BASE, 7, PRIVATE_ANON | MAP_FIXED), -ENOMEM) << "one page beyond";
	EXPECT_EQ(charged(), 6);
	EXPECT_EQ(areas(), (std::vector<std::pair<u32, u32>>{{BASE, BASE + 0x6000}}))
	    << "a refused replacement leaves the old mapping";

	/* No-reserve is honoured except under strict accounting. */
	allow_only(2);
	// Strict accounting charges the two pages in spite of the flag, taking the total from 6 to 8.
	// The same call under the guessing policy leaves it at 8.
	ASSERT_GE(map(0, 2, PRIVATE_ANON | MAP_NORESERVE), 0);
	EXPECT_EQ(charged(), 8);
	sysctl_overcommit_memory = OVERCOMMIT_GUESS;
	ASSERT_GE(map(0, 2, PRIVATE_ANON | MAP_NORESERVE), 0);
	EXPECT_EQ(charged(), 8);

	ASSERT_EQ(mm_unmap_range(&mm, BASE + 0x1000, 0x2000, nullptr), 0);
	EXPECT_EQ(charged(), 6) << "an unmap returns its pages";
	teardown();
}

TEST_F(Charge, AnInstalledAreaIsChargedAndARefusalLeavesNoArea)
{
	add_area(BASE, 3, RW | VM_ACCOUNT);
	// Without VM_ACCOUNT the area adds nothing, so the two areas together charge 3 pages and not
	// 6.
	add_area(BASE + 0x10000, 3, RW);
	EXPECT_EQ(charged(), 3);
	allow_only(1);
	vm_area_struct *a = area_alloc(&mm);
	ASSERT_NE(a, nullptr);
	a->start = BASE + 0x20000;
	a->end = BASE + 0x22000;
	a->flags = RW | VM_ACCOUNT;
	// Two pages are asked for with room for one. The refused area still belongs to the caller,
	// which has to free it.
	EXPECT_EQ(area_install(&mm, a), -ENOMEM);
	area_free(a);
	EXPECT_EQ(charged(), 3);
	EXPECT_EQ(mm.area_count, 2);
	teardown();
}

TEST_F(Charge, TheBreakChargesItsGrowthAndAShrinkReturnsIt)
{
	constexpr unsigned long HEAP = 0x10010000;
	mm.data_start = 0x10000000;
	mm.data_end = mm.heap_start = mm.brk = HEAP;
	// mm_brk takes the map lock itself and would block on the one the fixture holds.
	write_unlock();
	EXPECT_EQ(mm_brk(&mm, HEAP + 0x3000), HEAP + 0x3000);
	EXPECT_EQ(charged(), 3);
	EXPECT_EQ(mm_brk(&mm, HEAP + 0x5000), HEAP + 0x5000) << "the heap area extended";
	EXPECT_EQ(charged(), 5);
	EXPECT_EQ(mm_brk(&mm, HEAP + 0x1000), HEAP + 0x1000);
	EXPECT_EQ(charged(), 1);
	allow_only(1);
	// Growing from one heap page to three needs two more, but only one is available.
	EXPECT_EQ(mm_brk(&mm, HEAP + 0x3000), HEAP + 0x1000) << "refused: the old break";
	EXPECT_EQ(charged(), 1);
	EXPECT_EQ(mm_brk(&mm, 0x10000000 + 0x100000), HEAP + 0x1000)
	    << "a new area refused the same way";
	// Exactly the one remaining page fits, which also shows that the refused attempts above kept
	// no charge.
	EXPECT_EQ(mm_brk(&mm, HEAP + 0x2000), HEAP + 0x2000);
	EXPECT_EQ(charged(), 2);
	write_lock();
	teardown();
}

TEST_F(Charge, AStackChargesItsGrowth)
{
	constexpr unsigned long TOP = 0xa0000000;
	vm_area_struct *s = add_area(TOP - 0x1000, 1, RW | VM_GROWSDOWN | VM_ACCOUNT);
	EXPECT_EQ(charged(), 1);
	// An address one page below the stack makes it grow down by that page. The same area comes
	// back with a lower start, and the total rises by one.
	EXPECT_EQ(mm_find_or_grow_stack(&mm, TOP - 0x2000), s);
	EXPECT_EQ(charged(), 2);
	allow_only(0);
	EXPECT_EQ(mm_find_or_grow_stack(&mm, TOP - 0x3000), nullptr);
	EXPECT_EQ(s->start, TOP - 0x2000) << "a refused charge grows nothing";
	EXPECT_EQ(charged(), 2);
	teardown();
}

TEST_F(Charge, TheFirstStackAreaIsChargedOnePage)
{
	write_unlock();
	vm_area_struct *area = nullptr;
	unsigned long top = 0;
	ASSERT_EQ(exec_stack_area_create(&mm, &area, &top), 0);
	EXPECT_EQ(charged(), 1);
	write_lock();
	teardown();
}

TEST_F(Charge, MakingAnAreaWritableChargesItAndReadOnlyReturnsIt)
{
	add_area(BASE, 4, RW | VM_ACCOUNT);
	write_unlock();
	// Taking write access from the two middle pages returns their charge, as nothing has been
	// written there. The outer two pages keep theirs.
	ASSERT_EQ(mm_protect_range(&mm, BASE + 0x1000, 0x2000, 0x1), 0);
	EXPECT_EQ(charged(), 2) << "the never-written middle is returned";
	ASSERT_EQ(mm_protect_range(&mm, BASE, 0x4000, 0x3), 0);
	EXPECT_EQ(charged(), 4) << "and charged again";
	ASSERT_EQ(mm_protect_range(&mm, BASE, 0x4000, 0x1), 0);
	EXPECT_EQ(charged(), 0);
	allow_only(1);
	// Four pages would have to be charged again with room for only one.
	EXPECT_EQ(mm_protect_range(&mm, BASE, 0x4000, 0x3), -ENOMEM);
	EXPECT_EQ(charged(), 0) << "a refused charge changes nothing";
	write_lock();
	EXPECT_FALSE(mm_find_vma_at_or_after(&mm, BASE)->flags & VM_WRITE);
	teardown();
}

TEST_F(Charge, ResizingAndMovingKeepTheChargeEqualToWhatIsMapped)
{
	ASSERT_EQ(map(BASE, 2), long(BASE));
	// The wall leaves room for exactly four pages at BASE. It is read-only and has no VM_ACCOUNT,
	// so it does not show up in the charge.
	add_area(BASE + 0x4000, 1, VM_READ | VM_MAYREAD); /* a wall above */
	write_unlock();
	EXPECT_EQ(mremap_range(&mm, BASE, 0x2000, 0x4000, 0, 0), long(BASE)) << "in place";
	EXPECT_EQ(charged(), 4);
	EXPECT_EQ(mremap_range(&mm, BASE, 0x4000, 0x3000, 0, 0), long(BASE)) << "shrunk";
	EXPECT_EQ(charged(), 3);
	// Six pages would run into the wall, so the area has to move. The total goes from 3 to 6,
	// which means the three old pages are not counted twice.
	long moved = mremap_range(&mm, BASE, 0x3000, 0x6000, MREMAP_MAYMOVE, 0);
	ASSERT_GT(moved, 0);
	EXPECT_NE(moved, long(BASE)) << "the wall forces a move";
	EXPECT_EQ(charged(), 6);
	// Taking the second of six pages splits the source into one page below and four above, and the
	// moved page makes up the six again.
	long back =
	    mremap_range(&mm, moved + 0x1000, 0x1000, 0x1000, MREMAP_MAYMOVE | MREMAP_FIXED, BASE);
	EXPECT_EQ(back, long(BASE)) << "a page out of the middle";
	EXPECT_EQ(charged(), 6) << "the moved page keeps its charge";
	write_lock();
	EXPECT_TRUE(mm_find_vma_at_or_after(&mm, moved)->flags & VM_ACCOUNT);
	EXPECT_TRUE(mm_find_vma_at_or_after(&mm, moved + 0x2000)->flags & VM_ACCOUNT)
	    << "both pieces left behind keep the account bit";
	write_unlock();
	// The page at BASE stays mapped beside its new area, so both count and the total rises by one.
	ASSERT_EQ(mremap_range(&mm, BASE, 0x1000, 0x1000, MREMAP_MAYMOVE | MREMAP_DONTUNMAP, 0) > 0,
		  true);
	EXPECT_EQ(charged(), 7) << "don't-unmap charges the new area, the old keeps its own";

	allow_only(0);
	// Without MREMAP_MAYMOVE the area could only grow in place, and the one extra page has no room
	// under the limit. The next call may move, but its four extra pages are refused too.
	EXPECT_EQ(mremap_range(&mm, moved, 0x1000, 0x2000, 0, 0), -ENOMEM);
	EXPECT_EQ(mremap_range(&mm, moved, 0x1000, 0x5000, MREMAP_MAYMOVE, 0), -ENOMEM);
	EXPECT_EQ(charged(), 7) << "refused growth charges nothing";
	write_lock();
	teardown();
}

} // namespace
