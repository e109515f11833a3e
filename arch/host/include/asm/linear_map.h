/*
 * The linear map in the host tests: physical address p is the host address
 * p + host_linear_offset, so that a test can place a buffer of host memory
 * where the code under test expects physical memory.
 */
#pragma once

#include <norva/types.h>

extern "C" uintptr_t host_linear_offset;

static inline void *__va(phys_addr_t pa)
{
	return reinterpret_cast<void *>(uintptr_t(pa) + host_linear_offset);
}

static inline phys_addr_t __pa(const void *va)
{
	return phys_addr_t(reinterpret_cast<uintptr_t>(va) - host_linear_offset);
}
