/*
 * The page-map scan's rules without page tables: the argument checks, the
 * area test, which categories are of interest, and how recorded pages
 * become regions under the region and page limits.
 */
#include <gtest/gtest.h>

#include "../../lib/test_errno.h"
#include <asm/user_limit.h>
#include <norva/mm_area.h>

#include "internal.h"

namespace
{

// Drives the scan's bookkeeping functions directly, with made-up addresses and a small local
// region buffer. Each test starts from one valid argument record, alters a field or two and
// initialises a state from it. Since the state copies the arguments, a later change to the record
// has no effect until the state is initialised again.
constexpr unsigned long P = 4096;

// The range covers 256 pages, the array has room for 4 regions, and the return mask keeps all ten
// category bits, so a test sees categories unfiltered unless it narrows the mask.
pagemap_scan_args valid_args()
{
	pagemap_scan_args a{};
	a.size = sizeof(a);
	a.start = 0x10000000;
	a.end = 0x10100000;
	a.vec = 0x20000000;
	a.vec_len = 4;
	a.return_mask = 0x3ff;
	return a;
}

TEST(PagemapScan, ArgumentChecksInOrder)
{
	struct row {
		const char *what;
		void (*change)(pagemap_scan_args *);
		int expected;
	};
	// A row changes one field of a fresh valid record, so the result can be traced to that field.
	static const row rows[] = {
	    {"valid", [](pagemap_scan_args *) {}, 0},
	    {"size 95", [](pagemap_scan_args *a) { a->size = 95; }, -EINVAL},
	    {"unknown flag", [](pagemap_scan_args *a) { a->flags = 0x4; }, -EINVAL},
	    {"mask beyond the categories", [](pagemap_scan_args *a) { a->category_mask = 0x400; },
	     -EINVAL},
	    {"0x200 is accepted in masks",
	     [](pagemap_scan_args *a) { a->category_anyof_mask = 0x200; }, 0},
	    {"start not page aligned", [](pagemap_scan_args *a) { a->start += 8; }, -EINVAL},
	    {"end beyond user space", [](pagemap_scan_args *a) { a->end = 0xc0000000ull; },
	     -EFAULT},
	    {"no array but a length", [](pagemap_scan_args *a) { a->vec = 0; }, -EINVAL},
	    {"length beyond 32 bits", [](pagemap_scan_args *a) { a->vec_len = 1ull << 32; },
	     -EINVAL},
	    {"array beyond user space", [](pagemap_scan_args *a) { a->vec = 0xaffffff0ull; },
	     -EFAULT},
	};
	/* The console's user limit, so that the ranges beyond it are refused as there. */
	uintptr_t saved = host_user_limit;
	// With this limit, an end of 0xc0000000 and an array at 0xaffffff0 both lie beyond user space.
	host_user_limit = 0xafc00000;
	for (const row &r : rows) {
		pagemap_scan_args a = valid_args();
		r.change(&a);
		EXPECT_EQ(pagemap_scan_check(&a), r.expected) << r.what;
	}
	// The limit is a global shared with other tests in the program. The loop uses EXPECT, which
	// does not return early, so this line is reached even after a mismatch.
	host_user_limit = saved;
}

TEST(PagemapScan, AreaTest)
{
	pagemap_scan_args a = valid_args();
	pagemap_scan_state s;
	a.flags = PAGEMAP_SCAN_WP_ASYNC_ONLY;
	pagemap_scan_state_init(&s, &a, nullptr, 0);
	EXPECT_EQ(pagemap_scan_area_test(&s, VM_READ), -EPERM);
	a.flags = PAGEMAP_SCAN_WP_MATCHING;
	pagemap_scan_state_init(&s, &a, nullptr, 0);
	EXPECT_EQ(pagemap_scan_area_test(&s, VM_READ), 1);
	a.flags = 0;
	pagemap_scan_state_init(&s, &a, nullptr, 0);
	EXPECT_EQ(pagemap_scan_area_test(&s, VM_READ), 0);
	EXPECT_EQ(pagemap_scan_area_test(&s, VM_READ | VM_PFNMAP), 1);
	/* Needing write-protect-allowed pages skips every area; needing them absent does not. */
	a.category_mask = PAGE_IS_WPALLOWED;
	pagemap_scan_state_init(&s, &a, nullptr, 0);
	EXPECT_EQ(pagemap_scan_area_test(&s, VM_READ), 1);
	// The area test looks at mask & ~inverted. With the same bit in both, that is 0 and the area
	// is walked.
	a.category_inverted = PAGE_IS_WPALLOWED;
	pagemap_scan_state_init(&s, &a, nullptr, 0);
	EXPECT_EQ(pagemap_scan_area_test(&s, VM_READ), 0);
}

TEST(PagemapScan, InterestByMaskInversionAndAnyOf)
{
	pagemap_scan_args a = valid_args();
	pagemap_scan_state s;
	a.category_mask = PAGE_IS_PRESENT;
	pagemap_scan_state_init(&s, &a, nullptr, 0);
	EXPECT_TRUE(pagemap_scan_wanted(&s, PAGE_IS_PRESENT | PAGE_IS_FILE));
	EXPECT_FALSE(pagemap_scan_wanted(&s, PAGE_IS_SWAPPED));
	// Inversion flips the bit before the mask is applied: a present page becomes 0 and fails, a
	// page with no category becomes present and passes.
	a.category_inverted = PAGE_IS_PRESENT; /* not present */
	pagemap_scan_state_init(&s, &a, nullptr, 0);
	EXPECT_FALSE(pagemap_scan_wanted(&s, PAGE_IS_PRESENT));
	EXPECT_TRUE(pagemap_scan_wanted(&s, 0));
	a.category_mask = a.category_inverted = 0;
	a.category_anyof_mask = PAGE_IS_PRESENT | PAGE_IS_SWAPPED;
	pagemap_scan_state_init(&s, &a, nullptr, 0);
	EXPECT_TRUE(pagemap_scan_wanted(&s, PAGE_IS_SWAPPED));
	EXPECT_FALSE(pagemap_scan_wanted(&s, PAGE_IS_FILE));
}

// The state keeps a pointer to buffer and a copy of a, so start must follow changes to a. It also
// resets the index and empties the first region.
struct Recording : ::testing::Test {
	scan_region buffer[4] = {};
	pagemap_scan_args a = valid_args();
	pagemap_scan_state s;

