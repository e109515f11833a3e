/*
 * Virtually contiguous kernel allocations, for buffers too large for the
 * general allocator (the XZ dictionary, say). Physical memory owns the
 * allocator; until it exists the host tests take these from the hosted layer.
 */
#pragma once

#include <norva/types.h>

extern "C" {
/* size bytes of virtually contiguous memory, or null. */
void *vmalloc_noprof(unsigned long size);
/* Frees a block from vmalloc_noprof; null is ignored. */
void vfree(const void *addr);
}

static inline void *vmalloc(unsigned long size)
{
	return vmalloc_noprof(size);
}
