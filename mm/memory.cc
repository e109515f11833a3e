/*
 * Page faults: one fault at one address of one area. The entry found at
 * the start decides the kind: an empty slot of an anonymous area (the
 * zero page for reads, a fresh page for writes), an empty slot of a file
 * area (the area's fault callback, with fault-around, copy and dirtying),
 * a non-present entry, or a present one (access bits, or the
 * write-protect fault that reuses or copies the page). Every decision made
 * from the unlocked read is tested again under the page-table lock.
 */
#include <asm/current.h>
#include <asm/linear_map.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/gfp.h>
#include <norva/kernel.h>
#include <norva/migrate.h>
#include <norva/mm.h>
#include <norva/mm_fault.h>
#include <norva/lru.h>
#include <norva/page_cache.h>
#include <norva/pgtable.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/swap_area.h>
#include <norva/user_copy.h>
#include <norva/vmstat.h>
#include <norva/writeback.h>

namespace
{

void count_event(vm_event_item item)
{
	__atomic_fetch_add(&vm_event_states[item], 1, __ATOMIC_RELAXED);
}

bool mm_check_stable(mm_struct *mm)
{
	return !(mm->flags & MM_FLAG_UNSTABLE);
}

unsigned long fault_addr(const page_fault_request *req)
{
	return req->fault_addr;
}

ppc_pte *map_lock(page_fault_request *req)
{
	req->entry_ptr =
	    pte_map_and_lock(req->area->mm, req->dir_entry, fault_addr(req), &req->entry_lock);
	return req->entry_ptr;
}

void unlock_unmap(page_fault_request *req)
{
	pte_page_unlock_unmap(req->entry_ptr, req->entry_lock);
	req->entry_ptr = nullptr;
}

/* Whether the slot no longer holds what the fault started from. */
bool fault_entry_changed(const page_fault_request *req)
{
	ppc_pte now = *req->entry_ptr;
	if (req->req_flags & PF_REQ_START_ENTRY_VALID)
		return !pte_same(now, req->start_entry);
	return !pte_none(now);
}

void write_ptes(page_fault_request *req, unsigned long addr, ppc_pte *ptep, ppc_pte e, unsigned n)
{
	ppc_set_ptes(req->area->mm, addr, ptep, e, n);
	ppc_update_mmu_cache(req->area, addr, ptep, n);
}

page *alloc_user_page(bool zeroed)
{
	return alloc_page(GFP_HIGHUSER_MOVABLE | (zeroed ? __GFP_ZERO : 0));
}

u32 fault_prepare_anon_area(page_fault_request *req)
{
	if (req->area->anon_root)
		return 0;
	return anon_root_prepare(req->area) < 0 ? FAULT_RES_OOM : 0;
}

bool ensure_table(page_fault_request *req)
{
	if (load_once(*req->dir_entry))
		return true;
	if (req->spare_table) {
		pte_table_install(req->area->mm, req->dir_entry, &req->spare_table);
		return true;
	}
	return pte_table_alloc(req->area->mm, req->dir_entry) == 0;
}

/* Anonymous fault: the zero page for a read, a fresh zeroed page for a write. */
u32 fault_anonymous(page_fault_request *req)
{
	vm_area_struct *area = req->area;
	if (area->flags & VM_SHARED)
		return FAULT_RES_SIGBUS;
	if (!load_once(*req->dir_entry) && pte_table_alloc(area->mm, req->dir_entry) < 0)
		return FAULT_RES_OOM;
	unsigned long addr = fault_addr(req);
	if (!(req->req_flags & PF_REQ_WRITE)) {
		if (!map_lock(req))
			return 0;
		if (fault_entry_changed(req)) {
			unlock_unmap(req);
			return 0;
		}
		if (!mm_check_stable(area->mm)) {
			unlock_unmap(req);
			return FAULT_RES_SIGBUS;
		}
		ppc_pte e = (u32(zero_page_pfn) << PAGE_SHIFT) | area->page_prot | _PAGE_SPECIAL;
		write_ptes(req, addr, req->entry_ptr, e, 1);
		unlock_unmap(req);
		return 0;
	}
	if (fault_prepare_anon_area(req))
		return FAULT_RES_OOM;
	page *p = alloc_user_page(true);
	if (!p)
		return FAULT_RES_OOM;
	folio *f = page_folio(p);
	folio_set_flag(f, PG_uptodate);
	if (!map_lock(req)) {
		folio_put(f);
		return 0;
	}
	if (fault_entry_changed(req)) {
		unlock_unmap(req);
		folio_put(f);
		return 0;
	}
	if (!mm_check_stable(area->mm)) {
		unlock_unmap(req);
		folio_put(f);
		return FAULT_RES_SIGBUS;
	}
	rmap_add_new_anon(f, area, addr, true);
	folio_add_lru_for_area(f, area);
	ppc_pte e = (u32(page_to_pfn(p)) << PAGE_SHIFT) | area->page_prot;
	if (area->flags & VM_WRITE)
		e |= _PAGE_RW | _PAGE_READ | _PAGE_DIRTY;
	write_ptes(req, addr, req->entry_ptr, e, 1);
	mm_rss_add(area->mm, MM_ANONPAGES, 1);
	unlock_unmap(req);
	return 0;
}

/* The area's fault callback; the returned page ends locked. */
u32 fault_call_area_handler(page_fault_request *req)
{
	if (!load_once(*req->dir_entry) && !req->spare_table) {
		req->spare_table = ppc_pgtable_page_alloc(req->area->mm, 0);
		if (!req->spare_table)
			return FAULT_RES_OOM;
	}
	u32 res = req->area->ops->fault(req);
	if (res & FAULT_RES_ERROR_COW)
		return res;
	if (!(res & FAULT_RES_LOCKED))
		res |= folio_lock_for_fault(page_folio(req->result_page), req);
	return res;
}

/* Maps the fault's page (the private copy when copying) with one entry. */
/*
 * Pages past the end of the file must not be mapped with their folio:
 * whether the folio reaches beyond the file's last page.
 */
bool folio_past_file_end(vm_area_struct *area, folio *f)
{
	if (!area->file || !area->file->f_inode)
		return false;
	u64 size = u64(load_once(area->file->f_inode->size));
	u64 pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	return pages < u64(f->head.file_index) + folio_nr_pages(f);
}

/*
 * How many pages of the folio one fault maps: all of them when the folio
 * lies whole inside the area and inside one PTE page, starting at *addr
 * and *first; else the faulting page alone.
 */
unsigned fault_batch(page_fault_request *req, folio *f, page *p, bool one, unsigned long *addr,
		     page **first)
{
	*addr = fault_addr(req);
	*first = p;
	unsigned pages = folio_nr_pages(f);
	if (one || pages == 1)
		return 1;
	vm_area_struct *area = req->area;
	unsigned idx = unsigned(p - &f->head);
	long page_in_area = long(req->file_index) - long(area->pgoff);
	unsigned slot = pte_index(*addr);
	if (page_in_area < long(idx) || page_in_area + long(pages - idx) > long(area_pages(area)) ||
	    slot < idx || slot + (pages - idx) > PTRS_PER_PTE)
		return 1;
	*addr -= idx * PAGE_SIZE;
	*first = &f->head;
	return pages;
}

bool ptes_empty(const ppc_pte *ptep, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		if (!pte_none(ptep[i]))
			return false;
	}
	return true;
}

