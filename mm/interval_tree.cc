/*
 * The interval trees of reverse mapping: a file's areas keyed by the file
 * pages they cover, and an anonymous root's chain links keyed by their
 * area's anonymous pages. One augmented red-black tree serves both; each
 * node keeps the largest last index of its subtree, so that a query skips
 * every subtree that ends before it.
 */
#include <norva/compiler.h>
#include <norva/kernel.h>
#include <norva/rbtree.h>
#include <norva/rbtree_augmented.h>
#include <norva/rmap.h>

namespace
{

// Finds, in order of first page, the records whose page range overlaps a query, for two kinds of
// owner behind one set of templates. The entry points at the end pick file_key or anon_key, which
// read the range from the owner on every use, and hand the embedded node to insert, remove,
// iter_first or iter_next. Insertion raises max_last on the way down and the callbacks restore it
// when the red-black code rebalances. The searches prune by max_last, so an owner's range must
// stay unchanged while it is linked.
area_itree_node *itree_of(rbtree_node *rb)
{
	return rb ? record_of(rb, area_itree_node, rb) : nullptr;
}

/* The owner's range: how each tree reads first and last from its node. */
struct file_key {
	static vm_area_struct *owner(area_itree_node *n)
	{
		return record_of(n, vm_area_struct, file_node);
	}
	static u32 first(area_itree_node *n) { return owner(n)->pgoff; }
	// Both ends are inclusive: pgoff 10 with 4 pages gives 13.
	static u32 last(area_itree_node *n) { return owner(n)->pgoff + area_pages(owner(n)) - 1; }
};

// The node sits in the chain link, but the range belongs to the area behind link_area, which must
// therefore be set before insertion and stay valid until removal.
struct anon_key {
	static anon_vma_chain *owner(area_itree_node *n)
	{
		return record_of(n, anon_vma_chain, node);
	}
	static u32 first(area_itree_node *n) { return owner(n)->link_area->anon_index; }
	static u32 last(area_itree_node *n)
	{
		vm_area_struct *a = owner(n)->link_area;
		return a->anon_index + area_pages(a) - 1;
	}
};

template <typename K>
u32 subtree_last(area_itree_node *n)
{
	// Only the children's stored max_last is read, so both must already be right. A node ending at
	// 13 with children at 9 and 20 yields 20.
	u32 m = K::last(n);
	if (area_itree_node *l = itree_of(n->rb.left); l && l->max_last > m)
		m = l->max_last;
	if (area_itree_node *r = itree_of(n->rb.right); r && r->max_last > m)
		m = r->max_last;
	return m;
}

template <typename K>
void propagate(rbtree_node *rb, rbtree_node *stop)
{
	while (rb != stop) {
		area_itree_node *n = itree_of(rb);
		u32 m = subtree_last<K>(n);
		// An unchanged maximum cannot alter any ancestor, so the climb ends early.
		if (n->max_last == m)
			break;
		n->max_last = m;
		rb = rb_parent(rb);
	}
}

template <typename K>
void copy(rbtree_node *from, rbtree_node *to)
{
	itree_of(to)->max_last = itree_of(from)->max_last;
}

template <typename K>
void rotate(rbtree_node *old_top, rbtree_node *new_top)
{
	// The new top now spans the nodes the old top did and inherits its maximum. This must come
	// before the next line, which overwrites the old value.
	itree_of(new_top)->max_last = itree_of(old_top)->max_last;
	itree_of(old_top)->max_last = subtree_last<K>(itree_of(old_top));
}

template <typename K>
constexpr rbtree_augment_callbacks callbacks = {propagate<K>, copy<K>, rotate<K>};

template <typename K>
void insert(area_itree_node *node, rbtree_root_cached *root)
{
	rbtree_node **link = &root->root.node, *parent = nullptr;
	u32 first = K::first(node), last = K::last(node);
	bool leftmost = true;
	while (*link) {
		parent = *link;
		area_itree_node *p = itree_of(parent);
		if (p->max_last < last)
			p->max_last = last;
		// Equal first pages go right, which keeps duplicates in insertion order. One step to the
		// right means some node sorts before the new one, so it cannot be leftmost.
		if (first < K::first(p)) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	node->max_last = last;
	rb_link_node(&node->rb, parent, link);
	rb_insert_augmented_cached(&node->rb, root, leftmost, &callbacks<K>);
}

template <typename K>
void remove(area_itree_node *node, rbtree_root_cached *root)
{
	rb_erase_augmented_cached(&node->rb, root, &callbacks<K>);
}

/* The first node of the subtree at n overlapping [first, last]. */
template <typename K>
area_itree_node *subtree_search(area_itree_node *n, u32 first, u32 last)
{
	for (;;) {
		area_itree_node *l = itree_of(n->rb.left);
		// A left subtree that reaches first is the only place to look: if its far-reaching node
		// starts beyond last, everything to the right starts later still. For a query of 5 to 6
		// with 8 to 9 on the left, nothing further right can match.
		if (l && l->max_last >= first) {
			n = l;
			continue;
		}
		if (K::first(n) > last)
			return nullptr;
		if (K::last(n) >= first)
			return n;
		area_itree_node *r = itree_of(n->rb.right);
		if (!r || r->max_last < first)
			return nullptr;
		n = r;
	}
}

template <typename K>
area_itree_node *iter_first(rbtree_root_cached *root, u32 first, u32 last)
{
	area_itree_node *top = itree_of(root->root.node);
	if (!top || top->max_last < first)
		return nullptr;
	// The leftmost node has the smallest first page; if that lies beyond last, no range can
	// overlap.
	if (K::first(itree_of(root->leftmost)) > last)
		return nullptr;
	return subtree_search<K>(top, first, last);
}

template <typename K>
area_itree_node *iter_next(area_itree_node *n, u32 first, u32 last)
{
	// Later nodes are in the right subtree or above, so n must still be linked when the walk goes
	// on from it.
	rbtree_node *rb = n->rb.right, *prev;
	for (;;) {
		if (area_itree_node *r = itree_of(rb); r && r->max_last >= first)
			return subtree_search<K>(r, first, last);
		/* Up to the first ancestor reached from a left child. */
		do {
			prev = &n->rb;
			rb = rb_parent(&n->rb);
			if (!rb)
				return nullptr;
			n = itree_of(rb);
		} while (prev == n->rb.right);
		if (K::first(n) > last)
			return nullptr;
		if (K::last(n) >= first)
			return n;
		rb = n->rb.right;
	}
}

} // namespace

extern "C" {

void vma_itree_insert(vm_area_struct *area, rbtree_root_cached *root)
{
	insert<file_key>(&area->file_node, root);
}

void vma_itree_insert_after(vm_area_struct *area, vm_area_struct *prev, rbtree_root_cached *root)
{
	u32 last = file_key::last(&area->file_node);
	rbtree_node *parent = &prev->file_node.rb, **link;
	/* prev and its ancestors will all have the new node below them. */
	for (rbtree_node *up = parent; up; up = rb_parent(up))
		if (itree_of(up)->max_last < last)
			itree_of(up)->max_last = last;
	// The place directly after prev is its empty right link, or else the empty left link of the
	// leftmost node in its right subtree. No first pages are compared, so the caller must know
	// that the new range sorts there.
	if (!parent->right) {
		link = &parent->right;
	} else {
		parent = parent->right;
		if (itree_of(parent)->max_last < last)
			itree_of(parent)->max_last = last;
		while (parent->left) {
			parent = parent->left;
			if (itree_of(parent)->max_last < last)
				itree_of(parent)->max_last = last;
		}
		link = &parent->left;
	}
	area->file_node.max_last = last;
	rb_link_node(&area->file_node.rb, parent, link);
	/* The successor of an existing node is never the leftmost. */
	rb_insert_augmented(&area->file_node.rb, &root->root, &callbacks<file_key>);
}

void vma_itree_remove(vm_area_struct *area, rbtree_root_cached *root)
{
	remove<file_key>(&area->file_node, root);
}

vm_area_struct *vma_itree_first(rbtree_root_cached *root, u32 first, u32 last)
{
	area_itree_node *n = iter_first<file_key>(root, first, last);
	return n ? file_key::owner(n) : nullptr;
}

vm_area_struct *vma_itree_next(vm_area_struct *area, u32 first, u32 last)
{
	area_itree_node *n = iter_next<file_key>(&area->file_node, first, last);
	return n ? file_key::owner(n) : nullptr;
}

void avc_itree_insert(anon_vma_chain *link, rbtree_root_cached *root)
{
	insert<anon_key>(&link->node, root);
}

void avc_itree_remove(anon_vma_chain *link, rbtree_root_cached *root)
{
	remove<anon_key>(&link->node, root);
}

anon_vma_chain *avc_itree_first(rbtree_root_cached *root, u32 first, u32 last)
{
	area_itree_node *n = iter_first<anon_key>(root, first, last);
	return n ? anon_key::owner(n) : nullptr;
}

anon_vma_chain *avc_itree_next(anon_vma_chain *link, u32 first, u32 last)
{
	area_itree_node *n = iter_next<anon_key>(&link->node, first, last);
	return n ? anon_key::owner(n) : nullptr;
}
}
