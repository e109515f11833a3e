/*
 * Maple tree storing: every change stores one entry (or NULL) over one
 * range through a walk state. The store is classified on the way down, the
 * nodes it may need are counted and obtained before anything changes, and
 * it is then done in place (exact fit, slot store, append), by rewriting
 * the root, or by building new nodes (node store, split, rebalance,
 * spanning store: maple_build.cc). Replaced nodes die before they are
 * freed, after a grace period in RCU mode. Gap records of allocation-range
 * trees are kept here too.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/string.h>

#include "maple_internal.h"

constinit kmem_cache *maple_node_cache = nullptr;

namespace
{

bool tree_rcu(const maple_tree *mt)
{
	return mt->flags & MAPLE_USE_RCU;
}

bool tree_extern_lock(const maple_tree *mt)
{
	return (mt->flags & MAPLE_LOCK_MASK) == MAPLE_LOCK_EXTERN;
}

void mas_set_error(maple_state *mas, int err)
{
	mas->node = (maple_node_ref)(((unsigned long)(long)err << 2) | 2);
	mas->status = maple_walk_status::error;
}

unsigned mas_nodes_held(const maple_state *mas)
{
	return (mas->alloc ? 1 : 0) + (mas->sheaf ? sheaf_object_count(mas->sheaf) : 0);
}

/* Makes the state hold at least count nodes: a single object for one, else a sheaf. */
bool mas_supply(maple_state *mas, unsigned count, gfp_mask gfp)
{
	if (mas_nodes_held(mas) >= count)
		return true;
	if (count == 1 && !mas->sheaf) {
		mas->alloc = static_cast<maple_node *>(kmem_cache_alloc(maple_node_cache, gfp));
		if (mas->alloc)
			return true;
	} else {
		u32 want = count - (mas->alloc ? 1 : 0);
		if (mas->sheaf) {
			if (sheaf_top_up(maple_node_cache, gfp, &mas->sheaf, want) == 0)
				return true;
		} else {
			mas->sheaf = sheaf_prefill(maple_node_cache, gfp, want);
			if (mas->sheaf)
				return true;
		}
	}
	mas_set_error(mas, -ENOMEM);
	return false;
}

/*
 * A store spans when it reaches beyond the slot it starts in at an internal
 * node, or when it would leave NULL at the end of a leaf that does not end
 * at all ones (a NULL range must be able to merge with the next leaf's).
 */
bool mas_is_span(const maple_write_state *wr)
{
	const maple_state *mas = wr->mas;
	unsigned long bound = wr->r_max;
	if (mas->last < bound)
		return false;
	if (maple_is_leaf(wr->type)) {
		bound = mas->max;
		if (mas->last < bound)
			return false;
	}
	if (mas->last == bound && (wr->entry || mas->last == ULONG_MAX))
		return false;
	return true;
}

/* A NULL store takes in the NULL slots it touches on either side. */
void mas_widen_null(maple_write_state *wr)
{
	maple_state *mas = wr->mas;
	void **slots = wr->slots;
	unsigned oe = wr->offset_end;
	if (!slots[oe]) {
		mas->last = wr->end_piv;
	} else if (mas->last == wr->end_piv && oe < mas->end && !slots[oe + 1]) {
		wr->offset_end = ++oe;
		wr->end_piv = mas->last = wr_slot_max(wr->pivots, wr->type, oe, mas->max);
	}
	if (!slots[mas->offset]) {
		mas->index = wr->r_min;
	} else if (mas->index == wr->r_min && mas->offset > 0 && !slots[mas->offset - 1]) {
		mas->offset--;
		wr->r_min = mas->index = wr_slot_min(wr->pivots, mas->offset, mas->min);
		wr->r_max = wr->pivots[mas->offset];
	}
}

