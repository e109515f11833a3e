/*
 * Page-table copy and teardown: copying an area's entries into a child at
 * fork (write-protecting private pages on both sides, copying a page that
 * may be pinned for DMA at once), clearing the entries of a range through
 * a TLB gather, and freeing the PTE pages under unlinked areas.
 */
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/pgtable.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/string.h>
#include <norva/swap_area.h>
#include <norva/tlb_gather.h>

namespace
{

constexpr unsigned long DIR_SIZE = 1ul << PGDIR_SHIFT;
constexpr unsigned long DIR_MASK = ~(DIR_SIZE - 1);

unsigned long dir_end(unsigned long addr, unsigned long end)
{
	unsigned long next = (addr + DIR_SIZE) & DIR_MASK;
	return next - 1 < end - 1 ? next : end;
}

void add_counters(mm_struct *mm, const long delta[NR_MM_COUNTERS])
{
	for (int k = 0; k < NR_MM_COUNTERS; k++)
		if (delta[k])
			mm_rss_add(mm, mm_rss_kind(k), delta[k]);
}

enum copy_result { COPY_DONE, COPY_NEEDS_PAGE, COPY_FAILED };

/* Gives the child its own copy of a page the parent may have pinned. */
void copy_pinned_page(vm_area_struct *child, unsigned long addr, ppc_pte *dst, page *src,
		      page **spare, long *delta)
{
	page *fresh = *spare;
	*spare = nullptr;
	ppc_page_copy_user(page_address(fresh), page_address(src), addr, fresh);
	folio *nf = page_folio(fresh);
	folio_set_flag(nf, PG_uptodate);
	rmap_add_new_anon(nf, child, addr, true);
	folio_add_lru_for_area(nf, child);
	delta[MM_ANONPAGES]++;
	ppc_pte e = (u32(page_to_pfn(fresh)) << PAGE_SHIFT) | child->page_prot | _PAGE_DIRTY;
	if (child->flags & VM_WRITE)
		e |= _PAGE_RW | _PAGE_READ;
	ppc_set_ptes(child->mm, addr, dst, e, 1);
}

/* Copies one present entry; COPY_NEEDS_PAGE asks for a spare page first. */
copy_result copy_present(vm_area_struct *child, vm_area_struct *parent, unsigned long addr,
			 ppc_pte *dst, ppc_pte *src, page **spare, long *delta, bool *flush)
{
	ppc_pte e = *src;
	page *p = vma_pte_to_normal_page(parent, addr, e);
	if (p) {
		folio *f = page_folio(p);
		if (folio_test_anon(f)) {
			if ((parent->mm->flags & MM_FLAG_HAS_PINNED) &&
			    (p->flags & (1ul << PG_anon_exclusive)) &&
			    rmap_try_share_anon_page(f, p) < 0) {
				if (!*spare)
					return COPY_NEEDS_PAGE;
				copy_pinned_page(child, addr, dst, p, spare, delta);
				return COPY_DONE;
			}
			p->flags &= ~(1ul << PG_anon_exclusive);
		} else if (folio_ref_count(f) >= 0x7bffffff) {
			return (child->flags & VM_MIXEDMAP) ? COPY_FAILED : COPY_DONE;
		}
		folio_get(f);
		rmap_dup_pages(f, p, 1);
		delta[folio_rss_kind(f)]++;
	}
	if (area_is_cow(parent->flags) && (e & _PAGE_RW)) {
		ppc_pte_update(src, _PAGE_RW, 0);
		if (e & _PAGE_HASHPTE)
			*flush = true;
		e &= ~u32(_PAGE_RW);
	}
	if (parent->flags & VM_SHARED)
		e &= ~u32(_PAGE_DIRTY);
	e &= ~u32(_PAGE_ACCESSED | _PAGE_HASHPTE);
	ppc_set_ptes(child->mm, addr, dst, e, 1);
	return COPY_DONE;
}

/*
 * A non-present entry: markers other than the write-protect one are copied;
 * a swap entry takes another reference on its slot. -ENOMEM when the slot's
 * count needs an overflow table that cannot be had without sleeping.
 */
int copy_special(vm_area_struct *child, vm_area_struct *parent, unsigned long addr, ppc_pte *dst,
		 ppc_pte *src, long *delta)
{
	ppc_pte e = *src & ~u32(_PAGE_HASHPTE);
	u32 type = pte_swp_type(e);
	if (type == SWP_MARKER) {
		if (pte_swp_offset(e) == PTE_MARKER_UFFD_WP)
			return 0;
	} else if (type >= SWP_MIGRATION_READ) {
		folio *f = page_folio(pfn_to_page(pte_swp_offset(e)));
		delta[folio_rss_kind(f)]++;
		if (area_is_cow(parent->flags) && type != SWP_MIGRATION_READ) {
			e = pte_make_swp(SWP_MIGRATION_READ, pte_swp_offset(e));
			*src = (*src & _PAGE_HASHPTE) | e;
		}
	} else {
		int err = swap_dup_entry_direct(swap_entry_make(type, pte_swp_offset(e)));
		if (err == -ENOMEM)
			return err;
		/* Shared with the child now: neither keeps the exclusive mark. */
		if (e & PTE_SWP_EXCLUSIVE) {
			e &= ~PTE_SWP_EXCLUSIVE;
			*src &= ~PTE_SWP_EXCLUSIVE;
		}
		delta[MM_SWAPENTS]++;
		swap_mm_note(child->mm);
	}
	*dst = (*dst & _PAGE_HASHPTE) | e;
	return 0;
}

/*
 * Copies one PTE page's worth of [addr, end): 0, -ENOMEM, -EAGAIN for a
 * spare page, or -ENOSPC when the swap entry at *addr needs its slot's
 * overflow table first.
 */
int copy_pte_range(vm_area_struct *child, vm_area_struct *parent, u32 *child_dir, u32 *parent_dir,
		   unsigned long *addr, unsigned long end, page **spare) NO_THREAD_SAFETY_ANALYSIS
{
	spinlock *child_lock;
	ppc_pte *dst = pte_map_and_lock(child->mm, child_dir, *addr, &child_lock);
	if (!dst)
		return -ENOMEM;
	ppc_pte *src = pte_page_map(parent_dir, *addr, nullptr);
	if (!src) {
		pte_page_unlock_unmap(dst, child_lock);
		return 0;
	}
	spin_lock(&parent->mm->page_table_lock);
	long delta[NR_MM_COUNTERS] = {};
	int err = 0;
	/* Write-protected entries lose their hash entries in one pass after the loop. */
	unsigned long first = *addr;
	bool flush = false;
	for (; *addr < end; *addr += PAGE_SIZE, src++, dst++) {
		ppc_pte e = *src;
		if (pte_none(e))
			continue;
		if (!pte_present(e)) {
			if (copy_special(child, parent, *addr, dst, src, delta)) {
				err = -ENOSPC;
				break;
			}
			continue;
		}
		copy_result r = copy_present(child, parent, *addr, dst, src, spare, delta, &flush);
		if (r != COPY_DONE) {
			err = r == COPY_NEEDS_PAGE ? -EAGAIN : -ENOMEM;
			break;
		}
	}
	if (flush)
		ppc_flush_range(parent->mm, first, *addr);
	add_counters(child->mm, delta);
	spin_unlock(&parent->mm->page_table_lock);
	pte_page_unmap(src);
	pte_page_unlock_unmap(dst, child_lock);
	return err;
}

/* Clears one PTE page's entries of [addr, end); true when the gather must be flushed. */
bool zap_pte_range(tlb_gather *g, vm_area_struct *area, u32 *dir, unsigned long addr,
		   unsigned long end, const zap_request *req,
		   unsigned long *resume) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = area->mm;
	spinlock *lock;
	ppc_pte *ptep = pte_map_and_lock(mm, dir, addr, &lock);
	*resume = end;
	if (!ptep)
		return false;
	bool keep_private = req && req->keep_private;
	bool clear_markers = req && (req->zap_opts & ZAP_OPT_CLEAR_MARKERS);
	long delta[NR_MM_COUNTERS] = {};
	bool force = false;
	ppc_pte *first = ptep;
	for (; addr < end; addr += PAGE_SIZE, ptep++) {
		ppc_pte e = *ptep;
		if (pte_none(e))
			continue;
		if (pte_present(e)) {
			page *p = vma_pte_to_normal_page(area, addr, e);
			if (!p) {
				ppc_pte old = ppc_pte_update(ptep, ~u32(_PAGE_HASHPTE), 0);
				tlb_gather_add_range(g, &old, 1, addr);
				continue;
			}
			folio *f = page_folio(p);
			if (req && req->only_folio && req->only_folio != f)
				continue;
			if (keep_private && folio_test_anon(f))
				continue;
			ppc_pte old = ppc_pte_update(ptep, ~u32(_PAGE_HASHPTE), 0);
			if (!folio_test_anon(f) && (old & _PAGE_DIRTY))
				folio_set_flag(f, PG_dirty);
			delta[folio_rss_kind(f)]--;
			tlb_gather_add_range(g, &old, 1, addr);
			rmap_remove(f, p, 1, area);
			if (p->_mapcount < -1)
				pte_report_bad(area, addr, ptep, p);
			if (tlb_gather_add_pages(g, p, 1, false)) {
				force = true;
				addr += PAGE_SIZE;
				break;
			}
			continue;
		}
		u32 type = pte_swp_type(e);
		bool clear = true;
		if (type == SWP_MARKER) {
			u32 marker = pte_swp_offset(e);
			if (marker & PTE_MARKER_GUARD)
				clear = clear_markers;
			else if (marker & PTE_MARKER_UFFD_WP)
				clear = clear_markers || area_is_anonymous(area);
			else if (marker & PTE_MARKER_POISONED)
				clear = !keep_private;
		} else if (type >= SWP_MIGRATION_READ) {
			folio *f = page_folio(pfn_to_page(pte_swp_offset(e)));
			if (keep_private && folio_test_anon(f))
				clear = false;
			else
				delta[folio_rss_kind(f)]--;
		} else if (keep_private) {
			clear = false;
		} else {
			delta[MM_SWAPENTS]--;
			slot_release_range(swap_entry_make(type, pte_swp_offset(e)), 1);
		}
		if (clear)
			ppc_pte_update(ptep, ~u32(_PAGE_HASHPTE), 0);
	}
	add_counters(mm, delta);
	if (force)
		tlb_gather_flush_range(g);
	pte_page_unlock_unmap(first, lock);
	if (force) {
		tlb_gather_flush(g);
		*resume = addr;
	}
	return force;
}

} // namespace