u32 fault_install_ptes(page_fault_request *req)
{
	vm_area_struct *area = req->area;
	bool copying = (req->req_flags & PF_REQ_WRITE) && !(area->flags & VM_SHARED);
	page *p = copying ? req->private_copy : req->result_page;
	folio *f = page_folio(p);
	if (!(area->flags & VM_SHARED) && !mm_check_stable(area->mm))
		return FAULT_RES_SIGBUS;
	bool one = !copying && folio_past_file_end(area, f);
	if (!ensure_table(req))
		return FAULT_RES_OOM;
	unsigned long addr;
	page *first;
	unsigned n;
	ppc_pte *ptep;
	for (;;) {
		n = fault_batch(req, f, p, one, &addr, &first);
		if (!map_lock(req))
			return FAULT_RES_NOPAGE;
		ptep = req->entry_ptr - (fault_addr(req) - addr) / PAGE_SIZE;
		if (n == 1 && fault_entry_changed(req)) {
			unlock_unmap(req);
			return FAULT_RES_NOPAGE;
		}
		if (n == 1 || ptes_empty(ptep, n))
			break;
		/* Part of the range is mapped already: map the faulting page alone. */
		unlock_unmap(req);
		one = true;
	}
	if (!copying && folio_ref_count(f) >= 0x7bffffff &&
	    folio_ref_count_over_limit_slowpath(f)) {
		unlock_unmap(req);
		return FAULT_RES_SIGBUS;
	}
	ppc_pte e = (u32(page_to_pfn(first)) << PAGE_SHIFT) | area->page_prot;
	if (req->req_flags & PF_REQ_WRITE) {
		e |= _PAGE_DIRTY;
		if (area->flags & VM_WRITE)
			e |= _PAGE_RW | _PAGE_READ;
		if (copying) {
			rmap_add_new_anon(f, area, fault_addr(req), true);
			folio_add_lru_for_area(f, area);
		}
	} else if ((area->flags & VM_SHARED) && (area->page_prot & _PAGE_RW) &&
		   folio_test_flag(f, PG_dirty)) {
		e |= _PAGE_DIRTY;
	}
	if (n > 1)
		folio_ref_add(f, int(n - 1));
	if (!copying)
		rmap_add_file(f, first, n, area);
	write_ptes(req, addr, ptep, e, n);
	mm_rss_add(area->mm, copying ? MM_ANONPAGES : folio_rss_kind(f), long(n));
	unlock_unmap(req);
	return 0;
}

