/*
 * Early memory blocks: two sorted tables of physical ranges, "memory" and
 * "reserved", and the allocator that hands out what is in the first and
 * not in the second. Regions are sorted, never overlap, and touching
 * regions with equal flags are merged. Everything runs on the one processor
 * during start-up.
 */
#include <asm/linear_map.h>
#include <asm/page.h>
#include <norva/bug.h>
#include <norva/kernel.h>
#include <norva/memblock.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/errno.h>
#include <norva/dump_stack.h>
#include <norva/string.h>

namespace
{

// Starting arrays, in use until a table is first doubled; memblock_reset returns to them.
memblock_region memory_init_regions[REGION_TABLE_INITIAL_SIZE];
memblock_region reserved_init_regions[REGION_TABLE_INITIAL_SIZE];
/* Whether each table's array came from the heap (freed there when doubled again). */
bool memory_in_slab, reserved_in_slab;
/* The heap once the slab allocator runs (memblock_heap_set). */
const memblock_heap_ops *memblock_heap;

// Doubles as the mark for "no cut needed" in memblock_limit_memory_to.
constexpr phys_addr_t PHYS_MAX = ~phys_addr_t(0);

inline phys_addr_t rend(const memblock_region &r)
{
	return r.base + r.size;
}

/* The size of a range at base, cut so that its end does not wrap. */
inline phys_addr_t cap_size(phys_addr_t base, phys_addr_t size)
{
	// With 32-bit addresses, base 0xfffff000 and size 0x2000 give 0xfff: the end becomes
	// 0xffffffff instead of wrapping.
	return min(size, PHYS_MAX - base);
}

[[noreturn]] void cannot_resize(memblock_type *type)
{
	panic("memblock: cannot resize %s array\n", type->name);
}

// Static arrays belong to neither allocator, so double_array must not free them.
bool is_static_array(const memblock_region *regions)
{
	return regions == memory_init_regions || regions == reserved_init_regions;
}

phys_addr_t array_bytes(const memblock_type *type)
{
	return type->max * sizeof(memblock_region);
}

/*
 * Doubles a table's array. Before the slab allocator runs the new array is
 * found in "memory" (for "reserved", above the range being added if it
 * can, else below it) and reserved; afterwards it comes from the heap.
 */
int double_array(memblock_type *type, phys_addr_t new_area_start, phys_addr_t new_area_size)
{
	// Early growth takes whatever is not marked reserved, so it has to stay off until the memory
	// already in use has been reserved.
	if (!memblock_can_resize)
		cannot_resize(type);
	phys_addr_t old_size = array_bytes(type), new_size = old_size * 2;
	// Arrays taken from memblock are reserved in whole pages and must be freed with the same
	// rounded size.
	phys_addr_t old_alloc = ALIGN(old_size, phys_addr_t(PAGE_SIZE)),
		    new_alloc = ALIGN(new_size, phys_addr_t(PAGE_SIZE));
	memblock_region *new_array;
	phys_addr_t addr = 0;
	bool from_heap = memblock_slab_available;

	if (from_heap) {
		new_array = static_cast<memblock_region *>(memblock_heap->alloc(new_size));
		addr = new_array ? __pa(new_array) : 0;
	} else {
		if (type == &memblock.reserved) {
			// The range being added is not in the table yet, so a plain search could place the new
			// array right on top of it. Searching above it and then below it keeps the two apart.
			addr = memblock_find_in_range(new_area_start + new_area_size,
						      memblock.current_limit, new_alloc, PAGE_SIZE);
			if (!addr && new_area_size)
				addr = memblock_find_in_range(
				    0, min(new_area_start, memblock.current_limit), new_alloc,
				    PAGE_SIZE);
		} else {
			addr =
			    memblock_find_in_range(0, memblock.current_limit, new_alloc, PAGE_SIZE);
		}
		new_array = addr ? static_cast<memblock_region *>(__va(addr)) : nullptr;
	}
	// Nothing has been changed yet, so on failure the old array stays in use.
	if (!addr) {
		_printk(KERN_ERR "memblock: Failed to double %s array from %ld to %ld entries !\n",
			type->name, long(type->max), long(type->max * 2));
		return -1;
	}
	phys_addr_t last = addr + new_size - 1;
	if (memblock_debug)
		_printk(KERN_INFO "memblock: %s is doubled to %ld at [%pa-%pa]", type->name,
			long(type->max * 2), &addr, &last);

	memblock_region *old_array = type->regions;
	// The old array is exactly half of the new one: the first half is copied and the second half
	// cleared.
	KLIBC(memcpy)(new_array, old_array, old_size);
	KLIBC(memset)(new_array + type->max, 0, old_size);
	// Switched before the old array is freed and the new one reserved, because both steps edit the
	// reserved table, which may be the one being doubled. Pointers into the old array are stale
	// from here on.
	type->regions = new_array;
	type->max <<= 1;

	bool *in_slab = type == &memblock.memory ? &memory_in_slab : &reserved_in_slab;
	// The old array goes back to where it came from: the heap, nowhere if static, or the reserved
	// table. The flag still describes the old array at this point.
	if (*in_slab)
		memblock_heap->free(old_array);
	else if (!is_static_array(old_array))
		(void)memblock_phys_free(__pa(old_array), old_alloc);
	*in_slab = from_heap;

	/* Reserving the new array cannot need a further doubling: it has room. */
	if (!from_heap)
		BUG_ON(__memblock_reserve(addr, new_alloc, NUMA_NO_NODE, REGION_RESERVED_KERNEL));
	return 0;
}

// The caller makes room beforehand. Regions from idx upwards move one slot, so a pointer to the
// region at idx afterwards refers to the new one.
void insert_region(memblock_type *type, unsigned long idx, phys_addr_t base, phys_addr_t size,
		   u32 flags)
{
	BUG_ON(type->cnt >= type->max);
	memblock_region *r = &type->regions[idx];
	KLIBC(memmove)(r + 1, r, (type->cnt - idx) * sizeof(*r));
	*r = {base, size, flags};
	type->cnt++;
	type->total_size += size;
}

void remove_region(memblock_type *type, unsigned long idx)
{
	type->total_size -= type->regions[idx].size;
	KLIBC(memmove)
	(&type->regions[idx], &type->regions[idx + 1],
	 (type->cnt - idx - 1) * sizeof(memblock_region));
	// An emptied table needs a zeroed first slot: add_range recognises it by that size, and
	// memblock_memory_start reads the slot without checking the count.
	if (--type->cnt == 0) {
		BUG_ON(type->total_size != 0);
		type->regions[0] = {0, 0, 0};
	}
}

void merge_regions(memblock_type *type)
{
	unsigned long i = 0;
	while (i + 1 < type->cnt) {
		memblock_region *a = &type->regions[i], *b = a + 1;
		// Regions that touch but carry different flags stay apart; an actual overlap means the
		// table is corrupt.
		if (rend(*a) != b->base || a->flags != b->flags) {
			BUG_ON(rend(*a) > b->base);
			i++;
			continue;
		}
		// The index stays where it is, so the grown region is compared with its next neighbour
		// too, and a chain of touching regions collapses into one. The total size does not change.
		a->size += b->size;
		KLIBC(memmove)(b, b + 1, (type->cnt - (i + 2)) * sizeof(*b));
		type->cnt--;
	}
}

/* The number of new regions adding [base, base + size) to a table would insert. */
unsigned long count_new_regions(const memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	// Follows the same path as add_range without inserting. With regions 10-20 and 30-40, adding
	// 5-35 finds the holes 5-10 and 20-30 and no rest after them, so the answer is 2.
	phys_addr_t end = base + size;
	unsigned long needed = 0;
	for (unsigned long idx = 0; idx < type->cnt && base < end; idx++) {
		const memblock_region &r = type->regions[idx];
		if (r.base >= end)
			break;
		if (rend(r) <= base)
			continue;
		if (r.base > base)
			needed++;
		base = min(rend(r), end);
	}
	return needed + (base < end);
}

/*
 * Adds [base, base + size) to a table: the parts not yet covered become new
 * regions with the given flags, then touching regions merge.
 */
int add_range(memblock_type *type, phys_addr_t base, phys_addr_t size, u32 flags)
{
	size = cap_size(base, size);
	if (!size)
		return 0;
	// An empty table holds a zeroed placeholder, which is overwritten here, not shifted up.
	if (type->regions[0].size == 0) {
		type->regions[0] = {base, size, flags};
		type->cnt = 1;
		type->total_size = size;
		return 0;
	}

	/* With room for every region doubling at once, one pass does; else count first. */
	while (type->cnt * 2 + 1 > type->max) {
		unsigned long needed = count_new_regions(type, base, size);
		if (type->cnt + needed <= type->max)
			break;
		if (double_array(type, base, size) < 0)
			return -ENOMEM;
	}

	phys_addr_t end = base + size;
	unsigned long idx;
	for (idx = 0; idx < type->cnt; idx++) {
		memblock_region *r = &type->regions[idx];
		if (r->base >= end)
			break;
		if (rend(*r) <= base)
			continue;
		// Ranges already covered keep their flags; reserving them again with different nonzero
		// flags gives a warning.
		if (type == &memblock.reserved && r->flags != flags)
			WARN_ON(flags != 0);
		if (r->base > base) {
			// The insertion pushes the region just examined up one slot, so idx follows it, and
			// the line below reads it again through the index.
			insert_region(type, idx, base, r->base - base, flags);
			idx++;
		}
		base = min(rend(type->regions[idx]), end);
	}
	// What is left lies beyond the last region that overlaps the range.
	if (base < end)
		insert_region(type, idx, base, end - base, flags);
	merge_regions(type);
	return 0;
}

/*
 * Splits the regions crossing base and base + size so that the range is
 * covered by whole regions [*start, *end).
 */
int isolate_range(memblock_type *type, phys_addr_t base, phys_addr_t size, unsigned long *start_rgn,
		  unsigned long *end_rgn)
{
	// Isolating 20-50 in a region 0-100 first splits it into 0-20 and 20-100, then the second into
	// 20-50 and 50-100. The result is start 1 and end 2. If nothing overlaps, both stay 0 and
	// loops over them do nothing.
	phys_addr_t end = base + cap_size(base, size);
	*start_rgn = *end_rgn = 0;
	if (base == end)
		return 0;
	// At most two splits are needed, one at each end, so room for two more regions is enough.
	while (type->cnt + 2 > type->max)
		if (double_array(type, base, size) < 0)
			return -ENOMEM;

	for (unsigned long idx = 0; idx < type->cnt; idx++) {
		memblock_region *r = &type->regions[idx];
		phys_addr_t rbase = r->base, rtop = rend(*r);
		if (rbase >= end)
			break;
		if (rtop <= base)
			continue;
		if (rbase < base) {
			/* Split at base; the upper part is looked at again. */
			r->base = base;
			r->size -= base - rbase;
			// insert_region adds the size of the split-off part to the total again, so it is taken
			// out first.
			type->total_size -= base - rbase;
			insert_region(type, idx, rbase, base - rbase, r->flags);
		} else if (rtop > end) {
			/* Split at end; the lower part is looked at again. */
			r->base = end;
			r->size -= end - rbase;
			type->total_size -= end - rbase;
			insert_region(type, idx, rbase, end - rbase, r->flags);
			// Makes the next round look at the lower part. At index 0 this wraps, and the loop's
			// increment brings it back to 0.
			idx--;
		} else {
			if (!*end_rgn)
				*start_rgn = idx;
			*end_rgn = idx + 1;
		}
	}
	return 0;
}

int set_flags(memblock_type *type, phys_addr_t base, phys_addr_t size, u32 flag, bool set)
{
	unsigned long start, end;
	TRY(isolate_range(type, base, size, &start, &end));
	for (unsigned long i = start; i < end; i++) {
		if (set)
			type->regions[i].flags |= flag;
		else
			type->regions[i].flags &= ~flag;
	}
	// Splits whose two sides ended up with equal flags are joined again.
	merge_regions(type);
	return 0;
}

/* Whether a "memory" region is out of bounds for a search with these flags. */
bool region_skipped(const memblock_region &r, u32 flags)
{
	// The flags work in two directions: mirror and scratch are demands that a region must meet,
	// while no-map and driver-managed regions are left out unless the search names them.
	if ((flags & REGION_MIRROR) && !(r.flags & REGION_MIRROR))
		return true;
	if ((r.flags & REGION_NO_MAP) && !(flags & REGION_NO_MAP))
		return true;
	if ((r.flags & REGION_DRIVER_MANAGED) && !(flags & REGION_DRIVER_MANAGED))
		return true;
	if ((flags & REGION_HANDOVER_SCRATCH) && !(r.flags & REGION_HANDOVER_SCRATCH))
		return true;
	return false;
}

/*
 * Calls fn(start, end) for every free range (memory not reserved) of the
 * regions a search with these flags may use, in ascending order; stops when
 * fn returns true.
 */
template <typename Fn>
void for_each_free_range(u32 flags, Fn fn)
{
	// For memory 0-100 with 10-20 and 50-60 reserved, fn sees 0-10, 20-50 and 60-100. It must not
	// change either table, since the loop holds references into both.
	const memblock_type &res = memblock.reserved;
	for (unsigned long m = 0; m < memblock.memory.cnt; m++) {
		const memblock_region &mr = memblock.memory.regions[m];
		if (region_skipped(mr, flags) || !mr.size)
			continue;
		phys_addr_t cursor = mr.base, mtop = rend(mr);
		for (unsigned long r = 0; r < res.cnt && cursor < mtop; r++) {
			const memblock_region &rr = res.regions[r];
			if (rend(rr) <= cursor)
				continue;
			if (rr.base >= mtop)
				break;
			if (rr.base > cursor && fn(cursor, rr.base))
				return;
			cursor = max(cursor, rend(rr));
		}
		if (cursor < mtop && fn(cursor, mtop))
			return;
	}
}

/* The search flags of early allocations: mirrored memory when "kernelcore=mirror" asks. */
u32 search_flags(void)
{
	return memblock_mirror_kernel ? REGION_MIRROR : 0;
}

phys_addr_t find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align,
			  u32 flags)
{
	// These two values of end stand for the current allocation limit.
	if (end == ALLOC_LIMIT_ACCESSIBLE || end == 1)
		end = memblock.current_limit;
	// With the first page excluded, address 0 is free to mean that nothing was found.
	start = max(start, phys_addr_t(PAGE_SIZE)); /* the first page is never handed out */
	// An end below start becomes an empty range, so the subtractions below cannot wrap.
	end = max(start, end);
	if (!size)
		return 0;

	phys_addr_t found = 0;
	bool bottom_up = memblock.bottom_up;
	for_each_free_range(flags, [&](phys_addr_t rs, phys_addr_t re) {
		// A free range outside the window collapses to lo equal to hi and fails the size test.
		phys_addr_t lo = clamp(rs, start, end), hi = clamp(re, start, end);
		if (hi - lo < size)
			return false;
		if (bottom_up) {
			phys_addr_t cand = ALIGN(lo, align);
			// The first comparison catches an alignment that wrapped, the second keeps the
			// subtraction from wrapping.
			if (cand >= lo && cand < hi && hi - cand >= size) {
				found = cand;
				return true;
			}
			return false;
		}
		/* Top-down: the highest fitting candidate wins, so keep the last one. */
		phys_addr_t cand = ALIGN_DOWN(hi - size, align);
		// For free memory 0x1000-0xb000, size 0x2000 and alignment 0x4000, 0x9000 is rounded down
		// to 0x8000, which is taken; bottom-up would give 0x4000. Rounding below lo means that the
		// block does not fit.
		if (cand >= lo)
			found = cand;
		return false;
	});
	return found;
}

