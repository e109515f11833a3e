/*
 * Per-CPU areas. One CPU, so an area has one instance and its per-CPU
 * address is its address. Space comes in chunks of one 32 KB unit, each
 * backed whole from its creation: the boot chunk from the early memory
 * blocks, later chunks as one run of pages. Inside a chunk a bitmap at a
 * granularity of 4 bytes records what is allocated and a second one where
 * each area starts and one past where it ends.
 */
#include <norva/bits.h>
#include <norva/bug.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/mutex.h>
#include <norva/panic.h>
#include <norva/percpu.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/workqueue.h>

#include <asm/irqflags.h>

#include "percpu_internal.h"

static page *pcpu_pages_alloc(gfp_mask gfp, unsigned order)
{
	return alloc_pages(gfp, order);
}

pcpu_page_source pcpu_pages = {pcpu_pages_alloc, __free_pages};
list_head pcpu_chunks = LIST_HEAD_INIT(pcpu_chunks);
percpu_area_chunk *pcpu_boot_chunk;
bool pcpu_atomic_failed;
bool pcpu_balance_usable;
static unsigned pcpu_warnings_left = 10;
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

static void chunk_init(percpu_area_chunk *c, char *base)
{
	c->base = base;
	c->bytes_free = PCPU_UNIT_SIZE;
	c->pages = nullptr;
	for (auto &w : c->used_bits)
		w = 0;
	for (auto &w : c->start_bits)
		w = 0;
	list_add_tail(&c->link, &pcpu_chunks);
}

/* First aligned run of `bits` free map bits, or -1. */
static int chunk_find(const percpu_area_chunk *c, unsigned bits, unsigned align_bits)
{
	if (c->bytes_free < int(bits * PCPU_MIN_ALLOC_SIZE))
		return -1;
	for (unsigned start = 0; start + bits <= PCPU_UNIT_BITS; start += align_bits) {
		unsigned i = 0;
		while (i < bits && !bit_at(c->used_bits, start + i))
			i++;
		if (i == bits)
			return int(start);
		/* skip past the allocated bit, kept aligned */
		start = (start + i) / align_bits * align_bits;
	}
	return -1;
}

static void *chunk_take(percpu_area_chunk *c, unsigned start, unsigned bits)
{
	for (unsigned i = 0; i < bits; i++)
		bit_put(c->used_bits, start + i, true);
	bit_put(c->start_bits, start, true);
	bit_put(c->start_bits, start + bits, true);
	c->bytes_free -= int(bits * PCPU_MIN_ALLOC_SIZE);
	return c->base + start * PCPU_MIN_ALLOC_SIZE;
}

