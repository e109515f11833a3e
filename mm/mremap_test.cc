/*
 * Moving and resizing mappings on a fake address space: a shrink in
 * place, a growth in place extending the area, a move (chosen or fixed)
 * that keeps the pages' contents, and the refusals (no room without
 * may-move, bad flags, duplicating a private mapping, with its warning,
 * growth past the address-space limit), and a move that leaves the old
 * range mapped and empty; a fixed move of several areas, which keeps the
 * gaps between them and stops at the first area that fails.
 */
/* Before the fixture: the host C library's signal header has a function of a name used here. */
#include <norva/signal.h>

#include "area_test_fixture.h"

#include <asm/current.h>
#include <norva/lru.h>
#include <norva/mm_helpers.h>
#include <norva/sched.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include <norva/mm_fault.h>

#include "../lib/printk_capture.h"

namespace
{

constexpr unsigned long BASE = 0x10000000;
constexpr u32 ANON_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long MAYMOVE = 0x1, FIXED = 0x2, DONTUNMAP = 0x4;

struct Remap : AddressSpace {
	void SetUp() override
	{
		AddressSpace::SetUp();
		mm.map_base = 0x30000000;
	}
	void TearDown() override
	{
		/* Pages of locked areas wait in the batches: out before the fake RAM goes. */
		lru_drain_local_batches();
		AddressSpace::TearDown();
	}
	// The result is taken as signed so that errors compare as plain negative numbers such as
	// -ENOMEM, and addresses against long(BASE).
	long remap(unsigned long addr, unsigned long old_len, unsigned long new_len,
		   unsigned long flags, unsigned long new_addr = 0)
	{
		// mremap_range takes the map lock itself and, for a grown locked area, faults pages in
		// after dropping it. Calling it with the fixture's lock still held would block.
		write_unlock();
		long got = mremap_range(&mm, addr, old_len, new_len, flags, new_addr);
		write_lock();
		return got;
	}
	void fill(vm_area_struct *a, unsigned long addr, u8 value) NO_THREAD_SAFETY_ANALYSIS
	{
		// The fault comes first because it creates the page and its entry. The bytes are then
		// written through the kernel's address of that page, and the whole page gets one value, so
		// a check may read at any offset.
		write_fault(a, addr);
		memset(page_address(pfn_to_page(pte_pfn(entry_at(addr)))), value, PAGE_SIZE);
	}
	u8 byte_at(unsigned long addr)
	{
		ppc_pte e = entry_at(addr);
		// 0xee means that no page is present. No test may fill a page with that value, or an empty
		// entry would look like moved contents.
		if (!pte_present(e))
			return 0xee;
		return static_cast<u8 *>(page_address(pfn_to_page(pte_pfn(e))))[addr & 0xfff];
	}
};

using P = std::pair<u32, u32>;

TEST_F(Remap, ShrinkAndGrowInPlace)
{
	vm_area_struct *a = add_area(BASE, 4, ANON_RW);
	// The page lies in the part cut off by the shrink, so the anonymous page count shows whether
	// the unmap freed it.
	fill(a, BASE + 0x3000, 7);
	EXPECT_EQ(remap(BASE, 0x4000, 0x2000, 0), long(BASE));
	EXPECT_EQ(areas(), (std::vector<P>{P(BASE, BASE + 0x2000)}));
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 0) << "the tail's page went";
	// Growing needs no may-move flag here: the old range ends exactly at the area's end and the
	// three pages after it are free.
	EXPECT_EQ(remap(BASE, 0x2000, 0x5000, 0), long(BASE));
	EXPECT_EQ(areas(), (std::vector<P>{P(BASE, BASE + 0x5000)})) << "the area grew";
	EXPECT_EQ(mm.area_count, 1);
}

TEST_F(Remap, AShrinkInPlacePastTheAreaOnlyUnmapsTheTail)
{
	add_area(BASE, 2, ANON_RW);
	// The area ends at BASE + 0x2000, so the tail from 0x3000 to 0x4000 is already a hole and
	// nothing changes. The next shrink, to 0x1000, also takes the area's second page.
	EXPECT_EQ(remap(BASE, 0x4000, 0x3000, 0), long(BASE));
	EXPECT_EQ(remap(BASE, 0x4000, 0x4000, 0), long(BASE)) << "no resize";
	EXPECT_EQ(remap(BASE, 0x4000, 0x1000, 0), long(BASE));
	EXPECT_EQ(areas(), (std::vector<P>{P(BASE, BASE + 0x1000)}));
	// One page is left in the area but the move needs three, the smaller of the two lengths. The
	// check fails before anything at the target is unmapped.
	EXPECT_EQ(remap(BASE, 0x4000, 0x3000, MAYMOVE | FIXED, 0x50000000), -EFAULT)
	    << "an explicit move still needs the range in the area";
}

