/*
 * Maple tree operations: insert, store and erase ranges, search and fill
 * free ranges (lowest or highest first, or cyclically), destroy a tree and
 * duplicate one node for node. They take the tree's lock themselves; the
 * state-level searches expect the caller to hold it. The "maple_node"
 * cache is made here at start-up.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/kernel.h>

#include "maple_internal.h"

namespace
{

/*
 * What the store and insert operations refuse: internal values up to the
 * retry entry (with a warning), and a range that ends before it starts.
 */
bool store_args_bad(const void *entry, unsigned long first, unsigned long last)
{
	if (WARN_ON_ONCE(maple_is_internal(entry) &&
			 (uintptr_t)entry <= (uintptr_t)MAPLE_RETRY_ENTRY))
		return true;
	return last < first;
}

/* The allocating operations refuse every reserved internal value. */
bool refused_alloc_entry(const void *entry)
{
	return maple_is_internal(entry) && (uintptr_t)entry <= 4095;
}

bool gap_args_bad(unsigned long min, unsigned long max, unsigned long size)
{
	return max < min || size == 0 || max - min < size - 1;
}

/* One level of a free-range search. */
struct gap_level {
	maple_node *node;
	unsigned long min, max;
	maple_type type;
	int off;
	int end;
};

gap_level gap_enter(void *ref, unsigned long min, unsigned long max, unsigned long at)
{
	gap_level lv;
	lv.node = maple_ref_node(ref);
	lv.type = maple_ref_type(ref);
	lv.min = min;
	lv.max = max;
	lv.end = wr_node_end(lv.node, lv.type, max);
	lv.off = wr_slot_of(maple_node_pivots(lv.node, lv.type), lv.type, at);
	return lv;
}

/*
 * Searches the tree for the lowest (or highest, rev) empty range of size
 * indices inside [min, max]: internal slots are skipped when they lie
 * outside the bounds or, in allocation-range trees, record a smaller gap;
 * leaf slots qualify when empty and their overlap with the bounds is big
 * enough.
 */
int gap_search(maple_state *mas, unsigned long min, unsigned long max, unsigned long size, bool rev)
{
	maple_tree *mt = mas->tree;
	gap_level stack[MAPLE_PATH_MAX];
	unsigned d = 0;
	stack[0] = gap_enter(maple_root_ref(maple_root_locked(mt)), 0, ULONG_MAX, rev ? max : min);
	for (;;) {
		gap_level *lv = &stack[d];
		const unsigned long *piv = maple_node_pivots(lv->node, lv->type);
		if (lv->off < 0 || lv->off > lv->end ||
		    (!rev && wr_slot_min(piv, lv->off, lv->min) > max) ||
		    (rev && wr_slot_max(piv, lv->type, lv->off, lv->max) < min)) {
			if (d == 0)
				return -EBUSY;
			d--;
			stack[d].off += rev ? -1 : 1;
			continue;
		}
		unsigned long smin = wr_slot_min(piv, lv->off, lv->min);
		unsigned long smax = wr_slot_max(piv, lv->type, lv->off, lv->max);
		void *slot = maple_node_slots(lv->node, lv->type)[lv->off];
		int step = rev ? -1 : 1;
		if (maple_is_leaf(lv->type)) {
			unsigned long lo = ::max(smin, min), hi = ::min(smax, max);
			if (!slot && lo <= hi && hi - lo >= size - 1) {
				mas->index = rev ? hi - size + 1 : lo;
				mas->last = rev ? hi : lo + size - 1;
				return 0;
			}
			lv->off += step;
			continue;
		}
		if ((rev ? smin > max : smax < min) ||
		    (lv->type == maple_type::arange && lv->node->ma.gap[lv->off] < size)) {
			lv->off += step;
			continue;
		}
		BUG_ON(d + 1 >= MAPLE_PATH_MAX);
		stack[d + 1] =
		    gap_enter(slot, smin, smax, rev ? ::min(max, smax) : ::max(min, smin));
		d++;
	}
}

int find_gap(maple_state *mas, unsigned long min, unsigned long max, unsigned long size, bool rev)
{
	if (gap_args_bad(min, max, size))
		return -EINVAL;
	maple_reset(mas);
	void *root = maple_root_locked(mas->tree);
	if (maple_root_is_node(root))
		return gap_search(mas, min, max, size, rev);
	if (root && min == 0) {
		/* A single entry holds index 0. */
		if (max == 0 || max < size)
			return -EBUSY;
		mas->index = rev ? max - size + 1 : 1;
		mas->last = rev ? max : size;
		return 0;
	}
	mas->index = rev ? max - size + 1 : min;
	mas->last = rev ? max : min + size - 1;
	return 0;
}

