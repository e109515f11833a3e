/*
 * The DMA test kernel (kimage-dma): once the initialisation calls have run,
 * thread 1 runs the case that "dma-test=CASE" names, prints "dma-test:
 * CASE" first and "N passed, N failed" last, and powers the console off.
 *	streaming: masks, single buffers by direction on a faux device (the
 *	bytes beside a receive buffer survive its maintenance, whose block
 *	operations the system test counts in the simulator's cache trace),
 *	the reach check with its one warning, a scatter list failing part
 *	way.
 *	memremap: memory through the linear map, memory refused another
 *	caching with one warning, registers mapped afresh and unmapped, a
 *	range straddling the end of memory refused as mixed.
 *	coherent: a non-blocking allocation from the atomic pool, zeroed,
 *	uncached and aligned, the pool doubled by its work item, the block
 *	freed back, and a linear address refused by the remap free.
 *	region: a device assigned the "usb-dma" region of its node's
 *	"memory-region": too large a request fails without falling back, a
 *	page comes from the region's start.
 *	bench: map and unmap of a page-aligned 4 KiB receive buffer beside a
 *	4 KiB copy, in time-base ticks.
 *	cma: a tree with a reusable default region: blocking allocations of
 *	more than a page come from the default area and go back to it, a
 *	single page comes from the page allocator.
 *	cma-default: the default area the machine set-up reserves (8 MiB
 *	below 512 MiB, or the "cma=" placement) serves blocking allocations.
 *	nvmem: a provider over 32 bytes of test memory: a bit-field cell, a
 *	keep-out filled without the provider, the automatic name, the mode of
 *	a root-only provider's files, a cell past the end refused.
 */
#include <asm/irqflags.h>
#include <asm/linear_map.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/traps.h>
#include <norva/device.h>
#include <norva/cma.h>
#include <norva/dma-contiguous.h>
#include <norva/dma-mapping.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/dma-pool-atomic.h>
#include <norva/faux.h>
#include <norva/genalloc.h>
#include <norva/kernfs.h>
#include <norva/init.h>
#include <norva/ioport.h>
#include <norva/memremap.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/nvmem.h>
#include <norva/of.h>
#include <norva/of_reserved_mem.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/scatterlist.h>
#include <norva/timer.h>
#include <norva/vmalloc.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include "../harness/test_checks.h"

extern "C" {
void __real_wait_for_initramfs(void);
void __wrap_wait_for_initramfs(void);
}

