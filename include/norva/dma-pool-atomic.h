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
struct vm_area_struct;

/* One atomic pool: it serves a request whose pool-mark attribute bit equals its marker. */
struct dma_pool_slot {
	u8 marker;
	gen_pool *pool; /* null when never created */
};

extern "C" {
/* The kernel protection made uncached and guarded (0x595 gives 0x5ad). */
u32 dma_uncached_prot(u32 prot);
/* Zeroes size bytes through an uncached mapping with plain stores. */
void dma_zero_uncached(void *addr, size_t size);
/* size bytes of consecutive pages from first, mapped uncached in the virtual-area region. */
void *dma_remap_contiguous(page *first, size_t size, u32 prot);
void dma_remap_free(void *addr, size_t size);
/* The page array of such a remap; null for any other address. */
page **dma_remap_pages_of(void *addr);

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

struct reserved_mem;
struct reserved_mem_callbacks;

/* A device's own coherent memory: a reserved region handed out in page blocks. */
struct dma_coherent_region {
	void *virt_base;       /* the region mapped write-combining */
	u32 device_base;       /* bus address of its start */
	u32 pfn_base;          /* physical start / 4096 */
	u32 pages;             /* size / 4096 */
	unsigned long *bitmap; /* a set bit is a page in use */
	u8 use_dev_dma_offset; /* bus addresses from pfn_base plus the device's offset */
};

extern "C" {
/* The reserved-memory handler of "shared-dma-pool" regions that are not reusable. */
extern const reserved_mem_callbacks dma_coherent_rmem_ops;

dma_coherent_region *dma_dev_coherent_init(phys_addr_t pa, u32 device_addr, size_t size,
					   bool use_dev_dma_offset);
/* 0 when the device has no region; else 1, with *cpu_addr null when the region is full. */
int dma_dev_coherent_alloc(device *dev, size_t size, dma_addr_t *bus, void **cpu_addr);
/* 1 when cpu_addr lay in the device's region (its 2^order pages are free again). */
int dma_dev_coherent_release(device *dev, unsigned order, void *cpu_addr);
/* 1 when the buffer lies wholly in the device's region; *ret is then 0 or -ENXIO. */
int dma_dev_coherent_mmap(device *dev, vm_area_struct *area, void *cpu_addr, size_t size, int *ret);
}
