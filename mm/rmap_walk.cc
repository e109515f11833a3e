/*
 * Reverse-map walks: every area that may map a folio (through its file's
 * interval tree or its anonymous root's), every entry of an area that
 * maps it, and the folio operations built on them: counting and clearing
 * recent accesses and unmapping. A swap-backed anonymous folio is unmapped
 * into swap entries of its slots; the migration unmap lives with migration.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/lru_gen.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/pgtable.h>
#include <norva/preempt.h>
#include <norva/rmap.h>
#include <norva/swap_area.h>

namespace
{

bool folio_mapped(const folio *f)
{
	return folio_mapcount(f) > 0;
}

bool not_mapped(folio *f)
{
	return !folio_mapped(f);
}

u32 folio_index(const folio *f)
{
	return u32(f->head.file_index);
}

/* A walk of the folio's entries in one area, from the address the tree gave. */
void walk_init(page_vma_walk *w, folio *f, vm_area_struct *area, unsigned long addr, u32 flags)
{
	*w = {};
	w->first_frame = page_to_pfn(&f->head);
	w->frame_count = folio_nr_pages(f);
	w->first_index = folio_index(f);
	w->walk_area = area;
	w->walk_addr = addr;
	w->walk_flags = flags;
	w->anon = folio_test_anon(f);
}

/* One area the tree gave: true when the walk stops here. */
bool visit_stops(folio *f, rmap_walk_request *req, vm_area_struct *area, u32 base)
{
	/* Addresses above 2 GB read negative: only the error value means none. */
	long addr = area_addr_of_index(area, folio_index(f), folio_nr_pages(f), base);
	if (addr == -EFAULT || (req->skip_area && req->skip_area(area, req->cookie)))
		return false;
	if (!req->per_area(f, area, (unsigned long)addr, req->cookie))
		return true;
	return req->finished && req->finished(f);
}

void walk_files(folio *f, rmap_walk_request *req, bool locked) NO_THREAD_SAFETY_ANALYSIS
{
	// locked means the caller already holds area_tree_lock; it is then neither taken nor released
	// here. With no_wait a contended lock ends the walk at once and is reported in was_busy.
	auto *mapping = static_cast<page_cache_mapping *>(f->head.mapping);
	if (!mapping)
		return;
	if (!locked) {
		if (req->no_wait) {
			if (!down_read_trylock(&mapping->area_tree_lock)) {
				req->was_busy = true;
				return;
			}
		} else {
			down_read(&mapping->area_tree_lock);
		}
	}
	u32 first = folio_index(f), last = first + folio_nr_pages(f) - 1;
	for (vm_area_struct *area = vma_itree_first(&mapping->area_tree, first, last); area;
	     area = vma_itree_next(area, first, last))
		if (visit_stops(f, req, area, area->pgoff))
			break;
	if (!locked)
		up_read(&mapping->area_tree_lock);
}

void walk_anon(folio *f, rmap_walk_request *req, bool locked) NO_THREAD_SAFETY_ANALYSIS
{
	// Both ways of locking return the root with its top's hierarchy_sem held for reading, which
	// the end of this function releases. A null root means there is nothing to walk, and no lock
	// is held.
	anon_vma *root;
	if (locked)
		root = folio_anon_root(f);
	else if (req->lock_root)
		root = req->lock_root(f, req);
	else
		root = folio_anon_root_lock_read(f, req);
	if (!root)
		return;
	u32 first = folio_index(f), last = first + folio_nr_pages(f) - 1;
	for (anon_vma_chain *link = avc_itree_first(&root->link_tree, first, last); link;
	     link = avc_itree_next(link, first, last))
		if (visit_stops(f, req, link->link_area, link->link_area->anon_index))
			break;
	if (!locked)
		up_read(&root->top->hierarchy_sem);
}

