/*
 * Mapping a physical range by address with the caching the caller asks
 * for: ordinary memory through the kernel's linear map, anything else
 * (reserved regions outside the linear map, firmware areas) through a
 * fresh mapping in the I/O remap area.
 */
#pragma once

#include <norva/types.h>

struct device;

/* The caching wanted; several may be given, tried in this order. */
#define MEMREMAP_WRITE_BACK    0x1u /* cacheable */
#define MEMREMAP_WRITE_THROUGH 0x2u
#define MEMREMAP_WRITE_COMBINE 0x4u /* uncached but not guarded */

extern "C" {
/* The mapping, or null. */
void *memremap(phys_addr_t pa, size_t size, u32 flags);
/* Undoes memremap; a linear-map address is left alone. */
void memremap_unmap(void *addr);

/*
 * The release side of managed mappings, whose record holds the mapped
 * address (nothing creates them yet): the match and release callbacks,
 * and the early release of one mapping.
 */
int devm_memremap_match(device *dev, void *record, void *addr);
void devm_memremap_release(device *dev, void *record);
void devm_memremap_drop(device *dev, void *addr);
}
