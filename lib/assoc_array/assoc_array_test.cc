/*
 * The associative array: shortcuts, splits and collapses on chosen keys,
 * freeing after the grace period, out-of-memory paths, and a randomised
 * comparison with std::map checked by a structural validator after every
 * commit, with readers run at every publication.
 */
#include "../test_errno.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_rcu.h>
#include <asm/host_slab.h>
#include <norva/assoc_array.h>
#include <norva/err.h>

#include "../printk_capture.h"

namespace
{

/* A 64-bit key in two words; level 0 is bit 0 of the first word. */
struct test_key {
	// Word 0 holds levels 0-31 and word 1 levels 32-63.
	u32 w[2];
	bool operator<(const test_key &o) const
	{
		// Orders keys for std::map only; the array itself has no such order.
		return w[0] != o.w[0] ? w[0] < o.w[0] : w[1] < o.w[1];
	}
};

struct test_leaf {
	test_key key;
	int value;
};

// Leaves made by new_leaf and not yet freed. A leaf left here at the end of a test is a leak, and
// one missing when it is freed was freed twice.
std::set<const test_leaf *> live_leaves;
// Counted by check_branch, so the random test can show that its keys really produced shortcuts.
size_t shortcuts_seen;
size_t leaves_freed;

test_leaf *new_leaf(test_key key, int value)
{
	auto *leaf = new test_leaf{key, value};
	live_leaves.insert(leaf);
	return leaf;
}

u32 key_chunk(const test_key &key, int level)
{
	// Levels past the 64 bits of the key read as 0 instead of running off the array.
	return level < 64 ? key.w[level / 32] : 0;
}

constexpr assoc_array_key_ops test_ops = {
    .index_key_chunk =
	[](const void *index, int level) {
		return key_chunk(*static_cast<const test_key *>(index), level);
	},
    .leaf_key_chunk =
	[](const void *leaf, int level) {
		return key_chunk(static_cast<const test_leaf *>(leaf)->key, level);
	},
    .leaf_matches =
	[](const void *leaf, const void *index) {
		const test_key &a = static_cast<const test_leaf *>(leaf)->key;
		const test_key &b = *static_cast<const test_key *>(index);
		return a.w[0] == b.w[0] && a.w[1] == b.w[1];
	},
    .first_difference =
	[](const void *leaf, const void *index) {
		const test_key &a = static_cast<const test_leaf *>(leaf)->key;
		const test_key &b = *static_cast<const test_key *>(index);
		// The lowest set bit of the XOR is the first differing level, as level 0 is bit 0. Second
		// words that differ by 0x20 give 32 + 5 = 37.
		for (int w = 0; w < 2; w++)
			if (a.w[w] != b.w[w])
				return w * 32 + __builtin_ctz(a.w[w] ^ b.w[w]);
		// Equal keys have no first difference. The negative value is what the insertion passes on
		// as its error.
		return -EINVAL;
	},
    .free_leaf =
	[](void *leaf) {
		auto *l = static_cast<test_leaf *>(leaf);
		EXPECT_EQ(live_leaves.erase(l), 1u) << "leaf freed twice";
		leaves_freed++;
		delete l;
	},
};

/* Structural check of one branch; returns the leaves below, or appends a fault. */
unsigned long check_branch(assoc_array_ptr *p, assoc_array_ptr *back, u8 slot, int level,
			   std::vector<const test_leaf *> &leaves, std::string &fault)
{
	if (assoc_array_ptr_is_shortcut(p)) {
		assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(p);
		shortcuts_seen++;
		// The root has no parent, so its slot is not checked.
		if (sc->back_pointer != back || (back && sc->parent_slot != slot))
			fault += "shortcut back pointer or slot; ";
		if (sc->skip_to_level <= level || sc->skip_to_level % 4)
			fault += "shortcut skip level; ";
		if (!sc->next_node || !assoc_array_ptr_is_node(sc->next_node))
			fault += "shortcut not followed by a node; ";
		// Worked out here from the levels, not with the array's own helper, so that a mistake
		// there would show. From level 4 to 56 it gives 55/32 - 0 + 1 = 2 words.
		int words = (sc->skip_to_level - 1) / 32 - level / 32 + 1;
		int tail = sc->skip_to_level % 32;
		if (tail && sc->index_key[words - 1] >> tail)
			fault += "shortcut bits beyond its skip level; ";
		// A shortcut with faults may have no node to follow, so the descent ends here. The leaf
		// counts above may then be reported as faults too.
		if (!fault.empty())
			return 0;
		// Leaves from this index on were added by the branch below, which lets the loop after the
		// call check just those.
		size_t first = leaves.size();
		// The slot passed is a dummy: a node below a shortcut has its parent_slot ignored.
		unsigned long n =
		    check_branch(sc->next_node, p, 0, sc->skip_to_level, leaves, fault);
		// Compares bit by bit from the shortcut's start level. Bits below it in the first word are
		// not looked at, as they may hold anything.
		for (size_t i = first; i < leaves.size(); i++)
			for (int l = level; l < sc->skip_to_level; l++) {
				u32 want = sc->index_key[l / 32 - level / 32] >> (l % 32) & 1;
				if ((key_chunk(leaves[i]->key, l) >> (l % 32) & 1) != want)
					fault += "leaf off its shortcut's bits; ";
			}
		return n;
	}
	assoc_array_node *node = assoc_array_ptr_to_node(p);
	if (node->back_pointer != back ||
	    (back && !assoc_array_ptr_is_shortcut(back) && node->parent_slot != slot))
		fault += "node back pointer or slot; ";
	unsigned long n = 0;
	for (unsigned int s = 0; s < ASSOC_ARRAY_FAN_OUT; s++) {
		assoc_array_ptr *q = node->slots[s];
		if (!q)
			continue;
		if (assoc_array_ptr_is_leaf(q)) {
			auto *leaf = static_cast<const test_leaf *>(assoc_array_ptr_to_leaf(q));
			// A leaf may sit in any slot, but a lookup follows the slot its key selects. If
			// metadata is there, the lookup descends and misses the leaf in this node.
			unsigned int at = key_chunk(leaf->key, level) >> (level % 32) & 15;
			if (node->slots[at] && assoc_array_ptr_is_meta(node->slots[at]))
				fault += "leaf hidden behind metadata; ";
			leaves.push_back(leaf);
			n++;
			continue;
		}
		size_t first = leaves.size();
		// A node consumes one 4-bit group, so its children start four levels further on.
		n += check_branch(q, p, u8(s), level + 4, leaves, fault);
		// A branch, unlike a leaf, must hang in the slot its keys select, so each leaf below is
		// compared with slot s.
		for (size_t i = first; i < leaves.size(); i++)
			if ((key_chunk(leaves[i]->key, level) >> (level % 32) & 15) != s)
				fault += "leaf under the wrong slot; ";
	}
	// A deletion that empties a node has to unlink it, so a node without leaves is a fault.
	if (n == 0)
		fault += "empty node; ";
	if (n != node->nr_leaves_on_branch)
		fault += "leaf count " + std::to_string(node->nr_leaves_on_branch) + " for " +
			 std::to_string(n) + "; ";
	return n;
}

/* The array against the expected contents: structure, lookups and iteration. */
std::string check(assoc_array *array, const std::map<test_key, test_leaf *> &model)
{
	// Returns an empty string when all is well. Faults are collected as text so that the caller's
	// EXPECT or ASSERT prints them together.
	std::string fault;
	std::vector<const test_leaf *> leaves;
	unsigned long n = 0;
	if (array->root)
		n = check_branch(array->root, nullptr, 0, 0, leaves, fault);
	if (n != array->nr_leaves_on_tree || n != model.size())
		fault += "tree count; ";
	// Compares leaf pointers, not keys, so a stale leaf left after a replacement is caught as
	// well.
	for (auto &[key, leaf] : model)
		if (assoc_array_lookup(array, &test_ops, &key) != leaf)
			fault += "lookup misses a leaf; ";
	// A multiset keeps duplicates, so a leaf visited twice makes the comparison fail.
	std::multiset<const void *> seen;
	int ret = assoc_array_for_each(
	    array,
	    [](const void *leaf, void *data) {
		    static_cast<std::multiset<const void *> *>(data)->insert(leaf);
		    return 0;
	    },
	    &seen);
	if (ret != 0)
		fault += "iteration result; ";
	std::multiset<const void *> want;
	for (auto &[key, leaf] : model)
		want.insert(leaf);
	if (seen != want)
		fault += "iteration differs; ";
	return fault;
}

struct array_fixture : ::testing::Test {
	assoc_array array;
	std::map<test_key, test_leaf *> model;

