/*
 * Timer queues: insertion in expiry order (equal expiries after the ones
 * already queued), removal and the next node, for the plain queue and
 * insertion into the linked one.
 */
#include <norva/bug.h>
#include <norva/timerqueue.h>

namespace
{

/*
 * Finds where a node of this expiry goes: left while it expires before the
 * node met, else right. Reports whether only left turns were taken and
 * whether the last one was a left turn.
 */
template <typename Expiry>
rbtree_node **descend(rbtree_root *root, s64 expires, Expiry expiry_of, rbtree_node **parent,
		      bool *leftmost, bool *went_left)
{
	rbtree_node **link = &root->node;
	*parent = nullptr;
	*leftmost = true;
	*went_left = false;
	while (*link) {
		*parent = *link;
		if (expires < expiry_of(*parent)) {
			link = &(*parent)->left;
			*went_left = true;
		} else {
			link = &(*parent)->right;
			*leftmost = false;
			*went_left = false;
		}
	}
	return link;
}

} // namespace

bool timerqueue_insert(timerqueue_head *head, timerqueue_node *node)
{
	if (WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node)))
		return false;
	rbtree_node *parent;
	bool leftmost, went_left;
	rbtree_node **link = descend(
	    &head->rb_root.root, node->expires,
	    [](rbtree_node *n) { return rb_entry(n, timerqueue_node, node)->expires; }, &parent,
	    &leftmost, &went_left);
	rb_link_node(&node->node, parent, link);
	rb_insert_color_cached(&node->node, &head->rb_root, leftmost);
	return leftmost;
}

bool timerqueue_remove(timerqueue_head *head, timerqueue_node *node)
{
	if (!WARN_ON_ONCE(RB_EMPTY_NODE(&node->node))) {
		rb_erase_cached(&node->node, &head->rb_root);
		RB_CLEAR_NODE(&node->node);
	}
	return !RB_EMPTY_ROOT(&head->rb_root.root);
}

timerqueue_node *timerqueue_next(timerqueue_node *node)
{
	if (!node)
		return nullptr;
	rbtree_node *next = rb_next(&node->node);
	return next ? rb_entry(next, timerqueue_node, node) : nullptr;
}

/*
 * A new node sits next to its tree parent in the chain: before it when it
 * became the parent's left child, after it when it became the right child.
 */
bool timerqueue_insert_linked(timerqueue_linked_head *head, timerqueue_linked_node *node)
{
	rbtree_linked_node *ln = &node->node;
	if (WARN_ON_ONCE(!RB_EMPTY_NODE(&ln->node)))
		return false;
	rbtree_node *parent;
	bool leftmost, went_left;
	rbtree_node **link = descend(
	    &head->rb_root.root, node->expires,
	    [](rbtree_node *n) {
		    auto *ln = record_of(n, rbtree_linked_node, node);
		    return record_of(ln, timerqueue_linked_node, node)->expires;
	    },
	    &parent, &leftmost, &went_left);
	ln->prev = ln->next = nullptr;
	if (parent) {
		rbtree_linked_node *pl = record_of(parent, rbtree_linked_node, node);
		if (went_left) {
			ln->next = pl;
			ln->prev = pl->prev;
			if (pl->prev)
				pl->prev->next = ln;
			pl->prev = ln;
		} else {
			ln->prev = pl;
			ln->next = pl->next;
			if (pl->next)
				pl->next->prev = ln;
			pl->next = ln;
		}
	}
	rb_link_node(&ln->node, parent, link);
	rb_insert_color(&ln->node, &head->rb_root.root);
	if (!ln->prev)
		head->rb_root.first = ln;
	return !ln->prev;
}
