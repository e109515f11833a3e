/*
 * Red-black trees: re-balancing after an insertion or an erasure (plain and
 * with an augment rotate callback), erasure, in-order and post-order walks
 * and node replacement. Users link nodes themselves and serialise with
 * their own locks.
 */
#include <norva/rbtree_augmented.h>

namespace
{

rbtree_node *red_parent(const rbtree_node *red)
{
	/* A red node's parent word is the bare address. */
	return reinterpret_cast<rbtree_node *>(red->parent_color);
}

void rb_set_black(rbtree_node *node)
{
	node->parent_color |= RB_BLACK;
}

void no_rotate(rbtree_node *, rbtree_node *) {}
void no_propagate(rbtree_node *, rbtree_node *) {}
void no_copy(rbtree_node *, rbtree_node *) {}

constexpr rbtree_augment_callbacks no_augment = {
    .propagate = no_propagate,
    .copy = no_copy,
    .rotate = no_rotate,
};

/*
 * Repairs the colours above a new red node: recolour while the uncle is
 * red, else rotate once or twice at the parent and the grandparent.
 */
template <typename Rotate>
__always_inline void insert_fixup(rbtree_node *node, rbtree_root *root, Rotate rotate)
{
	rbtree_node *parent = red_parent(node);
	for (;;) {
		if (!parent) {
			/* The root is black. */
			rb_set_parent_color(node, nullptr, RB_BLACK);
			return;
		}
		if (rb_is_black(parent))
			return;
		rbtree_node *gparent = red_parent(parent);
		bool left = parent == gparent->left;
		rbtree_node *uncle = left ? gparent->right : gparent->left;
		if (uncle && rb_is_red(uncle)) {
			rb_set_parent_color(uncle, gparent, RB_BLACK);
			rb_set_parent_color(parent, gparent, RB_BLACK);
			node = gparent;
			parent = rb_parent(node);
			rb_set_parent_color(node, parent, RB_RED);
			continue;
		}
		if (node == (left ? parent->right : parent->left)) {
			/* The inner child: rotate it into the parent's place first. */
			rbtree_node *tmp = left ? node->left : node->right;
			if (left) {
				store_once(parent->right, tmp);
				store_once(node->left, parent);
			} else {
				store_once(parent->left, tmp);
				store_once(node->right, parent);
			}
			if (tmp)
				rb_set_parent_color(tmp, parent, RB_BLACK);
			rb_set_parent_color(parent, node, RB_RED);
			rotate(parent, node);
			parent = node;
		}
		/* Rotate at the grandparent towards the uncle. */
		rbtree_node *tmp = left ? parent->right : parent->left;
		if (left) {
			store_once(gparent->left, tmp);
			store_once(parent->right, gparent);
		} else {
			store_once(gparent->right, tmp);
			store_once(parent->left, gparent);
		}
		if (tmp)
			rb_set_parent_color(tmp, gparent, RB_BLACK);
		rbtree_set_parent_and_child(gparent, parent, root, RB_RED);
		rotate(gparent, parent);
		return;
	}
}

/*
 * Repairs the colours after a black node left the tree below parent: the
 * missing black is pushed up while the sibling's children are black, else
 * one or two rotations at the sibling and the parent end it.
 */
template <typename Rotate>
__always_inline void erase_fixup(rbtree_node *parent, rbtree_root *root, Rotate rotate)
{
	rbtree_node *node = nullptr;
	for (;;) {
		bool left = node == parent->left;
		rbtree_node *sibling = left ? parent->right : parent->left;
		if (rb_is_red(sibling)) {
			/* A red sibling: rotate it above the parent; its inner child is the new
			 * sibling. */
			rbtree_node *inner = left ? sibling->left : sibling->right;
			if (left) {
				store_once(parent->right, inner);
				store_once(sibling->left, parent);
			} else {
				store_once(parent->left, inner);
				store_once(sibling->right, parent);
			}
			rb_set_parent_color(inner, parent, RB_BLACK);
			rbtree_set_parent_and_child(parent, sibling, root, RB_RED);
			rotate(parent, sibling);
			sibling = inner;
		}
		rbtree_node *outer = left ? sibling->right : sibling->left;
		if (!outer || rb_is_black(outer)) {
			rbtree_node *inner = left ? sibling->left : sibling->right;
			if (!inner || rb_is_black(inner)) {
				/* Both of the sibling's children black: colour it red and move up.
				 */
				rb_set_parent_color(sibling, parent, RB_RED);
				if (rb_is_red(parent)) {
					rb_set_black(parent);
				} else {
					node = parent;
					parent = rb_parent(node);
					if (parent)
						continue;
				}
				return;
			}
			/* Only the inner child red: rotate at the sibling so that the outer one is.
			 */
			rbtree_node *tmp = left ? inner->right : inner->left;
			if (left) {
				store_once(sibling->left, tmp);
				store_once(inner->right, sibling);
				store_once(parent->right, inner);
			} else {
				store_once(sibling->right, tmp);
				store_once(inner->left, sibling);
				store_once(parent->left, inner);
			}
			if (tmp)
				rb_set_parent_color(tmp, sibling, RB_BLACK);
			rotate(sibling, inner);
			outer = sibling;
			sibling = inner;
		}
		/* Rotate at the parent towards node: the sibling takes its place and colour. */
		rbtree_node *tmp = left ? sibling->left : sibling->right;
		if (left) {
			store_once(parent->right, tmp);
			store_once(sibling->left, parent);
		} else {
			store_once(parent->left, tmp);
			store_once(sibling->right, parent);
		}
		rb_set_parent_color(outer, sibling, RB_BLACK);
		if (tmp)
			rb_set_parent(tmp, parent);
		rbtree_set_parent_and_child(parent, sibling, root, RB_BLACK);
		rotate(parent, sibling);
		return;
	}
}

/* Down to the deepest leftmost leaf: left where there is a left child, else right. */
rbtree_node *deepest_left(const rbtree_node *node)
{
	for (;;) {
		if (node->left)
			node = node->left;
		else if (node->right)
			node = node->right;
		else
			return const_cast<rbtree_node *>(node);
	}
}

} // namespace

