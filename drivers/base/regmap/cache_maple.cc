/*
 * The range cache: a maple tree keyed by register number whose entries are
 * arrays of 32-bit values covering runs of consecutive registers. A write
 * between two runs joins them into one entry.
 */
#include "internal.h"

#include <norva/errno.h>
#include <norva/maple_tree.h>
#include <norva/mm_helpers.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

// Keeps cached values as heap arrays, with the tree mapping a span of register numbers to the
// array for that span. Reads and in-place writes index the array by the distance from the span's
// first register, while a write to a missing register builds a new array and a drop splits one.
// The tree stores bare pointers, so the code that replaces or erases an entry must also free its
// array. Sync clips entries to the requested range and sends their writable stretches to the
// device with bypass on.
maple_tree *tree_of(regmap *map)
{
	return static_cast<maple_tree *>(map->cache);
}

/* The entry holding reg and its range; null when none. */
u32 *find(regmap *map, u32 reg, unsigned long *first, unsigned long *last)
{
	MAPLE_STATE(mas, tree_of(map), reg, reg);
	auto *entry = static_cast<u32 *>(maple_walk(&mas));
	if (entry) {
		*first = mas.index;
		*last = mas.last;
	}
	return entry;
}

/* The first entry overlapping [min, max]. */
u32 *find_in(regmap *map, u32 min, u32 max, unsigned long *first, unsigned long *last)
{
	// The entry found may start below min or end above max, so callers clip the range they get
	// back.
	MAPLE_STATE(mas, tree_of(map), min, min);
	auto *entry = static_cast<u32 *>(maple_find(&mas, max));
	if (entry) {
		*first = mas.index;
		*last = mas.last;
	}
	return entry;
}

int maple_cache_init(regmap *map)
{
	auto *mt = static_cast<maple_tree *>(kmalloc(sizeof(maple_tree), map->alloc_flags));
	if (!mt)
		return -ENOMEM;
	mtree_init(mt, 0);
	map->cache = mt;
	return 0;
}

int maple_cache_exit(regmap *map)
{
	maple_tree *mt = tree_of(map);
	if (!mt)
		return 0;
	unsigned long first, last;
	u32 *entry;
	// mtree_erase on the first register removes the whole span, so the array is out of the tree
	// before it is freed.
	while ((entry = find_in(map, 0, ~0u, &first, &last))) {
		(void)mtree_erase(mt, first);
		kfree(entry);
	}
	mtree_destroy_all(mt);
	kfree(mt);
	map->cache = nullptr;
	return 0;
}

int maple_cache_read(regmap *map, u32 reg, u32 *value)
{
	unsigned long first, last;
	u32 *entry = find(map, reg, &first, &last);
	if (!entry)
		return -ENOENT;
	*value = entry[reg - first];
	return 0;
}

int maple_cache_write(regmap *map, u32 reg, u32 value)
{
	unsigned long first, last;
	u32 *entry = find(map, reg, &first, &last);
	if (entry) {
		entry[reg - first] = value;
		return 0;
	}
	unsigned long lo_first = 0, lo_last = 0, hi_first = 0, hi_last = 0;
	// Neighbours are sought at reg - 1 and reg + 1, whatever the stride, so with stride 4
	// registers stay in entries of their own. The guards keep 0 and 0xffffffff from wrapping
	// round.
	u32 *lower = reg ? find(map, reg - 1, &lo_first, &lo_last) : nullptr;
	u32 *upper = reg != ~0u ? find(map, reg + 1, &hi_first, &hi_last) : nullptr;
	unsigned long start = lower ? lo_first : reg;
	unsigned long end = upper ? hi_last : reg;
	// With entries 4-6 and 8-9, writing 7 gives start 4 and end 9: six values, three copied from
	// below, the new one, then two from above.
	auto *vals = static_cast<u32 *>(kmalloc((end - start + 1) * sizeof(u32), map->alloc_flags));
	if (!vals)
		return -ENOMEM;
	u32 *p = vals;
	if (lower) {
		memcpy(p, lower, (lo_last - lo_first + 1) * sizeof(u32));
		p += lo_last - lo_first + 1;
	}
	*p++ = value;
	if (upper)
		memcpy(p, upper, (hi_last - hi_first + 1) * sizeof(u32));
	// Storing over the full span replaces both neighbours in one step. Their arrays are freed
	// after it succeeds; on failure they are still in use and just the new array goes.
	int ret = mtree_put_range(tree_of(map), start, end, vals, map->alloc_flags);
	if (ret) {
		kfree(vals);
		return ret;
	}
	kfree(lower);
	kfree(upper);
	return 0;
}