maple_store_type mas_leaf_store_type(maple_write_state *wr)
{
	maple_state *mas = wr->mas;
	unsigned off = mas->offset, end = mas->end;
	wr->content = wr->slots[off];
	unsigned oe = off, count = maple_pivot_count(wr->type);
	while (oe < count && wr->pivots[oe] < mas->last)
		oe++;
	wr->offset_end = oe;
	wr->end_piv = wr_slot_max(wr->pivots, wr->type, oe, mas->max);
	if (!wr->entry)
		mas_widen_null(wr);
	wr->path->lv[wr->path->height - 1].off = mas->offset;
	off = mas->offset;
	oe = wr->offset_end;

	/* NULL over everything empties the tree, even where it is one slot's range. */
	bool whole = mas->index == 0 && mas->last == ULONG_MAX;
	if (off == oe && mas->index == wr->r_min && mas->last == wr->r_max &&
	    !(whole && !wr->entry))
		return maple_store_type::exact_fit;
	if (whole)
		return maple_store_type::new_root;

	unsigned new_end = end + off - oe + (wr->r_min != mas->index) + (wr->end_piv != mas->last);
	bool rcu = tree_rcu(mas->tree);
	if (new_end < maple_min_data(wr->type)) {
		if (!maple_parent_is_root(wr->node->parent))
			return maple_store_type::rebalance;
		if (rcu)
			return maple_store_type::node_store;
		if (off == end)
			return maple_store_type::append;
		if (new_end == end && oe == off + 1)
			return maple_store_type::slot_store;
		return maple_store_type::node_store;
	}
	if (new_end >= maple_slots(wr->type))
		return maple_store_type::split_store;
	if (rcu)
		return new_end == end && oe == off + 1 ? maple_store_type::slot_store
						       : maple_store_type::node_store;
	if (off == end)
		return maple_store_type::append;
	if (new_end == end)
		return maple_store_type::slot_store;
	return maple_store_type::node_store;
}

/*
 * Walks down to mas->index recording the path, the room level (deepest
 * internal node with room for one more slot) and the fill level (deepest
 * internal node that can lose a slot), and works out the kind of store.
 */
maple_store_type mas_store_type(maple_write_state *wr)
{
	maple_state *mas = wr->mas;
	maple_tree *mt = mas->tree;
	maple_path *path = wr->path;
	wr->room_level = wr->fill_level = 0;
	path->height = 0;
	void *root = maple_root_locked(mt);
	if (!maple_root_is_node(root)) {
		wr->content = mas->index == 0 ? root : nullptr;
		return maple_store_type::store_root;
	}
	void *ref = maple_root_ref(root);
	unsigned long min = 0, max = ULONG_MAX;
	for (unsigned depth = 0;; depth++) {
		BUG_ON(depth >= MAPLE_PATH_MAX);
		maple_node *node = maple_ref_node(ref);
		maple_type type = maple_ref_type(ref);
		unsigned long *piv = maple_node_pivots(node, type);
		unsigned end = wr_node_end(node, type, max);
		unsigned off = wr_slot_of(piv, type, mas->index);
		wr->node = node;
		wr->type = type;
		wr->pivots = piv;
		wr->slots = maple_node_slots(node, type);
		wr->r_min = wr_slot_min(piv, off, min);
		wr->r_max = wr_slot_max(piv, type, off, max);
		path->lv[depth] = {node, min, max, type, (u8)off, (u8)end};
		path->height = depth + 1;
		mas_set_position(mas, ref, min, max, off, end, depth);
		if (mas_is_span(wr))
			return maple_store_type::spanning_store;
		if (maple_is_leaf(type))
			return mas_leaf_store_type(wr);
		if (end < maple_slots(type) - 1)
			wr->room_level = depth + 1;
		if (depth == 0 ? end > 1 : end > maple_min_data(type))
			wr->fill_level = depth + 1;
		ref = wr->slots[off];
		min = wr->r_min;
		max = wr->r_max;
	}
}

