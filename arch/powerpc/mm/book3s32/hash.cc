/*
 * The hashed page table: loading, updating and removing entries, and the
 * loader that turns a page-table entry into an HTAB entry.
 *
 * An entry is written with its valid word last and removed valid word
 * first, each followed by sync, so that the processor's table search never
 * sees half an entry. Until the storage exceptions have a miss path, kernel
 * mappings are loaded into the table when they are made (ppc_hash_preload).
 */
#include <asm/cmpxchg.h>
#include <asm/cputable.h>
#include <asm/irqflags.h>
#include <asm/linear_map.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/spr.h>
#include <norva/errno.h>

extern "C" {
ppc_htab_geom ppc_htab;
u32 ppc_hpte_next_slot;
bool ppc_hash_preload = true;
}

namespace
{

/*
 * The entry of ea in the PTE page a directory entry names: user
 * directories hold physical addresses, the kernel's kernel addresses.
 */
inline u32 *table_entry(u32 dir, unsigned long ea)
{
	u32 table = dir & PTE_RPN_MASK;
	if (!table)
		return nullptr;
	u32 *base = ea < TASK_SIZE ? static_cast<u32 *>(__va(table))
				   : reinterpret_cast<u32 *>(uintptr_t(table));
	return base + pte_index(ea);
}

inline u32 hpte_word0(u32 vsid, unsigned long ea)
{
	return HPTE_V | ((vsid << 7) & HPTE_VSID) | u32((ea >> 22) & HPTE_API);
}

inline ppc_hpte *primary_group(u32 vsid, unsigned long ea)
{
	u32 hash = (vsid & 0x7ffff) ^ u32((ea >> 12) & 0xffff);
	return ppc_htab.base + (hash & ppc_htab.mask) * HPTES_PER_GROUP;
}

/* The secondary group: the primary's address with the masked hash bits inverted. */
inline ppc_hpte *secondary_group(ppc_hpte *primary)
{
	size_t index = size_t(primary - ppc_htab.base) / HPTES_PER_GROUP;
	return ppc_htab.base + (index ^ ppc_htab.mask) * HPTES_PER_GROUP;
}

ppc_hpte *group_find(ppc_hpte *group, u32 w0)
{
	for (unsigned i = 0; i < HPTES_PER_GROUP; i++)
		if (be32_to_cpu(group[i].w0) == w0)
			return &group[i];
	return nullptr;
}

ppc_hpte *group_free(ppc_hpte *group)
{
	for (unsigned i = 0; i < HPTES_PER_GROUP; i++)
		if (!(be32_to_cpu(group[i].w0) & HPTE_V))
			return &group[i];
	return nullptr;
}

ppc_hpte *search(u32 vsid, unsigned long ea)
{
	u32 w0 = hpte_word0(vsid, ea);
	ppc_hpte *p = primary_group(vsid, ea);
	ppc_hpte *e = group_find(p, w0);
	if (!e)
		e = group_find(secondary_group(p), w0 | HPTE_H);
	return e;
}

void hpte_invalidate(ppc_hpte *e)
{
	e->w0 = cpu_to_be32(0);
	ppc_sync();
}

} // namespace