static percpu_area_chunk *chunk_make(gfp_mask gfp)
{
	if (!slab_allocator_ready())
		return nullptr;
	auto *c = static_cast<percpu_area_chunk *>(kmalloc(sizeof(percpu_area_chunk), GFP_KERNEL));
	if (!c)
		return nullptr;
	page *p =
	    pcpu_pages.alloc(gfp & (__GFP_NORETRY | __GFP_NOWARN | __GFP_RECLAIM), PCPU_UNIT_ORDER);
	if (!p) {
		kfree(c);
		return nullptr;
	}
	unsigned long flags = arch_local_irq_save();
	chunk_init(c, static_cast<char *>(page_address(p)));
	c->pages = p;
	arch_local_irq_restore(flags);
	return c;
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

/* The first fit over all chunks, taken; nullptr when none has room. */
static void *pcpu_take_any(unsigned bits, unsigned align_bits)
{
	void *p = nullptr;
	unsigned long flags = arch_local_irq_save();
	percpu_area_chunk *c;
	list_for_each_entry(c, &pcpu_chunks, link)
	{
		int start = chunk_find(c, bits, align_bits);
		if (start >= 0) {
			p = chunk_take(c, unsigned(start), bits);
			break;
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
	unsigned bits = unsigned(size / PCPU_MIN_ALLOC_SIZE);
	unsigned align_bits = unsigned(align / PCPU_MIN_ALLOC_SIZE);
	void *p = pcpu_take_any(bits, align_bits);
	if (!p && atomic) {
		pcpu_fail(size, align, true, gfp, "atomic alloc failed, no space left");
		return nullptr;
	}
	if (!p) {
		/* another task may have made a chunk while this one waited */
		mutex_lock(&pcpu_grow_mutex);
		p = pcpu_take_any(bits, align_bits);
		if (!p && chunk_make(gfp))
			p = pcpu_take_any(bits, align_bits);
		mutex_unlock(&pcpu_grow_mutex);
	}
	if (!p) {
		pcpu_fail(size, align, false, gfp, "failed to allocate new chunk");
		return nullptr;
	}
	__builtin_memset(p, 0, size);
	if (pcpu_balance_usable && pcpu_empty_page_total() < 2)
		pcpu_schedule_balance();
	return p;
}

extern "C" void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	char *p = static_cast<char *>(ptr);
	unsigned long flags = arch_local_irq_save();
	percpu_area_chunk *c, *found = nullptr;
	list_for_each_entry(c, &pcpu_chunks, link) if (p >= c->base && p < c->base + PCPU_UNIT_SIZE)
	    found = c;
	unsigned start = found ? unsigned(p - found->base) / PCPU_MIN_ALLOC_SIZE : 0;
	if (!found || (p - found->base) % PCPU_MIN_ALLOC_SIZE || !bit_at(found->used_bits, start) ||
	    !bit_at(found->start_bits, start)) {
		arch_local_irq_restore(flags);
		WARN_ON_ONCE(true);
		return;
	}
	unsigned end = start + 1;
	while (end < PCPU_UNIT_BITS && !bit_at(found->start_bits, end))
		end++;
	for (unsigned i = start; i < end; i++)
		bit_put(found->used_bits, i, false);
	/* the start mark stays when the area before ends there */
	if (!start || !bit_at(found->used_bits, start - 1))
		bit_put(found->start_bits, start, false);
	/* the end mark stays when the next area starts there */
	if (end >= PCPU_UNIT_BITS || !bit_at(found->used_bits, end))
		bit_put(found->start_bits, end, false);
	found->bytes_free += int((end - start) * PCPU_MIN_ALLOC_SIZE);
	/* a second wholly free chunk is surplus */
	unsigned all_free = 0;
	list_for_each_entry(c, &pcpu_chunks, link) all_free += c->bytes_free == int(PCPU_UNIT_SIZE);
	arch_local_irq_restore(flags);
	if (found->bytes_free == int(PCPU_UNIT_SIZE) && all_free > 1)
		pcpu_schedule_balance();
}

/* Pages of the chunk none of whose map bits is set. */
static unsigned chunk_empty_pages(const percpu_area_chunk *c)
{
	constexpr unsigned bits_per_page = PAGE_SIZE / PCPU_MIN_ALLOC_SIZE;
	unsigned empty = 0;
	for (unsigned first = 0; first < PCPU_UNIT_BITS; first += bits_per_page) {
		bool used = false;
		for (unsigned i = first; i < first + bits_per_page && !used; i++)
			used = bit_at(c->used_bits, i);
		empty += !used;
	}
	return empty;
}

extern "C" unsigned pcpu_empty_page_total(void)
{
	unsigned long flags = arch_local_irq_save();
	unsigned n = 0;
	percpu_area_chunk *c;
	list_for_each_entry(c, &pcpu_chunks, link) n += chunk_empty_pages(c);
	arch_local_irq_restore(flags);
	return n;
}

extern "C" void pcpu_balance_work_run(void)
{
	mutex_lock(&pcpu_grow_mutex);
	/* Surplus: every wholly free chunk after the first goes (the boot chunk stays). */
	bool kept = false;
	percpu_area_chunk *c, *next;
	list_for_each_entry_safe(c, next, &pcpu_chunks, link)
	{
		unsigned long flags = arch_local_irq_save();
		bool all_free = c->bytes_free == int(PCPU_UNIT_SIZE);
		bool drop = all_free && kept && c != pcpu_boot_chunk;
		kept = kept || all_free;
		if (drop)
			list_del(&c->link);
		arch_local_irq_restore(flags);
		if (drop) {
			pcpu_pages.free(c->pages, PCPU_UNIT_ORDER);
			kfree(c);
		}
	}
	/* Stock: four empty pages after an atomic failure, else up to four in all. */
	unsigned have = pcpu_empty_page_total();
	int wanted =
	    pcpu_atomic_failed ? PCPU_EMPTY_POP_PAGES : int(PCPU_EMPTY_POP_PAGES) - int(have);
	pcpu_atomic_failed = false;
	while (wanted > 0) {
		percpu_area_chunk *made = chunk_make(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
		if (!made)
			break;
		wanted -= int(chunk_empty_pages(made));
	}
	mutex_unlock(&pcpu_grow_mutex);
}

extern "C" unsigned long pcpu_page_total(void)
{
	unsigned long n = 0;
	percpu_area_chunk *c;
	list_for_each_entry(c, &pcpu_chunks, link) n += PCPU_UNIT_SIZE / PAGE_SIZE;
	return n;
}

extern "C" void pcpu_setup_boot_chunk(void *base)
{
	static percpu_area_chunk boot;
	pcpu_boot_chunk = &boot;
	chunk_init(&boot, static_cast<char *>(base));
	pr_debug("pcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu\n", size_t(0), size_t(0),
		 size_t(PCPU_UNIT_SIZE), size_t(PCPU_UNIT_SIZE), size_t(1), size_t(PCPU_UNIT_SIZE));
	pr_debug("pcpu-alloc: [0] 0 \n");
}

extern "C" void percpu_areas_boot_init(void)
{
	void *base = memblock_alloc_try_nid(PCPU_UNIT_SIZE, PAGE_SIZE, 0, ALLOC_LIMIT_ACCESSIBLE,
					    NUMA_NO_NODE);
	if (!base)
		panic("Failed to allocate memory for percpu areas.");
	pcpu_setup_boot_chunk(base);
}