/* How many nodes the store may take, from the height and the room and fill levels. */
unsigned mas_node_count(const maple_write_state *wr, maple_store_type type)
{
	const maple_state *mas = wr->mas;
	unsigned h = mtree_height(mas->tree);
	unsigned v = wr->room_level, s = wr->fill_level, vs = min(v, s);
	switch (type) {
	case maple_store_type::new_root:
		return 1;
	case maple_store_type::store_root:
		return mas->index == 0 && mas->last == 0 && !maple_is_internal(wr->entry) ? 0 : 1;
	case maple_store_type::exact_fit:
	case maple_store_type::append:
	case maple_store_type::slot_store:
		return 0;
	case maple_store_type::spanning_store:
		return 3 * (h - vs) + 1;
	case maple_store_type::split_store:
		return 2 * (h - v) + 1;
	case maple_store_type::rebalance:
		return 2 * (h - vs) + 1;
	case maple_store_type::node_store:
		return tree_rcu(mas->tree) ? 1 : 0;
	default:
		WARN_ON_ONCE(type == maple_store_type::invalid);
		return 3 * h + 1;
	}
}

/* The root is empty or a single entry. */
void mas_store_root(maple_write_state *wr)
{
	maple_state *mas = wr->mas;
	maple_tree *mt = mas->tree;
	void *entry = wr->entry;
	void *root = maple_root_locked(mt);
	if (!entry) {
		if (mas->index == 0)
			rcu_assign_pointer(mt->root, nullptr);
		return;
	}
	if (mas->index == 0 && mas->last == 0 && !maple_is_internal(entry)) {
		rcu_assign_pointer(mt->root, entry);
		return;
	}
	maple_node *leaf = maple_take_node(mas);
	BUG_ON(!leaf);
	void **slots = leaf->mr.slot;
	unsigned long *piv = leaf->mr.pivot;
	unsigned i = 0;
	if (mas->index) {
		if (root) {
			slots[i] = root;
			piv[i++] = 0;
		}
		if (!root || mas->index > 1) {
			slots[i] = nullptr;
			piv[i++] = mas->index - 1;
		}
	}
	slots[i] = entry;
	piv[i] = mas->last;
	if (mas->last != ULONG_MAX) {
		slots[++i] = nullptr;
		piv[i] = ULONG_MAX;
	}
	*maple_node_meta(leaf, maple_type::leaf_range) = {(u8)i, 0};
	leaf->parent = maple_root_parent(mt);
	rcu_assign_pointer(mt->root, maple_root_word(maple_ref_make(leaf, maple_type::leaf_range)));
	maple_set_height(mt, 1);
}

/* The store covers 0..all ones: one leaf with the entry, or an empty tree. */
void mas_new_root(maple_write_state *wr)
{
	maple_state *mas = wr->mas;
	maple_tree *mt = mas->tree;
	WARN_ON_ONCE(mas->index || mas->last != ULONG_MAX);
	void *old = maple_root_locked(mt);
	if (!wr->entry) {
		rcu_assign_pointer(mt->root, nullptr);
		maple_set_height(mt, 0);
	} else {
		maple_node *leaf = maple_take_node(mas);
		BUG_ON(!leaf);
		leaf->mr.slot[0] = wr->entry;
		leaf->mr.pivot[0] = ULONG_MAX;
		*maple_node_meta(leaf, maple_type::leaf_range) = {0, 0};
		leaf->parent = maple_root_parent(mt);
		rcu_assign_pointer(mt->root,
				   maple_root_word(maple_ref_make(leaf, maple_type::leaf_range)));
		maple_set_height(mt, 1);
	}
	if (maple_root_is_node(old))
		maple_retire(mt, maple_root_ref(old), ULONG_MAX);
}

void mas_exact_fit(maple_write_state *wr)
{
	maple_state *mas = wr->mas;
	void *prev = wr->slots[mas->offset];
	rcu_assign_pointer(wr->slots[mas->offset], wr->entry);
	if (!prev != !wr->entry)
		maple_update_gap(mas->tree, wr->node, wr->type, mas->min, mas->max);
}

