/*
 * The kernel's linear map: physical memory appears at 0xc0000000 + its
 * physical address.
 */
#pragma once

#include <asm/page.h>
#include <norva/types.h>

static inline void *__va(phys_addr_t pa)
{
	return reinterpret_cast<void *>(uintptr_t(pa) + PAGE_OFFSET);
}

static inline phys_addr_t __pa(const void *va)
{
	return phys_addr_t(reinterpret_cast<uintptr_t>(va) - PAGE_OFFSET);
}
