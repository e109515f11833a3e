/* Dynamic queue limits: growth when starved, shrinking after the hold period, bounds, stalls. */
#include <gtest/gtest.h>

#include <norva/dynamic_queue_limits.h>

namespace
{

TEST(Dql, SetupAndReset)
{
	jiffies = 5000;
	dql_state dql;
	dql_setup(&dql, 100);
	EXPECT_EQ(dql.limit_max, 0x70000000u);
	EXPECT_EQ(dql.limit_min, 0u);
	EXPECT_EQ(dql.limit, 0u);
	EXPECT_EQ(dql.slack_hold, 100u);
	EXPECT_EQ(dql.lowest_slack, ~0u);
	EXPECT_EQ(dql.slack_start, 5000u);
	EXPECT_EQ(dql.history_head, 5000u / 32);
}

TEST(Dql, AQueueThatRanDryWhileOverItsLimitGrows)
{
	jiffies = 100;
	dql_state dql;
	dql_setup(&dql, 1000);
	dql_queued(&dql, 10);
	dql_completed(&dql, 10);
	EXPECT_EQ(dql.limit, 10u) << "everything completed while 10 over a limit of 0";
	EXPECT_EQ(dql.stop_threshold, 20u);
	EXPECT_EQ(dql_avail(&dql), 10);

	/* 30 more queued (20 over the limit), all completed: the limit grows by what completed. */
	dql_queued(&dql, 30);
	EXPECT_LT(dql_avail(&dql), 0);
	dql_completed(&dql, 30);
	EXPECT_EQ(dql.limit, 40u);
	EXPECT_EQ(dql.prev_over_limit, 0u) << "a changed limit clears the overshoot";

	/* Over the limit at one completion, all of it done by the next: the overshoot is added too.
	 */
	dql.limit_max = 40; /* hold the limit so the overshoot is remembered */
	dql_queued(&dql, 100);
	dql_completed(&dql, 10);
	EXPECT_EQ(dql.limit, 40u);
	EXPECT_EQ(dql.prev_over_limit, 60u) << "100 in flight against 40";
	dql.limit_max = DQL_MAX_LIMIT;
	dql_completed(&dql, 90);
	EXPECT_EQ(dql.limit, 40u + (140u - 140u) + 60u)
	    << "completed past the previous queued total";
}

TEST(Dql, PersistentSlackShrinksTheLimitAfterTheHoldPeriod)
{
	jiffies = 1000;
	dql_state dql;
	dql_setup(&dql, 50);
	dql.limit = 100;
	dql_queued(&dql, 60);
	dql_completed(&dql, 20); /* 40 in flight, well under the limit */
	dql_queued(&dql, 10);
	dql_completed(&dql, 10);
	EXPECT_EQ(dql.limit, 100u) << "within the hold period";
	EXPECT_EQ(dql.lowest_slack, 80u) << "limit + 0 - 2 x 10";
	jiffies = 1100;
	dql_queued(&dql, 10);
	dql_completed(&dql, 10);
	EXPECT_EQ(dql.limit, 20u) << "the lowest slack seen is taken off";
	EXPECT_EQ(dql.lowest_slack, ~0u);
	EXPECT_EQ(dql.slack_start, 1100u);

	dql.limit_min = 30;
	dql_queued(&dql, 0);
	dql_completed(&dql, 0);
	EXPECT_EQ(dql.limit, 30u) << "clamped to the minimum";
}

TEST(Dql, StallsAreDetectedFromTheHistory)
{
	jiffies = 1000;
	dql_state dql;
	dql_setup(&dql, 1000);
	dql.stall_threshold = 10;
	jiffies = 1005;
	dql_queued(&dql, 1);
	jiffies = 1008;
	dql_completed(&dql, 0);
	EXPECT_EQ(dql.stall_count, 0u) << "not yet a threshold since the last check";
	jiffies = 1020;
	dql_completed(&dql, 1);
	EXPECT_EQ(dql.stall_count, 1u);
	EXPECT_EQ(dql.stall_longest, 15u);
	EXPECT_EQ(dql.last_stall_check, 1020u);
	jiffies = 1040;
	dql_completed(&dql, 0);
	EXPECT_EQ(dql.stall_count, 1u) << "the queueing before the last check is not counted again";

	/* The ring reuses its words: a time 128 jiffies on lands in a cleared word. */
	jiffies = 1005 + 128;
	dql_queued(&dql, 1);
	EXPECT_EQ(dql.queue_history[(1133 / 32) % 4], 1ul << (1133 % 32));
}

} // namespace