/* The counts of folio_count_referenced. */
struct referenced_state {
	// The mappings not yet seen; the walk ends when none are left.
	int left;
	// The areas with a recent access, or -1 when the folio belongs to a memory map marked
	// unstable.
	int hits;
	u32 flags;
};

// Returning false stops the whole walk. A locked area does so with its flag reported, an unstable
// memory map with hits -1, and otherwise the last expected mapping, which spares the rest of the
// tree.
bool referenced_one(folio *f, vm_area_struct *area, unsigned long addr, void *arg)
{
	auto *st = static_cast<referenced_state *>(arg);
	page_vma_walk w;
	walk_init(&w, f, area, addr, 0);
	bool hit = false;
	while (page_vma_walk_next(&w)) {
		if (area->flags & VM_LOCKED) {
			/* A locked area keeps the folio: no access counts. */
			page_vma_walk_done(&w);
			st->flags |= VM_LOCKED;
			st->left = 0;
			return false;
		}
		if (area->mm->flags & MM_FLAG_UNSTABLE && folio_test_anon(f) &&
		    folio_nr_pages(f) == 1 && folio_mapcount(f) <= 1) {
			page_vma_walk_done(&w);
			st->hits = -1;
			return false;
		}
		/* Under generation eviction, young neighbours are aged along with it. */
		if (lru_gen_lookaround_wanted())
			hit |= lru_gen_scan_neighbours(area, w.walk_addr, w.entry_ptr);
		else
			hit |= pte_clear_young_flush(area, w.walk_addr, w.entry_ptr);
		st->left--;
	}
	if (hit) {
		st->hits++;
		st->flags |= area->flags & ~VM_LOCKED;
	}
	return st->left > 0;
}

/* Puts saved entries back when an unmap is refused. */
bool unmap_one(folio *f, vm_area_struct *area, unsigned long addr, void *arg)
{
	u32 flags = *static_cast<u32 *>(arg);
	mm_struct *mm = area->mm;
	page_vma_walk w;
	walk_init(&w, f, area, addr, (flags & UNMAP_SYNC) ? PVW_SYNC : 0);
	while (page_vma_walk_next(&w)) {
		// Nothing has been changed for this entry yet, so giving up needs no restoring.
		if ((area->flags & VM_LOCKED) && !(flags & UNMAP_IGNORE_LOCKED)) {
			page_vma_walk_done(&w);
			return false;
		}
		page *p = pfn_to_page(pte_pfn(*w.entry_ptr));
		// The entry is cleared and flushed before its dirty bit is read, so a late write cannot be
		// missed.
		ppc_pte old = pte_clear_and_flush(area, w.walk_addr, w.entry_ptr);
		if (old & _PAGE_DIRTY)
			folio_set_flag(f, PG_dirty);
		// The peak is recorded while the page still counts, before the figures below go down.
		mm_note_rss_peak(mm);
		if (folio_test_anon(f) && folio_test_flag(f, PG_swapbacked)) {
			/* Swap-out: the entry names the page's slot, which takes a reference. */
			bool exclusive = p->flags & (1ul << PG_anon_exclusive);
			bool refuse = !folio_test_flag(f, PG_swapcache);
			WARN_ON_ONCE(refuse);
			// The slot gets its reference first. If an exclusive page turns out to be pinned, that
			// reference is given back and the old entry restored, so that the pin's holder and the
			// process keep the same page.
			if (!refuse && slot_share_folio(f, p))
				refuse = true;
			else if (!refuse && exclusive && rmap_try_share_anon_page(f, p)) {
				slot_release_folio(f, p);
				refuse = true;
			}
			if (refuse) {
				ppc_set_ptes(mm, w.walk_addr, w.entry_ptr,
					     old & ~u32(_PAGE_HASHPTE), 1);
				page_vma_walk_done(&w);
				return false;
			}
			// Each page of the folio has its own slot: with the folio at entry 100, its third page
			// is at 102.
			u32 entry = folio_swap_entry(f) + u32(p - &f->head);
			mm_rss_add(mm, MM_ANONPAGES, -1);
			mm_rss_add(mm, MM_SWAPENTS, 1);
			swap_mm_note(mm);
			*w.entry_ptr =
			    (*w.entry_ptr & _PAGE_HASHPTE) |
			    pte_make_swp(swap_entry_type(entry), swap_entry_offset(entry)) |
			    (exclusive ? PTE_SWP_EXCLUSIVE : 0);
			rmap_remove(f, p, 1, area);
			folio_put(f);
			continue;
		}
		// An anonymous folio that is not swap-backed may be dropped without saving it, provided
		// nobody wrote to it since.
		if (folio_test_anon(f)) {
			bool refuse = false;
			if (folio_test_flag(f, PG_dirty) && !(area->flags & VM_DROPPABLE)) {
				/* Written again since it was lazily freed: it is anonymous memory
				 * once more. */
				folio_set_flag(f, PG_swapbacked);
				refuse = true;
			}
			// One reference per mapping and one of the caller are expected, so a folio mapped
			// twice should have 3. A surplus means another user may still read or write it.
			if (!refuse && folio_ref_count(f) != folio_mapcount(f) + 1)
				refuse = true;
			if (refuse) {
				ppc_set_ptes(mm, w.walk_addr, w.entry_ptr,
					     old & ~u32(_PAGE_HASHPTE), 1);
				page_vma_walk_done(&w);
				return false;
			}
		}
		mm_rss_add(mm, folio_rss_kind(f), -1);
		rmap_remove(f, p, 1, area);
		folio_put(f);
	}
	return true;
}

} // namespace

