/*
 * The xarray (see include/norva/xarray.h for the entry encoding).
 *
 * Writers hold the array's lock and publish every slot with
 * rcu_assign_pointer after the node behind it is complete; readers under the
 * RCU read lock see either the old or the new contents of a slot. Nodes that
 * leave the tree are freed after a grace period, and every slot of a dropped
 * subtree holds the retry entry first, so a reader still inside restarts.
 *
 * Stores come in two kinds:
 * - a single-index store (order 0) resolves the entry that covers the index
 *   and replaces (or erases) that whole entry, multi-index or not;
 * - a store over a range of slots (a multi-index cursor, or a chunk of
 *   xa_store_range) changes exactly those indices: an entry of a higher level
 *   that covers part of the range is first pushed down one level at a time,
 *   and an entry that runs out of the range keeps the indices outside it.
 */
#include <norva/bug.h>
#include <norva/kernel.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/xarray.h>

namespace
{

inline void *xa_error_entry(int err)
{
	return xa_mk_internal(err);
}

inline void xas_update(const xarray_cursor *xas, xarray_node *node)
{
	if (xas->update)
		xas->update(node);
}

/* First index of slot `offset` of `node`, keeping the index bits above the node. */
inline unsigned long slot_start(unsigned long index, const xarray_node *node, unsigned offset)
{
	unsigned long span = xa_node_span(node);
	return (index & ~(span - 1)) + (static_cast<unsigned long>(offset) << node->shift);
}

inline unsigned own_offset(unsigned long index, const xarray_node *node)
{
	return (index >> node->shift) & XA_CHUNK_MASK;
}

/* The entry a slot stands for, following sibling links to the slot holding it. */
inline void *slot_resolved(const xarray_node *node, unsigned offset, unsigned *first)
{
	void *entry = xa_node_slot(node, offset);
	while (xa_is_sibling(entry)) {
		offset = xa_to_sibling(entry);
		entry = xa_node_slot(node, offset);
	}
	if (first)
		*first = offset;
	return entry;
}

inline void aggregate_set(xarray *xa, xa_mark_t mark)
{
	xa->xa_flags |= XA_FLAGS_MARK(mark);
}

inline void aggregate_clear(xarray *xa, xa_mark_t mark)
{
	xa->xa_flags &= ~XA_FLAGS_MARK(mark);
}

/* The marks of an empty head: none, except "index 0 is free" for allocating arrays. */
void head_marks_reset(xarray *xa)
{
	xa->xa_flags &= ~XA_FLAGS_MARK_MASK;
	if (xa_track_free(xa) && !xa_zero_busy(xa))
		aggregate_set(xa, XA_FREE_MARK);
}

/* The last index the cursor's range covers (saturating). */
unsigned long xas_last_index(const xarray_cursor *xas)
{
	u64 last = u64(xas->index) + ((u64(xas->sibs) + 1) << xas->shift) - 1;
	return last > 0xffffffffull ? ~0UL : static_cast<unsigned long>(last);
}

void node_free(xarray_node *node)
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
void free_subtree(const xarray_cursor *xas, xarray_node *top)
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
void xas_shrink(xarray_cursor *xas, xarray_node *node)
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
void xas_delete_empty(xarray_cursor *xas, xarray_node *node)
{
	xarray *xa = xas->xa;

	while (!node->count) {
		xarray_node *parent = node->parent;
		unsigned offset = node->offset;
		node_free(node);
		if (!parent) {
			RCU_INIT_POINTER(xa->xa_head, nullptr);
			head_marks_reset(xa);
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

void update_node(xarray_cursor *xas, xarray_node *node, int count, int values)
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
		void *head = tmp.xa->xa_head;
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
void isolate_slots(xarray_node *node, unsigned b)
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
xarray_node *push_down(xarray_cursor *xas, xarray_node *node, unsigned offset)
{
	unsigned owner;
	void *entry = slot_resolved(node, offset, &owner);

	isolate_slots(node, offset);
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

/*
 * Positions the cursor at the head for a store and returns what the head
 * slot holds; *level is the level of the head slot (the top node's shift
 * plus 4, or 0 when the head itself is the target).
 */
void *store_walk_top(xarray_cursor *xas, bool create, unsigned *level)
{
	xarray *xa = xas->xa;
	void *head = xa->xa_head;
	unsigned long last = xas_last_index(xas);
	bool need_node = last || xas->shift || xas->sibs;

	xas->node = nullptr;
	if (!create) {
		if (!xa_is_node(head)) {
			if (!head || xas->index) {
				xas->node = XAS_BOUNDS;
				return nullptr;
			}
			*level = 0;
			return head;
		}
		xarray_node *top = xa_to_node(head);
		if (xas->index > xa_node_span(top) - 1) {
			xas->node = XAS_BOUNDS;
			return nullptr;
		}
		/* A range above the top covers the whole tree: store at the head. */
		*level = xas->shift > top->shift ? xas->shift : top->shift + XA_CHUNK_SHIFT;
		return head;
	}

	if (!need_node) {
		*level = xa_is_node(head) ? xa_to_node(head)->shift + XA_CHUNK_SHIFT : 0;
		return head;
	}
	unsigned target = 0;
	while (target < 28 && (last >> target) > XA_CHUNK_MASK)
		target += XA_CHUNK_SHIFT;
	if (target < xas->shift)
		target = xas->shift;
	if (!head && xa_zero_busy(xa))
		head = XA_ZERO_ENTRY;
	if (!head) {
		*level = target + XA_CHUNK_SHIFT;
		return nullptr;
	}
	if (!xa_is_node(head) || xa_to_node(head)->shift < target) {
		if (!xas_grow(xas, head, target)) {
			xas_tidy(xas, nullptr);
			return nullptr;
		}
		head = xa->xa_head;
	}
	*level = xa_to_node(head)->shift + XA_CHUNK_SHIFT;
	return head;
}

/*
 * Walks (and with `create` builds) the path for a store. In exact mode the
 * cursor ends at its own slot of its level; otherwise at the entry covering
 * the index, which may lie above the cursor's level.
 */
void *store_walk(xarray_cursor *xas, bool create, bool exact)
{
	xarray *xa = xas->xa;
	unsigned level;
	void *entry;

	if (xas_error(xas))
		return nullptr;
	if (exact || !xas_is_node(xas)) {
		entry = store_walk_top(xas, create, &level);
		if (xas_invalid(xas))
			return nullptr;
	} else {
		level = xas->node->shift;
		entry = xas->node->slots[xas->offset];
	}

	while (level > xas->shift) {
		xarray_node *child;
		xarray_node *at = xas->node;

		if (!entry) {
			if (!create)
				return nullptr;
			child = xas_alloc(xas, level - XA_CHUNK_SHIFT);
			if (!child) {
				xas_tidy(xas, at);
				return nullptr;
			}
			if (xa_track_free(xa))
				child->marks[XA_FREE_MARK] = (1UL << XA_CHUNK_SIZE) - 1;
			if (at)
				rcu_assign_pointer(at->slots[xas->offset], xa_mk_node(child));
			else
				rcu_assign_pointer(xa->xa_head, xa_mk_node(child));
		} else if (xa_is_node(entry)) {
			child = xa_to_node(entry);
		} else if (exact && at) {
			child = push_down(xas, at, xas->offset);
			if (!child)
				return nullptr;
		} else {
			break;
		}

		level = child->shift;
		xas->node = child;
		unsigned first;
		entry = slot_resolved(child, own_offset(xas->index, child), &first);
		xas->offset = u8(exact ? own_offset(xas->index, child) : first);
	}
	return entry;
}

/* The entry an index reads below a slot that holds a node (what a store there replaces). */
void *entry_below(void *entry, unsigned long index)
{
	while (xa_is_node(entry)) {
		xarray_node *node = xa_to_node(entry);
		entry = slot_resolved(node, own_offset(index, node), nullptr);
		if (!node->shift)
			break;
	}
	return entry;
}

void *store_head(xarray_cursor *xas, void *first, void *entry)
{
	xarray *xa = xas->xa;
	void *old = first;
	if (first == entry)
		return first;
	if (xa_is_node(first))
		old = xas->index > xa_head_max_index(first) ? nullptr
							    : entry_below(first, xas->index);
	rcu_assign_pointer(xa->xa_head, entry);
	if (xa_is_node(first))
		free_subtree(xas, xa_to_node(first));
	if (!entry)
		head_marks_reset(xa);
	return old;
}

/* Replaces the entry at the resolved slot (and erases its siblings with it). */
void *store_resolved(xarray_cursor *xas, xarray_node *node, void *first, void *entry)
{
	unsigned offset = xas->offset;
	int count, values;

	if (first == entry)
		return first;
	if (!entry)
		xas_reset_marks(xas);
	rcu_assign_pointer(node->slots[offset], entry);
	if (xa_is_node(first) && node->shift)
		free_subtree(xas, xa_to_node(first));
	count = !first - !entry;
	values = int(xa_is_value(entry)) - int(xa_is_value(first));
	for (unsigned s = offset + 1; s < XA_CHUNK_SIZE && node->slots[s] == xa_mk_sibling(offset);
	     s++) {
		if (entry) {
			values += int(xa_is_value(entry)) - int(xa_is_value(first));
			continue;
		}
		rcu_assign_pointer(node->slots[s], nullptr);
		count--;
		values -= int(xa_is_value(first));
		if (xa_track_free(xas->xa))
			xa_node_set_mark(node, s, XA_FREE_MARK);
	}
	update_node(xas, node, count, values);
	return first;
}

/* Stores over exactly the cursor's slots of its level. */
void *store_exact(xarray_cursor *xas, xarray_node *node, void *entry)
{
	unsigned a = xas->offset;
	unsigned b = min(a + xas->sibs, unsigned(XA_CHUNK_MASK));
	void *first = entry_below(slot_resolved(node, a, nullptr), xas->index);
	bool old_value[XA_CHUNK_SIZE];
	int count = 0, values = 0;

	isolate_slots(node, b);
	for (unsigned s = a; s <= b; s++) {
		unsigned owner;
		void *old = slot_resolved(node, s, &owner);
		old_value[s] = old && xa_is_value(old);
	}
	if (b > a) {
		unsigned long range = ((1UL << (b + 1)) - 1) & ~((1UL << (a + 1)) - 1);
		for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
			if (node->marks[mark] & range) {
				node->marks[mark] &= ~range;
				xa_node_set_mark(node, a, mark);
			}
		}
	}
	if (!entry)
		xas_reset_marks(xas);
	for (unsigned s = a; s <= b; s++) {
		void *old = node->slots[s];
		void *now = entry && s != a ? xa_mk_sibling(a) : entry;
		rcu_assign_pointer(node->slots[s], now);
		if (xa_is_node(old))
			free_subtree(xas, xa_to_node(old));
		count += !old - !now;
		values += int(now && xa_is_value(entry)) - int(old_value[s]);
		if (!entry && s != a && xa_track_free(xas->xa))
			xa_node_set_mark(node, s, XA_FREE_MARK);
	}
	update_node(xas, node, count, values);
	return first;
}

void *xas_result(const xarray_cursor *xas, void *curr)
{
	if (xas_error(xas))
		curr = reinterpret_cast<void *>(xas->node);
	return curr;
}

inline void *zero_to_null(void *entry)
{
	return xa_is_zero(entry) ? nullptr : entry;
}

/*
 * The walk of xas_find and xas_find_marked. A search that ends without a
 * result leaves the cursor XAS_BOUNDS when everything from its index up to
 * max lies beyond the tree (free, for an allocating array), XAS_RESTART
 * when it passed max.
 */
void *xas_search(xarray_cursor *xas, unsigned long max, xa_mark_t filter)
{
	xarray *xa = xas->xa;
	bool marked = filter <= XA_MARK_MAX;
	bool free_search = marked && filter == XA_FREE_MARK && xa_track_free(xa);
	xarray_node *node;
	unsigned offset;

	if (xas_error(xas) || xas->node == XAS_BOUNDS)
		return nullptr;
	if (xas->index > max)
		goto past_max;
	if (!xas->node) {
		/* The head entry was the last result: continue from index 1. */
		xas->index = 1;
		if (max < 1)
			goto past_max;
		xas->node = XAS_RESTART;
	}
	if (xas->node == XAS_RESTART) {
		void *entry = xas_load(xas);
		if (xas->node == XAS_BOUNDS)
			return nullptr;
		if (!xas->node) {
			if (marked ? xa_marked(xa, filter) && (entry || free_search)
				   : entry != nullptr)
				return entry;
			xas->index = 1;
			if (max < 1)
				goto past_max;
			xas->node = XAS_BOUNDS;
			return nullptr;
		}
		node = xas->node;
		offset = xas->offset;
		if (marked ? xa_node_get_mark(node, offset, filter) && (entry || free_search)
			   : entry != nullptr)
			return entry;
		offset++;
	} else {
		node = xas->node;
		offset = xas->offset + 1u;
	}

	for (;;) {
		if (offset >= XA_CHUNK_SIZE) {
			xarray_node *parent = rcu_dereference(node->parent);
			if (!parent) {
				unsigned long end = xa_node_span(node);
				if (!end || end > max)
					goto past_max;
				xas->index = end;
				xas->node = XAS_BOUNDS;
				return nullptr;
			}
			offset = node->offset + 1u;
			node = parent;
			continue;
		}
		if (marked) {
			unsigned long bits = load_once(node->marks[filter]) >> offset;
			if (!bits) {
				offset = XA_CHUNK_SIZE;
				continue;
			}
			offset += unsigned(__builtin_ctzl(bits));
		}
		unsigned long start = slot_start(xas->index, node, offset);
		if (start > max)
			goto past_max;
		xas->index = start;
		void *entry = xa_node_slot(node, offset);
		if (node->shift && xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = 0;
			continue;
		}
		if (!entry ? !free_search : xa_is_sibling(entry)) {
			offset++;
			continue;
		}
		xas->node = node;
		xas->offset = u8(offset);
		return entry;
	}

past_max:
	xas->node = XAS_RESTART;
	return nullptr;
}

/* Whether the entry the cursor stands on started before the cursor's index. */
bool covers_before(const xarray_cursor *xas)
{
	if (!xas_is_node(xas))
		return false;
	return slot_start(xas->index, xas->node, xas->offset) < xas->index;
}

void chain_spare(xarray_cursor *xas, xarray_node *node)
{
	node->parent = xas->alloc;
	xas->alloc = node;
	xas->node = XAS_RESTART;
}

void *node_cache_alloc(const xarray_cursor *xas, gfp_mask gfp)
{
	if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
		gfp |= __GFP_ACCOUNT;
	return kmem_cache_alloc_lru_noprof(radix_tree_node_cachep, xas->lru, gfp);
}

} // namespace

extern "C" {

/* Reads the head: a head entry serves only index 0, a head node the indices it covers. */
static void *xas_start_walk(xarray_cursor *xas)
{
	if (xas_valid(xas)) {
		if (!xas->node)
			return rcu_dereference(xas->xa->xa_head);
		unsigned first;
		void *entry = slot_resolved(xas->node, own_offset(xas->index, xas->node), &first);
		xas->offset = u8(first);
		return entry;
	}
	if (xas_error(xas))
		return nullptr;
	void *entry = rcu_dereference(xas->xa->xa_head);
	if (!xa_is_node(entry)) {
		if (xas->index) {
			xas->node = XAS_BOUNDS;
			return nullptr;
		}
	} else if (xas->index > xa_head_max_index(entry)) {
		xas->node = XAS_BOUNDS;
		return nullptr;
	}
	xas->node = nullptr;
	return entry;
}

void *xas_load(xarray_cursor *xas)
{
	void *entry = xas_start_walk(xas);

	while (xa_is_node(entry)) {
		xarray_node *node = xa_to_node(entry);
		if (xas->shift > node->shift)
			break;
		unsigned offset = own_offset(xas->index, node);
		entry = xa_node_slot(node, offset);
		xas->node = node;
		while (xa_is_sibling(entry)) {
			offset = xa_to_sibling(entry);
			entry = xa_node_slot(node, offset);
			if (node->shift && xa_is_node(entry))
				entry = XA_RETRY_ENTRY;
		}
		xas->offset = u8(offset);
		if (!node->shift)
			break;
	}
	return entry;
}

/* A store over the cursor's slots exactly (exact), or over the entry covering its index. */
static void *store_entry(xarray_cursor *xas, void *entry, bool exact)
{
	void *first = store_walk(xas, entry != nullptr, exact);

	if (xas_invalid(xas))
		return first;
	xarray_node *node = xas->node;
	if (!node)
		return store_head(xas, first, entry);
	if (exact) {
		if (node->shift == xas->shift)
			return store_exact(xas, node, entry);
		return first; /* erasing: nothing stored below this empty slot */
	}
	return store_resolved(xas, node, first, entry);
}

void *xas_store_entry(xarray_cursor *xas, void *entry)
{
	return store_entry(xas, entry, xas->shift || xas->sibs);
}

bool xas_get_mark(const xarray_cursor *xas, xa_mark_t mark)
{
	if (xas_invalid(xas))
		return false;
	if (!xas->node)
		return xa_marked(xas->xa, mark);
	return xa_node_get_mark(xas->node, xas->offset, mark);
}

void xas_set_mark(const xarray_cursor *xas, xa_mark_t mark)
{
	xarray_node *node = xas->node;
	unsigned offset = xas->offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		if (xa_node_set_mark(node, offset, mark))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (!xa_marked(xas->xa, mark))
		aggregate_set(xas->xa, mark);
}

void xas_clear_mark(const xarray_cursor *xas, xa_mark_t mark)
{
	xarray_node *node = xas->node;
	unsigned offset = xas->offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		if (!xa_node_clear_mark(node, offset, mark))
			return;
		if (xa_node_any_mark(node, mark))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (xa_marked(xas->xa, mark))
		aggregate_clear(xas->xa, mark);
}

void xas_reset_marks(const xarray_cursor *xas)
{
	for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
		bool free = mark == XA_FREE_MARK && xa_track_free(xas->xa) &&
			    !(xas->node == nullptr && xa_zero_busy(xas->xa));
		if (free)
			xas_set_mark(xas, mark);
		else
			xas_clear_mark(xas, mark);
	}
}

void *xas_find(xarray_cursor *xas, unsigned long max)
{
	return xas_search(xas, max, XA_PRESENT);
}

void *xas_find_marked(xarray_cursor *xas, unsigned long max, xa_mark_t mark)
{
	return xas_search(xas, max, mark);
}

void *xas_find_occupied(xarray_cursor *xas)
{
	if (xas_error(xas))
		return nullptr;
	u64 span = (u64(xas->sibs) + 1) << xas->shift;
	u64 level_span = u64(XA_CHUNK_SIZE) << xas->shift;
	XA_CURSOR(walk, xas->xa, xas->index);
	unsigned long start;

	if (!xas->walk) {
		start = xas->index;
		xas->walk = u8(((start >> xas->shift) & XA_CHUNK_MASK) + 1);
	} else {
		u64 base = u64(xas->index) & ~(level_span - 1);
		start = static_cast<unsigned long>(base + (u64(xas->walk - 1) << xas->shift));
		walk.node = xas->node;
		walk.offset = xas->offset;
	}
	u64 last64 = u64(start) + span - 1;
	unsigned long last = last64 > 0xffffffffull ? ~0UL : static_cast<unsigned long>(last64);
	void *entry = xas_find(&walk, last);
	if (!entry) {
		xas->walk = 0;
		xas->index = start;
		xas->node = XAS_RESTART;
		return nullptr;
	}
	xas->node = walk.node;
	xas->offset = walk.offset;
	xas->index = walk.index;
	return entry;
}

void xas_pause(xarray_cursor *xas)
{
	xarray_node *node = xas->node;

	if (xas_invalid(xas))
		return;
	xas->node = XAS_RESTART;
	if (node) {
		unsigned offset = xas->offset;
		void *sibling = xa_mk_sibling(offset);
		while (++offset < XA_CHUNK_SIZE && node->slots[offset] == sibling)
			;
		u64 span = u64(XA_CHUNK_SIZE) << node->shift;
		u64 next = (u64(xas->index) & ~(span - 1)) + (u64(offset) << node->shift);
		if (next > 0xffffffffull) {
			xas->index = 0;
			xas->node = XAS_BOUNDS;
			return;
		}
		xas->index = static_cast<unsigned long>(next);
	} else {
		xas->index++;
		if (!xas->index)
			xas->node = XAS_BOUNDS;
	}
}

void *__xas_step_forward(xarray_cursor *xas)
{
	if (xas_error(xas))
		return nullptr;
	xas->index++;
	if (!xas->index) {
		xas->node = XAS_BOUNDS;
		return nullptr;
	}
	xas->node = XAS_RESTART;
	return xas_load(xas);
}

void *xas_step_back(xarray_cursor *xas)
{
	xarray_node *node = xas->node;

	if (xas_error(xas))
		return nullptr;
	if (!xas->index) {
		xas->node = XAS_BOUNDS;
		return nullptr;
	}
	if (xas_is_node(xas) && !node->shift && xas->offset &&
	    xas->offset == (xas->index & XA_CHUNK_MASK)) {
		void *entry = xa_node_slot(node, xas->offset - 1u);
		if (!xa_is_sibling(entry)) {
			xas->index--;
			xas->offset--;
			return entry;
		}
	}
	xas->index--;
	xas->node = XAS_RESTART;
	return xas_load(xas);
}

unsigned xas_entry_order(const xarray_cursor *xas)
{
	if (!xas_is_node(xas))
		return 0;
	const xarray_node *node = xas->node;
	void *sibling = xa_mk_sibling(xas->offset);
	unsigned slots = 1;
	while (xas->offset + slots < XA_CHUNK_SIZE && node->slots[xas->offset + slots] == sibling)
		slots++;
	return node->shift + unsigned(31 - __builtin_clz(slots));
}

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
		update_node(xas, node, 0, values);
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

void *xa_load(xarray *xa, unsigned long index)
{
	XA_CURSOR(xas, xa, index);
	void *entry;

	rcu_read_lock();
	do {
		entry = zero_to_null(xas_load(&xas));
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();
	return entry;
}

void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_mask gfp)
{
	XA_CURSOR(xas, xa, index);
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return xa_error_entry(-EINVAL);
	if (xa_track_free(xa) && !entry)
		entry = XA_ZERO_ENTRY;
	do {
		curr = xas_store_entry(&xas, entry);
		if (xa_track_free(xa))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} while (xas_retry_alloc_unlocked(&xas, gfp));
	return zero_to_null(xas_result(&xas, curr));
}

void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_mask gfp)
{
	xa_lock(xa);
	void *curr = __xa_store(xa, index, entry, gfp);
	xa_unlock(xa);
	return curr;
}

void *__xa_erase(xarray *xa, unsigned long index)
{
	XA_CURSOR(xas, xa, index);
	return zero_to_null(xas_result(&xas, xas_store_entry(&xas, nullptr)));
}

void *xa_erase(xarray *xa, unsigned long index)
{
	xa_lock(xa);
	void *entry = __xa_erase(xa, index);
	xa_unlock(xa);
	return entry;
}

/*
 * The chunk of [first, last] that starts at first: the highest level at
 * which first is aligned and a whole slot fits, and as many slots of that
 * level as fit in the range and in the node.
 */
static void range_chunk(xarray_cursor *xas, u64 first, u64 last)
{
	unsigned shift = 0;
	while (shift < 28 && ((first >> shift) & XA_CHUNK_MASK) == 0 &&
	       last - first >= (u64(XA_CHUNK_SIZE) << shift) - 1)
		shift += XA_CHUNK_SHIFT;
	u64 offset = (first >> shift) & XA_CHUNK_MASK;
	u64 slots = min((last - first + 1) >> shift, XA_CHUNK_SIZE - offset);
	xas_set(xas, static_cast<unsigned long>(first));
	xas->shift = u8(shift);
	xas->sibs = u8(slots - 1);
}

void *xa_store_range(xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_mask gfp)
{
	XA_CURSOR(xas, xa, 0);
	u64 next = first;

	if (WARN_ON_ONCE(xa_is_internal(entry)))
		return xa_error_entry(-EINVAL);
	if (last < first)
		return xa_error_entry(-EINVAL);
	do {
		xas_lock(&xas);
		while (next <= last) {
			range_chunk(&xas, next, last);
			(void)store_entry(&xas, entry, true);
			if (xas_error(&xas))
				break;
			next += (u64(xas.sibs) + 1) << xas.shift;
		}
		xas_unlock(&xas);
	} while (xas_retry_alloc(&xas, gfp));
	return xas_error(&xas) ? xa_error_entry(xas_error(&xas)) : nullptr;
}

void *xa_find(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	XA_CURSOR(xas, xa, *indexp);
	void *entry;

	rcu_read_lock();
	do {
		entry = xas_search(&xas, max, filter);
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();
	if (entry)
		*indexp = xas.index;
	return entry;
}

void *xa_find_after(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	XA_CURSOR(xas, xa, *indexp + 1);
	void *entry;

	if (!xas.index)
		return nullptr;
	rcu_read_lock();
	for (;;) {
		entry = xas_search(&xas, max, filter);
		if (xas_invalid(&xas))
			break;
		if (covers_before(&xas))
			continue;
		if (!xas_retry(&xas, entry))
			break;
	}
	rcu_read_unlock();
	if (entry)
		*indexp = xas.index;
	return entry;
}

bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_CURSOR(xas, xa, index);
	void *entry;
	bool marked;

	rcu_read_lock();
	do {
		entry = xas_load(&xas);
	} while (xa_is_retry(entry) && (xas_reset(&xas), true));
	marked = entry && xas_get_mark(&xas, mark);
	rcu_read_unlock();
	return marked;
}

void xa_set_mark_locked(xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_CURSOR(xas, xa, index);
	if (xas_load(&xas))
		xas_set_mark(&xas, mark);
}

void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_CURSOR(xas, xa, index);
	if (xas_load(&xas))
		xas_clear_mark(&xas, mark);
}

void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	xa_set_mark_locked(xa, index, mark);
	xa_unlock(xa);
}