/* At most two slots change in place; a reader sees each index old or new. */
void mas_slot_store(maple_write_state *wr)
{
	maple_state *mas = wr->mas;
	unsigned off = mas->offset;
	void **slots = wr->slots;
	unsigned long *piv = wr->pivots;
	if (wr->offset_end == off + 1) {
		if (mas->index == wr->r_min) {
			rcu_assign_pointer(slots[off], wr->entry);
			rcu_assign_pointer(piv[off], mas->last);
		} else {
			rcu_assign_pointer(slots[off + 1], wr->entry);
			rcu_assign_pointer(piv[off], mas->index - 1);
		}
	} else {
		/* Old, new, old across two slots: not atomic for readers. */
		WARN_ON_ONCE(tree_rcu(mas->tree));
		slots[off + 1] = wr->entry;
		piv[off + 1] = mas->last;
		piv[off] = mas->index - 1;
	}
	maple_update_gap(mas->tree, wr->node, wr->type, mas->min, mas->max);
}

/* New slots at the end of the node (not in RCU mode). */
void mas_append(maple_write_state *wr)
{
	maple_state *mas = wr->mas;
	unsigned e = mas->end;
	unsigned ne = e + (wr->r_min != mas->index) + (wr->end_piv != mas->last);
	void **slots = wr->slots;
	unsigned long *piv = wr->pivots;
	void *content = slots[e];
	if (ne < maple_pivot_count(wr->type))
		piv[ne] = piv[e];
	if (ne == e + 1) {
		if (mas->last == wr->r_max) {
			slots[ne] = wr->entry;
			piv[e] = mas->index - 1;
		} else {
			slots[ne] = content;
			slots[e] = wr->entry;
			piv[e] = mas->last;
		}
	} else {
		slots[ne] = content;
		slots[ne - 1] = wr->entry;
		piv[ne - 1] = mas->last;
		piv[e] = mas->index - 1;
	}
	if (ne < maple_slots(wr->type) - 1)
		*maple_node_meta(wr->node, wr->type) = {(u8)ne, 0};
	mas->end = ne;
	if (!content || !wr->entry)
		maple_update_gap(mas->tree, wr->node, wr->type, mas->min, mas->max);
}

void mas_dispatch(maple_write_state *wr, maple_store_type type)
{
	switch (type) {
	case maple_store_type::store_root:
		mas_store_root(wr);
		break;
	case maple_store_type::new_root:
		mas_new_root(wr);
		break;
	case maple_store_type::exact_fit:
		mas_exact_fit(wr);
		break;
	case maple_store_type::slot_store:
		mas_slot_store(wr);
		break;
	case maple_store_type::append:
		mas_append(wr);
		break;
	case maple_store_type::node_store:
		maple_node_store(wr);
		break;
	case maple_store_type::spanning_store:
	case maple_store_type::split_store:
	case maple_store_type::rebalance:
		maple_rebuild(wr);
		break;
	case maple_store_type::invalid:
		BUG();
	}
}

/*
 * After a store the state stands on the slot holding index: found in the
 * same leaf for the stores that change one leaf, by a fresh walk otherwise.
 */
void mas_reposition(maple_write_state *wr, maple_store_type type)
{
	maple_state *mas = wr->mas;
	switch (type) {
	case maple_store_type::exact_fit:
	case maple_store_type::slot_store:
	case maple_store_type::append:
	case maple_store_type::node_store: {
		maple_node *leaf = wr->node;
		const unsigned long *piv = wr->pivots = maple_node_pivots(leaf, wr->type);
		unsigned off = wr_slot_of(piv, wr->type, mas->index);
		mas->node = (maple_node_ref)maple_ref_make(leaf, wr->type);
		mas->offset = off;
		mas->end = wr_node_end(leaf, wr->type, mas->max);
		mas->index = wr_slot_min(piv, off, mas->min);
		mas->last = wr_slot_max(piv, wr->type, off, mas->max);
		mas->status = maple_walk_status::active;
		break;
	}
	default:
		mas->status = maple_walk_status::start;
		maple_walk_raw(mas);
	}
}