void mirror_miss_warn(phys_addr_t size)
{
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	if (__ratelimit(&rs))
		_printk(KERN_WARNING "Could not allocate %pap bytes of mirrored memory\n", &size);
}

void debug_range(const char *what, phys_addr_t base, phys_addr_t size, void *caller)
{
	// The %pa format reads the address through a pointer, so the inclusive end needs a variable.
	phys_addr_t last = base + size - 1;
	if (memblock_debug)
		_printk(KERN_INFO "%s: [%pa-%pa] %pS\n", what, &base, &last, caller);
}

void debug_alloc(const char *what, phys_addr_t size, phys_addr_t align, int nid,
		 phys_addr_t min_addr, phys_addr_t max_addr, void *caller)
{
	if (memblock_debug)
		_printk(KERN_INFO "%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n",
			what, u64(size), u64(align), nid, &min_addr, &max_addr, caller);
}

} // namespace

extern "C" {

memblock_state memblock = {
    .bottom_up = false,
    .current_limit = ALLOC_LIMIT_ANYWHERE,
    .memory = {0, REGION_TABLE_INITIAL_SIZE, 0, memory_init_regions, "memory"},
    .reserved = {0, REGION_TABLE_INITIAL_SIZE, 0, reserved_init_regions, "reserved"},
};
bool memblock_debug;
bool memblock_can_resize;
// Set together with the heap pointer. It sends double_array to the heap and makes
// memblock_phys_free hand pages to the page allocator.
bool memblock_slab_available;
bool memblock_mirror_kernel;
void memblock_heap_set(const memblock_heap_ops *heap)
{
	memblock_heap = heap;
	memblock_slab_available = heap != nullptr;
}

// Returns to the starting state. Arrays that came from memblock itself need no freeing, as the
// reservations that covered them are dropped too.
void memblock_reset(void)
{
	memblock_type *tables[] = {&memblock.memory, &memblock.reserved};
	memblock_region *statics[] = {memory_init_regions, reserved_init_regions};
	bool *in_slab[] = {&memory_in_slab, &reserved_in_slab};
	for (unsigned i = 0; i < 2; i++) {
		memblock_type *t = tables[i];
		// Has to come before memblock_heap_set(nullptr) below, which takes away the heap needed
		// for this.
		if (*in_slab[i])
			memblock_heap->free(t->regions);
		*in_slab[i] = false;
		t->regions = statics[i];
		t->max = REGION_TABLE_INITIAL_SIZE;
		t->cnt = 0;
		t->total_size = 0;
		t->regions[0] = {0, 0, 0};
	}
	memblock.bottom_up = false;
	memblock.current_limit = ALLOC_LIMIT_ANYWHERE;
	memblock_can_resize = false;
	memblock_heap_set(nullptr);
	memblock_mirror_kernel = false;
	memblock_debug = false;
}

void memblock_allow_resize(void)
{
	memblock_can_resize = true;
}

int memblock_debug_option(const char *value)
{
	if (value && KLIBC(strstr)(value, "debug"))
		memblock_debug = true;
	return 0;
}

// New parts get no flags; parts already known as memory keep theirs.
int memblock_add(phys_addr_t base, phys_addr_t size)
{
	debug_range("memblock_add", base, size, __builtin_return_address(0));
	return add_range(&memblock.memory, base, size, 0);
}

// The node number is only logged, not stored in the region.
int __memblock_reserve(phys_addr_t base, phys_addr_t size, int nid, u32 flags)
{
	phys_addr_t last = base + size - 1;
	if (memblock_debug)
		_printk(KERN_INFO "%s: [%pa-%pa] nid=%d flags=%x %pS\n", "__memblock_reserve",
			&base, &last, nid, flags, __builtin_return_address(0));
	return add_range(&memblock.reserved, base, size, flags);
}

// Can fail although it removes, because cutting inside a region splits it and may require a larger
// table.
int memblock_range_cut(memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	unsigned long start, end;
	TRY(isolate_range(type, base, size, &start, &end));
	// Removing from the top down keeps the lower indexes valid.
	for (unsigned long i = end; i > start; i--)
		remove_region(type, i - 1);
	return 0;
}

int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
	debug_range("memblock_phys_free", base, size, __builtin_return_address(0));
	// Parts of the range that were not reserved are passed over without an error.
	TRY(memblock_range_cut(&memblock.reserved, base, size));
	/* Once the heap runs, the page allocator owns free memory: hand the pages over. */
	if (memblock_slab_available)
		(void)reserved_range_release(__va(base), __va(base + size), -1, nullptr);
	return 0;
}

