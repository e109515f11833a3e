/*
 * The kernel's page tables: the protection table, entering and removing
 * kernel pages, the mapping of low memory that the BATs do not cover, the
 * fixed-mapping area, and I/O mappings. Page-table pages come from the
 * early allocator; the hashed page table is told of every change.
 */
#include <asm/cacheflush.h>
#include <asm/current.h>
#include <asm/cputable.h>
#include <asm/linear_map.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/spr.h>
#include <asm/cmpxchg.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/io.h>
#include <norva/kernel.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/sched.h>
#include <norva/vmalloc.h>

extern "C" {
alignas(4096) u32 ppc_kernel_pgdir[PTRS_PER_PGD];
alignas(4096) ppc_pte ppc_fixmap_pte[2][PTRS_PER_PTE];
unsigned long ppc_early_ioremap_slot[EARLY_IOREMAP_SLOTS];
unsigned long ppc_ioremap_bot = IOREMAP_TOP;
}

namespace
{

/* By memory-area access bits (read 1, write 2, execute 4, shared 8). */
constexpr u32 protection_map[16] = {
    0x111, 0x115, 0x115, 0x115, 0x311, 0x315, 0x315, 0x315,
    0x111, 0x115, 0x515, 0x515, 0x311, 0x315, 0x715, 0x715,
};

/* Makes a user page's instructions coherent before it is mapped. */
void flush_icache_page(phys_addr_t pa)
{
	uintptr_t p = reinterpret_cast<uintptr_t>(__va(pa & PTE_RPN_MASK));
	flush_icache_lines(p, p + PAGE_SIZE);
}

/*
 * A user entry of a page whose instructions were never made coherent
 * flushes the data cache and invalidates the instruction cache over the
 * folio once, then marks it (the mark goes when the page is freed or
 * written by a page clear or copy).
 */
ppc_pte set_pte_filter(unsigned long addr, ppc_pte pte)
{
	pte &= ~u32(_PAGE_HASHPTE);
	if (!(pte & _PAGE_PRESENT) || (pte & (_PAGE_SPECIAL | _PAGE_NO_CACHE)) ||
	    addr >= TASK_SIZE || cpu_has_feature(CPU_FTR_COHERENT_ICACHE) ||
	    !memblock_addr_in_memory(pte & PTE_RPN_MASK))
		return pte;
	page *p = pfn_to_page(pte >> PAGE_SHIFT);
	if (p->flags & (1ul << PG_reserved))
		return pte;
	folio *f = page_folio(p);
	if (folio_test_flag(f, PG_arch_1))
		return pte;
	phys_addr_t first = phys_addr_t(page_to_pfn(&f->head)) << PAGE_SHIFT;
	for (unsigned i = 0; i < folio_nr_pages(f); i++)
		flush_icache_page(first + i * PAGE_SIZE);
	folio_set_flag(f, PG_arch_1);
	return pte;
}

/* The bits each action of ppc_change_memory_attr clears and sets, by action. */
struct attr_change {
	u32 clear, set;
};
constexpr attr_change attr_changes[] = {
    {_PAGE_RW, 0},               /* PPC_ATTR_RO */
    {0, _PAGE_RW | _PAGE_DIRTY}, /* PPC_ATTR_RW */
    {_PAGE_EXEC, 0},             /* PPC_ATTR_NX */
    {0, _PAGE_EXEC},             /* PPC_ATTR_X */
    {_PAGE_PRESENT, 0},          /* PPC_ATTR_NP */
    {0, _PAGE_PRESENT},          /* PPC_ATTR_P */
    {_PAGE_RW, _PAGE_EXEC},      /* PPC_ATTR_ROX */
};
static_assert(ARRAY_SIZE(attr_changes) == PPC_ATTR_ROX + 1);

/* Whether [addr, addr + size) lies inside [start, end). */
bool range_within(unsigned long addr, unsigned long size, unsigned long start, unsigned long end)
{
	return addr >= start && addr < end && size <= end - addr;
}

} // namespace

