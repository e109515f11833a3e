/*
 * The array-level operations: load, store, erase, ranges, marks, compare
 * and exchange, insertion, ID allocation (lowest free and cyclic) and
 * destruction. Each takes the array's lock itself around a cursor
 * operation and retries the allocation a store asked for.
 */
#include "xarray_internal.h"

extern "C" {

void *xa_load(xarray *xa, unsigned long index)
{
	// Lock-free read: a writer may drop nodes meanwhile, whose slots then read "retry", so the
	// loop starts the walk again until it gets a settled entry. A reserved index (zero entry)
	// reads as NULL.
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
	// In a free-tracking array a stored NULL keeps the index taken: the zero entry occupies the
	// slot, and only an erase gives the index back.
	if (xa_track_free(xa) && !entry)
		entry = XA_ZERO_ENTRY;
	// A store that lacks a node leaves -ENOMEM in the cursor; the loop condition then allocates a
	// spare and repeats the store. If gfp may block, the caller's lock is dropped meanwhile, so
	// callers cannot rely on state read before the call.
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
	// For 0x10..0x12f the loop stops at shift 4, as 0x10 is not aligned to 0x100. The offset is 1,
	// so the 18 slots needed are cut to the node's remaining 15, covering 0x10..0xff. The next
	// call gets 0x100..0x12f as three slots.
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
	// Kept in 64 bits so that a range ending at 0xffffffff moves next to 0x100000000 and ends the
	// loop instead of wrapping to 0.
	u64 next = first;

	if (WARN_ON_ONCE(xa_is_internal(entry)))
		return xa_error_entry(-EINVAL);
	if (last < first)
		return xa_error_entry(-EINVAL);
	// next survives a retry, so chunks already stored are not written again. The lock is released
	// before allocating, so the range is not replaced atomically, and a final failure leaves the
	// earlier chunks in place.
	do {
		xas_lock(&xas);
		while (next <= last) {
			range_chunk(&xas, next, last);
			(void)xas_store_common(&xas, entry, true);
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

	// The index after the largest one wraps to 0, so nothing can follow.
	if (!xas.index)
		return nullptr;
	rcu_read_lock();
	for (;;) {
		entry = xas_search(&xas, max, filter);
		if (xas_invalid(&xas))
			break;
		// With *indexp at 4 inside an entry over 4..7, the search from 5 meets that same entry
		// again; its slot starts before 5, so it is skipped.
		if (xas_covers_before(&xas))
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
	// Empty slots are left alone: in a free-tracking array their free mark must stay set, or the
	// index would look taken.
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
		// The raw entry is compared, so an old of NULL does not match a reserved index, although
		// the result for it is NULL too.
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
		// Looked up afresh on each pass, since the lock may have been dropped. A reserved index
		// counts as present and gives -EBUSY, which also ends the loop.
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
		// Each pass searches again from the minimum, because another writer may have taken the ID
		// while the lock was dropped. *id is written before the store succeeds, so it is
		// meaningful only when 0 is returned.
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
	// The flag remembers that the previous call handed out 0xffffffff and *next became 0; this
	// success is the one reported as wrapped, with 1.
	if ((xa->xa_flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
		xa->xa_flags &= ~XA_FLAGS_ALLOC_WRAPPED;
		ret = 1;
	}
	// With limit 1..5, *next 4 and only 2 free, the search of 4..5 fails, the one from 1 finds 2,
	// and the call returns 1 with *next set to 3.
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

	xa_lock_irqsave(xa, flags);
	void *entry = xa->xa_head;
	// The head is detached and its marks reset before the nodes are dropped, so new readers see an
	// empty array while those still inside meet retry entries. The stored items themselves are not
	// freed.
	RCU_INIT_POINTER(xa->xa_head, nullptr);
	xa_head_marks_reset(xa);
	if (xa_is_node(entry))
		xas_free_subtree(&xas, xa_to_node(entry));
	xa_unlock_irqrestore(xa, flags);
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
	// Order 0 is returned both for a single-index entry and for an empty index.
	if (entry)
		order = xas_entry_order(&xas);
	rcu_read_unlock();
	return order;
}

} /* extern "C" */