u32 fault_file_read(page_fault_request *req)
{
	vm_area_struct *area = req->area;
	if (area->ops->map_pages && fault_around_window > 1) {
		unsigned slot = pte_index(req->fault_addr), first, last;
		fault_around_slots(slot, req->file_index - area->pgoff, area_pages(area), &first,
				   &last);
		if (!load_once(*req->dir_entry) && !req->spare_table) {
			req->spare_table = ppc_pgtable_page_alloc(area->mm, 0);
			if (!req->spare_table)
				return FAULT_RES_OOM;
		}
		preempt_disable();
		u32 res = area->ops->map_pages(req, req->file_index + first - slot,
					       req->file_index + last - slot);
		preempt_enable();
		if (res)
			return res;
	}
	u32 res = fault_call_area_handler(req);
	if (res & FAULT_RES_ERROR_RETRY)
		return res;
	res |= fault_install_ptes(req);
	folio *f = page_folio(req->result_page);
	folio_unlock(f);
	if (res & FAULT_RES_ERROR_RETRY)
		folio_put(f);
	return res;
}

u32 fault_file_private_write(page_fault_request *req)
{
	if (fault_prepare_anon_area(req))
		return FAULT_RES_OOM;
	req->private_copy = alloc_user_page(false);
	if (!req->private_copy)
		return FAULT_RES_OOM;
	u32 res = fault_call_area_handler(req);
	if (res & FAULT_RES_ERROR_RETRY) {
		__free_page(req->private_copy);
		return res;
	}
	if (res & FAULT_RES_COW_DONE)
		return res;
	ppc_page_copy_user(page_address(req->private_copy), page_address(req->result_page),
			   req->fault_addr, req->private_copy);
	folio *copy = page_folio(req->private_copy);
	folio_set_flag(copy, PG_uptodate);
	res |= fault_install_ptes(req);
	folio *f = page_folio(req->result_page);
	folio_unlock(f);
	folio_put(f);
	if (res & FAULT_RES_ERROR_RETRY)
		folio_put(copy);
	return res;
}

/*
 * The folio is dirty now, through its mapping so that the counters and the
 * index tag that writeback looks for follow.
 */
u32 fault_mark_shared_dirty(page_fault_request *req, folio *f)
{
	(void)folio_mark_dirty(f);
	folio_unlock(f);
	/* page_mkwrite updates the file's times itself. */
	vm_area_struct *area = req->area;
	if (!area->ops->page_mkwrite && area->file)
		(void)file_update_time(area->file);
	/* Writer throttling comes with the dirty limits. */
	return 0;
}

u32 fault_notify_page_writable(page_fault_request *req, folio *f)
{
	u32 saved = req->req_flags;
	req->req_flags = PF_REQ_WRITE | PF_REQ_MKWRITE;
	u32 res = req->area->ops->page_mkwrite(req);
	req->req_flags = saved;
	if (res & (FAULT_RES_ERROR | FAULT_RES_NOPAGE | FAULT_RES_LOCKED))
		return res;
	folio_lock(f);
	if (!f->head.mapping) {
		/* Truncated meanwhile: the retry refaults. */
		folio_unlock(f);
		return 0;
	}
	return res | FAULT_RES_LOCKED;
}

u32 fault_file_shared_write(page_fault_request *req)
{
	u32 res = fault_call_area_handler(req);
	if (res & FAULT_RES_ERROR_RETRY)
		return res;
	folio *f = page_folio(req->result_page);
	if (req->area->ops->page_mkwrite) {
		folio_unlock(f);
		u32 notified = fault_notify_page_writable(req, f);
		if (!notified || (notified & FAULT_RES_ERROR_NOPAGE)) {
			folio_put(f);
			return notified;
		}
	}
	res |= fault_install_ptes(req);
	if (res & FAULT_RES_ERROR_RETRY) {
		folio_unlock(f);
		folio_put(f);
		return res;
	}
	return res | fault_mark_shared_dirty(req, f);
}

