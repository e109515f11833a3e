/*
 * The end of the user addresses that the user copies and user-string reads
 * check against. The host tests have a header of the same name: their user
 * buffers lie anywhere in the host's address space.
 */
#pragma once

#include <asm/pgtable.h>
#include <norva/types.h>

static inline uintptr_t arch_user_limit(void)
{
	return TASK_SIZE;
}
