/*
 * The wrapper's heap: a bump allocator over one region with a fixed table of
 * allocation records, first-fit reuse of freed blocks, no splitting and no
 * merging.
 */
#ifndef BOOT_SIMPLE_ALLOC_H
#define BOOT_SIMPLE_ALLOC_H

#include "bootwrap.h"

/*
 * Starts the heap on [base, base + size) with the given granule and record
 * count, installs malloc/free/realloc in platform_ops, and returns the end
 * of the memory it may hand out.
 */
void *simple_alloc_init(void *base, unsigned long size, unsigned long granule,
			unsigned long entries);
void *simple_malloc(unsigned long size);
void simple_free(void *ptr);
void *simple_realloc(void *ptr, unsigned long size);

/*
 * The end of the memory the heap has written or handed out so far, including
 * a new block of the given size carved now (0: none): everything the heap
 * touches before such an allocation returns lies in [region start, result).
 */
uptr simple_alloc_reach(unsigned long size);
/* The start of the memory the heap writes (its record table). */
uptr simple_alloc_base(void);
/* The end of the memory the heap may hand out. */
uptr simple_alloc_end(void);

#endif
