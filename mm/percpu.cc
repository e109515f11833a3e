/*
 * Per-CPU areas. One CPU, so an area has one instance and its per-CPU
 * address is its address. Space comes in chunks of one 32 KB unit, each
 * backed whole from its creation: the boot chunk from the early memory
 * blocks, later chunks as one run of pages. Inside a chunk a bitmap at a
 * granularity of 4 bytes records what is allocated and a second one where
 * each area starts and one past where it ends. Each page's block of the map
 * and the chunk as a whole carry hints of their free runs, and the chunks
 * sit in slot lists by the size of their largest free run, so a request
 * looks only at chunks that can hold it.
 */
#include <norva/bitmap.h>
#include <norva/bits.h>
#include <norva/bug.h>
#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/mutex.h>
#include <norva/panic.h>
#include <norva/percpu.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/vmalloc.h>
#include <norva/workqueue.h>

#include <asm/irqflags.h>

#include "percpu_internal.h"

static page *pcpu_pages_alloc(gfp_mask gfp, unsigned order)
{
	return alloc_pages(gfp, order);
}

pcpu_page_source pcpu_pages = {pcpu_pages_alloc, __free_pages};
list_head pcpu_slot_lists[PCPU_SLOT_COUNT];
percpu_area_chunk *pcpu_boot_chunk;
bool pcpu_atomic_failed;
bool pcpu_balance_usable;
static unsigned pcpu_warnings_left = 10;
/* Entirely free pages over all chunks. */
static unsigned pcpu_empty_pages;
/* Serialises making chunks in an allocation with the balance work. */
static DEFINE_MUTEX(pcpu_grow_mutex);

static void pcpu_balance_item_run(work_item *)
{
	pcpu_balance_work_run();
}

static work_item pcpu_balance_item = WORK_ITEM_INIT(pcpu_balance_item, pcpu_balance_item_run);

/* The balance work, once work queues may take it. */
static void pcpu_schedule_balance(void)
{
	if (pcpu_balance_usable)
		(void)schedule_work(&pcpu_balance_item);
}

extern "C" void percpu_enable_balance(void)
{
	pcpu_balance_usable = true;
}

static bool bit_at(const unsigned long *map, unsigned i)
{
	return map[i / BITS_PER_LONG] >> (i % BITS_PER_LONG) & 1;
}

static void bit_put(unsigned long *map, unsigned i, bool v)
{
	unsigned long m = 1UL << (i % BITS_PER_LONG);
	if (v)
		map[i / BITS_PER_LONG] |= m;
	else
		map[i / BITS_PER_LONG] &= ~m;
}

/* ---- free-run hints ---- */

/* True when start a is better aligned than b: more trailing zero bits, 0 best of all. */
static bool better_aligned(s32 a, s32 b)
{
	if (!a || !b)
		return !a && b;
	return __builtin_ctz(unsigned(a)) > __builtin_ctz(unsigned(b));
}

static void hint_reset(pcpu_block_hint *h, s32 bits)
{
	*h = {};
	h->first_gap = bits;
	h->bit_count = bits;
}

/* Takes the free run [start, end) into the hint. */
static void hint_offer(pcpu_block_hint *h, s32 start, s32 end)
{
	s32 len = end - start;
	if (start < h->first_gap)
		h->first_gap = start;
	if (start == 0)
		h->lead_free = end;
	if (end == h->bit_count)
		h->tail_free = len;
	if (len > h->best_free) {
		if (h->best_free && h->best_start < start && h->best_free > h->scan_free) {
			h->scan_free = h->best_free;
			h->scan_start = h->best_start;
		} else if (h->scan_free && h->scan_start >= start) {
			h->scan_free = 0;
			h->scan_start = 0;
		}
		h->best_free = len;
		h->best_start = start;
	} else if (len == h->best_free) {
		if (better_aligned(start, h->best_start)) {
			h->best_start = start;
		} else if (start > h->scan_start || h->best_free > h->scan_free) {
			h->scan_free = len;
			h->scan_start = start;
		}
	} else if (start < h->best_start &&
		   (len > h->scan_free || (len == h->scan_free && start > h->scan_start))) {
		h->scan_free = len;
		h->scan_start = start;
	}
}

