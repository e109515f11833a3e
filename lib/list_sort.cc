/*
 * Stable bottom-up merge sort of a doubly linked list. Elements are taken
 * one by one onto a stack of pending sorted lists (linked through prev)
 * whose sizes are powers of two; a merge happens whenever two pending lists
 * of equal size would otherwise be followed by a third, so no merge is ever
 * worse than 2:1. Equal elements keep their order: merges take from the
 * older list first.
 */
#include <norva/list_sort.h>

namespace
{

/* Merges two null-terminated lists; prev links are not maintained. */
list_head *merge(void *priv, list_cmp_func_t cmp, list_head *a, list_head *b)
{
	list_head *head = nullptr, **tail = &head;
	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			*tail = a;
			tail = &a->next;
			a = a->next;
			if (!a) {
				*tail = b;
				break;
			}
		} else {
			*tail = b;
			tail = &b->next;
			b = b->next;
			if (!b) {
				*tail = a;
				break;
			}
		}
	}
	return head;
}

/* The last merge, which also rebuilds the prev links and the circle through the head. */
void merge_final(void *priv, list_cmp_func_t cmp, list_head *head, list_head *a, list_head *b)
{
	list_head *tail = head;
	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			tail = a;
			a = a->next;
			if (!a)
				break;
		} else {
			tail->next = b;
			b->prev = tail;
			tail = b;
			b = b->next;
			if (!b) {
				b = a;
				break;
			}
		}
	}
	tail->next = b;
	do {
		b->prev = tail;
		tail = b;
		b = b->next;
	} while (b);
	tail->next = head;
	head->prev = tail;
}

} // namespace

extern "C" void list_sort(void *priv, list_head *head, list_cmp_func_t cmp)
{
	list_head *list = head->next, *pending = nullptr;
	size_t count = 0;

	if (list == head->prev)
		return; /* 0 or 1 element */
	head->prev->next = nullptr;

	do {
		list_head **tail = &pending;
		size_t bits = count;
		/* Past the pending lists of each trailing 1 bit of count ... */
		for (; bits & 1; bits >>= 1)
			tail = &(*tail)->prev;
		/* ... and, if a higher bit is set, merge the list reached with the one below it. */
		if (bits) {
			list_head *a = *tail, *b = a->prev;
			a = merge(priv, cmp, b, a);
			a->prev = b->prev;
			*tail = a;
		}
		list->prev = pending;
		pending = list;
		list = list->next;
		pending->next = nullptr;
		count++;
	} while (list);

	list = pending;
	pending = pending->prev;
	for (;;) {
		list_head *next = pending->prev;
		if (!next)
			break;
		list = merge(priv, cmp, pending, list);
		pending = next;
	}
	merge_final(priv, cmp, head, pending, list);
}
