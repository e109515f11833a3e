/*
 * What the xarray's components share among themselves and nobody else
 * (see include/norva/xarray.h for the entry encoding): slot arithmetic,
 * aggregated marks in the head's flags, and node upkeep used by stores.
 */
#pragma once

#include <norva/bug.h>
#include <norva/kernel.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/xarray.h>

static inline void *xa_error_entry(int err)
{
	return xa_mk_internal(err);
}

static inline void xas_update(const xarray_cursor *xas, xarray_node *node)
{
	if (xas->update)
		xas->update(node);
}

/* First index of slot `offset` of `node`, keeping the index bits above the node. */
static inline unsigned long slot_start(unsigned long index, const xarray_node *node,
				       unsigned offset)
{
	unsigned long span = xa_node_span(node);
	return (index & ~(span - 1)) + (static_cast<unsigned long>(offset) << node->shift);
}

static inline unsigned own_offset(unsigned long index, const xarray_node *node)
{
	return (index >> node->shift) & XA_CHUNK_MASK;
}

/* The entry a slot stands for, following sibling links to the slot holding it. */
static inline void *slot_resolved(const xarray_node *node, unsigned offset, unsigned *first)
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

static inline void aggregate_set(xarray *xa, xa_mark_t mark)
{
	xa->xa_flags |= XA_FLAGS_MARK(mark);
}

static inline void aggregate_clear(xarray *xa, xa_mark_t mark)
{
	xa->xa_flags &= ~XA_FLAGS_MARK(mark);
}

static inline void *zero_to_null(void *entry)
{
	return xa_is_zero(entry) ? nullptr : entry;
}

/* The last index the cursor's range covers (saturating). */
static inline unsigned long xas_last_index(const xarray_cursor *xas)
{
	u64 last = u64(xas->index) + ((u64(xas->sibs) + 1) << xas->shift) - 1;
	return last > 0xffffffffull ? ~0UL : static_cast<unsigned long>(last);
}

static inline void *xas_result(const xarray_cursor *xas, void *curr)
{
	if (xas_error(xas))
		curr = reinterpret_cast<void *>(xas->node);
	return curr;
}

/* Whether the entry the cursor stands on started before the cursor's index. */
static inline bool xas_covers_before(const xarray_cursor *xas)
{
	if (!xas_is_node(xas))
		return false;
	return slot_start(xas->index, xas->node, xas->offset) < xas->index;
}

/* Node upkeep (xarray_node.cc). */
void xa_head_marks_reset(xarray *xa);
xarray_node *xas_alloc(xarray_cursor *xas, unsigned shift);
void xas_free_subtree(const xarray_cursor *xas, xarray_node *top);
void xas_update_node(xarray_cursor *xas, xarray_node *node, int count, int values);
void xas_tidy(xarray_cursor *xas, xarray_node *at);
void xa_isolate_slots(xarray_node *node, unsigned b);
xarray_node *xas_push_down(xarray_cursor *xas, xarray_node *node, unsigned offset);
bool xas_grow(xarray_cursor *xas, void *head, unsigned target);

/* A store over the cursor's slots exactly (exact), or over the entry covering its index. */
void *xas_store_common(xarray_cursor *xas, void *entry, bool exact);

/* The walk of xas_find and xas_find_marked (xarray_read.cc). */
void *xas_search(xarray_cursor *xas, unsigned long max, xa_mark_t filter);
