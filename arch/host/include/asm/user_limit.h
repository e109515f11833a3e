/*
 * The end of the user addresses in the host tests: their user buffers are
 * ordinary host memory, anywhere in the 32-bit address space.
 */
#pragma once

#include <norva/types.h>

static inline uintptr_t arch_user_limit(void)
{
	return UINTPTR_MAX;
}
