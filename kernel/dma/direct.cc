/*
 * Coherent DMA allocation on the console: a device's own region first and
 * alone; requests that cannot sleep from the atomic pool; the others as a
 * block of pages from the page allocator, flushed from the data cache and
 * remapped uncached for a non-coherent device. No contiguous area exists
 * yet, so page blocks come from the page allocator only. (The hosted
 * layer has its own allocator for the host tests.)
 */
#include <asm/dma_noncoherent.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/dma-mapping.h>
#include <norva/dma-pool-atomic.h>
#include <norva/mm.h>
#include <norva/string.h>
#include <norva/vmalloc.h>

namespace
{

/* The architecture's limit of the DMA zone. */
constexpr u64 dma_zone_limit = 0x3fffffff;

size_t page_round(size_t size)
{
	return (size + PAGE_SIZE - 1) & ~size_t(PAGE_SIZE - 1);
}

unsigned order_of(size_t size)
{
	unsigned order = 0;
	while ((size_t(PAGE_SIZE) << order) < size)
		order++;
	return order;
}

u64 min_not_zero(u64 a, u64 b)
{
	if (a && b)
		return a < b ? a : b;
	return a ? a : b;
}

u64 coherent_limit(const device *dev)
{
	return min_not_zero(dev->coherent_dma_mask, dev->bus_dma_limit);
}

bool dma_coherent_range_ok(device *dev, phys_addr_t pa, size_t size)
{
	dma_addr_t bus = dma_addr_t(pa + dev->dma_offset);
	if (bus == DMA_MAPPING_FAILED)
		return false;
	return u64(bus) + size - 1 <= coherent_limit(dev);
}

gfp_mask zone_bit(const device *dev)
{
	return coherent_limit(dev) - dev->dma_offset <= dma_zone_limit ? __GFP_DMA : __GFP_DMA32;
}

phys_addr_t page_phys(const page *pg)
{
	return phys_addr_t(page_to_pfn(pg)) << PAGE_SHIFT;
}

void zero_uncached(void *addr, size_t size)
{
	auto *words = static_cast<volatile u32 *>(addr);
	for (size_t i = 0; i < size / 4; i++)
		words[i] = 0;
	for (size_t i = size & ~size_t(3); i < size; i++)
		static_cast<volatile u8 *>(addr)[i] = 0;
}

page *page_block(device *dev, size_t size, gfp_mask gfp)
{
	WARN_ON_ONCE(size & (PAGE_SIZE - 1));
	gfp |= zone_bit(dev);
	unsigned order = order_of(size);
	page *pg = alloc_pages_node_noprof(-1, gfp, order);
	if (!pg)
		return nullptr;
	if (!dma_coherent_range_ok(dev, page_phys(pg), size)) {
		__free_pages(pg, order);
		return nullptr;
	}
	return pg;
}

void page_block_free(page *pg, size_t size)
{
	__free_pages(pg, order_of(size));
}

bool coherent_pool_range_ok(device *dev, phys_addr_t pa, size_t size)
{
	return dma_coherent_range_ok(dev, pa, size);
}

void *direct_alloc_coherent(device *dev, size_t size, dma_addr_t *bus, gfp_mask gfp,
			    unsigned long attrs)
{
	size = page_round(size);
	if (attrs & DMA_ATTR_QUIET)
		gfp |= __GFP_NOWARN;
	bool pool_mark = attrs & DMA_ATTR_POOL_MARK;
	if ((attrs & DMA_ATTR_NO_KERNEL_VADDR) && !pool_mark) {
		page *pg = page_block(dev, size, gfp & ~__GFP_ZERO);
		if (!pg)
			return nullptr;
		ppc_dma_prep_coherent(pg, size);
		*bus = dma_addr_t(page_phys(pg) + dev->dma_offset);
		return pg;
	}
	bool coherent = dev_dma_coherent(dev);
	bool remap = !coherent;
	if ((!coherent || pool_mark) && !(gfp & __GFP_DIRECT_RECLAIM)) {
		void *cpu = nullptr;
		page *pg = dma_alloc_from_atomic_pool(dev, size, &cpu, gfp | zone_bit(dev), attrs,
						      coherent_pool_range_ok);
		if (!pg)
			return nullptr;
		*bus = dma_addr_t(page_phys(pg) + dev->dma_offset);
		return cpu;
	}
	page *pg = page_block(dev, size, gfp & ~__GFP_ZERO);
	if (!pg)
		return nullptr;
	void *cpu;
	if (remap) {
		ppc_dma_prep_coherent(pg, size);
		cpu = dma_remap_contiguous(pg, size, dma_uncached_prot(PAGE_KERNEL));
		if (!cpu) {
			page_block_free(pg, size);
			return nullptr;
		}
		zero_uncached(cpu, size);
	} else {
		cpu = page_address(pg);
		memset(cpu, 0, size);
	}
	*bus = dma_addr_t(page_phys(pg) + dev->dma_offset);
	return cpu;
}

} // namespace

extern "C" {

void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *bus, gfp_mask gfp, unsigned long attrs)
{
	WARN_ON_ONCE(!dev->coherent_dma_mask);
	if (WARN_ON_ONCE(gfp & __GFP_COMP))
		return nullptr;
	if (attrs & (DMA_ATTR_INTERNAL_A | DMA_ATTR_POOL_MARK))
		return nullptr;
	void *own = nullptr;
	if (dma_dev_coherent_alloc(dev, size, bus, &own))
		return own;
	return direct_alloc_coherent(dev, size, bus,
				     gfp & ~(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32), attrs);
}

void dma_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t bus, unsigned long attrs)
{
	if (dma_dev_coherent_release(dev, order_of(size), cpu_addr))
		return;
	WARN_ON_ONCE(arch_irqs_disabled_flags(arch_local_save_flags()));
	if (!cpu_addr)
		return;
	size = page_round(size);
	if ((attrs & DMA_ATTR_NO_KERNEL_VADDR) && !(attrs & DMA_ATTR_POOL_MARK)) {
		page_block_free(static_cast<page *>(cpu_addr), size);
		return;
	}
	if (dma_free_to_atomic_pool(dev, cpu_addr, size))
		return;
	if (is_vmalloc_addr(cpu_addr))
		vunmap(cpu_addr);
	page_block_free(pfn_to_page((bus - dev->dma_offset) >> PAGE_SHIFT), size);
}

} // extern "C"
