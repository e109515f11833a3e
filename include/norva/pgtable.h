/*
 * User page tables as the memory code reads and changes them: mapping a
 * PTE page with or without the page-table lock, allocating and installing
 * PTE pages, clearing entries with their flush, and turning an entry into
 * the page it maps. Directory entries hold 0 or the physical address of a
 * PTE page; the upper levels are folded.
 */
#pragma once

#include <asm/pgtable.h>
#include <norva/mm_area.h>
#include <norva/mm_types.h>
#include <norva/spinlock.h>
#include <norva/types.h>

/* Non-present entries: bit 2 the exclusive mark, bits 3-7 the type, 8-31 the offset. */
#define PTE_SWP_EXCLUSIVE    0x004u
#define PTE_SWP_TYPE_SHIFT   3
#define PTE_SWP_TYPE_MASK    0x1fu
#define PTE_SWP_OFFSET_SHIFT 8
/* Entry types 28-30 are migration entries, 31 markers. */
#define SWP_MIGRATION_READ      28
#define SWP_MIGRATION_READ_EXCL 29
#define SWP_MIGRATION_WRITE     30
#define SWP_MARKER              31
#define PTE_MARKER_UFFD_WP      0x1u
#define PTE_MARKER_POISONED     0x2u
#define PTE_MARKER_GUARD        0x4u

/* An entry that holds nothing but the hashed bit counts as empty. */
static inline bool pte_none(ppc_pte e)
{
	return !(e & ~u32(_PAGE_HASHPTE));
}
static inline bool pte_present(ppc_pte e)
{
	return e & _PAGE_PRESENT;
}
/* Two entries compare alike whatever their hashed bits. */
static inline bool pte_same(ppc_pte a, ppc_pte b)
{
	return ((a ^ b) & ~u32(_PAGE_HASHPTE)) == 0;
}
static inline unsigned long pte_pfn(ppc_pte e)
{
	return e >> PAGE_SHIFT;
}
static inline u32 pte_swp_type(ppc_pte e)
{
	return (e >> PTE_SWP_TYPE_SHIFT) & PTE_SWP_TYPE_MASK;
}
static inline u32 pte_swp_offset(ppc_pte e)
{
	return e >> PTE_SWP_OFFSET_SHIFT;
}
static inline ppc_pte pte_make_swp(u32 type, u32 offset)
{
	return (offset << PTE_SWP_OFFSET_SHIFT) | (type << PTE_SWP_TYPE_SHIFT);
}

/* The directory entry covering addr. */
static inline u32 *mm_dir_entry(mm_struct *mm, unsigned long addr)
{
	return mm->arch.pgd + pgd_index(addr);
}

extern "C" {
/* PTE pointer of addr with preemption disabled, or null (preemption as it was). */
ppc_pte *pte_page_map(u32 *dir, unsigned long addr, u32 *dir_value);
void pte_page_unmap(ppc_pte *ptep);
ppc_pte *pte_page_map_ro(mm_struct *mm, u32 *dir, unsigned long addr, spinlock **lock);
ppc_pte *pte_page_map_rw(mm_struct *mm, u32 *dir, unsigned long addr, u32 *dir_value,
			 spinlock **lock);
/* The PTE pointer with the page-table lock held, or null. */
ppc_pte *pte_map_and_lock(mm_struct *mm, u32 *dir, unsigned long addr, spinlock **lock);
/*
 * The entry at *addr read once, without the table lock: false when there
 * is none, and when no entry table covers *addr, *addr moves to the last
 * page of that table's span so that a page-by-page walk goes on with the
 * next table.
 */
bool pte_peek(mm_struct *mm, unsigned long *addr, ppc_pte *out);
void pte_page_unlock_unmap(ppc_pte *ptep, spinlock *lock);
void pmd_report_bad(u32 *dir);
/* Installs *table when the entry is still empty (and takes it: *table becomes null). */
void pte_table_install(mm_struct *mm, u32 *dir, page **table);
[[nodiscard]] int pte_table_alloc(mm_struct *mm, u32 *dir);
ppc_pte pte_clear_and_flush(vm_area_struct *area, unsigned long addr, ppc_pte *ptep);
/* Clears the accessed bit (and its translation): whether it was set. */
bool pte_clear_young_flush(vm_area_struct *area, unsigned long addr, ppc_pte *ptep);
page *vma_pte_to_normal_page(vm_area_struct *area, unsigned long addr, ppc_pte e);
folio *vma_pte_to_normal_folio(vm_area_struct *area, unsigned long addr, ppc_pte e);
void pte_report_bad(vm_area_struct *area, unsigned long addr, ppc_pte *ptep, page *p);
/* Bad-map reports printed, and suppressed in the present window. */
extern unsigned long pte_bad_reports, pte_bad_suppressed;
}
