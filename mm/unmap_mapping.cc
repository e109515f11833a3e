/*
 * Unmapping a file's pages from every address space that maps them: the
 * walk over the mapping's area interval tree that truncation, hole
 * punching and strong invalidation use to take user mappings of a page
 * range (or of one folio) away before the cache drops the pages.
 */
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/rmap.h>
#include <norva/rwsem.h>
#include <norva/tlb_gather.h>

extern "C" {

void unmap_mapping_tree_range(page_cache_mapping *m, u32 first, u32 last, const zap_request *req)
{
	for (vm_area_struct *area = vma_itree_first(&m->area_tree, first, last); area;
	     area = vma_itree_next(area, first, last)) {
		u32 area_first = area->pgoff;
		u32 area_last = area_first + area_pages(area) - 1;
		u32 lo = first > area_first ? first : area_first;
		u32 hi = last < area_last ? last : area_last;
		unsigned long start = area->start + (unsigned long)(lo - area_first) * PAGE_SIZE;
		unsigned long size = (unsigned long)(hi - lo + 1) * PAGE_SIZE;
		tlb_gather g;
		tlb_gather_begin(&g, area->mm);
		zap_area_range_batched(&g, area, start, size, req);
		tlb_gather_finish(&g);
	}
}

void unmap_mapping_pages(page_cache_mapping *m, u32 start, u32 count, bool include_private)
{
	/* A count of 0 from index 0 is every page index (2^32 pages). */
	if (!count && start)
		return;
	zap_request req = {};
	req.keep_private = !include_private;
	u32 last = start + count - 1;
	if (last < start)
		last = 0xffffffffu;
	down_read(&m->area_tree_lock);
	if (!RB_EMPTY_ROOT(&m->area_tree.root))
		unmap_mapping_tree_range(m, start, last, &req);
	up_read(&m->area_tree_lock);
}

void unmap_mapping_range(page_cache_mapping *m, s64 hole_start, s64 hole_len, bool include_private)
{
	u32 start = u32(u64(hole_start) >> PAGE_SHIFT);
	u64 end = u64(hole_start) + u64(hole_len);
	u32 count = u32((u64(hole_len) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	/*
	 * A hole of length 0, and one that reaches past the last page index,
	 * runs to the end of the file.
	 */
	if (!hole_len || end < u64(hole_start) || end > (0xffffffffull << PAGE_SHIFT))
		count = u32(0x100000000ull - start);
	unmap_mapping_pages(m, start, count, include_private);
}

void unmap_mapping_one_folio(folio *f)
{
	auto *m = static_cast<page_cache_mapping *>(f->head.mapping);
	zap_request req = {};
	req.only_folio = f;
	req.keep_private = 1;
	req.zap_opts = ZAP_OPT_CLEAR_MARKERS;
	u32 first = u32(f->head.file_index);
	u32 last = first + folio_nr_pages(f) - 1;
	down_read(&m->area_tree_lock);
	if (!RB_EMPTY_ROOT(&m->area_tree.root))
		unmap_mapping_tree_range(m, first, last, &req);
	up_read(&m->area_tree_lock);
}

} // extern "C"