u32 fault_file(page_fault_request *req)
{
	vm_area_struct *area = req->area;
	u32 res;
	if (!area->ops->fault) {
		if (!map_lock(req))
			return FAULT_RES_SIGBUS;
		res = pte_none(*req->entry_ptr) ? FAULT_RES_SIGBUS : FAULT_RES_NOPAGE;
		unlock_unmap(req);
		return res;
	}
	if (!(req->req_flags & PF_REQ_WRITE))
		res = fault_file_read(req);
	else if (!(area->flags & VM_SHARED))
		res = fault_file_private_write(req);
	else
		res = fault_file_shared_write(req);
	if (req->spare_table) {
		ppc_pgtable_page_free(req->spare_table, 0);
		req->spare_table = nullptr;
	}
	return res;
}

u32 fault_write_protected(page_fault_request *req);

/* Whether the n entries from ptep hold the n consecutive slots from entry (hashed bits aside). */
bool swap_run_intact(const ppc_pte *ptep, u32 entry, unsigned n)
{
	for (unsigned k = 0; k < n; k++) {
		ppc_pte want = pte_make_swp(swap_entry_type(entry), swap_entry_offset(entry) + k);
		if (((ptep[k] & ~u32(_PAGE_HASHPTE | PTE_SWP_EXCLUSIVE)) != want))
			return false;
	}
	return true;
}

/*
 * A swap entry: the folio is found in the swap cache or read in, mapped
 * again (writable at once when the entry says no one else maps it), and
 * its slot reference given back. Every decision is tested again under the
 * page-table lock against the entry the fault started from.
 */
