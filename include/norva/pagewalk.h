/*
 * The page-table walker: a table of callbacks called at each level of the
 * tables of an address range, under the map lock in the mode the table
 * declares; and the one-entry folio lookup that leaves the PTE locked.
 */
#pragma once

#include <norva/pgtable.h>
#include <norva/types.h>

struct folio;
struct page;
struct pagewalk_state;

/* Lock modes: the map lock held for reading, for writing (1 and 2), or not checked. */
#define PAGEWALK_LOCK_READ         0
#define PAGEWALK_LOCK_WRITE        1
#define PAGEWALK_LOCK_WRITE_VERIFY 2
#define PAGEWALK_LOCK_NONE         3

/* What a level callback asks for next. */
enum pagewalk_next { WALK_SUBTREE, WALK_CONTINUE, WALK_AGAIN };

typedef int (*pagewalk_dir_fn)(u32 *entry, unsigned long start, unsigned long end,
			       pagewalk_state *walk);

struct pagewalk_operations {
	pagewalk_dir_fn on_pgd;
	pagewalk_dir_fn on_p4d;
	pagewalk_dir_fn on_pud;
	pagewalk_dir_fn on_pmd;
	int (*on_pte)(ppc_pte *entry, unsigned long start, unsigned long end, pagewalk_state *walk);
	int (*on_hole)(unsigned long start, unsigned long end, int depth, pagewalk_state *walk);
	int (*on_hugetlb)(ppc_pte *entry, unsigned long start, unsigned long end,
			  pagewalk_state *walk);
	int (*test_area)(unsigned long start, unsigned long end, pagewalk_state *walk);
	int (*before_area)(unsigned long start, unsigned long end, pagewalk_state *walk);
	void (*after_area)(pagewalk_state *walk);
	int (*install_entry)(unsigned long start, unsigned long end, ppc_pte *value,
			     pagewalk_state *walk);
	int lock_mode;
};

struct pagewalk_state {
	const pagewalk_operations *callbacks;
	mm_struct *walk_space;
	u32 *dir_base;
	vm_area_struct *walk_area;
	int next_step;
	u8 kernel_tables;
	void *user_data;
};

/* The entry folio_walk_at found, with its PTE still locked. */
struct folio_walk_result {
	ppc_pte *ptep;
	ppc_pte pte;
	page *page;
	spinlock *lock;
};

/* folio_walk_at: the zero page counts as a normal page. */
#define FOLIO_WALK_ZEROPAGE 0x1u

extern "C" {
[[nodiscard]] int pagewalk_mm_range(mm_struct *mm, unsigned long start, unsigned long end,
				    const pagewalk_operations *ops, void *user_data);
[[nodiscard]] int pagewalk_range_checked(mm_struct *mm, unsigned long start, unsigned long end,
					 const pagewalk_operations *ops, void *user_data);
[[nodiscard]] int pagewalk_area_range(vm_area_struct *area, unsigned long start, unsigned long end,
				      const pagewalk_operations *ops, void *user_data);
[[nodiscard]] int pagewalk_area_range_checked(vm_area_struct *area, unsigned long start,
					      unsigned long end, const pagewalk_operations *ops,
					      void *user_data);
[[nodiscard]] int pagewalk_area(vm_area_struct *area, const pagewalk_operations *ops,
				void *user_data);
/* The folio mapped at addr with its PTE locked (release with folio_walk_end), or null. */
folio *folio_walk_at(folio_walk_result *res, vm_area_struct *area, unsigned long addr, u32 flags);
void folio_walk_end(folio_walk_result *res);
long mincore_call(unsigned long start, unsigned long len, unsigned char *vec);
}
