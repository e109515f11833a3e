/*
 * Coherent DMA memory for a device: a CPU address and the bus address the
 * device uses for it. The DMA-mapping layer owns these; the DMA pools call
 * them.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

struct device;

/*
 * One entry of a device's DMA range map: the bus sees [dma_start, + size)
 * where the processor has cpu_start. A map ends with an entry of size 0.
 */
struct dma_range_entry {
	u32 cpu_start;
	u32 dma_start;
	u64 size;
};

/* Ask the allocator not to warn on failure. */
#define DMA_ATTR_NO_WARN 0x100ul

extern "C" {
void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *bus, gfp_mask gfp, unsigned long attrs);
void dma_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t bus, unsigned long attrs);
}