extern "C" {

void ppc_htab_set(ppc_hpte *base, phys_addr_t phys, u32 groups)
{
	ppc_htab.base = base;
	ppc_htab.phys = phys;
	ppc_htab.mask = groups - 1;
}

u32 ppc_vsid(u32 context, unsigned long ea)
{
	return (context * CTX_VSID_MUL + u32(ea >> 28) * SR_VSID_STEP) & SR_VSID;
}

ppc_hpte *ppc_hpte_find(u32 vsid, unsigned long ea)
{
	return ppc_htab.base ? search(vsid, ea) : nullptr;
}

void ppc_create_hpte(u32 vsid, unsigned long ea, u32 pte, u32 old)
{
	u32 w1 = pte & ~3u;
	if (ea < TASK_SIZE) {
		/* User pages: read-only until dirty, so that the first store faults. */
		u32 pp = 3;
		if ((pte & (_PAGE_RW | _PAGE_DIRTY)) == (_PAGE_RW | _PAGE_DIRTY))
			pp = 1;
		w1 |= pp;
	}
	w1 &= ~u32(_PAGE_SPECIAL | _PAGE_RW | _PAGE_EXEC | _PAGE_READ);
	if (!cpu_has_feature(CPU_FTR_NEED_COHERENT))
		w1 &= ~u32(_PAGE_COHERENT);
	u32 w0 = hpte_word0(vsid, ea);

	ppc_hpte *p = primary_group(vsid, ea);
	if (old & _PAGE_HASHPTE) {
		tlbie(ea);
		ppc_hpte *e = search(vsid, ea);
		if (e) {
			e->w1 = cpu_to_be32(w1);
			ppc_sync();
			return;
		}
	}

	ppc_hpte *slot = group_free(p);
	if (!slot) {
		slot = group_free(secondary_group(p));
		if (slot)
			w0 |= HPTE_H;
	}
	if (!slot) {
		ppc_hpte_next_slot = (ppc_hpte_next_slot + 8) & 0x38;
		slot = p + ppc_hpte_next_slot / sizeof(ppc_hpte);
		hpte_invalidate(slot);
	}
	slot->w1 = cpu_to_be32(w1);
	ppc_sync();
	slot->w0 = cpu_to_be32(w0);
	ppc_sync();
}

int ppc_hash_page(u32 access, unsigned long ea, bool user, u32 *user_pgdir)
{
	u32 *pgdir = user_pgdir;
	if (ea >= TASK_SIZE) {
		if (user)
			return -EFAULT;
		pgdir = ppc_kernel_pgdir;
	}
	if (!pgdir || !ppc_htab.base)
		return -EFAULT;
	u32 *ptep = table_entry(pgdir[pgd_index(ea)], ea);
	if (!ptep)
		return -EFAULT;

	u32 old = *ptep, pte;
	for (;;) {
		if ((old & access) != access)
			return -EFAULT;
		pte = old | _PAGE_ACCESSED | _PAGE_HASHPTE;
		if (access & _PAGE_RW)
			pte |= _PAGE_DIRTY;
		u32 prev = arch_cmpxchg32(ptep, old, pte);
		if (prev == old)
			break;
		old = prev;
	}
	ppc_create_hpte(mfsr(unsigned(ea >> 28)) & SR_VSID, ea, pte, old);
	return 0;
}

void ppc_add_hash_page(u32 context, unsigned long ea, u32 *ptep)
{
	if (!ppc_htab.base)
		return;
	unsigned long flags = arch_local_irq_save();
	u32 old = ppc_pte_update(ptep, 0, _PAGE_HASHPTE);
	if (!(old & _PAGE_HASHPTE))
		ppc_create_hpte(ppc_vsid(context, ea), ea, old | _PAGE_HASHPTE, old);
	arch_local_irq_restore(flags);
}

void ppc_flush_hash_pages(u32 context, unsigned long ea, u32 pgd_entry, unsigned count)
{
	u32 *ptep = table_entry(pgd_entry, ea);
	if (!ptep)
		return;
	unsigned long flags = arch_local_irq_save();
	for (; count; count--, ea += 0x1000, ptep++) {
		if (!(*ptep & _PAGE_HASHPTE))
			continue;
		ppc_pte_update(ptep, _PAGE_HASHPTE, 0);
		if (ppc_htab.base) {
			ppc_hpte *e = search(ppc_vsid(context, ea), ea);
			if (e)
				e->w0 = cpu_to_be32(0);
		}
		ppc_sync();
		tlbie(ea);
		ppc_sync();
	}
	arch_local_irq_restore(flags);
}

void ppc_flush_tlb_all(void)
{
	/* tlbie drops one congruence class of both TLBs: one page of each class. */
	for (unsigned long i = 0; i < TLB_CONGRUENCE_CLASSES; i++)
		tlbie(i << 12);
	ppc_sync();
}

} // extern "C"