/* Rebuilds a hint from the free runs of map bits [first, first + bits). */
static void hint_scan(pcpu_block_hint *h, const unsigned long *map, unsigned first, unsigned bits)
{
	hint_reset(h, s32(bits));
	unsigned end = first + bits;
	for (unsigned s = unsigned(find_next_zero_bit(map, end, first)); s < end;) {
		unsigned e = unsigned(find_next_bit(map, end, s));
		hint_offer(h, s32(s - first), s32(e - first));
		s = e < end ? unsigned(find_next_zero_bit(map, end, e)) : end;
	}
}

static bool block_empty(const pcpu_block_hint *h)
{
	return h->best_free == h->bit_count;
}

/* Rebuilds the hints of blocks [first, last] and of the chunk; counts emptied pages. */
static void chunk_rehint(percpu_area_chunk *c, unsigned first, unsigned last)
{
	for (unsigned b = first; b <= last; b++) {
		pcpu_block_hint *h = &c->block_hints[b];
		bool was_empty = block_empty(h);
		hint_scan(h, c->used_bits, b * PCPU_BLOCK_BITS, PCPU_BLOCK_BITS);
		int change = int(block_empty(h)) - int(was_empty);
		c->empty_pages += change;
		pcpu_empty_pages += unsigned(change);
	}
	hint_scan(&c->chunk_hint, c->used_bits, 0, PCPU_UNIT_BITS);
}

/* ---- slots ---- */

extern "C" int pcpu_slot_of_size(size_t n)
{
	int bits = n ? 32 - __builtin_clz(unsigned(n)) : 0;
	return bits - 3 > 1 ? bits - 3 : 1;
}

static int chunk_slot(const percpu_area_chunk *c)
{
	if (c->bytes_free < int(PCPU_MIN_ALLOC_SIZE) || !c->chunk_hint.best_free)
		return 0;
	if (c->chunk_hint.best_free == s32(PCPU_UNIT_BITS))
		return PCPU_FREE_SLOT;
	return pcpu_slot_of_size(size_t(c->chunk_hint.best_free) * PCPU_MIN_ALLOC_SIZE);
}

/* Moves the chunk to its slot: to the head when its slot grew, the tail when it fell. */
static void chunk_relocate(percpu_area_chunk *c, int old_slot)
{
	int slot = chunk_slot(c);
	if (slot == old_slot)
		return;
	if (old_slot >= 0)
		list_del(&c->link);
	if (slot > old_slot)
		list_add(&c->link, &pcpu_slot_lists[slot]);
	else
		list_add_tail(&c->link, &pcpu_slot_lists[slot]);
}

/* ---- chunks ---- */

static void chunk_init(percpu_area_chunk *c, char *base)
{
	*c = {};
	c->base = base;
	c->bytes_free = PCPU_UNIT_SIZE;
	c->page_count = c->pages_present = PCPU_UNIT_PAGES;
	c->present_pages[0] = (1ul << PCPU_UNIT_PAGES) - 1;
	for (auto &h : c->block_hints) {
		hint_reset(&h, PCPU_BLOCK_BITS);
		hint_offer(&h, 0, PCPU_BLOCK_BITS);
	}
	hint_reset(&c->chunk_hint, PCPU_UNIT_BITS);
	hint_offer(&c->chunk_hint, 0, PCPU_UNIT_BITS);
	c->empty_pages = PCPU_UNIT_PAGES;
	pcpu_empty_pages += PCPU_UNIT_PAGES;
	chunk_relocate(c, -1);
}

/*
 * Where a search for bits (aligned to align_bits) may start in the chunk,
 * or -1 when its largest free run cannot hold the request.
 */
static int chunk_search_start(const percpu_area_chunk *c, unsigned bits, unsigned align_bits)
{
	const pcpu_block_hint &h = c->chunk_hint;
	unsigned best = unsigned(h.best_start), aligned = ALIGN(best, align_bits);
	if (!h.best_free || aligned + bits > best + unsigned(h.best_free))
		return -1;
	if (h.scan_free && h.scan_start < h.best_start && unsigned(h.scan_free) < bits)
		return h.scan_start + h.scan_free;
	return h.first_gap;
}

