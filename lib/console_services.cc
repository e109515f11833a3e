/*
 * The console's least bodies of services that the host tests take from the
 * hosted layer instead (arch/host): the interrupt's saved frame, the
 * deferred interrupt work and coherent DMA memory. Each goes when its
 * owner supplies the real one.
 */
#include <asm/dma_noncoherent.h>
#include <asm/hw_irq.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ppc_time.h>
#include <asm/time.h>
#include <norva/dma-mapping.h>
#include <norva/dma-pool-atomic.h>
#include <norva/errno.h>
#include <norva/irq_work.h>
#include <norva/mm.h>
#include <norva/slab.h>
#include <norva/vmalloc.h>

struct saved_regs;

extern "C" {

/* The frame the external-interrupt and decrementer entries record. */
saved_regs *irq_current_regs(void)
{
	return ppc_irq_regs;
}

/* The timer interrupt's deferred-work step: the interrupt core's raised and lazy items. */
void irq_work_run(void)
{
	irq_work_run_all();
}

/*
 * Coherent DMA memory, least form: a device's own region serves it alone;
 * requests that must not sleep come from the atomic pool; others take whole pages from the page
 * allocator, mapped uncached in the vmalloc range; the bus address is the physical address.
 */
static unsigned dma_order_of(size_t size)
{
	unsigned order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *bus, gfp_mask gfp, unsigned long attrs)
{
	unsigned order = dma_order_of(size);
	if (attrs & DMA_ATTR_QUIET)
		gfp |= __GFP_NOWARN;
	/* A device with memory of its own takes it from there or not at all. */
	void *own = nullptr;
	if (dma_dev_coherent_alloc(dev, size, bus, &own))
		return own;
	if (!(gfp & __GFP_DIRECT_RECLAIM)) {
		void *cpu = nullptr;
		page *pg = dma_alloc_from_atomic_pool(dev, size, &cpu, gfp, attrs, nullptr);
		if (!pg)
			return nullptr;
		*bus = dma_addr_t((page_to_pfn(pg) << PAGE_SHIFT) +
				  (reinterpret_cast<unsigned long>(cpu) & (PAGE_SIZE - 1)));
		return cpu;
	}
	unsigned count = 1u << order;
	page *run = alloc_pages_node_noprof(-1, (gfp & ~__GFP_HIGHMEM) | __GFP_ZERO, order);
	if (!run)
		return nullptr;
	if (order)
		page_block_split(run, order);
	/* The zeroes must reach memory before the pages are used uncached. */
	ppc_dma_prep_coherent(run, size_t(count) << PAGE_SHIFT);
	page **pages = static_cast<page **>(kmalloc(count * sizeof(page *), gfp));
	void *cpu = nullptr;
	if (pages) {
		for (unsigned i = 0; i < count; i++)
			pages[i] = run + i;
		cpu = vmap(pages, count, VAREA_DMA_COHERENT, PAGE_KERNEL_NCG);
		kfree(pages);
	}
	if (!cpu) {
		for (unsigned i = 0; i < count; i++)
			__free_pages(run + i, 0);
		return nullptr;
	}
	*bus = dma_addr_t(page_to_pfn(run) << PAGE_SHIFT);
	return cpu;
}

void dma_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t bus, unsigned long)
{
	if (dma_dev_coherent_release(dev, dma_order_of(size), cpu_addr) ||
	    dma_free_to_atomic_pool(dev, cpu_addr, size))
		return;
	vunmap(cpu_addr);
	page *run = pfn_to_page(bus >> PAGE_SHIFT);
	for (unsigned i = 0; i < (1u << dma_order_of(size)); i++)
		__free_pages(run + i, 0);
}
}
