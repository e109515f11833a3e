/*
 * Virtually contiguous kernel memory: ranges of the kernel's vmalloc
 * address range filled with individually allocated pages, caller-supplied
 * pages mapped together, and I/O ranges. Freed ranges are unmapped at once
 * and their translations flushed in batches ("lazily").
 */
#pragma once

#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/types.h>

struct iov_iter;
struct page;
struct vm_area_struct;

/* vm_struct flags. */
#define VAREA_IOREMAP           0x1ul
#define VAREA_ALLOC             0x2ul
#define VAREA_MAP               0x4ul
#define VAREA_USERMAP           0x8ul
#define VAREA_DMA_COHERENT      0x10ul
#define VAREA_UNINITIALIZED     0x20ul
#define VAREA_NO_GUARD          0x40ul
#define VAREA_FLUSH_RESET_PERMS 0x100ul
#define VAREA_MAP_PUT_PAGES     0x200ul
#define VAREA_ALLOW_HUGE        0x400ul
#define VAREA_SPARSE            0x1000ul

struct vm_struct {
	vm_struct *link; /* of the deferred-free list */
	void *base;
	unsigned long span; /* bytes, with the guard page unless VAREA_NO_GUARD */
	unsigned long flags;
	page **page_array;
	unsigned page_count;
	phys_addr_t phys_base;
	const void *owner_caller;
	unsigned long asked_size;
};

extern "C" {
/* The kernel's vmalloc address range: its first address and its limit. */
unsigned long vmalloc_range_start(void);
unsigned long vmalloc_range_end(void);
/* size bytes of virtually contiguous memory, or null. */
void *vmalloc_noprof(unsigned long size);
void *vzalloc_noprof(unsigned long size);
void *vmalloc_zeroed_on_node(unsigned long size, int node);
void *__vmalloc_noprof(unsigned long size, gfp_mask gfp);
void *vmalloc_on_node(unsigned long size, unsigned long align, gfp_mask gfp, int node,
		      const void *caller);
void *vmalloc_allow_huge(unsigned long size, gfp_mask gfp, int node);
void *vmalloc_in_range(unsigned long size, unsigned long align, unsigned long start,
		       unsigned long end, gfp_mask gfp, u32 prot, unsigned long area_flags,
		       int node, const void *caller);
void *vrealloc(const void *p, size_t size, unsigned long align, gfp_mask gfp, int node);
/* Frees a block from vmalloc_noprof; null is ignored. */
void vfree(const void *addr);
/* vfree from any context: the area is freed later by a work item. */
void vfree_later(const void *addr);

void *vmap(page **pages, unsigned count, unsigned long flags, u32 prot);
void vunmap(const void *addr);
/* Short-lived mappings of a few pages; unmapped with the same count. */
void *vm_map_ram(page **pages, unsigned count, int node);
void vm_unmap_ram(const void *mem, unsigned count);

vm_struct *vm_area_reserve(unsigned long size, unsigned long flags);
vm_struct *vm_area_reserve_for(unsigned long size, unsigned long flags, const void *caller);
vm_struct *vm_area_reserve_in(unsigned long size, unsigned long flags, unsigned long start,
			      unsigned long end, const void *caller);
vm_struct *vmalloc_area_find(const void *addr);
vm_struct *vmalloc_area_remove(const void *addr);
void vmalloc_area_free(vm_struct *area);
[[nodiscard]] int vmalloc_map_io_range(unsigned long addr, unsigned long end, phys_addr_t phys,
				       u32 prot);

page *vmalloc_to_page(const void *addr);
/*
 * Maps size bytes of a user-mappable area, from page pgoff after kaddr,
 * into the user area at uaddr: 0, -EINVAL (bad offset, alignment or area),
 * or the first insertion error. The whole-area form maps from area->start.
 */
[[nodiscard]] int remap_vmalloc_range_partial(vm_area_struct *area, unsigned long uaddr,
					      void *kaddr, unsigned long pgoff, unsigned long size);
[[nodiscard]] int remap_vmalloc_range(vm_area_struct *area, void *addr, unsigned long pgoff);
unsigned long vmalloc_addr_to_pfn(const void *addr);
bool is_vmalloc_addr(const void *addr);
bool is_vmalloc_or_module_addr(const void *addr);
/*
 * Copies count bytes of the vmalloc range from addr into the iterator:
 * holes, I/O and sparse areas and pages not present read as zeros. The
 * bytes delivered.
 */
size_t vmalloc_read_into(iov_iter *iter, const void *addr, size_t count);
/* Prints the area that holds addr (for reports); false when none does. */
bool vmalloc_dump_object(const void *addr);
/* Purges the lazily freed areas now (flushing their translations). */
void vmap_flush_aliases(void);

/* Start-up: after the slab allocator; whether it has run. */
void vmalloc_init(void);
bool vmalloc_ready(void);
}

static inline void *vmalloc(unsigned long size)
{
	return vmalloc_noprof(size);
}
static inline void *vzalloc(unsigned long size)
{
	return vzalloc_noprof(size);
}