u32 fault_swap_entry(page_fault_request *req, u32 entry)
{
	vm_area_struct *area = req->area;
	mm_struct *mm = area->mm;
	unsigned long addr = fault_addr(req);
	bool write = req->req_flags & PF_REQ_WRITE;
	swap_area *sa = get_swap_device(entry);
	if (!sa)
		return 0;
	if (fault_prepare_anon_area(req)) {
		swap_area_put(sa);
		return FAULT_RES_OOM;
	}
	u32 res = 0;
	folio *f = swap_cache_find(entry);
	if (f) {
		swap_cache_note_hit(f, area, addr);
	} else {
		if (sa->flags & AREA_SYNC_IO)
			f = swap_read_single(entry, GFP_HIGHUSER_MOVABLE);
		else
			f = swap_readahead_fault(entry, GFP_HIGHUSER_MOVABLE, req);
		if (is_error_or_null(f)) {
			if (map_lock(req)) {
				res =
				    pte_same(*req->entry_ptr, req->start_entry) ? FAULT_RES_OOM : 0;
				unlock_unmap(req);
			}
			swap_area_put(sa);
			return res;
		}
		count_event(VE_PGMAJFAULT);
		res = FAULT_RES_MAJOR;
	}
	if (!folio_trylock(f)) {
		u32 r = folio_lock_for_fault(f, req);
		if (r & FAULT_RES_RETRY) {
			folio_put(f);
			swap_area_put(sa);
			return res | r;
		}
	}
	unsigned nr = folio_nr_pages(f);
	page *p = &f->head + swap_entry_offset(entry) % nr;
	bool cached = folio_test_flag(f, PG_swapbacked) && folio_test_flag(f, PG_swapcache);
	unsigned count = 1, fault_offset = 0;
	unsigned long start = addr;
	bool exclusive = false;
	ppc_pte e;
	if (!cached || folio_swap_entry(f) != entry - swap_entry_offset(entry) % nr)
		goto page_exit;
	if (!map_lock(req) || !pte_same(*req->entry_ptr, req->start_entry))
		goto unmap_exit;
	if (!folio_test_flag(f, PG_uptodate)) {
		res = FAULT_RES_SIGBUS;
		goto unmap_exit;
	}
	if (nr > 1) {
		unsigned idx = unsigned(p - &f->head);
		unsigned long run_start = addr - idx * PAGE_SIZE;
		unsigned long run_end = run_start + nr * PAGE_SIZE;
		unsigned long span = addr & ~((unsigned long)PTRS_PER_PTE * PAGE_SIZE - 1);
		if (run_start <= addr && run_start >= area->start && run_end <= area->end &&
		    run_start >= span && run_end <= span + PTRS_PER_PTE * PAGE_SIZE &&
		    swap_run_intact(req->entry_ptr - idx, folio_swap_entry(f), nr)) {
			count = nr;
			start = run_start;
			fault_offset = idx;
		}
	}
	if (!folio_test_anon(f) && nr > 1 && count != nr) {
		/* Mapped in part it cannot be: it leaves the cache and the refault starts afresh.
		 */
		if (folio_test_flag(f, PG_dirty))
			WARN_ON_ONCE(1);
		else
			swap_cache_remove(f);
		goto unmap_exit;
	}
	exclusive = req->start_entry & PTE_SWP_EXCLUSIVE;
	if (folio_test_flag(f, PG_writeback) && (sa->flags & AREA_STABLE_WRITES))
		exclusive = false;
	mm_rss_add(mm, MM_ANONPAGES, long(count));
	mm_rss_add(mm, MM_SWAPENTS, -long(count));
	e = (u32(page_to_pfn(count > 1 ? &f->head : p)) << PAGE_SHIFT) | area->page_prot;
	if (exclusive && (area->flags & VM_WRITE)) {
		e |= _PAGE_RW | _PAGE_READ;
		if (write)
			e |= _PAGE_DIRTY;
	}
	if (count > 1)
		folio_ref_add(f, int(count - 1));
	req->start_entry = e + fault_offset * PAGE_SIZE;
	if (!folio_test_anon(f)) {
		/* Read in for this fault: the swap cache listed it already. */
		rmap_add_new_anon(f, area, start, exclusive);
	} else {
		rmap_add_anon(f, count > 1 ? &f->head : p, count, area, exclusive);
	}
	slot_release_folio(f, count == 1 && folio_test_anon(f) ? p : nullptr);
	ppc_set_ptes(mm, start, req->entry_ptr - fault_offset, e, count);
	if (folio_test_flag(f, PG_swapcache) &&
	    ((sa->flags & AREA_SYNC_IO) || swap_half_used() || (area->flags & VM_LOCKED) ||
	     folio_test_flag(f, PG_mlocked) || (write && exclusive)))
		(void)swap_cache_release_folio(f);
	folio_unlock(f);
	if (write && !(e & _PAGE_RW)) {
		res |= fault_write_protected(req);
		if (res & FAULT_RES_ERROR)
			res &= FAULT_RES_ERROR;
	} else {
		ppc_update_mmu_cache(area, addr, req->entry_ptr, 1);
		unlock_unmap(req);
	}
	swap_area_put(sa);
	return res;
unmap_exit:
	if (req->entry_ptr)
		unlock_unmap(req);
page_exit:
	if (folio_test_flag(f, PG_swapbacked) && folio_test_flag(f, PG_swapcache))
		(void)swap_cache_release_folio(f);
	folio_unlock(f);
	folio_put(f);
	swap_area_put(sa);
	return res;
}

/*
 * A non-present entry: a swap entry is read back; a migration entry waits
 * for the move to end and refaults; markers are handled here.
 */
u32 fault_swap_in(page_fault_request *req)
{
	ppc_pte e = req->start_entry;
	u32 type = pte_swp_type(e);
	if (type < MAX_SWAP_AREAS)
		return fault_swap_entry(req, swap_entry_make(type, pte_swp_offset(e)));
	if (type >= SWP_MIGRATION_READ && type <= SWP_MIGRATION_WRITE) {
		migration_wait_on_entry(req->area->mm, req->dir_entry, fault_addr(req) & PAGE_MASK);
		return 0;
	}
	u32 bits = pte_swp_offset(e) & 0x7;
	if (!bits) {
		WARN_ON_ONCE(1);
		return FAULT_RES_SIGBUS;
	}
	if (bits & PTE_MARKER_POISONED)
		return FAULT_RES_HWPOISON;
	if (bits & PTE_MARKER_GUARD)
		return FAULT_RES_SIGSEGV;
	if (map_lock(req)) {
		if (pte_same(*req->entry_ptr, e))
			*req->entry_ptr &= _PAGE_HASHPTE;
		unlock_unmap(req);
	}
	return 0;
}

void fault_reuse_entry(page_fault_request *req)
{
	ppc_pte e = req->start_entry | _PAGE_ACCESSED | _PAGE_DIRTY;
	if (req->area->flags & VM_WRITE)
		e |= _PAGE_RW | _PAGE_READ;
	if (ppc_pte_update_access_bits(req->area, req->fault_addr, req->entry_ptr, e))
		ppc_update_mmu_cache(req->area, req->fault_addr, req->entry_ptr, 1);
	unlock_unmap(req);
	count_event(VE_PGREUSE);
}

