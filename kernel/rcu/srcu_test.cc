/* Sleepable RCU: cookies, requests, the grace period's run and its callbacks. */
#include <norva/srcu.h>

#include <gtest/gtest.h>

#include "rcu_test_support.h"

#include <vector>

namespace
{

using rcu_test::ran;
using rcu_test::record_run;
using rcu_test::tracked;

// Exercises the grace-period machinery on one thread, without sleeping tasks. Nothing here calls
// srcu_init, so a request normally parks the struct on the deferred list, and srcu_run_deferred
// then drives the grace period and its callbacks synchronously. Tests that set srcu_idx by hand
// must restore it before TearDown.
struct Srcu : ::testing::Test {
	srcu_struct ss;
	void SetUp() override
	{
		ran.clear();
		ASSERT_EQ(init_srcu_struct(&ss), 0);
	}
	void TearDown() override
	{
		// Drains first: cleanup warns about callbacks still queued or an index short of
		// srcu_idx_max.
		srcu_run_deferred();
		cleanup_srcu_struct(&ss);
	}
};

TEST_F(Srcu, CookieIsTheNextEvenIndexAfterTheRunningGracePeriod)
{
	const struct {
		u32 idx, cookie;
	} cases[] = {{0, 2}, {1, 4}, {2, 4}, {0xfffffffe, 0}, {0xffffffff, 2}};
	for (const auto &c : cases) {
		ss.srcu_idx = c.idx;
		EXPECT_EQ(srcu_gp_cookie(&ss), c.cookie) << "index " << c.idx;
	}
	ss.srcu_idx = ss.srcu_idx_max = 0;
}

TEST_F(Srcu, CallbacksRunInOrderAfterOneGracePeriod)
{
	tracked a = {{}, 1}, b = {{}, 2};
	call_srcu(&ss, &a.head, record_run);
	call_srcu(&ss, &b.head, record_run);
	// The second call also computes cookie 2, finds srcu_idx_max already there and returns early.
	EXPECT_EQ(ss.srcu_idx_max, 2u) << "one request covers both";
	EXPECT_TRUE(ss.deferred.queued);
	EXPECT_TRUE(ran.empty()) << "the grace period waits for its deferred run";
	srcu_run_deferred();
	EXPECT_EQ(ran, (std::vector<int>{1, 2}));
	EXPECT_EQ(ss.srcu_idx, 2u) << "the index advances by 2 per grace period";
	EXPECT_FALSE(ss.srcu_gp_running);
	EXPECT_FALSE(ss.deferred.queued);
	EXPECT_EQ(a.head.func, nullptr);
}

TEST_F(Srcu, ReadersCountOnTheIndexOfTheGracePeriodState)
{
	const struct {
		u32 idx;
		int reader_idx;
	} cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}};
	for (const auto &c : cases) {
		ss.srcu_idx = c.idx;
		int idx = srcu_read_lock(&ss);
		EXPECT_EQ(idx, c.reader_idx) << "index " << c.idx;
		EXPECT_EQ(ss.srcu_lock_nesting[idx], 1);
		srcu_read_unlock(&ss, idx);
		EXPECT_EQ(ss.srcu_lock_nesting[idx], 0);
	}
	ss.srcu_idx = ss.srcu_idx_max = 0;
}

TEST_F(Srcu, ACallbackQueuedAfterTheStartWaitsForTheNextGracePeriod)
{
	tracked a = {{}, 1};
	call_srcu(&ss, &a.head, record_run);
	srcu_run_deferred();
	tracked b = {{}, 2};
	call_srcu(&ss, &b.head, record_run);
	// From index 2 the cookie is (2 + 3) & ~1 = 4.
	EXPECT_EQ(ss.srcu_idx_max, 4u);
	srcu_run_deferred();
	EXPECT_EQ(ran, (std::vector<int>{1, 2}));
	EXPECT_EQ(ss.srcu_idx, 4u);
}

TEST_F(Srcu, SynchronizeBeforeTheSchedulerReturnsAtOnce)
{
	synchronize_srcu(&ss);
	EXPECT_EQ(ss.srcu_idx_max, 0u) << "no grace period was requested";
}

} // namespace
