/* The allocation flag word. */
#pragma once

#include <norva/types.h>

typedef u32 gfp_mask;

#define __GFP_DMA            0x1u
#define __GFP_HIGHMEM        0x2u
#define __GFP_DMA32          0x4u
#define __GFP_MOVABLE        0x8u
#define __GFP_RECLAIMABLE    0x10u
#define __GFP_HIGH           0x20u
#define __GFP_IO             0x40u
#define __GFP_FS             0x80u
#define __GFP_ZERO           0x100u
#define __GFP_DIRECT_RECLAIM 0x400u
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_WRITE          0x1000u
#define __GFP_NOWARN         0x2000u
#define __GFP_RETRY_MAYFAIL  0x4000u
#define __GFP_NOFAIL         0x8000u
#define __GFP_NORETRY        0x10000u
#define __GFP_MEMALLOC       0x20000u
#define __GFP_COMP           0x40000u
#define __GFP_NOMEMALLOC     0x80000u
#define __GFP_HARDWALL       0x100000u
#define __GFP_THISNODE       0x200000u
#define __GFP_ACCOUNT        0x400000u
#define __GFP_ZEROTAGS       0x800000u

#define __GFP_RECLAIM        0xc00u
#define GFP_KERNEL           0xcc0u
#define GFP_KERNEL_ACCOUNT   0x400cc0u
#define GFP_NOFS             0xc40u
#define GFP_NOIO             0xc00u
#define GFP_ATOMIC           0x820u
#define GFP_NOWAIT           0x2800u
#define GFP_USER             0x100cc0u
#define GFP_HIGHUSER         0x100cc2u
#define GFP_HIGHUSER_MOVABLE 0x100ccau
#define GFP_TRANSHUGE_LIGHT  0x1c20cau
#define GFP_TRANSHUGE        0x1c24cau
#define GFP_DMA              0x1u
#define GFP_DMA32            0x4u

/* Reclaim, I/O and file-system bits cleared: what start-up may use before it may sleep. */
#define GFP_BOOT_MASK 0xfff33fu

/* True when the allocation may sleep to reclaim memory. */
static inline bool gfpflags_allow_blocking(gfp_mask gfp)
{
	return gfp & __GFP_DIRECT_RECLAIM;
}

struct page;
struct folio;
struct nodemask;

extern "C" {
/* ANDed into every request; all ones once start-up may sleep. */
extern gfp_mask gfp_global_mask;

page *alloc_pages_node_noprof(int nid, gfp_mask gfp, unsigned order);
folio *__folio_alloc_noprof(gfp_mask gfp, unsigned order, int nid, nodemask *nodes);
unsigned long get_free_pages_noprof(gfp_mask gfp, unsigned order);
unsigned long get_zeroed_page_noprof(gfp_mask gfp);
void *alloc_pages_exact_noprof(size_t size, gfp_mask gfp);
/* Fills the null slots of pages[0..count): the number of filled slots. */
unsigned long alloc_pages_bulk_noprof(gfp_mask gfp, int nid, unsigned long count, page **pages);
void __free_pages(page *p, unsigned order);
/* Free pages of the zones buffers come from, above their high watermarks. */
unsigned long nr_free_buffer_pages(void);
void free_pages(unsigned long addr, unsigned order);
void free_pages_exact(void *addr, size_t size);
/* Makes every page of a non-compound block individually reference-counted. */
void page_block_split(page *p, unsigned order);
}

static inline page *alloc_pages(gfp_mask gfp, unsigned order)
{
	return alloc_pages_node_noprof(-1, gfp, order);
}

static inline page *alloc_page(gfp_mask gfp)
{
	return alloc_pages(gfp, 0);
}

static inline void __free_page(page *p)
{
	__free_pages(p, 0);
}
