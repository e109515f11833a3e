/*
 * Changing protections: the mprotect call checks each area's may-bits and
 * the write-and-execute policy, gives the range its new flag word (merged
 * with neighbours or split off) and rewrites the range's entries in place,
 * making them writable at once where no fault would be needed.
 */
#include <asm/current.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/pgtable.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/tlb_gather.h>

namespace
{

// Turns a protection request into new area flags and rewritten page-table entries.
// mm_protect_range checks the arguments, takes the map lock for writing and walks the areas in
// address order; area_change_flags splits or merges each one, settles its commit charge and has
// rewrite_range_protection replace the entries. One gather spans the walk and is finished before
// the lock is dropped. An error stops the walk but does not undo the areas already changed.
constexpr unsigned long PROT_SEM = 0x8;
constexpr unsigned long PROT_GROWSDOWN = 0x1000000, PROT_GROWSUP = 0x2000000;
constexpr unsigned READ_IMPLIES_EXEC = 0x400000;
/* The entry bits a protection rewrite replaces, and those a write upgrade sets. */
constexpr u32 PROT_BITS = 0x67d;
constexpr u32 WRITE_UPGRADE = _PAGE_RW | _PAGE_READ;

// PROT_SEM passes the argument check but gives no access bit, so it has no effect.
u32 access_of(unsigned long prot)
{
	return (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) |
	       (prot & PROT_EXEC ? VM_EXEC : 0);
}

/* The may-bit of each access bit sits four bits higher. */
bool exceeds_may(u32 flags)
{
	// Read and write wanted with only VM_MAYREAD: the shift yields VM_READ, VM_WRITE remains, and
	// the result is true.
	return (flags & VM_ACCESS_FLAGS) & ~((flags >> 4) & VM_ACCESS_FLAGS);
}

unsigned long dir_end(unsigned long addr, unsigned long end)
{
	unsigned long next = (addr + (1ul << PGDIR_SHIFT)) & ~((1ul << PGDIR_SHIFT) - 1);
	// Both sides are lowered by one because next wraps to 0 in the topmost directory span; 0 - 1
	// is then the largest value and end is chosen.
	return next - 1 < end - 1 ? next : end;
}

} // namespace

