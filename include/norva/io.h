/*
 * Mapping physical I/O ranges into the vmalloc range once the slab
 * allocator is ready; the architecture's ioremap and iounmap call these.
 */
#pragma once

#include <norva/types.h>

extern "C" {
/* The virtual address of phys_start (page offset kept), or null. */
void *ioremap_in_vmalloc(phys_addr_t phys_start, unsigned long size, u32 prot);
void *ioremap_in_vmalloc_for(phys_addr_t phys_start, unsigned long size, u32 prot,
			     const void *caller);
/* Removes the mapping; addresses outside the vmalloc range are ignored. */
void iounmap_in_vmalloc(volatile void *addr);
}