/*
 * One store: classify, count, make sure of the nodes, change the tree,
 * reposition the state at the stored range. An insert refuses (-EEXIST)
 * anything that would overwrite an entry. Returns 0, -EEXIST or -ENOMEM
 * (the state then holds the error); *old receives the entry at the index.
 */
int mas_store_core(maple_state *mas, void *entry, gfp_mask gfp, bool insert, void **old)
{
	maple_path path;
	maple_write_state wr = {};
	wr.mas = mas;
	wr.entry = entry;
	wr.path = &path;
	if (old)
		*old = nullptr;
	if (maple_is_err(mas))
		return maple_error(mas);
	maple_store_type type = mas_store_type(&wr);
	if (insert) {
		bool taken;
		if (type == maple_store_type::store_root)
			taken = wr.content != nullptr;
		else if (type == maple_store_type::spanning_store)
			taken = true;
		else
			taken = wr.content || wr.r_max < mas->last;
		if (taken) {
			maple_reset(mas);
			return -EEXIST;
		}
	}
	unsigned need = mas_node_count(&wr, type);
	mas->store_type = type;
	mas->node_request = need;
	if (mas->flags & MAPLE_STATE_PREALLOC)
		BUG_ON(mas_nodes_held(mas) < need);
	else if (!mas_supply(mas, need, gfp))
		return -ENOMEM;
	mas_dispatch(&wr, type);
	/* A spanning store finds the old entry only on its way to the leaf. */
	if (old)
		*old = wr.content;
	mas->flags &= ~MAPLE_STATE_PREALLOC;
	mas_reposition(&wr, type);
	return 0;
}

/* The non-sleeping allocation a store under the tree's lock makes. */
constexpr gfp_mask store_gfp = GFP_NOWAIT | __GFP_NOWARN;
/* Erasure may not fail for memory. */
constexpr gfp_mask erase_gfp = GFP_KERNEL | __GFP_NOFAIL;

} // namespace

maple_node *maple_take_node(maple_state *mas)
{
	if (mas->alloc) {
		maple_node *node = mas->alloc;
		mas->alloc = nullptr;
		memset(node, 0, sizeof(*node));
		return node;
	}
	if (mas->sheaf && sheaf_object_count(mas->sheaf))
		return static_cast<maple_node *>(
		    slab_sheaf_take_object(maple_node_cache, __GFP_ZERO, mas->sheaf));
	WARN_ON_ONCE(1);
	return nullptr;
}

void maple_set_height(maple_tree *mt, unsigned height)
{
	mt->flags = (mt->flags & ~MAPLE_HEIGHT_MASK) | (height << MAPLE_HEIGHT_SHIFT);
}

void maple_replace_node(maple_tree *mt, maple_node *old_node, maple_node *new_node, maple_type type)
{
	unsigned long pw = old_node->parent;
	void *ref = maple_ref_make(new_node, type);
	new_node->parent = pw;
	if (maple_parent_is_root(pw)) {
		rcu_assign_pointer(mt->root, maple_root_word(ref));
	} else {
		maple_node *parent = maple_parent_node(pw);
		void **slots = maple_node_slots(parent, maple_internal_type(mt));
		rcu_assign_pointer(slots[maple_parent_slot(pw)], ref);
	}
}

namespace
{

void maple_free_rcu(maple_node *node)
{
	WARN_ON_ONCE(!maple_dead(node));
	kvfree_call_rcu(&node->dead.rcu, node);
}

/* Leaves freed together through the cache's bulk free. */
struct leaf_batch {
	void *nodes[16];
	unsigned count;

	void flush()
	{
		if (count)
			kmem_cache_free_batch(maple_node_cache, count, nodes);
		count = 0;
	}
	void add(maple_node *node)
	{
		if (count == ARRAY_SIZE(nodes))
			flush();
		nodes[count++] = node;
	}
};

} // namespace