int reserve_range(maple_tree *mt, unsigned long *start, void *entry, unsigned long size,
		  unsigned long min, unsigned long max, gfp_mask gfp, bool rev)
{
	if (!(mt->flags & MAPLE_ALLOC_RANGE))
		return -EINVAL;
	if (WARN_ON_ONCE(refused_alloc_entry(entry)))
		return -EINVAL;
	MAPLE_STATE(mas, mt, 0, 0);
	mtree_lock(mt);
	int ret;
	for (;;) {
		ret = find_gap(&mas, min, max, size, rev);
		if (ret)
			break;
		ret = maple_insert(&mas, entry);
		if (ret != -ENOMEM || !maple_nomem_retry(&mas, gfp))
			break;
	}
	if (!ret)
		*start = mas.index;
	maple_release_unused(&mas);
	mtree_unlock(mt);
	return ret;
}

/* Frees the nodes of a copy that failed part-way (unfilled children have parent word 0). */
void dup_free(void *ref, unsigned long max)
{
	maple_postorder(
	    ref, max,
	    [](maple_node *, void *child) {
		    if (!child)
			    return false;
		    if (maple_ref_node(child)->parent)
			    return true;
		    kmem_cache_free(maple_node_cache, maple_ref_node(child));
		    return false;
	    },
	    [](maple_node *node, maple_type) { kmem_cache_free(maple_node_cache, node); });
}

/*
 * Copies the node of one level into its new node and allocates all its
 * children at once (zeroed); on failure the remaining slots are cleared.
 */
bool dup_node(const maple_node *src, maple_node *dst, maple_type type, gfp_mask gfp,
	      unsigned long parent_word, unsigned long max)
{
	*dst = *src;
	dst->parent = parent_word;
	if (maple_is_leaf(type))
		return true;
	void **slots = maple_node_slots(dst, type);
	unsigned end = wr_node_end(dst, type, max);
	for (unsigned j = 0; j <= end; j++) {
		auto *child = static_cast<maple_node *>(kmem_cache_zalloc(maple_node_cache, gfp));
		if (!child) {
			for (; j <= end; j++)
				slots[j] = nullptr;
			return false;
		}
		slots[j] = (void *)((uintptr_t)child | ((uintptr_t)slots[j] & ~MAPLE_NODE_MASK));
	}
	return true;
}

} // namespace

int maple_find_gap(maple_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
	return find_gap(mas, min, max, size, false);
}

int maple_find_gap_rev(maple_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
	return find_gap(mas, min, max, size, true);
}

int mtree_add_range(maple_tree *mt, unsigned long first, unsigned long last, void *entry,
		    gfp_mask gfp)
{
	if (store_args_bad(entry, first, last))
		return -EINVAL;
	MAPLE_STATE(mas, mt, first, last);
	mtree_lock(mt);
	int ret;
	do {
		ret = maple_insert(&mas, entry);
	} while (ret == -ENOMEM && maple_nomem_retry(&mas, gfp));
	maple_release_unused(&mas);
	mtree_unlock(mt);
	return ret;
}

int mtree_insert(maple_tree *mt, unsigned long index, void *entry, gfp_mask gfp)
{
	return mtree_add_range(mt, index, index, entry, gfp);
}

int mtree_put_range(maple_tree *mt, unsigned long index, unsigned long last, void *entry,
		    gfp_mask gfp)
{
	if (store_args_bad(entry, index, last))
		return -EINVAL;
	MAPLE_STATE(mas, mt, index, last);
	mtree_lock(mt);
	int ret = maple_store_alloc(&mas, entry, gfp);
	mtree_unlock(mt);
	return ret;
}

void *mtree_erase(maple_tree *mt, unsigned long index)
{
	MAPLE_STATE(mas, mt, index, index);
	mtree_lock(mt);
	void *entry = maple_erase_here(&mas);
	maple_release_unused(&mas);
	mtree_unlock(mt);
	return entry;
}

int mtree_reserve_range(maple_tree *mt, unsigned long *start, void *entry, unsigned long size,
			unsigned long min, unsigned long max, gfp_mask gfp)
{
	return reserve_range(mt, start, entry, size, min, max, gfp, false);
}

int mtree_reserve_range_rev(maple_tree *mt, unsigned long *start, void *entry, unsigned long size,
			    unsigned long min, unsigned long max, gfp_mask gfp)
{
	return reserve_range(mt, start, entry, size, min, max, gfp, true);
}

int mtree_reserve_cyclic(maple_tree *mt, unsigned long *start, void *entry, unsigned long min,
			 unsigned long max, unsigned long *next, gfp_mask gfp)
{
	if (!(mt->flags & MAPLE_ALLOC_RANGE))
		return -EINVAL;
	if (WARN_ON_ONCE(refused_alloc_entry(entry)))
		return -EINVAL;
	MAPLE_STATE(mas, mt, 0, 0);
	mtree_lock(mt);
	int ret;
	for (;;) {
		unsigned long from = ::max(*next, min);
		ret = from > max ? -EBUSY : find_gap(&mas, from, max, 1, false);
		if (ret == -EBUSY && from > min) {
			ret = find_gap(&mas, min, max, 1, false);
			if (!ret)
				ret = 1;
		}
		if (ret < 0)
			break;
		int err = maple_insert(&mas, entry);
		if (err == -ENOMEM && maple_nomem_retry(&mas, gfp))
			continue;
		if (err)
			ret = err;
		break;
	}
	if (ret >= 0) {
		if ((mt->flags & MAPLE_ALLOC_WRAPPED) && ret == 0) {
			mt->flags &= ~MAPLE_ALLOC_WRAPPED;
			ret = 1;
		}
		*start = mas.index;
		*next = mas.index + 1;
		if (mas.index == ULONG_MAX)
			mt->flags |= MAPLE_ALLOC_WRAPPED;
	}
	maple_release_unused(&mas);
	mtree_unlock(mt);
	return ret;
}