	void start(unsigned capacity) { pagemap_scan_state_init(&s, &a, buffer, capacity); }
	// A cut of end is lost here because it is local; a test that checks the cut itself calls
	// pagemap_scan_record directly.
	int page(u64 categories, unsigned long addr)
	{
		unsigned long end = addr + P;
		return pagemap_scan_record(&s, categories, addr, &end);
	}
};

TEST_F(Recording, NeighboursOfEqualCategoriesMergeAndOthersStartARegion)
{
	start(4);
	const unsigned long b = 0x10000000;
	EXPECT_EQ(page(PAGE_IS_PRESENT, b), 0);
	EXPECT_EQ(page(PAGE_IS_PRESENT, b + P), 0);
	EXPECT_EQ(page(PAGE_IS_PRESENT | PAGE_IS_FILE, b + 2 * P), 0);
	EXPECT_EQ(page(PAGE_IS_PRESENT | PAGE_IS_FILE, b + 4 * P), 0); /* after a gap */
	// Pages 0 and 1 merge, page 2 differs in category, and page 4 equals page 2 but does not touch
	// its end at b + 3 * P. That makes three regions for four pages.
	ASSERT_EQ(pagemap_scan_filled(&s), 3u);
	EXPECT_EQ(buffer[0].start, b);
	EXPECT_EQ(buffer[0].end, b + 2 * P);
	EXPECT_EQ(buffer[1].categories, PAGE_IS_PRESENT | PAGE_IS_FILE);
	EXPECT_EQ(buffer[2].start, b + 4 * P);
	EXPECT_EQ(s.found, 4u);
	/* The return mask drops the file category, so such pages merge with the present ones. */
	a.return_mask = PAGE_IS_PRESENT;
	start(4);
	EXPECT_EQ(page(PAGE_IS_PRESENT, b), 0);
	EXPECT_EQ(page(PAGE_IS_PRESENT | PAGE_IS_FILE, b + P), 0);
	ASSERT_EQ(pagemap_scan_filled(&s), 1u);
	EXPECT_EQ(buffer[0].categories, PAGE_IS_PRESENT);
}

TEST_F(Recording, OneRegionOverTwoRangesStopsAtTheSecond)
{
	a.vec_len = 1;
	start(1);
	const unsigned long first = 0x10000000, second = 0x10008000;
	EXPECT_EQ(page(PAGE_IS_PRESENT, first), 0);
	EXPECT_EQ(page(PAGE_IS_PRESENT, first + P), 0);
	// The third page needs a second region and capacity is 1, so it is not recorded. walk_end
	// names it, which lets a scan resume there without losing or repeating a page.
	EXPECT_EQ(page(PAGE_IS_PRESENT, second), SCAN_FULL);
	EXPECT_EQ(s.walk_end, second);
	ASSERT_EQ(pagemap_scan_filled(&s), 1u);
	EXPECT_EQ(buffer[0].end, first + 2 * P);
	// One flushed region leaves vec_left and the capacity at 0. The old region is still in the
	// buffer, but the zero capacity makes the filled count 0.
	pagemap_scan_buffer_reset(&s, 1);
	EXPECT_EQ(s.written, 1u);
	EXPECT_EQ(s.vec_left, 0u); /* no region may be written any more */
	EXPECT_EQ(pagemap_scan_filled(&s), 0u);
}

TEST_F(Recording, PageLimitCutsTheRangeAndSetsTheWalkEnd)
{
	a.max_pages = 3;
	start(4);
	const unsigned long b = 0x10000000;
	// Reaching the limit exactly still returns 0; only the next page reports it.
	for (unsigned k = 0; k < 3; k++)
		EXPECT_EQ(page(PAGE_IS_PRESENT, b + k * P), 0);
	// No pages are left, so the range is cut to nothing: walk_end equals the page's address and
	// the region keeps its end.
	EXPECT_EQ(page(PAGE_IS_PRESENT, b + 3 * P), SCAN_FULL);
	EXPECT_EQ(s.walk_end, b + 3 * P);
	ASSERT_EQ(pagemap_scan_filled(&s), 1u);
	EXPECT_EQ(buffer[0].end, b + 3 * P);
	EXPECT_EQ(s.found, 3u);
	/* A longer range is cut to what is left. */
	a.max_pages = 2;
	start(4);
	unsigned long end = b + 5 * P;
	// Five pages against a limit of two: end moves back to b + 2 * P, and those two pages are
	// still recorded.
	EXPECT_EQ(pagemap_scan_record(&s, PAGE_IS_PRESENT, b, &end), SCAN_FULL);
	EXPECT_EQ(end, b + 2 * P);
	EXPECT_EQ(s.walk_end, b + 2 * P);
}

TEST_F(Recording, WithoutAnArrayNothingIsRecorded)
{
	// Without a region buffer the record call returns before counting, so the page limit cannot
	// stop such a scan.
	pagemap_scan_state_init(&s, &a, nullptr, 0);
	EXPECT_EQ(page(PAGE_IS_PRESENT, 0x10000000), 0);
	EXPECT_EQ(pagemap_scan_filled(&s), 0u);
	EXPECT_EQ(s.found, 0u);
}

} // namespace