extern "C" {

unsigned long ppc_vmalloc_start(void)
{
	/* Until the set-up knows where the linear map ends, the range is empty. */
	if (!high_memory)
		return ppc_ioremap_bot;
	unsigned long end = reinterpret_cast<unsigned long>(high_memory);
	return ALIGN_DOWN(end + VMALLOC_OFFSET, VMALLOC_OFFSET);
}

bool ppc_in_vmalloc_or_modules(unsigned long addr)
{
	return range_within(addr, 1, MODULES_START, MODULES_END) ||
	       range_within(addr, 1, ppc_vmalloc_start(), ppc_ioremap_bot);
}

ppc_pte ppc_pte_update(ppc_pte *ptep, u32 clear, u32 set)
{
	ppc_pte old = *ptep;
	for (;;) {
		ppc_pte prev = arch_cmpxchg32(ptep, old, (old & ~clear) | set);
		if (prev == old)
			return old;
		old = prev;
	}
}

int ppc_change_memory_attr(unsigned long addr, unsigned long pages, int action)
{
	if (!pages)
		return 0;
	if (WARN_ONCE(action < 0 || unsigned(action) >= ARRAY_SIZE(attr_changes),
		      "%s: unknown action %d\n", "ppc_change_memory_attr", action))
		return -EINVAL;
	addr &= PAGE_MASK;
	bool in_range =
	    pages <= (~0ul >> PAGE_SHIFT) &&
	    (range_within(addr, pages << PAGE_SHIFT, MODULES_START, MODULES_END) ||
	     range_within(addr, pages << PAGE_SHIFT, ppc_vmalloc_start(), ppc_ioremap_bot));
	if (WARN_ON_ONCE(!in_range))
		return -EINVAL;

	/* Every page table first, so that a hole changes nothing. */
	unsigned long end = addr + (pages << PAGE_SHIFT);
	for (unsigned long va = addr; va < end;
	     va = ALIGN_DOWN(va, 1ul << PGDIR_SHIFT) + (1ul << PGDIR_SHIFT)) {
		u32 entry = ppc_kernel_pgdir[pgd_index(va)];
		if (!entry)
			return -EINVAL;
		BUG_ON(entry & ~PTE_RPN_MASK); /* a block mapping, not a page table */
	}
	const attr_change &c = attr_changes[action];
	for (unsigned long va = addr; va != end; va += PAGE_SIZE) {
		ppc_pte *ptep = ppc_kernel_pte(va);
		if (!*ptep)
			continue;
		ppc_pte_update(ptep, c.clear, c.set);
		ppc_flush_tlb_kernel_range(va, va + PAGE_SIZE);
	}
	return 0;
}

u32 vm_get_page_prot(unsigned long vm_flags)
{
	return protection_map[vm_flags & 0xf];
}

u32 ppc_phys_mem_access_prot(unsigned long pfn, unsigned long size, u32 prot)
{
	if (ppc_md.phys_mem_access_prot)
		return ppc_md.phys_mem_access_prot(pfn, size, prot);
	if (!memblock_addr_in_memory(phys_addr_t(pfn << 12)))
		prot = (prot & ~u32(_PAGE_WIMG)) | _PAGE_NO_CACHE | _PAGE_GUARDED;
	return prot;
}

bool ppc_kernel_read_allowed(unsigned long addr)
{
	return addr >= TASK_SIZE;
}

void ppc_set_ptes(mm_struct *, unsigned long addr, ppc_pte *ptep, ppc_pte pte, unsigned nr)
{
	for (; nr; nr--, addr += 0x1000, ptep++, pte += 0x1000)
		*ptep = (*ptep & _PAGE_HASHPTE) | set_pte_filter(addr, pte);
}

void *early_alloc_pgtable(unsigned long size)
{
	return memblock_alloc_must(size, size, "early_alloc_pgtable");
}

ppc_pte *ppc_early_pte_alloc(u32 *pgd_entry, unsigned long va)
{
	if (!*pgd_entry)
		*pgd_entry = u32(reinterpret_cast<uintptr_t>(early_alloc_pgtable(4096)));
	return reinterpret_cast<ppc_pte *>(uintptr_t(*pgd_entry & PTE_RPN_MASK)) + pte_index(va);
}

ppc_pte *ppc_kernel_pte(unsigned long va)
{
	u32 table = ppc_kernel_pgdir[pgd_index(va)] & PTE_RPN_MASK;
	if (!table)
		return nullptr;
	return reinterpret_cast<ppc_pte *>(uintptr_t(table)) + pte_index(va);
}

int ppc_map_kernel_page(unsigned long va, phys_addr_t pa, u32 prot)
{
	/* Page tables come from the early allocator until the page allocator exists. */
	ppc_pte *ptep = ppc_early_pte_alloc(&ppc_kernel_pgdir[pgd_index(va)], va);
	BUG_ON((*ptep & (_PAGE_PRESENT | _PAGE_HASHPTE)) && prot);
	ppc_set_ptes(nullptr, va, ptep, (pa & PTE_RPN_MASK) | prot, 1);
	if (ppc_hash_preload && (prot & _PAGE_PRESENT))
		ppc_add_hash_page(0, va, ptep);
	return 0;
}

void ppc_unmap_kernel_page(unsigned long va)
{
	ppc_pte *ptep = ppc_kernel_pte(va);
	if (!ptep)
		return;
	*ptep &= _PAGE_HASHPTE;
	ppc_flush_hash_pages(0, va & PAGE_MASK, ppc_kernel_pgdir[pgd_index(va)], 1);
}

void ppc_flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	start &= PAGE_MASK;
	if (end - start > PAGE_SIZE) {
		ppc_flush_tlb_all();
		return;
	}
	u32 pgd = ppc_kernel_pgdir[pgd_index(start)];
	ppc_pte *ptep = ppc_kernel_pte(start);
	if (ptep && (*ptep & _PAGE_HASHPTE))
		ppc_flush_hash_pages(0, start, pgd, 1);
	else
		tlbie(start);
}

