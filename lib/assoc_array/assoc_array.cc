/*
 * The associative array's reading side (the walk to an index, lookup and
 * iteration, safe under RCU), the commit and discard of edit scripts,
 * destruction and garbage collection.
 */
#include "assoc_array_internal.h"

#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/slab.h>
#include <norva/string.h>

using namespace assoc_array_internal;

namespace
{

/* The first bit level at which the index leaves the shortcut's bits, or -1. */
int shortcut_mismatch(const assoc_array_key_ops *ops, const void *index_key,
		      const assoc_array_shortcut *sc, int level)
{
	// The shortcut's key words start at the chunk that holds level, not at bit 0 of the whole
	// index, so word offsets are taken from this rounded-down value.
	int first_word = level & ~(ASSOC_ARRAY_CHUNK_BITS - 1);
	for (int word = first_word; word < sc->skip_to_level; word += ASSOC_ARRAY_CHUNK_BITS) {
		// Bits below level were settled by the walk so far and bits from skip_to_level on belong
		// to the next node, so both are masked out. With 32-bit chunks, level 8 and skip_to_level
		// 40 give masks 0xffffff00 and 0xff. The second test also avoids a shift by the full word
		// width.
		u32 mask = ~0u;
		if (level > word)
			mask &= ~0u << (level - word);
		if (sc->skip_to_level - word < ASSOC_ARRAY_CHUNK_BITS)
			mask &= (1u << (sc->skip_to_level - word)) - 1;
		u32 stored = sc->index_key[(word - first_word) / ASSOC_ARRAY_CHUNK_BITS];
		u32 diff = (stored ^ ops->index_key_chunk(index_key, word)) & mask;
		// Levels count up from the lowest bit, so the lowest set bit of diff is the first level of
		// disagreement.
		if (diff)
			return word + __builtin_ctz(diff);
	}
	return -1;
}

} // namespace

namespace assoc_array_internal
{

// Descends from the root and reports where and how the walk ended, along with the link that led
// there, so that an edit can replace that link. It ends at an empty tree, at a shortcut whose bits
// disagree, or at the node where the index's slot holds no further block.
walk_result walk_to_index(assoc_array *array, const assoc_array_key_ops *ops, const void *index_key)
{
	walk_result r = {};
	assoc_array_ptr **link = &array->root;
	assoc_array_ptr *p = rcu_dereference(*link);
	if (!p) {
		r.end = walk_end::empty_tree;
		return r;
	}

	int level = 0;
	int chunk_level = 0;
	u32 chunk = ops->index_key_chunk(index_key, 0);
	for (;;) {
		if (assoc_array_ptr_is_shortcut(p)) {
			assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(p);
			// Recorded before the comparison because a mismatch result needs them too.
			r.shortcut = sc;
			r.shortcut_level = level;
			r.shortcut_link = link;
			int diff = shortcut_mismatch(ops, index_key, sc, level);
			if (diff >= 0) {
				r.end = walk_end::shortcut_mismatch;
				r.diff_level = diff;
				return r;
			}
			level = sc->skip_to_level;
			link = &sc->next_node;
			p = rcu_dereference(*link);
			continue;
		}

		assoc_array_node *node = assoc_array_ptr_to_node(p);
		// One chunk serves several levels; it is fetched again when the level enters another
		// chunk, which a shortcut can do in one jump.
		if (level / ASSOC_ARRAY_CHUNK_BITS != chunk_level / ASSOC_ARRAY_CHUNK_BITS) {
			chunk = ops->index_key_chunk(index_key, level);
			chunk_level = level;
		}
		assoc_array_ptr **slot = &node->slots[chunk_slot(chunk, level)];
		assoc_array_ptr *next = rcu_dereference(*slot);
		if (next && assoc_array_ptr_is_meta(next)) {
			// Leaving a node for a lower block makes the earlier shortcut irrelevant: in a
			// terminal result, r.shortcut is set just when it leads straight to r.node.
			r.shortcut = nullptr;
			link = slot;
			level += ASSOC_ARRAY_LEVEL_BITS;
			p = next;
			continue;
		}
		r.end = walk_end::terminal_node;
		r.node = node;
		r.level = level;
		r.link = link;
		return r;
	}
}

// Steps over at most one shortcut, relying on a shortcut's own parent being a node or null. Null
// means the block is at the root.
assoc_array_node *parent_node(assoc_array_ptr *back_pointer)
{
	if (back_pointer && assoc_array_ptr_is_shortcut(back_pointer))
		back_pointer = assoc_array_ptr_to_shortcut(back_pointer)->back_pointer;
	return back_pointer ? assoc_array_ptr_to_node(back_pointer) : nullptr;
}

// Finds the pointer that refers to a block, from that block's back pointer and slot number. The
// slot matters just under a node, since the root and a shortcut have a single link.
assoc_array_ptr **link_place(assoc_array *array, assoc_array_ptr *back_pointer, u8 slot)
{
	if (!back_pointer)
		return &array->root;
	if (assoc_array_ptr_is_shortcut(back_pointer))
		return &assoc_array_ptr_to_shortcut(back_pointer)->next_node;
	return &assoc_array_ptr_to_node(back_pointer)->slots[slot];
}

// Frees one block without its children. Callers pass shortcuts as well as nodes, so the node
// conversion must yield the allocated address for both.
void free_block(assoc_array_ptr *block)
{
	if (block)
		kfree(assoc_array_ptr_to_node(block));
}

// Frees the children before the block that points to them. With null ops the leaves survive, which
// garbage collection needs because the old and new trees share them. Nothing here waits for
// readers.
void free_branch(assoc_array_ptr *branch, const assoc_array_key_ops *ops)
{
	if (!branch)
		return;
	if (assoc_array_ptr_is_leaf(branch)) {
		if (ops)
			ops->free_leaf(assoc_array_ptr_to_leaf(branch));
		return;
	}
	if (assoc_array_ptr_is_shortcut(branch)) {
		free_branch(assoc_array_ptr_to_shortcut(branch)->next_node, ops);
	} else {
		assoc_array_node *node = assoc_array_ptr_to_node(branch);
		for (assoc_array_ptr *p : node->slots)
			free_branch(p, ops);
	}
	free_block(branch);
}

} // namespace assoc_array_internal

