/* Page geometry and the kernel's linear map of physical memory. */
#pragma once

#ifndef __ASSEMBLER__
#include <norva/types.h>
#endif

/* The one home of the kernel's base; assembly includes this header too. */
#ifdef __ASSEMBLER__
#define PAGE_OFFSET 0xc0000000
#else
#define PAGE_OFFSET 0xc0000000UL
#endif

#define PAGE_SHIFT     12
#define PAGE_SIZE      (1UL << PAGE_SHIFT)
#define PAGE_MASK      (~(PAGE_SIZE - 1))
#define L1_CACHE_BYTES 32
