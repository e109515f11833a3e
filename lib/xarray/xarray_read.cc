/*
 * Reading through the xarray cursor: loads, searches for the next present or
 * marked entry, stepping both ways, pausing, and the order of the entry the
 * cursor stands on. Readers hold only the RCU read lock (or the array's).
 */
#include "xarray_internal.h"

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
	// In an array that tracks free indices an empty slot can answer a free-mark search, so null
	// can be a hit; xas->node then tells it from a failed search.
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
				// A top node of shift 28 spans 2^32 indices, which reads as 0 in a 32-bit unsigned
				// long: no index lies beyond such a tree, so the search ends as past max.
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
			// With marks 0x90 and offset 5 the shift leaves binary 100, so offset becomes 7. If no
			// bits are left, the rest of the node is passed over without reading its slots.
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
		// The index must move before the walk goes down, because slot_start works out the child's
		// positions from it.
		xas->index = start;
		void *entry = xa_node_slot(node, offset);
		if (node->shift && xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = 0;
			continue;
		}
		// A sibling belongs to an entry whose slot was already passed, so returning it would
		// report that entry twice.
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
		// A multi-index cursor stops at its own level: at shift 8 the walk returns what the
		// shift-8 slot holds, even if that is a child node.
		if (xas->shift > node->shift)
			break;
		unsigned offset = own_offset(xas->index, node);
		entry = xa_node_slot(node, offset);
		xas->node = node;
		while (xa_is_sibling(entry)) {
			offset = xa_to_sibling(entry);
			entry = xa_node_slot(node, offset);
			// The slot a sibling points to may have been given a child node between the two reads.
			// Going down there would mix old and new state, so the reader gets a retry entry.
			if (node->shift && xa_is_node(entry))
				entry = XA_RETRY_ENTRY;
		}
		xas->offset = u8(offset);
		if (!node->shift)
			break;
	}
	return entry;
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
		// walk holds the range's first slot plus one, with 0 meaning not started. The index moves
		// to each find, so the start is rebuilt from walk: for order 8 at 256, walk is 2, and from
		// index 300 the base is 0 and the start 256 again.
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
		// With nothing left the cursor returns to the start of its range, so a store through it
		// afterwards covers the whole range.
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
		// Moves past the whole entry, not one index: for an order-4 entry at 64 found at index 70,
		// offset 4 becomes 5 and next is 80.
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
	// The slot before can be read directly if the cursor stands in a leaf on the index's own slot.
	// Once a sibling was resolved, offset names the entry's first slot and a fresh walk is needed.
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
	// The slot count adds its base-2 logarithm, rounded down: two slots at shift 4 give order 5,
	// and a run of 13 slots at shift 0 gives 3.
	return node->shift + unsigned(31 - __builtin_clz(slots));
}

} /* extern "C" */
