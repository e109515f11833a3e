/*
 * Removal from a red-black tree whose nodes are also chained in key order:
 * the neighbours are linked to each other (or the first-node pointer moves
 * on), the node leaves the tree and is marked as not queued.
 */
#include <norva/rbtree_linked.h>

bool rb_erase_with_links(rbtree_linked_root *root, rbtree_linked_node *node)
{
	if (node->prev)
		node->prev->next = node->next;
	else
		root->first = node->next;
	if (node->next)
		node->next->prev = node->prev;
	rb_erase(&node->node, &root->root);
	rbtree_linked_clear(node);
	return root->first != nullptr;
}
