/* Whether an address lies in the kernel image's initialised or zero-initialised data. */
#pragma once

#include <asm/sections.h>

static inline bool arch_kernel_data_contains(unsigned long addr)
{
	return (addr >= (unsigned long)_sdata && addr < (unsigned long)_edata) ||
	       (addr >= (unsigned long)__bss_start && addr < (unsigned long)__bss_stop);
}
