/*
 * Coherent DMA allocation on the console: a device's own region first and
 * alone; requests that cannot sleep from the atomic pool; the others as a
 * block of pages from the page allocator, flushed from the data cache and
 * remapped uncached for a non-coherent device; page blocks come from the
 * contiguous areas first, then the page allocator. (The hosted
 * layer has its own allocator for the host tests.) Also here: mapping
 * coherent buffers to user space, and the cached page blocks meant for
 * streaming use (dma_alloc_pages and the non-contiguous calls).
 */
#include <asm/dma_noncoherent.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/dma-contiguous.h>
#include <norva/dma-mapping.h>
#include <norva/dma-pool-atomic.h>
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mmap_prepare.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/vmalloc.h>

namespace
{

/* The architecture's limit of the DMA zone. */
constexpr u64 dma_zone_limit = 0x3fffffff;

// Adds a page less one and clears the low bits, which works because the page size is a power of
// two: with 4096-byte pages 5000 gives 8192, while 4096 and 0 stay as they are.
size_t page_round(size_t size)
{
	return (size + PAGE_SIZE - 1) & ~size_t(PAGE_SIZE - 1);
}

// Finds the smallest order whose block holds size. With 4096-byte pages 0x3000 bytes need order 2,
// a four-page block for three pages; anything up to one page gives order 0.
unsigned order_of(size_t size)
{
	unsigned order = 0;
	while ((size_t(PAGE_SIZE) << order) < size)
		order++;
	return order;
}

// Zero stands for "no limit set", so it must not win the comparison; the result is zero only when
// both are.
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

// Compares the last byte, not the end, so a buffer may finish exactly on the limit. The sum is
// made in 64 bits, so a range running past a 32-bit bus space cannot wrap to a small value and
// pass.
bool dma_coherent_range_ok(device *dev, phys_addr_t pa, size_t size)
{
	dma_addr_t bus = dma_addr_t(pa + dev->dma_offset);
	if (bus == DMA_MAPPING_FAILED)
		return false;
	return u64(bus) + size - 1 <= coherent_limit(dev);
}

// The limit is a bus address but zones are physical, so the offset comes off first. The zone only
// steers the allocator; page_block still checks the block it gets.
gfp_mask zone_bit(const device *dev)
{
	return coherent_limit(dev) - dev->dma_offset <= dma_zone_limit ? __GFP_DMA : __GFP_DMA32;
}

phys_addr_t page_phys(const page *pg)
{
	return phys_addr_t(page_to_pfn(pg)) << PAGE_SHIFT;
}

// Expects a size already rounded to pages. Whichever source supplies the block, it is handed out
// only after its bus range has passed the reach check; null means neither source gave a usable
// one.
page *page_block(device *dev, size_t size, gfp_mask gfp)
{
	WARN_ON_ONCE(size & (PAGE_SIZE - 1));
	gfp |= zone_bit(dev);
	page *pg = dma_contiguous_alloc(dev, size, gfp);
	if (pg) {
		if (dma_coherent_range_ok(dev, page_phys(pg), size))
			return pg;
		// A contiguous block out of the device's reach is returned at once, and the page allocator
		// still gets its try.
		dma_contiguous_free(dev, pg, size);
	}
	unsigned order = order_of(size);
	pg = alloc_pages_node_noprof(-1, gfp, order);
	if (!pg)
		return nullptr;
	if (!dma_coherent_range_ok(dev, page_phys(pg), size)) {
		__free_pages(pg, order);
		return nullptr;
	}
	return pg;
}

// Callers do not record which source page_block used, so blocks of both kinds go back through this
// one call.
void page_block_free(device *dev, page *pg, size_t size)
{
	dma_contiguous_free(dev, pg, size);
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
		// Without a kernel mapping the caller gets the page pointer itself in place of an address.
		// dma_free_attrs must see the same attribute to read it back as a page.
		page *pg = page_block(dev, size, gfp & ~__GFP_ZERO);
		if (!pg)
			return nullptr;
		ppc_dma_prep_coherent(pg, size);
		*bus = dma_addr_t(page_phys(pg) + dev->dma_offset);
		return pg;
	}
	bool coherent = dev_dma_coherent(dev);
	bool remap = !coherent;
	// Without direct reclaim the caller may not sleep, so the remapping path below is closed to a
	// non-coherent device. An empty pool fails the request; there is no fallback.
	if ((!coherent || pool_mark) && !(gfp & __GFP_DIRECT_RECLAIM)) {
		void *cpu = nullptr;
		page *pg = dma_alloc_from_atomic_pool(dev, size, &cpu, gfp | zone_bit(dev), attrs,
						      coherent_pool_range_ok);
		if (!pg)
			return nullptr;
		*bus = dma_addr_t(page_phys(pg) + dev->dma_offset);
		return cpu;
	}
	// The zero flag is dropped because the buffer is cleared below in either case, once its final
	// mapping is known.
	page *pg = page_block(dev, size, gfp & ~__GFP_ZERO);
	if (!pg)
		return nullptr;
	void *cpu;
	if (remap) {
		// Must come before the uncached mapping is used: a dirty cache line left from the block's
		// earlier use could be written back later, over data the device or the CPU has since
		// stored.
		ppc_dma_prep_coherent(pg, size);
		cpu = dma_remap_contiguous(pg, size, dma_uncached_prot(PAGE_KERNEL));
		if (!cpu) {
			page_block_free(dev, pg, size);
			return nullptr;
		}
		// Clearing through the uncached mapping puts the zeroes in memory itself, so the device
		// sees them without another flush.
		dma_zero_uncached(cpu, size);
	} else {
		cpu = page_address(pg);
		memset(cpu, 0, size);
	}
	*bus = dma_addr_t(page_phys(pg) + dev->dma_offset);
	return cpu;
}

