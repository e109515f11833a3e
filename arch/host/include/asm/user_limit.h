/*
 * The end of the user addresses in the host tests: their user buffers are
 * ordinary host memory, anywhere in the 32-bit address space, unless a test
 * enters the fake user space (asm/host_user_memory.h), which lowers it to
 * the console's limit.
 */
#pragma once

#include <norva/types.h>

extern "C" uintptr_t host_user_limit;

static inline uintptr_t arch_user_limit(void)
{
	return host_user_limit;
}