void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	__xa_clear_mark(xa, index, mark);
	xa_unlock(xa);
}

void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_mask gfp)
{
	XA_CURSOR(xas, xa, index);
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return xa_error_entry(-EINVAL);
	do {
		curr = xas_load(&xas);
		if (curr == old) {
			(void)xas_store_entry(&xas, entry);
			if (xa_track_free(xa) && entry && !curr)
				xas_clear_mark(&xas, XA_FREE_MARK);
		}
	} while (xas_retry_alloc_unlocked(&xas, gfp));
	return zero_to_null(xas_result(&xas, curr));
}

int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_mask gfp)
{
	XA_CURSOR(xas, xa, index);

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;
	do {
		if (!xas_load(&xas)) {
			(void)xas_store_entry(&xas, entry);
			if (xa_track_free(xa))
				xas_clear_mark(&xas, XA_FREE_MARK);
		} else {
			xas_set_err(&xas, -EBUSY);
		}
	} while (xas_retry_alloc_unlocked(&xas, gfp));
	return xas_error(&xas);
}

int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_limit limit, gfp_mask gfp)
{
	XA_CURSOR(xas, xa, 0);

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (WARN_ON_ONCE(!xa_track_free(xa)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;
	do {
		xas.index = limit.min;
		xas.node = XAS_RESTART;
		(void)xas_find_marked(&xas, limit.max, XA_FREE_MARK);
		if (xas.node == XAS_RESTART)
			xas_set_err(&xas, -EBUSY);
		else
			*id = u32(xas.index);
		(void)xas_store_entry(&xas, entry);
		xas_clear_mark(&xas, XA_FREE_MARK);
	} while (xas_retry_alloc_unlocked(&xas, gfp));
	return xas_error(&xas);
}

int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_limit limit, u32 *next, gfp_mask gfp)
{
	u32 min = limit.min;
	int ret;

	limit.min = max(min, *next);
	ret = __xa_alloc(xa, id, entry, limit, gfp);
	if ((xa->xa_flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
		xa->xa_flags &= ~XA_FLAGS_ALLOC_WRAPPED;
		ret = 1;
	}
	if (ret < 0 && limit.min > min) {
		limit.min = min;
		ret = __xa_alloc(xa, id, entry, limit, gfp);
		if (ret == 0)
			ret = 1;
	}
	if (ret >= 0) {
		*next = *id + 1;
		if (*next == 0)
			xa->xa_flags |= XA_FLAGS_ALLOC_WRAPPED;
	}
	return ret;
}

void xa_destroy(xarray *xa)
{
	XA_CURSOR(xas, xa, 0);
	unsigned long flags;

	xas_lock_irqsave(&xas, flags);
	void *entry = xa->xa_head;
	RCU_INIT_POINTER(xa->xa_head, nullptr);
	head_marks_reset(xa);
	if (xa_is_node(entry))
		free_subtree(&xas, xa_to_node(entry));
	xas_unlock_irqrestore(&xas, flags);
}

unsigned xa_entry_order_at(xarray *xa, unsigned long index)
{
	XA_CURSOR(xas, xa, index);
	void *entry;
	unsigned order = 0;

	rcu_read_lock();
	do {
		entry = xas_load(&xas);
	} while (xa_is_retry(entry) && (xas_reset(&xas), true));
	if (entry)
		order = xas_entry_order(&xas);
	rcu_read_unlock();
	return order;
}

} /* extern "C" */
