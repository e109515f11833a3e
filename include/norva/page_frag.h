/* The page-fragment cache: small pieces carved from one reference-counted block. */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

struct page;

struct page_frag_cache {
	/* Linear address of the block | order (low byte) | 0x100 from the reserves. */
	unsigned long encoded_page;
	u16 offset;
	u16 pagecnt_bias;
};

#define PAGE_FRAG_CACHE_MAX_ORDER 3
#define PAGE_FRAG_PFMEMALLOC      0x100UL

extern "C" {
void *__page_frag_alloc_align(page_frag_cache *nc, unsigned size, gfp_mask gfp,
			      unsigned align_mask);
void page_frag_free(void *addr);
void page_frag_cache_drain(page_frag_cache *nc);
void __page_frag_cache_drain(page *p, unsigned count);
}
