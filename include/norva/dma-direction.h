/* The direction of a DMA transfer, as the mapping calls and the cache maintenance take it. */
#pragma once

enum dma_direction : int {
	DMA_DIR_BOTH = 0,        /* the device reads and writes the buffer */
	DMA_DIR_TO_DEVICE = 1,   /* the device reads it */
	DMA_DIR_FROM_DEVICE = 2, /* the device writes it */
	DMA_DIR_NONE = 3,        /* no transfer: refused by every map, unmap and sync */
};
