/* Aging proportions: shares, lazy ageing of sources, and the capped add. */
#include <gtest/gtest.h>

#include <norva/flex_proportions.h>

namespace
{

struct Props : ::testing::Test {
	prop_share_global g;
	prop_share_local a, b;
	void SetUp() override
	{
		ASSERT_EQ(prop_share_global_init(&g, GFP_KERNEL), 0);
		ASSERT_EQ(prop_share_local_init(&a, GFP_KERNEL), 0);
		ASSERT_EQ(prop_share_local_init(&b, GFP_KERNEL), 0);
	}
	std::pair<u32, u32> frac(prop_share_local *l)
	{
		u32 n, d;
		prop_share_fraction(&g, l, &n, &d);
		return {n, d};
	}
};

TEST_F(Props, SharesAgeByHalving)
{
	prop_share_add(&g, &a, 3000);
	prop_share_add(&g, &b, 1000);
	EXPECT_EQ(frac(&a), std::make_pair(3000u, 4001u));
	EXPECT_EQ(frac(&b), std::make_pair(1000u, 4001u));

	EXPECT_TRUE(prop_share_new_period(&g, 1));
	EXPECT_EQ(g.events, 2000);                         /* 4001 >> 1 */
	EXPECT_EQ(frac(&a), std::make_pair(1500u, 2000u)); /* caught up on reading */
	/* b catches up when it is touched: half of its old events plus the new ones. */
	prop_share_add(&g, &b, 100);
	EXPECT_EQ(b.events, 600);
	EXPECT_EQ(b.period, 1u);
	EXPECT_EQ(frac(&b), std::make_pair(600u, 2100u));
	prop_share_local_destroy(&a);
	prop_share_local_destroy(&b);
}

TEST_F(Props, PeriodEdges)
{
	/* Nothing to age: false, the period stays. */
	EXPECT_FALSE(prop_share_new_period(&g, 1));
	EXPECT_EQ(g.period, 0u);

	prop_share_add(&g, &a, 1000);
	EXPECT_TRUE(prop_share_new_period(&g, 64));
	EXPECT_EQ(g.events, 0);
	EXPECT_EQ(g.period, 64u);
	EXPECT_EQ(frac(&a), std::make_pair(0u, 1u)); /* global and local both 0 */
	EXPECT_EQ(g.sequence % 2, 0u);
}

TEST_F(Props, UntouchedSourceFadesOut)
{
	prop_share_add(&g, &a, 1u << 30);
	prop_share_add(&g, &b, 1u << 20);
	for (int i = 0; i < 40; i++) {
		prop_share_add(&g, &b, 1000);
		ASSERT_TRUE(prop_share_new_period(&g, 1));
	}
	EXPECT_EQ(frac(&a).first, 0u);
	auto fb = frac(&b);
	EXPECT_GT(fb.first * 10, fb.second * 9); /* b holds nearly everything */
}

TEST_F(Props, CappedAdd)
{
	prop_share_add(&g, &a, 600);
	prop_share_add(&g, &b, 399); /* a holds 600/1000 */
	prop_share_add_capped(&g, &a, 512, 100);
	EXPECT_EQ(a.events, 600); /* already above half: nothing added */

	/* b at 399/1000 with a cap of 512: t = 1000 * 512 - 399 * 1024 = 103424,
	 * so at most ceil(103424 / 512) = 202 events are added. */
	prop_share_add_capped(&g, &b, 512, 100000);
	EXPECT_EQ(b.events, 399 + 202);
	auto fb = frac(&b);
	EXPECT_LE(u64(fb.first) * 1024, u64(fb.second) * 512 + 1024);

	/* Below the cap the full count is added; a cap of 1024 never limits. */
	prop_share_add_capped(&g, &b, 1024, 5000);
	EXPECT_EQ(b.events, 5601);
}

} // namespace