/* First aligned run of `bits` free map bits from `from`, or -1. */
static int chunk_find(const percpu_area_chunk *c, unsigned bits, unsigned align_bits)
{
	int from = chunk_search_start(c, bits, align_bits);
	if (from < 0)
		return -1;
	for (unsigned s =
		 unsigned(find_next_zero_bit(c->used_bits, PCPU_UNIT_BITS, unsigned(from)));
	     s < PCPU_UNIT_BITS;) {
		unsigned e = unsigned(find_next_bit(c->used_bits, PCPU_UNIT_BITS, s));
		unsigned a = ALIGN(s, align_bits);
		if (a + bits <= e)
			return int(a);
		s = e < PCPU_UNIT_BITS
			? unsigned(find_next_zero_bit(c->used_bits, PCPU_UNIT_BITS, e))
			: PCPU_UNIT_BITS;
	}
	return -1;
}

static void *chunk_take(percpu_area_chunk *c, unsigned start, unsigned bits)
{
	int old_slot = chunk_slot(c);
	__bitmap_set(c->used_bits, start, bits);
	bit_put(c->start_bits, start, true);
	bit_put(c->start_bits, start + bits, true);
	c->bytes_free -= int(bits * PCPU_MIN_ALLOC_SIZE);
	chunk_rehint(c, start / PCPU_BLOCK_BITS, (start + bits - 1) / PCPU_BLOCK_BITS);
	chunk_relocate(c, old_slot);
	return c->base + start * PCPU_MIN_ALLOC_SIZE;
}

/* Zeroed bookkeeping: from the slab up to a page, virtually contiguous above. */
static void *pcpu_zalloc(size_t size)
{
	if (WARN_ON_ONCE(!slab_allocator_ready()))
		return nullptr;
	return size <= PAGE_SIZE ? kzalloc(size, GFP_KERNEL) : vzalloc(size);
}

static percpu_area_chunk *chunk_make(gfp_mask gfp)
{
	auto *c = static_cast<percpu_area_chunk *>(pcpu_zalloc(sizeof(percpu_area_chunk)));
	if (!c)
		return nullptr;
	page *p =
	    pcpu_pages.alloc(gfp & (__GFP_NORETRY | __GFP_NOWARN | __GFP_RECLAIM), PCPU_UNIT_ORDER);
	if (!p) {
		kvfree(c);
		return nullptr;
	}
	unsigned long flags = arch_local_irq_save();
	chunk_init(c, static_cast<char *>(page_address(p)));
	c->pages = p;
	arch_local_irq_restore(flags);
	return c;
}

static void chunk_destroy(percpu_area_chunk *c)
{
	unsigned long flags = arch_local_irq_save();
	list_del(&c->link);
	pcpu_empty_pages -= unsigned(c->empty_pages);
	arch_local_irq_restore(flags);
	pcpu_pages.free(c->pages, PCPU_UNIT_ORDER);
	kvfree(c);
}

static void pcpu_fail(size_t size, size_t align, bool atomic, gfp_mask gfp, const char *why)
{
	if (atomic) {
		pcpu_atomic_failed = true;
		pcpu_schedule_balance();
	}
	if ((gfp & __GFP_NOWARN) || !pcpu_warnings_left)
		return;
	pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align,
		int(atomic), why);
	if (!--pcpu_warnings_left)
		pr_info("percpu: limit reached, disable warning\n");
}

/* The first fit over the slots that can hold the request, taken; nullptr when none has room. */
static void *pcpu_take_any(size_t size, unsigned align_bits)
{
	unsigned bits = unsigned(size / PCPU_MIN_ALLOC_SIZE);
	void *p = nullptr;
	unsigned long flags = arch_local_irq_save();
	for (int slot = pcpu_slot_of_size(size); slot < PCPU_SLOT_COUNT && !p; slot++) {
		percpu_area_chunk *c, *next;
		list_for_each_entry_safe(c, next, &pcpu_slot_lists[slot], link)
		{
			int start = chunk_find(c, bits, align_bits);
			if (start >= 0) {
				p = chunk_take(c, unsigned(start), bits);
				break;
			}
			if (slot && slot < PCPU_LOW_SLOT_LIMIT)
				list_move(&c->link, &pcpu_slot_lists[0]);
		}
	}
	arch_local_irq_restore(flags);
	return p;
}

