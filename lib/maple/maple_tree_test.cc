/*
 * The maple tree: node layout and end detection, reading an empty or
 * single-entry tree, the store kinds (in place, node rewrite, leaf split
 * and its split point, merges), the preallocation contract (exactly the
 * counted nodes, none allocated by the store), RCU readers interleaved
 * with every publication, dead nodes met by a reader, and randomised
 * differential runs against a range map with the validator after every
 * operation.
 */
#include "../test_errno.h"

#include <cstdlib>
#include <functional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "maple_check.h"
#include "../stress_scale.h"

namespace
{

/* Each tree a test makes is checked for leaks and freed at the end. */
class MapleTest : public maple_test
{
protected:
	void randomised_run(u32 flags, unsigned seed, unsigned long space, unsigned ops, bool grow);

	static void put(maple_tree *mt, unsigned long first, unsigned long last, void *entry)
	{
		ASSERT_EQ(mtree_put_range(mt, first, last, entry, GFP_KERNEL), 0);
		ASSERT_EQ(maple_check(mt), "");
	}
};

/* The depth-1 and depth-2 nodes of a tree of height 2 (root and leaves). */
struct two_levels {
	maple_node *root;
	std::vector<maple_node *> leaves;
	std::vector<unsigned> ends;
};

two_levels inspect(maple_tree *mt)
{
	two_levels t{};
	void *ref = maple_root_ref(maple_root_locked(mt));
	t.root = maple_ref_node(ref);
	maple_type type = maple_ref_type(ref);
	unsigned end = maple_node_end(t.root, type, ULONG_MAX);
	const unsigned long *piv = maple_node_pivots(t.root, type);
	for (unsigned i = 0; i <= end; i++) {
		maple_node *leaf = maple_ref_node(maple_node_slots(t.root, type)[i]);
		t.leaves.push_back(leaf);
		t.ends.push_back(maple_node_end(leaf, maple_type::leaf_range,
						maple_slot_max(piv, type, i, ULONG_MAX)));
	}
	return t;
}

TEST(MapleNode, LayoutAndEncodings)
{
	alignas(256) static maple_node node;
	maple_tree mt = MTREE_INIT(mt, 0);
	void *ref = maple_ref_make(&node, maple_type::range);
	EXPECT_EQ((uintptr_t)ref & 0xff, 2u << 3 | 4);
	EXPECT_EQ(maple_ref_node(ref), &node);
	EXPECT_EQ(maple_ref_type(ref), maple_type::range);
	EXPECT_TRUE(maple_root_is_node(maple_root_word(ref)));
	EXPECT_FALSE(maple_root_is_node(MAPLE_ZERO_ENTRY));
	EXPECT_FALSE(maple_root_is_node(E(7)));
	EXPECT_EQ(maple_parent_word(&node, 5), (uintptr_t)&node | 5 << 3 | 6);
	EXPECT_EQ(maple_parent_slot(maple_parent_word(&node, 31)), 31u);
	EXPECT_EQ(maple_parent_slot((uintptr_t)&node | 9 << 2),
		  9u); /* bit 1 clear: slot in bits 2-7 */
	EXPECT_EQ(maple_root_parent(&mt), (uintptr_t)&mt | 1);
	EXPECT_TRUE(maple_is_leaf(maple_type::dense));
	EXPECT_TRUE(maple_is_leaf(maple_type::leaf_range));
	EXPECT_FALSE(maple_is_leaf(maple_type::range));
	EXPECT_FALSE(maple_is_leaf(maple_type::arange));
	node.parent = (uintptr_t)&node;
	EXPECT_TRUE(maple_dead(&node));
}

/* A full leaf whose last pivot is its maximum ends at slot 30; a nonzero last pivot below it, 31.
 */
TEST(MapleNode, EndDetection)
{
	alignas(256) static maple_node node;
	struct {
		unsigned long last_pivot;
		u8 meta_end;
		unsigned long max;
		unsigned end;
	} cases[] = {
	    {0, 7, 1000, 7},      /* not full: the metadata byte */
	    {1000, 30, 1000, 30}, /* last pivot equals the maximum */
	    {990, 0, 1000, 31},   /* full: the last slot runs to the maximum */
	};
	for (auto &c : cases) {
		node = {};
		for (unsigned i = 0; i < 30; i++)
			node.mr.pivot[i] = i + 1;
		node.mr.pivot[30] = c.last_pivot;
		if (!c.last_pivot)
			maple_node_meta(&node, maple_type::leaf_range)->end = c.meta_end;
		EXPECT_EQ(maple_node_end(&node, maple_type::leaf_range, c.max), c.end);
	}
	node = {};
	node.ma.meta.end = 12;
	EXPECT_EQ(maple_node_end(&node, maple_type::arange, 5), 12u);
}

TEST_F(MapleTest, EmptyTreeAndSingleRootEntry)
{
	maple_tree mt = MTREE_INIT(mt, 0);
	EXPECT_EQ(mtree_load(&mt, 0), nullptr);
	EXPECT_EQ(mtree_load(&mt, ULONG_MAX), nullptr);
	MAPLE_STATE(mas, &mt, 12, 12);
	EXPECT_EQ(maple_walk(&mas), nullptr);
	EXPECT_EQ(mas.status, maple_walk_status::none);
	EXPECT_EQ(mas.index, 0u);
	EXPECT_EQ(mas.last, ULONG_MAX);

	/* A plain pointer at 0..0 becomes the root itself: no node. */
	size_t before = allocated();
	put(&mt, 0, 0, E(1));
	EXPECT_EQ(allocated(), before);
	EXPECT_EQ(maple_root_locked(&mt), E(1));
	EXPECT_EQ(mtree_height(&mt), 0u);
	EXPECT_EQ(mtree_load(&mt, 0), E(1));
	EXPECT_EQ(mtree_load(&mt, 1), nullptr);
	maple_set(&mas, 1);
	EXPECT_EQ(maple_walk(&mas), nullptr);
	EXPECT_EQ(mas.status, maple_walk_status::none);
	EXPECT_EQ(mas.index, 1u);
	EXPECT_EQ(mas.last, ULONG_MAX);
	maple_set(&mas, 0);
	EXPECT_EQ(maple_walk(&mas), E(1));
	EXPECT_EQ(mas.status, maple_walk_status::root);
	EXPECT_EQ(mas.last, 0u);

	unsigned long index = 1;
	EXPECT_EQ(mtree_find_from(&mt, &index, ULONG_MAX), nullptr);
	EXPECT_EQ(index, 1u);
	index = 0;
	EXPECT_EQ(mtree_find_from(&mt, &index, ULONG_MAX), E(1));
	EXPECT_EQ(index, 1u);

	/* An internal value at 0 needs a leaf; NULL at 0 empties the root again. */
	put(&mt, 0, 0, MAPLE_ZERO_ENTRY);
	EXPECT_EQ(mtree_height(&mt), 1u);
	EXPECT_EQ(mtree_load(&mt, 0), nullptr);
	put(&mt, 0, ULONG_MAX, nullptr);
	EXPECT_EQ(maple_root_locked(&mt), nullptr);
	mtree_destroy_all(&mt);
}

TEST_F(MapleTest, WholeRangeStoresAndInsertIntoEmptyTree)
{
	maple_tree mt = MTREE_INIT(mt, 0);
	put(&mt, 0, ULONG_MAX, E(1));
	EXPECT_EQ(mtree_height(&mt), 1u);
	EXPECT_EQ(mtree_load(&mt, 12345), E(1));
	put(&mt, 0, ULONG_MAX, nullptr);
	EXPECT_EQ(maple_root_locked(&mt), nullptr);
	EXPECT_EQ(mtree_height(&mt), 0u);

	/* Insert 5: an empty range 0..4, the entry at 5, an empty range 6..all ones. */
	ASSERT_EQ(mtree_insert(&mt, 5, E(5), GFP_KERNEL), 0);
	ASSERT_EQ(maple_check(&mt), "");
	maple_node *leaf = maple_ref_node(maple_root_ref(maple_root_locked(&mt)));
	EXPECT_EQ(mtree_height(&mt), 1u);
	EXPECT_EQ(maple_node_end(leaf, maple_type::leaf_range, ULONG_MAX), 2u);
	EXPECT_EQ(leaf->mr.slot[0], nullptr);
	EXPECT_EQ(leaf->mr.pivot[0], 4u);
	EXPECT_EQ(leaf->mr.slot[1], E(5));
	EXPECT_EQ(leaf->mr.pivot[1], 5u);
	EXPECT_EQ(leaf->mr.slot[2], nullptr);
	EXPECT_EQ(leaf->mr.pivot[2], ULONG_MAX);

	/* Inserting inside or across an existing range changes nothing. */
	put(&mt, 10, 19, E(10));
	auto before = maple_ranges(&mt);
	EXPECT_EQ(mtree_insert(&mt, 15, E(2), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(mtree_add_range(&mt, 7, 10, E(2), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(mtree_add_range(&mt, 0, ULONG_MAX, E(2), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(maple_ranges(&mt), before);

	/* Erasing any index of a range empties all of it and returns its entry. */
	EXPECT_EQ(mtree_erase(&mt, 13), E(10));
	EXPECT_EQ(mtree_load(&mt, 10), nullptr);
	EXPECT_EQ(mtree_load(&mt, 19), nullptr);
	EXPECT_EQ(mtree_erase(&mt, 13), nullptr);
	ASSERT_EQ(maple_check(&mt), "");
	mtree_destroy_all(&mt);
}

/*
 * A walk that ran off either end of a tree whose only range spans the whole
 * index space steps back onto that range.
 */
TEST_F(MapleTest, SteppingBackOntoAWholeSpaceRange)
{
	maple_tree mt = MTREE_INIT(mt, 0);
	put(&mt, 0, ULONG_MAX, E(1));
	mtree_lock(&mt);
	MAPLE_STATE(mas, &mt, 0, 0);
	EXPECT_EQ(maple_find(&mas, ULONG_MAX), E(1));
	EXPECT_EQ(maple_find(&mas, ULONG_MAX), nullptr);
	EXPECT_EQ(maple_prev(&mas, 0), E(1));
	EXPECT_EQ(mas.index, 0u);
	EXPECT_EQ(mas.last, ULONG_MAX);

	maple_set(&mas, ULONG_MAX);
	EXPECT_EQ(maple_find_rev(&mas, 0), E(1));
	EXPECT_EQ(maple_prev(&mas, 0), nullptr);
	EXPECT_EQ(maple_find(&mas, ULONG_MAX), E(1));
	EXPECT_EQ(mas.index, 0u);
	EXPECT_EQ(mas.last, ULONG_MAX);
	mtree_unlock(&mt);
	mtree_destroy_all(&mt);
}

/* A store inside one empty slot of a non-full leaf changes that leaf, never splits it. */
TEST_F(MapleTest, StoreInsideEmptySlotStaysInTheLeaf)
{
	maple_tree mt = MTREE_INIT(mt, 0);
	put(&mt, 100, 199, E(1));
	maple_node *leaf = maple_ref_node(maple_root_ref(maple_root_locked(&mt)));
	size_t before = allocated();
	put(&mt, 400, 499, E(2)); /* inside 200..all ones: three slots for one */
	put(&mt, 250, 260, E(3));
	put(&mt, 200, 249, E(4)); /* the start of an empty slot */
	put(&mt, 300, 399, E(5)); /* up to the next entry */
	EXPECT_EQ(allocated(), before);
	EXPECT_EQ(maple_ref_node(maple_root_ref(maple_root_locked(&mt))), leaf);
	EXPECT_EQ(mtree_height(&mt), 1u);
	EXPECT_EQ(mtree_load(&mt, 255), E(3));
	EXPECT_EQ(mtree_load(&mt, 261), nullptr);
	mtree_destroy_all(&mt);
}

/* Ranges [10i, 10i+9] for i < count, then an empty slot up to all ones. */
void fill_leaf(maple_tree *mt, unsigned count, unsigned long base = 0)
{
	for (unsigned i = 0; i < count; i++)
		ASSERT_EQ(
		    mtree_put_range(mt, base + 10 * i, base + 10 * i + 9, E(i + 1), GFP_KERNEL), 0);
}

TEST_F(MapleTest, LeafSplitPoint)
{
	maple_tree mt = MTREE_INIT(mt, 0);
	fill_leaf(&mt, 31); /* 31 ranges and the empty tail: 32 used slots, one leaf */
	ASSERT_EQ(mtree_height(&mt), 1u);
	EXPECT_EQ(maple_node_end(maple_ref_node(maple_root_ref(maple_root_locked(&mt))),
				 maple_type::leaf_range, ULONG_MAX),
		  31u);
	/* One more range in the empty tail makes 34 slots: split after slot (34 - 1) / 2. */
	put(&mt, 320, 329, E(99));
	ASSERT_EQ(mtree_height(&mt), 2u);
	two_levels t = inspect(&mt);
	ASSERT_EQ(t.leaves.size(), 2u);
	EXPECT_EQ(t.ends[0], (34u - 1) / 2);
	EXPECT_EQ(t.ends[0] + 1 + t.ends[1] + 1, 34u);
	mtree_destroy_all(&mt);
}

/* Ranges [10i, 10i+9] for i < count, dense from 0: in a two-level tree the leaves fill left to
 * right. */
void dense_ranges(maple_tree *mt, unsigned count)
{
	for (unsigned i = 0; i < count; i++)
		ASSERT_EQ(mtree_put_range(mt, 10 * i, 10 * i + 9, E(i + 1), GFP_KERNEL), 0);
}

/* The first index of a range wider than one index in leaf `leaf` of a two-level tree. */
unsigned long wide_range_in_leaf(maple_tree *mt, unsigned leaf)
{
	two_levels t = inspect(mt);
	const unsigned long *piv =
	    maple_node_pivots(t.root, maple_ref_type(maple_root_ref(maple_root_locked(mt))));
	MAPLE_STATE(mas, mt, leaf ? piv[leaf - 1] + 1 : 0, 0);
	for (;;) {
		maple_set(&mas, mas.index);
		void *e = maple_walk(&mas);
		if (e && mas.last > mas.index)
			return mas.index;
		mas.index = mas.last + 1;
	}
}

/* Adds slots to a leaf (a one-index entry at the start of a wider range) until it is full. */
void fill_leaf_full(maple_tree *mt, unsigned leaf)
{
	while (inspect(mt).ends[leaf] < 31) {
		unsigned long at = wide_range_in_leaf(mt, leaf);
		ASSERT_EQ(mtree_put_range(mt, at, at, E(7777), GFP_KERNEL), 0);
		ASSERT_EQ(maple_check(mt), "");
	}
}

/*
 * In a two-level tree a full leaf that gets one more range pushes into a
 * left neighbour with room; when its neighbours are full too, it splits and
 * the parent gets one more child.
 */
TEST_F(MapleTest, SplitPushesIntoNeighbourOrAddsChild)
{
	for (bool neighbours_full : {false, true}) {
		SCOPED_TRACE(neighbours_full);
		maple_tree mt = MTREE_INIT(mt, 0);
		dense_ranges(&mt, 200);
		ASSERT_EQ(mtree_height(&mt), 2u);
		ASSERT_GE(inspect(&mt).leaves.size(), 4u);
		if (neighbours_full) {
			fill_leaf_full(&mt, 0);
			fill_leaf_full(&mt, 2);
		} else {
			/* Leave room in leaf 0: merge pairs of its ranges into one. */
			MAPLE_STATE(mas, &mt, 0, 0);
			for (unsigned long pos = 0; inspect(&mt).ends[0] > 20;) {
				maple_set(&mas, pos);
				ASSERT_NE(maple_walk(&mas), nullptr);
				unsigned long a = mas.index;
				maple_set(&mas, mas.last + 1);
				ASSERT_NE(maple_walk(&mas), nullptr);
				ASSERT_EQ(mtree_put_range(&mt, a, mas.last, E(6666), GFP_KERNEL),
					  0);
				pos = mas.last + 1;
			}
		}
		fill_leaf_full(&mt, 1);
		two_levels t = inspect(&mt);
		size_t children = t.leaves.size();
		unsigned left_end = t.ends[0];
		unsigned long at = wide_range_in_leaf(&mt, 1);
		put(&mt, at, at, E(8888));
		t = inspect(&mt);
		if (neighbours_full) {
			EXPECT_EQ(t.leaves.size(), children + 1);
		} else {
			EXPECT_EQ(t.leaves.size(), children);
			EXPECT_GT(t.ends[0], left_end);
		}
		mtree_destroy_all(&mt);
	}
}

TEST_F(MapleTest, ErasingMostOfALeafMergesIt)
{
	maple_tree mt = MTREE_INIT(mt, 0);
	for (unsigned i = 0; i < 200; i++)
		ASSERT_EQ(mtree_put_range(&mt, 10 * i, 10 * i + 5, E(i + 1), GFP_KERNEL), 0);
	two_levels t = inspect(&mt);
	size_t leaves = t.leaves.size();
	unsigned long lo = maple_node_pivots(t.root, maple_type::range)[0] + 1;
	unsigned long hi = maple_node_pivots(t.root, maple_type::range)[1];
	/* A leaf ends with an entry: the next entry starts 4 after lo. */
	ASSERT_EQ(mtree_load(&mt, lo + 4), E(lo / 10 + 2));
	/* Erase the entries of leaf 1 one by one: it falls below its minimum and merges. */
	for (unsigned long i = lo + 4; i <= hi; i += 10) {
		EXPECT_NE(mtree_erase(&mt, i), nullptr);
		ASSERT_EQ(maple_check(&mt), "") << "after erasing " << i;
	}
	EXPECT_LT(inspect(&mt).leaves.size(), leaves);
	mtree_destroy_all(&mt);
}

/*
 * maple_preallocate takes exactly the nodes the store is counted to need
 * (from the height and the room and fill levels), and the store takes no
 * more: every allocation is made to fail while it runs.
 */
TEST_F(MapleTest, PreallocatedStoreUsesOnlyCountedNodes)
{
	/* Trees made by `setup`; the store of E(1000) (or NULL) over first..last. */
	auto sparse = [](unsigned n) {
		return [n](maple_tree *mt) {
			for (unsigned i = 0; i < n; i++)
				ASSERT_EQ(
				    mtree_put_range(mt, 10 * i, 10 * i + 5, E(i + 1), GFP_KERNEL),
				    0);
		};
	};
	auto full_leaf = [](maple_tree *mt) {
		dense_ranges(mt, 200);
		fill_leaf_full(mt, 1);
	};
	struct scenario {
		const char *name;
		u32 flags;
		std::function<void(maple_tree *)> setup;
		unsigned long first, last;
		bool null;
		maple_store_type type;
		unsigned nodes;
	} cases[] = {
	    {"exact fit", 0, sparse(100), 10, 15, false, maple_store_type::exact_fit, 0},
	    {"slot store", 0, sparse(100), 10, 17, false, maple_store_type::slot_store, 0},
	    {"node store", 0, sparse(10), 11, 12, false, maple_store_type::node_store, 0},
	    {"node store (RCU)", MAPLE_USE_RCU, sparse(10), 11, 12, false,
	     maple_store_type::node_store, 1},
	    {"append", 0, sparse(10), 100, 120, false, maple_store_type::append, 0},
	    {"store root", 0, sparse(0), 5, 9, false, maple_store_type::store_root, 1},
	    {"root entry", 0, sparse(0), 0, 0, false, maple_store_type::store_root, 0},
	    {"new root", 0, sparse(3), 0, ULONG_MAX, false, maple_store_type::new_root, 1},
	    /* Height 2 and the root has room: 2·(2 - 1) + 1. */
	    {"split", 0, full_leaf, 0, 0, false, maple_store_type::split_store, 3},
	    /* Height 2, spanning at the root (no level above it counts): 3·2 + 1. */
	    {"spanning", 0, sparse(100), 105, 505, false, maple_store_type::spanning_store, 7},
	    {"spanning NULL", MAPLE_ALLOC_RANGE, sparse(100), 105, 505, true,
	     maple_store_type::spanning_store, 7},
	    /* A leaf that falls below its minimum: 2·(2 - 0) + 1 (the root has 2 children). */
	    {"rebalance", 0, sparse(17), 0, 0, true, maple_store_type::rebalance, 5},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		maple_tree mt = MTREE_INIT(mt, c.flags);
		c.setup(&mt);
		unsigned long first = c.first, last = c.last;
		if (c.type == maple_store_type::split_store)
			first = last = wide_range_in_leaf(&mt, 1);
		if (c.type == maple_store_type::rebalance) {
			/* NULL over four entries of the right leaf leaves it below its minimum. */
			ASSERT_EQ(inspect(&mt).leaves.size(), 2u);
			unsigned long lo =
			    maple_node_pivots(inspect(&mt).root, maple_type::range)[0] + 1;
			first = lo + 14;
			last = lo + 49;
		}
		range_map ref;
		for (auto &r : maple_ranges(&mt))
			ref.store(r.first, r.last, r.entry);
		void *entry = c.null ? nullptr : E(1000);
		MAPLE_STATE(mas, &mt, first, last);
		size_t before = allocated();
		ASSERT_EQ(maple_preallocate(&mas, entry, GFP_KERNEL), 0);
		EXPECT_EQ(mas.store_type, c.type);
		EXPECT_EQ(mas.node_request, c.nodes);
		EXPECT_EQ(allocated() - before, c.nodes);
		host_slab_fail_after(0, 1000000);
		maple_store_preallocated(&mas, entry);
		host_slab_fail_after(0, 0);
		EXPECT_EQ(allocated() - before, c.nodes);
		ASSERT_EQ(maple_check(&mt), "");
		ref.store(first, last, entry);
		EXPECT_EQ(maple_ranges(&mt), ref.all());
		mtree_destroy_all(&mt);
		host_rcu_quiescent();
	}
}

TEST_F(MapleTest, FailedAllocationLeavesTreeUnchanged)
{
	maple_tree mt = MTREE_INIT(mt, 0);
	for (unsigned i = 0; i < 40; i++)
		ASSERT_EQ(mtree_put_range(&mt, 10 * i, 10 * i + 5, E(i + 1), GFP_KERNEL), 0);
	auto before = maple_ranges(&mt);

	/* A store that needs nodes fails without sleeping flags and without a retry. */
	host_slab_fail_after(0, 1000);
	EXPECT_EQ(mtree_put_range(&mt, 3, 385, E(2), GFP_NOWAIT), -ENOMEM);
	MAPLE_STATE(mas, &mt, 3, 385);
	EXPECT_EQ(maple_preallocate(&mas, E(2), GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(mas.status, maple_walk_status::error);
	EXPECT_EQ(maple_error(&mas), -ENOMEM);
	EXPECT_EQ(mas.sheaf, nullptr);
	mtree_lock(&mt);
	EXPECT_EQ(maple_store(&mas, E(2)), nullptr);
	mtree_unlock(&mt);
	host_slab_fail_after(0, 0);
	EXPECT_EQ(maple_ranges(&mt), before);
	ASSERT_EQ(maple_check(&mt), "");

	/* With sleeping flags the store is retried once the nodes could be had. */
	host_slab_fail_after(0, 1);
	EXPECT_EQ(mtree_put_range(&mt, 3, 385, E(2), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&mt, 200), E(2));
	ASSERT_EQ(maple_check(&mt), "");
	mtree_destroy_all(&mt);
}

/* A reader running at every publication sees each index either as before the store or after. */
struct interleaved_reader {
	maple_tree *mt;
	const range_map *before;
	const range_map *after;
	std::vector<unsigned long> probes;
	size_t runs = 0;
	std::string failure;

	static void hook(void *arg) { static_cast<interleaved_reader *>(arg)->read(); }

	bool allowed(unsigned long index, void *entry) const
	{
		return entry == before->load(index) || entry == after->load(index);
	}

	void read()
	{
		runs++;
		for (unsigned long i : probes) {
			void *e = mtree_load(mt, i);
			if (!allowed(i, e) && failure.empty())
				failure = "load " + std::to_string(i);
		}
		MAPLE_STATE(mas, mt, 0, 0);
		rcu_read_lock();
		unsigned steps = 0;
		void *e;
		while ((e = maple_find(&mas, ULONG_MAX)) && steps++ < 100000)
			if ((!allowed(mas.index, e) || !allowed(mas.last, e)) && failure.empty())
				failure = "walk at " + std::to_string(mas.index);
		rcu_read_unlock();
	}
};

TEST_F(MapleTest, RcuReadersSeeOldOrNewAtEveryPublication)
{
	std::mt19937 rng(7);
	for (u32 flags : {MAPLE_USE_RCU, MAPLE_USE_RCU | MAPLE_ALLOC_RANGE}) {
		maple_tree mt = MTREE_INIT(mt, flags);
		range_map ref;
		interleaved_reader reader{&mt, nullptr, nullptr, {}, 0, {}};
		for (unsigned i = 0; i < 64; i++)
			reader.probes.push_back(rng() % 5000);
		for (unsigned op = 0; op < 600; op++) {
			unsigned long first = rng() % 4000;
			unsigned long len = rng() % 4 ? rng() % 20 : rng() % 600;
			void *entry = rng() % 3 ? E(op + 1) : nullptr;
			range_map next = ref;
			next.store(first, first + len, entry);
			reader.before = &ref;
			reader.after = &next;
			host_rcu_set_publish_hook(&interleaved_reader::hook, &reader);
			ASSERT_EQ(mtree_put_range(&mt, first, first + len, entry, GFP_KERNEL), 0);
			host_rcu_set_publish_hook(nullptr, nullptr);
			ASSERT_EQ(reader.failure, "") << "op " << op;
			ref = next;
			ASSERT_EQ(maple_check(&mt), "");
			/* Replaced nodes wait for the grace period. */
			if (op % 50 == 0)
				host_rcu_quiescent();
		}
		EXPECT_GT(reader.runs, 600u);
		EXPECT_EQ(maple_ranges(&mt), ref.all());
		mtree_destroy_all(&mt);
		EXPECT_GT(host_rcu_pending(), 0u);
		host_rcu_quiescent();
	}
}

/* A reader whose leaf is replaced under it finds the node dead and walks again from the root. */
TEST_F(MapleTest, ReaderMeetsDeadNodeAndRestarts)
{
	maple_tree mt = MTREE_INIT(mt, MAPLE_USE_RCU);
	for (unsigned i = 0; i < 100; i++)
		ASSERT_EQ(mtree_put_range(&mt, 10 * i, 10 * i + 5, E(i + 1), GFP_KERNEL), 0);
	MAPLE_STATE(mas, &mt, 500, 500);
	rcu_read_lock();
	ASSERT_EQ(maple_find(&mas, ULONG_MAX), E(51));
	maple_node *leaf = maple_ref_node(mas.node);
	/* The writer rewrites that leaf (a node store: a new node in RCU mode). */
	MAPLE_STATE(wr, &mt, 512, 513);
	ASSERT_EQ(maple_preallocate(&wr, E(7777), GFP_KERNEL), 0);
	maple_store_preallocated(&wr, E(7777));
	EXPECT_TRUE(maple_dead(leaf));
	/* The walk goes on in the new leaf: 510..515 is now split around the new entry. */
	struct {
		void *entry;
		unsigned long first, last;
	} want[] = {{E(52), 510, 511}, {E(7777), 512, 513}, {E(52), 514, 515}, {E(53), 520, 525}};
	for (auto &w : want) {
		EXPECT_EQ(maple_find(&mas, ULONG_MAX), w.entry);
		EXPECT_EQ(mas.index, w.first);
		EXPECT_EQ(mas.last, w.last);
	}
	rcu_read_unlock();
	mtree_destroy_all(&mt);
}

/* Walk-state iteration against the reference, both ways, with pauses and limits. */
void check_iteration(maple_tree *mt, const range_map &ref, std::mt19937 &rng)
{
	auto all = ref.all();
	/* Forward from a random start: the entry holding it, then the ones after. */
	unsigned long start = rng() % 6000;
	MAPLE_STATE(mas, mt, start, start);
	std::vector<maple_range> got;
	void *e;
	unsigned n = 0;
	while ((e = maple_find(&mas, ULONG_MAX))) {
		got.push_back({mas.index, mas.last, e});
		if (++n % 7 == 0)
			maple_pause(&mas);
	}
	std::vector<maple_range> want;
	for (auto &r : all)
		if (r.last >= start)
			want.push_back(r);
	ASSERT_EQ(got, want) << "forward from " << start;
	/* Past the end, a step back finds the last entry. */
	if (!all.empty())
		EXPECT_EQ(maple_prev(&mas, 0), all.back().entry);

	/* Backward from a random start. */
	maple_set(&mas, start);
	got.clear();
	while ((e = maple_find_rev(&mas, 0))) {
		got.push_back({mas.index, mas.last, e});
		if (++n % 5 == 0)
			maple_pause(&mas);
	}
	want.clear();
	for (auto it = all.rbegin(); it != all.rend(); ++it)
		if (it->first <= start)
			want.push_back(*it);
	ASSERT_EQ(got, want) << "backward from " << start;
	/* Before the start, a step forward finds the first entry. */
	if (!all.empty() && all.front().first <= start)
		EXPECT_EQ(maple_find(&mas, ULONG_MAX), all.front().entry);

	/* Ranges, empty ones included, tile the index space. */
	maple_set(&mas, 0);
	e = maple_walk(&mas);
	unsigned long expect = 0;
	for (;;) {
		ASSERT_EQ(mas.index, expect);
		ASSERT_EQ(e, ref.load(mas.index));
		if (mas.last == ULONG_MAX)
			break;
		expect = mas.last + 1;
		e = maple_next_range(&mas, ULONG_MAX);
	}
	/* And back again. */
	for (;;) {
		unsigned long last = mas.index - 1;
		if (!mas.index)
			break;
		e = maple_prev_range(&mas, 0);
		ASSERT_EQ(mas.last, last);
		ASSERT_EQ(e, ref.load(mas.last));
	}

	/* A limit stops the walk (overflow) and a higher limit resumes it. */
	if (all.size() >= 3) {
		const maple_range &mid = all[all.size() / 2];
		maple_set(&mas, 0);
		while ((e = maple_find(&mas, mid.first - 1)))
			;
		EXPECT_EQ(mas.status, maple_walk_status::overflow);
		EXPECT_EQ(maple_find(&mas, ULONG_MAX), mid.entry);
		EXPECT_EQ(mas.index, mid.first);
		/* The previous entry before it. */
		const maple_range &before = all[all.size() / 2 - 1];
		EXPECT_EQ(maple_prev(&mas, 0), before.entry);
		EXPECT_EQ(mas.index, before.first);
	}
}

/* Lowest and highest free ranges against the reference, under the tree's lock. */
void check_gaps(maple_tree *mt, const range_map &ref, std::mt19937 &rng, unsigned long space)
{
	unsigned long min = rng() % space, max = min + rng() % (space / 4);
	unsigned long size = rng() % 4 ? rng() % 8 + 1 : rng() % 200 + 1;
	if (rng() % 8 == 0)
		max = ULONG_MAX;
	for (bool rev : {false, true}) {
		unsigned long want;
		bool found = rev ? ref.highest_gap(min, max, size, &want)
				 : ref.lowest_gap(min, max, size, &want);
		MAPLE_STATE(mas, mt, 0, 0);
		mtree_lock(mt);
		int ret = rev ? maple_find_gap_rev(&mas, min, max, size)
			      : maple_find_gap(&mas, min, max, size);
		mtree_unlock(mt);
		int expect = max - min < size - 1 ? -EINVAL : found ? 0 : -EBUSY;
		ASSERT_EQ(ret, expect) << min << ".." << max << " size " << size;
		if (found) {
			ASSERT_EQ(mas.index, want) << (rev ? "rev " : "") << min << ".." << max;
			ASSERT_EQ(mas.last, want + size - 1);
		}
	}
}

/* A copy is node for node the same shape with the same entries. */
void check_dup(maple_tree *mt, const range_map &ref)
{
	maple_tree copy = MTREE_INIT(copy, mt->flags & ~MAPLE_HEIGHT_MASK);
	ASSERT_EQ(mtree_dup_all(mt, &copy, GFP_KERNEL), 0);
	ASSERT_EQ(maple_check(&copy), "");
	EXPECT_EQ(copy.flags, mt->flags);
	EXPECT_EQ(maple_node_count(&copy), maple_node_count(mt));
	EXPECT_EQ(maple_ranges(&copy), ref.all());
	mtree_destroy_all(&copy);
}

/* A state store under the tree's lock with preallocated nodes; no other allocation may succeed. */
bool preallocated_store(maple_tree *mt, unsigned long first, unsigned long last, void *entry)
{
	mtree_lock(mt);
	MAPLE_STATE(mas, mt, first, last);
	bool ok = maple_preallocate(&mas, entry, GFP_NOWAIT) == 0;
	if (ok) {
		host_slab_fail_after(0, 1000000);
		maple_store_preallocated(&mas, entry);
		host_slab_fail_after(0, 0);
	}
	mtree_unlock(mt);
	return ok;
}

/*
 * The randomised differential run: stores, inserts and erases of short and
 * long ranges (the long ones span nodes), through the tree operations and
 * through preallocated state stores, in each tree mode, the validator
 * after every operation and the reads compared with the reference.
 */
TEST_F(MapleTest, RandomisedAgainstRangeMap)
{
	/*
	 * Round r runs seed 2024 + r: round 0 a short run, later ones larger
	 * spaces and more operations. Besides round 0, every round that ever
	 * failed: 15 and 22 (a step back after a forward walk ran off a range
	 * spanning the whole index space). NORVA_STRESS=n adds rounds 1 to n - 1.
	 */
	std::set<unsigned> rounds = {0, 15, 22};
	for (unsigned round = 1; round < stress_scale(); round++)
		rounds.insert(round);
	for (unsigned round : rounds)
		for (u32 flags :
		     {0u, MAPLE_ALLOC_RANGE, MAPLE_USE_RCU, MAPLE_USE_RCU | MAPLE_ALLOC_RANGE}) {
			SCOPED_TRACE(flags);
			SCOPED_TRACE(round);
			randomised_run(flags, 2024 + round, round ? 8000ul << (round % 6) : 40000,
				       round ? 30000 : 8000, round % 2);
			if (HasFatalFailure())
				return;
		}
}

void MapleTest::randomised_run(u32 flags, unsigned seed, unsigned long space, unsigned ops,
			       bool grow)
{
	std::mt19937 rng(seed);
	{
		maple_tree mt = MTREE_INIT(mt, flags);
		range_map ref;
		for (unsigned op = 0; op < ops; op++) {
			unsigned kind = rng() % 100;
			unsigned long first = rng() % space;
			/* Mostly short ranges that fill the tree; now and then a long one that
			 * spans nodes. */
			bool wide = kind >= 92 && (op >= ops / 2 || !grow);
			unsigned long len = wide ? rng() % (space / 32) : rng() % 12;
			unsigned long last = std::min(first + len, space + 100);
			void *entry = wide && rng() % 3 == 0 ? nullptr : E(op + 1);
			if (wide && kind >= 96 && mtree_height(&mt) > 1) {
				/* From near the start of one node to near the end of a later one at
				 * the same depth. */
				auto nodes =
				    maple_node_limits_at(&mt, rng() % (mtree_height(&mt) - 1) + 1);
				size_t i = rng() % nodes.size(),
				       j = i + rng() % std::min<size_t>(nodes.size() - i, 6);
				if (rng() % 3 == 0) /* up to the end of the index space */
					j = nodes.size() - 1;
				first = nodes[i].first + (rng() % 2 ? rng() % 20 : 0);
				last = nodes[j].second - (rng() % 2 ? rng() % 20 : 0);
				if (last < first)
					last = first;
				entry = rng() % 4 ? nullptr : E(op + 1);
			}
			if (kind < 45 || wide) {
				ASSERT_EQ(mtree_put_range(&mt, first, last, entry, GFP_KERNEL), 0);
				ref.store(first, last, entry);
			} else if (kind < 65) {
				int want = ref.empty_in(first, last) ? 0 : -EEXIST;
				ASSERT_EQ(mtree_add_range(&mt, first, last, entry, GFP_KERNEL),
					  want);
				if (!want)
					ref.store(first, last, entry);
			} else if (kind < 80) {
				const maple_range *r = ref.at(first);
				maple_range gone = r ? *r : maple_range{};
				ASSERT_EQ(mtree_erase(&mt, first), r ? gone.entry : nullptr);
				if (r)
					ref.store(gone.first, gone.last, nullptr);
			} else {
				/* A state store with preallocation, NULL now and then. */
				if (rng() % 3 == 0)
					entry = nullptr;
				ASSERT_TRUE(preallocated_store(&mt, first, last, entry));
				ref.store(first, last, entry);
			}
			ASSERT_EQ(maple_check(&mt), "") << "op " << op;
			unsigned long probe = rng() % (space + 200);
			ASSERT_EQ(mtree_load(&mt, probe), ref.load(probe)) << "op " << op;
			if (op % 10 == 0)
				check_gaps(&mt, ref, rng, space);
			if (op % 100 == 0) {
				ASSERT_EQ(maple_ranges(&mt), ref.all()) << "op " << op;
				check_iteration(&mt, ref, rng);
				host_rcu_quiescent();
			}
			if (op % 700 == 0)
				check_dup(&mt, ref);
		}
		/* Emptying everything leaves an empty tree. */
		ASSERT_EQ(mtree_put_range(&mt, 0, ULONG_MAX, nullptr, GFP_KERNEL), 0);
		EXPECT_EQ(maple_root_locked(&mt), nullptr);
		mtree_destroy_all(&mt);
		host_rcu_quiescent();
	}
}

/* A store through the walking state leaves it on the stored range: the walk goes on after it. */
TEST_F(MapleTest, StoringWhileWalking)
{
	maple_tree mt = MTREE_INIT(mt, MAPLE_ALLOC_RANGE);
	for (unsigned long i = 0; i < 500; i++)
		ASSERT_EQ(mtree_put_range(&mt, 10 * i, 10 * i + 4, E(i), GFP_KERNEL), 0);
	mtree_lock(&mt);
	MAPLE_STATE(mas, &mt, 0, 0);
	void *e;
	unsigned long seen = 0;
	while ((e = maple_find(&mas, ULONG_MAX))) {
		EXPECT_EQ(e, E(mas.index / 10));
		unsigned long first = mas.index, last = mas.last;
		/* Every other range grows over the empty range after it. */
		if (seen % 2)
			maple_set_range(&mas, first, last + 3);
		EXPECT_EQ(maple_store(&mas, E(1000 + seen)), e);
		EXPECT_EQ(mas.index, first);
		seen++;
	}
	mtree_unlock(&mt);
	EXPECT_EQ(seen, 500u);
	ASSERT_EQ(maple_check(&mt), "");
	EXPECT_EQ(mtree_load(&mt, 17), E(1001));
	EXPECT_EQ(mtree_load(&mt, 8), nullptr);
	mtree_destroy_all(&mt);
}

/*
 * Spanning stores from near the start of one node to near the end of a
 * later one (often to the end of the index space) leave too little data
 * behind and take neighbours from other subtrees; the tree is refilled
 * with short ranges between them so that it stays several levels high.
 */
TEST_F(MapleTest, SpanningStoresAtNodeEdges)
{
	std::mt19937 rng(99);
	unsigned ops = 900 * stress_scale();
	for (u32 flags : {0u, MAPLE_ALLOC_RANGE | MAPLE_USE_RCU}) {
		maple_tree mt = MTREE_INIT(mt, flags);
		range_map ref;
		const unsigned long space = 200000;
		for (unsigned op = 0; op < ops; op++) {
			if (mtree_height(&mt) < 3 || rng() % 2) {
				for (unsigned k = 0; k < 60; k++) {
					unsigned long first = rng() % space,
						      last = first + rng() % 40;
					ASSERT_EQ(mtree_put_range(&mt, first, last, E(op + 1),
								  GFP_KERNEL),
						  0);
					ref.store(first, last, E(op + 1));
				}
			} else {
				auto nodes =
				    maple_node_limits_at(&mt, rng() % (mtree_height(&mt) - 1) + 1);
				size_t i = rng() % nodes.size();
				size_t j = rng() % 3
					       ? nodes.size() - 1 -
						     rng() % std::min<size_t>(nodes.size(), 3)
					       : i + rng() % std::min<size_t>(nodes.size() - i, 4);
				j = std::max(i, j);
				unsigned long first = nodes[i].first + (rng() % 2 ? rng() % 30 : 0);
				unsigned long last = nodes[j].second - (rng() % 2 ? rng() % 30 : 0);
				if (last < first)
					last = first;
				void *entry = rng() % 4 ? nullptr : E(op + 1);
				ASSERT_EQ(mtree_put_range(&mt, first, last, entry, GFP_KERNEL), 0);
				ref.store(first, last, entry);
			}
			ASSERT_EQ(maple_check(&mt), "") << "op " << op;
			if (op % 20 == 0)
				ASSERT_EQ(maple_ranges(&mt), ref.all()) << "op " << op;
		}
		ASSERT_EQ(maple_ranges(&mt), ref.all());
		mtree_destroy_all(&mt);
		host_rcu_quiescent();
	}
}

} // namespace
