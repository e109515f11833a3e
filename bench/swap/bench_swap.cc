/*
 * make bench: nanoseconds for one page's trip to swap and back: a slot
 * allocated, the folio written by swap_write_folio_out to an area on a
 * RAM-backed disk behind the bio interface, dropped from the swap cache,
 * read back into a new folio and its slot freed; beside a 4 KB pwrite and
 * pread of a file under /dev/shm in the same run. Goal: at most 2 times
 * the host.
 */
#include "../../lib/test_errno.h"

#include <cstdio>

#include "../../mm/swap_test_disk.h"
#include <asm/linear_map.h>
#include <norva/err.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/pagemap.h>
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
	void *ram = aligned_alloc(PAGE_SIZE, ram_pages * PAGE_SIZE);
	if (!ram)
		return false;
	host_linear_offset = reinterpret_cast<uintptr_t>(ram);
	if (memblock_add(0, ram_pages * PAGE_SIZE))
		return false;
	memory_set_up(ram_pages);
	memory_core_set_up();
	return true;
}

/* One trip; false when any step failed. */
bool round_trip(folio *f)
{
	if (slot_alloc_folio(f) || slot_share_folio(f, nullptr) || !folio_trylock(f))
		return false;
	swap_io_plug plug = {};
	(void)swap_write_folio_out(&plug, f);
	swap_write_submit(&plug);
	u32 entry = folio_swap_entry(f);
	swap_cache_remove(f);
	folio *back = swap_read_single(entry, GFP_KERNEL);
	if (is_error_or_null(back))
		return false;
	bool ok = folio_test_flag(back, PG_uptodate) &&
		  static_cast<u32 *>(page_address(&back->head))[7] == 0x5a5a5a5au;
	slot_release_folio(back, nullptr);
	ok &= swap_cache_release_folio(back);
	folio_put(back);
	return ok;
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
	swap_area *a = area_take_type();
	if (is_error_ptr(a))
		return 1;
	a->max = swap_pages;
	a->pages = swap_pages - 1;
	if (swap_area_build_clusters(a, nullptr, 0, swap_pages - 1) ||
	    add_swap_extent(a, 0, swap_pages, 0) < 0)
		return 1;
	a->bdev = &disk.whole;
	a->ops = &swap_bdev_ops;
	swap_area_enable(a, -1);

	folio *f = page_folio(alloc_page(GFP_KERNEL));
	folio_set_flag(f, PG_swapbacked);
	memset(page_address(&f->head), 0x5a, PAGE_SIZE);
	bool ok = true;
	double ours = 1e30;
	for (int r = 0; r < runs; r++) {
		double t0 = host_now_seconds();
		for (int k = 0; k < pages_per_run && ok; k++)
			ok = round_trip(f);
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
