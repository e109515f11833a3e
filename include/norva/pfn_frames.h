/*
 * Raw frames behind user addresses: a single frame inserted from a fault
 * callback, the lookup of the frame an address of a raw-frame area maps,
 * the access operation that reads and writes such frames for debuggers,
 * and a callback over every page-table entry of a range.
 */
#pragma once

#include <norva/mm_area.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct vm_area_descriptor;

/* The frame behind an address of a raw-frame area, held until follow_frame_end. */
struct frame_lookup {
	vm_area_struct *area;
	unsigned long lookup_addr;
	spinlock *entry_lock;
	u32 *entry_ptr;
	unsigned long frame;
	unsigned long frame_mask;
	u32 prot;
	bool can_write;
	bool is_special;
};

/* The callback of pte_range_apply: non-zero stops the walk and is returned. */
using pte_range_fn = int (*)(u32 *ptep, unsigned long addr, void *data);

extern "C" {
/* From a fault callback of a raw-frame or mixed area: a fault result word. */
u32 vma_insert_frame(vm_area_struct *area, unsigned long addr, unsigned long pfn, u32 prot);
[[nodiscard]] int follow_frame_begin(frame_lookup *lookup);
void follow_frame_end(frame_lookup *lookup);
/* The access operation of raw-frame areas: bytes copied or a negative error. */
int frame_area_access(vm_area_struct *area, unsigned long addr, void *buf, int len, int write);
/* A page table for the kernel's directory entry: 0 or -ENOMEM. */
[[nodiscard]] int pte_table_alloc_kernel(u32 *dir);
/* Calls fn on every entry of the range (mm null: the kernel's tables); create fills holes. */
[[nodiscard]] int pte_range_apply(mm_struct *mm, unsigned long addr, unsigned long size,
				  pte_range_fn fn, void *data, bool create);
/*
 * Inserts count kernel pages from addr, all within one page table, eight
 * under each taking of its lock: the pages inserted; *err is set at the
 * first failure.
 */
long vma_insert_page_run(vm_area_struct *area, unsigned long addr, page **pages,
			 unsigned long count, int *err);
/* vma_insert_pages for a prepared descriptor's page list. */
[[nodiscard]] int vma_insert_pages_prepared(vm_area_struct *area, vm_area_descriptor *desc);
}
