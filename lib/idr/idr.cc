/*
 * The ID-to-pointer allocator over a radix tree in ID-tree mode. The tree
 * stores identifier - base; a free slot carries tag 0, an allocated slot
 * does not, even while it holds no pointer yet.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/idr.h>
#include <norva/kernel.h>

extern "C" {

// Takes the lowest free identifier from *nextid up to and including max and writes it back through
// nextid; on an error *nextid keeps its value.
int idr_alloc_at(idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_mask gfp)
{
	radix_tree_cursor iter;
	unsigned base = idr->idr_base;
	u32 id = *nextid;

	BUG_ON(!(idr->idr_rt.xa_flags & RADIX_ROOT_ID_TREE));
	// Without this test max - base would wrap to a huge limit: base 3 with max 1 must find no
	// space.
	if (max < base)
		return -ENOSPC;
	// A start below the base means the first slot: base 3 and start 0 search from slot 0, which is
	// identifier 3.
	id = id < base ? 0 : id - base;
	radix_tree_iter_init(&iter, id);
	void **slot = idr_find_free_slot(&idr->idr_rt, &iter, gfp, max - base);
	if (is_error_ptr(slot))
		return int(ptr_error(slot));
	*nextid = u32(iter.index + base);
	radix_tree_slot_replace(&idr->idr_rt, &iter, slot, ptr);
	// Clearing the tag is what marks the slot allocated; for a null ptr it is the only trace of
	// the allocation.
	radix_tree_iter_untag(&idr->idr_rt, &iter, IDR_FREE);
	return 0;
}

int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_mask gfp)
{
	u32 id = u32(start);

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;
	// end is exclusive, and zero or negative means no bound: end 8 gives max 7.
	unsigned long max = end > 0 ? unsigned(end) - 1 : unsigned(INT_MAX);
	int ret = idr_alloc_at(idr, ptr, &id, max, gfp);
	if (ret)
		return ret;
	return int(id);
}

int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_mask gfp)
{
	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;
	unsigned long last = end > 0 ? unsigned(end) - 1 : unsigned(INT_MAX);
	u32 id = max(idr->idr_next, unsigned(start));
	u32 tried = id;
	int err = idr_alloc_at(idr, ptr, &id, last, gfp);
	// The part below the first attempt is tried once, and only if there is one: with range 10 to
	// 13 and idr_next 13, last is 12, so the search restarts at 10.
	if (err == -ENOSPC && tried > unsigned(start)) {
		id = unsigned(start);
		err = idr_alloc_at(idr, ptr, &id, last, gfp);
	}
	if (err)
		return err;
	// Only a success moves idr_next. After INT_MAX it is 0x80000000, above every possible last, so
	// the next call falls back to start.
	idr->idr_next = id + 1;
	return int(id);
}

void *idr_remove(idr *idr, unsigned long id)
{
	return radix_tree_remove_item(&idr->idr_rt, id - idr->idr_base, nullptr);
}

void *idr_find(const idr *idr, unsigned long id)
{
	return radix_tree_lookup(&idr->idr_rt, id - idr->idr_base);
}

void *idr_replace(idr *idr, void *ptr, unsigned long id)
{
	radix_tree_node *node = nullptr;
	void **slot = nullptr;

	id -= idr->idr_base;
	void *entry = __radix_tree_lookup(&idr->idr_rt, id, &node, &slot);
	// A null entry may belong to an allocated identifier, so the slot and its tag decide, not the
	// entry.
	if (!slot || radix_tree_tag_test(&idr->idr_rt, id, IDR_FREE))
		return error_ptr(-ENOENT);
	radix_tree_cursor iter = {id, id + 1, 0, node};
	radix_tree_slot_replace(&idr->idr_rt, &iter, slot, ptr);
	return entry;
}

int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
	radix_tree_cursor iter;
	void **slot;
	unsigned base = idr->idr_base;

	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0)
	{
		unsigned long id = iter.index + base;
		if (WARN_ON_ONCE(id > unsigned(INT_MAX)))
			break;
		int ret = fn(int(id), rcu_dereference_raw(*slot), data);
		if (ret)
			return ret;
	}
	return 0;
}

/*
 * A retry entry (a node being freed under an RCU reader) restarts the walk
 * at its index; any other entry, internal-looking or not, is a result.
 */
void *idr_get_next_from(idr *idr, unsigned long *nextid)
{
	radix_tree_cursor iter;
	void **slot;
	void *entry = nullptr;
	unsigned base = idr->idr_base;
	unsigned long id = *nextid < base ? 0 : *nextid - base;

	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, id)
	{
		entry = rcu_dereference_raw(*slot);
		if (!entry)
			continue;
		if (!xa_is_retry(entry))
			break;
		slot = radix_tree_iter_retry(&iter);
	}
	if (!slot)
		return nullptr;
	*nextid = iter.index + base;
	return entry;
}

void *idr_get_next(idr *idr, int *nextid)
{
	unsigned long id = unsigned(*nextid);
	void *entry = idr_get_next_from(idr, &id);
	// The caller's *nextid is an int and stays unchanged when the identifier found would not fit.
	if (WARN_ON_ONCE(id > unsigned(INT_MAX)))
		return nullptr;
	*nextid = int(id);
	return entry;
}

void idr_destroy(idr *idr)
{
	radix_tree_free_nodes(&idr->idr_rt);
}

} /* extern "C" */
