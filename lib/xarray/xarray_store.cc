/*
 * Stores through the xarray cursor, and marks. Writers hold the array's lock
 * and publish every slot with rcu_assign_pointer after the node behind it is
 * complete, so readers under the RCU read lock see either the old or the new
 * contents of a slot.
 *
 * Stores come in two kinds:
 * - a single-index store (order 0) resolves the entry that covers the index
 *   and replaces (or erases) that whole entry, multi-index or not;
 * - a store over a range of slots (a multi-index cursor, or a chunk of
 *   xa_store_range) changes exactly those indices: an entry of a higher level
 *   that covers part of the range is first pushed down one level at a time,
 *   and an entry that runs out of the range keeps the indices outside it.
 */
#include "xarray_internal.h"

namespace
{

/*
 * Positions the cursor at the head for a store and returns what the head
 * slot holds; *level is the level of the head slot (the top node's shift
 * plus 4, or 0 when the head itself is the target).
 */
void *store_walk_top(xarray_cursor *xas, bool create, unsigned *level)
{
	xarray *xa = xas->xa;
	void *head = xa_head_locked(xa);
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
		head = xa_head_locked(xa);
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
			child = xas_push_down(xas, at, xas->offset);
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
		xas_free_subtree(xas, xa_to_node(first));
	if (!entry)
		xa_head_marks_reset(xa);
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
		xas_free_subtree(xas, xa_to_node(first));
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
	xas_update_node(xas, node, count, values);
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

	xa_isolate_slots(node, b);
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
			xas_free_subtree(xas, xa_to_node(old));
		count += !old - !now;
		values += int(now && xa_is_value(entry)) - int(old_value[s]);
		if (!entry && s != a && xa_track_free(xas->xa))
			xa_node_set_mark(node, s, XA_FREE_MARK);
	}
	xas_update_node(xas, node, count, values);
	return first;
}

} // namespace

/* A store over the cursor's slots exactly (exact), or over the entry covering its index. */
void *xas_store_common(xarray_cursor *xas, void *entry, bool exact)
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

extern "C" {

void *xas_store_entry(xarray_cursor *xas, void *entry)
{
	return xas_store_common(xas, entry, xas->shift || xas->sibs);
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

} /* extern "C" */