TEST_F(Remap, AMoveKeepsTheContents)
{
	vm_area_struct *a = add_area(BASE, 4, ANON_RW);
	for (unsigned i = 0; i < 4; i++)
		fill(a, BASE + i * 0x1000, u8(0x10 + i));
	// A neighbour directly behind the area blocks growth in place, so the outcome depends on the
	// may-move flag alone.
	add_area(BASE + 0x4000, 1, VM_READ | VM_MAYREAD);
	EXPECT_EQ(remap(BASE, 0x4000, 0x6000, 0), -ENOMEM) << "no room and no may-move";
	// Only the four old pages' entries are moved. The two pages added by the growth have no
	// entries until they are touched.
	long to = remap(BASE, 0x4000, 0x6000, MAYMOVE);
	ASSERT_GT(to, 0);
	EXPECT_NE(to, long(BASE));
	for (unsigned i = 0; i < 4; i++)
		EXPECT_EQ(byte_at(to + i * 0x1000 + 5), 0x10 + i) << "page " << i;
	EXPECT_EQ(mm_find_vma_intersecting(&mm, BASE, BASE + 0x4000), nullptr) << "the old range";
	// The count stays at four because the entries change place and no page is copied or freed.
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 4);

	// Equal lengths with a fixed address take the path through remap_move_areas, unlike the
	// growing move above, which goes through remap_step.
	long fixed = remap(to, 0x6000, 0x6000, MAYMOVE | FIXED, 0x50000000);
	EXPECT_EQ(fixed, 0x50000000);
	EXPECT_EQ(byte_at(0x50003000), 0x13);
}

TEST_F(Remap, AMoveAcrossEntryTablesTakesEachTablesPages)
{
	/* Two areas across a 4 MB table boundary; the first starts in a table never filled. */
	constexpr unsigned long wide = 0x20000000, edge = 0x307fe000;
	vm_area_struct *w = add_area(wide, 0x402, ANON_RW);
	fill(w, wide + 0x401000, 0x51);
	vm_area_struct *e = add_area(edge, 4, ANON_RW);
	fill(e, edge + 0x1000, 0x61);
	fill(e, edge + 0x3000, 0x63);
	/* The targets' offsets within their tables differ from the sources'. */
	EXPECT_EQ(remap(wide, 0x402000, 0x402000, MAYMOVE | FIXED, 0x60001000), 0x60001000);
	EXPECT_EQ(byte_at(0x60402000), 0x51);
	// The source crosses its boundary at 0x30800000 after two pages, so the move takes two steps
	// of 0x2000, each with one written page.
	EXPECT_EQ(remap(edge, 0x4000, 0x4000, MAYMOVE | FIXED, 0x50001000), 0x50001000);
	EXPECT_EQ(byte_at(0x50002000), 0x61);
	EXPECT_EQ(byte_at(0x50003000), 0xee) << "a page never written stays empty";
	EXPECT_EQ(byte_at(0x50004000), 0x63);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 3);
}

TEST_F(Remap, DontUnmapLeavesTheOldRangeMappedAndEmpty)
{
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	fill(a, BASE, 0x41);
	fill(a, BASE + 0x1000, 0x42);
	// Without the fixed flag the address is only a hint for the search for free space, so the
	// exact result holds because nothing is mapped there.
	EXPECT_EQ(remap(BASE, 0x2000, 0x2000, MAYMOVE | DONTUNMAP, 0x50000000), 0x50000000)
	    << "the hint is free";
	EXPECT_EQ(byte_at(0x50001005), 0x42) << "the contents moved";
	EXPECT_EQ(byte_at(BASE + 5), 0xee) << "the old range has no pages";
	EXPECT_EQ(areas(), (std::vector<P>{P(BASE, BASE + 0x2000), P(0x50000000, 0x50002000)}));
	// The pointer is still good because an area that is not locked is not split for a don't-unmap
	// move.
	EXPECT_EQ(a->anon_root, nullptr) << "the old area starts afresh";
	EXPECT_EQ(a->pgoff, BASE >> PAGE_SHIFT);

	/* A locked area: only the moved range loses the lock, as an area of its own. */
	vm_area_struct *l = add_area(0x60000000, 3, ANON_RW | VM_LOCKED);
	fill(l, 0x60001000, 0x77);
	// Set by hand to match the three locked pages, since the move adds to and subtracts from this
	// counter.
	mm.locked_pages = 3;
	long to = remap(0x60001000, 0x1000, 0x1000, MAYMOVE | DONTUNMAP);
	ASSERT_GT(to, 0);
	EXPECT_EQ(byte_at(to + 1), 0x77);
	// The areas are looked up by address because the move cut the original one at both ends of the
	// page, leaving three pieces.
	vm_area_struct *mid = mm_find_vma_at_or_after(&mm, 0x60001000);
	ASSERT_NE(mid, nullptr);
	EXPECT_EQ(mid->start, 0x60001000u);
	EXPECT_EQ(mid->end, 0x60002000u);
	EXPECT_FALSE(mid->flags & VM_LOCKED);
	EXPECT_TRUE(mm_find_vma_at_or_after(&mm, 0x60000000)->flags & VM_LOCKED);
	EXPECT_TRUE(mm_find_vma_at_or_after(&mm, 0x60002000)->flags & VM_LOCKED);
	// The new place adds one page and the old one takes one away, so 3 + 1 - 1 stays 3.
	EXPECT_EQ(mm.locked_pages, 3u) << "the moved page is locked at its new place";
}