int memblock_memory_flag_set(phys_addr_t base, phys_addr_t size, u32 flag)
{
	return set_flags(&memblock.memory, base, size, flag, true);
}

int memblock_memory_flag_clear(phys_addr_t base, phys_addr_t size, u32 flag)
{
	return set_flags(&memblock.memory, base, size, flag, false);
}

// Finds but does not reserve: the caller must reserve the result before the next search, or the
// same range can be returned again.
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align)
{
	u32 flags = search_flags();
	for (;;) {
		phys_addr_t found = find_in_range(start, end, size, align, flags);
		// The fallback runs at most once, since the mirror flag is dropped before the second
		// search.
		if (found || !(flags & REGION_MIRROR))
			return found;
		mirror_miss_warn(size);
		flags &= ~REGION_MIRROR;
	}
}

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, bool exact_nid)
{
	(void)exact_nid; /* one node: the first search is also the any-node retry */
	WARN_ON_ONCE(memblock_slab_available);
	// A missing alignment is reported with a stack dump, then replaced by a cache line.
	if (!align) {
		dump_stack();
		align = L1_CACHE_BYTES;
	}
	u32 flags = search_flags();
	for (;;) {
		phys_addr_t found = find_in_range(start, end, size, align, flags);
		// The flag marks the range for memblock_kernel_reserved_below. A failed reservation is
		// treated like a failed search: another try without the mirror demand if there was one,
		// else 0.
		if (found && __memblock_reserve(found, size, nid, REGION_RESERVED_KERNEL) == 0)
			return found;
		if (!(flags & REGION_MIRROR))
			return 0;
		mirror_miss_warn(size);
		flags &= ~REGION_MIRROR;
	}
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				      phys_addr_t end)
{
	debug_alloc("memblock_phys_alloc_range", size, align, NUMA_NO_NODE, start, end,
		    __builtin_return_address(0));
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

} // extern "C"

