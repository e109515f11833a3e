/*
 * Edit scripts of the associative array: insertion (into a free slot, over
 * an equal leaf, by splitting a full node or a mismatching shortcut),
 * deletion with the collapse of small branches, and clearing. Everything a
 * change needs is allocated and filled here; the commit only stores pointers.
 */
#include "assoc_array_internal.h"

#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/slab.h>

using namespace assoc_array_internal;

namespace
{

/* The 17 leaves of a full node and the one being inserted. */
#define SPLIT_LEAVES (ASSOC_ARRAY_FAN_OUT + 1)

// The script comes zeroed, so nr_set starts at 0 and adjust_node, leaf_place, dead_leaf and
// dead_branch stay null unless a preparation sets them. Both ops and leaf_ops take the caller's
// ops. Returns null when memory runs out, which callers turn into -ENOMEM.
assoc_array_edit_script *new_script(assoc_array *array, const assoc_array_key_ops *ops)
{
	auto *edit = static_cast<assoc_array_edit_script *>(
	    kzalloc(sizeof(assoc_array_edit_script), GFP_KERNEL));
	if (!edit)
		return nullptr;
	edit->array = array;
	edit->ops = ops;
	edit->leaf_ops = ops;
	return edit;
}

// Records a store for the commit instead of doing it now: place is often inside the live tree,
// where readers would see a half-built change.
void script_set(assoc_array_edit_script *edit, assoc_array_ptr **place, assoc_array_ptr *to)
{
	// The set array has a fixed size, so the bound is checked before the entry is written.
	BUG_ON(edit->nr_set >= ASSOC_ARRAY_SCRIPT_UPDATES);
	edit->set[edit->nr_set].place = place;
	edit->set[edit->nr_set].to = to;
	edit->nr_set++;
}

// Slot i of new_blocks must be unused in this script, or the earlier block would be lost. The
// zeroed node has free slots, no parent and a leaf count of 0.
assoc_array_node *script_new_node(assoc_array_edit_script *edit, unsigned int i)
{
	auto *node = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
	if (node)
		edit->new_blocks[i] = assoc_array_node_to_ptr(node);
	return node;
}

/* Where a shortcut's key bits come from: an index key, or an older shortcut. */
struct key_source {
	const assoc_array_key_ops *ops;
	const void *index_key;
	const assoc_array_shortcut *shortcut;
	int shortcut_level;
};

// Word 0 of a shortcut is the 32-bit chunk that contains its start level, so the word number is
// relative to that chunk. For an older shortcut starting at level 20, level 32 gives 32/32 - 20/32
// = 1, its second word.
u32 source_chunk(const key_source &src, int level)
{
	if (src.shortcut)
		return src.shortcut->index_key[level / ASSOC_ARRAY_CHUNK_BITS -
					       src.shortcut_level / ASSOC_ARRAY_CHUNK_BITS];
	return src.ops->index_key_chunk(src.index_key, level);
}

// Builds a shortcut covering levels start up to, but not including, skip_to. With start 24 and
// skip_to 56 it takes 55/32 - 24/32 + 1 = 2 words, read from src at levels 0 and 32. The caller
// fills in the links.
assoc_array_shortcut *script_new_shortcut(assoc_array_edit_script *edit, unsigned int i, int start,
					  int skip_to, const key_source &src)
{
	int words = shortcut_words(start, skip_to);
	auto *sc = static_cast<assoc_array_shortcut *>(
	    kzalloc(sizeof(assoc_array_shortcut) + words * sizeof(u32), GFP_KERNEL));
	if (!sc)
		return nullptr;
	// Recorded as soon as it exists, so that discarding the script after a later failure releases
	// it too.
	edit->new_blocks[i] = assoc_array_shortcut_to_ptr(sc);
	sc->skip_to_level = skip_to;
	// Words are whole chunks, so reading begins at the chunk boundary at or below start. Bits
	// below start in the first word stay as the source gave them.
	int first_word = start & ~(ASSOC_ARRAY_CHUNK_BITS - 1);
	for (int w = 0; w < words; w++)
		sc->index_key[w] = source_chunk(src, first_word + w * ASSOC_ARRAY_CHUNK_BITS);
	// Bits from skip_to upwards in the last word are cleared, as they belong to the levels below
	// the shortcut. For skip_to 56 the tail is 24 and the mask 0xffffff. A tail of 0 means the
	// last word is used in full; masking then would wipe it.
	int tail = skip_to % ASSOC_ARRAY_CHUNK_BITS;
	if (tail)
		sc->index_key[words - 1] &= (1u << tail) - 1;
	return sc;
}

assoc_array_ptr *back_pointer_of(assoc_array_ptr *block)
{
	return assoc_array_ptr_is_shortcut(block) ? assoc_array_ptr_to_shortcut(block)->back_pointer
						  : assoc_array_ptr_to_node(block)->back_pointer;
}

u8 parent_slot_of(assoc_array_ptr *block)
{
	return assoc_array_ptr_is_shortcut(block) ? assoc_array_ptr_to_shortcut(block)->parent_slot
						  : assoc_array_ptr_to_node(block)->parent_slot;
}

/* Puts a pointer into the first free slot of a node being built; returns the slot. */
unsigned int place_in_free_slot(assoc_array_node *node, assoc_array_ptr *p)
{
	// Leaves may sit in any free slot, not just the one their chunk selects, so the first one will
	// do. A null p leaves the slot looking free, and a further call would hand out the same slot
	// again.
	for (unsigned int s = 0; s < ASSOC_ARRAY_FAN_OUT; s++) {
		if (!node->slots[s]) {
			node->slots[s] = p;
			return s;
		}
	}
	// Callers make sure the node has room, so running out of slots means the tree's leaf counts or
	// the split logic are broken.
	BUG();
}

/*
 * Sorts the leaves into node by their chunks, moving the most common chunk
 * among them into a new child node. The new leaf (null, last in the list)
 * is stored at the commit; its place is recorded in the script.
 */
void split_leaves(assoc_array_edit_script *edit, assoc_array_node *node, assoc_array_node *child,
		  assoc_array_ptr *const *leaves, const unsigned int *chunks, unsigned int nr)
{
	// Moving the commonest chunk makes room in both callers. If the old node held m metadata
	// pointers, 17 - m leaves compete for the 16 - m chunks without metadata, so some chunk has at
	// least two. The node then needs at most m + 1 + (17 - m - 2) = 16 slots.
	unsigned int count[ASSOC_ARRAY_FAN_OUT] = {};
	for (unsigned int i = 0; i < nr; i++)
		count[chunks[i]]++;
	// The comparison is strict, so the lowest chunk wins a tie.
	unsigned int common = 0;
	for (unsigned int c = 1; c < ASSOC_ARRAY_FAN_OUT; c++)
		if (count[c] > count[common])
			common = c;

	/* The node holds only carried-over metadata so far, never at a leaf's chunk. */
	BUG_ON(node->slots[common]);
	// The child takes its slot before the leaves are placed, so no leaf can land there. Lookups
	// for this chunk descend into the child, which is why the leaves of that chunk must all move
	// with it.
	node->slots[common] = assoc_array_node_to_ptr(child);
	child->back_pointer = assoc_array_node_to_ptr(node);
	child->parent_slot = u8(common);
	// The count already includes the new leaf if it goes to the child, so the commit has no need
	// to adjust it.
	child->nr_leaves_on_branch = count[common];

	for (unsigned int i = 0; i < nr; i++) {
		assoc_array_node *to = chunks[i] == common ? child : node;
		unsigned int s = place_in_free_slot(to, leaves[i]);
		/* The new leaf's slot stays empty until the commit: it must come last. */
		if (!leaves[i]) {
			BUG_ON(i != nr - 1);
			edit->leaf_place = &to->slots[s];
		}
	}
}

/* A full terminal node: replace it by a node and a child, under a shortcut if needed. */
[[nodiscard]] int insert_into_full_node(assoc_array_edit_script *edit, const walk_result &r,
					const void *index_key)
{
	const assoc_array_key_ops *ops = edit->ops;
	assoc_array_node *old = r.node;
	assoc_array_ptr *leaves[SPLIT_LEAVES];
	unsigned int chunks[SPLIT_LEAVES];
	unsigned int nr = 0;
	bool all_same = true;
	unsigned int index_chunk = chunk_slot(ops->index_key_chunk(index_key, r.level), r.level);
	// The node is full, so a pointer that is not a leaf here is metadata. Chunks are taken at
	// r.level, the level at which this node selects its slots.
	for (assoc_array_ptr *p : old->slots) {
		if (!assoc_array_ptr_is_leaf(p))
			continue;
		leaves[nr] = p;
		chunks[nr] =
		    chunk_slot(ops->leaf_key_chunk(assoc_array_ptr_to_leaf(p), r.level), r.level);
		all_same &= chunks[nr] == index_chunk;
		nr++;
	}
	// The null stands for the new leaf, which split_leaves requires in last place.
	leaves[nr] = nullptr;
	chunks[nr] = index_chunk;
	nr++;

	// Fewer than 17 leaves means the node also has metadata. Its branches part at this level, so
	// the level can't be skipped by a shortcut even when the leaves themselves agree.
	if (!all_same || nr < SPLIT_LEAVES) {
		/* Metadata stays at its slots in the replacement; leaves are re-sorted. */
		assoc_array_node *node = script_new_node(edit, 0);
		assoc_array_node *child = script_new_node(edit, 1);
		if (!node || !child)
			return -ENOMEM;
		node->back_pointer = old->back_pointer;
		node->parent_slot = old->parent_slot;
		// New blocks get their final counts here, so adjust_node below names the first surviving
		// node above them.
		node->nr_leaves_on_branch = old->nr_leaves_on_branch + 1;
		assoc_array_ptr *self = assoc_array_node_to_ptr(node);
		for (unsigned int s = 0; s < ASSOC_ARRAY_FAN_OUT; s++) {
			assoc_array_ptr *p = old->slots[s];
			if (!assoc_array_ptr_is_meta(p))
				continue;
			node->slots[s] = p;
			// The children are still reachable through the old node, so their back pointers change
			// only at the commit. Their parent_slot stays right because each keeps its slot.
			if (assoc_array_ptr_is_shortcut(p))
				script_set(edit, &assoc_array_ptr_to_shortcut(p)->back_pointer,
					   self);
			else
				script_set(edit, &assoc_array_ptr_to_node(p)->back_pointer, self);
		}
		split_leaves(edit, node, child, leaves, chunks, nr);
		script_set(edit, r.link, self);
		edit->dead_blocks[0] = assoc_array_node_to_ptr(old);
		edit->adjust_node = parent_node(old->back_pointer);
		return 0;
	}

	/*
	 * All 17 leaves take the same slot: skip the levels they all share
	 * with one shortcut (extending the one above, if any), then split.
	 */
	int diff = INT_MAX;
	// The bound leaves out the null entry of the new leaf. The smallest difference from index_key
	// is the first level at which the 17 keys stop being equal, so comparing the leaves with each
	// other is not needed.
	for (unsigned int i = 0; i + 1 < nr; i++) {
		int d = ops->first_difference(assoc_array_ptr_to_leaf(leaves[i]), index_key);
		// The callback may find no difference at all between the two keys and report an error,
		// which ends the insertion.
		if (d < 0)
			return d;
		diff = min(diff, d);
	}
	// Rounded down to the 4-bit group that contains the difference: a first difference at bit 57
	// gives level 56, where the new node then selects its slots.
	int skip_to = diff & ~(ASSOC_ARRAY_LEVEL_BITS - 1);
	// The chunks at r.level were equal, so a difference at or below that group contradicts the
	// ops. Going on would build a shortcut that skips nothing.
	if (WARN_ON(skip_to <= r.level))
		return -EINVAL;

	// A shortcut is followed by a node, not by another shortcut. One directly above the old node
	// is therefore replaced by a longer one that begins at its start level. Its bits can come from
	// index_key, since the walk passed it only because they matched.
	assoc_array_ptr *replaced =
	    r.shortcut ? assoc_array_shortcut_to_ptr(r.shortcut) : assoc_array_node_to_ptr(old);
	assoc_array_ptr **link = r.shortcut ? r.shortcut_link : r.link;
	int start = r.shortcut ? r.shortcut_level : r.level;

	key_source src = {ops, index_key, nullptr, 0};
	assoc_array_shortcut *sc = script_new_shortcut(edit, 0, start, skip_to, src);
	assoc_array_node *node = script_new_node(edit, 1);
	assoc_array_node *child = script_new_node(edit, 2);
	if (!sc || !node || !child)
		return -ENOMEM;
	sc->back_pointer = back_pointer_of(replaced);
	sc->parent_slot = parent_slot_of(replaced);
	sc->next_node = assoc_array_node_to_ptr(node);
	node->back_pointer = assoc_array_shortcut_to_ptr(sc);
	// The count covers the 17 leaves, the new one included. The parent_slot stays 0, as the block
	// above is a shortcut and has no slots.
	node->nr_leaves_on_branch = nr;

	// The chunks gathered earlier were for r.level, where they are all equal. Sorting needs those
	// at skip_to, where at least one leaf differs from the index, so the child receives at most
	// 16.
	for (unsigned int i = 0; i < nr; i++) {
		u32 chunk = leaves[i]
				? ops->leaf_key_chunk(assoc_array_ptr_to_leaf(leaves[i]), skip_to)
				: ops->index_key_chunk(index_key, skip_to);
		chunks[i] = chunk_slot(chunk, skip_to);
	}
	split_leaves(edit, node, child, leaves, chunks, nr);
	script_set(edit, link, assoc_array_shortcut_to_ptr(sc));
	edit->dead_blocks[0] = assoc_array_node_to_ptr(old);
	if (r.shortcut)
		edit->dead_blocks[1] = replaced;
	edit->adjust_node = parent_node(sc->back_pointer);
	return 0;
}

/* The index leaves a shortcut: split it at the first differing 4-bit group. */
[[nodiscard]] int insert_at_shortcut(assoc_array_edit_script *edit, const walk_result &r,
				     const void *index_key)
{
	const assoc_array_key_ops *ops = edit->ops;
	assoc_array_shortcut *old = r.shortcut;
	int start = r.shortcut_level;
	// For a shortcut over levels 0-55 and a first difference at bit 21, split is 20 and below is
	// 24. The result is a shortcut over 0-19, a node at 20 and a shortcut over 24-55.
	int split = r.diff_level & ~(ASSOC_ARRAY_LEVEL_BITS - 1);
	int below = split + ASSOC_ARRAY_LEVEL_BITS;

	assoc_array_shortcut *above_sc = nullptr;
	assoc_array_shortcut *below_sc = nullptr;
	assoc_array_node *node = script_new_node(edit, 0);
	if (!node)
		return -ENOMEM;
	// A difference in the shortcut's first group leaves nothing to skip above the node, which then
	// takes over the old shortcut's parent link directly.
	if (split > start) {
		key_source src = {ops, index_key, nullptr, 0};
		above_sc = script_new_shortcut(edit, 1, start, split, src);
		if (!above_sc)
			return -ENOMEM;
	}
	if (below < old->skip_to_level) {
		// The lower part takes its bits from the old shortcut, because the new index has already
		// left that path. The upper part could use index_key, as both agree there.
		key_source src = {ops, nullptr, old, start};
		below_sc = script_new_shortcut(edit, 2, below, old->skip_to_level, src);
		if (!below_sc)
			return -ENOMEM;
	}

	assoc_array_node *target = assoc_array_ptr_to_node(old->next_node);
	assoc_array_ptr *top;
	if (above_sc) {
		above_sc->back_pointer = old->back_pointer;
		above_sc->parent_slot = old->parent_slot;
		above_sc->next_node = assoc_array_node_to_ptr(node);
		node->back_pointer = assoc_array_shortcut_to_ptr(above_sc);
		top = assoc_array_shortcut_to_ptr(above_sc);
	} else {
		node->back_pointer = old->back_pointer;
		node->parent_slot = old->parent_slot;
		top = assoc_array_node_to_ptr(node);
	}
	node->nr_leaves_on_branch = target->nr_leaves_on_branch + 1;

	// Same word numbering as in source_chunk: relative to the chunk in which the old shortcut
	// starts.
	u32 old_word =
	    old->index_key[split / ASSOC_ARRAY_CHUNK_BITS - start / ASSOC_ARRAY_CHUNK_BITS];
	unsigned int old_slot = chunk_slot(old_word, split);
	unsigned int new_slot = chunk_slot(ops->index_key_chunk(index_key, split), split);
	// Both slots come from the group that holds the first differing bit, so they can only be equal
	// if the walk and the shortcut's bits disagree.
	BUG_ON(old_slot == new_slot);

	assoc_array_ptr *self = assoc_array_node_to_ptr(node);
	if (below_sc) {
		below_sc->back_pointer = self;
		below_sc->parent_slot = u8(old_slot);
		below_sc->next_node = old->next_node;
		node->slots[old_slot] = assoc_array_shortcut_to_ptr(below_sc);
		// The target node is live and is kept as it is, so even its back pointer waits for the
		// commit.
		script_set(edit, &target->back_pointer, assoc_array_shortcut_to_ptr(below_sc));
	} else {
		node->slots[old_slot] = old->next_node;
		script_set(edit, &target->back_pointer, self);
		// The target used to hang below a shortcut and now sits in a node's slot, so its
		// parent_slot starts to matter. It is not a pointer and can't go through script_set, hence
		// its own place and value.
		edit->slot_place = &target->parent_slot;
		edit->slot_value = u8(old_slot);
	}
	edit->leaf_place = &node->slots[new_slot];
	script_set(edit, r.shortcut_link, top);
	edit->dead_blocks[0] = assoc_array_shortcut_to_ptr(old);
	edit->adjust_node = parent_node(old->back_pointer);
	return 0;
}

// Chooses the kind of insertion from where the walk stopped and fills the script accordingly. On
// an error the script may be partly filled; the caller discards it.
[[nodiscard]] int prepare_insert(assoc_array_edit_script *edit, const void *index_key)
{
	assoc_array *array = edit->array;
	walk_result r = walk_to_index(array, edit->ops, index_key);
	edit->adjust_by = 1;

	switch (r.end) {
	case walk_end::empty_tree: {
		assoc_array_node *node = script_new_node(edit, 0);
		if (!node)
			return -ENOMEM;
		// The first leaf is counted here and there is no node above, so adjust_node stays null.
		node->nr_leaves_on_branch = 1;
		edit->leaf_place = &node->slots[0];
		script_set(edit, &array->root, assoc_array_node_to_ptr(node));
		return 0;
	}
	case walk_end::shortcut_mismatch:
		return insert_at_shortcut(edit, r, index_key);
	case walk_end::terminal_node:
		break;
	}

	// The first free slot is only remembered. A leaf with the same index may sit in a later slot,
	// and using the free one at once would store the index twice.
	assoc_array_ptr **free_slot = nullptr;
	for (assoc_array_ptr *&slot : r.node->slots) {
		if (!slot) {
			if (!free_slot)
				free_slot = &slot;
			continue;
		}
		if (assoc_array_ptr_is_leaf(slot) &&
		    edit->ops->leaf_matches(assoc_array_ptr_to_leaf(slot), index_key)) {
			// An equal leaf is replaced in its own slot, so the counts don't change and the old
			// leaf is handed over for freeing.
			edit->leaf_place = &slot;
			edit->dead_leaf = assoc_array_ptr_to_leaf(slot);
			edit->adjust_by = 0;
			return 0;
		}
	}
	if (free_slot) {
		edit->leaf_place = free_slot;
		// The node itself survives, so its own count has to be adjusted as well as those above it.
		edit->adjust_node = r.node;
		return 0;
	}
	return insert_into_full_node(edit, r, index_key);
}

/* Gathers a branch's leaves, except one, into a node being built. */
void gather_leaves(assoc_array_node *node, assoc_array_ptr *branch, assoc_array_ptr *except)
{
	// Only reads the old branch, which readers may still be using, and copies leaf pointers. The
	// caller must know that the leaves, less the excepted one, fit into a single node.
	if (assoc_array_ptr_is_shortcut(branch)) {
		gather_leaves(node, assoc_array_ptr_to_shortcut(branch)->next_node, except);
		return;
	}
	for (assoc_array_ptr *p : assoc_array_ptr_to_node(branch)->slots) {
		if (!p || p == except)
			continue;
		if (assoc_array_ptr_is_meta(p))
			gather_leaves(node, p, except);
		else
			place_in_free_slot(node, p);
	}
}

bool has_metadata(const assoc_array_node *node)
{
	for (assoc_array_ptr *p : node->slots)
		if (p && assoc_array_ptr_is_meta(p))
			return true;
	return false;
}

} // namespace