// The move asks this hook only when an end of the range lies inside the area. A move of the whole
// area never calls it.
int refuse_split(vm_area_struct *, unsigned long)
{
	return -EPERM;
}
constexpr vm_area_operations unsplittable = {.split_check = refuse_split};

/* Areas of the given page counts at the given page offsets from BASE, page i filled with i + 1. */
struct RemapAreas : Remap {
	void lay_out(std::initializer_list<std::pair<unsigned, unsigned>> offset_and_pages)
	{
		for (auto [offset, pages] : offset_and_pages) {
			vm_area_struct *a = add_area(BASE + offset * PAGE_SIZE, pages, ANON_RW);
			// The value follows from the page's offset from BASE, not from its place in its area,
			// so a page that lands in the wrong spot or comes from the wrong area shows up.
			for (unsigned i = offset; i < offset + pages; i++)
				fill(a, BASE + i * PAGE_SIZE, u8(i + 1));
		}
	}
};

TEST_F(RemapAreas, AFixedMoveOfTwoAreasKeepsTheGapBetweenThem)
{
	lay_out({{0, 2}, {3, 2}});
	// Page 2 is the hole. The second area's part starts 0x3000 into the range, so it goes to
	// 0x50003000 and the hole reappears at 0x50002000.
	EXPECT_EQ(remap(BASE, 0x5000, 0x5000, MAYMOVE | FIXED, 0x50000000), 0x50000000);
	EXPECT_EQ(areas(), (std::vector<P>{P(0x50000000, 0x50002000), P(0x50003000, 0x50005000)}));
	for (unsigned i : {0u, 1u, 3u, 4u})
		EXPECT_EQ(byte_at(0x50000000 + i * PAGE_SIZE + 9), i + 1) << "page " << i;
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 4);
}

TEST_F(RemapAreas, AFixedMoveOfThreeAreasTakesOnlyTheirPartsOfTheRange)
{
	lay_out({{0, 2}, {3, 1}, {6, 2}});
	/* From inside the first area to inside the third. */
	EXPECT_EQ(remap(BASE + 0x1000, 0x6000, 0x6000, MAYMOVE | FIXED, 0x60000000), 0x60000000);
	EXPECT_EQ(areas(), (std::vector<P>{P(BASE, BASE + 0x1000), P(BASE + 0x7000, BASE + 0x8000),
					   P(0x60000000, 0x60001000), P(0x60002000, 0x60003000),
					   P(0x60005000, 0x60006000)}));
	EXPECT_EQ(byte_at(0x60000000), 2);
	EXPECT_EQ(byte_at(0x60002000), 4);
	EXPECT_EQ(byte_at(0x60005000), 7);
	EXPECT_EQ(byte_at(BASE), 1) << "what lies outside the range stays";
	EXPECT_EQ(byte_at(BASE + 0x7000), 8);
}

// The move calls this hook after the page-table entries have been moved, so a refusal here makes
// it carry them back and drop the new range.
int refuse_move(vm_area_struct *)
{
	return -EIO;
}
constexpr vm_area_operations unmovable = {.mremap = refuse_move};

