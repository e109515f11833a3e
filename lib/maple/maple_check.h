/*
 * Test support for the maple tree: a structural validator that walks every
 * node and checks the layout rules (pivots, parent words, metadata, gaps,
 * minimum data, no dead node reachable), and a plain range map that the
 * randomised tests use as the reference.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include <memory>

#include <gtest/gtest.h>

#include "../printk_capture.h"

#include <asm/host_rcu.h>
#include <asm/host_slab.h>
#include <norva/maple_node.h>

/* A test entry: an odd value, never one of the tree's internal values. */
inline void *E(unsigned long v)
{
	return reinterpret_cast<void *>((v << 1) | 1);
}

/*
 * Makes the node cache, and finds no node left over and nothing printed
 * when the test ends (a test that provokes warnings says so and reads cap).
 */
class maple_test : public ::testing::Test
{
protected:
	kmem_cache *cache = nullptr;
	size_t baseline = 0;
	std::unique_ptr<printk_capture> cap;
	bool warnings_expected = false;

	void SetUp() override
	{
		maple_tree_boot_init();
		cache = host_slab_find("maple_node");
		ASSERT_NE(cache, nullptr);
		host_rcu_quiescent();
		baseline = host_slab_in_use(cache);
		cap = std::make_unique<printk_capture>();
	}
	void TearDown() override
	{
		host_slab_fail_after(0, 0);
		host_rcu_quiescent();
		EXPECT_EQ(host_slab_in_use(cache), baseline) << "maple nodes leaked";
		if (!warnings_expected)
			EXPECT_EQ(cap->text(), "") << "unexpected kernel messages";
		cap.reset();
	}
	size_t allocated() { return host_slab_allocated(cache); }
};

/* One stored range as a reader sees it. */
struct maple_range {
	unsigned long first, last;
	void *entry;
	bool operator==(const maple_range &o) const
	{
		return first == o.first && last == o.last && entry == o.entry;
	}
};

/* Empty when the tree is sound, else what is wrong and where. */
std::string maple_check(maple_tree *mt);
/* The present ranges of the tree, in order, read from its leaves. */
std::vector<maple_range> maple_ranges(maple_tree *mt);
/* Nodes reachable from the root. */
size_t maple_node_count(maple_tree *mt);
/* The limits (first index, last index) of the nodes at a depth (0: the root), in order. */
std::vector<std::pair<unsigned long, unsigned long>> maple_node_limits_at(maple_tree *mt,
									  unsigned depth);

/* The reference: non-overlapping ranges with their entries. */
class range_map
{
	std::map<unsigned long, maple_range> ranges_; /* keyed by first */

public:
	void store(unsigned long first, unsigned long last, void *entry);
	void *load(unsigned long index) const;
	/* The range holding index, if any. */
	const maple_range *at(unsigned long index) const;
	/* The first present range ending at or after index, and the last starting at or before. */
	const maple_range *at_or_after(unsigned long index) const;
	const maple_range *at_or_before(unsigned long index) const;
	/* Whether every index of [first, last] is empty. */
	bool empty_in(unsigned long first, unsigned long last) const;
	/* Lowest / highest empty run of size indices inside [min, max]; false if none. */
	bool lowest_gap(unsigned long min, unsigned long max, unsigned long size,
			unsigned long *start) const;
	bool highest_gap(unsigned long min, unsigned long max, unsigned long size,
			 unsigned long *start) const;
	std::vector<maple_range> all() const;
	size_t size() const { return ranges_.size(); }
};
