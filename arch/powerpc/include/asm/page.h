/* Page geometry and the kernel's linear map of physical memory. */
#pragma once

#include <norva/types.h>

#define PAGE_SHIFT     12
#define PAGE_SIZE      (1UL << PAGE_SHIFT)
#define PAGE_MASK      (~(PAGE_SIZE - 1))
#define PAGE_OFFSET    0xc0000000UL
#define L1_CACHE_BYTES 32
