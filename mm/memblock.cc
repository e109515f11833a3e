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
#include <norva/string.h>

namespace
{

memblock_region memory_init_regions[REGION_TABLE_INITIAL_SIZE];
memblock_region reserved_init_regions[REGION_TABLE_INITIAL_SIZE];

constexpr phys_addr_t PHYS_MAX = ~phys_addr_t(0);

inline phys_addr_t rend(const memblock_region &r)
{
	return r.base + r.size;
}

/* The size of a range at base, cut so that its end does not wrap. */
inline phys_addr_t cap_size(phys_addr_t base, phys_addr_t size)
{
	return min(size, PHYS_MAX - base);
}

/*
 * The tables are static: growing them needs memory the page tables already
 * cover, which the early set-up does not provide here.
 */
[[noreturn]] void cannot_resize(memblock_type *type)
{
	panic("memblock: cannot resize %s array\n", type->name);
}

void insert_region(memblock_type *type, unsigned long idx, phys_addr_t base, phys_addr_t size,
		   u32 flags)
{
	if (type->cnt >= type->max)
		cannot_resize(type);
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
		if (rend(*a) != b->base || a->flags != b->flags) {
			BUG_ON(rend(*a) > b->base);
			i++;
			continue;
		}
		a->size += b->size;
		KLIBC(memmove)(b, b + 1, (type->cnt - (i + 2)) * sizeof(*b));
		type->cnt--;
	}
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
	if (type->regions[0].size == 0) {
		type->regions[0] = {base, size, flags};
		type->cnt = 1;
		type->total_size = size;
		return 0;
	}

	phys_addr_t end = base + size;
	unsigned long idx;
	for (idx = 0; idx < type->cnt; idx++) {
		memblock_region *r = &type->regions[idx];
		if (r->base >= end)
			break;
		if (rend(*r) <= base)
			continue;
		if (type == &memblock.reserved && r->flags != flags)
			WARN_ON(flags != 0);
		if (r->base > base) {
			insert_region(type, idx, base, r->base - base, flags);
			idx++;
		}
		base = min(rend(type->regions[idx]), end);
	}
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
	phys_addr_t end = base + cap_size(base, size);
	*start_rgn = *end_rgn = 0;
	if (base == end)
		return 0;
	if (type->cnt + 2 > type->max)
		cannot_resize(type);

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
			type->total_size -= base - rbase;
			insert_region(type, idx, rbase, base - rbase, r->flags);
		} else if (rtop > end) {
			/* Split at end; the lower part is looked at again. */
			r->base = end;
			r->size -= end - rbase;
			type->total_size -= end - rbase;
			insert_region(type, idx, rbase, end - rbase, r->flags);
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
	merge_regions(type);
	return 0;
}

bool region_usable(const memblock_region &r)
{
	return !(r.flags & (REGION_NO_MAP | REGION_DRIVER_MANAGED));
}

/*
 * Calls fn(start, end) for every free range (memory not reserved) in
 * ascending order; stops when fn returns true.
 */
