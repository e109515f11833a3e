/*
 * The allocator test kernel (kimage-slab-test): the real kernel whose
 * memory report is followed by a test of the allocators above the pages
 * on the console's own memory, then power-off:
 *	kmalloc of every size from 1 to 8192 bytes and of 8193 (pages),
 *	written and freed; vmalloc of 1 byte and of 1 MB written and read
 *	through their mappings, and the address space reused after a purge;
 *	ioremap of the chipset's reset-control register reads the value the
 *	simulator holds; a DMA pool block's bus address is its physical
 *	address; a fault-safe copy from a guard page fails without an
 *	oops; after freeing everything the free page count is back.
 */
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <norva/device.h>
#include <norva/dmapool.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/io.h>
#include <norva/mm.h>
#include <norva/mm_helpers.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/vmalloc.h>
#include <norva/vmstat.h>

#include <asm/machdep.h>

#include "test_kernel_checks.h"

extern "C" void __real_memory_late_init(void);
extern "C" void __wrap_memory_late_init(void);

namespace
{

/* The chipset's reset-control register and its value after power-on. */
constexpr phys_addr_t RESET_CONTROL = 0x0d800194;
constexpr u32 RESET_CONTROL_POWER_ON = 0x1;

test_tally tally = {"slab", 0, 0};

void check(const char *what, bool ok)
{
	test_check(tally, what, ok);
}

void every_kmalloc_size(void)
{
	bool ok = true;
	for (size_t size = 1; size <= 8193; size++) {
		auto *p = static_cast<unsigned char *>(kmalloc(size, GFP_KERNEL));
		if (!p || kmalloc_size_roundup(size) < size) {
			ok = false;
			break;
		}
		p[0] = 0x11;
		p[size - 1] = 0x22;
		ok = ok && p[0] == (size == 1 ? 0x22 : 0x11);
		kfree(p);
	}
	check("kmalloc of every size from 1 to 8193 bytes, written and freed", ok);
}

void vmalloc_mappings(void)
{
	auto *one = static_cast<volatile char *>(vmalloc(1));
	bool ok = one && is_vmalloc_addr(const_cast<char *>(one));
	if (ok) {
		one[0] = 'v';
		page *pg = vmalloc_to_page(const_cast<char *>(one));
		ok = pg && *static_cast<char *>(page_address(pg)) == 'v';
	}
	check("vmalloc of 1 byte is written through its mapping", ok);

	auto *mb = static_cast<volatile u32 *>(vmalloc(1 << 20));
	ok = mb != nullptr;
	for (unsigned i = 0; ok && i < (1u << 20) / 4; i += 1024)
		mb[i] = i;
	for (unsigned i = 0; ok && i < (1u << 20) / 4; i += 1024) {
		page *pg = vmalloc_to_page(const_cast<u32 *>(mb + i));
		ok = mb[i] == i && pg && *static_cast<u32 *>(page_address(pg)) == i;
	}
	check("vmalloc of 1 MB is written and read through its mapping", ok);

	void *first = const_cast<char *>(one);
	vfree(first);
	vfree(const_cast<u32 *>(mb));
	vmap_flush_aliases();
	void *again = vmalloc(1);
	check("the address space is reused after a purge", again == first);
	vfree(again);
	vmap_flush_aliases();
}

void ioremap_register(void)
{
	auto *reg =
	    static_cast<volatile u32 *>(ioremap_in_vmalloc(RESET_CONTROL, 4, PAGE_KERNEL_NCG));
	bool ok = reg && is_vmalloc_addr(const_cast<u32 *>(reg)) &&
		  in_be32(reg) == RESET_CONTROL_POWER_ON;
	check("ioremap of the reset-control register reads its power-on value", ok);
	iounmap_in_vmalloc(reg);
	vmap_flush_aliases();
}

void dma_pool_block(void)
{
	/* Coherent memory is only for a device that states what it can reach. */
	static device dev = {.init_name = "slab-test", .coherent_dma_mask = 0xffffffff};
	dma_pool *pool = dma_pool_create("test", &dev, 64, 0, 0);
	dma_addr_t bus = 0;
	void *b = pool ? dma_pool_get_block(pool, GFP_KERNEL, &bus) : nullptr;
	page *pg = b ? vmalloc_to_page(b) : nullptr;
	phys_addr_t phys = pg ? (phys_addr_t(page_to_pfn(pg)) << PAGE_SHIFT) +
				    (reinterpret_cast<uintptr_t>(b) & ~PAGE_MASK)
			      : 0;
	check("a DMA pool block's bus address is its physical address", b && bus == phys);
	if (b)
		dma_pool_put_block(pool, b, bus);
	dma_pool_destroy(pool);
	vmap_flush_aliases();
}

void const_strings(void)
{
	static const char literal[] = "a string of the read-only data";
	const char *same = kstrdup_const(literal, GFP_KERNEL);
	kfree_const(same); /* frees nothing */
	char *heap = kstrdup(literal, GFP_KERNEL);
	const char *copy = kstrdup_const(heap, GFP_KERNEL);
	check("kstrdup_const keeps a read-only string and copies others",
	      same == literal && copy && copy != heap);
	kfree_const(copy);
	kfree(heap);
}

void faultsafe_guard_page(void)
{
	/* the page after a one-page area is its unmapped guard page */
	auto *area = static_cast<char *>(vmalloc(PAGE_SIZE));
	char buf[8] = {};
	bool ok = area &&
		  copy_from_kernel_faultsafe(buf, area + PAGE_SIZE, sizeof(buf)) == -EFAULT &&
		  strncpy_from_kernel_faultsafe(buf, area + PAGE_SIZE, 4) == -EFAULT && !buf[0] &&
		  copy_from_kernel_faultsafe(buf, area, sizeof(buf)) == 0;
	check("a fault-safe copy from a guard page fails without an oops", ok);
	vfree(area);
	vmap_flush_aliases();
}

} // namespace

void __wrap_memory_late_init(void)
{
	__real_memory_late_init();
	/* The caches keep some pages in their sheaves and slabs: settle them first. */
	every_kmalloc_size();
	vmalloc_mappings();
	ioremap_register();
	dma_pool_block();
	long start = global_zone_page_state(NR_FREE_PAGES);
	every_kmalloc_size();
	vmalloc_mappings();
	ioremap_register();
	dma_pool_block();
	const_strings();
	faultsafe_guard_page();
	long end = global_zone_page_state(NR_FREE_PAGES);
	_printk(KERN_INFO "slab: free pages %ld before, %ld after\n", start, end);
	check("after freeing everything the free page count is back", end == start);
	test_summary(tally);
	if (pm_power_off)
		pm_power_off();
	for (;;)
		;
}