namespace
{

// The caller's address is passed in because, taken here, it would name the wrapper instead of the
// code that asked.
void *alloc_internal(const char *what, phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
		     phys_addr_t max_addr, int nid, bool exact_nid, void *caller)
{
	debug_alloc(what, size, align, nid, min_addr, max_addr, caller);
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;
	phys_addr_t pa = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, exact_nid);
	// The lower bound is a preference: if nothing fits above it, the search is repeated from the
	// bottom.
	if (!pa && min_addr)
		pa = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);
	return pa ? __va(pa) : nullptr;
}

} // namespace

extern "C" {

// The memory is returned with whatever it held before; memblock_alloc_try_nid clears it.
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid)
{
	return alloc_internal("memblock_alloc_try_nid_raw", size, align, min_addr, max_addr, nid,
			      false, __builtin_return_address(0));
}

void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				   phys_addr_t max_addr, int nid)
{
	return alloc_internal("memblock_alloc_exact_nid_raw", size, align, min_addr, max_addr, nid,
			      true, __builtin_return_address(0));
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid)
{
	void *p = alloc_internal("memblock_alloc_try_nid", size, align, min_addr, max_addr, nid,
				 false, __builtin_return_address(0));
	if (p)
		KLIBC(memset)(p, 0, size);
	return p;
}

