/*
 * Inserting a kernel page into a user memory area (a mixed area): the page
 * is checked, referenced, given a file reverse mapping and written into an
 * empty page-table entry with the area's protection; runs of pages are
 * written eight at a time under one page-table lock. Used to map kernel
 * buffers, such as user-mappable virtually contiguous memory, into user
 * space.
 */
#include <norva/bug.h>
#include <norva/compiler.h>
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/pfn_frames.h>
#include <norva/pgtable.h>
#include <norva/rmap.h>

#include <asm/pgtable.h>

namespace
{

/* A folio's count from which a further reference needs the overflow guard's consent. */
constexpr int REF_GUARD_LEVEL = 0x7bffffff;

bool zero_page_allowed(const vm_area_struct *area)
{
	bool cow = (area->flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
	bool never_writes = !(area->flags & (VM_WRITE | VM_MAYWRITE));
	bool io_mkwrite = (area->flags & VM_IO) && area->ops && area->ops->frame_mkwrite;
	return cow || never_writes || io_mkwrite;
}

/* 0 when the page may be inserted, else -EINVAL. */
int page_insert_check(vm_area_struct *area, page *p)
{
	if (page_to_pfn(p) == zero_page_pfn)
		return zero_page_allowed(area) ? 0 : -EINVAL;
	folio *f = page_folio(p);
	if (!folio_ref_count(f) || folio_test_anon(f) || page_has_type(p))
		return -EINVAL;
	folio_clear_flag(f, PG_arch_1); /* its data cache is no longer known clean */
	return 0;
}

int page_insert_locked(vm_area_struct *area, ppc_pte *ptep, unsigned long addr, page *p)
{
	if (load_once(*ptep))
		return -EBUSY;
	unsigned long pfn = page_to_pfn(p);
	ppc_pte e = (u32(pfn) << PAGE_SHIFT) | area->page_prot;
	if (pfn == zero_page_pfn) {
		ppc_set_ptes(area->mm, addr, ptep, e | _PAGE_SPECIAL, 1);
		return 0;
	}
	folio *f = page_folio(p);
	if (folio_ref_count(f) >= REF_GUARD_LEVEL && folio_ref_count_over_limit_slowpath(f))
		return -EOVERFLOW;
	folio_get(f);
	mm_rss_add(area->mm, folio_rss_kind(f), 1);
	rmap_add_file(f, p, 1, area);
	ppc_set_ptes(area->mm, addr, ptep, e, 1);
	return 0;
}

} // namespace

/* The most entries written under one taking of the page-table lock. */
constexpr unsigned long INSERT_RUN = 8;

extern "C" int vma_insert_kernel_page(vm_area_struct *area, unsigned long addr, page *p)
{
	if (addr < area->start || addr >= area->end)
		return -EFAULT;
	/* Pages with references have no place among raw frames. */
	if (area->flags & VM_PFNMAP)
		return -EINVAL;
	area->flags |= VM_MIXEDMAP;
	int err = page_insert_check(area, p);
	if (err)
		return err;
	mm_struct *mm = area->mm;
	u32 *dir = mm_dir_entry(mm, addr);
	if (!load_once(*dir) && pte_table_alloc(mm, dir) < 0)
		return -ENOMEM;
	spinlock *lock;
	ppc_pte *ptep = pte_map_and_lock(mm, dir, addr, &lock);
	if (!ptep)
		return -ENOMEM;
	err = page_insert_locked(area, ptep, addr, p);
	pte_page_unlock_unmap(ptep, lock);
	return err;
}

extern "C" long vma_insert_page_run(vm_area_struct *area, unsigned long addr, page **pages,
				    unsigned long count, int *err)
{
	*err = 0;
	mm_struct *mm = area->mm;
	u32 *dir = mm_dir_entry(mm, addr);
	if (!load_once(*dir) && pte_table_alloc(mm, dir) < 0) {
		*err = -ENOMEM;
		return 0;
	}
	unsigned long done = 0;
	while (done < count) {
		unsigned long run = count - done < INSERT_RUN ? count - done : INSERT_RUN;
		unsigned long at = addr + done * PAGE_SIZE;
		spinlock *lock;
		ppc_pte *ptep = pte_map_and_lock(mm, dir, at, &lock);
		if (!ptep) {
			*err = -EFAULT;
			return long(done);
		}
		for (unsigned long i = 0; i < run; i++, done++) {
			int e = page_insert_check(area, pages[done]);
			if (!e)
				e = page_insert_locked(area, ptep + i, at + i * PAGE_SIZE,
						       pages[done]);
			if (e) {
				pte_page_unlock_unmap(ptep, lock);
				*err = e;
				return long(done);
			}
		}
		pte_page_unlock_unmap(ptep, lock);
	}
	return long(done);
}
