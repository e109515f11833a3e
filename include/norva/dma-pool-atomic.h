/*
 * The memory behind coherent DMA buffers on this non-snooping processor:
 * uncached remappings of page blocks, and the atomic pool of memory
 * flushed and remapped in advance for coherent allocations that must not
 * sleep.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

struct device;
struct gen_pool;
struct page;

/* One atomic pool: it serves a request whose pool-mark attribute bit equals its marker. */
struct dma_pool_slot {
	u8 marker;
	gen_pool *pool; /* null when never created */
};

extern "C" {
/* The kernel protection made uncached and guarded (0x595 gives 0x5ad). */
u32 dma_uncached_prot(u32 prot);
/* size bytes of consecutive pages from first, mapped uncached in the virtual-area region. */
void *dma_remap_contiguous(page *first, size_t size, u32 prot);
void dma_remap_free(void *addr, size_t size);

dma_pool_slot *dma_pool_slot_next(dma_pool_slot *prev, gfp_mask gfp);
/* The block's page and its zeroed virtual address, or null. */
page *dma_alloc_from_atomic_pool(device *dev, size_t size, void **cpu_addr, gfp_mask gfp,
				 unsigned long attrs,
				 bool (*phys_ok)(device *dev, phys_addr_t pa, size_t size));
bool dma_free_to_atomic_pool(device *dev, void *cpu_addr, size_t size);
bool dma_free_pages_to_atomic_pool(device *dev, page *pg, size_t size);
/* The option "coherent_pool": the atomic pool's size. */
int dma_coherent_pool_option(char *value);
}