extern "C" void *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_mask gfp)
{
	(void)reserved; /* no reserved chunk here */
	if (align < PCPU_MIN_ALLOC_SIZE)
		align = PCPU_MIN_ALLOC_SIZE;
	size = (size + 3) & ~size_t(3);
	if (!size || size > PCPU_UNIT_SIZE || align > PAGE_SIZE || (align & (align - 1))) {
		if (!(gfp & __GFP_NOWARN))
			pr_warn("illegal size (%zu) or align (%zu) for percpu allocation\n", size,
				align);
		return nullptr;
	}
	bool atomic = !(gfp & __GFP_DIRECT_RECLAIM);
	unsigned align_bits = unsigned(align / PCPU_MIN_ALLOC_SIZE);
	void *p = pcpu_take_any(size, align_bits);
	if (!p && atomic) {
		pcpu_fail(size, align, true, gfp, "atomic alloc failed, no space left");
		return nullptr;
	}
	if (!p) {
		/* another task may have made a chunk while this one waited */
		mutex_lock(&pcpu_grow_mutex);
		p = pcpu_take_any(size, align_bits);
		if (!p && list_empty(&pcpu_slot_lists[PCPU_FREE_SLOT]) && chunk_make(gfp))
			p = pcpu_take_any(size, align_bits);
		mutex_unlock(&pcpu_grow_mutex);
	}
	if (!p) {
		pcpu_fail(size, align, false, gfp, "failed to allocate new chunk");
		return nullptr;
	}
	__builtin_memset(p, 0, size);
	if (pcpu_empty_page_total() < 2)
		pcpu_schedule_balance();
	return p;
}

/* The chunk whose unit holds p, or nullptr. */
static percpu_area_chunk *chunk_of(const char *p)
{
	if (p >= pcpu_boot_chunk->base && p < pcpu_boot_chunk->base + PCPU_UNIT_SIZE)
		return pcpu_boot_chunk;
	for (auto &slot : pcpu_slot_lists) {
		percpu_area_chunk *c;
		list_for_each_entry(c, &slot, link) if (p >= c->base &&
							p < c->base + PCPU_UNIT_SIZE) return c;
	}
	return nullptr;
}

extern "C" void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	char *p = static_cast<char *>(ptr);
	unsigned long flags = arch_local_irq_save();
	percpu_area_chunk *found = chunk_of(p);
	unsigned start = found ? unsigned(p - found->base) / PCPU_MIN_ALLOC_SIZE : 0;
	if (!found || (p - found->base) % PCPU_MIN_ALLOC_SIZE || !bit_at(found->used_bits, start) ||
	    !bit_at(found->start_bits, start)) {
		arch_local_irq_restore(flags);
		WARN_ON_ONCE(true);
		return;
	}
	int old_slot = chunk_slot(found);
	unsigned end = unsigned(find_next_bit(found->start_bits, PCPU_UNIT_BITS + 1, start + 1));
	if (end > PCPU_UNIT_BITS)
		end = PCPU_UNIT_BITS;
	__bitmap_clear(found->used_bits, start, end - start);
	/* the start mark stays when the area before ends there */
	if (!start || !bit_at(found->used_bits, start - 1))
		bit_put(found->start_bits, start, false);
	/* the end mark stays when the next area starts there */
	if (end >= PCPU_UNIT_BITS || !bit_at(found->used_bits, end))
		bit_put(found->start_bits, end, false);
	found->bytes_free += int((end - start) * PCPU_MIN_ALLOC_SIZE);
	chunk_rehint(found, start / PCPU_BLOCK_BITS, (end - 1) / PCPU_BLOCK_BITS);
	chunk_relocate(found, old_slot);
	/* a second wholly free chunk is surplus */
	bool surplus = found->bytes_free == int(PCPU_UNIT_SIZE) &&
		       !list_is_singular(&pcpu_slot_lists[PCPU_FREE_SLOT]);
	arch_local_irq_restore(flags);
	if (surplus)
		pcpu_schedule_balance();
}

