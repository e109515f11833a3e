/* Coherent DMA memory of the hosted layer: counts and failure injection. */
#pragma once

#include <norva/dma-mapping.h>

/* Bytes of coherent memory still allocated. */
extern "C" size_t host_dma_in_use(void);
/* The next `count` allocations fail. */
extern "C" void host_dma_fail_next(size_t count);
/* The bus address of a host address: a fixed offset, so that mixing them shows. */
#define HOST_DMA_BUS_OFFSET 0x40000000u
