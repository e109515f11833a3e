/*
 * The virtual-area allocator's records and the two seams it works through:
 * the kernel's page tables and the page allocator. The console fills them
 * with the architecture's tables and the real page allocator; the host
 * test puts fakes there.
 */
#pragma once

#include <norva/list.h>
#include <norva/rbtree.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/vmalloc.h>

struct page;
struct seq_iterator_ops;

/* vmap_area flags: made by vm_map_ram; a 4 MB block of vm_map_ram. */
#define VA_RAM_MAP   0x1ul
#define VA_RAM_BLOCK 0x2ul

/* Lazily freed pages at most before the drain is wanted (32 MB). */
#define VMAP_LAZY_MAX 8192ul
/* Pages of the page array that fit one kmalloc block. */
#define VMALLOC_ARRAY_KMALLOC_MAX 4096ul
/* The largest run vmalloc asks for at once, and the bulk batch. */
#define VMALLOC_RUN_ORDER_MAX 10u
#define VMALLOC_BULK_BATCH    100ul
/* Request bits vmalloc accepts; any of the others is fixed up with a warning. */
#define VMALLOC_GFP_SUPPORTED 0x51ede0u
#define VMALLOC_GFP_BAD       0xffae121fu
/* The protection bit that I/O mappings never carry. */
#define VMALLOC_IO_PROT_DROP 0x200u

struct vmap_area {
	unsigned long range_start, range_end;
	rbtree_node tree;
	list_head link;
	union {
		unsigned long largest_below; /* free areas */
		vm_struct *vm;               /* busy areas */
	};
	unsigned long area_flags;
};

struct vmalloc_backend {
	/* The range: its first address and its limit. */
	unsigned long (*range_start)(void);
	unsigned long (*range_end)(void);
	/* The entry of va; makes its page table when `make`; null without one. */
	u32 *(*pte)(unsigned long va, bool make);
	/* Writes an entry; 0 clears it (the translation may stay until a flush). */
	void (*pte_set)(unsigned long va, u32 *ptep, u32 value);
	void (*flush)(unsigned long start, unsigned long end);
	/* A run of 2^order pages, already split into single pages, or null. */
	page *(*pages_alloc)(gfp_mask gfp, unsigned order);
	/* Fills the null slots of pages[0..count): the count filled. */
	unsigned long (*pages_bulk)(gfp_mask gfp, unsigned long count, page **pages);
	void (*page_free)(page *p);
	unsigned long (*total_pages)(void);
};

extern "C" {
extern vmalloc_backend vmalloc_ops;
/* Lazily freed pages not yet purged; the vmalloc page statistic. */
extern unsigned long vmap_lazy_pages, vmalloc_page_stat;

/* The console's page-table glue (arch/powerpc/mm). */
u32 *ppc_vmalloc_pte(unsigned long va, bool make);
void ppc_vmalloc_pte_set(unsigned long va, u32 *ptep, u32 value);

/* The busy and lazily freed areas in address order, each list under its lock. */
extern spinlock vmap_busy_lock, vmap_lazy_lock;
extern list_head vmap_busy_list, vmap_lazy_list;
/* The area allocator's steps that vm_map_ram uses (the whole vmalloc range). */
vmap_area *vmap_area_alloc(unsigned long size, unsigned long align, gfp_mask gfp,
			   unsigned long area_flags);
[[nodiscard]] int vmap_map_pages(unsigned long addr, page **pages, unsigned count, u32 prot);
void vmap_unmap_range(unsigned long start, unsigned long end);
void vmap_area_free_lazy(vmap_area *va);
vmap_area *vmap_area_find(unsigned long addr);

/* vm_map_ram: larger requests get their own area; blocks of 1024 pages serve the rest. */
#define VMAP_RAM_MAX_PAGES   32u
#define VMAP_RAM_BLOCK_PAGES 1024u
#define VMAP_RAM_PURGE_FREE  256u

/* The work of vfree_later: frees every area pushed so far. */
void vfree_later_run(void);

/* The text of /proc/vmallocinfo. */
extern const seq_iterator_ops vmallocinfo_seq_ops;
}
