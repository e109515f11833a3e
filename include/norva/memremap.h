/*
 * Mapping memory that is not the kernel's own (firmware rings and headers)
 * by physical address: cached when it lies in the linear map, otherwise
 * through an I/O mapping.
 */
#pragma once

#include <norva/types.h>

#define MEMREMAP_WB 0x1u /* cached */
#define MEMREMAP_WT 0x2u
#define MEMREMAP_WC 0x4u /* uncached on this processor */

extern "C" {
/* The mapping, or null. */
void *memremap(phys_addr_t pa, size_t size, u32 flags);
void memremap_unmap(void *addr);
}