// For allocations that start-up cannot do without: it panics instead of returning null, and the
// memory is cleared.
void *memblock_alloc_must(phys_addr_t size, phys_addr_t align, const char *caller)
{
	void *p = memblock_alloc_try_nid(size, align, 0, ALLOC_LIMIT_ACCESSIBLE, NUMA_NO_NODE);
	if (!p)
		panic("%s: Failed to allocate %pap bytes\n", caller, &size);
	return p;
}

void memblock_limit_set(phys_addr_t limit)
{
	memblock.current_limit = limit;
}

void memblock_limit_memory_to(phys_addr_t limit)
{
	if (!limit)
		return;
	/* The address at which `limit` bytes of memory have been counted. */
	phys_addr_t max_addr = PHYS_MAX;
	// The limit counts bytes of memory, not addresses, so holes do not use it up. With regions
	// 0-0x1000 and 0x4000-0x8000 and a limit of 0x3000, the first leaves 0x2000 and the cut falls
	// at 0x6000.
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const memblock_region &r = memblock.memory.regions[i];
		if (limit <= r.size) {
			max_addr = r.base + limit;
			break;
		}
		limit -= r.size;
	}
	// There is less memory than the limit allows, so nothing is cut.
	if (max_addr == PHYS_MAX)
		return;
	(void)memblock_range_cut(&memblock.memory, max_addr, PHYS_MAX - max_addr);
	(void)memblock_range_cut(&memblock.reserved, max_addr, PHYS_MAX - max_addr);
}

