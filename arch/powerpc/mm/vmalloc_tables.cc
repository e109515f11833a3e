/*
 * The kernel page tables as the virtual-area allocator sees them: the
 * entry of an address, with its page table made from the page allocator
 * on demand, and entry writes that keep the hashed page table in step.
 */
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <norva/gfp.h>

#include "../../../mm/vmalloc_internal.h"

extern "C" {

u32 *ppc_vmalloc_pte(unsigned long va, bool make)
{
	u32 *dir = &ppc_kernel_pgdir[pgd_index(va)];
	if (!*dir) {
		if (!make)
			return nullptr;
		unsigned long table = get_zeroed_page_noprof(GFP_KERNEL);
		if (!table)
			return nullptr;
		*dir = u32(table);
	}
	if (*dir & ~PTE_RPN_MASK)
		return nullptr; /* a block mapping, not a page table */
	return reinterpret_cast<u32 *>(uintptr_t(*dir & PTE_RPN_MASK)) + pte_index(va);
}

void ppc_vmalloc_pte_set(unsigned long va, u32 *ptep, u32 value)
{
	if (!value) {
		ppc_unmap_kernel_page(va);
		return;
	}
	ppc_set_ptes(nullptr, va, ptep, value, 1);
	if (ppc_hash_preload)
		ppc_add_hash_page(0, va, ptep);
}
}
