/*
 * Priority-sorted lists: insertion finds its place by walking the list of
 * distinct priorities from both ends at once; removal hands a first node's
 * place in that list to the next node of the same priority.
 */
#include <norva/bug.h>
#include <norva/plist.h>

namespace
{

plist_item *prio_entry(list_head *link)
{
	return record_of(link, plist_item, prio_list);
}

} // namespace

void plist_insert(plist_item *node, plist_root *head)
{
	WARN_ON(!plist_node_empty(node));
	WARN_ON(!list_empty(&node->prio_list));
	list_head *node_next = &head->node_list;
	if (plist_head_empty(head))
		goto link;
	{
		plist_item *first = plist_first(head);
		plist_item *front = first;
		plist_item *back = prio_entry(first->prio_list.prev);
		for (;;) {
			if (node->prio < front->prio) {
				/* Before front; a representative unless the walk from the back
				 * missed its equals. */
				node_next = &front->node_list;
				plist_item *before = prio_entry(front->prio_list.prev);
				if (front == first || before->prio != node->prio)
					list_add_tail(&node->prio_list, &front->prio_list);
				break;
			}
			if (node->prio >= back->prio) {
				/* After every node of back's priority: before the next
				 * representative. */
				plist_item *after = prio_entry(back->prio_list.next);
				if (after != first)
					node_next = &after->node_list;
				if (node->prio != back->prio)
					list_add(&node->prio_list, &back->prio_list);
				break;
			}
			front = prio_entry(front->prio_list.next);
			back = prio_entry(back->prio_list.prev);
			/* The walks met: the node goes at the tail. */
			if (front == first)
				break;
		}
	}
link:
	list_add_tail(&node->node_list, node_next);
}

void plist_remove(plist_item *node, plist_root *head)
{
	if (!list_empty(&node->prio_list)) {
		if (node->node_list.next != &head->node_list) {
			plist_item *next = plist_next(node);
			if (list_empty(&next->prio_list))
				list_add(&next->prio_list, &node->prio_list);
		}
		list_del_init(&node->prio_list);
	}
	list_del_init(&node->node_list);
}

void plist_move_to_group_end(plist_item *node, plist_root *head)
{
	BUG_ON(plist_head_empty(head) || plist_node_empty(node));
	if (node == plist_last(head) || plist_next(node)->prio != node->prio)
		return;
	/* Past the other nodes of its priority: before the first higher one, or at the tail. */
	list_head *pos = node->node_list.next;
	plist_remove(node, head);
	while (pos != &head->node_list && record_of(pos, plist_item, node_list)->prio == node->prio)
		pos = pos->next;
	list_add_tail(&node->node_list, pos);
}
