/*
 * The xarray's nodes: allocation from the cursor's spares or the shared node
 * cache, growing and shrinking the tree, removing nodes left empty, pushing
 * a multi-index entry down a level, splitting one, and freeing a dropped
 * subtree after a grace period (every slot reads "retry" first, so a
 * reader still inside restarts).
 */
#include "xarray_internal.h"

/* The marks of an empty head: none, except "index 0 is free" for allocating arrays. */
void xa_head_marks_reset(xarray *xa)
{
	xa->xa_flags &= ~XA_FLAGS_MARK_MASK;
	if (xa_track_free(xa) && !xa_zero_busy(xa))
		aggregate_set(xa, XA_FREE_MARK);
}

static void node_free(xarray_node *node)
{
	node->array = XA_RCU_FREE;
	call_rcu(&node->rcu_head, xarray_node_rcu_free);
}

/* A node for the tree: the cursor's spare first, else one from the cache without sleeping. */
xarray_node *xas_alloc(xarray_cursor *xas, unsigned shift)
{
	xarray_node *parent = xas->node;
	xarray_node *node = xas->alloc;

	if (node) {
		xas->alloc = node->parent;
		KLIBC(memset)(node->slots, 0, sizeof(node->slots));
		KLIBC(memset)(node->marks, 0, sizeof(node->marks));
	} else {
		gfp_mask gfp = GFP_NOWAIT | __GFP_NOWARN;
		if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
			gfp |= __GFP_ACCOUNT;
		node = static_cast<xarray_node *>(
		    kmem_cache_alloc_lru_noprof(radix_tree_node_cachep, xas->lru, gfp));
		if (!node) {
			xas_set_err(xas, -ENOMEM);
			return nullptr;
		}
	}
	if (parent) {
		node->offset = xas->offset;
		parent->count++;
		xas_update(xas, parent);
	} else {
		node->offset = 0;
	}
	node->shift = u8(shift);
	node->count = 0;
	node->nr_values = 0;
	node->parent = parent;
	node->array = xas->xa;
	return node;
}

/* Drops a subtree: every slot reads "retry" before its node is queued for freeing. */
void xas_free_subtree(const xarray_cursor *xas, xarray_node *top)
{
	xa_subtree_walk(
	    top,
	    [](xarray_node *node, unsigned offset, void *entry) {
		    if (entry)
			    RCU_INIT_POINTER(node->slots[offset], XA_RETRY_ENTRY);
	    },
	    [xas](xarray_node *node) {
		    node->count = 0;
		    node->nr_values = 0;
		    xas_update(xas, node);
		    node_free(node);
	    });
}

/* Moves a lone entry in slot 0 of the top node up into the head, level by level. */
static void xas_shrink(xarray_cursor *xas, xarray_node *node)
{
	xarray *xa = xas->xa;

	while (node->count == 1) {
		void *entry = node->slots[0];
		if (!entry)
			break;
		if (!xa_is_node(entry) && node->shift)
			break;
		if (xa_is_zero(entry) && xa_zero_busy(xa))
			entry = nullptr;
		xas->node = XAS_BOUNDS;
		RCU_INIT_POINTER(xa->xa_head, entry);
		if (xa_track_free(xa) && !xa_node_get_mark(node, 0, XA_FREE_MARK))
			aggregate_clear(xa, XA_FREE_MARK);
		node->count = 0;
		node->nr_values = 0;
		if (!xa_is_node(entry))
			RCU_INIT_POINTER(node->slots[0], XA_RETRY_ENTRY);
		xas_update(xas, node);
		node_free(node);
		if (!xa_is_node(entry))
			break;
		node = xa_to_node(entry);
		node->parent = nullptr;
	}
}

/* Frees `node` and its ancestors while they are empty, then shrinks the top. */
static void xas_delete_empty(xarray_cursor *xas, xarray_node *node)
{
	xarray *xa = xas->xa;

	while (!node->count) {
		xarray_node *parent = node->parent;
		unsigned offset = node->offset;
		node_free(node);
		if (!parent) {
			RCU_INIT_POINTER(xa->xa_head, nullptr);
			xa_head_marks_reset(xa);
			xas->node = XAS_BOUNDS;
			return;
		}
		RCU_INIT_POINTER(parent->slots[offset], nullptr);
		parent->count--;
		xas->node = parent;
		xas->offset = u8(offset);
		xas_update(xas, parent);
		node = parent;
	}
	if (!node->parent)
		xas_shrink(xas, node);
}

void xas_update_node(xarray_cursor *xas, xarray_node *node, int count, int values)
{
	if (!count && !values)
		return;
	node->count = u8(node->count + count);
	node->nr_values = u8(node->nr_values + values);
	xas_update(xas, node);
	if (count < 0)
		xas_delete_empty(xas, node);
}

/* After a failed allocation: removes the nodes the failed walk left empty. */
void xas_tidy(xarray_cursor *xas, xarray_node *at)
{
	xarray_cursor tmp = *xas;
	if (!at) {
		void *head = xa_head_locked(tmp.xa);
		if (xa_is_node(head))
			xas_shrink(&tmp, xa_to_node(head));
		return;
	}
	tmp.node = at;
	if (!at->count)
		xas_delete_empty(&tmp, at);
	else if (!at->parent)
		xas_shrink(&tmp, at);
}