int assoc_array_for_each(assoc_array *array, int (*iterator)(const void *leaf, void *data),
			 void *data)
{
	assoc_array_ptr *p = rcu_dereference(array->root);
	if (!p)
		return 0;

	/*
	 * Depth first; a finished node is left through its back pointer and
	 * slot number, so the walk needs no stack.
	 */
	unsigned int slot = 0;
	for (;;) {
		if (assoc_array_ptr_is_shortcut(p))
			p = rcu_dereference(assoc_array_ptr_to_shortcut(p)->next_node);
		assoc_array_node *node = assoc_array_ptr_to_node(p);
		bool descended = false;
		// slot is not reset here: it is 0 after a descent, or one past the finished branch after a
		// climb.
		for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			assoc_array_ptr *q = rcu_dereference(node->slots[slot]);
			if (!q)
				continue;
			if (assoc_array_ptr_is_meta(q)) {
				p = q;
				slot = 0;
				descended = true;
				break;
			}
			int ret = iterator(assoc_array_ptr_to_leaf(q), data);
			if (ret)
				return ret;
		}
		if (descended)
			continue;

		// The back pointer is read before the slot number, the reverse of the order in which a
		// commit changes them; keep the two sides in step.
		assoc_array_ptr *back = load_once(node->back_pointer);
		slot = load_once(node->parent_slot);
		// A node under a shortcut has no useful slot number of its own, so the place in the parent
		// node comes from the shortcut.
		if (back && assoc_array_ptr_is_shortcut(back)) {
			assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(back);
			back = load_once(sc->back_pointer);
			slot = load_once(sc->parent_slot);
		}
		if (!back)
			return 0;
		p = back;
		// Steps past the branch just finished. If it was the last slot, the loop above ends at
		// once and the walk climbs again.
		slot++;
	}
}