/*
 * The bytes of a raw frame (no page record behind it) come through its
 * user mapping, which only the address space's own task can read: 0, 1
 * when the entry changed meanwhile (the fault is over), or -EFAULT.
 */
int copy_raw_frame(page_fault_request *req, page *fresh)
{
	vm_area_struct *area = req->area;
	if (area->mm != get_current()->mm)
		return -EFAULT;
	unsigned long addr = fault_addr(req) & PAGE_MASK;
	if (!(req->start_entry & _PAGE_ACCESSED)) {
		/* Reading through the entry sets its accessed bit; set it first, as it stands. */
		if (!map_lock(req))
			return 1;
		if (fault_entry_changed(req)) {
			unlock_unmap(req);
			return 1;
		}
		ppc_pte e = req->start_entry | _PAGE_ACCESSED;
		if (ppc_pte_update_access_bits(area, addr, req->entry_ptr, e))
			ppc_update_mmu_cache(area, addr, req->entry_ptr, 1);
		unlock_unmap(req);
	}
	void *to = page_address(fresh);
	const void *from = reinterpret_cast<const void *>(addr);
	task_struct *me = get_current();
	me->pagefault_disabled++;
	unsigned long left = ppc_copy_tofrom_user(to, from, PAGE_SIZE);
	me->pagefault_disabled--;
	if (left) {
		/* Once more with the entry held still; then the page stays zero. */
		if (!map_lock(req))
			return 1;
		if (fault_entry_changed(req)) {
			unlock_unmap(req);
			return 1;
		}
		me->pagefault_disabled++;
		left = ppc_copy_tofrom_user(to, from, PAGE_SIZE);
		me->pagefault_disabled--;
		unlock_unmap(req);
		if (WARN_ON_ONCE(left))
			memset(to, 0, PAGE_SIZE);
	}
	folio_clear_flag(page_folio(fresh), PG_arch_1);
	return 0;
}

/* The copy of a write-protect fault; old is the folio behind the entry (referenced), or null. */
u32 fault_copy_on_write(page_fault_request *req, folio *old)
{
	vm_area_struct *area = req->area;
	unsigned long addr = req->fault_addr;
	if (fault_prepare_anon_area(req)) {
		if (old)
			folio_put(old);
		return FAULT_RES_OOM;
	}
	bool from_zero = pte_pfn(req->start_entry) == zero_page_pfn;
	page *fresh = alloc_user_page(from_zero);
	if (!fresh) {
		if (old)
			folio_put(old);
		return FAULT_RES_OOM;
	}
	if (!from_zero && req->result_page)
		ppc_page_copy_user(page_address(fresh), page_address(req->result_page), addr,
				   fresh);
	folio *nf = page_folio(fresh);
	if (!from_zero && !req->result_page) {
		if (int err = copy_raw_frame(req, fresh)) {
			folio_put(nf);
			return err < 0 ? FAULT_RES_SIGBUS : 0;
		}
	}
	folio_set_flag(nf, PG_uptodate);
	if (!map_lock(req) || fault_entry_changed(req)) {
		if (req->entry_ptr)
			unlock_unmap(req);
		folio_put(nf);
		if (old)
			folio_put(old);
		return 0;
	}
	if (!old) {
		mm_rss_add(area->mm, MM_ANONPAGES, 1);
	} else if (!folio_test_anon(old)) {
		mm_rss_add(area->mm, folio_rss_kind(old), -1);
		mm_rss_add(area->mm, MM_ANONPAGES, 1);
	}
	ppc_pte e = (u32(page_to_pfn(fresh)) << PAGE_SHIFT) | area->page_prot;
	if (!(req->req_flags & PF_REQ_UNSHARE)) {
		e |= _PAGE_DIRTY;
		if (area->flags & VM_WRITE)
			e |= _PAGE_RW | _PAGE_READ;
	}
	pte_clear_and_flush(area, addr, req->entry_ptr);
	rmap_add_new_anon(nf, area, addr, true);
	folio_add_lru_for_area(nf, area);
	write_ptes(req, addr, req->entry_ptr, e, 1);
	if (old)
		rmap_remove(old, req->result_page, 1, area);
	unlock_unmap(req);
	if (old) {
		folio_put(old); /* the mapping's reference */
		if (folio_test_anon(old))
			swap_try_free_unmapped(old);
		folio_put(old); /* ours */
	}
	return 0;
}

