/*
 * Compaction's decisions over the real page allocator on a fake RAM:
 * deferral of a zone that keeps failing, the answer for a zone whose
 * watermark is already met, the proactive marks, and the free lists left
 * whole by the free scanner's fast search.
 */
#include "../lib/test_errno.h"

#include <gtest/gtest.h>

#include <norva/compaction.h>
#include <norva/gfp.h>
#include <norva/lru.h>
#include <norva/migrate.h>
#include <norva/mm.h>
#include <norva/vmstat.h>

#include "fake_ram.h"
#include "internal.h"

namespace
{

struct Compaction : ::testing::Test {
	fake_ram ram;
	alloc_context ac = {};

	void SetUp() override
	{
		ram.begin(2048);
		if (HasFatalFailure())
			return;
		memory_core_set_up();
		ac.zonelist = &contig_page_data.node_zonelist;
		ac.highest_zoneidx = ZONE_NORMAL;
		ac.migratetype = MIGRATE_UNMOVABLE;
		ac.preferred = first_zone_ref(ac.zonelist, ac.highest_zoneidx);
	}
	void TearDown() override { ram.end(); }

	zone *normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }
};

TEST_F(Compaction, AZoneDeferredWithShiftTwoIsSkippedThreeTimesThenTried)
{
	zone *z = normal();
	zone_compaction *st = zone_compaction_state(z);
	*st = {};
	st->order_failed = MAX_PAGE_ORDER + 1;
	compaction_defer(z, 3);
	compaction_defer(z, 3);
	ASSERT_EQ(st->defer_shift, 2u);
	EXPECT_EQ(st->order_failed, 3);
	unsigned long scanned = vm_event_states[VE_COMPACT_MIGRATE_SCANNED];
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(compaction_try_zonelist(GFP_KERNEL, 3, ar_wmark_min, &ac,
						  COMPACT_PRIO_ASYNC, nullptr),
			  COMPACT_RESULT_DEFERRED)
		    << "attempt " << i + 1;
	/* Tried on the fourth: plenty is free, so the watermark is met without a scan. */
	EXPECT_EQ(
	    compaction_try_zonelist(GFP_KERNEL, 3, ar_wmark_min, &ac, COMPACT_PRIO_ASYNC, nullptr),
	    COMPACT_RESULT_SUCCESS);
	EXPECT_EQ(vm_event_states[VE_COMPACT_MIGRATE_SCANNED], scanned);
	/* Lower orders are never deferred by a failure at order 3. */
	EXPECT_FALSE(compaction_deferred(z, 2));
	/* The success raised the lowest failed order past 3. */
	EXPECT_EQ(st->order_failed, 4);
}

TEST_F(Compaction, DeferralGrowsToSixAndResetsOnSuccess)
{
	zone *z = normal();
	zone_compaction *st = zone_compaction_state(z);
	*st = {};
	st->order_failed = MAX_PAGE_ORDER + 1;
	for (int i = 0; i < 10; i++)
		compaction_defer(z, 5);
	EXPECT_EQ(st->defer_shift, unsigned(COMPACT_MAX_DEFER_SHIFT));
	int skipped = 0;
	while (compaction_deferred(z, 5))
		skipped++;
	EXPECT_EQ(skipped, 63);
	EXPECT_TRUE(compaction_restarting(z, 5));
	compaction_deferral_reset(z, 5, true);
	EXPECT_EQ(st->defer_shift, 0u);
	EXPECT_EQ(st->considered, 0u);
	EXPECT_FALSE(compaction_deferred(z, 5));
}

TEST_F(Compaction, WithoutIoDirectCompactionIsSkipped)
{
	EXPECT_EQ(
	    compaction_try_zonelist(GFP_NOIO, 3, ar_wmark_min, &ac, COMPACT_PRIO_ASYNC, nullptr),
	    COMPACT_RESULT_SKIPPED);
}

