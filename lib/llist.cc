/*
 * Lock-less lists and the light-weight queue. While a dequeue refills the
 * ready chain from the new nodes, the ready pointer holds the marker 1, so
 * that a lock-free emptiness test never sees the queue empty in between.
 */
#include <norva/llist.h>

namespace
{

llist_node *const refilling = reinterpret_cast<llist_node *>(1);

} // namespace

extern "C" {

llist_node *llist_reverse_order(llist_node *first)
{
	llist_node *reversed = nullptr;
	while (first) {
		llist_node *next = first->next;
		first->next = reversed;
		reversed = first;
		first = next;
	}
	return reversed;
}

llist_node *llist_pop_first(llist_head *head)
{
	llist_node *first = load_once(head->first);
	while (first && !__atomic_compare_exchange_n(&head->first, &first, load_once(first->next),
						     false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
	}
	return first;
}

bool llist_del_first_this(llist_head *head, llist_node *node)
{
	llist_node *expected = node;
	return node && __atomic_compare_exchange_n(&head->first, &expected, load_once(node->next),
						   false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

llist_node *__lwq_dequeue(lwq *q)
{
	if (lwq_empty(q))
		return nullptr;
	spin_lock(&q->lock);
	llist_node *node = q->ready;
	if (!node && !llist_empty(&q->new_nodes)) {
		store_once(q->ready, refilling);
		node = llist_reverse_order(llist_del_all(&q->new_nodes));
		if (!node)
			store_once(q->ready, nullptr);
	}
	if (node)
		store_once(q->ready, llist_next(node));
	spin_unlock(&q->lock);
	return node;
}

llist_node *lwq_dequeue_all(lwq *q)
{
	if (lwq_empty(q))
		return nullptr;
	spin_lock(&q->lock);
	llist_node *ready = q->ready;
	store_once(q->ready, nullptr);
	llist_node *fresh = llist_del_all(&q->new_nodes);
	spin_unlock(&q->lock);

	fresh = llist_reverse_order(fresh);
	if (!ready)
		return fresh;
	llist_node *last = ready;
	while (last->next)
		last = last->next;
	last->next = fresh;
	return ready;
}
}