/* Maps count pages from frame pfn into the area from its page offset; -ENXIO when it does not fit.
 */
int mmap_frames(vm_area_struct *area, unsigned long pfn, size_t size, u32 prot)
{
	// The order of the two tests matters: count - off cannot wrap once off is known to be below
	// count. A 0x3000-byte buffer has 3 pages, so at page offset 1 a 2-page area fits and a 3-page
	// one gets -ENXIO.
	unsigned long count = page_round(size) >> PAGE_SHIFT;
	unsigned long user_count = (area->end - area->start) >> PAGE_SHIFT;
	unsigned long off = area->pgoff;
	if (off >= count || user_count > count - off)
		return -ENXIO;
	return remap_pfn_range(area, area->start, pfn + off, user_count << PAGE_SHIFT, prot);
}

// Callers may not choose a zone, since page_block derives it from the coherent mask. The block
// keeps its ordinary cached mapping even for a non-coherent device, so its users must do the
// streaming syncs.
page *alloc_pages_checked(device *dev, size_t size, dma_addr_t *bus, gfp_mask gfp)
{
	if (WARN_ON_ONCE(!dev->coherent_dma_mask))
		return nullptr;
	if (WARN_ON_ONCE(gfp & (__GFP_DMA | __GFP_DMA32 | __GFP_HIGHMEM)))
		return nullptr;
	if (WARN_ON_ONCE(gfp & __GFP_COMP))
		return nullptr;
	size = page_round(size);
	page *pg = page_block(dev, size, gfp & ~__GFP_ZERO);
	if (!pg)
		return nullptr;
	memset(page_address(pg), 0, size);
	*bus = dma_addr_t(page_phys(pg) + dev->dma_offset);
	return pg;
}

} // namespace