assoc_array_edit_script *assoc_array_prepare_insert(assoc_array *array,
						    const assoc_array_key_ops *ops,
						    const void *index_key, void *leaf)
{
	// The low-level pointer form must read as a leaf. A null would look like a free slot and a
	// tagged pointer like a block.
	if (WARN_ON(!leaf || assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(leaf))))
		return error_ptr<assoc_array_edit_script>(-EINVAL);
	assoc_array_edit_script *edit = new_script(array, ops);
	if (!edit)
		return error_ptr<assoc_array_edit_script>(-ENOMEM);
	edit->leaf = assoc_array_leaf_to_ptr(leaf);
	int err = prepare_insert(edit, index_key);
	if (err < 0) {
		// Releases the script and the blocks recorded in it. The leaf is not taken over on failure
		// and still belongs to the caller.
		assoc_array_discard_edit(edit);
		return error_ptr<assoc_array_edit_script>(err);
	}
	return edit;
}

// Swaps the leaf before the commit. The place was chosen by the index given to the preparation, so
// the new leaf must have that same index. An unusable leaf is refused and the previous one kept.
void assoc_array_insert_set_leaf(assoc_array_edit_script *edit, void *leaf)
{
	if (WARN_ON(!leaf || assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(leaf))))
		return;
	edit->leaf = assoc_array_leaf_to_ptr(leaf);
}