int maple_cache_drop(regmap *map, u32 min, u32 max)
{
	maple_tree *mt = tree_of(map);
	unsigned long first, last;
	u32 *entry;
	// Dropping 6-7 from an entry 4-9 keeps 4-5 as below and copies two values from index 4 on as
	// above. The kept parts lie outside [min, max], so the search does not find them again. Both
	// copies are made before the erase, so a failed copy leaves the entry whole.
	while ((entry = find_in(map, min, max, &first, &last))) {
		u32 *below = nullptr, *above = nullptr;
		if (first < min) {
			below = static_cast<u32 *>(
			    kmemdup_noprof(entry, (min - first) * sizeof(u32), map->alloc_flags));
			if (!below)
				return -ENOMEM;
		}
		if (last > max) {
			above = static_cast<u32 *>(kmemdup_noprof(entry + (max + 1 - first),
								  (last - max) * sizeof(u32),
								  map->alloc_flags));
			if (!above) {
				kfree(below);
				return -ENOMEM;
			}
		}
		(void)mtree_erase(mt, first);
		int ret = 0;
		if (below)
			ret = mtree_put_range(mt, first, min - 1, below, map->alloc_flags);
		if (!ret && above)
			ret = mtree_put_range(mt, max + 1UL, last, above, map->alloc_flags);
		kfree(entry);
		if (ret)
			return ret;
	}
	return 0;
}

int maple_cache_populate(regmap *map)
{
	u32 n = map->num_reg_defaults;
	const regcache_default_value *d = map->reg_defaults;
	// Registers 0, 1, 2 and 5 become entries 0-2 and 5-5. This relies on the ascending order that
	// regcache_setup ensures.
	for (u32 i = 0; i < n;) {
		u32 j = i + 1;
		while (j < n && d[j].reg == d[j - 1].reg + 1)
			j++;
		auto *vals = static_cast<u32 *>(kmalloc((j - i) * sizeof(u32), map->alloc_flags));
		if (!vals)
			return -ENOMEM;
		for (u32 k = i; k < j; k++)
			vals[k - i] = d[k].value;
		int ret =
		    mtree_put_range(tree_of(map), d[i].reg, d[j - 1].reg, vals, map->alloc_flags);
		if (ret) {
			kfree(vals);
			return ret;
		}
		i = j;
	}
	return 0;
}

/* Writes registers [first, first + n) of an entry's values: one raw write when it can. */
int sync_run(regmap *map, u32 first, const u32 *vals, u32 n)
{
	// Entries hold host-order values, so a raw write needs them formatted into a bus-order buffer
	// first.
	if (n > 1 && regmap_can_write_raw(map)) {
		size_t vb = map->format.val_bytes;
		u8 *buf = static_cast<u8 *>(kmalloc(n * vb, map->alloc_flags));
		if (!buf)
			return -ENOMEM;
		for (u32 i = 0; i < n; i++)
			map->format.format_val(buf + i * vb, vals[i], 0);
		int ret = __regmap_raw_write(map, first, buf, n * vb, false);
		kfree(buf);
		return ret;
	}
	for (u32 i = 0; i < n; i++)
		TRY(__regmap_write(map, first + i, vals[i]));
	return 0;
}

int maple_cache_sync(regmap *map, u32 min, u32 max)
{
	bool bypass = map->cache_bypass;
	map->cache_bypass = true;
	int ret = 0;
	// Kept in 64 bits so that stepping past an entry ending at 0xffffffff ends the loop instead of
	// wrapping to 0.
	u64 from = min;
	unsigned long first, last;
	u32 *entry;
	while (!ret && from <= max && (entry = find_in(map, u32(from), max, &first, &last))) {
		u64 lo = first > min ? first : min;
		u64 hi = last < max ? last : max;
		u64 run = lo;
		// Goes to hi + 1 so the last run is closed too. For an entry 4-9, a sync of 5-8 and
		// register 7 not writable, it writes 5-6 at r = 7 and 8 at r = 9.
		for (u64 r = lo; r <= hi + 1 && !ret; r++) {
			bool ok = r <= hi && regmap_reg_writable(map, u32(r));
			if (!ok) {
				if (r > run)
					ret = sync_run(map, u32(run), entry + (run - first),
						       u32(r - run));
				run = r + 1;
			}
		}
		from = u64(last) + 1;
	}
	map->cache_bypass = bypass;
	return ret;
}

} // namespace

const regcache_backend regcache_maple_ops = {
    .name = "maple",
    .type = REGCACHE_MAPLE,
    .init = maple_cache_init,
    .exit = maple_cache_exit,
    .populate = maple_cache_populate,
    .read = maple_cache_read,
    .write = maple_cache_write,
    .sync = maple_cache_sync,
    .drop = maple_cache_drop,
};