extern "C" {

/* Frees the PTE pages of [start, end), within [floor, ceiling) in whole directory units. */
void free_page_table_range(tlb_gather *g, unsigned long start, unsigned long end,
			   unsigned long floor, unsigned long ceiling)
{
	start &= DIR_MASK;
	if (start < floor) {
		start += DIR_SIZE;
		if (!start)
			return;
	}
	if (ceiling) {
		ceiling &= DIR_MASK;
		if (!ceiling)
			return;
		if (end - 1 > ceiling - 1)
			end -= DIR_SIZE;
	}
	if (end - 1 < start)
		return;
	mm_struct *mm = g->addr_space;
	for (unsigned long addr = start;; addr += DIR_SIZE) {
		u32 *dir = mm_dir_entry(mm, addr);
		u32 v = load_once(*dir);
		if (v & ~PAGE_MASK) {
			pmd_report_bad(dir);
		} else if (v) {
			store_once(*dir, 0u);
			if (addr < g->flush_start)
				g->flush_start = addr;
			if (addr + PAGE_SIZE > g->flush_end)
				g->flush_end = addr + PAGE_SIZE;
			g->dir_entries_cleared = true;
			tlb_gather_add_table(g, reinterpret_cast<unsigned long>(__va(v)));
			mm->page_table_bytes -= PAGE_SIZE;
		}
		if (addr + DIR_SIZE - 1 >= end - 1)
			break;
	}
}
}

