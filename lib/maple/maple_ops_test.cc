/*
 * Maple tree operations: free-range search and allocation (lowest,
 * highest, cyclic), refused entries, destruction (after a grace period in
 * RCU mode), duplication and its failure, and the walk-state odds and ends
 * (a single root entry seen from a reverse walk, range resets).
 */
#include "../test_errno.h"

#include <gtest/gtest.h>

#include "maple_check.h"

namespace
{

class MapleOps : public maple_test
{
};

TEST_F(MapleOps, FindGapEdgeCases)
{
	maple_tree mt = MTREE_INIT(mt, MAPLE_ALLOC_RANGE);
	MAPLE_STATE(mas, &mt, 0, 0);
	struct {
		unsigned long min, max, size;
		int ret;
		unsigned long index, last;
	} empty[] = {
	    {5, 4, 1, -EINVAL, 0, 0},  /* max below min */
	    {0, 9, 0, -EINVAL, 0, 0},  /* size 0 */
	    {0, 9, 11, -EINVAL, 0, 0}, /* range smaller than size */
	    {3, 9, 4, 0, 3, 6},        /* empty tree: from min */
	};
	for (auto &c : empty) {
		ASSERT_EQ(maple_find_gap(&mas, c.min, c.max, c.size), c.ret);
		if (!c.ret) {
			EXPECT_EQ(mas.index, c.index);
			EXPECT_EQ(mas.last, c.last);
		}
	}
	EXPECT_EQ(maple_find_gap_rev(&mas, 0, 0, 1), 0); /* the empty tree's only index */
	EXPECT_EQ(mas.index, 0u);

	/* A single entry at 0. */
	ASSERT_EQ(mtree_insert(&mt, 0, E(1), GFP_KERNEL), 0);
	ASSERT_EQ(maple_find_gap(&mas, 0, 0, 1), -EBUSY);
	ASSERT_EQ(maple_find_gap(&mas, 0, 3, 4), -EBUSY);
	ASSERT_EQ(maple_find_gap(&mas, 0, 10, 4), 0);
	EXPECT_EQ(mas.index, 1u);
	EXPECT_EQ(mas.last, 4u);
	ASSERT_EQ(maple_find_gap_rev(&mas, 0, 10, 4), 0);
	EXPECT_EQ(mas.index, 7u);
	ASSERT_EQ(maple_find_gap(&mas, 2, 10, 4), 0);
	EXPECT_EQ(mas.index, 2u);
	mtree_destroy_all(&mt);

	/* Full from 0 to 99: the first free index is 100. */
	for (unsigned long i = 0; i < 100; i++)
		ASSERT_EQ(mtree_insert(&mt, i, E(i + 1), GFP_KERNEL), 0);
	ASSERT_EQ(maple_find_gap(&mas, 0, ULONG_MAX, 1), 0);
	EXPECT_EQ(mas.index, 100u);
	EXPECT_EQ(mas.last, 100u);
	EXPECT_EQ(maple_find_gap(&mas, 0, 99, 1), -EBUSY);
	ASSERT_EQ(maple_find_gap_rev(&mas, 0, ULONG_MAX, 1), 0);
	EXPECT_EQ(mas.index, ULONG_MAX);
	mtree_destroy_all(&mt);
}

TEST_F(MapleOps, ReserveRanges)
{
	maple_tree mt = MTREE_INIT(mt, MAPLE_ALLOC_RANGE);
	unsigned long start;
	ASSERT_EQ(mtree_reserve_range(&mt, &start, E(1), 10, 100, 1000, GFP_KERNEL), 0);
	EXPECT_EQ(start, 100u);
	ASSERT_EQ(mtree_reserve_range(&mt, &start, E(2), 10, 100, 1000, GFP_KERNEL), 0);
	EXPECT_EQ(start, 110u);
	ASSERT_EQ(mtree_reserve_range_rev(&mt, &start, E(3), 10, 100, 1000, GFP_KERNEL), 0);
	EXPECT_EQ(start, 991u);
	EXPECT_EQ(mtree_load(&mt, 995), E(3));
	EXPECT_EQ(mtree_reserve_range(&mt, &start, E(4), 900, 100, 1000, GFP_KERNEL), -EBUSY);
	ASSERT_EQ(maple_check(&mt), "");

	/* Only allocation-range trees allocate. */
	maple_tree plain = MTREE_INIT(plain, 0);
	EXPECT_EQ(mtree_reserve_range(&plain, &start, E(1), 1, 0, 10, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_reserve_cyclic(&plain, &start, E(1), 0, 10, &start, GFP_KERNEL), -EINVAL);
	mtree_destroy_all(&mt);
}

TEST_F(MapleOps, ReserveCyclicWraps)
{
	maple_tree mt = MTREE_INIT(mt, MAPLE_ALLOC_RANGE);
	unsigned long id, next = 0;
	for (unsigned long want = 10; want <= 12; want++) {
		ASSERT_EQ(mtree_reserve_cyclic(&mt, &id, E(want), 10, 12, &next, GFP_KERNEL), 0);
		EXPECT_EQ(id, want);
	}
	EXPECT_EQ(next, 13u);
	mtree_erase(&mt, 11);
	/* next is past the last free index: the search wraps to min and reports it. */
	ASSERT_EQ(mtree_reserve_cyclic(&mt, &id, E(20), 10, 12, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 11u);
	EXPECT_EQ(mtree_reserve_cyclic(&mt, &id, E(21), 10, 12, &next, GFP_KERNEL), -EBUSY);
	mtree_destroy_all(&mt);

	/* Taking all ones sets the wrapped flag; the next allocation reports the wrap. */
	next = ULONG_MAX;
	ASSERT_EQ(mtree_reserve_cyclic(&mt, &id, E(1), 0, ULONG_MAX, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, ULONG_MAX);
	EXPECT_TRUE(mt.flags & MAPLE_ALLOC_WRAPPED);
	EXPECT_EQ(next, 0u);
	ASSERT_EQ(mtree_reserve_cyclic(&mt, &id, E(2), 0, ULONG_MAX, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 0u);
	EXPECT_FALSE(mt.flags & MAPLE_ALLOC_WRAPPED);
	ASSERT_EQ(mtree_reserve_cyclic(&mt, &id, E(3), 0, ULONG_MAX, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	mtree_destroy_all(&mt);
}

TEST_F(MapleOps, RefusedEntriesWarnOnce)
{
	maple_tree mt = MTREE_INIT(mt, MAPLE_ALLOC_RANGE);
	unsigned long start, next = 0;
	warnings_expected = true;
	EXPECT_EQ(mtree_insert(&mt, 1, MAPLE_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
	EXPECT_TRUE(cap->contains("WARNING"));
	size_t once = cap->text().size();
	EXPECT_EQ(mtree_insert(&mt, 1, MAPLE_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(cap->text().size(), once);
	EXPECT_EQ(mtree_put_range(&mt, 1, 2, (void *)6, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_add_range(&mt, 5, 4, E(1), GFP_KERNEL), -EINVAL);
	/* The zero entry may be stored, but not handed out by the allocating operations. */
	EXPECT_EQ(mtree_put_range(&mt, 1, 2, MAPLE_ZERO_ENTRY, GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&mt, 1), nullptr);
	EXPECT_EQ(mtree_reserve_range(&mt, &start, MAPLE_ZERO_ENTRY, 1, 0, 10, GFP_KERNEL),
		  -EINVAL);
	EXPECT_EQ(mtree_reserve_cyclic(&mt, &start, (void *)4094, 0, 10, &next, GFP_KERNEL),
		  -EINVAL);
	/* The zero entry occupies its range: the gap search passes over it. */
	ASSERT_EQ(mtree_reserve_range(&mt, &start, E(9), 1, 1, 10, GFP_KERNEL), 0);
	EXPECT_EQ(start, 3u);
	mtree_destroy_all(&mt);
}

TEST_F(MapleOps, DestroyWaitsForGracePeriodInRcuMode)
{
	maple_tree mt = MTREE_INIT(mt, MAPLE_USE_RCU);
	for (unsigned long i = 0; i < 300; i++)
		ASSERT_EQ(mtree_insert(&mt, 3 * i, E(i + 1), GFP_KERNEL), 0);
	host_rcu_quiescent();
	size_t nodes = maple_node_count(&mt);
	ASSERT_GT(nodes, 2u);
	mtree_destroy_all(&mt);
	EXPECT_EQ(maple_root_locked(&mt), nullptr);
	EXPECT_EQ(mtree_height(&mt), 0u);
	EXPECT_EQ(host_rcu_pending(), nodes);
	EXPECT_EQ(host_slab_in_use(cache), baseline + nodes);
	host_rcu_quiescent();
	EXPECT_EQ(host_slab_in_use(cache), baseline);
}

TEST_F(MapleOps, Duplicate)
{
	maple_tree src = MTREE_INIT(src, MAPLE_ALLOC_RANGE);
	for (unsigned long i = 0; i < 500; i++)
		ASSERT_EQ(mtree_insert(&src, 7 * i, E(i + 1), GFP_KERNEL), 0);
	ASSERT_GE(mtree_height(&src), 2u);

	/* Not into a tree that holds something, nor one of other flags. */
	maple_tree busy = MTREE_INIT(busy, MAPLE_ALLOC_RANGE);
	ASSERT_EQ(mtree_insert(&busy, 3, E(3), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_dup_all(&src, &busy, GFP_KERNEL), -EINVAL);
	maple_tree other = MTREE_INIT(other, 0);
	EXPECT_EQ(mtree_dup_all(&src, &other, GFP_KERNEL), -EINVAL);
	mtree_destroy_all(&busy);

	/* Running out part-way frees what was built and leaves the copy empty. */
	size_t nodes = maple_node_count(&src);
	for (size_t fail_at : {size_t(0), size_t(1), nodes / 2, nodes - 1}) {
		maple_tree copy = MTREE_INIT(copy, MAPLE_ALLOC_RANGE);
		host_slab_fail_after(fail_at, 1);
		EXPECT_EQ(mtree_dup_all(&src, &copy, GFP_KERNEL), -ENOMEM) << fail_at;
		host_slab_fail_after(0, 0);
		EXPECT_EQ(maple_root_locked(&copy), nullptr);
		EXPECT_EQ(host_slab_in_use(cache), baseline + nodes);
	}

	maple_tree copy = MTREE_INIT(copy, MAPLE_ALLOC_RANGE);
	ASSERT_EQ(mtree_dup_all(&src, &copy, GFP_KERNEL), 0);
	ASSERT_EQ(maple_check(&copy), "");
	EXPECT_EQ(maple_node_count(&copy), nodes);
	EXPECT_EQ(maple_ranges(&copy), maple_ranges(&src));
	/* The copy is independent of the source. */
	ASSERT_EQ(mtree_put_range(&copy, 0, 1000, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&src, 7), E(2));
	mtree_destroy_all(&copy);

	/* A single root entry is copied as the root. */
	maple_tree one = MTREE_INIT(one, 0), one_copy = MTREE_INIT(one_copy, 0);
	ASSERT_EQ(mtree_insert(&one, 0, E(5), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_dup_all(&one, &one_copy, GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&one_copy, 0), E(5));
	mtree_destroy_all(&src);
}

TEST_F(MapleOps, ReverseWalksOverSingleRootEntry)
{
	maple_tree mt = MTREE_INIT(mt, 0);
	ASSERT_EQ(mtree_insert(&mt, 0, E(1), GFP_KERNEL), 0);
	MAPLE_STATE(mas, &mt, 9, 9);
	EXPECT_EQ(maple_find_rev(&mas, 0), E(1));
	EXPECT_EQ(mas.index, 0u);
	EXPECT_EQ(maple_find_rev(&mas, 0), nullptr);
	maple_set(&mas, 9);
	EXPECT_EQ(maple_find_rev(&mas, 1), nullptr);
	maple_set(&mas, 0);
	EXPECT_EQ(maple_find(&mas, ULONG_MAX), E(1));
	EXPECT_EQ(maple_find(&mas, ULONG_MAX), nullptr);
	EXPECT_EQ(mas.status, maple_walk_status::none);
	maple_set(&mas, 0);
	EXPECT_EQ(maple_next_range(&mas, ULONG_MAX), nullptr);
	EXPECT_EQ(mas.index, 1u);
	EXPECT_EQ(mas.last, ULONG_MAX);
	mtree_destroy_all(&mt);
}

TEST_F(MapleOps, SetRangeOutsideActiveNodeWarns)
{
	maple_tree mt = MTREE_INIT(mt, 0);
	for (unsigned long i = 0; i < 100; i++)
		ASSERT_EQ(mtree_insert(&mt, 10 * i, E(i + 1), GFP_KERNEL), 0);
	MAPLE_STATE(mas, &mt, 5, 5);
	maple_walk(&mas);
	ASSERT_EQ(mas.status, maple_walk_status::active);
	warnings_expected = true;
	maple_set_range(&mas, mas.min, mas.min + 1);
	EXPECT_TRUE(cap->text().empty());
	maple_set_range(&mas, 900, 905);
	EXPECT_TRUE(cap->contains("WARNING"));
	EXPECT_EQ(mas.index, 900u);
	EXPECT_EQ(mas.last, 905u);
	mtree_destroy_all(&mt);
}

/* The state-level operations under the caller's lock: insert, erase, gap search. */
TEST_F(MapleOps, StateOperations)
{
	maple_tree mt = MTREE_INIT(mt, MAPLE_ALLOC_RANGE | MAPLE_LOCK_EXTERN);
	MAPLE_STATE(mas, &mt, 10, 19);
	ASSERT_EQ(maple_insert(&mas, E(1)), 0);
	maple_set_range(&mas, 15, 25);
	EXPECT_EQ(maple_insert(&mas, E(2)), -EEXIST);
	maple_set(&mas, 12);
	EXPECT_EQ(maple_erase_here(&mas), E(1));
	/* The state stands on the empty range that now holds the index. */
	EXPECT_LE(mas.index, 10u);
	EXPECT_GE(mas.last, 19u);
	EXPECT_EQ(maple_root_locked(&mt), nullptr);
	maple_set_range(&mas, 100, 199);
	ASSERT_EQ(maple_store_alloc(&mas, E(3), GFP_KERNEL), 0);
	ASSERT_EQ(maple_find_gap(&mas, 50, 300, 60), 0);
	EXPECT_EQ(mas.index, 200u);
	maple_release_unused(&mas);
	mtree_destroy_all(&mt);
}

} // namespace
