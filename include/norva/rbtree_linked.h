/*
 * Red-black trees whose nodes are also chained in key order (previous and
 * next links, null at the ends), with the first node kept in the root, so
 * that a user finds a node's neighbours without walking the tree. The
 * linked timer queue is built on it.
 */
#pragma once

#include <norva/rbtree.h>

struct rbtree_linked_node {
	rbtree_node node;
	rbtree_linked_node *prev;
	rbtree_linked_node *next;
};
static_assert(__builtin_offsetof(rbtree_linked_node, prev) == 3 * sizeof(long));

struct rbtree_linked_root {
	rbtree_root root;
	rbtree_linked_node *first;
};

/* Not queued: the parent word points at itself, no neighbours. */
static inline void rbtree_linked_clear(rbtree_linked_node *node)
{
	RB_CLEAR_NODE(&node->node);
	node->prev = node->next = nullptr;
}

/* Removes node; true when the tree still holds nodes. */
extern "C" bool rb_erase_with_links(rbtree_linked_root *root, rbtree_linked_node *node);
