/*
 * The page-allocator test kernel (kimage-mm-test): the real kernel whose
 * memory report is followed by a test of the page allocator on the
 * console's own memory, then power-off:
 *	every free page is allocated once (and written), none is part of a
 *	reservation (the kernel image, the device tree, the hashed page
 *	table, the memory map...), and freeing them all brings the free
 *	count back to its start;
 *	then the randomised stress of the page and slab allocators
 *	(test_stress.cc).
 */
#include <asm/linear_map.h>
#include <asm/machdep.h>
#include <norva/gfp.h>
#include <norva/init.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/vmstat.h>

#include "test_kernel_checks.h"

extern "C" void __real_memory_late_init(void);
extern "C" void __wrap_memory_late_init(void);

namespace
{

test_tally tally = {"mm", 0, 0};

void check(const char *what, bool ok)
{
	test_check(tally, what, ok);
}

void every_page_once(void)
{
	long start = global_zone_page_state(NR_FREE_PAGES);
	check("at least 76800K of the 87 MB present are available",
	      start * (PAGE_SIZE / 1024) >= 76800 &&
		  contig_page_data.node_present_pages * PAGE_SIZE >= (87UL << 20));
	/* The pages are chained through their own first word. */
	void *chain = nullptr;
	long count = 0, reserved_hits = 0, outside = 0, zero_hits = 0;
	while (page *p = alloc_pages(GFP_KERNEL | __GFP_MEMALLOC | __GFP_NOWARN, 0)) {
		phys_addr_t pa = phys_addr_t(page_to_pfn(p)) << PAGE_SHIFT;
		if (memblock_range_overlaps_reserved(pa, PAGE_SIZE))
			reserved_hits++;
		if (!memblock_range_in_memory(pa, PAGE_SIZE))
			outside++;
		zero_hits += page_to_pfn(p) == zero_page_pfn;
		void *addr = page_address(p);
		*static_cast<void **>(addr) = chain;
		chain = addr;
		count++;
	}
	_printk(KERN_INFO "mm: %ld pages allocated of %ld free\n", count, start);
	check("every free page is handed out", count == start);
	check("no page of a reservation is handed out", reserved_hits == 0);
	check("every page lies in memory", outside == 0);
	check("the zero page is recorded and never handed out",
	      zero_hits == 0 && zero_page_pfn == (__pa(zero_page_data) >> PAGE_SHIFT) &&
		  (pfn_to_page(zero_page_pfn)->flags & (1UL << PG_reserved)));
	check("nothing is left free", global_zone_page_state(NR_FREE_PAGES) == 0);
	while (chain) {
		void *next = *static_cast<void **>(chain);
		free_pages(reinterpret_cast<unsigned long>(chain), 0);
		chain = next;
	}
	check("freeing them all restores the free count",
	      global_zone_page_state(NR_FREE_PAGES) == start);
}

} // namespace

void __wrap_memory_late_init(void)
{
	__real_memory_late_init();
	every_page_once();
	page_slab_stress(tally);
	test_summary(tally);
	if (pm_power_off)
		pm_power_off();
	for (;;)
		;
}
