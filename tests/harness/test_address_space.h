/*
 * Test kernels that reach user addresses from a kernel thread: the thread
 * gets an address space of its own, areas are installed by hand, and the
 * page a user address maps is read from the page tables.
 */
#pragma once

#include <norva/bug.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/pgtable.h>
#include <norva/sched.h>
#include <norva/slab.h>

#include <asm/current.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>

/* Makes mm the current kernel thread's own, giving up the space it used or borrowed. */
static inline void test_adopt_address_space(mm_struct *mm)
{
	mm_struct *own = current->mm, *active = current->active_mm;
	current->mm = current->active_mm = mm;
	ppc_switch_mm(active ? &active->arch : nullptr, &mm->arch, current);
	if (own)
		mm_users_put(own);
	else if (active)
		mm_ref_drop(active);
}

/* A fresh address space, made the current thread's. */
static inline mm_struct *test_enter_address_space(void)
{
	mm_struct *mm = mm_alloc_new();
	BUG_ON(!mm);
	test_adopt_address_space(mm);
	return mm;
}

/* An anonymous area of pages at start with the given flags. */
static inline void test_add_area(mm_struct *mm, unsigned long start, unsigned pages,
				 u32 flags) NO_THREAD_SAFETY_ANALYSIS
{
	down_write(&mm->map_lock);
	vm_area_struct *a = area_alloc(mm);
	BUG_ON(!a);
	a->start = u32(start);
	a->end = u32(start + pages * PAGE_SIZE);
	a->flags = flags;
	a->page_prot = vm_get_page_prot(flags);
	a->ops = nullptr;
	BUG_ON(area_install(mm, a) < 0);
	up_write(&mm->map_lock);
}

/* The page mapped at a user address, or NULL. */
static inline page *test_page_mapped_at(mm_struct *mm, unsigned long addr)
{
	u32 dir = *mm_dir_entry(mm, addr);
	if (!dir)
		return nullptr;
	ppc_pte e = static_cast<ppc_pte *>(__va(dir))[pte_index(addr)];
	return pte_present(e) ? pfn_to_page(pte_pfn(e)) : nullptr;
}
