/* The windowed running minimum: the documented cases and its window guarantee. */
#include <deque>
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include <norva/win_minmax.h>

namespace
{

TEST(WinMinmax, DocumentedCases)
{
	minmax_filter m;
	minmax_reset(&m, 0, ~0u);
	EXPECT_EQ(minmax_feed_min(&m, 100, 0, 10), 10u);
	EXPECT_EQ(minmax_feed_min(&m, 100, 1, 8), 8u);
	EXPECT_EQ(minmax_feed_min(&m, 100, 2, 9), 8u);

	minmax_reset(&m, 0, ~0u);
	EXPECT_EQ(minmax_feed_min(&m, 100, 0, 5), 5u);
	EXPECT_EQ(minmax_feed_min(&m, 100, 200, 7), 7u); /* the 5 expired */

	/* An equal value takes over the sample with its newer time. */
	minmax_reset(&m, 0, ~0u);
	minmax_feed_min(&m, 100, 0, 5);
	EXPECT_EQ(minmax_feed_min(&m, 100, 60, 5), 5u);
	EXPECT_EQ(m.s[0].t, 60u);
	EXPECT_EQ(minmax_feed_min(&m, 100, 150, 9), 5u); /* still within 100 of time 60 */
}

TEST(WinMinmax, StaysWithinTheWindowAcrossTimeWrap)
{
	/* The minimum returned is a value fed within the window, at most the new one. */
	std::mt19937 rng(37);
	const u32 win = 1000;
	minmax_filter m;
	u32 t = 0xffffffffu - 50000; /* times wrap around 2^32 midway */
	minmax_reset(&m, t, ~0u);
	std::deque<std::pair<u32, u32>> fed;
	for (int i = 0; i < 100000; i++) {
		t += rng() % 40;
		u32 v = 1000 + rng() % 500;
		fed.push_back({t, v});
		while (t - fed.front().first > win)
			fed.pop_front();
		u32 got = minmax_feed_min(&m, win, t, v);
		u32 true_min = ~0u;
		bool seen = false;
		for (auto &s : fed) {
			true_min = std::min(true_min, s.second);
			seen |= s.second == got;
		}
		ASSERT_LE(got, v);
		ASSERT_GE(got, true_min);
		ASSERT_TRUE(seen) << "value " << got << " at step " << i;
	}
}

} // namespace
