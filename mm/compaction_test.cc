/*
 * Compaction's decisions over the real page allocator on a fake RAM:
 * deferral of a zone that keeps failing, the answer for a zone whose
 * watermark is already met, and the proactive marks.
 */
#include <gtest/gtest.h>

#include <norva/compaction.h>
#include <norva/gfp.h>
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