void rbtree_set_parent_and_child(rbtree_node *old_node, rbtree_node *new_node, rbtree_root *root,
				 int color)
{
	rbtree_node *parent = rb_parent(old_node);
	new_node->parent_color = old_node->parent_color;
	rb_set_parent_color(old_node, new_node, color);
	rb_change_child(old_node, new_node, parent, root);
}

void rb_insert_color(rbtree_node *node, rbtree_root *root)
{
	insert_fixup(node, root, [](rbtree_node *, rbtree_node *) {});
}

void __rb_insert_augmented(rbtree_node *node, rbtree_root *root,
			   void (*rotate)(rbtree_node *old_node, rbtree_node *new_node))
{
	insert_fixup(node, root, rotate);
}

void rb_erase(rbtree_node *node, rbtree_root *root)
{
	rbtree_node *rebalance = rb_erase_structure(node, root, &no_augment);
	if (rebalance)
		erase_fixup(rebalance, root, [](rbtree_node *, rbtree_node *) {});
}

void __rb_erase_color(rbtree_node *parent, rbtree_root *root,
		      void (*rotate)(rbtree_node *old_node, rbtree_node *new_node))
{
	erase_fixup(parent, root, rotate);
}

rbtree_node *rb_next(const rbtree_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->right) {
		node = node->right;
		while (node->left)
			node = node->left;
		return const_cast<rbtree_node *>(node);
	}
	rbtree_node *parent;
	while ((parent = rb_parent(node)) && node == parent->right)
		node = parent;
	return parent;
}

rbtree_node *rb_prev(const rbtree_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->left) {
		node = node->left;
		while (node->right)
			node = node->right;
		return const_cast<rbtree_node *>(node);
	}
	rbtree_node *parent;
	while ((parent = rb_parent(node)) && node == parent->left)
		node = parent;
	return parent;
}

rbtree_node *rb_first_postorder(const rbtree_root *root)
{
	return root->node ? deepest_left(root->node) : nullptr;
}

rbtree_node *rb_next_postorder(const rbtree_node *node)
{
	if (!node)
		return nullptr;
	rbtree_node *parent = rb_parent(node);
	/* After a left child comes the parent's right subtree, if there is one. */
	if (parent && node == parent->left && parent->right)
		return deepest_left(parent->right);
	return parent;
}

void rb_replace_node(rbtree_node *victim, rbtree_node *new_node, rbtree_root *root)
{
	rbtree_node *parent = rb_parent(victim);
	*new_node = *victim;
	if (victim->left)
		rb_set_parent(victim->left, new_node);
	if (victim->right)
		rb_set_parent(victim->right, new_node);
	rb_change_child(victim, new_node, parent, root);
}
