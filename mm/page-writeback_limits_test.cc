/*
 * The dirty-limit controller: thresholds from the settings and the
 * dirtyable memory, the position-ratio curve, and the writer throttle's
 * free-running and no-sleep answers over a device with set counters.
 */
#include <asm/current.h>
#include <norva/backing-dev.h>
#include <norva/fs.h>
#include <norva/mmzone.h>
#include <norva/sched.h>
#include <norva/vmstat.h>
#include <norva/writeback.h>

#include <gtest/gtest.h>

#include "page-writeback_internal.h"

namespace
{

// The tests write settings, counters and task fields directly, then compare the controller's
// answers with worked numbers. The first three call single steps on a hand-filled state. The
// Throttle fixture goes through the writers' entry point instead, passing BDP_NOWAIT so that a
// needed pause comes back as an error and not as a sleep. Settings, priority and the counters they
// vary are global, so tests save and restore values around their changes.
TEST(DirtyLimits, ThresholdsFollowTheIntegerRule)
{
	struct {
		int ratio, background_ratio;
		unsigned long bytes, avail, thresh, background;
	} rows[] = {
	    {20, 10, 0, 1000, 199, 99},
	    {20, 30, 0, 1000, 199, 99}, /* background not below: half the threshold */
	    {20, 20, 0, 1000, 199, 99},
	    {0, 10, 8192 * 100, 1000, 200, 99}, /* bytes, rounded up to pages */
	    {0, 10, 8193, 1000, 3, 1},
	};
	int saved_ratio = dirty_ratio, saved_bg = dirty_background_ratio;
	for (auto &row : rows) {
		dirty_ratio = row.ratio;
		dirty_background_ratio = row.background_ratio;
		dirty_bytes = row.bytes;
		dirty_limit_state s = {};
		s.avail = row.avail;
		// A null task skips the real-time raise. In the last row 8193 bytes round up to 3 pages,
		// and the background of 99 is cut to 3 / 2 = 1.
		domain_dirty_limits(&s, nullptr);
		EXPECT_EQ(s.thresh, row.thresh) << row.ratio << " " << row.bytes;
		EXPECT_EQ(s.bg_thresh, row.background) << row.background_ratio;
	}
	dirty_ratio = saved_ratio;
	dirty_background_ratio = saved_bg;
	dirty_bytes = 0;
}

TEST(DirtyLimits, ARealTimeWriterGetsAQuarterMoreAndPartOfTheDomainLimit)
{
	task_struct *t = get_current();
	int saved = t->prio;
	dirty_limit_state s = {};
	s.avail = 1000;
	t->prio = 50;
	domain_dirty_limits(&s, t);
	// Read from the domain because its limit depends on the machine; the fixed parts are 199 + 49
	// and 99 + 24.
	unsigned long extra = dirty_domain_limit() / 32;
	EXPECT_EQ(s.thresh, 199 + 199 / 4 + extra);
	EXPECT_EQ(s.bg_thresh, 99 + 99 / 4 + extra);
	t->prio = 120;
	domain_dirty_limits(&s, t);
	EXPECT_EQ(s.thresh, 199u);
	t->prio = saved;
}

TEST(DirtyLimits, PositionRatioIsOneAtTheSetPointAndZeroAtTheLimit)
{
	EXPECT_EQ(position_ratio_curve(1000, 1000, 2001), 1024);
	// The span of 1001 is odd, so the curve's low-bit guard leaves it alone and x is exactly -1.
	EXPECT_EQ(position_ratio_curve(1000, 2001, 2001), 0);
	EXPECT_EQ(position_ratio_curve(1000, 0, 1500), 2048) << "clamped at 2.0";
	EXPECT_GT(position_ratio_curve(1000, 500, 2001), 1024);
	EXPECT_LT(position_ratio_curve(1000, 1500, 2001), 1024);
	/* A device's ratio is 0 once the dirty pages reach the hard limit. */
	backing_dev_info *bdi = bdi_allocate(0);
	ASSERT_NE(bdi, nullptr);
	dirty_limit_state s = {};
	s.wb = &bdi->wb;
	s.thresh = 2000;
	s.bg_thresh = 1000;
	// The hard limit is the larger of the threshold and the domain limit, so dirty must reach
	// both.
	s.dirty = 2000 > dirty_domain_limit() ? 2000 : dirty_domain_limit();
	s.wb_thresh = 100;
	// A non-zero start value shows that the call itself clears the ratio.
	s.pos_ratio = 77;
	wb_position_ratio(&s);
	EXPECT_EQ(s.pos_ratio, 0u);
	bdi_put(bdi);
}

/* The host's task runs at a real-time priority; these writers are ordinary ones. */
struct Throttle : ::testing::Test {
	int saved_prio = 0;
	super_block sb{};
	inode host{};
	page_cache_mapping m{};
	backing_dev_info *bdi = nullptr;
	long saved_free = 0, saved_dirty = 0, saved_file = 0;
	void SetUp() override
	{
		bdi = bdi_allocate(0);
		ASSERT_NE(bdi, nullptr);
		sb.bdi = bdi;
		host.sb = &sb;
		m.host = &host;
		saved_prio = get_current()->prio;
		// A priority below 100 would raise the thresholds and spoil the numbers below.
		get_current()->prio = 120;
		saved_free = vm_zone_stat[NR_FREE_PAGES];
		saved_dirty = vm_node_stat[NS_NR_DIRTY];
		saved_file = vm_node_stat[NS_NR_INACTIVE_FILE];
		/* 10001 dirtyable pages: thresholds 1999 and 998, free-run ceiling 1498. */
		vm_zone_stat[NR_FREE_PAGES] = 10000 + long(contig_page_data.totalreserve_pages);
		vm_node_stat[NS_NR_INACTIVE_FILE] = 0;
		vm_node_stat[NS_NR_ACTIVE_FILE] = 0;
		vm_node_stat[NS_NR_WRITEBACK] = 0;
	}
	void TearDown() override
	{
		get_current()->prio = saved_prio;
		vm_zone_stat[NR_FREE_PAGES] = saved_free;
		vm_node_stat[NS_NR_DIRTY] = saved_dirty;
		vm_node_stat[NS_NR_INACTIVE_FILE] = saved_file;
		bdi_put(bdi);
	}
	// Sets the global and the device counter together, so both views of the dirty memory agree.
	void dirty(long pages)
	{
		vm_node_stat[NS_NR_DIRTY] = pages;
		bdi->wb.stat[WB_RECLAIMABLE] = pages;
	}
};

TEST_F(Throttle, BelowTheFreeRunCeilingNoWriterSleeps)
{
	task_struct *t = get_current();
	// Far above dirty_pause, so the call is sure to enter the throttle loop.
	t->dirtied_pages = 1000;
	t->dirty_pause = 32;
	dirty(1400);
	EXPECT_EQ(balance_dirty_pages_ratelimited_flags(&m, BDP_NOWAIT), 0);
	EXPECT_EQ(t->dirtied_pages, 0u);
	/* The next check after 2^(log2(1999 - 1400) / 2) pages. */
	EXPECT_EQ(t->dirty_pause, 16u);
}

TEST_F(Throttle, OverTheCeilingANoWaitWriterGetsEAGAIN)
{
	task_struct *t = get_current();
	t->dirtied_pages = 1000;
	t->dirty_pause = 32;
	// With no earlier pause recorded, no elapsed time is taken off the computed one.
	t->dirty_paused_at = 0;
	dirty(1900);
	EXPECT_EQ(balance_dirty_pages_ratelimited_flags(&m, BDP_NOWAIT), -EAGAIN);
	EXPECT_EQ(t->dirtied_pages, 1000u) << "nothing accounted as paused";
	EXPECT_TRUE(wb_over_background_threshold(&bdi->wb));
	// 10 pages are under the global background of 998 and under the device floor of (998 - 10) / 8
	// = 123.
	dirty(10);
	EXPECT_FALSE(wb_over_background_threshold(&bdi->wb));
	t->dirtied_pages = 0;
}

TEST_F(Throttle, ADeviceWithoutWritebackIsNeverThrottled)
{
	task_struct *t = get_current();
	bdi->capabilities &= ~BDI_CAP_WRITEBACK;
	t->dirtied_pages = 1000;
	// Well over every threshold, so only the missing capability can explain the 0.
	dirty(5000);
	EXPECT_EQ(balance_dirty_pages_ratelimited_flags(&m, BDP_NOWAIT), 0);
	// The free-run exit would have cleared this count; keeping it shows the loop was not entered.
	EXPECT_EQ(t->dirtied_pages, 1000u);
	t->dirtied_pages = 0;
}

} // namespace