extern "C" unsigned pcpu_empty_page_total(void)
{
	return load_once(pcpu_empty_pages);
}

extern "C" unsigned pcpu_chunk_count(void)
{
	unsigned long flags = arch_local_irq_save();
	unsigned n = 0;
	for (auto &slot : pcpu_slot_lists)
		for (list_head *l = slot.next; l != &slot; l = l->next)
			n++;
	arch_local_irq_restore(flags);
	return n;
}

extern "C" void pcpu_balance_work_run(void)
{
	mutex_lock(&pcpu_grow_mutex);
	/* Surplus: every wholly free chunk after the first goes; the boot chunk never does. */
	list_head *free_slot = &pcpu_slot_lists[PCPU_FREE_SLOT];
	for (;;) {
		unsigned long flags = arch_local_irq_save();
		percpu_area_chunk *c, *victim = nullptr;
		bool first = true;
		list_for_each_entry(c, free_slot, link)
		{
			if (!first && !WARN_ON_ONCE(c->fixed)) {
				victim = c;
				break;
			}
			first = false;
		}
		arch_local_irq_restore(flags);
		if (!victim)
			break;
		chunk_destroy(victim);
	}
	/* Stock: four empty pages after an atomic failure, else up to four in all. */
	int wanted = pcpu_atomic_failed ? PCPU_EMPTY_POP_PAGES
					: int(PCPU_EMPTY_POP_PAGES) - int(pcpu_empty_page_total());
	pcpu_atomic_failed = false;
	while (wanted > 0) {
		percpu_area_chunk *made = chunk_make(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
		if (!made)
			break;
		wanted -= made->empty_pages;
	}
	mutex_unlock(&pcpu_grow_mutex);
}

extern "C" unsigned long pcpu_page_total(void)
{
	unsigned long n = 0;
	unsigned long flags = arch_local_irq_save();
	for (auto &slot : pcpu_slot_lists) {
		percpu_area_chunk *c;
		list_for_each_entry(c, &slot, link) n += unsigned(c->pages_present);
	}
	arch_local_irq_restore(flags);
	return n;
}

static const int pcpu_boot_cpu_map[] = {0};
static const pcpu_layout_group pcpu_boot_group = {1, 0, pcpu_boot_cpu_map};
extern "C" const pcpu_layout_info pcpu_boot_layout = {
    0, 0, PCPU_UNIT_SIZE, PCPU_UNIT_SIZE, PCPU_UNIT_SIZE, PCPU_UNIT_SIZE, 1, &pcpu_boot_group};

/* Decimal digits of n (at least 1). */
static int digits_of(int n)
{
	int d = 1;
	while (n >= 10) {
		n /= 10;
		d++;
	}
	return d;
}

extern "C" void pcpu_dump_layout(const char *level, const pcpu_layout_info *ai)
{
	size_t upa = ai->alloc_bytes / ai->unit_size; /* units per allocation */
	int group_width = digits_of(ai->nr_groups);
	int cpu_width = digits_of(NR_CPUS);
	static const char empty[] = "--------";
	int per_line = 60 / (int(upa) * (cpu_width + 1) + group_width + 3);
	if (per_line < 1)
		per_line = 1;
	int apl = 1; /* allocations per line: a power of two */
	while (apl * 2 <= per_line)
		apl *= 2;
	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu\n", level, ai->static_bytes,
	       ai->reserved_size, ai->dyn_size, ai->unit_size, ai->alloc_bytes / ai->atom_bytes,
	       ai->atom_bytes);
	char line[128];
	size_t len = 0;
	int alloc = 0;
	for (int g = 0; g < ai->nr_groups; g++) {
		const pcpu_layout_group *gi = &ai->groups[g];
		for (int unit = 0; unit < gi->unit_count; alloc++) {
			if (alloc % apl == 0 && alloc) {
				printk("%spcpu-alloc: %.*s\n", level, int(len), line);
				len = 0;
			}
			len += size_t(
			    scnprintf(line + len, sizeof(line) - len, "[%0*d] ", group_width, g));
			for (size_t u = 0; u < upa && unit < gi->unit_count; u++, unit++) {
				int cpu = gi->cpu_map[unit];
				if (cpu >= 0)
					len += size_t(scnprintf(line + len, sizeof(line) - len,
								"%0*d ", cpu_width, cpu));
				else
					len += size_t(scnprintf(line + len, sizeof(line) - len,
								"%.*s ", cpu_width, empty));
			}
		}
	}
	printk("%spcpu-alloc: %.*s\n", level, int(len), line);
}

