/*
 * make bench: nanoseconds for one page's trip to swap and back: a page
 * mapped in an address space gets a slot, is unmapped into its swap
 * entry, written by swap_write_folio_out to an area on a RAM-backed disk
 * behind the bio interface and dropped from the swap cache, then a write
 * fault at its address reads it back into a new folio, maps it and frees
 * the slot; beside a 4 KB pwrite and pread of a file under /dev/shm in
 * the same run. Goal: at most 2 times the host.
 */
#include "../../lib/test_errno.h"

#include <cstdio>

#include "../../mm/swap_test_disk.h"
#include "../mm/bench_memory_set_up.h"
#include <asm/current.h>
#include <asm/linear_map.h>
#include <asm/mmu.h>
#include <norva/err.h>
#include <norva/maple_tree.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/pagemap.h>
#include <norva/pgtable.h>
#include <norva/rmap.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/swap_area.h>

double host_pwrite_pread_seconds(int pages, int runs);
double host_now_seconds();

namespace
{

constexpr unsigned long ram_pages = 8192;
constexpr u32 swap_pages = 1024;
constexpr int pages_per_run = 20000;
constexpr int runs = 7;
constexpr double goal = 2.0;

bool page_memory_set_up()
{
	if (!bench_memory_set_up(ram_pages))
		return false;
	/* As after start-up: allocations may sleep, do I/O and call file systems. */
	gfp_global_mask = ~gfp_mask(0);
	return true;
}

constexpr unsigned long BASE = 0x10000000;
constexpr u32 ANON_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
mm_struct space;
vm_area_struct *area;

/* A write fault at BASE with the map lock held for reading, as a task's fault holds it. */
bool write_fault() NO_THREAD_SAFETY_ANALYSIS
{
	down_read(&space.map_lock);
	u32 res = mm_fault_resolve(area, BASE, PF_REQ_USER | PF_REQ_WRITE);
	up_read(&space.map_lock);
	return !(res & FAULT_RES_ERROR);
}

folio *mapped_folio()
{
	u32 dir = *mm_dir_entry(&space, BASE);
	ppc_pte e = dir ? static_cast<ppc_pte *>(__va(dir))[pte_index(BASE)] : 0;
	return pte_present(e) ? page_folio(pfn_to_page(pte_pfn(e))) : nullptr;
}

bool space_set_up() NO_THREAD_SAFETY_ANALYSIS
{
	maple_tree_boot_init();
	area_cache_init();
	anon_root_cache_init();
	ppc_context_reset();
	if (mm_fields_init(&space, get_current()) != &space)
		return false;
	area = area_alloc(&space);
	if (!area)
		return false;
	area->start = u32(BASE);
	area->end = u32(BASE + PAGE_SIZE);
	area->flags = ANON_RW;
	area->page_prot = vm_get_page_prot(ANON_RW);
	area->ops = nullptr;
	down_write(&space.map_lock);
	bool ok = area_install(&space, area) == 0;
	up_write(&space.map_lock);
	if (!ok || !write_fault() || !mapped_folio())
		return false;
	memset(page_address(&mapped_folio()->head), 0x5a, PAGE_SIZE);
	return true;
}

/* One trip; false when any step failed. */
bool round_trip()
{
	folio *f = mapped_folio();
	if (!f)
		return false;
	folio_get(f);
	if (!folio_trylock(f) || slot_alloc_folio(f))
		return false;
	folio_unmap_all(f, 0);
	if (folio_mapcount(f))
		return false;
	swap_io_plug plug = {};
	(void)swap_write_folio_out(&plug, f);
	swap_write_submit(&plug);
	if (!folio_trylock(f))
		return false;
	swap_cache_remove(f);
	folio_unlock(f);
	folio_put(f);
	if (!write_fault())
		return false;
	folio *back = mapped_folio();
	return back && !folio_test_flag(back, PG_swapcache) &&
	       static_cast<u32 *>(page_address(&back->head))[7] == 0x5a5a5a5au;
}

} // namespace

int main()
{
	if (!page_memory_set_up())
		return 1;
	swap_test_disk disk;
	disk.set_up(swap_pages);
	if (swap_io_pool_init())
		return 1;
	swap_area *a = disk.area(swap_pages);
	if (!a)
		return 1;
	swap_area_enable(a, -1);

	bool ok = space_set_up();
	double ours = 1e30;
	for (int r = 0; r < runs; r++) {
		double t0 = host_now_seconds();
		for (int k = 0; k < pages_per_run && ok; k++)
			ok = round_trip();
		double t = host_now_seconds() - t0;
		ours = t < ours ? t : ours;
	}
	double host = host_pwrite_pread_seconds(pages_per_run, runs);
	if (!ok || host <= 0 || disk.writes < unsigned(pages_per_run)) {
		printf("swap round trip (host): failed\n");
		return 1;
	}
	double per = 1e9 / pages_per_run;
	double ratio = ours / host;
	printf("swap round trip (host): %.1f ns per page, pwrite+pread %.1f ns   ratio %.2f\n",
	       ours * per, host * per, ratio);
	printf("  best of %d runs of %d pages; goal: at most %.0f times (%s)\n", runs,
	       pages_per_run, goal, ratio <= goal ? "met" : "NOT MET");
	return 0;
}
