/*
 * Lock-less singly linked lists: producers push at the head with a
 * compare-and-exchange, consumers take the whole chain at once (newest
 * first) and reverse it when order matters. The light-weight queue on top
 * keeps a ready chain in arrival order beside the list of new nodes.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct llist_node {
	llist_node *next;
};

struct llist_head {
	llist_node *first;
};

static inline void init_llist_head(llist_head *list)
{
	list->first = nullptr;
}

static inline bool llist_empty(const llist_head *head)
{
	return load_once(head->first) == nullptr;
}

static inline llist_node *llist_next(llist_node *node)
{
	return node->next;
}

/* Pushes the chain new_first..new_last; true when the list was empty. */
static inline bool llist_add_batch(llist_node *new_first, llist_node *new_last, llist_head *head)
{
	llist_node *first = load_once(head->first);
	do {
		new_last->next = first;
	} while (!__atomic_compare_exchange_n(&head->first, &first, new_first, false,
					      __ATOMIC_RELEASE, __ATOMIC_RELAXED));
	return first == nullptr;
}

static inline bool llist_add(llist_node *node, llist_head *head)
{
	return llist_add_batch(node, node, head);
}

/* Takes every node, newest first. */
static inline llist_node *llist_del_all(llist_head *head)
{
	return __atomic_exchange_n(&head->first, nullptr, __ATOMIC_ACQUIRE);
}

/* A queue of nodes in arrival order; adds are lock-free, dequeues take the lock. */
struct lwq {
	spinlock lock;
	llist_node *ready; /* the marker 1 while a refill runs */
	llist_head new_nodes;
};

static inline void lwq_init(lwq *q)
{
	spin_lock_init(&q->lock);
	q->ready = nullptr;
	init_llist_head(&q->new_nodes);
}

static inline bool lwq_empty(const lwq *q)
{
	return !load_once(q->ready) && llist_empty(&q->new_nodes);
}

/* True when the queue was empty before. */
static inline bool lwq_enqueue(llist_node *node, lwq *q)
{
	return llist_add(node, &q->new_nodes) && !load_once(q->ready);
}

extern "C" {
llist_node *llist_reverse_order(llist_node *first);
llist_node *llist_pop_first(llist_head *head);
bool llist_del_first_this(llist_head *head, llist_node *node);

llist_node *__lwq_dequeue(lwq *q);
llist_node *lwq_dequeue_all(lwq *q);
}
