/*
 * The 750CL's translation: block address translations (BATs), the hashed
 * page table (HTAB) that the processor searches on a TLB miss, segment
 * registers and the per-address-space context numbers.
 */
#pragma once

#include <asm/hash_defs.h>
#include <norva/byteorder.h>
#include <norva/types.h>

/* BAT words. */
#define BAT_VS       0x2 /* valid in supervisor state */
#define BAT_VP       0x1 /* valid in user state */
#define BAT_PP_RO    0x1
#define BAT_PP_RW    0x2
#define BAT_WIMG     0x78
#define BAT_BL_SHIFT 2
#define BAT_MIN_SIZE 0x20000ul    /* 128 KB */
#define BAT_MAX_SIZE 0x10000000ul /* 256 MB */
#define NUM_BATS     8

/* One BAT number's four words, in the order the reload writes them. */
struct ppc_bat {
	u32 ibatu, ibatl, dbatu, dbatl;
};
static_assert(sizeof(ppc_bat) == 16);

/* A data BAT's mapping: virtual start, virtual end (inclusive), physical start. */
struct ppc_bat_map {
	unsigned long start, limit;
	phys_addr_t phys;
};

/* One HTAB entry as the processor reads it (big-endian). */
struct ppc_hpte {
	be32 w0, w1;
};
static_assert(sizeof(ppc_hpte) == 8);
#define HPTES_PER_GROUP 8

/* The table's geometry. */
struct ppc_htab_geom {
	ppc_hpte *base;   /* kernel address of the table, aligned to its size */
	phys_addr_t phys; /* HTABORG */
	u32 mask;         /* groups - 1 */
	u32 mb, mb2;      /* mask-begin fields for the miss path's rotate instructions */
};
static_assert(__builtin_offsetof(ppc_htab_geom, base) == HTAB_BASE);
static_assert(__builtin_offsetof(ppc_htab_geom, phys) == HTAB_PHYS);
static_assert(__builtin_offsetof(ppc_htab_geom, mask) == HTAB_MASK);

/* Per address space: context id (all ones: none) and segment 0's value. */
#define MMU_NO_CONTEXT   0xffffffffu
#define MMU_CONTEXTS     32768
#define MMU_LAST_CONTEXT 0x7fff
struct ppc_mm_context {
	u32 id;
	u32 sr0;
};

/*
 * What the architecture uses of an address space, carried in the memory
 * manager's address-space record: the page directory (kernel address),
 * the MMU context and the mask of processors that have run in it (bit 0:
 * the only one).
 */
struct ppc_mm_arch {
	u32 *pgd;
	ppc_mm_context context;
	unsigned long cpu_mask;
};

struct task_struct;

/* Segment values: n x 0x111 for the kernel's boot segments. */
#define SR_VSID_STEP 0x111u
#define CTX_VSID_MUL 0x3810u

/* TLB congruence classes of the 750CL: 64 per TLB, selected by EA bits 14-19. */
#define TLB_CONGRUENCE_CLASSES 64

extern "C" {
/* The BAT image loaded by head_load_mmu and head_reload_bats, and the data mappings. */
extern ppc_bat ppc_bats[NUM_BATS];
extern ppc_bat_map ppc_bat_addrs[NUM_BATS];
/* The final SDR1 value, loaded by head_load_mmu. */
extern u32 ppc_sdr1;
extern ppc_htab_geom ppc_htab;
/* Next primary-group slot to replace when both groups are full (byte offset 0 ... 0x38). */
extern u32 ppc_hpte_next_slot;
/* Total and low memory seen by the MMU set-up. */
extern phys_addr_t ppc_total_memory, ppc_total_lowmem;

/* BATs. */
unsigned long ppc_block_size(unsigned long base, unsigned long top);
/* The first BAT number whose data pair is unused, or -1. */
[[nodiscard]] int ppc_find_free_bat(void);
void setbat(int index, unsigned long virt, phys_addr_t phys, unsigned long size, u32 prot);
void ppc_setibat(int index, unsigned long virt, phys_addr_t phys, unsigned long size, u32 prot);
void ppc_clear_ibat(int index);
phys_addr_t ppc_v_block_mapped(unsigned long va);
unsigned long ppc_p_block_mapped(phys_addr_t pa);
unsigned long ppc_mmu_mapin_ram(unsigned long base, unsigned long top);
void ppc_mark_initmem_nx(void);
void ppc_mark_rodata_ro(void);
/* Once start-up is over: the progress hook prints to the log, text is re-mapped. */
void ppc_free_initmem(void);
void ppc_progress_to_log(const char *s, unsigned short code);

/* Start-up. */
void ppc_mmu_init(void);
void MMU_init_hw(void);
void ppc_mmu_init_hw_patch(void);
void ppc_initial_memory_limit(phys_addr_t base, phys_addr_t size);
/* Group count for a memory size: 1024 below 32 MB, else memory / 32768 rounded down to a power of
 * two. */
u32 ppc_htab_groups(phys_addr_t total_memory);

/* The hashed page table. */
void ppc_htab_set(ppc_hpte *base, phys_addr_t phys, u32 groups);
void ppc_create_hpte(u32 vsid, unsigned long ea, u32 pte, u32 old);
[[nodiscard]] int ppc_hash_page(u32 access, unsigned long ea, bool user, u32 *user_pgdir);
void ppc_add_hash_page(u32 context, unsigned long ea, u32 *ptep);
void ppc_flush_hash_pages(u32 context, unsigned long ea, u32 pgd_entry, unsigned count);
/* The hardware search: the entry that translates (vsid, ea), or null. */
ppc_hpte *ppc_hpte_find(u32 vsid, unsigned long ea);
/* Whether kernel mappings are loaded into the table as they are made. */
extern bool ppc_hash_preload;

/* TLB. */
void ppc_flush_tlb_all(void);

/* Contexts. */
[[nodiscard]] int ppc_init_new_context(ppc_mm_context *ctx);
void ppc_destroy_context(ppc_mm_context *ctx);
void ppc_switch_mmu_context(const ppc_mm_context *ctx);
/*
 * Switches task to the address space next (from prev): marks the processor
 * in next's mask, points the task's pgdir_phys word at next's directory and,
 * unless prev is next, loads next's user segments (no context id: panic).
 */
void ppc_switch_mm(ppc_mm_arch *prev, ppc_mm_arch *next, task_struct *task);
void ppc_context_reset(void);
/* Run at exit before an address space is torn down; nothing to do on this processor. */
struct mm_struct;
void mm_arch_exit_hook(mm_struct *mm);
/* The VSID of an address in an address space (context 0: the kernel's boot segments). */
u32 ppc_vsid(u32 context, unsigned long ea);

/* Assembly of the entry code. */
void head_reload_bats(void);
}
