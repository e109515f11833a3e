/*
 * The page-allocator test kernel (kimage-mm-test): the real kernel whose
 * memory report is followed by a test of the page allocator on the
 * console's own memory, then power-off:
 *	every free page is allocated once (and written), none is part of a
 *	reservation (the kernel image, the device tree, the hashed page
 *	table, the memory map...), and freeing them all brings the free
 *	count back to its start;
 *	then the cost of an order-0 allocate/free pair beside clearing one
 *	page, in simulated instructions (the time base advances once every
 *	12 instructions), for make bench;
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

constexpr unsigned BENCH_ROUNDS = 64;

test_tally tally = {"mm", 0, 0};

void check(const char *what, bool ok)
{
	test_check(tally, what, ok);
}

/* One page cleared with the cache-block-zero instruction: 128 blocks of 32 bytes. */
void clear_page(void *addr)
{
	char *p = static_cast<char *>(addr);
	for (unsigned i = 0; i < PAGE_SIZE; i += L1_CACHE_BYTES)
		__asm__ __volatile__("dcbz 0,%0" : : "r"(p + i) : "memory");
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

void bench(void)
{
	/* Warm up, then time the pairs and the clears in the same run. */
	__free_pages(alloc_pages(GFP_KERNEL, 0), 0);
	u64 t0 = test_time_base();
	for (unsigned i = 0; i < BENCH_ROUNDS; i++)
		__free_pages(alloc_pages(GFP_KERNEL, 0), 0);
	u64 t1 = test_time_base();
	page *p = alloc_pages(GFP_KERNEL, 0);
	void *addr = page_address(p);
	u64 t2 = test_time_base();
	for (unsigned i = 0; i < BENCH_ROUNDS; i++)
		clear_page(addr);
	u64 t3 = test_time_base();
	__free_pages(p, 0);
	unsigned pair = unsigned((t1 - t0) * TEST_INSNS_PER_TICK / BENCH_ROUNDS);
	unsigned clear = unsigned((t3 - t2) * TEST_INSNS_PER_TICK / BENCH_ROUNDS);
	_printk(KERN_INFO "page alloc pair (simulated): %u instructions, clear_page %u\n", pair,
		clear);
}

} // namespace

void __wrap_memory_late_init(void)
{
	__real_memory_late_init();
	every_page_once();
	bench();
	page_slab_stress(tally);
	test_summary(tally);
	if (pm_power_off)
		pm_power_off();
	for (;;)
		;
}