extern "C" {

// On success the root comes back with its top's hierarchy_sem held for reading, and the caller
// releases it. Null means the folio is no longer mapped, the root is going away or, with no_wait,
// the lock was contended.
anon_vma *folio_anon_root_lock_read(folio *f, rmap_walk_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	// With preemption off, the type-stable cache keeps the root's memory a root even if it is
	// freed now, so its lock may be tried without a reference.
	preempt_disable();
	if (!folio_test_anon(f) || !folio_mapped(f)) {
		preempt_enable();
		return nullptr;
	}
	anon_vma *root = folio_anon_root(f);
	anon_vma *top = root->top;
	if (down_read_trylock(&top->hierarchy_sem)) {
		preempt_enable();
		// The folio may have lost its last mapping before the lock was taken, and its root with
		// it; one that is still mapped has a live root.
		if (folio_mapped(f))
			return root;
		up_read(&top->hierarchy_sem);
		return nullptr;
	}
	if (req && req->no_wait) {
		req->was_busy = true;
		preempt_enable();
		return nullptr;
	}
	if (!__atomic_load_n(&top->refs, __ATOMIC_RELAXED)) {
		preempt_enable();
		return nullptr;
	}
	// The reference keeps the lock's memory while this thread sleeps on it with preemption
	// enabled.
	__atomic_fetch_add(&top->refs, 1, __ATOMIC_RELAXED);
	preempt_enable();
	down_read(&top->hierarchy_sem);
	if (!__atomic_sub_fetch(&top->refs, 1, __ATOMIC_ACQ_REL)) {
		up_read(&top->hierarchy_sem);
		anon_root_put(top);
		return nullptr;
	}
	return root;
}

void rmap_walk_folio(folio *f, rmap_walk_request *req)
{
	if (folio_test_anon(f))
		walk_anon(f, req, false);
	else
		walk_files(f, req, false);
}

// The caller holds the lock of the file's area tree or of the anonymous hierarchy, and keeps it
// afterwards.
void rmap_walk_folio_locked(folio *f, rmap_walk_request *req)
{
	if (folio_test_anon(f))
		walk_anon(f, req, true);
	else
		walk_files(f, req, true);
}

// True means entry_ptr points to a matching entry with its page-table lock held. The next call
// releases that entry and goes on one page further; whoever stops earlier must call
// page_vma_walk_done.
bool page_vma_walk_next(page_vma_walk *w) NO_THREAD_SAFETY_ANALYSIS
{
	vm_area_struct *area = w->walk_area;
	unsigned long end;
	if (w->frame_count == 1) {
		end = w->walk_addr + PAGE_SIZE;
	} else {
		long last = area_addr_of_index(area, w->first_index + w->frame_count - 1, 1,
					       w->anon ? area->anon_index : area->pgoff);
		// A folio that reaches beyond the area ends the walk at the area's end.
		end = last == -EFAULT ? area->end : (unsigned long)last + PAGE_SIZE;
	}
	if (w->entry_ptr) {
		/* Continue after the entry last returned. */
		pte_page_unlock_unmap(w->entry_ptr, w->entry_lock);
		w->entry_ptr = nullptr;
		w->walk_addr += PAGE_SIZE;
	}
	for (; w->walk_addr < end && w->walk_addr < area->end; w->walk_addr += PAGE_SIZE) {
		mm_struct *mm = area->mm;
		w->dir_entry = mm_dir_entry(mm, w->walk_addr);
		ppc_pte *ptep = pte_map_and_lock(mm, w->dir_entry, w->walk_addr, &w->entry_lock);
		if (!ptep)
			continue;
		ppc_pte e = *ptep;
		bool match;
		// The differences are unsigned, so one comparison checks both bounds. For frames 100 to
		// 103, frame 103 gives 3 and matches, while 99 wraps to a huge number and fails.
		if (w->walk_flags & PVW_MIGRATION)
			match = !pte_present(e) && !pte_none(e) &&
				pte_swp_type(e) >= SWP_MIGRATION_READ &&
				pte_swp_type(e) <= SWP_MIGRATION_WRITE &&
				pte_swp_offset(e) - w->first_frame < w->frame_count;
		else
			match = pte_present(e) && pte_pfn(e) - w->first_frame < w->frame_count;
		if (match) {
			w->entry_ptr = ptep;
			return true;
		}
		pte_page_unlock_unmap(ptep, w->entry_lock);
	}
	return false;
}

void page_vma_walk_done(page_vma_walk *w) NO_THREAD_SAFETY_ANALYSIS
{
	if (w->entry_ptr)
		pte_page_unlock_unmap(w->entry_ptr, w->entry_lock);
	w->entry_ptr = nullptr;
}

int folio_count_referenced(folio *f, bool locked, u32 *area_flags)
{
	*area_flags = 0;
	// One mapping may be found per count, so referenced_one can stop the walk after the last.
	referenced_state st = {folio_mapcount(f), 0, 0};
	if (!st.left || !f->head.mapping)
		return 0;
	bool took_lock = false;
	if (!locked) {
		// A folio locked by someone else is in use, so it is reported as referenced once without a
		// walk.
		if (!folio_trylock(f))
			return 1;
		took_lock = true;
	}
	rmap_walk_request req = {};
	req.cookie = &st;
	req.no_wait = true;
	req.per_area = referenced_one;
	req.lock_root = folio_anon_root_lock_read;
	rmap_walk_folio(f, &req);
	*area_flags = st.flags;
	if (took_lock)
		folio_unlock(f);
	// -1 tells the caller that a contended lock left the count incomplete.
	return req.was_busy ? -1 : st.hits;
}

void folio_unmap_all(folio *f, u32 flags)
{
	rmap_walk_request req = {};
	req.cookie = &flags;
	req.per_area = unmap_one;
	// The walk ends as soon as no mapping is left. Nothing is returned, so a caller learns from
	// the folio's map count whether the unmap succeeded.
	req.finished = not_mapped;
	req.lock_root = folio_anon_root_lock_read;
	if (flags & UNMAP_RMAP_LOCKED)
		rmap_walk_folio_locked(f, &req);
	else
		rmap_walk_folio(f, &req);
}
}