extern "C" const char *pcpu_layout_check(const pcpu_layout_info *ai, const void *base)
{
	uintptr_t b = reinterpret_cast<uintptr_t>(base);
	size_t size_sum = ai->static_bytes + ai->reserved_size + ai->dyn_size;
	if (ai->nr_groups <= 0)
		return "ai->nr_groups <= 0";
	if (!base)
		return "!base_addr";
	if (b & (PAGE_SIZE - 1))
		return "offset_in_page(base_addr)";
	if (ai->unit_size < size_sum)
		return "ai->unit_size < size_sum";
	if (ai->unit_size & (PAGE_SIZE - 1))
		return "offset_in_page(ai->unit_size)";
	if (ai->unit_size < PCPU_MIN_UNIT_SIZE)
		return "ai->unit_size < PCPU_MIN_UNIT_SIZE";
	if (ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE)
		return "ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE";
	if (ai->reserved_size % PCPU_MIN_ALLOC_SIZE)
		return "!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE)";
	if (ai->nr_groups > 1) {
		pr_err("percpu: can't handle more than one group\n");
		return "pcpu_verify_alloc_info(ai) < 0";
	}
	const unsigned unmapped = ~0u;
	unsigned unit_of[NR_CPUS];
	for (unsigned &u : unit_of)
		u = unmapped;
	const pcpu_layout_group *gi = &ai->groups[0];
	for (int unit = 0; unit < gi->unit_count; unit++) {
		int cpu = gi->cpu_map[unit];
		if (cpu < 0)
			continue;
		if (cpu >= NR_CPUS)
			return "cpu >= nr_cpu_ids";
		if (unit_of[cpu] != unmapped)
			return "unit_map[cpu] != UINT_MAX";
		unit_of[cpu] = unsigned(unit);
	}
	for (unsigned u : unit_of)
		if (u == unmapped)
			return "unit_map[cpu] == UINT_MAX";
	return nullptr;
}

/*
 * The managed range is the whole unit: the one layout built here has no
 * static or reserved part and a dynamic part of the unit's size.
 */
extern "C" void pcpu_setup_first_chunk(const pcpu_layout_info *ai, void *base)
{
	if (const char *why = pcpu_layout_check(ai, base)) {
		unsigned long possible = (1ul << NR_CPUS) - 1;
		pr_emerg("percpu: failed to initialize, %s\n", why);
		pr_emerg("percpu: cpu_possible_mask=%*pb\n", NR_CPUS, &possible);
		pcpu_dump_layout(KERN_EMERG, ai);
		BUG();
	}
	size_t unit_pages = ai->unit_size / PAGE_SIZE, run = 1;
	while (run < unit_pages)
		run *= 2;
	if (run != unit_pages)
		pr_warn("percpu: wasting %zu pages per chunk\n", run - unit_pages);
	pcpu_dump_layout(KERN_DEBUG, ai);
	static percpu_area_chunk boot;
	for (auto &slot : pcpu_slot_lists)
		INIT_LIST_HEAD(&slot);
	pcpu_empty_pages = 0;
	pcpu_boot_chunk = &boot;
	chunk_init(&boot, static_cast<char *>(base));
	boot.fixed = true;
}

extern "C" void percpu_areas_boot_init(void)
{
	void *base = memblock_alloc_try_nid(PCPU_UNIT_SIZE, PAGE_SIZE, 0, ALLOC_LIMIT_ACCESSIBLE,
					    NUMA_NO_NODE);
	if (!base)
		panic("Failed to allocate memory for percpu areas.");
	pcpu_setup_first_chunk(&pcpu_boot_layout, base);
}