/* Every free list holds buddy blocks of its order only, as many as the order counts. */
bool free_lists_sound(zone *z, unsigned long pages) NO_THREAD_SAFETY_ANALYSIS
{
	for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
		unsigned long listed = 0;
		for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
			list_head *l = &z->free_area[o].free_list[mt];
			for (list_head *at = l->next; at != l; at = at->next) {
				page *p = record_of(at, page, lru);
				if (at->next->prev != at || p < mem_map || p >= mem_map + pages ||
				    !page_is_buddy(p) || p->private_word != o || ++listed > pages)
					return false;
			}
		}
		if (listed != z->free_area[o].nr_free)
			return false;
	}
	return true;
}

/*
 * The free scanner's fast search finds its best page at order 2 below the
 * window it takes at once and goes on to the lower orders: only the list
 * the page came from is rotated, and every free list stays whole.
 */
TEST(CompactionFreeSearch, ABestPageOfAHigherOrderLeavesTheLowerListsWhole)
{
	constexpr unsigned long pages = 8192;
	fake_ram ram;
	ram.begin(pages);
	if (testing::Test::HasFatalFailure())
		return;
	memory_core_set_up();
	zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
	/* All of memory taken, page by page. */
	list_head held;
	INIT_LIST_HEAD(&held);
	while (page *p = alloc_pages(GFP_ATOMIC | __GFP_MOVABLE | __GFP_MEMALLOC | __GFP_NOWARN, 0))
		list_add_tail(&p->lru, &held);
	page *lru_page = nullptr;
	list_head *at = held.next;
	while (at != &held) {
		page *p = record_of(at, page, lru);
		at = at->next;
		unsigned long pfn = page_to_pfn(p);
		/*
		 * Back: one order-2 block between the search's minimum bound and
		 * its window (pfns 3072 and 5120 with the scanners at the zone's
		 * ends), and every other page of the last pageblock, above the
		 * free scanner, so that the watermark holds without a block of
		 * order 3. A low page goes on the LRU for the migration scanner.
		 */
		bool back = (pfn >= 4096 && pfn < 4100) || (pfn >= 7168 && !(pfn & 1));
		if (back || (!lru_page && pfn >= 256)) {
			list_del(&p->lru);
			if (back)
				__free_pages(p, 0);
			else
				lru_page = p;
		}
	}
	ASSERT_NE(lru_page, nullptr);
	folio_add_lru(page_folio(lru_page));
	lru_drain_local_batches();
	ASSERT_TRUE(free_lists_sound(z, pages));
	ASSERT_FALSE(list_empty(&z->free_area[2].free_list[MIGRATE_MOVABLE]));

	compact_request cc = {};
	cc.cc_zone = z;
	cc.order = 3;
	cc.gfp = GFP_KERNEL | __GFP_MOVABLE;
	cc.rights = ar_wmark_min;
	cc.mode = MIGRATE_MODE_SYNC_LIGHT;
	cc.whole_zone = true;
	cc.ignore_skip_hint = true;
	cc.highest_zoneidx = ZONE_NORMAL;
	unsigned long isolated = vm_event_states[VE_COMPACT_ISOLATED];
	long free = zone_page_state(z, NR_FREE_PAGES);
	/*
	 * The folio holds a reference beyond its owner's: every pass fails, and
	 * each target goes back on the request's lists until the run ends.
	 */
	(void)compaction_run_zone(&cc, nullptr);
	EXPECT_GT(vm_event_states[VE_COMPACT_ISOLATED], isolated + 1)
	    << "the folio and a free block were taken";
	EXPECT_TRUE(free_lists_sound(z, pages));
	EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), free) << "every free page came back";
	EXPECT_EQ(page_count(lru_page), 1);
	ram.end();
}

TEST(CompactionMarks, ProactiveMarksFollowTheProactiveness)
{
	struct {
		int proactiveness, low, high;
	} cases[] = {{20, 80, 90}, {90, 10, 15}, {0, 100, 100}, {79, 21, 31}, {100, 0, 0}};
	for (auto &c : cases) {
		int low, high;
		compaction_proactive_marks(c.proactiveness, &low, &high);
		EXPECT_EQ(low, c.low) << c.proactiveness;
		EXPECT_EQ(high, c.high) << c.proactiveness;
	}
}

} // namespace