extern "C" {

bool pte_may_upgrade_write(vm_area_struct *area, unsigned long addr, ppc_pte e)
{
	if (!(area->flags & VM_WRITE))
		return false;
	// A clean shared page must still fault on its first write so that the write is noticed; a
	// dirty one has been through that.
	if (area->flags & VM_SHARED)
		return e & _PAGE_DIRTY;
	// A private page may be written in place only if it is anonymous and belongs to this mapping
	// alone; otherwise the write has to fault and copy.
	page *p = vma_pte_to_normal_page(area, addr, e);
	return p && folio_test_anon(page_folio(p)) && (p->flags & (1ul << PG_anon_exclusive));
}

unsigned long rewrite_range_protection(tlb_gather *g, vm_area_struct *area, unsigned long start,
				       unsigned long end,
				       u32 change_flags) NO_THREAD_SAFETY_ANALYSIS
{
	bool try_writable = change_flags & 1;
	unsigned long changed = 0;
	mm_struct *mm = area->mm;
	for (unsigned long addr = start; addr < end;) {
		unsigned long next = dir_end(addr, end);
		u32 *dir = mm_dir_entry(mm, addr);
		spinlock *lock;
		ppc_pte *ptep = load_once(*dir) ? pte_map_and_lock(mm, dir, addr, &lock) : nullptr;
		if (!ptep) {
			// No table here, so the whole directory span is skipped.
			addr = next;
			continue;
		}
		ppc_pte *first = ptep;
		for (; addr < next; addr += PAGE_SIZE, ptep++) {
			ppc_pte e = *ptep;
			if (pte_none(e))
				continue;
			if (!pte_present(e)) {
				// A writable migration entry would bring back a writable mapping when the
				// migration ends, so it is turned into a read entry. An anonymous page keeps its
				// exclusive mark that way.
				if (pte_swp_type(e) != SWP_MIGRATION_WRITE)
					continue;
				folio *f = page_folio(pfn_to_page(pte_swp_offset(e)));
				u32 type = folio_test_anon(f) ? SWP_MIGRATION_READ_EXCL
							      : SWP_MIGRATION_READ;
				*ptep = (e & _PAGE_HASHPTE) | pte_make_swp(type, pte_swp_offset(e));
				changed++;
				continue;
			}
			// The hash bit stays in place while the rest is cleared. What follows uses the
			// returned value, not e, so a dirty or accessed bit set in between is not lost.
			ppc_pte old = ppc_pte_update(ptep, ~u32(_PAGE_HASHPTE), 0);
			ppc_pte fresh = area->page_prot | (old & ~PROT_BITS & ~u32(_PAGE_HASHPTE));
			fresh |= old & (_PAGE_DIRTY | _PAGE_ACCESSED);
			if (try_writable && !(fresh & _PAGE_RW) &&
			    pte_may_upgrade_write(area, addr, old))
				fresh |= WRITE_UPGRADE;
			// Flushes the old hash entry before the new entry is written, so that the old
			// permissions do not live on beside it.
			tlb_gather_add_range(g, &old, 1, addr);
			ppc_set_ptes(mm, addr, ptep, fresh, 1);
			changed++;
		}
		// ptep has moved past the last entry by now, so the first one is passed.
		pte_page_unlock_unmap(first, lock);
	}
	return changed;
}

int area_change_flags(area_iterator *it, tlb_gather *g, vm_area_struct *area,
		      vm_area_struct **pprev, unsigned long start, unsigned long end, u32 flags)
{
	u32 old = area->flags;
	// Differences in VM_STICKY bits alone count as no change. The area still becomes the
	// predecessor for the next round.
	if (((old ^ flags) & ~VM_STICKY) == 0) {
		*pprev = area;
		return 0;
	}
	long pages = long((end - start) >> PAGE_SHIFT);
	mm_struct *mm = area->mm;
	long charged = 0;
	if (flags & VM_WRITE) {
		// Refused only when the change itself crosses the limit; an area already over it under its
		// old flags may go on.
		if (!mm_may_expand(mm, flags, pages) && mm_may_expand(mm, old, pages))
			return -ENOMEM;
		/* A private area turning writable starts to count against the commit limit. */
		if (!(old & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
			if (mm_charge_pages(mm, pages))
				return -ENOMEM;
			flags |= VM_ACCOUNT;
			// Remembered so that a failed split or merge can return exactly this charge, or 0 when
			// none was made.
			charged = pages;
		}
	} else if ((old & VM_ACCOUNT) && area_is_anonymous(area) && !area->anon_root) {
		// Only the flag goes here. The pages are uncharged after the area has been changed, so a
		// failure leaves the charge as it was.
		flags &= ~VM_ACCOUNT;
	}
	vm_area_struct *got = area_modify_flags(it, *pprev, area, start, end, &flags);
	if (is_error_ptr(got)) {
		vm_uncharge_pages(charged);
		return int(ptr_error(got));
	}
	/* Nothing was ever written: the pages go back to the account. */
	if ((old & VM_ACCOUNT) && !(flags & VM_ACCOUNT))
		vm_uncharge_pages(pages);
	*pprev = got;
	// The sticky bits come from the resulting area, which may have been merged with a neighbour,
	// and not from the request.
	got->flags = (flags & ~VM_STICKY) | (got->flags & VM_STICKY);
	/* A shared area's entries were made read-only for write notification only. */
	bool try_writable = (got->flags & VM_SHARED)
				? area_wants_write_notify_prot(got, got->page_prot)
				: (got->flags & VM_WRITE) != 0;
	// Must come before the rewrite, which copies page_prot into each entry.
	area_set_page_prot(got);
	(void)rewrite_range_protection(g, got, start, end, try_writable ? 1 : 0);
	mm_stat_account(mm, old, -pages);
	mm_stat_account(mm, got->flags, pages);
	return 0;
}

int mprotect_range(unsigned long start, unsigned long len, unsigned long prot)
{
	return mm_protect_range(get_current()->mm, start, len, prot);
}

int mm_protect_range(mm_struct *mm, unsigned long start, unsigned long len,
		     unsigned long prot) NO_THREAD_SAFETY_ANALYSIS
{
	// Under this personality a readable request also asks for execution, granted below only where
	// the area has VM_MAYEXEC.
	bool rier = (prot & PROT_READ) && (get_current()->personality & READ_IMPLIES_EXEC);
	unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
	prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP) || (start & ~PAGE_MASK))
		return -EINVAL;
	if (!len)
		return 0;
	// A length of 0x1001 becomes 0x2000. One that wraps, such as 0xfffff001 with 32-bit longs,
	// rounds to 0 and is caught by the next test.
	unsigned long end = start + ((len + PAGE_SIZE - 1) & PAGE_MASK);
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
		return -EINVAL;
	if (grows & PROT_GROWSUP)
		return -EINVAL;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	int err = 0;
	vm_area_struct *area = mm_find_vma_intersecting(mm, start, end);
	if (!area) {
		err = -ENOMEM;
	} else if (grows & PROT_GROWSDOWN) {
		if (!(area->flags & VM_GROWSDOWN))
			err = -EINVAL;
		else
			start = area->start;
	} else if (area->start > start) {
		err = -ENOMEM;
	}
	if (err) {
		up_write(&mm->map_lock);
		return err;
	}
	vm_area_struct *prev = nullptr;
	// When the range begins inside an area, that area is its own predecessor, as its head stays in
	// front. A start of 0 has none, and start - 1 would wrap.
	if (area->start < start) {
		prev = area;
	} else if (start) {
		area_iterator before;
		area_iter_init(&before, mm, start - 1);
		prev = area_iter_prev(&before);
	}
	area_iterator it;
	area_iter_init(&it, mm, start);
	tlb_gather g;
	tlb_gather_begin(&g, mm);
	unsigned long nstart = start;
	while (nstart < end) {
		// The last round may have split or merged areas, so the iterator is placed afresh.
		area_iter_reset(&it, nstart);
		area = area_iter_next(&it);
		if (!area || area->start >= end)
			break;
		if (area->start > nstart) {
			err = -ENOMEM; /* a hole */
			break;
		}
		u32 access = access_of(prot);
		if (rier && (area->flags & VM_MAYEXEC))
			access |= VM_EXEC;
		u32 flags = (area->flags & ~VM_ACCESS_FLAGS) | access;
		if (exceeds_may(flags)) {
			err = -EACCES;
			break;
		}
		// Under this flag write with execute is refused, and so is adding execute to an area
		// without it; an executable area may keep it if write is not asked for.
		if ((mm->flags & MM_FLAG_DENY_WX) && (access & VM_EXEC) &&
		    ((access & VM_WRITE) || !(area->flags & VM_EXEC))) {
			err = -EACCES;
			break;
		}
		unsigned long tmp = area->end < end ? area->end : end;
		// The hook can refuse before anything in this area has changed.
		if (area->ops && area->ops->mprotect) {
			err = area->ops->mprotect(area, nstart, tmp, flags);
			if (err)
				break;
		}
		err = area_change_flags(&it, &g, area, &prev, nstart, tmp, flags);
		if (err)
			break;
		nstart = tmp;
	}
	// Needed after an error too: entries of earlier areas may have been rewritten and their old
	// translations must go before the lock does.
	tlb_gather_finish(&g);
	// The walk ran out of areas before the end, so the tail of the range is unmapped.
	if (!err && nstart < end)
		err = -ENOMEM;
	up_write(&mm->map_lock);
	return err;
}

long sys_mprotect(unsigned long start, unsigned long len, unsigned long prot)
{
	return mprotect_range(start, len, prot);
}
}
