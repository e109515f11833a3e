/*
 * Augmented red-black trees: every node keeps a summary of its subtree
 * (the largest end of an interval tree, say) that three user callbacks keep
 * right through insertion, erasure and rotation. Also the low-level colour
 * and parent helpers the tree's own code shares.
 */
#pragma once

#include <norva/rbtree.h>

struct rbtree_augment_callbacks {
	/* Recomputes the summaries from node upwards, stopping at stop. */
	void (*propagate)(rbtree_node *node, rbtree_node *stop);
	/* Copies the summary of old_node to new_node. */
	void (*copy)(rbtree_node *old_node, rbtree_node *new_node);
	/* After a rotation: new_node takes old_node's summary, old_node's is recomputed. */
	void (*rotate)(rbtree_node *old_node, rbtree_node *new_node);
};

static inline int rb_color(const rbtree_node *node)
{
	return node->parent_color & 1;
}

static inline bool rb_is_red(const rbtree_node *node)
{
	return !rb_color(node);
}

static inline bool rb_is_black(const rbtree_node *node)
{
	return rb_color(node);
}

static inline void rb_set_parent(rbtree_node *node, rbtree_node *parent)
{
	node->parent_color = rb_color(node) | (unsigned long)parent;
}

static inline void rb_set_parent_color(rbtree_node *node, rbtree_node *parent, int color)
{
	node->parent_color = (unsigned long)parent | color;
}

/* Points parent's link to old_node (or the root) at new_node. */
static inline void rb_change_child(rbtree_node *old_node, rbtree_node *new_node,
				   rbtree_node *parent, rbtree_root *root)
{
	if (!parent)
		store_once(root->node, new_node);
	else if (parent->left == old_node)
		store_once(parent->left, new_node);
	else
		store_once(parent->right, new_node);
}

/*
 * Takes node out of the tree, keeping the summaries right, and returns the
 * node from which the colours must be repaired (null when none): a node
 * with at most one child gives way to it; a node with two children gives
 * way to its in-order successor.
 */
static __always_inline rbtree_node *rb_erase_structure(rbtree_node *node, rbtree_root *root,
						       const rbtree_augment_callbacks *augment)
{
	rbtree_node *child = node->right, *tmp = node->left;
	rbtree_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		/* No left child: the right child (if any) takes the node's place and colour. */
		pc = node->parent_color;
		parent = reinterpret_cast<rbtree_node *>(pc & ~3ul);
		rb_change_child(node, child, parent, root);
		if (child) {
			child->parent_color = pc;
			rebalance = nullptr;
		} else {
			rebalance = (pc & 1) == RB_BLACK ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		/* Only a left child: a red leaf below a black node; it takes the node's place. */
		tmp->parent_color = pc = node->parent_color;
		parent = reinterpret_cast<rbtree_node *>(pc & ~3ul);
		rb_change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		rbtree_node *successor = child, *child2;
		tmp = child->left;
		if (!tmp) {
			/* The successor is the right child itself. */
			parent = successor;
			child2 = successor->right;
			augment->copy(node, successor);
		} else {
			/* The leftmost node of the right subtree. */
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->left;
			} while (tmp);
			child2 = successor->right;
			store_once(parent->left, child2);
			store_once(successor->right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}
		tmp = node->left;
		store_once(successor->left, tmp);
		rb_set_parent(tmp, successor);
		pc = node->parent_color;
		tmp = reinterpret_cast<rbtree_node *>(pc & ~3ul);
		rb_change_child(node, successor, tmp, root);
		if (child2) {
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			rebalance = rb_is_black(successor) ? parent : nullptr;
		}
		successor->parent_color = pc;
		tmp = successor;
	}
	augment->propagate(tmp, nullptr);
	return rebalance;
}

static inline void rb_insert_augmented(rbtree_node *node, rbtree_root *root,
				       const rbtree_augment_callbacks *augment)
{
	__rb_insert_augmented(node, root, augment->rotate);
}

static inline void rb_insert_augmented_cached(rbtree_node *node, rbtree_root_cached *root,
					      bool leftmost,
					      const rbtree_augment_callbacks *augment)
{
	if (leftmost)
		root->leftmost = node;
	rb_insert_augmented(node, &root->root, augment);
}

static inline void rb_erase_augmented(rbtree_node *node, rbtree_root *root,
				      const rbtree_augment_callbacks *augment)
{
	rbtree_node *rebalance = rb_erase_structure(node, root, augment);
	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}

static inline void rb_erase_augmented_cached(rbtree_node *node, rbtree_root_cached *root,
					     const rbtree_augment_callbacks *augment)
{
	if (root->leftmost == node)
		root->leftmost = rb_next(node);
	rb_erase_augmented(node, &root->root, augment);
}