// Returns the matching leaf or null. It takes no reference, so the caller must keep the leaf alive
// while using it.
void *assoc_array_lookup(assoc_array *array, const assoc_array_key_ops *ops, const void *index_key)
{
	/* The descent of walk_to_index without the places an edit needs. */
	assoc_array_ptr *p = rcu_dereference(array->root);
	if (!p)
		return nullptr;
	int level = 0, chunk_level = 0;
	u32 chunk = ops->index_key_chunk(index_key, 0);
	assoc_array_node *node;
	for (;;) {
		if (assoc_array_ptr_is_shortcut(p)) {
			assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(p);
			if (shortcut_mismatch(ops, index_key, sc, level) >= 0)
				return nullptr;
			level = sc->skip_to_level;
			p = rcu_dereference(sc->next_node);
			continue;
		}
		node = assoc_array_ptr_to_node(p);
		if (level / ASSOC_ARRAY_CHUNK_BITS != chunk_level / ASSOC_ARRAY_CHUNK_BITS) {
			chunk = ops->index_key_chunk(index_key, level);
			chunk_level = level;
		}
		assoc_array_ptr *next = rcu_dereference(node->slots[chunk_slot(chunk, level)]);
		if (!next || !assoc_array_ptr_is_meta(next))
			break;
		level += ASSOC_ARRAY_LEVEL_BITS;
		p = next;
	}
	// A leaf need not sit in the slot its index selects, as gc_merge_children puts leaves in
	// whichever slots are free, so the whole node is searched.
	for (assoc_array_ptr *&slot : node->slots) {
		assoc_array_ptr *q = rcu_dereference(slot);
		if (q && assoc_array_ptr_is_leaf(q) &&
		    ops->leaf_matches(assoc_array_ptr_to_leaf(q), index_key))
			return assoc_array_ptr_to_leaf(q);
	}
	return nullptr;
}

namespace
{

// The cast requires the callback head to be the script's first member. Dead blocks go one by one,
// because their children may live on in the tree, while the dead branch goes with its blocks and,
// if flagged, its leaves.
void edit_free_rcu(rcu_callback *head)
{
	auto *edit = reinterpret_cast<assoc_array_edit_script *>(head);
	for (assoc_array_ptr *block : edit->dead_blocks)
		free_block(block);
	free_branch(edit->dead_branch, edit->dead_branch_leaves ? edit->ops : nullptr);
	if (edit->dead_leaf)
		edit->leaf_ops->free_leaf(edit->dead_leaf);
	kfree(edit);
}

} // namespace

void assoc_array_commit_edit(assoc_array_edit_script *edit)
{
	assoc_array *array = edit->array;

	/*
	 * The new blocks are complete before the updates link them in. A
	 * moved block's slot number changes before its back pointer, so an
	 * iterator climbing out of it never lands on an earlier slot.
	 */
	if (edit->leaf_place)
		rcu_assign_pointer(*edit->leaf_place, edit->leaf);
	if (edit->slot_place)
		store_once(*edit->slot_place, edit->slot_value);
	for (unsigned int i = 0; i < edit->nr_set; i++)
		rcu_assign_pointer(*edit->set[i].place, edit->set[i].to);

	// Runs after the updates, so the climb follows the new back pointers to the root. Lookup and
	// iteration do not read these counts.
	for (assoc_array_node *node = edit->adjust_node; node;
	     node = parent_node(node->back_pointer))
		node->nr_leaves_on_branch += edit->adjust_by;
	array->nr_leaves_on_tree += edit->adjust_by;

	// From here the callback owns the script, and it must not be touched again.
	call_rcu(&edit->rcu, edit_free_rcu);
}

// The new blocks were not linked into the tree, so they are freed without a grace period. Leaves
// are left to the caller.
void assoc_array_discard_edit(assoc_array_edit_script *edit)
{
	for (assoc_array_ptr *block : edit->new_blocks)
		free_block(block);
	kfree(edit);
}