extern "C" {

u32 dma_page_protection(device *dev, u32 prot, unsigned long)
{
	return dev_dma_coherent(dev) ? prot : dma_uncached_prot(prot);
}

int dma_mmap_attrs(device *dev, vm_area_struct *area, void *cpu_addr, dma_addr_t bus, size_t size,
		   unsigned long attrs)
{
	// Set before either path maps anything, so a buffer from the device's own region and one from
	// ordinary pages get the same protection.
	area->page_prot = dma_page_protection(dev, area->page_prot, attrs);
	int ret;
	if (dma_dev_coherent_mmap(dev, area, cpu_addr, size, &ret))
		return ret;
	// The frame comes from the bus address, because cpu_addr may be a remapped address that does
	// not lead to the page by arithmetic.
	return mmap_frames(area, (bus - dev->dma_offset) >> PAGE_SHIFT, size, area->page_prot);
}

page *dma_alloc_pages(device *dev, size_t size, dma_addr_t *bus, dma_direction, gfp_mask gfp)
{
	return alloc_pages_checked(dev, size, bus, gfp);
}

void dma_free_pages(device *dev, size_t size, page *pg, dma_addr_t, dma_direction)
{
	size = page_round(size);
	if (dma_free_pages_to_atomic_pool(dev, pg, size))
		return;
	page_block_free(dev, pg, size);
}

int dma_mmap_pages(device *, vm_area_struct *area, size_t size, page *pg)
{
	return mmap_frames(area, page_to_pfn(pg), size, area->page_prot);
}

// One entry is enough because the buffer is physically contiguous even when its kernel address is
// a remapping. The caller owns the table and frees it.
int dma_direct_build_sgtable(device *dev, sg_table *table, void *, dma_addr_t bus, size_t size,
			     unsigned long)
{
	int err = sg_table_alloc(table, 1, GFP_KERNEL);
	if (!err)
		sg_set_page(table->sgl, pfn_to_page((bus - dev->dma_offset) >> PAGE_SHIFT),
			    u32(page_round(size)), 0);
	return err;
}

// Despite the name, the memory is a single contiguous block described by a one-entry table. Each
// failure undoes the earlier steps in reverse, so null leaves nothing allocated.
sg_table *dma_alloc_noncontiguous(device *dev, size_t size, dma_direction dir, gfp_mask gfp,
				  unsigned long attrs)
{
	if (WARN_ON_ONCE(attrs & ~DMA_ATTR_SINGLE_PAGES))
		return nullptr;
	if (WARN_ON_ONCE(gfp & __GFP_COMP))
		return nullptr;
	auto *table = static_cast<sg_table *>(kzalloc(sizeof(sg_table), gfp));
	if (!table)
		return nullptr;
	if (sg_table_alloc(table, 1, gfp)) {
		kfree(table);
		return nullptr;
	}
	dma_addr_t bus = 0;
	page *pg = dma_alloc_pages(dev, size, &bus, dir, gfp);
	if (!pg) {
		sg_table_free(table);
		kfree(table);
		return nullptr;
	}
	sg_set_page(table->sgl, pg, u32(page_round(size)), 0);
	// The block already has its bus address, so the entry is filled in as mapped and needs no
	// separate map call.
	table->sgl->dma_address = bus;
	table->sgl->dma_length = u32(page_round(size));
	table->nents = 1;
	return table;
}

void dma_free_noncontiguous(device *dev, size_t size, sg_table *table, dma_direction dir)
{
	// The pages go first because their address is kept only in the table freed next. The size must
	// be the one given at allocation.
	dma_free_pages(dev, size, sg_page(table->sgl), table->sgl->dma_address, dir);
	sg_table_free(table);
	kfree(table);
}

void *dma_vmap_noncontiguous(device *, size_t, sg_table *table)
{
	return page_address(sg_page(table->sgl));
}

void dma_vunmap_noncontiguous(device *, void *) {}

int dma_mmap_noncontiguous(device *dev, vm_area_struct *area, size_t size, sg_table *table)
{
	return dma_mmap_pages(dev, area, size, sg_page(table->sgl));
}

void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *bus, gfp_mask gfp, unsigned long attrs)
{
	WARN_ON_ONCE(!dev->coherent_dma_mask);
	if (WARN_ON_ONCE(gfp & __GFP_COMP))
		return nullptr;
	if (attrs & (DMA_ATTR_INTERNAL_A | DMA_ATTR_POOL_MARK))
		return nullptr;
	void *own = nullptr;
	// A true result settles the request even when own is still null: a device with its own region
	// fails rather than falling back to general memory.
	if (dma_dev_coherent_alloc(dev, size, bus, &own))
		return own;
	return direct_alloc_coherent(dev, size, bus,
				     gfp & ~(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32), attrs);
}

void dma_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t bus, unsigned long attrs)
{
	// Asked before the interrupt check, so buffers of the device's own region can be released with
	// interrupts off without the warning.
	if (dma_dev_coherent_release(dev, order_of(size), cpu_addr))
		return;
	WARN_ON_ONCE(arch_irqs_disabled_flags(arch_local_save_flags()));
	if (!cpu_addr)
		return;
	size = page_round(size);
	if ((attrs & DMA_ATTR_NO_KERNEL_VADDR) && !(attrs & DMA_ATTR_POOL_MARK)) {
		page_block_free(dev, static_cast<page *>(cpu_addr), size);
		return;
	}
	// The pool is asked before any unmapping; memory it takes back is neither unmapped nor given
	// to the page allocator here.
	if (dma_free_to_atomic_pool(dev, cpu_addr, size))
		return;
	// A vmalloc address here means the buffer was remapped, so that mapping is removed before its
	// pages are freed. The pages are then found from the bus address, which holds for both kinds.
	if (is_vmalloc_addr(cpu_addr))
		vunmap(cpu_addr);
	page_block_free(dev, pfn_to_page((bus - dev->dma_offset) >> PAGE_SHIFT), size);
}

} // extern "C"
