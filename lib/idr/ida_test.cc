/*
 * The bit-per-identifier allocator: the value-entry and block forms and the
 * switch between them, frees and double frees, range searches, out of
 * memory, and a randomised run against a set with the xarray validated
 * (and the "has room" mark checked) after every operation.
 */
#include "../test_errno.h"

#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <norva/bitmap.h>
#include <norva/idr.h>

#include "../printk_capture.h"
#include "../xarray/xarray_check.h"

namespace
{

class Ida : public ::testing::Test
{
protected:
	void SetUp() override
	{
		xa_test_boot();
		nodes_ = xa_nodes_in_use();
		blocks_ = host_kmalloc_in_use();
		ida_init(&ids);
	}
	void TearDown() override
	{
		host_slab_fail_after(0, 0);
		ida_destroy(&ids);
		EXPECT_TRUE(ida_is_empty(&ids));
		EXPECT_EQ(xa_nodes_in_use(), nodes_) << "nodes leaked";
		EXPECT_EQ(host_kmalloc_in_use(), blocks_) << "blocks leaked";
	}
	/* The tree is valid and every entry's free mark says whether it has room. */
	void check()
	{
		std::vector<xa_piece> pieces;
		ASSERT_EQ(xa_check(&ids.xa, &pieces), "");
		for (const xa_piece &p : pieces) {
			bool room;
			if (xa_is_value(p.entry)) {
				room = true;
			} else {
				auto *b = static_cast<ida_bitmap *>(p.entry);
				room = !bitmap_full(b->bitmap, IDA_BITMAP_BITS);
				EXPECT_FALSE(bitmap_empty(b->bitmap, IDA_BITMAP_BITS))
				    << "empty block kept";
			}
			EXPECT_EQ(bool(p.marks & 1), room) << "entry " << p.start;
		}
	}
	ida ids;
	size_t nodes_ = 0, blocks_ = 0;
};

TEST_F(Ida, ThirtyOneIdsFitInAValueEntryTheThirtySecondMakesABlock)
{
	for (int i = 0; i < 31; i++)
		ASSERT_EQ(ida_alloc_range(&ids, 0, 1000000, GFP_KERNEL), i);
	EXPECT_TRUE(xa_is_value(xa_head_locked(&ids.xa)));
	EXPECT_EQ(xa_to_value(xa_head_locked(&ids.xa)), 0x7fffffffu);
	EXPECT_EQ(host_kmalloc_in_use(), blocks_) << "no block yet";
	ASSERT_EQ(ida_alloc_range(&ids, 0, 1000000, GFP_KERNEL), 31);
	EXPECT_EQ(host_kmalloc_in_use(), blocks_ + 1);
	auto *block = static_cast<ida_bitmap *>(xa_head_locked(&ids.xa));
	EXPECT_EQ(block->bitmap[0], 0xffffffffu);
	check();
}

TEST_F(Ida, FreeingTheLastIdEmptiesItsEntry)
{
	ASSERT_EQ(ida_alloc(&ids, GFP_KERNEL), 0);
	ASSERT_EQ(ida_alloc(&ids, GFP_KERNEL), 1);
	ida_free(&ids, 0);
	ida_free(&ids, 1);
	EXPECT_TRUE(ida_is_empty(&ids)) << "value entry emptied";

	ASSERT_EQ(ida_alloc_min(&ids, 2000, GFP_KERNEL), 2000);
	EXPECT_EQ(host_kmalloc_in_use(), blocks_ + 1) << "bit 976 of entry 1 needs a block";
	ida_free(&ids, 2000);
	EXPECT_EQ(host_kmalloc_in_use(), blocks_) << "the empty block is freed";
	EXPECT_TRUE(ida_is_empty(&ids));
}

TEST_F(Ida, DoubleFreeWarnsAndChangesNothing)
{
	printk_capture cap;
	ASSERT_EQ(ida_alloc(&ids, GFP_KERNEL), 0);
	ASSERT_EQ(ida_alloc(&ids, GFP_KERNEL), 1);
	ida_free(&ids, 1);
	EXPECT_FALSE(cap.contains("not allocated"));
	ida_free(&ids, 1);
	EXPECT_TRUE(cap.contains("ida_free called for id=1 which is not allocated.\n"));
	ida_free(&ids, 40); /* beyond the value entry's bits */
	EXPECT_TRUE(cap.contains("id=40 "));
	ida_free(&ids, 5000); /* no entry at all */
	EXPECT_TRUE(cap.contains("id=5000 "));
	EXPECT_EQ(xa_to_value(xa_head_locked(&ids.xa)), 1u);
	ida_free(&ids, unsigned(-3)); /* negative ids are ignored silently */
	check();
}

TEST_F(Ida, RangesAndSearches)
{
	EXPECT_EQ(ida_alloc_range(&ids, 5, 6, GFP_KERNEL), 5);
	EXPECT_EQ(ida_alloc_range(&ids, 5, 6, GFP_KERNEL), 6);
	EXPECT_EQ(ida_alloc_range(&ids, 5, 6, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ids, unsigned(-1), 6, GFP_KERNEL), -ENOSPC) << "min < 0";
	EXPECT_EQ(ida_alloc_range(&ids, 2000, 2000, GFP_KERNEL), 2000);
	EXPECT_EQ(ida_alloc_range(&ids, INT_MAX, ~0u, GFP_KERNEL), INT_MAX) << "max clamps";
	EXPECT_EQ(ida_alloc_range(&ids, INT_MAX, ~0u, GFP_KERNEL), -ENOSPC);

	EXPECT_EQ(ida_find_first_range(&ids, 0, 100), 5);
	EXPECT_EQ(ida_find_first_range(&ids, 6, 100), 6);
	EXPECT_EQ(ida_find_first_range(&ids, 7, 100), -ENOENT);
	/* The first entry has nothing at or after 10: the search goes on to the next. */
	EXPECT_EQ(ida_find_first_range(&ids, 10, 3000), 2000);
	EXPECT_EQ(ida_find_first_range(&ids, 2001, ~0u), INT_MAX);
	EXPECT_EQ(ida_find_first_range(&ids, unsigned(-5), 10), -EINVAL);
	check();
}

TEST_F(Ida, AFullBlockLosesItsMarkAndIsSkipped)
{
	for (int i = 0; i < 1024; i++)
		ASSERT_EQ(ida_alloc(&ids, GFP_KERNEL), i);
	EXPECT_FALSE(xa_marked(&ids.xa, XA_FREE_MARK)) << "entry 0 is full";
	check();
	/* The search starts in the middle of the full entry and lands at the next one's start. */
	EXPECT_EQ(ida_alloc_min(&ids, 500, GFP_KERNEL), 1024);
	ida_free(&ids, 700);
	EXPECT_EQ(ida_alloc_min(&ids, 500, GFP_KERNEL), 700);
	check();
}

TEST_F(Ida, OutOfMemoryLeavesTheAllocatorAsItWas)
{
	for (int i = 0; i < 31; i++)
		ASSERT_EQ(ida_alloc(&ids, GFP_KERNEL), i);
	host_slab_fail_after(0, 1000);
	EXPECT_EQ(ida_alloc(&ids, GFP_KERNEL), -ENOMEM) << "the block for id 31";
	EXPECT_EQ(ida_alloc_min(&ids, 70000, GFP_KERNEL), -ENOMEM) << "a node for entry 68";
	host_slab_fail_after(0, 0);
	check();
	EXPECT_EQ(xa_to_value(xa_head_locked(&ids.xa)), 0x7fffffffu);
	/* The non-sleeping attempt fails, the caller's allocation works. */
	host_slab_fail_after(0, 1);
	EXPECT_EQ(ida_alloc(&ids, GFP_KERNEL), 31);
	check();
}

TEST_F(Ida, DifferentialAgainstASet)
{
	std::mt19937 rng(8);
	std::set<unsigned> model;
	for (int n = 0; n < 4000 * int(stress_scale()); n++) {
		unsigned r = rng() % 10;
		unsigned min = rng() % 3 ? rng() % 5000 : rng() % 200000;
		unsigned max = min + (rng() % 4 ? rng() % 3000 : rng() % 100);
		if (r < 5) {
			long long want = -1;
			for (unsigned id = min; id <= max; id++)
				if (!model.count(id)) {
					want = id;
					break;
				}
			int got = ida_alloc_range(&ids, min, max, GFP_KERNEL);
			ASSERT_EQ(got, want < 0 ? -ENOSPC : int(want)) << min << ".." << max;
			if (want >= 0)
				model.insert(unsigned(want));
		} else if (r < 8 && !model.empty()) {
			auto it = model.begin();
			std::advance(it, rng() % model.size());
			ida_free(&ids, *it);
			model.erase(it);
		} else {
			auto it = model.lower_bound(min);
			int want = it != model.end() && *it <= max ? int(*it) : -ENOENT;
			ASSERT_EQ(ida_find_first_range(&ids, min, max), want);
		}
		check();
		if (HasFailure())
			FAIL() << "op " << n;
	}
}

} // namespace
