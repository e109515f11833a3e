/* Page geometry of the hosted layer: that of the console. */
#pragma once

#include <norva/types.h>

#define PAGE_SHIFT     12
#define PAGE_SIZE      (1UL << PAGE_SHIFT)
#define PAGE_MASK      (~(PAGE_SIZE - 1))
#define L1_CACHE_BYTES 32

/* Page memory of the hosted layer: 2^order pages aligned to their size. */
extern "C" void *host_pages_alloc(unsigned order);
extern "C" void host_pages_free(void *addr, unsigned order);
