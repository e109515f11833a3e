/* Load-tracking arithmetic. */
#include <norva/pelt.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{

TEST(LoadTracking, Decay)
{
	struct {
		u64 value;
		u32 periods;
		u64 expected;
	} cases[] = {
	    {1024, 0, 1023}, /* entry 0 is 0xffffffff: one lost to truncation */
	    {1024, 32, 511}, /* halved, then one lost */
	    {1024, 64, 255}, /* a quarter */
	    {1 << 20, 2016, 0}, {1 << 20, 2017, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(pelt_decay(c.value, c.periods), c.expected) << c.periods;
	EXPECT_EQ(pelt_decay(~0ull, 2017), 0u) << "beyond 2016 periods nothing is left";
}

TEST(LoadTracking, UpdatesBelowOneUnitChangeNothing)
{
	load_avg_record sa = {};
	sa.last_update_time = 1 << 20;
	load_avg_record before = sa;
	EXPECT_EQ(pelt_update_record((1 << 20) + 1023, &sa, 1024, 1, 1, 1024), 0);
	EXPECT_EQ(memcmp(&sa, &before, sizeof(sa)), 0) << "less than 1024 ns: nothing";

	/* Exactly one unit: accounted, but no boundary crossed, no new averages. */
	EXPECT_EQ(pelt_update_record((1 << 20) + 1024, &sa, 1024, 1, 1, 1024), 0);
	EXPECT_EQ(sa.last_update_time, u64((1 << 20) + 1024));
	EXPECT_EQ(sa.period_partial, 1u);
	EXPECT_EQ(sa.load_sum, 1024u);
	EXPECT_EQ(sa.util_sum, 1024u);
	EXPECT_EQ(sa.util_avg, 0u);

	/* The clock going back only moves the accounted point. */
	EXPECT_EQ(pelt_update_record(1000, &sa, 1024, 1, 1, 1024), 0);
	EXPECT_EQ(sa.last_update_time, 1000u);
	EXPECT_EQ(sa.load_sum, 1024u);
}

TEST(LoadTracking, AlwaysQueuedAndRunningConverges)
{
	load_avg_record sa = {};
	u64 now = 0;
	for (int i = 0; i < 400; i++) {
		now += 1024 * 1024;
		(void)pelt_update_record(now, &sa, 1, 1, 1, 1024);
	}
	EXPECT_LE(sa.load_avg, 1024u);
	EXPECT_GE(sa.load_avg, 1000u);
	EXPECT_LE(sa.util_avg, 1024u);
	EXPECT_GE(sa.util_avg, 1000u);
	EXPECT_GE(sa.runnable_avg, 1000u);
}

} // namespace
