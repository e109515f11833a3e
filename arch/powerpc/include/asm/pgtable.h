/*
 * The kernel's two-level page tables: the 32-bit entry (ppc_pte), the
 * protection values, the kernel directory, the fixed-mapping area, and the
 * operations that enter kernel pages and I/O mappings.
 */
#pragma once

#include <asm/hash_defs.h>
#include <asm/page.h>
#include <norva/types.h>

typedef u32 ppc_pte;

struct mm_struct;
struct vm_area_struct;
struct tlb_gather;
struct page;
struct kmem_cache;

#define _PAGE_WIMG   (_PAGE_WRITETHRU | _PAGE_NO_CACHE | _PAGE_COHERENT | _PAGE_GUARDED)
#define PTE_RPN_MASK 0xfffff000u

/* Kernel protections. */
#define PAGE_KERNEL     0x595u /* writable, accessed, dirty, coherent, readable, present */
#define PAGE_KERNEL_X   0x795u /* kernel text */
#define PAGE_KERNEL_NCG 0x5adu /* I/O: cache-inhibited and guarded */
#define PAGE_KERNEL_NC  0x5a5u /* write-combining I/O */
#define PAGE_KERNEL_WT  0x5d5u /* write-through I/O */

/* Memory-area access flags, the index of vm_get_page_prot. */
#define VM_READ   0x1
#define VM_WRITE  0x2
#define VM_EXEC   0x4
#define VM_SHARED 0x8

/* The address-space layout. */
#define KERNEL_START            PAGE_OFFSET
#define PGDIR_SHIFT             22
#define PTRS_PER_PTE            1024
#define PTRS_PER_PGD            1024
#define IOREMAP_TOP             0xffbdf000ul /* early I/O mappings are taken downwards from here */
#define FIXADDR_START           0xff800000ul /* the fixed-mapping area: the top 8 MB */
#define EARLY_IOREMAP_BASE      0xffbe0000ul
#define EARLY_IOREMAP_SLOTS     16
#define EARLY_IOREMAP_SLOT_SIZE 0x40000ul
/*
 * The code-patching window: the page between the early I/O top (exclusive)
 * and the first early I/O slot, which neither ever takes. Its page table is
 * a static page of the image (the fixed-mapping area's first).
 */
#define PATCH_WINDOW_ADDR IOREMAP_TOP
static_assert(PATCH_WINDOW_ADDR + 0x1000 == EARLY_IOREMAP_BASE);
/*
 * The module area below the linear map, and the virtual-allocation range:
 * from the end of the linear map plus 16 MB, rounded down to 16 MB, up to
 * the bottom of the I/O mappings.
 */
#define MODULES_START  0xbc000000ul
#define MODULES_END    0xc0000000ul
#define VMALLOC_OFFSET 0x1000000ul

static inline unsigned pgd_index(unsigned long va)
{
	return unsigned(va >> PGDIR_SHIFT);
}
static inline unsigned pte_index(unsigned long va)
{
	return unsigned(va >> 12) & (PTRS_PER_PTE - 1);
}