/*
 * Retires the node `ref` and every descendant whose parent word still
 * points into the retired part (children that a new node adopted are
 * kept). Each node is marked dead and its type recorded; in RCU mode every
 * node is freed after a grace period, otherwise at once (leaves in bulk,
 * internal nodes after their children).
 */
void maple_retire(maple_tree *mt, void *ref, unsigned long max)
{
	bool rcu = tree_rcu(mt);
	leaf_batch batch = {};
	maple_postorder(
	    ref, max,
	    [](maple_node *node, void *child) {
		    return child && maple_parent_node(maple_ref_node(child)->parent) == node;
	    },
	    [&](maple_node *node, maple_type type) {
		    maple_mark_dead(node);
		    node->dead.type = type;
		    if (rcu) {
			    maple_free_rcu(node);
		    } else if (maple_is_leaf(type)) {
			    batch.add(node);
		    } else {
			    batch.flush();
			    kmem_cache_free(maple_node_cache, node);
		    }
	    });
	batch.flush();
}

unsigned long maple_leaf_gap(maple_node *node, maple_type type, unsigned long min,
			     unsigned long max)
{
	void **slots = maple_node_slots(node, type);
	unsigned long best = 0;
	if (type == maple_type::dense) {
		unsigned long run = 0;
		for (unsigned i = 0; i < maple_slots(type) && min + i <= max; i++) {
			run = slots[i] ? 0 : run + 1;
			best = ::max(best, run);
		}
		return best;
	}
	const unsigned long *piv = maple_node_pivots(node, type);
	unsigned end = wr_node_end(node, type, max);
	unsigned long start = min;
	for (unsigned i = 0; i <= end; i++) {
		unsigned long smax = wr_slot_max(piv, type, i, max);
		if (!slots[i])
			best = ::max(best, maple_range_size(start, smax));
		start = smax + 1;
	}
	return best;
}

unsigned long maple_node_gap(maple_node *node, maple_type type, unsigned long min,
			     unsigned long max)
{
	if (maple_is_leaf(type))
		return maple_leaf_gap(node, type, min, max);
	if (type == maple_type::arange)
		return node->ma.gap[node->ma.meta.gap];
	return 0;
}

/* Points the gap byte of an allocation-range node at its largest gap (scanning from the end). */
void maple_arange_set_max_gap(maple_node *node)
{
	unsigned end = node->ma.meta.end, best = end;
	for (unsigned i = end; i-- > 0;)
		if (node->ma.gap[i] > node->ma.gap[best])
			best = i;
	node->ma.meta.gap = best;
}

/*
 * After a change to node (limits min..max), brings the gap its parent
 * records for it up to date, and so on upwards while the parent's own
 * largest gap changes.
 */
void maple_update_gap(maple_tree *mt, maple_node *node, maple_type type, unsigned long min,
		      unsigned long max)
{
	if (mt->flags & MAPLE_ALLOC_RANGE)
		maple_propagate_gap(mt, node, maple_node_gap(node, type, min, max));
}

void maple_propagate_gap(maple_tree *mt, maple_node *node, unsigned long gap)
{
	if (!(mt->flags & MAPLE_ALLOC_RANGE))
		return;
	while (!maple_parent_is_root(node->parent)) {
		maple_node *parent = maple_parent_node(node->parent);
		unsigned slot = maple_parent_slot(node->parent);
		/* The parent must be an allocation-range node: check its own reference. */
		unsigned long ppw = parent->parent;
		void *pref = maple_parent_is_root(ppw)
				 ? maple_root_ref(maple_root_locked(mt))
				 : maple_parent_node(ppw)->ma.slot[maple_parent_slot(ppw)];
		BUG_ON(maple_ref_type(pref) != maple_type::arange);
		unsigned long *gaps = parent->ma.gap;
		maple_metadata *meta = &parent->ma.meta;
		if (gaps[slot] == gap)
			return;
		unsigned long old_max = gaps[meta->gap];
		store_once(gaps[slot], gap);
		if (slot == meta->gap) {
			if (gap < old_max)
				maple_arange_set_max_gap(parent);
		} else if (gap > old_max) {
			meta->gap = slot;
		}
		unsigned long new_max = gaps[meta->gap];
		if (new_max == old_max)
			return;
		gap = new_max;
		node = parent;
	}
}

