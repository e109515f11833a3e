/*
 * Nexthop groups on their own: hash-threshold bounds from the weights,
 * and the buckets of a resilient group shared out by weight, moving on a
 * reweight only once idle (or once the group has been unbalanced for the
 * unbalanced timer).
 */
#include "../../lib/test_errno.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include <norva/jiffies.h>
#include <norva/slab.h>

#include "nexthop_internal.h"

namespace
{

struct Group {
	nexthop members[4] = {};
	nexthop_group *g = nullptr;

	Group(std::vector<u16> weights, u16 buckets = 0)
	{
		g = static_cast<nexthop_group *>(calloc(
		    1, sizeof(nexthop_group) + sizeof(nexthop_group_entry) * weights.size()));
		g->num = u16(weights.size());
		for (size_t i = 0; i < weights.size(); i++) {
			members[i].id = u32(i + 1);
			g->entries[i].nh = &members[i];
			g->entries[i].weight = weights[i];
			INIT_LIST_HEAD(&g->entries[i].uw_link);
		}
		if (buckets)
			g->res = nexthop_res_table_alloc(buckets);
	}
	~Group() { free(g); }
	/* Buckets held by member i. */
	int held(int i) const
	{
		int n = 0;
		for (u16 b = 0; b < g->res->num_buckets; b++)
			n += g->res->buckets[b].occupied &&
			     g->res->buckets[b].entry->nh == g->entries[i].nh;
		return n;
	}
};

TEST(NexthopGroup, BoundsFollowTheWeights)
{
	struct {
		std::vector<u16> weights;
		std::vector<s32> bounds;
	} cases[] = {
	    {{1, 3}, {536870911, 2147483647}},
	    {{1, 1}, {1073741823, 2147483647}},
	    {{1}, {2147483647}},
	    {{65535, 1}, {2147450879, 2147483647}},
	};
	for (auto &c : cases) {
		Group grp(c.weights);
		nexthop_group_set_bounds(grp.g);
		for (size_t i = 0; i < c.bounds.size(); i++)
			EXPECT_EQ(grp.g->entries[i].upper_bound, c.bounds[i]) << i;
	}
}

TEST(NexthopGroup, ResilientBucketsMoveOnlyWhenIdle)
{
	unsigned long now = 1000;
	Group grp({1, 1}, 8);
	nexthop_res_table *t = grp.g->res;
	nexthop_res_adopt(grp.g, now);
	EXPECT_EQ(grp.held(0), 4);
	EXPECT_EQ(grp.held(1), 4);
	/* Flows use three of the first member's buckets. */
	now += 10;
	int used = 0;
	for (u16 b = 0; b < 8 && used < 3; b++)
		if (t->buckets[b].entry->nh == &grp.members[0]) {
			t->buckets[b].used_time = now;
			used++;
		}
	/* Reweighted to 1 and 3: the first member wants 2; only its idle bucket moves now. */
	Group next({1, 3});
	next.g->res = t;
	for (int i = 0; i < 2; i++)
		next.g->entries[i].nh = &grp.members[i];
	grp.g->res = nullptr;
	now += 10;
	nexthop_res_adopt(next.g, now);
	EXPECT_EQ(next.held(0), 3);
	EXPECT_EQ(next.held(1), 5);
	EXPECT_TRUE(nexthop_res_upkeep(next.g, now + 1)) << "still unbalanced";
	/* Idle for the idle timer: the last surplus bucket moves. */
	EXPECT_FALSE(nexthop_res_upkeep(next.g, now + t->idle_timer));
	EXPECT_EQ(next.held(0), 2);
	EXPECT_EQ(next.held(1), 6);

	/* With an unbalanced timer, busy buckets move once it has passed. */
	Group busy({1, 1}, 8);
	busy.g->res->unbalanced_timer = 50;
	nexthop_res_adopt(busy.g, now);
	for (u16 b = 0; b < 8; b++)
		busy.g->res->buckets[b].used_time = now + 5;
	busy.g->entries[1].weight = 3;
	nexthop_res_set_targets(busy.g, now + 6);
	EXPECT_TRUE(nexthop_res_upkeep(busy.g, now + 6));
	EXPECT_EQ(busy.held(0), 4);
	EXPECT_FALSE(nexthop_res_upkeep(busy.g, now + 6 + 51));
	EXPECT_EQ(busy.held(0), 2);
	kfree(busy.g->res);
	kfree(t);
}

TEST(NexthopGroup, PickFollowsRangesAndBuckets)
{
	Group grp({1, 3});
	nexthop_group_set_bounds(grp.g);
	nexthop group = {};
	group.is_group = true;
	group.grp = grp.g;
	EXPECT_EQ(nexthop_pick_path(&group, 0), &grp.members[0]);
	EXPECT_EQ(nexthop_pick_path(&group, 536870911), &grp.members[0]);
	EXPECT_EQ(nexthop_pick_path(&group, 536870912), &grp.members[1]);
	EXPECT_EQ(nexthop_pick_path(&group, 0x7fffffff), &grp.members[1]);
	EXPECT_EQ(nexthop_pick_path(&grp.members[0], 12345), &grp.members[0]) << "a single object";
}

} // namespace
