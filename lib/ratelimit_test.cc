/* The rate limiter over a tick counter that the test moves. */
#include <string>

#include <gtest/gtest.h>

#include <norva/jiffies.h>
#include <norva/ratelimit.h>

#include "printk_capture.h"

namespace
{

void advance(unsigned long ticks)
{
	jiffies = jiffies + ticks;
}

struct Ratelimit : ::testing::Test {
	printk_capture cap;
	void SetUp() override { jiffies = 1000; }
};

TEST_F(Ratelimit, BurstPerIntervalThenSuppressedCount)
{
	DEFINE_RATELIMIT_STATE(rs, 5000, 10);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(___ratelimit(&rs, "caller"), 1) << i;
	advance(4999);
	EXPECT_EQ(___ratelimit(&rs, "caller"), 0);
	EXPECT_EQ(atomic_read(&rs.missed), 1);
	EXPECT_TRUE(cap.text().empty());

	advance(2); /* past the interval */
	EXPECT_EQ(___ratelimit(&rs, "caller"), 1);
	ASSERT_EQ(cap.all().size(), 1u);
	EXPECT_EQ(cap.all()[0].level, 4);
	EXPECT_EQ(cap.all()[0].text, "caller: 1 callbacks suppressed\n");
	EXPECT_EQ(atomic_read(&rs.missed), 0);
}

TEST_F(Ratelimit, WrapOfTheTickCounter)
{
	jiffies = 0xfffffff0;
	DEFINE_RATELIMIT_STATE(rs, 100, 1);
	EXPECT_EQ(___ratelimit(&rs, "w"), 1);
	EXPECT_EQ(___ratelimit(&rs, "w"), 0);
	jiffies = 0x50; /* 0x60 ticks later */
	EXPECT_EQ(___ratelimit(&rs, "w"), 0);
	jiffies = 0x60;
	EXPECT_EQ(___ratelimit(&rs, "w"), 1);
}

TEST_F(Ratelimit, ReportOnReleaseKeepsCounting)
{
	ratelimit_state rs = RATELIMIT_STATE_INIT_FLAGS(rs, 10, 1, RATELIMIT_MSG_ON_RELEASE);
	EXPECT_EQ(___ratelimit(&rs, "r"), 1);
	EXPECT_EQ(___ratelimit(&rs, "r"), 0);
	advance(20);
	EXPECT_EQ(___ratelimit(&rs, "r"), 1);
	EXPECT_EQ(___ratelimit(&rs, "r"), 0);
	EXPECT_TRUE(cap.text().empty());
	EXPECT_EQ(atomic_read(&rs.missed), 2);
}

TEST_F(Ratelimit, SwitchedOffAndMisconfiguredStates)
{
	DEFINE_RATELIMIT_STATE(all, 0, 0);
	for (int i = 0; i < 50; i++)
		EXPECT_EQ(___ratelimit(&all, "z"), 1);
	DEFINE_RATELIMIT_STATE(none, 1000, 0);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(___ratelimit(&none, "z"), 0);
	EXPECT_EQ(atomic_read(&none.missed), 5);
	EXPECT_TRUE(cap.text().empty());

	DEFINE_RATELIMIT_STATE(neg, 1000, -1);
	EXPECT_EQ(___ratelimit(&neg, "n"), 0);
	EXPECT_TRUE(cap.contains(
	    "Negative interval (1000) or burst (-1): Uninitialized ratelimit_state structure?"))
	    << cap.text();
	cap.clear();
	EXPECT_EQ(___ratelimit(&neg, "n"), 0);
	EXPECT_TRUE(cap.text().empty()) << "the warning is given once";

	DEFINE_RATELIMIT_STATE(negint, -5, 3);
	EXPECT_EQ(___ratelimit(&negint, "n"), 1);
	DEFINE_RATELIMIT_STATE(negboth, -5, 0);
	EXPECT_EQ(___ratelimit(&negboth, "n"), 0);
}

TEST_F(Ratelimit, SwitchingOffAndOnStartsAFreshInterval)
{
	DEFINE_RATELIMIT_STATE(rs, 1000, 1);
	EXPECT_EQ(___ratelimit(&rs, "s"), 1);
	EXPECT_EQ(___ratelimit(&rs, "s"), 0);
	rs.interval = 0;
	EXPECT_EQ(___ratelimit(&rs, "s"), 1);
	EXPECT_FALSE(rs.flags & RATELIMIT_INITIALIZED);
	rs.interval = 1000;
	EXPECT_EQ(___ratelimit(&rs, "s"), 1) << "a fresh interval with a full burst";
}

TEST_F(Ratelimit, PrintkRatelimitedPerSite)
{
	for (int i = 0; i < 15; i++)
		pr_warn_ratelimited("tick %d\n", i);
	EXPECT_EQ(cap.all().size(), size_t(DEFAULT_RATELIMIT_BURST));
}

} // namespace