/*
 * Makes slots a..b of a node self-contained: an entry whose run continues
 * past b keeps the slots after b under a first slot of its own (with its
 * marks). Slots before a need nothing: their siblings still name the entry.
 */
void xa_isolate_slots(xarray_node *node, unsigned b)
{
	if (b >= XA_CHUNK_MASK)
		return;
	void *next = node->slots[b + 1];
	if (!xa_is_sibling(next) || xa_to_sibling(next) > b)
		return;
	unsigned owner = xa_to_sibling(next);
	void *entry = node->slots[owner];
	for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++)
		if (xa_node_get_mark(node, owner, mark))
			xa_node_set_mark(node, b + 1, mark);
	rcu_assign_pointer(node->slots[b + 1], entry);
	for (unsigned s = b + 2; s < XA_CHUNK_SIZE && node->slots[s] == xa_mk_sibling(owner); s++)
		rcu_assign_pointer(node->slots[s], xa_mk_sibling(b + 1));
}

/*
 * Replaces the leaf entry that covers slot `offset` of `node` (an inner
 * level) by a child node holding the same entry in all sixteen slots, so
 * that a store can change part of it.
 */
xarray_node *xas_push_down(xarray_cursor *xas, xarray_node *node, unsigned offset)
{
	unsigned owner;
	void *entry = slot_resolved(node, offset, &owner);

	xa_isolate_slots(node, offset);
	xas->node = node;
	xas->offset = u8(offset);
	xarray_node *child = xas_alloc(xas, node->shift - XA_CHUNK_SHIFT);
	if (!child)
		return nullptr;
	node->count--; /* the slot was occupied before and stays occupied */
	child->slots[0] = entry;
	for (unsigned s = 1; s < XA_CHUNK_SIZE; s++)
		child->slots[s] = xa_mk_sibling(0);
	child->count = XA_CHUNK_SIZE;
	child->nr_values = xa_is_value(entry) ? XA_CHUNK_SIZE : 0;
	for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
		if (xa_node_get_mark(node, owner, mark)) {
			xa_node_set_mark(child, 0, mark);
			xa_node_set_mark(node, offset, mark);
		}
	}
	rcu_assign_pointer(node->slots[offset], xa_mk_node(child));
	if (xa_is_value(entry))
		node->nr_values--;
	xas_update(xas, child);
	xas_update(xas, node);
	return child;
}

/* Adds nodes above the top until it has the given shift. */
bool xas_grow(xarray_cursor *xas, void *head, unsigned target)
{
	xarray *xa = xas->xa;
	int shift = xa_is_node(head) ? xa_to_node(head)->shift : -XA_CHUNK_SHIFT;

	xas->node = nullptr;
	while (shift < int(target)) {
		shift += XA_CHUNK_SHIFT;
		xarray_node *node = xas_alloc(xas, unsigned(shift));
		if (!node)
			return false;
		node->count = 1;
		if (xa_is_value(head))
			node->nr_values = 1;
		node->slots[0] = head;
		for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
			if (xa_track_free(xa) && mark == XA_FREE_MARK) {
				node->marks[mark] = (1UL << XA_CHUNK_SIZE) - 1;
				if (!xa_marked(xa, mark)) {
					xa_node_clear_mark(node, 0, mark);
					aggregate_set(xa, mark);
				}
			} else if (xa_marked(xa, mark)) {
				xa_node_set_mark(node, 0, mark);
			}
		}
		if (xa_is_node(head)) {
			xa_to_node(head)->offset = 0;
			rcu_assign_pointer(xa_to_node(head)->parent, node);
		}
		head = xa_mk_node(node);
		rcu_assign_pointer(xa->xa_head, head);
		xas_update(xas, node);
	}
	return true;
}

static void chain_spare(xarray_cursor *xas, xarray_node *node)
{
	node->parent = xas->alloc;
	xas->alloc = node;
	xas->node = XAS_RESTART;
}

static void *node_cache_alloc(const xarray_cursor *xas, gfp_mask gfp)
{
	if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
		gfp |= __GFP_ACCOUNT;
	return kmem_cache_alloc_lru_noprof(radix_tree_node_cachep, xas->lru, gfp);
}

