/*
 * Intrusive red-black trees. The user embeds an rbtree_node in its record,
 * finds the insertion point itself (comparing its own keys), links the node
 * as a red leaf with rb_link_node and calls rb_insert_color; erase, in-order
 * and post-order walks and replacement are provided here. A leftmost-cached
 * root keeps the first node at hand; augmented trees (per-node summaries)
 * are in <norva/rbtree_augmented.h>.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/kernel.h>
#include <norva/types.h>

struct rbtree_node {
	unsigned long parent_color; /* parent's address | colour (bit 0: 1 black, 0 red) */
	rbtree_node *right;
	rbtree_node *left;
} __aligned(sizeof(long));
static_assert(sizeof(rbtree_node) == 3 * sizeof(long));
static_assert(__builtin_offsetof(rbtree_node, right) == sizeof(long));

struct rbtree_root {
	rbtree_node *node;
};

/* The root and its leftmost (first) node. */
struct rbtree_root_cached {
	rbtree_root root;
	rbtree_node *leftmost;
};

#define RB_RED   0
#define RB_BLACK 1

#define RB_ROOT         \
	{               \
		nullptr \
	}
#define RB_ROOT_CACHED             \
	{                          \
		{nullptr}, nullptr \
	}

#define rb_entry(ptr, type, member) record_of(ptr, type, member)

static inline rbtree_node *rb_parent(const rbtree_node *node)
{
	return reinterpret_cast<rbtree_node *>(node->parent_color & ~3ul);
}

static inline bool RB_EMPTY_ROOT(const rbtree_root *root)
{
	return load_once(root->node) == nullptr;
}

/* An unlinked node's parent word points at itself. */
static inline bool RB_EMPTY_NODE(const rbtree_node *node)
{
	return node->parent_color == (unsigned long)node;
}

static inline void RB_CLEAR_NODE(rbtree_node *node)
{
	node->parent_color = (unsigned long)node;
}

/* Links node as a red leaf in *link under parent (null: the root). */
static inline void rb_link_node(rbtree_node *node, rbtree_node *parent, rbtree_node **link)
{
	node->parent_color = (unsigned long)parent;
	node->left = node->right = nullptr;
	store_once(*link, node);
}

extern "C" {
void rb_insert_color(rbtree_node *node, rbtree_root *root);
void __rb_insert_augmented(rbtree_node *node, rbtree_root *root,
			   void (*rotate)(rbtree_node *old_node, rbtree_node *new_node));
void rb_erase(rbtree_node *node, rbtree_root *root);
void __rb_erase_color(rbtree_node *parent, rbtree_root *root,
		      void (*rotate)(rbtree_node *old_node, rbtree_node *new_node));
rbtree_node *rb_next(const rbtree_node *node);
rbtree_node *rb_prev(const rbtree_node *node);
rbtree_node *rb_first_postorder(const rbtree_root *root);
rbtree_node *rb_next_postorder(const rbtree_node *node);
void rb_replace_node(rbtree_node *victim, rbtree_node *new_node, rbtree_root *root);
void rbtree_set_parent_and_child(rbtree_node *old_node, rbtree_node *new_node, rbtree_root *root,
				 int color);
}

static inline rbtree_node *rb_first(const rbtree_root *root)
{
	rbtree_node *n = root->node;
	if (!n)
		return nullptr;
	while (n->left)
		n = n->left;
	return n;
}

static inline rbtree_node *rb_last(const rbtree_root *root)
{
	rbtree_node *n = root->node;
	if (!n)
		return nullptr;
	while (n->right)
		n = n->right;
	return n;
}

/* Leftmost-cached trees: the caller says whether the new node went left all the way. */
static inline void rb_insert_color_cached(rbtree_node *node, rbtree_root_cached *root,
					  bool leftmost)
{
	if (leftmost)
		root->leftmost = node;
	rb_insert_color(node, &root->root);
}

static inline void rb_erase_cached(rbtree_node *node, rbtree_root_cached *root)
{
	if (root->leftmost == node)
		root->leftmost = rb_next(node);
	rb_erase(node, &root->root);
}

static inline rbtree_node *rb_first_cached(const rbtree_root_cached *root)
{
	return root->leftmost;
}

/*
 * Inserts node in key order (before(a, b): a's key sorts before b's; equal
 * keys go after the ones already there) and returns whether it became the
 * leftmost.
 */
template <typename Before>
static inline bool rb_add_cached(rbtree_node *node, rbtree_root_cached *root, Before before)
{
	rbtree_node **link = &root->root.node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		if (before(node, parent)) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	rb_link_node(node, parent, link);
	rb_insert_color_cached(node, root, leftmost);
	return leftmost;
}
