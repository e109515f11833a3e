/*
 * The waiter list of the sleeping locks: the lock points at its first
 * node; nodes, on the waiting tasks' stacks, form a circular doubly linked
 * list in arrival order; a removed node's links are poisoned.
 */
#pragma once

#include <norva/list.h>

struct lock_wait_link {
	lock_wait_link *next, *prev;
};

/* Appends node; true when it is the first. */
static inline bool lock_wait_append(lock_wait_link **head, lock_wait_link *node)
{
	lock_wait_link *first = *head;
	if (!first) {
		node->next = node->prev = node;
		*head = node;
		return true;
	}
	node->next = first;
	node->prev = first->prev;
	first->prev->next = node;
	first->prev = node;
	return false;
}

/* Removes node; true when it was the last. */
static inline bool lock_wait_remove(lock_wait_link **head, lock_wait_link *node)
{
	bool last = node->next == node;
	if (last) {
		*head = nullptr;
	} else {
		if (*head == node)
			*head = node->next;
		node->next->prev = node->prev;
		node->prev->next = node->next;
	}
	node->next = link_poison<lock_wait_link *>(LINK_POISON_NEXT);
	node->prev = link_poison<lock_wait_link *>(LINK_POISON_PREV);
	return last;
}