	void SetUp() override
	{
		assoc_array_init(&array);
		leaves_freed = 0;
	}
	void TearDown() override
	{
		// Runs the frees that commits have deferred before the array and its remaining leaves are
		// destroyed, so that the two checks below see the final state.
		host_rcu_quiescent();
		assoc_array_destroy(&array, &test_ops);
		EXPECT_TRUE(live_leaves.empty());
		// Leaked leaves are reported once and then forgotten, so they don't fail the following
		// tests too.
		live_leaves.clear();
		EXPECT_EQ(host_kmalloc_in_use(), kmalloc_before);
	}

	// Taken when the fixture is constructed, before SetUp and before the test allocates anything.
	size_t kmalloc_before = host_kmalloc_in_use();

	// Also covers replacement: the model entry is overwritten and the old leaf is left for the
	// array to free. The leaf belongs to the array from the commit on.
	void insert(test_key key, int value = 0)
	{
		test_leaf *leaf = new_leaf(key, value);
		assoc_array_edit_script *edit =
		    assoc_array_prepare_insert(&array, &test_ops, &key, leaf);
		ASSERT_FALSE(is_error_or_null(edit));
		assoc_array_commit_edit(edit);
		model[key] = leaf;
	}
	// The key must be present, since a preparation for a missing one returns null. It is passed by
	// value because callers hand in the key of the map entry that is erased here.
	void remove(test_key key)
	{
		assoc_array_edit_script *edit = assoc_array_prepare_delete(&array, &test_ops, &key);
		ASSERT_FALSE(is_error_or_null(edit));
		assoc_array_commit_edit(edit);
		model.erase(key);
	}