namespace
{

/* An area whose tables go leaves the reverse-map trees first. */
void unlink_for_free(vm_area_struct *area)
{
	anon_root_unlink_area(area);
	area_unlink_batch batch = {};
	area_unlink_batch_add(&batch, area);
	area_unlink_batch_flush(&batch);
}

} // namespace

extern "C" {

int copy_area_page_tables(vm_area_struct *child, vm_area_struct *parent)
{
	if (!(child->flags & (VM_PFNMAP | VM_MIXEDMAP | VM_GUARD_MARKER | VM_UFFD_WP)) &&
	    !parent->anon_root)
		return 0;
	mm_struct *src_mm = parent->mm;
	bool cow = area_is_cow(parent->flags);
	if (cow) {
		WARN_ON_ONCE(!(load_once(src_mm->map_lock.count_word) & RWSEM_WRITER));
		__atomic_add_fetch(&src_mm->write_protect_seq, 1, __ATOMIC_RELEASE);
	}
	page *spare = nullptr;
	int err = 0;
	for (unsigned long addr = parent->start; addr < parent->end;) {
		unsigned long next = dir_end(addr, parent->end);
		u32 *pdir = mm_dir_entry(src_mm, addr);
		u32 v = load_once(*pdir);
		if (!v) {
			addr = next;
			continue;
		}
		if (v & ~PAGE_MASK) {
			pmd_report_bad(pdir);
			addr = next;
			continue;
		}
		u32 *cdir = mm_dir_entry(child->mm, addr);
		if (!*cdir && pte_table_alloc(child->mm, cdir) < 0) {
			err = -ENOMEM;
			break;
		}
		err = copy_pte_range(child, parent, cdir, pdir, &addr, next, &spare);
		if (err == -EAGAIN) {
			spare = alloc_page(GFP_HIGHUSER_MOVABLE);
			if (!spare) {
				err = -ENOMEM;
				break;
			}
			err = 0;
			continue; /* the same address again, with the page */
		}
		if (err == -ENOSPC) {
			ppc_pte *p = pte_page_map(pdir, addr, nullptr);
			ppc_pte e = p ? *p : 0;
			if (p)
				pte_page_unmap(p);
			err = slot_reserve_overflow(
			    swap_entry_make(pte_swp_type(e), pte_swp_offset(e)), GFP_KERNEL);
			if (err)
				break;
			continue; /* the same entry again, with the table */
		}
		if (err)
			break;
	}
	if (spare)
		__free_page(spare);
	if (cow)
		__atomic_add_fetch(&src_mm->write_protect_seq, 1, __ATOMIC_RELEASE);
	return err ? -ENOMEM : 0;
}

void zap_area_entries(tlb_gather *g, vm_area_struct *area, unsigned long start, unsigned long end,
		      const zap_request *req)
{
	if (!g->whole_space) {
		if (area->flags & VM_EXEC)
			g->area_exec = true;
		if (area->flags & (VM_PFNMAP | VM_MIXEDMAP))
			g->area_raw_frames = true;
	}
	mm_struct *mm = area->mm;
	for (unsigned long addr = start; addr < end;) {
		unsigned long next = dir_end(addr, end);
		u32 *dir = mm_dir_entry(mm, addr);
		if (!load_once(*dir)) {
			addr = next;
			continue;
		}
		unsigned long resume;
		zap_pte_range(g, area, dir, addr, next, req, &resume);
		addr = resume;
	}
}

void zap_area_range_batched(tlb_gather *g, vm_area_struct *area, unsigned long start,
			    unsigned long size, const zap_request *req)
{
	if (!size)
		return;
	mm_note_rss_peak(area->mm);
	zap_area_entries(g, area, start, start + size, req);
}

void vma_zap_range(vm_area_struct *area, unsigned long start, unsigned long size)
{
	tlb_gather g;
	tlb_gather_begin(&g, area->mm);
	zap_area_range_batched(&g, area, start, size, nullptr);
	tlb_gather_finish(&g);
}

void zap_area_for_reaper(vm_area_struct *area)
{
	zap_request req = {};
	req.reaping = 1;
	tlb_gather g;
	tlb_gather_begin(&g, area->mm);
	zap_area_entries(&g, area, area->start, area->end, &req);
	tlb_gather_finish(&g);
}

void zap_areas_in_range(tlb_gather *g, maple_state *walk, unsigned long walk_limit,
			unsigned long start, unsigned long end)
{
	zap_request req = {};
	req.zap_opts = ZAP_OPT_CLEAR_MARKERS | ZAP_OPT_AREA_LIST;
	while (auto *area = static_cast<vm_area_struct *>(maple_find(walk, walk_limit))) {
		unsigned long lo = area->start > start ? area->start : start;
		unsigned long hi = area->end < end ? area->end : end;
		if (lo < hi)
			zap_area_range_batched(g, area, lo, hi - lo, &req);
	}
}

void free_area_page_tables(tlb_gather *g, maple_state *walk, unsigned long walk_limit,
			   unsigned long floor, unsigned long ceiling)
{
	if (!g->whole_space && g->area_raw_frames)
		tlb_gather_flush_range(g);
	auto *area = static_cast<vm_area_struct *>(maple_find(walk, walk_limit));
	while (area) {
		unsigned long group_start = area->start, group_end = area->end;
		unlink_for_free(area);
		auto *next = static_cast<vm_area_struct *>(maple_find(walk, walk_limit));
		while (next && next->start <= group_end + DIR_SIZE) {
			unlink_for_free(next);
			group_end = next->end;
			next = static_cast<vm_area_struct *>(maple_find(walk, walk_limit));
		}
		free_page_table_range(g, group_start, group_end, floor,
				      next ? next->start : ceiling);
		area = next;
	}
}
}
