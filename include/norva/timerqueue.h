/*
 * Timer queues: items ordered by a signed 64-bit expiry, the earliest found
 * at once. The plain form is a leftmost-cached red-black tree (alarm
 * timers, CPU-time timers, the real-time-clock timer list); the linked form
 * also chains its nodes in expiry order (high-resolution timers). Equal
 * expiries keep their order of insertion.
 */
#pragma once

#include <norva/rbtree_linked.h>

/* The expiry is 8-byte aligned as on the console, whatever the host. */
struct timerqueue_node {
	rbtree_node node;
	alignas(8) s64 expires;
};
static_assert(__builtin_offsetof(timerqueue_node, expires) == 16);

struct timerqueue_head {
	rbtree_root_cached rb_root;
};

struct timerqueue_linked_node {
	rbtree_linked_node node;
	alignas(8) s64 expires;
};
static_assert(__builtin_offsetof(timerqueue_linked_node, expires) == 24);

struct timerqueue_linked_head {
	rbtree_linked_root rb_root;
};

extern "C" {
bool timerqueue_insert(timerqueue_head *head, timerqueue_node *node);
bool timerqueue_remove(timerqueue_head *head, timerqueue_node *node);
timerqueue_node *timerqueue_next(timerqueue_node *node);
bool timerqueue_insert_linked(timerqueue_linked_head *head, timerqueue_linked_node *node);
}

static inline void timerqueue_init(timerqueue_node *node)
{
	RB_CLEAR_NODE(&node->node);
}

static inline bool timerqueue_node_queued(const timerqueue_node *node)
{
	return !RB_EMPTY_NODE(&node->node);
}

static inline void timerqueue_init_head(timerqueue_head *head)
{
	head->rb_root = RB_ROOT_CACHED;
}

/* The earliest node, or null. */
static inline timerqueue_node *timerqueue_getnext(timerqueue_head *head)
{
	rbtree_node *leftmost = rb_first_cached(&head->rb_root);
	return leftmost ? rb_entry(leftmost, timerqueue_node, node) : nullptr;
}

static inline void timerqueue_linked_init(timerqueue_linked_node *node)
{
	rbtree_linked_clear(&node->node);
}

static inline bool timerqueue_linked_node_queued(const timerqueue_linked_node *node)
{
	return !RB_EMPTY_NODE(&node->node.node);
}

static inline void timerqueue_linked_init_head(timerqueue_linked_head *head)
{
	head->rb_root.root = RB_ROOT;
	head->rb_root.first = nullptr;
}

static inline timerqueue_linked_node *timerqueue_linked_first(timerqueue_linked_head *head)
{
	rbtree_linked_node *first = head->rb_root.first;
	return first ? record_of(first, timerqueue_linked_node, node) : nullptr;
}

static inline timerqueue_linked_node *timerqueue_linked_next(timerqueue_linked_node *node)
{
	rbtree_linked_node *next = node->node.next;
	return next ? record_of(next, timerqueue_linked_node, node) : nullptr;
}

static inline timerqueue_linked_node *timerqueue_linked_prev(timerqueue_linked_node *node)
{
	rbtree_linked_node *prev = node->node.prev;
	return prev ? record_of(prev, timerqueue_linked_node, node) : nullptr;
}

/* Removal from the linked form: true when the queue is still non-empty. */
static inline bool timerqueue_remove_linked(timerqueue_linked_head *head,
					    timerqueue_linked_node *node)
{
	return rb_erase_with_links(&head->rb_root, &node->node);
}
