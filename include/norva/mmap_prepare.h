/*
 * Mapping preparation: the descriptor a file's preparation operation fills
 * in before its memory area exists (or, for an existing area, in place of
 * the classic mapping operation), the deferred action it may record, and
 * the steps that check, carry out and finish that action. The mapping
 * creation and the existing-area path share these steps.
 */
#pragma once

#include <norva/types.h>

struct file;
struct mm_struct;
struct page;
struct vm_area_struct;
struct vm_area_operations;

/* What the action does once the area exists. */
enum mmap_action_type : u32 {
	MMAP_ACTION_NOTHING = 0,
	MMAP_ACTION_REMAP_PFN = 1,           /* map a range of page frames */
	MMAP_ACTION_IOREMAP_PFN = 2,         /* the same for I/O frames; prepared into type 1 */
	MMAP_ACTION_IOREMAP_PHYS = 3,        /* a physical I/O range over the whole area */
	MMAP_ACTION_INSERT_KERNEL_PAGES = 4, /* kernel pages into a mixed area */
};

/* Action flag: the area stays hidden from reverse mapping until the action is done. */
inline constexpr u8 MMAP_ACTION_HIDE_FROM_RMAP = 0x80;

/* A deferred mapping action: its parameters by type, the type, an error to report instead. */
struct mmap_action {
	union {
		struct {
			unsigned long start, first_pfn, size;
			u32 prot;
		} remap;
		struct {
			phys_addr_t start;
			unsigned long length;
		} phys;
		struct {
			unsigned long start;
			page **pages;
			unsigned long count;
		} kernel_pages;
	};
	u32 type;
	int error_code; /* 0, or -4095..-1 to return when the action fails */
	u8 flags;
};
static_assert(sizeof(mmap_action) == 7 * sizeof(long));

/* The memory area as the preparation operation sees and may change it. */
struct vm_area_descriptor {
	mm_struct *mm;
	file *mapped_file; /* the file given to the mapping call */
	unsigned long start, end;
	unsigned long pgoff;
	file *file; /* the file the area holds: a replacement carries its own reference */
	u32 flags;
	u32 page_prot;
	const vm_area_operations *ops;
	void *private_data;
	mmap_action action;
};
static_assert(__builtin_offsetof(vm_area_descriptor, action) == 10 * sizeof(long));

extern "C" {
/* The descriptor of an existing area (all zero, then its fields; no action). */
void vm_area_descriptor_fill(vm_area_descriptor *desc, file *f, vm_area_struct *area);
/* Checks and converts the recorded action before the area exists; 0 or -EINVAL/-EFAULT. */
[[nodiscard]] int mmap_action_prepare_step(vm_area_descriptor *desc);
/*
 * Carries the prepared action out on the installed area and calls its mapped
 * hook; keep 0 unmaps the area on failure and reports the action's error code.
 */
[[nodiscard]] int mmap_action_complete_step(vm_area_struct *area, mmap_action *action, int keep);
/*
 * The descriptor of a new area over [start, end), filled by the file's
 * preparation operation and its action prepared; 0 or an error.
 */
[[nodiscard]] int mmap_prepare_new_area(vm_area_descriptor *desc, mm_struct *mm, file *f,
					unsigned long start, unsigned long end, unsigned long pgoff,
					u32 flags);
/* Maps an existing area through the file's preparation operation; 0 or an error. */
[[nodiscard]] int mmap_prepare_apply_to_vma(file *f, vm_area_struct *area);

/* The preparation of a frame remap: range inside the descriptor, the frame-mapping flags. */
[[nodiscard]] int vma_desc_prepare_pfn_remap(vm_area_descriptor *desc, unsigned long addr,
					     unsigned long pfn, unsigned long size);
/*
 * Maps frames pfn.. over [addr, addr + size) of an area with the frame-mapping
 * flags; a copy-on-write area only whole. A live entry in the range gives
 * -EBUSY and leaves nothing of this call mapped.
 */
[[nodiscard]] int remap_pfn_range(vm_area_struct *area, unsigned long addr, unsigned long pfn,
				  unsigned long size, u32 prot);
/* Maps the frames of [start, start + len) into the whole area, from its page offset on. */
[[nodiscard]] int vm_iomap_memory(vm_area_struct *area, u64 start, unsigned long len);
/* Writes the prepared remap's entries; nothing stays mapped on failure. */
[[nodiscard]] int pfn_remap_complete(vm_area_struct *area, const mmap_action *action);
/* The preparation of a kernel-page insertion: a mixed area, the range inside it (-EFAULT). */
[[nodiscard]] int kernel_pages_prepare(vm_area_descriptor *desc);
/* Inserts the prepared kernel pages. */
[[nodiscard]] int kernel_pages_insert(vm_area_struct *area, const mmap_action *action);
/* Inserts *count pages from addr; on return *count holds the pages not inserted. */
[[nodiscard]] int vma_insert_pages(vm_area_struct *area, unsigned long addr, page **pages,
				   unsigned long *count);
}
