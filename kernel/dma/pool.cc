/*
 * Uncached remappings and the atomic pool. Pool memory is flushed from
 * the data cache once and then reached only through an uncached, guarded
 * mapping, so handing a block out needs no maintenance; a work item
 * doubles the pool whenever an allocation leaves it with less free space
 * than its configured size. Only the normal slot is created here; the
 * slot walk keeps the order the two zone slots would follow.
 */
#include <asm/dma_noncoherent.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/cmdline.h>
#include <norva/device.h>
#include <norva/dma-mapping.h>
#include <norva/cma.h>
#include <norva/dma-contiguous.h>
#include <norva/dma-pool-atomic.h>
#include <norva/errno.h>
#include <norva/genalloc.h>
#include <norva/init.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/vmalloc.h>
#include <norva/workqueue.h>

namespace
{

/* Storage-attribute bits of a page-table entry. */
constexpr u32 prot_write_through = 0x40, prot_no_cache = 0x20, prot_coherent = 0x10,
	      prot_guarded = 0x08;
static_assert(((PAGE_KERNEL &
		~(prot_write_through | prot_no_cache | prot_coherent | prot_guarded)) |
	       prot_no_cache | prot_guarded) == 0x5ad);

dma_pool_slot slot_normal, slot_dma32, slot_dma;

size_t atomic_pool_size; /* bytes; 0 until given or computed */
work_item atomic_pool_work;

constexpr unsigned max_grow_order = 10; /* 4 MB */

unsigned order_of(size_t size)
{
	unsigned order = 0;
	while ((size_t(PAGE_SIZE) << order) < size)
		order++;
	return order;
}

dma_pool_slot *existing(dma_pool_slot *slot)
{
	return slot && slot->pool ? slot : nullptr;
}

/* The slot after prev in the fixed order, skipping empty ones. */
dma_pool_slot *slot_after(dma_pool_slot *prev)
{
	if (prev == &slot_normal)
		return existing(&slot_dma32) ?: existing(&slot_dma);
	if (prev == &slot_dma32)
		return existing(&slot_dma);
	return nullptr;
}

int atomic_pool_grow(gen_pool *pool, size_t size, gfp_mask gfp)
{
	unsigned order = order_of(size);
	if (order > max_grow_order)
		order = max_grow_order;
	/* The default contiguous area first, then the page allocator. */
	page *pg;
	bool from_area;
	for (;;) {
		cma *area = dma_contiguous_default();
		pg = area && cma_area_size(area)
			 ? dma_contiguous_alloc_pages(nullptr, 1ul << order, order < 8 ? order : 8,
						      false)
			 : nullptr;
		from_area = pg != nullptr;
		if (!pg)
			pg = alloc_pages_node_noprof(-1, gfp | __GFP_NOWARN, order);
		if (pg)
			break;
		if (!order)
			return -ENOMEM;
		order--;
	}
	size_t bytes = size_t(PAGE_SIZE) << order;
	ppc_dma_prep_coherent(pg, bytes);
	void *va = dma_remap_contiguous(pg, bytes, dma_uncached_prot(PAGE_KERNEL));
	if (!va)
		goto free_pages;
	if (gen_pool_add_virt(pool, (unsigned long)va, phys_addr_t(page_to_pfn(pg)) << PAGE_SHIFT,
			      bytes, -1)) {
		dma_remap_free(va, bytes);
		goto free_pages;
	}
	return 0;
free_pages:
	if (!from_area || !dma_contiguous_release_pages(nullptr, pg, 1ul << order))
		__free_pages(pg, order);
	return -ENOMEM;
}

void atomic_pool_work_fn(work_item *)
{
	gen_pool *pool = slot_normal.pool;
	if (pool && gen_pool_available(pool) < atomic_pool_size)
		(void)atomic_pool_grow(pool, gen_pool_total(pool), GFP_KERNEL);
}

struct chunk_search {
	phys_addr_t phys;
	size_t size;
	unsigned long va;
};

void find_chunk_of(gen_pool *, gen_pool_chunk *chunk, void *data)
{
	auto *s = static_cast<chunk_search *>(data);
	phys_addr_t first = chunk->phys_addr;
	phys_addr_t last = first + (chunk->end_addr - chunk->start_addr);
	if (!s->va && s->phys >= first && s->size && s->phys + s->size - 1 <= last)
		s->va = chunk->start_addr + (s->phys - first);
}

int dma_atomic_pools_init(void)
{
	if (!atomic_pool_size) {
		unsigned long pages = ram_pages_total / 8192;
		if (pages > 1024)
			pages = 1024;
		atomic_pool_size = size_t(pages) << PAGE_SHIFT;
		if (atomic_pool_size < 128 * 1024)
			atomic_pool_size = 128 * 1024;
	}
	work_init(&atomic_pool_work, atomic_pool_work_fn);
	if (!ram_pages_total)
		return 0;
	gen_pool *pool = gen_pool_new(PAGE_SHIFT, -1);
	if (!pool)
		return -ENOMEM;
	gen_pool_choose_fit(pool, gen_pool_first_fit_order_aligned, nullptr);
	gfp_mask gfp = GFP_KERNEL;
	if (atomic_pool_grow(pool, atomic_pool_size, gfp)) {
		gen_pool_delete(pool);
		pr_err("DMA: failed to allocate %zu KiB %pGg pool for atomic allocation\n",
		       atomic_pool_size >> 10, &gfp);
		return -ENOMEM;
	}
	slot_normal.marker = 0;
	slot_normal.pool = pool;
	pr_info("DMA: preallocated %zu KiB %pGg pool for atomic allocations\n",
		gen_pool_total(pool) >> 10, &gfp);
	return 0;
}

} // namespace

