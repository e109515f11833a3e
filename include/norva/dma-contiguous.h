/*
 * Contiguous areas for DMA: the default area, a device's own area, and the
 * allocations that take page blocks from them.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

struct cma;
struct device;
struct page;
struct reserved_mem_callbacks;

/* The option "cma": size (all ones: not given), base and limit. */
struct dma_cma_option {
	u64 size;
	u64 base;
	u64 limit;
};

extern "C" {
extern dma_cma_option dma_cma_settings;
/* The handler of reusable "shared-dma-pool" regions. */
extern const reserved_mem_callbacks dma_contiguous_rmem_ops;

int dma_contiguous_cma_option(char *value);
/*
 * The machine set-up's reservation of the default area below limit, unless
 * a region became the default area already or "cma" gave size 0.
 */
void dma_contiguous_reserve(phys_addr_t limit);
/* The default area, or null. */
cma *dma_contiguous_default(void);
/* The device's own area, else the default one. */
cma *dev_contiguous_area(device *dev);
/* A block for a blocking request: the device's area, or the default one for more than a page. */
page *dma_contiguous_alloc(device *dev, size_t size, gfp_mask gfp);
/* Gives a block back to the area that holds it, else to the page allocator. */
void dma_contiguous_free(device *dev, page *pg, size_t size);
page *dma_contiguous_alloc_pages(device *dev, unsigned long count, unsigned align, bool no_warn);
bool dma_contiguous_release_pages(device *dev, page *pg, unsigned long count);
}
