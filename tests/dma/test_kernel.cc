/*
 * The DMA test kernel (kimage-dma): once the initialisation calls have run,
 * thread 1 runs the case that "dma-test=CASE" names, prints "dma-test:
 * CASE" first and "N passed, N failed" last, and powers the console off.
 *	streaming: masks, single buffers by direction on a faux device (the
 *	bytes beside a receive buffer survive its maintenance), the reach
 *	check with its one warning, a scatter list failing part way.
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
 */
#include <asm/linear_map.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/traps.h>
#include <norva/device.h>
#include <norva/dma-mapping.h>
#include <norva/errno.h>
#include <norva/dma-pool-atomic.h>
#include <norva/faux.h>
#include <norva/genalloc.h>
#include <norva/init.h>
#include <norva/ioport.h>
#include <norva/memremap.h>
#include <norva/mm.h>
#include <norva/of.h>
#include <norva/of_reserved_mem.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/scatterlist.h>
#include <norva/timer.h>
#include <norva/vmalloc.h>
#include <norva/slab.h>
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

	phys_addr_t pa = __pa(area);
	dma_addr_t bus = dma_map_phys_attrs(dev, pa + 64, 64, DMA_DIR_FROM_DEVICE, 0);
	check("an aligned receive buffer maps to its physical address", bus == pa + 64);
	dma_unmap_phys_attrs(dev, bus, 64, DMA_DIR_FROM_DEVICE, 0);

	/* The bytes sharing the edge blocks of an unaligned receive buffer stay. */
	memset(area, 0x5a, sizeof(area));
	bus = dma_map_phys_attrs(dev, pa + 8, 100, DMA_DIR_FROM_DEVICE, 0);
	dma_unmap_phys_attrs(dev, bus, 100, DMA_DIR_FROM_DEVICE, 0);
	check("the bytes beside an unaligned receive buffer survive",
	      area[7] == 0x5a && area[108] == 0x5a && area[127] == 0x5a);
	memset(area, 0xa5, 64);
	bus = dma_map_phys_attrs(dev, pa, 64, DMA_DIR_TO_DEVICE, 0);
	dma_unmap_phys_attrs(dev, bus, 64, DMA_DIR_TO_DEVICE, 0);
	check("a transmit buffer keeps its data", area[0] == 0xa5 && area[63] == 0xa5);
	bus = dma_map_phys_attrs(dev, pa, 64, DMA_DIR_BOTH, DMA_ATTR_NO_CPU_SYNC);
	__dma_sync_single_for_cpu(dev, bus, 64, DMA_DIR_BOTH);
	__dma_sync_single_for_device(dev, bus, 64, DMA_DIR_BOTH);
	dma_unmap_phys_attrs(dev, bus, 64, DMA_DIR_BOTH, DMA_ATTR_NO_CPU_SYNC);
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

struct dma_case {
	const char *name;
	void (*run)(void);
};

constexpr dma_case cases[] = {
    {"streaming", streaming_case}, {"memremap", memremap_case}, {"coherent", coherent_case},
    {"region", region_case},       {"bench", bench_case},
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