template <typename Fn>
void for_each_free_range(Fn fn)
{
	const memblock_type &res = memblock.reserved;
	for (unsigned long m = 0; m < memblock.memory.cnt; m++) {
		const memblock_region &mr = memblock.memory.regions[m];
		if (!region_usable(mr) || !mr.size)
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

void debug_range(const char *what, phys_addr_t base, phys_addr_t size)
{
	if (memblock_debug)
		_printk(KERN_INFO "%s: [%#010x-%#010x]\n", what, unsigned(base),
			unsigned(base + size - 1));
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

void memblock_reset(void)
{
	memblock_type *tables[] = {&memblock.memory, &memblock.reserved};
	for (memblock_type *t : tables) {
		t->cnt = 0;
		t->total_size = 0;
		t->regions[0] = {0, 0, 0};
	}
	memblock.bottom_up = false;
	memblock.current_limit = ALLOC_LIMIT_ANYWHERE;
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
	debug_range("memblock_add", base, size);
	return add_range(&memblock.memory, base, size, 0);
}

int __memblock_reserve(phys_addr_t base, phys_addr_t size, int nid, u32 flags)
{
	(void)nid; /* one node */
	if (memblock_debug)
		_printk(KERN_INFO "%s: [%#010x-%#010x] nid=%d flags=%x\n", "__memblock_reserve",
			unsigned(base), unsigned(base + size - 1), nid, flags);
	return add_range(&memblock.reserved, base, size, flags);
}

int memblock_range_cut(memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	unsigned long start, end;
	TRY(isolate_range(type, base, size, &start, &end));
	for (unsigned long i = end; i > start; i--)
		remove_region(type, i - 1);
	return 0;
}

int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
	debug_range("memblock_phys_free", base, size);
	return memblock_range_cut(&memblock.reserved, base, size);
}

int memblock_memory_flag_set(phys_addr_t base, phys_addr_t size, u32 flag)
{
	return set_flags(&memblock.memory, base, size, flag, true);
}

int memblock_memory_flag_clear(phys_addr_t base, phys_addr_t size, u32 flag)
{
	return set_flags(&memblock.memory, base, size, flag, false);
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align)
{
	if (end == ALLOC_LIMIT_ACCESSIBLE || end == 1)
		end = memblock.current_limit;
	start = max(start, phys_addr_t(PAGE_SIZE)); /* the first page is never handed out */
	end = max(start, end);
	if (!size)
		return 0;

	phys_addr_t found = 0;
	bool bottom_up = memblock.bottom_up;
	for_each_free_range([&](phys_addr_t rs, phys_addr_t re) {
		phys_addr_t lo = clamp(rs, start, end), hi = clamp(re, start, end);
		if (hi - lo < size)
			return false;
		if (bottom_up) {
			phys_addr_t cand = ALIGN(lo, align);
			if (cand >= lo && cand < hi && hi - cand >= size) {
				found = cand;
				return true;
			}
			return false;
		}
		/* Top-down: the highest fitting candidate wins, so keep the last one. */
		phys_addr_t cand = ALIGN_DOWN(hi - size, align);
		if (cand >= lo)
			found = cand;
		return false;
	});
	return found;
}

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, bool exact_nid)
{
	(void)exact_nid; /* one node: the first search is also the any-node retry */
	if (!align) {
		dump_stack();
		align = L1_CACHE_BYTES;
	}
	phys_addr_t found = memblock_find_in_range(start, end, size, align);
	if (found && __memblock_reserve(found, size, nid, REGION_RESERVED_KERNEL) == 0)
		return found;
	return 0;
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				      phys_addr_t end)
{
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid)
{
	if (memblock_debug)
		_printk(KERN_INFO "%s: %u bytes align=%#x nid=%d from=%#010x max_addr=%#010x\n",
			"memblock_alloc_try_nid", unsigned(size), unsigned(align), nid,
			unsigned(min_addr), unsigned(max_addr));
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;
	phys_addr_t pa = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, false);
	if (!pa && min_addr)
		pa = memblock_alloc_range_nid(size, align, 0, max_addr, nid, false);
	return pa ? __va(pa) : nullptr;
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid)
{
	void *p = memblock_alloc_try_nid_raw(size, align, min_addr, max_addr, nid);
	if (p)
		KLIBC(memset)(p, 0, size);
	return p;
}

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
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const memblock_region &r = memblock.memory.regions[i];
		if (limit <= r.size) {
			max_addr = r.base + limit;
			break;
		}
		limit -= r.size;
	}
	if (max_addr == PHYS_MAX)
		return;
	memblock_range_cut(&memblock.memory, max_addr, PHYS_MAX - max_addr);
	memblock_range_cut(&memblock.reserved, max_addr, PHYS_MAX - max_addr);
}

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

bool memblock_range_in_memory(phys_addr_t base, phys_addr_t size)
{
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const memblock_region &r = memblock.memory.regions[i];
		if (base >= r.base && base < rend(r))
			return size <= rend(r) - base;
	}
	return false;
}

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

phys_addr_t memblock_memory_start(void)
{
	return memblock.memory.regions[0].base;
}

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
		if ((r.flags & REGION_RESERVED_KERNEL) && r.base < limit)
			total += min(rend(r), limit) - r.base;
	}
	return total;
}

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