extern "C" {

void xas_free_spare(xarray_cursor *xas)
{
	while (xas->alloc) {
		xarray_node *node = xas->alloc;
		xas->alloc = node->parent;
		node->parent = nullptr;
		kmem_cache_free(radix_tree_node_cachep, node);
	}
}

bool xas_retry_alloc(xarray_cursor *xas, gfp_mask gfp)
{
	if (xas_error(xas) != -ENOMEM) {
		xas_free_spare(xas);
		return false;
	}
	void *node = node_cache_alloc(xas, gfp);
	if (!node)
		return false;
	chain_spare(xas, static_cast<xarray_node *>(node));
	return true;
}

bool xas_retry_alloc_unlocked(xarray_cursor *xas, gfp_mask gfp) NO_THREAD_SAFETY_ANALYSIS
{
	if (xas_error(xas) != -ENOMEM) {
		xas_free_spare(xas);
		return false;
	}
	void *node;
	if (gfpflags_allow_blocking(gfp)) {
		u32 kind = xas->xa->xa_flags & XA_FLAGS_LOCK_MASK;
		if (kind == XA_FLAGS_LOCK_IRQ)
			xas_unlock_irq(xas);
		else if (kind == XA_FLAGS_LOCK_BH)
			xa_unlock_bh(xas->xa);
		else
			xas_unlock(xas);
		node = node_cache_alloc(xas, gfp);
		if (kind == XA_FLAGS_LOCK_IRQ)
			xas_lock_irq(xas);
		else if (kind == XA_FLAGS_LOCK_BH)
			xa_lock_bh(xas->xa);
		else
			xas_lock(xas);
	} else {
		node = node_cache_alloc(xas, gfp);
	}
	if (!node)
		return false;
	chain_spare(xas, static_cast<xarray_node *>(node));
	return true;
}

unsigned xas_split_step_order(unsigned order)
{
	if (order % XA_CHUNK_SHIFT)
		return order - order % XA_CHUNK_SHIFT;
	return order ? order - 1 : 0;
}

void xas_split_prepare(xarray_cursor *xas, void *entry, unsigned order, gfp_mask gfp)
{
	unsigned level = order - order % XA_CHUNK_SHIFT;
	(void)entry;

	if (xas_error(xas) || level <= xas->shift)
		return;
	if (WARN_ON_ONCE(level > xas->shift + XA_CHUNK_SHIFT)) {
		xas_set_err(xas, -ENOMEM);
		return;
	}
	for (unsigned n = 1u << (order % XA_CHUNK_SHIFT); n; n--) {
		void *node = node_cache_alloc(xas, gfp);
		if (!node) {
			xas_set_err(xas, -ENOMEM);
			return;
		}
		static_cast<xarray_node *>(node)->parent = xas->alloc;
		xas->alloc = static_cast<xarray_node *>(node);
	}
}

void xas_split_once(xarray_cursor *xas, void *entry, unsigned order)
{
	unsigned new_order = xas->shift + unsigned(31 - __builtin_clz(xas->sibs + 1u));
	unsigned level = order - order % XA_CHUNK_SHIFT;

	if (xas_error(xas))
		return;
	if (!order || xas_split_step_order(order) != new_order ||
	    !is_power_of_2(unsigned(xas->sibs) + 1)) {
		xas_set_err(xas, -EINVAL);
		return;
	}
	u8 cursor_shift = xas->shift;
	xas->shift = u8(level);
	void *curr = xas_load(xas);
	xas->shift = cursor_shift;
	if (!xas_is_node(xas) || xas->node->shift != level || !curr || xa_is_internal(curr)) {
		if (!xas_error(xas))
			xas_set_err(xas, -EINVAL);
		return;
	}
	xarray_node *node = xas->node;
	unsigned first = xas->offset;
	bool marks[XA_MAX_MARKS];
	for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++)
		marks[mark] = xa_node_get_mark(node, first, mark);

	if (order % XA_CHUNK_SHIFT) {
		/* Within the node: every slot of the run becomes an entry of its own. */
		unsigned slots = 1u << (order % XA_CHUNK_SHIFT);
		int values = int(slots) * (int(xa_is_value(entry)) - int(xa_is_value(curr)));
		for (unsigned s = first; s < first + slots; s++) {
			for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++)
				if (marks[mark])
					xa_node_set_mark(node, s, mark);
			rcu_assign_pointer(node->slots[s], entry);
		}
		xas_update_node(xas, node, 0, values);
	} else {
		/* Across a level: one child node holding the smaller entries. */
		unsigned run = xas->sibs + 1u;
		xas->offset = u8(first);
		xarray_node *child = xas_alloc(xas, level - XA_CHUNK_SHIFT);
		if (!child)
			return;
		node->count--;
		for (unsigned s = 0; s < XA_CHUNK_SIZE; s++) {
			bool head = s % run == 0;
			child->slots[s] = head ? entry : xa_mk_sibling(s - s % run);
			for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++)
				if (head && marks[mark])
					xa_node_set_mark(child, s, mark);
		}
		child->count = XA_CHUNK_SIZE;
		child->nr_values = xa_is_value(entry) ? XA_CHUNK_SIZE : 0;
		rcu_assign_pointer(node->slots[first], xa_mk_node(child));
		if (xa_is_value(curr))
			node->nr_values--;
		xas_update(xas, child);
		xas_update(xas, node);
	}
	xas->node = XAS_RESTART;
}

void xa_node_delete(xarray_node *node, xa_update_node_t update)
{
	unsigned long index = 0;
	for (const xarray_node *n = node; n->parent; n = n->parent)
		index += static_cast<unsigned long>(n->offset) << n->parent->shift;
	XA_CURSOR(xas, node->array, index);
	xas.shift = u8(node->shift + XA_CHUNK_SHIFT);
	xas.update = update;
	(void)xas_store_entry(&xas, nullptr);
}

} /* extern "C" */
