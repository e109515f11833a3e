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

/* A page that a socket's sends copy small pieces into, one after another: a socket's own, or
 * its task's, which every socket the task sends on shares. The bytes of pg up to offset are
 * taken; size is the page's. */
struct sock_page_fragment {
	page *pg;
	u32 offset;
	u32 size;
};

struct task_struct;
extern "C" {
/* Drops the exiting task's socket page fragment. */
void task_page_frag_exit(task_struct *t);
}