// A binary search, which depends on the table being sorted and free of overlaps.
bool memblock_addr_in_memory(phys_addr_t addr)
{
	unsigned long lo = 0, hi = memblock.memory.cnt;
	while (lo < hi) {
		unsigned long mid = lo + (hi - lo) / 2;
		const memblock_region &r = memblock.memory.regions[mid];
		if (addr < r.base)
			hi = mid;
		else if (addr >= rend(r))
			lo = mid + 1;
		else
			return true;
	}
	return false;
}

// The range must lie within a single region: one that runs across two touching regions with
// different flags is answered with false. Comparing sizes avoids computing an end that could wrap.
bool memblock_range_in_memory(phys_addr_t base, phys_addr_t size)
{
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const memblock_region &r = memblock.memory.regions[i];
		if (base >= r.base && base < rend(r))
			return size <= rend(r) - base;
	}
	return false;
}

// Ranges that merely touch do not overlap. The size test skips the zeroed placeholder of an empty
// table.
bool memblock_range_overlaps_reserved(phys_addr_t base, phys_addr_t size)
{
	size = cap_size(base, size);
	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		const memblock_region &r = memblock.reserved.regions[i];
		if (r.size && base < rend(r) && r.base < base + size)
			return true;
	}
	return false;
}

// An empty table gives 0, from its zeroed first slot.
phys_addr_t memblock_memory_start(void)
{
	return memblock.memory.regions[0].base;
}

