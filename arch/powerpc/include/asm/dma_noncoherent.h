/*
 * Cache maintenance for DMA: the console's devices do not snoop the data
 * cache, so a buffer changes hands between processor and device only
 * after the blocks it touches are written back or invalidated.
 */
#pragma once

#include <norva/dma-direction.h>
#include <norva/types.h>

struct page;

extern "C" {
/* Before the device accesses [pa, pa + size); for_cpu after it did. One routine. */
void ppc_dma_sync_for_device(phys_addr_t pa, size_t size, dma_direction dir);
void ppc_dma_sync_for_cpu(phys_addr_t pa, size_t size, dma_direction dir);
/* Before pages are handed out for uncached (coherent) DMA use. */
void ppc_dma_prep_coherent(page *first, size_t size);
/* Write back and invalidate every block of [start, end) of the linear map, then sync. */
void ppc_flush_dcache_range(unsigned long start, unsigned long end);
}
