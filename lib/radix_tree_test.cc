/*
 * The radix-tree interface: the node layout it builds, tags, chunked
 * iteration and gang lookups against a map (validator after every
 * operation), the preload pool and its CPU-removal hook, and readers at
 * every publication.
 */
#include "test_errno.h"

#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_cpuhp.h>

#include "printk_capture.h"
#include "rcu_test_support.h"
#include "xarray/xarray_check.h"

namespace
{

class RadixTree : public xa_test_fixture
{
protected:
	void SetUp() override
	{
		xa_test_fixture::SetUp();
		radix_tree_root_init(&root, GFP_KERNEL);
	}
	void check()
	{
		xa_check_options opt;
		ASSERT_EQ(xa_check(&root, nullptr, opt), "");
	}
	void empty_tree()
	{
		radix_tree_cursor iter;
		void **slot;
		std::vector<unsigned long> keys;
		radix_tree_for_each_slot(slot, &root, &iter, 0)
		{
			keys.push_back(iter.index);
		}
		for (unsigned long k : keys)
			radix_tree_delete(&root, k);
		ASSERT_TRUE(radix_tree_empty(&root));
	}
	static void *item(unsigned n) { return ptr(n); }
	xarray root;
};

TEST_F(RadixTree, InsertBuildsTheDocumentedLayout)
{
	ASSERT_EQ(radix_tree_insert(&root, 0, item(1)), 0);
	EXPECT_EQ(xa_head_locked(&root), item(1)) << "index 0 of an empty tree is the head";
	ASSERT_EQ(radix_tree_insert(&root, 16, item(2)), 0);
	ASSERT_TRUE(xa_is_node(xa_head_locked(&root)));
	radix_tree_node *top = xa_to_node(xa_head_locked(&root));
	EXPECT_EQ(top->shift, 4);
	EXPECT_EQ(top->count, 2);
	ASSERT_TRUE(xa_is_node(top->slots[0]) && xa_is_node(top->slots[1]));
	radix_tree_node *a = xa_to_node(top->slots[0]), *b = xa_to_node(top->slots[1]);
	EXPECT_EQ(a->shift, 0);
	EXPECT_EQ(a->slots[0], item(1));
	EXPECT_EQ(b->shift, 0);
	EXPECT_EQ(b->offset, 1);
	EXPECT_EQ(b->slots[0], item(2));
	EXPECT_EQ(a->array, &root);
	check();

	EXPECT_EQ(radix_tree_insert(&root, 16, item(3)), -EEXIST);
	EXPECT_EQ(radix_tree_lookup(&root, 16), item(2));
	EXPECT_EQ(radix_tree_lookup(&root, 17), nullptr);
	EXPECT_EQ(radix_tree_lookup(&root, 1 << 20), nullptr);
	EXPECT_EQ(radix_tree_remove_item(&root, 16, item(3)), nullptr) << "not the expected item";
	EXPECT_EQ(radix_tree_delete(&root, 16), item(2));
	EXPECT_EQ(xa_head_locked(&root), item(1)) << "the tree shrinks back to the head";
	empty_tree();
}

TEST_F(RadixTree, DeletingTheOnlyItemOfADeepTreeFreesEveryNode)
{
	ASSERT_EQ(radix_tree_insert(&root, 0xabcdef01, item(7)), 0);
	EXPECT_EQ(xa_nodes_in_use(), baseline_ + 8);
	EXPECT_EQ(radix_tree_delete(&root, 0xabcdef01), item(7));
	EXPECT_EQ(xa_head_locked(&root), nullptr);
	EXPECT_EQ(xa_nodes_in_use(), baseline_);
}

TEST_F(RadixTree, TagsPropagateToTheRoot)
{
	ASSERT_EQ(radix_tree_insert(&root, 300, item(1)), 0);
	ASSERT_EQ(radix_tree_insert(&root, 301, item(2)), 0);
	EXPECT_EQ(radix_tree_tag_test(&root, 300, 1), 0) << "never tagged";
	EXPECT_FALSE(radix_tree_tagged(&root, 1));
	EXPECT_EQ(radix_tree_tag_set(&root, 300, 1), item(1));
	EXPECT_EQ(radix_tree_tag_test(&root, 300, 1), 1);
	EXPECT_EQ(radix_tree_tag_test(&root, 301, 1), 0);
	EXPECT_TRUE(radix_tree_tagged(&root, 1));
	check();
	void *found[4];
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, found, 0, 4, 1), 1u);
	EXPECT_EQ(found[0], item(1));
	EXPECT_EQ(radix_tree_tag_clear(&root, 300, 1), item(1));
	EXPECT_FALSE(radix_tree_tagged(&root, 1));
	EXPECT_EQ(radix_tree_tag_clear(&root, 999, 1), nullptr);
	check();
	/* Deleting a tagged item clears its tags all the way up. */
	radix_tree_tag_set(&root, 301, 2);
	radix_tree_delete(&root, 301);
	EXPECT_FALSE(radix_tree_tagged(&root, 2));
	empty_tree();
}