// The address just past the last region. The count is checked first because cnt - 1 would wrap on
// an empty table.
phys_addr_t memblock_memory_end(void)
{
	if (!memblock.memory.cnt)
		return 0;
	return rend(memblock.memory.regions[memblock.memory.cnt - 1]);
}

phys_addr_t memblock_memory_total(void)
{
	return memblock.memory.total_size;
}

phys_addr_t memblock_kernel_reserved_below(phys_addr_t limit)
{
	phys_addr_t total = 0;
	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		const memblock_region &r = memblock.reserved.regions[i];
		// A region crossing the limit counts up to it: 0x2000-0x6000 with limit 0x5000 adds
		// 0x3000.
		if ((r.flags & REGION_RESERVED_KERNEL) && r.base < limit)
			total += min(rend(r), limit) - r.base;
	}
	return total;
}

// Prints only with debugging on, and shows the last address of each region as inclusive.
void memblock_print_table(void)
{
	if (!memblock_debug)
		return;
	_printk(KERN_INFO "MEMBLOCK configuration:\n");
	_printk(KERN_INFO " memory size = %#010x reserved size = %#010x\n",
		unsigned(memblock.memory.total_size), unsigned(memblock.reserved.total_size));
	const memblock_type *tables[] = {&memblock.memory, &memblock.reserved};
	for (const memblock_type *t : tables) {
		_printk(KERN_INFO " %s.cnt  = 0x%lx\n", t->name, t->cnt);
		for (unsigned long i = 0; i < t->cnt; i++) {
			const memblock_region &r = t->regions[i];
			_printk(KERN_INFO " %s[%#x]\t[%#010x-%#010x], %#010x bytes flags: %#x\n",
				t->name, unsigned(i), unsigned(r.base), unsigned(rend(r) - 1),
				unsigned(r.size), r.flags);
		}
	}
}

} // extern "C"
