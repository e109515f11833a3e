/*
 * The host tests have no kernel image: the range that counts as the
 * kernel's data is the one a test names (none by default).
 */
#pragma once

extern "C" {
extern unsigned long host_kernel_data_start, host_kernel_data_end;
}

static inline bool arch_kernel_data_contains(unsigned long addr)
{
	return addr >= host_kernel_data_start && addr < host_kernel_data_end;
}