TEST_F(Remap, AFailedMoveIntoAnAccountedNeighbourKeepsEveryCharge)
{
	constexpr u32 ACCOUNTED = ANON_RW | VM_ACCOUNT;
	vm_area_struct *a = add_area(BASE, 2, ACCOUNTED, &unmovable);
	vm_area_struct *n = add_area(0x50000000 - 0x2000, 2, ACCOUNTED, &unmovable);
	// The neighbour holds offsets 0xfe and 0xff, and the moved area starts at 0x100. The offsets
	// run on across the target address, which lets the new range merge into the neighbour instead
	// of becoming an area of its own.
	a->pgoff = a->anon_index = 0x100;
	n->pgoff = n->anon_index = 0xfe;
	// Two pages for each area, charged by hand so that the unmaps at the end have a real charge to
	// give back.
	ASSERT_EQ(mm_charge_pages(&mm, 4), 0);
	s64 before = vm_committed_pages();
	/* The new area would extend the neighbour ending at the target. */
	EXPECT_EQ(remap(BASE, 0x2000, 0x2000, MAYMOVE | FIXED, 0x50000000), -EIO);
	EXPECT_EQ(areas(), (std::vector<P>{P(BASE, BASE + 0x2000), P(0x4fffe000, 0x50000000)}));
	// An equal-length move charges nothing. On failure two pages are added first, because
	// unmapping the merged range from the accounted neighbour returns two, and the total ends
	// where it began.
	EXPECT_EQ(vm_committed_pages(), before);
	for (unsigned long addr : {BASE, 0x4fffe000ul})
		EXPECT_TRUE(mm_find_vma_at_or_after(&mm, addr)->flags & VM_ACCOUNT)
		    << std::hex << addr;
	(void)mm_unmap_range(&mm, 0x4fffe000, 0x2000, nullptr);
	(void)mm_unmap_range(&mm, BASE, 0x2000, nullptr);
	EXPECT_EQ(vm_committed_pages(), before - 4) << "both areas give their charge back";
}

TEST_F(Remap, AnErrorInALaterAreaStopsTheWalkWithEarlierOnesMoved)
{
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	fill(a, BASE, 0x31);
	vm_area_struct *b = add_area(BASE + 0x3000, 2, ANON_RW);
	fill(b, BASE + 0x3000, 0x32);
	b->ops = &unsplittable;
	/* The range ends inside the second area, which refuses the cut. */
	EXPECT_EQ(remap(BASE, 0x4000, 0x4000, MAYMOVE | FIXED, 0x50000000), -EPERM);
	EXPECT_EQ(areas(),
		  (std::vector<P>{P(BASE + 0x3000, BASE + 0x5000), P(0x50000000, 0x50002000)}));
	EXPECT_EQ(byte_at(0x50000000), 0x31) << "the first area moved";
	EXPECT_EQ(byte_at(BASE + 0x3000), 0x32) << "the second stayed as it was";

	// The first area has left, so the first one found starts at BASE + 0x3000, beyond the
	// requested address.
	EXPECT_EQ(remap(BASE + 0x1000, 0x3000, 0x3000, MAYMOVE | FIXED, 0x60000000), -EFAULT)
	    << "the range starts in a hole";
	EXPECT_EQ(remap(BASE, 0x2000, 0x2000, MAYMOVE | FIXED, 0x60000000), -EFAULT)
	    << "no area at all";
}

TEST_F(Remap, Refusals)
{
	add_area(BASE, 2, ANON_RW);
	printk_capture cap;
	EXPECT_EQ(remap(BASE, 0, 0x1000, MAYMOVE), -EINVAL);
	// Asked twice because the warning is guarded by a static flag. The flag lasts as long as the
	// process, so no earlier test may make such a request, or no text would be captured here.
	EXPECT_EQ(remap(BASE, 0, 0x1000, MAYMOVE), -EINVAL);
	std::string text = cap.text();
	const char *warning = "attempted to duplicate a private mapping with mremap.";
	size_t first = text.find(warning);
	EXPECT_NE(first, std::string::npos) << text;
	EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << "printed once";
	EXPECT_EQ(remap(BASE, 0x1000, 0x1000, 0x8), -EINVAL);
	EXPECT_EQ(remap(BASE + 1, 0x1000, 0x1000, 0), -EINVAL);
	EXPECT_EQ(remap(BASE, 0x1000, 0, 0), -EINVAL);
	EXPECT_EQ(remap(BASE, 0x1000, 0x2000, MAYMOVE | DONTUNMAP, 0x50000000), -EINVAL)
	    << "don't-unmap with differing lengths";
	EXPECT_EQ(remap(BASE, 0x1000, 0x1000, FIXED, 0x50000000), -EINVAL)
	    << "fixed without may-move";
	EXPECT_EQ(remap(BASE + 0x10000, 0x1000, 0x1000, 0), -EFAULT) << "no area";

	/* Within 4 areas of the limit, every request is refused, a shrink and a pure move too. */
	int saved = max_map_count;
	// The request needs room for four more areas, checked before the kind of request is looked at.
	// With one area, 1 + 4 exceeds the limit of 4.
	max_map_count = mm.area_count + 3;
	EXPECT_EQ(remap(BASE, 0x2000, 0x1000, 0), -ENOMEM);
	EXPECT_EQ(remap(BASE, 0x2000, 0x2000, MAYMOVE | FIXED, 0x50000000), -ENOMEM);
	// The limit is a global, so it must be put back before the next test runs.
	max_map_count = saved;
	EXPECT_EQ(areas(), (std::vector<P>{P(BASE, BASE + 0x2000)}));
}