/* After a callback ran unlocked: makes the entry writable if it is still the one faulted on. */
u32 fault_recheck_and_reuse(page_fault_request *req)
{
	WARN_ON_ONCE(!(req->area->flags & VM_SHARED));
	if (!map_lock(req))
		return FAULT_RES_NOPAGE;
	if (fault_entry_changed(req)) {
		unlock_unmap(req);
		return FAULT_RES_NOPAGE;
	}
	fault_reuse_entry(req);
	return 0;
}

/* A write to a present entry without write permission; entered with the entry locked. */
u32 fault_write_protected(page_fault_request *req)
{
	vm_area_struct *area = req->area;
	req->result_page = vma_pte_to_normal_page(area, req->fault_addr, req->start_entry);
	folio *f = req->result_page ? page_folio(req->result_page) : nullptr;
	if (area->flags & (VM_SHARED | VM_MAYSHARE)) {
		if (!f && area->ops && area->ops->frame_mkwrite) {
			/* A raw frame's owner is told before its frame becomes writable. */
			unlock_unmap(req);
			req->req_flags |= PF_REQ_MKWRITE;
			u32 res = area->ops->frame_mkwrite(req);
			if (res & FAULT_RES_ERROR_NOPAGE)
				return res;
			return fault_recheck_and_reuse(req);
		}
		if (!f) {
			fault_reuse_entry(req);
			return 0;
		}
		folio_get(f);
		if (area->ops && area->ops->page_mkwrite) {
			unlock_unmap(req);
			u32 res = fault_notify_page_writable(req, f);
			if (!res || (res & FAULT_RES_ERROR_NOPAGE)) {
				folio_put(f);
				return res;
			}
			res = fault_recheck_and_reuse(req);
			if (res & FAULT_RES_ERROR_NOPAGE) {
				folio_unlock(f);
				folio_put(f);
				return res;
			}
		} else {
			fault_reuse_entry(req);
			folio_lock(f);
		}
		u32 res = fault_mark_shared_dirty(req, f);
		folio_put(f);
		return res;
	}
	if (f && folio_test_anon(f)) {
		bool reuse = req->result_page->flags & (1ul << PG_anon_exclusive);
		/*
		 * One reference means ours alone, once a folio still waiting in an
		 * LRU batch has been listed and the swap cache has let go of it.
		 */
		int not_on_lru = !folio_test_flag(f, PG_lru);
		int in_cache =
		    folio_test_flag(f, PG_swapbacked) && folio_test_flag(f, PG_swapcache);
		if (!reuse && folio_ref_count(f) <= 1 + in_cache + not_on_lru) {
			if (not_on_lru)
				lru_drain_local_batches();
			if (folio_ref_count(f) <= 1 + in_cache && folio_trylock(f)) {
				if (in_cache)
					(void)swap_cache_release_folio(f);
				if (folio_ref_count(f) == 1) {
					rmap_move_anon(f, area);
					reuse = true;
				}
				folio_unlock(f);
			}
		}
		if (reuse) {
			req->result_page->flags |= 1ul << PG_anon_exclusive;
			if (req->req_flags & PF_REQ_UNSHARE) {
				unlock_unmap(req);
				return 0;
			}
			fault_reuse_entry(req);
			return 0;
		}
	}
	if (f)
		folio_get(f);
	unlock_unmap(req);
	return fault_copy_on_write(req, f);
}

u32 fault_present(page_fault_request *req)
{
	if (!map_lock(req))
		return 0;
	ppc_pte e = *req->entry_ptr;
	if (!pte_same(e, req->start_entry)) {
		unlock_unmap(req);
		return 0;
	}
	if (req->req_flags & (PF_REQ_WRITE | PF_REQ_UNSHARE)) {
		if (!(e & _PAGE_RW))
			return fault_write_protected(req);
		if (req->req_flags & PF_REQ_WRITE)
			e |= _PAGE_DIRTY;
	}
	e |= _PAGE_ACCESSED;
	if (ppc_pte_update_access_bits(req->area, req->fault_addr, req->entry_ptr, e))
		ppc_update_mmu_cache(req->area, req->fault_addr, req->entry_ptr, 1);
	else if ((req->req_flags & PF_REQ_WRITE) && !(req->req_flags & PF_REQ_TRIED))
		ppc_flush_tlb_page(req->area, req->fault_addr);
	unlock_unmap(req);
	return 0;
}

