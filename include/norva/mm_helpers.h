/*
 * Memory utility helpers: copies of strings and blocks into new
 * allocations, copies from user memory, copies that must not fault, the
 * commit charge and its overcommit policy, the argument checks of the
 * mapping entry points and randomised placement (mm/util.cc).
 */
#pragma once

#include <norva/gfp.h>
#include <norva/mm_types.h>
#include <norva/types.h>

struct file;
struct folio;
struct mm_struct;
struct page;
struct resource_limit;
struct task_struct;

/* The overcommit policies ("overcommit_memory"). */
#define OVERCOMMIT_GUESS  0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER  2

/*
 * A page record and its folio's first records copied at one moment: the
 * folio image holds the head, the first tail and, for a folio of more than
 * two pages, the second tail.
 */
struct page_snapshot_record {
	page folio_image[4];
	page page_copy;
	unsigned long pfn;
	unsigned long index; /* the page's place in its folio */
	u32 flags;
};
#define PAGE_SNAPSHOT_FAITHFUL      0x1u /* the copies agree with each other */
#define PAGE_SNAPSHOT_IN_FREE_BLOCK 0x2u /* the page lies in a free block */
/* Copies tried before the snapshot gives up on the folio. */
#define PAGE_SNAPSHOT_ATTEMPTS 6

extern "C" {
/* Copies of strings and blocks in kmalloc memory, or null. */
char *kstrdup(const char *s, gfp_mask gfp);
char *kstrndup(const char *s, size_t max, gfp_mask gfp);
/* A string of the kernel's read-only data is returned (and kept) as it is. */
const char *kstrdup_const(const char *s, gfp_mask gfp);
void kfree_const(const void *p);
/* Whether p lies in the kernel image's read-only data. */
bool in_kernel_rodata(const void *p);
void *kmemdup_noprof(const void *src, size_t len, gfp_mask gfp);
char *kmemdup_nul(const char *s, size_t len, gfp_mask gfp);
void *kmemdup_array(const void *src, size_t count, size_t size, gfp_mask gfp);
void *vmalloc_array_noprof(size_t count, size_t size);

/* Copies of user memory: the block, or an error pointer (-ENOMEM, -EFAULT, -EINVAL). */
void *memdup_user(const void *src, size_t len);
void *memdup_user_nul(const void *src, size_t len);
void *vmemdup_user(const void *src, size_t len);
char *strndup_user(const char *s, long n);

/* Copies that never take a fault: 0, -EFAULT, or -ERANGE for a source that is not kernel memory. */
[[nodiscard]] int copy_from_kernel_faultsafe(void *dst, const void *src, size_t size);
[[nodiscard]] int copy_to_kernel_faultsafe(void *dst, const void *src, size_t size);
/* The bytes read, its NUL included (the last one written is forced to NUL), or an error. */
[[nodiscard]] long strncpy_from_kernel_faultsafe(char *dst, const void *src, long count);
[[nodiscard]] int copy_from_user_faultsafe(void *dst, const void *src, size_t size);
[[nodiscard]] int copy_to_user_nofault(void *dst, const void *src, size_t size);
void __copy_overflow(int size, unsigned long count);

/* The overcommit settings ("vm"), and the swap pages they count. */
extern int sysctl_overcommit_memory, sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes, sysctl_user_reserve_kbytes,
    sysctl_admin_reserve_kbytes, mm_swap_pages;
/* Start-up: sizes the strict policy's reserves from the free memory (KB). */
void overcommit_reserves_init(unsigned long free_kb);
/*
 * Charges pages and tests them against the policy: 0 or -ENOMEM (the
 * charge undone). mapped_pages is the address space's total when has_mm.
 */
[[nodiscard]] int __vm_enough_memory(unsigned long mapped_pages, bool has_mm, long pages,
				     bool admin);
unsigned long vm_commit_limit_pages(void);
s64 vm_committed_pages(void);
/* Lowers the committed total without a check (a negative count raises it). */
void vm_uncharge_pages(long pages);

/*
 * Locked pages of an address space, its map lock held for writing: an
 * increase past the task's locked-memory limit is refused with -ENOMEM
 * unless bypass_limit; otherwise 0.
 */
[[nodiscard]] int locked_vm_account(mm_struct *mm, unsigned long pages, bool increase,
				    task_struct *task, bool bypass_limit);

/* Maps into the current address space: the address or an error (is_error_value). */
unsigned long vm_mmap_by_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
			       unsigned long flags, unsigned long pgoff);
unsigned long vm_mmap_by_offset(file *f, unsigned long addr, unsigned long len, unsigned long prot,
				unsigned long flags, unsigned long offset);

/* A random page-aligned address in [start, start + range). */
unsigned long page_randomize(unsigned long start, unsigned long range);

/* The range of "mmap_rnd_bits": random bits in the mapping base. */
#define MMAP_RND_BITS_MIN 11
#define MMAP_RND_BITS_MAX 17
/* The personality bit that asks for the bottom-up layout. */
#define PERSONALITY_LEGACY_LAYOUT 0x200000u

/* "legacy_va_layout": non-zero selects the bottom-up layout. */
extern int sysctl_legacy_va_layout;
extern int mmap_rnd_bits;
/* A random page offset of mmap_rnd_bits bits for the mapping base. */
unsigned long mmap_random_offset(void);
/*
 * Chooses the address space's layout from the stack limit: bottom-up from
 * a fixed base, or top-down below a gap for the stack; either randomised
 * when the current task asks for it.
 */
void mmap_layout_choose(mm_struct *mm, const resource_limit *stack);

/* The highest a randomised break lies above the current one. */
inline constexpr unsigned long BRK_RANDOM_RANGE = 0x2000000; /* 32 MiB */
/* The stack top rounded up to a page, lowered by up to 2047 pages when randomising. */
unsigned long stack_top_randomize(unsigned long top);
/* A random page-aligned break within BRK_RANDOM_RANGE above the current one. */
unsigned long brk_randomize(mm_struct *mm);

void *folio_anon_mapping(const folio *f);
/* Copies every page of src into dst (a folio at least as large). */
void folio_copy_contents(folio *dst, folio *src);
/* The same for migration: 0. */
[[nodiscard]] int folio_copy_checked(folio *dst, folio *src);
/*
 * How many of up to max entries from entries[0] (whose value is first, a
 * page of f) map the following pages of f with the same protection.
 */
unsigned folio_count_pte_batch(folio *f, const u32 *entries, u32 first, unsigned max);
/* Keep pages from going offline while they are read, and let them go again. */
void page_offline_hold(void);
void page_offline_release(void);
/* 0 when the two pages hold the same bytes. */
int page_contents_compare(const page *a, const page *b);
void page_snapshot_take(page_snapshot_record *r, const page *p);
}