void mtree_destroy_all(maple_tree *mt)
{
	mtree_lock(mt);
	void *root = mt->root;
	rcu_assign_pointer(mt->root, nullptr);
	if (maple_root_is_node(root))
		maple_retire(mt, maple_root_ref(root), ULONG_MAX);
	maple_set_height(mt, 0);
	mtree_unlock(mt);
}

/*
 * Copies the source tree depth first, node for node: each node is copied
 * byte for byte with its parent word pointing at its new parent, and an
 * internal node's children are all allocated before its first child is
 * copied. Entries are shared, not copied.
 */
static int dup_all(maple_tree *src, maple_tree *dst, gfp_mask gfp)
{
	void *root = maple_root_locked(src);
	if (!maple_root_is_node(root)) {
		dst->flags = src->flags;
		rcu_assign_pointer(dst->root, root);
		return 0;
	}
	struct frame {
		maple_node *from;
		maple_node *to;
		unsigned long max;
		maple_type type;
		u8 next;
		u8 end;
	} stack[MAPLE_PATH_MAX];
	void *ref = maple_root_ref(root);
	maple_type type = maple_ref_type(ref);
	auto *top = static_cast<maple_node *>(kmem_cache_zalloc(maple_node_cache, gfp));
	if (!top)
		return -ENOMEM;
	void *new_ref = maple_ref_make(top, type);
	bool ok = dup_node(maple_ref_node(ref), top, type, gfp, maple_root_parent(dst), ULONG_MAX);
	unsigned sp = 0;
	if (ok && !maple_is_leaf(type))
		stack[sp++] = {maple_ref_node(ref),
			       top,
			       ULONG_MAX,
			       type,
			       0,
			       (u8)wr_node_end(top, type, ULONG_MAX)};
	while (ok && sp) {
		frame *f = &stack[sp - 1];
		if (f->next > f->end) {
			sp--;
			continue;
		}
		unsigned j = f->next++;
		void *from_ref = maple_node_slots(f->from, f->type)[j];
		void *to_ref = maple_node_slots(f->to, f->type)[j];
		maple_type ct = maple_ref_type(from_ref);
		unsigned long cmax =
		    wr_slot_max(maple_node_pivots(f->from, f->type), f->type, j, f->max);
		unsigned long word = (uintptr_t)f->to | (maple_ref_node(from_ref)->parent & 0xff);
		ok =
		    dup_node(maple_ref_node(from_ref), maple_ref_node(to_ref), ct, gfp, word, cmax);
		if (ok && !maple_is_leaf(ct)) {
			BUG_ON(sp >= MAPLE_PATH_MAX);
			stack[sp++] = {maple_ref_node(from_ref),
				       maple_ref_node(to_ref),
				       cmax,
				       ct,
				       0,
				       (u8)wr_node_end(maple_ref_node(to_ref), ct, cmax)};
		}
	}
	if (!ok) {
		dup_free(new_ref, ULONG_MAX);
		return -ENOMEM;
	}
	dst->flags = src->flags;
	rcu_assign_pointer(dst->root, maple_root_word(new_ref));
	return 0;
}

int mtree_dup_all(maple_tree *src, maple_tree *dst, gfp_mask gfp) NO_THREAD_SAFETY_ANALYSIS
{
	if ((src->flags ^ dst->flags) & ~MAPLE_HEIGHT_MASK)
		return -EINVAL;
	/* Trees under their user's lock may be copied with sleeping allocations. */
	bool own_locks = (src->flags & MAPLE_LOCK_MASK) != MAPLE_LOCK_EXTERN;
	if (own_locks) {
		mtree_lock(dst);
		mtree_lock(src);
	}
	int ret = dst->root ? -EINVAL : dup_all(src, dst, gfp);
	if (own_locks) {
		mtree_unlock(src);
		mtree_unlock(dst);
	}
	return ret;
}

void maple_tree_boot_init(void)
{
	if (maple_node_cache)
		return;
	cache_create_args args = {};
	args.align = MAPLE_NODE_SIZE;
	args.sheaf_capacity = 32;
	maple_node_cache =
	    __kmem_cache_create_args("maple_node", MAPLE_NODE_SIZE, &args, SLABF_PANIC);
}