void ppc_mapin_ram(void)
{
	phys_addr_t lowmem_end = memblock_memory_start() + ppc_total_lowmem;
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const memblock_region &r = memblock.memory.regions[i];
		if (r.flags & REGION_NO_MAP)
			continue;
		phys_addr_t base = r.base, top = min(r.base + r.size, lowmem_end);
		if (base >= top)
			continue;
		unsigned long pa = ppc_mmu_mapin_ram(base, top);
		for (; pa < top; pa += PAGE_SIZE) {
			unsigned long va = KERNEL_START + pa;
			u32 prot = ppc_is_kernel_text(va) ? PAGE_KERNEL_X : PAGE_KERNEL;
			if (ppc_map_kernel_page(va, phys_addr_t(pa), prot))
				break;
		}
	}
}

void ppc_early_fixmap_init(void)
{
	ppc_kernel_pgdir[pgd_index(FIXADDR_START)] =
	    u32(reinterpret_cast<uintptr_t>(ppc_fixmap_pte[0]));
	ppc_kernel_pgdir[pgd_index(FIXADDR_START) + 1] =
	    u32(reinterpret_cast<uintptr_t>(ppc_fixmap_pte[1]));
	for (unsigned i = 0; i < EARLY_IOREMAP_SLOTS; i++) {
		BUG_ON(ppc_early_ioremap_slot[i] &&
		       ppc_early_ioremap_slot[i] !=
			   EARLY_IOREMAP_BASE + i * EARLY_IOREMAP_SLOT_SIZE);
		ppc_early_ioremap_slot[i] = EARLY_IOREMAP_BASE + i * EARLY_IOREMAP_SLOT_SIZE;
	}
}

void *__ioremap_caller(phys_addr_t addr, unsigned long size, u32 prot, void *caller)
{
	phys_addr_t p = addr & PAGE_MASK;
	u64 end = ALIGN(u64(addr) + size, u64(PAGE_SIZE));
	if (end > u64(~phys_addr_t(0)) + 1 || end == p)
		return nullptr;
	unsigned long span = (unsigned long)(end - p);
	unsigned long offset = addr & ~PAGE_MASK;

	unsigned long v = ppc_p_block_mapped(p);
	if (v)
		return reinterpret_cast<void *>(v + offset);
	if (vmalloc_ready())
		return ioremap_in_vmalloc_for(addr, size, prot & ~u32(_PAGE_EXEC), caller);

	/*
	 * Before the virtual-area allocator exists the mapping is taken
	 * downwards from the early I/O top, one kernel page at a time.
	 */
	_printk(KERN_WARNING "ioremap() called early from %pS. Use early_ioremap() instead\n",
		caller);
	if (span > ppc_ioremap_bot - (KERNEL_START + ppc_total_lowmem))
		return nullptr; /* it would reach the linear map */
	v = ppc_ioremap_bot - span;
	for (unsigned long i = 0; i < span; i += PAGE_SIZE) {
		if (ppc_map_kernel_page(v + i, phys_addr_t(p + i), prot & ~u32(_PAGE_EXEC))) {
			WARN_ONCE(1, "%s: failed to map 0x%08x\n", "__ioremap_caller",
				  unsigned(p + i));
			return nullptr;
		}
	}
	ppc_ioremap_bot = v;
	return reinterpret_cast<void *>(v + offset);
}

void *ioremap(phys_addr_t addr, unsigned long size)
{
	return __ioremap_caller(addr, size, PAGE_KERNEL_NCG, __builtin_return_address(0));
}

void *ppc_ioremap_wc(phys_addr_t addr, unsigned long size)
{
	return __ioremap_caller(addr, size, PAGE_KERNEL_NC, __builtin_return_address(0));
}

void *ppc_ioremap_wt(phys_addr_t addr, unsigned long size)
{
	return __ioremap_caller(addr, size, PAGE_KERNEL_WT, __builtin_return_address(0));
}

void *ppc_ioremap_prot(phys_addr_t addr, unsigned long size, u32 flags)
{
	u32 prot = flags & 0xfff;
	if (prot & _PAGE_RW)
		prot |= _PAGE_DIRTY;
	return __ioremap_caller(addr, size, prot, __builtin_return_address(0));
}

void iounmap(volatile void *addr)
{
	/*
	 * Block-mapped windows and the early page mappings (below the I/O top,
	 * outside the vmalloc range) stay as long as the kernel.
	 */
	if (vmalloc_ready())
		iounmap_in_vmalloc(addr);
}

/* 1: stacks and mappings are randomised, the break is not (2 moves it too). */
int randomize_va_space = 1;

unsigned long ppc_randomize_stack_top(unsigned long top)
{
	constexpr unsigned ADDR_NO_RANDOMIZE = 0x0040000;
	if (randomize_va_space && !(get_current()->personality & ADDR_NO_RANDOMIZE))
		top -= get_random_u32_below(PAGE_SIZE);
	return top & ~15ul;
}

void ppc_icache_sync_user(vm_area_struct *, page *p, unsigned long uaddr, unsigned long len)
{
	char *base = static_cast<char *>(page_address(p)) + (uaddr & ~PAGE_MASK);
	uintptr_t first = reinterpret_cast<uintptr_t>(base) & ~uintptr_t(L1_CACHE_BYTES - 1);
	flush_icache_lines(first, reinterpret_cast<uintptr_t>(base) + len);
}

} // extern "C"
