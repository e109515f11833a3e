/*
 * Swap read-ahead: a window of slots around the one a fault wants (by slot
 * offset), or of the swap entries mapped around the faulting address (by
 * address), sized by how often earlier read-ahead pages were hit, all read
 * in one swap I/O batch. Also the release of swap-cache folios that no
 * page table maps any more.
 */
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/mm_fault.h>
#include <norva/pgtable.h>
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

/* The area's read-ahead word: bits 12-31 the last page, 6-11 the last window, 0-5 the hits. */
constexpr u32 RA_HITS_MASK = 0x3f, RA_WINDOW_SHIFT = 6;

u32 area_ra_word(const vm_area_struct *area)
{
	u32 w = u32(area->swap_readahead);
	return w ? w : 4;
}

bool address_readahead_in_use(void)
{
	return vma_ra_enabled && !__atomic_load_n(&nr_rotating_areas, __ATOMIC_RELAXED);
}

/* Reads every swap entry mapped in [from, to) of the area around the faulting address a. */
void readahead_mapped_entries(swap_io_plug *plug, vm_area_struct *area, unsigned long from,
			      unsigned long to, unsigned long a, u32 fault_type, gfp_mask gfp)
{
	constexpr unsigned MAX_WINDOW = 32;
	ppc_pte seen[MAX_WINDOW];
	unsigned n = unsigned((to - from) >> PAGE_SHIFT);
	if (n > MAX_WINDOW)
		n = MAX_WINDOW;
	/* The entries are copied out under the mapping, so that reading may sleep. */
	ppc_pte *ptep = pte_page_map(mm_dir_entry(area->mm, from), from, nullptr);
	if (!ptep)
		return;
	for (unsigned k = 0; k < n; k++)
		seen[k] = load_once(ptep[k]);
	pte_page_unmap(ptep);
	for (unsigned k = 0; k < n; k++) {
		ppc_pte e = seen[k];
		if (pte_none(e) || pte_present(e) || pte_swp_type(e) >= MAX_SWAP_AREAS)
			continue;
		u32 entry = swap_entry_make(pte_swp_type(e), pte_swp_offset(e));
		swap_area *other = nullptr;
		if (pte_swp_type(e) != fault_type) {
			other = get_swap_device(entry);
			if (!other)
				continue;
		}
		unsigned long at = from + k * PAGE_SIZE;
		folio *f = swap_read_entry(plug, entry, gfp, at != a);
		if (f)
			folio_put(f);
		if (other)
			swap_area_put(other);
	}
}

} // namespace

extern "C" {

bool vma_ra_enabled = true;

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

bool swap_read_for_advice(swap_io_plug *plug, u32 entry)
{
	swap_area *a = get_swap_device(entry);
	if (!a)
		return true;
	folio *f = swap_read_entry(plug, entry, GFP_HIGHUSER_MOVABLE | __GFP_NORETRY | __GFP_NOWARN,
				   false);
	swap_area_put(a);
	if (!f)
		return false;
	folio_put(f);
	return true;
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
		/* Adjacent slots leave as one request. */
		blk_submit_plug block_plug;
		blk_start_plug(&block_plug);
		for (u32 k = first; k <= last; k++) {
			folio *f = swap_read_entry(
			    &plug, swap_entry_make(swap_entry_type(entry), k), gfp, k != o);
			if (f)
				folio_put(f);
		}
		blk_finish_plug(&block_plug);
		swap_read_submit(&plug);
	}
	folio *f = swap_read_entry(&plug, entry, gfp, false);
	swap_read_submit(&plug);
	return f;
}

folio *swap_readahead_fault(u32 entry, gfp_mask gfp, page_fault_request *req)
{
	if (!address_readahead_in_use())
		return swap_readahead_by_offset(entry, gfp);
	vm_area_struct *area = req->area;
	unsigned long a = req->fault_addr & PAGE_MASK;
	swap_io_plug plug = {};
	if (page_cluster > 0) {
		u32 word = area_ra_word(area);
		u32 hits = word & RA_HITS_MASK;
		unsigned long p = word & PAGE_MASK;
		u32 w;
		if (hits)
			w = round_up_pow2(hits + 2 > 4 ? hits + 2 : 4);
		else
			w = (a == p + PAGE_SIZE || a + PAGE_SIZE == p) ? 2 : 1;
		u32 limit = 1u << (page_cluster < 5 ? page_cluster : 5);
		if (w > limit)
			w = limit;
		u32 last = (word >> RA_WINDOW_SHIFT) & RA_HITS_MASK;
		if (last / 2 > w)
			w = last / 2;
		area->swap_readahead = a | (w << RA_WINDOW_SHIFT);
		if (w > 1) {
			/* Unsigned: user addresses reach above 2 GB, negative as a long. */
			unsigned long back;
			if (a == p + PAGE_SIZE)
				back = 0;
			else if (p == a + PAGE_SIZE)
				back = w * PAGE_SIZE - PAGE_SIZE;
			else
				back = ((w - 1) * PAGE_SIZE / 2) & PAGE_MASK;
			unsigned long from = a >= back ? a - back : 0, to = from + w * PAGE_SIZE;
			constexpr unsigned long TABLE_SPAN = PTRS_PER_PTE * PAGE_SIZE;
			unsigned long table = a & ~(TABLE_SPAN - 1);
			if (from < area->start)
				from = area->start;
			if (from < table)
				from = table;
			if (to > area->end)
				to = area->end;
			if (to > table + TABLE_SPAN)
				to = table + TABLE_SPAN;
			blk_submit_plug block_plug;
			blk_start_plug(&block_plug);
			if (from < to)
				readahead_mapped_entries(&plug, area, from, to, a,
							 swap_entry_type(entry), gfp);
			blk_finish_plug(&block_plug);
			swap_read_submit(&plug);
		}
	}
	folio *f = swap_read_entry(&plug, entry, gfp, false);
	swap_read_submit(&plug);
	return f;
}

void swap_cache_note_hit(folio *f, vm_area_struct *area, unsigned long addr)
{
	if (folio_order(f))
		return;
	bool was_ahead = folio_test_flag(f, PG_swap_readahead);
	folio_clear_flag(f, PG_swap_readahead);
	bool by_address = area && address_readahead_in_use();
	if (by_address) {
		u32 word = area_ra_word(area);
		u32 hits = word & RA_HITS_MASK;
		if (was_ahead && hits < RA_HITS_MASK)
			hits++;
		area->swap_readahead =
		    (word & (RA_HITS_MASK << RA_WINDOW_SHIFT)) | (addr & PAGE_MASK) | hits;
	}
	if (!was_ahead)
		return;
	vm_event_count(VE_SWAP_RA_HIT, 1);
	if (!by_address)
		__atomic_fetch_add(&readahead_hits, 1u, __ATOMIC_RELAXED);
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