u32 fault_directory_level(page_fault_request *req)
{
	u32 dir = load_once(*req->dir_entry);
	if (dir && dir < PAGE_SIZE)
		return 0;
	req->entry_ptr = nullptr;
	req->req_flags &= ~PF_REQ_START_ENTRY_VALID;
	if (dir) {
		ppc_pte *ptep = pte_page_map(req->dir_entry, req->fault_addr, nullptr);
		if (!ptep)
			return 0;
		req->start_entry = load_once(*ptep);
		req->req_flags |= PF_REQ_START_ENTRY_VALID;
		pte_page_unmap(ptep);
		if (pte_none(req->start_entry))
			req->req_flags &= ~PF_REQ_START_ENTRY_VALID;
		else if (!pte_present(req->start_entry))
			return fault_swap_in(req);
		else
			return fault_present(req);
	}
	return area_is_anonymous(req->area) ? fault_anonymous(req) : fault_file(req);
}

} // namespace

extern "C" {

unsigned fault_around_window = FAULT_AROUND_PAGES;

void mm_rss_stat_trace_hook(mm_struct *, int) {}

void fault_around_slots(unsigned slot, u32 page_in_area, u32 pages, unsigned *first, unsigned *last)
{
	unsigned n = fault_around_window;
	unsigned from = slot - (slot % n);
	unsigned area_first = slot - min(page_in_area, u32(slot));
	if (area_first > from)
		from = area_first;
	unsigned to = min(min(from + n, unsigned(PTRS_PER_PTE)), slot + (pages - page_in_area));
	*first = from;
	*last = to - 1;
}

u32 mm_fault_resolve(vm_area_struct *area, unsigned long addr, u32 flags)
{
	if (flags & PF_REQ_UNSHARE) {
		if (WARN_ON_ONCE(flags & PF_REQ_WRITE))
			return FAULT_RES_SIGSEGV;
		if (!area_is_cow(area->flags))
			flags &= ~PF_REQ_UNSHARE;
	} else if (flags & PF_REQ_WRITE) {
		if (WARN_ON_ONCE(!(area->flags & VM_MAYWRITE) ||
				 (!(area->flags & VM_WRITE) && !area_is_cow(area->flags))))
			return FAULT_RES_SIGSEGV;
	}
	task_struct *me = get_current();
	/* Reclaim reads the mark while the fault runs: the area keeps recency. */
	bool recency = !(area->flags & (VM_SEQ_READ | VM_RAND_READ)) &&
		       !(area->file && (area->file->mode & FM_NOREUSE));
	if (recency)
		__atomic_fetch_or(&me->task_bits, TASK_BIT_FAULT_RECENCY, __ATOMIC_RELAXED);
	page_fault_request req = {};
	req.area = area;
	if (area->file && area->file->mapping)
		req.alloc_flags = area->file->mapping->gfp | __GFP_IO | __GFP_FS;
	else
		req.alloc_flags = GFP_KERNEL;
	req.file_index = ((u32(addr) - area->start) >> PAGE_SHIFT) + area->pgoff;
	req.fault_addr = u32(addr) & PAGE_MASK;
	req.exact_addr = u32(addr);
	req.req_flags = flags;
	req.dir_entry = req.upper_entry = mm_dir_entry(area->mm, addr);
	bool droppable = area->flags & VM_DROPPABLE;

	u32 res = fault_directory_level(&req);

	if (recency)
		__atomic_fetch_and(&me->task_bits, ~TASK_BIT_FAULT_RECENCY, __ATOMIC_RELAXED);
	if (droppable && (flags & PF_REQ_USER))
		res &= ~FAULT_RES_OOM;
	if (!(res & FAULT_RES_RETRY)) {
		count_event(VE_PGFAULT);
		if (!(res & FAULT_RES_ERROR)) {
			if ((res & FAULT_RES_MAJOR) || (flags & PF_REQ_TRIED))
				me->maj_flt++;
			else
				me->min_flt++;
		}
	}
	return res;
}

void vma_print_fault_location(const char *prefix, unsigned long ip)
{
	mm_struct *mm = get_current()->mm;
	if (!mm || !down_read_trylock(&mm->map_lock))
		return;
	vm_area_struct *area = mm_find_vma_at_or_after(mm, ip);
	if (area && area->start <= ip && area->file)
		_printk("%s%pD[%lx,%lx+%lx]", prefix, area->file,
			(unsigned long)(area->pgoff) * PAGE_SIZE + ip - area->start,
			(unsigned long)area->start, (unsigned long)(area->end - area->start));
	up_read(&mm->map_lock);
}
}
