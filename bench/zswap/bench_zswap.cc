/*
 * make bench: nanoseconds for one text page stored into the compressed
 * swap cache and loaded back (zswap_compress_folio and zswap_fetch_folio
 * on a swap-cache folio, through the "lzo" transform and the object pool),
 * beside the kernel's LZO1X compressing and decompressing the same pages
 * in the same run. Goal: at most 1.3 times the bare codec.
 */
#include "../../lib/test_errno.h"

#include <cstdio>
#include <cstdlib>

#include "../mm/bench_memory_set_up.h"

#include "../../crypto/builtin.h"
#include <asm/host_cpuhp.h>
#include <asm/linear_map.h>
#include <norva/err.h>
#include <norva/interrupt.h>
#include <norva/lzo.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/pagemap.h>
#include <norva/radix-tree.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/swap_area.h>
#include <norva/wait.h>
#include <norva/workqueue.h>
#include <norva/zsmalloc.h>
#include <norva/zswap.h>

// Declared outside the unnamed namespace, where it would get internal linkage and not match a
// definition in another source.
double host_now_seconds();

namespace
{

constexpr unsigned long ram_pages = 8192;
constexpr u32 swap_pages = 1024;
constexpr int nr_folios = 64;
constexpr int rounds_per_run = 300; /* 19200 pages a run */
constexpr int runs = 7;
constexpr double goal = 1.3;

folio *folios[nr_folios];
// These copies serve three times: as the source of the folios, as the input of the bare codec and
// as the reference for the final comparison.
u8 originals[nr_folios][PAGE_SIZE];

/* Text of words drawn by a small generator: compresses to about a third. */
void fill_text(u8 *page, unsigned seed)
{
	static const char *words[] = {"memory ", "page ",  "slot ",   "the ",  "swap ",  "of ",
				      "and ",    "cache ", "return ", "if (",  "0) ",    "int ",
				      "struct ", "folio ", "\n\t",    "pool ", "entry ", "= "};
	// The page depends on the seed alone, so each execution measures the same text. Seed 0 starts
	// from x = 1.
	u32 x = seed * 2654435761u + 1;
	u32 at = 0;
	while (at < PAGE_SIZE) {
		x = x * 1103515245u + 12345u;
		// Takes the upper bits, since the low bits of such a generator repeat after short periods.
		const char *w = words[(x >> 16) % 18];
		for (; *w && at < PAGE_SIZE; w++)
			page[at++] = u8(*w);
	}
}

// All 64 folios are stored before the first is loaded. The second loop does not unlock: the next
// round's folio_trylock succeeds only if zswap_fetch_folio left the folio unlocked.
bool zswap_round(void)
{
	for (folio *f : folios) {
		if (!folio_trylock(f) || !zswap_compress_folio(f))
			return false;
		folio_unlock(f);
	}
	for (folio *f : folios) {
		if (!folio_trylock(f) || zswap_fetch_folio(f) != 0)
			return false;
	}
	return true;
}

u8 lzo_work[LZO1X_MEM_COMPRESS];
// Sized for the worst case, as data that does not compress comes out longer than it went in.
u8 packed[lzo1x_worst_compress(PAGE_SIZE)];
u8 unpacked[PAGE_SIZE];

bool lzo_round(void)
{
	for (int k = 0; k < nr_folios; k++) {
		// out goes in as the room in unpacked and comes back as the bytes written, so it is set
		// again for each page.
		size_t len = sizeof(packed), out = PAGE_SIZE;
		if (lzo1x_1_compress(originals[k], PAGE_SIZE, packed, &len, lzo_work) ||
		    lzo1x_decompress_safe(packed, len, unpacked, &out) || out != PAGE_SIZE)
			return false;
	}
	return true;
}

// A failing round clears *ok, which ends both loops. The returned time means something only while
// *ok is true; called with it already false, this runs nothing and returns 1e30.
template <typename F>
double best_of(F round, bool *ok)
{
	double best = 1e30;
	for (int r = 0; r < runs && *ok; r++) {
		double t0 = host_now_seconds();
		for (int k = 0; k < rounds_per_run && *ok; k++)
			*ok = round();
		double t = host_now_seconds() - t0;
		best = t < best ? t : best;
	}
	return best;
}

} // namespace

int main()
{
	// The set-up goes from the bottom up: page memory, then the slab caches, then what allocates
	// from them.
	if (!bench_memory_set_up(ram_pages))
		return 1;
	kmem_cache_init();
	radix_tree_boot_init();
	bit_waitqueues_init();
	softirq_start_early();
	workqueue_start_early();
	if (!host_cpuhp_name(0) && cpuhp_boot_cpu_state() != CPUHP_ONLINE)
		return 1;
	if (crypto_lzo_register() || zsmalloc_init() || zswap_init_all())
		return 1;
	swap_area *a = area_take_type();
	if (is_error_ptr(a))
		return 1;
	a->max = swap_pages;
	// One less than max: 1023 of the 1024 slots count as usable, and the 64 folios need far fewer.
	a->pages = swap_pages - 1;
	if (swap_area_build_clusters(a, nullptr, 0, swap_pages - 1) ||
	    zswap_area_attach(a->type, swap_pages))
		return 1;
	// The area is enabled only once its clusters and its compressed cache are in place, before the
	// first slot is asked for.
	swap_area_enable(a, -1);
	for (int k = 0; k < nr_folios; k++) {
		folio *f = page_folio(alloc_page(GFP_KERNEL));
		if (!f)
			return 1;
		folio_set_flag(f, PG_swapbacked);
		fill_text(originals[k], unsigned(k));
		memcpy(page_address(&f->head), originals[k], PAGE_SIZE);
		// Each folio gets its slot here, once, so the timed rounds contain no slot allocation.
		if (slot_alloc_folio(f) || slot_share_folio(f, nullptr))
			return 1;
		folios[k] = f;
	}
	bool ok = true;
	double ours = best_of(zswap_round, &ok);
	// After 7 x 300 = 2100 round trips each page must still equal its original. A mismatch clears
	// ok, and the codec runs are then skipped.
	for (int k = 0; k < nr_folios && ok; k++)
		ok = !memcmp(page_address(&folios[k]->head), originals[k], PAGE_SIZE);
	double bare = best_of(lzo_round, &ok);
	if (!ok || bare <= 0) {
		printf("zswap round trip (host): failed\n");
		return 1;
	}
	// A run handles 300 x 64 = 19200 pages, so 0.0192 s means 1000 ns per page.
	double per = 1e9 / (double(rounds_per_run) * nr_folios);
	double ratio = ours / bare;
	printf("zswap round trip (host): %.1f ns per page, lzo %.1f ns   ratio %.2f\n", ours * per,
	       bare * per, ratio);
	printf("  best of %d runs of %d text pages; goal: at most %.1f times (%s)\n", runs,
	       rounds_per_run * nr_folios, goal, ratio <= goal ? "met" : "NOT MET");
	return 0;
}
