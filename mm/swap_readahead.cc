/*
 * Swap read-ahead by slot offset: a window of slots around the one a
 * fault wants, sized by how often earlier read-ahead pages were hit, all
 * read in one swap I/O batch. Also the release of swap-cache folios that
 * no page table maps any more.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/pagemap.h>
#include <norva/rmap.h>
#include <norva/swap_area.h>
#include <norva/vmstat.h>

namespace
{

/* The read-ahead mark of a swap-cache folio shares the reclaim bit, as in the page cache. */
constexpr auto PG_swap_readahead = PG_reclaim;

/* Plain words: a lost update only changes the size of a window. */
u32 readahead_hits, prev_offset, last_window;

u32 round_up_pow2(u32 n)
{
	u32 p = 1;
	while (p < n)
		p <<= 1;
	return p;
}

u32 offset_window(u32 o)
{
	u32 max = page_cluster >= 32 ? 0 : 1u << page_cluster;
	if (max < 2)
		return 1;
	u32 h = __atomic_exchange_n(&readahead_hits, 0u, __ATOMIC_RELAXED);
	u32 w;
	if (h) {
		w = round_up_pow2(h + 2 > 4 ? h + 2 : 4);
	} else {
		w = (o == prev_offset + 1 || o + 1 == prev_offset) ? 2 : 1;
		prev_offset = o;
	}
	if (w > max)
		w = max;
	if (last_window / 2 > w)
		w = last_window / 2;
	last_window = w;
	return w;
}

} // namespace

extern "C" {

folio *swap_read_entry(swap_io_plug *plug, u32 entry, gfp_mask gfp, bool read_ahead)
{
	for (;;) {
		folio *f = swap_cache_find(entry);
		if (f)
			return f;
		f = swap_cache_new_folio(entry, gfp, true);
		if (is_error_ptr(f) && ptr_error(f) == -EEXIST)
			continue;
		if (is_error_ptr(f))
			return nullptr;
		if (read_ahead) {
			folio_set_flag(f, PG_swap_readahead);
			vm_event_count(VE_SWAP_RA, 1);
		}
		swap_fill_folio(plug, f);
		return f;
	}
}

folio *swap_readahead_by_offset(u32 entry, gfp_mask gfp)
{
	swap_area *a = swap_area_of_type(swap_entry_type(entry));
	u32 o = swap_entry_offset(entry);
	u32 w = offset_window(o);
	swap_io_plug plug = {};
	if (w > 1 && a) {
		u32 first = o & ~(w - 1);
		if (!first)
			first = 1;
		u32 last = o | (w - 1);
		if (last > a->max - 1)
			last = a->max - 1;
		for (u32 k = first; k <= last; k++) {
			folio *f = swap_read_entry(
			    &plug, swap_entry_make(swap_entry_type(entry), k), gfp, k != o);
			if (f)
				folio_put(f);
		}
		swap_read_submit(&plug);
	}
	folio *f = swap_read_entry(&plug, entry, gfp, false);
	swap_read_submit(&plug);
	return f;
}

/* Address read-ahead is not built, so a hit always counts towards the offset window. */
void swap_cache_note_hit(folio *f, vm_area_struct *, unsigned long)
{
	if (folio_order(f) || !folio_test_flag(f, PG_swap_readahead))
		return;
	folio_clear_flag(f, PG_swap_readahead);
	vm_event_count(VE_SWAP_RA_HIT, 1);
	readahead_hits++;
}

} // extern "C"

extern "C" {

void swap_try_free_unmapped(folio *f)
{
	if (!folio_test_flag(f, PG_swapbacked) || !folio_test_flag(f, PG_swapcache) ||
	    folio_mapcount(f) || !folio_trylock(f))
		return;
	(void)swap_cache_release_folio(f);
	folio_unlock(f);
}

void swap_release_gathered_pages(const unsigned long *entries, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		unsigned long e = entries[i];
		swap_try_free_unmapped(page_folio(reinterpret_cast<page *>(e & ~3ul)));
		if ((e & 2) && i + 1 < n)
			i++;
	}
	release_pages(entries, n);
}

} // extern "C"