namespace
{

test_checks checks = {"dma-test", false, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

u64 mask_storage;
alignas(512) u8 area[512]; /* within one page */

/*
 * One step whose cache maintenance the system test reads from the
 * simulator's cache trace: with interrupts off, nothing else runs between
 * "dma-test: trace WHAT in 0xAREA+512" and "dma-test: trace end", so the
 * trace lines between them of the blocks of `area` are the step's own (the
 * kernel log zeroes buffers of its own on the way).
 */
template <typename F>
void traced(const char *what, F &&step)
{
	unsigned long flags = arch_local_irq_save();
	_printk(KERN_INFO "dma-test: trace %s in 0x%08lx+%u\n", what, (unsigned long)area,
		unsigned(sizeof(area)));
	step();
	_printk(KERN_INFO "dma-test: trace end\n");
	arch_local_irq_restore(flags);
}

void streaming_case(void)
{
	faux_device *fdev = faux_device_create("dma-test", nullptr, nullptr);
	check("the faux device", fdev != nullptr);
	if (!fdev)
		return;
	device *dev = &fdev->dev;
	check("no mask storage: refused", dma_set_mask(dev, ~0ull) == -EIO);
	dev->dma_mask = &mask_storage;
	check("all ones stored as 32 bits",
	      !dma_set_mask(dev, ~0ull) && mask_storage == 0xffffffffull);
	check("a mask short of the end of memory refused", dma_set_mask(dev, 0x00ffffff) == -EIO);
	check("and the mask left alone", mask_storage == 0xffffffffull);

	/* Each traced step's block operations are counted by the system test. */
	phys_addr_t pa = __pa(area);
	dma_addr_t bus = 0;
	traced("rx aligned map",
	       [&] { bus = dma_map_phys_attrs(dev, pa + 64, 64, DMA_DIR_FROM_DEVICE, 0); });
	check("an aligned receive buffer maps to its physical address", bus == pa + 64);
	traced("rx aligned unmap",
	       [&] { dma_unmap_phys_attrs(dev, bus, 64, DMA_DIR_FROM_DEVICE, 0); });

	/* The bytes sharing the edge blocks of an unaligned receive buffer stay. */
	memset(area, 0x5a, sizeof(area));
	traced("rx unaligned map",
	       [&] { bus = dma_map_phys_attrs(dev, pa + 8, 100, DMA_DIR_FROM_DEVICE, 0); });
	traced("rx unaligned unmap",
	       [&] { dma_unmap_phys_attrs(dev, bus, 100, DMA_DIR_FROM_DEVICE, 0); });
	check("the bytes beside an unaligned receive buffer survive",
	      area[7] == 0x5a && area[108] == 0x5a && area[127] == 0x5a);
	memset(area, 0xa5, 64);
	traced("tx map", [&] { bus = dma_map_phys_attrs(dev, pa, 64, DMA_DIR_TO_DEVICE, 0); });
	traced("tx unmap", [&] { dma_unmap_phys_attrs(dev, bus, 64, DMA_DIR_TO_DEVICE, 0); });
	check("a transmit buffer keeps its data", area[0] == 0xa5 && area[63] == 0xa5);
	traced("no sync map",
	       [&] { bus = dma_map_phys_attrs(dev, pa, 64, DMA_DIR_BOTH, DMA_ATTR_NO_CPU_SYNC); });
	traced("sync for cpu", [&] { __dma_sync_single_for_cpu(dev, bus, 64, DMA_DIR_BOTH); });
	traced("sync for device",
	       [&] { __dma_sync_single_for_device(dev, bus, 64, DMA_DIR_BOTH); });
	traced("no sync unmap",
	       [&] { dma_unmap_phys_attrs(dev, bus, 64, DMA_DIR_BOTH, DMA_ATTR_NO_CPU_SYNC); });
	check("no CPU sync maps the same", bus == pa);
	check("a peer's registers are not mapped as a page",
	      dma_map_page_attrs(dev, virt_to_page(area), 0, 32, DMA_DIR_BOTH, DMA_ATTR_NOT_RAM) ==
		  DMA_MAPPING_FAILED);
	check("coherent-only refused on this console",
	      dma_map_phys_attrs(dev, pa, 32, DMA_DIR_BOTH, DMA_ATTR_COHERENT_ONLY) ==
		  DMA_MAPPING_FAILED);

	/* A bus that reaches only 16 MB: the second memory bank is out of reach. */
	dev->bus_dma_limit = 0x00ffffff;
	phys_addr_t mem2 = 0x10000000;
	check("one byte past the bus limit fails",
	      dma_map_phys_attrs(dev, 0x00ffffe0, 0x21, DMA_DIR_TO_DEVICE, 0) ==
		  DMA_MAPPING_FAILED);
	check("and again, silently",
	      dma_map_phys_attrs(dev, mem2, 32, DMA_DIR_TO_DEVICE, 0) == DMA_MAPPING_FAILED);
	check("the last byte within reach maps",
	      dma_map_phys_attrs(dev, 0x00ffffe0, 0x20, DMA_DIR_TO_DEVICE, 0) == 0x00ffffe0u);

	scatterlist sg[4];
	sg_init_table(sg, 4);
	for (unsigned i = 0; i < 4; i++)
		sg_set_page(&sg[i], virt_to_page(area), 64,
			    u32((unsigned long)area & (PAGE_SIZE - 1)) + i * 64);
	sg_set_page(&sg[2], pfn_to_page(mem2 >> PAGE_SHIFT), 64, 0);
	check("a list failing at entry 3 gives -EIO",
	      dma_map_sg_checked(dev, sg, 4, DMA_DIR_FROM_DEVICE, 0) == -EIO);
	check("counted as none", dma_map_sg_count(dev, sg, 4, DMA_DIR_FROM_DEVICE, 0) == 0);
	dev->bus_dma_limit = 0;
	check("the whole list maps once reachable",
	      dma_map_sg_checked(dev, sg, 4, DMA_DIR_FROM_DEVICE, 0) == 4 &&
		  sg[2].dma_address == mem2 && sg[3].dma_length == 64);
	dma_unmap_sg_list(dev, sg, 4, DMA_DIR_FROM_DEVICE, 0);
	faux_device_destroy(fdev);
}

/*
 * Nothing registers the memory banks in the resource tree yet: the case
 * claims them as system RAM first, as start-up will.
 */
resource ram_banks[2];

void claim_ram_banks(void)
{
	phys_addr_t ends[2] = {0x01800000, phys_addr_t(max_pfn) << PAGE_SHIFT};
	phys_addr_t starts[2] = {0, 0x10000000};
	for (unsigned i = 0; i < 2; i++) {
		ram_banks[i].start = u32(starts[i]);
		ram_banks[i].end = u32(ends[i] - 1);
		ram_banks[i].name = "System RAM";
		ram_banks[i].flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
		check("a memory bank claimed as system RAM",
		      !resource_claim(&iomem_resource, &ram_banks[i]));
	}
}

void memremap_case(void)
{
	claim_ram_banks();
	void *buf = kmalloc(PAGE_SIZE, GFP_KERNEL);
	check("a page of memory", buf != nullptr);
	if (!buf)
		return;
	phys_addr_t pa = __pa(buf);
	void *wb = memremap(pa, PAGE_SIZE, MEMREMAP_WRITE_BACK);
	check("memory write-back is its linear address", wb == buf);
	memremap_unmap(wb);
	static_cast<volatile u8 *>(buf)[0] = 0x3c;
	check("and unmapping it leaves the linear map", static_cast<volatile u8 *>(buf)[0] == 0x3c);
	check("memory write-combining refused", !memremap(pa, PAGE_SIZE, MEMREMAP_WRITE_COMBINE));
	check("a second time too", !memremap(pa, PAGE_SIZE, MEMREMAP_WRITE_COMBINE));
	kfree(buf);

	/* The interrupt controller's registers: not memory, mapped afresh. */
	void *regs = memremap(0x0d800000, PAGE_SIZE, MEMREMAP_WRITE_COMBINE);
	unsigned long a = (unsigned long)regs;
	check("registers come back in the I/O remap area",
	      regs && a >= ppc_vmalloc_start() && a < ppc_ioremap_bot);
	memremap_unmap(regs);

	phys_addr_t end = phys_addr_t(max_pfn) << PAGE_SHIFT;
	check("a range across the end of memory is refused",
	      !memremap(end - PAGE_SIZE, 2 * PAGE_SIZE, MEMREMAP_WRITE_BACK));
	check("no caching asked: nothing", !memremap(0x0d800000, PAGE_SIZE, 0));
}

/* Mapping to user space (the refusals) and the cached page blocks for streaming use. */
void user_mapping_checks(device *dev)
{
	dma_addr_t bus = 0;
	void *cpu = dma_alloc_attrs(dev, 8192, &bus, GFP_KERNEL, 0);
	vm_area_struct user = {};
	user.start = 0x10000000;
	user.end = user.start + 3 * PAGE_SIZE;
	user.page_prot = PAGE_KERNEL;
	check("a user area one page longer than the buffer: -ENXIO",
	      cpu && dma_mmap_attrs(dev, &user, cpu, bus, 8192, 0) == -ENXIO);
	check("and the area's protection made uncached",
	      user.page_prot == dma_uncached_prot(PAGE_KERNEL));
	user.end = user.start + PAGE_SIZE;
	user.pgoff = 2;
	check("a page offset past the buffer: -ENXIO",
	      cpu && dma_mmap_attrs(dev, &user, cpu, bus, 8192, 0) == -ENXIO);
	if (cpu)
		dma_free_attrs(dev, 8192, cpu, bus, 0);

	page *pg = dma_alloc_pages(dev, 5000, &bus, DMA_DIR_FROM_DEVICE, GFP_KERNEL);
	bool zeroed = pg != nullptr;
	for (unsigned i = 0; pg && i < 2 * PAGE_SIZE; i++)
		zeroed &= static_cast<u8 *>(page_address(pg))[i] == 0;
	check("5000 bytes of pages: two zeroed pages, bus address = physical",
	      zeroed && bus == page_to_pfn(pg) << PAGE_SHIFT);
	user.pgoff = 0;
	user.end = user.start + 3 * PAGE_SIZE;
	check("their user area one page too long: -ENXIO",
	      pg && dma_mmap_pages(dev, &user, 5000, pg) == -ENXIO);
	if (pg)
		dma_free_pages(dev, 5000, pg, bus, DMA_DIR_FROM_DEVICE);
	check("zone bits refused",
	      !dma_alloc_pages(dev, 4096, &bus, DMA_DIR_FROM_DEVICE, GFP_KERNEL | __GFP_DMA));

	sg_table *table = dma_alloc_noncontiguous(dev, 8192, DMA_DIR_TO_DEVICE, GFP_KERNEL, 0);
	check("a non-contiguous request: one entry of 8 KiB",
	      table && table->nents == 1 && table->sgl->length == 8192 &&
		  table->sgl->dma_length == 8192 &&
		  table->sgl->dma_address == page_to_pfn(sg_page(table->sgl)) << PAGE_SHIFT);
	check("mapped through the linear map", table && dma_vmap_noncontiguous(dev, 8192, table) ==
							    page_address(sg_page(table->sgl)));
	if (table)
		dma_free_noncontiguous(dev, 8192, table, DMA_DIR_TO_DEVICE);
	check("other attributes refused",
	      !dma_alloc_noncontiguous(dev, 4096, DMA_DIR_TO_DEVICE, GFP_KERNEL, DMA_ATTR_QUIET));

	/* A table over pages given by their bus address: one entry, the size page-aligned. */
	page *over = dma_alloc_pages(dev, 8192, &bus, DMA_DIR_TO_DEVICE, GFP_KERNEL);
	sg_table built = {};
	check("a table built over a bus address",
	      over && !dma_direct_build_sgtable(dev, &built, page_address(over), bus, 5000, 0) &&
		  built.nents == 1 && sg_page(built.sgl) == over && built.sgl->length == 8192 &&
		  built.sgl->offset == 0);
	if (built.sgl)
		sg_table_free(&built);
	if (over)
		dma_free_pages(dev, 8192, over, bus, DMA_DIR_TO_DEVICE);
}

void coherent_case(void)
{
	dma_pool_slot *slot = dma_pool_slot_next(nullptr, GFP_KERNEL);
	check("the atomic pool exists at 128 KiB",
	      slot && gen_pool_total(slot->pool) == 128 * 1024);
	faux_device *fdev = faux_device_create("dma-coherent", nullptr, nullptr);
	if (!slot || !fdev)
		return;
	device *dev = &fdev->dev;
	check("the device takes a coherent mask", !dma_set_coherent_mask(dev, ~0ull));
	dma_addr_t bus = 0;
	auto *cpu = static_cast<u8 *>(dma_alloc_attrs(dev, 8192, &bus, GFP_ATOMIC, 0));
	unsigned long a = (unsigned long)cpu;
	check("8 KiB without reclaim come from the pool, mapped in the virtual-area region",
	      cpu && a >= ppc_vmalloc_start() && a < ppc_ioremap_bot &&
		  gen_pool_has_range(slot->pool, a, 8192));
	if (!cpu)
		return;
	bool zero = true;
	for (unsigned i = 0; i < 8192; i++)
		zero &= cpu[i] == 0;
	check("zeroed", zero);
	check("aligned to 8 KiB", !(bus & 8191));
	for (int i = 0; i < 100 && gen_pool_total(slot->pool) != 256 * 1024; i++) {
		msleep(10);
	}
	check("below 128 KiB free, the pool doubled", gen_pool_total(slot->pool) == 256 * 1024);
	size_t avail = gen_pool_available(slot->pool);
	dma_free_attrs(dev, 8192, cpu, bus, 0);
	check("the block went back to the pool", gen_pool_available(slot->pool) == avail + 8192);

	/* A blocking allocation: whole pages (and the guard page), remapped uncached, bus =
	 * physical. */
	dma_addr_t bus2 = 0;
	auto *big = static_cast<u8 *>(dma_alloc_attrs(dev, 5000, &bus2, GFP_KERNEL, 0));
	unsigned long b = (unsigned long)big;
	vm_struct *va = big ? vmalloc_area_find(big) : nullptr;
	check("5000 bytes blocking: two pages in the virtual-area region, uncached",
	      big && b >= ppc_vmalloc_start() && b < ppc_ioremap_bot && va &&
		  va->asked_size == 2 * PAGE_SIZE && (va->flags & VAREA_DMA_COHERENT));
	if (big) {
		bool zeroed = true;
		for (unsigned i = 0; i < 8192; i++)
			zeroed &= big[i] == 0;
		check("zeroed pages whose bus address is their physical one",
		      zeroed && bus2 == page_to_pfn(vmalloc_to_page(big)) << PAGE_SHIFT);
		page **pages = dma_remap_pages_of(big);
		check("the remap's pages are the block's",
		      pages && pages[0] == vmalloc_to_page(big) && pages[1] == pages[0] + 1);
		dma_free_attrs(dev, 5000, big, bus2, 0);
		check("unmapped by the free", !vmalloc_area_find(big));
	}
	check("a compound request refused",
	      !dma_alloc_attrs(dev, 4096, &bus2, GFP_KERNEL | __GFP_COMP, 0));
	check("the pool mark refused",
	      !dma_alloc_attrs(dev, 4096, &bus2, GFP_KERNEL, DMA_ATTR_POOL_MARK));
	dma_remap_free(area, sizeof(area));
	area[0] = 1;
	check("a linear address is not unmapped", area[0] == 1);
	check("and has no remap pages", !dma_remap_pages_of(area));
	user_mapping_checks(dev);
	faux_device_destroy(fdev);
}

void region_case(void)
{
	of_node *np = of_find_node_by_path_or_alias("/dma-test");
	faux_device *fdev = faux_device_create("dma-region", nullptr, nullptr);
	check("the test node and device", np && fdev);
	if (!np || !fdev)
		return;
	device *dev = &fdev->dev;
	check("the device takes a coherent mask", !dma_set_coherent_mask(dev, ~0ull));
	check("its node's region is assigned", !of_reserved_mem_device_init_by_idx(dev, np, 0));
	auto *region = static_cast<dma_coherent_region *>(dev->coherent_area);
	check("as the device's own coherent memory", region && region->pages == 128);
	if (!region)
		return;
	dma_addr_t bus = 0;
	check("600 KB: nothing, and no fall-back",
	      !dma_alloc_attrs(dev, 600 * 1024, &bus, GFP_KERNEL, 0));
	void *p = dma_alloc_attrs(dev, 4096, &bus, GFP_KERNEL, 0);
	check("4 KB from the region's base",
	      p == region->virt_base && bus == region->pfn_base << PAGE_SHIFT);
	dma_free_attrs(dev, 4096, p, bus, 0);
	void *again = dma_alloc_attrs(dev, 4096, &bus, GFP_KERNEL, 0);
	check("and back to it after the free", again == region->virt_base);
	vm_area_struct user = {};
	user.start = 0x10000000;
	user.end = user.start + 2 * PAGE_SIZE;
	check("a user area one page longer than the region's buffer: -ENXIO",
	      dma_mmap_attrs(dev, &user, again, bus, 4096, 0) == -ENXIO);
	dma_free_attrs(dev, 4096, again, bus, 0);
	of_reserved_mem_device_detach(dev);
	check("detached", !dev->coherent_area);
	faux_device_destroy(fdev);
}

alignas(4096) u8 bench_buf[4096];
alignas(4096) u8 bench_src[4096];

void bench_case(void)
{
	constexpr unsigned ROUNDS = 2000;
	faux_device *fdev = faux_device_create("dma-bench", nullptr, nullptr);
	if (!fdev)
		return;
	device *dev = &fdev->dev;
	dev->dma_mask = &mask_storage;
	check("the bench device takes a mask", !dma_set_mask(dev, ~0ull));
	page *pg = virt_to_page(bench_buf);
	u64 t0 = ppc_read_time_base();
	for (unsigned i = 0; i < ROUNDS; i++) {
		dma_addr_t bus =
		    dma_map_page_attrs(dev, pg, 0, sizeof(bench_buf), DMA_DIR_FROM_DEVICE, 0);
		dma_unmap_page_attrs(dev, bus, sizeof(bench_buf), DMA_DIR_FROM_DEVICE, 0);
	}
	u64 t1 = ppc_read_time_base();
	for (unsigned i = 0; i < ROUNDS; i++) {
		memcpy(bench_buf, bench_src, sizeof(bench_buf));
		__asm__ __volatile__("" : : : "memory");
	}
	u64 t2 = ppc_read_time_base();
	_printk(KERN_INFO "dma-bench: %u rounds, map and unmap %llu time-base ticks, copy %llu\n",
		ROUNDS, (unsigned long long)(t1 - t0), (unsigned long long)(t2 - t1));
	faux_device_destroy(fdev);
}

void cma_case(void)
{
	cma *def = dma_contiguous_default();
	check("the reusable default region is the default area",
	      def && cma_area_size(def) == 4u << 20);
	faux_device *fdev = faux_device_create("dma-cma", nullptr, nullptr);
	if (!def || !fdev)
		return;
	device *dev = &fdev->dev;
	check("the device takes a coherent mask", !dma_set_coherent_mask(dev, ~0ull));
	unsigned long base = cma_area_base(def), end = base + cma_area_size(def);
	unsigned long before = def->available;
	dma_addr_t bus = 0;
	void *cpu = dma_alloc_attrs(dev, 3 * PAGE_SIZE, &bus, GFP_KERNEL, 0);
	check("three pages blocking come from the default area",
	      cpu && bus >= base && bus + 3 * PAGE_SIZE <= end);
	check("three pages of its count taken", def->available + 3 == before);
	if (cpu)
		dma_free_attrs(dev, 3 * PAGE_SIZE, cpu, bus, 0);
	check("and given back", def->available == before);
	void *one = dma_alloc_attrs(dev, PAGE_SIZE, &bus, GFP_KERNEL, 0);
	check("one page comes from the page allocator", one && (bus < base || bus >= end));
	if (one)
		dma_free_attrs(dev, PAGE_SIZE, one, bus, 0);
	page *pg = dma_alloc_pages(dev, 2 * PAGE_SIZE, &bus, DMA_DIR_FROM_DEVICE, GFP_KERNEL);
	check("pages for streaming use too", pg && bus >= base && bus < end);
	if (pg)
		dma_free_pages(dev, 2 * PAGE_SIZE, pg, bus, DMA_DIR_FROM_DEVICE);
	check("given back as well", def->available == before);
	faux_device_destroy(fdev);
}

/*
 * Without a default region in the tree the machine set-up reserved the
 * default area: 8 MiB below 512 MiB, or where "cma=" placed it.
 */
void default_area_case(void)
{
	cma *def = dma_contiguous_default();
	check("a default area named \"reserved\" is active",
	      def && !strcmp(def->name, "reserved") && (def->flags & CMA_ACTIVATED));
	if (!def)
		return;
	unsigned long base = cma_area_base(def), size = cma_area_size(def);
	if (dma_cma_settings.size == ~u64(0))
		check("8 MiB, aligned, below 512 MiB",
		      size == 8u << 20 && !(base & ((4u << 20) - 1)) && base + size <= 0x20000000);
	else
		check("at the placement \"cma=\" gave",
		      size == dma_cma_settings.size && base == dma_cma_settings.base);
	check("its memory is counted as CMA", cma_pages_total >= size >> PAGE_SHIFT);
	faux_device *fdev = faux_device_create("dma-cma-default", nullptr, nullptr);
	if (!fdev)
		return;
	device *dev = &fdev->dev;
	check("the device takes a coherent mask", !dma_set_coherent_mask(dev, ~0ull));
	dma_addr_t bus = 0;
	unsigned long before = def->available;
	void *cpu = dma_alloc_attrs(dev, 4 * PAGE_SIZE, &bus, GFP_KERNEL, 0);
	check("four pages blocking come from it", cpu && bus >= base &&
						      bus + 4 * PAGE_SIZE <= base + size &&
						      def->available + 4 == before);
	if (cpu)
		dma_free_attrs(dev, 4 * PAGE_SIZE, cpu, bus, 0);
	check("and go back", def->available == before);
	faux_device_destroy(fdev);
}

u8 nvmem_bytes[32];
int nvmem_reads;
unsigned nvmem_read_low = ~0u, nvmem_read_high;

int nvmem_test_read(void *, unsigned offset, void *val, size_t bytes)
{
	nvmem_reads++;
	if (offset < nvmem_read_low)
		nvmem_read_low = offset;
	if (offset + bytes > nvmem_read_high)
		nvmem_read_high = unsigned(offset + bytes);
	if (offset + bytes > sizeof(nvmem_bytes))
		return -EIO;
	memcpy(val, nvmem_bytes + offset, bytes);
	return 0;
}

u16 sysfs_mode(kobject *obj, const char *dir, const char *name)
{
	kernfs_node *kn = obj->dir;
	if (dir) {
		kn = kernfs_lookup_child_ns(kn, dir, nullptr);
		if (!kn)
			return 0;
		kernfs_put(kn);
	}
	kn = kernfs_lookup_child_ns(kn, name, nullptr);
	if (!kn)
		return 0;
	u16 mode = kn->mode & 07777;
	kernfs_put(kn);
	return mode;
}

void nvmem_case(void)
{
	for (unsigned i = 0; i < sizeof(nvmem_bytes); i++)
		nvmem_bytes[i] = u8(0xa0 + i);
	faux_device *fdev = faux_device_create("nvmem-test", nullptr, nullptr);
	check("the faux device", fdev != nullptr);
	if (!fdev)
		return;
	static const nvmem_keepout_range keepout[] = {{4, 8, 0xff}};
	static const nvmem_cell_description cell = {.name = "nibble",
						    .offset = 0x10,
						    .raw_len = 0,
						    .bytes = 2,
						    .bit_offset = 4,
						    .nbits = 8,
						    .np = nullptr,
						    .read_post_process = nullptr,
						    .priv = nullptr};
	nvmem_provider_config cfg = {};
	cfg.dev = &fdev->dev;
	cfg.name = "testmem";
	cfg.id = NVMEM_DEVID_AUTO;
	cfg.cells = &cell;
	cfg.ncells = 1;
	cfg.keepout = keepout;
	cfg.nkeepout = 1;
	cfg.type = NVMEM_TYPE_OTP;
	cfg.root_only = 1;
	cfg.reg_read = nvmem_test_read;
	cfg.size = sizeof(nvmem_bytes);
	nvmem_provider *nvmem = nvmem_provider_register(&cfg);
	check("the provider registers", !is_error_ptr(nvmem));
	if (is_error_ptr(nvmem)) {
		faux_device_destroy(fdev);
		return;
	}
	char want[32];
	snprintf(want, sizeof(want), "testmem%d", nvmem->id);
	check("identifier -2 names it by the settings' name and its number",
	      !strcmp(dev_name(&nvmem->dev), want));

	nvmem_cell handle = {list_first_entry(&nvmem->cells, nvmem_cell_record, node), nullptr, 0};
	size_t len = 0;
	nvmem_reads = 0;
	auto *value = static_cast<u8 *>(nvmem_cell_read(&handle, &len));
	check("the bit-field cell reads raw[0] >> 4 | raw[1] << 4, length 2",
	      !is_error_ptr(value) && len == 2 && value[0] == u8((0xb0 >> 4) | (0xb1 << 4)) &&
		  value[1] == 0 && nvmem_reads == 1);
	if (!is_error_ptr(value))
		kfree(value);

	u8 out[16];
	nvmem_reads = 0;
	nvmem_read_low = ~0u;
	nvmem_read_high = 0;
	bool ok = !nvmem_provider_read(nvmem, 0, out, sizeof(out));
	bool filled = true, others = true;
	for (unsigned i = 0; i < sizeof(out); i++) {
		if (i >= 4 && i < 8)
			filled &= out[i] == 0xff;
		else
			others &= out[i] == nvmem_bytes[i];
	}
	check("the keep-out [4, 8) reads 0xff, the rest the memory",
	      ok && filled && others && nvmem_reads == 2);

	check("a root-only provider's \"nvmem\" file is 0400",
	      sysfs_mode(&nvmem->dev.object, nullptr, "nvmem") == 0400);
	snprintf(want, sizeof(want), "nibble@%x,%x", 0x10, 4);
	check("its cell file is 0400", sysfs_mode(&nvmem->dev.object, "cells", want) == 0400);
	check("no \"force_ro\" without a write function",
	      sysfs_mode(&nvmem->dev.object, nullptr, "force_ro") == 0);
	nvmem_device_unregister(nvmem);

	static const nvmem_cell_description beyond = {.name = "beyond",
						      .offset = 30,
						      .raw_len = 0,
						      .bytes = 4,
						      .bit_offset = 0,
						      .nbits = 0,
						      .np = nullptr,
						      .read_post_process = nullptr,
						      .priv = nullptr};
	cfg.cells = &beyond;
	nvmem_reads = 0;
	nvmem = nvmem_provider_register(&cfg);
	check("a cell past the end is refused before any read",
	      is_error_ptr(nvmem) && ptr_error(nvmem) == -EINVAL && nvmem_reads == 0);
	if (!is_error_ptr(nvmem))
		nvmem_device_unregister(nvmem);
	faux_device_destroy(fdev);
}

struct dma_case {
	const char *name;
	void (*run)(void);
};

constexpr dma_case cases[] = {
    {"streaming", streaming_case},
    {"memremap", memremap_case},
    {"coherent", coherent_case},
    {"region", region_case},
    {"bench", bench_case},
    {"nvmem", nvmem_case},
    {"cma", cma_case},
    {"cma-default", default_area_case},
};

} // namespace

void __wrap_wait_for_initramfs(void)
{
	__real_wait_for_initramfs();
	static bool started;
	if (started)
		return;
	started = true;
	const char *arg = strstr(boot_command_line, "dma-test=");
	if (!arg)
		return;
	arg += strlen("dma-test=");
	for (const dma_case &c : cases) {
		size_t len = strlen(c.name);
		if (!strncmp(arg, c.name, len) && (arg[len] == 0 || arg[len] == ' ')) {
			_printk(KERN_INFO "dma-test: %s\n", c.name);
			c.run();
		}
	}
	test_checks_report(checks);
	reboot_power_off();
}