TEST_F(Remap, GrowthStaysWithinTheAddressSpaceLimit)
{
	add_area(BASE, 2, ANON_RW);
	mm.total_vm = 2; /* the fixture's areas are not counted */
	signal_state limits = {};
	for (resource_limit &l : limits.rlim)
		l = {RLIM_INFINITY, RLIM_INFINITY};
	// The limit is in bytes: three pages, one more than total_vm counts. Growing by two pages
	// would make four and is refused, growing by one makes exactly three.
	limits.rlim[RLIMIT_AS].cur = 3ul << PAGE_SHIFT;
	signal_state *saved = get_current()->signal;
	get_current()->signal = &limits;
	EXPECT_EQ(remap(BASE, 0x2000, 0x4000, MAYMOVE), -ENOMEM) << "two pages more than allowed";
	EXPECT_EQ(remap(BASE, 0x2000, 0x3000, 0), long(BASE)) << "one is within the limit";
	// limits lives on this test's stack, so the task must get its own signal state back before the
	// test returns. An ASSERT between the two assignments could leave early and skip this.
	get_current()->signal = saved;
	EXPECT_EQ(mm.total_vm, 3u);
}

TEST_F(Remap, AFixedMoveThatShrinksAnAccountedAreaGivesBackOnlyTheTail)
{
	vm_area_struct *a = add_area(BASE, 4, ANON_RW | VM_ACCOUNT);
	ASSERT_EQ(mm_charge_pages(&mm, 4), 0);
	s64 committed = vm_committed_pages();
	fill(a, BASE, 0x44);
	fill(a, BASE + 0x3000, 0x47);
	// The lengths differ, so the tail is unmapped first, while the area is still accounted, and
	// returns two pages. The remaining two move with no new charge, and the old range is then
	// unmapped without its mark so that they are not returned as well.
	EXPECT_EQ(remap(BASE, 0x4000, 0x2000, MAYMOVE | FIXED, 0x50000000), 0x50000000);
	EXPECT_EQ(areas(), (std::vector<P>{P(0x50000000, 0x50002000)}));
	EXPECT_EQ(byte_at(0x50000000), 0x44);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 1) << "the tail's page went";
	EXPECT_EQ(vm_committed_pages(), committed - 2) << "the two pages left stay charged";
	EXPECT_TRUE(mm_find_vma_at_or_after(&mm, 0x50000000)->flags & VM_ACCOUNT);
	// Unmapping the new place returns the last two pages, which shows that the charge went along
	// with the move.
	ASSERT_EQ(mm_unmap_range(&mm, 0x50000000, 0x2000, nullptr), 0);
	EXPECT_EQ(vm_committed_pages(), committed - 4);
}

TEST_F(Remap, ALockedAreaHasItsGrowthFaultedIn)
{
	signal_state limits = {};
	for (resource_limit &l : limits.rlim)
		l = {RLIM_INFINITY, RLIM_INFINITY};
	signal_state *saved = get_current()->signal;
	// Growing a locked area is checked against the current task's limit on locked memory, so the
	// limits are lifted to leave only the faulting-in under test.
	get_current()->signal = &limits;
	vm_area_struct *a = add_area(BASE, 2, ANON_RW | VM_LOCKED);
	fill(a, BASE, 0x21);
	mm.locked_pages = 2;
	EXPECT_EQ(remap(BASE, 0x2000, 0x4000, 0), long(BASE)) << "grown in place";
	EXPECT_EQ(byte_at(BASE), 0x21);
	EXPECT_TRUE(pte_present(entry_at(BASE + 0x2000)));
	EXPECT_TRUE(pte_present(entry_at(BASE + 0x3000)));
	// Page 1 was never written, and faulting in starts at the old length, so it remains empty even
	// though its area is locked.
	EXPECT_FALSE(pte_present(entry_at(BASE + 0x1000))) << "only the new part is faulted in";
	EXPECT_EQ(mm.locked_pages, 4u);
	get_current()->signal = saved;
}

} // namespace
