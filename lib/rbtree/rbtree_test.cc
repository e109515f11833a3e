/*
 * Red-black trees: the invariants (black root, no red node with a red
 * child, equal black heights, consistent parent words, key order) under
 * random insertion and erasure, the small shapes the rules fix, post-order
 * walks, replacement, the leftmost cache and augmented summaries kept
 * right by the callbacks.
 */
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <norva/rbtree_augmented.h>

namespace
{

// Items with embedded nodes go into trees through a hand-written descent, or through the cached
// and augmented entry points, and the whole tree is then checked from the root. check_tree and
// keys_in_order judge shape and order, with a multiset as the model in the random test. The aug_
// callbacks keep subtree_last up to date during rebalancing, while summaries_right recomputes it
// to compare. The trees hold bare pointers into the items, so an item must not move or die while
// it is linked.
struct item {
	rbtree_node rb;
	int key;
	/* Interval tree summary: the largest `last` in the subtree. */
	int last;
	// Kept up to date by the augmented test alone; the plain insert neither reads nor writes it.
	int subtree_last;
};

item *of(rbtree_node *n)
{
	// A null node stays null whatever the offset of rb in item, so callers may pass the end of a
	// walk.
	return n ? rb_entry(n, item, rb) : nullptr;
}

/* Black height of the subtree, or -1 with a message when a rule is broken. */
int check(const rbtree_node *n, const rbtree_node *parent, std::string *err)
{
	// An empty subtree counts as one black level: a red leaf therefore returns 1 and a black leaf
	// 2. A black root with two red leaves gets 1 from both sides and returns 2.
	if (!n)
		return 1;
	// The colour shares a word with the parent pointer, so the pointer is compared through
	// rb_parent and not as the raw word.
	if (rb_parent(n) != parent) {
		*err = "bad parent word";
		return -1;
	}
	if (n->parent_color & 2) {
		*err = "bit 1 of a parent word set";
		return -1;
	}
	if (rb_is_red(n) &&
	    ((n->left && rb_is_red(n->left)) || (n->right && rb_is_red(n->right)))) {
		*err = "red node with a red child";
		return -1;
	}
	// Both sides are walked before either result is looked at, so if both are broken err ends up
	// with the right side's message.
	int l = check(n->left, n, err), r = check(n->right, n, err);
	if (l < 0 || r < 0)
		return -1;
	if (l != r) {
		*err = "black heights differ";
		return -1;
	}
	return l + rb_is_black(n);
}

std::string check_tree(const rbtree_root *root)
{
	std::string err;
	// check compares a node with its children and would accept a red root above black children, so
	// the root's colour is tested here.
	if (root->node && rb_is_red(root->node))
		return "red root";
	// The result can be dropped because a failure, at whatever depth, has already written err; an
	// empty string means the rules hold.
	check(root->node, nullptr, &err);
	return err;
}

std::vector<int> keys_in_order(const rbtree_root *root)
{
	std::vector<int> out;
	for (rbtree_node *n = rb_first(root); n; n = rb_next(n))
		out.push_back(of(n)->key);
	return out;
}

void insert(rbtree_root *root, item *it)
{
	// link is the address of the pointer to be filled, so an empty tree needs no special case: the
	// loop is skipped and the node goes into root->node with a null parent.
	rbtree_node **link = &root->node, *parent = nullptr;
	while (*link) {
		parent = *link;
		// An equal key goes right, so a duplicate lands after the ones already there and the
		// in-order walk stays sorted.
		link = it->key < of(parent)->key ? &parent->left : &parent->right;
	}
	// Linking must come first: rebalancing climbs from the node through the parent that is stored
	// here.
	rb_link_node(&it->rb, parent, link);
	rb_insert_color(&it->rb, root);
}

TEST(Rbtree, ThreeInOrderMakeOneBlackTwoRed)
{
	rbtree_root root = RB_ROOT;
	item it[3] = {};
	for (int i = 0; i < 3; i++) {
		it[i].key = i + 1;
		insert(&root, &it[i]);
	}
	// Key 3 arrives as the red child of red 2 below black 1. With no uncle to recolour, a left
	// rotation lifts 2 to the root and turns 1 red.
	ASSERT_EQ(root.node, &it[1].rb);
	EXPECT_TRUE(rb_is_black(&it[1].rb));
	EXPECT_EQ(it[1].rb.left, &it[0].rb);
	EXPECT_EQ(it[1].rb.right, &it[2].rb);
	EXPECT_TRUE(rb_is_red(&it[0].rb));
	EXPECT_TRUE(rb_is_red(&it[2].rb));
	EXPECT_EQ(rb_next(&it[2].rb), nullptr);
	EXPECT_EQ(rb_prev(&it[0].rb), nullptr);

	/* Post order: left child, right child, root. */
	EXPECT_EQ(rb_first_postorder(&root), &it[0].rb);
	EXPECT_EQ(rb_next_postorder(&it[0].rb), &it[2].rb);
	EXPECT_EQ(rb_next_postorder(&it[2].rb), &it[1].rb);
	EXPECT_EQ(rb_next_postorder(&it[1].rb), nullptr);

	/* An unlinked node has no neighbours. */
	item lone = {};
	RB_CLEAR_NODE(&lone.rb);
	EXPECT_TRUE(RB_EMPTY_NODE(&lone.rb));
	EXPECT_EQ(rb_next(&lone.rb), nullptr);
	EXPECT_EQ(rb_prev(&lone.rb), nullptr);

	/* The root of a one-node tree erased leaves it empty. */
	rbtree_root one = RB_ROOT;
	item single = {};
	insert(&one, &single);
	rb_erase(&single.rb, &one);
	EXPECT_TRUE(RB_EMPTY_ROOT(&one));
	EXPECT_EQ(rb_first_postorder(&one), nullptr);
}

TEST(Rbtree, EraseNodeWhoseSuccessorIsItsRightChild)
{
	/* 20 (black) with 10 and 30; erasing 20 makes its right child 30 the successor. */
	rbtree_root root = RB_ROOT;
	item it[4] = {};
	int keys[] = {20, 10, 30, 5};
	for (int i = 0; i < 4; i++) {
		it[i].key = keys[i];
		insert(&root, &it[i]);
	}
	// Confirms that 30 has no left child, so the successor of 20 is 30 itself and not a deeper
	// node.
	ASSERT_EQ(it[2].rb.left, nullptr);
	rb_erase(&it[0].rb, &root);
	EXPECT_EQ(check_tree(&root), "");
	EXPECT_EQ(keys_in_order(&root), (std::vector<int>{5, 10, 30}));
	// Inserting 5 turned 10 and 30 black. Once 30 moves up in place of 20, the right side is one
	// black short, so a right rotation makes 10 the root over 5 and 30.
	EXPECT_EQ(root.node, &it[1].rb);
}

/* Items taken and given back by index, so that tests need no allocation per node. */
struct pool {
	// Sized once and never resized, because free, in and the tree under test point into it.
	std::vector<item> items;
	std::vector<item *> free, in;
	explicit pool(size_t n) : items(n)
	{
		for (auto &it : items)
			free.push_back(&it);
	}
	// The free list must not be empty; callers test that first.
	item *take()
	{
		item *it = free.back();
		free.pop_back();
		*it = {};
		in.push_back(it);
		return it;
	}
	item *give_back(size_t k)
	{
		// The last entry fills the gap, which is quick but does not keep the order of in. The
		// item's contents stay intact until it is taken again, so the caller can still unlink it
		// and read its key.
		item *it = in[k];
		in[k] = in.back();
		in.pop_back();
		free.push_back(it);
		return it;
	}
};

TEST(Rbtree, RandomInsertEraseKeepsTheRules)
{
	std::mt19937 rng(5);
	for (unsigned round = 0; round < 3; round++) {
		pool p(2000);
		rbtree_root root = RB_ROOT;
		std::multiset<int> ref;
		for (unsigned op = 0; op < 6000; op++) {
			// Inserts about two times in three, but must insert when nothing is in the tree and
			// must erase when the pool is used up.
			if (!p.free.empty() && (p.in.empty() || rng() % 3)) {
				item *it = p.take();
				// At most 500 distinct keys for up to 2000 items makes duplicates common.
				it->key = rng() % 500;
				insert(&root, it);
				ref.insert(it->key);
			} else {
				item *it = p.give_back(rng() % p.in.size());
				rb_erase(&it->rb, &root);
				// Erasing by iterator removes one copy; erasing by value would drop the duplicates
				// as well.
				ref.erase(ref.find(it->key));
			}
			ASSERT_EQ(check_tree(&root), "") << "op " << op;
			if (op % 200 == 0) {
				ASSERT_EQ(keys_in_order(&root),
					  std::vector<int>(ref.begin(), ref.end()));
				std::vector<int> back;
				for (rbtree_node *n = rb_last(&root); n; n = rb_prev(n))
					back.push_back(of(n)->key);
				ASSERT_TRUE(std::equal(back.begin(), back.end(), ref.rbegin()));
			}
		}
		/* A post-order walk visits every node after its children, so all can be freed. */
		std::set<rbtree_node *> seen;
		for (rbtree_node *n = rb_first_postorder(&root); n; n = rb_next_postorder(n)) {
			if (n->left)
				ASSERT_TRUE(seen.count(n->left));
			if (n->right)
				ASSERT_TRUE(seen.count(n->right));
			seen.insert(n);
		}
		EXPECT_EQ(seen.size(), p.in.size());
	}
}

TEST(Rbtree, ReplaceNodeTakesPlaceAndColour)
{
	rbtree_root root = RB_ROOT;
	item it[7] = {};
	for (int i = 0; i < 7; i++) {
		it[i].key = i * 10;
		insert(&root, &it[i]);
	}
	// Ascending insertion leaves 30 as a red inner node, 0 as a black leaf and 60 as a red leaf,
	// so the replacement meets both colours and both ends of the order.
	for (int victim : {3, 0, 6}) {
		item fresh = {};
		fresh.key = it[victim].key;
		unsigned long colour = rb_color(&it[victim].rb);
		rb_replace_node(&it[victim].rb, &fresh.rb, &root);
		EXPECT_EQ(check_tree(&root), "");
		EXPECT_EQ(rb_color(&fresh.rb), colour);
		EXPECT_EQ(keys_in_order(&root), (std::vector<int>{0, 10, 20, 30, 40, 50, 60}));
		// The original goes back in before fresh goes out of scope, or the tree would point at a
		// dead local.
		rb_replace_node(&fresh.rb, &it[victim].rb, &root);
	}
	EXPECT_EQ(check_tree(&root), "");
}

TEST(Rbtree, LeftmostCache)
{
	std::mt19937 rng(11);
	rbtree_root_cached root = RB_ROOT_CACHED;
	std::vector<item> items(300);
	auto before = [](const rbtree_node *a, const rbtree_node *b) {
		return rb_entry(a, item, rb)->key < rb_entry(b, item, rb)->key;
	};
	for (auto &it : items) {
		it.key = rng() % 1000;
		bool first = rb_add_cached(&it.rb, &root, before);
		// The comparison is strict, so an item equal to the current minimum goes after it and must
		// not be reported as first.
		EXPECT_EQ(first, rb_first_cached(&root) == &it.rb);
		ASSERT_EQ(rb_first_cached(&root), rb_first(&root.root));
	}
	while (!RB_EMPTY_ROOT(&root.root)) {
		// Erasing the cached node forces the cache on to its successor; erasing the root mostly
		// exercises rebalancing around an unchanged cache.
		rbtree_node *victim = rng() % 2 ? rb_first_cached(&root) : root.root.node;
		rb_erase_cached(victim, &root);
		ASSERT_EQ(rb_first_cached(&root), rb_first(&root.root));
		ASSERT_EQ(check_tree(&root.root), "");
	}
	EXPECT_EQ(rb_first_cached(&root), nullptr);
}

/* Interval-tree summaries: subtree_last is the largest last below a node. */
int compute_last(item *it)
{
	// Looks one level down, so the children's summaries must already be right. With last 5 and
	// child summaries 9 and 7 the result is 9.
	int m = it->last;
	if (it->rb.left)
		m = std::max(m, of(it->rb.left)->subtree_last);
	if (it->rb.right)
		m = std::max(m, of(it->rb.right)->subtree_last);
	return m;
}

void aug_propagate(rbtree_node *n, rbtree_node *stop)
{
	// stop itself is not updated, and a null stop lets the climb run through the root.
	while (n != stop) {
		item *it = of(n);
		int m = compute_last(it);
		// Ancestors depend on this node through its summary alone, so once that is unchanged
		// nothing above can change either.
		if (it->subtree_last == m)
			break;
		it->subtree_last = m;
		n = rb_parent(n);
	}
}

void aug_copy(rbtree_node *old_node, rbtree_node *new_node)
{
	of(new_node)->subtree_last = of(old_node)->subtree_last;
}

void aug_rotate(rbtree_node *old_node, rbtree_node *new_node)
{
	// After the rotation new_node heads the same set of nodes that old_node did, so it inherits
	// the summary. This must precede the next line, which recomputes old_node's from its new
	// children.
	of(new_node)->subtree_last = of(old_node)->subtree_last;
	of(old_node)->subtree_last = compute_last(of(old_node));
}

constexpr rbtree_augment_callbacks interval_callbacks = {
    .propagate = aug_propagate,
    .copy = aug_copy,
    .rotate = aug_rotate,
};

bool summaries_right(rbtree_node *n)
{
	if (!n)
		return true;
	return summaries_right(n->left) && summaries_right(n->right) &&
	       of(n)->subtree_last == compute_last(of(n));
}

TEST(Rbtree, AugmentedSummariesFollowRotations)
{
	std::mt19937 rng(3);
	pool p(800);
	rbtree_root root = RB_ROOT;
	for (unsigned op = 0; op < 4000; op++) {
		if (!p.free.empty() && (p.in.empty() || rng() % 3)) {
			item *it = p.take();
			it->key = rng() % 1000;
			it->last = it->key + rng() % 100;
			/* Descend raising the summaries on the way, then link and rebalance. */
			rbtree_node **link = &root.node, *parent = nullptr;
			// A new node is a leaf, so its summary is its own last. It must be set before
			// rebalancing, since a rotation may read it.
			it->subtree_last = it->last;
			while (*link) {
				parent = *link;
				of(parent)->subtree_last =
				    std::max(of(parent)->subtree_last, it->last);
				link = it->key < of(parent)->key ? &parent->left : &parent->right;
			}
			rb_link_node(&it->rb, parent, link);
			rb_insert_augmented(&it->rb, &root, &interval_callbacks);
		} else {
			rb_erase_augmented(&p.give_back(rng() % p.in.size())->rb, &root,
					   &interval_callbacks);
		}
		ASSERT_EQ(check_tree(&root), "") << "op " << op;
		ASSERT_TRUE(summaries_right(root.node)) << "op " << op;
	}
}

} // namespace
