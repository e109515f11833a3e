/*
 * Priority-sorted lists: nodes in ascending priority (smaller first), equal
 * priorities in insertion order, with the first and last node at hand and
 * an insertion cost bounded by the number of distinct priorities. Besides
 * the list of all nodes, a priority list links the first node of each
 * distinct priority.
 */
#pragma once

#include <norva/list.h>

struct plist_root {
	list_head node_list;
};

struct plist_item {
	int prio;
	list_head prio_list;
	list_head node_list;
};
static_assert(__builtin_offsetof(plist_item, prio_list) == sizeof(long));
static_assert(__builtin_offsetof(plist_item, node_list) == 3 * sizeof(long));

#define PLIST_HEAD_INIT(head)                    \
	{                                        \
		LIST_HEAD_INIT((head).node_list) \
	}

static inline void plist_head_init(plist_root *head)
{
	INIT_LIST_HEAD(&head->node_list);
}

static inline void plist_node_init(plist_item *node, int prio)
{
	node->prio = prio;
	INIT_LIST_HEAD(&node->prio_list);
	INIT_LIST_HEAD(&node->node_list);
}

static inline bool plist_head_empty(const plist_root *head)
{
	return list_empty(&head->node_list);
}

static inline bool plist_node_empty(const plist_item *node)
{
	return list_empty(&node->node_list);
}

/* The first (lowest priority value) and last node of a non-empty list. */
static inline plist_item *plist_first(const plist_root *head)
{
	return record_of(head->node_list.next, plist_item, node_list);
}

static inline plist_item *plist_last(const plist_root *head)
{
	return record_of(head->node_list.prev, plist_item, node_list);
}

/* The node after node in the list (the head's own link at the end). */
static inline plist_item *plist_next(const plist_item *node)
{
	return record_of(node->node_list.next, plist_item, node_list);
}

#define plist_for_each(pos, head)                                            \
	for (pos = record_of((head)->node_list.next, plist_item, node_list); \
	     &pos->node_list != &(head)->node_list; pos = plist_next(pos))

extern "C" {
void plist_insert(plist_item *node, plist_root *head);
void plist_remove(plist_item *node, plist_root *head);
void plist_move_to_group_end(plist_item *node, plist_root *head);
}