extern "C" {
/*
 * The kernel directory: one word per 4 MB, 0 or the kernel address of a
 * page table of 1024 entries.
 */
extern u32 ppc_kernel_pgdir[PTRS_PER_PGD];
/* The two static page tables of the fixed-mapping area. */
extern ppc_pte ppc_fixmap_pte[2][PTRS_PER_PTE];
/* The window addresses of the early I/O mapping slots. */
extern unsigned long ppc_early_ioremap_slot[EARLY_IOREMAP_SLOTS];
/* The current bottom of the early I/O mappings. */
extern unsigned long ppc_ioremap_bot;

u32 vm_get_page_prot(unsigned long vm_flags);
u32 ppc_phys_mem_access_prot(unsigned long pfn, unsigned long size, u32 prot);
bool ppc_kernel_read_allowed(unsigned long addr);

/* The first address of the virtual-allocation range, and the whole test. */
unsigned long ppc_vmalloc_start(void);
bool ppc_in_vmalloc_or_modules(unsigned long addr);

/* Atomically clears, then sets bits of an entry; returns the old entry. */
ppc_pte ppc_pte_update(ppc_pte *ptep, u32 clear, u32 set);

/* Actions of ppc_change_memory_attr. */
enum ppc_memory_attr {
	PPC_ATTR_RO = 0,
	PPC_ATTR_RW = 1,
	PPC_ATTR_NX = 2,
	PPC_ATTR_X = 3,
	PPC_ATTR_NP = 4,
	PPC_ATTR_P = 5,
	PPC_ATTR_ROX = 6,
};
/*
 * Changes the attributes of pages mapped in the virtual-allocation or
 * module range. 0; -EINVAL for a range outside both or an unknown action
 * (with a one-time warning), or for a range with no page table somewhere
 * (then nothing is changed).
 */
[[nodiscard]] int ppc_change_memory_attr(unsigned long addr, unsigned long pages, int action);

/*
 * Writes nr entries for consecutive pages through the set-entry filter,
 * keeping each slot's hashed bit (mm: the user address space, or null).
 */
void ppc_set_ptes(mm_struct *mm, unsigned long addr, ppc_pte *ptep, ppc_pte pte, unsigned nr);
[[nodiscard]] int ppc_map_kernel_page(unsigned long va, phys_addr_t pa, u32 prot);
void ppc_unmap_kernel_page(unsigned long va);
/* The entry of va in the kernel tables, or null without a page table. */
ppc_pte *ppc_kernel_pte(unsigned long va);
void ppc_flush_tlb_kernel_range(unsigned long start, unsigned long end);

void *early_alloc_pgtable(unsigned long size);
ppc_pte *ppc_early_pte_alloc(u32 *pgd_entry, unsigned long va);
void ppc_mapin_ram(void);
void ppc_early_fixmap_init(void);

/*
 * The user-page operations: hash-table and TLB flushes of user pages, the
 * preload after a fault, the access-bit update, page-table pages, and the
 * page clear and copy for user pages.
 */
void ppc_update_mmu_cache(vm_area_struct *area, unsigned long addr, ppc_pte *ptep, unsigned nr);
void ppc_flush_range(mm_struct *mm, unsigned long start, unsigned long end);
void ppc_flush_tlb_page(vm_area_struct *area, unsigned long addr);
void ppc_flush_tlb_mm(mm_struct *mm);
void ppc_tlb_flush_gather(tlb_gather *gather);
/* ORs the access bits of entry into *ptep; non-zero when it changed. */
int ppc_pte_update_access_bits(vm_area_struct *area, unsigned long addr, ppc_pte *ptep,
			       ppc_pte entry);
/* One zeroed page-table page (kernel: 1 for kernel tables), or null. */
page *ppc_pgtable_page_alloc(mm_struct *mm, int kernel);
/*
 * Drops a fragment of a page-table page and frees it with the last one: a
 * user table marked for deferred freeing after a grace period.
 */
void ppc_pgtable_page_free(page *table, int kernel);
/* Page-table blocks smaller than a page: one cache per size order 0-15. */
#define PGTABLE_CACHE_ORDERS 16
/* Creates the cache of blocks of 4 << order bytes (at least 16) if missing. */
void ppc_pgtable_cache_add(unsigned order);
/* The cache of that order, or null before ppc_pgtable_cache_add. */
kmem_cache *ppc_pgtable_cache(unsigned order);
void ppc_page_zero_user(void *kaddr, unsigned long uaddr, page *p);
void ppc_page_copy_user(void *to, const void *from, unsigned long uaddr, page *to_page);
/* Makes len bytes written into a user page at uaddr's offset visible to instruction fetch. */
void ppc_icache_sync_user(vm_area_struct *area, page *p, unsigned long uaddr, unsigned long len);
/* The kernel setting "randomize_va_space": 0 turns address randomisation off. */
extern int randomize_va_space;
/* A stack top lowered by a random 0..4095 bytes (unless randomisation is off), 16-aligned. */
unsigned long ppc_randomize_stack_top(unsigned long top);

void *__ioremap_caller(phys_addr_t addr, unsigned long size, u32 prot, void *caller);
void *ioremap(phys_addr_t addr, unsigned long size);
void *ppc_ioremap_wc(phys_addr_t addr, unsigned long size);
void *ppc_ioremap_wt(phys_addr_t addr, unsigned long size);
void *ppc_ioremap_prot(phys_addr_t addr, unsigned long size, u32 flags);
void iounmap(volatile void *addr);
}