	/*
	 * Fails each allocation of a preparation in turn, checking that a failure
	 * changes and keeps nothing, then commits the first that succeeds; returns
	 * the allocations it needed.
	 */
	template <typename prepare_fn>
	size_t allocations_needed(prepare_fn prepare)
	{
		// Lets skip allocations succeed and fails the next one. With four allocations the rounds
		// for 0 to 3 fail, the round for 4 never reaches its failure, and 4 is returned.
		for (size_t skip = 0;; skip++) {
			size_t in_use = host_kmalloc_in_use();
			host_slab_fail_after(skip, 1);
			assoc_array_edit_script *edit = prepare();
			// Failures are switched off before the checks and the commit, which must not be
			// disturbed by them.
			host_slab_fail_after(0, 0);
			EXPECT_NE(edit, nullptr);
			if (!edit)
				return 0;
			if (!is_error_ptr(edit)) {
				assoc_array_commit_edit(edit);
				return skip;
			}
			EXPECT_EQ(ptr_error(edit), -ENOMEM);
			// The script and the blocks built so far must be freed at once, with no grace period
			// to wait for, as readers have not seen them.
			EXPECT_EQ(host_kmalloc_in_use(), in_use);
			// The caller changes the model only after this function returns, so the comparison is
			// with the contents before the change.
			EXPECT_EQ(check(&array, model), "");
		}
	}
	assoc_array_node *root_node()
	{
		// Steps over a shortcut at the root if there is one; the array must not be empty.
		assoc_array_ptr *p = array.root;
		if (assoc_array_ptr_is_shortcut(p))
			p = assoc_array_ptr_to_shortcut(p)->next_node;
		return assoc_array_ptr_to_node(p);
	}
};

using AssocArray = array_fixture;

/* Keys that share everything but the top byte of the second word. */
test_key top_byte_key(u32 v)
{
	// The byte v occupies levels 56-63, so keys with different v share levels 0-55. Values up to
	// 255 fit.
	return {{0x12345678, 0x00abcdef | v << 24}};
}

TEST_F(AssocArray, EmptyArray)
{
	test_key key = {{1, 2}};
	EXPECT_EQ(assoc_array_lookup(&array, &test_ops, &key), nullptr);
	EXPECT_EQ(assoc_array_prepare_delete(&array, &test_ops, &key), nullptr);
	EXPECT_EQ(assoc_array_prepare_clear(&array, &test_ops), nullptr);
	EXPECT_EQ(assoc_array_gc(
		      &array, &test_ops, [](void *, void *) { return true; }, nullptr),
		  0);
}

TEST_F(AssocArray, SeventeenLeavesSharingALongPrefixMakeAShortcutAndCollapseBack)
{
	// The first 16 leaves fill the single root node; the 17th forces the split.
	for (u32 v = 0; v < 17; v++) {
		insert(top_byte_key(v), int(v));
		ASSERT_EQ(check(&array, model), "") << v;
	}
	/* All 17 share levels 0-55: one shortcut, a node at 56, a child for chunk 0. */
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
	assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(array.root);
	EXPECT_EQ(sc->skip_to_level, 56);
	EXPECT_EQ(sc->index_key[0], 0x12345678u);
	EXPECT_EQ(sc->index_key[1], 0x00abcdefu);
	assoc_array_node *node = root_node();
	// At level 56 the keys are sorted by the low four bits of v. Values 0 and 16 both give chunk 0
	// and share the child, while the other 15 leaves stay in the node.
	ASSERT_TRUE(node->slots[0] && assoc_array_ptr_is_node(node->slots[0]));
	EXPECT_EQ(assoc_array_ptr_to_node(node->slots[0])->nr_leaves_on_branch, 2u);

	// Leaves 16 keys, which fit one node again, so the child must be merged away. The shortcut
	// above may remain, which root_node allows for.
	remove(top_byte_key(16));
	ASSERT_EQ(check(&array, model), "");
	node = root_node();
	for (assoc_array_ptr *p : node->slots)
		EXPECT_TRUE(p && assoc_array_ptr_is_leaf(p));
	EXPECT_EQ(node->nr_leaves_on_branch, 16u);
}

TEST_F(AssocArray, IndexLeavingAShortcutSplitsIt)
{
	for (u32 v = 0; v < 17; v++)
		insert(top_byte_key(v));
	/* Differs from the shared bits at bit 21 (level group 20). */
	test_key other = top_byte_key(3);
	// Slot 3 at level 20 holds the old path, from 0x12345678 >> 20 & 15; flipping bit 21 sends the
	// new key to slot 1.
	other.w[0] ^= 1u << 21;
	insert(other);
	ASSERT_EQ(check(&array, model), "");
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
	assoc_array_shortcut *above = assoc_array_ptr_to_shortcut(array.root);
	EXPECT_EQ(above->skip_to_level, 20);
	EXPECT_EQ(above->index_key[0], 0x12345678u & 0xfffff);
	assoc_array_node *node = assoc_array_ptr_to_node(above->next_node);
	assoc_array_ptr *old = node->slots[0x12345678 >> 20 & 15];
	ASSERT_TRUE(old && assoc_array_ptr_is_shortcut(old));
	EXPECT_EQ(assoc_array_ptr_to_shortcut(old)->skip_to_level, 56);
	// The 17 leaves below the old shortcut and the new one.
	EXPECT_EQ(node->nr_leaves_on_branch, 18u);

	/* Splitting right at a shortcut's start and end needs no new shortcut there. */
	test_key first = top_byte_key(0);
	// Bit 0 is in the first group of the root shortcut, so the new node becomes the root and only
	// a shortcut for levels 4-19 remains above the node at 20.
	first.w[0] ^= 1;
	insert(first);
	test_key last = top_byte_key(0);
	// Bit 20 of the second word is level 52, the last group before 56. The node at 56 then hangs
	// directly in the new node's slot and needs its parent_slot set.
	last.w[1] ^= 1u << 20;
	insert(last);
	ASSERT_EQ(check(&array, model), "");

	// Deleting down to nothing passes through collapses, the unlinking of emptied branches and the
	// removal of the last leaf, with the structure checked at each step.
	while (!model.empty()) {
		remove(model.begin()->first);
		ASSERT_EQ(check(&array, model), "");
	}
	EXPECT_EQ(array.root, nullptr);
}

TEST_F(AssocArray, ReplacedLeafIsFreedAfterTheGracePeriod)
{
	test_key key = {{7, 7}};
	insert(key, 1);
	// Flushes earlier deferred frees, so the count taken next changes only through the
	// replacement.
	host_rcu_quiescent();
	size_t before = leaves_freed;
	test_leaf *old = model[key];
	insert(key, 2);
	ASSERT_EQ(check(&array, model), "");
	// Replacing a leaf leaves the count alone.
	EXPECT_EQ(array.nr_leaves_on_tree, 1u);
	EXPECT_EQ(leaves_freed, before);
	// The old pointer is only looked up in the set, not followed.
	EXPECT_TRUE(live_leaves.count(old));
	host_rcu_quiescent();
	EXPECT_EQ(leaves_freed, before + 1);
	EXPECT_EQ(static_cast<test_leaf *>(assoc_array_lookup(&array, &test_ops, &key))->value, 2);
}

TEST_F(AssocArray, DiscardAndSetLeaf)
{
	test_key key = {{5, 0}};
	test_leaf *a = new_leaf(key, 1);
	test_leaf *b = new_leaf(key, 2);
	assoc_array_edit_script *edit = assoc_array_prepare_insert(&array, &test_ops, &key, a);
	ASSERT_FALSE(is_error_or_null(edit));
	// Discarding frees the script but not the leaf, which is why the same leaf can be prepared
	// again below.
	assoc_array_discard_edit(edit);
	EXPECT_EQ(array.root, nullptr);

	edit = assoc_array_prepare_insert(&array, &test_ops, &key, a);
	ASSERT_FALSE(is_error_or_null(edit));
	{
		printk_capture cap;
		// A null leaf is refused with a warning, captured here, and the script stays usable.
		assoc_array_insert_set_leaf(edit, nullptr);
		EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	}
	assoc_array_insert_set_leaf(edit, b);
	assoc_array_commit_edit(edit);
	model[key] = b;
	ASSERT_EQ(check(&array, model), "");
	// Leaf a was swapped out before the commit, so the array never took it over and the test has
	// to free it.
	test_ops.free_leaf(a);
}

TEST_F(AssocArray, ClearFreesEveryLeafAfterTheGracePeriod)
{
	// The second word alone makes the 100 keys distinct, so no insertion replaces a leaf and the
	// freed count can be exact.
	for (u32 i = 0; i < 100; i++)
		insert({{i * 0x9e3779b9u, i}});
	host_rcu_quiescent();
	size_t before = leaves_freed;
	assoc_array_edit_script *edit = assoc_array_prepare_clear(&array, &test_ops);
	ASSERT_FALSE(is_error_or_null(edit));
	assoc_array_commit_edit(edit);
	model.clear();
	ASSERT_EQ(check(&array, model), "");
	EXPECT_EQ(leaves_freed, before);
	host_rcu_quiescent();
	EXPECT_EQ(leaves_freed, before + 100);
}

TEST_F(AssocArray, IteratorResultStopsTheWalk)
{
	// More leaves than one node can hold, so the result has to travel up out of a branch to end
	// the walk.
	for (u32 i = 0; i < 40; i++)
		insert({{i, 0}});
	int calls = 0;
	// The callback returns 42 on its fifth call. A nonzero result must end the iteration at once
	// and be returned as it is.
	int ret = assoc_array_for_each(
	    &array,
	    [](const void *, void *data) { return ++*static_cast<int *>(data) == 5 ? 42 : 0; },
	    &calls);
	EXPECT_EQ(ret, 42);
	EXPECT_EQ(calls, 5);
}

TEST_F(AssocArray, GarbageCollectionKeepsChosenLeavesAndMergesBranches)
{
	// The multiplier is odd, so the 300 products differ modulo 2^32 and no key repeats. Equal
	// bytes in the first word make the keys branch at the lowest levels.
	for (u32 i = 0; i < 300; i++)
		insert({{i * 0x01010101u, i & 3}}, int(i));
	ASSERT_EQ(check(&array, model), "");
	host_rcu_quiescent();
	size_t before = leaves_freed;
	auto keep = [](void *leaf, void *) {
		// Keeps values 0, 20, up to 280: 15 leaves, so 285 are dropped.
		return static_cast<test_leaf *>(leaf)->value % 20 == 0;
	};
	ASSERT_EQ(assoc_array_gc(&array, &test_ops, keep, nullptr), 0);
	std::erase_if(model, [](auto &kv) { return kv.second->value % 20 != 0; });
	ASSERT_EQ(check(&array, model), "");
	EXPECT_EQ(model.size(), 15u);
	EXPECT_EQ(leaves_freed, before);
	host_rcu_quiescent();
	EXPECT_EQ(leaves_freed, before + 285);
	/* 15 leaves fit one node: the branches were merged into the root. */
	for (assoc_array_ptr *p : root_node()->slots)
		EXPECT_TRUE(!p || assoc_array_ptr_is_leaf(p));

	// Dropping all the leaves must leave an empty tree with a count of 0.
	ASSERT_EQ(assoc_array_gc(
		      &array, &test_ops, [](void *, void *) { return false; }, nullptr),
		  0);
	model.clear();
	ASSERT_EQ(check(&array, model), "");
}

TEST_F(AssocArray, OutOfMemoryLeavesTheTreeUnchanged)
{
	// Sixteen leaves fill the root node exactly, so the next insertion has to split it.
	for (u32 v = 0; v < 16; v++)
		insert(top_byte_key(v));
	host_rcu_quiescent();
	/* The 17th insertion needs a script, a shortcut and two nodes. */
	test_key key = top_byte_key(16);
	// One leaf serves all the attempts, since a failed preparation does not take it over.
	test_leaf *leaf = new_leaf(key, 0);
	auto prepare_insert = [&] {
		return assoc_array_prepare_insert(&array, &test_ops, &key, leaf);
	};
	// The key is not in the model yet, so the check after each failure expects the 16 old leaves
	// only.
	EXPECT_EQ(allocations_needed(prepare_insert), 4u);
	model[key] = leaf;
	ASSERT_EQ(check(&array, model), "");

	/* Deleting it again collapses the branch: a script and one node. */
	auto prepare_delete = [&] { return assoc_array_prepare_delete(&array, &test_ops, &key); };
	EXPECT_EQ(allocations_needed(prepare_delete), 2u);
	model.erase(key);
	ASSERT_EQ(check(&array, model), "");

	// Collection prepares and publishes in one call, so allocations_needed can't be used. The loop
	// fails one allocation further on each time and ends with the first run that succeeds.
	for (size_t skip = 0;; skip++) {
		host_slab_fail_after(skip, 1);
		int err = assoc_array_gc(
		    &array, &test_ops, [](void *, void *) { return true; }, nullptr);
		host_slab_fail_after(0, 0);
		// All leaves are kept, so the same contents are expected whether the run failed or
		// succeeded.
		ASSERT_EQ(check(&array, model), "");
		if (err == 0)
			break;
		EXPECT_EQ(err, -ENOMEM);
	}
}

/* Keys clustered around a few bases so that long shared prefixes occur. */
test_key random_key(std::mt19937 &rng)
{
	// The two middle bases differ only in the top bit of the second word, level 63, so keys near
	// them share a very long prefix.
	static const test_key bases[] = {
	    {{0, 0}}, {{0xdeadbeef, 0x01234567}}, {{0xdeadbeef, 0x81234567}}, {{0x0000ffff, 0}}};
	test_key key = bases[rng() % 4];
	// Changes one to three 4-bit groups. A change may be 0 or undo an earlier one, so keys repeat
	// and insertions also replace existing leaves.
	int groups = 1 + rng() % 3;
	for (int i = 0; i < groups; i++) {
		int level = int(rng() % 16) * 4;
		key.w[level / 32] ^= (rng() & 15) << (level % 32);
	}
	return key;
}

/* Readers at every publication: every leaf outside the change stays visible. */
struct reader_state {
	assoc_array *array;
	const std::map<test_key, test_leaf *> *model;
	// The key being inserted or deleted. At a publication it may be found or not, so readers leave
	// it out.
	test_key changing;
	size_t misses;
	size_t publications;
};

// Runs inside a commit, before insertions and deletions have updated the model. The model
// therefore shows the old contents, which must still be visible except for the changing key.
void reader_at_publication(void *arg)
{
	auto *rs = static_cast<reader_state *>(arg);
	rcu_read_lock();
	size_t visited = 0;
	(void)assoc_array_for_each(
	    rs->array,
	    [](const void *leaf, void *data) {
		    (void)static_cast<const test_leaf *>(leaf)->value;
		    // The visits are counted but not checked. The point of the walk is to reach the leaves
		    // and read their values while the tree is between two states.
		    ++*static_cast<size_t *>(data);
		    return 0;
	    },
	    &visited);
	{
		/* A sample of the leaves, different at each publication. */
		size_t n = 0;
		// Looks up one leaf in 16 and moves the offset with each publication: the third one, with
		// publications at 2, takes entries 2, 18, 34 and so on.
		for (auto &[key, leaf] : *rs->model)
			if (n++ % 16 == rs->publications % 16 &&
			    !(key.w[0] == rs->changing.w[0] && key.w[1] == rs->changing.w[1]) &&
			    assoc_array_lookup(rs->array, &test_ops, &key) != leaf)
				rs->misses++;
	}
	rs->publications++;
	rcu_read_unlock();
}

TEST_F(AssocArray, RandomOperationsMatchAMapUnderReaders)
{
	// The fixed seed repeats the same sequence of operations, so a failure can be reproduced from
	// its step number.
	std::mt19937 rng(24);
	size_t largest = 0;
	shortcuts_seen = 0;
	reader_state rs = {&array, &model, {}, 0, 0};
	host_rcu_set_publish_hook(reader_at_publication, &rs);
	for (int step = 0; step < 4000; step++) {
		unsigned int op = rng() % 100;
		test_key key = random_key(rng);
		rs.changing = key;
		// Insertions outweigh deletions until the model holds 400 leaves and are fewer after that,
		// so the tree grows and then hovers around that size.
		if (op < (model.size() < 400 ? 62u : 45u)) {
			ASSERT_NO_FATAL_FAILURE(insert(key, step));
		} else if (op < 98) {
			// Three deletions in four aim at an existing key. The rest use the random key, which
			// may be absent and so also tests the null result.
			if (!model.empty() && rng() % 4) {
				auto it = model.begin();
				std::advance(it, rng() % model.size());
				key = it->first;
				// The readers must skip the key really deleted, not the random one drawn first.
				rs.changing = key;
			}
			assoc_array_edit_script *edit =
			    assoc_array_prepare_delete(&array, &test_ops, &key);
			ASSERT_FALSE(is_error_ptr(edit));
			// A null script is right exactly when the model lacks the key.
			ASSERT_EQ(edit == nullptr, model.count(key) == 0);
			if (edit)
				assoc_array_commit_edit(edit);
			model.erase(key);
		} else {
			/* The readers check the new tree against the kept leaves. */
			u32 parity = rng() % 3;
			auto keep = [](void *leaf, void *data) {
				return u32(static_cast<test_leaf *>(leaf)->value) % 3 !=
				       *static_cast<u32 *>(data);
			};
			// The model shrinks before the collection, unlike in the other operations. Readers run
			// while it publishes and would otherwise count the dropped leaves as misses.
			std::erase_if(
			    model, [&](auto &kv) { return u32(kv.second->value) % 3 == parity; });
			ASSERT_EQ(assoc_array_gc(&array, &test_ops, keep, &parity), 0);
		}
		ASSERT_EQ(check(&array, model), "") << "step " << step;
		largest = std::max(largest, model.size());
		// Grace periods end only in about one step of eight, so old blocks and leaves from several
		// commits wait together.
		if (rng() % 8 == 0)
			host_rcu_quiescent();
	}
	host_rcu_set_publish_hook(nullptr, nullptr);
	EXPECT_EQ(rs.misses, 0u);
	// Guards against a run that passes because the tree stayed small or had no shortcuts.
	EXPECT_GT(largest, 150u);
	EXPECT_GT(shortcuts_seen, 0u);
}

} // namespace