// Frees blocks and leaves at once, so no reader may still be inside. The array is then empty and
// can be used again.
void assoc_array_destroy(assoc_array *array, const assoc_array_key_ops *ops)
{
	free_branch(array->root, ops);
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

namespace
{

/* A collection in progress, then the old tree waiting for its grace period. */
struct gc_state {
	// Must stay first: gc_free_rcu casts the callback head back to the whole state.
	rcu_callback rcu;
	const assoc_array_key_ops *ops;
	bool (*keep)(void *leaf, void *data);
	void *data;
	assoc_array_ptr *old_root;
	// Allocated for the full leaf count before copying starts, so noting a dropped leaf cannot
	// fail.
	void **dropped;
	unsigned long nr_dropped;
	// Tells a null from a failed allocation apart from a null that means no leaf was kept.
	bool failed;
};

/* The node a branch's blocks end in when it is a single node of leaves only. */
assoc_array_node *leaf_only_node(assoc_array_ptr *branch)
{
	if (assoc_array_ptr_is_shortcut(branch))
		branch = assoc_array_ptr_to_shortcut(branch)->next_node;
	assoc_array_node *node = assoc_array_ptr_to_node(branch);
	for (assoc_array_ptr *p : node->slots)
		if (p && assoc_array_ptr_is_meta(p))
			return nullptr;
	return node;
}

unsigned int used_slots(const assoc_array_node *node)
{
	unsigned int used = 0;
	for (assoc_array_ptr *p : node->slots)
		used += p != nullptr;
	return used;
}

/* Pulls child branches of leaves only up into the node while they fit. */
void gc_merge_children(assoc_array_node *node)
{
	for (unsigned int s = 0; s < ASSOC_ARRAY_FAN_OUT; s++) {
		assoc_array_ptr *child = node->slots[s];
		if (!child || assoc_array_ptr_is_leaf(child))
			continue;
		assoc_array_node *leaves = leaf_only_node(child);
		// The child gives up its own slot, hence the - 1. With a fan-out of 16, 10 used slots and
		// 7 leaves make exactly 16 and fit; 8 leaves do not.
		if (!leaves || used_slots(node) - 1 + used_slots(leaves) > ASSOC_ARRAY_FAN_OUT)
			continue;
		// Cleared first so that a leaf can take this slot. The size test guarantees that the
		// search for free slots below stays inside the node.
		node->slots[s] = nullptr;
		unsigned int to = 0;
		for (assoc_array_ptr *leaf : leaves->slots) {
			if (!leaf)
				continue;
			while (node->slots[to])
				to++;
			node->slots[to] = leaf;
		}
		// The target is freed first, while the shortcut that names it can still be read. These
		// blocks are unpublished copies, so no reader holds them.
		if (assoc_array_ptr_is_shortcut(child))
			free_block(assoc_array_ptr_to_shortcut(child)->next_node);
		free_block(child);
	}
}

/* Copies a branch keeping the wanted leaves; null when none is left. */
assoc_array_ptr *gc_copy(gc_state *gc, assoc_array_ptr *old, int level)
{
	if (assoc_array_ptr_is_shortcut(old)) {
		assoc_array_shortcut *osc = assoc_array_ptr_to_shortcut(old);
		assoc_array_ptr *next = gc_copy(gc, osc->next_node, osc->skip_to_level);
		if (!next)
			return nullptr;
		size_t words = shortcut_words(level, osc->skip_to_level);
		auto *sc = static_cast<assoc_array_shortcut *>(
		    kmalloc(sizeof(assoc_array_shortcut) + words * sizeof(u32), GFP_KERNEL));
		if (!sc) {
			// Null ops, because the old tree still owns these leaves.
			free_branch(next, nullptr);
			gc->failed = true;
			return nullptr;
		}
		// Brings over the key words and also the old back pointer and slot. The caller's node
		// overwrites those two; at the root the null back pointer is right as it is.
		memcpy(sc, osc, sizeof(*sc) + words * sizeof(u32));
		sc->next_node = next;
		assoc_array_node *target = assoc_array_ptr_to_node(next);
		target->back_pointer = assoc_array_shortcut_to_ptr(sc);
		target->parent_slot = 0;
		return assoc_array_shortcut_to_ptr(sc);
	}

	assoc_array_node *onode = assoc_array_ptr_to_node(old);
	auto *node = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
	if (!node) {
		gc->failed = true;
		return nullptr;
	}
	for (unsigned int s = 0; s < ASSOC_ARRAY_FAN_OUT && !gc->failed; s++) {
		assoc_array_ptr *p = onode->slots[s];
		if (!p)
			continue;
		if (assoc_array_ptr_is_leaf(p)) {
			if (gc->keep(assoc_array_ptr_to_leaf(p), gc->data)) {
				node->slots[s] = p;
				node->nr_leaves_on_branch++;
			} else {
				gc->dropped[gc->nr_dropped++] = assoc_array_ptr_to_leaf(p);
			}
			continue;
		}
		assoc_array_ptr *child = gc_copy(gc, p, level + ASSOC_ARRAY_LEVEL_BITS);
		// Either the child lost all its leaves or memory ran out; the loop condition tells which.
		if (!child)
			continue;
		node->slots[s] = child;
		if (assoc_array_ptr_is_shortcut(child)) {
			assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(child);
			sc->back_pointer = assoc_array_node_to_ptr(node);
			sc->parent_slot = u8(s);
			node->nr_leaves_on_branch +=
			    assoc_array_ptr_to_node(sc->next_node)->nr_leaves_on_branch;
		} else {
			assoc_array_node *cn = assoc_array_ptr_to_node(child);
			cn->back_pointer = assoc_array_node_to_ptr(node);
			cn->parent_slot = u8(s);
			node->nr_leaves_on_branch += cn->nr_leaves_on_branch;
		}
	}
	// The node was zeroed, so a partly filled one can be freed like any other branch.
	if (gc->failed || node->nr_leaves_on_branch == 0) {
		free_branch(assoc_array_node_to_ptr(node), nullptr);
		return nullptr;
	}
	// Children were copied and merged first, so small branches can collapse upwards level by
	// level.
	gc_merge_children(node);
	return assoc_array_node_to_ptr(node);
}

void gc_free_rcu(rcu_callback *head)
{
	auto *gc = reinterpret_cast<gc_state *>(head);
	// Kept leaves are shared with the new tree, so the old one loses its blocks alone and the
	// dropped leaves are freed from their list.
	free_branch(gc->old_root, nullptr);
	for (unsigned long i = 0; i < gc->nr_dropped; i++)
		gc->ops->free_leaf(gc->dropped[i]);
	kfree(gc->dropped);
	kfree(gc);
}

} // namespace

// Builds a filtered copy beside the live tree and swaps the root. No lock is taken, so the caller
// must keep other writers out. On -ENOMEM the array is unchanged, though keep may already have
// been called for some leaves.
int assoc_array_gc(assoc_array *array, const assoc_array_key_ops *ops,
		   bool (*keep)(void *leaf, void *data), void *data)
{
	if (!array->root)
		return 0;

	auto *gc = static_cast<gc_state *>(kzalloc(sizeof(gc_state), GFP_KERNEL));
	if (!gc)
		return -ENOMEM;
	gc->dropped =
	    static_cast<void **>(kcalloc(array->nr_leaves_on_tree, sizeof(void *), GFP_KERNEL));
	if (!gc->dropped) {
		kfree(gc);
		return -ENOMEM;
	}
	gc->ops = ops;
	gc->keep = keep;
	gc->data = data;
	gc->old_root = array->root;

	assoc_array_ptr *root = gc_copy(gc, array->root, 0);
	if (gc->failed) {
		kfree(gc->dropped);
		kfree(gc);
		return -ENOMEM;
	}
	if (root) {
		/* The copied root block keeps the old root's null back pointer. */
		assoc_array_node *top =
		    assoc_array_ptr_is_shortcut(root)
			? assoc_array_ptr_to_node(assoc_array_ptr_to_shortcut(root)->next_node)
			: assoc_array_ptr_to_node(root);
		array->nr_leaves_on_tree = top->nr_leaves_on_branch;
	} else {
		array->nr_leaves_on_tree = 0;
	}
	// One store switches trees: a reader sees the old one or the new one whole. The old blocks and
	// dropped leaves stay valid until the grace period ends.
	rcu_assign_pointer(array->root, root);
	call_rcu(&gc->rcu, gc_free_rcu);
	return 0;
}