int maple_preallocate(maple_state *mas, void *entry, gfp_mask gfp)
{
	maple_path path;
	maple_write_state wr = {};
	wr.mas = mas;
	wr.entry = entry;
	wr.path = &path;
	maple_reset(mas);
	maple_store_type type = mas_store_type(&wr);
	unsigned need = mas_node_count(&wr, type);
	mas->store_type = type;
	mas->node_request = need;
	maple_reset(mas);
	if (!mas_supply(mas, need, gfp)) {
		maple_release_unused(mas);
		mas_set_error(mas, -ENOMEM);
		return -ENOMEM;
	}
	mas->flags |= MAPLE_STATE_PREALLOC;
	return 0;
}

void maple_store_preallocated(maple_state *mas, void *entry)
{
	mas->flags |= MAPLE_STATE_PREALLOC;
	int err = mas_store_core(mas, entry, 0, false, nullptr);
	BUG_ON(err);
	maple_release_unused(mas);
}

void *maple_store(maple_state *mas, void *entry)
{
	void *old;
	if (mas->flags & MAPLE_STATE_PREALLOC) {
		BUG_ON(mas_store_core(mas, entry, 0, false, &old));
	} else if (mas_store_core(mas, entry, store_gfp, false, &old)) {
		return nullptr;
	}
	maple_release_unused(mas);
	return old;
}

int maple_store_alloc(maple_state *mas, void *entry, gfp_mask gfp)
{
	do {
		(void)mas_store_core(mas, entry, store_gfp, false, nullptr);
	} while (maple_nomem_retry(mas, gfp));
	int err = maple_error(mas);
	maple_release_unused(mas);
	return err;
}

int maple_insert(maple_state *mas, void *entry)
{
	if (!maple_is_err(mas))
		maple_reset(mas);
	return mas_store_core(mas, entry, store_gfp, true, nullptr);
}

void *maple_erase_here(maple_state *mas)
{
	maple_reset(mas);
	void *entry = maple_walk_raw(mas);
	if (!entry)
		return nullptr;
	unsigned long index = mas->index, last = mas->last;
	for (;;) {
		maple_reset(mas);
		mas->index = index;
		mas->last = last;
		if (mas_store_core(mas, nullptr, store_gfp, false, nullptr) != -ENOMEM)
			break;
		if (!maple_nomem_retry(mas, erase_gfp))
			break;
	}
	return entry == MAPLE_ZERO_ENTRY ? nullptr : entry;
}

bool maple_nomem_retry(maple_state *mas, gfp_mask gfp) NO_THREAD_SAFETY_ANALYSIS
{
	if (maple_error(mas) != -ENOMEM)
		return false;
	maple_tree *mt = mas->tree;
	unsigned need = mas->node_request;
	mas->status = maple_walk_status::start;
	bool got;
	if (gfpflags_allow_blocking(gfp) && !tree_extern_lock(mt)) {
		mtree_unlock(mt);
		got = mas_supply(mas, need, gfp);
		mtree_lock(mt);
	} else {
		WARN_ON_ONCE(!gfpflags_allow_blocking(gfp) && tree_extern_lock(mt));
		got = mas_supply(mas, need, gfp);
	}
	if (!got)
		return false;
	maple_reset(mas);
	return true;
}

void maple_release_unused(maple_state *mas)
{
	mas->flags &= ~MAPLE_STATE_PREALLOC;
	if (mas->alloc) {
		kmem_cache_free(maple_node_cache, mas->alloc);
		mas->alloc = nullptr;
	}
	if (mas->sheaf) {
		sheaf_give_back(maple_node_cache, GFP_KERNEL, mas->sheaf);
		mas->sheaf = nullptr;
	}
}