// Returns null when the index is not in the array, an error pointer when memory runs out, and
// otherwise a script. The tree is unchanged until the commit.
assoc_array_edit_script *assoc_array_prepare_delete(assoc_array *array,
						    const assoc_array_key_ops *ops,
						    const void *index_key)
{
	walk_result r = walk_to_index(array, ops, index_key);
	if (r.end != walk_end::terminal_node)
		return nullptr;
	assoc_array_ptr **found = nullptr;
	for (assoc_array_ptr *&slot : r.node->slots) {
		if (slot && assoc_array_ptr_is_leaf(slot) &&
		    ops->leaf_matches(assoc_array_ptr_to_leaf(slot), index_key)) {
			found = &slot;
			break;
		}
	}
	if (!found)
		return nullptr;

	assoc_array_edit_script *edit = new_script(array, ops);
	if (!edit)
		return error_ptr<assoc_array_edit_script>(-ENOMEM);
	assoc_array_ptr *leaf = *found;
	edit->dead_leaf = assoc_array_ptr_to_leaf(leaf);
	edit->adjust_by = -1;

	// The last leaf takes the whole tree with it. dead_branch_leaves stays false here, as the leaf
	// is already recorded in dead_leaf.
	if (array->nr_leaves_on_tree == 1) {
		script_set(edit, &array->root, nullptr);
		edit->dead_branch = array->root;
		return edit;
	}

	/* The highest node whose branch keeps at most 16 leaves. */
	assoc_array_node *top = r.node;
	// Climbs while the branch would fit one node after the deletion: a parent with 17 leaves keeps
	// 16 and is taken, one with 18 stops the climb. Counts only grow towards the root, so nothing
	// higher can fit either.
	for (assoc_array_node *up = parent_node(top->back_pointer);
	     up && up->nr_leaves_on_branch - 1 <= ASSOC_ARRAY_FAN_OUT;
	     up = parent_node(up->back_pointer))
		top = up;

	assoc_array_ptr *top_ptr = assoc_array_node_to_ptr(top);
	if (top->nr_leaves_on_branch == 1) {
		/* The branch empties: unlink it with the shortcut above it. */
		assoc_array_ptr *gone = top_ptr;
		// A shortcut must lead to a node, so it can't outlive the one below it.
		if (top->back_pointer && assoc_array_ptr_is_shortcut(top->back_pointer))
			gone = top->back_pointer;
		script_set(edit, link_place(array, back_pointer_of(gone), parent_slot_of(gone)),
			   nullptr);
		edit->dead_branch = gone;
		edit->adjust_node = parent_node(back_pointer_of(gone));
		return edit;
	}
	// In both cases top is still r.node, since an ancestor would have metadata and would have
	// passed the limit. Clearing the one slot is enough, without any new block.
	if (!has_metadata(top) || top->nr_leaves_on_branch - 1 > ASSOC_ARRAY_FAN_OUT) {
		edit->leaf_place = found;
		edit->leaf = nullptr;
		edit->adjust_node = top;
		return edit;
	}

	assoc_array_node *node = script_new_node(edit, 0);
	if (!node) {
		assoc_array_discard_edit(edit);
		return error_ptr<assoc_array_edit_script>(-ENOMEM);
	}
	// The new node takes the place of top and keeps its level. A shortcut above it stays and is
	// only pointed at the new node.
	node->back_pointer = top->back_pointer;
	node->parent_slot = top->parent_slot;
	node->nr_leaves_on_branch = top->nr_leaves_on_branch - 1;
	gather_leaves(node, top_ptr, leaf);
	script_set(edit, link_place(array, top->back_pointer, top->parent_slot),
		   assoc_array_node_to_ptr(node));
	// The leaves live on in the new node, so only the old blocks are dead, along with the deleted
	// leaf in dead_leaf.
	edit->dead_branch = top_ptr;
	edit->adjust_node = parent_node(top->back_pointer);
	return edit;
}

assoc_array_edit_script *assoc_array_prepare_clear(assoc_array *array,
						   const assoc_array_key_ops *ops)
{
	if (!array->root)
		return nullptr;
	assoc_array_edit_script *edit = new_script(array, ops);
	if (!edit)
		return error_ptr<assoc_array_edit_script>(-ENOMEM);
	script_set(edit, &array->root, nullptr);
	// Still the old root, as script_set has only recorded the store.
	edit->dead_branch = array->root;
	edit->dead_branch_leaves = true;
	edit->adjust_by = -int(array->nr_leaves_on_tree);
	return edit;
}