postcore_initcall(dma_atomic_pools_init);

extern "C" {

/*
 * Zeroing through the uncached mapping with plain stores, eight words a
 * round: the block-zero instruction that the library's memset uses raises
 * an alignment exception on cache-inhibited memory.
 */
void dma_zero_uncached(void *addr, size_t size)
{
	auto *words = static_cast<volatile u32 *>(addr);
	size_t n = size / 4, i = 0;
	for (; i + 8 <= n; i += 8) {
		words[i] = 0;
		words[i + 1] = 0;
		words[i + 2] = 0;
		words[i + 3] = 0;
		words[i + 4] = 0;
		words[i + 5] = 0;
		words[i + 6] = 0;
		words[i + 7] = 0;
	}
	for (; i < n; i++)
		words[i] = 0;
	auto *bytes = static_cast<volatile u8 *>(addr);
	for (size_t b = n * 4; b < size; b++)
		bytes[b] = 0;
}

u32 dma_uncached_prot(u32 prot)
{
	prot &= ~(prot_write_through | prot_no_cache | prot_coherent | prot_guarded);
	return prot | prot_no_cache | prot_guarded;
}

void *dma_remap_contiguous(page *first, size_t size, u32 prot)
{
	unsigned count = unsigned((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	auto **pages =
	    static_cast<page **>(__kvmalloc_node_noprof(count * sizeof(page *), 0, GFP_KERNEL, -1));
	if (!pages)
		return nullptr;
	for (unsigned i = 0; i < count; i++)
		pages[i] = first + i;
	void *va = vmap(pages, count, VAREA_DMA_COHERENT, prot);
	vm_struct *area = va ? vmalloc_area_find(va) : nullptr;
	if (!area) {
		kvfree(pages);
		return va;
	}
	/*
	 * The array stays with the area for dma_remap_pages_of. With a page count
	 * of 0 the area owns none of the pages: the unmap frees the array alone.
	 */
	area->page_array = pages;
	area->page_count = 0;
	return va;
}

void dma_remap_free(void *addr, size_t)
{
	vm_struct *area = vmalloc_area_find(addr);
	if (!area || !(area->flags & VAREA_DMA_COHERENT)) {
		WARN(true, "trying to free invalid coherent area: %p\n", addr);
		return;
	}
	vunmap(addr);
}

page **dma_remap_pages_of(void *addr)
{
	vm_struct *area = vmalloc_area_find(addr);
	if (!area || !(area->flags & VAREA_DMA_COHERENT))
		return nullptr;
	/* vmap marks its own areas; anything else is unexpected here. */
	WARN(area->flags & ~(VAREA_DMA_COHERENT | VAREA_MAP), "unexpected flags in area: %p\n",
	     addr);
	return area->page_array;
}

dma_pool_slot *dma_pool_slot_next(dma_pool_slot *prev, gfp_mask gfp)
{
	if (prev)
		return slot_after(prev);
	if (gfp & __GFP_DMA)
		return existing(&slot_dma) ?: existing(&slot_dma32) ?: existing(&slot_normal);
	if (gfp & __GFP_DMA32)
		return existing(&slot_dma32) ?: existing(&slot_dma) ?: existing(&slot_normal);
	return existing(&slot_normal) ?: existing(&slot_dma32) ?: existing(&slot_dma);
}

page *dma_alloc_from_atomic_pool(device *dev, size_t size, void **cpu_addr, gfp_mask gfp,
				 unsigned long attrs,
				 bool (*phys_ok)(device *dev, phys_addr_t pa, size_t size))
{
	u8 marker = (attrs & DMA_ATTR_POOL_MARK) ? 1 : 0;
	bool tried = false;
	for (dma_pool_slot *slot = dma_pool_slot_next(nullptr, gfp); slot;
	     slot = dma_pool_slot_next(slot, gfp)) {
		if (slot->marker != marker)
			continue;
		unsigned long addr = gen_pool_alloc(slot->pool, size);
		tried = true;
		if (!addr)
			continue;
		phys_addr_t phys = gen_pool_phys_of(slot->pool, addr);
		if (phys_ok && !phys_ok(dev, phys, size)) {
			gen_pool_free(slot->pool, addr, size);
			continue;
		}
		if (gen_pool_available(slot->pool) < atomic_pool_size)
			(void)schedule_work(&atomic_pool_work);
		*cpu_addr = reinterpret_cast<void *>(addr);
		dma_zero_uncached(*cpu_addr, size);
		return pfn_to_page(phys >> PAGE_SHIFT);
	}
	if (tried && !(gfp & __GFP_NOWARN))
		WARN(true, "DMA pool exhausted for %s\n", dev_name(dev));
	else if (!tried)
		WARN(true, "Failed to get suitable pool for %s\n", dev_name(dev));
	return nullptr;
}

bool dma_free_to_atomic_pool(device *, void *cpu_addr, size_t size)
{
	for (dma_pool_slot *slot = dma_pool_slot_next(nullptr, 0); slot;
	     slot = dma_pool_slot_next(slot, 0)) {
		if (gen_pool_has_range(slot->pool, (unsigned long)cpu_addr, size)) {
			gen_pool_free(slot->pool, (unsigned long)cpu_addr, size);
			return true;
		}
	}
	return false;
}

bool dma_free_pages_to_atomic_pool(device *, page *pg, size_t size)
{
	chunk_search s = {phys_addr_t(page_to_pfn(pg)) << PAGE_SHIFT, size, 0};
	for (dma_pool_slot *slot = dma_pool_slot_next(nullptr, 0); slot;
	     slot = dma_pool_slot_next(slot, 0)) {
		gen_pool_walk_chunks(slot->pool, find_chunk_of, &s);
		if (s.va) {
			gen_pool_free(slot->pool, s.va, size);
			return true;
		}
	}
	return false;
}

int dma_coherent_pool_option(char *value)
{
	if (!value)
		return -EINVAL;
	atomic_pool_size = size_t(memparse(value, &value));
	return 0;
}

} // extern "C"