TEST_F(RadixTree, PreloadFillsThePoolAndNonSleepingInsertsDrawFromIt)
{
	printk_capture cap;
	const radix_tree_preload_pool *pool = radix_tree_this_pool();
	ASSERT_EQ(radix_tree_preload(GFP_ATOMIC), 0) << "warns, still fills";
	EXPECT_EQ(preempt_count(), 1) << "returns with preemption disabled";
	radix_tree_preload_end();
	EXPECT_TRUE(cap.contains("WARNING: "));
	EXPECT_EQ(pool->nr, unsigned(RADIX_TREE_PRELOAD_SIZE));
	size_t first = cap.text().size();
	ASSERT_EQ(radix_tree_preload(GFP_ATOMIC), 0);
	radix_tree_preload_end();
	EXPECT_EQ(cap.text().size(), first) << "the warning is printed once";

	/* The cache refuses everything: a non-sleeping insert takes nodes from the pool. */
	radix_tree_root_init(&root, GFP_ATOMIC);
	host_slab_fail_after(0, 1000);
	ASSERT_EQ(radix_tree_insert(&root, 0x12345678, item(3)), 0);
	EXPECT_EQ(pool->nr, unsigned(RADIX_TREE_PRELOAD_SIZE) - 8);
	host_slab_fail_after(0, 0);
	EXPECT_EQ(radix_tree_lookup(&root, 0x12345678), item(3));
	check();
	radix_tree_delete(&root, 0x12345678);

	/* A sleeping caller does not use the pool: the failure is reported. */
	radix_tree_root_init(&root, GFP_KERNEL);
	host_slab_fail_after(0, 1000);
	EXPECT_EQ(radix_tree_insert(&root, 0x1000, item(4)), -ENOMEM);
	host_slab_fail_after(0, 0);
	check();
	EXPECT_TRUE(radix_tree_empty(&root));

	/* The CPU-removal step empties the pool. */
	EXPECT_STREQ(host_cpuhp_name(CPUHP_RADIX_DEAD), "lib/radix:dead");
	EXPECT_EQ(host_cpuhp_teardown(CPUHP_RADIX_DEAD, 0), 0);
	EXPECT_EQ(pool->nr, 0u);
	idr_preload(GFP_KERNEL);
	EXPECT_EQ(preempt_count(), 1);
	idr_preload_end();
}

TEST_F(RadixTree, DifferentialAgainstAMap)
{
	std::mt19937 rng(3);
	std::map<unsigned long, void *> model;
	std::map<unsigned long, unsigned> tags;
	auto pick = [&] {
		unsigned r = rng() % 10;
		return r < 6 ? rng() % 400 : r < 9 ? rng() % 100000 : rng();
	};
	for (int n = 0; n < 2500 * int(stress_scale()); n++) {
		unsigned r = rng() % 10;
		unsigned long i = pick();
		if (r < 4 && model.size() > 1500)
			r = 4; /* keep the tree's size bounded: delete instead */
		if (r < 4) {
			void *e = rng() % 4 ? item(rng()) : xa_mk_value(rng() & 0xffff);
			int err = radix_tree_insert(&root, i, e);
			if (model.count(i)) {
				ASSERT_EQ(err, -EEXIST);
			} else {
				ASSERT_EQ(err, 0);
				model[i] = e;
			}
		} else if (r < 6) {
			if (!model.empty() && rng() % 2) {
				auto it = model.lower_bound(i);
				if (it == model.end())
					it = model.begin();
				i = it->first;
			}
			void *want = model.count(i) ? model[i] : nullptr;
			ASSERT_EQ(radix_tree_delete(&root, i), want);
			model.erase(i);
			tags.erase(i);
		} else if (r < 8 && !model.empty()) {
			auto it = model.lower_bound(i);
			if (it == model.end())
				it = model.begin();
			unsigned tag = rng() % RADIX_TREE_MAX_TAGS;
			if (rng() % 3) {
				ASSERT_EQ(radix_tree_tag_set(&root, it->first, tag), it->second);
				tags[it->first] |= 1u << tag;
			} else {
				ASSERT_EQ(radix_tree_tag_clear(&root, it->first, tag), it->second);
				tags[it->first] &= ~(1u << tag);
			}
		} else {
			/* Gang lookups, plain and tagged, against the map. */
			void *found[20];
			unsigned want_tag = rng() % 4;
			unsigned got =
			    want_tag < 3 ? radix_tree_gang_lookup_tag(&root, found, i, 20, want_tag)
					 : radix_tree_gang_lookup(&root, found, i, 20);
			std::vector<void *> want;
			for (auto it = model.lower_bound(i); it != model.end() && want.size() < 20;
			     ++it)
				if (want_tag == 3 || (tags[it->first] & (1u << want_tag)))
					want.push_back(it->second);
			ASSERT_EQ(std::vector<void *>(found, found + got), want) << "from " << i;
		}
		std::vector<xa_piece> pieces;
		ASSERT_EQ(xa_check(&root, &pieces), "") << "op " << n;
		ASSERT_EQ(pieces.size(), model.size());
		auto it = model.begin();
		for (const xa_piece &p : pieces) {
			ASSERT_EQ(p.start, it->first);
			ASSERT_EQ(p.entry, it->second);
			ASSERT_EQ(p.marks, tags.count(it->first) ? tags[it->first] : 0u);
			ASSERT_EQ(radix_tree_lookup(&root, it->first), it->second);
			++it;
		}
		for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
			bool any = false;
			for (auto &kv : tags)
				any |= (kv.second >> t) & 1;
			ASSERT_EQ(radix_tree_tagged(&root, t), any);
		}
	}
	empty_tree();
}

TEST_F(RadixTree, ContiguousWalkStopsAtTheFirstHole)
{
	for (unsigned long i : {5ul, 6ul, 7ul, 9ul})
		ASSERT_EQ(radix_tree_insert(&root, i, item(unsigned(i))), 0);
	radix_tree_cursor iter;
	void **slot;
	std::vector<unsigned long> seen;
	radix_tree_for_each_contig(slot, &root, &iter, 5)
	{
		seen.push_back(iter.index);
	}
	EXPECT_EQ(seen, (std::vector<unsigned long>{5, 6, 7}));
	seen.clear();
	radix_tree_for_each_slot(slot, &root, &iter, 6)
	{
		seen.push_back(iter.index);
	}
	EXPECT_EQ(seen, (std::vector<unsigned long>{6, 7, 9}));
	empty_tree();
}

TEST_F(RadixTree, ReadersAtEveryPublicationSeeOldOrNew)
{
	std::mt19937 rng(9);
	std::map<unsigned long, void *> model;
	for (int n = 0; n < 300; n++) {
		unsigned long i = n % 2 ? rng() % 3000 : rng();
		bool insert = !model.count(i);
		void *old = insert ? nullptr : model[i];
		void *now = insert ? item(n) : nullptr;
		unsigned bad = 0;
		{
			rcu_reader_hook hook([&] {
				void *got = radix_tree_lookup(&root, i);
				if (got != old && got != now)
					bad++;
				for (auto &kv : model)
					if (kv.first != i &&
					    radix_tree_lookup(&root, kv.first) != kv.second)
						bad++;
			});
			if (insert)
				ASSERT_EQ(radix_tree_insert(&root, i, item(n)), 0);
			else
				radix_tree_delete(&root, i);
		}
		ASSERT_EQ(bad, 0u) << "op " << n;
		if (insert)
			model[i] = item(n);
		else
			model.erase(i);
		host_rcu_quiescent();
	}
	empty_tree();
}

} // namespace
